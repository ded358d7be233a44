// One MiniMax-H3 denoising call at the released width (5376, 56 heads of 128, feed-forward 14336,
// text width 5120, the time embedder) cut to 2 blocks with the 2 refiner blocks (the 33 B model does
// not fit in memory), on a 512 x 768 x 22-frame request with its sound: video latent [48, 32, 7, 24]
// (2688 video tokens), 37 audio frames (74 tokens) packed behind it and 256 text tokens. Random
// weights with the matrices in F16 (state.range(0) 0) or Q8_0 (1; rows that are not whole blocks
// F16), norms and biases F32, on the CPU backend with the fused attention.
// The same call in PyTorch, diffusers' MiniMaxH3Transformer3DModel(num_layers=2) on the same layout:
// bench/model/torch_minimax_reference.py; bench/model/compare_minimax.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation;
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
#include <benchmark/benchmark.h>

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
#include "model/diffusion/minimax_h3.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

const std::string kPrefix = "model.diffusion_model";
constexpr int kAudioFrames = 37, kTextTokens = 256;

tavrin::minimax_h3::MiniMaxH3Config bench_config() {
    tavrin::minimax_h3::MiniMaxH3Config c;  // the released widths
    c.layers = 2;
    return c;
}

void BM_MiniMaxH3Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    TensorStorageMap catalog;
    {
        ggml_backend_ptr cpu(ggml_backend_cpu_init());
        tavrin::minimax_h3::MiniMaxH3Runner shape_only(cpu.get(), TensorStorageMap{}, kPrefix, bench_config());
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.get_param_tensors(tensors, kPrefix);
        catalog = catalog_of(tensors, type);
    }
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::minimax_h3::MiniMaxH3Runner runner(backend.get(), catalog, kPrefix, bench_config(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    // 24 video planes and the audio's 2 x 37 x 32 values in one more plane of 48 x 32 x 7.
    const tavrin::Tensor<float> x = pattern({48, 32, 7, 25, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({5120, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    MiniMaxH3Extra extra;
    extra.audio_frames = kAudioFrames;
    p.extra = extra;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads()) +
                              (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "") + ", " +
                              tavrin_cpu_isa_name(tavrin_cpu_active_isa());
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.compute(bench_threads(), p).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

BENCHMARK(BM_MiniMaxH3Step)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
