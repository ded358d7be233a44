// Spreading one runner's weights over the several runtime devices of the diffusion or the
// text-encoder module. Row split puts the matrices of the numbered blocks into the device
// registry's row-split buffer type and everything else on the main device; graph-cut layer split
// registers the weights without a device and lets the runner place whole blocks at its first
// graph. A row split that the devices or the weights cannot carry falls back to the layer split.
// Runs while runners are built; the outcome lives in the model manager and the runner.
#include <algorithm>

#include "core/graph/layer_split_partition.h"
#include "core/base/log.h"
#include "core/graph/weight_block_index.h"
#include "pipeline/engine_placement.h"

namespace {

// Fills the per-device proportions over the main device's registry (registry order, 0 for the
// devices not listed); the reason the row split cannot use the devices, or null.
const char* row_split_proportions(const std::vector<ggml_backend_t>& backends, std::vector<float>* proportions) {
    ggml_backend_dev_t main_dev = backends.front() != nullptr ? ggml_backend_get_device(backends.front()) : nullptr;
    ggml_backend_reg_t reg = main_dev != nullptr ? ggml_backend_dev_backend_reg(main_dev) : nullptr;
    if (reg == nullptr) {
        return "no backend registry";
    }
    // Asked before any device is fetched: a registry that enumerates none (RPC's) may not be
    // asked for one.
    const size_t count = ggml_backend_reg_dev_count(reg);
    if (count == 0) {
        return "devices span different backend registries";
    }
    proportions->assign(count, 0.0f);
    for (ggml_backend_t backend : backends) {
        ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        size_t index = count;
        for (size_t i = 0; i < count && dev != nullptr; ++i) {
            if (ggml_backend_reg_dev_get(reg, i) == dev) {
                index = i;
                break;
            }
        }
        if (index == count) {
            return "devices span different backend registries";
        }
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        (*proportions)[index] = tavrin::row_split_device_proportion(free_bytes);
    }
    return nullptr;
}

}  // namespace

EnginePlacement::SplitTarget EnginePlacement::split_target(GGMLRunner& runner,
                                                           const std::map<std::string, ggml_tensor*>& weights) {
    SplitTarget target;
    for (const auto& entry : weights) {
        target.row_candidates.insert(entry.first);
    }
    GGMLRunner* r = &runner;
    target.enable_layer_split = [r](const std::vector<ggml_backend_t>& backends, const std::vector<uint64_t>& budgets) {
        if (!r->set_runtime_backends(backends)) {
            return;  // logged; the runner stays on its own device
        }
        r->set_graph_cut_layer_split_backend_vram_limits(std::vector<size_t>(budgets.begin(), budgets.end()));
        r->set_graph_cut_layer_split_enabled(true);
    };
    return target;
}

EnginePlacement::SplitTarget EnginePlacement::split_target(Conditioner& conditioner) {
    SplitTarget target;
    // CLIP encoders stay whole on the main device: only the other encoders' weights may be split.
    std::map<std::string, ggml_tensor*> without_clip;
    conditioner.get_param_tensors_without_clip(without_clip);
    for (const auto& entry : without_clip) {
        target.row_candidates.insert(entry.first);
    }
    Conditioner* c = &conditioner;
    target.enable_layer_split = [c](const std::vector<ggml_backend_t>& backends, const std::vector<uint64_t>& budgets) {
        c->set_graph_cut_layer_split_backends(backends);
        c->set_graph_cut_layer_split_budgets(budgets);
        c->set_graph_cut_layer_split_enabled(true);
    };
    return target;
}

