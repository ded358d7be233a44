// Snake activations and the alias-free snake activation of the audio vocoders (see the header).
//
// sin^2(t): k = round(t 2/pi) (ties to even), r = t - k pi/2 in three parts (Cody-Waite; exact
// products for |k| below 2^16), then sin r or cos r on [-pi/4, pi/4] by the Cephes polynomials,
// the cosine for odd k; the sign does not matter once squared. Every path (scalar, AVX2, AVX-512)
// runs the same operations with explicit fused multiply-adds (the file is compiled without
// contraction), so results have the same bits everywhere.
//
// The alias-free activation, per channel row and tile of outputs n in [n0, n1): the upsampled
// signal u splits into its even samples ue[p] = u[2p] and odd samples uo[p] = u[2p + 1],
//   ue[p] = sum_q 2 f_up[2q + 1] x[c(p + 2 - q)],  uo[p] = sum_q 2 f_up[2q] x[c(p + 3 - q)],  q = 0..5,
// c() clamping to the row (the replicate pad); after the snake (se, so), the low-pass output is
//   y[n] = sum_{k=0..11} f_down[k] s[c2(2n + k - 5)],
// c2() clamping to [0, 2T - 1]: even taps read so[n + k/2 - 3], odd taps se[n + (k + 1)/2 - 3], an
// index below 0 reading s[0] = se[0] and one at T or above s[2T - 1] = so[T - 1]. A tile computes
// the se and so it needs from a copy of the clamped input, all in cache.
#include "ggml-tavrin-cpu-audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace {

// Computes x + sin^2(a x) / (b + eps) over channel rows, either directly or between a doubling and
// a halving filter, and also overlap-adds columns of taps into 1-D signals. The extern "C"
// builders check shapes, create a ggml custom node and store eps, mode or geometry in its
// op_params; the arithmetic happens when the graph runs and the matching callback reads those
// slots back. Each callback works out its share from ith and nth, and the shares write disjoint
// parts of dst, so threads need no locking. The vector kernels must mirror the scalar ones
// operation by operation, because scalar code finishes several of their tails.
constexpr float kTwoOverPi = 0.636619772367581343f;
constexpr float kPio2A = 1.5703125f;
constexpr float kPio2B = 4.837512969970703125e-4f;
constexpr float kPio2C = 7.54978995489188216e-8f;
// Coefficients of r^3, r^5 and r^7 in the sine; the line below holds those of r^4, r^6 and r^8 in
// the cosine.
constexpr float kS1 = -1.6666654611e-1f, kS2 = 8.3321608736e-3f, kS3 = -1.9515295891e-4f;
constexpr float kC1 = 4.166664568298827e-2f, kC2 = -1.388731625493765e-3f, kC3 = 2.443315711809948e-5f;

// The fixed geometry of the alias-free activation.
constexpr int kTaps = 12;
// Largest number of outputs per tile. It sizes the stack buffers in antialias_tile as well as the
// split in antialias_op, so a tile longer than this would overrun them.
constexpr int64_t kTile = 1024;

// Example: t = 2 gives t 2/pi = 1.273, so k = 1 and r = 0.4292; k is odd, so v = cos(0.4292) =
// 0.9093, which is sin(2), and the result is 0.8268.
inline float sin2_scalar(float t) {
    // nearbyint follows the thread's current rounding mode, while the vector versions name
    // round-to-nearest explicitly; the paths agree only while that mode is the default one.
    const float k = std::nearbyint(t * kTwoOverPi);
    // The largest part goes first, so the big cancellation happens before the two small
    // corrections are applied. Another order would round differently and break the match with the
    // vector code.
    float r = std::fma(-k, kPio2A, t);
    r = std::fma(-k, kPio2B, r);
    r = std::fma(-k, kPio2C, r);
    const float z = r * r;
    float ps = std::fma(z, kS3, kS2);
    ps = std::fma(z, ps, kS1);
    const float s = std::fma(r * z, ps, r);
    float pc = std::fma(z, kC3, kC2);
    pc = std::fma(z, pc, kC1);
    // The nesting matters: 1 - z/2 is rounded once by the inner fma before the higher terms are
    // added. Regrouping the terms changes the last bits.
    const float c = std::fma(z * z, pc, std::fma(z, -0.5f, 1.0f));
    // Every float of magnitude 2^24 or more is even (as the vector conversion's overflow value is).
    const int32_t ki = std::fabs(k) < 16777216.0f ? static_cast<int32_t>(k) : 0;
    // The low bit also marks odd negative k, since -1 & 1 is 1 in two's complement. An infinite or
    // NaN t has ki = 0 but still returns NaN, because r is already NaN.
    const float v = (ki & 1) != 0 ? c : s;
    return v * v;
}

// The product a * x is rounded on its own before the sine, and the final scale and add round once
// together; snake512 and snake256 keep the same two steps.
inline float snake_scalar(float x, float a, float inv) {
    return std::fma(sin2_scalar(a * x), inv, x);
}

void snake_row_scalar(const float* x, float* y, int64_t n, float a, float inv) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = snake_scalar(x[i], a, inv);
    }
}

#ifdef TAVRIN_VEXP_X86

// Sixteen lanes of sin2_scalar, with the same operations in the same order; a change to either
// needs the same change in the other and in sin2_256.
TAVRIN_AVX512 inline __m512 sin2_512(__m512 t) {
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(kTwoOverPi)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kPio2A), t);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kPio2B), r);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kPio2C), r);
    const __m512 z = _mm512_mul_ps(r, r);
    __m512 ps = _mm512_fmadd_ps(z, _mm512_set1_ps(kS3), _mm512_set1_ps(kS2));
    ps = _mm512_fmadd_ps(z, ps, _mm512_set1_ps(kS1));
    const __m512 s = _mm512_fmadd_ps(_mm512_mul_ps(r, z), ps, r);
    __m512 pc = _mm512_fmadd_ps(z, _mm512_set1_ps(kC3), _mm512_set1_ps(kC2));
    pc = _mm512_fmadd_ps(z, pc, _mm512_set1_ps(kC1));
    const __m512 c =
        _mm512_fmadd_ps(_mm512_mul_ps(z, z), pc, _mm512_fmadd_ps(z, _mm512_set1_ps(-0.5f), _mm512_set1_ps(1.0f)));
    // No range check is needed here: a lane too large for int32 converts to 0x80000000, whose low
    // bit is clear, so it takes the sine just as ki = 0 does in the scalar code.
    const __mmask16 odd = _mm512_test_epi32_mask(_mm512_cvtps_epi32(k), _mm512_set1_epi32(1));
    const __m512 v = _mm512_mask_blend_ps(odd, s, c);
    return _mm512_mul_ps(v, v);
}

TAVRIN_AVX512 inline __m512 snake512(__m512 x, __m512 a, __m512 inv) {
    return _mm512_fmadd_ps(sin2_512(_mm512_mul_ps(a, x)), inv, x);
}

TAVRIN_AVX2 inline __m256 sin2_256(__m256 t) {
    const __m256 k =
        _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(kTwoOverPi)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kPio2A), t);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kPio2B), r);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kPio2C), r);
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_fmadd_ps(z, _mm256_set1_ps(kS3), _mm256_set1_ps(kS2));
    ps = _mm256_fmadd_ps(z, ps, _mm256_set1_ps(kS1));
    const __m256 s = _mm256_fmadd_ps(_mm256_mul_ps(r, z), ps, r);
    __m256 pc = _mm256_fmadd_ps(z, _mm256_set1_ps(kC3), _mm256_set1_ps(kC2));
    pc = _mm256_fmadd_ps(z, pc, _mm256_set1_ps(kC1));
    const __m256 c =
        _mm256_fmadd_ps(_mm256_mul_ps(z, z), pc, _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), _mm256_set1_ps(1.0f)));
    const __m256i one = _mm256_set1_epi32(1);
    // The blend below looks only at each lane's top bit, so the parity in bit 0 is first widened
    // to a full-lane mask by comparing with one.
    const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_cvtps_epi32(k), one), one);
    const __m256 v = _mm256_blendv_ps(s, c, _mm256_castsi256_ps(odd));
    return _mm256_mul_ps(v, v);
}

TAVRIN_AVX2 inline __m256 snake256(__m256 x, __m256 a, __m256 inv) {
    return _mm256_fmadd_ps(sin2_256(_mm256_mul_ps(a, x)), inv, x);
}

TAVRIN_AVX512 void snake_row_avx512(const float* x, float* y, int64_t n, float a, float inv) {
    const __m512 va = _mm512_set1_ps(a), vi = _mm512_set1_ps(inv);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, snake512(_mm512_loadu_ps(x + i), va, vi));
    }
    if (i < n) {
        // Here n - i is 1 to 15, so the shift stays in range; 5 samples left give the mask
        // 0b11111. The masked load and store leave memory past the end of the row untouched, so no
        // scalar tail is needed.
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, snake512(_mm512_maskz_loadu_ps(m, x + i), va, vi));
    }
}

TAVRIN_AVX2 void snake_row_avx2(const float* x, float* y, int64_t n, float a, float inv) {
    const __m256 va = _mm256_set1_ps(a), vi = _mm256_set1_ps(inv);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, snake256(_mm256_loadu_ps(x + i), va, vi));
    }
    // The last 0 to 7 samples go through the scalar code. Since that gives the same bits as a
    // vector lane, where a row is cut does not affect its values.
    snake_row_scalar(x + i, y + i, n - i, a, inv);
}

#endif

// Picks the kernel for one run of samples. An isa value other than the two tested, or a build
// without the x86 kernels, ends in the scalar loop.
void snake_row(tavrin_cpu_isa isa, const float* x, float* y, int64_t n, float a, float inv) {
#ifdef TAVRIN_VEXP_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        snake_row_avx512(x, y, n, a, inv);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        snake_row_avx2(x, y, n, a, inv);
        return;
    }
#endif
    (void)isa;
    snake_row_scalar(x, y, n, a, inv);
}

// ---- alias-free activation -----------------------------------------------------------------

// Filter taps in the order the loops use them: odd[q] = 2 f_up[2q + 1], even[q] = 2 f_up[2q]
// (doubling is exact), down[k] = f_down[k].
struct AntialiasTaps {
    float odd[6], even[6], down[kTaps];
};

// se[j] = snake(sum_q odd[q] xb[j + 5 - q]), so[j] = snake(sum_q even[q] xb[j + 6 - q]) for j < m.
void upsample_snake_scalar(const AntialiasTaps& f, const float* xb, float* se, float* so, int64_t m, float a,
                           float inv) {
    // Output j reads xb[j] to xb[j + 6], so xb must hold m + 6 samples; antialias_tile sizes its
    // copy to match.
    for (int64_t j = 0; j < m; ++j) {
        float e = f.odd[0] * xb[j + 5];
        float o = f.even[0] * xb[j + 6];
        for (int q = 1; q < 6; ++q) {
            e = std::fma(f.odd[q], xb[j + 5 - q], e);
            o = std::fma(f.even[q], xb[j + 6 - q], o);
        }
        se[j] = snake_scalar(e, a, inv);
        so[j] = snake_scalar(o, a, inv);
    }
}

// y[t] = sum over k of down[k] times so[t + k/2] (k even) or se[t + (k + 1)/2] (k odd), t < m.
void downsample_scalar(const AntialiasTaps& f, const float* se, const float* so, float* y, int64_t m) {
    // Output t reads so[t] to so[t + 5] and se[t + 1] to se[t + 6], so both arrays need m + 6
    // entries, although se[0] is not used. The terms are added in tap order, 0 to 11, and the
    // vector versions must keep that order to round alike.
    for (int64_t t = 0; t < m; ++t) {
        float acc = f.down[0] * so[t];
        acc = std::fma(f.down[1], se[t + 1], acc);
        for (int q = 1; q < 6; ++q) {
            acc = std::fma(f.down[2 * q], so[t + q], acc);
            acc = std::fma(f.down[2 * q + 1], se[t + q + 1], acc);
        }
        y[t] = acc;
    }
}

