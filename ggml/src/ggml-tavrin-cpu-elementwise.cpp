// Element-wise CPU operations: the vector exp, GELU, GEGLU and the blocked transposing copy of the
// transformer blocks; Mish (optionally times a gate) and the concatenation along the channels
// (plane copies instead of ggml's element loop) of the convolutional upscalers.
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-isa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace {

// Computes exp, GELU, GEGLU, SITU, Mish, a gated add, plane transposition and concatenation over
// float rows or flat float arrays. The graph builders check shapes and strides, then create a
// custom node; at compute time the matching kernel reads its inputs back from dst->src in the
// order the builder listed them. A kernel runs once per thread and either takes a fixed share
// worked out from ith and nth, or claims tasks through a counter kept in the node's op_params.
// Exp, GELU, GEGLU and Mish then pick AVX-512, AVX2 or plain C++ code from the active instruction
// family. The builders in the first half return null for a layout they do not handle, while those
// for concatenation and Mish assert.
constexpr float kGeluA = 0.044715f;
constexpr float kGeluK = 0.7978845608028654f;  // sqrt(2 / pi)

// The kernels' instruction family now (ggml-tavrin-cpu-isa.h).
bool has_avx512() {
    // Asked again on each call and not cached, so a change of the active family takes effect at
    // the next row. The test is for equality: has_avx2() is false while AVX-512 is active.
    return tavrin_cpu_active_isa() == TAVRIN_CPU_ISA_AVX512;
}
bool has_avx2() {
    return tavrin_cpu_active_isa() == TAVRIN_CPU_ISA_AVX2;
}

// The tanh form of GELU, x/2 (1 + tanh u), rewritten with (1 + tanh u)/2 = 1/(1 + e^(-2u)) so that
// one exp is enough. For x = 1, u is 0.8336, e^(-2u) is 0.1888 and the result 0.8412. For large
// negative x the exp overflows to infinity and the quotient becomes -0.
float gelu_scalar(float x) {
    const float u = kGeluK * x * (1.0f + kGeluA * x * x);
    return x / (1.0f + std::exp(-2.0f * u));
}

#ifdef TAVRIN_VEXP_X86

// With softmax, the attention's exp for arguments <= 0.
TAVRIN_AVX512 void exp_row_avx512(const float* x, float* y, int64_t n, bool softmax = false) {
    // The lambda is a function of its own, so it carries the target attribute itself.
    const auto exp16 = [softmax](__m512 v)
                           TAVRIN_AVX512 { return softmax ? tavrin_vexp::softmax_exp512(v) : tavrin_vexp::exp512(v); };
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(y + j, exp16(_mm512_loadu_ps(x + j)));
    }
    if (j < n) {
        // Here 1 to 15 floats remain, so the shift stays in range: 5 left give the mask 0b11111.
        // The masked load does not touch memory past x + n and fills the idle lanes with zero; the
        // masked store leaves y past n unchanged.
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - j)) - 1u);
        _mm512_mask_storeu_ps(y + j, tail, exp16(_mm512_maskz_loadu_ps(tail, x + j)));
    }
}

TAVRIN_AVX2 void exp_row_avx2(const float* x, float* y, int64_t n, bool softmax = false) {
    const auto exp8 = [softmax](__m256 v)
                          TAVRIN_AVX2 { return softmax ? tavrin_vexp::softmax_exp256(v) : tavrin_vexp::exp256(v); };
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(y + j, exp8(_mm256_loadu_ps(x + j)));
    }
    if (j < n) {
        // The last 1 to 7 floats pass through zero-filled stack buffers, since a full 8-float load
        // or store would run past both arrays. They still go through the same vector exp as the
        // rest of the row.
        float in[8] = {}, out[8];
        std::memcpy(in, x + j, (n - j) * sizeof(float));
        _mm256_storeu_ps(out, exp8(_mm256_loadu_ps(in)));
        std::memcpy(y + j, out, (n - j) * sizeof(float));
    }
}

