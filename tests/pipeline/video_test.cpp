// The video pipeline on fake networks: the two-expert sigma split, the family conditioning (Wan
// image-to-video, first-last-frame, text-image-to-video, VACE, speech-to-video, Hunyuan Video and
// LingBot Video), trimming, cancellation, the AnimateDiff route, the refused SVD route and the
// refusal of unusable request fields before anything is encoded. The autoencoder double maps
// f x f pixel blocks and groups of four frames (the first alone) onto latent positions and back,
// so the frames that reach the network and the decoded video can be read off directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "engine_fakes.h"
#include "model/audio/audio_encoder.h"
#include "model/te/clip_vision.h"
#include "pipeline/video.h"

namespace {

using tavrin::Tensor;
using tavrin_test::LogCapture;
namespace tp = tavrin::pipeline;

// Pixels [W, H, T, 3, 1] (or one image [W, H, 3, 1]) -> latent [W/f, H/f, 1 + (T-1)/4, C, 1]:
// channel c is the mean of pixel channel c % 3 over the block and the frame group. Decoding maps
// channel c < 3 of latent frame (j + 3) / 4 back to pixel frame j. No scaling either way.
class GridVAE : public ScriptedVAE {
public:
    GridVAE(int version, int f, int channels) : ScriptedVAE(version), f_(f), c_(channels) {
        decode_result = [this](const Tensor<float>& latent, const tavrin_tiling_params_t&, ScriptedVAE*) {
            Tensor<float> z = latent;
            if (z.dim() == 4) {  // an image latent: one frame, decoded to an image
                z.reshape({latent.shape()[0], latent.shape()[1], 1, latent.shape()[2], 1});
            }
            const int64_t w = z.shape()[0], h = z.shape()[1], t = z.shape()[2];
            const int64_t frames = 4 * (t - 1) + 1;
            Tensor<float> out({w * f_, h * f_, frames, 3, 1});
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t j = 0; j < frames; ++j) {
                    for (int64_t y = 0; y < h * f_; ++y) {
                        for (int64_t x = 0; x < w * f_; ++x) {
                            out.at({x, y, j, c, 0}) = z.at({x / f_, y / f_, (j + 3) / 4, c, 0});
                        }
                    }
                }
            }
            if (latent.dim() == 4) {
                out.reshape({w * f_, h * f_, 3, 1});
            }
            return out;
        };
    }
    Tensor<float> encode(int, const Tensor<float>& x, tavrin_tiling_params_t, bool, bool) override {
        ++encodes;
        Tensor<float> v = x;
        if (v.dim() == 4) {
            v.reshape({x.shape()[0], x.shape()[1], 1, x.shape()[2], 1});
        }
        const int64_t w = v.shape()[0] / f_, h = v.shape()[1] / f_, frames = v.shape()[2];
        const int64_t t = 1 + (frames - 1) / 4;
        Tensor<float> z({w, h, t, c_, 1});
        for (int64_t c = 0; c < c_; ++c) {
            for (int64_t j = 0; j < frames; ++j) {
                const int64_t k = (j + 3) / 4;
                const float share = 1.0f / static_cast<float>(f_ * f_ * (k == 0 ? 1 : 4));
                for (int64_t y = 0; y < h * f_; ++y) {
                    for (int64_t xx = 0; xx < w * f_; ++xx) {
                        z.at({xx / f_, y / f_, k, c, 0}) += share * v.at({xx, y, j, c % 3, 0});
                    }
                }
            }
        }
        return z;
    }
    Tensor<float> encoder_output_to_latents(const Tensor<float>& m, std::shared_ptr<RNG>) override { return m; }
    Tensor<float> diffusion_to_vae_latents(const Tensor<float>& l) override { return l; }
    Tensor<float> vae_to_diffusion_latents(const Tensor<float>& l) override { return l; }

    int encodes = 0;

private:
    int64_t f_;
    int64_t c_;
};

