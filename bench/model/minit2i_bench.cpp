// MiniT2I's 1248-wide variant (24 heads of 52, text features 4096 wide as T5-XXL's) truncated to 4
// of its 23 double blocks (2 text preamble blocks), one denoising call over a 1024 x 1024 RGB image
// (patch 16: 4096 image tokens) and 256 text positions, random weights in F16 and in Q8_0 (matrices
// quantised; vectors F32, the patch kernels F16) on the CPU backend with the fused attention; the
// position tables are built by the warm-up call and kept:
//   BM_MiniT2IStep  tavrin::minit2i::MiniT2IRunner's call, with the time per double block from a profiled
//                   evaluation (each node's time given to the block whose weights it reads).
// TAVRIN_BENCH_MINIT2I_SIDE (a multiple of 16, default 1024) sets the image side for a quick check.
// The same work in PyTorch: bench/model/torch_minit2i_reference.py (the torch module of
// tools/fixtures/make_minit2i_fixtures.py); bench/model/compare_minit2i.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/minit2i.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::pattern;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

const std::string kPrefix = "model.diffusion_model.model.net";
constexpr int64_t kTextTokens = 256, kDoubleBlocks = 4;

int64_t image_side() {
    const char* v = std::getenv("TAVRIN_BENCH_MINIT2I_SIDE");
    const long side = v != nullptr ? std::strtol(v, nullptr, 10) : 1024;
    return side >= 16 && side <= 4096 && side % 16 == 0 ? side : 1024;
}

tavrin::minit2i::MiniT2IConfig wide_variant() {
    tavrin::minit2i::MiniT2IConfig c;
    c.patch = 16;
    c.context_in_dim = 4096;
    c.hidden_size = c.txt_hidden_size = c.cond_dim = 1248;
    c.heads = 24;
    c.head_dim = 52;
    c.double_blocks = kDoubleBlocks;
    c.txt_blocks = 2;
    c.bottleneck_dim = 128;
    return c;
}

std::string minit2i_block_of_weight(const std::string& name) {
    if (name.find(".double_blocks.") != std::string::npos) {
        return "double";
    }
    if (name.find(".txt_preamble_blocks.") != std::string::npos) {
        return "text";
    }
    return name.find(".final_layer.") != std::string::npos ? "head" : "prelude";
}

void report(benchmark::State& state, const std::string& label, double mean, int runs,
            const WeightBlockProfile& profile) {
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    std::printf(
        "== %s: MiniT2I call %.0f ms (mean of %d); per double block (profiled) %.0f ms, text preamble %.0f ms, "
        "prelude + head %.0f ms\n",
        label.c_str(), mean, runs, part("double") / (double)kDoubleBlocks, part("text"),
        part("prelude") + part("head"));
    state.counters["call_s"] = mean / 1000.0;
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_MiniT2IStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::minit2i::MiniT2IRunner>(backend.get(), c, kPrefix, wide_variant(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const int64_t side = image_side();
    const tavrin::Tensor<float> x = pattern({side, side, 3, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({4096, kTextTokens, 1}, 40503u);
    tavrin::Tensor<float> mask({kTextTokens});
    for (int64_t i = 0; i < kTextTokens; ++i) {
        mask.values()[(size_t)i] = i < 200 ? 1.0f : 0.0f;  // a prompt of 200 ids
    }
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.extra = MiniT2IExtra{&mask};
    WeightBlockProfile profile{kPrefix, minit2i_block_of_weight};
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        report(state, label, timed.mean_ms, timed.runs, profile);
    });
}

}  // namespace

BENCHMARK(BM_MiniT2IStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