bool EnginePlacement::register_row_split(ModelManager* model_manager, ModelComponent component,
                                         const SplitTarget& target, TavrinBackendModule module,
                                         const std::vector<ggml_backend_t>& backends,
                                         std::map<std::string, ggml_tensor*> weights,
                                         const std::map<ggml_tensor*, ggml_op>* op_hints,
                                         ModelManager::ResidencyMode residency, size_t* bytes) {
    if (model_manager == nullptr) {
        return true;
    }
    if (backends.empty() || backends.front() == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(module));
        return false;
    }
    const char* label = model_component_name(component);
    ggml_backend_t main_backend = backends.front();
    std::vector<float> proportions;
    const char* reason = row_split_proportions(backends, &proportions);
    ggml_backend_buffer_type_t split_type = nullptr;
    if (reason == nullptr) {
        split_type = backend_manager_.split_buffer_type(main_backend, proportions);
        if (split_type == nullptr) {
            reason = "backend has no split buffer type";
        }
    }
    std::map<std::string, ggml_tensor*> row_set;
    std::map<std::string, ggml_tensor*> rest_set;
    size_t row_bytes = 0;
    if (reason == nullptr) {
        std::vector<std::pair<ggml_backend_t, size_t>> budgets;
        for (ggml_backend_t b : backends) {
            budgets.emplace_back(b, static_cast<size_t>(max_vram_.bytes_for_backend(b)));
        }
        model_manager->set_split_buffer_type(main_backend, split_type, budgets);
        for (const auto& [name, tensor] : weights) {
            if (tensor != nullptr && target.row_candidates.count(name) != 0 &&
                tavrin::layer_split_tensor_block_index(name) >= 0 &&
                ModelManager::tensor_shape_supports_split_buffer(tensor)) {
                row_set.emplace(name, tensor);
                row_bytes += ggml_nbytes(tensor);
            } else {
                rest_set.emplace(name, tensor);
            }
        }
        if (row_set.empty()) {
            reason = "no row-splittable transformer block weights found";
        }
    }
    if (reason != nullptr) {
        LOG_WARN("%s: row split unavailable (%s); falling back to layer split", label, reason);
        return register_graph_cut_layer_split(model_manager, component, target, module, backends, std::move(weights),
                                              op_hints, residency, bytes);
    }

    LOG_INFO("%s row split: %zu tensors (%.1f MB) split across %zu devices (main %s)", label, row_set.size(),
             static_cast<double>(row_bytes) / (1024.0 * 1024.0), backends.size(),
             tavrin::layer_split_backend_device_display_name(main_backend).c_str());
    // A weight registered without a parameter device could never be loaded.
    ggml_backend_t params = params_backend_for(module);
    if (params == nullptr) {
        return false;
    }
    if (!model_manager->register_param_tensors(component, row_set, residency, main_backend, params, bytes,
                                               /*use_split_buffer=*/true, /*params_follow_compute=*/false, op_hints,
                                               /*file_id=*/0, VERSION_COUNT)) {
        return false;
    }
    if (!model_manager->register_param_tensors(component, rest_set, residency, main_backend, params, bytes,
                                               /*use_split_buffer=*/false, /*params_follow_compute=*/false, op_hints,
                                               /*file_id=*/0, VERSION_COUNT)) {
        // Half a runner registered would be validated and loaded without the other half.
        ModelManager::TensorList rows;
        for (const auto& entry : row_set) {
            rows.push_back(entry.second);
        }
        model_manager->unregister_param_tensors(rows);
        return false;
    }
    return true;
}

bool EnginePlacement::register_graph_cut_layer_split(ModelManager* model_manager, ModelComponent component,
                                                     const SplitTarget& target, TavrinBackendModule module,
                                                     const std::vector<ggml_backend_t>& backends,
                                                     std::map<std::string, ggml_tensor*> weights,
                                                     const std::map<ggml_tensor*, ggml_op>* op_hints,
                                                     ModelManager::ResidencyMode residency, size_t* bytes) {
    if (model_manager == nullptr) {
        return true;
    }
    const char* label = model_component_name(component);
    ggml_backend_t main_backend = backends.empty() ? nullptr : backends.front();
    if (main_backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(module));
        return false;
    }
    if (std::any_of(backends.begin(), backends.end(), [](ggml_backend_t b) { return tavrin_backend_is_cpu(b); })) {
        LOG_WARN(
            "%s: layer split across a CPU device is not supported; using %s (use --params-backend %s=cpu to keep "
            "weights in RAM)",
            label, tavrin::layer_split_backend_device_display_name(main_backend).c_str(),
            tavrin_backend_module_name(module));
        ggml_backend_t params = params_backend_for(module);
        if (params == nullptr) {
            return false;
        }
        return model_manager->register_param_tensors(component, weights, residency, main_backend, params, bytes,
                                                     /*use_split_buffer=*/false, /*params_follow_compute=*/false,
                                                     op_hints, /*file_id=*/0, VERSION_COUNT);
    }

    const std::vector<uint64_t> limits = layer_split_vram_limits_for_backends(backends);
    if (target.enable_layer_split) {
        target.enable_layer_split(backends, limits);
    }
    // A weight past every device's budget has nowhere to go.
    uint64_t largest = 0;
    for (uint64_t l : limits) {
        largest = l == 0 ? UINT64_MAX : std::max(largest, l);
    }
    model_manager->set_weight_budget(main_backend, largest == UINT64_MAX ? 0 : static_cast<size_t>(largest));
    // Without an explicit parameter device the weights wait for the device of their segment.
    ggml_backend_t params = main_backend;
    bool deferred = true;
    if (!backend_manager_.params_backend_follows_runtime(module) && !backend_manager_.params_backend_is_disk(module)) {
        params = params_backend_for(module);
        deferred = false;
        if (params == nullptr) {
            return false;
        }
    }
    LOG_INFO("%s graph-cut layer split: deferring %zu tensors across %zu runtime backends until first graph", label,
             weights.size(), backends.size());
    return model_manager->register_param_tensors(component, weights, residency, main_backend, params, bytes,
                                                 /*use_split_buffer=*/false, deferred, op_hints, /*file_id=*/0,
                                                 VERSION_COUNT);
}
