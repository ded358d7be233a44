// SeFi-Image's timestep embedding: the model is denoised with two timesteps per step, one for the
// semantic and one for the texture part of its schedule. Each is embedded unscaled (time factor
// 1) by its own bias-free two-layer MLP to half the model width; the semantic half comes first in
// the conditioning vector that replaces Flux's "time_in".
#pragma once

#include <cstdint>

#include "model/common/block.h"
#include "model/common/ggml_block.h"

namespace tavrin::sefi_image {

// "linear_1" (no bias), SiLU, "linear_2" (no bias).
class SefiTimestepEmbedding : public UnaryBlock {
public:
    SefiTimestepEmbedding(int64_t in_dim, int64_t out_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "semantic_embedder" and "texture_embedder", each (frequency_dim, embedding_dim / 2). The width
// must be even (the Flux configuration check refuses an odd one before any block is made).
class SefiDualTimestepEmbeddings : public GGMLBlock {
public:
    SefiDualTimestepEmbeddings(int64_t frequency_dim, int64_t embedding_dim);
    // t_semantic [1], t_texture [1] -> [embedding_dim, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t_semantic, ggml_tensor* t_texture);

    int64_t frequency_dim;
};

}  // namespace tavrin::sefi_image
