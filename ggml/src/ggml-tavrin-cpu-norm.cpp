// The CPU norms (ggml-tavrin-cpu-norm.h). Group normalisation takes the affine transform and SiLU
// in one pass over the output: ggml's unfused chain (GROUP_NORM, MUL, ADD, SILU) walks the tensor
// six times and keeps the statistics in one thread per group only. Below it, the layer norm over
// rows and the layer norm over the channels of every pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-norm.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-vexp.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the intrinsic kernels at compile time. Whether they run is decided at run time from the
// active instruction family, so a build that contains AVX-512 code still works on a CPU without
// it.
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
    // With d = s1 / n, the mean is shift + d and the variance is s2 / n - d * d. For 1000, 1002,
    // 1004 and shift 1000: s1 = 6, s2 = 20, so d = 2, the mean is 1002 and the variance is 20 / 3
    // - 4 = 2.67.
    double s1 = 0.0;
    double s2 = 0.0;
};

// Serves as the kernel without vector instructions and as the tail of the vector forms, so n may
// be 0, which gives two zero sums.
Moments moments_scalar(const float* x, int64_t n, double shift) {
    // Four independent accumulators keep the additions from waiting on one another.
    double a[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) {
            // The value is widened before the subtraction, so the difference is taken in double
            // and not rounded to float first.
            const double d = (double)x[i + j] - shift;
            a[j] += d;
            q[j] += d * d;
        }
    }
    // The last one to three values go to accumulator 0.
    for (; i < n; ++i) {
        const double d = (double)x[i] - shift;
        a[0] += d;
        q[0] += d * d;
    }
    // The order of these additions is part of the result: floating-point addition is not
    // associative, so regrouping them can change the last bits.
    return {(a[0] + a[1]) + (a[2] + a[3]), (q[0] + q[1]) + (q[2] + q[3])};
}

// For a strongly negative v the exponential overflows to infinity and the quotient becomes -0, the
// right limit. With v = -100, exp(100) is infinite in float and -100 / inf = -0.
float silu_scalar(float v) {
    return v / (1.0f + std::exp(-v));
}

// y = ((x - shift) - d) * a + c, then SiLU when asked, over n values. The mean is shift + d: x -
// shift is exact for values near the shift, so a group far from zero keeps its small spread.
void apply_scalar(const float* x, float* y, int64_t n, float shift, float d, float a, float c, bool silu) {
    // Element i is read before it is written and no other element is touched, so x and y may be
    // the same buffer, as they are for an in-place node.
    for (int64_t i = 0; i < n; ++i) {
        // The two subtractions must stay apart. Folding shift + d into one float mean would round
        // away the small part d when the shift is large.
        const float v = ((x[i] - shift) - d) * a + c;
        y[i] = silu ? silu_scalar(v) : v;
    }
}

#if TAVRIN_NORM_X86
// The vector forms' finish: their lane sums a and q added in lane order, then the last n values.
Moments lanes_and_tail(const double* a, const double* q, int lanes, const float* x, int64_t n, double shift) {
    // n here is the count left over after the vector loop, and x already points at the first of
    // those values.
    Moments m;
    for (int j = 0; j < lanes; ++j) {
        m.s1 += a[j];
        m.s2 += q[j];
    }
    // The tail uses the same shift as the lanes. Sums taken about different shifts could not be
    // added together.
    const Moments tail = moments_scalar(x, n, shift);
    m.s1 += tail.s1;
    m.s2 += tail.s2;
    return m;
}

// Enables the instructions for one function at a time, so the rest of the file is not compiled for
// AVX-512. A function marked this way may be called only after the CPU check in kernels().
#define TAVRIN_NORM_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,fma")))

// Sixteen floats are widened into two vectors of eight doubles, each with its own pair of sums.
// The two pairs are joined after the loop, and the remaining 0 to 15 values are left to the scalar
// code.
TAVRIN_NORM_AVX512 Moments moments_avx512(const float* x, int64_t n, double shift) {
    const __m512d k = _mm512_set1_pd(shift);
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    __m512d q0 = _mm512_setzero_pd(), q1 = _mm512_setzero_pd();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512d lo = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), k);
        // The upper eight floats. Extracting them as a float vector is an AVX512DQ instruction,
        // which is why the target list names avx512dq.
        const __m512d hi = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)), k);
        a0 = _mm512_add_pd(a0, lo);
        a1 = _mm512_add_pd(a1, hi);
        q0 = _mm512_fmadd_pd(lo, lo, q0);
        q1 = _mm512_fmadd_pd(hi, hi, q1);
    }
    // The aligned store below faults on an address that is not a multiple of 64, so the alignas is
    // required.
    alignas(64) double a[8], q[8];
    _mm512_store_pd(a, _mm512_add_pd(a0, a1));
    _mm512_store_pd(q, _mm512_add_pd(q0, q1));
    return lanes_and_tail(a, q, 8, x + i, n - i, shift);
}

// exp(v) for v in float range: 2^n * p(r), r = v - n ln2 in [-ln2/2, ln2/2], p of degree 7
// (relative error near 1 ulp); arguments below -87 give 0, above 88 infinity.
TAVRIN_NORM_AVX512 inline __m512 exp_avx512(__m512 v) {
    const __m512 lo = _mm512_set1_ps(-87.0f), hi = _mm512_set1_ps(88.5f);
    // Both masks are taken before the clamp, because afterwards an out-of-range argument can't be
    // told from one sitting on the bound. A NaN sets neither mask.
    const __mmask16 under = _mm512_cmp_ps_mask(v, lo, _CMP_LT_OQ);
    const __mmask16 over = _mm512_cmp_ps_mask(v, hi, _CMP_GT_OQ);
    // The clamp keeps n and r in the range the polynomial expects, also in lanes that are
    // overwritten at the end. For a NaN lane min returns its second operand, so the result here is
    // finite; the SiLU callers still yield NaN, since their numerator is the NaN itself.
    v = _mm512_max_ps(_mm512_min_ps(v, hi), lo);
    // n = round(v / ln2). For v = 10, 10 * 1.4427 = 14.43 gives n = 14 and r = 10 - 14 * 0.693147
    // = 0.2959; then exp(r) * 2^14 = 1.3444 * 16384, about 22026.
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln2 is subtracted in two parts. 0.693359375 is 355/512 and exact in float, and the second
    // constant, negative, corrects the excess: 0.693359375 - 0.000212194 = 0.693147181. A single
    // float constant would leave an error that grows with n.
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), v);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    // Horner evaluation from the highest term down; the coefficients are 1/7!, 1/6! and so on to
    // 1/0!.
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
    // Lanes that were out of range hold the exponential of the clamp bound at this point, so they
    // are replaced with the limits 0 and infinity.
    e = _mm512_mask_mov_ps(e, under, _mm512_setzero_ps());
    e = _mm512_mask_mov_ps(e, over, _mm512_set1_ps(INFINITY));
    return e;
}

// Takes the same steps as apply_scalar, 16 values at a time, and is likewise usable with x equal
// to y because a block is loaded before it is stored.
TAVRIN_NORM_AVX512 void apply_avx512(const float* x, float* y, int64_t n, float shift, float d, float a, float c,
                                     bool silu) {
    const __m512 vk = _mm512_set1_ps(shift), vd = _mm512_set1_ps(d);
    const __m512 va = _mm512_set1_ps(a), vc = _mm512_set1_ps(c);
    const __m512 one = _mm512_set1_ps(1.0f);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // The multiply-add rounds once, whereas the scalar form may round twice, so the two can
        // differ in the last bit.
        __m512 v = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), vk), vd), va, vc);
        if (silu) {
            // SiLU as v / (1 + exp(-v)). The limits of exp_avx512 carry through: a large positive
            // v divides by 1 and stays v, a large negative v divides by infinity and becomes -0.
            const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v));
            v = _mm512_div_ps(v, _mm512_add_ps(one, e));
        }
        _mm512_storeu_ps(y + i, v);
    }
    // The last 0 to 15 values go through the scalar form and its std::exp. Which values those are
    // depends on n alone, and callers pass whole channel planes, so the thread count has no
    // influence.
    apply_scalar(x + i, y + i, n - i, shift, d, a, c, silu);
}

// The same for 8 lanes.
#define TAVRIN_NORM_AVX2 __attribute__((target("avx2,fma")))

// Two vectors of four doubles take the eight floats of a step, and up to 7 values are left for the
// scalar tail.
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
    // The aligned 256-bit store needs 32-byte alignment.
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
            // The exponential comes from the shared header here, not from exp_avx512, so SiLU
            // results of the two families need not agree bit for bit.
            const __m256 e = tavrin_vexp::exp256(_mm256_sub_ps(_mm256_setzero_ps(), v));
            v = _mm256_div_ps(v, _mm256_add_ps(one, e));
        }
        _mm256_storeu_ps(y + i, v);
    }
    apply_scalar(x + i, y + i, n - i, shift, d, a, c, silu);
}
#endif

// The two kernels for one run, chosen together. The moments take the shift as double and apply
// takes it as float; the callers pass a float read from the input, so both see exactly the same
// value.
struct Kernels {
    Moments (*moments)(const float*, int64_t, double);
    void (*apply)(const float*, float*, int64_t, float, float, float, float, bool);
};

// The kernels of the active instruction family.
Kernels kernels() {
#if TAVRIN_NORM_X86
    // The AVX-512 and AVX2 functions may run only when the active family says so; other families,
    // and builds for other processors, fall through to the scalar pair.
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            return {moments_avx512, apply_avx512};
        case TAVRIN_CPU_ISA_AVX2:
            return {moments_avx2, apply_avx2};
        default:
            break;
    }
#endif
    return {moments_scalar, apply_scalar};
}

// The (batch item, group) pairs of a group norm, each normalised on its own (ggml_group_norm's
// split: ceil(C / groups) channels a group, the last ones shorter or empty).
struct GroupNormItems {
    // Input and output are dense float arrays in the order spatial (innermost), channels, batch.
    // Offsets are computed from these sizes alone, without strides.
    const float* x;
    float* y;
    int64_t spatial, channels, batch;
    // One weight and one bias per channel, shared by the batch items; either may be null, which
    // stands for 1 and 0.
    const float *w, *b;
    int groups;
    float eps;
    bool silu;
    // Chosen once when the struct is built, so one run does not mix instruction families.
    Kernels k;
    // per_group is the rounded-up channel count of a group. For 10 channels in 4 groups it is 3,
    // giving channels 0-2, 3-5, 6-8 and 9. items is batch * groups and counts the calls to run().
    int64_t per_group, items;

