// The cost of an active ConvRot diagnostic (TAVRIN_CONVROT_DIAGNOSTIC=1) on graphs the runner
// computes on the CPU backend: the quantiser (group 256) of an activation [3072, rows] and the int8
// product 3072 -> 3072, with I8 weights; the wide form adds the product 3072 -> 12288 of the same
// activation (a transformer block's projection and feed-forward input). Arguments: rows, wide,
// active. Active, each call is made a process's first (the kinds it checked are forgotten before
// every call, so each call selects the quantiser and the first K = 3072 product and recomputes
// their sampled rows): the most a graph ever pays. Later graphs of a process select nothing and
// pay only the switch's reading.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/bench_threads.h"
#include "common/peak_rss.h"
#include "core/graph/convrot_diagnostic.h"
#include "core/graph/ggml_runner.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-int8.h"

namespace {

constexpr int64_t kK = 3072, kN = 3072, kWide = 12288;

std::vector<int8_t> random_weights(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(-127, 127);
    std::vector<int8_t> w((size_t)(kK * n));
    for (int8_t& v : w) {
        v = (int8_t)byte(rng);
    }
    return w;
}

class Int8Runner : public GGMLRunner {
public:
    Int8Runner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager, bool wide)
        : GGMLRunner(backend, manager), wide_(wide) {
        w_ = ggml_new_tensor_2d(get_params_ctx(), GGML_TYPE_I8, kK, kN);
        ws_ = ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, kN);
        w2_ = ggml_new_tensor_2d(get_params_ctx(), GGML_TYPE_I8, kK, kWide);
        ws2_ = ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, kWide);
        manager->add_params({w_, ws_, w2_, ws2_}, backend);
        const std::vector<int8_t> w = random_weights(kN, 11), w2 = random_weights(kWide, 12);
        ggml_backend_tensor_set(w_, w.data(), 0, w.size());
        ggml_backend_tensor_set(w2_, w2.data(), 0, w2.size());
        const std::vector<float> ws((size_t)kWide, 1.0f / 4096.0f);
        ggml_backend_tensor_set(ws_, ws.data(), 0, (size_t)kN * sizeof(float));
        ggml_backend_tensor_set(ws2_, ws.data(), 0, (size_t)kWide * sizeof(float));
    }
    std::string get_desc() override { return "int8"; }

    std::optional<tavrin::Tensor<float>> run(const tavrin::Tensor<float>& x, int n_threads) {
        return compute(
            [&]() {
                ggml_context* ctx = compute_ctx();
                ggml_cgraph* gf = new_graph_custom(64);
                // A node before the quantiser: the diagnostic reads its source at that boundary.
                ggml_tensor* in = ggml_scale(ctx, make_input_tensor(x), 1.0f);
                ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(ctx, in, 256);
                ggml_build_forward_expand(gf, ggml_tavrin_cpu_mul_mat_i8(ctx, w_, false, q, ws_, nullptr, 256));
                if (wide_) {
                    ggml_build_forward_expand(gf, ggml_tavrin_cpu_mul_mat_i8(ctx, w2_, false, q, ws2_, nullptr, 256));
                }
                return gf;
            },
            n_threads, false);
    }

private:
    bool wide_;
    ggml_tensor *w_ = nullptr, *ws_ = nullptr, *w2_ = nullptr, *ws2_ = nullptr;
};

void BM_ConvRotDiagnosticOverhead(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const bool wide = state.range(1) == 1, active = state.range(2) == 1;
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), tavrin_bench::bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Int8Runner runner(cpu.get(), manager, wide);
    std::vector<float> v((size_t)(kK * rows));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = (float)((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    const tavrin::Tensor<float> x({kK, rows}, std::move(v));
    if (active) {
        setenv("TAVRIN_CONVROT_DIAGNOSTIC", "1", 1);
    } else {
        unsetenv("TAVRIN_CONVROT_DIAGNOSTIC");
    }
    for (auto _ : state) {
        if (active) {
            tavrin::ConvRotDiagnostic::forget_checked();
        }
        auto y = runner.run(x, tavrin_bench::bench_threads());
        if (!y.has_value()) {
            state.SkipWithError("the computation failed");
            break;
        }
        benchmark::DoNotOptimize(y);
    }
    unsetenv("TAVRIN_CONVROT_DIAGNOSTIC");
    state.SetLabel(std::string(active ? "diagnostic on (first graph of a process)" : "diagnostic off") + ", threads " +
                   std::to_string(tavrin_bench::bench_threads()));
    const double ops = 2.0 * (double)kK * (double)(kN + (wide ? kWide : 0)) * (double)rows;
    state.counters["GOP/s"] = benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
}

}  // namespace

// 1024 rows, one product; 4096 rows, both products.
BENCHMARK(BM_ConvRotDiagnosticOverhead)
    ->Args({1024, 0, 0})
    ->Args({1024, 0, 1})
    ->Args({4096, 1, 0})
    ->Args({4096, 1, 1})
    ->ArgNames({"rows", "wide", "active"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
