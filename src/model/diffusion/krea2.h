// Krea2: a single-stream diffusion transformer whose text condition is a stack of text-encoder
// layers per token.
//
// The condition row of a token holds `text_layers` hidden states of the text encoder side by side
// (feature l * text_dim + d is feature d of stacked layer l). A small text fusion mixes them per
// token (two blocks attending across the layer axis), collapses the layer axis with a learned
// weighted sum ("projector"), refines the token sequence (two blocks attending across the tokens),
// and a text MLP lifts the result to the network width. Text tokens, image tokens (2 x 2 latent
// patches) and the tokens of reference latents then run together through `layers` identical
// blocks: RMS norms with a zero-centred scale (the stored scale plus one), grouped-query attention
// with q/k norms, interleaved rotary pairs and a sigmoid output gate, and a SwiGLU feed-forward,
// each modulated (scale, shift, gate) by one timestep projection shared by every block plus the
// block's own learned offset ("mod.lin"). With force_ref_timestep_zero the reference tokens are
// modulated as if their timestep were 0. The final layer sees the image tokens only.
//
// Weight names are the original layout below the prefix ("first", "tmlp.0/2", "tproj.1",
// "txtfusion.{layerwise,refiner}_blocks.<i>", "txtfusion.projector", "txtmlp.0/1/3",
// "blocks.<i>.{mod.lin, prenorm, postnorm, attn.{wq,wk,wv,gate,wo,qknorm.qnorm,qknorm.knorm},
// mlp.{gate,up,down}}", "last.{norm,linear,modulation.lin}"); diffusers folders reach them through
// the Krea2 name table and a reshape of the blocks' [6, D] modulation tables. Every width comes
// from the stored shapes (probe_krea2_config).
//
// Positions (three rotary axes, theta 1000, widths from the head width): text tokens (0, 0, 0),
// image tokens (0, row, column) from the top-left patch, reference n (n from 1) at index n in
// mode "increase", at index -n in mode "decrease" (below the target's 0, as Qwen-Image numbers
// them) and side by side at index 1 in mode "fixed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::krea2 {

struct Krea2Config {
    int patch_size = 2;  // never derived
    int64_t channels = 16;
    int64_t out_channels = 16;
    int64_t features = 6144;
    int64_t time_dim = 256;  // never derived
    int64_t text_dim = 2560;
    int64_t text_layers = 12;
    int64_t layers = 28;
    int64_t heads = 48;
    int64_t kv_heads = 12;
    int64_t text_heads = 20;
    int64_t text_kv_heads = 20;
    int64_t mlp_ratio = 4;  // never derived
    float theta = 1000.0f;  // never derived
    float norm_eps = 1e-5f;
    std::vector<int> axes_dim = {32, 48, 48};
    int axes_dim_sum = 128;
};

// The record of the network stored under `prefix` (names beginning with prefix + "."), sized from
// the stored shapes: channels and width from "first.weight", output channels from
// "last.linear.weight", the head width from the blocks' q norm, the key/value heads from
// "blocks.0.attn.wk.weight", the text fusion's widths from its own weights, the block count from
// the highest "blocks.<i>" + 1 (at least 1), and the rotary widths {w - 12 g, 6 g, 6 g} of the
// head width w (g = w / 16). Missing names keep the defaults. Logs the result at verbose level.
// `error` (when given) receives why the stored shapes describe no network, naming the weight: a
// zero head width, a head width that does not divide the width or the key/value projection, a
// block index of 1024 or more; check_krea2_config then names the values that do not fit.
Krea2Config probe_krea2_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                               std::string* error = nullptr);

// Why the record cannot be built into a graph (heads that do not divide the width, query heads
// that are not a multiple of the key/value heads, in the main stack or the text fusion, rotary
// widths that do not add up to the head width, ...), or empty.
std::string check_krea2_config(const Krea2Config& p);

// The hidden width of a KreaSwiGLU: mult * floor(2 dim / 3), rounded up to a multiple of 128.
int64_t krea_swiglu_hidden(int64_t dim, int64_t mult);

// rms_norm(x) * (scale + 1); "scale" F32 [dim] whatever the file stores. A run-time LoRA finds the
// scale under the block path followed by "scale.weight".
class KreaRMSNorm : public UnaryBlock {
public:
    KreaRMSNorm(int64_t dim, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The F32 [dim] factor the normalised input is multiplied by: the (patched) scale plus one.
    ggml_tensor* gain(GGMLRunnerContext* ctx);

    int64_t dim;
    float eps;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Grouped-query attention: "wq", "wk", "wv", the output gate "gate" (a = attention * sigmoid(gate(x)))
// and "wo", with RMS norms "qknorm.qnorm" / "qknorm.knorm" over each head. Query head h reads
// key/value head h / (heads / kv_heads). On Vulkan and ROCm devices "wo" accumulates in F32.
class KreaAttention : public GGMLBlock {
public:
    KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps);
    // x [dim, L, N]; pe the rotary table of the L tokens (interleaved pairs) or null; mask additive
    // or null -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t dim, heads, kv_heads, head_dim;
};

// down(silu(gate(x)) * up(x)), hidden width krea_swiglu_hidden(dim, mult).
class KreaSwiGLU : public UnaryBlock {
public:
    KreaSwiGLU(int64_t dim, int64_t mult);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden;
};

// h = x + attn(prenorm(x)); h + mlp(postnorm(h)); no rotary table, no mask, no modulation.
class KreaTextFusionBlock : public UnaryBlock {
public:
    KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// context [text_dim * text_layers, T, N] -> [text_dim, T, N]: two blocks across the stacked layers
// of every token, the learned sum over the layers, two blocks across the tokens.
class KreaTextFusionTransformer : public UnaryBlock {
public:
    explicit KreaTextFusionTransformer(const Krea2Config& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context) override;

