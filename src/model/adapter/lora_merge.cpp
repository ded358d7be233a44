// The residency manager's LoRA configuration and the merged application: LoRA files become
// sources of the manager's loader, and the configured LoRAs' differences are added into weights
// right after prepare_params has made them ready for a graph, once per tensor and generation. A
// change of configuration never subtracts anything: the tensors that carry a merged LoRA are
// invalidated and reloaded from their files before the new configuration is merged.
#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "core/base/log.h"
#include "model/adapter/lora.h"
#include "model_manager.h"

namespace {

// The model weight a converted LoRA tensor name refers to ("lora.W.lora_down", "lora.W.1.lora_up",
// "lora.W.alpha" -> W, where W ends in ".weight" or ".bias"); empty when the name has no such part.
std::string lora_target_weight(const std::string& name) {
    // Names without the prefix have not been converted to model names, so no target can be read
    // from them.
    if (name.rfind("lora.", 0) != 0) {
        return {};
    }
    // The search takes the last match and includes the trailing dot, so something must follow the
    // weight name. In "lora.blk.weight.lora_up" the match is at 8, the end becomes 15, and the ten
    // characters from 5 are "blk.weight".
    const size_t w = name.rfind(".weight.");
    const size_t b = name.rfind(".bias.");
    size_t end = std::string::npos;
    // If both markers occur, the later one closes the weight name and the earlier one belongs to
    // its path.
    if (w != std::string::npos && (b == std::string::npos || w > b)) {
        end = w + 7;
    } else if (b != std::string::npos) {
        end = b + 5;
    }
    return end == std::string::npos || end <= 5 ? std::string() : name.substr(5, end - 5);
}

}  // namespace

// Registers the LoRA files on a copy of the loader. The member loader, lora_file_ids and specs are
// not touched by a required file that fails to register, and the last two change only after
// set_loader has accepted the copy.
bool ModelManager::prepare_lora_sources(std::vector<LoraSpec>& specs) {
    ModelLoader copy = loader;
    std::set<uint64_t> new_ids;
    std::vector<LoraSpec> result;
    for (const LoraSpec& spec : specs) {
        // The longer prefix keeps the tensors of a high-noise LoRA apart from those of a normal
        // one, even if both hold the same names.
        const std::string prefix = spec.is_high_noise ? "lora.model.high_noise_" : "lora.";
        uint64_t id = 0;
        if (tavrin::loader_access::add_file(copy, spec.path, prefix, &id, false, ModelLoader::FILE_SCOPE_LORA)) {
            LoraSpec registered = spec;
            registered.file_id = id;
            registered.revision = tavrin::loader_access::file_revision(copy, id);
            new_ids.insert(id);
            result.push_back(std::move(registered));
        } else if (spec.required) {
            return false;
        } else {
            // An optional file that cannot be registered is left out of the result, so the
            // caller's list may come back shorter.
            LOG_WARN("cannot register LoRA source '%s'", spec.path.c_str());
        }
    }
    // Sources of the previous configuration go only after the new ones are in. An id that occurs
    // in both sets stays registered.
    for (uint64_t id : lora_file_ids) {
        if (new_ids.count(id) == 0) {
            tavrin::loader_access::del_file(copy, id);
        }
    }
    if (!set_loader(std::move(copy))) {
        return false;
    }
    lora_file_ids = std::move(new_ids);
    specs = std::move(result);
    return true;
}

