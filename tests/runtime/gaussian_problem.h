// An analytic sampling problem: data x0 ~ N(m, s^2) per element. The exact denoiser and the
// exact probability-flow ODE solution are closed forms, so a sampler's result can be checked
// against mathematics rather than against another sampler.
//   VE (CompVis-style, x = x0 + sigma e):  D(x, sigma) = m + s^2 / (s^2 + sigma^2) (x - m),
//                                          marginal std v(sigma) = sqrt(s^2 + sigma^2)
//   flow matching (x = (1 - sigma) x0 + sigma e):
//                                          D(x, sigma) = m + (1 - sigma) s^2 / v^2 (x - (1 - sigma) m),
//                                          v(sigma) = sqrt((1 - sigma)^2 s^2 + sigma^2)
// With m = 0 both ODEs dx/dsigma = (x - D) / sigma carry x(a) to x(b) = x(a) v(b) / v(a): the map
// that keeps every quantile of the marginal.
#pragma once

#include <cmath>
#include <vector>

#include "core/tensor/tensor_arith.h"
#include "runtime/denoiser.h"
#include "runtime/sampler.h"

struct GaussianProblem {
    double s = 1.0;  // data standard deviation
    bool flow = false;
    double m = 0.0;  // data mean

    double marginal_mean(double sigma) const { return flow ? (1.0 - sigma) * m : m; }
    double marginal_std(double sigma) const {
        return flow ? std::sqrt((1.0 - sigma) * (1.0 - sigma) * s * s + sigma * sigma)
                    : std::sqrt(s * s + sigma * sigma);
    }
    // D(x, sigma) = m + factor (x - marginal_mean(sigma)).
    double denoise_factor(double sigma) const {
        const double v = marginal_std(sigma);
        return flow ? (1.0 - sigma) * s * s / (v * v) : s * s / (v * v);
    }
    // The exact ODE map from level a to level b.
    double ode_map(double a, double b) const { return marginal_std(b) / marginal_std(a); }

    // The exact denoiser as the sampler's callback; the unconditional prediction equals the
    // guided one (CFG++ methods then reduce to their plain forms). Counts calls when asked.
    DenoiseCallback callback(int* calls = nullptr, std::vector<int>* steps = nullptr) const {
        const GaussianProblem p = *this;
        return [p, calls, steps](const tavrin::Tensor<float>& x, float sigma, int step) {
            if (calls != nullptr) {
                ++*calls;
            }
            if (steps != nullptr) {
                steps->push_back(step);
            }
            const float f = static_cast<float>(p.denoise_factor(sigma));
            tavrin::guidance::GuiderOutput out;
            out.denoised = tavrin::Tensor<float>(x.shape());
            if (p.m == 0.0) {
                for (int64_t k = 0; k < x.numel(); ++k) {
                    out.denoised.data()[k] = f * x.data()[k];
                }
            } else {
                const float mean = static_cast<float>(p.marginal_mean(sigma));
                const float m0 = static_cast<float>(p.m);
                for (int64_t k = 0; k < x.numel(); ++k) {
                    out.denoised.data()[k] = m0 + f * (x.data()[k] - mean);
                }
            }
            out.uncond_denoised = out.denoised;
            return out;
        };
    }

    // The network a denoiser family expects, for the exact denoiser: the raw output at the scaled
    // input x c_in whose c_skip x + c_out output is D(x, sigma).
    tavrin::Tensor<float> model_output(const Denoiser& denoiser, const tavrin::Tensor<float>& input,
                                       float sigma) const {
        const std::vector<float> c = denoiser.get_scalings(sigma);
        tavrin::Tensor<float> x = input;
        x *= 1.0f / c[2];
        tavrin::Tensor<float> d = callback()(x, sigma, 1).denoised;
        tavrin::Tensor<float> out(x.shape());
        for (int64_t k = 0; k < x.numel(); ++k) {
            out.data()[k] = (d.data()[k] - c[0] * x.data()[k]) / c[1];
        }
        return out;
    }
};

// sigma_max (1 - i/n)^rho for i = 0..n: every step shrinks as n grows, down to exactly 0.
inline std::vector<float> polynomial_schedule(int n, double sigma_max, double rho) {
    std::vector<float> sigmas;
    for (int i = 0; i <= n; ++i) {
        sigmas.push_back(static_cast<float>(sigma_max * std::pow(1.0 - static_cast<double>(i) / n, rho)));
    }
    sigmas.back() = 0.0f;
    return sigmas;
}
