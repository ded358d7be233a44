// Z-Image end to end on a fixed text context: a tiny Z-Image transformer in the original single-file
// layout (fused qkv) and the 16-channel KL autoencoder in the diffusers layout
// (tools/models/make_z_image_references.py), the product's Z-Image row with a conditioner double
// that returns the context; diffusers' ZImagePipeline got the same context as prompt_embeds, the
// same sigmas and seed. A second context (a changed prompt) gives an image below the bound, so the
// bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "model/diffusion/z_image.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::floats;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

TEST(ZImageReference, FixedContextMatchesTheZImagePipeline) {
    tavrin_test::LogCapture log;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-z-image-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string transformer = (dir / "z_image_transformer.safetensors").string();
    const std::string vae_file = (dir / "z_image_vae.safetensors").string();
    test::write_random_model(kFixtures + "models/z_image_transformer.manifest.json.gz", transformer);
    test::write_random_model(kFixtures + "models/z_image_vae.manifest.json.gz", vae_file);
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "z_image_txt2img.npz");
    refimg::NpyArray context, image, latent, image_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context", context));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_b", image_b));
    ASSERT_EQ(context.shape, (std::vector<int64_t>{1, 40, 32}));
    const tavrin::Tensor<float> fixed({32, 40, 1}, floats(context));

    // The product's row with the text encoder replaced by the fixed context.
    const mb::CoreBuilder old_core =
        mb::set_core_builder(VERSION_Z_IMAGE, [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
            auto runner = std::make_shared<ZImage::ZImageRunner>(dm, *c.tensor_storage_map, "model.diffusion_model",
                                                                 c.model_manager);
            if (!runner->init_ok()) {
                throw std::runtime_error(runner->init_error());
            }
            out.conditioner = std::make_shared<FixedContext>(fixed);
            out.diffusion = std::move(runner);
        });
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::kl, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
            config.ch = 32;
            config.ch_mult = {1, 1, 2, 2};
            vae = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                         args.version, c.model_manager, config);
            return vae;
        });
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.vae_path = vae_file.c_str();
    params.n_threads = 1;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_core_builder(VERSION_Z_IMAGE, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Z-Image");  // detected from the transformer's names

    const nlohmann::json req = {{"prompt", "any prompt: the context is fixed"},
                                {"negative_prompt", ""},
                                {"width", 64},
                                {"height", 64},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
    ASSERT_EQ(count, 1);
    const std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * 3);
    free_tavrin_images(images, count);
    const std::vector<float> want = floats(latent);
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    const double other_prompt = refimg::psnr(got, image_b.data);
    std::printf("z_image: latent within %.3g of a range %.3g, image %.1f dB (another context %.1f dB)\n", worst,
                *hi - *lo, agreement, other_prompt);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(other_prompt, 40.0);
    free_tavrin_ctx(ctx);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