#ifdef TAVRIN_VEXP_X86

TAVRIN_AVX512 void upsample_snake_avx512(const AntialiasTaps& f, const float* xb, float* se, float* so, int64_t m,
                                         float a, float inv) {
    const __m512 va = _mm512_set1_ps(a), vi = _mm512_set1_ps(inv);
    int64_t j = 0;
    // Each round computes 16 neighbouring outputs, and each tap is an unaligned load shifted by
    // one sample. The furthest load ends at xb[j + 21], which the loop condition keeps within the
    // m + 6 samples.
    for (; j + 16 <= m; j += 16) {
        __m512 e = _mm512_mul_ps(_mm512_set1_ps(f.odd[0]), _mm512_loadu_ps(xb + j + 5));
        __m512 o = _mm512_mul_ps(_mm512_set1_ps(f.even[0]), _mm512_loadu_ps(xb + j + 6));
        for (int q = 1; q < 6; ++q) {
            e = _mm512_fmadd_ps(_mm512_set1_ps(f.odd[q]), _mm512_loadu_ps(xb + j + 5 - q), e);
            o = _mm512_fmadd_ps(_mm512_set1_ps(f.even[q]), _mm512_loadu_ps(xb + j + 6 - q), o);
        }
        _mm512_storeu_ps(se + j, snake512(e, va, vi));
        _mm512_storeu_ps(so + j, snake512(o, va, vi));
    }
    // Advancing all three pointers by j lets the scalar loop count from zero again; with m - j = 0
    // it does nothing.
    upsample_snake_scalar(f, xb + j, se + j, so + j, m - j, a, inv);
}

TAVRIN_AVX512 void downsample_avx512(const AntialiasTaps& f, const float* se, const float* so, float* y, int64_t m) {
    int64_t t = 0;
    // The last load of a round, at q = 5, covers se[t + 6] to se[t + 21], still inside the m + 6
    // entries because t + 16 <= m.
    for (; t + 16 <= m; t += 16) {
        __m512 acc = _mm512_mul_ps(_mm512_set1_ps(f.down[0]), _mm512_loadu_ps(so + t));
        acc = _mm512_fmadd_ps(_mm512_set1_ps(f.down[1]), _mm512_loadu_ps(se + t + 1), acc);
        for (int q = 1; q < 6; ++q) {
            acc = _mm512_fmadd_ps(_mm512_set1_ps(f.down[2 * q]), _mm512_loadu_ps(so + t + q), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(f.down[2 * q + 1]), _mm512_loadu_ps(se + t + q + 1), acc);
        }
        _mm512_storeu_ps(y + t, acc);
    }
    downsample_scalar(f, se + t, so + t, y + t, m - t);
}

TAVRIN_AVX2 void upsample_snake_avx2(const AntialiasTaps& f, const float* xb, float* se, float* so, int64_t m, float a,
                                     float inv) {
    const __m256 va = _mm256_set1_ps(a), vi = _mm256_set1_ps(inv);
    int64_t j = 0;
    for (; j + 8 <= m; j += 8) {
        __m256 e = _mm256_mul_ps(_mm256_set1_ps(f.odd[0]), _mm256_loadu_ps(xb + j + 5));
        __m256 o = _mm256_mul_ps(_mm256_set1_ps(f.even[0]), _mm256_loadu_ps(xb + j + 6));
        for (int q = 1; q < 6; ++q) {
            e = _mm256_fmadd_ps(_mm256_set1_ps(f.odd[q]), _mm256_loadu_ps(xb + j + 5 - q), e);
            o = _mm256_fmadd_ps(_mm256_set1_ps(f.even[q]), _mm256_loadu_ps(xb + j + 6 - q), o);
        }
        _mm256_storeu_ps(se + j, snake256(e, va, vi));
        _mm256_storeu_ps(so + j, snake256(o, va, vi));
    }
    upsample_snake_scalar(f, xb + j, se + j, so + j, m - j, a, inv);
}

