// EnginePlacement: where the engine's modules run. It owns the backend manager (the runtime and
// parameter devices of every module, created from the --backend, --params-backend and --split-mode
// texts), the VRAM budgets, and the flash-attention and direct-convolution decisions (forced per
// module, the context's legacy switches, or a timed probe per device whose answer is kept for the
// engine's life). It registers a runner's weights with the model manager on its module's devices:
// whole on one device, or, for the diffusion and text-encoder modules with several runtime devices,
// by rows (engine_split.cpp) or by graph-cut layers.
//
// Threads: used by the thread that holds the engine (initialisation, model updates, generations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/graph/ggml_runner.h"
#include "core/backend/max_vram.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_io/model_loader.h"
#include "model_manager.h"
#include "tavrin.h"

class EnginePlacement {
public:
    // How a runner of the diffusion or text-encoder module takes part in a multi-device split: the
    // names of its weights that may be split by rows, and the channel that hands it the layer-split
    // settings (runtime backends, per-backend budgets, switch on).
    struct SplitTarget {
        std::set<std::string> row_candidates;
        std::function<void(const std::vector<ggml_backend_t>&, const std::vector<uint64_t>&)> enable_layer_split;
    };

    EnginePlacement() = default;
    EnginePlacement(const EnginePlacement&) = delete;
    EnginePlacement& operator=(const EnginePlacement&) = delete;

    // ---- configuration from the context record, in the order start-up needs it ----
    // The flash-attention and direct-convolution assignments; false after a logged error. Forgets
    // every probe answer.
    bool configure_switches(const tavrin_ctx_params_t& params);
    // The backend texts, the automatic-fit request, the VRAM budgets and the RPC servers; false
    // after a logged error.
    bool configure_devices(const tavrin_ctx_params_t& params);
    // With the automatic fit requested: rewrites the backend texts and budgets for the weights of
    // `loader`, stored as `wtype` (TAVRIN_GGML_TYPE_NONE: as they are); false after a logged error.
    bool fit_to_model(const ModelLoader& loader, ggml_type wtype);
    // Creates the backends from the texts; the diffusion module must get both of its devices.
    bool init_backends();
    // Settles the budget keys against the created devices (a failure is logged, not fatal).
    void canonicalize_budgets();
    // Thread count of the probes.
    void set_n_threads(int n_threads) { n_threads_ = n_threads; }

    // ---- devices and budgets ----
    TavrinBackendManager& backend_manager() { return backend_manager_; }
    const std::string& backend_spec() const { return backend_spec_; }
    const std::string& params_backend_spec() const { return params_backend_spec_; }
    // The module's runtime / parameter backend; null logs "failed to initialize %s (params) backend".
    ggml_backend_t backend_for(TavrinBackendModule module);
    ggml_backend_t params_backend_for(TavrinBackendModule module);
    // Both of the above, the runtime backend first.
    bool ensure_backend_pair(TavrinBackendModule module);
    // Where a module's weights live between uses: read from disk when asked for, else resident.
    ModelManager::ResidencyMode residency(TavrinBackendModule module) const;
    uint64_t max_graph_vram_bytes_for_module(TavrinBackendModule module);
    uint64_t max_graph_vram_bytes_for_backend(ggml_backend_t backend);
    std::vector<uint64_t> layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& backends);
    // The diffusion or text-encoder module runs on several devices split by rows / by layers.
    bool row_split_active();
    bool graph_cut_layer_split_active();

    // ---- graph options per module ----
    // `legacy` is the context record whose flash_attn / diffusion_flash_attn and *_conv_direct
    // switches apply when the assignment text is empty; null: none.
    bool flash_attention_for(TavrinBackendModule module, const tavrin_ctx_params_t* legacy);
    bool conv_direct_for(TavrinBackendModule module, bool conv3d, const tavrin_ctx_params_t* legacy);

    // ---- registration of weights (true without a model manager) ----
    // A runner's weights under `component` on the module's devices; true for a null runner.
    bool register_runner_params(ModelManager* manager, ModelComponent component,
                                const std::shared_ptr<Conditioner>& runner, TavrinBackendModule module, size_t* bytes);
    bool register_runner_params(ModelManager* manager, ModelComponent component,
                                const std::shared_ptr<DiffusionModelRunner>& runner, TavrinBackendModule module,
                                size_t* bytes);
    bool register_runner_params(ModelManager* manager, ModelComponent component, const std::shared_ptr<VAE>& runner,
                                TavrinBackendModule module, size_t* bytes);
    static SplitTarget split_target(GGMLRunner& runner, const std::map<std::string, ggml_tensor*>& weights);
    static SplitTarget split_target(Conditioner& conditioner);
    // Registers the weights on the module's devices. With several runtime devices, a runner that
    // can split (a target) goes to the row split or the graph-cut layer split by the module's
    // split mode; any other is registered whole on the first device after a warning.
    bool register_weights(ModelManager* manager, ModelComponent component, std::map<std::string, ggml_tensor*> weights,
                          const std::map<ggml_tensor*, ggml_op>* op_hints, TavrinBackendModule module, size_t* bytes,
                          const SplitTarget* split = nullptr);
    // Row split: transformer-block matrices in the main device's row-split buffer type, the rest
    // on the main device; falls back to the layer split (with the reason logged) when the devices
    // or the weights do not allow it. `backends` holds at least two runtime backends, main first.
    bool register_row_split(ModelManager* manager, ModelComponent component, const SplitTarget& target,
                            TavrinBackendModule module, const std::vector<ggml_backend_t>& backends,
                            std::map<std::string, ggml_tensor*> weights,
                            const std::map<ggml_tensor*, ggml_op>* op_hints, ModelManager::ResidencyMode residency,
                            size_t* bytes);
    // Graph-cut layer split: the runner gets the backends and budgets and places the weights at
    // its first graph; with a CPU device among the backends everything stays on the first one.
    bool register_graph_cut_layer_split(ModelManager* manager, ModelComponent component, const SplitTarget& target,
                                        TavrinBackendModule module, const std::vector<ggml_backend_t>& backends,
                                        std::map<std::string, ggml_tensor*> weights,
                                        const std::map<ggml_tensor*, ggml_op>* op_hints,
                                        ModelManager::ResidencyMode residency, size_t* bytes);

private:
    // The backends go last: every runner of the engine is gone by then.
    TavrinBackendManager backend_manager_;
    std::string backend_spec_;
    std::string params_backend_spec_;
    std::string split_mode_spec_;
    bool auto_fit_active_ = false;
    tavrin::ggml_graph_cut::MaxVramAssignment max_vram_;
    TavrinBackendAssignment flash_attn_assignment_;
    TavrinBackendAssignment conv_direct_assignment_;
    std::unordered_map<ggml_backend_t, bool> flash_attn_support_;
    std::unordered_map<ggml_backend_t, bool> conv2d_direct_support_;
    std::unordered_map<ggml_backend_t, bool> conv3d_direct_support_;
    int n_threads_ = -1;
};
