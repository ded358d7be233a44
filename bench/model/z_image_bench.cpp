// Z-Image at the published width (3840, 30 heads of 128, 30 key/value heads, caption width 2560)
// cut to one refiner of each kind and two joint layers (the 6 B network does not fit this machine's
// memory in float32 on the PyTorch side), one denoising call over a 128 x 128 latent (a 1024 x 1024
// image, 4096 image tokens) and a 77-token caption (padded to 96), random weights in F16 and in
// Q8_0 (matrices quantised; norms, biases and pad tokens F32) on the CPU backend with the fused
// attention:
//   BM_ZImageStep  ZImage::ZImageRunner's call, with the time per block from a profiled evaluation
//                  (each node's time given to the block whose weights it reads) and the call
//                  extrapolated to the published 2 + 2 refiners and 30 joint layers.
// The same work in PyTorch: bench/model/torch_z_image_reference.py (diffusers'
// ZImageTransformer2DModel(n_layers=2, n_refiner_layers=1)); bench/model/compare_z_image.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own so that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the
// time of one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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
#include "model/diffusion/z_image.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;
using tavrin_bench::time_calls;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 128, kCaptionTokens = 77;
constexpr int kLayers = 2, kRefiners = 1, kFullLayers = 30, kFullRefiners = 2;

ZImage::ZImageParams params() {
    ZImage::ZImageParams p;  // the published sizes
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    ZImage::ZImageRunner shape_only(backend, TensorStorageMap{}, kPrefix, params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's blocks by the weights a node reads: "layers", "noise_refiner", "context_refiner",
// "final_layer" and "prelude" (embedders, pad tokens).
std::string z_image_block_of_weight(const std::string& name) {
    for (const char* block : {"noise_refiner", "context_refiner", "layers", "final_layer"}) {
        if (name.find(std::string(".") + block + ".") != std::string::npos) {
            return block;
        }
    }
    return "prelude";
}

// Prints the per-block times (scaled to the measured mean) and the extrapolated published call.
void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    const double layer = part("layers") / kLayers, noise = part("noise_refiner") / kRefiners,
                 context = part("context_refiner") / kRefiners, rest = part("prelude") + part("final_layer");
    const double full = rest + kFullLayers * layer + kFullRefiners * (noise + context);
    std::printf(
        "== %s: Z-Image call %.0f ms (mean of %d); per block (profiled, share of the call): joint layer %.0f ms, "
        "noise refiner %.0f ms, context refiner %.0f ms, prelude + final %.0f ms; the 2 + 2 / 30 call "
        "extrapolated: %.1f s\n",
        label.c_str(), mean, runs, layer, noise, context, rest, full / 1000.0);
    state.counters["step_30_s"] = full / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_ZImageStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ZImage::ZImageRunner runner(backend.get(), catalog(backend.get(), type), kPrefix, params(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 16, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, z_image_block_of_weight};
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), p).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    if (!timed.profiled) {
        return;
    }
    report(state, label, timed.mean_ms, timed.runs, profile);
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_ZImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
