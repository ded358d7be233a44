// Rotary embeddings of attention queries and keys on the CPU, as a ggml custom operation (CPU
// backend only): the per-head RMS norm, the rotation of the first dimensions of every head in split
// halves and the move of the heads outward, in one pass, where the graph would otherwise normalise,
// permute, rotate half by half and concatenate. A result does not depend on the thread count or the
// instruction family.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// One head: v [d] -> y [d] (y must not overlap v): u = v / sqrt(mean(v^2) + eps), times w[j] when
// w is given; then for j < r the pair (u_j, u_{j + r}) becomes (u_j c_j - u_{j + r} s_j,
// u_j s_j + u_{j + r} c_j); values 2r .. d - 1 pass. 2r <= d. The sum of squares runs in 16 lanes
// in a fixed order.
void tavrin_cpu_head_norm_rope_row(const float* v, float* y, int64_t d, const float* w, float eps, const float* cos,
                                   const float* sin, int64_t r);

// The same as a graph operation: x [D, H, L, 1] F32 with contiguous rows (other strides free: a
// view of a fused q/k/v product), w [D] F32 contiguous or null, pe F32 contiguous [2, 2, R, L], the
// rotation matrices (cos, -sin, sin, cos) of every token and frequency, 2R <= D; or pe null for no
// rotation. Result contiguous [D, L, H, 1] F32: the per-head layout the attention takes. Null when
// the operands are not of these forms.
struct ggml_tensor* ggml_tavrin_cpu_head_norm_rope(struct ggml_context* ctx, struct ggml_tensor* x,
                                                   struct ggml_tensor* w, struct ggml_tensor* pe, float eps);

#ifdef __cplusplus
}
#endif
