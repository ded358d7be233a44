/*
 * Runs a callback over overlapping tiles of an image-like tensor and blends the results into one
 * output. compute_tile_positions plans each axis on the smaller of the input and output grids;
 * process_tiles scales those offsets and overlaps to either side, cuts a tile, calls the callback
 * and merges what it returns. Blending is a plain weighted sum without later normalisation, so it
 * depends on neighbouring tiles having mirrored ramps over exactly the same overlap. Wrapped axes
 * treat the right or bottom edge as adjacent to the opposite one.
 */
#include "core/base/clock.h"
#include "runtime/tiling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/log.h"
#include "core/base/progress.h"
#include "ggml.h"

namespace {

// 6t^5 - 15t^4 + 10t^3: s(t) + s(1 - t) = 1, so two tiles ramping over the same overlap sum to 1.
float smootherstep(float t) {
    return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f);
}

// Blend weight of position j of a tile of `size` with ramps of `before` and `after` units.
float ramp_weight(int j, int size, int before, int after) {
    // An overlap of 0 skips its branch, so there is no division by zero and that edge keeps full
    // weight. In an overlap of 4, the unit at index 1 gets 3/4 from the earlier tile and 1/4 from
    // the later one before smoothing. Where both ramps cover a position, the trailing one wins.
    float w = 1.0f;
    if (j < before) {
        w = static_cast<float>(j) / static_cast<float>(before);
    }
    if (j >= size - after) {
        w = static_cast<float>(size - j) / static_cast<float>(after);
    }
    return smootherstep(std::clamp(w, 0.0f, 1.0f));
}

// Copies the tile at (x0, y0) of every plane of `in` into `tile`, reading around the edges.
void extract_tile(const tavrin::Tensor<float>& in, tavrin::Tensor<float>& tile, int x0, int y0) {
    const int64_t W = in.shape()[0], H = in.shape()[1];
    const int64_t tw = tile.shape()[0], th = tile.shape()[1];
    // All dimensions beyond the first two are treated as one flat run of planes, so channels and
    // batches need no separate handling.
    const int64_t planes = in.numel() / (W * H);
    const float* src = in.data();
    float* dst = tile.data();
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t i = 0; i < th; ++i) {
            const float* row = src + (p * H + (y0 + i) % H) * W;
            float* out = dst + (p * th + i) * tw;
            int64_t j = 0;
            // Copies in runs that stop at the right edge. With W = 10, x0 = 8 and a tile 4 wide,
            // it takes columns 8 and 9, then 0 and 1.
            while (j < tw) {
                const int64_t x = (x0 + j) % W;
                const int64_t n = std::min(tw - j, W - x);  // up to the input's right edge
                std::memcpy(out + j, row + x, static_cast<size_t>(n) * sizeof(float));
                j += n;
            }
        }
    }
}

// Adds tile * weights into `output` at (x, y), writing around the edges.
void merge_tile(tavrin::Tensor<float>& output, const tavrin::Tensor<float>& tile, int x, int y, int overlap_left,
                int overlap_right, int overlap_top, int overlap_bottom) {
    const tavrin::Tensor<float>& tensor = tile;
    GGML_ASSERT(tensor.dim() >= 2);
    const int in_width = static_cast<int>(tile.shape()[0]);
    const int in_height = static_cast<int>(tile.shape()[1]);
    const int out_width = static_cast<int>(output.shape()[0]);
    const int out_height = static_cast<int>(output.shape()[1]);
    const int64_t out_size = static_cast<int64_t>(out_width) * out_height;
    const int64_t plane_count = tile.numel() / (static_cast<int64_t>(in_width) * in_height);
    GGML_ASSERT(output.numel() == plane_count * out_size);
    GGML_ASSERT(x >= 0 && y >= 0);
    // A tile larger than the output would wrap onto itself and add to the same element twice.
    GGML_ASSERT(x < out_width && in_width <= out_width);
    GGML_ASSERT(y < out_height && in_height <= out_height);
    GGML_ASSERT(overlap_left >= 0 && overlap_right >= 0);
    GGML_ASSERT(overlap_top >= 0 && overlap_bottom >= 0);

    // Column weights and wrapped columns are the same for every row and plane, so they are
    // computed once. The weight of an element is its row weight times its column weight.
    std::vector<float> col_w(static_cast<size_t>(in_width));
    std::vector<int> col_x(static_cast<size_t>(in_width));
    for (int k = 0; k < in_width; ++k) {
        col_w[static_cast<size_t>(k)] = ramp_weight(k, in_width, overlap_left, overlap_right);
        col_x[static_cast<size_t>(k)] = (x + k) % out_width;
    }
    const float* src = tile.data();
    float* dst = output.data();
    for (int64_t p = 0; p < plane_count; ++p) {
        for (int j = 0; j < in_height; ++j) {
            const float row_w = ramp_weight(j, in_height, overlap_top, overlap_bottom);
            const float* in_row = src + (p * in_height + j) * in_width;
            float* out_row = dst + (p * out_height + (y + j) % out_height) * out_width;
            for (int k = 0; k < in_width; ++k) {
                float& o = out_row[col_x[static_cast<size_t>(k)]];
                o = std::fma(row_w * col_w[static_cast<size_t>(k)], in_row[k], o);
            }
        }
    }
}

}  // namespace

