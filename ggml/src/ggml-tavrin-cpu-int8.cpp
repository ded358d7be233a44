// ConvRot int8 linear layers: the quantiser and the integer product (ggml-tavrin-cpu-int8.h).
//
// Quantiser: each row is transformed group by group into a row buffer (the butterflies vectorised
// with the additions in the pinned order and rounding, so every path gives the scalar bits), then
// quantised with rint's ties-to-even.
//
// Product: weights are packed per block of channels into panels the micro-kernels read in order,
// then every activation row block of the node is run against the block's panels. With AVX-512 VNNI
// a panel holds 32 channels as [K / 4][32][4] signed bytes and VPDPBUSD adds four byte products a
// lane: the activation bytes are offset by 128 to the unsigned operand and 128 * (sum of the
// channel's weights) is taken off again, exact in wrapping 32-bit arithmetic since the true dot
// product fits. AVX-VNNI (the same instruction on 256-bit registers, on processors with AVX2 and
// no AVX-512 as well as beside it) does the same with panels of 16 channels, the offset activation
// rows made once per row block. AVX2 without VNNI keeps 8-bit panels of 16 channels: VPMADDUBSW on
// the offset activation for I4 weights (its pair sums stay far from saturation, eight steps add up
// in 16 bits), VPMADDWD on weights sign-extended in registers for I8 ones (a pair of unsigned x
// signed byte products reaches 2 * 255 * 128 and would saturate VPMADDUBSW). AVX-512 without VNNI
// takes the same two forms on panels of 32 channels. Integer sums are exact, so every kernel,
// blocking and thread count gives the same dot products, and the epilogue is one rounding per
// step. Built with -ffp-contract=off.
#include "ggml-tavrin-cpu-int8.h"

#ifdef __x86_64__
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-vexp.h"

#ifdef TAVRIN_VEXP_X86
#define TAVRIN_AVX512BW __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma")))
#define TAVRIN_AVX512VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,fma")))
#define TAVRIN_AVXVNNI __attribute__((target("avx2,fma,avxvnni")))
#endif

namespace {

bool is_power_of_4(int g) {
    if (g < 1) {
        return false;
    }
    while (g >= 4 && g % 4 == 0) {
        g /= 4;
    }
    return g == 1;
}

// ---- the transform ------------------------------------------------------------------------------

// One butterfly stage of stride s over a group of g values, scalar.
void stage_scalar(float* y, int g, int s) {
    for (int base = 0; base < g; base += 4 * s) {
        for (int j = 0; j < s; ++j) {
            float* p = y + base + j;
            const float a = p[0], b = p[s], c = p[2 * s], d = p[3 * s];
            p[0] = ((a + b) + c) - d;
            p[s] = ((a + b) - c) + d;
            p[2 * s] = ((a - b) + c) + d;
            p[3 * s] = ((b - a) + c) + d;
        }
    }
}

float group_scale(int g) {
    return 1.0f / std::sqrt((float)g);
}

void transform_scalar(float* y, int g) {
    const float s = group_scale(g);
    for (int i = 0; i < g; ++i) {
        y[i] = s * y[i];
    }
    for (int stride = 1; stride < g; stride *= 4) {
        stage_scalar(y, g, stride);
    }
}

#ifdef TAVRIN_VEXP_X86

// The four outputs of a butterfly from lanes that already hold a, b, c and d of each output's block,
// the output kind (0 to 3) of each lane given by sign masks: first = a + b (kinds 0, 1), a - b
// (kind 2), b - a = -(a - b) (kind 3); then + c or - c; then + d or - d. Negation is exact, so
// x + (-y) rounds as x - y.
TAVRIN_AVX512BW inline __m512 flip512(__m512 v, __m512i sign) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), sign));
}

TAVRIN_AVX512BW inline __m512 butterfly512(__m512 a, __m512 b, __m512 c, __m512 d, __m512i neg_b, __m512i neg_first,
                                           __m512i neg_c, __m512i neg_d) {
    const __m512 first = flip512(_mm512_add_ps(a, flip512(b, neg_b)), neg_first);
    return _mm512_add_ps(_mm512_add_ps(first, flip512(c, neg_c)), flip512(d, neg_d));
}

// The lane tables of the in-vector stages (strides 1 and 4): for each lane the positions of a, b,
// c and d of its block, and the sign masks of its output kind t = (lane / stride) % 4.
struct InVectorStage {
    alignas(64) int32_t a[16], b[16], c[16], d[16];
    alignas(64) int32_t neg_b[16], neg_first[16], neg_c[16], neg_d[16];
    explicit InVectorStage(int stride) {
        const int32_t sign = (int32_t)0x80000000u;
        for (int l = 0; l < 16; ++l) {
            const int block = l / (4 * stride) * (4 * stride), j = l % stride, t = (l / stride) % 4;
            a[l] = block + j;
            b[l] = block + stride + j;
            c[l] = block + 2 * stride + j;
            d[l] = block + 3 * stride + j;
            neg_b[l] = t >= 2 ? sign : 0;      // a - b for kinds 2 and 3
            neg_first[l] = t == 3 ? sign : 0;  // b - a = -(a - b)
            neg_c[l] = t == 1 ? sign : 0;
            neg_d[l] = t == 0 ? sign : 0;
        }
    }
};

const InVectorStage kStride1(1), kStride4(4);

// Stride 1 and 4 stages work inside one vector of 16 values: a permute gathers a, b, c and d of
// every lane's block. Stride 16 and 64 stages combine whole vectors.
TAVRIN_AVX512BW void transform_avx512(float* y, int g) {
    if (g < 16) {
        transform_scalar(y, g);
        return;
    }
    const __m512 s = _mm512_set1_ps(group_scale(g));
    for (int i = 0; i < g; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(s, _mm512_loadu_ps(y + i)));
    }
    for (const InVectorStage* st : {&kStride1, &kStride4}) {
        const __m512i pa = _mm512_load_si512(st->a), pb = _mm512_load_si512(st->b), pc = _mm512_load_si512(st->c),
                      pd = _mm512_load_si512(st->d);
        const __m512i nb = _mm512_load_si512(st->neg_b), nf = _mm512_load_si512(st->neg_first),
                      nc = _mm512_load_si512(st->neg_c), nd = _mm512_load_si512(st->neg_d);
        for (int i = 0; i < g; i += 16) {
            const __m512 v = _mm512_loadu_ps(y + i);
            _mm512_storeu_ps(y + i,
                             butterfly512(_mm512_permutexvar_ps(pa, v), _mm512_permutexvar_ps(pb, v),
                                          _mm512_permutexvar_ps(pc, v), _mm512_permutexvar_ps(pd, v), nb, nf, nc, nd));
        }
    }
    const __m512i zero = _mm512_setzero_si512(), sign = _mm512_set1_epi32((int32_t)0x80000000u);
    for (int stride = 16; stride < g; stride *= 4) {
        for (int base = 0; base < g; base += 4 * stride) {
            for (int j = 0; j < stride; j += 16) {
                float* p = y + base + j;
                const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + stride),
                             c = _mm512_loadu_ps(p + 2 * stride), d = _mm512_loadu_ps(p + 3 * stride);
                _mm512_storeu_ps(p, butterfly512(a, b, c, d, zero, zero, zero, sign));
                _mm512_storeu_ps(p + stride, butterfly512(a, b, c, d, zero, zero, sign, zero));
                _mm512_storeu_ps(p + 2 * stride, butterfly512(a, b, c, d, sign, zero, zero, zero));
                _mm512_storeu_ps(p + 3 * stride, butterfly512(a, b, c, d, sign, sign, zero, zero));
            }
        }
    }
}

TAVRIN_AVX2 inline __m256 butterfly256(__m256 a, __m256 b, __m256 c, __m256 d, __m256 neg_b, __m256 neg_first,
                                       __m256 neg_c, __m256 neg_d) {
    const __m256 first = _mm256_xor_ps(_mm256_add_ps(a, _mm256_xor_ps(b, neg_b)), neg_first);
    return _mm256_add_ps(_mm256_add_ps(first, _mm256_xor_ps(c, neg_c)), _mm256_xor_ps(d, neg_d));
}

// Stride 1 inside one vector of 8; stride 4 across two vectors (the 16 values of a block); stride 16
// and 64 on whole vectors.
TAVRIN_AVX2 void transform_avx2(float* y, int g) {
    if (g < 16) {
        transform_scalar(y, g);
        return;
    }
    const __m256 s = _mm256_set1_ps(group_scale(g));
    for (int i = 0; i < g; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(s, _mm256_loadu_ps(y + i)));
    }
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    {
        const __m256i pa = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4), pb = _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5),
                      pc = _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6), pd = _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7);
        const __m256 nb = _mm256_setr_ps(0, 0, -0.0f, -0.0f, 0, 0, -0.0f, -0.0f);
        const __m256 nf = _mm256_setr_ps(0, 0, 0, -0.0f, 0, 0, 0, -0.0f);
        const __m256 nc = _mm256_setr_ps(0, -0.0f, 0, 0, 0, -0.0f, 0, 0);
        const __m256 nd = _mm256_setr_ps(-0.0f, 0, 0, 0, -0.0f, 0, 0, 0);
        for (int i = 0; i < g; i += 8) {
            const __m256 v = _mm256_loadu_ps(y + i);
            _mm256_storeu_ps(
                y + i, butterfly256(_mm256_permutevar8x32_ps(v, pa), _mm256_permutevar8x32_ps(v, pb),
                                    _mm256_permutevar8x32_ps(v, pc), _mm256_permutevar8x32_ps(v, pd), nb, nf, nc, nd));
        }
    }
    {
        // A block of 16: a = [0, 4), b = [4, 8), c = [8, 12), d = [12, 16). The first vector's
        // halves take kinds 0 and 1, the second's kinds 2 and 3.
        const __m256 nb0 = zero, nf0 = zero, nc0 = _mm256_setr_ps(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f),
                     nd0 = _mm256_setr_ps(-0.0f, -0.0f, -0.0f, -0.0f, 0, 0, 0, 0);
        const __m256 nb1 = sign, nf1 = _mm256_setr_ps(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f), nc1 = zero, nd1 = zero;
        for (int i = 0; i < g; i += 16) {
            const __m256 v0 = _mm256_loadu_ps(y + i), v1 = _mm256_loadu_ps(y + i + 8);
            const __m256 a = _mm256_permute2f128_ps(v0, v0, 0x00), b = _mm256_permute2f128_ps(v0, v0, 0x11);
            const __m256 c = _mm256_permute2f128_ps(v1, v1, 0x00), d = _mm256_permute2f128_ps(v1, v1, 0x11);
            _mm256_storeu_ps(y + i, butterfly256(a, b, c, d, nb0, nf0, nc0, nd0));
            _mm256_storeu_ps(y + i + 8, butterfly256(a, b, c, d, nb1, nf1, nc1, nd1));
        }
    }
    for (int stride = 16; stride < g; stride *= 4) {
        for (int base = 0; base < g; base += 4 * stride) {
            for (int j = 0; j < stride; j += 8) {
                float* p = y + base + j;
                const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + stride),
                             c = _mm256_loadu_ps(p + 2 * stride), d = _mm256_loadu_ps(p + 3 * stride);
                _mm256_storeu_ps(p, butterfly256(a, b, c, d, zero, zero, zero, sign));
                _mm256_storeu_ps(p + stride, butterfly256(a, b, c, d, zero, zero, sign, zero));
                _mm256_storeu_ps(p + 2 * stride, butterfly256(a, b, c, d, sign, zero, zero, zero));
                _mm256_storeu_ps(p + 3 * stride, butterfly256(a, b, c, d, sign, sign, zero, zero));
            }
        }
    }
}

#endif

void transform(float* y, int g) {
#ifdef TAVRIN_VEXP_X86
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            transform_avx512(y, g);
            return;
        case TAVRIN_CPU_ISA_AVX2:
            transform_avx2(y, g);
            return;
        default:
            break;
    }
#endif
    transform_scalar(y, g);
}

// ---- quantisation -------------------------------------------------------------------------------

// Bytes clamp(rint(y * inv), -127, 127) of n transformed values, inv finite: every product is then
// finite (|y| <= amax), and the vector conversions round to nearest with ties to even (the default
// rounding) as rint does.
void quantize_values(const float* y, int64_t n, float inv, int8_t* q) {
    int64_t i = 0;
#ifdef TAVRIN_VEXP_X86
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            i = [&]() TAVRIN_AVX512BW {
                const __m512 vinv = _mm512_set1_ps(inv);
                const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
                int64_t j = 0;
                for (; j + 16 <= n; j += 16) {
                    __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(y + j), vinv));
                    v = _mm512_max_epi32(_mm512_min_epi32(v, hi), lo);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + j), _mm512_cvtepi32_epi8(v));
                }
                return j;
            }();
            break;
        case TAVRIN_CPU_ISA_AVX2:
            i = [&]() TAVRIN_AVX2 {
                const __m256 vinv = _mm256_set1_ps(inv);
                const __m256i lo = _mm256_set1_epi8(-127);
                const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
                int64_t j = 0;
                for (; j + 32 <= n; j += 32) {
                    const __m256i v0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(y + j), vinv));
                    const __m256i v1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(y + j + 8), vinv));
                    const __m256i v2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(y + j + 16), vinv));
                    const __m256i v3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(y + j + 24), vinv));
                    // Saturating packs to 16 and 8 bits, then the floor of -127: clamp(v, -127, 127).
                    // The packs interleave the 128-bit lanes; the permutation puts the words back.
                    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j),
                                        _mm256_max_epi8(_mm256_permutevar8x32_epi32(b, order), lo));
                }
                return j;
            }();
            break;
        default:
            break;
    }
#endif
    for (; i < n; ++i) {
        const float r = std::rint(y[i] * inv);
        q[i] = (int8_t)std::max(-127.0f, std::min(127.0f, r));
    }
}

// The bytes of a row whose inverse scale overflowed to infinity (amax below about 3.7e-37): the
// products are +-inf (bytes +-127) or, for zeros, NaN, which is taken as 0 so that every path gives
// the same bytes.
void quantize_values_infinite(const float* y, int64_t n, float inv, int8_t* q) {
    for (int64_t i = 0; i < n; ++i) {
        const float r = std::rint(y[i] * inv);
        q[i] = std::isnan(r) ? (int8_t)0 : (int8_t)std::max(-127.0f, std::min(127.0f, r));
    }
}

