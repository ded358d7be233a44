// The audio autoencoders at their published sizes with random F32 weights (as the released files
// store them), on the CPU backend, through the runners the engine uses:
//   MiniMaxH3Decode10s  400 latent frames (10 s of stereo audio at 32 kHz) to the waveform
//   MiniMaxH3Encode10s  a 10 s stereo clip to its 400 latent frames
//   LTXDecode10s        251 latent frames (1001 spectrogram frames, 10 s) through the LTX audio
//                       decoder and vocoder to 16 kHz
//   LTXDecodeBWE10s     the same with the bandwidth extension to 48 kHz
// The same work in PyTorch: bench/model/torch_audio_vae_reference.py; bench/model/compare_audio_vae.sh
// runs the two in interleaved rounds at one thread count (TAVRIN_BENCH_THREADS, default 4).
// TAVRIN_BENCH_PROFILE=1 prints the time of one evaluation by operation; TAVRIN_BENCH_ISA=avx2
// narrows the program's own kernels to AVX2. Peak resident memory is the process's, so each case
// is best run alone (--benchmark_filter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "common/peak_rss.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "node_profile.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;
using tavrin_bench::peak_rss_mib;

// Every weight of a block tree as an F32 record of its shape.
TensorStorageMap f32_catalog(GGMLBlock& block) {
    ggml_init_params ip = {ggml_tensor_overhead() * 16384, nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    block.init(ctx.get(), {}, "");
    std::map<std::string, ggml_tensor*> params;
    block.get_param_tensors(params, "");
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        std::copy(t->ne, t->ne + 4, ts.ne);
        catalog.insert({name, ts});
    }
    return catalog;
}

// Values that keep the signal near unit scale through the network: weights uniform with variance
// 1 / fan-in, zero biases and log-scale snake parameters, plain snake frequencies 1, unit latent
// statistics, a flat 12-tap resampling filter.
void place_weights(std::map<std::string, ggml_tensor*>& params, tavrin::StaticResidencyManager& manager,
                   ggml_backend_t cpu) {
    std::vector<ggml_tensor*> all;
    for (auto& [name, t] : params) {
        all.push_back(t);
    }
    if (!manager.add_params(all, cpu)) {
        std::abort();
    }
    std::mt19937 gen(11);
    for (auto& [name, t] : params) {
        std::vector<float> v((size_t)ggml_nelements(t), 0.0f);
        const auto ends = [&](const char* s) { return name.ends_with(s); };
        if (ends(".filter")) {
            std::fill(v.begin(), v.end(), 1.0f / 12.0f);
        } else if (ends("latents_std") || ends("norm1.weight") || ends("norm2.weight") || ends("norm3.weight") ||
                   ends("norm.weight") || (ends(".alpha") && !ends("act.alpha"))) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (ggml_n_dims(t) >= 2) {
            const double fan_in = (double)t->ne[0] * (double)t->ne[1];
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            const float a = (float)std::sqrt(3.0 / fan_in);
            for (float& x : v) {
                x = a * dist(gen);
            }
        }
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

struct MiniMax {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::minimax_h3::AudioVAERunner> runner;

    static MiniMax& shared() {
        static MiniMax m;
        return m;
    }

    MiniMax() {
        tavrin::minimax_h3::AudioVAE shapes(tavrin::minimax_h3::AudioVAEConfig{});
        const TensorStorageMap catalog = f32_catalog(shapes);
        runner = std::make_unique<tavrin::minimax_h3::AudioVAERunner>(cpu.get(), catalog, "", manager);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        place_weights(params, *manager, cpu.get());
        runner->set_flash_attention_enabled(true);  // the engine's automatic choice on the CPU backend
    }
};

struct Ltx {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::ltxv::LTXAudioVAERunner> runner;

    static Ltx& shared(bool bwe) {
        static Ltx with(true), without(false);
        return bwe ? with : without;
    }

    explicit Ltx(bool bwe) {
        tavrin::ltxv::LTXAudioVAEConfig config;
        config.has_bwe = bwe;
        tavrin::ltxv::LTXAudioVAE shapes(config);
        const TensorStorageMap catalog = f32_catalog(shapes);
        runner = std::make_unique<tavrin::ltxv::LTXAudioVAERunner>(cpu.get(), catalog, "", manager);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        place_weights(params, *manager, cpu.get());
    }
};

tavrin::Tensor<float> stereo_clip(int64_t samples, double rate) {
    tavrin::Tensor<float> w({samples, 1, 2, 1});
    for (int64_t i = 0; i < samples; ++i) {
        const double t = (double)i / rate;
        w.data()[i] = (float)(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.1 * std::sin(2 * M_PI * 3100.0 * t));
        w.data()[samples + i] =
            (float)(0.3 * std::sin(2 * M_PI * 660.0 * t + 0.5) + 0.1 * std::sin(2 * M_PI * 5300.0 * t));
    }
    return w;
}

template <typename Fn>
void time_case(benchmark::State& state, const std::string& label, Fn run) {
    if (run().empty()) {  // warm-up: buffers, plan
        state.SkipWithError("evaluation failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = run();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(label);
    state.counters["peak_RSS_MiB"] = peak_rss_mib();
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !run().empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(label);
        }
    }
}

void BM_MiniMaxH3Decode10s(benchmark::State& state) {
    MiniMax& m = MiniMax::shared();
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    tavrin::Tensor<float> z({400, 2, 32, 1});
    for (float& v : z.values()) {
        v = dist(gen);
    }
    const int threads = bench_threads();
    time_case(state, "F32, threads " + std::to_string(threads), [&] { return m.runner->decode(threads, z); });
}

void BM_MiniMaxH3Encode10s(benchmark::State& state) {
    MiniMax& m = MiniMax::shared();
    const tavrin::Tensor<float> wave =
        stereo_clip(10 * tavrin::minimax_h3::kAudioSampleRate, tavrin::minimax_h3::kAudioSampleRate);
    const int threads = bench_threads();
    time_case(state, "F32, threads " + std::to_string(threads), [&] { return m.runner->encode(threads, wave); });
}

void ltx_decode(benchmark::State& state, bool bwe) {
    Ltx& m = Ltx::shared(bwe);
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    tavrin::Tensor<float> z({16, 251, 8, 1});
    for (float& v : z.values()) {
        v = dist(gen);
    }
    const int threads = bench_threads();
    time_case(state,
              std::string(bwe ? "with" : "without") + " bandwidth extension, F32, threads " + std::to_string(threads),
              [&] { return m.runner->decode(threads, z); });
}

void BM_LTXDecode10s(benchmark::State& state) {
    ltx_decode(state, false);
}

void BM_LTXDecodeBWE10s(benchmark::State& state) {
    ltx_decode(state, true);
}

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_MiniMaxH3Decode10s)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_MiniMaxH3Encode10s)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_LTXDecode10s)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_LTXDecodeBWE10s)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);

}  // namespace
