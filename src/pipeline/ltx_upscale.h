// The LTX latent spatial upscale of the video pipeline: the sampled latent's video part leaves the
// autoencoder's normalisation, runs once through the latent upsampler (its file joins the model
// sources and its weights are registered only for that call) and comes back normalised, with the
// unchanged audio packed behind it again; then the refine conditioning encodes the start and end
// images again at the new size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "model_manager.h"
#include "pipeline/prepared_latents.h"
#include "pipeline/request.h"
#include "tavrin.h"

class TavrinGGML;

namespace tavrin::pipeline {

// What the upscale needs of an engine; tests fill it with their own manager and statistics.
struct LatentUpscaleHost {
    std::shared_ptr<ModelManager> manager;
    ggml_backend_t runtime = nullptr;  // the upscaler module's compute and weight backends
    ggml_backend_t params = nullptr;
    uint64_t max_graph_bytes = 0;
    int n_threads = 1;
    int64_t video_channels = 128;
    // The autoencoder's latent statistics: x std + mean (normalize false) or (x - mean) / std.
    // Empty on failure.
    std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&, bool normalize)> statistics;
};

// The latent (video channels, then packed audio of `audio_latent_frames` frames) upscaled by the
// upsampler file at `model_path`; empty after a logged failure. Whatever the outcome, the manager's
// registrations and sources afterwards are those before: a file already among them stays, one this
// call added is removed.
tavrin::Tensor<float> upscale_ltx_latent(const LatentUpscaleHost& host, const std::string& model_path,
                                         const tavrin::Tensor<float>& latent, int audio_latent_frames);

// The same on the engine's manager, upscaler backends and autoencoder.
tavrin::Tensor<float> upscale_ltx_spatial_video_latent(TavrinGGML* engine, const std::string& model_path,
                                                       const tavrin::Tensor<float>& latent, int audio_latent_frames);

// The refine pass's conditioning after an upscale: the start image (and the end image) of
// `params` encoded again at the upscaled size and written into `latent` (the end image where the
// first pass appended its keyframe, whose positions go to `positions`) under a mask of 0 there
// (`mask`, over the packed audio planes too). Without either image mask and positions stay empty.
// False after a logged failure.
bool apply_ltxv_refine_conditioning(TavrinGGML* engine, const tavrin_vid_gen_params_t& params,
                                    const GenerationRequest& upscaled, const PreparedLatents& latents,
                                    tavrin::Tensor<float>& latent, tavrin::Tensor<float>& mask,
                                    tavrin::Tensor<float>& positions);

}  // namespace tavrin::pipeline