using tavrin_vexp::gelu512;

// Writes y = a * gelu(g), where a is the value half and g the gate half. A block is loaded before
// its result is stored.
TAVRIN_AVX512 void geglu_row_avx512(const float* a, const float* g, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(y + j, _mm512_mul_ps(_mm512_loadu_ps(a + j), gelu512(_mm512_loadu_ps(g + j))));
    }
    if (j < n) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - j)) - 1u);
        _mm512_mask_storeu_ps(
            y + j, tail,
            _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, a + j), gelu512(_mm512_maskz_loadu_ps(tail, g + j))));
    }
}

using tavrin_vexp::gelu256;

TAVRIN_AVX2 void geglu_row_avx2(const float* a, const float* g, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(y + j, _mm256_mul_ps(_mm256_loadu_ps(a + j), gelu256(_mm256_loadu_ps(g + j))));
    }
    if (j < n) {
        // Both halves need a padded copy. In a GEGLU row a is followed directly by g, so an
        // 8-float load at the end of a would pick up gate values.
        float at[8] = {}, gt[8] = {}, out[8];
        std::memcpy(at, a + j, (n - j) * sizeof(float));
        std::memcpy(gt, g + j, (n - j) * sizeof(float));
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_loadu_ps(at), gelu256(_mm256_loadu_ps(gt))));
        std::memcpy(y + j, out, (n - j) * sizeof(float));
    }
}

TAVRIN_AVX512 void gelu_row_avx512(const float* x, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(y + j, gelu512(_mm512_loadu_ps(x + j)));
    }
    if (j < n) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - j)) - 1u);
        _mm512_mask_storeu_ps(y + j, tail, gelu512(_mm512_maskz_loadu_ps(tail, x + j)));
    }
}

TAVRIN_AVX2 void gelu_row_avx2(const float* x, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(y + j, gelu256(_mm256_loadu_ps(x + j)));
    }
    if (j < n) {
        float in[8] = {}, out[8];
        std::memcpy(in, x + j, (n - j) * sizeof(float));
        _mm256_storeu_ps(out, gelu256(_mm256_loadu_ps(in)));
        std::memcpy(y + j, out, (n - j) * sizeof(float));
    }
}

#endif

// The family is chosen once per row, outside the inner loops. The plain loop is also what remains
// when TAVRIN_VEXP_X86 is not defined.
void gelu_row(const float* x, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        gelu_row_avx512(x, y, n);
        return;
    }
    if (has_avx2()) {
        gelu_row_avx2(x, y, n);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = gelu_scalar(x[j]);
    }
}

// Only g goes through GELU; a is a plain factor. Each of the three paths handles any n, including
// lengths that are not a multiple of the vector width.
void geglu_row(const float* a, const float* g, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        geglu_row_avx512(a, g, y, n);
        return;
    }
    if (has_avx2()) {
        geglu_row_avx2(a, g, y, n);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = a[j] * gelu_scalar(g[j]);
    }
}

// Turns a flat row number into the three outer indices and applies the byte strides, so rows may
// lie apart, as in a view; only the floats within a row must be packed. With ne[1] = 3 and ne[2] =
// 2, row 7 is i1 = 1, i2 = 0, i3 = 1.
const float* row_of(const ggml_tensor* t, int64_t r) {
    const int64_t i1 = r % t->ne[1], i2 = (r / t->ne[1]) % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// Casting const away is valid here because the tensor came in as non-const.
float* row_of(ggml_tensor* t, int64_t r) {
    return const_cast<float*>(row_of(static_cast<const ggml_tensor*>(t), r));
}

void geglu_op(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const ggml_tensor* h = dst->src[0];
    const int64_t d = dst->ne[0];
    // Rows handed out as threads come free, so one slowed thread does not hold the others.
    tavrin_claim_runs(dst->op_params + tavrin_slots::geglu::tasks.first, nth, ggml_nrows(dst), [&](int64_t r) {
        // A source row is 2d floats long, values first and gates from hr + d, while the output row
        // has d. Source and output share their outer dimensions, so one row number serves both.
        const float* hr = row_of(h, r);
        geglu_row(hr, hr + d, row_of(dst, r), d);
    });
}

void situ_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* a = dst->src[0];
    const int64_t n = dst->ne[0], rows = ggml_nrows(dst);
    // Neighbouring shares use the same formula for their common border, so no row is skipped or
    // done twice: 10 rows over 4 threads split at 0, 2, 5, 7 and 10.
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        const float* ar = row_of(a, r);
        float* y = row_of(dst, r);
        for (int64_t k = 0; k < n; ++k) {
            // The first n floats of the source row are the h argument and the next n the g
            // argument; swapping them changes the result, as the two are squashed differently.
            y[k] = tavrin_cpu_situ(ar[k], ar[n + k]);
        }
    }
}

