/*
 * Cuts a latent video into groups of frames along dimension 2, runs a decoder on each group and
 * puts the outputs back together. VAE::compute_with_temporal_tiling chooses between one whole
 * compute and the tiled path; the tiled path reads the request's settings, turns them into a plan
 * of frame ranges and hands each range to a callback. Two ways of joining exist:
 * run_temporal_tiles cross-fades overlapping outputs and divides by the summed weights, while
 * run_stateful_temporal_tiles appends outputs in plan order for decoders that carry state. Tiles
 * run one after another on the calling thread, and an empty tile output ends the run with an empty
 * result.
 */
#include "model/vae/vae_tiling.h"

#include <algorithm>
#include <vector>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/tensor/tensor_shape_ops.h"
#include "ggml.h"
#include "model/vae/vae.h"

namespace {

// The polynomial satisfies f(x) + f(1 - x) = 1, so the fade-out of one tile and the fade-in of the
// next add up to one across a seam. It does not clamp; callers pass x strictly between 0 and 1.
float smootherstep(float x) {
    return x * x * x * (x * (6.0f * x - 15.0f) + 10.0f);
}

}  // namespace

VAETemporalTilingConfig parse_vae_extra_tiling_args(const tavrin_tiling_params_t& params, int default_tile_frames,
                                                    int default_overlap) {
    // The family's defaults get the same lower limits as the request's values, so a plan starts
    // from at least one frame per tile and no negative overlap.
    VAETemporalTilingConfig config{std::max(default_tile_frames, 1), std::max(default_overlap, 0)};
    for (const auto& [key, value] : tavrin::parse_key_value_args(params.extra_tiling_args, "VAE extra tiling arg")) {
        const bool frames = key == "temporal_tile_frames" || key == "temporal_tile_size";
        if (!frames && key != "temporal_tile_overlap") {
            continue;
        }
        int parsed = 0;
        if (!tavrin::parse_strict_int(value, parsed)) {
            LOG_WARN("ignoring invalid VAE extra tiling arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (frames) {
            config.tile_frames = std::max(parsed, 1);
        } else {
            config.overlap = std::max(parsed, 0);
        }
    }
    return config;
}

VAETemporalTilePlan plan_temporal_tiles(int64_t total_frames, const VAETemporalTilingConfig& config) {
    const int64_t T = total_frames;
    VAETemporalTilePlan plan;
    plan.tile_frames = std::max(config.tile_frames, 1);
    // A single frame has no second tile to share with. Keeping an overlap of 1 here would make the
    // T <= overlap test below return an empty plan for T = 1.
    plan.overlap = T < 2 ? 0 : std::max(config.overlap, 0);
    if (plan.overlap >= plan.tile_frames) {
        LOG_WARN(
            "temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), adjusting values to "
            "avoid empty decode windows",
            plan.overlap, plan.tile_frames);
        // Leaves a stride of at least one frame: 4 frames per tile with overlap 4 becomes overlap
        // 3, stride 1.
        plan.overlap = plan.tile_frames - 1;
    }
    if (T >= 2 && plan.overlap >= T) {
        LOG_WARN(
            "temporal_tile_overlap (%d) is greater than or equal to total frames (%lld), adjusting values to process "
            "at least one tile",
            plan.overlap, static_cast<long long>(T));
        // For example tile_frames 8, overlap 5 and T = 3 give overlap 2, so the loop below still
        // runs once and yields the tile [0, 3).
        plan.overlap = static_cast<int32_t>(T - 1);
    }
    plan.stride = std::max(plan.tile_frames - plan.overlap, 1);
    // After the two adjustments this holds just for T below 1, which gives a plan without tiles.
    if (T <= plan.overlap) {
        return plan;
    }
    // Stopping at T - overlap avoids a tile made up of frames the previous one already covers.
    // With T = 10, tile_frames 4 and overlap 1 the stride is 3 and the tiles are [0, 4), [3, 7)
    // and [6, 10); a start at 9 would add nothing new. It also means the last tile is longer than
    // the overlap, which the cross-fade relies on.
    for (int64_t start = 0; start < T - plan.overlap; start += plan.stride) {
        VAETemporalTile tile;
        tile.index = static_cast<int32_t>(plan.tiles.size());
        tile.start = start;
        tile.end = std::min<int64_t>(start + plan.tile_frames, T);
        tile.overlap = start + plan.tile_frames < T ? plan.overlap : 0;
        tile.is_first = start == 0;
        // Exactly one tile gets this flag: once a tile reaches T, the next start is at or past T -
        // overlap and the loop ends. The tiles before it have the full length.
        tile.is_last = T <= start + plan.tile_frames;
        plan.tiles.push_back(tile);
    }
    return plan;
}

tavrin::Tensor<float> run_temporal_tiles(const tavrin::Tensor<float>& z, const VAETemporalTilePlan& plan,
                                         int output_scale, const TemporalTileFn& fn) {
    GGML_ASSERT(output_scale >= 1);
    GGML_ASSERT(z.dim() >= 3);
    const int64_t s = output_scale;
    const int64_t T = z.shape()[2];
    // The first latent frame gives one output frame and each later one gives output_scale: 10
    // latent frames at scale 4 make 4 * 9 + 1 = 37.
    const int64_t output_frames = s * (T - 1) + 1;
    const int64_t b = plan.overlap < 1 ? 0 : s * (plan.overlap - 1) + 1;  // blended output frames per seam

    // One weight per output frame is enough, because a tile applies the same weight to all pixels
    // and channels of a frame.
    std::vector<float> weight_sum(static_cast<size_t>(std::max<int64_t>(output_frames, 0)), 0.0f);
    tavrin::Tensor<float> acc;
    int64_t plane = 0;  // elements of one frame (W * H)
    int64_t outer = 0;  // everything past the frame dimension
    for (const VAETemporalTile& tile : plan.tiles) {
        const tavrin::Tensor<float> out = fn(z.slice(2, tile.start, tile.end), tile);
        if (out.empty()) {
            return {};
        }
        // Output length expected from this tile: 4 latent frames at scale 4 give 13. A decoder
        // with another frame rule is refused, since its frames would land at the wrong places.
        const int64_t g = s * (tile.end - tile.start - 1) + 1;
        if (out.dim() < 3 || out.shape()[2] != g) {
            LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld",
                      static_cast<long long>(g), static_cast<long long>(out.dim() < 3 ? -1 : out.shape()[2]));
            return {};
        }
        // The output extents are known only once the first tile is back, so the accumulator is
        // created here. The += below needs it to start at zero.
        if (acc.empty()) {
            tavrin::Shape shape = out.shape();
            shape[2] = output_frames;
            acc = tavrin::Tensor<float>(shape);
            plane = shape[0] * shape[1];
            // Guards the division when an extent is zero; the copy loops then do nothing.
            outer = plane * output_frames == 0 ? 0 : acc.numel() / (plane * output_frames);
        } else {
            if (out.dim() != acc.dim()) {
                LOG_ERROR("temporal tile output rank mismatch: expected %lld, got %lld",
                          static_cast<long long>(acc.dim()), static_cast<long long>(out.dim()));
                return {};
            }
            // Dimension 2 is left out because the last tile may hold fewer frames than the others.
            for (size_t d = 0; d < out.shape().size(); ++d) {
                if (d != 2 && out.shape()[d] != acc.shape()[d]) {
                    LOG_ERROR("temporal tile output shape mismatch at dimension %zu", d);
                    return {};
                }
            }
        }
        // At a seam the ramps use i + 1 and g - i over b + 1, so no weight is exactly 0 or 1
        // there. With scale 4 and overlap 2, b is 5 and the incoming tile's ramp runs from 1/6 to
        // 5/6 while the outgoing one runs from 5/6 to 1/6. Both factors can apply to one frame
        // when tiles overlap by more than half.
        for (int64_t i = 0; i < g; ++i) {
            float w = 1.0f;
            if (!tile.is_first && b > 0 && i < b) {
                w *= smootherstep(static_cast<float>(i + 1) / static_cast<float>(b + 1));
            }
            if (!tile.is_last && b >= 1 && i >= g - b) {
                w *= smootherstep(static_cast<float>(g - i) / static_cast<float>(b + 1));
            }
            // With scale 4 the tile [0, 4) fills output frames 0 to 12 and [3, 7) fills 12 to 24,
            // so at overlap 1 they share frame 12 with half the weight each.
            const int64_t output_frame = s * tile.start + i;
            GGML_ASSERT(output_frame >= 0 && output_frame < output_frames);
            weight_sum[static_cast<size_t>(output_frame)] += w;
            // Frames are stored inside each channel, so a frame is not one contiguous block: each
            // channel's plane is addressed by its own offset, with the tile's frame count in the
            // source and the full count in the target.
            for (int64_t o = 0; o < outer; ++o) {
                const float* src = out.data() + (o * g + i) * plane;
                float* dst = acc.data() + (o * output_frames + output_frame) * plane;
                for (int64_t k = 0; k < plane; ++k) {
                    dst[k] += w * src[k];
                }
            }
        }
    }
    if (acc.empty()) {
        return {};
    }
    // Where two tiles meet the weights already sum to one up to rounding. With a stride below the
    // overlap three or more tiles can cover a frame, and this division is what restores the
    // brightness.
    for (int64_t f = 0; f < output_frames; ++f) {
        const float sum = weight_sum[static_cast<size_t>(f)];
        // Written as a negation so that a NaN sum fails as well as a zero one. Zero means a gap:
        // at scale 4 without overlap, tiles [0, 2) and [2, 4) write frames 0 to 4 and 8 to 12,
        // leaving 5 to 7 empty.
        if (!(sum > 0.0f)) {
            LOG_ERROR("temporal tiling left output frame %lld uncovered", static_cast<long long>(f));
            return {};
        }
        for (int64_t o = 0; o < outer; ++o) {
            float* dst = acc.data() + (o * output_frames + f) * plane;
            for (int64_t k = 0; k < plane; ++k) {
                dst[k] /= sum;
            }
        }
    }
    return acc;
}

