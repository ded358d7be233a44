// The sampling driver with a fake network: which passes run (the unconditional pass skipped at
// scale 1, batched CFG), the result against the closed form of Euler under constant predictions,
// previews, progress, the refusal of a non-finite start, cancellation, and the generation guard.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/fixture_json.h"
#include "common/log_capture.h"
#include "engine_fakes.h"
#include "extension_fakes.h"
#include "core/graph/static_residency_manager.h"
#include "pipeline/diffusion_forward.h"
#include "pipeline/generation_guard.h"

namespace {

// Euler with a prediction eps that is constant over the run: x_{i+1} = x_i + (s_{i+1} - s_i) eps,
// so from x0 + s_0 (noise 1) the result is x0 + s_0 + eps (s_last - s_0). Under CFG the positive
// condition predicts 1 and the negative one 0, so eps = txt_cfg.
const std::vector<float> kSigmas = {8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.0f};

class Sampling : public ::testing::Test {
protected:
    void SetUp() override {
        engine.set_version(VERSION_SD1);
        engine.refresh_compvis_denoiser_sigmas();
        runner = std::make_shared<FakeDiffusionRunner>();
        engine.runners().set_diffusion(runner);
        args.runner = runner;
        args.x = tavrin::Tensor<float>({4, 4, 4, 1});
        args.noise = tavrin::Tensor<float>::filled({4, 4, 4, 1}, 1.0f);
        args.cond.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 1.0f);
        args.uncond.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 0.0f);
        args.guidance.txt_cfg = 7.0f;
        args.guidance.img_cfg = 7.0f;
        args.sample_method = EULER_SAMPLE_METHOD;
        args.sigmas = kSigmas;
    }
    void TearDown() override {
        tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
        tavrin_set_progress_callback(nullptr, nullptr);
    }
    void expect_closed_form(const tavrin::Tensor<float>& out, float eps) {
        ASSERT_FALSE(out.empty());
        const float want = kSigmas.front() + eps * (kSigmas.back() - kSigmas.front());
        for (float v : out.values()) {
            ASSERT_NEAR(v, want, 1e-4f);
        }
    }
    TavrinGGML engine;
    std::shared_ptr<FakeDiffusionRunner> runner;
    TavrinGGML::SampleArgs args;
};

TEST_F(Sampling, BatchedCfgRunsOneBatchOfTwoPerStep) {
    expect_closed_form(engine.sample(args), 7.0f);
    ASSERT_EQ(runner->calls.size(), kSigmas.size() - 1);
    for (const FakeCall& call : runner->calls) {
        EXPECT_EQ(call.x_shape, (tavrin::Shape{4, 4, 4, 2}));
        EXPECT_EQ(call.context_shape, (tavrin::Shape{8, 2, 2}));
        EXPECT_NE(call.extra.get<UNetExtra>(), nullptr);
        EXPECT_EQ(call.num_video_frames, 1);
    }
    // The network sees the discrete timestep of each sigma.
    EXPECT_NEAR(runner->calls[0].timesteps[0], engine.denoiser()->sigma_to_t(8.0f), 1e-3f);
    EXPECT_GT(runner->calls[0].timesteps[0], runner->calls[1].timesteps[0]);
}

TEST_F(Sampling, UnbatchedCfgRunsBothPassesAndScaleOneSkipsTheNegative) {
    tavrin_ctx_params_t ctx{};
    ctx.batched_cfg = false;
    engine.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(ctx));
    expect_closed_form(engine.sample(args), 7.0f);
    ASSERT_EQ(runner->calls.size(), 2 * (kSigmas.size() - 1));
    EXPECT_EQ(runner->calls[0].context_value, 1.0f);  // positive first
    EXPECT_EQ(runner->calls[1].context_value, 0.0f);
    EXPECT_EQ(runner->calls[0].x_shape, (tavrin::Shape{4, 4, 4, 1}));

    runner->calls.clear();
    args.guidance.txt_cfg = 1.0f;
    expect_closed_form(engine.sample(args), 1.0f);
    EXPECT_EQ(runner->calls.size(), kSigmas.size() - 1);
    for (const FakeCall& call : runner->calls) {
        EXPECT_EQ(call.context_value, 1.0f);
    }
}

