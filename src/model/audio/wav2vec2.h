// The wav2vec2 speech encoder: a mono 16 kHz waveform -> the hidden states of every transformer
// layer, 50 feature frames per second (one frame per 320 samples after a 400-sample window). It is
// the audio encoder of Wan 2.2 speech-to-video, which reads all of its hidden states.
//
// Two sizes are served, picked from the width of "encoder.layer_norm.bias": base (768 wide, 12
// layers of 12 heads, group-normalised first convolution, no convolution biases, post-norm layers)
// and large (1024 wide, 24 layers of 16 heads, layer-normalised convolutions with biases, pre-norm
// layers). Tests build reduced size records of the same structure.
//
// Weight names below the runner's prefix ("wav2vec2." in the engine, where the audio encoder file
// lands): "feature_extractor.conv_layers.<i>.{conv,layer_norm}", "feature_projection.{layer_norm,
// projection}", "encoder.pos_conv_embed.conv.{weight_g,weight_v,bias}" (or the
// "conv.parametrizations.weight.original0/1" pair of newer transformers), "encoder.layers.<i>.
// {attention.{q,k,v,out}_proj,layer_norm,feed_forward.{intermediate,output}_dense,
// final_layer_norm}", "encoder.layer_norm". A transformers Wav2Vec2ForCTC file keeps them under
// "wav2vec2." (the name conversion folds the doubled prefix) beside "lm_head.", which is not read.
//
// Layouts (ggml order): waveform [samples, 1, 1]; feature-extractor activations [T, C, 1]; the
// transformer's [C, T, 1]; the output [embed_dim, T, layers + 1].
// A runner is used by one thread at a time (the generation thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "model/audio/audio_encoder.h"
#include "model/common/block.h"
#include "model/common/ggml_block.h"

namespace tavrin::wav2vec2 {

// The sizes of one encoder. The presets are the published ones; tests build reduced records.
struct Wav2Vec2Config {
    int64_t embed_dim = 1024;
    int64_t conv_dim = 512;
    int32_t num_heads = 16;
    int32_t num_layers = 24;
    std::string feat_extract_norm = "layer";  // "layer" or "group"
    bool conv_bias = true;
    bool do_stable_layer_norm = true;  // pre-norm layers, final norm after the last layer

