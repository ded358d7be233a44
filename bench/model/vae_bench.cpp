// Decoding a 64x64x4 latent to a 512x512 image with a full-size SD 1.x KL autoencoder (widths
// 128/256/512/512, random F32 weights) on the CPU backend, whole and in spatial tiles of 32x32
// latent units (256x256 pixels) at the default overlap of 0.5, and whole with direct convolutions
// in place of im2col, through VAE::decode as the engine
// calls it (graph built, buffers allocated and released on every call). The same decode in
// PyTorch: bench/model/torch_vae_reference.py; bench/model/compare_vae.sh runs both at one thread
// count (TAVRIN_BENCH_THREADS, default 4). TAVRIN_BENCH_PROFILE=1 prints, per configuration, the
// time of one more decode by operation and by node shape.
//
// The Wan 2.1 autoencoder at its real widths (96, latent 16, about 127 M parameters, random F16
// convolution weights) decoding 5 latent frames of 32x32 to 17 frames of 256x256, whole and in
// stateful temporal tiles of one latent frame, and encoding the same clip; the PyTorch side is
// `torch_vae_reference.py --wan`.
//
// The Hunyuan Video 1.5 autoencoder's decoder at its real widths (1024 ... 128, latent 32, about
// 0.87 G parameters, random F16 weights) decoding 5 latent frames of 16x16 to 17 frames of 256x256,
// whole and in stateful temporal tiles of one and of two latent frames (bench/model/
// hunyuan_vae_memory.sh compares their peak resident sizes, each in a process of its own); the
// PyTorch side is
// `torch_vae_reference.py --hunyuan` (AutoencoderKLHunyuanVideo15.decode in float32).
//
// The LTX-2 video autoencoder at its released widths (encoder 128 ... 2048, decoder 1024 ... 128
// with the timestep-conditioned output, about 1.2 G parameters, random F16 weights) decoding 4
// latent frames of 8x8 to 25 frames of 256x256, whole and streaming in tiles of 2 latent frames
// with 1 of overlap, and encoding the same clip; TAVRIN_BENCH_CPU_PRODUCT=bf16 builds its
// convolutions for the BF16 product. The PyTorch side is `torch_vae_reference.py --ltx`.
//
// The MiniMax-H3 video autoencoder at its released widths (encoder 128 ... 1024, the transformer
// decoder of 36 blocks of width 2048, about 2.6 G parameters, random F16 weights) decoding one
// window of 7 latent frames of 16x16 to 22 frames of 256x256 and encoding 17 frames of 256x256 (one
// chunk, 2 latent frames kept), with flash attention; TAVRIN_BENCH_CPU_PRODUCT=bf16 puts the linear
// layers on the BF16 product. The PyTorch side is `torch_vae_reference.py --minimax`.
//
// The Mage autoencoder (Mage Flow) at its released widths (about 0.13 G parameters, random F16
// weights) decoding a 64x64 latent to a 1024x1024 image and encoding a 1024x1024 image, whole and in
// spatial tiles of 512x512 pixels (32x32 latent positions) at overlap 0.25. The PyTorch side is
// `torch_vae_reference.py --mage` (the fixture script's module, tools/fixtures/mage_vae_reference.py).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/mage_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "model/vae/wan_vae.h"
#include "node_profile.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_cpu_product;
using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The autoencoder with weights placed once for every benchmark: normal weights scaled by
// 1/sqrt(fan-in), norm scales 1, biases 0.
struct Sd1Autoencoder {
    Sd1Autoencoder()
        : backend(ggml_backend_cpu_init()),
          manager(std::make_shared<tavrin::StaticResidencyManager>()),
          vae(backend.get(), TensorStorageMap{}, "first_stage_model", VERSION_SD1, manager) {
        std::map<std::string, ggml_tensor*> params;
        vae.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        ok = vae.init_ok && manager->add_params(all, backend.get());
        std::mt19937 gen(1);
        std::normal_distribution<float> normal;
        for (const auto& [name, t] : params) {
            if (!ok || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)) {
                ok = false;
                break;
            }
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            if (ggml_n_dims(t) == 1) {
                std::fill(v.begin(), v.end(), ends_with(name, "weight") ? 1.0f : 0.0f);
            } else {
                const float scale = 1.0f / std::sqrt(static_cast<float>(ggml_nelements(t) / t->ne[ggml_n_dims(t) - 1]));
                for (float& x : v) {
                    x = normal(gen) * scale;
                }
            }
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
                ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            }
            ++(t->type == GGML_TYPE_F16 ? f16 : f32);
        }
        latent = tavrin::Tensor<float>({64, 64, 4, 1});
        for (float& x : latent.values()) {
            x = normal(gen);
        }
    }

    ggml_backend_ptr backend;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    AutoEncoderKL vae;
    tavrin::Tensor<float> latent;
    bool ok = false;
    int f16 = 0, f32 = 0;  // weights of each type (the blocks choose F16 for convolutions without a file)
};

