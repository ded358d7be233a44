// CPU norms as ggml custom operations (CPU backend only): group norm with its affine transform
// and SiLU in one pass, layer norm over rows (the transformer blocks), and layer norm over the
// channels of every pixel (the convolutional upscalers). A result does not depend on the thread
// count.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// GroupNorm over the channels of x [spatial, C, N] split as ggml_group_norm splits them
// (ceil(C / groups) channels a group, the last group shorter), then y * w[c] + b[c] when w and b
// are given (both or neither) and SiLU when asked. Statistics in double. y may be x. Thread ith of
// nth takes whole (group, batch item) pairs.
void tavrin_cpu_group_norm(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch, const float* w,
                           const float* b, int groups, float eps, bool silu, int ith, int nth);
// The same as a graph operation (CPU backend only): x [W, H, C, N] F32 contiguous, w and b F32 [C]
// or null. inplace writes over x (a view of it comes back); only for an x no later node reads.
struct ggml_tensor* ggml_tavrin_cpu_group_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               struct ggml_tensor* b, int groups, float eps, bool silu, bool inplace);
// The same with one mean and variance per group over all N items together (the frames of a video
// laid out as the batch: a group's statistics span every frame), applied to every item.
void tavrin_cpu_group_norm_pooled(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch,
                                  const float* w, const float* b, int groups, float eps, bool silu, int ith, int nth);
struct ggml_tensor* ggml_tavrin_cpu_group_norm_pooled(struct ggml_context* ctx, struct ggml_tensor* x,
                                                      struct ggml_tensor* w, struct ggml_tensor* b, int groups,
                                                      float eps, bool silu, bool inplace);

// LayerNorm over rows: x [C, d1, d2, d3] F32 with contiguous rows; w and b (optional) [C] F32,
// contiguous. y = (x - mean) / sqrt(var + eps) * w + b (biased variance). Null when the operands
// are not of these forms.
struct ggml_tensor* ggml_tavrin_cpu_layer_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               struct ggml_tensor* b, float eps);
// LayerNorm over rows without affine parameters, modulated per item, in one pass: x [C, L, N, 1]
// F32 with contiguous rows, scale and shift [C, N] F32 with contiguous rows (items any number of
// bytes apart); y = norm(x) * (1 + scale[:, n]) + shift[:, n] for the rows of item n, the
// statistics as ggml_tavrin_cpu_layer_norm's. Null when the operands are not of these forms.
struct ggml_tensor* ggml_tavrin_cpu_layer_norm_modulated(struct ggml_context* ctx, struct ggml_tensor* x,
                                                         struct ggml_tensor* scale, struct ggml_tensor* shift,
                                                         float eps);

// Layer norm over the channels of every pixel of x [W, H, C, N] (F32, element stride 4 bytes,
// other strides in bytes) into the contiguous y, times weight[c] plus bias[c] when given. With rms,
// the root-mean-square norm instead: x / sqrt(mean(x^2) + eps), no mean taken off; with silu, SiLU
// of the result (through the exponential of the instruction family in use).
struct tavrin_cpu_channel_norm_params {
    int64_t w, h, c, batch;
    size_t nb1, nb2, nb3;  // byte strides of x
    bool rms, silu;
    // Per-item weight and bias: item n reads them weight_nb1 and bias_nb1 bytes further on (0: the
    // same for every item); with weight_plus_one each weight value w counts as w + 1 (a modulation's
    // scale).
    size_t weight_nb1, bias_nb1;
    bool weight_plus_one;
};
void tavrin_cpu_channel_norm(const struct tavrin_cpu_channel_norm_params* p, const float* x, const float* weight,
                             const float* bias, float eps, float* y, int ith, int nth);

// Layer norm over dimension 2 of x [W, H, C, N] F32 (packed rows), w and b [C] F32 or null (a bias
// needs a weight) -> contiguous [W, H, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_channel_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                                 struct ggml_tensor* b, float eps);
// The mean of every plane of x [W, H, C, N] F32 (packed planes) -> [C, N] F32: summed in double,
// four partial sums in a fixed order per plane, by one thread each (the same bits for any thread
// count); ggml's mean runs on one thread.
struct ggml_tensor* ggml_tavrin_cpu_plane_mean(struct ggml_context* ctx, struct ggml_tensor* x);
// Layer norm over dimension 2 of x [W, H, C, N] F32 (packed rows) modulated per item:
// norm(x) * (scale + 1) + shift in one pass (a single rounding of the product and sum), scale and
// shift [C, N] F32 (channels packed, items nb[1] bytes apart, so chunks of a modulation vector are
// read in place) -> contiguous [W, H, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_channel_norm_modulated(struct ggml_context* ctx, struct ggml_tensor* x,
                                                           struct ggml_tensor* scale, struct ggml_tensor* shift,
                                                           float eps);
// RMS norm over dimension 2 of x [W, H, C, N] F32 (packed rows), times w [C] F32 (or null), then
// SiLU when asked -> contiguous [W, H, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_channel_rms_norm(struct ggml_context* ctx, struct ggml_tensor* x,
                                                     struct ggml_tensor* w, float eps, bool silu);
// The same times w [C] plus b [C] (both F32, b needs w) before the SiLU: one pass for a norm with a
// per-channel modulation.
struct ggml_tensor* ggml_tavrin_cpu_channel_rms_norm_affine(struct ggml_context* ctx, struct ggml_tensor* x,
                                                            struct ggml_tensor* w, struct ggml_tensor* b, float eps,
                                                            bool silu);

#ifdef __cplusplus
}
#endif