// A CLIP vision double of small widths: every output value is 1.
class OnesVision : public FrozenCLIPVisionEmbedder {
public:
    OnesVision() : FrozenCLIPVisionEmbedder(test_cpu_backend(), TensorStorageMap{}, nullptr, config_of()) {}
    static CLIPVisionConfig config_of() {
        CLIPVisionConfig c;
        c.hidden_size = 8;
        c.intermediate_size = 8;
        c.n_head = 1;
        c.n_layer = 1;
        c.projection_dim = 4;
        c.image_size = 28;
        c.patch_size = 14;
        return c;
    }
    Tensor<float> compute(int, const Tensor<float>& pixels, bool pooled, int clip_skip) override {
        ++calls;
        last_clip_skip = clip_skip;
        EXPECT_EQ(pixels.shape(), (tavrin::Shape{28, 28, 3, 1}));
        return pooled ? Tensor<float>::filled({4, 1}, 1.0f) : Tensor<float>::filled({8, 5, 1}, 1.0f);
    }
    int calls = 0;
    int last_clip_skip = 0;
};

// A speech encoder double: features [1024, 50 per second, 25 layers] holding layer + frame / 1000.
class FeatureEncoder : public AudioFeatureEncoder {
public:
    FeatureEncoder() : AudioFeatureEncoder(test_cpu_backend()) {}
    std::string get_desc() override { return "features"; }
    Tensor<float> compute(int, const std::vector<float>& mono) override {
        samples = mono.size();
        const int64_t frames = static_cast<int64_t>(mono.size()) * 50 / 16000;
        Tensor<float> f({1024, frames, 25});
        for (int64_t k = 0; k < 25; ++k) {
            for (int64_t j = 0; j < frames; ++j) {
                std::fill_n(f.data() + (k * frames + j) * 1024, 1024, static_cast<float>(k) + j / 1000.0f);
            }
        }
        return f;
    }
    size_t samples = 0;
};

// The prompt's context: [8, 4] filled with 0.25 (0.5 for the negative prompt "neg").
class ContextConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams& p) override {
        ++calls;
        zero_fill.push_back(p.zero_out_masked);
        TavrinCondition c;
        c.c_crossattn = Tensor<float>::filled({8, 4}, p.text == "neg" ? 0.5f : 0.25f);
        return c;
    }
    int calls = 0;
    std::vector<bool> zero_fill;
};

// An RGB image of one colour.
struct Picture {
    Picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) : bytes(static_cast<size_t>(w) * h * 3) {
        for (size_t i = 0; i < bytes.size(); i += 3) {
            bytes[i] = r;
            bytes[i + 1] = g;
            bytes[i + 2] = b;
        }
        image = {w, h, 3, bytes.data()};
    }
    std::vector<uint8_t> bytes;
    tavrin_image_t image;
};

class VideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        tavrin_vid_gen_params_init(&p);
        p.prompt = "a prompt";
        p.width = 64;
        p.height = 64;
        p.video_frames = 5;
        p.seed = 7;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.high_noise_sample_params.guidance.txt_cfg = 1.0f;
        p.sample_params.custom_sigmas = sigmas_;
        p.sample_params.custom_sigmas_count = 3;
    }
    void TearDown() override {
        free_tavrin_images(frames, count);
        free_tavrin_audio(audio);
    }

    // Installs the doubles for a version whose main network describes itself as `desc`.
    void use(TavrinVersion v, const char* desc, bool high_noise = false) {
        engine.set_version(v);
        ASSERT_TRUE(engine.build_denoiser());
        tavrin::model_builders::CoreRunners core;
        conditioner = std::make_shared<ContextConditioner>();
        runner = std::make_shared<FakeDiffusionRunner>();
        runner->desc = desc;
        core.conditioner = conditioner;
        core.diffusion = runner;
        if (high_noise) {
            high = std::make_shared<FakeDiffusionRunner>();
            high->desc = desc;
            core.high_noise_diffusion = high;
        }
        vision = std::make_shared<OnesVision>();
        core.clip_vision = vision;
        if (audio_encoder) {
            core.audio_encoder = audio_encoder;
        }
        engine.runners().set_core(std::move(core));
        vae = std::make_shared<GridVAE>(v, vae_spatial_scale_factor(v), version_traits(v).latent_channels);
        engine.runners().set_vae(vae);
    }

    bool run() {
        free_tavrin_images(frames, count);
        free_tavrin_audio(audio);
        frames = nullptr;
        audio = nullptr;
        return tp::generate_video(&engine, &p, &frames, &count, &audio, &fps);
    }

    // Byte c of pixel (x, y) of frame i.
    int byte(int i, int x, int y, int c) const {
        return frames[i].data[(static_cast<size_t>(y) * frames[i].width + x) * 3 + c];
    }

    TavrinGGML engine;
    tavrin_vid_gen_params_t p{};
    std::shared_ptr<ContextConditioner> conditioner;
    std::shared_ptr<FakeDiffusionRunner> runner;
    std::shared_ptr<FakeDiffusionRunner> high;
    std::shared_ptr<OnesVision> vision;
    std::shared_ptr<FeatureEncoder> audio_encoder;
    std::shared_ptr<GridVAE> vae;
    tavrin_image_t* frames = nullptr;
    int count = 0;
    tavrin_audio_t* audio = nullptr;
    int fps = 0;

