// A tiny Wan 2.1 text-to-video pipeline as diffusers' save_pretrained writes it (the transformer,
// AutoencoderKLWan, UMT5EncoderModel and a UMT5-shaped Unigram tokenizer;
// tools/models/make_wan_folder_references.py), loaded with model_path = the folder through the
// engine's own rows and prompted as a user would, against WanPipeline's clip of the same prompt. The
// same weights as single files (the transformer in the original layout) with the tokenizer given
// by name give the same frames, and another prompt gives a clip far below the bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
using tiny_reference::kFixtures;

const char* const kPrompt = "a photo of a cat";
const char* const kOtherPrompt = "two dogs running on the beach at night";

class WanFolderReference : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = fs::path(kFixtures) / "wan_folder_t2v";
        if (!fs::exists(source_ / "model_index.json") || !fs::exists(source_ / "reference.npz")) {
            GTEST_SKIP() << "the Wan folder fixture is missing: " << source_.string();
        }
        dir_ = fs::temp_directory_path() / ("tavrin-wan-folder-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The folder save_pretrained wrote: its configuration and tokenizer files, and each weight
        // file from its manifest.
        folder_ = dir_ / "Wan-tiny-T2V-Diffusers";
        for (const auto& e : fs::recursive_directory_iterator(source_)) {
            const fs::path rel = fs::relative(e.path(), source_);
            const std::string name = rel.string();
            if (e.is_directory() || name.find(".manifest.json.gz") != std::string::npos || name == "reference.npz") {
                continue;
            }
            fs::create_directories((folder_ / rel).parent_path());
            fs::copy_file(e.path(), folder_ / rel);
        }
        for (const char* component : {"transformer", "vae", "text_encoder"}) {
            const nlohmann::json m =
                test::read_manifest((source_ / (std::string(component) + ".manifest.json.gz")).string());
            test::write_manifest_model(m, (folder_ / m.at("file").get<std::string>()).string());
        }
        test::write_random_model((source_ / "transformer_original.manifest.json.gz").string(),
                                 (dir_ / "wan_t2v_original.safetensors").string());
        reference_ = refimg::read_file((source_ / "reference.npz").string());
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    void open(const std::function<void(tavrin_ctx_params_t&)>& files) {
        free_tavrin_ctx(ctx_);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        files(params);
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }

    // The reference's request: 64 x 64, 5 frames, seed 42, Euler on sigmas 1 .. 0, no guidance.
    std::vector<uint8_t> generate(const char* prompt) {
        float sigmas[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
        tavrin_vid_gen_params_t request;
        tavrin_vid_gen_params_init(&request);
        request.prompt = prompt;
        request.width = 64;
        request.height = 64;
        request.video_frames = 5;
        request.seed = 42;
        request.sample_params.sample_method = EULER_SAMPLE_METHOD;
        request.sample_params.guidance.txt_cfg = 1.0f;
        request.sample_params.custom_sigmas = sigmas;
        request.sample_params.custom_sigmas_count = 5;
        tavrin_image_t* frames = nullptr;
        tavrin_audio_t* audio = nullptr;
        int count = 0, fps = 0;
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(generate_video(ctx_, &request, &frames, &count, &audio, &fps)) << log_.dump();
        EXPECT_EQ(count, 5);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(frames[i].width, 64u);
            EXPECT_EQ(frames[i].height, 64u);
            bytes.insert(bytes.end(), frames[i].data, frames[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(frames, count);
        return bytes;
    }

    refimg::NpyArray entry(const char* name) {
        refimg::NpyArray a;
        EXPECT_TRUE(refimg::read_npz_entry(reference_, name, a)) << name;
        return a;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    fs::path source_, dir_, folder_;
    std::vector<uint8_t> reference_;
};

TEST_F(WanFolderReference, DiffusersFolderMatchesWanPipeline) {
    const refimg::NpyArray video = entry("video");
    const refimg::NpyArray video_b = entry("video_b");
    ASSERT_EQ(video.shape, (std::vector<int64_t>{5, 64, 64, 3}));
    const std::string folder = folder_.string();
    open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Wan 2.x");
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "using the UMT5 tokenizer of the diffusers folder")) << log_.dump();
    const std::vector<uint8_t> clip = generate(kPrompt);
    ASSERT_EQ(clip.size(), video.data.size());
    const double agreement = refimg::psnr(clip, video.data);
    // The other prompt's clip from the same model: the text reaches the frames.
    const double other_prompt = refimg::psnr(generate(kOtherPrompt), video.data);
    const double other_reference = refimg::psnr(video_b.data, video.data);
    std::printf("wan folder: clip %.1f dB, another prompt %.1f dB (WanPipeline's own %.1f dB)\n", agreement,
                other_prompt, other_reference);
    EXPECT_GE(agreement, 40.0);
    EXPECT_LE(other_prompt, 30.0);
    EXPECT_LE(other_reference, 30.0);

    // The same weights as single files, the transformer in the original layout, the tokenizer named.
    const std::string transformer = (dir_ / "wan_t2v_original.safetensors").string();
    const std::string vae = (folder_ / "vae" / "diffusion_pytorch_model.safetensors").string();
    const std::string umt5 = (folder_ / "text_encoder" / "model.safetensors").string();
    const std::string tokenizer = (folder_ / "tokenizer" / "tokenizer.json").string();
    open([&](tavrin_ctx_params_t& p) {
        p.diffusion_model_path = transformer.c_str();
        p.vae_path = vae.c_str();
        p.t5xxl_path = umt5.c_str();
        p.tokenizer = tokenizer.c_str();
    });
    const std::vector<uint8_t> single = generate(kPrompt);
    ASSERT_EQ(single.size(), clip.size());
    EXPECT_EQ(single, clip);
}

}  // namespace