void gelu_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        gelu_row(row_of(x, r), row_of(dst, r), d);
    }
}

// y [B, A, planes] = x [A, B, planes] transposed plane by plane, in square blocks so that every
// cache line read or written is used whole (ggml's copy of a transposed view reads one float per
// line). Threads take whole block rows of the output as they come free.
constexpr int64_t kTransposeBlock = 32;

void transpose_op(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const ggml_tensor* x = dst->src[0];
    const int64_t a = x->ne[0], b = x->ne[1], planes = x->ne[2] * x->ne[3];
    // A task is one strip of up to 32 input rows in one plane, which become up to 32 columns of
    // the output. With b = 70 there are 3 strips per plane, so task 4 is plane 1, input rows 32 to
    // 63. Tasks write disjoint elements, so their order does not matter.
    const int64_t strips = (b + kTransposeBlock - 1) / kTransposeBlock, tasks = planes * strips;
    tavrin_claim_runs(dst->op_params + tavrin_slots::transpose::tasks.first, nth, tasks, [&](int64_t t) {
        const int64_t plane = t / strips, j0 = (t % strips) * kTransposeBlock;
        const int64_t j1 = std::min(b, j0 + kTransposeBlock);
        // Planes are found by element count and not by stride, also across the fourth dimension.
        // This relies on the builder accepting contiguous input only.
        const float* xp = static_cast<const float*>(x->data) + plane * a * b;
        float* yp = static_cast<float*>(dst->data) + plane * a * b;
        for (int64_t i0 = 0; i0 < a; i0 += kTransposeBlock) {
            const int64_t i1 = std::min(a, i0 + kTransposeBlock);
            for (int64_t j = j0; j < j1; ++j) {
                const float* xr = xp + j * a;
                for (int64_t i = i0; i < i1; ++i) {
                    yp[i * b + j] = xr[i];
                }
            }
        }
    });
}

// Tests the element stride alone: rows, planes and items may be spaced freely because the kernels
// reach them through row_of. A transposed view normally fails the test, and a null tensor counts
// as unsuitable, which lets builders pass their arguments in unchecked.
bool f32_rows(const ggml_tensor* t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

// Row r of x and u [C, L, N, 1] belongs to item r / L, whose gate row it takes.
void gated_add_op(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* u = dst->src[1];
    const ggml_tensor* gate = dst->src[2];
    const int64_t n = dst->ne[0], tokens = dst->ne[1];
    tavrin_claim_runs(dst->op_params + tavrin_slots::gated_add::tasks.first, nth, ggml_nrows(dst), [&](int64_t r) {
        const float* xr = row_of(x, r);
        const float* ur = row_of(u, r);
        // The gate has one row per item, shared by all its tokens: with 4 tokens, rows 8 to 11 use
        // gate row 2. The stride nb[1] allows gate rows that are spaced apart.
        const auto* g =
            reinterpret_cast<const float*>(static_cast<const char*>(gate->data) + (r / tokens) * gate->nb[1]);
        float* y = row_of(dst, r);
        for (int64_t k = 0; k < n; ++k) {
            const float p = ur[k] * g[k];
            y[k] = xr[k] + p;
        }
    });
}

}  // namespace

