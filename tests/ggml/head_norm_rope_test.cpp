// The fused head norm and partial rotation of queries and keys against a double-precision loop of
// the formula, on every instruction family this machine runs, over strided views of a fused q/k/v
// product, with the same bits for 1 to 5 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "ggml-tavrin-cpu-rope.h"
#include "kernel_test_support.h"

using test::GraphHarness;
using test::max_abs_diff;

namespace {

std::vector<float> random_values(size_t n, uint32_t seed, float offset = 0.0f, float spread = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, spread);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = offset + dist(gen);
    }
    return v;
}

// Rotation matrices (cos, -sin, sin, cos) of angles drawn per token and frequency.
std::vector<float> rotation_table(int64_t r, int64_t tokens, uint32_t seed) {
    const std::vector<float> angle = random_values((size_t)(r * tokens), seed, 0.0f, 3.0f);
    std::vector<float> pe;
    for (float a : angle) {
        pe.insert(pe.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return pe;
}

// Head h of token l is row (h, l) of x [stride, H, L] (values 0 .. d - 1); the result [d, L, H].
std::vector<float> reference(const std::vector<float>& x, int64_t stride, int64_t d, int64_t heads, int64_t tokens,
                             const std::vector<float>& w, const std::vector<float>& pe, int64_t r, double eps) {
    std::vector<float> y((size_t)(d * heads * tokens));
    for (int64_t l = 0; l < tokens; ++l) {
        for (int64_t h = 0; h < heads; ++h) {
            const float* v = x.data() + (l * heads + h) * stride;
            double ss = 0;
            for (int64_t j = 0; j < d; ++j) {
                ss += (double)v[j] * v[j];
            }
            std::vector<double> u((size_t)d);
            for (int64_t j = 0; j < d; ++j) {
                u[(size_t)j] = v[j] / std::sqrt(ss / (double)d + eps) * (w.empty() ? 1.0 : w[(size_t)j]);
            }
            float* out = y.data() + (h * tokens + l) * d;
            for (int64_t j = 0; j < d; ++j) {
                out[j] = (float)u[(size_t)j];
            }
            for (int64_t j = 0; j < r; ++j) {
                const double c = pe[(size_t)(4 * (l * r + j))], s = pe[(size_t)(4 * (l * r + j) + 2)];
                out[j] = (float)(u[(size_t)j] * c - u[(size_t)(j + r)] * s);
                out[j + r] = (float)(u[(size_t)j] * s + u[(size_t)(j + r)] * c);
            }
        }
    }
    return y;
}

}  // namespace

// Heads of 64 with 48 rotated (the video autoencoder's decoder), of 128 with 96 and a weight (the
// MiniMax-H3 network), a whole head rotated, a head width with a tail past the 16 lanes, no
// rotation; as the rows of q, k or v inside a fused [3 D, H, L] product.
TEST(CpuHeadNormRope, MatchesTheFormulaOnEveryFamilyAndThreadCount) {
    struct Case {
        int64_t d, heads, tokens, r;
        bool weight;
        int part;  // 0 q, 1 k, 2 v of the fused product
    };
    const Case cases[] = {
        {64, 3, 7, 24, false, 0}, {128, 2, 5, 48, true, 1}, {32, 4, 3, 16, true, 2},
        {40, 2, 6, 12, false, 1}, {16, 3, 4, 0, true, 0},
    };
    test::IsaGuard guard;
    for (const Case& k : cases) {
        const int64_t stride = 3 * k.d;
        const std::vector<float> xv = random_values((size_t)(stride * k.heads * k.tokens), 31, 0.2f, 1.5f);
        const std::vector<float> wv = k.weight ? random_values((size_t)k.d, 32, 1.0f, 0.3f) : std::vector<float>{};
        const std::vector<float> pe = rotation_table(k.r, k.tokens, 33);
        std::vector<float> shifted(xv.begin() + k.part * k.d, xv.end());
        const std::vector<float> want = reference(shifted, stride, k.d, k.heads, k.tokens, wv, pe, k.r, 1e-5);
        std::vector<float> first;
        for (tavrin_cpu_isa isa : test::supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            for (int threads : {1, 2, 5}) {
                const std::string where = "d " + std::to_string(k.d) + " r " + std::to_string(k.r) + " isa " +
                                          std::to_string((int)isa) + " threads " + std::to_string(threads);
                GraphHarness h(nullptr, threads);
                ggml_tensor* qkv = h.input(xv, stride, k.heads, k.tokens, 1);
                ggml_tensor* x = ggml_view_4d(h.ctx(), qkv, k.d, k.heads, k.tokens, 1, qkv->nb[1], qkv->nb[2],
                                              qkv->nb[3], (size_t)(k.part * k.d) * sizeof(float));
                ggml_tensor* w = k.weight ? h.input(wv, k.d) : nullptr;
                ggml_tensor* t = k.r > 0 ? h.input(pe, 2, 2, k.r, k.tokens) : nullptr;
                ggml_tensor* y = ggml_tavrin_cpu_head_norm_rope(h.ctx(), x, w, t, 1e-5f);
                ASSERT_NE(y, nullptr) << where;
                EXPECT_EQ(y->ne[0], k.d);
                EXPECT_EQ(y->ne[1], k.tokens);
                EXPECT_EQ(y->ne[2], k.heads);
                const std::vector<float> got = h.compute(y);
                EXPECT_LT(max_abs_diff(got, want), 2e-6) << where;
                if (first.empty()) {
                    first = got;
                } else {
                    EXPECT_EQ(got, first) << where;
                }
            }
        }
    }
}

// Operands the operation does not take give no node.
TEST(CpuHeadNormRope, RefusesOtherForms) {
    GraphHarness h;
    ggml_tensor* x = h.input(std::vector<float>(64 * 2 * 3), 64, 2, 3, 1);
    ggml_tensor* pe = h.input(std::vector<float>(4 * 40 * 3), 2, 2, 40, 3);      // 80 rotated of 64
    ggml_tensor* short_pe = h.input(std::vector<float>(4 * 8 * 2), 2, 2, 8, 2);  // 2 tokens, not 3
    ggml_tensor* w = h.input(std::vector<float>(32), 32);
    EXPECT_EQ(ggml_tavrin_cpu_head_norm_rope(h.ctx(), x, nullptr, pe, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_head_norm_rope(h.ctx(), x, nullptr, short_pe, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_head_norm_rope(h.ctx(), x, w, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_head_norm_rope(h.ctx(), ggml_transpose(h.ctx(), x), nullptr, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_head_norm_rope(h.ctx(), x, nullptr, nullptr, -1.0f), nullptr);
}
