// Group normalisation with the affine transform and SiLU in one pass over the output: ggml's
// unfused chain (GROUP_NORM, MUL, ADD, SILU) walks the tensor six times and keeps the statistics
// in one thread per group only.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-tavrin-cpu-ops.h"
#include "ggml-tavrin-cpu-vexp.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_NORM_X86 1
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 intrinsics as
// (maybe-)uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#else
#define TAVRIN_NORM_X86 0
#endif

namespace {

// Sums of (x - shift) and its square over n values, in double: a group holds up to millions of
// values and the shift (the group's first value) keeps the squares from cancelling.
struct Moments {
    double s1 = 0.0;
    double s2 = 0.0;
};

Moments moments_scalar(const float* x, int64_t n, double shift) {
    // Four independent accumulators keep the additions from waiting on one another.
    double a[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) {
            const double d = (double)x[i + j] - shift;
            a[j] += d;
            q[j] += d * d;
        }
    }
    for (; i < n; ++i) {
        const double d = (double)x[i] - shift;
        a[0] += d;
        q[0] += d * d;
    }
    return {(a[0] + a[1]) + (a[2] + a[3]), (q[0] + q[1]) + (q[2] + q[3])};
}

float silu_scalar(float v) {
    return v / (1.0f + std::exp(-v));
}

// y = ((x - shift) - d) * a + c, then SiLU when asked, over n values. The mean is shift + d: x -
// shift is exact for values near the shift, so a group far from zero keeps its small spread.
void apply_scalar(const float* x, float* y, int64_t n, float shift, float d, float a, float c, bool silu) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = ((x[i] - shift) - d) * a + c;
        y[i] = silu ? silu_scalar(v) : v;
    }
}

#if TAVRIN_NORM_X86
// The vector forms' finish: their lane sums a and q added in lane order, then the last n values.
Moments lanes_and_tail(const double* a, const double* q, int lanes, const float* x, int64_t n, double shift) {
    Moments m;
    for (int j = 0; j < lanes; ++j) {
        m.s1 += a[j];
        m.s2 += q[j];
    }
    const Moments tail = moments_scalar(x, n, shift);
    m.s1 += tail.s1;
    m.s2 += tail.s2;
    return m;
}

#define TAVRIN_NORM_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,fma")))

bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma");
}

TAVRIN_NORM_AVX512 Moments moments_avx512(const float* x, int64_t n, double shift) {
    const __m512d k = _mm512_set1_pd(shift);
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    __m512d q0 = _mm512_setzero_pd(), q1 = _mm512_setzero_pd();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512d lo = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), k);
        const __m512d hi = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)), k);
        a0 = _mm512_add_pd(a0, lo);
        a1 = _mm512_add_pd(a1, hi);
        q0 = _mm512_fmadd_pd(lo, lo, q0);
        q1 = _mm512_fmadd_pd(hi, hi, q1);
    }
    alignas(64) double a[8], q[8];
    _mm512_store_pd(a, _mm512_add_pd(a0, a1));
    _mm512_store_pd(q, _mm512_add_pd(q0, q1));
    return lanes_and_tail(a, q, 8, x + i, n - i, shift);
}

// exp(v) for v in float range: 2^n * p(r), r = v - n ln2 in [-ln2/2, ln2/2], p of degree 7
// (relative error near 1 ulp); arguments below -87 give 0, above 88 infinity.
TAVRIN_NORM_AVX512 inline __m512 exp_avx512(__m512 v) {
    const __m512 lo = _mm512_set1_ps(-87.0f), hi = _mm512_set1_ps(88.5f);
    const __mmask16 under = _mm512_cmp_ps_mask(v, lo, _CMP_LT_OQ);
    const __mmask16 over = _mm512_cmp_ps_mask(v, hi, _CMP_GT_OQ);
    v = _mm512_max_ps(_mm512_min_ps(v, hi), lo);
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), v);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    // 2^n through the exponent field; scalef handles n = 128 (v near 88.5) without overflowing
    // the integer exponent.
    __m512 e = _mm512_scalef_ps(p, n);
    e = _mm512_mask_mov_ps(e, under, _mm512_setzero_ps());
    e = _mm512_mask_mov_ps(e, over, _mm512_set1_ps(INFINITY));
    return e;
}

TAVRIN_NORM_AVX512 void apply_avx512(const float* x, float* y, int64_t n, float shift, float d, float a, float c,
                                     bool silu) {
    const __m512 vk = _mm512_set1_ps(shift), vd = _mm512_set1_ps(d);
    const __m512 va = _mm512_set1_ps(a), vc = _mm512_set1_ps(c);
    const __m512 one = _mm512_set1_ps(1.0f);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), vk), vd), va, vc);
        if (silu) {
            const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v));
            v = _mm512_div_ps(v, _mm512_add_ps(one, e));
        }
        _mm512_storeu_ps(y + i, v);
    }
    apply_scalar(x + i, y + i, n - i, shift, d, a, c, silu);
}

// The same for 8 lanes.
#define TAVRIN_NORM_AVX2 __attribute__((target("avx2,fma")))

