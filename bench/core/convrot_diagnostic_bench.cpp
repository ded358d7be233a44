// The cost of an active ConvRot diagnostic (TAVRIN_CONVROT_DIAGNOSTIC=1) on a graph the runner
// computes: quantiser (group 256) and int8 product of 1024 activation rows, K = N = 3072, on the
// CPU backend. Arg 0: the diagnostic off; arg 1: on, each call made a process's first (the kinds
// it checked are forgotten before every call, so each call selects the quantiser and the K = 3072
// product, synchronises after them and recomputes their sampled rows): the most a graph ever pays.
// Later graphs of a process select nothing and pay only the switch's reading.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/bench_threads.h"
#include "core/graph/convrot_diagnostic.h"
#include "core/graph/ggml_runner.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-int8.h"

namespace {

constexpr int64_t kK = 3072, kN = 3072, kRows = 1024;

class Int8Runner : public GGMLRunner {
public:
    Int8Runner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager)
        : GGMLRunner(backend, manager) {
        w_ = ggml_new_tensor_2d(get_params_ctx(), GGML_TYPE_I8, kK, kN);
        ws_ = ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, kN);
        manager->add_params({w_, ws_}, backend);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> byte(-127, 127);
        std::vector<int8_t> w((size_t)(kK * kN));
        for (int8_t& v : w) {
            v = (int8_t)byte(rng);
        }
        ggml_backend_tensor_set(w_, w.data(), 0, w.size());
        const std::vector<float> ws((size_t)kN, 1.0f / 4096.0f);
        ggml_backend_tensor_set(ws_, ws.data(), 0, ws.size() * sizeof(float));
    }
    std::string get_desc() override { return "int8"; }

    std::optional<tavrin::Tensor<float>> run(const tavrin::Tensor<float>& x, int n_threads) {
        return compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(64);
                // A node before the quantiser: the diagnostic reads its source at that boundary.
                ggml_tensor* in = ggml_scale(compute_ctx(), make_input_tensor(x), 1.0f);
                ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(compute_ctx(), in, 256);
                ggml_build_forward_expand(gf,
                                          ggml_tavrin_cpu_mul_mat_i8(compute_ctx(), w_, false, q, ws_, nullptr, 256));
                return gf;
            },
            n_threads, false);
    }

private:
    ggml_tensor* w_ = nullptr;
    ggml_tensor* ws_ = nullptr;
};

void BM_ConvRotDiagnosticOverhead(benchmark::State& state) {
    const bool active = state.range(0) == 1;
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), tavrin_bench::bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Int8Runner runner(cpu.get(), manager);
    std::vector<float> v((size_t)(kK * kRows));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = (float)((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    const tavrin::Tensor<float> x({kK, kRows}, std::move(v));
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
    state.counters["GOP/s"] =
        benchmark::Counter(2.0 * kK * kN * kRows * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ConvRotDiagnosticOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
