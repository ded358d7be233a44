// The Anima family's row, with the reduced widths its tests use.
#pragma once

#include "pipeline/model_rows.h"

namespace tavrin::anima {
struct AnimaConfig;
}

namespace tavrin::model_builders {

// The Anima row with the published widths, or `params` (a reduced network for tests). Throws, naming
// the weight, for files the network refuses, and for a language model of another width.
void build_anima_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                      const tavrin::anima::AnimaConfig* params);

}  // namespace tavrin::model_builders
