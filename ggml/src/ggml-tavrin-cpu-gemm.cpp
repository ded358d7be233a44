// Blocked CPU matrix product (packed panels, register-blocked micro-kernels) and the implicit-GEMM
// convolution built on it.
//
// Every product is C[m, n] = sum_k A[m, k] * B[k, n]. A is packed into panels of MR rows laid out
// [k][MR]; B into slivers of NR columns laid out [k][NR]; the micro-kernel keeps an MR x NR tile of
// C in registers over a block of KC values of k. Padding rows/columns of a panel are zero, so the
// kernel always runs full tiles and only the store is trimmed. A product describes how to pack its
// A and B blocks and where each tile of C lives (class Product); the linear layer packs A from the
// activation rows and B from the weight rows, the convolution packs A from the kernel and gathers B
// straight from the input image (no im2col buffer).
#include "ggml-tavrin-cpu-ops.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-winograd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TAVRIN_GEMM_X86 1
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 intrinsics as
// maybe-uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define TAVRIN_GEMM_X86 0
#endif

namespace {

// k values per block: a 32-column B sliver of KC floats stays within a 32 KiB L1. A multiple of
// the Q8_0 block (32 values), so a packed block never starts inside a quantised block.
constexpr int64_t kKC = 224;
constexpr int64_t kQ8Block = 32;
// A panels per packed block (the block stays in L2) and B slivers per packed block.
constexpr int64_t kMCPanels = 8;
constexpr int64_t kNCSlivers = 16;
constexpr int kMaxNR = 32;

// ---------------------------------------------------------------------------------------------
// Processor dispatch

#if TAVRIN_GEMM_X86
// F16C from CPUID leaf 1: clang's __builtin_cpu_supports does not know the feature name.
bool cpu_has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
#endif

bool cpu_has_avx512() {
#if TAVRIN_GEMM_X86
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma") &&
           cpu_has_f16c();
#else
    return false;
#endif
}

bool cpu_has_avx2() {
#if TAVRIN_GEMM_X86
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
#else
    return false;
#endif
}

tavrin_cpu_gemm_isa best_isa() {
    static const tavrin_cpu_gemm_isa best = cpu_has_avx512() ? TAVRIN_CPU_GEMM_AVX512
                                            : cpu_has_avx2() ? TAVRIN_CPU_GEMM_AVX2
                                                             : TAVRIN_CPU_GEMM_SCALAR;
    return best;
}

std::atomic<int> g_forced_isa{TAVRIN_CPU_GEMM_AUTO};
std::atomic<bool> g_conv_general_gather{false};

// ---------------------------------------------------------------------------------------------
// Row conversion to F32

using RowToF32 = void (*)(const void* src, float* dst, int64_t n);

void row_f32(const void* src, float* dst, int64_t n) {
    std::memcpy(dst, src, (size_t)n * sizeof(float));
}

void row_f16_scalar(const void* src, float* dst, int64_t n) {
    const ggml_fp16_t* s = (const ggml_fp16_t*)src;
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = ggml_fp16_to_fp32(s[i]);
    }
}

void row_bf16_scalar(const void* src, float* dst, int64_t n) {
    const uint16_t* s = (const uint16_t*)src;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t bits = (uint32_t)s[i] << 16;
        std::memcpy(&dst[i], &bits, sizeof(float));
    }
}

// Q8_0: blocks of a half scale and 32 signed bytes; n is a whole number of blocks.
struct BlockQ8 {
    ggml_fp16_t d;
    int8_t qs[kQ8Block];
};
static_assert(sizeof(BlockQ8) == 2 + kQ8Block, "Q8_0 block layout");

void row_q8_0(const void* src, float* dst, int64_t n) {
    const char* b = (const char*)src;
    for (int64_t i = 0; i < n; i += kQ8Block) {
        BlockQ8 blk;
        std::memcpy(&blk, b + (i / kQ8Block) * sizeof(BlockQ8), sizeof(blk));
        const float d = ggml_fp16_to_fp32(blk.d);
        for (int j = 0; j < kQ8Block; ++j) {
            dst[i + j] = (float)blk.qs[j] * d;
        }
    }
}

#if TAVRIN_GEMM_X86
__attribute__((target("avx2,f16c"))) void row_f16_f16c(const void* src, float* dst, int64_t n) {
    const uint16_t* s = (const uint16_t*)src;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(s + i))));
    }
    for (; i < n; ++i) {
        dst[i] = _cvtsh_ss(s[i]);
    }
}

__attribute__((target("avx2"))) void row_bf16_avx2(const void* src, float* dst, int64_t n) {
    const uint16_t* s = (const uint16_t*)src;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)(s + i)));
        _mm256_storeu_si256((__m256i*)(dst + i), _mm256_slli_epi32(v, 16));
    }
    row_bf16_scalar(s + i, dst + i, n - i);
}
#endif

RowToF32 row_converter(ggml_type type, tavrin_cpu_gemm_isa isa) {
    switch (type) {
        case GGML_TYPE_F32:
            return row_f32;
        case GGML_TYPE_F16:
#if TAVRIN_GEMM_X86
            if (isa != TAVRIN_CPU_GEMM_SCALAR) {
                return row_f16_f16c;
            }
#endif
            return row_f16_scalar;
        case GGML_TYPE_BF16:
#if TAVRIN_GEMM_X86
            if (isa != TAVRIN_CPU_GEMM_SCALAR) {
                return row_bf16_avx2;
            }
#endif
            return row_bf16_scalar;
        case GGML_TYPE_Q8_0:
            return row_q8_0;
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Micro-kernels: C[0:mv, 0:nv] (+)= A_panel * B_sliver (+ bias), kc steps. `accumulate` adds to
// C (later k blocks); otherwise C is overwritten and the bias (per row or per column) added. The
// last k block adds the residual (laid out as C) after everything else, so the sum is rounded as
// a separate addition after the product would round it.

struct TileOut {
    float* c;
    int64_t ldc;
    int mv, nv;
    bool accumulate;
    const float* bias_row;  // mv values or null
    const float* bias_col;  // nv values or null
    const float* res;       // mv x nv values, rows ldr apart, or null
    int64_t ldr;
    int res_step;  // 1, or 0: one residual value per row
    // Last k block only: the finished sum times `scale` before the residual, LeakyReLU of `slope`
    // after it; each rounded as the separate operation would round it.
    bool scaled, leaky;
    float scale, slope;
    // Floats from one k of the B sliver to the next; 0 for a packed sliver (nr apart).
    int64_t ldb;
    // Floats from one row of A to the next when the AVX-512 kernel reads A in place (row-major F32,
    // k running along the row); 0 for a packed panel ([k][mr]).
    int64_t lda;
};

// LeakyReLU as ggml computes it (NaN becomes 0, -0 becomes +0).
inline float leaky_relu(float v, float slope) {
    return (v > 0.0f ? v : 0.0f) + slope * (v < 0.0f ? v : 0.0f);
}

// The convolution's gather by runs: when each 16-lane half of a 32-column sliver reads 16
// consecutive input floats, value k of half h is the 16 floats at taps[ks[k].tap].at[h] + ks[k].off
// bytes, lanes outside the image (or past the positions) zero by the tap's mask. Two masked loads
// per k instead of a gather position by position, the same values in the sliver.
struct RunK {
    int64_t off;  // input channel's offset in bytes
    int64_t tap;  // kh * KW + kw
};
struct RunTap {
    intptr_t at[2];  // address of lane 0 of each half in input channel 0 (only masked lanes may stray)
    uint32_t mask;   // lanes inside the image: half 0 in bits 0-15, half 1 in bits 16-31
};

// Writes a tile from a [MR][NR] buffer, trimmed to mv x nv.
void store_tile(const float* acc, int nr, const TileOut& t) {
    for (int i = 0; i < t.mv; ++i) {
        float* c = t.c + i * t.ldc;
        const float* a = acc + i * nr;
        const float br = t.bias_row ? t.bias_row[i] : 0.0f;
        const float* r = t.res != nullptr ? t.res + i * t.ldr : nullptr;
        for (int j = 0; j < t.nv; ++j) {
            float v = t.accumulate ? c[j] + a[j] : a[j] + br + (t.bias_col ? t.bias_col[j] : 0.0f);
            if (t.scaled) {
                v *= t.scale;
            }
            if (r != nullptr) {
                v += r[j * t.res_step];
            }
            c[j] = t.leaky ? leaky_relu(v, t.slope) : v;
        }
    }
}

constexpr int kScalarMR = 4, kScalarNR = 8;

void kernel_scalar(int64_t kc, const float* a, const float* b, const TileOut& t) {
    float acc[kScalarMR * kScalarNR] = {};
    const int64_t ldb = t.ldb != 0 ? t.ldb : kScalarNR;
    for (int64_t k = 0; k < kc; ++k) {
        for (int i = 0; i < kScalarMR; ++i) {
            const float ai = a[i];
            for (int j = 0; j < kScalarNR; ++j) {
                acc[i * kScalarNR + j] += ai * b[j];
            }
        }
        a += kScalarMR;
        b += ldb;
    }
    store_tile(acc, kScalarNR, t);
}

#if TAVRIN_GEMM_X86
constexpr int kAvx2MR = 6, kAvx2NR = 16;

// Eight floats, or the lanes of `mask` (the masked moves are slow on some cores: full tiles keep
// the plain ones).
__attribute__((target("avx2"), always_inline)) inline __m256 load8(const float* p, __m256i mask, bool full) {
    return full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}
__attribute__((target("avx2"), always_inline)) inline void store8(float* p, __m256i mask, bool full, __m256 v) {
    if (full) {
        _mm256_storeu_ps(p, v);
    } else {
        _mm256_maskstore_ps(p, mask, v);
    }
}

// Stores the R x 16 accumulators of a tile: bias, earlier k blocks and residual in the order the
// AVX-512 store adds them; columns beyond nv are masked off.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void store_avx2(__m256 (&c)[R][2], const TileOut& t) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(t.nv), lane);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(t.nv - 8), lane);
    const bool full = t.nv == kAvx2NR;
    __m256 bc0 = _mm256_setzero_ps(), bc1 = _mm256_setzero_ps();
    if (!t.accumulate && t.bias_col != nullptr) {
        bc0 = load8(t.bias_col, m0, full);
        bc1 = load8(t.bias_col + 8, m1, full);
    }
    const __m256 scale = _mm256_set1_ps(t.scale), slope = _mm256_set1_ps(t.slope), zero = _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        float* ci = t.c + i * t.ldc;
        __m256 v0 = c[i][0], v1 = c[i][1];
        if (t.accumulate) {
            v0 = _mm256_add_ps(v0, load8(ci, m0, full));
            v1 = _mm256_add_ps(v1, load8(ci + 8, m1, full));
        } else {
            const __m256 br = _mm256_set1_ps(t.bias_row ? t.bias_row[i] : 0.0f);
            v0 = _mm256_add_ps(_mm256_add_ps(v0, bc0), br);
            v1 = _mm256_add_ps(_mm256_add_ps(v1, bc1), br);
        }
        // The file builds with -ffp-contract=off: the scale's product and the residual's addition
        // stay two roundings, as ggml's SCALE and ADD make them.
        if (t.scaled) {
            v0 = _mm256_mul_ps(v0, scale);
            v1 = _mm256_mul_ps(v1, scale);
        }
        if (t.res != nullptr) {
            const float* ri = t.res + i * t.ldr;
            if (t.res_step == 0) {
                const __m256 rv = _mm256_set1_ps(ri[0]);
                v0 = _mm256_add_ps(v0, rv);
                v1 = _mm256_add_ps(v1, rv);
            } else {
                v0 = _mm256_add_ps(v0, load8(ri, m0, full));
                v1 = _mm256_add_ps(v1, load8(ri + 8, m1, full));
            }
        }
        if (t.leaky) {
            // max/min give their second operand (+0) for NaN and zeros, as ggml's comparisons do.
            v0 = _mm256_add_ps(_mm256_max_ps(v0, zero), _mm256_mul_ps(slope, _mm256_min_ps(v0, zero)));
            v1 = _mm256_add_ps(_mm256_max_ps(v1, zero), _mm256_mul_ps(slope, _mm256_min_ps(v1, zero)));
        }
        store8(ci, m0, full, v0);
        store8(ci + 8, m1, full, v1);
    }
}

