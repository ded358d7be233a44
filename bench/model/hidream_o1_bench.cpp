// HiDream-O1 at its published widths (the Qwen3-VL 8B text stack: width 4096, 32/8 heads of 128,
// MLP 12288) cut to 4 of its 36 layers (the whole stack does not fit in float32 beside the peer),
// one denoising call of a 1024 x 1024 image (1024 pixel tokens of 3072 values) after a 100-token
// prompt, no reference; random weights in F16 and in Q8_0 (matrices quantised, vectors F32) on the
// CPU backend. The token table holds 4096 rows instead of 151936 (the call gathers 100 of them;
// the peer gets the same table):
//   BM_HiDreamO1Step  tavrin::hidream_o1::HiDreamO1Runner's call, with the time per layer from a profiled
//                     evaluation (each node's time given to the block whose weights it reads).
// The same work in PyTorch: bench/model/torch_hidream_o1_reference.py (transformers' Qwen3-VL text
// layers with the same mask and positions, the patch layers in torch); bench/model/compare_hidream_o1.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process
// of its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product;
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest nodes;
// TAVRIN_BENCH_SMALL=1 runs one layer over a 256 x 256 image after 20 tokens (a check that the
// benchmark works, not a figure).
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
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hidream_o1_conditioner.h"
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

const std::string kPrefix = "model";
constexpr int64_t kTableRows = 4096;

bool small_run() {
    const char* v = std::getenv("TAVRIN_BENCH_SMALL");
    return v != nullptr && std::string(v) == "1";
}
const int64_t kImageSide = small_run() ? 256 : 1024, kPromptTokens = small_run() ? 20 : 100,
              kLayers = small_run() ? 1 : 4;

tavrin::hidream_o1::HiDreamO1Config bench_params() {
    tavrin::hidream_o1::HiDreamO1Config p = tavrin::hidream_o1::hidream_o1_params();
    p.llm.num_layers = kLayers;
    p.llm.vocab_size = kTableRows;
    return p;
}

TensorStorageMap catalog(ggml_backend_t backend, ggml_type linear_type) {
    tavrin::hidream_o1::HiDreamO1Runner shape_only(backend, TensorStorageMap(), kPrefix, bench_params());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's blocks by the weights a node reads: "layers" and "prelude" (token table, timestep
// and patch embedders, the final norm and layer).
std::string hidream_block_of_weight(const std::string& name) {
    return name.find(".layers.") != std::string::npos ? "layers" : "prelude";
}

// The layout a 100-token prompt without references gives: text, then the 32 x 32 image block.
struct Inputs {
    tavrin::Tensor<int> ids, pos, types, mask;
};
Inputs inputs() {
    Inputs in;
    const int64_t g = kImageSide / 32, T = kPromptTokens, N = T + g * g;
    std::vector<int> ids((size_t)T), full;
    for (int64_t i = 0; i < T; ++i) {
        ids[(size_t)i] = (int)((i * 37 + 11) % kTableRows);
    }
    full = ids;
    full.push_back(tavrin::hidream_o1::kVisionStartId);
    full.insert(full.end(), (size_t)(g * g - 1), tavrin::hidream_o1::kImagePadId);
    std::vector<int> pos;
    std::string error;
    tavrin::hidream_o1::gen_position_ids(full, {{1, (int32_t)g, (int32_t)g}}, {1}, pos, &error);
    in.ids = tavrin::Tensor<int>({T}, ids);
    in.pos = tavrin::Tensor<int>({4 * N}, pos);
    in.types = tavrin::Tensor<int>({N});
    in.mask = tavrin::Tensor<int>({N});
    for (int64_t i = 0; i < N; ++i) {
        in.types.data()[i] = i >= T - 1 ? 1 : 0;
        in.mask.data()[i] = i >= T ? 1 : 0;
    }
    return in;
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    std::printf(
        "== %s: HiDream-O1 call (%lld layers) %.0f ms (mean of %d); per layer (profiled, share of the call) "
        "%.0f ms, embedders + final %.0f ms\n",
        label.c_str(), (long long)kLayers, mean, runs, part("layers") / (double)kLayers, part("prelude"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_HiDreamO1Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::hidream_o1::HiDreamO1Runner runner(backend.get(), catalog(backend.get(), type), kPrefix, bench_params(),
                                               manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kImageSide, kImageSide, 3, 1}, 2654435761u), t({1}, {0.5f});
    const Inputs in = inputs();
    HiDreamO1Extra extra;
    extra.input_ids = &in.ids;
    extra.input_pos = &in.pos;
    extra.token_types = &in.types;
    extra.image_token_mask = &in.mask;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.extra = extra;
    WeightBlockProfile profile{kPrefix, hidream_block_of_weight};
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

BENCHMARK(BM_HiDreamO1Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