    // Computes the statistics of one group in one batch item, then writes that group's output.
    // Items touch disjoint spans, so threads can run them in any order without locking.
    void run(int64_t item) const {
        // Groups vary fastest: with 4 groups, item 5 is batch item 1, group 1.
        const int64_t n = item / groups;
        const int64_t c0 = (item % groups) * per_group;
        const int64_t c1 = std::min(c0 + per_group, channels);
        // Rounding up can leave the last groups empty. For 9 channels in 4 groups per_group is 3,
        // so group 3 would start at channel 9. Returning here also avoids the read of xg[0] and a
        // division by zero.
        if (c0 >= c1) {
            return;
        }
        // A group's channels are adjacent planes: one contiguous span.
        const int64_t count = (c1 - c0) * spatial;
        const float* xg = x + (n * channels + c0) * spatial;
        float* yg = y + (n * channels + c0) * spatial;
        // A value of the group itself serves as shift, so the differences stay about as small as
        // the group's spread.
        const float shift = xg[0];
        const Moments m = k.moments(xg, count, shift);
        const double d = m.s1 / (double)count;
        // Rounding can push the difference slightly below zero for a nearly constant group; the
        // clamp keeps the square root from giving NaN.
        const double var = std::max(m.s2 / (double)count - d * d, 0.0);
        // eps is added to the variance, inside the root, and keeps the scale finite when a group
        // is constant.
        const float scale = (float)(1.0 / std::sqrt(var + (double)eps));
        // The statistics are complete before the first write, which in-place use depends on. The
        // loop goes channel by channel because weight and bias change with the channel.
        for (int64_t c = c0; c < c1; ++c) {
            // The normalising scale and the channel's weight are folded into one factor, so a
            // value needs one multiplication for both.
            const float a = w != nullptr ? scale * w[c] : scale;
            const float off = b != nullptr ? b[c] : 0.0f;
            const int64_t at = (c - c0) * spatial;
            k.apply(xg + at, yg + at, spatial, shift, (float)d, a, off, silu);
        }
    }

    // The pooled form: one set of statistics per group over every batch item (the frames of a
    // video stored outermost), so an item here is a group.
    void run_pooled(int64_t g) const {
        const int64_t c0 = g * per_group;
        const int64_t c1 = std::min(c0 + per_group, channels);
        if (c0 >= c1) {
            return;
        }
        // One contiguous span per batch item; the sums of all items are taken about one shift, in
        // item order, so the statistics do not depend on the thread count.
        const int64_t span = (c1 - c0) * spatial;
        // The shift comes from batch item 0 and is used for the other items too; sums about
        // separate shifts could not be combined.
        const float shift = x[c0 * spatial];
        double s1 = 0.0, s2 = 0.0;
        for (int64_t n = 0; n < batch; ++n) {
            // The group's channels are contiguous within a batch item but not across items, since
            // the other groups' channels lie between, so the kernel is called once per item.
            const Moments m = k.moments(x + (n * channels + c0) * spatial, span, shift);
            s1 += m.s1;
            s2 += m.s2;
        }
        const double count = (double)span * (double)batch;
        const double d = s1 / count;
        const double var = std::max(s2 / count - d * d, 0.0);
        const float scale = (float)(1.0 / std::sqrt(var + (double)eps));
        // This is a second pass on purpose: in place, writing item 0 before the later items were
        // summed would be harmless only for them, but the scale it needs isn't known until the
        // sums are done.
        for (int64_t n = 0; n < batch; ++n) {
            for (int64_t c = c0; c < c1; ++c) {
                const float a = w != nullptr ? scale * w[c] : scale;
                const float off = b != nullptr ? b[c] : 0.0f;
                const int64_t at = (n * channels + c) * spatial;
                k.apply(x + at, y + at, spatial, shift, (float)d, a, off, silu);
            }
        }
    }
};

// Fills the struct by position, so this order must follow the field order. groups must be above
// zero because the rounded-up division uses it; the callers test that first.
GroupNormItems group_norm_items(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch,
                                const float* w, const float* b, int groups, float eps, bool silu) {
    return {x,
            y,
            spatial,
            channels,
            batch,
            w,
            b,
            groups,
            eps,
            silu,
            kernels(),
            (channels + groups - 1) / groups,
            batch * groups};
}

// The nodes of ggml_tavrin_cpu_group_norm and ggml_tavrin_cpu_group_norm_pooled.
template <bool Pooled>
void group_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    // In place, the input is the view's source: src[0] either way.
    const ggml_tensor* x = dst->src[0];
    // Weight and bias are found by position; the slots are null when the node was built without
    // them.
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    // The layout written by group_norm_node: op[0] is the group count, op[1] the bits of eps,
    // op[2] the SiLU flag.
    const int32_t* op = dst->op_params + tavrin_slots::group_norm::params.first;
    float eps = 0.0f;
    // op_params is an array of int32_t, so the float is copied bit for bit; a cast would convert
    // the integer's value instead.
    std::memcpy(&eps, &op[1], sizeof(eps));
    // An empty tensor has no first value to take the shift from, and a group count of zero would
    // divide by zero.
    if (x->ne[0] * x->ne[1] <= 0 || x->ne[2] <= 0 || x->ne[3] <= 0 || op[0] <= 0) {
        return;
    }
    // Width and height are merged into one spatial size: the norm treats a plane as a flat run of
    // values.
    const GroupNormItems g = group_norm_items((const float*)x->data, (float*)dst->data, x->ne[0] * x->ne[1], x->ne[2],
                                              x->ne[3], w ? (const float*)w->data : nullptr,
                                              b ? (const float*)b->data : nullptr, op[0], eps, op[2] != 0);
    // Items handed out as threads come free, so one slowed thread does not hold the others.
    int32_t* counter = dst->op_params + tavrin_slots::group_norm::tasks.first;
    // The unit of work differs. Pooled statistics span the batch, so a group can't be split by
    // batch item, and no more than g.groups threads find work.
    if (Pooled) {
        tavrin_claim_runs(counter, nth, g.groups, [&](int64_t group) { g.run_pooled(group); });
    } else {
        tavrin_claim_runs(counter, nth, g.items, [&](int64_t item) { g.run(item); });
    }
}

