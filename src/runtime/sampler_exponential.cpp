// Exponential integrators in log-sigma time and SDE methods:
//   res_multistep   second-order multistep with an ancestral noise split
//   res_2s          two-stage (two model calls per step), same split
//   er_sde          extended reverse-time SDE solver, up to three stages, fixed noise scaler
//   dpm++2m_sde     DPM-Solver++(2M) SDE with the midpoint correction (also dpm++2m_sde_bt)
#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "runtime/sampler_methods.h"

namespace tavrin::sampler {

namespace {

// phi_1(-h) = (e^-h - 1) / -h and phi_2(-h) = (e^-h - 1 + h) / h^2, by series near 0.
float phi1(float h) {
    // The closed form is 0/0 at h = 0; the series gives 1 there.
    if (std::abs(h) < 1e-6f) {
        return 1.0f - h / 2.0f + h * h / 6.0f;
    }
    return (std::exp(-h) - 1.0f) / -h;
}

float phi2(float h) {
    if (std::abs(h) < 1e-6f) {
        return 0.5f - h / 6.0f + h * h / 24.0f;
    }
    // Equals (h + e^-h - 1) / h^2; h = 1 gives 0.368.
    return (-1.0f - (std::exp(-h) - 1.0f) / h) / -h;
}

// Both RES methods integrate only down to sigma_down; res_noise then adds sigma_up of fresh noise.
AncestralStep res_split(const SamplerRun& run, float s, float s1) {
    return run.is_flow ? flow_ancestral_step(s, s1, run.eta) : ancestral_step(s, s1, run.eta);
}

// On a shape mismatch x is left untouched, and the false result makes the samplers return an empty
// tensor.
bool add_noise(const SamplerRun& run, Tensor<float>& x, double s, double s1, float scale) {
    const Tensor<float> noise = run.noise.next(s, s1);
    if (noise.shape() != x.shape()) {
        LOG_ERROR("noise sampler returned shape %s for a latent of shape %s", shape_to_string(noise.shape()).c_str(),
                  shape_to_string(x.shape()).c_str());
        return false;
    }
    add_scaled(x, noise, scale);
    return true;
}

// The noise of the RES methods: on steps into a positive level with a positive sigma_up.
bool res_noise(const SamplerRun& run, Tensor<float>& x, float s, float s1, const AncestralStep& split) {
    if (!(s1 > 0.0f && split.sigma_up > 0.0f)) {
        return true;
    }
    // The rescale has to come before the noise, which must not be scaled by it. When no noise is
    // due, alpha_ratio is not applied either.
    if (run.is_flow) {
        x *= split.alpha_ratio;
    }
    return add_noise(run, x, s, s1, split.sigma_up);
}

}  // namespace

Tensor<float> sample_res_multistep(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    Tensor<float> old_denoised;
    float old_sigma_down = 0.0f;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        const AncestralStep split = res_split(run, s, s1);
        float* xp = x.data();
        const float* dp = den.data();
        // Step 0 has no earlier prediction, and sigma_down = 0 would make the log infinite. Both
        // take the Euler branch, which for sigma_down = 0 gets dt = -s and lands on den.
        if (split.sigma_down != 0.0f && i > 0) {
            const float h = std::log(s) - std::log(split.sigma_down);
            // c2 is minus the previous log step over the current one, so on falling sigmas b2 is
            // negative and extrapolates away from the old prediction. Sigmas 4, 2, 1 without noise
            // give h = 0.693, c2 = -1, b2 = -0.402, b1 = 1.123, and x becomes 0.5 x + 0.779 den -
            // 0.279 old.
            const float c2 = (std::log(old_sigma_down) - std::log(sigmas[i - 1])) / h;
            float b2 = phi2(h) / c2;
            float b1 = phi1(h) - b2;
            // A NaN or infinite weight becomes 0 so that it cannot spread through the latent. An
            // old_sigma_down of 0 makes c2 infinite and b2 zero, which leaves the first-order
            // weight phi1(h).
            b1 = std::isfinite(b1) ? b1 : 0.0f;
            b2 = std::isfinite(b2) ? b2 : 0.0f;
            const float e = std::exp(-h);
            const float* op = old_denoised.data();
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = e * xp[k] + h * (b1 * dp[k] + b2 * op[k]); });
        } else {
            const float dt = split.sigma_down - s;
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + ((xp[k] - dp[k]) / s) * dt; });
        }
        if (!res_noise(run, x, s, s1, split)) {
            return {};
        }
        old_denoised = std::move(den);
        old_sigma_down = split.sigma_down;
    }
    return x;
}

Tensor<float> sample_res_2s(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int step = static_cast<int>(i + 1);
        Tensor<float> den;
        // The first stage is numbered -step and the second +step. A step with sigma_down = 0 ends
        // after this call, so it is evaluated under the negative number only.
        if (!evaluate(run, x, s, -step, &den)) {
            return {};
        }
        const AncestralStep split = res_split(run, s, s1);
        if (split.sigma_down == 0.0f || s == 0.0f) {
            x = std::move(den);
        } else {
            const float h = std::log(s) - std::log(split.sigma_down);
            const float z = -h / 2.0f;
            // p is phi_1 at half the step, so w = 1 - e^(-h/2), and s2 is the geometric mean of s
            // and sigma_down. For s = 4 and sigma_down = 1: h = 1.386, s2 = 2 and w = 0.5, which
            // puts x2 halfway between x and den.
            const float p = std::abs(z) < 1e-6f ? 1.0f + z * 0.5f + z * z / 6.0f : (std::exp(z) - 1.0f) / z;
            const float s2 = std::exp(std::log(s) - 0.5f * h);
            const float w = h * (0.5f * p);
            Tensor<float> x2(x.shape());
            {
                float* o = x2.data();
                const float* xp = x.data();
                const float* dp = den.data();
                for_each_element(x.numel(), [=](int64_t k) { o[k] = xp[k] + w * (dp[k] - xp[k]); });
            }
            Tensor<float> den2;
            if (!evaluate(run, x2, s2, step, &den2)) {
                return {};
            }
            // b1 + b2 = phi1(h), so when both stages predict the same den, x moves 1 - e^-h of the
            // way to it: 0.75 for h = 1.386.
            const float b2 = phi2(h) + phi2(h);
            const float b1 = phi1(h) - b2;
            float* xp = x.data();
            const float* dp = den.data();
            const float* d2p = den2.data();
            for_each_element(x.numel(),
                             [=](int64_t k) { xp[k] = xp[k] + h * (b1 * (dp[k] - xp[k]) + b2 * (d2p[k] - xp[k])); });
        }
        if (!res_noise(run, x, s, s1, split)) {
            return {};
        }
    }
    return x;
}

namespace {

// Gives 0 at lambda 0 and e + 10 = 12.72 at 1. The clamp keeps a negative base out of pow, which
// would return NaN; callers test for 0 before dividing by the result.
float er_noise_scaler(float lambda) {
    const float l = std::max(lambda, 0.0f);
    return l * (std::exp(std::pow(l, 0.3f)) + 10.0f);
}

}  // namespace

