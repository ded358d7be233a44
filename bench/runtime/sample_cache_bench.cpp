// Step caches on the analytic Gaussian problem (tests/runtime/cache_problem.h: CFG 3 over two
// Gaussian conditions on a 4x64x64 latent, Euler): model passes saved and the final latent's
// relative L2 error against the uncached run, per mode and step count. The time column is the
// whole run with the exact-denoiser "model", i.e. mostly the sampler and cache bookkeeping.
#include <benchmark/benchmark.h>

#include <string>

#include "cache_problem.h"

namespace {

void BM_StepCache(benchmark::State& state) {
    const auto mode = static_cast<tavrin_cache_mode_t>(state.range(0));
    const bool flow = state.range(1) != 0;
    const int steps = static_cast<int>(state.range(2));
    tavrin_cache_params_t off;
    tavrin_cache_params_init(&off);
    tavrin_cache_params_t params = off;
    params.mode = mode;
    const CachedRun reference = run_with_cache(off, flow, steps, EULER_SAMPLE_METHOD, 64);
    CachedRun run;
    for (auto _ : state) {
        run = run_with_cache(params, flow, steps, EULER_SAMPLE_METHOD, 64);
        benchmark::DoNotOptimize(run.result.data());
    }
    state.counters["passes"] = run.model_passes;
    state.counters["uncached_passes"] = reference.model_passes;
    state.counters["saved_pct"] = 100.0 * (reference.model_passes - run.model_passes) / reference.model_passes;
    state.counters["rel_err"] = relative_error(run.result, reference.result);
    static const char* const names[] = {"disabled",   "easycache", "ucache",  "dbcache",
                                        "taylorseer", "cache-dit", "spectrum"};
    state.SetLabel(std::string(names[mode]) + (flow ? " DiT/flow" : " UNet/VE"));
}

}  // namespace

BENCHMARK(BM_StepCache)
    ->ArgNames({"mode", "flow", "steps"})
    ->Args({TAVRIN_CACHE_EASYCACHE, 1, 20})
    ->Args({TAVRIN_CACHE_EASYCACHE, 1, 50})
    ->Args({TAVRIN_CACHE_UCACHE, 0, 20})
    ->Args({TAVRIN_CACHE_UCACHE, 0, 50})
    ->Args({TAVRIN_CACHE_DBCACHE, 1, 20})
    ->Args({TAVRIN_CACHE_DBCACHE, 1, 50})
    ->Args({TAVRIN_CACHE_TAYLORSEER, 1, 20})
    ->Args({TAVRIN_CACHE_CACHE_DIT, 1, 20})
    ->Args({TAVRIN_CACHE_SPECTRUM, 1, 20})
    ->Args({TAVRIN_CACHE_SPECTRUM, 1, 50})
    ->Args({TAVRIN_CACHE_SPECTRUM, 0, 20})
    ->Args({TAVRIN_CACHE_SPECTRUM, 0, 50})
    ->Unit(benchmark::kMillisecond);
