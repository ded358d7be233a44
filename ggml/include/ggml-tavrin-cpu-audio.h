// CPU operations of the audio vocoders and autoencoders: the periodic (snake) activations of 1-D
// signals in one pass, the alias-free snake activation (2x upsampling, snake, low-pass and
// decimation) in one pass over each channel, in place of the chain of pads, concatenations,
// convolutions and element-wise nodes it otherwise takes, and the overlap-add that makes a
// transposed convolution of a matrix product. sin^2 is evaluated by one range
// reduction and polynomial (absolute error below 2e-7 for |a x| up to 1e5) with explicit fused
// multiply-adds in a fixed order: results have the same bits for any thread count and every
// instruction family (scalar, AVX2, AVX-512). Graph operations run on the CPU backend only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// sin^2(t), as the kernels compute it. Exposed for tests.
float tavrin_cpu_sin2(float t);

// Snake of one signal row: y[i] = x[i] + sin^2(a x[i]) * inv over n floats (inv = 1 / (b + eps)).
void tavrin_cpu_snake_row(const float* x, float* y, int64_t n, float a, float inv);

// Snake activation of x [T, C, N] (F32, packed rows, any strides between rows) -> contiguous
// [T, C, N]: y = x + sin^2(a_c x) / (b_c + eps) per channel c, with a_c = exp(alpha[c]) and
// b_c = exp(beta[c]) when log_params (SnakeBeta with log-scale parameters), else a_c = alpha[c]
// and b_c = beta[c]; beta null means b_c = a_c (the plain snake). alpha and beta are F32 with C
// elements (any shape).
struct ggml_tensor* ggml_tavrin_cpu_snake(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* alpha,
                                          struct ggml_tensor* beta, float eps, bool log_params);

// The alias-free snake activation of x [T, C, N] (F32, packed rows, any strides between rows) ->
// contiguous [T, C, N], per channel c with a_c = exp(alpha[c]), b_c = exp(beta[c]):
//   1. replicate-pad x by 5 samples on each side, transposed convolution with the 12 taps of
//      up_filter at stride 2, times 2, cut 15 samples at each end: u, 2T samples;
//   2. s = u + sin^2(a_c u) / (b_c + eps);
//   3. replicate-pad s by 5 samples before and 6 after, 12-tap low-pass with down_filter at
//      stride 2: T samples.
// up_filter and down_filter hold 12 elements each (F32 or F16, any shape); alpha and beta F32
// with C elements.
struct ggml_tensor* ggml_tavrin_cpu_antialias_snake(struct ggml_context* ctx, struct ggml_tensor* x,
                                                    struct ggml_tensor* up_filter, struct ggml_tensor* down_filter,
                                                    struct ggml_tensor* alpha, struct ggml_tensor* beta, float eps);

// The overlap-add of a transposed 1-D convolution computed as a product: cols [C_out K, T] F32
// (contiguous; row co K + k holds kernel tap k of output channel co for every input position) ->
// y [L, C_out] F32 with L = (T - 1) stride + K - 2 padding,
//   y[n, co] = bias[co] + sum over t, k with t stride + k - padding = n of cols[co K + k, t],
// the terms added in the order of t. bias F32 [C_out] or null.
struct ggml_tensor* ggml_tavrin_cpu_col2im_1d(struct ggml_context* ctx, struct ggml_tensor* cols,
                                              struct ggml_tensor* bias, int64_t out_channels, int kernel, int stride,
                                              int padding);

#ifdef __cplusplus
}
#endif
