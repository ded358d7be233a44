// Rotary tables against NumPy (tests/fixtures/model/rope.safetensors), position-id generators
// against their closed forms, and circular regions.
#include "model/common/rope.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "common/expect_abort.h"
#include "common/fixture_file.h"
#include "common/graph_harness.h"

using test::FixtureFile;
using test::GraphHarness;

namespace {

// Exercises rotary position embeddings in stages: generators turn image, text and video sizes into
// rows of axis ids, embed_nd turns such rows into cos/sin tables, and apply_rope or
// apply_circular_regions works on the tables. Tables and rotated tensors are compared with stored
// arrays from one fixture file, opened on first use and kept for the rest of the run; generated
// ids are compared with literal rows. Where a Positions object is passed to the image generator,
// its token_count must already hold the number of tokens ahead of the image, because the recorded
// region begins there.
const FixtureFile& fixtures() {
    static const FixtureFile file("model/rope.safetensors");
    return file;
}

// The fixture stores the ids flat with ne[0] axes per row, so row r is the slice [r * axes, (r +
// 1) * axes): with 3 axes, row 2 takes values 6 to 8. ne[0] must not be zero, since it divides the
// value count.
tavrin::rope::Ids ids_from(const test::FixtureTensor& t) {
    const size_t axes = (size_t)t.ne[0];
    tavrin::rope::Ids ids(t.values.size() / axes);
    for (size_t r = 0; r < ids.size(); ++r) {
        ids[r].assign(t.values.begin() + (ptrdiff_t)(r * axes), t.values.begin() + (ptrdiff_t)((r + 1) * axes));
    }
    return ids;
}

}  // namespace

TEST(RopeTable, AxisFrequencies) {
    std::vector<tavrin::rope::Frequency> records;
    // A width w gives w / 2 records, so 16, 56 and 56 give 8 + 28 + 28 = 64, and the axes start at
    // records 0, 8 and 36. The first frequency of an axis is theta^0 = 1, which is why those three
    // can be compared exactly.
    tavrin::rope::embed_nd({{0, 0, 0}}, 1, {10000.0f}, {16, 56, 56}, 0, &records);
    ASSERT_EQ(records.size(), 64u);
    EXPECT_EQ(records[0].omega, 1.0f);
    EXPECT_EQ(records[8].omega, 1.0f);
    EXPECT_EQ(records[36].omega, 1.0f);
    EXPECT_EQ(records[36].axis, 2u);
    // Second of the 8 pairs of axis 0: exponent -2 / 16, about 0.316. It is not exact in a float,
    // hence the tolerance.
    EXPECT_NEAR(records[1].omega, std::pow(10000.0, -1.0 / 8), 1e-7);

    // Frequencies come one per pair of columns, so widths 1 and 0 give none, while a negative
    // width throws instead of passing for an empty axis.
    EXPECT_EQ(tavrin::rope::axis_frequencies(2, 10000.0f), std::vector<float>{1.0f});
    EXPECT_TRUE(tavrin::rope::axis_frequencies(1, 10000.0f).empty());
    EXPECT_TRUE(tavrin::rope::axis_frequencies(0, 10000.0f).empty());
    EXPECT_THROW(tavrin::rope::axis_frequencies(-2, 10000.0f), std::length_error);
    // width 0 adds no columns
    EXPECT_EQ(tavrin::rope::embed_nd({{1, 2}}, 1, {}, {0, 4}).size(), 8u);
    // no batch items: an empty table, not a division by zero
    EXPECT_TRUE(tavrin::rope::embed_nd({{1, 2}}, 0, {}, {2, 2}).empty());
}

TEST(RopeTable, MatchesNumPyInBothLayouts) {
    const auto& f = fixtures();
    const tavrin::rope::Ids ids = ids_from(f.get("table.ids"));
    for (int layout : {0, 1}) {
        const auto want = f.get(layout == 0 ? "table.layout0" : "table.layout1").values;
        const auto got = tavrin::rope::embed_nd(ids, 2, {10000.0f, 500.0f}, {4, 6, 6}, layout);
        // A wrong length ends the test here, before the element-wise difference.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(test::max_abs_diff(got, want), 2e-5) << "layout " << layout;
    }
}

