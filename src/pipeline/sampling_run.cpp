/*
 * Runs the sampler for one request, from a starting latent to a denoised one. The setup steps fill
 * members in a fixed order, and every network pass then reads them: first the mask, step counts
 * and schedule, then the guiders and step cache, then the noisy start and the denoiser used for
 * scalings. The sampler calls back into evaluate, which goes through the guided denoiser to
 * model_pass or batched_pass, and both build their context with forward_context. An empty tensor
 * means failure or cancellation at each level and travels up unchanged until run returns it.
 */
#include "pipeline/sampling_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "core/base/log.h"
#include "core/base/progress.h"
#include "core/tensor/tensor_arith.h"
#include "core/base/util.h"
#include "pipeline/image.h"
#include "runtime/sampler.h"
#include "runtime/spectrum.h"

namespace {

// The clock is monotonic with an arbitrary origin, so only the difference between two readings
// means anything.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Infinities count as well as NaN. An empty tensor holds no bad value and gives false.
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
    // The mask is copied because the caller's is still needed for the first product. Where the
    // mask is 1 the result is d, where it is 0 the result is x0. With mask 0.25, d = 4 and x0 = 8
    // the sum is 1 + 6 = 7.
    tavrin::Tensor<float> keep = mask;
    for (float& v : keep.values()) {
        v = 1.0f - v;
    }
    return d * mask + x0 * keep;
}

// The last "high_noise_steps" value of the argument text (negative values count as 0).
int parse_high_noise_steps(const char* extra_args) {
    // Without a usable entry the result is 0, which read_run_values takes as no switch between
    // models.
    int steps = 0;
    for (const auto& [key, value] : tavrin::parse_key_value_args(extra_args, "extra sample arg")) {
        if (key != "high_noise_steps") {
            continue;
        }
        int v = 0;
        if (!tavrin::parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid high_noise_steps '%s'", value.c_str());
            // An unreadable value is skipped and does not reset the count: a valid 4 followed by
            // an invalid entry still gives 4.
            continue;
        }
        steps = std::max(v, 0);
    }
    return steps;
}

// For these methods prepare_guidance turns the Spectrum cache off and guided_setup asks for the
// unconditional prediction as an extra output.
bool is_cfg_pp(sample_method_t m) {
    return m == EULER_CFG_PP_SAMPLE_METHOD || m == EULER_A_CFG_PP_SAMPLE_METHOD;
}

// The engine's denoiser with the scalings of a shifted timestep: the network sees the timestep
// (shift / 1000) t, so c_skip and c_out follow that timestep's sigma while c_in stays.
class ShiftedTimestepDenoiser : public Denoiser {
public:
    ShiftedTimestepDenoiser(const TavrinGGML& engine, int shifted_timestep)
        : engine_(engine), base_(*engine.denoiser()), shift_(shifted_timestep) {}

    float sigma_min() const override { return base_.sigma_min(); }
    float sigma_max() const override { return base_.sigma_max(); }
    float sigma_to_t(float sigma) const override { return base_.sigma_to_t(sigma); }
    float t_to_sigma(float t) const override { return base_.t_to_sigma(t); }
    std::vector<float> get_scalings(float sigma) const override {
        // The vector holds c_skip, c_out and c_in at indexes 0, 1 and 2. The adjustment rewrites
        // the first two through their addresses, and evaluate reads index 2 for the noisy preview.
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
    // Both references are borrowed, so the engine must keep the same denoiser object for as long
    // as this wrapper is used.
    const TavrinGGML& engine_;
    const Denoiser& base_;
    int shift_;
};

// Drops the ControlNet's guided hint and compute buffer when the run ends, whichever way.
class ControlReset {
public:
    ControlReset(TavrinGGML& engine, bool active) : engine_(engine), active_(active) {}
    ~ControlReset() {
        // The flag is fixed at construction. A run without an active ControlNet leaves the
        // engine's control state alone.
        if (active_) {
            engine_.reset_controls();
        }
    }
    ControlReset(const ControlReset&) = delete;
    ControlReset& operator=(const ControlReset&) = delete;

private:
    TavrinGGML& engine_;
    bool active_;
};

}  // namespace

