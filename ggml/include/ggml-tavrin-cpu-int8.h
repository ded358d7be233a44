// ConvRot int8 linear layers on the CPU backend (ggml custom operations).
//
// An F32 activation row of K values is cut into groups of G values (G = 4^m, 1 to 256); every group
// is scaled by 1 / sqrt(G) and then run through m butterfly stages of strides 1, 4, 16, 64 (blocks
// of 4S values, for j < S with a = y[j], b = y[S + j], c = y[2S + j], d = y[3S + j]:
// y[j] = ((a + b) + c) - d, y[S + j] = ((a + b) - c) + d, y[2S + j] = ((a - b) + c) + d,
// y[3S + j] = ((b - a) + c) + d, every addition rounded to F32 in this order). The row is then
// quantised with one F32 scale, amax / 127, to bytes clamp(rint(y * (1 / scale)), -127, 127). A row
// of zeros gets scale 0 and zero bytes; a row holding a NaN or an infinity gets scale NaN and zero
// bytes, so its outputs are NaN and the runner's non-finite check reports them. G = 1 is the plain
// symmetric int8 quantisation.
//
// The packed activation is an I8 tensor [K, rows_padded + scale_rows], contiguous: the quantised
// rows, zero rows up to rows_padded (rows rounded up to a multiple of 4), then the rows' F32 scales
// from byte rows_padded * K on (scale_rows = (K + 4 rows - 1) / K rows hold them).
//
// Weights are I8 (one signed byte a value) or I4 (two values a byte, value 2j in the low four bits,
// 2j + 1 in the high ones, each a 4-bit two's-complement number); ggml has no I4 type, so I4 rows
// are held as I8 tensors of K / 2 bytes a row. They are used as stored: rotated weights must already
// be in the basis of the activation's group size. The product is the exact 32-bit integer dot
// product of a packed activation row with a weight row, then (float)dot * activation scale *
// weight scale (+ bias), each step rounded separately: every instruction family and thread count
// gives the same bits.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// The largest K the product takes: with activation bytes within +-127 the exact dot product of a
// row with weights over the whole I8 range fits 32 bits up to here.
#define TAVRIN_CPU_INT8_MAX_K 132104

// rows rounded up to a multiple of 4, and the rows of K bytes that hold one F32 scale per row.
int64_t tavrin_cpu_int8_rows_padded(int64_t rows);
int64_t tavrin_cpu_int8_scale_rows(int64_t k, int64_t rows);

// The transform of one group of g values in place (scale, then the butterflies), and the
// quantisation of one row of k values (k a multiple of g) into bytes and a scale. Exposed for tests
// and the numerical diagnostic's callers; the nodes compute the same bits.
void tavrin_cpu_convrot_transform(float* y, int g);
void tavrin_cpu_convrot_quantize_row(const float* x, int64_t k, int g, int8_t* q, float* scale);

// Why the quantiser refuses a (the failed condition), or null: a F32 contiguous, g a power of 4 of
// at most 256 dividing a->ne[0].
const char* ggml_tavrin_cpu_quantize_i8_convrot_refusal(const struct ggml_tensor* a, int g);
// The node "QUANTIZE_I8_CONVROT": the packed activation of a (src[0] = a); null when refused.
struct ggml_tensor* ggml_tavrin_cpu_quantize_i8_convrot(struct ggml_context* ctx, struct ggml_tensor* a, int g);

// The group size of a node made by ggml_tavrin_cpu_quantize_i8_convrot, or -1 for any other node.
int ggml_tavrin_cpu_quantize_i8_convrot_group(const struct ggml_tensor* node);

// Why the product refuses its operands, or null. weight: an I8 tensor [K, N] (K / 2 bytes a row
// when i4), 2-D, contiguous; input: a node of the quantiser whose source has K values a row;
// weight_scale: N contiguous F32 values; bias: null or N contiguous F32 values; the activation's
// group size and convrot_group_size agree (0 and 1 both mean no rotation); K at most
// TAVRIN_CPU_INT8_MAX_K.
const char* ggml_tavrin_cpu_mul_mat_i8_refusal(const struct ggml_tensor* weight, bool i4,
                                               const struct ggml_tensor* input, const struct ggml_tensor* weight_scale,
                                               const struct ggml_tensor* bias, int convrot_group_size);
// The node "MUL_MAT_I8": F32 [N, rows of input's source as its ne1..ne3]; null when refused.
struct ggml_tensor* ggml_tavrin_cpu_mul_mat_i8(struct ggml_context* ctx, struct ggml_tensor* weight, bool i4,
                                               struct ggml_tensor* input, struct ggml_tensor* weight_scale,
                                               struct ggml_tensor* bias, int convrot_group_size);

// Whether a node was made by ggml_tavrin_cpu_mul_mat_i8, and whether its weights are I4.
bool ggml_tavrin_cpu_is_mul_mat_i8(const struct ggml_tensor* node);
bool ggml_tavrin_cpu_mul_mat_i8_weights_i4(const struct ggml_tensor* node);

// The product's kernels: with AVX-512 or AVX2 active, the VNNI byte dot products where the
// processor has them (AVX-512 VNNI, AVX-VNNI). False here turns them off for tests and benchmarks,
// leaving the kernels of processors without them (byte products for I4 weights, 16-bit ones for
// I8, on AVX-512 BW or AVX2); a processor with neither refuses true.
// Returns whether the setting took; tavrin_cpu_int8_vnni_active says whether the active
// instruction family runs them.
bool tavrin_cpu_int8_force_vnni(bool enabled);
bool tavrin_cpu_int8_vnni_active(void);

#ifdef __cplusplus
}
#endif
