/*
 * Drives encoding and decoding for the autoencoders that derive from VAE, and supplies the pixel
 * folding used around their networks. encode and decode forward to encode_tiled and decode_tiled,
 * which adjust the tiling parameters and then either run the whole input through
 * compute_with_temporal_tiling or settle a tile size and let tiled_compute run that same call once
 * per spatial tile. Tile sizes are held in latent cells, and the version's scale factor converts
 * them to pixels. An empty tensor means failure throughout. When remap_pixel_range is set, pixels
 * go from [0, 1] to [-1, 1] before encoding and come back clamped after decoding.
 */
#include "core/base/clock.h"
#include "model/vae/vae.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "core/base/parallel.h"
#include "runtime/tiling.h"

namespace {

constexpr int64_t kHostGrain = 65536;

// Each chunk gathers its verdict in a local flag, so the shared atomic is written at most once per
// chunk. Relaxed ordering is enough because the flag only goes from true to false and publishes no
// other data.
bool all_finite(const tavrin::Tensor<float>& t) {
    std::atomic<bool> finite{true};
    const float* v = t.data();
    tavrin::parallel_for(0, t.numel(), kHostGrain, [&](int64_t b, int64_t e) {
        bool ok = true;
        for (int64_t i = b; i < e; ++i) {
            ok &= std::isfinite(v[i]);
        }
        if (!ok) {
            finite.store(false, std::memory_order_relaxed);
        }
    });
    return finite.load();
}

// Restores the runner's circular flags on every way out of tiled_compute.
struct CircularFlagsGuard {
    GGMLRunner& runner;
    bool x, y;
    ~CircularFlagsGuard() { runner.set_circular_axes(x, y); }
};

}  // namespace

// Pixels per latent cell along one axis: with a factor of 8, a 512 pixel side becomes 64 latent
// cells.
int vae_spatial_scale_factor(int version) {
    return version_traits(version).autoencoder.scale_factor;
}

bool tavrin_version_uses_flux2_vae(int version) {
    return version_traits(version).autoencoder.kl == KLLayout::flux2;
}

VAE::VAE(int version_in, ggml_backend_t backend, std::string prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)), version(version_in), param_prefix(std::move(prefix)) {}

VAE::~VAE() = default;

// Works out the tile width and height in latent cells, never larger than the axis itself. The
// outputs are usable only when it returns true: a bad width leaves the height unwritten, and the
// overlap may already be set by then.
bool VAE::resolve_tile_sizes(int* tile_w, int* tile_h, float* overlap, const tavrin_tiling_params_t& params_in,
                             int64_t latent_w, int64_t latent_h) {
    // encode_tiled and decode_tiled have already adjusted these parameters, so the adjustment must
    // tolerate being applied twice.
    const tavrin_tiling_params_t params = adjust_tiling_params(params_in);
    constexpr int64_t kLimit = int64_t{1} << 31;
    // The upper limit keeps the later casts of axis lengths to int in range. The overlap is tested
    // for finiteness here because std::clamp would let a NaN through.
    if (latent_w < 1 || latent_w >= kLimit || latent_h < 1 || latent_h >= kLimit ||
        !std::isfinite(params.target_overlap)) {
        LOG_ERROR("invalid VAE tiling dimensions or overlap");
        return false;
    }
    const int f = vae_spatial_scale_factor(version);
    const float ov = std::clamp(params.target_overlap, 0.0f, 0.5f);
    *overlap = ov;
    // A positive relative size R takes precedence over the pixel size S, and S only counts when R
    // is zero.
    auto axis = [&](int64_t L, int S, float R, int* out) {
        if (S < 0 || R < 0.0f || !std::isfinite(R)) {
            LOG_ERROR("VAE tile sizes and relative sizes must be finite and non-negative");
            return false;
        }
        // The smallest tile is 4 latent cells, or the whole axis when it is shorter than that.
        const int64_t m = std::min<int64_t>(L, 4);
        int64_t t = 0;
        // With L = 100, R = 0.5 gives a tile of 50. R = 3 with overlap 0.25 gives q = 1 / (3 *
        // 0.75 + 0.25) = 0.4 and a tile of 40, so three tiles at a step of 30 cover 0-40, 30-70
        // and 60-100.
        if (R > 0.0f) {
            // A fraction of the axis, or (above 1) a tile count with the overlap taken into account.
            const double q = R <= 1.0f ? static_cast<double>(R)
                                       : 1.0 / (static_cast<double>(R) * (1.0 - ov) + static_cast<double>(ov));
            t = static_cast<int64_t>(std::floor(q * static_cast<double>(L)));
        } else {
            // S is in pixels, so 512 at a factor of 8 is 64 latent cells. Zero stands for the
            // default of 256 pixels.
            t = (S != 0 ? S : 256) / f;
        }
        // Only a size the caller asked for is rejected as too small; the default is raised to the
        // minimum further down instead.
        if (t < m && (R > 0.0f || S != 0)) {
            LOG_ERROR("VAE tile size must be at least %d image pixels on this axis", static_cast<int>(f * m));
            return false;
        }
        *out = static_cast<int>(std::min(std::max(t, m), L));
        return true;
    };
    return axis(latent_w, params.tile_size_w, params.rel_size_w, tile_w) &&
           axis(latent_h, params.tile_size_h, params.rel_size_h, tile_h);
}

