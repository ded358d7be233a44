// Lens at its published width (1536, 24 heads of 64, feed-forward 4096, four 2880-wide text slices)
// truncated to 4 of its 48 blocks, one denoising call over a 64 x 64 latent of 128 channels (4096
// image tokens) and 300 text tokens, random weights in F16 and in Q8_0 (matrices quantised; vectors
// F32) on the CPU backend with the fused attention:
//   BM_LensStep  tavrin::lens::LensRunner's call, with the time per block from a profiled evaluation (each
//                node's time given to the block whose weights it reads).
// The same work in PyTorch: bench/model/torch_lens_reference.py (the torch module of
// tools/fixtures/make_lens_fixtures.py; no other implementation exists); bench/model/compare_lens.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own so that the reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the
// linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by
// operation and the slowest node shapes.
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
#include "model/diffusion/lens.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 64, kTextTokens = 300;
constexpr int kBlocks = 4;

tavrin::lens::LensConfig published_width() {
    tavrin::lens::LensConfig p;  // the published sizes
    p.num_layers = kBlocks;
    return p;
}

// The profile's blocks by the weights a node reads: "blocks", "head" (norm_out and proj_out) and
// "prelude" (timestep embedding, image and text inputs).
std::string lens_block_of_weight(const std::string& name) {
    if (name.find(".transformer_blocks.") != std::string::npos) {
        return "blocks";
    }
    return name.find(".norm_out.") != std::string::npos || name.find(".proj_out.") != std::string::npos ? "head"
                                                                                                        : "prelude";
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    std::printf(
        "== %s: Lens call %.0f ms (mean of %d); per block (profiled, share of the call): block %.0f ms, "
        "prelude + head %.0f ms\n",
        label.c_str(), mean, runs, part("blocks") / (double)kBlocks, part("prelude") + part("head"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_LensStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::lens::LensRunner>(backend.get(), c, kPrefix, published_width(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 128, 1}, 2654435761u), t({1}, {0.75f}),
                                context = pattern({4 * tavrin::lens::kTextHiddenSize, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, lens_block_of_weight};
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        report(state, label, timed.mean_ms, timed.runs, profile);
    });
}

}  // namespace

BENCHMARK(BM_LensStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