Sd1Autoencoder& model() {
    static Sd1Autoencoder m;
    return m;
}

// state.range(0): 1 tiled, 0 whole; range(1): 1 direct convolutions, 0 im2col.
void BM_Sd1Decode512(benchmark::State& state) {
    Sd1Autoencoder& m = model();
    if (!m.ok) {
        state.SkipWithError("autoencoder weights could not be placed");
        return;
    }
    tavrin_tiling_params_t tiling{};
    tiling.enabled = state.range(0) != 0;
    tiling.target_overlap = 0.5f;
    const int threads = bench_threads();
    m.vae.set_conv_direct_enabled(state.range(1) != 0, false);
    for (auto _ : state) {
        tavrin::Tensor<float> image = m.vae.decode(threads, m.latent, tiling, false, false, false, true);
        if (image.empty()) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(image.data());
    }
    state.counters["threads"] = threads;
    state.counters["f16_weights"] = m.f16;
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the process so far
    }
    const std::string label = std::string(tiling.enabled ? "tiled 256px, overlap 0.5" : "whole") +
                              (m.vae.block_settings().conv2d_direct_enabled ? ", direct conv" : "");
    state.SetLabel(label);
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !m.vae.decode(threads, m.latent, tiling, false, false, false, true).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print("decode 512x512, " + label + ", threads " + std::to_string(threads));
        }
    }
}
BENCHMARK(BM_Sd1Decode512)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Normal weights scaled by about 1/sqrt(fan-in), gains 1, biases 0; false when a weight is neither
// F16 nor F32. `parameters` receives the count.
bool fill_random(const std::map<std::string, ggml_tensor*>& params, std::mt19937& gen, int64_t* parameters) {
    std::normal_distribution<float> normal;
    for (const auto& [name, t] : params) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        if (ggml_n_dims(t) == 1) {
            std::fill(v.begin(), v.end(), ends_with(name, "gamma") ? 1.0f : 0.0f);
        } else {
            // 3-D kernels fold input and output channels into ne[3]: take their square root.
            const bool folded = ends_with(name, "weight") && t->ne[2] <= 3 && t->ne[3] > 1024;
            const double c = folded ? std::sqrt(static_cast<double>(t->ne[3])) : static_cast<double>(t->ne[2]);
            const float scale = static_cast<float>(
                1.0 / std::sqrt(static_cast<double>(t->ne[0] * t->ne[1]) * (folded ? t->ne[2] * c : c)));
            for (float& x : v) {
                x = normal(gen) * scale;
            }
        }
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        } else {
            return false;
        }
        *parameters += ggml_nelements(t);
    }
    return true;
}

// An autoencoder runner `VAE`, constructed from (backend, args..., manager), with its weights placed
// once on the CPU backend and filled by fill_random, and the random inputs of its benchmarks drawn
// from the same generator.
template <class VAE>
struct RandomAutoencoder {
    template <class... Args>
    explicit RandomAutoencoder(Args&&... args)
        : backend(ggml_backend_cpu_init()),
          manager(std::make_shared<tavrin::StaticResidencyManager>()),
          vae(backend.get(), std::forward<Args>(args)..., manager) {
        vae.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        ok = vae.init_ok && manager->add_params(all, backend.get()) && fill_random(params, gen, &parameters);
        vae.set_cpu_product(bench_cpu_product());
    }

