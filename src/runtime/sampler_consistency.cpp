// lcm (prediction, then re-noise to the next level, with optional clipping and scaling of the
// noise) and tcd (a DDIM step to an intermediate timestep of a 1000-step table, then re-noise).
#include <algorithm>
#include <array>
#include <cmath>

#include "core/base/log.h"
#include "core/tensor/tensor_numeric.h"
#include "runtime/sampler_methods.h"

namespace tavrin::sampler {

// Each loop calls the model once per step through evaluate, numbering steps from 1, and returns an
// empty tensor as soon as an evaluation fails or a noise draw has the wrong shape. sample_lcm
// throws the old latent away and rebuilds the next level from the prediction plus noise.
// sample_tcd keeps a share of the noise implied by the old latent, taking its weights from a table
// built once per run. In both, noise is drawn in step order and only when the next sigma is above
// zero.
Tensor<float> sample_lcm(const SamplerRun& run, Tensor<float> x) {
    float clip_std = 0.0f;
    float scale_start = 1.0f;
    float scale_end = 1.0f;
    read_float_arg(run.args, "noise_clip_std", "lcm", clip_std);
    const bool start_set = read_float_arg(run.args, "noise_scale_start", "lcm", scale_start);
    const bool end_set = read_float_arg(run.args, "noise_scale_end", "lcm", scale_end);
    // A start given alone holds the scale constant: noise_scale_start=0.8 stays 0.8 at each step
    // instead of drifting to the default end of 1.
    if (start_set && !end_set) {
        scale_end = scale_start;
    }

    const std::vector<float>& sigmas = run.sigmas;
    // The empty check keeps the unsigned size() - 1 from wrapping to a huge step count.
    const size_t n = sigmas.empty() ? 0 : sigmas.size() - 1;
    for (size_t i = 0; i < n; ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        x = std::move(den);
        if (s1 <= 0.0f) {
            continue;
        }
        // A flow latent at level s1 is (1 - s1) * clean + s1 * noise, so the prediction shrinks
        // before noise is added: s1 = 0.25 gives 0.75 den + 0.25 noise at scale 1.
        if (run.is_flow) {
            x *= 1.0f - s1;
        }
        Tensor<float> noise = run.noise.next(s, s1);
        if (noise.shape() != x.shape()) {
            LOG_ERROR("noise sampler returned shape %s for a latent of shape %s",
                      shape_to_string(noise.shape()).c_str(), shape_to_string(x.shape()).c_str());
            return {};
        }
        // The limit is counted in standard deviations of this very draw: noise_clip_std=3 with a
        // measured deviation of 1.02 clamps to +-3.06. The mean serves the deviation only; the
        // limits stay centred on zero.
        if (clip_std > 0.0f && noise.numel() > 0) {
            double sum = 0.0;
            for (const float v : noise.values()) {
                sum += v;
            }
            const double mean = sum / static_cast<double>(noise.numel());
            double sq = 0.0;
            for (const float v : noise.values()) {
                sq += (v - mean) * (v - mean);
            }
            const float std_dev = static_cast<float>(std::sqrt(sq / static_cast<double>(noise.numel())));
            const float bound = clip_std * std_dev;
            noise = tavrin::ops::clamp(noise, -bound, bound);
        }
        // Runs from 0 at the first step to 1 at the last, and the n == 1 case avoids 0 / 0. With 5
        // steps and scales 1 to 0.5, i = 3 gives progress 0.75 and scale 0.625.
        const float progress = n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1);
        const float scale = scale_start + (scale_end - scale_start) * progress;
        add_scaled(x, noise, scale * s1);
    }
    return x;
}

