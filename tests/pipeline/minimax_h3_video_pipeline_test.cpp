// MiniMax-H3 end to end on real networks: a tiny transformer of the network tests' form with the
// released latent widths (24 video, 32 audio channels; tools/models/make_minimax_h3_references.py)
// and the reduced MiniMax-H3 video autoencoder (tools/fixtures/make_minimax_h3_vae_fixtures.py),
// through new_tavrin_ctx and generate_video. The Qwen3-VL conditioner is replaced by a double that
// returns a fixed context (a test row). The clip is compared with diffusers' modular
// MiniMaxH3ModularPipeline on the same networks, context, noise and schedule: its audio runs on a
// schedule of its own (shift 3 against the video's 12) that the engine folds into the video's, so
// a fault there, in packing the joint latent or in the autoencoder's statistics shows here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clip_request.h"
#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;

class MiniMaxH3VideoPipeline : public ::testing::Test {
protected:
    // The transformer the context loads, written into `dir`: the published single file.
    virtual std::string write_transformer(const std::filesystem::path& dir) {
        const std::string transformer = (dir / "transformer.safetensors").string();
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/pipeline/minimax_h3_video.manifest.json.gz",
                                 transformer);
        return transformer;
    }

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin-minimax-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR);
        const std::string transformer = write_transformer(dir_);
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        test::write_manifest_model(
            test::read_manifest(fixtures + "/model/minimax_h3_vae_models.json.gz").at("minimax/original"), vae_file);
        // The context [20, 5]: five text tokens of the network's text width.
        std::vector<float> context(20 * 5);
        for (size_t i = 0; i < context.size(); ++i) {
            context[i] = std::sin(0.21f * static_cast<float>(i));
        }
        const mb::CoreBuilder old_core =
            mb::set_core_builder(VERSION_MINIMAX_H3, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                // As the family row builds it: a folder's config.json reaches it through the loader.
                const std::map<std::string, std::string>& metadata = c.model_manager->loader.metadata();
                folder_settings_ = metadata.count("model.diffusion_model.config.json:rope_theta") != 0;
                auto runner = std::make_shared<tavrin::minimax_h3::MiniMaxH3Runner>(
                    c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                    *c.tensor_storage_map, "model.diffusion_model", metadata, c.model_manager);
                ASSERT_TRUE(runner->init_ok()) << runner->init_error();
                stored_rope_ = runner->config.stored_rope;
                out.diffusion = std::move(runner);
                out.conditioner = std::make_shared<FixedContext>(tavrin::Tensor<float>({20, 5, 1}, context));
            });
        // The reduced autoencoder's widths (the row builds the released ones).
        const mb::VAEBuilder old_vae = mb::set_vae_builder(
            mb::AutoencoderKind::minimax_video, [](const mb::Context& c, const mb::AutoencoderArgs& args) {
                tavrin::minimax_h3_vae::MiniMaxH3VAEConfig reduced;
                reduced.encoder_channels = {32, 64, 64, 96, 96, 128};
                reduced.hidden_size = 32;
                reduced.num_layers = 2;
                reduced.num_heads = 2;
                reduced.head_dim = 16;
                reduced.ffn_size = 128;
                auto vae = std::make_shared<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>(
                    args.backend, *c.tensor_storage_map, "first_stage_model", c.model_manager, reduced);
                EXPECT_TRUE(vae->init_ok);
                return std::shared_ptr<VAE>(std::move(vae));
            });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_MINIMAX_H3, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::minimax_video, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    bool folder_settings_ = false;  // the builder saw the folder's config.json
    bool stored_rope_ = true;       // the network read "rope.inv_freq" from the weights

private:
    std::filesystem::path dir_;
};