TAVRIN_AVX2 void downsample_avx2(const AntialiasTaps& f, const float* se, const float* so, float* y, int64_t m) {
    int64_t t = 0;
    for (; t + 8 <= m; t += 8) {
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(f.down[0]), _mm256_loadu_ps(so + t));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f.down[1]), _mm256_loadu_ps(se + t + 1), acc);
        for (int q = 1; q < 6; ++q) {
            acc = _mm256_fmadd_ps(_mm256_set1_ps(f.down[2 * q]), _mm256_loadu_ps(so + t + q), acc);
            acc = _mm256_fmadd_ps(_mm256_set1_ps(f.down[2 * q + 1]), _mm256_loadu_ps(se + t + q + 1), acc);
        }
        _mm256_storeu_ps(y + t, acc);
    }
    downsample_scalar(f, se + t, so + t, y + t, m - t);
}

#endif

// One tile [n0, n1) of a row x of T samples into y (the row's output).
void antialias_tile(tavrin_cpu_isa isa, const AntialiasTaps& f, const float* x, int64_t T, float a, float inv,
                    int64_t n0, int64_t n1, float* y) {
    // se and so over p in [n0 - 3, n1 + 3): index i holds p = n0 - 3 + i.
    float se[kTile + 6], so[kTile + 6];
    // Longest case: a full tile needs kTile + 6 upsampled pairs, and the six-tap filters reach 6
    // more input samples.
    float xb[kTile + 12];
    // The low-pass reaches three pairs beyond the tile on either side. [pa, pb) is the part of
    // that window inside the row; only there is the snake computed. With T = 10 and a tile [0,
    // 10), the window is [-3, 13) and pa = 0, pb = 10.
    const int64_t w0 = n0 - 3, w1 = n1 + 3;
    const int64_t pa = std::max<int64_t>(0, w0), pb = std::min<int64_t>(T, w1);
    // xb[i] = x[clamp(pa - 3 + i)] for i < (pb - pa) + 6: the row's samples copied whole, the
    // clamped ones at either end repeated.
    const int64_t n_xb = (pb - pa) + 6;
    // The part of the input window that really exists in the row. With T = 10, pa = 0 and pb = 10,
    // n_xb is 16 and [first, last) is [0, 10): the copy lands at xb[3], xb[0..2] repeat x[0] and
    // xb[13..15] repeat x[9]. A tile well inside the row has nothing to repeat. The input read
    // spans up to six samples on either side of the tile, so y must not overlap x.
    const int64_t first = std::max<int64_t>(0, pa - 3), last = std::min<int64_t>(T, pa - 3 + n_xb);
    std::memcpy(xb + (first - (pa - 3)), x + first, (size_t)(last - first) * sizeof(float));
    for (int64_t i = 0; i < first - (pa - 3); ++i) {
        xb[i] = x[0];
    }
    for (int64_t i = last - (pa - 3); i < n_xb; ++i) {
        xb[i] = x[T - 1];
    }
    // Shifts the outputs so that entry 0 stands for p = pa; the slots before it, three for a tile
    // starting at 0, are filled after the snake has run.
    float* se_valid = se + (pa - w0);
    float* so_valid = so + (pa - w0);
#ifdef TAVRIN_VEXP_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        upsample_snake_avx512(f, xb, se_valid, so_valid, pb - pa, a, inv);
    } else if (isa == TAVRIN_CPU_ISA_AVX2) {
        upsample_snake_avx2(f, xb, se_valid, so_valid, pb - pa, a, inv);
    } else
#endif
    {
        upsample_snake_scalar(f, xb, se_valid, so_valid, pb - pa, a, inv);
    }
    // Outside the row: s[0] = se[0] before it, s[2T - 1] = so[T - 1] after it.
    for (int64_t p = w0; p < pa; ++p) {
        // This loop runs only when pa was clamped to 0, so se_valid[0] is the row's first
        // upsampled sample. Both arrays get it, since even and odd positions before the start
        // clamp to the same sample.
        se[p - w0] = so[p - w0] = se_valid[0];
    }
    for (int64_t p = pb; p < w1; ++p) {
        // Likewise this runs only when pb equals T, which makes so_valid[pb - pa - 1] the row's
        // last upsampled sample. Both fills must come before the low-pass, which reads these
        // entries.
        se[p - w0] = so[p - w0] = so_valid[pb - pa - 1];
    }