// ---- the VAE's temporal operations ---------------------------------------------------------------

tavrin::Tensor<float> VAE::compute_with_temporal_tiling(int n_threads, const tavrin::Tensor<float>& x,
                                                        VAETemporalDirection direction,
                                                        const tavrin_tiling_params_t& params) {
    // The rank test matters: in a four-dimensional image dimension 2 holds the channels, which
    // must not be taken for frames.
    if (params.temporal_tiling && x.dim() == 5 && x.shape()[2] > 1) {
        if (supports_temporal_tiling(direction)) {
            const VAETemporalTilingConfig config = parse_vae_extra_tiling_args(
                params, default_temporal_tile_frames(direction), default_temporal_tile_overlap(direction));
            return _compute_temporal_tiled(n_threads, x, direction, config);
        }
        LOG_WARN("%s does not support temporal tiling for %s; processing the full temporal dimension",
                 get_desc().c_str(), direction == VAETemporalDirection::DECODE ? "decode" : "encode");
    }
    return _compute(n_threads, x, direction == VAETemporalDirection::DECODE);
}

tavrin::Tensor<float> VAE::_compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                   VAETemporalDirection direction,
                                                   const VAETemporalTilingConfig& config_in) {
    // The blending rule is tied to the decoder's frame expansion, so an encode goes through in one
    // compute.
    if (direction != VAETemporalDirection::DECODE) {
        return _compute(n_threads, z, false);
    }
    // Decides where run_temporal_tiles places a tile, so a family's override has to agree with the
    // number of frames its _compute returns.
    const int s = temporal_output_scale(VAETemporalDirection::DECODE);
    const int64_t T = z.dim() >= 3 ? z.shape()[2] : 1;
    VAETemporalTilingConfig config = config_in;
    if (s >= 2 && config.overlap == 0 && T > config.tile_frames) {
        // Without a shared latent frame the s - 1 output frames between two tiles stay uncovered.
        LOG_WARN("%s temporal decode requires at least one overlapping latent frame; using overlap=1",
                 get_desc().c_str());
        config.overlap = 1;
    }
    const VAETemporalTilePlan plan = plan_temporal_tiles(T, config);
    const std::string desc = get_desc();
    LOG_VERBOSE("%s temporal tiling: tile_frames=%d, overlap=%d, total_frames=%lld, tiles=%d", desc.c_str(),
                plan.tile_frames, plan.overlap, static_cast<long long>(T), static_cast<int>(plan.tiles.size()));
    return run_temporal_tiles(z, plan, s, [&](const tavrin::Tensor<float>& tile_input, const VAETemporalTile& tile) {
        LOG_VERBOSE("%s temporal tile %d/%d: input frames [%lld, %lld)", desc.c_str(), tile.index + 1,
                    static_cast<int>(plan.tiles.size()), static_cast<long long>(tile.start),
                    static_cast<long long>(tile.end));
        return _compute(n_threads, tile_input, true);
    });
}

