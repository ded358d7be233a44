// ModelManager: the residency manager, owner of every parameter tensor of every loaded model
// component. Runners create their weights without memory and hand them over by name; from then on
// the manager decides where each weight lives (a memory-mapped model file, a RAM or device buffer,
// or nowhere until a graph needs it), reads it through its model loader, stages a copy on the
// device that computes with it, pins it while a graph runs, prefetches the next graph segment's
// weights in the background, and frees weights and copies when device memory runs short.
//
// All operations run on the thread that drives the engine; the only other threads are the
// loader's workers (which call a per-load callback guarded by a mutex local to that load) and the
// asynchronous copies of a prefetch (joined through a backend event before their tensors are used).
//
// Runners see the manager only through DeviceResidencyManager. The call order of one graph run:
// set_workspace_reclaimer; per segment ensure_compute_backend_capacity, activate_prefetched_params
// (when the segment was prefetched), prepare_params, inspect/ensure/prefetch_params for the next
// segment, release_compute_backend_params; update_runtime_residency after allocations; at the end
// clear_prefetched_params, evict_compute_backend_params, remove_runtime_owner, the residency
// update again and park_workspace. A runner's destructor calls remove_runtime_owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/device_residency.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "model_io/model_loader.h"
#include "model_version/model_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "model_manager_loader.h"

// The model component a registered tensor belongs to (messages name it).
enum ModelComponent : int32_t {
    COMPONENT_CONDITIONER = 0,
    COMPONENT_DIFFUSION,
    COMPONENT_HIGH_NOISE_DIFFUSION,
    COMPONENT_CLIP_VISION,
    COMPONENT_IP_ADAPTER,
    COMPONENT_VAE,
    COMPONENT_PREVIEW_VAE,
    COMPONENT_AUDIO_VAE,
    COMPONENT_AUDIO_ENCODER,
    COMPONENT_CONTROL_NET,
    COMPONENT_PHOTOMAKER,
    COMPONENT_PULID,
    COMPONENT_LORA,
    COMPONENT_ESRGAN,
    COMPONENT_YOLOV8,
    COMPONENT_LTX_LATENT_UPSAMPLER,
    COMPONENT_COUNT,  // not a component; registration refuses it
};

// "Diffusion model", "VAE", ...; "unknown" outside the table.
const char* model_component_name(ModelComponent component);

// What a memory request needs and what the device and its budget offer.
struct CapacityEstimate {
    uint64_t required_device_bytes = 0;
    uint64_t required_budget_bytes = 0;
    uint64_t available_device_bytes = UINT64_MAX;  // UINT64_MAX: unknown
    uint64_t available_budget_bytes = UINT64_MAX;  // UINT64_MAX: unlimited
    // Built from an impossible device report (more free than total memory); never fits.
    bool unreliable = false;

    bool fits() const {
        return !unreliable && available_device_bytes >= required_device_bytes &&
               available_budget_bytes >= required_budget_bytes;
    }
};

// Sum of ggml_nbytes over the distinct non-null tensors of the map (saturating).
size_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors);

class ModelManager : public DeviceResidencyManager {
public:
    using MmapReference = tavrin::loader_access::MmapReference;
    using TensorLoadCallback = tavrin::loader_access::TensorLoadCallback;

    // Where a tensor's weights live between uses.
    enum ResidencyMode : int32_t {
        // In the model files; loaded straight into a compute-backend buffer when a graph needs it,
        // freed when the tensor is idle and memory is wanted.
        RESIDENCY_DISK = 0,
        // Loaded once into the params backend (mapped where possible) and kept there.
        RESIDENCY_RESIDENT = 1,
    };

    // One requested LoRA.
    struct LoraSpec {
        std::string path;
        float multiplier = 1.0f;
        bool is_high_noise = false;
        std::string tensor_prefix;  // only LoRA tensors whose names start with it; empty: all
        bool required = false;      // a failure fails the operation instead of skipping the LoRA
        uint64_t file_id = 0;       // its entry in the manager's loader
        uint64_t revision = 0;

        bool operator==(const LoraSpec& o) const = default;
    };

    // What the merged application did with one configured LoRA since the configuration was set:
    // the file's tensors that changed a weight, and those that did not fit theirs.
    struct LoraReport {
        std::string path;
        bool is_high_noise = false;
        size_t tensors = 0;  // tensors of the file (under the spec's tensor prefix)
        std::set<std::string> applied;
        std::set<std::string> skipped;
        bool load_failed = false;
    };