extern "C" {

// Arguments below kExpLow give exactly 0 in the plain loop, and so does NaN, because it fails the
// comparison.
void tavrin_cpu_vec_exp(const float* x, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        exp_row_avx512(x, y, n);
        return;
    }
    if (has_avx2()) {
        exp_row_avx2(x, y, n);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = x[j] >= tavrin_vexp::kExpLow ? std::exp(x[j]) : 0.0f;
    }
}

// For arguments <= 0, as they are once a row's maximum has been subtracted. Only the vector paths
// use a different exp for this; the plain loop is the same as in tavrin_cpu_vec_exp, and an entry
// of minus infinity ends up as 0.
void tavrin_cpu_vec_softmax_exp(const float* x, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        exp_row_avx512(x, y, n, true);
        return;
    }
    if (has_avx2()) {
        exp_row_avx2(x, y, n, true);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = x[j] >= tavrin_vexp::kExpLow ? std::exp(x[j]) : 0.0f;
    }
}

// Always the scalar formula, whatever instruction family is active.
float tavrin_cpu_gelu_tanh(float x) {
    return gelu_scalar(x);
}

void tavrin_cpu_gelu_row(const float* x, float* y, int64_t n) {
    gelu_row(x, y, n);
}

ggml_tensor* ggml_tavrin_cpu_gated_add(ggml_context* ctx, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate) {
    // Expects x and u as [C, L, N, 1] and the gate as [C, N, 1, 1]. The kernel derives the gate
    // row from the row number alone, so a fourth dimension in x would lead it past the gate's N
    // rows; such shapes get null, and the caller must check for it.
    if (!f32_rows(x) || !f32_rows(u) || !f32_rows(gate) || !ggml_are_same_shape(x, u) || x->ne[3] != 1 ||
        gate->ne[0] != x->ne[0] || gate->ne[1] != x->ne[2] || gate->ne[2] != 1 || gate->ne[3] != 1) {
        return nullptr;
    }
    ggml_tensor* args[3] = {x, u, gate};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, gated_add_op, GGML_N_TASKS_MAX,
                          nullptr);
}

ggml_tensor* ggml_tavrin_cpu_geglu(ggml_context* ctx, ggml_tensor* h) {
    // The width must be even, since the row is cut into equal value and gate halves; the output is
    // half as wide with the other dimensions kept.
    if (!f32_rows(h) || h->ne[0] < 2 || h->ne[0] % 2 != 0) {
        return nullptr;
    }
    ggml_tensor* args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, geglu_op,
                          GGML_N_TASKS_MAX, nullptr);
}

// A product of three factors: g squashed to within 4 by tanh, the sigmoid of g, and h squashed to
// within 25. Small inputs pass the tanh factors almost unchanged (4 tanh(g/4) is close to g), and
// the result never exceeds 100 in size. For h = 25 and g = 4 the factors are 3.046, 0.982 and
// 19.04, giving about 57.
float tavrin_cpu_situ(float h, float g) {
    const float t = std::tanh(g * 0.25f) * 4.0f;
    const float s = 1.0f / (std::exp(-g) + 1.0f);
    const float b = std::tanh(h * 0.04f) * 25.0f;
    return (t * s) * b;
}

ggml_tensor* ggml_tavrin_cpu_situ(ggml_context* ctx, ggml_tensor* a) {
    if (!f32_rows(a) || a->ne[0] < 2) {
        return nullptr;
    }
    ggml_tensor* args[1] = {a};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0] / 2, a->ne[1], a->ne[2], a->ne[3], args, 1, situ_op,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(y, "SITU");
    return y;
}

