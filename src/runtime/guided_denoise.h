// One guided denoiser evaluation: the sampler's per-step callback around the model passes. The
// engine supplies the model (one pass per condition) and the run's guiders, step cache and
// schedule; GuidedDenoiser runs the protocol every evaluation keeps:
//   1. Spectrum forecast: when its schedule says so, the denoised latent is forecast and no model
//      pass runs.
//   2. The passes guidance needs at this evaluation (positive, then negative, then image), each
//      asked to the step cache first (before_condition) and recorded after a real pass; a pass
//      guidance does not need drops its stored residual (invalidate_condition). Without CFG++ and
//      APG, the negative pass is not needed when the text scale is 1 (no image condition) or
//      equals the image scale (with one), and the image pass when its scale (the image scale with
//      a negative condition, else the text scale) is 1; scales within 1e-5 count as equal.
//   3. The main guider (CFG or APG) at the step's guidance value, then skip-layer guidance. The
//      skip-layer pass never goes through the step cache: under the positive condition's key it
//      would be reused as the positive output (turning SLG off) and overwrite the positive
//      residual. A negative pass that skips layers (slg_uncond) bypasses the cache likewise. No
//      skip-layer pass runs on a step the cache skips.
//   4. The guided model output becomes the denoised latent (c_skip x + c_out output), which
//      Spectrum records.
// Runs on the generation thread; the model passes run on the engine's backends.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "runtime/denoiser.h"
#include "runtime/guidance.h"
#include "runtime/sample-cache.h"
#include "runtime/sampler.h"

namespace tavrin_sample {

enum class GuidanceCondition { Positive = 0, Negative = 1, Image = 2 };

// One model pass: the network's raw output for a condition at the scaled input (x c_in), the
// noise level and step; `skip_layers` set for a pass with those layers skipped. Empty on failure.
using ModelPass = std::function<tavrin::Tensor<float>(GuidanceCondition condition, const tavrin::Tensor<float>& input,
                                                      float sigma, int step, const std::vector<int>* skip_layers)>;

using BatchedModelPass = std::function<std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>>(
    const tavrin::Tensor<float>& input, float sigma, int step)>;

struct GuidedDenoiseSetup {
    const Denoiser* denoiser = nullptr;  // scalings
    ModelPass model;
    // Stable addresses identifying the conditions to the step cache; null: the run has no such
    // condition (the positive one is always there).
    const void* positive_key = nullptr;
    const void* negative_key = nullptr;
    const void* image_key = nullptr;
    const tavrin::guidance::BaseGuidance* guider = nullptr;  // CFG or APG
    const tavrin::guidance::SkipLayerGuidance* skip_layer = nullptr;
    bool slg_uncond = false;  // the negative pass skips the layers too while SLG is on
    float txt_cfg = 7.0f;
    float img_cfg = 7.0f;
    std::vector<float> guidance_schedule;  // empty: txt_cfg at every step
    size_t total_steps = 0;                // the sigma count (steps + 1)
    bool want_uncond_denoised = false;     // CFG++ methods read the unconditional prediction
    bool adaptive_projected = false;       // the guider is APG: every pass guidance has runs
    SampleCacheRuntime* cache = nullptr;   // may be null
    // Runs the positive and the negative pass as one batch; a pair of empty tensors when the
    // inputs cannot be batched, and the passes then run one by one. Unset: never batched. Used
    // only when both passes are needed, there is no image condition and the negative pass keeps
    // its layers; a batched call bypasses the step cache.
    BatchedModelPass batched_model;
    std::function<bool()> cancelled;  // may be empty
};

class GuidedDenoiser {
public:
    explicit GuidedDenoiser(GuidedDenoiseSetup setup) : setup_(std::move(setup)) {}

    tavrin::guidance::GuiderOutput evaluate(const tavrin::Tensor<float>& x, float sigma, int step);
    DenoiseCallback callback() {
        return [this](const tavrin::Tensor<float>& x, float sigma, int step) { return evaluate(x, sigma, step); };
    }

    // Network runs: real passes, skip-layer passes included; a batched pair counts once.
    int model_passes() const { return model_passes_; }
    int forecasts() const { return forecasts_; }

private:
    GuidedDenoiseSetup setup_;
    int model_passes_ = 0;
    int forecasts_ = 0;
};

}  // namespace tavrin_sample
