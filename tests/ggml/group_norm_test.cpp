// The fused CPU group norm (+ affine, + SiLU) against a double-precision loop and against ggml's
// unfused chain (GROUP_NORM, MUL, ADD, SILU) on the CPU backend.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-norm.h"

using test::GraphHarness;
using test::max_abs_diff;
using test::nmse;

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

// Two-pass statistics in double over ggml's group split, then the affine and SiLU in double. With
// `pooled`, one mean and variance per group over every item.
std::vector<float> reference(const std::vector<float>& x, int64_t spatial, int64_t channels, int64_t batch,
                             const std::vector<float>& w, const std::vector<float>& b, int groups, double eps,
                             bool silu, bool pooled = false) {
    std::vector<float> y(x.size());
    const int64_t per = (channels + groups - 1) / groups;
    const int64_t stat_items = pooled ? 1 : batch, stat_span = pooled ? batch : 1;
    for (int64_t s0 = 0; s0 < stat_items; ++s0) {
        for (int64_t c0 = 0; c0 < channels; c0 += per) {
            const int64_t c1 = std::min(c0 + per, channels);
            const size_t count = (size_t)((c1 - c0) * spatial);
            double mean = 0, var = 0;
            for (int64_t n = s0; n < s0 + stat_span; ++n) {
                const size_t at = (size_t)((n * channels + c0) * spatial);
                for (size_t i = 0; i < count; ++i) {
                    mean += x[at + i];
                }
            }
            mean /= (double)(count * (size_t)stat_span);
            for (int64_t n = s0; n < s0 + stat_span; ++n) {
                const size_t at = (size_t)((n * channels + c0) * spatial);
                for (size_t i = 0; i < count; ++i) {
                    var += (x[at + i] - mean) * (x[at + i] - mean);
                }
            }
            var /= (double)(count * (size_t)stat_span);
            for (int64_t n = s0; n < s0 + stat_span; ++n) {
                for (int64_t c = c0; c < c1; ++c) {
                    for (int64_t s = 0; s < spatial; ++s) {
                        const size_t i = (size_t)((n * channels + c) * spatial + s);
                        double v = (x[i] - mean) / std::sqrt(var + eps);
                        if (!w.empty()) {
                            v = v * w[(size_t)c] + b[(size_t)c];
                        }
                        y[i] = (float)(silu ? v / (1.0 + std::exp(-v)) : v);
                    }
                }
            }
        }
    }
    return y;
}

bool is_custom(const ggml_tensor* t) {
    return t->op == GGML_OP_CUSTOM;
}

}  // namespace

// Shapes with spatial tails the vector loop does not cover, channel counts the groups do not
// divide (ggml's split leaves a short last group), batches, affine on and off, SiLU on and off, in
// place and not, on 1 to 8 threads.
TEST(CpuGroupNorm, MatchesTheLoopAndGgmlsUnfusedChain) {
    struct Case {
        int64_t w, h, c, n;
        int groups;
        bool affine, silu, inplace;
    };
    const Case cases[] = {
        {8, 8, 32, 1, 32, true, true, false},  {7, 5, 12, 2, 4, true, true, true},
        {17, 3, 10, 3, 4, true, false, false}, {16, 16, 64, 2, 32, false, true, true},
        {1, 1, 6, 2, 3, false, false, false},  {33, 9, 9, 1, 2, true, true, true},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3, 8}) {
            const int64_t spatial = k.w * k.h;
            const size_t total = (size_t)(spatial * k.c * k.n);
            const std::vector<float> xv = random_values(total, 11, 0.3f, 2.0f);
            const std::vector<float> wv = k.affine ? random_values((size_t)k.c, 12, 1.0f, 0.5f) : std::vector<float>{};
            const std::vector<float> bv = k.affine ? random_values((size_t)k.c, 13, 0.0f, 0.5f) : std::vector<float>{};
            GraphHarness h(nullptr, threads);
            auto run = [&](bool cpu) {
                h.reset();
                ggml_tensor* x = h.input(xv, k.w, k.h, k.c, k.n);
                ggml_tensor* w = k.affine ? h.input(wv, k.c) : nullptr;
                ggml_tensor* b = k.affine ? h.input(bv, k.c) : nullptr;
                // In place, x is a computed tensor (an input's own buffer is not the allocator's).
                if (k.inplace) {
                    x = ggml_scale(h.ctx(), x, 1.0f);
                }
                ggml_tensor* y = ggml_ext_group_norm(h.ctx(), x, w, b, k.groups, 1e-6f, k.silu, cpu, k.inplace);
                EXPECT_EQ(is_custom(y), cpu);
                return h.compute(y);
            };
            const std::vector<float> got = run(true);
            const std::vector<float> ggml_ref = run(false);
            const std::vector<float> want = reference(xv, spatial, k.c, k.n, wv, bv, k.groups, 1e-6, k.silu);
            const std::string where = std::to_string(k.w) + "x" + std::to_string(k.h) + "x" + std::to_string(k.c) +
                                      "x" + std::to_string(k.n) + " groups " + std::to_string(k.groups) + " threads " +
                                      std::to_string(threads);
            EXPECT_LT(max_abs_diff(got, want), 2e-6) << where;
            EXPECT_LT(max_abs_diff(ggml_ref, want), 2e-5) << where;
            EXPECT_LT(nmse(got, ggml_ref), 1e-12) << where;
        }
    }
}