std::vector<TilePosition> compute_tile_positions(int length, int tile_size, bool wrap, float overlap) {
    if (length < 1) {
        return {};
    }
    const int64_t L = length;
    const int64_t T = std::max(tile_size, 1);
    if (T >= L) {
        return {TilePosition{}};
    }
    // NaN is handled first because clamp would pass it through. The cap of 0.99 keeps 1 - factor,
    // a divisor below, above zero.
    const float factor = std::isnan(overlap) ? 0.0f : std::clamp(overlap, 0.0f, 0.99f);
    // Without wrapping, the last tile starts at L - T and so ends exactly at the edge. With
    // wrapping, the starts are spread over the full length because the last tile also has to meet
    // the first.
    const int64_t d = wrap ? L : L - T;  // the span the tile starts cover
    int64_t e = d;                       // steps between the first and the last start
    if (T >= 2) {
        // Step count that would give the requested overlap: L = 10, T = 4 and overlap 0.5 without
        // wrapping give 6 / (0.5 * 4) = 3, hence starts 0, 2, 4, 6.
        const float ideal = static_cast<float>(d) / ((1.0f - factor) * static_cast<float>(T));
        const int64_t f = (d - 1) / (T - 1);                  // more steps than this keep neighbours overlapping
        const int64_t h = std::max<int64_t>(1, (2 * d) / T);  // and at most this many keep the stride >= T/2
        // Raises a candidate to at least f + 1, which is d / (T - 1) rounded up, so strides stay
        // below T and neighbours share at least one unit.
        auto bounded = [&](int64_t c) { return c > f ? std::min(h, c) : f + 1; };
        const int64_t lo = bounded(static_cast<int64_t>(std::floor(ideal)));
        const int64_t hi = bounded(static_cast<int64_t>(std::ceil(ideal)));
        const float inv = 1.0f / ideal;
        // Compares reciprocals because the stride is d / e: the count whose stride is nearer the
        // ideal is chosen, and a tie goes to `lo`, the one with fewer tiles.
        e = std::fabs(1.0f / static_cast<float>(hi) - inv) < std::fabs(1.0f / static_cast<float>(lo) - inv) ? hi : lo;
    }
    // With wrapping, a start at k = e would coincide with the first tile one turn later, so it is
    // left out.
    const int64_t count = wrap ? e : e + 1;
    std::vector<TilePosition> tiles(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) {
        // Each offset is derived from k rather than from the previous one, so rounding does not
        // build up. For L = 11, T = 4 and overlap 0.5, d = 7 and e = 3 give 0, 2, 4, 7.
        tiles[static_cast<size_t>(k)].offset = static_cast<int32_t>((k * d) / e);
    }
    const int64_t last = tiles.back().offset;
    const int32_t wrap_overlap = static_cast<int32_t>(T + last - L);
    // Overlaps are measured from the rounded offsets, as strides can differ by one: starts 0, 2,
    // 4, 7 with T = 4 overlap by 2, 2 and 1. A tile's overlap_after equals the next tile's
    // overlap_before, which the blend relies on.
    for (int64_t k = 0; k < count; ++k) {
        TilePosition& t = tiles[static_cast<size_t>(k)];
        t.overlap_before = k > 0 ? static_cast<int32_t>(T + tiles[static_cast<size_t>(k - 1)].offset - t.offset)
                                 : (wrap ? wrap_overlap : 0);
        t.overlap_after = k + 1 < count ? static_cast<int32_t>(T + t.offset - tiles[static_cast<size_t>(k + 1)].offset)
                                        : (wrap ? wrap_overlap : 0);
    }
    return tiles;
}

