// Depthwise 2-D convolution on the CPU: every channel is convolved with its own KW x KH kernel.
//
// A thread takes a contiguous run of output rows (batch item, channel, row). For each channel in
// its run it copies the input rows it needs into a zero-padded block once, so the inner loops
// never test borders; with stride 1 along the width the output row is computed in vector blocks
// (register accumulators, one fused multiply-add per kernel tap). Every output value sums bias,
// then the taps in row-major kernel order, each with one rounding (fused multiply-add), on every
// code path: the result has the same bits for any thread count and any instruction family.
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-elementwise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// This only compiles the vector kernels in. Their target attributes let them build without global
// AVX flags, and conv_row picks one at run time from the active instruction family.
#define TAVRIN_DW_X86 1
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define TAVRIN_DW_X86 0
#endif

namespace {

// One output row, stride 1 along the width: y[ox] = bias + sum_t k[t] * rows[t / kw][ox + (t % kw) * d0].
// rows[r] points at padded input row r of the window.
struct RowJob {
    // Each of the kh pointers must have ow + (kw - 1) * d0 readable floats behind it; the kernels
    // do no border tests.
    const float* const* rows;
    const float* k;  // kh * kw taps, F32
    int64_t kh, kw;
    int d0;
    float bias;
    float* y;
    int64_t ow;
};

// Starts at ox0 so that it can compute a whole row (ox0 = 0) or finish the columns row_avx2 leaves
// over.
void row_scalar(const RowJob& j, int64_t ox0) {
    for (int64_t ox = ox0; ox < j.ow; ++ox) {
        float acc = j.bias;
        for (int64_t r = 0; r < j.kh; ++r) {
            const float* in = j.rows[r] + ox;
            const float* k = j.k + r * j.kw;
            for (int64_t c = 0; c < j.kw; ++c) {
                // std::fma rounds once, like the vector instructions. A separate multiply and add
                // would round twice and give bits that differ from the AVX paths.
                acc = std::fma(k[c], in[c * j.d0], acc);
            }
        }
        j.y[ox] = acc;
    }
}

#if TAVRIN_DW_X86
// Computes 64 outputs per pass in four registers, then up to 16 per pass under a mask. For ow =
// 100 that is one pass of 64, one of 16 at 64, one of 16 at 80 and a masked one of 4 at 96.
__attribute__((target("avx512f"))) void row_avx512(const RowJob& j) {
    int64_t ox = 0;
    for (; ox + 64 <= j.ow; ox += 64) {
        __m512 a0 = _mm512_set1_ps(j.bias), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t r = 0; r < j.kh; ++r) {
            const float* in = j.rows[r] + ox;
            const float* k = j.k + r * j.kw;
            for (int64_t c = 0; c < j.kw; ++c) {
                // One tap is broadcast and multiplied with neighbouring input columns, so each
                // lane belongs to one output and adds its taps in the scalar order. Vectorizing
                // over the taps instead would change the order of the sum and its rounding.
                const __m512 kv = _mm512_set1_ps(k[c]);
                const float* p = in + c * j.d0;
                a0 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(p), a0);
                a1 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(p + 16), a1);
                a2 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(p + 32), a2);
                a3 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(p + 48), a3);
            }
        }
        _mm512_storeu_ps(j.y + ox, a0);
        _mm512_storeu_ps(j.y + ox + 16, a1);
        _mm512_storeu_ps(j.y + ox + 32, a2);
        _mm512_storeu_ps(j.y + ox + 48, a3);
    }
    for (; ox < j.ow; ox += 16) {
        // The shift is only evaluated with 1 to 15 columns left, for example 4 left gives 0xF. The
        // masked load does not touch the lanes switched off, which may lie past the end of the
        // padded block.
        const __mmask16 m = j.ow - ox >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (j.ow - ox)) - 1u);
        __m512 a = _mm512_set1_ps(j.bias);
        for (int64_t r = 0; r < j.kh; ++r) {
            const float* in = j.rows[r] + ox;
            const float* k = j.k + r * j.kw;
            for (int64_t c = 0; c < j.kw; ++c) {
                a = _mm512_fmadd_ps(_mm512_set1_ps(k[c]), _mm512_maskz_loadu_ps(m, in + c * j.d0), a);
            }
        }
        // Floats past ow stay unwritten: they belong to the next output row, which another thread
        // may be computing.
        _mm512_mask_storeu_ps(j.y + ox, m, a);
    }
}

