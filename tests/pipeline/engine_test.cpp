// The engine's per-version answers (latent geometry, frame arithmetic, denoiser choice), its noise
// tables against the closed-form schedule, the first stage with the out-of-memory retry, and the
// SD 2.x prediction probe on fake networks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../runtime/fixture_json.h"
#include "engine_fakes.h"

namespace {

// Infinity stands for "no flow shift": the denoiser table uses it where no default is expected,
// and FlowShiftStaysFinite passes it as a request that leaves the shift open.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case builds a fresh engine and sets only the version, with no autoencoder attached, so all
// four answers come from the version alone. The VERSION_COUNT row expects the same numbers as SD
// 1.
TEST(EngineGeometry, PerVersionTable) {
    struct Case {
        TavrinVersion v;
        int channels, vae_factor, down, image_channels;
    };
    const Case cases[] = {
        {VERSION_SD1, 4, 8, 8, 3},
        {VERSION_SVD, 4, 8, 8, 3},
        {VERSION_SD3, 16, 8, 1, 3},
        {VERSION_CHROMA_RADIANCE, 3, 1, 1, 3},
        {VERSION_WAN2_2_TI2V, 48, 16, 2, 3},
        {VERSION_QWEN_IMAGE_LAYERED, 16, 8, 1, 4},
        {VERSION_QWEN_IMAGE_2_1, 64, 16, 2, 4},
        {VERSION_LTXAV, 128, 32, 1, 3},
        {VERSION_MINIMAX_H3, 24, 16, 2, 3},
        {VERSION_PID, 3, 1, 1, 3},
        {VERSION_SEFI_IMAGE, 144, 16, 1, 3},
        {VERSION_SENSENOVA_U1_5, 3, 1, 32, 3},
        {VERSION_PIXART, 4, 8, 2, 3},
        {VERSION_Z_IMAGE_L2P, 3, 1, 16, 3},
        {VERSION_COUNT, 4, 8, 8, 3},
    };
    for (const Case& c : cases) {
        TavrinGGML e;
        e.set_version(c.v);
        EXPECT_EQ(e.get_latent_channel(), c.channels) << c.v;
        EXPECT_EQ(e.get_vae_scale_factor(), c.vae_factor) << c.v;
        EXPECT_EQ(e.get_diffusion_model_down_factor(), c.down) << c.v;
        EXPECT_EQ(e.get_image_channels(), c.image_channels) << c.v;
    }
    // The autoencoder factor follows the autoencoder's own version.
    TavrinGGML e;
    // The table above expects 8 for SD 1 without an autoencoder. Attaching one made for
    // VERSION_FLUX2 must turn the answer into 16 although the engine's version stays the same.
    e.set_version(VERSION_SD1);
    e.runners().set_vae(std::make_shared<ScriptedVAE>(VERSION_FLUX2));
    EXPECT_EQ(e.get_vae_scale_factor(), 16);
}

// Frame counts are checked in both directions, then the latent shapes and sequence lengths that
// follow from the version's scale factor. One engine is reused for the second part, so each
// set_version call must fully replace the previous answers.
TEST(EngineGeometry, FramesInitLatentsAndSequenceLengths) {
    struct Frames {
        TavrinVersion v;
        int n, latent, aligned;
    };
    // The WAN rows agree with (n - 1) / 4 + 1 in integer division: 6 frames give 5 / 4 + 1 = 2
    // latent frames, and those stand for (2 - 1) * 4 + 1 = 5 frames. LTXAV does the same with 8,
    // so 6 frames shrink to 1. MiniMax H3 rounds up instead: 6 becomes 22 and 81 becomes 90. SD 1
    // leaves the count alone.
    const Frames frames[] = {
        {VERSION_WAN2, 81, 21, 81},        {VERSION_WAN2, 33, 9, 33},       {VERSION_WAN2, 6, 2, 5},
        {VERSION_LTXAV, 81, 11, 81},       {VERSION_LTXAV, 33, 5, 33},      {VERSION_LTXAV, 6, 1, 1},
        {VERSION_MINIMAX_H3, 81, 22, 90},  {VERSION_MINIMAX_H3, 33, 7, 39}, {VERSION_MINIMAX_H3, 6, 2, 22},
        {VERSION_HUNYUAN_VIDEO, 10, 3, 9}, {VERSION_SD1, 7, 7, 7},
    };
    for (const Frames& f : frames) {
        TavrinGGML e;
        e.set_version(f.v);
        EXPECT_EQ(e.video_frames_to_latent_frames(f.n), f.latent) << f.v << " " << f.n;
        EXPECT_EQ(e.align_video_frames(f.n), f.aligned) << f.v << " " << f.n;
        // Zero and negative counts come back unchanged for each version in the table; a formula
        // such as (n - 1) * 4 + 1 would turn 0 into -3.
        EXPECT_EQ(e.latent_frames_to_video_frames(0), 0);
        EXPECT_EQ(e.latent_frames_to_video_frames(-1), -1);
    }
    TavrinGGML e;
    e.set_version(VERSION_WAN2);
    EXPECT_EQ(e.latent_frames_to_video_frames(21), 81);
    // Width and height are divided by 8 (832 -> 104, 480 -> 60) and 81 frames become 21. The last
    // argument asks for the video layout with its extra axis; the calls below pass false and get
    // four dimensions.
    EXPECT_EQ(e.generate_init_latent(832, 480, 81, true).shape(), (tavrin::Shape{104, 60, 21, 16, 1}));
    e.set_version(VERSION_FLUX);
    EXPECT_EQ(e.generate_init_latent(1024, 768, 1, false).shape(), (tavrin::Shape{128, 96, 16, 1}));
    // 1024 / 8 = 128 latent units a side, and 128 * 128 = 16384.
    EXPECT_EQ(e.get_image_seq_len(1024, 1024), 16384);
    e.set_version(VERSION_FLUX2);
    // Here the factor is 16 and the latents have 128 channels: 1024 / 16 = 64 and 768 / 16 = 48.
    EXPECT_EQ(e.generate_init_latent(1024, 768, 1, false).shape(), (tavrin::Shape{64, 48, 128, 1}));
    e.set_version(VERSION_PID);
    // With a scale factor of 1 each pixel counts: 1024 * 1024 = 1048576.
    EXPECT_EQ(e.get_image_seq_len(1024, 1024), 1048576);
    // Pixel-space models decode without an autoencoder: (latent + 1) / 2 in [0, 1].
    e.set_version(VERSION_MINIT2I);
    // The latent is all zeros, so each value must come out as (0 + 1) / 2 = 0.5. No autoencoder
    // has been attached to this engine.
    const tavrin::Tensor<float> image = e.decode_first_stage(tavrin::Tensor<float>({2, 2, 3, 1}), false);
    for (float v : image.values()) {
        EXPECT_EQ(v, 0.5f);
    }
}

// Encoding: encoder output -> latents (with the engine's generator) -> the diffusion scaling,
// which Instruct-Pix2Pix leaves out. Decoding: the autoencoder scaling first.
TEST(EngineFirstStage, EncodeAndDecodeOrder) {
    TavrinGGML e;
    e.set_version(VERSION_SD1);
    auto vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
    e.runners().set_vae(vae);
    const tavrin::Tensor<float> image = tavrin::Tensor<float>::filled({8, 8, 3, 1}, 1.0f);
    EXPECT_EQ(e.encode_first_stage(image).values().front(), 0.5f);  // x2, then x0.25
    e.set_version(VERSION_SD1_PIX2PIX);
    // The same image without the x0.25 step keeps the encoder's doubled value.
    EXPECT_EQ(e.encode_first_stage(image).values().front(), 2.0f);
    // The engine is still set to Instruct-Pix2Pix, so this also shows that only encoding skips the
    // scaling: a latent of 1 still comes out as 1 / 0.25 = 4.
    EXPECT_EQ(e.decode_first_stage(tavrin::Tensor<float>::filled({8, 8, 4, 1}, 1.0f), false).values().front(), 4.0f);
}

// Out of memory: the decode is retried at halved tiles; any other failure is final.
TEST(EngineFirstStage, DecodeRetriesOnlyAfterOutOfMemory) {
    TavrinGGML e;
    e.set_version(VERSION_SD1);
    auto vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
    e.runners().set_vae(vae);
    const tavrin::Tensor<float> latent({64, 64, 4, 1});
    // The fake fails as long as tiling is off and succeeds once it is on. An empty tensor alone
    // does not say why a decode failed; the retry depends on the error recorded on the
    // autoencoder, so it has to be set before returning.
    vae->decode_result = [](const tavrin::Tensor<float>& z, const tavrin_tiling_params_t& t, ScriptedVAE* self) {
        if (!t.enabled) {
            self->set_last_error(GGMLRunner::kOutOfMemory);
            return tavrin::Tensor<float>();
        }
        return z;
    };
    LogCapture log;
    EXPECT_FALSE(e.decode_first_stage(latent, false).empty());
    // One plain decode that fails, then one tiled decode that succeeds; a third call would mean
    // the retry went on after a good result.
    ASSERT_EQ(vae->decodes.size(), 2u);
    EXPECT_TRUE(vae->decodes[1].enabled);
    EXPECT_EQ(vae->decodes[1].tile_size_w, 8 * 32);  // 64 latent units halved, in pixels
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "VAE decode ran out of memory; retrying with spatial tiling"));

    // The recorded calls are dropped so that the count below covers only the second scenario.
    vae->decodes.clear();
    vae->decode_result = [](const tavrin::Tensor<float>&, const tavrin_tiling_params_t&, ScriptedVAE* self) {
        // The result is just as empty as before and only the error kind differs, so a single
        // recorded decode proves that the engine looks at the kind.
        self->set_last_error(GGMLRunner::kFailed);
        return tavrin::Tensor<float>();
    };
    EXPECT_TRUE(e.decode_first_stage(latent, false).empty());
    EXPECT_EQ(vae->decodes.size(), 1u);
}

// The default table is the scaled-linear schedule: sigma_i = sqrt((1 - a_i) / a_i) with a_i the
// running product of 1 - (sqrt(0.00085) + (sqrt(0.012) - sqrt(0.00085)) i / 999)^2.
TEST(EngineNoiseTables, DefaultScheduleAndFileTables) {
    TavrinGGML e;
    e.set_version(VERSION_SD1);
    e.refresh_compvis_denoiser_sigmas();
    // This pointer does not own the denoiser and is read again after each later refresh, including
    // the one after the version change. The test therefore relies on
    // refresh_compvis_denoiser_sigmas rewriting the table in place; a replaced denoiser would
    // leave the pointer dangling.
    const auto* d = dynamic_cast<const CompVisDenoiser*>(e.denoiser().get());
    ASSERT_NE(d, nullptr);
    double a = 1.0;
    const double s0 = std::sqrt(0.00085);
    const double s1 = std::sqrt(0.012);
    // The product takes in step i before sigma i is computed. For i = 0, a = 1 - 0.00085 = 0.99915
    // and sigma = sqrt(0.00085 / 0.99915), about 0.0292. The tolerance is relative because sigma
    // grows from about 0.03 to 14.6, and one absolute bound would be too loose at the start or too
    // tight at the end.
    for (int i = 0; i < 1000; ++i) {
        const double b = s0 + (s1 - s0) * i / 999.0;
        a *= 1.0 - b * b;
        const double sigma = std::sqrt((1.0 - a) / a);
        ASSERT_NEAR(d->sigmas[static_cast<size_t>(i)], sigma, 2e-5 * sigma) << i;
    }
    EXPECT_NEAR(d->sigmas[0], 0.0292, 1e-4);
    EXPECT_NEAR(d->sigmas[999], 14.61, 1e-2);

    // A usable table from the files replaces it.
    std::vector<float> table(1000);
    // The values fall linearly from 0.99 to 0.01 and so stay strictly between 0 and 1, which keeps
    // every sigma finite and positive.
    for (int i = 0; i < 1000; ++i) {
        table[static_cast<size_t>(i)] = 0.99f - 0.98f * static_cast<float>(i) / 999.0f;
    }
    // Loading comes before the refresh, since the refresh is what turns the stored table into
    // sigmas. The first one becomes sqrt((1 - 0.99) / 0.99), about 0.1005.
    e.load_alphas_cumprod(&table);
    e.refresh_compvis_denoiser_sigmas();
    EXPECT_NEAR(d->sigmas[0], std::sqrt(0.01 / 0.99), 1e-6);

    struct Bad {
        std::vector<float> values;
        const char* message;
    };
    // One table has the wrong length; the other three start as copies of the good table and get a
    // single bad entry each below, so one entry must be enough to reject the whole table.
    std::vector<Bad> bad = {
        {std::vector<float>(999, 0.5f), "ignore alphas_cumprod from model file: expected 1000 values, got 999"},
        {table, "ignore invalid alphas_cumprod from model file"},
        {table, "ignore invalid alphas_cumprod from model file"},
        {table, "ignore invalid alphas_cumprod from model file"},
    };
    bad[1].values[0] = 1.0f;  // sigma 0: its logarithm is -inf
    // An entry of 0 would divide by zero and make sigma infinite.
    bad[2].values[500] = 0.0f;
    // An entry above 1 makes (1 - 1.5) / 1.5 negative, and its square root is not a number.
    bad[3].values[7] = 1.5f;
    for (const Bad& b : bad) {
        LogCapture log;
        e.load_alphas_cumprod(&b.values);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, b.message));
        // A rejected table also clears what was stored: in the first round the good table from
        // above is still loaded, and it must not survive.
        EXPECT_TRUE(e.alphas_cumprod().empty());
    }
    // The stored table is empty at this point, so the refresh falls back to the schedule of the
    // version.
    e.set_version(VERSION_PIXART);  // linear betas 0.0001 .. 0.02
    e.refresh_compvis_denoiser_sigmas();
    EXPECT_NEAR(d->sigmas[0], std::sqrt(0.0001 / 0.9999), 1e-6);
}

// One row of the choice table. PREDICTION_COUNT as the prediction leaves the choice to the
// version, an infinite default_shift means that no default is expected, and a null message skips
// the log check.
struct Choice {
    TavrinVersion version;
    int prediction;
    const char* kind;  // class of the chosen denoiser
    float default_shift;
    const char* message;
};

// The first match wins, and dynamic_cast also succeeds for a base class. A class must therefore be
// tested before any class it derives from, or it would be reported under the base's name; keep
// this in mind when adding a denoiser.
const char* denoiser_kind(const Denoiser* d) {
    if (dynamic_cast<const EDMVDenoiser*>(d))
        return "edm_v";
    if (dynamic_cast<const CompVisVDenoiser*>(d))
        return "v";
    if (dynamic_cast<const CompVisDenoiser*>(d))
        return "eps";
    if (dynamic_cast<const Flux3FlowDenoiser*>(d))
        return "flux3";
    if (dynamic_cast<const SefiFlowDenoiser*>(d))
        return "sefi";
    if (dynamic_cast<const FluxFlowDenoiser*>(d))
        return "flux";
    if (dynamic_cast<const H3AVFlowDenoiser*>(d))
        return "h3";
    if (dynamic_cast<const MingImageFlowDenoiser*>(d))
        return "ming";
    if (dynamic_cast<const MOSSImageFlowDenoiser*>(d))
        return "moss";
    if (dynamic_cast<const SenseNovaU1FlowDenoiser*>(d))
        return "sensenova";
    if (dynamic_cast<const DiscreteFlowDenoiser*>(d))
        return "flow";
    if (dynamic_cast<const MiniT2IFlowDenoiser*>(d))
        return "minit2i";
    return "?";
}

