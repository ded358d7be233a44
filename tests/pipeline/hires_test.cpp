// The enlargement of the high-resolution pass on its own: the six latent resamplers against
// torch.nn.functional.interpolate (committed fixture of tools/fixtures/make_hires_fixtures.py),
// the pixel modes through a scripted autoencoder (closed forms: clamping, nearest copies), the
// upscaler-network mode against its own parts, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "core/tensor/tensor_numeric.h"
#include "engine_fakes.h"
#include "pipeline/image_hires.h"
#include "upscaler.h"

namespace {

using tavrin::Tensor;
using tavrin::pipeline::apply_hires_fix;
using tavrin::pipeline::GenerationRequest;
using tavrin_test::LogCapture;

// The fixture is built anew for each test, so an autoencoder, version or cancel flag set on the
// engine in one test does not carry over into the next.
class HiresFix : public ::testing::Test {
protected:
    void SetUp() override {
        engine.set_version(VERSION_SD1);
        tavrin_img_gen_params_init(&p);
        p.width = 64;
        p.height = 128;
    }

    // A request of the engine tests' size (latent 8 x 16) with the given upscaler and target.
    GenerationRequest request(tavrin_hires_upscaler_t upscaler, int target_w, int target_h) {
        // The request is built from the engine and the 64 x 128 parameters; the hires fields are
        // then written over it, so the upscaler and target come from the arguments whatever the
        // parameters hold.
        GenerationRequest r(&engine, &p);
        r.hires.enabled = true;
        r.hires.upscaler = upscaler;
        r.hires.target_width = target_w;
        r.hires.target_height = target_h;
        return r;
    }

    TavrinGGML engine;
    tavrin_img_gen_params_t p{};
};

// Reads a named fixture entry as a tensor of at least four dimensions, because the shapes it is
// compared with have four and a shape check does not ignore trailing ones.
Tensor<float> fixture_tensor(const test::FixtureFile& file, const std::string& name) {
    const test::FixtureTensor t = file.get(name);
    std::vector<int64_t> shape = t.ne;
    // Appending ones leaves the element count and order alone: {16, 24, 2} becomes {16, 24, 2, 1}.
    // A shape that already has four or more dimensions passes through unchanged.
    while (shape.size() < 4) {
        shape.push_back(1);
    }
    return Tensor<float>(shape, t.values);
}

TEST_F(HiresFix, LatentModesMatchTorchInterpolate) {
    const test::FixtureFile file("pipeline/hires_latent_modes.safetensors");
    const Tensor<float> input = fixture_tensor(file, "input");
    ASSERT_EQ(input.shape(), (tavrin::Shape{8, 16, 2, 1}));
    struct Mode {
        tavrin_hires_upscaler_t upscaler;
        const char* key;
    };
    // Each key is the first half of a fixture entry name, completed by a target's suffix, as in
    // "bicubic:up"; a key paired with the wrong mode would compare two different filters.
    const Mode modes[] = {
        {TAVRIN_HIRES_UPSCALER_LATENT, "latent"},
        {TAVRIN_HIRES_UPSCALER_LATENT_NEAREST, "nearest"},
        {TAVRIN_HIRES_UPSCALER_LATENT_NEAREST_EXACT, "nearest_exact"},
        {TAVRIN_HIRES_UPSCALER_LATENT_ANTIALIASED, "antialiased"},
        {TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC, "bicubic"},
        {TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED, "bicubic_antialiased"},
    };
    // Enlarged to 128 x 192 pixels (latent 16 x 24) and reduced to 64 x 64 (latent 8 x 8), where
    // antialiasing changes the result.
    const struct {
        const char* suffix;
        int w, h;
    } targets[] = {{":up", 128, 192}, {":down", 64, 64}};
    for (const Mode& m : modes) {
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(m.key) + t.suffix);
            GenerationRequest r = request(m.upscaler, t.w, t.h);
            // The targets are in pixels and the fixtures in latent cells, so the expected sizes
            // hold only at a factor of 8: 128 x 192 becomes 16 x 24. The log line below divides by
            // the same 8.
            ASSERT_EQ(r.vae_scale_factor, 8);
            // A new capture for every run keeps the line of an earlier mode or target from
            // satisfying this run's check.
            LogCapture log;
            const Tensor<float> got = apply_hires_fix(&engine, input, r, nullptr);
            const Tensor<float> want = fixture_tensor(file, std::string(m.key) + t.suffix);
            // This has to stop the test on a mismatch, since the loop below indexes the result by
            // the reference's element count.
            ASSERT_EQ(got.shape(), want.shape());
            for (int64_t i = 0; i < want.numel(); ++i) {
                ASSERT_NEAR(got.data()[i], want.data()[i], 2e-5f) << i;
            }
            const std::string line = std::string("hires ") + tavrin_hires_upscaler_name(m.upscaler) +
                                     " upscale 8x16 -> " + std::to_string(t.w / 8) + "x" + std::to_string(t.h / 8);
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, line.c_str())) << line;
        }
    }
}

