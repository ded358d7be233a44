/*
 * Checks the generation settings record on its own: its text dump, the ownership of the pixels and
 * audio it holds, and the way command line words reach its fields. The parse() helper binds a
 * record's option group to a word list, and the handler table runs one fresh record through it per
 * row. Output is captured around each parse, so a row can check the return value, the printed text
 * and the fields left behind. The two dump constants hold the exact text of a default record,
 * which ties that test to field order, spacing and default values.
 */
#include "common/generation_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "test_support.h"

namespace {

// The options returned by get_options() write straight into p, so the caller reads the outcome
// from p. A false result does not mean p is unchanged, because options handled before the failing
// one have already been stored.
bool parse(TavrinGenerationParams& p, const std::vector<std::string>& words) {
    Args args(words);
    return parse_options(args.argc(), args.argv(), {p.get_options()});
}

// Both sampling blocks of the default dump share this text, so the two sets of defaults have to
// stay equal. NONE is what the unset scheduler and sample method print, and inf marks eta and
// flow_shift as not set. layer_count is 0 here although skip_layers holds three entries, since the
// layers are attached only when a request is built.
const std::string kSampleDump =
    "(txt_cfg: 7.00, img_cfg: 7.00, distilled_guidance: 3.50, slg.layer_count: 0, slg.layer_start: 0.01, "
    "slg.layer_end: 0.20, slg.scale: 0.00, scheduler: NONE, sample_method: NONE, sample_steps: 20, eta: inf, "
    "shifted_timestep: 0, flow_shift: inf, extra_sample_args: )";

// This is joined from raw strings at start-up and reads kSampleDump, so it must stay below that
// constant: objects in one source file are initialised in order of definition. Whitespace inside
// the raw strings counts, including the two-space indent and the comma after the last field.
const std::string kDefaultDump = R"(TavrinGenerationParams {
  loras: "{
  }",
  high_noise_loras: "{
  }",
  prompt: "",
  negative_prompt: "",
  ad_model_path: "",
  ad_prompt: "",
  ad_negative_prompt: "",
  extra_ad_args: "",
  clip_skip: -1,
  width: -1,
  height: -1,
  batch_count: 1,
  qwen_image_layers: 3,
  init_image_path: "",
  end_image_path: "",
  mask_image_path: "",
  control_image_path: "",
  ref_image_paths: [],
  ref_video_paths: [],
  ref_video_audio_paths: [],
  ref_audio_paths: [],
  control_video_path: "",
  image_preprocess: ,
  ref_image_args: ,
  increase_ref_index: false,
  pm_id_images_dir: "",
  pm_id_embed_path: "",
  pm_style_strength: 20,
  skip_layers: [7, 8, 9],
  sample_params: )" + kSampleDump +
                                 R"(,
  high_noise_skip_layers: [7, 8, 9],
  high_noise_sample_params: )" + kSampleDump +
                                 R"(,
  custom_sigmas: [],
  cache_mode: "",
  cache_option: "",
  cache: disabled (threshold=0, start=0, end=0),
  moe_boundary: 0.875,
  video_frames: 1,
  fps: 16,
  vace_strength: 1,
  strength: 0.75,
  control_strength: 0.9,
  seed: 42,
  upscale_repeats: 1,
  upscale_tile_size: 128,
  hires: { enabled: false, upscaler: "Latent", model_path: "", scale: 2, target_width: 0, target_height: 0, steps: 0, denoising_strength: 0.7, custom_sigmas: [], upscale_tile_size: 128 },
  vae_tiling_params: { 0, 0, 0, 0, 0.5, 0, 0, "" },
})";

// The buffer comes from malloc and passes to the returned owner, so callers must not free it.
// Widening w first makes the whole product size_t, which keeps large sizes from wrapping at 32
// bits.
TavrinImageOwner make_image(uint32_t w, uint32_t h, uint32_t c, uint8_t fill) {
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * c));
    std::memset(data, fill, static_cast<size_t>(w) * h * c);
    return TavrinImageOwner(w, h, c, data);
}

}  // namespace

