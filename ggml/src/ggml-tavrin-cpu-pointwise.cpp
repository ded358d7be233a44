// Element-wise and per-pixel CPU operations of the convolutional upscalers: Mish (optionally times
// a gate), the layer norm over the channels of every pixel in ggml's [W, H, C, N] layout, and the
// concatenation along the channels (plane copies instead of ggml's element loop).
//
// Every path (scalar, AVX2, AVX-512) evaluates the same formula with the same roundings in the
// same order (fused multiply-adds written out in the scalar code too), so results have the same
// bits for any thread count and any instruction family.
#include "ggml-tavrin-cpu-ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined as 1 or 0 in both branches, so the later #if tests read a value rather than test for
// existence.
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
// This is 1 / ln 2; t times it, rounded to an integer, gives the k of the reduction.
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 is split in two: 0.693359375 is exactly 355/512, so k times it has no rounding error for
// the k used here, and the small negative kLn2Lo corrects the remainder. Using a single rounded ln
// 2 would lose low bits of r as |k| grows.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
// Highest power first. kP5 is close to 1/2 and kP4 to 1/6, as in the series of e^r; the terms r
// and 1 are not in the table and are added separately at the end.
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

// Mish(x) = x tanh(softplus(x)) = x n / (n + 2) with n = e^x (e^x + 2).
inline float mish_scalar(float x) {
    // The comparisons are written so that a NaN fails the first one and becomes kExpHi, just as
    // the vector minimum returns its second operand. The integer conversion below therefore never
    // sees a NaN, while the final product with the unclamped x still passes it on.
    float t = x < kExpHi ? x : kExpHi;
    t = t > kExpLo ? t : kExpLo;
    // Worked for x = 1: t * kLog2e is about 1.4427, so k = 1 and r is about 0.30685. The
    // polynomial gives about 1.35914, scaling by 2 gives e = 2.71828, n is about 12.826, and the
    // result is 12.826 / 14.826, about 0.8651.
    const float k = std::nearbyint(t * kLog2e);
    float r = std::fma(k, -kLn2Hi, t);
    r = std::fma(k, -kLn2Lo, r);
    // Horner evaluation with one fused step per coefficient; the order and number of roundings
    // must match the two vector versions below.
    float p = kP0;
    p = std::fma(p, r, kP1);
    p = std::fma(p, r, kP2);
    p = std::fma(p, r, kP3);
    p = std::fma(p, r, kP4);
    p = std::fma(p, r, kP5);
    // p covers the terms from r squared upwards, so this is 1 + r + p r^2. Adding the 1 last keeps
    // the small terms accurate, and it is a separate rounding that must stay unfused.
    float e = std::fma(p, r * r, r) + 1.0f;
    // The clamp keeps k between -126 and 29, so the biased exponent lies between 1 and 156. The
    // shift then yields a normal positive power of two, never a denormal, an infinity or a set
    // sign bit.
    const int32_t bits = ((int32_t)k + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    e = e * scale;
    // With e at most about e^20, n stays near 2.4e17, far from overflow, and n / (n + 2) has
    // already rounded to 1 there. Large x therefore comes back unchanged.
    const float n = e * (e + 2.0f);
    // Below the clamp |Mish(x)| < 1e-36: zero, rather than x times a clamped e^x.
    return x < kExpLo ? -0.0f : x * (n / (n + 2.0f));
}

// Reference form of the range kernels, also used for the leftovers of the AVX2 one. A null g means
// no gate.
void mish_range_scalar(const float* x, const float* g, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = mish_scalar(x[i]);
        // The gate is a second, separately rounded multiplication after Mish; folding it into the
        // formula would change the low bits.
        y[i] = g ? v * g[i] : v;
    }
}

#if TAVRIN_PW_X86
// Sixteen lanes of mish_scalar, step for step. Any change to an operation or its order has to be
// made in mish_scalar and mish_range_avx2 as well, or results would depend on the processor.
__attribute__((target("avx512f"))) inline __m512 mish_avx512(__m512 x) {
    // Operand order matters: the minimum returns its second operand when the first is NaN, which
    // matches the scalar clamp.
    __m512 t = _mm512_min_ps(x, _mm512_set1_ps(kExpHi));
    t = _mm512_max_ps(t, _mm512_set1_ps(kExpLo));
    // With only the rounding mode in the immediate, roundscale keeps zero fraction bits, so it
    // rounds to whole numbers, ties to even, like nearbyint in its default mode.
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
    // k is already integral, so this conversion cannot round a second time.
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
    e = _mm512_mul_ps(e, _mm512_castsi512_ps(bits));
    const __m512 n = _mm512_mul_ps(e, _mm512_add_ps(e, _mm512_set1_ps(2.0f)));
    const __m512 y = _mm512_mul_ps(x, _mm512_div_ps(n, _mm512_add_ps(n, _mm512_set1_ps(2.0f))));
    // Lanes below the clamp are replaced by -0.0. The ordered comparison is false for NaN, so such
    // lanes keep the NaN from the product, as in the scalar version.
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLo), _CMP_LT_OQ), _mm512_set1_ps(-0.0f));
}

