// The CPU product as graph operations and as the linear / 2-D convolution helpers use it: against
// double-precision loops and against ggml's own mul_mat and conv_2d on the CPU backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "kernel_test_support.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-attention.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-norm.h"
#include "ggml-tavrin-cpu-tasks.h"

using test::GraphHarness;
using test::nmse;

using test::random_values;

namespace {

// A weight input of `type` holding `values` rounded to it; `decoded` receives the rounded values.
ggml_tensor* weight_input(GraphHarness& h, ggml_type type, const std::vector<float>& values,
                          std::vector<float>* decoded, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
    const size_t n = values.size();
    decoded->resize(n);
    if (type == GGML_TYPE_F32) {
        *decoded = values;
        return h.input(values, ne0, ne1, ne2, ne3);
    }
    if (ggml_is_quantized(type)) {
        std::vector<uint8_t> q(ggml_row_size(type, ne0) * (size_t)(n / ne0));
        ggml_quantize_chunk(type, values.data(), q.data(), 0, (int64_t)n / ne0, ne0, nullptr);
        ggml_get_type_traits(type)->to_float(q.data(), decoded->data(), (int64_t)n);
        return h.input_raw(type, q.data(), q.size(), ne0, ne1, ne2, ne3);
    }
    std::vector<uint16_t> half(n);
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)half.data(), (int64_t)n);
        for (size_t i = 0; i < n; ++i) {
            (*decoded)[i] = ggml_fp16_to_fp32(((ggml_fp16_t*)half.data())[i]);
        }
    } else {
        ggml_fp32_to_bf16_row(values.data(), (ggml_bf16_t*)half.data(), (int64_t)n);
        for (size_t i = 0; i < n; ++i) {
            (*decoded)[i] = ggml_bf16_to_fp32(((ggml_bf16_t*)half.data())[i]);
        }
    }
    return h.input_raw(type, half.data(), n * 2, ne0, ne1, ne2, ne3);
}

bool uses_custom_op(ggml_tensor* t) {
    return test::find_op(t, GGML_OP_CUSTOM) != nullptr;
}

}  // namespace

// ggml_ext_linear on the CPU path: a permuted (non-contiguous) 4-D input, bias fused, every weight
// type; the result matches the double loop over the decoded weights closely and ggml's product
// within its own rounding of the input (to the weight's half type, or to Q8_0 blocks for Q8_0
// weights: a looser agreement).
TEST(CpuGemmGraph, LinearMatchesTheLoopAndGgmlsProduct) {
    const int64_t k = 256, n = 96, a = 48, b = 5, c = 3;  // x [k, a, b, c] after the permute
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
        for (int threads : {1, 3, 8}) {
            GraphHarness h(nullptr, threads);
            const std::vector<float> xv = random_values((size_t)(k * a * b * c), 1);
            const std::vector<float> bv = random_values((size_t)n, 3);
            std::vector<float> wd;
            // One graph per path (the harness computes a context once).
            auto run = [&](bool cpu_gemm) {
                h.reset();
                ggml_tensor* w = weight_input(h, type, random_values((size_t)(k * n), 2), &wd, k, n);
                ggml_tensor* bias = h.input(bv, n);
                // Stored as [k, b, a, c]; the permute makes [k, a, b, c] with strided rows.
                ggml_tensor* xs = h.input(xv, k, b, a, c);
                ggml_tensor* x = ggml_permute(h.ctx(), xs, 0, 2, 1, 3);
                ggml_tensor* y = ggml_ext_linear(h.ctx(), x, w, bias, false, 1.0f, cpu_gemm);
                EXPECT_EQ(uses_custom_op(y), cpu_gemm);
                EXPECT_EQ(y->ne[0], n);
                EXPECT_EQ(y->ne[1], a);
                EXPECT_EQ(y->ne[2], b);
                EXPECT_EQ(y->ne[3], c);
                return h.compute(y);
            };
            const std::vector<float> got = run(true);
            const std::vector<float> ref = run(false);

            std::vector<float> want;
            for (int64_t i3 = 0; i3 < c; ++i3) {
                for (int64_t i2 = 0; i2 < b; ++i2) {
                    for (int64_t i1 = 0; i1 < a; ++i1) {
                        const float* row = xv.data() + ((i3 * a + i1) * b + i2) * k;  // stored [k, b, a, c]
                        for (int64_t o = 0; o < n; ++o) {
                            double s = bv[o];
                            for (int64_t j = 0; j < k; ++j) {
                                s += (double)row[j] * wd[o * k + j];
                            }
                            want.push_back((float)s);
                        }
                    }
                }
            }
            const std::string where = std::string(ggml_type_name(type)) + " threads " + std::to_string(threads);
            EXPECT_LT(nmse(got, want), 1e-12) << where;
            // ggml rounds the activations to the weight's half type (or quantises them to Q8_0).
            // (Q8_0 here: about 1.4e-5.)
            EXPECT_LT(nmse(ref, want), type == GGML_TYPE_F32 ? 1e-12 : 1e-4) << where;
        }
    }
}

