// SenseNova U1.5 at its published widths (width 4096, 32/8 heads of 128, MLP 12288, vision width
// 1024, patch 16, merge 2) cut to 4 of its 42 layers, random weights in F16 and in Q8_0 (matrices
// quantised, vectors F32, kernels F16) on the CPU backend. The token table holds 4096 rows instead
// of 151936 (a pass gathers 300 of them):
//   BM_SenseNovaU1Prefix      the understanding pass over a 300-token prompt (causal), caching every
//                             layer's keys and values
//   BM_SenseNovaU1Generation  the generation pass of 1024 image tokens (a 1024 x 1024 image)
//                             against that cached prompt
//   BM_SenseNovaU1Step        one denoising step of a 1024 x 1024 image against the cached prompt:
//                             vision embeddings, time and noise-scale embedders, the generation
//                             pass, the pixel decoder
// each with the time per layer from a profiled evaluation (each node's time given to the block whose
// weights it reads). The same work in PyTorch: bench/model/torch_sensenova_u1_reference.py (the
// fixture script's torch module); bench/model/compare_sensenova_u1.sh runs both at one thread count
// (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1
// prints the time of one evaluation by operation and the slowest nodes; TAVRIN_BENCH_SMALL=1 runs one
// layer over a 256 x 256 image after 20 tokens (a check that the benchmark works, not a figure).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/sensenova_u1.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::time_calls;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

constexpr int64_t kTableRows = 4096;

bool small_run() {
    const char* v = std::getenv("TAVRIN_BENCH_SMALL");
    return v != nullptr && std::string(v) == "1";
}
const int64_t kImageSide = small_run() ? 256 : 1024, kPromptTokens = small_run() ? 20 : 300,
              kLayers = small_run() ? 1 : 4;

tavrin::sensenova_u1::SenseNovaU1Config bench_config() {
    tavrin::sensenova_u1::SenseNovaU1Config c;
    c.num_layers = kLayers;
    c.vocab_size = kTableRows;
    c.has_noise_scale_embedder = true;
    return c;
}

// The profile's blocks by the weights a node reads: "layers", else "image" (vision, embedders,
// decoder, final norms).
std::string block_of_weight(const std::string& name) {
    return name.find(".layers.") != std::string::npos ? "layers" : "image";
}

struct Bench {
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::sensenova_u1::SenseNovaU1Runner> runner;
    tavrin::Tensor<int> ids;

    bool set_up(ggml_type type) {
        ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
        std::map<std::string, ggml_tensor*> tensors;
        {
            tavrin::sensenova_u1::SenseNovaU1Runner shape_only(backend.get(), TensorStorageMap(), "", bench_config());
            shape_only.get_param_tensors(tensors, "");
            runner = std::make_unique<tavrin::sensenova_u1::SenseNovaU1Runner>(backend.get(), catalog_of(tensors, type),
                                                                               "", bench_config(), manager);
        }
        tensors.clear();
        runner->get_param_tensors(tensors, "");
        if (!runner->init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
            return false;
        }
        runner->set_flash_attention_enabled(true);
        runner->set_cpu_product(tavrin_bench::bench_cpu_product());
        std::vector<int> v((size_t)kPromptTokens);
        for (int64_t i = 0; i < kPromptTokens; ++i) {
            v[(size_t)i] = (int)((i * 37 + 11) % kTableRows);
        }
        ids = tavrin::Tensor<int>({kPromptTokens}, v);
        return true;
    }
};

void report(benchmark::State& state, const char* what, const std::string& label, const TimedCalls& timed,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return timed.mean_ms * block_share(profile, b); };
    std::printf(
        "== %s: SenseNova U1.5 %s (%lld layers) %.0f ms (mean of %d); per layer (profiled, share of the call) "
        "%.0f ms, image side and norms %.0f ms\n",
        label.c_str(), what, (long long)kLayers, timed.mean_ms, timed.runs, part("layers") / (double)kLayers,
        part("image"));
    state.counters["call_s"] = timed.mean_ms / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0; pass 0 prompt, 1 generation, 2 step.
void run(benchmark::State& state, int pass) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    Bench b;
    if (!b.set_up(type)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    const int64_t grid = kImageSide / 32;
    const tavrin::Tensor<float> tokens = pattern({b.runner->config.hidden_size, grid * grid, 1}, 2654435761u);
    const tavrin::Tensor<float> x = pattern({kImageSide, kImageSide, 3, 1}, 2246822519u), t({1}, {0.5f});
    SenseNovaU1Extra extra;
    extra.input_ids = &b.ids;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.extra = extra;
    if (pass != 0 && b.runner->compute_prefix(bench_threads(), b.ids).empty()) {
        state.SkipWithError("the prompt pass failed");
        return;
    }
    WeightBlockProfile profile{"", block_of_weight};
    const int threads = bench_threads();
    auto call = [&]() -> bool {
        if (pass == 0) {
            return !b.runner->compute_prefix(threads, b.ids).empty();
        }
        if (pass == 1) {
            return !b.runner->compute_generation(threads, tokens, grid, b.ids).empty();
        }
        return !b.runner->compute(threads, p).empty();
    };
    const TimedCalls timed = time_calls(state, call, profile);
    if (pass == 2 && b.runner->prefix_computations() != 1) {
        state.SkipWithError("the step recomputed the cached prompt");
        return;
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(threads);
    state.SetLabel(label);
    if (!timed.profiled) {
        return;
    }
    const std::string side = std::to_string(kImageSide);
    const std::string what[] = {"prompt pass (" + std::to_string(kPromptTokens) + " tokens)",
                                "generation pass (" + std::to_string(grid * grid) + " image tokens)",
                                "step (" + side + " x " + side + ")"};
    report(state, what[pass].c_str(), label, timed, profile);
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

void BM_SenseNovaU1Prefix(benchmark::State& state) {
    run(state, 0);
}
void BM_SenseNovaU1Generation(benchmark::State& state) {
    run(state, 1);
}
void BM_SenseNovaU1Step(benchmark::State& state) {
    run(state, 2);
}

}  // namespace

BENCHMARK(BM_SenseNovaU1Prefix)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SenseNovaU1Generation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SenseNovaU1Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
