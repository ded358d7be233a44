// Element-wise CPU operations as ggml custom operations (CPU backend only): the vector exp, GEGLU,
// SITU and the blocked transposing copy of the transformer blocks, Mish and the channel concatenation of
// the convolutional upscalers. Each replaces a chain of ggml nodes (and the passes over memory
// between them) with one pass; work is split over the graph's threads and a result does not depend
// on the thread count.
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
float tavrin_cpu_gelu_tanh(float x);
// y[j] = GELU(x[j]) for j < n, vectorised as ggml_tavrin_cpu_gelu (x and y may be the same).
void tavrin_cpu_gelu_row(const float* x, float* y, int64_t n);

// GELU (tanh form) in F32 as tavrin_cpu_gelu_tanh, vectorised: x [d0, d1, d2, d3] F32 with
// contiguous rows -> the same shape, contiguous. ggml's GELU reads a half-precision table instead.
// Null when x is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_gelu(struct ggml_context* ctx, struct ggml_tensor* x);

// GEGLU: h [2 D, d1, d2, d3] F32 with contiguous rows -> [D, d1, d2, d3] F32 with
// y[i] = h[i] * gelu_tanh(h[D + i]). Null when h is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_geglu(struct ggml_context* ctx, struct ggml_tensor* h);

// SITU, the gated activation of MOSS-Image's feed-forward blocks, for one hidden value h and its
// gate g: y = ((tanhf(g * 0.25) * 4) * (1 / (expf(-g) + 1))) * (tanhf(h * 0.04) * 25), every
// operation rounded to F32 in this order, with the C library's tanhf and expf (0.04 is the float
// nearest 1/25). A bounded SiLU-like gate times a soft clamp of h to -25..25.
float tavrin_cpu_situ(float h, float g);

// The gated residual x + u * gate in one pass: x and u [C, L, N, 1] F32 of one shape with
// contiguous rows, gate [C, N] F32 with contiguous rows (items any number of bytes apart), the
// rows of item n taking gate[:, n]; each value the rounded product added to x and rounded again
// (ggml's MUL then ADD), so the same bits for any thread count. Null when the operands are not of
// these forms.
struct ggml_tensor* ggml_tavrin_cpu_gated_add(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* u,
                                              struct ggml_tensor* gate);

// SITU over rows: a [w, d1, d2, d3] F32 with contiguous rows holds the hidden half in elements
// 0 .. n-1 of each row and the gate half in n .. 2n-1, n = w / 2 (an odd last element is never
// read) -> [n, d1, d2, d3] F32, contiguous, each value tavrin_cpu_situ(h, g) (so the same bits for
// any thread count). Null when a is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_situ(struct ggml_context* ctx, struct ggml_tensor* a);

// ggml_cont(ctx, ggml_transpose(ctx, x)) for x [A, B, d2, d3] F32 contiguous: [B, A, d2, d3],
// copied in blocks. Null when x is not of this form.
struct ggml_tensor* ggml_tavrin_cpu_transpose(struct ggml_context* ctx, struct ggml_tensor* x);

// Element-wise Mish of the convolutional upscalers: every path (scalar, AVX2, AVX-512) evaluates
// the same formula with the same roundings in the same order, so results have the same bits for
// any thread count and instruction family.
// y[i] = Mish(x[i]) (* gate[i] when gate is not null) over n packed floats. Thread ith of nth.
void tavrin_cpu_mish(const float* x, const float* gate, float* y, int64_t n, int ith, int nth);

// Mish(x) (* gate): x contiguous F32 [W, H, C, N]; gate null or F32 views with packed planes (rows
// and planes without gaps, any stride between channels and items): gate alone of x's shape, or
// gate and gate_tail, which hold the first and the remaining channels (a concatenation read in
// place).
struct ggml_tensor* ggml_tavrin_cpu_mish(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* gate,
                                         struct ggml_tensor* gate_tail);

// Concatenation along dimension dim (0-3) of a and b, both F32 with element stride 4 bytes (any
// other strides) and equal sizes in the other dimensions -> contiguous F32, the values of
// ggml_concat(ctx, a, b, dim), copied by rows.
struct ggml_tensor* ggml_tavrin_cpu_concat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                           int dim);

#ifdef __cplusplus
}
#endif