// Batching is for UNet models: an SD3 network gets its passes one by one, with its own record.
TEST_F(Sampling, OtherFamiliesAreNotBatched) {
    engine.set_version(VERSION_SD3);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.5f, 0.0f};
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 4u);
    for (const FakeCall& call : runner->calls) {
        EXPECT_EQ(call.x_shape.back(), 1);
        EXPECT_NE(call.extra.get<MMDiTExtra>(), nullptr);
        EXPECT_EQ(call.skip_layers, nullptr);
    }
}

// A Flux network gets the request's distilled guidance on every pass, the skip-layer list on the
// skip-layer pass only, and no PuLID identity at weight 1 (for the extension to set).
TEST_F(Sampling, FluxPassesCarryTheDistilledGuidanceAndSkipLayers) {
    engine.set_version(VERSION_FLUX);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 1.0f;
    args.guidance.img_cfg = 1.0f;
    args.guidance.distilled_guidance = 3.5f;
    const int32_t layers[] = {2, 7, -1};
    args.guidance.slg.layers = layers;
    args.guidance.slg.layer_count = 3;
    args.guidance.slg.scale = 2.0f;
    args.guidance.slg.layer_start = 0.0f;
    args.guidance.slg.layer_end = 1.0f;
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_GE(runner->calls.size(), 3u);  // the positive pass of each step and at least one skip-layer pass
    int skipping = 0;
    for (const FakeCall& call : runner->calls) {
        EXPECT_NE(call.extra.get<FluxExtra>(), nullptr);
        EXPECT_EQ(call.guidance, (std::vector<float>{3.5f}));
        EXPECT_FALSE(call.pulid_id);
        EXPECT_EQ(call.pulid_weight, 1.0f);
        if (call.skip_layers != nullptr) {
            ++skipping;
            EXPECT_EQ(call.skip_layer_values, (std::vector<int>{2, 7, -1}));
        }
    }
    EXPECT_GE(skipping, 1);
    EXPECT_LT(skipping, (int)runner->calls.size());
}

