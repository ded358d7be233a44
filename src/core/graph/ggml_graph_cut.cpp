/*
 * Splits a marked ggml graph into segments that can be computed one after another, and estimates
 * the compute buffer each needs. resolve_plan looks a graph up by its layout signature and calls
 * build_plan on a miss; build_plan groups the marked nodes, walks back from each group's outputs
 * to find its nodes and inputs, measures it, and validates the result. Plans hold node and leaf
 * indices instead of tensor pointers, so a plan made for one graph fits a later graph that matches
 * it. Measuring changes the graph's own tensors for a moment, and PlaceholderScope puts them back.
 */
#include "core/graph/ggml_graph_cut.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "core/graph/ggml_internals.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "core/base/log.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"

namespace tavrin::ggml_graph_cut {

namespace {

constexpr size_t kPrefixLength = 16;  // strlen("ggml_runner_cut:")

// Stands for the data of tensors that a measurement must treat as already placed; never read.
char g_placeholder_byte;

// Only computes sizes and reserves no backend memory. Null buffer ids put all nodes and leafs in
// buffer 0, so one size is enough. Tensors whose data pointer is already set add nothing, so
// callers first place what must not count.
size_t measure_graph(ggml_backend_t backend, ggml_cgraph* gf) {
    ggml_gallocr_ptr galloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    size_t size = 0;
    ggml_gallocr_reserve_n_size(galloc.get(), gf, nullptr, nullptr, &size);
    return size;
}

// One step through view_src is enough, since ggml points a view of a view at the tensor that owns
// the memory.
bool is_registered(const TensorSet& registered, ggml_tensor* t) {
    return registered.count(t) != 0 || (t->view_src != nullptr && registered.count(t->view_src) != 0);
}

std::string input_name(const ggml_tensor* t) {
    GGML_ASSERT(t != nullptr);
    if (t->name[0] != '\0') {
        return t->name;
    }
    // The address tells unnamed inputs apart within one graph, but it differs after a rebuild, so
    // such a name must not be used to find a tensor in another graph.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "<tensor@%p>", static_cast<const void*>(t));
    return buf;
}

// The group of a cut name: the text between the prefix and the final '|', up to its first '|'.
std::string cut_group(const char* name) {
    // The name must have passed is_graph_cut_tensor: it is then longer than the prefix and ends in
    // '|', so inner is not empty and pop_back is allowed. "ggml_runner_cut:enc|h|" gives "enc|h|",
    // then "enc|h", then "enc".
    std::string inner(name + kPrefixLength);
    inner.pop_back();
    const size_t bar = inner.find('|');
    return bar == std::string::npos ? inner : inner.substr(0, bar);
}

// Being in node_index is what makes finalize_segment treat a tensor as computed by the graph;
// anything else it reaches becomes an input.
struct GraphIndex {
    std::unordered_map<const ggml_tensor*, int32_t> node_index;
    std::unordered_map<const ggml_tensor*, int32_t> leaf_index;
};

GraphIndex index_graph(ggml_cgraph* gf) {
    GraphIndex index;
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        index.node_index.emplace(ggml_graph_node(gf, i), i);
    }
    const int n_leafs = graph_leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        index.leaf_index.emplace(graph_leaf(gf, i), i);
    }
    return index;
}