// The scripted autoencoder decodes to 4 x the latent (same grid) and encodes to 0.5 x the image.
TEST_F(HiresFix, PixelModesDecodeResizeAndEncode) {
    engine.runners().set_vae(std::make_shared<ScriptedVAE>(VERSION_SD1));
    {
        // Lanczos: decoded values of 2 are clamped to 1 before the encode.
        const Tensor<float> latent = Tensor<float>::filled({8, 16, 4, 1}, 0.5f);
        // 0.5 decodes to 2, is clamped to 1 and encodes to 0.5; without the clamp the result would
        // be 1. The scripted autoencoder keeps the grid, so the output has the target's pixel
        // size, 64 x 128, and not an eighth of it.
        const Tensor<float> x =
            apply_hires_fix(&engine, latent, request(TAVRIN_HIRES_UPSCALER_LANCZOS, 64, 128), nullptr);
        ASSERT_EQ(x.shape(), (tavrin::Shape{64, 128, 4, 1}));
        for (float v : x.values()) {
            ASSERT_FLOAT_EQ(v, 0.5f);
        }
    }
    {
        // Nearest to twice the size: every value is copied to a 2 x 2 block.
        Tensor<float> latent({8, 16, 4, 1});
        for (int64_t i = 0; i < latent.numel(); ++i) {
            // The largest value is 0.199, which decodes to 0.796, so clamping to 1 cannot alter
            // this case and only the copying is tested.
            latent.data()[i] = 0.001f * static_cast<float>(i % 200);
        }
        const Tensor<float> x =
            apply_hires_fix(&engine, latent, request(TAVRIN_HIRES_UPSCALER_NEAREST, 16, 32), nullptr);
        ASSERT_EQ(x.shape(), (tavrin::Shape{16, 32, 4, 1}));
        for (int64_t c = 0; c < 4; ++c) {
            for (int64_t y = 0; y < 32; ++y) {
                for (int64_t i = 0; i < 16; ++i) {
                    // The factor 2 is the decode's 4 times the encode's 0.5, and halving y and i
                    // finds the source cell. For c = 1, y = 5, i = 3 the source index is (16 + 2)
                    // * 8 + 1 = 145, so 0.145 gives 0.29 at output index 595.
                    const float want = 2.0f * latent.data()[(c * 16 + y / 2) * 8 + i / 2];
                    ASSERT_NEAR(x.data()[(c * 32 + y) * 16 + i], want, 1e-6f) << c << " " << y << " " << i;
                }
            }
        }
    }
}

// A 4x network on an 8 x 16 image gives 32 x 64, brought to the 16 x 32 target by nearest
// sampling, and its values are not clamped.
TEST_F(HiresFix, ModelModeTakesTheNetworkThenNearestToTheTarget) {
    engine.runners().set_vae(std::make_shared<ScriptedVAE>(VERSION_SD1));
    UpscalerGGML upscaler(1, false, 0);
    ASSERT_TRUE(upscaler.load_from_file(std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/mosr_x4.safetensors", 1));
    // The scripted decode keeps the channel count, so three latent channels give the network a
    // three-channel image.
    Tensor<float> latent({8, 16, 3, 1});
    for (int64_t i = 0; i < latent.numel(); ++i) {
        latent.data()[i] = 0.25f * std::sin(0.37f * static_cast<float>(i));
    }
    GenerationRequest r = request(TAVRIN_HIRES_UPSCALER_MODEL, 16, 32);
    const Tensor<float> x = apply_hires_fix(&engine, latent, r, &upscaler);
    ASSERT_EQ(x.shape(), (tavrin::Shape{16, 32, 3, 1}));

    // Repeats the scripted decode by hand, so that the network gets the same input here as inside
    // the call and its output can serve as the reference.
    Tensor<float> decoded = latent;
    decoded *= 4.0f;
    const Tensor<float> big = upscaler.upscale_tensor(decoded);
    ASSERT_EQ(big.shape(), (tavrin::Shape{32, 64, 3, 1}));
    bool outside = false;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 32; ++y) {
            for (int64_t i = 0; i < 16; ++i) {
                // Nearest sampling from 32 x 64 to 16 x 32 takes the even columns and rows. For c
                // = 1, y = 3, i = 5 it reads index (64 + 6) * 32 + 10 = 2250 and compares half of
                // it, the encode's factor, with output index 565.
                const float v = big.data()[(c * 64 + 2 * y) * 32 + 2 * i];
                // Only sampled values count: one outside the range that the sampling drops would
                // not show in the output.
                outside = outside || v < 0.0f || v > 1.0f;
                ASSERT_NEAR(x.data()[(c * 32 + y) * 16 + i], 0.5f * v, 1e-5f) << c << " " << y << " " << i;
            }
        }
    }
    EXPECT_TRUE(outside) << "the network output should leave [0, 1] for the clamping check to mean anything";
}

