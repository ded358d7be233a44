// The depthwise convolution, Mish and channel layer norm helpers on the CPU backend: the program's
// own kernels (cpu_gemm) against ggml's paths for the same graph.
#include <gtest/gtest.h>

#include <cstring>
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

// Token concatenation (dimension 1) of a token range of one tensor and a tensor whose rows are
// gapped (its first columns): exactly ggml_concat's values.
TEST(CpuUpscalerOpsGraph, TokenConcatEqualsGgml) {
    const int64_t d = 37, la = 11, lb = 6;
    const std::vector<float> av = random_values((size_t)(d * (la + 4)), 10);
    const std::vector<float> bv = random_values((size_t)((d + 3) * lb), 11);
    for (int threads : {1, 5}) {
        GraphHarness h_(nullptr, threads);
        auto run = [&](bool own) {
            h_.reset();
            ggml_tensor* as = h_.input(av, d, la + 4);
            ggml_tensor* a = ggml_view_2d(h_.ctx(), as, d, la, as->nb[1], 2 * as->nb[1]);
            ggml_tensor* bs = h_.input(bv, d + 3, lb);
            ggml_tensor* b = ggml_view_2d(h_.ctx(), bs, d, lb, bs->nb[1], 0);
            ggml_tensor* y = ggml_ext_concat_tokens(h_.ctx(), a, b, own);
            EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
            EXPECT_EQ(y->ne[0], d);
            EXPECT_EQ(y->ne[1], la + lb);
            return h_.compute(y);
        };
        const std::vector<float> got = run(true), want = run(false);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "threads " << threads;
    }
}

// Channel concatenation of a strided channel slice (batch 2) and a permuted tensor with gapped
// rows: exactly ggml_concat's values.
TEST(CpuUpscalerOpsGraph, ChannelConcatEqualsGgml) {
    const int64_t w = 13, h = 7, ca = 3, cb = 4, n = 2;
    const std::vector<float> av = random_values((size_t)(w * h * (ca + 2) * n), 8);
    const std::vector<float> bv = random_values((size_t)(w * h * cb * n), 9);
    for (int threads : {1, 5}) {
        GraphHarness h_(nullptr, threads);
        auto run = [&](bool own) {
            h_.reset();
            ggml_tensor* a = ggml_ext_slice(h_.ctx(), h_.input(av, w, h, ca + 2, n), 2, 1, 1 + ca, false);
            // Stored [W, C, H, N]: rows of one channel are not packed after the permute.
            ggml_tensor* b = ggml_permute(h_.ctx(), h_.input(bv, w, cb, h, n), 0, 2, 1, 3);
            ggml_tensor* y = ggml_ext_concat_channels(h_.ctx(), a, b, own);
            EXPECT_EQ(has_op(y, GGML_OP_CUSTOM), own);
            return h_.compute(y);
        };
        const std::vector<float> got = run(true), want = run(false);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "threads " << threads;
    }
}
