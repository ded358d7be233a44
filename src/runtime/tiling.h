// Spatial tiling: runs a network that maps an image-like tensor to a larger or smaller one (an
// autoencoder's decoder or encoder, an upscaler) on overlapping tiles and blends the tiles back
// into one output. Dimensions 0 and 1 are width and height; every further dimension is carried
// through whole. Tiles are planned on the smaller of the two grids (the latent grid of an
// autoencoder, the input grid of an upscaler) and blended with smootherstep ramps over their
// overlaps, so that the weights of neighbouring tiles sum to 1 everywhere. A wrapping axis plans
// its tiles around the axis end, which makes the output tileable (seamless).
//
// Everything runs on the calling thread, tile after tile; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/tensor/tensor.h"

// One tile along one axis, in units of the smaller grid.
struct TilePosition {
    int32_t offset = 0;
    int32_t overlap_before = 0;  // units shared with the previous tile (the last one when wrapping)
    int32_t overlap_after = 0;   // units shared with the next tile (the first one when wrapping)
};

// Tile starts and overlaps along an axis of `length` units for tiles of `tile_size` units. The
// overlap factor is the wished share of a tile that overlaps its neighbour; neighbours always share
// at least one unit and the stride stays at least half a tile. A tile not smaller than the axis
// gives one tile. An empty list for a length below 1; a tile size below 1 counts as 1, and the
// overlap factor is taken within [0, 0.99].
std::vector<TilePosition> compute_tile_positions(int length, int tile_size, bool wrap, float overlap);

// Runs fn on tiles of `input` (at least 4-D) and blends the results into an output of
// output_w x output_h in dimensions 0 and 1. Input and output sizes differ by the integer factor
// `scale` on both axes (either way round; a program error otherwise). Tile sizes are in units of
// the smaller grid. fn receives one input tile with every plane and returns the tile's output
// (its width and height exactly the tile's output size, further dimensions free; the output takes
// them from the first tile), or an empty tensor to stop the run: the result is then empty.
// Unless silent, logs the tile counts and reports progress per tile.
tavrin::Tensor<float> process_tiles(const tavrin::Tensor<float>& input, int output_w, int output_h, int scale,
                                    int tile_w, int tile_h, bool wrap_x, bool wrap_y, float overlap,
                                    const std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&)>& fn,
                                    bool silent);
