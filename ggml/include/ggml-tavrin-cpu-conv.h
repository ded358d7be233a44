// CPU 2-D convolutions: the implicit-GEMM convolution on the blocked product
// (ggml-tavrin-cpu-gemm.h) whose store can add a bias, a scale, a residual and a LeakyReLU, its
// Winograd F(4x4, 3x3) and F(2x2, 3x3) forms for the larger 3x3 convolutions, the upsampling
// convolution that reads its input at half the coordinates, and the depthwise convolution. Kernel
// weights F32, F16 or BF16 (F32 or F16 for the depthwise one); activations and output F32. Graph
// operations run on the CPU backend only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// true: every convolution gathers its input patches position by position, also where the AVX-512
// path would copy them by runs (same bits either way). For tests and benchmarks.
void tavrin_cpu_conv_force_general_gather(bool general);
// true: every convolution graph operation made from now on is computed directly, also where a
// 3x3, stride-1 one would take a Winograd form (results within a few float roundings of each
// other, not the same bits). For tests and benchmarks.
void tavrin_cpu_conv_force_direct(bool direct);
// rows > 0: every Winograd convolution made from now on runs in bands of that many tile rows
// (bands of even heights, none taller), also where it would fit whole; 0: bands only where the
// transformed tensors of the whole convolution would be too large; below 0: never in bands (the
// direct form there, as before bands existed). Bands give the bits of the whole form. For tests
// and benchmarks.
void tavrin_cpu_conv_winograd_band_rows(int64_t rows);

// Kernel types the convolution reads: F32, F16, BF16.
bool tavrin_cpu_conv_supports_type(enum ggml_type type);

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
    // Optional: the sum times gain[oc] of its item after the scale and before the residual (gain:
    // OC values per item, items gain_nb1 bytes apart); GELU (tanh form, F32) after everything (gelu
    // nonzero); every input value times in_scale[ic] of its item first (IC values per item, items
    // in_scale_nb1 bytes apart), as if x had been multiplied by it (F32 product only).
    const float* gain;
    size_t gain_nb1;
    int gelu;
    const float* in_scale;
    size_t in_scale_nb1;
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
// A direct convolution node made by ggml_tavrin_cpu_conv_2d (not a Winograd form) again with GELU
// (tanh form, computed in F32) applied last in its store. Null when node is not such a node or
// already ends in LeakyReLU or GELU. Only for a node nothing else reads.
struct ggml_tensor* ggml_tavrin_cpu_conv_gelu(struct ggml_context* ctx, struct ggml_tensor* node);
// A direct convolution node made by ggml_tavrin_cpu_conv_2d (no residual, scale, gain or
// activation yet) again computing node * gain + r in its store, gain [OC, N] F32 (one value per
// output channel and item, channels packed, items gain->nb[1] apart) and r as for
// ggml_tavrin_cpu_add_residual or null: bit for bit ggml_add(ggml_mul(node, gain as [1, 1, OC, N]),
// r). Null when it does not apply. Only for a node nothing else reads.
struct ggml_tensor* ggml_tavrin_cpu_conv_gain_add(struct ggml_context* ctx, struct ggml_tensor* node,
                                                  struct ggml_tensor* gain, struct ggml_tensor* r);
// ggml_tavrin_cpu_conv_2d of x times s, s [IC, N] F32 (one value per input channel and item,
// channels packed, items s->nb[1] apart): the product reads every input value times its channel's
// scale, so the scaled input is never stored; bit for bit the convolution of ggml_mul(x, s as
// [1, 1, IC, N]). Null where the convolution would take a Winograd form or the BF16 product.
struct ggml_tensor* ggml_tavrin_cpu_conv_2d_scaled(struct ggml_context* ctx, struct ggml_tensor* x,
                                                   struct ggml_tensor* s, struct ggml_tensor* w, struct ggml_tensor* b,
                                                   int s0, int s1, int p0, int p1, int d0, int d1);

// 2-D convolution as ggml_conv_2d lays it out: x [W, H, IC, N] F32, w [KW, KH, IC, OC]
// (contiguous, F32/F16/BF16), b [OC] F32 or null -> [OW, OH, OC, N] F32. A 3x3, stride-1,
// dilation-1 convolution (padding up to 2) with at least 16 channels in and out takes a Winograd
// form (three nodes; the last one is the node returned): F(4x4, 3x3) with at least 64 output tiles
// of 4x4, else F(2x2, 3x3) with at least 64 tiles of 2x2, when its transformed input and products
// fit in 160 MiB of the graph's buffer. So does the upsampling convolution below.
struct ggml_tensor* ggml_tavrin_cpu_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                            struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1);

// 3-D convolution with a 3x3 spatial kernel, stride and dilation 1, in a Winograd form: x
// [W, H, IC, T] F32 with the frames outermost (packed rows), the kernel as a 3-D convolution keeps
// it, w [3, 3, KT, IC * OC] (contiguous F32/F16/BF16; input channel i of output channel o at
// o * IC + i), b [OC] F32 or null -> [OW, OH, OC, T + pt0 + pt1 - KT + 1] F32. Time is padded by
// pt0 frames in front and pt1 behind (each at most KT - 1), with zeros or, time_replicate, copies
// of the first and last frame; width and height by p (at most 2) with zeros or, reflect (p 1), by
// reflection (a side of one pixel repeats it). Every input frame is transformed once and the temporal taps summed over
// the products, in bands of tile rows of every frame when large; the same bits for any thread
// count. A residual joins its store through ggml_tavrin_cpu_add_residual. Null when no Winograd
// form applies (fewer than 16 channels in or out, fewer than 64 output tiles, a tile row too large,
// or a BF16 product that takes the direct form: tavrin_cpu_conv_build_product); the caller then sums
// 2-D convolutions per tap.
struct ggml_tensor* ggml_tavrin_cpu_conv_3d(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                            struct ggml_tensor* b, int pt0, int pt1, bool time_replicate, int p,
                                            bool reflect);
