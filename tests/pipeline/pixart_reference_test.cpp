// PixArt end to end through the C entry points and the product's PixArt row: the T5 conditioner on
// the tiny T5 of the conditioner fixtures with the built-in T5 vocabulary, a tiny PixArt transformer
// in the original single-file layout (fused qkv and kv, no prefix: detected from its names) and the
// tiny 4-channel KL autoencoder with PixArt-Sigma's scale, against diffusers' PixArtSigmaPipeline
// encoding the same prompt itself, with the same sigmas, seed and classifier-free guidance
// (tools/models/make_pixart_references.py). The prompt with one word changed gives an image below
// the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::floats;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

// The files of the run, written from the manifests into a folder of their own.
struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-pixart-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "pixart_transformer.safetensors").string();
    std::string vae = (dir / "pixart_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/pixart_transformer.manifest.json.gz", transformer);
        test::write_random_model(kFixtures + "models/pixart_vae.manifest.json.gz", vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A context on the files through the product's rows, with the tiny autoencoder's widths; the
// autoencoder is recorded (the PixArt adjustment of its scale still runs on it).
tavrin_ctx_t* open_context(const RunFiles& files, std::shared_ptr<RecordingAutoencoder>& vae) {
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    const std::string t5 = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/t5/model.safetensors";
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.vae_path = files.vae.c_str();
    params.t5xxl_path = t5.c_str();
    params.n_threads = 1;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    return ctx;
}

// One 64 x 64 image of `prompt` with the reference's seed, sigmas and guidance.
std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const std::string& prompt) {
    const nlohmann::json req = {{"prompt", prompt},
                                {"negative_prompt", ""},
                                {"width", 64},
                                {"height", 64},
                                {"seed", 42},
                                {"guidance_scale", 2.0},
                                {"sigmas", {3.0, 1.5, 0.7, 0.3, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * 3);
    free_tavrin_images(images, count);
    return got;
}

TEST(PixArtReference, TextToImageMatchesThePixArtSigmaPipeline) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "pixart_txt2img.npz");
    refimg::NpyArray image, latent, image_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_b", image_b));
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = open_context(files, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "PixArt");  // detected from the transformer's names
    ASSERT_NE(vae, nullptr);
    EXPECT_EQ(vae->scale_factor, 0.13025f);  // a Sigma file: no micro-conditioning weights
    const std::vector<uint8_t> got = draw(ctx, "a photo of a cat on a red mat");
    ASSERT_FALSE(got.empty()) << log.dump();
    ASSERT_EQ(got.size(), image.data.size());
    const std::vector<float> want = floats(latent);
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    const double other_prompt = refimg::psnr(got, image_b.data);
    std::printf("pixart: latent within %.3g of a range %.3g, image %.1f dB (another prompt %.1f dB)\n", worst,
                *hi - *lo, agreement, other_prompt);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(other_prompt, 30.0);  // measured 25.6 dB: at least 10 dB below the bound
    free_tavrin_ctx(ctx);
}

}  // namespace
