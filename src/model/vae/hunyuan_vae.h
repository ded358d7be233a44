// The Hunyuan Video 1.5 autoencoder: a causal 3-D convolutional encoder and decoder with channel RMS
// normalisation, 32 latent channels, 16x spatial and 4x temporal reduction. Every downsampler adds
// a parameter-free shortcut (pixels folded into channels, then averaged over channel groups) to its
// convolution, every upsampler the inverse (channels repeated, then unfolded into pixels); the
// first frame always passes the temporal resamplers on its own, so T = 4k + 1 frames give k + 1
// latent frames and L latent frames give 4(L - 1) + 1 frames.
//
// The decoder runs conv_in and the middle block over all latent frames, then the up levels one
// latent frame at a time: every causal convolution of a chunk takes its two past frames from the
// previous chunk (CausalConvCache), so the chunked run equals a run over all frames at once. A
// temporally tiled decode carries the same cache from one compute to the next through the runner
// cache and equals the one-piece decode.
//
// The middle block's attention is single-head over all positions of all frames, with the
// frame-causal mask of the published model (a frame sees itself and the frames before it).
//
// Graph layout inside the networks: [W, H, C, T] (frames as the batch of the per-tap 2-D
// convolutions); graph inputs and outputs are [W, H, T, C] videos. Weight names are the original
// Hunyuan Video 1.5 ones ("<prefix>.decoder.up.0.block.2.conv1.conv.weight", "mid.attn_1.q.weight",
// "norm_out.gamma"); diffusers' AutoencoderKLHunyuanVideo15 folders are refused at load.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/vae.h"
#include "model/vae/wan_vae.h"

namespace tavrin::hunyuan {

// The streaming state of one decoder chunk: the past frames every 3-frame causal convolution saved
// in the previous chunk (in the order the convolutions ran), and the list this chunk's saves go to.
// A null list means no streaming on that side. Each save is placed in the graph (ctx->gf) as soon
// as it is made, so the padded input it is cut from is freed after its convolution.
struct CausalConvCache {
    const std::vector<ggml_tensor*>* input = nullptr;
    std::vector<ggml_tensor*>* output = nullptr;
    size_t input_index = 0;
    // When set, save i (of `type` and extents ne) is copied into the tensor this returns, one
    // outside the graph's buffers, and the copy is what `output` receives; null (a failure the
    // caller tracks) keeps the save in the graph.
    std::function<ggml_tensor*(size_t index, ggml_type type, const int64_t ne[4])> slot;
};

// Causal 3-D convolution with a cubic kernel, stride 1 and a bias, x [W, H, C_in, T] ->
// [W, H, C_out, T]: time is extended on the past side only (the cache's saved frames, else the
// first frame repeated), width and height by replicating the edges. Child "conv" holds
// "weight" (F16 [k, k, k, C_in * C_out]) and "bias" (F32 [C_out]).
class CausalConv3d : public GGMLBlock {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache = nullptr);
    std::string get_desc() override { return "HunyuanCausalConv3d"; }

    int64_t in_channels, out_channels;
    int kernel;
};

// Forgets the per-graph kernel copies of every convolution of a block tree; call before building
// each graph (the encoder and decoder do).
void begin_graph(GGMLBlock& root);

// Graph functions without parameters, all on [W, H, C, T].
// Folds ft x fs x fs blocks into channels: [W, H, C, T] -> [W/fs, H/fs, C ft fs^2, T/ft]; channel
// ((fi fs + ys) fs + xs) C + c holds (i fs + xs, j fs + ys, c, t ft + fi).
ggml_tensor* space_to_channel(ggml_context* ctx, ggml_tensor* x, int64_t factor_t, int64_t factor_s);
// The exact inverse of space_to_channel.
ggml_tensor* channel_to_space(ggml_context* ctx, ggml_tensor* x, int64_t factor_t, int64_t factor_s);
// Output channel o is the mean of input channels o g ... o g + g - 1.
ggml_tensor* channel_group_mean(ggml_context* ctx, ggml_tensor* x, int64_t group_size);
// Every channel c becomes channels c r ... c r + r - 1.
ggml_tensor* repeat_channels(ggml_context* ctx, ggml_tensor* x, int64_t repeats);

