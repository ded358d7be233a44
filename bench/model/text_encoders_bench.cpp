// One 77-token window through a full-size CLIP ViT-L/14 text encoder (random weights made here, in
// F16 as published checkpoints store them and in F32) on the CPU backend, through the runner the
// engine uses.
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

}  // namespace
