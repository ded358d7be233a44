// The blocked CPU product's driver (the grid of rectangles each thread packs and computes) and the
// linear layer on it; see ggml-tavrin-cpu-gemm-internal.h for the layout of the product.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"

namespace tavrin_gemm {

// ---------------------------------------------------------------------------------------------
// The blocked driver

double split_grid(int64_t panels, int64_t slivers, int mr, int nr, int nth, double b_weight, int* tm_out, int* tn_out) {
    // Tries every count of row parts tm up to nth, gives the columns tn = nth / tm parts, and
    // keeps the cheapest grid. The division rounds down, so tm * tn can be below nth: with nth =
    // 4, tm = 3 leaves tn = 1 and uses three parts.
    double best = -1.0;
    int bm = 1, bn = 1;
    for (int tm = 1; tm <= nth; ++tm) {
        const int tn = nth / tm;
        // Both sizes are rounded up, so the cost is that of the largest rectangle, which is the
        // one the other threads end up waiting for.
        const double rows = (double)((panels + tm - 1) / tm) * mr;
        const double cols = (double)((slivers + tn - 1) / tn) * nr;
        // The first term grows with the rectangle's area, the second with the rows and columns it
        // has to pack. With 10 panels of 6, 4 slivers of 16, nth = 4 and b_weight = 1, a 1x4 grid
        // costs 30 + 38 = 68, 2x2 costs 30 + 31 = 61, 3x1 costs 92 and 4x1 costs 77, so 2x2 wins.
        const double cost = rows * cols / 32.0 + (rows + cols * b_weight) * 0.5;
        // A negative best means no grid has been costed yet. The strict comparison keeps the
        // smaller tm on a tie.
        if (best < 0.0 || cost < best) {
            best = cost;
            bm = tm;
            bn = tn;
        }
    }
    *tm_out = bm;
    *tn_out = bn;
    return best;
}

// Parts are numbered along the slivers first, and part must lie below tm * tn. Neighbouring parts
// compute their shared edge with the same formula, so the ranges neither overlap nor leave gaps:
// 10 panels in 3 parts give 0-3, 3-6 and 6-10. With more parts than panels or slivers some ranges
// are empty, and the false result tells the caller to skip them.
bool grid_rect(int64_t part, int tm, int tn, int64_t panels, int64_t slivers, int64_t* pm0, int64_t* pm1, int64_t* s0,
               int64_t* s1) {
    const int64_t im = part / tn, in = part % tn;
    *pm0 = panels * im / tm;
    *pm1 = panels * (im + 1) / tm;
    *s0 = slivers * in / tn;
    *s1 = slivers * (in + 1) / tn;
    return *pm0 < *pm1 && *s0 < *s1;
}

// An empty output or an ith outside [0, nth) does nothing. A zero k is deliberately let through,
// because the output still has to be written; run_rect handles that case.
void run_product(const Product& p, const KernelInfo& kern, int ith, int nth, TavrinTaskCounter* tasks) {
    if (p.m <= 0 || p.slivers <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    const int mr = kern.mr, nr = kern.nr;
    // Rounded up, so the last panel may hold fewer than mr rows: m = 20 with mr = 6 gives 4
    // panels, the last with 2 rows.
    const int64_t panels = (p.m + mr - 1) / mr;
#if TAVRIN_GEMM_X86
    // Must stay the same test as in run_rect, since the grid is costed here for the packing path
    // chosen there.
    const bool runs = kern.isa == TAVRIN_CPU_ISA_AVX512 && p.runs_b();
#else
    const bool runs = false;
#endif
    // Packing B through runs is costed at 0.3 of the plain packing, which makes rectangles with
    // more columns cheaper in split_grid's formula.
    const double b_weight = runs ? 0.3 : 1.0;
    for_each_rect(panels, p.slivers, mr, nr, b_weight, ith, nth, tasks,
                  [&](int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) { run_rect(p, kern, pm0, pm1, s0, s1); });
}
namespace {

// How a rectangle is walked: A panels per packed block, B slivers per packed chunk, and whether the
// tiles of a block go panel by panel (kAvx2MCPanels) or sliver by sliver.
struct Blocking {
    // nc must not exceed kNCSlivers for any kernel, because run_block and run_rect keep per-sliver
    // arrays of that fixed size on the stack.
    int64_t mc, nc;
    bool panel_major;
};

Blocking blocking(const KernelInfo& kern) {
    if (kern.isa == TAVRIN_CPU_ISA_AVX2) {
        return {kAvx2MCPanels, kAvx2NCSlivers, true};
    }
    return {kMCPanels, kNCSlivers, false};
}

// The tiles of pc packed A panels (rows valid from row0) against sc packed B slivers from sb, for the
// k block [k0, k0 + kc): sliver by sliver, so one sliver stays near while the panels stream past, or
// panel by panel, so one panel stays in L1 while the chunk's slivers stream past. Every tile sums
// its k values in the same order either way.
void run_block(const Product& p, const KernelInfo& kern, bool panel_major, const float* abuf, const float* bbuf,
               int64_t row0, int64_t rows, int64_t pc, int64_t sb, int64_t sc, int64_t k0, int64_t kc) {
    const int mr = kern.mr, nr = kern.nr;
    // True for the block that completes the sums over k; the steps that act on a finished value
    // wait for it.
    const bool last = k0 + kc >= p.k;
    // The product describes each sliver's output once, at row0. The tiles further down are derived
    // from that by offsets, which saves a virtual call per tile.
    TileOut bases[kNCSlivers];
    for (int64_t s = 0; s < sc; ++s) {
        bases[s] = TileOut{};
        p.tile(bases[s], nr, row0, sb + s);
    }
    auto run_tile = [&](int64_t q, int64_t s) {
        const TileOut& base = bases[s];
        TileOut t = base;
        // Moves down q panels of mr rows. Fields that belong to columns, such as bias_col, are the
        // same for every panel and come over unchanged with the copy.
        t.c = base.c + q * mr * base.ldc;
        // Clips the last panel to the rows that exist: rows = 20 and mr = 6 give q = 3 only 2
        // rows.
        t.mv = (int)std::min<int64_t>(mr, rows - q * mr);
        // The first k block overwrites whatever the output memory held, and later blocks add to
        // the partial sums already there. The k blocks therefore have to run in ascending order.
        t.accumulate = k0 > 0;
        if (base.bias_row != nullptr) {
            t.bias_row = base.bias_row + q * mr;
        }
        // The residual, scaling, leaky, gain and GELU settings are withheld until the last k
        // block. Applied earlier they would act on a partial sum, and the residual would go in
        // once per block.
        t.res = last && base.res != nullptr ? base.res + q * mr * base.ldr : nullptr;
        t.scaled = last && base.scaled;
        t.leaky = last && base.leaky;
        t.gain_row = last && base.gain_row != nullptr ? base.gain_row + q * mr : nullptr;
        t.gelu = last && base.gelu;
        // A packed panel takes mr * kc floats and a packed sliver nr * kc, so these offsets must
        // match the layout that pack_a and pack_b write.
        kern.fn(kc, abuf + q * mr * kc, bbuf + s * nr * kc, t);
    };
    if (panel_major) {
        for (int64_t q = 0; q < pc; ++q) {
            for (int64_t s = 0; s < sc; ++s) {
                run_tile(q, s);
            }
        }
        return;
    }
    for (int64_t s = 0; s < sc; ++s) {
        for (int64_t q = 0; q < pc; ++q) {
            run_tile(q, s);
        }
    }
}

}  // namespace

// Computes panels [pm0, pm1) against slivers [s0, s1). The loops nest as k block, then block of A
// panels, then chunk of B slivers, so a B chunk is packed again for every A block. Partial sums
// live in the output itself between k blocks, so a rectangle must be written by one thread only.
void run_rect(const Product& p, const KernelInfo& kern, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
    const int mr = kern.mr, nr = kern.nr;
#if TAVRIN_GEMM_X86
    const bool runs = kern.isa == TAVRIN_CPU_ISA_AVX512 && p.runs_b();
#else
    const bool runs = false;
#endif

    if (p.k <= 0) {
        // No products to sum: the output is the bias (or zero).
        std::vector<float> zeros((size_t)mr * nr, 0.0f);
        for (int64_t s = s0; s < s1; ++s) {
            for (int64_t pm = pm0; pm < pm1; ++pm) {
                // With no k blocks there is no last block to wait for, so the tile goes to
                // store_tile just as the product filled it in, apart from the row clip and the
                // accumulate flag.
                TileOut t{};
                p.tile(t, nr, pm * mr, s);
                t.mv = (int)std::min<int64_t>(mr, p.m - pm * mr);
                t.accumulate = false;
                store_tile(zeros.data(), nr, t);
            }
        }
        return;
    }

    PackBuffers& buf = thread_buffers();
    const Blocking blk = blocking(kern);
    // A product shorter than kKC needs buffers only for its real depth.
    const int64_t kc_max = std::min<int64_t>(kKC, p.k);
    // The A buffer is sized for the panels this rectangle has, the B buffer below for a full chunk
    // even if the rectangle is narrower.
    float* abuf = PackBuffers::aligned(buf.a, (size_t)(std::min<int64_t>(blk.mc, pm1 - pm0) * mr * kc_max));
    float* bbuf = PackBuffers::aligned(buf.b, (size_t)(blk.nc * nr * kc_max));
    float* tmp = PackBuffers::aligned(buf.tmp, (size_t)kc_max);
    const int64_t ntaps = runs ? p.run_taps() : 0;
    if (runs) {
        buf.ks.resize((size_t)kc_max);
        // Taps are stored per sliver, counted from s0, and do not depend on k, so they are filled
        // once here. The ks values do depend on the k block and are refreshed at the top of each
        // one.
        buf.taps.resize((size_t)((s1 - s0) * ntaps));
        for (int64_t s = s0; s < s1; ++s) {
            p.run_sliver(buf.taps.data() + (s - s0) * ntaps, s);
        }
    }

    for (int64_t k0 = 0; k0 < p.k; k0 += kKC) {
        const int64_t kc = std::min<int64_t>(kKC, p.k - k0);
        if (runs) {
            p.run_k(buf.ks.data(), k0, kc);
        }
        // Each block of A panels is packed once per k block and read against every sliver of the
        // rectangle.
        for (int64_t pb = pm0; pb < pm1; pb += blk.mc) {
            const int64_t pc = std::min<int64_t>(blk.mc, pm1 - pb);
            const int64_t row0 = pb * mr;
            // The block may end in a partial panel: with m = 20, mr = 6, pb = 2 and pc = 2, row0
            // is 12 and only 8 of the 12 rows exist.
            const int64_t rows = std::min<int64_t>(pc * mr, p.m - row0);
            p.pack_a(abuf, mr, row0, rows, k0, kc, tmp);
            for (int64_t sb = s0; sb < s1; sb += blk.nc) {
                const int64_t sc = std::min<int64_t>(blk.nc, s1 - sb);
#if TAVRIN_GEMM_X86
                if (runs) {
                    // A null entry marks a sliver without scales. The array as a whole is handed
                    // on only if at least one sliver has them; otherwise pack_b_runs gets null.
                    const float* scales[kNCSlivers];
                    bool scaled = false;
                    for (int64_t s = 0; s < sc; ++s) {
                        scales[s] = p.b_scales(sb + s);
                        scaled = scaled || scales[s] != nullptr;
                    }
                    pack_b_runs(bbuf, kc, buf.ks.data(), buf.taps.data() + (sb - s0) * ntaps, ntaps, sc,
                                scaled ? scales : nullptr);
                    run_block(p, kern, blk.panel_major, abuf, bbuf, row0, rows, pc, sb, sc, k0, kc);
                    // The chunk is already packed and computed, so the per-sliver packing below
                    // must be skipped.
                    continue;
                }
#endif
                for (int64_t s = 0; s < sc; ++s) {
                    // Slivers are placed nr * kc floats apart using this block's kc, not kc_max,
                    // because run_block steps through them with the same kc.
                    p.pack_b(bbuf + s * nr * kc, nr, sb + s, k0, kc, tmp);
                }
                run_block(p, kern, blk.panel_major, abuf, bbuf, row0, rows, pc, sb, sc, k0, kc);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Matrix-vector products for a few columns (ggml_tavrin_cpu_matvec).

namespace {

// Splits the output rows among the threads. Each weight row is converted to floats once and then
// multiplied with all n columns of x, summing in double and rounding to float only at the store.
// Column j of the result starts at j * m, so threads write separate elements.
void matvec_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const bool sigmoid = dst->op_params[tavrin_slots::matvec::mode.first] != 0;
    const int64_t k = w->ne[0], m = w->ne[1], n = x->ne[1];
    // The node's builder admits only F32, F16 and BF16 weights, so those are the types to be
    // converted here.
    const RowToF32 convert = row_converter(w->type, TAVRIN_CPU_ISA_SCALAR);
    std::vector<float> row((size_t)k);
    // For m = 10 and four threads the ranges are 0-2, 2-5, 5-7 and 7-10. With more threads than
    // rows some ranges are empty.
    const int64_t r0 = m * ith / nth, r1 = m * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; ++r) {
        convert((const char*)w->data + (size_t)r * w->nb[1], row.data(), k);
        for (int64_t j = 0; j < n; ++j) {
            const float* xv = (const float*)((const char*)x->data + (size_t)j * x->nb[1]);
            double acc = 0.0;
            for (int64_t i = 0; i < k; ++i) {
                acc += (double)row[(size_t)i] * (double)xv[i];
            }
            // The bias is added before the sigmoid, so the sigmoid sees the complete sum.
            if (b != nullptr) {
                acc += (double)((const float*)b->data)[r];
            }
            if (sigmoid) {
                acc = 1.0 / (1.0 + std::exp(-acc));
            }
            ((float*)dst->data)[j * m + r] = (float)acc;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matrix product with a weight matrix: A = activations, B = W^T.

namespace {

// Computes c[i][j] as the dot product of row i of a and row j of w, so the rows of w become the
// columns of B. The object only borrows its pointers, and the buffers must outlive the run.
class LinearProduct : public Product {
public:
    const float* a;
    // Counted in floats, whereas ldw is in bytes, because a row of quantised weights has no whole
    // number of bytes per element.
    int64_t lda;
    const char* w;
    size_t ldw;
    RowSource a_src, w_src;
    const float* bias;
    const float* res;
    float* c;
    int64_t ldc, n;

    void pack_a(float* dst, int mr, int64_t m0, int64_t count, int64_t k0, int64_t kc, float* tmp) const override {
        // Sized by kMaxNR but filled with up to mr pointers, so mr must not exceed kMaxNR either.
        const void* rows[kMaxNR];
        for (int64_t r = 0; r < count; r += mr) {
            const int nrows = (int)std::min<int64_t>(mr, count - r);
            for (int i = 0; i < nrows; ++i) {
                rows[i] = a + (m0 + r + i) * lda;
            }
            // Since r is a multiple of mr, r * kc is where panel r / mr starts: mr = 6, kc = 256
            // and r = 12 give 3072, two panels of 1536 floats. A short last panel still passes the
            // full mr as its width, which keeps that spacing.
            pack_rows_transposed(dst + r * kc, mr, nrows, rows, a_src, k0, kc, tmp);
        }
    }
    void pack_b(float* dst, int nr, int64_t s, int64_t k0, int64_t kc, float* tmp) const override {
        const void* rows[kMaxNR];
        // The last sliver may be narrower: n = 100 and nr = 16 leave 4 columns for s = 6.
        const int cols = (int)std::min<int64_t>(nr, n - s * nr);
        for (int j = 0; j < cols; ++j) {
            rows[j] = w + (size_t)(s * nr + j) * ldw;
        }
        pack_rows_transposed(dst, nr, cols, rows, w_src, k0, kc, tmp);
    }
    void tile(TileOut& t, int nr, int64_t m0, int64_t s) const override {
        t.c = c + m0 * ldc + s * nr;
        t.ldc = ldc;
        t.nv = (int)std::min<int64_t>(nr, n - s * nr);
        // A linear layer has one bias per output feature, which is a column here, so the per-row
        // bias stays null.
        t.bias_row = nullptr;
        t.bias_col = bias ? bias + s * nr : nullptr;
        // The residual is stepped with ldc as well, so it must have the same row spacing as the
        // output.
        t.res = res ? res + m0 * ldc + s * nr : nullptr;
        t.ldr = ldc;
        t.res_step = 1;
    }
};

LinearProduct linear_product(const KernelInfo& kern, const float* a, int64_t lda, const void* w, ggml_type wtype,
                             size_t ldw_bytes, const float* bias, const float* residual, float* c, int64_t ldc,
                             int64_t m, int64_t n, int64_t k) {
    LinearProduct p;
    p.m = m;
    p.k = k;
    // Rounded up to take in a partial last sliver. n = 0 gives no slivers, and run_product then
    // returns at once.
    p.slivers = (n + kern.nr - 1) / kern.nr;
    p.a = a;
    p.lda = lda;
    p.w = (const char*)w;
    p.ldw = ldw_bytes;
    p.a_src = row_source(GGML_TYPE_F32, kern.isa);
    p.w_src = row_source(wtype, kern.isa);
    GGML_ASSERT(p.w_src.convert != nullptr && "weight type not supported by the CPU product");
    // A quantised row can only be decoded in whole blocks; Q8_0 has 32 values per block, so k = 64
    // passes and k = 70 stops here.
    GGML_ASSERT(k % tavrin_ggml_blck_size(wtype) == 0 && "rows must hold whole quantised blocks");
    p.bias = bias;
    p.res = residual;
    p.c = c;
    p.ldc = ldc;
    p.n = n;
    return p;
}

}  // namespace

namespace {

// The type the node's weight bytes are read as.
ggml_type linear_weight_type(const ggml_tensor* node) {
    // Zero means that no type was stored on the node, and the tensor's own type counts. One-byte
    // float weights need the stored type because their tensor is declared as I8.
    const int32_t own = node->op_params[tavrin_slots::linear::wtype.first];
    return own != 0 ? (ggml_type)own : node->src[1]->type;
}

}  // namespace

// Besides computing the node, this function's address identifies it: the accessors below compare a
// node's custom function with it before they read its slots.
void linear_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    // The counter lies in the node's own parameters, so all threads working on the node share it.
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::linear::tasks.first, nth);
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t k = x->ne[0];
    // All higher dimensions of x are flattened into rows spaced k floats apart, which is why the
    // builders make x contiguous.
    const int64_t m = ggml_nrows(x);
    const int64_t n = w->ne[1];
    // The builders below pass at most three sources, so this stays null, meaning no residual,
    // unless a fourth is attached to the node later.
    const ggml_tensor* r = dst->src[3];
    const int32_t product = dst->op_params[tavrin_slots::linear::product.first];
    // INT8 applies to Q8_0 weights only. Any other weight type with this setting falls through to
    // the float product.
    if (product == TAVRIN_CPU_PRODUCT_INT8 && linear_weight_type(dst) == GGML_TYPE_Q8_0) {
        run_q8_int8_product((const float*)x->data, k, w->data, w->nb[1], b ? (const float*)b->data : nullptr,
                            r ? (const float*)r->data : nullptr, (float*)dst->data, n, m, n, k, ith, nth, &tasks);
        return;
    }
    // If the BF16 product cannot run on this machine, the node is still computed, by the float
    // product below.
    if (product == TAVRIN_CPU_PRODUCT_BF16 && bf16_product_runs()) {
        run_bf16_product((const float*)x->data, k, w->data, linear_weight_type(dst), w->nb[1],
                         b ? (const float*)b->data : nullptr, r ? (const float*)r->data : nullptr, (float*)dst->data, n,
                         m, n, k, ith, nth, &tasks);
        return;
    }
    const KernelInfo kern = pick_kernel();
    const LinearProduct p = linear_product(kern, (const float*)x->data, k, w->data, linear_weight_type(dst), w->nb[1],
                                           b ? (const float*)b->data : nullptr, r ? (const float*)r->data : nullptr,
                                           (float*)dst->data, n, m, n, k);
    run_product(p, kern, ith, nth, &tasks);
}

}  // namespace tavrin_gemm

using namespace tavrin_gemm;

extern "C" {

bool tavrin_cpu_gemm_supports_type(enum ggml_type type) {
    return tavrin_cpu_conv_supports_type(type) || type == GGML_TYPE_Q8_0 || fp8_table(type) != nullptr;
}

// lda and ldc count floats, ldw_bytes counts bytes. One call does only the share of thread ith, so
// the caller has to run every ith from 0 to nth - 1 with the same arguments to fill c.
void tavrin_cpu_gemm(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                     const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k,
                     int ith, int nth) {
    const KernelInfo kern = pick_kernel();
    run_product(linear_product(kern, a, lda, w, wtype, ldw_bytes, bias, residual, c, ldc, m, n, k), kern, ith, nth);
}

// Only BF16 depends on a runtime check. A true result for INT8 says nothing about the weight type,
// which is tested where the product is run.
bool tavrin_cpu_product_runs(enum tavrin_cpu_product product) {
    return product == TAVRIN_CPU_PRODUCT_F32 || product == TAVRIN_CPU_PRODUCT_INT8 ||
           (product == TAVRIN_CPU_PRODUCT_BF16 && bf16_product_runs());
}

const char* tavrin_cpu_product_name(enum tavrin_cpu_product product) {
    switch (product) {
        case TAVRIN_CPU_PRODUCT_BF16:
            return "bf16";
        case TAVRIN_CPU_PRODUCT_INT8:
            return "int8";
        default:
            return "f32";
    }
}

// The requested product is a preference: if the weight type or the machine does not allow it, the
// call ends up in the float product.
void tavrin_cpu_gemm_ext(const float* a, int64_t lda, const void* w, enum ggml_type wtype, size_t ldw_bytes,
                         const float* bias, const float* residual, float* c, int64_t ldc, int64_t m, int64_t n,
                         int64_t k, enum tavrin_cpu_product product, int ith, int nth) {
    if (product == TAVRIN_CPU_PRODUCT_INT8 && wtype == GGML_TYPE_Q8_0) {
        run_q8_int8_product(a, lda, w, ldw_bytes, bias, residual, c, ldc, m, n, k, ith, nth, nullptr);
        return;
    }
    if (product == TAVRIN_CPU_PRODUCT_BF16 && bf16_product_runs()) {
        // This path does not go through linear_product, so it has to make the same two checks on
        // type and row length itself.
        GGML_ASSERT(row_converter(wtype, TAVRIN_CPU_ISA_SCALAR) != nullptr &&
                    "weight type not supported by the CPU product");
        GGML_ASSERT(k % tavrin_ggml_blck_size(wtype) == 0 && "rows must hold whole quantised blocks");
        run_bf16_product(a, lda, w, wtype, ldw_bytes, bias, residual, c, ldc, m, n, k, ith, nth, nullptr);
        return;
    }
    tavrin_cpu_gemm(a, lda, w, wtype, ldw_bytes, bias, residual, c, ldc, m, n, k, ith, nth);
}

// Only records the choice. Whether the product can be used is decided by linear_op when the node
// is computed, so an unsuitable choice is accepted here and falls back there.
bool ggml_tavrin_cpu_linear_set_product(struct ggml_tensor* node, enum tavrin_cpu_product product) {
    if (tavrin_custom_op_fun(node) != linear_op) {
        return false;
    }
    node->op_params[tavrin_slots::linear::product.first] = (int32_t)product;
    return true;
}

struct ggml_tensor* ggml_tavrin_cpu_matvec(struct ggml_context* ctx, struct ggml_tensor* w, struct ggml_tensor* x,
                                           struct ggml_tensor* b, bool sigmoid) {
    // Unsuitable operands give a null result rather than an abort, so callers must test for it.
    // Contiguity matters because matvec_op addresses the bias and the output as plain arrays.
    if (w == nullptr || x == nullptr ||
        (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_BF16) || !ggml_is_contiguous(w) ||
        ggml_n_dims(w) > 2 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || ggml_n_dims(x) > 2 ||
        x->ne[0] != w->ne[0] ||
        (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != w->ne[1]))) {
        return nullptr;
    }
    ggml_tensor* args[3] = {w, x, b};
    // Without a bias only two sources are passed, and matvec_op takes the null third source as the
    // sign that there is none.
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, b != nullptr ? 3 : 2, matvec_op,
                                    GGML_N_TASKS_MAX, nullptr);
    y->op_params[tavrin_slots::matvec::mode.first] = sigmoid ? 1 : 0;
    return y;
}

// Violated requirements abort here, unlike in the fp8 variant below. The result keeps the outer
// dimensions of x and replaces its row length by the number of weight rows.
struct ggml_tensor* ggml_tavrin_cpu_linear(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                           struct ggml_tensor* b) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && tavrin_cpu_gemm_supports_type(w->type));
    GGML_ASSERT(w->ne[0] == x->ne[0] && w->ne[2] == 1 && w->ne[3] == 1 &&
                w->ne[0] % tavrin_ggml_blck_size(w->type) == 0);
    GGML_ASSERT(fp8_table(w->type) == nullptr && "one-byte float weights take ggml_tavrin_cpu_linear_fp8");
    // Elements must be packed within a row, but rows may be spaced apart, since linear_op passes
    // on w->nb[1] as the row step.
    GGML_ASSERT(w->nb[0] == tavrin_ggml_type_size(w->type));
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1]));
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);
    }
    ggml_tensor* args[3] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2, linear_op,
                          GGML_N_TASKS_MAX, nullptr);
}

