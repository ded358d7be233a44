// A guided sampling run on the analytic Gaussian problem with a step cache: the positive and
// negative conditions are data N(+0.3, 0.25) and N(-0.3, 0.25), guided by CFG at scale 3, on a
// real denoiser family (CompVis eps prediction for UNet versions, discrete flow for DiT ones).
// Shared by the step-cache tests and bench_runtime.
#pragma once

#include <cmath>
#include <memory>

#include "core/tensor/tensor_numeric.h"
#include "gaussian_problem.h"
#include "runtime/guided_denoise.h"
#include "runtime/rng.h"
#include "runtime/sample-cache.h"

struct CachedRun {
    tavrin::Tensor<float> result;
    int model_passes = 0;
    int forecasts = 0;
    tavrin_sample::SampleCacheRuntime runtime;
};

inline std::unique_ptr<Denoiser> make_cache_test_denoiser(bool flow) {
    if (flow) {
        return std::make_unique<DiscreteFlowDenoiser>();
    }
    auto d = std::make_unique<CompVisDenoiser>();
    std::vector<float> alphas(CompVisDenoiser::kTimesteps);
    calculate_alphas_cumprod(alphas.data(), CompVisDenoiser::kTimesteps, 0.00085f, 0.012f);
    d->set_alphas_cumprod(alphas.data());
    return d;
}

// flow: a DiT version (Flux) on the flow denoiser; otherwise a UNet version (SD 1.x).
inline CachedRun run_with_cache(const tavrin_cache_params_t& params, bool flow, int steps,
                                sample_method_t method = EULER_SAMPLE_METHOD, int64_t side = 32) {
    const std::unique_ptr<Denoiser> denoiser = make_cache_test_denoiser(flow);
    const TavrinVersion version = flow ? VERSION_FLUX : VERSION_SD1;
    const std::vector<float> sigmas = denoiser->get_sigmas(
        static_cast<uint32_t>(steps), 0, flow ? DISCRETE_SCHEDULER : KARRAS_SCHEDULER, version, nullptr);
    GaussianProblem positive;
    positive.s = 0.5;
    positive.m = 0.3;
    positive.flow = flow;
    GaussianProblem negative = positive;
    negative.m = -0.3;

    CachedRun run;
    run.runtime = tavrin_sample::init_sample_cache_runtime(version, &params, denoiser.get(), sigmas);
    const tavrin::guidance::ClassifierFreeGuidance cfg(3.0f, 1.0f);
    tavrin_sample::GuidedDenoiseSetup setup;
    setup.denoiser = denoiser.get();
    setup.model = [&](tavrin_sample::GuidanceCondition c, const tavrin::Tensor<float>& input, float sigma, int,
                      const std::vector<int>*) {
        const GaussianProblem& p = c == tavrin_sample::GuidanceCondition::Negative ? negative : positive;
        return p.model_output(*denoiser, input, sigma);
    };
    setup.positive_key = &positive;
    setup.negative_key = &negative;
    setup.guider = &cfg;
    setup.txt_cfg = 3.0f;
    setup.img_cfg = 3.0f;
    setup.total_steps = sigmas.size();
    setup.cache = &run.runtime;
    tavrin_sample::GuidedDenoiser guided(setup);

    auto rng = create_rng(CPU_RNG);
    rng->manual_seed(11);
    tavrin::Tensor<float> x = tavrin::randn({side, side, 4, 1}, rng);
    x *= static_cast<float>(positive.marginal_std(sigmas[0]));
    run.result = run_sample_method(method, guided.callback(), x, sigmas, rng, flow, "", 0.0f, nullptr);
    run.model_passes = guided.model_passes();
    run.forecasts = guided.forecasts();
    return run;
}

// ||a - b|| / ||b||.
inline double relative_error(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    double num = 0.0;
    double den = 0.0;
    for (int64_t k = 0; k < b.numel(); ++k) {
        const double d = static_cast<double>(a.data()[k]) - b.data()[k];
        num += d * d;
        den += static_cast<double>(b.data()[k]) * b.data()[k];
    }
    return std::sqrt(num / den);
}
