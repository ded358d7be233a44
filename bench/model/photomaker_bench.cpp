// One PhotoMaker version-2 preparation at the published sizes: three 224 x 224 ID images through
// the ID encoder the extension runs (the kind-0 CLIP tower, ViT-L/14: 1024 wide, 24 layers; the
// perceiver over its hidden states and three face embeddings; the fuse module into a 77-token
// prompt embedding 2048 wide with six class tokens), random weights made here in F32 and in F16.
// Counters: the thread count and the process's peak resident memory (run one benchmark per
// process, --benchmark_filter, to read its own). TAVRIN_BENCH_PROFILE=1 prints the per-operation
// profile of one more evaluation.
// The same work in PyTorch: bench/model/torch_photomaker_reference.py (the fixture script's torch
// module on transformers' CLIP vision model); bench/model/compare_photomaker.sh runs both in
// interleaved rounds at one thread count (default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/peak_rss.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/te/photomaker_id_encoder.h"
#include "node_profile.h"
#include "tavrin.h"
#include "text_encoder_bench_util.h"

namespace {

using namespace te_bench;

// The catalog a version-2 file of the record's sizes gives: every weight the blocks create, 2-D and
// 4-D weights in `wtype`, the rest (norms, biases, embeddings) F32.
TensorStorageMap version_2_catalog(const tavrin::photomaker_id_encoder::IDEncoderConfig& config, ggml_type wtype) {
    ggml_init_params params = {ggml_tensor_overhead() * 4096, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    tavrin::photomaker_id_encoder::IDEncoderExtendTokenBlock block(config);
    block.init(ctx.get(), TensorStorageMap(), PhotoMakerIDEncoder::kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, PhotoMakerIDEncoder::kPrefix);
    TensorStorageMap catalog;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = ggml_n_dims(t);
        const bool matrix = ts.n_dims >= 2 && name.find("position_embedding") == std::string::npos;
        ts.type = matrix ? wtype : GGML_TYPE_F32;
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog.insert({name, ts});
    }
    return catalog;
}

// state.range(0): weight bits (32 or 16).
void BM_PhotoMakerV2ThreeImages(benchmark::State& state) {
    const ggml_type wtype = state.range(0) == 16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const tavrin::photomaker_id_encoder::IDEncoderConfig config;  // the published sizes
    const TensorStorageMap catalog = version_2_catalog(config, wtype);
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    PhotoMakerIDEncoder runner(cpu.get(), catalog, PhotoMakerIDEncoder::kPrefix, PhotoMakerIDEncoder::kVersion2,
                               manager, config);
    if (!runner.valid() || !place_random_weights(runner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    constexpr int64_t kImages = 3;
    constexpr int64_t kTokens = 77;
    // Smooth normalised images (clip_preprocess gives values in about [-1.8, 2.2]).
    std::vector<float> pixels((size_t)(224 * 224 * 3 * kImages));
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = 1.5f * std::sin(0.001f * float(i));
    }
    const tavrin::Tensor<float> images({224, 224, 3, kImages}, pixels);
    std::vector<float> embeds((size_t)(config.fusion_dim * kTokens));
    for (size_t i = 0; i < embeds.size(); ++i) {
        embeds[i] = std::cos(0.01f * float(i));
    }
    const tavrin::Tensor<float> prompt({config.fusion_dim, kTokens, 1}, embeds);
    std::vector<float> faces((size_t)(config.id_embedding_dim * kImages));
    for (size_t i = 0; i < faces.size(); ++i) {
        faces[i] = std::sin(0.37f * float(i));
    }
    const tavrin::Tensor<float> id_embeds({config.id_embedding_dim, kImages}, faces);
    std::vector<bool> mask((size_t)kTokens, false);
    for (int64_t j = 5; j < 5 + config.num_tokens * kImages; ++j) {
        mask[(size_t)j] = true;  // "a photo of a man man man man man man ..."
    }
    const int threads = bench_threads();
    if (runner.compute(threads, images, prompt, id_embeds, mask).empty()) {  // warm-up: buffers, plan
        state.SkipWithError("the ID encoder failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner.compute(threads, images, prompt, id_embeds, mask);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    state.counters["peak_RSS_MiB"] = tavrin_bench::peak_rss_mib();
    if (tavrin_bench::bench_profile()) {
        tavrin_bench::NodeProfile profile;
        tavrin_set_backend_eval_callback(&tavrin_bench::NodeProfile::callback, &profile);
        runner.compute(threads, images, prompt, id_embeds, mask);
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        profile.print(std::string("PhotoMaker v2, 3 images, ") + (wtype == GGML_TYPE_F16 ? "f16" : "f32"));
    }
}
BENCHMARK(BM_PhotoMakerV2ThreeImages)
    ->Arg(32)
    ->Arg(16)
    ->ArgNames({"weights"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace
