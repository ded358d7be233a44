#pragma once
// What the network families' step benchmarks share: their deterministic inputs, and the timing of
// one network call (a warm-up, the timed calls, one more call under the per-block profile).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/peak_rss.h"
#include "core/tensor/tensor.h"
#include "node_profile.h"
#include "tavrin.h"

namespace tavrin_bench {

// Values spread over [-1, 1) by a multiplicative pattern: the same inputs every run, no generator.
inline tavrin::Tensor<float> pattern(tavrin::Shape shape, uint32_t mul) {
    tavrin::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = float((i * mul) % 1000) / 500.0f - 1.0f;
    }
    return t;
}

struct TimedCalls {
    double mean_ms = 0.0;
    int runs = 0;
    bool profiled = false;  // the profiled call ran and there were timed calls to scale it to
};

// Times `call` (a callable returning true when the evaluation gave an output) over the benchmark's
// iterations after one warm-up call, which allocates the compute buffer and is not counted. Sets the
// "peak_RSS_MiB" counter, then evaluates once more with `profile` attached.
template <class Call>
TimedCalls time_calls(benchmark::State& state, Call&& call, WeightBlockProfile& profile) {
    TimedCalls timed;
    if (!call()) {
        state.SkipWithError("evaluation failed");
        return timed;
    }
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(call());
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++timed.runs;
    }
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    tavrin_set_backend_eval_callback(&WeightBlockProfile::callback, &profile);
    const bool ok = call();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    timed.profiled = ok && timed.runs > 0;
    timed.mean_ms = timed.runs > 0 ? total_ms / timed.runs : 0.0;
    return timed;
}

// The profiled share (0 to 1) of the call spent in `block`; 0 for a block that read no weight.
inline double block_share(const WeightBlockProfile& profile, const std::string& block) {
    double measured = 0.0;
    for (const auto& [b, ms] : profile.by_block) {
        measured += ms;
    }
    const auto it = profile.by_block.find(block);
    return it == profile.by_block.end() || measured <= 0.0 ? 0.0 : it->second / measured;
}

}  // namespace tavrin_bench
