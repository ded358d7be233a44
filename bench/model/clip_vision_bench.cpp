// One 224 x 224 image through the full-size CLIP vision tower of kind 1 (OpenCLIP ViT-H/14: 1280
// wide, 32 layers, projection 1024; the IP-Adapter image encoder), random weights made here in F16
// as published encoders store them and in F32, through the runner the engine uses: the pooled
// projection (plain IP-Adapters) and the hidden states of the next-to-last layer (plus adapters).
// The same work in PyTorch: bench/model/torch_clip_vision_reference.py;
// bench/model/compare_clip_vision.sh runs both at one thread count (TAVRIN_BENCH_THREADS,
// default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/te/clip_vision.h"
#include "text_encoder_bench_util.h"

namespace {

using namespace te_bench;

// state.range(0): weight bits (16 or 32); state.range(1): 1 pooled, 0 hidden states at clip skip 2.
void BM_ClipVisionH14Image(benchmark::State& state) {
    const ggml_type wtype = state.range(0) == 16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const bool pooled = state.range(1) != 0;
    const CLIPVisionConfig c = CLIPVisionConfig::for_kind(1);
    const std::string p = "cv.";
    TensorStorageMap catalog;
    add_record(catalog, p + "vision_model.embeddings.class_embedding", GGML_TYPE_F32, c.hidden_size);
    add_record(catalog, p + "visual_projection.weight", wtype, c.hidden_size, c.projection_dim);
    for (int i = 0; i < c.n_layer; ++i) {
        add_clip_layer_records(catalog, p + "vision_model.encoder.layers." + std::to_string(i) + ".", wtype,
                               c.hidden_size, c.intermediate_size);
    }
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    FrozenCLIPVisionEmbedder runner(cpu.get(), catalog, manager, c, "cv");
    if (!runner.valid() || !place_random_weights(runner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    // A smooth normalised image (the values clip_preprocess gives lie in about [-1.8, 2.2]).
    std::vector<float> pixels((size_t)(c.image_size * c.image_size * 3));
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = 1.5f * std::sin(0.001f * float(i));
    }
    const tavrin::Tensor<float> image({c.image_size, c.image_size, 3, 1}, pixels);
    const int threads = bench_threads();
    const int clip_skip = pooled ? -1 : 2;
    runner.compute(threads, image, pooled, clip_skip);  // warm-up: buffers, plan
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner.compute(threads, image, pooled, clip_skip);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_ClipVisionH14Image)
    ->Args({16, 1})
    ->Args({16, 0})
    ->Args({32, 1})
    ->ArgNames({"weights", "pooled"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace
