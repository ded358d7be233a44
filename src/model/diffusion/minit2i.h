// MiniT2I: a text-to-image transformer on the RGB image itself. The image is cut into p x p patches
// by a bottleneck projection (a p x p convolution to a few channels, then a 1 x 1 one) and a fixed
// 2-D sine-cosine position is added; text positions the mask marks as absent are replaced by a
// learned mask token in the text encoder's feature space; the text is projected, runs through a
// few plain transformer blocks and then, with the image, through double-stream blocks that attend
// over text and image jointly (one shared q/k norm pair, split-halves rotary positions); the final
// layer maps every token back to a patch and the image rows are unpatchified. Nothing is modulated
// by the timestep: the timestep and pooled-text embedders are loaded with the checkpoint and read
// by nothing.
//
// The three position tables (the absolute embedding, the text and the joint rotary tables) depend
// only on the patch grid, the text length, the widths and the circular settings: the runner builds
// them on the host and keeps them in a buffer of its own on its backend, rebuilt when that key
// changes. Grids need not be square: tokens are row-major, the column coordinate fills the first
// half of an absolute row and the row coordinate the second.
//
// probe_minit2i_config reads the configuration from the weights; MiniT2IRunner refuses records
// and requests it cannot serve with a message, never a fatal assertion, and stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::minit2i {

struct MiniT2IConfig {
    int64_t patch = 16;
    int64_t in_channels = 3;
    int64_t context_in_dim = 1024;  // width of one text-encoder feature (and of the mask token)
    int64_t hidden_size = 768;
    int64_t txt_hidden_size = 768;
    int64_t cond_dim = 768;  // width of the (unused) timestep and pooled-text embeddings
    int64_t double_blocks = 17;
    int64_t txt_blocks = 2;
    int64_t heads = 12;
    int64_t head_dim = 64;
    float mlp_ratio = 2.6667f;  // the single-precision value of 2.6667, not 8/3
    int64_t bottleneck_dim = 128;
};

// The SwiGLU inner width of a stream of width d: d * ratio (single precision, cut toward zero)
// rounded up to a multiple of 8 (768 -> 2048, 1024 -> 2736, 1248 -> 3328).
int64_t swiglu_width(int64_t d, float ratio);

// The configuration of the network stored under `prefix` (no trailing dot; empty matches every
// name), read off the patch kernels, the text embedder, the pooled embedder, the first double
// block's qkv (1248 wide: 24 heads of 52; 768: 12 of 64; else rows / 192 heads of 64) and the final
// linear; block counts are the highest "double_blocks." / "txt_preamble_blocks." index + 1 (23 or 17
// double and 2 text blocks when none is stored). Logs it once at verbose level. Always returns a
// record; `error` (when given) receives the reason naming the weight when a block index is 1024 or
// more, otherwise it is cleared.
MiniT2IConfig probe_minit2i_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                   std::string* error = nullptr);

// Why a record cannot build a MiniT2I network, or empty: positive sizes (a patch up to 64), a text
// width equal to the image width (the final layer reads both streams at one width), heads x head
// width equal to that width, heads that split into four rotary quarters and a width that splits
// into four sine-cosine quarters, block counts below 1024.
std::string check_minit2i_config(const MiniT2IConfig& config);

// Position tables, built on the host. The absolute embedding of an h x w grid (rows of dim values,
// token r * w + c): sin and cos of the column, then of the row, each over dim / 4 frequencies
// 1 / 10000^(j / (dim / 4)). dim must be a multiple of 4.
std::vector<float> build_pos_embed(int64_t h, int64_t w, int64_t dim);
// The rotary table (layout 0) of L text tokens at positions 0 .. L - 1 over the whole head.
std::vector<float> build_txt_rope(int64_t L, int64_t head_dim);
// The rotary record of an h x w grid: rows (0, r, c), the first head_dim / 4 rotation blocks turn
// with the row, the next with the column (frequencies 1 / 10000^(2j / (head_dim / 2))), one
// region that wraps on circular axes. head_dim must be a multiple of 4.
RopeEmbedding build_img_rope(int64_t h, int64_t w, int64_t head_dim);

