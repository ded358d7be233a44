// The sampling driver: one sampling run of TavrinGGML (sample) and the per-evaluation helpers it
// uses (timesteps, the timestep-shift scalings, progress, the preview decision).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <sstream>

#include "core/base/log.h"
#include "core/base/progress.h"
#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "model/diffusion/control.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"
#include "pipeline/image.h"
#include "pipeline/request.h"
#include "runtime/guidance.h"
#include "runtime/guided_denoise.h"
#include "runtime/sample-cache.h"
#include "runtime/sampler.h"
#include "runtime/spectrum.h"

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool has_nonfinite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return true;
        }
    }
    return false;
}

// d * mask + x0 * (1 - mask), the mask broadcast over the latent.
tavrin::Tensor<float> blend_with_mask(const tavrin::Tensor<float>& d, const tavrin::Tensor<float>& mask,
                                      const tavrin::Tensor<float>& x0) {
    tavrin::Tensor<float> keep = mask;
    for (float& v : keep.values()) {
        v = 1.0f - v;
    }
    return d * mask + x0 * keep;
}

// The last "high_noise_steps" value of the argument text (negative values count as 0).
int parse_high_noise_steps(const char* extra_args) {
    int steps = 0;
    for (const auto& [key, value] : tavrin::parse_key_value_args(extra_args, "extra sample arg")) {
        if (key != "high_noise_steps") {
            continue;
        }
        int v = 0;
        if (!tavrin::parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid high_noise_steps '%s'", value.c_str());
            continue;
        }
        steps = std::max(v, 0);
    }
    return steps;
}

bool is_cfg_pp(sample_method_t m) {
    return m == EULER_CFG_PP_SAMPLE_METHOD || m == EULER_A_CFG_PP_SAMPLE_METHOD;
}

// The engine's denoiser with the scalings of a shifted timestep: the network sees the timestep
// (shift / 1000) t, so c_skip and c_out follow that timestep's sigma while c_in stays.
class ShiftedTimestepDenoiser : public Denoiser {
public:
    ShiftedTimestepDenoiser(const TavrinGGML& engine, int shifted_timestep)
        : engine_(engine), base_(*engine.denoiser), shift_(shifted_timestep) {}

    float sigma_min() const override { return base_.sigma_min(); }
    float sigma_max() const override { return base_.sigma_max(); }
    float sigma_to_t(float sigma) const override { return base_.sigma_to_t(sigma); }
    float t_to_sigma(float t) const override { return base_.t_to_sigma(t); }
    std::vector<float> get_scalings(float sigma) const override {
        std::vector<float> s = base_.get_scalings(sigma);
        engine_.adjust_sample_step_scalings(shift_, engine_.prepare_sample_timesteps(sigma, shift_), s[2], &s[0],
                                            &s[1]);
        return s;
    }
    tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                        const tavrin::Tensor<float>& latent) const override {
        return base_.noise_scaling(sigma, noise, latent);
    }
    tavrin::Tensor<float> inverse_noise_scaling(float sigma, const tavrin::Tensor<float>& latent) const override {
        return base_.inverse_noise_scaling(sigma, latent);
    }
    float strength_to_noise_level(float strength) const override { return base_.strength_to_noise_level(strength); }

private:
    const TavrinGGML& engine_;
    const Denoiser& base_;
    int shift_;
};

}  // namespace

bool preview_due(int step, int steps, int interval, bool last_sigma_zero, bool first_pass) {
    if (interval >= 1) {
        return step % interval == 0;
    }
    const bool counted = step > 0 || (step == -steps && step != 0 && last_sigma_zero);
    if (!counted) {
        return false;
    }
    const int s = step < 0 ? -step : step;
    if (interval == 0) {
        return s == steps && first_pass;
    }
    return s == -interval;
}

