// The implicit-GEMM convolution on the blocked CPU product (ggml-tavrin-cpu-gemm-internal.h): A is
// the kernel rows, B the input patches gathered straight from the image (no im2col buffer); its
// graph operations, and the steps a product's or convolution's store can take over from the nodes
// after it (residual, scale, LeakyReLU).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ggml-tavrin-cpu-conv-bf16.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-gemm.h"

namespace tavrin_gemm {

namespace {

std::atomic<bool> g_conv_general_gather{false};
// The precision of the convolution nodes this thread makes (tavrin_cpu_conv_build_product).
thread_local tavrin_cpu_product g_build_product = TAVRIN_CPU_PRODUCT_F32;

// Which convolutions the nodes made now give the BF16 product. With AMX tiles every one, made direct:
// there the direct form's products are so cheap that it is faster than the Winograd forms (whose
// transforms stay F32 work, and whose F(4x4) products would lose 40 times the precision with
// rounded transformed values). With the AVX-512 BF16 kernel only those that run direct anyway (1x1,
// strided, the smallest levels) or would take the F(2x2) form: on a processor that executes
// VDPBF16PS at the FMA's rate (Zen 5) its products run at about twice the F32 product's, more than
// F(2x2) saves and less than F(4x4) does.
enum class Bf16Conv { kNone, kDirectOnly, kAll };

Bf16Conv building_bf16() {
    if (g_build_product != TAVRIN_CPU_PRODUCT_BF16 || !bf16_product_runs()) {
        return Bf16Conv::kNone;
    }
    return tavrin_cpu_bf16_active() == TAVRIN_CPU_BF16_AMX ? Bf16Conv::kAll : Bf16Conv::kDirectOnly;
}

// The Winograd tile side for a convolution the nodes made now give (0: direct).
int winograd_form(Bf16Conv bf16, int m) {
    if (bf16 == Bf16Conv::kAll || (bf16 == Bf16Conv::kDirectOnly && m != 4)) {
        return 0;
    }
    return m;
}

}  // namespace

int winograd_build_form(int m) {
    return winograd_form(building_bf16(), m);
}

namespace {

// The direct convolution's node.
ggml_tensor* conv2d_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int64_t ow, int64_t oh,
                         int s0, int s1, int p0, int p1, int d0, int d1, int up_shift, bool bf16) {
    ggml_tensor* args[3] = {x, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, w->ne[3], x->ne[3], args, b ? 3 : 2, conv2d_op,
                                    GGML_N_TASKS_MAX, nullptr);
    set_conv_record(y, s0, s1, p0, p1, d0, d1, up_shift);
    if (bf16) {
        y->op_params[tavrin_slots::conv::post.first] |= tavrin_slots::conv::kProductBf16;
    }
    return y;
}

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
    // A 1x1 kernel at stride 1 without padding over rows stored back to back: a sliver's columns
    // are consecutive floats of every input plane.
    bool plane_runs = false;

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
        if (plane_runs && q.in_scale == nullptr) {
            pack_plane_runs(dst, nr, nv, x + (size_t)item * q.nb3 + (size_t)p0 * sizeof(float), k0, kc);
            return;
        }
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
            if (q.in_scale != nullptr) {
                const float sc = ((const float*)((const char*)q.in_scale + (size_t)item * q.in_scale_nb1))[ic];
                for (int j = 0; j < nv; ++j) {
                    d[j] *= sc;
                }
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

    // One copy per k for plane_runs: each k's values lie in another input plane (pages apart, which
    // the hardware's prefetcher does not follow), so the planes a few k ahead are asked for first.
    void pack_plane_runs(float* dst, int nr, int nv, const char* first, int64_t k0, int64_t kc) const {
        constexpr int64_t kAhead = 8;
        const char* row = first + (size_t)k0 * q.nb2;
        for (int64_t kk = 0; kk < kc; ++kk, row += q.nb2) {
            if (kk + kAhead < kc) {
                __builtin_prefetch(row + kAhead * q.nb2, 0, 3);
            }
            float* d = dst + kk * nr;
            std::memcpy(d, row, (size_t)nv * sizeof(float));
            if (nv < nr) {
                std::memset(d + nv, 0, (size_t)(nr - nv) * sizeof(float));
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
            dst[kk] = {ic * (int64_t)q.nb2, tap, ic};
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

    const float* b_scales(int64_t s) const override {
        if (q.in_scale == nullptr) {
            return nullptr;
        }
        return (const float*)((const char*)q.in_scale + (size_t)(s / slivers_per_item) * q.in_scale_nb1);
    }

    void tile(TileOut& t, int nr, int64_t m0, int64_t s) const override {
        const int64_t item = s / slivers_per_item;
        t.gain_row = q.gain != nullptr ? (const float*)((const char*)q.gain + (size_t)item * q.gain_nb1) + m0 : nullptr;
        t.gelu = q.gelu != 0;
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
    p.avx512 = kern.isa == TAVRIN_CPU_ISA_AVX512;
    p.plane_runs = p.q.kh == 1 && p.q.kw == 1 && p.q.s0 == 1 && p.q.s1 == 1 && p.q.p0 == 0 && p.q.p1 == 0 &&
                   up_shift == 0 && p.q.nb1 == (size_t)p.q.iw * sizeof(float);
    return true;
}

// bf16: the BF16 product (only where bf16_product_runs()).
void conv2d_run(const tavrin_cpu_conv2d_params* params, int up_shift, const float* x, const void* w, ggml_type wtype,
                const float* bias, const float* residual, float* y, int ith, int nth,
                TavrinTaskCounter* tasks = nullptr, bool bf16 = false) {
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
    if (bf16) {
        // The BF16 gather does not scale its input (such nodes are never made).
        GGML_ASSERT(params->in_scale == nullptr);
        conv_bf16_product(p, p.w, wtype, ggml_row_size(wtype, p.k), ith, nth, tasks);
        return;
    }
    run_product(p, kern, ith, nth, tasks);
}

}  // namespace

void set_conv_post(ggml_tensor* y, const WinogradStore& store) {
    y->op_params[tavrin_slots::conv::post.first] = store.post;
    std::memcpy(y->op_params + tavrin_slots::conv::scale.first, &store.scale, sizeof(float));
    std::memcpy(y->op_params + tavrin_slots::conv::slope.first, &store.slope, sizeof(float));
}

void set_conv_record(ggml_tensor* y, int s0, int s1, int p0, int p1, int d0, int d1, int up_shift) {
    for (int v : {s0, s1, d0, d1}) {
        GGML_ASSERT(v > 0 && v <= 0xFFFF);
    }
    const int32_t record[tavrin_slots::conv::geometry.count] = {s0 | (s1 << 16), d0 | (d1 << 16), p0, p1, up_shift};
    std::memcpy(y->op_params + tavrin_slots::conv::geometry.first, record, sizeof(record));
}

void conv2d_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::conv::tasks.first, nth);
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int32_t* op = dst->op_params + tavrin_slots::conv::geometry.first;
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
    const int32_t post = dst->op_params[tavrin_slots::conv::post.first];
    p.scaled = (post & tavrin_slots::conv::kPostScaled) != 0;
    p.leaky = (post & tavrin_slots::conv::kPostLeaky) != 0;
    std::memcpy(&p.scale, dst->op_params + tavrin_slots::conv::scale.first, sizeof(float));
    std::memcpy(&p.slope, dst->op_params + tavrin_slots::conv::slope.first, sizeof(float));
    if ((post & tavrin_slots::conv::kPostGain) != 0) {
        const ggml_tensor* g = dst->src[tavrin_slots::conv::kGainSrc];
        p.gain = (const float*)g->data;
        p.gain_nb1 = g->nb[1];
    }
    p.gelu = (post & tavrin_slots::conv::kPostGelu) != 0;
    if ((post & tavrin_slots::conv::kInScale) != 0) {
        const ggml_tensor* sc = dst->src[tavrin_slots::conv::kInScaleSrc];
        p.in_scale = (const float*)sc->data;
        p.in_scale_nb1 = sc->nb[1];
    }
    const ggml_tensor* r = dst->src[3];
    const bool bf16 = (post & tavrin_slots::conv::kProductBf16) != 0 && bf16_product_runs();
    conv2d_run(&p, up_shift, (const float*)x->data, w->data, w->type, b ? (const float*)b->data : nullptr,
               r ? (const float*)r->data : nullptr, (float*)dst->data, ith, nth, &tasks, bf16);
}

namespace {

// The sources a direct convolution node lists (the last non-null one and those before it).
int conv_source_count(const ggml_tensor* node) {
    int n = 6;
    while (n > 2 && node->src[n - 1] == nullptr) {
        --n;
    }
    return n;
}

bool is_conv_op(ggml_custom_op_t fun) {
    return fun == conv2d_op || fun == winograd_output_op || fun == winograd_band_output_op ||
           fun == winograd3d_band_output_op;
}

// node (a product or convolution made here) again with residual r, the scale before it, or the
// LeakyReLU after everything; null when node cannot take them (see the header).
ggml_tensor* fused_node(ggml_context* ctx, ggml_tensor* node, ggml_tensor* r, bool scaled, float scale, bool leaky,
                        float slope) {
    const ggml_custom_op_t fun = tavrin_custom_op_fun(node);
    if (fun == nullptr || (fun != linear_op && !is_conv_op(fun))) {
        return nullptr;
    }
    const int32_t post = is_conv_op(fun) ? node->op_params[tavrin_slots::conv::post.first] : 0;
    // A convolution in bands keeps its residual after the output so far and the band's products.
    const bool banded = fun == winograd_band_output_op || fun == winograd3d_band_output_op;
    ggml_tensor* old_r = node->src[banded ? 4 : 3];
    // Nothing may come after a LeakyReLU or GELU, and the residual is added once.
    if ((post & (tavrin_slots::conv::kPostLeaky | tavrin_slots::conv::kPostGelu)) != 0 ||
        (scaled && (post & tavrin_slots::conv::kPostGain) != 0) || (r != nullptr && old_r != nullptr) ||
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
    if (banded) {
        // Every band's output node takes the steps: the bands are made again.
        WinogradStore store;
        store.r = r != nullptr ? r : old_r;
        store.post =
            post | (scaled ? tavrin_slots::conv::kPostScaled : 0) | (leaky ? tavrin_slots::conv::kPostLeaky : 0);
        std::memcpy(&store.scale, node->op_params + tavrin_slots::conv::scale.first, sizeof(float));
        std::memcpy(&store.slope, node->op_params + tavrin_slots::conv::slope.first, sizeof(float));
        if (scaled) {
            store.scale = scale;
        }
        if (leaky) {
            store.slope = slope;
        }
        ggml_tensor* y = fun == winograd3d_band_output_op ? winograd3d_rebuild(ctx, node, store)
                                                          : winograd_rebuild(ctx, node, store);
        ggml_set_name(y, node->name);
        return y;
    }
    ggml_tensor* args[6] = {node->src[0],
                            node->src[1],
                            node->src[2],
                            r != nullptr ? r : node->src[3],
                            node->src[tavrin_slots::conv::kGainSrc],
                            node->src[tavrin_slots::conv::kInScaleSrc]};
    int nargs = 6;
    while (nargs > 2 && args[nargs - 1] == nullptr) {
        --nargs;
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, node->ne[0], node->ne[1], node->ne[2], node->ne[3], args, nargs,
                                    fun, GGML_N_TASKS_MAX, nullptr);
    // The convolution's geometry follows ggml's record.
    std::memcpy(y->op_params, node->op_params, sizeof(y->op_params));
    if (scaled) {
        y->op_params[tavrin_slots::conv::post.first] |= tavrin_slots::conv::kPostScaled;
        std::memcpy(y->op_params + tavrin_slots::conv::scale.first, &scale, sizeof(float));
    }
    if (leaky) {
        y->op_params[tavrin_slots::conv::post.first] |= tavrin_slots::conv::kPostLeaky;
        std::memcpy(y->op_params + tavrin_slots::conv::slope.first, &slope, sizeof(float));
    }
    ggml_set_name(y, node->name);
    return y;
}

}  // namespace

}  // namespace tavrin_gemm

using namespace tavrin_gemm;

extern "C" {

enum tavrin_cpu_product tavrin_cpu_conv_build_product(enum tavrin_cpu_product product) {
    const tavrin_cpu_product before = g_build_product;
    g_build_product = product;
    return before;
}

void tavrin_cpu_conv_force_general_gather(bool packed) {
    g_conv_general_gather.store(packed, std::memory_order_relaxed);
}

bool tavrin_cpu_conv_supports_type(enum ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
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

struct ggml_tensor* ggml_tavrin_cpu_conv_gelu(struct ggml_context* ctx, struct ggml_tensor* node) {
    if (tavrin_custom_op_fun(node) != conv2d_op) {
        return nullptr;
    }
    const int32_t post = node->op_params[tavrin_slots::conv::post.first];
    if ((post & (tavrin_slots::conv::kPostLeaky | tavrin_slots::conv::kPostGelu)) != 0) {
        return nullptr;
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, node->ne[0], node->ne[1], node->ne[2], node->ne[3], node->src,
                                    conv_source_count(node), conv2d_op, GGML_N_TASKS_MAX, nullptr);
    std::memcpy(y->op_params, node->op_params, sizeof(y->op_params));
    y->op_params[tavrin_slots::conv::post.first] |= tavrin_slots::conv::kPostGelu;
    ggml_set_name(y, node->name);
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_conv_gain_add(struct ggml_context* ctx, struct ggml_tensor* node,
                                                  struct ggml_tensor* gain, struct ggml_tensor* r) {
    if (tavrin_custom_op_fun(node) != conv2d_op || gain == nullptr || gain->type != GGML_TYPE_F32 ||
        gain->nb[0] != sizeof(float) || gain->ne[0] != node->ne[2] || gain->ne[1] != node->ne[3] ||
        ggml_nelements(gain) != node->ne[2] * node->ne[3]) {
        return nullptr;
    }
    const int32_t post = node->op_params[tavrin_slots::conv::post.first];
    if ((post & (tavrin_slots::conv::kPostLeaky | tavrin_slots::conv::kPostGelu | tavrin_slots::conv::kPostGain |
                 tavrin_slots::conv::kPostScaled)) != 0 ||
        node->src[3] != nullptr) {
        return nullptr;
    }
    if (r != nullptr && (r->type != GGML_TYPE_F32 || !ggml_is_contiguous(r) || !ggml_are_same_shape(node, r))) {
        return nullptr;
    }
    ggml_tensor* args[6] = {
        node->src[0], node->src[1], node->src[2], r, gain, node->src[tavrin_slots::conv::kInScaleSrc]};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, node->ne[0], node->ne[1], node->ne[2], node->ne[3], args,
                                    args[5] != nullptr ? 6 : 5, conv2d_op, GGML_N_TASKS_MAX, nullptr);
    std::memcpy(y->op_params, node->op_params, sizeof(y->op_params));
    y->op_params[tavrin_slots::conv::post.first] |= tavrin_slots::conv::kPostGain;
    ggml_set_name(y, node->name);
    return y;
}

struct ggml_tensor* ggml_tavrin_cpu_conv_2d_scaled(struct ggml_context* ctx, struct ggml_tensor* x,
                                                   struct ggml_tensor* s, struct ggml_tensor* w, struct ggml_tensor* b,
                                                   int s0, int s1, int p0, int p1, int d0, int d1) {
    if (s == nullptr || s->type != GGML_TYPE_F32 || s->nb[0] != sizeof(float) || s->ne[0] != x->ne[2] ||
        s->ne[1] != x->ne[3] || ggml_nelements(s) != x->ne[2] * x->ne[3] || building_bf16() != Bf16Conv::kNone ||
        winograd_build_form(winograd_fits(x, w, s0, s1, p0, p1, d0, d1, 0)) != 0) {
        return nullptr;
    }
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    GGML_ASSERT(tavrin_cpu_conv_supports_type(w->type) && ggml_is_contiguous(w) && w->ne[2] == x->ne[2]);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[3]));
    const int64_t ow = tavrin_cpu_conv_out_size(x->ne[0], w->ne[0], s0, p0, d0);
    const int64_t oh = tavrin_cpu_conv_out_size(x->ne[1], w->ne[1], s1, p1, d1);
    GGML_ASSERT(ow > 0 && oh > 0);
    ggml_tensor* args[6] = {x, w, b, nullptr, nullptr, s};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, w->ne[3], x->ne[3], args, 6, conv2d_op, GGML_N_TASKS_MAX, nullptr);
    set_conv_record(y, s0, s1, p0, p1, d0, d1, 0);
    y->op_params[tavrin_slots::conv::post.first] = tavrin_slots::conv::kInScale;
    return y;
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
    const Bf16Conv bf16 = building_bf16();
    if (const int m = winograd_form(bf16, winograd_fits(x, w, s0, s1, p0, p1, d0, d1, 0))) {
        return winograd_conv_2d(ctx, x, w, b, m, p0, p1, 0, WinogradStore{});
    }
    return conv2d_node(ctx, x, w, b, ow, oh, s0, s1, p0, p1, d0, d1, 0, bf16 != Bf16Conv::kNone);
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
    const Bf16Conv bf16 = building_bf16();
    if (const int m = winograd_form(bf16, winograd_fits(x, w, 1, 1, p0, p1, 1, 1, 1))) {
        return winograd_conv_2d(ctx, x, w, b, m, p0, p1, 1, WinogradStore{});
    }
    return conv2d_node(ctx, x, w, b, ow, oh, 1, 1, p0, p1, 1, 1, 1, bf16 != Bf16Conv::kNone);
}

}  // extern "C"
