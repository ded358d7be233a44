// ggml_mul_mat rates per weight type on the CPU backend: a weight matrix [K, N] of the type times an
// F32 activation [K, M], in GFLOP/s (2 * M * N * K per product). A change of ggml's build options
// (the llamafile kernels, native CPU flags) shows here first. bench/ggml/torch_matmul_reference.py
// times the same products in PyTorch.
//
// The "ours_*" rows time the program's own blocked CPU product (ggml-tavrin-cpu-gemm.h) on the same
// operands, F32 activations kept in F32; "ours_f8_e4m3" / "ours_f8_e5m2" on one-byte float weights
// (ggml_tavrin_cpu_linear_fp8, random finite bytes). BM_Linear times the FP8, F16 and BF16 layers
// of an SD3-sized MMDiT block (4096 tokens, 3072 -> 12288 and 12288 -> 3072) on the own product;
// torch_matmul_reference.py --linear times PyTorch's float32 and bfloat16 linear on the same shapes.
// BM_Int8Linear times ConvRot int8 layers (the quantiser and the integer product, I8 and I4 weights,
// 4096 rows, 3072 -> 3072 and 3072 -> 12288) beside them; torch_matmul_reference.py --int8 the same
// shapes in float32, bfloat16 and torch._int_mm where the installed torch runs it on the CPU.
// The "dit_*" rows time the linear layers of a Flux-sized DiT step (torch_matmul_reference.py --dit),
// the "dit3840_*" rows those of a DiT of width 3840 (torch_matmul_reference.py --dit3840), the
// "qwen_*" rows those of a Qwen Image 2.1 step in F16 and Q8_0 (torch_matmul_reference.py --qwen),
// "qwen_ours_q8_0_int8product" the Q8_0 ones on the product's int8 option (activations quantised
// per block, integer block sums).
//
// The "quant_*" rows time the quantised weight types users download on three DiT layer shapes
// (4096 tokens, 3072 -> 3072, 3072 -> 12288, 12288 -> 3072; torch_matmul_reference.py --quant):
// "quant_ggml_<type>" ggml's mul_mat (activations quantised to the type's dot-product type; the
// default for every type but Q8_0), "quant_ours_q8_0_int8product" the own integer product (the
// default for Q8_0) and "quant_ours_q8_0_f32product" the exact F32 option on the same weights.
//
// Threads: TAVRIN_BENCH_THREADS, else the physical core count. TAVRIN_BENCH_ISA=avx2 times the AVX2
// kernels on an AVX-512 machine. The "*_bf16product" rows time the product's BF16 option (skipped
// on a processor without a BF16 kernel); TAVRIN_BENCH_BF16_KERNEL=avx512 its AVX-512 BF16 kernel
// where AMX exists.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/peak_rss.h"
#include "common/bench_threads.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-int8.h"
#include "ggml-tavrin-types.h"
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
    MulMat(ggml_type type, int64_t m, int64_t n, int64_t k, int threads, bool ours,
           tavrin_cpu_product product = TAVRIN_CPU_PRODUCT_F32) {
        const bool fp8 = type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
        const ggml_type stored = fp8 ? GGML_TYPE_I8 : type;
        const size_t weight_bytes = ggml_row_size(stored, k) * static_cast<size_t>(n);
        const size_t bytes = weight_bytes + static_cast<size_t>(k * m + n * m) * sizeof(float) +
                             4 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096;
        ggml_init_params params = {bytes, nullptr, false};
        ctx_.reset(ggml_init(params));
        ggml_tensor* w = ggml_new_tensor_2d(ctx_.get(), stored, k, n);         // weight [K, N]
        ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k, m);  // activation F32 [K, M]
        std::mt19937 gen(42);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> values(static_cast<size_t>(k * n));
        for (float& v : values) {
            v = normal(gen);
        }
        if (fp8) {
            // Random finite bytes (the product's speed does not depend on the values).
            uint8_t* bytes = static_cast<uint8_t*>(w->data);
            for (int64_t i = 0; i < k * n; ++i) {
                uint8_t b;
                do {
                    b = static_cast<uint8_t>(gen() & 0xFF);
                } while (
                    !std::isfinite(type == GGML_TYPE_F8_E4M3 ? ggml_fp8_e4m3_to_fp32(b) : ggml_fp8_e5m2_to_fp32(b)));
                bytes[i] = b;
            }
        } else if (type == GGML_TYPE_F32) {
            std::copy(values.begin(), values.end(), static_cast<float*>(w->data));
        } else {
            ggml_quantize_chunk(type, values.data(), w->data, 0, n, k, nullptr);
        }
        float* xd = static_cast<float*>(x->data);
        for (int64_t i = 0; i < k * m; ++i) {
            xd[i] = normal(gen);
        }
        ggml_tensor* y = fp8    ? ggml_tavrin_cpu_linear_fp8(ctx_.get(), x, w, type, nullptr, nullptr)
                         : ours ? ggml_tavrin_cpu_linear(ctx_.get(), x, w, nullptr)
                                : ggml_mul_mat(ctx_.get(), w, x);  // F32 [N, M]
        ggml_tavrin_cpu_linear_set_product(y, product);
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
void BM_MulMat(benchmark::State& state, ggml_type type, bool ours = false,
               tavrin_cpu_product precision = TAVRIN_CPU_PRODUCT_F32) {
    const int64_t m = state.range(0);
    const int64_t n = state.range(1);
    const int64_t k = state.range(2);
    const int threads = bench_threads();
    tavrin_bench::apply_bench_bf16_kernel();
    if (!tavrin_cpu_product_runs(precision)) {
        state.SkipWithError("this processor has no BF16 product");
        return;
    }
    MulMat product(type, m, n, k, threads, ours, precision);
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

// The linear layers of an SD3-sized MMDiT block: 4096 tokens (a 512x512 image's 1024 patches for a
// batch of 2 conditional and unconditional, twice for the text stream's share), 3072 -> 12288 and
// 12288 -> 3072.
void linear_sizes(benchmark::internal::Benchmark* b) {
    b->Args({4096, 12288, 3072})
        ->Args({4096, 3072, 12288})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
}

// The linear layers of the networks whose speed the product decides: the LLM conditioner (Qwen2.5-7B
// text shapes, a 256-token prompt: q/o, k/v, gate/up and down projections) and the SD 1.x UNet at
// 512x512, batch 2 (the transformer blocks' projections and feed-forward layers of the 64x64,
// 32x32 and 16x16 levels).
void network_sizes(benchmark::internal::Benchmark* b) {
    b->Args({256, 3584, 3584})
        ->Args({256, 512, 3584})
        ->Args({256, 18944, 3584})
        ->Args({256, 3584, 18944})
        ->Args({8192, 320, 320})
        ->Args({8192, 2560, 320})
        ->Args({8192, 320, 1280})
        ->Args({2048, 5120, 640})
        ->Args({2048, 640, 2560})
        ->Args({512, 10240, 1280})
        ->Args({512, 1280, 5120})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5);
}

