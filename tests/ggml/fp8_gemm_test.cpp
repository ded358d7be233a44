// One-byte float weights (F8_E4M3, F8_E5M2) in the CPU product: every byte through the packer of
// every instruction family against PyTorch's float8_e4m3fn / float8_e5m2 conversions
// (tests/fixtures/model_io/fp8_*_torch.f32, made by tools/fixtures/make_model_io_fixtures.py), and
// the product on FP8 weights against the same product on F32 weights holding the decoded values,
// bit for bit, for every family and thread count, direct and as a graph operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/random_values.h"
#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-types.h"
#include "kernel_test_support.h"

using test::IsaGuard;
using test::random_values;
using test::run_threads;
using test::supported_isas;

namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

std::vector<float> torch_table(const char* name) {
    std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/model_io/" + name, std::ios::binary);
    std::vector<float> v(256);
    in.read(reinterpret_cast<char*>(v.data()), 256 * sizeof(float));
    EXPECT_TRUE(in) << name;
    return v;
}

// Bit for bit, NaNs by class (sign and NaN-ness; PyTorch and the decoders may differ in payload).
bool same_value(float got, float want) {
    if (std::isnan(want)) {
        return std::isnan(got) && std::signbit(got) == std::signbit(want);
    }
    return bits(got) == bits(want);
}

struct Fp8Case {
    ggml_type type;
    const char* table;
};
const Fp8Case kFp8Cases[] = {{GGML_TYPE_F8_E4M3, "fp8_e4m3_torch.f32"}, {GGML_TYPE_F8_E5M2, "fp8_e5m2_torch.f32"}};

// Random one-byte weights that are finite numbers (NaN and infinity would spread over every sum and
// hide a wrong value).
std::vector<uint8_t> finite_fp8(ggml_type type, size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b;
        do {
            s = s * 1664525u + 1013904223u;
            b = (uint8_t)(s >> 24);
        } while (!std::isfinite(type == GGML_TYPE_F8_E4M3 ? ggml_fp8_e4m3_to_fp32(b) : ggml_fp8_e5m2_to_fp32(b)));
        out[i] = b;
    }
    return out;
}

std::vector<float> decode(ggml_type type, const std::vector<uint8_t>& b) {
    std::vector<float> f(b.size());
    tavrin_ggml_type_to_float(type)(b.data(), f.data(), (int64_t)b.size());
    return f;
}

}  // namespace

