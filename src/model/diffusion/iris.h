// Iris-3B: a pixel-space diffusion transformer under the hidden states of twelve language-model
// layers. This header holds its strictly detected configuration, the text embedder (per token, two
// plain blocks attend across the twelve layer vectors and a learned pool mixes them; then a
// projection and two SwiGLU refiner blocks attend across the tokens under the text mask) and the
// trunk blocks (dual-stream with weights of their own per stream, or single-stream over the joined
// text and image tokens; grouped-query attention with per-head q/k norms, interleaved rotary
// positions over [text, image], a sigmoid attention gate from the modulated input, post-norms on
// both branches, modulation from the network's two shared cores plus a bias per block).
//
// The blocks reuse PiD's feed-forward; every size comes from an IrisConfig.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::iris {

struct IrisConfig {
    int64_t hidden_size = 2560;
    int64_t depth = 24;
    int64_t dual_depth = 8;
    int64_t head_dim = 128;
    int64_t num_heads = 20;
    int64_t num_kv_heads = 5;
    int64_t mlp_hidden = 6826;
    int64_t patch_size = 16;
    int64_t text_dim = 2560;
    int64_t text_tokens = 300;
    int64_t text_layers = 12;
    int64_t layer_heads = 32;
    int64_t layer_mlp_hidden = 3328;
    int64_t pixel_dim = 16;
    int64_t pixel_hidden = 1280;
    int64_t pixel_heads = 10;
    int64_t pixel_depth = 4;
};

// What the detection found: `usable` with the record, or the reason ("Iris-3B: missing weight
// <full name>" or "Iris-3B: unsupported checkpoint configuration" and why) for the row to throw.
struct IrisProbe {
    IrisConfig config;
    bool usable = false;
    std::string error;
};

// The record of the checkpoint stored under `prefix` (no trailing '.'): eleven exact shape probes,
// the block scans ("blocks.N", "blocks.N.adaln_img", "pixel_blocks.N"; at least three name parts,
// indices below 1024), the text sizes pinned to 12 x 2560 features of 300 tokens and the two
// modulation widths; then the record's own checks. Logs the record at verbose level when usable.
IrisProbe probe_iris_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

// Empty, or "Iris-3B: unsupported checkpoint configuration: " and why the record builds no network
// (extents below 1, head widths that are no positive multiple of 4, widths not divisible by their
// head width, key/value heads that do not divide the heads, a patch below 1).
std::string check_iris_config(const IrisConfig& config);

// Self-attention with a fused "qkv" (q, k, v thirds) and "proj" (with bias); optional per-head RMS
// q/k norms. With a rotary table the heads are rotated (interleaved pairs) and attended apart.
class SelfAttention : public GGMLBlock {
public:
    SelfAttention(int64_t dim, int64_t num_heads, bool qk_norm);
    // x [dim, L, B], pe [2, 2, head / 2, L] or null, mask additive [L, L] or null -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t dim, num_heads;
    bool qk_norm;
};

// x + attn(norm1 x), then + mlp(norm2 x): a plain MLP ("mlp.0", SiLU, "mlp.2") without q/k norms,
// or the SwiGLU "mlp" with q/k norms.
class TextBlock : public GGMLBlock {
public:
    TextBlock(int64_t dim, int64_t num_heads, int64_t mlp_hidden, bool plain_mlp);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask);

    bool plain_mlp;
};

class TextEmbedder : public GGMLBlock {
public:
    explicit TextEmbedder(const IrisConfig& config);
    // text [text_dim * text_layers, T, B] (layer 0's block first), mask additive [T, T] ->
    // [hidden_size, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* text, ggml_tensor* mask);

    const IrisConfig config;
};

class TrunkBlock : public GGMLBlock {
public:
    TrunkBlock(const IrisConfig& config, bool dual);
    // img [hidden, N, B], txt [hidden, T, B], mod_img / mod_txt [6 hidden, 1, B] (a single block
    // ignores mod_txt), pe [2, 2, head_dim / 2, T + N] (text first) -> {img, txt}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* mod_img, ggml_tensor* mod_txt, ggml_tensor* pe);