// Needs segment.outputs filled and assigned holding the outputs of the segments before it. Walks
// back through the sources until it meets an earlier output or a tensor that is no node, and so
// finds the segment's nodes and inputs.
void finalize_segment(ggml_cgraph* gf, const GraphIndex& index, std::unordered_set<int32_t>& assigned,
                      ggml_backend_t backend, const TensorSet& registered, Segment& segment) {
    std::vector<ggml_tensor*> stack;
    for (int32_t k : segment.outputs) {
        if (ggml_tensor* t = ggml_graph_node(gf, k)) {
            stack.push_back(t);
        }
    }
    std::unordered_set<const ggml_tensor*> as_input;
    std::set<int32_t> nodes;
    while (!stack.empty()) {
        ggml_tensor* t = stack.back();
        stack.pop_back();
        if (t == nullptr) {
            continue;
        }
        auto node_it = index.node_index.find(t);
        if (node_it != index.node_index.end()) {
            const int32_t i = node_it->second;
            // Only outputs of earlier segments are in assigned, not their inner nodes. If node 2
            // reads nodes 0 and 1 and only 1 is an earlier output, 1 becomes a cut input while 0
            // joins this segment too and is computed again.
            if (assigned.count(i) != 0) {
                if (as_input.insert(t).second) {
                    segment.inputs.push_back({Segment::InputRef::cut, input_name(t), -1, i});
                }
            } else if (nodes.insert(i).second) {
                for (ggml_tensor* src : t->src) {
                    if (src != nullptr) {
                        stack.push_back(src);
                    }
                }
            }
            continue;
        }
        if (as_input.insert(t).second) {
            auto leaf_it = index.leaf_index.find(t);
            const int32_t leaf = leaf_it != index.leaf_index.end() ? leaf_it->second : -1;
            const auto kind = is_registered(registered, t) ? Segment::InputRef::param : Segment::InputRef::leaf;
            segment.inputs.push_back({kind, input_name(t), leaf, -1});
        }
    }
    // The set yields ascending indices, which keeps the graph's own order with sources before
    // their users. build_segment_graph relies on this order.
    segment.nodes.assign(nodes.begin(), nodes.end());
    std::sort(segment.inputs.begin(), segment.inputs.end(), [](const Segment::InputRef& a, const Segment::InputRef& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
    });
    segment.compute_buffer_size = measure_segment_compute_buffer(backend, gf, segment);
    // Added only after the walk, so that an output computed from another output of the same
    // segment finds it as an inner node and not as a cut input.
    for (int32_t k : segment.outputs) {
        assigned.insert(k);
    }
}

// The first failure of a plan, or an empty string for a valid plan.
std::string validate(ggml_cgraph* gf, const Plan& plan) {
    // One segment would hold the same work as the whole graph, so cutting would gain nothing.
    if (plan.segments.size() < 2) {
        return "fewer than two segments";
    }
    const int n_nodes = ggml_graph_n_nodes(gf);
    const int n_leafs = graph_leaf_count(gf);
    std::unordered_set<int32_t> produced;
    for (size_t k = 0; k < plan.segments.size(); ++k) {
        const Segment& s = plan.segments[k];
        const std::string prefix = "segment " + std::to_string(k) + " ('" + s.name + "')";
        if (s.nodes.empty() || s.outputs.empty()) {
            return prefix + " has no internal nodes or outputs";
        }
        for (const Segment::InputRef& in : s.inputs) {
            // This segment's outputs enter produced further down, after its inputs are checked, so
            // a cut input must come from a segment earlier in the list.
            if (in.kind == Segment::InputRef::cut) {
                if (in.node_index < 0 || in.node_index >= n_nodes || produced.count(in.node_index) == 0) {
                    return prefix + " references an unavailable cut node " + std::to_string(in.node_index);
                }
            } else if (in.leaf_index < 0 || in.leaf_index >= n_leafs) {
                return prefix + " references an invalid leaf " + std::to_string(in.leaf_index);
            }
        }
        std::unordered_set<int32_t> members;
        for (int32_t i : s.nodes) {
            if (i < 0 || i >= n_nodes) {
                return prefix + " contains an invalid node " + std::to_string(i);
            }
            if (!members.insert(i).second) {
                return prefix + " contains duplicate node " + std::to_string(i);
            }
        }
        for (int32_t i : s.outputs) {
            if (members.count(i) == 0) {
                return prefix + " has an output outside its node set: " + std::to_string(i);
            }
            // produced spans all segments, so this also rejects an output that an earlier segment
            // already delivers.
            if (!produced.insert(i).second) {
                return prefix + " repeats output node " + std::to_string(i);
            }
        }
    }
    return {};
}

