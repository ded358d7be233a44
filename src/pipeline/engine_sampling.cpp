// The per-evaluation helpers of a sampling run (sampling_run.h): timesteps in each family's
// convention, the timestep-shift scalings, the ControlNet's controls, progress and the preview
// decision.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "core/base/log.h"
#include "core/base/progress.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/diffusion/control.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"

namespace {

// Uses the steady clock, whose zero point is arbitrary, so only the difference between two
// readings means anything; report_sample_progress relies on that.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A positive interval fires on its multiples, step 0 and negative steps included: 3 gives 0, 3, 6
// and also -6. Zero and negative intervals use the stricter counting below.
bool preview_due(int step, int steps, int interval, bool last_sigma_zero, bool first_pass) {
    if (interval >= 1) {
        return step % interval == 0;
    }
    // Step 0 and negative steps do not count, except step == -steps when the last sigma is zero,
    // which stands for the final step. report_sample_progress applies the same test, so keep the
    // two in line.
    const bool counted = step > 0 || (step == -steps && step != 0 && last_sigma_zero);
    if (!counted) {
        return false;
    }
    const int s = step < 0 ? -step : step;
    if (interval == 0) {
        return s == steps && first_pass;
    }
    // A negative interval names one single step: -5 previews step 5 and no other.
    return s == -interval;
}

std::vector<float> TavrinGGML::prepare_sample_timesteps(float sigma, int shifted_timestep) const {
    const float t = denoiser_->sigma_to_t(sigma);
    // A shift of 1 or more bypasses the family's convention, because it returns before the switch.
    // With a shift of 250 and t = 999, scaled is 249.75, which rounds to 250; the clamp keeps the
    // result within 0 to 999.
    if (shifted_timestep >= 1) {
        const float scaled = static_cast<float>(shifted_timestep) / 1000.0f * t;
        const long long shifted = std::clamp<long long>(std::llround(scaled), 0, 999);
        LOG_VERBOSE("shifting timestep from %.2f to %lld (sigma: %.4f)", t, shifted, sigma);
        return {static_cast<float>(shifted)};
    }
    // For t = 750 the result is 250 for reversed, 0.25 for unit_reversed, 0.75 for unit and 750
    // for t.
    switch (version_traits(version_).sampling.timesteps) {
        case TimestepConvention::reversed:
            return {1000.0f - t};
        case TimestepConvention::unit_reversed:
            return {1.0f - t / 1000.0f};
        case TimestepConvention::unit:
            return {t / 1000.0f};
        case TimestepConvention::t:
            break;
    }
    return {t};
}

std::vector<float> TavrinGGML::process_timesteps(const std::vector<float>& timesteps, const tavrin::Tensor<float>& x,
                                                 const tavrin::Tensor<float>& mask, int step) const {
    // An interleaved schedule replaces the incoming timesteps with a pair, lead first and lag
    // second, and takes precedence over the per-frame rules.
    if (const InterleavedSchedule* sefi = denoiser_ != nullptr ? denoiser_->interleaved_schedule() : nullptr) {
        const size_t n = sefi->lag_timesteps.size();
        if (n > 0 && sefi->lead_timesteps.size() >= n) {
            // Steps count from 1 and are clamped to 1..n before becoming an index. With n = 20,
            // steps 0, 1 and any negative one read entry 0, and step 25 reads entry 19.
            const size_t i = static_cast<size_t>(std::min<int64_t>(std::max(step, 1), static_cast<int64_t>(n))) - 1;
            return {sefi->lead_timesteps[i], sefi->lag_timesteps[i]};
        }
    }
    const FrameTimesteps rule = version_traits(version_).sampling.frame_timesteps;
    const bool per_frame_rule = rule == FrameTimesteps::per_frame || rule == FrameTimesteps::per_frame_kept_first;
    if (per_frame_rule && !timesteps.empty() && x.dim() >= 3) {
        const int64_t frames = x.shape()[2];
        std::vector<float> per_frame(static_cast<size_t>(frames), timesteps[0]);
        // Unless the mask has the same frame count as x, each frame keeps timesteps[0].
        if (rule == FrameTimesteps::per_frame_kept_first && !mask.empty() && mask.dim() >= 4 &&
            mask.shape()[2] == frames) {
            const int64_t plane = mask.shape()[0] * mask.shape()[1];
            for (int64_t f = 0; f < frames; ++f) {
                // One value decides for the whole frame, so the mask is expected to be uniform
                // within it. In a 4x4 mask, frame 2 is read at index 32.
                if (mask.data()[f * plane] == 0.0f) {  // position (0, 0, f, 0)
                    per_frame[static_cast<size_t>(f)] = 0.0f;
                }
            }
        }
        return per_frame;
    }
    return timesteps;
}

std::vector<float> TavrinGGML::process_ltxav_video_timesteps(const std::vector<float>& timesteps,
                                                             const tavrin::Tensor<float>& x,
                                                             const tavrin::Tensor<float>& mask) const {
    if (timesteps.empty()) {
        return {};
    }
    if (mask.empty() || x.dim() < 4 || mask.dim() < 4) {
        return timesteps;
    }
    const int64_t W = x.shape()[0];
    const int64_t H = x.shape()[1];
    const int64_t T = x.shape()[2];
    // The loop below indexes the mask by the extents of x, so these must agree; only the first W *
    // H * T values, channel 0, are read.
    if (mask.shape()[0] != W || mask.shape()[1] != H || mask.shape()[2] != T || mask.shape()[3] < 1) {
        LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
        return timesteps;
    }
    std::vector<float> out(static_cast<size_t>(W * H * T));
    const float* m = mask.data();
    for (int64_t i = 0; i < W * H * T; ++i) {
        // Each position gets its own timestep in the mask's memory order, width fastest: a mask of
        // 0.5 turns 0.8 into 0.4, and 0 gives timestep 0.
        out[static_cast<size_t>(i)] = m[i] * timesteps[0];
    }
    return out;
}

void TavrinGGML::adjust_sample_step_scalings(int shifted_timestep, const std::vector<float>& timesteps, float c_in,
                                             float* c_skip, float* c_out) const {
    GGML_ASSERT(c_skip != nullptr);
    GGML_ASSERT(c_out != nullptr);
    // Without a shift both outputs keep the values the caller put in them.
    if (shifted_timestep < 1 || timesteps.empty()) {
        return;
    }
    // The timestep must be in the denoiser's own t units, as the shifted path of
    // prepare_sample_timesteps returns it; a 0 to 1 value would round to 0 or 1. The scalings at
    // that t's sigma then replace the caller's: c_out is taken as is, while c_skip is rescaled by
    // c_in / s[2]. With c_in = 0.5, s[0] = 1 and s[2] = 0.25, c_skip becomes 2.
    const float t = std::round(timesteps[0]);
    const std::vector<float> s = denoiser_->get_scalings(denoiser_->t_to_sigma(t));
    *c_skip = c_in * s[0] / s[2];
    *c_out = s[1];
}

TavrinGGML::PreviewTarget TavrinGGML::prepare_sample_preview_context() const {
    return {tavrin_get_preview_callback(), tavrin_get_preview_callback_data(), tavrin_get_preview_mode()};
}

void TavrinGGML::report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t* timer_us) const {
    const int n = static_cast<int>(steps);
    // Uncounted evaluations leave the timer alone, so their time is included in the next report.
    if (!(step > 0 || (step == -n && step != 0 && last_sigma_zero))) {
        return;
    }
    const int64_t now = now_us();
    const int shown = step < 0 ? -step : step;
    if (timer_us == nullptr) {
        pretty_progress(shown, n, 0.0f);
        return;
    }
    // The time shown is that since the previous report, in seconds, not the total. A timer of 0
    // means not started: the first report shows 0 and starts it.
    const float elapsed = *timer_us > 0 ? static_cast<float>(now - *timer_us) / 1000000.0f : 0.0f;
    pretty_progress(shown, n, elapsed);
    *timer_us = now;
}