TEST(CpuGemmGraph, SmallOrUnsupportedProductsStayOnGgml) {
    GraphHarness h;
    std::vector<float> wd;
    // Matrix-vector product: ggml's dot products need no packing.
    ggml_tensor* w = weight_input(h, GGML_TYPE_F16, random_values(1024 * 1024, 4), &wd, 1024, 1024);
    ggml_tensor* vec = h.input(random_values(1024, 5), 1024, 1);
    EXPECT_FALSE(uses_custom_op(ggml_ext_linear(h.ctx(), vec, w, nullptr, false, 1.0f, true)));
    // Tiny product.
    ggml_tensor* ws = weight_input(h, GGML_TYPE_F16, random_values(16 * 8, 6), &wd, 16, 8);
    ggml_tensor* xs = h.input(random_values(16 * 8, 7), 16, 8);
    EXPECT_FALSE(uses_custom_op(ggml_ext_linear(h.ctx(), xs, ws, nullptr, false, 1.0f, true)));
    // Quantised weights other than Q8_0 keep ggml's kernels.
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q4_0, 256) * 256);
    ggml_tensor* wq = h.input_raw(GGML_TYPE_Q4_0, q.data(), q.size(), 256, 256);
    ggml_tensor* xq = h.input(random_values(256 * 64, 8), 256, 64);
    EXPECT_FALSE(uses_custom_op(ggml_ext_linear(h.ctx(), xq, wq, nullptr, false, 1.0f, true)));
    // The same large product without the CPU switch.
    ggml_tensor* xm = h.input(random_values(1024 * 16, 9), 1024, 16);
    EXPECT_FALSE(uses_custom_op(ggml_ext_linear(h.ctx(), xm, w, nullptr, false, 1.0f, false)));
    EXPECT_TRUE(uses_custom_op(ggml_ext_linear(h.ctx(), xm, w, nullptr, false, 1.0f, true)));
}

// ggml_ext_conv_2d on the CPU path against ggml's im2col convolution (F32 kernels: equal up to
// summation order; F16 kernels: ggml also rounds the input patches to F16).
TEST(CpuGemmGraph, Conv2dMatchesGgmlsConvolution) {
    struct Case {
        int64_t iw, ih, ic, batch, kw, kh, oc;
        int s0, s1, p0, p1, d0, d1;
        bool circular;
    };
    const Case cases[] = {
        {20, 18, 16, 2, 3, 3, 24, 1, 1, 1, 1, 1, 1, false},  // 3x3 same, batch 2
        {41, 33, 16, 1, 3, 3, 32, 2, 2, 1, 1, 1, 1, false},  // stride 2 (downsampling)
        {24, 20, 16, 1, 3, 3, 20, 1, 1, 2, 2, 2, 2, false},  // dilation 2
        {32, 32, 48, 2, 1, 1, 40, 1, 1, 0, 0, 1, 1, false},  // 1x1
        {19, 15, 16, 1, 3, 3, 32, 1, 1, 1, 1, 1, 1, true},   // circular padding
        {30, 12, 16, 1, 5, 3, 30, 1, 2, 2, 0, 1, 1, false},  // uneven kernel, stride, padding
    };
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Case& c : cases) {
            GraphHarness h(nullptr, 4);
            std::vector<ggml_tensor*> shapes;
            auto run = [&](bool cpu_gemm) {
                h.reset();
                std::vector<float> wd;
                ggml_tensor* w = weight_input(h, type, random_values((size_t)(c.kw * c.kh * c.ic * c.oc), 11), &wd,
                                              c.kw, c.kh, c.ic, c.oc);
                ggml_tensor* x =
                    h.input(random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 12), c.iw, c.ih, c.ic, c.batch);
                ggml_tensor* b = h.input(random_values((size_t)c.oc, 13), c.oc);
                ggml_tensor* y = ggml_ext_conv_2d(h.ctx(), x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, 1.0f, false,
                                                  c.circular, c.circular, cpu_gemm);
                EXPECT_EQ(uses_custom_op(y), cpu_gemm);
                shapes.push_back(y);
                return h.compute(y);
            };
            const std::vector<float> got = run(true);
            const int64_t ne_ours[4] = {shapes[0]->ne[0], shapes[0]->ne[1], shapes[0]->ne[2], shapes[0]->ne[3]};
            const std::vector<float> ref = run(false);
            for (int d = 0; d < 4; ++d) {
                ASSERT_EQ(ne_ours[d], shapes[1]->ne[d]) << "dim " << d;
            }
            const std::string where = std::string(ggml_type_name(type)) + " kernel " + std::to_string(c.kw) + "x" +
                                      std::to_string(c.kh) + " stride " + std::to_string(c.s0) + "," +
                                      std::to_string(c.s1) + " circular " + std::to_string(c.circular);
            EXPECT_LT(nmse(got, ref), type == GGML_TYPE_F32 ? 1e-12 : 1e-5) << where;
        }
    }
}

