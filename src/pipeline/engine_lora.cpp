// LoRA application of a request. Two modes, fixed when the weights are configured
// (configure_weight_loading): merged, where the model manager adds the LoRA differences into the
// weights as it prepares them, and run time, where the conditioner, the diffusion runners and the
// autoencoder get a MultiLoraAdapter that adds the LoRA branches while their graphs are built.
//
// Between requests the engine keeps the last applied list (applied_loras), the loaded run-time
// LoRA runners (runtime_loras, reused per module and source) and the conditioning cache, which is
// emptied whenever the list changes in a way that changes the weights.
//
// A LoRA a request names must take effect: a file that cannot be registered or loaded, or a
// non-finite strength, fails the request with an error instead of generating without it. A failure
// leaves no adapter attached, no LoRA configured in the manager and the conditioning cache empty,
// so the next request starts from the plain weights.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "ggml.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_adapter.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"

namespace {

using LoraSpec = ModelManager::LoraSpec;
using LoraFilter = std::function<bool(const std::string&)>;

// Two specs load the same tensors when they name the same catalog entry at the same revision under
// the same prefix.
bool same_source(const LoraSpec& a, const LoraSpec& b) {
    return a.file_id == b.file_id && a.revision == b.revision && a.tensor_prefix == b.tensor_prefix;
}

// Lists that change the weights alike: the same sources with the same strengths and targets, in
// the same order (the path is not compared; the file id and revision stand for it).
bool same_lora_list(const std::vector<LoraSpec>& a, const std::vector<LoraSpec>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_source(a[i], b[i]) || a[i].multiplier != b[i].multiplier ||
            a[i].is_high_noise != b[i].is_high_noise) {
            return false;
        }
    }
    return true;
}