    Krea2Config params;
};

// "3"(gelu("1"("0"(x)))): [text_dim, T, N] -> [features, T, N].
class KreaTextMLP : public UnaryBlock {
public:
    explicit KreaTextMLP(const Krea2Config& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "2"(gelu("0"(t))): [time_dim, N] -> [features, N].
class KreaTimeMLP : public UnaryBlock {
public:
    explicit KreaTimeMLP(const Krea2Config& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t) override;
};

// "1"(gelu(v)): [features, 1, N] -> [6 features, 1, N], shared by every block.
class KreaTProj : public UnaryBlock {
public:
    explicit KreaTProj(const Krea2Config& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* v) override;
};

// The block's learned offset "lin" F32 [6 F] added to the shared projection.
class KreaDoubleSharedModulation : public GGMLBlock {
public:
    explicit KreaDoubleSharedModulation(int64_t features);
    // cond [6 F, 1, 1] -> the six [F, 1, 1] vectors: attention scale, shift, gate; feed-forward
    // scale, shift, gate.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* cond);

    int64_t features;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class KreaSingleStreamBlock : public UnaryBlock {
public:
    explicit KreaSingleStreamBlock(const Krea2Config& p);
    // Not usable: the block needs its conditioning (stops the program).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // x [F, L, 1]; cond the shared projection [6 F, 1, 1]; cond0 the projection of timestep 0 or
    // null: with cond0 and split >= 0, tokens split .. L - 1 are modulated with cond0.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* pe, ggml_tensor* cond0,
                         int64_t split);
};

// "lin" F32 [F, 2] plus the time vector: column 0 the scale, column 1 the shift.
class KreaFinalModulation : public GGMLBlock {
public:
    explicit KreaFinalModulation(int64_t features);
    // cond [F, 1, 1] -> {scale [F, 1], shift [F, 1]}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* cond);

    int64_t features;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// linear(norm(x) * (1 + scale) + shift).
class KreaLastLayer : public GGMLBlock {
public:
    explicit KreaLastLayer(const Krea2Config& p);
    // x [F, n, 1], tvec [F, 1, 1] -> [out_channels * p * p, n, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* tvec);
};

class Krea2Model : public GGMLBlock {
public:
    explicit Krea2Model(const Krea2Config& p);
    // x [W, H, channels, 1] (any size: padded to whole patches, the output cropped back);
    // timesteps [1] (the flow time in 0..1); context [text_dim * text_layers, T, 1]; pe the rotary
    // table of the text, image and reference tokens; references [W_r, H_r, channels, 1] each ->
    // [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents, bool force_ref_timestep_zero);

    const Krea2Config params;
};

// The position ids (rows [index, row, column]) of T text tokens, the image tokens of a W x H latent
// and the reference latents of the given (W_r, H_r) sizes, in that order (see the top of this
// file); `positions` receives the image and reference regions for circular output.
tavrin::rope::Ids krea2_position_ids(int64_t context_len, int64_t width, int64_t height, int patch_size,
                                     const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                     tavrin::rope::RefIndexMode mode, tavrin::rope::Positions* positions = nullptr);

class Krea2Runner : public tavrin::NetworkRunner<Krea2Config, Krea2Model> {
public:
    // Sized by probe_krea2_config; a checkpoint whose shapes describe no network, or whose weights
    // do not fill it, leaves init_ok() false with the reason (logged).
    Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (benchmarks): weights are checked only when the catalog
    // holds some under the prefix.
    Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const Krea2Config& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "krea2"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // x [W, H, channels, 1]; timesteps [1]; context [text_dim * text_layers, T, 1]; references
    // [W_r, H_r, channels, 1]. An empty tensor (after an error line) when check_inputs refuses.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents,
                                  tavrin::rope::RefIndexMode ref_index_mode, bool force_ref_timestep_zero);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    const Krea2Config& params() const { return config; }
    // The position ids of the latest graph (tests).
    const tavrin::rope::Ids& last_position_ids() const { return ids_; }

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents,
                             tavrin::rope::RefIndexMode ref_index_mode, bool force_ref_timestep_zero);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
};

}  // namespace tavrin::krea2
