// The video pipeline on fake networks: the two-expert sigma split, the family conditioning (Wan
// image-to-video, first-last-frame, text-image-to-video, VACE, speech-to-video, Hunyuan Video and
// LingBot Video), trimming, cancellation, the AnimateDiff route, the refused SVD route and the
// refusal of unusable request fields before anything is encoded. The autoencoder double maps
// f x f pixel blocks and groups of four frames (the first alone) onto latent positions and back,
// so the frames that reach the network and the decoded video can be read off directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/tensor/tensor_image.h"
#include "engine_fakes.h"
#include "extension_fakes.h"
#include "model/audio/audio_encoder.h"
#include "model/te/clip_vision.h"
#include "model/vae/audio_vae.h"
#include "pipeline/ltx_upscale.h"
#include "pipeline/video.h"
#include "pipeline/video_audio_latent.h"
#include "runtime/rng.h"

namespace {

using tavrin::Tensor;
using tavrin_test::LogCapture;
namespace tp = tavrin::pipeline;

// Pixels [W, H, T, 3, 1] (or one image [W, H, 3, 1]) -> latent [W/f, H/f, 1 + ceil((T-1)/g), C, 1]
// (g = 4 frames a group, 8 for LTX): channel c is the mean of pixel channel c % 3 over the block and
// the frame group. Decoding maps channel c < 3 of latent frame (j + g - 1) / g back to pixel frame
// j. No scaling either way.
class GridVAE : public ScriptedVAE {
public:
    GridVAE(int version, int f, int channels, int g = 4) : ScriptedVAE(version), f_(f), c_(channels), g_(g) {
        decode_result = [this](const Tensor<float>& latent, const tavrin_tiling_params_t&, ScriptedVAE*) {
            Tensor<float> z = latent;
            if (z.dim() == 4) {  // an image latent: one frame, decoded to an image
                z.reshape({latent.shape()[0], latent.shape()[1], 1, latent.shape()[2], 1});
            }
            const int64_t w = z.shape()[0], h = z.shape()[1], t = z.shape()[2];
            const int64_t frames = g_ * (t - 1) + 1;
            Tensor<float> out({w * f_, h * f_, frames, 3, 1});
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t j = 0; j < frames; ++j) {
                    for (int64_t y = 0; y < h * f_; ++y) {
                        for (int64_t x = 0; x < w * f_; ++x) {
                            out.at({x, y, j, c, 0}) = z.at({x / f_, y / f_, (j + g_ - 1) / g_, c, 0});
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
        const int64_t t = 1 + (frames - 1 + g_ - 1) / g_;  // a partial last group gets a frame
        Tensor<float> z({w, h, t, c_, 1});
        for (int64_t c = 0; c < c_; ++c) {
            for (int64_t j = 0; j < frames; ++j) {
                const int64_t k = (j + g_ - 1) / g_;
                const float share = 1.0f / static_cast<float>(f_ * f_ * (k == 0 ? 1 : g_));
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
    int64_t g_;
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
        last_pixels = pixels;
        EXPECT_EQ(pixels.shape(), (tavrin::Shape{28, 28, 3, 1}));
        return pooled ? Tensor<float>::filled({4, 1}, 1.0f) : Tensor<float>::filled({8, 5, 1}, 1.0f);
    }
    int calls = 0;
    int last_clip_skip = 0;
    Tensor<float> last_pixels;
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
        ref_images = p.ref_images != nullptr ? p.ref_images->size() : 0;
        media.clear();
        if (p.media_items != nullptr) {
            media = *p.media_items;
        }
        TavrinCondition c;
        c.c_crossattn = Tensor<float>::filled({8, 4}, p.text == "neg" ? 0.5f : 0.25f);
        return c;
    }
    int calls = 0;
    std::vector<bool> zero_fill;
    size_t ref_images = 0;                      // of the last call
    std::vector<tavrin::ReferenceMedia> media;  // of the last call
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

// An audio autoencoder double: an audio latent [16, A, 8, 1] decodes to 10 stereo samples per
// latent frame at 16 kHz, left = the sample's index / 1000, right = its negative. It records what it
// got; `fail` makes the decode return nothing.
class StereoAudioVAE : public AudioVAERunner {
public:
    StereoAudioVAE() : AudioVAERunner(test_cpu_backend()) {}
    std::string get_desc() override { return "stereo"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    int get_sample_rate() override { return 16000; }
    Tensor<float> decode(int, const Tensor<float>& latent) override {
        latents.push_back(latent);
        if (fail) {
            return {};
        }
        const int64_t samples = 10 * latent.shape()[1];
        Tensor<float> out({samples, 2, 1, 1});
        for (int64_t i = 0; i < samples; ++i) {
            out.at({i, 0, 0, 0}) = static_cast<float>(i) / 1000.0f;
            out.at({i, 1, 0, 0}) = -static_cast<float>(i) / 1000.0f;
        }
        return out;
    }
    std::vector<Tensor<float>> latents;
    bool fail = false;
};

// A MiniMax-H3 audio autoencoder double at 32 kHz: a waveform [N, 1, 2, 1] encodes to
// [N / 800, 2, 32, 1] filled with 0.5 (it records the waveforms); a latent [A, 2, 32, 1] decodes
// to 800 A stereo samples of 0.25 (left) and -0.25 (right).
class MiniMaxAudioVAE : public AudioVAERunner {
public:
    MiniMaxAudioVAE() : AudioVAERunner(test_cpu_backend()) {}
    std::string get_desc() override { return "minimax_audio"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    int get_sample_rate() override { return 32000; }
    Tensor<float> encode(int, const Tensor<float>& wave) override {
        waves.push_back(wave);
        return Tensor<float>::filled({wave.shape()[0] / 800, 2, 32, 1}, 0.5f);
    }
    Tensor<float> decode(int, const Tensor<float>& latent) override {
        latents.push_back(latent);
        const int64_t samples = 800 * latent.shape()[0];
        Tensor<float> out({samples, 2, 1, 1});
        std::fill_n(out.data(), samples, 0.25f);
        std::fill_n(out.data() + samples, samples, -0.25f);
        return out;
    }
    std::vector<Tensor<float>> waves;
    std::vector<Tensor<float>> latents;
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

    // Installs the doubles for a version whose main network was probed as `form`.
    void use(TavrinVersion v, VideoForm form = VideoForm::none, bool high_noise = false) {
        engine.set_version(v);
        ASSERT_TRUE(engine.build_denoiser());
        tavrin::model_builders::CoreRunners core;
        conditioner = std::make_shared<ContextConditioner>();
        runner = std::make_shared<FakeDiffusionRunner>();
        runner->form = form;
        core.conditioner = conditioner;
        core.diffusion = runner;
        if (high_noise) {
            high = std::make_shared<FakeDiffusionRunner>();
            high->form = form;
            core.high_noise_diffusion = high;
        }
        vision = std::make_shared<OnesVision>();
        core.clip_vision = vision;
        if (audio_encoder) {
            core.audio_encoder = audio_encoder;
        }
        engine.runners().set_core(std::move(core));
        const int group = version_traits(v).video.frames == FrameRule::ltx ? 8 : 4;
        vae = std::make_shared<GridVAE>(v, vae_spatial_scale_factor(v), version_traits(v).latent_channels, group);
        engine.runners().set_first_stage({vae, nullptr, audio_vae});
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
    std::shared_ptr<AudioVAERunner> audio_vae;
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
    use(VERSION_WAN2, VideoForm::t2v);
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

// A video request only resets the generation extensions: nothing is prepared, and a substitute
// condition left from an earlier image request reaches no pass.
TEST_F(VideoPipeline, ExtensionsAreOnlyReset) {
    use(VERSION_WAN2, VideoForm::t2v);
    std::vector<std::string> calls;
    auto ext = std::make_shared<RecordingExtension>("ext", &calls);
    ext->init({});
    ext->substitute.c_crossattn = Tensor<float>::filled({8, 4}, 9.0f);
    ext->substituting = true;  // as an image request's prepare left it
    engine.runners().set_extensions({ext});
    LogCapture log;
    ASSERT_TRUE(run()) << log.dump();
    calls.erase(calls.begin());  // init
    ASSERT_FALSE(runner->calls.empty());
    for (const FakeCall& call : runner->calls) {
        EXPECT_EQ(call.context_value, 0.25f);
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ext.prepare"), 0);
    const auto reset = std::find(calls.begin(), calls.end(), "ext.reset");
    const auto first_select = std::find(calls.begin(), calls.end(), "ext.select:1");
    ASSERT_NE(reset, calls.end());
    EXPECT_LT(reset, first_select);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ext.apply:1"), 1);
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
        use(VERSION_WAN2, VideoForm::t2v, true);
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
    use(VERSION_WAN2, VideoForm::i2v);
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

// The image forms with a start image, by the network's probed form: the frame mask and the encoded
// video in the concat latent for all three, the CLIP features only where the network reads them
// (Wan 2.2 image-to-video has no image embedding).
TEST_F(VideoPipeline, ImageFormsReadClipFeaturesByTheirForm) {
    struct Case {
        TavrinVersion version;
        VideoForm form;
        tavrin::Shape y;  // the CLIP features handed to the network (empty: none)
        int vision_calls;
    };
    for (const Case& c :
         {Case{VERSION_WAN2, VideoForm::i2v, {8, 5}, 1}, Case{VERSION_WAN2, VideoForm::flf2v, {8, 10}, 1},
          Case{VERSION_WAN2_2_I2V, VideoForm::i2v_no_clip, {}, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.form));
        use(c.version, c.form);
        Picture start(64, 64, 255, 0, 0);
        p.init_image = start.image;
        ASSERT_TRUE(run());
        const FakeCall& call = runner->calls.at(0);
        ASSERT_EQ(call.concat.shape(), (tavrin::Shape{8, 8, 2, 20, 1}));
        EXPECT_EQ(call.concat.at({0, 0, 0, 0, 0}), 1.0f);  // the start frame is kept
        EXPECT_EQ(call.concat.at({0, 0, 1, 0, 0}), 0.0f);
        EXPECT_EQ(call.y.shape(), c.y);
        EXPECT_EQ(vision->calls, c.vision_calls);
    }
}

// First-last-frame with only an end image: one 1 in the mask (channel 3 of the last latent frame),
// the end image in the last frame of the encoded video, and the zero output followed by the end
// image's (the next-to-last layer, as the published pipeline reads it).
TEST_F(VideoPipeline, FirstLastFrameWithOnlyAnEndImage) {
    use(VERSION_WAN2, VideoForm::flf2v);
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

// The CLIP input of an image of another size than the video is prepared from the image as given
// (as WanImageToVideoPipeline hands it to its CLIPImageProcessor), not from the frame resized to
// the video's size for the autoencoder.
TEST_F(VideoPipeline, WanClipReadsTheImageAsGiven) {
    use(VERSION_WAN2, VideoForm::i2v);
    // 96 x 40 of one-pixel stripes: the nearest resize to 64 x 64 drops columns.
    Picture start(96, 40, 0, 0, 0);
    for (size_t i = 0; i < start.bytes.size(); ++i) {
        start.bytes[i] = static_cast<uint8_t>((i / 3) % 2 == 0 ? 250 : (i * 37) % 200);
    }
    p.init_image = start.image;
    ASSERT_TRUE(run());
    ASSERT_EQ(vision->calls, 1);
    const Tensor<float> given = clip_preprocess(start.bytes.data(), 96, 40, 3, 28);
    ASSERT_EQ(vision->last_pixels.shape(), given.shape());
    float worst = 0.0f;
    for (size_t i = 0; i < given.values().size(); ++i) {
        worst = std::max(worst, std::fabs(vision->last_pixels.values()[i] - given.values()[i]));
    }
    EXPECT_EQ(worst, 0.0f);
    // The image resized to the video's 64 x 64 first (nearest) gives another CLIP input.
    const Tensor<float> frame = tavrin_image_to_tensor(start.image, 64, 64, false);
    std::vector<uint8_t> frame_bytes(64 * 64 * 3);
    for (int64_t i = 0; i < 64 * 64; ++i) {
        for (int64_t c = 0; c < 3; ++c) {
            frame_bytes[(size_t)(i * 3 + c)] = (uint8_t)frame.values()[(size_t)(c * 64 * 64 + i)];
        }
    }
    EXPECT_NE(clip_preprocess(frame_bytes.data(), 64, 64, 3, 28).values(), given.values());
}

// Wan 2.2 text-image-to-video: a start image is kept in latent frame 0 (timestep 0 there) and
// comes back in frame 0; an end image alone is text-to-video.
TEST_F(VideoPipeline, TextImageToVideoKeepsTheStartFrame) {
    use(VERSION_WAN2_2_TI2V, VideoForm::ti2v);
    Picture start(64, 64, 0, 255, 0);
    p.init_image = start.image;
    ASSERT_TRUE(run());
    ASSERT_EQ(runner->calls.at(0).timesteps.size(), 2u);
    EXPECT_EQ(runner->calls[0].timesteps[0], 0.0f);
    EXPECT_GT(runner->calls[0].timesteps[1], 0.0f);
    EXPECT_EQ(byte(0, 10, 10, 1), 255);
    EXPECT_EQ(byte(0, 10, 10, 0), 0);

    // A grey start image is read as RGB.
    use(VERSION_WAN2_2_TI2V, VideoForm::ti2v);
    std::vector<uint8_t> grey(64 * 64, 255);
    p.init_image = {64, 64, 1, grey.data()};
    ASSERT_TRUE(run());
    EXPECT_EQ(byte(0, 10, 10, 0), 255);
    EXPECT_EQ(runner->calls.at(0).timesteps[0], 0.0f);

    use(VERSION_WAN2_2_TI2V, VideoForm::ti2v);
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
    use(VERSION_WAN2, VideoForm::vace);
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
    use(VERSION_HUNYUAN_VIDEO);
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

    use(VERSION_LINGBOT_VIDEO);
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
        use(VERSION_WAN2_2_S2V, VideoForm::s2v);
        p.ref_audios_count = c.clips;
        LogCapture log;
        EXPECT_FALSE(run());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(vae->encodes, c.clips == 2 ? 0 : 1);
        EXPECT_TRUE(runner->calls.empty());
    }
    audio_encoder = std::make_shared<FeatureEncoder>();
    use(VERSION_WAN2_2_S2V, VideoForm::s2v);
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
        use(VERSION_WAN2, VideoForm::t2v);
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
        use(c.version);
        LogCapture log;
        EXPECT_FALSE(run());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(runner->calls.empty());
        EXPECT_EQ(conditioner->calls, 0);
    }
}

// SD 1.x with a motion module: an image request of at most 32 frames; fps 0 or 1 reported as 1.
TEST_F(VideoPipeline, AnimateDiffRoute) {
    use(VERSION_SD1);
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
        use(VERSION_WAN2, VideoForm::i2v);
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

// The joint latent's arithmetic on the worked examples: the LTX audio length, packing 8 x 8 x 3
// with 128 video channels and A = 5 (4 planes, 640 values from offset 192 x 128, the rest zero),
// an A the planes cannot hold, the mask over the packed planes, resizing, and the MiniMax-H3 layout.
TEST(VideoAudioLatent, PackUnpackResizeAndMask) {
    // The audio length as LTX2Pipeline computes it, Python's round(frames / fps * 25): to the nearest,
    // halves to even (1 / 50 * 25 = 0.5 gives 0, 2.5 gives 2); nothing without frames or a rate.
    const struct {
        int frames, fps, want;
    } lengths[] = {{121, 24, 126}, {25, 24, 26}, {9, 24, 9}, {17, 24, 18}, {1, 50, 0},
                   {3, 50, 2},     {5, 50, 2},   {0, 24, 0}, {97, 0, 0}};
    for (const auto& l : lengths) {
        EXPECT_EQ(tp::ltx_audio_latent_frames(l.frames, l.fps), l.want) << l.frames << " frames at " << l.fps;
    }

    Tensor<float> video({8, 8, 3, 128, 1});
    for (int64_t i = 0; i < video.numel(); ++i) {
        video.data()[i] = 1.0f + static_cast<float>(i % 7);
    }
    Tensor<float> audio({16, 5, 8, 1});
    for (int64_t i = 0; i < audio.numel(); ++i) {
        audio.data()[i] = -1.0f - static_cast<float>(i);
    }
    const Tensor<float> packed = tp::pack_audio_video_latent(video, audio);
    ASSERT_EQ(packed.shape(), (tavrin::Shape{8, 8, 3, 132, 1}));
    EXPECT_EQ(packed.slice(3, 0, 128).values(), video.values());
    for (int64_t i = 0; i < 4 * 192; ++i) {
        EXPECT_EQ(packed.data()[192 * 128 + i], i < 640 ? audio.data()[i] : 0.0f) << i;
    }
    EXPECT_EQ(tp::unpack_ltx_audio_latent(packed, 5, 128).values(), audio.values());
    EXPECT_EQ(tp::unpack_ltx_audio_latent(packed, 5, 128).shape(), (tavrin::Shape{16, 5, 8, 1}));
    EXPECT_EQ(tp::unpack_ltx_audio_latent(packed, 6, 128).numel(), 6 * 128);  // 768 values fit 4 planes
    EXPECT_TRUE(tp::unpack_ltx_audio_latent(packed, 7, 128).empty());
    EXPECT_TRUE(tp::unpack_ltx_audio_latent(video, 5, 128).empty());
    EXPECT_TRUE(tp::unpack_ltx_audio_latent(packed, 0, 128).empty());
    EXPECT_EQ(tp::pack_audio_video_latent(video, Tensor<float>()).values(), video.values());
    EXPECT_TRUE(tp::pack_audio_video_latent(Tensor<float>({8, 8, 3, 128, 2}), audio).empty());
    EXPECT_TRUE(tp::pack_audio_video_latent(Tensor<float>({8, 8, 128}), audio).empty());

    // MiniMax-H3: [A, 2, 32, 1], 64 values a frame.
    Tensor<float> mm_audio({3, 2, 32, 1});
    for (int64_t i = 0; i < mm_audio.numel(); ++i) {
        mm_audio.data()[i] = static_cast<float>(i);
    }
    const Tensor<float> mm_packed = tp::pack_audio_video_latent(Tensor<float>({4, 4, 2, 48, 1}), mm_audio);
    ASSERT_EQ(mm_packed.shape(), (tavrin::Shape{4, 4, 2, 54, 1}));
    const Tensor<float> mm = tp::unpack_minimax_audio_latent(mm_packed, 3, 48);
    EXPECT_EQ(mm.shape(), (tavrin::Shape{3, 2, 32, 1}));
    EXPECT_EQ(mm.values(), mm_audio.values());

    // A one-channel mask broadcast over the video channels, then planes of 1; a C + E one kept.
    Tensor<float> mask = Tensor<float>::filled({8, 8, 3, 1, 1}, 0.5f);
    mask.at({1, 2, 0, 0, 0}) = 0.0f;
    const Tensor<float> extended = tp::extend_audio_video_mask(mask, video, audio);
    ASSERT_EQ(extended.shape(), packed.shape());
    EXPECT_EQ(extended.at({1, 2, 0, 77, 0}), 0.0f);
    EXPECT_EQ(extended.at({1, 2, 1, 77, 0}), 0.5f);
    EXPECT_EQ(extended.at({1, 2, 0, 128, 0}), 1.0f);
    EXPECT_EQ(extended.at({7, 7, 2, 131, 0}), 1.0f);
    EXPECT_EQ(tp::extend_audio_video_mask(extended, video, audio).values(), extended.values());
    EXPECT_TRUE(tp::extend_audio_video_mask(Tensor<float>({8, 8, 3, 2, 1}), video, audio).empty());
    EXPECT_TRUE(tp::extend_audio_video_mask(Tensor<float>({8, 4, 3, 1, 1}), video, audio).empty());
    EXPECT_TRUE(tp::extend_audio_video_mask(Tensor<float>(), video, audio).empty());

    // Resizing keeps the first frames and fills silence.
    Tensor<float> hundred({16, 100, 8, 1});
    for (int64_t i = 0; i < hundred.numel(); ++i) {
        hundred.data()[i] = 1.0f + static_cast<float>(i);
    }
    const Tensor<float> longer = tp::resize_ltx_audio_latent(hundred, 127);
    const Tensor<float> shorter = tp::resize_ltx_audio_latent(hundred, 80);
    ASSERT_EQ(longer.shape(), (tavrin::Shape{16, 127, 8, 1}));
    ASSERT_EQ(shorter.shape(), (tavrin::Shape{16, 80, 8, 1}));
    for (int64_t c = 0; c < 8; ++c) {
        for (int64_t t = 0; t < 127; ++t) {
            for (int64_t b = 0; b < 16; ++b) {
                const float want = t < 100 ? hundred.at({b, t, c, 0}) : 0.0f;
                ASSERT_EQ(longer.at({b, t, c, 0}), want) << b << " " << t << " " << c;
                if (t < 80) {
                    ASSERT_EQ(shorter.at({b, t, c, 0}), want);
                }
            }
        }
    }
    EXPECT_TRUE(tp::resize_ltx_audio_latent(hundred, 0).empty());
    EXPECT_TRUE(tp::resize_ltx_audio_latent(Tensor<float>({16, 100, 4, 1}), 10).empty());
}

// Token positions of a video with an appended keyframe (2 x 1 latent, 2 frames, the end keyframe
// at frame 16, 24 fps, 32 pixels a latent position), written out by hand from the closed form:
// causal frame starts max(8i - 7, 0) / fps, the keyframe at t / fps .. (t + 1) / fps.
TEST(VideoAudioLatent, KeyframePositions) {
    const Tensor<float> pos = tp::ltx_keyframe_positions(2, 1, 2, 1, 16, 24.0f, 32);
    ASSERT_EQ(pos.shape(), (tavrin::Shape{2, 3, 6, 1}));
    const float f = 24.0f;
    const float want[6][6] = {
        {0.0f, 1 / f, 0, 32, 0, 32},   {0.0f, 1 / f, 0, 32, 32, 64},   {1 / f, 9 / f, 0, 32, 0, 32},
        {1 / f, 9 / f, 0, 32, 32, 64}, {16 / f, 17 / f, 0, 32, 0, 32}, {16 / f, 17 / f, 0, 32, 32, 64},
    };
    for (int64_t n = 0; n < 6; ++n) {
        for (int64_t axis = 0; axis < 3; ++axis) {
            EXPECT_FLOAT_EQ(pos.at({0, axis, n, 0}), want[n][2 * axis]) << n << " " << axis;
            EXPECT_FLOAT_EQ(pos.at({1, axis, n, 0}), want[n][2 * axis + 1]) << n << " " << axis;
        }
    }
    // 13 latent frames and one keyframe at frame 96: the keyframe's tokens start at 96 / fps.
    const Tensor<float> flf = tp::ltx_keyframe_positions(3, 2, 13, 1, 96, 24.0f, 32);
    ASSERT_EQ(flf.shape(), (tavrin::Shape{2, 3, 3 * 2 * 14, 1}));
    EXPECT_FLOAT_EQ(flf.at({0, 0, 3 * 2 * 13, 0}), 4.0f);
    EXPECT_FLOAT_EQ(flf.at({1, 0, 3 * 2 * 13, 0}), 97.0f / 24.0f);
    EXPECT_FLOAT_EQ(flf.at({0, 0, 3 * 2 * 13 - 1, 0}), 89.0f / 24.0f);
    for (const auto& bad : {std::vector<float>{0, 1, 2, 1, 0, 24},
                            {2, 1, 0, 1, 0, 24},
                            {2, 1, 2, 0, 0, 24},
                            {2, 1, 2, 1, -1, 24},
                            {2, 1, 2, 1, 0, 0}}) {
        EXPECT_TRUE(tp::ltx_keyframe_positions((int64_t)bad[0], (int64_t)bad[1], (int64_t)bad[2], (int64_t)bad[3],
                                               (int64_t)bad[4], bad[5], 32)
                        .empty());
    }
}

// Noise augmentation: 0.999 x + 0.001 e with e the request seed's Philox draws, the same on every
// call; a decoded stereo tensor becomes an interleaved track at the autoencoder's rate.
TEST(VideoAudioLatent, NoiseAugmentationAndInterleavedTrack) {
    Tensor<float> latent({4, 3, 2, 1});
    for (int64_t i = 0; i < latent.numel(); ++i) {
        latent.data()[i] = static_cast<float>(i);
    }
    const Tensor<float> a = tp::noise_augment_latent(42, latent);
    EXPECT_EQ(tp::noise_augment_latent(42, latent).values(), a.values());
    EXPECT_NE(tp::noise_augment_latent(43, latent).values(), a.values());
    PhiloxRNG rng;
    rng.manual_seed(42);
    const std::vector<float> e = rng.randn(static_cast<uint32_t>(latent.numel()));
    for (int64_t i = 0; i < latent.numel(); ++i) {
        EXPECT_NEAR(a.data()[i], 0.999f * static_cast<float>(i) + 0.001f * e[static_cast<size_t>(i)], 1e-6f);
    }

    TavrinGGML engine;
    engine.runners().set_first_stage({nullptr, nullptr, std::make_shared<StereoAudioVAE>()});
    Tensor<float> decoded({3, 2, 1, 1}, {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f});
    tavrin_audio_t* track = tp::make_tavrin_audio(&engine, decoded);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->sample_rate, 16000u);
    EXPECT_EQ(track->channels, 2u);
    EXPECT_EQ(track->sample_count, 3u);
    EXPECT_EQ(std::vector<float>(track->data, track->data + 6),
              (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
    free_tavrin_audio(track);
    EXPECT_EQ(tp::make_tavrin_audio(&engine, Tensor<float>()), nullptr);
}

// LTX audio-video text-to-video: 17 frames at 24 fps sample a 2 x 2 x 3 video latent with the
// 18 audio frames (2304 values) packed in 192 planes behind its 128 channels; every pass gets the
// audio frames and the frame rate; the frames decode from the 128 video channels, and the audio
// part, unpacked from the sampled latent, becomes a stereo track at the autoencoder's rate.
// Without an autoencoder, or when its decode fails, the video is silent.
TEST_F(VideoPipeline, LtxAudioVideoTextToVideo) {
    p.width = 64;
    p.height = 64;
    p.video_frames = 17;
    p.fps = 24;
    for (const int mode : {0, 1, 2}) {  // autoencoder, none, failing decode
        auto stereo = std::make_shared<StereoAudioVAE>();
        stereo->fail = mode == 2;
        audio_vae = mode == 1 ? nullptr : stereo;
        use(VERSION_LTXAV);
        // The last pass's input, to rebuild the sampled latent: Euler from sigma 0.5 to 0 on the
        // constant prediction 0.25 subtracts 0.125.
        Tensor<float> last;
        runner->output = [&](const DiffusionParams& d) {
            last = *d.x;
            return Tensor<float>::filled(d.x->shape(), 0.25f);
        };
        LogCapture log;
        ASSERT_TRUE(run()) << mode << log.dump();
        ASSERT_EQ(runner->calls.size(), 2u);
        EXPECT_EQ(runner->calls[0].x_shape, (tavrin::Shape{2, 2, 3, 128 + 192, 1}));
        EXPECT_EQ(runner->calls[0].audio_frames, 18);
        EXPECT_EQ(runner->calls[0].frame_rate, 24.0f);
        EXPECT_TRUE(runner->calls[0].video_positions.empty());
        EXPECT_EQ(count, 17);
        EXPECT_EQ(fps, 24);
        ASSERT_EQ(vae->decodes.size(), 1u);
        if (mode == 1) {
            EXPECT_EQ(audio, nullptr);
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "no audio autoencoder is loaded")) << log.dump();
            continue;
        }
        ASSERT_EQ(stereo->latents.size(), 1u);
        const Tensor<float>& got = stereo->latents[0];
        ASSERT_EQ(got.shape(), (tavrin::Shape{16, 18, 8, 1}));
        for (int64_t i = 0; i < got.numel(); i += 97) {
            EXPECT_NEAR(got.data()[i], last.data()[12 * 128 + i] - 0.125f, 1e-5f) << i;
        }
        if (mode == 2) {
            EXPECT_EQ(audio, nullptr);
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "audio latent decode failed; continuing with silent video"));
            continue;
        }
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->sample_rate, 16000u);
        EXPECT_EQ(audio->channels, 2u);
        EXPECT_EQ(audio->sample_count, 180u);
        EXPECT_FLOAT_EQ(audio->data[2 * 7], 0.007f);
        EXPECT_FLOAT_EQ(audio->data[2 * 7 + 1], -0.007f);
    }
}

// LTX audio-video image conditioning: a start image is written into latent frame 0 with the mask
// value 1 - strength (its tokens' sigmas scaled by it, the audio stream's the step's own); with
// an end image of a multi-frame request, its latent is appended as a keyframe at the last frame
// (positions for 3 + 1 latent frames, the appended frame dropped before the decode); a one-frame
// request writes the end image in place instead.
TEST_F(VideoPipeline, LtxAudioVideoImageConditioning) {
    Picture start(64, 64, 0, 255, 0);
    Picture end(64, 64, 255, 0, 0);
    p.video_frames = 17;
    p.fps = 24;
    p.strength = 0.75f;

    use(VERSION_LTXAV);
    p.init_image = start.image;
    LogCapture log;
    ASSERT_TRUE(run()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "IMG2VID"));
    const FakeCall& i2v = runner->calls.at(0);
    EXPECT_EQ(i2v.x_shape, (tavrin::Shape{2, 2, 3, 320, 1}));
    ASSERT_EQ(i2v.timesteps.size(), 12u);
    for (size_t t = 0; t < 12; ++t) {
        EXPECT_NEAR(i2v.timesteps[t], t < 4 ? 0.25f : 1.0f, 1e-5f) << t;
    }
    EXPECT_EQ(i2v.audio_timesteps.size(), 1u);
    EXPECT_EQ(count, 17);

    use(VERSION_LTXAV);
    p.end_image = end.image;
    ASSERT_TRUE(run()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "FLF2V"));
    const FakeCall& flf = runner->calls.at(0);
    // 4 latent frames of 2 x 2: 16 positions a plane, 2304 audio values in 144 planes.
    EXPECT_EQ(flf.x_shape, (tavrin::Shape{2, 2, 4, 128 + 144, 1}));
    ASSERT_EQ(flf.video_positions.shape(), (tavrin::Shape{2, 3, 16, 1}));
    EXPECT_FLOAT_EQ(flf.video_positions.at({0, 0, 12, 0}), 16.0f / 24.0f);
    ASSERT_EQ(flf.timesteps.size(), 16u);
    EXPECT_NEAR(flf.timesteps[0], 0.25f, 1e-5f);
    EXPECT_NEAR(flf.timesteps[8], 1.0f, 1e-5f);
    EXPECT_NEAR(flf.timesteps[12], 0.25f, 1e-5f);
    EXPECT_EQ(count, 17);
    ASSERT_EQ(vae->decodes.size(), 1u);

    use(VERSION_LTXAV);
    p.init_image = {};
    p.video_frames = 1;
    ASSERT_TRUE(run()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "END2VID"));
    const FakeCall& one = runner->calls.at(0);
    EXPECT_EQ(one.x_shape[2], 1);
    EXPECT_TRUE(one.video_positions.empty());
    ASSERT_EQ(one.timesteps.size(), 4u);
    EXPECT_NEAR(one.timesteps[0], 0.25f, 1e-5f);
    EXPECT_EQ(count, 1);
}

// Control frames have no LTX audio-video stage: refused before the prompt is encoded.
TEST_F(VideoPipeline, LtxAudioVideoRefusesControlFrames) {
    use(VERSION_LTXAV);
    Picture frame(64, 64, 1, 2, 3);
    p.control_frames = &frame.image;
    p.control_frames_count = 1;
    LogCapture log;
    EXPECT_FALSE(run());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "LTXAV control_frames are not implemented")) << log.dump();
    EXPECT_EQ(conditioner->calls, 0);
    EXPECT_TRUE(runner->calls.empty());
}

// The hires settings of a video request: the LTX latent upscale needs an LTX model and the "Model"
// upscaler, each refused before any work (the request already turns hires off without a model
// path); with both it runs after the main pass (this engine has no model manager to load the
// upsampler into, which it says).
TEST_F(VideoPipeline, LtxUpscaleSettings) {
    struct Case {
        TavrinVersion version;
        tavrin_hires_upscaler_t upscaler;
        const char* path;
        size_t calls;
        const char* message;
    };
    const Case cases[] = {
        {VERSION_WAN2, TAVRIN_HIRES_UPSCALER_MODEL, "up.safetensors", 0,
         "LTX latent spatial upscale is only supported for LTX video models"},
        {VERSION_LTXAV, TAVRIN_HIRES_UPSCALER_LATENT, "up.safetensors", 0,
         "LTX latent spatial upscale currently requires hires upscaler MODEL"},
        {VERSION_LTXAV, TAVRIN_HIRES_UPSCALER_MODEL, "up.safetensors", 2,
         "LTX latent spatial upscale: the context has no model manager"},
    };
    p.video_frames = 9;
    p.fps = 24;
    for (const Case& c : cases) {
        use(c.version, c.version == VERSION_WAN2 ? VideoForm::t2v : VideoForm::none);
        p.hires.enabled = true;
        p.hires.upscaler = c.upscaler;
        p.hires.model_path = c.path;
        LogCapture log;
        EXPECT_FALSE(run()) << c.message;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(runner->calls.size(), c.calls) << c.message;
        EXPECT_TRUE(vae->decodes.empty());
    }
}

// The refine conditioning after an upscale to 128 x 128: the start image at latent frame 0 and the
// end image where the first pass appended its keyframe, both under mask 0 whatever the strength, the
// audio planes kept and generated, the keyframe's positions at the new size; a first-last-frame
// refine without the first pass's keyframe is refused, and without images nothing is conditioned.
TEST_F(VideoPipeline, LtxRefineConditioning) {
    use(VERSION_LTXAV);
    Picture start(128, 128, 0, 255, 0);
    Picture end(128, 128, 255, 0, 0);
    p.width = 128;
    p.height = 128;
    p.video_frames = 17;
    p.fps = 24;
    p.strength = 0.5f;
    p.init_image = start.image;
    p.end_image = end.image;
    tp::GenerationRequest upscaled(&engine, &p);
    ASSERT_TRUE(upscaled.ok);
    tp::PreparedLatents latents;
    latents.kept_latent_frames = 3;
    latents.appended_latent_frames = 1;
    latents.audio_latent_frames = 18;
    Tensor<float> audio({16, 18, 8, 1});
    for (int64_t i = 0; i < audio.numel(); ++i) {
        audio.data()[i] = static_cast<float>(i);
    }
    const Tensor<float> packed = tp::pack_audio_video_latent(Tensor<float>({4, 4, 4, 128, 1}), audio);
    Tensor<float> latent = packed;
    Tensor<float> mask;
    Tensor<float> positions;
    LogCapture log;
    ASSERT_TRUE(tp::apply_ltxv_refine_conditioning(&engine, p, upscaled, latents, latent, mask, positions))
        << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "LTXV refine image conditioning applied at 128x128"));
    ASSERT_EQ(latent.shape(), packed.shape());
    EXPECT_EQ(tp::unpack_ltx_audio_latent(latent, 18, 128).values(), audio.values());
    ASSERT_EQ(mask.shape(), packed.shape());
    for (int64_t t = 0; t < 4; ++t) {
        EXPECT_EQ(mask.at({1, 2, t, 5, 0}), t == 0 || t == 3 ? 0.0f : 1.0f) << t;
    }
    EXPECT_EQ(mask.at({1, 2, 0, 128, 0}), 1.0f);
    EXPECT_NEAR(latent.at({1, 1, 0, 1, 0}), 1.0f, 1e-5f);  // green start image
    EXPECT_NEAR(latent.at({1, 1, 3, 0, 0}), 1.0f, 1e-5f);  // red end image
    ASSERT_EQ(positions.shape(), (tavrin::Shape{2, 3, 64, 1}));
    EXPECT_FLOAT_EQ(positions.at({0, 0, 48, 0}), 16.0f / 24.0f);
    EXPECT_FLOAT_EQ(positions.at({1, 2, 63, 0}), 128.0f);