// A Flux.3 network gets, on every evaluation, the sigma its step jumps to: sigmas[|step|], for the
// extra evaluation of a second-order step (negative step number) as for the main one.
TEST_F(Sampling, Flux3PassesCarryTheTargetSigmaOfTheirStep) {
    engine.set_version(VERSION_FLUX3_IMAGE_KLEIN);
    engine.set_denoiser(std::make_shared<Flux3FlowDenoiser>());
    args.sigmas = {1.0f, 0.75f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 1.0f;
    args.guidance.img_cfg = 1.0f;
    struct Case {
        sample_method_t method;
        std::vector<float> targets;  // one per evaluation
    } cases[] = {
        {EULER_SAMPLE_METHOD, {0.75f, 0.5f, 0.0f}},
        // Heun evaluates at sigma_i (step -i) and at sigma_{i+1} (step i), once at the last step.
        {HEUN_SAMPLE_METHOD, {0.75f, 0.75f, 0.5f, 0.5f, 0.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(tavrin_sample_method_name(k.method));
        runner->calls.clear();
        args.sample_method = k.method;
        ASSERT_FALSE(engine.sample(args).empty());
        ASSERT_EQ(runner->calls.size(), k.targets.size());
        for (size_t i = 0; i < k.targets.size(); ++i) {
            EXPECT_NE(runner->calls[i].extra.get<Flux3Extra>(), nullptr);
            EXPECT_EQ(runner->calls[i].target_timestep, (std::vector<float>{k.targets[i]})) << "evaluation " << i;
        }
    }
    // Other families carry no target.
    engine.set_version(VERSION_FLUX);
    runner->calls.clear();
    ASSERT_FALSE(engine.sample(args).empty());
    EXPECT_TRUE(runner->calls.front().target_timestep.empty());
}

// A Hunyuan Video network gets, on every evaluation of step i, the sigma the step goes to as its
// second timestep (the first-order case is diffusers' timesteps[i + 1], 0 at the last step): the
// extra evaluation of a second-order step gets the same value as the main one. The ByT5 features
// are the condition's first extra context and the image tokens its pooled member.
TEST_F(Sampling, HunyuanVideoPassesCarryTheNextSigmaOfTheirStep) {
    engine.set_version(VERSION_HUNYUAN_VIDEO);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.75f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 1.0f;
    args.guidance.img_cfg = 1.0f;
    args.cond.extra_c_crossattns = {tavrin::Tensor<float>::filled({1472, 3, 1}, 0.5f)};
    args.cond.c_vector = tavrin::Tensor<float>::filled({24, 4, 1}, 0.25f);
    struct Case {
        sample_method_t method;
        std::vector<float> targets;  // one per evaluation
    } cases[] = {
        {EULER_SAMPLE_METHOD, {0.75f, 0.5f, 0.0f}},
        {HEUN_SAMPLE_METHOD, {0.75f, 0.75f, 0.5f, 0.5f, 0.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(tavrin_sample_method_name(k.method));
        runner->calls.clear();
        args.sample_method = k.method;
        ASSERT_FALSE(engine.sample(args).empty());
        ASSERT_EQ(runner->calls.size(), k.targets.size());
        for (size_t i = 0; i < k.targets.size(); ++i) {
            const FakeCall& call = runner->calls[i];
            EXPECT_NE(call.extra.get<HunyuanVideoExtra>(), nullptr);
            EXPECT_EQ(call.timestep_r, (std::vector<float>{k.targets[i]})) << "evaluation " << i;
            EXPECT_EQ(call.byt5.shape(), (tavrin::Shape{1472, 3, 1}));
            EXPECT_EQ(call.vision.shape(), (tavrin::Shape{24, 4, 1}));
            EXPECT_TRUE(call.target_timestep.empty());
        }
    }
}

// An LTX audio-video network gets, on every evaluation, the run's audio frames, frame rate and video
// positions. Without a denoise mask the step's timestep is its only one; with one, every video token
// gets the step's timestep times its mask value (a kept first frame: 0) and the audio stream keeps
// the step's own.
TEST_F(Sampling, LTXAVPassesCarryTheRunsAudioFramesPositionsAndTokenTimesteps) {
    engine.set_version(VERSION_LTXAV);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 1.0f;
    args.guidance.img_cfg = 1.0f;
    args.x = tavrin::Tensor<float>({2, 2, 3, 130, 1});
    args.noise = tavrin::Tensor<float>::filled({2, 2, 3, 130, 1}, 1.0f);
    args.audio_latent_frames = 4;
    args.fps = 25.0f;
    args.video_positions = tavrin::Tensor<float>::filled({2, 3, 12}, 0.5f);
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "denoise mask" : "no mask");
        runner->calls.clear();
        args.denoise_mask = {};
        if (masked) {
            args.denoise_mask = tavrin::Tensor<float>::filled({2, 2, 3, 1, 1}, 1.0f);
            for (int i = 0; i < 4; ++i) {
                args.denoise_mask.values()[(size_t)i] = 0.0f;  // frame 0 is kept
            }
        }
        ASSERT_FALSE(engine.sample(args).empty());
        ASSERT_EQ(runner->calls.size(), 2u);
        for (size_t i = 0; i < runner->calls.size(); ++i) {
            const FakeCall& call = runner->calls[i];
            const float t = engine.denoiser()->sigma_to_t(args.sigmas[i]);
            EXPECT_NE(call.extra.get<LTXAVExtra>(), nullptr);
            EXPECT_EQ(call.audio_frames, 4);
            EXPECT_EQ(call.frame_rate, 25.0f);
            EXPECT_EQ(call.video_positions.shape(), (tavrin::Shape{2, 3, 12}));
            EXPECT_FALSE(call.audio_latent);
            if (!masked) {
                EXPECT_EQ(call.timesteps, (std::vector<float>{t}));
                EXPECT_TRUE(call.audio_timesteps.empty());
                continue;
            }
            std::vector<float> want(12, t);
            std::fill(want.begin(), want.begin() + 4, 0.0f);
            EXPECT_EQ(call.timesteps, want) << "evaluation " << i;
            EXPECT_EQ(call.audio_timesteps, (std::vector<float>{t}));
        }
    }
}

// The families whose kept frames are conditions show the network those frames clean (the
// prepared x0) while the sampler's latent there is still noisy; the others pass the sampler's latent
// as it is. First step at sigma 1: the sampler's latent is the noise (1) everywhere, x0 is 3.
TEST_F(Sampling, KeptFramesReachTheNetworkCleanWhereTheFamilyConditionsOnThem) {
    const struct {
        TavrinVersion version;
        int64_t channels;
        bool clean;
    } rows[] = {
        {VERSION_LTXAV, 130, true},
        {VERSION_WAN2_2_TI2V, 48, true},
        {VERSION_LINGBOT_VIDEO, 16, true},
        {VERSION_WAN2, 16, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("version " + std::to_string(static_cast<int>(r.version)));
        engine.set_version(r.version);
        engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
        runner->calls.clear();
        args.sigmas = {1.0f, 0.5f, 0.0f};
        args.guidance.txt_cfg = 1.0f;
        args.guidance.img_cfg = 1.0f;
        args.x = tavrin::Tensor<float>::filled({2, 2, 3, r.channels, 1}, 3.0f);
        args.noise = tavrin::Tensor<float>::filled({2, 2, 3, r.channels, 1}, 1.0f);
        args.audio_latent_frames = r.version == VERSION_LTXAV ? 1 : 0;
        args.denoise_mask = tavrin::Tensor<float>::filled({2, 2, 3, 1, 1}, 1.0f);
        for (int i = 0; i < 4; ++i) {
            args.denoise_mask.values()[(size_t)i] = 0.0f;  // frame 0 is kept
        }
        ASSERT_FALSE(engine.sample(args).empty());
        ASSERT_EQ(runner->calls.size(), 2u);
        const tavrin::Tensor<float>& x = runner->calls[0].x;
        ASSERT_EQ(x.shape(), args.x.shape());
        for (int64_t c : {int64_t{0}, r.channels - 1}) {
            EXPECT_EQ(x.at({1, 1, 0, c, 0}), r.clean ? 3.0f : 1.0f) << "kept frame, channel " << c;
            EXPECT_EQ(x.at({1, 1, 1, c, 0}), 1.0f) << "generated frame, channel " << c;
        }
    }
    args.audio_latent_frames = 0;
}

// A sampler walking more steps than the run's schedule holds (here Sefi's own lag schedule of four
// steps against a run schedule of two) reaches a target index the schedule lacks: that step fails
// with a message and the generation returns no latent; the process goes on.
TEST_F(Sampling, Flux3TargetOutsideTheScheduleFailsTheGeneration) {
    engine.set_version(VERSION_FLUX3_IMAGE_KLEIN);
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    sefi->lag_sigmas = sefi->lead_sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    engine.set_denoiser(sefi);
    args.sigmas = {1.0f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 1.0f;
    args.x = tavrin::Tensor<float>({2, 2, 144, 1});
    args.noise = tavrin::Tensor<float>::filled({2, 2, 144, 1}, 1.0f);
    tavrin_test::LogCapture log;
    EXPECT_TRUE(engine.sample(args).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "the Flux.3 target index 3 of step 3 is outside the schedule of 3 "
                                 "sigmas; the step fails"))
        << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "Diffusion model sampling failed"));
    EXPECT_EQ(runner->calls.size(), 2u);  // steps 1 and 2 ran; step 3 never reached the network
    // The next run, with a schedule that covers its steps, works.
    engine.set_denoiser(std::make_shared<Flux3FlowDenoiser>());
    EXPECT_FALSE(engine.sample(args).empty());
}

// Qwen Image 2.1 passes are numbered by their prefix: the positive and the negative condition
// keep slots 1 and 2 at every evaluation of a run (second-order steps included), the numbering
// starts again with the next run, a pass the step cache reuses does not take a number, and with a
// generation extension enabled no pass has a slot.
TEST_F(Sampling, QwenImage21PrefixSlotsPerConditionWithinTheRun) {
    engine.set_version(VERSION_QWEN_IMAGE_2_1);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    args.guidance.txt_cfg = 4.0f;
    auto slots = [&] {
        std::vector<uint64_t> out;
        for (const FakeCall& call : runner->calls) {
            EXPECT_NE(call.extra.get<QwenImage21Extra>(), nullptr);
            out.push_back(call.prefix_slot);
        }
        runner->calls.clear();
        return out;
    };
    for (sample_method_t method : {EULER_SAMPLE_METHOD, HEUN_SAMPLE_METHOD}) {
        SCOPED_TRACE(tavrin_sample_method_name(method));
        args.sample_method = method;
        for (int run = 0; run < 2; ++run) {
            ASSERT_FALSE(engine.sample(args).empty());
            const std::vector<uint64_t> got = slots();
            ASSERT_GE(got.size(), 8u);
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], i % 2 + 1) << "pass " << i;
            }
        }
    }
    // A condition with references read by the network is another prefix than the same rows alone.
    args.sample_method = EULER_SAMPLE_METHOD;
    args.uncond = args.cond;
    args.uncond.ref_latents.push_back(tavrin::Tensor<float>({4, 4, 4, 1}));
    args.ref_image_params.pass_to_dit = true;
    ASSERT_FALSE(engine.sample(args).empty());
    EXPECT_EQ(slots(), (std::vector<uint64_t>{1, 2, 1, 2, 1, 2, 1, 2}));

    // A step cache that reuses most passes: the passes that run keep their condition's slot.
    args.ref_image_params.pass_to_dit = false;
    args.uncond = TavrinCondition();
    args.uncond.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 0.0f);
    args.sigmas = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f};
    tavrin_cache_params_t easy;
    tavrin_cache_params_init(&easy);
    easy.mode = TAVRIN_CACHE_EASYCACHE;
    easy.reuse_threshold = 1e9f;
    easy.start_percent = 0.1f;
    easy.end_percent = 0.95f;
    args.cache_params = &easy;
    runner->output = [](const DiffusionParams& p) {  // moves with the latent, so the cache learns a rate
        tavrin::Tensor<float> out = *p.x;
        for (float& v : out.values()) {
            v = 0.1f * v + p.context->values().front();
        }
        return out;
    };
    ASSERT_FALSE(engine.sample(args).empty());
    const size_t calls = runner->calls.size();
    const std::vector<uint64_t> cached = slots();
    EXPECT_LT(calls, 20u);
    EXPECT_EQ(cached.front(), 1u);
    for (uint64_t s : cached) {
        EXPECT_TRUE(s == 1 || s == 2) << s;
    }
    args.cache_params = nullptr;
    runner->output = nullptr;

    engine.runners().set_extensions({std::make_shared<RecordingExtension>("ext", nullptr)});
    engine.runners().extensions().front()->init({});
    ASSERT_FALSE(engine.sample(args).empty());
    EXPECT_EQ(slots(), std::vector<uint64_t>(20, 0));
    engine.runners().set_extensions({});
}

