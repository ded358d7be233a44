// Krea2 at its published widths (6144: 48 heads of 128 over 12 key/value heads, feed-forward 16384;
// the text fusion over 12 stacked layers of 2560 with 20 heads, feed-forward 6912) over a
// 1024 x 1024 image (a 128 x 128 latent of 16 channels, 4096 image tokens) and 256 text tokens:
// one denoising call of tavrin::krea2::Krea2Runner cut to 4 of the 28 blocks with the whole text fusion (the
// whole network does not fit in this machine's memory in float32 on the PyTorch side), random
// weights in F16 and in Q8_0 (matrices quantised; norms and tables F32) on the CPU backend with the
// fused attention. The time per block comes from a profiled evaluation (each node's time given to
// the part whose weights it reads) and the call is extrapolated to 28 blocks.
// The same work in PyTorch: bench/model/torch_krea2_reference.py
// (Krea2Transformer2DModel(num_layers=4)); bench/model/compare_krea2.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that the
// reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on
// the BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the
// slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/krea2.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

constexpr int kBlocks = 4, kFullBlocks = 28;
constexpr int64_t kLatentSide = 128, kTextTokens = 256;
const std::string kPrefix = "model.diffusion_model";

tavrin::krea2::Krea2Config step_params() {
    tavrin::krea2::Krea2Config p;  // the published widths
    p.layers = kBlocks;
    return p;
}

// The profile's parts by the weights a node reads: "blocks", "txtfusion" (the text fusion and the
// text MLP) and "other" (patch and timestep embeddings, the final layer).
std::string krea2_part_of_weight(const std::string& name) {
    if (name.find(".blocks.") != std::string::npos) {
        return "blocks";
    }
    if (name.find(".txtfusion.") != std::string::npos || name.find(".txtmlp.") != std::string::npos) {
        return "txtfusion";
    }
    return "other";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_Krea2Step(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::krea2::Krea2Runner>(backend.get(), c, kPrefix, step_params(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::krea2::Krea2Config& cfg = runner.params();
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 16, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({cfg.text_dim * cfg.text_layers, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, krea2_part_of_weight};
    state.counters["weights_MiB"] = static_cast<double>(net.weight_bytes()) / 1048576.0;
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        auto part = [&](const char* b) { return block_share(profile, b); };
        const double mean = timed.mean_ms;
        const double block = mean * part("blocks") / kBlocks, fusion = mean * part("txtfusion"),
                     other = mean * part("other") + mean * part("prelude");
        const double full = fusion + other + kFullBlocks * block;
        std::printf(
            "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, text fusion %.0f ms, "
            "embeddings and final layer %.0f ms; a 28-block step extrapolated: %.1f s\n",
            label.c_str(), mean, timed.runs, block, fusion, other, full / 1000.0);
        state.counters["step_28_s"] = full / 1000.0;
    });
}

}  // namespace

BENCHMARK(BM_Krea2Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
