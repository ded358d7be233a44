// One full-size SD3-medium MMDiT step (a 512x512 image: 64x64 latent of 16 channels, batch 2, 154
// text tokens of 4096) read from a single-file checkpoint whose Linear weights are F8_E4M3
// (bench/model/make_mmdit_fp8.py writes it; TAVRIN_BENCH_MMDIT names the file, default
// /tmp/tavrin-models/full/sd3_mmdit/mmdit.f8_e4m3.safetensors) through the model manager, on the
// CPU backend. Arg 0 keeps the weights one byte a value (the CPU product decodes them); arg 1 asks
// the loader for F16 weights (the same values widened), arg 2 for BF16; arg 3 reads the ComfyUI
// int8 file of bench/model/make_mmdit_int8.py (the same random weights rotated with ConvRot group
// 256 and quantised, TAVRIN_BENCH_MMDIT_INT8, default
// /tmp/tavrin-models/full/sd3_mmdit/mmdit.int8_g256.safetensors): the int8 layers quantise their
// inputs and multiply exactly in integers. Counters: the resident bytes of the
// network's weights and the process's peak resident size (run one argument per process:
// bench/model/compare_mmdit.sh). TAVRIN_BENCH_PROFILE=1 prints one step's time by operation.
// TAVRIN_BENCH_ISA=avx2 narrows the CPU kernels (the int8 product too) to AVX2.
//
// BM_SD3Step: one denoising call of SD3-medium's widths (1536, 24 heads of 64, context 4096,
// pooled 2048) cut to 4 of its 24 joint blocks (the last one context-only, as in the published
// network), over a 1024 x 1024 image (a 128 x 128 latent of 16 channels, 4096 tokens) and 154 text
// tokens, batch 1, random weights in F16 (state.range(0) 0) or Q8_0 (1), norms and biases F32, on
// the CPU backend with the fused attention and the benchmark's CPU product; the time per block
// from a profiled evaluation and the call extrapolated to 24 blocks. The same call in PyTorch:
// bench/model/torch_mmdit_reference.py ... step (SD3Transformer2DModel(num_layers=4)).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/mmdit.h"
#include "model_manager.h"
#include "node_profile.h"
#include "tavrin.h"

namespace {

constexpr int kSD3Blocks = 4, kSD3FullBlocks = 24;

// The joint block a weight belongs to, else "prelude" (embedders) or "final".
std::string sd3_block_of(const std::string& name) {
    if (name.find(".joint_blocks.") != std::string::npos) {
        return "joint";
    }
    return name.find(".final_layer.") != std::string::npos ? "final" : "prelude";
}

void BM_SD3Step(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    const std::string prefix = "model.diffusion_model";
    MMDiTConfig config;  // SD3 medium's widths
    config.num_layers = kSD3Blocks;
    config.num_heads = 24;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), tavrin_bench::bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), prefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<MMDiTRunner>(backend.get(), c, prefix, config, m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    const tavrin::Tensor<float> x = tavrin_bench::pattern({128, 128, 16, 1}, 2654435761u),
                                ctx = tavrin_bench::pattern({4096, 154, 1}, 40503u),
                                y = tavrin_bench::pattern({2048, 1}, 7919u), t({1}, std::vector<float>{800.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    p.extra = MMDiTExtra{};
    tavrin_bench::WeightBlockProfile profile{prefix, sd3_block_of};
    tavrin_bench::run_step(
        state, *net.runner, type, p, profile, [&](const std::string& label, const tavrin_bench::TimedCalls& timed) {
            const double joint = tavrin_bench::block_share(profile, "joint") / kSD3Blocks;
            const double full = timed.mean_ms * (1.0 + (kSD3FullBlocks - kSD3Blocks) * joint);
            std::printf(
                "== SD3 %s: call %.0f ms (mean of %d); per joint block (profiled share) %.0f ms; a %d-block "
                "step extrapolated: %.1f s\n",
                label.c_str(), timed.mean_ms, timed.runs, timed.mean_ms * joint, kSD3FullBlocks, full / 1000.0);
            state.counters["step_24_s"] = full / 1000.0;
        });
}

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

std::string model_path(bool int8) {
    const char* env = std::getenv(int8 ? "TAVRIN_BENCH_MMDIT_INT8" : "TAVRIN_BENCH_MMDIT");
    if (env != nullptr) {
        return env;
    }
    return int8 ? "/tmp/tavrin-models/full/sd3_mmdit/mmdit.int8_g256.safetensors"
                : "/tmp/tavrin-models/full/sd3_mmdit/mmdit.f8_e4m3.safetensors";
}

// state.range(0): 0 as stored (FP8 one byte a value), 1 F16, 2 BF16, 3 the int8 ConvRot file.
void BM_MMDiTStep(benchmark::State& state) {
    const int64_t form = state.range(0);
    const bool int8 = form == 3;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<ModelManager>();
    manager->n_threads = bench_threads();
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(model_path(int8), "", VERSION_SD3)) {
        state.SkipWithError(("no model at " + model_path(int8) + " (bench/model/make_mmdit_" + (int8 ? "int8" : "fp8") +
                             ".py makes it)")
                                .c_str());
        return;
    }
    if (form == 1 || form == 2) {
        loader.set_wtype_override(form == 1 ? GGML_TYPE_F16 : GGML_TYPE_BF16, "");
    }
    const std::string prefix = "model.diffusion_model";
    std::map<std::string, ggml_tensor*> tensors;
    if (!manager->set_loader(loader)) {
        state.SkipWithError("the model manager did not take the file");
        return;
    }
    MMDiTRunner runner(backend.get(), manager->loader.catalog(), prefix, manager);
    runner.get_param_tensors(tensors, prefix);
    if (!runner.init_ok() ||
        !manager->register_param_tensors(COMPONENT_DIFFUSION, tensors, ModelManager::RESIDENCY_RESIDENT, backend.get(),
                                         backend.get()) ||
        !manager->validate_registered_tensors() || !manager->load_all_params_eagerly()) {
        state.SkipWithError("the network could not be loaded");
        return;
    }
    size_t weight_bytes = 0;
    for (const auto& [name, t] : tensors) {
        weight_bytes += ggml_nbytes(t);
    }
    runner.set_flash_attention_enabled(true);
    const tavrin::Tensor<float> x = pattern({64, 64, 16, 2}, 2654435761u), ctx = pattern({4096, 154, 2}, 40503u),
                                y = pattern({2048, 2}, 7919u), t({2}, std::vector<float>{800.0f, 800.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    p.extra = MMDiTExtra{};
    if (runner.compute(bench_threads(), p).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.compute(bench_threads(), p));
    }
    const char* const forms[] = {"F8_E4M3 kept one byte a value", "F16", "BF16", "int8 ConvRot group 256"};
    const std::string label = std::string(forms[form]) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["weights_MiB"] = static_cast<double>(weight_bytes) / 1048576.0;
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
    manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr);
}

}  // namespace

BENCHMARK(BM_SD3Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MMDiTStep)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
