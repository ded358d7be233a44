// Euler-family single-step methods: euler (plain and with latent options), euler_a (also
// ddim_trailing), heun, dpm2, dpm++2s_a (log-sigma and flow forms), the CFG++ pair and euler_ge.
// Notation: s = sigmas[i], s1 = sigmas[i + 1], d = (x - den) / s.
#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "runtime/sampler_methods.h"

namespace tavrin::sampler {

// Walks the sigma schedule with one deterministic move per step, followed in the ancestral methods
// by fresh noise. The two step-splitting functions decide how far below the next sigma the move
// goes and how much noise brings the latent back up to it. Each loop asks evaluate for a
// prediction, updates x in place and returns an empty tensor when an evaluation or a noise draw
// fails. Methods with two evaluations per step keep x at the start of the step until the second
// prediction is in. The latent gain and sharpening run once, after the walk.
AncestralStep ancestral_step(float sigma, float sigma_next, float eta) {
    // Without eta the move lands straight on sigma_next and there is no noise to add.
    if (eta <= 0.0f) {
        return {sigma_next, 0.0f};
    }
    float up = 0.0f;
    if (!(sigma * sigma <= 0.0f)) {
        const float s2 = sigma * sigma;
        const float n2 = sigma_next * sigma_next;
        // Keeps down^2 + up^2 = sigma_next^2: sigma 2, sigma_next 1 and eta 1 give up = 0.866 and
        // down = 0.5. The cap at sigma_next matters for a large eta, where all of the next level
        // becomes fresh noise and down is 0.
        up = std::min(eta * std::sqrt(std::max(n2 * (s2 - n2) / s2, 0.0f)), sigma_next);
    }
    const float rest = sigma_next * sigma_next - up * up;
    return {rest > 0.0f ? std::sqrt(rest) : 0.0f, up};
}

// The flow form also has to change the weight of the clean part, hence alpha_ratio. For sigma 0.8,
// sigma_next 0.4 and eta 1, down is 0.2, alpha_ratio 0.6 / 0.8 = 0.75 and sigma_up about 0.371.
// The noise left after rescaling is 0.2 * 0.75 = 0.15, and 0.15^2 + 0.371^2 is 0.4^2 again.
AncestralStep flow_ancestral_step(float sigma, float sigma_next, float eta) {
    const AncestralStep none{sigma_next, 0.0f, 1.0f};
    if (sigma_next <= 0.0f || eta <= 0.0f || sigma <= 0.0f) {
        return none;
    }
    const float e = std::min(eta, 1.0f);
    const float down = std::max(std::min(sigma_next * (1.0f + (sigma_next / sigma - 1.0f) * e), sigma_next), 0.0f);
    // 1 - down is the divisor of alpha_ratio, so a step that stays at sigma 1 is returned without
    // noise.
    if (1.0f - down <= 0.0f) {
        return none;
    }
    const float alpha_ratio = (1.0f - sigma_next) / (1.0f - down);
    // The part of sigma_next already filled by the rescaled old noise; the square root below
    // supplies the rest. The clamp keeps rounding from pushing it past 1.
    const float c = std::clamp(down / sigma_next * alpha_ratio, -1.0f, 1.0f);
    return {down, sigma_next * std::sqrt(std::max(1.0f - c * c, 0.0f)), alpha_ratio};
}

namespace {

// x = a x + b den.
void blend(Tensor<float>& x, float a, const Tensor<float>& den, float b) {
    float* xp = x.data();
    const float* dp = den.data();
    for_each_element(x.numel(), [=](int64_t k) { xp[k] = a * xp[k] + b * dp[k]; });
}

// x += ((x - den) / sigma) * dt: one Euler step.
void euler_step(Tensor<float>& x, const Tensor<float>& den, float sigma, float dt) {
    float* xp = x.data();
    const float* dp = den.data();
    // A dt of -sigma lands on den up to rounding. With x = 3, den = 1, sigma = 2 and dt = -1 the
    // slope is 1 and x becomes 2.
    for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + ((xp[k] - dp[k]) / sigma) * dt; });
}