    // Sets every weight for which `value_of(name, tensor)` gives a value to that value.
    template <class ValueOf>
    void set_weights(const ValueOf& value_of) {
        for (const auto& [name, t] : params) {
            const std::optional<float> value = value_of(name, t);
            if (ok && value) {
                const std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), *value);
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            }
        }
    }
    tavrin::Tensor<float> normal_input(tavrin::Shape shape) {
        tavrin::Tensor<float> t(std::move(shape));
        std::normal_distribution<float> normal;
        for (float& x : t.values()) {
            x = normal(gen);
        }
        return t;
    }
    tavrin::Tensor<float> unit_input(tavrin::Shape shape) {
        tavrin::Tensor<float> t(std::move(shape));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& x : t.values()) {
            x = unit(gen);
        }
        return t;
    }
    std::string product() const {
        return vae.block_settings().cpu_product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : "";
    }

    ggml_backend_ptr backend;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    VAE vae;
    std::map<std::string, ggml_tensor*> params;
    std::mt19937 gen{1};
    bool ok = false;
    int64_t parameters = 0;
};

// The Wan 2.1 autoencoder with weights placed once: normal weights scaled by about 1/sqrt(fan-in),
// gains 1, biases 0.
struct WanAutoencoder : RandomAutoencoder<tavrin::wan::WanVAERunner> {
    WanAutoencoder() : RandomAutoencoder(TensorStorageMap{}, "first_stage_model", false, VERSION_WAN2) {}
    tavrin::Tensor<float> latent = normal_input({32, 32, 5, 16, 1});
    tavrin::Tensor<float> video = unit_input({256, 256, 17, 3, 1});
};

WanAutoencoder& wan_model() {
    static WanAutoencoder m;
    return m;
}

void peak_rss(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the process so far
}

