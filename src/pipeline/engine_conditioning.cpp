// Prompt conditioning through the engine's conditioning cache, and the per-request inputs of the
// image-conditioning extensions (PhotoMaker, PuLID, IP-Adapter), which come with their subsystem:
// in this build their runners never exist, so a request's extension state is always empty.
#include "core/log.h"
#include "pipeline/diffusion_engine.h"

TavrinCondition TavrinGGML::get_learned_condition(const ConditionerParams& params) {
    if (conditioner == nullptr) {
        return {};
    }
    if (conditioning_cache == nullptr || conditioning_cache->capacity() == 0 || params.capture != nullptr) {
        return conditioner->get_learned_condition(n_threads, params);
    }
    if (std::optional<TavrinCondition> hit = conditioning_cache->find(params)) {
        LOG_INFO("conditioning cache hit");
        return std::move(*hit);
    }
    TavrinCondition condition = conditioner->get_learned_condition(n_threads, params);
    if (condition.empty()) {
        return condition;
    }
    conditioning_cache->store(params, condition);
    LOG_VERBOSE("conditioning cache stored (%zu/%zu)", conditioning_cache->size(), conditioning_cache->capacity());
    return condition;
}

void TavrinGGML::reset_generation_extensions() {
    // No generation extension is built in this version: the list is always empty.
}

void TavrinGGML::prepare_generation_extensions(const tavrin_pm_params_t&, const tavrin_pulid_params_t&,
                                               ConditionerParams&, int) {
    reset_generation_extensions();
}

void TavrinGGML::compute_ip_adapter_tokens(const tavrin_image_t& image, float strength) {
    ip_adapter_cond_tokens = {};
    ip_adapter_uncond_tokens = {};
    ip_adapter_strength = strength;
    if (ip_adapter_runner == nullptr || clip_vision_runner == nullptr || image.data == nullptr) {
        return;
    }
    // An IP-Adapter runner exists only with the image-conditioning extensions, which are not part
    // of this build (the builder refuses an IP-Adapter file).
}
