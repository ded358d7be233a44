// Requests and sample plans: alignment, seeds, guidance and high-resolution checks, custom sigmas,
// model defaults, and the limits that refuse a request before anything is allocated.
#include "pipeline/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "../runtime/fixture_json.h"
#include "engine_fakes.h"
#include "pipeline/video.h"

namespace {

using namespace tavrin::pipeline;
// As an image guidance scale or an eta, infinity means "not set" and gets a default without a
// warning. As a strength or a distilled guidance it is bad input, which is clamped or refused.
constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN compares unequal to everything, itself included, so a range check written with < and > lets
// it through. The cases that use it prove that each such field has a check of its own.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each test gets a fresh engine and fresh parameters. Within a test, p keeps what the previous
// case wrote, so a loop has to set every field its table varies.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        tavrin_img_gen_params_init(&p);
        p.width = 512;
        p.height = 512;
        use(VERSION_SD1);
    }
    // Selects the model version first and rebuilds the denoiser after it, so schedules taken from
    // engine.denoiser() belong to the version under test. Tests call it again in mid-run to
    // compare two models with the same parameters.
    void use(TavrinVersion v) {
        engine.set_version(v);
        engine.build_denoiser();
    }
    TavrinGGML engine;
    tavrin_img_gen_params_t p{};
};

// With a multiple of 16, 500 / 16 = 31.25 rounds up to 32 x 16 = 512, and 300 / 16 = 18.75 rounds
// up to 19 x 16 = 304.
TEST_F(Requests, SizesAlignUpToTheModelsMultiple) {
    use(VERSION_PIXART);  // autoencoder 8 x network 2
    p.width = 500;
    p.height = 300;
    LogCapture log;
    GenerationRequest r(&engine, &p);
    EXPECT_EQ(r.width, 512);
    EXPECT_EQ(r.height, 304);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "align generation request up 500x300 to 512x304 (multiple=16)"));
    p.width = 512;
    p.height = 512;
    // A second capture starts with no messages, so the alignment warning of the first request
    // cannot count against this one.
    LogCapture quiet;
    GenerationRequest aligned(&engine, &p);
    EXPECT_EQ(quiet.count(TAVRIN_LOG_WARN), 0u);
}

// Sizes, batch counts and step counts that would allocate without bound are refused up front.
TEST_F(Requests, LimitsRefuseBeforeAllocation) {
    // A row with request_ok false never reaches the plan, so its plan_ok is not read.
    struct Case {
        int width, height, batch, steps, custom_count;
        bool request_ok, plan_ok;
        const char* message;
    };
    // Rows sit just past a limit: 16385 pixels, batch 65, 10001 steps. 2147483647 is the largest
    // 32-bit int, and rounding it up to a multiple would overflow, so it tests that the limit
    // holds for such a value too. A schedule of n steps has n + 1 sigmas, so 10000 steps need
    // 10001 values and 10002 is one too many.
    const Case cases[] = {
        {0, 512, 1, 20, 0, false, true, "invalid image size 0x512"},
        {512, -8, 1, 20, 0, false, true, "invalid image size 512x-8"},
        {16385, 512, 1, 20, 0, false, true, "larger than 16384 pixels on a side"},
        {2147483647, 512, 1, 20, 0, false, true, "larger than 16384 pixels on a side"},
        {512, 512, 65, 20, 0, false, true, "batch_count 65 is more than 64"},
        {512, 512, 1, 0, 0, true, false, "sample_steps 0 is outside 1..10000"},
        {512, 512, 1, 10001, 0, true, false, "sample_steps 10001 is outside 1..10000"},
        {512, 512, 1, 20, 10002, true, false, "custom sigmas hold 10002 values"},
    };
    // Holds as many values as the largest count in the table, so the count passed never exceeds
    // the memory behind the pointer. It must outlive the plans built in the loop.
    std::vector<float> sigmas(10002, 1.0f);
    for (const Case& c : cases) {
        p.width = c.width;
        p.height = c.height;
        p.batch_count = c.batch;
        p.sample_params.sample_steps = c.steps;
        p.sample_params.custom_sigmas = c.custom_count > 0 ? sigmas.data() : nullptr;
        p.sample_params.custom_sigmas_count = c.custom_count;
        // A new capture for each case keeps a message of an earlier row from satisfying this one.
        LogCapture log;
        GenerationRequest r(&engine, &p);
        EXPECT_EQ(r.ok, c.request_ok) << c.message;
        // A plan is built from an accepted request only; the refused rows end with the request's
        // own error.
        if (r.ok) {
            SamplePlan plan(&engine, &p, r);
            EXPECT_EQ(plan.ok, c.plan_ok) << c.message;
            // A refused plan must leave no schedule behind, neither a computed one nor a copy of
            // the custom values.
            EXPECT_TRUE(plan.sigmas.empty()) << c.message;
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.message;
    }
    // A batch count below 1 is raised to 1 with a warning, unlike one above 64, which is refused.
    // The last row left 10002 custom sigmas in p, so the pointer and the count are cleared here or
    // the plan settings would still carry them.
    p.width = p.height = 64;
    p.batch_count = 0;
    p.sample_params.sample_steps = 4;
    p.sample_params.custom_sigmas = nullptr;
    p.sample_params.custom_sigmas_count = 0;
    LogCapture log;
    GenerationRequest r(&engine, &p);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.batch_count, 1);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "batch_count 0 is less than 1"));
}