// A negative trait value means the model has no default layer to skip, which gives an empty list;
// a value such as 7 gives a list holding just 7. The arguments are kept by reference and must
// outlive the run.
SamplingRun::SamplingRun(TavrinGGML& engine, const TavrinGGML::SampleArgs& args)
    : engine_(engine),
      a_(args),
      negative_skip_layers_(version_traits(engine.version()).sampling.negative_skip_layer >= 0
                                ? std::vector<int>{version_traits(engine.version()).sampling.negative_skip_layer}
                                : std::vector<int>{}) {}

SamplingRun::~SamplingRun() = default;

tavrin::Tensor<float> TavrinGGML::sample(const SampleArgs& args) {
    // The run is a temporary that ends with this statement, so its reference to args cannot dangle
    // and no per-run state carries into the next call.
    return SamplingRun(*this, args).run();
}

tavrin::Tensor<float> SamplingRun::run() {
    // The sigma check protects later code: sigmas.back() and sigmas[0] need an element, and size()
    // - 1 would wrap around for an empty list.
    if (a_.runner == nullptr || a_.sigmas.empty() || a_.x.empty()) {
        LOG_ERROR("sampling needs a diffusion model, a starting latent and at least one sigma");
        return {};
    }
    // Declared ahead of the first step that can fail, so the early returns below end the runner
    // too.
    RunnerEndGuard end_main(a_.runner.get());
    // Prefix slots are unique within the run; an extension may change what a pass's prefix holds.
    number_prefixes_ = !engine_.has_enabled_extension();
    prefix_keys_.clear();
    // Compute buffers parked by runners that have finished (the text encoders, the previous
    // request's autoencoder decode, the largest of all) are otherwise only reclaimed under device
    // pressure, which host memory never reports: they would stay allocated through the sampling.
    a_.runner->reclaim_other_workspaces();
    // Has to come before the second guard, because it decides use_high_noise_ and has checked by
    // then that the high-noise model exists.
    if (!read_run_values()) {
        return {};
    }
    RunnerEndGuard end_high(use_high_noise_ ? engine_.runners().high_noise_diffusion().get() : nullptr);
    prepare_guidance();
    if (!prepare_start()) {
        return {};
    }
    // prepare_start points scaling_denoiser_ at the engine's denoiser, so the replacement must
    // follow it, and it must precede guided_setup, which copies the pointer.
    if (a_.shifted_timestep > 0) {
        shifted_denoiser_ = std::make_unique<ShiftedTimestepDenoiser>(engine_, a_.shifted_timestep);
        scaling_denoiser_ = shifted_denoiser_.get();
    }
    // A strength of 0 leaves the UNet as it is: the ControlNet is not run at all.
    controlled_ = engine_.runners().control_net() != nullptr && !a_.control_hint.empty() && a_.control_strength != 0.0f;
    const ControlReset control_reset(engine_, controlled_);
    // The setup stores addresses of members such as cache_ and slg_, and callbacks that capture
    // this. All of them must have their final values by now.
    guided_ = std::make_unique<tavrin_sample::GuidedDenoiser>(guided_setup());
    preview_interval_ = tavrin_get_preview_interval();

    // The sampler's own generator is preferred for noise drawn between steps; the engine's general
    // one is the fallback.
    std::shared_ptr<RNG> noise_rng = engine_.sampler_rng() != nullptr ? engine_.sampler_rng() : engine_.rng();
    tavrin::Tensor<float> result = run_sample_method(
        a_.sample_method,
        [this](const tavrin::Tensor<float>& x, float sigma, int step) { return evaluate(x, sigma, step); },
        noisy_start_, a_.sigmas, noise_rng, a_.is_flow_denoiser, a_.extra_sample_args, a_.eta, engine_.denoiser());
    // Cancellation, a failed network pass and a failure inside the sampler all arrive here as an
    // empty tensor.
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return {};
    }
    tavrin_sample::log_sample_cache_summary(cache_, steps_);
    // A run that is not the final pass skips this step, so its latent stays in the scaling of its
    // last sigma, which is where the following run starts.
    if (a_.final_pass) {
        result = engine_.denoiser()->inverse_noise_scaling(a_.sigmas.back(), result);
    }
    return engine_.denoiser()->finalize_latent(std::move(result));
}