TEST(EngineDenoiser, ChoiceByVersionAndByPrediction) {
    // The rows with PREDICTION_COUNT test the version's own choice and its default shift. In the
    // later rows an explicit prediction decides and no default shift remains, yet the version can
    // still pick the class: SD3_FLOW_PRED gives "flow" for SD 1, "flux" for LTXAV and "h3" for
    // MiniMax H3.
    const Choice cases[] = {
        {VERSION_SD1, PREDICTION_COUNT, "eps", kInf, "running in eps-prediction mode"},
        {VERSION_PIXART, PREDICTION_COUNT, "eps", kInf, "running in eps-prediction mode"},
        {VERSION_SVD, PREDICTION_COUNT, "eps", kInf, "running in eps-prediction mode"},
        {VERSION_SDXL, PREDICTION_COUNT, "eps", kInf, "running in eps-prediction mode"},
        {VERSION_SD3, PREDICTION_COUNT, "flow", 3.0f, "running in FLOW mode"},
        {VERSION_WAN2_2_I2V, PREDICTION_COUNT, "flow", 5.0f, "running in FLOW mode"},
        {VERSION_HUNYUAN_VIDEO, PREDICTION_COUNT, "flow", 7.0f, "running in FLOW mode"},
        {VERSION_BOOGU_IMAGE, PREDICTION_COUNT, "flow", 3.16f, "running in FLOW mode"},
        {VERSION_PID, PREDICTION_COUNT, "flow", 1.5f, "running in FLOW mode"},
        {VERSION_MAGE_FLOW, PREDICTION_COUNT, "flow", 6.0f, "running in FLOW mode"},
        {VERSION_MINIMAX_H3, PREDICTION_COUNT, "h3", 12.0f, "running in MiniMax H3 AV FLOW mode"},
        {VERSION_FLUX, PREDICTION_COUNT, "flux", 1.0f, "running in Flux FLOW mode"},
        {VERSION_LTXAV, PREDICTION_COUNT, "flux", 2.37f, "running in Flux FLOW mode"},
        {VERSION_LENS, PREDICTION_COUNT, "flux", 1.83f, "running in Flux FLOW mode"},
        {VERSION_LONGCAT_IMAGE, PREDICTION_COUNT, "flux", 3.0f, "running in Flux FLOW mode"},
        {VERSION_KREA2, PREDICTION_COUNT, "flux", 1.15f, "running in Flux FLOW mode"},
        {VERSION_FLUX3_IMAGE_KLEIN, PREDICTION_COUNT, "flux3", 6.93f, "running in Flux FLOW mode"},
        {VERSION_MINIT2I, PREDICTION_COUNT, "minit2i", kInf, "running in MiniT2I FLOW mode"},
        {VERSION_SEFI_IMAGE, PREDICTION_COUNT, "sefi", kInf, "running in SeFi-Image dual-time FLOW mode"},
        {VERSION_SENSENOVA_U1_5, PREDICTION_COUNT, "sensenova", 3.0f, "running in SenseNova U1.5 FLOW mode"},
        {VERSION_MING_IMAGE, PREDICTION_COUNT, "ming", kInf, nullptr},
        {VERSION_MOSS_IMAGE, PREDICTION_COUNT, "moss", 5.0f, "running in MOSS-Image FLOW mode"},
        {VERSION_SD1, V_PRED, "v", kInf, "running in v-prediction mode"},
        {VERSION_SD1, EDM_V_PRED, "edm_v", kInf, "running in v-prediction EDM mode"},
        {VERSION_SD1, SD3_FLOW_PRED, "flow", kInf, "running in FLOW mode"},
        {VERSION_LTXAV, SD3_FLOW_PRED, "flux", kInf, "running in LTXAV FLOW mode"},
        {VERSION_MINIMAX_H3, SD3_FLOW_PRED, "h3", kInf, "running in MiniMax H3 AV FLOW mode"},
        {VERSION_FLUX3_IMAGE_KLEIN, FLUX_FLOW_PRED, "flux3", kInf, "running in Flux FLOW mode"},
        {VERSION_SD3, EPS_PRED, "eps", kInf, "running in eps-prediction mode"},
    };
    for (const Choice& c : cases) {
        TavrinGGML e;
        e.set_version(c.version);
        tavrin_ctx_params_t ctx{};
        ctx.prediction = static_cast<prediction_t>(c.prediction);
        // The prediction reaches build_denoiser through the model config, so the config has to be
        // set before the build.
        e.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(ctx));
        LogCapture log;
        ASSERT_TRUE(e.build_denoiser()) << c.version;
        EXPECT_STREQ(denoiser_kind(e.denoiser().get()), c.kind) << c.version << " " << c.prediction;
        // Infinity gets its own check because EXPECT_FLOAT_EQ allows a few units in the last place
        // and would also accept the largest finite float.
        if (std::isinf(c.default_shift)) {
            EXPECT_TRUE(std::isinf(e.default_flow_shift())) << c.version;
        } else {
            EXPECT_FLOAT_EQ(e.default_flow_shift(), c.default_shift) << c.version;
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, c.message)) << c.version;
        }
    }
}

