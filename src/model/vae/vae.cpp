#include "model/vae/vae.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/log.h"

namespace {

// Versions 20 to 56 in order.
constexpr int kScaleFactors[37] = {
    1,  8,  8, 16, 8, 8,  8,  8, 16, 16, 8,  16, 16, 32, 16, 1,  8,  8,  8,
    16, 16, 1, 8,  8, 16, 16, 8, 16, 1,  16, 8,  8,  1,  1,  16, 16, 16,
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int vae_spatial_scale_factor(int version) {
    return version >= 20 && version <= 56 ? kScaleFactors[version - 20] : 8;
}

VAE::VAE(int version_in, ggml_backend_t backend, std::string prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)), version(version_in), param_prefix(std::move(prefix)) {}

VAE::~VAE() = default;

tavrin::Tensor<float> VAE::_compute_temporal_tiled(int, const tavrin::Tensor<float>&, VAETemporalDirection,
                                                   const VAETemporalTilingConfig&) {
    LOG_ERROR("%s: temporal VAE tiling is not available", get_desc().c_str());
    return {};
}

bool VAE::resolve_tile_sizes(int* tile_w, int* tile_h, float* overlap, const tavrin_tiling_params_t& params_in,
                             int64_t latent_w, int64_t latent_h) {
    const tavrin_tiling_params_t params = adjust_tiling_params(params_in);
    constexpr int64_t kLimit = int64_t{1} << 31;
    if (latent_w < 1 || latent_w >= kLimit || latent_h < 1 || latent_h >= kLimit ||
        !std::isfinite(params.target_overlap)) {
        LOG_ERROR("invalid VAE tiling dimensions or overlap");
        return false;
    }
    const int f = vae_spatial_scale_factor(version);
    const float ov = std::clamp(params.target_overlap, 0.0f, 0.5f);
    *overlap = ov;
    auto axis = [&](int64_t L, int S, float R, int* out) {
        if (S < 0 || R < 0.0f || !std::isfinite(R)) {
            LOG_ERROR("VAE tile sizes and relative sizes must be finite and non-negative");
            return false;
        }
        const int64_t m = std::min<int64_t>(L, 4);
        int64_t t = 0;
        if (R > 0.0f) {
            const double q = R <= 1.0f ? static_cast<double>(R)
                                       : 1.0 / (static_cast<double>(R) * (1.0 - ov) + static_cast<double>(ov));
            t = static_cast<int64_t>(std::floor(q * static_cast<double>(L)));
        } else {
            t = (S != 0 ? S : 256) / f;
        }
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

// The spatially tiled branches belong to the tiling routine, which has not landed: a request
// that enables tiling fails with a clear error instead of running untiled.
tavrin::Tensor<float> VAE::encode(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                  bool circular_x, bool circular_y) {
    const int64_t start = now_ms();
    params = adjust_tiling_params(params);
    tavrin::Tensor<float> input = x;
    if (remap_pixel_range) {
        for (float& v : input.values()) {
            v = 2.0f * v - 1.0f;
        }
    }
    tavrin::Tensor<float> result;
    if (params.enabled) {
        LOG_ERROR("%s: spatial VAE tiling is not available", get_desc().c_str());
    } else if (params.temporal_tiling && supports_temporal_tiling(VAETemporalDirection::ENCODE)) {
        VAETemporalTilingConfig config{default_temporal_tile_frames(VAETemporalDirection::ENCODE),
                                       default_temporal_tile_overlap(VAETemporalDirection::ENCODE)};
        result = _compute_temporal_tiled(n_threads, input, VAETemporalDirection::ENCODE, config);
    } else {
        result = _compute(n_threads, input, false);
    }
    runner_end();
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_VERBOSE("computing vae encode graph completed, taking %.2fs", static_cast<float>(now_ms() - start) / 1000.0f);
    return result;
}

tavrin::Tensor<float> VAE::decode(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                  bool decode_video, bool circular_x, bool circular_y, bool silent) {
    const int64_t start = now_ms();
    params = adjust_tiling_params(params);
    tavrin::Tensor<float> result;
    if (params.enabled) {
        LOG_ERROR("%s: spatial VAE tiling is not available", get_desc().c_str());
    } else if (params.temporal_tiling && supports_temporal_tiling(VAETemporalDirection::DECODE)) {
        VAETemporalTilingConfig config{default_temporal_tile_frames(VAETemporalDirection::DECODE),
                                       default_temporal_tile_overlap(VAETemporalDirection::DECODE)};
        result = _compute_temporal_tiled(n_threads, z, VAETemporalDirection::DECODE, config);
    } else {
        result = _compute(n_threads, z, true);
    }
    runner_end();
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    if (remap_pixel_range) {
        for (float& v : result.values()) {
            float u = (v + 1.0f) * 0.5f;
            u = std::fmin(u, 1.0f);
            v = std::fmax(u, 0.0f);
        }
    }
    LOG_VERBOSE("computing vae decode graph completed, taking %.2fs", static_cast<float>(now_ms() - start) / 1000.0f);
    return result;
}