    // One registered parameter tensor.
    struct TensorState {
        std::string name;
        ggml_tensor* tensor = nullptr;  // not owned
        ModelComponent component = COMPONENT_COUNT;
        std::vector<TensorStorage> sources;  // one record, or the parts concatenated along the last dimension
        uint64_t file_id = 0;                // 0: any file of the loader
        TavrinVersion version = VERSION_COUNT;
        ResidencyMode residency = RESIDENCY_RESIDENT;
        ggml_backend_t compute_backend = nullptr;
        ggml_backend_t params_backend = nullptr;
        ggml_backend_buffer_type_t split_buffer_type = nullptr;
        bool params_follow_compute = false;
        bool validated = false;
        ggml_op consumer_op = GGML_OP_NONE;
        int32_t active_count = 0;  // graphs using the tensor now (pins it)
        bool loaded = false;       // the weights are in a params block
        bool staged = false;       // the tensor points at a compute copy
        uint64_t lora_generation = UINT64_MAX;
        uint64_t last_use = 0;
    };

    // One buffer of loaded weights, or one set of memory-mapped ones (no buffer).
    struct ParamsStorageBlock {
        ggml_backend_buffer_ptr buffer;
        std::vector<MmapReference> mappings;
        std::vector<TensorState*> tensors;
    };

    // One compute-device buffer of staged copies. While an entry is active the registered tensor
    // points into `buffer` and the shadow holds its params-side buffer, data and extra pointers.
    struct ComputeStagingBlock {
        ggml_backend_t backend = nullptr;
        ggml_backend_buffer_ptr buffer;
        ggml_context_ptr ctx;
        std::vector<std::pair<TensorState*, ggml_tensor*>> entries;
    };

    // One owner's pending prefetch: copies running on a second backend of the compute device,
    // not yet swapped into the registered tensors.
    struct PrefetchBlock {
        std::vector<TensorState*> tensors;
        ggml_backend_t compute_backend = nullptr;
        ggml_backend_t prefetch_backend = nullptr;  // not owned
        ggml_backend_event_ptr event;
        std::vector<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    };

    ModelManager();
    ~ModelManager() override;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // ---- The runner interface.
    bool segmented_compute_enabled() const override { return !disable_segmented_compute; }
    bool prefetch_enabled() const override { return !disable_prefetch; }
    void set_workspace_reclaimer(size_t owner, Reclaimer reclaim) override;
    void remove_runtime_owner(size_t owner) override;
    void park_workspace(size_t owner, Reclaimer reclaim) override;
    bool reclaim_idle_workspaces(size_t except_owner) override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const override;
    bool assign_compute_backend(const TensorList& tensors, ggml_backend* backend) override;
    ggml_tensor* resolve_param_tensor(ggml_tensor* tensor) const override;
    bool prepare_params(const TensorList& tensors) override;
    void release_compute_backend_params(const TensorList& tensors) override;
    void evict_compute_backend_params(const TensorList& tensors) override;
    ParamsInspection inspect_compute_backend_params(const TensorList& tensors) const override;
    void update_runtime_residency(size_t owner, ggml_backend* backend, size_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& required,
                                         const std::vector<TensorList>& eviction_groups,
                                         const TensorList& protected_tensors) override;
    PrefetchStatus prefetch_params(size_t owner, const TensorList& tensors) override;
    bool activate_prefetched_params(size_t owner, const TensorList& tensors) override;
    void clear_prefetched_params(size_t owner) override;

    // Frees every block and prefetch and forgets every runner (shutdown); states stay registered.
    void release_all();
    // Frees the RAM buffers that hold only idle resident weights of `component` which their files
    // give back unchanged (no merged LoRA, no mapping, no split buffer). The weights stay registered
    // as resident and are read again on their next use. Returns the bytes freed.
    size_t release_idle_host_params(ModelComponent component);

