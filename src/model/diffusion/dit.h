// Patch tokens of diffusion transformers: image latents [W, H, C, N] and video latents
// [W, H, T, C * N] become token sequences [C * P, tokens, N] and back. Pure reshapes and
// permutes, no arithmetic; each unpatchify is the exact inverse of the patchify with the same
// arguments.
//
// Tokens run row by row, column fastest (iw + w * ih, video + w * h * it). Inside a patch the
// position index is k = kw + pw * kh (+ pw * ph * kt), P = ph * pw (* pt) positions per channel.
// channels_first puts value k + P * c at its place in the token (each channel's patch together);
// otherwise c + C * k (all channels of one patch position together). Checkpoints of different
// families flatten patches differently.
#pragma once

#include <cstdint>

#include "ggml.h"

// x [W, H, C, N] -> [C * ph * pw, h * w, N]; W and H must be multiples of pw and ph.
ggml_tensor* dit_patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool channels_first);
// x [C * ph * pw, h * w, N] -> [w * pw, h * ph, C, N].
ggml_tensor* dit_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                            bool channels_first);

// x [W, H, T, C * N] -> [C * pt * ph * pw, t * h * w, N, 1].
ggml_tensor* dit_patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N, bool channels_first);
// x [C * pt * ph * pw, t * h * w, N] -> [w * pw, h * ph, t * pt, C * N].
ggml_tensor* dit_unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                               int pw, bool channels_first);