ggml_tensor* ggml_tavrin_cpu_gelu(ggml_context* ctx, ggml_tensor* x) {
    if (!f32_rows(x)) {
        return nullptr;
    }
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, gelu_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_tavrin_cpu_transpose(ggml_context* ctx, ggml_tensor* x) {
    // Full contiguity is required, not just packed rows, because transpose_op steps through planes
    // by element count. x is read before any test, so it must not be null.
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) {
        return nullptr;
    }
    ggml_tensor* args[1] = {x};
    // The first two dimensions change places; the other two stay as they are.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1, transpose_op,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Mish and the channel concatenation of the convolutional upscalers. Every Mish path (scalar,
// AVX2, AVX-512) evaluates the same formula with the same roundings in the same order (fused
// multiply-adds written out in the scalar code too), so results have the same bits for any thread
// count and any instruction family.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined as 1 or 0 on every platform, so it must be tested with #if; an #ifdef would be true
// everywhere.
#define TAVRIN_PW_X86 1
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define TAVRIN_PW_X86 0
#endif

namespace {

// exp(x) for x in [kExpLo, kExpHi]: x = k ln 2 + r with |r| <= ln 2 / 2, a degree-6 polynomial
// for e^r, and 2^k put into the exponent bits.
constexpr float kExpLo = -87.0f;
// Above this Mish(x) is x to float precision, and e^(2x) stays finite.
constexpr float kExpHi = 20.0f;
// 1 / ln 2, which turns the argument into a count of doublings.
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts, kLn2Hi + kLn2Lo. The high part is 355/512, short enough that its product with
// the small integer k is exact; the low part is negative and brings back the missing digits.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
// Highest power first, close to 1/7!, 1/6! and so on down to 1/2!. The polynomial in these six is
// later multiplied by r * r, so the terms of e^r reach r^7; the terms r and 1 are added
// separately.
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

// Mish(x) = x tanh(softplus(x)) = x n / (n + 2) with n = e^x (e^x + 2).
inline float mish_scalar(float x) {
    // Written so that NaN fails the comparison and becomes kExpHi, which is also what the vector
    // min does with its operands in this order. The integer conversion below therefore sees a
    // normal number, and NaN still reaches the result through the final factor x.
    float t = x < kExpHi ? x : kExpHi;
    t = t > kExpLo ? t : kExpLo;
    // Rounds to nearest under the default rounding mode, matching the mode named in the vector
    // versions. For x = 1, k is 1 and r is 0.3069; e^r = 1.3591 doubled is 2.7183, n is 12.826 and
    // Mish is 0.8651.
    const float k = std::nearbyint(t * kLog2e);
    float r = std::fma(k, -kLn2Hi, t);
    r = std::fma(k, -kLn2Lo, r);
    float p = kP0;
    p = std::fma(p, r, kP1);
    p = std::fma(p, r, kP2);
    p = std::fma(p, r, kP3);
    p = std::fma(p, r, kP4);
    p = std::fma(p, r, kP5);
    float e = std::fma(p, r * r, r) + 1.0f;
    // The clamp keeps k between -126 and 29, so the biased exponent lies between 1 and 156 and 2^k
    // is a normal float. A lower kExpLo would push the exponent field to 0 or below.
    const int32_t bits = ((int32_t)k + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    e = e * scale;
    const float n = e * (e + 2.0f);
    // Below the clamp |Mish(x)| < 1e-36: zero, rather than x times a clamped e^x.
    return x < kExpLo ? -0.0f : x * (n / (n + 2.0f));
}

void mish_range_scalar(const float* x, const float* g, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = mish_scalar(x[i]);
        // The gate multiplies the finished Mish value, as in the vector versions; folding it into
        // an earlier step would change the rounding.
        y[i] = g ? v * g[i] : v;
    }
}

#if TAVRIN_PW_X86
// Follows mish_scalar step by step. A change to one of the three versions has to be made in the
// others too, or results will depend on the instruction family.
__attribute__((target("avx512f"))) inline __m512 mish_avx512(__m512 x) {
    __m512 t = _mm512_min_ps(x, _mm512_set1_ps(kExpHi));
    t = _mm512_max_ps(t, _mm512_set1_ps(kExpLo));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT);
    __m512 r = _mm512_fmadd_ps(k, _mm512_set1_ps(-kLn2Hi), t);
    r = _mm512_fmadd_ps(k, _mm512_set1_ps(-kLn2Lo), r);
    __m512 p = _mm512_set1_ps(kP0);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP1));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP2));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP3));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP4));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP5));
    __m512 e = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
    e = _mm512_mul_ps(e, _mm512_castsi512_ps(bits));
    const __m512 n = _mm512_mul_ps(e, _mm512_add_ps(e, _mm512_set1_ps(2.0f)));
    const __m512 y = _mm512_mul_ps(x, _mm512_div_ps(n, _mm512_add_ps(n, _mm512_set1_ps(2.0f))));
    // Compares the original x and not the clamped t, which can never be below kExpLo. The
    // comparison is false for NaN, so NaN passes through.
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLo), _CMP_LT_OQ), _mm512_set1_ps(-0.0f));
}

