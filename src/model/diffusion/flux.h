// The Flux-layout diffusion transformers: Flux and its Fill, Control and Flex.2 forms, Chroma,
// Flux.2 and klein, Ovis Image and Longcat-Image, each optionally with PuLID identity blocks.
//
// The latent is cut into patches that become image tokens; the text context becomes text tokens of
// the same width. Double-stream blocks keep both streams with their own weights and let them meet
// in one joint attention (text first); single-stream blocks then work on the joined sequence with
// one fused input projection. Every block is modulated by shift/scale/gate sets made from the
// timestep (and guidance and pooled-text) embedding: its own layers, rows of Chroma's approximator
// ("pruned modulation") or sets the network computes once (Flux.2's shared modulation). Queries
// and keys are rotated with a rotary table the runner computes on the host per step.
//
// probe_flux_config reads the configuration from weight names and shapes; FluxRunner refuses
// checkpoints and requests it cannot serve with a message (never a fatal assertion) and evaluates
// one denoising call. Weight names are the original single-file layout below
// "model.diffusion_model" ("double_blocks.0.img_attn.qkv.weight").
//
// The blocks take their widths from their arguments, never from the record, so other networks
// (Hunyuan Video, Flux.3) can build them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model_version/model_version.h"

struct FluxExtra {
    const tavrin::Tensor<float>* guidance = nullptr;  // distilled guidance of this step (guidance-embedded models)
    const std::vector<int>* skip_layers = nullptr;    // doubles 0 .. depth - 1, single i is depth + i
    const tavrin::Tensor<float>* pulid_id_embedding = nullptr;  // PuLID identity tokens [2048, N_id]
    float pulid_weight = 1.0f;
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_flux_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::flux {

// Block indices at or above this never size a network (no published Flux-layout network comes
// near it); the probe logs such a weight and ignores it.
inline constexpr int kMaxBlocks = 128;
// Chroma's approximator: 64 inputs, 5 residual layers of width 5120 in every published checkpoint.
// Files always build these; a caller's record may ask for others (reduced networks in tests).
inline constexpr int64_t kChromaApproximatorWidth = 5120;
inline constexpr int32_t kChromaApproximatorLayers = 5;

// Rows of Chroma's approximator output for `depth` double and `depth_single` single blocks: three
// per single block (rows 3i..3i+2), six per stream of a double block (image sets from 3S, text sets
// from 3S + 6D), and the final layer's shift and scale on the last two. 344 for 19 and 38 blocks.
inline int64_t chroma_modulation_rows(int64_t depth, int64_t depth_single) {
    return 3 * depth_single + 12 * depth + 2;
}

struct FluxConfig {
    TavrinVersion version = VERSION_FLUX;
    bool distilled_guidance = false;  // Chroma: the approximator makes every modulation set
    bool use_dual_time_embed = false;
    int32_t patch_size = 2;
    int64_t in_channels = 64;
    int64_t out_channels = 64;
    int64_t vec_in_dim = 768;  // 0: no "vector_in"
    int64_t context_in_dim = 4096;
    int64_t hidden_size = 3072;
    float mlp_ratio = 4.0f;
    int32_t num_heads = 24;
    int32_t depth = 19;
    int32_t depth_single_blocks = 38;
    std::vector<int32_t> axes_dim = {16, 56, 56};
    int32_t axes_dim_sum = 128;
    int32_t theta = 10000;
    bool qkv_bias = true;
    bool guidance_embed = true;
    int64_t approximator_in_dim = 64;
    // Width and depth of Chroma's approximator: the published constants for every file (a file
    // whose approximator differs is refused with the weight and both shapes); a caller's record may
    // set others.
    int64_t approximator_hidden_dim = kChromaApproximatorWidth;
    int32_t approximator_layers = kChromaApproximatorLayers;
    bool disable_bias = false;
    bool share_modulation = false;
    bool use_txt_norm = false;
    bool use_yak_mlp = false;
    bool use_mlp_silu_act = false;
    float ref_index_scale = 1.0f;
    int64_t nerf_hidden_size = 64;
    int32_t nerf_mlp_ratio = 4;
    int32_t nerf_depth = 4;
    int32_t nerf_max_freqs = 8;
    bool x0_prediction = false;
    bool fake_patch_x2 = false;
    bool use_pulid = false;
    int32_t pulid_double_interval = 2;
    int32_t pulid_single_interval = 4;
};

// The configuration of the network stored under `prefix` (no trailing dot) for `version`; logs the
// summary line at verbose level. When the weights describe no network this build can make (a
// patch-embedding kernel that is neither the patch size nor half of it, a key-norm width of 0 or
// one that does not divide the width), `error` (when given) receives the reason naming the weight
// and its shape; otherwise it is cleared.
FluxConfig probe_flux_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             TavrinVersion version, std::string* error = nullptr);

// Why a record (probed or made by a caller) cannot build a network, or empty: head count, rotary
// widths against the head width, block counts, patch size, widths.
std::string check_flux_config(const FluxConfig& config);

// chroma_use_dit_mask of a model-argument string ("key=value, ..."): true unless the key holds a
// false word; an invalid word logs a warning and keeps true.
bool read_chroma_use_dit_mask(const std::string& model_args);

// ---------------------------------------------------------------------------------------------
// Building blocks

// One shift, scale and gate set, each [dim, B]; all null is the empty set.
struct ModulationOut {
    ggml_tensor* shift = nullptr;
    ggml_tensor* scale = nullptr;
    ggml_tensor* gate = nullptr;
};

// x + x * scale + shift, shift and scale [dim, B] broadcast over the tokens of x [dim, L, B].
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);

