// Linear multistep methods: one model call per step, earlier steps' outputs reused.
//   dpm++2m / dpm++2mv2  DPM-Solver++(2M) in log-sigma time (v2: step-size-symmetric weights)
//   ipndm / ipndm_v      Adams-Bashforth up to fourth order on d = (x - den) / sigma
//   lms                  Lagrange-polynomial weights integrated by the midpoint rule
#include <algorithm>
#include <cmath>
#include <deque>

#include "core/base/log.h"
#include "runtime/sampler_methods.h"

namespace tavrin::sampler {

// Each step blends x with an extrapolation of the last two predictions. old_denoised holds the
// earlier one, so it is replaced only after the update has read it.
Tensor<float> sample_dpmpp_2m(const SamplerRun& run, Tensor<float> x, bool v2) {
    const std::vector<float>& sigmas = run.sigmas;
    Tensor<float> old_denoised;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        const float h = std::log(s) - std::log(s1);
        const float a = s1 / s;
        float b = std::exp(-h) - 1.0f;
        float* xp = x.data();
        const float* dp = den.data();
        // The first step has no earlier prediction. For s1 = 0, h is infinite, so a = 0 and b =
        // -1, and the same formula yields den.
        if (i == 0 || s1 == 0.0f) {
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = a * xp[k] - b * dp[k]; });
        } else {
            const float h_last = std::log(sigmas[i - 1]) - std::log(s);
            float c = 0.0f;
            if (v2) {
                // On falling sigmas r is at least 1 whichever step is longer, so c stays at or
                // below 0.5. With h = 0.4 after h_last = 0.2, c is 0.25 here but 1 in the other
                // branch. b follows the mean step, e^-0.3 - 1 = -0.259, while a keeps this step's
                // own ratio.
                const float h_min = std::min(h, h_last);
                const float h_max = std::max(h, h_last);
                const float r = h_max / h_min;
                c = 1.0f / (r + r);
                b = std::exp((h_max + h_min) * -0.5f) - 1.0f;
            } else {
                // Sigmas 4, 2, 1 give r = 1 and c = 0.5, so den_d is 1.5 den - 0.5 old.
                const float r = h_last / h;
                c = 1.0f / (r + r);
            }
            const float* op = old_denoised.data();
            for_each_element(x.numel(), [=](int64_t k) {
                const float den_d = (1.0f + c) * dp[k] - c * op[k];
                xp[k] = a * xp[k] - b * den_d;
            });
        }
        old_denoised = std::move(den);
    }
    return x;
}

Tensor<float> sample_ipndm(const SamplerRun& run, Tensor<float> x, bool variable_step) {
    const std::vector<float>& sigmas = run.sigmas;
    std::deque<Tensor<float>> history;  // earlier derivatives, oldest first, at most 3
    Tensor<float> spare;                // the dropped oldest entry, reused as the next derivative
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float s1 = sigmas[i + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, static_cast<int>(i + 1), &den)) {
            return {};
        }
        // The first four steps allocate; from the fifth on, the buffer dropped from the history is
        // reused and each element overwritten.
        Tensor<float> d = spare.shape() == x.shape() ? std::move(spare) : Tensor<float>(x.shape());
        {
            float* o = d.data();
            const float* xp = x.data();
            const float* dp = den.data();
            for_each_element(x.numel(), [=](int64_t k) { o[k] = (xp[k] - dp[k]) / s; });
        }
        // The order rises with the history: 1, 2, 3, then 4. The weights of each formula sum to 1,
        // for example (55 - 59 + 37 - 9) / 24, so a constant derivative gives a plain Euler step.
        const size_t order = std::min<size_t>(i + 1, 4);
        const float dt = s1 - s;
        float* xp = x.data();
        const float* dp = d.data();
        const size_t hs = history.size();
        const float* h1 = hs >= 1 ? history[hs - 1].data() : nullptr;
        const float* h2 = hs >= 2 ? history[hs - 2].data() : nullptr;
        const float* h3 = hs >= 3 ? history[hs - 3].data() : nullptr;
        if (order == 1) {
            for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + dt * dp[k]; });
        } else if (order == 2) {
            if (variable_step) {
                // variable_step matters only on the second step, as orders 3 and 4 use fixed
                // weights. Sigmas 4, 2, 1 give dt = -1, h_prev = -2 and rho = 0.5, so the slope is
                // 1.25 d - 0.25 h1 instead of 1.5 d - 0.5 h1.
                const float h_prev = i > 0 ? s - sigmas[i - 1] : dt;
                const float rho = dt / h_prev;
                for_each_element(
                    x.numel(), [=](int64_t k) { xp[k] = xp[k] + dt * (((2.0f + rho) * dp[k] - rho * h1[k]) / 2.0f); });
            } else {
                for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + dt * ((3.0f * dp[k] - h1[k]) / 2.0f); });
            }
        } else if (order == 3) {
            for_each_element(x.numel(), [=](int64_t k) {
                xp[k] = xp[k] + dt * ((23.0f * dp[k] - 16.0f * h1[k] + 5.0f * h2[k]) / 12.0f);
            });
        } else {
            for_each_element(x.numel(), [=](int64_t k) {
                xp[k] = xp[k] + dt * ((55.0f * dp[k] - 59.0f * h1[k] + 37.0f * h2[k] - 9.0f * h3[k]) / 24.0f);
            });
        }
        if (history.size() == 3) {
            spare = std::move(history.front());
            history.pop_front();
        }
        history.push_back(std::move(d));
    }
    return x;
}

