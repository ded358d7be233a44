// The Wan 2.1 / 2.2 video diffusion transformer in all its forms: text-to-video, image-to-video
// (CLIP image features before the text in the cross attention), first-last-frame (the same with a
// learned position per image token), text-image-to-video (Wan 2.2 TI2V, one timestep per latent
// frame), VACE (a second stream of blocks that turns a control latent into hints added after chosen
// main blocks) and speech-to-video (Wan 2.2 S2V; its audio blocks live in wan_s2v).
//
// Nobody configures the form: probe_wan_config reads it from the weight names, the model-type table
// (apply_wan_model_type) gives the widths by layer count, form and model version, and names the
// form ("Wan2.1-T2V-1.3B", ...) and its VideoForm. The runner's description is that name (for the
// log); the model builders read the form to decide on the CLIP vision encoder, the video pipeline
// on the image, VACE and speech conditioning.
// Tiny networks (tests, benchmarks) enter through the constructor taking a WanConfig record.
//
// Layouts (ggml order): a latent is [W, H, T, C]; a token sequence [dim, L, N] with the tokens of
// one latent frame contiguous (token (t * h + y) * w + x). Weight names are the original Wan names
// under the runner's prefix ("blocks.N.self_attn.q.weight", "img_emb.proj.1.weight",
// "head.head.weight", "vace_blocks.N.before_proj.weight", ...). Graph cuts: "wan.prelude" and
// "wan.blocks.<i>" with "x" (main stream) and "c" (VACE stream).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model_version/model_version.h"

struct WanExtra {
    const tavrin::Tensor<float>* vace_context = nullptr;  // VACE context latent [W, H, T, 96]
    float vace_strength = 1.0f;                           // weight of the VACE hints
    // Speech-to-video ("Wan2.2-S2V-14B") only; the other forms ignore both.
    // Speech features [1024, 4 T, 25]: the hidden states of the 25 wav2vec2 layers, four rows per
    // latent frame of x. Null: the network runs without speech injection.
    const tavrin::Tensor<float>* audio_embed = nullptr;
    // The reference frame latent [W, H, frames, 16], with x's W and H (one frame from the start
    // image). Its tokens follow the video tokens at timestep 0; the timesteps then hold one value
    // per latent frame of x. Null: the first DiffusionParams::ref_latents entry, when there is one.
    const tavrin::Tensor<float>* ref_latent = nullptr;
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_wan_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::wan {

struct MotionFeatures;  // wan_s2v.h

// Width of the CLIP image features of the published image embeddings (ViT-H/14 penultimate layer).
inline constexpr int64_t kClipFeatureWidth = 1280;
// Positions of the first-last-frame image embedding (two images of 257 tokens).
inline constexpr int64_t kFlfImageTokens = 514;

// The configuration record, filled once by the probe and the model-type table (or given whole).
struct WanConfig {
    std::string model_type = "t2v";                 // "t2v", "i2v" or "s2v"
    VideoForm form = VideoForm::t2v;                // the media the form reads; set by the model-type table
    std::array<int32_t, 3> patch_size = {1, 2, 2};  // t, h, w
    int64_t text_len = 512;                         // not read by the network
    int64_t in_dim = 16;                            // latent plus concat-latent channels
    int64_t dim = 2048;
    int64_t ffn_dim = 8192;
    int32_t freq_dim = 256;
    int64_t text_dim = 4096;
    int64_t out_dim = 16;
    int64_t num_heads = 16;
    int32_t num_layers = 32;
    int32_t vace_layers = 0;
    int64_t vace_in_dim = 96;
    std::map<int32_t, int32_t> vace_layers_mapping;  // main block -> VACE block; filled by the model block
    // Speech-to-video (wan_s2v): the speech features' width, local audio tokens per latent frame,
    // the main blocks after which speech is injected and the injector each uses.
    int64_t audio_dim = 1024;
    int32_t num_audio_token = 4;
    std::vector<int32_t> audio_inject_layers;
    std::map<int32_t, int32_t> audio_inject_mapping;
    std::string adain_mode = "attn_norm";  // not read
    bool qk_norm = true;
    bool cross_attn_norm = true;
    float eps = 1e-6f;
    int64_t flf_pos_embed_token_number = 0;  // > 0: first-last-frame image positions
    int64_t clip_dim = kClipFeatureWidth;    // CLIP feature width of the image embedding (i2v)
    int32_t theta = 10000;
    std::vector<int32_t> axes_dim = {44, 42, 42};  // rotary widths of the t, h, w axes
    int64_t axes_dim_sum = 128;                    // equals the head width
};

// The form read from the weight names under `prefix` ("model.diffusion_model"): block and VACE
// counts, "img_emb" (i2v, its first norm's width the CLIP feature width), the audio weights (s2v),
// "img_emb.emb_pos" (first-last-frame, its positions from its stored [1, positions, width]). The widths
// keep their defaults for 30 or 40 blocks (the table sets them); for another count they are read from
// the shapes of the patch and text embeddings, the first feed-forward and the head. `error` (when given) is set, naming
// the weight, for a block index at or above tavrin::kMaxWeightBlockIndex and for a diffusers-layout folder; the record
// is then unusable.
WanConfig probe_wan_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                           std::string* error = nullptr);

// Applies the model-type table to a probed record: the widths of the row that num_layers (30 or 40),
// the form and the version select, and the row's VideoForm. Returns the model-type name
// ("Wan2.1-T2V-1.3B", ...). Any other block count keeps the widths the probe read from the weights
// ("Wan-T2V (2 blocks, width 256)") and takes the form they show; without them it returns empty
// with `error` set ("invalid num_layers(%d) of wan").
std::string apply_wan_model_type(WanConfig& params, TavrinVersion version, std::string* error);

// Why the network cannot be built from the record (head width, rotary widths, VACE count, patch
// sizes), or empty.
std::string check_wan_config(const WanConfig& params);

// Main block i -> VACE block k: with step = num_layers / vace_layers, block k * step takes VACE
// block k for k < vace_layers. Empty without VACE blocks or with more VACE than main blocks.
std::map<int32_t, int32_t> wan_vace_mapping(int32_t num_layers, int32_t vace_layers);

// ---------------------------------------------------------------------------------------------
// Blocks

// "q", "k", "v", "o" and the RMS norms "norm_q", "norm_k" over the full width (when qk_norm).
class WanSelfAttention : public GGMLBlock {
public:
    WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    // x [dim, L, N], pe [2, 2, head_dim / 2, L] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);

