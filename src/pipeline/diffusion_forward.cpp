#include "pipeline/diffusion_forward.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "pipeline/diffusion_engine.h"

namespace {

const tavrin::Tensor<float>* or_null(const tavrin::Tensor<float>& t) {
    return t.empty() ? nullptr : &t;
}

// The inputs of the evaluation every pass shares.
DiffusionCallInputs evaluation_inputs(const DiffusionForwardContext& ctx) {
    const TavrinGGML& engine = *ctx.engine;
    DiffusionCallInputs in;
    in.version = engine.version();
    in.step = ctx.step;
    in.sigmas = ctx.sigmas;
    in.step_target = or_null(ctx.step_target);
    in.guidance = or_null(ctx.guidance);
    in.flow_shift = engine.flow_shift();
    in.control_strength = ctx.control_strength;
    in.motion_module = engine.model_config() != nullptr && engine.model_config()->motion_module_loaded;
    in.control_latent = ctx.control_latent != nullptr ? or_null(*ctx.control_latent) : nullptr;
    in.control_latent_strength = ctx.control_latent_strength;
    in.audio_latent_frames = ctx.audio_latent_frames;
    in.fps = ctx.fps;
    in.video_positions = ctx.video_positions != nullptr ? or_null(*ctx.video_positions) : nullptr;
    in.token_timesteps = or_null(ctx.token_timesteps);
    in.prefix_keys = ctx.prefix_keys;
    return in;
}

// The runner's own record from the inputs, the extensions' changes, then the network.
tavrin::Tensor<float> run_pass(const DiffusionForwardContext& ctx, const DiffusionCallInputs& in,
                               DiffusionParams& params) {
    if (ctx.runner == nullptr) {
        return {};
    }
    const std::string problem = ctx.runner->prepare_call(in, params);
    if (!problem.empty()) {
        LOG_ERROR("%s; the step fails", problem.c_str());
        return {};
    }
    ctx.engine->apply_extensions_to_diffusion_params(params, ctx.step);
    return ctx.runner->compute(ctx.engine->n_threads(), params);
}

}  // namespace

tavrin::Tensor<float> step_target_sigma(const std::vector<float>& sigmas, int step, std::string* error) {
    std::string problem = step_target_problem("the step target", step, sigmas.size());
    if (!problem.empty()) {
        if (error != nullptr) {
            *error = std::move(problem);
        }
        return {};
    }
    if (error != nullptr) {
        error->clear();
    }
    const int64_t index = step < 0 ? -static_cast<int64_t>(step) : static_cast<int64_t>(step);
    return tavrin::Tensor<float>({1}, {sigmas[static_cast<size_t>(index)]});
}

tavrin::Tensor<float> diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& condition,
                                        const tavrin::Tensor<float>* concat_override,
                                        const std::vector<int>* skip_layers,
                                        const std::vector<tavrin::Tensor<float>>* ref_override, bool negative) {
    DiffusionParams params;
    params.x = ctx.model_input;
    params.timesteps = ctx.timesteps;
    params.context = or_null(condition.c_crossattn);
    params.c_concat = concat_override != nullptr ? concat_override : or_null(condition.c_concat);
    params.y = or_null(condition.c_vector);
    if (ref_override != nullptr) {
        params.ref_latents = ref_override;
    } else if (!condition.ref_latents.empty()) {
        params.ref_latents = &condition.ref_latents;
    } else {
        params.ref_latents = ctx.request_ref_latents;
    }
    params.ref_latents_enabled = ctx.ref_image_params.pass_to_dit;
    params.ref_index_mode = static_cast<tavrin::rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    params.force_ref_timestep_zero = ctx.ref_image_params.force_ref_timestep_zero;
    // A ControlNet of the run steers each pass with controls of the pass's own latent and condition.
    if (ctx.controls != nullptr && ctx.control_hint != nullptr) {
        ctx.engine->compute_sample_controls(*ctx.control_hint, *ctx.model_input, *ctx.timesteps, condition.c_crossattn,
                                            condition.c_vector, *ctx.controls);
    }
    DiffusionCallInputs in = evaluation_inputs(ctx);
    in.condition = &condition;
    in.negative = negative;
    in.skip_layers = skip_layers;
    in.controls = ctx.controls;
    const TavrinGGML::ImagePromptTokens& image_prompt = ctx.engine->ip_adapter_tokens();
    in.image_prompt_tokens = or_null(negative ? image_prompt.uncond : image_prompt.cond);
    in.image_prompt_strength = image_prompt.strength;
    return run_pass(ctx, in, params);
}

