// LingBot Video end to end: the tiny mixed transformer of the network tests (2 blocks, the second
// with 32 routed experts; tools/fixtures/make_lingbot_video_fixtures.py) built by the family row's
// network builder, and the Wan 2.1 autoencoder at a quarter of its width, through new_tavrin_ctx
// and generate_video. The LLM conditioner is replaced by a double that returns a fixed context (a
// test row). No diffusers pipeline exists for the family, so there is no bound against one: the
// clips have the requested frame count and a finite final latent, and the start image changes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_lingbot.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

struct Clip {
    int count = 0;
    int fps = 0;
    tavrin::Tensor<float> latent;
};

class LingBotVideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin-lingbot-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string transformer = (dir_ / "transformer.safetensors").string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        test::write_random_model(
            std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/lingbot_mixed.single32.manifest.json.gz", transformer);
        test::write_random_model(kFixtures + "models/wan_vae.manifest.json.gz", vae_file);
        // Text width 32, 7 tokens.
        std::vector<float> context(32 * 7);
        for (size_t i = 0; i < context.size(); ++i) {
            context[i] = std::cos(0.3f * (float)i);
        }
        const mb::CoreBuilder old_core = mb::set_core_builder(
            VERSION_LINGBOT_VIDEO, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                out.diffusion = mb::build_lingbot_video_network(c);
                out.conditioner = std::make_shared<FixedContext>(tavrin::Tensor<float>({32, 7, 1}, context));
            });
        const mb::VAEBuilder old_vae = mb::set_vae_builder(
            mb::AutoencoderKind::wan, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
                config.enc_dim = 16;
                config.dec_dim = 16;
                vae_ = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model",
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
        mb::set_core_builder(VERSION_LINGBOT_VIDEO, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "LingBot Video");
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // 64 x 64 (an 8 x 8 latent, 16 patches a frame), Euler on four sigmas, no guidance.
    void generate(Clip& out, int frames, const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        float sigmas[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
        tavrin_vid_gen_params_t request;
        tavrin_vid_gen_params_init(&request);
        request.prompt = "a robot arm stacks two cups";
        request.width = 64;
        request.height = 64;
        request.video_frames = frames;
        request.seed = 7;
        request.sample_params.sample_method = EULER_SAMPLE_METHOD;
        request.sample_params.guidance.txt_cfg = 1.0f;
        request.sample_params.custom_sigmas = sigmas;
        request.sample_params.custom_sigmas_count = 5;
        if (edit) {
            edit(request);
        }
        tavrin_image_t* images = nullptr;
        tavrin_audio_t* audio = nullptr;
        ASSERT_TRUE(generate_video(ctx_, &request, &images, &out.count, &audio, &out.fps)) << log_.dump();
        EXPECT_EQ(audio, nullptr);
        for (int i = 0; i < out.count; ++i) {
            EXPECT_EQ(images[i].width, 64u);
            EXPECT_EQ(images[i].height, 64u);
        }
        free_tavrin_images(images, out.count);
        ASSERT_NE(vae_, nullptr);
        out.latent = vae_->last_latent;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingWanVAE> vae_;

private:
    std::filesystem::path dir_;
};

bool finite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return t.numel() > 0;
}

TEST_F(LingBotVideoPipeline, TextAndImageToVideoRenderTheRequestedFrames) {
    Clip t2v;
    generate(t2v, 9);
    EXPECT_EQ(t2v.count, 9);
    EXPECT_EQ(t2v.latent.shape(), (tavrin::Shape{8, 8, 3, 16, 1}));  // 9 frames: 3 latent frames
    EXPECT_TRUE(finite(t2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "LingBot Video transformer (2 blocks, 1 with 32 experts of 64"))
        << log_.dump();

    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 7) % 251);
    }
    Clip i2v;
    generate(i2v, 5, [&](tavrin_vid_gen_params_t& r) { r.init_image = {64, 64, 3, pixels.data()}; });
    EXPECT_EQ(i2v.count, 5);
    ASSERT_EQ(i2v.latent.shape(), (tavrin::Shape{8, 8, 2, 16, 1}));
    EXPECT_TRUE(finite(i2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "LingBot Video IMG2VID")) << log_.dump();
    Clip plain;
    generate(plain, 5);
    EXPECT_NE(i2v.latent.values(), plain.latent.values());  // the start frame conditions the clip
}

}  // namespace

namespace {

// The family's own row builds the transformer and then asks for the LLM text encoder: without one
// in the files the context is refused with that reason (the row is installed, so version 25 is no
// longer "not built in this version").
TEST(LingBotVideoRow, NamesTheMissingTextEncoder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-lingbot-row-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string transformer = (dir / "transformer.safetensors").string();
    test::write_random_model(
        std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/lingbot_mixed.single32.manifest.json.gz", transformer);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.n_threads = 2;
    params.backend = "cpu";
    tavrin_test::LogCapture log;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    EXPECT_EQ(ctx, nullptr);
    free_tavrin_ctx(ctx);
    EXPECT_FALSE(log.has_fragment("is not built in this version")) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "LingBot Video transformer (2 blocks")) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "text encoder")) << log.dump();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