// Marker weights of the files: SDXL v-prediction and EDM markers, Flux's guidance input.
TEST(EngineDenoiser, MarkerWeightsAndUnknownPredictions) {
    // Builds an engine whose weight index holds just the given names, without shapes or data and
    // without a model config, so the version and the markers alone decide. The lambda returns a
    // value, which rules out ASSERT_TRUE; a failed build is reported and the checks go on.
    auto with_weights = [](TavrinVersion v, std::initializer_list<const char*> names) {
        auto e = std::make_unique<TavrinGGML>();
        e->set_version(v);
        for (const char* n : names) {
            TensorStorage ts;
            ts.name = n;
            e->weight_index().insert({n, ts});
        }
        EXPECT_TRUE(e->build_denoiser());
        return e;
    };
    EXPECT_STREQ(denoiser_kind(with_weights(VERSION_SDXL, {"v_pred"})->denoiser().get()), "v");
    // With both markers present the EDM one takes precedence over plain v-prediction.
    EXPECT_STREQ(denoiser_kind(with_weights(VERSION_SDXL, {"v_pred", "edm_vpred.sigma_max"})->denoiser().get()),
                 "edm_v");
    // The guidance input raises Flux's default shift from the 1.0 of the table above to 1.15.
    // LongCat keeps its 3.0 even with the same weight.
    EXPECT_FLOAT_EQ(
        with_weights(VERSION_FLUX, {"model.diffusion_model.guidance_in.in_layer.weight"})->default_flow_shift(), 1.15f);
    EXPECT_FLOAT_EQ(with_weights(VERSION_LONGCAT_IMAGE, {"model.diffusion_model.guidance_in.in_layer.weight"})
                        ->default_flow_shift(),
                    3.0f);

    TavrinGGML e;
    tavrin_ctx_params_t ctx{};
    // A number that is no known prediction makes the build fail, but the engine keeps the eps
    // denoiser it had before, so the pointer is not left null.
    ctx.prediction = static_cast<prediction_t>(9);
    e.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(ctx));
    LogCapture log;
    EXPECT_FALSE(e.build_denoiser());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "Unknown predition type 9"));
    EXPECT_STREQ(denoiser_kind(e.denoiser().get()), "eps");
}

