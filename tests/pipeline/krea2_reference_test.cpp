// Krea2 end to end through the real text path: the product's Krea2 row with its own LLM conditioner
// on the tiny Qwen3-VL text model of the conditioner's fixtures (36 layers, twelve of them stacked)
// and the built-in Qwen vocabulary, a tiny Krea2 transformer file in diffusers' names (converted and
// reshaped by the loader, sized by the probe from its shapes) and the Qwen Image autoencoder at base width 16 (the Wan
// autoencoder fixtures' "qwen" model in diffusers' names), through new_tavrin_ctx and
// generate_image; diffusers' Krea2Pipeline encoded the same prompt itself (fixed-length template,
// padding hidden by its mask) and drew with the same sigmas and seed
// (tools/models/make_krea2_references.py). Only the autoencoder builder is replaced, for the reduced
// widths. A prompt with one word changed gives an image below the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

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
        std::filesystem::temp_directory_path() / ("tavrin-krea2-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "krea2_transformer.safetensors").string();
    std::string vae = (dir / "krea2_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/krea2_transformer.manifest.json.gz", transformer);
        const nlohmann::json vaes =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        test::write_manifest_model(vaes.at("qwen/diffusers"), vae);  // 3-D convolutions: 5-D weights
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(Krea2Reference, TextEncoderMatchesTheKrea2Pipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 16;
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
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Krea2");  // detected from the transformer's names
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO,
                                 "Krea2: LLM conditioner, Krea2 transformer (2 blocks, width 128, 12 "
                                 "stacked text layers)"))
        << log.dump();

    const std::vector<uint8_t> got = draw_64(ctx, "An astronaut riding a horse on the moon, 35mm film");
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw_64(ctx, "An astronaut riding a horse on the cliff, 35mm film");
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    // The twelve stacked layers carry the text encoder's rounding (its F16 weights; the conditioner
    // agrees with Krea2Pipeline.encode_prompt at an NMSE near 1e-5) into this small network, which
    // amplifies it: in diffusers itself, context noise of 0.3 % of its spread moves the final latent
    // by 2.3 % of its range. Here the latent lands within 1.3 % (0.11 of 9.1), the image at 50 dB.
    // One word changed lands at 26.2 dB, at least 10 dB below the bound.
    tiny_reference::expect_text_reference("krea2", final_latent, got, other,
                                          refimg::read_file(kFixtures + "krea2_text.npz"), 2e-2f, 30.0);
}

}  // namespace
