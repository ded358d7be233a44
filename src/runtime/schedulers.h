// Sigma schedulers: a step count n becomes the descending list of noise levels the sampler walks,
// normally n + 1 entries ending in 0. Denoiser::get_sigmas (denoiser.h) makes one scheduler per
// call, hands it the denoiser's sigma range and its t_to_sigma (training timestep 0..999 to sigma)
// and returns the list unchanged. Arithmetic is single precision unless a comment says otherwise;
// the order of the operations is part of the result.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "model_version/model_version_traits.h"

using TToSigmaFn = std::function<float(float)>;

class SigmaScheduler {
public:
    virtual ~SigmaScheduler() = default;
    virtual std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max,
                                          const TToSigmaFn& t_to_sigma) = 0;
};

// ---- schedulers without arguments ----------------------------------------------------------------

class DiscreteScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class KarrasScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class ExponentialScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

// Align-Your-Steps: ten-step reference levels per model family, stretched log-linearly to n.
// A version without reference levels logs an error and gets an empty list: the caller must fail
// the request rather than sample a schedule of zeros.
class AYSScheduler : public SigmaScheduler {
public:
    explicit AYSScheduler(TavrinVersion version = VERSION_COUNT) : version(version) {}
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    TavrinVersion version;
};

// GITS: precomputed levels (gits_tables.h) for 2..20 steps, stretched beyond 20.
class GITSScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class SGMUniformScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class SimpleScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class SmoothStepScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class KLOptimalScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class LCMScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

class BongTangentScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;
};

// ---- schedulers with arguments -------------------------------------------------------------------
// parse_args reads the scheduler's own keys from a "k=v, k=v" text (null allowed) as
// read_scheduler_args does.

// The values a float scheduler argument accepts.
enum class FloatArgRange {
    finite,    // any finite value
    positive,  // finite and above 0
    not_nan,   // any value but NaN (infinities are meaningful limits)
};
struct FloatArg {
    const char* key;
    float* target;
    FloatArgRange range = FloatArgRange::finite;
};

// Reads the named float and bool keys from a "k=v, k=v" text (null allowed); other keys are
// ignored, a later item overrides an earlier one, and a value that does not parse (or lies outside
// its key's range) is skipped with "ignoring invalid <name> scheduler arg 'k=v'"; an item without
// '=' with "ignoring malformed <name> scheduler arg '<item>'". Nothing here throws.
void read_scheduler_args(const char* args, const char* name, std::initializer_list<FloatArg> float_keys,
                         std::initializer_list<std::pair<const char*, bool*>> bool_keys = {});

class BetaScheduler : public SigmaScheduler {
public:
    void parse_args(const char* args);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    double alpha = 0.6;
    double beta = 0.6;
};

class LTX2Scheduler : public SigmaScheduler {
public:
    void parse_args(const char* args);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    int tokens = 4096;
    float max_shift = 2.05f;
    float base_shift = 0.95f;
    bool stretch = true;
    float terminal = 0.1f;
};

class LogitNormalScheduler : public SigmaScheduler {
public:
    // Applies the keys, then shifts the mean by 0.5 ln(image_seq_len / 1024) when resolution-aware.
    void parse_args(int image_seq_len, const char* args);
    // Entries are clamped to the sigmas of logsnr_min and logsnr_max, 1 / (1 + exp(-logsnr / 2)).
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    float mean = 0.0f;
    float std = 1.75f;
    float logsnr_min = -15.0f;
    float logsnr_max = 18.0f;
    bool resolution_aware = true;
};

class Flux2Scheduler : public SigmaScheduler {
public:
    explicit Flux2Scheduler(int image_seq_len = 0) : image_seq_len(image_seq_len) {}
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    int image_seq_len;
};

class FluxScheduler : public SigmaScheduler {
public:
    void parse_args(const char* args);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    int image_seq_len = 0;
    int base_seq_len = 256;
    int max_seq_len = 4096;
    float base_shift = 0.5f;
    float max_shift = 1.15f;
    float shift_terminal = 0.0f;
};

class LLaDAImageScheduler : public SigmaScheduler {
public:
    void parse_args(const char* args);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, const TToSigmaFn& t_to_sigma) override;

    bool uniform = false;
};

// ---- shared numerics -----------------------------------------------------------------------------

// The m descending sigmas stretched to N: ln of the ascending list interpolated linearly from m to
// N evenly spaced positions in [0, 1], exponentiated and reversed.
std::vector<float> log_linear_interpolation(const std::vector<float>& sigmas, uint32_t new_length);
// y at new_x by linear interpolation over (x, y), ends clamped; a length mismatch of x and y logs
// "Linear Interpolation Failed: length mismatch" and gives zeros.
std::vector<double> linear_interp(std::vector<float> new_x, const std::vector<float>& x, const std::vector<double>& y);

// Double precision: the regularised incomplete beta function (Lentz continued fraction), its
// inverse by at most 30 safeguarded Newton steps (always in [1e-10, 0.9999999999]), and the
// standard normal quantile by Acklam's rational approximation (-inf at 0, +inf at 1).
double regularized_incomplete_beta(double x, double a, double b);
double beta_ppf(double p, double a, double b);
double normal_quantile(double p);

// ---- shared helper of flow schedules -------------------------------------------------------------

// a u / (1 + (a - 1) u): the time shift of flow-matching schedules.
inline float shifted_time(float a, float u) {
    return a * u / (1.0f + (a - 1.0f) * u);
}

// e / (e + (1/t - 1)) for t in (0, 1], e = exp(mu): the exponential time shift. Its limit 1 when
// exp(mu) overflows (a huge token count or shift), where the quotient would be inf / inf.
inline float exp_shifted_time(float e, float t) {
    return e == INFINITY ? 1.0f : e / (e + (1.0f / t - 1.0f));
}
