// The LTX audio-video network at its released widths, random weights, on the CPU backend with the
// fused attention. Matrices in F16 (state.range(0) 0) or Q8_0 (1); norms, tables and the F32-kept
// projections in F32.
//   BM_LTXAVConnectors  the two text connectors of LTX2TextConnectors' default configuration (3840
//                       wide, 30 heads of 128, 2 layers, 128 registers) over a 1024-token context
//   BM_LTXAVStep        one denoising call of LTX2VideoTransformer3DModel's default configuration
//                       (video 4096 = 32 heads of 128, audio 2048 = 32 of 64, cross widths 4096 and
//                       2048, the caption projections from 3840) cut to 2 of its blocks (the 19 B
//                       network does not fit in memory in float32), on 512 x 768 x 25 frames (latent
//                       24 x 16 x 4: 1536 video tokens) with 1 s of audio (25 latent frames) and
//                       1024 context tokens
// The same work in PyTorch: bench/model/torch_ltxav_reference.py; bench/model/compare_ltxav.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own. TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation;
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
#include "model/diffusion/ltxv.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kTextTokens = 1024;

ggml_type matrix_type(const benchmark::State& state) {
    return state.range(0) == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

std::string label(ggml_type type, tavrin_cpu_product product) {
    return std::string(ggml_type_name(type)) + ", threads " + std::to_string(bench_threads()) +
           (product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "");
}

// Times `run` (after a warm-up that allocates the compute buffers), then profiles one more call.
template <typename Run>
void time_calls(benchmark::State& state, const std::string& text, Run run) {
    if (run().empty()) {
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(run());
    }
    state.SetLabel(text);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !run().empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(text);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The text connectors

tavrin::ltxv::LTXAVConfig connector_config() {
    tavrin::ltxv::LTXAVConfig c;
    c.num_layers = 0;
    c.has_video_embeddings_connector = c.has_audio_embeddings_connector = true;
    c.video_connector_dim = c.audio_connector_dim = 3840;
    c.video_connector_num_heads = c.audio_connector_num_heads = 30;
    c.video_connector_head_dim = c.audio_connector_head_dim = 128;
    c.has_caption_projection = c.has_audio_caption_projection = false;
    return c;
}

// The context preparation alone: a context [3840, L] the width of both connectors runs through
// both; the result is the two contexts side by side.
class ConnectorRunner : public GGMLRunner {
public:
    ConnectorRunner(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)), model(connector_config()) {}
    std::string get_desc() override { return "ltxav_connectors"; }

    bool init(const TensorStorageMap& catalog) { return model.init(get_params_ctx(), catalog, kPrefix); }

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& context) {
        const tavrin::ltxv::LTXAVConfig& c = model.config;
        const int64_t tokens = tavrin::ltxv::connector_token_count(context.shape()[1], c.video_connector_num_registers);
        table_ = tavrin::ltxv::connector_pe(tokens, (int)c.video_connector_dim, (int)c.video_connector_num_heads);
        auto graph = [&]() {
            ggml_cgraph* gf = new_graph_custom(8192);
            ggml_context* g = compute_ctx();
            ggml_tensor* x = make_input_tensor(context);
            x = ggml_reshape_3d(g, x, x->ne[0], x->ne[1], 1);
            ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, c.video_connector_head_dim / 2,
                                                 (int64_t)table_.size() / (c.video_connector_head_dim / 2 * 4));
            set_backend_tensor_data(pe, table_.data());
            GGMLRunnerContext rc = get_context(nullptr);
            auto [video, audio] = model.prepare_contexts(&rc, x, pe, pe, true);
            ggml_build_forward_expand(gf, ggml_concat(g, video, audio, 0));
            return gf;
        };
        return take_output_tensor(GGMLRunner::compute(graph, n_threads, false), 3);
    }

    tavrin::ltxv::LTXAVModelBlock model;

private:
    std::vector<float> table_;
};

void BM_LTXAVConnectors(benchmark::State& state) {
    const ggml_type type = matrix_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    TensorStorageMap catalog;
    {
        ConnectorRunner shape_only(backend.get(), nullptr);
        shape_only.init({});
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.model.get_param_tensors(tensors, kPrefix);
        catalog = catalog_of(tensors, type);
    }
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ConnectorRunner runner(backend.get(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    const bool built = runner.init(catalog);
    runner.model.get_param_tensors(tensors, kPrefix);
    if (!built || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the connectors could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    const tavrin::Tensor<float> context = pattern({3840, kTextTokens}, 40503u);
    time_calls(state, label(type, product), [&]() { return runner.compute(bench_threads(), context); });
}

BENCHMARK(BM_LTXAVConnectors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------------------------------------
// One denoising call

tavrin::ltxv::LTXAVConfig step_config() {
    tavrin::ltxv::LTXAVConfig c;  // the released widths
    c.hidden_size = c.cross_attention_dim = 4096;
    c.num_attention_heads = 32;
    c.attention_head_dim = 128;
    c.num_layers = 2;
    c.caption_projection_before_connector = false;  // LTX-2.0: the projections after the (absent) connectors
    return c;
}

void BM_LTXAVStep(benchmark::State& state) {
    const ggml_type type = matrix_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    TensorStorageMap catalog;
    {
        tavrin::ltxv::LTXAVRunner shape_only(backend.get(), TensorStorageMap{}, kPrefix, step_config());
        std::map<std::string, ggml_tensor*> tensors;
        shape_only.get_param_tensors(tensors, kPrefix);
        catalog = catalog_of(tensors, type);
    }
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::ltxv::LTXAVRunner runner(backend.get(), catalog, kPrefix, step_config(), manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    if (!runner.init_ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    const tavrin_cpu_product product = tavrin_bench::bench_cpu_product();
    runner.set_cpu_product(product);
    // 25 audio frames x 128 values = 3200 in 3 planes of 1536 after the 128 video planes.
    const tavrin::Tensor<float> x = pattern({24, 16, 4, 131}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({3840, kTextTokens}, 40503u);
    LTXAVExtra extra;
    extra.audio_frames = 25;
    extra.frame_rate = 24.0f;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.extra = extra;
    time_calls(state, label(type, product), [&]() { return runner.compute(bench_threads(), p); });
}

BENCHMARK(BM_LTXAVStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