// (x - den) / sigma as a new tensor.
Tensor<float> derivative(const Tensor<float>& x, const Tensor<float>& den, float sigma) {
    Tensor<float> d(x.shape());
    float* o = d.data();
    const float* xp = x.data();
    const float* dp = den.data();
    for_each_element(x.numel(), [=](int64_t k) { o[k] = (xp[k] - dp[k]) / sigma; });
    return d;
}

// The noise of an ancestral step: optionally the flow rescale first, then x += noise * sigma_up.
bool add_ancestral_noise(const SamplerRun& run, Tensor<float>& x, float sigma, float sigma_next,
                         const AncestralStep& step, bool flow_rescale) {
    // The rescale has to come before the noise, because sigma_up is computed for a latent already
    // multiplied by alpha_ratio.
    if (flow_rescale) {
        x *= step.alpha_ratio;
    }
    // The sampler is given the full interval of the step, not sigma_down, which is only where the
    // deterministic part stopped.
    const Tensor<float> noise = run.noise.next(sigma, sigma_next);
    if (noise.shape() != x.shape()) {
        LOG_ERROR("noise sampler returned shape %s for a latent of shape %s", shape_to_string(noise.shape()).c_str(),
                  shape_to_string(x.shape()).c_str());
        return false;
    }
    add_scaled(x, noise, step.sigma_up);
    return true;
}

}  // namespace

Tensor<float> sample_euler(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        // With dt = 0 the model call could not change x. The step number still follows the
        // schedule index, so a skipped step leaves a gap in the numbers.
        if (s == s1) {
            continue;
        }
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        euler_step(x, den, s, s1 - s);
    }
    return x;
}

// Stretches each plane of the first two dimensions around its own mean, so the mean survives: mean
// 1, value 1.5 and gain 1.2 give 1.6. A one-dimensional tensor counts as a single plane.
void apply_latent_gain(Tensor<float>& x, float gain) {
    if (x.dim() < 1) {
        return;
    }
    const int64_t m = x.shape()[0] * (x.dim() > 1 ? x.shape()[1] : 1);
    // m is tested first so that the division is never by zero.
    if (m < 1 || x.numel() / m < 1) {
        return;
    }
    const int64_t planes = x.numel() / m;
    float* data = x.data();
    tavrin::parallel_for(0, planes, 1, [=](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            float* plane = data + p * m;
            double sum = 0.0;
            for (int64_t k = 0; k < m; ++k) {
                sum += plane[k];
            }
            const double mean = sum / static_cast<double>(m);
            for (int64_t k = 0; k < m; ++k) {
                plane[k] = static_cast<float>(mean + static_cast<double>(gain) * (plane[k] - mean));
            }
        }
    });
}