__attribute__((target("avx512f"))) void mish_range_avx512(const float* x, const float* g, float* y, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) {
        // One loop serves full and partial blocks. A full block gets its mask separately because
        // shifting by 32 or more would be undefined; with n = 20 the second round has the mask
        // 0b1111.
        const __mmask16 m = n - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - i)) - 1u);
        __m512 v = mish_avx512(_mm512_maskz_loadu_ps(m, x + i));
        if (g) {
            v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, g + i));
        }
        _mm512_mask_storeu_ps(y + i, m, v);
    }
}

__attribute__((target("avx2,fma"))) void mish_range_avx2(const float* x, const float* g, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        __m256 t = _mm256_min_ps(xv, _mm256_set1_ps(kExpHi));
        t = _mm256_max_ps(t, _mm256_set1_ps(kExpLo));
        const __m256 k = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT);
        __m256 r = _mm256_fmadd_ps(k, _mm256_set1_ps(-kLn2Hi), t);
        r = _mm256_fmadd_ps(k, _mm256_set1_ps(-kLn2Lo), r);
        __m256 p = _mm256_set1_ps(kP0);
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP1));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
        __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
        const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
        e = _mm256_mul_ps(e, _mm256_castsi256_ps(bits));
        const __m256 nv = _mm256_mul_ps(e, _mm256_add_ps(e, _mm256_set1_ps(2.0f)));
        __m256 v = _mm256_mul_ps(xv, _mm256_div_ps(nv, _mm256_add_ps(nv, _mm256_set1_ps(2.0f))));
        v = _mm256_blendv_ps(v, _mm256_set1_ps(-0.0f), _mm256_cmp_ps(xv, _mm256_set1_ps(kExpLo), _CMP_LT_OQ));
        if (g) {
            v = _mm256_mul_ps(v, _mm256_loadu_ps(g + i));
        }
        _mm256_storeu_ps(y + i, v);
    }
    // The last 0 to 7 floats go to the scalar code, which does not disturb the result because it
    // rounds the same way. The gate pointer moves along only if there is one.
    mish_range_scalar(x + i, g ? g + i : nullptr, y + i, n - i);
}
#endif

// Takes the family as an argument, so that a caller working through many short runs asks for it
// once.
void mish_range(tavrin_cpu_isa isa, const float* x, const float* g, float* y, int64_t n) {
#if TAVRIN_PW_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        mish_range_avx512(x, g, y, n);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        mish_range_avx2(x, g, y, n);
        return;
    }
#endif
    (void)isa;
    mish_range_scalar(x, g, y, n);
}

#if TAVRIN_PW_X86
#endif