// Given the CPU backend the rotation is one fused node; without a backend it is composed from
// ggml operations (what a remote or split placement gets). Both against NumPy.
TEST(RopeTable, ApplyRotatesPairsOrHalves) {
    const auto& f = fixtures();
    const auto x = f.get("apply.x");  // [d, H, L, N]
    const auto pe = f.get("apply.pe");
    for (bool fused : {true, false}) {
        for (bool interleaved : {true, false}) {
            GraphHarness h;
            ggml_tensor* xt = h.input(x.values, x.ne[0], x.ne[1], x.ne[2], x.ne[3]);
            // One 2 x 2 matrix per channel pair and position, with no batch dimension: the batch
            // items share the same rotations.
            ggml_tensor* pet = h.input(pe.values, 2, 2, x.ne[0] / 2, x.ne[2]);
            ggml_tensor* out = tavrin::rope::apply_rope(fused ? h.backend() : nullptr, h.ctx(), xt, pet, interleaved);
            // Without this check both passes of the loop could take the same path and the numbers
            // would still agree.
            EXPECT_EQ(out->op == GGML_OP_CUSTOM, fused);
            // Input [d, H, L, N] comes out as [d, L, H * N]: tokens move next to the channels, and
            // heads and batch items fold into one dimension.
            EXPECT_EQ(out->ne[0], x.ne[0]);
            EXPECT_EQ(out->ne[1], x.ne[2]);
            EXPECT_EQ(out->ne[2], x.ne[1] * x.ne[3]);
            const auto want = f.get(interleaved ? "apply.interleaved" : "apply.halves").values;
            EXPECT_LT(test::max_abs_diff(h.compute(out), want), 1e-5)
                << "interleaved " << interleaved << " fused " << fused;
        }
    }
    // One item at a time (the interleaved pairs take a form of their own for a single item): item n
    // is the n-th block of heads of the batched result.
    const size_t item = (size_t)(x.ne[0] * x.ne[1] * x.ne[2]);
    const auto want = f.get("apply.interleaved").values;
    for (int64_t n = 0; n < x.ne[3]; ++n) {
        GraphHarness h;
        // The batch is the outermost dimension on both sides, so an item starts at n * item in the
        // input and in the expected output alike, although heads and tokens are swapped inside it.
        const std::vector<float> xn(x.values.begin() + (long)(n * item), x.values.begin() + (long)((n + 1) * item));
        ggml_tensor* xt = h.input(xn, x.ne[0], x.ne[1], x.ne[2], 1);
        ggml_tensor* pet = h.input(pe.values, 2, 2, x.ne[0] / 2, x.ne[2]);
        ggml_tensor* out = tavrin::rope::apply_rope(nullptr, h.ctx(), xt, pet, true);
        EXPECT_EQ(out->ne[2], x.ne[1]);
        const std::vector<float> wn(want.begin() + (long)(n * item), want.begin() + (long)((n + 1) * item));
        EXPECT_LT(test::max_abs_diff(h.compute(out), wn), 1e-5) << "item " << n;
    }
}

// diffusers' Flux tables (FluxPosEmbed) and its apply_rotary_emb on random queries. The fused node
// and the composition differ by at most a unit in the last place of the pair's scale: the fused
// node rounds one product fewer, which shows where the two terms nearly cancel.
TEST(RopeTable, FusedAndComposedMatchDiffusersFluxRope) {
    const auto& f = fixtures();
    const auto x = f.get("flux.x");  // [128, 2, 24, 1]
    const auto pe = f.get("flux.pe");
    const auto want = f.get("flux.out").values;
    // Indexed by the bool: results[0] is the composed run, results[1] the fused one.
    std::vector<float> results[2];
    for (bool fused : {true, false}) {
        GraphHarness h;
        ggml_tensor* xt = h.input(x.values, x.ne[0], x.ne[1], x.ne[2], x.ne[3]);
        ggml_tensor* pet = h.input(pe.values, 2, 2, x.ne[0] / 2, x.ne[2]);
        results[fused] = h.compute(tavrin::rope::apply_rope(fused ? h.backend() : nullptr, h.ctx(), xt, pet, true));
        EXPECT_LT(test::max_abs_diff(results[fused], want), 1e-6) << "fused " << fused;
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    const int64_t d = x.ne[0], H = x.ne[1], L = x.ne[2];
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t i = 0; i < d; ++i) {
                // The output runs over tokens within heads, the input over heads within tokens.
                // For h = 1, l = 3 and d = 128 the output row starts at (24 + 3) * 128 = 3456 and
                // the input row at (3 * 2 + 1) * 128 = 896.
                const size_t out = (size_t)((h * L + l) * d + i), in = (size_t)((l * H + h) * d);
                // i ^ 1 is the other channel of the pair (6 and 7 swap). The sum bounds the
                // rotated value, as |cos| and |sin| stay within 1; a bound relative to the result
                // itself would be too tight where the two terms cancel.
                const float scale = std::fabs(x.values[in + (size_t)i]) + std::fabs(x.values[in + (size_t)(i ^ 1)]);
                EXPECT_LE(std::fabs(results[0][out] - results[1][out]), FLT_EPSILON * scale)
                    << h << " " << l << " " << i;
            }
        }
    }
}

