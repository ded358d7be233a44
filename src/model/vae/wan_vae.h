// The Wan video autoencoder (Wan 2.x, LingBot, Qwen-Image and its Layered and 2.1 forms, Anima,
// Krea2, Ming): a causal 3-D convolutional encoder and decoder with RMS normalisation, run chunk by
// chunk (frame 0 alone, then four frames at a time when encoding, one latent frame at a time when
// decoding) with feature caches that carry the last two frames of every cached convolution's input
// into the next chunk, so a chunked run equals a run over the whole video. Decoding can also be
// split into tiles of latent frames that carry the decoder cache from one compute to the next
// through the runner cache ("feat_idx:<slot>"); the concatenated tiles equal a one-piece decode.
//
// Layouts (per version, WanVAEConfig::for_version):
//   Wan 2.1 (and every other version): widths 96, latent 16, stages x1 x2 x4 x4;
//   Wan 2.2 TI2V: residual stage blocks with parameter-free averaging / duplicating shortcuts,
//     2x2 pixel patching (12 channels), encoder 160, decoder 256, latent 48;
//   Qwen-Image Layered and Ming: four image channels (RGBA);
//   Qwen-Image 2.1: five stages, encoder 96, decoder 144, latent 64, convolution scale 1/128.
// Convolutions are 3-D (causal in time, front padding only) or per-frame 2-D, as the stored
// decoder.conv1.weight says. Latents are normalised with the 16-, 48- or 64-channel statistics
// (Ming: a single factor).
//
// Graph layout inside the network: [W, H, C, T] (frames as the batch of 2-D operations, batch 1);
// the host and the graph inputs and outputs are [W, H, T, C] videos (a fifth dimension N = 1).
// Weight names: "<prefix>.encoder.downsamples.3.residual.2.weight" and so on (the original layout;
// diffusers folders are renamed by the name conversion).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

namespace tavrin::wan {

// Channel RMS normalisation of [W, H, T, C] (also used by the Hunyuan and LTX autoencoders): every
// position's channel vector v becomes v / sqrt(mean(v^2) + 1e-12) times "gamma" (dim values, stored
// in any shape holding dim elements).
class RMS_norm : public UnaryBlock {
public:
    explicit RMS_norm(int64_t dim) : dim(dim) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The same for [W, H, C, T] (channels in dimension 2), optionally followed by SiLU.
    ggml_tensor* forward_channels(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu);

    int64_t dim;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

using FeatCache = std::vector<ggml_tensor*>;

// Causal 3-D convolution, x [W, H, C_in, T] -> [W', H', C_out, T']: time is padded at the front
// only (2 * padding frames, fewer when cache_x supplies earlier frames). Weight [kW, kH, kT,
// C_in * C_out] in F16; a stored temporal kernel of 1 gives kernel 1 and no time padding.
class CausalConv3d : public GGMLBlock {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                 std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x = nullptr);
    // On a graph that runs on the CPU backend alone, a 3x3 kernel of stride 1 as the program's 3-D
    // convolution of x [W, H, C_in, T], time padded by pt0 frames in front and pt1 behind (zeros, or
    // the edge frames with `replicate`) and space by p (zeros, or by reflection); the layer's own
    // padding is not applied. Null where that form does not apply (the caller pads and calls forward).
    ggml_tensor* forward_padded(GGMLRunnerContext* ctx, ggml_tensor* x, int pt0, int pt1, bool replicate, int p,
                                bool reflect);
    // forward_padded of the frames of `carried` (null: none; pt0 0 with them) followed by those of
    // x, through ggml_tavrin_cpu_conv_3d_after: x is computed straight after the carried frames
    // where its node allows it, and a short clip takes a Winograd form too.
    ggml_tensor* forward_after(GGMLRunnerContext* ctx, ggml_tensor* carried, ggml_tensor* x, int pt0, int pt1,
                               bool replicate, int p, bool reflect);
    std::string get_desc() override { return "CausalConv3d"; }

    int64_t in_channels, out_channels;
    int kt, kh, kw;
    int st, sh, sw;
    int pt, ph, pw;
    float scale = 1.0f;
    // Per-tap kernels of the graph being built (WanVAE::begin_graph empties them).
    std::vector<ggml_tensor*> taps;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* tap_weight(GGMLRunnerContext* ctx, int k);
    // Whether the layer can run as the program's 3-D convolution on this graph.
    bool runs_as_3d(const GGMLRunnerContext* ctx) const;
};

// Video pixel patching of [W, H, C, T] (frames outermost): [W/p, H/p, C p^2, T], channel
// c p^2 + px p + py holding pixel (x p + px, y p + py); x itself for p == 1. Also the LTX patching.
ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int64_t p);
// The inverse of video_patchify.
ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p);

