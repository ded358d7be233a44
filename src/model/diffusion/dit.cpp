/*
 * Turns latents into patch token sequences and back through chains of reshapes and axis swaps. A
 * ggml tensor has four dimensions, so the video versions split off one patch axis at a time, move
 * it beside the ones already gathered and merge before the next split. An unpatchify walks the
 * steps of its patchify backwards and needs the same patch sizes and channels_first. Permuted
 * tensors are made contiguous first because ggml_reshape refuses them otherwise.
 */
#include "model/diffusion/dit.h"

#include "core/graph/ggml_extend.h"

// The patch sizes come as pw, ph here but as ph, pw in dit_unpatchify. Both are int, so a mix-up
// compiles and goes unnoticed while patches are square.
ggml_tensor* dit_patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool channels_first) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t h = H / ph, w = W / pw;
    GGML_ASSERT(h * ph == H && w * pw == W);
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), pw, w, ph, h * C * N);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [pw, ph, w, h * C * N]
    // With W = H = 4 and 2 x 2 patches, w = h = 2 and P = 4: the value at column 3, row 0 has kw =
    // 1, kh = 0 and lands at position 1 of token 1.
    x = ggml_reshape_4d(ctx, x, (int64_t)ph * pw, w * h, C, N);
    x = channels_first ? ggml_permute(ctx, x, 0, 2, 1, 3)             // [P, C, tokens, N]
                       : ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3);  // [C, P, tokens, N]
    x = ggml_cont(ctx, x);
    return ggml_reshape_3d(ctx, x, C * ph * pw, w * h, N);
}

ggml_tensor* dit_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                            bool channels_first) {
    const int64_t P = (int64_t)ph * pw;
    const int64_t C = x->ne[0] / ph / pw;
    const int64_t N = x->ne[2];
    GGML_ASSERT(C * ph * pw == x->ne[0]);
    x = ggml_ext_cont(ctx, x);
    if (channels_first) {
        x = ggml_permute(ctx, ggml_reshape_4d(ctx, x, P, C, h * w, N), 0, 2, 1, 3);
    } else {
        // ggml_permute names the target place of each source axis, ggml_ext_torch_permute the
        // source of each target axis, so the same 2, 0, 1, 3 that put C first in dit_patchify
        // undoes it here.
        x = ggml_permute(ctx, ggml_reshape_4d(ctx, x, C, P, h * w, N), 2, 0, 1, 3);
    }
    x = ggml_cont(ctx, x);  // [P, tokens, C, N]
    x = ggml_reshape_4d(ctx, x, pw, ph, w, h * C * N);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [pw, w, ph, h * C * N]
    return ggml_reshape_4d(ctx, x, w * pw, h * ph, C, N);
}

ggml_tensor* dit_patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N,
                             bool channels_first) {
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    // Channels and batch share the last axis, so N has to be passed in: 32 entries with N = 2 give
    // C = 16.
    const int64_t C = x->ne[3] / N;
    GGML_ASSERT(C * N == x->ne[3]);
    const int64_t t_len = T / pt, h_len = H / ph, w_len = W / pw;
    GGML_ASSERT(t_len * pt == T && h_len * ph == H && w_len * pw == W);
    auto swap12 = [&](ggml_tensor* t) { return ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, t, 0, 2, 1, 3)); };

    x = swap12(ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W, H, pt, t_len * C * N));         // [W, pt, H, ...]
    x = swap12(ggml_reshape_4d(ctx, x, W, pt, ph, h_len * t_len * C * N));                    // [W, ph, pt, ...]
    x = swap12(ggml_reshape_4d(ctx, x, pw, w_len, (int64_t)ph * pt, h_len * t_len * C * N));  // [pw, ph*pt, w, ...]
    const int64_t P = (int64_t)pt * ph * pw, tokens = t_len * h_len * w_len;
    x = ggml_reshape_4d(ctx, x, P, tokens, C, N);
    x = channels_first ? ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3)   // [P, C, tokens, N]
                       : ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3);  // [C, P, tokens, N]
    x = ggml_ext_cont(ctx, x);
    return ggml_reshape_4d(ctx, x, C * P, tokens, N, 1);
}

ggml_tensor* dit_unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                               int pw, bool channels_first) {
    const int64_t P = (int64_t)pt * ph * pw;
    const int64_t C = x->ne[0] / pt / ph / pw;
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t N = x->ne[2];
    const int64_t tokens = t * h * w;
    auto swap12 = [&](ggml_tensor* v) { return ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, v, 0, 2, 1, 3)); };

    x = ggml_ext_cont(ctx, x);
    if (channels_first) {
        x = ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, x, P, C, tokens, N), 0, 2, 1, 3);
    } else {
        x = ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, x, C, P, tokens, N), 1, 2, 0, 3);
    }
    x = ggml_ext_cont(ctx, x);                                                    // [P, tokens, C, N]
    x = swap12(ggml_reshape_4d(ctx, x, pw, (int64_t)ph * pt, w, t * h * C * N));  // [pw, w, ph*pt, ...]
    x = swap12(ggml_reshape_4d(ctx, x, w * pw, ph, pt, h * t * C * N));           // [w*pw, pt, ph, ...]
    x = swap12(ggml_reshape_4d(ctx, x, w * pw, pt, h * ph, t * C * N));           // [w*pw, h*ph, pt, ...]
    return ggml_reshape_4d(ctx, x, w * pw, h * ph, t * pt, C * N);
}