// The layout holds no names, so leaf and cut names are compared separately. Names of other nodes
// may differ without a mismatch.
bool matches(ggml_cgraph* gf, const Plan& plan, const std::vector<uint64_t>& layout) {
    const int n_leafs = graph_leaf_count(gf);
    if (static_cast<size_t>(n_leafs) != plan.leaf_names.size() || layout != plan.layout) {
        return false;
    }
    for (int i = 0; i < n_leafs; ++i) {
        if (plan.leaf_names[i] != graph_leaf(gf, i)->name) {
            return false;
        }
    }
    size_t next = 0;
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        const ggml_tensor* node = ggml_graph_node(gf, i);
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        // Cuts were recorded in node order, so one forward pass pairs them up. The first test
        // catches a graph with more cuts than the plan, and the final comparison of next one with
        // fewer.
        if (next >= plan.cuts.size() || plan.cuts[next].node_index != i || plan.cuts[next].name != node->name) {
            return false;
        }
        ++next;
    }
    return next == plan.cuts.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Placeholders

PlaceholderScope::~PlaceholderScope() {
    // Backwards, because a tensor can be placed twice, for instance as a leaf and again as the
    // source of a view. The second entry then holds the placeholder, and the first, restored last,
    // brings back the real values.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        it->tensor->buffer = it->buffer;
        it->tensor->data = it->data;
        it->tensor->extra = it->extra;
    }
    for (auto it = flags_.rbegin(); it != flags_.rend(); ++it) {
        it->first->flags = it->second;
    }
}

void PlaceholderScope::place(ggml_tensor* t) {
    if (t == nullptr) {
        return;
    }
    saved_.push_back({t, t->buffer, t->data, t->extra});
    t->data = &g_placeholder_byte;
    // The placeholder lies in no buffer: a backend that checks a source's data against its buffer
    // while sizing a node (RPC asks its server for indexed products) must not see the old one.
    t->buffer = nullptr;
}

// Has to run before the flags change, as it records the value found now.
void PlaceholderScope::keep_flags(ggml_tensor* t) {
    if (t != nullptr) {
        flags_.emplace_back(t, t->flags);
    }
}

// ---------------------------------------------------------------------------------------------
// Names and helpers

std::string make_graph_cut_name(const std::string& group, const std::string& name) {
    // Group "enc" and name "h" give "ggml_runner_cut:enc|h|". A '|' inside the group would end it
    // early: "a|b" is read back as group "a".
    return std::string(kCutPrefix) + group + "|" + name + "|";
}

void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name) {
    if (tensor != nullptr) {
        // ggml_set_name keeps at most GGML_MAX_NAME - 1 characters. The prefix and two bars take
        // 18, so group and name together may have GGML_MAX_NAME - 19; a longer pair can lose the
        // closing bar and no longer count as a cut.
        ggml_set_name(tensor, make_graph_cut_name(group, name).c_str());
    }
}

bool is_graph_cut_tensor(const ggml_tensor* tensor) {
    if (tensor == nullptr || tensor->name[0] == '\0') {
        return false;
    }
    const size_t len = strnlen(tensor->name, GGML_MAX_NAME);
    // The closing bar matters because ggml names derived tensors by adding to the source's name,
    // such as " (view)". Those start with the prefix too but are not cuts.
    return len > kPrefixLength && std::strncmp(tensor->name, kCutPrefix, kPrefixLength) == 0 &&
           tensor->name[len - 1] == '|';
}

int leaf_count(const ggml_cgraph* gf) {
    return graph_leaf_count(gf);
}

ggml_tensor* leaf_tensor(const ggml_cgraph* gf, int i) {
    return graph_leaf(gf, i);
}

ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor) {
    return ggml_ext_tensor_buffer(tensor);
}