// With a prediction given in the context there is no version default; a request without a flow
// shift of its own then keeps the denoiser's finite creation shift, never +inf.
TEST(EngineDenoiser, FlowShiftStaysFinite) {
    TavrinGGML e;
    e.set_version(VERSION_SD3);
    tavrin_ctx_params_t ctx{};
    ctx.prediction = SD3_FLOW_PRED;
    e.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(ctx));
    ASSERT_TRUE(e.build_denoiser());
    e.set_flow_shift(kInf);
    EXPECT_EQ(e.flow_shift(), 3.0f);
    e.set_flow_shift(2.5f);
    EXPECT_EQ(e.flow_shift(), 2.5f);

    // The config was built from an earlier state of ctx, so the changed prediction needs a new
    // config. With the choice back at the version, an open request now resolves to a version
    // default.
    ctx.prediction = PREDICTION_COUNT;
    e.set_model_config(std::make_unique<TavrinGGML::ModelConfig>(ctx));
    e.set_version(VERSION_WAN2);
    ASSERT_TRUE(e.build_denoiser());
    e.set_flow_shift(kInf);
    EXPECT_EQ(e.flow_shift(), 5.0f);  // the version's default
    e.set_version(VERSION_SD1);
    ASSERT_TRUE(e.build_denoiser());
    e.set_flow_shift(2.0f);  // not a flow model: nothing changes
    EXPECT_FALSE(e.is_flow_denoiser());
}

