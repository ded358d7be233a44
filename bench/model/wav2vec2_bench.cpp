// The wav2vec2 speech encoder at the large size (1024 wide, 24 layers of 16 heads, layer-normed
// convolutions with biases, pre-norm layers; the Wan 2.2 S2V audio encoder), random weights in F32
// and in F16 (as repackaged encoders store them), on the CPU backend: 10 s of 16 kHz audio (499
// feature frames) to all 25 hidden states, through the runner the engine uses.
// The same work in PyTorch: bench/model/torch_wav2vec2_reference.py; bench/model/compare_wav2vec2.sh
// runs the two in interleaved rounds at one thread count (TAVRIN_BENCH_THREADS, default 4).
// Flash attention is on, as the engine chooses on the CPU. TAVRIN_BENCH_PROFILE=1 prints the time of
// one evaluation by operation; TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear layers on the BF16
// product.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "common/peak_rss.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/audio/wav2vec2.h"
#include "node_profile.h"
#include "tavrin.h"
#include "text_encoder_bench_util.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::peak_rss_mib;

constexpr int64_t kSamples = 10 * tavrin::wav2vec2::kSampleRate;

// The large encoder's weight records: matrices and convolution kernels in `type`, the rest F32.
TensorStorageMap large_catalog(ggml_backend_t cpu, ggml_type type) {
    tavrin::wav2vec2::Wav2Vec2ModelRunner shapes(cpu, TensorStorageMap{}, "wav2vec2.");
    std::map<std::string, ggml_tensor*> params;
    shapes.get_param_tensors(params);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = ggml_n_dims(t) >= 2 && name.find("original0") == std::string::npos ? type : GGML_TYPE_F32;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        std::copy(t->ne, t->ne + 4, ts.ne);
        catalog.insert({name, ts});
    }
    return catalog;
}

// state.range(0): weight bits (32 or 16).
void BM_Wav2Vec2Large10s(benchmark::State& state) {
    const ggml_type type = state.range(0) == 16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    const TensorStorageMap catalog = large_catalog(cpu.get(), type);
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::wav2vec2::Wav2Vec2ModelRunner runner(cpu.get(), catalog, "wav2vec2.", manager);
    if (!runner.valid() || !te_bench::place_random_weights(runner, *manager, cpu.get())) {
        state.SkipWithError("cannot set up the encoder");
        return;
    }
    // Speech-like: two tones and a slow envelope.
    std::vector<float> wave((size_t)kSamples);
    for (size_t i = 0; i < wave.size(); ++i) {
        const float t = (float)i / (float)tavrin::wav2vec2::kSampleRate;
        wave[i] = (0.5f + 0.5f * std::sin(6.0f * t)) * (0.3f * std::sin(1382.3f * t) + 0.1f * std::sin(8168.1f * t));
    }
    runner.set_flash_attention_enabled(true);  // the engine's automatic choice on the CPU backend
    runner.set_cpu_product(tavrin_bench::bench_cpu_product());
    const int threads = bench_threads();
    if (runner.compute(threads, wave).empty()) {  // warm-up: buffers, plan
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = runner.compute(threads, wave);
        benchmark::DoNotOptimize(out.data());
    }
    const std::string label = std::string(ggml_type_name(type)) + ", threads " + std::to_string(threads) +
                              (tavrin_bench::bench_cpu_product() == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "");
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !runner.compute(threads, wave).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}
BENCHMARK(BM_Wav2Vec2Large10s)
    ->Arg(32)
    ->Arg(16)
    ->ArgNames({"weights"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace
