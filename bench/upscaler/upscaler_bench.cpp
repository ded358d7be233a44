// 4x upscaling of a 256 x 256 RGB image with full-size random-weight networks: ESRGAN (23 RRDB
// blocks, 64 features, growth 32) and MoSR (24 gated blocks, dim 64), untiled and in tiles of 128,
// through the upscaler engine on the CPU backend. The model files are written at start-up into a
// temporary directory (random F16 weights, fixed seed). The same work in PyTorch (spandrel's
// networks): bench/upscaler/torch_upscaler_reference.py; bench/upscaler/compare_upscaler.sh runs
// both at one thread count (TAVRIN_BENCH_THREADS, default 4). TAVRIN_BENCH_PROFILE=1 prints, per
// configuration, the time of one upscale by operation and the slowest node shapes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/bench_threads.h"
#include "../model/node_profile.h"
#include "ggml.h"
#include "tavrin.h"
#include "upscaler.h"

namespace {

namespace fs = std::filesystem;

using tavrin_bench::bench_profile;
using tavrin_bench::bench_threads;
using tavrin_bench::NodeProfile;

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Shapes are stored outermost dimension first, as PyTorch and safetensors write them, so a 3 to 64
// convolution with k = 3 becomes {64, 3, 3, 3} plus a bias of 64. The order of the list is also
// the order of the tensors in the written file.
void add_conv(Shapes& t, const std::string& name, int64_t in, int64_t out, int64_t k = 3) {
    t.push_back({name + ".weight", {out, in, k, k}});
    t.push_back({name + ".bias", {out}});
}

// The body holds 23 x 3 x 5 = 345 convolutions, to which the head, the four 64-channel layers and
// the last layer add six.
Shapes esrgan_shapes() {
    Shapes t;
    add_conv(t, "conv_first", 3, 64);
    for (int i = 0; i < 23; ++i) {
        for (int k = 1; k <= 3; ++k) {
            for (int j = 1; j <= 5; ++j) {
                // Each convolution of a dense block reads the block's 64 channels plus the 32 that
                // every earlier one added: 64, 96, 128, 160, 192 for j = 1 to 5. The fifth goes
                // back to 64 so that its result can be added to the block's input.
                add_conv(t, "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j),
                         64 + (j - 1) * 32, j == 5 ? 64 : 32);
            }
        }
    }
    for (const char* name : {"conv_body", "conv_up1", "conv_up2", "conv_hr"}) {
        add_conv(t, name, 64, 64);
    }
    add_conv(t, "conv_last", 64, 3);
    return t;
}

// Tensor names carry the position of a layer in its sequence, so the numbers must match the
// network's layout and not merely be distinct.
Shapes mosr_shapes() {
    const int n = 24, dim = 64, hidden = 96;
    Shapes t;
    add_conv(t, "gblocks.0", 3, dim);
    for (int i = 1; i <= n; ++i) {
        const std::string b = "gblocks." + std::to_string(i);
        t.push_back({b + ".norm.weight", {dim}});
        t.push_back({b + ".norm.bias", {dim}});
        // fc1 yields 2 x 96 = 192 channels while fc2 below reads only 96.
        add_conv(t, b + ".fc1", dim, 2 * hidden);
        // A depthwise 7 x 7 kernel has one input channel per group, hence the 1 in second place;
        // add_conv would write it as a full 64 x 64 convolution.
        t.push_back({b + ".conv.weight", {dim, 1, 7, 7}});
        t.push_back({b + ".conv.bias", {dim}});
        add_conv(t, b + ".fc2", hidden, dim);
    }
    // The indices advance by two because the positions between these convolutions hold no tensors.
    add_conv(t, "gblocks." + std::to_string(n + 1), dim, 2 * dim);
    add_conv(t, "gblocks." + std::to_string(n + 3), 2 * dim, dim);
    add_conv(t, "gblocks." + std::to_string(n + 5), dim, dim, 1);
    add_conv(t, "shortcut.block.0", 3, dim);
    add_conv(t, "shortcut.block.2", dim, dim);
    add_conv(t, "shortcut.conv11", 3, dim, 1);
    // 48 = 3 x 4 x 4: one RGB pixel for each cell of the 4 x 4 square that an input pixel grows
    // into.
    add_conv(t, "upsampler.0", dim, 48);
    return t;
}

// Random F16 weights (small, so activations stay finite through the deep stacks).
std::string write_model(const std::string& name, const Shapes& shapes) {
    const fs::path path = fs::temp_directory_path() / ("tavrin_bench_" + name + ".safetensors");
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    for (const auto& [tensor, shape] : shapes) {
        int64_t count = 1;
        for (int64_t d : shape) {
            count *= d;
        }
        const size_t begin = data.size();
        for (int64_t i = 0; i < count; ++i) {
            // Norm gains are exactly 1 and draw nothing from the generator; norm biases do not
            // match the name test and get random values like the other weights.
            const ggml_fp16_t h = ggml_fp32_to_fp16(tensor.find("norm.weight") != std::string::npos ? 1.0f : dist(gen));
            data.append(reinterpret_cast<const char*>(&h), 2);
        }
        // Offsets are a half-open byte range counted from the end of the header, so they are known
        // before the header's own length is. The first ESRGAN tensor has 64 x 3 x 3 x 3 = 1728
        // values and gets [0, 3456].
        header[tensor] = {{"dtype", "F16"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    }
    const std::string text = header.dump();
    // A safetensors file starts with the header length as eight little-endian bytes, then the
    // JSON, then the data. The integer's memory is written as it is, which needs a little-endian
    // host.
    const uint64_t size = text.size();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&size), 8);
    out << text << data;
    return path.string();
}

// Writes each model once per process, since the tiled and untiled runs share it. Any name but
// "esrgan" gets the MoSR layout. The returned reference stays valid because inserting into a
// std::map does not move its elements.
const std::string& model_path(const std::string& arch) {
    static std::map<std::string, std::string> paths;
    auto it = paths.find(arch);
    if (it == paths.end()) {
        it = paths.emplace(arch, write_model(arch, arch == "esrgan" ? esrgan_shapes() : mosr_shapes())).first;
    }
    return it->second;
}

void BM_Upscale(benchmark::State& state, const std::string& arch, int tile) {
    UpscalerGGML upscaler(bench_threads(), false, tile);
    if (!upscaler.load_from_file(model_path(arch), bench_threads())) {
        state.SkipWithError("model did not load");
        return;
    }
    tavrin::Tensor<float> x({256, 256, 3, 1});
    // The seed is fixed, so every configuration upscales the same image.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float& v : x.values()) {
        v = dist(gen);
    }
    // The first call also reads the weights; keep it out of the figures.
    if (upscaler.upscale_tensor(x).empty()) {
        state.SkipWithError("upscale failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(upscaler.upscale_tensor(x).data());
    }
    state.counters["threads"] = bench_threads();
    if (bench_profile()) {
        NodeProfile profile;
        // The callback is installed for one extra call outside the timed loop, and removed before
        // `profile`, whose address it holds, goes out of scope.
        tavrin_set_backend_eval_callback(&NodeProfile::callback, &profile);
        const bool ok = !upscaler.upscale_tensor(x).empty();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        if (ok) {
            profile.print(arch + (tile > 0 ? ", tile " + std::to_string(tile) : ", untiled") + ", threads " +
                          std::to_string(bench_threads()));
        }
    }
}

// One iteration is one whole upscale. Real time is used because the work is spread over several
// threads, whose CPU time would not show how long a caller waits.
BENCHMARK_CAPTURE(BM_Upscale, esrgan_x4_256_untiled, std::string("esrgan"), 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Upscale, esrgan_x4_256_tile128, std::string("esrgan"), 128)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Upscale, mosr_x4_256_untiled, std::string("mosr"), 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Upscale, mosr_x4_256_tile128, std::string("mosr"), 128)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
