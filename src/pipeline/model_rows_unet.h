// The UNet family's row (SD 1.x, SD 2.x, SDXL): what its tests build reduced networks with.
#pragma once

#include "conditioning/text_encoder_sizes.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

// Sizes of the UNet row that no stored shape shows. Published checkpoints use the defaults; reduced
// networks (tests) pass their own record to a row of their own built on build_unet_core.
struct UNetRowSizes {
    TextEncoderSizes text;       // CLIP tower sizes
    int unet_head_channels = 0;  // a fixed attention head width instead of the version's heads; 0: preset
};
// The UNet row: the CLIP conditioner (with the context's textual-inversion embeddings) on the te
// backend and the UNet under "model.diffusion_model" on the diffusion backend. Throws when a runner
// cannot use the stored weights.
void build_unet_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                     const UNetRowSizes& sizes = UNetRowSizes());

}  // namespace tavrin::model_builders
