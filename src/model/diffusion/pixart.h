// PixArt (alpha and Sigma): a DiT whose blocks share one timestep modulation (adaLN-single). The
// latent is cut into patches by a convolution, a two-dimensional sine-cosine position table made on
// the host is added, and each block applies self-attention, an ungated cross-attention to the
// projected T5 caption and a feed-forward, modulated by six vectors: the shared projection of the
// timestep embedding ("t_block.1") plus the block's own learned table. The network predicts twice
// the latent channels (a learned variance); the runner keeps the first `in_channels`.
//
// Weight names are the original single-file layout below the prefix ("x_embedder.proj",
// "t_embedder.mlp.N", "t_block.1", "y_embedder.y_proj.fcN", "blocks.N.{attn.qkv, attn.proj,
// cross_attn.q_linear, cross_attn.kv_linear, cross_attn.proj, mlp.fcN, scale_shift_table}",
// "final_layer.{linear, scale_shift_table}"); diffusers folders reach them through the name table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"

namespace tavrin::pixart {

struct PixArtConfig {
    int64_t in_channels = 4;
    int64_t out_channels = 8;  // predicted per latent pixel: the latent and, by default, its variance
    int64_t hidden_size = 1152;
    int64_t cross_attention_dim = 1152;  // width of the projected caption tokens
    int64_t caption_channels = 4096;     // width of a text-encoder token
    int64_t num_heads = 16;              // never probed
    int64_t patch_size = 2;
    int64_t mlp_hidden_size = 4608;
    int64_t pos_embed_base_size = 64;  // model argument "pixart_pos_embed_base_size"
    float interpolation_scale = 2.0f;  // model argument "pixart_interpolation_scale"
    int32_t depth = 28;
};

// The configuration of the network stored under `prefix` (no trailing '.'); missing names keep the
// defaults. `error` (when given) receives why the weights describe no network this code can build,
// naming the weight: a block index of 1024 or more, a patch kernel that is not square, an output
// width that is neither in_channels nor twice it per patch pixel.
PixArtConfig probe_pixart_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                 std::string* error = nullptr);

// Applies the "key=value" model arguments "pixart_pos_embed_base_size" (an integer) and
// "pixart_interpolation_scale" (a float); a value that does not parse strictly, or is zero or
// below (all-zero or infinite positions), keeps the field with the warning "ignoring invalid PixArt
// model arg '<key>=<value>'". Other keys are ignored. Null or empty text changes nothing.
void apply_pixart_model_args(PixArtConfig& config, const char* model_args);

// The sine-cosine position table of a gh x gw patch grid, F32 [hidden_size, gw * gh] (token c + gw * r):
// entries k, A + k, hidden/2 + k, hidden/2 + A + k (A = hidden/4) hold sin and cos of the column
// position and sin and cos of the row position times 10000^(-k/A); positions are
// index / (grid / base size) / interpolation scale. Zeros where the grid or width are too small.
std::vector<float> pixart_position_table(const PixArtConfig& config, int64_t gh, int64_t gw);

// "qkv" (self) or "q_linear" + "kv_linear" (cross), then "proj".
class PixArtAttention : public GGMLBlock {
public:
    PixArtAttention(int64_t dim, int64_t num_heads, int64_t kv_dim, bool self_attention);
    // x [dim, N, B], context [kv_dim, T, B] (x itself for self-attention), mask null or additive
    // over the keys [T, 1, 1, 1] -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask);

    int64_t num_heads;
    bool self_attention;
};

// One adaLN-single block: "attn", "cross_attn", "mlp.fc1", "mlp.fc2" and the table
// "scale_shift_table" F32 [hidden_size, 6].
class PixArtBlock : public GGMLBlock {
public:
    PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t cross_attention_dim, int64_t mlp_hidden_size);
    // x [hidden, N, B], t6 [6 * hidden, B], y [cross_attention_dim, T, B], mask as for the
    // cross-attention -> [hidden, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t6, ggml_tensor* y, ggml_tensor* mask);

    int64_t hidden_size;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class PixArtModel : public GGMLBlock {
public:
    explicit PixArtModel(const PixArtConfig& config);

    // x [W, H, in_channels, 1] (any size: padded to whole patches, the output cropped back),
    // timesteps [1], context [caption_channels, T, 1], pos F32 [hidden, h * w, 1] of the padded
    // grid, mask null or [T, 1, 1, 1] -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pos, ggml_tensor* mask);

    const PixArtConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* final_layer(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* temb);
};

// The diffusion runner. DiffusionParams::y, when given, is the additive caption mask (one value per
// caption token); no family record is read. Requests it cannot serve (no context, a batch above
// one, a mask of another length, other channels) are refused with an error line and an empty result.
class PixArtRunner : public DiffusionModelRunner {
public:
    PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 std::shared_ptr<DeviceResidencyManager> manager = nullptr, const char* model_args = nullptr);
    // With a configuration record made by the caller (reduced networks, benchmarks): nothing is
    // probed and no stored weight is checked; the record must describe a network (else init_ok()
    // is false with the reason).
    PixArtRunner(ggml_backend_t backend, const std::string& prefix, const PixArtConfig& config,
                 std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "pixart"; }
    bool init_ok() const { return init_ok_; }
    const std::string& init_error() const { return init_error_; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) const;

    PixArtConfig config;

private:
    struct Probed {
        PixArtConfig config;
        std::string error;
    };
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, const char* model_args);
    PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y);

    PixArtModel model;
    std::vector<float> pe_vec;  // the position table of the last graph built; backs its input
    bool init_ok_ = false;
    std::string init_error_;
};

}  // namespace tavrin::pixart
