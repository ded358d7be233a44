// The LTX latent upsampler: enlarges an LTX video latent between the two sampling stages of the
// LTX two-stage video generation (x2 in width and height, x2 in time, or the rational x1.5, x2 and
// x4 spatial resamplers), in the latent space of the LTX video autoencoder (the caller takes the
// latent out of its normalised form first and back afterwards).
//
// The network: a 3x3x3 input convolution to the mid width, 32-group norm and SiLU; residual blocks
// of two 3x3x3 convolutions with group norms; the upsampler (a 2-D convolution per frame and a
// pixel shuffle, a 3-D convolution and a temporal shuffle that drops the first frame, or the
// rational resampler: convolution, pixel shuffle by the numerator and a binomial blur with the
// denominator as stride); as many residual blocks again; a 3x3x3 output convolution. Every size is
// read off the weight names and shapes (LTX-Video and LTX-2 upscaler files, diffusers'
// LTXLatentUpsamplerModel and LTX2LatentUpsamplerModel folders; the names are the same).
//
// Graph layout: the runner's latent is [W, H, T, C] (a fifth extent, the batch, must be 1). On a
// graph that runs on the CPU backend alone the network works with the frames outermost,
// [W, H, C, T]: each temporal tap of a 3-D convolution is one 2-D convolution of the program's own
// (frames as the batch), the taps summed in its store, and the group norms pool their statistics
// over the frames. Elsewhere the 3-D convolutions are ggml's on [W, H, T, C].
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

namespace tavrin::ltxv_upsampler {

// Limits on what a weight file may ask for, checked before anything is built (the published files
// have 4 blocks per stage, mid widths of 512 and 1024, 128 latent channels).
inline constexpr int kMaxBlocksPerStage = 64;
inline constexpr int64_t kMaxMidChannels = 8192;
inline constexpr int64_t kMaxInChannels = 4096;
// The widest tensor a latent may make inside the network (values of the widest activation: the mid
// width, or the upsampler's convolution output, over the upsampled positions); larger latents are
// refused before a graph is built.
inline constexpr int64_t kMaxActivationValues = int64_t{1} << 31;

struct LatentUpsamplerConfig {
    int64_t in_channels = 128;
    int64_t mid_channels = 1024;
    int32_t num_blocks_per_stage = 4;
    int32_t dims = 3;
    bool spatial_upsample = true;
    bool temporal_upsample = false;
    bool rational_resampler = false;
    float spatial_scale = 2.0f;
    int32_t rational_num = 2;
    int32_t rational_den = 1;
    int32_t temporal_up_factor = 1;
    // Why the weights cannot make a network (a hostile or incomplete file); empty when they can.
    // Unsupported combinations (both or neither upsampler) are reported by the runner instead.
    std::string error;
};

// Reads the configuration off the names and shapes of `tensor_storage_map` under `prefix` (names
// looked up as prefix + "." + name). Never throws.
LatentUpsamplerConfig probe_latent_upsampler_config(const TensorStorageMap& tensor_storage_map,
                                                    const std::string& prefix);

// GroupNorm of 32 groups over the channels and every position and frame, with weight and bias [C].
class VideoGroupNorm : public GGMLBlock {
public:
    VideoGroupNorm(int num_groups, int64_t num_channels, float eps);
    // x: the network's layout; SiLU of the result when asked.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu = false);

    int num_groups;
    int64_t num_channels;
    float eps;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// conv1, norm1, SiLU, conv2, norm2, plus the input, SiLU.
class ResBlock : public GGMLBlock {
public:
    ResBlock(int64_t channels, int dims);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
};

// From [W, H, C r^2, N] to [W r, H r, C, N]: output column x r + j, row y r + i, channel c takes
// input column x, row y, channel c r^2 + i r + j.
class PixelShuffleND : public UnaryBlock {
public:
    explicit PixelShuffleND(int upscale_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int upscale_factor;
};

// From C r channels to r times the frames: output frame t r + k of channel c takes input frame t
// of channel c r + k ([W, H, T, C r] -> [W, H, T r, C], or with the frames outermost
// [W, H, C r, T] -> [W, H, C, T r]).
class TemporalPixelShuffleND : public UnaryBlock {
public:
    explicit TemporalPixelShuffleND(int upscale_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int upscale_factor;
};

// The 5x5 binomial blur ((1, 4, 6, 4, 1) / 16 in each direction) of every channel with the given
// stride and padding 2; stride 1 passes x through. x [W, H, C, N]. The kernel is no weight: it is
// handed to the graph as input data.
class BlurDownsample : public GGMLBlock {
public:
    BlurDownsample(int64_t channels, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int stride;
    std::vector<float> kernel_data;  // channels x 25 values, row by row
    std::string kernel_name;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Scales width and height by num / den: a 3x3 convolution to num^2 times the channels, the pixel
// shuffle by num and the blur with stride den. x [W, H, C, N] (frames as the batch).
class SpatialRationalResampler : public GGMLBlock {
public:
    SpatialRationalResampler(int64_t channels, int num, int den);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t channels;
    int num, den;
};

class LatentUpsampler : public GGMLBlock {
public:
    explicit LatentUpsampler(const LatentUpsamplerConfig& config);
    // x: F32 [W, H, T, in_channels] -> the upsampled latent in the same layout.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    LatentUpsamplerConfig config;
};

// The output extents of a latent [W, H, T, C] under the configuration.
void upsampled_extents(const LatentUpsamplerConfig& config, int64_t w, int64_t h, int64_t t, int64_t* ow, int64_t* oh,
                       int64_t* ot);

class LatentUpsamplerRunner : public GGMLRunner {
public:
    LatentUpsamplerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix,
                          std::shared_ptr<DeviceResidencyManager> manager);
    ~LatentUpsamplerRunner() override;

    std::string get_desc() override { return "ltx_latent_upsampler"; }

    // False when the weights could not make a network (the reason was logged at construction).
    bool has_network() const { return network != nullptr; }
    const LatentUpsamplerConfig& get_config() const { return config; }
    // The latent channels the network takes and gives back.
    int64_t input_channels() const { return config.in_channels; }

    // The network's parameters under the runner's prefix; nothing without a network.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // latent: F32 [W, H, T, C] or [W, H, T, C, 1] -> the upsampled latent of the same rank; empty
    // (after an error line) for a runner without a network, another rank, a batch above 1, another
    // channel count, a latent past the size limit, or a failed computation.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& latent);

    // The graph of one latent (null without a network); the latent must outlive the computation.
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& latent);

private:
    LatentUpsamplerConfig config;
    std::unique_ptr<LatentUpsampler> network;
    std::string prefix;
};

}  // namespace tavrin::ltxv_upsampler
