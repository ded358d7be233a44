/*
 * Rewrites one ggml graph in place so that a single segment of it can run. The constructor records
 * each node's structure and the placement of leaf inputs that already had a buffer. For each
 * segment, reset goes first: it puts the recorded structure back and clears old placements. Then
 * bind_cached_inputs connects the cut inputs to the copies found in the cache by input name. The
 * destructor restores structure only, so buffer and data pointers stay as the last segment left
 * them.
 */
#include "core/graph/segment_graph_bindings.h"

#include <unordered_set>

#include "core/base/log.h"

namespace tavrin {

using ggml_graph_cut::Segment;

SegmentGraphBindings::SegmentGraphBindings(const GraphCutTensorCache& cache, const ggml_graph_cut::Plan& plan,
                                           ggml_cgraph* gf)
    : cache_(cache), graph_(gf) {
    GGML_ASSERT(graph_ != nullptr);
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        NodeState state;
        state.op = node->op;
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            state.src[s] = node->src[s];
        }
        state.view_src = node->view_src;
        state.flags = node->flags;
        node_states_.emplace(node, state);
    }
    for (const Segment& segment : plan.segments) {
        for (const Segment::InputRef& input : segment.inputs) {
            if (input.kind != Segment::InputRef::leaf) {
                continue;
            }
            ggml_tensor* t = ggml_graph_cut::input_tensor(gf, input);
            // A leaf without a buffer at this point gets no record, so each reset clears it. A
            // leaf read by several segments keeps its first record, as emplace ignores duplicates.
            if (t != nullptr && t->buffer != nullptr) {
                leaf_bindings_.emplace(t, LeafBinding{t->buffer, t->data, t->extra});
            }
        }
    }
}

SegmentGraphBindings::~SegmentGraphBindings() {
    restore();
}

void SegmentGraphBindings::restore() {
    for (auto& [node, state] : node_states_) {
        node->op = state.op;
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            node->src[s] = state.src[s];
        }
        node->view_src = state.view_src;
        node->flags = state.flags;
    }
}

void SegmentGraphBindings::reset(const Segment& segment) {
    // Must come first: an earlier bind may have stripped ops and sources from nodes that this
    // segment computes itself.
    restore();
    for (const Segment::InputRef& input : segment.inputs) {
        ggml_tensor* t = ggml_graph_cut::input_tensor(graph_, input);
        // Param inputs keep whatever placement they have.
        if (t == nullptr || input.kind == Segment::InputRef::param) {
            continue;
        }
        auto it = input.kind == Segment::InputRef::leaf ? leaf_bindings_.find(t) : leaf_bindings_.end();
        if (it != leaf_bindings_.end()) {
            t->buffer = it->second.buffer;
            t->data = it->second.data;
            t->extra = it->second.extra;
        } else {
            t->buffer = nullptr;
            t->data = nullptr;
            t->extra = nullptr;
        }
    }
    const int n_nodes = ggml_graph_n_nodes(graph_);
    for (int32_t i : segment.nodes) {
        if (i < 0 || i >= n_nodes) {
            continue;
        }
        ggml_tensor* node = ggml_graph_node(graph_, i);
        node->buffer = nullptr;
        node->data = nullptr;
        node->extra = nullptr;
    }
}

// On false, inputs bound earlier in the loop stay rewritten until restore or reset runs.
bool SegmentGraphBindings::bind_cached_inputs(const Segment& segment, const char* label) {
    // Recorded view sources replaced by a cached copy, so views of them follow the copy.
    std::unordered_map<ggml_tensor*, ggml_tensor*> replaced;
    for (const Segment::InputRef& input : segment.inputs) {
        if (input.kind != Segment::InputRef::cut) {
            continue;
        }
        ggml_tensor* t = ggml_graph_cut::input_tensor(graph_, input);
        if (t == nullptr) {
            continue;
        }
        ggml_tensor* copy = cache_.get(input.name);
        if (copy == nullptr) {
            LOG_ERROR("%s missing graph cut cache tensor: %s", label, input.name.c_str());
            return false;
        }
        // Throws std::out_of_range if the cut input is not a node of the graph. The recorded view
        // source is used because t->view_src may already point at a copy.
        const NodeState& state = node_states_.at(t);
        if (state.view_src != nullptr) {
            replaced[state.view_src] = copy;
            t->view_src = copy;
            t->buffer = nullptr;
            // With copy data at 0x1000 and view_offs 256, the view starts at 0x1100. A copy
            // without data yields null rather than null plus an offset.
            t->data = copy->data != nullptr ? static_cast<char*>(copy->data) + t->view_offs : nullptr;
        } else {
            t->buffer = copy->buffer;
            t->data = copy->data;
        }
        t->extra = copy->extra;
        // Without an op or sources the tensor is a leaf, so nothing reaches back into the earlier
        // segment that produced it.
        t->op = GGML_OP_NONE;
        for (ggml_tensor*& src : t->src) {
            src = nullptr;
        }
    }
    if (!replaced.empty()) {
        const int n_nodes = ggml_graph_n_nodes(graph_);
        for (int32_t i : segment.nodes) {
            if (i < 0 || i >= n_nodes) {
                continue;
            }
            ggml_tensor* node = ggml_graph_node(graph_, i);
            // Only views that share a source with a cut view need this. Views of a cut that owns
            // its data still point at that tensor, which now carries the copy's data.
            auto it = replaced.find(node_states_.at(node).view_src);
            if (it != replaced.end()) {
                node->view_src = it->second;
            }
        }
    }
    return true;
}

}  // namespace tavrin
