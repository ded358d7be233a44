/*
 * Checks the text that build_parameters_text makes from a context record and a generation record:
 * a readable head with the prompt and a list of settings, then a marker followed by a JSON
 * document. The tests fill the two records, build the text, compare pieces of the head as plain
 * strings and parse the part behind the marker to inspect its fields. They cover a nearly default
 * image request, a video request with many optional items set, and input bytes that are not valid
 * UTF-8.
 */
#include "common/image_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

using json = nlohmann::json;

namespace {

// Searches from the end and returns everything after the marker. A text without the marker gives
// an empty string, which json::parse rejects by throwing, so the calling test fails.
std::string json_part(const std::string& text) {
    const std::string marker = "Version: tavrin, TAVRIN: ";
    const size_t at = text.rfind(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

}  // namespace

TEST(ParametersText, DefaultImageRequest) {
    TavrinContextParams ctx;
    ctx.model_path = "/models/sd15.safetensors";
    ctx.vae_path = "C:\\vae\\kl.safetensors";
    TavrinGenerationParams gen;
    gen.prompt = "a cat";
    // The returned struct is dropped; the text below is built from gen itself.
    gen.to_tavrin_img_gen_params_t();
    const std::string text = build_parameters_text(ctx, gen, 1234, IMG_GEN);
    const std::string expected_head =
        "a cat\nSteps: 20, CFG scale: 7.000000, Guidance: 3.500000, Eta: inf, Seed: 1234, Size: 512x512, "
        "Model: sd15.safetensors, RNG: cuda, Sampler: NONE, VAE: kl.safetensors, Version: tavrin, TAVRIN: ";
    // The expected head ends with the marker, so this comparison fixes everything before the JSON.
    // The whole text is printed on a mismatch.
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head) << text;

    // The document is const, and operator[] on a const json must not be given a missing key. Keys
    // that may be absent are therefore tested with contains.
    const json doc = json::parse(json_part(text));
    EXPECT_EQ(doc["schema"], "tavrin.image.params/v1");
    EXPECT_EQ(doc["mode"], "img_gen");
    EXPECT_EQ(doc["generator"]["name"], "tavrin");
    EXPECT_EQ(doc["seed"], 1234);
    EXPECT_EQ(doc["width"], 512);
    // Both paths are cut to their file name, one at slashes and the other at backslashes. The
    // braces build a JSON object because each inner pair starts with a string.
    EXPECT_EQ(doc["models"], (json{{"model", "sd15.safetensors"}, {"vae", "kl.safetensors"}}));
    EXPECT_TRUE(doc["sampling"]["guidance"]["img_cfg"].is_null());
    // JSON has no infinity, so the eta printed as inf in the head is null here.
    EXPECT_TRUE(doc["sampling"]["eta"].is_null());
    // An unset sampler is spelled NONE in the head, but the JSON leaves the key out.
    EXPECT_FALSE(doc["sampling"].contains("method"));
    EXPECT_FALSE(doc["sampling"].contains("scheduler"));
    EXPECT_EQ(doc["sampling"]["custom_sigmas"], json::array());
    EXPECT_EQ(doc["sampling"]["guidance"]["slg"]["layers"], (json{7, 8, 9}));
    EXPECT_EQ(doc["rng"], "cuda");
    for (const char* absent : {"sampler_rng", "loras", "hires", "cache", "vae_tiling", "video", "adetailer",
                               "high_noise_sampling", "moe_boundary"}) {
        EXPECT_FALSE(doc.contains(absent)) << absent;
    }
    // Floats are widened to double; keys come out sorted.
    EXPECT_TRUE(contains(json_part(text), "\"control_strength\":0.8999999761581421")) << json_part(text);
    const std::string compact = json_part(text);
    EXPECT_LT(compact.find("\"clip_skip\""), compact.find("\"control_strength\""));
    EXPECT_LT(compact.find("\"control_strength\""), compact.find("\"generator\""));
    // The search for a space starts at the "schema" key because the prompt "a cat" sorts before it
    // and contains one. No space from there on shows that the JSON is written without padding.
    EXPECT_EQ(compact.find(' ', compact.find("\"schema\"")), std::string::npos);
}

TEST(ParametersText, OptionalItems) {
    TavrinContextParams ctx;
    ctx.clip_l_path = "/te/clip_l.safetensors";
    ctx.t5xxl_path = "/te/t5.gguf";
    ctx.diffusion_model_path = "/d/flux.gguf";
    ctx.sampler_rng_type = CPU_RNG;
    TavrinGenerationParams gen;
    gen.prompt = "tagless";
    // The two prompts differ on purpose: the head must show raw_prompt with its tag, and the JSON
    // must hold prompt without it.
    gen.raw_prompt = "tagged <lora:x:1>";
    gen.negative_prompt = "ugly";
    gen.sample_params.sample_method = EULER_SAMPLE_METHOD;
    gen.sample_params.scheduler = KARRAS_SCHEDULER;
    // A non-zero scale brings the SLG and skip layer items into the head; the default request
    // above has none of them.
    gen.sample_params.guidance.slg.scale = 2.5f;
    gen.custom_sigmas = {14.61f, 0.0f};
    gen.extra_sample_args = "gamma=1";
    gen.clip_skip = 2;
    gen.width = 768;
    gen.hires_enabled = true;
    gen.hires_upscaler = "4x_foo";
    gen.hires_model_path = "/up/4x_foo.pth";
    gen.hires_custom_sigmas = {0.85f, 0.0f};
    gen.lora_map = {{"/l/a.safetensors", 0.5f}};
    gen.high_noise_lora_map = {{"/l/h.gguf", 1.0f}};
    gen.cache_mode = "easycache";
    ASSERT_TRUE(gen.initialize_cache_params());
    gen.ad_model_path = "/ad/face.gguf";
    gen.ad_prompt = "face";
    const std::string text = build_parameters_text(ctx, gen, 7, VID_GEN);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("tagged <lora:x:1>\nNegative prompt: ugly\nSteps: 20, CFG scale: 7.000000, SLG scale: "
                         "2.500000, Skip layers: [7, 8, 9], Skip layer start: 0.010000, Skip layer end: 0.200000, ",
                         0),
              0u)
        << text;
    // Each item includes its neighbours or separators, so order is checked as well as presence.
    // Custom sigmas are printed with four decimals, while the hires ones use the short form: 0.85
    // and 0. Model is empty because only diffusion_model_path was set, and that appears as Unet.
    for (const char* item :
         {", Extra sample args: gamma=1, ", ", ADetailer model: face.gguf, ADetailer prompt: face, Seed: 7, ",
          ", Size: 768x512, Model: , RNG: cuda, Sampler RNG: cpu, ",
          ", Sampler: euler, Custom Sigmas: [14.6100, 0.0000], TE: clip_l.safetensors, TE: t5.gguf, Unet: flux.gguf, "
          "Clip skip: 2, Hires upscale: 4x_foo, Hires scale: 2.000000, Hires resize: 0x0, Hires steps: 0, Denoising "
          "strength: 0.700000, Hires custom sigmas: [0.85, 0], Version: tavrin, TAVRIN: {"}) {
        EXPECT_TRUE(contains(text, item)) << item << "\n" << text;
    }
    const json doc = json::parse(json_part(text));
    EXPECT_EQ(doc["mode"], "vid_gen");
    EXPECT_EQ(doc["prompt"]["positive"], "tagless");
    EXPECT_EQ(doc["sampling"]["method"], "euler");
    EXPECT_EQ(doc["sampler_rng"], "cpu");
    EXPECT_EQ(doc["adetailer"]["model"], "face.gguf");
    EXPECT_EQ(doc["hires"]["model"], "4x_foo.pth");
    EXPECT_EQ(doc["loras"].size(), 2u);
    // High-noise entries follow the ordinary ones, so index 1 is the file from
    // high_noise_lora_map.
    EXPECT_EQ(doc["loras"][1]["name"], "h.gguf");
    EXPECT_EQ(doc["loras"][1]["is_high_noise"], true);
    EXPECT_EQ(doc["cache"].size(), 26u);
    EXPECT_TRUE(doc["cache"]["reuse_threshold"].is_null());
    EXPECT_TRUE(doc.contains("video") && doc.contains("moe_boundary") && doc.contains("vace_strength"));
    EXPECT_FALSE(doc["high_noise_sampling"].contains("custom_sigmas"));

