// Lens: a dual-stream diffusion transformer on unpatchified latents. Every latent pixel is one image
// token (128 channels through "img_in"); the caption is k slices of 2880 features (the hidden states
// of k language-model layers side by side), each RMS-normalised with its own weight, joined and
// projected by "txt_in". Both streams run through identical blocks: each stream has its own
// six-chunk modulation of the timestep embedding, its own fused q/k/v projection and q/k norms, and
// the two meet in one attention over image then text tokens (adjacent-pair rotary positions on axes
// of 8, 28 and 28 channels, base 10000; keys and values scaled by 1/128 on the half-precision
// paths); SwiGLU feed-forwards; an AdaLN-continuous head and "proj_out" give the prediction.
//
// Positions: image pixel (row r, column c) of an H x W latent is (0, r - H/2, c - W/2); the Lt
// caption tokens are evenly spaced from s to s + Lt with s = max(H/2, W/2) (the step is
// Lt / (Lt - 1), not 1, and the last one sits at s + Lt), each (p, p, p). That spacing, and the head
// count read from "img_in" with the head width known at that point of the walk, are how the
// published network reads them, and are kept.
//
// probe_lens_config reads the configuration from the weights under the prefix (the single file's
// names under "model.diffusion_model"). LensRunner refuses checkpoints and requests it cannot serve
// with a message, never a fatal assertion, and stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::lens {

// The width of one language-model layer's hidden state in the context (GPT-OSS 20B).
inline constexpr int64_t kTextHiddenSize = 2880;
// Keys and values are scaled by this before the half-precision attention kernels.
inline constexpr float kKVScale = 1.0f / 128.0f;

struct LensConfig {
    int patch_size = 2;  // only the output width (out_channels x patch^2); the network does not patchify
    int64_t in_channels = 128;
    int64_t out_channels = 32;
    int num_layers = 48;
    int64_t attention_head_dim = 64;
    int64_t num_attention_heads = 24;
    int64_t text_hidden_size = kTextHiddenSize;
    int selected_layer_count = 4;
    int theta = 10000;
    std::vector<int> axes_dim = {8, 28, 28};
    int axes_dim_sum = 64;

    int64_t hidden_size() const { return num_attention_heads * attention_head_dim; }
    int64_t mlp_hidden() const { return hidden_size() / 3 * 8; }
};

// The configuration of the network stored under `prefix` (no trailing dot; empty matches every
// name), walking the catalog in its stored order; logs it once at verbose level. Always returns a
// record; when the weights describe a network this build cannot make (a block index of 1024 or
// more, a head width other than the rotary width, a text input that is no whole number of 2880-wide
// slices), `error` (when given) receives the reason naming the weight; otherwise it is cleared.
LensConfig probe_lens_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             std::string* error = nullptr);

// Why a record cannot build a Lens network, or empty: heads of the rotary width (64, the sum of
// the three axes), at least one text slice, positive sizes, fewer than 1024 blocks.
std::string check_lens_config(const LensConfig& params);

// "timestep_embedder": the 256-channel sinusoid (cosine first) of 1000 t through linear_1, SiLU,
// linear_2.
class LensTimestepProjEmbeddings : public GGMLBlock {
public:
    explicit LensTimestepProjEmbeddings(int64_t embedding_dim);
    // timesteps [N] -> [D, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

// w2(SiLU(w1 x) * w3 x), no biases.
class LensGateMLP : public GGMLBlock {
public:
    LensGateMLP(int64_t dim, int64_t hidden_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Layer norm without parameters, then n (1 + scale) + shift with (scale, shift) = linear(SiLU(cond)).
class LensAdaLayerNormContinuous : public GGMLBlock {
public:
    LensAdaLayerNormContinuous(int64_t dim, float eps);
    // x [D, L, N], cond [D, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);

    int64_t dim;
    float eps;
};

// Fused "img_qkv" / "txt_qkv" (with biases), RMS "norm_q"/"norm_k" and "norm_added_q"/"norm_added_k"
// over the head width, one attention over image then text tokens, "to_out.0" and "to_add_out".
class LensJointAttention : public GGMLBlock {
public:
    LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps);
    // img [D, Li, N], txt [D, Lt, N], pe [2, 2, head_dim / 2, Li + Lt] -> (image out, text out).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask);

    int64_t head_dim;
    int64_t num_heads;
};

class LensTransformerBlock : public GGMLBlock {
public:
    LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);
    // img [D, Li, N], txt [D, Lt, N], temb [D, N] -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* temb, ggml_tensor* pe);
};

class LensModel : public GGMLBlock {
public:
    explicit LensModel(const LensConfig& params);

    // x [W, H, in_channels, 1], timesteps [1], context [k x 2880, Lt, 1], pe [2, 2, 32, W H + Lt] ->
    // [W, H, out_channels x patch^2, 1]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    const LensConfig params;
};

// The positions of one call: the centred H x W image grid (recorded as the region that wraps on
// circular axes), then the Lt caption tokens; the layout-0 table over all of them.
RopeEmbedding gen_lens_pe(int H, int W, int context_len, int theta, const std::vector<int>& axes_dim);

class LensRunner : public tavrin::NetworkRunner<LensConfig, LensModel> {
public:
    LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const LensConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "lens"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context) const;

    // Host inputs of the latest graph (tests read them): the position rows and the rotary table
    // [2, 2, 32, W H + Lt].
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_vec_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
};

}  // namespace tavrin::lens