// The same request on one clip's frames as 64 x 64 bytes, seeded `seed`; empty when it fails.
std::vector<uint8_t> render_text_to_video(tavrin_ctx_t* ctx, std::vector<float> sigmas, int64_t seed) {
    tavrin_test::ClipRequest request("rain on a tin roof", 22, seed, std::move(sigmas));
    request.params.fps = 24;
    tavrin_image_t* images = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = 0;
    std::vector<uint8_t> bytes;
    if (!generate_video(ctx, &request.params, &images, &count, &audio, &fps)) {
        return bytes;
    }
    for (int i = 0; i < count; ++i) {
        if (images[i].width == 64u && images[i].height == 64u) {
            bytes.insert(bytes.end(), images[i].data, images[i].data + 64 * 64 * 3);
        }
    }
    free_tavrin_images(images, count);
    free_tavrin_audio(audio);
    return bytes;
}

double psnr_of_bytes(const std::vector<float>& ref, const std::vector<uint8_t>& got) {
    double se = 0.0;
    for (size_t k = 0; k < ref.size(); ++k) {
        const double d = (got[k] - ref[k]) / 255.0;
        se += d * d;
    }
    return 10.0 * std::log10(static_cast<double>(ref.size()) / std::max(se, 1e-12));
}

// The transformer as the folder diffusers' MiniMaxH3Transformer3DModel.save_pretrained writes
// (config.json beside diffusion_pytorch_model.safetensors), given as the diffusion model: read
// through the loader's name conversion and its feed-forward swap, with the rotary frequencies the
// folder does not store computed.
class MiniMaxH3VideoPipelineFolder : public MiniMaxH3VideoPipeline {
protected:
    std::string write_transformer(const std::filesystem::path& dir) override {
        const std::filesystem::path folder = dir / "transformer";
        std::filesystem::create_directories(folder);
        const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR) + "/pipeline/";
        std::filesystem::copy_file(fixtures + "minimax_h3_video.diffusers.config.json", folder / "config.json");
        test::write_random_model(fixtures + "minimax_h3_video.diffusers.manifest.json.gz",
                                 (folder / "diffusion_pytorch_model.safetensors").string());
        return folder.string();
    }
};

// Text to video from the folder against the pipeline on the same network: the bound of the single
// file's clip, 60 dB (the clip came out at 69 dB; with the feed-forward inputs read as stored, value
// rows first, at 30.6 dB); another seed lies below 30 dB.
TEST_F(MiniMaxH3VideoPipelineFolder, TextToVideoMatchesTheModularPipeline) {
    const test::FixtureFile reference("pipeline/minimax_h3_folder_reference.safetensors");
    const std::vector<float> sigmas = reference.get("sigmas").values;
    const std::vector<float> ref = reference.get("frames").values;  // bytes
    ASSERT_EQ(sigmas.size(), 4u);
    EXPECT_TRUE(folder_settings_);
    EXPECT_FALSE(stored_rope_);
    const std::vector<uint8_t> clip = render_text_to_video(ctx_, sigmas, 5);
    ASSERT_EQ(clip.size(), ref.size()) << log_.dump();
    const double db = psnr_of_bytes(ref, clip);
    EXPECT_GE(db, 60.0);
    const std::vector<uint8_t> other = render_text_to_video(ctx_, sigmas, 6);
    ASSERT_EQ(other.size(), ref.size());
    EXPECT_LT(psnr_of_bytes(ref, other), 30.0);
    std::printf("MiniMax-H3 text-to-video from the transformer folder against MiniMaxH3ModularPipeline: %.1f dB\n", db);
}

