// Qwen Image edit end to end (text_path_reference.h): one reference, seen by the vision tower of the
// tiny Qwen2.5-VL of the conditioner's fixtures and as reference latents, through new_tavrin_ctx and
// generate_image, against diffusers' QwenImageEditPlusPipeline on the same prompt, reference, sigmas
// and seed (tools/models/make_qwen_image_references.py --edit). A prompt with one word changed
// gives an image below the bound, so the bound is not loose. Slow: the 1024 x 1024 reference is
// encoded by the autoencoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "reference_images.h"
#include "tavrin.h"
#include "text_path_reference.h"
#include "tiny_reference.h"

namespace {

using text_path_reference::open_context;
using text_path_reference::RunFiles;
using tiny_reference::draw_64;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

// The edit's reference as the script draws it: 8-bit RGB 1024 x 1024 of one colour (a pattern would
// compare the two pipelines' resampling filters for the vision tower, not the edit).
std::vector<uint8_t> edit_reference() {
    std::vector<uint8_t> rgb(size_t{1024} * 1024 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 200;
        rgb[i + 1] = 120;
        rgb[i + 2] = 40;
    }
    return rgb;
}

// QwenImageEditPlusPipeline shows the vision tower the reference at an area of 384 x 384 (392 x 392
// after the processor's rounding to 28) and encodes it at an area of 1024 x 1024 whatever the
// output's size; the engine's Qwen Image defaults do the same, so the request sets nothing.
TEST(QwenImageEditReference, OneReferenceMatchesTheQwenImageEditPlusPipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files("qwen_image", "qwen_image_edit_transformer.manifest.json.gz", "qwen/diffusers");
    std::shared_ptr<RecordingWanVAE> vae;
    tavrin_ctx_t* ctx = open_context(files, "qwen25vl_vision", 16, true, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    std::vector<uint8_t> pixels = edit_reference();
    const tavrin_image_t reference = {1024, 1024, 3, pixels.data()};
    const auto with_reference = [&reference](tavrin_img_gen_params_t& p) {
        p.ref_images = &reference;
        p.ref_images_count = 1;
    };
    const std::vector<uint8_t> got = draw_64(ctx, "Replace the sky with a sunset", with_reference);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw_64(ctx, "Replace the sofa with a sunset", with_reference);
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "resize conditioner ref image 0 from 1024x1024 to 392x392"));
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "resize vae ref image 0 from 1024x1024 to 1024x1024"));
    // One word changed lands at least 10 dB below the bound (the edit transformer's text keys and
    // values drawn wider and its image input narrower: the fixture script's EDIT_BOOST). The sharper
    // text keys also carry the F16-rounded attention inputs further: the final latent measured
    // 3.5e-3 of its range (5.7e-4 with the text keys' norm at 8 and the image input at its rule),
    // the image 57.6 dB; hence 5e-3.
    tiny_reference::expect_text_reference("qwen image edit", final_latent, got, other,
                                          refimg::read_file(kFixtures + "qwen_image_edit.npz"), 5e-3f, 30.0);
}

}  // namespace
