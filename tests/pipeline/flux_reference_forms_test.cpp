// Flux with one and two reference images (FluxKontextPipeline), Flux Fill with a full and a partial
// mask (FluxFillPipeline), Flux Control (FluxControlPipeline) and the LLM-conditioned forms on a
// fixed text context (Longcat-Image, Flux.2 klein, Flux.2, Ovis Image) through the C entry points on
// the tiny models.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_reference.h"

namespace {

namespace mb = tavrin::model_builders;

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
    // One word of the prompt changed lands at least 10 dB below the bound.
    const double changed = refimg::psnr(generate(req, flux_reference::kOtherPrompt, refs), image.data);
    std::printf("with the reference %.1f dB, without it %.1f dB, one word changed %.1f dB\n", agreement, unreferenced,
                changed);
    EXPECT_GE(agreement, 40.0);
    EXPECT_GT(agreement - unreferenced, 20.0);
    EXPECT_LT(changed, 30.0);
}

// Kontext with two references, the second 64 x 48: both latents join the image tokens at index 1,
// the second placed below the first (its rows start at the first's latent height, 8). diffusers'
// Kontext pipeline takes one reference, so the reference is its transformer and scheduler in a
// loop over the image and both references' tokens with those position ids.
TEST_F(FluxReference, TwoReferencesMatchKontextTokens) {
    ASSERT_NE(start(), nullptr) << problems();
    const nlohmann::json c = find_case("flux_kontext_two");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_kontext_two.npz");
    refimg::NpyArray image, first, second;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "ref_image_0", first));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "ref_image_1", second));
    ASSERT_EQ(second.shape, (std::vector<int64_t>{48, 64, 3}));
    const std::vector<tavrin_image_t> refs = {{64, 64, 3, first.data.data()}, {64, 48, 3, second.data.data()}};

    const std::vector<uint8_t> got = generate(req, nullptr, refs);
    ASSERT_EQ(got.size(), image.data.size());
    const double agreement = refimg::psnr(got, image.data);
    // The first reference alone, and both numbered one after the other ("increase": indices 1 and
    // 2, no offsets), land further away (measured 69.5 dB against 45.8 and 58.6: the tiny random
    // transformer reads its references weakly, so the 40 dB bound alone would not tell them apart).
    const double first_only = refimg::psnr(generate(req, nullptr, {refs[0]}), image.data);
    const double increasing = refimg::psnr(
        generate(req, nullptr, refs, [](tavrin_img_gen_params_t& p) { p.ref_image_args = "ref_index_mode=increase"; }),
        image.data);
    const double changed = refimg::psnr(generate(req, flux_reference::kOtherPrompt, refs), image.data);
    std::printf(
        "two references %.1f dB, the first alone %.1f dB, numbered increasing %.1f dB, one word changed %.1f dB\n",
        agreement, first_only, increasing, changed);
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(first_only, agreement - 15.0);
    EXPECT_LT(increasing, agreement - 5.0);
    EXPECT_LT(changed, 30.0);  // one word of the prompt changed: at least 10 dB below the bound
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
    const auto fill = [&](tavrin_img_gen_params_t& p) {
        p.init_image = {64, 64, 3, init.data.data()};
        p.mask_image = {64, 64, 1, mask.data()};
        p.strength = 1.0f;
    };
    const std::vector<uint8_t> got = generate(req, nullptr, {}, fill);
    ASSERT_EQ(got.size(), image.data.size());
    const double agreement = refimg::psnr(got, image.data);
    const double changed = refimg::psnr(generate(req, flux_reference::kOtherPrompt, {}, fill), image.data);
    std::printf("fill: %.1f dB, one word changed %.1f dB\n", agreement, changed);
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(changed, 30.0);  // at least 10 dB below the bound
}

