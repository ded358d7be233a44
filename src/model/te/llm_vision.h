// The vision towers of the vision-language text encoders: image or video patches -> merged image
// tokens of the language model's width (and, in the Qwen3-VL layout, the deep-stack outputs the
// language model adds after some of its layers).
//
// Two layouts, picked by VisionParams::variant:
//   0, Qwen2.5-VL: RMS norms, gated SiLU MLP, attention inside windows of window_size pixels
//      (whole image in full_attention_blocks), merger "ln_q", "mlp.0", GELU, "mlp.2";
//   1, Qwen3-VL: LayerNorms, GELU (tanh) MLP, learned position table "pos_embed" resampled to
//      the image grid, full attention, merger "norm", "linear_fc1", GELU, "linear_fc2", and one
//      deep-stack merger per entry of deepstack_blocks.
//
// Patches: p = patch_size, m = spatial_merge_size. Every patch list in the tower is in merge-group
// order (group rows, group columns, then the m x m patches of the group row by row), so the m^2
// patches of one merged token are consecutive and the mergers fold them with a reshape. A patch
// row holds C * T * p * p values: channel, frame, pixel row, pixel column (fastest).
//
// Weight names below the owner's prefix begin with "visual.": "patch_embed.proj.weight" (one
// 3-D convolution) or "patch_embed.proj.{0,1}.weight" (one 2-D convolution per frame),
// "patch_embed.proj.bias" / "patch_embed.bias" (Qwen3-VL), "pos_embed.weight",
// "blocks.<i>.{norm1,norm2,attn.qkv (or attn.{q,k,v}_proj),attn.proj,mlp.*}", "merger.*",
// "deepstack_merger_list.<k>.*".
//
// Graph cuts: "llm.vision.prelude", "llm.vision.blocks.<i>", "llm.vision.final" (tensor "x").
//
// Inputs from outside (image sizes, frame tensors, the configuration the weight probe derived from
// a file) are checked by check_vision_params / check_vision_weights / check_vision_grid before
// any graph is built; VisionRunner does so for every call and answers bad input with an empty
// result and a logged reason.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/llm_params.h"

namespace tavrin::llm {

// Largest patch count of one image or frame block (the windowed layout holds an N x N mask).
inline constexpr int64_t kMaxVisionPatches = 16384;

// Why the configuration cannot build a tower, or empty.
std::string check_vision_params(const VisionParams& params);
// Why the weights under the tower's prefix (e.g. "text_encoders.llm.visual") do not
// fit the configuration (a missing weight or one of another shape), or empty.
std::string check_vision_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                 const VisionParams& params, bool separate_qkv);
// Why an image or frame block of width x height pixels cannot be encoded: sides must be positive
// multiples of patch_size * spatial_merge_size, and the patch count at most kMaxVisionPatches.
std::string check_vision_grid(const VisionParams& params, int64_t width, int64_t height);

// What an encoding entry takes: an image [W, H, C] or [W, H, C, 1], or (video) a frame block
// [W, H, T, C, 1], with a grid check_vision_grid accepts. "" when the tower can take it.
std::string check_vision_input(const VisionParams& params, const tavrin::Tensor<float>& input, bool video);
// The host data of a checked input's graph input: frames laid out as patch rows, an image as
// [W, H, C, 1].
tavrin::Tensor<float> vision_entry_input(const VisionParams& params, const tavrin::Tensor<float>& input, bool video);
// The read-back outputs of an entry, [width * count, n], cut into `count` tensors [width, n];
// empty when the read-back does not have that shape.
std::vector<tavrin::Tensor<float>> split_vision_outputs(const tavrin::Tensor<float>& combined, int64_t width,
                                                        size_t count);

// Host data of the tower's graph inputs. It must stay untouched until the graph has run; every
// build rewrites it (keeping the storage).
struct VisionHostBuffers {
    std::vector<int32_t> window_index_vec;                     // window position -> merge group
    std::vector<int32_t> window_inverse_index_vec;             // merge group -> window position
    std::vector<float> window_mask_vec;                        // N x N, 0 inside a window, -inf outside
    std::vector<float> pe_vec;                                 // rotary table, 2 * head_dim values per patch
    std::array<std::vector<int32_t>, 4> pos_embed_index_vecs;  // bilinear corners' table rows
    std::array<std::vector<float>, 4> pos_embed_weight_vecs;   // bilinear corners' weights
};