private:
    float sigmas_[3] = {1.0f, 0.5f, 0.0f};
};

// Text-to-video from prompt to frames: the positive context reaches the network as the conditioner
// gave it (the zero-fill flag zeroes only padding inside T5), the frames are the latent decoded,
// the fps the request's, and a timestep shift is dropped as on every model but SDXL.
TEST_F(VideoPipeline, TextToVideoEndToEnd) {
    use(VERSION_WAN2, "Wan2.1-T2V-1.3B");
    p.fps = 0;
    p.sample_params.shifted_timestep = 400;
    LogCapture log;
    ASSERT_TRUE(run()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "timestep shifting is only supported for SDXL models!"));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(fps, 1);
    EXPECT_EQ(frames[0].width, 64u);
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[0].x_shape, (tavrin::Shape{8, 8, 2, 16, 1}));
    EXPECT_EQ(runner->calls[0].context_value, 0.25f);
    EXPECT_NEAR(runner->calls[0].timesteps[0], 1000.0f, 1e-3f);  // the unshifted sigma 1
    EXPECT_EQ(conditioner->zero_fill, std::vector<bool>{true});
    EXPECT_TRUE(runner->calls[0].concat.empty());
    EXPECT_TRUE(runner->calls[0].y.empty());
    // Euler on a constant prediction 0.25: noise + 0.25 (0 - 1), decoded channel by channel.
    EXPECT_EQ(vae->decodes.size(), 1u);
    EXPECT_EQ(audio, nullptr);
}

// Two experts: the high-noise one takes sigmas 0..n, the main one n..20 (sigma n in both), the
// noise drawn once; n <= 0 runs the main network on the whole schedule; a negative count switches
// where the sigmas fall below moe_boundary.
TEST_F(VideoPipeline, HighNoisePassAndSigmaSplit) {
    std::vector<float> sigmas(21);
    for (int i = 0; i <= 20; ++i) {
        sigmas[static_cast<size_t>(i)] = 1.0f - i / 20.0f;
    }
    p.sample_params.custom_sigmas = sigmas.data();
    p.sample_params.custom_sigmas_count = 21;
    struct Case {
        int high_steps;
        float boundary;
        size_t high_calls;
    };
    for (const Case& c : {Case{0, 0.875f, 0}, Case{5, 0.875f, 5}, Case{19, 0.875f, 19}, Case{-1, 0.875f, 3}}) {
        use(VERSION_WAN2, "Wan2.x-T2V-14B", true);
        p.high_noise_sample_params.sample_steps = c.high_steps;
        p.sample_params.sample_steps = c.high_steps > 0 ? 20 - c.high_steps : 20;
        p.moe_boundary = c.boundary;
        LogCapture log;
        ASSERT_TRUE(run()) << c.high_steps << log.dump();
        ASSERT_EQ(high->calls.size(), c.high_calls) << c.high_steps;
        ASSERT_EQ(runner->calls.size(), 20 - c.high_calls) << c.high_steps;
        for (size_t i = 0; i < high->calls.size(); ++i) {
            EXPECT_NEAR(high->calls[i].timesteps[0], 1000.0f * sigmas[i], 1e-2f);
        }
        EXPECT_NEAR(runner->calls[0].timesteps[0], 1000.0f * sigmas[c.high_calls], 1e-2f) << c.high_steps;
    }
}

