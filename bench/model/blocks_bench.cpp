// The attention at 1024 and 4096 tokens (8 heads of 64, and 8 heads of 40 as the first SD 1.x
// level has) on the fused path (the program's own kernel on the CPU; the kernel alone on each
// instruction set; ggml's flash kernel for comparison) and on the matrix-product path, a 3x3 convolution of a
// 64x64x320 feature map (320 output channels) through im2col, the direct kernel and the program's own CPU
// convolution, and UNet-sized linear layers through ggml's product and the own CPU product, on the CPU backend (the
// own CPU product is what the layers use when a graph runs on CPUs alone), and the group norm with SiLU
// through ggml's chain and the fused CPU operation, and the rotary embedding of DiT queries and the
// SITU gate, fused against ggml's compositions. The same work in PyTorch:
// bench/model/torch_blocks_reference.py; bench/model/compare_blocks.sh runs both at one thread count
// (TAVRIN_BENCH_THREADS, default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/bench_isa.h"
#include "common/peak_rss.h"
#include "common/bench_threads.h"
#include "core/graph/ggml_extend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-attention.h"
#include "ggml-tavrin-cpu-conv.h"
#include "model/common/rope.h"

namespace {

using tavrin_bench::bench_threads;

// One graph, built and allocated once; each iteration computes it.
class GraphBench {
public:
    template <typename Build>
    explicit GraphBench(Build build) : backend_(ggml_backend_cpu_init()) {
        ggml_backend_cpu_set_n_threads(backend_.get(), bench_threads());
        ggml_init_params params = {ggml_tensor_overhead() * 2048 + ggml_graph_overhead(), nullptr, true};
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
            } else if (ggml_is_quantized(t->type)) {
                std::vector<uint8_t> q(ggml_nbytes(t));
                ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
                ggml_backend_tensor_set(t, q.data(), 0, q.size());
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
    state.SetLabel(std::string(flash ? "fused (own kernel on the CPU)" : "matmul") + ", d_head " +
                   std::to_string(d_head) + ", threads " + std::to_string(bench_threads()));
    // Two products of L x L x d per head.
    state.counters["GFLOP/s"] = benchmark::Counter(4.0 * n_head * L * L * d_head * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// The program's own CPU attention kernel at the shapes of BM_Attention, fed as the attention
// wiring feeds it (per-head views of the fused projections, no copies).
// state.range(0): tokens; range(1): head size; range(2): instruction family (tavrin_cpu_isa);
// range(3): keys (77: the cross-attention to a prompt); range(4): batch items (2: a guided step).
void BM_AttentionKernel(benchmark::State& state) {
    const int64_t L = state.range(0), n_head = 8, d_head = state.range(1), L_k = state.range(3), B = state.range(4);
    const auto isa = tavrin_cpu_resolve_isa(static_cast<tavrin_cpu_isa>(state.range(2)));
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        auto heads = [&](ggml_tensor* t, int64_t n) {
            return ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_head, n_head, n, B), 0, 2, 1, 3);
        };
        ggml_tensor* q = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L * B), L);
        ggml_tensor* k = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L_k * B), L_k);
        ggml_tensor* v = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L_k * B), L_k);
        ggml_tensor* out = ggml_tavrin_cpu_attention_isa(ctx, q, k, v, nullptr, 1.0f / std::sqrt((float)d_head), isa);
        return ggml_reshape_2d(ctx, out, n_head * d_head, L * B);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    const char* isa_name = tavrin_cpu_isa_name(isa);
    state.SetLabel(std::string("own kernel ") + isa_name + ", d_head " + std::to_string(d_head) + ", keys " +
                   std::to_string(L_k) + ", batch " + std::to_string(B) + ", threads " +
                   std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(4.0 * B * n_head * L * L_k * d_head * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// ggml's own flash kernel as the attention ran it on the CPU before the program's kernel: F32
// operands with heads padded to whole 16-float vectors. state.range(0): tokens; range(1): head size;
// range(2): keys.
void BM_AttentionGgmlFlash(benchmark::State& state) {
    const int64_t L = state.range(0), n_head = 8, d_head = state.range(1), L_k = state.range(2);
    const int pad = static_cast<int>(GGML_PAD(d_head, 16) - d_head);
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        auto heads = [&](ggml_tensor* t, int64_t n) {
            t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_head, n_head, n, 1), 0, 2, 1, 3));
            return pad > 0 ? ggml_pad(ctx, t, pad, 0, 0, 0) : t;
        };
        ggml_tensor* q = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L), L);
        ggml_tensor* k = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L_k), L_k);
        ggml_tensor* v = heads(new_input(ctx, inputs, GGML_TYPE_F32, n_head * d_head, L_k), L_k);
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt((float)d_head), 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel("ggml flash, d_head " + std::to_string(d_head) + ", keys " + std::to_string(L_k) + ", threads " +
                   std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(4.0 * n_head * L * L_k * d_head * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// state.range(0): 0 im2col, 1 direct kernel, 2 the own CPU convolution.
void BM_Conv3x3(benchmark::State& state) {
    const int64_t W = 64, H = 64, C = 320;
    const bool direct = state.range(0) == 1, ours = state.range(0) == 2;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, W, H, C, 1);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F16, 3, 3, C, C);
        ggml_tensor* b = new_input(ctx, inputs, GGML_TYPE_F32, C, 1);
        return ggml_ext_conv_2d(ctx, x, w, ggml_reshape_1d(ctx, b, C), 1, 1, 1, 1, 1, 1, 1.0f, direct, false, false,
                                ours);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(ours     ? "ours"
                               : direct ? "direct"
                                        : "im2col") +
                   ", threads " + std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * W * H * C * C * 9 * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// The own 3x3 convolution (F16 kernel, bias, batch 2) at the UNet's and ESRGAN's shapes.
// state.range: side, input channels, output channels, and the form: 0 as the layers run it
// (Winograd where it applies), 1 direct, 2 direct gathering the patches position by position where
// the AVX-512 path would copy them by runs. TAVRIN_BENCH_CPU_PRODUCT=bf16 makes them with the BF16
// products (form 0 then F(2x2) where Winograd applies).
void BM_Conv3x3Unet(benchmark::State& state) {
    const int64_t S = state.range(0), IC = state.range(1), OC = state.range(2), N = 2;
    const bool direct = state.range(3) != 0, gathered = state.range(3) == 2;
    tavrin_cpu_conv_force_direct(direct);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    const tavrin_cpu_product before = tavrin_cpu_conv_build_product(product);
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, S, S, IC, N);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F16, 3, 3, IC, OC);
        ggml_tensor* b = new_input(ctx, inputs, GGML_TYPE_F32, OC, 1);
        return ggml_ext_conv_2d(ctx, x, w, ggml_reshape_1d(ctx, b, OC), 1, 1, 1, 1, 1, 1, 1.0f, false, false, false,
                                true);
    });
    tavrin_cpu_conv_build_product(before);
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    tavrin_cpu_conv_force_general_gather(gathered);
    for (auto _ : state) {
        bench.compute();
    }
    tavrin_cpu_conv_force_general_gather(false);
    tavrin_cpu_conv_force_direct(false);
    state.SetLabel(std::string(gathered ? "ours direct gathered"
                               : direct ? "ours direct"
                                        : "ours") +
                   (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "") + ", threads " +
                   std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * S * S * N * IC * OC * 9 * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// A 3x3x3 convolution of a video [W, H, IC, T] (frames outermost, F16 kernel, bias, time and space
// padded by 1 with zeros), state.range: W, H, IC, OC, T and the form: 0 the 3-D Winograd form (every
// frame transformed once, the taps summed over the products), 1 one 2-D convolution per temporal tap
// summed in the store. GFLOP/s counts the direct form's multiply-adds.
void BM_Conv3d(benchmark::State& state) {
    const int64_t W = state.range(0), H = state.range(1), IC = state.range(2), OC = state.range(3), T = state.range(4);
    const bool taps = state.range(5) != 0;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, W, H, IC, T);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F16, 3, 3, 3, IC * OC);
        ggml_tensor* b = ggml_reshape_1d(ctx, new_input(ctx, inputs, GGML_TYPE_F32, OC, 1), OC);
        if (!taps) {
            if (ggml_tensor* y = ggml_tavrin_cpu_conv_3d(ctx, x, w, b, 1, 1, false, 1, false)) {
                return y;
            }
        }
        ggml_tensor* xp = ggml_pad_ext(ctx, x, 0, 0, 0, 0, 0, 0, 1, 1);
        ggml_tensor* y = nullptr;
        for (int k = 0; k < 3; ++k) {
            ggml_tensor* xk = ggml_view_4d(ctx, xp, W, H, IC, T, xp->nb[1], xp->nb[2], xp->nb[3], k * xp->nb[3]);
            ggml_tensor* wk =
                ggml_cont(ctx, ggml_view_4d(ctx, w, 3, 3, IC, OC, w->nb[1], w->nb[3], w->nb[3] * IC, k * w->nb[2]));
            ggml_tensor* yk = ggml_tavrin_cpu_conv_2d(ctx, xk, wk, y == nullptr ? b : nullptr, 1, 1, 1, 1, 1, 1);
            y = y == nullptr ? yk : ggml_tavrin_cpu_add_residual(ctx, yk, y);
        }
        return y;
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(taps ? "per tap" : "3-D") + ", " + tavrin_cpu_isa_name(tavrin_cpu_active_isa()) +
                   ", threads " + std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * W * H * T * IC * OC * 27 * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// A linear layer with a weight [K, N] (F16, or Q8_0 with range(4) = 1) on M tokens with bias.
