// The BF16 option of the CPU convolutions: the direct form they take then (all of them with AMX,
// all but the Winograd F(4x4) ones with the AVX-512 BF16 kernel alone), against a double loop over
// input and kernel values rounded to BF16 by the closed form (round to nearest, ties to even, on the
// bits), the same bits for any thread count, and the nodes computing the F32 products where no BF16
// kernel runs. Skipped on processors without a BF16 kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "kernel_test_support.h"

using test::GraphHarness;
using test::IsaGuard;
using test::random_values;

namespace {

// Round to nearest BF16, ties to even, on the F32 bits (finite values).
float round_bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    u += 0x7FFFu + ((u >> 16) & 1u);
    u &= 0xFFFF0000u;
    float r;
    std::memcpy(&r, &u, sizeof(r));
    return r;
}

std::vector<tavrin_cpu_bf16> bf16_kernels() {
    std::vector<tavrin_cpu_bf16> out;
    for (auto k : {TAVRIN_CPU_BF16_AVX512, TAVRIN_CPU_BF16_AMX}) {
        if (k <= tavrin_cpu_bf16_best()) {
            out.push_back(k);
        }
    }
    return out;
}

struct Guards {
    IsaGuard isa;
    ~Guards() {
        tavrin_cpu_force_bf16(tavrin_cpu_bf16_best());
        tavrin_cpu_conv_force_direct(false);
        tavrin_cpu_conv_winograd_band_rows(0);
    }
};

// A kernel input of `type` holding `values` rounded to it; `decoded` receives the rounded values.
ggml_tensor* kernel_input(GraphHarness& h, ggml_type type, const std::vector<float>& values,
                          std::vector<float>* decoded, int64_t kw, int64_t kh, int64_t ic, int64_t oc) {
    *decoded = values;
    if (type == GGML_TYPE_F32) {
        return h.input(values, kw, kh, ic, oc);
    }
    std::vector<uint16_t> half(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == GGML_TYPE_F16) {
            half[i] = ggml_fp32_to_fp16(values[i]);
            (*decoded)[i] = ggml_fp16_to_fp32(half[i]);
        } else {
            half[i] = ggml_fp32_to_bf16(values[i]).bits;
            (*decoded)[i] = ggml_bf16_to_fp32(ggml_bf16_t{half[i]});
        }
    }
    return h.input_raw(type, half.data(), half.size() * 2, kw, kh, ic, oc);
}

// The convolutions made in its scope take the precision.
struct BuildProduct {
    tavrin_cpu_product before;
    explicit BuildProduct(tavrin_cpu_product p) : before(tavrin_cpu_conv_build_product(p)) {}
    ~BuildProduct() { tavrin_cpu_conv_build_product(before); }
};

struct Conv {
    int64_t iw, ih, ic, oc, batch, k;  // k: kernel side
    int s, p, d;
    bool upsample;
    ggml_type type;
    int steps;  // 0 bias only, 1 bias + scale 0.5 + residual, 2 residual per channel + LeakyReLU 0.1
    std::string name() const {
        return std::to_string(iw) + "x" + std::to_string(ih) + " ic " + std::to_string(ic) + " oc " +
               std::to_string(oc) + " k" + std::to_string(k) + " s" + std::to_string(s) + " d" + std::to_string(d) +
               (upsample ? " upsampled " : " ") + ggml_type_name(type) + " steps " + std::to_string(steps);
    }
    int64_t in_w() const { return iw << (upsample ? 1 : 0); }
    int64_t in_h() const { return ih << (upsample ? 1 : 0); }
    int64_t ow() const { return tavrin_cpu_conv_out_size(in_w(), k, s, p, d); }
    int64_t oh() const { return tavrin_cpu_conv_out_size(in_h(), k, s, p, d); }
};