#ifdef TAVRIN_VEXP_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        downsample_avx512(f, se, so, y + n0, n1 - n0);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        downsample_avx2(f, se, so, y + n0, n1 - n0);
        return;
    }
#endif
    downsample_scalar(f, se, so, y + n0, n1 - n0);
}

// Reads one filter tap as float. Types other than F16 are read as F32, so callers must admit just
// these two, as the antialias builder asserts.
float element(const ggml_tensor* t, int64_t i) {
    if (t->type == GGML_TYPE_F16) {
        return ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i]);
    }
    return static_cast<const float*>(t->data)[i];
}

// The snake's per-channel factor a and reciprocal 1 / (b + eps).
void channel_factors(const ggml_tensor* alpha, const ggml_tensor* beta, bool log_params, float eps, int64_t c, float* a,
                     float* inv) {
    // Both tensors are indexed as plain float arrays by channel, which is why the builders insist
    // on contiguous F32. Without beta, alpha's value serves for both factors.
    const float av = static_cast<const float*>(alpha->data)[c];
    const float bv = beta != nullptr ? static_cast<const float*>(beta->data)[c] : av;
    *a = log_params ? std::exp(av) : av;
    // In log form a stored 0 means a factor of 1, so alpha = beta = 0 gives a = 1 and inv = 1 / (1
    // + eps).
    const float b = log_params ? std::exp(bv) : bv;
    *inv = 1.0f / (b + eps);
}

const float* row_of(const ggml_tensor* x, int64_t r) {
    // Rows count through the channels first, then the batch: with 4 channels, row 6 is channel 2
    // of batch 1. The byte strides are honoured, so x may have gaps between rows even though the
    // output is written packed.
    const int64_t c = r % x->ne[1], n = r / x->ne[1];
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + (size_t)c * x->nb[1] +
                                          (size_t)n * x->nb[2]);
}

constexpr int kEpsSlot = tavrin_slots::snake::eps.first;
constexpr int kModeSlot = tavrin_slots::snake::mode.first;

float node_eps(const ggml_tensor* dst) {
    float eps;
    // op_params is an array of 32-bit integers, so the float's bits are copied rather than
    // converted; the builders store them the same way.
    std::memcpy(&eps, dst->op_params + kEpsSlot, sizeof(eps));
    return eps;
}

void snake_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* alpha = dst->src[1];
    // Null when the node was built without beta, which channel_factors accepts.
    const ggml_tensor* beta = dst->src[2];
    const bool log_params = dst->op_params[kModeSlot] != 0;
    const float eps = node_eps(dst);
    const int64_t T = x->ne[0], rows = x->ne[1] * x->ne[2];
    // Work in runs of whole rows or, for few long rows, row pieces of 4096 samples.
    const int64_t pieces = std::max<int64_t>(1, (T + 4095) / 4096);
    const int64_t items = rows * pieces;
    // Consecutive threads share their bounds, so the ranges cover every item exactly once even
    // when nth does not divide items; a thread may get none.
    const int64_t i0 = items * ith / nth, i1 = items * (ith + 1) / nth;
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
    for (int64_t item = i0; item < i1; ++item) {
        const int64_t r = item / pieces, piece = item % pieces;
        // Pieces are cut evenly rather than every 4096 samples: T = 10000 gives 3 pieces, [0,
        // 3333), [3333, 6666) and [6666, 10000).
        const int64_t t0 = T * piece / pieces, t1 = T * (piece + 1) / pieces;
        float a, inv;
        channel_factors(alpha, beta, log_params, eps, r % x->ne[1], &a, &inv);
        snake_row(isa, row_of(x, r) + t0, static_cast<float*>(dst->data) + r * T + t0, t1 - t0, a, inv);
    }
}