// A distilled guidance that is not a finite number and reference counts outside 0..kMaxRefImages are
// refused when the request is built; a large finite guidance is the caller's choice.
TEST_F(Requests, DistilledGuidanceAndReferenceCount) {
    use(VERSION_FLUX);
    struct Case {
        float distilled;
        int refs;
        bool ok;
        const char* message;
    };
    // The messages spell out 8 and 9, so changing kMaxRefImages makes these rows fail until their
    // text is changed too. The count is tested on both sides of the limit: 8 passes and 9 does
    // not.
    const Case cases[] = {
        {kNaN, 0, false, "distilled guidance nan is not a finite number"},
        {kInf, 0, false, "distilled guidance inf is not a finite number"},
        {-kInf, 0, false, "distilled guidance -inf is not a finite number"},
        {1e30f, 0, true, nullptr},
        {3.5f, -1, false, "ref_images_count -1 is outside 0..8"},
        {3.5f, kMaxRefImages + 1, false, "ref_images_count 9 is outside 0..8"},
        {3.5f, kMaxRefImages, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.distilled) + " " + std::to_string(c.refs));
        p.sample_params.guidance.distilled_guidance = c.distilled;
        // Only the count is set, with no images supplied, so the verdict has to come from the
        // number alone.
        p.ref_images_count = c.refs;
        LogCapture log;
        GenerationRequest r(&engine, &p);
        EXPECT_EQ(r.ok, c.ok);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.message;
        }
    }
}