// max |y| over n values, or NaN when any value is NaN or infinite (the maximum itself is exact, so
// every path gives the same value).
float row_amax(const float* y, int64_t n) {
    int64_t i = 0;
    float amax = 0.0f;
    bool nan = false;
#ifdef TAVRIN_VEXP_X86
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            i = [&]() TAVRIN_AVX512BW {
                __m512 m0 = _mm512_setzero_ps(), m1 = _mm512_setzero_ps();
                __mmask16 unordered = 0;
                int64_t j = 0;
                for (; j + 32 <= n; j += 32) {
                    const __m512 v0 = _mm512_abs_ps(_mm512_loadu_ps(y + j));
                    const __m512 v1 = _mm512_abs_ps(_mm512_loadu_ps(y + j + 16));
                    unordered |= _mm512_cmp_ps_mask(v0, v1, _CMP_UNORD_Q);
                    m0 = _mm512_max_ps(m0, v0);
                    m1 = _mm512_max_ps(m1, v1);
                }
                for (; j + 16 <= n; j += 16) {
                    const __m512 v = _mm512_abs_ps(_mm512_loadu_ps(y + j));
                    unordered |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
                    m0 = _mm512_max_ps(m0, v);
                }
                amax = _mm512_reduce_max_ps(_mm512_max_ps(m0, m1));
                nan = unordered != 0;
                return j;
            }();
            break;
        case TAVRIN_CPU_ISA_AVX2:
            i = [&]() TAVRIN_AVX2 {
                const __m256 sign = _mm256_set1_ps(-0.0f);
                __m256 m0 = _mm256_setzero_ps(), m1 = _mm256_setzero_ps(), unordered = _mm256_setzero_ps();
                int64_t j = 0;
                for (; j + 16 <= n; j += 16) {
                    const __m256 v0 = _mm256_andnot_ps(sign, _mm256_loadu_ps(y + j));
                    const __m256 v1 = _mm256_andnot_ps(sign, _mm256_loadu_ps(y + j + 8));
                    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v0, v1, _CMP_UNORD_Q));
                    m0 = _mm256_max_ps(m0, v0);
                    m1 = _mm256_max_ps(m1, v1);
                }
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, _mm256_max_ps(m0, m1));
                for (float v : lanes) {
                    amax = std::max(amax, v);
                }
                nan = _mm256_movemask_ps(unordered) != 0;
                return j;
            }();
            break;
        default:
            break;
    }
#endif
    for (; i < n; ++i) {
        const float v = std::fabs(y[i]);
        nan = nan || std::isnan(v);
        amax = std::max(amax, v);
    }
    return nan || !std::isfinite(amax) ? std::numeric_limits<float>::quiet_NaN() : amax;
}

thread_local std::vector<float> t_row;

void quantize_row(const float* x, int64_t k, int g, int8_t* q, float* scale) {
    // G = 1 leaves the row as it is: no copy.
    const float* y = x;
    if (g > 1) {
        t_row.resize((size_t)k);
        float* t = t_row.data();
        std::memcpy(t, x, (size_t)k * sizeof(float));
        for (int64_t i = 0; i < k; i += g) {
            transform(t + i, g);
        }
        y = t;
    }
    const float amax = row_amax(y, k);
    const float s = amax / 127.0f;
    *scale = s;
    if (!(s > 0.0f)) {  // zero rows and non-finite rows: zero bytes (scale 0 or NaN)
        std::memset(q, 0, (size_t)k);
        return;
    }
    const float inv = 1.0f / s;
    if (std::isinf(inv)) {
        quantize_values_infinite(y, k, inv, q);
        return;
    }
    quantize_values(y, k, inv, q);
}

void quantize_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* a = dst->src[0];
    const int g = dst->op_params[tavrin_slots::int8_quantize::group.first];
    const int64_t k = a->ne[0], rows = ggml_nrows(a), padded = tavrin_cpu_int8_rows_padded(rows);
    int8_t* out = static_cast<int8_t*>(dst->data);
    char* footer = static_cast<char*>(dst->data) + padded * k;
    tavrin_claim_runs(dst->op_params + tavrin_slots::int8_quantize::tasks.first, nth, rows + 1, [&](int64_t r) {
        if (r == rows) {  // the padding rows
            std::memset(out + rows * k, 0, (size_t)((padded - rows) * k));
            return;
        }
        float scale = 0.0f;
        quantize_row(static_cast<const float*>(a->data) + r * k, k, g, out + r * k, &scale);
        std::memcpy(footer + 4 * r, &scale, sizeof(float));
    });
    (void)ith;
}

// ---- the product --------------------------------------------------------------------------------

enum class Kernel { scalar, avx2, avx_vnni, avx512bw, vnni };

// Whether the processor has AVX-512 VNNI (`avx512`) or AVX-VNNI.
bool cpu_has_vnni(bool avx512) {
#ifdef TAVRIN_VEXP_X86
    static const bool has512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vnni") != 0;
    }();
    // CPUID leaf 7, sub-leaf 1, EAX bit 4 (clang's __builtin_cpu_supports does not know the name);
    // the AVX state itself is enabled wherever the AVX2 kernels are chosen.
    static const bool has256 = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 && ((a >> 4) & 1u) != 0;
    }();
    return avx512 ? has512 : has256;
#else
    (void)avx512;
    return false;
#endif
}

std::atomic<bool> g_vnni_enabled{true};

Kernel active_kernel() {
    const bool vnni = g_vnni_enabled.load(std::memory_order_relaxed);
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            return vnni && cpu_has_vnni(true) ? Kernel::vnni : Kernel::avx512bw;
        case TAVRIN_CPU_ISA_AVX2:
            return vnni && cpu_has_vnni(false) ? Kernel::avx_vnni : Kernel::avx2;
        default:
            return Kernel::scalar;
    }
}

// Rows a micro-kernel computes at once (AVX-VNNI: 12 accumulators, 2 weight vectors and the
// broadcast activation fill the 16 registers).
constexpr int64_t kRowsVnni = 8, kRowsAvxVnni = 6, kRowsAvx512 = 8;
// Channels one task packs and runs against every activation row: the rows come from memory once a
// task, so a task must be wide enough for that to cost little beside its products, and narrow
// enough for its panels (128 x K bytes) to stay in the core's L2 cache.
constexpr int64_t kTaskChannels = 128;

// Weight value j of channel n (I4 rows unpacked).
inline int32_t weight_value(const int8_t* row, int64_t j, bool i4) {
    if (!i4) {
        return row[j];
    }
    const uint8_t b = (uint8_t)row[j / 2];
    const int v = j % 2 == 0 ? (b & 0x0F) : (b >> 4);
    return (v ^ 8) - 8;
}

struct Operands {
    const int8_t* weights;  // rows of K (I8) or K / 2 (I4) bytes
    int64_t weight_row_bytes;
    bool i4;
    const int8_t* act;  // rows of K bytes
    const float* act_scale;
    const float* w_scale;
    const float* bias;  // null without
    int64_t k, n, rows;
    float* out;  // [rows][n]
};

inline float epilogue(int32_t dot, float as, float ws, const float* bias, int64_t n) {
    float v = (float)dot;
    v = v * as;
    v = v * ws;
    if (bias != nullptr) {
        v = v + bias[n];
    }
    return v;
}

// The scalar definition: one output at a time, wrapping 32-bit sums.
void block_scalar(const Operands& o, int64_t n0, int64_t n1) {
    for (int64_t r = 0; r < o.rows; ++r) {
        const int8_t* a = o.act + r * o.k;
        for (int64_t n = n0; n < n1; ++n) {
            const int8_t* w = o.weights + n * o.weight_row_bytes;
            uint32_t dot = 0;
            for (int64_t j = 0; j < o.k; ++j) {
                dot += (uint32_t)((int32_t)a[j] * weight_value(w, j, o.i4));
            }
            o.out[r * o.n + n] = epilogue((int32_t)dot, o.act_scale[r], o.w_scale[n], o.bias, n);
        }
    }
}

#ifdef TAVRIN_VEXP_X86

// Per-thread packing buffers.
thread_local std::vector<int8_t> t_panel8, t_row8;
thread_local std::vector<uint8_t> t_act8;
thread_local std::vector<int16_t> t_act16;
thread_local std::vector<int32_t> t_comp;

