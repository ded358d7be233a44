// Qwen-Image at the published widths (3072: 24 heads of 128, context 3584) over a 1024 x 1024 image
// (a 128 x 128 latent of 16 channels, 4096 image tokens) and 256 text tokens: one denoising call of
// tavrin::qwen::QwenImageRunner cut to 4 of the 60 blocks (the whole network does not fit in this
// machine's memory in float32 on the PyTorch side), random weights in F16 and in Q8_0 (matrices
// quantised; norms and biases F32) on the CPU backend with the fused attention. The time per block
// comes from a profiled evaluation and the call is extrapolated to 60 blocks.
// The same work in PyTorch: bench/model/torch_qwen_image_reference.py
// (QwenImageTransformer2DModel(num_layers=4)); bench/model/compare_qwen_image.sh runs both at one
// thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so
// that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the time of one
// evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "model/diffusion/qwen_image.h"
#include "model_version/model_version.h"
#include "qwen_image_step.h"

namespace {

void BM_QwenImageStep(benchmark::State& state) {
    tavrin::qwen::QwenImageConfig params;
    params.num_layers = 4;
    tavrin_bench::qwen_image_step(
        state, "model.diffusion_model", {"Qwen-Image", params.num_layers, 60, {128, 128, 16, 1}, 3584},
        [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<tavrin::qwen::QwenImageRunner>(backend, catalog, "model.diffusion_model",
                                                                   VERSION_QWEN_IMAGE, params, manager);
        });
}

}  // namespace

BENCHMARK(BM_QwenImageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