    int64_t num_heads;
    int64_t head_dim;
    bool qk_norm;

protected:
    // norm_q(q(x)) or norm_k(k(x)) (the name of the projection and its norm).
    ggml_tensor* project(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& proj, const std::string& norm);
};

// Cross attention of the tokens to a context; the two forms differ in how they read the context.
class WanCrossAttention : public WanSelfAttention {
public:
    using WanSelfAttention::WanSelfAttention;
    // x [dim, L, N], context [dim, Lc, N] whose first context_img_len tokens are image tokens.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                 int64_t context_img_len) = 0;
    using WanSelfAttention::forward;

protected:
    // Attention of q [dim, L, N] to keys and values of the given projections of `context`.
    ggml_tensor* attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* context, const std::string& k_proj,
                        const std::string& k_norm, const std::string& v_proj);
};

// Text-only cross attention; context_img_len is ignored.
class WanT2VCrossAttention : public WanCrossAttention {
public:
    using WanCrossAttention::WanCrossAttention;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t context_img_len) override;
    using WanCrossAttention::forward;
};

// Text attention plus image attention ("k_img", "v_img", "norm_k_img") over the image tokens that
// lead the context; the two results are summed before "o".
class WanI2VCrossAttention : public WanCrossAttention {
public:
    WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t context_img_len) override;
    using WanCrossAttention::forward;
};

// The transformer block: six modulation vectors (shift, scale, gate of the self attention and of
// the feed-forward), "modulation" [dim, 6] F32 added to the projected time embedding.
class WanAttentionBlock : public GGMLBlock {
public:
    WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                      bool cross_attn_norm, float eps);
    // x [dim, L, N]; e [dim, 6, n_t, N] with n_t 1 or one per latent frame (the tokens of frame f
    // take column f); pe the rotary table; context [dim, Lc, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* pe, ggml_tensor* context,
                         int64_t context_img_len);

    int64_t dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// A VACE block: the transformer block on the control stream; block 0 first projects the control
// tokens ("before_proj") and adds the main stream as it entered the first main block.
class VaceWanAttentionBlock : public WanAttentionBlock {
public:
    VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                          bool cross_attn_norm, int32_t block_id, float eps);
    // -> {hint = after_proj(c'), c'}.
    std::pair<ggml_tensor*, ggml_tensor*> forward_vace(GGMLRunnerContext* ctx, ggml_tensor* c, ggml_tensor* x,
                                                       ggml_tensor* e, ggml_tensor* pe, ggml_tensor* context,
                                                       int64_t context_img_len);

    int32_t block_id;
};

// The output head: "norm", the two-vector modulation ("modulation" [dim, 2] F32 plus the time
// embedding), "head" to out_dim * pt * ph * pw.
class Head : public GGMLBlock {
public:
    Head(int64_t dim, int64_t out_dim, std::array<int32_t, 3> patch_size, float eps);
    // x [dim, L, N], e [dim, n_t, N] -> [out_dim * pt * ph * pw, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);

    int64_t dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The image-feature projection "proj.0" (LayerNorm), "proj.1", GELU, "proj.3", "proj.4" (LayerNorm);
// with flf_pos_embed_token_number > 0 a learned "emb_pos" [in_dim, n] is added first. Hunyuan Video
// reuses it for its image tokens.
class MLPProj : public GGMLBlock {
public:
    MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_embed_token_number = 0);
    // image_embeds [in_dim, n, N] -> [out_dim, n, N]; with "emb_pos" n must be its token count (the
    // caller checks).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image_embeds);