// The SD 2.x probe: a network whose output sits far below its input (mean of output - x below -1)
// predicts velocity. The inpainting version hands it a zero concat latent of five channels.
TEST(EngineDenoiser, PredictionProbeOfSd2) {
    struct Case {
        TavrinVersion version;
        float offset;
        const char* kind;
        bool concat;
    };
    // The offset is the exact mean of output - x, so the rows sit on both sides of the limit: -1.5
    // is below -1 and gives velocity, -0.5 is not and gives eps.
    const Case cases[] = {
        {VERSION_SD2, -1.5f, "v", false},
        {VERSION_SD2, -0.5f, "eps", false},
        {VERSION_SD2_INPAINT, -2.0f, "v", true},
        {VERSION_SDXS_09, 0.0f, "eps", false},
    };
    for (const Case& c : cases) {
        TavrinGGML e;
        e.set_version(c.version);
        auto runner = std::make_shared<FakeDiffusionRunner>();
        // Adding a constant to the input makes the mean difference equal to the offset whatever x
        // the probe sends. The capture by reference holds because the runner is only called within
        // this iteration.
        runner->output = [&](const DiffusionParams& p) {
            tavrin::Tensor<float> out = *p.x;
            out += c.offset;
            return out;
        };
        // The probe runs the network inside build_denoiser, so the runner must be attached first.
        e.runners().set_diffusion(runner);
        LogCapture log;
        ASSERT_TRUE(e.build_denoiser());
        EXPECT_STREQ(denoiser_kind(e.denoiser().get()), c.kind) << c.version << " " << c.offset;
        // The probe costs exactly one network call, on an 8 x 8 latent with a context of two
        // 1024-wide entries at timestep 999.
        ASSERT_EQ(runner->calls.size(), 1u);
        EXPECT_EQ(runner->calls[0].x_shape, (tavrin::Shape{8, 8, 4, 1}));
        EXPECT_EQ(runner->calls[0].context_shape, (tavrin::Shape{1024, 2, 1, 1}));
        EXPECT_EQ(runner->calls[0].timesteps, (std::vector<float>{999.0f}));
        EXPECT_EQ(runner->calls[0].has_concat, c.concat);
        EXPECT_NE(runner->calls[0].extra.get<UNetExtra>(), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "check is_using_v_parameterization_for_sd2"));
    }
    // A network that returns nothing leaves no answer: the build fails with a reason.
    TavrinGGML e;
    e.set_version(VERSION_SD2);
    auto runner = std::make_shared<FakeDiffusionRunner>();
    // An empty output has no mean to compare, so the build must fail instead of settling for a
    // default.
    runner->output = [](const DiffusionParams&) { return tavrin::Tensor<float>(); };
    e.runners().set_diffusion(runner);
    LogCapture log;
    EXPECT_FALSE(e.build_denoiser());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot tell the prediction type"));
}

TEST(EngineMisc, ModelConfigOwnsItsTextsAndSmallHelpers) {
    std::string model = "model.safetensors";
    std::string emb_name = "style";
    std::string emb_path = "style.pt";
    tavrin_embedding_t emb{emb_name.c_str(), emb_path.c_str()};
    tavrin_ctx_params_t p{};
    p.model_path = model.c_str();
    p.taesd_path = nullptr;
    p.embeddings = &emb;
    p.embedding_count = 1;
    TavrinGGML::ModelConfig config(p);
    // Overwriting with the same length changes the characters without needing a new buffer. A
    // config that had kept the caller's pointers would now read a row of x.
    model.assign(model.size(), 'x');
    emb_name.assign(emb_name.size(), 'x');
    EXPECT_STREQ(config.params.model_path, "model.safetensors");
    // A null path is turned into an empty string, so readers of the config get a valid C string.
    EXPECT_STREQ(config.params.taesd_path, "");
    EXPECT_STREQ(config.params.embeddings[0].name, "style");
    const TavrinGGML::ModelConfig copy(config);
    // This compares addresses, not texts: a copy must point into its own strings, because pointers
    // into the source would dangle once the source is destroyed.
    EXPECT_NE(copy.params.model_path, config.params.model_path);
    EXPECT_STREQ(copy.params.embeddings[0].path, "style.pt");

    // Each type name is right-aligned to 8 characters and each count left-aligned to 5, with a bar
    // between entries, in the order of the map's keys.
    EXPECT_EQ(weight_type_summary(std::map<ggml_type, size_t>{{GGML_TYPE_F16, 12}, {GGML_TYPE_Q8_0, 340}}),
              "     f16: 12   |    q8_0: 340  ");

    TavrinGGML e;
    auto runner = std::make_shared<FakeDiffusionRunner>();
    e.runners().set_diffusion(runner);
    {
        // With neither axis circular nothing may be logged. The block ends this capture before the
        // next one starts.
        LogCapture log;
        e.apply_circular_axes(false, false);
        EXPECT_TRUE(log.records.empty());
    }
    LogCapture log;
    e.apply_circular_axes(true, false);
    EXPECT_TRUE(runner->block_settings().circular_x);
    EXPECT_FALSE(runner->block_settings().circular_y);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Using circular padding for convolutions (x=true, y=false)"));
    EXPECT_NE(dynamic_cast<MT19937RNG*>(TavrinGGML::get_rng(CPU_RNG).get()), nullptr);
    // RNG_TYPE_COUNT names no generator of its own and falls back to Philox.
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(TavrinGGML::get_rng(RNG_TYPE_COUNT).get()), nullptr);
    EXPECT_NE(dynamic_cast<STDDefaultRNG*>(TavrinGGML::get_rng(STD_DEFAULT_RNG).get()), nullptr);
}

}  // namespace
