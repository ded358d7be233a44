// The attention at 1024 and 4096 tokens (8 heads of 64, and 8 heads of 40 as the first SD 1.x
// level has) on the fused flash path and on the matrix-product path, and a 3x3 convolution of a 64x64x320 feature map
// (320 output channels) through im2col and the direct kernel, on the CPU backend. The same work in PyTorch:
// bench/model/torch_blocks_reference.py; bench/model/compare_blocks.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/bench_threads.h"
#include "core/ggml_extend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"

namespace {

using tavrin_bench::bench_threads;

// One graph, built and allocated once; each iteration computes it.
class GraphBench {
public:
    template <typename Build>
    explicit GraphBench(Build build) : backend_(ggml_backend_cpu_init()) {
        ggml_backend_cpu_set_n_threads(backend_.get(), bench_threads());
        ggml_init_params params = {ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
        ctx_.reset(ggml_init(params));
        ggml_tensor* out = build(ctx_.get(), backend_.get(), inputs_);
        graph_ = ggml_new_graph(ctx_.get());
        ggml_build_forward_expand(graph_, out);
        alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.get())));
        ok_ = ggml_gallocr_alloc_graph(alloc_.get(), graph_);
        std::mt19937 gen(1);
        std::normal_distribution<float> dist;
        for (ggml_tensor* t : inputs_) {
            std::vector<float> v((size_t)ggml_nelements(t));
            for (auto& x : v) {
                x = dist(gen);
            }
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
                ggml_backend_tensor_set(t, h.data(), 0, h.size() * 2);
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            }
        }
    }

    bool ok() const { return ok_; }
    void compute() { ggml_backend_graph_compute(backend_.get(), graph_); }

private:
    ggml_backend_ptr backend_;
    ggml_context_ptr ctx_;
    ggml_gallocr_ptr alloc_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> inputs_;
    bool ok_ = false;
};

ggml_tensor* new_input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, ggml_type type, int64_t ne0, int64_t ne1,
                       int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    inputs.push_back(t);
    return t;
}

// state.range(0): tokens; range(1): 1 flash, 0 matrix product; range(2): head size.
void BM_Attention(benchmark::State& state) {
    const int64_t L = state.range(0), n_head = 8, d_head = state.range(2);
    const bool flash = state.range(1) != 0;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t backend, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* q = new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L);
        ggml_tensor* k = new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L);
        ggml_tensor* v = new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L);
        return ggml_ext_attention_ext(ctx, backend, q, k, v, n_head, nullptr, false, flash);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(flash ? "flash" : "matmul") + ", d_head " + std::to_string(d_head) + ", threads " +
                   std::to_string(bench_threads()));
    // Two products of L x L x d per head.
    state.counters["GFLOP/s"] = benchmark::Counter(4.0 * n_head * L * L * d_head * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// state.range(0): 1 direct kernel, 0 im2col.
void BM_Conv3x3(benchmark::State& state) {
    const int64_t W = 64, H = 64, C = 320;
    const bool direct = state.range(0) != 0;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, W, H, C, 1);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F16, 3, 3, C, C);
        ggml_tensor* b = new_input(ctx, inputs, GGML_TYPE_F32, C, 1);
        return ggml_ext_conv_2d(ctx, x, w, ggml_reshape_1d(ctx, b, C), 1, 1, 1, 1, 1, 1, 1.0f, direct);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(direct ? "direct" : "im2col") + ", threads " + std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * W * H * C * C * 9 * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// For comparison: the im2col convolution with the kernel widened to F32 (F32 columns, twice the
// column memory of the F16 path the layers use).
void BM_Conv3x3F32(benchmark::State& state) {
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, 64, 64, 320, 1);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F16, 3, 3, 320, 320);
        return ggml_ext_conv_2d(ctx, x, ggml_cast(ctx, w, GGML_TYPE_F32), nullptr, 1, 1, 1, 1, 1, 1);
    });
    for (auto _ : state) {
        bench.compute();
    }
}

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_Conv3x3F32)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);
BENCHMARK(BM_Attention)
    ->Args({1024, 1, 64})
    ->Args({1024, 0, 64})
    ->Args({4096, 1, 64})
    ->Args({4096, 0, 64})
    ->Args({1024, 1, 40})
    ->Args({1024, 0, 40})
    ->Args({4096, 1, 40})
    ->Args({4096, 0, 40})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Conv3x3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);