// VNNI panels of the channels [n0, n1): panel p covers `width` channels, [k4][width][4] bytes
// (zero past K and past n1), and comp[c] = 128 * (sum of channel c's weights).
void pack_vnni(const Operands& o, int64_t n0, int64_t n1, int64_t k4, int width) {
    const int64_t panels = (n1 - n0 + width - 1) / width;
    t_panel8.resize((size_t)(panels * k4 * width * 4));
    t_comp.assign((size_t)(panels * width), 0);
    t_row8.assign((size_t)(k4 * 4), 0);  // one channel's values, zero past K
    for (int64_t c = 0; c < panels * width; ++c) {
        uint32_t* panel = reinterpret_cast<uint32_t*>(t_panel8.data()) + (c / width) * k4 * width + c % width;
        if (n0 + c >= n1) {  // past the last channel: zero weights
            for (int64_t kb = 0; kb < k4; ++kb) {
                panel[kb * width] = 0;
            }
            continue;
        }
        const int8_t* w = o.weights + (n0 + c) * o.weight_row_bytes;
        int8_t* row = t_row8.data();
        if (o.i4) {
            for (int64_t j = 0; j < o.k / 2; ++j) {
                const uint8_t b = (uint8_t)w[j];
                row[2 * j] = (int8_t)(((b & 0x0F) ^ 8) - 8);
                row[2 * j + 1] = (int8_t)(((b >> 4) ^ 8) - 8);
            }
        } else {
            std::memcpy(row, w, (size_t)o.k);
        }
        int32_t sum = 0;
        for (int64_t j = 0; j < o.k; ++j) {
            sum += row[j];
        }
        for (int64_t kb = 0; kb < k4; ++kb) {
            std::memcpy(&panel[kb * width], row + kb * 4, 4);
        }
        t_comp[(size_t)c] = (int32_t)((uint32_t)sum * 128u);  // wraps like the sums it corrects
    }
}

// Stores a [rows][width] block of dot products (lanes of channel c0 + i) through the epilogue.
inline void store_outputs(const Operands& o, int64_t r, const int32_t* dots, int64_t c0, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t n = c0 + i;
        o.out[r * o.n + n] = epilogue(dots[i], o.act_scale[r], o.w_scale[n], o.bias, n);
    }
}

// Activation rows [r0, r0 + mr) offset to unsigned bytes (XOR 0x80), k4 words a row, the bytes
// past K zero (their weights are zero too).
TAVRIN_AVX2 void offset_rows(const Operands& o, int64_t r0, int64_t mr, int64_t k4) {
    t_act8.resize((size_t)(mr * k4 * 4));
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    for (int64_t i = 0; i < mr; ++i) {
        const int8_t* a = o.act + (r0 + i) * o.k;
        uint8_t* dst = t_act8.data() + i * k4 * 4;
        int64_t j = 0;
        for (; j + 32 <= o.k; j += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), _mm256_xor_si256(v, flip));
        }
        for (; j < o.k; ++j) {
            dst[j] = (uint8_t)((uint8_t)a[j] ^ 0x80u);
        }
        std::memset(dst + o.k, 0, (size_t)(k4 * 4 - o.k));
    }
}

// Activation rows [r0, r0 + mr) widened to 16 bits, k2 pairs a row (zero past K), mr_max rows.
TAVRIN_AVX2 void widen_rows(const Operands& o, int64_t r0, int64_t mr, int64_t mr_max, int64_t k2) {
    t_act16.resize((size_t)(mr_max * k2 * 2));
    for (int64_t i = 0; i < mr_max; ++i) {
        const int8_t* a = o.act + (r0 + std::min(i, mr - 1)) * o.k;
        int16_t* dst = t_act16.data() + i * k2 * 2;
        int64_t j = 0;
        for (; j + 16 <= o.k; j += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), _mm256_cvtepi8_epi16(v));
        }
        for (; j < o.k; ++j) {
            dst[j] = a[j];
        }
        if (o.k % 2 != 0) {
            dst[o.k] = 0;
        }
    }
}

// ---- AVX2 without VNNI ----------------------------------------------------------------------------
//
// Both weight forms keep 8-bit panels of 16 channels (half the bytes of 16-bit panels) and compute
// R x 16 dot products per tile with every accumulator in a register.
//
// I4 weights: VPMADDUBSW multiplies the unsigned activation bytes u = a + 128 (0 ... 255) with the
// signed weights (-8 ... 7) and adds adjacent pairs into 16 bits: a pair lies in [-4080, 3570], so
// the instruction never saturates, and eight steps (32 values a channel) added in 16 bits stay
// within [-32640, 28560]. Every eight steps VPMADDWD by ones widens the sums to 32 bits; the
// correction 128 * (sum of the channel's weights) is taken off once at the end, exact in wrapping
// 32-bit arithmetic since the true dot product fits.
//
// I8 weights: a pair of u * w products reaches 2 * 255 * 128 = 65280 and would saturate, and an
// exact byte form needs two byte products per pair (a split operand), no fewer multiplications than
// VPMADDWD on 16-bit values. So the panel bytes are sign-extended in registers (once per step, for
// every row of the tile) and VPMADDWD adds two products a lane against the activations widened to
// 16 bits once per row block.

constexpr int64_t kTileRowsAvx2 = 6;
constexpr int64_t kPairBlockAvx2 = 512;

// The epilogue of an R x 16 tile of dot products: (float)dot, times the activation scale, times the
// weight scale, plus the bias, each step rounded (the file builds with -ffp-contract=off), as
// `epilogue` does. Channels past `count` are neither read nor written.
template <int R>
TAVRIN_AVX2 __attribute__((always_inline)) inline void store_tile_avx2(const Operands& o, int64_t r0, int64_t c0,
                                                                       int64_t count, __m256i (&dots)[R][2]) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)count), lane);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)count - 8), lane);
    const __m256 ws0 = _mm256_maskload_ps(o.w_scale + c0, m0), ws1 = _mm256_maskload_ps(o.w_scale + c0 + 8, m1);
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    if (o.bias != nullptr) {
        b0 = _mm256_maskload_ps(o.bias + c0, m0);
        b1 = _mm256_maskload_ps(o.bias + c0 + 8, m1);
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        const __m256 as = _mm256_set1_ps(o.act_scale[r0 + i]);
        __m256 v0 = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dots[i][0]), as), ws0);
        __m256 v1 = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dots[i][1]), as), ws1);
        if (o.bias != nullptr) {
            v0 = _mm256_add_ps(v0, b0);
            v1 = _mm256_add_ps(v1, b1);
        }
        float* out = o.out + (r0 + i) * o.n + c0;
        _mm256_maskstore_ps(out, m0, v0);
        _mm256_maskstore_ps(out + 8, m1, v1);
    }
}

// One row of a tile step: the activation word at `word` broadcast, its products with the two
// weight vectors added to the row's two accumulators. Written as instructions: with the intrinsics
// GCC 12 broadcasts every row of a step first and then spills accumulators (or keeps a copy of
// them in memory) at every step. The word is read as four bytes (no aliasing of the buffers).
using Word = const unsigned char (*)[4];

// VPDPBUSD (AVX-VNNI): four unsigned x signed byte products a lane into 32 bits.
TAVRIN_AVXVNNI __attribute__((always_inline)) inline void row_dpbusd(__m256i& c0, __m256i& c1, const uint8_t* word,
                                                                     __m256i w0, __m256i w1) {
    __m256i a;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "%{vex%} vpdpbusd %[w0], %[a], %[c0]\n\t"
        "%{vex%} vpdpbusd %[w1], %[a], %[c1]"
        : [c0] "+x"(c0), [c1] "+x"(c1), [a] "=&x"(a)
        : [m] "m"(*reinterpret_cast<Word>(word)), [w0] "x"(w0), [w1] "x"(w1));
}