void TavrinGGML::compute_sample_controls(const tavrin::Tensor<float>& hint, const tavrin::Tensor<float>& latent,
                                         const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                         const tavrin::Tensor<float>& y, std::vector<tavrin::Tensor<float>>& controls) {
    // Cleared first, so every early return and a failed compute leave the list empty instead of
    // holding the previous evaluation's controls.
    controls.clear();
    // The cast also yields null when the runner is absent or of another type, which is handled
    // like a missing hint.
    auto* control_net = dynamic_cast<ControlNet*>(runners_.control_net().get());
    if (hint.empty() || control_net == nullptr) {
        return;
    }
    // Grey or RGBA control images become the hint's channel count (RGB for every published one).
    tavrin::Tensor<float> converted;
    const int channels = control_net->config().hint_channels;
    if (hint.dim() == 4 && hint.shape()[2] != channels) {
        try {
            // A grey hint is joined with itself twice along the channel axis, 1 to 2 to 3. If a
            // conversion throws, converted stays empty and the hint goes on unchanged.
            converted = hint.shape()[2] == 1 && channels == 3
                            ? tavrin::ops::concat(tavrin::ops::concat(hint, hint, 2), hint, 2)
                            : tavrin::pipeline::ensure_image_tensor_channels(hint, channels);
        } catch (const std::exception& e) {
            LOG_WARN("control image: %s", e.what());
        }
    }
    // A hint of another size (the high-resolution pass keeps the first pass's control image) is
    // resampled to the pixel grid of this latent.
    const tavrin::Tensor<float>& source = converted.empty() ? hint : converted;
    tavrin::Tensor<float> resized;
    // One latent cell covers 8 by 8 pixels, so a 64x64 latent needs a 512x512 hint. Should
    // resampling fail, the compute call gets the source at its old size.
    if (source.dim() == 4 && latent.dim() >= 2 &&
        (source.shape()[0] != 8 * latent.shape()[0] || source.shape()[1] != 8 * latent.shape()[1])) {
        try {
            resized = tavrin::ops::interpolate(
                source, {8 * latent.shape()[0], 8 * latent.shape()[1], source.shape()[2], source.shape()[3]},
                tavrin::ops::InterpolateMode::Bilinear, false, true);
        } catch (const std::exception& e) {
            LOG_WARN("control image: %s", e.what());
        }
    }
    std::optional<std::vector<tavrin::Tensor<float>>> out =
        control_net->compute(n_threads_, latent, resized.empty() ? source : resized, timesteps, context, y);
    if (!out.has_value()) {
        LOG_ERROR("controlnet compute failed");
        return;
    }
    controls = std::move(*out);
}

void TavrinGGML::reset_controls() {
    if (auto* control_net = dynamic_cast<ControlNet*>(runners_.control_net().get())) {
        control_net->reset_controls();
        control_net->runner_end();
    }
}
