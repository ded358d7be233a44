// Lens at its published width (1536, 24 heads of 64, feed-forward 4096, four 2880-wide text slices)
// truncated to 4 of its 48 blocks, one denoising call over a 64 x 64 latent of 128 channels (4096
// image tokens) and 300 text tokens, random weights in F16 and in Q8_0 (matrices quantised; vectors
// F32) on the CPU backend with the fused attention:
//   BM_LensStep  Lens::LensRunner's call, with the time per block from a profiled evaluation (each
//                node's time given to the block whose weights it reads).
// The same work in PyTorch: bench/model/torch_lens_reference.py (the torch module of
// tools/fixtures/make_lens_fixtures.py; no other implementation exists); bench/model/compare_lens.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own so that the reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the
// linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by
// operation and the slowest node shapes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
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
#include "model/diffusion/lens.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kLatentSide = 64, kTextTokens = 300;
constexpr int kBlocks = 4;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

Lens::LensParams published_width() {
    Lens::LensParams p;  // the published sizes
    p.num_layers = kBlocks;
    return p;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    Lens::LensRunner shape_only(backend, TensorStorageMap(), kPrefix, published_width());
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
    double measured = 0.0;
    for (const auto& [b, ms] : profile.by_block) {
        measured += ms;
    }
    auto part = [&](const char* b) {
        auto it = profile.by_block.find(b);
        return it == profile.by_block.end() ? 0.0 : it->second * mean / measured;
    };
    std::printf(
        "== %s: Lens call %.0f ms (mean of %d); per block (profiled, share of the call): block %.0f ms, "
        "prelude + head %.0f ms\n",
        label.c_str(), mean, runs, part("blocks") / (double)kBlocks, part("prelude") + part("head"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_LensStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Lens::LensRunner runner(backend.get(), catalog(backend.get(), type), kPrefix, published_width(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kLatentSide, kLatentSide, 128, 1}, 2654435761u), t({1}, {0.75f}),
                                context = pattern({4 * Lens::kTextHiddenSize, kTextTokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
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
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    WeightBlockProfile profile{kPrefix, lens_block_of_weight};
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

BENCHMARK(BM_LensStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