// R rows of the 6-row panel (the last panel of a product may have fewer). The accumulators are
// handed to the store by reference so they stay in registers through the k loop.
template <int R>
__attribute__((target("avx2,fma"))) void kernel_avx2_rows(int64_t kc, const float* a, const float* b,
                                                          const TileOut& t) {
    __m256 c[R][2];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        c[i][0] = _mm256_setzero_ps();
        c[i][1] = _mm256_setzero_ps();
    }
    const int64_t ldb = t.ldb != 0 ? t.ldb : kAvx2NR;
    for (int64_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(b);
        const __m256 b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m256 ai = _mm256_broadcast_ss(a + i);
            c[i][0] = _mm256_fmadd_ps(ai, b0, c[i][0]);
            c[i][1] = _mm256_fmadd_ps(ai, b1, c[i][1]);
        }
        a += kAvx2MR;
        b += ldb;
    }
    store_avx2<R>(c, t);
}

void kernel_avx2(int64_t kc, const float* a, const float* b, const TileOut& t) {
    static constexpr std::array<void (*)(int64_t, const float*, const float*, const TileOut&), kAvx2MR> table = {
        kernel_avx2_rows<1>, kernel_avx2_rows<2>, kernel_avx2_rows<3>,
        kernel_avx2_rows<4>, kernel_avx2_rows<5>, kernel_avx2_rows<6>};
    table[t.mv - 1](kc, a, b, t);
}

constexpr int kAvx512MR = 14, kAvx512NR = 32;

// Stores the R x 32 accumulators of a tile: bias, earlier k blocks and residual in the order
// store_tile adds them; columns beyond nv are masked off.
template <int R>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,fma"), always_inline)) inline void store_avx512(
    __m512 (&c)[R][2], const TileOut& t) {
    const __mmask16 m0 = t.nv >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << t.nv) - 1u);
    const __mmask16 m1 = t.nv >= 32 ? (__mmask16)0xFFFF : t.nv > 16 ? (__mmask16)((1u << (t.nv - 16)) - 1u) : 0;
    __m512 bc0 = _mm512_setzero_ps(), bc1 = _mm512_setzero_ps();
    if (!t.accumulate && t.bias_col != nullptr) {
        bc0 = _mm512_maskz_loadu_ps(m0, t.bias_col);
        bc1 = _mm512_maskz_loadu_ps(m1, t.bias_col + 16);
    }
    const __m512 scale = _mm512_set1_ps(t.scale), slope = _mm512_set1_ps(t.slope), zero = _mm512_setzero_ps();
#pragma GCC unroll 14
    for (int i = 0; i < R; ++i) {
        float* ci = t.c + i * t.ldc;
        __m512 v0 = c[i][0], v1 = c[i][1];
        if (t.accumulate) {
            v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, ci));
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, ci + 16));
        } else {
            const __m512 br = _mm512_set1_ps(t.bias_row ? t.bias_row[i] : 0.0f);
            v0 = _mm512_add_ps(_mm512_add_ps(v0, bc0), br);
            v1 = _mm512_add_ps(_mm512_add_ps(v1, bc1), br);
        }
        if (t.scaled) {
            // Rounded product: never contracted with the residual's addition into one FMA.
            v0 = _mm512_mul_round_ps(v0, scale, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            v1 = _mm512_mul_round_ps(v1, scale, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        }
        if (t.res != nullptr) {
            const float* ri = t.res + i * t.ldr;
            if (t.res_step == 0) {
                const __m512 rv = _mm512_set1_ps(ri[0]);
                v0 = _mm512_add_ps(v0, rv);
                v1 = _mm512_add_ps(v1, rv);
            } else {
                v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, ri));
                v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, ri + 16));
            }
        }
        if (t.leaky) {
            // max/min give their second operand (+0) for NaN and zeros, as ggml's comparisons do.
            v0 = _mm512_add_ps(
                _mm512_max_ps(v0, zero),
                _mm512_mul_round_ps(slope, _mm512_min_ps(v0, zero), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
            v1 = _mm512_add_ps(
                _mm512_max_ps(v1, zero),
                _mm512_mul_round_ps(slope, _mm512_min_ps(v1, zero), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
        _mm512_mask_storeu_ps(ci, m0, v0);
        _mm512_mask_storeu_ps(ci + 16, m1, v1);
    }
}

// R rows of the 14-row panel (the last panel of a product may have fewer), A packed ([k][14]) or,
// with kInPlace, read from its rows (t.lda apart): the same products summed in the same order.
template <int R, bool kInPlace>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,fma"))) void kernel_avx512_rows(int64_t kc, const float* a,
                                                                                          const float* b,
                                                                                          const TileOut& t) {
    __m512 c[R][2];
#pragma GCC unroll 14
    for (int i = 0; i < R; ++i) {
        c[i][0] = _mm512_setzero_ps();
        c[i][1] = _mm512_setzero_ps();
    }
    const int64_t ldb = t.ldb != 0 ? t.ldb : kAvx512NR;
    const int64_t row = kInPlace ? t.lda : 1;
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(b);
        const __m512 b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 14
        for (int i = 0; i < R; ++i) {
            const __m512 ai = _mm512_set1_ps(a[i * row]);
            c[i][0] = _mm512_fmadd_ps(ai, b0, c[i][0]);
            c[i][1] = _mm512_fmadd_ps(ai, b1, c[i][1]);
        }
        a += kInPlace ? 1 : kAvx512MR;
        b += ldb;
    }
    store_avx512<R>(c, t);
}

template <bool kInPlace, int... R>
constexpr auto make_avx512_table(std::integer_sequence<int, R...>) {
    return std::array<void (*)(int64_t, const float*, const float*, const TileOut&), sizeof...(R)>{
        kernel_avx512_rows<R + 1, kInPlace>...};
}

void kernel_avx512(int64_t kc, const float* a, const float* b, const TileOut& t) {
    static constexpr auto packed = make_avx512_table<false>(std::make_integer_sequence<int, kAvx512MR>{});
    static constexpr auto in_place = make_avx512_table<true>(std::make_integer_sequence<int, kAvx512MR>{});
    (t.lda != 0 ? in_place : packed)[t.mv - 1](kc, a, b, t);
}

// Packs a [kc][32] sliver by runs (RunK, RunTap).
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void pack_b_runs(float* dst, int64_t kc, const RunK* ks,
                                                                               const RunTap* taps) {
    for (int64_t k = 0; k < kc; ++k) {
        const RunTap& tp = taps[ks[k].tap];
        const intptr_t off = (intptr_t)ks[k].off;
        _mm512_storeu_ps(dst + k * 32, _mm512_maskz_loadu_ps((__mmask16)tp.mask, (const void*)(tp.at[0] + off)));
        _mm512_storeu_ps(dst + k * 32 + 16,
                         _mm512_maskz_loadu_ps((__mmask16)(tp.mask >> 16), (const void*)(tp.at[1] + off)));
    }
}

#endif

struct KernelInfo {
    int mr, nr;
    void (*fn)(int64_t kc, const float* a, const float* b, const TileOut& t);
    tavrin_cpu_gemm_isa isa;
};

KernelInfo pick_kernel() {
    int forced = g_forced_isa.load(std::memory_order_relaxed);
    const tavrin_cpu_gemm_isa isa = forced == TAVRIN_CPU_GEMM_AUTO ? best_isa() : (tavrin_cpu_gemm_isa)forced;
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_GEMM_AVX512) {
        return {kAvx512MR, kAvx512NR, kernel_avx512, isa};
    }
    if (isa == TAVRIN_CPU_GEMM_AVX2) {
        return {kAvx2MR, kAvx2NR, kernel_avx2, isa};
    }
#endif
    return {kScalarMR, kScalarNR, kernel_scalar, TAVRIN_CPU_GEMM_SCALAR};
}

// ---------------------------------------------------------------------------------------------
// Packing

// dst[k][width] = rows[i][k0 + k] for i < count, zero for count <= i < width; rows are of the
// weight type and converted to F32 on the way.
void pack_rows_transposed_generic(float* dst, int width, int count, const void* const* rows, RowToF32 convert,
                                  ggml_type type, int64_t k0, int64_t kc, float* tmp) {
    const size_t offset = ggml_row_size(type, k0);
    for (int i = 0; i < count; ++i) {
        const char* src = (const char*)rows[i] + offset;
        const float* f;
        if (convert == row_f32) {
            f = (const float*)src;
        } else {
            convert(src, tmp, kc);
            f = tmp;
        }
        float* d = dst + i;
        for (int64_t k = 0; k < kc; ++k) {
            d[k * width] = f[k];
        }
    }
    if (count < width) {
        for (int64_t k = 0; k < kc; ++k) {
            std::memset(dst + k * width + count, 0, (size_t)(width - count) * sizeof(float));
        }
    }
}