// Shared builder of the four node variants: pooled or not, in place or not. It checks the inputs,
// creates the custom node and stores the parameters that group_norm_op reads back.
ggml_tensor* group_norm_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int groups, float eps,
                             bool silu, bool inplace, bool pooled) {
    // The kernels step through x by its sizes and ignore its strides, so gaps between rows or
    // planes would be read as data.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
    GGML_ASSERT(groups > 0);
    // Weight and bias come as a pair: the argument counts below cover both or neither.
    GGML_ASSERT((w == nullptr) == (b == nullptr));
    for (ggml_tensor* p : {w, b}) {
        GGML_ASSERT(p == nullptr ||
                    (p->type == GGML_TYPE_F32 && ggml_is_contiguous(p) && ggml_nelements(p) == x->ne[2]));
    }
    const ggml_custom_op_t fun = pooled ? group_norm_op<true> : group_norm_op<false>;
    ggml_tensor* y = nullptr;
    // ggml_custom_inplace puts x into src[0] and the arguments after it, so w and b land in src[1]
    // and src[2] just as in the other branch. That lets one op function serve both.
    if (inplace) {
        ggml_tensor* args[2] = {w, b};
        y = ggml_custom_inplace(ctx, x, args, w ? 2 : 0, fun, GGML_N_TASKS_MAX, nullptr);
    } else {
        ggml_tensor* args[3] = {x, w, b};
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, w ? 3 : 1, fun,
                           GGML_N_TASKS_MAX, nullptr);
    }
    // The 0 in the middle only holds the place of eps, whose bits are copied in on the next line.
    int32_t params[tavrin_slots::group_norm::params.count] = {groups, 0, silu ? 1 : 0};
    std::memcpy(&params[1], &eps, sizeof(eps));
    // Must follow the creation of the node, as op_params belongs to it. ggml keeps the custom op's
    // own fields there as well, so the values go to the slot that tavrin_slots assigns.
    std::memcpy(y->op_params + tavrin_slots::group_norm::params.first, params, sizeof(params));
    return y;
}

}  // namespace

extern "C" {

// Entry point without a graph. Work is dealt out by a fixed stride instead of a shared counter, so
// the output is complete once the calls for ith = 0 to nth - 1 have finished.
void tavrin_cpu_group_norm(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch, const float* w,
                           const float* b, int groups, float eps, bool silu, int ith, int nth) {
    if (spatial <= 0 || channels <= 0 || batch <= 0 || groups <= 0 || nth <= 0) {
        return;
    }
    const GroupNormItems g = group_norm_items(x, y, spatial, channels, batch, w, b, groups, eps, silu);
    // With 8 items and 3 threads, thread 1 takes items 1, 4 and 7.
    for (int64_t item = ith; item < g.items; item += nth) {
        g.run(item);
    }
}

void tavrin_cpu_group_norm_pooled(const float* x, float* y, int64_t spatial, int64_t channels, int64_t batch,
                                  const float* w, const float* b, int groups, float eps, bool silu, int ith, int nth) {
    if (spatial <= 0 || channels <= 0 || batch <= 0 || groups <= 0 || nth <= 0) {
        return;
    }
    const GroupNormItems g = group_norm_items(x, y, spatial, channels, batch, w, b, groups, eps, silu);
    // Counts groups, not items: run_pooled covers the whole batch itself, and an item index beyond
    // the groups would address channels that don't exist.
    for (int64_t group = ith; group < groups; group += nth) {
        g.run_pooled(group);
    }
}

struct ggml_tensor* ggml_tavrin_cpu_group_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               struct ggml_tensor* b, int groups, float eps, bool silu, bool inplace) {
    return group_norm_node(ctx, x, w, b, groups, eps, silu, inplace, false);
}

struct ggml_tensor* ggml_tavrin_cpu_group_norm_pooled(struct ggml_context* ctx, struct ggml_tensor* x,
                                                      struct ggml_tensor* w, struct ggml_tensor* b, int groups,
                                                      float eps, bool silu, bool inplace) {
    return group_norm_node(ctx, x, w, b, groups, eps, silu, inplace, true);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Layer norm over rows (the transformer blocks): statistics and centring in double.

namespace {

#if TAVRIN_NORM_X86
// Widens sixteen floats to two vectors of eight doubles. The upper half is extracted through a
// double cast because that form needs just AVX512F.
TAVRIN_AVX512 inline void halves_pd(__m512 v, __m512d* lo, __m512d* hi) {
    *lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    *hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Floats j.. of a row of n (zeros past its end).
TAVRIN_AVX512 inline __m512 load_row(const float* x, int64_t j, int64_t n) {
    // j must be below n. A full block takes the plain load, and only the last partial one needs a
    // mask.
    if (j + 16 <= n) {
        return _mm512_loadu_ps(x + j);
    }
    // With 5 floats left the mask is (1 << 5) - 1 = 0x1f. Masked-off lanes are zeroed and their
    // memory is not accessed, so the load doesn't run past the end of the row.
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (n - j)) - 1u), x + j);
}

