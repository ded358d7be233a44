#include "ggml-tavrin-cpu-elementwise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-tavrin-cpu-vexp.h"

namespace {

constexpr float kGeluA = 0.044715f;
constexpr float kGeluK = 0.7978845608028654f;  // sqrt(2 / pi)

bool has_avx512() {
#ifdef TAVRIN_VEXP_X86
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    }();
    return yes;
#else
    return false;
#endif
}

float gelu_scalar(float x) {
    const float u = kGeluK * x * (1.0f + kGeluA * x * x);
    return x / (1.0f + std::exp(-2.0f * u));
}

#ifdef TAVRIN_VEXP_X86

// With softmax, the attention's exp for arguments <= 0.
TAVRIN_AVX512 void exp_row_avx512(const float* x, float* y, int64_t n, bool softmax = false) {
    const auto exp16 = [softmax](__m512 v)
                           TAVRIN_AVX512 { return softmax ? tavrin_vexp::softmax_exp512(v) : tavrin_vexp::exp512(v); };
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(y + j, exp16(_mm512_loadu_ps(x + j)));
    }
    if (j < n) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - j)) - 1u);
        _mm512_mask_storeu_ps(y + j, tail, exp16(_mm512_maskz_loadu_ps(tail, x + j)));
    }
}

TAVRIN_AVX2 void exp_row_avx2(const float* x, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(y + j, tavrin_vexp::exp256(_mm256_loadu_ps(x + j)));
    }
    if (j < n) {
        float in[8] = {}, out[8];
        std::memcpy(in, x + j, (n - j) * sizeof(float));
        _mm256_storeu_ps(out, tavrin_vexp::exp256(_mm256_loadu_ps(in)));
        std::memcpy(y + j, out, (n - j) * sizeof(float));
    }
}

TAVRIN_AVX512 inline __m512 gelu512(__m512 x) {
    const __m512 x2 = _mm512_mul_ps(x, x);
    const __m512 u = _mm512_mul_ps(_mm512_mul_ps(x, _mm512_set1_ps(-2.0f * kGeluK)),
                                   _mm512_fmadd_ps(x2, _mm512_set1_ps(kGeluA), _mm512_set1_ps(1.0f)));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), tavrin_vexp::exp512(u)));
}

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

TAVRIN_AVX2 inline __m256 gelu256(__m256 x) {
    const __m256 x2 = _mm256_mul_ps(x, x);
    const __m256 u = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f * kGeluK)),
                                   _mm256_fmadd_ps(x2, _mm256_set1_ps(kGeluA), _mm256_set1_ps(1.0f)));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), tavrin_vexp::exp256(u)));
}

TAVRIN_AVX2 void geglu_row_avx2(const float* a, const float* g, float* y, int64_t n) {
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(y + j, _mm256_mul_ps(_mm256_loadu_ps(a + j), gelu256(_mm256_loadu_ps(g + j))));
    }
    if (j < n) {
        float at[8] = {}, gt[8] = {}, out[8];
        std::memcpy(at, a + j, (n - j) * sizeof(float));
        std::memcpy(gt, g + j, (n - j) * sizeof(float));
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_loadu_ps(at), gelu256(_mm256_loadu_ps(gt))));
        std::memcpy(y + j, out, (n - j) * sizeof(float));
    }
}

TAVRIN_AVX512 inline void halves_pd(__m512 v, __m512d* lo, __m512d* hi) {
    *lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    *hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Floats j.. of a row of n (zeros past its end).
TAVRIN_AVX512 inline __m512 load_row(const float* x, int64_t j, int64_t n) {
    if (j + 16 <= n) {
        return _mm512_loadu_ps(x + j);
    }
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (n - j)) - 1u), x + j);
}

// The same sums as layer_norm_row, eight doubles per vector (the order of the additions
// differs, so the two agree to rounding, not bit for bit).
TAVRIN_AVX512 void layer_norm_row_avx512(const float* x, const float* w, const float* b, float* y, int64_t n,
                                         float eps) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0;
    for (int64_t j = 0; j < n; j += 16) {
        __m512d lo, hi;
        halves_pd(load_row(x, j, n), &lo, &hi);
        s0 = _mm512_add_pd(s0, lo);
        s1 = _mm512_add_pd(s1, hi);
    }
    const double mean = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / static_cast<double>(n);
    const __m512d vm = _mm512_set1_pd(mean);
    __m512d q0 = _mm512_setzero_pd(), q1 = q0;
    for (int64_t j = 0; j < n; j += 16) {
        __m512d lo, hi;
        halves_pd(load_row(x, j, n), &lo, &hi);
        const int64_t left = n - j;
        // Lanes past the row end hold 0, which would add mean^2 each: mask them out.
        const __mmask8 mlo = static_cast<__mmask8>(left >= 8 ? 0xff : (1u << left) - 1u);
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
        const __m256 ylo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(lo, vm), vi));
        const __m256 yhi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(hi, vm), vi));
        __m512 v = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(ylo)), _mm256_castps_pd(yhi), 1));
        const __mmask16 live =
            j + 16 <= n ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - j)) - 1u);
        if (w != nullptr) {
            v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(live, w + j));
        }
        if (b != nullptr) {
            v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(live, b + j));
        }
        _mm512_mask_storeu_ps(y + j, live, v);
    }
}

