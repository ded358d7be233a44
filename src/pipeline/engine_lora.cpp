// The LoRA state of the engine (engine_lora.h): reading a request's list, registering its files,
// and applying it merged or as run-time adapters.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "extensions/generation_extension.h"
#include "ggml.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_adapter.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/engine_lora.h"
#include "pipeline/engine_placement.h"

namespace {

using LoraSpec = ModelManager::LoraSpec;

// Two specs load the same tensors when they name the same catalog entry at the same revision under
// the same prefix.
bool same_source(const LoraSpec& a, const LoraSpec& b) {
    // The multiplier is left out of the comparison: a run-time runner loaded at strength 0.8 still
    // serves a request for the same source at 0.5, and load_for_module writes the new strength
    // into it.
    return a.file_id == b.file_id && a.revision == b.revision && a.tensor_prefix == b.tensor_prefix;
}

// Lists that change the weights alike: the same sources with the same strengths and targets, in
// the same order (the path is not compared; the file id and revision stand for it).
bool same_lora_list(const std::vector<LoraSpec>& a, const std::vector<LoraSpec>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Entries are compared position by position, so [A, B] and [B, A] count as different lists. A
    // false difference only costs apply a cleared conditioning cache, while a false match would
    // keep stale conditions. The size check above keeps b[i] in range.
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
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test.
        if (name.rfind("lora.", 0) != 0) {
            continue;
        }
        for (const char* suffix : kSuffixes) {
            const size_t n = std::char_traits<char>::length(suffix);
            // With "lora.a.weight.lora_up" the suffix has n = 8 of 21 characters, so substr(5, 21
            // - 5 - 8) gives "a.weight", which is looked up among the model's names. Requiring
            // more than 5 + n characters keeps the subtractions from wrapping below zero and rules
            // out an empty weight name.
            if (name.size() > 5 + n && name.compare(name.size() - n, n, suffix) == 0 &&
                model_names.count(name.substr(5, name.size() - 5 - n)) != 0) {
                return true;
            }
        }
    }
    return false;
}

// The request's list; false (each reason logged) when an entry cannot be used. Its entries are
// required: a LoRA that cannot be used fails the request.
bool read_request(const tavrin_lora_t* loras, uint32_t count, bool has_high_noise, std::vector<LoraSpec>* specs) {
    bool valid = true;
    // A null list with a count of zero is a valid empty request. With a larger count, zeroing it
    // keeps the loop below from reading through the null pointer.
    if (loras == nullptr && count > 0) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "the request names %u LoRAs but gives no list", count);
        valid = false;
        count = 0;
    }
    // The loop goes on after a bad entry, so one request reports the faults of its whole list; the
    // else-if chain gives at most one reason per entry.
    for (uint32_t i = 0; i < count; ++i) {
        LoraSpec spec;
        // A std::string must not be built from a null pointer, so a null path becomes an empty one
        // and is refused by the check below.
        spec.path = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier = loras[i].multiplier;
        spec.is_high_noise = loras[i].is_high_noise;
        spec.required = true;
        LOG_VERBOSE("lora %s:%.2f", LoraState::log_id(spec).c_str(), static_cast<double>(spec.multiplier));
        if (spec.path.empty()) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "LoRA %u of the request has no path", i);
            valid = false;
        } else if (!std::isfinite(spec.multiplier)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "LoRA '%s' has a non-finite multiplier",
                   LoraState::log_id(spec).c_str());
            valid = false;
        } else if (spec.is_high_noise && !has_high_noise) {
            // Its tensors are named for a network this model does not have, in either mode.
            REFUSE(TAVRIN_STATUS_MISSING_COMPONENT,
                   "lora '%s' targets the high-noise diffusion model, but it is not loaded",
                   LoraState::log_id(spec).c_str());
            valid = false;
        }
        // A refused entry is appended too. That does no harm because apply tests the returned flag
        // before it registers or loads anything from the list.
        specs->push_back(std::move(spec));
    }
    return valid;
}

// A null runner or an empty list changes nothing here, not even an adapter attached earlier.
// Removing old adapters is therefore the job of detach_adapters, which has to run first.
void set_adapter(GGMLRunner* runner, std::vector<std::shared_ptr<LoraModel>> models) {
    if (runner != nullptr && !models.empty()) {
        runner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::move(models)));
    }
}

}  // namespace

std::string LoraState::log_id(const LoraSpec& spec) {
    return spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
}

// The conditioner is handled apart because the loop's list holds GGMLRunner pointers. Only the
// runners named in the targets are reached, so the caller has to pass the same ones that adapters
// were attached to.
void LoraState::detach_adapters(const Targets& t) {
    if (t.conditioner != nullptr) {
        t.conditioner->set_weight_adapter(nullptr);
    }
    for (GGMLRunner* r : {t.diffusion, t.high_noise_diffusion, t.vae}) {
        if (r != nullptr) {
            r->set_weight_adapter(nullptr);
        }
    }
}

void LoraState::end_runners() {
    // The entries stay in the list, so the next request can still reuse their runners. An entry
    // can be without a model after load_for_module has moved it out, hence the null test.
    for (const RuntimeLora& entry : runtime_) {
        if (entry.model != nullptr) {
            entry.model->runner_end();
        }
    }
}

// The manager's LoRA configuration and the mode are left alone. With the applied list empty, the
// next non-empty request counts as changed and clears the conditioning cache.
void LoraState::clear() {
    runtime_.clear();
    applied_.clear();
}

// Returns false in every case so that apply can end with "return fail(...)". Pass drop_runners as
// false only while runtime_ is still untouched: its loaded runners then survive for the next
// request. Once a mode function has run, models may have been moved out of the list and it has to
// go.
bool LoraState::fail(const Targets& t, bool drop_runners) {
    if (t.conditioning_cache != nullptr) {
        t.conditioning_cache->clear();
    }
    detach_adapters(t);
    if (drop_runners) {
        runtime_.clear();
    }
    if (t.manager != nullptr) {
        t.manager->set_loras({}, t.version);
    }
    applied_.clear();
    return false;
}

bool LoraState::register_sources(std::vector<LoraSpec>& specs, ModelManager* manager) {
    // Registration in the manager's catalog fills the file ids and revisions. A file that cannot
    // be registered is dropped by the manager; here that fails the request.
    std::vector<LoraSpec> registered = specs;
    for (LoraSpec& spec : registered) {
        spec.required = false;  // so that every unusable file is named, not only the first
    }
    // False here means that the registration failed as a whole; specs then keeps its entries as
    // they came in.
    if (!manager->prepare_lora_sources(registered)) {
        LOG_ERROR("cannot register the request's LoRA files");
        return false;
    }
    bool all = true;
    size_t next = 0;
    std::vector<LoraSpec> kept;
    // Walks the request and the registered list together to find what the manager dropped, which
    // relies on the survivors keeping their order, path and high-noise flag. For A, B, C with B
    // dropped, the registered list is A, C: A matches and moves next to 1, B is compared with C
    // and refused, then C matches. An entry that is not required is left out without failing the
    // request.
    for (const LoraSpec& spec : specs) {
        if (next < registered.size() && registered[next].path == spec.path &&
            registered[next].is_high_noise == spec.is_high_noise) {
            kept.push_back(registered[next++]);
            // The flag was lowered in the copy for the registration; load_for_module needs the
            // original value to tell a failed request from a skipped entry.
            kept.back().required = spec.required;
        } else if (spec.required) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "cannot use LoRA '%s': the file is missing or is not a readable model file", log_id(spec).c_str());
            all = false;
        }
    }
    specs = std::move(kept);
    return all;
}

// The order of the steps matters: the list is read and extended, adapters come off, sources are
// registered so that file ids exist, and only then can the list be compared with the last one and
// the kept runners be matched by source. The applied list is replaced only at the end, after
// success.
bool LoraState::apply(const tavrin_lora_t* loras, uint32_t count, const Targets& t) {
    std::vector<LoraSpec> specs;
    const bool valid = read_request(loras, count, t.high_noise_diffusion != nullptr, &specs);
    // The generation extensions add theirs before the list is resolved.
    if (t.extensions != nullptr) {
        for (const std::shared_ptr<GenerationExtension>& extension : *t.extensions) {
            extension->add_loras(specs);
        }
    }

    // Nothing may hold adapters while the configuration changes.
    const int64_t start_ms = ggml_time_ms();
    detach_adapters(t);
    // An invalid list is never handed to the manager, and without a manager there is no catalog to
    // register in. The runners have not been touched at this point, so they are kept for the next
    // request.
    if (!valid || (t.manager != nullptr && !register_sources(specs, t.manager.get()))) {
        return fail(t, false);
    }

    // Conditions made with other LoRAs are stale.
    if (!same_lora_list(specs, applied_) && t.conditioning_cache != nullptr) {
        t.conditioning_cache->clear();
    }

    // Run-time runners of sources no longer requested go.
    std::vector<RuntimeLora> kept_runners;
    // The module is not looked at, so when one file has a runner for the text encoders and another
    // for the diffusion model, both are kept as long as the source is requested.
    for (RuntimeLora& entry : runtime_) {
        for (const LoraSpec& spec : specs) {
            if (same_source(entry.spec, spec)) {
                kept_runners.push_back(std::move(entry));
                // Without this break, a source listed twice in the request would push the entry a
                // second time after it had been moved from.
                break;
            }
        }
    }
    runtime_ = std::move(kept_runners);

    const bool ok = merged_ ? apply_merged(specs, t) : apply_at_runtime(specs, t);
    if (!ok) {
        // The mode function may already have taken models out of runtime_ or attached adapters for
        // some modules, so the runners are dropped along with everything else.
        return fail(t, true);
    }
    if (!specs.empty()) {
        LOG_INFO("apply_loras completed, taking %.2fs", static_cast<double>(ggml_time_ms() - start_ms) / 1000.0);
    }
    // Recorded only on success, while fail empties it, so the next request is compared with the
    // list that is really in effect.
    applied_ = std::move(specs);
    return true;
}

