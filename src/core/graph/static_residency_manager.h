// A residency manager that keeps every weight where it was placed: each registered tensor lives
// in a weight buffer on one backend for its whole life, nothing is staged, evicted or prefetched.
// Compute-backend assignments are recorded (a graph node then reads the weight across devices,
// and budgets count each weight on the device that computes with it). It answers capacity
// questions from the device's free memory and the budgets it is given, and keeps the
// runtime-memory and idle-workspace books of the runners that use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/device_residency.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace tavrin {

class StaticResidencyManager : public DeviceResidencyManager {
public:
    // Allocates the tensors (no data yet, none registered before) in one weight buffer on the
    // backend and registers them there. False, with nothing changed, otherwise.
    bool add_params(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend);

    ggml_backend_t compute_backend_of(const ggml_tensor* tensor) const;
    int pin_count(const ggml_tensor* tensor) const;
    // Runtime bytes recorded for an owner on a backend.
    size_t runtime_bytes(size_t owner, ggml_backend_t backend) const;
    bool has_parked_workspace(size_t owner) const { return parked_.count(owner) != 0; }
    bool has_reclaimer(size_t owner) const { return reclaimers_.count(owner) != 0; }

    void set_segmented_compute_enabled(bool enabled) { segmented_ = enabled; }
    void set_prefetch_enabled(bool enabled) { prefetch_ = enabled; }

    bool segmented_compute_enabled() const override { return segmented_; }
    bool prefetch_enabled() const override { return prefetch_; }
    void set_workspace_reclaimer(size_t owner, Reclaimer reclaimer) override;
    void remove_runtime_owner(size_t owner) override;
    void park_workspace(size_t owner, Reclaimer reclaimer) override;
    bool reclaim_idle_workspaces(size_t requester) override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& params) const override;
    bool assign_compute_backend(const TensorList& tensors, ggml_backend* backend) override;
    ggml_tensor* resolve_param_tensor(ggml_tensor* tensor) const override;
    bool prepare_params(const TensorList& tensors) override;
    void release_compute_backend_params(const TensorList& tensors) override;
    void evict_compute_backend_params(const TensorList& tensors) override;
    ParamsInspection inspect_compute_backend_params(const TensorList& tensors) const override;
    void update_runtime_residency(size_t owner, ggml_backend* backend, size_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& required,
                                         const std::vector<TensorList>& eviction_order,
                                         const TensorList& protected_tensors) override;
    PrefetchStatus prefetch_params(size_t owner, const TensorList& tensors) override;
    bool activate_prefetched_params(size_t owner, const TensorList& tensors) override;
    void clear_prefetched_params(size_t owner) override;

private:
    struct Record {
        ggml_backend_t params_backend = nullptr;
        ggml_backend_t compute_backend = nullptr;
        int pins = 0;
        uint64_t last_use = 0;
    };
    const Record* find(const ggml_tensor* tensor) const;
    // Records of the listed tensors, in order; false when one is not registered.
    bool resolve_all(const TensorList& tensors, std::vector<ggml_tensor*>* out) const;

    std::vector<ggml_backend_buffer_ptr> buffers_;
    std::unordered_map<const ggml_tensor*, Record> records_;
    std::map<size_t, Reclaimer> reclaimers_;
    std::map<size_t, Reclaimer> parked_;
    std::map<std::pair<size_t, ggml_backend_t>, size_t> runtime_;
    uint64_t clock_ = 0;
    bool segmented_ = true;
    bool prefetch_ = true;
};

}  // namespace tavrin
