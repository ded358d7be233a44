// Row conversion to F32 and the micro-kernels of the blocked CPU product
// (ggml-tavrin-cpu-gemm-internal.h).
#include <cstring>
#include <utility>
#include <array>

#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace tavrin_gemm {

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

// One-byte floats decode through a 256-entry table each.
Fp8Table::Fp8Table(float (*decode)(uint8_t)) {
    for (int i = 0; i < 256; ++i) {
        v[i] = decode((uint8_t)i);
    }
}
const Fp8Table kFp8E4M3(ggml_fp8_e4m3_to_fp32);
const Fp8Table kFp8E5M2(ggml_fp8_e5m2_to_fp32);

template <const Fp8Table& table>
void row_fp8(const void* src, float* dst, int64_t n) {
    const uint8_t* s = (const uint8_t*)src;
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = table.v[s[i]];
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

RowToF32 row_converter(ggml_type type, tavrin_cpu_isa isa) {
    switch (type) {
        case GGML_TYPE_F32:
            return row_f32;
        case GGML_TYPE_F16:
#if TAVRIN_GEMM_X86
            if (isa != TAVRIN_CPU_ISA_SCALAR) {
                return row_f16_f16c;
            }
#endif
            return row_f16_scalar;
        case GGML_TYPE_BF16:
#if TAVRIN_GEMM_X86
            if (isa != TAVRIN_CPU_ISA_SCALAR) {
                return row_bf16_avx2;
            }
#endif
            return row_bf16_scalar;
        case GGML_TYPE_Q8_0:
            return row_q8_0;
        default:
            break;
    }
    // The program's own codes are not enumerators of ggml_type.
    if (type == GGML_TYPE_F8_E4M3) {
        return row_fp8<kFp8E4M3>;
    }
    if (type == GGML_TYPE_F8_E5M2) {
        return row_fp8<kFp8E5M2>;
    }
    return nullptr;
}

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
            if (t.gain_row != nullptr) {
                v *= t.gain_row[i];
            }
            if (r != nullptr) {
                v += r[j * t.res_step];
            }
            v = t.leaky ? leaky_relu(v, t.slope) : v;
            c[j] = t.gelu ? tavrin_cpu_gelu_tanh(v) : v;
        }
    }
}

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
        if (t.gain_row != nullptr) {
            const __m256 g = _mm256_set1_ps(t.gain_row[i]);
            v0 = _mm256_mul_ps(v0, g);
            v1 = _mm256_mul_ps(v1, g);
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
        if (t.gelu) {
            v0 = tavrin_vexp::gelu256(v0);
            v1 = tavrin_vexp::gelu256(v1);
        }
        store8(ci, m0, full, v0);
        store8(ci + 8, m1, full, v1);
    }
}

// Asks for the R rows of a tile of C (`lines` cache lines each) while the k loop runs: the tiles of
// a large product come from L3 or memory, and the store would otherwise wait for them.
template <int R>
__attribute__((always_inline)) inline void prefetch_tile(const TileOut& t, int lines) {
#pragma GCC unroll 14
    for (int i = 0; i < R; ++i) {
        for (int l = 0; l < lines; ++l) {
            _mm_prefetch((const char*)(t.c + i * t.ldc + 16 * l), _MM_HINT_T0);
        }
    }
}

// The same for the AVX2 tile's 16-float rows, which may straddle two lines (the first and last
// float's), with the residual's rows when the tile adds one, to the level `hint` names.
__attribute__((always_inline)) inline void prefetch_row16(const float* p, int hint) {
    if (hint == _MM_HINT_T0) {
        _mm_prefetch((const char*)p, _MM_HINT_T0);
        _mm_prefetch((const char*)(p + 15), _MM_HINT_T0);
    } else {
        _mm_prefetch((const char*)p, _MM_HINT_T1);
        _mm_prefetch((const char*)(p + 15), _MM_HINT_T1);
    }
}
template <int R>
__attribute__((always_inline)) inline void prefetch_rows16(const TileOut& t, int hint) {
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        prefetch_row16(t.c + i * t.ldc, hint);
        if (t.res != nullptr && t.res_step != 0) {
            prefetch_row16(t.res + i * t.ldr, hint);
        }
    }
}
// k steps before the end of the AVX2 loop at which the tile is asked into L1.
constexpr int64_t kStorePrefetchSteps = 32;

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
    // The tile's rows into L2 now (a row of 16 floats may straddle two lines) and into L1 shortly
    // before the store: a long k loop streams more of B through L1 than it holds, which would
    // evict lines asked for only at the start.
    prefetch_rows16<R>(t, _MM_HINT_T1);
    const int64_t ldb = t.ldb != 0 ? t.ldb : kAvx2NR;
    const int64_t near = std::max<int64_t>(0, kc - kStorePrefetchSteps);
    int64_t k = 0;
    for (int part = 0; part < 2; ++part) {
        for (const int64_t end = part == 0 ? near : kc; k < end; ++k) {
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
        if (part == 0) {
            prefetch_rows16<R>(t, _MM_HINT_T0);
        }
    }
    store_avx2<R>(c, t);
}

