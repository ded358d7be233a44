// PiD: a pixel-space diffusion transformer. The sampler's state is the RGB image itself; each step
// maps (image, timestep, text embeddings, low-quality latent) to the network's output image.
//
// Two stages. The patch stage cuts the image into 16 x 16 patches and runs joint text-image blocks
// (two streams, per-stream q/k norms, text first, interleaved 2-D rotary positions over the patch
// grid and 1-D over the text), modulated by the timestep alone; before every `lq_interval`-th block
// a sigmoid-gated feature map of the low-quality latent (an autoencoder latent of the guiding image,
// projected by convolutions and residual blocks onto the patch grid) is mixed into the patch tokens.
// The pixel stage makes every pixel a token of 16 channels, modulated per pixel from its patch's
// final token plus the timestep embedding (in version 1.5 through one more gate), and attends across
// patches on a compressed form of each patch's pixels; a final layer maps the pixel tokens to RGB.
//
// Version "1" and "1.5" (its projector's "pit_head") differ in the projector: 1.5 pixel-shuffles a
// 128-channel latent to 32 channels, pads its convolutions by edge replication, may use one gate
// value per token, and scales its rotary tables against a 128 x 128 base grid.
//
// Weight names are the original layout below the runner prefix (the engine's is
// "model.diffusion_model.net"): "pixel_embedder", "s_embedder", "t_embedder.mlp.0/2", "y_embedder",
// "y_pos_embedding", "patch_blocks.<i>", "pixel_blocks.<i>", "final_layer", "lq_proj" and
// "pit_lq_gate". The small blocks and the host tables take every size as an argument, so other
// pixel-space families can build on them.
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

namespace tavrin::pid {

struct PiDConfig {
    int64_t in_channels = 3;
    int64_t hidden_size = 1536;
    int64_t num_heads = 24;
    int64_t patch_mlp_hidden_dim = 4096;
    int64_t pixel_hidden_size = 16;
    int64_t pixel_attn_dim = 1152;
    int64_t pixel_num_heads = 16;
    int64_t patch_depth = 14;
    int64_t pixel_depth = 2;
    int64_t patch_size = 16;
    int64_t context_dim = 2304;
    int64_t max_text_tokens = 300;
    float rope_theta = 10000.0f;
    int64_t lq_latent_channels = 16;
    int64_t lq_hidden_dim = 512;
    int64_t lq_num_res_blocks = 4;
    int64_t lq_interval = 2;
    int64_t lq_scale_factor = 4;
    int64_t lq_latent_down_factor = 8;
    int64_t lq_latent_unpatchify_factor = 1;
    bool lq_replicate_padding = false;
    bool lq_scalar_gate = false;
    bool has_pit_head = false;
    int64_t rope_base_h = 64;
    int64_t rope_base_w = 64;

    // ceil(patch_depth / lq_interval): the projector's output heads and gates.
    int64_t lq_gate_count() const { return lq_interval > 0 ? (patch_depth + lq_interval - 1) / lq_interval : 0; }
};

// The record of the network stored under `prefix` (no trailing '.'), from the names and shapes:
// the depths (the highest "patch_blocks.<i>" / "pixel_blocks.<i>" + 1; the defaults 14 and 2 only
// when no such block is stored), the projector's input channels and width ("lq_proj.latent_proj.0"),
// the gate count ("lq_proj.gate_modules.<k>": lq_interval = ceil(patch_depth / gates)), the
// feed-forward width, and version 1.5 ("lq_proj.pit_head.weight": its latent variants, the scalar
// gate, replicate padding, the 128 base grid). Logs the record at verbose level, and warns when the
// interval does not give back the gate count. `error` (when given) receives why the names describe
// no network, naming the weight: a block index of 1024 or more, a version-1.5 projector that reads
// neither 16 nor 32 channels.
PiDConfig probe_pid_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                           std::string* error = nullptr);

