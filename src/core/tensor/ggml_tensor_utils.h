// Helpers on single ggml tensors outside a compute graph: element access and iteration, printing
// and comparison, small in-place arithmetic on F32 host data, concatenation, vectors as tensors,
// random normal fills and counting a context's tensors. Image conversions live in
// core/tensor/ggml_tensor_image.h, timestep embeddings in core/tensor/timestep_embedding.h, tensor files in
// core/tensor/tensor_file.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "ggml.h"

// The backend buffer that holds a tensor's data: its own, or its view source's for a view; null for
// a tensor of a plain context.
ggml_backend_buffer* ggml_ext_tensor_buffer(const ggml_tensor* tensor);

// One F32 element at (i0, i1, i2, i3), read from the backend buffer when the tensor has one. The
// tensor's nb[0] must be 4 bytes (fatal assertion).
float ggml_ext_tensor_get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0);
// Writes one F32 element at (i0, i1, i2, i3) of a tensor in host memory.
void ggml_ext_tensor_set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1 = 0, int64_t i2 = 0,
                             int64_t i3 = 0);

// Shape line "<mark> (<type>): shape(ne0, ne1, ne2, ne3)" and, unless shape_only, the first and last
// three indices of every dimension with their values (F32, F16, I32), on standard output.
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

ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& v);
ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int>& v);

// Fills t (F32, F16, BF16, I8, I16 or I32; host or backend memory) with one standard-normal draw.
void ggml_ext_im_set_randn_f32(ggml_tensor* t, std::shared_ptr<RNG> rng);

int64_t ggml_ext_count_tensors(ggml_context* ctx);