    // ---- Registration and validation.
    bool register_param_tensors(ModelComponent component, const std::map<std::string, ggml_tensor*>& tensors,
                                ResidencyMode residency, ggml_backend_t compute_backend, ggml_backend_t params_backend,
                                size_t* total_bytes = nullptr, bool use_split_buffer = false,
                                bool params_follow_compute = false,
                                const std::map<ggml_tensor*, ggml_op>* consumer_ops = nullptr, uint64_t file_id = 0,
                                TavrinVersion version = VERSION_COUNT);
    // The most one weight may take on a compute backend (0: no limit). A weight stored as FP8 and
    // widened at load (the backend cannot run one-byte weights) that is larger is refused when it is
    // registered, naming it, and nothing of its registration stays.
    void set_weight_budget(ggml_backend_t backend, size_t bytes);
    // The catalog records that provide a tensor: its own name first, then its numbered parts.
    static std::vector<TensorStorage> find_tensor_sources(const TensorState& state,
                                                          const OrderedMap<std::string, TensorStorage>& catalog);
    // Names of every registered state that is not a LoRA tensor.
    std::set<std::string> tensor_names() const;
    bool unregister_param_tensors(ModelComponent component, size_t* total_bytes);
    bool unregister_param_tensors(const TensorList& tensors);
    bool unregister_tensor_states(const std::unordered_set<TensorState*>& states, size_t* total_bytes);
    void free_params_storage_block(ParamsStorageBlock& block);
    void erase_params_storage_block(ParamsStorageBlock* block);
    void set_common_ignore_tensors(std::set<std::string> prefixes) { common_ignore_tensors = std::move(prefixes); }
    bool should_ignore(const TensorState& state) const;
    bool is_optional_missing_tensor(const std::string& name) const;
    bool validate_registered_tensors();
    bool validate_tensor(const TensorState& state) const;
    void set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                               const std::vector<std::pair<ggml_backend_t, size_t>>& layout);
    static bool tensor_shape_supports_split_buffer(const ggml_tensor* tensor);
    ggml_backend_buffer_type_t split_buffer_type_for(const TensorState& state) const;

    // The state registered for exactly this tensor, or null.
    TensorState* state_of(const ggml_tensor* tensor) const;

    // ---- Loading into params storage.
    bool load_all_params_eagerly();
    bool load_tensors_to_params_backend(const std::vector<TensorState*>& states);
    bool can_mmap_storage(const TensorState& state) const;
    void mmap_params(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    ggml_backend_buffer_type_t params_buffer_type_for(const TensorState& state) const;
    bool alloc_params_buffers(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    bool load_tensors(const std::vector<TensorState*>& states);
    bool load_tensor_parts(TensorState& state);
    // Reads the records named in `targets` into their tensors; true when every one arrived.
    bool read_named_tensors(uint64_t file_id, TavrinVersion version, const std::map<std::string, ggml_tensor*>& targets,
                            bool report_progress);

    // ---- Staging and preparation.
    bool resolve_required_tensor_states(const TensorList& tensors, std::vector<TensorState*>& out,
                                        ggml_backend_t only_backend) const;
    bool stage_tensors_to_compute_backend(const std::vector<TensorState*>& states);
    void release_compute_staging_blocks(bool all, const std::unordered_set<TensorState*>* only);
    void free_compute_staging_block(ComputeStagingBlock& block);
    void release_params_storage_blocks(bool all, const std::unordered_set<TensorState*>* only);
    static void finish_compute_backend_usage(const std::vector<TensorState*>& states);
    size_t compute_backend_alloc_size(const std::vector<TensorState*>& states, bool only_missing) const;
    // Merges the configured LoRAs into the prepared weights that do not carry them yet
    // (model/adapter/lora_merge.cpp).
    bool apply_loras_to_params(const std::vector<TensorState*>& states);

    // ---- LoRA configuration (model/adapter/lora_merge.cpp).
    // Registers every spec's file in the loader (filling file_id and revision) and keeps only the
    // specs that could be registered; a required one that cannot be fails it all, nothing changed.
    // Removes the LoRA files of the previous configuration that are no longer listed.
    bool prepare_lora_sources(std::vector<LoraSpec>& specs);
    // Makes `specs` the merged configuration for names converted for `version`. True when installed
    // or unchanged; false while a graph runs or a tensor is pinned, or when a file entry is gone.
    bool set_loras(std::vector<LoraSpec> specs, TavrinVersion version);
    // Forgets every merged LoRA: the tensors carrying one are reloaded from their files.
    void reset_lora_applied_params();
    // Per configured LoRA, what merging has done so far; logs a summary line per LoRA and warns
    // about a LoRA that changed no weight or skipped tensors. Returns the reports.
    std::vector<LoraReport> report_lora_application() const;

    // ---- Capacity.
    CapacityEstimate check_capacity(const DeviceMemoryRequest& request, const std::vector<TensorState*>& states,
                                    bool log) const;
    size_t compute_backend_resident_bytes(ggml_backend_t backend) const;
    size_t other_runtime_resident_bytes(size_t owner, ggml_backend_t backend) const;

    // ---- Prefetch.
    ggml_backend_t prefetch_backend_for(ggml_backend_t compute_backend);
    bool populate_prefetch_block(PrefetchBlock& block);
    void synchronize_prefetch_block(PrefetchBlock& block);
    void free_prefetch_block(PrefetchBlock& block);
    void clear_all_prefetched_params();
    void release_prefetch();

    // ---- Model sources.
    bool set_loader(ModelLoader new_loader);
    bool add_file(const std::string& path, const std::string& prefix, uint64_t* file_id, bool force);
    bool del_file(uint64_t file_id);
    bool refresh_files();
    void invalidate_sources(const std::unordered_set<TensorState*>& states);
    std::map<uint64_t, uint64_t> source_versions(const std::set<ModelComponent>& components,
                                                 const ModelLoader& from) const;
    size_t registered_params_size(const std::set<ModelComponent>& components) const;

    // Packing of aligned allocation sizes into buffers of at most `limit` bytes (0: no limit), in
    // order: a new chunk starts when the next size would make the current one exceed the limit;
    // the first size of a chunk is always taken. Each chunk is a half-open index range [first, last).
    static std::vector<std::pair<size_t, size_t>> plan_chunks(const std::vector<size_t>& sizes, size_t limit);
    // The chunk limit of a buffer type: its maximum size for host memory; for devices 1 GiB, or
    // the maximum when that lies between 1 byte and 1 GiB.
    static size_t chunk_limit(ggml_backend_buffer_type_t buffer_type);

    // ---- Fields.
    ModelLoader loader;
    std::vector<std::unique_ptr<TensorState>> tensor_states;  // registration order
    std::map<const ggml_tensor*, TensorState*> tensor_index;
    // The four most recently resolved tensor lists, most recent first.
    mutable std::list<std::pair<TensorList, std::vector<TensorState*>>> resolved_tensor_cache;
    std::vector<std::unique_ptr<ParamsStorageBlock>> params_blocks;
    std::vector<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    std::map<ggml_backend_t, ggml_backend_buffer_type_t> split_buffer_types;
    std::map<ggml_backend_buffer_type_t, std::vector<std::pair<ggml_backend_t, size_t>>> split_buffer_layouts;
    std::map<size_t, std::unique_ptr<PrefetchBlock>> prefetch_blocks;
    std::map<ggml_backend_t, ggml_backend_t> prefetch_backends;  // non-null values owned
    std::map<std::pair<size_t, ggml_backend_t>, std::pair<ggml_backend_t, size_t>> runtime_residency;
    std::map<size_t, Reclaimer> workspace_reclaimers;
    std::map<size_t, Reclaimer> parked_workspaces;
    bool row_split_lora_warned = false;
    std::set<std::string> common_ignore_tensors;
    std::vector<LoraSpec> loras;
    // The merge step, installed by set_loras: the LoRA code builds on the manager, so the manager
    // reaches it only through this pointer and its own library links without the adapters.
    bool (ModelManager::*merge_loras)(const std::vector<TensorState*>&) = nullptr;
    std::set<uint64_t> lora_file_ids;
    bool applying_loras = false;
    TavrinVersion lora_version = VERSION_COUNT;
    uint64_t lora_generation = 0;
    std::vector<LoraReport> lora_reports;  // one per entry of `loras`
    uint64_t usage_clock = 0;
    int32_t n_threads = 0;
    bool enable_mmap = false;
    bool mmap_writable = false;
    bool disable_segmented_compute = false;
    bool disable_prefetch = false;

protected:
    // Reads the named records of one file entry (file_id != 0) or of the whole catalog into the
    // tensors the callback names. The one place where weight bytes are read.
    virtual bool read_tensors(uint64_t file_id, TavrinVersion version, const TensorLoadCallback& callback,
                              const std::set<std::string>& names, bool report_progress);

private:
    // The state of a tensor or of the first registered tensor along its view sources.
    TensorState* resolve_state(ggml_tensor* tensor) const;
    // Available device memory for a backend, from the device report and the tracked residency.
    uint64_t available_device_memory(ggml_backend_t backend, size_t owner, size_t current_bytes, bool log,
                                     bool* unreliable) const;
    bool stage_chunk(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                     const std::vector<TensorState*>& states, std::unique_ptr<ComputeStagingBlock>& out);
    // Records of the state under the source rule, from `from` (file lists cached per file and version).
    // Logs what widening FP8 weights for a non-CPU backend costs; false for a widened weight
    // past the backend's weight budget.
    bool check_widened_fp8(ModelComponent component, const std::vector<std::unique_ptr<TensorState>>& states,
                           ggml_backend_t compute_backend) const;
    std::map<ggml_backend_t, size_t> weight_budgets;
    std::vector<TensorStorage> sources_from(
        const TensorState& state, const ModelLoader& from,
        std::map<std::pair<uint64_t, TavrinVersion>, OrderedMap<std::string, TensorStorage>>& file_catalogs) const;
};
