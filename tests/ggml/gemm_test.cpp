// The CPU matrix product and convolution, called thread share by thread share from plain threads
// (so ThreadSanitizer sees every packing buffer), against double-precision loops over the same
// decoded weights. Every micro-kernel family the processor runs is checked.
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "common/random_values.h"
#include "kernel_test_support.h"

using test::IsaGuard;
using test::random_values;
using test::run_threads;
using test::supported_isas;

namespace {

// Weights stored in `type` plus their exact decoded values (ggml's own decoders).
struct Weights {
    std::vector<uint8_t> bytes;
    std::vector<float> decoded;
};

Weights make_weights(ggml_type type, size_t n, uint32_t seed) {
    const std::vector<float> v = random_values(n, seed);
    Weights w;
    w.decoded.resize(n);
    if (type == GGML_TYPE_F32) {
        w.bytes.resize(n * 4);
        std::memcpy(w.bytes.data(), v.data(), n * 4);
        w.decoded = v;
    } else if (type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)n);
        w.bytes.resize(n * 2);
        std::memcpy(w.bytes.data(), h.data(), n * 2);
        for (size_t i = 0; i < n; ++i) {
            w.decoded[i] = ggml_fp16_to_fp32(h[i]);
        }
    } else if (ggml_is_quantized(type)) {
        // Rows of whole blocks (n is a multiple of the block size).
        w.bytes.resize(ggml_row_size(type, (int64_t)n));
        ggml_quantize_chunk(type, v.data(), w.bytes.data(), 0, 1, (int64_t)n, nullptr);
        ggml_get_type_traits(type)->to_float(w.bytes.data(), w.decoded.data(), (int64_t)n);
    } else {
        std::vector<ggml_bf16_t> h(n);
        ggml_fp32_to_bf16_row(v.data(), h.data(), (int64_t)n);
        w.bytes.resize(n * 2);
        std::memcpy(w.bytes.data(), h.data(), n * 2);
        for (size_t i = 0; i < n; ++i) {
            w.decoded[i] = ggml_bf16_to_fp32(h[i]);
        }
    }
    return w;
}

// |got - want| within F32 accumulation error of a sum of k products whose magnitudes add to `mag`.
void expect_close(float got, double want, double mag, int64_t k, const std::string& where) {
    const double tol = 2.0 * (double)(k + 2) * 5.96e-8 * mag + 1e-30;
    ASSERT_LE(std::fabs((double)got - want), tol) << where << " got " << got << " want " << want;
}

const char* type_tag(ggml_type t) {
    return ggml_type_name(t);
}

}  // namespace

