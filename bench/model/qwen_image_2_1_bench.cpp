// Qwen Image 2.1 at the published widths (4096: 32 heads of 128, feed-forward 12288, context 4096)
// over a 1024 x 1024 image with one 1024 x 1024 reference (64 x 64 latents of 64 channels, 4096
// tokens each) and 256 text rows around the reference's 1024 vision-slot rows (8448 tokens in all):
// one denoising call of tavrin::qwen::QwenImage21Runner without prefix caching, cut to 4 of the 32 blocks
// (the whole network does not fit in this machine's memory in float32 on the PyTorch side), random
// weights in F16 and in Q8_0 (matrices quantised; norms F32) on the CPU backend with the fused
// attention. The time per block comes from a profiled evaluation and the call is extrapolated to
// 32 blocks.
// BM_QwenImage21PrefixCache runs the same network and inputs with the prefix key/value cache: an
// uncached call, the capturing first call of a run, then calls that reuse the cached prefix (the
// reference's 4096 tokens and the 256 text rows) and compute the generated latent's 4096 tokens
// alone; it reports each call, the seconds per step of a 20-step run with guidance (two prefixes:
// each captured at step 1 and reused 19 times) with and without the cache, and the cache's bytes
// (TAVRIN_BENCH_PROFILE=1: a further reusing call by operation).
// The same work in PyTorch: bench/model/torch_qwen_image_2_1_reference.py
// (QwenImage21Transformer2DModel(num_layers=4)); bench/model/compare_qwen_image_2_1.sh runs both at
// one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so
// that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the time of one
// evaluation by operation and the slowest node shapes. TAVRIN_BENCH_CPU_PRODUCT=int8 (or bf16) runs
// the linear layers on that option of the product; TAVRIN_BENCH_NMSE=1 then also prints the call's
// output NMSE against the F32 product (two more calls, before the profiled one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include "model/diffusion/qwen_image_2_1.h"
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

constexpr int kBlocks = 4, kFullBlocks = 32;
constexpr int64_t kTextRows = 128, kGrid = 64, kSlotRows = kGrid * kGrid / 4;
const std::string kPrefix = "model.diffusion_model";

// The catalog a diffusers file of the network (split feed-forward) with its matrices in
// `linear_type` would give.
TensorStorageMap step_catalog(ggml_type linear_type) {
    tavrin::qwen::QwenImage21Config p;
    p.num_layers = kBlocks;
    tavrin::qwen::QwenImage21Model model(p);
    const ggml_init_params init = {4096 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(init));
    model.init(ctx.get(), TensorStorageMap{}, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The 4-block network with random weights of `type` on a CPU backend, and one call's inputs: text
// rows, the reference's vision slot, text rows.
struct StepSetup {
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::qwen::QwenImage21Runner> runner;
    size_t weight_bytes = 0;
    tavrin::Tensor<int> slots;
    tavrin::Tensor<float> x = pattern({kGrid, kGrid, 64, 1}, 2654435761u), t{{1}, {500.0f}}, context;
    std::vector<tavrin::Tensor<float>> refs = {pattern({kGrid, kGrid, 64, 1}, 2246822519u)};
    QwenImage21Extra extra;
    DiffusionParams p;

    StepSetup(ggml_type type, const char* model_args) {
        ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
        runner = std::make_unique<tavrin::qwen::QwenImage21Runner>(backend.get(), step_catalog(type), kPrefix, manager,
                                                                   model_args);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, kPrefix);
        if (!runner->init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
            runner.reset();
            return;
        }
        for (const auto& [name, w] : tensors) {
            weight_bytes += ggml_nbytes(w);
        }
        runner->set_flash_attention_enabled(true);
        runner->set_cpu_product(tavrin_bench::bench_cpu_product());
        const int64_t rows = 2 * kTextRows + kSlotRows;
        std::vector<int> tags((size_t)rows, 0);
        std::fill_n(tags.begin() + kTextRows, kSlotRows, 1);
        slots = tavrin::Tensor<int>({rows}, tags);
        context = pattern({4096, rows, 1}, 40503u);
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.ref_latents = &refs;
        p.ref_latents_enabled = true;
        extra.image_slots = &slots;
        p.extra = extra;
    }

    // One call with the prefix slot (0: uncached), milliseconds; negative when it failed.
    double timed_call(uint64_t slot) {
        std::get<QwenImage21Extra>(p.extra).prefix_slot = slot;
        const auto start = NodeProfile::Clock::now();
        const bool ok = !runner->compute(bench_threads(), p).empty();
        const double ms = std::chrono::duration<double, std::milli>(NodeProfile::Clock::now() - start).count();
        return ok ? ms : -1.0;
    }
};

bool bench_env_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string(v) == "1";
}

