// The Qwen-Image dual-stream transformer (Qwen Image, its edit checkpoints and Qwen Image Layered).
//
// The latent is cut into 2x2 patches that become image tokens; the text condition (the hidden
// states of the Qwen2.5-VL encoder) is RMS-normed and projected to the same width. Every block
// keeps separate weights for the two streams (projections, six-way modulation, feed-forward) and
// lets them meet in one joint attention (text first) under one rotary table. Edit models append
// the reference latents' tokens to the image tokens; with `zero_cond_t` those tokens are modulated
// with the embedding of timestep 0 (one extra row of the timestep embedding, chosen per token by a
// modulation index). The layered model takes a 5-D latent (layers as frames), adds a learned row
// to the timestep embedding and numbers its condition image below the layers.
//
// Position ids follow diffusers' QwenEmbedRope / QwenEmbedLayer3DRope, the tables the published
// weights were trained with: rows and columns run from -ceil(len / 2), the text starts at the
// largest half-size of the target and every reference (in the layered model at no less than the
// layer count).
//
// QwenImageRunner sizes the network from the stored weight names (probe_qwen_image_config: the
// block count and the zero-timestep marker; the widths are the published ones), refuses weights
// and requests it cannot serve with a message, and evaluates one denoising call. Weight names are
// diffusers' below "model.diffusion_model" ("transformer_blocks.0.attn.to_q.weight").
//
// The blocks and QwenImageModel take their sizes from their arguments or the record, and the
// model takes a timestep-embedding block from outside, so other networks can build on them.
#pragma once

#include <array>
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

namespace tavrin::qwen {

struct QwenImageConfig {
    int patch_size = 2;
    int64_t in_channels = 64;  // 16 latent channels x 2 x 2
    int64_t out_channels = 16;
    int num_layers = 0;  // transformer blocks, from the stored names
    int64_t attention_head_dim = 128;
    int64_t num_attention_heads = 24;
    int64_t joint_attention_dim = 3584;  // width of the text condition
    int theta = 10000;
    std::vector<int> axes_dim = {16, 56, 56};
    int axes_dim_sum = 128;
    bool zero_cond_t = false;            // reference tokens modulated with timestep 0
    bool use_additional_t_cond = false;  // the layered model's learned timestep row

    int64_t inner_dim() const { return attention_head_dim * num_attention_heads; }
};

// The record of the network stored under `prefix` (names beginning with prefix + "."): the block
// count (highest "transformer_blocks.<i>" + 1) and the "__index_timestep_zero__" marker; the widths
// are the published ones. Logs the result at verbose level. `error` (when given) receives why the
// weights cannot be a Qwen-Image network: no block, or a block index of 1024 or more.
QwenImageConfig probe_qwen_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                        std::string* error = nullptr);

// Sinusoidal projection of the timesteps (256 channels, cos half first), "timestep_embedder"
// ("linear_1", SiLU, "linear_2"), and with use_additional_t_cond the row of
// "addition_t_embedding" each batch item selects.
class QwenTimestepProjEmbeddings : public GGMLBlock {
public:
    QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond);
    // timesteps F32 [N], addition_t_cond I32 [N] (required with use_additional_t_cond) -> [E, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond);

    bool use_additional_t_cond;
};

// Joint attention of the image ("to_q/k/v", "norm_q/k", "to_out.0") and text ("add_q/k/v_proj",
// "norm_added_q/k", "to_add_out") streams; both output projections carry a range scale of 1/32
// and the attention a key/value scale of 1/128.
class QwenImageAttention : public GGMLBlock {
public:
    QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim, int64_t out_context_dim,
                       bool bias, bool out_bias, float eps);
    // img [query_dim, Li, N], txt [query_dim, Lt, N], pe the rotary table of the Lt + Li tokens
    // (text first), mask optional -> {img [out, Li, N], txt [out_context, Lt, N]}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t dim_head;
};

class QwenImageTransformerBlock : public GGMLBlock {
public:
    QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads, int64_t attention_head_dim, bool zero_cond_t,
                              float eps);

    // The six modulation vectors (shift1, scale1, gate1, shift2, scale2, gate2) of mod_params
    // [6 D, B]: each [D, 1, B]; with modulate_index (F32 [Li], 0 or 1 per image token, and
    // mod_params [6 D, 2]: real timestep, timestep 0) each [D, Li, 1], the row the token's index
    // selects.
    std::vector<ggml_tensor*> get_mod_params(ggml_context* ctx, ggml_tensor* mod_params, ggml_tensor* modulate_index);
    // img [D, Li, N], txt [D, Lt, N], temb [D, N] (or [D, 2] with zero_cond_t), modulate_index
    // F32 [Li] or null -> {img, txt}.
    virtual std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                          ggml_tensor* temb, ggml_tensor* pe,
                                                          ggml_tensor* modulate_index);

    bool zero_cond_t;
};