#if TAVRIN_GEMM_X86
// The last kc - kfull (fewer than a vector's) values of each row, converted one row at a time:
// the tail of the register transpositions below.
void pack_tail_rows(float* dst, int width, int count, const void* const* rows, ggml_type type, int64_t k0,
                    int64_t kfull, int64_t kc) {
    if (kfull >= kc) {
        return;
    }
    float tmp[16];
    const int64_t rest = kc - kfull;
    for (int i = 0; i < width; ++i) {
        float* d = dst + kfull * width + i;
        if (i < count) {
            const char* src = (const char*)rows[i] + ggml_row_size(type, k0 + kfull);
            row_converter(type, TAVRIN_CPU_GEMM_SCALAR)(src, tmp, rest);
            for (int64_t k = 0; k < rest; ++k) {
                d[k * width] = tmp[k];
            }
        } else {
            for (int64_t k = 0; k < rest; ++k) {
                d[k * width] = 0.0f;
            }
        }
    }
}

// 16 values of a row from element k, widened to F32.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,f16c"))) inline __m512 load16(const void* row, int64_t k,
                                                                                        ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return _mm512_loadu_ps((const float*)row + k);
    }
    if (type == GGML_TYPE_Q8_0) {
        // Half a block: k is a multiple of 16 here.
        const char* blk = (const char*)row + (k / kQ8Block) * sizeof(BlockQ8);
        uint16_t d;
        std::memcpy(&d, blk, sizeof(d));
        const __m128i q = _mm_loadu_si128((const __m128i*)(blk + 2 + k % kQ8Block));
        return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), _mm512_set1_ps(_cvtsh_ss(d)));
    }
    const __m256i h = _mm256_loadu_si256((const __m256i*)((const uint16_t*)row + k));
    if (type == GGML_TYPE_F16) {
        return _mm512_cvtph_ps(h);
    }
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// The same transposition, 16 rows by 16 values at a time through registers.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,f16c"))) void pack_rows_transposed_avx512(
    float* dst, int width, int count, const void* const* rows, ggml_type type, int64_t k0, int64_t kc) {
    const int64_t kfull = kc & ~(int64_t)15;
    for (int i0 = 0; i0 < width; i0 += 16) {
        const int lanes = std::min(16, width - i0);
        const __mmask16 mask = (__mmask16)((1u << lanes) - 1u);
        for (int64_t k = 0; k < kfull; k += 16) {
            __m512 r[16];
            for (int i = 0; i < 16; ++i) {
                r[i] = i0 + i < count ? load16(rows[i0 + i], k0 + k, type) : _mm512_setzero_ps();
            }
            __m512 t[16], u[16];
            for (int i = 0; i < 8; ++i) {
                t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
            }
            for (int g = 0; g < 4; ++g) {
                u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
                u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
                u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
                u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
            }
            // u[4g + c] holds, in 128-bit lane l, value 4l + c of rows 4g..4g+3.
            for (int c = 0; c < 4; ++c) {
                const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
                const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
                const __m512 w0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
                const __m512 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
                float* d = dst + (k + c) * width + i0;
                _mm512_mask_storeu_ps(d, mask, _mm512_shuffle_f32x4(v0, w0, 0x88));
                _mm512_mask_storeu_ps(d + 4 * width, mask, _mm512_shuffle_f32x4(v1, w1, 0x88));
                _mm512_mask_storeu_ps(d + 8 * width, mask, _mm512_shuffle_f32x4(v0, w0, 0xDD));
                _mm512_mask_storeu_ps(d + 12 * width, mask, _mm512_shuffle_f32x4(v1, w1, 0xDD));
            }
        }
    }
    pack_tail_rows(dst, width, count, rows, type, k0, kfull, kc);
}

// 8 values of a row from element k, widened to F32 (k a multiple of 8).
__attribute__((target("avx2,f16c"))) inline __m256 load8_row(const void* row, int64_t k, ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return _mm256_loadu_ps((const float*)row + k);
    }
    if (type == GGML_TYPE_Q8_0) {
        const char* blk = (const char*)row + (k / kQ8Block) * sizeof(BlockQ8);
        uint16_t d;
        std::memcpy(&d, blk, sizeof(d));
        const __m128i q = _mm_loadl_epi64((const __m128i*)(blk + 2 + k % kQ8Block));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), _mm256_set1_ps(_cvtsh_ss(d)));
    }
    const __m128i h = _mm_loadu_si128((const __m128i*)((const uint16_t*)row + k));
    if (type == GGML_TYPE_F16) {
        return _mm256_cvtph_ps(h);
    }
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// col[c] = value c of rows r[0..7].
__attribute__((target("avx2"), always_inline)) inline void transpose8x8(const __m256 (&r)[8], __m256 (&col)[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
        u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // u[c] holds value c (low 128 bits) and c + 4 (high) of rows 0..3; u[4 + c] of rows 4..7.
    for (int c = 0; c < 4; ++c) {
        col[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
        col[c + 4] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
    }
}

// The transposition for widths that are multiples of 8, 8 rows by 8 values at a time through
// registers.
__attribute__((target("avx2,f16c"))) void pack_rows_transposed_avx2(float* dst, int width, int count,
                                                                    const void* const* rows, ggml_type type, int64_t k0,
                                                                    int64_t kc) {
    const int64_t kfull = kc & ~(int64_t)7;
    for (int i0 = 0; i0 < width; i0 += 8) {
        for (int64_t k = 0; k < kfull; k += 8) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = i0 + i < count ? load8_row(rows[i0 + i], k0 + k, type) : _mm256_setzero_ps();
            }
            __m256 col[8];
            transpose8x8(r, col);
            float* d = dst + k * width + i0;
            for (int c = 0; c < 8; ++c) {
                _mm256_storeu_ps(d + c * width, col[c]);
            }
        }
    }
    pack_tail_rows(dst, width, count, rows, type, k0, kfull, kc);
}
// The transposition for the AVX2 panels (width 6): 8 values of each row through an 8x8 register
// transposition whose first 6 lanes are the 6 rows; the 8 k of a step are 48 consecutive floats,
// each written as 8 and overlapped by the next (the last one as 4 + 2, inside the step).
__attribute__((target("avx2,f16c"))) void pack_rows_transposed_avx2_w6(float* dst, int count, const void* const* rows,
                                                                       ggml_type type, int64_t k0, int64_t kc) {
    constexpr int kWidth = 6;
    const int64_t kfull = kc & ~(int64_t)7;
    for (int64_t k = 0; k < kfull; k += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = i < count && i < kWidth ? load8_row(rows[i], k0 + k, type) : _mm256_setzero_ps();
        }
        __m256 col[8];
        transpose8x8(r, col);
        float* d = dst + k * kWidth;
        for (int c = 0; c < 7; ++c) {
            _mm256_storeu_ps(d + c * kWidth, col[c]);
        }
        _mm_storeu_ps(d + 7 * kWidth, _mm256_castps256_ps128(col[7]));
        _mm_storel_pi((__m64*)(d + 7 * kWidth + 4), _mm256_extractf128_ps(col[7], 1));
    }
    pack_tail_rows(dst, kWidth, count, rows, type, k0, kfull, kc);
}

#endif

struct RowSource {
    ggml_type type;
    RowToF32 convert;
    bool avx512;
    bool avx2;  // the AVX2 transpositions (widths 6 and multiples of 8)
};

void pack_rows_transposed(float* dst, int width, int count, const void* const* rows, const RowSource& src, int64_t k0,
                          int64_t kc, float* tmp) {
#if TAVRIN_GEMM_X86
    if (src.avx512) {
        pack_rows_transposed_avx512(dst, width, count, rows, src.type, k0, kc);
        return;
    }
    if (src.avx2 && width % 8 == 0) {
        pack_rows_transposed_avx2(dst, width, count, rows, src.type, k0, kc);
        return;
    }
    if (src.avx2 && width == 6) {
        pack_rows_transposed_avx2_w6(dst, count, rows, src.type, k0, kc);
        return;
    }
#endif
    pack_rows_transposed_generic(dst, width, count, rows, src.convert, src.type, k0, kc, tmp);
}

// Per-thread packing buffers, kept for the thread's life (ggml's worker threads persist).
struct PackBuffers {
    std::vector<float> a, b, tmp;
    std::vector<RunK> ks;
    std::vector<RunTap> taps;
    static float* aligned(std::vector<float>& v, size_t n) {
        if (v.size() < n + 16) {
            v.assign(n + 16, 0.0f);
        }
        uintptr_t p = (uintptr_t)v.data();
        p = (p + 63) & ~(uintptr_t)63;
        return (float*)p;
    }
};

PackBuffers& thread_buffers() {
    static thread_local PackBuffers buffers;
    return buffers;
}

// ---------------------------------------------------------------------------------------------
// The blocked driver

class Product {
public:
    virtual ~Product() = default;
    int64_t m = 0, k = 0, slivers = 0;
    // Panels of mr rows from row m0 (count rows valid), k in [k0, k0 + kc): dst[panel][k][mr].
    virtual void pack_a(float* dst, int mr, int64_t m0, int64_t count, int64_t k0, int64_t kc, float* tmp) const = 0;
    // A's F32 rows when the kernel can read them in place (row m0 at k0, rows *lda apart), else null.
    virtual const float* a_in_place(int64_t /*m0*/, int64_t /*k0*/, int64_t* /*lda*/) const { return nullptr; }
    // Sliver s of nr columns, k in [k0, k0 + kc): dst[k][nr].
    virtual void pack_b(float* dst, int nr, int64_t s, int64_t k0, int64_t kc, float* tmp) const = 0;
    // Where the tile of rows from m0 and sliver s goes; fills c, ldc, nv and the biases.
    virtual void tile(TileOut& t, int nr, int64_t m0, int64_t s) const = 0;
    // Whether the AVX-512 path may pack B by runs (RunK, RunTap, pack_b_runs) instead of pack_b.
    virtual bool runs_b() const { return false; }
    // Taps per sliver (RunTap entries run_sliver writes).
    virtual int64_t run_taps() const { return 0; }
    // The k block's channel offsets and taps (RunK), and one sliver's taps (RunTap).
    virtual void run_k(RunK* /*dst*/, int64_t /*k0*/, int64_t /*kc*/) const {}
    virtual void run_sliver(RunTap* /*dst*/, int64_t /*s*/) const {}
};