TEST(StepTargetSigma, IndexRule) {
    const std::vector<float> sigmas = {1.0f, 0.6f, 0.2f, 0.0f};
    struct Row {
        int step;
        float want;  // NaN: refused
    } rows[] = {{1, 0.6f}, {-1, 0.6f}, {3, 0.0f}, {-3, 0.0f}, {0, NAN}, {4, NAN}, {-4, NAN}, {INT32_MIN, NAN}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.step);
        std::string error = "stale";
        const tavrin::Tensor<float> t = step_target_sigma(sigmas, r.step, &error);
        if (std::isnan(r.want)) {
            EXPECT_TRUE(t.empty());
            EXPECT_NE(error.find("is outside the schedule of 4 sigmas"), std::string::npos) << error;
        } else {
            EXPECT_EQ(t.values(), (std::vector<float>{r.want}));
            EXPECT_EQ(error, "");
        }
    }
    EXPECT_TRUE(step_target_sigma({}, 1, nullptr).empty());
}

std::vector<int> g_preview_steps;
void record_preview(int step, int frames, tavrin_image_t* images, bool noisy, void*) {
    g_preview_steps.push_back(noisy ? -1000 - step : step);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(images[0].width, 4u);
    EXPECT_EQ(images[0].channel, 3u);
}