// 3x3, stride-1 convolutions large enough for the Winograd form, F(4x4, 3x3) or with fewer tiles
// F(2x2, 3x3) (the returned node then reads the transformed products, not the input): against the
// double loop over the decoded kernel for every instruction family, the same bits for any thread
// count, and the direct form as close to the loop as it always is.
TEST(CpuGemmGraph, WinogradConvolutionMatchesTheLoop) {
    struct Case {
        int64_t iw, ih, ic, oc, batch;
        int p0, p1;
        bool upsample;  // nearest 2x upsampling of the input folded in
        ggml_type type;
        bool bias;
    };
    const Case cases[] = {
        {32, 32, 16, 16, 2, 1, 1, false, GGML_TYPE_F32, true},   // whole tiles
        {33, 29, 24, 20, 1, 1, 1, false, GGML_TYPE_F16, false},  // partial tiles on both axes
        {38, 34, 16, 24, 1, 0, 2, false, GGML_TYPE_BF16, true},  // uneven padding
        {31, 31, 16, 17, 1, 2, 2, false, GGML_TYPE_F16, true},   // padding 2
        {32, 32, 240, 16, 1, 1, 1, false, GGML_TYPE_F16, true},  // products over two k blocks
        {17, 16, 16, 24, 2, 1, 1, true, GGML_TYPE_F16, true},    // upsampled: 34x32
        // Too few 4x4 tiles, enough 2x2 ones: F(2x2, 3x3).
        {16, 16, 32, 48, 2, 1, 1, false, GGML_TYPE_F16, true},   // fewer panels than threads
        {15, 13, 16, 20, 2, 1, 1, false, GGML_TYPE_F32, false},  // partial tiles
        {8, 8, 16, 16, 2, 1, 1, true, GGML_TYPE_BF16, true},     // upsampled: 16x16
    };
    struct DirectGuard {
        ~DirectGuard() { tavrin_cpu_conv_force_direct(false); }
    } direct_guard;
    test::IsaGuard isa_guard;
    for (const Case& c : cases) {
        const std::vector<float> xv = random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 61);
        const std::vector<float> wv = random_values((size_t)(9 * c.ic * c.oc), 62);
        const std::vector<float> bv = random_values((size_t)c.oc, 63);
        std::vector<float> wd;
        auto run = [&](int threads, bool direct) {
            GraphHarness h(nullptr, threads);
            tavrin_cpu_conv_force_direct(direct);
            ggml_tensor* x = h.input(xv, c.iw, c.ih, c.ic, c.batch);
            ggml_tensor* w = weight_input(h, c.type, wv, &wd, 3, 3, c.ic, c.oc);
            ggml_tensor* b = c.bias ? h.input(bv, c.oc) : nullptr;
            ggml_tensor* y = c.upsample ? ggml_tavrin_cpu_upsample_conv_2d(h.ctx(), x, w, b, c.p0, c.p1)
                                        : ggml_tavrin_cpu_conv_2d(h.ctx(), x, w, b, 1, 1, c.p0, c.p1, 1, 1);
            EXPECT_EQ(y->src[0] == x, direct);
            return h.compute(y);
        };
        const int64_t w2 = c.iw << (c.upsample ? 1 : 0), h2 = c.ih << (c.upsample ? 1 : 0);
        const int64_t ow = w2 + 2 * c.p0 - 2, oh = h2 + 2 * c.p1 - 2;
        const std::string where = std::to_string(c.iw) + "x" + std::to_string(c.ih) + " ic " + std::to_string(c.ic) +
                                  " " + ggml_type_name(c.type) + (c.upsample ? " upsampled" : "");
        const std::vector<float> direct = run(4, true);
        std::vector<float> want;
        for (int64_t n = 0; n < c.batch; ++n) {
            for (int64_t o = 0; o < c.oc; ++o) {
                for (int64_t r = 0; r < oh; ++r) {
                    for (int64_t col = 0; col < ow; ++col) {
                        double s = c.bias ? bv[(size_t)o] : 0.0;
                        for (int64_t i = 0; i < c.ic; ++i) {
                            for (int64_t kh = 0; kh < 3; ++kh) {
                                for (int64_t kw = 0; kw < 3; ++kw) {
                                    const int64_t yy = r + kh - c.p1, xx = col + kw - c.p0;
                                    if (yy < 0 || yy >= h2 || xx < 0 || xx >= w2) {
                                        continue;
                                    }
                                    const int sh = c.upsample ? 1 : 0;
                                    const float v =
                                        xv[(size_t)(((n * c.ic + i) * c.ih + (yy >> sh)) * c.iw + (xx >> sh))];
                                    s += (double)v * wd[(size_t)(((o * c.ic + i) * 3 + kh) * 3 + kw)];
                                }
                            }
                        }
                        want.push_back((float)s);
                    }
                }
            }
        }
        ASSERT_EQ(direct.size(), want.size()) << where;
        EXPECT_LT(nmse(direct, want), 1e-12) << where;
        for (auto isa : test::supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            const std::vector<float> got = run(1, false);
            ASSERT_EQ(got.size(), want.size()) << where;
            // A few float roundings more than the direct sum (about 1e-12 here); a wrong transform
            // coefficient gives 1e-3 or more.
            EXPECT_LT(nmse(got, want), 3e-11) << where << " isa " << isa;
            for (int threads : {3, 8}) {
                const std::vector<float> again = run(threads, false);
                EXPECT_EQ(0, std::memcmp(again.data(), got.data(), got.size() * sizeof(float)))
                    << where << " isa " << isa << " threads " << threads;
            }
        }
        tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO);
    }
}

