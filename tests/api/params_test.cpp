/*
 * Checks the parameter records a caller fills in: the values their initialisers set and the text
 * dumps made from them. The record tests start from an initialiser, change fields where needed,
 * and compare the dump or the fields with literals. Dumps come back as heap strings owned by the
 * caller, so those with text pass through one helper that copies and frees them. Changing a
 * default or the wording of a dump therefore means changing the literals here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "tavrin.h"

namespace {

// Takes ownership of a dump: the unique_ptr frees the text after the copy is made, even if the
// copy throws. A null text becomes "<null>", so a failed dump shows up as a plain mismatch instead
// of building a string from null, which is undefined.
std::string take(char* text) {
    std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
    return text != nullptr ? std::string(text) : std::string("<null>");
}

// The image dump embeds this text after "sample_params: ", so both expectations share it. The
// default eta and flow_shift are infinite and print as inf.
const std::string kDefaultSampleDump =
    "(txt_cfg: 7.00, img_cfg: 7.00, distilled_guidance: 3.50, slg.layer_count: 0, slg.layer_start: 0.01, "
    "slg.layer_end: 0.20, slg.scale: 0.00, scheduler: NONE, sample_method: NONE, sample_steps: 20, eta: inf, "
    "shifted_timestep: 0, flow_shift: inf, extra_sample_args: )";

}  // namespace

TEST(Records, DefaultDumpsAreExact) {
    tavrin_sample_params_t sp;
    tavrin_sample_params_init(&sp);
    EXPECT_EQ(take(tavrin_sample_params_to_str(&sp)), kDefaultSampleDump);

    tavrin_img_gen_params_t img;
    tavrin_img_gen_params_init(&img);
    // The whole text is compared, so a field that is added, dropped or moved fails here. With the
    // cache disabled its threshold prints as inf; the cases in the next test show when a number
    // takes its place.
    EXPECT_EQ(
        take(tavrin_img_gen_params_to_str(&img)),
        "prompt: \nnegative_prompt: \nclip_skip: -1\nwidth: 512\nheight: 512\nsample_params: " + kDefaultSampleDump +
            "\nstrength: 0.75\nseed: -1\nbatch_count: 1\nqwen_image_layers: 3\nref_images_count: 0\n"
            "ref_image_args: \ncontrol_strength: 0.90\n"
            "photo maker: {style_strength = 20.00, id_images_count = 0, id_embed_path = }\n"
            "VAE tiling: false (temporal=false, extra_tiling_args=)\ncircular_x: false\ncircular_y: false\n"
            "hires: {enabled=false, upscaler=Latent, model_path=, scale=2.00, target=0x0, steps=0, "
            "denoising_strength=0.70}\n"
            "cache: disabled (threshold=inf, start=0.15, end=0.95)\n");

    tavrin_ctx_params_t ctx;
    tavrin_ctx_params_init(&ctx);
    std::string expected;
    // These fields are all empty by default and each prints as its label, a colon and a space. The
    // list has to keep the order of the dump.
    for (const char* label : {"model_path",
                              "clip_l_path",
                              "clip_g_path",
                              "clip_vision_path",
                              "t5xxl_path",
                              "llm_path",
                              "llm_vision_path",
                              "tokenizer",
                              "diffusion_model_path",
                              "high_noise_diffusion_model_path",
                              "uncond_diffusion_model_path",
                              "embeddings_connectors_path",
                              "vae_path",
                              "audio_vae_path",
                              "audio_encoder_path",
                              "taesd_path",
                              "control_net_path",
                              "photo_maker_path",
                              "pulid_weights_path",
                              "tensor_type_rules"}) {
        expected += std::string(label) + ": \n";
    }
    // The default thread count depends on the machine, so it is asked for at run time; a literal
    // would hold only on machines with that many cores.
    expected += "n_threads: " + std::to_string(tavrin_get_num_physical_cores()) + "\n";
    expected +=
        "conditioning_cache_size: 4\nwtype: NONE\nrng_type: cuda\nsampler_rng_type: NONE\nprediction: NONE\n"
        "max_vram: \ndisable_prefetch: false\ndisable_segmented_compute: false\neager_load: false\nbackend: \n"
        "params_backend: \nsplit_mode: \nmodel_args: \nauto_fit: true\nflash_attn: false\n"
        "flash_attn_mode: auto (legacy flags honored)\nconv_direct_mode: auto (legacy flags honored)\n"
        "diffusion_flash_attn: false\nsage_attn: false\nlinear_scale: 0\nattn_scale: 0\nvae_format: auto\n";
    EXPECT_EQ(take(tavrin_ctx_params_to_str(&ctx)), expected);
    // These three fields do not appear in the dump, so the comparison above says nothing about
    // them and they are read directly.
    EXPECT_TRUE(ctx.batched_cfg);
    EXPECT_EQ(ctx.lora_apply_mode, LORA_APPLY_AUTO);
    EXPECT_EQ(ctx.embeddings, nullptr);
}

TEST(Records, DumpsFollowTheValues) {
    tavrin_sample_params_t sp;
    tavrin_sample_params_init(&sp);
    sp.guidance.img_cfg = 5.0f;
    sp.scheduler = KARRAS_SCHEDULER;
    sp.sample_method = EULER_A_SAMPLE_METHOD;
    sp.extra_sample_args = "gamma=1";
    const std::string text = take(tavrin_sample_params_to_str(&sp));
    // The punctuation belongs to the check: the comma after 5.00 ends the number, and the closing
    // parenthesis further down shows that extra_sample_args comes last.
    EXPECT_NE(text.find("img_cfg: 5.00,"), std::string::npos) << text;
    EXPECT_NE(text.find("scheduler: karras, sample_method: euler_a,"), std::string::npos) << text;
    EXPECT_NE(text.find("extra_sample_args: gamma=1)"), std::string::npos) << text;
    // A NaN img_cfg is not printed as nan: the dump shows 7.00, the value txt_cfg still holds from
    // the initialiser, and not the 5.00 set before.
    sp.guidance.img_cfg = NAN;
    EXPECT_NE(take(tavrin_sample_params_to_str(&sp)).find("img_cfg: 7.00,"), std::string::npos);

    // The cache line names only easycache and ucache and fills in their default thresholds.
    struct Case {
        tavrin_cache_mode_t mode;
        float threshold;
        const char* line;
    };
    // An infinite threshold asks for the mode's default, 0.2 for easycache and 1.0 for ucache, and
    // a negative one is raised to 0. A mode the line does not name prints as disabled but keeps
    // its threshold, here 0.5.
    const Case cases[] = {
        {TAVRIN_CACHE_EASYCACHE, INFINITY, "cache: easycache (threshold=0.200, start=0.15, end=0.95)\n"},
        {TAVRIN_CACHE_UCACHE, INFINITY, "cache: ucache (threshold=1.000, start=0.15, end=0.95)\n"},
        {TAVRIN_CACHE_UCACHE, -3.0f, "cache: ucache (threshold=0.000, start=0.15, end=0.95)\n"},
        {TAVRIN_CACHE_TAYLORSEER, 0.5f, "cache: disabled (threshold=0.500, start=0.15, end=0.95)\n"},
    };
    for (const Case& c : cases) {
        tavrin_img_gen_params_t img;
        tavrin_img_gen_params_init(&img);
        img.cache.mode = c.mode;
        img.cache.reuse_threshold = c.threshold;
        const std::string dump = take(tavrin_img_gen_params_to_str(&img));
        // The cache line ends the dump, so the text from the last "cache: " onwards must equal the
        // whole line, newline included.
        EXPECT_EQ(dump.substr(dump.rfind("cache: ")), c.line);
    }
    EXPECT_EQ(tavrin_sample_params_to_str(nullptr), nullptr);
}

TEST(Records, VideoInitialiserAndNestedDefaults) {
    tavrin_vid_gen_params_t vid;
    tavrin_vid_gen_params_init(&vid);
    EXPECT_EQ(vid.sample_params.sample_steps, 20);
    // A sample record on its own defaults to 20 steps, so the video initialiser has to set -1 here
    // after, or instead of, the plain nested defaults.
    EXPECT_EQ(vid.high_noise_sample_params.sample_steps, -1);
    EXPECT_EQ(vid.video_frames, 6);
    EXPECT_EQ(vid.fps, 16);
    EXPECT_FLOAT_EQ(vid.moe_boundary, 0.875f);
    EXPECT_FLOAT_EQ(vid.vae_tiling_params.target_overlap, 0.5f);
    EXPECT_EQ(vid.hires.upscaler, TAVRIN_HIRES_UPSCALER_LATENT);
    EXPECT_EQ(vid.cache.Fn_compute_blocks, 8);
    // The record itself keeps the infinite threshold; a number such as 0.200 appears only in the
    // dump text.
    EXPECT_TRUE(std::isinf(vid.cache.reuse_threshold));
    EXPECT_EQ(vid.ref_videos, nullptr);

    tavrin_img_gen_params_t img;
    tavrin_img_gen_params_init(&img);
    // Two kinds of unset text exist side by side: ref_image_args starts as an empty string, while
    // image_preprocess below starts as null. Code that reads these fields has to accept the form
    // each one uses.
    EXPECT_STREQ(img.ref_image_args, "");
    EXPECT_FLOAT_EQ(img.pm_params.style_strength, 20.0f);
    EXPECT_FLOAT_EQ(img.pulid_params.id_weight, 1.0f);
    EXPECT_EQ(img.image_preprocess, nullptr);
}

TEST(Records, VersionTexts) {
    // Both texts vary with the build, so the test asks only that they are not empty.
    EXPECT_STRNE(tavrin_version(), "");
    EXPECT_STRNE(tavrin_commit(), "");
}