namespace {

// The parts joined end to end along dimension 2, each copied once (joining them two at a time would
// copy all the frames joined so far again for every part). Parts whose other extents differ are
// refused as tavrin::ops::concat refuses them.
tavrin::Tensor<float> join_frames(std::vector<tavrin::Tensor<float>>& parts) {
    // A lone part is moved out rather than copied, which leaves the caller's vector holding an
    // emptied tensor.
    if (parts.size() == 1) {
        return std::move(parts[0]);
    }
    const tavrin::Shape& first = parts[0].shape();
    int64_t frames = 0;
    for (const tavrin::Tensor<float>& part : parts) {
        const tavrin::Shape& s = part.shape();
        bool fits = s.size() == first.size() && s.size() > 2;
        for (size_t k = 0; fits && k < s.size(); ++k) {
            fits = k == 2 || s[k] == first[k];
        }
        // Going through concat here keeps its error for mismatched shapes instead of copying with
        // wrong extents below.
        if (!fits) {
            tavrin::Tensor<float> joined = parts[0];
            for (size_t i = 1; i < parts.size(); ++i) {
                joined = tavrin::ops::concat(joined, parts[i], 2);  // throws, naming the shapes
            }
            return joined;
        }
        frames += s[2];
    }
    tavrin::Shape shape = first;
    shape[2] = frames;
    tavrin::Tensor<float> out(shape);
    const int64_t plane = first[0] * first[1];
    int64_t outer = 1;
    for (size_t k = 3; k < first.size(); ++k) {
        outer *= first[k];
    }
    float* o = out.data();
    // Within each channel the frames of one part follow those of the part before, so the copy
    // walks the channels outside and the parts inside. The target pointer simply moves forward and
    // ends at the end of the tensor.
    for (int64_t k = 0; k < outer; ++k) {
        for (const tavrin::Tensor<float>& part : parts) {
            const int64_t run = plane * part.shape()[2];
            std::copy_n(part.data() + k * run, run, o);
            o += run;
        }
    }
    return out;
}

}  // namespace

tavrin::Tensor<float> run_stateful_temporal_tiles(
    const char* family, const VAETemporalTilePlan& plan,
    const std::function<tavrin::Tensor<float>(const VAETemporalTile&)>& fn) {
    std::vector<tavrin::Tensor<float>> parts;
    parts.reserve(plan.tiles.size());
    for (const VAETemporalTile& tile : plan.tiles) {
        tavrin::Tensor<float> out = fn(tile);
        // Stops at once because the following tiles would need the state this one failed to leave
        // behind; the parts gathered so far are dropped.
        if (out.empty()) {
            LOG_ERROR("%s: temporal tile %d/%d failed", family, tile.index + 1, static_cast<int>(plan.tiles.size()));
            return {};
        }
        parts.push_back(std::move(out));
    }
    // join_frames reads parts[0] straight away, so an empty plan has to be caught here.
    return parts.empty() ? tavrin::Tensor<float>() : join_frames(parts);
}
