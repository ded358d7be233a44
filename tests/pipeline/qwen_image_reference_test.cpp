// Qwen Image end to end through the real text path (qwen_image_reference.h): the tiny Qwen2.5-VL
// text model of the conditioner's fixtures, through new_tavrin_ctx and generate_image, against
// diffusers' QwenImagePipeline encoding the same prompt itself with the same sigmas and seed
// (tools/models/make_qwen_image_references.py). A prompt with one word changed gives an image below
// the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "qwen_image_reference.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

using qwen_image_reference::open_context;
using qwen_image_reference::RunFiles;
using tiny_reference::draw_64;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

TEST(QwenImageReference, TextEncoderMatchesTheQwenImagePipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files("qwen_image_transformer.manifest.json.gz");
    std::shared_ptr<RecordingWanVAE> vae;
    tavrin_ctx_t* ctx = open_context(files, "qwen25vl", vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Qwen Image");  // detected from the transformer's names

    const std::string prompt = "A coffee shop entrance features a chalkboard sign reading \"Qwen Coffee $2 per cup\".";
    const std::vector<uint8_t> got = draw_64(ctx, prompt);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other =
        draw_64(ctx, "A coffee shop entrance features a chalkboard text reading \"Qwen Coffee $2 per cup\".");
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    // The tiny model's large text keys and values (so that one word moves the image 10 dB past the
    // bound) also carry the F16-rounded attention inputs further: the final latent measured 9.1e-4
    // of its range (3.2e-4 with the smaller ones), hence 2e-3.
    tiny_reference::expect_text_reference("qwen image", final_latent, got, other,
                                          refimg::read_file(kFixtures + "qwen_image_text.npz"), 2e-3f, 30.0);
}

}  // namespace
