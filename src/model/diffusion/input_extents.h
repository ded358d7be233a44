// Shapes of the host tensors the diffusion runners take, in ggml order, for their input checks and
// the messages that name a refused shape; the checks of a call's latent, timestep and text context
// that the runners share, each giving the reason a call is refused ("" when the input fits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace tavrin::diffusion_inputs {

// ggml extents of a host tensor: ranks 1..4 as they are, a fifth extent folded into the fourth.
inline std::vector<int64_t> ggml_extents(const tavrin::Tensor<float>& t) {
    std::vector<int64_t> ne(4, 1);
    const auto& s = t.shape();
    for (size_t i = 0; i < s.size() && i < 4; ++i) {
        ne[i] = s[i];
    }
    if (s.size() == 5) {
        ne[3] *= s[4];
    }
    return ne;
}

// "[a, b, c, d]"
inline std::string shape_text(const std::vector<int64_t>& ne) {
    std::string s = "[";
    for (size_t i = 0; i < ne.size(); ++i) {
        if (i != 0) {
            s += ", ";
        }
        s += std::to_string(ne[i]);
    }
    return s + "]";
}

// Present, with 1 to `max_rank` dimensions.
inline bool has_rank(const tavrin::Tensor<float>& t, int64_t max_rank = 5) {
    return !t.empty() && t.dim() >= 1 && t.dim() <= max_rank;
}

// One item of `channels` channels, given the input's ggml extents `xe`. `noun` names the input in
// the message ("latent", or "image" for the pixel-space networks):
//   "the latent holds a batch of 2; the network takes one latent per call"
//   "the latent [64, 64, 8, 1] does not have the network's 16 channels"
inline std::string single_latent_problem(const std::vector<int64_t>& xe, int64_t channels,
                                         const std::string& noun = "latent") {
    if (xe[3] != 1) {
        return "the " + noun + " holds a batch of " + std::to_string(xe[3]) + "; the network takes one " + noun +
               " per call";
    }
    if (xe[2] != channels) {
        return "the " + noun + " " + shape_text(xe) + " does not have the network's " + std::to_string(channels) +
               " channels";
    }
    return "";
}

// 1 to 5 dimensions ("the latent must have 1 to 5 dimensions, not 6"), then single_latent_problem.
// `extents` (may be null) receives the ggml extents of a latent that has the dimensions.
inline std::string latent_problem(const tavrin::Tensor<float>& x, int64_t channels,
                                  std::vector<int64_t>* extents = nullptr, const std::string& noun = "latent") {
    if (!has_rank(x)) {
        return "the " + noun + " must have 1 to 5 dimensions, not " + std::to_string((int64_t)x.dim());
    }
    const std::vector<int64_t> xe = ggml_extents(x);
    if (extents != nullptr) {
        *extents = xe;
    }
    return single_latent_problem(xe, channels, noun);
}

// "one timestep per call is required, got 2"
inline std::string timestep_problem(const tavrin::Tensor<float>& timesteps) {
    if (!has_rank(timesteps) || timesteps.numel() != 1) {
        return "one timestep per call is required, got " + std::to_string((int64_t)timesteps.numel());
    }
    return "";
}

// The context a call's text condition gives, a context of `width` features per token, at least one
// token and one item: "a text context is required", or "the context [8, 3, 1, 1] does not fit:
// width 16, at least one token, one item" (`width_detail` stands after the width, as in
// "width 16 (4 layers of 4)"). `extents` (may be null) receives the context's ggml extents.
inline std::string context_problem(const tavrin::Tensor<float>& context, int64_t width,
                                   const std::string& width_detail = "", std::vector<int64_t>* extents = nullptr) {
    if (!has_rank(context)) {
        return "a text context is required";
    }
    const std::vector<int64_t> ce = ggml_extents(context);
    if (extents != nullptr) {
        *extents = ce;
    }
    if (ce[0] != width || ce[1] < 1 || ce[2] != 1 || ce[3] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + std::to_string(width) + width_detail +
               ", at least one token, one item";
    }
    return "";
}

}  // namespace tavrin::diffusion_inputs