// The same sums as layer_norm_row, eight doubles per vector (the order of the additions
// differs, so the two agree to rounding, not bit for bit).
TAVRIN_AVX512 void layer_norm_row_avx512(const float* x, const float* w, const float* b, float* y, int64_t n, float eps,
                                         bool w_plus_one) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0;
    for (int64_t j = 0; j < n; j += 16) {
        __m512d lo, hi;
        // The zeros of a partial block add nothing to the sum, so the first pass needs no mask.
        halves_pd(load_row(x, j, n), &lo, &hi);
        s0 = _mm512_add_pd(s0, lo);
        s1 = _mm512_add_pd(s1, hi);
    }
    // Divides by the true row length, not by the number of lanes. n must be at least 1, which the
    // node builders ensure.
    const double mean = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / static_cast<double>(n);
    const __m512d vm = _mm512_set1_pd(mean);
    __m512d q0 = _mm512_setzero_pd(), q1 = q0;
    for (int64_t j = 0; j < n; j += 16) {
        __m512d lo, hi;
        halves_pd(load_row(x, j, n), &lo, &hi);
        const int64_t left = n - j;
        // Lanes past the row end hold 0, which would add mean^2 each: mask them out.
        const __mmask8 mlo = static_cast<__mmask8>(left >= 8 ? 0xff : (1u << left) - 1u);
        // With 11 values left the lower mask is 0xff and the upper one is (1 << 3) - 1 = 7. The
        // middle case keeps the shift count from going negative when 8 or fewer are left.
        const __mmask8 mhi = static_cast<__mmask8>(left >= 16 ? 0xff : left <= 8 ? 0 : (1u << (left - 8)) - 1u);
        const __m512d dlo = _mm512_maskz_sub_pd(mlo, lo, vm), dhi = _mm512_maskz_sub_pd(mhi, hi, vm);
        q0 = _mm512_fmadd_pd(dlo, dlo, q0);
        q1 = _mm512_fmadd_pd(dhi, dhi, q1);
    }
    const double var = _mm512_reduce_add_pd(_mm512_add_pd(q0, q1)) / static_cast<double>(n);
    const __m512d vi = _mm512_set1_pd(1.0 / std::sqrt(var + eps));
    for (int64_t j = 0; j < n; j += 16) {
        __m512d lo, hi;
        halves_pd(load_row(x, j, n), &lo, &hi);
        // Centring and scaling happen in double, and the value is narrowed to float last.
        const __m256 ylo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(lo, vm), vi));
        const __m256 yhi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(hi, vm), vi));
        __m512 v = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(ylo)), _mm256_castps_pd(yhi), 1));
        // Marks the lanes that belong to the row. It guards the loads of w and b and the store
        // below.
        const __mmask16 live =
            j + 16 <= n ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - j)) - 1u);
        if (w != nullptr) {
            __m512 wv = _mm512_maskz_loadu_ps(live, w + j);
            if (w_plus_one) {
                // Lanes outside the row become 1 here, which has no effect because they are not
                // stored.
                wv = _mm512_add_ps(wv, _mm512_set1_ps(1.0f));
            }
            v = _mm512_mul_ps(v, wv);
        }
        if (b != nullptr) {
            v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(live, b + j));
        }
        // The masked store leaves memory after the row untouched; it may be the next row, written
        // by another thread.
        _mm512_mask_storeu_ps(y + j, live, v);
    }
}
#endif

// Statistics and centring in double: a row far off zero with a small spread would lose its
// spread to the rounding of a float mean. With w_plus_one each weight w counts as w + 1 (a
// modulation's scale).
void layer_norm_row(const float* x, const float* w, const float* b, float* y, int64_t n, float eps,
                    bool w_plus_one = false) {
#if TAVRIN_NORM_X86
    // AVX-512 is the one family with its own row function; AVX2 and the rest use the loops below.
    if (tavrin_cpu_active_isa() == TAVRIN_CPU_ISA_AVX512) {
        layer_norm_row_avx512(x, w, b, y, n, eps, w_plus_one);
        return;
    }
#endif
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        sum += x[j];
    }
    const double mean = sum / static_cast<double>(n);
    // A second pass sums squared deviations from the finished mean, so unlike the group norm no
    // shift is needed against cancellation.
    double sq = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const double d = x[j] - mean;
        sq += d * d;
    }
    // The variance divides by n, not n - 1. For the row 1, 2, 3, 4 with eps 0: mean 2.5, sq = 5,
    // variance 1.25, inv = 0.894, and the first output is -1.342.
    const double inv = 1.0 / std::sqrt(sq / static_cast<double>(n) + eps);
    for (int64_t j = 0; j < n; ++j) {
        float v = static_cast<float>((x[j] - mean) * inv);
        if (w != nullptr) {
            // A modulation weight of 0 leaves the normalised value unchanged, and 0.2 scales it by
            // 1.2.
            v *= w_plus_one ? w[j] + 1.0f : w[j];
        }
        if (b != nullptr) {
            v += b[j];
        }
        y[j] = v;
    }
}

// Turns a running row number into the three outer indices. With ne[1] = 4 and ne[2] = 3, row 17
// gives i1 = 1, i2 = 1, i3 = 1, as 1 + 4 + 12 = 17. It goes through the byte strides, so rows may
// have gaps between them.
const float* row_of(const ggml_tensor* t, int64_t r) {
    const int64_t i1 = r % t->ne[1], i2 = (r / t->ne[1]) % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

float* row_of(ggml_tensor* t, int64_t r) {
    return const_cast<float*>(row_of(static_cast<const ggml_tensor*>(t), r));
}

// Requires the values within a row to be adjacent but leaves the outer strides free, which suits
// row_of. A null tensor fails.
bool f32_rows(const ggml_tensor* t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

// A null tensor passes, as weight and bias are optional; one that is present must hold exactly n
// packed values.
bool f32_vector(const ggml_tensor* t, int64_t n) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}

// Node function of the plain layer norm: the same weight and bias vectors apply to each row, and
// rows are independent, so threads may claim them in any order.
void layer_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    float eps;
    // eps travels as its 32 raw bits inside the userdata pointer, which is not an address here and
    // must not be dereferenced. The builder packs it the same way.
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&eps, &bits, sizeof(eps));
    const float* wd = w != nullptr ? static_cast<const float*>(w->data) : nullptr;
    const float* bd = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
    tavrin_claim_runs(dst->op_params + tavrin_slots::layer_norm::tasks.first, nth, ggml_nrows(dst),
                      [&](int64_t r) { layer_norm_row(row_of(x, r), wd, bd, row_of(dst, r), x->ne[0], eps); });
}