// Splits panels x slivers over nth threads in a grid; the cost counts padded multiply-adds and the
// packing each thread repeats for itself (b_weight: packing cost of a B column relative to an A
// row; smaller when B is packed by runs).
double split_grid(int64_t panels, int64_t slivers, int mr, int nr, int nth, double b_weight, int* tm_out, int* tn_out) {
    double best = -1.0;
    int bm = 1, bn = 1;
    for (int tm = 1; tm <= nth; ++tm) {
        const int tn = nth / tm;
        const double rows = (double)((panels + tm - 1) / tm) * mr;
        const double cols = (double)((slivers + tn - 1) / tn) * nr;
        const double cost = rows * cols / 32.0 + (rows + cols * b_weight) * 0.5;
        if (best < 0.0 || cost < best) {
            best = cost;
            bm = tm;
            bn = tn;
        }
    }
    *tm_out = bm;
    *tn_out = bn;
    return best;
}

// Rectangle `part` of a tm x tn grid over panels x slivers: panels [pm0, pm1) x slivers [s0, s1);
// false when it is empty (a grid finer than the product).
bool grid_rect(int64_t part, int tm, int tn, int64_t panels, int64_t slivers, int64_t* pm0, int64_t* pm1, int64_t* s0,
               int64_t* s1) {
    const int64_t im = part / tn, in = part % tn;
    *pm0 = panels * im / tm;
    *pm1 = panels * (im + 1) / tm;
    *s0 = slivers * in / tn;
    *s1 = slivers * (in + 1) / tn;
    return *pm0 < *pm1 && *s0 < *s1;
}

// Hands the rectangles of a tm x tn grid out as threads come free: first the head of every
// rectangle, then its tail in short pieces, so the threads that finish first share out the rest
// of the work instead of idling at the node's barrier. Each rectangle is cut along the side that
// repacks less (a piece of panels packs the rectangle's B columns again, a piece of slivers its A
// rows). Three quarters make the head and two pieces the tail: in the SD 1.x step this halves the
// time threads wait at the products' barriers, and repacks too little to measure.
constexpr int64_t kHeadQuarters = 3, kTailPieces = 2;

