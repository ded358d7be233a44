// The family rows this build carries, one file per network family (model_rows_<family>.cpp). Each
// installer fills the rows of its versions in the registry tables of model_builders.cpp; it runs
// once, while the registry is created, so it writes the tables directly and takes no lock.
#pragma once

#include <array>

#include "pipeline/model_builders.h"

namespace tavrin::model_builders {

using CoreRows = std::array<CoreBuilder, VERSION_COUNT>;
using AutoencoderRows = std::array<VAEBuilder, static_cast<size_t>(AutoencoderKind::count)>;

// SD 1.x, SD 2.x and SDXL: CLIP conditioners and the UNet; the KL, tiny and pixel-space autoencoders.
void install_unet_rows(CoreRows& core, AutoencoderRows& vae);
// SD3: the CLIP-L/CLIP-G/T5 conditioner and the MMDiT.
void install_mmdit_rows(CoreRows& core);

}  // namespace tavrin::model_builders