// A Winograd convolution run band after band (a few tile rows at a time, the output written in
// place by each band) gives the bits of the whole one for every band height, including bands that
// cross batch items, bands of uneven heights and a single tile row a band; the store's steps
// added afterwards (scale and residual, residual per channel, LeakyReLU) reach every band's rows.
// Against the whole form's bits, which WinogradConvolutionMatchesTheLoop checks against the loop.
TEST(CpuGemmGraph, WinogradBandsGiveTheWholeConvolutionsBits) {
    struct Case {
        int64_t iw, ih, ic, oc, batch;
        bool upsample;
        int steps;  // 0 none, 1 scale + residual, 2 per-channel residual + LeakyReLU
        int64_t band;
    };
    const Case cases[] = {
        {33, 29, 24, 20, 2, false, 0, 3},  // F(4x4): 8 tile rows an item, bands crossing items
        {33, 29, 24, 20, 2, false, 1, 1},  // one tile row a band
        {32, 32, 16, 40, 1, false, 2, 5},  // bands of 5 and 6 rows
        {17, 16, 16, 24, 2, true, 1, 4},   // upsampled
        {15, 13, 16, 20, 2, false, 2, 2},  // F(2x2)
    };
    struct Guard {
        ~Guard() { tavrin_cpu_conv_winograd_band_rows(0); }
    } guard;
    test::IsaGuard isa_guard;
    for (const Case& c : cases) {
        const int sh = c.upsample ? 1 : 0;
        const int64_t ow = c.iw << sh, oh = c.ih << sh;
        const std::vector<float> xv = random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 71);
        const std::vector<float> wv = random_values((size_t)(9 * c.ic * c.oc), 72);
        const std::vector<float> bv = random_values((size_t)c.oc, 73);
        const std::vector<float> rv = random_values((size_t)(ow * oh * c.oc * c.batch), 74);
        const std::vector<float> rc = random_values((size_t)(c.oc * c.batch), 75);
        auto run = [&](int64_t band, int threads, int* band_nodes) {
            tavrin_cpu_conv_winograd_band_rows(band);
            GraphHarness h(nullptr, threads);
            std::vector<float> wd;
            ggml_tensor* x = h.input(xv, c.iw, c.ih, c.ic, c.batch);
            ggml_tensor* w = weight_input(h, GGML_TYPE_F16, wv, &wd, 3, 3, c.ic, c.oc);
            ggml_tensor* b = h.input(bv, c.oc);
            ggml_tensor* y = c.upsample ? ggml_tavrin_cpu_upsample_conv_2d(h.ctx(), x, w, b, 1, 1)
                                        : ggml_tavrin_cpu_conv_2d(h.ctx(), x, w, b, 1, 1, 1, 1, 1, 1);
            if (c.steps == 1) {
                y = ggml_tavrin_cpu_conv_scale_add(h.ctx(), y, 0.3f, h.input(rv, ow, oh, c.oc, c.batch));
            } else if (c.steps == 2) {
                y = ggml_tavrin_cpu_add_residual(h.ctx(), y, h.input(rc, 1, 1, c.oc, c.batch));
                y = y != nullptr ? ggml_tavrin_cpu_conv_leaky_relu(h.ctx(), y, 0.1f) : nullptr;
            }
            EXPECT_NE(y, nullptr);
            if (y == nullptr) {
                return std::vector<float>();
            }
            // The bands' output nodes form a chain through their first source.
            *band_nodes = 0;
            for (ggml_tensor* t = y; t != nullptr && t->op == GGML_OP_CUSTOM && t->view_src != nullptr; t = t->src[0]) {
                ++*band_nodes;
            }
            return h.compute(y);
        };
        const std::string where = std::to_string(c.iw) + "x" + std::to_string(c.ih) + " batch " +
                                  std::to_string(c.batch) + " band " + std::to_string(c.band) + " steps " +
                                  std::to_string(c.steps);
        for (auto isa : test::supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            int whole_nodes = -1;
            const std::vector<float> ref = run(0, 4, &whole_nodes);
            EXPECT_EQ(whole_nodes, 0) << where;
            for (int threads : {1, 3, 8}) {
                int nodes = 0;
                const std::vector<float> got = run(c.band, threads, &nodes);
                const int64_t m = ((ow + 3) / 4) * ((oh + 3) / 4) * c.batch >= 64 ? 4 : 2;
                const int64_t rows = (oh + m - 1) / m * c.batch;
                EXPECT_EQ(nodes, (rows + c.band - 1) / c.band) << where;
                ASSERT_EQ(got.size(), ref.size()) << where;
                EXPECT_EQ(0, std::memcmp(got.data(), ref.data(), got.size() * sizeof(float)))
                    << where << " isa " << isa << " threads " << threads;
            }
        }
        tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO);
    }
}

// The transformed input is blocked by the sliver width of the kernel active when the graph is built
// (16 tiles for AVX2, 32 otherwise); a graph computed after another family is forced reads those
// blocks with the other kernel (in place, by copies of narrower slivers, or by gathering wider
// ones) and gives the bits the graph built for that kernel gives: tile counts that fill no whole
// block, a band's stored kernel transform, F(2x2).
TEST(CpuGemmGraph, WinogradGraphBuiltForAnotherKernelGivesTheSameBits) {
    struct Case {
        int64_t iw, ih, ic, oc, batch, band;
    };
    const Case cases[] = {
        {33, 29, 24, 20, 2, 0},  // F(4x4), 144 tiles: 9 blocks of 16, 4.5 of 32
        {33, 29, 24, 20, 1, 3},  // bands of 3 tile rows (27 tiles) with the stored kernel transform
        {15, 13, 16, 20, 2, 0},  // F(2x2), 112 tiles
    };
    struct Guard {
        ~Guard() { tavrin_cpu_conv_winograd_band_rows(0); }
    } guard;
    test::IsaGuard isa_guard;
    const std::vector<tavrin_cpu_isa> isas = test::supported_isas();
    for (const Case& c : cases) {
        const std::vector<float> xv = random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 81);
        const std::vector<float> wv = random_values((size_t)(9 * c.ic * c.oc), 82);
        const std::vector<float> bv = random_values((size_t)c.oc, 83);
        tavrin_cpu_conv_winograd_band_rows(c.band);
        auto run = [&](tavrin_cpu_isa build, tavrin_cpu_isa compute, int threads) {
            GraphHarness h(nullptr, threads);
            std::vector<float> wd;
            EXPECT_TRUE(tavrin_cpu_force_isa(build));
            ggml_tensor* x = h.input(xv, c.iw, c.ih, c.ic, c.batch);
            ggml_tensor* w = weight_input(h, GGML_TYPE_F16, wv, &wd, 3, 3, c.ic, c.oc);
            ggml_tensor* y = ggml_tavrin_cpu_conv_2d(h.ctx(), x, w, h.input(bv, c.oc), 1, 1, 1, 1, 1, 1);
            EXPECT_NE(y->src[0], x) << "the Winograd form";
            EXPECT_TRUE(tavrin_cpu_force_isa(compute));
            return h.compute(y);
        };
        const std::string where = std::to_string(c.iw) + "x" + std::to_string(c.ih) + " batch " +
                                  std::to_string(c.batch) + " band " + std::to_string(c.band);
        for (auto compute : isas) {
            const std::vector<float> want = run(compute, compute, 3);
            for (auto build : isas) {
                if (build == compute) {
                    continue;
                }
                for (int threads : {1, 3}) {
                    const std::vector<float> got = run(build, compute, threads);
                    ASSERT_EQ(got.size(), want.size()) << where;
                    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                        << where << " built for isa " << build << ", computed with " << compute << ", threads "
                        << threads;
                }
            }
        }
    }
}