TAVRIN_NORM_AVX2 Moments moments_avx2(const float* x, int64_t n, double shift) {
    const __m256d k = _mm256_set1_pd(shift);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    __m256d q0 = _mm256_setzero_pd(), q1 = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), k);
        const __m256d hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)), k);
        a0 = _mm256_add_pd(a0, lo);
        a1 = _mm256_add_pd(a1, hi);
        q0 = _mm256_fmadd_pd(lo, lo, q0);
        q1 = _mm256_fmadd_pd(hi, hi, q1);
    }
    alignas(32) double a[4], q[4];
    _mm256_store_pd(a, _mm256_add_pd(a0, a1));
    _mm256_store_pd(q, _mm256_add_pd(q0, q1));
    return lanes_and_tail(a, q, 4, x + i, n - i, shift);
}

TAVRIN_NORM_AVX2 void apply_avx2(const float* x, float* y, int64_t n, float shift, float d, float a, float c,
                                 bool silu) {
    const __m256 vk = _mm256_set1_ps(shift), vd = _mm256_set1_ps(d);
    const __m256 va = _mm256_set1_ps(a), vc = _mm256_set1_ps(c);
    const __m256 one = _mm256_set1_ps(1.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_fmadd_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vk), vd), va, vc);
        if (silu) {
            const __m256 e = tavrin_vexp::exp256(_mm256_sub_ps(_mm256_setzero_ps(), v));
            v = _mm256_div_ps(v, _mm256_add_ps(one, e));
        }
        _mm256_storeu_ps(y + i, v);
    }
    apply_scalar(x + i, y + i, n - i, shift, d, a, c, silu);
}
#endif

struct Kernels {
    Moments (*moments)(const float*, int64_t, double);
    void (*apply)(const float*, float*, int64_t, float, float, float, float, bool);
};

Kernels pick_kernels() {
#if TAVRIN_NORM_X86
    if (cpu_has_avx512()) {
        return {moments_avx512, apply_avx512};
    }
    if (tavrin_vexp::cpu_runs_avx2()) {
        return {moments_avx2, apply_avx2};
    }
#endif
    return {moments_scalar, apply_scalar};
}

const Kernels& kernels() {
    static const Kernels k = pick_kernels();
    return k;
}

constexpr int kNormParamOffset = 8;  // int32 slot in op_params after ggml's custom-op record
static_assert(sizeof(void*) * 3 <= kNormParamOffset * sizeof(int32_t), "custom-op record overlaps");
static_assert((kNormParamOffset + 3) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS, "op params too small");

void group_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    // In place, the input is the view's source: src[0] either way.
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int32_t* op = dst->op_params + kNormParamOffset;
    float eps = 0.0f;
    std::memcpy(&eps, &op[1], sizeof(eps));
    tavrin_cpu_group_norm((const float*)x->data, (float*)dst->data, x->ne[0] * x->ne[1], x->ne[2], x->ne[3],
                          w ? (const float*)w->data : nullptr, b ? (const float*)b->data : nullptr, op[0], eps,
                          op[2] != 0, ith, nth);
}

}  // namespace

extern "C" {

void tavrin_cpu_group_norm(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch, const float* w,
                           const float* b, int groups, float eps, bool silu, int ith, int nth) {
    if (spatial <= 0 || channels <= 0 || batch <= 0 || groups <= 0 || nth <= 0) {
        return;
    }
    const Kernels& k = kernels();
    // ggml_group_norm's split: ceil(C / groups) channels a group, the last ones shorter or empty.
    const int64_t per_group = (channels + groups - 1) / groups;
    const int64_t items = batch * groups;
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t n = item / groups;
        const int64_t c0 = (item % groups) * per_group;
        const int64_t c1 = std::min(c0 + per_group, channels);
        if (c0 >= c1) {
            continue;
        }
        // A group's channels are adjacent planes: one contiguous span.
        const int64_t count = (c1 - c0) * spatial;
        const float* xg = x + (n * channels + c0) * spatial;
        float* yg = y + (n * channels + c0) * spatial;
        const float shift = xg[0];
        const Moments m = k.moments(xg, count, shift);
        const double d = m.s1 / (double)count;
        const double var = std::max(m.s2 / (double)count - d * d, 0.0);
        const float scale = (float)(1.0 / std::sqrt(var + (double)eps));
        for (int64_t c = c0; c < c1; ++c) {
            const float a = w != nullptr ? scale * w[c] : scale;
            const float off = b != nullptr ? b[c] : 0.0f;
            const int64_t at = (c - c0) * spatial;
            k.apply(xg + at, yg + at, spatial, shift, (float)d, a, off, silu);
        }
    }
}

struct ggml_tensor* ggml_tavrin_cpu_group_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               struct ggml_tensor* b, int groups, float eps, bool silu, bool inplace) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
    GGML_ASSERT(groups > 0);
    GGML_ASSERT((w == nullptr) == (b == nullptr));
    for (ggml_tensor* p : {w, b}) {
        GGML_ASSERT(p == nullptr ||
                    (p->type == GGML_TYPE_F32 && ggml_is_contiguous(p) && ggml_nelements(p) == x->ne[2]));
    }
    ggml_tensor* y = nullptr;
    if (inplace) {
        ggml_tensor* args[2] = {w, b};
        y = ggml_custom_inplace(ctx, x, args, w ? 2 : 0, group_norm_op, GGML_N_TASKS_MAX, nullptr);
    } else {
        ggml_tensor* args[3] = {x, w, b};
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, w ? 3 : 1, group_norm_op,
                           GGML_N_TASKS_MAX, nullptr);
    }
    int32_t params[3] = {groups, 0, silu ? 1 : 0};
    std::memcpy(&params[1], &eps, sizeof(eps));
    std::memcpy(y->op_params + kNormParamOffset, params, sizeof(params));
    return y;
}

}  // extern "C"
