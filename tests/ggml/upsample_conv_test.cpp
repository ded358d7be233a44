// The convolution of a nearest 2x upsampling with the upsampling folded into the CPU kernel's
// patch gather, against a double loop over the enlarged input and against ggml's upscale followed
// by its convolution.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "core/graph/ggml_extend.h"

using test::GraphHarness;
using test::nmse;

using test::random_values;

// Odd extents, batches, asymmetric padding and a 1x1 kernel; F32 kernels, bias fused.
TEST(CpuUpsampleConv, MatchesTheLoopAndGgmlsUpscaleThenConvolution) {
    struct Case {
        int64_t iw, ih, ic, batch, k, oc;
        int p0, p1;
    };
    const Case cases[] = {
        {13, 9, 16, 2, 3, 24, 1, 1},
        {10, 7, 32, 1, 3, 16, 0, 2},
        {16, 12, 32, 1, 1, 48, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<float> xv = random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 1);
        const std::vector<float> wv = random_values((size_t)(c.k * c.k * c.ic * c.oc), 2);
        const std::vector<float> bv = random_values((size_t)c.oc, 3);
        GraphHarness h(nullptr, 3);
        auto run = [&](bool cpu, int64_t ne[4]) {
            h.reset();
            ggml_tensor* x = h.input(xv, c.iw, c.ih, c.ic, c.batch);
            ggml_tensor* w = h.input(wv, c.k, c.k, c.ic, c.oc);
            ggml_tensor* b = h.input(bv, c.oc);
            ggml_tensor* y = ggml_ext_upsample_conv_2d(h.ctx(), x, w, b, c.p0, c.p1, 1.0f, false, false, false, cpu);
            // Folded: the convolution reads the stored input itself, with no upscale before it.
            EXPECT_EQ(y->op == GGML_OP_CUSTOM && test::find_op(y, GGML_OP_UPSCALE) == nullptr, cpu);
            for (int d = 0; d < 4; ++d) {
                ne[d] = y->ne[d];
            }
            return h.compute(y);
        };
        int64_t ne[4], ne_ref[4];
        const std::vector<float> got = run(true, ne);
        const std::vector<float> ref = run(false, ne_ref);
        for (int d = 0; d < 4; ++d) {
            ASSERT_EQ(ne[d], ne_ref[d]) << "dim " << d;
        }
        // The enlarged input is W2 = 2 * iw wide; out = W2 + 2p - k + 1.
        const int64_t w2 = 2 * c.iw, h2 = 2 * c.ih;
        const int64_t ow = w2 + 2 * c.p0 - c.k + 1, oh = h2 + 2 * c.p1 - c.k + 1;
        ASSERT_EQ(ne[0], ow);
        ASSERT_EQ(ne[1], oh);
        std::vector<float> want;
        for (int64_t n = 0; n < c.batch; ++n) {
            for (int64_t o = 0; o < c.oc; ++o) {
                for (int64_t r = 0; r < oh; ++r) {
                    for (int64_t col = 0; col < ow; ++col) {
                        double s = bv[(size_t)o];
                        for (int64_t i = 0; i < c.ic; ++i) {
                            for (int64_t kh = 0; kh < c.k; ++kh) {
                                for (int64_t kw = 0; kw < c.k; ++kw) {
                                    const int64_t y = r + kh - c.p1, x = col + kw - c.p0;
                                    if (y < 0 || y >= h2 || x < 0 || x >= w2) {
                                        continue;
                                    }
                                    const float v = xv[(size_t)(((n * c.ic + i) * c.ih + y / 2) * c.iw + x / 2)];
                                    s += (double)v * wv[(size_t)(((o * c.ic + i) * c.k + kh) * c.k + kw)];
                                }
                            }
                        }
                        want.push_back((float)s);
                    }
                }
            }
        }
        const std::string where = std::to_string(c.iw) + "x" + std::to_string(c.ih) + " kernel " + std::to_string(c.k);
        // The larger cases take the Winograd form: a few float roundings more than the direct sum.
        EXPECT_LT(nmse(got, want), 3e-11) << where;
        // ggml's convolution rounds its input to F16.
        EXPECT_LT(nmse(ref, want), 1e-6) << where;
    }
}
