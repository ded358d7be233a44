// Ideogram 4 at its published widths (4608: 18 heads of 256, feed-forward 12288, text features
// 13 x 4096) over a 1024 x 1024 image (the FLUX.2 latent packed into 64 x 64 tokens of 128 channels,
// 4096 image tokens) and 256 text tokens: one denoising call of tavrin::ideogram4::Ideogram4Runner cut to 4
// of the 34 layers (the whole network does not fit in this machine's memory in float32 on the
// PyTorch side), random weights in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the
// CPU backend with the fused attention. The time per layer comes from a profiled evaluation (each
// node's time given to the part whose weights it reads) and the call is extrapolated to 34 layers.
// The same work in PyTorch: bench/model/torch_ideogram4_reference.py
// (Ideogram4Transformer2DModel(num_layers=4)); bench/model/compare_ideogram4.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that
// the reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on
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
#include "model/diffusion/ideogram4.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

constexpr int kLayers = 4, kFullLayers = 34;
constexpr int64_t kGridSide = 64, kTextTokens = 256;
const std::string kPrefix = "model.diffusion_model";

tavrin::ideogram4::Ideogram4Config step_config() {
    tavrin::ideogram4::Ideogram4Config c;  // the published widths
    c.num_layers = kLayers;
    return c;
}

// The profile's parts by the weights a node reads: "layers", "text" (the condition's norm and
// projection) and "other" (the patch and timestep embeddings, the final layer).
std::string ideogram4_part_of_weight(const std::string& name) {
    if (name.find(".layers.") != std::string::npos) {
        return "layers";
    }
    return name.find(".llm_cond_") != std::string::npos ? "text" : "other";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_Ideogram4Step(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::ideogram4::Ideogram4Runner>(backend.get(), c, kPrefix, step_config(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::Tensor<float> x = pattern({kGridSide, kGridSide, 128, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({runner.config().llm_cond_dim, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, ideogram4_part_of_weight};
    state.counters["weights_MiB"] = static_cast<double>(net.weight_bytes()) / 1048576.0;
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        auto part = [&](const char* b) { return block_share(profile, b); };
        const double mean = timed.mean_ms;
        const double layer = mean * part("layers") / kLayers, text = mean * part("text"),
                     other = mean * (part("other") + part("prelude"));
        const double full = text + other + kFullLayers * layer;
        std::printf(
            "== %s: call %.0f ms (mean of %d); per layer (profiled, share of the call) %.0f ms, text condition %.0f "
            "ms, "
            "embeddings and final layer %.0f ms; a 34-layer step extrapolated: %.1f s\n",
            label.c_str(), mean, timed.runs, layer, text, other, full / 1000.0);
        state.counters["step_34_s"] = full / 1000.0;
    });
}

}  // namespace

BENCHMARK(BM_Ideogram4Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
