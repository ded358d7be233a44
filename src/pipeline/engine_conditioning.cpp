// Prompt conditioning through the engine's conditioning cache, and the per-request inputs of the
// image-conditioning extensions: the IP-Adapter's image-prompt tokens (conditional and
// unconditional, kept for the request); PhotoMaker and PuLID come with their subsystem and their
// extension list is always empty in this build.
#include "core/base/log.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "pipeline/diffusion_engine.h"

TavrinCondition TavrinGGML::get_learned_condition(const ConditionerParams& params) {
    if (runners_.conditioner() == nullptr) {
        return {};
    }
    if (conditioning_cache_ == nullptr || conditioning_cache_->capacity() == 0 || params.capture != nullptr) {
        return runners_.conditioner()->get_learned_condition(n_threads_, params);
    }
    if (std::optional<TavrinCondition> hit = conditioning_cache_->find(params)) {
        LOG_INFO("conditioning cache hit");
        return std::move(*hit);
    }
    TavrinCondition condition = runners_.conditioner()->get_learned_condition(n_threads_, params);
    if (condition.empty()) {
        return condition;
    }
    conditioning_cache_->store(params, condition);
    LOG_VERBOSE("conditioning cache stored (%zu/%zu)", conditioning_cache_->size(), conditioning_cache_->capacity());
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
    ip_adapter_tokens_.cond = {};
    ip_adapter_tokens_.uncond = {};
    ip_adapter_tokens_.strength = strength;
    auto* adapter = dynamic_cast<IPAdapter::IPAdapterRunner*>(runners_.ip_adapter().get());
    auto* vision = dynamic_cast<FrozenCLIPVisionEmbedder*>(runners_.clip_vision().get());
    if (adapter == nullptr || vision == nullptr || image.data == nullptr) {
        return;
    }
    const tavrin::Tensor<float> pixels =
        clip_preprocess(image.data, image.width, image.height, image.channel, vision->config().image_size);
    if (pixels.empty()) {
        LOG_ERROR("IP-Adapter: the reference image cannot be used");
        return;
    }
    // Plain adapters take the pooled projection of the last layer, plus adapters the hidden states
    // of the next-to-last layer.
    const bool plus = adapter->is_plus();
    const bool pooled = !plus;
    const int clip_skip = plus ? 2 : -1;
    const tavrin::Tensor<float> features = vision->compute(n_threads_, pixels, pooled, clip_skip);
    if (features.empty()) {
        LOG_ERROR("clip_vision compute failed");
        return;
    }
    // The unconditional side: zeros of the features' shape for plain adapters; for plus adapters
    // the hidden states of an all-zero image, as the adapters were trained and as diffusers runs them.
    tavrin::Tensor<float> uncond_features(features.shape());
    if (plus) {
        uncond_features = vision->compute(n_threads_, tavrin::Tensor<float>(pixels.shape()), pooled, clip_skip);
        if (uncond_features.empty()) {
            LOG_ERROR("clip_vision compute failed");
            return;
        }
    }
    tavrin::Tensor<float> cond = adapter->compute(n_threads_, features);
    if (cond.empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return;
    }
    tavrin::Tensor<float> uncond = adapter->compute(n_threads_, uncond_features);
    if (uncond.empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        return;
    }
    ip_adapter_tokens_.cond = std::move(cond);
    ip_adapter_tokens_.uncond = std::move(uncond);
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f", (long long)ip_adapter_tokens_.cond.shape()[1], strength);
}
