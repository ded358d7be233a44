// Vector exp for the CPU kernels: range reduction to [-ln2/2, ln2/2] and a degree-7 polynomial
// (relative error ~2e-7). Arguments below -87.3 (and -inf) give exactly 0; large ones overflow to
// +inf. NaN arguments do not propagate (callers keep NaN in their other operands).
#pragma once

namespace tavrin_vexp {
// Below this, exp gives exactly 0 (every form, the scalar ones included).
constexpr float kExpLow = -87.3f;
}  // namespace tavrin_vexp

#if defined(__x86_64__) || defined(_M_X64)
// GCC 12 flags the deliberately undefined pass-through operands inside the AVX-512 intrinsics
// (_mm512_undefined_ps) once they are inlined; the state at the header's lines is what counts.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#define TAVRIN_VEXP_X86 1
#define TAVRIN_AVX512 __attribute__((target("avx512f,fma")))
#define TAVRIN_AVX2 __attribute__((target("avx2,fma")))

namespace tavrin_vexp {

constexpr float kExpHigh = 88.8f;  // 2^128 in exp256: +inf
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

TAVRIN_AVX512 inline __m512 exp512(__m512 x) {
    const __mmask16 under = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLow), _CMP_LT_OQ);
    x = _mm512_max_ps(x, _mm512_set1_ps(kExpLow));
    const __m512 n =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
    __m512 y = _mm512_set1_ps(kP0);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(kP1));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(kP2));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(kP3));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(kP4));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(kP5));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), r);
    y = _mm512_add_ps(y, _mm512_set1_ps(1.0f));
    // scalef takes the power of two as a float, so exponents past the normal range saturate to
    // 0 or +inf instead of wrapping.
    return _mm512_maskz_mov_ps(static_cast<__mmask16>(~under), _mm512_scalef_ps(y, n));
}

// exp for the softmax's arguments, scores less their row's maximum (x <= 0 or -inf): 2^(x log2 e)
// split into 2^n 2^f with f in [-1/2, 1/2] by one fused step, and a degree-5 polynomial for 2^f.
// Relative error below 5e-7 for x > -16 (1.4e-6 down to the cut), under the scores' own rounding;
// eleven vector operations where exp512 takes seventeen. Arguments below -87.3 give exactly 0 (no
// subnormal weights reach the products), -inf included (its NaN lane is masked off); NaN gives 0.
constexpr float kQ0 = 1.0000001192e+00f, kQ1 = 6.9314694405e-01f, kQ2 = 2.4022120237e-01f, kQ3 = 5.5507130921e-02f,
                kQ4 = 9.6755418926e-03f, kQ5 = 1.3276471291e-03f;

TAVRIN_AVX512 inline __m512 softmax_exp512(__m512 x) {
    const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLow), _CMP_GE_OQ);
    const __m512 log2e = _mm512_set1_ps(kLog2e);
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_fmsub_ps(x, log2e, n);
    __m512 y = _mm512_fmadd_ps(_mm512_set1_ps(kQ5), f, _mm512_set1_ps(kQ4));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(kQ3));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(kQ2));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(kQ1));
    y = _mm512_fmadd_ps(y, f, _mm512_set1_ps(kQ0));
    return _mm512_maskz_scalef_ps(keep, y, n);
}

// exp512 for 8 lanes (the AVX2 paths), except that arguments above 88.3 give +inf (the power of
// two is built from exponent bits, so the argument is capped where 2^n reaches the infinity's bits
// instead of wrapping).
TAVRIN_AVX2 inline __m256 exp256(__m256 x) {
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(kExpLow), _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLow)), _mm256_set1_ps(kExpHigh));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
    __m256 y = _mm256_set1_ps(kP0);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kP1));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kP2));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kP3));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kP4));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kP5));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r);
    y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
    // 2^n from the exponent bits; n >= -126 above the cut-off, so the power is a normal number.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(under, _mm256_mul_ps(y, _mm256_castsi256_ps(e)));
}

// softmax_exp512 for 8 lanes: the same operations and the same bits, with 2^n built from exponent
// bits (n >= -126 above the cut, so the power is a normal number and y 2^n never subnormal).
TAVRIN_AVX2 inline __m256 softmax_exp256(__m256 x) {
    const __m256 keep = _mm256_cmp_ps(x, _mm256_set1_ps(kExpLow), _CMP_GE_OQ);
    const __m256 log2e = _mm256_set1_ps(kLog2e);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_fmsub_ps(x, log2e, n);
    __m256 y = _mm256_fmadd_ps(_mm256_set1_ps(kQ5), f, _mm256_set1_ps(kQ4));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(kQ3));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(kQ2));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(kQ1));
    y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(kQ0));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(keep, _mm256_mul_ps(y, _mm256_castsi256_ps(e)));
}

// GELU, tanh form, in F32: x / (1 + exp(-2 sqrt(2/pi) x (1 + 0.044715 x^2))), which is
// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
constexpr float kGeluA = 0.044715f;
constexpr float kGeluK = 0.7978845608028654f;  // sqrt(2 / pi)

TAVRIN_AVX512 inline __m512 gelu512(__m512 x) {
    const __m512 x2 = _mm512_mul_ps(x, x);
    const __m512 u = _mm512_mul_ps(_mm512_mul_ps(x, _mm512_set1_ps(-2.0f * kGeluK)),
                                   _mm512_fmadd_ps(x2, _mm512_set1_ps(kGeluA), _mm512_set1_ps(1.0f)));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(u)));
}

TAVRIN_AVX2 inline __m256 gelu256(__m256 x) {
    const __m256 x2 = _mm256_mul_ps(x, x);
    const __m256 u = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f * kGeluK)),
                                   _mm256_fmadd_ps(x2, _mm256_set1_ps(kGeluA), _mm256_set1_ps(1.0f)));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), exp256(u)));
}

}  // namespace tavrin_vexp

#endif