// Whether a LoRA holds a factor (or a full difference) for one of the registered weights: a tensor
// "lora." + weight name + "." + one of the suffixes that every LoRA kind carries.
bool lora_targets_model_tensors(const LoraModel& lora, const std::set<std::string>& model_names) {
    static const char* const kSuffixes[] = {".lora_down", ".lora_up", ".diff", ".hada_w1_b", ".lokr_w1", ".lokr_w1_a"};
    for (const std::string& name : lora.tensor_names()) {
        if (name.rfind("lora.", 0) != 0) {
            continue;
        }
        for (const char* suffix : kSuffixes) {
            const size_t n = std::char_traits<char>::length(suffix);
            if (name.size() > 5 + n && name.compare(name.size() - n, n, suffix) == 0 &&
                model_names.count(name.substr(5, name.size() - 5 - n)) != 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string TavrinGGML::lora_log_id(const ModelManager::LoraSpec& spec) {
    return spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
}

bool TavrinGGML::apply_loras(const tavrin_lora_t* loras, uint32_t count) {
    // The request's list. Its entries are required: a LoRA that cannot be used fails the request.
    std::vector<LoraSpec> specs;
    bool valid = true;
    if (loras == nullptr && count > 0) {
        LOG_ERROR("the request names %u LoRAs but gives no list", count);
        valid = false;
        count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        LoraSpec spec;
        spec.path = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier = loras[i].multiplier;
        spec.is_high_noise = loras[i].is_high_noise;
        spec.required = true;
        LOG_VERBOSE("lora %s:%.2f", lora_log_id(spec).c_str(), static_cast<double>(spec.multiplier));
        if (spec.path.empty()) {
            LOG_ERROR("LoRA %u of the request has no path", i);
            valid = false;
        } else if (!std::isfinite(spec.multiplier)) {
            LOG_ERROR("LoRA '%s' has a non-finite multiplier", lora_log_id(spec).c_str());
            valid = false;
        } else if (spec.is_high_noise && high_noise_diffusion_runner == nullptr) {
            // Its tensors are named for a network this model does not have, in either mode.
            LOG_ERROR("lora '%s' targets the high-noise diffusion model, but it is not loaded",
                      lora_log_id(spec).c_str());
            valid = false;
        }
        specs.push_back(std::move(spec));
    }
    // Generation extensions (PhotoMaker's LoRA, under a tensor prefix) add theirs here once they
    // are part of the build.

    // Nothing may hold weights or adapters while the configuration changes.
    const int64_t start_ms = ggml_time_ms();
    end_runners();
    clear_lora_adapters();

    // Leaves the plain weights: no adapter, no merged LoRA, no condition made with the old ones.
    auto fail = [this](bool drop_runners) {
        if (conditioning_cache != nullptr) {
            conditioning_cache->clear();
        }
        clear_lora_adapters();
        if (drop_runners) {
            runtime_loras.clear();
        }
        if (model_manager != nullptr) {
            model_manager->set_loras({}, version);
        }
        applied_loras.clear();
        return false;
    };
    if (!valid) {
        return fail(false);
    }

    // Registration in the manager's catalog fills the file ids and revisions. A file that
    // cannot be registered is dropped by the manager; here that fails the request.
    if (model_manager != nullptr) {
        std::vector<LoraSpec> registered = specs;
        for (LoraSpec& spec : registered) {
            spec.required = false;  // so that every unusable file is named, not only the first
        }
        if (!model_manager->prepare_lora_sources(registered)) {
            LOG_ERROR("cannot register the request's LoRA files");
            return fail(false);
        }
        bool all = true;
        size_t next = 0;
        std::vector<LoraSpec> kept;
        for (const LoraSpec& spec : specs) {
            if (next < registered.size() && registered[next].path == spec.path &&
                registered[next].is_high_noise == spec.is_high_noise) {
                kept.push_back(registered[next++]);
                kept.back().required = spec.required;
            } else if (spec.required) {
                LOG_ERROR("cannot use LoRA '%s': the file is missing or is not a readable model file",
                          lora_log_id(spec).c_str());
                all = false;
            }
        }
        if (!all) {
            return fail(false);
        }
        specs = std::move(kept);
    }

    // Conditions made with other LoRAs are stale.
    if (!same_lora_list(specs, applied_loras) && conditioning_cache != nullptr) {
        conditioning_cache->clear();
    }

    // Run-time runners of sources no longer requested go.
    std::vector<RuntimeLora> kept_runners;
    for (RuntimeLora& entry : runtime_loras) {
        for (const LoraSpec& spec : specs) {
            if (same_source(entry.spec, spec)) {
                kept_runners.push_back(std::move(entry));
                break;
            }
        }
    }
    runtime_loras = std::move(kept_runners);

    const bool ok = apply_loras_immediately_mode ? apply_loras_immediately(specs) : apply_loras_at_runtime(specs);
    if (!ok) {
        return fail(true);
    }

    // The catalog now holds the LoRA files; the next refresh compares with this revision.
    if (model_manager != nullptr) {
        runner_sources.catalog_revision = model_manager->loader.generation();
    }
    if (!specs.empty()) {
        LOG_INFO("apply_loras completed, taking %.2fs", static_cast<double>(ggml_time_ms() - start_ms) / 1000.0);
    }
    applied_loras = std::move(specs);
    return true;
}

bool TavrinGGML::apply_loras_immediately(const std::vector<ModelManager::LoraSpec>& specs) {
    if (model_manager == nullptr) {
        if (specs.empty()) {
            return true;  // nothing to merge, nothing merged before
        }
        LOG_WARN("model manager is not available for immediate lora");
        return false;
    }
    clear_lora_adapters();
    runtime_loras.clear();
    if (!specs.empty()) {
        LOG_INFO("apply lora immediately");
    }
    // Nothing is merged yet: the manager merges the list into each weight as it prepares it.
    return model_manager->set_loras(specs, version);
}

bool TavrinGGML::apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& specs) {
    if (model_manager != nullptr && !model_manager->set_loras({}, version)) {
        return false;
    }
    clear_lora_adapters();
    if (specs.empty()) {
        runtime_loras.clear();
        return true;
    }
    bool ok = true;
    std::vector<RuntimeLora> next;
    const std::set<std::string> names =
        model_manager != nullptr ? model_manager->tensor_names() : std::set<std::string>{};
    LOG_INFO("apply lora at runtime");

    if (conditioner != nullptr) {
        auto models =
            load_runtime_loras_for_module(specs, names, TavrinBackendModule::te, is_cond_stage_model_name, ok, next);
        if (!models.empty()) {
            conditioner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::move(models)));
        }
    }

    if (diffusion_runner != nullptr) {
        auto models = load_runtime_loras_for_module(specs, names, TavrinBackendModule::diffusion,
                                                    is_diffusion_model_name, ok, next);
        std::vector<std::shared_ptr<LoraModel>> main_list;
        std::vector<std::shared_ptr<LoraModel>> high_noise_list;
        for (const auto& lora : models) {
            bool for_high_noise = false;
            bool for_main = false;
            for (const std::string& name : lora->tensor_names()) {
                if (is_high_noise_diffusion_model_name(name)) {
                    for_high_noise = true;
                } else if (is_diffusion_model_name(name)) {
                    for_main = true;
                }
            }
            const bool matches = lora_targets_model_tensors(*lora, names);
            if (!for_main && !for_high_noise) {
                LOG_ERROR(
                    "lora '%s' loaded %zu diffusion tensors, but none match the loaded diffusion model tensor names",
                    lora->lora_id.c_str(), lora->tensor_count());
                ok = false;
            } else if (for_high_noise && high_noise_diffusion_runner == nullptr) {
                LOG_ERROR("lora '%s' targets the high-noise diffusion model, but it is not loaded",
                          lora->lora_id.c_str());
                ok = false;
            } else if (!matches) {
                LOG_ERROR(
                    "lora '%s' loaded %zu diffusion tensors, but none match the loaded diffusion model tensor names",
                    lora->lora_id.c_str(), lora->tensor_count());
                ok = false;
            } else {
                if (for_main) {
                    main_list.push_back(lora);
                }
                if (for_high_noise) {
                    high_noise_list.push_back(lora);
                }
            }
        }
        if (!main_list.empty()) {
            diffusion_runner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::move(main_list)));
        }
        if (!high_noise_list.empty() && high_noise_diffusion_runner != nullptr) {
            high_noise_diffusion_runner->set_weight_adapter(
                std::make_shared<MultiLoraAdapter>(std::move(high_noise_list)));
        }
    }

    if (vae_runner != nullptr) {
        auto models =
            load_runtime_loras_for_module(specs, names, TavrinBackendModule::vae, is_first_stage_model_name, ok, next);
        if (!models.empty()) {
            vae_runner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::move(models)));
        }
    }

    // Like a merged LoRA that changes no weight: worth a warning, not a failure.
    for (const LoraSpec& spec : specs) {
        bool used = false;
        for (const RuntimeLora& entry : next) {
            used = used || same_source(entry.spec, spec);
        }
        if (!used) {
            LOG_WARN("LoRA '%s' holds no tensor for the text encoders, the diffusion model or the autoencoder",
                     lora_log_id(spec).c_str());
        }
    }
    runtime_loras = std::move(next);
    return ok;
}

