/*
 * Works out which registered weights each segment reads and steers the residency manager through
 * the run. For segment k, segment_start adopts a matching prefetch and pins the weights,
 * enqueue_next may start copying those of a later segment, and segment_end drops the pins before
 * the next start. The manager is held weakly and locked in each method that calls it, so it may
 * disappear between calls. A failed prefetch turns prefetching off for good, while segments still
 * run through the ordinary prepare path.
 */
#include "core/graph/segment_weight_pipeline.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin {

SegmentWeightPipeline::SegmentWeightPipeline(std::weak_ptr<DeviceResidencyManager> manager, ggml_backend_t backend,
                                             size_t owner_id, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                             const ggml_graph_cut::TensorSet& registered_params, bool prefetch)
    : manager_(std::move(manager)), backend_(backend), owner_id_(owner_id) {
    enabled_ = prefetch && manager_.lock() != nullptr;
    segment_params_.reserve(plan.segments.size());
    for (const ggml_graph_cut::Segment& segment : plan.segments) {
        std::vector<ggml_tensor*> list;
        std::unordered_set<ggml_tensor*> seen;
        for (ggml_tensor* t : ggml_graph_cut::param_tensors(gf, segment)) {
            ggml_tensor* p = t;
            // Climbs from a view to the registered tensor behind it. If a segment reads w and a
            // view of w, the list holds w once; a tensor with no registered ancestor is left out.
            while (p != nullptr && registered_params.count(p) == 0) {
                p = p->view_src;
            }
            if (p != nullptr && seen.insert(p).second) {
                list.push_back(p);
            }
        }
        segment_params_.push_back(std::move(list));
    }
}

SegmentWeightPipeline::~SegmentWeightPipeline() {
    segment_end();
    clear();
}

// Pins are taken last, so a false return leaves nothing pinned, though a prefetch may already have
// been adopted. With the manager gone, only a segment without weights can start.
bool SegmentWeightPipeline::segment_start(size_t k, const std::function<bool()>& prepare) {
    GGML_ASSERT(pinned_params_.empty());
    activate(k);
    if (!prepare()) {  // an empty function throws std::bad_function_call
        return false;
    }
    auto m = manager_.lock();
    if (!m) {
        return segment_params_.at(k).empty();
    }
    if (!m->prepare_params(segment_params_.at(k))) {
        return false;
    }
    pinned_params_ = segment_params_.at(k);
    return true;
}

bool SegmentWeightPipeline::ensure_segment_capacity(size_t k, const std::vector<DeviceMemoryRequest>& requests) {
    if (k >= segment_params_.size()) {
        return false;
    }
    auto m = manager_.lock();
    if (!m) {
        return segment_params_[k].empty();
    }
    std::vector<ggml_tensor*> protected_tensors = segment_params_[k];
    // Prefetched weights are protected too, otherwise making room for this segment could evict
    // what was just copied for a later one.
    protected_tensors.insert(protected_tensors.end(), prefetched_params_.begin(), prefetched_params_.end());
    const std::vector<std::vector<ggml_tensor*>> order = preferred_eviction_order();
    for (const DeviceMemoryRequest& request : requests) {
        if (!m->ensure_compute_backend_capacity(request, segment_params_[k], order, protected_tensors)) {
            return false;
        }
    }
    return true;
}

void SegmentWeightPipeline::enqueue_next(size_t k, const DeviceMemoryRequest& request) {
    if (!enabled_ || prefetch_segment_ != kNone) {
        return;
    }
    const size_t n = next_parameter_segment(k);
    if (n == kNone) {
        return;
    }
    const std::vector<ggml_tensor*>& current = segment_params_.at(k);
    std::vector<ggml_tensor*> tensors;
    for (ggml_tensor* t : segment_params_[n]) {
        // Weights shared with the current segment are skipped: if k reads {a, b} and n reads {b,
        // c}, only c is requested.
        if (std::find(current.begin(), current.end(), t) == current.end()) {
            tensors.push_back(t);
        }
    }
    if (tensors.empty()) {
        return;
    }
    auto m = manager_.lock();
    if (!m) {
        disable();
        return;
    }
    const ParamsInspection inspection = m->inspect_compute_backend_params(tensors);
    if (inspection.missing_bytes == 0) {
        return;
    }
    if (!inspection.prefetchable) {
        disable();
        return;
    }
    // Keeps the caller's other request fields but charges the copy to this pipeline's own backend
    // and owner.
    DeviceMemoryRequest prefetch_request = request;
    prefetch_request.backend = backend_;
    prefetch_request.owner = owner_id_;
    std::vector<ggml_tensor*> protected_tensors = current;
    protected_tensors.insert(protected_tensors.end(), tensors.begin(), tensors.end());
    if (!m->ensure_compute_backend_capacity(prefetch_request, tensors, preferred_eviction_order(), protected_tensors)) {
        disable();
        return;
    }
    const PrefetchStatus started = m->prefetch_params(owner_id_, tensors);
    if (started == PREFETCH_QUEUED) {
        prefetched_params_ = std::move(tensors);
        prefetch_segment_ = n;
    } else if (started != PREFETCH_NOT_NEEDED) {
        disable();
    }
}

void SegmentWeightPipeline::activate(size_t k) {
    // A prefetch meant for another segment is left alone.
    if (!enabled_ || prefetch_segment_ != k) {
        return;
    }
    auto m = manager_.lock();
    if (m && m->activate_prefetched_params(owner_id_, prefetched_params_)) {
        prefetched_params_.clear();
        prefetch_segment_ = kNone;
        return;
    }
    disable();
}

void SegmentWeightPipeline::segment_end() {
    if (auto m = manager_.lock()) {
        m->release_compute_backend_params(pinned_params_);
    }
    // Emptying the list makes a second call harmless and satisfies the assertion in segment_start.
    pinned_params_.clear();
}

// Forgets the prefetch but leaves enabled_ as it is, unlike disable, so enqueue_next can start
// another.
void SegmentWeightPipeline::clear() {
    if (auto m = manager_.lock()) {
        m->clear_prefetched_params(owner_id_);
    }
    prefetched_params_.clear();
    prefetch_segment_ = kNone;
}

void SegmentWeightPipeline::disable() {
    clear();
    enabled_ = false;
}

// Skips segments that read no weights: for lists {a}, {}, {b}, the answer for 0 is 2.
size_t SegmentWeightPipeline::next_parameter_segment(size_t k) const {
    for (size_t n = k + 1; n < segment_params_.size(); ++n) {
        if (!segment_params_[n].empty()) {
            return n;
        }
    }
    return kNone;
}

// Lists the last segment first, so three segments give 2, 1, 0. The current segment is included
// whatever k is, which is why callers also pass protected tensors.
std::vector<std::vector<ggml_tensor*>> SegmentWeightPipeline::preferred_eviction_order() const {
    return {segment_params_.rbegin(), segment_params_.rend()};
}

}  // namespace tavrin
