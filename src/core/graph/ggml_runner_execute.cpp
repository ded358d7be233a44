// GGMLRunner: running a built graph, whole or segment by segment, and what that needs: memory
// requests and capacity checks, node placement over several backends, input copies, the layer
// split, residency reports and the debug printing of tensors.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "core/graph/ggml_internals.h"
#include "core/graph/convrot_diagnostic.h"
#include "core/graph/ggml_runner.h"
#include "core/base/log.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/base/saturating.h"
#include "core/graph/segment_graph_bindings.h"
#include "core/graph/segment_weight_pipeline.h"

using tavrin::saturating_add;
using tavrin::ggml_graph_cut::Plan;
using tavrin::ggml_graph_cut::Segment;

namespace {

// whole_graph_fits adds this to the request of each backend, so a graph that would only just fit
// counts as too large and can be run in segments instead.
constexpr size_t kWholeGraphHeadroom = 134217728;  // 128 MiB

// Read from the steady clock, so a difference of two readings does not jump when the system time
// is changed. The value has no meaning as a date.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ops that compute nothing themselves: they are inputs or reinterpret memory that another tensor
// owns. Pinning and the CPU fallback check both skip them through this test. The two must agree,
// because a node that is left unpinned but still checked could fail a run over a placement that
// does not matter.
bool is_view_like(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// The weight buffer holding t's data, or null when t does not live in device weight memory.
ggml_backend_buffer_t device_weight_buffer(const ggml_tensor* t) {
    // Callers pass the entries of a node's src array directly, and unused entries there are null.
    if (t == nullptr) {
        return nullptr;
    }
    ggml_backend_buffer_t buf = tavrin::ggml_graph_cut::tensor_buffer(t);
    // Weights in host memory are left out, so a weight kept in RAM does not influence which device
    // a node is pinned to.
    if (buf == nullptr || ggml_backend_buffer_get_usage(buf) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS ||
        ggml_backend_buffer_is_host(buf)) {
        return nullptr;
    }
    return buf;
}

// Leaves and nodes both go in, because inputs and weights appear as leaves while views and
// computed results are nodes. A lookup in the set replaces a scan of the graph for each registered
// tensor.
std::unordered_set<const ggml_tensor*> graph_tensor_set(ggml_cgraph* gf) {
    std::unordered_set<const ggml_tensor*> set;
    const int n_leafs = tavrin::graph_leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        set.insert(tavrin::graph_leaf(gf, i));
    }
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        set.insert(ggml_graph_node(gf, i));
    }
    return set;
}

const char* plural(size_t n) {
    return n == 1 ? "" : "s";
}

}  // namespace