TEST(RopeIds, TextAndImageGrids) {
    tavrin::rope::Ids txt;
    // Two batch items of 3 tokens, counted on axes 1 and 2. The count restarts per item, so row 4
    // is {0, 1, 1}.
    tavrin::rope::gen_txt_ids(txt, 2, 3, 3, {1, 2});
    ASSERT_EQ(txt.size(), 6u);
    for (size_t r = 0; r < 6; ++r) {
        EXPECT_EQ(txt[r], (std::vector<float>{0.0f, (float)(r % 3), (float)(r % 3)}));
    }

    tavrin::rope::Ids img;
    tavrin::rope::Positions positions;
    // Pretends 5 tokens come before the image, so that the region start shows an offset.
    positions.token_count = 5;
    tavrin::rope::gen_img_ids(img, 64, 48, 2, 1, 3, 7, 0, 0, true, &positions);
    ASSERT_EQ(img.size(), 32u * 24u);
    EXPECT_EQ(img.front(), (std::vector<float>{7, -16, -12}));
    EXPECT_EQ(img.back(), (std::vector<float>{7, 15, 11}));
    // Row 25 is patch (1, 1) in a grid 24 wide. Centring starts the 32 x 24 grid at -16 and -12,
    // so the patch sits at -15 and -11; the index 7 on axis 0 is not shifted.
    EXPECT_EQ(img[25], (std::vector<float>{7, -15, -11}));
    ASSERT_EQ(positions.regions.size(), 1u);
    EXPECT_EQ(positions.regions[0].begin, 5u);
    EXPECT_EQ(positions.regions[0].count, 768u);
    // Periods count patches, not input size: 64 / 2 = 32 and 48 / 2 = 24.
    EXPECT_EQ(positions.regions[0].y_period, 32.0f);
    EXPECT_EQ(positions.regions[0].x_period, 24.0f);
    EXPECT_EQ(positions.token_count, 5u + 768u);

    // An odd height rounds up, 65 / 2 to 33 rows. The offsets 3 and 1 put patch (0, 1) at {0, 3,
    // 2}. The 768 rows left in img from the call before are replaced, not extended.
    tavrin::rope::gen_img_ids(img, 65, 4, 2, 2, 3, 0, 3, 1, false);
    ASSERT_EQ(img.size(), 2u * 33u * 2u);
    EXPECT_EQ(img[1], (std::vector<float>{0, 3, 2}));
    EXPECT_EQ(img[66], img[0]);  // second batch item repeats the grid
}

TEST(RopeIds, ReferenceImagesByMode) {
    // Just the extents are set: the ids are made from the shape, with no context or data behind
    // the tensor.
    ggml_tensor ref{};
    ref.ne[0] = ref.ne[1] = 64;
    ref.ne[2] = ref.ne[3] = 1;
    const std::vector<ggml_tensor*> refs = {&ref, &ref, &ref};
    struct Case {
        tavrin::rope::RefIndexMode mode;
        int start;
        float scale;
        float index[3];
        float h_off[3], w_off[3];
    };
    // FIXED keeps one index and tells equal-sized references apart by offsets, the second moved by
    // 64 in height and the third by 64 in width; 64 is the full extent, not the 4 patches. The
    // other modes step the index and leave the offsets at 0. From start 1, DECREASE begins at 0,
    // and a scale of 10 turns 1, 2, 3 into 10, 20, 30.
    for (Case c : {Case{tavrin::rope::RefIndexMode::FIXED, 1, 1.0f, {1, 1, 1}, {0, 64, 0}, {0, 0, 64}},
                   Case{tavrin::rope::RefIndexMode::INCREASE, 1, 1.0f, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}},
                   Case{tavrin::rope::RefIndexMode::DECREASE, 1, 1.0f, {0, -1, -2}, {0, 0, 0}, {0, 0, 0}},
                   Case{tavrin::rope::RefIndexMode::INCREASE, 1, 10.0f, {10, 20, 30}, {0, 0, 0}, {0, 0, 0}}}) {
        tavrin::rope::Ids ids;
        tavrin::rope::gen_refs_ids(ids, 16, 1, 3, c.start, refs, c.mode, c.scale, false, 0);
        ASSERT_EQ(ids.size(), 3u * 16u);  // 64 / 16 = 4 x 4 patches each
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ids[i * 16], (std::vector<float>{c.index[i], c.h_off[i], c.w_off[i]}))
                << "mode " << (int)c.mode << " reference " << i;
        }
    }
}

