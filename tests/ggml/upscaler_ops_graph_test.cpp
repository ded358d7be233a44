// The depthwise convolution, Mish, channel layer norm and concatenation helpers on the CPU backend: the program's
// own kernels (cpu_gemm) against ggml's paths for the same graph.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-norm.h"

using test::GraphHarness;
using test::nmse;

using test::random_values;

namespace {

bool has_op(const ggml_tensor* t, ggml_op op) {
    std::vector<const ggml_tensor*> todo = {t};
    while (!todo.empty()) {
        const ggml_tensor* n = todo.back();
        todo.pop_back();
        if (n == nullptr) {
            continue;
        }
        if (n->op == op) {
            return true;
        }
        for (const ggml_tensor* s : n->src) {
            todo.push_back(s);
        }
    }
    return false;
}

}  // namespace

// A channel slice of a batch-2 tensor (a strided view) through ggml_ext_conv_2d_dw: kernels 3 and
// 7, odd sizes, padding at and beside the radius, 1 to 8 threads; against ggml_conv_2d_dw_direct.
TEST(CpuUpscalerOpsGraph, DepthwiseMatchesGgml) {
    struct Case {
        int64_t w, h, c, k;
        int pad, dil;
    };
    for (const Case t :
         {Case{23, 9, 5, 3, 1, 1}, Case{31, 14, 4, 7, 3, 1}, Case{18, 11, 3, 7, 2, 1}, Case{20, 15, 2, 3, 2, 2}}) {
        for (int threads : {1, 3, 8}) {
            GraphHarness h(nullptr, threads);
            const int64_t total_c = t.c + 3, n = 2;
            const std::vector<float> xv = random_values((size_t)(t.w * t.h * total_c * n), 1);
            const std::vector<float> wv = random_values((size_t)(t.k * t.k * t.c), 2);
            const std::vector<float> bv = random_values((size_t)t.c, 3);
            auto run = [&](bool own) {
                h.reset();
                ggml_tensor* all = h.input(xv, t.w, t.h, total_c, n);
                ggml_tensor* x = ggml_ext_slice(h.ctx(), all, 2, 2, 2 + t.c, false);
                ggml_tensor* w = h.input(wv, t.k, t.k, 1, t.c);
                ggml_tensor* b = h.input(bv, t.c);
                ggml_tensor* y = ggml_ext_conv_2d_dw(h.ctx(), x, w, b, 1, 1, t.pad, t.pad, t.dil, t.dil, own);
                EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
                return h.compute(y);
            };
            const std::vector<float> got = run(true), want = run(false);
            EXPECT_LT(nmse(got, want), 1e-12) << "k " << t.k << " threads " << threads;
        }
    }
}

// Mish with no gate, a gate, and a gate in two parts, and the layer norm over channels of a permuted input, against
// ggml's softplus / tanh / mul and its permuted layer norm.
TEST(CpuUpscalerOpsGraph, MishAndChannelNormMatchGgml) {
    for (int threads : {1, 4}) {
        GraphHarness h(nullptr, threads);
        const int64_t w = 37, hh = 6, c = 5, n = 2;
        const std::vector<float> xv = random_values((size_t)(w * hh * c * n), 4, -8.0f, 8.0f);
        const std::vector<float> gv = random_values(xv.size(), 5);
        const std::vector<float> wv = random_values((size_t)c, 6), bv = random_values((size_t)c, 7);
        // Gate parts: none, whole, or channels 0..1 and 2..4 of a batch-2 tensor (strided views).
        for (int gate_parts : {0, 1, 2}) {
            auto run = [&](bool own) {
                h.reset();
                ggml_tensor* x = h.input(xv, w, hh, c, n);
                ggml_tensor* gates = h.input(gv, w, hh, c, n);
                ggml_tensor* g = gate_parts == 0   ? nullptr
                                 : gate_parts == 1 ? gates
                                                   : ggml_ext_slice(h.ctx(), gates, 2, 0, 2, false);
                ggml_tensor* tail = gate_parts == 2 ? ggml_ext_slice(h.ctx(), gates, 2, 2, c, false) : nullptr;
                ggml_tensor* y = ggml_ext_mish(h.ctx(), x, g, tail, own);
                EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
                EXPECT_EQ(has_op(y, GGML_OP_CONCAT), !own && gate_parts == 2);
                return h.compute(y);
            };
            EXPECT_LT(nmse(run(true), run(false)), 1e-12) << "gate parts " << gate_parts << " threads " << threads;
        }
        auto norm = [&](bool own) {
            h.reset();
            // Stored [W, C, H, N]; the permute gives [W, H, C, N] with strided channels.
            ggml_tensor* xs = h.input(xv, w, c, hh, n);
            ggml_tensor* x = ggml_permute(h.ctx(), xs, 0, 2, 1, 3);
            ggml_tensor* y = ggml_ext_channel_layer_norm(h.ctx(), x, h.input(wv, c), h.input(bv, c), 1e-6f, own);
            EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
            return h.compute(y);
        };
        EXPECT_LT(nmse(norm(true), norm(false)), 1e-12) << "threads " << threads;
    }
}

namespace {

enum class Layout { packed, gapped, permuted };

// An F32 tensor of sizes ne laid out as asked: packed; a view of a wider tensor with a gap after
// every row and an offset; or stored with dimensions 1 and 2 swapped and permuted back (rows of a
// plane not adjacent).
ggml_tensor* laid_out(GraphHarness& h, Layout layout, const int64_t (&ne)[4], uint32_t seed) {
    switch (layout) {
        case Layout::packed:
            return h.input(random_values((size_t)(ne[0] * ne[1] * ne[2] * ne[3]), seed), ne[0], ne[1], ne[2], ne[3]);
        case Layout::gapped: {
            ggml_tensor* w = h.input(random_values((size_t)((ne[0] + 3) * ne[1] * ne[2] * ne[3]), seed), ne[0] + 3,
                                     ne[1], ne[2], ne[3]);
            return ggml_view_4d(h.ctx(), w, ne[0], ne[1], ne[2], ne[3], w->nb[1], w->nb[2], w->nb[3], sizeof(float));
        }
        case Layout::permuted: {
            ggml_tensor* s =
                h.input(random_values((size_t)(ne[0] * ne[1] * ne[2] * ne[3]), seed), ne[0], ne[2], ne[1], ne[3]);
            return ggml_permute(h.ctx(), s, 0, 2, 1, 3);
        }
    }
    return nullptr;
}

}  // namespace

// Concatenation along every dimension of operands with odd sizes, packed, gapped or permuted, on
// 1 to 7 threads (more threads than rows in some): exactly ggml_concat's values.
TEST(CpuUpscalerOpsGraph, ConcatEqualsGgml) {
    struct Case {
        int dim;
        int64_t a[4];
        int64_t b_len;  // b's size along dim; its other sizes are a's
        Layout la, lb;
    };
    const Case cases[] = {
        {0, {5, 3, 2, 3}, 7, Layout::packed, Layout::gapped},
        {0, {1, 4, 3, 1}, 2, Layout::permuted, Layout::packed},
        {1, {37, 11, 1, 1}, 6, Layout::gapped, Layout::gapped},
        {1, {9, 5, 3, 2}, 4, Layout::permuted, Layout::packed},
        {2, {13, 7, 3, 2}, 4, Layout::gapped, Layout::permuted},
        {2, {33, 1, 3, 1}, 2, Layout::packed, Layout::packed},
        {3, {11, 3, 5, 2}, 3, Layout::packed, Layout::gapped},
        {3, {6, 2, 3, 1}, 1, Layout::permuted, Layout::permuted},
    };
    for (const Case& t : cases) {
        int64_t b_ne[4] = {t.a[0], t.a[1], t.a[2], t.a[3]};
        b_ne[t.dim] = t.b_len;
        for (int threads : {1, 4, 7}) {
            GraphHarness h(nullptr, threads);
            auto run = [&](bool own) {
                h.reset();
                ggml_tensor* a = laid_out(h, t.la, t.a, 10);
                ggml_tensor* b = laid_out(h, t.lb, b_ne, 11);
                ggml_tensor* y = ggml_ext_concat(h.ctx(), a, b, t.dim, own);
                EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
                EXPECT_EQ(has_op(y, GGML_OP_CONCAT), !own);
                EXPECT_TRUE(ggml_is_contiguous(y));
                EXPECT_EQ(y->ne[t.dim], t.a[t.dim] + t.b_len);
                return h.compute(y);
            };
            const std::vector<float> got = run(true), want = run(false);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                << "dim " << t.dim << " a " << t.a[0] << "x" << t.a[1] << "x" << t.a[2] << "x" << t.a[3] << " threads "
                << threads;
        }
    }
}

// What the row copies cannot take goes to ggml_concat, even on the CPU path: F16 operands, rows
// that are not unit-stride (a transposed view), an empty operand.
TEST(CpuUpscalerOpsGraph, ConcatFallsBackToGgml) {
    GraphHarness h(nullptr, 3);
    const std::vector<float> v = random_values(8 * 6, 12);
    struct Case {
        const char* what;
        std::function<ggml_tensor*(ggml_context*, ggml_tensor*)> make;
        int dim;
    };
    const Case cases[] = {
        {"F16", [](ggml_context* c, ggml_tensor* x) { return ggml_cast(c, x, GGML_TYPE_F16); }, 1},
        {"transposed", [](ggml_context* c, ggml_tensor* x) { return ggml_transpose(c, x); }, 0},
        {"empty", [](ggml_context* c, ggml_tensor* x) { return ggml_view_2d(c, x, 8, 0, x->nb[1], 0); }, 1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        h.reset();
        ggml_tensor* a = t.make(h.ctx(), h.input(v, 8, 6));
        ggml_tensor* b = t.make(h.ctx(), h.input(v, 8, 6));
        ggml_tensor* y = ggml_ext_concat(h.ctx(), a, b, t.dim, true);
        EXPECT_EQ(y->op, GGML_OP_CONCAT);
    }
}