// Runs the graph through one loop over segments, whether or not it is cut. Failure returns nullopt
// and success returns a tensor, which stays empty when no_output is set, so a caller must test
// has_value() and not emptiness. The finalize callback runs once, after the last segment has been
// computed and before the output is read. It may be left empty; if it returns false, the run
// fails.
std::optional<tavrin::Tensor<float>> GGMLRunner::execute_graph(ggml_cgraph* gf, int n_threads, bool no_output,
                                                               const std::function<bool()>& finalize) {
    const std::string desc = get_desc();
    const char* label = desc.c_str();

    // Bad ids are caught from the host data alone, before any placement, measuring or allocation
    // has taken place.
    if (!check_index_inputs()) {
        return std::nullopt;
    }
    // This has to precede measure(), which looks up the backend of each weight in param_backends_,
    // and the pinning, which reads node_backends_. Both maps are filled here when the layer split
    // is enabled.
    if (!assign_graph_cut_layer_split_backends(gf)) {
        return std::nullopt;
    }

    const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
    const Plan& resolved = resolve_graph_cut_plan(gf);
    // Measured for the whole graph. The result decides whether the graph must be segmented, and a
    // whole run then uses it again as its only segment's measurement.
    const tavrin::ComputeWorkspace::Measurement sizes = measure(gf, resolved.compute_buffer_size);
    if (sizes.sizes.empty()) {
        last_error_ = kOutOfMemory;
        return std::nullopt;
    }

    auto m = manager();
    // Segments are used with a single non-CPU backend, a manager that allows them and a plan of
    // two or more segments. whole_graph_fits comes last because it can make the manager reclaim
    // idle workspaces, which should not happen when segmenting is ruled out anyway.
    const bool segmented = runtime_backends_.empty() && !tavrin_backend_is_cpu(runtime_backend_) && m &&
                           m->segmented_compute_enabled() && resolved.valid && resolved.has_cuts &&
                           resolved.segments.size() >= 2 && !whole_graph_fits(sizes.sizes, used, gf);

    // A whole-graph run is a plan with one segment holding every node.
    Plan monolithic;
    if (!segmented) {
        monolithic.valid = true;
        monolithic.compute_buffer_size = resolved.compute_buffer_size;
        Segment segment;
        segment.name = "graph";
        segment.compute_buffer_size = resolved.compute_buffer_size;
        const int n_nodes = ggml_graph_n_nodes(gf);
        segment.nodes.reserve(n_nodes);
        for (int i = 0; i < n_nodes; ++i) {
            segment.nodes.push_back(i);
        }
        // The leaves are listed as inputs by their index in the graph, with weights marked as
        // param and the rest as leaf. This gives the bindings and the weight pipeline the same
        // kind of description that a cut segment carries.
        const int n_leafs = tavrin::graph_leaf_count(gf);
        for (int i = 0; i < n_leafs; ++i) {
            Segment::InputRef input;
            input.kind = canonical_param_tensor(tavrin::graph_leaf(gf, i)) != nullptr ? Segment::InputRef::param
                                                                                      : Segment::InputRef::leaf;
            input.leaf_index = i;
            segment.inputs.push_back(std::move(input));
        }
        monolithic.segments.push_back(std::move(segment));
    }
    const Plan& plan = segmented ? resolved : monolithic;
    const size_t n_segments = plan.segments.size();

    // A whole run is announced only when the last logged run had two or more segments. Going from
    // 4 segments to 1 is logged, for example, while one whole run after another stays silent.
    if (n_segments != logged_segment_count_ && (segmented || logged_segment_count_ >= 2)) {
        LOG_VERBOSE("%s using %zu segment%s", label, n_segments, plural(n_segments));
    }

    tavrin::SegmentGraphBindings bindings(graph_cut_cache_, plan, gf);
    // Prefetching is switched off for a whole run, since its plan has no following segment to load
    // for.
    tavrin::SegmentWeightPipeline pipeline(weight_manager_, runtime_backend_, owner_id(), gf, plan, param_tensors_,
                                           segmented && m ? m->prefetch_enabled() : false);
    // Starts as a present but empty tensor, which is what a successful no_output run returns.
    std::optional<tavrin::Tensor<float>> result = tavrin::Tensor<float>();
    std::map<ggml_backend_t, size_t> peaks;

    // With a null source each node is its own key into node_backends_, whose keys are nodes of the
    // full graph.
    const auto pin = [this](ggml_backend_sched_t sched, ggml_cgraph* g) { pin_multi_device_nodes(sched, g, nullptr); };

    for (size_t i = 0; i < n_segments; ++i) {
        const Segment& segment = plan.segments[i];
        ggml_context_ptr segment_ctx;  // the segment graph's own context
        bool cleaned = false;
        // Releases what the segment holds; runs once, on success and on every failure after binding.
        const auto cleanup = [&]() {
            if (cleaned) {
                return;
            }
            cleaned = true;
            // The order matters: the workspace is closed first, then the bindings are restored and
            // the weights let go, and the segment graph's context is freed after that. The
            // residency report comes last so that the manager sees what is still held. A failing
            // segment_end() is recorded here but cannot stop the rest of the release.
            if (!compute_workspace_.segment_end()) {
                last_error_ = kFailed;
            }
            bindings.restore();
            pipeline.segment_end();
            segment_ctx.reset();
            sync_runtime_residency();
        };
        // Pass false for bound only when the input binding itself failed; cleanup is then skipped.
        // Otherwise cleanup runs before the cut cache is cleared, so the bindings are restored
        // while the cached copies still exist. The nullopt it returns lets each call site write
        // "return fail(...)". Set last_error_ before the call, since only a failed workspace close
        // sets it in here.
        const auto fail = [&](const char* stage, bool bound) {
            LOG_ERROR("%s segment %zu/%zu (%s) failed during %s", label, i + 1, n_segments, segment.name.c_str(),
                      stage);
            if (bound) {
                cleanup();
            }
            // A failed run keeps no cut copies: their device memory is given back at once.
            graph_cut_cache_.clear();
            sync_runtime_residency();
            return std::optional<tavrin::Tensor<float>>();
        };

        // The cut cache is pruned at both ends of a segment: here by the cuts live on entry,
        // before inputs are bound and memory is counted, and by the retained ones once the outputs
        // have been captured.
        graph_cut_cache_.prune(segment.live_cut_names);
        bindings.reset(segment);
        if (!bindings.bind_cached_inputs(segment, label)) {
            return fail("input binding", false);
        }

        ggml_cgraph* segment_graph = gf;
        tavrin::ComputeWorkspace::Measurement measurement;
        if (segmented) {
            ggml_context* graph_ctx = nullptr;
            segment_graph = tavrin::ggml_graph_cut::build_segment_graph(gf, segment, &graph_ctx);
            // segment_ctx takes ownership of the context that the segment graph lives in, so the
            // graph stays valid until cleanup resets it, on success as well as on failure.
            segment_ctx.reset(graph_ctx);
            measurement = measure(segment_graph, segment.compute_buffer_size);
        } else {
            measurement = sizes;
        }
        if (!compute_workspace_.prepare(measurement)) {
            last_error_ = kOutOfMemory;
            return fail("workspace preparation", true);
        }

        // Memory needed besides the compute buffer: copies of the cut outputs that later segments
        // read, and what the runner cache is about to store. The last segment has no reader after
        // it, so with 3 segments i = 2 gives 2 + 1 < 3, which is false, and the first part is 0.
        const size_t extra_bytes =
            saturating_add(i + 1 < n_segments ? graph_cut_cache_.estimate_output_bytes(gf, segment) : 0,
                           runner_cache_.pending_bytes(segment_graph));

        // Tries the cheapest remedy first: accept the state as it is, then shrink the workspace to
        // the measurement, then ask the pipeline to make room. It captures measurement by
        // reference, so a call after a new measurement uses the new sizes. It runs up to three
        // times per segment: from segment_start, after the workspace is prepared, and after
        // allocation.
        const auto capacity_check = [&]() {
            sync_runtime_residency();
            std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.sizes, extra_bytes);
            if (fits(requests, pipeline.segment_params(i))) {
                return true;
            }
            if (compute_workspace_.release_excess(measurement)) {
                sync_runtime_residency();
                // Releasing memory changes the held bytes that the requests are computed from, so
                // the old requests are stale and must be rebuilt.
                requests = memory_requests(measurement.sizes, extra_bytes);
            }
            if (pipeline.ensure_segment_capacity(i, requests)) {
                return true;
            }
            if (manager()) {
                last_error_ = kOutOfMemory;
            }
            return false;
        };

        if (!pipeline.segment_start(i, capacity_check)) {
            return fail("weight preparation", true);
        }
        // The first measurement was taken before the weights were prepared. If the graph no longer
        // matches it, the sizes are taken again before the workspace is prepared for the second
        // time.
        if (!compute_workspace_.measurement_matches(segment_graph, measurement)) {
            measurement = measure(segment_graph, segment.compute_buffer_size);
        }
        if (!compute_workspace_.prepare(measurement)) {
            last_error_ = kOutOfMemory;
            return fail("workspace preparation", true);
        }
        if (!capacity_check()) {
            return fail("workspace capacity check", true);
        }
        if (!compute_workspace_.allocate(segment_graph, pin)) {
            last_error_ = kOutOfMemory;
            return fail("workspace allocation", true);
        }
        for (const tavrin::BackendBufferSize& entry : measurement.sizes) {
            if (entry.backend != nullptr) {
                // Keeps the largest buffer per backend over all segments, not the sum: segments of
                // 300, 500 and 400 MB report 500. A new map entry starts at 0.
                size_t& peak = peaks[entry.backend];
                peak = std::max(peak, compute_workspace_.bytes(entry.backend));
            }
        }
        // The scheduler's CPU backend need not appear among the measured sizes, so it is recorded
        // separately. Taking the maximum means that it is not counted twice if it does appear.
        if (compute_workspace_.uses_scheduler() && compute_workspace_.cpu_backend() != nullptr) {
            size_t& peak = peaks[compute_workspace_.cpu_backend()];
            peak = std::max(peak, compute_workspace_.bytes(compute_workspace_.cpu_backend()));
        }
        // Now the buffers really exist. Their bytes count as held, so a request shrinks to any
        // growth still missing plus the extra bytes, and the check confirms that the caches still
        // have room.
        if (!capacity_check()) {
            return fail("allocated capacity check", true);
        }

        // The tensors need their buffers before data can be copied in, so this follows allocation.
        // The registrations are kept (clear is false) because a later segment may read the same
        // input again.
        copy_data_to_backend_tensor(segment_graph, false);
        const std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.sizes, extra_bytes);
        // The next segment is queued before this one is computed, with the first measured
        // backend's request describing the memory this one needs.
        if (!requests.empty()) {
            pipeline.enqueue_next(i, requests.front());
        }

        LOG_DEBUG("%s executing segment %zu/%zu: %s", label, i + 1, n_segments, segment.name.c_str());
        if (!execute_segment(segment_graph, n_threads)) {
            return fail("execution", true);
        }

        // Both caches take their copies while the workspace still holds the computed values, so
        // this must stay ahead of segment_end(). The cut cache is skipped if the runner cache
        // failed, and the first bad status becomes last_error_.
        ggml_status status = runner_cache_.capture(segment_graph);
        if (status == GGML_STATUS_SUCCESS) {
            status = graph_cut_cache_.capture(gf, segment, label);
        }
        if (status != GGML_STATUS_SUCCESS) {
            last_error_ = status;
            return fail("output caching", true);
        }
        sync_runtime_residency();

        if (i + 1 == n_segments) {
            if (finalize && !finalize()) {
                return fail("output finalization", true);
            }
            if (!no_output) {
                // The output is found by name in the full graph's context, even when a segment
                // graph was computed.
                result = read_graph_tensor(ggml_get_tensor(compute_ctx(), tavrin::ggml_graph_cut::kFinalResultName),
                                           "output");
                if (!result.has_value()) {
                    return fail("output readback", true);
                }
            }
        }

        // Called here as well as in cleanup so that a failure can still fail the run; cleanup can
        // only record it. A completed segment therefore goes through segment_end() twice.
        if (!compute_workspace_.segment_end()) {
            last_error_ = kFailed;
            return fail("workspace synchronization", true);
        }
        graph_cut_cache_.prune(segment.retained_cut_names);
        cleanup();
    }

    // Repeated runs with the same segment count and the same peaks log nothing. Sizes are divided
    // by 1048576, so 268435456 bytes print as 256.00 MB.
    if (n_segments != logged_segment_count_ || peaks != logged_buffer_sizes_) {
        for (const auto& [backend, bytes] : peaks) {
            LOG_VERBOSE("%s compute buffer size: %.2f MB(%s) on %s (peak across %zu segment%s)", label,
                        bytes / 1048576.0, tavrin_backend_is_cpu(backend) ? "RAM" : "VRAM", ggml_backend_name(backend),
                        n_segments, plural(n_segments));
        }
        logged_buffer_sizes_ = peaks;
        logged_segment_count_ = n_segments;
    }
    return result;
}

