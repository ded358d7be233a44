// SamplingRun: one sampling run of the engine (TavrinGGML::sample), built from its arguments. It
// turns one starting latent into one denoised latent:
//
//   read the run's values (mask, guidance schedule, high-noise steps, skip-layer guidance, APG,
//   step cache) -> the noisy start (the denoiser's latent preparation and noise scaling)
//   -> the sampler, which calls evaluate() once per model evaluation
//   -> the inverse noise scaling of a final pass and the denoiser's last touch.
//
// One evaluation checks the cancel flag, reports progress, decides on previews and runs a
// GuidedDenoiser (runtime/guided_denoise.h), which asks the step cache and runs the passes that
// guidance needs through model_pass / batched_pass (each a diffusion_forward call of
// diffusion_forward.h). The runners the run used are ended when it returns, and a ControlNet run
// forgets its guided hint.
//
// Everything runs on the generation thread under the engine's guard; the run lives inside `sample`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"
#include "runtime/guidance.h"
#include "runtime/guided_denoise.h"
#include "runtime/sample-cache.h"

class SamplingRun {
public:
    SamplingRun(TavrinGGML& engine, const TavrinGGML::SampleArgs& args);
    ~SamplingRun();
    SamplingRun(const SamplingRun&) = delete;
    SamplingRun& operator=(const SamplingRun&) = delete;

    // The denoised latent, or an empty tensor after the reason was logged.
    tavrin::Tensor<float> run();

private:
    // A. The run's values, in the order their messages are logged; false after a logged failure.
    bool read_run_values();
    void prepare_guidance();
    bool prepare_start();
    tavrin_sample::GuidedDenoiseSetup guided_setup();
    // The conditional and unconditional passes may run as one batch of two.
    bool batching_allowed() const;

    // B. One evaluation of the sampler and the network passes it runs.
    tavrin::guidance::GuiderOutput evaluate(const tavrin::Tensor<float>& x, float sigma, int step);
    tavrin::Tensor<float> model_pass(tavrin_sample::GuidanceCondition which, const tavrin::Tensor<float>& input,
                                     float sigma, int step, const std::vector<int>* skip_layers);
    std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> batched_pass(const tavrin::Tensor<float>& input,
                                                                         float sigma, int step);
    tavrin::Tensor<float> network_timesteps(float sigma, int step) const;
    // The evaluation's context; false after a logged failure (a family tensor the run cannot make).
    bool forward_context(int step, const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& timesteps,
                         DiffusionForwardContext& ctx);
    void preview(int step, const tavrin::Tensor<float>& latent, bool noisy);

    TavrinGGML& engine_;
    const TavrinGGML::SampleArgs& a_;

    // Read once per run.
    bool mask_active_ = false;
    std::vector<int> slg_layers_;
    bool slg_uncond_ = false;
    size_t steps_ = 0;
    std::vector<float> schedule_;
    int high_noise_steps_ = 0;
    bool use_high_noise_ = false;
    bool cfg_pp_ = false;
    bool apg_ = false;
    bool last_sigma_zero_ = false;
    bool controlled_ = false;  // the ControlNet runs in this run
    // Without a generation extension the passes' prefixes are numbered per run (networks that
    // cache a prefix read the numbers).
    bool number_prefixes_ = false;
    std::vector<DiffusionPrefixKey> prefix_keys_;
    tavrin_sample::SampleCacheRuntime cache_;
    std::optional<tavrin::guidance::ClassifierFreeGuidance> cfg_guider_;
    std::optional<tavrin::guidance::AdaptiveProjectedGuidance> apg_guider_;
    std::optional<tavrin::guidance::SkipLayerGuidance> slg_;
    TavrinGGML::PreviewTarget preview_;
    int preview_interval_ = 0;
    // The denoiser whose scalings the steps use (the engine's, or its timestep-shifted form).
    std::unique_ptr<Denoiser> shifted_denoiser_;
    const Denoiser* scaling_denoiser_ = nullptr;
    const std::vector<int> negative_skip_layers_;
    const std::vector<tavrin::Tensor<float>> no_references_;

    // Carried from one evaluation to the next.
    tavrin::Tensor<float> x0_;  // the prepared clean latent
    tavrin::Tensor<float> noisy_start_;
    int64_t step_timer_us_ = 0;
    std::vector<tavrin::Tensor<float>> controls_;  // the ControlNet's outputs of the current pass
    tavrin::Tensor<float> kept_input_;             // the current pass's input with the kept latent clean
    std::unique_ptr<tavrin_sample::GuidedDenoiser> guided_;
};