struct ConvData {
    std::vector<float> x, w, b, r, rc;
    explicit ConvData(const Conv& c)
        : x(random_values((size_t)(c.iw * c.ih * c.ic * c.batch), 81)),
          w(random_values((size_t)(c.k * c.k * c.ic * c.oc), 82)),
          b(random_values((size_t)c.oc, 83)),
          r(random_values((size_t)(c.ow() * c.oh() * c.oc * c.batch), 84)),
          rc(random_values((size_t)(c.oc * c.batch), 85)) {}
};

// The convolution's graph with its store steps, the products made with `product`; planes receives
// the Winograd form's planes (16 for F(2x2), 36 for F(4x4)), 0 for the direct form.
std::vector<float> run_conv(const Conv& c, const ConvData& d, int threads, tavrin_cpu_product product,
                            std::vector<float>* decoded, int64_t* planes = nullptr,
                            tavrin_cpu_bf16 compute_with = tavrin_cpu_bf16_best()) {
    GraphHarness h(nullptr, threads);
    const BuildProduct scope(product);
    ggml_tensor* x = h.input(d.x, c.iw, c.ih, c.ic, c.batch);
    ggml_tensor* w = kernel_input(h, c.type, d.w, decoded, c.k, c.k, c.ic, c.oc);
    ggml_tensor* b = h.input(d.b, c.oc);
    ggml_tensor* y = c.upsample ? ggml_tavrin_cpu_upsample_conv_2d(h.ctx(), x, w, b, c.p, c.p)
                                : ggml_tavrin_cpu_conv_2d(h.ctx(), x, w, b, c.s, c.s, c.p, c.p, c.d, c.d);
    if (c.steps == 1) {
        y = ggml_tavrin_cpu_conv_scale_add(h.ctx(), y, 0.5f, h.input(d.r, c.ow(), c.oh(), c.oc, c.batch));
    } else if (c.steps == 2) {
        y = ggml_tavrin_cpu_add_residual(h.ctx(), y, h.input(d.rc, 1, 1, c.oc, c.batch));
        y = ggml_tavrin_cpu_conv_leaky_relu(h.ctx(), y, 0.1f);
    }
    if (planes != nullptr) {
        // The output node reads the products first, or in bands after the output so far.
        ggml_tensor* products = y->view_src != nullptr ? y->src[1] : y->src[0];
        *planes = products == x ? 0 : products->ne[2];
    }
    const tavrin_cpu_bf16 made_with = tavrin_cpu_bf16_active();
    EXPECT_TRUE(tavrin_cpu_force_bf16(compute_with));
    std::vector<float> out = h.compute(y);
    EXPECT_TRUE(tavrin_cpu_force_bf16(made_with));
    return out;
}

// The double loop, inputs and kernel values passed through `round` (identity or BF16), with the
// store's steps; mag receives the sum of the terms' magnitudes per output (for the bound).
std::vector<double> loop_conv(const Conv& c, const ConvData& d, const std::vector<float>& wd, float (*round)(float),
                              std::vector<double>* mag) {
    const int sh = c.upsample ? 1 : 0;
    std::vector<double> out;
    mag->clear();
    for (int64_t n = 0; n < c.batch; ++n) {
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t r = 0; r < c.oh(); ++r) {
                for (int64_t col = 0; col < c.ow(); ++col) {
                    double s = 0.0, m = 0.0;
                    for (int64_t i = 0; i < c.ic; ++i) {
                        for (int64_t kh = 0; kh < c.k; ++kh) {
                            for (int64_t kw = 0; kw < c.k; ++kw) {
                                const int64_t yy = r * c.s + kh * c.d - c.p, xx = col * c.s + kw * c.d - c.p;
                                if (yy < 0 || yy >= c.in_h() || xx < 0 || xx >= c.in_w()) {
                                    continue;
                                }
                                const float v = d.x[(size_t)(((n * c.ic + i) * c.ih + (yy >> sh)) * c.iw + (xx >> sh))];
                                const double t =
                                    (double)round(v) * round(wd[(size_t)(((o * c.ic + i) * c.k + kh) * c.k + kw)]);
                                s += t;
                                m += std::fabs(t);
                            }
                        }
                    }
                    s += d.b[(size_t)o];
                    m += std::fabs(d.b[(size_t)o]);
                    if (c.steps == 1) {
                        const double rv = d.r[out.size()];
                        s = s * 0.5 + rv;
                        m = m * 0.5 + std::fabs(rv);
                    } else if (c.steps == 2) {
                        const double rv = d.rc[(size_t)(n * c.oc + o)];
                        s += rv;
                        m += std::fabs(rv);
                        s = s > 0 ? s : 0.1 * s;
                    }
                    out.push_back(s);
                    mag->push_back(m);
                }
            }
        }
    }
    return out;
}

}  // namespace

