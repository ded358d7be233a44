// The fused LayerNorm and GEGLU operations against double-precision loops and against the chains
// of ggml nodes they replace, on the CPU backend; and the kernels' vector exp against std::exp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/graph_harness.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-norm.h"

using test::GraphHarness;

namespace {

std::vector<float> normal_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

bool is_custom(const ggml_tensor* t) {
    return t->op == GGML_OP_CUSTOM;
}

double gelu_tanh_ref(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

TEST(CpuElementwise, VectorExpMatchesStdExp) {
    std::vector<float> x;
    for (float v = -87.0f; v <= 88.0f; v += 0.0137f) {
        x.push_back(v);
    }
    // Around the reduction's seams (multiples of ln 2 / 2) and 0.
    for (int k = -120; k <= 120; ++k) {
        const float seam = static_cast<float>(k * 0.34657359027997264);
        x.insert(x.end(), {std::nextafter(seam, -1e9f), seam, std::nextafter(seam, 1e9f)});
    }
    x.insert(x.end(), {0.0f, -0.0f, 1e-8f, -1e-8f});
    x.push_back(1.0f);  // an odd length leaves a partial vector at the end
    std::vector<float> y(x.size());
    tavrin_cpu_vec_exp(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(static_cast<double>(x[i]));
        worst = std::max(worst, std::fabs(y[i] - want) / want);
    }
    EXPECT_LT(worst, 4e-7);  // about 3 units in the last place

    // Far below the range: exactly 0 (masked scores rely on it); far above: +inf.
    const float inf = std::numeric_limits<float>::infinity();
    // 200 would wrap an exponent built from integer bits; +inf itself stays +inf.
    const std::vector<float> edge = {-87.5f, -100.0f, -1e30f, -inf, 89.0f, 200.0f, 1e30f, inf};
    std::vector<float> ey(edge.size());
    tavrin_cpu_vec_exp(edge.data(), ey.data(), static_cast<int64_t>(edge.size()));
    for (size_t i = 0; i < edge.size(); ++i) {
        EXPECT_EQ(ey[i], edge[i] < 0.0f ? 0.0f : inf) << edge[i];
    }
}

// The attention's exp for scores less their maximum: within 5e-7 of std::exp where the weights
// matter (x > -16), 1.5e-6 down to the cut, and exactly 0 below it, for -inf and for NaN.
TEST(CpuElementwise, SoftmaxExpMatchesStdExp) {
    std::vector<float> x;
    for (float v = -87.29f; v <= 0.0f; v += 0.00731f) {
        x.push_back(v);
    }
    for (int k = -250; k <= 0; ++k) {  // around the reduction's seams (odd multiples of ln 2 / 2)
        const float seam = static_cast<float>((k - 0.5) * 0.6931471805599453);
        if (seam > -87.3f) {
            x.insert(x.end(), {std::nextafter(seam, -1e9f), seam, std::nextafter(seam, 1e9f)});
        }
    }
    x.insert(x.end(), {0.0f, -0.0f, -1e-8f, -87.3f});
    std::vector<float> y(x.size());
    tavrin_cpu_vec_softmax_exp(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double near = 0.0, far = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(static_cast<double>(x[i]));
        const double err = std::fabs(y[i] - want) / want;
        double& worst = x[i] > -16.0f ? near : far;
        worst = std::max(worst, err);
        EXPECT_GE(y[i], 1.17549435e-38f) << x[i];  // never a subnormal weight
    }
    EXPECT_LT(near, 5e-7);
    EXPECT_LT(far, 1.5e-6);

    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> edge = {-87.31f, -100.0f, -1e30f, -inf, std::nanf("")};
    std::vector<float> ey(edge.size(), 1.0f);
    tavrin_cpu_vec_softmax_exp(edge.data(), ey.data(), static_cast<int64_t>(edge.size()));
    for (size_t i = 0; i < edge.size(); ++i) {
        EXPECT_EQ(ey[i], 0.0f) << edge[i];
    }
}

// The blocked transposing copy against ggml's copy of the transposed view: the same values, for
// sides that are and are not multiples of the block, several planes and thread counts.
TEST(CpuElementwiseGraph, TransposeEqualsGgmlsCopy) {
    struct Shape {
        int64_t a, b, p2, p3;
    };
    for (const Shape& s : {Shape{37, 70, 3, 2}, Shape{64, 32, 1, 1}, Shape{1, 5, 1, 1}, Shape{33, 1, 2, 1}}) {
        for (int threads : {1, 3, 8}) {
            GraphHarness h(nullptr, threads);
            const std::vector<float> xv = normal_values((size_t)(s.a * s.b * s.p2 * s.p3), 7, 1.0f);
            auto run = [&](bool ours) {
                h.reset();
                ggml_tensor* x = h.input(xv, s.a, s.b, s.p2, s.p3);
                ggml_tensor* y = ggml_ext_transpose_cont(h.ctx(), x, ours);
                EXPECT_EQ(is_custom(y), ours);
                EXPECT_EQ(y->ne[0], s.b);
                EXPECT_EQ(y->ne[1], s.a);
                return h.compute(y);
            };
            EXPECT_EQ(run(true), run(false)) << s.a << "x" << s.b << ", " << threads << " threads";
        }
    }
}

// GEGLU of the projection's output [2 D, tokens, batch]: the fused node against the double loop
// (tight), against ggml's chunk + GELU + MUL (whose GELU reads a half-precision table, hence the
// looser bound), and the same values on any thread count. D = 44 leaves a partial vector per row
// for 8 and 16 lanes; the gates reach far into both tails of the GELU.
TEST(CpuElementwiseGraph, GegluMatchesTheLoopAndGgmlsChain) {
    const int64_t d = 44, tokens = 9, batch = 2;
    std::vector<float> hv = normal_values((size_t)(2 * d * tokens * batch), 7, 3.0f);
    const float extremes[] = {-40.0f, -12.0f, -9.99f, 9.99f, 12.0f, 40.0f, 0.0f};
    for (size_t i = 0; i < std::size(extremes); ++i) {
        hv[(size_t)d + 3 * i] = extremes[i];  // gates of the first row
    }
    std::vector<std::vector<float>> fused;
    for (int threads : {1, 3}) {
        GraphHarness h(nullptr, threads);
        auto run = [&](bool cpu_fused) {
            h.reset();
            ggml_tensor* y = ggml_ext_geglu(h.ctx(), h.input(hv, 2 * d, tokens, batch), cpu_fused);
            EXPECT_EQ(is_custom(y), cpu_fused);
            EXPECT_EQ(y->ne[0], d);
            EXPECT_EQ(y->ne[1], tokens);
            EXPECT_EQ(y->ne[2], batch);
            return h.compute(y);
        };
        const std::vector<float> got = run(true);
        const std::vector<float> ggml = run(false);
        ASSERT_EQ(got.size(), (size_t)(d * tokens * batch));
        ASSERT_EQ(ggml.size(), got.size());
        for (int64_t r = 0; r < tokens * batch; ++r) {
            for (int64_t i = 0; i < d; ++i) {
                const double a = hv[(size_t)(r * 2 * d + i)], g = hv[(size_t)(r * 2 * d + d + i)];
                const double want = a * gelu_tanh_ref(g);
                const size_t at = (size_t)(r * d + i);
                EXPECT_NEAR(got[at], want, 1e-6 * (1.0 + std::fabs(want))) << "row " << r << " col " << i;
                EXPECT_NEAR(got[at], ggml[at], 1e-2 * (1.0 + std::fabs(a))) << "row " << r << " col " << i;
            }
        }
        fused.push_back(got);
    }
    EXPECT_EQ(fused[0], fused[1]);
}

// GELU in F32: the fused node and the chain of ggml's tanh, multiplies and adds against the double
// loop (both tight, where ggml's GELU reads a half-precision table), the same values on any thread
// count; rows of 21 leave partial vectors, the inputs reach far into both tails.
TEST(CpuElementwiseGraph, GeluF32MatchesTheLoop) {
    const int64_t d = 21, rows = 6;
    std::vector<float> xv = normal_values((size_t)(d * rows), 11, 3.0f);
    const float extremes[] = {-40.0f, -12.0f, -9.99f, 9.99f, 12.0f, 40.0f, 0.0f};
    std::copy(std::begin(extremes), std::end(extremes), xv.begin());
    std::vector<std::vector<float>> fused;
    for (int threads : {1, 3}) {
        GraphHarness h(nullptr, threads);
        for (bool cpu_fused : {true, false}) {
            h.reset();
            ggml_tensor* y = ggml_ext_gelu_f32(h.ctx(), h.input(xv, d, rows), cpu_fused);
            EXPECT_EQ(is_custom(y), cpu_fused);
            const std::vector<float> got = h.compute(y);
            ASSERT_EQ(got.size(), xv.size());
            for (size_t i = 0; i < xv.size(); ++i) {
                const double want = gelu_tanh_ref(xv[i]);
                EXPECT_NEAR(got[i], want, 1e-6 * (1.0 + std::fabs(want))) << (cpu_fused ? "fused " : "chain ") << i;
            }
            if (cpu_fused) {
                fused.push_back(got);
            }
        }
    }
    EXPECT_EQ(fused[0], fused[1]);
}

// LayerNorm with weight and bias over rows of 37 and 320 channels, one row far off zero with a
// small spread (a float mean would cost it digits), against the double loop and ggml's
// NORM + MUL + ADD, through a permuted (strided) input.
TEST(CpuElementwiseGraph, LayerNormMatchesTheLoopAndGgmlsChain) {
    for (int64_t c : {37, 320}) {
        const int64_t a = 5, b = 3;  // rows [c, a, b] after the permute
        std::vector<float> xv = normal_values((size_t)(c * a * b), 11, 2.0f);
        for (int64_t i = 0; i < c; ++i) {
            xv[(size_t)i] = 1000.0f + 0.01f * xv[(size_t)i];
        }
        const std::vector<float> wv = normal_values((size_t)c, 12, 1.0f);
        const std::vector<float> bv = normal_values((size_t)c, 13, 1.0f);
        const float eps = 1e-5f;
        GraphHarness h(nullptr, 3);
        auto run = [&](bool cpu_fused) {
            h.reset();
            ggml_tensor* xs = h.input(xv, c, b, a);  // stored [c, b, a]
            ggml_tensor* x = ggml_permute(h.ctx(), xs, 0, 2, 1, 3);
            ggml_tensor* y = ggml_ext_layer_norm(h.ctx(), x, h.input(wv, c), h.input(bv, c), eps, cpu_fused);
            EXPECT_EQ(is_custom(y), cpu_fused);
            return h.compute(y);
        };
        const std::vector<float> got = run(true);
        const std::vector<float> ggml = run(false);
        ASSERT_EQ(got.size(), xv.size());
        for (int64_t i2 = 0; i2 < b; ++i2) {
            for (int64_t i1 = 0; i1 < a; ++i1) {
                const float* row = xv.data() + (i1 * b + i2) * c;  // stored [c, b, a]
                double mean = 0.0, var = 0.0;
                for (int64_t i = 0; i < c; ++i) {
                    mean += row[i];
                }
                mean /= (double)c;
                for (int64_t i = 0; i < c; ++i) {
                    var += (row[i] - mean) * (row[i] - mean);
                }
                var /= (double)c;
                for (int64_t i = 0; i < c; ++i) {
                    const double want = (row[i] - mean) / std::sqrt(var + eps) * wv[(size_t)i] + bv[(size_t)i];
                    const size_t at = (size_t)((i2 * a + i1) * c + i);
                    EXPECT_NEAR(got[at], want, 2e-5 * (1.0 + std::fabs(want)))
                        << "c " << c << " row " << i1 << "," << i2;
                    if (i1 != 0 || i2 != 0) {  // ggml centres the off-zero row with a float mean
                        EXPECT_NEAR(got[at], ggml[at], 2e-5 * (1.0 + std::fabs(want)));
                    }
                }
            }
        }
    }
}

// The modulated LayerNorm and the gated residual of the DiT blocks, x [c, tokens, items] with per-item
// scale, shift and gate rows taken from a wider modulation row (items apart by more than c): the
// norm against the double loop, the gated residual equal to ggml's MUL + ADD chain, both the same
// bytes on 1, 3 and 4 threads. One row sits far off zero with a small spread. Reach: the loop with
// item 0's rows for every item misses the fused norm by far more than the bound.
TEST(CpuElementwiseGraph, ModulatedNormAndGatedResidualMatchTheLoop) {
    struct Case {
        int64_t c, tokens, items;
    };
    for (const Case& k : {Case{37, 5, 2}, Case{320, 7, 3}, Case{64, 1, 1}}) {
        const int64_t c = k.c, L = k.tokens, N = k.items, row = 3 * c;  // a modulation row of 3 parts
        std::vector<float> xv = normal_values((size_t)(c * L * N), 21, 2.0f);
        for (int64_t i = 0; i < c; ++i) {
            xv[(size_t)i] = 500.0f + 0.01f * xv[(size_t)i];
        }
        const std::vector<float> uv = normal_values(xv.size(), 22, 1.0f);
        const std::vector<float> mv = normal_values((size_t)(row * N), 23, 0.7f);  // [3 c, N]
        const float eps = 1e-6f;
        auto run = [&](int threads, bool cpu_fused) {
            GraphHarness h(nullptr, threads);
            ggml_tensor* x = h.input(xv, c, L, N);
            ggml_tensor* u = h.input(uv, c, L, N);
            ggml_tensor* m = h.input(mv, row, N);
            auto part = [&](int i) { return ggml_view_2d(h.ctx(), m, c, N, m->nb[1], (size_t)i * c * sizeof(float)); };
            ggml_tensor* y = ggml_ext_layer_norm_modulated(h.ctx(), x, part(1), part(0), eps, cpu_fused);
            ggml_tensor* g = ggml_ext_gated_add(h.ctx(), x, u, part(2), cpu_fused);
            if (cpu_fused && N > 1) {  // the parts are strided views: the fused nodes read them in place
                EXPECT_TRUE(is_custom(y));
                EXPECT_TRUE(is_custom(g));
            }
            return h.compute(ggml_concat(h.ctx(), y, g, 3));  // the norm's values, then the residual's
        };
        const std::vector<float> got = run(3, true);
        ASSERT_EQ(got.size(), 2 * xv.size());
        for (int threads : {1, 4}) {
            EXPECT_EQ(run(threads, true), got) << "c " << c << ", threads " << threads;
        }
        double worst = 0.0, wrong_item = 0.0;
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t t = 0; t < L; ++t) {
                const float* xr = xv.data() + (n * L + t) * c;
                double mean = 0.0, var = 0.0;
                for (int64_t i = 0; i < c; ++i) {
                    mean += xr[i];
                }
                mean /= (double)c;
                for (int64_t i = 0; i < c; ++i) {
                    var += (xr[i] - mean) * (xr[i] - mean);
                }
                const double inv = 1.0 / std::sqrt(var / (double)c + eps);
                for (int64_t i = 0; i < c; ++i) {
                    const double norm = (xr[i] - mean) * inv;
                    auto want = [&](int64_t item) {
                        return norm * (1.0 + mv[(size_t)(item * row + c + i)]) + mv[(size_t)(item * row + i)];
                    };
                    const size_t at = (size_t)((n * L + t) * c + i);
                    const double err = std::fabs(got[at] - want(n)) / (1.0 + std::fabs(want(n)));
                    worst = std::max(worst, err);
                    wrong_item = std::max(wrong_item, std::fabs(got[at] - want(0)) / (1.0 + std::fabs(want(0))));
                }
            }
        }
        EXPECT_LT(worst, 2e-6) << "c " << c;
        if (N > 1) {
            EXPECT_GT(wrong_item, 1e-2) << "c " << c;
        }
        // The gated residual: the same values as ggml's chain; the norm within the bound of it.
        const std::vector<float> chain = run(3, false);
        for (size_t i = 0; i < xv.size(); ++i) {
            EXPECT_EQ(got[xv.size() + i], chain[xv.size() + i]) << "c " << c << " at " << i;
            if (i >= (size_t)c) {  // ggml centres the off-zero row with a float mean
                EXPECT_NEAR(got[i], chain[i], 2e-5 * (1.0 + std::fabs(chain[i]))) << "c " << c << " at " << i;
            }
        }
    }
}

