// Each generator filling 16M standard-normal values (one randn call), on one thread and on the
// host pool. Compare with bench/runtime/torch_randn_reference.py on the same machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/base/parallel.h"
#include "runtime/rng.h"

namespace {

constexpr uint32_t kCount = 16u << 20;

void BM_Randn16M(benchmark::State& state) {
    const auto type = static_cast<rng_type_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    tavrin::ParallelExecutor pool(threads);
    tavrin::ScopedExecutor scope(&pool);
    std::shared_ptr<RNG> rng = create_rng(type);
    rng->manual_seed(42);
    for (auto _ : state) {
        std::vector<float> values = rng->randn(kCount);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kCount));
    state.SetLabel(tavrin_rng_type_name(type));
}

}  // namespace

BENCHMARK(BM_Randn16M)
    ->ArgNames({"rng", "threads"})
    ->ArgsProduct({{STD_DEFAULT_RNG, CUDA_RNG, CPU_RNG}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