TEST_F(Sampling, PreviewsFollowTheInterval) {
    args.sigmas = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};  // nine steps
    g_preview_steps.clear();
    tavrin_set_preview_callback(record_preview, PREVIEW_PROJ, 3, true, false, nullptr);
    ASSERT_FALSE(engine.sample(args).empty());
    EXPECT_EQ(g_preview_steps, (std::vector<int>{3, 6, 9}));
    g_preview_steps.clear();
    tavrin_set_preview_callback(record_preview, PREVIEW_PROJ, 4, false, true, nullptr);
    ASSERT_FALSE(engine.sample(args).empty());
    EXPECT_EQ(g_preview_steps, (std::vector<int>{-1004, -1008}));  // noisy previews of the inputs
}

// The rule for intervals the preview settings cannot store (0 and negative).
TEST(PreviewDue, IntervalRule) {
    struct Case {
        int step, steps, interval;
        bool last_zero, first_pass, due;
    };
    const Case cases[] = {
        {3, 9, 3, true, true, true},    {4, 9, 3, true, true, false},   {-6, 9, 3, true, true, true},
        {9, 9, 0, true, true, true},    {9, 9, 0, true, false, false},  {8, 9, 0, true, true, false},
        {-9, 9, 0, true, true, true},   {-9, 9, 0, false, true, false}, {5, 9, -5, true, true, true},
        {-5, 9, -5, true, true, false}, {6, 9, -5, true, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preview_due(c.step, c.steps, c.interval, c.last_zero, c.first_pass), c.due)
            << c.step << " of " << c.steps << " every " << c.interval;
    }
}

