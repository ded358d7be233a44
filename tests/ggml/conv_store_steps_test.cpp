// The steps the CPU convolutions take over from the nodes after them: GELU in the store of a
// convolution and of a depthwise convolution, a gain per channel and item with a residual, the
// input scaled per channel and item as the product reads it, and the channel layer norm modulated
// per item; and the small reductions beside them (the mean of every plane, matrix-vector products
// of conditioning vectors). Through the graph helpers (ggml_extend.h) on every instruction family
// and 1 or 3 threads, against double loops written from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "core/graph/ggml_extend.h"
#include "kernel_test_support.h"

using test::GraphHarness;
using test::random_values;

namespace {

double gelu_ref(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

bool has_op(ggml_tensor* t, ggml_op op) {
    return test::find_op(t, op) != nullptr;
}

// Largest |got - want| relative to the largest |want|.
double rel_max(const std::vector<float>& got, const std::vector<double>& want) {
    EXPECT_EQ(got.size(), want.size());
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        err = std::max(err, std::fabs((double)got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return err / scale;
}

struct ConvCase {
    const char* name;
    int64_t w, h, ic, oc, k;
    int stride, pad;
    bool in_scale, gain, residual, gelu;
};

// conv(x * s) + b, then * gain, + r, GELU, as the steps say; x [W, H, IC, N], s and gain [C, N].
std::vector<double> conv_ref(const ConvCase& t, int64_t n, const std::vector<float>& x, const std::vector<float>& s,
                             const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& g,
                             const std::vector<float>& r, int64_t ow, int64_t oh) {
    std::vector<double> y((size_t)(ow * oh * t.oc * n));
    for (int64_t item = 0; item < n; ++item) {
        for (int64_t o = 0; o < t.oc; ++o) {
            for (int64_t oy = 0; oy < oh; ++oy) {
                for (int64_t ox = 0; ox < ow; ++ox) {
                    double acc = b[(size_t)o];
                    for (int64_t i = 0; i < t.ic; ++i) {
                        const double sc = t.in_scale ? s[(size_t)(item * t.ic + i)] : 1.0;
                        for (int64_t ky = 0; ky < t.k; ++ky) {
                            for (int64_t kx = 0; kx < t.k; ++kx) {
                                const int64_t iy = oy * t.stride - t.pad + ky, ix = ox * t.stride - t.pad + kx;
                                if (iy < 0 || iy >= t.h || ix < 0 || ix >= t.w) {
                                    continue;
                                }
                                const double xv = x[(size_t)(((item * t.ic + i) * t.h + iy) * t.w + ix)];
                                acc += w[(size_t)(((o * t.ic + i) * t.k + ky) * t.k + kx)] * (double)(float)(xv * sc);
                            }
                        }
                    }
                    const size_t at = (size_t)(((item * t.oc + o) * oh + oy) * ow + ox);
                    if (t.gain) {
                        acc *= g[(size_t)(item * t.oc + o)];
                    }
                    if (t.residual) {
                        acc += r[at];
                    }
                    y[at] = t.gelu ? gelu_ref(acc) : acc;
                }
            }
        }
    }
    return y;
}

}  // namespace

// 1x1 convolutions (the product reading the input by runs) with each step and their combinations,
// a strided 3x3 one (the general gather) with the input scale, and all four over two packed k
// blocks (the steps only after the last); the gain read as a chunk of a wider vector ([3 OC, N],
// items apart by its rows). Every case must be one custom node.
TEST(CpuConvStoreSteps, MatchDoubleLoops) {
    test::IsaGuard guard;
    const ConvCase cases[] = {
        {"gelu", 64, 8, 64, 48, 1, 1, 0, false, false, false, true},
        {"gain and residual", 64, 8, 64, 48, 1, 1, 0, false, true, true, false},
        {"gain alone", 48, 12, 40, 56, 1, 1, 0, false, true, false, false},
        {"input scale", 64, 8, 64, 48, 1, 1, 0, true, false, false, false},
        {"input scale, gain and residual", 37, 29, 48, 40, 1, 1, 0, true, true, true, false},
        {"input scale and gelu", 64, 8, 64, 48, 1, 1, 0, true, false, false, true},
        {"strided 3x3, input scale", 41, 30, 24, 32, 3, 2, 1, true, true, true, false},
        {"every step over two k blocks", 16, 4, 800, 24, 1, 1, 0, true, true, true, true},
    };
    const int64_t n = 2;
    for (tavrin_cpu_isa isa : test::supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (const ConvCase& t : cases) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(t.name) + ", isa " + std::to_string((int)isa) + ", threads " +
                             std::to_string(threads));
                const int64_t ow = (t.w + 2 * t.pad - t.k) / t.stride + 1, oh = (t.h + 2 * t.pad - t.k) / t.stride + 1;
                const std::vector<float> xv = random_values((size_t)(t.w * t.h * t.ic * n), 1, -2.0f, 2.0f);
                const std::vector<float> sv = random_values((size_t)(t.ic * n), 2, 0.0f, 1.5f);
                const std::vector<float> wv = random_values((size_t)(t.k * t.k * t.ic * t.oc), 3, -0.3f, 0.3f);
                const std::vector<float> bv = random_values((size_t)t.oc, 4);
                const std::vector<float> gwide = random_values((size_t)(3 * t.oc * n), 5, -2.0f, 2.0f);
                const std::vector<float> rv = random_values((size_t)(ow * oh * t.oc * n), 6);
                std::vector<float> gv((size_t)(t.oc * n));  // the chunk the graph reads
                for (int64_t item = 0; item < n; ++item) {
                    for (int64_t o = 0; o < t.oc; ++o) {
                        gv[(size_t)(item * t.oc + o)] = gwide[(size_t)(item * 3 * t.oc + t.oc + o)];
                    }
                }

                GraphHarness h(nullptr, threads);
                ggml_context* c = h.ctx();
                ggml_tensor* x = h.input(xv, t.w, t.h, t.ic, n);
                ggml_tensor* w = h.input(wv, t.k, t.k, t.ic, t.oc);
                ggml_tensor* b = h.input(bv, t.oc);
                ggml_tensor* y = t.in_scale ? ggml_ext_conv_2d_scaled_input(c, x, h.input(sv, t.ic, n), w, b, t.stride,
                                                                            t.stride, t.pad, t.pad, 1, 1, true)
                                            : ggml_ext_conv_2d(c, x, w, b, t.stride, t.stride, t.pad, t.pad, 1, 1, 1.0f,
                                                               false, false, false, true);
                if (t.gain) {
                    ggml_tensor* wide = h.input(gwide, 3 * t.oc, n);
                    ggml_tensor* g = ggml_view_2d(c, wide, t.oc, n, wide->nb[1], (size_t)t.oc * sizeof(float));
                    y = ggml_ext_gain_add(c, y, g, t.residual ? h.input(rv, ow, oh, t.oc, n) : nullptr);
                }
                if (t.gelu) {
                    y = ggml_ext_gelu_f32_after(c, y, true);
                }
                EXPECT_EQ(y->op, GGML_OP_CUSTOM);
                EXPECT_FALSE(has_op(y, GGML_OP_MUL) || has_op(y, GGML_OP_ADD));
                const std::vector<float> got = h.compute(y);
                EXPECT_LT(rel_max(got, conv_ref(t, n, xv, sv, wv, bv, gv, rv, ow, oh)), 2e-6);
            }
        }
    }
}