// state.range: M, N, K, 1 for the own CPU product (0 ggml's).
void BM_Linear(benchmark::State& state) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const bool ours = state.range(3) != 0;
    const ggml_type wtype = state.range(4) != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, K, M);
        ggml_tensor* w = new_input(ctx, inputs, wtype, K, N);
        ggml_tensor* b = new_input(ctx, inputs, GGML_TYPE_F32, N, 1);
        return ggml_ext_linear(ctx, x, w, ggml_reshape_1d(ctx, b, N), false, 1.0f, ours);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(ours ? "ours " : "ggml ") + ggml_type_name(wtype) + ", threads " +
                   std::to_string(bench_threads()));
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K * state.iterations(), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1000);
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

// GroupNorm (32 groups, affine) + SiLU of a [W, H, C, N] map: ggml's GROUP_NORM, MUL, ADD, SILU
// chain against the fused CPU operation. state.range: W (= H), C, N, 1 for the fused one.
void BM_GroupNormSilu(benchmark::State& state) {
    const int64_t W = state.range(0), C = state.range(1), N = state.range(2);
    const bool ours = state.range(3) != 0;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, W, W, C, N);
        ggml_tensor* w = new_input(ctx, inputs, GGML_TYPE_F32, C, 1);
        ggml_tensor* b = new_input(ctx, inputs, GGML_TYPE_F32, C, 1);
        return ggml_ext_group_norm(ctx, x, ggml_reshape_1d(ctx, w, C), ggml_reshape_1d(ctx, b, C), 32, 1e-6f, true,
                                   ours);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(ours ? "fused" : "ggml") + ", threads " + std::to_string(bench_threads()));
    state.counters["GB/s"] = benchmark::Counter(8.0 * W * W * C * N * state.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

// Rotary embedding of DiT queries, x [128, 24, 4096] (24 heads of 128 over 4096 tokens) by a
// [2, 2, 64, 4096] table into the attention's [128, 4096, 24] layout: the fused node against the
// composition of ggml operations other backends get. state.range: interleaved pairs, fused.
void BM_RopeApply(benchmark::State& state) {
    const bool interleaved = state.range(0) != 0, fused = state.range(1) != 0;
    constexpr int64_t D = 128, H = 24, L = 4096;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t backend, std::vector<ggml_tensor*>& inputs) {
        ggml_tensor* x = new_input(ctx, inputs, GGML_TYPE_F32, D, H, L);
        ggml_tensor* pe = new_input(ctx, inputs, GGML_TYPE_F32, 2, 2, D / 2, L);
        return tavrin::rope::apply_rope(fused ? backend : nullptr, ctx, x, pe, interleaved);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(fused ? "fused" : "ggml") + (interleaved ? ", interleaved" : ", halves") + ", threads " +
                   std::to_string(bench_threads()));
    state.counters["GB/s"] = benchmark::Counter(8.0 * D * H * L * state.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
}

// SITU of [8192, 4096] (hidden and gate halves of 4096) into [4096, 4096]: the fused node against
// ggml's tanh, sigmoid, scale and mul. state.range: fused.
void BM_Situ(benchmark::State& state) {
    const bool fused = state.range(0) != 0;
    GraphBench bench([&](ggml_context* ctx, ggml_backend_t, std::vector<ggml_tensor*>& inputs) {
        return ggml_situ(ctx, new_input(ctx, inputs, GGML_TYPE_F32, 8192, 4096), fused);
    });
    if (!bench.ok()) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    for (auto _ : state) {
        bench.compute();
    }
    state.SetLabel(std::string(fused ? "fused" : "ggml") + ", threads " + std::to_string(bench_threads()));
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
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
BENCHMARK(BM_AttentionKernel)
    ->Args({1024, 64, TAVRIN_CPU_ISA_AVX512, 1024, 1})
    ->Args({4096, 64, TAVRIN_CPU_ISA_AVX512, 4096, 1})
    ->Args({1024, 40, TAVRIN_CPU_ISA_AVX512, 1024, 1})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX512, 4096, 1})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX2, 4096, 1})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX512, 77, 1})
    // SD 1.x at 512x512 with guidance: the three self-attention levels and a cross-attention
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX512, 4096, 2})
    ->Args({1024, 80, TAVRIN_CPU_ISA_AVX512, 1024, 2})
    ->Args({256, 160, TAVRIN_CPU_ISA_AVX512, 256, 2})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX512, 77, 2})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX2, 4096, 2})
    ->Args({1024, 80, TAVRIN_CPU_ISA_AVX2, 1024, 2})
    ->Args({256, 160, TAVRIN_CPU_ISA_AVX2, 256, 2})
    ->Args({4096, 40, TAVRIN_CPU_ISA_AVX2, 77, 2})
    // Qwen Image 2.1 at 1024x1024 with one 1024x1024 reference (heads of 128): the reference's
    // queries over the prefix, the generated latent's over the whole sequence
    ->Args({4096, 128, TAVRIN_CPU_ISA_AVX2, 4224, 1})
    ->Args({4096, 128, TAVRIN_CPU_ISA_AVX2, 8448, 1})
    ->Args({4224, 128, TAVRIN_CPU_ISA_AVX2, 4224, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
// The LTX latent upsampler's residual convolutions (mid 1024 before and after the x2 upsampling of a
// [32, 24, 9] latent) and the LTX-2 decoder's stages (8x8 at 1024, 16x16 at 512, 32x32 at 256, 64x64
// at 128 channels, 4 latent frames to 25).
BENCHMARK(BM_Conv3d)
    ->Args({32, 24, 1024, 1024, 9, 0})
    ->Args({32, 24, 1024, 1024, 9, 1})
    ->Args({64, 48, 1024, 1024, 9, 0})
    ->Args({64, 48, 1024, 1024, 9, 1})
    ->Args({8, 8, 1024, 1024, 6, 0})
    ->Args({8, 8, 1024, 1024, 6, 1})
    ->Args({16, 16, 512, 512, 7, 0})
    ->Args({16, 16, 512, 512, 7, 1})
    ->Args({32, 32, 256, 256, 13, 0})
    ->Args({32, 32, 256, 256, 13, 1})
    ->Args({64, 64, 128, 128, 25, 0})
    ->Args({64, 64, 128, 128, 25, 1})
    ->ArgNames({"W", "H", "IC", "OC", "T", "taps"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_AttentionGgmlFlash)
    ->Args({1024, 64, 1024})
    ->Args({4096, 64, 4096})
    ->Args({1024, 40, 1024})
    ->Args({4096, 40, 4096})
    ->Args({4096, 40, 77})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Linear)
    ->Args({8192, 2560, 320, 0, 0})  // SD 1.x first level, batch 2: the GEGLU projection
    ->Args({8192, 2560, 320, 1, 0})
    ->Args({8192, 320, 1280, 0, 0})  // and its output projection
    ->Args({8192, 320, 1280, 1, 0})
    ->Args({8192, 320, 320, 1, 0})  // the attention projections of the three transformer levels
    ->Args({2048, 640, 640, 1, 0})
    ->Args({512, 1280, 1280, 1, 0})
    ->Args({2048, 5120, 640, 1, 0})  // the GEGLU projections of the two deeper levels
    ->Args({512, 10240, 1280, 1, 0})
    ->Args({2048, 640, 2560, 1, 0})  // and their output projections
    ->Args({512, 1280, 5120, 1, 0})
    ->Args({154, 320, 768, 0, 0})  // cross-attention keys from 2 x 77 text tokens
    ->Args({154, 320, 768, 1, 0})
    ->Args({8192, 2560, 320, 0, 1})  // the same with Q8_0 weights
    ->Args({8192, 2560, 320, 1, 1})
    ->Args({512, 1280, 1280, 0, 1})  // deepest level: 2 x 16 x 16 tokens
    ->Args({512, 1280, 1280, 1, 1})
    ->ArgNames({"M", "N", "K", "ours", "q8"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Conv3x3Unet)
    ->ArgsProduct({{64}, {320}, {320}, {0, 1, 2}})
    ->ArgsProduct({{32}, {640}, {640}, {0, 1, 2}})
    ->ArgsProduct({{16}, {1280}, {1280}, {0, 1, 2}})
    ->ArgsProduct({{8}, {1280}, {1280}, {0, 1, 2}})
    ->ArgsProduct({{128}, {64, 160}, {32}, {0, 1, 2}})  // ESRGAN's dense-block convolutions (tile 128)
    ->ArgsProduct({{128}, {192}, {64}, {0, 1, 2}})
    // The SD 1.x autoencoder's levels at 512x512 (batch 2 here): too large for the whole Winograd
    // form, so in bands (form 0) against direct (form 1).
    ->ArgsProduct({{128}, {512}, {512}, {0, 1}})
    ->ArgsProduct({{256}, {256}, {256}, {0, 1}})
    ->ArgsProduct({{512}, {128}, {128}, {0, 1}})
    ->ArgNames({"side", "ic", "oc", "form"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Conv3x3)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_RopeApply)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"interleaved", "fused"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Situ)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("fused")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_GroupNormSilu)
    ->Args({64, 320, 2, 0})  // SD 1.x UNet first level, batch 2
    ->Args({64, 320, 2, 1})
    ->Args({512, 128, 1, 0})  // the autoencoder's last level at 512x512
    ->Args({512, 128, 1, 1})
    ->ArgNames({"W", "C", "N", "fused"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);
