// Video families end to end through new_tavrin_ctx and generate_video, one row per family: a tiny
// transformer built by the family row's network builder, the family's autoencoder at reduced widths,
// and a conditioner double that returns a fixed context (a test row). No bound against diffusers
// here (the networks are checked against it in their own tests): the clips have the requested frame
// count and size, the final latent has the row's shape and is finite, and the start image changes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "clip_request.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/hunyuan.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_hunyuan.h"
#include "pipeline/model_rows_lingbot.h"
#include "tavrin.h"
#include "tiny_reference.h"
#include "video_row_pipeline.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::kFixtures;

// What the autoencoder was asked to decode last: the sampler's final latent.
struct LatentSink {
    bool built = false;
    tavrin::Tensor<float> last;
};

// An autoencoder runner `Base` that hands each latent it decodes to a sink.
template <class Base>
class Recording : public Base {
public:
    template <class... Args>
    explicit Recording(std::shared_ptr<LatentSink> sink, Args&&... args)
        : Base(std::forward<Args>(args)...), sink_(std::move(sink)) {
        sink_->built = true;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        sink_->last = latents;
        return Base::diffusion_to_vae_latents(latents);
    }

private:
    std::shared_ptr<LatentSink> sink_;
};

struct VideoRowCase {
    const char* family;
    TavrinVersion version;
    const char* version_name;
    std::function<void(const std::string& transformer, const std::string& vae)> write_files;
    std::function<void(const mb::Context&, mb::CoreRunners&)> network;  // sets the diffusion runner
    mb::AutoencoderKind vae_kind;
    std::function<mb::VAEBuilder(std::shared_ptr<LatentSink>)> reduced_vae;
    const char* prompt;
    int t2v_frames;
    tavrin::Shape t2v_latent;
    const char* t2v_line;  // an information line of the text-to-video clip
    int i2v_frames;
    tavrin::Shape i2v_latent;
};

void PrintTo(const VideoRowCase& c, std::ostream* os) {
    *os << c.family;
}

const std::vector<VideoRowCase>& video_cases() {
    static const std::vector<VideoRowCase> cases = {
        // The tiny mixed transformer of the network tests (2 blocks, the second with 32 routed
        // experts; tools/fixtures/make_lingbot_video_fixtures.py) and the Wan 2.1 autoencoder at a
        // quarter of its width. 9 frames: 3 latent frames of 8 x 8 (16 patches a frame).
        {"lingbot_video", VERSION_LINGBOT_VIDEO, "LingBot Video",
         [](const std::string& transformer, const std::string& vae) {
             test::write_random_model(
                 std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/lingbot_mixed.single32.manifest.json.gz",
                 transformer);
             test::write_random_model(kFixtures + "models/wan_vae.manifest.json.gz", vae);
         },
         [](const mb::Context& c, mb::CoreRunners& out) { out.diffusion = mb::build_lingbot_video_network(c); },
         mb::AutoencoderKind::wan,
         [](std::shared_ptr<LatentSink> sink) -> mb::VAEBuilder {
             return [sink](const mb::Context& c, const mb::AutoencoderArgs& args) {
                 tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
                 config.enc_dim = 16;
                 config.dec_dim = 16;
                 return std::make_shared<Recording<tavrin::wan::WanVAERunner>>(
                     sink, args.backend, *c.tensor_storage_map, "first_stage_model", false, args.version,
                     c.model_manager, config);
             };
         },
         "a robot arm stacks two cups", 9, tavrin::Shape{8, 8, 3, 16, 1},
         "LingBot Video transformer (2 blocks, 1 with 32 experts of 64", 5, tavrin::Shape{8, 8, 2, 16, 1}},
        // A tiny transformer (hunyuan_video_pipeline_test.cpp) and the Hunyuan Video 1.5 autoencoder
        // at reduced widths (the manifest of its tests). 5 frames: 2 latent frames of 4 x 4. The
        // second timestep of every evaluation: test_pipeline.
        {"hunyuan_video", VERSION_HUNYUAN_VIDEO, "Hunyuan Video",
         [](const std::string& transformer, const std::string& vae) {
             video_row_pipeline::write_hunyuan_video_transformer(transformer);
             test::write_manifest_model(
                 test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/hunyuan_vae_models.json.gz")
                     .at("hy15/original"),
                 vae);
         },
         [](const mb::Context& c, mb::CoreRunners& out) { out.diffusion = mb::build_hunyuan_video_network(c); },
         mb::AutoencoderKind::hunyuan_video,
         [](std::shared_ptr<LatentSink> sink) -> mb::VAEBuilder {
             return [sink](const mb::Context& c, const mb::AutoencoderArgs& args) {
                 tavrin::hunyuan::HunyuanVAEConfig config;
                 config.encoder_channels = {16, 32, 64, 64, 64};
                 return std::make_shared<Recording<tavrin::hunyuan::HunyuanVideoVAERunner>>(
                     sink, args.backend, *c.tensor_storage_map, "first_stage_model", false, args.version,
                     c.model_manager, config);
             };
         },
         "a lantern on a table", 5, tavrin::Shape{4, 4, 2, 32, 1},
         "Hunyuan Video transformer (2 double and 0 single blocks, width 256, patch 1x1x1, second timestep)", 5,
         tavrin::Shape{4, 4, 2, 32, 1}},
    };
    return cases;
}