// With AMX every form the F32 product would take (Winograd F(4x4) and F(2x2), in bands or whole,
// direct) is direct with the BF16 product; with the AVX-512 BF16 kernel alone the F(4x4) ones keep
// the F32 Winograd form (the same bits as the F32 product) and the others are direct. The direct
// ones: every output within the F32 summation's rounding of the double loop over BF16-rounded values
// (the products of two BF16 values are exact in F32), for the gather by runs and position by
// position (strides, dilation, the folded upsampling, padding), kernels of one and several k
// blocks, output channels and positions that fill no whole tile, every kernel type and the store's
// steps, on every BF16 kernel the processor has (the nodes are made with the best one); the same
// bits for 1, 3 and 8 threads.
TEST(CpuConvBf16, DirectMatchesRoundedDoubleLoop) {
    if (tavrin_cpu_bf16_best() == TAVRIN_CPU_BF16_NONE) {
        GTEST_SKIP() << "no BF16 kernel on this processor";
    }
    const bool amx = tavrin_cpu_bf16_best() == TAVRIN_CPU_BF16_AMX;
    const Conv cases[] = {
        {32, 16, 24, 40, 2, 3, 1, 1, 1, false, GGML_TYPE_F16, 0},   // F(4x4) in F32; gathered by runs
        {33, 29, 70, 20, 1, 3, 1, 1, 1, false, GGML_TYPE_F32, 1},   // two k blocks (630 values)
        {31, 27, 16, 33, 2, 3, 2, 1, 1, false, GGML_TYPE_BF16, 2},  // stride 2, position by position
        {20, 18, 16, 24, 1, 3, 1, 2, 2, false, GGML_TYPE_F16, 0},   // dilation 2, padding 2
        {12, 10, 40, 36, 2, 3, 1, 1, 1, true, GGML_TYPE_F16, 1},    // upsampled: 24x20, F(2x2) in F32
        {16, 16, 96, 70, 1, 1, 1, 0, 1, false, GGML_TYPE_F16, 0},   // 1x1
        {40, 40, 4, 64, 1, 3, 1, 1, 1, false, GGML_TYPE_F16, 0},    // 36 values of k
        {18, 18, 48, 40, 1, 3, 1, 1, 1, false, GGML_TYPE_F16, 0},   // F(2x2) in F32 (25 tiles of 4x4)
    };
    Guards guards;
    for (const Conv& c : cases) {
        const ConvData d(c);
        std::vector<float> wd;
        int64_t f32_planes = -1;
        const std::vector<float> f32 = run_conv(c, d, 1, TAVRIN_CPU_PRODUCT_F32, &wd, &f32_planes);
        const int64_t want_planes = !amx && f32_planes == 36 ? 36 : 0;
        for (auto kernel : bf16_kernels()) {
            const std::string where = c.name() + " " + tavrin_cpu_bf16_name(kernel);
            int64_t planes = -1;
            const std::vector<float> got = run_conv(c, d, 1, TAVRIN_CPU_PRODUCT_BF16, &wd, &planes, kernel);
            ASSERT_EQ(planes, want_planes) << where << " (F32 form: " << f32_planes << " planes)";
            if (planes != 0) {
                EXPECT_EQ(got, f32) << where;
                continue;
            }
            std::vector<double> mag;
            const std::vector<double> want = loop_conv(c, d, wd, round_bf16, &mag);
            ASSERT_EQ(got.size(), want.size()) << where;
            const double k = (double)(c.ic * c.k * c.k);
            for (size_t i = 0; i < got.size(); ++i) {
                // F32 sums of k exact products, the bias, scale, residual: a rounding each at most.
                const double tol = 4.0 * (k + 4.0) * 5.96e-8 * mag[i] + 1e-30;
                ASSERT_LE(std::fabs((double)got[i] - want[i]), tol) << where << " at " << i;
            }
            for (int threads : {3, 8}) {
                const std::vector<float> again = run_conv(c, d, threads, TAVRIN_CPU_PRODUCT_BF16, &wd, nullptr, kernel);
                ASSERT_EQ(0, std::memcmp(again.data(), got.data(), got.size() * sizeof(float)))
                    << where << " threads " << threads;
            }
        }
    }
}

