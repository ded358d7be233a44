// The placeholder autoencoder of pixel-space models: no weights, and a compute that returns its
// input, so the common flows reduce to the pixel-range mapping ([0, 1] to [-1, 1] on encode, back
// and clamped on decode). Spatial tiling still works (tiles are copied and blended).
#pragma once

#include <memory>
#include <string>

#include "model/vae/vae.h"

class FakeVAE : public VAE {
public:
    FakeVAE(int version, ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> weight_manager)
        : VAE(version, backend, "", std::move(weight_manager)) {}

    std::string get_desc() override { return "fake_vae"; }
    tavrin::Tensor<float> _compute(int, const tavrin::Tensor<float>& z, bool) override { return z; }
    int get_encoder_output_channels(int input_channels) override { return input_channels; }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        return moments;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
};