// Asks whether the graph can run uncut, including the headroom and what the runner cache will
// store. If not, it lets the manager reclaim idle workspaces and asks once more. A true result can
// therefore come with a changed memory state.
bool GGMLRunner::whole_graph_fits(const std::vector<tavrin::BackendBufferSize>& sizes,
                                  const std::vector<ggml_tensor*>& used, ggml_cgraph* gf) {
    const auto check = [&]() {
        std::vector<DeviceMemoryRequest> requests = memory_requests(sizes, runner_cache_.pending_bytes(gf));
        for (DeviceMemoryRequest& r : requests) {
            // With 1024 MiB measured and 256 MiB already held, the request is 768 MiB plus 128 MiB
            // of headroom, 896 MiB in all, before any pending cache bytes.
            r.additional_bytes = saturating_add(r.additional_bytes, kWholeGraphHeadroom);
        }
        return fits(requests, used);
    };
    if (check()) {
        return true;
    }
    auto m = manager();
    // The second check is worth making only if something was reclaimed, and it rebuilds the
    // requests from the current state.
    if (m && m->reclaim_idle_workspaces(owner_id())) {
        return check();
    }
    return false;
}

// Expects a graph that is already allocated and has its inputs copied in. On each false return
// last_error_ has been set and the reason logged.
bool GGMLRunner::execute_segment(ggml_cgraph* gf, int n_threads) {
    const std::string desc = get_desc();
    if (tavrin_backend_is_cpu(runtime_backend_)) {
        tavrin_backend_cpu_set_n_threads(runtime_backend_, n_threads);
    }
    // A scheduler can bring its own CPU backend beside a GPU runtime backend, and that one needs
    // the thread count too.
    if (compute_workspace_.cpu_backend() != nullptr) {
        tavrin_backend_cpu_set_n_threads(compute_workspace_.cpu_backend(), n_threads);
    }
    ggml_backend_sched_t sched = compute_workspace_.scheduler();
    tavrin_backend_eval_cb_t callback = tavrin_get_backend_eval_callback();
    void* callback_data = tavrin_get_backend_eval_callback_data();

    // The opt-in ConvRot check is this computation's evaluation callback where it must stop the
    // graph (and checks after the computation otherwise); it cannot share the place with a
    // callback someone installed.
    tavrin::ConvRotDiagnostic diagnostic(gf);
    if (diagnostic.active()) {
        if (callback != nullptr || sched != nullptr) {
            last_error_ = kFailed;
            LOG_ERROR("%s: the ConvRot diagnostic cannot run beside %s; this graph is not run", desc.c_str(),
                      callback != nullptr ? "an installed evaluation callback" : "a multi-backend scheduler");
            return false;
        }
        if (diagnostic.needs_stops()) {
            // The callback receives the address of a local object, so diagnostic has to outlive
            // the compute call below.
            callback = &tavrin::ConvRotDiagnostic::eval;
            callback_data = &diagnostic;
        }
    }

    if (sched != nullptr && callback != nullptr) {
        // The scheduler computes splits of nodes at once and cannot stop after the node the
        // callback refused; running without the callback would break what its owner relies on.
        last_error_ = kFailed;
        LOG_ERROR(
            "%s backend scheduler cannot preserve public eval-callback stop semantics; callback is not ignored "
            "and this multi-backend graph is not run",
            desc.c_str());
        return false;
    }

    const int64_t start = now_us();
    // The destructor stores the elapsed time on every way out from here on, failed runs included.
    // The refusals above return earlier and leave last_execute_us_ as it was.
    struct Timer {
        GGMLRunner* runner;
        int64_t start;
        ~Timer() { runner->last_execute_us_ = now_us() - start; }
    } timer{this, start};

    // With a GPU as runtime backend, a computing node placed on the CPU, or on no backend at all,
    // fails the run before anything is computed. This turns a silent slowdown into an error that
    // names the node.
    if (sched != nullptr && !tavrin_backend_is_cpu(runtime_backend_)) {
        const int n_nodes = ggml_graph_n_nodes(gf);
        for (int i = 0; i < n_nodes; ++i) {
            ggml_tensor* node = ggml_graph_node(gf, i);
            if (is_view_like(node)) {
                continue;
            }
            ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, node);
            if (b == nullptr || tavrin_backend_is_cpu(b)) {
                last_error_ = kFailed;
                LOG_ERROR("%s: %s node %s cannot execute on the selected GPU; CPU fallback is disabled", desc.c_str(),
                          ggml_op_name(node->op), node->name);
                return false;
            }
        }
    }

    ggml_status status;
    if (sched != nullptr) {
        status = ggml_backend_sched_graph_compute(sched, gf);
    } else {
        status = tavrin_backend_graph_compute_with_eval_callback(runtime_backend_, gf, callback, callback_data);
    }
    // Waits for the backends before results are used: the diagnostic, the debug printing and the
    // captures that follow all read tensor data.
    compute_workspace_.synchronize();
    if (status != GGML_STATUS_SUCCESS) {
        last_error_ = status;
        LOG_ERROR("%s compute failed: %s", desc.c_str(), ggml_status_to_string(status));
        return false;
    }
    diagnostic.finish();
    if (!debug_tensors_.empty()) {
        print_debug_tensors(gf);
    }
    return true;
}