TEST_F(Requests, SeedStrengthAndTimestepShift) {
    // A negative seed asks for a random one, which has to land in 0..INT32_MAX. Two requests built
    // from the same parameters must not share it.
    p.seed = -1;
    const int64_t a = GenerationRequest(&engine, &p).seed;
    const int64_t b = GenerationRequest(&engine, &p).seed;
    EXPECT_GE(a, 0);
    EXPECT_LE(a, INT32_MAX);
    EXPECT_NE(a, b);  // drawn per call, not from the clock's second
    // Zero is a seed like any other and must be kept, not taken as a request for a random one.
    p.seed = 0;
    EXPECT_EQ(GenerationRequest(&engine, &p).seed, 0);

    // Finite values are clamped to 0..1, so -0.5 gives 0 and 3 gives 1; infinity clamps to 1 as
    // well. NaN has no nearest bound and becomes 0.75.
    const std::pair<float, float> strengths[] = {
        {0.6f, 0.6f}, {-0.5f, 0.0f}, {3.0f, 1.0f}, {kNaN, 0.75f}, {kInf, 1.0f}};
    for (auto [given, want] : strengths) {
        p.strength = given;
        LogCapture log;
        EXPECT_EQ(GenerationRequest(&engine, &p).strength, want) << given;
        // A warning is due exactly when the value was changed. This holds for the NaN row too,
        // since NaN != 0.75 is true.
        EXPECT_EQ(log.count(TAVRIN_LOG_WARN) > 0, given != want) << given;
    }
    p.strength = 0.75f;
    // The same 250 is tried on two models: SD1 drops it to 0 with a warning, and SDXL keeps it.
    p.sample_params.shifted_timestep = 250;
    LogCapture log;
    EXPECT_EQ(GenerationRequest(&engine, &p).shifted_timestep, 0);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "timestep shifting is only supported for SDXL models!"));
    use(VERSION_SDXL);
    EXPECT_EQ(GenerationRequest(&engine, &p).shifted_timestep, 250);
}

TEST_F(Requests, GuidanceFlagsAndWarnings) {
    // The first four fields are the input. img_out is the image scale after the request has
    // resolved it, and the two flags tell which extra passes the sampler will need.
    struct Case {
        TavrinVersion v;
        bool refs;
        float txt, img;
        float img_out;
        bool uncond, img_uncond;
        const char* warning;  // null: none
    };
    // Guidance mixes uncond + txt * (cond - uncond), so at txt 1 the unconditional part cancels
    // and its pass is dropped, while at 0 and 0.5 it is still needed. An image scale of 1.5
    // survives on Qwen Image only when references are present; elsewhere it falls back to 1 with a
    // warning. With equal scales of 7, the pix2pix model keeps the image-unconditional pass and
    // drops the other.
    const Case cases[] = {
        {VERSION_SD1, false, 7.0f, kInf, 1.0f, true, false, nullptr},
        {VERSION_SD1, false, 7.0f, 1.5f, 1.0f, true, false, "3-conditioning CFG is not supported"},
        {VERSION_QWEN_IMAGE, true, 4.0f, 1.5f, 1.5f, true, true, nullptr},
        {VERSION_QWEN_IMAGE, false, 4.0f, 1.5f, 1.0f, true, false, "3-conditioning CFG is not supported"},
        {VERSION_SD1_PIX2PIX, false, 7.0f, 7.0f, 7.0f, false, true, nullptr},
        // Anima: the image-guidance condition would copy only the context and lose the target ids,
        // so image guidance stays off, references or not.
        {VERSION_ANIMA, false, 4.0f, 1.5f, 1.0f, true, false, "3-conditioning CFG is not supported"},
        {VERSION_ANIMA, true, 4.0f, 1.5f, 1.0f, true, false, "3-conditioning CFG is not supported"},
        {VERSION_SD1, false, 1.0f, kInf, 1.0f, false, false, nullptr},
        {VERSION_SD1, false, 0.0f, kInf, 1.0f, true, false, "unconditioned mode, images won't follow the prompt"},
        {VERSION_SD1, false, 0.5f, kInf, 1.0f, true, false, "cfg value out of expected range"},
    };
    // One zeroed image is enough, because these cases depend on whether a reference exists and not
    // on its pixels.
    std::vector<tavrin_image_t> refs(1);
    for (const Case& c : cases) {
        use(c.v);
        p.sample_params.guidance.txt_cfg = c.txt;
        p.sample_params.guidance.img_cfg = c.img;
        // The pointer and the count change together, so a row without references does not inherit
        // the image of the row before.
        p.ref_images = c.refs ? refs.data() : nullptr;
        p.ref_images_count = c.refs ? 1 : 0;
        LogCapture log;
        GenerationRequest r(&engine, &p);
        EXPECT_EQ(r.guidance.img_cfg, c.img_out) << c.v << " " << c.img;
        EXPECT_EQ(r.use_uncond, c.uncond) << c.v;
        EXPECT_EQ(r.use_img_uncond, c.img_uncond) << c.v;
        // The exact count also rules out unrelated warnings. It relies on 512x512 needing no
        // alignment for any version in the table.
        EXPECT_EQ(log.count(TAVRIN_LOG_WARN), c.warning != nullptr ? 1u : 0u) << c.v;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.v;
        }
    }
}

