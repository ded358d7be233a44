// The MiniMax-H3 audio autoencoder: stereo 32 kHz waveforms <-> 32-channel latents at 40 frames
// per second (800 samples a frame). The encoder is a strided convolutional stack with snake
// activations (strides 2, 4, 4, 5, 5) and a causal attention block that maps its 2048 features to
// the 32 latent channels; the decoder is a BigVGAN vocoder (transposed convolutions 5, 5, 2, 2, 2,
// 2, 2 and alias-free multi-periodicity blocks), run once per audio channel. Latents are normalised
// with the per-channel statistics "latents_mean" and "latents_std".
//
// Sizes are fixed (AudioVAEConfig's defaults, the published ones); tests build reduced records of
// the same structure. Nothing is detected from the weights.
//
// Weights: the single-file audio autoencoder, names under the runner's prefix ("" in the engine):
// "encoder.block.<i>...", "pre_block.{norm1,attn.{qkv,q_bias,zero_k_bias,v_bias,proj},proj,norm3,
// norm2,mlp.{norm,w0,w1,w2}}", "mean_proj", "logs_proj" (loaded, not computed), "dec_in_proj",
// "decoder.{conv_pre,ups.<i>.0,resblocks.<j>.{convs1,convs2,activations}.<k>,activation_post,
// conv_post}", "latents_mean", "latents_std"; convolutions with their weight normalisation fused
// into "weight". A diffusers folder (weight_g / weight_v pairs, statistics in config.json) is
// refused with a message that names that layout.
//
// Layouts (ggml order): waveform [N, 1, 2, 1] (or [N, 1, 1, 2]); latent [T, 2, 32, 1] in
// normalised units; decoded waveform [800 T, 2, 1, 1] in [-1, 1].
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "model/common/ggml_block.h"
#include "model/vae/audio_blocks.h"
#include "model/vae/audio_vae.h"

namespace tavrin::minimax_h3 {

inline constexpr int kAudioSampleRate = 32000;
inline constexpr int64_t kLatentChannels = 32;
inline constexpr int64_t kSamplesPerFrame = 800;
inline constexpr int64_t kAudioChannels = 2;
// The whole clip is one graph, so its length is capped. At the published size on the CPU an encode
// holds about 50 MiB of activations a second of sound (the first stage's [samples, 64, 2] tensors;
// 3 GiB at the cap of 60 s) and a decode about 7 MiB a second (2.1 GiB at the cap of 5 minutes);
// other backends, whose convolutions gather im2col columns, several times that.
inline constexpr int64_t kMaxEncodeFrames = 60 * kAudioSampleRate / kSamplesPerFrame;   // 60 s
inline constexpr int64_t kMaxDecodeFrames = 300 * kAudioSampleRate / kSamplesPerFrame;  // 5 minutes

// The sizes of the network. The defaults are the published model's.
struct AudioVAEConfig {
    int64_t encoder_dim = 64;                                // width of the first convolution, doubled per stride
    std::vector<int> encoder_rates = {2, 4, 4, 5, 5};        // product 800
    int64_t latent_dim = 2048;                               // encoder trunk and decoder input width
    int num_heads = 8;                                       // of the causal attention
    int64_t decoder_dim = 1024;                              // BigVGAN width after conv_pre, halved per stage
    std::vector<int> decoder_rates = {5, 5, 2, 2, 2, 2, 2};  // product 800
    std::vector<int> decoder_kernels = {9, 9, 4, 4, 4, 4, 4};
    std::vector<int> resblock_kernels = {3, 7, 11};
    std::vector<int> resblock_dilations = {1, 3, 5};

    // Why the record cannot build the network (empty when it can).
    std::string problem() const;
};

// Snake with a plain (not logarithmic) "alpha" F32 [1, c, 1]: y = x + sin^2(alpha x) / (alpha + 1e-9).
class AudioSnake1D : public UnaryBlock {
public:
    explicit AudioSnake1D(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// snake, dilated 7-tap convolution, snake, 1x1 convolution, plus the input.
class AudioEncoderResidualUnit : public GGMLBlock {
public:
    AudioEncoderResidualUnit(int64_t channels, int dilation);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Three residual units (dilations 1, 3, 9) at width / 2, a snake, the strided convolution to width.
class AudioEncoderBlock : public GGMLBlock {
public:
    AudioEncoderBlock(int64_t width, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// x [N, 1, B] -> [N / 800, latent_dim, B].
class AudioEncoder : public GGMLBlock {
public:
    explicit AudioEncoder(const AudioVAEConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int stages;
};

// Causal self-attention that narrows latent_dim features to 32: x [D, T, B] -> [32, T, B]. The
// heads' outputs are averaged, then groups of head_dim / 32 consecutive features.
class AudioCausalAttention : public GGMLBlock {
public:
    AudioCausalAttention(int64_t dim, int num_heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim;
    int num_heads;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// LayerNorm, then w2(gelu_tanh(w0(h)) * w1(h)).
class AudioGeGLUMLP : public GGMLBlock {
public:
    AudioGeGLUMLP(int64_t dim, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "pre_block": y = proj(norm3(x)) + attn(norm1(x)); y + mlp(norm2(y)). [D, T, B] -> [32, T, B].
class AudioAttentionProjection : public GGMLBlock {
public:
    AudioAttentionProjection(int64_t dim, int num_heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The alias-free multi-periodicity block: for each dilation d_j, x += convs2_j(act(convs1_j(act(x)))).
class AudioAMPBlock : public GGMLBlock {
public:
    AudioAMPBlock(int64_t channels, int kernel, const std::vector<int>& dilations);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int stages;
};

// x [T, latent_dim, 1] -> [800 T, 1, 1] in [-1, 1].
class BigVGAN : public GGMLBlock {
public:
    explicit BigVGAN(const AudioVAEConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int stages, kernels;
};

class AudioVAE : public GGMLBlock {
public:
    explicit AudioVAE(const AudioVAEConfig& config);
    // waveform [N, 1, 2] -> normalised latent [N / 800, 2, 32].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* waveform);
    // normalised latent [T, 2, 32] -> [800 T, 2, 1, 1].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent);

    AudioVAEConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class AudioVAERunner : public ::AudioVAERunner {
public:
    // sizes: a reduced record (tests); the published sizes otherwise.
    AudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   std::shared_ptr<DeviceResidencyManager> manager = nullptr, const AudioVAEConfig* sizes = nullptr);

    std::string get_desc() override { return "minimax_h3_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // waveform [N, 1, 2, 1] (or [N, 1, 1, 2]) at 32 kHz in [-1, 1] -> normalised latent
    // [ceil(N / 800), 2, 32, 1]; N is zero-padded up to a multiple of 800 first. Empty (after an
    // error line) for an empty clip, another channel count, more than kMaxEncodeFrames frames or a
    // failed computation.
    tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& waveform) override;
    // latent [T, 2, 32, 1] -> [800 T, 2, 1, 1] in [-1, 1]. Empty (after an error line) for an
    // empty latent, another shape, more than kMaxDecodeFrames frames or a failed computation.
    tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& latent) override;
    int get_sample_rate() override { return kAudioSampleRate; }

    const AudioVAEConfig& config() const { return model_.config; }

private:
    // Why the files cannot feed the network, or empty.
    std::string check_weights(const TensorStorageMap& tensor_storage_map);

    AudioVAE model_;
    std::string prefix_;
};

}  // namespace tavrin::minimax_h3
