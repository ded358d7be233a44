// VAE: the interface every autoencoder family implements (pixels to latents and back). The engine
// calls, to encode: encode -> encoder_output_to_latents (with its generator) ->
// vae_to_diffusion_latents; to decode: diffusion_to_vae_latents -> adjust_tiling_params -> decode,
// retrying a decode that ran out of memory at smaller tiles (last_error tells it why a call
// failed). The common encode and decode flows live here once: the pixel-range remap, the choice
// between spatial tiles (runtime/tiling), temporal windows (vae_tiling.h) and one whole compute,
// the release of compute buffers, timing and failure messages. A family supplies the graph
// (_compute), its latent conversions and, where it needs to, its own temporal tiling.
//
// Tensors: images [W, H, C, N] in [0, 1], videos [W, H, T, C, N]; latents are W/f x H/f with f the
// spatial scale factor of the runner's version. Graph code folds a fifth dimension into the fourth.
// A VAE is used by one thread at a time (the engine's generation thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "model/vae/vae_tiling.h"
#include "model_version/model_version_traits.h"
#include "tavrin.h"

// Pixels per latent unit of a model version along width and height (its row's autoencoder scale
// factor; 8 for a version without a row).
int vae_spatial_scale_factor(int version);

// The versions whose KL autoencoder is the FLUX.2 one (32 latent channels, 2x2 patching and
// batch-norm latent statistics).
bool tavrin_version_uses_flux2_vae(int version);

class VAE : public GGMLRunner {
public:
    VAE(int version, ggml_backend_t backend, std::string param_prefix,
        std::shared_ptr<DeviceResidencyManager> weight_manager);
    ~VAE() override;

    // Runs the encoder graph on z (decode_graph false) or the decoder graph (true); an empty
    // tensor when the compute fails (last_error says why).
    virtual tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) = 0;
    virtual bool supports_temporal_tiling(VAETemporalDirection direction) {
        (void)direction;
        return false;
    }
    virtual int default_temporal_tile_frames(VAETemporalDirection direction) {
        (void)direction;
        return 4;
    }
    virtual int default_temporal_tile_overlap(VAETemporalDirection direction) {
        (void)direction;
        return 1;
    }
    // Output frames per input frame step of the decoder.
    virtual int temporal_output_scale(VAETemporalDirection direction) {
        (void)direction;
        return 1;
    }
    // The generic tiled run: decodes overlapping groups of latent frames and cross-fades them;
    // never tiles an encode in time.
    virtual tavrin::Tensor<float> _compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                          VAETemporalDirection direction,
                                                          const VAETemporalTilingConfig& config);
    // Channels of what encode returns for an input of input_channels.
    virtual int get_encoder_output_channels(int input_channels) = 0;
    virtual tavrin_tiling_params_t adjust_tiling_params(tavrin_tiling_params_t params) { return params; }
    // The common flows (encode_tiled / decode_tiled with the compute buffers released): an empty
    // tensor after "vae encode compute failed" / "vae decode compute failed" on failure.
    virtual tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                         bool circular_x, bool circular_y);
    virtual tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                         bool decode_video, bool circular_x, bool circular_y, bool silent);
    virtual tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                            std::shared_ptr<RNG> rng) = 0;
    virtual tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) = 0;
    virtual tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void set_conv2d_scale(float scale) { (void)scale; }
    // The scale between the autoencoder's latents and the network's (diffusion latent = (latent -
    // shift) * scale) and its replacement. Not overridden: 0, and the replacement is ignored.
    virtual float latent_scale() const { return 0.0f; }
    virtual void set_latent_scale(float scale) { (void)scale; }
    // True when the autoencoder carries per-channel latent statistics (apply_latent_statistics).
    // Not overridden: false.
    virtual bool has_latent_statistics() const { return false; }
    // (x - mean) / std per latent channel (normalize) or x std + mean; empty after an error. Not
    // overridden: empty.
    virtual tavrin::Tensor<float> apply_latent_statistics(int n_threads, const tavrin::Tensor<float>& x,
                                                          bool normalize) {
        (void)n_threads;
        (void)x;
        (void)normalize;
        return {};
    }

    // Encode: pixels in [0, 1] (remapped to [-1, 1] when remap_pixel_range), whole or in spatial
    // tiles when params.enabled. The circular flags make the output tileable; without spatial
    // tiling the runner's own circular settings apply.
    tavrin::Tensor<float> encode_tiled(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                       bool circular_x, bool circular_y, bool free_compute_buffer);
    // Decode: a non-finite decoder output is a failure; with remap_pixel_range the pixels are
    // mapped back to [0, 1] and clamped.
    tavrin::Tensor<float> decode_tiled(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                       bool decode_video, bool circular_x, bool circular_y, bool silent,
                                       bool free_compute_buffer);

    // Tile size of both axes in latent units and the clamped overlap, for a latent of
    // latent_w x latent_h; false after an error line when the settings cannot be used.
    bool resolve_tile_sizes(int* tile_w, int* tile_h, float* overlap, const tavrin_tiling_params_t& params,
                            int64_t latent_w, int64_t latent_h);
    // One spatially tiled encode (input pixels, output_w x output_h the latent size) or decode
    // (input latent, output the pixel size). An axis that needs several tiles gets a wrapping tile
    // grid when circular output is asked for; an axis one tile covers gets circular padding in the
    // convolutions instead. The runner's circular flags are restored on every path.
    tavrin::Tensor<float> tiled_compute(const tavrin::Tensor<float>& input, int n_threads, int output_w, int output_h,
                                        int scale, int tile_w, int tile_h, float overlap, bool circular_x,
                                        bool circular_y, bool decode_graph, const tavrin_tiling_params_t& params,
                                        const char* error_message, bool silent);
    // Whole input, or temporal windows when params.temporal_tiling is set, the input is a video of
    // more than one frame and the family supports it for the direction (a warning otherwise).
    tavrin::Tensor<float> compute_with_temporal_tiling(int n_threads, const tavrin::Tensor<float>& x,
                                                       VAETemporalDirection direction,
                                                       const tavrin_tiling_params_t& params);

    int version;
    std::string param_prefix;
    bool remap_pixel_range = true;  // encode maps [0, 1] to [-1, 1]; decode maps back and clamps
};

// Space to depth: [W, H, C, N] -> [W/p, H/p, C*p*p, N]; channel c*p*p + oy*p + ox holds channel c
// at offset (ox, oy) of each p x p patch. x itself for p == 1; groups is not used.
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t groups = 1);
// Depth to space, the inverse: [w, h, K, N] -> [w*p, h*p, K/(p*p), N]. x itself for p == 1.
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t groups = 1);
