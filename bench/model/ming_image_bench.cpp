// Ming-Image at the published width (the Z-Image defaults: 3840, 30 heads of 128, 30 key/value
// heads, query-condition width 2560) cut to one refiner of each kind and two joint layers, one
// denoising call over a 128 x 128 latent (a 1024 x 1024 image, 4096 image tokens) with the 256
// query tokens and a 77-token direct condition (a 333-token caption, no pad tokens), random weights
// in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the CPU backend with the fused
// attention:
//   BM_MingImageStep  MingImage::MingImageRunner's call, with the time per block from a profiled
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
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/ming_image.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kQueryTokens = 256, kDirectTokens = 77;
constexpr int kLayers = 2, kRefiners = 1, kFullLayers = 30, kFullRefiners = 2;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

int64_t latent_side() {
    const char* small = std::getenv("TAVRIN_BENCH_SMALL");
    return small != nullptr && small[0] == '1' ? 32 : 128;
}

MingImage::MingImageParams params() {
    MingImage::MingImageParams p;  // the published sizes
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    MingImage::MingImageRunner shape_only(backend, TensorStorageMap{}, kPrefix, params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

tavrin::Tensor<float> pattern(tavrin::Shape shape, uint32_t mul) {
    tavrin::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = float((i * mul) % 1000) / 500.0f - 1.0f;
    }
    return t;
}

// The profile's blocks by the weights a node reads: "layers", "noise_refiner", "context_refiner",
// "final_layer" and "prelude" (embedders).
std::string ming_image_block_of_weight(const std::string& name) {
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
    double measured = 0.0;
    for (const auto& [b, ms] : profile.by_block) {
        measured += ms;
    }
    auto part = [&](const char* b) {
        auto it = profile.by_block.find(b);
        return it == profile.by_block.end() ? 0.0 : it->second * mean / measured;
    };
    const double layer = part("layers") / kLayers, noise = part("noise_refiner") / kRefiners,
                 context = part("context_refiner") / kRefiners, rest = part("prelude") + part("final_layer");
    const double full = rest + kFullLayers * layer + kFullRefiners * (noise + context);
    std::printf(
        "== %s: Ming-Image call %.0f ms (mean of %d); per block (profiled, share of the call): joint layer %.0f ms, "
        "noise refiner %.0f ms, context refiner %.0f ms, prelude + final %.0f ms; the 2 + 2 / 30 call "
        "extrapolated: %.1f s\n",
        label.c_str(), mean, runs, layer, noise, context, rest, full / 1000.0);
    state.counters["step_30_s"] = full / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_MingImageStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    MingImage::MingImageRunner runner(backend.get(), catalog(backend.get(), type), kPrefix, params(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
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
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    double total_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++runs;
    }
    const std::string label = std::string(ggml_type_name(type)) + ", latent " + std::to_string(side) + ", threads " +
                              std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    WeightBlockProfile profile{kPrefix, ming_image_block_of_weight};
    tavrin_set_backend_eval_callback(&WeightBlockProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), p).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    report(state, label, total_ms / runs, runs, profile);
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_MingImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
