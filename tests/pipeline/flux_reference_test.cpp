// Flux text-to-image through the C entry points against diffusers' FluxPipeline on the tiny model:
// the CLIP-L/T5 conditioner, the Flux transformer with the distilled guidance 3.5 and no
// classifier-free guidance, the Flux flow denoiser with Euler over given sigmas, and the
// autoencoder with Flux's latent scale and shift.
#include "flux_reference.h"

namespace {

using flux_reference::find_case;
using flux_reference::FluxReference;
using flux_reference::kFixtures;

using flux_reference::floats;

TEST_F(FluxReference, TextToImageMatchesDiffusers) {
    ASSERT_NE(start(), nullptr) << problems();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Flux");

    const nlohmann::json c = find_case("flux_txt2img");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_txt2img.npz");
    refimg::NpyArray latent, image;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));

    const std::vector<uint8_t> got = generate(req);
    ASSERT_EQ(got.size(), image.data.size());

    // The final latent, [W, H, C] here and (C, H, W) in numpy: the same element order.
    const std::vector<float> want = floats(latent);
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const std::vector<float>& have = vae_->last_latent.values();
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const float worst = tiny_reference::max_abs_diff(have, want);
    const double agreement = refimg::psnr(got, image.data);
    std::printf("latent: largest difference %.3g of a range %.3g; image %.1f dB\n", worst, *hi - *lo, agreement);
    // Measured: 6e-4 of a range of 10.8 (ggml's table GELU and F16-rounded attention inputs), 71 dB.
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);

    // One word of the prompt changed: the same seed and sigmas give another image, at least 10 dB
    // below the bound (the tiny model's pooled-text projection is drawn wide so that the prompt
    // reaches every block's modulation).
    const double changed = refimg::psnr(generate(req, flux_reference::kOtherPrompt), image.data);
    std::printf("one word changed: %.1f dB\n", changed);
    EXPECT_LT(changed, 30.0);
}

}  // namespace