// Where the transformed tensors of the whole convolution would be too large for the graph's buffer
// the convolution is made in bands whose transformed input and products stay within 32 MiB each
// band (up to 64 MiB to keep at most 32 bands); where even one tile row exceeds that, or more bands
// would be needed (each adds three nodes to the graph), it is direct. Graphs are only built here.
TEST(CpuGemmGraph, LargeWinogradConvolutionsRunInBands) {
    ggml_init_params params = {ggml_tensor_overhead() * 4096, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int64_t side, ic, oc;
        int up;
        bool banded, direct;
        size_t max_band;  // MiB
    };
    const Case cases[] = {
        {64, 320, 320, 0, false, false, 0},   // whole (the SD 1.x UNet's first level)
        {256, 256, 256, 0, true, false, 32},  // the SD 1.x decoder's 256x256 level
        {256, 256, 256, 1, true, false, 64},  // its upsampling into 512x512: 32 larger bands
        {512, 128, 128, 0, true, false, 32},  // the 512x512 level
        {1024, 128, 128, 0, false, true, 0},  // 1024x1024: more than 32 bands of 64 MiB
        {8192, 512, 512, 0, false, true, 0},  // one tile row above the band's budget
    };
    for (const Case& c : cases) {
        ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.side, c.side, c.ic, 1);
        ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, c.ic, c.oc);
        ggml_tensor* y = c.up ? ggml_tavrin_cpu_upsample_conv_2d(ctx, x, w, nullptr, 1, 1)
                              : ggml_tavrin_cpu_conv_2d(ctx, x, w, nullptr, 1, 1, 1, 1, 1, 1);
        const std::string where =
            std::to_string(c.side) + " ic " + std::to_string(c.ic) + " up " + std::to_string(c.up);
        EXPECT_EQ(y->src[0] == x, c.direct) << where;
        EXPECT_EQ(y->view_src != nullptr, c.banded) << where;
        size_t biggest = 0;
        int bands = 0;
        for (ggml_tensor* t = y; c.banded && t->view_src != nullptr; t = t->src[0]) {
            ggml_tensor* products = t->src[1];
            biggest = std::max(biggest, ggml_nbytes(products) + ggml_nbytes(products->src[0]));
            ++bands;
        }
        if (c.banded) {
            EXPECT_GT(bands, 1) << where;
            EXPECT_LE(bands, 32) << where;
            EXPECT_LE(biggest, c.max_band << 20) << where;
            EXPECT_GT(biggest, (c.max_band << 20) / 2) << where;
        }
    }
    ggml_free(ctx);
}

// The form a 3x3 convolution takes by its tiles and channels (graphs only): F(4x4) from 64 of its
// tiles, or from 32 with 256 channels a side (the SD 1.x UNet's 16x16 level at batch 2), else
// F(2x2) from 64 of its tiles, or from 32 with 256 channels a side where the product's kernel is
// narrower than AVX-512's (the UNet's 8x8 level), else direct.
TEST(CpuGemmGraph, WinogradTileSideFollowsTilesAndChannels) {
    ggml_init_params params = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int64_t side, ch, batch;
        int m, m_avx512;  // planes' tile side, 0 direct
    };
    const Case cases[] = {
        {16, 1280, 2, 4, 4},                      // 32 tiles of 4x4
        {16, 128, 2, 2, 2},                       // too few channels for 32 tiles: 128 tiles of 2x2
        {16, 1280, 1, 2, 2},                      // 16 tiles of 4x4, 64 of 2x2
        {8, 1280, 2, 2, 0},                       // 32 tiles of 2x2
        {8, 128, 2, 0, 0},   {8, 1280, 1, 0, 0},  // 16 tiles of 2x2
    };
    test::IsaGuard isa_guard;
    for (auto isa : test::supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (const Case& c : cases) {
            ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.side, c.side, c.ch, c.batch);
            ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, c.ch, c.ch);
            ggml_tensor* y = ggml_tavrin_cpu_conv_2d(ctx, x, w, nullptr, 1, 1, 1, 1, 1, 1);
            const int want = isa == TAVRIN_CPU_ISA_AVX512 ? c.m_avx512 : c.m;
            const int got = y->src[0] == x ? 0 : y->src[0]->ne[2] == 36 ? 4 : y->src[0]->ne[2] == 16 ? 2 : -1;
            EXPECT_EQ(got, want) << c.side << "x" << c.side << " channels " << c.ch << " batch " << c.batch << " isa "
                                 << isa;
        }
    }
    ggml_free(ctx);
}

// A linear weight [IC, OC] used as a 1x1 kernel, as the UNet's projections do.
TEST(CpuGemmGraph, Conv2dWithALinearWeightIsAProduct) {
    GraphHarness h(nullptr, 4);
    const int64_t iw = 24, ih = 16, ic = 64, oc = 48;
    const std::vector<float> xv = random_values((size_t)(iw * ih * ic), 21);
    std::vector<float> wd;
    ggml_tensor* w = weight_input(h, GGML_TYPE_F16, random_values((size_t)(ic * oc), 22), &wd, ic, oc);
    ggml_tensor* x = h.input(xv, iw, ih, ic, 1);
    ggml_tensor* y = ggml_ext_conv_2d(h.ctx(), x, w, nullptr, 1, 1, 0, 0, 1, 1, 1.0f, false, false, false, true);
    ASSERT_TRUE(uses_custom_op(y));
    const std::vector<float> got = h.compute(y);
    std::vector<float> want((size_t)(iw * ih * oc));
    for (int64_t o = 0; o < oc; ++o) {
        for (int64_t p = 0; p < iw * ih; ++p) {
            double s = 0;
            for (int64_t i = 0; i < ic; ++i) {
                s += (double)xv[i * iw * ih + p] * wd[o * ic + i];
            }
            want[o * iw * ih + p] = (float)s;
        }
    }
    EXPECT_LT(nmse(got, want), 1e-12);
}

