// Boogu Image end to end through new_tavrin_ctx and generate_image with the product's row and
// version detection: the tiny network of tools/fixtures/make_boogu_fixtures.py e2e (the single
// file's names under "model.diffusion_model.", 16 latent channels, captions of 16), the conditioner
// fixtures' tiny Qwen3-VL with its vision tower (the final hidden states are the captions) and the
// tiny Flux autoencoder of the Z-Image references. A 64 x 48 image from a prompt alone and with one
// reference image: the requested size, a finite latent, another image for another prompt and with
// the reference. No published Boogu pipeline runs on this machine to compare images with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingAutoencoder;

struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-boogu-e2e-" + std::to_string(::getpid()));
    std::string transformer = (dir / "boogu.safetensors").string();
    std::string vae = (dir / "flux_vae.safetensors").string();
    std::string llm = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3vl_vision.safetensors";
    Files() {
        std::filesystem::create_directories(dir);
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/boogu_e2e.manifest.json.gz",
                                 transformer);
        test::write_random_model(tiny_reference::kFixtures + "models/z_image_vae.manifest.json.gz", vae);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

tavrin_ctx_t* open_context(const Files& files, std::shared_ptr<RecordingAutoencoder>& vae) {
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
    return ctx;
}

TEST(BooguPipeline, DrawsImagesThroughTheProductRow) {
    tavrin_test::LogCapture log;
    const Files files;
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = open_context(files, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Boogu Image");
    std::vector<uint8_t> pixels(48 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 37) % 251);
    }
    tavrin_image_t reference{48, 48, 3, pixels.data()};  // square: 384 x 384 for the vision tower
    auto draw = [&](const char* prompt, bool with_reference) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = prompt;
        p.negative_prompt = "";
        p.width = 64;
        p.height = 48;
        p.seed = 5;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        p.sample_params.guidance.txt_cfg = 1.0f;
        if (with_reference) {
            p.ref_images = &reference;
            p.ref_images_count = 1;
        }
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &p, &images, &count)) << log.dump();
        std::vector<uint8_t> bytes;
        EXPECT_EQ(count, 1);
        if (count == 1) {
            EXPECT_EQ(images[0].width, 64u);
            EXPECT_EQ(images[0].height, 48u);
            bytes.assign(images[0].data, images[0].data + size_t{64} * 48 * 3);
        }
        free_tavrin_images(images, count);
        if (vae != nullptr) {
            EXPECT_EQ(vae->last_latent.shape(), (tavrin::Shape{8, 6, 16, 1}));
            for (float v : vae->last_latent.values()) {
                EXPECT_TRUE(std::isfinite(v));
                if (!std::isfinite(v)) {
                    break;
                }
            }
        }
        return bytes;
    };
    const std::vector<uint8_t> a = draw("a lighthouse at dusk", false);
    ASSERT_EQ(a.size(), size_t{64} * 48 * 3);
    EXPECT_NE(draw("a red fox in fresh snow", false), a) << "the prompt changed nothing";
    EXPECT_NE(draw("a lighthouse at dusk", true), a) << "the reference changed nothing";
    free_tavrin_ctx(ctx);
}

}  // namespace