// Stops at the first tensor that has a buffer. Without one it steps to src[0] as long as element
// count and byte size stay equal. A view is answered with its source, which owns the memory.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor) {
    ggml_tensor* t = tensor;
    while (t != nullptr) {
        if (tensor_buffer(t) != nullptr) {
            return t->view_src != nullptr ? t->view_src : t;
        }
        ggml_tensor* src = t->src[0];
        if (src != nullptr && ggml_nelements(src) == ggml_nelements(t) && ggml_nbytes(src) == ggml_nbytes(t)) {
            t = src;
            continue;
        }
        return t->view_src != nullptr ? t->view_src : t;
    }
    // Reached only for a null argument, since the loop moves on to non-null sources only.
    return nullptr;
}

// Counts the whole source of a view, not the part it shows: a view of 10 floats into a tensor of
// 100 gives 400 bytes.
size_t cache_tensor_bytes(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return 0;
    }
    return ggml_nbytes(tensor->view_src != nullptr ? tensor->view_src : tensor);
}

// ---------------------------------------------------------------------------------------------
// Layout signature

std::vector<uint64_t> graph_layout(ggml_cgraph* gf, bool with_data) {
    GGML_ASSERT(gf != nullptr);
    std::unordered_map<const ggml_tensor*, uint64_t> index;
    std::vector<const ggml_tensor*> order;
    const auto visit = [&](const ggml_tensor* t) {
        // Ids start at 1 so that 0 can stand for a null pointer. emplace fails for a known tensor,
        // which keeps its first id.
        if (t != nullptr && index.emplace(t, order.size() + 1).second) {
            order.push_back(t);
        }
    };
    const int n_leafs = graph_leaf_count(gf);
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_leafs; ++i) {
        visit(graph_leaf(gf, i));
    }
    for (int i = 0; i < n_nodes; ++i) {
        visit(ggml_graph_node(gf, i));
    }
    // order grows while this loop runs, so it must go by index and read the size each time. It
    // ends when no new source or view source turns up, which also covers tensors reachable only
    // through others.
    for (size_t k = 0; k < order.size(); ++k) {
        const ggml_tensor* t = order[k];
        visit(t->view_src);
        for (const ggml_tensor* src : t->src) {
            visit(src);
        }
    }
    const auto id = [&](const ggml_tensor* t) -> uint64_t {
        if (t == nullptr) {
            return 0;
        }
        auto it = index.find(t);
        return it != index.end() ? it->second : 0;
    };

    std::vector<uint64_t> words;
    // With ggml's usual limits a tensor takes 4 words for op, type, flags and view offset, 8 for
    // sizes and strides, 1 for the view source, 10 for sources and 16 for op_params: 39, or 41
    // with the two data words.
    words.reserve(2 + n_leafs + n_nodes + order.size() * (with_data ? 41 : 39));
    words.push_back(static_cast<uint64_t>(n_nodes));
    words.push_back(static_cast<uint64_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        words.push_back(id(graph_leaf(gf, i)));
    }
    for (int i = 0; i < n_nodes; ++i) {
        words.push_back(id(ggml_graph_node(gf, i)));
    }
    for (const ggml_tensor* t : order) {
        words.push_back(static_cast<uint64_t>(t->op));
        words.push_back(static_cast<uint64_t>(t->type));
        words.push_back(static_cast<uint64_t>(static_cast<int64_t>(t->flags)));
        words.push_back(static_cast<uint64_t>(t->view_offs));
        if (with_data) {
            words.push_back(t->data != nullptr ? 1 : 0);
            ggml_backend_buffer_t buf = tensor_buffer(t);
            // The buffer type enters as a pointer value, so signatures made with data can be
            // compared only within one process.
            words.push_back(buf != nullptr ? reinterpret_cast<uint64_t>(ggml_backend_buffer_get_type(buf)) : 0);
        }
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            words.push_back(static_cast<uint64_t>(t->ne[d]));
            words.push_back(static_cast<uint64_t>(t->nb[d]));
        }
        words.push_back(id(t->view_src));
        for (const ggml_tensor* src : t->src) {
            words.push_back(id(src));
        }
        // Scale parameters are left out because they don't affect memory, so a graph rebuilt with
        // another factor still matches its plan. Equal signatures therefore don't promise equal
        // results.
        if (t->op != GGML_OP_SCALE) {
            for (int32_t p : t->op_params) {
                words.push_back(static_cast<uint32_t>(p));
            }
        }
    }
    return words;
}

bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan) {
    GGML_ASSERT(gf != nullptr);
    return matches(gf, plan, graph_layout(gf, false));
}

// ---------------------------------------------------------------------------------------------
// Plans

Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const TensorSet& registered_params, const char* label) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(backend != nullptr);
    Plan plan;
    // Set before the early return, so an empty graph also yields a built plan, with no cuts and
    // valid left at true.
    plan.built = true;
    const int n_nodes = ggml_graph_n_nodes(gf);
    if (n_nodes == 0) {
        return plan;
    }
    plan.layout = graph_layout(gf, false);
    const int n_leafs = graph_leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        plan.leaf_names.emplace_back(graph_leaf(gf, i)->name);
    }

    {
        // The block ends before the segments are measured, so that each measurement starts from
        // the tensors' real state.
        PlaceholderScope guard;
        for (int i = 0; i < n_leafs; ++i) {
            ggml_tensor* leaf = graph_leaf(gf, i);
            if (is_registered(registered_params, leaf)) {
                guard.place(leaf);
                guard.place(leaf->view_src);
            }
        }
        plan.compute_buffer_size = measure_graph(backend, gf);
    }

    const GraphIndex index = index_graph(gf);
    std::unordered_map<std::string, size_t> group_segment;
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        plan.has_cuts = true;
        plan.cuts.push_back({i, node->name});
        const std::string group = cut_group(node->name);
        // The current segment count is the index a new group will get. Groups are ordered by their
        // first cut: cuts a, b, a at nodes 3, 5, 8 give segment a with outputs 3 and 8, then b
        // with 5.
        auto [it, inserted] = group_segment.emplace(group, plan.segments.size());
        if (inserted) {
            Segment segment;
            segment.name = group;
            plan.segments.push_back(std::move(segment));
        }
        plan.segments[it->second].outputs.push_back(i);
    }
    if (!plan.has_cuts) {
        return plan;
    }

    std::unordered_set<int32_t> assigned;
    // Must run in list order, as each call adds its outputs to assigned and the next one turns
    // them into cut inputs.
    for (Segment& segment : plan.segments) {
        finalize_segment(gf, index, assigned, backend, registered_params, segment);
    }

    // The last node is the fallback when no node bears the result name.
    int32_t final_index = n_nodes - 1;
    for (int i = 0; i < n_nodes; ++i) {
        if (std::strcmp(ggml_graph_node(gf, i)->name, kFinalResultName) == 0) {
            final_index = i;
            break;
        }
    }
    Segment final_segment;
    final_segment.name = kFinalSegmentName;
    if (assigned.count(final_index) == 0) {
        final_segment.outputs.push_back(final_index);
    }
    for (int i = 0; i < n_nodes; ++i) {
        // Relies on measurements having restored the flags; otherwise the source of a cut view
        // would still be marked as output and be taken here as a result. If nothing is left to
        // deliver, no final segment is added.
        if (i != final_index && assigned.count(i) == 0 && (ggml_graph_node(gf, i)->flags & GGML_TENSOR_FLAG_OUTPUT)) {
            final_segment.outputs.push_back(i);
        }
    }
    if (!final_segment.outputs.empty()) {
        finalize_segment(gf, index, assigned, backend, registered_params, final_segment);
        plan.segments.push_back(std::move(final_segment));
    }

    // Runs from last to first, so live holds what later segments read. If B reads a and the final
    // segment reads b, the final one retains nothing, B retains b with a and b live, and the first
    // segment retains both, although b is not computed yet.
    std::unordered_set<std::string> live;
    for (auto it = plan.segments.rbegin(); it != plan.segments.rend(); ++it) {
        it->retained_cut_names = live;
        it->live_cut_names = live;
        for (const Segment::InputRef& in : it->inputs) {
            if (in.kind == Segment::InputRef::cut) {
                it->live_cut_names.insert(in.name);
                live.insert(in.name);
            }
        }
    }

    const std::string reason = validate(gf, plan);
    // A failed plan keeps its segments, so callers have to look at valid as well as has_cuts.
    // Plans without cuts return earlier and are not validated.
    plan.valid = reason.empty();
    if (!plan.valid && label != nullptr) {
        LOG_WARN("%s graph cut plan validation failed (%s); using monolithic execution", label, reason.c_str());
    }
    return plan;
}

const Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* gf, PlanCache* cache, const TensorSet& registered_params,
                         const char* label) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(cache != nullptr);
    const std::vector<uint64_t> layout = graph_layout(gf, false);
    // Neither the backend nor registered_params is compared, so one cache should serve a single
    // pair of them. Plans that failed validation are found here too and are not built again.
    for (auto it = cache->plans.begin(); it != cache->plans.end(); ++it) {
        if (it->built && matches(gf, *it, layout)) {
            // splice relinks the list node without copying, so references to cached plans handed
            // out earlier stay valid.
            cache->plans.splice(cache->plans.begin(), cache->plans, it);
            return cache->plans.front();
        }
    }
    const int64_t t0 = ggml_time_ms();
    cache->plans.push_front(build_plan(backend, gf, registered_params, label));
    // A fifth plan makes the size 5 and drops the one at the back, which was used least recently.
    if (cache->plans.size() > kPlanCacheCapacity) {
        cache->plans.pop_back();
    }
    if (label != nullptr) {
        LOG_INFO("%s build cached graph cut plan done (taking %lld ms)", label,
                 static_cast<long long>(ggml_time_ms() - t0));
    }
    return cache->plans.front();
}

// ---------------------------------------------------------------------------------------------
// Segments

ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t k) {
    if (k >= segment.outputs.size()) {
        return nullptr;
    }
    const int32_t i = segment.outputs[k];
    if (i < 0 || i >= ggml_graph_n_nodes(gf)) {
        return nullptr;
    }
    return ggml_graph_node(gf, i);
}

ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input) {
    if (input.kind == Segment::InputRef::cut) {
        if (input.node_index < 0 || input.node_index >= ggml_graph_n_nodes(gf)) {
            return nullptr;
        }
        return ggml_graph_node(gf, input.node_index);
    }
    return graph_leaf(gf, input.leaf_index);
}