// A residual added in the store pass of the own linear layer or convolution gives exactly what
// ggml's ADD of the finished output gives; anything that is not such an output (or a residual of
// another shape, which ADD broadcasts) keeps the separate ADD.
TEST(CpuGemmGraph, FusedResidualEqualsGgmlsAdd) {
    struct Case {
        bool conv;
        ggml_type type;
        int threads;
        int64_t iw, ih;  // the convolution's image
    };
    const Case cases[] = {{false, GGML_TYPE_F16, 1, 0, 0},
                          {false, GGML_TYPE_Q8_0, 4, 0, 0},
                          {true, GGML_TYPE_F16, 3, 12, 10},
                          {true, GGML_TYPE_F32, 8, 12, 10},
                          {true, GGML_TYPE_F16, 4, 32, 28}};  // the Winograd form
    for (const Case& c : cases) {
        GraphHarness h(nullptr, c.threads);
        // Linear: x [800, 80, 3] -> [64, 80, 3]; 3x3 convolution: x [W, H, 96, 2] -> [W, H, 48, 2]
        // (k 800 and 864: two packed blocks, the residual joins in the second).
        const int64_t px = c.iw * c.ih;
        const std::vector<float> xv = random_values(c.conv ? px * 96 * 2 : 800 * 80 * 3, 31);
        const std::vector<float> wv = random_values(c.conv ? 3 * 3 * 96 * 48 : 800 * 64, 32);
        const std::vector<float> bv = random_values(c.conv ? 48 : 64, 33);
        const std::vector<float> rv = random_values(c.conv ? px * 48 * 2 : 64 * 80 * 3, 34);
        // mode 0: ggml's ADD after the product, 1: fused, 2: a broadcast residual (one item), 3: one
        // value per channel and item, 4: mode 3's residual through ggml's ADD.
        auto run = [&](int mode) {
            h.reset();
            std::vector<float> wd;
            ggml_tensor* y = nullptr;
            ggml_tensor* r = nullptr;
            const int64_t items = mode == 2 ? 1 : c.conv ? 2 : 3;
            const std::vector<float> rpart(rv.begin(), rv.begin() + (ptrdiff_t)(rv.size() / (c.conv ? 2 : 3) * items));
            const std::vector<float> rchan(rv.begin(), rv.begin() + (c.conv ? 48 * 2 : 1 * 80 * 3));
            if (c.conv) {
                ggml_tensor* w = weight_input(h, c.type, wv, &wd, 3, 3, 96, 48);
                y = ggml_ext_conv_2d(h.ctx(), h.input(xv, c.iw, c.ih, 96, 2), w, h.input(bv, 48), 1, 1, 1, 1, 1, 1,
                                     1.0f, false, false, false, true);
                r = mode >= 3 ? h.input(rchan, 1, 1, 48, 2) : h.input(rpart, c.iw, c.ih, 48, items);
            } else {
                ggml_tensor* w = weight_input(h, c.type, wv, &wd, 800, 64);
                y = ggml_ext_linear(h.ctx(), h.input(xv, 800, 80, 3), w, h.input(bv, 64), false, 1.0f, true);
                r = mode >= 3 ? h.input(rchan, 1, 80, 3) : h.input(rpart, 64, 80, items);
            }
            EXPECT_EQ(y->op, GGML_OP_CUSTOM);
            ggml_tensor* out = mode == 0 || mode == 4 ? ggml_add(h.ctx(), y, r) : ggml_ext_add_residual(h.ctx(), y, r);
            // Only a convolution takes a residual per channel; a linear layer's stays an ADD.
            const bool fused = mode == 1 || (mode == 3 && c.conv);
            EXPECT_EQ(out->op, fused ? GGML_OP_CUSTOM : GGML_OP_ADD) << "mode " << mode;
            return h.compute(out);
        };
        const std::vector<float> want = run(0);
        const std::vector<float> got = run(1);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
            << "conv " << c.conv << " " << ggml_type_name(c.type) << " threads " << c.threads;
        // The broadcast residual stays a separate ADD, so it is computed as ggml computes it.
        run(2);
        const std::vector<float> chan_want = run(4);
        const std::vector<float> chan_got = run(3);
        EXPECT_EQ(0, std::memcmp(chan_got.data(), chan_want.data(), chan_got.size() * sizeof(float)))
            << "per channel: conv " << c.conv << " " << ggml_type_name(c.type) << " threads " << c.threads;
    }
    // Not an output of the own product: a plain ADD.
    GraphHarness h;
    ggml_tensor* a = h.input(random_values(64, 35), 8, 8);
    ggml_tensor* b = h.input(random_values(64, 36), 8, 8);
    EXPECT_EQ(ggml_ext_add_residual(h.ctx(), ggml_scale(h.ctx(), a, 2.0f), b)->op, GGML_OP_ADD);
}