TEST_F(Requests, HighResolutionSettings) {
    // For a disabled row out_w and out_h are fillers and are not compared. A null warning here
    // demands silence, not merely that no text is checked.
    struct Case {
        tavrin_hires_upscaler_t upscaler;
        const char* path;
        float scale;
        int target_w, target_h;
        float strength;
        bool enabled;
        int out_w, out_h;
        const char* warning;
    };
    // Scale 2 turns 512 into 1024. A target side takes precedence over the scale, and the side
    // left at 0 is filled in: 1000 and 0 give 1000x1000, aligned to 1024x1024, and 0 and 768 give
    // 768x768 even with scale 0. Scale 100 would give 51200, past the limit, and 0.0001 gives 512
    // x 0.0001 = 0.05, which is no whole pixel.
    const Case cases[] = {
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 2.0f, 0, 0, 0.7f, true, 1024, 1024, nullptr},
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 2.0f, 1000, 0, 0.7f, true, 1024, 1024,
         "align hires target up 1000x1000"},
        {TAVRIN_HIRES_UPSCALER_LANCZOS, nullptr, 0.0f, 0, 768, 0.7f, true, 768, 768, nullptr},
        {TAVRIN_HIRES_UPSCALER_NONE, nullptr, 2.0f, 0, 0, 0.7f, false, 0, 0, nullptr},
        {TAVRIN_HIRES_UPSCALER_MODEL, "", 2.0f, 0, 0, 0.7f, false, 0, 0, "hires model upscaler requires a model path"},
        {static_cast<tavrin_hires_upscaler_t>(12), nullptr, 2.0f, 0, 0, 0.7f, false, 0, 0,
         "hires upscaler '12' is invalid"},
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 0.0f, 0, 0, 0.7f, false, 0, 0, "hires scale must be positive"},
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 2.0f, 0, 0, kNaN, false, 0, 0,
         "hires denoising strength is not a number"},
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 100.0f, 0, 0, 0.7f, false, 0, 0, "larger than 16384 pixels"},
        {TAVRIN_HIRES_UPSCALER_LATENT, nullptr, 0.0001f, 0, 0, 0.7f, false, 0, 0, "hires target size is not positive"},
    };
    for (const Case& c : cases) {
        // Resetting the whole block clears targets, path and strength left by the previous row
        // before the row's own values go in.
        tavrin_hires_params_init(&p.hires);
        p.hires.enabled = true;
        p.hires.upscaler = c.upscaler;
        p.hires.model_path = c.path;
        p.hires.scale = c.scale;
        p.hires.target_width = c.target_w;
        p.hires.target_height = c.target_h;
        p.hires.denoising_strength = c.strength;
        LogCapture log;
        GenerationRequest r(&engine, &p);
        // An unusable setting switches the high-resolution pass off with a warning, where a bad
        // base size refuses the request with an error.
        EXPECT_EQ(r.hires.enabled, c.enabled) << c.upscaler << " " << c.scale;
        if (c.enabled) {
            EXPECT_EQ(r.hires.target_width, c.out_w);
            EXPECT_EQ(r.hires.target_height, c.out_h);
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.warning;
        } else {
            EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 0u) << c.upscaler;
        }
    }
    // Custom sigmas that cannot be used are dropped with their warnings.
    float sigmas[3] = {1.0f, 0.5f, 0.0f};
    float not_finite[3] = {kNaN, 0.5f, 0.0f};
    float negative[3] = {1.0f, -0.5f, 0.0f};
    // One step runs from one sigma to the next, so a list needs at least two values. The count of
    // -1 comes with a valid pointer, which shows that the count is checked as well as the pointer.
    const struct {
        float* values;
        int count;
        const char* warning;
    } custom[] = {{sigmas, -1, "hires custom sigmas count is negative"},
                  {sigmas, 1, "hires custom sigmas requires at least two values"},
                  {not_finite, 3, "hires custom sigmas must be finite and not negative"},
                  {negative, 3, "hires custom sigmas must be finite and not negative"}};
    for (auto [values, count, warning] : custom) {
        tavrin_hires_params_init(&p.hires);
        p.hires.enabled = true;
        p.hires.upscaler = TAVRIN_HIRES_UPSCALER_LATENT;
        p.hires.scale = 2.0f;
        p.hires.custom_sigmas = values;
        p.hires.custom_sigmas_count = count;
        LogCapture log;
        GenerationRequest r(&engine, &p);
        // The pointer and the count are cleared together, so later code cannot meet one without
        // the other.
        EXPECT_EQ(r.hires.custom_sigmas, nullptr);
        EXPECT_EQ(r.hires.custom_sigmas_count, 0);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, warning));
    }
}

