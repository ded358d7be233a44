#include "pipeline/diffusion_forward.h"

#include <exception>

#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "pipeline/diffusion_engine.h"

namespace {

// A default family record of the given variant index.
DiffusionExtra make_extra(size_t index) {
    switch (index) {
        case 1:
            return UNetExtra{};
        case 2:
            return MMDiTExtra{};
        case 3:
            return FluxExtra{};
        case 4:
            return Flux3Extra{};
        case 5:
            return AnimaExtra{};
        case 6:
            return QwenImage21Extra{};
        case 7:
            return WanExtra{};
        case 8:
            return HiDreamO1Extra{};
        case 9:
            return LTXAVExtra{};
        case 10:
            return MiniMaxH3Extra{};
        case 11:
            return MiniT2IExtra{};
        case 12:
            return SenseNovaU1Extra{};
        case 13:
            return HunyuanVideoExtra{};
        case 14:
            return LLaDAImageExtra{};
        case 15:
            return MingImageExtra{};
        default:
            return std::monostate{};
    }
}

const tavrin::Tensor<float>* or_null(const tavrin::Tensor<float>& t) {
    return t.empty() ? nullptr : &t;
}

}  // namespace

size_t diffusion_extra_index(TavrinVersion v) {
    if (v >= VERSION_SD1 && v <= VERSION_SDXL_SSD1B) {
        return 1;
    }
    switch (v) {
        case VERSION_SD3:
        case VERSION_MOSS_IMAGE:
            return 2;
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROL:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
            return 3;
        case VERSION_FLUX3_IMAGE_KLEIN:
            return 4;
        case VERSION_ANIMA:
            return 5;
        case VERSION_QWEN_IMAGE_2_1:
            return 6;
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
            return 7;
        case VERSION_HIDREAM_O1:
            return 8;
        case VERSION_LTXAV:
            return 9;
        case VERSION_MINIMAX_H3:
            return 10;
        case VERSION_MINIT2I:
            return 11;
        case VERSION_SENSENOVA_U1_5:
            return 12;
        case VERSION_HUNYUAN_VIDEO:
            return 13;
        case VERSION_LLADA_IMAGE:
            return 14;
        case VERSION_MING_IMAGE:
            return 15;
        default:
            return 0;
    }
}

tavrin::Tensor<float> diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& condition,
                                        const tavrin::Tensor<float>* concat_override,
                                        const std::vector<int>* skip_layers,
                                        const std::vector<tavrin::Tensor<float>>* ref_override, bool negative) {
    const TavrinGGML& engine = *ctx.engine;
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
    params.ref_index_mode = static_cast<Rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    params.extra = make_extra(diffusion_extra_index(engine.version));
    if (auto* unet = std::get_if<UNetExtra>(&params.extra)) {
        const tavrin::Tensor<float>& x = *ctx.model_input;
        const bool motion = engine.model_config != nullptr && engine.model_config->motion_module_loaded;
        unet->num_video_frames = motion && x.dim() >= 4 && x.shape()[3] >= 2 ? static_cast<int>(x.shape()[3]) : -1;
        if (ctx.controls != nullptr && ctx.control_hint != nullptr) {
            ctx.engine->compute_sample_controls(*ctx.control_hint, *ctx.model_input, *ctx.timesteps,
                                                condition.c_crossattn, condition.c_vector, *ctx.controls);
        }
        unet->controls = ctx.controls;
        unet->control_strength = ctx.control_strength;
        unet->ip_adapter_tokens = or_null(negative ? engine.ip_adapter_uncond_tokens : engine.ip_adapter_cond_tokens);
        unet->ip_adapter_strength = unet->ip_adapter_tokens != nullptr ? engine.ip_adapter_strength : 1.0f;
    } else if (auto* mmdit = std::get_if<MMDiTExtra>(&params.extra)) {
        mmdit->skip_layers = skip_layers;
    }
    if (ctx.runner == nullptr) {
        return {};
    }
    return ctx.runner->compute(engine.n_threads, params);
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
    const TavrinGGML& engine = *ctx.engine;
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
    params.ref_index_mode = static_cast<Rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    UNetExtra extra;
    extra.num_video_frames = 1;
    extra.controls = &batched_controls;
    extra.control_strength = ctx.control_strength;
    extra.ip_adapter_tokens = nullptr;
    extra.ip_adapter_strength = 1.0f;
    params.extra = extra;
    if (ctx.runner == nullptr) {
        return {};
    }
    tavrin::Tensor<float> out = ctx.runner->compute(engine.n_threads, params);
    if (out.empty()) {
        LOG_ERROR("batched diffusion model compute failed");
    }
    return out;
}
