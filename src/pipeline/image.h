// The image pipeline: one tavrin_img_gen_params_t becomes a batch of RGB images. Every mode
// (text-to-image, image-to-image, inpainting, edits with reference images, ControlNet) runs the
// same stages in this order:
//
//   request and sample plan (request.h) -> input preprocessing (runtime/image_preprocess.h)
//   -> LoRAs -> latents: init, mask, control, references, concat (prepare_image_latents)
//   -> conditions: prompt, negative, image guidance (prepare_conditioning)
//   -> per batch image: noise from seed + i, one sampling run (TavrinGGML::sample)
//   -> optional high-resolution pass over every latent (image_hires.h)
//   -> decoding into images (decode_latents)
//
// It runs on the caller's thread inside the engine's generation guard. Each stage reports failure
// by an empty result after logging why; the pipeline then returns false with no images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "core/tensor/tensor.h"
#include "pipeline/prepared_latents.h"
#include "pipeline/ref_image_params.h"
#include "pipeline/request.h"
#include "tavrin.h"

class TavrinGGML;

namespace tavrin::pipeline {

// Externally computed conditioning rows of a request (MOSS-Image and Qwen Image 2.1): manifest
// paths and the reference images the rows splice in. A null positive manifest means none.
struct ExternalConditioningRequest {
    const char* positive_manifest = nullptr;
    const char* negative_manifest = nullptr;
    const tavrin_media_reference_t* references = nullptr;
    int32_t reference_count = 0;
};

// The whole pipeline. Outputs are cleared first; on success *images_out receives a malloc'd array
// of *image_count_out images (release with free_tavrin_images), or the images are freed at once
// when images_out is null. `external` may be null.
bool generate_image(TavrinGGML* engine, const tavrin_img_gen_params_t* params, tavrin_image_t** images_out,
                    int* image_count_out, const ExternalConditioningRequest* external);

// The latents of an image request: init latent (zero, or the encoded init image), the cut sigma
// schedule of image-to-image, the latent denoise mask, the control image, the reference images and
// latents, and the concat latents of inpainting and edit models. No value after a logged failure.
std::optional<PreparedLatents> prepare_image_latents(TavrinGGML* engine, const tavrin_img_gen_params_t& params,
                                                     GenerationRequest& request, SamplePlan& plan,
                                                     const RefImageParams& ref_params);

// The image with `channels` channels: 1 -> 4 repeats grey and adds opaque alpha, 3 -> 4 adds alpha,
// 4 -> 3 drops alpha; equal counts and an empty tensor pass unchanged. Other combinations throw
// "cannot convert image tensor from %lld to %d channels".
tavrin::Tensor<float> ensure_image_tensor_channels(tavrin::Tensor<float> image, int channels);

// The MOSS-Image inpainting mask: rounded (halves to even), grown by a 6 x 6 window, resized to the
// latent grid (any-touch for noise_mask, bilinear otherwise). In "upstream" mode (noise_mask false)
// the masked pixels of `image` become neutral grey. Throws std::invalid_argument on a mismatch of
// shapes or a mask value outside [0, 1].
tavrin::Tensor<float> prepare_moss_inpaint_mask(tavrin::Tensor<float>& image, const tavrin::Tensor<float>& mask,
                                                int vae_scale_factor, bool noise_mask);

// The three conditions of a sampling run; uncond and img_cond may be empty.
struct ImageConditions {
    TavrinCondition cond;
    TavrinCondition uncond;
    TavrinCondition img_cond;
};

std::optional<ImageConditions> prepare_conditioning(TavrinGGML* engine, const tavrin_img_gen_params_t& params,
                                                    GenerationRequest& request, const SamplePlan& plan,
                                                    PreparedLatents& latents, const RefImageParams& ref_params,
                                                    const TavrinCondition* external_cond,
                                                    const TavrinCondition* external_uncond);

// False (after "<label> conditioning ... contains nonfinite values; generation stopped") when the
// context, the vector, a reference latent or an extra context holds NaN or infinity.
bool check_conditioning_finite(const char* label, const TavrinCondition& condition);

// Decodes the latents in batch order into a malloc'd image array (one image per latent; per layer
// or frame for layered and AnimateDiff latents), with the optional "finish_black" stretch of
// `extra_sample_args`. Null after a logged failure, and after a TAVRIN_CANCEL_ALL between decodes
// (cancelling everything returns no images anywhere in the pipeline).
tavrin_image_t* decode_latents(TavrinGGML* engine, const GenerationRequest& request,
                               const std::vector<tavrin::Tensor<float>>& latents, int* image_count_out,
                               const char* extra_sample_args);

// The black-point stretch of one RGB image [W, H, 3, 1] in place: the luminance bin at which 1 %
// of the pixels is reached, minus `finish_black`, is the black point h; with 0 < h < 1 every value
// becomes (v - h) / (1 - h). Images of other channel counts are left alone.
void apply_finish_black(tavrin::Tensor<float>& image, float finish_black);

}  // namespace tavrin::pipeline
