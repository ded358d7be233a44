// The LTX latent upsampler at its published size (LTX-2's x2 spatial upsampler: 128 latent
// channels, mid 1024, 4 residual blocks per stage, about 0.5 G parameters, random F16 convolution
// weights) upsampling a [32, 24, 9, 128] latent (a 1024 x 768, 65-frame video) to [64, 48, 9, 128]
// on the CPU backend, through LatentUpsamplerRunner::compute as the video pipeline calls it (graph
// built, buffers allocated and released on every call; one call before the timed one reads nothing
// new but warms the caches). The same work in PyTorch: bench/upscaler/torch_ltx_upsampler_reference.py;
// `TAVRIN_BENCH_MODEL=ltx bench/upscaler/compare_upscaler.sh` runs both at one thread count
// (TAVRIN_BENCH_THREADS, default 4) in interleaved rounds. TAVRIN_BENCH_PROFILE=1 prints the time
// of one more call by operation, by node shape and by stage; TAVRIN_BENCH_ISA=avx2 narrows the
// kernels to AVX2; TAVRIN_BENCH_CPU_PRODUCT=bf16 builds the convolutions for the BF16 product.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../model/node_profile.h"
#include "common/bench_isa.h"
#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "tavrin.h"

namespace {

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;

constexpr const char* kPrefix = "ltx_latent_upsampler";

// The names and shapes (ggml order, five dimensions stored as four) of the published x2 spatial
// upsampler, as the loader's catalog holds them.
TensorStorageMap published_layout() {
    const int64_t in = 128, mid = 1024;
    TensorStorageMap map;
    const auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name = std::string(kPrefix) + "." + name;
        ts.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        map[ts.name] = ts;
    };
    const auto conv3 = [&](const std::string& n, int64_t ci, int64_t co) {
        add(n + ".weight", {3, 3, 3, ci * co});
        add(n + ".bias", {co});
    };
    const auto norm = [&](const std::string& n) {
        add(n + ".weight", {mid});
        add(n + ".bias", {mid});
    };
    const auto block = [&](const std::string& n) {
        conv3(n + ".conv1", mid, mid);
        norm(n + ".norm1");
        conv3(n + ".conv2", mid, mid);
        norm(n + ".norm2");
    };
    conv3("initial_conv", in, mid);
    norm("initial_norm");
    for (int i = 0; i < 4; ++i) {
        block("res_blocks." + std::to_string(i));
        block("post_upsample_res_blocks." + std::to_string(i));
    }
    add("upsampler.conv.weight", {3, 3, mid, 4 * mid});
    add("upsampler.conv.bias", {4 * mid});
    conv3("final_conv", mid, in);
    return map;
}

struct Upsampler {
    Upsampler()
        : backend(ggml_backend_cpu_init()),
          manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(backend.get(), published_layout(), kPrefix, manager) {
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        ok = runner.has_network() && manager->add_params(all, backend.get());
        // Normal weights scaled by 1/sqrt(fan-in), norm gains 1, biases 0.
        std::mt19937 gen(1);
        std::normal_distribution<float> normal;
        for (const auto& [name, t] : params) {
            if (!ok) {
                break;
            }
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            if (ggml_n_dims(t) == 1) {
                std::fill(v.begin(), v.end(),
                          name.ends_with("norm1.weight") || name.ends_with("norm2.weight") ||
                                  name.ends_with("initial_norm.weight")
                              ? 1.0f
                              : 0.0f);
            } else {
                const int64_t out = name.find("upsampler.conv") != std::string::npos ? t->ne[3]
                                    : name.find("initial_conv") != std::string::npos ? 1024
                                    : name.find("final_conv") != std::string::npos   ? 128
                                                                                     : 1024;
                const double fan_in = static_cast<double>(ggml_nelements(t)) / static_cast<double>(out);
                const float scale = static_cast<float>(1.0 / std::sqrt(fan_in));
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
            parameters += ggml_nelements(t);
        }
        runner.set_cpu_product(tavrin_bench::bench_cpu_product());
        latent = tavrin::Tensor<float>({32, 24, 9, 128, 1});
        for (float& x : latent.values()) {
            x = normal(gen);
        }
    }

    ggml_backend_ptr backend;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    tavrin::ltxv_upsampler::LatentUpsamplerRunner runner;
    tavrin::Tensor<float> latent;
    bool ok = false;
    int64_t parameters = 0;
};

void BM_LTXUpsample32x24x9(benchmark::State& state) {
    static Upsampler m;
    if (!m.ok) {
        state.SkipWithError("the upsampler could not be built");
        return;
    }
    const int threads = bench_threads();
    if (m.runner.compute(threads, m.latent).empty()) {
        state.SkipWithError("the upsampler failed");
        return;
    }
    for (auto _ : state) {
        tavrin::Tensor<float> out = m.runner.compute(threads, m.latent);
        if (out.empty()) {
            state.SkipWithError("the upsampler failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    state.counters["params_M"] = static_cast<double>(m.parameters) / 1e6;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetLabel(std::string("[32,24,9,128] -> [64,48,9,128], ") + tavrin_cpu_isa_name(tavrin_cpu_active_isa()) +
                   (m.runner.block_settings().cpu_product == TAVRIN_CPU_PRODUCT_BF16 ? ", bf16 product" : ""));
    if (bench_profile()) {
        tavrin_bench::GroupProfile profile;
        tavrin_set_backend_eval_callback(&tavrin_bench::GroupProfile::callback, &profile);
        const bool ok = !m.runner.compute(threads, m.latent).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.nodes.print("LTX latent upsampler 32x24x9, threads " + std::to_string(threads));
            std::printf("  -- by stage\n");
            for (const char* stage :
                 {"ltx_latent_upsampler.initial", "ltx_latent_upsampler.res_blocks.", "ltx_latent_upsampler.spatial_up",
                  "ltx_latent_upsampler.post_blocks.", "ltx_latent_upsampler.final"}) {
                std::printf("  %9.1f ms  %s\n", profile.group(stage), stage);
            }
        }
    }
}
BENCHMARK(BM_LTXUpsample32x24x9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