// VPMADDUBSW + VPADDW: pairs of unsigned x signed byte products added into 16 bits.
TAVRIN_AVX2 __attribute__((always_inline)) inline void row_maddubs(__m256i& s0, __m256i& s1, const uint8_t* word,
                                                                   __m256i w0, __m256i w1) {
    __m256i a, t;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpmaddubsw %[w0], %[a], %[t]\n\t"
        "vpaddw %[t], %[s0], %[s0]\n\t"
        "vpmaddubsw %[w1], %[a], %[a]\n\t"
        "vpaddw %[a], %[s1], %[s1]"
        : [s0] "+x"(s0), [s1] "+x"(s1), [a] "=&x"(a), [t] "=&x"(t)
        : [m] "m"(*reinterpret_cast<Word>(word)), [w0] "x"(w0), [w1] "x"(w1));
}

// VPMADDWD + VPADDD: pairs of 16-bit products added into 32 bits (the word holds two values).
TAVRIN_AVX2 __attribute__((always_inline)) inline void row_madd(__m256i& c0, __m256i& c1, const int16_t* pair,
                                                                __m256i w0, __m256i w1) {
    __m256i a, t;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpmaddwd %[w0], %[a], %[t]\n\t"
        "vpaddd %[t], %[c0], %[c0]\n\t"
        "vpmaddwd %[w1], %[a], %[a]\n\t"
        "vpaddd %[a], %[c1], %[c1]"
        : [c0] "+x"(c0), [c1] "+x"(c1), [a] "=&x"(a), [t] "=&x"(t)
        : [m] "m"(*reinterpret_cast<Word>(pair)), [w0] "x"(w0), [w1] "x"(w1));
}

// Eight or fewer steps of an I4 tile: the 16-bit sums of the steps [kb0, kb1), widened and added
// to the 32-bit sums in `acc` (kept in memory: the 16-bit sums take the registers).
template <int R>
TAVRIN_AVX2 __attribute__((noinline)) void steps_avx2_i4(const uint8_t* act, int64_t k4, const int8_t* panel,
                                                         int64_t kb0, int64_t kb1, __m256i (*acc)[2]) {
    __m256i sum[R][2];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        sum[i][0] = sum[i][1] = _mm256_setzero_si256();
    }
    for (int64_t kb = kb0; kb < kb1; ++kb) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kb * 64));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kb * 64 + 32));
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            row_maddubs(sum[i][0], sum[i][1], act + i * k4 * 4 + kb * 4, w0, w1);
        }
    }
    const __m256i ones = _mm256_set1_epi16(1);
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm256_add_epi32(acc[i][0], _mm256_madd_epi16(sum[i][0], ones));
        acc[i][1] = _mm256_add_epi32(acc[i][1], _mm256_madd_epi16(sum[i][1], ones));
    }
}

// R rows of unsigned activation bytes (k4 words a row) against a panel [k4][16][4] of I4 values.
template <int R>
TAVRIN_AVX2 void tile_avx2_i4(const Operands& o, const uint8_t* act, int64_t k4, const int8_t* panel,
                              const int32_t* comp, int64_t r0, int64_t c0, int64_t count) {
    __m256i acc[R][2];
    for (int i = 0; i < R; ++i) {
        acc[i][0] = acc[i][1] = _mm256_setzero_si256();
    }
    for (int64_t kb0 = 0; kb0 < k4; kb0 += 8) {
        steps_avx2_i4<R>(act, k4, panel, kb0, std::min<int64_t>(k4, kb0 + 8), acc);
    }
    const __m256i comp0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(comp));
    const __m256i comp1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(comp + 8));
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm256_sub_epi32(acc[i][0], comp0);
        acc[i][1] = _mm256_sub_epi32(acc[i][1], comp1);
    }
    store_tile_avx2<R>(o, r0, c0, count, acc);
}

// AVX-VNNI: R rows of unsigned activation bytes (k4 words a row) against a panel [k4][16][4] of
// signed weights, VPDPBUSD adding four byte products a lane, 128 * (sum of weights) taken off.
template <int R>
TAVRIN_AVXVNNI void tile_avx_vnni(const Operands& o, const uint8_t* act, int64_t k4, const int8_t* panel,
                                  const int32_t* comp, int64_t r0, int64_t c0, int64_t count) {
    __m256i acc[R][2];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = acc[i][1] = _mm256_setzero_si256();
    }
    for (int64_t kb = 0; kb < k4; ++kb) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kb * 64));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kb * 64 + 32));
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            row_dpbusd(acc[i][0], acc[i][1], act + i * k4 * 4 + kb * 4, w0, w1);
        }
    }
    const __m256i comp0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(comp));
    const __m256i comp1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(comp + 8));
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm256_sub_epi32(acc[i][0], comp0);
        acc[i][1] = _mm256_sub_epi32(acc[i][1], comp1);
    }
    store_tile_avx2<R>(o, r0, c0, count, acc);
}

// R rows of 16-bit activation pairs (k2 pairs a row) against the pairs [kp0, kp1) of a panel
// [k2][16][2] of I8 values: the sums so far come from `sums` (R x 16, 32-byte aligned; none at
// kp0 = 0) and go back there, or, after the last pairs, through the epilogue to the outputs.
template <int R>
TAVRIN_AVX2 void tile_avx2_i8(const Operands& o, const int16_t* act, int64_t k2, const int8_t* panel, int64_t kp0,
                              int64_t kp1, int32_t* sums, int64_t r0, int64_t c0, int64_t count) {
    __m256i acc[R][2];
    __m256i* saved = reinterpret_cast<__m256i*>(sums);
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        acc[i][0] = kp0 == 0 ? _mm256_setzero_si256() : _mm256_load_si256(saved + 2 * i);
        acc[i][1] = kp0 == 0 ? _mm256_setzero_si256() : _mm256_load_si256(saved + 2 * i + 1);
    }
    for (int64_t kp = kp0; kp < kp1; ++kp) {
        const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + kp * 32)));
        const __m256i w1 =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + kp * 32 + 16)));
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            row_madd(acc[i][0], acc[i][1], act + i * k2 * 2 + kp * 2, w0, w1);
        }
    }
    if (kp1 < k2) {
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            _mm256_store_si256(saved + 2 * i, acc[i][0]);
            _mm256_store_si256(saved + 2 * i + 1, acc[i][1]);
        }
        return;
    }
    store_tile_avx2<R>(o, r0, c0, count, acc);
}

template <int... R>
constexpr auto make_i4_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const uint8_t*, int64_t, const int8_t*, const int32_t*, int64_t,
                               int64_t, int64_t),
                      sizeof...(R)>{tile_avx2_i4<R + 1>...};
}

template <int... R>
constexpr auto make_avx_vnni_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const uint8_t*, int64_t, const int8_t*, const int32_t*, int64_t,
                               int64_t, int64_t),
                      sizeof...(R)>{tile_avx_vnni<R + 1>...};
}

template <int... R>
constexpr auto make_i8_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const int16_t*, int64_t, const int8_t*, int64_t, int64_t, int32_t*,
                               int64_t, int64_t, int64_t),
                      sizeof...(R)>{tile_avx2_i8<R + 1>...};
}

// 8-bit panels for the 16-bit products: panel p covers `width` channels, [k2][width][2] bytes
// (zero past K and past n1).
void pack_pairs8(const Operands& o, int64_t n0, int64_t n1, int64_t k2, int width) {
    const int64_t panels = (n1 - n0 + width - 1) / width;
    t_panel8.assign((size_t)(panels * k2 * width * 2), 0);
    for (int64_t c = 0; c < n1 - n0; ++c) {
        const int8_t* w = o.weights + (n0 + c) * o.weight_row_bytes;
        int8_t* panel = t_panel8.data() + (c / width) * k2 * width * 2 + (c % width) * 2;
        for (int64_t j = 0; j < o.k; ++j) {
            panel[(j / 2) * width * 2 + j % 2] = (int8_t)weight_value(w, j, o.i4);
        }
    }
}

