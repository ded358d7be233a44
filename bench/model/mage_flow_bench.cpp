// Mage Flow at the published widths (3072: 24 heads of 128, context 2560, 128 latent channels, no
// patching) over a 1024 x 1024 image (a 64 x 64 latent, 4096 image tokens) and 256 text tokens: one
// denoising call of MageFlow::MageFlowRunner cut to 4 of its 12 blocks (the whole 4 B network in
// float32 leaves no room for the activations on the PyTorch side in this machine's memory), random
// weights in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the CPU backend with the
// fused attention. The time per block comes from a profiled evaluation and the call is
// extrapolated to 12 blocks.
// The same work in PyTorch: bench/model/torch_mage_flow_reference.py (diffusers'
// QwenImageTransformer2DModel at these widths with 4 blocks); bench/model/compare_mage_flow.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its
// own so that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the time of
// one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/mage_flow.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::GroupProfile;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

constexpr int kBlocks = 4, kFullBlocks = 12;
constexpr int64_t kTextTokens = 256;
const std::string kPrefix = "model.diffusion_model";

Qwen::QwenImageParams step_params() {
    Qwen::QwenImageParams p = MageFlow::mage_flow_params();
    p.num_layers = kBlocks;
    return p;
}

// The catalog a single file of the network with its matrices in `linear_type` would give.
TensorStorageMap step_catalog(ggml_backend_t backend, ggml_type linear_type) {
    MageFlow::MageFlowRunner shape_only(backend, TensorStorageMap{}, kPrefix, step_params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_MageFlowStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    MageFlow::MageFlowRunner runner(backend.get(), step_catalog(backend.get(), type), kPrefix, step_params(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    size_t weight_bytes = 0;
    for (const auto& [name, t] : tensors) {
        weight_bytes += ggml_nbytes(t);
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({64, 64, 128, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    double total_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++runs;
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["weights_MiB"] = static_cast<double>(weight_bytes) / 1048576.0;
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    // Time per block from one profiled evaluation, and the call scaled to 12 blocks by those shares.
    GroupProfile profile;
    tavrin_set_backend_eval_callback(&GroupProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), p).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    const double prelude = profile.group("qwen_image.prelude"),
                 blocks = profile.group("qwen_image.transformer_blocks."), rest = profile.pending;
    const double measured = prelude + blocks + rest;
    const double b = blocks / kBlocks;
    const double mean = total_ms / runs;
    const double full = mean * (prelude + rest + kFullBlocks * b) / measured;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, prelude %.0f ms, "
        "final %.0f ms; a 12-block step extrapolated: %.1f s\n",
        label.c_str(), mean, runs, mean * b / measured, mean * prelude / measured, mean * rest / measured,
        full / 1000.0);
    state.counters["step_12_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_MageFlowStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