TEST_F(HiresFix, RefusalsAreLoggedAndEmpty) {
    const Tensor<float> latent = Tensor<float>::filled({8, 16, 4, 1}, 0.1f);
    // A non-null upscaler with no network loaded gets past the null check, so its row reaches the
    // failure of the upscale itself.
    UpscalerGGML unloaded(1, false, 0);
    struct Case {
        tavrin_hires_upscaler_t upscaler;
        Tensor<float> latent;
        bool with_vae;
        bool cancel;
        UpscalerGGML* upscaler_object;
        const char* message;
    };
    // A row sets up one reason to refuse. The value 12 has no name to expect, so its message stops
    // before the name; the five-dimensional latent holds four frames, and the one-dimensional one
    // has no height.
    const Case cases[] = {
        {TAVRIN_HIRES_UPSCALER_LATENT, latent, false, true, nullptr, "cancelling hires latent upscale"},
        {TAVRIN_HIRES_UPSCALER_NONE, latent, true, false, nullptr, "unsupported hires upscaler 'None'"},
        {static_cast<tavrin_hires_upscaler_t>(12), latent, true, false, nullptr, "unsupported hires upscaler"},
        {TAVRIN_HIRES_UPSCALER_MODEL, latent, true, false, nullptr, "hires model upscaler context is null"},
        {TAVRIN_HIRES_UPSCALER_MODEL, latent, true, false, &unloaded, "hires model upscale failed"},
        {TAVRIN_HIRES_UPSCALER_LANCZOS, latent, false, false, nullptr,
         "decode_first_stage failed before hires Lanczos upscale"},
        {TAVRIN_HIRES_UPSCALER_NEAREST, Tensor<float>({8, 16, 2, 4, 1}), true, false, nullptr,
         "hires Nearest upscale needs a single-image latent"},
        {TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC, Tensor<float>({8}), false, false, nullptr,
         "latent has invalid shape for hires upscale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The rows share one engine, so both the autoencoder and the cancel flag are set every
        // time; otherwise the first row's cancel would still be raised for the rows after it.
        engine.runners().set_vae(c.with_vae ? std::make_shared<ScriptedVAE>(VERSION_SD1) : nullptr);
        engine.set_cancel_flag(c.cancel ? TAVRIN_CANCEL_ALL : TAVRIN_CANCEL_NOT_REQUESTED);
        LogCapture log;
        EXPECT_TRUE(apply_hires_fix(&engine, c.latent, request(c.upscaler, 64, 128), c.upscaler_object).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message));
    }
    // A cancel between decode and encode stops before the encode.
    auto vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
    // Raising the flag inside the decode puts the cancel after the decode has begun, and returning
    // a valid image leaves the cancel as the only reason to stop.
    vae->decode_result = [this](const Tensor<float>& z, const tavrin_tiling_params_t&, ScriptedVAE*) {
        engine.set_cancel_flag(TAVRIN_CANCEL_ALL);
        return z;
    };
    engine.runners().set_vae(vae);
    // The flag starts cleared, so the cancel can come only from the decode hook. The message
    // expected below says "image" where the latent modes' says "latent", which tells the two paths
    // apart.
    engine.set_cancel_flag(TAVRIN_CANCEL_NOT_REQUESTED);
    LogCapture log;
    EXPECT_TRUE(apply_hires_fix(&engine, latent, request(TAVRIN_HIRES_UPSCALER_NEAREST, 64, 128), nullptr).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cancelling hires image upscale"));
}

}  // namespace