// ---- A. the run's values -------------------------------------------------------------------------

bool SamplingRun::read_run_values() {
    const std::vector<float>& mask = a_.denoise_mask.values();
    // A mask that is 1 everywhere would blend to the sampled latent unchanged, so it counts as
    // inactive and saves the work on every evaluation.
    mask_active_ = !a_.denoise_mask.empty() && std::any_of(mask.begin(), mask.end(), [](float v) { return v != 1.0f; });
    if (a_.guidance.slg.layers != nullptr) {
        slg_layers_.assign(a_.guidance.slg.layers, a_.guidance.slg.layers + a_.guidance.slg.layer_count);
    }
    slg_uncond_ = tavrin::guidance::parse_skip_layer_guidance_uncond_arg(a_.extra_sample_args);
    // The sigmas are the levels between steps: 5 sigmas make 4 steps. A single sigma makes 0
    // steps, which is why the schedule parser below is given at least 1.
    steps_ = a_.sigmas.size() - 1;
    schedule_ = tavrin::guidance::parse_guidance_schedule(a_.extra_sample_args, std::max<size_t>(steps_, 1));
    high_noise_steps_ = parse_high_noise_steps(a_.extra_sample_args);
    if (high_noise_steps_ > 0) {
        // Switching applies only when the run was given the main diffusion runner. The video
        // pipeline's separate high-noise pass brings its own runner and never switches.
        use_high_noise_ = a_.runner == engine_.runners().diffusion();
        if (use_high_noise_ && engine_.runners().high_noise_diffusion() == nullptr) {
            LOG_ERROR("high_noise_steps requires --high-noise-diffusion-model");
            return false;
        }
        if (use_high_noise_) {
            LOG_INFO("steps 1-%d use the high-noise diffusion model", high_noise_steps_);
        }
    }
    return true;
}

void SamplingRun::prepare_guidance() {
    if (!schedule_.empty()) {
        schedule_ = tavrin::guidance::fit_guidance_schedule(std::move(schedule_), steps_, a_.guidance.txt_cfg);
    }
    cfg_pp_ = is_cfg_pp(a_.sample_method);
    cache_ = tavrin_sample::init_sample_cache_runtime(engine_.version(), a_.cache_params, engine_.denoiser().get(),
                                                      a_.sigmas);
    // Must happen before guided_setup hands out the address of cache_, so that evaluate and the
    // guided denoiser both see the cache as disabled.
    if (cfg_pp_ && cache_.spectrum_enabled) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        cache_.spectrum_enabled = false;
    }
    last_sigma_zero_ = a_.sigmas.back() == 0.0f;

    const ModelVersionTraits& row = version_traits(engine_.version());
    // Either a nonzero scale or the unconditional variant asks for skip-layer guidance, but
    // without a list of layers there is nothing to skip.
    bool slg_requested = (a_.guidance.slg.scale != 0.0f || slg_uncond_) && !slg_layers_.empty();
    if (slg_requested && row.network != NetworkKind::dit && row.network != NetworkKind::none) {
        LOG_WARN("SLG is incompatible with this model type");
        slg_requested = false;
    }
    const tavrin::guidance::AdaptiveProjectedGuidanceParams apg_params =
        tavrin::guidance::parse_adaptive_projected_guidance_args(a_.extra_sample_args);
    apg_ = tavrin::guidance::is_adaptive_projected_guidance_enabled(apg_params);
    if (apg_) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
    }
    // Both guiders are built whatever apg_ says, and guided_setup picks one by address.
    cfg_guider_.emplace(a_.guidance.txt_cfg, a_.guidance.img_cfg);
    apg_guider_.emplace(a_.guidance.txt_cfg, a_.guidance.img_cfg, apg_params);
    // Filled even when skip-layer guidance is off, with no layers and scale 0, because
    // guided_setup dereferences it without a check.
    slg_.emplace(slg_requested ? slg_layers_ : std::vector<int>{}, slg_requested ? a_.guidance.slg.scale : 0.0f,
                 a_.guidance.slg.layer_start, a_.guidance.slg.layer_end);
}

