// Capability probes: whether a feature (flash attention, direct convolution) is worth using on a
// backend. A probe builds small graphs of the feature's baseline and candidate forms, checks that
// the backend supports every node and that both forms compute the same numbers, and times them
// against each other. Everything is created and freed inside one call, on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

// One small graph on one backend. The context holds tensor metadata only; allocate() places the
// tensors in a backend buffer.
struct BackendProbeGraph {
    ggml_backend_t backend = nullptr;  // borrowed
    size_t graph_size = 0;
    ggml_context_ptr ctx;              // null when ggml_init failed
    ggml_backend_buffer_ptr buffer;    // the tensors of ctx, once allocate() succeeded
    ggml_cgraph* graph = nullptr;      // lives in ctx
    std::vector<ggml_tensor*> inputs;  // filled before every run, in this order
    ggml_tensor* output = nullptr;     // null: the form could not be built

    BackendProbeGraph(ggml_backend_t backend, size_t graph_size);

    // Builds the graph from the output on first use; true when the backend supports every node.
    bool supported();
    bool allocate();
    // Every input (F32, contiguous) gets the shared pseudo-random sequence in [-0.5, 0.5).
    bool initialize_f32_inputs();
    // Milliseconds of one synchronous computation, or -1.
    double run();
};

struct BackendProbeCase {
    // Builds inputs, nodes and output in the graph's context: candidate form when the flag is set.
    std::function<void(BackendProbeGraph&, bool)> build;
    std::function<bool(BackendProbeGraph&)> init_inputs;                        // empty: F32 defaults
    std::function<bool(BackendProbeGraph&, BackendProbeGraph&)> check_outputs;  // (baseline, candidate)
};

struct BackendProbeOptions {
    size_t graph_size = 128;
    int warmup_runs = 1;
    int timed_runs = 5;
    double time_budget_ms = 1000.0;
    size_t min_free_memory = 134217728;  // 128 MiB
    double min_gain = 0.05;              // the candidate must be faster by more than this fraction
    float abs_tolerance = 0.001f;
    float rel_tolerance = 0.02f;
};

struct BackendProbeResult {
    bool ok = false;
    bool use_variant = false;
    double baseline_ms = 0.0;  // sums over the cases of the median timed run
    double variant_ms = 0.0;
    std::string error;
};

// Times the cases on the backend (n_threads < 1: the physical core count, for CPU backends).
BackendProbeResult tavrin_run_backend_probe(ggml_backend_t backend, int n_threads,
                                            const std::vector<BackendProbeCase>& cases,
                                            const BackendProbeOptions& options);

// The default output check: same shape, F32, contiguous, every element finite and within
// abs_tolerance + rel_tolerance * |baseline|.
bool backend_probe_outputs_match(BackendProbeGraph& baseline, BackendProbeGraph& candidate,
                                 const BackendProbeOptions& options);
