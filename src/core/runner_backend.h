// Backend questions the graph runtime asks: whether a backend is the CPU, CPU backend creation
// and thread count, and computing a graph with an evaluation callback.
#pragma once

#include "core/log.h"
#include "ggml-backend.h"

namespace tavrin::runner_backend {

bool is_cpu(ggml_backend_t backend);
ggml_backend_t cpu_init();
bool cpu_set_n_threads(ggml_backend_t backend, int n_threads);
// Computes the graph, offering each node to the callback (ask pass, then the computed node);
// a false answer after a node stops the computation with GGML_STATUS_ABORTED.
ggml_status graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* gf, tavrin_backend_eval_cb_t cb,
                                             void* user_data);

}  // namespace tavrin::runner_backend