// Why the record cannot be built into a graph, or empty.
std::string check_pid_config(const PiDConfig& c);

// ---------------------------------------------------------------------------------------------
// Host tables

// `count` rows of dim/2 rotations [cos, -sin, sin, cos] at positions 0 .. count-1, frequencies
// theta^(-2i/dim). dim must be even.
std::vector<float> rope_1d(int64_t count, int64_t dim, float theta);
// The rotary table of a rows x cols grid (row-major): dim/4 frequencies per axis, interleaved
// column, row, column, row, ...; positions spread over 0 .. span on each axis; frequencies scaled
// by (grid / base grid)^(h / (h - 2)), h = dim/2, when dim >= 6. The record carries the ids {0, y, x},
// the frequency list and one circular region. dim must be a multiple of 4.
RopeEmbedding rope_2d(int64_t rows, int64_t cols, int64_t dim, int64_t base_rows, int64_t base_cols, float theta,
                      float span);
// rows x cols pixels (row-major) of dim values: the sine-cosine embedding of the column (dim/2
// values, sines before cosines) then of the row. dim must be a multiple of 4.
std::vector<float> sincos_pos_embed_2d(int64_t rows, int64_t cols, int64_t dim);

// ---------------------------------------------------------------------------------------------
// Small blocks

// "proj": one token per pixel, plus a position table, gathered into the pixels of each patch.
class PixelTokenEmbedder : public GGMLBlock {
public:
    PixelTokenEmbedder(int64_t in_channels, int64_t dim);
    // x [W, H, in_channels, B] (sides multiples of p), pos [dim, W H, 1] -> [dim, p^2, patches B]
    // (pixels of a patch in raster order).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t patch_size, ggml_tensor* pos);

    int64_t in_channels, dim;
};

// "proj", then "norm" (an RMS norm) with use_norm.
class PatchTokenEmbedder : public GGMLBlock {
public:
    PatchTokenEmbedder(int64_t in, int64_t out, bool use_norm, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool use_norm;
};

// "mlp.2"(SiLU("mlp.0"(sinusoid of t, max period 10, t unscaled))); both layers held in F32.
class PixelDiTTimestepEmbedder : public GGMLBlock {
public:
    PixelDiTTimestepEmbedder(int64_t hidden, int frequency_dim);
    // t [B] -> [hidden, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int frequency_dim;
};

// w2(SiLU(w1(x)) * w3(x)).
class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// linear(norm(x)).
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t dim, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// ---------------------------------------------------------------------------------------------
// Transformer blocks

// Joint attention of an image ("_x") and a text ("_y") stream: fused q/k/v per stream, RMS norms of
// q and k per stream, text first, interleaved rotary pairs, key/value scale 1.
class MMDiTJointAttention : public GGMLBlock {
public:
    MMDiTJointAttention(int64_t dim, int64_t heads);
    // x [dim, N, B], y [dim, L, B], pe_x [2, 2, d/2, N], pe_y [2, 2, d/2, L] -> {x', y'}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* pe_x, ggml_tensor* pe_y);

    int64_t dim, heads;
};

// The patch-stage block: both streams modulated (shift, scale, gate twice) by the timestep alone.
class MMDiTBlockT2I : public GGMLBlock {
public:
    MMDiTBlockT2I(int64_t hidden, int64_t heads, int64_t mlp_hidden);
    // t_cond [hidden, 1]: SiLU of the timestep embedding.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* t_cond, ggml_tensor* pe_x, ggml_tensor* pe_y);

    int64_t hidden;
};

// Self-attention with fused q/k/v, q/k RMS norms, interleaved rotary pairs, key/value scale 1/128.
class RotaryAttention : public GGMLBlock {
public:
    RotaryAttention(int64_t dim, int64_t heads);
    // x [dim, T, B], pe [2, 2, d/2, T] -> [dim, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t dim, heads;
};

// The pixel-stage block: per-pixel modulation from a per-patch condition; the attention runs over
// patches on each patch's pixels compressed to one token.
class PiTBlock : public GGMLBlock {
public:
    PiTBlock(int64_t pixel_dim, int64_t cond_dim, int64_t patch, int64_t attn_dim, int64_t attn_heads);
    // x [pixel_dim, P, M] (M = patches B), cond [cond_dim, M], pe over the patches -> x'.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, int64_t height, int64_t width,
                         ggml_tensor* pe);