template <class Rect>
void claim_grid_pieces(TavrinTaskCounter& tasks, int tm, int tn, int64_t panels, int64_t slivers, int mr, int nr,
                       double b_weight, Rect&& rect) {
    const int64_t parts = (int64_t)tm * tn;
    for (int64_t task = tasks.claim(); task < parts * (1 + kTailPieces); task = tasks.claim()) {
        const int64_t part = task < parts ? task : (task - parts) / kTailPieces;
        int64_t pm0, pm1, s0, s1;
        if (!grid_rect(part, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            continue;
        }
        const bool cut_panels = (double)(s1 - s0) * nr * b_weight <= (double)(pm1 - pm0) * mr;
        int64_t& lo = cut_panels ? pm0 : s0;
        int64_t& hi = cut_panels ? pm1 : s1;
        const int64_t split = lo + (hi - lo) * kHeadQuarters / 4;
        if (task < parts) {
            hi = split;
        } else {
            const int64_t piece = (task - parts) % kTailPieces, rest = hi - split;
            lo = split + rest * piece / kTailPieces;
            hi = split + rest * (piece + 1) / kTailPieces;
        }
        if (lo < hi) {
            rect(pm0, pm1, s0, s1);
        }
    }
}

RowSource row_source(ggml_type type, tavrin_cpu_gemm_isa isa) {
    const bool known =
        type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_Q8_0;
    return {type, row_converter(type, isa), isa == TAVRIN_CPU_GEMM_AVX512, known && isa == TAVRIN_CPU_GEMM_AVX2};
}

void run_rect(const Product& p, const KernelInfo& kern, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1);

// Thread ith's share of the product: one rectangle of the grid, or with a counter, the pieces of a
// finer grid's rectangles claimed as threads come free.
void run_product(const Product& p, const KernelInfo& kern, int ith, int nth, TavrinTaskCounter* tasks = nullptr) {
    if (p.m <= 0 || p.slivers <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    const int mr = kern.mr, nr = kern.nr;
    const int64_t panels = (p.m + mr - 1) / mr;
#if TAVRIN_GEMM_X86
    const bool runs = kern.isa == TAVRIN_CPU_GEMM_AVX512 && p.runs_b();
#else
    const bool runs = false;
#endif
    const double b_weight = runs ? 0.3 : 1.0;
    int tm, tn;
    const double cost = split_grid(panels, p.slivers, mr, nr, nth, b_weight, &tm, &tn);
    if (tasks != nullptr) {
        // A finer grid for the hand-out, unless its rectangles repeat noticeably more packing.
        int fm, fn;
        const int parts = nth * kTavrinTasksPerThread;
        if (split_grid(panels, p.slivers, mr, nr, parts, b_weight, &fm, &fn) * parts <= cost * nth * 1.02) {
            tm = fm;
            tn = fn;
        }
    }
    if (tasks == nullptr) {
        int64_t pm0, pm1, s0, s1;
        if (ith < tm * tn && grid_rect(ith, tm, tn, panels, p.slivers, &pm0, &pm1, &s0, &s1)) {
            run_rect(p, kern, pm0, pm1, s0, s1);
        }
        return;
    }
    claim_grid_pieces(*tasks, tm, tn, panels, p.slivers, mr, nr, b_weight,
                      [&](int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) { run_rect(p, kern, pm0, pm1, s0, s1); });
}

// The panels [pm0, pm1) x slivers [s0, s1) of the output.
void run_rect(const Product& p, const KernelInfo& kern, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
    const int mr = kern.mr, nr = kern.nr;
#if TAVRIN_GEMM_X86
    const bool runs = kern.isa == TAVRIN_CPU_GEMM_AVX512 && p.runs_b();
#else
    const bool runs = false;
#endif

    if (p.k <= 0) {
        // No products to sum: the output is the bias (or zero).
        std::vector<float> zeros((size_t)mr * nr, 0.0f);
        for (int64_t s = s0; s < s1; ++s) {
            for (int64_t pm = pm0; pm < pm1; ++pm) {
                TileOut t{};
                p.tile(t, nr, pm * mr, s);
                t.mv = (int)std::min<int64_t>(mr, p.m - pm * mr);
                t.accumulate = false;
                store_tile(zeros.data(), nr, t);
            }
        }
        return;
    }

    PackBuffers& buf = thread_buffers();
    const int64_t kc_max = std::min<int64_t>(kKC, p.k);
    float* abuf = PackBuffers::aligned(buf.a, (size_t)(kMCPanels * mr * kc_max));
    float* bbuf = PackBuffers::aligned(buf.b, (size_t)(kNCSlivers * nr * kc_max));
    float* tmp = PackBuffers::aligned(buf.tmp, (size_t)kc_max);
    const int64_t ntaps = runs ? p.run_taps() : 0;
    if (runs) {
        buf.ks.resize((size_t)kc_max);
        buf.taps.resize((size_t)((s1 - s0) * ntaps));
        for (int64_t s = s0; s < s1; ++s) {
            p.run_sliver(buf.taps.data() + (s - s0) * ntaps, s);
        }
    }

    for (int64_t k0 = 0; k0 < p.k; k0 += kKC) {
        const int64_t kc = std::min<int64_t>(kKC, p.k - k0);
        const bool last = k0 + kc >= p.k;
        if (runs) {
            p.run_k(buf.ks.data(), k0, kc);
        }
        for (int64_t sb = s0; sb < s1; sb += kNCSlivers) {
            const int64_t sc = std::min<int64_t>(kNCSlivers, s1 - sb);
            for (int64_t s = 0; s < sc; ++s) {
#if TAVRIN_GEMM_X86
                if (runs) {
                    pack_b_runs(bbuf + s * nr * kc, kc, buf.ks.data(), buf.taps.data() + (sb + s - s0) * ntaps);
                    continue;
                }
#endif
                p.pack_b(bbuf + s * nr * kc, nr, sb + s, k0, kc, tmp);
            }
            for (int64_t pb = pm0; pb < pm1; pb += kMCPanels) {
                const int64_t pc = std::min<int64_t>(kMCPanels, pm1 - pb);
                const int64_t row0 = pb * mr;
                const int64_t rows = std::min<int64_t>(pc * mr, p.m - row0);
                // The AVX-512 kernel reads F32 activations where they lie; the others take packed panels.
                int64_t lda = 0;
                const float* a_rows = kern.isa == TAVRIN_CPU_GEMM_AVX512 ? p.a_in_place(row0, k0, &lda) : nullptr;
                if (a_rows == nullptr) {
                    lda = 0;
                    p.pack_a(abuf, mr, row0, rows, k0, kc, tmp);
                }
                for (int64_t s = 0; s < sc; ++s) {
                    TileOut base{};
                    p.tile(base, nr, row0, sb + s);
                    for (int64_t q = 0; q < pc; ++q) {
                        TileOut t = base;
                        t.lda = lda;
                        t.c = base.c + q * mr * base.ldc;
                        t.mv = (int)std::min<int64_t>(mr, rows - q * mr);
                        t.accumulate = k0 > 0;
                        if (base.bias_row != nullptr) {
                            t.bias_row = base.bias_row + q * mr;
                        }
                        t.res = last && base.res != nullptr ? base.res + q * mr * base.ldr : nullptr;
                        t.scaled = last && base.scaled;
                        t.leaky = last && base.leaky;
                        const float* a = a_rows != nullptr ? a_rows + q * mr * lda : abuf + q * mr * kc;
                        kern.fn(kc, a, bbuf + s * nr * kc, t);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Matrix product with a weight matrix: A = activations, B = W^T.

class LinearProduct : public Product {
public:
    const float* a;
    int64_t lda;
    const char* w;
    size_t ldw;
    RowSource a_src, w_src;
    const float* bias;
    const float* res;
    float* c;
    int64_t ldc, n;

    void pack_a(float* dst, int mr, int64_t m0, int64_t count, int64_t k0, int64_t kc, float* tmp) const override {
        const void* rows[kMaxNR];
        for (int64_t r = 0; r < count; r += mr) {
            const int nrows = (int)std::min<int64_t>(mr, count - r);
            for (int i = 0; i < nrows; ++i) {
                rows[i] = a + (m0 + r + i) * lda;
            }
            pack_rows_transposed(dst + r * kc, mr, nrows, rows, a_src, k0, kc, tmp);
        }
    }
    const float* a_in_place(int64_t m0, int64_t k0, int64_t* ld) const override {
        *ld = lda;
        return a + m0 * lda + k0;
    }
    void pack_b(float* dst, int nr, int64_t s, int64_t k0, int64_t kc, float* tmp) const override {
        const void* rows[kMaxNR];
        const int cols = (int)std::min<int64_t>(nr, n - s * nr);
        for (int j = 0; j < cols; ++j) {
            rows[j] = w + (size_t)(s * nr + j) * ldw;
        }
        pack_rows_transposed(dst, nr, cols, rows, w_src, k0, kc, tmp);
    }
    void tile(TileOut& t, int nr, int64_t m0, int64_t s) const override {
        t.c = c + m0 * ldc + s * nr;
        t.ldc = ldc;
        t.nv = (int)std::min<int64_t>(nr, n - s * nr);
        t.bias_row = nullptr;
        t.bias_col = bias ? bias + s * nr : nullptr;
        t.res = res ? res + m0 * ldc + s * nr : nullptr;
        t.ldr = ldc;
        t.res_step = 1;
    }
};

#if TAVRIN_GEMM_X86
// out[0, len) = src[lo, hi) in place, zeros around it (len <= 32, 0 <= lo <= hi <= len): masked
// moves instead of a memcpy and memsets for the short runs of small images.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void copy_run_avx512(float* out, int len,
                                                                                   const float* src, int lo, int hi) {
    const uint32_t len_bits = len >= 32 ? 0xFFFFFFFFu : (1u << len) - 1u;
    const int count = hi - lo;
    const uint32_t copy_bits = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u;
    _mm512_mask_storeu_ps(out, (__mmask16)len_bits, _mm512_setzero_ps());
    _mm512_mask_storeu_ps(out + 16, (__mmask16)(len_bits >> 16), _mm512_setzero_ps());
    const __mmask16 c0 = (__mmask16)copy_bits, c1 = (__mmask16)(copy_bits >> 16);
    _mm512_mask_storeu_ps(out + lo, c0, _mm512_maskz_loadu_ps(c0, src));
    if (c1 != 0) {
        _mm512_mask_storeu_ps(out + lo + 16, c1, _mm512_maskz_loadu_ps(c1, src + 16));
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// Convolution: A = kernel rows (one per output channel, k = (ic, kh, kw)), B = input patches,
// one column per output position; columns are grouped per batch item into slivers.

class ConvProduct : public Product {
public:
    tavrin_cpu_conv2d_params q{};
    int64_t ow = 0, oh = 0, pos = 0, slivers_per_item = 0;
    const char* x = nullptr;
    const char* w = nullptr;
    RowSource w_src{};
    const float* bias = nullptr;
    const float* res = nullptr;
    float* y = nullptr;
    bool avx512 = false;
    // x is read as its nearest upsampling by 2^up_shift (q.iw, q.ih are the upsampled extents).
    int up_shift = 0;

    void pack_a(float* dst, int mr, int64_t m0, int64_t count, int64_t k0, int64_t kc, float* tmp) const override {
        const size_t row_bytes = ggml_row_size(w_src.type, k);
        const void* rows[kMaxNR];
        for (int64_t r = 0; r < count; r += mr) {
            const int nrows = (int)std::min<int64_t>(mr, count - r);
            for (int i = 0; i < nrows; ++i) {
                rows[i] = w + (size_t)(m0 + r + i) * row_bytes;
            }
            pack_rows_transposed(dst + r * kc, mr, nrows, rows, w_src, k0, kc, tmp);
        }
    }

    void pack_b(float* dst, int nr, int64_t s, int64_t k0, int64_t kc, float* tmp) const override {
        (void)tmp;
        const int64_t item = s / slivers_per_item;
        const int64_t p0 = (s % slivers_per_item) * nr;
        const int nv = (int)std::min<int64_t>(nr, pos - p0);
        // Runs of consecutive columns that share an output row.
        struct Run {
            int j0, len;
            int64_t hb, wb;
        };
        Run runs[kMaxNR];
        int nruns = 0;
        for (int j = 0; j < nv;) {
            const int64_t p = p0 + j;
            const int64_t r = p / ow, col = p % ow;
            const int len = (int)std::min<int64_t>(nv - j, ow - col);
            runs[nruns++] = {j, len, r * q.s1 - q.p1, col * q.s0 - q.p0};
            j += len;
        }
        const char* xb = x + (size_t)item * q.nb3;
        const int64_t khw = q.kh * q.kw;
        int64_t ic = k0 / khw, rem = k0 % khw;
        int64_t kh = rem / q.kw, kw = rem % q.kw;
        for (int64_t kk = 0; kk < kc; ++kk) {
            float* d = dst + kk * nr;
            const char* plane = xb + (size_t)ic * q.nb2;
            for (int r = 0; r < nruns; ++r) {
                const Run& run = runs[r];
                float* out = d + run.j0;
                const int64_t ih = run.hb + kh * q.d1;
                if (ih < 0 || ih >= q.ih) {
                    std::memset(out, 0, (size_t)run.len * sizeof(float));
                    continue;
                }
                const float* row = (const float*)(plane + (size_t)(ih >> up_shift) * q.nb1);
                const int64_t iw0 = run.wb + kw * q.d0;
                if (up_shift != 0) {
                    // Upsampled gather: each stored value stands for 2^up_shift columns.
                    for (int j = 0; j < run.len; ++j) {
                        const int64_t iw = iw0 + (int64_t)j * q.s0;
                        out[j] = (iw >= 0 && iw < q.iw) ? row[iw >> up_shift] : 0.0f;
                    }
                } else if (q.s0 == 1) {
                    // Contiguous input run; zeros where it leaves the image.
                    const int64_t lo = std::max<int64_t>(0, -iw0);
                    const int64_t hi = std::max(lo, std::min<int64_t>(run.len, q.iw - iw0));
#if TAVRIN_GEMM_X86
                    if (avx512) {
                        copy_run_avx512(out, run.len, row + (iw0 + lo), (int)lo, (int)hi);
                        continue;
                    }
#endif
                    if (hi <= lo) {
                        std::memset(out, 0, (size_t)run.len * sizeof(float));
                        continue;
                    }
                    // Whole runs of 16 or 8 (1x1 convolutions, small images): copies of a fixed
                    // size are inlined, where a library call per channel would cost more than it moves.
                    if (lo == 0 && hi == run.len && (run.len == 16 || run.len == 8)) {
                        if (run.len == 16) {
                            std::memcpy(out, row + iw0, 16 * sizeof(float));
                        } else {
                            std::memcpy(out, row + iw0, 8 * sizeof(float));
                        }
                        continue;
                    }
                    if (lo > 0) {
                        std::memset(out, 0, (size_t)lo * sizeof(float));
                    }
                    std::memcpy(out + lo, row + iw0 + lo, (size_t)(hi - lo) * sizeof(float));
                    if (hi < run.len) {
                        std::memset(out + hi, 0, (size_t)(run.len - hi) * sizeof(float));
                    }
                } else {
                    for (int j = 0; j < run.len; ++j) {
                        const int64_t iw = iw0 + (int64_t)j * q.s0;
                        out[j] = (iw >= 0 && iw < q.iw) ? row[iw] : 0.0f;
                    }
                }
            }
            if (nv < nr) {
                std::memset(d + nv, 0, (size_t)(nr - nv) * sizeof(float));
            }
            if (++kw == q.kw) {
                kw = 0;
                if (++kh == q.kh) {
                    kh = 0;
                    ++ic;
                }
            }
        }
    }

    // By runs when every 16-lane half of a sliver maps to consecutive input floats: stride 1 along
    // rows, no upsampling, and each half inside one output row (OW a multiple of 16) or rows of the
    // input exactly OW floats apart (a half crossing rows then stays linear).
    bool runs_b() const override {
        if (!avx512 || g_conv_general_gather.load(std::memory_order_relaxed) || up_shift != 0 || q.s0 != 1 ||
            q.nb1 % 4 != 0 || q.nb2 % 4 != 0 || q.nb3 % 4 != 0) {
            return false;
        }
        return ow % 16 == 0 || (q.s1 == 1 && (int64_t)q.nb1 == ow * 4);
    }
    int64_t run_taps() const override {
        return q.kh * q.kw;
    }
    void run_k(RunK* dst, int64_t k0, int64_t kc) const override {
        const int64_t khw = q.kh * q.kw;
        int64_t ic = k0 / khw, tap = k0 % khw;
        for (int64_t kk = 0; kk < kc; ++kk) {
            dst[kk] = {ic * (int64_t)q.nb2, tap};
            if (++tap == khw) {
                tap = 0;
                ++ic;
            }
        }
    }
    void run_sliver(RunTap* dst, int64_t s) const override {
        const int64_t item = s / slivers_per_item;
        const int64_t first = (s % slivers_per_item) * kMaxNR;
        const intptr_t xb = (intptr_t)(x + (size_t)item * q.nb3);
        for (int64_t kh = 0; kh < q.kh; ++kh) {
            for (int64_t kw = 0; kw < q.kw; ++kw) {
                RunTap& tp = dst[kh * q.kw + kw];
                tp.mask = 0;
                for (int h = 0; h < 2; ++h) {
                    const int64_t ph = first + 16 * h;
                    int64_t r = ph / ow, col = ph % ow;
                    const int64_t ih0 = r * q.s1 - q.p1 + kh * q.d1, iw0 = col - q.p0 + kw * q.d0;
                    uint32_t m = 0;
                    for (int j = 0; j < 16 && ph + j < pos; ++j) {
                        const int64_t ih = r * q.s1 - q.p1 + kh * q.d1, iw = col - q.p0 + kw * q.d0;
                        if (ih >= 0 && ih < q.ih && iw >= 0 && iw < q.iw) {
                            m |= 1u << j;
                        }
                        if (++col == ow) {
                            col = 0;
                            ++r;
                        }
                    }
                    // A half with no lane inside points at the item's start, so even its address
                    // stays in the buffer.
                    tp.at[h] = m != 0 ? xb + (intptr_t)ih0 * (intptr_t)q.nb1 + (intptr_t)iw0 * 4 : xb;
                    tp.mask |= m << (16 * h);
                }
            }
        }
    }

    void tile(TileOut& t, int nr, int64_t m0, int64_t s) const override {
        const int64_t item = s / slivers_per_item;
        const int64_t p0 = (s % slivers_per_item) * nr;
        t.c = y + (item * q.oc + m0) * pos + p0;
        t.ldc = pos;
        t.nv = (int)std::min<int64_t>(nr, pos - p0);
        t.bias_row = bias ? bias + m0 : nullptr;
        t.bias_col = nullptr;
        t.scaled = q.scaled != 0;
        t.scale = q.scale;
        t.leaky = q.leaky != 0;
        t.slope = q.slope;
        if (q.residual_per_channel) {
            t.res = res ? res + item * q.oc + m0 : nullptr;
            t.ldr = 1;
            t.res_step = 0;
        } else {
            t.res = res ? res + (item * q.oc + m0) * pos + p0 : nullptr;
            t.ldr = pos;
            t.res_step = 1;
        }
    }
};

// up_shift: x is read as its nearest upsampling by 2^up_shift; params give the upsampled extents.
// False when the output is empty.
bool conv2d_setup(ConvProduct& p, const KernelInfo& kern, const tavrin_cpu_conv2d_params* params, int up_shift) {
    p.q = *params;
    p.up_shift = up_shift;
    p.ow = tavrin_cpu_conv_out_size(p.q.iw, p.q.kw, p.q.s0, p.q.p0, p.q.d0);
    p.oh = tavrin_cpu_conv_out_size(p.q.ih, p.q.kh, p.q.s1, p.q.p1, p.q.d1);
    p.pos = p.ow * p.oh;
    if (p.pos <= 0 || p.q.batch <= 0) {
        return false;
    }
    p.m = p.q.oc;
    p.k = p.q.ic * p.q.kh * p.q.kw;
    p.slivers_per_item = (p.pos + kern.nr - 1) / kern.nr;
    p.slivers = p.slivers_per_item * p.q.batch;
    p.avx512 = kern.isa == TAVRIN_CPU_GEMM_AVX512;
    return true;
}

void conv2d_run(const tavrin_cpu_conv2d_params* params, int up_shift, const float* x, const void* w, ggml_type wtype,
                const float* bias, const float* residual, float* y, int ith, int nth,
                TavrinTaskCounter* tasks = nullptr) {
    const KernelInfo kern = pick_kernel();
    ConvProduct p;
    if (!conv2d_setup(p, kern, params, up_shift)) {
        return;
    }
    p.x = (const char*)x;
    p.w = (const char*)w;
    p.w_src = row_source(wtype, kern.isa);
    GGML_ASSERT(tavrin_cpu_conv_supports_type(wtype) && "weight type not supported by the CPU convolution");
    p.bias = bias;
    p.res = residual;
    p.y = y;
    run_product(p, kern, ith, nth, tasks);
}

// ---------------------------------------------------------------------------------------------
// Graph operations

// A convolution's record, from this int32 slot in op_params after ggml's custom-op record: strides
// and dilations two to a slot (16 bits each), the paddings, the upsampling shift, then the two task
// counters.
constexpr int kConvParamOffset = 8;
constexpr int kConvRecordSlots = 5, kConvTaskSlot = kConvParamOffset + kConvRecordSlots;
static_assert(sizeof(void*) * 3 <= kConvParamOffset * sizeof(int32_t), "custom-op record overlaps");
// The store's extra steps: flags, then the scale and the slope as float bits, in the slots left
// free around the geometry.
constexpr int kConvPostFlags = kConvTaskSlot + 2, kConvScaleSlot = 6, kConvSlopeSlot = 7;
constexpr int32_t kPostScaled = 1, kPostLeaky = 2;
static_assert((kConvPostFlags + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS, "op params too small");
static_assert(sizeof(void*) * 3 <= kConvScaleSlot * sizeof(int32_t), "custom-op record overlaps");

// The linear node's record holds no geometry: its task counters take the first two slots after
// ggml's custom-op record.
constexpr int kLinearTaskSlot = kConvParamOffset;

LinearProduct linear_product(const KernelInfo& kern, const float* a, int64_t lda, const void* w, ggml_type wtype,
                             size_t ldw_bytes, const float* bias, const float* residual, float* c, int64_t ldc,
                             int64_t m, int64_t n, int64_t k) {
    LinearProduct p;
    p.m = m;
    p.k = k;
    p.slivers = (n + kern.nr - 1) / kern.nr;
    p.a = a;
    p.lda = lda;
    p.w = (const char*)w;
    p.ldw = ldw_bytes;
    p.a_src = row_source(GGML_TYPE_F32, kern.isa);
    p.w_src = row_source(wtype, kern.isa);
    GGML_ASSERT(p.w_src.convert != nullptr && "weight type not supported by the CPU product");
    GGML_ASSERT(k % ggml_blck_size(wtype) == 0 && "rows must hold whole quantised blocks");
    p.bias = bias;
    p.res = residual;
    p.c = c;
    p.ldc = ldc;
    p.n = n;
    return p;
}

void linear_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + kLinearTaskSlot, nth);
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t k = x->ne[0];
    const int64_t m = ggml_nrows(x);
    const int64_t n = w->ne[1];
    const ggml_tensor* r = dst->src[3];
    const KernelInfo kern = pick_kernel();
    const LinearProduct p =
        linear_product(kern, (const float*)x->data, k, w->data, w->type, w->nb[1], b ? (const float*)b->data : nullptr,
                       r ? (const float*)r->data : nullptr, (float*)dst->data, n, m, n, k);
    run_product(p, kern, ith, nth, &tasks);
}

void set_conv_record(ggml_tensor* y, int s0, int s1, int p0, int p1, int d0, int d1, int up_shift) {
    for (int v : {s0, s1, d0, d1}) {
        GGML_ASSERT(v > 0 && v <= 0xFFFF);
    }
    const int32_t record[kConvRecordSlots] = {s0 | (s1 << 16), d0 | (d1 << 16), p0, p1, up_shift};
    std::memcpy(y->op_params + kConvParamOffset, record, sizeof(record));
}

void conv2d_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + kConvTaskSlot, nth);
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int32_t* op = dst->op_params + kConvParamOffset;
    const int up_shift = op[4];  // 0 unless made by ggml_tavrin_cpu_upsample_conv_2d
    tavrin_cpu_conv2d_params p{};
    p.iw = x->ne[0] << up_shift;
    p.ih = x->ne[1] << up_shift;
    p.ic = x->ne[2];
    p.batch = x->ne[3];
    p.nb1 = x->nb[1];
    p.nb2 = x->nb[2];
    p.nb3 = x->nb[3];
    p.kw = w->ne[0];
    p.kh = w->ne[1];
    p.oc = w->ne[3];
    p.s0 = op[0] & 0xFFFF;
    p.s1 = op[0] >> 16;
    p.d0 = op[1] & 0xFFFF;
    p.d1 = op[1] >> 16;
    p.p0 = op[2];
    p.p1 = op[3];
    p.residual_per_channel = dst->src[3] != nullptr && !ggml_are_same_shape(dst->src[3], dst);
    const int32_t post = dst->op_params[kConvPostFlags];
    p.scaled = (post & kPostScaled) != 0;
    p.leaky = (post & kPostLeaky) != 0;
    std::memcpy(&p.scale, dst->op_params + kConvScaleSlot, sizeof(float));
    std::memcpy(&p.slope, dst->op_params + kConvSlopeSlot, sizeof(float));
    const ggml_tensor* r = dst->src[3];
    conv2d_run(&p, up_shift, (const float*)x->data, w->data, w->type, b ? (const float*)b->data : nullptr,
               r ? (const float*)r->data : nullptr, (float*)dst->data, ith, nth, &tasks);
}

// ---------------------------------------------------------------------------------------------
// Winograd F(4x4, 3x3) or F(2x2, 3x3) convolution: three nodes (input transform, the 36 or 16
// products with the kernel transformed while packing, output transform with the store's steps). The output node keeps
// the convolution's record and sources (products, kernel, bias, residual), so the fused steps apply to it as to
// conv2d_op.

std::atomic<bool> g_conv_direct{false};
// The transformed input and the products live in the graph's buffer only while the convolution
// runs; past this the direct convolution (no extra memory) is taken.
constexpr int64_t kWinogradMaxBytes = 160ll << 20;
constexpr int kWinogradParams = 3;  // p0, p1, up_shift in the input node's record

// The tile side of transformed tensors with this many planes ((m + 2)^2).
int winograd_tile(int64_t planes) {
    return planes == 16 ? 2 : 4;
}

tavrin_winograd_geometry winograd_geometry(const ggml_tensor* x, int m, int p0, int p1, int up_shift) {
    tavrin_winograd_geometry g{};
    g.m = m;
    g.iw = x->ne[0] << up_shift;
    g.ih = x->ne[1] << up_shift;
    g.ic = x->ne[2];
    g.batch = x->ne[3];
    g.nb1 = x->nb[1];
    g.nb2 = x->nb[2];
    g.nb3 = x->nb[3];
    g.p0 = p0;
    g.p1 = p1;
    g.up_shift = up_shift;
    g.avx512 = pick_kernel().isa == TAVRIN_CPU_GEMM_AVX512;
    tavrin_winograd_setup(&g);
    return g;
}

// The tile side (4, else 2) for a 3x3 kernel, stride and dilation 1, padding up to 2, enough
// channels and tiles for the transforms to pay, and the transformed tensors within
// kWinogradMaxBytes; 0 for the direct convolution.
int winograd_fits(const ggml_tensor* x, const ggml_tensor* w, int s0, int s1, int p0, int p1, int d0, int d1,
                  int up_shift) {
    if (g_conv_direct.load(std::memory_order_relaxed) || w->ne[0] != 3 || w->ne[1] != 3 || s0 != 1 || s1 != 1 ||
        d0 != 1 || d1 != 1 || p0 > 2 || p1 > 2) {
        return 0;
    }
    const int64_t ic = w->ne[2], oc = w->ne[3];
    if (ic < 16 || oc < 16) {
        return 0;
    }
    for (int m : {4, 2}) {
        const tavrin_winograd_geometry g = winograd_geometry(x, m, p0, p1, up_shift);
        const int64_t bytes =
            (int64_t)(m + 2) * (m + 2) * 4 * (ic * tavrin_winograd_blocked_tiles(g.tiles) + oc * g.tiles);
        if (g.ow > 0 && g.oh > 0 && g.tiles >= 64 && bytes <= kWinogradMaxBytes) {
            return m;
        }
    }
    return 0;
}

// The input node's task counters follow its geometry.
constexpr int kWinogradInputTaskSlot = kConvParamOffset + kWinogradParams;
static_assert((kWinogradInputTaskSlot + 2) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS, "op params too small");

void winograd_input_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    TavrinTaskCounter tasks(dst->op_params + kWinogradInputTaskSlot, nth);
    const int32_t* op = dst->op_params + kConvParamOffset;
    const tavrin_winograd_geometry g = winograd_geometry(dst->src[0], winograd_tile(dst->ne[2]), op[0], op[1], op[2]);
    int64_t i0, i1;
    while (tasks.claim_run(tavrin_winograd_input_items(&g), &i0, &i1)) {
        tavrin_winograd_input_transform(&g, (const float*)dst->src[0]->data, (float*)dst->data, i0, i1);
    }
}

// u[r][kk] = sum over the nonzero coef[t] of coef[t] * taps[r][t][kk], terms in tap order, for rows
// of kc values: one plane's kernel rows.
__attribute__((always_inline)) inline void combine_taps_impl(const float* coef, const float* taps, int64_t rows,
                                                             int64_t kc, float* u) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* t = taps + r * 9 * kc;
        float* dst = u + r * kc;
        bool first = true;
        for (int tap = 0; tap < 9; ++tap) {
            const float c = coef[tap];
            if (c == 0.0f) {
                continue;
            }
            const float* g = t + tap * kc;
            if (first) {
                for (int64_t kk = 0; kk < kc; ++kk) {
                    dst[kk] = c * g[kk];
                }
                first = false;
            } else {
                for (int64_t kk = 0; kk < kc; ++kk) {
                    dst[kk] += c * g[kk];
                }
            }
        }
    }
}

#if TAVRIN_GEMM_X86
__attribute__((target("avx512f"))) void combine_taps_avx512(const float* coef, const float* taps, int64_t rows,
                                                            int64_t kc, float* u) {
    combine_taps_impl(coef, taps, rows, kc, u);
}
__attribute__((target("avx2"))) void combine_taps_avx2(const float* coef, const float* taps, int64_t rows, int64_t kc,
                                                       float* u) {
    combine_taps_impl(coef, taps, rows, kc, u);
}
#endif

// The same loops compiled for each instruction family (no contraction in this file, so the same
// values).
void combine_taps(tavrin_cpu_gemm_isa isa, const float* coef, const float* taps, int64_t rows, int64_t kc, float* u) {
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_GEMM_AVX512) {
        combine_taps_avx512(coef, taps, rows, kc, u);
        return;
    }
    if (isa == TAVRIN_CPU_GEMM_AVX2) {
        combine_taps_avx2(coef, taps, rows, kc, u);
        return;
    }
#endif
    (void)isa;
    combine_taps_impl(coef, taps, rows, kc, u);
}

// t[tap][kk] = g[kk][tap] for kc input channels of one kernel row (9 taps each).
__attribute__((always_inline)) inline void split_taps_impl(const float* g, int64_t kc, float* t) {
    for (int tap = 0; tap < 9; ++tap) {
        float* dst = t + tap * kc;
        for (int64_t kk = 0; kk < kc; ++kk) {
            dst[kk] = g[kk * 9 + tap];
        }
    }
}

#if TAVRIN_GEMM_X86
__attribute__((target("avx512f"))) void split_taps_avx512(const float* g, int64_t kc, float* t) {
    split_taps_impl(g, kc, t);
}
__attribute__((target("avx2"))) void split_taps_avx2(const float* g, int64_t kc, float* t) {
    split_taps_impl(g, kc, t);
}
#endif

void split_taps(tavrin_cpu_gemm_isa isa, const float* g, int64_t kc, float* t) {
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_GEMM_AVX512) {
        split_taps_avx512(g, kc, t);
        return;
    }
    if (isa == TAVRIN_CPU_GEMM_AVX2) {
        split_taps_avx2(g, kc, t);
        return;
    }
#endif
    (void)isa;
    split_taps_impl(g, kc, t);
}

// The transformed input's slivers are as wide as the widest kernel's; narrower kernels read part
// of each row.
constexpr int64_t kWinogradBlock = TAVRIN_WINOGRAD_BLOCK;
static_assert(kWinogradBlock == kMaxNR && kWinogradBlock % kAvx512NR == 0, "sliver width");

// k values per block of the Winograd products.
constexpr int64_t kKCWinograd = 384;
// Panels whose kernel rows are transformed together: their taps (4 x 14 x 9 x 384 floats) stay in L2.
constexpr int64_t kWinogradChunkPanels = 4;

// M[e][OC][T] = U[e][OC][IC] V[e][IC][T] for the (m + 2)^2 planes e, U made from the 3x3 kernel while
// packing, so no transformed kernel is stored: per k block the thread widens its kernel rows and
// splits them by tap once, and each plane's A panels are that plane's combination of the 9 taps.
// This is the rectangle of panels [pm0, pm1) x slivers [s0, s1) for all planes.
void winograd_rect(const KernelInfo& kern, int planes, const float* v, const char* w, ggml_type wtype, int64_t ic,
                   int64_t oc, int64_t tiles, float* m, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
    const int mr = kern.mr, nr = kern.nr;
    // Even k blocks of at most kKCWinograd values.
    const int64_t kblocks = (ic + kKCWinograd - 1) / kKCWinograd;
    const int64_t kc_max = (ic + kblocks - 1) / kblocks;
    const int64_t chunk_rows = kWinogradChunkPanels * mr;
    PackBuffers& buf = thread_buffers();
    // A chunk's kernel rows split by tap [rows][9][kc], one plane's rows [rows][kc], and the
    // widened row segment [9 * kc].
    float* taps = PackBuffers::aligned(buf.tmp, (size_t)(chunk_rows * 10 * kc_max + 9 * kc_max + 16));
    float* urows = taps + chunk_rows * 9 * kc_max;
    float* wide = urows + chunk_rows * kc_max;
    float* abuf = PackBuffers::aligned(buf.a, (size_t)(kWinogradChunkPanels * mr * kc_max));
    const RowToF32 to_f32 = row_converter(wtype, kern.isa);
    const RowSource f32_rows = row_source(GGML_TYPE_F32, kern.isa);
    const size_t row_bytes = ggml_row_size(wtype, 9 * ic);
    const float(*coef)[9] = tavrin_winograd_kernel_coefficients(winograd_tile(planes));
    const int64_t plane_v = ic * tavrin_winograd_blocked_tiles(tiles), plane_m = oc * tiles;

    for (int64_t k0 = 0; k0 < ic; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, ic - k0);
        const size_t k_offset = ggml_row_size(wtype, 9 * k0);
        // Chunks of a few panels, so their taps stay in L2 while every plane combines them.
        for (int64_t pb = pm0; pb < pm1; pb += kWinogradChunkPanels) {
            const int64_t pc = std::min<int64_t>(kWinogradChunkPanels, pm1 - pb);
            const int64_t row0 = pb * mr;
            const int64_t rows = std::min<int64_t>(pc * mr, oc - row0);
            for (int64_t r = 0; r < rows; ++r) {
                to_f32(w + (size_t)(row0 + r) * row_bytes + k_offset, wide, 9 * kc);
                split_taps(kern.isa, wide, kc, taps + r * 9 * kc);
            }
            for (int e = 0; e < planes; ++e) {
                combine_taps(kern.isa, coef[e], taps, rows, kc, urows);
                const void* src[kMaxNR];
                for (int64_t q = 0; q < pc; ++q) {
                    const int nrows = (int)std::min<int64_t>(mr, rows - q * mr);
                    for (int i = 0; i < nrows; ++i) {
                        src[i] = urows + (q * mr + i) * kc;
                    }
                    pack_rows_transposed(abuf + q * mr * kc, mr, nrows, src, f32_rows, 0, kc, wide);
                }
                // The transformed input is stored as slivers already ([block][ic][32] per plane):
                // the kernel reads B in place, nr of every block row's 32 floats.
                const float* ve = v + e * plane_v + k0 * kWinogradBlock;
                float* me = m + e * plane_m;
                for (int64_t s = s0; s < s1; ++s) {
                    const int64_t col = s * nr;
                    const float* b = ve + col / kWinogradBlock * ic * kWinogradBlock + col % kWinogradBlock;
                    for (int64_t q = 0; q < pc; ++q) {
                        TileOut t{};
                        t.c = me + (row0 + q * mr) * tiles + col;
                        t.ldc = tiles;
                        t.mv = (int)std::min<int64_t>(mr, rows - q * mr);
                        t.nv = (int)std::min<int64_t>(nr, tiles - col);
                        t.accumulate = k0 > 0;
                        t.ldb = kWinogradBlock;
                        kern.fn(kc, abuf + q * mr * kc, b, t);
                    }
                }
            }
        }
    }
}

