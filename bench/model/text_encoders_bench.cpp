// One 77-token window through a full-size CLIP ViT-L/14 text encoder (random weights made here, in
// F16 as published checkpoints store them and in F32) on the CPU backend, through the runner the
// engine uses. And the LTX audio-video conditioner's own work after its Gemma encoder for a 256-token
// prompt at the published widths: the encoder's stack of 1024 left-padded positions [188160, 1024]
// cut to the valid tokens with the hidden-state index made fastest, the per-token RMS
// normalisation, and the video (4096) and audio (2048) projections (random F16 weights, 2.3 GB),
// with the conditioner's own functions and runner (TAVRIN_BENCH_CPU_PRODUCT=bf16: the projections
// on the BF16 product).
// The same work in PyTorch: bench/model/torch_text_encoders_reference.py;
// bench/model/compare_text_encoders.sh runs both at one thread count (TAVRIN_BENCH_THREADS,
// default 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conditioning/ltxav_conditioner.h"
#include "core/base/parallel.h"
#include "common/bench_isa.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/te/clip.h"
#include "text_encoder_bench_util.h"

namespace {

using namespace te_bench;

void BM_ClipL14Window(benchmark::State& state) {
    const ggml_type wtype = state.range(0) == 16   ? GGML_TYPE_F16
                            : state.range(0) == 32 ? GGML_TYPE_F32
                                                   : GGML_TYPE_BF16;
    const CLIPTextConfig c = CLIPTextConfig::for_variant(ViT_L_14);
    const std::string p = "te.";
    TensorStorageMap catalog;
    add_record(catalog, p + "embeddings.token_embedding.weight", wtype, c.hidden_size, c.vocab_size);
    for (int i = 0; i < c.n_layer; ++i) {
        add_clip_layer_records(catalog, p + "encoder.layers." + std::to_string(i) + ".", wtype, c.hidden_size,
                               c.intermediate_size);
    }
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    CLIPTextModelRunner runner(cpu.get(), catalog, "te", ViT_L_14, true, false, manager);
    if (!runner.valid() || !place_random_weights(runner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    std::vector<int> ids(77, 49407);
    ids[0] = 49406;
    for (int i = 1; i < 20; ++i) {
        ids[i] = 1000 + 37 * i;
    }
    const tavrin::Tensor<int> window({77, 1}, ids);
    const int threads = bench_threads();
    runner.compute(threads, window, 0, nullptr, 0, false, 1, false);  // warm-up: buffers, plan
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner.compute(threads, window, 0, nullptr, 0, false, 1, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_ClipL14Window)
    ->Arg(16)
    ->Arg(32)
    ->Arg(-16)
    ->ArgName("weights")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

// Fills a weight with uniform values in [-scale, scale] (a cheap generator: 1.2 billion values).
void fill_uniform(ggml_tensor* t, float scale, uint32_t seed) {
    const int64_t n = ggml_nelements(t), chunk = 1 << 20;
    std::vector<float> v((size_t)std::min(n, chunk));
    std::vector<uint8_t> bytes;
    uint32_t x = seed;
    for (int64_t begin = 0; begin < n; begin += chunk) {
        const int64_t m = std::min(chunk, n - begin);
        for (int64_t i = 0; i < m; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v[(size_t)i] = scale * ((float)(x >> 8) * (2.0f / 16777216.0f) - 1.0f);
        }
        const size_t size = ggml_row_size(t->type, m);
        bytes.resize(size);
        if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), m);
        } else {
            std::memcpy(bytes.data(), v.data(), size);
        }
        ggml_backend_tensor_set(t, bytes.data(), ggml_row_size(t->type, begin), size);
    }
}

void BM_LTXAVConditionerAfterEncoder(benchmark::State& state) {
    const LTXAVTextSizes sizes;
    const int64_t stacked = sizes.stacked(), positions = LTXAVEmbedder::kMinSequence, valid = 256;
    TensorStorageMap catalog;
    add_record(catalog, "p.video_aggregate_embed.weight", GGML_TYPE_F16, stacked, sizes.video);
    add_record(catalog, "p.video_aggregate_embed.bias", GGML_TYPE_F32, sizes.video);
    add_record(catalog, "p.audio_aggregate_embed.weight", GGML_TYPE_F16, stacked, sizes.audio);
    add_record(catalog, "p.audio_aggregate_embed.bias", GGML_TYPE_F32, sizes.audio);
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    LTXAVTextProjectionRunner runner(cpu.get(), catalog, "p", manager, sizes);
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::vector<ggml_tensor*> all;
    for (auto& [name, t] : tensors) {
        all.push_back(t);
    }
    if (!runner.valid() || !manager->add_params(all, cpu.get())) {
        state.SkipWithError("cannot set up the projection");
        return;
    }
    uint32_t seed = 7;
    for (auto& [name, t] : tensors) {
        fill_uniform(t, 0.004f, seed++);  // about 1 / sqrt(fan-in)
    }
    // The encoder's stack, the prompt's 256 tokens last (left padding).
    tavrin::Tensor<float> stack({stacked, positions});
    uint32_t x = 11;
    for (float& v : stack.values()) {
        x = x * 1664525u + 1013904223u;
        v = (float)(x >> 8) * (8.0f / 16777216.0f) - 4.0f;
    }
    std::vector<float> mask((size_t)positions, 0.0f);
    std::fill(mask.end() - valid, mask.end(), 1.0f);
    const int threads = bench_threads();
    tavrin::ParallelExecutor pool(threads);
    tavrin::ScopedExecutor scoped(&pool);
    auto work = [&]() {
        tavrin::Tensor<float> in = LTXAVEmbedder::gather_stack(stack, mask, sizes.states, sizes.width);
        LTXAVEmbedder::normalise_per_token(in, sizes.states, sizes.width);
        return runner.compute(threads, in, false);
    };
    if (work().empty()) {  // warm-up: buffers, plan
        state.SkipWithError("the projection failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = work();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_LTXAVConditionerAfterEncoder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace
