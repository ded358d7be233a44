// The HiDream-O1 family's row, with the reduced sizes its tests use.
#pragma once

#include "pipeline/model_rows.h"

namespace tavrin::hidream_o1 {
struct HiDreamO1Config;
}

namespace tavrin::model_builders {

// The HiDream-O1 row with the published sizes, or `sizes` (a reduced network for tests). Throws,
// naming the weight, for files the network refuses, before the conditioner is made.
void build_hidream_o1_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                           const tavrin::hidream_o1::HiDreamO1Config* sizes);

}  // namespace tavrin::model_builders
