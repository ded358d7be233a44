// CPU matrix product for the diffusion networks: a blocked, packed product with F32 accumulation
// whose weights may be F16, BF16 or F32, Q8_0 or the one-byte floats F8_E4M3 and F8_E5M2 (all
// converted to F32 while packing; the one-byte floats exactly, by a 256-entry table), activations and
// output in F32. The graph operations are ggml custom operations, so they run on the CPU backend
// only; the graph's threads claim rectangles of the output as they come free and pack what they
// read themselves (custom operations have no barrier). tavrin_cpu_gemm computes a fixed share
// instead. The instruction family is the one of ggml-tavrin-cpu-isa.h.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml-tavrin-cpu-isa.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Weight types the matrix product reads: F32, F16, BF16, Q8_0 (rows of whole 32-value blocks), and
// the program's GGML_TYPE_F8_E4M3 and GGML_TYPE_F8_E5M2 (ggml-tavrin-types.h; one byte a value).
bool tavrin_cpu_gemm_supports_type(enum ggml_type type);

// C[m, n] = sum_k A[m, k] * W[n, k] (+ bias[n]) (+ residual[m, n]), the share of thread ith of nth
// (0 <= ith < nth; the shares of all nth threads cover C once). A rows are lda floats apart, W rows
// ldw_bytes apart, C and residual rows ldc floats apart. The residual is added last, rounded as a
// separate addition of the finished product would be; it must not overlap C.
void tavrin_cpu_gemm(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                     const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                     int ith, int nth);

// The precision of a linear layer's product. F32 (a node's own default, the exact option):
// weights converted to F32 exactly, activations kept, F32 sums. BF16 (an option): activations and
// weights rounded to BF16 (to nearest, ties to even), F32 sums, on AMX tiles or AVX-512 BF16 dot
// products (tavrin_cpu_bf16_active); the same bits for any thread count. Where the processor has
// neither, or the active instruction family is narrower than AVX-512, a BF16 layer computes the
// F32 product. INT8 (what the program's runners ask for by default): a layer with Q8_0 weights
// quantises its activations per block of 32 values to bytes with one F32 scale (amax / 127; bytes
// clamp(rint(x / scale), -127, 127), ties to even; zero bytes for a zero scale; scale NaN for a
// block holding a NaN or an infinity, so the row's outputs are NaN) and sums the exact integer
// dot products of the blocks in k order as acc = fma((float)dot, a_scale * w_scale, acc), then
// adds the bias and the residual. AVX2 (also on AVX-512 machines) or a scalar kernel, the same bits
// for any kernel and thread count. Layers with weights of any other type compute the F32 product.
enum tavrin_cpu_product {
    TAVRIN_CPU_PRODUCT_F32 = 0,
    TAVRIN_CPU_PRODUCT_BF16 = 1,
    TAVRIN_CPU_PRODUCT_INT8 = 2,
};
// Whether a layer asking for `product` gets it here (F32 and INT8 always; BF16 with a BF16 kernel).
bool tavrin_cpu_product_runs(enum tavrin_cpu_product product);
// "f32", "bf16", "int8".
const char* tavrin_cpu_product_name(enum tavrin_cpu_product product);
// The product of tavrin_cpu_gemm in the given precision.
void tavrin_cpu_gemm_ext(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                         const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n,
                         int64_t k, enum tavrin_cpu_product product, int ith, int nth);

// Graph operations (CPU backend only).
// Fully connected layer: x [K, d1, d2, d3] F32 with packed rows, w [K, N] (F32/F16/BF16/Q8_0,
// packed rows), b [N] F32 or null -> [N, d1, d2, d3] F32.
// act(w x + b) for a few columns (a block's conditioning vectors): w [K, M] (F32, F16 or BF16,
// packed rows), x [K, N] F32 (packed), b [M] F32 or null -> [M, N] F32. Each output is summed in
// double in k order by one thread (the same bits for any thread count), then the bias added and,
// with sigmoid, 1 / (1 + exp(-v)) taken, and rounded to F32 once. ggml's product would round x to
// F16 for F16 weights, and the bias and the sigmoid would be nodes of their own. Null when the
// operands are not of these forms.
struct ggml_tensor* ggml_tavrin_cpu_matvec(struct ggml_context* ctx, struct ggml_tensor* w, struct ggml_tensor* x,
                                           struct ggml_tensor* b, bool sigmoid);
struct ggml_tensor* ggml_tavrin_cpu_linear(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                           struct ggml_tensor* b);
// The same layer with weights of a one-byte float type, which ggml's tensors cannot describe: w is
// an I8 tensor [K, N] with packed rows holding the values' bytes, wtype (GGML_TYPE_F8_E4M3 or
// GGML_TYPE_F8_E5M2) says how to read them. The result is bit for bit the one of
// ggml_tavrin_cpu_linear on an F32 weight holding the decoded values. Null when the operands are
// not of this form, with the failed condition in *why (when why is not null); nothing is added to
// the graph then.
struct ggml_tensor* ggml_tavrin_cpu_linear_fp8(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               enum ggml_type wtype, struct ggml_tensor* b, const char** why);
// The type the weight of a node made by ggml_tavrin_cpu_linear(_fp8) is read as (the one-byte float
// kind for an I8 weight tensor of ggml_tavrin_cpu_linear_fp8); TAVRIN_GGML_TYPE_NONE for any other
// node. Observers that read the weight's values ask this first.
enum ggml_type ggml_tavrin_cpu_linear_weight_type(const struct ggml_tensor* node);
// Sets the precision of a node made by ggml_tavrin_cpu_linear(_fp8); false (nothing changed) for
// any other node. A runner sets it on every such node of a graph it builds.
bool ggml_tavrin_cpu_linear_set_product(struct ggml_tensor* node, enum tavrin_cpu_product product);
// The node made by ggml_tavrin_cpu_linear or ggml_tavrin_cpu_conv_2d again with r (F32,
// contiguous, the node's shape, or [1, 1, OC, N] for a convolution) added in its store pass: bit for
// bit ggml_add(ctx, node, r). Null
// when node is not such an operation, already has a residual, or r is null or does not fit; the caller then
// adds r itself. Only for a node nothing else reads (the original node is left out of the graph).
struct ggml_tensor* ggml_tavrin_cpu_add_residual(struct ggml_context* ctx, struct ggml_tensor* node,
                                                 struct ggml_tensor* r);
// The input and weight of a node made by ggml_tavrin_cpu_linear; false (nothing written) for any
// other node. Lets observers of matrix products (importance-matrix collection) see these too.
bool ggml_tavrin_cpu_linear_operands(const struct ggml_tensor* node, const struct ggml_tensor** x,
                                     const struct ggml_tensor** w);
#ifdef __cplusplus
}
#endif