// Filters each row tile by tile. Tiles share no state: each recomputes the few upsampled samples
// it has in common with its neighbours, so they can run on different threads in whatever order.
// Alpha and beta are taken as logarithms here.
void antialias_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* up = dst->src[1];
    const ggml_tensor* down = dst->src[2];
    const ggml_tensor* alpha = dst->src[3];
    const ggml_tensor* beta = dst->src[4];
    const float eps = node_eps(dst);
    AntialiasTaps f;
    // The taps are converted once per thread and call, so the kernels need not care whether the
    // filters were F16 or F32.
    for (int q = 0; q < 6; ++q) {
        f.odd[q] = 2.0f * element(up, 2 * q + 1);
        f.even[q] = 2.0f * element(up, 2 * q);
    }
    for (int k = 0; k < kTaps; ++k) {
        f.down[k] = element(down, k);
    }
    const int64_t T = x->ne[0], rows = x->ne[1] * x->ne[2];
    const int64_t tiles = (T + kTile - 1) / kTile;
    const int64_t items = rows * tiles;
    const int64_t i0 = items * ith / nth, i1 = items * (ith + 1) / nth;
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
    for (int64_t item = i0; item < i1; ++item) {
        const int64_t r = item / tiles, tile = item % tiles;
        float a, inv;
        channel_factors(alpha, beta, true, eps, r % x->ne[1], &a, &inv);
        // The last tile may be short: T = 2500 gives tiles starting at 0, 1024 and 2048, the last
        // with 452 outputs.
        const int64_t n0 = tile * kTile, n1 = std::min(T, n0 + kTile);
        antialias_tile(isa, f, row_of(x, r), T, a, inv, n0, n1, static_cast<float*>(dst->data) + r * T);
    }
}

// Output channels are split among the threads; each row is the bias, then the taps added input
// position by input position.
void col2im_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* cols = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const int32_t* op = dst->op_params + tavrin_slots::col2im::geometry.first;
    const int64_t K = op[0], stride = op[1], padding = op[2];
    const int64_t L = dst->ne[0], C = dst->ne[1], T = cols->ne[1], N = cols->ne[0];
    // Splitting by output channel keeps the overlapping additions of one row on one thread. They
    // also run in order of t whatever nth is, so the sums do not depend on the thread count.
    const int64_t c0 = C * ith / nth, c1 = C * (ith + 1) / nth;
    const float* in = static_cast<const float*>(cols->data);
    for (int64_t co = c0; co < c1; ++co) {
        float* y = static_cast<float*>(dst->data) + co * L;
        const float b = bias != nullptr ? static_cast<const float*>(bias->data)[co] : 0.0f;
        for (int64_t n = 0; n < L; ++n) {
            y[n] = b;
        }
        for (int64_t t = 0; t < T; ++t) {
            // Column t holds K taps for each output channel in turn, so one channel's taps lie
            // next to each other.
            const float* taps = in + t * N + co * K;
            const int64_t base = t * stride - padding;
            // Clips the taps that padding pushes outside the output. With K = 4, stride 2, padding
            // 1 and 3 columns, L is 6: column 0 has base -1 and adds taps 1 to 3 to y[0..2],
            // column 2 has base 3 and adds taps 0 to 2 to y[3..5]. If a column lies wholly
            // outside, k1 <= k0 and nothing is added.
            const int64_t k0 = std::max<int64_t>(0, -base), k1 = std::min<int64_t>(K, L - base);
            for (int64_t k = k0; k < k1; ++k) {
                y[base + k] += taps[k];
            }
        }
    }
}

// Only samples within a row must be adjacent; row_of deals with the spacing of rows and batches.
// The fourth dimension must be 1 because the callbacks walk just ne[1] * ne[2] rows.
bool packed_rows(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1;
}

}  // namespace