std::vector<std::pair<int, int>> g_progress;
void record_progress(int step, int steps, float, void*) {
    g_progress.emplace_back(step, steps);
}

TEST_F(Sampling, ProgressCountsFromZeroToTheLastStep) {
    g_progress.clear();
    tavrin_set_progress_callback(record_progress, nullptr);
    ASSERT_FALSE(engine.sample(args).empty());
    std::vector<std::pair<int, int>> want;
    for (int i = 0; i <= 5; ++i) {
        want.emplace_back(i, 5);
    }
    EXPECT_EQ(g_progress, want);
}

TEST_F(Sampling, NonFiniteStartIsRefused) {
    args.x.values()[5] = std::numeric_limits<float>::quiet_NaN();
    LogCapture log;
    EXPECT_TRUE(engine.sample(args).empty());
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "initial noisy latent contains nonfinite values; generation stopped"));
    EXPECT_TRUE(runner->calls.empty());
}

// Sampling starts by freeing the compute buffers other runners left parked (the previous decode's
// is the largest): host memory never asks for them back. The sampling runner's own stays.
TEST_F(Sampling, StartingFreesOtherRunnersParkedWorkspaces) {
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    auto parked_runner = std::make_shared<FakeDiffusionRunner>(manager);
    args.runner = parked_runner;
    int reclaimed_other = 0, reclaimed_own = 0;
    manager->park_workspace(parked_runner->owner_id() + 1, [&]() { return ++reclaimed_other > 0; });
    manager->park_workspace(parked_runner->owner_id(), [&]() { return ++reclaimed_own > 0; });
    expect_closed_form(engine.sample(args), args.guidance.txt_cfg);
    EXPECT_EQ(reclaimed_other, 1);
    EXPECT_EQ(reclaimed_own, 0);
}