std::vector<float> TavrinGGML::prepare_sample_timesteps(float sigma, int shifted_timestep) const {
    const float t = denoiser->sigma_to_t(sigma);
    if (shifted_timestep >= 1) {
        const float scaled = static_cast<float>(shifted_timestep) / 1000.0f * t;
        const long long shifted = std::clamp<long long>(std::llround(scaled), 0, 999);
        LOG_VERBOSE("shifting timestep from %.2f to %lld (sigma: %.4f)", t, shifted, sigma);
        return {static_cast<float>(shifted)};
    }
    switch (version_traits(version).sampling.timesteps) {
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
    if (const auto* sefi = dynamic_cast<const SefiFlowDenoiser*>(denoiser.get())) {
        const size_t n = sefi->lag_timesteps.size();
        if (n > 0 && sefi->lead_timesteps.size() >= n) {
            const size_t i = static_cast<size_t>(std::min<int64_t>(std::max(step, 1), static_cast<int64_t>(n))) - 1;
            return {sefi->lead_timesteps[i], sefi->lag_timesteps[i]};
        }
    }
    const FrameTimesteps rule = version_traits(version).sampling.frame_timesteps;
    const bool per_frame_rule = rule == FrameTimesteps::per_frame || rule == FrameTimesteps::per_frame_kept_first;
    if (per_frame_rule && !timesteps.empty() && x.dim() >= 3) {
        const int64_t frames = x.shape()[2];
        std::vector<float> per_frame(static_cast<size_t>(frames), timesteps[0]);
        if (rule == FrameTimesteps::per_frame_kept_first && !mask.empty() && mask.dim() >= 4 &&
            mask.shape()[2] == frames) {
            const int64_t plane = mask.shape()[0] * mask.shape()[1];
            for (int64_t f = 0; f < frames; ++f) {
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
    if (mask.shape()[0] != W || mask.shape()[1] != H || mask.shape()[2] != T || mask.shape()[3] < 1) {
        LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
        return timesteps;
    }
    std::vector<float> out(static_cast<size_t>(W * H * T));
    const float* m = mask.data();
    for (int64_t i = 0; i < W * H * T; ++i) {
        out[static_cast<size_t>(i)] = m[i] * timesteps[0];
    }
    return out;
}

void TavrinGGML::adjust_sample_step_scalings(int shifted_timestep, const std::vector<float>& timesteps, float c_in,
                                             float* c_skip, float* c_out) const {
    GGML_ASSERT(c_skip != nullptr);
    GGML_ASSERT(c_out != nullptr);
    if (shifted_timestep < 1 || timesteps.empty()) {
        return;
    }
    const float t = std::round(timesteps[0]);
    const std::vector<float> s = denoiser->get_scalings(denoiser->t_to_sigma(t));
    *c_skip = c_in * s[0] / s[2];
    *c_out = s[1];
}

TavrinGGML::PreviewTarget TavrinGGML::prepare_sample_preview_context() const {
    return {tavrin_get_preview_callback(), tavrin_get_preview_callback_data(), tavrin_get_preview_mode()};
}

void TavrinGGML::report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t* timer_us) const {
    const int n = static_cast<int>(steps);
    if (!(step > 0 || (step == -n && step != 0 && last_sigma_zero))) {
        return;
    }
    const int64_t now = now_us();
    const int shown = step < 0 ? -step : step;
    if (timer_us == nullptr) {
        pretty_progress(shown, n, 0.0f);
        return;
    }
    const float elapsed = *timer_us > 0 ? static_cast<float>(now - *timer_us) / 1000000.0f : 0.0f;
    pretty_progress(shown, n, elapsed);
    *timer_us = now;
}

void TavrinGGML::compute_sample_controls(const tavrin::Tensor<float>& hint, const tavrin::Tensor<float>& latent,
                                         const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                         const tavrin::Tensor<float>& y, std::vector<tavrin::Tensor<float>>& controls) {
    controls.clear();
    auto* control_net = dynamic_cast<ControlNet*>(control_net_runner.get());
    if (hint.empty() || control_net == nullptr) {
        return;
    }
    // Grey or RGBA control images become the hint's channel count (RGB for every published one).
    tavrin::Tensor<float> converted;
    const int channels = control_net->config().hint_channels;
    if (hint.dim() == 4 && hint.shape()[2] != channels) {
        try {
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
        control_net->compute(n_threads, latent, resized.empty() ? source : resized, timesteps, context, y);
    if (!out.has_value()) {
        LOG_ERROR("controlnet compute failed");
        return;
    }
    controls = std::move(*out);
}

void TavrinGGML::reset_controls() {
    if (auto* control_net = dynamic_cast<ControlNet*>(control_net_runner.get())) {
        control_net->reset_controls();
        control_net->runner_end();
    }
}

tavrin::Tensor<float> TavrinGGML::sample(const SampleArgs& a) {
    if (a.runner == nullptr || a.sigmas.empty() || a.x.empty()) {
        LOG_ERROR("sampling needs a diffusion model, a starting latent and at least one sigma");
        return {};
    }
    RunnerEndGuard end_main(a.runner.get());
    // Compute buffers parked by runners that have finished (the text encoders, the previous
    // request's autoencoder decode, the largest of all) are otherwise only reclaimed under device
    // pressure, which host memory never reports: they would stay allocated through the sampling.
    a.runner->reclaim_other_workspaces();

    // A. The run's values.
    const bool mask_active =
        !a.denoise_mask.empty() &&
        std::any_of(a.denoise_mask.values().begin(), a.denoise_mask.values().end(), [](float v) { return v != 1.0f; });
    std::vector<int> slg_layers;
    if (a.guidance.slg.layers != nullptr) {
        slg_layers.assign(a.guidance.slg.layers, a.guidance.slg.layers + a.guidance.slg.layer_count);
    }
    const bool slg_uncond = tavrin::guidance::parse_skip_layer_guidance_uncond_arg(a.extra_sample_args);
    const size_t steps = a.sigmas.size() - 1;
    std::vector<float> schedule =
        tavrin::guidance::parse_guidance_schedule(a.extra_sample_args, std::max<size_t>(steps, 1));
    const int high_noise_steps = parse_high_noise_steps(a.extra_sample_args);
    bool use_high_noise = false;
    if (high_noise_steps > 0) {
        use_high_noise = a.runner == diffusion_runner;
        if (use_high_noise && high_noise_diffusion_runner == nullptr) {
            LOG_ERROR("high_noise_steps requires --high-noise-diffusion-model");
            return {};
        }
        if (use_high_noise) {
            LOG_INFO("steps 1-%d use the high-noise diffusion model", high_noise_steps);
        }
    }
    RunnerEndGuard end_high(use_high_noise ? high_noise_diffusion_runner.get() : nullptr);
    if (!schedule.empty()) {
        schedule = tavrin::guidance::fit_guidance_schedule(std::move(schedule), steps, a.guidance.txt_cfg);
    }
    const bool cfg_pp = is_cfg_pp(a.sample_method);
    tavrin_sample::SampleCacheRuntime cache =
        tavrin_sample::init_sample_cache_runtime(version, a.cache_params, denoiser.get(), a.sigmas);
    if (cfg_pp && cache.spectrum_enabled) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        cache.spectrum_enabled = false;
    }
    const bool last_sigma_zero = a.sigmas.back() == 0.0f;

    const ModelVersionTraits& row = version_traits(version);
    bool slg_requested = (a.guidance.slg.scale != 0.0f || slg_uncond) && !slg_layers.empty();
    if (slg_requested && row.network != NetworkKind::dit && row.network != NetworkKind::none) {
        LOG_WARN("SLG is incompatible with this model type");
        slg_requested = false;
    }
    const tavrin::guidance::AdaptiveProjectedGuidanceParams apg_params =
        tavrin::guidance::parse_adaptive_projected_guidance_args(a.extra_sample_args);
    const bool apg = tavrin::guidance::is_adaptive_projected_guidance_enabled(apg_params);
    if (apg) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
    }
    const tavrin::guidance::ClassifierFreeGuidance cfg_guider(a.guidance.txt_cfg, a.guidance.img_cfg);
    const tavrin::guidance::AdaptiveProjectedGuidance apg_guider(a.guidance.txt_cfg, a.guidance.img_cfg, apg_params);
    const tavrin::guidance::SkipLayerGuidance slg(slg_requested ? slg_layers : std::vector<int>{},
                                                  slg_requested ? a.guidance.slg.scale : 0.0f,
                                                  a.guidance.slg.layer_start, a.guidance.slg.layer_end);

    tavrin::Tensor<float> noise = a.noise;
    if (row.sampling.noise_scaled_by_eta && !noise.empty()) {
        noise *= a.eta;
    }
    int64_t step_timer = now_us();
    tavrin_begin_preview_pass(static_cast<int>(steps));
    const PreviewTarget preview = prepare_sample_preview_context();

    tavrin::Tensor<float> x0 = denoiser->prepare_latent(a.x);
    if (x0.empty()) {
        x0 = a.x;
    }
    tavrin::Tensor<float> noisy;
    try {
        noisy = noise.empty() ? x0 : denoiser->noise_scaling(a.sigmas[0], noise, x0);
    } catch (const std::exception& e) {
        LOG_ERROR("cannot add noise to the starting latent: %s", e.what());
        return {};
    }
    if (has_nonfinite(noisy)) {
        LOG_ERROR("initial noisy latent contains nonfinite values; generation stopped");
        return {};
    }

    // B. One evaluation: guidance and caches in GuidedDenoiser, the passes through diffusion_forward.
    std::unique_ptr<Denoiser> shifted;
    const Denoiser* scaling_denoiser = denoiser.get();
    if (a.shifted_timestep > 0) {
        shifted = std::make_unique<ShiftedTimestepDenoiser>(*this, a.shifted_timestep);
        scaling_denoiser = shifted.get();
    }
    std::vector<tavrin::Tensor<float>> controls;  // the ControlNet's outputs of the current pass
    // A strength of 0 leaves the UNet as it is: the ControlNet is not run at all.
    const bool controlled = control_net_runner != nullptr && !a.control_hint.empty() && a.control_strength != 0.0f;
    struct ControlReset {
        TavrinGGML* engine;
        bool active;
        ~ControlReset() {
            if (active) {
                engine->reset_controls();
            }
        }
    } control_reset{this, controlled};

    auto forward_context = [&](int step, const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& timesteps) {
        DiffusionForwardContext ctx;
        ctx.engine = this;
        const int s = step < 0 ? -step : step;
        ctx.runner = use_high_noise && s <= high_noise_steps ? high_noise_diffusion_runner.get() : a.runner.get();
        ctx.model_input = &input;
        ctx.timesteps = &timesteps;
        ctx.ref_image_params = a.ref_image_params;
        ctx.request_ref_latents = &a.ref_latents;
        ctx.controls = &controls;
        ctx.control_strength = a.control_strength;
        ctx.control_hint = controlled ? &a.control_hint : nullptr;
        ctx.step = step;
        return ctx;
    };
    auto network_timesteps = [&](float sigma, int step) {
        std::vector<float> ts = prepare_sample_timesteps(sigma, a.shifted_timestep);
        if (!(row.sampling.frame_timesteps == FrameTimesteps::per_token && !a.denoise_mask.empty())) {
            ts = process_timesteps(ts, x0, a.denoise_mask, step);
        }
        return tavrin::Tensor<float>::from_values(std::move(ts));
    };
    const std::vector<int> negative_skip_layers =
        row.sampling.negative_skip_layer >= 0 ? std::vector<int>{row.sampling.negative_skip_layer} : std::vector<int>{};
    const std::vector<tavrin::Tensor<float>> no_references;

    tavrin_sample::GuidedDenoiseSetup setup;
    setup.denoiser = scaling_denoiser;
    setup.model = [&](tavrin_sample::GuidanceCondition which, const tavrin::Tensor<float>& input, float sigma, int step,
                      const std::vector<int>* skip_layers) -> tavrin::Tensor<float> {
        const tavrin::Tensor<float> timesteps = network_timesteps(sigma, step);
        const DiffusionForwardContext ctx = forward_context(step, input, timesteps);
        switch (which) {
            case tavrin_sample::GuidanceCondition::Positive:
                return diffusion_forward(ctx, a.cond, nullptr, skip_layers, nullptr, false);
            case tavrin_sample::GuidanceCondition::Negative: {
                const std::vector<int>* layers = skip_layers;
                if (layers == nullptr && !negative_skip_layers.empty() && a.ref_latents.empty()) {
                    layers = &negative_skip_layers;
                }
                return diffusion_forward(ctx, a.uncond, nullptr, layers, nullptr, true);
            }
            case tavrin_sample::GuidanceCondition::Image: {
                const bool drop = !a.ref_latents.empty() && row.image.reference_edit;
                return diffusion_forward(ctx, a.img_cond, nullptr, nullptr, drop ? &no_references : nullptr, true);
            }
        }
        return {};
    };
    const bool batching = (model_config == nullptr || model_config->params.batched_cfg) && row.is_sd_unet() &&
                          !a.uncond.empty() && a.img_cond.empty() && !cache.ucache_enabled() &&
                          ip_adapter_cond_tokens.empty() && ip_adapter_uncond_tokens.empty() &&
                          !(model_config != nullptr && model_config->motion_module_loaded) && !has_enabled_extension();
    if (batching) {
        setup.batched_model = [&](const tavrin::Tensor<float>& input, float sigma,
                                  int step) -> std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> {
            if (input.dim() >= 4 && input.shape()[3] >= 2) {
                return {};
            }
            const tavrin::Tensor<float> timesteps = network_timesteps(sigma, step);
            const DiffusionForwardContext ctx = forward_context(step, input, timesteps);
            const tavrin::Tensor<float> out = batched_diffusion_forward(ctx, a.cond, nullptr, a.uncond);
            if (out.dim() < 4 || out.shape()[3] != 2) {
                return {};
            }
            return {out.slice(3, 0, 1), out.slice(3, 1, 2)};
        };
    }
    setup.positive_key = &a.cond;
    setup.negative_key = a.uncond.empty() ? nullptr : &a.uncond;
    setup.image_key = a.img_cond.empty() ? nullptr : &a.img_cond;
    setup.guider = apg ? static_cast<const tavrin::guidance::BaseGuidance*>(&apg_guider) : &cfg_guider;
    setup.adaptive_projected = apg;
    setup.skip_layer = &slg;
    setup.slg_uncond = slg_uncond;
    setup.txt_cfg = a.guidance.txt_cfg;
    setup.img_cfg = a.guidance.img_cfg;
    setup.guidance_schedule = schedule;
    setup.total_steps = a.sigmas.size();
    setup.want_uncond_denoised = cfg_pp;
    setup.cache = &cache;
    tavrin_sample::GuidedDenoiser guided(std::move(setup));

    const int interval = tavrin_get_preview_interval();
    auto evaluation = [&](const tavrin::Tensor<float>& x, float sigma, int step) -> tavrin::guidance::GuiderOutput {
        if (get_cancel_flag() == TAVRIN_CANCEL_ALL) {
            LOG_VERBOSE("cancelling generation");
            return {};
        }
        if (step == 1 || step == -1) {
            pretty_progress(0, static_cast<int>(steps), 0.0f);
            step_timer = now_us();
        }
        const bool previewing = preview.callback != nullptr &&
                                preview_due(step, static_cast<int>(steps), interval, last_sigma_zero, a.first_pass);
        if (previewing && tavrin_should_preview_noisy() &&
            !(cache.spectrum_enabled && tavrin_sample::spectrum_should_forecast(cache.spectrum))) {
            tavrin::Tensor<float> input = x;
            input *= scaling_denoiser->get_scalings(sigma)[2];
            preview_image(step, input, version, preview.mode, preview.callback, preview.data, true);
        }
        tavrin::guidance::GuiderOutput out = guided.evaluate(x, sigma, step);
        if (out.denoised.empty()) {
            return {};
        }
        if (mask_active) {
            out.denoised = blend_with_mask(out.denoised, a.denoise_mask, x0);
        }
        if (previewing && tavrin_should_preview_denoised()) {
            preview_image(step, out.denoised, version, preview.mode, preview.callback, preview.data, false);
        }
        report_sample_progress(step, steps, last_sigma_zero, &step_timer);
        return out;
    };

    std::shared_ptr<RNG> noise_rng = sampler_rng != nullptr ? sampler_rng : rng;
    tavrin::Tensor<float> result = run_sample_method(a.sample_method, evaluation, noisy, a.sigmas, noise_rng,
                                                     a.is_flow_denoiser, a.extra_sample_args, a.eta, denoiser);
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return {};
    }
    tavrin_sample::log_sample_cache_summary(cache, steps);
    if (a.final_pass) {
        result = denoiser->inverse_noise_scaling(a.sigmas.back(), result);
    }
    return denoiser->finalize_latent(std::move(result));
}
