// Hunyuan Video 1.5 end to end on fixed text and ByT5 features: tiny transformers (two heads of 128,
// 2 double blocks, 65 input and 32 output channels, patch 1 x 1 x 1; the image form with the
// second-timestep embedder) in the original 1.5 layout, probed and built by the family row's network
// builder, and the Hunyuan Video 1.5 autoencoder at reduced widths
// (tools/models/make_hunyuan_references.py), through new_tavrin_ctx and generate_video; the LLM
// conditioner is replaced by a double that returns the text rows as the context and the ByT5 rows as
// the first extra context. diffusers' HunyuanVideo15Pipeline and HunyuanVideo15ImageToVideoPipeline
// got the same features as prompt_embeds / prompt_embeds_2, the same start image, sigmas and seed.
// Neither side has image-encoder tokens: this build has no SigLIP encoder, and diffusers' image
// features are zero, which its transformer masks out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clip_request.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/hunyuan.h"
#include "model/vae/hunyuan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_hunyuan.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::floats;
using tiny_reference::kFixtures;

// The LLM conditioner's output as the Hunyuan recipe gives it: the text rows, and the ByT5 glyph
// rows as the first extra context.
class FixedFeatures : public Conditioner {
public:
    FixedFeatures(tavrin::Tensor<float> text, tavrin::Tensor<float> byt5)
        : text_(std::move(text)), byt5_(std::move(byt5)) {}
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override {
        TavrinCondition c;
        c.c_crossattn = text_;
        c.extra_c_crossattns = {byt5_};
        return c;
    }

private:
    tavrin::Tensor<float> text_;
    tavrin::Tensor<float> byt5_;
};

class RecordingHunyuanVAE : public tavrin::hunyuan::HunyuanVideoVAERunner {
public:
    using tavrin::hunyuan::HunyuanVideoVAERunner::HunyuanVideoVAERunner;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return tavrin::hunyuan::HunyuanVideoVAERunner::diffusion_to_vae_latents(latents);
    }
    tavrin::Tensor<float> last_latent;
};

refimg::NpyArray entry(const std::vector<uint8_t>& npz, const char* name) {
    refimg::NpyArray a;
    EXPECT_TRUE(refimg::read_npz_entry(npz, name, a)) << name;
    return a;
}

struct Clip {
    std::vector<uint8_t> bytes;  // frames x 64 x 64 x 3
    int count = 0;
    tavrin::Tensor<float> latent;
};

