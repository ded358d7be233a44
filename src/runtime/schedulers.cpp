/*
 * Builds noise schedules along three routes. Some schedulers pick training timesteps and map them
 * through t_to_sigma, some shape a curve between sigma_max and sigma_min, and the rest use their
 * own table or formula and ignore the range and the mapping. Where a scheduler has parse_args, it
 * goes through read_keys and has to run before get_sigmas, which only reads the fields. The
 * numeric helpers form chains: ays uses log_linear_interpolation over linear_interp, beta uses
 * beta_ppf over regularized_incomplete_beta, and logit-normal uses normal_quantile. A step count
 * of 0 is answered differently by different schedulers: an empty list, a lone 0 or a lone 1.
 */
#include "runtime/schedulers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/base/util.h"

namespace {

// n + 1 in size_t: n comes from a request and may be UINT32_MAX.
size_t count_with_end(uint32_t n) {
    return static_cast<size_t>(n) + 1;
}

// ---- Align-Your-Steps reference levels -----------------------------------------------------------

constexpr std::array<float, 11> kAysSD15 = {14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f,  1.3943805f,
                                            0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f};
// Like its neighbours, this table holds eleven descending levels for ten steps and ends above 0.
// The last level has to stay positive because log_linear_interpolation takes its logarithm;
// AYSScheduler writes the closing 0 afterwards.
constexpr std::array<float, 11> kAysSDXL = {14.614641f, 6.3184485f,  3.768179f,   2.181148f,   1.3405244f,  0.8620721f,
                                            0.5550693f, 0.37985408f, 0.23323642f, 0.11141882f, 0.029167159f};
constexpr std::array<float, 11> kAysSVD = {700.0f, 54.5f,  15.886f, 7.977f, 4.248f, 1.789f,
                                           0.981f, 0.403f, 0.173f,  0.034f, 0.002f};

// ---- argument parsing ----------------------------------------------------------------------------

bool parse_finite_float(const std::string& text, float& out) {
    float value = 0.0f;
    // The finite test comes on top of the parse so that an infinity or NaN is refused too. `out`
    // is written only on success, which lets a caller keep its old value after a failure.
    if (!tavrin::parse_strict_float(text, value) || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// Reads the scheduler's keys: `apply` returns false for a key it does not know, true otherwise,
// and sets `ok` to false when the value is rejected.
template <typename Apply>
void read_keys(const char* args, const char* name, Apply&& apply) {
    const std::string label = std::string(name) + " scheduler arg";
    for (const auto& [key, value] : tavrin::parse_key_value_args(args, label.c_str())) {
        // Reset for each item, so one rejected value does not taint the next.
        bool ok = true;
        // An unknown key makes apply return false and passes silently; only a known key with a
        // rejected value is warned about.
        if (apply(key, value, ok) && !ok) {
            LOG_WARN("ignoring invalid %s scheduler arg '%s=%s'", name, key.c_str(), value.c_str());
        }
    }
}

// ---- bong_tangent ---------------------------------------------------------------------------------

std::vector<float> bong_tangent_segment(int64_t len, float slope, float pivot, float start, float end) {
    std::vector<float> out;
    if (len <= 0) {
        return out;
    }
    // Scaling by 0.63661975 (2/pi) brings atan's range to about -1..1, and the rest moves it to
    // 0..1. With a positive slope g falls as x grows and crosses 0.5 at the pivot.
    auto g = [slope, pivot](float x) { return (std::atan(-slope * (x - pivot)) * 0.63661975f + 1.0f) / 2.0f; };
    const float hi = g(0.0f);
    const float lo = g(static_cast<float>(len - 1));
    out.resize(static_cast<size_t>(len));
    // Dividing by hi - lo makes the curve hit `start` exactly in shape at x = 0 and `end` at x =
    // len - 1, wherever the pivot lies. When the two ends nearly coincide, as they must for len 1,
    // that division is unusable and the branches below take over.
    if (std::fabs(hi - lo) >= 1e-8f) {
        const float scale = 1.0f / (hi - lo);
        for (int64_t x = 0; x < len; ++x) {
            out[static_cast<size_t>(x)] = (g(static_cast<float>(x)) - lo) * scale * (start - end) + end;
        }
    } else if (len == 1) {
        // Kept apart from the straight line below, whose divisor len - 1 would be 0.
        out[0] = start;
    } else {
        for (int64_t x = 0; x < len; ++x) {
            out[static_cast<size_t>(x)] = start + (end - start) * static_cast<float>(x) / static_cast<float>(len - 1);
        }
    }
    return out;
}

// ---- Acklam's normal quantile ----------------------------------------------------------------------

constexpr double kAcklamA[6] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kAcklamB[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                6.680131188771972e+01, -1.328068155288572e+01};
constexpr double kAcklamC[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kAcklamD[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                3.754408661907416e+00};

// Ratio of two polynomials in Horner form, highest power first; the denominator's constant term is
// the literal 1.0. The argument is sqrt(-2 ln p) for the lower tail, where the result is negative;
// normal_quantile flips the sign for the upper tail.
double acklam_tail(double q) {
    const double* c = kAcklamC;
    const double* d = kAcklamD;
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace

// ---- scheduler arguments ---------------------------------------------------------------------------

void read_scheduler_args(const char* args, const char* name, std::initializer_list<FloatArg> float_keys,
                         std::initializer_list<std::pair<const char*, bool*>> bool_keys) {
    // Float keys are searched before bool keys and the first match ends the search. Returning true
    // means "known key", even for a bad value; the verdict on the value travels in `ok`.
    read_keys(args, name, [&](const std::string& key, const std::string& value, bool& ok) {
        for (const FloatArg& arg : float_keys) {
            if (key == arg.key) {
                float v = 0.0f;
                ok = tavrin::parse_strict_float(value, v) && !std::isnan(v);
                // Infinity passes only for not_nan keys. NaN has already been refused above for
                // every range.
                if (arg.range != FloatArgRange::not_nan) {
                    ok = ok && std::isfinite(v);
                }
                if (arg.range == FloatArgRange::positive) {
                    ok = ok && v > 0.0f;
                }
                // The target is touched only by an accepted value, so a rejected one leaves the
                // default or an earlier item's value in place.
                if (ok) {
                    *arg.target = v;
                }
                return true;
            }
        }
        for (const auto& [k, target] : bool_keys) {
            if (key == k) {
                ok = tavrin::parse_strict_bool(value, *target);
                return true;
            }
        }
        return false;
    });
}

// ---- shared numerics -------------------------------------------------------------------------------

std::vector<double> linear_interp(std::vector<float> new_x, const std::vector<float>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) {
        LOG_ERROR("Linear Interpolation Failed: length mismatch");
        return std::vector<double>(new_x.size(), 0.0);
    }
    std::vector<double> out(new_x.size(), 0.0);
    if (new_x.empty() || x.empty()) {
        return out;
    }
    if (x.size() == 1) {
        std::fill(out.begin(), out.end(), y[0]);
        return out;
    }
    // Works on the by-value copy. Only the two ends are clamped, so new_x has to be ascending for
    // the points between them to lie inside x. The clamp matters for positions built by repeated
    // addition, whose last value may land slightly past that of x.
    if (new_x.front() < x.front()) {
        new_x.front() = x.front();
    }
    if (new_x.back() > x.back()) {
        new_x.back() = x.back();
    }
    size_t j = 0;
    for (size_t i = 0; i < new_x.size(); ++i) {
        // j only moves forward, which relies on both lists ascending, and it stops at the last
        // segment so that x[j + 1] stays a valid index. With x = {0, 0.5, 1} and a new point 0.75,
        // j goes to 1 and c is 0.25 / 0.5 = 0.5, halfway between y[1] and y[2].
        while (j + 2 < x.size() && new_x[i] > x[j + 1]) {
            ++j;
        }
        // Neighbouring x values must differ, since their distance is the divisor.
        const double c = static_cast<double>(new_x[i] - x[j]) / static_cast<double>(x[j + 1] - x[j]);
        out[i] = y[j] * (1.0 - c) + c * y[j + 1];
    }
    return out;
}

std::vector<float> log_linear_interpolation(const std::vector<float>& sigmas, uint32_t new_length) {
    const size_t m = sigmas.size();
    if (m == 0 || new_length == 0) {
        return std::vector<float>(new_length, 0.0f);
    }
    // Positions by repeated addition, as the reference levels were stretched.
    auto positions = [](size_t count) {
        std::vector<float> xs(count, 0.0f);
        // A single position stays at 0, and count - 1 is never 0 as a divisor. Because the list is
        // reversed below, a new_length of 1 therefore yields the last, smallest sigma.
        if (count > 1) {
            const float step = 1.0f / static_cast<float>(count - 1);
            for (size_t i = 1; i < count; ++i) {
                xs[i] = xs[i - 1] + step;
            }
        }
        return xs;
    };
    const std::vector<float> x_in = positions(m);
    const std::vector<float> x_out = positions(new_length);
    std::vector<double> y_in(m);
    for (size_t i = 0; i < m; ++i) {
        // Reading from the back turns the descending sigmas into ascending ones. They have to be
        // above 0: the logarithm of a 0 would be -inf and spread into its neighbours.
        y_in[i] = std::log(static_cast<double>(sigmas[m - 1 - i]));
    }
    const std::vector<double> y_out = linear_interp(x_out, x_in, y_in);
    std::vector<float> out(new_length);
    for (size_t k = 0; k < new_length; ++k) {
        out[k] = static_cast<float>(std::exp(y_out[new_length - 1 - k]));
    }
    return out;
}

double regularized_incomplete_beta(double x, double a, double b) {
    // The ends are answered directly because the closing formula needs ln(x) and ln(1 - x) to be
    // finite. The shapes a and b are expected to be positive.
    if (x <= 0.0) {
        return 0.0;
    }
    if (x >= 1.0) {
        return 1.0;
    }
    constexpr double kTiny = 1e-30;
    // Lentz's method divides by running terms that can pass through 0; replacing a near-zero term
    // by 1e-30 keeps the recurrence going.
    auto guard = [](double v) { return std::fabs(v) < kTiny ? kTiny : v; };
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    d = 1.0 / guard(d);
    double h = d;
    // Each round applies one even and one odd coefficient of the fraction, and h collects the
    // product of the corrections. The loop ends once a correction is within 3e-7 of 1, or after
    // 200 rounds with the value reached by then.
    for (int m = 1; m <= 200; ++m) {
        const double m2 = 2.0 * m;
        const double even = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
        d = 1.0 / guard(1.0 + even * d);
        c = guard(1.0 + even / c);
        h *= d * c;
        const double odd = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
        d = 1.0 / guard(1.0 + odd * d);
        c = guard(1.0 + odd / c);
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 3e-7) {
            break;
        }
    }
    const double log_beta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    // Multiplies the fraction by x^a (1 - x)^b / (a B(a, b)), formed in logarithms so the gamma
    // functions do not overflow. For a = b = 1 and x = 0.25 the fraction comes to 1 / 0.75 and the
    // factor to 0.1875, giving 0.25, as the uniform distribution should.
    return h * std::exp(a * std::log(x) + b * std::log(1.0 - x) - log_beta) / a;
}

double beta_ppf(double p, double a, double b) {
    constexpr double kLowest = 1e-10;
    constexpr double kHighest = 0.9999999999;
    if (p >= 1.0) {
        return kHighest;
    }
    if (p <= 0.0) {
        return kLowest;
    }
    const double log_beta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    double x = 0.5;
    // The cdf values seen so far bracket the answer. A Newton step that leaves (0, 1) would be
    // clamped to an end and, for skewed shapes (alpha=2, beta=5), bounce between the two ends
    // for good; such a step bisects the bracket instead.
    double lo = 0.0;
    double hi = 1.0;
    for (int round = 0; round < 30; ++round) {
        // The continued fraction converges quickly only for x below (a + 1) / (a + b + 2). Beyond
        // that the symmetry I_x(a, b) = 1 - I_(1-x)(b, a) moves the evaluation to the fast side.
        const double cdf = (a + 1.0) / (a + b + 2.0) > x ? regularized_incomplete_beta(x, a, b)
                                                         : 1.0 - regularized_incomplete_beta(1.0 - x, b, a);
        if (std::fabs(cdf - p) < 1e-10) {
            break;
        }
        (cdf < p ? lo : hi) = x;
        // The density is the derivative of the cdf, hence the divisor of the Newton step. For a =
        // b = 1 and p = 0.3 the first round has cdf 0.5 and density 1, so x goes from 0.5 straight
        // to 0.3.
        const double pdf = std::exp((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - log_beta);
        double next = x - (cdf - p) / pdf;
        // Written as a negation so that a NaN step also falls back to bisection; a density of 0,
        // which gives an infinite step, ends up here as well.
        if (!(next > 0.0 && next < 1.0)) {
            next = 0.5 * (lo + hi);
        }
        // Keeps x away from 0 and 1, so the logarithms in the next round stay finite.
        x = std::clamp(next, kLowest, kHighest);
    }
    return x;
}

double normal_quantile(double p) {
    // The negated test sends NaN to -inf together with 0 and negative p.
    if (!(p > 0.0)) {
        return -std::numeric_limits<double>::infinity();
    }
    if (p >= 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    // Splits the range into two tails and a centre, each with its own approximation. The upper
    // tail reuses the lower one through 1 - p, with the sign reversed.
    constexpr double kLow = 0.02425;
    constexpr double kHigh = 1.0 - kLow;
    if (p < kLow) {
        return acklam_tail(std::sqrt(-2.0 * std::log(p)));
    }
    if (p > kHigh) {
        return -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    }
    // The centre is an odd function of q = p - 0.5, so p = 0.5 gives exactly 0.
    const double q = p - 0.5;
    const double r = q * q;
    const double* a = kAcklamA;
    const double* b = kAcklamB;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// ---- schedulers without arguments ------------------------------------------------------------------

std::vector<float> DiscreteScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    // Spaces n timesteps evenly from 999 down to 0, both included: n = 4 gives 999, 666, 333, 0. A
    // single step is handled apart because the spacing divides by n - 1. The final sigma 0 is
    // appended separately and does not come from t_to_sigma.
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    out.reserve(count_with_end(n));
    if (n == 1) {
        out.push_back(t_to_sigma(999.0f));
    } else {
        const float step = -999.0f / static_cast<float>(n - 1);
        for (uint32_t i = 0; i < n; ++i) {
            // fma rounds once instead of twice; a plain multiply and add could shift the
            // timestep's last bits and so the sigma.
            out.push_back(t_to_sigma(std::fma(static_cast<float>(i), step, 999.0f)));
        }
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> KarrasScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn&) {
    // Interpolates linearly between the seventh roots of the two ends and raises the result to the
    // seventh power, which crowds the steps toward small sigmas. A range of 128 to 1 with n = 3
    // has roots 2, 1.5 and 1 and gives about 128, 17.1, 1, then the 0 already in the vector.
    std::vector<float> out(count_with_end(n), 0.0f);
    const float s_min = sigma_min <= 1e-6f ? 1e-6f : sigma_min;
    constexpr float kInvRho = 0.14285715f;
    const float a = std::pow(sigma_max, kInvRho);
    const float b = std::pow(s_min, kInvRho);
    for (uint32_t i = 0; i < n; ++i) {
        // A single step uses r = 0, that is sigma_max, instead of dividing 0 by 0.
        const float r = n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1);
        out[i] = std::pow(a + r * (b - a), 7.0f);
    }
    return out;
}

std::vector<float> ExponentialScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn&) {
    std::vector<float> out(count_with_end(n), 0.0f);
    if (n == 0) {
        return out;
    }
    // Has to precede the step computation, which divides by n - 1.
    if (n == 1) {
        out[0] = sigma_max;
        return out;
    }
    // A denoiser whose smallest sigma is 0 (Ming-Image) would put log(0) into every entry: the
    // range ends at 1e-6 instead, as karras and kl_optimal do.
    const float l_max = std::log(sigma_max);
    const float l_min = std::log(sigma_min <= 1e-6f ? 1e-6f : sigma_min);
    // Equal steps in the logarithm mean a constant ratio between neighbours: 100 to 1 with n = 3
    // gives 100, 10, 1, then 0.
    const float step = -(l_max - l_min) / static_cast<float>(n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = std::exp(l_max + static_cast<float>(i) * step);
    }
    return out;
}

std::vector<float> AYSScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    // A case that does not return has to set this pointer, since it is dereferenced after the
    // switch.
    const std::array<float, 11>* levels = nullptr;
    switch (version_traits(version).sampling.ays) {
        case AysLevels::sd15:
            LOG_INFO("AYS_SCHEDULER using SD1.5 noise levels");
            levels = &kAysSD15;
            break;
        case AysLevels::sd15_not_designed:
            // SD2 shares SD1's noise table (scaled-linear betas), so SD1.5's levels are the nearest fit.
            LOG_WARN("AYS_SCHEDULER not designed for SD2.X models");
            levels = &kAysSD15;
            break;
        case AysLevels::sdxl:
            LOG_INFO("AYS_SCHEDULER using SDXL noise levels");
            levels = &kAysSDXL;
            break;
        case AysLevels::svd:
            LOG_INFO("AYS_SCHEDULER using SVD noise levels");
            levels = &kAysSVD;
            break;
        case AysLevels::none:
            LOG_ERROR("Version not compatible with AYS_SCHEDULER scheduler");
            return {};
    }
    // n + 1 is computed in uint32_t below and would wrap to 0 here, leaving out[n] far outside the
    // list.
    if (n == UINT32_MAX) {
        LOG_ERROR("AYS_SCHEDULER: too many steps (%u)", n);
        return {};
    }
    // Ten steps need eleven entries, the table's own size, so the table is taken verbatim without
    // a rounding trip through log and exp. Other counts are resampled to n + 1 entries.
    const std::vector<float> reference(levels->begin(), levels->end());
    std::vector<float> out =
        count_with_end(n) == reference.size() ? reference : log_linear_interpolation(reference, n + 1);
    // Overwrites the table's small positive end with the 0 the sampler finishes on. With n = 0
    // this is the sole entry.
    out[n] = 0.0f;
    return out;
}

std::vector<float> SGMUniformScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    std::vector<float> out;
    out.reserve(count_with_end(n));
    if (n > 0) {
        // Divides by n rather than n - 1, so timestep 0 is not sampled: n = 3 gives 999, 666, 333
        // and then sigma 0. The timestep is reached by repeated subtraction, and computing it as a
        // product would round differently.
        const float step = 999.0f / static_cast<float>(n);
        float t = 999.0f;
        for (uint32_t i = 0; i < n; ++i) {
            out.push_back(t_to_sigma(t));
            t -= step;
        }
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SimpleScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    out.reserve(count_with_end(n));
    const float s = 1000.0f / static_cast<float>(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Whole timesteps counted down from 999: n = 4 gives 999, 749, 499, 249. The product can
        // round up to 1000 for very large n, and the max keeps the timestep from becoming -1.
        const int64_t t = std::max<int64_t>(999 - static_cast<int64_t>(std::trunc(s * static_cast<float>(i))), 0);
        out.push_back(t_to_sigma(static_cast<float>(t)));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SmoothStepScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    out.reserve(count_with_end(n));
    if (n == 1) {
        out.push_back(t_to_sigma(999.0f));
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const float x = 1.0f - static_cast<float>(i) / static_cast<float>(n);
            // The smoothstep polynomial 3x^2 - 2x^3 flattens both ends, so steps gather near
            // timesteps 999 and 0. For n = 4, x runs 1, 0.75, 0.5, 0.25 and the timesteps are 999,
            // 843, 500, 156. Rounding can repeat a timestep when n is large, and repeats are kept.
            const float t = std::round(x * x * (3.0f - 2.0f * x) * 999.0f);
            out.push_back(t_to_sigma(t));
        }
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> KLOptimalScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn&) {
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    out.reserve(count_with_end(n));
    if (n == 1) {
        out.push_back(sigma_max);
    } else {
        // Blends the arctangents of the two ends linearly and takes the tangent. A range of 1 down
        // to 0 with n = 3 starts at 1, passes tan(pi/8), about 0.414, and reaches the 1e-6 floor
        // before the appended 0.
        const float a_min = std::atan(sigma_min <= 1e-6f ? 1e-6f : sigma_min);
        const float a_max = std::atan(sigma_max);
        for (uint32_t i = 0; i < n; ++i) {
            const float r = static_cast<float>(i) / static_cast<float>(n - 1);
            out.push_back(std::tan(r * a_min + (1.0f - r) * a_max));
        }
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> LCMScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    std::vector<float> out;
    out.reserve(count_with_end(n));
    for (uint32_t k = 0; k < n; ++k) {
        // Picks from the 50 timesteps 999, 979, ..., 19: n = 4 skips 0, 12, 25 and 37 of them and
        // gives 999, 759, 499, 259. Above 50 steps timesteps repeat. The 50ull factor makes the
        // product 64-bit, so a large k cannot wrap.
        const int64_t t = (50 - static_cast<int64_t>(50ull * k / n)) * 20 - 1;
        out.push_back(t_to_sigma(static_cast<float>(t)));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> BongTangentScheduler::get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn&) {
    if (n == 0) {
        return {};
    }
    // Two extra points pay for the joint shared by both segments and for the last entry that
    // becomes 0. For n = 8 there are 10 points, 6 in the first segment and 4 in the second;
    // dropping the joint once leaves 9 = n + 1.
    const int64_t total = static_cast<int64_t>(n) + 2;
    const float s = static_cast<float>(total);
    const int64_t midpoint = static_cast<int64_t>(std::trunc((s * 0.6f + s * 0.6f) * 0.5f));
    const int64_t pivot = static_cast<int64_t>(std::trunc(s * 0.6f));
    // Equals 8 / s, so the slope shrinks as the list grows and the curve keeps its shape: 0.2 for
    // 40 points, 0.8 for 10.
    const float slope = 0.2f / (s / 40.0f);
    const float middle = sigma_min + (sigma_max - sigma_min) * 0.5f;

    std::vector<float> out = bong_tangent_segment(midpoint, slope, static_cast<float>(pivot), sigma_max, middle);
    // The first segment ends on `middle` and the second starts with it; without this the level
    // would appear twice.
    if (!out.empty()) {
        out.pop_back();
    }
    const std::vector<float> second =
        bong_tangent_segment(total - midpoint, slope, static_cast<float>(pivot - midpoint), middle, sigma_min);
    out.insert(out.end(), second.begin(), second.end());
    out.resize(count_with_end(n), sigma_min);
    // Replaces the second segment's closing sigma_min with the final 0.
    out[n] = 0.0f;
    return out;
}

// ---- schedulers with arguments -------------------------------------------------------------------

void BetaScheduler::parse_args(const char* args) {
    // alpha and beta are doubles, while FloatArg writes through a float pointer, so this scheduler
    // has its own callback instead of read_scheduler_args. Both have to be positive to be valid
    // shapes for beta_ppf.
    read_keys(args, "beta", [this](const std::string& key, const std::string& value, bool& ok) {
        if (key != "alpha" && key != "beta") {
            return false;
        }
        float v = 0.0f;
        ok = parse_finite_float(value, v) && v > 0.0f;
        if (ok) {
            (key == "alpha" ? alpha : beta) = v;
        }
        return true;
    });
}

std::vector<float> BetaScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn& t_to_sigma) {
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    if (n == 1) {
        return {t_to_sigma(999.0f), 0.0f};
    }
    // No timestep is negative, so the first one is always emitted.
    int64_t last = -1;
    for (uint32_t i = 0; i < n; ++i) {
        // p falls from 1 to 1/n, so the timesteps never rise and comparing with the previous one
        // is enough to find repeats. With alpha = beta = 1 and n = 2000, the first two both round
        // to 999 and only one is kept. The list can therefore be shorter than n + 1, and callers
        // have to go by its size.
        const double p = 1.0 - static_cast<double>(i) / static_cast<double>(n);
        const double x = beta_ppf(p, alpha, beta);
        const int64_t t = static_cast<int64_t>(std::round(x * 999.0));
        if (t != last) {
            out.push_back(t_to_sigma(static_cast<float>(t)));
        }
        last = t;
    }
    out.push_back(0.0f);
    return out;
}

void LTX2Scheduler::parse_args(const char* args) {
    read_scheduler_args(args, "ltx2", {{"max_shift", &max_shift}, {"base_shift", &base_shift}, {"terminal", &terminal}},
                        {{"stretch", &stretch}});
}

std::vector<float> LTX2Scheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    if (n == 0) {
        return {0.0f};
    }
    // A straight line through base_shift at 1024 tokens and max_shift at 4096; 3072 is the
    // distance between them. The default 4096 tokens give 2.05, and counts outside that span
    // extrapolate.
    const float m = (max_shift - base_shift) / 3072.0f;
    const float shift = static_cast<float>(tokens) * m + (base_shift - 1024.0f * m);
    const float e = std::exp(shift);
    // The upper limit of 0.99 keeps the divisor 1 - term of the stretch above 0.
    const float term = std::clamp(terminal, 0.0f, 0.99f);
    LOG_VERBOSE("LTX2 scheduler: tokens=%d, shift=%.4f, stretch=%d, terminal=%.4f", tokens, shift, stretch ? 1 : 0,
                term);
    std::vector<float> out(count_with_end(n), 0.0f);
    for (uint32_t i = 0; i <= n; ++i) {
        const float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        // The loop runs through i = n, where t is 0 and the shift would divide by it.
        out[i] = t == 0.0f ? 0.0f : exp_shifted_time(e, t);
    }
    // Scales the distances from 1 so that the last nonzero entry lands on `term` while the first
    // stays at 1. With a last entry of 0.4 and term 0.1, s is 0.6 / 0.9 = 0.667; 0.4 becomes 0.1
    // and 0.7 becomes 0.55. One step has only the entry 1, which gives no distance to scale.
    if (stretch && n >= 2) {
        const float s = (1.0f - out[n - 1]) / (1.0f - term);
        // s is 0 when the exponential overflowed and the entries are all 1; dividing by it would
        // give NaN.
        if (s > 1e-8f) {
            for (uint32_t k = 0; k < n; ++k) {
                out[k] = 1.0f - (1.0f - out[k]) / s;
            }
        }
    }
    out[n] = 0.0f;
    return out;
}

void LogitNormalScheduler::parse_args(int image_seq_len, const char* args) {
    read_scheduler_args(args, "logit-normal",
                        {{"mu", &mean},
                         {"std", &std},
                         // -inf and inf drop the clamp of that end (sigma_lo 0, sigma_hi 1).
                         {"logsnr_min", &logsnr_min, FloatArgRange::not_nan},
                         {"logsnr_max", &logsnr_max, FloatArgRange::not_nan}},
                        {{"resolution_aware", &resolution_aware}});
    // Runs after the keys are read, so the offset adds to a given mu instead of being overwritten
    // by it. It adds to the stored mean, so a second call would shift again. 4096 tokens add 0.5
    // ln 4, about 0.693; a length of 0 or less skips the logarithm.
    if (image_seq_len > 0 && resolution_aware) {
        mean += 0.5f * std::log(static_cast<float>(image_seq_len) / 1024.0f);
    }
}

std::vector<float> LogitNormalScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    LOG_INFO("LOGIT_NORMAL_SCHEDULER using mean=%.4f, std=%.4f, logsnr_min=%.4f, logsnr_max=%.4f", mean, std,
             logsnr_min, logsnr_max);
    // The defaults give bounds of about 0.99988 and 0.00055.
    const float sigma_hi = 1.0f / (1.0f + std::exp(-0.5f * logsnr_max));
    const float sigma_lo = 1.0f / (1.0f + std::exp(-0.5f * logsnr_min));
    std::vector<float> out(count_with_end(n), 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
        // The first quantile is -inf, which for a positive std makes the entry 1 before the upper
        // bound applies. With the default fields and n = 2 the result is about 0.99988, 0.5, 0.
        const double z = normal_quantile(static_cast<double>(i) / static_cast<double>(n));
        // A zero spread keeps every entry at the mean (0 times an infinite quantile is no number).
        const float spread = std == 0.0f ? 0.0f : std * static_cast<float>(z);
        float entry = 1.0f / (1.0f + std::exp(spread - mean));
        // Two separate tests rather than std::clamp, which requires ordered bounds; if logsnr_min
        // exceeds logsnr_max, the lower bound wins.
        if (entry > sigma_hi) {
            entry = sigma_hi;
        }
        if (entry < sigma_lo) {
            entry = sigma_lo;
        }
        out[i] = entry;
    }
    return out;
}

std::vector<float> Flux2Scheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    const float len = static_cast<float>(image_seq_len);
    const float m200 = 1.6927e-4f * len + 0.45666665f;
    const float m10 = 8.7380955e-5f * len + 1.8983333f;
    float mu = m200;
    if (image_seq_len <= 4300) {
        // Up to 4300 tokens mu also depends on the step count, on a line that equals m10 at 10
        // steps and m200 at 200. For 4096 tokens these are about 2.256 and 1.150, so 50 steps give
        // about 2.023. Longer sequences use m200 whatever n is.
        const float a = (m200 - m10) / 190.0f;
        mu = a * static_cast<float>(n) + (m200 - 200.0f * a);
    }
    LOG_VERBOSE("Flux2 scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, mu);
    if (n == 0) {
        return {1.0f};
    }
    const float e = std::exp(mu);
    std::vector<float> out(count_with_end(n), 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
        const float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        out[i] = t <= 0.0f ? 0.0f : t >= 1.0f ? 1.0f : exp_shifted_time(e, t);
    }
    return out;
}

void FluxScheduler::parse_args(const char* args) {
    read_scheduler_args(args, "flux", {{"base_shift", &base_shift}, {"max_shift", &max_shift}});
}

std::vector<float> FluxScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    // A line through base_shift at base_seq_len and max_shift at max_seq_len; the two lengths have
    // to differ, as their distance is the divisor. With the defaults 256 tokens give 0.5, 2176
    // give 0.825 and 4096 give 1.15.
    const float m = (max_shift - base_shift) / static_cast<float>(max_seq_len - base_seq_len);
    const float mu = static_cast<float>(image_seq_len) * m + (base_shift - m * static_cast<float>(base_seq_len));
    LOG_VERBOSE("Flux scheduler: image_seq_len=%d, steps=%u, mu=%.3f, shift_terminal=%.3f", image_seq_len, n, mu,
                shift_terminal);
    if (n == 0) {
        return {1.0f};
    }
    const float e = std::exp(mu);
    std::vector<float> out(count_with_end(n), 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
        const float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        out[i] = t <= 0.0f ? 0.0f : exp_shifted_time(e, t);
    }
    // Moves the last nonzero entry to shift_terminal by the same scaling as in LTX2Scheduler; the
    // default 0 turns it off.
    if (n != 1 && shift_terminal > 0.0f) {
        const float s = (1.0f - out[n - 1]) / (1.0f - shift_terminal);
        // s is 0 when the entries are all 1 and infinite or NaN when shift_terminal is 1; the list
        // then stays unstretched.
        if (s > 0.0f && std::isfinite(s)) {
            for (uint32_t k = 0; k < n; ++k) {
                out[k] = 1.0f - (1.0f - out[k]) / s;
            }
        }
    }
    out[n] = 0.0f;
    return out;
}

void LLaDAImageScheduler::parse_args(const char* args) {
    read_scheduler_args(args, "llada_image", {}, {{"uniform", &uniform}});
}

std::vector<float> LLaDAImageScheduler::get_sigmas(uint32_t n, float, float, const TToSigmaFn&) {
    if (n == 0) {
        return {1.0f};
    }
    std::vector<float> out(count_with_end(n), 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
        const float u = static_cast<float>(i) / static_cast<float>(n);
        // The uniform form falls in equal steps: n = 4 gives 1, 0.75, 0.5, 0.25. The nested powers
        // also fall toward 0 but stay higher midway, about 0.66 at u = 0.5, and start just under 1
        // because of the 0.001 offset.
        out[i] = uniform ? 1.0f - u
                         : 1.0f - std::pow(1.0f - std::pow(1.0f - std::pow(0.001f + 0.999f * u, 1.17f), 0.8f), 1.1f);
    }
    return out;
}