// Wan 2.1 image-to-video without any image: a grey video encoded, a zero mask in front of it, and
// the zero CLIP output of the encoder's widths (the encoder not run).
TEST_F(VideoPipeline, ImageToVideoWithoutAnImage) {
    use(VERSION_WAN2, "Wan2.1-I2V-14B");
    ASSERT_TRUE(run());
    const FakeCall& call = runner->calls.at(0);
    ASSERT_EQ(call.concat.shape(), (tavrin::Shape{8, 8, 2, 20, 1}));
    for (int64_t c = 0; c < 20; ++c) {
        EXPECT_EQ(call.concat.at({3, 5, 1, c, 0}), c < 4 ? 0.0f : 0.5f) << c;
    }
    EXPECT_EQ(call.y.shape(), (tavrin::Shape{8, 5}));
    for (float v : call.y.values()) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(vision->calls, 0);
}

// First-last-frame with only an end image: one 1 in the mask (channel 3 of the last latent frame),
// the end image in the last frame of the encoded video, and the zero output followed by the end
// image's (the next-to-last layer, as the published pipeline reads it).
TEST_F(VideoPipeline, FirstLastFrameWithOnlyAnEndImage) {
    use(VERSION_WAN2, "Wan2.1-FLF2V-14B");
    Picture end(64, 64, 255, 0, 0);
    p.end_image = end.image;
    ASSERT_TRUE(run());
    const FakeCall& call = runner->calls.at(0);
    ASSERT_EQ(call.concat.shape(), (tavrin::Shape{8, 8, 2, 20, 1}));
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t c = 0; c < 4; ++c) {
            EXPECT_EQ(call.concat.at({0, 0, t, c, 0}), t == 1 && c == 3 ? 1.0f : 0.0f) << t << " " << c;
        }
    }
    // Latent frame 1 is pixel frames 1..4 of which the last is red: a quarter of the way to red.
    EXPECT_NEAR(call.concat.at({2, 2, 1, 4, 0}), 0.5f + 0.25f * 0.5f, 1e-5f);
    EXPECT_NEAR(call.concat.at({2, 2, 0, 4, 0}), 0.5f, 1e-5f);
    ASSERT_EQ(call.y.shape(), (tavrin::Shape{8, 10}));
    EXPECT_EQ(call.y.at({0, 0}), 0.0f);
    EXPECT_EQ(call.y.at({0, 9}), 1.0f);
    EXPECT_EQ(vision->calls, 1);
    EXPECT_EQ(vision->last_clip_skip, 2);
}

