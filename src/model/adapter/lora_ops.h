// Graph operations of the LoRA adapters: the product of low-rank factors laid out like the weight
// they change, and the input-side product with a Kronecker-factored weight (LoKr) that never forms
// the full matrix.
//
// Both functions check the shapes of their operands first and return null with `error` set when
// they do not fit: the factors come from LoRA files, so a bad shape is a user error, never an
// assertion inside the tensor library.
#pragma once

#include <string>

#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin::lora_ops {

// W = up · down (· mid), laid out like the weight they change. The factors come as contiguous
// matrices (the caller flattens them by their stored shapes):
//   down F32 [K, r] (K = in for a linear layer, kw * kh * in for a convolution), up F32 [r, out]
//     -> F32 [K, out]
//   with a Tucker core: down F32 [in, r_d], mid F32 [kw, kh, r_d, r_u], up F32 [r_u, out]
//     -> F32 [kw, kh, in, out]; W[.., i, o] = sum over a, b of up[a, o] mid[.., b, a] down[i, b]
// The caller reshapes the result to the weight's shape. Null when the factors do not chain.
ggml_tensor* merge_lora(ggml_context* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid, std::string* error);

// The two factors of a LoKr weight W = W1 ⊗ W2: each given whole or as a product a · b of an
// output-side factor a and an input-side factor b (the stored lokr_*_a / lokr_*_b tensors), as
// contiguous matrices [in, out] ([a_in, r] for w1b, [r, a_out] for w1a), except that for a
// convolution W2 keeps its kernel: w2 [kw, kh, c_in, c_out] or w2b [kw, kh, c_in, r].
struct LokrFactors {
    ggml_tensor* w1 = nullptr;
    ggml_tensor* w1a = nullptr;
    ggml_tensor* w1b = nullptr;
    ggml_tensor* w2 = nullptr;
    ggml_tensor* w2a = nullptr;
    ggml_tensor* w2b = nullptr;
};

// The output extents (a_out, c_out) and input extents (a_in, c_in) of the two factors, checked for
// consistency; false with `error` set when a factor is missing or the pair does not chain. For a
// convolution W2 may carry a spatial kernel; its input extent is then its channel count.
bool lokr_extents(const LokrFactors& f, bool is_conv, int64_t& a_out, int64_t& a_in, int64_t& c_out, int64_t& c_in,
                  std::string* error);

// y = (x · (W1 ⊗ W2)ᵀ) * scale without the Kronecker product: input feature j = u * c_in + v,
// output feature p * c_out + q.
//   Linear:      x F32 [a_in * c_in, ...]  -> F32 [a_out * c_out, ...]
//   Convolution: x F32 [W, H, a_in * c_in, N] -> F32 [OW, OH, a_out * c_out, N] (W2 the spatial
//                kernel run with the layer's settings, W1 mixing the channel groups)
// Null, with `error` set, when the factors do not fit x.
ggml_tensor* lokr_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, const LokrFactors& f, bool is_conv,
                          const WeightAdapter::ForwardParams::conv2d_params_t& conv, float scale, std::string* error);

}  // namespace tavrin::lora_ops