// ggml_tavrin_cpu_conv_3d of the frames of `carried` followed by those of x (the frames a streamed
// tile carries from the one before, then its own): carried [W, H, IC, NC] F32 with x's other
// extents or null (none; with carried frames pt0 is 0), x [W, H, IC, T] ->
// [OW, OH, OC, NC + T + pt0 + pt1 - KT + 1]; the bits of ggml_tavrin_cpu_conv_3d of
// ggml_concat(carried, x, 3). Where x is a computed node of its own memory (contiguous F32, no view,
// not an input or output, not placed yet) x is computed straight into the frames after a copy of
// the carried frames (x becomes a view of that tensor: call before any view of x is made), so the
// frames are never joined by a copy of x; otherwise they are concatenated. Also for a short clip:
// a Winograd form from 16 output tiles where ggml_tavrin_cpu_conv_3d asks for 64 (F(2x2) for one
// frame of 8x8). Null where no Winograd form applies, as for ggml_tavrin_cpu_conv_3d.
struct ggml_tensor* ggml_tavrin_cpu_conv_3d_after(struct ggml_context* ctx, struct ggml_tensor* carried,
                                                  struct ggml_tensor* x, struct ggml_tensor* w, struct ggml_tensor* b,
                                                  int pt0, int pt1, bool time_replicate, int p, bool reflect);
// true: ggml_tavrin_cpu_conv_3d declines every convolution from now on (the callers' per-tap
// convolutions run instead). For benchmarks.
void tavrin_cpu_conv_3d_disable(bool off);

// The precision of the products (tavrin_cpu_product) of the convolution nodes the calling thread
// makes from now on with ggml_tavrin_cpu_conv_2d and ggml_tavrin_cpu_upsample_conv_2d; returns the
// one it replaces (F32 at a thread's start). With BF16, where the AMX kernel runs
// (tavrin_cpu_bf16_active), every convolution takes the direct form with the kernel and the input
// patches rounded to BF16 (to nearest, ties to even) and F32 sums, the same bits for any thread
// count; its node computes the F32 product where no BF16 kernel runs when it is computed, and runs
// on the AVX-512 BF16 kernel where that is the one active then. Elsewhere (no AMX) the nodes are the
// F32 ones. A runner sets its precision while it builds a graph.
enum tavrin_cpu_product tavrin_cpu_conv_build_product(enum tavrin_cpu_product product);

// ggml_tavrin_cpu_conv_2d of the nearest 2x upsampling of x with stride 1 and dilation 1: the
// patch gather reads x at half the coordinates, so the enlarged tensor is never stored.
// x [W, H, IC, N] F32 -> [OW, OH, OC, N] with OW, OH from 2W, 2H.
struct ggml_tensor* ggml_tavrin_cpu_upsample_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                     struct ggml_tensor* w, struct ggml_tensor* b, int p0, int p1);

// Depthwise convolution (ggml-tavrin-cpu-conv-depthwise.cpp): the same bits for any thread count
// and instruction family.

// Depthwise 2-D convolution of x [W, H, C, N] (F32, element stride 4 bytes, other strides in
// bytes) with a contiguous kernel [KW, KH, 1, C] of wtype (F32 or F16), optional bias [C], into the
// contiguous output [OW, OH, C, N]. Thread ith of nth.
struct tavrin_cpu_depthwise_conv2d_params {
    int64_t iw, ih, c, batch;
    size_t nb1, nb2, nb3;  // byte strides of x
    int64_t kw, kh;
    int s0, s1, p0, p1, d0, d1;
    int gelu;  // nonzero: GELU (tanh form, F32) of every sum
};
bool tavrin_cpu_depthwise_supports_type(enum ggml_type type);
void tavrin_cpu_depthwise_conv2d(const struct tavrin_cpu_depthwise_conv2d_params* p, const float* x, const void* w,
                                 enum ggml_type wtype, const float* bias, float* y, int ith, int nth);

// Depthwise convolution as ggml_conv_2d_dw_direct lays it out: x [W, H, C, N] F32 (any strides
// with packed rows), w [KW, KH, 1, C] contiguous F32/F16, b [C] F32 or null -> [OW, OH, C, N] F32.
struct ggml_tensor* ggml_tavrin_cpu_depthwise_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                      struct ggml_tensor* w, struct ggml_tensor* b, int s0, int s1,
                                                      int p0, int p1, int d0, int d1);
// A node made by ggml_tavrin_cpu_depthwise_conv_2d again with GELU (tanh form, F32, as
// ggml_tavrin_cpu_gelu) of every sum, applied to each output row while it is in cache. Null for any
// other node or one that has it already. Only for a node nothing else reads.
struct ggml_tensor* ggml_tavrin_cpu_depthwise_gelu(struct ggml_context* ctx, struct ggml_tensor* node);
#ifdef __cplusplus
}
#endif