#endif

void geglu_row(const float* a, const float* g, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        geglu_row_avx512(a, g, y, n);
        return;
    }
    if (tavrin_vexp::cpu_runs_avx2()) {
        geglu_row_avx2(a, g, y, n);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = a[j] * gelu_scalar(g[j]);
    }
}

// Statistics and centring in double: a row far off zero with a small spread would lose its
// spread to the rounding of a float mean.
void layer_norm_row(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        layer_norm_row_avx512(x, w, b, y, n, eps);
        return;
    }
#endif
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        sum += x[j];
    }
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const double d = x[j] - mean;
        sq += d * d;
    }
    const double inv = 1.0 / std::sqrt(sq / static_cast<double>(n) + eps);
    for (int64_t j = 0; j < n; ++j) {
        float v = static_cast<float>((x[j] - mean) * inv);
        if (w != nullptr) {
            v *= w[j];
        }
        if (b != nullptr) {
            v += b[j];
        }
        y[j] = v;
    }
}

const float* row_of(const ggml_tensor* t, int64_t r) {
    const int64_t i1 = r % t->ne[1], i2 = (r / t->ne[1]) % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

float* row_of(ggml_tensor* t, int64_t r) {
    return const_cast<float*>(row_of(static_cast<const ggml_tensor*>(t), r));
}

void geglu_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* h = dst->src[0];
    const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        const float* hr = row_of(h, r);
        geglu_row(hr, hr + d, row_of(dst, r), d);
    }
}

void layer_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    float eps;
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&eps, &bits, sizeof(eps));
    const float* wd = w != nullptr ? static_cast<const float*>(w->data) : nullptr;
    const float* bd = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
    const int64_t rows = ggml_nrows(dst);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
        layer_norm_row(row_of(x, r), wd, bd, row_of(dst, r), x->ne[0], eps);
    }
}

// y [B, A, planes] = x [A, B, planes] transposed plane by plane, in square blocks so that every
// cache line read or written is used whole (ggml's copy of a transposed view reads one float per
// line). Threads take whole block rows of the output.
constexpr int64_t kTransposeBlock = 32;

void transpose_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t a = x->ne[0], b = x->ne[1], planes = x->ne[2] * x->ne[3];
    const int64_t strips = (b + kTransposeBlock - 1) / kTransposeBlock, tasks = planes * strips;
    for (int64_t t = tasks * ith / nth; t < tasks * (ith + 1) / nth; ++t) {
        const int64_t plane = t / strips, j0 = (t % strips) * kTransposeBlock;
        const int64_t j1 = std::min(b, j0 + kTransposeBlock);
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
    }
}

bool f32_rows(const ggml_tensor* t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

bool f32_vector(const ggml_tensor* t, int64_t n) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}

}  // namespace

extern "C" {

void tavrin_cpu_vec_exp(const float* x, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        exp_row_avx512(x, y, n);
        return;
    }
    if (tavrin_vexp::cpu_runs_avx2()) {
        exp_row_avx2(x, y, n);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = x[j] >= tavrin_vexp::kExpLow ? std::exp(x[j]) : 0.0f;
    }
}

void tavrin_cpu_vec_softmax_exp(const float* x, float* y, int64_t n) {
#ifdef TAVRIN_VEXP_X86
    if (has_avx512()) {
        exp_row_avx512(x, y, n, true);
        return;
    }
#endif
    for (int64_t j = 0; j < n; ++j) {
        y[j] = x[j] >= tavrin_vexp::kExpLow ? std::exp(x[j]) : 0.0f;
    }
}

float tavrin_gelu_tanh(float x) {
    return gelu_scalar(x);
}

ggml_tensor* ggml_tavrin_cpu_geglu(ggml_context* ctx, ggml_tensor* h) {
    if (!f32_rows(h) || h->ne[0] < 2 || h->ne[0] % 2 != 0) {
        return nullptr;
    }
    ggml_tensor* args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, geglu_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_tavrin_cpu_transpose(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) {
        return nullptr;
    }
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1, transpose_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_tavrin_cpu_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    if (!f32_rows(x) || x->ne[0] < 1 || !f32_vector(w, x->ne[0]) || !f32_vector(b, x->ne[0]) || !(eps >= 0.0f)) {
        return nullptr;
    }
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof(bits));
    ggml_tensor* args[3] = {x, w, b};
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
