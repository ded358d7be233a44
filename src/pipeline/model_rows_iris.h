// The Iris-3B family's row, with the reduced sizes its tests use.
#pragma once

#include "pipeline/model_rows.h"

namespace tavrin::iris {
struct IrisConfig;
}

namespace tavrin::model_builders {

// The Iris-3B row: the network under "model.diffusion_model" on the diffusion backend, strictly
// detected from the stored shapes or built from `sizes` (a reduced record for tests), then the LLM
// conditioner on the te backend. Throws, naming the reason, for weights the network refuses (before
// the text encoder is made) or an encoder whose features the network cannot take.
void build_iris_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const tavrin::iris::IrisConfig* sizes);

}  // namespace tavrin::model_builders
