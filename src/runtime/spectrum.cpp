/*
 * Decides which denoiser evaluations can be predicted from earlier results, and computes the
 * prediction. A caller builds one SpectrumState, asks spectrum_should_forecast before each
 * evaluation, then either calls spectrum_forecast or computes the latent and hands it to
 * spectrum_record_step; a forecast that returns false also needs the computed route. Both routes
 * advance step_counter by one, so an evaluation must complete just one of them. Only computed
 * latents enter the history, which feeds a small ridge system solved through its Cholesky factor.
 */
#include "runtime/spectrum.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "ggml.h"

namespace tavrin_sample {

namespace {

// Maps the evaluation number to the Chebyshev variable: 0 gives -1, 25 gives 0 and 50 gives 1.
// Later evaluations pass 1, where the higher polynomials grow quickly.
float position(int counter) {
    return 2.0f * (static_cast<float>(counter) / 50.0f) - 1.0f;
}

// T_0 .. T_m at x.
void chebyshev(float x, int m, float* out) {
    out[0] = 1.0f;
    if (m >= 1) {
        out[1] = x;
    }
    // `out` must hold m + 1 values. At x = 0.5 and m = 3 the recurrence yields 1, 0.5, -0.5, -1.
    for (int k = 2; k <= m; ++k) {
        out[k] = std::fma(2.0f * x, out[k - 1], -out[k - 2]);
    }
}

// A = L L^T row by row; false at the first pivot that is not positive.
bool cholesky(const std::vector<float>& a, int n, std::vector<float>* l) {
    l->assign(static_cast<size_t>(n) * n, 0.0f);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c <= r; ++c) {
            float s = 0.0f;
            for (int k = 0; k < c; ++k) {
                s += (*l)[r * n + k] * (*l)[c * n + k];
            }
            if (r == c) {
                const float d = a[r * n + r] - s;
                // The negated test also rejects a NaN pivot. A zero pivot has to fail here because
                // the rows below divide by its root.
                if (!(d > 0.0f)) {
                    return false;
                }
                (*l)[r * n + r] = std::sqrt(d);
            } else {
                (*l)[r * n + c] = (a[r * n + c] - s) / (*l)[c * n + c];
            }
        }
    }
    return true;
}

}  // namespace

// The member initialisers of SpectrumState serve as the fallbacks, so editing one there also
// changes what a rejected setting becomes.
SpectrumState make_spectrum_state(const tavrin_cache_params_t& params, size_t sigma_count) {
    SpectrumState s;
    auto finite_or_default = [](float value, float fallback, const char* name) {
        if (std::isfinite(value)) {
            return value;
        }
        LOG_WARN("ignoring invalid %s %g; using %g", name, value, fallback);
        return fallback;
    };
    s.w = finite_or_default(params.spectrum_w, s.w, "spectrum_w");
    s.lam = finite_or_default(params.spectrum_lam, s.lam, "spectrum_lam");
    s.flex_window = finite_or_default(params.spectrum_flex_window, s.flex_window, "spectrum_flex_window");
    s.stop_percent = finite_or_default(params.spectrum_stop_percent, s.stop_percent, "spectrum_stop_percent");
    if (params.spectrum_m >= 0 && params.spectrum_m <= kMaxSpectrumDegree) {
        s.m = params.spectrum_m;
    } else {
        LOG_WARN("ignoring invalid spectrum_m %d (0..%d); using %d", params.spectrum_m, kMaxSpectrumDegree, s.m);
    }
    s.window_size = params.spectrum_window_size;
    s.warmup_steps = params.spectrum_warmup_steps;
    s.window = static_cast<float>(s.window_size);
    s.capacity = std::max(s.m, 5) + 1;
    // N sigmas bound N - 1 steps; the test for 0 keeps the unsigned subtraction from wrapping.
    const size_t steps = sigma_count == 0 ? 0 : sigma_count - 1;
    const float stop = static_cast<float>(steps) * s.stop_percent;
    // Casting a float outside the int range is undefined, hence the clamps. With 21 sigmas and a
    // stop of 0.5 this gives 10; a result of 0 disables the stop.
    s.stop_step = stop >= 2147483647.0f ? 2147483647 : (stop <= 0.0f ? 0 : static_cast<int>(stop));
    return s;
}

bool spectrum_should_forecast(const SpectrumState& s) {
    if (s.step_counter < s.warmup_steps || s.history.size() < 2) {
        return false;
    }
    if (s.stop_step >= 1 && s.step_counter >= s.stop_step) {
        return false;
    }
    const float floor_window = std::floor(s.window);
    // A window below 2, or NaN, gives w = 1, and then nothing is forecast since any number modulo
    // 1 is 0. A window of 3.5 gives w = 3: two forecasts, then one computed evaluation.
    const int w = floor_window >= 2.0f ? (floor_window >= 1e9f ? 1000000000 : static_cast<int>(floor_window)) : 1;
    return (s.since_compute + 1) % w != 0;
}

