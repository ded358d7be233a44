// Families drawn end to end through new_tavrin_ctx and generate_image with the product's row and
// version detection, on tiny networks with the tiny KL-family autoencoders of the references, one
// row per family: the image has the requested size and three channels, the sampler's final latent
// has the row's shape and is finite, another prompt gives another image (and, where the row takes
// one, so does a reference image). No published pipeline of these families runs on this machine to
// compare images with (ERNIE-Image's: request_reference_slow_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "image_row_pipeline.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using image_row_pipeline::RowFiles;
using tiny_reference::RecordingAutoencoder;

// A transformer of the network fixtures (model/diffusion/) and an autoencoder of the references'
// models, both of random weights, and a text model of the conditioner fixtures.
std::function<RowFiles(const std::filesystem::path&)> fixture_files(std::string transformer_manifest,
                                                                    std::string vae_manifest, std::string llm) {
    return [=](const std::filesystem::path& dir) {
        RowFiles files;
        files.transformer = (dir / "transformer.safetensors").string();
        files.vae = (dir / "vae.safetensors").string();
        files.llm = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/" + llm;
        std::filesystem::create_directories(dir);
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/" + transformer_manifest,
                                 files.transformer);
        test::write_random_model(tiny_reference::kFixtures + "models/" + vae_manifest, files.vae);
        return files;
    };
}

struct RowCase {
    const char* family;
    std::function<RowFiles(const std::filesystem::path&)> write_files;
    const char* version_name;
    int width;
    int height;
    int64_t seed;
    std::vector<float> sigmas;  // the Euler sampler over these; empty: `steps` of its own schedule
    int steps;
    float guidance;
    tavrin::Shape latent;
    const char* prompt;
    const char* other_prompt;
    bool with_reference;  // a 48 x 48 reference image must change the image too
};

void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.family;
}

const std::vector<RowCase>& row_cases() {
    static const std::vector<RowCase> cases = {
        // The tiny network of tools/fixtures/make_boogu_fixtures.py e2e (the single file's names
        // under "model.diffusion_model.", 16 latent channels, captions of 16), the conditioner
        // fixtures' tiny Qwen3-VL with its vision tower (the final hidden states are the captions)
        // and the tiny Flux autoencoder of the Z-Image references; two Euler steps, no guidance.
        {"boogu",
         fixture_files("boogu_e2e.manifest.json.gz", "z_image_vae.manifest.json.gz", "qwen3vl_vision.safetensors"),
         "Boogu Image",
         64,
         48,
         5,
         {},
         2,
         1.0f,
         tavrin::Shape{8, 6, 16, 1},
         "a lighthouse at dusk",
         "a red fox in fresh snow",
         true},
        // A tiny ERNIE-Image transformer (diffusers names, loaded as the diffusion model file), the
        // committed 26-layer Ministral 3 of the conditioner fixtures (its hidden state of layer 25 is
        // the context) with the built-in Mistral vocabulary, and the tiny FLUX.2 autoencoder of the
        // Flux.2 references. 80 x 48 pixels: a 5 x 3 latent of 128 channels; classifier-free
        // guidance with the empty negative prompt, three steps.
        {"ernie_image",
         fixture_files("ernie_image_e2e.manifest.json.gz", "klein_vae.manifest.json.gz",
                       "ministral3_ernie.safetensors"),
         "Ernie Image",
         80,
         48,
         7,
         {1.0f, 0.6f, 0.3f, 0.0f},
         0,
         3.0f,
         tavrin::Shape{5, 3, 128, 1},
         "A paper lantern floating over a calm lake at night",
         "pine trees along the far shore, a thin crescent moon",
         false},
        // Lens (lens_pipeline_test.cpp): 64 x 48 pixels, a 4 x 3 latent of 128 channels, no
        // classifier-free guidance, two steps.
        {"lens",
         image_row_pipeline::write_lens_files,
         "Lens",
         64,
         48,
         11,
         {1.0f, 0.5f, 0.0f},
         0,
         1.0f,
         tavrin::Shape{4, 3, 128, 1},
         "a lighthouse at dusk",
         "a red fox in fresh snow",
         false},
    };
    return cases;
}

bool all_finite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

class ImageRowPipeline : public testing::TestWithParam<RowCase> {};

TEST_P(ImageRowPipeline, DrawsImagesThroughTheProductRow) {
    const RowCase& c = GetParam();
    tavrin_test::LogCapture log;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tavrin-" + std::string(c.family) + "-e2e-" + std::to_string(::getpid()));
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_dir{dir};
    const RowFiles files = c.write_files(dir);
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.tokenizer = files.tokenizer.empty() ? nullptr : files.tokenizer.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), c.version_name);

    std::vector<uint8_t> pixels(48 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 37) % 251);
    }
    tavrin_image_t reference{48, 48, 3, pixels.data()};  // square: 384 x 384 for a vision tower
    const size_t image_bytes = size_t(c.width) * c.height * 3;
    auto draw = [&](const char* prompt, bool with_reference) {
        std::vector<float> sigmas = c.sigmas;
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = prompt;
        p.negative_prompt = "";
        p.width = c.width;
        p.height = c.height;
        p.seed = c.seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = c.guidance;
        if (sigmas.empty()) {
            p.sample_params.sample_steps = c.steps;
        } else {
            p.sample_params.custom_sigmas = sigmas.data();
            p.sample_params.custom_sigmas_count = static_cast<int32_t>(sigmas.size());
            p.sample_params.sample_steps = static_cast<int32_t>(sigmas.size()) - 1;
        }
        if (with_reference) {
            p.ref_images = &reference;
            p.ref_images_count = 1;
        }
        return tiny_reference::draw_one(ctx, p, log.dump());
    };
    const std::vector<uint8_t> first = draw(c.prompt, false);
    ASSERT_EQ(first.size(), image_bytes);
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.shape(), c.latent);
    ASSERT_TRUE(all_finite(vae->last_latent));
    EXPECT_NE(draw(c.other_prompt, false), first) << "the prompt changed nothing";
    EXPECT_EQ(vae->last_latent.shape(), c.latent);
    EXPECT_TRUE(all_finite(vae->last_latent));
    if (c.with_reference) {
        EXPECT_NE(draw(c.prompt, true), first) << "the reference changed nothing";
        EXPECT_EQ(vae->last_latent.shape(), c.latent);
        EXPECT_TRUE(all_finite(vae->last_latent));
    }
    free_tavrin_ctx(ctx);
}

INSTANTIATE_TEST_SUITE_P(Families, ImageRowPipeline, testing::ValuesIn(row_cases()),
                         [](const testing::TestParamInfo<RowCase>& info) { return info.param.family; });

}  // namespace
