// The snake activations, the alias-free snake activation and the transposed convolution's
// overlap-add of the audio vocoders on the CPU backend: sin^2 against std::sin in double precision,
// the graph operations against double-precision loops written from their definitions (replicate
// padding, the transposed convolution, the snake, the strided low-pass) across tile boundaries,
// strided input rows and F16 filters, and the same bits for every instruction family and thread
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/graph_harness.h"
#include "ggml-tavrin-cpu-audio.h"
#include "kernel_test_support.h"

namespace {

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

double snake_ref(double x, double a, double b, double eps) {
    const double s = std::sin(a * x);
    return x + s * s / (b + eps);
}

// The alias-free activation of one row from its definition, in double precision.
std::vector<double> antialias_ref(const float* x, int64_t T, const float* up, const float* down, double a, double b,
                                  double eps) {
    const auto at = [&](int64_t i) { return (double)x[std::clamp<int64_t>(i, 0, T - 1)]; };
    // replicate pad 5, transposed convolution at stride 2 (length 2 (T + 10 - 1) + 12), times 2.
    const int64_t padded = T + 10, full = 2 * (padded - 1) + 12;
    std::vector<double> u(full, 0.0);
    for (int64_t j = 0; j < padded; ++j) {
        for (int k = 0; k < 12; ++k) {
            u[2 * j + k] += 2.0 * at(j - 5) * up[k];
        }
    }
    std::vector<double> s(2 * T);
    for (int64_t i = 0; i < 2 * T; ++i) {
        s[i] = snake_ref(u[i + 15], a, b, eps);
    }
    std::vector<double> y(T, 0.0);
    for (int64_t n = 0; n < T; ++n) {
        for (int k = 0; k < 12; ++k) {
            y[n] += down[k] * s[std::clamp<int64_t>(2 * n + k - 5, 0, 2 * T - 1)];
        }
    }
    return y;
}

TEST(CpuAudio, Sin2MatchesStdSin) {
    std::vector<float> t;
    for (float v = -1000.0f; v <= 1000.0f; v += 0.0173f) {
        t.push_back(v);
    }
    for (float v = -1e5f; v <= 1e5f; v += 37.1f) {
        t.push_back(v);
    }
    // Around the reduction's seams (odd multiples of pi / 4).
    for (int k = -2000; k <= 2000; k += 3) {
        const float seam = (float)(k * 0.78539816339744831);
        t.insert(t.end(), {std::nextafter(seam, -1e9f), seam, std::nextafter(seam, 1e9f)});
    }
    double worst = 0.0;
    for (float v : t) {
        const double s = std::sin((double)v);
        worst = std::max(worst, std::fabs(tavrin_cpu_sin2(v) - s * s));
    }
    EXPECT_LT(worst, 3e-7);
}

// Both operations on a strided view (rows 3 floats apart from their end), every family and thread
// count giving the same bits, against the double loops.
TEST(CpuAudio, OperationsMatchTheirDefinitions) {
    test::IsaGuard guard;
    constexpr int64_t kC = 3, kN = 2, kGap = 3;
    const float eps = 1e-9f;
    for (int64_t T : {1, 2, 3, 7, 16, 17, 1023, 1024, 1025, 2500}) {
        for (ggml_type down_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE("T " + std::to_string(T) + (down_type == GGML_TYPE_F16 ? ", F16 filter" : ""));
            const std::vector<float> xs = uniform((size_t)((T + kGap) * kC * kN), 1, -4.0f, 4.0f);
            const std::vector<float> alpha = uniform(kC, 2, -0.5f, 0.5f), beta = uniform(kC, 3, -0.5f, 0.5f);
            const std::vector<float> up = uniform(12, 4, -0.2f, 0.4f);
            std::vector<float> down = uniform(12, 5, -0.2f, 0.4f);
            std::vector<ggml_fp16_t> down16(12);
            for (int k = 0; k < 12; ++k) {
                down16[k] = ggml_fp32_to_fp16(down[k]);
                if (down_type == GGML_TYPE_F16) {
                    down[k] = ggml_fp16_to_fp32(down16[k]);
                }
            }
            std::vector<float> first_snake, first_act;
            for (tavrin_cpu_isa isa : test::supported_isas()) {
                ASSERT_TRUE(tavrin_cpu_force_isa(isa));
                for (int threads : {1, 3, 8}) {
                    // One graph per operation (a harness frees its buffers after each compute).
                    const auto run = [&](bool antialias) {
                        test::GraphHarness h(nullptr, threads);
                        ggml_tensor* whole = h.input(xs, T + kGap, kC, kN);
                        ggml_tensor* x = ggml_view_3d(h.ctx(), whole, T, kC, kN, whole->nb[1], whole->nb[2], 0);
                        ggml_tensor* a = h.input(alpha, kC);
                        ggml_tensor* b = h.input(beta, kC);
                        if (!antialias) {
                            return h.compute(ggml_tavrin_cpu_snake(h.ctx(), x, a, b, eps, true));
                        }
                        ggml_tensor* f_up = h.input(up, 12, 1, 1);
                        ggml_tensor* f_down = down_type == GGML_TYPE_F16
                                                  ? h.input_raw(GGML_TYPE_F16, down16.data(), 24, 12, 1, 1)
                                                  : h.input(down, 12, 1, 1);
                        return h.compute(ggml_tavrin_cpu_antialias_snake(h.ctx(), x, f_up, f_down, a, b, eps));
                    };
                    const std::vector<float> got_snake = run(false);
                    const std::vector<float> got_act = run(true);
                    if (first_snake.empty()) {
                        first_snake = got_snake;
                        first_act = got_act;
                    } else {
                        EXPECT_EQ(0, std::memcmp(first_snake.data(), got_snake.data(), got_snake.size() * 4))
                            << "snake, isa " << isa << ", threads " << threads;
                        EXPECT_EQ(0, std::memcmp(first_act.data(), got_act.data(), got_act.size() * 4))
                            << "alias-free, isa " << isa << ", threads " << threads;
                    }
                }
            }
            double worst_snake = 0.0, worst_act = 0.0, range = 0.0;
            for (int64_t r = 0; r < kC * kN; ++r) {
                const int64_t c = r % kC;
                const float* row = xs.data() + r * (T + kGap);
                const double av = std::exp((double)alpha[c]), bv = std::exp((double)beta[c]);
                const std::vector<double> want = antialias_ref(row, T, up.data(), down.data(), av, bv, eps);
                for (int64_t i = 0; i < T; ++i) {
                    worst_snake =
                        std::max(worst_snake, std::fabs(first_snake[r * T + i] - snake_ref(row[i], av, bv, eps)));
                    worst_act = std::max(worst_act, std::fabs(first_act[r * T + i] - want[i]));
                    range = std::max(range, std::fabs(want[i]));
                }
            }
            EXPECT_LT(worst_snake, 4e-6);
            EXPECT_LT(worst_act, 2e-6 * std::max(1.0, range));
        }
    }
}

// The overlap-add of a transposed convolution against the double loop of conv_transpose1d, for the
// vocoders' geometries (kernel minus stride odd and even, padding at both ends), with and without
// a bias, on 1 and 3 threads.
TEST(CpuAudio, Col2ImIsTheTransposedConvolutionsOverlapAdd) {
    struct Case {
        int kernel, stride, padding;
        int64_t t;
    };
    constexpr int64_t kC = 5;
    for (const Case& g : {Case{9, 5, 2, 7}, Case{4, 2, 1, 6}, Case{12, 6, 3, 5}, Case{11, 5, 3, 4}, Case{1, 1, 0, 3}}) {
        for (bool with_bias : {false, true}) {
            SCOPED_TRACE("kernel " + std::to_string(g.kernel) + " stride " + std::to_string(g.stride));
            const int64_t n = kC * g.kernel;
            const std::vector<float> cols = uniform((size_t)(n * g.t), 8, -1.0f, 1.0f);
            const std::vector<float> bias = uniform(kC, 9, -0.5f, 0.5f);
            const int64_t L = (g.t - 1) * g.stride + g.kernel - 2 * g.padding;
            std::vector<double> want((size_t)(L * kC), 0.0);
            for (int64_t co = 0; co < kC; ++co) {
                for (int64_t i = 0; i < L; ++i) {
                    want[co * L + i] = with_bias ? bias[co] : 0.0;
                }
                for (int64_t t = 0; t < g.t; ++t) {
                    for (int k = 0; k < g.kernel; ++k) {
                        const int64_t at = t * g.stride + k - g.padding;
                        if (at >= 0 && at < L) {
                            want[co * L + at] += cols[t * n + co * g.kernel + k];
                        }
                    }
                }
            }
            for (int threads : {1, 3}) {
                test::GraphHarness h(nullptr, threads);
                ggml_tensor* b = with_bias ? h.input(bias, kC) : nullptr;
                ggml_tensor* y =
                    ggml_tavrin_cpu_col2im_1d(h.ctx(), h.input(cols, n, g.t), b, kC, g.kernel, g.stride, g.padding);
                ASSERT_EQ(y->ne[0], L);
                const std::vector<float> got = h.compute(y);
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_NEAR(got[i], want[i], 1e-6) << i;
                }
            }
        }
    }
}

// The plain snake (alpha as stored, b = a).
TEST(CpuAudio, PlainSnakeUsesAlphaForBoth) {
    const std::vector<float> xs = uniform(2 * 40, 7, -20.0f, 20.0f);
    const std::vector<float> alpha = {0.7f, 1.3f};
    test::GraphHarness h;
    const std::vector<float> got =
        h.compute(ggml_tavrin_cpu_snake(h.ctx(), h.input(xs, 40, 2), h.input(alpha, 2), nullptr, 1e-9f, false));
    for (size_t i = 0; i < xs.size(); ++i) {
        const double a = alpha[i / 40];
        EXPECT_NEAR(got[i], snake_ref(xs[i], a, a, 1e-9), 4e-6) << i;
    }
}

}  // namespace
