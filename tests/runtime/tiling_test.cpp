// Spatial tile planning and blending: tile positions along an axis (worked examples), blends whose
// weights sum to 1 (identity and nearest-upscale networks give back their untiled result), wrapped
// grids, the channel count of an encoder's tiles, failures, and the silent flag.
#include "runtime/tiling.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/base/log.h"
#include "common/log_capture.h"

namespace {

struct Pos {
    int offset, before, after;
};

TEST(TilePositions, WorkedExamples) {
    struct Case {
        int length, tile;
        bool wrap;
        float overlap;
        std::vector<Pos> tiles;
    };
    const Case cases[] = {
        {32, 32, false, 0.5f, {{0, 0, 0}}},
        {20, 32, true, 0.5f, {{0, 0, 0}}},
        {100, 32, false, 0.25f, {{0, 0, 10}, {22, 10, 9}, {45, 9, 9}, {68, 9, 0}}},
        {128,
         32,
         false,
         0.5f,
         {{0, 0, 16}, {16, 16, 16}, {32, 16, 16}, {48, 16, 16}, {64, 16, 16}, {80, 16, 16}, {96, 16, 0}}},
        {96, 32, false, 0.0f, {{0, 0, 11}, {21, 11, 11}, {42, 11, 10}, {64, 10, 0}}},  // always overlapping
        {40, 32, false, 0.5f, {{0, 0, 24}, {8, 24, 0}}},
        {100, 32, true, 0.25f, {{0, 7, 7}, {25, 7, 7}, {50, 7, 7}, {75, 7, 7}}},
        {5, 1, false, 0.5f, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}},
        {0, 32, false, 0.5f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.length << " / " << c.tile << " wrap " << c.wrap << " overlap " << c.overlap);
        const std::vector<TilePosition> got = compute_tile_positions(c.length, c.tile, c.wrap, c.overlap);
        ASSERT_EQ(got.size(), c.tiles.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.tiles[i].offset) << i;
            EXPECT_EQ(got[i].overlap_before, c.tiles[i].before) << i;
            EXPECT_EQ(got[i].overlap_after, c.tiles[i].after) << i;
        }
    }
}

tavrin::Tensor<float> pattern(tavrin::Shape shape) {
    tavrin::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 17);
    }
    return t;
}

// Every input pixel to an s x s block, channels through.
tavrin::Tensor<float> upscale(const tavrin::Tensor<float>& in, int s) {
    tavrin::Shape shape = in.shape();
    const int64_t W = shape[0], H = shape[1], planes = in.numel() / (W * H);
    shape[0] *= s;
    shape[1] *= s;
    tavrin::Tensor<float> out(shape);
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t y = 0; y < H * s; ++y) {
            for (int64_t x = 0; x < W * s; ++x) {
                out.values()[static_cast<size_t>((p * H * s + y) * W * s + x)] =
                    in.values()[static_cast<size_t>((p * H + y / s) * W + x / s)];
            }
        }
    }
    return out;
}

// Blend weights of neighbours sum to 1 everywhere, wrapped grids included: tiles of a pointwise
// network reproduce its whole result.
TEST(ProcessTiles, BlendsReproduceAPointwiseNetwork) {
    const tavrin::Tensor<float> in = pattern({23, 17, 3, 1});
    const tavrin::Tensor<float> whole = upscale(in, 4);
    for (bool wrap : {false, true}) {
        for (float overlap : {0.0f, 0.2f, 0.5f}) {
            int calls = 0;
            const tavrin::Tensor<float> out = process_tiles(
                in, 23 * 4, 17 * 4, 4, 6, 5, wrap, wrap, overlap,
                [&](const tavrin::Tensor<float>& tile) {
                    ++calls;
                    EXPECT_EQ(tile.shape(), (tavrin::Shape{6, 5, 3, 1}));
                    return upscale(tile, 4);
                },
                true);
            ASSERT_EQ(out.shape(), whole.shape());
            EXPECT_GT(calls, 4);
            for (size_t i = 0; i < out.values().size(); ++i) {
                ASSERT_NEAR(out.values()[i], whole.values()[i], 1e-6f) << "wrap " << wrap << " overlap " << overlap;
            }
        }
    }
}

// An encoder direction: the input is the larger grid, the output channels come from the tiles.
TEST(ProcessTiles, EncoderTilesSetTheOutputChannels) {
    const tavrin::Tensor<float> image = pattern({40, 24, 3, 1});
    auto pool = [](const tavrin::Tensor<float>& tile) {  // 8x8 mean of channel 0, written to 5 channels
        const int64_t w = tile.shape()[0] / 8, h = tile.shape()[1] / 8;
        tavrin::Tensor<float> out({w, h, 5, 1});
        for (int64_t c = 0; c < 5; ++c) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    float sum = 0;
                    for (int64_t j = 0; j < 64; ++j) {
                        sum += tile.values()[static_cast<size_t>((y * 8 + j / 8) * tile.shape()[0] + x * 8 + j % 8)];
                    }
                    out.values()[static_cast<size_t>((c * h + y) * w + x)] = sum / 64.0f + static_cast<float>(c);
                }
            }
        }
        return out;
    };
    const tavrin::Tensor<float> whole = pool(image);
    const tavrin::Tensor<float> tiled = process_tiles(image, 5, 3, 8, 2, 2, false, false, 0.5f, pool, true);
    ASSERT_EQ(tiled.shape(), (tavrin::Shape{5, 3, 5, 1}));
    for (size_t i = 0; i < tiled.values().size(); ++i) {
        EXPECT_NEAR(tiled.values()[i], whole.values()[i], 1e-5f) << i;
    }
}

// A failing tile ends the run: nothing further is computed and the result is empty. Without the
// silent flag the tile counts are logged and each tile reports progress; with it, nothing.
TEST(ProcessTiles, FailureAndProgress) {
    const tavrin::Tensor<float> in = pattern({16, 16, 1, 1});
    int calls = 0;
    EXPECT_TRUE(process_tiles(
                    in, 16, 16, 1, 4, 4, false, false, 0.5f,
                    [&](const tavrin::Tensor<float>&) {
                        ++calls;
                        return tavrin::Tensor<float>();
                    },
                    true)
                    .empty());
    EXPECT_EQ(calls, 1);

    static int progress_calls;
    for (bool silent : {false, true}) {
        progress_calls = 0;
        tavrin_set_progress_callback([](int, int, float, void*) { ++progress_calls; }, nullptr);
        tavrin_test::LogCapture log;
        process_tiles(
            in, 16, 16, 1, 8, 16, false, false, 0.0f, [](const tavrin::Tensor<float>& t) { return t; }, silent);
        tavrin_set_progress_callback(nullptr, nullptr);
        EXPECT_EQ(progress_calls, silent ? 0 : 1 + 3) << "the start, then one per tile";
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_VERBOSE, "num tiles : 3, 1"), !silent);
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_VERBOSE, "processing 3 tiles"), !silent);
    }
}

}  // namespace