bool ModelManager::set_loras(std::vector<LoraSpec> specs, TavrinVersion version) {
    // One spec without an id sends the whole list through registration, because
    // prepare_lora_sources removes every earlier LoRA file that the list it gets does not name.
    const bool unregistered = std::any_of(specs.begin(), specs.end(), [](const LoraSpec& s) { return s.file_id == 0; });
    if (unregistered && !prepare_lora_sources(specs)) {
        return false;
    }
    for (LoraSpec& spec : specs) {
        // The revision is read again from the loader, so the comparison below does not rest on a
        // value the caller kept. Zero means that the loader has no usable source for the id.
        spec.revision = tavrin::loader_access::file_revision(loader, spec.file_id);
        if (spec.revision == 0) {
            return false;
        }
    }
    // This comes before the execution check, so repeating the current configuration succeeds even
    // while a graph is running.
    if (version == lora_version && specs == loras) {
        return true;
    }
    // A change invalidates weights that carry a merge, which must not happen to tensors a running
    // graph still reads.
    const bool running = !workspace_reclaimers.empty() ||
                         std::any_of(tensor_states.begin(), tensor_states.end(),
                                     [](const std::unique_ptr<TensorState>& s) { return s->active_count != 0; });
    if (running) {
        LOG_ERROR("cannot change LoRA configuration during execution");
        return false;
    }
    loras = std::move(specs);
    merge_loras = &ModelManager::apply_loras_to_params;
    lora_version = version;
    // A new generation makes every earlier stamp stale, so the next preparation merges again.
    ++lora_generation;
    lora_reports.clear();
    // Reports are kept in the order of loras, since apply_loras_to_params finds both by the same
    // index.
    for (const LoraSpec& spec : loras) {
        LoraReport report;
        report.path = spec.path;
        report.is_high_noise = spec.is_high_noise;
        lora_reports.push_back(std::move(report));
    }
    reset_lora_applied_params();
    return true;
}

// UINT64_MAX marks a tensor that no merge pass has stamped, and such tensors stay loaded. Stamped
// ones are reloaded even if no LoRA changed them, because the stamp records the pass and not its
// effect.
void ModelManager::reset_lora_applied_params() {
    std::unordered_set<TensorState*> carrying;
    for (const auto& s : tensor_states) {
        if (s->component != COMPONENT_LORA && s->lora_generation != UINT64_MAX) {
            carrying.insert(s.get());
        }
    }
    invalidate_sources(carrying);
}

bool ModelManager::apply_loras_to_params(const std::vector<TensorState*>& states) {
    // Loading a LoRA's own tensors goes through this same manager and can lead back here. The flag
    // ends that inner call at once.
    if (loras.empty() || applying_loras) {
        return true;
    }
    applying_loras = true;
    // Clears the flag on every way out, including the early failures, which would otherwise
    // disable merging for good.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{applying_loras};

    using GroupKey = std::tuple<ggml_backend_t, ggml_backend_t, ResidencyMode>;
    // Weights that share both backends and the residency mode. One LoraModel serves a whole group,
    // so these must be the same for all its members, and the first state can speak for the rest.
    struct Group {
        std::map<std::string, ggml_tensor*> tensors;
        std::vector<TensorState*> states;
    };
    std::map<GroupKey, Group> groups;
    for (TensorState* s : states) {
        // A tensor stamped with the current generation already holds the differences; adding them
        // again would double the LoRA.
        if (s == nullptr || s->tensor == nullptr || s->component == COMPONENT_LORA ||
            s->component == COMPONENT_LTX_LATENT_UPSAMPLER || should_ignore(*s) ||
            is_optional_missing_tensor(s->name) || s->lora_generation == lora_generation) {
            continue;
        }
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for lora target tensor '%s'", s->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t split = split_buffer_type_for(*s);
        if (split != nullptr && s->tensor->buffer != nullptr &&
            ggml_backend_buffer_get_type(s->tensor->buffer) == split) {
            if (!row_split_lora_warned) {
                LOG_WARN(
                    "model manager skipping direct lora application to row-split tensors (use --lora-apply-mode "
                    "at_runtime with row split)");
                row_split_lora_warned = true;
            }
            // The stamp keeps a skipped row-split tensor from being examined again in this
            // generation.
            s->lora_generation = lora_generation;
            continue;
        }
        if (s->tensor->data == nullptr) {
            LOG_ERROR("model manager lora target tensor '%s' is not prepared", s->name.c_str());
            return false;
        }
        Group& g = groups[{s->compute_backend, s->params_backend, s->residency}];
        g.tensors[s->name] = s->tensor;
        g.states.push_back(s);
    }
    if (groups.empty()) {
        return true;
    }
    const std::set<std::string> model_names = tensor_names();
    // The LoRA runners reach this manager through a reference that does not own it.
    std::shared_ptr<DeviceResidencyManager> self(this, [](DeviceResidencyManager*) {});

    for (auto& [key, group] : groups) {
        // The LoRAs are merged in list order, each into weights that already carry the ones before
        // it.
        for (size_t i = 0; i < loras.size(); ++i) {
            const LoraSpec& spec = loras[i];
            const std::string id = spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
            LoraModel lora(id, std::get<0>(key), group.states.front()->params_backend, self, spec.file_id, lora_version,
                           group.states.front()->residency, false);
            // Only the tensors of this group's weights are loaded (and those that name no model
            // weight as stored, which fused-name mapping may still assign): a graph segment reads
            // the LoRA's tensors for its own weights, not the whole file again.
            size_t prefix_matches = 0;
            const auto filter = [&](const std::string& name) {
                if (!spec.tensor_prefix.empty() && name.rfind(spec.tensor_prefix, 0) != 0) {
                    return false;
                }
                // Counted before the group test, so the number describes what the LoRA offers this
                // model and not what the current group needs.
                ++prefix_matches;
                const std::string target = lora_target_weight(name);
                return target.empty() || model_names.count(target) == 0 || group.tensors.count(target) != 0;
            };
            LoraReport* report = i < lora_reports.size() ? &lora_reports[i] : nullptr;
            if (!lora.init_params(n_threads, filter)) {
                LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
                if (report != nullptr) {
                    report->load_failed = true;
                }
                if (spec.required) {
                    return false;
                }
                // An optional LoRA that fails to load does not stop the others. The group is still
                // stamped below, so it is not tried again for these weights in this generation.
                continue;
            }
            if (report != nullptr) {
                report->tensors = prefix_matches;
            }
            if (lora.tensor_count() == 0) {
                // Loading nothing is normal when the LoRA's tensors belong to other groups. It is
                // an error only if a required LoRA had no name with the wanted prefix at all.
                if (spec.required && prefix_matches == 0) {
                    LOG_ERROR("required lora has no tensors: %s", spec.path.c_str());
                    return false;
                }
                continue;
            }
            lora.multiplier = spec.multiplier;
            if (!lora.apply(group.tensors, model_names, n_threads, false)) {
                return false;
            }
            if (report != nullptr) {
                for (const std::string& n : lora.skipped_tensors()) {
                    report->skipped.insert(n);
                }
                for (const std::string& n : lora.applied_tensors()) {
                    // A tensor that was skipped for one of its targets is not reported as applied.
                    if (lora.skipped_tensors().count(n) == 0) {
                        report->applied.insert(n);
                    }
                }
            }
            // The differences are in the weights by now, so the factors can be released before the
            // next LoRA is loaded.
            lora.unload();
        }
        // Stamped only after the whole list has gone through.
        for (TensorState* s : group.states) {
            s->lora_generation = lora_generation;
        }
    }
    return true;
}

std::vector<ModelManager::LoraReport> ModelManager::report_lora_application() const {
    for (const LoraReport& r : lora_reports) {
        size_t applied = 0;
        for (const std::string& n : r.applied) {
            // The sets grow over many groups, so a name can be applied in one and skipped in
            // another. It then counts as skipped: 400 applied names of which 3 were also skipped
            // give 397.
            applied += r.skipped.count(n) == 0 ? 1 : 0;
        }
        if (r.load_failed) {
            LOG_WARN("LoRA '%s' could not be loaded and was not applied", r.path.c_str());
        } else if (applied == 0) {
            LOG_WARN("LoRA '%s' changed no weight of the model (%zu tensors, %zu incompatible)", r.path.c_str(),
                     r.tensors, r.skipped.size());
        } else {
            LOG_INFO("LoRA '%s': %zu of %zu tensors applied, %zu incompatible", r.path.c_str(), applied, r.tensors,
                     r.skipped.size());
        }
    }
    return lora_reports;
}