tavrin::Tensor<float> process_tiles(const tavrin::Tensor<float>& input, int output_w, int output_h, int scale,
                                    int tile_w, int tile_h, bool wrap_x, bool wrap_y, float overlap,
                                    const std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&)>& fn,
                                    bool silent) {
    const tavrin::Tensor<float>& tensor = input;
    GGML_ASSERT(tensor.dim() >= 2);
    const int input_width = static_cast<int>(input.shape()[0]);
    const int input_height = static_cast<int>(input.shape()[1]);
    const int output_width = output_w;
    const int output_height = output_h;
    GGML_ASSERT(input_width > 0 && input_height > 0 && output_width > 0 && output_height > 0);
    // Both axes must share the same integer ratio, in either direction. For an input of 64 and an
    // output of 512 the quotients are 0 and 8, so `scale` must be 8.
    GGML_ASSERT(((input_width / output_width) == (input_height / output_height)) &&
                ((output_width / input_width) == (output_height / input_height)));
    GGML_ASSERT(((input_width / output_width) == scale) || ((output_width / input_width) == scale));

    // The smaller grid plans the tiles; the larger one is `scale` times it.
    const bool upscaling = output_width > input_width;
    // Tile sizes passed in are therefore units of the smaller grid. When both grids are equal,
    // scale is 1 and either choice gives the same plan.
    const int small_w = std::min(input_width, output_width);
    const int small_h = upscaling ? input_height : output_height;
    const int in_scale = upscaling ? 1 : scale;
    const int out_scale = upscaling ? scale : 1;

    const std::vector<TilePosition> xs = compute_tile_positions(small_w, tile_w, wrap_x, overlap);
    const std::vector<TilePosition> ys = compute_tile_positions(small_h, tile_h, wrap_y, overlap);
    const int total = static_cast<int>(xs.size() * ys.size());
    if (!silent) {
        LOG_VERBOSE("num tiles : %d, %d ", static_cast<int>(xs.size()), static_cast<int>(ys.size()));
        LOG_VERBOSE("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }
    if (xs.empty() || ys.empty()) {
        return {};
    }

    // Applies the same limits as compute_tile_positions, so the tile size used for cutting agrees
    // with the planned overlaps.
    const int tile_small_w = std::min(small_w, std::max(tile_w, 1));
    const int tile_small_h = std::min(small_h, std::max(tile_h, 1));
    const int output_tile_width = tile_small_w * out_scale;
    const int output_tile_height = tile_small_h * out_scale;
    // Only width and height change; the remaining dimensions of the input are kept, so the
    // callback sees all planes at once.
    tavrin::Shape tile_shape = input.shape();
    tile_shape[0] = static_cast<int64_t>(tile_small_w) * in_scale;
    tile_shape[1] = static_cast<int64_t>(tile_small_h) * in_scale;

    tavrin::Tensor<float> output;
    int done = 0;
    for (const TilePosition& ty : ys) {
        for (const TilePosition& tx : xs) {
            const int64_t start = tavrin::now_ms();
            tavrin::Tensor<float> input_tile(tile_shape);
            extract_tile(input, input_tile, tx.offset * in_scale, ty.offset * in_scale);
            tavrin::Tensor<float> output_tile = fn(input_tile);
            // An empty result from the callback ends the run and discards the tiles merged so far.
            if (output_tile.empty()) {
                return {};
            }
            GGML_ASSERT(output_tile.dim() >= 2);
            GGML_ASSERT(output_tile.shape()[0] == output_tile_width && output_tile.shape()[1] == output_tile_height);
            // Allocated after the first callback because the other dimensions, such as the channel
            // count, come from its result. merge_tile adds to what is there, so the blend counts
            // on a new tensor starting at zero.
            if (output.empty()) {
                tavrin::Shape out_shape = output_tile.shape();
                out_shape[0] = output_width;
                out_shape[1] = output_height;
                output = tavrin::Tensor<float>(out_shape);
            }
            // Offsets and ramps grow by the same factor as the tile: at out_scale 8, a start of 2
            // with an overlap of 2 becomes 16 and 16.
            merge_tile(output, output_tile, tx.offset * out_scale, ty.offset * out_scale, tx.overlap_before * out_scale,
                       tx.overlap_after * out_scale, ty.overlap_before * out_scale, ty.overlap_after * out_scale);
            ++done;
            if (!silent) {
                pretty_progress(done, total, tavrin::seconds_since(start));
            }
        }
    }
    return output;
}
