// The BF16 option of the CPU product: activations and weights rounded to BF16, sums in F32, on
// every BF16 kernel the processor has (AMX tiles, AVX-512 BF16). Checked against double-precision
// loops over values rounded to BF16 by the closed form (round to nearest, ties to even, on the
// bits), the same bits for any thread count, and the graph operation taking the option only where
// a BF16 kernel runs. Skipped on processors without one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-types.h"
#include "kernel_test_support.h"

using test::IsaGuard;
using test::random_values;
using test::run_threads;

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

struct Bf16Guard {
    ~Bf16Guard() { tavrin_cpu_force_bf16(tavrin_cpu_bf16_best()); }
};

// Weights stored in `type` and their values as the product reads them (ggml's and the program's
// decoders), n a whole number of blocks.
struct Weights {
    std::vector<uint8_t> bytes;
    std::vector<float> decoded;
};

Weights make_weights(ggml_type type, size_t n, uint32_t seed) {
    const std::vector<float> v = random_values(n, seed);
    Weights w;
    if (type == GGML_TYPE_F8_E4M3) {
        // Finite bytes: every one whose magnitude bits are not all set.
        w.bytes.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = (uint8_t)((i * 37u + seed * 11u) & 0xFF);
            w.bytes[i] = (b & 0x7F) == 0x7F ? (uint8_t)(b ^ 0x01) : b;
        }
    } else {
        w.bytes.resize(ggml_row_size(type, (int64_t)n));
        if (type == GGML_TYPE_F32) {
            std::memcpy(w.bytes.data(), v.data(), n * sizeof(float));
        } else {
            ggml_quantize_chunk(type, v.data(), w.bytes.data(), 0, 1, (int64_t)n, nullptr);
        }
    }
    w.decoded.resize(n);
    if (type == GGML_TYPE_F32) {
        w.decoded = v;
    } else {
        tavrin_ggml_type_to_float(type)(w.bytes.data(), w.decoded.data(), (int64_t)n);
    }
    return w;
}

}  // namespace

// Shapes cross every blocking size of the BF16 product: rows across the 32-row tiles and the
// 256-row blocks, columns across the 16-column groups and the column blocks (which the thread
// count changes), k across the 32-value tile and the 512-value block, and sizes 1. Q8_0 rows hold
// whole 32-value blocks.
TEST(CpuGemmBf16, MatchesRoundedDoubleLoopForShapesTypesKernelsAndThreads) {
    if (bf16_kernels().empty()) {
        GTEST_SKIP() << "no BF16 kernel on this processor";
    }
    struct Shape {
        int64_t m, n, k;
    };
    const std::vector<Shape> shapes = {{1, 1, 1}, {3, 17, 9}, {33, 47, 70}, {40, 33, 600}, {300, 290, 40}};
    const std::vector<Shape> block_shapes = {{1, 1, 32}, {33, 47, 96}, {40, 33, 576}, {300, 290, 64}};
    IsaGuard isa_guard;
    Bf16Guard guard;
    for (auto kernel : bf16_kernels()) {
        ASSERT_TRUE(tavrin_cpu_force_bf16(kernel));
        ASSERT_TRUE(tavrin_cpu_product_runs(TAVRIN_CPU_PRODUCT_BF16));
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_F8_E4M3}) {
            const bool blocks = type == GGML_TYPE_Q8_0;
            for (const Shape& s : blocks ? block_shapes : shapes) {
                for (int extras = 0; extras < 3; ++extras) {
                    const bool with_bias = extras >= 1, with_res = extras == 2;
                    const int64_t lda = s.k + 3, ldw = blocks ? s.k + 32 : s.k + 5, ldc = s.n + 2;
                    const std::vector<float> a = random_values((size_t)(s.m * lda), 21);
                    const Weights w = make_weights(type, (size_t)(s.n * ldw), 22);
                    const std::vector<float> bias = random_values((size_t)s.n, 23);
                    const std::vector<float> res = random_values((size_t)(s.m * ldc), 24);
                    const std::string where = std::string(tavrin_cpu_bf16_name(kernel)) + " " +
                                              tavrin_ggml_type_name(type) + " m" + std::to_string(s.m) + " n" +
                                              std::to_string(s.n) + " k" + std::to_string(s.k) + " extras " +
                                              std::to_string(extras);
                    std::vector<float> first;
                    for (int nth : {1, 2, 3, 8}) {
                        std::vector<float> c((size_t)(s.m * ldc), 12345.0f);
                        run_threads(nth, [&](int ith, int n_threads) {
                            tavrin_cpu_gemm_ext(a.data(), lda, w.bytes.data(), type,
                                                ggml_row_size(type == GGML_TYPE_F8_E4M3 ? GGML_TYPE_I8 : type, ldw),
                                                with_bias ? bias.data() : nullptr, with_res ? res.data() : nullptr,
                                                c.data(), ldc, s.m, s.n, s.k, TAVRIN_CPU_PRODUCT_BF16, ith, n_threads);
                        });
                        if (nth > 1) {
                            ASSERT_EQ(0, std::memcmp(first.data(), c.data(), c.size() * sizeof(float)))
                                << where << " threads " << nth;
                            continue;
                        }
                        first = c;
                        for (int64_t i = 0; i < s.m; ++i) {
                            for (int64_t j = 0; j < s.n; ++j) {
                                double acc = 0.0, mag = 0.0;
                                for (int64_t kk = 0; kk < s.k; ++kk) {
                                    const double p = (double)round_bf16(a[i * lda + kk]) *
                                                     (double)round_bf16(w.decoded[j * ldw + kk]);
                                    acc += p;
                                    mag += std::fabs(p);
                                }
                                if (with_bias) {
                                    acc += bias[j];
                                    mag += std::fabs(bias[j]);
                                }
                                if (with_res) {
                                    acc += res[i * ldc + j];
                                    mag += std::fabs(res[i * ldc + j]);
                                }
                                // F32 sums of k products (two roundings a pair at most) and two additions.
                                const double tol = 4.0 * (double)(s.k + 2) * 5.96e-8 * mag + 1e-30;
                                ASSERT_LE(std::fabs((double)c[i * ldc + j] - acc), tol)
                                    << where << " at " << i << "," << j << " got " << c[i * ldc + j] << " want " << acc;
                            }
                            for (int64_t j = s.n; j < ldc; ++j) {
                                ASSERT_EQ(c[i * ldc + j], 12345.0f) << where << ": wrote past the row";
                            }
                        }
                    }
                }
            }
        }
    }
}

