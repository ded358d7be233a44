// Helpers of the tests that draw images with the tiny random-weight models of tools/models and
// compare them with diffusers' pipelines: the request cases of tools/models/make_tiny_references.py
// and an autoencoder that keeps the sampler's final latent.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "model/vae/auto_encoder_kl.h"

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

}  // namespace tiny_reference
