// LoraModel: the tensors of one LoRA file for one target device, and what they do to a model.
//
// A LoRA file holds, per model weight W, low-rank factors (".lora_down", ".lora_up", optional
// ".lora_mid"), a full difference (".diff"), a Hadamard product of two low-rank pairs (LoHa,
// ".hada_*") or a Kronecker pair (LoKr, ".lokr_*"), with optional ".alpha" / ".scale" scalars.
// The loader converts the file's names (kohya "lora_unet_...", diffusers/PEFT "...lora_A.weight",
// LyCORIS) to "lora." + the native weight name + the factor suffix; a fused weight stored in parts
// names its later parts W.1, W.2, ...
//
// The model is a runner: its factor tensors are registered with the residency manager as LoRA
// weights (loaded, placed and staged like any other weight) and its graphs run through the
// manager. Two uses:
// - merged: the manager creates one per LoRA and group of target weights, loads it, runs `apply`
//   (one graph adding every difference into the weights in place) and drops it again;
// - run time: the engine keeps one per LoRA and module; MultiLoraAdapter asks it for differences
//   (`get_weight_diff`) and low-rank branches (`lora_forward`) while the module's graphs are built.
//
// Every shape read from the file is checked before it reaches a graph operation: a factor that
// does not fit its weight is skipped with one warning naming it, never an assertion. `stats()`
// tells how many of the file's tensors took part, and how many were skipped.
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

#include "core/graph/ggml_runner.h"
#include "core/graph/weight_adapter.h"
#include "model_version/model_version.h"
#include "model_manager.h"

class LoraModel : public GGMLRunner {
public:
    // What one application (or the graph builds so far, at run time) did with the file's tensors.
    struct Stats {
        size_t total = 0;    // tensors loaded from the file (scalars included)
        size_t applied = 0;  // took part in a difference or branch
        size_t skipped = 0;  // found, but did not fit their weight (or were unusable)
    };

    // `lora_id`: the file path, or "|high_noise|" + path. `file_id`: the file's entry in the
    // manager's loader; without one (or when the entry is gone) loading is refused.
    LoraModel(std::string lora_id, ggml_backend_t runtime_backend, ggml_backend_t params_backend,
              std::shared_ptr<DeviceResidencyManager> manager, uint64_t file_id, TavrinVersion version,
              ModelManager::ResidencyMode residency, bool params_follow_compute);
    ~LoraModel() override;

    std::string get_desc() override { return "lora"; }

    // Creates and registers the file's tensors whose converted names the filter accepts (all
    // without a filter) and reads its scalars. False when the file is gone, already loaded, holds
    // an unusable metadata alpha, or registration fails.
    bool init_params(int n_threads, const std::function<bool(const std::string&)>& filter = {});
    // Renames LoRA tensors to the fused or split layout of the model; once.
    void map_fused_tensor_names(const std::set<std::string>& model_tensor_names);
    // Adds this LoRA's differences (times `multiplier`) into the given weights in place.
    bool apply(const std::map<std::string, ggml_tensor*>& model_tensors,
               const std::set<std::string>& model_tensor_names, int n_threads, bool report_unused);
    void log_apply_stats(bool quiet);
    Stats stats() const;
    // Releases everything init_params created.
    void unload();

    // The F32 difference this LoRA makes to `weight` (named `weight_name`), shaped like it; null
    // when it has none or it does not fit. all_kinds: LoRA, plain difference, LoHa, LoKr; else
    // only the plain difference and LoHa (the kinds without a run-time branch).
    ggml_tensor* get_weight_diff(const std::string& weight_name, ggml_backend_t backend, ggml_context* ctx,
                                 ggml_tensor* weight, bool all_kinds);
    // This LoRA's branch output for one linear or convolution layer (LoRA and LoKr kinds); null
    // when it has nothing for the weight or the factors do not fit.
    ggml_tensor* lora_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* weight,
                              const WeightAdapter::ForwardParams& params, const std::string& weight_name);

    size_t tensor_count() const { return lora_tensors.size() + scalar_values.size(); }
    // Converted names of the loaded tensors (scalars included), in name order.
    std::vector<std::string> tensor_names() const;
    const std::set<std::string>& applied_tensors() const { return applied_lora_tensors; }
    const std::set<std::string>& skipped_tensors() const { return skipped_lora_tensors; }
    const std::string& path() const { return file_path; }

    std::string lora_id;
    float multiplier = 1.0f;
    float metadata_alpha = -1.0f;  // negative: none

private:
    struct Factor {
        std::string name;
        ggml_tensor* tensor = nullptr;
    };

    ggml_tensor* find(const std::string& name) const;
    bool has_scalar(const std::string& name) const { return scalar_values.count(name) != 0; }
    // F32 of a factor, flattened to a matrix by its stored shape: [elements / out, out].
    ggml_tensor* matrix(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t, const std::string& name);
    ggml_tensor* f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t);
    int64_t out_extent(const std::string& name, const ggml_tensor* t) const;
    int32_t stored_rank(const std::string& name) const;

    ggml_tensor* lora_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name,
                           ggml_tensor* weight);
    ggml_tensor* plain_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name);
    ggml_tensor* loha_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name);
    ggml_tensor* lokr_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name,
                           ggml_tensor* weight);
    ggml_tensor* fit_to_weight(ggml_context* ctx, const std::string& weight_name, ggml_tensor* weight,
                               ggml_tensor* diff);
    // Concatenates part differences along their output dimension; null (reported) when the
    // parts' other extents differ.
    ggml_tensor* join_parts(ggml_context* ctx, const std::string& weight_name, std::vector<ggml_tensor*>& parts,
                            const std::vector<std::string>& used);
    // Marks the names skipped and warns once per weight.
    void skip(const std::string& weight_name, const std::vector<std::string>& names, const std::string& why);
    ggml_cgraph* build_lora_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                  const std::set<std::string>& model_tensor_names);
    void release_registered();

    std::unordered_map<std::string, ggml_tensor*> lora_tensors;  // by converted name ("lora." ...)
    std::unordered_map<std::string, float> scalar_values;        // ".alpha" / ".scale" values
    std::unordered_map<std::string, int32_t> stored_dims;        // rank of each tensor as stored
    std::set<std::string> unusable_tensors;                      // refused at loading (rank, type)
    std::map<ggml_tensor*, ggml_tensor*> weight_write_back;      // host weight -> merge result
    std::map<std::string, ggml_type> unmerged_weights;           // weights a merge cannot change -> kind
    std::set<std::string> applied_lora_tensors;
    std::set<std::string> swapped_half_tensors;
    std::set<std::string> skipped_lora_tensors;
    std::set<std::string> incompatible_weights;
    std::string file_path;
    ggml_backend_t params_backend = nullptr;
    bool source_missing = true;
    bool names_mapped = false;
    uint64_t file_id = 0;
    TavrinVersion version = VERSION_COUNT;
    ModelManager::ResidencyMode residency = ModelManager::RESIDENCY_RESIDENT;
    bool params_follow_compute = false;
    std::vector<ggml_tensor*> registered_params;
};
