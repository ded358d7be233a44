// The Hunyuan Video transformer (Hunyuan Video 1.5): a Flux-style diffusion transformer over video
// latents. A Conv3d patch embedding ("img_in") turns the latent, with its concat conditioning
// zero-filled up to `in_channels`, into image tokens. The text features pass the token refiner
// ("txt_in": a projection and two gate-only self-attention blocks conditioned on the timestep and
// the mean text vector); ByT5 glyph features ("byt5_in", 1472 wide) and image-encoder tokens
// ("vision_in") may join them, each marked with a row of "cond_type_embedding". The text order is
// vision tokens, then ByT5 tokens, then the refined text (without the table: text, then ByT5).
//
// The conditioning vector is the timestep embedding plus, when present, the embeddings of a second
// timestep ("time_r_in", the step's target sigma, embedded times 1000; the sum is halved when the
// model has no vision input), a pooled vector and a distilled guidance value. The Flux double- and
// single-stream blocks run over text and image tokens with a three-axis rotary table (16/56/56,
// base 256; text rows at (0, 0, 0), image rows at (frame, row, column)), so heads are 128 wide.
// The Flux final layer gives each token its patch, channel-major inside the token (value
// c * P + position, the position's column fastest), and the latent comes back cropped to the input.
//
// Weights are the original Hunyuan Video 1.5 names after the landed conversion to the Flux layout
// below "model.diffusion_model" ("double_blocks.0.img_attn.qkv.weight"). Checkpoints and requests
// this build cannot serve are refused with a message, never a fatal assertion; the runner stays
// usable. The whole step is one graph.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

struct HunyuanVideoExtra {
    const tavrin::Tensor<float>* guidance = nullptr;            // distilled guidance [1]
    const tavrin::Tensor<float>* byt5_hidden_states = nullptr;  // ByT5 glyph features [1472, L, 1]
    const tavrin::Tensor<float>* vision_states = nullptr;       // image-encoder tokens [vision_in_dim, L, 1]
    const tavrin::Tensor<float>* timestep_r = nullptr;          // second timestep: the step's target sigma [1]
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_hunyuan_video_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::hunyuan {

inline constexpr int64_t kByT5Width = 1472;       // ByT5 glyph features
inline constexpr int64_t kByT5InnerWidth = 2048;  // the mapper's hidden layers, whatever the model width
inline constexpr int kRefinerDepth = 2;
inline constexpr int kTimestepEmbedWidth = 256;

struct HunyuanVideoConfig {
    std::array<int32_t, 3> patch_size = {1, 2, 2};  // pt, ph, pw
    int64_t in_channels = 65;
    int64_t out_channels = 32;
    int64_t hidden_size = 2048;
    int64_t vec_in_dim = 0;  // 0: no "vector_in"
    int64_t context_in_dim = 3584;
    int64_t vision_in_dim = 0;  // 0: no "vision_in"
    float mlp_ratio = 4.0f;
    int32_t num_heads = 16;
    int32_t depth = 54;
    int32_t depth_single_blocks = 0;
    bool qkv_bias = true;
    bool guidance_embed = false;
    bool use_byt5 = false;
    bool use_cond_type_embedding = false;
    bool use_time_r = false;
    bool use_vision = false;
    float theta = 256.0f;
    std::vector<int> axes_dim = {16, 56, 56};
    int32_t axes_dim_sum = 128;
};

// The configuration of the network stored under `prefix` (no trailing dot); logs its summary at
// verbose level. Always returns a record; when the weights describe no network this build can make
// (a zero-width key norm, heads other than 128 wide, a width the heads do not divide, a
// diffusers-layout folder), `error` (when given) receives the reason naming the weight; otherwise
// it is cleared. Block indices at or above tavrin::flux::kMaxBlocks are ignored with a warning.
HunyuanVideoConfig probe_hunyuan_video_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                              std::string* error = nullptr);

// Why a record (probed or made by a caller) cannot build a network, or empty.
std::string check_hunyuan_video_config(const HunyuanVideoConfig& params);

// ---------------------------------------------------------------------------------------------
// Text side

// "norm1", "self_attn.qkv", attention without positions, "self_attn.proj", gated by the first half
// of "adaLN_modulation.1"(SiLU(cond)); "norm2", "mlp.0", SiLU, "mlp.2", gated by the second half.
class IndividualTokenRefinerBlock : public GGMLBlock {
public:
    IndividualTokenRefinerBlock(int64_t num_heads, int64_t head_dim, int64_t mlp_ratio, bool qkv_bias);
    // x [h, L, 1], cond [h, 1, 1], mask additive or null -> [h, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* mask);