TEST(RopeIds, FluxLayoutAndVideo) {
    ggml_tensor ref{};
    ref.ne[0] = 8;
    ref.ne[1] = 4;
    tavrin::rope::Ids ids;
    tavrin::rope::Positions positions;
    // 256 text tokens, then 4 x 4 image patches, then 2 x 4 patches of the reference.
    tavrin::rope::gen_flux_position_ids(ids, 8, 8, 2, 1, 3, 256, {}, 1.0f, {&ref}, tavrin::rope::RefIndexMode::INCREASE,
                                        true, &positions);
    ASSERT_EQ(ids.size(), 256u + 16u + 8u);
    EXPECT_EQ(ids[255], (std::vector<float>{0, 255, 255}));
    // The image coordinates go on where the text stopped at 255, so text and image share no
    // position on axes 1 and 2. The reference starts at 256 too and is told apart by index 2.
    EXPECT_EQ(ids[256], (std::vector<float>{1, 256, 256}));
    EXPECT_EQ(ids[256 + 16], (std::vector<float>{2, 256, 256}));
    // Text counts towards token_count but gets no region: the image begins at 256 and the
    // reference at 256 + 16 = 272.
    ASSERT_EQ(positions.regions.size(), 2u);
    EXPECT_EQ(positions.regions[0].begin, 256u);
    EXPECT_EQ(positions.regions[1].begin, 272u);
    EXPECT_EQ(positions.token_count, ids.size());

    // Items follow one another whole, 2 text rows and then 4 image rows, which puts the start of
    // item 1 at row 6.
    tavrin::rope::gen_flux_position_ids(ids, 4, 4, 2, 2, 3, 2, {1}, 1.0f, {}, tavrin::rope::RefIndexMode::FIXED, false);
    ASSERT_EQ(ids.size(), 2u * (2u + 4u));
    EXPECT_EQ(ids[1], (std::vector<float>{0, 1, 0}));  // text on axis 1
    EXPECT_EQ(ids[2], (std::vector<float>{0, 0, 0}));  // image index 0, no offset
    EXPECT_EQ(ids[6], (std::vector<float>{0, 0, 0}));  // item 1 starts with its text

    tavrin::rope::gen_video_position_ids(ids, 21, 4, 4, 1, 2, 2, 1, 0, false);
    ASSERT_EQ(ids.size(), 21u * 4u);
    EXPECT_EQ(ids.back(), (std::vector<float>{20, 1, 1}));
    // 21 frames in steps of 4 give 5, not 6. Time counts from its offset, 3 to 7, and is not
    // centred, while 5 rows run from -2 to 2 and 4 columns from -2 to 1.
    tavrin::rope::gen_video_position_ids(ids, 21, 10, 8, 4, 2, 2, 1, 3, true);
    ASSERT_EQ(ids.size(), 5u * 5u * 4u);
    EXPECT_EQ(ids.front(), (std::vector<float>{3, -2, -2}));
    EXPECT_EQ(ids.back(), (std::vector<float>{7, 2, 1}));
}

TEST(RopeIds, VisionTowerWindows) {
    // 4 x 4 patches in 2 x 2 merge blocks; windows reversed: block k goes to place 3 - k.
    std::vector<float> table;
    tavrin::rope::gen_vision_pos_ids(table, 4, 4, 2, {3, 2, 1, 0}, {4, 4});
    tavrin::rope::Ids want_ids(16);
    int k = 0;
    for (int br = 0; br < 4; br += 2)
        for (int bc = 0; bc < 4; bc += 2)
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c, ++k) {
                    // k counts patches block by block. For k = 5, block 1 goes to place 2, so row
                    // 2 * 4 + 1 = 9 receives patch {0, 3}.
                    want_ids[(3 - k / 4) * 4 + k % 4] = {(float)(br + r), (float)(bc + c)};
                }
    EXPECT_EQ(table, tavrin::rope::embed_nd(want_ids, 1, {10000.0f}, {4, 4}));
}