// One product per value against a weight of 1: the output is the activation rounded to BF16, ties
// to even (1 + 2^-8 is halfway between 1 and the next BF16 value, 1 + 2^-7).
TEST(CpuGemmBf16, RoundsActivationsToNearestEven) {
    if (bf16_kernels().empty()) {
        GTEST_SKIP() << "no BF16 kernel on this processor";
    }
    struct Case {
        float in, out;
    };
    const Case cases[] = {
        {1.0f + 0x1p-8f, 1.0f},                       // tie, down to even
        {1.0f + 3 * 0x1p-8f, 1.0f + 0x1p-6f},         // tie, up to even
        {1.0f + 0x1p-8f + 0x1p-20f, 1.0f + 0x1p-7f},  // above the tie
        {-(1.0f + 0x1p-8f + 0x1p-20f), -(1.0f + 0x1p-7f)},
        {3.0e38f, 3.00405527e38f},  // stays finite
        {0.1f, 0.10009765625f},
    };
    Bf16Guard guard;
    const float one = 1.0f;
    for (auto kernel : bf16_kernels()) {
        ASSERT_TRUE(tavrin_cpu_force_bf16(kernel));
        for (const Case& c : cases) {
            float out = 0.0f;
            tavrin_cpu_gemm_ext(&c.in, 1, &one, GGML_TYPE_F32, sizeof(float), nullptr, nullptr, &out, 1, 1, 1, 1,
                                TAVRIN_CPU_PRODUCT_BF16, 0, 1);
            EXPECT_EQ(out, c.out) << tavrin_cpu_bf16_name(kernel) << " in " << c.in;
        }
    }
}

// The graph operation: a linear node set to BF16 gives the direct BF16 product's bits on a graph's
// threads; where no BF16 kernel runs (forced off, or the AVX2 family) the node computes the F32
// product exactly. Only linear nodes take the setting.
TEST(CpuGemmBf16, GraphNodeTakesTheOptionWhereAKernelRuns) {
    const int64_t m = 70, n = 45, k = 100;
    const std::vector<float> xv = random_values((size_t)(m * k), 31);
    const std::vector<float> wv = random_values((size_t)(n * k), 32);
    const std::vector<float> bv = random_values((size_t)n, 33);
    std::vector<ggml_fp16_t> wh((size_t)(n * k));
    ggml_fp32_to_fp16_row(wv.data(), wh.data(), n * k);

    auto run_graph = [&](tavrin_cpu_product product) {
        test::GraphHarness h(nullptr, 4);
        ggml_tensor* w = h.input_raw(GGML_TYPE_F16, wh.data(), wh.size() * 2, k, n);
        ggml_tensor* y = ggml_tavrin_cpu_linear(h.ctx(), h.input(xv, k, m), w, h.input(bv, n));
        EXPECT_TRUE(ggml_tavrin_cpu_linear_set_product(y, product));
        EXPECT_FALSE(ggml_tavrin_cpu_linear_set_product(ggml_scale(h.ctx(), y, 2.0f), product));
        return h.compute(y);
    };
    auto run_direct = [&](tavrin_cpu_product product) {
        std::vector<float> c((size_t)(m * n));
        tavrin_cpu_gemm_ext(xv.data(), k, wh.data(), GGML_TYPE_F16, (size_t)k * 2, bv.data(), nullptr, c.data(), n, m,
                            n, k, product, 0, 1);
        return c;
    };
    const std::vector<float> f32 = run_direct(TAVRIN_CPU_PRODUCT_F32);
    EXPECT_EQ(run_graph(TAVRIN_CPU_PRODUCT_F32), f32);

    IsaGuard isa_guard;
    Bf16Guard guard;
    for (auto kernel : bf16_kernels()) {
        ASSERT_TRUE(tavrin_cpu_force_bf16(kernel));
        const std::vector<float> bf16 = run_direct(TAVRIN_CPU_PRODUCT_BF16);
        EXPECT_NE(bf16, f32) << tavrin_cpu_bf16_name(kernel);
        EXPECT_EQ(run_graph(TAVRIN_CPU_PRODUCT_BF16), bf16) << tavrin_cpu_bf16_name(kernel);
        if (tavrin_cpu_isa_supported(TAVRIN_CPU_ISA_AVX2)) {
            ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AVX2));
            EXPECT_FALSE(tavrin_cpu_product_runs(TAVRIN_CPU_PRODUCT_BF16));
            const std::vector<float> avx2 = run_direct(TAVRIN_CPU_PRODUCT_F32);
            EXPECT_EQ(run_graph(TAVRIN_CPU_PRODUCT_BF16), avx2);
            ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO));
        }
    }
    ASSERT_TRUE(tavrin_cpu_force_bf16(TAVRIN_CPU_BF16_NONE));
    EXPECT_FALSE(tavrin_cpu_product_runs(TAVRIN_CPU_PRODUCT_BF16));
    EXPECT_EQ(run_graph(TAVRIN_CPU_PRODUCT_BF16), f32);
}