// The linear layers of a Flux-sized DiT step (width 3072, 4096 image and 512 text tokens): the double
// blocks' qkv, output and MLP projections of the image stream, the text stream's qkv, and the single
// blocks' fused input (qkv + MLP, 21504) and output (15360 -> 3072) over the joined 4608 tokens; Flux.3's
// SwiGLU input (3072 -> 18432). K is a multiple of 1024 in all of them, N mostly too.
void dit_sizes(benchmark::internal::Benchmark* b) {
    b->Args({4608, 21504, 3072})
        ->Args({4608, 3072, 15360})
        ->Args({4608, 18432, 3072})
        ->Args({4096, 9216, 3072})
        ->Args({4096, 3072, 3072})
        ->Args({4096, 12288, 3072})
        ->Args({4096, 3072, 12288})
        ->Args({512, 9216, 3072})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
}

// The linear layers of a single-stream DiT of width 3840 (Z-Image's widths over 4352 joined image and
// caption tokens: fused qkv, output, SwiGLU of 10240 in and out; torch_matmul_reference.py
// --dit3840).
void dit3840_sizes(benchmark::internal::Benchmark* b) {
    b->Args({4352, 11520, 3840})
        ->Args({4352, 3840, 3840})
        ->Args({4352, 10240, 3840})
        ->Args({4352, 3840, 10240})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
}