// The gate may come in two parts along the channels (head, then tail), each with packed planes:
// the share of the flat output is walked plane by plane, each plane reading its own gate plane.
void mish_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* g = dst->src[1];
    const ggml_tensor* tail = dst->src[2];
    // Without a gate, or with one contiguous gate covering all channels, gate and input share the
    // same flat index and no walk by planes is needed.
    if (g == nullptr || (tail == nullptr && ggml_is_contiguous(g))) {
        tavrin_cpu_mish((const float*)x->data, g ? (const float*)g->data : nullptr, (float*)dst->data,
                        ggml_nelements(x), ith, nth);
        return;
    }
    const int64_t n = ggml_nelements(x), plane = x->ne[0] * x->ne[1], channels = x->ne[2];
    const int64_t blocks = (n + 15) / 16;
    // The division comes before the multiplication by 16, so shares begin on whole 16-float
    // blocks. 100 floats are 7 blocks; two threads take 0 to 47 and 48 to 99.
    int64_t i = blocks * ith / nth * 16;
    const int64_t end = std::min(n, blocks * (ith + 1) / nth * 16);
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
    while (i < end) {
        // The flat position is split into plane, channel and item. With 6 channels, 4 of them in
        // the head, plane 11 is channel 5 of item 1 and reads channel 1 of the tail.
        const int64_t p = i / plane, c = p % channels, item = p / channels;
        const int64_t stop = std::min(end, (p + 1) * plane);
        const ggml_tensor* src = c < g->ne[2] ? g : tail;
        const int64_t cs = c < g->ne[2] ? c : c - g->ne[2];
        const float* gp = (const float*)((const char*)src->data + (size_t)item * src->nb[3] + (size_t)cs * src->nb[2]);
        // A share may begin in the middle of a plane, so the gate pointer is advanced by the
        // offset within the plane, while x and the output use the flat position.
        mish_range(isa, (const float*)x->data + i, gp + (i - p * plane), (float*)dst->data + i, stop - i);
        i = stop;
    }
}

// The item stride nb[3] is left untested, so a view of some channels of a larger tensor qualifies;
// mish_op steps over items with nb[3].
bool planes_packed(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] == t->ne[0] * sizeof(float) &&
           t->nb[2] == t->nb[1] * t->ne[1];
}

// The output rows (i1, i2, i3) are split among the threads. Along dimension 0 every row is a row
// of a followed by a row of b; along dimensions 1-3 every row is one source row, and the rows of
// a plane that come from the same source are copied as one block when that source's rows are
// packed.
void concat_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const int dim = dst->op_params[tavrin_slots::concat::dim.first];
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t rows = ne1 * ne2 * dst->ne[3];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const size_t row_bytes = (size_t)dst->ne[0] * sizeof(float);
    char* out = (char*)dst->data;
    const auto at = [](const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
        return (const char*)t->data + (size_t)i1 * t->nb[1] + (size_t)i2 * t->nb[2] + (size_t)i3 * t->nb[3];
    };
    if (dim == 0) {
        const size_t a_bytes = (size_t)a->ne[0] * sizeof(float), b_bytes = row_bytes - a_bytes;
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t i1 = r % ne1, i2 = r / ne1 % ne2, i3 = r / ne1 / ne2;
            char* o = out + (size_t)r * row_bytes;
            std::memcpy(o, at(a, i1, i2, i3), a_bytes);
            std::memcpy(o + a_bytes, at(b, i1, i2, i3), b_bytes);
        }
        return;
    }
    for (int64_t r = r0; r < r1;) {
        int64_t i[4] = {0, r % ne1, r / ne1 % ne2, r / ne1 / ne2};
        // Dimension 0 has already returned, so the index along the joined dimension is constant
        // over a row and decides the source.
        const bool from_a = i[dim] < a->ne[dim];
        const ggml_tensor* src = from_a ? a : b;
        // The run ends with the thread's share, the plane, or (along dimension 1) a's last row.
        int64_t stop = std::min(r1, r - i[1] + ne1);
        if (dim == 1 && from_a) {
            // r - i[1] is the first row of the plane. With 3 rows from a and 2 from b, row 6
            // starts a run that ends at 8; the next run takes rows 8 and 9 from b.
            stop = std::min(stop, r - i[1] + a->ne[1]);
        }
        if (!from_a) {
            // Shifts the index into b's own range. It must follow the computation of stop, which
            // needs i[1] as the row within the output plane.
            i[dim] -= a->ne[dim];
        }
        const char* in = at(src, i[1], i[2], i[3]);
        char* o = out + (size_t)r * row_bytes;
        const int64_t n = stop - r;
        // Packed source rows match the packed output, so the whole run is a single copy; otherwise
        // rows are copied one at a time, stepping by the source's stride.
        if (src->nb[1] == row_bytes) {
            std::memcpy(o, in, (size_t)n * row_bytes);
        } else {
            for (int64_t k = 0; k < n; ++k) {
                std::memcpy(o + (size_t)k * row_bytes, in + (size_t)k * src->nb[1], row_bytes);
            }
        }
        r = stop;
    }
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_tavrin_cpu_concat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                           int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        // Every dimension except the joined one must agree; the joined one is the sum of both.
        GGML_ASSERT(d == dim || a->ne[d] == b->ne[d]);
        ne[d] = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    }
    for (const ggml_tensor* t : {a, b}) {
        GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float));
    }
    ggml_tensor* args[2] = {a, b};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args, 2, concat_op, GGML_N_TASKS_MAX, nullptr);
    // concat_op reads the dimension from this slot at compute time. The slot lies past the record
    // that ggml_custom_4d has just filled in, so the function pointer stays intact.
    y->op_params[tavrin_slots::concat::dim.first] = dim;
    return y;
}

