// Families drawn end to end through their real text path (text_path_reference.h) against the
// diffusers pipeline that encoded the same prompt itself and drew with the same sigmas and seed
// (64 x 64, sigmas 1 to 0 in four steps, no guidance), one row per family: the product's row with
// its own LLM conditioner, through new_tavrin_ctx and generate_image. Each row's final latent lies
// within its bound of the reference's range and its image within 40 dB; a prompt with one word
// changed gives an image at least 10 dB below the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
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

struct TextPathCase {
    const char* family;
    const char* transformer_manifest;
    const char* vae_entry;  // of the Wan autoencoder fixtures
    bool vae_as_listed;     // the entry's own names (else random weights of its shapes)
    int vae_dec_dim;
    bool reduced_qwen_image;  // the Qwen Image transformer on its reduced record
    const char* llm;          // the conditioner fixture's text model
    const char* version_name;
    const char* start_up_line;  // an information line of the start-up, or none
    const char* prompt;
    const char* changed_prompt;  // one word changed
    const char* reference;       // the npz under the references
    float latent_bound;          // of the reference latent's range
    const char* cached_prefix;   // a debug line that each drawing logs once, or none
};

void PrintTo(const TextPathCase& c, std::ostream* os) {
    *os << c.family;
}

const TextPathCase kCases[] = {
    // A tiny Qwen-Image transformer (diffusers' names, as the transformer/ folder of a checkpoint
    // stores them), the Wan autoencoder of Qwen Image in diffusers' names and the tiny Qwen2.5-VL.
    // The tiny model's large text keys and values (so that one word moves the image 10 dB past the
    // bound) also carry the F16-rounded attention inputs further: the final latent measured 9.1e-4
    // of its range (3.2e-4 with the smaller ones), hence 2e-3.
    {"qwen_image", "qwen_image_transformer.manifest.json.gz", "qwen/diffusers", false, 16, true, "qwen25vl",
     "Qwen Image", nullptr, "A coffee shop entrance features a chalkboard sign reading \"Qwen Coffee $2 per cup\".",
     "A coffee shop entrance features a chalkboard text reading \"Qwen Coffee $2 per cup\".", "qwen_image_text.npz",
     2e-3f, nullptr},
    // A tiny Qwen Image 2.1 transformer (diffusers' names under "model.diffusion_model."), the
    // five-stage Wan autoencoder in its original nested names and the tiny Qwen3-VL. One word
    // changed lands at 28.4 dB. The product runs with its prefix key/value cache (captured at the
    // first step, reused after), diffusers without its own.
    {"qwen_image_2_1", "qwen_image_2_1_transformer.manifest.json.gz", "qwen21/original", true, 24, false, "qwen3vl",
     "Qwen Image 2.1", nullptr, "A lighthouse on a cliff at dusk, waves below",
     "A lighthouse on a cliff at moon, waves below", "qwen_image_2_1_text.npz", 1e-3f,
     "Qwen Image 2.1: cached prefix 1 ("},
    // A tiny Krea2 transformer file in diffusers' names (converted and reshaped by the loader, sized
    // by the probe from its shapes), the Qwen Image autoencoder in diffusers' names and the tiny
    // Qwen3-VL (36 layers, twelve of them stacked); Krea2Pipeline pads to a fixed-length template,
    // the padding hidden by its mask. The twelve stacked layers carry the text encoder's rounding
    // (its F16 weights; the conditioner agrees with Krea2Pipeline.encode_prompt at an NMSE near
    // 1e-5) into this small network, which amplifies it: in diffusers itself, context noise of 0.3 %
    // of its spread moves the final latent by 2.3 % of its range. Here the latent lands within 1.9 %
    // (0.174 of 9.1), the image at 48.6 dB; one word changed at 26.2 dB.
    {"krea2", "krea2_transformer.manifest.json.gz", "qwen/diffusers", false, 16, false, "qwen3vl", "Krea2",
     "Krea2: LLM conditioner, Krea2 transformer (2 blocks, width 128, 12 stacked text layers)",
     "An astronaut riding a horse on the moon, 35mm film", "An astronaut riding a horse on the cliff, 35mm film",
     "krea2_text.npz", 2e-2f, nullptr},
};

class TextPathReference : public testing::TestWithParam<TextPathCase> {};

TEST_P(TextPathReference, MatchesTheDiffusersPipeline) {
    const TextPathCase& c = GetParam();
    tavrin_test::LogCapture log;
    const RunFiles files(c.family, c.transformer_manifest, c.vae_entry, c.vae_as_listed);
    std::shared_ptr<RecordingWanVAE> vae;
    tavrin_ctx_t* ctx = open_context(files, c.llm, c.vae_dec_dim, c.reduced_qwen_image, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), c.version_name);  // detected from the transformer's names
    if (c.start_up_line != nullptr) {
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, c.start_up_line)) << log.dump();
    }

    const std::vector<uint8_t> got = draw_64(ctx, c.prompt);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw_64(ctx, c.changed_prompt);
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    tiny_reference::expect_text_reference(c.family, final_latent, got, other,
                                          refimg::read_file(kFixtures + c.reference), c.latent_bound, 30.0);
    if (c.cached_prefix != nullptr) {
        const std::vector<std::string> debug = log.messages(TAVRIN_LOG_DEBUG);
        const std::string prefix = c.cached_prefix;
        EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                                [&prefix](const std::string& m) { return m.rfind(prefix, 0) == 0; }),
                  2)
            << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TextPathReference, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TextPathCase>& info) { return info.param.family; });

}  // namespace