    latents.appended_latent_frames = 0;
    latent = packed;
    EXPECT_FALSE(tp::apply_ltxv_refine_conditioning(&engine, p, upscaled, latents, latent, mask, positions));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning"));
    p.init_image = {};
    p.end_image = {};
    EXPECT_TRUE(tp::apply_ltxv_refine_conditioning(&engine, p, upscaled, latents, latent, mask, positions));
    EXPECT_TRUE(mask.empty());
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(latent.values(), packed.values());
}

// The MiniMax-H3 reference arithmetic on the worked examples: the audio length, the frame count
// of a reference video at 24 fps (F mod 17 = 5), the source frames, the sizes references are
// encoded at, and the linear resampling of a clip against the closed form of a ramp.
TEST(VideoAudioLatent, MiniMaxReferenceArithmetic) {
    EXPECT_EQ(tp::minimax_audio_latent_frames(97, 24), 162);  // 161.67
    EXPECT_EQ(tp::minimax_audio_latent_frames(22, 24), 37);
    EXPECT_EQ(tp::minimax_audio_latent_frames(3, 24), 5);
    EXPECT_EQ(tp::minimax_audio_latent_frames(0, 24), 0);

    struct Frames {
        int count, fps, requested, want;
    };
    for (const Frames& c :
         {Frames{30, 30, 121, 22}, Frames{4, 24, 121, 0}, Frames{5, 24, 121, 5}, Frames{100, 24, 50, 39},
          Frames{100, 0, 121, 90}, Frames{200, 12, 121, 107}, Frames{10, 24, 4, 0}}) {
        EXPECT_EQ(tp::minimax_reference_video_frames(c.count, c.fps, c.requested), c.want)
            << c.count << " at " << c.fps;
    }
    EXPECT_EQ(tp::minimax_reference_source_frame(21, 30, 30), 26);  // floor(21 x 30 / 24)
    EXPECT_EQ(tp::minimax_reference_source_frame(21, 20, 30), 19);  // clamped to the last frame
    EXPECT_EQ(tp::minimax_reference_source_frame(7, 100, 12), 3);

    struct Size {
        int w, h, want_w, want_h;
    };
    // 768 on the short side, at most 1032192 pixels, sides in 32s; small frames keep their size.
    for (const Size& c : {Size{4000, 3000, 1024, 768}, Size{3000, 4000, 768, 1024}, Size{1920, 1080, 1344, 768},
                          Size{3840, 1080, 1920, 544}, Size{64, 48, 64, 64}, Size{20, 20, 32, 32}}) {
        int w = 0, h = 0;
        tp::minimax_reference_video_size(c.w, c.h, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
    // About the request's area (64 x 64 here), never scaled up.
    for (const Size& c : {Size{200, 100, 96, 32}, Size{32, 32, 32, 32}, Size{128, 128, 64, 64}}) {
        int w = 0, h = 0;
        tp::minimax_reference_image_size(c.w, c.h, 64, 64, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }

    // One second of a mono ramp at 48 kHz to 44.1 kHz: 44 100 samples on the ramp, zeros to 44 800;
    // the right channel repeats the left.
    std::vector<float> ramp(48000);
    for (size_t k = 0; k < ramp.size(); ++k) {
        ramp[k] = static_cast<float>(k) * 1e-5f;
    }
    int64_t samples = 0;
    const Tensor<float> wave = tp::minimax_reference_waveform(ramp.data(), 48000, 1, 48000, 44100, &samples);
    EXPECT_EQ(samples, 44100);
    ASSERT_EQ(wave.shape(), (tavrin::Shape{44800, 1, 2, 1}));
    for (int64_t i = 0; i < 44800; i += 37) {
        const double p = static_cast<double>(i) * 48000.0 / 44100.0;
        const float want = i < 44100 ? static_cast<float>(std::min(p, 47999.0) * 1e-5) : 0.0f;
        ASSERT_NEAR(wave.at({i, 0, 0, 0}), want, 1e-6f) << i;
        ASSERT_EQ(wave.at({i, 0, 1, 0}), wave.at({i, 0, 0, 0})) << i;
    }
    // Stereo: channel 1 on the right; values clamped to [-1, 1]; upsampling by 2 interpolates.
    const float stereo[6] = {0.0f, 2.0f, 0.5f, -0.5f, 1.0f, -3.0f};
    const Tensor<float> up = tp::minimax_reference_waveform(stereo, 3, 2, 100, 200, &samples);
    EXPECT_EQ(samples, 6);
    ASSERT_EQ(up.shape(), (tavrin::Shape{800, 1, 2, 1}));
    const float left[6] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
    const float right[6] = {1.0f, 0.75f, -0.5f, -1.0f, -1.0f, -1.0f};
    for (int64_t i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(up.at({i, 0, 0, 0}), left[i]) << i;
        EXPECT_FLOAT_EQ(up.at({i, 0, 1, 0}), right[i]) << i;
    }
    EXPECT_TRUE(tp::minimax_reference_waveform(stereo, 0, 2, 100, 200).empty());
    EXPECT_TRUE(tp::minimax_reference_waveform(stereo, 3, 2, 0, 200).empty());
}

// MiniMax-H3 keyframes: 22 frames at 24 fps sample a 4 x 4 x 7 latent with the 37 audio frames
// (2368 values) in 22 planes behind its 24 channels. The start and end images reach the network
// as condition videos (noise-augmented with the request seed) flagged 0 and 21, and the
// conditioner as images; the track decodes from the unpacked audio at the autoencoder's rate and
// is cut to the clip's length.
TEST_F(VideoPipeline, MiniMaxKeyframes) {
    Picture start(64, 64, 0, 255, 0);
    Picture end(64, 64, 255, 0, 0);
    p.video_frames = 22;
    p.fps = 24;
    auto sound = std::make_shared<MiniMaxAudioVAE>();
    audio_vae = sound;
    struct Case {
        bool start, end;
        const char* log;
        std::vector<int> flags;
    };
    for (const Case& c : {Case{false, false, "", {}}, Case{true, false, "MiniMax-H3 I2VA", {0}},
                          Case{true, true, "MiniMax-H3 FL2VA", {0, 21}},
                          Case{false, true, "MiniMax-H3 end-frame conditioning", {21}}}) {
        use(VERSION_MINIMAX_H3);
        sound->latents.clear();
        p.init_image = c.start ? start.image : tavrin_image_t{};
        p.end_image = c.end ? end.image : tavrin_image_t{};
        LogCapture log;
        ASSERT_TRUE(run()) << c.log << log.dump();
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, c.log)) << log.dump();
        }
        ASSERT_FALSE(runner->calls.empty());
        const FakeCall& call = runner->calls[0];
        EXPECT_EQ(call.x_shape, (tavrin::Shape{4, 4, 7, 24 + 22, 1}));
        EXPECT_EQ(call.audio_frames, 37);
        EXPECT_EQ(call.end_frame_flags, c.flags);
        EXPECT_TRUE(call.reference_blocks.empty());
        ASSERT_EQ(call.ref_latent_copies.size(), c.flags.size());
        EXPECT_EQ(conditioner->ref_images, c.flags.size());
        if (c.start) {
            // The green start image's latent, channel 1 = 1, plus the seed's Philox draws.
            const Tensor<float>& key = call.ref_latent_copies[0];
            ASSERT_EQ(key.shape(), (tavrin::Shape{4, 4, 1, 24, 1}));
            PhiloxRNG rng;
            rng.manual_seed(7);
            const std::vector<float> e = rng.randn(static_cast<uint32_t>(key.numel()));
            for (int64_t i = 0; i < key.numel(); i += 5) {
                const float clean = (i / 16) % 3 == 1 ? 1.0f : 0.0f;
                EXPECT_NEAR(key.data()[i], 0.999f * clean + (1.0f - 0.999f) * e[static_cast<size_t>(i)], 1e-5f) << i;
            }
        }
        EXPECT_EQ(count, 22);
        EXPECT_EQ(fps, 24);
        ASSERT_EQ(sound->latents.size(), 1u);
        EXPECT_EQ(sound->latents[0].shape(), (tavrin::Shape{37, 2, 32, 1}));
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->sample_rate, 32000u);
        EXPECT_EQ(audio->channels, 2u);
        EXPECT_EQ(audio->sample_count, 29333u);  // 37 x 800 decoded, cut to 22 / 24 s
        EXPECT_EQ(audio->data[0], 0.25f);
        EXPECT_EQ(audio->data[1], -0.25f);
    }
}