// The scale before the residual and the LeakyReLU after everything, done in the convolution's
// store, give what ggml's SCALE, ADD and LEAKY_RELU give, bit for bit (each step rounds once, in
// the same order), for every kernel family, geometries gathered by runs or position by position,
// with and without bias.
TEST(CpuGemmGraph, FusedScaleAndLeakyReluEqualGgmlsOps) {
    struct Case {
        int64_t iw, ih;
        int s;  // stride
        bool bias;
        int threads;
    };
    // k = 3 * 3 * 90 = 810: two packed blocks, the extra steps only after the second.
    // The last two take the Winograd forms F(4x4, 3x3) and F(2x2, 3x3).
    const Case cases[] = {
        {16, 5, 1, true, 3}, {9, 7, 2, false, 8}, {8, 8, 1, true, 1}, {32, 30, 1, false, 4}, {16, 16, 1, true, 3}};
    // Steps: 0 LeakyReLU, 1 scale + residual, 2 both, 3 residual then LeakyReLU.
    test::IsaGuard guard;
    for (auto isa : test::supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (const Case& c : cases) {
            const int64_t ic = 90, oc = 17;
            const int64_t ow = tavrin_cpu_conv_out_size(c.iw, 3, c.s, 1, 1);
            const int64_t oh = tavrin_cpu_conv_out_size(c.ih, 3, c.s, 1, 1);
            const std::vector<float> xv = random_values((size_t)(c.iw * c.ih * ic * 2), 41);
            const std::vector<float> wv = random_values((size_t)(9 * ic * oc), 42);
            const std::vector<float> bv = random_values((size_t)oc, 43);
            const std::vector<float> rv = random_values((size_t)(ow * oh * oc * 2), 44);
            for (int steps = 0; steps < 4; ++steps) {
                GraphHarness h(nullptr, c.threads);
                auto run = [&](bool fuse) {
                    h.reset();
                    std::vector<float> wd;
                    ggml_tensor* w = weight_input(h, GGML_TYPE_F16, wv, &wd, 3, 3, ic, oc);
                    ggml_tensor* y = ggml_tavrin_cpu_conv_2d(h.ctx(), h.input(xv, c.iw, c.ih, ic, 2), w,
                                                             c.bias ? h.input(bv, oc) : nullptr, c.s, c.s, 1, 1, 1, 1);
                    ggml_tensor* r = h.input(rv, ow, oh, oc, 2);
                    if (steps == 1 || steps == 2) {
                        y = fuse ? ggml_ext_scale_add(h.ctx(), y, 0.2f, r)
                                 : ggml_add(h.ctx(), ggml_scale(h.ctx(), y, 0.2f), r);
                    } else if (steps == 3) {
                        y = fuse ? ggml_ext_add_residual(h.ctx(), y, r) : ggml_add(h.ctx(), y, r);
                    }
                    if (steps != 1) {
                        y = fuse ? ggml_ext_leaky_relu(h.ctx(), y, 0.2f, true)
                                 : ggml_leaky_relu(h.ctx(), y, 0.2f, true);
                    }
                    EXPECT_EQ(y->op, fuse ? GGML_OP_CUSTOM : steps == 1 ? GGML_OP_ADD : GGML_OP_LEAKY_RELU);
                    return h.compute(y);
                };
                const std::vector<float> want = run(false);
                const std::vector<float> got = run(true);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                    << "isa " << isa << " image " << c.iw << "x" << c.ih << " stride " << c.s << " steps " << steps;
            }
        }
    }
    // Nothing joins after a LeakyReLU, a residual joins once, and only convolutions scale: the
    // separate operations stay.
    GraphHarness h;
    std::vector<float> wd;
    ggml_tensor* x = h.input(random_values(8 * 8 * 4, 45), 8, 8, 4, 1);
    ggml_tensor* w = weight_input(h, GGML_TYPE_F32, random_values(9 * 4 * 4, 46), &wd, 3, 3, 4, 4);
    ggml_tensor* r = h.input(random_values(8 * 8 * 4, 47), 8, 8, 4, 1);
    auto conv = [&]() { return ggml_tavrin_cpu_conv_2d(h.ctx(), x, w, nullptr, 1, 1, 1, 1, 1, 1); };
    ggml_tensor* leaky = ggml_ext_leaky_relu(h.ctx(), conv(), 0.2f, false);
    ASSERT_EQ(leaky->op, GGML_OP_CUSTOM);
    EXPECT_EQ(ggml_ext_add_residual(h.ctx(), leaky, r)->op, GGML_OP_ADD);
    EXPECT_EQ(ggml_ext_scale_add(h.ctx(), leaky, 0.2f, r)->op, GGML_OP_ADD);
    EXPECT_EQ(ggml_ext_leaky_relu(h.ctx(), leaky, 0.2f, false)->op, GGML_OP_LEAKY_RELU);
    EXPECT_EQ(ggml_ext_scale_add(h.ctx(), ggml_ext_add_residual(h.ctx(), conv(), r), 0.2f, r)->op, GGML_OP_ADD);
    EXPECT_EQ(ggml_tavrin_cpu_add_residual(h.ctx(), conv(), nullptr), nullptr);  // no residual to fuse
    EXPECT_EQ(ggml_tavrin_cpu_conv_scale_add(h.ctx(), conv(), 0.2f, nullptr), nullptr);
    ggml_tensor* lw = weight_input(h, GGML_TYPE_F32, random_values(64 * 32, 48), &wd, 64, 32);
    ggml_tensor* lin = ggml_tavrin_cpu_linear(h.ctx(), h.input(random_values(64 * 40, 49), 64, 40), lw, nullptr);
    ASSERT_EQ(lin->op, GGML_OP_CUSTOM);
    EXPECT_EQ(ggml_ext_scale_add(h.ctx(), lin, 0.2f, h.input(random_values(32 * 40, 50), 32, 40))->op, GGML_OP_ADD);
    EXPECT_EQ(ggml_ext_leaky_relu(h.ctx(), lin, 0.2f, false)->op, GGML_OP_LEAKY_RELU);
}