bool SamplingRun::prepare_start() {
    // A copy, since the arguments are const and some model families scale the noise by eta.
    tavrin::Tensor<float> noise = a_.noise;
    if (version_traits(engine_.version()).sampling.noise_scaled_by_eta && !noise.empty()) {
        noise *= a_.eta;
    }
    step_timer_us_ = now_us();
    tavrin_begin_preview_pass(static_cast<int>(steps_));
    preview_ = engine_.prepare_sample_preview_context();
    scaling_denoiser_ = engine_.denoiser().get();

    // An empty result means the denoiser has no preparation of its own, and the latent is used as
    // given. x0_ is also what the mask blend restores in the kept areas.
    x0_ = engine_.denoiser()->prepare_latent(a_.x);
    if (x0_.empty()) {
        x0_ = a_.x;
    }
    try {
        // Without noise the latent is taken to be at the level of the first sigma already, as in
        // the video's main pass after a high-noise pass. Adding noise there would apply it twice.
        noisy_start_ = noise.empty() ? x0_ : engine_.denoiser()->noise_scaling(a_.sigmas[0], noise, x0_);
    } catch (const std::exception& e) {
        LOG_ERROR("cannot add noise to the starting latent: %s", e.what());
        return false;
    }
    // One bad value would spread through the network's output, so the run stops before the first
    // evaluation.
    if (has_nonfinite(noisy_start_)) {
        LOG_ERROR("initial noisy latent contains nonfinite values; generation stopped");
        return false;
    }
    return true;
}

bool SamplingRun::batching_allowed() const {
    const TavrinGGML::ModelConfig* config = engine_.model_config();
    // The batch has exactly two places, positive and negative, so a negative must exist and a
    // third image condition rules it out. A missing model configuration counts as batching being
    // enabled.
    return (config == nullptr || config->params.batched_cfg) && version_traits(engine_.version()).is_sd_unet() &&
           !a_.uncond.empty() && a_.img_cond.empty() && !cache_.ucache_enabled() &&
           engine_.ip_adapter_tokens().cond.empty() && engine_.ip_adapter_tokens().uncond.empty() &&
           !(config != nullptr && config->motion_module_loaded) && !engine_.has_enabled_extension();
}

tavrin_sample::GuidedDenoiseSetup SamplingRun::guided_setup() {
    tavrin_sample::GuidedDenoiseSetup setup;
    setup.denoiser = scaling_denoiser_;
    setup.model = [this](tavrin_sample::GuidanceCondition which, const tavrin::Tensor<float>& input, float sigma,
                         int step, const std::vector<int>* skip_layers) {
        return model_pass(which, input, sigma, step, skip_layers);
    };
    // Otherwise the callback stays unset and the passes go through model_pass one at a time.
    if (batching_allowed()) {
        setup.batched_model = [this](const tavrin::Tensor<float>& input, float sigma, int step) {
            return batched_pass(input, sigma, step);
        };
    }
    setup.positive_key = &a_.cond;
    // Null tells the guided denoiser that the condition is absent; an empty condition object is
    // never offered to it.
    setup.negative_key = a_.uncond.empty() ? nullptr : &a_.uncond;
    setup.image_key = a_.img_cond.empty() ? nullptr : &a_.img_cond;
    // The cast gives both arms of the conditional a common pointer type, since the two guiders are
    // different classes.
    setup.guider = apg_ ? static_cast<const tavrin::guidance::BaseGuidance*>(&*apg_guider_) : &*cfg_guider_;
    setup.adaptive_projected = apg_;
    setup.skip_layer = &*slg_;
    setup.slg_uncond = slg_uncond_;
    setup.txt_cfg = a_.guidance.txt_cfg;
    setup.img_cfg = a_.guidance.img_cfg;
    setup.guidance_schedule = schedule_;
    setup.total_steps = a_.sigmas.size();
    setup.want_uncond_denoised = cfg_pp_;
    setup.cache = &cache_;
    return setup;
}

