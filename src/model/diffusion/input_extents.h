// Shapes of the host tensors the diffusion runners take, in ggml order, for their input checks and
// the messages that name a refused shape.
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

}  // namespace tavrin::diffusion_inputs
