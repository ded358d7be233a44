// The CPU 3-D convolution in its Winograd forms against a double loop over the padded video: time
// padding with zeros and with the edge frames, spatial padding with zeros and by reflection, one and
// three temporal taps, F32 and F16 kernels, bands of tile rows, slivers straddling frames; the same
// bits on any thread count, and a residual in the store giving the bits of the separate addition.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "ggml-tavrin-cpu-conv.h"

using test::GraphHarness;
using test::nmse;
using test::random_values;

namespace {

struct Case {
    const char* what;
    int64_t w, h, ic, t, oc, kt;
    int pt0, pt1;
    bool replicate;
    int p;
    bool reflect;
    bool f16;
    int64_t band_rows;  // 0: as the budget chooses
};

// y[o][t][r][c] = b[o] + sum over i, k, kh, kw of w[o][i][k][kh][kw] x[i][frame][row][col] with the
// case's padding; x [W, H, IC, T] and the kernel in torch order [OC, IC, KT, 3, 3].
std::vector<float> reference(const Case& c, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& b, int64_t* t_out) {
    *t_out = c.t + c.pt0 + c.pt1 - c.kt + 1;
    const int64_t ow = c.w + 2 * c.p - 2, oh = c.h + 2 * c.p - 2;
    const auto index = [&](int64_t i, int64_t n) -> int64_t {
        if (i >= 0 && i < n) {
            return i;
        }
        if (!c.reflect) {
            return -1;
        }
        return n == 1 ? 0 : i < 0 ? -i : 2 * (n - 1) - i;
    };
    std::vector<float> y;
    for (int64_t t = 0; t < *t_out; ++t) {
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t r = 0; r < oh; ++r) {
                for (int64_t col = 0; col < ow; ++col) {
                    double s = b[(size_t)o];
                    for (int64_t k = 0; k < c.kt; ++k) {
                        int64_t f = t - c.pt0 + k;
                        if (f < 0 || f >= c.t) {
                            if (!c.replicate) {
                                continue;
                            }
                            f = f < 0 ? 0 : c.t - 1;
                        }
                        for (int64_t i = 0; i < c.ic; ++i) {
                            for (int64_t kh = 0; kh < 3; ++kh) {
                                const int64_t yy = index(r + kh - c.p, c.h);
                                if (yy < 0) {
                                    continue;
                                }
                                for (int64_t kw = 0; kw < 3; ++kw) {
                                    const int64_t xx = index(col + kw - c.p, c.w);
                                    if (xx < 0) {
                                        continue;
                                    }
                                    s += (double)x[(size_t)(((f * c.ic + i) * c.h + yy) * c.w + xx)] *
                                         w[(size_t)((((o * c.ic + i) * c.kt + k) * 3 + kh) * 3 + kw)];
                                }
                            }
                        }
                    }
                    y.push_back((float)s);
                }
            }
        }
    }
    return y;
}

std::vector<float> half_rounded(std::vector<float> v) {
    for (float& x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

}  // namespace

// Every instruction family the processor runs (AVX-512 reads slivers that straddle two blocks of the
// transformed input in place, AVX2 and the portable kernel gather them).
TEST(CpuConv3d, MatchesTheLoopOverThePaddedVideo) {
    const Case cases[] = {
        {"zeros in time and space (the latent upsampler)", 13, 9, 16, 3, 24, 3, 1, 1, false, 1, false, false, 0},
        {"causal: two copies of the first frame", 16, 16, 16, 4, 16, 3, 2, 0, true, 1, false, true, 0},
        {"edge frames both ends, reflection", 11, 7, 32, 5, 16, 3, 1, 1, true, 1, true, false, 0},
        {"no time padding, F(2x2) tiles", 8, 8, 16, 6, 32, 3, 0, 0, false, 1, false, false, 0},
        {"one frame", 17, 17, 16, 1, 16, 3, 1, 1, false, 1, false, true, 0},
        {"one temporal tap, reflection on a side of one pixel", 1, 9, 16, 16, 16, 1, 0, 0, false, 1, true, false, 0},
        {"bands of two tile rows", 20, 21, 16, 3, 24, 3, 1, 1, false, 1, false, true, 2},
        {"bands of one row, edge frames", 12, 13, 16, 2, 16, 3, 1, 1, true, 1, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> xv = random_values((size_t)(c.w * c.h * c.ic * c.t), 11);
        std::vector<float> wv = random_values((size_t)(9 * c.kt * c.ic * c.oc), 12, -0.2f, 0.2f);
        const std::vector<float> bv = random_values((size_t)c.oc, 13);
        if (c.f16) {
            wv = half_rounded(wv);
        }
        int64_t t_out = 0;
        const std::vector<float> want = reference(c, xv, wv, bv, &t_out);
        tavrin_cpu_conv_winograd_band_rows(c.band_rows);
        for (tavrin_cpu_isa isa : {TAVRIN_CPU_ISA_AVX512, TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_SCALAR}) {
            if (!tavrin_cpu_isa_supported(isa)) {
                continue;
            }
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            SCOPED_TRACE(tavrin_cpu_isa_name(isa));
            std::vector<float> first;
            for (int threads : {1, 3, 8}) {
                GraphHarness h(nullptr, threads);
                ggml_tensor* x = h.input(xv, c.w, c.h, c.ic, c.t);
                ggml_tensor* w;
                if (c.f16) {
                    std::vector<ggml_fp16_t> half(wv.size());
                    ggml_fp32_to_fp16_row(wv.data(), half.data(), (int64_t)wv.size());
                    w = h.input_raw(GGML_TYPE_F16, half.data(), half.size() * 2, 3, 3, c.kt, c.ic * c.oc);
                } else {
                    w = h.input(wv, 3, 3, c.kt, c.ic * c.oc);
                }
                ggml_tensor* b = h.input(bv, c.oc);
                ggml_tensor* y = ggml_tavrin_cpu_conv_3d(h.ctx(), x, w, b, c.pt0, c.pt1, c.replicate, c.p, c.reflect);
                ASSERT_NE(y, nullptr);
                ASSERT_EQ(y->ne[3], t_out);
                const std::vector<float> got = h.compute(y);
                EXPECT_LT(nmse(got, want), 1e-11) << "threads " << threads;
                if (first.empty()) {
                    first = got;
                } else {
                    EXPECT_EQ(got, first) << "threads " << threads;
                }
            }
        }
        ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO));
        tavrin_cpu_conv_winograd_band_rows(0);
    }
}

// A residual joins the store (whole and in bands): the bits of the convolution and a separate
// ggml_add.
TEST(CpuConv3d, ResidualInTheStoreGivesTheBitsOfTheSeparateAddition) {
    for (int64_t band_rows : {0, 2}) {
        SCOPED_TRACE(band_rows);
        tavrin_cpu_conv_winograd_band_rows(band_rows);
        const std::vector<float> xv = random_values(16 * 12 * 16 * 3, 21);
        const std::vector<float> wv = random_values(27 * 16 * 16, 22, -0.2f, 0.2f);
        const std::vector<float> rv = random_values(16 * 12 * 16 * 3, 23);
        GraphHarness h(nullptr, 4);
        auto run = [&](bool fused) {
            h.reset();
            ggml_tensor* x = h.input(xv, 16, 12, 16, 3);
            ggml_tensor* w = h.input(wv, 3, 3, 3, 256);
            ggml_tensor* r = h.input(rv, 16, 12, 16, 3);
            ggml_tensor* y = ggml_tavrin_cpu_conv_3d(h.ctx(), x, w, nullptr, 1, 1, false, 1, false);
            EXPECT_NE(y, nullptr);
            ggml_tensor* sum = fused ? ggml_tavrin_cpu_add_residual(h.ctx(), y, r) : ggml_add(h.ctx(), y, r);
            EXPECT_NE(sum, nullptr);
            return h.compute(sum);
        };
        EXPECT_EQ(run(true), run(false));
        tavrin_cpu_conv_winograd_band_rows(0);
    }
}

// Where no Winograd form pays the builder declines and the caller keeps its per-tap convolutions.
TEST(CpuConv3d, DeclinesWhatItCannotRun) {
    GraphHarness h;
    ggml_tensor* x = h.input(random_values(8 * 8 * 8 * 2, 1), 8, 8, 8, 2);
    ggml_tensor* narrow = h.input(random_values(27 * 8 * 16, 2), 3, 3, 3, 8 * 16);
    EXPECT_EQ(ggml_tavrin_cpu_conv_3d(h.ctx(), x, narrow, nullptr, 1, 1, false, 1, false), nullptr);
    ggml_tensor* x16 = h.input(random_values(4 * 4 * 16 * 2, 3), 4, 4, 16, 2);
    ggml_tensor* w16 = h.input(random_values(27 * 16 * 16, 4), 3, 3, 3, 16 * 16);
    // 4 tiles of 2x2 in each of two frames: too few.
    EXPECT_EQ(ggml_tavrin_cpu_conv_3d(h.ctx(), x16, w16, nullptr, 1, 1, false, 1, false), nullptr);
    // Reflection needs a padding of one; more frames of kernel than of padded video.
    ggml_tensor* big = h.input(random_values(32 * 32 * 16 * 2, 5), 32, 32, 16, 2);
    EXPECT_EQ(ggml_tavrin_cpu_conv_3d(h.ctx(), big, w16, nullptr, 1, 1, false, 2, true), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_conv_3d(h.ctx(), big, w16, nullptr, 0, 0, false, 1, false), nullptr);
    // Frames of padding past a kernel's reach (output frames of zeros alone).
    EXPECT_EQ(ggml_tavrin_cpu_conv_3d(h.ctx(), big, w16, nullptr, 3, 0, false, 1, false), nullptr);
    EXPECT_NE(ggml_tavrin_cpu_conv_3d(h.ctx(), big, w16, nullptr, 0, 1, false, 1, false), nullptr);
}

// The convolution of carried frames followed by a tile's own: the bits of the concatenation and
// ggml_tavrin_cpu_conv_3d, whether x is computed straight after the carried frames (a node of its
// own, here a scale, whose values another reader still sees) or is an input and so concatenated; a
// residual fused into its banded store; and, below the 64 tiles ggml_tavrin_cpu_conv_3d asks for,
// the loop over the joined video (F(2x2) on one frame of 8x8).
TEST(CpuConv3d, CarriedFramesBeforeTheTile) {
    struct After {
        const char* what;
        int64_t w, h, carried, t;
        int pt1;
        bool computed;      // x a computed node (placed after the carried frames) or an input
        int64_t band_rows;  // 0: as the budget chooses
        bool residual;
    };
    const After cases[] = {
        {"causal, x placed after the carried frames", 16, 12, 2, 3, 0, true, 0, false},
        {"causal, x an input: concatenated", 16, 12, 2, 3, 0, false, 0, false},
        {"one carried frame, edge frame behind, bands", 20, 21, 1, 2, 1, true, 2, false},
        {"banded with a residual in the store", 16, 12, 2, 2, 0, true, 2, true},
        {"one frame of 8x8: 16 tiles of 2x2", 8, 8, 2, 1, 0, true, 0, false},
    };
    const int64_t ic = 16, oc = 16;
    for (const After& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_cpu_conv_winograd_band_rows(c.band_rows);
        const int64_t frame = c.w * c.h * ic;
        const std::vector<float> cv = random_values((size_t)(frame * c.carried), 31);
        const std::vector<float> xv = random_values((size_t)(frame * c.t), 32);
        const std::vector<float> wv = random_values((size_t)(27 * ic * oc), 33, -0.2f, 0.2f);
        const std::vector<float> bv = random_values((size_t)oc, 34);
        const int64_t t_out = c.carried + c.t + c.pt1 - 2;
        const std::vector<float> rv = random_values((size_t)(c.w * c.h * oc * t_out), 35);
        GraphHarness h(nullptr, 4);
        // joined: carried then x, through the new operation or the concatenation.
        auto run = [&](bool joined, ggml_tensor** x_node, std::vector<float>* x_seen) {
            h.reset();
            ggml_tensor* carried = h.input(cv, c.w, c.h, ic, c.carried);
            ggml_tensor* x = h.input(xv, c.w, c.h, ic, c.t);
            if (c.computed) {
                x = ggml_scale(h.ctx(), x, 0.5f);
            }
            ggml_tensor* w = h.input(wv, 3, 3, 3, ic * oc);
            ggml_tensor* b = h.input(bv, oc);
            ggml_tensor* y = joined ? ggml_tavrin_cpu_conv_3d_after(h.ctx(), carried, x, w, b, 0, c.pt1, true, 1, true)
                                    : ggml_tavrin_cpu_conv_3d(h.ctx(), ggml_concat(h.ctx(), carried, x, 3), w, b, 0,
                                                              c.pt1, true, 1, true);
            if (y == nullptr) {
                return std::vector<float>{};
            }
            EXPECT_EQ(y->ne[3], t_out);
            if (c.residual) {
                y = ggml_tavrin_cpu_add_residual(h.ctx(), y, h.input(rv, c.w, c.h, oc, t_out));
                EXPECT_NE(y, nullptr);
            }
            ggml_tensor* seen = ggml_scale(h.ctx(), x, 2.0f);
            *x_node = x;
            const std::vector<float> out = h.compute(y, {seen});
            x_seen->resize((size_t)ggml_nelements(seen));
            ggml_backend_tensor_get(seen, x_seen->data(), 0, x_seen->size() * sizeof(float));
            return out;
        };
        ggml_tensor* x_node = nullptr;
        std::vector<float> x_seen;
        const std::vector<float> got = run(true, &x_node, &x_seen);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(x_node->view_src != nullptr, c.computed) << "x computed after the carried frames";
        std::vector<float> x_want = xv;  // 2 x, x = xv / 2 when computed
        for (float& v : x_want) {
            v = c.computed ? v : 2.0f * v;
        }
        EXPECT_EQ(x_seen, x_want) << "x as its other reader sees it";
        std::vector<float> concat_seen;
        const std::vector<float> concatenated = run(false, &x_node, &concat_seen);
        if (!concatenated.empty()) {
            EXPECT_EQ(got, concatenated);
        }
        // The joined video against the loop (no residual there: the case with one is compared above).
        std::vector<float> video = cv;
        for (float v : xv) {
            video.push_back(c.computed ? 0.5f * v : v);
        }
        const Case loop{c.what, c.w, c.h, ic, c.carried + c.t, oc, 3, 0, c.pt1, true, 1, true, false, 0};
        int64_t loop_frames = 0;
        std::vector<float> want = reference(loop, video, wv, bv, &loop_frames);
        if (c.residual) {
            for (size_t i = 0; i < want.size(); ++i) {
                want[i] += rv[i];
            }
        }
        EXPECT_LT(nmse(got, want), 1e-11);
        tavrin_cpu_conv_winograd_band_rows(0);
    }
}
