// SITU against the C library's tanhf and expf called in the pinned order from Python, and against
// torch's float32 composition (tests/fixtures/core/tensor_ops.safetensors, made by
// tools/fixtures/make_tensor_op_fixtures.py); the composition ggml_situ builds for other backends
// on the CPU and on a loopback RPC device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "../core/backend_test_support.h"
#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "core/graph/ggml_extend.h"
#include "ggml-rpc.h"
#include "ggml-tavrin-cpu-elementwise.h"

using test::FixtureFile;
using test::GraphHarness;

namespace {

const FixtureFile& fixtures() {
    static const FixtureFile f("core/tensor_ops.safetensors");
    return f;
}

// Units in the last place between two floats (NaN against NaN and +0 against -0 count as 0).
int64_t ulps(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    }
    auto ordered = [](float v) {
        int32_t i;
        std::memcpy(&i, &v, sizeof(i));
        return i < 0 ? (int64_t)INT32_MIN - i : (int64_t)i;
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

int64_t worst_ulps(const std::vector<float>& got, const std::vector<float>& want) {
    EXPECT_EQ(got.size(), want.size());
    int64_t worst = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        worst = std::max(worst, ulps(got[i], want[i]));
    }
    return worst;
}

std::vector<float> situ_graph(GraphHarness& h, bool fused) {
    const auto a = fixtures().get("situ.a");
    ggml_tensor* in = h.input(a.values, a.ne[0], a.ne[1]);
    ggml_tensor* y = ggml_situ(h.ctx(), in, fused);
    EXPECT_EQ(y->op == GGML_OP_CUSTOM, fused);
    EXPECT_EQ(y->ne[0], a.ne[0] / 2);
    return h.compute(y);
}

}  // namespace

TEST(CpuSitu, EqualsTheCLibraryBitForBit) {
    const auto want = fixtures().get("situ.libm").values;
    for (int threads : {1, 3, 8}) {
        GraphHarness h(nullptr, threads);
        const auto got = situ_graph(h, true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << i << ": " << got[i] << " " << want[i];
            }
        }
    }
}

TEST(CpuSitu, ClosedFormsAndSpecialValues) {
    EXPECT_NEAR(tavrin_cpu_situ(25.0f, 4.0f), 56.95932f, 1e-4f);
    EXPECT_NEAR(tavrin_cpu_situ(1.0f, 1.0f), 0.7158178f, 1e-6f);
    EXPECT_NEAR(tavrin_cpu_situ(-50.0f, 2.0f), -39.23895f, 1e-4f);
    EXPECT_NEAR(tavrin_cpu_situ(10.0f, -3.0f), -1.1445011f, 1e-6f);
    const float inf = std::numeric_limits<float>::infinity();
    for (float h : {0.0f, 3.0f, -40.0f, inf, -inf}) {
        EXPECT_EQ(tavrin_cpu_situ(h, 0.0f), 0.0f) << h;  // no gate, nothing passes
        EXPECT_EQ(tavrin_cpu_situ(h, -inf), 0.0f) << h;  // the sigmoid underflows to 0
        EXPECT_EQ(tavrin_cpu_situ(h, inf), 4.0f * (std::tanh(h * 0.04f) * 25.0f)) << h;
    }
    EXPECT_TRUE(std::isnan(tavrin_cpu_situ(std::nanf(""), 1.0f)));
    EXPECT_TRUE(std::isnan(tavrin_cpu_situ(1.0f, std::nanf(""))));
    // The constant 1/25 is the float nearest it.
    const float k = 0.04f;
    uint32_t bits;
    std::memcpy(&bits, &k, sizeof(bits));
    EXPECT_EQ(bits, 0x3D23D70Au);
}

TEST(CpuSitu, CompositionsAgreeWithinAFewUlps) {
    const auto libm = fixtures().get("situ.libm").values;
    const auto torch = fixtures().get("situ.torch").values;
    // torch's vector tanh and sigmoid are each within a unit of the C library's, three of them
    // in one value.
    GraphHarness fused;
    EXPECT_LE(worst_ulps(situ_graph(fused, true), torch), 3);
    GraphHarness composed;
    EXPECT_LE(worst_ulps(situ_graph(composed, false), libm), 2);

    const std::string endpoint = start_loopback_rpc_server();
    ASSERT_FALSE(endpoint.empty());
    ggml_backend_ptr rpc(ggml_backend_rpc_init(endpoint.c_str(), 0));
    ASSERT_NE(rpc, nullptr);
    GraphHarness remote(rpc.get());
    EXPECT_LE(worst_ulps(situ_graph(remote, false), libm), 2);
}

TEST(CpuSitu, OtherFormsTakeTheComposition) {
    GraphHarness h;
    ggml_context* c = h.ctx();
    ggml_tensor* f16 = ggml_new_tensor_2d(c, GGML_TYPE_F16, 8, 2);
    ggml_tensor* cols = ggml_transpose(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 2));
    EXPECT_EQ(ggml_tavrin_cpu_situ(c, f16), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_situ(c, cols), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_situ(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, 2)), nullptr);
    EXPECT_EQ(ggml_tavrin_cpu_situ(c, nullptr), nullptr);
    EXPECT_NE(ggml_situ(c, cols, true)->op, GGML_OP_CUSTOM);
}