// Row r of x [C, L, N, 1] belongs to item r / L; its scale and shift rows are that item's.
void layer_norm_modulated_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)ith;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* scale = dst->src[1];
    const ggml_tensor* shift = dst->src[2];
    float eps;
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&eps, &bits, sizeof(eps));
    const int64_t tokens = x->ne[1];
    tavrin_claim_runs(dst->op_params + tavrin_slots::layer_norm::tasks.first, nth, ggml_nrows(dst), [&](int64_t r) {
        // With 77 tokens per item, row 160 belongs to item 160 / 77 = 2.
        const int64_t item = r / tokens;
        const auto* s = reinterpret_cast<const float*>(static_cast<const char*>(scale->data) + item * scale->nb[1]);
        const auto* b = reinterpret_cast<const float*>(static_cast<const char*>(shift->data) + item * shift->nb[1]);
        // The final true makes the scale count as scale + 1.
        layer_norm_row(row_of(x, r), s, b, row_of(dst, r), x->ne[0], eps, true);
    });
}

// A per-item vector table [C, N] for rows of C values: F32, contiguous rows.
bool per_item_rows(const ggml_tensor* t, int64_t c, int64_t items) {
    // The outer stride nb[1] is not checked because the op steps through the table with it.
    return f32_rows(t) && t->ne[0] == c && t->ne[1] == items && t->ne[2] == 1 && t->ne[3] == 1;
}

}  // namespace

extern "C" {

ggml_tensor* ggml_tavrin_cpu_layer_norm_modulated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                                                  ggml_tensor* shift, float eps) {
    // Unsuitable inputs give nullptr instead of an assertion, so the caller has to test the
    // result. x->ne[3] must be 1 because items are counted along ne[2] alone, and !(eps >= 0) also
    // rejects NaN, which eps < 0 would let through.
    if (!f32_rows(x) || x->ne[0] < 1 || x->ne[3] != 1 || !per_item_rows(scale, x->ne[0], x->ne[2]) ||
        !per_item_rows(shift, x->ne[0], x->ne[2]) || !(eps >= 0.0f)) {
        return nullptr;
    }
    // Packs eps for userdata: the value fits in the pointer itself, so no memory has to outlive
    // the graph.
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof(bits));
    ggml_tensor* args[3] = {x, scale, shift};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, layer_norm_modulated_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

ggml_tensor* ggml_tavrin_cpu_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    // As in the modulated builder, an unsuitable input is answered with nullptr. The length test
    // keeps the division by the row length valid.
    if (!f32_rows(x) || x->ne[0] < 1 || !f32_vector(w, x->ne[0]) || !f32_vector(b, x->ne[0]) || !(eps >= 0.0f)) {
        return nullptr;
    }
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof(bits));
    ggml_tensor* args[3] = {x, w, b};
    // Counts the sources that are present, in the fixed order x, w, b.
    int n_args = 1;
    if (w != nullptr) {
        n_args = 2;
    }
    if (b != nullptr) {
        n_args = 3;
        if (w == nullptr) {
            return nullptr;  // the sources are positional: a bias alone has no slot
        }
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, n_args, layer_norm_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Layer norm over the channels of every pixel (the convolutional upscalers), and its RMS form with
// an optional SiLU (the video autoencoders): every path evaluates the same formula with the same
// roundings in the same order, so results have the same bits for any thread count and, without
// SiLU, any instruction family.

namespace {

// Channel statistics of one row of W pixels: sum over c, then the squared deviations, in channel
// order (the compiler may vectorise along the width; the order per pixel stays).
void channel_norm_row(const char* src, size_t nb2, int64_t width, int64_t channels, const float* w, const float* b,
                      bool plus_one, float eps, bool rms, bool silu, float* dst, size_t dst_plane, float* mean,
                      float* rstd) {
    // mean stays zero in the RMS form, so the subtractions below change nothing and both forms
    // share one code path. rstd first collects the sum of squares and later holds the reciprocal
    // deviation.
    std::fill(mean, mean + width, 0.0f);
    std::fill(rstd, rstd + width, 0.0f);
    const float inv_c = 1.0f / (float)channels;
    if (!rms) {
        for (int64_t c = 0; c < channels; ++c) {
            // nb2 is the distance in bytes between the same row of neighbouring channels, hence
            // the arithmetic on a char pointer.
            const float* s = (const float*)(src + (size_t)c * nb2);
            for (int64_t i = 0; i < width; ++i) {
                mean[i] += s[i];
            }
        }
        for (int64_t i = 0; i < width; ++i) {
            mean[i] *= inv_c;
        }
    }
    for (int64_t c = 0; c < channels; ++c) {
        const float* s = (const float*)(src + (size_t)c * nb2);
        for (int64_t i = 0; i < width; ++i) {
            const float d = s[i] - mean[i];
            // std::fma rounds once, like the vector fmadd in the AVX-512 form; a separate multiply
            // and add could break the bit equality between them.
            rstd[i] = std::fma(d, d, rstd[i]);
        }
    }
    for (int64_t i = 0; i < width; ++i) {
        // In the RMS form with channel values 3 and 4 and eps 0: the sum is 25, times 1/2 is 12.5,
        // the reciprocal root is 0.283, and the outputs before weight and bias are 0.849 and
        // 1.131.
        rstd[i] = 1.0f / std::sqrt(std::fma(rstd[i], inv_c, eps));
    }
    for (int64_t c = 0; c < channels; ++c) {
        const float* s = (const float*)(src + (size_t)c * nb2);
        // dst_plane counts floats while nb2 counts bytes: the output is densely packed, the input
        // may have strides.
        float* d = dst + (size_t)c * dst_plane;
        const float wc = w ? (plus_one ? w[c] + 1.0f : w[c]) : 1.0f, bc = b ? b[c] : 0.0f;
        for (int64_t i = 0; i < width; ++i) {
            // The centred value is scaled first, then weight and bias are applied in a single
            // rounding. The AVX-512 form groups the operations the same way.
            const float v = std::fma((s[i] - mean[i]) * rstd[i], wc, bc);
            d[i] = silu ? silu_scalar(v) : v;
        }
    }
}

#if TAVRIN_NORM_X86
// Handles a strip of up to 16 pixels through all channels before moving right, so the statistics
// stay in registers and no scratch rows are needed. Per pixel the additions run in the same
// channel order as in channel_norm_row.
TAVRIN_NORM_AVX512 void channel_norm_row_avx512(const char* src, size_t nb2, int64_t width, int64_t channels,
                                                const float* w, const float* b, bool plus_one, float eps, bool rms,
                                                bool silu, float* dst, size_t dst_plane) {
    const __m512 inv_c = _mm512_set1_ps(1.0f / (float)channels);
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int64_t i = 0; i < width; i += 16) {
        // With 5 pixels left the mask is 0x1f. It limits both loads and stores, so nothing beyond
        // the row's width is accessed.
        const __mmask16 m = width - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (width - i)) - 1u);
        __m512 mu = _mm512_setzero_ps();
        if (!rms) {
            __m512 s = _mm512_setzero_ps();
            for (int64_t c = 0; c < channels; ++c) {
                s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i));
            }
            mu = _mm512_mul_ps(s, inv_c);
        }
        __m512 v = _mm512_setzero_ps();
        for (int64_t c = 0; c < channels; ++c) {
            const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i), mu);
            v = _mm512_fmadd_ps(d, d, v);
        }
        // Uses the exactly rounded square root and division. An approximate reciprocal root would
        // be faster but would give other bits than the scalar form.
        const __m512 rs = _mm512_div_ps(one, _mm512_sqrt_ps(_mm512_fmadd_ps(v, inv_c, _mm512_set1_ps(eps))));
        for (int64_t c = 0; c < channels; ++c) {
            const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, (const float*)(src + (size_t)c * nb2) + i), mu);
            __m512 o = _mm512_fmadd_ps(_mm512_mul_ps(d, rs), _mm512_set1_ps(w ? (plus_one ? w[c] + 1.0f : w[c]) : 1.0f),
                                       _mm512_set1_ps(b ? b[c] : 0.0f));
            if (silu) {
                // exp_avx512 is not std::exp, so with SiLU the results may differ from the scalar
                // form in the last bits.
                o = _mm512_div_ps(o, _mm512_add_ps(one, exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), o))));
            }
            _mm512_mask_storeu_ps(dst + (size_t)c * dst_plane + i, m, o);
        }
    }
}
#endif

