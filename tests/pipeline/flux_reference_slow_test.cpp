// Flux with a reference image (FluxKontextPipeline) and Flux Fill (FluxFillPipeline) through the C
// entry points on the tiny models (slow label: about ten seconds together).
#include "flux_reference.h"

namespace {

using flux_reference::find_case;
using flux_reference::FluxReference;
using flux_reference::kFixtures;

// Kontext: the same model with one reference image, whose latent joins the image tokens at index 1
// (FluxKontextPipeline with the reference at its own size).
TEST_F(FluxReference, OneReferenceMatchesKontext) {
    ASSERT_NE(start(), nullptr) << problems();
    const nlohmann::json c = find_case("flux_kontext");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_kontext.npz");
    refimg::NpyArray image, ref;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "ref_image_0", ref));
    ASSERT_EQ(ref.shape, (std::vector<int64_t>{64, 64, 3}));
    const std::vector<tavrin_image_t> refs = {{64, 64, 3, ref.data.data()}};

    const std::vector<uint8_t> got = generate(req, nullptr, refs);
    ASSERT_EQ(got.size(), image.data.size());
    const double agreement = refimg::psnr(got, image.data);
    // Without the reference the same request lands much further away (measured 70 against 43 dB:
    // the tiny random transformer reads its reference weakly, so the 40 dB bound alone would not
    // tell the two apart).
    const std::vector<uint8_t> without = generate(req);
    const double unreferenced = refimg::psnr(without, image.data);
    std::printf("with the reference %.1f dB, without it %.1f dB\n", agreement, unreferenced);
    EXPECT_GE(agreement, 40.0);
    EXPECT_GT(agreement - unreferenced, 20.0);
}

// Fill: the masked image and the 8 x 8-packed mask join the latent as 320 extra channels of the
// 384-wide image tokens. A white mask redraws the whole image (the engine keeps the latents outside
// the mask, FluxFillPipeline redraws them, so only a full mask compares both); the masked image is
// then grey, and the autoencoder's posterior draws (1e-2 of the latent) are the only inputs the two
// do not share.
TEST_F(FluxReference, FullMaskFillMatchesFluxFill) {
    ASSERT_NE(start(fill_path()), nullptr) << problems();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Flux Fill");
    const nlohmann::json c = find_case("flux_fill");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_fill.npz");
    refimg::NpyArray image, init;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "init_image", init));
    std::vector<uint8_t> mask(64 * 64, 255);
    const std::vector<uint8_t> got = generate(req, nullptr, {}, [&](tavrin_img_gen_params_t& p) {
        p.init_image = {64, 64, 3, init.data.data()};
        p.mask_image = {64, 64, 1, mask.data()};
        p.strength = 1.0f;
    });
    ASSERT_EQ(got.size(), image.data.size());
    const double agreement = refimg::psnr(got, image.data);
    std::printf("fill: %.1f dB\n", agreement);
    EXPECT_GE(agreement, 40.0);
}

}  // namespace