class HunyuanReference : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("tavrin-hunyuan-reference-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        const std::vector<uint8_t> t2v = refimg::read_file(kFixtures + "hunyuan_t2v.npz");
        text_ = tavrin::Tensor<float>({32, 24, 1}, floats(entry(t2v, "context")));
        byt5_ = tavrin::Tensor<float>({1472, 8, 1}, floats(entry(t2v, "byt5")));
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A context of the form's transformer (t2v or i2v) with the fixed features.
    void start(const std::string& form, const tavrin::Tensor<float>& text, const tavrin::Tensor<float>& byt5) {
        free_tavrin_ctx(ctx_);
        ctx_ = nullptr;
        const std::string transformer = (dir_ / (form + ".safetensors")).string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        test::write_random_model(kFixtures + "models/hunyuan_" + form + "_transformer.manifest.json.gz", transformer);
        test::write_manifest_model(
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/hunyuan_vae_models.json.gz")
                .at("hy15/original"),
            vae_file);
        const mb::CoreBuilder old_core = mb::set_core_builder(
            VERSION_HUNYUAN_VIDEO, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                out.diffusion = mb::build_hunyuan_video_network(c);
                out.conditioner = std::make_shared<FixedFeatures>(text, byt5);
            });
        const mb::VAEBuilder old_vae = mb::set_vae_builder(
            mb::AutoencoderKind::hunyuan_video, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                tavrin::hunyuan::HunyuanVAEConfig config;
                config.encoder_channels = {16, 32, 64, 64, 64};
                vae_ = std::make_shared<RecordingHunyuanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                             false, args.version, c.model_manager, config);
                return vae_;
            });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_HUNYUAN_VIDEO, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::hunyuan_video, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Hunyuan Video");
    }

    // The references' request: 64 x 64, 5 frames, seed 42, Euler on sigmas 1 .. 0, no guidance.
    void generate(Clip& out, const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        tavrin_test::ClipRequest request("any prompt: the features are fixed", 5, 42);
        if (edit) {
            edit(request.params);
        }
        tavrin_image_t* frames = nullptr;
        tavrin_audio_t* audio = nullptr;
        int fps = 0;
        ASSERT_TRUE(generate_video(ctx_, &request.params, &frames, &out.count, &audio, &fps)) << log_.dump();
        out.bytes.clear();
        for (int i = 0; i < out.count; ++i) {
            ASSERT_EQ(frames[i].width, 64u);
            ASSERT_EQ(frames[i].channel, 3u);
            out.bytes.insert(out.bytes.end(), frames[i].data, frames[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(frames, out.count);
        free_tavrin_audio(audio);
        ASSERT_NE(vae_, nullptr);
        out.latent = vae_->last_latent;
    }

    // The final latent within `tolerance` of the reference's range and the clip at 40 dB or more;
    // returns the latent's largest difference.
    static float expect_match(const Clip& got, const refimg::NpyArray& latent, const refimg::NpyArray& video,
                              const char* label, float tolerance = 1e-3f) {
        const std::vector<float> want = floats(latent);
        EXPECT_EQ(got.count, 5) << label;
        EXPECT_EQ(got.latent.shape(), (tavrin::Shape{4, 4, 2, 32, 1})) << label;
        if (got.latent.numel() != (int64_t)want.size() || got.bytes.size() != video.data.size()) {
            ADD_FAILURE() << label << ": sizes differ";
            return 0.0f;
        }
        const float worst = tiny_reference::max_abs_diff(got.latent.values(), want);
        const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
        const double agreement = refimg::psnr(got.bytes, video.data);
        std::printf("hunyuan %s: latent within %.3g of a range %.3g, clip %.1f dB\n", label, worst, *hi - *lo,
                    agreement);
        EXPECT_LT(worst, tolerance * (*hi - *lo)) << label;
        EXPECT_GE(agreement, 40.0) << label;
        return worst;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingHunyuanVAE> vae_;
    tavrin::Tensor<float> text_;
    tavrin::Tensor<float> byt5_;

private:
    std::filesystem::path dir_;
};

// Text-to-video against HunyuanVideo15Pipeline (which passes no second timestep; the model has
// none). Other features give a latent far outside the bound and a clip more than 10 dB below the
// clip's (HunyuanVideo15Pipeline's clip of them is 15 dB from the features' own).
TEST_F(HunyuanReference, TextToVideoMatchesHunyuanVideo15Pipeline) {
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "hunyuan_t2v.npz");
    start("t2v", text_, byt5_);
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO,
                                  "(2 double and 0 single blocks, width 256, patch 1x1x1, ByT5 "
                                  "tokens, image tokens)"))
        << log_.dump();
    Clip clip;
    generate(clip);
    expect_match(clip, entry(npz, "latent"), entry(npz, "video"), "t2v");
    // The reference of other text and ByT5 features.
    const std::vector<float> other = floats(entry(npz, "latent_b"));
    const std::vector<float> want = floats(entry(npz, "latent"));
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    ASSERT_EQ(clip.latent.numel(), (int64_t)other.size());
    const float apart = tiny_reference::max_abs_diff(clip.latent.values(), other);
    const double other_clip = refimg::psnr(clip.bytes, entry(npz, "video_b").data);
    std::printf("hunyuan t2v: other features' latent %.3g away, their clip %.1f dB\n", apart, other_clip);
    EXPECT_GT(apart, 1e-2f * (*hi - *lo));
    EXPECT_LT(other_clip, 40.0 - 10.0);
}

// Image-to-video against HunyuanVideo15ImageToVideoPipeline: the start frame's latent (the
// posterior mode, times the latent scale) in the concat channels of latent frame 0 with mask 1
// there, and the second timestep of every step, sigma i + 1 (0 at the last step), as the pipeline
// gives timesteps[i + 1]. The pipeline's clip of other features from the same image lies more than
// 10 dB below the bound (16 dB).
TEST_F(HunyuanReference, ImageToVideoMatchesHunyuanVideo15ImageToVideoPipeline) {
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "hunyuan_i2v.npz");
    refimg::NpyArray image = entry(npz, "image");
    ASSERT_EQ(image.shape, (std::vector<int64_t>{64, 64, 3}));
    start("i2v", text_, byt5_);
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "image tokens, second timestep)")) << log_.dump();
    Clip clip;
    generate(clip, [&](tavrin_vid_gen_params_t& r) { r.init_image = {64, 64, 3, image.data.data()}; });
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "Hunyuan Video IMG2VID")) << log_.dump();
    expect_match(clip, entry(npz, "latent"), entry(npz, "video"), "i2v");
    const double other_clip = refimg::psnr(clip.bytes, entry(npz, "video_b").data);
    std::printf("hunyuan i2v: other features' clip %.1f dB\n", other_clip);
    EXPECT_LT(other_clip, 40.0 - 10.0);
}

}  // namespace