// Forms the fused nodes do not take fall back to ggml's chains (or are refused outright).
TEST(CpuElementwiseGraph, OtherFormsKeepGgmlsChains) {
    GraphHarness h;
    ggml_context* ctx = h.ctx();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* w_short = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    ggml_tensor* w_f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    ggml_tensor* x_f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 2);
    ggml_tensor* odd = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 7, 2);
    ggml_tensor* cols = ggml_transpose(ctx, x);  // elements not adjacent within a row

    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, x, w_short, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, x, w_f16, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, x_f16, w, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, cols, nullptr, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, x, nullptr, w, 1e-5f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm(ctx, x, w, nullptr, std::numeric_limits<float>::quiet_NaN()), nullptr);
    EXPECT_NE(ggml_tavrin_cpu_layer_norm(ctx, x, w, w, 1e-5f), nullptr);
    EXPECT_FALSE(is_custom(ggml_ext_layer_norm(ctx, x, w_f16, nullptr, 1e-5f, true)));
    EXPECT_FALSE(is_custom(ggml_ext_layer_norm(ctx, x, nullptr, nullptr, 1e-5f, true)));

    ggml_tensor* mod = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);
    ggml_tensor* mod_wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);  // two items for x's one
    EXPECT_NE(ggml_tavrin_cpu_layer_norm_modulated(ctx, x, mod, mod, 1e-6f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm_modulated(ctx, x, mod_wide, mod, 1e-6f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm_modulated(ctx, x_f16, mod, mod, 1e-6f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm_modulated(ctx, cols, mod, mod, 1e-6f), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_layer_norm_modulated(ctx, x, mod, mod, std::numeric_limits<float>::quiet_NaN()), nullptr);
    EXPECT_NE(ggml_tavrin_cpu_gated_add(ctx, x, x, mod), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_gated_add(ctx, x, odd, mod), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_gated_add(ctx, x, x, mod_wide), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_gated_add(ctx, x_f16, x_f16, mod), nullptr);
    EXPECT_FALSE(is_custom(ggml_ext_gated_add(ctx, x, x, mod, false)));

    EXPECT_EQ(ggml_tavrin_cpu_geglu(ctx, odd), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_geglu(ctx, x_f16), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_geglu(ctx, cols), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_geglu(ctx, nullptr), nullptr);
    EXPECT_FALSE(is_custom(ggml_ext_geglu(ctx, x_f16, true)));
}

}  // namespace
