// One Hunyuan Video 1.5 denoising call at the real width (2048, 16 heads of 128, text width 3584,
// 65 input and 32 output channels, patch 1 x 1 x 1, the ByT5 mapper and the condition-type table)
// cut to 4 of 54 double blocks (the whole 8.3 B network does not fit in memory in float32), on a
// 320 x 512 x 17-frame text-to-video request: latent [32, 20, 5, 32, 1] with its 33 concat channels
// (3200 video tokens), 512 text tokens and 128 ByT5 tokens. Random weights with the matrices in F16
// (state.range(0) 0) or Q8_0 (1), norms and biases F32, on the CPU backend with the fused attention.
// The same call in PyTorch: bench/model/torch_hunyuan_reference.py (diffusers'
// HunyuanVideo15Transformer3DModel(num_layers=4)); bench/model/compare_hunyuan.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation;
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
#include <benchmark/benchmark.h>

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
#include "model/diffusion/hunyuan.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

const std::string kPrefix = "model.diffusion_model";

tavrin::hunyuan::HunyuanVideoConfig bench_params() {
    tavrin::hunyuan::HunyuanVideoConfig p;  // the published widths
    p.patch_size = {1, 1, 1};
    p.depth = 4;
    p.use_byt5 = true;
    p.use_cond_type_embedding = true;
    p.vision_in_dim = 1152;
    p.use_vision = true;
    return p;
}

void BM_HunyuanStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    TensorStorageMap catalog;
    {
        tavrin::hunyuan::HunyuanVideoRunner shape_only(backend.get(), TensorStorageMap{}, kPrefix, bench_params());
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.get_param_tensors(tensors, kPrefix);
        catalog = catalog_of(tensors, type);
    }
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::hunyuan::HunyuanVideoRunner runner(backend.get(), catalog, kPrefix, bench_params(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    const tavrin::Tensor<float> x = pattern({32, 20, 5, 32, 1}, 2654435761u), concat = pattern({32, 20, 5, 33, 1}, 97u),
                                t({1}, {500.0f}), context = pattern({3584, 512, 1}, 40503u),
                                byt5 = pattern({1472, 128, 1}, 7919u);
    HunyuanVideoExtra extra;
    extra.byt5_hidden_states = &byt5;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.c_concat = &concat;
    p.extra = extra;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads()) +
                              (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "");
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.compute(bench_threads(), p).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

BENCHMARK(BM_HunyuanStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
