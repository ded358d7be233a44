// PiD end to end through the C entry points: a prompt and a guiding image give a 128 x 128 image.
// The row's own LLM conditioner on a tiny Gemma 2 with the Gemma-style tokenizer.json the fixture
// script writes, a reduced PiD version 1 network (width 64, patch 16, 4 patch and 2 pixel blocks;
// the product's row sizes PiD at its published widths, so the test's core builder makes the
// reduced record) and a tiny 16-channel KL autoencoder (the context's "flux" autoencoder format)
// for the low-quality latent, against the fixture script's torch loop
// (tools/fixtures/make_pid_fixtures.py e2e): the same recipe framing and final hidden states, the
// reference encoded and sampled with the "cpu" generator, the same noise and sigmas, Euler steps.
// No published PiD pipeline exists, so the loop stands in for one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "model/diffusion/pid.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;

constexpr int kSide = 128;

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-pid-reference-" + std::to_string(::getpid()));
    std::string network = (dir / "pid.safetensors").string();
    std::string vae = (dir / "pid_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/pid_network.manifest.json.gz", network);
        test::write_random_model(kFixtures + "models/pid_vae.manifest.json.gz", vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The fixture script's reduced network (E2E in make_pid_fixtures.py).
tavrin::pid::PiDConfig reduced() {
    tavrin::pid::PiDConfig c;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.patch_mlp_hidden_dim = 96;
    c.pixel_hidden_size = 8;
    c.pixel_attn_dim = 32;
    c.pixel_num_heads = 2;
    c.patch_depth = 4;
    c.pixel_depth = 2;
    c.patch_size = 16;
    c.context_dim = 16;
    c.max_text_tokens = 300;
    c.lq_hidden_dim = 32;
    return c;
}

std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const std::string& prompt, const tavrin_image_t& ref) {
    const nlohmann::json req = {{"prompt", prompt},
                                {"negative_prompt", ""},
                                {"width", kSide},
                                {"height", kSide},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    request.params.ref_images = &ref;
    request.params.ref_images_count = 1;
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + kSide * kSide * images[0].channel);
    free_tavrin_images(images, count);
    return got;
}

TEST(PiDReference, PromptAndReferenceToImageMatchTheTorchLoop) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "pid_text.npz");
    refimg::NpyArray want, ref;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", want));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "ref", ref));
    ASSERT_EQ(ref.shape, (std::vector<int64_t>{kSide, kSide, 3}));
    std::vector<uint8_t> ref_pixels(ref.data.begin(), ref.data.end());
    const tavrin_image_t ref_image = {kSide, kSide, 3, ref_pixels.data()};

    // The product's row with the reduced record in place of the published widths.
    const mb::CoreBuilder reduced_core = [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        auto runner = std::make_shared<tavrin::pid::PiDRunner>(dm, *c.tensor_storage_map, "model.diffusion_model.net",
                                                               reduced(), c.model_manager);
        if (!runner->init_ok()) {
            throw std::runtime_error(runner->init_error());
        }
        out.conditioner = mb::build_llm_conditioner(c, tok);
        out.diffusion = std::move(runner);
    };
    // The tiny autoencoder's widths (the "flux" format gives the 16 channels, scale and shift).
    const mb::VAEBuilder tiny_vae = [](const mb::Context& c, const mb::AutoencoderArgs& args) {
        AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
        config.ch = 32;
        config.ch_mult = {1, 1, 2, 2};
        return std::shared_ptr<VAE>(std::make_shared<AutoEncoderKL>(
            args.backend, *c.tensor_storage_map, "first_stage_model", args.version, c.model_manager, config));
    };
    const mb::CoreBuilder old_core = mb::set_core_builder(VERSION_PID, reduced_core);
    const mb::VAEBuilder old_vae = mb::set_vae_builder(mb::AutoencoderKind::kl, tiny_vae);
    const std::string gemma = kFixtures + "models/pid_gemma2/model.safetensors";
    const std::string tokenizer = kFixtures + "pid_tokenizer.json";
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.network.c_str();
    params.vae_path = files.vae.c_str();
    params.vae_format = TAVRIN_VAE_FORMAT_FLUX;
    params.llm_path = gemma.c_str();
    params.tokenizer = tokenizer.c_str();
    params.n_threads = 4;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_core_builder(VERSION_PID, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "PiD");

    const char* prompt = "a red cat on a mat";
    const std::vector<uint8_t> got = draw(ctx, prompt, ref_image);
    ASSERT_EQ(got.size(), want.data.size()) << log.dump();
    EXPECT_EQ(draw(ctx, prompt, ref_image), got) << "the same seed gave another image";
    const std::vector<uint8_t> other = draw(ctx, "a blue dog on a rug", ref_image);
    ASSERT_EQ(other.size(), want.data.size());
    const double agreement = refimg::psnr(got, want.data);
    const double changed = refimg::psnr(other, want.data);
    std::printf("pid: image %.1f dB against the torch loop, another prompt %.1f dB\n", agreement, changed);
    EXPECT_GE(agreement, 40.0);
    EXPECT_NE(other, got);
    EXPECT_LT(changed, 30.0);  // the prompt reaches the image: at least 10 dB below the bound
    free_tavrin_ctx(ctx);
}

}  // namespace
