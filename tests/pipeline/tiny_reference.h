// Helpers of the tests that draw images with the tiny random-weight models of tools/models and
// compare them with diffusers' pipelines: the request cases of tools/models/make_tiny_references.py
// an autoencoder that keeps the sampler's final latent and a conditioner that gives a fixed context.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/vae/auto_encoder_kl.h"
#include "reference_images.h"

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
