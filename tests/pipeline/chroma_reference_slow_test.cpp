// Chroma text-to-image through the C entry points against diffusers' ChromaPipeline on the tiny
// model (slow label): T5 alone with the transformer's text mask (one padding token visible), the
// approximator's modulation rows, classifier-free guidance with the negative prompt, the flow
// denoiser with Euler over given sigmas and Flux's 16-channel autoencoder. The reference masks the
// padded text keys with a boolean mask (ChromaPipeline's float 0/1 mask would be added to the
// attention scores as a bias, see tools/models/reference_pipelines.py "dit_mask").
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/t5_conditioner.h"
#include "flux_reference.h"

namespace {

namespace mb = tavrin::model_builders;

using flux_reference::find_case;
using flux_reference::floats;
using flux_reference::FluxReference;
using flux_reference::kFixtures;

class ChromaReference : public FluxReference {
protected:
    static void SetUpTestSuite() {
        FluxReference::SetUpTestSuite();
        test::write_random_model(kFixtures + "models/chroma.manifest.json.gz", chroma_path());
    }
    static std::string chroma_path() { return (*dir_ / "chroma.safetensors").string(); }

    // The product row's Chroma rule (T5 alone, the model arguments) with the file's reduced
    // approximator (64 -> 128 x 2), which only a configuration record can enter.
    static void build_chroma(const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
        ggml_backend_t te = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        const char* args = c.params != nullptr && c.params->model_args != nullptr ? c.params->model_args : "";
        out.conditioner =
            std::make_shared<T5CLIPEmbedder>(te, *c.tensor_storage_map, true, 1, false, c.model_manager, args);
        tavrin::flux::FluxConfig config =
            tavrin::flux::probe_flux_config(*c.tensor_storage_map, "model.diffusion_model", c.version);
        config.distilled_guidance = true;
        config.approximator_hidden_dim = 128;
        config.approximator_layers = 2;
        auto flux = std::make_shared<tavrin::flux::FluxRunner>(dm, *c.tensor_storage_map, "model.diffusion_model",
                                                               config, c.model_manager, args);
        if (!flux->init_ok()) {
            throw std::runtime_error(flux->init_error());
        }
        out.diffusion = std::move(flux);
    }

    void SetUp() override {
        FluxReference::SetUp();
        mb::set_core_builder(VERSION_FLUX, build_chroma);  // TearDown restores the product row
    }

    // One generation of the case's request on a fresh context with these model arguments.
    std::vector<uint8_t> render(const nlohmann::json& req, const char* model_args, const char* prompt = nullptr) {
        free_tavrin_ctx(ctx_);
        const std::string path = chroma_path();
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.model_path = path.c_str();
        params.model_args = model_args;
        params.n_threads = 1;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        EXPECT_NE(ctx_, nullptr) << problems();
        if (ctx_ == nullptr) {
            return {};
        }
        tavrin_test::ReferenceRequest request(req);  // guidance_scale is the classifier-free scale
        if (prompt != nullptr) {
            request.params.prompt = prompt;
        }
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx_, &request.params, &images, &count)) << problems();
        if (count != 1) {
            return {};
        }
        std::vector<uint8_t> bytes(images[0].data, images[0].data + size_t{images[0].width} * images[0].height * 3);
        free_tavrin_images(images, count);
        return bytes;
    }
};

TEST_F(ChromaReference, TextToImageMatchesChromaPipeline) {
    const nlohmann::json c = find_case("chroma_txt2img");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "chroma_txt2img.npz");
    refimg::NpyArray latent, image;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));

    // The engine's Chroma default: the padding hidden from the T5 encoder, as in ChromaPipeline.
    const std::vector<uint8_t> got = render(req, "");
    ASSERT_EQ(got.size(), image.data.size());

    const std::vector<float> want = floats(latent);
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const std::vector<float>& have = vae_->last_latent.values();
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const float worst = tiny_reference::max_abs_diff(have, want);
    const double agreement = refimg::psnr(got, image.data);
    std::printf("latent: largest difference %.3g of a range %.3g; image %.1f dB\n", worst, *hi - *lo, agreement);
    // Measured: 4.1e-3 of a range of 16.1, 62.9 dB.
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);

    // The transformer's text mask off, another prompt, and the encoder seeing the padding: each
    // lands at least 10 dB below the bound (measured 12.5, 27.1 and 18.5 dB).
    const double unmasked = refimg::psnr(render(req, "chroma_use_dit_mask=off"), image.data);
    const double other = refimg::psnr(render(req, "", "a photo of a dog, masterpiece"), image.data);
    const double unmasked_encoder = refimg::psnr(render(req, "chroma_use_t5_mask=false"), image.data);
    std::printf("transformer mask off %.1f dB, one word changed %.1f dB, encoder mask off %.1f dB\n", unmasked, other,
                unmasked_encoder);
    EXPECT_LT(unmasked, 30.0);
    EXPECT_LT(other, 30.0);
    EXPECT_LT(unmasked_encoder, 30.0);
}

}  // namespace