// All 256 bytes, in rows that start at different bytes, through the packer of every family at the
// panel and sliver widths the kernels use (and a partial one), from several starting k (the
// register transpositions' full steps and their scalar tail); rows past the count pack as zero.
TEST(Fp8Gemm, PackerDecodesEveryByteAsPyTorch) {
    IsaGuard guard;
    for (const Fp8Case& c : kFp8Cases) {
        const std::vector<float> torch = torch_table(c.table);
        const int kRows = 32;
        std::vector<uint8_t> bytes((size_t)kRows * 256);
        std::vector<const void*> rows(kRows);
        for (int i = 0; i < kRows; ++i) {
            for (int k = 0; k < 256; ++k) {
                bytes[(size_t)i * 256 + k] = (uint8_t)(k + 37 * i);
            }
            rows[i] = bytes.data() + (size_t)i * 256;
        }
        for (auto isa : supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            const tavrin_gemm::RowSource src = tavrin_gemm::row_source(c.type, isa);
            ASSERT_NE(src.convert, nullptr);
            for (int width : {4, 6, 8, 14, 16, 32}) {
                for (int count : {width, width - 1}) {
                    for (int64_t k0 : {0, 16, 3}) {
                        const int64_t kc = 256 - k0;
                        std::vector<float> dst((size_t)(kc * width), 12345.0f), tmp((size_t)kc);
                        tavrin_gemm::pack_rows_transposed(dst.data(), width, count, rows.data(), src, k0, kc,
                                                          tmp.data());
                        for (int i = 0; i < width; ++i) {
                            for (int64_t k = 0; k < kc; ++k) {
                                const float got = dst[(size_t)(k * width + i)];
                                const float want = i < count ? torch[(uint8_t)(k0 + k + 37 * i)] : 0.0f;
                                ASSERT_TRUE(same_value(got, want))
                                    << tavrin_ggml_type_name(c.type) << " isa " << tavrin_cpu_isa_name(isa) << " width "
                                    << width << " count " << count << " k0 " << k0 << " row " << i << " k " << k
                                    << " got " << got << " want " << want;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The product on one-byte weights gives exactly the bits of the product on F32 weights holding the
// decoded values: every family, 1 to 8 threads, odd shapes across every blocking size, row strides
// wider than the rows, with and without bias and residual.
TEST(Fp8Gemm, SameBitsAsDecodedF32Weights) {
    struct Shape {
        int64_t m, n, k;
    };
    const Shape shapes[] = {{1, 1, 1}, {3, 17, 9}, {77, 3, 31}, {17, 77, 300}, {29, 45, 513}, {15, 33, 225}};
    IsaGuard guard;
    for (auto isa : supported_isas()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        for (const Fp8Case& c : kFp8Cases) {
            for (const Shape& s : shapes) {
                const int64_t lda = s.k + 3, ldw = s.k + 5, ldc = s.n + 2;
                const std::vector<float> a = random_values((size_t)(s.m * lda), 21);
                const std::vector<uint8_t> w8 = finite_fp8(c.type, (size_t)(s.n * ldw), 22);
                const std::vector<float> w32 = decode(c.type, w8);
                const std::vector<float> bias = random_values((size_t)s.n, 23);
                const std::vector<float> res = random_values((size_t)(s.m * ldc), 24);
                for (int extras = 0; extras < 3; ++extras) {
                    const float* b = extras >= 1 ? bias.data() : nullptr;
                    const float* r = extras == 2 ? res.data() : nullptr;
                    std::vector<float> want((size_t)(s.m * ldc), 0.0f);
                    run_threads(1, [&](int ith, int nth) {
                        tavrin_cpu_gemm(a.data(), lda, w32.data(), GGML_TYPE_F32, (size_t)ldw * sizeof(float), b, r,
                                        want.data(), ldc, s.m, s.n, s.k, ith, nth);
                    });
                    for (int nth = 1; nth <= 8; ++nth) {
                        std::vector<float> got((size_t)(s.m * ldc), 0.0f);
                        run_threads(nth, [&](int ith, int n_threads) {
                            tavrin_cpu_gemm(a.data(), lda, w8.data(), c.type, (size_t)ldw, b, r, got.data(), ldc, s.m,
                                            s.n, s.k, ith, n_threads);
                        });
                        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                            << tavrin_ggml_type_name(c.type) << " isa " << tavrin_cpu_isa_name(isa) << " m" << s.m
                            << " n" << s.n << " k" << s.k << " extras " << extras << " threads " << nth;
                    }
                }
            }
        }
    }
}

// The graph operation: an I8 tensor holding the bytes, read as the given kind, on a non-contiguous
// 3-D input, with and without bias, at several thread counts of the CPU backend; bit for bit the
// F32 layer on the decoded values. The node answers its weight type to observers, and the residual
// fused into its store keeps it.
TEST(Fp8Gemm, GraphLayerMatchesTheDecodedLayer) {
    const int64_t k = 97, n = 45, t = 23, batch = 2;
    for (const Fp8Case& c : kFp8Cases) {
        const std::vector<uint8_t> w8 = finite_fp8(c.type, (size_t)(k * n), 31);
        const std::vector<float> w32 = decode(c.type, w8);
        const std::vector<float> xv = random_values((size_t)(k * t * batch), 32);
        const std::vector<float> bv = random_values((size_t)n, 33);
        const std::vector<float> rv = random_values((size_t)(n * t * batch), 34);
        for (int threads : {1, 3, 8}) {
            for (bool with_bias : {false, true}) {
                test::GraphHarness h(nullptr, threads);
                auto run = [&](bool fp8) {
                    h.reset();
                    // x [t, k, batch] permuted to [k, t, batch].
                    ggml_tensor* x = ggml_permute(h.ctx(), h.input(xv, t, k, batch), 1, 0, 2, 3);
                    ggml_tensor* b = with_bias ? h.input(bv, n) : nullptr;
                    ggml_tensor* y;
                    if (fp8) {
                        ggml_tensor* w = h.input_raw(GGML_TYPE_I8, w8.data(), w8.size(), k, n);
                        y = ggml_tavrin_cpu_linear_fp8(h.ctx(), x, w, c.type, b, nullptr);
                        EXPECT_NE(y, nullptr);
                        EXPECT_EQ(ggml_tavrin_cpu_linear_weight_type(y), c.type);
                    } else {
                        y = ggml_tavrin_cpu_linear(h.ctx(), x, h.input(w32, k, n), b);
                        EXPECT_EQ(ggml_tavrin_cpu_linear_weight_type(y), GGML_TYPE_F32);
                    }
                    y = ggml_tavrin_cpu_add_residual(h.ctx(), y, h.input(rv, n, t, batch));
                    EXPECT_NE(y, nullptr);
                    if (fp8) {
                        EXPECT_EQ(ggml_tavrin_cpu_linear_weight_type(y), c.type);
                    }
                    return h.compute(y);
                };
                const std::vector<float> want = run(false);
                const std::vector<float> got = run(true);
                ASSERT_EQ(got.size(), want.size());
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
                    << tavrin_ggml_type_name(c.type) << " threads " << threads << " bias " << with_bias;
            }
        }
    }
}

// Operands not of the builder's form give null and the failed condition; nothing aborts.
TEST(Fp8Gemm, BuilderRefusesOperandsNotOfItsForm) {
    test::GraphHarness h(nullptr, 1);
    ggml_tensor* x = h.input(random_values(64 * 4, 1), 64, 4);
    const std::vector<uint8_t> w8(64 * 8, 0x38);
    ggml_tensor* w = h.input_raw(GGML_TYPE_I8, w8.data(), w8.size(), 64, 8);
    ggml_tensor* w_short = h.input_raw(GGML_TYPE_I8, w8.data(), 32 * 8, 32, 8);
    ggml_tensor* w_f32 = h.input(std::vector<float>(64 * 8, 1.0f), 64, 8);
    ggml_tensor* bias_wrong = h.input(std::vector<float>(7, 0.0f), 7);
    struct Case {
        ggml_tensor* w;
        ggml_type type;
        ggml_tensor* b;
        const char* reason;
    } cases[] = {
        {w, GGML_TYPE_BF16, nullptr, "weight type is not a one-byte float"},
        {w, GGML_TYPE_I4, nullptr, "weight type is not a one-byte float"},
        {w_f32, GGML_TYPE_F8_E4M3, nullptr, "weight is not a packed I8 tensor"},
        {ggml_transpose(h.ctx(), w), GGML_TYPE_F8_E4M3, nullptr, "weight is not a packed I8 tensor"},
        {w_short, GGML_TYPE_F8_E5M2, nullptr, "input is not F32 with the weight's row length"},
        {w, GGML_TYPE_F8_E5M2, bias_wrong, "bias is not F32 with one value per output"},
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        EXPECT_EQ(ggml_tavrin_cpu_linear_fp8(h.ctx(), x, c.w, c.type, c.b, &why), nullptr) << c.reason;
        EXPECT_STREQ(why, c.reason);
    }
    EXPECT_EQ(ggml_tavrin_cpu_linear_weight_type(x), TAVRIN_GGML_TYPE_NONE);
}
