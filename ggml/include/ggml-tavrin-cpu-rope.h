// Rotary embeddings of attention queries and keys on the CPU, as ggml custom operations (CPU
// backend only), where the graph would otherwise permute, rotate pair by pair or half by half,
// and concatenate. Two forms:
//
// ROPE_APPLY (the DiT families): every value pair of a token is multiplied by that token's 2x2
// matrix from a precomputed table, and the heads move next to the batch, the layout the attention
// takes.
//
// x [D, H, L, B] F32 with any strides (D values per head, H heads, L tokens, B batch items, D even);
// pe [2, 2, D / 2, L] F32 with any strides, P(c, r) = pe[c, r, j, l] the matrix of pair j of token
// l, used as stored (the program's tables hold [[cos, -sin], [sin, cos]]: P(0,0) = cos,
// P(1,0) = -sin, P(0,1) = sin, P(1,1) = cos). Result [D, L, H * B] F32, contiguous: source row
// (h, l, b) becomes row l + L (h + H b). For the pair (a, b):
//   interleaved (values 2j, 2j + 1): y0 = fma(a, P(0,0), b P(1,0)), y1 = fma(a, P(0,1), b P(1,1));
//   split halves (values j, j + D / 2): y0 = fma(a, P(0,0), -(b P(0,1))), y1 = fma(a, P(0,1), b P(0,0)),
// each inner product rounded to F32 before the fused multiply-add. Every instruction family and
// thread count gives the same bits.
//
// The head norm and rotation (the MiniMax-H3 decoder): the per-head RMS norm, the rotation of the
// first dimensions of every head in split halves and the move of the heads outward, in one pass. A
// result does not depend on the thread count or the instruction family.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Why ggml_tavrin_cpu_rope_apply refuses these operands (the failed condition), or null.
const char* ggml_tavrin_cpu_rope_apply_refusal(const struct ggml_tensor* x, const struct ggml_tensor* pe);

// The node "ROPE_APPLY" (a ggml custom operation); null when the operands are refused.
struct ggml_tensor* ggml_tavrin_cpu_rope_apply(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* pe,
                                               bool interleaved);

// One row: y[0..d) from x[0..d) (element stride x_stride floats) and the pair matrices of one
// token, P(c, r) of pair j at pe[j * pe_pair + c * pe_c + r * pe_r] (strides in floats). Exposed
// for tests and benchmarks.
void tavrin_cpu_rope_apply_row(const float* x, int64_t x_stride, const float* pe, int64_t pe_c, int64_t pe_r,
                               int64_t pe_pair, float* y, int64_t d, bool interleaved);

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