tavrin::Tensor<float> concat_batch_outputs(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    if (a.empty() || b.empty() || a.dim() != b.dim()) {
        return {};
    }
    try {
        if (a.dim() == 1) {
            if (a.numel() != b.numel()) {
                return {};
            }
            tavrin::Tensor<float> joined = tavrin::ops::concat(a, b, 0);
            joined.reshape({a.numel(), 2});
            return joined;
        }
        const size_t last = static_cast<size_t>(a.dim() - 1);
        for (size_t d = 0; d < last; ++d) {
            if (a.shape()[d] != b.shape()[d]) {
                return {};
            }
        }
        return tavrin::ops::concat(a, b, last);
    } catch (const std::exception&) {
        return {};
    }
}

tavrin::Tensor<float> batched_diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& cond,
                                                const tavrin::Tensor<float>* concat_override,
                                                const TavrinCondition& uncond) {
    const tavrin::Tensor<float>& cond_concat = concat_override != nullptr ? *concat_override : cond.c_concat;
    // A context of [hidden, tokens] gets its batch dimension first, so the two join as a batch of
    // two rather than as one longer token sequence.
    auto batchable = [](tavrin::Tensor<float> t) {
        if (t.dim() == 2) {
            t.unsqueeze(2);
        }
        return t;
    };
    const tavrin::Tensor<float> context =
        concat_batch_outputs(batchable(cond.c_crossattn), batchable(uncond.c_crossattn));
    const tavrin::Tensor<float> pooled = concat_batch_outputs(cond.c_vector, uncond.c_vector);
    const tavrin::Tensor<float> concat = concat_batch_outputs(cond_concat, uncond.c_concat);
    if ((!cond.c_crossattn.empty() && context.empty()) ||
        ((!cond.c_vector.empty() || !uncond.c_vector.empty()) && pooled.empty()) ||
        ((!cond_concat.empty() || !uncond.c_concat.empty()) && concat.empty())) {
        return {};
    }
    std::vector<tavrin::Tensor<float>> batched_controls;
    const tavrin::Tensor<float>& x = *ctx.model_input;
    tavrin::Tensor<float> batched_x;
    try {
        batched_x = tavrin::ops::concat(x, x, static_cast<size_t>(x.dim() - 1));
    } catch (const std::exception&) {
        return {};
    }
    // The ControlNet sees the same batch of two as the network: each half gets its own controls.
    if (ctx.control_hint != nullptr) {
        ctx.engine->compute_sample_controls(*ctx.control_hint, batched_x, *ctx.timesteps, context, pooled,
                                            batched_controls);
    }
    DiffusionParams params;
    params.x = &batched_x;
    params.timesteps = ctx.timesteps;
    params.context = or_null(context);
    params.c_concat = or_null(concat);
    params.y = or_null(pooled);
    params.ref_latents = nullptr;
    params.ref_latents_enabled = ctx.ref_image_params.pass_to_dit;
    params.ref_index_mode = static_cast<tavrin::rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    params.force_ref_timestep_zero = ctx.ref_image_params.force_ref_timestep_zero;
    DiffusionCallInputs in = evaluation_inputs(ctx);
    in.batched_pair = true;
    in.controls = &batched_controls;
    const tavrin::Tensor<float> out = run_pass(ctx, in, params);
    if (out.empty()) {
        LOG_ERROR("batched diffusion model compute failed");
    }
    return out;
}