// Shapes cover tails of every blocking size: rows below and across the micro-panel height, columns
// across slivers, k across the packed block (768), sizes 1. Q8_0 rows hold whole 32-value blocks
// (its stride adds one block), so its k values are multiples of 32, across a packed block too.
TEST(CpuGemm, MatchesDoubleLoopForShapesTypesKernelsAndThreads) {
    struct Shape {
        int64_t m, n, k;
    };
    const std::vector<Shape> shapes = {{1, 1, 1}, {3, 17, 9}, {77, 3, 9}, {17, 77, 300}, {29, 45, 800}, {15, 33, 769}};
    const std::vector<Shape> block_shapes = {{1, 1, 32}, {3, 17, 64}, {17, 77, 288}, {29, 45, 800}, {15, 33, 768}};
    IsaGuard guard;
    for (auto isa : supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
            const bool blocks = ggml_is_quantized(type);
            for (const Shape& s : blocks ? block_shapes : shapes) {
                // Neither, bias, bias and residual (added after the finished sum).
                for (int extras = 0; extras < 3; ++extras) {
                    const bool with_bias = extras >= 1, with_res = extras == 2;
                    // Row strides wider than the rows: the product must honour lda/ldw/ldc.
                    const int64_t lda = s.k + 3, ldw = blocks ? s.k + 32 : s.k + 5, ldc = s.n + 2;
                    const std::vector<float> a = random_values((size_t)(s.m * lda), 11);
                    const Weights w = make_weights(type, (size_t)(s.n * ldw), 12);
                    const std::vector<float> bias = random_values((size_t)s.n, 13);
                    const std::vector<float> res = random_values((size_t)(s.m * ldc), 14);

                    std::vector<float> first;
                    for (int nth = 1; nth <= 8; ++nth) {
                        std::vector<float> c((size_t)(s.m * ldc), 12345.0f);
                        run_threads(nth, [&](int ith, int n_threads) {
                            tavrin_cpu_gemm(a.data(), lda, w.bytes.data(), type, ggml_row_size(type, ldw),
                                            with_bias ? bias.data() : nullptr, with_res ? res.data() : nullptr,
                                            c.data(), ldc, s.m, s.n, s.k, ith, n_threads);
                        });
                        const std::string where = std::string("isa ") + std::to_string(isa) + " " + type_tag(type) +
                                                  " m" + std::to_string(s.m) + " n" + std::to_string(s.n) + " k" +
                                                  std::to_string(s.k) + " extras " + std::to_string(extras) +
                                                  " threads " + std::to_string(nth);
                        if (nth == 1) {
                            for (int64_t i = 0; i < s.m; ++i) {
                                for (int64_t j = 0; j < s.n; ++j) {
                                    double acc = with_bias ? bias[j] : 0.0, mag = with_bias ? std::fabs(bias[j]) : 0.0;
                                    for (int64_t kk = 0; kk < s.k; ++kk) {
                                        const double p = (double)a[i * lda + kk] * w.decoded[j * ldw + kk];
                                        acc += p;
                                        mag += std::fabs(p);
                                    }
                                    if (with_res) {
                                        acc += res[i * ldc + j];
                                        mag += std::fabs(res[i * ldc + j]);
                                    }
                                    expect_close(c[i * ldc + j], acc, mag, s.k,
                                                 where + " at " + std::to_string(i) + "," + std::to_string(j));
                                }
                                for (int64_t j = s.n; j < ldc; ++j) {
                                    ASSERT_EQ(c[i * ldc + j], 12345.0f) << where << ": wrote past the row";
                                }
                            }
                            first = c;
                        } else {
                            // Every thread count sums each output in the same order.
                            ASSERT_EQ(0, std::memcmp(first.data(), c.data(), c.size() * sizeof(float))) << where;
                        }
                    }
                }
            }
        }
    }
}

// A product past every blocking size of every kernel family: several blocks of A panels, several
// chunks of packed weight slivers and two k blocks in one thread's rectangle, so the driver walks
// them in either order; other thread counts cut it into rectangles that take other orders, and every
// output keeps its bits.
TEST(CpuGemm, ProductsLargerThanTheBlocksKeepTheirBitsInEveryOrder) {
    const int64_t m = 1250, n = 700, k = 800;
    const std::vector<float> a = random_values((size_t)(m * k), 21);
    const Weights w = make_weights(GGML_TYPE_F16, (size_t)(n * k), 22);
    const std::vector<float> bias = random_values((size_t)n, 23);
    const std::vector<float> res = random_values((size_t)(m * n), 24);
    std::vector<double> want((size_t)(m * n)), mag((size_t)(m * n));
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            double acc = bias[j], sum = std::fabs(bias[j]);
            for (int64_t kk = 0; kk < k; ++kk) {
                const double p = (double)a[i * k + kk] * w.decoded[j * k + kk];
                acc += p;
                sum += std::fabs(p);
            }
            want[i * n + j] = acc + res[i * n + j];
            mag[i * n + j] = sum + std::fabs(res[i * n + j]);
        }
    }
    IsaGuard guard;
    for (auto isa : supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        std::vector<float> first;
        for (int nth : {1, 2, 5}) {
            std::vector<float> c((size_t)(m * n));
            run_threads(nth, [&](int ith, int n_threads) {
                tavrin_cpu_gemm(a.data(), k, w.bytes.data(), GGML_TYPE_F16, ggml_row_size(GGML_TYPE_F16, k),
                                bias.data(), res.data(), c.data(), n, m, n, k, ith, n_threads);
            });
            const std::string where = "isa " + std::to_string(isa) + " threads " + std::to_string(nth);
            if (nth == 1) {
                for (int64_t i = 0; i < m * n; ++i) {
                    expect_close(c[i], want[i], mag[i], k, where + " at " + std::to_string(i));
                }
                first = c;
            } else {
                ASSERT_EQ(0, std::memcmp(first.data(), c.data(), c.size() * sizeof(float))) << where;
            }
        }
    }
}

