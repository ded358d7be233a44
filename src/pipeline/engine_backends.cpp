// Module backends and the per-module graph options: which backend computes a module and which one
// holds its weights (with the error lines every caller relies on), graph memory budgets, the two
// questions about multi-device splits, SageAttention, and the flash-attention and
// direct-convolution decisions (forced per module, the legacy flags, or a timed probe per device
// whose answer is cached for the engine's life).
#include <cmath>
#include <optional>

#include "core/base/log.h"
#include "core/backend/probe/conv_direct.h"
#include "core/backend/probe/flash_attn.h"
#include "pipeline/diffusion_engine.h"

// Parses the backend specifications and then demands a compute and a weight backend for the
// diffusion module. Other modules are not checked here; their absence shows when backend_for or
// params_backend_for is asked for them.
bool TavrinGGML::init_backend() {
    std::string error;
    if (!backend_manager.init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    // A specification that parses does not yet prove that the device could be opened, hence the
    // separate test.
    if (backend_manager.runtime_backend(TavrinBackendModule::diffusion) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(TavrinBackendModule::diffusion));
        return false;
    }
    if (backend_manager.params_backend(TavrinBackendModule::diffusion) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", tavrin_backend_module_name(TavrinBackendModule::diffusion));
        return false;
    }
    return true;
}

// Returns null after logging, so callers must test the result but need not log again. Each call
// for a missing backend writes another line.
ggml_backend_t TavrinGGML::backend_for(TavrinBackendModule module) {
    ggml_backend_t backend = backend_manager.runtime_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", tavrin_backend_module_name(module));
    }
    return backend;
}

ggml_backend_t TavrinGGML::params_backend_for(TavrinBackendModule module) {
    ggml_backend_t backend = backend_manager.params_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", tavrin_backend_module_name(module));
    }
    return backend;
}

// The weight backend is not asked for when the compute backend is missing, so that failure
// produces one error line instead of two.
bool TavrinGGML::ensure_backend_pair(TavrinBackendModule module) {
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

uint64_t TavrinGGML::max_graph_vram_bytes_for_module(TavrinBackendModule module) {
    // The budget belongs to the device that computes the module, not to the one holding its
    // weights; modules on the same backend look up the same budget.
    return max_vram.bytes_for_backend(backend_for(module));
}

std::vector<uint64_t> TavrinGGML::layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& backends) {
    std::vector<uint64_t> limits;
    limits.reserve(backends.size());
    for (ggml_backend_t b : backends) {
        // Keeps the order of the input, so limits[i] belongs to backends[i], and a backend listed
        // twice gets two entries.
        limits.push_back(max_vram.bytes_for_backend(b));
    }
    return limits;
}

bool TavrinGGML::row_split_active() {
    for (TavrinBackendModule m : {TavrinBackendModule::diffusion, TavrinBackendModule::te}) {
        // The mode alone is not enough: row mode with a single device splits nothing and counts as
        // inactive. One qualifying module of the two is sufficient.
        if (backend_manager.split_mode(m) == TAVRIN_SPLIT_MODE_ROW && backend_manager.runtime_backends(m).size() > 1) {
            return true;
        }
    }
    return false;
}

bool TavrinGGML::graph_cut_layer_split_active() {
    for (TavrinBackendModule m : {TavrinBackendModule::diffusion, TavrinBackendModule::te}) {
        // The same two conditions as in row_split_active, for the layer mode.
        if (backend_manager.split_mode(m) == TAVRIN_SPLIT_MODE_LAYER &&
            backend_manager.runtime_backends(m).size() > 1) {
            return true;
        }
    }
    return false;
}

// Returns true when the requested setting is in force for the diffusion runners. That can only
// happen for a request to disable; enabling is refused, as is any call made before the diffusion
// runner exists.
bool TavrinGGML::set_sage_attention_enabled(bool enabled) {
    if (diffusion_runner == nullptr) {
        return false;
    }
    if (enabled) {
        // SageAttention is an operation of the program's own tensor-library additions, which this
        // ggml build does not carry: no backend supports it, so every one refuses and the runners
        // keep their setting.
        const std::vector<ggml_backend_t> backends = backend_manager.runtime_backends(TavrinBackendModule::diffusion);
        for (ggml_backend_t b : backends) {
            LOG_ERROR(
                "SageAttention is unavailable on %s; it requires patched GGML, CUDA Toolkit 12.0 or newer, and SM80 or "
                "newer kernels",
                ggml_backend_name(b));
        }
        return false;
    }
    // The high-noise runner is optional, so the loop tests for null although the main runner was
    // checked above.
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(diffusion_runner.get()),
                          static_cast<GGMLRunner*>(high_noise_diffusion_runner.get())}) {
        // A runner that already has the setting is skipped and keeps its cached context and
        // buffers.
        if (r != nullptr && r->block_settings().sage_attn_enabled != enabled) {
            // Dropped before the switch, so that nothing built under the old setting is used with
            // the new one.
            r->free_cache_ctx_and_buffer();
            r->set_sage_attention_enabled(enabled);
        }
    }
    return true;
}