// Blurs each plane with a separable 5-tap kernel, along rows and then along columns, and pushes
// every element away from its blurred value by amount. The weights add up to 1, so a flat plane
// stays as it is; a negative amount softens instead.
void apply_latent_sharpen(Tensor<float>& x, float amount) {
    if (x.dim() < 1) {
        return;
    }
    const int64_t w = x.shape()[0];
    const int64_t h = x.dim() > 1 ? x.shape()[1] : 1;
    if (w < 1 || h < 1) {
        return;
    }
    const int64_t m = w * h;
    const int64_t planes = x.numel() / m;
    static constexpr float kKernel[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
    float* data = x.data();
    tavrin::parallel_for(0, planes, 1, [=](int64_t begin, int64_t end) {
        // One scratch plane per parallel range, so that workers do not share it. The first pass
        // overwrites it fully for each plane.
        std::vector<float> rows(static_cast<size_t>(m));
        for (int64_t p = begin; p < end; ++p) {
            float* plane = data + p * m;
            for (int64_t r = 0; r < h; ++r) {
                for (int64_t c = 0; c < w; ++c) {
                    float acc = 0.0f;
                    for (int64_t t = 0; t < 5; ++t) {
                        // Positions beyond the border repeat the edge element: at c = 0 the first
                        // three taps all read column 0, with a joint weight of 0.7013.
                        const int64_t cc = std::clamp<int64_t>(c + t - 2, 0, w - 1);
                        acc += kKernel[t] * plane[r * w + cc];
                    }
                    rows[static_cast<size_t>(r * w + c)] = acc;
                }
            }
            for (int64_t r = 0; r < h; ++r) {
                for (int64_t c = 0; c < w; ++c) {
                    float acc = 0.0f;
                    for (int64_t t = 0; t < 5; ++t) {
                        const int64_t rr = std::clamp<int64_t>(r + t - 2, 0, h - 1);
                        acc += kKernel[t] * rows[static_cast<size_t>(rr * w + c)];
                    }
                    float& e = plane[r * w + c];
                    // Writing in place is fine here because the column pass reads its neighbours
                    // from rows, not from plane.
                    e = e + amount * (e - acc);
                }
            }
        }
    });
}

// The same walk as sample_euler, but it keeps the last two predictions. The options then apply in
// a fixed order: extrapolation, which replaces x, then gain, then sharpening.
Tensor<float> sample_euler_with_latent_options(const SamplerRun& run, Tensor<float> x, float x0_extrapolate,
                                               float latent_gain, float latent_sharpen) {
    const std::vector<float>& sigmas = run.sigmas;
    Tensor<float> newest;
    Tensor<float> previous;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        if (s == s1) {
            continue;
        }
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        euler_step(x, den, s, s1 - s);
        // previous has to take over newest before newest receives the current prediction.
        previous = std::move(newest);
        newest = std::move(den);
    }
    // Extrapolation needs a schedule that ends at zero, where x is the last prediction anyway, and
    // at least two evaluated steps. With predictions 0.8 then 1.0 and a factor of 0.5, the result
    // is 1.1.
    if (x0_extrapolate != 0.0f && !sigmas.empty() && sigmas.back() == 0.0f && !previous.empty()) {
        const float a = x0_extrapolate;
        const float* n = newest.data();
        const float* p = previous.data();
        float* xp = x.data();
        for_each_element(x.numel(), [=](int64_t k) { xp[k] = n[k] + a * (n[k] - p[k]); });
    }
    if (latent_gain != 1.0f) {
        apply_latent_gain(x, latent_gain);
    }
    if (latent_sharpen != 0.0f) {
        apply_latent_sharpen(x, latent_sharpen);
    }
    return x;
}

Tensor<float> sample_euler_ancestral(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        // At zero the prediction is the result, and leaving here avoids a noise draw.
        if (s1 == 0.0f) {
            x = std::move(den);
            continue;
        }
        if (run.eta == 0.0f) {
            // An Euler step written as a mix: x + (x - den) / s * (s1 - s) equals r * x + (1 - r)
            // * den. Going from 2 to 1 gives half of each.
            const float r = s1 / s;
            blend(x, r, den, 1.0f - r);
            continue;
        }
        const AncestralStep step = run.is_flow ? flow_ancestral_step(s, s1, run.eta) : ancestral_step(s, s1, run.eta);
        const float r = step.sigma_down / s;
        blend(x, r, den, 1.0f - r);
        // The test of sigma_up comes first, so a step without noise takes no draw from the noise
        // sampler.
        if (step.sigma_up > 0.0f && !add_ancestral_noise(run, x, s, s1, step, run.is_flow)) {
            return {};
        }
    }
    return x;
}

// Takes a trial Euler step to s1, evaluates the model there, then redoes the step from the
// original x with the mean of both slopes. Slopes 1 and 0.5 with dt = -1 lower x by 0.75.
Tensor<float> sample_heun(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int step = static_cast<int>(i + 1);
        Tensor<float> den;
        if (!evaluate(run, x, s, -step, &den)) {
            return {};
        }
        const float dt = s1 - s;
        // The second slope divides by s1, so a step to zero stays a plain Euler step with one
        // evaluation.
        if (s1 == 0.0f) {
            euler_step(x, den, s, dt);
            continue;
        }
        // d = (x - den) / s is formed again in the last pass rather than kept: one latent less.
        Tensor<float> x2(x.shape());
        {
            float* o = x2.data();
            const float* xp = x.data();
            const float* dp = den.data();
            for_each_element(x.numel(), [=](int64_t k) { o[k] = xp[k] + ((xp[k] - dp[k]) / s) * dt; });
        }
        Tensor<float> den2;
        if (!evaluate(run, x2, s1, step, &den2)) {
            return {};
        }
        float* xp = x.data();
        const float* dp = den.data();
        const float* x2p = x2.data();
        const float* d2p = den2.data();
        for_each_element(x.numel(), [=](int64_t k) {
            const float d = (xp[k] - dp[k]) / s;
            const float d2 = (x2p[k] - d2p[k]) / s1;
            xp[k] = xp[k] + ((d + d2) / 2.0f) * dt;
        });
    }
    return x;
}