template <int... R>
constexpr auto make_avx2_table(std::integer_sequence<int, R...>) {
    return std::array<void (*)(int64_t, const float*, const float*, const TileOut&), sizeof...(R)>{
        kernel_avx2_rows<R + 1>...};
}

void kernel_avx2(int64_t kc, const float* a, const float* b, const TileOut& t) {
    static constexpr auto rows = make_avx2_table(std::make_integer_sequence<int, kAvx2MR>{});
    rows[t.mv - 1](kc, a, b, t);
}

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
        if (t.gain_row != nullptr) {
            const __m512 g = _mm512_set1_ps(t.gain_row[i]);
            v0 = _mm512_mul_round_ps(v0, g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            v1 = _mm512_mul_round_ps(v1, g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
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
        if (t.gelu) {
            v0 = tavrin_vexp::gelu512(v0);
            v1 = tavrin_vexp::gelu512(v1);
        }
        _mm512_mask_storeu_ps(ci, m0, v0);
        _mm512_mask_storeu_ps(ci + 16, m1, v1);
    }
}

// R rows of the 14-row panel (the last panel of a product may have fewer), A packed ([k][14]).
template <int R>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,fma"))) void kernel_avx512_rows(int64_t kc, const float* a,
                                                                                          const float* b,
                                                                                          const TileOut& t) {
    __m512 c[R][2];
#pragma GCC unroll 14
    for (int i = 0; i < R; ++i) {
        c[i][0] = _mm512_setzero_ps();
        c[i][1] = _mm512_setzero_ps();
    }
    prefetch_tile<R>(t, 2);
    const int64_t ldb = t.ldb != 0 ? t.ldb : kAvx512NR;
    const int64_t hi = t.b_hi != 0 ? t.b_hi : 16;
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(b);
        const __m512 b1 = _mm512_loadu_ps(b + hi);
#pragma GCC unroll 14
        for (int i = 0; i < R; ++i) {
            const __m512 ai = _mm512_set1_ps(a[i]);
            c[i][0] = _mm512_fmadd_ps(ai, b0, c[i][0]);
            c[i][1] = _mm512_fmadd_ps(ai, b1, c[i][1]);
        }
        a += kAvx512MR;
        b += ldb;
    }
    store_avx512<R>(c, t);
}

template <int... R>
constexpr auto make_avx512_table(std::integer_sequence<int, R...>) {
    return std::array<void (*)(int64_t, const float*, const float*, const TileOut&), sizeof...(R)>{
        kernel_avx512_rows<R + 1>...};
}

void kernel_avx512(int64_t kc, const float* a, const float* b, const TileOut& t) {
    static constexpr auto rows = make_avx512_table(std::make_integer_sequence<int, kAvx512MR>{});
    rows[t.mv - 1](kc, a, b, t);
}

#endif

KernelInfo pick_kernel() {
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        return {kAvx512MR, kAvx512NR, kernel_avx512, isa};
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        return {kAvx2MR, kAvx2NR, kernel_avx2, isa};
    }
#endif
    return {kScalarMR, kScalarNR, kernel_scalar, TAVRIN_CPU_ISA_SCALAR};
}

#if TAVRIN_GEMM_X86
// Packs the slivers of a block by runs (RunK, RunTap), row k of all of them before row k + 1: each
// input row is then read as one run of the block's width, and the rows a few k ahead are asked for
// while the current ones are copied (each k jumps a whole channel plane, which no prefetcher follows).
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void pack_b_runs(float* dst, int64_t kc, const RunK* ks,
                                                                               const RunTap* taps, int64_t ntaps,
                                                                               int64_t slivers,
                                                                               const float* const* scales) {
    constexpr int64_t kAhead = 4;
    for (int64_t k = 0; k < kc; ++k) {
        if (k + kAhead < kc) {
            const RunK& ka = ks[k + kAhead];
            for (int64_t s = 0; s < slivers; ++s) {
                const RunTap& tp = taps[s * ntaps + ka.tap];
                _mm_prefetch((const char*)(tp.at[0] + (intptr_t)ka.off), _MM_HINT_T0);
                _mm_prefetch((const char*)(tp.at[1] + (intptr_t)ka.off), _MM_HINT_T0);
            }
        }
        const intptr_t off = (intptr_t)ks[k].off;
        for (int64_t s = 0; s < slivers; ++s) {
            const RunTap& tp = taps[s * ntaps + ks[k].tap];
            __m512 lo = _mm512_maskz_loadu_ps((__mmask16)tp.mask, (const void*)(tp.at[0] + off));
            __m512 hi = _mm512_maskz_loadu_ps((__mmask16)(tp.mask >> 16), (const void*)(tp.at[1] + off));
            if (scales != nullptr && scales[s] != nullptr) {
                const __m512 sc = _mm512_set1_ps(scales[s][ks[k].ch]);
                lo = _mm512_mul_ps(lo, sc);
                hi = _mm512_mul_ps(hi, sc);
            }
            float* d = dst + (s * kc + k) * 32;
            _mm512_storeu_ps(d, lo);
            _mm512_storeu_ps(d + 16, hi);
        }
    }
}
#endif

}  // namespace tavrin_gemm
