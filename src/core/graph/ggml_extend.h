// Graph-building helpers shared by every network: torch-convention permutes, slicing and chunking,
// linear layers with a range scale, pads with circular dimensions, 1-D/2-D/3-D convolutions,
// normalisations, constants made from the runner's built-in scalars, and the one scaled-dot-product
// attention of all model families.
//
// Every function adds nodes to the caller's graph context and returns the result node; nothing
// here owns memory or keeps state. Shapes are written in ggml order, dimension 0 fastest
// ([ne0, ne1, ne2, ne3]). Broken caller contracts (shapes, ranges) stop the program through
// GGML_ASSERT: they are the network code's invariants, never reachable from a file or a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

struct GGMLRunnerContext;

// Names of the two scalar inputs every runner graph carries (F32 1.0 and I32 0).
inline constexpr const char* GGML_EXT_BUILTIN_ONE = "ggml_runner_build_in_tensor:one";
inline constexpr const char* GGML_EXT_BUILTIN_ZERO_INT = "ggml_runner_build_in_tensor:zero_int";

// x itself when contiguous, else a contiguous copy.
ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x);

// torch.permute: result dimension j takes source dimension a_j. (0, 0, 1, 2) and other
// non-permutations abort.
ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3);

// View of [start, end) along dim; negative indices count from the end (-1 is the last). A
// dimension of extent 1 returns x untouched, whatever the range.
ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end,
                            bool make_contiguous = true);

// `num` equal views along dim, in order; num must be positive and divide the extent.
std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int dim,
                                         bool make_contiguous = true);

// x split in two halves along dimension 0: half[flag] * silu(half[1 - flag]).
ggml_tensor* ggml_ext_swiglu(ggml_context* ctx, ggml_tensor* x, bool flag = false);

ggml_tensor* ggml_ext_group_norm_32(ggml_context* ctx, ggml_tensor* x);

// x * factor; a non-packed x is made contiguous first (ggml_scale needs packed rows).
ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace = false);

ggml_tensor* ggml_ext_gelu(ggml_context* ctx, ggml_tensor* x, bool inplace = false);
ggml_tensor* ggml_ext_gelu_quick(ggml_context* ctx, ggml_tensor* x, bool inplace = false);
// GELU (tanh form) computed in F32 throughout, where ggml_ext_gelu reads ggml's half-precision
// table (relative error up to about 1e-3): with cpu_fused one vectorised CPU pass
// (ggml_tavrin_cpu_gelu), otherwise ggml's tanh, multiplies and adds.
ggml_tensor* ggml_ext_gelu_f32(ggml_context* ctx, ggml_tensor* x, bool cpu_fused = false);
// GEGLU of h [2 D, ...]: the first half times the (tanh) GELU of the second -> [D, ...].
// cpu_fused (the graph runs on the CPU backend) makes it one custom operation where h allows it.
ggml_tensor* ggml_ext_geglu(ggml_context* ctx, ggml_tensor* h, bool cpu_fused = false);
// SITU of a [w, ...] holding the hidden half and then the gate half of each row (n = w / 2 each; an
// odd last element is ignored) -> [n, ...]: ((4 tanh(g / 4)) sigmoid(g)) (25 tanh(h / 25)). With
// cpu_fused (the graph runs on the CPU backend) one custom operation (ggml-tavrin-cpu-elementwise.h)
// where a is F32 with packed rows; otherwise the same steps as ggml's tanh, sigmoid, scale and mul.
ggml_tensor* ggml_situ(ggml_context* ctx, ggml_tensor* a, bool cpu_fused = false);

