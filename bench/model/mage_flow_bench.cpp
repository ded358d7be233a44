// Mage Flow at the published widths (3072: 24 heads of 128, context 2560, 128 latent channels, no
// patching) over a 1024 x 1024 image (a 64 x 64 latent, 4096 image tokens) and 256 text tokens: one
// denoising call of tavrin::mage_flow::MageFlowRunner cut to 4 of its 12 blocks (the whole 4 B network in
// float32 leaves no room for the activations on the PyTorch side in this machine's memory), random
// weights in F16 and in Q8_0 (matrices quantised; norms and biases F32) on the CPU backend with the
// fused attention. The time per block comes from a profiled evaluation and the call is
// extrapolated to 12 blocks.
// The same work in PyTorch: bench/model/torch_mage_flow_reference.py (diffusers'
// QwenImageTransformer2DModel at these widths with 4 blocks); bench/model/compare_mage_flow.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its
// own so that the reported peak resident size is its own. TAVRIN_BENCH_PROFILE=1 prints the time of
// one evaluation by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "model/diffusion/mage_flow.h"
#include "qwen_image_step.h"

namespace {

void BM_MageFlowStep(benchmark::State& state) {
    tavrin::qwen::QwenImageConfig params = tavrin::mage_flow::mage_flow_params();
    params.num_layers = 4;
    tavrin_bench::qwen_image_step(state, "model.diffusion_model",
                                  {"Mage Flow", params.num_layers, 12, {64, 64, 128, 1}, 2560},
                                  [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
                                      return std::make_unique<tavrin::mage_flow::MageFlowRunner>(
                                          backend, catalog, "model.diffusion_model", params, manager);
                                  });
}

}  // namespace

BENCHMARK(BM_MageFlowStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