// ---- B. one evaluation ---------------------------------------------------------------------------

tavrin::guidance::GuiderOutput SamplingRun::evaluate(const tavrin::Tensor<float>& x, float sigma, int step) {
    // Checked once per evaluation, so a cancel takes effect between steps and not inside a network
    // pass.
    if (engine_.get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_VERBOSE("cancelling generation");
        return {};
    }
    // Steps are numbered from 1 and may arrive negated. Restarting the timer here keeps the setup
    // time out of the first step's duration.
    if (step == 1 || step == -1) {
        pretty_progress(0, static_cast<int>(steps_), 0.0f);
        step_timer_us_ = now_us();
    }
    const bool previewing =
        preview_.callback != nullptr &&
        preview_due(step, static_cast<int>(steps_), preview_interval_, last_sigma_zero_, a_.first_pass);
    // A step the Spectrum cache will forecast shows no noisy preview. The latent is multiplied by
    // c_in first, so the picture matches the input scale of the network.
    if (previewing && tavrin_should_preview_noisy() &&
        !(cache_.spectrum_enabled && tavrin_sample::spectrum_should_forecast(cache_.spectrum))) {
        tavrin::Tensor<float> input = x;
        input *= scaling_denoiser_->get_scalings(sigma)[2];
        preview(step, input, true);
    }
    tavrin::guidance::GuiderOutput out = guided_->evaluate(x, sigma, step);
    if (out.denoised.empty()) {
        return {};
    }
    // Done on every evaluation, so the sampler is pulled back to x0_ in the kept areas at each
    // step. It must precede the preview, which then shows the blended picture.
    if (mask_active_) {
        out.denoised = blend_with_mask(out.denoised, a_.denoise_mask, x0_);
    }
    if (previewing && tavrin_should_preview_denoised()) {
        preview(step, out.denoised, false);
    }
    engine_.report_sample_progress(step, steps_, last_sigma_zero_, &step_timer_us_);
    return out;
}

void SamplingRun::preview(int step, const tavrin::Tensor<float>& latent, bool noisy) {
    engine_.preview_image(step, latent, engine_.version(), preview_.mode, preview_.callback, preview_.data, noisy);
}

tavrin::Tensor<float> SamplingRun::network_timesteps(float sigma, int step) const {
    std::vector<float> ts = engine_.prepare_sample_timesteps(sigma, a_.shifted_timestep);
    // Families with per-token timesteps and a mask keep the plain values here, because
    // forward_context computes their token timesteps from them. In the other cases the mask is
    // worked into the values now.
    if (!(version_traits(engine_.version()).sampling.frame_timesteps == FrameTimesteps::per_token &&
          !a_.denoise_mask.empty())) {
        ts = engine_.process_timesteps(ts, x0_, a_.denoise_mask, step);
    }
    return tavrin::Tensor<float>::from_values(std::move(ts));
}

