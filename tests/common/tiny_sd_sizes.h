// The sizes of the tiny random-weight SD 1.x / 2.x / SDXL models (tools/models/make_sd_models.py,
// tiny) that no stored shape shows: CLIP widths, layers and heads, the UNet's attention head width
// and the KL autoencoder's encoder widths. Whatever loads those models installs rows built with
// these sizes.
#pragma once

#include <memory>
#include <string>

#include "conditioning/text_encoder_sizes.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_unet.h"

namespace tiny_sd {

inline CLIPTextConfig clip_config(CLIPTextVariant variant, int hidden, int layers, bool gelu) {
    CLIPTextConfig c = CLIPTextConfig::for_variant(variant);
    c.hidden_size = hidden;
    c.intermediate_size = 4 * hidden;
    c.n_head = 4;
    c.n_layer = layers;
    c.projection_dim = hidden;
    c.use_gelu = gelu;
    return c;
}

// The UNet row's sizes of `model` ("sd1", "sd2" or "sdxl"): CLIP towers and UNet head widths.
inline tavrin::model_builders::UNetRowSizes unet_sizes(const std::string& model) {
    tavrin::model_builders::UNetRowSizes s;
    s.text.clip[ViT_L_14] = clip_config(ViT_L_14, 32, 12, false);
    // OpenCLIP-H keeps its 24th layer in the file; the default clip skip drops it as diffusers does.
    s.text.clip[ViT_H_14] = clip_config(ViT_H_14, 48, 24, true);
    s.text.clip[ViT_bigG_14] = clip_config(ViT_bigG_14, 64, 32, true);
    if (model != "sd1") {
        s.unet_head_channels = 8;  // SD 2.x heads 4/4/8/8, SDXL 4/8/8 over channels 32/64
    }
    return s;
}

// The KL autoencoder row at widths 32/32/64/64 (the decoder's are read from the weights, the
// encoder's not).
inline std::shared_ptr<VAE> build_kl_autoencoder(const tavrin::model_builders::Context& ctx,
                                                 const tavrin::model_builders::AutoencoderArgs& args) {
    AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
    config.ch = 32;
    config.ch_mult = {1, 1, 2, 2};
    return tavrin::model_builders::build_kl_autoencoder(ctx, args, &config);
}

}  // namespace tiny_sd