// Where no BF16 kernel runs when the graph is made (forced off, or the AVX2 family) the nodes are the
// F32 ones, Winograd where it applies, and with the AVX-512 BF16 kernel alone the F(4x4) ones; nodes
// made with BF16 compute the F32 direct product where no BF16 kernel runs when they are computed.
// The precision is the making thread's.
TEST(CpuConvBf16, NodesComputeF32WhereNoKernelRuns) {
    const Conv conv = {32, 16, 24, 40, 2, 3, 1, 1, 1, false, GGML_TYPE_F16, 1};
    const ConvData d(conv);
    Guards guards;
    std::vector<float> wd;
    int64_t planes = -1;
    const std::vector<float> f32 = run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_F32, &wd, &planes);
    EXPECT_EQ(planes, 36);
    for (auto kernel : {TAVRIN_CPU_BF16_NONE, TAVRIN_CPU_BF16_AVX512}) {
        if (kernel > tavrin_cpu_bf16_best()) {
            continue;
        }
        ASSERT_TRUE(tavrin_cpu_force_bf16(kernel));
        EXPECT_EQ(run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_BF16, &wd, &planes, kernel), f32)
            << tavrin_cpu_bf16_name(kernel);
        EXPECT_EQ(planes, 36) << tavrin_cpu_bf16_name(kernel);
    }
    ASSERT_TRUE(tavrin_cpu_force_bf16(tavrin_cpu_bf16_best()));
    if (tavrin_cpu_isa_supported(TAVRIN_CPU_ISA_AVX2)) {
        ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AVX2));
        EXPECT_EQ(run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_BF16, &wd, &planes),
                  run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_F32, &wd))
            << "avx2";
        EXPECT_EQ(planes, 36);
        ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO));
    }
    if (tavrin_cpu_bf16_best() == TAVRIN_CPU_BF16_AMX) {
        tavrin_cpu_conv_force_direct(true);
        const std::vector<float> direct = run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_F32, &wd);
        tavrin_cpu_conv_force_direct(false);
        EXPECT_EQ(run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_BF16, &wd, &planes, TAVRIN_CPU_BF16_NONE), direct);
        EXPECT_EQ(planes, 0);
        EXPECT_NE(run_conv(conv, d, 4, TAVRIN_CPU_PRODUCT_BF16, &wd), direct);
    }
    EXPECT_EQ(tavrin_cpu_conv_build_product(TAVRIN_CPU_PRODUCT_BF16), TAVRIN_CPU_PRODUCT_F32);
    std::thread([] {
        EXPECT_EQ(tavrin_cpu_conv_build_product(TAVRIN_CPU_PRODUCT_F32), TAVRIN_CPU_PRODUCT_F32);
    }).join();
    EXPECT_EQ(tavrin_cpu_conv_build_product(TAVRIN_CPU_PRODUCT_F32), TAVRIN_CPU_PRODUCT_BF16);
}