// Parameter-free shortcut of the Wan 2.2 encoder stages (also the LTX down-samplers'): folds
// factor_t x factor_s x factor_s blocks of x [W, H, C, T] into channels (channel c f + a fs^2 +
// r fs + q for time offset a, row offset r, column offset q) and averages groups of consecutive
// channels down to out_channels. Time is zero-padded at the front to a multiple of factor_t. The
// caller checks that in_channels * factor is a multiple of out_channels.
class AvgDown3D : public GGMLBlock {
public:
    AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_channels, out_channels;
    int factor_t, factor_s;
    int64_t factor, group_size;
};

struct WanVAEConfig {
    bool use_wan22_blocks = false;
    int64_t image_channels = 3;  // after patching
    int64_t patch_size = 1;
    int64_t enc_dim = 96;
    int64_t dec_dim = 96;
    int64_t z_dim = 16;
    std::vector<int> dim_mult = {1, 2, 4, 4};
    int num_res_blocks = 2;
    std::vector<bool> temporal_downsample = {false, true, true};
    std::vector<bool> temporal_upsample = {true, true, false};
    // 2-D convolutions keep the temporal resamples (Qwen-Image 2.1); otherwise they drop them.
    bool keep_temporal_in_2d = false;
    float conv_scale = 1.0f;  // input scale of every convolution, undone on its output

    static WanVAEConfig for_version(int version);
};

class Encoder3d;
class Decoder3d;

class WanVAE : public GGMLBlock {
public:
    WanVAE(const WanVAEConfig& config, bool decode_only, bool use_conv2d);

    // Video [W, H, T, image_channels / p^2] -> mean [W / (s p), H / (s p), 1 + (T - 1) / 4, z_dim].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // Latent [w, h, T', z_dim] -> video [s p w, s p h, 1 + u (T' - 1), channels].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
    // The same for latent frames numbered from chunk_offset on, with the decoder cache as found.
    ggml_tensor* decode_partial(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t chunk_offset);
    void clear_cache();

    // Output frames per latent frame after the first.
    int temporal_factor() const;
    // Latent frames of one encoder chunk after the first (the encoder's time reduction).
    int encoder_time_reduction() const;

    WanVAEConfig config;
    bool decode_only;
    bool use_conv2d;
    int dec_cache_slots = 0;
    int enc_cache_slots = 0;
    FeatCache dec_feat_cache;
    FeatCache enc_feat_cache;

private:
    ggml_tensor* decode_frames(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t chunk_offset);
    // Forgets the per-graph state of the convolutions before a graph is built.
    void begin_graph();
    std::vector<CausalConv3d*> convs;
};

// The runner. Tests enter reduced widths through the configuration constructor; production takes
// the version's stages with the base widths of the stored first convolutions.
class WanVAERunner : public VAE {
public:
    WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 bool decode_only, int version, std::shared_ptr<DeviceResidencyManager> weight_manager);
    WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                 bool decode_only, int version, std::shared_ptr<DeviceResidencyManager> weight_manager,
                 const WanVAEConfig& config);

    std::string get_desc() override { return "wan_vae"; }
    // Refuses (empty result, last_error failed, a message) a batch above 1, an encode without
    // encoder weights, a size that is not a multiple of the spatial factor and the multi-frame
    // uses the layout cannot run; warns when an encode drops frames after the last 4k + 1.
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::DECODE;
    }
    int default_temporal_tile_frames(VAETemporalDirection) override { return 4; }
    int default_temporal_tile_overlap(VAETemporalDirection) override { return 1; }
    int temporal_output_scale(VAETemporalDirection) override { return ae->temporal_factor(); }
    // Back-to-back tiles (any configured overlap is ignored) carrying the decoder cache; empty when
    // a tile fails. The runner cache is empty before the first tile and after the last.
    tavrin::Tensor<float> _compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                  VAETemporalDirection direction,
                                                  const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(ae->config.z_dim); }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        return moments;
    }
    // Latent normalisation by the channel count's statistics (Ming: the factor 8.0064). A channel
    // count without statistics gives an empty tensor after an error line.
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override;
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    bool decode_only;
    bool use_conv2d = false;
    // False when a weight of the model files cannot be used (the reason is logged).
    bool init_ok = false;
    std::shared_ptr<WanVAE> ae;
    // Tests: called before each tile of a tiled decode with its index; returning false fails it.
    std::function<bool(int)> tile_hook;

private:
    void construct(const TensorStorageMap& tensor_storage_map, const std::string& prefix, bool decode_only,
                   WanVAEConfig config);
    bool check_request(const tavrin::Tensor<float>& z, bool decode_graph);
    tavrin::Tensor<float> normalise(const tavrin::Tensor<float>& latents, bool to_diffusion);
};

}  // namespace tavrin::wan