// The last partial block goes through the same vector code under a mask, so no scalar tail is
// needed. For n = 35 the passes start at 0, 16 and 32, the last with mask 0b111.
__attribute__((target("avx512f"))) void mish_range_avx512(const float* x, const float* g, float* y, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) {
        // The shift is evaluated just for 1 to 15 remaining elements, so it stays in range; a full
        // block takes the constant mask.
        const __mmask16 m = n - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - i)) - 1u);
        // Masked-off lanes are not read from memory, so the load cannot touch anything past the
        // end; they are computed as zero and dropped by the store.
        __m512 v = mish_avx512(_mm512_maskz_loadu_ps(m, x + i));
        if (g) {
            v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, g + i));
        }
        // Elements beyond n are left as they were, which matters because they may belong to the
        // next thread's share or to another buffer.
        _mm512_mask_storeu_ps(y + i, m, v);
    }
}

// Eight lanes of the same formula, for whole blocks only. Where a block ends does not affect any
// value, since each element is computed independently.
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
        // The comparison uses the original xv, not the clamped t, which can never be below kExpLo.
        v = _mm256_blendv_ps(v, _mm256_set1_ps(-0.0f), _mm256_cmp_ps(xv, _mm256_set1_ps(kExpLo), _CMP_LT_OQ));
        if (g) {
            v = _mm256_mul_ps(v, _mm256_loadu_ps(g + i));
        }
        _mm256_storeu_ps(y + i, v);
    }
    // Up to 7 leftovers. The null gate must stay null rather than become null plus an offset,
    // because the scalar loop tests it to decide whether to multiply.
    mish_range_scalar(x + i, g ? g + i : nullptr, y + i, n - i);
}
#endif

// Picks the kernel for isa, which callers fetch once per share. Anything other than the two named
// values, and every non-x86 build, takes the scalar loop.
void mish_range(tavrin_cpu_gemm_isa isa, const float* x, const float* g, float* y, int64_t n) {
#if TAVRIN_PW_X86
    if (isa == TAVRIN_CPU_GEMM_AVX512) {
        mish_range_avx512(x, g, y, n);
        return;
    }
    if (isa == TAVRIN_CPU_GEMM_AVX2) {
        mish_range_avx2(x, g, y, n);
        return;
    }
#endif
    (void)isa;
    mish_range_scalar(x, g, y, n);
}

// Channel statistics of one row of W pixels: sum over c, then the squared deviations, in channel
// order (the compiler may vectorise along the width; the order per pixel stays).
void channel_norm_row(const char* src, size_t nb2, int64_t width, int64_t channels, const float* w, const float* b,
                      float eps, float* dst, size_t dst_plane, float* mean, float* rstd) {
    // The caller reuses both scratch rows for every image row, so they must be cleared before they
    // accumulate.
    std::fill(mean, mean + width, 0.0f);
    std::fill(rstd, rstd + width, 0.0f);
    for (int64_t c = 0; c < channels; ++c) {
        // nb2 is a byte stride between channels, so the offset is applied to the char pointer
        // before the cast; dst_plane further down counts floats.
        const float* s = (const float*)(src + (size_t)c * nb2);
        for (int64_t i = 0; i < width; ++i) {
            mean[i] += s[i];
        }
    }
    // Multiplying by the rounded reciprocal is part of the fixed sequence of roundings; a direct
    // division by the channel count could differ from the AVX-512 version in the last bit.
    const float inv_c = 1.0f / (float)channels;
    for (int64_t i = 0; i < width; ++i) {
        mean[i] *= inv_c;
    }
    // The mean has to be complete before this pass. Until the next loop rstd holds the sum of
    // squared deviations, not yet a reciprocal deviation.
    for (int64_t c = 0; c < channels; ++c) {
        const float* s = (const float*)(src + (size_t)c * nb2);
        for (int64_t i = 0; i < width; ++i) {
            const float d = s[i] - mean[i];
            rstd[i] = std::fma(d, d, rstd[i]);
        }
    }
    for (int64_t i = 0; i < width; ++i) {
        // Divides by the channel count, not the count minus one, and adds eps under the root, so a
        // positive eps keeps pixels with equal channels finite. For channels 1 and 3 with eps 0:
        // mean 2, squared sum 2, variance 1, factor 1, outputs -1 and 1.
        rstd[i] = 1.0f / std::sqrt(std::fma(rstd[i], inv_c, eps));
    }
    for (int64_t c = 0; c < channels; ++c) {
        const float* s = (const float*)(src + (size_t)c * nb2);
        float* d = dst + (size_t)c * dst_plane;
        // Missing weight and bias become 1 and 0, so the same fused step runs whether or not they
        // are given.
        const float wc = w ? w[c] : 1.0f, bc = b ? b[c] : 0.0f;
        for (int64_t i = 0; i < width; ++i) {
            d[i] = std::fma((s[i] - mean[i]) * rstd[i], wc, bc);
        }
    }
}

