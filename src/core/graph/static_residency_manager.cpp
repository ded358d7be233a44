/*
 * Keeps one record per registered weight: the backend that stores it, the backend that computes
 * with it, and its pin count. add_params allocates the weights and creates the records, and the
 * methods that take tensor lists find them by following view sources. Capacity checks combine
 * those records with the per-owner runtime bytes, and a request that does not fit triggers the
 * parked workspaces' callbacks before it is refused. Pins do not guard against eviction here,
 * since nothing is evicted; they stop a weight in use from changing its compute backend.
 */
#include "core/graph/static_residency_manager.h"

#include <unordered_set>

#include "core/base/log.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/base/saturating.h"
#include "ggml-alloc.h"

namespace tavrin {

namespace {

constexpr size_t kDeviceHeadroom = 536870912;  // 512 MiB
constexpr double kMiB = 1048576.0;

// Capacity sums compare devices rather than backends, so two backends on one device count
// together.
ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

// Reports 0 when there is no device, which makes the headroom check in
// fits_compute_backend_capacity fail.
size_t device_free_bytes(ggml_backend_t backend) {
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    if (ggml_backend_dev_t dev = device_of(backend)) {
        ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
    }
    return free_bytes;
}

}  // namespace

bool StaticResidencyManager::add_params(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) {
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot place tensors on a null backend");
        return false;
    }
    std::unordered_set<const ggml_tensor*> seen;
    size_t size = 0;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    const size_t align = ggml_backend_buft_get_alignment(buft);
    for (ggml_tensor* t : tensors) {
        // A view is refused because its memory belongs to its source. The insert into seen comes
        // last and catches a tensor listed twice in this call.
        if (t == nullptr || t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr ||
            records_.count(t) != 0 || !seen.insert(t).second) {
            LOG_ERROR("model manager cannot register tensor '%s': it is null, already placed or listed twice",
                      t != nullptr ? t->name : "");
            return false;
        }
        // Each size is padded on its own because the linear allocator below aligns every tensor:
        // with alignment 32, two tensors of 100 bytes take 128 each, 256 in total.
        size = saturating_add(size, GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align));
    }
    if (tensors.empty()) {
        return true;
    }
    // Owned by a smart pointer from the start, so every early return below frees it.
    ggml_backend_buffer_ptr buffer(ggml_backend_buft_alloc_buffer(buft, size));
    if (!buffer) {
        LOG_ERROR("model manager cannot allocate %.2f MB of weights on %s", size / kMiB, ggml_backend_name(backend));
        return false;
    }
    // ggml's scheduler looks at this mark when it picks a backend for an op that reads the tensor.
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_tallocr alloc = ggml_tallocr_new(buffer.get());
    for (ggml_tensor* t : tensors) {
        if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) {
            // The buffer is freed on return, so tensors placed so far would be left with dangling
            // pointers. Clearing the whole list is fine, as the check above required all of them
            // to be unplaced.
            for (ggml_tensor* placed : tensors) {
                placed->buffer = nullptr;
                placed->data = nullptr;
            }
            LOG_ERROR("model manager cannot place tensor '%s' on %s", t->name, ggml_backend_name(backend));
            return false;
        }
    }
    // Records are written only once every tensor is placed, so a failure never leaves some
    // registered. The compute backend starts out as the storage backend.
    for (ggml_tensor* t : tensors) {
        records_[t] = Record{backend, backend, 0, 0};
    }
    buffers_.push_back(std::move(buffer));
    return true;
}

const StaticResidencyManager::Record* StaticResidencyManager::find(const ggml_tensor* tensor) const {
    auto it = records_.find(tensor);
    return it != records_.end() ? &it->second : nullptr;
}

// Writes one entry per input, so two views of the same weight produce it twice; callers that add
// up bytes must remove duplicates. A null or unknown tensor fails the call and leaves out partly
// filled.
bool StaticResidencyManager::resolve_all(const TensorList& tensors, std::vector<ggml_tensor*>* out) const {
    out->clear();
    for (ggml_tensor* t : tensors) {
        ggml_tensor* p = t;
        while (p != nullptr && records_.count(p) == 0) {
            p = p->view_src;
        }
        if (p == nullptr) {
            LOG_ERROR("model manager does not know tensor '%s'", t != nullptr ? t->name : "");
            return false;
        }
        out->push_back(p);
    }
    return true;
}

ggml_backend_t StaticResidencyManager::compute_backend_of(const ggml_tensor* tensor) const {
    const Record* r = find(tensor);
    return r != nullptr ? r->compute_backend : nullptr;
}