// The weight's bytes arrive in an I8 tensor and wtype says how to read them. On failure the result
// is null and why, if given, receives the first requirement that was not met; on success why is
// left untouched.
struct ggml_tensor* ggml_tavrin_cpu_linear_fp8(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                               enum ggml_type wtype, struct ggml_tensor* b, const char** why) {
    const char* reason = nullptr;
    if (fp8_table(wtype) == nullptr) {
        reason = "weight type is not a one-byte float";
    } else if (w->type != GGML_TYPE_I8 || w->nb[0] != 1 || w->nb[1] != (size_t)w->ne[0]) {
        reason = "weight is not a packed I8 tensor";
    } else if (w->ne[2] != 1 || w->ne[3] != 1) {
        reason = "weight is not a matrix";
    } else if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0]) {
        reason = "input is not F32 with the weight's row length";
    } else if (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != w->ne[1])) {
        reason = "bias is not F32 with one value per output";
    }
    if (reason != nullptr) {
        if (why != nullptr) {
            *why = reason;
        }
        return nullptr;
    }
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);
    }
    ggml_tensor* args[3] = {x, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2,
                                    linear_op, GGML_N_TASKS_MAX, nullptr);
    // Without this, linear_weight_type would fall back to the tensor's type and the bytes would be
    // taken as I8.
    y->op_params[tavrin_slots::linear::wtype.first] = (int32_t)wtype;
    return y;
}

enum ggml_type ggml_tavrin_cpu_linear_weight_type(const struct ggml_tensor* node) {
    if (tavrin_custom_op_fun(node) != linear_op) {
        return TAVRIN_GGML_TYPE_NONE;
    }
    return linear_weight_type(node);
}

// When the node is not a linear one, x and w are left unwritten. The x returned is the node's
// source, which is the contiguous copy if the builder had to make one.
bool ggml_tavrin_cpu_linear_operands(const struct ggml_tensor* node, const struct ggml_tensor** x,
                                     const struct ggml_tensor** w) {
    if (tavrin_custom_op_fun(node) != linear_op) {
        return false;
    }
    *x = node->src[0];
    *w = node->src[1];
    return true;
}

}  // extern "C"