namespace {

constexpr int kTcdTimesteps = 1000;

// Both arrays share the timestep index, with sigma = sqrt((1 - a) / a) for a = alphas_cumprod. The
// ascending order is what the binary search in nearest_timestep relies on.
struct TcdTable {
    std::array<double, kTcdTimesteps> alphas_cumprod;
    std::array<double, kTcdTimesteps> sigmas;  // ascending
};

// The scaled-linear table of 1000 training timesteps (betas from 0.00085 to 0.012).
TcdTable make_tcd_table() {
    TcdTable t{};
    t.alphas_cumprod[0] = 0.9991500000334593;
    t.sigmas[0] = 0.029167157577164902;
    for (int k = 1; k < kTcdTimesteps; ++k) {
        // root is the square root of beta, interpolated linearly from 0.029154759 towards
        // 0.109544509 at k = 999. Entry 0 has to be set before the loop because each product
        // builds on the previous one.
        const float root = std::fma(static_cast<float>(k) / 999.0f, 0.08038975f, 0.029154759f);
        const double beta = static_cast<double>(root) * static_cast<double>(root);
        t.alphas_cumprod[k] = t.alphas_cumprod[k - 1] * (1.0 - beta);
        t.sigmas[k] = std::sqrt((1.0 - t.alphas_cumprod[k]) / t.alphas_cumprod[k]);
    }
    return t;
}

// The timestep whose table sigma is nearest to sigma (the lower one on a tie).
int nearest_timestep(const TcdTable& t, double sigma) {
    const auto it = std::lower_bound(t.sigmas.begin(), t.sigmas.end(), sigma);
    if (it == t.sigmas.begin()) {
        return 0;
    }
    if (it == t.sigmas.end()) {
        return kTcdTimesteps - 1;
    }
    // Past the two early returns k is at least 1, so k - 1 is a valid index and the two entries
    // bracket sigma.
    const int k = static_cast<int>(it - t.sigmas.begin());
    return std::abs(t.sigmas[k] - sigma) < std::abs(t.sigmas[k - 1] - sigma) ? k : k - 1;
}

}  // namespace

Tensor<float> sample_tcd(const SamplerRun& run, Tensor<float> x) {
    // gamma moves the intermediate timestep towards 0; outside [0, 1] it would leave the table.
    float gamma = run.eta;
    if (!(gamma >= 0.0f && gamma <= 1.0f)) {
        const float clamped = std::isnan(gamma) ? 0.0f : std::clamp(gamma, 0.0f, 1.0f);
        LOG_WARN("tcd: eta (gamma) %g is outside 0..1; using %g", gamma, clamped);
        gamma = clamped;
    }
    const TcdTable table = make_tcd_table();
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int t_next = nearest_timestep(table, static_cast<double>(s1));
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        // gamma 0 keeps t_next and gamma 1 goes to timestep 0; gamma 0.25 with t_next 500 gives
        // 375.
        const int t_s =
            std::clamp(static_cast<int>(std::floor((1.0f - gamma) * static_cast<float>(t_next))), 0, kTcdTimesteps - 1);
        const float alpha_s = static_cast<float>(table.alphas_cumprod[static_cast<size_t>(t_s)]);
        // The cumulative alpha that matches s1 exactly, not the nearest table entry: s1 = 1 gives
        // 0.5.
        const float alpha_prev = 1.0f / (s1 * s1 + 1.0f);
        const float c_den = std::sqrt(alpha_s / alpha_prev);
        const float c_eps = std::sqrt((1.0f - alpha_s) / alpha_prev);
        float* xp = x.data();
        const float* dp = den.data();
        for_each_element(x.numel(), [=](int64_t k) {
            const float eps = (xp[k] - dp[k]) / s;
            xp[k] = c_den * dp[k] + c_eps * eps;
        });
        if (gamma > 0.0f && s1 > 0.0f) {
            const Tensor<float> noise = run.noise.next(s, s1);
            if (noise.shape() != x.shape()) {
                LOG_ERROR("noise sampler returned shape %s for a latent of shape %s",
                          shape_to_string(noise.shape()).c_str(), shape_to_string(x.shape()).c_str());
                return {};
            }
            const float c_x = std::sqrt(alpha_prev / alpha_s);
            // Below the table's first level (sigma' < 0.0292) alpha_s exceeds alpha_prev: no
            // noise is left to add there, rather than the root of a negative number.
            const float c_noise = std::sqrt(std::max(1.0f / alpha_prev - 1.0f / alpha_s, 0.0f));
            const float* np = noise.data();
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = c_x * xp[k] + c_noise * np[k]; });
        }
    }
    return x;
}

}  // namespace tavrin::sampler
