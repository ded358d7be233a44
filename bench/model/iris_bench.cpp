// Iris-3B's text embedder and trunk blocks at the published width, random weights in F16 (matrices;
// norms and biases F32) on the CPU backend with the fused attention:
//   BM_IrisTextEmbedder  the text path: 300 tokens of 12 x 2560 features (two 32-head layer blocks
//                        of MLP 3328 over the 12 layer vectors of every token, the pool, the
//                        projection and two refiner blocks of 2560 with 20 heads and SwiGLU 6826
//                        under a text mask of 200 real tokens);
//   BM_IrisTrunkBlock/0  one dual-stream trunk block (2560, 20 query and 5 key/value heads of 128,
//                        MLP 6826) over 300 text and 1024 image tokens (a 512 x 512 image);
//   BM_IrisTrunkBlock/1  one single-stream trunk block over the same 1324 joined tokens;
//   BM_IrisStep/0, /1    tavrin::iris::IrisRunner's call at the published width cut to 2 dual and 2 single
//                        trunk blocks with the 4 pixel blocks (1280 wide, 10 heads, pixel tokens of
//                        16) on a 512 x 512 image (1024 patches, 262,144 pixel tokens) under the
//                        300-token text of 12 x 2560 features (200 real), weights in F16 (/0) or Q8_0
//                        (/1: matrices whose rows fill its blocks); the time per block from a
//                        profiled evaluation (each node's time given to the block whose weights it
//                        reads) and the call extrapolated to the published 8 dual and 16 single blocks.
// The same work in PyTorch: bench/model/torch_iris_reference.py (the fixture script's torch modules,
// tools/fixtures/make_iris_fixtures.py); bench/model/compare_iris.sh runs both at one thread count
// (TAVRIN_BENCH_THREADS, default 4), each configuration in a process of its own so that the reported
// peak resident size is its own. TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16
// product; TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation and the slowest
// node shapes.
#include <benchmark/benchmark.h>

#include <cmath>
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
#include "model/diffusion/iris.h"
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

constexpr int64_t kTextTokens = 300, kRealTokens = 200, kImageTokens = 1024;

// An interleaved table over the joined positions (any angles: the cost does not depend on them).
std::vector<float> table(int64_t positions, int64_t head_dim) {
    std::vector<float> v;
    v.reserve((size_t)(positions * head_dim * 2));
    for (int64_t p = 0; p < positions; ++p) {
        for (int64_t i = 0; i < head_dim / 2; ++i) {
            const float a = (float)p * std::pow(10000.0f, -2.0f * (float)i / (float)head_dim);
            v.insert(v.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
        }
    }
    return v;
}

// One block (the text embedder, or a trunk block when `dual` is set) in a runner of its own.
class BlockRunner : public GGMLRunner {
public:
    // kind: 0 text embedder, 1 dual trunk block, 2 single trunk block.
    BlockRunner(ggml_backend_t backend, int kind, std::shared_ptr<DeviceResidencyManager> manager)
        : GGMLRunner(backend, std::move(manager)), kind_(kind) {
        const tavrin::iris::IrisConfig c;  // the published sizes
        if (kind == 0) {
            block_ = std::make_shared<tavrin::iris::TextEmbedder>(c);
        } else {
            block_ = std::make_shared<tavrin::iris::TrunkBlock>(c, kind == 1);
        }
        ggml_init_params params = {ggml_tensor_overhead() * 512, nullptr, true};
        ggml_context_ptr shapes(ggml_init(params));
        block_->init(shapes.get(), TensorStorageMap(), "block");
        std::map<std::string, ggml_tensor*> tensors;
        block_->get_param_tensors(tensors, "block");
        ok_ = block_->init(get_params_ctx(), catalog_of(tensors, GGML_TYPE_F16), "block");
    }
    std::string get_desc() override { return "iris_block"; }
    bool ok() const { return ok_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
        block_->get_param_tensors(tensors, "block");
    }

    tavrin::Tensor<float> run(int n_threads, const std::vector<const tavrin::Tensor<float>*>& in,
                              const std::vector<float>& extra) {
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(8192);
                GGMLRunnerContext rc = get_context(gf);
                if (kind_ == 0) {
                    ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_F32, kTextTokens, kTextTokens);
                    set_backend_tensor_data(mask, extra.data());
                    auto* block = static_cast<tavrin::iris::TextEmbedder*>(block_.get());
                    ggml_build_forward_expand(gf, block->forward(&rc, make_input_tensor(*in[0]), mask));
                } else {
                    ggml_tensor* pe =
                        ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, 64, kTextTokens + kImageTokens);
                    set_backend_tensor_data(pe, extra.data());
                    auto* block = static_cast<tavrin::iris::TrunkBlock*>(block_.get());
                    auto [img, txt] = block->forward(&rc, make_input_tensor(*in[0]), make_input_tensor(*in[1]),
                                                     make_input_tensor(*in[2]), make_input_tensor(*in[3]), pe);
                    ggml_build_forward_expand(gf, ggml_concat(rc.ctx, txt, img, 1));
                }
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), 3);
    }

private:
    int kind_;
    std::shared_ptr<GGMLBlock> block_;
    bool ok_ = false;
};

void run_block(benchmark::State& state, int kind) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    BlockRunner runner(backend.get(), kind, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    if (!runner.ok() || !place_random_weights(tensors, *manager, backend.get(), 1)) {
        state.SkipWithError("the block could not be set up");
        return;
    }
    size_t parameters = 0;
    for (const auto& [name, t] : tensors) {
        parameters += (size_t)ggml_nelements(t);
    }
    runner.set_flash_attention_enabled(true);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const tavrin::Tensor<float> text = pattern({12 * 2560, kTextTokens, 1}, 2654435761u),
                                img = pattern({2560, kImageTokens, 1}, 2654435761u),
                                txt = pattern({2560, kTextTokens, 1}, 40503u),
                                mod_img = pattern({6 * 2560, 1, 1}, 7919u),
                                mod_txt = pattern({6 * 2560, 1, 1}, 104729u);
    std::vector<const tavrin::Tensor<float>*> in;
    std::vector<float> extra;
    if (kind == 0) {
        in = {&text};
        extra.assign((size_t)(kTextTokens * kTextTokens), -INFINITY);
        for (int64_t i = 0; i < kTextTokens; ++i) {
            for (int64_t j = 0; j < kTextTokens; ++j) {
                if (j < kRealTokens || i == j) {
                    extra[(size_t)(i * kTextTokens + j)] = 0.0f;
                }
            }
        }
    } else {
        in = {&img, &txt, &mod_img, &mod_txt};
        extra = table(kTextTokens + kImageTokens, 128);
    }
    if (runner.run(bench_threads(), in, extra).empty()) {  // warm-up
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.run(bench_threads(), in, extra));
    }
    const char* names[] = {"text embedder", "dual-stream block", "single-stream block"};
    const std::string label = std::string(names[kind]) + ", F16, threads " + std::to_string(bench_threads());
    state.SetLabel(label);
    state.counters["parameters_M"] = static_cast<double>(parameters) / 1e6;
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.run(bench_threads(), in, extra).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

void BM_IrisTextEmbedder(benchmark::State& state) {
    run_block(state, 0);
}
// state.range(0): 0 dual-stream, 1 single-stream.
void BM_IrisTrunkBlock(benchmark::State& state) {
    run_block(state, state.range(0) == 0 ? 1 : 2);
}

// ---------------------------------------------------------------------------------------------
// The network call

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kSide = 512, kDual = 2, kSingle = 2, kFullDual = 8, kFullSingle = 16;

tavrin::iris::IrisConfig step_config() {
    tavrin::iris::IrisConfig c;  // the published sizes
    c.depth = kDual + kSingle;
    c.dual_depth = kDual;
    return c;
}

// The profile's blocks by the weights a node reads: "dual" and "single" trunk blocks, "pixel_blocks",
// "y_embedder" (the text path) and "prelude" (embedders, modulation cores, final layer).
std::string iris_block_of_weight(const std::string& name) {
    const std::string trunk = kPrefix + ".blocks.";
    if (name.rfind(trunk, 0) == 0) {
        return std::stoll(name.substr(trunk.size())) < kDual ? "dual" : "single";
    }
    for (const char* block : {"pixel_blocks", "y_embedder"}) {
        if (name.find(std::string(".") + block + ".") != std::string::npos) {
            return block;
        }
    }
    return "prelude";
}

// state.range(0): 0 F16, 1 Q8_0.
void BM_IrisStep(benchmark::State& state) {
    const ggml_type type = tavrin_bench::step_linear_type(state);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), bench_threads());
    auto net = tavrin_bench::random_network(backend.get(), kPrefix, type, [&](const TensorStorageMap& c, auto m) {
        return std::make_unique<tavrin::iris::IrisRunner>(backend.get(), c, kPrefix, step_config(), m);
    });
    if (!net.runner) {
        state.SkipWithError("the network could not be set up");
        return;
    }
    auto& runner = *net.runner;
    const size_t parameters = net.parameters();
    const tavrin::Tensor<float> x = pattern({kSide, kSide, 3, 1}, 2654435761u), t({1}, {0.5f}),
                                text = pattern({12 * 2560, kTextTokens, 1}, 40503u);
    tavrin::Tensor<float> y({kTextTokens});
    for (int64_t j = 0; j < kRealTokens; ++j) {
        y.values()[(size_t)j] = 1.0f;
    }
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &text;
    p.y = &y;
    WeightBlockProfile profile{kPrefix, iris_block_of_weight};
    state.counters["parameters_M"] = static_cast<double>(parameters) / 1e6;
    tavrin_bench::run_step(state, runner, type, p, profile, [&](const std::string& label, const TimedCalls& timed) {
        const double mean = timed.mean_ms;
        auto part = [&](const char* b) { return mean * block_share(profile, b); };
        const double dual = part("dual") / kDual, single = part("single") / kSingle, pixel = part("pixel_blocks"),
                     text_path = part("y_embedder"), rest = part("prelude");
        const double full = rest + text_path + pixel + kFullDual * dual + kFullSingle * single;
        std::printf(
            "== %s: Iris-3B call %.0f ms (mean of %d); per block (profiled, share of the call): dual block %.0f ms, "
            "single block %.0f ms, 4 pixel blocks %.0f ms, text path %.0f ms, prelude + final %.0f ms; the 8 + 16 "
            "block call extrapolated: %.1f s\n",
            label.c_str(), mean, timed.runs, dual, single, pixel, text_path, rest, full / 1000.0);
        state.counters["step_24_s"] = full / 1000.0;
    });
}

}  // namespace

BENCHMARK(BM_IrisStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IrisTextEmbedder)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IrisTrunkBlock)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
