#pragma once
// What the network families' step benchmarks share: their deterministic inputs, a network of
// random weights, the timing of one network call (a warm-up, the timed calls, one more call under
// the per-block profile) and the labelling and printing around it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/bench_isa.h"
#include "common/bench_linear.h"
#include "common/bench_threads.h"
#include "common/peak_rss.h"
#include "core/graph/static_residency_manager.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/diffusion/model.h"
#include "node_profile.h"
#include "random_weights.h"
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
// "peak_RSS_MiB" counter, then (unless bench_block_profile() is off) evaluates once more with
// `profile` (a WeightBlockProfile or a GroupProfile) attached.
template <class Call, class Profile>
TimedCalls time_calls(benchmark::State& state, Call&& call, Profile& profile) {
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
    timed.mean_ms = timed.runs > 0 ? total_ms / timed.runs : 0.0;
    if (!bench_block_profile()) {
        return timed;
    }
    tavrin_set_backend_eval_callback(&Profile::callback, &profile);
    const bool ok = call();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    timed.profiled = ok && timed.runs > 0;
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

// The block a weight belongs to for a WeightBlockProfile: the first of `blocks` that stands as a
// whole component ".<block>." of its name, else "prelude" (embedders, pad tokens).
inline std::string block_in_name(const std::string& name, std::initializer_list<const char*> blocks) {
    for (const char* block : blocks) {
        if (name.find(std::string(".") + block + ".") != std::string::npos) {
            return block;
        }
    }
    return "prelude";
}

// The matrices' type a step benchmark's first argument names: 0 F16, 1 Q8_0.
inline ggml_type step_linear_type(const benchmark::State& state) {
    return state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

// A network of random weights for a step benchmark; `runner` is null when it could not be set up.
template <class Runner>
struct RandomNetwork {
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors;

    size_t weight_bytes() const {
        size_t bytes = 0;
        for (const auto& [name, t] : tensors) {
            bytes += ggml_nbytes(t);
        }
        return bytes;
    }
    size_t parameters() const {
        size_t n = 0;
        for (const auto& [name, t] : tensors) {
            n += static_cast<size_t>(ggml_nelements(t));
        }
        return n;
    }
};

// `make(catalog, manager)` constructs the family's runner (a std::unique_ptr). It is called once
// with an empty catalog and no manager to learn its tensors' shapes, then with the catalog a single
// file of those tensors would give (matrices in `linear_type`, see catalog_of), and the weights are
// placed on `backend` and filled with fill_random.
template <class Make>
auto random_network(ggml_backend_t backend, const std::string& prefix, ggml_type linear_type, Make&& make) {
    using Runner = typename decltype(make(TensorStorageMap{}, nullptr))::element_type;
    RandomNetwork<Runner> net;
    TensorStorageMap catalog;
    {
        auto shape_only = make(TensorStorageMap{}, nullptr);  // its tensors live as long as it does
        std::map<std::string, ggml_tensor*> shapes;
        shape_only->get_param_tensors(shapes, prefix);
        catalog = catalog_of(shapes, linear_type);
    }
    net.runner = make(catalog, net.manager);
    net.runner->get_param_tensors(net.tensors, prefix);
    if (!net.runner->init_ok() || !place_random_weights(net.tensors, *net.manager, backend, 1)) {
        net.runner.reset();
    }
    return net;
}

// The common run of a step benchmark: the runner with the fused attention and the benchmark's CPU
// product, time_calls on `p`, the label "<type>, threads N" (with `label_detail` after the type),
// then `report(label, timed)` once the profiled call ran, and the per-operation profile when
// TAVRIN_BENCH_PROFILE asks for it.
template <class Runner, class Profile, class Report>
void run_step(benchmark::State& state, Runner& runner, ggml_type linear_type, const DiffusionParams& p,
              Profile& profile, Report&& report, const std::string& label_detail = "") {
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(bench_cpu_product());
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), p).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(linear_type)) + label_detail + ", threads " +
                              std::to_string(bench_threads()) + bench_linear_note();
    state.SetLabel(label);
    if (!timed.profiled) {
        return;
    }
    report(label, timed);
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace tavrin_bench
