// Links into the server program and the test that drives it, so both load the tiny random-weight
// SDXL model of tests/fixtures/sd_reference (tools/models/make_sd_models.py, tiny). Its CLIP towers,
// attention heads and encoder widths are sizes no stored shape shows, so the SDXL row and the KL
// autoencoder row are replaced before main() runs, the way the reference-image tests do it. SDXL is
// recognised from the weight names, so no version override is needed.
#include "conditioning/text_encoder_sizes.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_rows.h"

namespace {

namespace mb = tavrin::model_builders;

CLIPTextConfig clip_config(CLIPTextVariant variant, int hidden, int layers, bool gelu) {
    CLIPTextConfig c = CLIPTextConfig::for_variant(variant);
    c.hidden_size = hidden;
    c.intermediate_size = 4 * hidden;
    c.n_head = 4;
    c.n_layer = layers;
    c.projection_dim = hidden;
    c.use_gelu = gelu;
    return c;
}

struct TinySdxlRows {
    TinySdxlRows() {
        mb::UNetRowSizes sizes;
        sizes.text.clip[ViT_L_14] = clip_config(ViT_L_14, 32, 12, false);
        sizes.text.clip[ViT_bigG_14] = clip_config(ViT_bigG_14, 64, 32, true);
        sizes.unet_head_channels = 8;  // heads 4/8/8 over channels 32/64
        mb::set_core_builder(VERSION_SDXL, [sizes](const mb::Context& ctx, TokenizerConfig& tok, mb::CoreRunners& out) {
            mb::build_unet_core(ctx, tok, out, sizes);
        });
        // Encoder widths 32/32/64/64 (the decoder's are read from the weights).
        mb::set_vae_builder(mb::AutoencoderKind::kl, [](const mb::Context& ctx, const mb::AutoencoderArgs& args) {
            AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
            config.ch = 32;
            config.ch_mult = {1, 1, 2, 2};
            return mb::build_kl_autoencoder(ctx, args, &config);
        });
    }
};

const TinySdxlRows installed;

}  // namespace