void plane_mean_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const int64_t size = x->ne[0] * x->ne[1], planes = x->ne[2] * x->ne[3];
    // Cuts the planes into adjacent ranges without gaps or overlap: 10 planes on 4 threads give
    // 0-2, 2-5, 5-7 and 7-10, with the upper end excluded.
    const int64_t p0 = planes * ith / nth, p1 = planes * (ith + 1) / nth;
    for (int64_t p = p0; p < p1; ++p) {
        // Plane p is channel p % ne[2] of batch item p / ne[2], which matches the order of the
        // output, one float per plane.
        const float* v = (const float*)((const char*)x->data + (size_t)(p % x->ne[2]) * x->nb[2] +
                                        (size_t)(p / x->ne[2]) * x->nb[3]);
        // Double accumulators keep small values from being lost in the sum of a large plane; the
        // four lanes are independent additions.
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        int64_t i = 0;
        for (; i + 4 <= size; i += 4) {
            s[0] += v[i];
            s[1] += v[i + 1];
            s[2] += v[i + 2];
            s[3] += v[i + 3];
        }
        for (; i < size; ++i) {
            s[0] += v[i];
        }
        ((float*)dst->data)[p] = (float)(((s[0] + s[1]) + (s[2] + s[3])) / (double)size);
    }
}

void channel_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    float eps;
    std::memcpy(&eps, dst->op_params + tavrin_slots::channel_norm::eps.first, sizeof(eps));
    // mode is a bit set: 1 skips the mean (RMS), 2 adds SiLU, 4 takes scale and shift per batch
    // item.
    const int32_t mode = dst->op_params[tavrin_slots::channel_norm::mode.first];
    // Zero-initialised, so without bit 4 the weight and bias strides are 0 and the batch items
    // share one vector.
    tavrin_cpu_channel_norm_params p{};
    p.rms = (mode & 1) != 0;
    p.silu = (mode & 2) != 0;
    p.w = x->ne[0];
    p.h = x->ne[1];
    p.c = x->ne[2];
    p.batch = x->ne[3];
    p.nb1 = x->nb[1];
    p.nb2 = x->nb[2];
    p.nb3 = x->nb[3];
    // Bit 4 is set by the modulated builder alone, which asserts that both tables exist, so w and
    // b can be dereferenced here.
    if ((mode & 4) != 0) {
        p.weight_plus_one = true;
        p.weight_nb1 = w->nb[1];
        p.bias_nb1 = b->nb[1];
    }
    tavrin_cpu_channel_norm(&p, (const float*)x->data, w ? (const float*)w->data : nullptr,
                            b ? (const float*)b->data : nullptr, eps, (float*)dst->data, ith, nth);
}

}  // namespace

