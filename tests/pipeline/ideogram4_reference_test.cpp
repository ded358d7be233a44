// Ideogram 4 end to end through the real text path and its unconditional network: the product's
// Ideogram 4 row with its own LLM conditioner on the tiny Qwen3-VL text model of the conditioner's
// fixtures (36 layers, thirteen of them stacked) and the built-in Qwen vocabulary, a tiny
// transformer file and its unconditional twin of another depth in diffusers' names (the twin given
// as the context's unconditional file), and the tiny FLUX.2 autoencoder of the Flux.2 klein
// reference, through new_tavrin_ctx and generate_image with classifier-free guidance 3 over the
// pipeline's own sigmas; diffusers' Ideogram4Pipeline encoded the same prompt itself, blended the
// two networks and drew from the same noise (tools/models/make_ideogram4_references.py). The widths
// are fixed by the network, so the core builder installed here hands the runner the reduced record
// (the depths still come from the files) and builds the version's own LLM conditioner; the
// autoencoder builder is replaced for the reduced widths. A prompt with one word changed gives an
// image below the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "model/diffusion/ideogram4.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-ideogram4-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "ideogram4_transformer.safetensors").string();
    std::string uncond = (dir / "ideogram4_uncond_transformer.safetensors").string();
    std::string vae = (dir / "ideogram4_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/ideogram4_transformer.manifest.json.gz", transformer);
        test::write_random_model(kFixtures + "models/ideogram4_uncond_transformer.manifest.json.gz", uncond);
        test::write_random_model(kFixtures + "models/klein_vae.manifest.json.gz", vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const std::string& prompt, const std::vector<float>& sigmas) {
    const nlohmann::json req = {{"prompt", prompt}, {"negative_prompt", ""}, {"width", 64}, {"height", 64},
                                {"seed", 42},       {"guidance_scale", 3.0}};
    tavrin_test::ReferenceRequest request(req, sigmas);
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * images[0].channel);
    free_tavrin_images(images, count);
    return got;
}

TEST(Ideogram4Reference, TextEncoderAndUnconditionalNetworkMatchTheIdeogram4Pipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "ideogram4_text.npz");
    refimg::NpyArray sigma_array;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "sigmas", sigma_array));
    const std::vector<float> sigmas = tiny_reference::floats(sigma_array);
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    const mb::CoreBuilder reduced = [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        tavrin::ideogram4::Ideogram4Config config;
        config.emb_dim = 64;
        config.num_heads = 2;
        config.intermediate_size = 128;
        config.adaln_dim = 32;
        config.llm_cond_dim = 13 * 16;
        config.mrope_section = {6, 5, 5};
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        auto runner = std::make_shared<tavrin::ideogram4::Ideogram4Runner>(
            dm, *c.tensor_storage_map, "model.diffusion_model", config, c.model_manager);
        if (!runner->init_ok()) {
            throw std::runtime_error(runner->init_error());
        }
        EXPECT_TRUE(runner->has_uncond_model());
        EXPECT_EQ(runner->config().num_layers, 2);
        EXPECT_EQ(runner->uncond_config().num_layers, 1);
        out.conditioner = mb::build_llm_conditioner(c, tok);
        out.diffusion = std::move(runner);
    };
    const mb::CoreBuilder old_core = mb::set_core_builder(VERSION_IDEOGRAM4, reduced);
    const std::string qwen3vl = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3vl.safetensors";
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.uncond_diffusion_model_path = files.uncond.c_str();
    params.vae_path = files.vae.c_str();
    params.llm_path = qwen3vl.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    mb::set_core_builder(VERSION_IDEOGRAM4, old_core);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Ideogram 4");

    const std::vector<uint8_t> got = draw(ctx, "A poster with the words \"Hello world\" in bold letters", sigmas);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw(ctx, "A poster with the words \"Hello world\" in film letters", sigmas);
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(got.empty()) << log.dump();
    tiny_reference::expect_text_reference("ideogram4", final_latent, got, other, npz);
}

}  // namespace
