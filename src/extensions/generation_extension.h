// GenerationExtension: the per-generation add-ons the engine holds beside its runners (PhotoMaker,
// which fuses an identity from ID images into the prompt condition of the CLIP-conditioned UNet
// families, and PuLID, which hands an identity embedding to the Flux runner). The engine builds
// them once per runner build, keeps the ones that enable themselves and calls them at fixed points:
//
//   build        init on every candidate (PhotoMaker first); a false init fails the engine build;
//                only the enabled ones are kept, PhotoMaker before PuLID
//   register     get_param_tensors, registered under model_component on the "photomaker" module
//   validate     add_ignored_tensor_prefixes joins the engine's ignore set
//   LoRAs        add_loras appends to every LoRA application of a request
//   image        reset, then prepare, before the prompt is conditioned (prepare may rewrite it)
//   sampling     select_condition on every evaluation of the positive condition; the first
//                extension that returns another pointer wins
//                apply_to_diffusion_params before every diffusion call the step cache does not serve
//   end          free_compute_buffer with the engine's other runners
//   video        reset only; extensions stay inert
//
// While an extension is enabled the engine evaluates the conditional and unconditional passes
// apart (never as one batch), so select_condition sees each positive evaluation on its own.
//
// Threads: every call comes from the generation thread under the engine's guard; extensions take
// no locks. Per-request state lives from prepare to the next reset.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "conditioning/conditioner.h"
#include "core/backend/ggml_extend_backend.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model_manager.h"
#include "tavrin.h"

struct ggml_backend;
struct ggml_tensor;

// What an extension is initialised from, filled by the engine for one runner build.
struct GenerationExtensionInitContext {
    const tavrin_ctx_params_t* model_config =
        nullptr;  // photo_maker_path, pulid_weights_path, linear_scale, attn_scale
    TavrinVersion version = VERSION_COUNT;
    const TensorStorageMap* tensor_storage_map = nullptr;  // every indexed model file, converted names
    bool photomaker_weights_loaded = false;                // the PhotoMaker file is indexed under "pmid."
    std::shared_ptr<ModelManager> model_manager;
    int n_threads = 1;
    // Initialises the module's runtime and params backends; logs and returns false when one cannot be had.
    std::function<bool(TavrinBackendModule)> ensure_backends;
    // The module's backends, or null after an error line.
    std::function<ggml_backend*(TavrinBackendModule)> get_runtime_backend;
    std::function<ggml_backend*(TavrinBackendModule)> get_params_backend;
};

// What an extension prepares one image request from.
struct GenerationExtensionPrepareContext {
    Conditioner* conditioner = nullptr;             // the engine's prompt conditioner, not owned
    ConditionerParams* condition_params = nullptr;  // the positive prompt, encoded next; its text may be rewritten
    const tavrin_pm_params_t* pm_params = nullptr;  // ID images, v2 embedding file, style strength (percent)
    const tavrin_pulid_params_t* pulid_params = nullptr;  // identity-embedding GGUF (may be null or empty), weight
    int n_threads = 1;
    int sample_steps = 0;
};

class GenerationExtension {
public:
    virtual ~GenerationExtension();

    // The component its weights are registered under (COMPONENT_PHOTOMAKER, COMPONENT_PULID).
    virtual ModelComponent model_component() const = 0;
    // True once init has decided that the extension takes part.
    virtual bool enabled() const = 0;
    // False means the engine cannot be built (the extension has logged why).
    virtual bool init(const GenerationExtensionInitContext& ctx) = 0;
    // Adds the extension's parameter tensors under their full names. Default: none.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {}
    // Appends the LoRAs the extension needs to a request's list. Default: none.
    virtual void add_loras(std::vector<ModelManager::LoraSpec>& loras) {}
    // Adds weight-name prefixes that the engine's weight validation must ignore. Default: none.
    virtual void add_ignored_tensor_prefixes(std::set<std::string>& prefixes) {}
    // Ends the work of the extension's runner for the current generation. Default: nothing.
    virtual void free_compute_buffer() {}
    // Forgets all per-request state.
    virtual void reset() = 0;
    // Per-request work before the prompt conditioning. False leaves the extension inert for the
    // request; the generation goes on either way.
    virtual bool prepare(const GenerationExtensionPrepareContext& ctx) = 0;
    // The condition to use for this evaluation of the positive condition. Default: the given one.
    virtual const TavrinCondition* select_condition(int step, const TavrinCondition* condition) { return condition; }
    // Adjusts the inputs of one diffusion call; pointers stored in params stay valid until the
    // next reset. Default: nothing.
    virtual void apply_to_diffusion_params(DiffusionParams& params, int step) {}
};

// New, not yet initialised extensions.
std::shared_ptr<GenerationExtension> create_photomaker_extension();
std::shared_ptr<GenerationExtension> create_pulid_extension();