// Keeps the order of segment.inputs and returns each tensor once. A view of a parameter is
// returned as the view itself, not its source.
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment) {
    std::vector<ggml_tensor*> result;
    std::unordered_set<ggml_tensor*> seen;
    for (const Segment::InputRef& in : segment.inputs) {
        if (in.kind != Segment::InputRef::param) {
            continue;
        }
        ggml_tensor* t = graph_leaf(gf, in.leaf_index);
        if (t != nullptr && seen.insert(t).second) {
            result.push_back(t);
        }
    }
    return result;
}

ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(graph_ctx_out != nullptr);
    const int n_nodes = ggml_graph_n_nodes(gf);
    std::unordered_set<const ggml_tensor*> members;
    for (int32_t i : segment.nodes) {
        if (i >= 0 && i < n_nodes) {
            members.insert(ggml_graph_node(gf, i));
        }
    }
    std::vector<ggml_tensor*> leafs;
    std::unordered_set<const ggml_tensor*> collected;
    // Whatever the segment refers to but doesn't compute becomes a leaf. That includes cut inputs,
    // which are nodes in the full graph but must not be computed again here.
    const auto collect = [&](ggml_tensor* t) {
        if (t != nullptr && members.count(t) == 0 && collected.insert(t).second) {
            leafs.push_back(t);
        }
    };
    for (const Segment::InputRef& in : segment.inputs) {
        collect(input_tensor(gf, in));
    }
    for (int32_t i : segment.nodes) {
        if (i < 0 || i >= n_nodes) {
            continue;
        }
        ggml_tensor* node = ggml_graph_node(gf, i);
        for (ggml_tensor* src : node->src) {
            collect(src);
        }
        collect(node->view_src);
    }
    // leafs may grow during the loop, hence the index. The sources of views have to be in the
    // graph as well, since they own the memory.
    for (size_t k = 0; k < leafs.size(); ++k) {
        collect(leafs[k]->view_src);
    }

    const size_t size = leafs.size() + segment.nodes.size() + 8;
    ggml_init_params params = {};
    // The context holds just the graph object. The tensors still belong to the context of gf,
    // which must outlive the segment graph.
    params.mem_size = ggml_graph_overhead_custom(size, false) + 1024;
    params.no_alloc = true;
    ggml_context* graph_ctx = ggml_init(params);
    GGML_ASSERT(graph_ctx != nullptr);
    ggml_cgraph* segment_graph = ggml_new_graph_custom(graph_ctx, size, false);
    GGML_ASSERT(segment_graph != nullptr);
    for (ggml_tensor* leaf : leafs) {
        graph_append_leaf(segment_graph, leaf);
    }
    for (int32_t k : segment.outputs) {
        if (k < 0 || k >= n_nodes) {
            continue;
        }
        // The output flag stops the allocator from reusing the memory once the last reader is
        // done. A view has no memory of its own, so its source is flagged too. The flags land on
        // the tensors of gf and count in graph_layout.
        for (ggml_tensor* t = ggml_graph_node(gf, k); t != nullptr; t = t->view_src) {
            ggml_set_output(t);
        }
    }
    // ggml_graph_add_node appends just this node and does not pull in its sources, so the
    // ascending order of segment.nodes is also the order of execution.
    for (int32_t i : segment.nodes) {
        if (i >= 0 && i < n_nodes) {
            ggml_graph_add_node(segment_graph, ggml_graph_node(gf, i));
        }
    }
    *graph_ctx_out = graph_ctx;
    return segment_graph;
}

size_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment) {
    if (segment.nodes.empty()) {
        return 0;
    }
    GGML_ASSERT(backend != nullptr);
    PlaceholderScope guard;
    for (const Segment::InputRef& in : segment.inputs) {
        // Data inputs are not placed, so those without data count towards the buffer. Cut inputs
        // and parameters are expected to have memory elsewhere and are left out.
        if (in.kind == Segment::InputRef::leaf) {
            continue;
        }
        if (ggml_tensor* t = input_tensor(gf, in)) {
            guard.place(t);
            guard.place(t->view_src);
        }
    }
    // build_segment_graph marks these tensors as outputs, so their flags are saved before it runs.
    for (int32_t k : segment.outputs) {
        if (ggml_tensor* t = (k >= 0 && k < ggml_graph_n_nodes(gf)) ? ggml_graph_node(gf, k) : nullptr) {
            guard.keep_flags(t);
            guard.keep_flags(t->view_src);
        }
    }
    ggml_context* graph_ctx = nullptr;
    ggml_cgraph* segment_graph = build_segment_graph(gf, segment, &graph_ctx);
    // Frees the segment graph's context on return; the guard then restores the tensors, which live
    // in another context.
    ggml_context_ptr owned(graph_ctx);
    return measure_graph(backend, segment_graph);
}

}  // namespace tavrin::ggml_graph_cut
