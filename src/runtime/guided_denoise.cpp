#include "runtime/guided_denoise.h"

#include <cmath>
#include <optional>

#include "core/base/log.h"
#include "core/tensor/tensor_arith.h"

namespace tavrin_sample {

namespace {

// c_skip x + c_out out.
tavrin::Tensor<float> to_denoised(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& out, float c_skip,
                                  float c_out) {
    tavrin::Tensor<float> d(x.shape());
    float* o = d.data();
    const float* xp = x.data();
    const float* mp = out.data();
    tavrin::tensor_for_each(
        x.numel(), [=](int64_t k) { o[k] = c_skip * xp[k] + c_out * mp[k]; }, tavrin::kElementwiseGrain);
    return d;
}

}  // namespace

tavrin::guidance::GuiderOutput GuidedDenoiser::evaluate(const tavrin::Tensor<float>& x, float sigma, int step) {
    using tavrin::guidance::GuiderOutput;
    const GuidedDenoiseSetup& s = setup_;
    if (s.cancelled && s.cancelled()) {
        LOG_VERBOSE("cancelling generation");
        return {};
    }
    SpectrumState* spectrum = s.cache != nullptr && s.cache->spectrum_enabled ? &s.cache->spectrum : nullptr;
    if (spectrum != nullptr && spectrum_should_forecast(*spectrum)) {
        tavrin::Tensor<float> forecast(x.shape());
        if (spectrum_forecast(*spectrum, &forecast)) {
            ++forecasts_;
            GuiderOutput out;
            out.denoised = std::move(forecast);
            return out;
        }
    }

    const std::vector<float> scalings = s.denoiser->get_scalings(sigma);
    const float c_skip = scalings[0];
    const float c_out = scalings[1];
    tavrin::Tensor<float> input = x;
    input *= scalings[2];

    SampleCacheRuntime fallback;
    SampleStepCacheDispatcher cache(s.cache != nullptr ? *s.cache : fallback, step, sigma);
    const float scale = tavrin::guidance::guidance_scale_for_step(s.guidance_schedule, step, s.txt_cfg);

    tavrin::guidance::GuidanceInput in;
    in.step = step;
    in.total_steps = s.total_steps;
    const bool slg_window =
        s.skip_layer != nullptr && s.skip_layer->scale != 0.0f && s.skip_layer->is_enabled_for_step(in);

    // Which passes change the result. CFG: u + s (c - u) does not depend on u at s = 1; the
    // three-term i + g (u - i) + s (c - u) does not depend on u at g = s, nor on i at g = 1 (with
    // only c and i: i + s (c - i), no i at s = 1). CFG++ reads the negative prediction itself and
    // APG keeps a running state, so they run every pass they have.
    const bool has_negative = s.negative_key != nullptr;
    const bool has_image = s.image_key != nullptr;
    const bool may_skip = !s.want_uncond_denoised && !s.adaptive_projected;
    auto same = [](float a, float b) { return std::fabs(a - b) < 1e-5f; };
    const bool skip_negative = has_negative && may_skip && (has_image ? same(s.img_cfg, scale) : same(scale, 1.0f));
    const bool skip_image = has_image && may_skip && same(has_negative ? s.img_cfg : scale, 1.0f);
    const bool run_negative = has_negative && !skip_negative;
    const bool run_image = has_image && !skip_image;
    const bool negative_skips_layers = s.slg_uncond && slg_window;

    tavrin::Tensor<float> outputs[3];
    const void* keys[3] = {s.positive_key, s.negative_key, s.image_key};
    const bool wanted[3] = {true, run_negative, run_image};
    if (s.batched_model && run_negative && !has_image && !negative_skips_layers) {
        auto batch = s.batched_model(input, sigma, step);
        if (!batch.first.empty() && !batch.second.empty()) {
            ++model_passes_;
            outputs[0] = std::move(batch.first);
            outputs[1] = std::move(batch.second);
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (!outputs[c].empty()) {
            continue;  // from the batched pass
        }
        if (!wanted[c]) {
            cache.invalidate_condition(keys[c]);
            continue;
        }
        const auto condition = static_cast<GuidanceCondition>(c);
        const bool skips_layers = condition == GuidanceCondition::Negative && negative_skips_layers;
        if (skips_layers) {
            // Its output is not the condition's plain output: neither reused nor recorded.
            cache.invalidate_condition(keys[c]);
        } else if (cache.before_condition(keys[c], input, &outputs[c])) {
            continue;
        }
        outputs[c] = s.model(condition, input, sigma, step, skips_layers ? &s.skip_layer->layers() : nullptr);
        ++model_passes_;
        if (outputs[c].empty()) {
            LOG_ERROR("diffusion model compute failed");
            return {};
        }
        if (!skips_layers) {
            cache.after_condition(keys[c], input, outputs[c]);
        }
    }

    in.cond = &outputs[0];
    in.uncond = run_negative ? &outputs[1] : nullptr;
    in.img_cond = run_image ? &outputs[2] : nullptr;
    if (slg_window && !cache.is_step_skipped()) {
        LOG_VERBOSE("Skipping layers at step %d", step);
        in.skip_layer_forward = [this, &input, sigma, step]() {
            ++model_passes_;
            return setup_.model(GuidanceCondition::Positive, input, sigma, step, &setup_.skip_layer->layers());
        };
    }
    GuiderOutput guided = s.guider->forward(in, GuiderOutput{}, scale);
    if (s.skip_layer != nullptr) {
        guided = s.skip_layer->forward(in, std::move(guided), std::nullopt);
    }
    if (guided.denoised.empty()) {
        return {};
    }
    GuiderOutput out;
    out.denoised = to_denoised(x, guided.denoised, c_skip, c_out);
    if (s.want_uncond_denoised) {
        // The prediction of the image condition when there is one, else of the negative one, else
        // of the positive one.
        const tavrin::Tensor<float>& other = run_image ? outputs[2] : run_negative ? outputs[1] : outputs[0];
        out.uncond_denoised = to_denoised(x, other, c_skip, c_out);
    }
    if (spectrum != nullptr) {
        spectrum_record_step(*spectrum, out.denoised);
    }
    return out;
}

}  // namespace tavrin_sample