// Same scheme with 8-float registers: passes of 32, then of 8, then row_scalar for the last 0 to 7
// columns. For ow = 45 these cover 32, 8 and 5 columns.
__attribute__((target("avx2,fma"))) void row_avx2(const RowJob& j) {
    int64_t ox = 0;
    for (; ox + 32 <= j.ow; ox += 32) {
        __m256 a0 = _mm256_set1_ps(j.bias), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t r = 0; r < j.kh; ++r) {
            const float* in = j.rows[r] + ox;
            const float* k = j.k + r * j.kw;
            for (int64_t c = 0; c < j.kw; ++c) {
                const __m256 kv = _mm256_set1_ps(k[c]);
                const float* p = in + c * j.d0;
                a0 = _mm256_fmadd_ps(kv, _mm256_loadu_ps(p), a0);
                a1 = _mm256_fmadd_ps(kv, _mm256_loadu_ps(p + 8), a1);
                a2 = _mm256_fmadd_ps(kv, _mm256_loadu_ps(p + 16), a2);
                a3 = _mm256_fmadd_ps(kv, _mm256_loadu_ps(p + 24), a3);
            }
        }
        _mm256_storeu_ps(j.y + ox, a0);
        _mm256_storeu_ps(j.y + ox + 8, a1);
        _mm256_storeu_ps(j.y + ox + 16, a2);
        _mm256_storeu_ps(j.y + ox + 24, a3);
    }
    for (; ox + 8 <= j.ow; ox += 8) {
        __m256 a = _mm256_set1_ps(j.bias);
        for (int64_t r = 0; r < j.kh; ++r) {
            const float* in = j.rows[r] + ox;
            const float* k = j.k + r * j.kw;
            for (int64_t c = 0; c < j.kw; ++c) {
                a = _mm256_fmadd_ps(_mm256_set1_ps(k[c]), _mm256_loadu_ps(in + c * j.d0), a);
            }
        }
        _mm256_storeu_ps(j.y + ox, a);
    }
    row_scalar(j, ox);
}
#endif

// One output row of ow values from the padded input rows of its window.
void conv_row(const tavrin_cpu_depthwise_conv2d_params* p, tavrin_cpu_isa isa, const float* const* window,
              const float* k, float b, float* out, int64_t ow) {
    // Only with stride 1 do neighbouring outputs read neighbouring inputs, which the vector loads
    // rely on. Other strides take the scalar loop below, with the same tap order and fused steps.
    if (p->s0 == 1) {
        const RowJob job{window, k, p->kh, p->kw, p->d0, b, out, ow};
#if TAVRIN_DW_X86
        if (isa == TAVRIN_CPU_ISA_AVX512) {
            row_avx512(job);
            return;
        }
        if (isa == TAVRIN_CPU_ISA_AVX2) {
            row_avx2(job);
            return;
        }
#endif
        (void)isa;
        row_scalar(job, 0);
        return;
    }
    for (int64_t ox = 0; ox < ow; ++ox) {
        float acc = b;
        for (int64_t r = 0; r < p->kh; ++r) {
            const float* in = window[r] + ox * p->s0;
            for (int64_t c = 0; c < p->kw; ++c) {
                acc = std::fma(k[r * p->kw + c], in[c * p->d0], acc);
            }
        }
        out[ox] = acc;
    }
}

// Kernels lie back to back, taps values per channel, so channel 3 of a 3 x 3 kernel starts at
// value 27. Any type other than F16 is read as F32, so callers must have checked the type.
void load_taps(const void* w, ggml_type wtype, int64_t channel, int64_t taps, float* out) {
    if (wtype == GGML_TYPE_F16) {
        const ggml_fp16_t* s = (const ggml_fp16_t*)w + channel * taps;
        for (int64_t t = 0; t < taps; ++t) {
            out[t] = ggml_fp16_to_fp32(s[t]);
        }
    } else {
        std::memcpy(out, (const float*)w + channel * taps, (size_t)taps * sizeof(float));
    }
}

