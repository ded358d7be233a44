// The MOSS-Image family's row: the networks its tests build without the conditioner.
#pragma once

#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

// The networks of the MOSS-Image row without the conditioner: the transformer under
// "model.diffusion_model" and, when the catalog holds weights under
// "model.high_noise_diffusion_model.", a second one configured from those. Throws, naming the
// weight, for a checkpoint either refuses.
void build_moss_image_networks(const Context& ctx, CoreRunners& out);

}  // namespace tavrin::model_builders