TEST(CpuGemm, EmptyReductionLeavesTheBiasAndResidual) {
    const std::vector<float> bias = {1.5f, -2.0f, 3.25f};
    std::vector<float> c(6, 99.0f);
    float a_dummy = 0.0f, w_dummy = 0.0f;
    tavrin_cpu_gemm(&a_dummy, 0, &w_dummy, GGML_TYPE_F32, 0, bias.data(), nullptr, c.data(), 3, 2, 3, 0, 0, 1);
    EXPECT_EQ(c, (std::vector<float>{1.5f, -2.0f, 3.25f, 1.5f, -2.0f, 3.25f}));
    const std::vector<float> res = {0.5f, 1.0f, -0.25f, 2.0f, 0.0f, 1.75f};
    tavrin_cpu_gemm(&a_dummy, 0, &w_dummy, GGML_TYPE_F32, 0, bias.data(), res.data(), c.data(), 3, 2, 3, 0, 0, 1);
    EXPECT_EQ(c, (std::vector<float>{2.0f, -1.0f, 3.0f, 3.5f, -2.0f, 5.0f}));
}

TEST(CpuGemm, ForcingAnUnsupportedKernelIsRefused) {
    IsaGuard guard;
    for (auto isa : {TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512}) {
        if (!tavrin_cpu_isa_supported(isa)) {
            EXPECT_FALSE(tavrin_cpu_force_isa(isa));
        }
    }
    EXPECT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_SCALAR));
    EXPECT_EQ(tavrin_cpu_active_isa(), TAVRIN_CPU_ISA_SCALAR);
}

namespace {

struct ConvCase {
    int64_t iw, ih, ic, batch, kw, kh, oc;
    int s0, s1, p0, p1, d0, d1;
    int64_t row_pad;  // extra floats after each input row (strided input)
    bool runs;        // the AVX-512 path gathers these patches by runs of 16 input floats
};

// Makes every later convolution gather its patches position by position while alive.
struct GeneralGatherGuard {
    GeneralGatherGuard() { tavrin_cpu_conv_force_general_gather(true); }
    ~GeneralGatherGuard() { tavrin_cpu_conv_force_general_gather(false); }
};

// y [OW, OH, OC, N] by the definition of a cross-correlation with zero padding.
std::vector<double> conv_reference(const ConvCase& c, const std::vector<float>& x, size_t nb1f, size_t nb2f,
                                   size_t nb3f, const std::vector<float>& w, const std::vector<float>& bias, int64_t ow,
                                   int64_t oh, std::vector<double>* mags) {
    std::vector<double> y((size_t)(ow * oh * c.oc * c.batch));
    mags->assign(y.size(), 0.0);
    for (int64_t n = 0; n < c.batch; ++n) {
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t r = 0; r < oh; ++r) {
                for (int64_t q = 0; q < ow; ++q) {
                    double acc = bias.empty() ? 0.0 : bias[o];
                    double mag = std::fabs(acc);
                    for (int64_t i = 0; i < c.ic; ++i) {
                        for (int64_t kh = 0; kh < c.kh; ++kh) {
                            for (int64_t kw = 0; kw < c.kw; ++kw) {
                                const int64_t ih = r * c.s1 - c.p1 + kh * c.d1;
                                const int64_t iw = q * c.s0 - c.p0 + kw * c.d0;
                                if (ih < 0 || ih >= c.ih || iw < 0 || iw >= c.iw) {
                                    continue;
                                }
                                const double p = (double)x[n * nb3f + i * nb2f + ih * nb1f + iw] *
                                                 w[((o * c.ic + i) * c.kh + kh) * c.kw + kw];
                                acc += p;
                                mag += std::fabs(p);
                            }
                        }
                    }
                    const size_t at = (size_t)(((n * c.oc + o) * oh + r) * ow + q);
                    y[at] = acc;
                    (*mags)[at] = mag;
                }
            }
        }
    }
    return y;
}

}  // namespace

