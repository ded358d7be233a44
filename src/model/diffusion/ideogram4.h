// Ideogram 4: a single-stream diffusion transformer over text tokens (each a stack of 13 hidden-state
// layers of its Qwen3-VL text encoder) and image tokens (the FLUX.2 autoencoder's latent, packed
// 2 x 2 into 128 channels), with joint attention, a three-axis rotary table whose frequencies are
// interleaved over the axes, and a modulation vector of the timestep alone.
//
// Each block is a sandwich: RMS norm, scale (no shift), attention (split-half rotary pairs, q/k RMS
// norms, key/value scale 1/128), RMS norm, tanh gate; the same around the gated feed-forward. The
// timestep t (0..1000, 1000 clean) is embedded as sin then cos of 10 t at the frequencies
// exp(-ln(10^4) k / (half - 1)) that diffusers' transformer_ideogram4 (the published weights'
// reference) uses, then an MLP; SiLU(adaln_proj(.)) feeds every block, and the final layer takes
// SiLU of it once more. A token-type row (0 text, 1 image) is added to every token. The network's
// output is negated: the sampler's flow prediction runs the other way.
//
// A second, unconditional network (image tokens only) may sit under "<prefix>.uncond"; a call
// without a context and with a non-empty `y` runs it (classifier-free guidance's negative branch).
//
// Weight names are the original layout below the prefix ("input_proj", "llm_cond_norm",
// "llm_cond_proj", "t_embedding.mlp_in/mlp_out", "adaln_proj", "embed_image_indicator",
// "layers.<i>.{attention.{qkv,norm_q,norm_k,o}, feed_forward.w1/w2/w3, attention_norm1/2,
// ffn_norm1/2, adaln_modulation}", "final_layer.{linear,adaln_modulation}"); diffusers folders reach
// them through the Ideogram 4 name table (to_q/to_k/to_v become the pieces of "qkv", to_out.0 "o").
// The widths are the published ones; the probe reads only the layer count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::ideogram4 {

// Hidden-state layers of the text encoder stacked in one text-condition token.
inline constexpr int64_t LLM_HIDDEN_STATE_LAYERS = 13;

struct Ideogram4Config {
    int64_t emb_dim = 4608;
    int64_t num_layers = 34;  // the only probed field
    int64_t num_heads = 18;
    int64_t intermediate_size = 12288;
    int64_t adaln_dim = 512;
    int64_t in_channels = 128;  // ae_channels * patch_size^2
    int64_t llm_cond_dim = LLM_HIDDEN_STATE_LAYERS * 4096;
    int64_t rope_theta = 5000000;
    float norm_eps = 1e-5f;
    int32_t patch_size = 2;
    int32_t ae_channels = 32;
    std::vector<int32_t> mrope_section = {24, 20, 20};
};

// The layer count of the network stored under `prefix`: the highest "layers.<i>." + 1 (a name
// ending right after the index does not count); 34 when there is none. Logs the record at verbose
// level when layers were found. `error` (when given) receives the weight of a layer index of 1024
// or more.
Ideogram4Config probe_ideogram4_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                       std::string* error = nullptr);

// Why the record cannot be built into a graph, or empty.
std::string check_ideogram4_config(const Ideogram4Config& c);

// The packed latent x [W, H, ae p^2, 1] (channel i1 + p i2 + p^2 a) as tokens [ae p^2, W H, 1], row by
// row, feature a + ae (i1 + p i2): each token's latent channels of one patch position together.
ggml_tensor* ideogram4_pack(ggml_context* ctx, ggml_tensor* x, int64_t patch, int64_t ae_channels);
// The inverse of ideogram4_pack: tokens [ae p^2, W H, 1] -> [W, H, ae p^2, 1].
ggml_tensor* ideogram4_unpack(ggml_context* ctx, ggml_tensor* tokens, int64_t width, int64_t height, int64_t patch,
                              int64_t ae_channels);

// The sinusoid of the timestep embedding before its MLP, [dim, B] for timesteps t [B] (0..1000):
// sin(10 t f_k) for k < dim / 2, then cos(10 t f_k), f_k = exp(-ln(10^4) k / (dim / 2 - 1)).
ggml_tensor* ideogram4_timestep_sinusoid(ggml_context* ctx, ggml_tensor* t, int64_t dim);

