// The high-resolution pass of the image pipeline ("hires fix"): every sampled latent is enlarged
// to the request's hires target and sampled once more over the tail of a sigma schedule, so that
// detail is added at the large size without composing the picture there.
//
// The enlargement works on the latent (six resamplers) or on decoded pixels (Lanczos, nearest, or
// an upscaler network followed by nearest to the exact size) with a new encode. Inputs of the
// first pass that depend on the generation size (the concat latents of inpainting, Instruct-Pix2Pix
// and control-latent models, the ControlNet hint, the denoise mask) are rebuilt for the hires size.
#pragma once

#include <vector>

#include "core/tensor/tensor.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/prepared_latents.h"
#include "pipeline/ref_image_params.h"
#include "pipeline/request.h"
#include "tavrin.h"

class UpscalerGGML;

namespace tavrin::pipeline {

// The latent enlarged to request.hires' target size, ready for sampling. `upscaler` is needed
// (non-null, loaded) for TAVRIN_HIRES_UPSCALER_MODEL only. Empty after a logged failure.
tavrin::Tensor<float> apply_hires_fix(TavrinGGML* engine, const tavrin::Tensor<float>& latent,
                                      const GenerationRequest& request, UpscalerGGML* upscaler);

// The pass over a batch: `latents` (first-pass results, in batch order) are replaced by their
// refined, larger latents. `first_pass` holds the arguments the first pass sampled with; the pass
// takes them with its own latent, noise, sigmas, mask and size-dependent inputs. Latent i is
// sampled with both engine generators seeded with request.seed + i. False after a logged failure
// (the latents are then left as they were).
bool run_hires_pass(TavrinGGML* engine, const tavrin_img_gen_params_t& params, const GenerationRequest& request,
                    const SamplePlan& plan, const PreparedLatents& prepared, const RefImageParams& ref_params,
                    const TavrinGGML::SampleArgs& first_pass, std::vector<tavrin::Tensor<float>>& latents);

}  // namespace tavrin::pipeline