// Fill with a disc redrawn: the engine keeps the latent outside the mask (the pixel mask on the
// latent grid, widened by one cell) at every step by putting the init latent in place of the
// denoised prediction there; FluxFillPipeline would let the transformer redraw it, so its reference
// (reference_pipelines.py "keep_unmasked") makes the same replacement. The posterior draws of the
// init and masked images and the noise are the same draws on both sides.
TEST_F(FluxReference, PartialMaskFillKeepsTheUnmaskedLatent) {
    ASSERT_NE(start(fill_path()), nullptr) << problems();
    const nlohmann::json c = find_case("flux_fill_partial");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_fill_partial.npz");
    refimg::NpyArray image, init, mask_rgb, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "init_image", init));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "mask_image", mask_rgb));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(mask_rgb.shape, (std::vector<int64_t>{64, 64, 3}));
    std::vector<uint8_t> mask(64 * 64);
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = mask_rgb.data[3 * i];
    }
    const auto fill = [&](tavrin_img_gen_params_t& p) {
        p.init_image = {64, 64, 3, init.data.data()};
        p.mask_image = {64, 64, 1, mask.data()};
        p.strength = 1.0f;
    };
    const std::vector<uint8_t> got = generate(req, nullptr, {}, fill);
    ASSERT_EQ(got.size(), image.data.size());
    const std::vector<float> want = flux_reference::floats(latent);
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae_->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    // With the whole image redrawn from the same draws the result lands far from the kept one.
    std::vector<uint8_t> white(64 * 64, 255);
    const std::vector<uint8_t> redrawn = generate(req, nullptr, {}, [&](tavrin_img_gen_params_t& p) {
        fill(p);
        p.mask_image = {64, 64, 1, white.data()};
    });
    const double full = refimg::psnr(redrawn, image.data);
    std::printf("partial fill: latent within %.3g of a range %.3g, image %.1f dB (whole image redrawn %.1f dB)\n",
                worst, *hi - *lo, agreement, full);
    // Measured 8e-4 of a range of 8, 68.5 dB; redrawn 13 dB.
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(full, 30.0);  // at least 10 dB below the bound
}

// Flux Control: the control image's latent joins the image tokens as 64 more values per token
// (128 wide), FluxControlPipeline on the tiny Control model. The control image's posterior draw and
// the noise are the same draws on both sides.
TEST_F(FluxReference, ControlMatchesFluxControl) {
    const std::string path = (*dir_ / "flux_control.safetensors").string();
    test::write_random_model(kFixtures + "models/flux_control.manifest.json.gz", path);
    const mb::CoreBuilder old = mb::set_core_builder(VERSION_FLUX_CONTROL, build_tiny);
    tavrin_ctx_t* ctx = start(path);
    mb::set_core_builder(VERSION_FLUX_CONTROL, old);
    ASSERT_NE(ctx, nullptr) << problems();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Flux Control");
    const nlohmann::json c = find_case("flux_control");
    const nlohmann::json& req = c.at("request");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux_control.npz");
    refimg::NpyArray image, hint, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "control_image", hint));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(hint.shape, (std::vector<int64_t>{64, 64, 3}));
    const std::vector<uint8_t> got = generate(req, nullptr, {}, [&](tavrin_img_gen_params_t& p) {
        p.control_image = {64, 64, 3, hint.data.data()};
    });
    ASSERT_EQ(got.size(), image.data.size());
    const std::vector<float> want = flux_reference::floats(latent);
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae_->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    // Without a control image the model reads a zero control latent.
    const double without = refimg::psnr(generate(req), image.data);
    const double changed = refimg::psnr(generate(req, flux_reference::kOtherPrompt, {},
                                                 [&](tavrin_img_gen_params_t& p) {
                                                     p.control_image = {64, 64, 3, hint.data.data()};
                                                 }),
                                        image.data);
    std::printf(
        "control: latent within %.3g of a range %.3g, image %.1f dB (without the control image %.1f dB, one word "
        "changed %.1f dB)\n",
        worst, *hi - *lo, agreement, without, changed);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(without, agreement - 10.0);
    EXPECT_LT(changed, 30.0);  // at least 10 dB below the bound
}

using tiny_reference::FixedContext;

// The LLM-conditioned forms (tools/models/make_flux_llm_references.py): the product's Flux runner
// with a fixed context in place of the LLM conditioner, against the form's diffusers pipeline given
// the same context as prompt_embeds; no classifier-free guidance, euler over the same sigmas.
struct FixedContextForm {
    const char* form;
    TavrinVersion version;
    const char* version_name;
    bool override_version;  // detection needs the stored widths of a published model
    int64_t context_rows;
    std::vector<int64_t> latent_shape;  // [C, h, w] of the final latent
    float distilled_guidance;           // for the guidance embedder (Flux.2); no other form reads it
};