// p x p convolution to bottleneck_dim channels ("proj1", no bias), then 1 x 1 to the width ("proj2").
class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck_dim, int64_t hidden_size);
    // x [W, H, C, N] -> [hidden, (H / p) (W / p), N], row-major tokens.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "mlp.0" and "mlp.2" (F32 weights); loaded, never read.
class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t cond_dim);
};

// w2(SiLU(w1(x)) * w3(x)), no biases.
class SwiGLUMlp : public GGMLBlock {
public:
    SwiGLUMlp(int64_t d, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Pre-norm text block: RMS "norm1", "qkv" with bias, per-head RMS "q_norm" / "k_norm", rotary
// positions, attention, "attn_proj"; RMS "norm2", SwiGLU "mlp".
class PlainTextTransformerBlock : public GGMLBlock {
public:
    PlainTextTransformerBlock(int64_t d, int64_t heads, int64_t head_dim, float mlp_ratio);
    // x [d, L, N], txt_pe [2, 2, head_dim / 2, L] -> [d, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* txt_pe);

    int64_t heads;
    int64_t head_dim;
};

// Two streams attending jointly, text first; one q/k norm pair serves both.
class DoubleStreamDiTBlock : public GGMLBlock {
public:
    DoubleStreamDiTBlock(int64_t h, int64_t d, int64_t heads, int64_t head_dim, float mlp_ratio);
    // img [h, n_img, N], txt [d, L, N], joint_pe [2, 2, head_dim / 2, L + n_img] -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* joint_pe);

    int64_t heads;
    int64_t head_dim;
};

// RMS "norm_final", then "linear" to p x p x c.
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t h, int64_t patch, int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class MMJiT : public GGMLBlock {
public:
    explicit MMJiT(const MiniT2IConfig& config);

    // x [W, H, C, N], context [context_in_dim, L, N], mask [L, N] or [L] or null, pos_embed
    // [hidden, n_img, 1], txt_pe [2, 2, head_dim / 2, L], joint_pe [2, 2, head_dim / 2, L + n_img]
    // -> [W, H, C, N]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe);
    // context * m + mask_token * (1 - m), the mask broadcast over the features; no mask: context.
    ggml_tensor* apply_mask_token(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* mask);

    const MiniT2IConfig config;

protected:
    // The mask token, kept in F32 whatever the file stores.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class MiniT2IRunner : public tavrin::NetworkRunner<MiniT2IConfig, MMJiT> {
public:
    MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  const MiniT2IConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    ~MiniT2IRunner() override;

    std::string get_desc() override { return "MiniT2I"; }

    // Reads x, timesteps, context and the MiniT2IExtra mask (a null mask keeps every text position).
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    // The image's sides must be whole patches.
    std::string latent_size_problem(int64_t width, int64_t height) const override;

    // x [W, H, C, 1], timesteps (accepted, unused), context [context_in_dim, L] or [.., L, 1], mask
    // [L] or [L, 1] or empty.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) const;

    // The position tables (tests read them): how many times they were built, and the cached ones.
    int position_cache_builds() const { return cache_builds_; }
    const ggml_tensor* cached_pos_embed() const { return pos_embed_; }
    const ggml_tensor* cached_txt_pe() const { return txt_pe_; }
    const ggml_tensor* cached_joint_pe() const { return joint_pe_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& context,
                             const tavrin::Tensor<float>& mask);
    // Makes the three cached tables valid for an h x w grid and L text tokens; false (logged) when
    // their memory cannot be obtained.
    bool prepare_position_cache(int64_t h, int64_t w, int64_t L);
    void release_position_cache();

    // The position cache and its key.
    ggml_context* cache_ctx_ = nullptr;
    ggml_backend_buffer_t cache_buffer_ = nullptr;
    ggml_tensor* pos_embed_ = nullptr;
    ggml_tensor* txt_pe_ = nullptr;
    ggml_tensor* joint_pe_ = nullptr;
    struct CacheKey {
        int64_t rows = -1, columns = -1, text = -1, hidden = -1, head_dim = -1;
        bool circular_x = false, circular_y = false;
        ggml_backend_t backend = nullptr;
        bool operator==(const CacheKey&) const = default;
    } cache_key_;
    int cache_builds_ = 0;
};

}  // namespace tavrin::minit2i
