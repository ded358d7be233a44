// The int8 option of the CPU product for Q8_0 weights: activations quantised per block of 32 values,
// exact integer block sums, F32 block sums in k order. Checked at 0 ulp against NumPy references
// written from the definition (tests/fixtures/core/q8_int8_product.safetensors,
// tools/fixtures/make_q8_int8_fixtures.py) on every instruction family and thread count: tiles cut
// by the rows and columns, a long k, the weight bytes -128 and 127 against
// activations at +-127, zero blocks, NaN and infinite rows; the graph operation with its thread
// hand-out and the residual; other weight types keep the F32 product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "common/random_values.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "kernel_test_support.h"

using test::FixtureFile;
using test::IsaGuard;
using test::run_threads;

namespace {

const FixtureFile& fixtures() {
    static const FixtureFile f("core/q8_int8_product.safetensors");
    return f;
}

struct Case {
    int64_t m = 0, n = 0, k = 0;
    std::vector<float> x, bias, res, y;
    std::vector<uint8_t> w;
    size_t ldw = 0;
};

Case load_case(const std::string& name) {
    Case c;
    const auto x = fixtures().get(name + ".x");
    const auto w = fixtures().get(name + ".w");
    c.k = x.ne[0];
    c.m = x.ne_at(1);
    c.n = w.ne_at(1);
    c.ldw = (size_t)w.ne[0];
    c.x = x.values;
    c.w.assign(w.values.begin(), w.values.end());
    if (fixtures().has(name + ".bias")) {
        c.bias = fixtures().get(name + ".bias").values;
    }
    if (fixtures().has(name + ".res")) {
        c.res = fixtures().get(name + ".res").values;
    }
    c.y = fixtures().get(name + ".y").values;
    return c;
}

// Same bits, or both NaN (a NaN's payload is not part of the result).
void expect_same(const std::vector<float>& got, const std::vector<float>& want, int64_t n) {
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
        const bool same = std::isnan(want[i]) ? std::isnan(got[i]) : std::memcmp(&got[i], &want[i], 4) == 0;
        if (!same) {
            ++bad;
            ADD_FAILURE() << "row " << (int64_t)i / n << " column " << (int64_t)i % n << ": " << got[i] << " want "
                          << want[i];
        }
    }
}

std::vector<float> run_direct(const Case& c, int nth) {
    std::vector<float> y((size_t)(c.m * c.n), -1.0f);
    run_threads(nth, [&](int ith, int n) {
        tavrin_cpu_gemm_ext(c.x.data(), c.k, c.w.data(), GGML_TYPE_Q8_0, c.ldw,
                            c.bias.empty() ? nullptr : c.bias.data(), c.res.empty() ? nullptr : c.res.data(), y.data(),
                            c.n, c.m, c.n, c.k, TAVRIN_CPU_PRODUCT_INT8, ith, n);
    });
    return y;
}

}  // namespace

TEST(CpuQ8Int8Product, EqualsTheReferenceOnEveryFamilyAndThreadCount) {
    IsaGuard guard;
    for (const char* name : {"one_block", "k_blocks", "saturation", "threads"}) {
        const Case c = load_case(name);
        for (tavrin_cpu_isa isa : test::supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            for (int nth : {1, 3, 4}) {
                SCOPED_TRACE(std::string(name) + " " + tavrin_cpu_isa_name(isa) + " threads " + std::to_string(nth));
                expect_same(run_direct(c, nth), c.y, c.n);
            }
        }
    }
}

TEST(CpuQ8Int8Product, GraphNodeTakesTheOptionWithItsHandOutAndResidual) {
    const Case c = load_case("k_blocks");
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        test::GraphHarness h(nullptr, threads);
        ggml_tensor* w = h.input_raw(GGML_TYPE_Q8_0, c.w.data(), c.w.size(), c.k, c.n);
        ggml_tensor* lin = ggml_tavrin_cpu_linear(h.ctx(), h.input(c.x, c.k, c.m), w, h.input(c.bias, c.n));
        ggml_tensor* y = ggml_tavrin_cpu_add_residual(h.ctx(), lin, h.input(c.res, c.n, c.m));
        ASSERT_NE(y, nullptr);
        EXPECT_TRUE(ggml_tavrin_cpu_linear_set_product(y, TAVRIN_CPU_PRODUCT_INT8));
        expect_same(h.compute(y), c.y, c.n);
    }
}

TEST(CpuQ8Int8Product, OtherWeightTypesKeepTheF32Product) {
    const int64_t m = 9, n = 20, k = 64;
    const std::vector<float> x = test::random_values((size_t)(m * k), 3);
    const std::vector<float> wv = test::random_values((size_t)(n * k), 4);
    std::vector<ggml_fp16_t> wh(wv.size());
    ggml_fp32_to_fp16_row(wv.data(), wh.data(), (int64_t)wv.size());
    std::vector<float> f32((size_t)(m * n)), int8((size_t)(m * n));
    tavrin_cpu_gemm_ext(x.data(), k, wh.data(), GGML_TYPE_F16, (size_t)k * 2, nullptr, nullptr, f32.data(), n, m, n, k,
                        TAVRIN_CPU_PRODUCT_F32, 0, 1);
    tavrin_cpu_gemm_ext(x.data(), k, wh.data(), GGML_TYPE_F16, (size_t)k * 2, nullptr, nullptr, int8.data(), n, m, n, k,
                        TAVRIN_CPU_PRODUCT_INT8, 0, 1);
    EXPECT_EQ(std::memcmp(f32.data(), int8.data(), f32.size() * sizeof(float)), 0);
    EXPECT_TRUE(tavrin_cpu_product_runs(TAVRIN_CPU_PRODUCT_INT8));
    EXPECT_STREQ(tavrin_cpu_product_name(TAVRIN_CPU_PRODUCT_INT8), "int8");
}
