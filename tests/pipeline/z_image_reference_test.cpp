// Z-Image end to end on a fixed text context: a tiny Z-Image transformer in the original single-file
// layout (fused qkv) and the 16-channel KL autoencoder in the diffusers layout
// (tools/models/make_z_image_references.py), the product's Z-Image row with a conditioner double
// that returns the context; diffusers' ZImagePipeline got the same context as prompt_embeds, the
// same sigmas and seed. A second context (a changed prompt) gives an image 10 dB below the bound, so
// the bound is not loose. The same transformer at a 16-wide caption input is also run through the real
// text path: the row's LLM conditioner on the tiny Qwen3 of the conditioner's fixtures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/z_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::draw_64;
using tiny_reference::FixedContext;
using tiny_reference::floats;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

// The files of one run, written from the manifests into a folder of their own.
struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-z-image-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "z_image_transformer.safetensors").string();
    std::string vae = (dir / "z_image_vae.safetensors").string();
    explicit RunFiles(const std::string& transformer_manifest) {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/" + transformer_manifest, transformer);
        test::write_random_model(kFixtures + "models/z_image_vae.manifest.json.gz", vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A context on the files through the product's rows, with the tiny autoencoder's widths (and,
// given a core builder, that builder in place of the Z-Image row's); the autoencoder is recorded.
tavrin_ctx_t* open_context(const RunFiles& files, const char* llm_path, const mb::CoreBuilder* core,
                           std::shared_ptr<RecordingAutoencoder>& vae) {
    const mb::CoreBuilder old_core = core ? mb::set_core_builder(VERSION_Z_IMAGE, *core) : mb::CoreBuilder();
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.vae_path = files.vae.c_str();
    params.llm_path = llm_path;
    params.n_threads = 1;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    if (core) {
        mb::set_core_builder(VERSION_Z_IMAGE, old_core);
    }
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    return ctx;
}

// The image agrees with diffusers' within 40 dB and the final latent within 1e-3 of its range;
// the image of another prompt (or context) does not, so the bound is not loose.
void expect_reference(const char* name, const std::vector<uint8_t>& got, const RecordingAutoencoder& vae,
                      const refimg::NpyArray& latent, const refimg::NpyArray& image, const refimg::NpyArray& image_b) {
    ASSERT_EQ(got.size(), image.data.size());
    const std::vector<float> want = floats(latent);
    ASSERT_EQ(vae.last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae.last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    const double other_prompt = refimg::psnr(got, image_b.data);
    std::printf("%s: latent within %.3g of a range %.3g, image %.1f dB (another prompt %.1f dB)\n", name, worst,
                *hi - *lo, agreement, other_prompt);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    // The transformer's attention norms are drawn wider than the weight rules (the script's GAINS), so
    // that another context lands at 17 dB and one word of the prompt changed on the text path at 25.9
    // dB (the run agrees at 79.5 and 59.4 dB): at least 10 dB below the bound.
    EXPECT_LT(other_prompt, 30.0);
}

TEST(ZImageReference, FixedContextMatchesTheZImagePipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files("z_image_transformer.manifest.json.gz");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "z_image_txt2img.npz");
    refimg::NpyArray context, image, latent, image_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context", context));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_b", image_b));
    ASSERT_EQ(context.shape, (std::vector<int64_t>{1, 40, 32}));
    const tavrin::Tensor<float> fixed({32, 40, 1}, floats(context));

    // The product's row with the text encoder replaced by the fixed context.
    const mb::CoreBuilder fixed_core = [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        auto runner = std::make_shared<tavrin::z_image::ZImageRunner>(dm, *c.tensor_storage_map,
                                                                      "model.diffusion_model", c.model_manager);
        if (!runner->init_ok()) {
            throw std::runtime_error(runner->init_error());
        }
        out.conditioner = std::make_shared<FixedContext>(fixed);
        out.diffusion = std::move(runner);
    };
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = open_context(files, nullptr, &fixed_core, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Z-Image");  // detected from the transformer's names
    const std::vector<uint8_t> got = draw_64(ctx, "any prompt: the context is fixed");
    ASSERT_FALSE(got.empty()) << log.dump();
    ASSERT_NE(vae, nullptr);
    expect_reference("z_image", got, *vae, latent, image, image_b);
    free_tavrin_ctx(ctx);
}

// The whole product path: the Z-Image row with its own LLM conditioner on the tiny Qwen3 of the
// conditioner's fixtures (save_pretrained folder) and the built-in Qwen vocabulary, against
// ZImagePipeline encoding the same prompt itself.
TEST(ZImageReference, TextEncoderMatchesTheZImagePipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files("z_image_text_transformer.manifest.json.gz");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "z_image_text.npz");
    refimg::NpyArray image, latent, image_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_b", image_b));
    const std::string qwen3 = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3/model.safetensors";
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = open_context(files, qwen3.c_str(), nullptr, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    const std::vector<uint8_t> got = draw_64(ctx, "a photo of a cat on a red mat, soft light");
    ASSERT_FALSE(got.empty()) << log.dump();
    ASSERT_NE(vae, nullptr);
    expect_reference("z_image text", got, *vae, latent, image, image_b);
    free_tavrin_ctx(ctx);
}

}  // namespace