// Steps 10 at denoising strength 0.5: a 20-step schedule of which the last 12 sigmas run.
TEST_F(Requests, HighResolutionScheduleIsTheTailOfALongerOne) {
    // To run 10 steps at strength 0.5 the schedule is stretched to 10 / 0.5 = 20 steps, which is
    // 21 sigmas. Taking the last 12 starts at index 9 and leaves 11 transitions, so the tail has
    // one more than the 10 steps asked for.
    tavrin_hires_params_t hires;
    tavrin_hires_params_init(&hires);
    hires.steps = 10;
    hires.denoising_strength = 0.5f;
    // Receives the step count of the full schedule, not the length of the returned tail.
    int full = 0;
    const std::vector<float> tail =
        make_hires_sigma_schedule(&engine, hires, p.sample_params, EULER_SAMPLE_METHOD, 20, 4096, &full);
    // The reference names the discrete scheduler outright, which is what SD1 resolves to when the
    // parameters choose none.
    const std::vector<float> whole = engine.denoiser()->get_sigmas(20, 4096, DISCRETE_SCHEDULER, VERSION_SD1, nullptr);
    EXPECT_EQ(full, 20);
    ASSERT_EQ(tail.size(), 12u);
    EXPECT_EQ(tail, std::vector<float>(whole.end() - 12, whole.end()));
    float custom[] = {3.0f, 1.0f, 0.0f};
    // Custom values replace the computed schedule and are returned whole: strength 0.5 does not
    // cut them, and the step count becomes 3 - 1 = 2 in place of 20.
    hires.custom_sigmas = custom;
    hires.custom_sigmas_count = 3;
    EXPECT_EQ(make_hires_sigma_schedule(&engine, hires, p.sample_params, EULER_SAMPLE_METHOD, 20, 4096, &full),
              (std::vector<float>{3.0f, 1.0f, 0.0f}));
    EXPECT_EQ(full, 2);
}

