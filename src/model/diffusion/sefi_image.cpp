/*
 * Turns two scalar timesteps into one conditioning vector: each becomes sinusoidal features,
 * passes through its own small MLP to half the width, and the two halves are joined along the
 * channel axis.
 */
#include "model/diffusion/sefi_image.h"

#include "core/graph/ggml_extend.h"

namespace tavrin::sefi_image {

SefiTimestepEmbedding::SefiTimestepEmbedding(int64_t in_dim, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_dim, out_dim, false);
    blocks["linear_2"] = std::make_shared<Linear>(out_dim, out_dim, false);
}

ggml_tensor* SefiTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = std::static_pointer_cast<Linear>(blocks["linear_1"])->forward(ctx, x);
    // The SiLU overwrites linear_1's output in place, which works because no other node here reads
    // it.
    return std::static_pointer_cast<Linear>(blocks["linear_2"])->forward(ctx, ggml_silu_inplace(ctx->ctx, x));
}

SefiDualTimestepEmbeddings::SefiDualTimestepEmbeddings(int64_t frequency_dim, int64_t embedding_dim)
    : frequency_dim(frequency_dim) {
    // An odd width would lose a channel to the integer halving below: 7 would give two halves of 3
    // and a vector of 6.
    GGML_ASSERT(embedding_dim % 2 == 0);
    blocks["semantic_embedder"] = std::make_shared<SefiTimestepEmbedding>(frequency_dim, embedding_dim / 2);
    blocks["texture_embedder"] = std::make_shared<SefiTimestepEmbedding>(frequency_dim, embedding_dim / 2);
}

ggml_tensor* SefiDualTimestepEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* t_semantic,
                                                 ggml_tensor* t_texture) {
    ggml_context* c = ctx->ctx;
    // F32 [frequency_dim, 1] each, the timesteps unscaled.
    ggml_tensor* e_s = ggml_ext_timestep_embedding(c, t_semantic, (int)frequency_dim, 10000, 1.0f);
    // Both embeddings use the same frequency_dim, the input width each MLP was built with.
    ggml_tensor* e_t = ggml_ext_timestep_embedding(c, t_texture, (int)frequency_dim, 10000, 1.0f);
    ggml_tensor* s = std::static_pointer_cast<UnaryBlock>(blocks["semantic_embedder"])->forward(ctx, e_s);
    ggml_tensor* t = std::static_pointer_cast<UnaryBlock>(blocks["texture_embedder"])->forward(ctx, e_t);
    return ggml_concat(c, s, t, 0);  // [embedding_dim, 1], semantic half first
}

}  // namespace tavrin::sefi_image