void spectrum_solve(const float* L, const float* b, float* x, int n) {
    if (n <= 0) {
        return;
    }
    // Forward substitution solves L y = b, then the second loop solves L^T x = y from the last row
    // up, reading L by column as its transpose. The diagonal must be non-zero, which a successful
    // cholesky() ensures.
    std::vector<float> y(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
        float s = b[r];
        for (int k = 0; k < r; ++k) {
            s -= L[r * n + k] * y[k];
        }
        y[r] = s / L[r * n + r];
    }
    for (int r = n - 1; r >= 0; --r) {
        float s = y[r];
        for (int k = r + 1; k < n; ++k) {
            s -= L[k * n + r] * x[k];
        }
        x[r] = s / L[r * n + r];
    }
}

bool spectrum_forecast(SpectrumState& s, tavrin::Tensor<float>* denoised) {
    GGML_ASSERT(denoised != nullptr);
    const int n = static_cast<int>(s.history.size());
    const int basis = s.m + 1;
    if (n < 2) {
        return false;
    }
    std::vector<float> phi(static_cast<size_t>(n) * basis);
    for (int i = 0; i < n; ++i) {
        chebyshev(s.positions[i], s.m, &phi[static_cast<size_t>(i) * basis]);
    }
    std::vector<float> q(static_cast<size_t>(basis));
    chebyshev(position(s.step_counter), s.m, q.data());

    // Normal matrix phi^T phi plus lam on the diagonal. With fewer records than basis functions
    // the product alone is singular, so a positive ridge is what makes it factorisable.
    std::vector<float> a(static_cast<size_t>(basis) * basis, 0.0f);
    for (int r = 0; r < basis; ++r) {
        for (int c = 0; c < basis; ++c) {
            float sum = 0.0f;
            for (int i = 0; i < n; ++i) {
                sum += phi[i * basis + r] * phi[i * basis + c];
            }
            a[r * basis + c] = sum;
        }
        a[r * basis + r] += s.lam;
    }
    std::vector<float> l;
    if (!cholesky(a, basis, &l)) {
        float trace = 0.0f;
        for (int r = 0; r < basis; ++r) {
            trace += a[r * basis + r];
        }
        // One retry with the diagonal raised by 1e-4 of its mean: a mean of 3 adds 0.0003, enough
        // to absorb rounding but not a clearly negative ridge.
        const float jitter = 1e-4f * trace / static_cast<float>(basis);
        for (int r = 0; r < basis; ++r) {
            a[r * basis + r] += jitter;
        }
        if (!cholesky(a, basis, &l)) {
            LOG_WARN("Spectrum: the ridge system is not positive definite (spectrum_lam %g); computing this step",
                     s.lam);
            return false;
        }
    }
    // Solving for the query row q once turns the regression into one weight per record, omega =
    // phi A^-1 q, so no system is solved per latent element.
    std::vector<float> coeffs(static_cast<size_t>(basis));
    spectrum_solve(l.data(), q.data(), coeffs.data(), basis);
    std::vector<float> omega(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < basis; ++k) {
            sum += phi[i * basis + k] * coeffs[k];
        }
        omega[i] = sum;
    }

    const std::vector<float>& newest = s.history[static_cast<size_t>(n) - 1];
    const std::vector<float>& previous = s.history[static_cast<size_t>(n) - 2];
    const size_t count = s.history[0].size();
    if (count > 0 && static_cast<size_t>(denoised->numel()) >= count) {
        float* out = denoised->data();
        const float w = s.w;
        for (size_t j = 0; j < count; ++j) {
            float regression = 0.0f;
            for (int i = 0; i < n; ++i) {
                regression = std::fma(omega[i], s.history[static_cast<size_t>(i)][j], regression);
            }
            // Adds half of the last change: previous 2 and newest 4 give 5. With w = 0.4 and a
            // regression of 6 the blend is 0.6 * 5 + 0.4 * 6 = 5.4.
            const float extrapolation = newest[j] + 0.5f * (newest[j] - previous[j]);
            out[j] = (1.0f - w) * extrapolation + w * regression;
        }
    }
    s.skipped_steps += 1;
    s.step_counter += 1;
    s.since_compute += 1;
    return true;
}

void spectrum_record_step(SpectrumState& s, const tavrin::Tensor<float>& denoised) {
    s.history.push_back(denoised.values());
    // Must read step_counter before it is incremented below, so the record gets the position of
    // its own evaluation.
    s.positions.push_back(position(s.step_counter));
    // Both vectors drop their oldest entry together; spectrum_forecast pairs them by index.
    while (static_cast<int>(s.history.size()) > s.capacity) {
        s.history.erase(s.history.begin());
        s.positions.erase(s.positions.begin());
    }
    // Warm-up evaluations leave the window alone. With the defaults, evaluation 5 widens it to 2.5
    // and evaluation 7 to 3, after which two forecasts follow each computed evaluation.
    if (s.step_counter >= s.warmup_steps) {
        s.window += s.flex_window;
    }
    s.step_counter += 1;
    s.since_compute = 0;
}

}  // namespace tavrin_sample