extern "C" {

// Uses the scalar code whatever the active ISA, and so gives the reference value for the vector
// lanes.
float tavrin_cpu_sin2(float t) {
    return sin2_scalar(t);
}

// Here inv is the finished reciprocal, not b. y may equal x, since each block is loaded before it
// is stored, but a y that starts partway into x would overwrite samples not yet read.
void tavrin_cpu_snake_row(const float* x, float* y, int64_t n, float a, float inv) {
    snake_row(tavrin_cpu_active_isa(), x, y, n, a, inv);
}

struct ggml_tensor* ggml_tavrin_cpu_snake(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* alpha,
                                          struct ggml_tensor* beta, float eps, bool log_params) {
    GGML_ASSERT(packed_rows(x));
    GGML_ASSERT(alpha->type == GGML_TYPE_F32 && ggml_is_contiguous(alpha) && ggml_nelements(alpha) == x->ne[1]);
    GGML_ASSERT(beta == nullptr ||
                (beta->type == GGML_TYPE_F32 && ggml_is_contiguous(beta) && ggml_nelements(beta) == x->ne[1]));
    ggml_tensor* args[3] = {x, alpha, beta};
    // A missing beta is left out of the argument count rather than passed as a null source. All
    // threads may take part, since snake_op splits the work itself.
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, beta ? 3 : 2, snake_op,
                                    GGML_N_TASKS_MAX, nullptr);
    // The slots are filled after the node exists, because they live in the op_params of the node
    // just created; snake_op reads them at run time.
    std::memcpy(y->op_params + kEpsSlot, &eps, sizeof(eps));
    y->op_params[kModeSlot] = log_params ? 1 : 0;
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_antialias_snake(struct ggml_context* ctx, struct ggml_tensor* x,
                                                    struct ggml_tensor* up_filter, struct ggml_tensor* down_filter,
                                                    struct ggml_tensor* alpha, struct ggml_tensor* beta, float eps) {
    // An empty row is refused because the edge clamping reads x[0] and x[T - 1].
    GGML_ASSERT(packed_rows(x) && x->ne[0] > 0);
    for (const ggml_tensor* f : {up_filter, down_filter}) {
        GGML_ASSERT((f->type == GGML_TYPE_F32 || f->type == GGML_TYPE_F16) && ggml_is_contiguous(f) &&
                    ggml_nelements(f) == kTaps);
    }
    for (const ggml_tensor* p : {alpha, beta}) {
        GGML_ASSERT(p->type == GGML_TYPE_F32 && ggml_is_contiguous(p) && ggml_nelements(p) == x->ne[1]);
    }
    ggml_tensor* args[5] = {x, up_filter, down_filter, alpha, beta};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 5, antialias_op,
                                    GGML_N_TASKS_MAX, nullptr);
    std::memcpy(y->op_params + kEpsSlot, &eps, sizeof(eps));
    y->op_params[kModeSlot] = 1;
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_col2im_1d(struct ggml_context* ctx, struct ggml_tensor* cols,
                                              struct ggml_tensor* bias, int64_t out_channels, int kernel, int stride,
                                              int padding) {
    GGML_ASSERT(cols->type == GGML_TYPE_F32 && ggml_is_contiguous(cols) && cols->ne[2] == 1 && cols->ne[3] == 1);
    // Each column must hold exactly kernel taps per output channel, since col2im_op steps through
    // it by co * K without further checks.
    GGML_ASSERT(kernel > 0 && stride > 0 && padding >= 0 && cols->ne[0] == out_channels * kernel);
    GGML_ASSERT(bias == nullptr ||
                (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == out_channels));
    // The last column starts at (T - 1) * stride and reaches kernel samples further, with padding
    // cut from both ends: 3 columns, stride 2, kernel 4 and padding 1 give 4 + 4 - 2 = 6.
    const int64_t L = (cols->ne[1] - 1) * stride + kernel - 2 * (int64_t)padding;
    GGML_ASSERT(L > 0);
    ggml_tensor* args[2] = {cols, bias};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, L, out_channels, 1, 1, args, bias ? 2 : 1, col2im_op,
                                    GGML_N_TASKS_MAX, nullptr);
    // The order kernel, stride, padding must match op[0], op[1] and op[2] in col2im_op.
    const int32_t geometry[3] = {kernel, stride, padding};
    std::memcpy(y->op_params + tavrin_slots::col2im::geometry.first, geometry, sizeof(geometry));
    return y;
}

}  // extern "C"
