// Boogu's layers at the published width (3360, 28 query and 7 key/value heads of 120, feed-forward
// 13568) over 4096 image and 256 text tokens (a 1024 x 1024 image), random weights in F16 (matrices;
// norms and biases F32) on the CPU backend with the fused attention:
//   BM_BooguSingle  one modulated single-stream layer over the 4352 joined tokens;
//   BM_BooguDouble  one double-stream layer (joint attention, image self-attention, both streams'
//                   feed-forwards);
//   BM_BooguStep    tavrin::boogu::BooguImageRunner's call at the published width cut to one layer in each
//                   refiner, 1 double- and 2 single-stream layers, on a 128 x 128 latent (4096 image
//                   tokens) under 256 caption tokens of 4096, without (/x/0) or with (/x/1) one 64 x 64
//                   reference latent (1024 tokens), weights in F16 (/0/x) or Q8_0 (/1/x: matrices
//                   whose rows fill its blocks); the time per block from a profiled evaluation and the
//                   call extrapolated to the published 2 + 2 + 2 refiners, 8 double and 32 single layers.
// The same work in PyTorch: bench/model/torch_boogu_reference.py (diffusers' Lumina2TransformerBlock
// and the double-stream module of tools/fixtures/make_boogu_fixtures.py); bench/model/compare_boogu.sh
// runs both at one thread count (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of
// its own so that the reported peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the
// linear layers on the BF16 product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by
// operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "family_step.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/boogu.h"
#include "node_profile.h"
#include "random_weights.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::block_share;
using tavrin_bench::NodeProfile;
using tavrin_bench::pattern;
using tavrin_bench::peak_rss_mib;
using tavrin_bench::time_calls;
using tavrin_bench::TimedCalls;
using tavrin_bench::WeightBlockProfile;

constexpr int64_t kHidden = 3360, kHeads = 28, kKVHeads = 7, kHeadDim = 120, kImageTokens = 4096, kTextTokens = 256;
constexpr int64_t kTembWidth = 1024;

// The interleaved table of the layout the network uses: text (t, t, t), then the 64 x 64 patch grid
// at index 256.
std::vector<float> table(bool with_text) {
    tavrin::rope::Ids ids;
    if (with_text) {
        for (int64_t t = 0; t < kTextTokens; ++t) {
            ids.push_back({(float)t, (float)t, (float)t});
        }
    }
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            ids.push_back({(float)kTextTokens, (float)i, (float)j});
        }
    }
    return tavrin::rope::embed_nd(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {40, 40, 40}, 0);
}

// One layer in a runner of its own.
class LayerRunner : public GGMLRunner {
public:
    LayerRunner(ggml_backend_t backend, bool double_stream, std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)), double_stream_(double_stream) {
        if (double_stream) {
            block_ =
                std::make_shared<tavrin::boogu::BooguImageDoubleStreamBlock>(kHidden, kHeads, kKVHeads, 256, 1e-5f);
        } else {
            block_ = std::make_shared<tavrin::boogu::BooguImageTransformerBlock>(kHidden, kHeads, kKVHeads, 256, true,
                                                                                 1e-5f);
        }
        ggml_init_params params = {ggml_tensor_overhead() * 256, nullptr, true};
        ggml_context_ptr shapes(ggml_init(params));
        block_->init(shapes.get(), TensorStorageMap(), "layer");
        std::map<std::string, ggml_tensor*> tensors;
        block_->get_param_tensors(tensors, "layer");
        ok_ = block_->init(get_params_ctx(), catalog_of(tensors, GGML_TYPE_F16), "layer");
    }
    std::string get_desc() override { return "boogu_layer"; }
    bool ok() const { return ok_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        block_->get_param_tensors(tensors, "layer");
    }

    tavrin::Tensor<float> run(int n_threads, const tavrin::Tensor<float>& img, const tavrin::Tensor<float>& txt,
                              const tavrin::Tensor<float>& temb, const std::vector<float>& pe,
                              const std::vector<float>& pe_img) {
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                ggml_tensor* temb_t = make_input_tensor(temb);
                ggml_tensor* pe_t =
                    ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, kHeadDim / 2, kImageTokens + kTextTokens);
                set_backend_tensor_data(pe_t, pe.data());
                GGMLRunnerContext rc = get_context(gf);
                if (double_stream_) {
                    ggml_tensor* pe_img_t =
                        ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, kHeadDim / 2, kImageTokens);
                    set_backend_tensor_data(pe_img_t, pe_img.data());
                    auto* block = static_cast<tavrin::boogu::BooguImageDoubleStreamBlock*>(block_.get());
                    auto [i, t] =
                        block->forward(&rc, make_input_tensor(img), make_input_tensor(txt), pe_t, pe_img_t, temb_t);
                    ggml_build_forward_expand(gf, ggml_concat(rc.ctx, t, i, 1));
                } else {
                    auto* block = static_cast<tavrin::boogu::BooguImageTransformerBlock*>(block_.get());
                    ggml_tensor* joined = ggml_concat(rc.ctx, make_input_tensor(txt), make_input_tensor(img), 1);
                    ggml_build_forward_expand(gf, block->forward(&rc, joined, pe_t, temb_t, nullptr));
                }
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), 3);
    }