// MiniMax-H3 reference-to-video-and-audio: an image scaled to about the request's area, a 30 fps
// video with its own track cut to 22 frames at 24 fps, and a clip, in that order: the slot table
// (image 0, video-with-audio 3, clip 2), the media for the conditioner (video frames 0 and 12 at
// 0 s and 0.5 s), the clips resampled to 32 kHz in blocks of 800, and the same table in every pass
// of the guided run.
TEST_F(VideoPipeline, MiniMaxReferenceToVideoAndAudio) {
    Picture image(200, 100, 10, 20, 30);
    std::vector<Picture> pictures;
    std::vector<tavrin_image_t> frames_in;
    for (int i = 0; i < 30; ++i) {
        pictures.emplace_back(64, 48, static_cast<uint8_t>(i * 8), 0, 0);
    }
    for (const Picture& pic : pictures) {
        frames_in.push_back(pic.image);
    }
    std::vector<float> track(2 * 8000, 0.1f);  // 0.5 s of stereo at 16 kHz
    std::vector<float> clip(22050, -0.2f);     // 0.5 s of mono at 44.1 kHz
    tavrin_video_t video{frames_in.data(), 30, 30, {16000, 2, 8000, track.data()}};
    tavrin_audio_t sound{44100, 1, 22050, clip.data()};
    p.video_frames = 22;
    p.ref_images = &image.image;
    p.ref_images_count = 1;
    p.ref_videos = &video;
    p.ref_videos_count = 1;
    p.ref_audios = &sound;
    p.ref_audios_count = 1;
    p.sample_params.guidance.txt_cfg = 2.0f;
    p.negative_prompt = "neg";
    auto encoder = std::make_shared<MiniMaxAudioVAE>();
    audio_vae = encoder;
    use(VERSION_MINIMAX_H3);
    LogCapture log;
    ASSERT_TRUE(run()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "MiniMax-H3 Ref2VA: 1 image(s), 1 video(s), 1 audio clip(s)"));
    ASSERT_EQ(encoder->waves.size(), 2u);
    EXPECT_EQ(encoder->waves[0].shape(), (tavrin::Shape{16000, 1, 2, 1}));
    EXPECT_EQ(encoder->waves[1].shape(), (tavrin::Shape{16000, 1, 2, 1}));
    EXPECT_NEAR(encoder->waves[1].at({100, 0, 1, 0}), -0.2f, 1e-6f);
    ASSERT_EQ(conditioner->media.size(), 4u);
    EXPECT_EQ(conditioner->media[0].kind, 0);
    ASSERT_EQ(conditioner->media[0].frames.size(), 1u);
    EXPECT_EQ(conditioner->media[0].frames[0].shape(), (tavrin::Shape{96, 32, 3, 1}));
    EXPECT_EQ(conditioner->media[1].kind, 2);
    EXPECT_EQ(conditioner->media[2].kind, 1);
    ASSERT_EQ(conditioner->media[2].frames.size(), 2u);
    EXPECT_EQ(conditioner->media[2].frames[1].shape(), (tavrin::Shape{64, 64, 3, 1}));
    EXPECT_EQ(conditioner->media[2].times, (std::vector<float>{0.0f, 0.5f}));
    // Frame 12 at 24 fps is source frame 15: red 120.
    EXPECT_NEAR(conditioner->media[2].frames[1].at({0, 0, 0, 0}), 120.0f / 255.0f, 1e-6f);
    EXPECT_EQ(conditioner->media[3].kind, 2);
    ASSERT_FALSE(runner->calls.empty());
    for (const FakeCall& call : runner->calls) {
        const std::vector<std::array<int32_t, 3>> slots = {{0, 0, -1}, {3, 1, 0}, {2, -1, 1}};
        EXPECT_EQ(call.reference_blocks, slots);
        EXPECT_TRUE(call.end_frame_flags.empty());
        EXPECT_EQ(call.condition_audio_shapes, (std::vector<tavrin::Shape>{{20, 2, 32, 1}, {20, 2, 32, 1}}));
        ASSERT_EQ(call.ref_latent_copies.size(), 2u);
        EXPECT_EQ(call.ref_latent_copies[0].shape(), (tavrin::Shape{6, 2, 1, 24, 1}));
        EXPECT_EQ(call.ref_latent_copies[1].shape(), (tavrin::Shape{4, 4, 7, 24, 1}));
    }
    EXPECT_EQ(count, 22);
}

