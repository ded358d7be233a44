// LoraState: the LoRAs of one engine between requests. Two modes, fixed when the weights are
// configured: merged, where the model manager adds the LoRA differences into the weights as it
// prepares them, and run time, where the conditioner, the diffusion runners and the autoencoder
// get a MultiLoraAdapter that adds the LoRA branches while their graphs are built. The state keeps
// the last applied list and the loaded run-time LoRA runners, reused per module and source by the
// next request.
//
// A LoRA a request names must take effect: a file that cannot be registered or loaded, or a
// non-finite strength, fails the request with an error instead of generating without it. A failure
// leaves no adapter attached, no LoRA configured in the manager and the conditioning cache empty,
// so the next request starts from the plain weights.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "conditioning/conditioning_cache.h"
#include "core/backend/ggml_extend_backend.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_version/model_version.h"
#include "model_manager.h"
#include "tavrin.h"

class EnginePlacement;
class GenerationExtension;  // extensions/generation_extension.h
class LoraModel;            // a LoRA file's runner (model/adapter/lora.h)

class LoraState {
public:
    using LoraSpec = ModelManager::LoraSpec;

    // A LoRA runner attached at run time, kept for reuse by the next request.
    struct RuntimeLora {
        LoraSpec spec;
        TavrinBackendModule module = TavrinBackendModule::diffusion;
        std::shared_ptr<LoraModel> model;
    };

    // What a request's LoRAs act on and load through; runners may be null.
    struct Targets {
        Conditioner* conditioner = nullptr;
        GGMLRunner* diffusion = nullptr;
        GGMLRunner* high_noise_diffusion = nullptr;
        GGMLRunner* vae = nullptr;
        std::shared_ptr<ModelManager> manager;
        EnginePlacement* placement = nullptr;
        ConditioningCache* conditioning_cache = nullptr;
        TavrinVersion version = VERSION_COUNT;
        int n_threads = -1;
        // Their LoRAs (PhotoMaker's, under a tensor prefix) join every request's list; null: none.
        const std::vector<std::shared_ptr<GenerationExtension>>* extensions = nullptr;
    };

    // Applies a request's list by the mode; false after the reason was logged, with the weights
    // left plain (see above). The runners must not be holding weights (ended) when it is called.
    bool apply(const tavrin_lora_t* loras, uint32_t count, const Targets& targets);
    // Detaches the run-time adapters from every target runner.
    static void detach_adapters(const Targets& targets);
    // The merged mode, settled when the weights are configured.
    void set_merged(bool merged) { merged_ = merged; }
    bool merged() const { return merged_; }
    // Ends the compute state of every run-time LoRA runner.
    void end_runners();
    // Forgets the run-time runners and the applied list (their runners are being released).
    void clear();
    const std::vector<RuntimeLora>& runtime_loras() const { return runtime_; }
    const std::vector<LoraSpec>& applied() const { return applied_; }
    // Logs what the LoRAs of the last generation matched (run-time runners and merged LoRAs).
    void log_stats(ModelManager* manager) const;
    // "|high_noise|" + path for a high-noise LoRA, else the path.
    static std::string log_id(const LoraSpec& spec);

private:
    using Filter = std::function<bool(const std::string&)>;

    // Merged mode: the list becomes the model manager's LoRA configuration.
    bool apply_merged(const std::vector<LoraSpec>& specs, const Targets& targets);
    // Run-time mode: adapters on the conditioner, both diffusion runners and the autoencoder;
    // every LoRA is tried before the result is returned.
    bool apply_at_runtime(const std::vector<LoraSpec>& specs, const Targets& targets);
    // The diffusion LoRAs divided between the main and the high-noise network.
    bool attach_diffusion_loras(const std::vector<LoraSpec>& specs, const std::set<std::string>& names,
                                const Targets& targets, std::vector<RuntimeLora>& next);
    // The LoRA runners of one module, reused from the kept runners or loaded; each one kept is
    // appended to `next`. A required LoRA that cannot be loaded clears `ok`.
    std::vector<std::shared_ptr<LoraModel>> load_for_module(const std::vector<LoraSpec>& specs,
                                                            const std::set<std::string>& model_names,
                                                            TavrinBackendModule module, const Filter& filter,
                                                            const Targets& targets, bool& ok,
                                                            std::vector<RuntimeLora>& next);
    // One LoRA's tensors for one module on its backends; null after the reason was logged.
    static std::shared_ptr<LoraModel> load_model(const LoraSpec& spec, TavrinBackendModule module, const Filter& filter,
                                                 const Targets& targets);
    // The specs registered in the manager's catalog (file ids and revisions filled); false after
    // naming every file that cannot be used.
    static bool register_sources(std::vector<LoraSpec>& specs, ModelManager* manager);
    // Back to the plain weights after a failure.
    bool fail(const Targets& targets, bool drop_runners);

    std::vector<RuntimeLora> runtime_;
    std::vector<LoraSpec> applied_;
    bool merged_ = false;
};
