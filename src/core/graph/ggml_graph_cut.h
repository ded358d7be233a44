// Graph cuts: model code names the tensors where a graph may be cut ("ggml_runner_cut:" + group +
// "|" + name + "|"); a marked graph becomes a plan of segments that run one after another, each
// with its own compute buffer and only its own weights. Plans are cached per graph shape (the
// layout signature below), so a graph built again every step is planned once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/backend/max_vram.h"  // the memory budgets that decide when graphs are cut
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin::ggml_graph_cut {

inline constexpr const char* kCutPrefix = "ggml_runner_cut:";
inline constexpr const char* kFinalSegmentName = "ggml_runner.final";
inline constexpr const char* kFinalResultName = "ggml_runner_final_result_tensor";
inline constexpr size_t kPlanCacheCapacity = 4;

using TensorSet = std::unordered_set<ggml_tensor*>;

struct Cut {
    int32_t node_index = -1;
    std::string name;
};

struct Segment {
    struct InputRef {
        enum Kind : int32_t {
            leaf = 0,   // data input (not a registered parameter)
            cut = 1,    // output of an earlier segment
            param = 2,  // registered parameter or a view of one
        };
        Kind kind = leaf;
        std::string name;         // "<tensor@%p>" when the tensor has no name
        int32_t leaf_index = -1;  // leaf and param: position among the graph's leafs, -1 when not a leaf
        int32_t node_index = -1;  // cut: node index
    };

    size_t compute_buffer_size = 0;
    std::string name;
    std::vector<int32_t> nodes;    // ascending
    std::vector<int32_t> outputs;  // cut nodes in node order; final segment: result and other outputs
    std::vector<InputRef> inputs;  // by kind, then name
    std::unordered_set<std::string> retained_cut_names;  // cut names a later segment reads
    std::unordered_set<std::string> live_cut_names;      // retained plus this segment's cut inputs
};

struct Plan {
    bool built = false;
    bool has_cuts = false;
    bool valid = true;
    size_t compute_buffer_size = 0;  // whole graph, parameters not counted
    std::vector<uint64_t> layout;
    std::vector<std::string> leaf_names;
    std::vector<Cut> cuts;
    std::vector<Segment> segments;
};

// At most four plans, the most recently used first.
struct PlanCache {
    std::list<Plan> plans;
};

// Gives tensors a placeholder data pointer for the length of a measurement, so the allocator treats
// them as already placed (weights, cut inputs), and puts buffer, data, extra and the kept flags
// back when it goes out of scope, also when an exception passes.
class PlaceholderScope {
public:
    PlaceholderScope() = default;
    PlaceholderScope(const PlaceholderScope&) = delete;
    PlaceholderScope& operator=(const PlaceholderScope&) = delete;
    ~PlaceholderScope();
    void place(ggml_tensor* t);
    void keep_flags(ggml_tensor* t);

private:
    struct Saved {
        ggml_tensor* tensor;
        ggml_backend_buffer_t buffer;
        void* data;
        void* extra;
    };
    std::vector<Saved> saved_;
    std::vector<std::pair<ggml_tensor*, int32_t>> flags_;
};

// Names.
std::string make_graph_cut_name(const std::string& group, const std::string& name);
void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name);
bool is_graph_cut_tensor(const ggml_tensor* tensor);

// Graph and tensor helpers.
int leaf_count(const ggml_cgraph* gf);
ggml_tensor* leaf_tensor(const ggml_cgraph* gf, int i);
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor);
// The tensor whose data a cache must copy to keep this tensor's value.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor);
size_t cache_tensor_bytes(const ggml_tensor* tensor);

// Shape signature of a graph; with_data adds whether each tensor has data and its buffer type.
std::vector<uint64_t> graph_layout(ggml_cgraph* gf, bool with_data);
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan);

// Plans one graph. `label` prefixes log lines; null logs nothing.
Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const TensorSet& registered_params, const char* label);
// The cached plan of this graph's shape, built when none matches. The reference stays valid until
// a later call on the same cache drops the plan.
const Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* gf, PlanCache* cache, const TensorSet& registered_params,
                         const char* label);

// Segments.
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t k);
ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input);
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment);
// The segment's own graph in a new context returned through graph_ctx_out (freed by the caller).
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out);
size_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment);

}  // namespace tavrin::ggml_graph_cut