// The products' rectangles are handed out as threads come free. A rectangle sharing its panels
// with another transforms the same kernel rows again, and one sharing its slivers reads the same
// transformed input again; the grid weighs the two (a kernel row costs a combination of taps per
// plane, a sliver column a read from memory).
void winograd_products(int planes, const float* v, const char* w, ggml_type wtype, int64_t ic, int64_t oc,
                       int64_t tiles, float* m, int ith, int nth, TavrinTaskCounter& tasks) {
    const KernelInfo kern = pick_kernel();
    const int mr = kern.mr, nr = kern.nr;
    const int64_t panels = (oc + mr - 1) / mr, slivers = (tiles + nr - 1) / nr;
    if (ic <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    int tm, tn;
    split_grid(panels, slivers, mr, nr, nth * kTavrinTasksPerThread, 0.3, &tm, &tn);
    for (int64_t part = tasks.claim(); part < (int64_t)tm * tn; part = tasks.claim()) {
        int64_t pm0, pm1, s0, s1;
        if (grid_rect(part, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            winograd_rect(kern, planes, v, w, wtype, ic, oc, tiles, m, pm0, pm1, s0, s1);
        }
    }
}

// The products node's record holds no geometry: its task counters take the first two slots after
// ggml's custom-op record.
constexpr int kWinogradProductTaskSlot = kConvParamOffset;

void winograd_product_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + kWinogradProductTaskSlot, nth);
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    winograd_products((int)v->ne[2], (const float*)v->data, (const char*)w->data, w->type, w->ne[2], w->ne[3],
                      dst->ne[0], (float*)dst->data, ith, nth, tasks);
}