// The list decides the total: 11 values make 10 steps, and the requested counts are fitted to it.
TEST_F(Requests, CustomSigmasSetTheStepCounts) {
    std::vector<float> sigmas(11);
    for (int i = 0; i < 11; ++i) {
        sigmas[static_cast<size_t>(i)] = 10.0f - static_cast<float>(i);
    }
    struct Case {
        int steps, high_steps;
        int total, main, high;
        size_t warnings;
    };
    // With no high-noise part, 20 steps shrink to 10. With 3 and 4 the main count stays and the
    // high-noise part takes the rest, 10 - 3 = 7. With 6 and 4 the sum already matches, so nothing
    // is changed and nothing is logged.
    const Case cases[] = {{20, 0, 10, 10, 0, 2}, {3, 4, 10, 3, 7, 2}, {6, 4, 10, 6, 4, 0}};
    GenerationRequest r(&engine, &p);
    for (const Case& c : cases) {
        // The custom list goes into a copy, so p stays without one and the plan's constructor sees
        // ordinary parameters.
        tavrin_sample_params_t sp = p.sample_params;
        sp.custom_sigmas = sigmas.data();
        sp.custom_sigmas_count = 11;
        SamplePlan plan(&engine, &p, r);
        // The constructor has already resolved a schedule. The counts are overwritten and the
        // sigmas cleared so that resolve() starts from this row's input.
        plan.sample_steps = c.steps;
        plan.high_noise_sample_steps = c.high_steps;
        plan.sigmas.clear();
        // Opened after the constructor, so that only the warnings of resolve() are counted.
        LogCapture log;
        plan.resolve(&engine, &r, &sp);
        EXPECT_EQ(plan.total_steps, c.total);
        EXPECT_EQ(plan.sample_steps, c.main);
        EXPECT_EQ(plan.high_noise_sample_steps, c.high);
        EXPECT_EQ(log.count(TAVRIN_LOG_WARN), c.warnings) << c.steps << " " << c.high_steps;
        // The list is kept unsplit; the two counts alone say where the high-noise part ends.
        EXPECT_EQ(plan.sigmas, sigmas);
    }
    // A count without the values is ignored: the schedule is computed.
    p.sample_params.custom_sigmas = nullptr;
    p.sample_params.custom_sigmas_count = 5;
    // The computed schedule for 4 steps has 5 sigmas, the last one closing the final step.
    p.sample_params.sample_steps = 4;
    LogCapture log;
    SamplePlan plan(&engine, &p, r);
    EXPECT_TRUE(plan.ok);
    EXPECT_EQ(plan.sigmas.size(), 5u);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "custom sigmas count is positive but custom sigmas are null"));
}

TEST_F(Requests, HighNoiseSwitchAtTheBoundary) {
    // The switch needs a second network to switch from, so a fake high-noise runner is installed
    // before the plan is made.
    engine.runners().set_high_noise_diffusion(std::make_shared<FakeDiffusionRunner>());
    use(VERSION_WAN2_2_I2V);
    tavrin_vid_gen_params_t v;
    tavrin_vid_gen_params_init(&v);
    v.width = v.height = 64;
    // Six values make the five steps requested below, so no count has to be corrected. The first
    // three lie above the boundary 0.875 and 0.8 at index 3 is the first below it, which gives
    // three high-noise steps and leaves two for the main model.
    float sigmas[] = {1.0f, 0.95f, 0.9f, 0.8f, 0.5f, 0.0f};
    v.sample_params.custom_sigmas = sigmas;
    v.sample_params.custom_sigmas_count = 6;
    v.sample_params.sample_steps = 5;
    // A negative count leaves the split to the boundary instead of fixing it.
    v.high_noise_sample_params.sample_steps = -1;
    v.moe_boundary = 0.875f;
    GenerationRequest r(&engine, &v);
    LogCapture log;
    SamplePlan plan(&engine, &v, r);
    EXPECT_EQ(plan.high_noise_sample_steps, 3);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "switching from high noise model at step 3"));
}

