// The cost of an active ConvRot diagnostic (TAVRIN_CONVROT_DIAGNOSTIC=1) on graphs the runner
// computes on the CPU backend: the quantiser (group 256) of an activation [3072, rows] and the int8
// product 3072 -> 3072, with I8 weights; the wide form adds the product 3072 -> 12288 of the same
// activation (a transformer block's projection and feed-forward input). Arguments: rows, wide,
// mode (off, on, or pairs of both). On, each call is made a process's first (the kinds it checked
// are forgotten before every call, so each call selects the quantiser and the first K = 3072
// product and recomputes their sampled rows): the most a graph ever pays. Later graphs of a
// process select nothing and pay only the switch's reading.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// One computation of the runner's graph with the diagnostic on (each call a process's first) or off;
// its wall time in ms, or a negative value when it failed.
double timed_run(Int8Runner& runner, const tavrin::Tensor<float>& x, bool active) {
    if (active) {
        setenv("TAVRIN_CONVROT_DIAGNOSTIC", "1", 1);
        tavrin::ConvRotDiagnostic::forget_checked();
    } else {
        unsetenv("TAVRIN_CONVROT_DIAGNOSTIC");
    }
    const auto start = std::chrono::steady_clock::now();
    auto y = runner.run(x, tavrin_bench::bench_threads());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(y);
    return y.has_value() ? ms : -1.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Mode 0: off; 1: on; 2: pairs, each iteration one computation off and one on (in alternating
// order), so that both see the same load of a shared machine: the counters give the median times
// and the median of the pairs' on / off ratios.
void BM_ConvRotDiagnosticOverhead(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const bool wide = state.range(1) == 1;
    const int64_t mode = state.range(2);
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), tavrin_bench::bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Int8Runner runner(cpu.get(), manager, wide);
    std::vector<float> v((size_t)(kK * rows));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = (float)((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    const tavrin::Tensor<float> x({kK, rows}, std::move(v));
    std::vector<double> off, on, ratios;
    for (auto _ : state) {
        const bool first_on = mode == 1 || (mode == 2 && on.size() % 2 == 1);
        const double a = timed_run(runner, x, first_on);
        const double b = mode == 2 ? timed_run(runner, x, !first_on) : 0.0;
        if (a < 0.0 || b < 0.0) {
            state.SkipWithError("the computation failed");
            break;
        }
        if (mode == 2) {
            off.push_back(first_on ? b : a);
            on.push_back(first_on ? a : b);
            ratios.push_back(on.back() / off.back());
        }
    }
    unsetenv("TAVRIN_CONVROT_DIAGNOSTIC");
    const char* label = mode == 0   ? "diagnostic off"
                        : mode == 1 ? "diagnostic on (first graph of a process)"
                                    : "pairs off / on (first graph of a process)";
    state.SetLabel(std::string(label) + ", threads " + std::to_string(tavrin_bench::bench_threads()));
    const double ops = 2.0 * (double)kK * (double)(kN + (wide ? kWide : 0)) * (double)rows;
    state.counters["GOP/s"] =
        benchmark::Counter(ops * 1e-9 * (mode == 2 ? 2.0 : 1.0), benchmark::Counter::kIsIterationInvariantRate);
    if (mode == 2) {
        state.counters["off_ms"] = median(off);
        state.counters["on_ms"] = median(on);
        state.counters["on_over_off"] = median(ratios);
    }
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
}

}  // namespace

// 1024 rows, one product; 4096 rows, both products.
BENCHMARK(BM_ConvRotDiagnosticOverhead)
    ->Args({1024, 0, 0})
    ->Args({1024, 0, 1})
    ->Args({1024, 0, 2})
    ->Args({4096, 1, 0})
    ->Args({4096, 1, 1})
    ->Args({4096, 1, 2})
    ->ArgNames({"rows", "wide", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
