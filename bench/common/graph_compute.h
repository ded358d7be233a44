// One ggml graph computed on a thread pool of its own, once per benchmark iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace tavrin_bench {

// Computes `graph` with `threads` threads once per iteration of `state`; a failed compute ends the
// benchmark with an error.
inline void compute_each_iteration(benchmark::State& state, ggml_cgraph* graph, int threads) {
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) {
            state.SkipWithError("ggml_graph_compute failed");
            break;
        }
    }
    ggml_threadpool_free(pool);
}

}  // namespace tavrin_bench
