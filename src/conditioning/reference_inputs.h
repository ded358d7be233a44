// What a conditioner is told about the reference images of a request: how they are handled
// (RefImageParams: whether the vision-language encoder sees them, whether their latents reach the
// diffusion network, how their tokens are numbered and how they are resized; the pipeline resolves
// it per request, see pipeline/ref_image_params.h) and the MiniMax-H3 reference media.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"

struct RefImageParams {
    bool pass_to_vlm = false;
    bool pass_to_dit = true;
    int32_t ref_index_mode = 0;            // tavrin::rope::RefIndexMode: 0 fixed, 1 increase, 2 decrease
    bool force_ref_timestep_zero = false;  // honoured by Krea2 only
    bool resize_before_vae = true;
    int32_t vae_input_max_pixels = -1;  // below 1: the pipeline's default cap
    int32_t vlm_resize_mode = 2;        // 0 none, 1 longest_side, 2 area
    int32_t vlm_min_size = -1;          // below 1: the conditioner's family default
    int32_t vlm_max_size = -1;
    bool resize_vae_to_target = false;  // set by presets only

    bool operator==(const RefImageParams&) const = default;
};

namespace tavrin {

// One MiniMax-H3 reference medium for the conditioner: frames with their times in seconds.
struct ReferenceMedia {
    int32_t kind = 0;                           // 0 image, 1 video (with or without audio), 2 audio clip
    std::vector<tavrin::Tensor<float>> frames;  // [W, H, C, 1] each
    std::vector<float> times;                   // one per frame
};

}  // namespace tavrin
