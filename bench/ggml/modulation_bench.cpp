// The DiT blocks' modulated LayerNorm (norm(x) * (1 + scale) + shift) and gated residual
// (x + u * gate) on the CPU backend: the one-pass nodes (Arg 1, ggml_ext_layer_norm_modulated and
// ggml_ext_gated_add with cpu_fused) against ggml's chains (Arg 0: NORM, MUL, two ADDs; MUL, ADD)
// over an SD3 activation [1536, 4096] and a Flux one [3072, 4608], the scale, shift and gate read
// from a modulation row of 6 parts. Threads: TAVRIN_BENCH_THREADS (default 4).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bench_threads.h"
#include "common/graph_compute.h"
#include "core/graph/ggml_extend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

const int64_t kShapes[][2] = {{1536, 4096}, {3072, 4608}};

// state.range(0): the shape; range(1): 0 ggml's chain, 1 the fused node; range(2): 0 the norm, 1 the
// gated residual.
void BM_Modulation(benchmark::State& state) {
    const int64_t c = kShapes[state.range(0)][0], L = kShapes[state.range(0)][1];
    const bool fused = state.range(1) != 0, residual = state.range(2) != 0;
    const int threads = tavrin_bench::bench_threads();
    const size_t bytes =
        (size_t)(8 * c * L + 6 * c) * sizeof(float) + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096;
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c, L);
    ggml_tensor* u = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c, L);
    ggml_tensor* m = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 6 * c, 1);
    for (ggml_tensor* t : {x, u, m}) {
        float* v = (float*)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            v[i] = (float)(i % 97) * 0.01f - 0.4f;
        }
    }
    auto part = [&](int i) { return ggml_view_2d(ctx.get(), m, c, 1, m->nb[1], (size_t)i * c * sizeof(float)); };
    x = ggml_reshape_3d(ctx.get(), x, c, L, 1);
    u = ggml_reshape_3d(ctx.get(), u, c, L, 1);
    ggml_tensor* y = residual ? ggml_ext_gated_add(ctx.get(), x, u, part(2), fused)
                              : ggml_ext_layer_norm_modulated(ctx.get(), x, part(1), part(0), 1e-6f, fused);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    tavrin_bench::compute_each_iteration(state, graph, threads);
    state.SetLabel(std::string(residual ? "gated residual" : "modulated norm") + " [" + std::to_string(c) + ", " +
                   std::to_string(L) + "], " + (fused ? "one pass" : "ggml's chain") + ", " +
                   std::to_string(ggml_graph_n_nodes(graph)) + " nodes, threads " + std::to_string(threads));
}

}  // namespace

BENCHMARK(BM_Modulation)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