std::vector<std::shared_ptr<LoraModel>> TavrinGGML::load_runtime_loras_for_module(
    const std::vector<ModelManager::LoraSpec>& specs, const std::set<std::string>& model_names,
    TavrinBackendModule module, const std::function<bool(const std::string&)>& filter, bool& ok,
    std::vector<RuntimeLora>& next) {
    std::vector<std::shared_ptr<LoraModel>> result;
    for (const LoraSpec& spec : specs) {
        std::shared_ptr<LoraModel> lora;
        for (RuntimeLora& entry : runtime_loras) {
            if (entry.model != nullptr && entry.module == module && same_source(entry.spec, spec)) {
                lora = std::move(entry.model);
                break;
            }
        }
        if (lora == nullptr) {
            lora = load_lora_model(spec, module, filter);
        }
        if (lora == nullptr) {
            if (spec.required) {
                LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                ok = false;
            }
            continue;
        }
        if (lora->tensor_count() == 0) {
            continue;  // nothing of this LoRA is for this module
        }
        lora->map_fused_tensor_names(model_names);
        lora->multiplier = spec.multiplier;
        next.push_back(RuntimeLora{spec, module, lora});
        result.push_back(std::move(lora));
    }
    return result;
}

std::shared_ptr<LoraModel> TavrinGGML::load_lora_model(const ModelManager::LoraSpec& spec, TavrinBackendModule module,
                                                       const std::function<bool(const std::string&)>& filter) {
    ggml_backend_t runtime = backend_for(module);
    ggml_backend_t params = params_backend_for(module);
    if (runtime == nullptr || params == nullptr) {
        return nullptr;
    }
    if (spec.is_high_noise) {
        LOG_VERBOSE("high noise lora: %s", spec.path.c_str());
    }
    const ModelManager::ResidencyMode residency = backend_manager.params_backend_is_disk(module)
                                                      ? ModelManager::RESIDENCY_DISK
                                                      : ModelManager::RESIDENCY_RESIDENT;
    auto lora = std::make_shared<LoraModel>(lora_log_id(spec), runtime, params, model_manager, spec.file_id, version,
                                            residency, backend_manager.params_backend_follows_runtime(module));
    LoraFilter effective = filter;
    if (!spec.tensor_prefix.empty()) {
        effective = [prefix = spec.tensor_prefix, filter](const std::string& name) {
            return name.rfind(prefix, 0) == 0 && (!filter || filter(name));
        };
    }
    if (!lora->init_params(n_threads, effective)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    lora->multiplier = spec.multiplier;
    return lora;
}

void TavrinGGML::lora_stat() {
    if (!runtime_loras.empty()) {
        LOG_INFO("runtime_lora_models:");
        for (const RuntimeLora& entry : runtime_loras) {
            if (entry.model != nullptr) {
                entry.model->log_apply_stats(false);
            }
        }
    }
    // Merged LoRAs are counted by the manager as it merges them.
    if (apply_loras_immediately_mode && !applied_loras.empty() && model_manager != nullptr) {
        model_manager->report_lora_application();
    }
}