TEST_F(Requests, VideoFramesAndFrameRates) {
    // Here a null warning means that no message is checked; the row may still log something.
    struct Case {
        TavrinVersion v;
        int frames, fps;
        int out_frames, out_fps;
        const char* warning;
    };
    // Wan takes 4k + 1 frames, so 10 goes down to 4 x 2 + 1 = 9, while MiniMax-H3 keeps its 22.
    // Two models replace the requested rate with their own. Zero frames become 1 and the request
    // stands, but 5000 is refused, and its frame count is left at 1 as well.
    const Case cases[] = {
        {VERSION_WAN2, 10, 16, 9, 16, "align video frames from 10 to 9 for Wan 2.x"},
        {VERSION_MINIMAX_H3, 22, 30, 22, 24, "MiniMax-H3 uses 24 fps; overriding requested fps 30"},
        {VERSION_WAN2_2_S2V, 9, 0, 9, 16, "Wan2.2 S2V uses 16 fps; overriding requested fps 0"},
        {VERSION_WAN2, 0, 16, 1, 16, nullptr},
        {VERSION_WAN2, 5000, 16, 1, 16, "video_frames 5000 is more than 4096"},
    };
    for (const Case& c : cases) {
        use(c.v);
        tavrin_vid_gen_params_t v;
        tavrin_vid_gen_params_init(&v);
        v.width = v.height = 64;
        v.video_frames = c.frames;
        v.fps = c.fps;
        LogCapture log;
        GenerationRequest r(&engine, &v);
        EXPECT_EQ(r.frames, c.out_frames) << c.v;
        EXPECT_EQ(r.fps, c.out_fps) << c.v;
        if (c.warning != nullptr) {
            // The frame limit is logged as an error because it refuses the request; the other
            // messages report a value that was adjusted.
            EXPECT_TRUE(log.has_fragment(c.frames == 5000 ? TAVRIN_LOG_ERROR : TAVRIN_LOG_WARN, c.warning))
                << c.warning;
        }
        EXPECT_EQ(r.ok, c.frames != 5000);
    }
}

// What a front end checks at submit (check_video_request) from the version and size multiple alone:
// each refusal the video pipeline makes before any work, with its reason; the same record without
// the refused part passes, a latent upscale passes where the model runs one, and the AnimateDiff
// route leaves its requests to the image checks.
TEST(VideoRequestChecks, RefuseWhatTheVideoPipelineRefusesBeforeAnyWork) {
    // Shared by two rows that differ in model and size multiple, so the same upscale is seen
    // refused on Wan and accepted on LTX.
    const auto upscale = [](tavrin_vid_gen_params_t& v) {
        v.hires.enabled = true;
        v.hires.upscaler = TAVRIN_HIRES_UPSCALER_MODEL;
        v.hires.model_path = "upsampler.safetensors";
        v.hires.scale = 2.0f;
    };
    // The change is a function applied to an otherwise valid record, so each row shows just the
    // part that matters to it.
    struct Case {
        const char* what;
        TavrinVersion version;
        int size_multiple;
        std::function<void(tavrin_vid_gen_params_t&)> change;
        const char* reason;  // null: accepted
    };
    // A width of 16380 is under the limit as given, but with a multiple of 48 it rounds up to 342
    // x 48 = 16416, so the limit has to be tested on the aligned size too. The preprocessing rule
    // names an end image that the record does not have. The SD1 row passes with the same 5000
    // frames that Wan refuses.
    const Case cases[] = {
        {"valid", VERSION_WAN2, 16, [](tavrin_vid_gen_params_t&) {}, nullptr},
        {"latent upscale on Wan", VERSION_WAN2, 16, upscale,
         "LTX latent spatial upscale is only supported for LTX video models"},
        {"latent upscale on LTX", VERSION_LTXAV, 32, upscale, nullptr},
        {"too many frames", VERSION_WAN2, 16, [](tavrin_vid_gen_params_t& v) { v.video_frames = 5000; },
         "video_frames 5000 is more than 4096"},
        {"aligned past the limit", VERSION_WAN2, 48, [](tavrin_vid_gen_params_t& v) { v.width = 16380; },
         "image size 16416x96 is larger than 16384"},
        {"rule naming a missing image", VERSION_WAN2, 16,
         [](tavrin_vid_gen_params_t& v) { v.image_preprocess = "target=end,mode=crop"; },
         "rule targets an unavailable video input"},
        {"not a finite strength", VERSION_WAN2, 16, [](tavrin_vid_gen_params_t& v) { v.vace_strength = kNaN; },
         "vace_strength"},
        {"AnimateDiff route", VERSION_SD1, 64, [](tavrin_vid_gen_params_t& v) { v.video_frames = 5000; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_vid_gen_params_t v;
        tavrin_vid_gen_params_init(&v);
        // The baseline has to be valid for the row's change to be the sole cause of a refusal. It
        // is filled in before change() runs, which may then overwrite any of it.
        v.prompt = "a cat";
        v.width = 96;
        v.height = 96;
        v.video_frames = 5;
        c.change(v);
        LogCapture log;
        EXPECT_EQ(check_video_request(c.version, c.size_multiple, v), c.reason == nullptr) << log.dump();
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.reason)) << log.dump();
        }
    }
}