// y + r for a residual connection. When y is the output of the program's own CPU product or
// convolution (ggml_ext_linear / ggml_ext_conv_2d with cpu_gemm) and r has its shape (or, for a
// convolution, [1, 1, C, N]: one value per channel and item), r is added in the product's store
// pass instead of a separate pass: the same values bit for bit. Only for a y nothing else reads.
ggml_tensor* ggml_ext_add_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* r);
// y * scale + r (ggml_ext_scale, then ggml_add). Computed in the store of y when y is the own CPU
// convolution without residual and r fits as for ggml_ext_add_residual: the same values bit for
// bit. Only for a y nothing else reads.
ggml_tensor* ggml_ext_scale_add(ggml_context* ctx, ggml_tensor* y, float scale, ggml_tensor* r);
// LeakyReLU with the given slope (ggml_leaky_relu). Applied in the store of x when x is the own
// CPU convolution (also one with a fused residual or scale_add): the same values bit for bit; a
// residual can then no longer join it. Only for an x nothing else reads (inplace is then moot).
ggml_tensor* ggml_ext_leaky_relu(ggml_context* ctx, ggml_tensor* x, float slope, bool inplace);

// GELU (tanh form, in F32) of y, as ggml_ext_gelu_f32. When y is the program's own direct CPU
// convolution (ggml_ext_conv_2d with cpu_gemm) or depthwise convolution (ggml_ext_conv_2d_dw with
// cpu_gemm), computed in its store while the values are in cache instead of in a pass of its own.
// Only for a y nothing else reads.
ggml_tensor* ggml_ext_gelu_f32_after(ggml_context* ctx, ggml_tensor* y, bool cpu_fused);
// r + y * gain for y [W, H, C, N] and gain [C, N] (one value per channel and item; channels packed,
// items gain->nb[1] bytes apart, e.g. a chunk of a modulation vector); r null adds nothing. In the
// store of y when y is the own direct CPU convolution without steps of its own (the same values bit
// for bit), otherwise ggml_mul with the gain widened to whole rows and ggml_add. Only for a y
// nothing else reads.
ggml_tensor* ggml_ext_gain_add(ggml_context* ctx, ggml_tensor* y, ggml_tensor* gain, ggml_tensor* r);
// ggml_ext_conv_2d (no scale, direct, circular padding) of x [W, H, IC, N] times s [IC, N] (one
// value per input channel and item, channels packed). With cpu_gemm, where the own direct
// convolution applies, its product scales the input values as it reads them (the same values bit
// for bit); otherwise ggml_mul, then the convolution.
ggml_tensor* ggml_ext_conv_2d_scaled_input(ggml_context* ctx, ggml_tensor* x, ggml_tensor* s, ggml_tensor* w,
                                           ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1,
                                           bool cpu_gemm);

// The mean of every plane of x [W, H, C, N]: [C, N]. With cpu_gemm and packed planes one parallel
// pass (ggml_tavrin_cpu_plane_mean, sums in double); otherwise ggml_mean.
ggml_tensor* ggml_ext_plane_mean(ggml_context* ctx, ggml_tensor* x, bool cpu_gemm);
// w x + b, then the sigmoid when asked, for x [in, N] of a few columns (conditioning vectors) and w
// [in, out] (a 1x1 convolution's [1, 1, in, out] kernel is read as such): [out, N]. With cpu_gemm
// one node (ggml_tavrin_cpu_matvec: sums in double, x never rounded to F16) where w is F32, F16 or
// BF16; otherwise ggml's product, add and sigmoid.
ggml_tensor* ggml_ext_matvec(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool sigmoid,
                             bool cpu_gemm);

// Fully connected layer: w [in, out], x [in, ...] -> [out, ...]. With scale != 1 the input is
// multiplied by scale and the product by 1/scale (keeps half-precision products in range). Batches
// above 1024 (ne2 * ne3) are flattened to one 2-D product. cpu_gemm (the graph runs on the CPU
// backend alone) lets an F32 input times an F32/F16/BF16/Q8_0 weight use the program's own CPU product
// with the bias fused, when the product is large enough to gain; it keeps the input in F32, so
// no range scale is needed there.
ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                             bool force_prec_f32 = false, float scale = 1.0f, bool cpu_gemm = false);

// Whether ggml_ext_linear may take the own CPU product (true, the default; process-wide). False
// puts every linear layer on ggml's product while the other operations keep their own kernels: the
// benchmarks time ggml's product of the same layers with it. Returns the previous setting.
bool ggml_ext_set_cpu_linear_enabled(bool enabled);

