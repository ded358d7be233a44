// The tiny autoencoders: small convolutional stand-ins for a model's full autoencoder, used for
// previews or, when chosen, for all encoding and decoding.
//
// TinyImageAutoEncoder (TAESD layout, "taesd"): one network for every image family; the version
// sets the latent channels, a 2x2 folding of the latent (FLUX.2-style families, which also get
// group-normalised side paths in the blocks nearest the latent) and a 2x2 folding of the pixels
// (Qwen Image 2.1). TinyVideoAutoEncoder (TAEHV layout, "taehv"): a causal video autoencoder whose
// blocks see the previous frame (the whole activation shifted by one frame); the decoder grows
// time by m = 2^(temporal stages) and drops its first m - 1 frames, so T latent frames decode to
// m (T - 1) + 1 frames.
//
// Both take pixels in [0, 1] and return them unclamped (no pixel-range remap). Weights live under
// "tae" (tae.decoder.layers.0.weight, tae.decoder.3.conv.0.weight). Graph layout inside the video
// network: [W, H, C, T].
#pragma once

#include <array>
#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

// conv 3x3 -> ReLU -> conv -> ReLU -> conv, plus the input, then ReLU; with midblock_norm first a
// residual side path 1x1 conv (4x wider) -> group norm (4 groups) -> ReLU -> 1x1 conv.
class TAEBlock : public UnaryBlock {
public:
    TAEBlock(int64_t channels, bool midblock_norm);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    bool midblock_norm;
};

class TinyDecoder : public UnaryBlock {
public:
    TinyDecoder(int latent_channels, bool patched_latents, bool patched_pixels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TinyEncoder : public UnaryBlock {
public:
    TinyEncoder(int latent_channels, bool patched_latents, bool patched_pixels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    bool patched_pixels;
};

// The per-version layout of the tiny image autoencoder.
struct TAESDLayout {
    int latent_channels = 4;       // before any 2x2 folding
    bool patched_latents = false;  // FLUX.2-style: 4 * latent_channels at 1/16 size
    bool patched_pixels = false;   // Qwen Image 2.1: 4 image channels folded 2x2

    static TAESDLayout for_version(int version);
};

class TinyImageAutoEncoder : public VAE {
public:
    TinyImageAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, bool decode_only,
                         int version, std::shared_ptr<DeviceResidencyManager> weight_manager);

    std::string get_desc() override { return "taesd"; }
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return layout.latent_channels; }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        return moments;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    TAESDLayout layout;
    bool decode_only;
    bool init_ok = false;  // false when a stored weight cannot be used (logged)

private:
    std::shared_ptr<GGMLBlock> tree;  // "decoder.layers" and, unless decode_only, "encoder.layers"
};

// The per-version layout of the tiny video autoencoder.
struct TAEHVLayout {
    int latent_channels = 16;
    int patch_size = 1;
    std::array<bool, 3> encoder_time_downscale = {true, true, false};
    std::array<bool, 3> decoder_time_upscale = {false, true, true};

    static TAEHVLayout for_version(int version);
    int time_upscale() const;    // m
    int time_downscale() const;  // n
};

class TinyVideoAutoEncoder : public VAE {
public:
    // A stored tensor whose name contains decoder_prefix + ".3.conv.6.weight" selects the wide
    // decoder (widths 1024, 512, 256, 64 with grouped convolutions).
    TinyVideoAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         const std::string& decoder_prefix, bool decode_only, int version,
                         std::shared_ptr<DeviceResidencyManager> weight_manager);

    std::string get_desc() override { return "taehv"; }
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::DECODE && !five_frame_chunks();
    }
    int temporal_output_scale(VAETemporalDirection) override { return layout.time_upscale(); }
    int get_encoder_output_channels(int) override { return layout.latent_channels; }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        return moments;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    TAEHVLayout layout;
    bool decode_only;
    bool wide_decoder = false;
    bool init_ok = false;

private:
    // The video versions hand over [W, H, T, C]; the network runs on [W, H, C, T].
    bool video_layout() const;
    // Latent frames come in chunks of 5 for 17 video frames (MiniMax-H3): decoded and encoded chunk by
    // chunk, never temporally tiled.
    bool five_frame_chunks() const;
    std::shared_ptr<GGMLBlock> tree;  // "decoder" and, unless decode_only, "encoder"
};