TEST(RequestDefaults, MethodSchedulerAndEta) {
    // Only the version is set for the table below; build_denoiser() is not called, so these
    // defaults must not depend on it.
    TavrinGGML e;
    struct Case {
        TavrinVersion v;
        sample_method_t method;
        scheduler_t scheduler;
    };
    const Case cases[] = {
        {VERSION_SD1, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {VERSION_ESRGAN, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {VERSION_PID, LCM_SAMPLE_METHOD, LCM_SCHEDULER},
        {VERSION_FLUX, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_FLUX2_KLEIN, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER},
        {VERSION_LTXAV, EULER_SAMPLE_METHOD, LTX2_SCHEDULER},
        {VERSION_IDEOGRAM4, EULER_SAMPLE_METHOD, LOGIT_NORMAL_SCHEDULER},
        {VERSION_LLADA_IMAGE, EULER_SAMPLE_METHOD, LLADA_IMAGE_SCHEDULER},
        {VERSION_MOSS_IMAGE, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER},
    };
    for (const Case& c : cases) {
        e.set_version(c.v);
        EXPECT_EQ(default_sample_method(&e), c.method) << c.v;
        // The scheduler is looked up from the version and the method together, so the model's own
        // default method is passed in, as for a caller who chose neither.
        EXPECT_EQ(default_scheduler(&e, default_sample_method(&e)), c.scheduler) << c.v;
    }
    // Without an engine the defaults still resolve: the method falls back to ancestral Euler, and
    // the scheduler follows from the method given.
    EXPECT_EQ(default_sample_method(nullptr), EULER_A_SAMPLE_METHOD);
    EXPECT_EQ(default_scheduler(nullptr, DDIM_TRAILING_SAMPLE_METHOD), SIMPLE_SCHEDULER);
    e.set_version(VERSION_SDXL);
    // The denoiser counts too: on SDXL with this one, the LCM method gets the exponential
    // scheduler and not the LCM one that PID gets above.
    e.set_denoiser(std::make_shared<EDMVDenoiser>());
    EXPECT_EQ(default_scheduler(&e, LCM_SAMPLE_METHOD), EXPONENTIAL_SCHEDULER);

    e.set_version(VERSION_SD1);
    // An infinite eta is replaced by the method's default, 1 for the two methods here that add
    // noise and 0 for plain Euler. A finite value is kept as given.
    EXPECT_EQ(resolve_eta(&e, kInf, EULER_A_SAMPLE_METHOD), 1.0f);
    EXPECT_EQ(resolve_eta(&e, kInf, DPMPP2M_SDE_BT_SAMPLE_METHOD), 1.0f);
    EXPECT_EQ(resolve_eta(&e, kInf, EULER_SAMPLE_METHOD), 0.0f);
    EXPECT_EQ(resolve_eta(&e, 0.3f, EULER_A_SAMPLE_METHOD), 0.3f);
    // NaN is not taken for "not set" and comes back unchanged, which needs isnan because an
    // equality test on it would fail.
    EXPECT_TRUE(std::isnan(resolve_eta(&e, kNaN, EULER_SAMPLE_METHOD)));
    e.set_version(VERSION_HIDREAM_O1);
    // The version can override the method's default: plain Euler gives 0 on SD1 and 8 here.
    EXPECT_EQ(resolve_eta(&e, kInf, EULER_SAMPLE_METHOD), 8.0f);
}

}  // namespace