// Runs after each successful segment. Tensors outside the graph just computed are skipped, so in a
// segmented run a tensor is printed with each segment whose graph contains it.
void GGMLRunner::print_debug_tensors(ggml_cgraph* gf) {
    const std::string desc = get_desc();
    const std::unordered_set<const ggml_tensor*> in_graph = graph_tensor_set(gf);
    for (const auto& [tensor, name] : debug_tensors_) {
        if (tensor == nullptr || in_graph.count(tensor) == 0) {
            continue;
        }
        if (tavrin::ggml_graph_cut::tensor_buffer(tensor) == nullptr) {
            LOG_WARN("%s skip debug tensor '%s': tensor buffer not set", desc.c_str(), name.c_str());
            continue;
        }
        if (tensor->type != GGML_TYPE_F32) {
            LOG_WARN("%s skip debug tensor '%s': only GGML_TYPE_F32 is supported, got %s", desc.c_str(), name.c_str(),
                     ggml_type_name(tensor->type));
            continue;
        }
        // Copies the data to host memory first, so tensors in device memory can be printed too.
        const tavrin::Tensor<float> host = tavrin::tensor_from_ggml(tensor);
        std::string line = name + ": shape(";
        for (size_t d = 0; d < host.shape().size(); ++d) {
            line += (d ? ", " : "") + std::to_string(host.shape()[d]);
        }
        std::printf("%s)\n", line.c_str());
        std::fflush(stdout);
        if (host.empty()) {
            continue;
        }
        // Missing dimensions count as 1, so four loops serve lower ranks as well: shape (8, 2)
        // becomes 8, 2, 1, 1.
        int64_t s[4] = {1, 1, 1, 1};
        for (size_t d = 0; d < host.shape().size() && d < 4; ++d) {
            s[d] = host.shape()[d];
        }
        // Shows the first and last three positions along a dimension. For n = 10 these are 0, 1,
        // 2, 7, 8 and 9; up to n = 6 everything is shown.
        const auto shown = [](int64_t i, int64_t n) { return i < 3 || i >= n - 3; };
        for (int64_t i3 = 0; i3 < s[3]; ++i3) {
            for (int64_t i2 = 0; i2 < s[2]; ++i2) {
                for (int64_t i1 = 0; i1 < s[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < s[0]; ++i0) {
                        if (!shown(i3, s[3]) || !shown(i2, s[2]) || !shown(i1, s[1]) || !shown(i0, s[0])) {
                            continue;
                        }
                        // Indices are printed from the outermost dimension to the innermost, while
                        // dimension 0 varies fastest in memory. For shape (8, 2), the line [0, 0,
                        // 1, 5] reads value 5 + 8 * 1 = 13.
                        std::printf("  [%lld, %lld, %lld, %lld] = %f\n", static_cast<long long>(i3),
                                    static_cast<long long>(i2), static_cast<long long>(i1), static_cast<long long>(i0),
                                    host.values()[static_cast<size_t>(i0 + s[0] * (i1 + s[1] * (i2 + s[2] * i3)))]);
                        std::fflush(stdout);
                    }
                }
            }
        }
    }
}

