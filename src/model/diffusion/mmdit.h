// The SD3.x diffusion transformer (MMDiT): the latent is cut into patches that become image
// tokens, the text context becomes text tokens of the same width, and a stack of joint blocks lets
// both streams attend to each other in one attention over the concatenated tokens, each stream
// with its own weights and its own adaptive (timestep- and pooled-text-conditioned) shift, scale
// and gate. SD3.5 adds query/key norms and, in its first blocks, a second attention of the image
// tokens alone. A final layer turns the image tokens back into the predicted latent.
//
// MMDiTRunner reads the configuration from the stored weights (probe_mmdit_config), refuses
// inputs the network cannot serve before any graph is built, and evaluates one call. Weight names
// are the SD3 single-file layout below "model.diffusion_model".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"

struct MMDiTConfig {
    int32_t patch_size = 2;
    int64_t in_channels = 16;
    int64_t num_mmdit_x_layers = 0;  // blocks 0 .. n-1 have the second image attention "attn2"
    int64_t num_layers = 24;         // joint blocks
    float mlp_width_factor = 4.0f;
    int64_t adm_in_channels = 2048;
    int64_t out_channels = 16;
    int64_t pos_embed_max_size = 192;  // side of the square grid of stored positions
    int64_t pos_embed_positions = 36864;
    int64_t context_size = 4096;
    int64_t context_embedder_out_channels = 1536;
    int64_t hidden_size = 1536;
    std::string qk_norm;    // "rms", "ln" or empty
    int64_t num_heads = 0;  // 0: num_layers (SD3's rule); the width of a stored query norm decides when there is one
};

// The configuration of the network stored under `prefix`; logs it at verbose level.
MMDiTConfig probe_mmdit_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

namespace tavrin::mmdit {

// "qkv" (3 x width), "proj" (unless pre_only), "ln_q" / "ln_k" over the head width.
class SelfAttention : public GGMLBlock {
public:
    SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias, bool pre_only);
    // x [dim, L, N] -> {q, k, v}, each [dim, L, N].
    std::vector<ggml_tensor*> project_qkv(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* project_out(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
    bool pre_only;
    std::string qk_norm;
};

// One stream of a joint block: modulated norm, attention projections, gated residuals, MLP.
class DismantledBlock : public GGMLBlock {
public:
    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool qkv_bias,
                    bool pre_only, bool self_attn);

    struct Prepared {
        std::vector<ggml_tensor*> qkv;   // q, k, v (and q', k', v' of "attn2")
        std::vector<ggml_tensor*> kept;  // x, gate_msa, shift_mlp, scale_mlp, gate_mlp (, gate_msa2)
    };
    Prepared prepare_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
    Prepared prepare_attention_dual(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
    ggml_tensor* finish_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, const Prepared& p);
    ggml_tensor* finish_attention_dual(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2,
                                       const Prepared& p);

    int64_t num_heads;
    bool pre_only;
    bool self_attn;
};

class JointBlock : public GGMLBlock {
public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool qkv_bias,
               bool pre_only, bool self_attn_x);
    // {text tokens (null after a pre-only context block), image tokens}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* x,
                                                  ggml_tensor* c);
};

// "mlp.0" (SiLU) "mlp.2", F32 weights.
class VectorEmbedder : public GGMLBlock {
public:
    VectorEmbedder(int64_t input_dim, int64_t hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

}  // namespace tavrin::mmdit

class MMDiT : public GGMLBlock {
public:
    explicit MMDiT(const MMDiTConfig& config);

    // x [W, H, in_channels, N], timesteps [N], y [adm_in_channels, N] or null, context
    // [context_size, L, N] -> [W, H, out_channels, N]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* y,
                         ggml_tensor* context, const std::vector<int>& skip_layers);
    // Positional vectors [hidden, h * w, 1] of the centred h x w window of the stored grid.
    ggml_tensor* crop_position_embedding(GGMLRunnerContext* ctx, int64_t h, int64_t w);

    const MMDiTConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* run_joint_blocks(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* context,
                                  const std::vector<int>& skip_layers);
};

class MMDiTRunner : public DiffusionModelRunner {
public:
    MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a configuration record made by the caller (reduced networks, head counts the weights
    // cannot tell).
    MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const MMDiTConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "mmdit"; }
    bool init_ok() const { return init_ok_; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y,
                                  std::vector<int> skip_layers);
    // A latent needs at most pos_embed_max_size patches per side.
    std::string latent_size_problem(int64_t width, int64_t height) const override;
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) const;

    const MMDiTConfig config;

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y,
                             const std::vector<int>& skip_layers);

    MMDiT mmdit;
    bool init_ok_ = false;
};
