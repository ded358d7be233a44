// Broadcast add and parallel_for against a plain single-thread loop, at 1M and 16M elements.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/base/parallel.h"
#include "core/tensor/tensor_arith.h"
#include "tavrin.h"

namespace {

// Compares hand-written float additions with the library's parallel ones, first in place on two
// equal arrays, then with one row of 1024 values added to every row of a matrix. The parallel
// variants install an executor for the scope of the benchmark before the loop starts, so its
// construction is not timed. The thread counts compared are one and the number of physical cores
// returned here, read when the benchmarks are registered.
int bench_threads() {
    return tavrin_get_num_physical_cores();
}

void BM_PlainLoopAdd(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<float> a(n, 1.0f), b(n, 2.0f);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i)
            a[i] += b[i];
        // Makes the compiler treat the stored sums as observed, so it cannot drop the additions.
        benchmark::ClobberMemory();
    }
    // Counts 12 bytes per element: a and b read, a written.
    state.SetBytesProcessed(state.iterations() * n * 3 * int64_t(sizeof(float)));
}

void BM_ParallelForAdd(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<float> a(n, 1.0f), b(n, 2.0f);
    tavrin::ParallelExecutor exec(static_cast<int>(state.range(1)));
    tavrin::ScopedExecutor scope(&exec);
    for (auto _ : state) {
        tavrin::parallel_for(0, n, 65536, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                a[i] += b[i];
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * 3 * int64_t(sizeof(float)));
}

// A [W, H] + [W, 1] broadcast add; the plain loop is the hand-written equivalent.
void BM_PlainLoopBroadcastAdd(benchmark::State& state) {
    const int64_t n = state.range(0), w = 1024, h = n / w;
    std::vector<float> a(n, 1.0f), out(n), row(w, 2.0f);
    for (auto _ : state) {
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                out[y * w + x] = a[y * w + x] + row[x];
        // The output vector is reused across iterations, whereas BM_TensorBroadcastAdd constructs
        // a new result tensor in each one.
        benchmark::ClobberMemory();
    }
    // Counts 8 bytes per element, a read and out written; the 4 KiB row is left out.
    state.SetBytesProcessed(state.iterations() * n * 2 * int64_t(sizeof(float)));
}

void BM_TensorBroadcastAdd(benchmark::State& state) {
    const int64_t n = state.range(0), w = 1024;
    tavrin::Tensor<float> a({w, n / w}), row({w, 1});
    a.fill_(1.0f);
    row.fill_(2.0f);
    tavrin::ParallelExecutor exec(static_cast<int>(state.range(1)));
    tavrin::ScopedExecutor scope(&exec);
    for (auto _ : state) {
        tavrin::Tensor<float> out = a + row;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * n * 2 * int64_t(sizeof(float)));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {int64_t(1) << 20, int64_t(1) << 24})
        b->Args({n, 1});
}
void sizes_threads(benchmark::internal::Benchmark* b) {
    for (int64_t n : {int64_t(1) << 20, int64_t(1) << 24})
        for (int64_t t : {int64_t(1), int64_t(bench_threads())})
            b->Args({n, t});
}

}  // namespace

// Wall time is used because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_PlainLoopAdd)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_ParallelForAdd)->Apply(sizes_threads)->UseRealTime();
BENCHMARK(BM_PlainLoopBroadcastAdd)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_TensorBroadcastAdd)->Apply(sizes_threads)->UseRealTime();