// Wan 2.2 text-image-to-video: a start image is kept in latent frame 0 (timestep 0 there) and
// comes back in frame 0; an end image alone is text-to-video.
TEST_F(VideoPipeline, TextImageToVideoKeepsTheStartFrame) {
    use(VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B");
    Picture start(64, 64, 0, 255, 0);
    p.init_image = start.image;
    ASSERT_TRUE(run());
    ASSERT_EQ(runner->calls.at(0).timesteps.size(), 2u);
    EXPECT_EQ(runner->calls[0].timesteps[0], 0.0f);
    EXPECT_GT(runner->calls[0].timesteps[1], 0.0f);
    EXPECT_EQ(byte(0, 10, 10, 1), 255);
    EXPECT_EQ(byte(0, 10, 10, 0), 0);

    // A grey start image is read as RGB.
    use(VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B");
    std::vector<uint8_t> grey(64 * 64, 255);
    p.init_image = {64, 64, 1, grey.data()};
    ASSERT_TRUE(run());
    EXPECT_EQ(byte(0, 10, 10, 0), 255);
    EXPECT_EQ(runner->calls.at(0).timesteps[0], 0.0f);

    use(VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B");
    p.init_image = {};
    p.end_image = start.image;
    ASSERT_TRUE(run());
    EXPECT_GT(runner->calls.at(0).timesteps[0], 0.0f);
    EXPECT_EQ(vae->encodes, 0);
}

// VACE with a reference image: 21 frames become 25, the network sees one latent frame more with
// the reference in front of the context, the frame is dropped before decoding; the context is
// [W', H', T', 2 C' + f^2] with a zero mask frame under the reference.
TEST_F(VideoPipeline, VaceReferenceAddsAFrameDroppedAfterSampling) {
    use(VERSION_WAN2, "Wan2.1-VACE-1.3B");
    p.video_frames = 21;
    Picture ref(64, 64, 0, 0, 255);
    std::vector<Picture> controls;
    for (int i = 0; i < 30; ++i) {
        controls.emplace_back(64, 64, static_cast<uint8_t>(i * 8), 0, 0);
    }
    std::vector<tavrin_image_t> images;
    for (const Picture& c : controls) {
        images.push_back(c.image);
    }
    p.init_image = ref.image;
    p.control_frames = images.data();
    p.control_frames_count = 30;
    p.vace_strength = 0.7f;
    ASSERT_TRUE(run());
    const FakeCall& call = runner->calls.at(0);
    EXPECT_EQ(call.x_shape, (tavrin::Shape{8, 8, 7, 16, 1}));
    ASSERT_EQ(call.vace_context.shape(), (tavrin::Shape{8, 8, 7, 96, 1}));
    EXPECT_NEAR(call.vace_context.at({1, 1, 0, 2, 0}), 1.0f, 1e-5f);  // the blue reference
    EXPECT_EQ(call.vace_context.at({1, 1, 0, 20, 0}), 0.0f);          // its zero half
    EXPECT_EQ(call.vace_context.at({1, 1, 0, 40, 0}), 0.0f);          // its zero mask frame
    EXPECT_EQ(call.vace_context.at({1, 1, 1, 40, 0}), 1.0f);
    EXPECT_NEAR(call.vace_context.at({1, 1, 1, 0, 0}), 0.5f, 1e-5f);   // inactive: grey
    EXPECT_NEAR(call.vace_context.at({1, 1, 1, 16, 0}), 0.0f, 1e-5f);  // reactive: control frame 0
    EXPECT_NEAR(call.vace_context.at({1, 1, 6, 16, 0}), (17 + 18 + 19 + 20) * 8 / 4.0f / 255.0f, 1e-5f);
    ASSERT_EQ(vae->decodes.size(), 1u);
    EXPECT_EQ(count, 21);
}

// Hunyuan Video and LingBot Video image-to-video (doubles only: their networks come with their
// families). Hunyuan: the encoded start and end frames in a zero latent, a one-channel mask of 1 at
// those frames behind it. LingBot: the start frame kept in the init latent, the end image unused.
TEST_F(VideoPipeline, HunyuanAndLingBotImageConditioning) {
    use(VERSION_HUNYUAN_VIDEO, "hunyuan");
    p.video_frames = 9;
    Picture start(64, 64, 255, 255, 255);
    Picture end(64, 64, 255, 0, 0);
    p.init_image = start.image;
    p.end_image = end.image;
    ASSERT_TRUE(run());
    const FakeCall& call = runner->calls.at(0);
    ASSERT_EQ(call.concat.shape(), (tavrin::Shape{4, 4, 3, 33, 1}));
    const float mask[3] = {1.0f, 0.0f, 1.0f};
    const float red[3] = {1.0f, 0.0f, 1.0f};
    for (int64_t t = 0; t < 3; ++t) {
        EXPECT_EQ(call.concat.at({0, 0, t, 32, 0}), mask[t]);
        EXPECT_NEAR(call.concat.at({0, 0, t, 0, 0}), red[t], 1e-5f);
        EXPECT_NEAR(call.concat.at({0, 0, t, 1, 0}), t == 0 ? 1.0f : 0.0f, 1e-5f);
    }

    use(VERSION_LINGBOT_VIDEO, "lingbot");
    p.video_frames = 5;
    ASSERT_TRUE(run());
    EXPECT_TRUE(runner->calls.at(0).concat.empty());
    EXPECT_EQ(vae->encodes, 1);
    EXPECT_EQ(byte(0, 3, 3, 1), 255);  // the white start frame kept
}

// Speech-to-video: two clips are refused before anything is encoded; a clip without a speech
// encoder names the missing encoder; with one, the reference latent and the [1024, 4 T, 25] window
// reach the network, and the track is the clip cut to frames / fps seconds (16 fps for S2V).
TEST_F(VideoPipeline, SpeechToVideo) {
    std::vector<float> samples(2 * 16000 * 3, 0.1f);  // three seconds of stereo at 16 kHz
    tavrin_audio_t clip{16000, 2, 16000 * 3, samples.data()};
    tavrin_audio_t clips[2] = {clip, clip};
    Picture face(64, 64, 10, 20, 30);
    p.init_image = face.image;
    p.ref_audios = clips;
    struct Case {
        int clips;
        bool encoder;
        const char* message;
    };
    for (const Case& c : {Case{2, true, "Wan2.2 S2V supports a single driving audio track"},
                          Case{1, false, "S2V audio conditioning requires --audio-encoder (wav2vec2)"}}) {
        audio_encoder = c.encoder ? std::make_shared<FeatureEncoder>() : nullptr;
        use(VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B");
        p.ref_audios_count = c.clips;
        LogCapture log;
        EXPECT_FALSE(run());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(vae->encodes, c.clips == 2 ? 0 : 1);
        EXPECT_TRUE(runner->calls.empty());
    }
    audio_encoder = std::make_shared<FeatureEncoder>();
    use(VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B");
    p.ref_audios_count = 1;
    p.video_frames = 9;
    p.fps = 30;  // S2V plays at 16
    ASSERT_TRUE(run());
    EXPECT_EQ(audio_encoder->samples, 48000u);  // mono
    const FakeCall& call = runner->calls.at(0);
    ASSERT_EQ(call.audio_embed.shape(), (tavrin::Shape{1024, 12, 25}));
    EXPECT_NEAR(call.audio_embed.at({0, 0, 3}), 3.0f, 1e-4f);
    EXPECT_EQ(call.wan_ref_latent_shape, (tavrin::Shape{8, 8, 1, 16}));
    EXPECT_EQ(fps, 16);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->channels, 2u);
    EXPECT_EQ(audio->sample_count, 9u * 16000u / 16u);
    EXPECT_EQ(audio->data[1], 0.1f);
}

// The window takes the first 4 T buckets of the features; features too short for the buckets give
// none.
TEST(VideoAudioWindow, BucketsOfTheFeatures) {
    TavrinGGML engine;
    engine.set_version(VERSION_WAN2_2_S2V);
    Tensor<float> features({4, 100, 2});
    for (int64_t k = 0; k < 2; ++k) {
        for (int64_t j = 0; j < 100; ++j) {
            for (int64_t i = 0; i < 4; ++i) {
                features.at({i, j, k}) = 100.0f * k + j;
            }
        }
    }
    const Tensor<float> window = tp::build_s2v_audio_window(&engine, features, 5);  // 2 latent frames
    ASSERT_EQ(window.shape(), (tavrin::Shape{4, 8, 2}));
    EXPECT_EQ(window.at({0, 0, 1}), 100.0f);
    // Bucket 1 is video frame 1 at 16 fps: 50 / 16 feature frames in.
    EXPECT_NEAR(window.at({2, 1, 0}), 50.0f / 16.0f, 0.6f);
    EXPECT_TRUE(tp::build_s2v_audio_window(&engine, Tensor<float>({4, 100}), 5).empty());
}

TEST(VideoTrimming, AppendedKeptAndLeadingFrames) {
    struct Case {
        int64_t appended, kept, leading;
        int64_t first, count;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 8},  // nothing to trim
        {2, 0, 0, 0, 6},  // the appended keyframes go
        {2, 5, 0, 0, 5},  // up to the frames before the keyframes
        {0, 0, 1, 1, 7},  // a reference frame in front
        {2, 5, 1, 1, 4},
    };
    for (const Case& c : cases) {
        Tensor<float> latent({1, 1, 8, 1, 1});
        for (int64_t t = 0; t < 8; ++t) {
            latent.at({0, 0, t, 0, 0}) = static_cast<float>(t);
        }
        tp::PreparedLatents l;
        l.appended_latent_frames = c.appended;
        l.kept_latent_frames = c.kept;
        l.leading_latent_frames = c.leading;
        const Tensor<float> out = tp::trim_video_latent(latent, l);
        ASSERT_EQ(out.shape()[2], c.count);
        EXPECT_EQ(out.values().front(), static_cast<float>(c.first));
    }
}

// Everything cancelled as sampling ends stops before the decode; a cancel of new latents does not
// stop a video.
TEST_F(VideoPipeline, CancelBeforeDecodeAndNewLatentsCancel) {
    for (const auto mode : {TAVRIN_CANCEL_ALL, TAVRIN_CANCEL_NEW_LATENTS}) {
        use(VERSION_WAN2, "Wan2.1-T2V-1.3B");
        runner->on_call = [&](int n) {
            if (n == 2) {
                engine.set_cancel_flag(mode);
            }
        };
        LogCapture log;
        EXPECT_EQ(run(), mode == TAVRIN_CANCEL_NEW_LATENTS) << log.dump();
        EXPECT_EQ(vae->decodes.size(), mode == TAVRIN_CANCEL_ALL ? 0u : 1u);
        if (mode == TAVRIN_CANCEL_ALL) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cancelling generation before video decode"));
            EXPECT_EQ(frames, nullptr);
        } else {
            EXPECT_EQ(count, 5);
        }
    }
}

// SVD's image conditioning has no stage in the video pipeline: the request is refused before any
// work instead of sampling noise; image models without a motion module make no videos.
TEST_F(VideoPipeline, RefusedModels) {
    struct Case {
        TavrinVersion version;
        const char* message;
    };
    for (const Case& c : {Case{VERSION_SVD, "SVD video conditioning"},
                          Case{VERSION_FLUX, "Flux makes images; videos need a video model"}}) {
        use(c.version, "fake");
        LogCapture log;
        EXPECT_FALSE(run());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(runner->calls.empty());
        EXPECT_EQ(conditioner->calls, 0);
    }
}

// SD 1.x with a motion module: an image request of at most 32 frames; fps 0 or 1 reported as 1.
TEST_F(VideoPipeline, AnimateDiffRoute) {
    use(VERSION_SD1, "unet");
    engine.runners().set_vae(std::make_shared<GridVAE>(VERSION_SD1, 8, 4));
    tavrin_ctx_params_t ctx;
    tavrin_ctx_params_init(&ctx);
    auto config = std::make_unique<TavrinGGML::ModelConfig>(ctx);
    config->motion_module_loaded = true;
    engine.set_model_config(std::move(config));
    p.sample_params.guidance.txt_cfg = 1.0f;
    struct Case {
        int frames, fps, want_frames, want_fps;
    };
    for (const Case& c : {Case{40, 0, 32, 1}, Case{3, 1, 3, 1}, Case{3, 8, 3, 8}}) {
        p.video_frames = c.frames;
        p.fps = c.fps;
        runner->calls.clear();
        LogCapture log;
        ASSERT_TRUE(run()) << log.dump();
        EXPECT_EQ(count, c.want_frames);
        EXPECT_EQ(fps, c.want_fps);
        EXPECT_EQ(runner->calls.at(0).num_video_frames, c.want_frames);
        EXPECT_EQ(engine.generation_settings().animatediff_video_frames, 0);
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_WARN, "capping to 32"), c.frames > 32);
    }
    p.video_frames = 0;
    LogCapture log;
    EXPECT_FALSE(run());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "AnimateDiff: --video-frames must be >= 1"));
}