extern "C" {

// Splits the rows of the batch among the threads and runs one row function per row. A pixel's
// result depends on its own channels alone, so the split doesn't affect the values.
void tavrin_cpu_channel_norm(const struct tavrin_cpu_channel_norm_params* p, const float* x, const float* weight,
                             const float* bias, float eps, float* y, int ith, int nth) {
    if (p->w <= 0 || p->h <= 0 || p->c <= 0 || p->batch <= 0 || nth <= 0) {
        return;
    }
    const int64_t rows = p->h * p->batch;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    // With more threads than rows some ranges are empty: 5 rows on 8 threads give thread 0 the
    // range 0 to 0.
    if (r0 >= r1) {
        return;
    }
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
    // Holds two rows of width floats, the mean and the reciprocal deviation, for channel_norm_row.
    // It is local to the call, so threads don't share it.
    std::vector<float> scratch((size_t)(2 * p->w));
    const size_t plane = (size_t)(p->w * p->h);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t item = r / p->h, row = r % p->h;
        // The input is addressed through its byte strides and the output by sizes alone, so y must
        // be densely packed.
        const char* src = (const char*)x + (size_t)item * p->nb3 + (size_t)row * p->nb1;
        float* dst = y + (size_t)item * plane * (size_t)p->c + (size_t)row * (size_t)p->w;
        // Selects the batch item's vector by its stride in bytes; a stride of 0 gives the same
        // vector for each item.
        const float* w = weight ? (const float*)((const char*)weight + (size_t)item * p->weight_nb1) : nullptr;
        const float* b = bias ? (const float*)((const char*)bias + (size_t)item * p->bias_nb1) : nullptr;
#if TAVRIN_NORM_X86
        if (isa == TAVRIN_CPU_ISA_AVX512) {
            channel_norm_row_avx512(src, p->nb2, p->w, p->c, w, b, p->weight_plus_one, eps, p->rms, p->silu, dst,
                                    plane);
            continue;
        }
#endif
        (void)isa;
        channel_norm_row(src, p->nb2, p->w, p->c, w, b, p->weight_plus_one, eps, p->rms, p->silu, dst, plane,
                         scratch.data(), scratch.data() + p->w);
    }
}

struct ggml_tensor* ggml_tavrin_cpu_channel_norm(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                                 struct ggml_tensor* b, float eps) {
    // The outer strides of x are not restricted, because channel_norm_op passes them on.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    for (const ggml_tensor* t : {w, b}) {
        GGML_ASSERT(t == nullptr ||
                    (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == x->ne[2]));
    }
    // The bias alone would shift the source list; pass a weight with it.
    GGML_ASSERT(b == nullptr || w != nullptr);
    ggml_tensor* args[3] = {x, w, b};
    const int n_args = b ? 3 : w ? 2 : 1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                                    channel_norm_op, GGML_N_TASKS_MAX, nullptr);
    std::memcpy(y->op_params + tavrin_slots::channel_norm::eps.first, &eps, sizeof(eps));
    // Mode 0 is the plain form with mean and without SiLU. The RMS builders call this function and
    // then overwrite the value.
    y->op_params[tavrin_slots::channel_norm::mode.first] = 0;
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_plane_mean(struct ggml_context* ctx, struct ggml_tensor* x) {
    // Within a plane the values must be packed, since plane_mean_op walks them as one run; planes
    // of one batch item are packed as well, while nb[3] may leave gaps.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->nb[1] == x->ne[0] * sizeof(float) &&
                x->nb[2] == x->ne[1] * x->nb[1]);
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[2], x->ne[3], 1, 1, args, 1, plane_mean_op, GGML_N_TASKS_MAX,
                          nullptr);
}

struct ggml_tensor* ggml_tavrin_cpu_channel_norm_modulated(struct ggml_context* ctx, struct ggml_tensor* x,
                                                           struct ggml_tensor* scale, struct ggml_tensor* shift,
                                                           float eps) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    // Both tables are required, with one row of channel values per batch item. The element count
    // forces their outer dimensions to 1.
    for (const ggml_tensor* t : {scale, shift}) {
        GGML_ASSERT(t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == x->ne[2] &&
                    t->ne[1] == x->ne[3] && ggml_nelements(t) == x->ne[2] * x->ne[3]);
    }
    ggml_tensor* args[3] = {x, scale, shift};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                    channel_norm_op, GGML_N_TASKS_MAX, nullptr);
    std::memcpy(y->op_params + tavrin_slots::channel_norm::eps.first, &eps, sizeof(eps));
    // Makes the op read the tables' row strides and count the scale as scale + 1.
    y->op_params[tavrin_slots::channel_norm::mode.first] = 4;
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_channel_rms_norm(struct ggml_context* ctx, struct ggml_tensor* x,
                                                     struct ggml_tensor* w, float eps, bool silu) {
    ggml_tensor* y = ggml_tavrin_cpu_channel_norm(ctx, x, w, nullptr, eps);
    // Gives 3 with SiLU and 1 without. It has to come after the builder call, which sets the mode
    // to 0.
    y->op_params[tavrin_slots::channel_norm::mode.first] = 1 | (silu ? 2 : 0);
    return y;
}

// The same as the RMS form above with a bias added after the weight. A bias needs a weight beside
// it, which the shared builder asserts.
struct ggml_tensor* ggml_tavrin_cpu_channel_rms_norm_affine(struct ggml_context* ctx, struct ggml_tensor* x,
                                                            struct ggml_tensor* w, struct ggml_tensor* b, float eps,
                                                            bool silu) {
    ggml_tensor* y = ggml_tavrin_cpu_channel_norm(ctx, x, w, b, eps);
    y->op_params[tavrin_slots::channel_norm::mode.first] = 1 | (silu ? 2 : 0);
    return y;
}

}  // extern "C"
