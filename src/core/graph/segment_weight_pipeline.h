// The weights of a segmented execution: which registered parameters each segment reads, making
// them ready and pinned while their segment runs, the eviction order offered to the residency
// manager, and at most one background prefetch of the next segment's weights in flight.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin {

class SegmentWeightPipeline {
public:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    SegmentWeightPipeline(std::weak_ptr<DeviceResidencyManager> manager, ggml_backend_t backend, size_t owner_id,
                          ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                          const ggml_graph_cut::TensorSet& registered_params, bool prefetch);
    ~SegmentWeightPipeline();
    SegmentWeightPipeline(const SegmentWeightPipeline&) = delete;
    SegmentWeightPipeline& operator=(const SegmentWeightPipeline&) = delete;

    // Adopts a prefetch of segment k, runs `prepare`, then makes k's weights ready and pins them.
    bool segment_start(size_t k, const std::function<bool()>& prepare);
    bool ensure_segment_capacity(size_t k, const std::vector<DeviceMemoryRequest>& requests);
    // Starts copying the weights of the next segment that reads any in the background.
    void enqueue_next(size_t k, const DeviceMemoryRequest& request);
    void activate(size_t k);
    void segment_end();
    void clear();
    void disable();
    size_t next_parameter_segment(size_t k) const;
    std::vector<std::vector<ggml_tensor*>> preferred_eviction_order() const;

    const std::vector<ggml_tensor*>& segment_params(size_t k) const { return segment_params_.at(k); }
    bool enabled() const { return enabled_; }
    size_t prefetch_segment() const { return prefetch_segment_; }

private:
    std::weak_ptr<DeviceResidencyManager> manager_;
    ggml_backend_t backend_;
    size_t owner_id_;
    std::vector<std::vector<ggml_tensor*>> segment_params_;
    std::vector<ggml_tensor*> prefetched_params_;
    std::vector<ggml_tensor*> pinned_params_;
    size_t prefetch_segment_ = kNone;
    bool enabled_ = false;
};

}  // namespace tavrin