    struct QKV {
        ggml_tensor *q, *k, *v;
    };
    // One stream's projections: q [head_dim, heads, L, B], k and v [head_dim, kv_heads, L, B], q and
    // k normed per head.
    QKV project_qkv(GGMLRunnerContext* ctx, ggml_tensor* h, const std::string& suffix);
    // One stream after the attention: gate, projection, post-norm, residual and the feed-forward.
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* a,
                                const std::vector<ggml_tensor*>& chunks, const std::string& suffix);

    const IrisConfig config;
    const bool dual;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* attend(GGMLRunnerContext* ctx, const QKV& joined, ggml_tensor* pe);
};

// A pixel stage block: per-pixel modulation of the branch outputs from the patch's condition
// ("adaln": scale and shift for attention and MLP), each patch's pixels compressed to one token,
// attention across patches with q/k norms and a 2-D rotary table, expanded back, and an exact-GELU
// MLP per pixel.
class PixelBlock : public GGMLBlock {
public:
    explicit PixelBlock(const IrisConfig& config);
    // pix [pixel_dim, P^2, N B], cond [hidden, N, B], pixel_pe [2, 2, head / 2, N] -> pix.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pix, ggml_tensor* cond, ggml_tensor* pixel_pe);

    const IrisConfig config;
};

// The whole network: channel-major patch tokens through the trunk with the text tokens (plus their
// learned positions) under the timestep modulation, cond = SiLU(image tokens + timestep embedding),
// pixel tokens (3 -> pixel_dim plus the pixel positions) through the pixel blocks, the final layer,
// pixel-major unpatchify. Graph cuts "iris.blocks.N" (x, y) and "iris.pixel_blocks.N" (x).
class IrisModel : public GGMLBlock {
public:
    explicit IrisModel(const IrisConfig& config);
    // x [W, H, 3, B] (sides multiples of the patch), timesteps [B], text [text_dim text_layers, T, B],
    // mask [T, T], pe [2, 2, head_dim / 2, T + N], pixel_pe [2, 2, pixel head / 2, N], pixel_pos
    // [pixel_dim, H W, 1] -> [W, H, 3, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                         ggml_tensor* mask, ggml_tensor* pe, ggml_tensor* pixel_pe, ggml_tensor* pixel_pos);

    const IrisConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The 2-D rotary table of a rows x cols patch grid (row-major): per position dim / 4 frequencies
// 10000^(-4k / dim), each a rotation of the column coordinate then one of the row coordinate, the
// longer side spanning 0 .. 16 and the shorter one the same step. Empty when rows or cols is below 1
// or dim below 4.
std::vector<float> rope_2d(int64_t rows, int64_t cols, int64_t dim);

// The Iris-3B runner: the strict detection (or a record made by the caller), the network, and per
// call the trunk table (1-D text rope, then the patch grid), the pixel table, the pixel positions and
// the text mask from the 300-value vector DiffusionParams::y. Inputs it cannot serve are refused with
// an "Iris-3B: ..." error line and the empty result.
class IrisRunner : public tavrin::NetworkRunner<IrisConfig, IrisModel> {
public:
    IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const IrisConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "Iris-3B"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    // Why the inputs cannot be served, or empty (a refused call's error line puts the family's name
    // before it).
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) const;

    // Host inputs of the latest graph (tests read them).
    const std::vector<float>& trunk_pe() const { return trunk_pe_; }
    const std::vector<float>& pixel_pe() const { return pixel_pe_; }
    const std::vector<float>& pixel_pos_embed() const { return pixel_pos_; }
    const std::vector<float>& text_mask() const { return text_mask_; }

private:
    IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const IrisProbe& probe, std::shared_ptr<DeviceResidencyManager> manager);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask);

    std::vector<float> trunk_pe_, pixel_pe_, pixel_pos_, text_mask_;
};

}  // namespace tavrin::iris
