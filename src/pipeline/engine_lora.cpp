// LoRA application of a request. The LoRA runners and the merged application live with the LoRA
// subsystem, which is not part of this build: a request that names LoRAs is refused with a clear
// error, and one without LoRAs leaves the weights as they are.
#include "core/log.h"
#include "pipeline/diffusion_engine.h"

std::string TavrinGGML::lora_log_id(const ModelManager::LoraSpec& spec) {
    return spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
}

bool TavrinGGML::apply_loras(const tavrin_lora_t* loras, uint32_t count) {
    std::vector<ModelManager::LoraSpec> specs;
    if (loras == nullptr && count > 0) {
        LOG_WARN("the request names %u LoRAs but gives no list; ignoring them", count);
        count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ModelManager::LoraSpec spec;
        spec.path = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier = loras[i].multiplier;
        spec.is_high_noise = loras[i].is_high_noise;
        LOG_VERBOSE("lora %s:%.2f", lora_log_id(spec).c_str(), spec.multiplier);
        specs.push_back(std::move(spec));
    }
    end_runners();
    clear_lora_adapters();
    if (!specs.empty()) {
        LOG_ERROR("cannot apply %zu LoRA%s: LoRA support is not built in this version", specs.size(),
                  specs.size() == 1 ? "" : "s");
        if (conditioning_cache != nullptr) {
            conditioning_cache->clear();
        }
        runtime_loras.clear();
        return false;
    }
    if (!applied_loras.empty() && conditioning_cache != nullptr) {
        conditioning_cache->clear();
    }
    runtime_loras.clear();
    applied_loras.clear();
    return true;
}

void TavrinGGML::lora_stat() {
    // Run-time LoRA runners come with the LoRA subsystem; there is nothing to report without them.
}