// Runs the spatial tile grid, with each tile passing through temporal tiling as well. The tile
// sizes are compared with the latent axes, which are the input's when decoding and the output's
// when encoding.
tavrin::Tensor<float> VAE::tiled_compute(const tavrin::Tensor<float>& input, int n_threads, int output_w, int output_h,
                                         int scale, int tile_w, int tile_h, float overlap, bool circular_x_in,
                                         bool circular_y_in, bool decode_graph, const tavrin_tiling_params_t& params,
                                         const char* error_message, bool silent) {
    const int64_t latent_w = decode_graph ? input.shape()[0] : output_w;
    const int64_t latent_h = decode_graph ? input.shape()[1] : output_h;
    // Must be built before set_circular_axes below, since it captures the flags that call
    // overwrites.
    const CircularFlagsGuard restore{*this, block_settings().circular_x, block_settings().circular_y};
    // Read before the flags change too: wrapping is wanted if either the caller or the runner's
    // current setting asks for it.
    const bool cx = circular_x_in || block_settings().circular_x;
    const bool cy = circular_y_in || block_settings().circular_y;
    // One tile over an axis: circular padding inside the convolutions; several: a wrapping grid.
    set_circular_axes(cx && latent_w <= tile_w, cy && latent_h <= tile_h);
    const VAETemporalDirection direction = decode_graph ? VAETemporalDirection::DECODE : VAETemporalDirection::ENCODE;
    // The wrap conditions are the complement of those given to set_circular_axes, so an axis wraps
    // through the convolutions or through the grid, never both. With tile_w = 64, a latent width
    // of 64 uses circular padding and a width of 128 uses the grid.
    return process_tiles(
        input, output_w, output_h, scale, tile_w, tile_h, cx && latent_w > tile_w, cy && latent_h > tile_h, overlap,
        [&](const tavrin::Tensor<float>& tile) {
            tavrin::Tensor<float> out = compute_with_temporal_tiling(n_threads, tile, direction, params);
            if (out.empty()) {
                LOG_ERROR("%s", error_message);
            }
            return out;
        },
        silent);
}

// Passes true for free_compute_buffer, as decode does; a caller that wants to skip the runner_end
// call after the compute uses the _tiled variant with false.
tavrin::Tensor<float> VAE::encode(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                  bool circular_x_in, bool circular_y_in) {
    return encode_tiled(n_threads, x, params, circular_x_in, circular_y_in, true);
}

tavrin::Tensor<float> VAE::decode(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                  bool decode_video, bool circular_x_in, bool circular_y_in, bool silent) {
    return decode_tiled(n_threads, z, params, decode_video, circular_x_in, circular_y_in, silent, true);
}

tavrin::Tensor<float> VAE::encode_tiled(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                        bool circular_x_in, bool circular_y_in, bool free_compute_buffer) {
    const int64_t start = tavrin::now_ms();
    params = adjust_tiling_params(params);
    // Both paths encode the remapped copy.
    tavrin::Tensor<float> input = x;
    if (remap_pixel_range) {
        float* v = input.data();
        tavrin::parallel_for(0, input.numel(), kHostGrain, [v](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                // Maps 0 to -1, 0.5 to 0 and 1 to 1; decode_tiled applies the inverse.
                v[i] = 2.0f * v[i] - 1.0f;
            }
        });
    }
    tavrin::Tensor<float> result;
    if (params.enabled) {
        if (input.dim() < 2) {
            LOG_ERROR("cannot tile an input of shape %s", tavrin::shape_to_string(input.shape()).c_str());
            set_last_error(kFailed);
            return {};
        }
        const int f = vae_spatial_scale_factor(version);
        // Integer division drops a partial cell: 1030 pixels at a factor of 8 give 128 latent
        // cells.
        const int64_t latent_w = input.shape()[0] / f;
        const int64_t latent_h = input.shape()[1] / f;
        int tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!resolve_tile_sizes(&tile_w, &tile_h, &overlap, params, latent_w, latent_h)) {
            // Not a memory failure: the engine must not retry it with smaller tiles.
            set_last_error(kFailed);
            return {};
        }
        LOG_VERBOSE("VAE encode tile size: %dx%d pixels (%dx%d latent)", tile_w * f, tile_h * f, tile_w, tile_h);
        result = tiled_compute(input, n_threads, static_cast<int>(latent_w), static_cast<int>(latent_h), f, tile_w,
                               tile_h, overlap, circular_x_in, circular_y_in, false, params,
                               "vae encode compute failed while processing a tile", false);
    } else {
        result = compute_with_temporal_tiling(n_threads, input, VAETemporalDirection::ENCODE, params);
    }
    // Comes before the empty check so that a failed compute reaches runner_end as well.
    if (free_compute_buffer) {
        runner_end();
    }
    // The last error is left untouched here, unlike the shape and tile-size failures above, which
    // set kFailed themselves.
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_VERBOSE("computing vae encode graph completed, taking %.2fs", tavrin::seconds_since(start));
    return result;
}

