// Fused elementwise operations of the transformer blocks on the CPU backend, as ggml custom
// operations: each replaces a chain of ggml nodes (and the passes over memory between them) with
// one pass per row. Rows are split over the graph's threads; a row's result does not depend on
// the thread count.
#pragma once

#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// y[j] = exp(x[j]) for j < n with the kernels' vector exp (relative error ~2e-7; arguments below
// -87.3 give 0). Exposed for tests.
void tavrin_cpu_vec_exp(const float* x, float* y, int64_t n);

// y[j] = exp(x[j]) with the attention's softmax exp, for x[j] <= 0 (relative error below 5e-7 for
// x > -16; arguments below -87.3, -inf and NaN give 0). Exposed for tests.
void tavrin_cpu_vec_softmax_exp(const float* x, float* y, int64_t n);

// GELU with the tanh approximation: 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))), computed in
// F32 as x / (1 + exp(-2 sqrt(2/pi) (x + 0.044715 x^3))).
float tavrin_gelu_tanh(float x);

// GEGLU: h [2 D, d1, d2, d3] F32 with contiguous rows -> [D, d1, d2, d3] F32 with
// y[i] = h[i] * gelu_tanh(h[D + i]). Null when h is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_geglu(struct ggml_context* ctx, struct ggml_tensor* h);

// ggml_cont(ctx, ggml_transpose(ctx, x)) for x [A, B, d2, d3] F32 contiguous: [B, A, d2, d3],
// copied in blocks. Null when x is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_transpose(struct ggml_context* ctx, struct ggml_tensor* x);

// LayerNorm over rows: x [C, d1, d2, d3] F32 with contiguous rows; w and b (optional) [C] F32,
// contiguous. y = (x - mean) / sqrt(var + eps) * w + b (biased variance). Null when the operands
// are not of these forms.
struct ggml_tensor* ggml_tavrin_cpu_layer_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               struct ggml_tensor* b, float eps);

#ifdef __cplusplus
}
#endif