private:
    bool double_stream_;
    std::shared_ptr<GGMLBlock> block_;
    bool ok_ = false;
};

void run_layer(benchmark::State& state, bool double_stream) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    LayerRunner runner(backend.get(), double_stream, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    if (!runner.ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the layer could not be set up");
        return;
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> img = pattern({kHidden, kImageTokens, 1}, 2654435761u),
                                txt = pattern({kHidden, kTextTokens, 1}, 40503u),
                                temb = pattern({kTembWidth, 1}, 7919u);
    const std::vector<float> pe = table(true), pe_img = table(false);
    if (runner.run(bench_threads(), img, txt, temb, pe, pe_img).empty()) {  // warm-up
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.run(bench_threads(), img, txt, temb, pe, pe_img));
    }
    const std::string label = std::string(double_stream ? "double-stream" : "single-stream") + ", F16, threads " +
                              std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.run(bench_threads(), img, txt, temb, pe, pe_img).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

void BM_BooguSingle(benchmark::State& state) {
    run_layer(state, false);
}
void BM_BooguDouble(benchmark::State& state) {
    run_layer(state, true);
}

// ---------------------------------------------------------------------------------------------
// The network call

const std::string kPrefix = "model.diffusion_model";

tavrin::boogu::BooguImageConfig step_params() {
    tavrin::boogu::BooguImageConfig p;  // the published sizes
    p.num_refiner_layers = 1;
    p.num_double_stream_layers = 1;
    p.num_layers = 2;
    return p;
}

// The profile's blocks by the weights a node reads: the five layer lists and "prelude" (embedders,
// index embedding, head).
std::string boogu_block_of_weight(const std::string& name) {
    for (const char* block :
         {"context_refiner", "noise_refiner", "ref_image_refiner", "double_stream_layers", "single_stream_layers"}) {
        if (name.find(std::string(".") + block + ".") != std::string::npos) {
            return block;
        }
    }
    return "prelude";
}

// state.range(0): 0 F16, 1 Q8_0; state.range(1): references (0 or 1).
void BM_BooguStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    const bool with_ref = state.range(1) == 1;
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::boogu::BooguImageRunner>(backend.get(), c, kPrefix, step_params(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const size_t parameters = net.parameters();
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> x = pattern({128, 128, 16, 1}, 2654435761u), t({1}, {0.5f}),
                                context = pattern({4096, 256, 1}, 40503u);
    std::vector<tavrin::Tensor<float>> refs;
    if (with_ref) {
        refs.push_back(pattern({64, 64, 16, 1}, 7919u));
    }
    WeightBlockProfile profile{kPrefix, boogu_block_of_weight};
    const TimedCalls timed = time_calls(
        state, [&] { return !runner.compute(bench_threads(), x, t, context, refs).empty(); }, profile);
    const std::string label = std::string(ggml_type_name(type)) + (with_ref ? ", one reference" : ", no reference") +
                              ", threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["parameters_M"] = static_cast<double>(parameters) / 1e6;
    if (!timed.profiled) {
        return;
    }
    const double mean = timed.mean_ms;
    auto part = [&](const char* b) { return mean * block_share(profile, b); };
    const double refiners = part("context_refiner") + part("noise_refiner") + part("ref_image_refiner"),
                 dbl = part("double_stream_layers"), single = part("single_stream_layers") / 2, rest = part("prelude");
    const double full = rest + 2 * refiners + 8 * dbl + 32 * single;
    std::printf(
        "== %s: Boogu call %.0f ms (mean of %d); per block (profiled, share of the call): refiners %.0f ms, "
        "double-stream layer %.0f ms, single-stream layer %.0f ms, prelude + head %.0f ms; the 2 / 8 / 32 call "
        "extrapolated: %.1f s\n",
        label.c_str(), mean, timed.runs, refiners, dbl, single, rest, full / 1000.0);
    state.counters["step_full_s"] = full / 1000.0;
    if (bench_profile()) {
        profile.nodes.print(label);
    }
}

}  // namespace

BENCHMARK(BM_BooguStep)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BooguSingle)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BooguDouble)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