// Host helpers of the forward pass (exposed for the runner and for tests).
// Fills window_index (window position -> group) and window_inverse (group -> window position) for
// a grid of grid_h x grid_w patches; returns each window's size in patches.
std::vector<int32_t> vision_window_index(int grid_h, int grid_w, int merge_size, int window_groups,
                                         std::vector<int32_t>& window_index, std::vector<int32_t>& window_inverse);
// The N x N additive mask of consecutive windows of the given sizes.
void vision_window_mask(const std::vector<int32_t>& window_sizes, std::vector<float>& mask);
// Bilinear resampling of a side x side position table to the grid, patches in merge-group order.
void vision_pos_embed_weights(int grid_h, int grid_w, int merge_size, int side,
                              std::array<std::vector<int32_t>, 4>& indices, std::array<std::vector<float>, 4>& weights);

// "proj" (joined 3-D convolution over T frames) or "proj.0" / "proj.1" (one 2-D convolution per
// frame), as a product with the patch rows; bias "proj.bias" (joined) or "bias" (split) in the
// Qwen3-VL layout.
class VisionPatchEmbed : public GGMLBlock {
public:
    VisionPatchEmbed(bool split, int variant, int patch_size, int temporal_patch_size, int64_t in_channels,
                     int64_t embed_dim);
    // rows [C * T * p * p, N] -> [embed_dim, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* rows);

    bool split;
    bool has_bias;
    int patch_size;
    int temporal_patch_size;
    int64_t in_channels;
    int64_t embed_dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class VisionAttention : public GGMLBlock {
public:
    VisionAttention(bool separate_qkv, int64_t hidden_size, int64_t num_heads);
    // x [hidden, N], pe [2, 2, head_dim / 2, N], mask [N, N] or null -> [hidden, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    bool separate_qkv;
    int head_dim;
    int num_heads;
};

class VisionMLP : public GGMLBlock {
public:
    VisionMLP(int variant, int64_t hidden_size, int64_t intermediate_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int variant;
};

class VisionBlock : public GGMLBlock {
public:
    VisionBlock(bool separate_qkv, int variant, int64_t hidden_size, int64_t intermediate_size, int64_t num_heads,
                float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
    ggml_tensor* apply_norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);

    int variant;
};

// x [hidden, N] -> [out_hidden, N / m^2]: norm per patch, fold of the m^2 patches, two linears.
class VisionPatchMerger : public GGMLBlock {
public:
    VisionPatchMerger(int variant, int64_t out_hidden_size, int64_t hidden_size, int spatial_merge_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int variant;
    int64_t merged_dim;
};

// As the merger, but the norm comes after the fold (over hidden * m^2).
class Qwen3VLDeepStackMerger : public GGMLBlock {
public:
    Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size, int spatial_merge_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t merged_dim;
};

// The tower. Parameters that check_vision_params refuses give a tower without blocks whose
// error() says why and whose forward operations return nothing.
class VisionModel : public GGMLBlock {
public:
    VisionModel(bool separate_qkv, const VisionParams& params, float eps = 1e-6f);
    const std::string& error() const { return error_; }

    // image F32 graph input [W, H, C, 1] (checked with check_vision_grid) -> merged tokens
    // [out_hidden, N / m^2]. outputs, when given, receives the merged tokens and then the
    // deep-stack outputs. Null, after an error line, for an image it cannot take.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, VisionHostBuffers& buffers,
                         std::vector<ggml_tensor*>* outputs = nullptr);
    // Patch rows [C * T * p * p, grid_h * grid_w] in merge-group order -> merged tokens followed by
    // the deep-stack outputs. Lays out the windows (Qwen2.5-VL), the position table (Qwen3-VL) and
    // the rotary table in buffers. Empty, after an error line, for a grid it cannot take.
    std::vector<ggml_tensor*> forward_rows(GGMLRunnerContext* ctx, ggml_tensor* rows, int grid_h, int grid_w,
                                           VisionHostBuffers& buffers);
    // The walk over the blocks with prepared inputs (any of window_index, window_inverse, mask,
    // pos may be null).
    std::vector<ggml_tensor*> forward_patches(GGMLRunnerContext* ctx, ggml_tensor* rows, ggml_tensor* pe,
                                              ggml_tensor* window_index, ggml_tensor* window_inverse, ggml_tensor* mask,
                                              ggml_tensor* pos);
    // The learned table resampled to the grid: [hidden, grid_h * grid_w]; null without a table.
    ggml_tensor* interpolate_pos_embed(GGMLRunnerContext* ctx, int grid_h, int grid_w, VisionHostBuffers& buffers);