namespace {

// Keeps request-chosen sizes bounded: the history holds lms_max_order - 1 latents and each step
// costs lms_divisions x order^2 scalar products.
constexpr int kMaxLmsOrder = 8;
// At both caps one step multiplies 100000 x 8 x 7 = 5.6 million factors in plain loops, outside
// the thread pool.
constexpr int kMaxLmsDivisions = 100000;

}  // namespace

Tensor<float> sample_lms(const SamplerRun& run, Tensor<float> x) {
    int max_order = 4;
    int shift = 1;
    int divisions = 1000;
    read_int_arg(run.args, "lms_max_order", "lms", max_order);
    read_int_arg(run.args, "lms_shift", "lms", shift);
    read_int_arg(run.args, "lms_divisions", "lms", divisions);
    max_order = std::max(max_order, 1);
    shift = std::max(shift, 0);
    if (max_order > kMaxLmsOrder) {
        LOG_WARN("lms_max_order %d is above %d; using %d", max_order, kMaxLmsOrder, kMaxLmsOrder);
        max_order = kMaxLmsOrder;
    }
    if (divisions > kMaxLmsDivisions) {
        LOG_WARN("lms_divisions %d is above %d; using %d", divisions, kMaxLmsDivisions, kMaxLmsDivisions);
        divisions = kMaxLmsDivisions;
    }

    const std::vector<float>& sigmas = run.sigmas;
    // An empty schedule gives steps = -1, so the loop does not run and x comes back unchanged. The
    // max(order_cap, 1) below keeps the size of coeffs from going negative; k_order never exceeds
    // order_cap, so its indices fit.
    const int steps = static_cast<int>(sigmas.size()) - 1;
    const int order_cap = std::min(steps, max_order);
    LOG_VERBOSE("linear multi-step sampler: lms_max_order = %i, lms_shift = %i, lms_divisions = %i", order_cap, shift,
                divisions);
    std::deque<Tensor<float>> history;  // earlier derivatives, oldest first
    Tensor<float> spare;                // the dropped oldest entry, reused as the next derivative
    std::vector<float> coeffs(static_cast<size_t>(std::max(order_cap, 1)), 0.0f);
    for (int i = 0; i < steps; ++i) {
        const float s = sigmas[static_cast<size_t>(i)];
        const float s1 = sigmas[static_cast<size_t>(i) + 1];
        Tensor<float> den;
        if (!evaluate(run, x, s, i + 1, &den)) {
            return {};
        }
        const int k_order = std::min({i + 1, max_order, steps});
        Tensor<float> d = spare.shape() == x.shape() ? std::move(spare) : Tensor<float>(x.shape());
        {
            float* o = d.data();
            const float* xp = x.data();
            const float* dp = den.data();
            for_each_element(x.numel(), [=](int64_t k) { o[k] = (xp[k] - dp[k]) / s; });
        }

        // c_j = integral over [s, s1] of the Lagrange basis polynomial of node s_j = sigmas[i - j].
        for (int j = 0; j < k_order; ++j) {
            float c = 0.0f;
            if (divisions > 0) {
                // For sigmas 4, 2, 1 the second step spans -1 and the basis values average 1.25
                // and -0.25, so c is -1.25 for the current derivative and 0.25 for the previous
                // one. Up to rounding, the coefficients of a step add up to s1 - s.
                const float dt = (s1 - s) / static_cast<float>(divisions);
                const float sj = sigmas[static_cast<size_t>(i - j)];
                float sum = 0.0f;
                for (int m = 0; m < divisions; ++m) {
                    const float tau = (s + 0.5f * dt) + static_cast<float>(m) * dt;
                    float basis = 1.0f;
                    for (int q = 0; q < k_order; ++q) {
                        if (q == j) {
                            continue;
                        }
                        const float sq = sigmas[static_cast<size_t>(i - q)];
                        // The sigmas inside the window must differ, since sj - sq is the divisor;
                        // the node's own factor is skipped for the same reason.
                        basis *= (tau - sq) / (sj - sq);
                    }
                    sum += basis;
                }
                c = dt * sum;
            } else if (divisions == 0) {
                c = s1 - s;
            }
            coeffs[static_cast<size_t>(j)] = c;
        }

        add_scaled(x, d, coeffs[0]);
        const int hsize = static_cast<int>(history.size());
        if (order_cap >= 2 && i > 0 && k_order >= 2) {
            for (int j = 1; j < k_order; ++j) {
                // With shift 0, coefficient j meets the derivative from j steps back; a larger
                // shift picks newer entries, capped at the newest. With three entries and shift 1,
                // j = 1, 2, 3 read indices 2, 2, 1. The history holds at least j entries here, so
                // the index cannot be negative.
                const int index = std::min(hsize - j + shift, hsize - 1);
                add_scaled(x, history[static_cast<size_t>(index)], coeffs[static_cast<size_t>(j)]);
            }
        }
        if (order_cap >= 2) {
            // Dropping before the push keeps at most order_cap - 1 entries. With order_cap 1 the
            // outer test skips this, because the history stays empty and has no front.
            if (hsize + 1 == order_cap) {
                spare = std::move(history.front());
                history.pop_front();
            }
            history.push_back(std::move(d));
        }
    }
    return x;
}

}  // namespace tavrin::sampler