// The workspace learns through backend_of where each weight will be used. A tensor that is not a
// parameter yields null, and a parameter without a recorded placement counts as being on the
// runtime backend.
tavrin::ComputeWorkspace::Measurement GGMLRunner::measure(ggml_cgraph* gf, size_t compute_buffer_size) {
    const auto backend_of = [this](const ggml_tensor* t) -> ggml_backend_t {
        // The maps are keyed by non-const pointers. The cast serves the lookup and nothing is
        // written through it.
        ggml_tensor* key = const_cast<ggml_tensor*>(t);
        if (param_tensors_.count(key) == 0) {
            return nullptr;
        }
        auto it = param_backends_.find(key);
        return it != param_backends_.end() ? it->second : runtime_backend_;
    };
    return compute_workspace_.measure(gf, compute_buffer_size, backend_of);
}

// Turns measured sizes into one request per entry: how much more is needed, how much this runner
// already holds there, and the limit that applies. extra_bytes and the two caches are charged to
// the runtime backend alone.
std::vector<DeviceMemoryRequest> GGMLRunner::memory_requests(const std::vector<tavrin::BackendBufferSize>& sizes,
                                                             size_t extra_bytes) const {
    std::vector<DeviceMemoryRequest> requests;
    requests.reserve(sizes.size());
    ggml_backend_dev_t runtime_device = ggml_backend_get_device(runtime_backend_);
    for (const tavrin::BackendBufferSize& entry : sizes) {
        // A null backend stands for the runtime backend in the calculation, but the request itself
        // keeps the null.
        const ggml_backend_t b = entry.backend != nullptr ? entry.backend : runtime_backend_;
        const bool is_runtime = b == runtime_backend_;
        const size_t held = compute_workspace_.bytes(b);
        DeviceMemoryRequest r;
        r.backend = entry.backend;
        r.owner = owner_id();
        // Only growth is requested: size 600 with 400 held asks for 200, and size 300 asks for 0.
        // The comparison also keeps the unsigned subtraction from wrapping around.
        r.additional_bytes = entry.size > held ? entry.size - held : 0;
        r.retained_bytes = held;
        if (is_runtime) {
            r.additional_bytes = saturating_add(r.additional_bytes, extra_bytes);
            r.retained_bytes = saturating_add(r.retained_bytes, runner_cache_.resident_bytes(runtime_device));
            r.retained_bytes = saturating_add(r.retained_bytes, graph_cut_cache_.resident_bytes(runtime_device));
        }
        r.limit_bytes = max_graph_vram_bytes_;
        if (!runtime_backends_.empty()) {
            // The per-backend limits are ordered like split_backends in
            // assign_graph_cut_layer_split_backends: the runtime backend at 0, then
            // runtime_backends_[k] at k + 1. With two limits, runtime_backends_[1] has position 2
            // and keeps the general limit. SIZE_MAX does the same for a backend that is not found.
            size_t position = SIZE_MAX;
            if (is_runtime) {
                position = 0;
            } else {
                for (size_t k = 0; k < runtime_backends_.size(); ++k) {
                    if (runtime_backends_[k] == b) {
                        position = k + 1;
                        break;
                    }
                }
            }
            if (position < graph_cut_layer_split_backend_vram_limits_.size()) {
                r.limit_bytes = graph_cut_layer_split_backend_vram_limits_[position];
            }
        }
        requests.push_back(r);
    }
    return requests;
}

// Every request must be accepted together with the same set of weights. Without a manager the
// requests are not looked at, and the answer is yes only when no weights are involved.
bool GGMLRunner::fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& params) const {
    auto m = manager();
    if (!m) {
        return params.empty();
    }
    for (const DeviceMemoryRequest& r : requests) {
        if (!m->fits_compute_backend_capacity(r, params)) {
            return false;
        }
    }
    return true;
}

// Gives each computing node a backend: the recorded assignment if there is one, else the device
// holding its weights, else the backend of the node before it. Graph order therefore matters.
// After a node that uses a weight on the second GPU, nodes without weights stay there until
// another assignment or weight moves current, which avoids needless copies between devices.
void GGMLRunner::pin_multi_device_nodes(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_cgraph* source) {
    if (sched == nullptr || gf == nullptr) {
        return;
    }
    // Maps a device to this runner's own backend for it. A weight on a device the runner does not
    // use gives null and leaves current unchanged.
    const auto is_runner_device = [this](ggml_backend_dev_t dev) -> ggml_backend_t {
        if (dev == ggml_backend_get_device(runtime_backend_)) {
            return runtime_backend_;
        }
        for (ggml_backend_t b : runtime_backends_) {
            if (dev == ggml_backend_get_device(b)) {
                return b;
            }
        }
        return nullptr;
    };
    ggml_backend_t current = runtime_backend_;
    const int n_nodes = ggml_graph_n_nodes(gf);
    const int n_source = source != nullptr ? ggml_graph_n_nodes(source) : 0;
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        // When gf is a copy of source, nodes are matched by index, since the recorded keys are the
        // source's pointers. Nodes beyond the end of source have no key and go by their weights.
        ggml_tensor* key = source != nullptr ? (i < n_source ? ggml_graph_node(source, i) : nullptr) : node;
        auto it = key != nullptr ? node_backends_.find(key) : node_backends_.end();
        if (it != node_backends_.end()) {
            current = it->second;
        } else {
            // All sources are visited, so if weights sit on several devices, the last one in src
            // order decides.
            for (ggml_tensor* src : node->src) {
                ggml_backend_buffer_t buf = device_weight_buffer(src);
                if (buf == nullptr) {
                    continue;
                }
                ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buf));
                if (ggml_backend_t b = dev != nullptr ? is_runner_device(dev) : nullptr) {
                    current = b;
                }
            }
        }
        // The test comes after current has been updated, so a view of a weight still steers the
        // nodes that follow it although it is not pinned itself.
        if (is_view_like(node)) {
            continue;
        }
        // A node that the chosen backend cannot run is left for the scheduler to place. If it ends
        // up on the CPU while the runtime backend is a GPU, execute_segment refuses the graph.
        if (ggml_backend_supports_op(current, node)) {
            ggml_backend_sched_set_tensor_backend(sched, node, current);
        }
    }
}

