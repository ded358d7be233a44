// The reference latents of a call (the edit images a network reads beside its noisy latent): the
// ones a call passes when it enables them, and the check that each is one latent of the network's
// channels. The families that join reference tokens to the image tokens (Qwen-Image and the
// networks built on its blocks, Krea2, ...) share these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/model.h"

namespace tavrin::diffusion_inputs {

// DiffusionParams::ref_latents when the call sets ref_latents_enabled, otherwise none.
inline const std::vector<tavrin::Tensor<float>>& enabled_ref_latents(const DiffusionParams& params) {
    static const std::vector<tavrin::Tensor<float>> none;
    return params.ref_latents != nullptr && params.ref_latents_enabled ? *params.ref_latents : none;
}

// Why a reference latent cannot join a latent of `channels` channels, or empty: each must be one
// latent [W_r, H_r, channels, 1] of at most four dimensions.
//   "a reference latent [8, 8, 4, 1] does not have the latent's 16 channels"
//   "a reference latent [8, 8, 16, 2] is not one latent (batch 1)"
inline std::string ref_latents_problem(const std::vector<tavrin::Tensor<float>>& refs, int64_t channels) {
    for (const auto& ref : refs) {
        const std::vector<int64_t> re = ggml_extents(ref);
        if (ref.empty() || ref.dim() > 4 || re[3] != 1) {
            return "a reference latent " + shape_text(re) + " is not one latent (batch 1)";
        }
        if (re[2] != channels) {
            return "a reference latent " + shape_text(re) + " does not have the latent's " + std::to_string(channels) +
                   " channels";
        }
    }
    return "";
}

}  // namespace tavrin::diffusion_inputs
