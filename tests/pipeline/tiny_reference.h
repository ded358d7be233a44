// Helpers of the tests that draw images with the tiny random-weight models of tools/models and
// compare them with diffusers' pipelines: the request cases of tools/models/make_tiny_references.py,
// autoencoders that keep the sampler's final latent, a conditioner that gives a fixed context, and
// the 64 x 64 request of the references drawn through generate_image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/reference_request.h"
#include "conditioning/conditioner.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"

namespace tiny_reference {

inline const std::string kFixtures = std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/";

// The request case `name` of the references' index (cases.json).
inline nlohmann::json find_case(const std::string& name) {
    std::ifstream in(kFixtures + "cases.json");
    const nlohmann::json index = nlohmann::json::parse(in);
    for (const auto& c : index.at("cases")) {
        if (c.at("case") == name) {
            return c;
        }
    }
    throw std::runtime_error("no case " + name + " in cases.json");
}

// The KL autoencoder of the tiny models (widths 32/32/64/64), remembering the last latent it was
// asked to decode: the final latent of the sampler in the diffusion model's space.
class RecordingAutoencoder : public AutoEncoderKL {
public:
    using AutoEncoderKL::AutoEncoderKL;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return AutoEncoderKL::diffusion_to_vae_latents(latents);
    }
    tavrin::Tensor<float> last_latent;
};

// Makes the engine build its KL autoencoders as the tiny models' (widths 32/32/64/64, recording),
// the last one built kept in `vae`, which must outlive the setting; returns the builder it replaced,
// for tavrin::model_builders::set_vae_builder to put back.
inline tavrin::model_builders::VAEBuilder build_tiny_kl_autoencoders(std::shared_ptr<RecordingAutoencoder>& vae) {
    namespace mb = tavrin::model_builders;
    return mb::set_vae_builder(mb::AutoencoderKind::kl, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
        AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
        config.ch = 32;
        config.ch_mult = {1, 1, 2, 2};
        vae = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                     args.version, c.model_manager, config);
        return vae;
    });
}

// A reduced Wan-family autoencoder (Wan 2.x, Qwen Image, Qwen Image 2.1), remembering the last
// latent it was asked to decode.
class RecordingWanVAE : public tavrin::wan::WanVAERunner {
public:
    using tavrin::wan::WanVAERunner::WanVAERunner;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return tavrin::wan::WanVAERunner::diffusion_to_vae_latents(latents);
    }
    tavrin::Tensor<float> last_latent;
};

// Makes the engine build its Wan-family autoencoders at reduced widths (encoder 16, decoder
// `dec_dim`), recording, the last one built kept in `vae`, which must outlive the setting; returns
// the builder it replaced, for tavrin::model_builders::set_vae_builder to put back.
inline tavrin::model_builders::VAEBuilder build_reduced_wan_autoencoders(std::shared_ptr<RecordingWanVAE>& vae,
                                                                         int dec_dim = 16) {
    namespace mb = tavrin::model_builders;
    return mb::set_vae_builder(
        mb::AutoencoderKind::wan, [&vae, dec_dim](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = dec_dim;
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager, config);
            return vae;
        });
}

// One 64 x 64 image of `prompt` as the LLM-conditioned references draw it (seed 42, sigmas 1, 0.75,
// 0.5, 0.25, 0, no guidance; `setup` adds to the request, e.g. reference images): the pixels with the
// channels the autoencoder decodes (RGB or RGBA), empty when the generation fails.
inline std::vector<uint8_t> draw_64(tavrin_ctx_t* ctx, const std::string& prompt,
                                    const std::function<void(tavrin_img_gen_params_t&)>& setup = {}) {
    const nlohmann::json req = {{"prompt", prompt},
                                {"negative_prompt", ""},
                                {"width", 64},
                                {"height", 64},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    if (setup) {
        setup(request.params);
    }
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * images[0].channel);
    free_tavrin_images(images, count);
    return got;
}

// One image of the request `p` on `ctx`: the call succeeds with one image of the request's size and
// three channels (`context` joins the failure messages); its bytes, empty when there is none.
inline std::vector<uint8_t> draw_one(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t& p,
                                     const std::string& context = "") {
    tavrin_image_t* images = nullptr;
    int count = 0;
    EXPECT_TRUE(generate_image(ctx, &p, &images, &count)) << context;
    std::vector<uint8_t> out;
    EXPECT_EQ(count, 1);
    if (count >= 1) {
        EXPECT_EQ(images[0].width, static_cast<uint32_t>(p.width));
        EXPECT_EQ(images[0].height, static_cast<uint32_t>(p.height));
        EXPECT_EQ(images[0].channel, 3u);
        out.assign(images[0].data, images[0].data + size_t{images[0].width} * images[0].height * images[0].channel);
    }
    free_tavrin_images(images, count);
    return out;
}

// The float32 values of a reference array.
inline std::vector<float> floats(const refimg::NpyArray& a) {
    std::vector<float> v(a.data.size() / sizeof(float));
    std::memcpy(v.data(), a.data.data(), v.size() * sizeof(float));
    return v;
}

// The largest absolute difference between `got` and `want` over want's elements.
template <typename Values>
float max_abs_diff(const Values& got, const std::vector<float>& want) {
    float worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    return worst;
}

// A run through a real text path against the reference `npz` (latent, image, image_b of a prompt
// with one word changed): the sampler's final latent within `latent_bound` of its range (1e-3 by
// default) and the image within 40 dB; the reference of the changed prompt lies below `changed_below`
// dB from the run (40: farther than the bound, so the bound is not loose; 30 where the tiny model
// lets a word reach the image 10 dB past it), and the changed prompt's image `other` matches its own.
inline void expect_text_reference(const char* name, const tavrin::Tensor<float>& final_latent,
                                  const std::vector<uint8_t>& got, const std::vector<uint8_t>& other,
                                  const std::vector<uint8_t>& npz, float latent_bound = 1e-3f,
                                  double changed_below = 40.0) {
    refimg::NpyArray image, latent, image_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_b", image_b));
    ASSERT_EQ(got.size(), image.data.size());
    ASSERT_EQ(other.size(), image.data.size());
    const std::vector<float> want = floats(latent);
    ASSERT_EQ(final_latent.numel(), (int64_t)want.size());
    const float worst = max_abs_diff(final_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    const double changed = refimg::psnr(got, image_b.data);
    const double changed_own = refimg::psnr(other, image_b.data);
    std::printf(
        "%s: latent within %.3g of a range %.3g, image %.1f dB; changed prompt %.1f dB against the reference, "
        "%.1f dB against its own\n",
        name, worst, *hi - *lo, agreement, changed, changed_own);
    EXPECT_LT(worst, latent_bound * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(changed, changed_below);
    EXPECT_GE(changed_own, 40.0);
}

// The conditioner double of the LLM-conditioned forms: the same fixed context for every prompt,
// which the diffusers side receives as its prompt embeddings.
class FixedContext : public Conditioner {
public:
    explicit FixedContext(tavrin::Tensor<float> context) : context_(std::move(context)) {}
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override {
        TavrinCondition c;
        c.c_crossattn = context_;
        return c;
    }

private:
    tavrin::Tensor<float> context_;
};

}  // namespace tiny_reference