bool LoraState::apply_merged(const std::vector<LoraSpec>& specs, const Targets& t) {
    if (t.manager == nullptr) {
        if (specs.empty()) {
            return true;  // nothing to merge, nothing merged before
        }
        LOG_WARN("model manager is not available for immediate lora");
        return false;
    }
    detach_adapters(t);
    // No runner is attached in merged mode, so those left from run-time requests are released
    // instead of holding memory.
    runtime_.clear();
    if (!specs.empty()) {
        LOG_INFO("apply lora immediately");
    }
    // Nothing is merged yet: the manager merges the list into each weight as it prepares it.
    return t.manager->set_loras(specs, t.version);
}

bool LoraState::apply_at_runtime(const std::vector<LoraSpec>& specs, const Targets& t) {
    // The merged configuration is emptied first; a LoRA that was both merged into the weights and
    // attached as an adapter would act twice.
    if (t.manager != nullptr && !t.manager->set_loras({}, t.version)) {
        return false;
    }
    detach_adapters(t);
    if (specs.empty()) {
        runtime_.clear();
        return true;
    }
    bool ok = true;
    // New and reused runners gather here while runtime_ still serves as the source for reuse, so
    // runtime_ may be replaced only after the last module has been handled.
    std::vector<RuntimeLora> next;
    // Without a manager the set is empty, and attach_diffusion_loras then refuses each LoRA that
    // holds diffusion tensors, since no name can match.
    const std::set<std::string> names = t.manager != nullptr ? t.manager->tensor_names() : std::set<std::string>{};
    LOG_INFO("apply lora at runtime");

    if (t.conditioner != nullptr) {
        auto models = load_for_module(specs, names, TavrinBackendModule::te, is_cond_stage_model_name, t, ok, next);
        if (!models.empty()) {
            t.conditioner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::move(models)));
        }
    }
    if (t.diffusion != nullptr) {
        // The call stands left of && so that it runs even when the text encoder step has already
        // failed; the other way round, its adapters and error messages would be skipped.
        ok = attach_diffusion_loras(specs, names, t, next) && ok;
    }
    if (t.vae != nullptr) {
        set_adapter(t.vae,
                    load_for_module(specs, names, TavrinBackendModule::vae, is_first_stage_model_name, t, ok, next));
    }

    // Like a merged LoRA that changes no weight: worth a warning, not a failure.
    for (const LoraSpec& spec : specs) {
        bool used = false;
        // load_for_module adds an entry only for a runner that holds tensors of its module, so one
        // entry with this source is enough, whichever module it belongs to.
        for (const RuntimeLora& entry : next) {
            used = used || same_source(entry.spec, spec);
        }
        if (!used) {
            LOG_WARN("LoRA '%s' holds no tensor for the text encoders, the diffusion model or the autoencoder",
                     log_id(spec).c_str());
        }
    }
    runtime_ = std::move(next);
    return ok;
}

bool LoraState::attach_diffusion_loras(const std::vector<LoraSpec>& specs, const std::set<std::string>& names,
                                       const Targets& t, std::vector<RuntimeLora>& next) {
    bool ok = true;
    auto models = load_for_module(specs, names, TavrinBackendModule::diffusion, is_diffusion_model_name, t, ok, next);
    std::vector<std::shared_ptr<LoraModel>> main_list;
    std::vector<std::shared_ptr<LoraModel>> high_noise_list;
    for (const auto& lora : models) {
        bool for_high_noise = false;
        bool for_main = false;
        for (const std::string& name : lora->tensor_names()) {
            // The high-noise test comes first, so a name that passes both filters counts for the
            // high-noise network alone.
            if (is_high_noise_diffusion_model_name(name)) {
                for_high_noise = true;
            } else if (is_diffusion_model_name(name)) {
                for_main = true;
            }
        }
        if (!for_main && !for_high_noise) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "lora '%s' loaded %zu diffusion tensors, but none match the loaded diffusion model tensor names",
                   lora->lora_id.c_str(), lora->tensor_count());
            ok = false;
        } else if (for_high_noise && t.high_noise_diffusion == nullptr) {
            REFUSE(TAVRIN_STATUS_MISSING_COMPONENT,
                   "lora '%s' targets the high-noise diffusion model, but it is not loaded", lora->lora_id.c_str());
            ok = false;
        } else if (!lora_targets_model_tensors(*lora, names)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "lora '%s' loaded %zu diffusion tensors, but none match the loaded diffusion model tensor names",
                   lora->lora_id.c_str(), lora->tensor_count());
            ok = false;
        } else {
            // The two tests are independent: a file with tensors for both networks puts the same
            // runner into both lists, and the two adapters share its tensors and its multiplier.
            if (for_main) {
                main_list.push_back(lora);
            }
            if (for_high_noise) {
                high_noise_list.push_back(lora);
            }
        }
    }
    // The accepted LoRAs are attached even when another was refused; the false result makes apply
    // take them off again through fail.
    set_adapter(t.diffusion, std::move(main_list));
    set_adapter(t.high_noise_diffusion, std::move(high_noise_list));
    return ok;
}

