#include "core/backend/probe/backend_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/backend/probe/conv_direct.h"
#include "core/backend/probe/flash_attn.h"

namespace {

TavrinBackendHandle cpu_backend() {
    return TavrinBackendHandle(tavrin_backend_cpu_init());
}

// y = x * factor over one F32 input of n elements; the candidate may use another factor.
BackendProbeCase scale_case(int64_t n, float baseline_factor, float candidate_factor) {
    BackendProbeCase c;
    c.build = [=](BackendProbeGraph& g, bool candidate) {
        ggml_tensor* x = ggml_new_tensor_1d(g.ctx.get(), GGML_TYPE_F32, n);
        g.inputs = {x};
        g.output = ggml_scale(g.ctx.get(), x, candidate ? candidate_factor : baseline_factor);
    };
    return c;
}

}  // namespace

// On the CPU the structural rules decide without timing, and say so.
TEST(BackendProbe, CpuDecisionsAndTheirLogLines) {
    auto cpu = cpu_backend();
    ASSERT_NE(cpu, nullptr);
    const size_t mark = LogCapture::instance().mark();
    EXPECT_TRUE(tavrin_probe_flash_attention(cpu.get(), 2));
    EXPECT_FALSE(tavrin_probe_conv_direct(cpu.get(), false));
    EXPECT_FALSE(tavrin_probe_conv_direct(cpu.get(), true));
    EXPECT_FALSE(tavrin_probe_flash_attention(nullptr, 2));
    EXPECT_FALSE(tavrin_probe_conv_direct(nullptr, false));
    auto& log = LogCapture::instance();
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "flash attention auto: CPU -> on (CPU)", mark));
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "conv2d direct auto: CPU -> off (no implicit GEMM path)", mark));
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "conv3d direct auto: CPU -> off (no implicit GEMM path)", mark));
}

// The timed workloads of both probes compute the same numbers in both forms on the CPU (within the
// probe's tolerance), so a probe on a device can only fail the check when the device is wrong.
TEST(BackendProbe, WorkloadsAgreeBetweenForms) {
    auto cpu = cpu_backend();
    BackendProbeOptions options;
    options.time_budget_ms = 1e9;
    for (const auto& [label, cases] : std::vector<std::pair<std::string, std::vector<BackendProbeCase>>>{
             {"flash attention", flash_attention_probe_cases()},
             {"conv2d", conv_direct_probe_cases(false)},
             {"conv3d", conv_direct_probe_cases(true)},
         }) {
        const BackendProbeResult r = tavrin_run_backend_probe(cpu.get(), 2, cases, options);
        EXPECT_TRUE(r.ok) << label << ": " << r.error;
        EXPECT_GT(r.baseline_ms, 0.0) << label;
        EXPECT_GT(r.variant_ms, 0.0) << label;
    }
}

TEST(BackendProbe, RunnerRefusals) {
    auto cpu = cpu_backend();
    const BackendProbeOptions defaults;
    auto with = [&](auto change) {
        BackendProbeOptions o = defaults;
        change(o);
        return o;
    };
    const std::vector<BackendProbeCase> one = {scale_case(64, 2.0f, 2.0f)};
    struct Case {
        const char* label;
        ggml_backend_t backend;
        std::vector<BackendProbeCase> cases;
        BackendProbeOptions options;
        const char* error;
    };
    const Case cases[] = {
        {"null backend", nullptr, one, defaults, "invalid probe configuration"},
        {"no cases", cpu.get(), {}, defaults, "invalid probe configuration"},
        {"graph size 0", cpu.get(), one, with([](auto& o) { o.graph_size = 0; }), "invalid probe configuration"},
        {"no timed runs", cpu.get(), one, with([](auto& o) { o.timed_runs = 0; }), "invalid probe configuration"},
        {"gain 1", cpu.get(), one, with([](auto& o) { o.min_gain = 1.0; }), "invalid probe configuration"},
        {"NaN tolerance", cpu.get(), one, with([](auto& o) { o.rel_tolerance = NAN; }), "invalid probe configuration"},
        {"negative budget", cpu.get(), one, with([](auto& o) { o.time_budget_ms = -1; }),
         "invalid probe configuration"},
        {"empty build", cpu.get(), {BackendProbeCase{}}, defaults, "probe graph unavailable"},
        {"different numbers", cpu.get(), {scale_case(64, 2.0f, 2.1f)}, defaults, "probe output check failed"},
        {"budget spent", cpu.get(), one, with([](auto& o) { o.time_budget_ms = 0; }), "probe time budget exhausted"},
    };
    for (const Case& c : cases) {
        const BackendProbeResult r = tavrin_run_backend_probe(c.backend, 1, c.cases, c.options);
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
    }

    // A candidate whose form could not be built counts as unsupported.
    BackendProbeCase missing = scale_case(64, 2.0f, 2.0f);
    auto build = missing.build;
    missing.build = [build](BackendProbeGraph& g, bool candidate) {
        build(g, candidate);
        if (candidate) {
            g.output = nullptr;
        }
    };
    EXPECT_EQ(tavrin_run_backend_probe(cpu.get(), 1, {missing}, defaults).error, "unsupported probe graph");

    // Non-finite outputs never compare equal, even to themselves.
    BackendProbeCase inf_case = scale_case(4, 2.0f, 2.0f);
    inf_case.init_inputs = [](BackendProbeGraph& g) {
        const float v[4] = {1.0f, INFINITY, 0.0f, 1.0f};
        ggml_backend_tensor_set(g.inputs[0], v, 0, sizeof(v));
        return true;
    };
    EXPECT_EQ(tavrin_run_backend_probe(cpu.get(), 1, {inf_case}, defaults).error, "probe output check failed");
}

// A device with less free memory than the probe asks for is not probed.
TEST(BackendProbe, InsufficientDeviceMemory) {
    const std::string endpoint = start_loopback_rpc_server();
    ASSERT_FALSE(endpoint.empty());
    ASSERT_TRUE(add_rpc_servers(endpoint));
    ggml_backend_dev_t rpc = rpc_device_for(endpoint);
    ASSERT_NE(rpc, nullptr);
    TavrinBackendHandle backend(ggml_backend_dev_init(rpc, nullptr));
    ASSERT_NE(backend, nullptr);
    BackendProbeOptions options;
    options.min_free_memory = SIZE_MAX;
    const BackendProbeResult r = tavrin_run_backend_probe(backend.get(), 1, {scale_case(64, 2.0f, 2.0f)}, options);
    EXPECT_EQ(r.error, "insufficient probe memory");

    // With enough memory the same probe runs over the network and agrees with itself.
    const BackendProbeResult ok = tavrin_run_backend_probe(backend.get(), 1, {scale_case(64, 2.0f, 2.0f)}, {});
    EXPECT_TRUE(ok.ok) << ok.error;
}