bool SamplingRun::forward_context(int step, const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& timesteps,
                                  DiffusionForwardContext& ctx) {
    ctx.engine = &engine_;
    // The sign is dropped before comparing. With high_noise_steps_ = 4, steps 4 and -4 use the
    // high-noise model and step 5 the main one.
    const int s = step < 0 ? -step : step;
    ctx.runner =
        use_high_noise_ && s <= high_noise_steps_ ? engine_.runners().high_noise_diffusion().get() : a_.runner.get();
    // The context stores addresses, not copies: input and timesteps must stay alive until the
    // forward call has returned.
    ctx.model_input = &input;
    // Families whose kept frames are conditions, not samples, show the network those frames clean:
    // the sampler's latent there carries the start noise until the last step.
    if (mask_active_ && version_traits(engine_.version()).sampling.clean_kept_input) {
        // Stored in a member because the context keeps its address after this method returns. The
        // next pass overwrites it.
        kept_input_ = blend_with_mask(input, a_.denoise_mask, x0_);
        ctx.model_input = &kept_input_;
    }
    ctx.timesteps = &timesteps;
    ctx.ref_image_params = a_.ref_image_params;
    ctx.request_ref_latents = &a_.ref_latents;
    ctx.controls = &controls_;
    ctx.control_strength = a_.control_strength;
    ctx.control_hint = controlled_ ? &a_.control_hint : nullptr;
    ctx.guidance = tavrin::Tensor<float>({1}, {a_.guidance.distilled_guidance});
    ctx.control_latent = &a_.vace_context;
    ctx.control_latent_strength = a_.vace_strength;
    ctx.step = step;
    ctx.prefix_keys = number_prefixes_ ? &prefix_keys_ : nullptr;
    ctx.audio_latent_frames = a_.audio_latent_frames;
    ctx.fps = a_.fps;
    ctx.video_positions = &a_.video_positions;
    if (version_traits(engine_.version()).sampling.frame_timesteps == FrameTimesteps::per_token &&
        !a_.denoise_mask.empty()) {
        ctx.token_timesteps = tavrin::Tensor<float>::from_values(
            engine_.process_ltxav_video_timesteps(timesteps.values(), x0_, a_.denoise_mask));
    }
    // The level the step goes to; a network that reads it refuses the pass when the schedule lacks it.
    ctx.sigmas = &a_.sigmas;
    ctx.step_target = step_target_sigma(a_.sigmas, step, nullptr);
    return true;
}

tavrin::Tensor<float> SamplingRun::model_pass(tavrin_sample::GuidanceCondition which,
                                              const tavrin::Tensor<float>& input, float sigma, int step,
                                              const std::vector<int>* skip_layers) {
    const tavrin::Tensor<float> timesteps = network_timesteps(sigma, step);
    DiffusionForwardContext ctx;
    if (!forward_context(step, input, timesteps, ctx)) {
        return {};
    }
    switch (which) {
        case tavrin_sample::GuidanceCondition::Positive: {
            // An extension may stand in its own condition; the concat latent stays the engine's.
            const TavrinCondition* chosen = engine_.select_extension_condition(step, &a_.cond);
            const tavrin::Tensor<float>* concat =
                chosen != &a_.cond && !a_.cond.c_concat.empty() ? &a_.cond.c_concat : nullptr;
            return diffusion_forward(ctx, *chosen, concat, skip_layers, nullptr, false);
        }
        case tavrin_sample::GuidanceCondition::Negative: {
            const std::vector<int>* layers = skip_layers;
            // Layers named by the caller win. The model's default list applies only to a plain
            // negative pass without reference latents.
            if (layers == nullptr && !negative_skip_layers_.empty() && a_.ref_latents.empty()) {
                layers = &negative_skip_layers_;
            }
            return diffusion_forward(ctx, a_.uncond, nullptr, layers, nullptr, true);
        }
        case tavrin_sample::GuidanceCondition::Image: {
            // The empty list replaces the references only if the request has some and the family
            // edits by reference; otherwise null is passed.
            const bool drop = !a_.ref_latents.empty() && version_traits(engine_.version()).image.reference_edit;
            return diffusion_forward(ctx, a_.img_cond, nullptr, nullptr, drop ? &no_references_ : nullptr, true);
        }
    }
    return {};
}

std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> SamplingRun::batched_pass(const tavrin::Tensor<float>& input,
                                                                                  float sigma, int step) {
    // Axis 3 is the batch axis used for pairing. An input that already holds two or more entries
    // there gives an empty pair.
    if (input.dim() >= 4 && input.shape()[3] >= 2) {
        return {};
    }
    const tavrin::Tensor<float> timesteps = network_timesteps(sigma, step);
    DiffusionForwardContext ctx;
    if (!forward_context(step, input, timesteps, ctx)) {
        return {};
    }
    const tavrin::Tensor<float> out = batched_diffusion_forward(ctx, a_.cond, nullptr, a_.uncond);
    // Anything but exactly two entries cannot be split into the two predictions, so the empty pair
    // is returned as for the other failures.
    if (out.dim() < 4 || out.shape()[3] != 2) {
        return {};
    }
    // The conditions went in positive first, so entry 0 is the conditional result and entry 1 the
    // unconditional one.
    return {out.slice(3, 0, 1), out.slice(3, 1, 2)};
}
