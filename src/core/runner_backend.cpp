/*
 * Wraps ggml backend calls for CPU detection, creation and thread count, and computes graphs in
 * batches that stop at the nodes a callback wants to see.
 */
#include "core/runner_backend.h"

#include "core/ggml_internals.h"

namespace tavrin::runner_backend {

bool is_cpu(ggml_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_backend_t cpu_init() {
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

bool cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    if (!is_cpu(backend)) {
        return false;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    if (reg == nullptr) {
        return false;
    }
    // The setter is looked up by name in the backend's registry, so a CPU backend that doesn't
    // offer it gives false and keeps its thread count.
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn == nullptr) {
        return false;
    }
    fn(backend, n_threads);
    return true;
}

ggml_status graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* gf, tavrin_backend_eval_cb_t cb,
                                             void* user_data) {
    if (cb == nullptr) {
        return ggml_backend_graph_compute(backend, gf);
    }
    const int n = ggml_graph_n_nodes(gf);
    if (n < 1) {
        // Even with nothing to compute, work queued earlier on the backend is finished before
        // returning.
        ggml_backend_synchronize(backend);
        return GGML_STATUS_SUCCESS;
    }
    for (int j0 = 0; j0 < n;) {
        int j1 = j0;
        bool asked = false;
        // Nodes the callback declines are batched with the next one it wants. With 10 nodes and
        // interest in 3 and 7, the batches are 0 to 3, 4 to 7 and 8 to 9; the last has no
        // follow-up call.
        for (; j1 < n; ++j1) {
            if (cb(ggml_graph_node(gf, j1), true, user_data)) {
                asked = true;
                break;
            }
        }
        if (j1 == n) {
            j1 = n - 1;
        }
        const ggml_status status = graph_compute_nodes_async(backend, gf, j0, j1 + 1);
        // The batch was started asynchronously, so it must finish before the callback reads the
        // node's data.
        ggml_backend_synchronize(backend);
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
        if (asked && !cb(ggml_graph_node(gf, j1), false, user_data)) {
            return GGML_STATUS_ABORTED;
        }
        j0 = j1 + 1;
    }
    return GGML_STATUS_SUCCESS;
}

}  // namespace tavrin::runner_backend