// Statistics over all items together (the frames of a video laid out as the batch, each frame's
// offset different so per-item statistics would differ): the loop pooled over the items, the same
// bits on any thread count, in place and not.
TEST(CpuGroupNorm, PooledStatisticsSpanEveryItem) {
    struct Case {
        int64_t w, h, c, n;
        int groups;
        bool affine, silu, inplace;
    };
    const Case cases[] = {
        {8, 6, 64, 5, 32, true, true, false},
        {7, 5, 12, 3, 4, true, false, true},
        {3, 3, 10, 2, 4, false, true, false},
    };
    for (const Case& k : cases) {
        const int64_t spatial = k.w * k.h;
        std::vector<float> xv = random_values((size_t)(spatial * k.c * k.n), 31, 0.0f, 1.5f);
        for (size_t i = 0; i < xv.size(); ++i) {
            xv[i] += 0.7f * (float)(i / (size_t)(spatial * k.c));
        }
        const std::vector<float> wv = k.affine ? random_values((size_t)k.c, 32, 1.0f, 0.5f) : std::vector<float>{};
        const std::vector<float> bv = k.affine ? random_values((size_t)k.c, 33, 0.0f, 0.5f) : std::vector<float>{};
        const std::vector<float> want = reference(xv, spatial, k.c, k.n, wv, bv, k.groups, 1e-5, k.silu, true);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            GraphHarness h(nullptr, threads);
            ggml_tensor* x = h.input(xv, k.w, k.h, k.c, k.n);
            ggml_tensor* w = k.affine ? h.input(wv, k.c) : nullptr;
            ggml_tensor* b = k.affine ? h.input(bv, k.c) : nullptr;
            if (k.inplace) {
                x = ggml_scale(h.ctx(), x, 1.0f);
            }
            const std::vector<float> got =
                h.compute(ggml_tavrin_cpu_group_norm_pooled(h.ctx(), x, w, b, k.groups, 1e-5f, k.silu, k.inplace));
            EXPECT_LT(max_abs_diff(got, want), 2e-6) << k.c << "x" << k.n << " threads " << threads;
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(got, first) << "threads " << threads;
            }
        }
    }
}

// A group far from zero (mean 1000, spread 0.01): statistics from float sums of squares would
// cancel to noise. Extreme affine values drive SiLU to both ends (exp overflows and underflows).
TEST(CpuGroupNorm, KeepsPrecisionOffCentreAndAtTheEndsOfSilu) {
    const int64_t spatial = 37, channels = 8, batch = 1;
    const int groups = 2;
    const std::vector<float> xv = random_values((size_t)(spatial * channels), 21, 1000.0f, 0.01f);
    const std::vector<float> ones(channels, 1.0f), zeros(channels, 0.0f);
    std::vector<float> y(xv.size());
    tavrin_cpu_group_norm(xv.data(), y.data(), spatial, channels, batch, ones.data(), zeros.data(), groups, 1e-6f,
                          false, 0, 1);
    EXPECT_LT(max_abs_diff(y, reference(xv, spatial, channels, batch, ones, zeros, groups, 1e-6, false)), 1e-3);

    const std::vector<float> wide = {200.0f, -200.0f, 60.0f, -60.0f, 95.0f, -95.0f, 1e-3f, 0.0f};
    const std::vector<float> shift = {0.0f, 0.0f, 30.0f, -30.0f, 0.0f, 0.0f, 0.0f, -1e4f};
    const std::vector<float> xs = random_values((size_t)(spatial * channels), 22);
    tavrin_cpu_group_norm(xs.data(), y.data(), spatial, channels, batch, wide.data(), shift.data(), groups, 1e-6f, true,
                          0, 1);
    const std::vector<float> want = reference(xs, spatial, channels, batch, wide, shift, groups, 1e-6, true);
    for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_TRUE(std::isfinite(y[i])) << i;
        ASSERT_NEAR(y[i], want[i], 1e-6 + 1e-6 * std::fabs(want[i])) << i;
    }
}

// The fused operation only where it applies: more than two dimensions, contiguous F32.
TEST(CpuGroupNorm, OtherShapesKeepGgmlsOperations) {
    GraphHarness h;
    ggml_tensor* w = h.input(random_values(8, 1), 8);
    ggml_tensor* b = h.input(random_values(8, 2), 8);
    ggml_tensor* flat = h.input(random_values(64, 3), 8, 8);
    EXPECT_FALSE(is_custom(ggml_ext_group_norm(h.ctx(), flat, w, b, 4, 1e-6f, false, true)));
    ggml_tensor* x = h.input(random_values(4 * 4 * 8, 4), 4, 4, 8, 1);
    ggml_tensor* strided = ggml_permute(h.ctx(), x, 1, 0, 2, 3);
    EXPECT_FALSE(is_custom(ggml_ext_group_norm(h.ctx(), strided, w, b, 4, 1e-6f, false, true)));
    EXPECT_TRUE(is_custom(ggml_ext_group_norm(h.ctx(), x, w, b, 4, 1e-6f, false, true)));
}