// Fully connected layer of int8 or int4 weights (ConvRot, ggml-tavrin-cpu-int8.h; CPU-only graphs):
// w an I8 tensor [in, out] (i4: [in / 2, out], two values a byte), weight_scale [out] F32, bias null
// or [out] F32. x is F32 [in, ...], quantised here with the layer's rotation group (1 when
// convrot_group_size is 0: the plain symmetric quantisation), or an existing quantisation node of
// the right group (scale 1 only). With scale != 1 the input is multiplied by scale and the product
// by 1/scale, and the bias is added after. Null, with the reason in *why when given, for operands
// the int8 nodes refuse.
ggml_tensor* ggml_ext_linear_i8_tensorwise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, bool i4,
                                           ggml_tensor* weight_scale, ggml_tensor* bias, int convrot_group_size,
                                           float scale = 1.0f, std::string* why = nullptr);

// Pads lp_i before and rp_i after dimension i. circular_x / circular_y wrap dimensions 0 / 1
// around instead of filling zeros. With a backend that cannot run a front pad, the zeros are
// padded at the back and rolled to the front (same values).
ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, int lp0, int rp0, int lp1,
                              int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x = false,
                              bool circular_y = false);
// Back padding only.
ggml_tensor* ggml_ext_pad(ggml_context* ctx, ggml_tensor* x, int p0, int p1, int p2 = 0, int p3 = 0,
                          bool circular_x = false, bool circular_y = false);

// Concatenates the list along dim by pairwise joins; the list is overwritten and ends holding the
// single result. The list must not be empty.
ggml_tensor* ggml_ext_vec_concat(ggml_context* ctx, std::vector<ggml_tensor*>& list, int dim);

// x [L, C_in, N] F32, w [K, C_in/groups, C_out] -> [L_out, C_out, N].
ggml_tensor* ggml_ext_conv_1d_grouped(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int p0,
                                      int d0, int groups, bool use_im2col);

// x [W, H, C_in, N], w [KW, KH, C_in, C_out] (or a linear weight [C_in, C_out]) -> [OW, OH, C_out, N].
// Index 0 of stride, padding and dilation is the width. Circular padding wraps the axes. cpu_gemm
// (the graph runs on the CPU backend alone) lets an F32 input with an F32/F16/BF16 kernel use the
// program's own implicit-GEMM convolution with the bias fused, when large enough to gain; `direct`
// and `scale` only concern ggml's paths then.
ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1, int s1 = 1,
                              int p0 = 0, int p1 = 0, int d0 = 1, int d1 = 1, float scale = 1.0f, bool direct = false,
                              bool circular_x = false, bool circular_y = false, bool cpu_gemm = false);

// ggml_ext_conv_2d (stride 1, dilation 1) of the nearest 2x upsampling of x. With cpu_gemm, no
// circular axis and a convolution the CPU kernel takes, the upsampling is folded into its patch
// gather and the enlarged tensor is never stored; otherwise ggml_upscale, then ggml_ext_conv_2d.
ggml_tensor* ggml_ext_upsample_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int p0,
                                       int p1, float scale, bool direct, bool circular_x, bool circular_y,
                                       bool cpu_gemm);

// Depthwise 2-D convolution: x [W, H, C, N], w [KW, KH, 1, C], b [C] or null -> [OW, OH, C, N]. With
// cpu_gemm (a graph on the CPU backend alone) the program's own kernel, which reads a channel slice
// in place; otherwise ggml's direct depthwise kernel.
ggml_tensor* ggml_ext_conv_2d_dw(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                                 int p0, int p1, int d0, int d1, bool cpu_gemm = false);
// Mish(x) = x * tanh(softplus(x)), times gate when it is not null; gate_tail, when given, holds the
// channels (dimension 2) after gate's, so the factor is their concatenation. With cpu_gemm one
// vectorised pass reading the gate parts in place; otherwise ggml's softplus, tanh, concat and
// multiplies.
ggml_tensor* ggml_ext_mish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate = nullptr,
                           ggml_tensor* gate_tail = nullptr, bool cpu_gemm = false);