// mlp_out(SiLU(mlp_in(sinusoid(t)))).
class Ideogram4EmbedScalar : public GGMLBlock {
public:
    explicit Ideogram4EmbedScalar(int64_t dim);
    // t [B] -> [dim, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t dim;
};

// "qkv" (q, k, v one after the other), RMS norms "norm_q" / "norm_k" over each head, split-half
// rotary pairs, key/value scale 1/128, "o".
class Ideogram4Attention : public GGMLBlock {
public:
    Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps);
    // x [hidden, N, B], pe [2, 2, head_dim / 2, N], mask optional -> [hidden, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t hidden_size, num_heads, head_dim;
};

// w2(SiLU(w1(x)) * w3(x)).
class Ideogram4MLP : public GGMLBlock {
public:
    Ideogram4MLP(int64_t dim, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Ideogram4TransformerBlock : public GGMLBlock {
public:
    explicit Ideogram4TransformerBlock(const Ideogram4Config& c);
    // x [emb_dim, N, B], mod [adaln_dim, B] (SiLU already applied) -> [emb_dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mod, ggml_tensor* mask);
};

// linear(LN(x) * (1 + adaln_modulation(SiLU(mod)))), the layer norm without affine parameters.
class Ideogram4FinalLayer : public GGMLBlock {
public:
    explicit Ideogram4FinalLayer(const Ideogram4Config& c);
    // x [emb_dim, N, B], mod [adaln_dim, B] -> [in_channels, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod);
};

class Ideogram4Transformer : public GGMLBlock {
public:
    explicit Ideogram4Transformer(const Ideogram4Config& c);
    // x [W, H, in_channels, 1] (the packed latent: channel i1 + p i2 + p^2 a); timesteps [B];
    // context [llm_cond_dim, T, 1] (13 layers one after the other) or null; pe for the T + W H
    // tokens; image_indicator I32 [T + W H, 1] -> the negated prediction [W, H, in_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* image_indicator);

    const Ideogram4Config config;
};

// The position ids of T text tokens ((j, j, j)) and a W x H patch grid ((65536, 65536 + row,
// 65536 + column), row by row).
tavrin::rope::Ids ideogram4_position_ids(int64_t text_tokens, int64_t width, int64_t height);

// The rotary table of those ids: frequencies theta^(-2j / head_dim); j = 1, 4, 7, ... below
// min(half, 3 sections[1]) turn by the row, j = 2, 5, 8, ... below min(half, 3 sections[2]) by the
// column, every other j by the first axis. The embedding gets ids, values, frequency records and the
// image region (for circular output).
void ideogram4_rope(const Ideogram4Config& c, int64_t text_tokens, int64_t width, int64_t height,
                    RopeEmbedding& embedding);

class Ideogram4Runner : public tavrin::NetworkRunner<Ideogram4Config, Ideogram4Transformer> {
public:
    // The layer counts probed under the prefix and, for the unconditional network, under
    // prefix + ".uncond"; the published widths.
    Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With the widths of a record made by the caller (reduced networks); the layer counts are still
    // probed, and the record's count stands when no layer is stored (benchmarks).
    Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Ideogram4Config& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ideogram4"; }
    bool has_uncond_model() const { return uncond_model_ != nullptr; }
    // The base's configuration record (the main network's), under the name its callers read.
    const Ideogram4Config& config() const { return NetworkRunner::config; }
    const Ideogram4Config& uncond_config() const { return uncond_config_; }

    // The main network, or the unconditional one for a call without context and with a non-empty
    // `y` when it is loaded.
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    // The main network's parameters under the prefix, the unconditional one's under prefix + ".uncond".
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // x [W, H, in_channels, 1]; timesteps [1]; context [llm_cond_dim, T, 1] or empty. An empty tensor
    // (after an error line) when check_inputs refuses.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, bool use_uncond);
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context) const;

    // Which network the latest graph ran (tests).
    bool last_used_uncond() const { return last_used_uncond_; }

private:
    Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Ideogram4Config* record, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, bool use_uncond);

    Ideogram4Config uncond_config_;
    std::unique_ptr<Ideogram4Transformer> uncond_model_;
    std::string uncond_prefix_;
    bool last_used_uncond_ = false;
    std::vector<float> pe_vec_;
    std::vector<int32_t> image_indicator_vec_;
};

}  // namespace tavrin::ideogram4