// Meant to be called once for each ith from 0 to nth - 1 with the same arrays; together the calls
// cover all n values without overlap. The gate may be null.
void tavrin_cpu_mish(const float* x, const float* gate, float* y, int64_t n, int ith, int nth) {
    if (n <= 0 || nth <= 0) {
        return;
    }
    // Shares start on 64-byte boundaries of the array (the split does not change any value).
    const int64_t blocks = (n + 15) / 16;
    const int64_t b0 = blocks * ith / nth, b1 = blocks * (ith + 1) / nth;
    const int64_t i0 = b0 * 16, i1 = std::min(n, b1 * 16);
    // With fewer blocks than threads some shares are empty: 40 floats make 3 blocks, so of 4
    // threads the first gets nothing and the last takes 32 to 39.
    if (i0 >= i1) {
        return;
    }
    mish_range(tavrin_cpu_active_isa(), x + i0, gate ? gate + i0 : nullptr, y + i0, i1 - i0);
}

struct ggml_tensor* ggml_tavrin_cpu_mish(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* gate,
                                         struct ggml_tensor* gate_tail) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
    // A tail is only meaningful after a head, as mish_op numbers the tail's channels from the end
    // of the head.
    GGML_ASSERT(gate_tail == nullptr || gate != nullptr);
    if (gate != nullptr) {
        const int64_t tail_c = gate_tail ? gate_tail->ne[2] : 0;
        // Head and tail channels must add up to those of x; otherwise the plane walk would read
        // beyond the tail.
        GGML_ASSERT(planes_packed(gate) && gate->ne[0] == x->ne[0] && gate->ne[1] == x->ne[1] &&
                    gate->ne[3] == x->ne[3] && gate->ne[2] + tail_c == x->ne[2]);
    }
    if (gate_tail != nullptr) {
        GGML_ASSERT(planes_packed(gate_tail) && gate_tail->ne[0] == x->ne[0] && gate_tail->ne[1] == x->ne[1] &&
                    gate_tail->ne[3] == x->ne[3]);
    }
    ggml_tensor* args[3] = {x, gate, gate_tail};
    // Counts only the gates that are present, so mish_op finds null in the source slots of absent
    // ones and chooses its path by that.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                          gate_tail ? 3
                          : gate    ? 2
                                    : 1,
                          mish_op, GGML_N_TASKS_MAX, nullptr);
}

}  // extern "C"