// Requests the MiniMax-H3 routes cannot serve get their message before the prompt is encoded.
TEST_F(VideoPipeline, MiniMaxRefusals) {
    Picture start(64, 64, 0, 255, 0);
    std::vector<tavrin_image_t> four(4, start.image);
    std::vector<tavrin_image_t> many(10000, start.image);
    std::vector<float> samples(61 * 8000, 0.0f);
    static tavrin_video_t video{};
    static tavrin_audio_t clip{};
    struct Case {
        const char* what;
        std::function<void(tavrin_vid_gen_params_t&)> edit;
        bool with_audio_vae;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"keyframes with references",
         [&](auto& q) {
             q.init_image = start.image;
             q.ref_images = &start.image;
             q.ref_images_count = 1;
         },
         true, "MiniMax-H3 keyframes and Ref2VA references cannot be used together"},
        {"control frames",
         [&](auto& q) {
             q.control_frames = &start.image;
             q.control_frames_count = 1;
         },
         true, "MiniMax-H3 control_frames are not implemented"},
        {"control frames with references",
         [&](auto& q) {
             q.control_frames = &start.image;
             q.control_frames_count = 1;
             q.ref_images = &start.image;
             q.ref_images_count = 1;
         },
         true, "MiniMax-H3 control_frames are not implemented"},
        {"four frames",
         [&](auto& q) {
             video = {four.data(), 4, 24, {}};
             q.ref_videos = &video;
             q.ref_videos_count = 1;
         },
         true, "MiniMax-H3 reference video 1 needs at least 5 frames at 24 fps"},
        {"10000 frames",
         [&](auto& q) {
             video = {many.data(), 10000, 24, {}};
             q.ref_videos = &video;
             q.ref_videos_count = 1;
         },
         true, "ref_videos[0].frames_count: count 10000 is outside 0..4096"},
        {"negative count", [](auto& q) { q.ref_videos_count = -1; }, true,
         "ref_videos_count: count -1 is outside 0..8"},
        {"zero-rate clip",
         [&](auto& q) {
             clip = {0, 1, 10, samples.data()};
             q.ref_audios = &clip;
             q.ref_audios_count = 1;
         },
         true, "ref_audios[0]: sample rate 0"},
        {"clip without an audio autoencoder",
         [&](auto& q) {
             clip = {8000, 1, 8000, samples.data()};
             q.ref_audios = &clip;
             q.ref_audios_count = 1;
         },
         false, "MiniMax-H3 Ref2VA audio requires --audio-vae with encoder weights"},
        {"61 s clip",
         [&](auto& q) {
             clip = {8000, 1, 61 * 8000, samples.data()};
             q.ref_audios = &clip;
             q.ref_audios_count = 1;
         },
         true, "MiniMax-H3 reference audio of 61.0 s is longer than 60 s"},
    };
    p.video_frames = 22;
    for (const Case& c : cases) {
        auto encoder = std::make_shared<MiniMaxAudioVAE>();
        audio_vae = c.with_audio_vae ? encoder : nullptr;
        use(VERSION_MINIMAX_H3);
        tavrin_vid_gen_params_t saved = p;
        c.edit(p);
        LogCapture log;
        EXPECT_FALSE(run()) << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        EXPECT_EQ(conditioner->calls, 0) << c.what;
        EXPECT_TRUE(runner->calls.empty()) << c.what;
        EXPECT_TRUE(encoder->waves.empty()) << c.what;
        p = saved;
    }
}

}  // namespace