    // image [W, H, C, 1] -> patch rows [C * T * p * p, N], both frames the image (in the graph).
    static ggml_tensor* patchify_image(ggml_context* ctx, ggml_tensor* image, const VisionParams& params);
    // frames [W, H, T, C, 1] -> patch rows [C * T * p * p, (H / p) * (W / p)] on the host. Patches
    // beyond the last whole merge group stay zero. Empty for frames of another layout.
    static tavrin::Tensor<float> patchify_frames(const tavrin::Tensor<float>& frames, const VisionParams& params);

    // One encoding entry's graph: a still image (graph input [W, H, C, 1]) or patch rows of a
    // frame block (video) -> the first `count` outputs (merged tokens, then deep-stack outputs)
    // side by side along the features. Null when the tower could not build them.
    ggml_tensor* forward_entry(GGMLRunnerContext* ctx, ggml_tensor* input, bool video, int grid_h, int grid_w,
                               size_t count, VisionHostBuffers& buffers);

    const VisionParams& vision_params() const { return params_; }

    int variant;
    int num_layers;
    int spatial_merge_size;
    int num_grid_per_side;
    std::set<int32_t> full_attention_blocks;
    std::vector<int32_t> deepstack_blocks;

private:
    VisionParams params_;
    std::string error_;
};

// The tower on its own: weights under prefix + "visual." (prefix "" or e.g. "text_encoders.llm"),
// and the image and video entries. Used by one thread at a time.
class VisionRunner : public GGMLRunner {
public:
    VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                 std::shared_ptr<DeviceResidencyManager> manager, const VisionParams& params, const std::string& prefix,
                 bool separate_qkv = false);

    std::string get_desc() override { return "llm.vision"; }

    // False when the configuration or the weights cannot be used (error() says why, logged at
    // error level); such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& error() const { return error_; }
    const VisionParams& params() const { return params_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // image [W, H, C, 1], normalised by the caller, sides multiples of patch_size *
    // spatial_merge_size -> merged tokens [out_hidden, n_tokens]. Empty on bad input (logged) or a
    // failed computation.
    tavrin::Tensor<float> encode_image(int n_threads, const tavrin::Tensor<float>& image,
                                       bool free_compute_buffer_immediately = false);
    // The merged tokens, then one [out_hidden, n_tokens] per deep-stack block. Empty on failure.
    std::vector<tavrin::Tensor<float>> encode_image_outputs(int n_threads, const tavrin::Tensor<float>& image,
                                                            bool free_compute_buffer_immediately = false);
    // frames [W, H, T, C, 1] (T = temporal_patch_size) -> as encode_image_outputs.
    std::vector<tavrin::Tensor<float>> encode_video_block_outputs(int n_threads, const tavrin::Tensor<float>& frames,
                                                                  bool free_compute_buffer_immediately = false);

    // Null when the runner is not valid.
    VisionModel* model() { return model_.get(); }

private:
    // The merged tokens, followed by the deep-stack outputs when deepstack is set.
    std::vector<tavrin::Tensor<float>> run_outputs(int n_threads, const tavrin::Tensor<float>& input, bool video,
                                                   bool deepstack, bool free_compute_buffer_immediately);

    VisionParams params_;
    std::string prefix_;  // "visual." with the owner's prefix
    std::unique_ptr<VisionModel> model_;
    VisionHostBuffers buffers_;
    std::string error_;
    bool valid_ = false;
};

}  // namespace tavrin::llm
