// ggml_mul_mat rates per weight type on the CPU backend: a weight matrix [K, N] of the type times an
// F32 activation [K, M], in GFLOP/s (2 * M * N * K per product). A change of ggml's build options
// (the llamafile kernels, native CPU flags) shows here first. bench/ggml/torch_matmul_reference.py
// times the same products in PyTorch.
//
// The "ours_*" rows time the program's own blocked CPU product (ggml-tavrin-cpu-gemm.h) on the same
// operands, F32 activations kept in F32.
//
// Threads: TAVRIN_BENCH_THREADS, else the physical core count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/bench_threads.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml.h"
#include "tavrin.h"

namespace {

int bench_threads() {
    return tavrin_bench::bench_threads(tavrin_get_num_physical_cores());
}

// One product out of a context that holds both operands; the weights are quantised once. The graph
// runs on one persistent thread pool with its own work buffer, as an engine would run it.
class MulMat {
public:
    MulMat(ggml_type type, int64_t m, int64_t n, int64_t k, int threads, bool ours) {
        const size_t weight_bytes = ggml_row_size(type, k) * static_cast<size_t>(n);
        const size_t bytes = weight_bytes + static_cast<size_t>(k * m + n * m) * sizeof(float) +
                             4 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096;
        ggml_init_params params = {bytes, nullptr, false};
        ctx_.reset(ggml_init(params));
        ggml_tensor* w = ggml_new_tensor_2d(ctx_.get(), type, k, n);           // weight [K, N]
        ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k, m);  // activation F32 [K, M]
        std::mt19937 gen(42);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> values(static_cast<size_t>(k * n));
        for (float& v : values) {
            v = normal(gen);
        }
        if (type == GGML_TYPE_F32) {
            std::copy(values.begin(), values.end(), static_cast<float*>(w->data));
        } else {
            ggml_quantize_chunk(type, values.data(), w->data, 0, n, k, nullptr);
        }
        float* xd = static_cast<float*>(x->data);
        for (int64_t i = 0; i < k * m; ++i) {
            xd[i] = normal(gen);
        }
        ggml_tensor* y =
            ours ? ggml_tavrin_cpu_linear(ctx_.get(), x, w, nullptr) : ggml_mul_mat(ctx_.get(), w, x);  // F32 [N, M]
        graph_ = ggml_new_graph(ctx_.get());
        ggml_build_forward_expand(graph_, y);
        ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
        pool_ = ggml_threadpool_new(&pool_params);
        plan_ = ggml_graph_plan(graph_, threads, pool_);
        work_.resize(plan_.work_size);
        plan_.work_data = work_.data();
    }
    ~MulMat() { ggml_threadpool_free(pool_); }
    MulMat(const MulMat&) = delete;
    MulMat& operator=(const MulMat&) = delete;

    bool run() { return ggml_graph_compute(graph_, &plan_) == GGML_STATUS_SUCCESS; }

private:
    ggml_context_ptr ctx_;
    ggml_cgraph* graph_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
    ggml_cplan plan_{};
    std::vector<uint8_t> work_;
};

// Arguments: M (activation rows), N and K (weight shape).
void BM_MulMat(benchmark::State& state, ggml_type type, bool ours = false) {
    const int64_t m = state.range(0);
    const int64_t n = state.range(1);
    const int64_t k = state.range(2);
    const int threads = bench_threads();
    MulMat product(type, m, n, k, threads, ours);
    if (!product.run()) {  // warm-up
        state.SkipWithError("ggml_graph_compute failed");
        return;
    }
    for (auto _ : state) {
        product.run();
    }
    state.counters["threads"] = threads;
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(m * n * k) * static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({512, 512, 512})
        ->Args({1024, 1024, 1024})
        ->Args({2048, 2048, 2048})
        ->Args({4096, 4096, 4096})
        ->Args({77, 3072, 768})    // a text-encoder layer: a prompt of 77 tokens
        ->Args({8192, 320, 2880})  // a UNet 3x3 convolution at 64x64 latents, batch 2, as a product
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5);
}

}  // namespace

BENCHMARK_CAPTURE(BM_MulMat, f32, GGML_TYPE_F32)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, f16, GGML_TYPE_F16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, bf16, GGML_TYPE_BF16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, q8_0, GGML_TYPE_Q8_0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, q4_0, GGML_TYPE_Q4_0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_f32, GGML_TYPE_F32, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_f16, GGML_TYPE_F16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_bf16, GGML_TYPE_BF16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_q8_0, GGML_TYPE_Q8_0, true)->Apply(sizes);