TAVRIN_AVXVNNI void block_avx_vnni(const Operands& o, int64_t n0, int64_t n1) {
    static constexpr auto tiles = make_avx_vnni_tiles(std::make_integer_sequence<int, kRowsAvxVnni>{});
    const int64_t k4 = (o.k + 3) / 4;
    pack_vnni(o, n0, n1, k4, 16);
    const int64_t panels = (n1 - n0 + 15) / 16;
    for (int64_t r0 = 0; r0 < o.rows; r0 += kRowsAvxVnni) {
        const int64_t mr = std::min<int64_t>(kRowsAvxVnni, o.rows - r0);
        offset_rows(o, r0, mr, k4);
        for (int64_t p = 0; p < panels; ++p) {
            const int64_t c0 = n0 + p * 16;
            tiles[(size_t)(mr - 1)](o, t_act8.data(), k4, t_panel8.data() + p * k4 * 64, t_comp.data() + p * 16, r0, c0,
                                    std::min<int64_t>(16, n1 - c0));
        }
    }
}

TAVRIN_AVX2 void block_avx2(const Operands& o, int64_t n0, int64_t n1) {
    static constexpr auto i4_tiles = make_i4_tiles(std::make_integer_sequence<int, kTileRowsAvx2>{});
    static constexpr auto i8_tiles = make_i8_tiles(std::make_integer_sequence<int, kTileRowsAvx2>{});
    const int64_t panels = (n1 - n0 + 15) / 16;
    if (o.i4) {
        const int64_t k4 = (o.k + 3) / 4;
        pack_vnni(o, n0, n1, k4, 16);
        for (int64_t r0 = 0; r0 < o.rows; r0 += kTileRowsAvx2) {
            const int64_t mr = std::min<int64_t>(kTileRowsAvx2, o.rows - r0);
            offset_rows(o, r0, mr, k4);
            for (int64_t p = 0; p < panels; ++p) {
                const int64_t c0 = n0 + p * 16;
                i4_tiles[(size_t)(mr - 1)](o, t_act8.data(), k4, t_panel8.data() + p * k4 * 64, t_comp.data() + p * 16,
                                           r0, c0, std::min<int64_t>(16, n1 - c0));
            }
        }
        return;
    }
    // I8: the pairs in blocks of kPairBlockAvx2, every panel of the task against one block of the
    // rows before the next, so that the rows' block stays in the L1 cache (6 rows of 3072 16-bit
    // values do not); the tiles' sums wait in `sums` between blocks (integer sums: the order of
    // the blocks changes no bit).
    const int64_t k2 = (o.k + 1) / 2;
    pack_pairs8(o, n0, n1, k2, 16);
    alignas(32) int32_t sums[kTaskChannels / 16][kTileRowsAvx2 * 16];
    for (int64_t r0 = 0; r0 < o.rows; r0 += kTileRowsAvx2) {
        const int64_t mr = std::min<int64_t>(kTileRowsAvx2, o.rows - r0);
        widen_rows(o, r0, mr, mr, k2);
        for (int64_t kp0 = 0; kp0 < k2; kp0 += kPairBlockAvx2) {
            const int64_t kp1 = std::min<int64_t>(k2, kp0 + kPairBlockAvx2);
            for (int64_t p = 0; p < panels; ++p) {
                const int64_t c0 = n0 + p * 16;
                i8_tiles[(size_t)(mr - 1)](o, t_act16.data(), k2, t_panel8.data() + p * k2 * 32, kp0, kp1, sums[p], r0,
                                           c0, std::min<int64_t>(16, n1 - c0));
            }
        }
    }
}

// ---- AVX-512 VNNI ---------------------------------------------------------------------------------

// The epilogue of an R x 32 tile (as store_tile_avx2).
template <int R>
TAVRIN_AVX512BW __attribute__((always_inline)) inline void store_tile_512(const Operands& o, int64_t r0, int64_t c0,
                                                                          int64_t count, __m512i (&dots)[R][2]) {
    const __mmask16 m0 = count >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << count) - 1u);
    const __mmask16 m1 = count >= 32 ? (__mmask16)0xFFFF : count > 16 ? (__mmask16)((1u << (count - 16)) - 1u) : 0;
    const __m512 ws0 = _mm512_maskz_loadu_ps(m0, o.w_scale + c0), ws1 = _mm512_maskz_loadu_ps(m1, o.w_scale + c0 + 16);
    __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
    if (o.bias != nullptr) {
        b0 = _mm512_maskz_loadu_ps(m0, o.bias + c0);
        b1 = _mm512_maskz_loadu_ps(m1, o.bias + c0 + 16);
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        const __m512 as = _mm512_set1_ps(o.act_scale[r0 + i]);
        __m512 v0 = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots[i][0]), as), ws0);
        __m512 v1 = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots[i][1]), as), ws1);
        if (o.bias != nullptr) {
            v0 = _mm512_add_ps(v0, b0);
            v1 = _mm512_add_ps(v1, b1);
        }
        float* out = o.out + (r0 + i) * o.n + c0;
        _mm512_mask_storeu_ps(out, m0, v0);
        _mm512_mask_storeu_ps(out + 16, m1, v1);
    }
}

// VPDPBUSD (AVX-512 VNNI) on a broadcast activation word, as row_dpbusd.
TAVRIN_AVX512VNNI __attribute__((always_inline)) inline void row_dpbusd512(__m512i& c0, __m512i& c1,
                                                                           const uint8_t* word, __m512i w0,
                                                                           __m512i w1) {
    __m512i a;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpdpbusd %[w0], %[a], %[c0]\n\t"
        "vpdpbusd %[w1], %[a], %[c1]"
        : [c0] "+v"(c0), [c1] "+v"(c1), [a] "=&v"(a)
        : [m] "m"(*reinterpret_cast<Word>(word)), [w0] "v"(w0), [w1] "v"(w1));
}

// R rows of unsigned activation bytes (k4 words a row) against a panel [k4][32][4] of signed
// weights, 128 * (sum of weights) taken off.
template <int R>
TAVRIN_AVX512VNNI void tile_vnni512(const Operands& o, const uint8_t* act, int64_t k4, const int8_t* panel,
                                    const int32_t* comp, int64_t r0, int64_t c0, int64_t count) {
    __m512i acc[R][2];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    }
    for (int64_t kb = 0; kb < k4; ++kb) {
        const __m512i w0 = _mm512_loadu_si512(panel + kb * 128), w1 = _mm512_loadu_si512(panel + kb * 128 + 64);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            row_dpbusd512(acc[i][0], acc[i][1], act + i * k4 * 4 + kb * 4, w0, w1);
        }
    }
    const __m512i comp0 = _mm512_loadu_si512(comp), comp1 = _mm512_loadu_si512(comp + 16);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm512_sub_epi32(acc[i][0], comp0);
        acc[i][1] = _mm512_sub_epi32(acc[i][1], comp1);
    }
    store_tile_512<R>(o, r0, c0, count, acc);
}

template <int... R>
constexpr auto make_vnni512_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const uint8_t*, int64_t, const int8_t*, const int32_t*, int64_t,
                               int64_t, int64_t),
                      sizeof...(R)>{tile_vnni512<R + 1>...};
}

