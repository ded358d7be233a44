// The speech-to-video blocks of the Wan network ("Wan2.2-S2V-14B"). The video pipeline hands the
// runner the hidden states of the 25 wav2vec2 layers, resampled so each latent frame has four rows:
// features [audio_dim, 4 T, 25]. WanCausalAudioEncoder mixes the layers with learned weights and
// its motion encoder turns the 4 T rows into per-frame audio tokens (num_token local tokens and one
// learned padding token per frame) and one global vector per frame; WanAudioInjector then adds,
// after the listed main blocks, each latent frame's cross-attention to its own audio tokens,
// modulated by AdaIN from the global vector. Reference tokens behind the video tokens pass through.
//
// The weights keep the names of the published checkpoint ("casual_audio_encoder.*",
// "audio_injector.injector.N.*", "audio_injector.injector_adain_layers.N.linear.*").
// Layouts (ggml order): a 1-D convolution input is [L, C, N] (time fastest); tokens [dim, L, N].
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"

namespace tavrin::wan {

// wav2vec2 layers the audio features carry.
inline constexpr int kS2VAudioLayers = 25;
// Audio rows per latent frame.
inline constexpr int kS2VRowsPerFrame = 4;

// A 1-D convolution that sees only the past: kernel_size - 1 copies of the first time step are put
// in front, then "conv" (no padding of its own, kernel in F32 for the product).
class WanCausalConv1d : public UnaryBlock {
public:
    WanCausalConv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride);
    // x F32 [L, in_channels, N] -> [(L - 1) / stride + 1, out_channels, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int kernel_size;
};

struct MotionFeatures {
    ggml_tensor* local = nullptr;   // [hidden_dim, num_heads + 1, L / 4]
    ggml_tensor* global = nullptr;  // [hidden_dim, L / 4], null without the global branch
};

// Local branch: conv1_local's channels split into num_heads chunks of hidden_dim / 4, each run
// through (norm1, SiLU), (conv2 stride 2, norm2, SiLU), (conv3 stride 2, norm3, SiLU), followed by
// the learned "padding_tokens" column. Global branch: conv1_global, then the same shared stages and
// norms, then final_linear.
class WanMotionEncoder : public GGMLBlock {
public:
    WanMotionEncoder(int64_t in_dim, int64_t hidden_dim, int num_heads, bool need_global);
    // x F32 [L, in_dim], L a multiple of 4.
    MotionFeatures forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden_dim;
    int num_heads;
    bool need_global;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The layer mix: SiLU of the learned "weights", normalised by their sum, weights the layers of the
// features; the sum over the layers goes through the motion encoder (with its global branch).
class WanCausalAudioEncoder : public GGMLBlock {
public:
    WanCausalAudioEncoder(int64_t in_dim, int64_t out_dim, int num_token, int num_layers);
    // features F32 [in_dim, 4 T, num_layers] -> local [out_dim, num_token + 1, T], global [out_dim, T].
    MotionFeatures forward(GGMLRunnerContext* ctx, ggml_tensor* features);

    int num_layers;

protected:
    // "weights" takes the stored tensor's extents (the checkpoint keeps [1, num_layers, 1, 1]); one
    // whose element count is not num_layers refuses the model, naming the weight.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// One text-style cross-attention ("injector.i") and one AdaIN projection
// ("injector_adain_layers.i.linear", shift then scale) per injection point.
class WanAudioInjector : public GGMLBlock {
public:
    WanAudioInjector(int64_t dim, int64_t num_heads, int num_injectors, bool qk_norm, float eps);
    // x F32 [dim, L_all, 1] whose first n_video tokens are the video tokens of T frames (n_video a
    // multiple of T), audio_local [dim, tokens, T], audio_global [dim, T] -> [dim, L_all, 1]; the
    // tokens after n_video are copied unchanged.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n_video, int64_t T, int index,
                         ggml_tensor* audio_local, ggml_tensor* audio_global);

    int64_t dim;
    int num_injectors;

protected:
    // A checkpoint whose injectors ("injector.N." under the prefix) are not exactly 0 .. num_injectors
    // - 1 refuses the model with a message.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The learned rows that mark the token kinds ("weight" F32 [dim, 3]): row 0 is added to every video
// token, row 1 to every reference token; row 2 is not used.
class WanS2VCondMask : public GGMLBlock {
public:
    explicit WanS2VCondMask(int64_t dim);
    // Video tokens [dim, L, 1] with row 0 added, followed (when ref_tokens [dim, Lr, 1] is given) by
    // the reference tokens with row 1 added.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* ref_tokens);

    int64_t dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Why the stored layer weights `name` cannot mix num_layers layers (an element count other than
// num_layers), or empty, also when the catalog does not hold them.
std::string s2v_layer_weights_problem(const TensorStorageMap& catalog, const std::string& name, int num_layers);

// Why the injectors stored under `prefix` (".../audio_injector.") are not exactly 0 .. num_injectors
// - 1 (an index at or above the bound named), or empty, also when none is stored.
std::string s2v_injectors_problem(const TensorStorageMap& catalog, const std::string& prefix, int num_injectors);

// Why a speech-to-video configuration cannot be built, or empty: the widths must be positive, the
// width a multiple of 4 (the local branch's head chunks are a quarter of it), and the injection
// points distinct main blocks (0 .. num_layers - 1).
std::string s2v_params_problem(int64_t dim, int64_t audio_dim, int32_t num_audio_token, int32_t num_layers,
                               const std::vector<int32_t>& inject_layers);

// Why speech features of these extents (ggml order) cannot drive a video of T latent frames, or
// empty: they must be [audio_dim, 4 T, 25].
std::string s2v_audio_problem(const std::vector<int64_t>& audio_shape, int64_t audio_dim, int64_t T);

// Why a reference latent of these extents cannot join latent x, or empty: the frame-wise modulation
// needs as many tokens per reference frame as per video frame, so its width and height must be x's
// (a resize would be a guess), and the patch embedding takes in_dim channels ([W, H, frames, C]).
std::string s2v_reference_problem(const std::vector<int64_t>& x_shape, const std::vector<int64_t>& ref_shape,
                                  int64_t in_dim);

// Why the speech-to-video inputs of one call cannot be served, or empty: the speech features (an
// empty shape: none) as s2v_audio_problem for `frames` latent frames, the reference latent (empty:
// none) as s2v_reference_problem, and with a reference one timestep per latent frame (the reference
// frames take timestep 0 behind them). x_shape in ggml extents; the others as the host tensors hold
// them.
std::string s2v_inputs_problem(const std::vector<int64_t>& x_shape, int64_t frames, int64_t timestep_count,
                               const std::vector<int64_t>& audio_shape, const std::vector<int64_t>& ref_shape,
                               int64_t audio_dim, int64_t in_dim);

}  // namespace tavrin::wan
