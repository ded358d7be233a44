// Krea2 at its published widths (6144: 48 heads of 128 over 12 key/value heads, feed-forward 16384;
// the text fusion over 12 stacked layers of 2560 with 20 heads, feed-forward 6912) over a
// 1024 x 1024 image (a 128 x 128 latent of 16 channels, 4096 image tokens) and 256 text tokens:
// one denoising call of Krea2::Krea2Runner cut to 4 of the 28 blocks with the whole text fusion (the
// whole network does not fit in this machine's memory in float32 on the PyTorch side), random
// weights in F16 and in Q8_0 (matrices quantised; norms and tables F32) on the CPU backend with the
// fused attention. The time per block comes from a profiled evaluation (each node's time given to
// the part whose weights it reads) and the call is extrapolated to 28 blocks.
// The same work in PyTorch: bench/model/torch_krea2_reference.py
// (Krea2Transformer2DModel(num_layers=4)); bench/model/compare_krea2.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that the
// reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on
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
#include "model/diffusion/krea2.h"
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

constexpr int kBlocks = 4, kFullBlocks = 28;
constexpr int64_t kLatentSide = 128, kTextTokens = 256;
const std::string kPrefix = "model.diffusion_model";

Krea2::Krea2Params step_params() {
    Krea2::Krea2Params p;  // the published widths
    p.layers = kBlocks;
    return p;
}

// The catalog a single file of the network with its matrices in `linear_type` would give.
TensorStorageMap step_catalog(ggml_backend_t backend, ggml_type linear_type) {
    Krea2::Krea2Runner shape_only(backend, TensorStorageMap{}, kPrefix, step_params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's parts by the weights a node reads: "blocks", "txtfusion" (the text fusion and the
// text MLP) and "other" (patch and timestep embeddings, the final layer).
std::string krea2_part_of_weight(const std::string& name) {
    if (name.find(".blocks.") != std::string::npos) {
        return "blocks";
    }
    if (name.find(".txtfusion.") != std::string::npos || name.find(".txtmlp.") != std::string::npos) {
        return "txtfusion";
    }
    return "other";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_Krea2Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Krea2::Krea2Runner runner(backend.get(), step_catalog(backend.get(), type), kPrefix, step_params(), manager);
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
    const Krea2::Krea2Params& cfg = runner.params();
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 16, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({cfg.text_dim * cfg.text_layers, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    WeightBlockProfile profile{kPrefix, krea2_part_of_weight};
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
    const double block = mean * part("blocks") / kBlocks, fusion = mean * part("txtfusion"),
                 other = mean * part("other") + mean * part("prelude");
    const double full = fusion + other + kFullBlocks * block;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, text fusion %.0f ms, "
        "embeddings and final layer %.0f ms; a 28-block step extrapolated: %.1f s\n",
        label.c_str(), mean, timed.runs, block, fusion, other, full / 1000.0);
    state.counters["step_28_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_Krea2Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
