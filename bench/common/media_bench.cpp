// Encoding a 1024x1024 RGB result as PNG (zlib level 1) and JPEG (quality 90), and decoding a PNG
// upload, single-threaded. pillow_reference.py times Pillow on the same image and settings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/media_io.h"

namespace {

// Times three image conversions on one synthetic picture and reports throughput in raw pixel
// bytes. test_image builds the same pixels on each call, so the two encoders and the decoder work
// on equal content. The pixels, and for decoding the compressed PNG too, are made before the
// timing loop, which leaves only the codec calls and their cleanup in the measurement.
constexpr int kSide = 1024;

// A smooth gradient with a little deterministic noise, like a generated image.
std::vector<uint8_t> test_image() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide * 3);
    uint32_t state = 1;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Unsigned arithmetic wraps modulo 2^32; the top three bits, taken below, give
                // noise from 0 to 7.
                state = state * 1664525u + 1013904223u;
                const int v = (x * (c + 1) + y * (3 - c)) / 8 + static_cast<int>(state >> 29);
                // The far corner reaches 4092 / 8 = 511 before noise, so the mask wraps the ramp
                // from 255 back to 0.
                pixels[(static_cast<size_t>(y) * kSide + x) * 3 + c] = static_cast<uint8_t>(v & 0xFF);
            }
        }
    }
    return pixels;
}

void BM_EncodePng(benchmark::State& state) {
    const std::vector<uint8_t> pixels = test_image();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), kSide, kSide, 3, "parameters", 0).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    // The rate counts the 1024 * 1024 * 3 = 3145728 input bytes per iteration, not the size of the
    // file.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

void BM_EncodeJpeg(benchmark::State& state) {
    const std::vector<uint8_t> pixels = test_image();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode_image_to_vector(EncodedImageFormat::JPEG, pixels.data(), kSide, kSide, 3, "parameters",
                                       static_cast<int>(state.range(0)))
                    .size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

void BM_DecodePng(benchmark::State& state) {
    const std::vector<uint8_t> pixels = test_image();
    const std::vector<uint8_t> png =
        encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), kSide, kSide, 3, "", 0);
    for (auto _ : state) {
        int w = 0, h = 0, c = 0;
        uint8_t* out = load_image_from_memory(reinterpret_cast<const char*>(png.data()), png.size(), w, h, c, 0, 0, 3);
        benchmark::DoNotOptimize(out);
        // The caller owns the decoded pixels; without this free every iteration would keep about 3
        // MiB.
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

}  // namespace

BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg)->Arg(90)->Arg(95)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);