// Guided runs from threads racing on one counter: every unit is handed out exactly once, the runs
// shrink to single units at the end, and the last thread to finish leaves the slots at zero for
// the next computation (twice over, the second time with other runs).
TEST(CpuTaskCounter, GuidedRunsCoverEveryUnitOnce) {
    int32_t slots[2] = {0, 0};
    for (const int64_t units : {1000, 7}) {
        const int nth = 8;
        std::vector<int> taken((size_t)units, 0);
        std::vector<std::vector<int64_t>> lengths(nth);
        std::vector<std::thread> threads;
        for (int ith = 0; ith < nth; ++ith) {
            threads.emplace_back([&, ith] {
                TavrinTaskCounter tasks(slots, nth);
                int64_t begin, end;
                while (tasks.claim_run(units, &begin, &end)) {
                    lengths[ith].push_back(end - begin);
                    for (int64_t u = begin; u < end; ++u) {
                        __atomic_add_fetch(&taken[(size_t)u], 1, __ATOMIC_RELAXED);
                    }
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (int64_t u = 0; u < units; ++u) {
            ASSERT_EQ(taken[(size_t)u], 1) << "unit " << u << " of " << units;
        }
        EXPECT_EQ(slots[0], 0);
        EXPECT_EQ(slots[1], 0);
        int64_t longest = 0, shortest = units;
        for (const std::vector<int64_t>& l : lengths) {
            for (int64_t n : l) {
                longest = std::max(longest, n);
                shortest = std::min(shortest, n);
            }
        }
        EXPECT_EQ(longest, std::max<int64_t>(1, units / (2 * nth)));  // the first run
        EXPECT_EQ(shortest, 1);
    }
}

// Products, convolutions, attention, the norms, GEGLU and the transposing copy hand their tasks out
// through counters kept in the node: one graph computed again and again, with the thread count
// changed in between and the outputs spoiled, must give the first computation's bits every time (a
// counter left unreset would leave work undone). Attention runs in every instruction family the
// machine has.
TEST(CpuGemmGraph, RepeatedComputationsGiveTheSameBits) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_init_params params = {ggml_tensor_overhead() * 96 + ggml_graph_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_context* c = ctx.get();
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 160, 96);
    ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 160, 300);
    ggml_tensor* k = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 32, 32);
    ggml_tensor* img = ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 64, 32, 1);
    // The convolution at stride 2 takes the direct form, at stride 1 the Winograd form.
    ggml_tensor* q = ggml_new_tensor_4d(c, GGML_TYPE_F32, 16, 70, 3, 2);
    ggml_tensor* kv = ggml_new_tensor_4d(c, GGML_TYPE_F32, 16, 90, 3, 2);
    ggml_tensor* maps = ggml_new_tensor_4d(c, GGML_TYPE_F32, 12, 10, 64, 2);  // 64 (item, group) pairs
    ggml_tensor* gw = ggml_new_tensor_1d(c, GGML_TYPE_F32, 64);
    ggml_tensor* lw = ggml_new_tensor_1d(c, GGML_TYPE_F32, 160);
    std::vector<ggml_tensor*> outputs = {
        ggml_ext_linear(c, x, w, nullptr, false, 1.0f, true),
        ggml_ext_conv_2d(c, img, k, nullptr, 2, 2, 1, 1, 1, 1, 1.0f, false, false, false, true),
        ggml_ext_conv_2d(c, img, k, nullptr, 1, 1, 1, 1, 1, 1, 1.0f, false, false, false, true),
        ggml_tavrin_cpu_group_norm(c, maps, gw, gw, 32, 1e-5f, true, false),
        ggml_tavrin_cpu_layer_norm(c, x, lw, lw, 1e-5f),
        ggml_tavrin_cpu_geglu(c, x),
        ggml_tavrin_cpu_transpose(c, x)};
    for (ggml_tensor* t : outputs) {
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(uses_custom_op(t));
    }
    ASSERT_EQ(outputs[2]->src[0]->op, GGML_OP_CUSTOM) << "the Winograd products feed the output transform";
    for (int isa = TAVRIN_CPU_ISA_SCALAR; isa <= TAVRIN_CPU_ISA_AVX512; ++isa) {
        if (tavrin_cpu_resolve_isa((tavrin_cpu_isa)isa) == isa) {
            outputs.push_back(ggml_tavrin_cpu_attention_isa(c, q, kv, kv, nullptr, 0.25f, (tavrin_cpu_isa)isa));
            ASSERT_NE(outputs.back(), nullptr);
        }
    }
    ggml_cgraph* gf = ggml_new_graph(c);
    for (ggml_tensor* t : outputs) {
        ggml_build_forward_expand(gf, t);
    }
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(c, backend.get()));
    ASSERT_NE(buffer, nullptr);
    int seed = 21;
    for (ggml_tensor* t : {w, x, k, img, q, kv, maps, gw, lw}) {
        const std::vector<float> v = random_values((size_t)ggml_nelements(t), seed++);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    const auto values = [](ggml_tensor* t) {
        std::vector<float> v((size_t)ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    };

    ggml_backend_cpu_set_n_threads(backend.get(), 8);
    ASSERT_EQ(ggml_backend_graph_compute(backend.get(), gf), GGML_STATUS_SUCCESS);
    std::vector<std::vector<float>> first;
    for (ggml_tensor* t : outputs) {
        first.push_back(values(t));
    }
    for (int threads : {3, 8, 1, 5}) {
        for (ggml_tensor* t : outputs) {
            const std::vector<float> spoiled((size_t)ggml_nelements(t), std::nanf(""));
            ggml_backend_tensor_set(t, spoiled.data(), 0, ggml_nbytes(t));
        }
        ggml_backend_cpu_set_n_threads(backend.get(), threads);
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), gf), GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::vector<float> again = values(outputs[i]);
            EXPECT_EQ(std::memcmp(again.data(), first[i].data(), again.size() * sizeof(float)), 0)
                << "output " << i << ", " << threads << " threads";
        }
    }
}