std::vector<std::shared_ptr<LoraModel>> LoraState::load_for_module(const std::vector<LoraSpec>& specs,
                                                                   const std::set<std::string>& model_names,
                                                                   TavrinBackendModule module, const Filter& filter,
                                                                   const Targets& t, bool& ok,
                                                                   std::vector<RuntimeLora>& next) {
    std::vector<std::shared_ptr<LoraModel>> result;
    for (const LoraSpec& spec : specs) {
        std::shared_ptr<LoraModel> lora;
        for (RuntimeLora& entry : runtime_) {
            // The module has to match as well as the source, because a runner holds only the
            // tensors that its module's filter let through when it was loaded.
            if (entry.model != nullptr && entry.module == module && same_source(entry.spec, spec)) {
                // Moving the model out gives each runner to one spec only. If a file is listed at
                // 0.5 and again at 0.3, the first spec takes the kept runner and the second finds
                // a null model and loads its own, as one runner can carry only one multiplier.
                lora = std::move(entry.model);
                break;
            }
        }
        if (lora == nullptr) {
            lora = load_model(spec, module, filter, t);
        }
        if (lora == nullptr) {
            // The loop continues after a failure, so the remaining LoRAs are still tried and their
            // errors logged.
            if (spec.required) {
                LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                ok = false;
            }
            continue;
        }
        // A runner without tensors is not put into `next`, so it is not kept, and the next request
        // reads the file for this module again.
        if (lora->tensor_count() == 0) {
            continue;  // nothing of this LoRA is for this module
        }
        lora->map_fused_tensor_names(model_names);
        // A reused runner still carries the strength of the previous request.
        lora->multiplier = spec.multiplier;
        // The state and the result list share ownership of the runner. The entry stores the new
        // spec, so its multiplier is the current one too.
        next.push_back(RuntimeLora{spec, module, lora});
        result.push_back(std::move(lora));
    }
    return result;
}

std::shared_ptr<LoraModel> LoraState::load_model(const LoraSpec& spec, TavrinBackendModule module, const Filter& filter,
                                                 const Targets& t) {
    ggml_backend_t runtime = t.placement->backend_for(module);
    ggml_backend_t params = t.placement->params_backend_for(module);
    // Both lookups log their own error, so nothing is added here.
    if (runtime == nullptr || params == nullptr) {
        return nullptr;
    }
    if (spec.is_high_noise) {
        LOG_VERBOSE("high noise lora: %s", spec.path.c_str());
    }
    auto lora = std::make_shared<LoraModel>(log_id(spec), runtime, params, t.manager, spec.file_id, t.version,
                                            t.placement->residency(module),
                                            t.placement->backend_manager().params_backend_follows_runtime(module));
    Filter effective = filter;
    if (!spec.tensor_prefix.empty()) {
        // Prefix and filter are captured by value, so the new filter does not depend on the
        // lifetime of the arguments. A name has to pass both tests, and the module's filter sees
        // it with the prefix still in front.
        effective = [prefix = spec.tensor_prefix, filter](const std::string& name) {
            return name.rfind(prefix, 0) == 0 && (!filter || filter(name));
        };
    }
    if (!lora->init_params(t.n_threads, effective)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    lora->multiplier = spec.multiplier;
    return lora;
}

void LoraState::log_stats(ModelManager* manager) const {
    // apply_merged empties runtime_, so after a merged request only the second block can log
    // anything.
    if (!runtime_.empty()) {
        LOG_INFO("runtime_lora_models:");
        for (const RuntimeLora& entry : runtime_) {
            if (entry.model != nullptr) {
                entry.model->log_apply_stats(false);
            }
        }
    }
    // Merged LoRAs are counted by the manager as it merges them.
    if (merged_ && !applied_.empty() && manager != nullptr) {
        manager->report_lora_application();
    }
}