// A cancel during a run: the next evaluation stops, nothing more runs, the run fails.
TEST_F(Sampling, CancelAllStopsAtTheNextEvaluation) {
    runner->on_call = [&](int n) {
        if (n == 2) {
            engine.set_cancel_flag(TAVRIN_CANCEL_ALL);
        }
    };
    LogCapture log;
    EXPECT_TRUE(engine.sample(args).empty());
    EXPECT_EQ(runner->calls.size(), 2u);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "cancelling generation"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "Diffusion model sampling failed"));
}

// A mode of 1 set during the third latent of four keeps three; a mode of 0 keeps none; a latent
// that failed because of a cancel counts as cancelled.
TEST(BatchCancel, NewLatentsKeepsTheFinishedOnesAndAllKeepsNone) {
    TavrinGGML engine;
    struct Case {
        tavrin_cancel_mode_t mode;
        bool latent_fails;
        tavrin::pipeline::BatchOutcome outcome;
        int finished;
    };
    const Case cases[] = {
        {TAVRIN_CANCEL_NEW_LATENTS, false, tavrin::pipeline::BatchOutcome::stopped_early, 3},
        {TAVRIN_CANCEL_ALL, false, tavrin::pipeline::BatchOutcome::cancelled, 3},
        {TAVRIN_CANCEL_ALL, true, tavrin::pipeline::BatchOutcome::cancelled, 2},
        {TAVRIN_CANCEL_NOT_REQUESTED, false, tavrin::pipeline::BatchOutcome::completed, 4},
        {TAVRIN_CANCEL_NOT_REQUESTED, true, tavrin::pipeline::BatchOutcome::failed, 2},
    };
    for (const Case& c : cases) {
        engine.reset_cancel_flag();
        int finished = -1;
        LogCapture log;
        const auto outcome = tavrin::pipeline::run_latent_batch(
            &engine, 4,
            [&](int i) {
                if (i == 2) {
                    engine.set_cancel_flag(c.mode);
                    return !c.latent_fails;
                }
                return true;
            },
            &finished);
        EXPECT_EQ(outcome, c.outcome) << c.mode;
        EXPECT_EQ(finished, c.finished) << c.mode;
        if (c.outcome == tavrin::pipeline::BatchOutcome::stopped_early) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                         "cancelling new latent generation, returning 3/4 completed latents"));
        }
    }
}

TEST(GenerationGuard, OneGenerationAtATimeAndTheCancelFlagResetInside) {
    TavrinGGML engine;
    engine.set_executor(std::make_unique<tavrin::ParallelExecutor>(2));
    engine.set_cancel_flag(TAVRIN_CANCEL_ALL);  // left over from an earlier job
    {
        TavrinGenerationGuard guard(&engine);
        ASSERT_TRUE(guard.ready());
        EXPECT_EQ(engine.get_cancel_flag(), TAVRIN_CANCEL_NOT_REQUESTED);
        EXPECT_TRUE(engine.is_busy());
        EXPECT_EQ(tavrin::detail::executor, engine.executor());
        // A callback of the running generation re-entering the engine is refused at once.
        TavrinGenerationGuard nested(&engine);
        EXPECT_FALSE(nested.ready());
        bool other_ready = true;
        std::thread other([&] { other_ready = TavrinGenerationGuard(&engine).ready(); });
        other.join();
        EXPECT_FALSE(other_ready);
    }
    EXPECT_FALSE(engine.is_busy());
    EXPECT_EQ(tavrin::detail::executor, nullptr);

    // A cancel that arrives while the guard refreshes the model files is kept for the job.
    TavrinGenerationGuard guard(&engine, [&] {
        engine.set_cancel_flag(TAVRIN_CANCEL_ALL);
        return true;
    });
    ASSERT_TRUE(guard.ready());
    int finished = 0;
    EXPECT_EQ(tavrin::pipeline::run_latent_batch(
                  &engine, 2, [](int) { return true; }, &finished),
              tavrin::pipeline::BatchOutcome::cancelled);
    // A failed refresh leaves the guard not ready.
    TavrinGGML other;
    TavrinGenerationGuard refused(&other, [] { return false; });
    EXPECT_FALSE(refused.ready());
    EXPECT_TRUE(other.is_busy());
}

}  // namespace
