// ERNIE-Image at its published width (4096, 32 heads of 128, feed-forward 12288, caption width 3072)
// truncated to 4 of its 36 layers, one denoising call over a 64 x 64 latent of 128 channels (a
// 1024 x 1024 image, 4096 image tokens) and 256 caption tokens, random weights in F16 and in Q8_0
// (matrices quantised; vectors F32, the patch kernel F16) on the CPU backend with the fused
// attention:
//   BM_ErnieImageStep  tavrin::ernie_image::ErnieImageRunner's call, with the time per layer from a profiled
//                      evaluation (each node's time given to the block whose weights it reads).
// The same work in PyTorch: bench/model/torch_ernie_image_reference.py (diffusers'
// ErnieImageTransformer2DModel); bench/model/compare_ernie_image.sh runs both at one thread count
// (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that the reported
// peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16
// product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest
// node shapes.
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
#include "model/diffusion/ernie_image.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 64, kCaptionTokens = 256, kLayers = 4;

tavrin::ernie_image::ErnieImageConfig published_width() {
    tavrin::ernie_image::ErnieImageConfig c;  // the published sizes
    c.num_layers = kLayers;
    return c;
}

// The profile's blocks by the weights a node reads: "layers", "head" (final norm and linear) and
// "prelude" (patch, caption, timestep embeddings and the shared modulation).
std::string ernie_block_of_weight(const std::string& name) {
    if (name.find(".layers.") != std::string::npos) {
        return "layers";
    }
    return name.find(".final_") != std::string::npos ? "head" : "prelude";
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    std::printf(
        "== %s: ERNIE-Image call %.0f ms (mean of %d); per layer (profiled, share of the call): layer %.0f ms, "
        "prelude + head %.0f ms\n",
        label.c_str(), mean, runs, part("layers") / (double)kLayers, part("prelude") + part("head"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_ErnieImageStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::ernie_image::ErnieImageRunner>(backend.get(), c, kPrefix, published_width(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 128, 1}, 2654435761u), t({1}, {750.0f}),
                                context = pattern({3072, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, ernie_block_of_weight};
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        report(state, label, timed.mean_ms, timed.runs, profile);
    });
}

}  // namespace

BENCHMARK(BM_ErnieImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