void winograd_output_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    // The output node keeps a convolution's record, task counters included.
    TavrinTaskCounter tasks(dst->op_params + kConvTaskSlot, nth);
    tavrin_winograd_geometry g{};
    g.m = winograd_tile(dst->src[0]->ne[2]);
    g.avx512 = pick_kernel().isa == TAVRIN_CPU_GEMM_AVX512;
    g.batch = dst->ne[3];
    g.ow = dst->ne[0];
    g.oh = dst->ne[1];
    tavrin_winograd_tile_grid(&g);
    const ggml_tensor* b = dst->src[2];
    const ggml_tensor* r = dst->src[3];
    const int32_t post = dst->op_params[kConvPostFlags];
    tavrin_winograd_store s{};
    s.bias = b ? (const float*)b->data : nullptr;
    s.res = r ? (const float*)r->data : nullptr;
    s.res_per_channel = r != nullptr && !ggml_are_same_shape(r, dst);
    s.scaled = (post & kPostScaled) != 0;
    s.leaky = (post & kPostLeaky) != 0;
    std::memcpy(&s.scale, dst->op_params + kConvScaleSlot, sizeof(float));
    std::memcpy(&s.slope, dst->op_params + kConvSlopeSlot, sizeof(float));
    int64_t i0, i1;
    while (tasks.claim_run(tavrin_winograd_output_items(&g, dst->ne[2]), &i0, &i1)) {
        tavrin_winograd_output_transform(&g, dst->ne[2], (const float*)dst->src[0]->data, &s, (float*)dst->data, i0,
                                         i1);
    }
}

