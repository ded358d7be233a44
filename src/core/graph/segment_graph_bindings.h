// Rebinds the one full graph for each segment of a segmented execution: cut inputs point at the
// copies earlier segments left in the graph-cut cache and become leafs, the segment's nodes lose
// their allocation so the segment's allocator places them, and afterwards every node gets back
// the structure it had when the model built it.
#pragma once

#include <array>
#include <unordered_map>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/runner_cache.h"
#include "ggml.h"

namespace tavrin {

class SegmentGraphBindings {
public:
    SegmentGraphBindings(const GraphCutTensorCache& cache, const ggml_graph_cut::Plan& plan, ggml_cgraph* gf);
    ~SegmentGraphBindings();
    SegmentGraphBindings(const SegmentGraphBindings&) = delete;
    SegmentGraphBindings& operator=(const SegmentGraphBindings&) = delete;

    void reset(const ggml_graph_cut::Segment& segment);
    // False (after logging) when a cut input has no cached copy.
    bool bind_cached_inputs(const ggml_graph_cut::Segment& segment, const char* label);
    void restore();

private:
    struct LeafBinding {
        ggml_backend_buffer_t buffer = nullptr;
        void* data = nullptr;
        void* extra = nullptr;
    };
    struct NodeState {
        ggml_op op = GGML_OP_NONE;
        std::array<ggml_tensor*, GGML_MAX_SRC> src{};
        ggml_tensor* view_src = nullptr;
        int32_t flags = 0;
    };

    const GraphCutTensorCache& cache_;
    ggml_cgraph* graph_;
    std::unordered_map<ggml_tensor*, LeafBinding> leaf_bindings_;
    std::unordered_map<ggml_tensor*, NodeState> node_states_;
};

}  // namespace tavrin