// The same helpers where the CPU kernels do not apply (cpu_gemm off): ggml's operations give the
// same steps.
TEST(CpuConvStoreSteps, FallbacksComputeTheSameSteps) {
    const ConvCase t{"all", 20, 6, 12, 8, 1, 1, 0, true, true, true, true};
    const int64_t n = 2;
    const std::vector<float> xv = random_values((size_t)(t.w * t.h * t.ic * n), 7, -2.0f, 2.0f);
    const std::vector<float> sv = random_values((size_t)(t.ic * n), 8, 0.0f, 1.5f);
    const std::vector<float> wv = random_values((size_t)(t.ic * t.oc), 9, -0.3f, 0.3f);
    const std::vector<float> bv = random_values((size_t)t.oc, 10);
    const std::vector<float> gv = random_values((size_t)(t.oc * n), 11, -2.0f, 2.0f);
    const std::vector<float> rv = random_values((size_t)(t.w * t.h * t.oc * n), 12);
    GraphHarness h(nullptr, 2);
    ggml_context* c = h.ctx();
    ggml_tensor* y =
        ggml_ext_conv_2d_scaled_input(c, h.input(xv, t.w, t.h, t.ic, n), h.input(sv, t.ic, n),
                                      h.input(wv, 1, 1, t.ic, t.oc), h.input(bv, t.oc), 1, 1, 0, 0, 1, 1, false);
    y = ggml_ext_gelu_f32_after(c, ggml_ext_gain_add(c, y, h.input(gv, t.oc, n), h.input(rv, t.w, t.h, t.oc, n)),
                                false);
    EXPECT_TRUE(has_op(y, GGML_OP_MUL));
    EXPECT_LT(rel_max(h.compute(y), conv_ref(t, n, xv, sv, wv, bv, gv, rv, t.w, t.h)), 2e-6);
}