ggml_tensor* winograd_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int m, int p0, int p1,
                              int up_shift) {
    const int64_t ic = w->ne[2], oc = w->ne[3];
    const tavrin_winograd_geometry g = winograd_geometry(x, m, p0, p1, up_shift);
    const int64_t planes = (int64_t)(m + 2) * (m + 2);
    // F32 [32 * IC, blocks of 32 tiles, (m + 2)^2]: the transformed input.
    ggml_tensor* v =
        ggml_custom_4d(ctx, GGML_TYPE_F32, kWinogradBlock * ic, tavrin_winograd_blocked_tiles(g.tiles) / kWinogradBlock,
                       planes, 1, &x, 1, winograd_input_op, GGML_N_TASKS_MAX, nullptr);
    const int32_t in_params[kWinogradParams] = {p0, p1, up_shift};
    std::memcpy(v->op_params + kConvParamOffset, in_params, sizeof(in_params));
    // F32 [T, OC, (m + 2)^2]: the products.
    ggml_tensor* vw[2] = {v, w};
    ggml_tensor* products = ggml_custom_4d(ctx, GGML_TYPE_F32, g.tiles, oc, planes, 1, vw, 2, winograd_product_op,
                                           GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* args[3] = {products, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.ow, g.oh, oc, g.batch, args, b ? 3 : 2, winograd_output_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_conv_record(y, 1, 1, p0, p1, 1, 1, up_shift);
    return y;
}

bool is_conv_op(ggml_custom_op_t fun) {
    return fun == conv2d_op || fun == winograd_output_op;
}

// node (a product or convolution made here) again with residual r, the scale before it, or the
// LeakyReLU after everything; null when node cannot take them (see the header).
ggml_tensor* fused_node(ggml_context* ctx, ggml_tensor* node, ggml_tensor* r, bool scaled, float scale, bool leaky,
                        float slope) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return nullptr;
    }
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, node->op_params, sizeof(fun));
    if (fun != linear_op && !is_conv_op(fun)) {
        return nullptr;
    }
    const int32_t post = is_conv_op(fun) ? node->op_params[kConvPostFlags] : 0;
    // Nothing may come after a LeakyReLU, and the residual is added once.
    if ((post & kPostLeaky) != 0 || (r != nullptr && node->src[3] != nullptr) ||
        ((scaled || leaky) && !is_conv_op(fun))) {
        return nullptr;
    }
    if (r != nullptr) {
        const bool per_channel =
            is_conv_op(fun) && r->ne[0] == 1 && r->ne[1] == 1 && r->ne[2] == node->ne[2] && r->ne[3] == node->ne[3];
        if (r->type != GGML_TYPE_F32 || !ggml_is_contiguous(r) || (!ggml_are_same_shape(node, r) && !per_channel)) {
            return nullptr;
        }
    }
    ggml_tensor* args[4] = {node->src[0], node->src[1], node->src[2], r != nullptr ? r : node->src[3]};
    const int nargs = args[3] != nullptr ? 4 : args[2] != nullptr ? 3 : 2;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, node->ne[0], node->ne[1], node->ne[2], node->ne[3], args, nargs,
                                    fun, GGML_N_TASKS_MAX, nullptr);
    // The convolution's geometry follows ggml's record.
    std::memcpy(y->op_params, node->op_params, sizeof(y->op_params));
    if (scaled) {
        y->op_params[kConvPostFlags] |= kPostScaled;
        std::memcpy(y->op_params + kConvScaleSlot, &scale, sizeof(float));
    }
    if (leaky) {
        y->op_params[kConvPostFlags] |= kPostLeaky;
        std::memcpy(y->op_params + kConvSlopeSlot, &slope, sizeof(float));
    }
    ggml_set_name(y, node->name);
    return y;
}

}  // namespace

extern "C" {

bool tavrin_cpu_gemm_isa_supported(enum tavrin_cpu_gemm_isa isa) {
    switch (isa) {
        case TAVRIN_CPU_GEMM_AUTO:
        case TAVRIN_CPU_GEMM_SCALAR:
            return true;
        case TAVRIN_CPU_GEMM_AVX2:
            return cpu_has_avx2();
        case TAVRIN_CPU_GEMM_AVX512:
            return cpu_has_avx512();
    }
    return false;
}

bool tavrin_cpu_gemm_force_isa(enum tavrin_cpu_gemm_isa isa) {
    if (!tavrin_cpu_gemm_isa_supported(isa)) {
        return false;
    }
    g_forced_isa.store(isa, std::memory_order_relaxed);
    return true;
}

void tavrin_cpu_conv_force_general_gather(bool packed) {
    g_conv_general_gather.store(packed, std::memory_order_relaxed);
}

void tavrin_cpu_conv_force_direct(bool direct) {
    g_conv_direct.store(direct, std::memory_order_relaxed);
}

enum tavrin_cpu_gemm_isa tavrin_cpu_gemm_active_isa(void) {
    return pick_kernel().isa;
}

bool tavrin_cpu_gemm_supports_type(enum ggml_type type) {
    return tavrin_cpu_conv_supports_type(type) || type == GGML_TYPE_Q8_0;
}

bool tavrin_cpu_conv_supports_type(enum ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

void tavrin_cpu_gemm(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                     const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                     int ith, int nth) {
    const KernelInfo kern = pick_kernel();
    run_product(linear_product(kern, a, lda, w, wtype, ldw_bytes, bias, residual, c, ldc, m, n, k), kern, ith, nth);
}

int64_t tavrin_cpu_conv_out_size(int64_t in, int64_t kernel, int stride, int pad, int dilation) {
    const int64_t span = (int64_t)dilation * (kernel - 1) + 1;
    const int64_t avail = in + 2 * (int64_t)pad - span;
    return avail < 0 ? 0 : avail / stride + 1;
}

bool tavrin_cpu_conv_gathers_runs(const struct tavrin_cpu_conv2d_params* params) {
    ConvProduct p;
    return conv2d_setup(p, pick_kernel(), params, 0) && p.runs_b();
}

void tavrin_cpu_conv2d(const struct tavrin_cpu_conv2d_params* params, const float* x, const void* w,
                       enum ggml_type wtype, const float* bias, const float* residual, float* y, int ith, int nth) {
    conv2d_run(params, 0, x, w, wtype, bias, residual, y, ith, nth);
}

struct ggml_tensor* ggml_tavrin_cpu_linear(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                           struct ggml_tensor* b) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && tavrin_cpu_gemm_supports_type(w->type));
    GGML_ASSERT(w->ne[0] == x->ne[0] && w->ne[2] == 1 && w->ne[3] == 1 && w->ne[0] % ggml_blck_size(w->type) == 0);
    GGML_ASSERT(w->nb[0] == ggml_type_size(w->type));
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1]));
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);
    }
    ggml_tensor* args[3] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2, linear_op,
                          GGML_N_TASKS_MAX, nullptr);
}

struct ggml_tensor* ggml_tavrin_cpu_add_residual(struct ggml_context* ctx, struct ggml_tensor* node,
                                                 struct ggml_tensor* r) {
    return r != nullptr ? fused_node(ctx, node, r, false, 1.0f, false, 0.0f) : nullptr;
}

struct ggml_tensor* ggml_tavrin_cpu_conv_scale_add(struct ggml_context* ctx, struct ggml_tensor* node, float scale,
                                                   struct ggml_tensor* r) {
    return r != nullptr ? fused_node(ctx, node, r, true, scale, false, 0.0f) : nullptr;
}

struct ggml_tensor* ggml_tavrin_cpu_conv_leaky_relu(struct ggml_context* ctx, struct ggml_tensor* node, float slope) {
    return fused_node(ctx, node, nullptr, false, 1.0f, true, slope);
}

bool ggml_tavrin_cpu_linear_operands(const struct ggml_tensor* node, const struct ggml_tensor** x,
                                     const struct ggml_tensor** w) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return false;
    }
    // ggml's custom-op record starts with the function.
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, node->op_params, sizeof(fun));
    if (fun != linear_op) {
        return false;
    }
    *x = node->src[0];
    *w = node->src[1];
    return true;
}

struct ggml_tensor* ggml_tavrin_cpu_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                            struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    GGML_ASSERT(tavrin_cpu_conv_supports_type(w->type) && ggml_is_contiguous(w));
    GGML_ASSERT(w->ne[2] == x->ne[2]);
    GGML_ASSERT(s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0 && p0 >= 0 && p1 >= 0);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[3]));
    const int64_t ow = tavrin_cpu_conv_out_size(x->ne[0], w->ne[0], s0, p0, d0);
    const int64_t oh = tavrin_cpu_conv_out_size(x->ne[1], w->ne[1], s1, p1, d1);
    GGML_ASSERT(ow > 0 && oh > 0);
    if (const int m = winograd_fits(x, w, s0, s1, p0, p1, d0, d1, 0)) {
        return winograd_conv_2d(ctx, x, w, b, m, p0, p1, 0);
    }
    ggml_tensor* args[3] = {x, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, w->ne[3], x->ne[3], args, b ? 3 : 2, conv2d_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_conv_record(y, s0, s1, p0, p1, d0, d1, 0);
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_upsample_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                     struct ggml_tensor* w, struct ggml_tensor* b, int p0, int p1) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    GGML_ASSERT(tavrin_cpu_conv_supports_type(w->type) && ggml_is_contiguous(w));
    GGML_ASSERT(w->ne[2] == x->ne[2] && p0 >= 0 && p1 >= 0);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[3]));
    const int64_t ow = tavrin_cpu_conv_out_size(2 * x->ne[0], w->ne[0], 1, p0, 1);
    const int64_t oh = tavrin_cpu_conv_out_size(2 * x->ne[1], w->ne[1], 1, p1, 1);
    GGML_ASSERT(ow > 0 && oh > 0);
    if (const int m = winograd_fits(x, w, 1, 1, p0, p1, 1, 1, 1)) {
        return winograd_conv_2d(ctx, x, w, b, m, p0, p1, 1);
    }
    ggml_tensor* args[3] = {x, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, w->ne[3], x->ne[3], args, b ? 3 : 2, conv2d_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_conv_record(y, 1, 1, p0, p1, 1, 1, 1);
    return y;
}

}  // extern "C"