    static Wav2Vec2Config large();
    static Wav2Vec2Config base();
    int64_t ff_dim() const { return 4 * embed_dim; }
};

// The positional convolution's fixed shape.
inline constexpr int kPosConvKernel = 128;
inline constexpr int kPosConvGroups = 16;
// Samples at 16 kHz: one feature frame needs kMinSamples; a clip is at most kMaxSamples (two
// minutes, 5999 frames) so that the attention's scores of one layer stay within a few GiB when
// flash attention is off.
inline constexpr int64_t kSampleRate = 16000;
inline constexpr int64_t kMinSamples = 400;
inline constexpr int64_t kMaxSamples = 120 * kSampleRate;

// Feature frames of n samples: 0 below 400, else (n - 400) / 320 + 1.
int64_t frame_count(int64_t n_samples);

// The configuration of the encoder stored under prefix: the base preset for a 768-wide
// "encoder.layer_norm.bias", the large one for 1024; the large one with a warning when the bias is
// missing or of another width (the weight check then names it).
Wav2Vec2Config probe_wav2vec2_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

// Zero mean and unit variance in double precision: mean and variance over all samples, scale
// 1 / sqrt(var + 1e-7) rounded to float, every sample (x - mean) * scale rounded to float.
std::vector<float> normalize_waveform(const std::vector<float>& samples);

// One feature-extractor layer (the layer-norm, group-norm and plain forms in one class): "conv"
// ([K, C_in, C_out], optional bias) of x [T, C_in, 1] without padding, then the layer's norm and
// exact GELU. "layer_norm" is a LayerNorm over the channels of every frame (Norm::layer) or a
// GroupNorm with one group per channel, every channel over time (Norm::group).
class Wav2Vec2ConvLayer : public GGMLBlock {
public:
    enum class Norm { none, layer, group };
    Wav2Vec2ConvLayer(int64_t in_channels, int64_t out_channels, int kernel, int stride, bool bias, Norm norm);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_channels, out_channels;
    int kernel, stride;
    bool bias;
    Norm norm;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Seven conv layers "conv_layers.<i>": x [n, 1, 1] -> [conv_dim, T, 1].
class Wav2Vec2FeatureEncoder : public GGMLBlock {
public:
    explicit Wav2Vec2FeatureEncoder(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "layer_norm" then "projection": [conv_dim, T, 1] -> [embed_dim, T, 1].
class Wav2Vec2FeatureProjection : public GGMLBlock {
public:
    explicit Wav2Vec2FeatureProjection(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Why the positional convolution under prefix (ending in ".") cannot be read for an encoder
// embed_dim wide: g or v missing or of another shape; empty when it can.
std::string positional_conv_problem(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                    int64_t embed_dim);

// The weight-normalised grouped convolution (128 taps, 16 groups, padding 64, last frame
// dropped), then exact GELU: x [E, T, 1] -> [E, T, 1]. g [128, 1, 1] and v [128, E / 16, E] are
// read under "conv.weight_g"/"conv.weight_v" when the file has the former, else under
// "conv.parametrizations.weight.original0/1" (the runner refuses a missing or misshaped pair).
class Wav2Vec2PositionalConvEmbedding : public GGMLBlock {
public:
    explicit Wav2Vec2PositionalConvEmbedding(int64_t embed_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t embed_dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    bool has_bias_ = false;
};

// Self-attention with "q_proj", "k_proj", "v_proj" and "out_proj" (all with biases), no mask; the
// fused kernel when the runner's flash decision is on.
class Wav2Vec2Attention : public GGMLBlock {
public:
    explicit Wav2Vec2Attention(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
};

// "intermediate_dense", GELU (tanh form), "output_dense".
class Wav2Vec2FeedForward : public GGMLBlock {
public:
    explicit Wav2Vec2FeedForward(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Attention and feed-forward with their norms; pre-norm with do_stable_layer_norm.
class Wav2Vec2EncoderLayer : public GGMLBlock {
public:
    explicit Wav2Vec2EncoderLayer(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool pre_norm;
};

// "pos_conv_embed", "layers.<i>", "layer_norm": x [E, T, 1] -> every hidden state [E, T, layers + 1]
// in the order transformers reports them (the input of each layer, then the normed output).
class Wav2Vec2Encoder : public GGMLBlock {
public:
    explicit Wav2Vec2Encoder(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int num_layers;
    bool pre_norm;
};

// feature_extractor -> feature_projection -> encoder: waveform [n, 1, 1] -> [E, T, layers + 1].
class Wav2Vec2Model : public GGMLBlock {
public:
    explicit Wav2Vec2Model(const Wav2Vec2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* waveform);

    Wav2Vec2Config config;
};

class Wav2Vec2ModelRunner : public AudioFeatureEncoder {
public:
    // The size record is detected from the weights unless one is given.
    Wav2Vec2ModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        std::shared_ptr<DeviceResidencyManager> manager = nullptr,
                        const Wav2Vec2Config* sizes = nullptr);

    std::string get_desc() override { return "wav2vec2"; }
    int64_t max_samples_16k() const override { return kMaxSamples; }

    // False when a weight is missing, misshaped or of a type this build cannot use (the reason,
    // naming the weight, was logged at error level); such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& error() const { return error_; }
    const Wav2Vec2Config& config() const { return model_.config; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // mono 16 kHz samples -> [embed_dim, T, num_layers + 1]. Empty, after an error line, for an
    // empty clip, fewer than kMinSamples or more than kMaxSamples samples, or a failed computation.
    tavrin::Tensor<float> compute(int n_threads, const std::vector<float>& mono_waveform) override;

private:
    // Why the files cannot feed this encoder, or empty; detected: the sizes came from the files.
    std::string check_weights(const TensorStorageMap& tensor_storage_map, bool detected);

    Wav2Vec2Model model_;
    std::string prefix_;  // without the trailing "."
    std::string error_;
    bool valid_ = false;
};

}  // namespace tavrin::wav2vec2