TEST(RopeCircular, WholeTurnsInsideTheImageOnly) {
    RopeEmbedding e;
    e.batch_size = 2;
    tavrin::rope::Ids txt, img;
    tavrin::rope::gen_txt_ids(txt, 2, 3, 3, {});
    // Must be set before the image ids are made: the 3 text tokens come first in an item, so its
    // image region begins at row 3.
    e.positions.token_count = 3;
    tavrin::rope::gen_img_ids(img, 2, 24, 1, 2, 3, 0, 0, 0, false, &e.positions);
    tavrin::rope::concat_ids(e.ids, txt, img, 2);
    const std::vector<int> axes = {2, 2, 8};  // axis 2 frequencies 1, 10000^-0.25, ...
    for (int layout : {0, 1}) {
        e.layout = layout;
        e.values = tavrin::rope::embed_nd(e.ids, 2, {10000.0f}, axes, layout, &e.frequencies);
        // Replace axis 2's second frequency by 0.25 to check the rounding to one turn over 24.
        e.frequencies[3].omega = 0.25f;
        const auto before = e.values;
        RopeEmbedding untouched = e;
        EXPECT_EQ(tavrin::rope::apply_circular_regions(false, false, untouched), before);
        const auto after = tavrin::rope::apply_circular_regions(true, false, e);
        const size_t H = e.frequencies.size(), rows = e.ids.size();
        for (size_t row = 0; row < rows; ++row) {
            // An item has 3 text rows and 2 * 24 image rows, 51 together.
            const bool in_image = row % 51 >= 3;
            for (size_t j = 0; j < H; ++j) {
                float c_got, s_got, c_was, s_was;
                // Layout 0 keeps four floats per pair, cos at 0 and sin at 2. Layout 1 has a whole
                // block of cosines, two slots per pair, followed by a block of sines.
                if (layout == 0) {
                    c_got = after[(row * H + j) * 4], s_got = after[(row * H + j) * 4 + 2];
                    c_was = before[(row * H + j) * 4], s_was = before[(row * H + j) * 4 + 2];
                } else {
                    c_got = after[2 * (row * H + j)], s_got = after[rows * H * 2 + 2 * (row * H + j)];
                    c_was = before[2 * (row * H + j)], s_was = before[rows * H * 2 + 2 * (row * H + j)];
                }
                // Text rows and the other axes must keep their exact bits; axis 1 stays too, as
                // the second flag is off.
                if (!in_image || e.frequencies[j].axis != 2) {
                    EXPECT_EQ(c_got, c_was);
                    EXPECT_EQ(s_got, s_was);
                    continue;
                }
                // omega * 24 / 2pi rounded to whole turns: 1 -> 4 turns, 0.25 -> 1 turn, small ones -> 0.
                const double omega = e.frequencies[j].omega;
                const double turns = std::round(24.0 * omega / (2 * M_PI));
                // With a whole number of turns over 24 columns, column 24 would land on the angle
                // of column 0, so the left and right edges meet.
                const double angle = turns * 2 * M_PI * e.ids[row][2] / 24.0;
                EXPECT_NEAR(c_got, std::cos(angle), 1e-5);
                EXPECT_NEAR(s_got, std::sin(angle), 1e-5);
            }
        }
        // The next layout hands this list to embed_nd again; starting empty keeps H and the index
        // 3 meaning the same.
        e.frequencies.clear();
    }
    // A layout that disagrees with the ids stops the program.
    RopeEmbedding bad;
    bad.batch_size = 1;
    bad.ids = {{0, 0, 0}, {0, 0, 1}};
    bad.values = tavrin::rope::embed_nd(bad.ids, 1, {}, {2, 2, 2}, 0, &bad.frequencies);
    // Two rows of ids against a count of 3 tokens: the mismatch under test.
    bad.positions.token_count = 3;
    test::expect_ggml_abort([&] { tavrin::rope::apply_circular_regions(true, true, bad); },
                            "embedding.positions.token_count == pos_len");
}
