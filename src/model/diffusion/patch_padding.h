// The padding of a latent to whole patches before a patch embedding: the transformers that cut
// their latent into p x p patches (Qwen-Image, Krea2, ...) take any size and pad its two spatial
// dimensions at their ends, wrapping on the axes the runner treats as circular.
#pragma once

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_runner.h"
#include "ggml.h"

namespace tavrin {

// x [W, H, ...] -> [W padded to a multiple of p, H padded likewise, ...]; x itself when both are
// whole patches already.
inline ggml_tensor* pad_to_patch(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    const int pw = (int)((p - x->ne[0] % p) % p), ph = (int)((p - x->ne[1] % p) % p);
    if (pw == 0 && ph == 0) {
        return x;
    }
    return ggml_ext_pad(ctx->ctx, x, pw, ph, 0, 0, ctx->circular_x, ctx->circular_y);
}

}  // namespace tavrin
