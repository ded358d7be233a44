// Mage Flow end to end through the C entry points: the version detected from a tiny MageFlow file
// (img_in 128 wide; 2 blocks, width 64, context 16), the row's LLM conditioner on the tiny Qwen3-VL
// of the conditioner's fixtures (16 wide) and the built-in Qwen vocabulary, and the Mage autoencoder
// at reduced widths (tests/fixtures/model/mage_vae.manifest.json.gz), through new_tavrin_ctx and
// generate_image at 256 x 256. Only the widths are injected: the network's record (its published
// widths are fixed) and the autoencoder's. No diffusers pipeline exists for Mage Flow: the
// reference is the torch loop of tools/models/make_mage_flow_references.py (the prompt encoded by
// transformers' Qwen3-VL as the Qwen-Image pipelines encode it, the fixture script's MageFlow
// forward and Mage autoencoder module, the same sigmas and torch.Generator("cpu") noise): the final
// latent lands within 7.4e-3 of its range of 11.1 and the image at 60.7 dB. The same seed gives the
// same image; another seed a different one; one word of the prompt changed lands far below the
// bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "reference_images.h"
#include "model/diffusion/mage_flow.h"
#include "model/vae/mage_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "tavrin.h"

namespace {

namespace mb = tavrin::model_builders;

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-mage-flow-pipeline-" + std::to_string(::getpid()));
    std::string transformer = (dir / "mage_flow.safetensors").string();
    std::string vae = (dir / "mage_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        // The network fixture's weights with the text values' projection and the text keys' norm
        // drawn wider, so that the prompt reaches the image.
        test::write_random_model(
            std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/mage_flow_text_transformer.manifest.json.gz",
            transformer);
        // The autoencoder file as users keep it: its names without the "first_stage_model." prefix.
        nlohmann::json m = test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/mage_vae.manifest.json.gz");
        for (auto& e : m.at("tensors")) {
            e["name"] = e.at("name").get<std::string>().substr(std::string("first_stage_model.").size());
        }
        test::write_manifest_file(m, vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The reduced Mage autoencoder, remembering the sampler's final latent.
class RecordingMageVAE : public tavrin::mage_vae::MageVAERunner {
public:
    using tavrin::mage_vae::MageVAERunner::MageVAERunner;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return latents;
    }
    tavrin::Tensor<float> last_latent;
};

tavrin::qwen::QwenImageConfig tiny_params() {
    tavrin::qwen::QwenImageConfig p = tavrin::mage_flow::mage_flow_params();
    p.attention_head_dim = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 16;
    p.axes_dim = {8, 12, 12};
    p.axes_dim_sum = 32;
    return p;
}

tavrin::mage_vae::MageVAEConfig tiny_vae() {
    tavrin::mage_vae::MageVAEConfig c;
    c.encoder_width = 48;
    c.width = 64;
    c.blocks = 2;
    c.pixel_features = 8;
    c.noise_channels = 16;
    return c;
}

std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const std::string& prompt, int64_t seed) {
    const nlohmann::json req = {{"prompt", prompt},
                                {"negative_prompt", ""},
                                {"width", 256},
                                {"height", 256},
                                {"seed", seed},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + 256 * 256 * images[0].channel);
    free_tavrin_images(images, count);
    return got;
}

double mean_abs(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        s += std::abs((int)a[i] - (int)b[i]);
    }
    return s / (double)a.size();
}

TEST(MageFlowPipeline, GeneratesReproduciblyThroughTheRow) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    const mb::CoreBuilder old_core =
        mb::set_core_builder(VERSION_MAGE_FLOW, [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
            auto runner = std::make_shared<tavrin::mage_flow::MageFlowRunner>(
                c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                *c.tensor_storage_map, "model.diffusion_model", tiny_params(), c.model_manager);
            if (!runner->init_ok()) {
                throw std::runtime_error(runner->init_error());
            }
            out.conditioner = mb::build_llm_conditioner(c, tok);
            out.diffusion = std::move(runner);
        });
    std::shared_ptr<RecordingMageVAE> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::mage, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            vae = std::make_shared<RecordingMageVAE>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                     c.model_manager, tiny_vae());
            if (!vae->init_ok) {
                throw std::runtime_error(vae->init_error);
            }
            return std::shared_ptr<VAE>(vae);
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
    mb::set_core_builder(VERSION_MAGE_FLOW, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::mage, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Mage Flow");

    const std::string prompt = "An astronaut riding a horse on the moon, 35mm film";
    const std::vector<uint8_t> a = draw(ctx, prompt, 42);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> again = draw(ctx, prompt, 42);
    const std::vector<uint8_t> seed = draw(ctx, prompt, 43);
    const std::vector<uint8_t> other = draw(ctx, "An astronaut riding a horse on the cliff, 35mm film", 42);
    free_tavrin_ctx(ctx);
    ASSERT_FALSE(a.empty()) << log.dump();
    ASSERT_EQ(again.size(), a.size());
    EXPECT_EQ(again, a);
    ASSERT_EQ(seed.size(), a.size());
    EXPECT_GT(mean_abs(seed, a), 1.0);

    const std::vector<uint8_t> npz =
        refimg::read_file(std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/mage_flow_text.npz");
    refimg::NpyArray image, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(image.data.size(), a.size());
    std::vector<float> want(latent.data.size() / sizeof(float));
    std::memcpy(want.data(), latent.data.data(), latent.data.size());
    ASSERT_EQ(final_latent.numel(), (int64_t)want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(final_latent.values()[i] - want[i]));
    }
    const auto [wlo, whi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(a, image.data);
    ASSERT_EQ(other.size(), a.size());
    const double changed = refimg::psnr(other, image.data);
    std::printf("mage_flow: latent within %.3g of a range %.3g, image %.1f dB; one word changed %.1f dB\n", worst,
                *whi - *wlo, agreement, changed);
    EXPECT_LT(worst, 1e-3f * (*whi - *wlo));
    EXPECT_GT(agreement, 40.0);
    EXPECT_LT(changed, 30.0);  // one word of the prompt changed: at least 10 dB below the bound
    // Not a flat image.
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    EXPECT_GT((int)*hi - (int)*lo, 32);
}

}  // namespace
