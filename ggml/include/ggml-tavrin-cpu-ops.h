// CPU matrix product and 2-D convolution for the diffusion networks: a blocked, packed product
// with F32 accumulation whose weights may be F16, BF16 or F32, or Q8_0 for the matrix product
// (converted to F32 while packing), activations and output in F32. The graph operations are ggml custom operations, so
// they run on the CPU backend only; the graph's threads claim rectangles of the output as they come free and pack
// what they read themselves (custom operations have no barrier). The functions below that take ith and nth compute a
// fixed share instead.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Micro-kernel families. AUTO picks the widest one the processor runs.
enum tavrin_cpu_gemm_isa {
    TAVRIN_CPU_GEMM_AUTO = 0,
    TAVRIN_CPU_GEMM_SCALAR = 1,
    TAVRIN_CPU_GEMM_AVX2 = 2,
    TAVRIN_CPU_GEMM_AVX512 = 3,
};

// Whether this processor runs the family (SCALAR and AUTO always do).
bool tavrin_cpu_gemm_isa_supported(enum tavrin_cpu_gemm_isa isa);
// Forces a family for every later product (AUTO restores the choice by the processor). A family
// the processor lacks is refused (false, nothing changes). For tests and benchmarks.
bool tavrin_cpu_gemm_force_isa(enum tavrin_cpu_gemm_isa isa);
// The family products use now.
enum tavrin_cpu_gemm_isa tavrin_cpu_gemm_active_isa(void);
// true: every convolution gathers its input patches position by position, also where the AVX-512
// path would copy them by runs (same bits either way). For tests and benchmarks.
void tavrin_cpu_conv_force_general_gather(bool general);
// true: every convolution graph operation made from now on is computed directly, also where a
// 3x3, stride-1 one would take a Winograd form (results within a few float roundings of each
// other, not the same bits). For tests and benchmarks.
void tavrin_cpu_conv_force_direct(bool direct);

// Weight types the matrix product reads: F32, F16, BF16, Q8_0 (rows of whole 32-value blocks).
bool tavrin_cpu_gemm_supports_type(enum ggml_type type);
// Kernel types the convolution reads: F32, F16, BF16.
bool tavrin_cpu_conv_supports_type(enum ggml_type type);

// C[m, n] = sum_k A[m, k] * W[n, k] (+ bias[n]) (+ residual[m, n]), the share of thread ith of nth
// (0 <= ith < nth; the shares of all nth threads cover C once). A rows are lda floats apart, W rows
// ldw_bytes apart, C and residual rows ldc floats apart. The residual is added last, rounded as a
// separate addition of the finished product would be; it must not overlap C.
void tavrin_cpu_gemm(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                     const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                     int ith, int nth);

// 2-D convolution of x [W, H, IC, N] (F32, element stride 4 bytes, other strides in bytes) with a
// contiguous kernel [KW, KH, IC, OC] of wtype, optional bias [OC] and optional residual (laid out as
// the output, added last, not overlapping it), into the contiguous output [OW, OH, OC, N]. Index 0
// of stride, padding, dilation is the width. Thread ith of nth.
struct tavrin_cpu_conv2d_params {
    int64_t iw, ih, ic, batch;
    size_t nb1, nb2, nb3;  // byte strides of x
    int64_t kw, kh, oc;
    int s0, s1, p0, p1, d0, d1;
    int residual_per_channel;  // nonzero: the residual is [OC, N], one value per channel and item
    // Extra steps of the store, each rounded as the separate operation: the sum with its bias
    // times scale before the residual (scaled nonzero), LeakyReLU of slope last (leaky nonzero).
    int scaled, leaky;
    float scale, slope;
};
// Output extent of one spatial axis (0 when the kernel does not fit).
int64_t tavrin_cpu_conv_out_size(int64_t in, int64_t kernel, int stride, int pad, int dilation);
void tavrin_cpu_conv2d(const struct tavrin_cpu_conv2d_params* p, const float* x, const void* w, enum ggml_type wtype,
                       const float* bias, const float* residual, float* y, int ith, int nth);
// Whether tavrin_cpu_conv2d gathers the input patches by runs of 16 consecutive floats (two masked
// loads per k and sliver) for this geometry: the AVX-512 kernel, stride 1 along rows, and OW a
// multiple of 16 or input rows exactly OW floats apart with stride 1 down columns.
bool tavrin_cpu_conv_gathers_runs(const struct tavrin_cpu_conv2d_params* p);

// Graph operations (CPU backend only).
// Fully connected layer: x [K, d1, d2, d3] F32 with packed rows, w [K, N] (F32/F16/BF16/Q8_0,
// packed rows), b [N] F32 or null -> [N, d1, d2, d3] F32.
struct ggml_tensor* ggml_tavrin_cpu_linear(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                           struct ggml_tensor* b);
// The node made by ggml_tavrin_cpu_linear or ggml_tavrin_cpu_conv_2d again with r (F32,
// contiguous, the node's shape, or [1, 1, OC, N] for a convolution) added in its store pass: bit for
// bit ggml_add(ctx, node, r). Null
// when node is not such an operation, already has a residual, or r is null or does not fit; the caller then
// adds r itself. Only for a node nothing else reads (the original node is left out of the graph).
struct ggml_tensor* ggml_tavrin_cpu_add_residual(struct ggml_context* ctx, struct ggml_tensor* node,
                                                 struct ggml_tensor* r);
// A convolution node made here (no residual, no LeakyReLU yet) again computing node * scale + r in
// its store, r as for ggml_tavrin_cpu_add_residual: bit for bit ggml_add(ctx, ggml_scale(ctx, node,
// scale), r). Null when it does not apply. Only for a node nothing else reads.
struct ggml_tensor* ggml_tavrin_cpu_conv_scale_add(struct ggml_context* ctx, struct ggml_tensor* node, float scale,
                                                   struct ggml_tensor* r);