TEST(CpuConv2d, MatchesDirectLoopForGeometriesTypesKernelsAndThreads) {
    const ConvCase cases[] = {
        // iw ih ic  n kw kh oc  s0 s1 p0 p1 d0 d1 pad runs
        {7, 5, 3, 1, 3, 3, 5, 1, 1, 1, 1, 1, 1, 0, true},     // 3x3 same padding, positions across a sliver
        {9, 8, 4, 2, 3, 3, 17, 2, 2, 1, 1, 1, 1, 0, false},   // stride 2, batch 2, channels past a panel
        {11, 6, 2, 1, 3, 2, 3, 1, 2, 2, 0, 2, 1, 3, false},   // dilation, uneven stride, strided rows
        {6, 6, 90, 1, 3, 3, 4, 1, 1, 1, 1, 1, 1, 0, true},    // k = 810 spans two packed blocks
        {5, 4, 7, 2, 1, 1, 6, 1, 1, 0, 0, 1, 1, 0, true},     // 1x1
        {3, 2, 2, 1, 5, 5, 2, 1, 1, 2, 2, 1, 1, 0, true},     // kernel wider than the image
        {40, 3, 2, 1, 3, 1, 15, 3, 1, 0, 0, 1, 1, 1, false},  // rows longer than a sliver, stride 3
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, true},     // one value
        // Gathered by runs: halves of a sliver inside one output row (OW a multiple of 16) ...
        {16, 4, 3, 2, 3, 3, 5, 1, 1, 1, 1, 1, 1, 0, true},    // width 16, batch 2
        {18, 3, 2, 1, 3, 3, 4, 1, 1, 0, 0, 1, 1, 0, true},    // padding 0 (OW 16 < IW)
        {36, 3, 3, 1, 5, 5, 15, 1, 1, 2, 2, 1, 1, 0, true},   // padding 2, OW 32 + 4 on the right
        {48, 5, 2, 2, 3, 3, 4, 1, 1, 2, 2, 2, 2, 0, true},    // dilation 2, width 48
        {128, 2, 3, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 0, true},   // width 128
        {16, 3, 2, 1, 3, 3, 6, 1, 1, 1, 1, 1, 1, 5, true},    // strided rows
        {16, 7, 2, 1, 3, 3, 5, 1, 2, 1, 1, 1, 1, 0, true},    // stride 2 down columns
        {16, 6, 26, 2, 3, 3, 29, 1, 1, 1, 0, 1, 2, 0, true},  // k = 234 over two blocks, uneven padding
        // ... or halves crossing rows that lie OW floats apart
        {8, 8, 3, 2, 3, 3, 5, 1, 1, 1, 1, 1, 1, 0, true},    // 8x8, four rows per sliver
        {4, 3, 2, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 0, true},    // positions end inside the first half
        {8, 8, 2, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 2, false},   // crossing rows that are not OW apart
        {8, 9, 2, 1, 3, 3, 3, 1, 2, 1, 1, 1, 1, 0, false},   // crossing rows with stride 2 down
        {10, 3, 2, 1, 3, 3, 3, 2, 1, 1, 1, 1, 1, 0, false},  // stride 2 along rows
    };
    IsaGuard guard;
    for (auto isa : supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
            for (size_t ci = 0; ci < std::size(cases); ++ci) {
                const ConvCase& c = cases[ci];
                // No residual, one of the output's layout, or one value per channel and item.
                const int res_mode = (int)((ci + 1) % 3);
                const int64_t ow = tavrin_cpu_conv_out_size(c.iw, c.kw, c.s0, c.p0, c.d0);
                const int64_t oh = tavrin_cpu_conv_out_size(c.ih, c.kh, c.s1, c.p1, c.d1);
                ASSERT_GT(ow * oh, 0);
                const size_t nb1f = (size_t)(c.iw + c.row_pad), nb2f = nb1f * c.ih, nb3f = nb2f * c.ic;
                const std::vector<float> x = random_values(nb3f * c.batch, 21);
                const Weights w = make_weights(type, (size_t)(c.kw * c.kh * c.ic * c.oc), 22);
                const std::vector<float> bias = random_values((size_t)c.oc, 23);
                std::vector<double> mags;
                std::vector<double> want = conv_reference(c, x, nb1f, nb2f, nb3f, w.decoded, bias, ow, oh, &mags);
                const std::vector<float> res = random_values(want.size(), 24);
                if (res_mode != 0) {
                    for (size_t i = 0; i < want.size(); ++i) {
                        const float r = res[res_mode == 1 ? i : i / (size_t)(ow * oh)];
                        want[i] += r;
                        mags[i] += std::fabs(r);
                    }
                }

                tavrin_cpu_conv2d_params p{};
                p.iw = c.iw;
                p.ih = c.ih;
                p.ic = c.ic;
                p.batch = c.batch;
                p.nb1 = nb1f * 4;
                p.nb2 = nb2f * 4;
                p.nb3 = nb3f * 4;
                p.kw = c.kw;
                p.kh = c.kh;
                p.oc = c.oc;
                p.s0 = c.s0;
                p.s1 = c.s1;
                p.p0 = c.p0;
                p.p1 = c.p1;
                p.d0 = c.d0;
                p.d1 = c.d1;
                p.residual_per_channel = res_mode == 2;
                EXPECT_EQ(tavrin_cpu_conv_gathers_runs(&p), isa == TAVRIN_CPU_ISA_AVX512 && c.runs) << "case " << ci;
                std::vector<float> first;
                for (int nth = 1; nth <= 8; ++nth) {
                    std::vector<float> y(want.size(), NAN);
                    run_threads(nth, [&](int ith, int n_threads) {
                        tavrin_cpu_conv2d(&p, x.data(), w.bytes.data(), type, bias.data(),
                                          res_mode != 0 ? res.data() : nullptr, y.data(), ith, n_threads);
                    });
                    const std::string where = std::string("isa ") + std::to_string(isa) + " " + type_tag(type) +
                                              " image " + std::to_string(c.iw) + "x" + std::to_string(c.ih) +
                                              " kernel " + std::to_string(c.kw) + "x" + std::to_string(c.kh) +
                                              " threads " + std::to_string(nth);
                    if (nth == 1) {
                        const int64_t k = c.ic * c.kh * c.kw;
                        for (size_t i = 0; i < y.size(); ++i) {
                            expect_close(y[i], want[i], mags[i], k, where + " at " + std::to_string(i));
                        }
                        first = y;
                        if (tavrin_cpu_conv_gathers_runs(&p)) {
                            // Runs put the same values in the slivers as the general gather.
                            GeneralGatherGuard general;
                            ASSERT_FALSE(tavrin_cpu_conv_gathers_runs(&p));
                            std::vector<float> gathered(want.size(), NAN);
                            run_threads(3, [&](int ith, int n_threads) {
                                tavrin_cpu_conv2d(&p, x.data(), w.bytes.data(), type, bias.data(),
                                                  res_mode != 0 ? res.data() : nullptr, gathered.data(), ith,
                                                  n_threads);
                            });
                            ASSERT_EQ(0, std::memcmp(first.data(), gathered.data(), y.size() * sizeof(float)))
                                << where << " (gathered)";
                        }
                    } else {
                        ASSERT_EQ(0, std::memcmp(first.data(), y.data(), y.size() * sizeof(float))) << where;
                    }
                }
            }
        }
    }
}

TEST(CpuConv2d, OutputSizeFollowsTheConvolutionArithmetic) {
    // (in + 2p - d(k-1) - 1) / s + 1, and 0 when the dilated kernel is wider than the padded input.
    EXPECT_EQ(tavrin_cpu_conv_out_size(64, 3, 1, 1, 1), 64);
    EXPECT_EQ(tavrin_cpu_conv_out_size(64, 3, 2, 1, 1), 32);
    EXPECT_EQ(tavrin_cpu_conv_out_size(11, 3, 1, 0, 2), 7);
    EXPECT_EQ(tavrin_cpu_conv_out_size(2, 5, 1, 1, 1), 0);
    EXPECT_EQ(tavrin_cpu_conv_out_size(1, 1, 1, 0, 1), 1);
}