Tensor<float> sample_er_sde(const SamplerRun& run, Tensor<float> x) {
    const size_t n = run.sigmas.size();
    std::vector<float> s = run.sigmas;
    if (run.is_flow && n >= 2) {
        for (size_t k = 0; k + 1 < n; ++k) {
            // The model, the noise sampler and lambda all see the lowered value. A level of
            // exactly 1 still reaches the model as 1 and is clamped only for lambda and alpha,
            // where 1 - sigma must not be 0; 0.9999 gives a lambda near 9999.
            if (s[k] > 1.0f) {
                s[k] = 0.9999f;
            }
        }
    }
    auto clamp_flow = [](float v) { return std::clamp(v, 1e-6f, 0.9999f); };
    std::vector<float> lambdas(n);
    for (size_t k = 0; k < n; ++k) {
        if (run.is_flow) {
            const float c = clamp_flow(s[k]);
            lambdas[k] = c / std::max(1.0f - c, 1e-6f);
        } else {
            lambdas[k] = std::max(s[k], 1e-6f);
        }
    }

    Tensor<float> old_denoised;
    Tensor<float> old_denoised_d;
    bool have_old_d = false;
    for (size_t i = 0; i + 1 < n; ++i) {
        Tensor<float> den;
        if (!evaluate(run, x, s[i], static_cast<int>(i + 1), &den)) {
            return {};
        }
        if (s[i + 1] == 0.0f) {
            x = den;
            old_denoised = std::move(den);
            continue;
        }
        const float alpha_s = run.is_flow ? 1.0f - clamp_flow(s[i]) : 1.0f;
        const float alpha_t = run.is_flow ? 1.0f - clamp_flow(s[i + 1]) : 1.0f;
        const float lambda_s = lambdas[i];
        const float lambda_t = lambdas[i + 1];
        const float r_alpha = alpha_s > 0.0f ? alpha_t / alpha_s : 0.0f;
        const float n_s = er_noise_scaler(lambda_s);
        const float n_t = er_noise_scaler(lambda_t);
        const float r = n_s > 0.0f ? n_t / n_s : 0.0f;

        {
            const float a = r * r_alpha;
            const float b = (1.0f - r) * alpha_t;
            float* xp = x.data();
            const float* dp = den.data();
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = a * xp[k] + b * dp[k]; });
        }

        if (i >= 1) {
            const float dt = lambda_t - lambda_s;
            // dt is negative on a falling schedule, so st is positive and p climbs from lambda_t
            // towards lambda_s: going from 2 to 1, it runs from 1.000 to 1.995 by 0.005. st * sum
            // approximates the integral of 1 / er_noise_scaler.
            const float st = dt / -200.0f;
            const float lambda_prev = lambdas[i - 1];
            // Clamped flow levels can share one lambda, as 1.2 and 1.1 both become 0.9999. The
            // slope would then divide by 0, so the stage is left out.
            const bool stage2 = std::abs(lambda_s - lambda_prev) > 1e-12f;
            const bool stage3 = stage2 && i >= 2 && have_old_d && std::abs(0.5f * (lambda_s - lambdas[i - 2])) > 1e-12f;
            float sum = 0.0f;
            float sum_u = 0.0f;
            for (int m = 0; m < 200; ++m) {
                const float p = std::fma(static_cast<float>(m), st, lambda_t);
                const float np = er_noise_scaler(p);
                if (np > 0.0f) {
                    sum += 1.0f / np;
                    if (stage3) {
                        sum_u += (p - lambda_s) / np;
                    }
                }
            }
            if (stage2) {
                Tensor<float> d_d(x.shape());
                {
                    float* o = d_d.data();
                    const float* dp = den.data();
                    const float* op = old_denoised.data();
                    const float div = lambda_s - lambda_prev;
                    for_each_element(x.numel(), [=](int64_t k) { o[k] = (dp[k] - op[k]) / div; });
                }
                add_scaled(x, d_d, alpha_t * ((st * sum) * n_t + dt));
                if (stage3) {
                    const float div = 0.5f * (lambda_s - lambdas[i - 2]);
                    const float w = alpha_t * ((0.5f * dt) * dt + n_t * (st * sum_u));
                    float* xp = x.data();
                    const float* ddp = d_d.data();
                    const float* odp = old_denoised_d.data();
                    for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + w * ((ddp[k] - odp[k]) / div); });
                }
                // Stored only after the third stage has read the previous slope.
                old_denoised_d = std::move(d_d);
                have_old_d = true;
            }
        }

        // eta only switches the noise on; its size does not scale it. Without flow, lambda 2 to 1
        // gives r = 0.474 and v = 1 - 0.897 = 0.103, a noise scale of 0.32. A v of 0 or less draws
        // nothing.
        if (run.eta > 0.0f) {
            const float v = lambda_t * lambda_t - (lambda_s * lambda_s * r) * r;
            if (v > 0.0f && !add_noise(run, x, s[i], s[i + 1], std::sqrt(v) * alpha_t)) {
                return {};
            }
        }
        old_denoised = std::move(den);
    }
    return x;
}

Tensor<float> sample_dpmpp_2m_sde(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    const float eta = run.eta;
    Tensor<float> old_denoised;
    float h_last = 0.0f;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        if (s1 == 0.0f) {
            x = den;
        } else {
            const float h = std::log(s) - std::log(s1);
            const float eta_h = eta * h;
            // a equals e^(-(1 + eta) h) and -b equals 1 - a, so the two weights sum to 1. With eta
            // = 1 from 2 to 1, a = 0.25 and -b = 0.75. expm1 keeps precision when h is small.
            const float a = (s1 / s) * std::exp(-(eta * h));
            const float b = std::expm1(-h - eta_h);
            {
                float* xp = x.data();
                const float* dp = den.data();
                for_each_element(x.numel(), [=](int64_t k) { xp[k] = a * xp[k] + -b * dp[k]; });
            }
            if (i > 0) {
                // r compares the previous log step with this one, so h_last may be replaced only
                // afterwards. Equal steps in the example above give w = 0.375.
                const float r = h_last / h;
                const float w = (-0.5f * b) / r;
                float* xp = x.data();
                const float* dp = den.data();
                const float* op = old_denoised.data();
                for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + w * (dp[k] - op[k]); });
            }
            // Makes up for the extra decay that eta puts into a: 0.866 in the same example. With
            // eta = 0 nothing is drawn.
            if (eta > 0.0f && !add_noise(run, x, s, s1, s1 * std::sqrt(-std::expm1(-2.0f * eta_h)))) {
                return {};
            }
            h_last = h;
        }
        old_denoised = std::move(den);
    }
    return x;
}

}  // namespace tavrin::sampler