// The linear layers of a Qwen Image 2.1 step (width 4096, feed-forward 12288, 8448 joined tokens of
// a 1024x1024 image, one 1024x1024 reference and the text): q/k/v/out, gate or up, and down
// (torch_matmul_reference.py --qwen).
void qwen_sizes(benchmark::internal::Benchmark* b) {
    b->Args({8448, 4096, 4096})
        ->Args({8448, 12288, 4096})
        ->Args({8448, 4096, 12288})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
}

// Three layer shapes of a Flux-sized DiT step (torch_matmul_reference.py --quant).
void quant_sizes(benchmark::internal::Benchmark* b) {
    b->Args({4096, 3072, 3072})
        ->Args({4096, 12288, 3072})
        ->Args({4096, 3072, 12288})
        ->ArgNames({"M", "N", "K"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
}

// One ConvRot int8 layer (ggml-tavrin-cpu-int8.h): the F32 activation [K, M] quantised with group
// 256, then the integer product with I8 or I4 weights [K, N] and the ordered epilogue; or the
// quantiser alone. Random weights (the product's speed does not depend on the values).
class Int8Layer {
public:
    Int8Layer(int64_t m, int64_t n, int64_t k, bool i4, bool product, int threads) {
        const int64_t row_bytes = i4 ? k / 2 : k;
        const size_t bytes = (size_t)(row_bytes * n + 4 * n) +
                             (size_t)(k * m * 4 + (tavrin_cpu_int8_rows_padded(m) + 8) * k + n * m * 4) +
                             8 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096;
        ggml_init_params params = {bytes, nullptr, false};
        ctx_.reset(ggml_init(params));
        ggml_tensor* w = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_I8, row_bytes, n);
        ggml_tensor* ws = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_F32, n);
        ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k, m);
        std::mt19937 gen(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        int8_t* wd = static_cast<int8_t*>(w->data);
        for (int64_t i = 0; i < row_bytes * n; ++i) {
            wd[i] = static_cast<int8_t>(gen() & 0xFF);
        }
        for (int64_t i = 0; i < n; ++i) {
            static_cast<float*>(ws->data)[i] = 1e-3f;
        }
        for (int64_t i = 0; i < k * m; ++i) {
            static_cast<float*>(x->data)[i] = normal(gen);
        }
        ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(ctx_.get(), x, 256);
        ggml_tensor* y = product ? ggml_tavrin_cpu_mul_mat_i8(ctx_.get(), w, i4, q, ws, nullptr, 256) : q;
        ok_ = y != nullptr;
        if (!ok_) {
            return;
        }
        graph_ = ggml_new_graph(ctx_.get());
        ggml_build_forward_expand(graph_, y);
        ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
        pool_ = ggml_threadpool_new(&pool_params);
        plan_ = ggml_graph_plan(graph_, threads, pool_);
        work_.resize(plan_.work_size);
        plan_.work_data = work_.data();
    }
    ~Int8Layer() {
        if (pool_ != nullptr) {
            ggml_threadpool_free(pool_);
        }
    }
    Int8Layer(const Int8Layer&) = delete;
    Int8Layer& operator=(const Int8Layer&) = delete;

    bool run() { return ok_ && ggml_graph_compute(graph_, &plan_) == GGML_STATUS_SUCCESS; }

private:
    ggml_context_ptr ctx_;
    ggml_cgraph* graph_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
    ggml_cplan plan_{};
    std::vector<uint8_t> work_;
    bool ok_ = false;
};

// Arguments: M, N, K, I4 weights, the product (0: the quantiser alone). GOP/s counts 2 * M * N * K
// for the layer rows (the quantiser's rows report it too, for the share of the layer's time).
// TAVRIN_BENCH_INT8_VNNI=0 times the 16-bit kernels (AVX-512 BW, AVX2) on a processor with VNNI
// (with TAVRIN_BENCH_ISA=avx2, AVX-VNNI is the one turned off).
void BM_Int8Linear(benchmark::State& state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool i4 = state.range(3) != 0, product = state.range(4) != 0;
    const char* vnni = std::getenv("TAVRIN_BENCH_INT8_VNNI");
    if (vnni != nullptr && std::string(vnni) == "0") {
        tavrin_cpu_int8_force_vnni(false);
    }
    const int threads = bench_threads();
    Int8Layer layer(m, n, k, i4, product, threads);
    if (!layer.run()) {
        state.SkipWithError("the int8 layer did not build or run");
        return;
    }
    for (auto _ : state) {
        layer.run();
    }
    state.counters["threads"] = threads;
    state.counters["GOP/s"] =
        benchmark::Counter(2.0 * (double)(m * n * k) * (double)state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
    state.SetLabel(std::string(product ? (i4 ? "i4" : "i8") : "quantiser") +
                   (tavrin_cpu_int8_vnni_active() ? ", vnni" : ""));
}

}  // namespace

