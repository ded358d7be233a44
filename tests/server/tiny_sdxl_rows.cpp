// Links into the server program and the test that drives it, so both load the tiny random-weight
// SDXL model of tests/fixtures/sd_reference (tools/models/make_sd_models.py, tiny). Its CLIP towers,
// attention heads and encoder widths are sizes no stored shape shows, so the SDXL row and the KL
// autoencoder row are replaced before main() runs, the way the reference-image tests do it. SDXL is
// recognised from the weight names, so no version override is needed.
#include "common/tiny_sd_sizes.h"
#include "pipeline/model_rows_unet.h"

namespace {

namespace mb = tavrin::model_builders;

struct TinySdxlRows {
    TinySdxlRows() {
        const mb::UNetRowSizes sizes = tiny_sd::unet_sizes("sdxl");
        mb::set_core_builder(VERSION_SDXL, [sizes](const mb::Context& ctx, TokenizerConfig& tok, mb::CoreRunners& out) {
            mb::build_unet_core(ctx, tok, out, sizes);
        });
        mb::set_vae_builder(mb::AutoencoderKind::kl, tiny_sd::build_kl_autoencoder);
    }
};

const TinySdxlRows installed;

}  // namespace