// Times run(threads) once per iteration and, with TAVRIN_BENCH_PROFILE, once more under the node
// profile, printed under "<title>, threads N". `label` (may be empty) names the variant.
template <typename Fn>
void time_autoencoder(benchmark::State& state, bool ok, int64_t parameters, const Fn& run, const std::string& title,
                      const std::string& label, bool warm_up = false) {
    if (!ok) {
        state.SkipWithError("autoencoder weights could not be placed");
        return;
    }
    const int threads = bench_threads();
    if (warm_up && run(threads).empty()) {
        state.SkipWithError("the autoencoder failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = run(threads);
        if (out.empty()) {
            state.SkipWithError("the autoencoder failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    state.counters["params_M"] = static_cast<double>(parameters) / 1e6;
    peak_rss(state);
    if (!label.empty()) {
        state.SetLabel(label);
    }
    if (bench_profile()) {
        NodeProfile profile;
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool profiled = !run(threads).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (profiled) {
            profile.print(title + ", threads " + std::to_string(threads));
        }
    }
}

// state.range(0): 0 whole, 1 stateful tiles of one latent frame.
void BM_WanDecode17x256(benchmark::State& state) {
    WanAutoencoder& m = wan_model();
    tavrin_tiling_params_t tiling{};
    tiling.temporal_tiling = state.range(0) != 0;
    tiling.extra_tiling_args = "temporal_tile_frames=1";
    const std::string label = tiling.temporal_tiling ? "stateful tiles of 1 latent frame" : "whole";
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.decode(threads, m.latent, tiling, true, false, false, true); },
        "Wan decode 5x32x32 -> 17x256x256, " + label, label);
}
BENCHMARK(BM_WanDecode17x256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WanEncode17x256(benchmark::State& state) {
    WanAutoencoder& m = wan_model();
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.encode(threads, m.video, tavrin_tiling_params_t{}, false, false); },
        "Wan encode 17x256x256", "");
}
BENCHMARK(BM_WanEncode17x256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The Hunyuan Video 1.5 autoencoder's decoder (decode-only, as a file without encoder builds it)
// with weights placed once as above.
struct HunyuanAutoencoder : RandomAutoencoder<tavrin::hunyuan::HunyuanVideoVAERunner> {
    HunyuanAutoencoder() : RandomAutoencoder(TensorStorageMap{}, "first_stage_model", true, VERSION_HUNYUAN_VIDEO) {}
    tavrin::Tensor<float> latent = normal_input({16, 16, 5, 32, 1});
};

// state.range(0): 0 whole, N > 0 stateful tiles of N latent frames (4: the default).
void BM_HunyuanDecode17x256(benchmark::State& state) {
    static HunyuanAutoencoder m;
    tavrin_tiling_params_t tiling{};
    tiling.temporal_tiling = state.range(0) != 0;
    const std::string tile_args = "temporal_tile_frames=" + std::to_string(state.range(0));
    tiling.extra_tiling_args = tile_args.c_str();
    const std::string label =
        tiling.temporal_tiling ? "stateful tiles of " + std::to_string(state.range(0)) + " latent frames" : "whole";
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.decode(threads, m.latent, tiling, true, false, false, true); },
        "Hunyuan decode 5x16x16 -> 17x256x256, " + label, label);
}
BENCHMARK(BM_HunyuanDecode17x256)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The LTX-2 autoencoder at the released layout (names and shapes from tavrin::ltx_vae::released_storage),
// weights placed once as above; the statistics are set to mean 0 and scale 1.
struct LTXAutoencoder : RandomAutoencoder<tavrin::ltx_vae::LTXVideoVAE> {
    LTXAutoencoder()
        : RandomAutoencoder(tavrin::ltx_vae::released_storage("first_stage_model", true), "first_stage_model", false,
                            VERSION_LTXAV) {
        set_weights([](const std::string& name, const ggml_tensor*) -> std::optional<float> {
            if (name == "first_stage_model.per_channel_statistics.std-of-means") {
                return 1.0f;
            }
            return std::nullopt;
        });
    }
    tavrin::Tensor<float> latent = normal_input({8, 8, 4, 128, 1});
    tavrin::Tensor<float> video = unit_input({256, 256, 25, 3, 1});
};

LTXAutoencoder& ltx_model() {
    static LTXAutoencoder m;
    return m;
}

