// Concatenations of the DiTs on the CPU backend: ggml_ext_concat's row-block copies (Arg 1) against
// ggml_concat (Arg 0) at the shapes of a Flux step over a 1024 x 1024 image (4096 image and 512
// text tokens, width 3072, 24 heads of 128). Bytes moved = the output written plus the operands
// read, in GB/s. Threads: TAVRIN_BENCH_THREADS (default 4).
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

struct Shape {
    const char* what;
    int dim;
    int64_t a[4], b[4];
};

// The single block's attention output joined with its MLP activations (dimension 0); the joint
// sequence of text and image tokens (dimension 1); the attention segments [128, 24, L] (dimension 2).
const Shape kShapes[] = {
    {"single block: attention + MLP", 0, {3072, 4608, 1, 1}, {12288, 4608, 1, 1}},
    {"text + image tokens", 1, {3072, 512, 1, 1}, {3072, 4096, 1, 1}},
    {"q/k/v segments", 2, {128, 24, 512, 1}, {128, 24, 4096, 1}},
};

void BM_Concat(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const bool ours = state.range(1) != 0;
    const int threads = tavrin_bench::bench_threads();
    const int64_t na = s.a[0] * s.a[1] * s.a[2] * s.a[3], nb = s.b[0] * s.b[1] * s.b[2] * s.b[3];
    const size_t bytes =
        (size_t)(2 * (na + nb)) * sizeof(float) + 8 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096;
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* a = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 4, s.a);
    ggml_tensor* b = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, 4, s.b);
    for (ggml_tensor* t : {a, b}) {
        float* v = (float*)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            v[i] = (float)(i % 97) * 0.01f;
        }
    }
    ggml_tensor* y = ggml_ext_concat(ctx.get(), a, b, s.dim, ours);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    tavrin_bench::compute_each_iteration(state, graph, threads);
    state.SetBytesProcessed(state.iterations() * (int64_t)(2 * (na + nb) * sizeof(float)));
    state.SetLabel(std::string(s.what) + (ours ? ", row blocks" : ", ggml_concat") + ", threads " +
                   std::to_string(threads));
}

}  // namespace

BENCHMARK(BM_Concat)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