TAVRIN_AVX512VNNI void block_vnni(const Operands& o, int64_t n0, int64_t n1) {
    static constexpr auto tiles = make_vnni512_tiles(std::make_integer_sequence<int, kRowsVnni>{});
    const int64_t k4 = (o.k + 3) / 4;
    pack_vnni(o, n0, n1, k4, 32);
    const int64_t panels = (n1 - n0 + 31) / 32;
    for (int64_t r0 = 0; r0 < o.rows; r0 += kRowsVnni) {
        const int64_t mr = std::min<int64_t>(kRowsVnni, o.rows - r0);
        offset_rows(o, r0, mr, k4);
        for (int64_t p = 0; p < panels; ++p) {
            const int64_t c0 = n0 + p * 32;
            tiles[(size_t)(mr - 1)](o, t_act8.data(), k4, t_panel8.data() + p * k4 * 128, t_comp.data() + p * 32, r0,
                                    c0, std::min<int64_t>(32, n1 - c0));
        }
    }
}

// ---- AVX-512 without VNNI -------------------------------------------------------------------------
//
// The AVX2 kernel's forms on 512-bit registers, panels of 32 channels: VPMADDUBSW with 16-bit sums
// of eight steps for I4 weights, VPMADDWD on sign-extended 8-bit panels for I8 ones.

TAVRIN_AVX512BW __attribute__((always_inline)) inline void row_maddubs512(__m512i& s0, __m512i& s1, const uint8_t* word,
                                                                          __m512i w0, __m512i w1) {
    __m512i a, t;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpmaddubsw %[w0], %[a], %[t]\n\t"
        "vpaddw %[t], %[s0], %[s0]\n\t"
        "vpmaddubsw %[w1], %[a], %[a]\n\t"
        "vpaddw %[a], %[s1], %[s1]"
        : [s0] "+v"(s0), [s1] "+v"(s1), [a] "=&v"(a), [t] "=&v"(t)
        : [m] "m"(*reinterpret_cast<Word>(word)), [w0] "v"(w0), [w1] "v"(w1));
}

TAVRIN_AVX512BW __attribute__((always_inline)) inline void row_madd512(__m512i& c0, __m512i& c1, const int16_t* pair,
                                                                       __m512i w0, __m512i w1) {
    __m512i a, t;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpmaddwd %[w0], %[a], %[t]\n\t"
        "vpaddd %[t], %[c0], %[c0]\n\t"
        "vpmaddwd %[w1], %[a], %[a]\n\t"
        "vpaddd %[a], %[c1], %[c1]"
        : [c0] "+v"(c0), [c1] "+v"(c1), [a] "=&v"(a), [t] "=&v"(t)
        : [m] "m"(*reinterpret_cast<Word>(pair)), [w0] "v"(w0), [w1] "v"(w1));
}

template <int R>
TAVRIN_AVX512BW __attribute__((noinline)) void steps_512_i4(const uint8_t* act, int64_t k4, const int8_t* panel,
                                                            int64_t kb0, int64_t kb1, __m512i (*acc)[2]) {
    __m512i sum[R][2];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        sum[i][0] = sum[i][1] = _mm512_setzero_si512();
    }
    for (int64_t kb = kb0; kb < kb1; ++kb) {
        const __m512i w0 = _mm512_loadu_si512(panel + kb * 128), w1 = _mm512_loadu_si512(panel + kb * 128 + 64);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            row_maddubs512(sum[i][0], sum[i][1], act + i * k4 * 4 + kb * 4, w0, w1);
        }
    }
    const __m512i ones = _mm512_set1_epi16(1);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm512_add_epi32(acc[i][0], _mm512_madd_epi16(sum[i][0], ones));
        acc[i][1] = _mm512_add_epi32(acc[i][1], _mm512_madd_epi16(sum[i][1], ones));
    }
}

template <int R>
TAVRIN_AVX512BW void tile_512_i4(const Operands& o, const uint8_t* act, int64_t k4, const int8_t* panel,
                                 const int32_t* comp, int64_t r0, int64_t c0, int64_t count) {
    __m512i acc[R][2];
    for (int i = 0; i < R; ++i) {
        acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    }
    for (int64_t kb0 = 0; kb0 < k4; kb0 += 8) {
        steps_512_i4<R>(act, k4, panel, kb0, std::min<int64_t>(k4, kb0 + 8), acc);
    }
    const __m512i comp0 = _mm512_loadu_si512(comp), comp1 = _mm512_loadu_si512(comp + 16);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        acc[i][0] = _mm512_sub_epi32(acc[i][0], comp0);
        acc[i][1] = _mm512_sub_epi32(acc[i][1], comp1);
    }
    store_tile_512<R>(o, r0, c0, count, acc);
}

template <int R>
TAVRIN_AVX512BW void tile_512_i8(const Operands& o, const int16_t* act, int64_t k2, const int8_t* panel, int64_t r0,
                                 int64_t c0, int64_t count) {
    __m512i acc[R][2];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    }
    for (int64_t kp = 0; kp < k2; ++kp) {
        const __m512i w0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kp * 64)));
        const __m512i w1 =
            _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + kp * 64 + 32)));
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            row_madd512(acc[i][0], acc[i][1], act + i * k2 * 2 + kp * 2, w0, w1);
        }
    }
    store_tile_512<R>(o, r0, c0, count, acc);
}

template <int... R>
constexpr auto make_512_i4_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const uint8_t*, int64_t, const int8_t*, const int32_t*, int64_t,
                               int64_t, int64_t),
                      sizeof...(R)>{tile_512_i4<R + 1>...};
}

template <int... R>
constexpr auto make_512_i8_tiles(std::integer_sequence<int, R...>) {
    return std::array<void (*)(const Operands&, const int16_t*, int64_t, const int8_t*, int64_t, int64_t, int64_t),
                      sizeof...(R)>{tile_512_i8<R + 1>...};
}

TAVRIN_AVX512BW void block_avx512bw(const Operands& o, int64_t n0, int64_t n1) {
    static constexpr auto i4_tiles = make_512_i4_tiles(std::make_integer_sequence<int, kRowsAvx512>{});
    static constexpr auto i8_tiles = make_512_i8_tiles(std::make_integer_sequence<int, kRowsAvx512>{});
    const int64_t panels = (n1 - n0 + 31) / 32;
    if (o.i4) {
        const int64_t k4 = (o.k + 3) / 4;
        pack_vnni(o, n0, n1, k4, 32);
        for (int64_t r0 = 0; r0 < o.rows; r0 += kRowsAvx512) {
            const int64_t mr = std::min<int64_t>(kRowsAvx512, o.rows - r0);
            offset_rows(o, r0, mr, k4);
            for (int64_t p = 0; p < panels; ++p) {
                const int64_t c0 = n0 + p * 32;
                i4_tiles[(size_t)(mr - 1)](o, t_act8.data(), k4, t_panel8.data() + p * k4 * 128, t_comp.data() + p * 32,
                                           r0, c0, std::min<int64_t>(32, n1 - c0));
            }
        }
        return;
    }
    const int64_t k2 = (o.k + 1) / 2;
    pack_pairs8(o, n0, n1, k2, 32);
    for (int64_t r0 = 0; r0 < o.rows; r0 += kRowsAvx512) {
        const int64_t mr = std::min<int64_t>(kRowsAvx512, o.rows - r0);
        widen_rows(o, r0, mr, mr, k2);
        for (int64_t p = 0; p < panels; ++p) {
            const int64_t c0 = n0 + p * 32;
            i8_tiles[(size_t)(mr - 1)](o, t_act16.data(), k2, t_panel8.data() + p * k2 * 64, r0, c0,
                                       std::min<int64_t>(32, n1 - c0));
        }
    }
}

#endif

void run_block(Kernel kernel, const Operands& o, int64_t n0, int64_t n1) {
#ifdef TAVRIN_VEXP_X86
    switch (kernel) {
        case Kernel::vnni:
            block_vnni(o, n0, n1);
            return;
        case Kernel::avx512bw:
            block_avx512bw(o, n0, n1);
            return;
        case Kernel::avx_vnni:
            block_avx_vnni(o, n0, n1);
            return;
        case Kernel::avx2:
            block_avx2(o, n0, n1);
            return;
        default:
            break;
    }
#endif
    (void)kernel;
    block_scalar(o, n0, n1);
}