// state.range(0): 0 whole, 1 streaming tiles of 2 latent frames with 1 of overlap.
void BM_LTXDecode25x256(benchmark::State& state) {
    LTXAutoencoder& m = ltx_model();
    tavrin_tiling_params_t tiling{};
    tiling.temporal_tiling = state.range(0) != 0;
    tiling.extra_tiling_args = "temporal_tile_frames=2,temporal_tile_overlap=1";
    const std::string label = std::string("decode 4x8x8 -> 25x256x256, ") +
                              (tiling.temporal_tiling ? "streaming tiles of 2/1" : "whole") + m.product();
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.decode(threads, m.latent, tiling, true, false, false, true); }, "LTX " + label,
        label);
}
BENCHMARK(BM_LTXDecode25x256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LTXEncode25x256(benchmark::State& state) {
    LTXAutoencoder& m = ltx_model();
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.encode(threads, m.video, tavrin_tiling_params_t{}, false, false); },
        "LTX encode 25x256x256", "encode 25x256x256" + m.product());
}
BENCHMARK(BM_LTXEncode25x256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The MiniMax-H3 autoencoder at the released layout (tavrin::minimax_h3_vae::released_storage, F16 weights),
// weights placed once as above, then norm gains 1 and layer scales 0.1 so that every block acts.
struct MiniMaxAutoencoder : RandomAutoencoder<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner> {
    MiniMaxAutoencoder()
        : RandomAutoencoder(tavrin::minimax_h3_vae::released_storage("first_stage_model"), "first_stage_model") {
        set_weights([](const std::string& name, const ggml_tensor* t) -> std::optional<float> {
            if (ggml_n_dims(t) == 1 && ends_with(name, "weight")) {
                return 1.0f;
            }
            if (ends_with(name, "scale1") || ends_with(name, "scale2")) {
                return 0.1f;
            }
            return std::nullopt;
        });
        vae.set_flash_attention_enabled(true);
    }
    tavrin::Tensor<float> latent = normal_input({16, 16, 7, 24, 1});
    tavrin::Tensor<float> video = unit_input({256, 256, 17, 3, 1});
};

MiniMaxAutoencoder& minimax_model() {
    static MiniMaxAutoencoder m;
    return m;
}

void BM_MiniMaxDecode7x256(benchmark::State& state) {
    MiniMaxAutoencoder& m = minimax_model();
    const std::string label = "decode 7x16x16 -> 22x256x256" + m.product();
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) {
            return m.vae.decode(threads, m.latent, tavrin_tiling_params_t{}, true, false, false, true);
        },
        "MiniMax-H3 " + label, label);
}
BENCHMARK(BM_MiniMaxDecode7x256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MiniMaxEncode17x256(benchmark::State& state) {
    MiniMaxAutoencoder& m = minimax_model();
    const std::string label = "encode 17x256x256" + m.product();
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.encode(threads, m.video, tavrin_tiling_params_t{}, false, false); },
        "MiniMax-H3 " + label, label);
}
BENCHMARK(BM_MiniMaxEncode17x256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The Mage autoencoder at the released layout (tavrin::mage_vae::released_storage, F16 weights), weights
// placed once as above, then every LayerNorm gain 1. Each case times one call after a warm-up
// call (as its PyTorch peer does), so the compute buffers are already made.
struct MageAutoencoder : RandomAutoencoder<tavrin::mage_vae::MageVAERunner> {
    MageAutoencoder()
        : RandomAutoencoder(tavrin::mage_vae::released_storage("first_stage_model"), "first_stage_model") {
        set_weights([](const std::string& name, const ggml_tensor* t) -> std::optional<float> {
            if (ggml_n_dims(t) == 1 && ends_with(name, "weight")) {
                return 1.0f;
            }
            return std::nullopt;
        });
        vae.set_flash_attention_enabled(true);
    }
    tavrin::Tensor<float> latent = normal_input({64, 64, 128, 1});
    tavrin::Tensor<float> image = unit_input({1024, 1024, 3, 1});
};

MageAutoencoder& mage_model() {
    static MageAutoencoder m;
    return m;
}

// state.range(0): 0 whole, 1 tiles of 512x512 pixels at overlap 0.25.
tavrin_tiling_params_t mage_tiling(benchmark::State& state) {
    tavrin_tiling_params_t tiling{};
    tiling.enabled = state.range(0) != 0;
    tiling.tile_size_w = tiling.tile_size_h = 512;
    tiling.target_overlap = 0.25f;
    return tiling;
}

void BM_MageDecode1024(benchmark::State& state) {
    MageAutoencoder& m = mage_model();
    const tavrin_tiling_params_t tiling = mage_tiling(state);
    const std::string label = std::string("decode 64x64 -> 1024x1024, ") + (tiling.enabled ? "tiled 512px" : "whole");
    time_autoencoder(
        state, m.ok, m.parameters,
        [&](int threads) { return m.vae.decode(threads, m.latent, tiling, false, false, false, true); },
        "Mage " + label, label, true);
}
BENCHMARK(BM_MageDecode1024)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MageEncode1024(benchmark::State& state) {
    MageAutoencoder& m = mage_model();
    const tavrin_tiling_params_t tiling = mage_tiling(state);
    const std::string label = std::string("encode 1024x1024, ") + (tiling.enabled ? "tiled 512px" : "whole");
    time_autoencoder(
        state, m.ok, m.parameters, [&](int threads) { return m.vae.encode(threads, m.image, tiling, false, false); },
        "Mage " + label, label, true);
}
BENCHMARK(BM_MageEncode1024)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