namespace {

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

// An unset pointer and an empty string both mean that no mode text was given.
bool text_empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

}  // namespace

// Three sources are asked in turn: the per-module assignment, the legacy flags, and a probe of
// each device the module runs on. The first one that decides ends the search.
bool TavrinGGML::flash_attention_for(TavrinBackendModule module) {
    // This tests whether a value is present, not what it is, so a forced "off" also returns here.
    if (std::optional<bool> forced = forced_mode(flash_attn_assignment, module)) {
        return *forced;
    }
    const tavrin_ctx_params_t* p = model_config != nullptr ? &model_config->params : nullptr;
    // The legacy flags count only when no mode text was given. With the text "auto", a set
    // flash_attn flag is passed over and the probe decides.
    if (p != nullptr && text_empty(p->flash_attn_mode)) {
        if (p->flash_attn) {
            return true;
        }
        // This flag answers for every module: diffusion gets true, and any other module gets false
        // without being probed.
        if (p->diffusion_flash_attn) {
            return module == TavrinBackendModule::diffusion;
        }
    }
    const std::vector<ggml_backend_t> backends = backend_manager.runtime_backends(module);
    // Without this exit an empty list would leave `all` at true and report support with no device
    // behind it.
    if (backends.empty()) {
        return false;
    }
    bool all = true;
    bool any = false;
    for (ggml_backend_t b : backends) {
        // Results are stored per backend, so modules sharing a device also share the answer and
        // the timed probe runs once for it.
        auto it = flash_attn_support.find(b);
        if (it == flash_attn_support.end()) {
            it = flash_attn_support.emplace(b, tavrin_probe_flash_attention(b, n_threads)).first;
        }
        all = all && it->second;
        any = any || it->second;
    }
    // Reports mixed answers only. Two devices answering yes and no give off with this line; two
    // answering no give off silently.
    if (any && !all) {
        LOG_INFO("flash attention auto: %s -> off (compute devices disagree)", tavrin_backend_module_name(module));
    }
    return all;
}

// Follows the order of flash_attention_for. The conv3d argument selects the probe and its cache,
// while a forced mode or a legacy flag covers both kinds of convolution.
bool TavrinGGML::conv_direct_for(TavrinBackendModule module, bool conv3d) {
    if (std::optional<bool> forced = forced_mode(conv_direct_assignment, module)) {
        return *forced;
    }
    const tavrin_ctx_params_t* p = model_config != nullptr ? &model_config->params : nullptr;
    if (p != nullptr && text_empty(p->conv_direct_mode)) {
        // Every module other than the VAE follows the diffusion flag. A flag that is not set does
        // not force the answer to off; the probe still decides.
        const bool flag = module == TavrinBackendModule::vae ? p->vae_conv_direct : p->diffusion_conv_direct;
        if (flag) {
            return true;
        }
    }
    const std::vector<ggml_backend_t> backends = backend_manager.runtime_backends(module);
    if (backends.empty()) {
        return false;
    }
    // Support for 2D and 3D convolution is remembered separately, as a device may differ between
    // them. The reference matters: a copy would lose the new entries and repeat the probe on each
    // call.
    auto& cache = conv3d ? conv3d_direct_support : conv2d_direct_support;
    bool all = true;
    bool any = false;
    for (ggml_backend_t b : backends) {
        auto it = cache.find(b);
        if (it == cache.end()) {
            it = cache.emplace(b, tavrin_probe_conv_direct(b, conv3d)).first;
        }
        all = all && it->second;
        any = any || it->second;
    }
    // The format puts the number before a literal d, so the line reads "conv3d direct auto" or
    // "conv2d direct auto".
    if (any && !all) {
        LOG_INFO("conv%dd direct auto: %s -> off (compute devices disagree)", conv3d ? 3 : 2,
                 tavrin_backend_module_name(module));
    }
    return all;
}
