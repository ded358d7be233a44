// Guidance: turns the model outputs of one denoiser evaluation (positive, negative and
// image-guidance conditions) into one guided prediction.
//   ClassifierFreeGuidance     CFG: u + s (c - u), with the image scale g when there is an image
//                              condition: i + g (u - i) + s (c - u).
//   AdaptiveProjectedGuidance  APG: the CFG difference with momentum, a norm limit and its
//                              component along c reweighted by eta; with eta 1, no momentum and no
//                              limit it is CFG.
//   SkipLayerGuidance          SLG: inside a window of steps adds scale (c - k), k being an extra
//                              pass with some layers skipped.
// The guiders run on the generation thread, one evaluation at a time. The parsers read their
// keys from the request's extra sample arguments; a value that does not parse is skipped with a
// warning and nothing here throws.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace tavrin::guidance {

// The record the sampler's callback returns. An empty `denoised` means cancelled or failed.
struct GuiderOutput {
    Tensor<float> denoised;  // the guided prediction
    Tensor<float> cond_denoised;
    Tensor<float> uncond_denoised;  // the unconditional prediction (CFG++ methods)
    Tensor<float> img_cond_denoised;
    Tensor<float> skip_layer_output;  // the skip-layer pass's output
};

struct GuidanceInput {
    int step = 0;            // as the sampler passes it: 1-based, negative for the first of two evaluations
    size_t total_steps = 0;  // scales the skip-layer window: the sigma count (steps + 1)
    const Tensor<float>* cond = nullptr;  // an absent or empty output counts as absent
    const Tensor<float>* uncond = nullptr;
    const Tensor<float>* img_cond = nullptr;
    // Set when the skip-layer pass should run at this evaluation: runs the model on the positive
    // condition with the skip-layer guider's layers skipped (empty on failure).
    std::function<Tensor<float>()> skip_layer_forward;
};

class BaseGuidance {
public:
    virtual ~BaseGuidance() = default;
    // `scale` overrides the text scale for this evaluation (the guidance schedule's value).
    virtual GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const = 0;
};

class ClassifierFreeGuidance : public BaseGuidance {
public:
    ClassifierFreeGuidance(float txt_cfg, float img_cfg) : txt_cfg(txt_cfg), img_cfg(img_cfg) {}
    // Ignores `output`; all-empty when the positive output is absent.
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;

    float txt_cfg;
    float img_cfg;
};

struct AdaptiveProjectedGuidanceParams {
    float eta = 1.0f;                       // weight of the difference's component along c
    float momentum = 0.0f;                  // weight of the running average
    float norm_threshold = 0.0f;            // limit of the difference's RMS x 256; <= 0: off
    float norm_threshold_smoothing = 0.0f;  // softness of the limit; <= 0: hard limit
};

class AdaptiveProjectedGuidance : public BaseGuidance {
public:
    AdaptiveProjectedGuidance(float txt_cfg, float img_cfg, AdaptiveProjectedGuidanceParams params)
        : txt_cfg(txt_cfg), img_cfg(img_cfg), params(params) {}
    // Ignores `output`; all-empty when the positive output is absent. Updates the momentum buffer,
    // which lives as long as the guider (one sampling run).
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;

    float txt_cfg;
    float img_cfg;
    AdaptiveProjectedGuidanceParams params;
    mutable Tensor<float> running_average;
};

class SkipLayerGuidance : public BaseGuidance {
public:
    SkipLayerGuidance(std::vector<int> layers, float scale, float start, float end)
        : skip_layers(std::move(layers)), scale(scale), layer_start(start), layer_end(end) {}
    // Transforms `output` (the main guider's result); ignores `scale`.
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;
    // Layers listed, total_steps set and trunc(start T) < step < trunc(end T), T = total_steps.
    // Does not look at the scale.
    bool is_enabled_for_step(const GuidanceInput& input) const;
    const std::vector<int>& layers() const { return skip_layers; }

    std::vector<int> skip_layers;
    float scale;
    float layer_start;
    float layer_end;
};

// eta != 1, momentum != 0 or norm_threshold > 0 (the smoothing alone does not count).
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params);

// Keys apg_eta, apg_momentum, apg_norm_threshold, apg_norm_threshold_smoothing.
AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args);
// Key slg_uncond (1/true/yes/on, 0/false/no/off); false by default.
bool parse_skip_layer_guidance_uncond_arg(const char* extra_args);

// Schedules hold at most this many entries unless the caller passes its step count.
inline constexpr size_t kMaxGuidanceScheduleEntries = 10000;

// Key guidance_schedule: the last occurrence's value through parse_guidance_schedule_from_spec.
std::vector<float> parse_guidance_schedule(const char* extra_args, size_t max_entries = kMaxGuidanceScheduleEntries);
// "7.5x3+5x2" -> 7.5 7.5 7.5 5 5. Any error is logged and gives the empty list. Entries past
// max_entries (the step count: later ones are never used) are dropped with a warning, so a large
// count cannot allocate without bound.
std::vector<float> parse_guidance_schedule_from_spec(std::string spec,
                                                     size_t max_entries = kMaxGuidanceScheduleEntries);

// Fits a parsed schedule to a run of `steps` steps: a shorter one is padded with txt_cfg, a longer
// one cut, and the result logged. An empty schedule stays empty (txt_cfg at every step).
std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t steps, float txt_cfg);

// The guidance value of an evaluation: entry |step| - 1 of the schedule (entry 0 for step 0),
// capped at the last entry; txt_cfg when the schedule is empty.
float guidance_scale_for_step(const std::vector<float>& schedule, int step, float txt_cfg);

}  // namespace tavrin::guidance
