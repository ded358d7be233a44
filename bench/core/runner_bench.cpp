// Per-call cost of the graph runner for a small graph (build, allocate, compute, read back) beside
// the same graph driven by bare ggml calls, on the CPU backend. The network is a residual MLP over
// 16 tokens of width 64: an input projection, four blocks h + W2 silu(W1 h + b1) with hidden width
// 256, and an output projection (bench/core/runner_overhead_torch.py runs it in PyTorch).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace {

// Measures the fixed cost around a tiny network by running it two ways, through GGMLRunner and
// through direct ggml calls. Both paths share Weights, which creates the tensors, fills them and
// builds the forward graph, and both use the same input. Tensors must be created first, then given
// backend memory, then filled; only after that can a graph be computed. Weights are set up once
// before timing, while the graph is rebuilt in every iteration.
constexpr int64_t kWidth = 64;
constexpr int64_t kHidden = 256;
constexpr int64_t kTokens = 16;
constexpr int kBlocks = 4;

// Holds only pointers: the tensor records belong to the ggml context passed to create, which must
// outlive this struct's use. Call create once, since a second call would append to the vectors.
struct Weights {
    ggml_tensor* w_in = nullptr;
    ggml_tensor* b_in = nullptr;
    std::vector<ggml_tensor*> w1, b1, w2;
    ggml_tensor* w_out = nullptr;

    void create(ggml_context* ctx) {
        w_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kWidth);
        b_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
        for (int i = 0; i < kBlocks; ++i) {
            // ggml puts the input width first, so [64, 256] maps width 64 to 256 and w2 below maps
            // it back.
            w1.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kHidden));
            b1.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden));
            w2.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kHidden, kWidth));
        }
        w_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kWidth);
    }
    // Walks the context in creation order with a fixed seed, so both benchmarks draw the same
    // values as long as the context holds just these tensors in the same order. The tensors need
    // backend memory before this runs.
    void fill(ggml_context* ctx) const {
        std::mt19937 rng(7);
        std::normal_distribution<float> normal(0.0f, 0.1f);
        for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            std::vector<float> v(ggml_nelements(t));
            for (float& f : v) {
                f = normal(rng);
            }
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    // The network on x (F32 [kWidth, kTokens]).
    ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) const {
        // The product is [64, 16] and the bias [64], so ggml_add repeats the bias for each of the
        // 16 tokens.
        ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, w_in, x), b_in);
        for (int i = 0; i < kBlocks; ++i) {
            ggml_tensor* a = ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w1[i], h), b1[i]));
            // w2 brings the [256, 16] activation back to [64, 16], the shape the residual sum
            // needs.
            h = ggml_add(ctx, h, ggml_mul_mat(ctx, w2[i], a));
        }
        return ggml_mul_mat(ctx, w_out, h);
    }
};

tavrin::Tensor<float> bench_input() {
    std::vector<float> v(kWidth * kTokens);
    for (size_t i = 0; i < v.size(); ++i) {
        // Cycles through 17 values from -0.5 (i = 0) to about 0.441 (i = 16), then starts again at
        // i = 17.
        v[i] = static_cast<float>(i % 17) / 17.0f - 0.5f;
    }
    return tavrin::Tensor<float>({kWidth, kTokens}, std::move(v));
}

class BenchRunner : public GGMLRunner {
public:
    BenchRunner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager)
        : GGMLRunner(backend, manager) {
        weights_.create(get_params_ctx());
        std::vector<ggml_tensor*> all;
        for (ggml_tensor* t = ggml_get_first_tensor(get_params_ctx()); t != nullptr;
             t = ggml_get_next_tensor(get_params_ctx(), t)) {
            all.push_back(t);
        }
        // Comes before fill because ggml_backend_tensor_set writes only to tensors that already
        // have a backend buffer.
        manager->add_params(all, backend);
        weights_.fill(get_params_ctx());
    }
    std::string get_desc() override { return "bench"; }

    std::optional<tavrin::Tensor<float>> run(const tavrin::Tensor<float>& x, int n_threads) {
        // The callback builds the graph from the current input. It captures x by reference, so x
        // has to stay alive until compute returns.
        return compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(256);
                ggml_build_forward_expand(gf, weights_.forward(compute_ctx(), make_input_tensor(x)));
                return gf;
            },
            n_threads, false);
    }

private:
    Weights weights_;
};

// Finds the setter by name through the backend's registry, so no CPU-specific header is needed.
// The backend must export that name, because the result is called directly.
void set_threads(ggml_backend_t backend, int n) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    fn(backend, n);
}

void BM_RunnerCompute(benchmark::State& state) {
    const int n_threads = static_cast<int>(state.range(0));
    // Declared first so that it is destroyed last, after the manager and the runner that were
    // given its raw pointer.
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    BenchRunner runner(cpu.get(), manager);
    const tavrin::Tensor<float> x = bench_input();
    for (auto _ : state) {
        auto y = runner.run(x, n_threads);
        benchmark::DoNotOptimize(y);
    }
}

// What a program without the runner does for one call: a fresh graph in a small context, the
// same kept allocator, input upload, compute and readback.
void BM_BareGgmlCompute(benchmark::State& state) {
    const int n_threads = static_cast<int>(state.range(0));
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    set_threads(cpu.get(), n_threads);
    // Room for 64 tensor records, of which create uses 2 + 3 * 4 + 1 = 15. The final true is
    // no_alloc: the context holds no weight data, which goes into wbuf.
    ggml_init_params wp = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr wctx(ggml_init(wp));
    Weights weights;
    weights.create(wctx.get());
    ggml_backend_buffer_ptr wbuf(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu.get()));
    weights.fill(wctx.get());
    // Kept outside the loop so that its compute buffer can be reused; the graph has the same
    // shapes in every iteration.
    ggml_gallocr_ptr galloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get())));
    const tavrin::Tensor<float> x = bench_input();
    std::vector<float> out(kWidth * kTokens);
    for (auto _ : state) {
        // The graph needs 24 records, one input plus 2 + 4 * 5 + 1 = 23 operations, well within
        // 256.
        ggml_init_params p = {256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context_ptr ctx(ggml_init(p));
        ggml_tensor* in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kWidth, kTokens);
        ggml_set_input(in);
        ggml_tensor* y = weights.forward(ctx.get(), in);
        ggml_cgraph* gf = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(gf, y);
        ggml_gallocr_alloc_graph(galloc.get(), gf);
        // The upload has to follow the allocation, since the input has no memory until the
        // allocator has placed the graph.
        ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in));
        ggml_backend_graph_compute(cpu.get(), gf);
        // y is the graph's last node, so no later operation can reuse its memory before this copy.
        ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

// The argument is the thread count, the same pair for both variants so that their rows can be
// compared directly.
BENCHMARK(BM_RunnerCompute)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGgmlCompute)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
