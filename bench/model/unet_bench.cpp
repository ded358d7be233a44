// One evaluation of the full-size SD 1.x UNet at 512x512 (latent 64x64x4, batch 2 as
// classifier-free guidance runs it, a 77-token context) with random weights, in F16 and in Q8_0
// (linear weights quantised; convolution kernels stay F16, biases and norms F32), through
// UNetModelRunner on the CPU backend, with and without fused flash attention; and the same F16 step
// with the full-size SD 1.x ControlNet run before it (guided hint cached, as on every step after the
// first). The same work in PyTorch: bench/model/torch_unet_reference.py; bench/model/compare_unet.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4).
// TAVRIN_BENCH_LATENT sets the latent side (default 64; 32 is a 256x256 image) and
// TAVRIN_BENCH_PROFILE=1 prints, per configuration, the time of one step by operation and the
// slowest node shapes (each node run on its own, so the total is a little above the plain step).
// TAVRIN_BENCH_CONV_DIRECT=1 keeps every convolution in the direct form (no Winograd form).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "ggml-tavrin-cpu-conv.h"
#include "model/diffusion/control.h"
#include "model/diffusion/unet.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::NodeProfile;

const std::string kPrefix = "model.diffusion_model";

using tavrin_bench::bench_threads;

int bench_latent() {
    const char* env = std::getenv("TAVRIN_BENCH_LATENT");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n >= 8 && n <= 256 && n % 8 == 0 ? n : 64;
}

// The catalog a checkpoint of the full-size SD 1.x UNet stored in `linear_type` would give.
TensorStorageMap sd1_catalog(ggml_type linear_type) {
    UnetModelBlock unet(probe_unet_config(TensorStorageMap(), kPrefix, VERSION_SD1));
    ggml_init_params params = {ggml_tensor_overhead() * 8192, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    TensorStorageMap empty;
    unet.init(ctx.get(), empty, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    unet.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

struct Sd1UNet {
    ggml_backend_ptr backend;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<UNetModelRunner> runner;
    bool ok = false;

    explicit Sd1UNet(ggml_type linear_type)
        : backend(ggml_backend_cpu_init()), manager(std::make_shared<tavrin::StaticResidencyManager>()) {
        ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
        const TensorStorageMap catalog = sd1_catalog(linear_type);
        runner = std::make_unique<UNetModelRunner>(backend.get(), catalog, kPrefix, VERSION_SD1, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, kPrefix);
        ok = runner->init_ok() && place_random_weights(tensors, *manager, backend.get(), 1);
    }
};

// The full-size SD 1.x ControlNet (F16 weights, F32 biases and norms), random values.
struct Sd1ControlNet {
    ggml_backend_ptr backend;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<ControlNet> runner;
    bool ok = false;

    Sd1ControlNet() : backend(ggml_backend_cpu_init()), manager(std::make_shared<tavrin::StaticResidencyManager>()) {
        ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
        ControlNetBlock block(control_net_preset(VERSION_SD1));
        ggml_init_params params = {ggml_tensor_overhead() * 8192, nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        block.init(ctx.get(), TensorStorageMap(), "");
        std::map<std::string, ggml_tensor*> shapes;
        block.get_param_tensors(shapes, "");
        TensorStorageMap catalog = catalog_of(shapes, GGML_TYPE_F16);
        runner = std::make_unique<ControlNet>(backend.get(), catalog, VERSION_SD1, "", manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        ok = runner->init_ok() && place_random_weights(tensors, *manager, backend.get(), 1000);
    }
};

// The inputs of one classifier-free-guidance step at 512x512.
struct Step {
    tavrin::Tensor<float> x{tavrin::Shape{bench_latent(), bench_latent(), 4, 2}}, t{tavrin::Shape{2}},
        context{tavrin::Shape{768, 77, 2}};
    Step() {
        for (size_t i = 0; i < x.values().size(); ++i) {
            x.values()[i] = float((i * 2654435761u) % 1000) / 500.0f - 1.0f;
        }
        for (size_t i = 0; i < context.values().size(); ++i) {
            context.values()[i] = float((i * 40503u) % 1000) / 1000.0f - 0.5f;
        }
        t.values() = {500.0f, 500.0f};
    }
};

// state.range(0): 0 F16, 1 Q8_0; range(1): 1 flash attention.
void BM_SD1UNetStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    const bool direct = std::getenv("TAVRIN_BENCH_CONV_DIRECT") != nullptr;
    tavrin_cpu_conv_force_direct(direct);
    Sd1UNet unet(type);
    if (!unet.ok) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    unet.runner->set_flash_attention_enabled(state.range(1) != 0);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    unet.runner->set_cpu_product(product);
    const Step step;
    UNetExtra extra;
    DiffusionParams p;
    p.x = &step.x;
    p.timesteps = &step.t;
    p.context = &step.context;
    p.extra = extra;
    if (unet.runner->compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(unet.runner->compute(bench_threads(), p));
    }
    const std::string label =
        std::string(ggml_type_name(type)) + (state.range(1) != 0 ? ", flash" : ", matmul attention") +
        (direct ? ", direct convolutions" : "") + (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "") +
        ", latent " + std::to_string(bench_latent()) + ", threads " + std::to_string(bench_threads());
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the process so far
    }
    state.SetLabel(label);
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !unet.runner->compute(bench_threads(), p).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

// The F16 step with flash attention, the ControlNet's 13 controls computed first for the same
// batch (hint 512x512, strength 0.9).
void BM_SD1UNetStepWithControlNet(benchmark::State& state) {
    Sd1UNet unet(GGML_TYPE_F16);
    Sd1ControlNet control_net;
    if (!unet.ok || !control_net.ok) {
        state.SkipWithError("the networks could not be set up");
        return;
    }
    unet.runner->set_flash_attention_enabled(true);
    control_net.runner->set_flash_attention_enabled(true);
    const Step step;
    tavrin::Tensor<float> hint{tavrin::Shape{8 * bench_latent(), 8 * bench_latent(), 3, 1}};
    for (size_t i = 0; i < hint.values().size(); ++i) {
        hint.values()[i] = float((i * 7919u) % 256) / 255.0f;
    }
    auto evaluate = [&]() {
        auto controls = control_net.runner->compute(bench_threads(), step.x, hint, step.t, step.context, {});
        if (!controls.has_value()) {
            return tavrin::Tensor<float>();
        }
        UNetExtra extra;
        extra.controls = &*controls;
        extra.control_strength = 0.9f;
        DiffusionParams p;
        p.x = &step.x;
        p.timesteps = &step.t;
        p.context = &step.context;
        p.extra = extra;
        return unet.runner->compute(bench_threads(), p);
    };
    if (evaluate().empty()) {  // warm-up: compute buffers and the cached guided hint
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate());
    }
    state.SetLabel("f16, flash, ControlNet, threads " + std::to_string(bench_threads()));
}

}  // namespace

BENCHMARK(BM_SD1UNetStepWithControlNet)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_SD1UNetStep)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