// Unusable fields are refused, naming the field, before the prompt is encoded or any input read.
TEST_F(VideoPipeline, BadInputsAreRefusedBeforeAnyWork) {
    static uint8_t pixel[4] = {1, 2, 3, 4};
    static float sample = 0.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    static const tavrin_image_t good = {1, 1, 3, pixel};
    static tavrin_video_t video{};
    struct Case {
        const char* what;
        std::function<void(tavrin_vid_gen_params_t&)> edit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"init buffer",
         [](auto& q) {
             q.init_image = {8, 8, 3, nullptr};
         },
         "init_image: no pixel buffer for a 8x8"},
        {"end channels",
         [](auto& q) {
             q.end_image = {1, 1, 2, pixel};
         },
         "end_image: 2 channels"},
        {"end size",
         [](auto& q) {
             q.end_image = {0, 1, 3, pixel};
         },
         "end_image: size 0x1 is outside"},
        {"init oversized",
         [](auto& q) {
             q.init_image = {20000, 1, 3, pixel};
         },
         "init_image: size 20000x1"},
        {"ref count", [](auto& q) { q.ref_images_count = -1; }, "ref_images_count: count -1 is outside 0..8"},
        {"ref null", [](auto& q) { q.ref_images_count = 2; }, "ref_images_count: count 2 with no array"},
        {"control too many", [](auto& q) { q.control_frames = &good, q.control_frames_count = 5000; },
         "control_frames_count: count 5000 is outside 0..4096"},
        {"control element",
         [](auto& q) {
             static const tavrin_image_t bad[2] = {good, {1, 1, 5, pixel}};
             q.control_frames = bad;
             q.control_frames_count = 2;
         },
         "control_frames[1]: 5 channels"},
        {"videos", [](auto& q) { q.ref_videos_count = 9; }, "ref_videos_count: count 9 is outside 0..8"},
        {"video frames",
         [](auto& q) {
             video = {};
             video.frame_count = 3;
             q.ref_videos = &video;
             q.ref_videos_count = 1;
         },
         "ref_videos[0].frames_count: count 3 with no array"},
        {"audios", [](auto& q) { q.ref_audios_count = 1; }, "ref_audios_count: count 1 with no array"},
        {"audio rate",
         [](auto& q) {
             static tavrin_audio_t a{0, 1, 1, &sample};
             q.ref_audios = &a;
             q.ref_audios_count = 1;
         },
         "ref_audios[0]: sample rate 0"},
        {"audio channels",
         [](auto& q) {
             static tavrin_audio_t a{16000, 0, 1, &sample};
             q.ref_audios = &a;
             q.ref_audios_count = 1;
         },
         "ref_audios[0]: 0 channels"},
        {"audio buffer",
         [](auto& q) {
             static tavrin_audio_t a{16000, 1, 10, nullptr};
             q.ref_audios = &a;
             q.ref_audios_count = 1;
         },
         "ref_audios[0]: no sample buffer for 10 samples"},
        {"audio overflow",
         [](auto& q) {
             static tavrin_audio_t a{16000, 2, std::numeric_limits<uint64_t>::max() / 2 + 1, &sample};
             q.ref_audios = &a;
             q.ref_audios_count = 1;
         },
         "ref_audios[0]: 9223372036854775808 samples, more than"},
        {"strength", [nan](auto& q) { q.strength = nan; }, "strength: nan is not a finite number"},
        {"vace", [inf](auto& q) { q.vace_strength = inf; }, "vace_strength: inf is not a finite number"},
        {"boundary", [nan](auto& q) { q.moe_boundary = nan; }, "moe_boundary: nan is not a finite number"},
        {"frames", [](auto& q) { q.video_frames = 5000; }, "video_frames 5000 is more than 4096"},
    };
    for (const Case& c : cases) {
        use(VERSION_WAN2, "Wan2.1-I2V-14B");
        tavrin_vid_gen_params_t saved = p;
        c.edit(p);
        LogCapture log;
        EXPECT_FALSE(run()) << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        EXPECT_EQ(conditioner->calls, 0) << c.what;
        EXPECT_EQ(vae->encodes, 0) << c.what;
        EXPECT_EQ(vision->calls, 0) << c.what;
        p = saved;
    }
}

}  // namespace
