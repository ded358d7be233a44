// The sampler's own cost per step on a 4x128x128 latent, per method: a no-op model callback hands
// back a prediction prepared once (its copy is timed separately as BM_CallbackOnly, to subtract).
// Noise from the engine's default "cuda" (Philox) generator or the "cpu" one (torch's stream);
// one thread (a 4x128x128 latent is one grain of the element-wise loops). 20 steps, VE schedule.
// Compare with bench/runtime/torch_sampler_reference.py (k-diffusion on the same latent).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_numeric.h"
#include "runtime/rng.h"
#include "runtime/sampler.h"

namespace {

constexpr int kSteps = 20;

std::vector<float> schedule() {
    std::vector<float> sigmas;
    for (int i = 0; i <= kSteps; ++i) {
        sigmas.push_back(static_cast<float>(14.6 * std::pow(1.0 - static_cast<double>(i) / kSteps, 3.0)));
    }
    return sigmas;
}

struct NoOpModel {
    tavrin::guidance::GuiderOutput prediction;
    DenoiseCallback callback() {
        return [this](const tavrin::Tensor<float>&, float, int) {
            tavrin::guidance::GuiderOutput out;
            out.denoised = prediction.denoised;
            out.uncond_denoised = prediction.uncond_denoised;
            return out;
        };
    }
};

NoOpModel make_model(const std::shared_ptr<RNG>& rng, bool uncond) {
    NoOpModel model;
    model.prediction.denoised = tavrin::randn({128, 128, 4, 1}, rng);
    if (uncond) {
        model.prediction.uncond_denoised = model.prediction.denoised;
    }
    return model;
}

float default_eta(sample_method_t m) {
    switch (m) {
        case EULER_A_SAMPLE_METHOD:
        case DPMPP2S_A_SAMPLE_METHOD:
        case ER_SDE_SAMPLE_METHOD:
        case EULER_A_CFG_PP_SAMPLE_METHOD:
        case DPMPP2M_SDE_SAMPLE_METHOD:
        case DPMPP2M_SDE_BT_SAMPLE_METHOD:
            return 1.0f;
        default:
            return 0.0f;
    }
}

void BM_SamplerStep(benchmark::State& state) {
    const auto method = static_cast<sample_method_t>(state.range(0));
    std::shared_ptr<RNG> rng = create_rng(static_cast<rng_type_t>(state.range(1)));
    rng->manual_seed(42);
    const bool cfg_pp = method == EULER_CFG_PP_SAMPLE_METHOD || method == EULER_A_CFG_PP_SAMPLE_METHOD;
    NoOpModel model = make_model(rng, cfg_pp);
    const DenoiseCallback denoise = model.callback();
    const std::vector<float> sigmas = schedule();
    const tavrin::Tensor<float> x0 = tavrin::randn({128, 128, 4, 1}, rng);
    int64_t calls = 0;
    for (auto _ : state) {
        int run_calls = 0;
        const DenoiseCallback counted = [&](const tavrin::Tensor<float>& x, float s, int step) {
            ++run_calls;
            return denoise(x, s, step);
        };
        tavrin::Tensor<float> out =
            run_sample_method(method, counted, x0, sigmas, rng, false, "", default_eta(method), nullptr);
        benchmark::DoNotOptimize(out.data());
        calls += run_calls;
    }
    state.SetLabel(std::string(tavrin_sample_method_name(method)) + " " +
                   tavrin_rng_type_name(static_cast<rng_type_t>(state.range(1))));
    // Seconds per step (printed with an SI prefix: 120u is 120 microseconds).
    state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * kSteps),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["calls_per_step"] = static_cast<double>(calls) / (state.iterations() * kSteps);
}

// What the callback itself costs per call (the prediction's copy): subtract calls_per_step x this.
void BM_CallbackOnly(benchmark::State& state) {
    std::shared_ptr<RNG> rng = create_rng(CUDA_RNG);
    NoOpModel model = make_model(rng, false);
    const DenoiseCallback denoise = model.callback();
    const tavrin::Tensor<float> x({128, 128, 4, 1});
    for (auto _ : state) {
        auto out = denoise(x, 1.0f, 1);
        benchmark::DoNotOptimize(out.denoised.data());
    }
}

}  // namespace

BENCHMARK(BM_SamplerStep)
    ->ArgNames({"method", "rng"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, SAMPLE_METHOD_COUNT - 1, 1), {CUDA_RNG, CPU_RNG}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CallbackOnly)->Unit(benchmark::kMicrosecond);