// 64 x 64, 22 frames at 24 fps (7 latent frames of 4 x 4 and 37 audio latent frames), Euler on the
// pipeline's video schedule, no guidance, no audio autoencoder (a silent clip): against the
// pipeline's frames over the whole clip. The tiny clip leans on the audio stream only a little
// (the pipeline with its audio on the video's shift of 12 instead of 3 moves the frames to 55.8 dB
// from these), so the bound sits above that: 60 dB. Another seed lies below 30 dB.
TEST_F(MiniMaxH3VideoPipeline, TextAndKeyframesToVideoMatchTheModularPipeline) {
    const test::FixtureFile reference("pipeline/minimax_h3_reference.safetensors");
    std::vector<float> sigmas = reference.get("sigmas").values;
    std::vector<float> ref = reference.get("frames").values;  // bytes
    ASSERT_EQ(sigmas.size(), 4u);
    auto render = [&](int64_t seed, std::vector<uint8_t>& bytes, tavrin_image_t start = {}, tavrin_image_t end = {}) {
        tavrin_test::ClipRequest request("rain on a tin roof", 22, seed, sigmas);
        request.params.fps = 24;
        request.params.init_image = start;
        request.params.end_image = end;
        tavrin_image_t* images = nullptr;
        tavrin_audio_t* audio = nullptr;
        int count = 0;
        int fps = 0;
        ASSERT_TRUE(generate_video(ctx_, &request.params, &images, &count, &audio, &fps)) << log_.dump();
        EXPECT_EQ(count, 22);
        EXPECT_EQ(fps, 24);
        EXPECT_EQ(audio, nullptr);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(images[i].width, 64u);
            ASSERT_EQ(images[i].height, 64u);
            bytes.insert(bytes.end(), images[i].data, images[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(images, count);
        free_tavrin_audio(audio);
    };
    auto psnr = [](const std::vector<float>& ref, const std::vector<uint8_t>& got) {
        double se = 0.0;
        for (size_t k = 0; k < ref.size(); ++k) {
            const double d = (got[k] - ref[k]) / 255.0;
            se += d * d;
        }
        return 10.0 * std::log10(static_cast<double>(ref.size()) / std::max(se, 1e-12));
    };
    std::vector<uint8_t> clip, other;
    render(5, clip);
    ASSERT_EQ(clip.size(), ref.size());
    const double db = psnr(ref, clip);
    EXPECT_GE(db, 60.0);
    render(6, other);
    ASSERT_EQ(other.size(), ref.size());
    EXPECT_LT(psnr(ref, other), 30.0);
    std::printf("MiniMax-H3 text-to-video against MiniMaxH3ModularPipeline: %.1f dB over the clip\n", db);

    // First and last keyframes (the pipeline's "fl2va" route): each encoded to a sample of the
    // posterior (the pipeline's generator seeded 42, rounded to float16), noise-augmented to 0.999
    // and held there as a condition video anchored at the first or the last latent frame. The
    // augmentation draw differs from the engine's (0.001 of a unit normal). The tiny network reads
    // its condition videos weakly (the text-to-video clip lies 54.5 dB from this reference, the same
    // request encoding the posterior's mean 55.9 dB), so the bound is 60 dB here too; the clip
    // must lie below it from the mean's reference.
    std::vector<uint8_t> first(64 * 64 * 3), last(64 * 64 * 3);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<uint8_t>((i * 7) % 251);
        last[i] = static_cast<uint8_t>(255 - (i * 3) % 241);
    }
    const std::vector<float> ref_keyframes = reference.get("frames_keyframes").values;
    std::vector<uint8_t> keyframed;
    render(5, keyframed, {64, 64, 3, first.data()}, {64, 64, 3, last.data()});
    ASSERT_EQ(keyframed.size(), ref_keyframes.size());
    const double keyframe_db = psnr(ref_keyframes, keyframed);
    EXPECT_GE(keyframe_db, 60.0);
    EXPECT_LT(psnr(ref_keyframes, clip), 60.0);
    const std::vector<float> ref_mean = reference.get("frames_keyframes_mean").values;
    ASSERT_EQ(ref_mean.size(), ref_keyframes.size());
    EXPECT_LT(psnr(ref_mean, keyframed), 60.0);
    std::printf(
        "with first and last keyframes: %.1f dB (the text-to-video clip %.1f dB, the mean's reference %.1f dB)\n",
        keyframe_db, psnr(ref_keyframes, clip), psnr(ref_mean, keyframed));
}

}  // namespace