// GELU in the depthwise convolution's rows (3x3, padding 1, a row wider than the vector blocks and
// one narrower), and the channel layer norm times (scale + 1) plus shift with scale and shift read
// as chunks of one [2 C, N] vector per item.
TEST(CpuConvStoreSteps, DepthwiseGeluAndModulatedNorm) {
    test::IsaGuard guard;
    const int64_t c = 6, n = 2;
    for (tavrin_cpu_isa isa : test::supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (const int64_t w : {70, 9}) {
            const int64_t hh = 5;
            SCOPED_TRACE("isa " + std::to_string((int)isa) + ", width " + std::to_string(w));
            const std::vector<float> xv = random_values((size_t)(w * hh * c * n), 13, -3.0f, 3.0f);
            const std::vector<float> kv = random_values((size_t)(9 * c), 14);
            const std::vector<float> bv = random_values((size_t)c, 15);
            const std::vector<float> mv = random_values((size_t)(2 * c * n), 16);
            GraphHarness h(nullptr, 3);
            ggml_context* ctx = h.ctx();
            ggml_tensor* x = h.input(xv, w, hh, c, n);
            ggml_tensor* dw = ggml_ext_gelu_f32_after(
                ctx, ggml_ext_conv_2d_dw(ctx, x, h.input(kv, 3, 3, 1, c), h.input(bv, c), 1, 1, 1, 1, 1, 1, true),
                true);
            EXPECT_EQ(dw->op, GGML_OP_CUSTOM);
            EXPECT_FALSE(has_op(dw, GGML_OP_UNARY));
            std::vector<double> want((size_t)(w * hh * c * n));
            for (int64_t p = 0; p < c * n; ++p) {
                const int64_t ch = p % c;
                for (int64_t y = 0; y < hh; ++y) {
                    for (int64_t xo = 0; xo < w; ++xo) {
                        double acc = bv[(size_t)ch];
                        for (int64_t ky = 0; ky < 3; ++ky) {
                            for (int64_t kx = 0; kx < 3; ++kx) {
                                const int64_t iy = y + ky - 1, ix = xo + kx - 1;
                                if (iy >= 0 && iy < hh && ix >= 0 && ix < w) {
                                    acc += (double)kv[(size_t)(ch * 9 + ky * 3 + kx)] *
                                           xv[(size_t)((p * hh + iy) * w + ix)];
                                }
                            }
                        }
                        want[(size_t)((p * hh + y) * w + xo)] = gelu_ref(acc);
                    }
                }
            }
            EXPECT_LT(rel_max(h.compute(dw), want), 2e-6);

            h.reset();
            ggml_tensor* m = h.input(mv, 2 * c, n);
            auto chunk = [&](int i) { return ggml_view_2d(h.ctx(), m, c, n, m->nb[1], (size_t)i * c * sizeof(float)); };
            ggml_tensor* y = ggml_ext_channel_layer_norm_modulated(h.ctx(), h.input(xv, w, hh, c, n), chunk(1),
                                                                   chunk(0), 1e-6f, true);
            EXPECT_EQ(y->op, GGML_OP_CUSTOM);
            for (int64_t item = 0; item < n; ++item) {
                for (int64_t px = 0; px < w * hh; ++px) {
                    double mean = 0.0, var = 0.0;
                    for (int64_t ch = 0; ch < c; ++ch) {
                        mean += xv[(size_t)((item * c + ch) * w * hh + px)];
                    }
                    mean /= (double)c;
                    for (int64_t ch = 0; ch < c; ++ch) {
                        const double d = xv[(size_t)((item * c + ch) * w * hh + px)] - mean;
                        var += d * d;
                    }
                    const double rstd = 1.0 / std::sqrt(var / (double)c + 1e-6);
                    for (int64_t ch = 0; ch < c; ++ch) {
                        const size_t at = (size_t)((item * c + ch) * w * hh + px);
                        const double scale = mv[(size_t)(item * 2 * c + c + ch)],
                                     shift = mv[(size_t)(item * 2 * c + ch)];
                        want[at] = (xv[at] - mean) * rstd * (scale + 1.0) + shift;
                    }
                }
            }
            EXPECT_LT(rel_max(h.compute(y), want), 2e-6);
        }
    }
}

// The mean of every plane of a batch-2 map, and w x + b (with and without the sigmoid, without a
// bias, a 1x1 kernel read as the matrix) for three columns and each weight type, against double
// loops; one node each, and the same values on 1 and 5 threads.
TEST(CpuConvStoreSteps, PlaneMeansAndMatrixVectorProducts) {
    const int64_t w = 37, hh = 11, c = 9, n = 2;
    const std::vector<float> xv = random_values((size_t)(w * hh * c * n), 17, -1.0f, 3.0f);
    std::vector<float> first;
    for (int threads : {1, 5}) {
        GraphHarness h(nullptr, threads);
        ggml_tensor* y = ggml_ext_plane_mean(h.ctx(), h.input(xv, w, hh, c, n), true);
        EXPECT_EQ(y->op, GGML_OP_CUSTOM);
        const std::vector<float> got = h.compute(y);
        std::vector<double> want((size_t)(c * n));
        for (int64_t p = 0; p < c * n; ++p) {
            double sum = 0.0;
            for (int64_t i = 0; i < w * hh; ++i) {
                sum += xv[(size_t)(p * w * hh + i)];
            }
            want[(size_t)p] = sum / (double)(w * hh);
        }
        EXPECT_LT(rel_max(got, want), 1e-6);
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(first, got);
        }
    }

    const int64_t k = 70, m = 45, cols = 3;
    const std::vector<float> wv = random_values((size_t)(k * m), 18);
    const std::vector<float> vv = random_values((size_t)(k * cols), 19);
    const std::vector<float> bv = random_values((size_t)m, 20);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        for (int form = 0; form < 3; ++form) {  // 0: bias, 1: bias and sigmoid, 2: 1x1 kernel, no bias
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " form " + std::to_string(form));
            GraphHarness h(nullptr, 3);
            std::vector<float> wd(wv.size());
            ggml_tensor* wt = nullptr;
            if (type == GGML_TYPE_F32) {
                wt = form == 2 ? h.input(wv, 1, 1, k, m) : h.input(wv, k, m);
                wd = wv;
            } else {
                std::vector<uint16_t> bits(wv.size());
                for (size_t i = 0; i < wv.size(); ++i) {
                    if (type == GGML_TYPE_F16) {
                        bits[i] = ggml_fp32_to_fp16(wv[i]);
                        wd[i] = ggml_fp16_to_fp32(bits[i]);
                    } else {
                        bits[i] = ggml_fp32_to_bf16(wv[i]).bits;
                        wd[i] = ggml_bf16_to_fp32(ggml_bf16_t{bits[i]});
                    }
                }
                wt = form == 2 ? h.input_raw(type, bits.data(), bits.size() * 2, 1, 1, k, m)
                               : h.input_raw(type, bits.data(), bits.size() * 2, k, m);
            }
            ggml_tensor* y = ggml_ext_matvec(h.ctx(), wt, h.input(vv, k, cols), form == 2 ? nullptr : h.input(bv, m),
                                             form == 1, true);
            EXPECT_EQ(y->op, GGML_OP_CUSTOM);
            std::vector<double> want((size_t)(m * cols));
            for (int64_t j = 0; j < cols; ++j) {
                for (int64_t r = 0; r < m; ++r) {
                    double acc = form == 2 ? 0.0 : bv[(size_t)r];
                    for (int64_t i = 0; i < k; ++i) {
                        acc += (double)wd[(size_t)(r * k + i)] * vv[(size_t)(j * k + i)];
                    }
                    want[(size_t)(j * m + r)] = form == 1 ? 1.0 / (1.0 + std::exp(-acc)) : acc;
                }
            }
            EXPECT_LT(rel_max(h.compute(y), want), 1e-6);
        }
    }
}