int StaticResidencyManager::pin_count(const ggml_tensor* tensor) const {
    const Record* r = find(tensor);
    return r != nullptr ? r->pins : 0;
}

size_t StaticResidencyManager::runtime_bytes(size_t owner, ggml_backend_t backend) const {
    auto it = runtime_.find({owner, backend});
    return it != runtime_.end() ? it->second : 0;
}

void StaticResidencyManager::set_workspace_reclaimer(size_t owner, Reclaimer reclaimer) {
    // The owner's parked callback is dropped, so reclaim_idle_workspaces skips this owner until it
    // parks again.
    parked_.erase(owner);
    reclaimers_[owner] = std::move(reclaimer);
}

void StaticResidencyManager::remove_runtime_owner(size_t owner) {
    reclaimers_.erase(owner);
    parked_.erase(owner);
    // One owner can have entries for several backends, so the whole map is scanned.
    for (auto it = runtime_.begin(); it != runtime_.end();) {
        it = it->first.first == owner ? runtime_.erase(it) : std::next(it);
    }
}

void StaticResidencyManager::park_workspace(size_t owner, Reclaimer reclaimer) {
    parked_[owner] = std::move(reclaimer);
}

// Goes through all parked owners except the requester, without stopping at the first success. An
// entry is removed only if its callback reports memory freed; otherwise it stays for a later
// attempt. A callback must not erase its own parked entry, because the iterator is still used
// after it returns.
bool StaticResidencyManager::reclaim_idle_workspaces(size_t requester) {
    bool freed = false;
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->first != requester && it->second && it->second()) {
            freed = true;
            it = parked_.erase(it);
        } else {
            ++it;
        }
    }
    return freed;
}

// Applies two separate tests: free memory on the device, then the request's budget if it has one.
// An unregistered weight fails the call even for a CPU or null backend, which otherwise always
// fits.
bool StaticResidencyManager::fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                           const TensorList& params) const {
    std::vector<ggml_tensor*> resolved;
    if (!resolve_all(params, &resolved)) {
        return false;
    }
    if (request.backend == nullptr || tavrin_backend_is_cpu(request.backend)) {
        return true;
    }
    ggml_backend_dev_t dev = device_of(request.backend);
    // The set makes a weight count once even if it is listed twice or through several views.
    std::unordered_set<const ggml_tensor*> listed(resolved.begin(), resolved.end());
    size_t param_bytes = 0;
    size_t to_allocate = 0;
    for (const ggml_tensor* t : listed) {
        const Record* r = find(t);
        // A weight that computes on another device costs nothing here. One that computes here
        // counts towards the budget, and towards new device memory only if it is stored elsewhere.
        if (device_of(r->compute_backend) != dev) {
            continue;
        }
        param_bytes = saturating_add(param_bytes, ggml_nbytes(t));
        if (device_of(r->params_backend) != dev) {
            to_allocate = saturating_add(to_allocate, ggml_nbytes(t));
        }
    }
    // With 100 MiB of weights stored elsewhere and 200 MiB of additional memory, 812 MiB must be
    // free, headroom included.
    const size_t need = saturating_add(saturating_add(to_allocate, request.additional_bytes), kDeviceHeadroom);
    if (need > device_free_bytes(request.backend)) {
        return false;
    }
    if (request.limit_bytes == 0) {
        return true;
    }
    size_t tracked = 0;
    for (const auto& [t, r] : records_) {
        // Listed weights are left out because param_bytes already holds them. The requester's own
        // runtime entry is skipped below, as the request states its additional and retained bytes
        // itself.
        if (listed.count(t) == 0 && device_of(r.compute_backend) == dev) {
            tracked = saturating_add(tracked, ggml_nbytes(t));
        }
    }
    for (const auto& [key, bytes] : runtime_) {
        if (key.first != request.owner && device_of(key.second) == dev) {
            tracked = saturating_add(tracked, bytes);
        }
    }
    // With a limit of 1000 and 700 tracked, room is 300, so 150 of weights, 100 additional and 40
    // retained fit. The comparison keeps the unsigned subtraction from wrapping when tracked
    // exceeds the limit.
    const size_t room = request.limit_bytes > tracked ? request.limit_bytes - tracked : 0;
    return room >= saturating_add(saturating_add(param_bytes, request.additional_bytes), request.retained_bytes);
}