class FixedContextForms : public FluxReference, public ::testing::WithParamInterface<FixedContextForm> {};

// Longcat-Image: a diffusers-layout transformer file (names through the Longcat table) and a
// diffusers-layout autoencoder file; no guidance embedding, the text rows numbered (0, i, i) and the
// image grid behind the 512 of them.
// Flux.2 klein: a transformer in the original single-file layout (shared modulation, SwiGLU, four
// rotary axes, no guidance embedding) and the FLUX.2 autoencoder (128 channels at 1/16, batch-norm
// statistics) in the diffusers layout; the text rows counted on the fourth axis (Flux2KleinPipeline).
// Flux.2: klein's widths with the guidance embedder, guidance 4 (Flux2Pipeline); the tiny model has
// klein's two single blocks, so the version is given.
// Ovis Image: a transformer in the original layout (YakMLPs, an RMS norm before the text input),
// the text rows numbered (0, i, i), the 16-channel autoencoder (OvisImagePipeline).
TEST_P(FixedContextForms, MatchesTheDiffusersPipeline) {
    const FixedContextForm& f = GetParam();
    const std::string form = f.form;
    const std::string transformer = (*dir_ / (form + "_transformer.safetensors")).string();
    const std::string vae = (*dir_ / (form + "_vae.safetensors")).string();
    test::write_random_model(kFixtures + "models/" + form + "_transformer.manifest.json.gz", transformer);
    test::write_random_model(kFixtures + "models/" + form + "_vae.manifest.json.gz", vae);
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + form + "_txt2img.npz");
    refimg::NpyArray context, image;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context", context));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_EQ(context.shape.size(), 3u);
    ASSERT_EQ(context.shape[1], f.context_rows);
    const tavrin::Tensor<float> fixed({context.shape[2], context.shape[1], 1}, flux_reference::floats(context));
    const mb::CoreBuilder old =
        mb::set_core_builder(f.version, [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
            out.conditioner = std::make_shared<FixedContext>(fixed);
            auto flux = std::make_shared<tavrin::flux::FluxRunner>(dm, *c.tensor_storage_map, "model.diffusion_model",
                                                                   c.version, c.model_manager);
            if (!flux->init_ok()) {
                throw std::runtime_error(flux->init_error());
            }
            out.diffusion = std::move(flux);
        });
    const TavrinVersion old_version = mb::set_version_override(f.override_version ? f.version : VERSION_COUNT);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.vae_path = vae.c_str();
    params.n_threads = 1;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    ctx_ = new_tavrin_ctx(&params);
    mb::set_version_override(old_version);
    mb::set_core_builder(f.version, old);
    ASSERT_NE(ctx_, nullptr) << problems();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), f.version_name);

    const nlohmann::json req = {{"prompt", "any prompt: the context is fixed"},
                                {"negative_prompt", ""},
                                {"width", 64},
                                {"height", 64},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    request.params.sample_params.guidance.distilled_guidance = f.distilled_guidance;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx_, &request.params, &images, &count)) << problems();
    ASSERT_EQ(count, 1);
    const std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * 3);
    free_tavrin_images(images, count);
    refimg::NpyArray latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(latent.shape, f.latent_shape);
    const std::vector<float> want = flux_reference::floats(latent);
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae_->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    std::printf("%s: latent within %.3g of a range %.3g, image %.1f dB\n", f.form, worst, *hi - *lo, agreement);
    // Longcat measured 1.3e-4 and 74 dB; with the final modulation's halves read as stored
    // (diffusers' scale, shift order) its latent is 0.87 away and the image 24 dB.
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FixedContextForms,
    ::testing::Values(FixedContextForm{"longcat", VERSION_LONGCAT_IMAGE, "Longcat-Image", true, 512, {16, 8, 8}, 3.5f},
                      FixedContextForm{"klein", VERSION_FLUX2_KLEIN, "Flux.2 klein", false, 24, {128, 4, 4}, 3.5f},
                      FixedContextForm{"flux2", VERSION_FLUX2, "Flux.2", true, 24, {128, 4, 4}, 4.0f},
                      FixedContextForm{"ovis", VERSION_OVIS_IMAGE, "Ovis Image", false, 24, {16, 8, 8}, 3.5f}),
    [](const ::testing::TestParamInfo<FixedContextForm>& i) { return std::string(i.param.form); });

}  // namespace