// Graph callback run by each thread with its own ith. It rebuilds the parameters from the tensors'
// shapes and the op_params record, so nothing has to outlive graph construction except the
// tensors.
void depthwise_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int32_t* op = dst->op_params + tavrin_slots::depthwise::geometry.first;
    tavrin_cpu_depthwise_conv2d_params p{};
    p.iw = x->ne[0];
    p.ih = x->ne[1];
    p.c = x->ne[2];
    p.batch = x->ne[3];
    p.nb1 = x->nb[1];
    p.nb2 = x->nb[2];
    p.nb3 = x->nb[3];
    p.kw = w->ne[0];
    p.kh = w->ne[1];
    // The six values are read in the order ggml_tavrin_cpu_depthwise_conv_2d stores them; both
    // places must change together.
    p.s0 = op[0];
    p.s1 = op[1];
    p.p0 = op[2];
    p.p1 = op[3];
    p.d0 = op[4];
    p.d1 = op[5];
    p.gelu = (dst->op_params[tavrin_slots::depthwise::post.first] & tavrin_slots::depthwise::kPostGelu) != 0;
    tavrin_cpu_depthwise_conv2d(&p, (const float*)x->data, w->data, w->type, b ? (const float*)b->data : nullptr,
                                (float*)dst->data, ith, nth);
}

}  // namespace

