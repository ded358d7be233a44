// The Wan speech-to-video audio blocks at the published 14B width (5120, 40 heads of 128; speech
// features 1024 wide, 25 layers, 4 audio tokens per frame), random weights in F16 and in Q8_0
// (linear weights quantised; the convolution kernels F16, widened to F32 for the product; norms,
// biases and the layer weights F32), on the CPU backend with the fused attention:
//   BM_WanS2VAudioEncoder  the layer mix and the motion encoder over 84 audio rows (21 latent
//                          frames, 81 video frames): local [5120, 5, 21] and global [5120, 21];
//   BM_WanS2VInjection     one injection (AdaIN projection, per-frame cross-attention) into 1280
//                          video tokens of 2 latent frames (320 x 512 pixels, 5 frames) from the
//                          audio tokens of those frames.
// The same work in PyTorch, on the torch modules of tools/fixtures/make_wan_s2v_fixtures.py (no
// public implementation exists): bench/model/torch_wan_s2v_reference.py; bench/model/compare_wan_s2v.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process
// of its own. TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation;
// TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16 product.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/wan_s2v.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

constexpr int64_t kDim = 5120, kHeads = 40, kAudioDim = 1024, kNumToken = 4;
constexpr int64_t kEncoderFrames = 21, kInjectFrames = 2, kInjectTokens = 1280;
const std::string kEncoder = "casual_audio_encoder", kInjector = "audio_injector";

// The audio encoder and a one-point injector in a runner of their own.
class S2VBlocksRunner : public GGMLRunner {
public:
    S2VBlocksRunner(ggml_backend_t backend, const TensorStorageMap& catalog,
                    std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)),
          encoder_(kAudioDim, kDim, kNumToken, tavrin::wan::kS2VAudioLayers),
          injector_(kDim, kHeads, 1, true, 1e-6f) {
        ok_ =
            encoder_.init(get_params_ctx(), catalog, kEncoder) && injector_.init(get_params_ctx(), catalog, kInjector);
    }
    std::string get_desc() override { return "wan_s2v_blocks"; }
    bool ok() const { return ok_; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        encoder_.get_param_tensors(tensors, kEncoder);
        injector_.get_param_tensors(tensors, kInjector);
    }

    // features [1024, 4 T, 25] -> the local tokens [5120, 5 T] followed by the global vectors [5120, T].
    tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& features) {
        return run(n_threads, [&](GGMLRunnerContext& rc) {
            tavrin::wan::MotionFeatures f = encoder_.forward(&rc, make_input_tensor(features));
            return ggml_concat(rc.ctx, ggml_reshape_2d(rc.ctx, f.local, kDim, f.local->ne[1] * f.local->ne[2]),
                               f.global, 1);
        });
    }
    // x [5120, 1280, 1], local [5120, 5, 2], global [5120, 2] -> [5120, 1280, 1].
    tavrin::Tensor<float> inject(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& local,
                                 const tavrin::Tensor<float>& global) {
        return run(n_threads, [&](GGMLRunnerContext& rc) {
            return injector_.forward(&rc, make_input_tensor(x), kInjectTokens, kInjectFrames, 0,
                                     make_input_tensor(local), make_input_tensor(global));
        });
    }

private:
    template <typename Build>
    tavrin::Tensor<float> run(int n_threads, Build build) {
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                GGMLRunnerContext rc = get_context(gf);
                ggml_build_forward_expand(gf, build(rc));
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), 3);
    }

    tavrin::wan::WanCausalAudioEncoder encoder_;
    tavrin::wan::WanAudioInjector injector_;
    bool ok_ = false;
};

// The catalog a checkpoint with its matrices in `linear_type` would give (the layer weights stored
// [1, 25, 1, 1] as in the published file).
TensorStorageMap blocks_catalog(ggml_type linear_type) {
    tavrin::wan::WanCausalAudioEncoder e(kAudioDim, kDim, kNumToken, tavrin::wan::kS2VAudioLayers);
    tavrin::wan::WanAudioInjector i(kDim, kHeads, 1, true, 1e-6f);
    ggml_init_params params = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    const TensorStorageMap empty;
    e.init(ctx.get(), empty, kEncoder);
    i.init(ctx.get(), empty, kInjector);
    std::map<std::string, ggml_tensor*> tensors;
    e.get_param_tensors(tensors, kEncoder);
    i.get_param_tensors(tensors, kInjector);
    TensorStorageMap catalog = catalog_of(tensors, linear_type);
    TensorStorage& w = catalog[kEncoder + ".weights"];
    w.n_dims = 4;
    w.ne[0] = 1, w.ne[1] = 1, w.ne[2] = tavrin::wan::kS2VAudioLayers, w.ne[3] = 1;
    return catalog;
}

// state.range(0): 0 F16, 1 Q8_0. `call` runs one evaluation and returns its result.
template <typename Call>
void run_bench(benchmark::State& state, Call call) {
    const ggml_type type = state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    S2VBlocksRunner runner(backend.get(), blocks_catalog(type), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    if (!runner.ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the blocks could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    if (call(runner).empty()) {  // warm-up: allocates the compute buffer
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(runner));
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads()) +
                              (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "");
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !call(runner).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

void BM_WanS2VAudioEncoder(benchmark::State& state) {
    const tavrin::Tensor<float> features =
        pattern({kAudioDim, tavrin::wan::kS2VRowsPerFrame * kEncoderFrames, tavrin::wan::kS2VAudioLayers}, 2654435761u);
    run_bench(state, [&](S2VBlocksRunner& r) { return r.encode(bench_threads(), features); });
}

void BM_WanS2VInjection(benchmark::State& state) {
    const tavrin::Tensor<float> x = pattern({kDim, kInjectTokens, 1}, 2654435761u),
                                local = pattern({kDim, kNumToken + 1, kInjectFrames}, 40503u),
                                global = pattern({kDim, kInjectFrames}, 7919u);
    run_bench(state, [&](S2VBlocksRunner& r) { return r.inject(bench_threads(), x, local, global); });
}

BENCHMARK(BM_WanS2VAudioEncoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WanS2VInjection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
