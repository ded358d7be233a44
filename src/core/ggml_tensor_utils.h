// Helpers on single ggml tensors outside a compute graph: printing and comparison, element
// iteration, small in-place arithmetic, concatenation, image <-> F32 tensor conversions, mask
// application, sinusoidal timestep embeddings, vectors as tensors, random normal fills, the block
// number of a weight name, and the tensor file (one tensor per file) with its two readers.
//
// Tensor file, little-endian, no padding: int32 n_dims, int32 name_length, int32 type (ggml code,
// 0 = F32), n_dims int32 extents (dimension 0 first), the name (name_length bytes, unused), then
// the data in ggml's packed layout. Both readers check every count against the file before
// allocating: a hostile file is refused, never trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/rng.h"
#include "core/tensor.h"
#include "ggml.h"
#include "tavrin.h"

// Shape line "<mark> (<type>): shape(ne0, ne1, ne2, ne3)" and, unless shape_only, the first and last
// three indices of every dimension with their values (F32, F16, I32).
void print_ggml_tensor(ggml_tensor* t, bool shape_only = false, const char* mark = "");

// fn(t, i0, i1, i2, i3) for every index, i3 outermost.
void ggml_ext_tensor_iter(ggml_tensor* t,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& fn);
// fn(t, i) for every flat index.
void ggml_ext_tensor_iter(ggml_tensor* t, const std::function<void(ggml_tensor*, int64_t)>& fn);

// Logs (warn) every element whose values differ by more than gap.
void ggml_ext_tensor_diff(ggml_tensor* a, ggml_tensor* b, float gap = 0.1f);

// The following treat the data as a packed host array of F32 values.
float ggml_ext_tensor_mean(ggml_tensor* t);
void ggml_ext_tensor_add_inplace(ggml_tensor* a, ggml_tensor* b);
void ggml_ext_tensor_scale_inplace(ggml_tensor* t, float s);
void ggml_ext_tensor_clamp_inplace(ggml_tensor* t, float min, float max);
void scale_to_minus1_1(ggml_tensor* t);    // x * 2 - 1
void scale_from_minus1_1(ggml_tensor* t);  // (x + 1) * 0.5

// A new 4-D tensor in ctx (which must allocate data): a followed by b along dim (4-byte elements).
ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);

// Pixel bytes of an F32 tensor [width, height, channels]: value * 255 clamped to 0..255, truncated.
// Allocates with malloc when image_data is null (the caller frees).
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, uint8_t* image_data);
// A new malloc'ed RGB buffer of image idx of [W, H, 3, N], or frame idx of a video [W, H, T, 3].
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, int idx, bool video = false);
// Fills an F32 tensor [width, height, channel, 1] from the image (byte / 255 when scale).
void tavrin_image_to_ggml_tensor(tavrin_image_t image, ggml_tensor* tensor, bool scale = true);

// output = masked_value where the (nearest-sampled, rounded) mask is 1, else the image. The mask is
// only read.
void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value = 0.5f);

ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& v);
ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int>& v);

// start, start + step, ... below end (repeated float addition). A step that cannot advance the value
// (not positive, or too small to change it) ends the list instead of looping forever.
std::vector<float> arange(float start, float end, float step = 1.0f);

// Sinusoidal embedding: timesteps.size() rows of dim values, cos half then sin half (or sin first);
// an odd dim leaves the last value of each row 0. A negative dim throws std::length_error.
std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period = 10000,
                                      bool cos_first = true, float scale = 1.0f);
void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period = 10000);
void set_timestep_embedding(std::vector<float> timesteps, tavrin::Tensor<float>* embedding, int dim,
                            int max_period = 10000);
ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period = 10000);

// Fills t (F32, F16, BF16, I8, I16 or I32; host or backend memory) with one standard-normal draw.
void ggml_ext_im_set_randn_f32(ggml_tensor* t, std::shared_ptr<RNG> rng);

int64_t ggml_ext_count_tensors(ggml_context* ctx);

namespace tavrin {

// The block number in a weight name ("...transformer_blocks.12..." -> 12), or -1. UNet layer
// names (input_blocks., down_blocks., ...) are never split by block and give -1.
int layer_split_tensor_block_index(const std::string& name);

// Host reader: type must be 0 (F32); n_dims is the rank. Throws std::runtime_error for a file that
// cannot be opened or is truncated or malformed, std::invalid_argument for another type or a
// negative extent.
Tensor<float> load_tensor_from_file(const std::string& path);

}  // namespace tavrin

// ggml reader: n_dims 0 to 4, any type ggml can allocate. Logs the reason and returns null on
// failure (including a context without room or without data allocation).
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path);