TEST(GenerationParams, DefaultDumpAndValues) {
    TavrinGenerationParams p;
    EXPECT_EQ(p.to_string(), kDefaultDump);
    EXPECT_EQ(p.hires_upscaler_type, TAVRIN_HIRES_UPSCALER_LATENT);

    // Floats outside the sampling block print in short form rather than with two fixed decimals:
    // 14.61 stays 14.61, 0.0 becomes 0 and 0.00001 becomes 1e-05. Map entries and paths are
    // quoted, while numbers in lists are not.
    p.lora_map["a.safetensors"] = 0.5f;
    p.ref_image_paths = {"x.png", "y.png"};
    p.custom_sigmas = {14.61f, 0.0f};
    p.strength = 0.00001f;
    const std::string dump = p.to_string();
    EXPECT_TRUE(contains(dump, "  loras: \"{\n    \"a.safetensors\": \"0.5\"\n  }\",\n")) << dump;
    EXPECT_TRUE(contains(dump, "  ref_image_paths: [\"x.png\", \"y.png\"],\n"));
    EXPECT_TRUE(contains(dump, "  custom_sigmas: [14.61, 0],\n"));
    EXPECT_TRUE(contains(dump, "  strength: 1e-05,\n"));
}

// Copying a record must duplicate its pixels. If the copy shared the pointer, replacing the source
// below would leave it pointing at freed memory.
TEST(GenerationParams, ImageOwnersCopyMoveAndReset) {
    TavrinGenerationParams source;
    source.init_image = make_image(4, 3, 3, 7);
    source.ref_images.push_back(make_image(2, 2, 4, 9));
    TavrinGenerationParams copy = source;
    ASSERT_NE(copy.init_image.get().data, source.init_image.get().data);
    source = TavrinGenerationParams();  // frees the source's pixels
    ASSERT_FALSE(copy.init_image.empty());
    EXPECT_EQ(copy.init_image.get().width, 4u);
    // The image has 4 * 3 * 3 = 36 bytes, so index 11 lies inside it; index 15 below is the last
    // byte of the 2 * 2 * 4 image.
    EXPECT_EQ(copy.init_image.get().data[11], 7);
    EXPECT_EQ(copy.ref_images[0].get().data[15], 9);

    TavrinImageOwner moved = std::move(copy.init_image);
    // Reading the moved-from owner is deliberate: a move has to leave it empty with zero width,
    // not merely in some valid state.
    EXPECT_TRUE(copy.init_image.empty());
    EXPECT_EQ(copy.init_image.get().width, 0u);
    // reset(1) drops the pixels but leaves an empty image that still reports one channel.
    moved.reset(1);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.get().channel, 1u);

    AudioClip clip;
    clip.sample_rate = 16000;
    clip.channels = 2;
    // Five interleaved values over two channels make two whole sample frames, 5 / 2 = 2, and the
    // odd value is not counted. The view borrows the vector's memory, so it is good only while
    // clip lives and its samples are not resized.
    clip.samples = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const tavrin_audio_t view = clip.view();
    EXPECT_EQ(view.sample_count, 2u);
    EXPECT_EQ(view.data, clip.samples.data());
    EXPECT_EQ(AudioClip().view().data, nullptr);
}

TEST(GenerationOptions, GroupShapeAndNameLists) {
    TavrinGenerationParams p;
    const ArgOptions group = p.get_options();
    // These counts change whenever an option is added or removed, so they have to be updated
    // together with get_options().
    EXPECT_EQ(group.string_options.size(), 20u);
    EXPECT_EQ(group.int_options.size(), 16u);
    EXPECT_EQ(group.float_options.size(), 25u);
    EXPECT_EQ(group.bool_options.size(), 8u);
    EXPECT_EQ(group.manual_options.size(), 21u);
    // Manual options are looked up by position, so inserting one before index 1 or 3 shifts these
    // checks onto another description. The text after the closing bracket is matched too, which
    // proves that the name list ends there.
    EXPECT_TRUE(contains(group.manual_options[1].desc,
                         "one of [euler, euler_a, heun, dpm2, dpm++2s_a, dpm++2m, dpm++2mv2, ipndm, ipndm_v, lcm, "
                         "ddim_trailing, tcd, res_multistep, res_2s, er_sde, euler_cfg_pp, euler_a_cfg_pp, euler_ge, "
                         "dpm++2m_sde, dpm++2m_sde_bt, lms], default:"));
    EXPECT_TRUE(contains(group.manual_options[3].desc,
                         "one of [discrete, karras, exponential, ays, gits, sgm_uniform, simple, smoothstep, "
                         "kl_optimal, lcm, bong_tangent, ltx2, logit_normal, flux2, flux, beta, llada_image], alias"));
}

