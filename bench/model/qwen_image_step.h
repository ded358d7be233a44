#pragma once
// The step benchmark of the Qwen-Image-shaped networks (Qwen-Image, Mage Flow): one denoising call
// of a runner cut to a few blocks with random weights, the time per block from a profiled
// evaluation (the network marks its prelude and every block as graph-cut groups) and the call
// extrapolated to the published block count.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "family_step.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"

namespace tavrin_bench {

struct QwenImageStepShape {
    const char* family;    // the name printed in the report line
    int blocks = 4;        // blocks of the timed network
    int full_blocks = 60;  // blocks of the published network
    tavrin::Shape latent;  // [W, H, C, N]
    int64_t context_width = 0;
    int64_t text_tokens = 256;
};

// state.range(0): 0 F16, 1 Q8_0. `make(backend, catalog, manager)` constructs the runner (see
// random_network).
template <class Make>
void qwen_image_step(benchmark::State& state, const std::string& prefix, const QwenImageStepShape& shape, Make&& make) {
    const ggml_type type = step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = random_network(backend.get(), prefix, type, [&](const TensorStorageMap& catalog, auto manager) {
        return make(backend.get(), catalog, manager);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    state.counters["weights_MiB"] = static_cast<double>(net.weight_bytes()) / 1048576.0;
    const tavrin::Tensor<float> x = pattern(shape.latent, 2654435761u), t({1}, {500.0f}),
                                context = pattern({shape.context_width, shape.text_tokens, 1}, 40503u);
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    GroupProfile profile;
    run_step(state, *net.runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        const double prelude = profile.group("qwen_image.prelude"),
                     blocks = profile.group("qwen_image.transformer_blocks."), rest = profile.pending;
        const double measured = prelude + blocks + rest, mean = timed.mean_ms;
        const double b = blocks / shape.blocks;
        const double full = mean * (prelude + rest + shape.full_blocks * b) / measured;
        std::printf(
            "== %s: %s call %.0f ms (mean of %d); per block (profiled, share of the call) %.0f ms, prelude %.0f ms, "
            "final %.0f ms; a %d-block step extrapolated: %.1f s\n",
            label.c_str(), shape.family, mean, timed.runs, mean * b / measured, mean * prelude / measured,
            mean * rest / measured, shape.full_blocks, full / 1000.0);
        state.counters["step_" + std::to_string(shape.full_blocks) + "_s"] = full / 1000.0;
    });
}

}  // namespace tavrin_bench
