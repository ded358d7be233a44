// Z-Image L2P at the published trunk width (3840, 30 heads of 128, 30 key/value heads, caption
// width 2560) cut to one refiner of each kind and two joint layers (the whole trunk does not fit
// this machine's memory in float32 on the PyTorch side), with the full local decoder (64 .. 512
// channels), one denoising call over a 1024 x 1024 image (4096 patches of 16 x 16 pixels) and a
// 77-token caption (padded to 96), random weights in F16 and in Q8_0 (matrices quantised;
// convolution kernels F16; norms, biases and pad tokens F32) on the CPU backend with the fused
// attention:
//   BM_ZImageL2PStep  tavrin::z_image_l2p::ZImageL2PRunner's call, with the local decoder's share from a
//                     profiled evaluation (each node's time given to the block whose weights it
//                     reads) and the call extrapolated to the published 2 + 2 refiners and 30 joint
//                     layers.
// The same work in PyTorch: bench/model/torch_z_image_l2p_reference.py (the fixture script's torch
// module, tools/fixtures/make_z_image_l2p_fixtures.py: diffusers' Z-Image trunk and the local
// decoder); bench/model/compare_z_image_l2p.sh runs both at one thread count (TAVRIN_BENCH_THREADS,
// default 4), each configuration in a process of its own so that the reported peak resident size is
// its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product;
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/z_image_l2p.h"
#include "z_image_step.h"

namespace {

using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kSide = 1024, kCaptionTokens = 77;
constexpr int kLayers = 2, kRefiners = 1;

tavrin::z_image::ZImageConfig params() {
    tavrin::z_image::ZImageConfig p;  // the published trunk sizes
    p.patch_size = tavrin::z_image_l2p::kPatchSize;
    p.in_channels = p.out_channels = 3;
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

// Prints the per-block times, the local decoder's share and the extrapolated published call.
void report(benchmark::State& state, const std::string& label, const TimedCalls& timed,
            const tavrin_bench::ZImageBlockTimes& t) {
    std::printf(
        "== %s: Z-Image L2P call %.0f ms (mean of %d); per block (profiled, share of the call): joint layer %.0f ms, "
        "noise refiner %.0f ms, context refiner %.0f ms, local decoder %.0f ms (%.1f %% of the call), prelude "
        "%.0f ms; the 2 + 2 / 30 call extrapolated: %.1f s (local decoder %.1f %%)\n",
        label.c_str(), timed.mean_ms, timed.runs, t.layer, t.noise, t.context, t.tail, 100.0 * t.tail / timed.mean_ms,
        t.prelude, t.full / 1000.0, 100.0 * t.tail / t.full);
    state.counters["decoder_share"] = t.tail / timed.mean_ms;
    state.counters["step_30_s"] = t.full / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_ZImageL2PStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), tavrin_bench::bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::z_image_l2p::ZImageL2PRunner>(backend.get(), c, kPrefix, params(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    state.counters["parameters_M"] = static_cast<double>(net.parameters()) / 1e6;
    const tavrin::Tensor<float> x = pattern({kSide, kSide, 3, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    tavrin_bench::WeightBlockProfile profile{
        kPrefix, [](const std::string& name) { return tavrin_bench::z_image_block_of(name, "local_decoder"); }};
    tavrin_bench::run_step(
        state, *net.runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
            report(state, label, timed,
                   tavrin_bench::z_image_block_times(timed, profile, "local_decoder", kLayers, kRefiners));
        });
}

}  // namespace

BENCHMARK(BM_ZImageL2PStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