// Changes only the recorded compute backend; the data stays in its buffer. A pinned weight may be
// assigned again to the backend it already has.
bool StaticResidencyManager::assign_compute_backend(const TensorList& tensors, ggml_backend* backend) {
    if (tensors.empty()) {
        return true;
    }
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    std::vector<ggml_tensor*> resolved;
    if (!resolve_all(tensors, &resolved)) {
        return false;
    }
    // Every record is checked before any changes, so a refusal leaves them all as they were.
    for (ggml_tensor* t : resolved) {
        const Record& r = records_.at(t);
        if (r.pins > 0 && r.compute_backend != backend) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", t->name);
            return false;
        }
    }
    for (ggml_tensor* t : resolved) {
        records_.at(t).compute_backend = backend;
    }
    return true;
}

// Returns the nearest registered tensor on the view chain, which may be the argument itself, or
// null if there is none.
ggml_tensor* StaticResidencyManager::resolve_param_tensor(ggml_tensor* tensor) const {
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (records_.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

// The data is already in place, so preparing only adds pins. A weight listed twice gets two pins,
// so the same list should go to release_compute_backend_params. Everything is resolved first, so a
// failed call pins nothing.
bool StaticResidencyManager::prepare_params(const TensorList& tensors) {
    if (tensors.empty()) {
        return true;
    }
    std::vector<ggml_tensor*> resolved;
    if (!resolve_all(tensors, &resolved)) {
        return false;
    }
    // One tick per call, so all weights prepared together share the same last_use.
    ++clock_;
    for (ggml_tensor* t : resolved) {
        Record& r = records_.at(t);
        ++r.pins;
        r.last_use = clock_;
    }
    return true;
}

void StaticResidencyManager::release_compute_backend_params(const TensorList& tensors) {
    for (ggml_tensor* t : tensors) {
        if (ggml_tensor* p = resolve_param_tensor(t)) {
            Record& r = records_.at(p);
            // Unknown tensors are skipped and the count stops at zero, so an extra release does
            // not push it negative.
            if (r.pins > 0) {
                --r.pins;
            }
        }
    }
}

void StaticResidencyManager::evict_compute_backend_params(const TensorList&) {}

ParamsInspection StaticResidencyManager::inspect_compute_backend_params(const TensorList&) const {
    return {};
}

// Replaces the earlier figure instead of adding to it; zero bytes removes the entry.
void StaticResidencyManager::update_runtime_residency(size_t owner, ggml_backend* backend, size_t bytes) {
    if (backend == nullptr || bytes == 0) {
        runtime_.erase({owner, backend});
        return;
    }
    runtime_[{owner, backend}] = bytes;
}

// The eviction order and protected tensors go unused because no weight can be evicted; parked
// workspaces are the only memory it can win back.
bool StaticResidencyManager::ensure_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                             const TensorList& required, const std::vector<TensorList>&,
                                                             const TensorList&) {
    if (request.backend == nullptr) {
        LOG_ERROR("model manager cannot reclaim memory for a null compute backend");
        return false;
    }
    if (tavrin_backend_is_cpu(request.backend) || fits_compute_backend_capacity(request, required)) {
        return true;
    }
    // The second check runs only if some callback freed memory, since otherwise the answer would
    // rest on the same books.
    if (reclaim_idle_workspaces(request.owner) && fits_compute_backend_capacity(request, required)) {
        return true;
    }
    const size_t need = saturating_add(request.additional_bytes, request.retained_bytes);
    const std::string device = tavrin_format("%.2f MB", device_free_bytes(request.backend) / kMiB);
    const std::string budget =
        request.limit_bytes != 0 ? tavrin_format("%.2f MB", request.limit_bytes / kMiB) : std::string("unlimited");
    LOG_ERROR(
        "model manager cannot make enough memory available on %s: need %.2f MB device / %.2f MB budget, "
        "available %s device / %s budget",
        ggml_backend_name(request.backend), request.additional_bytes / kMiB, need / kMiB, device.c_str(),
        budget.c_str());
    return false;
}

// This status lets SegmentWeightPipeline carry on without recording a prefetch or turning
// prefetching off.
PrefetchStatus StaticResidencyManager::prefetch_params(size_t, const TensorList&) {
    return PREFETCH_NOT_NEEDED;
}

// Reports success because weights never need a staged copy; false would make the pipeline disable
// prefetching.
bool StaticResidencyManager::activate_prefetched_params(size_t, const TensorList&) {
    return true;
}

void StaticResidencyManager::clear_prefetched_params(size_t) {}

}  // namespace tavrin
