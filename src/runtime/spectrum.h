// Spectrum: saves whole denoiser evaluations. The denoised latent of every computed evaluation is
// recorded; on the evaluations the schedule selects, the model is skipped and the denoised latent
// is forecast instead: a blend of a first-order extrapolation from the two newest records and a
// ridge regression of the recent history on Chebyshev polynomials of the evaluation position.
//
// Schedule (defaults: warm-up 4, window 2, flex 0.5, stop 90 %): the first `warmup_steps`
// evaluations are computed; then floor(window) - 1 forecasts alternate with one computed
// evaluation, each computed evaluation widening the window by `flex_window`; nothing is forecast
// from stop_step = trunc(steps x stop_percent) on. Positions assume a horizon of 50 evaluations.
#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor/tensor.h"
#include "tavrin.h"

namespace tavrin_sample {

struct SpectrumState {
    float w = 0.4f;    // weight of the regression term
    int m = 3;         // highest Chebyshev degree
    float lam = 1.0f;  // ridge weight
    int window_size = 2;
    float flex_window = 0.5f;
    int warmup_steps = 4;
    float stop_percent = 0.9f;

    int step_counter = 0;   // evaluations handled, computed or forecast
    int since_compute = 0;  // forecasts since the last recorded evaluation
    float window = 2.0f;
    int capacity = 6;   // history entries kept: max(m, 5) + 1
    int stop_step = 0;  // 0: no stop
    int skipped_steps = 0;
    std::vector<std::vector<float>> history;  // recorded denoised latents, oldest first
    std::vector<float> positions;
};

// The highest Chebyshev degree a request may ask for (the history keeps max(m, 5) + 1 latents).
inline constexpr int kMaxSpectrumDegree = 16;

// Settings from the request record, checked: a degree outside 0..16 or a non-finite weight, ridge,
// flex or stop value is replaced by its default with a warning. `sigma_count` sizes the stop.
SpectrumState make_spectrum_state(const tavrin_cache_params_t& params, size_t sigma_count);

// True when the next evaluation should be forecast rather than computed.
bool spectrum_should_forecast(const SpectrumState& state);

// Writes the forecast into *denoised (which must hold as many elements as a history entry) and
// advances the counters. Needs two history entries. False, with nothing written and no counter
// changed, when the ridge system cannot be factorised (a negative ridge weight): the evaluation is
// then computed instead. A null `denoised` is a programming error.
bool spectrum_forecast(SpectrumState& state, tavrin::Tensor<float>* denoised);

// Records a computed evaluation's denoised latent.
void spectrum_record_step(SpectrumState& state, const tavrin::Tensor<float>& denoised);

// Solves (L L^T) x = b for a lower-triangular n x n matrix L stored row by row.
void spectrum_solve(const float* L, const float* b, float* x, int n);

}  // namespace tavrin_sample
