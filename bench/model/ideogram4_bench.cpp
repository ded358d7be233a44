// Ideogram 4 at its published widths (4608: 18 heads of 256, feed-forward 12288, text features
// 13 x 4096) over a 1024 x 1024 image (the FLUX.2 latent packed into 64 x 64 tokens of 128 channels,
// 4096 image tokens) and 256 text tokens: one denoising call of Ideogram4::Ideogram4Runner cut to 4
// of the 34 layers (the whole network does not fit in this machine's memory in float32 on the
// PyTorch side), random weights in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the
// CPU backend with the fused attention. The time per layer comes from a profiled evaluation (each
// node's time given to the part whose weights it reads) and the call is extrapolated to 34 layers.
// The same work in PyTorch: bench/model/torch_ideogram4_reference.py
// (Ideogram4Transformer2DModel(num_layers=4)); bench/model/compare_ideogram4.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that
// the reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on
// the BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the
// slowest node shapes.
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
#include "model/diffusion/ideogram4.h"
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

constexpr int kLayers = 4, kFullLayers = 34;
constexpr int64_t kGridSide = 64, kTextTokens = 256;
const std::string kPrefix = "model.diffusion_model";

Ideogram4::Ideogram4Config step_config() {
    Ideogram4::Ideogram4Config c;  // the published widths
    c.num_layers = kLayers;
    return c;
}

// The catalog a single file of the network with its matrices in `linear_type` would give.
TensorStorageMap step_catalog(ggml_backend_t backend, ggml_type linear_type) {
    Ideogram4::Ideogram4Runner shape_only(backend, TensorStorageMap{}, kPrefix, step_config());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's parts by the weights a node reads: "layers", "text" (the condition's norm and
// projection) and "other" (the patch and timestep embeddings, the final layer).
std::string ideogram4_part_of_weight(const std::string& name) {
    if (name.find(".layers.") != std::string::npos) {
        return "layers";
    }
    return name.find(".llm_cond_") != std::string::npos ? "text" : "other";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_Ideogram4Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Ideogram4::Ideogram4Runner runner(backend.get(), step_catalog(backend.get(), type), kPrefix, step_config(),
                                      manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    size_t weight_bytes = 0;
    for (const auto& [name, t] : tensors) {
        weight_bytes += ggml_nbytes(t);
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kGridSide, kGridSide, 128, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({runner.config().llm_cond_dim, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, ideogram4_part_of_weight};
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), p).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["weights_MiB"] = static_cast<double>(weight_bytes) / 1048576.0;
    if (!timed.profiled) {
        return;
    }
    auto part = [&](const char* b) { return block_share(profile, b); };
    const double mean = timed.mean_ms;
    const double layer = mean * part("layers") / kLayers, text = mean * part("text"),
                 other = mean * (part("other") + part("prelude"));
    const double full = text + other + kFullLayers * layer;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per layer (profiled, share of the call) %.0f ms, text condition %.0f ms, "
        "embeddings and final layer %.0f ms; a 34-layer step extrapolated: %.1f s\n",
        label.c_str(), mean, timed.runs, layer, text, other, full / 1000.0);
    state.counters["step_34_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_Ideogram4Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