// A midpoint method: an Euler step to mid only serves to find the slope there, and that slope then
// carries the untouched x over the whole step.
Tensor<float> sample_dpm2(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int step = static_cast<int>(i + 1);
        Tensor<float> den;
        if (!evaluate(run, x, s, -step, &den)) {
            return {};
        }
        // The logarithm of zero below would make mid useless, so the step to zero is plain Euler.
        if (s1 == 0.0f) {
            euler_step(x, den, s, s1 - s);
            continue;
        }
        // The midpoint in log sigma, which is the geometric mean: from 4 to 1 it is 2, not 2.5.
        const float mid = std::exp(0.5f * (std::log(s) + std::log(s1)));
        Tensor<float> x2 = x;
        euler_step(x2, den, s, mid - s);
        Tensor<float> den2;
        if (!evaluate(run, x2, mid, step, &den2)) {
            return {};
        }
        const float dt = s1 - s;
        float* xp = x.data();
        const float* x2p = x2.data();
        const float* d2p = den2.data();
        for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + ((x2p[k] - d2p[k]) / mid) * dt; });
    }
    return x;
}

Tensor<float> sample_dpmpp_2s_ancestral(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int step = static_cast<int>(i + 1);
        Tensor<float> den;
        if (!evaluate(run, x, s, -step, &den)) {
            return {};
        }
        const AncestralStep split = ancestral_step(s, s1, run.eta);
        // sigma_down is 0 at the end of the schedule, and also when a large eta turns the whole
        // next level into noise (s = 2, s1 = 1, eta = 2). Its logarithm is not finite, so the
        // prediction is taken directly; in the second case the noise below is still added.
        if (split.sigma_down == 0.0f) {
            x = std::move(den);
        } else {
            const float log_s = std::log(s);
            const float log_down = std::log(split.sigma_down);
            // The step length in log sigma. From s = 4 to sigma_down = 1, h is 1.386 and mid is 2;
            // the trial blend weighs x and den 0.5 each, and the final one weighs x 0.25 and den2
            // 0.75.
            const float h = log_s - log_down;
            const float log_mid = log_s - h / 2.0f;
            const float mid = std::exp(log_mid);
            Tensor<float> x2 = x;
            blend(x2, std::exp(log_mid) / std::exp(log_s), den, -(std::exp(-h / 2.0f) - 1.0f));
            Tensor<float> den2;
            if (!evaluate(run, x2, mid, step, &den2)) {
                return {};
            }
            // Starts again from x, not from x2: the trial point is used only to obtain den2.
            blend(x, std::exp(log_down) / std::exp(log_s), den2, -(std::exp(-h) - 1.0f));
        }
        // Tests s1 rather than sigma_up, so a draw is taken even at eta 0, where it is added with
        // weight zero.
        if (s1 > 0.0f && !add_ancestral_noise(run, x, s, s1, split, false)) {
            return {};
        }
    }
    return x;
}

Tensor<float> sample_dpmpp_2s_ancestral_flow(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        const int step = static_cast<int>(i + 1);
        // At sigma 1 the formula for mid gives 1 again, the same point with the same latent. One
        // evaluation then serves as both, and it carries the positive step number because it is
        // also the last of its step.
        const bool at_one = 1.0 - static_cast<double>(s) < 1e-6;
        Tensor<float> den;
        if (!evaluate(run, x, s, at_one ? step : -step, &den)) {
            return {};
        }
        if (s1 == 0.0f) {
            x = std::move(den);
            continue;
        }
        const AncestralStep split = flow_ancestral_step(s, s1, run.eta);
        Tensor<float> den2;
        if (at_one) {
            den2 = std::move(den);
        } else {
            const float down = split.sigma_down;
            // Takes the geometric mean of the odds sigma / (1 - sigma): s = 0.8 and down = 0.2
            // have odds 4 and 0.25, whose mean 1 gives mid = 0.5. The exit for s1 == 0 above
            // matters here, since down would then be a zero divisor.
            const float mid = 1.0f / (1.0f + std::sqrt(((1.0f - s) / s) * ((1.0f - down) / down)));
            const float r = mid / s;
            Tensor<float> x2 = x;
            blend(x2, r, den, 1.0f - r);
            if (!evaluate(run, x2, mid, step, &den2)) {
                return {};
            }
        }
        const float r = split.sigma_down / s;
        blend(x, r, den2, 1.0f - r);
        if (split.sigma_up > 0.0f && s1 > 0.0f && !add_ancestral_noise(run, x, s, s1, split, true)) {
            return {};
        }
    }
    return x;
}