// The call's output on the runner's product against the F32 product's (one more call each):
// sum((y - y_f32)^2) / sum(y_f32^2).
void print_nmse_against_f32(tavrin::qwen::QwenImage21Runner& runner, const DiffusionParams& p,
                            const std::string& label) {
    const tavrin_cpu_product product = runner.block_settings().cpu_product;
    const tavrin::Tensor<float> y = runner.compute(bench_threads(), p);
    runner.set_cpu_product(TAVRIN_CPU_PRODUCT_F32);
    const tavrin::Tensor<float> ref = runner.compute(bench_threads(), p);
    runner.set_cpu_product(product);
    if (y.numel() == 0 || y.numel() != ref.numel()) {
        std::printf("== %s: NMSE against the F32 product not computed (a call failed)\n", label.c_str());
        return;
    }
    double err = 0.0, norm = 0.0;
    for (int64_t i = 0; i < y.numel(); ++i) {
        const double d = (double)y.data()[i] - (double)ref.data()[i];
        err += d * d;
        norm += (double)ref.data()[i] * (double)ref.data()[i];
    }
    std::printf("== %s: output NMSE against the F32 product %.3e\n", label.c_str(), norm > 0.0 ? err / norm : 0.0);
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_QwenImage21Step(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    StepSetup setup(type, "qwen_image_2_1_prefix_cache=off");
    if (!setup.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    tavrin::qwen::QwenImage21Runner& runner = *setup.runner;
    const DiffusionParams& p = setup.p;
    const size_t weight_bytes = setup.weight_bytes;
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
    const tavrin_cpu_product product = runner.block_settings().cpu_product;
    const std::string label =
        std::string(ggml_type_name(type)) +
        (product != TAVRIN_CPU_PRODUCT_F32 ? std::string(", ") + tavrin_cpu_product_name(product) + " product"
                                           : std::string()) +
        ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["weights_MiB"] = static_cast<double>(weight_bytes) / 1048576.0;
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (product != TAVRIN_CPU_PRODUCT_F32 && bench_env_on("TAVRIN_BENCH_NMSE")) {
        print_nmse_against_f32(runner, p, label);
    }
    // Time per block from one profiled evaluation, and the call scaled to 32 blocks by those shares.
    GroupProfile profile;
    tavrin_set_backend_eval_callback(&GroupProfile::callback, &profile);
    const bool ok = !runner.compute(bench_threads(), p).empty();
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    if (!ok || runs == 0) {
        return;
    }
    const double prelude = profile.group("qwen_image_2_1.prelude"),
                 blocks = profile.group("qwen_image_2_1.transformer_blocks."), rest = profile.pending;
    const double measured = prelude + blocks + rest;
    const double b = blocks / kBlocks;
    const double mean = total_ms / runs;
    const double full = mean * (prelude + rest + kFullBlocks * b) / measured;
    std::printf(
        "== %s: call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, prelude %.0f ms, "
        "final %.0f ms; a 32-block step extrapolated: %.1f s\n",
        label.c_str(), mean, runs, mean * b / measured, mean * prelude / measured, mean * rest / measured,
        full / 1000.0);
    state.counters["step_32_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

// state.range(0): 0 F16, 1 Q8_0 weights; the cache type is the automatic one (F16 with the fused
// attention). The two guidance branches of a step see the same rows here, so one prefix is timed
// and counted twice.
void BM_QwenImage21PrefixCache(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    StepSetup setup(type, "");
    if (!setup.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    constexpr int kReuses = 2, kSteps = 20;
    double off = 0, capture = 0, reuse = 0;
    for (auto _ : state) {
        setup.runner->runner_end();
        if (setup.timed_call(0) < 0) {  // warm-up
            state.SkipWithError("evaluation failed");
            return;
        }
        setup.runner->runner_end();
        off = setup.timed_call(0);
        setup.runner->runner_end();  // a new run: the next call captures
        capture = setup.timed_call(1);
        reuse = 0;
        for (int i = 0; i < kReuses; ++i) {
            reuse += setup.timed_call(1) / kReuses;
        }
        if (off < 0 || capture < 0 || reuse < 0 ||
            setup.runner->last_prefix_request().mode != tavrin::qwen::QwenImage21PrefixMode::reuse) {
            state.SkipWithError("a cached evaluation failed or did not reuse the prefix");
            return;
        }
    }
    size_t cache_bytes = 0;
    for (int i = 0; i < kBlocks; ++i) {
        for (const char* part : {".k", ".v"}) {
            const ggml_tensor* e = setup.runner->prefix_cache_entry(setup.runner->last_prefix_request().key + "." +
                                                                    std::to_string(i) + part);
            cache_bytes += e != nullptr ? ggml_nbytes(e) : 0;
        }
    }
    const ggml_type cache_type = setup.runner->last_prefix_request().type;
    if (bench_profile()) {  // one more reusing call, node by node
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        setup.timed_call(1);
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        profile.print(std::string(ggml_type_name(type)) + " reuse call");
    }
    setup.runner->runner_end();
    const std::string label = std::string(ggml_type_name(type)) + ", cache " + ggml_type_name(cache_type) +
                              ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    // A step of a guided run evaluates two prefixes: uncached 2 full calls; cached, over 20 steps,
    // 2 captures and 38 reuses.
    const double step_off = 2 * off / 1000.0, step_cached = (2 * capture + 2 * (kSteps - 1) * reuse) / kSteps / 1000.0;
    std::printf(
        "== %s (4 blocks): uncached call %.1f s, capture %.1f s, reuse %.1f s (mean of %d); a 20-step guided run: "
        "%.1f s per step uncached, %.1f s cached (%.2fx); cache %.0f MiB per prefix (%.0f MiB for 32 blocks); "
        "peak resident %.0f MiB\n",
        label.c_str(), off / 1000.0, capture / 1000.0, reuse / 1000.0, kReuses, step_off, step_cached,
        step_off / step_cached, cache_bytes / 1048576.0, cache_bytes * (kFullBlocks / kBlocks) / 1048576.0,
        peak_rss_mib());
    state.counters["uncached_s"] = off / 1000.0;
    state.counters["capture_s"] = capture / 1000.0;
    state.counters["reuse_s"] = reuse / 1000.0;
    state.counters["step20_off_s"] = step_off;
    state.counters["step20_cached_s"] = step_cached;
    state.counters["cache_MiB"] = cache_bytes / 1048576.0;
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
}

}  // namespace

BENCHMARK(BM_QwenImage21PrefixCache)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QwenImage21Step)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
