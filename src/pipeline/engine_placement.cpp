// Module backends, budgets, graph options and the whole-device registration of weights. The two
// split registrations are in engine_split.cpp.
#include "pipeline/engine_placement.h"

#include <optional>

#include "core/backend/backend_fit.h"
#include "core/backend/backend_options.h"
#include "core/graph/layer_split_partition.h"
#include "core/base/log.h"
#include "core/backend/probe/conv_direct.h"
#include "core/backend/probe/flash_attn.h"

namespace {

// Gives null the same meaning as an empty option, since neither a std::string nor a %s argument
// may be a null pointer.
const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

bool text_empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// "on" / "off" from the assignment text; no value for "auto", empty and anything else.
std::optional<bool> forced_mode(const TavrinBackendAssignment& assignment, TavrinBackendModule module) {
    const std::string text = assignment.get(module);
    if (text == "on") {
        return true;
    }
    if (text == "off") {
        return false;
    }
    return std::nullopt;
}

// Every device of the module supports it (probed once per device); a disagreement is logged.
template <typename Probe>
bool all_devices_support(const std::vector<ggml_backend_t>& backends, std::unordered_map<ggml_backend_t, bool>& cache,
                         Probe probe, bool* disagree) {
    // Tracking both "all" and "any" tells a split verdict from a common no: support of yes and no
    // gives all = false, any = true and a disagreement, while no and no gives none. For an empty
    // list the result is true, so the callers have to deal with a module without devices first.
    bool all = true;
    bool any = false;
    // There is no early exit on the first unsupported device, because the disagreement can only be
    // known once each one has been asked.
    for (ggml_backend_t b : backends) {
        auto it = cache.find(b);
        if (it == cache.end()) {
            it = cache.emplace(b, probe(b)).first;
        }
        all = all && it->second;
        any = any || it->second;
    }
    *disagree = any && !all;
    return all;
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------------

bool EnginePlacement::configure_switches(const tavrin_ctx_params_t& params) {
    std::string error;
    // The assignments start from a fresh object so that no module setting of an earlier
    // configuration remains when the new text does not mention it.
    flash_attn_assignment_ = TavrinBackendAssignment{};
    if (!tavrin_parse_flash_attention_assignment(text_or_empty(params.flash_attn_mode), &flash_attn_assignment_,
                                                 &error)) {
        LOG_ERROR("invalid flash_attn_mode '%s': %s", text_or_empty(params.flash_attn_mode), error.c_str());
        return false;
    }
    conv_direct_assignment_ = TavrinBackendAssignment{};
    if (!tavrin_parse_conv_direct_assignment(text_or_empty(params.conv_direct_mode), &conv_direct_assignment_,
                                             &error)) {
        LOG_ERROR("invalid conv_direct_mode '%s': %s", text_or_empty(params.conv_direct_mode), error.c_str());
        return false;
    }
    // The probe results are keyed by backend pointer. After a new configuration the same address
    // may belong to another device, so the old answers must go.
    flash_attn_support_.clear();
    conv2d_direct_support_.clear();
    conv3d_direct_support_.clear();
    return true;
}

// Only stores and parses the device options; the backends themselves are created by init_backends.
// fit_to_model belongs between the two, because it works on the specs stored here.
bool EnginePlacement::configure_devices(const tavrin_ctx_params_t& params) {
    backend_spec_ = text_or_empty(params.backend);
    params_backend_spec_ = text_or_empty(params.params_backend);
    split_mode_spec_ = text_or_empty(params.split_mode);
    // An explicit params_backend switches the automatic fit off: with auto_fit set and
    // params_backend "cpu", fit_to_model returns at once and the given specs are used as they
    // stand.
    auto_fit_active_ = params.auto_fit && params_backend_spec_.empty();
    std::string error;
    max_vram_.reset(0.0f);
    if (!max_vram_.parse(text_or_empty(params.max_vram), &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_rpc_servers(text_or_empty(params.rpc_servers));
}

// Derives the backend and params backend specs from the tensors in the model's catalog and the
// memory budgets. It has to run before init_backends, which reads these specs; the split mode
// takes no part in it.
bool EnginePlacement::fit_to_model(const ModelLoader& loader, ggml_type wtype) {
    if (!auto_fit_active_) {
        return true;
    }
    return tavrin::backend_fit::derive_backend_specs(
        loader.catalog(), wtype,
        [&loader](const TensorStorage& ts, ggml_type type) { return loader.tensor_should_be_converted(ts, type); },
        max_vram_, backend_spec_, params_backend_spec_);
}

bool EnginePlacement::init_backends() {
    std::string error;
    if (!backend_manager_.init(backend_spec_.c_str(), params_backend_spec_.c_str(), split_mode_spec_.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    // Only the diffusion module is required to have its backends at this point. For other modules
    // a missing backend shows when backend_for or params_backend_for is asked for it.
    if (backend_manager_.runtime_backend(TavrinBackendModule::diffusion) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(TavrinBackendModule::diffusion));
        return false;
    }
    if (backend_manager_.params_backend(TavrinBackendModule::diffusion) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", tavrin_backend_module_name(TavrinBackendModule::diffusion));
        return false;
    }
    return true;
}

void EnginePlacement::canonicalize_budgets() {
    std::string error;
    if (!max_vram_.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
    }
}

// ---- devices and budgets -------------------------------------------------------------------------

ggml_backend_t EnginePlacement::backend_for(TavrinBackendModule module) {
    // Null is passed on to the caller after the error has been logged, so callers such as
    // register_weights and the LoRA loader test the result and add no message of their own.
    ggml_backend_t backend = backend_manager_.runtime_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(module));
    }
    return backend;
}

ggml_backend_t EnginePlacement::params_backend_for(TavrinBackendModule module) {
    ggml_backend_t backend = backend_manager_.params_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", tavrin_backend_module_name(module));
    }
    return backend;
}

bool EnginePlacement::ensure_backend_pair(TavrinBackendModule module) {
    // The params backend is not asked for when the runtime backend is missing, so a failure logs
    // one error, not two.
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

ModelManager::ResidencyMode EnginePlacement::residency(TavrinBackendModule module) const {
    // The weights of a module and its run-time LoRA runners both take their mode from here, so
    // they are held in the same way.
    return backend_manager_.params_backend_is_disk(module) ? ModelManager::RESIDENCY_DISK
                                                           : ModelManager::RESIDENCY_RESIDENT;
}

uint64_t EnginePlacement::max_graph_vram_bytes_for_module(TavrinBackendModule module) {
    return max_vram_.bytes_for_backend(backend_for(module));
}

uint64_t EnginePlacement::max_graph_vram_bytes_for_backend(ggml_backend_t backend) {
    return max_vram_.bytes_for_backend(backend);
}

std::vector<uint64_t> EnginePlacement::layer_split_vram_limits_for_backends(
    const std::vector<ggml_backend_t>& backends) {
    // The limits stand in the order of the given backends: limits[i] is the budget of backends[i],
    // and a backend listed twice gets two entries.
    std::vector<uint64_t> limits;
    limits.reserve(backends.size());
    for (ggml_backend_t b : backends) {
        limits.push_back(max_vram_.bytes_for_backend(b));
    }
    return limits;
}

bool EnginePlacement::row_split_active() {
    // These are the two modules that register_weights can split. A row mode set for a module with
    // a single device does not count, as there is nothing to divide.
    for (TavrinBackendModule m : {TavrinBackendModule::diffusion, TavrinBackendModule::te}) {
        if (backend_manager_.split_mode(m) == TAVRIN_SPLIT_MODE_ROW &&
            backend_manager_.runtime_backends(m).size() > 1) {
            return true;
        }
    }
    return false;
}

bool EnginePlacement::graph_cut_layer_split_active() {
    // Each module has its own split mode, so this and row_split_active can both be true, for
    // instance with diffusion split by rows and the text encoders by layers, each on two devices.
    for (TavrinBackendModule m : {TavrinBackendModule::diffusion, TavrinBackendModule::te}) {
        if (backend_manager_.split_mode(m) == TAVRIN_SPLIT_MODE_LAYER &&
            backend_manager_.runtime_backends(m).size() > 1) {
            return true;
        }
    }
    return false;
}

// ---- graph options per module --------------------------------------------------------------------

bool EnginePlacement::flash_attention_for(TavrinBackendModule module, const tavrin_ctx_params_t* legacy) {
    // The sources are asked in a fixed order: a forced "on" or "off" for the module wins, then the
    // legacy flags, and only then are the devices probed.
    if (std::optional<bool> forced = forced_mode(flash_attn_assignment_, module)) {
        return *forced;
    }
    // The legacy flags count only when no mode text was given. An explicit "auto" passes over them
    // and leads to the probe.
    if (legacy != nullptr && text_empty(legacy->flash_attn_mode)) {
        if (legacy->flash_attn) {
            return true;
        }
        // This flag settles the question for all modules: on for diffusion and off for the others,
        // without probing. When neither flag is set, the probe decides.
        if (legacy->diffusion_flash_attn) {
            return module == TavrinBackendModule::diffusion;
        }
    }
    const std::vector<ggml_backend_t> backends = backend_manager_.runtime_backends(module);
    // all_devices_support would answer true for an empty list, so a module without devices has to
    // be turned away here.
    if (backends.empty()) {
        return false;
    }
    // A module's graph can run on several devices, so one device without support turns the option
    // off for the whole module, and the log says why.
    bool disagree = false;
    const bool all = all_devices_support(
        backends, flash_attn_support_, [this](ggml_backend_t b) { return tavrin_probe_flash_attention(b, n_threads_); },
        &disagree);
    if (disagree) {
        LOG_INFO("flash attention auto: %s -> off (compute devices disagree)", tavrin_backend_module_name(module));
    }
    return all;
}

bool EnginePlacement::conv_direct_for(TavrinBackendModule module, bool conv3d, const tavrin_ctx_params_t* legacy) {
    if (std::optional<bool> forced = forced_mode(conv_direct_assignment_, module)) {
        return *forced;
    }
    if (legacy != nullptr && text_empty(legacy->conv_direct_mode)) {
        // Modules other than the autoencoder share the diffusion flag. A set flag turns direct
        // convolution on, whereas an unset one does not turn it off but leaves the choice to the
        // probe.
        const bool flag = module == TavrinBackendModule::vae ? legacy->vae_conv_direct : legacy->diffusion_conv_direct;
        if (flag) {
            return true;
        }
    }
    const std::vector<ggml_backend_t> backends = backend_manager_.runtime_backends(module);
    // As with flash attention, an empty list would otherwise count as full support.
    if (backends.empty()) {
        return false;
    }
    bool disagree = false;
    // The 2D and 3D answers are cached apart because the probe depends on the dimension, and a
    // device may support one and not the other.
    const bool all = all_devices_support(
        backends, conv3d ? conv3d_direct_support_ : conv2d_direct_support_,
        [conv3d](ggml_backend_t b) { return tavrin_probe_conv_direct(b, conv3d); }, &disagree);
    if (disagree) {
        LOG_INFO("conv%dd direct auto: %s -> off (compute devices disagree)", conv3d ? 3 : 2,
                 tavrin_backend_module_name(module));
    }
    return all;
}

// ---- registration --------------------------------------------------------------------------------

bool EnginePlacement::register_weights(ModelManager* manager, ModelComponent component,
                                       std::map<std::string, ggml_tensor*> weights,
                                       const std::map<ggml_tensor*, ggml_op>* op_hints, TavrinBackendModule module,
                                       size_t* bytes, const SplitTarget* split) {
    // Without a manager there is nothing to register with, which counts as success; the byte count
    // is left as the caller set it.
    if (manager == nullptr) {
        return true;
    }
    const ModelManager::ResidencyMode mode = residency(module);
    const std::vector<ggml_backend_t> backends = backend_manager_.runtime_backends(module);
    // With two or more devices, the diffusion model and the text encoders are split if the caller
    // describes how. Everything else falls through to the whole-device registration below after a
    // warning. The map is moved only in the return statements, so it is still intact on that path.
    if (backends.size() >= 2) {
        const bool splittable =
            split != nullptr && (module == TavrinBackendModule::diffusion || module == TavrinBackendModule::te);
        if (splittable) {
            if (backend_manager_.split_mode(module) == TAVRIN_SPLIT_MODE_ROW) {
                return register_row_split(manager, component, *split, module, backends, std::move(weights), op_hints,
                                          mode, bytes);
            }
            // Any split mode other than row ends up here. Both split registrations return
            // directly, so the device checks and the budget set below belong to the whole-device
            // path.
            return register_graph_cut_layer_split(manager, component, *split, module, backends, std::move(weights),
                                                  op_hints, mode, bytes);
        }
        LOG_WARN("%s module does not support multiple runtime backends; using %s", tavrin_backend_module_name(module),
                 tavrin::layer_split_backend_device_display_name(backends.front()).c_str());
    }
    ggml_backend_t runtime = backend_for(module);
    ggml_backend_t params = params_backend_for(module);
    if (runtime == nullptr || params == nullptr) {
        // A weight registered on no device could never be loaded or computed with.
        return false;
    }
    // A weight larger than the device's budget could never be placed there.
    manager->set_weight_budget(runtime, static_cast<size_t>(max_graph_vram_bytes_for_backend(runtime)));
    return manager->register_param_tensors(component, weights, mode, runtime, params, bytes,
                                           /*use_split_buffer=*/false, /*params_follow_compute=*/false, op_hints,
                                           /*file_id=*/0, VERSION_COUNT);
}

bool EnginePlacement::register_runner_params(ModelManager* manager, ModelComponent component,
                                             const std::shared_ptr<Conditioner>& runner, TavrinBackendModule module,
                                             size_t* bytes) {
    // A model may lack this component, so a null runner is a success with nothing registered.
    if (runner == nullptr) {
        return true;
    }
    std::map<std::string, ggml_tensor*> weights;
    std::map<ggml_tensor*, ggml_op> hints;
    runner->get_param_tensors(weights);
    runner->get_param_type_overrides(hints);
    // The split target and the hints are locals passed by address, so the pointers are valid only
    // until register_weights returns.
    const SplitTarget split = split_target(*runner);
    return register_weights(manager, component, std::move(weights), &hints, module, bytes, &split);
}

bool EnginePlacement::register_runner_params(ModelManager* manager, ModelComponent component,
                                             const std::shared_ptr<DiffusionModelRunner>& runner,
                                             TavrinBackendModule module, size_t* bytes) {
    if (runner == nullptr) {
        return true;
    }
    std::map<std::string, ggml_tensor*> weights;
    // The diffusion runner's tensors are collected under the prefix that the runner itself
    // reports, so the registered names carry it.
    runner->get_param_tensors(weights, runner->get_prefix());
    // The split target is built from the weight map, so this has to happen before the map is moved
    // into the call below.
    const SplitTarget split = split_target(*runner, weights);
    return register_weights(manager, component, std::move(weights), nullptr, module, bytes, &split);
}

bool EnginePlacement::register_runner_params(ModelManager* manager, ModelComponent component,
                                             const std::shared_ptr<VAE>& runner, TavrinBackendModule module,
                                             size_t* bytes) {
    if (runner == nullptr) {
        return true;
    }
    std::map<std::string, ggml_tensor*> weights;
    runner->get_param_tensors(weights);
    // No split target is given, so the autoencoder is registered on one device even when several
    // are configured, and register_weights logs a warning that names it.
    return register_weights(manager, component, std::move(weights), nullptr, module, bytes);
}