// Compares the registered host ids with the row count of the table they index, so that a bad id
// gives a readable error before the backend uses it as a row number. Valid ids run from 0 to
// bound.first - 1: with 1000 rows, 999 passes and 1000 fails.
bool GGMLRunner::check_index_inputs() {
    for (const auto& [ids, bound] : index_bounds_) {
        // The host data registered for the input itself, or for the input a view reads.
        const ggml_tensor* t = ids;
        auto it = backend_tensor_data_.find(const_cast<ggml_tensor*>(t));
        // Once the walk has moved from a view to its source, t is that source, so all of the
        // source's ids are checked and not just the part the view covers.
        while (it == backend_tensor_data_.end() && t->view_src != nullptr) {
            t = t->view_src;
            it = backend_tensor_data_.find(const_cast<ggml_tensor*>(t));
        }
        // Without host data, or with ids of another type than I32, there is nothing to compare
        // here and the input is passed over.
        if (it == backend_tensor_data_.end() || it->second == nullptr || t->type != GGML_TYPE_I32) {
            continue;
        }
        const int32_t* values = static_cast<const int32_t*>(it->second);
        const int64_t n = ggml_nelements(t);
        for (int64_t i = 0; i < n; ++i) {
            if (values[i] < 0 || values[i] >= bound.first) {
                LOG_ERROR("%s: %s: id %d at position %lld is outside the table of %lld rows", get_desc().c_str(),
                          bound.second.c_str(), values[i], static_cast<long long>(i),
                          static_cast<long long>(bound.first));
                return false;
            }
        }
    }
    return true;
}

// Uploads the registered host data for the tensors that occur in gf, so a segment receives just
// its own inputs. A tensor without a buffer is skipped with a warning and does not fail the run.
void GGMLRunner::copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear) {
    GGML_ASSERT(gf != nullptr);
    const std::string desc = get_desc();
    const std::unordered_set<const ggml_tensor*> in_graph = graph_tensor_set(gf);
    for (const auto& [tensor, data] : backend_tensor_data_) {
        if (tensor == nullptr || data == nullptr || in_graph.count(tensor) == 0) {
            continue;
        }
        if (tensor->buffer == nullptr) {
            LOG_WARN("%s skip backend tensor copy: tensor buffer not set, name='%s', ne=[%lld,%lld,%lld,%lld], type=%s",
                     desc.c_str(), tensor->name, static_cast<long long>(tensor->ne[0]),
                     static_cast<long long>(tensor->ne[1]), static_cast<long long>(tensor->ne[2]),
                     static_cast<long long>(tensor->ne[3]), ggml_type_name(tensor->type));
            continue;
        }
        if (tensor->view_src != nullptr && tensor->view_src->buffer == nullptr) {
            LOG_WARN(
                "%s graph exec skip tensor copy: name=%s op=%s reason=buffer_not_set data=%p view_src=%p "
                "view_src_buffer=%p",
                desc.c_str(), tensor->name[0] != '\0' ? tensor->name : "<unnamed>", ggml_op_name(tensor->op),
                tensor->data, static_cast<void*>(tensor->view_src), nullptr);
            continue;
        }
        // Reads ggml_nbytes(tensor) bytes from the host pointer. The registered block must be at
        // least that large and stay alive until the last segment that uses it has been prepared.
        ggml_backend_tensor_set(tensor, data, 0, ggml_nbytes(tensor));
    }
    if (clear) {
        backend_tensor_data_.clear();
    }
}

const tavrin::ggml_graph_cut::Plan& GGMLRunner::resolve_graph_cut_plan(ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    const std::string desc = get_desc();
    return tavrin::ggml_graph_cut::resolve_plan(runtime_backend_, gf, &plan_cache_, param_tensors_, desc.c_str());
}

// Decides which backend runs each part of the graph and hands the weights over to match. With
// cuts, the segments are partitioned over all backends; without them, everything goes to the
// runtime backend. When the split is disabled it succeeds with an empty node_backends_, and
// pinning then goes by the weights.
bool GGMLRunner::assign_graph_cut_layer_split_backends(ggml_cgraph* gf) {
    // Cleared even when the split is off, since the keys are node pointers and those of an earlier
    // graph must not match nodes of this one.
    node_backends_.clear();
    if (!graph_cut_layer_split_enabled_) {
        return true;
    }
    const std::string desc = get_desc();
    const char* label = desc.c_str();
    if (runtime_backends_.empty()) {
        LOG_ERROR("%s graph-cut layer split requires multiple runtime backends", label);
        return false;
    }
    // The plan is resolved with param_tensors_, so the set has to be current first.
    rebuild_params_tensor_set();
    const Plan& plan = resolve_graph_cut_plan(gf);
    auto m = manager();
    if (plan.valid && plan.has_cuts && plan.segments.size() >= 2) {
        // Position 0 is the runtime backend. The VRAM limits and assignment.backend_tensors use
        // the same order, so the three must change together.
        std::vector<ggml_backend_t> split_backends{runtime_backend_};
        split_backends.insert(split_backends.end(), runtime_backends_.begin(), runtime_backends_.end());
        if (!m) {
            LOG_ERROR("%s weight manager is not set for graph-cut layer split", label);
            return false;
        }
        // The placement is committed only once every backend took its tensors, so a failure
        // leaves the runner's records as they were.
        tavrin::ParamBackendMap placement = param_backends_;
        tavrin::GraphCutLayerSplitAssignment assignment;
        if (!tavrin::partition_graph_cut_layer_split(
                label, gf, plan, split_backends, graph_cut_layer_split_backend_vram_limits_, max_graph_vram_bytes_,
                placement, [this](ggml_tensor* t) { return canonical_param_tensor(t); }, &assignment)) {
            return false;
        }
        for (size_t i = 0; i < split_backends.size(); ++i) {
            if (assignment.backend_tensors[i].empty()) {
                continue;
            }
            if (!m->assign_compute_backend(assignment.backend_tensors[i], split_backends[i])) {
                LOG_ERROR("%s graph-cut layer split failed to assign params to %s", label,
                          tavrin::layer_split_backend_device_display_name(split_backends[i]).c_str());
                return false;
            }
        }
        // Reached once every assignment has succeeded. The weight and node placements are replaced
        // together, so that measuring and pinning work from the same partition.
        param_backends_ = std::move(placement);
        node_backends_ = std::move(assignment.node_backends);
        tavrin::log_graph_cut_layer_split_assignment(label, split_backends, assignment);
        return true;
    }

    if (!m) {
        LOG_ERROR("%s weight manager is not set for graph-cut layer split", label);
        return false;
    }
    // The graph has no usable cuts from here on, so the weights it uses and all of its nodes are
    // recorded for the runtime backend.
    const std::vector<ggml_tensor*> used = collect_used_param_tensors(gf);
    const std::string primary = tavrin::layer_split_backend_device_display_name(runtime_backend_);
    if (!used.empty() && !m->assign_compute_backend(used, runtime_backend_)) {
        LOG_ERROR("%s graph-cut layer split failed to assign unmarked graph params to %s", label, primary.c_str());
        return false;
    }
    for (ggml_tensor* t : used) {
        param_backends_.emplace(t, runtime_backend_);
    }
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        node_backends_.emplace(ggml_graph_node(gf, i), runtime_backend_);
    }
    // The first graph without cuts gives a warning. Later ones log the same text at verbose level,
    // so repeated runs do not flood the log.
    if (!warned_no_cut_segments_) {
        LOG_WARN(
            "%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu graph "
            "params",
            label, primary.c_str(), used.size());
        warned_no_cut_segments_ = true;
    } else {
        LOG_VERBOSE(
            "%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu "
            "graph params",
            label, primary.c_str(), used.size());
    }
    return true;
}

// Counts the compute buffers on b, plus both caches if b is the runtime backend. Null means the
// runtime backend. memory_requests computes its retained bytes from the same three parts, so a new
// kind of held memory has to be added in both places.
size_t GGMLRunner::retained_runtime_buffer_bytes(ggml_backend_t b) const {
    if (b == nullptr) {
        b = runtime_backend_;
    }
    size_t bytes = compute_workspace_.bytes(b);
    if (b == runtime_backend_) {
        ggml_backend_dev_t dev = ggml_backend_get_device(runtime_backend_);
        bytes = saturating_add(bytes, runner_cache_.resident_bytes(dev));
        bytes = saturating_add(bytes, graph_cut_cache_.resident_bytes(dev));
    }
    return bytes;
}

// Reports the current total per backend rather than a change, so calling it again does no harm.
// Call it after memory is taken or released and before a capacity question, or the manager will
// answer from old numbers.
void GGMLRunner::sync_runtime_residency() {
    auto m = manager();
    if (!m) {
        return;
    }
    m->update_runtime_residency(owner_id(), runtime_backend_, retained_runtime_buffer_bytes(runtime_backend_));
    for (ggml_backend_t b : runtime_backends_) {
        m->update_runtime_residency(owner_id(), b, retained_runtime_buffer_bytes(b));
    }
}