void mul_mat_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* q = dst->src[1];
    const ggml_tensor* x = q->src[0];
    const bool i4 = dst->op_params[tavrin_slots::int8_mul_mat::i4.first] != 0;
    Operands o;
    o.i4 = i4;
    o.k = x->ne[0];
    o.n = w->ne[1];
    o.rows = ggml_nrows(x);
    o.weights = static_cast<const int8_t*>(w->data);
    o.weight_row_bytes = w->nb[1];
    o.act = static_cast<const int8_t*>(q->data);
    o.act_scale =
        reinterpret_cast<const float*>(static_cast<const char*>(q->data) + tavrin_cpu_int8_rows_padded(o.rows) * o.k);
    o.w_scale = static_cast<const float*>(dst->src[2]->data);
    o.bias = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    o.out = static_cast<float*>(dst->data);
    const Kernel kernel = active_kernel();
    const int64_t blocks = (o.n + kTaskChannels - 1) / kTaskChannels;
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::int8_mul_mat::tasks.first, nth);
    for (int64_t b = tasks.claim(); b < blocks; b = tasks.claim()) {
        run_block(kernel, o, b * kTaskChannels, std::min(o.n, (b + 1) * kTaskChannels));
    }
    (void)ith;
}

}  // namespace

extern "C" {

int64_t tavrin_cpu_int8_rows_padded(int64_t rows) {
    return (rows + 3) / 4 * 4;
}

int64_t tavrin_cpu_int8_scale_rows(int64_t k, int64_t rows) {
    return k > 0 ? (k + 4 * rows - 1) / k : 0;
}

void tavrin_cpu_convrot_transform(float* y, int g) {
    transform(y, g);
}

void tavrin_cpu_convrot_quantize_row(const float* x, int64_t k, int g, int8_t* q, float* scale) {
    quantize_row(x, k, g, q, scale);
}

const char* ggml_tavrin_cpu_quantize_i8_convrot_refusal(const ggml_tensor* a, int g) {
    if (a == nullptr || a->type != GGML_TYPE_F32) {
        return "a->type == GGML_TYPE_F32";
    }
    if (!ggml_is_contiguous(a)) {
        return "ggml_is_contiguous(a)";
    }
    if (!(g > 0 && a->ne[0] % g == 0)) {
        return "group_size > 0 && a->ne[0] % group_size == 0";
    }
    if (!is_power_of_4(g)) {
        return "n == 1";
    }
    if (g > 256) {
        return "group_size <= 256";
    }
    return nullptr;
}

ggml_tensor* ggml_tavrin_cpu_quantize_i8_convrot(ggml_context* ctx, ggml_tensor* a, int g) {
    if (ggml_tavrin_cpu_quantize_i8_convrot_refusal(a, g) != nullptr) {
        return nullptr;
    }
    const int64_t k = a->ne[0], rows = ggml_nrows(a);
    ggml_tensor* args[1] = {a};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_I8, k, tavrin_cpu_int8_rows_padded(rows) + tavrin_cpu_int8_scale_rows(k, rows), 1,
                       1, args, 1, quantize_op, GGML_N_TASKS_MAX, nullptr);
    y->op_params[tavrin_slots::int8_quantize::group.first] = g;
    ggml_set_name(y, "QUANTIZE_I8_CONVROT");
    return y;
}

int ggml_tavrin_cpu_quantize_i8_convrot_group(const ggml_tensor* node) {
    if (tavrin_custom_op_fun(node) != quantize_op) {
        return -1;
    }
    return node->op_params[tavrin_slots::int8_quantize::group.first];
}

const char* ggml_tavrin_cpu_mul_mat_i8_refusal(const ggml_tensor* weight, bool i4, const ggml_tensor* input,
                                               const ggml_tensor* weight_scale, const ggml_tensor* bias,
                                               int convrot_group_size) {
    if (weight == nullptr || weight->type != GGML_TYPE_I8) {
        return "weight->type == GGML_TYPE_I8 || weight->type == GGML_TYPE_I4";
    }
    if (!(weight->ne[2] == 1 && weight->ne[3] == 1) || !ggml_is_contiguous(weight)) {
        return "weights of two dimensions, contiguous";
    }
    const int group = ggml_tavrin_cpu_quantize_i8_convrot_group(input);
    if (group < 0 || input->src[0] == nullptr) {
        return "input->op == GGML_OP_QUANTIZE_I8_CONVROT";
    }
    const int64_t k = input->src[0]->ne[0];
    if (k != (i4 ? 2 * weight->ne[0] : weight->ne[0])) {
        return "input->ne[0] == weight->ne[0]";
    }
    if (weight_scale == nullptr || weight_scale->type != GGML_TYPE_F32 || !ggml_is_contiguous(weight_scale)) {
        return "weight_scale != NULL && weight_scale->type == GGML_TYPE_F32";
    }
    if (ggml_nelements(weight_scale) != weight->ne[1]) {
        return "ggml_nelements(weight_scale) == weight->ne[1]";
    }
    if (bias != nullptr && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias))) {
        return "bias == NULL || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias))";
    }
    if (bias != nullptr && ggml_nelements(bias) != weight->ne[1]) {
        return "bias == NULL || ggml_nelements(bias) == weight->ne[1]";
    }
    if (!(convrot_group_size == 0 ||
          (is_power_of_4(convrot_group_size) && convrot_group_size <= 256 && k % convrot_group_size == 0))) {
        return "convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0)";
    }
    if (group != std::max(convrot_group_size, 1)) {
        return "the activation's group size equals the weights' rotation";
    }
    if (k > TAVRIN_CPU_INT8_MAX_K) {
        return "k <= 132104";
    }
    return nullptr;
}

ggml_tensor* ggml_tavrin_cpu_mul_mat_i8(ggml_context* ctx, ggml_tensor* weight, bool i4, ggml_tensor* input,
                                        ggml_tensor* weight_scale, ggml_tensor* bias, int convrot_group_size) {
    if (ggml_tavrin_cpu_mul_mat_i8_refusal(weight, i4, input, weight_scale, bias, convrot_group_size) != nullptr) {
        return nullptr;
    }
    const ggml_tensor* x = input->src[0];
    ggml_tensor* args[4] = {weight, input, weight_scale, bias};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                    bias != nullptr ? 4 : 3, mul_mat_op, GGML_N_TASKS_MAX, nullptr);
    y->op_params[tavrin_slots::int8_mul_mat::group.first] = convrot_group_size;
    y->op_params[tavrin_slots::int8_mul_mat::i4.first] = i4 ? 1 : 0;
    ggml_set_name(y, "MUL_MAT_I8");
    return y;
}

bool ggml_tavrin_cpu_is_mul_mat_i8(const ggml_tensor* node) {
    return tavrin_custom_op_fun(node) == mul_mat_op;
}

bool ggml_tavrin_cpu_mul_mat_i8_weights_i4(const ggml_tensor* node) {
    return ggml_tavrin_cpu_is_mul_mat_i8(node) && node->op_params[tavrin_slots::int8_mul_mat::i4.first] != 0;
}

bool tavrin_cpu_int8_force_vnni(bool enabled) {
    if (enabled && !cpu_has_vnni(true) && !cpu_has_vnni(false)) {
        return false;
    }
    g_vnni_enabled.store(enabled, std::memory_order_relaxed);
    return true;
}

bool tavrin_cpu_int8_vnni_active(void) {
    const Kernel k = active_kernel();
    return k == Kernel::vnni || k == Kernel::avx_vnni;
}

}  // extern "C"