// RMS norm over dimension 0 times "scale" (F32 whatever the file stores).
class RMSNorm : public UnaryBlock {
public:
    RMSNorm(int64_t hidden_size, float eps = 1e-6f);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// "query_norm" and "key_norm" over per-head views [head_dim, heads, L, B].
class QKNorm : public GGMLBlock {
public:
    explicit QKNorm(int64_t dim);
    ggml_tensor* query_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* key_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "lin": SiLU(vec) -> multiplier x dim, read as shift, scale, gate (, shift, scale, gate).
class Modulation : public GGMLBlock {
public:
    Modulation(int64_t dim, bool is_double, bool bias = true);
    // vec [dim, B] -> two sets; without is_double the second is empty.
    std::vector<ModulationOut> forward(GGMLRunnerContext* ctx, ggml_tensor* vec);

    bool is_double;
    int32_t multiplier;
};

// "in_layer", SiLU, "out_layer".
class MLPEmbedder : public UnaryBlock {
public:
    MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "qkv" (one projection for q, k and v), "norm" (per-head QK norm), "proj".
class SelfAttention : public GGMLBlock {
public:
    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias = false, bool proj_bias = true);
    // x [dim, L, B] -> {q, k, v}, per-head views [head_dim, heads, L, B]; q and k normalised.
    std::vector<ggml_tensor*> pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
};

// "0" (GELU, or SwiGLU with the gate in the first half and the value in the second), "2".
class MLP : public UnaryBlock {
public:
    MLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool use_mlp_silu_act = false, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    bool use_mlp_silu_act;
};

// "down_proj"(SiLU("gate_proj"(x)) * "up_proj"(x)).
class YakMLP : public UnaryBlock {
public:
    YakMLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "norm_final" (no affine), modulation, "linear" to out_channels x P (P = patch_volume when above
// 0, else patch_size squared). With prune_mod the shift and scale are the last two rows of the
// approximator output and there is no "adaLN_modulation.1".
class LastLayer : public GGMLBlock {
public:
    LastLayer(int64_t hidden_size, int patch_size, int64_t out_channels, bool prune_mod = false, bool bias = true,
              int64_t patch_volume = 0);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec);

    bool prune_mod;
};

// Options of the stream blocks.
struct StreamBlockOptions {
    int64_t hidden_size = 3072;
    int64_t num_heads = 24;
    float mlp_ratio = 4.0f;
    int32_t idx = 0;  // index in its stack; selects the pruned modulation rows
    // The network's block counts: with prune_mod a double block's rows start at 3 x depth_single
    // (image) and 3 x depth_single + 6 x depth (text).
    int32_t depth = 19;
    int32_t depth_single_blocks = 38;
    bool qkv_bias = false;  // double blocks only
    bool prune_mod = false;
    bool share_modulation = false;
    bool bias = true;
    bool use_yak_mlp = false;
    bool use_mlp_silu_act = false;
};

// Image and text streams with their own weights, one joint attention (text first).
class DoubleStreamBlock : public GGMLBlock {
public:
    explicit DoubleStreamBlock(const StreamBlockOptions& options);
    // img [hidden, L_img, B], txt [hidden, L_txt, B], vec [hidden, B] (or the approximator output
    // with prune_mod), pe [2, 2, head_dim / 2, L_txt + L_img], mask additive or null. Empty set
    // vectors are filled with the sets used; filled ones are used as they are.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                                                  std::vector<ModulationOut>& img_mods,
                                                  std::vector<ModulationOut>& txt_mods);
    std::vector<ModulationOut> get_distil_img_mod(GGMLRunnerContext* ctx, ggml_tensor* vec);
    std::vector<ModulationOut> get_distil_txt_mod(GGMLRunnerContext* ctx, ggml_tensor* vec);

