// PixArt-Sigma at its published size (28 blocks of width 1152, 16 heads of 72, feed-forward 4608,
// caption width 4096; about 0.6 B parameters, the whole network), one denoising call over a
// 128 x 128 latent (a 1024 x 1024 image, 4096 image tokens) and a 300-token caption, random weights
// in F16 and in Q8_0 (matrices quantised; vectors and tables F32, the patch kernel F16) on the CPU
// backend with the fused attention:
//   BM_PixArtStep  tavrin::pixart::PixArtRunner's call, with the time per block from a profiled evaluation
//                  (each node's time given to the block whose weights it reads).
// The same work in PyTorch: bench/model/torch_pixart_reference.py (diffusers'
// PixArtTransformer2DModel); bench/model/compare_pixart.sh runs both at one thread count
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
#include "model/diffusion/pixart.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 128, kCaptionTokens = 300;

// The profile's blocks by the weights a node reads: "blocks", "final_layer" and "prelude" (patch,
// timestep and caption embedders).
std::string pixart_block_of_weight(const std::string& name) {
    if (name.find(".blocks.") != std::string::npos) {
        return "blocks";
    }
    return name.find(".final_layer.") != std::string::npos ? "final_layer" : "prelude";
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    std::printf(
        "== %s: PixArt call %.0f ms (mean of %d); per block (profiled, share of the call): block %.0f ms, "
        "prelude + final %.0f ms\n",
        label.c_str(), mean, runs, part("blocks") / 28.0, part("prelude") + part("final_layer"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_PixArtStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        // The published sizes give the shapes; the catalog of those shapes is then probed as a file's.
        return c.empty() ? std::make_unique<tavrin::pixart::PixArtRunner>(backend.get(), kPrefix,
                                                                          tavrin::pixart::PixArtConfig(), m)
                         : std::make_unique<tavrin::pixart::PixArtRunner>(backend.get(), c, kPrefix, m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 4, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({4096, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, pixart_block_of_weight};
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        report(state, label, timed.mean_ms, timed.runs, profile);
    });
}

}  // namespace

BENCHMARK(BM_PixArtStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
