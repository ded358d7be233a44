// One LLaDA-Image denoising call at the published width (3840, 30 heads of 128, feed-forward 10240,
// 128 latent channels, captions 2560 and SigVQ tokens 4096 wide) cut to 2 joint layers and one
// refiner of each kind (the whole model does not fit in float32 beside the peer): a 512 x 512 edit
// step (state.range(1) 0: target and reference latents [32, 32, 128], 256 SigVQ tokens, 3008 tokens
// in all) and a 1024 x 1024 text-to-image step (1: latent [64, 64, 128], 4448 tokens), both with a
// 77-token prompt's 333 caption rows. Random weights with the matrices in F16 (state.range(0) 0) or
// Q8_0 (1), norms and biases F32, on the CPU backend with the fused attention.
// The same calls in PyTorch, the fixture's torch passes on diffusers' Z-Image blocks:
// bench/model/torch_llada_image_reference.py; bench/model/compare_llada_image.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation;
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/llada_image.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kCaptionRows = 77 + 256, kSigVQTokens = 256;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

tavrin::llada_image::LLaDAImageConfig bench_config() {
    tavrin::llada_image::LLaDAImageConfig c;  // the published widths
    c.num_layers = 2;
    c.num_refiner_layers = 1;
    return c;
}

tavrin::Tensor<float> pattern(tavrin::Shape shape, uint32_t mul) {
    tavrin::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = float((i * mul) % 1000) / 500.0f - 1.0f;
    }
    return t;
}

void BM_LLaDAImageStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    const bool edit = state.range(1) == 0;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    TensorStorageMap catalog;
    {
        ggml_backend_ptr cpu(ggml_backend_cpu_init());
        tavrin::llada_image::LLaDAImageRunner shape_only(cpu.get(), TensorStorageMap{}, kPrefix, bench_config());
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.get_param_tensors(tensors, kPrefix);
        catalog = catalog_of(tensors, type);
    }
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::llada_image::LLaDAImageRunner runner(backend.get(), catalog, kPrefix, bench_config(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    const int64_t side = edit ? 32 : 64;
    const tavrin::Tensor<float> x = pattern({side, side, 128, 1}, 2654435761u), t({1}, {500.0f}),
                                context = pattern({2560, kCaptionRows, 1}, 40503u),
                                sigvq = pattern({4096, kSigVQTokens, 1}, 69069u);
    const std::vector<tavrin::Tensor<float>> refs = {pattern({side, side, 128, 1}, 22695477u)};
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    LLaDAImageExtra extra;
    if (edit) {
        p.ref_latents = &refs;
        extra.sigvq_features = &sigvq;
    }
    p.extra = extra;
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
    }
    const std::string label = std::string(edit ? "edit 512x512" : "t2i 1024x1024") + ", " + ggml_type_name(type) +
                              ", threads " + std::to_string(bench_threads()) +
                              (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "") + ", " +
                              tavrin_cpu_isa_name(tavrin_cpu_active_isa());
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

BENCHMARK(BM_LLaDAImageStep)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