    int64_t pixel_dim, cond_dim, attn_dim, attn_heads, patch;
};

// ---------------------------------------------------------------------------------------------
// Low-quality latent projector

// x + conv(SiLU(GN(conv(SiLU(GN(x)))))), group norms of 4 groups; with `replicate` the 3 x 3
// convolutions are unpadded and their inputs edge-replicated by one cell.
class PiDResBlock : public GGMLBlock {
public:
    PiDResBlock(int64_t channels, bool replicate);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool replicate;
};

// x + feature * sigmoid("content_proj"(concat(x, feature)) - exp("log_alpha") sigma); with `scalar`
// one gate value per token.
class SigmaAwareGate : public GGMLBlock {
public:
    SigmaAwareGate(int64_t dim, bool scalar);
    // x, feature [dim, N, B], sigma [1] -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* feature, ggml_tensor* sigma);

    int64_t dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class LQProjection2D : public GGMLBlock {
public:
    explicit LQProjection2D(const PiDConfig& c);
    // z [w_z, h_z, lq_latent_channels, B] -> one [hidden, rows cols, B] map per gate, then the
    // "pit_head" map when the record has it.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t rows, int64_t cols);
    // The gate "gate_modules.<index>" on (x, feature, sigma).
    ggml_tensor* apply_gate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* feature, ggml_tensor* sigma,
                            int64_t index);

    const PiDConfig config;
};

// Edge replication of a [W, H, C, B] map by one cell on every side -> [W + 2, H + 2, C, B].
ggml_tensor* pid_replicate_pad(ggml_context* ctx, ggml_tensor* x);

// ---------------------------------------------------------------------------------------------
// Network and runner

class PixelDiT : public GGMLBlock {
public:
    explicit PixelDiT(const PiDConfig& c);
    // x [W, H, in_channels, 1]; t [1]; context [context_dim, L, 1]; lq_latent [w, h,
    // lq_latent_channels, 1]; lq_sigma [1]; the four tables of the padded grid -> [W, H, in_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* lq_latent, ggml_tensor* lq_sigma, ggml_tensor* pe_patch, ggml_tensor* pe_text,
                         ggml_tensor* pos_pixel, ggml_tensor* pe_pixel);
    // Gates act before the blocks 0, lq_interval, 2 lq_interval, ... while feature maps last
    // (tests): the block index of each gate.
    std::vector<int64_t> gate_blocks() const;

    const PiDConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class PiDRunner : public tavrin::NetworkRunner<PiDConfig, PixelDiT> {
public:
    PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks, benchmarks): nothing is probed; the
    // weights are checked when the catalog holds some under the prefix.
    PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              const PiDConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "PiD"; }
    // The base's configuration record, under the name its callers read.
    const PiDConfig& config() const { return NetworkRunner::config; }

    // x the noisy image, context the text embeddings, the first reference latent the low-quality
    // latent; the gates' sigma is 0.
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // x [W, H, in_channels, 1]; timesteps [1]; context [context_dim, L, 1]; lq_latent [w, h,
    // lq_latent_channels, 1]; lq_sigma [1]. An empty tensor (after an error line) when check_inputs
    // refuses.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& lq_latent,
                                  const tavrin::Tensor<float>& lq_sigma);
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& lq_latent) const;

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& lq_latent,
                             const tavrin::Tensor<float>& lq_sigma);

    std::vector<float> pe_patch_vec_, pe_text_vec_, pos_pixel_vec_, pe_pixel_vec_;
};

}  // namespace tavrin::pid