// A convolution node made here (with or without residual) again with LeakyReLU of slope applied
// last in its store: bit for bit ggml_leaky_relu(ctx, node, slope, ...). Null when node is not such
// a convolution or has one already; a node carrying it takes no residual later. Only for a node
// nothing else reads.
struct ggml_tensor* ggml_tavrin_cpu_conv_leaky_relu(struct ggml_context* ctx, struct ggml_tensor* node, float slope);
// The input and weight of a node made by ggml_tavrin_cpu_linear; false (nothing written) for any
// other node. Lets observers of matrix products (importance-matrix collection) see these too.
bool ggml_tavrin_cpu_linear_operands(const struct ggml_tensor* node, const struct ggml_tensor** x,
                                     const struct ggml_tensor** w);
// 2-D convolution as ggml_conv_2d lays it out: x [W, H, IC, N] F32, w [KW, KH, IC, OC]
// (contiguous, F32/F16/BF16), b [OC] F32 or null -> [OW, OH, OC, N] F32. A 3x3, stride-1,
// dilation-1 convolution (padding up to 2) with at least 16 channels in and out takes a Winograd
// form (three nodes; the last one is the node returned): F(4x4, 3x3) with at least 64 output tiles
// of 4x4, else F(2x2, 3x3) with at least 64 tiles of 2x2, when its transformed input and products
// fit in 160 MiB of the graph's buffer. So does the upsampling convolution below.
struct ggml_tensor* ggml_tavrin_cpu_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                            struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1);

// ---------------------------------------------------------------------------------------------
// Group normalisation (ggml-tavrin-cpu-norm.cpp)
//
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

// ---------------------------------------------------------------------------------------------
// Upsampling convolution (ggml-tavrin-cpu-gemm.cpp)
//
// ggml_tavrin_cpu_conv_2d of the nearest 2x upsampling of x with stride 1 and dilation 1: the
// patch gather reads x at half the coordinates, so the enlarged tensor is never stored.
// x [W, H, IC, N] F32 -> [OW, OH, OC, N] with OW, OH from 2W, 2H.
struct ggml_tensor* ggml_tavrin_cpu_upsample_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                     struct ggml_tensor* w, struct ggml_tensor* b, int p0, int p1);

// Depthwise convolution and per-pixel operations of the convolutional upscalers. They follow the
// instruction family of the product above (tavrin_cpu_gemm_force_isa) and give the same bits for
// any thread count and family.

// Depthwise 2-D convolution of x [W, H, C, N] (F32, element stride 4 bytes, other strides in
// bytes) with a contiguous kernel [KW, KH, 1, C] of wtype (F32 or F16), optional bias [C], into the
// contiguous output [OW, OH, C, N]. Thread ith of nth.
struct tavrin_cpu_depthwise_conv2d_params {
    int64_t iw, ih, c, batch;
    size_t nb1, nb2, nb3;  // byte strides of x
    int64_t kw, kh;
    int s0, s1, p0, p1, d0, d1;
};
bool tavrin_cpu_depthwise_supports_type(enum ggml_type type);
void tavrin_cpu_depthwise_conv2d(const struct tavrin_cpu_depthwise_conv2d_params* p, const float* x, const void* w,
                                 enum ggml_type wtype, const float* bias, float* y, int ith, int nth);

// y[i] = Mish(x[i]) (* gate[i] when gate is not null) over n packed floats. Thread ith of nth.
void tavrin_cpu_mish(const float* x, const float* gate, float* y, int64_t n, int ith, int nth);

// Layer norm over the channels of every pixel of x [W, H, C, N] (F32, element stride 4 bytes,
// other strides in bytes) into the contiguous y, times weight[c] plus bias[c] when given.
struct tavrin_cpu_channel_norm_params {
    int64_t w, h, c, batch;
    size_t nb1, nb2, nb3;  // byte strides of x
};
void tavrin_cpu_channel_norm(const struct tavrin_cpu_channel_norm_params* p, const float* x, const float* weight,
                             const float* bias, float eps, float* y, int ith, int nth);

// Graph operations (CPU backend only).
// Depthwise convolution as ggml_conv_2d_dw_direct lays it out: x [W, H, C, N] F32 (any strides
// with packed rows), w [KW, KH, 1, C] contiguous F32/F16, b [C] F32 or null -> [OW, OH, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_depthwise_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                      struct ggml_tensor* w, struct ggml_tensor* b, int s0, int s1,
                                                      int p0, int p1, int d0, int d1);
// Mish(x) (* gate): x contiguous F32 [W, H, C, N]; gate null or F32 views with packed planes (rows
// and planes without gaps, any stride between channels and items): gate alone of x's shape, or
// gate and gate_tail, which hold the first and the remaining channels (a concatenation read in
// place).
struct ggml_tensor* ggml_tavrin_cpu_mish(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* gate,
                                         struct ggml_tensor* gate_tail);
// Concatenation along dimension 2 (channels) of a [W, H, Ca, N] and b [W, H, Cb, N], both F32 with
// element stride 4 bytes (any other strides) -> contiguous [W, H, Ca + Cb, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_concat_channels(struct ggml_context* ctx, struct ggml_tensor* a,
                                                    struct ggml_tensor* b);
// Layer norm over dimension 2 of x [W, H, C, N] F32 (packed rows), w and b [C] F32 or null (a bias
// needs a weight) -> contiguous [W, H, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_channel_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                                 struct ggml_tensor* b, float eps);

#ifdef __cplusplus
}
#endif