// LayerNorm, then x * (1 + scale) + shift from "linear"(SiLU(cond)) (scale first).
class AdaLayerNormContinuous : public GGMLBlock {
public:
    AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_embedding_dim, bool elementwise_affine,
                           bool bias, float eps);
    // x [D, L, N], cond [D, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

class QwenImageModel : public GGMLBlock {
public:
    // time_embed: the "time_text_embed" block; null builds QwenTimestepProjEmbeddings.
    explicit QwenImageModel(const QwenImageConfig& params,
                            std::shared_ptr<QwenTimestepProjEmbeddings> time_embed = nullptr);

    // x [W, H, C, 1] or (layers as frames) [W, H, T, C * N]; timesteps [N]; addition_t_cond I32
    // [N] or null; context [joint_attention_dim, Lt, N]; pe for text, image and reference tokens;
    // references [W_r, H_r, C, 1]; modulate_index F32 [image + reference tokens] or null ->
    // the prediction with x's shape. Sizes that are not multiples of the patch are padded at the
    // end (wrapping around on circular axes) and cropped back.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* addition_t_cond,
                         ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                         ggml_tensor* modulate_index);
    // img tokens [in_channels, L, N] -> [p * p * out_channels, L, N].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps,
                              ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                              ggml_tensor* modulate_index);

    const QwenImageConfig params;
};

// The token grid of one call, in patches.
struct TokenGrid {
    int64_t frames = 1;
    int64_t h = 0;
    int64_t w = 0;
};

// The position ids (rows [frame, row, column]) of the text, image and reference tokens of one
// batch item, in that order, as diffusers' rotary tables number them (see the top of this file);
// `positions` receives the image and reference regions for circular output. layered: Qwen Image
// Layered (the text starts at no less than the layer count).
tavrin::rope::Ids qwen_image_position_ids(int64_t context_len, const TokenGrid& image,
                                          const std::vector<TokenGrid>& refs, tavrin::rope::RefIndexMode mode,
                                          bool layered, tavrin::rope::Positions* positions = nullptr);

// Why a call's timestep and text context do not fit a network on these blocks whose text is
// `joint_attention_dim` wide, or empty: one finite timestep, a context [joint_attention_dim, Lt, 1].
std::string text_call_problem(const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                              int64_t joint_attention_dim);

class QwenImageRunner : public tavrin::NetworkRunner<QwenImageConfig, QwenImageModel> {
public:
    // version: the model version (27, Qwen Image Layered, adds the learned timestep row);
    // model_args: "qwen_image_zero_cond_t=<bool>" switches the zero-timestep modulation on.
    QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    int version, std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr,
                    const char* model_args = nullptr);
    // With a record made by the caller (reduced widths, and its block count: probe_qwen_image_config
    // reads it from the stored names); the flags of the version and the model arguments are applied
    // as above.
    QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    int version, const QwenImageConfig& params,
                    std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr, const char* model_args = nullptr);

    std::string get_desc() override { return "qwen_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // x [W, H, C, 1] or [W, H, T, C, 1]; timesteps [1]; context [joint_attention_dim, Lt, 1];
    // references [W_r, H_r, C, 1]. An empty tensor (after an error line) when check_inputs refuses.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents,
                                  tavrin::rope::RefIndexMode ref_index_mode);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    // The host data of the latest graph (tests).
    const tavrin::rope::Ids& last_position_ids() const { return ids_; }
    const std::vector<float>& last_modulate_index() const { return modulate_index_vec_; }

    const QwenImageConfig& params() const { return config; }
    int version() const { return version_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, int version,
                        const char* model_args);
    QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    int version, const Probed& probed, std::shared_ptr<DeviceResidencyManager> weight_manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents,
                             tavrin::rope::RefIndexMode ref_index_mode);

    int version_;
    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
    std::vector<float> modulate_index_vec_;
    std::vector<int32_t> layer_cond_vec_;
};

}  // namespace tavrin::qwen