#if TAVRIN_PW_X86
// Handles a strip of up to 16 pixels through all three channel passes before moving right, so mean
// and deviation live in registers and the scratch rows stay untouched. Per pixel the additions run
// in the same channel order as in channel_norm_row, which is what keeps the bits equal.
__attribute__((target("avx512f"))) void channel_norm_row_avx512(const char* src, size_t nb2, int64_t width,
                                                                int64_t channels, const float* w, const float* b,
                                                                float eps, float* dst, size_t dst_plane, float* mean,
                                                                float* rstd) {
    const __m512 inv_c = _mm512_set1_ps(1.0f / (float)channels);
    for (int64_t i = 0; i < width; i += 16) {
        // A width that is not a multiple of 16 ends with a partial mask: width 20 gives a full
        // strip and one with mask 0b1111.
        const __mmask16 m = width - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (width - i)) - 1u);
        __m512 s = _mm512_setzero_ps();
        for (int64_t c = 0; c < channels; ++c) {
            s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i));
        }
        const __m512 mu = _mm512_mul_ps(s, inv_c);
        __m512 v = _mm512_setzero_ps();
        for (int64_t c = 0; c < channels; ++c) {
            const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i), mu);
            v = _mm512_fmadd_ps(d, d, v);
        }
        const __m512 rs =
            _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_sqrt_ps(_mm512_fmadd_ps(v, inv_c, _mm512_set1_ps(eps))));
        for (int64_t c = 0; c < channels; ++c) {
            const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i), mu);
            const __m512 o =
                _mm512_fmadd_ps(_mm512_mul_ps(d, rs), _mm512_set1_ps(w ? w[c] : 1.0f), _mm512_set1_ps(b ? b[c] : 0.0f));
            // The masked store keeps a short strip from overwriting the start of the next row,
            // which follows directly in the packed output and may be another thread's.
            _mm512_mask_storeu_ps(dst + (size_t)c * dst_plane + i, m, o);
        }
    }
    (void)mean;
    (void)rstd;
}
#endif

// The gate may come in two parts along the channels (head, then tail), each with packed planes:
// the share of the flat output is walked plane by plane, each plane reading its own gate plane.
void mish_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* g = dst->src[1];
    const ggml_tensor* tail = dst->src[2];
    // Without a gate, or with one contiguous gate, a flat index addresses all arrays alike, so the
    // plain range function does the whole share. Only a split gate or one with gaps between batch
    // items needs the plane walk below.
    if (g == nullptr || (tail == nullptr && ggml_is_contiguous(g))) {
        tavrin_cpu_mish((const float*)x->data, g ? (const float*)g->data : nullptr, (float*)dst->data,
                        ggml_nelements(x), ith, nth);
        return;
    }
    const int64_t n = ggml_nelements(x), plane = x->ne[0] * x->ne[1], channels = x->ne[2];
    // Same split in blocks of 16 floats as in tavrin_cpu_mish. For n = 100 and two threads there
    // are 7 blocks: the first thread takes [0, 48), the second [48, 100) after clipping to n.
    const int64_t blocks = (n + 15) / 16;
    int64_t i = blocks * ith / nth * 16;
    const int64_t end = std::min(n, blocks * (ith + 1) / nth * 16);
    const tavrin_cpu_gemm_isa isa = tavrin_cpu_gemm_active_isa();
    while (i < end) {
        // Example with planes of 100 floats, 4 channels and a head gate of 1 channel: i = 240 lies
        // in plane 2, channel 2, item 0. That is channel 1 of the tail, read from offset 40, and
        // the step stops at 300 or at the end of the share.
        const int64_t p = i / plane, c = p % channels, item = p / channels;
        const int64_t stop = std::min(end, (p + 1) * plane);
        const ggml_tensor* src = c < g->ne[2] ? g : tail;
        const int64_t cs = c < g->ne[2] ? c : c - g->ne[2];
        // The item offset uses the source's own nb[3], because planes_packed leaves the distance
        // between batch items open.
        const float* gp = (const float*)((const char*)src->data + (size_t)item * src->nb[3] + (size_t)cs * src->nb[2]);
        mish_range(isa, (const float*)x->data + i, gp + (i - p * plane), (float*)dst->data + i, stop - i);
        i = stop;
    }
}

