/*
 * Measures whether a variant of a computation beats its baseline on a given backend.
 * tavrin_run_backend_probe() checks the options and the device memory, then passes the cases one
 * by one to run_case(), which adds its medians to the shared result; the first error ends the
 * probe with ok still false. Within a case the order matters: supported() creates the graph from
 * the output the build callback set, allocate() then gives the context's tensors memory, and run()
 * refuses to work without both.
 */
#include "core/backend/probe/backend_probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "core/backend/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "tavrin.h"

BackendProbeGraph::BackendProbeGraph(ggml_backend_t backend_, size_t graph_size_)
    : backend(backend_), graph_size(graph_size_) {
    // The final true is no_alloc: the context has room for one graph and graph_size tensor
    // headers, while tensor data waits for allocate().
    ggml_init_params params = {
        ggml_graph_overhead_custom(graph_size, false) + graph_size * ggml_tensor_overhead(),
        nullptr,
        true,
    };
    ctx.reset(ggml_init(params));
}

bool BackendProbeGraph::supported() {
    if (backend == nullptr || ctx == nullptr || output == nullptr) {
        return false;
    }
    // The graph is expanded once and kept, so a change of output after the first call has no
    // effect.
    if (graph == nullptr) {
        graph = ggml_new_graph_custom(ctx.get(), graph_size, false);
        ggml_build_forward_expand(graph, output);
    }
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        if (!ggml_backend_supports_op(backend, ggml_graph_node(graph, i))) {
            return false;
        }
    }
    return true;
}

bool BackendProbeGraph::allocate() {
    if (ctx == nullptr || backend == nullptr) {
        return false;
    }
    if (buffer == nullptr) {
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    }
    return buffer != nullptr;
}

bool BackendProbeGraph::initialize_f32_inputs() {
    // The seed restarts on each call, so two graphs whose inputs match in order and size receive
    // identical values. Within one call the sequence runs on from input to input.
    uint32_t state = 42;
    for (ggml_tensor* t : inputs) {
        if (t == nullptr || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) {
            return false;
        }
        std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
        for (float& v : values) {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly. A state of 2^31 becomes 2^23 / 2^24 - 0.5 =
            // 0.
            v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        }
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    return true;
}

double BackendProbeGraph::run() {
    if (graph == nullptr || buffer == nullptr) {
        return -1.0;
    }
    // Waits for earlier work so it is not timed; the second synchronize makes the clock include
    // work the backend finishes asynchronously.
    ggml_backend_synchronize(backend);
    const auto start = std::chrono::steady_clock::now();
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    ggml_backend_synchronize(backend);
    const auto end = std::chrono::steady_clock::now();
    if (status != GGML_STATUS_SUCCESS) {
        return -1.0;
    }
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

bool backend_probe_outputs_match(BackendProbeGraph& baseline, BackendProbeGraph& candidate,
                                 const BackendProbeOptions& options) {
    ggml_tensor* a = baseline.output;
    ggml_tensor* b = candidate.output;
    if (a == nullptr || b == nullptr || !ggml_are_same_shape(a, b) || a->type != GGML_TYPE_F32 ||
        b->type != GGML_TYPE_F32 || !ggml_is_contiguous(a) || !ggml_is_contiguous(b)) {
        return false;
    }
    const size_t n = static_cast<size_t>(ggml_nelements(a));
    if (n == 0) {
        return true;
    }
    std::vector<float> va(n), vb(n);
    ggml_backend_tensor_get(a, va.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(b, vb.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
        // The tolerance scales with the baseline value only. With 0.001 absolute and 0.02
        // relative, a baseline of 2.0 allows a difference of 0.041, so 2.04 passes and 2.05 fails.
        if (!std::isfinite(va[i]) || !std::isfinite(vb[i]) ||
            !(std::fabs(va[i] - vb[i]) <= options.abs_tolerance + options.rel_tolerance * std::fabs(va[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

// Needs at least one value, which the timed_runs check in valid_options() ensures. {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool valid_options(ggml_backend_t backend, const std::vector<BackendProbeCase>& cases, const BackendProbeOptions& o) {
    auto bad_tolerance = [](float t) { return !std::isfinite(t) || t < 0.0f; };
    // At least one warm-up run is required because the output check reads what that run computed.
    // min_gain below 1 keeps the final threshold factor above zero.
    return backend != nullptr && !cases.empty() && o.graph_size > 0 && o.warmup_runs >= 1 && o.timed_runs >= 1 &&
           std::isfinite(o.time_budget_ms) && o.time_budget_ms >= 0.0 && std::isfinite(o.min_gain) &&
           o.min_gain >= 0.0 && o.min_gain < 1.0 && !bad_tolerance(o.abs_tolerance) && !bad_tolerance(o.rel_tolerance);
}

// Runs one case; adds its medians to the result. Returns the error text, empty on success.
std::string run_case(ggml_backend_t backend, const BackendProbeCase& c, const BackendProbeOptions& o,
                     double& elapsed_ms, BackendProbeResult& result) {
    auto a = std::make_unique<BackendProbeGraph>(backend, o.graph_size);
    auto b = std::make_unique<BackendProbeGraph>(backend, o.graph_size);
    if (!c.build || a->ctx == nullptr || b->ctx == nullptr) {
        return "probe graph unavailable";
    }
    c.build(*a, false);
    c.build(*b, true);
    if (!a->supported() || !b->supported()) {
        return "unsupported probe graph";
    }
    if (!a->allocate() || !b->allocate()) {
        return "probe allocation failed";
    }
    auto init = [&](BackendProbeGraph& g) { return c.init_inputs ? c.init_inputs(g) : g.initialize_f32_inputs(); };
    if (!init(*a) || !init(*b)) {
        return "probe input initialization failed";
    }
    // Both forms must run before their outputs can be compared. This time is not charged to the
    // budget.
    for (int i = 0; i < o.warmup_runs; ++i) {
        if (a->run() < 0.0 || b->run() < 0.0) {
            return "probe warmup failed";
        }
    }
    const bool same = c.check_outputs ? c.check_outputs(*a, *b) : backend_probe_outputs_match(*a, *b, o);
    if (!same) {
        return "probe output check failed";
    }
    std::vector<double> times_a, times_b;
    for (int j = 0; j < o.timed_runs; ++j) {
        // elapsed_ms carries over from case to case, so all cases share one budget. It is tested
        // before each pair, so the last pair may overshoot, and running out is an error even when
        // some pairs were timed.
        if (elapsed_ms >= o.time_budget_ms) {
            return "probe time budget exhausted";
        }
        // Alternate the order so neither form always runs on a warm cache.
        BackendProbeGraph& first = j % 2 == 0 ? *a : *b;
        BackendProbeGraph& second = j % 2 == 0 ? *b : *a;
        const double t_first = first.run();
        const double t_second = t_first < 0.0 ? -1.0 : second.run();
        if (t_first < 0.0 || t_second < 0.0) {
            return "probe execution failed";
        }
        // Sorts the times back by form: in round 1 the variant ran first, so t_first belongs to
        // times_b.
        times_a.push_back(j % 2 == 0 ? t_first : t_second);
        times_b.push_back(j % 2 == 0 ? t_second : t_first);
        elapsed_ms += t_first + t_second;
    }
    result.baseline_ms += median(times_a);
    result.variant_ms += median(times_b);
    return {};
}

}  // namespace

BackendProbeResult tavrin_run_backend_probe(ggml_backend_t backend, int n_threads,
                                            const std::vector<BackendProbeCase>& cases,
                                            const BackendProbeOptions& options) {
    BackendProbeResult result;
    if (!valid_options(backend, cases, options)) {
        result.error = "invalid probe configuration";
        return result;
    }
    try {
        if (tavrin_backend_is_cpu(backend)) {
            tavrin_backend_cpu_set_n_threads(backend, n_threads >= 1 ? n_threads : tavrin_get_num_physical_cores());
        }
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        // CPU backends and those without a device skip the memory test. A free figure above the
        // total is treated as unusable and fails the probe.
        if (dev != nullptr && ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
            size_t free = 0;
            size_t total = 0;
            ggml_backend_dev_memory(dev, &free, &total);
            if (free > total || free < options.min_free_memory) {
                result.error = "insufficient probe memory";
                return result;
            }
        }
        double elapsed_ms = 0.0;
        for (const BackendProbeCase& c : cases) {
            std::string error = run_case(backend, c, options, elapsed_ms, result);
            if (!error.empty()) {
                result.error = std::move(error);
                return result;
            }
        }
    } catch (const std::exception& e) {
        result.error = e.what();
        return result;
    }
    result.ok = true;
    // With a baseline of 10 ms and min_gain 0.05 the limit is 9.5 ms: 9.4 selects the variant, 9.6
    // keeps the baseline. The sums over all cases are compared, so a slow case can outweigh
    // several quick ones.
    result.use_variant = result.variant_ms < result.baseline_ms * (1.0 - options.min_gain);
    return result;
}
