// Qwen Image 2.1 end to end through the real text path: the product's Qwen Image 2.1 row with its
// own LLM conditioner on the tiny Qwen3-VL text model of the conditioner's fixtures and the built-in
// Qwen vocabulary, a tiny Qwen Image 2.1 transformer (diffusers' names under
// "model.diffusion_model.") and the five-stage Wan autoencoder at reduced widths (the Wan autoencoder
// fixtures' "qwen21" model in its original nested names), through new_tavrin_ctx and generate_image;
// diffusers' QwenImage21Pipeline encoded the same prompt itself and drew with the same sigmas and
// seed (tools/models/make_qwen_image_2_1_references.py). Only the autoencoder builder is replaced,
// for the reduced widths. A prompt with one word changed gives an image below the bound, so the
// bound is not loose. The product runs with its prefix key/value cache, diffusers without its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::draw_64;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-qwen-image-2-1-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "qwen_image_2_1_transformer.safetensors").string();
    std::string vae = (dir / "qwen_image_2_1_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/qwen_image_2_1_transformer.manifest.json.gz", transformer);
        const nlohmann::json vaes =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        test::write_manifest_file(vaes.at("qwen21/original"), vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(QwenImage21Reference, TextEncoderMatchesTheQwenImage21Pipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 24;
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager, config);
            return vae;
        });
    const std::string qwen3vl = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3vl.safetensors";
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.vae_path = files.vae.c_str();
    params.llm_path = qwen3vl.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Qwen Image 2.1");  // detected from the transformer's names

    const std::vector<uint8_t> got = draw_64(ctx, "A lighthouse on a cliff at dusk, waves below");
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw_64(ctx, "A lighthouse on a cliff at moon, waves below");
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    // One word changed lands at 28.4 dB, at least 10 dB below the bound.
    tiny_reference::expect_text_reference("qwen image 2.1", final_latent, got, other,
                                          refimg::read_file(kFixtures + "qwen_image_2_1_text.npz"), 1e-3f, 30.0);
    // Both drawings ran with the prefix cache (captured at the first step, reused after); the
    // reference was drawn without diffusers' cache.
    const std::vector<std::string> debug = log.messages(TAVRIN_LOG_DEBUG);
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& m) { return m.rfind("Qwen Image 2.1: cached prefix 1 (", 0) == 0; }),
              2)
        << log.dump();
}

}  // namespace