    bool prune_mod;
    bool share_modulation;
    int32_t idx;
    int64_t img_mod_row;  // first approximator row of the image sets (prune_mod)
    int64_t txt_mod_row;  // of the text sets
};

// The joined sequence with one fused projection ("linear1": q, k, v and the MLP input).
class SingleStreamBlock : public GGMLBlock {
public:
    explicit SingleStreamBlock(const StreamBlockOptions& options);
    // x [hidden, L, B]; mods read only (its first set is used when not empty).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                         const std::vector<ModulationOut>& mods);

    int64_t num_heads;
    int64_t hidden_size;
    int64_t mlp_hidden_dim;
    bool prune_mod;
    bool share_modulation;
    int32_t idx;
    bool use_yak_mlp;
    bool use_mlp_silu_act;
    int32_t mlp_mult_factor;
};

// Chroma's modulation network: "in_proj", "norms.i" / "layers.i" residual MLPs, "out_proj".
class ChromaApproximator : public GGMLBlock {
public:
    ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t hidden_dim = kChromaApproximatorWidth,
                       int32_t n_layers = kChromaApproximatorLayers);
    // x [in_dim, B, rows] -> [out_dim, B, rows].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int32_t n_layers;
};

// ---------------------------------------------------------------------------------------------
// Chroma Radiance's pixel head: every patch's pixels are decoded from its token by a small per-pixel
// network whose MLP weights are generated per token.

// Below this the x0 path divides by this value instead of the timestep (the flow sampler never asks
// for a velocity so close to the clean image; a timestep of 0 would otherwise give inf or NaN).
inline constexpr float kRadianceMinTimestep = 1e-3f;

// The pixel position table [F^2, P^2] in ggml order (P^2 rows of F^2 codes): for pixel j = row * P
// + column, x = column / (P - 1), y = row / (P - 1), code a * F + b = cos(pi x a) cos(pi y b) / (1 +
// a b), pi in single precision. P >= 2.
std::vector<float> nerf_dct_table(int patch_size, int max_freqs);

// "embedder.0": the pixel values followed by their position codes -> width.
class NerfEmbedder : public GGMLBlock {
public:
    NerfEmbedder(int64_t in_channels, int64_t hidden_size, int32_t max_freqs);
    // pixels [C, P^2, T], dct [F^2, P^2] -> [N, P^2, T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* dct);
};

// "param_generator" makes each token's gate, value and output matrices (L2-normalised per unit);
// "norm" is the RMS norm of the pixel features.
class NerfGLUBlock : public GGMLBlock {
public:
    NerfGLUBlock(int64_t token_size, int64_t hidden_size, int32_t mlp_ratio);
    // h [N, P^2, T] (pixel features), s [token_size, T] (token states) -> [N, P^2, T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* s);

    int64_t hidden_size;
    int32_t mlp_ratio;
};

// "norm" (RMS over each pixel's features), then "conv" (3 x 3, padding 1).
class NerfFinalLayerConv : public GGMLBlock {
public:
    NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels);
    // img [W, H, N, 1] -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img);
};

}  // namespace tavrin::flux

// PuLID's identity injection: cross-attention from image tokens to identity tokens. LayerNorms
// with eps 1e-5 and affine parameters, linears without bias, never flash attention.
class PuLIDPerceiverAttentionCA : public GGMLBlock {
public:
    PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head = 128, int64_t heads = 16, int64_t kv_dim = 2048);
    // id_embedding [kv_dim, N_id, B], latents [dim, L, B] -> [dim, L, B] (the caller scales and adds).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_embedding, ggml_tensor* latents);

    int64_t dim, dim_head, heads, kv_dim, inner_dim;
};

