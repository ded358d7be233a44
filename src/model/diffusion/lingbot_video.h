// The LingBot Video transformer. The video latent is cut into (1, 2, 2) patches and embedded
// linearly; the text features pass an RMS norm and a two-layer MLP; one joint sequence (video
// tokens first, then text tokens) runs through `depth` blocks modulated by the timestep, and a
// modulated output layer norm and projection give the video patches back.
//
// A block: RMS norm with shift and scale, self-attention (per-head RMS norms on q and k,
// interleaved rotary pairs over the axes {32, 48, 48} with base 256, so heads are 128 wide), a
// second RMS norm and a tanh-gated residual; then the same around the feed-forward layer, which is
// a dense gated-SiLU MLP or, in the blocks holding "ffn.experts.w1", a routed mixture of experts
// (sigmoid router, optional selection-only correction bias, grouped top-k, normalised and scaled
// weights, indexed expert products and an always-on shared expert; model/common/routed_experts).
// The six modulation slices (shift, scale, gate for attention, then for the feed-forward) are the
// time modulation plus the block's learned "scale_shift_table".
//
// Rotary positions: text token i is (i + 1, 0, 0); the video patch (frame f, row r, column c) is
// (L_txt + 1 + f, r, c). The graph is cut after the prelude ("lingbot_video.prelude") and after
// every block ("lingbot_video.blocks.<i>").
//
// probe_config reads the configuration from the original LingBot Video names and shapes. The
// expert count and widths come from the stored expert weights; the routing constants (8 experts
// per token, 4 groups keeping 2, route scale 2.5) are fixed and logged. Checkpoints and requests
// this build cannot serve are refused with a message, never a fatal assertion, and the runner
// stays usable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/common/routed_experts.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::lingbot_video {

struct LingBotVideoConfig {
    int32_t patch_t = 1;
    int32_t patch_h = 2;
    int32_t patch_w = 2;
    int64_t in_channels = 16;
    int64_t out_channels = 16;
    int64_t hidden_size = 2048;
    int64_t num_heads = 16;
    int64_t depth = 24;
    int64_t ffn_dim = 6144;
    int64_t text_dim = 2560;
    int64_t freq_dim = 256;
    float eps = 1e-6f;
    int32_t rope_theta = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int32_t axes_dim_sum = 128;
    bool qkv_bias = false;
    bool out_bias = true;
    bool patch_embed_bias = true;
    bool time_embed_bias = true;
    // Mixture of experts (used by the blocks of sparse_layers).
    int64_t num_experts = 0;
    int64_t num_experts_per_tok = 8;
    int64_t moe_intermediate_size = 512;
    int64_t n_shared_experts = 0;  // the shared MLP is n_shared_experts x moe_intermediate_size wide
    bool norm_topk_prob = true;
    float route_scale = 1.0f;
    int64_t n_group = 0;
    int64_t topk_group = 0;
    std::set<int32_t> sparse_layers;
};

// The routing constants of every published LingBot Video checkpoint with expert layers.
inline constexpr int64_t kExpertsPerToken = 8;
inline constexpr int64_t kExpertGroups = 4;
inline constexpr int64_t kKeptGroups = 2;
inline constexpr float kRouteScale = 2.5f;
// The combination weights are divided by their sum clamped below at this (2^-14).
inline constexpr float kMinWeightSum = 6.1035156e-05f;

// The configuration of the network stored under `prefix` (a plain prefix test); logs its summary
// at verbose level. Always returns a record; when the weights describe a network this build cannot
// make, `error` (when given) receives the reason naming the weight; otherwise it is cleared. Block
// indices of 1024 or more are ignored with a warning.
LingBotVideoConfig probe_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                std::string* error = nullptr);

// Why a record cannot build a network, or empty: positive sizes, heads as wide as the rotary
// table, routing constants that fit the experts (groups that divide them, at least two experts per
// group, no more experts per token than experts).
std::string check_config(const LingBotVideoConfig& config);

