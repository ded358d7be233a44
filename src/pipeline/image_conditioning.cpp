// The conditioning stage of the image pipeline: the prompt, the negative prompt and the
// image-guidance prompt become the three conditions of every sampling run of the request.
#include <cmath>

#include "core/base/clock.h"
#include "conditioning/sensenova_conditioner.h"
#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"
#include "pipeline/request.h"

namespace tavrin::pipeline {

namespace {

// std::isfinite rejects NaN and both infinities. An empty tensor passes, so callers need not test
// whether an optional part is present.
bool all_finite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Fills the slot only when it is empty, so a concat latent the condition already carries is kept.
// With pass_to_dit off nothing is attached at all.
void apply_concat(TavrinCondition& c, const tavrin::Tensor<float>& latent, const RefImageParams& ref) {
    if (c.c_concat.empty() && ref.pass_to_dit) {
        c.c_concat = latent;
    }
}

// Ends the conditioner's compute state when the stage returns.
class ConditionerEnd {
public:
    explicit ConditionerEnd(TavrinGGML* engine) : engine_(engine) {}
    // The conditioner can be null here, because a request with external rows may run in a context
    // without a text encoder.
    ~ConditionerEnd() {
        if (engine_->runners().conditioner() != nullptr) {
            engine_->runners().conditioner()->runner_end();
        }
    }
    ConditionerEnd(const ConditionerEnd&) = delete;
    ConditionerEnd& operator=(const ConditionerEnd&) = delete;

private:
    TavrinGGML* engine_;
};

}  // namespace

// Run on each condition before sampling, because a single NaN spreads through the network's
// arithmetic into the latent and would show up only after the whole run. It stops at the first bad
// tensor and names it in the log.
bool check_conditioning_finite(const char* label, const TavrinCondition& c) {
    if (!all_finite(c.c_crossattn)) {
        LOG_ERROR("%s conditioning crossattn contains nonfinite values; generation stopped", label);
        return false;
    }
    if (!all_finite(c.c_vector)) {
        LOG_ERROR("%s conditioning vector contains nonfinite values; generation stopped", label);
        return false;
    }
    for (size_t i = 0; i < c.ref_latents.size(); ++i) {
        if (!all_finite(c.ref_latents[i])) {
            LOG_ERROR("%s conditioning reference latent %d contains nonfinite values; generation stopped", label,
                      static_cast<int>(i));
            return false;
        }
    }
    for (size_t i = 0; i < c.extra_c_crossattns.size(); ++i) {
        if (!all_finite(c.extra_c_crossattns[i])) {
            LOG_ERROR("%s conditioning extra crossattn %d contains nonfinite values; generation stopped", label,
                      static_cast<int>(i));
            return false;
        }
    }
    return true;
}

// One parameter block, cp, serves up to three encodings, and each step changes it for its own
// text. The order prompt, negative, image guidance therefore matters: later steps reuse fields set
// earlier, and some take their shapes or tensors from the conditions already built.
std::optional<ImageConditions> prepare_conditioning(TavrinGGML* engine, const tavrin_img_gen_params_t& params,
                                                    GenerationRequest& request, const SamplePlan& plan,
                                                    PreparedLatents& latents, const RefImageParams& ref_params,
                                                    const TavrinCondition* external_cond,
                                                    const TavrinCondition* external_uncond) {
    ConditionerEnd end(engine);
    const ModelVersionTraits& row = version_traits(engine->version());
    // A text encoder is needed only when no external rows replace it; past this check, a null
    // external_cond implies a loaded conditioner.
    if (engine->runners().conditioner() == nullptr && external_cond == nullptr) {
        REFUSE(TAVRIN_STATUS_MISSING_COMPONENT,
               "this context loaded no text encoder, so it can only run selected media-head conditioning rows");
        return std::nullopt;
    }
    ConditionerParams cp;
    cp.text = request.prompt;
    cp.clip_skip = request.clip_skip;
    cp.width = request.width;
    cp.height = request.height;
    cp.zero_out_masked = false;
    // Points at the prepared images without copying them, so `latents` must stay alive through the
    // encodings below. Null means that the text encoder sees no references.
    cp.ref_images = ref_params.pass_to_vlm ? &latents.ref_images : nullptr;
    cp.ref_image_params = ref_params;
    engine->prepare_generation_extensions(request.pm_params, request.pulid_params, cp, plan.total_steps);
    engine->compute_ip_adapter_tokens(params.ip_adapter_image, params.ip_adapter_strength);
    const int64_t start = tavrin::now_ms();

    ImageConditions out;
    out.cond = external_cond != nullptr ? *external_cond : engine->get_learned_condition(cp);
    if (out.cond.empty()) {
        LOG_ERROR("failed to encode prompt");
        return std::nullopt;
    }
    if (!check_conditioning_finite("prompt", out.cond)) {
        return std::nullopt;
    }
    apply_concat(out.cond, latents.concat_latent, ref_params);

    // True only when image guidance is on, the request has reference images and the model edits by
    // reference. It then forces a separate encoding for image guidance below.
    const bool edit = request.use_img_uncond && !latents.ref_images.empty() && row.image.reference_edit;
    // SDXL's CLIP conditioner gives an empty negative prompt as zeros.
    const bool zero_negative = row.image.empty_negative_zeros && request.negative_prompt.empty();
    const NegativeCondition negative = row.image.negative;
    // One negative condition serves both the main and the high-noise pass, so either flag alone is
    // enough to build it.
    const bool need_uncond = request.use_uncond || request.use_high_noise_uncond;

    if (need_uncond) {
        if (external_cond != nullptr) {
            // There is no fallback to the text encoder on the external route: missing negative
            // rows end the stage even if a conditioner is loaded.
            if (external_uncond == nullptr || external_uncond->empty()) {
                LOG_ERROR("external conditioning supplied no negative rows for this guidance scale");
                return std::nullopt;
            }
            out.uncond = *external_uncond;
        } else if (negative == NegativeCondition::minit2i) {
            // Reuses the prompt's text context and gives only the vector a fresh tensor of the
            // same shape, so no second encoding is run.
            out.uncond.c_crossattn = out.cond.c_crossattn;
            out.uncond.c_vector = tavrin::Tensor<float>(out.cond.c_vector.shape());
        } else if (negative == NegativeCondition::ideogram4) {
            // This negative carries no text context, only a vector with the single value 1.
            out.uncond.c_vector = tavrin::Tensor<float>::from_values({1.0f});
        } else if (negative == NegativeCondition::zeros) {
            // Shapes are taken from the prompt's condition, so the negative matches it in length
            // and in the number of extra contexts.
            out.uncond.c_crossattn = tavrin::Tensor<float>(out.cond.c_crossattn.shape());
            for (const auto& extra : out.cond.extra_c_crossattns) {
                out.uncond.extra_c_crossattns.emplace_back(extra.shape());
            }
        } else if (negative == NegativeCondition::sensenova_u1) {
            // SenseNova U1.5 encodes its negative with a template of its own (the user turn and
            // "<img>", no system turn, no reasoning block).
            const auto& conditioner = engine->runners().conditioner();
            out.uncond = conditioner != nullptr ? conditioner->encode_negative_template(request.negative_prompt)
                                                : TavrinCondition();
            if (out.uncond.empty()) {
                LOG_ERROR("failed to encode negative prompt");
                return std::nullopt;
            }
        } else {
            // Every other conditioner encodes the negative prompt.
            cp.text = request.negative_prompt;
            cp.zero_out_masked = zero_negative;
            if (negative == NegativeCondition::prompt_without_references) {
                // The prompt's encoding is already done, so dropping the references here affects
                // the negative alone.
                cp.ref_images = nullptr;
            }
            out.uncond = engine->get_learned_condition(cp);
            if (out.uncond.empty()) {
                LOG_ERROR("failed to encode negative prompt");
                return std::nullopt;
            }
        }
        apply_concat(out.uncond, latents.concat_latent, ref_params);
        if (!check_conditioning_finite("negative prompt", out.uncond)) {
            return std::nullopt;
        }
    }

    if (request.use_img_uncond) {
        // Encodes anew in two cases: no negative was built, or an edit needs one without its
        // reference images. With a negative built and no edit, the branch below reuses it and
        // saves an encoding.
        if (!need_uncond || edit) {
            cp.text = request.negative_prompt;
            cp.zero_out_masked = zero_negative;
            // Must outlive the encoding call, since cp keeps a pointer to it. That pointer dangles
            // once this block ends, so cp must not be used for another encoding after it.
            const std::vector<tavrin::Tensor<float>> no_images;
            if (edit) {
                cp.ref_images = &no_images;
            }
            if (external_cond != nullptr) {
                if (external_uncond == nullptr || external_uncond->empty()) {
                    // Only logs; img_cond stays empty and the shared check below ends the stage.
                    LOG_ERROR("external conditioning supplied no negative rows for image guidance");
                } else {
                    out.img_cond = *external_uncond;
                }
            } else {
                out.img_cond = engine->get_learned_condition(cp);
            }
            if (out.img_cond.empty()) {
                LOG_ERROR("failed to encode image guidance prompt");
                return std::nullopt;
            }
            apply_concat(out.img_cond, latents.uncond_concat_latent, ref_params);
        } else {
            // Text context and vector equal the negative's, and only the concat latent differs:
            // image guidance takes the unconditional one.
            out.img_cond.c_crossattn = out.uncond.c_crossattn;
            out.img_cond.c_vector = out.uncond.c_vector;
            out.img_cond.c_concat = latents.uncond_concat_latent;
        }
        if (!check_conditioning_finite("image guidance prompt", out.img_cond)) {
            return std::nullopt;
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", tavrin::seconds_since(start));
    return out;
}

}  // namespace tavrin::pipeline
