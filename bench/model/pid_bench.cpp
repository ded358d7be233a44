// PiD at its published size (14 patch blocks of width 1536 with 24 heads and feed-forward 4096, 2
// pixel blocks of 16 channels over 16 x 16 patches attending with 1152 / 16 heads, the low-quality
// latent projector of width 512 with 7 gates; the whole network, random weights) over a 1024 x 1024
// image (4096 patches, 1 M pixels) with a 300-token context and a 16-channel latent at 1/8, in F16
// and Q8_0 (matrices quantised; vectors F32, convolution kernels F16) on the CPU backend with the
// fused attention:
//   BM_PiDStep  tavrin::pid::PiDRunner's call, with the pixel stage's share from a profiled evaluation
//               (each node's time given to the part whose weights it reads).
// The same work in PyTorch: bench/model/torch_pid_reference.py (the fixture script's torch
// modules, tools/fixtures/make_pid_fixtures.py); bench/model/compare_pid.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that the
// reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the
// BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the
// slowest node shapes.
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
#include "model/diffusion/pid.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;
using tavrin_bench::time_calls;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model.net";
constexpr int64_t kSide = 1024, kTextTokens = 300;

TensorStorageMap step_catalog(ggml_backend_t backend, ggml_type linear_type) {
    tavrin::pid::PiDRunner shape_only(backend, TensorStorageMap{}, kPrefix,
                                      tavrin::pid::PiDConfig());  // the published sizes
    std::map<std::string, ggml_tensor*> tensors;
    shape_only.get_param_tensors(tensors, kPrefix);
    return catalog_of(tensors, linear_type);
}

// The profile's parts: "patch" (patch blocks, embedders), "pixel" (pixel blocks, pixel embedder,
// final layer) and "lq" (the projector and its gates).
std::string pid_part_of_weight(const std::string& name) {
    if (name.find(".pixel_blocks.") != std::string::npos || name.find(".pixel_embedder.") != std::string::npos ||
        name.find(".final_layer.") != std::string::npos) {
        return "pixel";
    }
    return name.find(".lq_proj.") != std::string::npos || name.find(".pit_lq_gate.") != std::string::npos ? "lq"
                                                                                                          : "patch";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_PiDStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::pid::PiDRunner runner(backend.get(), step_catalog(backend.get(), type), kPrefix, tavrin::pid::PiDConfig(),
                                  manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    size_t weight_bytes = 0, parameters = 0;
    for (const auto& [name, t] : tensors) {
        weight_bytes += ggml_nbytes(t);
        parameters += (size_t)ggml_nelements(t);
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({kSide, kSide, 3, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({runner.config().context_dim, kTextTokens, 1}, 40503u),
                                lq = pattern({kSide / 8, kSide / 8, 16, 1}, 69069u), sigma({1}, {0.0f});
    WeightBlockProfile profile{kPrefix, pid_part_of_weight};
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), x, t, context, lq, sigma).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["parameters_M"] = static_cast<double>(parameters) / 1e6;
    state.counters["weights_MiB"] = static_cast<double>(weight_bytes) / 1048576.0;
    if (!timed.profiled) {
        return;
    }
    auto part = [&](const char* b) { return block_share(profile, b); };
    const double mean = timed.mean_ms;
    std::printf(
        "== %s: PiD call %.0f ms (mean of %d); shares (profiled): patch stage %.1f %%, pixel stage %.1f %%, "
        "projector %.1f %%\n",
        label.c_str(), mean, timed.runs, 100.0 * (part("patch") + part("prelude")), 100.0 * part("pixel"),
        100.0 * part("lq"));
    state.counters["call_s"] = mean / 1000.0;
    state.counters["pixel_share"] = part("pixel");
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_PiDStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
