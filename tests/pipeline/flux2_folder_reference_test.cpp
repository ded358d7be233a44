// A tiny Flux.2 pipeline as diffusers' save_pretrained writes it (Flux2Transformer2DModel,
// AutoencoderKLFlux2, Mistral3ForConditionalGeneration and the tokenizer's files;
// tools/models/make_flux2_folder_references.py), loaded with model_path = the folder through the
// engine's own Flux.2 row and prompted as a user would: the row's Mistral Small 3.2 conditioner
// encodes the prompt, against Flux2Pipeline encoding and drawing the same prompt. The tiny model has
// two single blocks, which alone would make it klein: the folder's pipeline class names it Flux.2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;

const char* const kPrompt = "A glass teapot on a wooden table, morning light";
// The same words with two swapped: the encoder's tiny vocabulary holds only these tokens.
const char* const kOtherPrompt = "A wooden teapot on a glass table, morning light";

class Flux2FolderReference : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = fs::path(kFixtures) / "flux2_folder";
        const fs::path encoder =
            fs::path(TAVRIN_FIXTURE_DIR) / "conditioning" / "llm" / "mistral3_flux2_hf" / "model.safetensors";
        if (!fs::exists(source_ / "model_index.json") || !fs::exists(source_ / "reference.npz") ||
            !fs::exists(encoder)) {
            GTEST_SKIP() << "the Flux.2 folder fixture is missing: " << source_.string();
        }
        dir_ = fs::temp_directory_path() / ("tavrin-flux2-folder-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The folder save_pretrained wrote: its configuration and tokenizer files, each diffusers
        // weight file from its manifest and the text encoder's committed weights.
        folder_ = dir_ / "FLUX.2-tiny";
        for (const auto& e : fs::recursive_directory_iterator(source_)) {
            const fs::path rel = fs::relative(e.path(), source_);
            const std::string name = rel.string();
            if (e.is_directory() || name.find(".manifest.json.gz") != std::string::npos || name == "reference.npz") {
                continue;
            }
            fs::create_directories((folder_ / rel).parent_path());
            fs::copy_file(e.path(), folder_ / rel);
        }
        for (const char* component : {"transformer", "vae"}) {
            const nlohmann::json m =
                test::read_manifest((source_ / (std::string(component) + ".manifest.json.gz")).string());
            test::write_manifest_model(m, (folder_ / m.at("file").get<std::string>()).string());
        }
        fs::copy_file(encoder, folder_ / "text_encoder" / "model.safetensors");
        reference_ = refimg::read_file((source_ / "reference.npz").string());
        old_vae_ = tiny_reference::build_tiny_kl_autoencoders(vae_);
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        if (old_vae_) {
            mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
        }
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    // The reference's request: 64 x 64, seed 42, Euler on sigmas 1 .. 0, guidance 4 through the
    // guidance embedder, no classifier-free guidance.
    std::vector<uint8_t> generate(const char* prompt) {
        const nlohmann::json req = {{"prompt", prompt},
                                    {"negative_prompt", ""},
                                    {"width", 64},
                                    {"height", 64},
                                    {"seed", 42},
                                    {"guidance_scale", 1.0},
                                    {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        request.params.sample_params.guidance.distilled_guidance = 4.0f;
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx_, &request.params, &images, &count)) << log_.dump();
        if (count != 1) {
            return {};
        }
        std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * images[0].channel);
        free_tavrin_images(images, count);
        return got;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    fs::path source_, dir_, folder_;
    std::vector<uint8_t> reference_;
    std::shared_ptr<tiny_reference::RecordingAutoencoder> vae_;
    mb::VAEBuilder old_vae_;
};

TEST_F(Flux2FolderReference, DiffusersFolderMatchesFlux2Pipeline) {
    const std::string folder = folder_.string();
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.model_path = folder.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    ctx_ = new_tavrin_ctx(&params);
    ASSERT_NE(ctx_, nullptr) << log_.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Flux.2");  // the pipeline class, not the block count
    const std::vector<uint8_t> got = generate(kPrompt);
    ASSERT_FALSE(got.empty());
    ASSERT_NE(vae_, nullptr);
    const tavrin::Tensor<float> final_latent = vae_->last_latent;
    const std::vector<uint8_t> other = generate(kOtherPrompt);
    ASSERT_FALSE(other.empty());
    // Measured: the image at 55.3 dB, the swapped words' reference 23.8 dB from it (at least 10 dB
    // below the bound). The latent agrees within 4.4e-3 of its range, not the fixed-context forms'
    // 1e-3: the tiny model's sharpened attention makes it sensitive to the text rows, which the
    // encoder gives within its own check's tolerance (normalised squared error 1e-5); noise of
    // that size on Flux2Pipeline's own prompt rows moves its latent by 0.13.
    tiny_reference::expect_text_reference("flux2 folder", final_latent, got, other, reference_, 1e-2f, 30.0);
}

}  // namespace