namespace tavrin::flux {

// The whole network below the runner's prefix.
class Flux : public GGMLBlock {
public:
    explicit Flux(const FluxConfig& config);

    // x [W, H, C, 1], timesteps [1], context [context_in_dim, L_txt, 1], c_concat [W, H, C', 1] or
    // null, y [vec_in_dim, 1] (Chroma: the attention mask [L_txt] or null), guidance [1] or null,
    // pe the rotary table of text, image and reference tokens, mod_index_arange [rows] (Chroma: 0 ..
    // chroma_modulation_rows - 1), ref_latents [W_r, H_r, C, 1] each, pulid_id [2048, N_id, 1] or
    // null -> [W, H, out_channels / p^2, 1]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, float pulid_weight,
                         ggml_tensor* pe, ggml_tensor* mod_index_arange, const std::vector<ggml_tensor*>& ref_latents,
                         const std::vector<int>& skip_layers, ggml_tensor* pulid_id, ggml_tensor* dct = nullptr);
    // Chroma Radiance: x [W, H, C, 1] pixels of any size (padded to the patch and cropped back),
    // dct the pixel position table [F^2, P^2] -> [W, H, C, 1] (a velocity also with x0 prediction).
    ggml_tensor* forward_pixels(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* y, ggml_tensor* guidance, float pulid_weight, ggml_tensor* pe,
                                ggml_tensor* mod_index_arange, ggml_tensor* dct, const std::vector<int>& skip_layers,
                                ggml_tensor* pulid_id);
    // img [in_channels, L_img, 1] (patch tokens, references included; Radiance: tokens already
    // embedded [hidden, L_img, 1]), txt [context_in_dim, L_txt, 1] -> the image tokens after the
    // final layer (Radiance: the last hidden state of the image tokens).
    ggml_tensor* forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                                ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe, float pulid_weight,
                                ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers,
                                ggml_tensor* pulid_id);

    const FluxConfig config;
};

// The runner of every Flux-layout model.
class FluxRunner : public tavrin::NetworkRunner<FluxConfig, Flux> {
public:
    FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager = nullptr,
               const std::string& model_args = "");
    // With a configuration record made by the caller (reduced networks in tests); the record is
    // checked as a probed one is.
    FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const FluxConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr,
               const std::string& model_args = "");

    std::string get_desc() override { return "flux"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_flux_call(inputs, params);
    }

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                  const tavrin::Tensor<float>& y, const tavrin::Tensor<float>& guidance,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents,
                                  tavrin::rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                  const tavrin::Tensor<float>& pulid_id, float pulid_weight);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                             const tavrin::Tensor<float>& y, const tavrin::Tensor<float>& guidance,
                             const std::vector<tavrin::Tensor<float>>& ref_latents,
                             const tavrin::Tensor<float>& pulid_id) const;

    bool chroma_use_dit_mask() const { return chroma_use_dit_mask_; }

    // Host inputs of the latest graph (kept until the graph has run; tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_vec_; }
    const tavrin::Tensor<float>& guidance_copy() const { return guidance_copy_; }
    bool last_graph_masked() const { return last_graph_masked_; }
    // The reference index mode the latest graph numbered its references with.
    tavrin::rope::RefIndexMode last_ref_index_mode() const { return last_ref_index_mode_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, TavrinVersion version);
    FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
               const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager, const std::string& model_args);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                             const tavrin::Tensor<float>& y, const tavrin::Tensor<float>& guidance,
                             const std::vector<tavrin::Tensor<float>>& ref_latents,
                             tavrin::rope::RefIndexMode ref_index_mode, const std::vector<int>& skip_layers,
                             const tavrin::Tensor<float>& pulid_id, float pulid_weight);

    TavrinVersion version_;
    bool chroma_use_dit_mask_ = true;

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
    std::vector<float> mod_index_arange_vec_;
    std::vector<float> dct_vec_;
    tavrin::Tensor<float> guidance_copy_;
    bool last_graph_masked_ = false;
    tavrin::rope::RefIndexMode last_ref_index_mode_ = tavrin::rope::RefIndexMode::FIXED;
    // The PuLID-with-skip-layers warning is given once per generation.
    float last_timestep_ = INFINITY;
    bool pulid_skip_warned_ = false;
    bool refs_ignored_warned_ = false;  // Radiance's reference-image warning, once per generation
};

}  // namespace tavrin::flux
