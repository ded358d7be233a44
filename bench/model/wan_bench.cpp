// One denoising call of the Wan transformer on the CPU backend with the fused attention, random
// weights in F16 and in Q8_0 (linear weights quantised; norms, biases and modulations F32), over a
// 320 x 512 video of 5 frames (a 64 x 40 x 2 latent of 16 channels: 1280 tokens) and 512 text
// tokens of width 4096:
//   BM_WanStep/<type>/0  the whole Wan2.1-T2V-1.3B network (1536 wide, 12 heads, 30 blocks);
//   BM_WanStep/<type>/1  the 14B width (5120, 40 heads of 128, feed-forward 13824) cut to 2 blocks
//                        (the whole 14B network does not fit in memory in float32 on the PyTorch
//                        side), with the time per block from a profiled evaluation and the call
//                        extrapolated to 40 blocks.
// The same work in PyTorch: bench/model/torch_wan_reference.py (WanTransformer3DModel at the same
// configurations); bench/model/compare_wan.sh runs both at one thread count (TAVRIN_BENCH_THREADS,
// default 4), each configuration in a process of its own so that the reported peak resident size is
// its own. TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest
// node shapes; TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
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
#include "model/diffusion/wan.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::GroupProfile;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kTextTokens = 512;

struct Shape {
    const char* name;
    int layers;  // built
    int full;    // the published network's
    TavrinVersion version;
    int table_layers;  // the model-type row whose widths it takes
};

const Shape kShapes[] = {
    {"Wan2.1-T2V-1.3B", 30, 30, VERSION_WAN2, 30},
    {"14B width, 2 blocks", 2, 40, VERSION_WAN2, 40},
};

tavrin::wan::WanConfig params_of(const Shape& s) {
    tavrin::wan::WanConfig p;
    p.num_layers = s.table_layers;
    std::string error;
    tavrin::wan::apply_wan_model_type(p, s.version, &error);
    p.num_layers = s.layers;
    return p;
}

TensorStorageMap catalog_for(ggml_backend_t backend, const tavrin::wan::WanConfig& p, ggml_type linear_type) {
    tavrin::wan::WanRunner shape_only(backend, TensorStorageMap{}, kPrefix, p);
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// state.range(0): 0 F16, 1 Q8_0; state.range(1): the shape.
void BM_WanStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    const Shape& shape = kShapes[state.range(1)];
    const tavrin::wan::WanConfig p = params_of(shape);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::wan::WanRunner runner(backend.get(), catalog_for(backend.get(), p, type), kPrefix, p, manager, shape.name);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    // 320 x 512 pixels, 5 frames: a 64 x 40 latent of 2 frames, 1280 tokens of 2 x 2 patches.
    const tavrin::Tensor<float> x = pattern({64, 40, 2, 16}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({4096, kTextTokens}, 40503u);
    WanExtra extra;
    DiffusionParams dp;
    dp.x = &x;
    dp.timesteps = &t;
    dp.context = &context;
    dp.extra = extra;
    if (runner.compute(bench_threads(), dp).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    double total_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = NodeProfile::Clock::now();
        benchmark::DoNotOptimize(runner.compute(bench_threads(), dp));
        total_ms += std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        ++runs;
    }
    const std::string label = std::string(shape.name) + ", " + ggml_type_name(type) + ", threads " +
                              std::to_string(bench_threads()) +
                              (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "");
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    GroupProfile profile;
    tavrin_set_backend_eval_callback(&GroupProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), dp).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    const double prelude = profile.group("wan.prelude"), blocks = profile.group("wan.blocks."), rest = profile.pending;
    const double measured = prelude + blocks + rest, mean = total_ms / runs;
    const double block = blocks / shape.layers;
    const double full = mean * (prelude + rest + shape.full * block) / measured;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, prelude %.0f ms, head "
        "%.0f ms; a %d-block step: %.2f s\n",
        label.c_str(), mean, runs, mean * block / measured, mean * prelude / measured, mean * rest / measured,
        shape.full, full / 1000.0);
    state.counters["full_step_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_WanStep)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
