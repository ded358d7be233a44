// The Z-Image single-stream transformer. The caption features (from the LLM conditioner) and the
// patched latent are embedded to one width, padded to multiples of 32 tokens with learned filler
// tokens, and refined apart: the caption by plain blocks ("context_refiner"), the image by
// timestep-modulated blocks ("noise_refiner"). The joined sequence then runs through the modulated
// joint blocks ("layers") and a modulated final layer, whose image tokens, negated, are the
// prediction. Rotary positions have three axes of 32, 48 and 48 (heads of 128): caption token t is
// (t + 1, 0, 0), image patch (row, column) is (L' + 1, row, column) with L' the padded caption
// length, and filler image tokens are (0, 0, 0).
//
// The blocks (JointAttention, FeedForward, JointTransformerBlock, FinalLayer) take every size as a
// constructor argument; Z-Image L2P, Ming-Image and LLaDA-Image build on them with their own
// epsilons, norm affinity and split projections.
//
// probe_z_image_config reads the configuration from the weights under the prefix (the original
// single-file names, which the name conversion also gives diffusers folders: there q, k and v are
// stored as the pieces ".weight", ".weight.1" and ".weight.2" of the fused projection).
// ZImageRunner refuses checkpoints and requests it cannot serve with a message, never a fatal
// assertion, and stays usable.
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

namespace tavrin::z_image {

// Caption and image sequences are padded to multiples of this many tokens.
inline constexpr int64_t kSequenceMultiple = 32;

struct ZImageConfig {
    int32_t patch_size = 2;
    int64_t hidden_size = 3840;
    int64_t in_channels = 16;
    int64_t out_channels = 16;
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
    // The time embedder's hidden width: "t_embedder.mlp.0"'s outputs (1024 in every published file,
    // whatever the model's width).
    int64_t timestep_hidden = 1024;
    int32_t theta = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int64_t axes_dim_sum = 128;
};

// The configuration of the network stored under `prefix` (no trailing dot; empty matches every
// name); logs it at verbose level. Always returns a record; when the weights describe a network
// this build cannot make (heads other than the rotary width, a fused projection that does not split
// into whole heads, a block index of 1024 or more), `error` (when given) receives the reason naming
// the weight; otherwise it is cleared.
ZImageConfig probe_z_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                  std::string* error = nullptr);

// Why a record cannot build a Z-Image network, or empty: positive sizes, heads of the rotary width
// (the three axes are fixed), whole key/value groups, block counts below 1024.
std::string check_z_image_config(const ZImageConfig& params);

// Whether `name` is the time embedder's first weight ("t_embedder.mlp.0.weight", alone or after a
// dot), whose outputs give the embedder's hidden width.
bool is_timestep_hidden_weight(const std::string& name);

// Why a time embedder hidden width cannot be built, or empty (1 .. 65536).
std::string check_timestep_hidden(int64_t width);

// Grouped-query self-attention: a fused "qkv" projection (query heads, then key heads, then value
// heads) and "out", or split "to_q", "to_k", "to_v", "to_out.0"; RMS "q_norm" and "k_norm" over
// the head width; interleaved rotary positions.
class JointAttention : public GGMLBlock {
public:
    JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool norm_affine, bool split_qkv, float qk_norm_eps);
    // x [dim, N, B], pe [2, 2, head_dim / 2, N], mask additive or null -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool qk_norm;
    bool split_qkv;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    bool out_quantized_ = false;  // the output projection's weight is block-quantised (scale 1/16)
};

// w2(silu(w1(x)) * w3(x)); the hidden width is multiplier x hidden_dim (when the multiplier is
// above 0) rounded up to a multiple of multiple_of.
class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier);
    // [dim, N, B] -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden;  // the feed-forward width after the multiplier and the rounding
};

// Attention and feed-forward, each between an RMS norm before and after; modulated (scale, tanh
// gate from the timestep embedding through "adaLN_modulation.0") or plain.
class JointTransformerBlock : public GGMLBlock {
public:
    JointTransformerBlock(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of,
                          bool qk_norm, float ffn_dim_multiplier, float norm_eps, float qk_norm_eps, bool modulation,
                          bool norm_affine, bool split_qkv);
    // x [dim, N, B], pe as JointAttention takes it, adaln_input [min(dim, 256), B] for a modulated
    // block (or [min(dim, 256), N], one column per token, when B is 1) and null for a plain one
    // -> [dim, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                         ggml_tensor* adaln_input);

    bool modulation;
};

// Layer norm without affine parameters, scaled by 1 + adaLN_modulation.1(silu(cond)), then "linear"
// (held in F32).
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    // x [hidden, N, B], cond [min(hidden, 256), B] (or [min(hidden, 256), N] per token when B is 1)
    // -> [patch^2 * out_channels, N, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond);
};

class ZImageModel : public GGMLBlock {
public:
    explicit ZImageModel(const ZImageConfig& params);

    // x [W, H, in_channels, 1], timesteps [1], context [cap_feat_dim, L, 1], pe over the padded
    // caption and the padded image tokens -> [W, H, out_channels, 1], the negated network output.
    // The runner has checked every shape; reference latents are refused before this point.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents);
    // Image tokens [in_channels * p^2, N, 1] -> predicted tokens [p^2 * out_channels, N, 1].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe);

    const ZImageConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token);
};

// The positions of one call: per batch item the padded caption (rows (t + 1, 0, 0)), the image grid
// at index L' + 1 and the image filler rows (0, 0, 0); the table over all of them.
RopeEmbedding gen_z_image_pe(int H, int W, int patch_size, int batch, int context_len, int theta,
                             const std::vector<int>& axes_dim);

class ZImageRunner : public tavrin::NetworkRunner<ZImageConfig, ZImageModel> {
public:
    ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 const ZImageConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "z_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // ref_latents are used as given (the caller applies ref_latents_enabled); any is refused.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents,
                                  tavrin::rope::RefIndexMode ref_index_mode);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_values_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_values_;
};

}  // namespace tavrin::z_image

namespace tavrin::z_image_l2p {

// The Z-Image record for the pixel-space L2P network: three channels in and out, the patch size
// from the stored embedder (16 when absent), the key/value heads from the width of the first
// block's stored key projection (".layers.0.attention.qkv.weight.1"). Logs its line at verbose level.
// `error` (when given) receives the Z-Image probe's reason, or one naming the embedder when it is
// narrower than one pixel's three channels or gives patches other than 16.
tavrin::z_image::ZImageConfig probe_z_image_l2p_config(const TensorStorageMap& tensor_storage_map,
                                                       const std::string& prefix, std::string* error = nullptr);

}  // namespace tavrin::z_image_l2p
