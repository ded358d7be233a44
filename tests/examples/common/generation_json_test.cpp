/*
 * Tests how a JSON request body fills a generation record, and the base64 decoding that its images
 * depend on. A helper parses one text into a record and returns the verdict together with whatever
 * was printed. The tests separate three outcomes: a scalar of the wrong type is ignored, an
 * unusable number or a malformed list is refused with a message, and an empty list or a null image
 * clears what was there. Some tests apply several requests to the same record in turn, so the
 * order of those calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "common/generation_params.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace {

// A default-built resolver. With it, LoRA paths reach the maps exactly as the request gives them.
const LoraResolver kNoResolver;

struct Outcome {
    bool ok;
    std::string log;
};

// The log is copied out before the capture ends with this function. The record is changed in
// place, so a caller can apply further requests to it.
Outcome read(TavrinGenerationParams& p, const std::string& json, const LoraResolver& resolver = kNoResolver) {
    OutputCapture capture;
    const bool ok = p.from_json_str(json, resolver);
    return {ok, capture.all()};
}

}  // namespace

TEST(RequestJson, ScalarsTypesAndObjects) {
    TavrinGenerationParams p;
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, in "Latent (bicubic)", which would end a plain raw string.
    const Outcome o = read(p, R"json({
        "prompt": "a fox", "negative_prompt": "blur", "width": 768, "height": 768.0, "batch_count": "2",
        "seed": -1, "strength": 1, "increase_ref_index": true, "embed_image_metadata": 0, "clip_skip": 2,
        "cache_mode": "easycache", "cache_option": "threshold=0.3",
        "hires": {"enabled": true, "upscaler": "Latent (bicubic)", "custom_sigmas": [0.5, 0.25], "steps": 5},
        "sample_params": {"sample_steps": 12, "sample_method": "heun", "scheduler": "karras", "eta": 0.5,
                          "custom_sigmas": [3, 2, 1], "extra_sample_args": "gamma=2",
                          "guidance": {"txt_cfg": 5, "img_cfg": 1.5, "slg": {"layers": [1, 2], "scale": 2.5}}},
        "high_noise_sample_params": {"sample_steps": 4, "sample_method": "nope", "custom_sigmas": [9]},
        "vae_tiling_params": {"enabled": true, "tile_size_w": 128, "rel_size_h": 0.5, "extra_tiling_args": "t=1"}
    })json");
    ASSERT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(p.prompt, "a fox");
    EXPECT_EQ(p.negative_prompt, "blur");
    EXPECT_EQ(p.width, 768);
    EXPECT_EQ(p.height, -1);      // a number with a fraction is no integer
    EXPECT_EQ(p.batch_count, 1);  // a string is ignored
    EXPECT_EQ(p.seed, -1);
    // The integer 1 is accepted for a float field, although 768.0 is not accepted for an integer
    // field.
    EXPECT_EQ(p.strength, 1.0f);
    EXPECT_TRUE(p.increase_ref_index);
    EXPECT_TRUE(p.embed_image_metadata);  // 0 is no boolean
    EXPECT_EQ(p.clip_skip, 2);
    EXPECT_EQ(p.cache_option, "threshold=0.3");
    EXPECT_TRUE(p.hires_enabled);
    EXPECT_EQ(p.hires_upscaler, "Latent (bicubic)");
    EXPECT_EQ(p.hires_custom_sigmas, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(p.hires_steps, 5);
    EXPECT_EQ(p.sample_params.sample_steps, 12);
    EXPECT_EQ(p.sample_params.sample_method, HEUN_SAMPLE_METHOD);
    EXPECT_EQ(p.sample_params.scheduler, KARRAS_SCHEDULER);
    // The three sigma lists do not mix: the hires list has its own field, and the 9 from the
    // high-noise object does not show up here.
    EXPECT_EQ(p.custom_sigmas, (std::vector<float>{3, 2, 1}));
    EXPECT_EQ(p.extra_sample_args, "gamma=2");
    EXPECT_EQ(p.sample_params.guidance.txt_cfg, 5.0f);
    EXPECT_EQ(p.sample_params.guidance.img_cfg, 1.5f);
    EXPECT_EQ(p.skip_layers, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(p.sample_params.guidance.slg.scale, 2.5f);
    EXPECT_EQ(p.high_noise_sample_params.sample_steps, 4);
    // An unknown sampler name leaves the method unset; the request still succeeds and prints
    // nothing.
    EXPECT_EQ(p.high_noise_sample_params.sample_method, SAMPLE_METHOD_COUNT);
    EXPECT_TRUE(p.vae_tiling_params.enabled);
    EXPECT_EQ(p.vae_tiling_params.tile_size_w, 128);
    EXPECT_EQ(p.vae_tiling_params.rel_size_h, 0.5f);
    EXPECT_EQ(p.extra_tiling_args, "t=1");

    // Arrays and bare values at the top level change nothing.
    TavrinGenerationParams q;
    EXPECT_TRUE(read(q, "[1, 2]").ok);
    EXPECT_TRUE(read(q, "42").ok);
    // Comparing the dumps covers the dumped fields at once, without naming them.
    EXPECT_EQ(q.to_string(), TavrinGenerationParams().to_string());
}

TEST(RequestJson, SeedsAreSixtyFourBit) {
    // The values sit around 2^32, where a 32-bit step on the way would show: 4294967295 would turn
    // into -1 and 4294967296 into 0.
    const std::pair<const char*, int64_t> accepted[] = {
        {R"({"seed": 4294967295})", 4294967295LL},
        {R"({"seed": 4294967296})", 4294967296LL},
        {R"({"seed": 9223372036854775807})", INT64_MAX},
        {R"({"seed": 0})", 0},
    };
    for (const auto& [json, seed] : accepted) {
        TavrinGenerationParams p;
        ASSERT_TRUE(read(p, json).ok) << json;
        EXPECT_EQ(p.seed, seed) << json;
    }
    TavrinGenerationParams p;
    const Outcome o = read(p, R"({"seed": 18446744073709551615})");
    // 2^64 - 1 does not fit a signed 64-bit seed. It must be refused rather than wrap to -1, and
    // the default of 42 stays.
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(contains(o.log, "seed is out of range")) << o.log;
    EXPECT_EQ(p.seed, 42);
}

TEST(RequestJson, HostileValuesAreRefused) {
    // Each request is paired with a part of its expected message. A hundred nested brackets are
    // valid JSON and still refused, so nesting depth is limited. The numbers lie just outside
    // their types: -2147483649 is one below the 32-bit minimum, and 1e39 is above the largest
    // float of about 3.4e38. Unlike scalars, list elements of the wrong type are errors.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"prompt": "x")", "json parse failed"},
        {std::string(100, '[') + std::string(100, ']'), "json parse failed"},
        {R"({"a": )" + std::string(5000, '[') + std::string(5000, ']') + "}", "json parse failed"},
        {R"({"strength": 1e300})", "strength is out of range"},
        {R"({"strength": -1e39})", "strength is out of range"},
        {R"({"width": -5})", "width is out of range"},
        {R"({"height": 4294967296})", "height is out of range"},
        {R"({"batch_count": -2147483649})", "batch_count is out of range"},
        {R"({"hires": {"target_width": -1}})", "target_width is out of range"},
        {R"({"hires": {"custom_sigmas": [1, "x"]}})", "custom_sigmas must hold numbers only"},
        {R"({"sample_params": {"custom_sigmas": [1e300]}})", "custom_sigmas is out of range"},
        {R"({"sample_params": {"guidance": {"slg": {"layers": [1.5]}}}})", "layers must hold 32-bit integers only"},
        {R"({"vae_tiling_params": {"tile_size_h": -256}})", "tile_size_h is out of range"},
        {R"({"lora": {"path": "a"}})", "invalid lora"},
        {R"({"lora": null})", "invalid lora"},
        {R"({"lora": [{"path": 5}]})", "invalid lora"},
        {R"({"lora": [{"path": "a", "multiplier": "1"}]})", "invalid lora"},
        {R"({"lora": [{"path": "a", "is_high_noise": 1}]})", "invalid lora"},
        {R"({"lora": [{"multiplier": 1}]})", "invalid lora"},
        {R"({"lora": ["a"]})", "invalid lora"},
        {R"({"init_image": 5})", "invalid init_image"},
        {R"({"mask_image": "not base64!"})", "invalid mask_image"},
        {R"({"ref_images": "abc"})", "invalid input image array"},
        {R"({"ref_images": [5]})", "invalid input image array"},
        {R"({"image_preprocess": null})", "image_preprocess must be a string or array of strings"},
        {R"({"image_preprocess": ["a", 1]})", "image_preprocess must contain rule strings"},
    };
    for (const auto& [json, message] : cases) {
        TavrinGenerationParams p;
        const Outcome o = read(p, json);
        // Only the first 80 characters are printed, because one of the inputs is over 10000
        // characters long.
        EXPECT_FALSE(o.ok) << json.substr(0, 80);
        EXPECT_TRUE(contains(o.log, message)) << json.substr(0, 80) << " -> " << o.log;
    }
}

TEST(RequestJson, LoraLists) {
    TavrinGenerationParams p;
    p.lora_map["old"] = 1.0f;
    p.high_noise_lora_map["old"] = 1.0f;
    // An empty list is a real value: it clears both maps, while a request without the key would
    // not mention them.
    ASSERT_TRUE(read(p, R"({"lora": []})").ok);
    EXPECT_TRUE(p.lora_map.empty());
    EXPECT_TRUE(p.high_noise_lora_map.empty());

    ASSERT_TRUE(read(p, R"({"lora": [{"path": "/l/a.safetensors", "multiplier": 0.5},
                                      {"path": "/l/a.safetensors", "multiplier": 0.25},
                                      {"path": "/l/b.gguf", "is_high_noise": true}]})")
                    .ok);
    // Entries with the same path are added up, 0.5 + 0.25 = 0.75, so the map holds one key. An
    // entry without a multiplier counts as 1, and is_high_noise sends it to the other map.
    EXPECT_EQ(p.lora_map.size(), 1u);
    EXPECT_FLOAT_EQ(p.lora_map["/l/a.safetensors"], 0.75f);
    EXPECT_FLOAT_EQ(p.high_noise_lora_map["/l/b.gguf"], 1.0f);

    // An empty result means that the name is unknown, and the request is then refused.
    const LoraResolver resolver = [](const std::string& name) {
        return name == "style" ? std::string("/loras/style.safetensors") : std::string();
    };
    TavrinGenerationParams q;
    ASSERT_TRUE(read(q, R"({"lora": [{"path": "style"}]})", resolver).ok);
    EXPECT_EQ(q.lora_map.begin()->first, "/loras/style.safetensors");
    const Outcome missing = read(q, R"({"lora": [{"path": "other"}]})", resolver);
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(contains(missing.log, "invalid lora"));
}

TEST(RequestJson, ImagesAndPreprocessRules) {
    const std::vector<uint8_t> grey = gradient(6, 4, 1);
    const std::string payload = base64(png_of(grey, 6, 4, 1));
    TavrinGenerationParams p;
    ASSERT_TRUE(read(p, R"({"init_image": ")" + payload + R"(", "mask_image": "data:image/png;base64,)" + payload +
                            R"(", "ref_images": [")" + payload + R"(", ")" + payload + R"("]})")
                    .ok);
    EXPECT_EQ(p.init_image.get().channel, 3u);  // grey promoted for the loader's own choice
    EXPECT_EQ(p.init_image.get().width, 6u);
    EXPECT_EQ(p.mask_image.get().channel, 1u);
    // The mask keeps its single channel, so byte 5 is pixel 5.
    EXPECT_EQ(p.mask_image.get().data[5], grey[5]);
    ASSERT_EQ(p.ref_images.size(), 2u);

    // A grey control image is taken as the init image is: promoted to three channels.
    const Outcome grey_control = read(p, R"({"control_image": ")" + payload + R"("})");
    ASSERT_TRUE(grey_control.ok) << grey_control.log;
    EXPECT_EQ(p.control_image.get().channel, 3u);
    // Three bytes per pixel put pixel 5 at byte 15; adding 2 reads its last channel, which must
    // repeat the grey value.
    EXPECT_EQ(p.control_image.get().data[5 * 3 + 2], grey[5]);

    ASSERT_TRUE(read(p, R"({"init_image": null, "ref_images": []})").ok);
    EXPECT_TRUE(p.init_image.empty());
    EXPECT_TRUE(p.ref_images.empty());

    ASSERT_TRUE(read(p, R"({"image_preprocess": ["target=init,mode=crop", "target=ref,canny=true"]})").ok);
    // The rules of an array are joined with semicolons into one text.
    EXPECT_EQ(p.image_preprocess, "target=init,mode=crop;target=ref,canny=true");
    ASSERT_TRUE(read(p, R"({"image_preprocess": []})").ok);
    EXPECT_EQ(p.image_preprocess, "");
    // This call takes JSON text, so the quotes belong to the argument; a single string is stored
    // without a separator.
    EXPECT_TRUE(p.parse_image_preprocess_json(R"("one")"));
    EXPECT_EQ(p.image_preprocess, "one");
    OutputCapture capture;
    EXPECT_FALSE(p.parse_image_preprocess_json("{"));
}

TEST(Base64, DecodesAndRefuses) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // Padding may be left out completely, but not in part, and nothing may follow it. One leftover
    // character carries only 6 bits, less than a byte, so T and TWFuT are refused. Line breaks and
    // spaces are skipped; the URL variant's minus sign and bytes above 127 are not accepted.
    const Case cases[] = {
        {"TWFu", true, "Man"}, {"TWE=", true, "Ma"},    {"TWE", true, "Ma"},
        {"TQ==", true, "M"},   {"TQ", true, "M"},       {"TW\nFu\r\n TWE=\n", true, "ManMa"},
        {"", true, ""},        {"T", false, ""},        {"TWFuT", false, ""},
        {"TQ=", false, ""},    {"TWFu=", false, ""},    {"TQ==TQ==", false, ""},
        {"TW-u", false, ""},   {"TWFu\x80", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        OutputCapture capture;
        EXPECT_EQ(decode_base64(c.text, out), c.ok) << c.text;
        // For refused texts this checks that no partly decoded bytes are left in the output.
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }

    // A data URL and its bare payload decode to the same image; line breaks inside are skipped.
    const std::vector<uint8_t> rgb = gradient(5, 3, 3);
    std::string payload = base64(png_of(rgb, 5, 3, 3));
    TavrinImageOwner a;
    TavrinImageOwner b;
    // The three zeros set no expected size or channel count: the image comes back as 5 by 3 with
    // three channels.
    ASSERT_TRUE(decode_base64_image(payload, 0, 0, 0, a));
    std::string wrapped;
    for (size_t i = 0; i < payload.size(); i += 16) {
        wrapped += payload.substr(i, 16) + "\r\n";
    }
    ASSERT_TRUE(decode_base64_image("data:image/png;base64," + wrapped, 0, 0, 0, b));
    ASSERT_EQ(a.get().width, b.get().width);
    EXPECT_EQ(0, std::memcmp(a.get().data, b.get().data, 5 * 3 * 3));
    EXPECT_EQ(0, std::memcmp(a.get().data, rgb.data(), rgb.size()));

    // A failed decode leaves the owner as it was.
    OutputCapture capture;
    // Half of the payload cannot give a complete image. The decoder must build the new image
    // before it touches the owner, or the pixels compared next would be lost.
    EXPECT_FALSE(decode_base64_image(payload.substr(0, payload.size() / 2), 0, 0, 0, a));
    EXPECT_EQ(0, std::memcmp(a.get().data, rgb.data(), rgb.size()));
    EXPECT_FALSE(decode_base64_image("data:,", 0, 0, 0, a));
}