Tensor<float> sample_euler_cfg_pp(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        Tensor<float> unc;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den, &unc)) {
            return {};
        }
        float* xp = x.data();
        const float* dp = den.data();
        const float* up = unc.data();
        // The clean part comes from the guided prediction and the noise direction from the
        // unconditional one. With s = 2, s1 = 1, x = 3, unc = 1 and den = 1.2 the result is 2.2.
        // At s1 = 0 the second term vanishes, so the last step needs no branch.
        for_each_element(x.numel(), [=](int64_t k) { xp[k] = dp[k] + s1 * (xp[k] - up[k]) / s; });
    }
    return x;
}

Tensor<float> sample_euler_ancestral_cfg_pp(const SamplerRun& run, Tensor<float> x) {
    const std::vector<float>& sigmas = run.sigmas;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        Tensor<float> unc;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den, &unc)) {
            return {};
        }
        // The same update as sample_euler_cfg_pp, aimed at sigma_down instead of s1, with noise
        // making up the difference. For s1 = 0 the split is zero on both sides and x becomes den.
        const AncestralStep split = ancestral_step(s, s1, run.eta);
        const float down = split.sigma_down;
        float* xp = x.data();
        const float* dp = den.data();
        const float* up = unc.data();
        for_each_element(x.numel(), [=](int64_t k) { xp[k] = dp[k] + down * (xp[k] - up[k]) / s; });
        if (s1 > 0.0f && !add_ancestral_noise(run, x, s, s1, split, false)) {
            return {};
        }
    }
    return x;
}

// Euler with a slope extrapolated from the previous step. gamma 1 is plain Euler; the default 2
// uses 2 * d - d_prev, so slopes 0.8 then 1 give 1.2.
Tensor<float> sample_euler_ge(const SamplerRun& run, Tensor<float> x) {
    float gamma = 2.0f;
    // The scan does not stop at the first match, so the last valid gamma wins and an invalid one
    // leaves the earlier value in place.
    for (const auto& [key, value] : run.args) {
        if (key != "gamma") {
            continue;
        }
        float v = 0.0f;
        if (!parse_strict_float(value, v) || !std::isfinite(v)) {
            LOG_WARN("ignoring invalid euler_ge extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        gamma = v;
        LOG_VERBOSE("setting euler_ge gamma to %.2f", gamma);
    }
    const std::vector<float>& sigmas = run.sigmas;
    Tensor<float> d_prev;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        if (s1 == 0.0f) {
            x = std::move(den);
            continue;
        }
        const AncestralStep split = run.is_flow ? flow_ancestral_step(s, s1, run.eta) : ancestral_step(s, s1, run.eta);
        const float dt = split.sigma_down - s;
        Tensor<float> d = derivative(x, den, s);
        float* xp = x.data();
        const float* dp = d.data();
        // The first step has no earlier slope and falls back to plain Euler.
        if (!d_prev.empty()) {
            const float* pp = d_prev.data();
            const float g = gamma;
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + (g * dp[k] + (1.0f - g) * pp[k]) * dt; });
        } else {
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + dp[k] * dt; });
        }
        // Stores the raw slope, not the extrapolated one, and only after the update, which still
        // reads the old d_prev through pp.
        d_prev = std::move(d);
        if (split.sigma_up > 0.0f && !add_ancestral_noise(run, x, s, s1, split, run.is_flow)) {
            return {};
        }
    }
    return x;
}

}  // namespace tavrin::sampler
