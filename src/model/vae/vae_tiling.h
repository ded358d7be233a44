// Temporal tiling of video latents: groups of consecutive latent frames that overlap by a few
// frames are decoded one after another and cross-faded where they overlap, so a long video fits
// the decoder's compute buffers. The plan is shared with the video families that run their own
// temporal decoders; the stitching is the generic tiled run of VAE::_compute_temporal_tiled.
//
// Layout: videos [W, H, T, C, N], frames in dimension 2. All of it runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/tensor/tensor.h"
#include "tavrin.h"

enum class VAETemporalDirection : int32_t {
    ENCODE = 0,
    DECODE = 1,
};

// One temporally tiled run: latent frames per tile and frames shared by consecutive tiles.
struct VAETemporalTilingConfig {
    int32_t tile_frames = 4;
    int32_t overlap = 1;
};

// One group of latent frames of a plan.
struct VAETemporalTile {
    int32_t index = 0;
    int64_t start = 0;    // first latent frame
    int64_t end = 0;      // one past the last
    int32_t overlap = 0;  // frames shared with the next tile; 0 for the last
    bool is_first = false;
    bool is_last = false;  // reaches the last frame
};

struct VAETemporalTilePlan {
    int32_t tile_frames = 1;  // after clamping
    int32_t overlap = 0;      // after clamping
    int32_t stride = 1;       // distance between tile starts
    std::vector<VAETemporalTile> tiles;
};

// The request's "temporal_tile_frames" (alias "temporal_tile_size", at least 1) and
// "temporal_tile_overlap" (at least 0) over the family's defaults. A value that is not an integer
// is skipped with a warning; a later item overrides an earlier one; other keys are ignored.
VAETemporalTilingConfig parse_vae_extra_tiling_args(const tavrin_tiling_params_t& params, int default_tile_frames,
                                                    int default_overlap);

// Tiles over total_frames latent frames. An overlap that would leave no progress (not below the
// tile or the frame count) is lowered with a warning. No tiles for total_frames below 1.
VAETemporalTilePlan plan_temporal_tiles(int64_t total_frames, const VAETemporalTilingConfig& config);

// Maps one tile's input frames (z sliced along dimension 2) to the tile's output.
using TemporalTileFn = std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&, const VAETemporalTile&)>;

// Runs fn on every tile of the plan and cross-fades the outputs: a tile of n input frames gives
// output_scale * (n - 1) + 1 frames, placed at output_scale * start; frames shared by two tiles are
// blended with smootherstep weights and every output frame is normalised by its weight sum. An
// empty tile output, a tile of the wrong frame count or shape, or an uncovered output frame gives
// an empty result (the last three with an error line).
tavrin::Tensor<float> run_temporal_tiles(const tavrin::Tensor<float>& z, const VAETemporalTilePlan& plan,
                                         int output_scale, const TemporalTileFn& fn);

// The stateful temporal decode of the video families whose decoders carry their convolution state
// from one tile to the next (through the runner cache): fn maps each tile of the plan, in order, to
// its output frames, which are joined end to end along dimension 2 without blending. The first
// empty output ends the run with an error line "<family>: temporal tile i/n failed" and an empty
// result; the caller clears its cache before and after.
tavrin::Tensor<float> run_stateful_temporal_tiles(
    const char* family, const VAETemporalTilePlan& plan,
    const std::function<tavrin::Tensor<float>(const VAETemporalTile&)>& fn);
