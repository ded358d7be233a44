// One LingBot Video denoising call at the real width (2048, 16 heads of 128, text width 2560, dense
// MLP 6144) cut to 4 blocks, block 1 sparse with the real expert count (128 experts of 768, one
// shared expert, 8 per token, 4 groups keeping 2), on a 320 x 512 x 17-frame request: latent
// [64, 40, 5, 16, 1] (3200 video tokens) with 512 text tokens. Random weights with the matrices in
// F16 (state.range(0) 0) or Q8_0 (1; rows that are not whole blocks F16), norms and biases F32, on
// the CPU backend with the fused attention.
// The same call in PyTorch, on the torch modules of tools/fixtures/make_lingbot_video_fixtures.py
// with transformers' DeepseekV3MoE as the sparse layer: bench/model/torch_lingbot_reference.py;
// bench/model/compare_lingbot.sh runs both at one thread count (TAVRIN_BENCH_THREADS, default 4),
// each configuration in a process of its own. TAVRIN_BENCH_PROFILE=1 prints the time of one
// evaluation by operation (the indexed expert products are MUL_MAT_ID, the dense layers the CPU
// product); TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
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
#include "model/diffusion/lingbot_video.h"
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

tavrin::lingbot_video::LingBotVideoConfig bench_config() {
    tavrin::lingbot_video::LingBotVideoConfig c;  // the published widths
    c.depth = 4;
    c.sparse_layers = {1};
    c.num_experts = 128;
    c.moe_intermediate_size = 768;
    c.n_shared_experts = 1;
    c.num_experts_per_tok = tavrin::lingbot_video::kExpertsPerToken;
    c.n_group = tavrin::lingbot_video::kExpertGroups;
    c.topk_group = tavrin::lingbot_video::kKeptGroups;
    c.route_scale = tavrin::lingbot_video::kRouteScale;
    return c;
}

// The catalog a checkpoint with its matrices in `type` would give; the 3-D expert weights too.
TensorStorageMap bench_catalog(ggml_type type) {
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    tavrin::lingbot_video::LingBotVideoRunner shape_only(cpu.get(), TensorStorageMap{}, kPrefix, bench_config());
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    TensorStorageMap catalog = catalog_of(tensors, type);
    for (auto& [name, ts] : catalog) {
        if (ts.n_dims == 3 && name.find(".experts.w") != std::string::npos) {
            ts.type = type;
        }
    }
    return catalog;
}

void BM_LingBotStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::lingbot_video::LingBotVideoRunner runner(backend.get(), bench_catalog(type), kPrefix, bench_config(),
                                                     manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    const tavrin::Tensor<float> x = pattern({64, 40, 5, 16, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, 512, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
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

BENCHMARK(BM_LingBotStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