extern "C" {

bool tavrin_cpu_depthwise_supports_type(enum ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
}

void tavrin_cpu_depthwise_conv2d(const struct tavrin_cpu_depthwise_conv2d_params* p, const float* x, const void* w,
                                 enum ggml_type wtype, const float* bias, float* y, int ith, int nth) {
    const int64_t ow = tavrin_cpu_conv_out_size(p->iw, p->kw, p->s0, p->p0, p->d0);
    const int64_t oh = tavrin_cpu_conv_out_size(p->ih, p->kh, p->s1, p->p1, p->d1);
    if (ow <= 0 || oh <= 0 || nth <= 0) {
        return;
    }
    const int64_t rows = oh * p->c * p->batch;
    // Neighbouring threads compute the same boundary, so the shares meet without gap or overlap:
    // 10 rows on 4 threads give [0, 2), [2, 5), [5, 7) and [7, 10). With more threads than rows
    // some shares are empty.
    const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
    if (first >= last) {
        return;
    }
    const tavrin_cpu_isa isa = tavrin_cpu_active_isa();
    const int64_t taps = p->kw * p->kh;
    // Padded columns: input column ix sits at ix + p0; the window reaches (ow - 1) * s0 + (kw - 1) * d0.
    const int64_t pw = (ow - 1) * p->s0 + (p->kw - 1) * p->d0 + 1;
    std::vector<float> k((size_t)taps);
    std::vector<float> block;
    std::vector<const float*> window((size_t)p->kh);

    int64_t row = first;
    // Each pass handles the part of one channel plane that falls into this thread's run. With oh =
    // 10 and the run [7, 25), the passes cover rows 7 to 9, 10 to 19 and 20 to 24.
    while (row < last) {
        const int64_t plane = row / oh;  // batch item * channels + channel
        const int64_t ch = plane % p->c, item = plane / p->c;
        const int64_t oy0 = row % oh, oy1 = std::min(oh, oy0 + (last - row));  // rows [oy0, oy1) of this plane
        load_taps(w, wtype, ch, taps, k.data());
        // Padded input rows iy0 .. iy0 + n_in - 1 of this channel.
        const int64_t iy0 = oy0 * p->s1 - p->p1;
        // Spans from the first window's top row to the last window's bottom row. For oy0 = 2, oy1
        // = 5, s1 = 2, p1 = 1, kh = 3 and d1 = 1, iy0 is 3 and n_in is 7: rows 3 to 9.
        const int64_t n_in = (oy1 - 1 - oy0) * p->s1 + (p->kh - 1) * p->d1 + 1;
        // Assign clears the whole block even when its memory is reused; otherwise the padding
        // would still hold values of the previous channel.
        block.assign((size_t)(n_in * pw), 0.0f);
        const char* src = (const char*)x + (size_t)item * p->nb3 + (size_t)ch * p->nb2;
        // A stride can leave input columns at the right unused; without the limit the copy would
        // run into the next padded row. With iw = 8, kw = 3, s0 = 2, p0 = 0, d0 = 1 and ow = 3, pw
        // is 7 and 7 columns are copied. The result is not positive when the left padding fills
        // the whole width, and then the block stays zero.
        const int64_t cols = std::min(p->iw, pw - p->p0);
        for (int64_t r = 0; r < n_in; ++r) {
            const int64_t iy = iy0 + r;
            if (iy >= 0 && iy < p->ih && cols > 0) {
                // Input rows are found through byte strides, so x may have gaps between rows,
                // while the output is written densely.
                std::memcpy(&block[(size_t)(r * pw + p->p0)], src + (size_t)iy * p->nb1, (size_t)cols * sizeof(float));
            }
        }
        const float b = bias ? bias[ch] : 0.0f;
        for (int64_t oy = oy0; oy < oy1; ++oy) {
            float* out = y + (size_t)((plane * oh + oy) * ow);
            for (int64_t r = 0; r < p->kh; ++r) {
                // The pointers are set after the assign above, which may move the block. Windows
                // of successive output rows overlap in it whenever the kernel reaches further than
                // s1.
                window[(size_t)r] = &block[(size_t)(((oy - oy0) * p->s1 + r * p->d1) * pw)];
            }
            conv_row(p, isa, window.data(), k.data(), b, out, ow);
            // Applied in place to each finished row by the thread that computed it, so no second
            // pass over the output is needed.
            if (p->gelu) {
                tavrin_cpu_gelu_row(out, out, ow);
            }
        }
        row += oy1 - oy0;
    }
    (void)isa;
}

struct ggml_tensor* ggml_tavrin_cpu_depthwise_conv_2d(struct ggml_context* ctx, struct ggml_tensor* x,
                                                      struct ggml_tensor* w, struct ggml_tensor* b, int s0, int s1,
                                                      int p0, int p1, int d0, int d1) {
    // Rows are copied with memcpy, so the floats within a row must be adjacent; the higher strides
    // are free.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    GGML_ASSERT(tavrin_cpu_depthwise_supports_type(w->type) && ggml_is_contiguous(w));
    // One kernel per input channel, stored as [kw, kh, 1, channels]; several outputs per channel
    // are not supported.
    GGML_ASSERT(w->ne[2] == 1 && w->ne[3] == x->ne[2]);
    GGML_ASSERT(s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0 && p0 >= 0 && p1 >= 0);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == x->ne[2]));
    const int64_t ow = tavrin_cpu_conv_out_size(x->ne[0], w->ne[0], s0, p0, d0);
    const int64_t oh = tavrin_cpu_conv_out_size(x->ne[1], w->ne[1], s1, p1, d1);
    GGML_ASSERT(ow > 0 && oh > 0);
    ggml_tensor* args[3] = {x, w, b};
    // Without a bias only two sources are passed, src[2] stays null and depthwise_op hands on a
    // null bias, which counts as 0.
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, x->ne[2], x->ne[3], args, b ? 3 : 2, depthwise_op,
                                    GGML_N_TASKS_MAX, nullptr);
    const int32_t params[6] = {s0, s1, p0, p1, d0, d1};
    static_assert(sizeof(params) == tavrin_slots::depthwise::geometry.count * sizeof(int32_t), "depthwise record");
    std::memcpy(y->op_params + tavrin_slots::depthwise::geometry.first, params, sizeof(params));
    return y;
}

// Builds a second node that does the convolution and GELU in one step from the same sources,
// leaving the given node unchanged. Returns null for a node that is not this convolution or
// already has the GELU, so it is never applied twice by this route.
struct ggml_tensor* ggml_tavrin_cpu_depthwise_gelu(struct ggml_context* ctx, struct ggml_tensor* node) {
    if (tavrin_custom_op_fun(node) != depthwise_op ||
        (node->op_params[tavrin_slots::depthwise::post.first] & tavrin_slots::depthwise::kPostGelu) != 0) {
        return nullptr;
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, node->ne[0], node->ne[1], node->ne[2], node->ne[3], node->src,
                                    node->src[2] != nullptr ? 3 : 2, depthwise_op, GGML_N_TASKS_MAX, nullptr);
    // Copies the geometry together with what ggml itself keeps there for a custom op (function,
    // task count, userdata), which is the same for both nodes. The flag must be set after this
    // copy, or it would be overwritten.
    std::memcpy(y->op_params, node->op_params, sizeof(y->op_params));
    y->op_params[tavrin_slots::depthwise::post.first] |= tavrin_slots::depthwise::kPostGelu;
    ggml_set_name(y, node->name);
    return y;
}

}  // extern "C"
