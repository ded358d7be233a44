// Ming-Image at the published width (the Z-Image defaults: 3840, 30 heads of 128, 30 key/value
// heads, query-condition width 2560) cut to one refiner of each kind and two joint layers, one
// denoising call over a 128 x 128 latent (a 1024 x 1024 image, 4096 image tokens) with the 256
// query tokens and a 77-token direct condition (a 333-token caption, no pad tokens), random weights
// in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the CPU backend with the fused
// attention:
//   BM_MingImageStep  tavrin::ming_image::MingImageRunner's call, with the time per block from a profiled
//                     evaluation (each node's time given to the block whose weights it reads) and
//                     the call extrapolated to 2 + 2 refiners and 30 joint layers.
// The closest published stand-in in PyTorch: bench/model/torch_ming_image_reference.py (diffusers'
// ZImageTransformer2DModel(n_layers=2, n_refiner_layers=1) over a 333-token caption, padded to 352
// there); bench/model/compare_ming_image.sh runs both at one thread count (TAVRIN_BENCH_THREADS,
// default 4), each configuration in a process of its own so that the reported peak resident size
// is its own. TAVRIN_BENCH_SMALL=1 runs a 32 x 32 latent instead (a check that the bench works).
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest node
// shapes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/ming_image.h"
#include "z_image_step.h"

namespace {

using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kQueryTokens = 256, kDirectTokens = 77;
constexpr int kLayers = 2, kRefiners = 1;

int64_t latent_side() {
    const char* small = std::getenv("TAVRIN_BENCH_SMALL");
    return small != nullptr && small[0] == '1' ? 32 : 128;
}

tavrin::ming_image::MingImageConfig params() {
    tavrin::ming_image::MingImageConfig p;  // the published sizes
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_MingImageStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), tavrin_bench::bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::ming_image::MingImageRunner>(backend.get(), c, kPrefix, params(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    const int64_t side = latent_side();
    const tavrin::Tensor<float> x = pattern({side, side, 16, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kQueryTokens}, 40503u),
                                direct = pattern({3840, kDirectTokens}, 69069u);
    MingImageExtra extra;
    extra.direct_context = &direct;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.extra = extra;
    tavrin_bench::WeightBlockProfile profile{
        kPrefix, [](const std::string& name) { return tavrin_bench::z_image_block_of(name, "final_layer"); }};
    tavrin_bench::run_step(
        state, *net.runner, type, p, profile,
        [&](const std::string& label, const TimedCalls& timed) {
            tavrin_bench::print_z_image_blocks(
                state, "Ming-Image", label, timed,
                tavrin_bench::z_image_block_times(timed, profile, "final_layer", kLayers, kRefiners));
        },
        ", latent " + std::to_string(side));
}

}  // namespace

BENCHMARK(BM_MingImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