// Requires rows and planes without gaps inside an item, but says nothing about nb[3]. A view of
// some channels of a larger tensor therefore passes, and mish_op copes with it.
bool planes_packed(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] == t->ne[0] * sizeof(float) &&
           t->nb[2] == t->nb[1] * t->ne[1];
}

void channel_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    float eps;
    // op_params is an array of 32-bit integers, so this is slot 8, not byte 8. It must match the
    // slot written in ggml_tavrin_cpu_channel_norm.
    std::memcpy(&eps, dst->op_params + 8, sizeof(eps));
    tavrin_cpu_channel_norm_params p{};
    p.w = x->ne[0];
    p.h = x->ne[1];
    p.c = x->ne[2];
    p.batch = x->ne[3];
    // The byte strides of x are passed on as they are, so x may be a view with gaps between rows,
    // channels or items; the output is packed.
    p.nb1 = x->nb[1];
    p.nb2 = x->nb[2];
    p.nb3 = x->nb[3];
    tavrin_cpu_channel_norm(&p, (const float*)x->data, w ? (const float*)w->data : nullptr,
                            b ? (const float*)b->data : nullptr, eps, (float*)dst->data, ith, nth);
}

// Output planes (item, channel) are split among the threads; a plane is copied row by row from
// the source that holds its channel.
void concat_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const int64_t w = dst->ne[0], h = dst->ne[1], c = dst->ne[2], planes = c * dst->ne[3];
    // Consecutive threads share the same boundary formula, so the ranges meet without gap or
    // overlap, and with more threads than planes some ranges are empty.
    const int64_t p0 = planes * ith / nth, p1 = planes * (ith + 1) / nth;
    const size_t row_bytes = (size_t)w * sizeof(float);
    for (int64_t p = p0; p < p1; ++p) {
        // With 2 channels from a and 3 from b, plane 8 is item 1, channel 3, and is read from
        // channel 1 of b.
        const int64_t ch = p % c, item = p / c;
        const ggml_tensor* src = ch < a->ne[2] ? a : b;
        const int64_t cs = ch < a->ne[2] ? ch : ch - a->ne[2];
        const char* in = (const char*)src->data + (size_t)item * src->nb[3] + (size_t)cs * src->nb[2];
        char* out = (char*)dst->data + (size_t)p * (size_t)h * row_bytes;
        // Packed source rows allow one copy for the whole plane; otherwise the loop below steps
        // over the gap after each source row.
        if (src->nb[1] == row_bytes) {
            std::memcpy(out, in, (size_t)h * row_bytes);
            continue;
        }
        for (int64_t r = 0; r < h; ++r) {
            std::memcpy(out + (size_t)r * row_bytes, in + (size_t)r * src->nb[1], row_bytes);
        }
    }
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_tavrin_cpu_concat_channels(struct ggml_context* ctx, struct ggml_tensor* a,
                                                    struct ggml_tensor* b) {
    for (const ggml_tensor* t : {a, b}) {
        // Only elements within a row must be adjacent, since concat_op copies whole rows; the
        // larger strides are free.
        GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float));
    }
    // Everything but the channel count must agree, as the output takes width, height and batch
    // from a alone.
    GGML_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    ggml_tensor* args[2] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3], args, 2, concat_op,
                          GGML_N_TASKS_MAX, nullptr);
}

// Computes the share of thread ith in a flat array; every ith from 0 to nth - 1 has to be run once
// to fill y.
void tavrin_cpu_mish(const float* x, const float* gate, float* y, int64_t n, int ith, int nth) {
    if (n <= 0 || nth <= 0) {
        return;
    }
    // Shares start on 64-byte boundaries of the array (the split does not change any value).
    const int64_t blocks = (n + 15) / 16;
    // For n = 40 and two threads there are 3 blocks, giving [0, 16) and [16, 40).
    const int64_t b0 = blocks * ith / nth, b1 = blocks * (ith + 1) / nth;
    const int64_t i0 = b0 * 16, i1 = std::min(n, b1 * 16);
    // Happens when there are more threads than blocks.
    if (i0 >= i1) {
        return;
    }
    mish_range(tavrin_cpu_gemm_active_isa(), x + i0, gate ? gate + i0 : nullptr, y + i0, i1 - i0);
}