    int64_t in_dim;
    int64_t flf_pos_embed_token_number;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The Conv3d patch embedding whose kernel equals its stride, computed as patches times one matrix:
// "weight" [pw, ph, pt, in * out] (the stored kernel, F32/F16/BF16), "bias" [out].
class PatchEmbedding3d : public GGMLBlock {
public:
    PatchEmbedding3d(int64_t in_channels, int64_t out_channels, std::array<int32_t, 3> patch_size);
    // x [W, H, T, in] with W, H, T multiples of the patch -> tokens [out, t * h * w, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_channels, out_channels;
    std::array<int32_t, 3> patch_size;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// ---------------------------------------------------------------------------------------------
// Network

class Wan : public GGMLBlock {
public:
    // Builds the blocks the record asks for and fills its two mappings. The record has passed
    // check_wan_config.
    explicit Wan(const WanConfig& params);

    // x [W, H, T, in_dim] (concat channels joined), timestep [n_t], context [text_dim, Lt, 1], pe
    // the rotary table of the video tokens (then the reference tokens), clip_fea [1280, n, 1] or
    // null, vace_context [W, H, T, vace_in_dim] or null, and for speech-to-video audio_embed
    // [audio_dim, 4 T, 25] or null (no injection) and ref_latent [W, H, R, in_dim] or null (timestep
    // then [T]) -> [W, H, T, out_dim]. Odd sides are padded to the patch and cropped back; the
    // reference tokens are dropped before the unpatchify. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* time_dim_concat, float vace_strength,
                         ggml_tensor* vace_context, int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent);
    // The patch tokens through the blocks and the head -> [pt * ph * pw * out_dim, L, N].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, ggml_tensor* context,
                              ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                              int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent);
    // x [pt * ph * pw * C, t * h * w, 1] -> [w * pw, h * ph, t * pt, C].
    ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len);

    const WanConfig params;

private:
    static WanConfig with_mappings(WanConfig params);
    // The prelude's time embedding e [dim, n_t, N] and its six-vector projection [dim, 6, n_t, N].
    std::pair<ggml_tensor*, ggml_tensor*> time_embedding(GGMLRunnerContext* ctx, ggml_tensor* timestep);
    // Speech-to-video prelude: the per-frame audio tokens of audio_embed (when given) into `audio`,
    // row 0 of the cond mask on the video tokens and, with a reference latent (padded to the patch),
    // its tokens plus row 1 behind them, the timesteps padded with one 0 per reference frame.
    ggml_tensor* s2v_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* audio_embed,
                            ggml_tensor* ref_latent, ggml_tensor** timestep, MotionFeatures* audio);
    // The text tokens, with the projected image tokens before them when the form takes images.
    ggml_tensor* embed_context(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* clip_fea);
};

// ---------------------------------------------------------------------------------------------
// Runner

class WanRunner : public tavrin::NetworkRunner<WanConfig, Wan> {
public:
    // Probes the form, applies the model-type table for `version` and builds the network; a
    // checkpoint the table or the checks refuse leaves init_ok() false with the reason.
    WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a configuration record made by the caller (reduced networks), checked as a probed one is;
    // `desc` names the form.
    WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              const WanConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr,
              const std::string& desc = "wan");

    std::string get_desc() override { return desc_; }
    VideoForm video_form() const override { return config.form; }
    const WanConfig& wan_params() const { return config; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_wan_call(inputs, params);
    }

    // One evaluation; an empty tensor means "absent" for every argument after timesteps.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& clip_fea,
                                  const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& time_dim_concat,
                                  const tavrin::Tensor<float>& vace_context, float vace_strength,
                                  const tavrin::Tensor<float>& audio_embed, const tavrin::Tensor<float>& ref_latent);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& clip_fea,
                             const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& time_dim_concat,
                             const tavrin::Tensor<float>& vace_context, const tavrin::Tensor<float>& audio_embed,
                             const tavrin::Tensor<float>& ref_latent) const;

    // The rotary table of the latest graph (kept until the graph has run; tests read it).
    const std::vector<float>& rotary_table() const { return rope_table_; }

private:
    // The probed record with the name of its form.
    struct Built {
        Probed probed;
        std::string desc;
    };
    static Built probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, TavrinVersion version);
    WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
              const Built& built, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& clip_fea,
                             const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& time_dim_concat,
                             const tavrin::Tensor<float>& vace_context, float vace_strength,
                             const tavrin::Tensor<float>& audio_embed, const tavrin::Tensor<float>& ref_latent);

    std::string desc_ = "wan";
    std::vector<float> rope_table_;
};

}  // namespace tavrin::wan
