// Z-Image at the published width (3840, 30 heads of 128, 30 key/value heads, caption width 2560)
// cut to one refiner of each kind and two joint layers (the 6 B network does not fit this machine's
// memory in float32 on the PyTorch side), one denoising call over a 128 x 128 latent (a 1024 x 1024
// image, 4096 image tokens) and a 77-token caption (padded to 96), random weights in F16 and in
// Q8_0 (matrices quantised; norms, biases and pad tokens F32) on the CPU backend with the fused
// attention:
//   BM_ZImageStep  tavrin::z_image::ZImageRunner's call, with the time per block from a profiled evaluation
//                  (each node's time given to the block whose weights it reads) and the call
//                  extrapolated to the published 2 + 2 refiners and 30 joint layers.
// The same work in PyTorch: bench/model/torch_z_image_reference.py (diffusers'
// ZImageTransformer2DModel(n_layers=2, n_refiner_layers=1)); bench/model/compare_z_image.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own so that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the
// time of one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/z_image.h"
#include "z_image_step.h"

namespace {

using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 128, kCaptionTokens = 77;
constexpr int kLayers = 2, kRefiners = 1;

tavrin::z_image::ZImageConfig params() {
    tavrin::z_image::ZImageConfig p;  // the published sizes
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_ZImageStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), tavrin_bench::bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::z_image::ZImageRunner>(backend.get(), c, kPrefix, params(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 16, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    tavrin_bench::WeightBlockProfile profile{
        kPrefix, [](const std::string& name) { return tavrin_bench::z_image_block_of(name, "final_layer"); }};
    tavrin_bench::run_step(
        state, *net.runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
            tavrin_bench::print_z_image_blocks(
                state, "Z-Image", label, timed,
                tavrin_bench::z_image_block_times(timed, profile, "final_layer", kLayers, kRefiners));
        });
}

}  // namespace

BENCHMARK(BM_ZImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
