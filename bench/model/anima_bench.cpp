// Anima at its published widths (2048, 16 heads of 128, context 1024, the LLM adapter 1024 wide with
// its 6 blocks over the 32128 T5 rows) cut to 4 of its 28 blocks, one denoising call over a
// 128 x 128 latent (a 1024 x 1024 image, 4096 image tokens) with 512 target ids (the blocks'
// 512 context rows) read against 256 language-model tokens, random weights in F16 and in Q8_0
// (matrices and the embedding table quantised; norms and biases F32) on the CPU backend with the
// fused attention:
//   BM_AnimaStep  tavrin::anima::AnimaRunner's call, with the time per block from a profiled evaluation
//                 (each node's time given to the block whose weights it reads) and the call
//                 extrapolated to the published 28 blocks.
// The same work in PyTorch: bench/model/torch_anima_reference.py (diffusers'
// CosmosTransformer3DModel and AnimaTextConditioner composed as the network composes them);
// bench/model/compare_anima.sh runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each
// configuration in a process of its own so that the reported peak resident size is its own.
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1
// prints the time of one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/anima.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 128, kTargets = 512, kSource = 256, kBlocks = 4, kFullBlocks = 28;

tavrin::anima::AnimaConfig published_width() {
    tavrin::anima::AnimaConfig p;  // the published sizes
    p.num_layers = kBlocks;
    return p;
}

// The profile's blocks by the weights a node reads: "blocks", "adapter" and "prelude" (patch and
// timestep embedders, the head).
std::string anima_block_of_weight(const std::string& name) {
    if (name.find(".llm_adapter.") != std::string::npos) {
        return "adapter";
    }
    return name.find(".net.blocks.") != std::string::npos ? "blocks" : "prelude";
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    const double block = part("blocks") / (double)kBlocks, rest = part("adapter") + part("prelude");
    const double full = rest + kFullBlocks * block;
    std::printf(
        "== %s: Anima call %.0f ms (mean of %d); per block (profiled, share of the call): block %.0f ms, adapter "
        "%.0f ms, prelude + head %.0f ms; the 28-block call extrapolated: %.1f s\n",
        label.c_str(), mean, runs, block, part("adapter"), part("prelude"), full / 1000.0);
    state.counters["call_s"] = mean / 1000.0;
    state.counters["step_28_s"] = full / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_AnimaStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::anima::AnimaRunner>(backend.get(), c, kPrefix, published_width(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 16, 1}, 2654435761u), t({1}, {0.75f}),
                                context = pattern({1024, kSource, 1}, 40503u);
    std::vector<int> id_values((size_t)kTargets);
    std::vector<float> weight_values((size_t)kTargets, 1.0f);
    for (int64_t i = 0; i < kTargets; ++i) {
        id_values[(size_t)i] = (int)((i * 7919) % 32128);
        weight_values[(size_t)i] = i % 5 == 0 ? 1.5f : 1.0f;
    }
    const tavrin::Tensor<int> ids = tavrin::Tensor<int>::from_values(std::move(id_values));
    const tavrin::Tensor<float> weights = tavrin::Tensor<float>::from_values(std::move(weight_values));
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.extra = AnimaExtra{&ids, &weights};
    WeightBlockProfile profile{kPrefix, anima_block_of_weight};
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        report(state, label, timed.mean_ms, timed.runs, profile);
    });
}

}  // namespace

BENCHMARK(BM_AnimaStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