// ggml_concat(ctx, a, b, dim): the same values, contiguous. With cpu_gemm and F32 operands whose
// rows are unit-stride (any strides above), row-block copies split among the threads (ggml's
// concat copies value by value: about 2 GB/s); otherwise (other types, strided rows, other
// backends) ggml_concat.
ggml_tensor* ggml_ext_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim, bool cpu_gemm = false);
// ggml_cont(ctx, ggml_transpose(ctx, x)): [A, B, d2, d3] -> [B, A, d2, d3]. With cpu_gemm and a
// contiguous F32 x, a blocked copy (ggml's copy of the transposed view reads one float per line).
ggml_tensor* ggml_ext_transpose_cont(ggml_context* ctx, ggml_tensor* x, bool cpu_gemm = false);
// Layer norm over the channels (dimension 2) of every pixel of x [W, H, C, N], then weight and bias
// [C]. With cpu_gemm computed in place of layout; otherwise through permuted copies.
ggml_tensor* ggml_ext_channel_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps,
                                         bool cpu_gemm = false);
// Channel layer norm of x [W, H, C, N] (no affine parameters, eps) modulated per item:
// norm(x) * (scale + 1) + shift, scale and shift [C, N] (channels packed, items nb[1] bytes apart).
// With cpu_gemm one pass (ggml_tavrin_cpu_channel_norm_modulated, the product and sum rounded
// once); otherwise the norm, then ggml's multiply and add with the vectors widened to whole rows.
ggml_tensor* ggml_ext_channel_layer_norm_modulated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                                                   ggml_tensor* shift, float eps, bool cpu_gemm);
// LayerNorm over the rows of x [C, L, N] (no affine parameters, eps) modulated per item:
// norm(x) * (1 + scale) + shift, scale and shift [C, N] with contiguous rows, the rows of item n taking
// column n. With cpu_fused one pass (ggml_tavrin_cpu_layer_norm_modulated, statistics in double);
// otherwise ggml's NORM, then x + x * scale + shift as ggml's MUL and two ADDs.
ggml_tensor* ggml_ext_layer_norm_modulated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                                           float eps, bool cpu_fused);
// The gated residual x + u * gate, x and u [C, L, N], gate [C, N] with contiguous rows, the rows of item n
// taking column n. With cpu_fused one pass (ggml_tavrin_cpu_gated_add, the same values as the
// chain); otherwise ggml's MUL and ADD.
ggml_tensor* ggml_ext_gated_add(ggml_context* ctx, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate, bool cpu_fused);
// x / sqrt(mean over the channels (dimension 2) of x^2 + eps) for every pixel of x [W, H, C, N],
// times w [C] (any shape of C elements), plus b [C] when given (b needs w), then SiLU when asked.
// With cpu_gemm computed in place of layout in one pass; otherwise through permuted copies.
ggml_tensor* ggml_ext_channel_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, bool silu,
                                       bool cpu_gemm = false, ggml_tensor* b = nullptr);

// x [W, H, D, IC * N], w [KW, KH, KD, IC * OC] -> [OW, OH, OD, OC * N].
ggml_tensor* ggml_ext_conv_3d(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                              int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                              float scale = 1.0f, bool use_im2col = false, bool direct = false);

// Convolution along dimension 1 only: x [A, T, C_in, B], w [1, K, C_in, C_out] -> [A, T_out, C_out, B].
ggml_tensor* ggml_ext_conv_3d_nx1x1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s = 1,
                                    int p = 0, int d = 1);

// x [3C, L, N] -> {q, k, v}, each [C, L, N].
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* x);
// x [a, b, 3f, e] -> three [a, b, f, e], split along dimension 2.
std::vector<ggml_tensor*> ggml_ext_split_qkv_dim2(ggml_context* ctx, ggml_tensor* x);

