/*
 * Follows a filled settings record through the later stages: LoRA tags leave the prompt, cache
 * options become cache parameters, resolve() settles seeds, limits and model paths, validate()
 * refuses bad values, and the conversions build the request structs. Most tests are tables whose
 * rows get a fresh record and a captured output. The stages are called one by one as well as
 * through resolve_and_validate(), so a rule can be tied to the stage that applies it. The
 * conversion tests also cover lifetime, because a request points into the record it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/generation_params.h"
#include "test_support.h"

TEST(LoraTags, MovedIntoTheMaps) {
    TempDir dir;
    dir.write("style.safetensors", "x");
    dir.write("sub/detail.gguf", "x");
    dir.write("wan.pt", "x");
    // The trailing slash is there on purpose: map keys are compared with dir.file() paths, so
    // joining must not leave a doubled separator in the key.
    const std::string lora_dir = dir.path().string() + "/";
    // left is the prompt expected after the tags are cut out, and main and high are the two maps
    // that receive the multipliers.
    struct Case {
        std::string prompt;
        bool ok;
        std::string left;
        std::map<std::string, float> main, high;
        std::string warning;
    };
    const std::string style = dir.file("style.safetensors");
    // Tags name a file without its extension, which is found by looking in the directory. Only the
    // tag itself is cut, so the spaces on both sides stay and a cat ends up with two of them. Two
    // tags for one file add up, 0.5 + 0.25 = 0.75, and ./sub/../style lands on the same key as
    // style. The |high_noise| prefix selects the second map, and text after a further colon is
    // ignored. A multiplier that is no number removes the tag but adds nothing.
    const Case cases[] = {
        {"a <lora:style:0.8> cat", true, "a  cat", {{style, 0.8f}}, {}, ""},
        {"<lora:style:0.5><lora:style:0.25>", true, "", {{style, 0.75f}}, {}, ""},
        {"x<lora:sub/detail:1>", true, "x", {{dir.file("sub/detail.gguf"), 1.0f}}, {}, ""},
        {"<lora:|high_noise|wan:0.5:extra>", true, "", {}, {{dir.file("wan.pt"), 0.5f}}, ""},
        {"<lora:style:strong> y", true, " y", {}, {}, ""},
        {"<lora:" + style + ":2>", true, "", {{style, 2.0f}}, {}, ""},
        {"<lora:./sub/../style:1>", true, "", {{style, 1.0f}}, {}, ""},
        {"a <lora:nothing:1> b", false, "a  b", {}, {}, "can not found lora " + dir.file("nothing")},
        {"keep <lora::1> <lora:x> <lora:y:> tags", true, "keep <lora::1> <lora:x> <lora:y:> tags", {}, {}, ""},
        // The leftmost match wins: name "a<lora", multiplier "style:1" (no number, so ignored).
        {"<lora:a<lora:style:1>", true, "", {}, {}, ""},
    };
    for (const Case& c : cases) {
        TavrinGenerationParams p;
        p.prompt = c.prompt;
        OutputCapture capture;
        // A tag whose file does not exist is still cut from the prompt, but the call returns
        // false. Tags with an empty name, no multiplier or an empty multiplier do not count as
        // tags and stay in the text.
        EXPECT_EQ(p.extract_and_remove_lora(lora_dir), c.ok) << c.prompt;
        EXPECT_EQ(p.prompt, c.left) << c.prompt;
        EXPECT_EQ(p.lora_map, c.main) << c.prompt;
        EXPECT_EQ(p.high_noise_lora_map, c.high) << c.prompt;
        if (!c.warning.empty()) {
            // This warning is expected on standard output, while the cache and hires errors
            // further down are looked for on the error stream.
            EXPECT_TRUE(contains(capture.out(), c.warning)) << capture.out();
        }
    }
    TavrinGenerationParams untouched;
    untouched.prompt = "<lora:style:1>";
    // With no LoRA directory the call succeeds and leaves the tags in the prompt.
    EXPECT_TRUE(untouched.extract_and_remove_lora(""));
    EXPECT_EQ(untouched.prompt, "<lora:style:1>");

    // Long prompts are scanned without recursion.
    TavrinGenerationParams long_prompt;
    // There is no closing bracket, so nothing matches even after 1 << 20 = 1048576 letters, and a
    // prompt without a match still counts as success.
    long_prompt.prompt = "<lora:" + std::string(1 << 20, 'a');
    EXPECT_TRUE(long_prompt.extract_and_remove_lora(lora_dir));
}

TEST(CacheSettings, ModesKeysAndErrors) {
    struct Case {
        std::string mode, option;
        bool ok;
        std::string message;
        std::function<void(const tavrin_cache_params_t&)> check;
    };
    // Options are parsed even when the mode is empty, so threshold=x fails there too. Entries are
    // split at commas and not trimmed, which turns the key after a comma and a space into ' end',
    // an unknown name. An empty entry is an error here, unlike in the sigma lists. Keys are
    // case-sensitive in general, as Threshold shows, although bn is accepted for the Bn count.
    const std::vector<Case> cases = {
        {"", "", true, "", [](const auto& c) { EXPECT_EQ(c.mode, TAVRIN_CACHE_DISABLED); }},
        {"disabled", "", true, "",
         [](const auto& c) {
             // Infinity means that no threshold was given. The remaining fields get their defaults
             // even when caching is disabled.
             EXPECT_TRUE(std::isinf(c.reuse_threshold));
             EXPECT_FLOAT_EQ(c.start_percent, 0.15f);
         }},
        {"", "threshold=x", false, "error: invalid value 'x' for parameter 'threshold'", nullptr},
        {"easycache", "threshold=0.3", true, "",
         [](const auto& c) {
             // The same threshold key fills different fields depending on the mode:
             // reuse_threshold here, residual_diff_threshold for dbcache. The field that was not
             // chosen keeps its default.
             EXPECT_EQ(c.mode, TAVRIN_CACHE_EASYCACHE);
             EXPECT_FLOAT_EQ(c.reuse_threshold, 0.3f);
             EXPECT_FLOAT_EQ(c.residual_diff_threshold, 0.08f);
         }},
        {"dbcache", "threshold=0.3,Fn=4,bn=2", true, "",
         [](const auto& c) {
             EXPECT_FLOAT_EQ(c.residual_diff_threshold, 0.3f);
             EXPECT_TRUE(std::isinf(c.reuse_threshold));
             EXPECT_EQ(c.Fn_compute_blocks, 4);
             EXPECT_EQ(c.Bn_compute_blocks, 2);
         }},
        {"spectrum", "warmup=5,w=0.5,m=4,lam=2,window=3,flex=0.25,stop=0.8", true, "",
         [](const auto& c) {
             // In spectrum mode warmup goes to the spectrum field and max_warmup_steps keeps its
             // default of 8. In taylorseer mode the same key sets max_warmup_steps.
             EXPECT_EQ(c.spectrum_warmup_steps, 5);
             EXPECT_EQ(c.max_warmup_steps, 8);
             EXPECT_EQ(c.spectrum_m, 4);
             EXPECT_FLOAT_EQ(c.spectrum_stop_percent, 0.8f);
         }},
        {"taylorseer", "warmup=5", true, "", [](const auto& c) { EXPECT_EQ(c.max_warmup_steps, 5); }},
        {"ucache", "relative=0,reset=2,start=0.2x,decay=0.5", true, "",
         [](const auto& c) {
             // Switches are read as numbers, so 0 is off, 2 is on and the word yes is refused. A
             // number is read up to the first character that does not fit, so 0.2x gives 0.2.
             EXPECT_FALSE(c.use_relative_threshold);
             EXPECT_TRUE(c.reset_error_on_compute);
             EXPECT_FLOAT_EQ(c.start_percent, 0.2f);
             EXPECT_FLOAT_EQ(c.error_decay_rate, 0.5f);
         }},
        {"easycache", "relative=yes", false, "error: invalid value 'yes' for parameter 'relative'", nullptr},
        {"easycache", "start=0.1, end=0.9", false, "error: unknown cache parameter ' end'", nullptr},
        {"easycache", "start", false, "error: cache option 'start' missing '=' separator", nullptr},
        {"easycache", "start=0.1,,end=0.5", false, "error: cache option '' missing '=' separator", nullptr},
        {"easycache", "Threshold=1", false, "error: unknown cache parameter 'Threshold'", nullptr},
        {"easycache", "warmup=99999999999", false, "error: invalid value '99999999999' for parameter 'warmup'",
         nullptr},
        {"none", "", false, "error: invalid cache mode 'none'", nullptr},
    };
    for (const Case& c : cases) {
        TavrinGenerationParams p;
        // The fields are set directly, without the command line handler, so
        // initialize_cache_params() has to refuse an unknown mode such as none by itself.
        p.cache_mode = c.mode;
        p.cache_option = c.option;
        OutputCapture capture;
        EXPECT_EQ(p.initialize_cache_params(), c.ok) << c.mode << " " << c.option;
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(capture.err(), c.message)) << capture.err();
        }
        if (c.check) {
            c.check(p.cache_params);
        }
    }
    // Nothing carries over between calls; the static step-mask policy reaches the block caches only.
    TavrinGenerationParams p;
    p.cache_mode = "cache-dit";
    p.cache_option = "Fn=3";
    p.scm_policy_dynamic = false;
    ASSERT_TRUE(p.initialize_cache_params());
    EXPECT_FALSE(p.cache_params.scm_policy_dynamic);
    // The block count returning to 8 shows that each call starts from the defaults and not from
    // the Fn=3 of the call before.
    p.cache_option = "";
    ASSERT_TRUE(p.initialize_cache_params());
    EXPECT_EQ(p.cache_params.Fn_compute_blocks, 8);
    p.cache_mode = "spectrum";
    ASSERT_TRUE(p.initialize_cache_params());
    // The record still asks for the static policy here, but spectrum is not a block cache and
    // keeps the default.
    EXPECT_TRUE(p.cache_params.scm_policy_dynamic);
}

TEST(Resolve, SeedsLimitsAndHires) {
    TempDir dir;
    dir.write("4x_foo.pth", "x");
    dir.write("bar.safetensors", "x");
    // A directory that carries a model extension must not be taken for a model file; the row named
    // dir relies on it.
    std::filesystem::create_directories(dir.path() / "dir.gguf");

    // Random seeds are non-negative and differ between records resolved at once.
    TavrinGenerationParams a;
    TavrinGenerationParams b;
    // A negative seed asks for a random one, and resolve() writes the chosen value back so that it
    // can be reported and reused.
    a.seed = -1;
    b.seed = -1;
    ASSERT_TRUE(a.resolve("", "", true, false));
    ASSERT_TRUE(b.resolve("", "", true, false));
    EXPECT_GE(a.seed, 0);
    EXPECT_GE(b.seed, 0);
    EXPECT_NE(a.seed, b.seed);
    TavrinGenerationParams zero;
    // Zero is an ordinary fixed seed and must not be replaced by a random one.
    zero.seed = 0;
    zero.resolve("", "", false, false);
    EXPECT_EQ(zero.seed, 0);

    struct Case {
        int batch, steps;
        bool limits;
        int batch_after, steps_after;
    };
    // With limits on, batch and steps are pulled into range: 20 becomes 8, 500 becomes 100, and 0
    // becomes 1. With limits off they pass through untouched, even 0 steps, which validate() would
    // then refuse.
    for (const Case& c : {Case{20, 500, true, 8, 100}, Case{0, 0, true, 1, 1}, Case{20, 0, false, 20, 0}}) {
        TavrinGenerationParams p;
        p.batch_count = c.batch;
        p.sample_params.sample_steps = c.steps;
        ASSERT_TRUE(p.resolve("", "", c.limits, false));
        EXPECT_EQ(p.batch_count, c.batch_after);
        EXPECT_EQ(p.sample_params.sample_steps, c.steps_after);
    }

    // Expected state after resolve(). On a refusal the type is TAVRIN_HIRES_UPSCALER_COUNT and
    // hires stays enabled, so the return value has to be checked before the record is used.
    struct Hires {
        std::string upscaler;
        std::string upscaler_dir;
        bool ok;
        bool enabled_after;
        tavrin_hires_upscaler_t type;
        std::string model;
        std::string message;
    };
    const std::string d = dir.path().string();
    // Built-in names are tried first and need no directory, and None switches hires off
    // altogether. Other names are looked up as files without their extension. Built-in names are
    // case-sensitive, so latent is searched for as a model, but the extension check ignores case
    // and refuses X.PT. Names with a path are refused before the search, so ../4x_foo cannot reach
    // outside the directory.
    const Hires hires_cases[] = {
        {"", d, true, true, TAVRIN_HIRES_UPSCALER_LATENT, "", ""},
        {"None", d, true, false, TAVRIN_HIRES_UPSCALER_NONE, "", ""},
        {"Lanczos", "", true, true, TAVRIN_HIRES_UPSCALER_LANCZOS, "", ""},
        {"Model", d, true, true, TAVRIN_HIRES_UPSCALER_MODEL, "", ""},
        {"4x_foo", d + "/./", true, true, TAVRIN_HIRES_UPSCALER_MODEL, dir.file("4x_foo.pth"), ""},
        {"bar", d, true, true, TAVRIN_HIRES_UPSCALER_MODEL, dir.file("bar.safetensors"), ""},
        {"4x_foo.pth", d, false, true, TAVRIN_HIRES_UPSCALER_COUNT, "",
         "hires upscaler must be a model name without path or extension: 4x_foo.pth"},
        {"X.PT", d, false, true, TAVRIN_HIRES_UPSCALER_COUNT, "", "without path or extension"},
        {"../4x_foo", d, false, true, TAVRIN_HIRES_UPSCALER_COUNT, "", "without path or extension"},
        {"4x_foo", "", false, true, TAVRIN_HIRES_UPSCALER_COUNT, "", "hires upscaler directory is empty"},
        {"dir", d, false, true, TAVRIN_HIRES_UPSCALER_COUNT, "", "can not find hires upscaler dir in " + d},
        {"latent", d, false, true, TAVRIN_HIRES_UPSCALER_COUNT, "", "can not find hires upscaler latent"},
    };
    for (const Hires& h : hires_cases) {
        TavrinGenerationParams p;
        p.hires_enabled = true;
        p.hires_upscaler = h.upscaler;
        // The old path must be replaced or cleared in each outcome, including the failing ones, so
        // that no earlier model stays selected.
        p.hires_model_path = "stale";
        OutputCapture capture;
        EXPECT_EQ(p.resolve("", h.upscaler_dir, false, false), h.ok) << h.upscaler;
        EXPECT_EQ(p.hires_enabled, h.enabled_after) << h.upscaler;
        EXPECT_EQ(p.hires_upscaler_type, h.type) << h.upscaler;
        EXPECT_EQ(p.hires_model_path, h.model) << h.upscaler;
        if (!h.message.empty()) {
            EXPECT_TRUE(contains(capture.err(), h.message)) << capture.err();
        }
    }
}

TEST(Resolve, PromptLorasAndStrictness) {
    TempDir dir;
    dir.write("s.safetensors", "x");
    TavrinGenerationParams p;
    p.prompt = "cat <lora:s:0.5> <lora:missing:1>";
    // Zero high noise steps are turned into -1 during resolve().
    p.high_noise_sample_params.sample_steps = 0;
    p.extra_tiling_args = "t=1";
    OutputCapture capture;
    // The last argument is false, so the LoRA that cannot be found does not fail the call.
    ASSERT_TRUE(p.resolve(dir.path().string(), "", false, false));
    EXPECT_EQ(p.raw_prompt, "cat <lora:s:0.5> <lora:missing:1>");
    // raw_prompt keeps the text as typed, while both tags are cut from prompt. The space after cat
    // and the one between the tags remain.
    EXPECT_EQ(p.prompt, "cat  ");
    EXPECT_EQ(p.lora_map.size(), 1u);
    EXPECT_EQ(p.high_noise_sample_params.sample_steps, -1);
    EXPECT_STREQ(p.vae_tiling_params.extra_tiling_args, "t=1");

    // A missing LoRA fails resolution only in the convert mode.
    TavrinGenerationParams strict;
    strict.prompt = "<lora:missing:1>";
    // Both calls pass the same arguments apart from the mode, so it is the mode that decides how a
    // LoRA that cannot be found is treated.
    EXPECT_FALSE(strict.resolve_and_validate(CONVERT, dir.path().string(), "", false));
    TavrinGenerationParams lenient;
    lenient.prompt = "<lora:missing:1>";
    EXPECT_TRUE(lenient.resolve_and_validate(IMG_GEN, dir.path().string(), "", false));
}

TEST(Validate, RulesInOrder) {
    struct Case {
        TavrinMode mode;
        std::function<void(TavrinGenerationParams&)> set;
        bool ok;
        std::string message;
    };
    // validate() is called without resolve(), so the values arrive exactly as the row sets them
    // and no clamping hides a bad one. Some rules depend on the mode: zero video frames are
    // refused for VID_GEN and accepted for IMG_GEN.
    const std::vector<Case> cases = {
        {IMG_GEN, [](auto&) {}, true, ""},
        {UPSCALE, [](auto& p) { p.image_preprocess = "r"; }, false,
         "--image-preprocess requires img_gen or vid_gen mode"},
        {VID_GEN, [](auto& p) { p.image_preprocess = "r"; }, true, ""},
        {IMG_GEN, [](auto& p) { p.batch_count = 0; }, false, "error: batch_count must be greater than 0"},
        {IMG_GEN, [](auto& p) { p.qwen_image_layers = -1; }, false, "error: qwen_image_layers must be non-negative"},
        {IMG_GEN, [](auto& p) { p.sample_params.sample_steps = 0; }, false,
         "error: the sample_steps must be greater than 0"},
        {IMG_GEN, [](auto& p) { p.strength = 1.01f; }, false, "error: can only work with strength in [0.0, 1.0]"},
        {IMG_GEN, [](auto& p) { p.sample_params.guidance.txt_cfg = -1; }, false, "error: cfg_scale must be positive"},
        {IMG_GEN,
         [](auto& p) {
             // cache_params is filled by hand because validate() checks the stored values and does
             // not build them from cache_option.
             p.cache_mode = "ucache";
             p.cache_params.reuse_threshold = -0.1f;
         },
         false, "error: cache threshold must be non-negative"},
        {IMG_GEN,
         [](auto& p) {
             p.cache_mode = "easycache";
             // Start must be strictly below end, so an empty window at 0.5 is refused.
             p.cache_params.start_percent = 0.5f;
             p.cache_params.end_percent = 0.5f;
         },
         false, "error: cache start/end percents must satisfy 0.0 <= start < end <= 1.0"},
        {IMG_GEN,
         [](auto& p) {
             // The window rule does not apply to dbcache, so an end of 5 passes.
             p.cache_mode = "dbcache";
             p.cache_params.end_percent = 5;
         },
         true, ""},
        {VID_GEN, [](auto& p) { p.video_frames = 0; }, false, "error: video_frames must be at least 1"},
        {VID_GEN, [](auto& p) { p.fps = 0; }, false, "error: fps must be at least 1"},
        {IMG_GEN, [](auto& p) { p.video_frames = 0; }, true, ""},
        {VID_GEN, [](auto& p) { p.ref_video_audio_paths = {"a.wav"}; }, false,
         "error: each --ref-video-audio needs a corresponding --ref-video"},
        {IMG_GEN, [](auto& p) { p.ref_audio_paths = {"a.wav"}; }, false,
         "error: reference video and audio inputs require vid_gen mode"},
        {VID_GEN,
         [](auto& p) {
             // Soundtracks are matched to reference videos by count: one audio needs at least one
             // video, so the earlier row with audio alone fails and this one passes.
             p.ref_video_paths = {"v"};
             p.ref_video_audio_paths = {"a.wav"};
         },
         true, ""},
        {IMG_GEN, [](auto& p) { p.sample_params.shifted_timestep = 1001; }, false,
         "error: shifted_timestep must be in range [0, 1000]"},
        {IMG_GEN, [](auto& p) { p.upscale_tile_size = 0; }, false, "error: upscale_tile_size must be at least 1"},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             p.hires_target_width = -1;
         },
         false, "error: hires target width and height must be >= 0"},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             p.hires_scale = 0;
         },
         false, "error: hires scale must be positive when target size is not set"},
        {IMG_GEN,
         [](auto& p) {
             // A scale of 0 is allowed once a target size is given, and one side is enough. The
             // other side stays 0, which means not set.
             p.hires_enabled = true;
             p.hires_scale = 0;
             p.hires_target_height = 1024;
         },
         true, ""},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             p.hires_steps = -1;
         },
         false, "error: hires steps must be >= 0"},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             // The lower bound is exclusive, so 0 fails, whereas the main strength accepts 0.0 to
             // 1.0 including both ends.
             p.hires_denoising_strength = 0;
         },
         false, "error: hires denoising strength must be in (0.0, 1.0]"},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             // A sampling step runs between two sigmas, so a single value describes no step at
             // all; the next row shows that two are enough.
             p.hires_custom_sigmas = {1};
         },
         false, "error: hires custom sigmas must contain at least two values"},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             p.hires_custom_sigmas = {1, 0};
         },
         true, ""},
        {IMG_GEN,
         [](auto& p) {
             p.hires_enabled = true;
             p.hires_upscale_tile_size = 0;
         },
         false, "error: hires upscale tile size must be positive"},
        {IMG_GEN,
         [](auto& p) {
             // The hires rules are skipped when hires is off, so these bad values do no harm here.
             p.hires_enabled = false;
             p.hires_custom_sigmas = {1};
             p.hires_scale = -1;
         },
         true, ""},
        {UPSCALE, [](auto&) {}, false, "error: upscale mode needs an init image (--init-img)"},
        {ADETAILER, [](auto& p) { p.init_image_path = "i.png"; }, false,
         "error: adetailer mode needs a detector model (--ad-model)"},
        {ADETAILER,
         [](auto& p) {
             // Neither file exists, so this row passes only because validate() checks that the
             // paths are set and does not open them.
             p.init_image_path = "i.png";
             p.ad_model_path = "yolo.gguf";
         },
         true, ""},
    };
    for (const Case& c : cases) {
        TavrinGenerationParams p;
        c.set(p);
        OutputCapture capture;
        EXPECT_EQ(p.validate(c.mode), c.ok) << c.message;
        const std::string err = capture.err();
        // An accepted record must log no error, so a rule that only complains without refusing
        // would fail here.
        if (c.message.empty()) {
            EXPECT_EQ(err, "") << err;
        } else {
            EXPECT_TRUE(contains(err, c.message)) << err;
        }
    }
}

// The request holds raw pointers into p and owns nothing. The record therefore has to outlive the
// request, and changing its strings or vectors in between can leave the request with dangling
// pointers.
TEST(Conversion, ImageRequestBorrowsTheRecord) {
    TavrinGenerationParams p;
    p.prompt = "p";
    p.width = 0;
    p.height = 640;
    // The entries are listed with b before a, but std::map sorts by key, so the request has to
    // show a first. High noise entries follow the main ones and carry a flag.
    p.lora_map = {{"/b.safetensors", 0.5f}, {"/a.safetensors", 1.0f}};
    p.high_noise_lora_map = {{"/h.gguf", 0.25f}};
    p.custom_sigmas = {2.0f, 1.0f, 0.0f};
    p.extra_sample_args = "gamma=1";
    p.scm_mask = "1,0,1";
    p.hires_custom_sigmas = {0.5f, 0.0f};
    p.hires_model_path = "/up/x.pth";
    p.pulid_id_embedding = "id.bin";
    p.circular_y = true;
    p.increase_ref_index = true;
    p.ref_image_args = "preset=kontext";
    // 2 * 2 * 3 = 12 bytes. The owner in ref_images takes the buffer over, and the pointer is kept
    // only to show that the request refers to the same memory.
    auto* pixels = static_cast<uint8_t*>(std::calloc(12, 1));
    p.ref_images.emplace_back(2, 2, 3, pixels);

    OutputCapture capture;
    tavrin_img_gen_params_t r = p.to_tavrin_img_gen_params_t();
    ASSERT_EQ(r.lora_count, 3u);
    EXPECT_STREQ(r.loras[0].path, "/a.safetensors");
    EXPECT_FALSE(r.loras[0].is_high_noise);
    EXPECT_STREQ(r.loras[1].path, "/b.safetensors");
    EXPECT_STREQ(r.loras[2].path, "/h.gguf");
    EXPECT_TRUE(r.loras[2].is_high_noise);
    // A width that is not set becomes 512 in the request only; the next check makes sure the
    // record is not altered by the conversion.
    EXPECT_EQ(r.width, 512);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(r.height, 640);
    EXPECT_EQ(r.sample_params.custom_sigmas, p.custom_sigmas.data());
    EXPECT_EQ(r.sample_params.custom_sigmas_count, 3);
    // The three default skip layers are attached at this point, which is why the dump of a default
    // record shows a count of 0.
    EXPECT_EQ(r.sample_params.guidance.slg.layer_count, 3u);
    EXPECT_EQ(r.sample_params.guidance.slg.layers, p.skip_layers.data());
    EXPECT_STREQ(r.sample_params.extra_sample_args, "gamma=1");
    EXPECT_STREQ(r.cache.scm_mask, "1,0,1");
    // Some empty strings are passed on as null, like this one and the id embedding path, while the
    // prompts and image_preprocess arrive as empty strings. Code that reads the request has to
    // handle both.
    EXPECT_EQ(r.vae_tiling_params.extra_tiling_args, nullptr);
    EXPECT_EQ(r.hires.custom_sigmas_count, 2);
    EXPECT_STREQ(r.hires.model_path, "/up/x.pth");
    // A model path alone does not select the model upscaler. The type is set by resolve(), which
    // has not run here.
    EXPECT_EQ(r.hires.upscaler, TAVRIN_HIRES_UPSCALER_LATENT);
    EXPECT_STREQ(r.pulid_params.id_embedding_path, "id.bin");
    EXPECT_EQ(r.pm_params.id_embed_path, nullptr);
    EXPECT_EQ(r.pm_params.id_images, nullptr);
    // circular_y acts on one axis only, while the general circular flag, checked at the end, turns
    // on both.
    EXPECT_FALSE(r.circular_x);
    EXPECT_TRUE(r.circular_y);
    EXPECT_STREQ(r.prompt, "p");
    EXPECT_STREQ(r.negative_prompt, "");
    EXPECT_STREQ(r.image_preprocess, "");
    ASSERT_EQ(r.ref_images_count, 1);
    EXPECT_EQ(r.ref_images[0].data, pixels);
    // The old flag is translated into a ref_image_args entry, joined by a comma to what the user
    // gave. With nothing given there must be no leading comma, as the empty record below shows.
    EXPECT_STREQ(r.ref_image_args, "preset=kontext,ref_index_mode=increase");
    EXPECT_TRUE(contains(capture.out(), "--increase-ref-index is deprecated")) << capture.out();
    EXPECT_EQ(r.init_image.data, nullptr);

    // Converting again rebuilds the storage without appending twice.
    r = p.to_tavrin_img_gen_params_t();
    EXPECT_STREQ(r.ref_image_args, "preset=kontext,ref_index_mode=increase");
    EXPECT_EQ(r.lora_count, 3u);
    TavrinGenerationParams empty;
    empty.increase_ref_index = true;
    empty.circular = true;
    // From here on r points into empty and no longer into p. Empty lists have to give null
    // pointers and not pointers to zero entries.
    r = empty.to_tavrin_img_gen_params_t();
    EXPECT_STREQ(r.ref_image_args, "ref_index_mode=increase");
    EXPECT_EQ(r.loras, nullptr);
    EXPECT_EQ(r.sample_params.custom_sigmas, nullptr);
    EXPECT_TRUE(r.circular_x && r.circular_y);
}

TEST(Conversion, VideoRequestLaysOutReferences) {
    TavrinGenerationParams p;
    p.video_frames = 33;
    p.high_noise_skip_layers = {4};
    p.high_noise_extra_sample_args = "x=1";
    std::vector<TavrinImageOwner> frames;
    frames.emplace_back(2, 2, 3, static_cast<uint8_t*>(std::calloc(12, 1)));
    frames.emplace_back(2, 2, 3, static_cast<uint8_t*>(std::calloc(12, 1)));
    p.ref_videos.push_back(std::move(frames));
    // A reference video without frames keeps its place in the list, so the index that links videos
    // with their audio stays right.
    p.ref_videos.emplace_back();
    AudioClip clip;
    clip.sample_rate = 24000;
    clip.channels = 2;
    // Ten interleaved values over two channels give the five samples per channel expected below.
    clip.samples.assign(10, 0.5f);
    // Two videos but one soundtrack: audio is paired by index, so the second video must get a null
    // audio view.
    p.ref_video_audios.push_back(clip);
    p.ref_audios.push_back(clip);
    p.control_frames.emplace_back(1, 1, 3, static_cast<uint8_t*>(std::calloc(3, 1)));

    const tavrin_vid_gen_params_t r = p.to_tavrin_vid_gen_params_t();
    ASSERT_EQ(r.ref_videos_count, 2);
    EXPECT_EQ(r.ref_videos[0].frame_count, 2);
    // Reference clips are passed on at 24 frames per second although the record's own fps is still
    // at its default of 16, so the output rate is not used for them.
    EXPECT_EQ(r.ref_videos[0].fps, 24);
    // Each frame entry points at the pixels held by p, so frames are not copied during the
    // conversion.
    EXPECT_EQ(r.ref_videos[0].frames[1].data, p.ref_videos[0][1].get().data);
    EXPECT_EQ(r.ref_videos[0].audio.sample_count, 5u);
    EXPECT_EQ(r.ref_videos[1].frame_count, 0);
    EXPECT_EQ(r.ref_videos[1].audio.data, nullptr);
    ASSERT_EQ(r.ref_audios_count, 1);
    EXPECT_EQ(r.ref_audios[0].sample_rate, 24000u);
    EXPECT_EQ(r.control_frames_count, 1);
    EXPECT_EQ(r.video_frames, 33);
    // The high noise stage uses its own layer list, here the single entry 4, and not the three
    // defaults of the main stage.
    EXPECT_EQ(r.high_noise_sample_params.guidance.slg.layer_count, 1u);
    EXPECT_STREQ(r.high_noise_sample_params.extra_sample_args, "x=1");
    EXPECT_EQ(r.high_noise_sample_params.sample_steps, 20);
    EXPECT_FLOAT_EQ(r.moe_boundary, 0.875f);
}

// A caller that asks for the reason of a refusal gets the first one, naming the setting, without the
// log's "error: " prefix; the outcome is the same with or without the question.
TEST(Validate, TheReasonNamesTheSetting) {
    // The directory stays empty, so the upscaler name nope cannot be found in it.
    TempDir dir;
    struct Case {
        std::function<void(TavrinGenerationParams&)> set;
        std::string reason;
    };
    // Reasons are compared for equality, not by a partial match as with the log, so extra text
    // such as a directory path or the list of valid modes would fail a row.
    const Case cases[] = {
        {[](auto& p) { p.batch_count = 0; }, "batch_count must be greater than 0"},
        {[](auto& p) { p.sample_params.sample_steps = 0; }, "the sample_steps must be greater than 0"},
        {[](auto& p) { p.strength = 2.0f; }, "can only work with strength in [0.0, 1.0]"},
        {[](auto& p) { p.cache_mode = "sometimes"; }, "invalid cache mode 'sometimes'"},
        {[](auto& p) {
             p.hires_enabled = true;
             p.hires_upscaler = "nope";
         },
         "hires upscaler 'nope' is not in the upscaler list"},
        {[](auto& p) {
             // Both values are bad, and the reason has to name only the batch count, whose rule
             // comes first.
             p.batch_count = 0;
             p.strength = 2.0f;
         },
         "batch_count must be greater than 0"},
        {[](auto&) {}, ""},
    };
    for (const Case& c : cases) {
        TavrinGenerationParams asked;
        c.set(asked);
        // The copy is taken before resolving, because that call changes the record and the second
        // run needs the same input.
        TavrinGenerationParams silent = asked;
        // The starting text shows that the reason is cleared on success: the last row expects an
        // empty string, not the words left from before.
        std::string reason = "left over";
        OutputCapture capture;
        const bool ok = asked.resolve_and_validate(IMG_GEN, "", dir.path().string(), false, &reason);
        EXPECT_EQ(ok, c.reason.empty()) << c.reason;
        EXPECT_EQ(reason, c.reason);
        // Leaving out the reason pointer must be accepted and must not change the outcome.
        EXPECT_EQ(silent.resolve_and_validate(IMG_GEN, "", dir.path().string(), false), ok) << c.reason;
    }
}