// The sizes of the network. The production path keeps the published table; tests enter reduced
// widths through the runner's record constructor.
struct HunyuanVAEConfig {
    int64_t image_channels = 3;
    int64_t z_channels = 32;
    std::vector<int64_t> encoder_channels = {128, 256, 512, 1024, 1024};
    int num_res_blocks = 2;  // per encoder level; the decoder has one more
    int spatial_factor = 16;
    int temporal_factor = 4;

    std::vector<int64_t> decoder_channels() const { return {encoder_channels.rbegin(), encoder_channels.rend()}; }
    // Empty when the sizes make a network; otherwise why not.
    std::string check() const;
};

class Encoder;
class Decoder;

// The decoder's cache entries saved per latent frame (tests).
struct DecoderTrace {
    std::vector<size_t> saved;     // entries saved by each chunk (0 for the last)
    std::vector<size_t> consumed;  // entries read by each chunk (0 for the first)
};

class HunyuanVideoVAERunner : public VAE {
public:
    HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                          bool decode_only, int version, std::shared_ptr<DeviceResidencyManager> weight_manager);
    HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                          bool decode_only, int version, std::shared_ptr<DeviceResidencyManager> weight_manager,
                          const HunyuanVAEConfig& config);
    ~HunyuanVideoVAERunner() override;

    std::string get_desc() override { return "hunyuan_video_vae"; }
    // Refuses (empty result, last_error failed, a message) before any graph: a batch above 1, an
    // encode without encoder weights, of another channel count, of a size that is not a multiple
    // of 16 or of a frame count that is not 4k + 1, and a latent of another channel count.
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::DECODE;
    }
    int default_temporal_tile_frames(VAETemporalDirection) override { return 4; }
    int default_temporal_tile_overlap(VAETemporalDirection) override { return 1; }
    int temporal_output_scale(VAETemporalDirection) override { return config.temporal_factor; }
    // conv_in and the middle block over all latent frames in one compute, then back-to-back tiles
    // of the up levels (any configured overlap is ignored) carrying the decoder cache; equals the
    // one-piece decode. With tiles of more than one latent frame, the per-tap 2-D kernels of the up
    // levels' convolutions are copied once into the runner cache and read by every tile graph (a
    // graph of its own would copy them all again and keep them for all its chunks); tiles of one
    // frame copy them in their graph, which frees each after its one use. The carried state is one
    // tensor per saved tail in the runner cache, which every chunk of every tile reads and then
    // overwrites in place (no graph buffer and no second copy holds it). Empty when a tile fails;
    // the runner cache is empty afterwards.
    tavrin::Tensor<float> _compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                  VAETemporalDirection direction,
                                                  const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(config.z_channels); }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        return moments;
    }
    // Divides by / multiplies by the latent scale 1.03682.
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override;
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // Nodes of the graph of a decode of `latent_frames` frames.
    static size_t decode_graph_size(int64_t latent_frames);
    // Tap kernels converted to their 2-D form since construction: the copies graphs made of their
    // own and those shared by the tiles of temporally tiled decodes (tests).
    size_t kernel_conversions();
    // Bytes the runner cache holds now and at most since it was last emptied (tests).
    size_t cache_bytes() { return runner_cache().bytes(); }
    size_t cache_peak_bytes() { return runner_cache().peak_bytes(); }

    HunyuanVAEConfig config;
    bool decode_only = false;
    // False when the model files cannot be used (the reason is logged).
    bool init_ok = false;
    std::shared_ptr<Encoder> encoder;
    std::shared_ptr<Decoder> decoder;
    // Tests: called before each tile of a tiled decode with its index; returning false fails it.
    std::function<bool(int)> tile_hook;

private:
    void construct(const TensorStorageMap& tensor_storage_map, bool decode_only_in);
    // Fills `kernels` with the tap kernels of the decoder's streamed convolutions, copied into the
    // runner cache by one graph; false (logged, kernels empty) when that failed.
    bool share_stream_kernels(int n_threads,
                              std::vector<std::pair<tavrin::wan::CausalConv3d*, std::vector<ggml_tensor*>>>& kernels);
    bool check_request(const tavrin::Tensor<float>& z, bool decode_graph);
    tavrin::Tensor<float> scaled(const tavrin::Tensor<float>& latents, bool to_diffusion) const;

    size_t shared_kernel_copies_ = 0;
};

// The trace of the decoder's last graph (tests).
const DecoderTrace& decoder_trace(const HunyuanVideoVAERunner& runner);

}  // namespace tavrin::hunyuan
