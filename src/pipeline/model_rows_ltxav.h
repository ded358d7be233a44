// The LTX audio-video family's row (version 33), with the reduced text stack its tests use.
#pragma once

#include "conditioning/ltxav_text_projection.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

// The LTX audio-video row: the transformer under "model.diffusion_model" on the diffusion backend,
// then the conditioner on the te backend (`sizes`: a reduced text stack for tests; null: the
// published one). Throws, naming the reason, for a transformer it refuses (before the encoder is
// made), a conditioner that cannot be built, or a conditioner whose contexts the network cannot take.
void build_ltxav_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const LTXAVTextSizes* sizes);

}  // namespace tavrin::model_builders