// Mirrors encode_tiled with the latent as input, so the tile sizes come straight from its first
// two dimensions and the output size is those times the scale factor. The finite check applies
// whether or not the output is remapped.
tavrin::Tensor<float> VAE::decode_tiled(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                        bool decode_video, bool circular_x_in, bool circular_y_in, bool silent,
                                        bool free_compute_buffer) {
    (void)decode_video;
    const int64_t start = tavrin::now_ms();
    params = adjust_tiling_params(params);
    tavrin::Tensor<float> result;
    if (params.enabled) {
        if (z.dim() < 2) {
            LOG_ERROR("cannot tile a latent of shape %s", tavrin::shape_to_string(z.shape()).c_str());
            set_last_error(kFailed);
            return {};
        }
        const int f = vae_spatial_scale_factor(version);
        int tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!resolve_tile_sizes(&tile_w, &tile_h, &overlap, params, z.shape()[0], z.shape()[1])) {
            set_last_error(kFailed);
            return {};
        }
        if (!silent) {
            LOG_VERBOSE("VAE decode tile size: %dx%d pixels (%dx%d latent)", tile_w * f, tile_h * f, tile_w, tile_h);
        }
        result = tiled_compute(z, n_threads, static_cast<int>(f * z.shape()[0]), static_cast<int>(f * z.shape()[1]), f,
                               tile_w, tile_h, overlap, circular_x_in, circular_y_in, true, params,
                               "vae decode compute failed while processing a tile", silent);
    } else {
        result = compute_with_temporal_tiling(n_threads, z, VAETemporalDirection::DECODE, params);
    }
    if (free_compute_buffer) {
        runner_end();
    }
    if (!result.empty() && !all_finite(result)) {
        // The clamp below would turn NaN into white pixels: a broken decode is a failure.
        LOG_ERROR("%s: vae decode output contains nonfinite values", get_desc().c_str());
        set_last_error(kFailed);
        result = {};
    }
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    if (remap_pixel_range) {
        float* v = result.data();
        tavrin::parallel_for(0, result.numel(), kHostGrain, [v](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                // Maps -1 to 0 and 1 to 1, then clamps: a raw value of 3 becomes 2 and is cut to
                // 1. Without remap_pixel_range the values are returned unclamped.
                float u = (v[i] + 1.0f) * 0.5f;
                u = std::fmin(u, 1.0f);
                v[i] = std::fmax(u, 0.0f);
            }
        });
    }
    LOG_VERBOSE("computing vae decode graph completed, taking %.2fs", tavrin::seconds_since(start));
    return result;
}

// ---- patch reshaping -----------------------------------------------------------------------------

ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t groups) {
    (void)groups;
    if (p == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    x = ggml_reshape_4d(ctx, x, W, p, H / p, C * N);                 // [W, oy, hb, C*N]
    // A permuted tensor is only a view with reordered strides; ggml_cont lays it out contiguously,
    // which the next reshape needs.
    x = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, hb, oy, C*N]
    x = ggml_reshape_4d(ctx, x, p, W / p, H / p, p * C * N);         // [ox, wb, hb, oy*C*N]
    x = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 1, 2, 0, 3));  // [wb, hb, ox, oy*C*N]
    return ggml_reshape_4d(ctx, x, W / p, H / p, p * p * C, N);
}

// Exact inverse of patchify, relying on the same channel order: ox fastest, then oy, then the
// image channel.
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t groups) {
    if (p == 1) {
        return x;
    }
    const int64_t w = x->ne[0], h = x->ne[1], K = x->ne[2], N = x->ne[3];
    // K must be divisible by groups * p * p. The output then has K / (p * p) channels whatever
    // groups is: for K = 16 and p = 2, one group gives C = 4 and two give C = 2, both making 4
    // channels.
    const int64_t C = ((K / groups) / p) / p;
    x = ggml_reshape_4d(ctx, x, w, h, p, groups * p * C * N);        // [w, h, ox, oy*C*N]
    x = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3));  // [ox, w, h, oy*C*N]
    x = ggml_reshape_4d(ctx, x, w * p, h, p, C * groups * N);        // [W, h, oy, C*N]
    x = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, oy, h, C*N]
    return ggml_reshape_4d(ctx, x, w * p, h * p, C * groups, N);
}