// Gated-SiLU MLP without biases: down_proj(SiLU(gate_proj(x)) ⊙ up_proj(x)).
class LingBotVideoMLP : public UnaryBlock {
public:
    LingBotVideoMLP(int64_t dim, int64_t inner_dim);
    // x [dim, ...] -> [dim, ...]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The routed mixture of experts. Weights: "router.weight" [H, E] (held in F32: the selection is
// sensitive to rounding), optional "router.e_score_correction_bias" [E], "experts.w1" and
// "experts.w3" [H, I, E], "experts.w2" [I, H, E] (their stored types; rows that are not whole
// blocks of a quantised type are refused), and the "shared_experts" MLP.
class LingBotVideoSparseMoeBlock : public tavrin::routed_experts::ExpertLayer {
public:
    explicit LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config);

    // x [H, L, N] -> [H, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // choice_scores F32 [E, T] -> I32 [k, T]: each token's experts from the highest score down,
    // only from the kept groups.
    ggml_tensor* select_experts(GGMLRunnerContext* ctx, ggml_tensor* choice_scores);
    std::string get_desc() override { return "LingBotVideoSparseMoeBlock"; }

    int64_t hidden_size;
    int64_t moe_intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool has_shared_experts;
    bool has_score_correction_bias = false;  // set by init from the stored names

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    tavrin::routed_experts::Router router_;
};

// Self-attention: "to_q", "to_k", "to_v" (biases with qkv_bias), per-head RMS "norm_q" and
// "norm_k", interleaved rotary pairs, "to_out" (bias with out_bias).
class LingBotVideoAttention : public GGMLBlock {
public:
    LingBotVideoAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool out_bias, float eps);
    // x [dim, L, N], pe [2, 2, head_dim / 2, L], mask additive or null -> [dim, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t num_heads;
    int64_t head_dim;
};

class LingBotVideoBlock : public GGMLBlock {
public:
    LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse);
    // x [H, L, N], modulation [6 H, 1 or L, N] (the same row for every token broadcasts), pe as
    // the attention takes it -> [H, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* modulation, ggml_tensor* pe,
                         ggml_tensor* mask);

    int64_t hidden_size;
    bool sparse;

protected:
    // "scale_shift_table", F32, 6 H values: [6 H, 1] or as stored ([H, 6, 1] or [6 H]).
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// "norm" (RMS), "linear_1", SiLU, "linear_2": [text_dim, L, N] -> [H, L, N].
class LingBotVideoTextEmbedder : public GGMLBlock {
public:
    LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden_size, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);
};

class LingBotVideoModel : public GGMLBlock {
public:
    explicit LingBotVideoModel(const LingBotVideoConfig& config);
    // x [W, H, T, in_channels], timesteps [1], context [text_dim, L_txt, 1], pe over the video and
    // text tokens -> [W, H, T, out_channels]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    const LingBotVideoConfig config;
};

// Rotary position rows of one call: the video patches (L_txt + 1 + frame, row, column), frame
// outermost and column innermost, then the text tokens (i + 1, 0, 0).
tavrin::rope::Ids position_ids(int64_t T, int64_t H, int64_t W, const LingBotVideoConfig& config, int64_t context_len);

class LingBotVideoRunner : public tavrin::NetworkRunner<LingBotVideoConfig, LingBotVideoModel> {
public:
    LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const LingBotVideoConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "lingbot_video"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // x [W, H, T, in_channels, 1], timesteps one value, context [text_dim, L_txt, 1] ->
    // [W, H, T, out_channels, 1]; an empty tensor (and one logged error) when refused.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& positions() const { return ids_; }
    const std::vector<float>& rotary_table() const { return rope_table_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);

    tavrin::rope::Ids ids_;
    std::vector<float> rope_table_;
};

}  // namespace tavrin::lingbot_video
