// The full-size CLIP vision tower (ViT-H/14: 1280 wide, 32 layers, projection 1024; the
// IP-Adapter image encoder) against transformers' CLIPVisionModelWithProjection on the same
// save_pretrained folder: hidden states and pooled projections for the clip skips the callers use,
// for a batch of two preprocessed images. The random encoder comes from
// tools/models/make_sd_models.py --full --models ip_adapter, the reference from
// tools/models/make_slow_extension_references.py --only clip_vision; skipped when either is
// missing. Models live under $TAVRIN_REFMODELS (default /tmp/tavrin-models).
//
// Tolerance: with the encoder widened to F32 the largest difference stays within 1e-4 of the
// reference's range; the published F16 file gets a bound that allows for F16 activations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/clip_vision.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

constexpr int kThreads = 4;
// Relative to the reference's range. The F16 file's products round the activations to F16 too
// (ggml's F16 kernels, the patch convolution's im2col included): measured 1.8e-4 to 2.1e-4 there,
// 4e-7 to 6e-7 with the F32 copy.
constexpr double kTolerance = 1e-4;
constexpr double kF16Tolerance = 5e-4;

double range_of(const std::vector<float>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (double)*hi - (double)*lo;
}

// One encoder file against the reference: every clip skip, hidden states and pooled projections.
void expect_matches(const std::filesystem::path& encoder, const test::FixtureFile& ref, double tolerance) {
    const test::FixtureTensor pixels_ref = ref.get("pixels");
    const Tensor<float> pixels(pixels_ref.ne, pixels_ref.values);  // [224, 224, 3, 2]
    ModelFiles files;
    ASSERT_TRUE(files.add(encoder.string(), "clip_vision.", VERSION_SD1));
    ggml_backend_ptr cpu = cpu_backend();
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    FrozenCLIPVisionEmbedder runner(cpu.get(), files.catalog, manager, CLIPVisionConfig::for_kind(1));
    ASSERT_TRUE(runner.valid()) << runner.error();
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    place_and_load(*manager, cpu.get(), files, tensors);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // clip skip -> the hidden state it selects: the last layer for c <= 1, else layer 33 - c.
    struct Case {
        int clip_skip;
        int state;
    };
    for (const Case c : {Case{-1, 32}, Case{1, 32}, Case{2, 31}, Case{3, 30}}) {
        SCOPED_TRACE("clip skip " + std::to_string(c.clip_skip));
        for (const bool pooled : {false, true}) {
            const test::FixtureTensor want = ref.get((pooled ? "pooled." : "hidden.") + std::to_string(c.state));
            const Tensor<float> got = runner.compute(kThreads, pixels, pooled, c.clip_skip);
            ASSERT_EQ(got.shape(), want.ne);
            const double range = range_of(want.values);
            const Error e = compare(got.values(), want.values);
            std::printf("%s, clip skip %d, %s: largest difference %.3g of range %.3g (%.2e relative)\n",
                        encoder.filename().c_str(), c.clip_skip, pooled ? "pooled projection" : "hidden states",
                        e.max_abs, range, e.max_abs / range);
            EXPECT_LE(e.max_abs, tolerance * range) << (pooled ? "pooled" : "hidden");
        }
    }
}

TEST(ClipVisionFullSize, ViTH14MatchesTransformersForEveryClipSkip) {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    const std::filesystem::path dir =
        std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/ip_adapter";
    const std::filesystem::path published = dir / "models/image_encoder/model.safetensors";
    const std::filesystem::path wide = dir / "ref/image_encoder_f32.safetensors";
    const std::filesystem::path reference = dir / "ref/clip_vision.safetensors";
    if (!std::filesystem::exists(published) || !std::filesystem::exists(wide) || !std::filesystem::exists(reference)) {
        GTEST_SKIP() << "no encoder or reference under " << dir
                     << " (tools/models/make_slow_extension_references.py --only clip_vision makes it)";
    }
    const test::FixtureFile ref(reference.string());
    {
        SCOPED_TRACE("F32 copy");
        expect_matches(wide, ref, kTolerance);
    }
    {
        SCOPED_TRACE("published F16 file");
        expect_matches(published, ref, kF16Tolerance);
    }
}

}  // namespace