BENCHMARK(BM_Int8Linear)
    ->Args({4096, 3072, 3072, 0, 1})
    ->Args({4096, 3072, 3072, 1, 1})
    ->Args({4096, 12288, 3072, 0, 1})
    ->Args({4096, 12288, 3072, 1, 1})
    ->Args({4096, 3072, 3072, 0, 0})
    ->ArgNames({"M", "N", "K", "i4", "product"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// "net_*": the networks' shapes on the own product, F32 and (where the processor has a BF16 kernel)
// the BF16 option; "*_bf16product" rows run the BF16 option (skipped without a BF16 kernel).
BENCHMARK_CAPTURE(BM_MulMat, net_ours_f16, GGML_TYPE_F16, true)->Apply(network_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit_ours_f16, GGML_TYPE_F16, true)->Apply(dit_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit_ours_bf16, GGML_TYPE_BF16, true)->Apply(dit_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit_ours_f16_bf16product, GGML_TYPE_F16, true, TAVRIN_CPU_PRODUCT_BF16)->Apply(dit_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit_ours_bf16_bf16product, GGML_TYPE_BF16, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(dit_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit_ours_q8_0_bf16product, GGML_TYPE_Q8_0, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(dit_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit3840_ours_f16, GGML_TYPE_F16, true)->Apply(dit3840_sizes);
BENCHMARK_CAPTURE(BM_MulMat, qwen_ours_f16, GGML_TYPE_F16, true)->Apply(qwen_sizes);
BENCHMARK_CAPTURE(BM_MulMat, qwen_ours_q8_0, GGML_TYPE_Q8_0, true)->Apply(qwen_sizes);
BENCHMARK_CAPTURE(BM_MulMat, qwen_ours_q8_0_int8product, GGML_TYPE_Q8_0, true, TAVRIN_CPU_PRODUCT_INT8)
    ->Apply(qwen_sizes);
BENCHMARK_CAPTURE(BM_MulMat, dit3840_ours_f16_bf16product, GGML_TYPE_F16, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(dit3840_sizes);
BENCHMARK_CAPTURE(BM_MulMat, net_ours_f32, GGML_TYPE_F32, true)->Apply(network_sizes);
BENCHMARK_CAPTURE(BM_MulMat, net_ours_f16_bf16product, GGML_TYPE_F16, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(network_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_f16_bf16product, GGML_TYPE_F16, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_f8_e4m3_bf16product, GGML_TYPE_F8_E4M3, true, TAVRIN_CPU_PRODUCT_BF16)
    ->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_f8_e4m3, GGML_TYPE_F8_E4M3, true)->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_f8_e5m2, GGML_TYPE_F8_E5M2, true)->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_f16, GGML_TYPE_F16, true)->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, linear_ours_bf16, GGML_TYPE_BF16, true)->Apply(linear_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ours_q8_0_int8product, GGML_TYPE_Q8_0, true, TAVRIN_CPU_PRODUCT_INT8)
    ->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ours_q8_0_f32product, GGML_TYPE_Q8_0, true)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q8_0, GGML_TYPE_Q8_0)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q6_K, GGML_TYPE_Q6_K)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q5_K, GGML_TYPE_Q5_K)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q4_K, GGML_TYPE_Q4_K)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q5_0, GGML_TYPE_Q5_0)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, quant_ggml_q4_0, GGML_TYPE_Q4_0)->Apply(quant_sizes);
BENCHMARK_CAPTURE(BM_MulMat, f32, GGML_TYPE_F32)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, f16, GGML_TYPE_F16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, bf16, GGML_TYPE_BF16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, q8_0, GGML_TYPE_Q8_0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, q4_0, GGML_TYPE_Q4_0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_f32, GGML_TYPE_F32, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_f16, GGML_TYPE_F16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_bf16, GGML_TYPE_BF16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_q8_0, GGML_TYPE_Q8_0, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MulMat, ours_f8_e4m3, GGML_TYPE_F8_E4M3, true)->Apply(sizes);
