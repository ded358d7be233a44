// Patch tokens: the index map of every value, the inverse, and the size checks.
#include "model/diffusion/dit.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/expect_abort.h"
#include "common/graph_harness.h"

using test::GraphHarness;

namespace {

// Each value equals its own flat index, so an output element names the input position it came
// from. The tests stay at 576 values or fewer, which float holds exactly.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)i;
    }
    return v;
}

}  // namespace

TEST(Patchify, ImageTokensHoldTheirPatches) {
    // [4, 4, 1, 1] holding 0..15, patch 2: token 0 holds 0, 1, 4, 5 and token 1 holds 2, 3, 6, 7.
    for (bool channels_first : {false, true}) {
        // With one channel both formulas used further down, c + C * k and k + P * c, reduce to k,
        // so the two flags must give the same tokens.
        GraphHarness h;
        const auto got = h.compute(dit_patchify(h.ctx(), h.input(iota(16), 4, 4, 1, 1), 2, 2, channels_first));
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 8), (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7}));
    }
}

TEST(Patchify, ValueOrderFollowsTheFlagIn2dAnd3d) {
    // Every element lands at [index by the flag, token, n]; with C = 3 the two orders differ.
    const int64_t W = 6, H = 4, T = 4, C = 3, N = 2;
    // Patch height and width differ, so swapping them anywhere changes the result instead of going
    // unnoticed.
    const int pt = 2, ph = 2, pw = 3;
    for (bool video : {false, true}) {
        for (bool channels_first : {false, true}) {
            const int64_t t = video ? T / pt : 1, h = H / ph, w = W / pw;
            const int64_t P = (int64_t)(video ? pt : 1) * ph * pw;
            GraphHarness g;
            // A ggml tensor has four axes, so video folds channels and batch into the last one as
            // C * N, and N must be passed separately to split them again.
            ggml_tensor* x =
                video ? g.input(iota(W * H * T * C * N), W, H, T, C * N) : g.input(iota(W * H * C * N), W, H, C, N);
            ggml_tensor* tokens = video ? dit_patchify_3d(g.ctx(), x, pt, ph, pw, N, channels_first)
                                        : dit_patchify(g.ctx(), x, pw, ph, channels_first);
            // These are assertions because the loops below index the flat result by the same
            // sizes.
            ASSERT_EQ(tokens->ne[0], C * P);
            ASSERT_EQ(tokens->ne[1], t * h * w);
            ASSERT_EQ(tokens->ne[2], N);
            const auto got = g.compute(tokens);
            for (int64_t n = 0; n < N; ++n)
                for (int64_t c = 0; c < C; ++c)
                    for (int64_t iz = 0; iz < (video ? T : 1); ++iz)
                        for (int64_t iy = 0; iy < H; ++iy)
                            for (int64_t ix = 0; ix < W; ++ix) {
                                const int64_t kt = video ? iz % pt : 0, it = video ? iz / pt : 0;
                                // k is the position inside the patch, width fastest, then height,
                                // then time. For an image with ix = 4, iy = 1, c = 2: k = 1 + 3 *
                                // 1 = 4 and token = 1, so value is 4 + 6 * 2 = 16 with channels
                                // first and 2 + 3 * 4 = 14 otherwise.
                                const int64_t k = ix % pw + pw * (iy % ph) + (int64_t)pw * ph * kt;
                                const int64_t token = ix / pw + w * (iy / ph) + w * h * it;
                                const int64_t value = channels_first ? k + P * c : c + C * k;
                                // element index in the latent: video [W, H, T, C * N], image [W, H, C, N]
                                const int64_t src = video ? (((n * C + c) * T + iz) * H + iy) * W + ix
                                                          : ((n * C + c) * H + iy) * W + ix;
                                ASSERT_EQ(got[(n * t * h * w + token) * C * P + value], (float)src)
                                    << "video " << video << " channels_first " << channels_first;
                            }
        }
    }
}

TEST(Patchify, UnpatchifyInvertsPatchify) {
    struct Case {
        bool video;
        int64_t W, H, T, C, N;
        int pt, ph, pw;
    };
    for (Case c : {Case{false, 6, 4, 1, 3, 2, 1, 2, 3}, Case{false, 8, 8, 1, 4, 1, 1, 4, 4},
                   Case{true, 6, 4, 6, 2, 2, 3, 2, 2}, Case{true, 4, 6, 3, 3, 1, 1, 3, 2}}) {
        for (bool channels_first : {false, true}) {
            // Image cases set T to 1, so one product gives the element count for both kinds.
            const int64_t n = c.W * c.H * c.T * c.C * c.N;
            GraphHarness g;
            ggml_tensor* x =
                c.video ? g.input(iota(n), c.W, c.H, c.T, c.C * c.N) : g.input(iota(n), c.W, c.H, c.C, c.N);
            // The argument order differs between the image calls: patchify takes the patch width
            // first, unpatchify takes height first.
            ggml_tensor* back =
                c.video ? dit_unpatchify_3d(g.ctx(), dit_patchify_3d(g.ctx(), x, c.pt, c.ph, c.pw, c.N, channels_first),
                                            c.T / c.pt, c.H / c.ph, c.W / c.pw, c.pt, c.ph, c.pw, channels_first)
                        : dit_unpatchify(g.ctx(), dit_patchify(g.ctx(), x, c.pw, c.ph, channels_first), c.H / c.ph,
                                         c.W / c.pw, c.ph, c.pw, channels_first);
            // The shape is compared separately because the flat values could match under a
            // different shape.
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(back->ne[i], x->ne[i]);
            }
            EXPECT_EQ(g.compute(back), iota(n)) << "video " << c.video << " channels_first " << channels_first;
        }
    }
}

TEST(Patchify, SizesThatDoNotDivideAbort) {
    GraphHarness g;
    // Only the width fails here: 5 / 2 = 2 patches cover 4 columns, while the height 4 divides
    // evenly.
    ggml_tensor* x = g.input(iota(20), 5, 4, 1, 1);
    test::expect_ggml_abort([&] { dit_patchify(g.ctx(), x, 2, 2, false); }, "h * ph == H && w * pw == W");
    // Two tokens fit the 1 x 2 grid, but 5 values per token are not a whole number of 2 * 2
    // patches: 5 / 4 gives C = 1, and 1 * 4 is not 5.
    ggml_tensor* tokens = g.input(iota(10), 5, 2, 1, 1);
    test::expect_ggml_abort([&] { dit_unpatchify(g.ctx(), tokens, 1, 2, 2, 2, false); }, "C * ph * pw == x->ne[0]");
    ggml_tensor* video = g.input(iota(60), 5, 4, 3, 1);
    test::expect_ggml_abort([&] { dit_patchify_3d(g.ctx(), video, 1, 2, 2, 1, false); },
                            "t_len * pt == T && h_len * ph == H && w_len * pw == W");
}
