// What a runner needs of the weight-residency manager: where parameter tensors compute, whether
// they and a graph's buffers fit a device, pinning while a segment runs, eviction order, the
// background prefetch of the next segment's weights, and the bookkeeping of runtime memory and
// idle workspaces across runners. A runner holds the manager through a weak pointer and names
// itself by an owner id (its address). Every call comes from the generation thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct ggml_backend;
struct ggml_tensor;

// One runner's memory need on one device. Byte sums saturate at SIZE_MAX.
struct DeviceMemoryRequest {
    ggml_backend* backend = nullptr;
    size_t owner = 0;             // owner id of the asking runner
    size_t additional_bytes = 0;  // what the device must still supply
    size_t retained_bytes = 0;    // what the owner already holds there
    size_t limit_bytes = 0;       // budget on that device, 0 = none
};

// Answer of inspect_compute_backend_params.
struct ParamsInspection {
    bool prefetchable = false;  // the missing bytes can be copied in the background
    size_t missing_bytes = 0;   // what staging the parameters on their compute device would allocate
};

// Result of prefetch_params.
enum PrefetchStatus : int32_t {
    PREFETCH_QUEUED = 0,       // copies started
    PREFETCH_NOT_NEEDED = 1,   // nothing to copy
    PREFETCH_UNSUPPORTED = 2,  // not possible for these parameters or this device
    PREFETCH_FAILED = 3,       // loading or allocating the copies failed
};

class DeviceResidencyManager {
public:
    using Reclaimer = std::function<bool()>;
    using TensorList = std::vector<ggml_tensor*>;

    virtual ~DeviceResidencyManager() = default;

    // False makes every graph run whole.
    virtual bool segmented_compute_enabled() const = 0;
    // False switches the background prefetch of the next segment's weights off.
    virtual bool prefetch_enabled() const = 0;

    // Forgets a parked workspace of the owner and stores its reclaimer (replacing an earlier one).
    virtual void set_workspace_reclaimer(size_t owner, Reclaimer reclaimer) = 0;
    // Forgets the owner's reclaimer, parked workspace and runtime bytes.
    virtual void remove_runtime_owner(size_t owner) = 0;
    // Records the owner's idle workspace with the function that releases it.
    virtual void park_workspace(size_t owner, Reclaimer reclaimer) = 0;
    // Runs the reclaimer of every parked workspace not owned by `requester`; true when one freed memory.
    virtual bool reclaim_idle_workspaces(size_t requester) = 0;

    // Whether the request and the parameters fit the request's device now. Changes nothing.
    virtual bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& params) const = 0;
    // Makes `backend` the compute backend of every listed parameter.
    virtual bool assign_compute_backend(const TensorList& tensors, ggml_backend* backend) = 0;
    // The first tensor along `tensor` and its view sources that is registered; null when none is.
    virtual ggml_tensor* resolve_param_tensor(ggml_tensor* tensor) const = 0;
    // Makes the parameters ready on their compute backend and pins them.
    virtual bool prepare_params(const TensorList& tensors) = 0;
    // Takes one pin back from each listed parameter.
    virtual void release_compute_backend_params(const TensorList& tensors) = 0;
    // Drops compute-backend copies of the parameters that are not in use.
    virtual void evict_compute_backend_params(const TensorList& tensors) = 0;
    // Bytes that staging the listed parameters would allocate, and whether they can be prefetched.
    virtual ParamsInspection inspect_compute_backend_params(const TensorList& tensors) const = 0;
    // Records the runtime memory (compute buffers, caches) the owner holds on a backend; 0 removes it.
    virtual void update_runtime_residency(size_t owner, ggml_backend* backend, size_t bytes) = 0;
    // Frees memory (idle workspaces of others, then unpinned compute copies in eviction order)
    // until the required parameters and the request fit.
    virtual bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& required,
                                                 const std::vector<TensorList>& eviction_order,
                                                 const TensorList& protected_tensors) = 0;
    // Starts copying the parameters to their compute backend in the background for the owner.
    virtual PrefetchStatus prefetch_params(size_t owner, const TensorList& tensors) = 0;
    // Swaps the owner's finished prefetch in as the parameters' compute copies.
    virtual bool activate_prefetched_params(size_t owner, const TensorList& tensors) = 0;
    // Waits for and frees the owner's prefetch, if any.
    virtual void clear_prefetched_params(size_t owner) = 0;
};
