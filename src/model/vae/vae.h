// VAE: the interface every autoencoder family implements (pixels to latents and back). The engine
// calls, to encode: encode -> encoder_output_to_latents (with its generator) ->
// vae_to_diffusion_latents; to decode: diffusion_to_vae_latents -> adjust_tiling_params -> decode,
// retrying a failed decode at smaller tiles from last_error. The common encode and decode flows
// (pixel-range remap, timing, failure messages, releasing compute buffers) live here once; a family
// supplies the graph (_compute) and its latent conversions.
//
// Tensors: images [W, H, C, N] in [0, 1], videos [W, H, T, C, N]; latents are W/f x H/f with f the
// spatial scale factor of the runner's version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/ggml_runner.h"
#include "core/rng.h"
#include "core/tensor.h"
#include "tavrin.h"

enum class VAETemporalDirection : int32_t {
    ENCODE = 0,
    DECODE = 1,
};

// One temporally tiled run: latent frames per tile and frames shared by consecutive tiles.
struct VAETemporalTilingConfig {
    int32_t tile_frames = 4;
    int32_t overlap = 1;
};

// Pixels per latent unit of a model version along width and height (8 outside 20..56).
int vae_spatial_scale_factor(int version);

class VAE : public GGMLRunner {
public:
    VAE(int version, ggml_backend_t backend, std::string param_prefix,
        std::shared_ptr<DeviceResidencyManager> weight_manager);
    ~VAE() override;

    // Runs the encoder graph on z (decode_graph false) or the decoder graph (true).
    virtual tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) = 0;
    virtual bool supports_temporal_tiling(VAETemporalDirection direction) { return false; }
    virtual int default_temporal_tile_frames(VAETemporalDirection direction) { return 4; }
    virtual int default_temporal_tile_overlap(VAETemporalDirection direction) { return 1; }
    // Output frames per input frame step.
    virtual int temporal_output_scale(VAETemporalDirection direction) { return 1; }
    virtual tavrin::Tensor<float> _compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                          VAETemporalDirection direction,
                                                          const VAETemporalTilingConfig& config);
    // Channels of what encode returns for an input of input_channels.
    virtual int get_encoder_output_channels(int input_channels) = 0;
    virtual tavrin_tiling_params_t adjust_tiling_params(tavrin_tiling_params_t params) { return params; }
    // The common flows: empty tensors (after "vae encode compute failed" / "vae decode compute
    // failed") on failure, with last_error kept for the caller's retry.
    virtual tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                         bool circular_x, bool circular_y);
    virtual tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                         bool decode_video, bool circular_x, bool circular_y, bool silent);
    virtual tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                            std::shared_ptr<RNG> rng) = 0;
    virtual tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) = 0;
    virtual tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void set_conv2d_scale(float scale) {}

    // Tile size of both axes in latent units and the clamped overlap, for a latent of
    // latent_w x latent_h; false after an error line when the settings cannot be used.
    bool resolve_tile_sizes(int* tile_w, int* tile_h, float* overlap, const tavrin_tiling_params_t& params,
                            int64_t latent_w, int64_t latent_h);

    int version;
    std::string param_prefix;
    bool remap_pixel_range = true;  // encode maps [0, 1] to [-1, 1]; decode maps back and clamps
};
