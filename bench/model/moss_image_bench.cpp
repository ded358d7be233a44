// MOSS-Image at its published width (3072, 24 heads of 128, feed-forward 8192, text width 4096)
// truncated to 4 of its 42 layers, one denoising call over a 64 x 64 latent of 128 channels (4096
// image tokens) and 256 text tokens, random weights in F16 and in Q8_0 (matrices quantised; vectors
// F32) on the CPU backend with the fused attention:
//   BM_MOSSImageStep/<type>/0  no reference latent
//   BM_MOSSImageStep/<type>/1  one 64 x 64 reference: the first call of a generation (the reference
//                              stream is built and its keys and values cached), timed apart
//   BM_MOSSImageStep/<type>/2  the same reference, later calls (read from the cache)
// with the time per layer from a profiled evaluation (each node's time given to the block whose
// weights it reads). The peak resident size includes the cached keys and values.
// The same work in PyTorch: bench/model/torch_moss_image_reference.py (the fixture's torch module,
// tools/fixtures/make_moss_image_fixtures.py); bench/model/compare_moss_image.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1
// prints the time of one evaluation by operation and the slowest node shapes. TAVRIN_BENCH_MOSS_SIDE
// (default 64) and TAVRIN_BENCH_MOSS_LAYERS (default 4) shrink the call for a quick check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "model/diffusion/moss_image.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kTextTokens = 256;

int64_t env_or(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoll(v) > 0 ? std::atoll(v) : fallback;
}
int64_t latent_side() {
    return env_or("TAVRIN_BENCH_MOSS_SIDE", 64);
}
int64_t layers() {
    return env_or("TAVRIN_BENCH_MOSS_LAYERS", 4);
}

tavrin::moss_image::MOSSImageConfig published_width() {
    tavrin::moss_image::MOSSImageConfig c;  // the published sizes
    c.depth = layers();
    return c;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    tavrin::moss_image::MOSSImageRunner shape_only(backend, TensorStorageMap(), kPrefix, published_width());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's blocks by the weights a node reads: "layers", "head" and "prelude" (embeddings,
// text blocks, time embedding and modulation).
std::string moss_block_of_weight(const std::string& name) {
    if (name.find(".layers.") != std::string::npos) {
        return "layers";
    }
    return name.find("_video") != std::string::npos ? "head" : "prelude";
}

// state.range(0): 0 F16, 1 Q8_0. state.range(1): 0 no reference, 1 the first call with one, 2 later
// calls with it.
void BM_MOSSImageStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    const int64_t mode = state.range(1);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::moss_image::MOSSImageRunner runner(backend.get(), catalog(backend.get(), type), kPrefix, published_width(),
                                               manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const int64_t side = latent_side();
    const tavrin::Tensor<float> x = pattern({side, side, 128, 1}, 2654435761u), t({1}, {750.0f}),
                                context = pattern({4096, kTextTokens, 1}, 40503u);
    const std::vector<tavrin::Tensor<float>> refs = {pattern({side, side, 128, 1}, 2246822519u)};
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.ref_latents = &refs;
    p.ref_latents_enabled = mode != 0;
    // Mode 1 times first calls: every call begins a generation of its own (the cache emptied).
    auto call = [&] {
        if (mode == 1) {
            runner.runner_end();
        }
        return !runner.compute(bench_threads(), p).empty();
    };
    WeightBlockProfile profile{kPrefix, moss_block_of_weight};
    const TimedCalls timed = tavrin_bench::time_calls(state, call, profile);
    const char* modes[] = {"no reference", "first call with a reference", "cached reference"};
    const std::string label =
        std::string(ggml_type_name(type)) + ", " + modes[mode] + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    if (mode != 0 && (mode == 1) != runner.last_graph_built_reference_stream()) {
        state.SkipWithError("the reference stream was not built or read as asked");
        return;
    }
    if (!timed.profiled) {
        return;
    }
    auto part = [&](const char* b) { return timed.mean_ms * block_share(profile, b); };
    std::printf(
        "== %s: MOSS-Image call %.0f ms (mean of %d), %lld x %lld latent, %lld layers; per layer (profiled, share "
        "of the call): layer %.0f ms, prelude + head %.0f ms; peak resident %.0f MiB\n",
        label.c_str(), timed.mean_ms, timed.runs, (long long)side, (long long)side, (long long)layers(),
        part("layers") / (double)layers(), part("prelude") + part("head"), peak_rss_mib());
    state.counters["call_s"] = timed.mean_ms / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_MOSSImageStep)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