// Constant tensors, built from the graph's F32 scalar 1 (GGML_EXT_BUILTIN_ONE must be in ctx).
ggml_tensor* ggml_ext_full(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, float value);
ggml_tensor* ggml_ext_zeros(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
ggml_tensor* ggml_ext_ones(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
ggml_tensor* ggml_ext_zeros_like(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_ones_like(ggml_context* ctx, ggml_tensor* x);

// F32 copy of x with x's shape. F32 is returned as is; F16, BF16, I32 and block-quantised types are
// converted element by element (block by block) where the backend runs the conversion, else as
// one gathered row; a one-byte float weight (an I8 tensor marked F8_E4M3 or F8_E5M2, which only
// CPU-only runners hold) is decoded exactly by a CPU operation. Other integer types abort.
ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x);

// Layer norm over dimension 0; the bias is applied only together with a weight. cpu_fused (the
// graph runs on the CPU backend) makes norm and affine one custom operation where the operands
// allow it.
ggml_tensor* ggml_ext_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps = 1e-5f,
                                 bool cpu_fused = false);
// Group norm over dimension 2 (channels); weight and bias are applied only when both are given,
// then SiLU when `silu`. inplace overwrites x (only for an x no later node reads). cpu (the graph
// runs on the CPU backend alone) takes the fused CPU operation (ggml-tavrin-cpu-norm.h) for
// contiguous F32 tensors of more than two dimensions.
ggml_tensor* ggml_ext_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int num_groups = 32,
                                 float eps = 1e-6f, bool silu = false, bool cpu = false, bool inplace = false);

// Sinusoidal embedding [dim, N] (cos half, then sin half) of timesteps * factor.
ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim, int max_period = 10000,
                                         float factor = 1.0f);

// Mode-n product: dimension `mode` of a (extent K) is replaced by extent M, summing a[k] * b[k, m]
// over k; b is a matrix [K, M].
ggml_tensor* ggml_ext_mul_n_mode(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int mode = 0);

// Kronecker product of two 4-D tensors: extents a.ne[i] * b.ne[i].
ggml_tensor* ggml_ext_kronecker(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// Whether the fused SageAttention operation can run on the backend. The operation is one of the
// program's tensor-library additions, which this build does not carry yet: always false, and the
// attention then uses flash attention or the matrix-product path.
bool ggml_ext_sage_attn_supported(ggml_backend_t backend);

// Multi-head scaled-dot-product attention, softmax scale 1/sqrt(d_head).
//   q [n_head * d_head, L_q, N], k and v [n_kv_head * d_head, L_k, N] -> [n_head * d_head, L_q, N].
// n_kv_head may divide n_head: each group of n_head / n_kv_head consecutive query heads shares one
// key/value head. With skip_reshape the caller passes q [d_head, L_q, n_head * N],
// k [d_head, L_k, n_kv_head * N] and v [d_head, n_kv_head, L_k, N].
// mask (additive, F32 or F16): [L_k, L_q or 1, 1 or a divisor of n_head * N, 1], or per batch item
// [L_k, L_q or 1, 1 or n_head, N]. flash_attn takes a fused path (not with a per-batch 4-D mask):
// on the CPU backend the program's own kernel (ggml-tavrin-cpu-attention.h), elsewhere the
// backend's fused flash attention when the backend runs it; kv_scale pre-scales k and v on ggml's
// fused path to keep half-precision values in range and is undone on the output. out_flash, when given, is
// set to whether the fused flash path was taken.
ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask = nullptr,
                                    bool skip_reshape = false, bool flash_attn = false, float kv_scale = 1.0f,
                                    bool sage_attn = false, bool* out_flash = nullptr);

// The same with the block context's backend, graph context and SageAttention switch; the context's
// attn_scale, when above 0, replaces kv_scale.
ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* rctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask = nullptr, bool skip_reshape = false,
                                    bool flash_attn = false, float kv_scale = 1.0f, bool* out_flash = nullptr);