    int64_t num_heads;
};

// "blocks.0" ... "blocks.<depth - 1>", in order.
class IndividualTokenRefiner : public GGMLBlock {
public:
    IndividualTokenRefiner(int64_t num_heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* mask);

    int depth;
};

// "input_embedder", "t_embedder", "c_embedder" (of the mean of all text tokens) and
// "individual_token_refiner".
class TokenRefiner : public GGMLBlock {
public:
    TokenRefiner(int64_t in_channels, int64_t num_heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);
    // x [in_channels, L, 1], timesteps [1] -> [h, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* mask);
};

// "layernorm" (eps 1e-5), "fc1", GELU, "fc2", GELU, "fc3": [in_dim, L, 1] -> [out_dim, L, 1].
class ByT5Mapper : public UnaryBlock {
public:
    ByT5Mapper(int64_t in_dim, int64_t out_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// ---------------------------------------------------------------------------------------------
// Network

// The optional graph inputs of one call; null when absent.
struct HunyuanVideoInputs {
    ggml_tensor* y = nullptr;                   // [vec_in_dim, 1]
    ggml_tensor* guidance = nullptr;            // [1]
    ggml_tensor* byt5_hidden_states = nullptr;  // [1472, L_byt5, 1]
    ggml_tensor* vision_states = nullptr;       // [vision_in_dim, L_vis, 1]
    ggml_tensor* timestep_r = nullptr;          // [1]
};

class HunyuanVideoModel : public GGMLBlock {
public:
    explicit HunyuanVideoModel(const HunyuanVideoConfig& params);

    // x [W, H, T, C] with C <= in_channels (latent and concat channels; zero-filled up to
    // in_channels), timesteps [1], context [context_in_dim, L_ctx, 1], pe over the text tokens and
    // the image tokens -> [W, H, T, out_channels]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const HunyuanVideoInputs& in);
    // The conditioning vector [hidden, 1].
    ggml_tensor* conditioning(GGMLRunnerContext* ctx, ggml_tensor* timesteps, const HunyuanVideoInputs& in);
    // The text sequence [hidden, L_txt, 1]: vision, ByT5 and refined text tokens as the model orders them.
    ggml_tensor* text_tokens(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* timesteps,
                             const HunyuanVideoInputs& in);
    // The number of text-side tokens the inputs give (those whose embedder the model has).
    int64_t text_length(int64_t context_len, int64_t byt5_len, int64_t vision_len) const;

    const HunyuanVideoConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* mark_condition(ggml_context* ctx, ggml_tensor* x, int kind);
};

// Rotary position rows of one call: `text_len` rows (0, 0, 0), then the image patches (frame, row,
// column), frame outermost and column innermost.
tavrin::rope::Ids position_ids(int64_t T, int64_t H, int64_t W, const HunyuanVideoConfig& params, int64_t text_len);

// The host inputs of one call (not owned); null or an empty tensor is an absent input.
struct HunyuanVideoCall {
    const tavrin::Tensor<float>* x = nullptr;                   // [W, H, T, out_channels(, 1)]
    const tavrin::Tensor<float>* timesteps = nullptr;           // one value
    const tavrin::Tensor<float>* context = nullptr;             // [context_in_dim, L_ctx(, 1)]
    const tavrin::Tensor<float>* c_concat = nullptr;            // [W, H, T, C_cond(, 1)]
    const tavrin::Tensor<float>* y = nullptr;                   // [vec_in_dim(, 1)]
    const tavrin::Tensor<float>* guidance = nullptr;            // one value
    const tavrin::Tensor<float>* byt5_hidden_states = nullptr;  // [1472, L_byt5(, 1)]
    const tavrin::Tensor<float>* vision_states = nullptr;       // [vision_in_dim, L_vis(, 1)]
    const tavrin::Tensor<float>* timestep_r = nullptr;          // one value
};

class HunyuanVideoRunner : public tavrin::NetworkRunner<HunyuanVideoConfig, HunyuanVideoModel> {
public:
    HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const HunyuanVideoConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "hunyuan_video"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_hunyuan_video_call(inputs, params);
    }

    // x [W, H, T, out_channels(, 1)] -> the same shape; an empty tensor (and one logged error) when
    // the call is refused.
    tavrin::Tensor<float> compute(int n_threads, const HunyuanVideoCall& call);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const HunyuanVideoCall& call) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& positions() const { return ids_; }
    const std::vector<float>& rotary_table() const { return rope_table_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const HunyuanVideoCall& call);

    tavrin::rope::Ids ids_;
    std::vector<float> rope_table_;
};

}  // namespace tavrin::hunyuan