bool finite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return t.numel() > 0;
}

struct Clip {
    int count = 0;
    tavrin::Tensor<float> latent;
};

class VideoRowPipeline : public testing::TestWithParam<VideoRowCase> {
protected:
    void SetUp() override {
        const VideoRowCase& c = GetParam();
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrin-" + std::string(c.family) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string transformer = (dir_ / "transformer.safetensors").string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        c.write_files(transformer, vae_file);
        // Text width 32, 7 tokens.
        std::vector<float> context(32 * 7);
        for (size_t i = 0; i < context.size(); ++i) {
            context[i] = std::cos(0.3f * (float)i);
        }
        const mb::CoreBuilder old_core =
            mb::set_core_builder(c.version, [&](const mb::Context& mc, TokenizerConfig&, mb::CoreRunners& out) {
                c.network(mc, out);
                out.conditioner = std::make_shared<FixedContext>(tavrin::Tensor<float>({32, 7, 1}, context));
            });
        const mb::VAEBuilder old_vae = mb::set_vae_builder(c.vae_kind, c.reduced_vae(sink_));
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(c.version, old_core);
        mb::set_vae_builder(c.vae_kind, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_STREQ(tavrin_get_model_version_name(ctx_), c.version_name);
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // 64 x 64, Euler on four sigmas, no guidance.
    void generate(Clip& out, int frames, const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        tavrin_test::ClipRequest request(GetParam().prompt, frames, 7);
        if (edit) {
            edit(request.params);
        }
        tavrin_image_t* images = nullptr;
        tavrin_audio_t* audio = nullptr;
        int fps = 0;
        ASSERT_TRUE(generate_video(ctx_, &request.params, &images, &out.count, &audio, &fps)) << log_.dump();
        EXPECT_EQ(audio, nullptr);
        for (int i = 0; i < out.count; ++i) {
            EXPECT_EQ(images[i].width, 64u);
            EXPECT_EQ(images[i].height, 64u);
        }
        free_tavrin_images(images, out.count);
        free_tavrin_audio(audio);
        ASSERT_TRUE(sink_->built);
        out.latent = sink_->last;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<LatentSink> sink_ = std::make_shared<LatentSink>();

private:
    std::filesystem::path dir_;
};

TEST_P(VideoRowPipeline, TextAndImageToVideoRenderTheRequestedFrames) {
    const VideoRowCase& c = GetParam();
    Clip t2v;
    generate(t2v, c.t2v_frames);
    EXPECT_EQ(t2v.count, c.t2v_frames);
    EXPECT_EQ(t2v.latent.shape(), c.t2v_latent);
    EXPECT_TRUE(finite(t2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, c.t2v_line)) << log_.dump();

    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 7) % 251);
    }
    Clip i2v;
    generate(i2v, c.i2v_frames, [&](tavrin_vid_gen_params_t& r) { r.init_image = {64, 64, 3, pixels.data()}; });
    EXPECT_EQ(i2v.count, c.i2v_frames);
    ASSERT_EQ(i2v.latent.shape(), c.i2v_latent);
    EXPECT_TRUE(finite(i2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, std::string(c.version_name) + " IMG2VID")) << log_.dump();
    Clip plain = t2v;
    if (c.i2v_frames != c.t2v_frames) {
        generate(plain, c.i2v_frames);
    }
    EXPECT_NE(i2v.latent.values(), plain.latent.values());  // the start frame conditions the clip
}

INSTANTIATE_TEST_SUITE_P(Families, VideoRowPipeline, testing::ValuesIn(video_cases()),
                         [](const testing::TestParamInfo<VideoRowCase>& info) { return info.param.family; });

}  // namespace
