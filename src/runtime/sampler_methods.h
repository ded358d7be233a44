// The sample methods behind run_sample_method (sampler.h), and what they share. Internal to the
// runtime; each routine takes the run's inputs and the latent and returns the final latent or an
// empty tensor. Scalars are single precision; every element-wise update is one pass whose float
// operations follow the written formula in order (the library is built without contraction).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/tensor/tensor_arith.h"
#include "core/base/util.h"
#include "runtime/noise_sampler.h"
#include "runtime/sampler.h"

namespace tavrin::sampler {

struct SamplerRun {
    const DenoiseCallback& denoise;
    const std::vector<float>& sigmas;
    NoiseSampler& noise;
    bool is_flow;
    float eta;
    const KeyValueArgs& args;
};

// f(k) for every element index k in [0, n), on the thread pool.
template <typename F>
inline void for_each_element(int64_t n, F&& f) {
    tavrin::tensor_for_each(n, f, tavrin::kElementwiseGrain);
}

// One model evaluation. False when the prediction is empty (the run ends) or, with a message,
// not of the latent's shape. With `uncond` the unconditional prediction is required too.
bool evaluate(const SamplerRun& run, const Tensor<float>& x, float sigma, int step, Tensor<float>* den,
              Tensor<float>* uncond = nullptr);

// x += w * t, element-wise.
void add_scaled(Tensor<float>& x, const Tensor<float>& t, float w);

// Strict readers of one key of the run's arguments; a value that does not parse (or is not
// finite) is skipped with "ignoring invalid <feature> extra sample arg 'k=v'" and `out` keeps
// its previous value. True when at least one value was taken.
bool read_float_arg(const KeyValueArgs& args, const char* key, const char* feature, float& out);
bool read_int_arg(const KeyValueArgs& args, const char* key, const char* feature, int& out);

struct AncestralStep {
    float sigma_down;
    float sigma_up;
    float alpha_ratio = 1.0f;
};
// Variance-exploding split; eta is not capped.
AncestralStep ancestral_step(float sigma, float sigma_next, float eta);
// Flow form with eta capped at 1: keeps the signal (1 - sigma') and the noise sigma' of the next level.
AncestralStep flow_ancestral_step(float sigma, float sigma_next, float eta);

// Euler family (sampler_euler.cpp).
Tensor<float> sample_euler(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_euler_with_latent_options(const SamplerRun& run, Tensor<float> x, float x0_extrapolate,
                                               float latent_gain, float latent_sharpen);
Tensor<float> sample_euler_ancestral(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_heun(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_dpm2(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_dpmpp_2s_ancestral(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_dpmpp_2s_ancestral_flow(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_euler_cfg_pp(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_euler_ancestral_cfg_pp(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_euler_ge(const SamplerRun& run, Tensor<float> x);
// The latent options of euler, applied after the last step (also exposed for tests).
void apply_latent_gain(Tensor<float>& x, float gain);
void apply_latent_sharpen(Tensor<float>& x, float amount);

// LCM and TCD (sampler_consistency.cpp); ddim_trailing is sample_euler_ancestral.
Tensor<float> sample_lcm(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_tcd(const SamplerRun& run, Tensor<float> x);

// Linear multistep methods (sampler_multistep.cpp).
Tensor<float> sample_dpmpp_2m(const SamplerRun& run, Tensor<float> x, bool v2);
Tensor<float> sample_ipndm(const SamplerRun& run, Tensor<float> x, bool variable_step);
Tensor<float> sample_lms(const SamplerRun& run, Tensor<float> x);

// Exponential-integrator and SDE methods (sampler_exponential.cpp).
Tensor<float> sample_res_multistep(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_res_2s(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_er_sde(const SamplerRun& run, Tensor<float> x);
Tensor<float> sample_dpmpp_2m_sde(const SamplerRun& run, Tensor<float> x);

}  // namespace tavrin::sampler
