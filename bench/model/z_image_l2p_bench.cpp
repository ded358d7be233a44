// Z-Image L2P at the published trunk width (3840, 30 heads of 128, 30 key/value heads, caption
// width 2560) cut to one refiner of each kind and two joint layers (the whole trunk does not fit
// this machine's memory in float32 on the PyTorch side), with the full local decoder (64 .. 512
// channels), one denoising call over a 1024 x 1024 image (4096 patches of 16 x 16 pixels) and a
// 77-token caption (padded to 96), random weights in F16 and in Q8_0 (matrices quantised;
// convolution kernels F16; norms, biases and pad tokens F32) on the CPU backend with the fused
// attention:
//   BM_ZImageL2PStep  ZImageL2P::ZImageL2PRunner's call, with the local decoder's share from a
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
#include "model/diffusion/z_image_l2p.h"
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
constexpr int64_t kSide = 1024, kCaptionTokens = 77;
constexpr int kLayers = 2, kRefiners = 1, kFullLayers = 30, kFullRefiners = 2;

ZImage::ZImageParams params() {
    ZImage::ZImageParams p;  // the published trunk sizes
    p.patch_size = ZImageL2P::kPatchSize;
    p.in_channels = p.out_channels = 3;
    p.num_layers = kLayers;
    p.num_refiner_layers = kRefiners;
    return p;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    ZImageL2P::ZImageL2PRunner shape_only(backend, TensorStorageMap{}, kPrefix, params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's blocks by the weights a node reads: "layers", "noise_refiner", "context_refiner",
// "local_decoder" and "prelude" (embedders, pad tokens).
std::string l2p_block_of_weight(const std::string& name) {
    for (const char* block : {"noise_refiner", "context_refiner", "layers", "local_decoder"}) {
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
                 context = part("context_refiner") / kRefiners, decoder = part("local_decoder"),
                 prelude = part("prelude");
    const double full = prelude + decoder + kFullLayers * layer + kFullRefiners * (noise + context);
    std::printf(
        "== %s: Z-Image L2P call %.0f ms (mean of %d); per block (profiled, share of the call): joint layer %.0f ms, "
        "noise refiner %.0f ms, context refiner %.0f ms, local decoder %.0f ms (%.1f %% of the call), prelude "
        "%.0f ms; the 2 + 2 / 30 call extrapolated: %.1f s (local decoder %.1f %%)\n",
        label.c_str(), mean, runs, layer, noise, context, decoder, 100.0 * decoder / mean, prelude, full / 1000.0,
        100.0 * decoder / full);
    state.counters["decoder_share"] = decoder / mean;
    state.counters["step_30_s"] = full / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_ZImageL2PStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ZImageL2P::ZImageL2PRunner runner(backend.get(), catalog(backend.get(), type), kPrefix, params(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kSide, kSide, 3, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kCaptionTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, l2p_block_of_weight};
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), p).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    size_t parameters = 0;
    for (const auto& [name, w] : tensors) {
        parameters += (size_t)ggml_nelements(w);
    }
    state.counters["parameters_M"] = static_cast<double>(parameters) / 1e6;
    if (!timed.profiled) {
        return;
    }
    report(state, label, timed.mean_ms, timed.runs, profile);
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_ZImageL2PStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