    // Without custom sigmas the scheduler follows the method.
    gen.custom_sigmas.clear();
    EXPECT_TRUE(contains(build_parameters_text(ctx, gen, 7, IMG_GEN), ", Sampler: euler karras, "));
}

TEST(ParametersText, InvalidUtf8IsReplacedNotThrown) {
    TavrinContextParams ctx;
    // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. Only C3 is
    // replaced, and the bracket survives.
    ctx.model_path = "/m/mod\xC3\x28.safetensors";
    TavrinGenerationParams gen;
    gen.prompt = "caf\xE9 \xE2\x82\xAC ok";  // a Latin-1 byte, then a valid euro sign
    std::string text;
    // The JSON library throws by default when it dumps a string with invalid UTF-8, so bad bytes
    // must be replaced before that point.
    EXPECT_NO_THROW(text = build_parameters_text(ctx, gen, 1, IMG_GEN));
    EXPECT_EQ(text.rfind("caf\xEF\xBF\xBD \xE2\x82\xAC ok\n", 0), 0u);
    const json doc = json::parse(json_part(text));
    EXPECT_EQ(doc["prompt"]["positive"], "caf\xEF\xBF\xBD \xE2\x82\xAC ok");
    EXPECT_EQ(doc["models"]["model"], "mod\xEF\xBF\xBD(.safetensors");
    // The first four bytes are one valid character and stay. ED A0 80 would encode a surrogate,
    // which UTF-8 forbids, and each of its three bytes becomes its own replacement character EF BF
    // BD.
    EXPECT_EQ(sanitize_utf8("\xF0\x9F\x98\x80\xED\xA0\x80"), "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
