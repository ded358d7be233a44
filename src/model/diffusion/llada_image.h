// The LLaDA-Image single-stream transformer: Z-Image's joint blocks (split q/k/v projections, no
// norm weights anywhere, q/k norms with eps 1e-6) with patch 1 over the FLUX.2 latent, caption
// features from the LLaDA-Image conditioner (2560 wide) and, for edits, a clean reference latent
// and optional SigVQ tokens (4096 wide). Three refiner stacks ("context_refiner" plain,
// "noise_refiner" modulated, "sigvq_refiner" plain) precede the modulated "layers" and the final
// layer; "semantic_embedder" is registered (its weights load) but no pass reads it.
//
// Text-to-image is Z-Image's layout: the caption padded to a multiple of 32 with "cap_pad_token",
// then the image tokens padded with "x_pad_token"; positions (t + 1, 0, 0) for caption token t and
// (L' + 1, row, column) for the image, L' the padded caption length; the output negated.
// Editing lays out [caption, caption, reference, target, SigVQ], each padded to 32, with per-token
// conditioning: the embedding of timestep 0 for the first caption copy, the reference and the
// SigVQ tokens, the sampling timestep for the second copy and the target. On the first position
// axis the first caption is 1 .. d, the reference d + 1, the second caption d + 3 .. 2d + 2, the
// target 2d + 3 (d + 2 is unused) and the SigVQ tokens follow all other rows.
//
// probe_llada_image_config reads the sizes from the weights (heads from the to_q / to_k widths over
// the fixed head width 128). LLaDAImageRunner refuses checkpoints and requests it cannot serve
// with a message, never a fatal assertion, and stays usable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::llada_image {

struct LLaDAImageConfig {
    int32_t patch_size = 1;
    int64_t hidden_size = 3840;
    int64_t in_channels = 128;
    int64_t out_channels = 128;
    int64_t num_layers = 30;
    int64_t num_refiner_layers = 2;
    int64_t head_dim = 128;
    int64_t num_heads = 30;
    int64_t num_kv_heads = 30;
    int64_t multiple_of = 256;
    float ffn_dim_multiplier = 8.0f / 3.0f;
    float norm_eps = 1e-5f;
    bool qk_norm = true;
    int64_t cap_feat_dim = 2560;
    int64_t semantic_feat_dim = 4096;
    int64_t timestep_hidden = 1024;  // "t_embedder.mlp.0"'s outputs
    int32_t theta = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int64_t axes_dim_sum = 128;
};

// The configuration of the network under `prefix` (no trailing dot); logs it at verbose level.
// Always returns a record; `error` (when given) receives why the weights describe a network this
// build cannot make (a query or key width that is no whole number of 128-wide heads, a block index
// of 1024 or more), naming the weight, or is cleared.
LLaDAImageConfig probe_llada_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          std::string* error = nullptr);

// Why a record cannot build the network, or empty.
std::string check_llada_image_config(const LLaDAImageConfig& params);

// The position ids of the two passes (d caption tokens, an h x w latent, m SigVQ tokens), three
// values a row, each part padded to a multiple of 32 with (0, 0, 0) rows.
tavrin::rope::Ids text_to_image_ids(int64_t d, int h, int w, int patch_size,
                                    tavrin::rope::Positions* positions = nullptr);
tavrin::rope::Ids edit_ids(int64_t d, int h, int w, int patch_size, int64_t m,
                           tavrin::rope::Positions* positions = nullptr);

class LLaDAImageModel : public GGMLBlock {
public:
    explicit LLaDAImageModel(const LLaDAImageConfig& params);

    // x [W, H, in_channels, 1], context [cap_feat_dim, L, 1] -> the negated prediction
    // [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
    // Image tokens [in_channels * p^2, T, 1] -> [p^2 * out_channels, T, 1].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                              ggml_tensor* context, ggml_tensor* pe);
    // Target and reference tokens [in_channels * p^2, T, 1] each, sigvq [semantic_feat_dim, m, 1] or
    // null -> the target's [p^2 * out_channels, T, 1].
    ggml_tensor* forward_edit_core(GGMLRunnerContext* ctx, ggml_tensor* x_tokens, ggml_tensor* timesteps,
                                   ggml_tensor* context, ggml_tensor* sigvq, ggml_tensor* ref_tokens, ggml_tensor* pe);

    const LLaDAImageConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token);
    ggml_tensor* embed(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x);
};

class LLaDAImageRunner : public tavrin::NetworkRunner<LLaDAImageConfig, LLaDAImageModel> {
public:
    LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (benchmarks of cut-down networks); checked as a probed one is.
    LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const LLaDAImageConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "llada_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // The text-to-image pass alone.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context);
    // The edit pass; sigvq may be empty.
    tavrin::Tensor<float> compute_edit(int n_threads, const tavrin::Tensor<float>& x,
                                       const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                       const tavrin::Tensor<float>& sigvq, const tavrin::Tensor<float>& ref_latent);

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }

private:
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>* sigvq,
                             const tavrin::Tensor<float>* ref_latent) const;
    ggml_tensor* rotary_input(RopeEmbedding& record);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);
    ggml_cgraph* build_edit_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& sigvq,
                                  const tavrin::Tensor<float>& ref_latent);

    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_values_;
};

}  // namespace tavrin::llada_image