void tavrin_cpu_channel_norm(const struct tavrin_cpu_channel_norm_params* p, const float* x, const float* weight,
                             const float* bias, float eps, float* y, int ith, int nth) {
    if (p->w <= 0 || p->h <= 0 || p->c <= 0 || p->batch <= 0 || nth <= 0) {
        return;
    }
    // Rows of all batch items form one list, so a single image is still divided among threads.
    const int64_t rows = p->h * p->batch;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    if (r0 >= r1) {
        return;
    }
    const tavrin_cpu_gemm_isa isa = tavrin_cpu_gemm_active_isa();
    // Allocated per call and therefore private to the thread: the first w floats hold the means,
    // the next w the deviation factors.
    std::vector<float> scratch((size_t)(2 * p->w));
    const size_t plane = (size_t)(p->w * p->h);
    for (int64_t r = r0; r < r1; ++r) {
        // With a height of 4, row number 6 is row 2 of item 1.
        const int64_t item = r / p->h, row = r % p->h;
        const char* src = (const char*)x + (size_t)item * p->nb3 + (size_t)row * p->nb1;
        float* dst = y + (size_t)item * plane * (size_t)p->c + (size_t)row * (size_t)p->w;
#if TAVRIN_PW_X86
        // There is no separate AVX2 version: that case also uses channel_norm_row.
        if (isa == TAVRIN_CPU_GEMM_AVX512) {
            channel_norm_row_avx512(src, p->nb2, p->w, p->c, weight, bias, eps, dst, plane, scratch.data(),
                                    scratch.data() + p->w);
            continue;
        }
#endif
        (void)isa;
        channel_norm_row(src, p->nb2, p->w, p->c, weight, bias, eps, dst, plane, scratch.data(), scratch.data() + p->w);
    }
}

struct ggml_tensor* ggml_tavrin_cpu_mish(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* gate,
                                         struct ggml_tensor* gate_tail) {
    // x must be contiguous because mish_op addresses it, like the output, by a flat index.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
    // A null gate makes mish_op skip gating altogether, so a tail on its own would be ignored.
    GGML_ASSERT(gate_tail == nullptr || gate != nullptr);
    if (gate != nullptr) {
        const int64_t tail_c = gate_tail ? gate_tail->ne[2] : 0;
        // Head and tail together must supply exactly one gate channel per channel of x; otherwise
        // the plane walk would index outside the tail.
        GGML_ASSERT(planes_packed(gate) && gate->ne[0] == x->ne[0] && gate->ne[1] == x->ne[1] &&
                    gate->ne[3] == x->ne[3] && gate->ne[2] + tail_c == x->ne[2]);
    }
    if (gate_tail != nullptr) {
        GGML_ASSERT(planes_packed(gate_tail) && gate_tail->ne[0] == x->ne[0] && gate_tail->ne[1] == x->ne[1] &&
                    gate_tail->ne[3] == x->ne[3]);
    }
    ggml_tensor* args[3] = {x, gate, gate_tail};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                          gate_tail ? 3
                          : gate    ? 2
                                    : 1,
                          mish_op, GGML_N_TASKS_MAX, nullptr);
}

struct ggml_tensor* ggml_tavrin_cpu_channel_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                                 struct ggml_tensor* b, float eps) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    // Weight and bias are read as plain arrays indexed by channel, hence contiguous with exactly
    // one value per channel.
    for (const ggml_tensor* t : {w, b}) {
        GGML_ASSERT(t == nullptr ||
                    (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == x->ne[2]));
    }
    // The bias alone would shift the source list; pass a weight with it.
    GGML_ASSERT(b == nullptr || w != nullptr);
    ggml_tensor* args[3] = {x, w, b};
    // Since b implies w, three sources are always complete and channel_norm_op can rely on their
    // positions.
    const int n_args = b ? 3 : w ? 2 : 1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                                    channel_norm_op, GGML_N_TASKS_MAX, nullptr);
    // Written after the node is built, because ggml_custom_4d puts its own parameters at the front
    // of op_params; slot 8 lies behind them.
    std::memcpy(y->op_params + 8, &eps, sizeof(eps));
    return y;
}

}  // extern "C"
