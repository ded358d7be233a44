// ERNIE-Image end to end through the C entry points with the product's row and version detection: a
// tiny ERNIE-Image transformer (diffusers names, loaded as the diffusion model file), the committed
// 26-layer Ministral 3 of the conditioner fixtures (its hidden state of layer 25 is the context) with
// the built-in Mistral vocabulary, and the tiny FLUX.2 autoencoder of the Flux.2 references. The
// image has the requested size and the sampler's final latent is finite; a second prompt gives
// another image. Against ErnieImagePipeline: ernie_image_reference_slow_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingAutoencoder;

struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-ernie-image-e2e-" + std::to_string(::getpid()));
    std::string transformer = (dir / "ernie_image_transformer.safetensors").string();
    std::string vae = (dir / "flux2_vae.safetensors").string();
    std::string llm = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/ministral3_ernie.safetensors";
    Files() {
        std::filesystem::create_directories(dir);
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/ernie_image_e2e.manifest.json.gz",
                                 transformer);
        test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", vae);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(ErnieImagePipeline, DrawsAnImageThroughTheProductRow) {
    tavrin_test::LogCapture log;
    const Files files;
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Ernie Image");

    // 80 x 48 pixels: a 5 x 3 latent of 128 channels; classifier-free guidance with the empty
    // negative prompt, three steps.
    auto draw = [&](const char* prompt) {
        const nlohmann::json req = {
            {"prompt", prompt},      {"negative_prompt", ""},         {"width", 80}, {"height", 48}, {"seed", 7},
            {"guidance_scale", 3.0}, {"sigmas", {1.0, 0.6, 0.3, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
        std::vector<uint8_t> bytes;
        if (count == 1) {
            EXPECT_EQ(images[0].width, 80u);
            EXPECT_EQ(images[0].height, 48u);
            EXPECT_EQ(images[0].channel, 3u);
            bytes.assign(images[0].data, images[0].data + size_t{80} * 48 * 3);
        }
        free_tavrin_images(images, count);
        return bytes;
    };
    const std::vector<uint8_t> lantern = draw("A paper lantern floating over a calm lake at night");
    ASSERT_EQ(lantern.size(), size_t{80} * 48 * 3);
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.shape(), (tavrin::Shape{5, 3, 128, 1}));
    for (float v : vae->last_latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    const std::vector<uint8_t> fox = draw("pine trees along the far shore, a thin crescent moon");
    EXPECT_NE(lantern, fox);
    free_tavrin_ctx(ctx);
}

}  // namespace