TEST(GenerationOptions, Handlers) {
    TempDir dir;
    const std::string prompt_file = dir.write("prompt.txt", "a cat\non a mat\n");
    // An empty message skips the text check and a null check skips the field check. The check also
    // runs on rows that are expected to fail, which pins down what a refused option leaves in the
    // record.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string message;
        std::function<void(const TavrinGenerationParams&)> check;
    };
    using V = std::vector<float>;
    using L = std::vector<int32_t>;
    const std::vector<Case> cases = {
        {{"--sigmas", "[1.0, 0.5 ,0.0]"},
         true,
         "",
         [](const auto& p) {
             EXPECT_EQ(p.custom_sigmas, (V{1.0f, 0.5f, 0.0f}));
         }},
        {{"--sigmas", "1.0,,0.0,"},
         true,
         "",
         [](const auto& p) {
             // Blank entries between or after commas are skipped, so four pieces give two values.
             // A list with nothing but blanks, such as a lone comma, is an error, yet the
             // bracketed empty list is accepted.
             EXPECT_EQ(p.custom_sigmas, (V{1.0f, 0.0f}));
         }},
        {{"--sigmas", "1", "--sigmas", "2,3"},
         true,
         "",
         [](const auto& p) {
             // Repeating the option appends to the list instead of replacing it.
             EXPECT_EQ(p.custom_sigmas, (V{1, 2, 3}));
         }},
        {{"--sigmas", "qwen-image-2.1-turbo"},
         true,
         "",
         [](const auto& p) {
             // A known preset name stands for a whole schedule, here nine sigmas falling from 1 to
             // 0. Other words are read as numbers, which is why abc fails.
             EXPECT_EQ(p.custom_sigmas,
                       (V{1.0f, 0.978453f, 0.95418f, 0.926626f, 0.89508f, 0.845148f, 0.704534f, 0.414568f, 0.0f}));
         }},
        {{"--sigmas", "[]"}, true, "", [](const auto& p) { EXPECT_TRUE(p.custom_sigmas.empty()); }},
        {{"--sigmas", "abc"}, false, "error: invalid float value 'abc' in --sigmas", nullptr},
        {{"--hires-sigmas", "1, 1e99"},
         false,
         "error: float value '1e99' out of range in --hires-sigmas",
         [](const auto& p) { EXPECT_EQ(p.hires_custom_sigmas, (V{1.0f})); }},
        {{"--sigmas", ","}, false, "error: could not parse any sigma values from ','", nullptr},
        {{"--skip-layers", "[7, 8, 9,]"},
         true,
         "",
         [](const auto& p) {
             EXPECT_EQ(p.skip_layers, (L{7, 8, 9}));
         }},
        {{"--high-noise-skip-layers", "[1,2]"},
         true,
         "",
         [](const auto& p) {
             EXPECT_EQ(p.high_noise_skip_layers, (L{1, 2}));
         }},
        {{"--skip-layers", "7,8,9"},
         false,
         "",
         [](const auto& p) {
             // Layer lists are stricter than sigma lists: the brackets are required here.
             EXPECT_EQ(p.skip_layers, (L{7, 8, 9}));
         }},
        {{"--skip-layers", "[]"},
         false,
         "",
         [](const auto& p) {
             EXPECT_EQ(p.skip_layers, (L{7, 8, 9}));
         }},
        {{"--skip-layers", "[ 3]"},
         false,
         "",
         [](const auto& p) {
             // A space after the bracket is refused as well, while --sigmas accepts spaces around
             // its values.
             EXPECT_EQ(p.skip_layers, (L{7, 8, 9}));
         }},
        {{"--skip-layers", "[1,99999999999]"},
         false,
         "",
         [](const auto& p) {
             // The second number does not fit in int32_t, and the 1 read before it must not be
             // stored either. Sigma lists differ: after 1, 1e99 the 1 stays in the record although
             // parsing fails.
             EXPECT_EQ(p.skip_layers, (L{7, 8, 9}));
         }},
        {{"--vae-tile-size", "512"},
         true,
         "",
         [](const auto& p) {
             // A single number sets both sides. In 512x256 the second number is the height, but
             // only a lowercase x separates, so 512X256 gives a height of 512.
             EXPECT_EQ(p.vae_tiling_params.tile_size_w, 512);
             EXPECT_EQ(p.vae_tiling_params.tile_size_h, 512);
         }},
        {{"--vae-tile-size", "512x256"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.vae_tiling_params.tile_size_h, 256); }},
        {{"--vae-tile-size", "512X256"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.vae_tiling_params.tile_size_h, 512); }},
        {{"--vae-tile-size", "x256"}, false, "", nullptr},
        {{"--vae-relative-tile-size", "0.5x3"},
         true,
         "",
         [](const auto& p) {
             EXPECT_FLOAT_EQ(p.vae_tiling_params.rel_size_w, 0.5f);
             EXPECT_FLOAT_EQ(p.vae_tiling_params.rel_size_h, 3.0f);
         }},
        {{"--audio", "a.wav", "--ref-audio", "b.wav", "-r", "r.png"},
         true,
         "",
         [](const auto& p) {
             // --audio and --ref-audio feed the same list, in command line order.
             EXPECT_EQ(p.ref_audio_paths, (std::vector<std::string>{"a.wav", "b.wav"}));
             EXPECT_EQ(p.ref_image_paths, (std::vector<std::string>{"r.png"}));
         }},
        {{"--scheduler", "normal"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.sample_params.scheduler, DISCRETE_SCHEDULER); }},
        {{"--scheduler", "Karras"}, false, "error: invalid scheduler Karras", nullptr},
        {{"--sampling-method", "lcm", "--high-noise-sampling-method", "euler"},
         true,
         "",
         [](const auto& p) {
             EXPECT_EQ(p.sample_params.sample_method, LCM_SAMPLE_METHOD);
             EXPECT_EQ(p.high_noise_sample_params.sample_method, EULER_SAMPLE_METHOD);
             // Choosing a high noise method leaves its scheduler at SCHEDULER_COUNT, the unset
             // value. Names are case-sensitive, so Karras is refused, while normal is accepted as
             // another name for the discrete scheduler.
             EXPECT_EQ(p.high_noise_sample_params.scheduler, SCHEDULER_COUNT);
         }},
        {{"--high-noise-sampling-method", "eul"},
         false,
         "error: invalid high noise sample method eul",
         [](const auto& p) { EXPECT_EQ(p.high_noise_sample_params.sample_method, SAMPLE_METHOD_COUNT); }},
        {{"--cache-mode", "none"},
         false,
         "error: invalid cache mode 'none', must be 'easycache', 'ucache', 'dbcache', 'taylorseer', 'cache-dit', or "
         "'spectrum'",
         [](const auto& p) { EXPECT_EQ(p.cache_mode, "none"); }},
        {{"--cache-mode", "cache-dit", "--scm-policy", "static"},
         true,
         "",
         [](const auto& p) { EXPECT_FALSE(p.scm_policy_dynamic); }},
        {{"--scm-policy", "Dynamic"},
         false,
         "error: invalid scm policy 'Dynamic', must be 'dynamic' or 'static'",
         nullptr},
        {{"--disable-image-metadata", "--hires", "--circular"},
         true,
         "",
         [](const auto& p) {
             EXPECT_FALSE(p.embed_image_metadata);
             EXPECT_TRUE(p.hires_enabled);
             EXPECT_TRUE(p.circular);
         }},
        {{"--extra-sample-args", "a=1", "--extra-sample-args", "b=2", "--image-preprocess", "r1", "--image-preprocess",
          "r2"},
         true,
         "",
         [](const auto& p) {
             // Repeated text options are joined, but with different separators: a comma for sample
             // arguments and a semicolon for image preprocessing.
             EXPECT_EQ(p.extra_sample_args, "a=1,b=2");
             EXPECT_EQ(p.image_preprocess, "r1;r2");
         }},
        {{"-s", "-7", "--steps", "30", "--high-noise-steps", "-1", "--cfg-scale", "4.5"},
         true,
         "",
         [](const auto& p) {
             // A value may start with a dash without being taken for an option. The seed is wider
             // than 32 bits, as the 4294967296 row shows.
             EXPECT_EQ(p.seed, -7);
             EXPECT_EQ(p.sample_params.sample_steps, 30);
             EXPECT_EQ(p.high_noise_sample_params.sample_steps, -1);
             EXPECT_FLOAT_EQ(p.sample_params.guidance.txt_cfg, 4.5f);
         }},
        {{"--seed", "4294967296"}, true, "", [](const auto& p) { EXPECT_EQ(p.seed, 4294967296LL); }},
        {{"--seed", "99999999999999999999"}, false, "invalid parameter for argument \"--seed\"", nullptr},
        {{"--seed", "x"}, false, "invalid parameter", nullptr},
        {{"--prompt-file", prompt_file}, true, "", [](const auto& p) { EXPECT_EQ(p.prompt, "a cat\non a mat\n"); }},
        {{"--negative-prompt-file", dir.file("missing.txt")},
         false,
         "error: failed to read negative prompt file",
         nullptr},
    };
    for (const Case& c : cases) {
        TavrinGenerationParams p;
        OutputCapture capture;
        // The failure text reads the first two words, so each row needs at least two arguments.
        EXPECT_EQ(parse(p, c.args), c.ok) << c.args[0] << " " << c.args[1];
        const std::string all = capture.all();
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(all, c.message)) << c.args[0] << ": " << all;
        }
        // A successful parse must print nothing at all, so a stray warning fails the row.
        if (c.ok) {
            EXPECT_EQ(all, "") << c.args[0];
        }
        if (c.check) {
            c.check(p);
        }
    }
}
