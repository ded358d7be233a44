// The decision rules of EasyCache, UCache and CacheDIT. Sums that decide are accumulated in float
// in element order.
#include <algorithm>
#include <cmath>

#include "runtime/sample-cache.h"

namespace tavrin_sample {

namespace {

// The plain mean over n elements; 0 for n = 0 keeps the division defined. For {1, 3} against {2,
// 1} it is (1 + 2) / 2 = 1.5.
float mean_abs_difference(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t k = 0; k < n; ++k) {
        sum += std::abs(a[k] - b[k]);
    }
    return n == 0 ? 0.0f : sum / static_cast<float>(n);
}

float mean_abs(const std::vector<float>& a) {
    float sum = 0.0f;
    for (const float v : a) {
        sum += std::abs(v);
    }
    return a.empty() ? 0.0f : sum / static_cast<float>(a.size());
}

// output = input + residual, when the residual fits the input.
bool reuse(const std::vector<float>* residual, const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output) {
    // Every refusal comes before the copy, so a false return leaves *output untouched. An empty
    // residual counts as none.
    if (residual == nullptr || residual->empty() || input.empty() ||
        static_cast<int64_t>(residual->size()) != input.numel()) {
        return false;
    }
    *output = input;
    float* o = output->data();
    for (size_t k = 0; k < residual->size(); ++k) {
        o[k] += (*residual)[k];
    }
    return true;
}

// Returns a pointer into the store itself, not a copy; null when the condition has no entry.
const std::vector<float>* find_residual(const ResidualStore& store, const void* cond) {
    const auto it = store.find(cond);
    return it == store.end() ? nullptr : &it->second;
}

// The residual entry of a real pass: output - input when both are present and of equal count.
void store_residual(ResidualStore& store, const void* cond, const tavrin::Tensor<float>& input,
                    const tavrin::Tensor<float>& output) {
    // operator[] creates an empty entry for a new condition. An empty tensor leaves an earlier
    // residual in place, whereas a count mismatch clears it so that reuse() refuses it.
    std::vector<float>& residual = store[cond];
    if (input.empty() || output.empty()) {
        return;
    }
    if (input.numel() != output.numel()) {
        residual.clear();
        return;
    }
    residual.resize(static_cast<size_t>(output.numel()));
    for (size_t k = 0; k < residual.size(); ++k) {
        residual[k] = output.data()[k] - input.data()[k];
    }
}

// The common start of before(): step bookkeeping, the window and the reference choice.
template <typename State>
bool enter(State& s, int step_index, float sigma, const void* cond) {
    // Only the first call of a step resets the state. Later calls for other conditions keep the
    // skip decision already taken in that step.
    if (step_index != s.current_step_index) {
        begin_step(s, step_index, sigma);
    }
    if (!s.step_in_window) {
        return false;
    }
    // The first condition seen inside the window becomes the reference and stays it while
    // need_reference is false. Its measurements alone decide whether a step is skipped.
    if (s.need_reference) {
        s.reference_condition = cond;
        s.need_reference = false;
    }
    return true;
}

// The input change of the reference condition since its last real pass; false when it cannot be
// measured yet.
bool measure_input_change(EasyCacheState& s, const void* cond, const tavrin::Tensor<float>& input) {
    if (cond != s.reference_condition || !s.have_prev_input || !s.have_prev_output) {
        return false;
    }
    // Without a residual the reference's own output could not be rebuilt, so no skip is
    // considered.
    const std::vector<float>* residual = find_residual(s.residuals, cond);
    if (residual == nullptr || residual->empty() || static_cast<size_t>(input.numel()) != s.prev_input.size()) {
        return false;
    }
    s.input_change = mean_abs_difference(input.data(), s.prev_input.data(), s.prev_input.size());
    s.input_change_valid = true;
    return true;
}

// The reference condition's measurements after a real pass; returns the output change.
float record_reference(EasyCacheState& s, const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& output) {
    s.prev_input = input.values();
    s.have_prev_input = true;
    float change = 0.0f;
    // The change must be taken before prev_output is overwritten. A first pass or a changed
    // element count gives 0, which learn_rate() ignores.
    if (s.have_prev_output && s.prev_output.size() == static_cast<size_t>(output.numel())) {
        change = mean_abs_difference(output.data(), s.prev_output.data(), s.prev_output.size());
    }
    s.prev_output = output.values();
    s.have_prev_output = true;
    s.output_norm = mean_abs(s.prev_output);
    s.output_norm_valid = s.output_norm > 0.0f;
    return change;
}

// The rate is output change per unit of input change: 0.1 after an input change of 0.2 gives 0.5.
// Both changes are measured from the same earlier real pass. When either is unusable, or the
// quotient is not finite, the previous rate stays.
void learn_rate(EasyCacheState& s, float output_change) {
    if (s.input_change_valid && s.input_change > 0.0f && output_change > 0.0f) {
        const float rate = output_change / s.input_change;
        if (std::isfinite(rate)) {
            s.rate = rate;
            s.rate_valid = true;
        }
    }
}

}  // namespace

void begin_step(EasyCacheState& s, int step_index, float sigma) {
    s.current_step_index = step_index;
    s.skip_current_step = false;
    // The window is open at its low end and closed at its high end: with end 1 and start 10, sigma
    // 10 is inside and sigma 1 is outside.
    s.step_in_window = s.end_sigma < sigma && sigma <= s.start_sigma;
    // A measurement from an earlier step must not be paired with this step's output change in
    // learn_rate().
    s.input_change_valid = false;
}

void begin_step(CacheDITState& s, int step_index, float sigma) {
    s.current_step_index = step_index;
    s.skip_current_step = false;
    s.step_in_window = s.end_sigma < sigma && sigma <= s.start_sigma;
}

// True means *output was rebuilt from the stored residual; false means a real pass is needed,
// whose result goes to easycache_after(). The reference condition has to come first in a step for
// the others to follow its decision.
bool easycache_before(EasyCacheState& s, int step_index, float sigma, const void* cond,
                      const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output) {
    if (!s.initialized || !s.enabled || step_index < 0 || output == nullptr) {
        return false;
    }
    if (!enter(s, step_index, sigma, cond)) {
        return false;
    }
    if (s.skip_current_step) {
        return reuse(find_residual(s.residuals, cond), input, output);
    }
    if (!measure_input_change(s, cond, input)) {
        return false;
    }
    if (s.output_norm_valid && s.rate_valid && s.input_change > 0.0f && s.output_norm > 0.0f) {
        // Adds the predicted output change relative to the output's size. Input change 0.2, rate
        // 0.5 and norm 2 add 0.05, so a threshold of 0.08 admits one such step, while a second
        // reaches 0.1 and forces a real pass.
        s.accumulated_error += s.input_change * s.rate / s.output_norm;
        if (s.accumulated_error < s.reuse_threshold) {
            s.skip_current_step = true;
            s.skipped_steps += 1;
            return reuse(find_residual(s.residuals, cond), input, output);
        }
        s.accumulated_error = 0.0f;
    }
    return false;
}

void easycache_after(EasyCacheState& s, int step_index, float sigma, const void* cond,
                     const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& output) {
    if (!s.initialized || !s.enabled || step_index < 0) {
        return;
    }
    // before() can return without opening the step, for instance on a null output. If it did open
    // it, the indices match and its input measurement survives for learn_rate().
    if (step_index != s.current_step_index) {
        begin_step(s, step_index, sigma);
    }
    if (!s.step_in_window) {
        return;
    }
    // Each condition needs its own residual for skipped steps, so this comes before the reference
    // check.
    store_residual(s.residuals, cond, input, output);
    if (cond != s.reference_condition) {
        return;
    }
    learn_rate(s, record_reference(s, input, output));
    s.accumulated_error = 0.0f;
    s.input_change_valid = false;
}

// Follows the same protocol as easycache_before(), but the error decays, weighs more after
// consecutive skips, and is held against a threshold that can vary over the run.
bool ucache_before(UCacheState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                   tavrin::Tensor<float>* output) {
    if (!s.initialized || !s.enabled || step_index < 0 || output == nullptr) {
        return false;
    }
    if (!enter(s, step_index, sigma, cond)) {
        return false;
    }
    if (s.skip_current_step) {
        return reuse(find_residual(s.residuals, cond), input, output);
    }
    if (!measure_input_change(s, cond, input)) {
        return false;
    }
    // The negated comparison also rejects a NaN input change.
    if (!s.output_norm_valid || !s.rate_valid || !(s.input_change > 0.0f) || s.output_norm <= 0.0f) {
        return false;
    }
    float e = s.input_change * s.rate;
    // Divides by the geometric mean of the output norm and the smoothed output change: norm 4 and
    // change 1 turn 0.1 into 0.05. Until a smoothed value exists this is the norm alone. The 1e-6
    // floors prevent division by zero.
    if (s.use_relative_threshold) {
        const float a = std::max(s.output_norm, 1e-6f);
        const float b =
            s.smoothed_valid ? std::max(s.smoothed_output_change * std::max(s.smoothed_change_factor, 1.0f), 1e-6f) : a;
        e = e / std::sqrt(a * b);
    }
    // With decay 0.5, an old error of 0.04, e = 0.02 and two skips in a row, the sum is 0.02 +
    // 0.02 * 2 = 0.06.
    s.accumulated_error = s.accumulated_error * s.error_decay_rate + e * (1.0f + 0.5f * s.consecutive_skips);
    float threshold = s.reuse_threshold;
    if (s.adaptive_threshold) {
        // Without an expected count, progress is computed / 20 at first and stays at 0.5 from ten
        // computed steps on, so late_step_factor applies only when expected_steps is set.
        const int planned = s.expected_steps > 0 ? s.expected_steps : std::max(2 * s.computed_steps, 20);
        const float progress =
            std::clamp(static_cast<float>(s.computed_steps) / static_cast<float>(planned), 0.0f, 1.0f);
        threshold *= progress < 0.2f ? s.early_step_factor : (progress > 0.8f ? s.late_step_factor : 1.0f);
    }
    // In absolute mode e was not divided by the output's size, so the threshold is scaled by it
    // instead.
    if (!s.use_relative_threshold && s.output_norm > 0.0f) {
        threshold *= s.output_norm;
    }
    if (s.accumulated_error < threshold) {
        s.skip_current_step = true;
        s.skipped_steps += 1;
        s.consecutive_skips += 1;
        return reuse(find_residual(s.residuals, cond), input, output);
    }
    // ucache_after() does not clear the error, so without this reset it carries over a real pass,
    // subject to decay.
    if (s.reset_error_on_compute) {
        s.accumulated_error = 0.0f;
    }
    return false;
}

void ucache_after(UCacheState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                  const tavrin::Tensor<float>& output) {
    if (!s.initialized || !s.enabled || step_index < 0) {
        return;
    }
    if (step_index != s.current_step_index) {
        begin_step(s, step_index, sigma);
    }
    if (!s.step_in_window) {
        return;
    }
    store_residual(s.residuals, cond, input, output);
    if (cond != s.reference_condition) {
        return;
    }
    // Only the reference's real passes reach this point, so the other conditions do not inflate
    // the progress estimate.
    s.computed_steps += 1;
    s.consecutive_skips = 0;
    const float change = record_reference(s, input, output);
    if (change > 0.0f && std::isfinite(change)) {
        // The first usable change is taken as it is; later ones are blended, so 1.0 followed by
        // 2.0 gives 0.8 + 0.4 = 1.2.
        s.smoothed_output_change = s.smoothed_valid ? 0.8f * s.smoothed_output_change + 0.2f * change : change;
        s.smoothed_valid = true;
        learn_rate(s, change);
    }
    s.input_change_valid = false;
}

// Nothing accumulates here: each step compares the reference's input with the one stored at its
// last real pass, so drift over consecutive skips shows up in the difference itself.
bool cachedit_before(CacheDITState& s, int step_index, float sigma, const void* cond,
                     const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output) {
    if (!s.initialized || step_index < 0 || output == nullptr) {
        return false;
    }
    if (!enter(s, step_index, sigma, cond)) {
        return false;
    }
    auto entry_of = [&s](const void* key) -> CacheDITEntry* {
        const auto it = s.entries.find(key);
        return it == s.entries.end() ? nullptr : &it->second;
    };
    if (s.skip_current_step) {
        const CacheDITEntry* e = entry_of(cond);
        return reuse(e != nullptr ? &e->residual : nullptr, input, output);
    }
    const CacheDITEntry* e = entry_of(cond);
    if (cond != s.reference_condition || e == nullptr || !e->valid ||
        e->input.size() != static_cast<size_t>(input.numel())) {
        return false;
    }
    float diff = 0.0f;
    float size = 0.0f;
    for (size_t k = 0; k < e->input.size(); ++k) {
        diff += std::abs(e->input[k] - input.data()[k]);
        size += std::abs(e->input[k]);
    }
    // Summed difference over summed stored magnitude: 0.5 over 10 gives 0.05. The small term keeps
    // an all-zero stored input from dividing by zero.
    const float relative = diff / (size + 1e-6f);
    float threshold = s.residual_diff_threshold;
    // Counts below 1 leave the threshold alone. Here 8 is neutral and 10 gives a factor of 1.04;
    // below, 10 gives 0.7 and 17 or more stops at 0.5.
    if (s.Fn_compute_blocks >= 1) {
        threshold *= std::clamp(1.0f + 0.02f * static_cast<float>(s.Fn_compute_blocks - 8), 0.5f, 2.0f);
    }
    if (s.Bn_compute_blocks >= 1) {
        threshold *= std::clamp(1.0f - 0.03f * static_cast<float>(s.Bn_compute_blocks), 0.5f, 1.0f);
    }
    if (relative < threshold) {
        s.skip_current_step = true;
        s.skipped_steps += 1;
        return reuse(&e->residual, input, output);
    }
    return false;
}

void cachedit_after(CacheDITState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                    const tavrin::Tensor<float>& output) {
    if (!s.initialized || step_index < 0) {
        return;
    }
    if (step_index != s.current_step_index) {
        begin_step(s, step_index, sigma);
    }
    if (!s.step_in_window) {
        return;
    }
    // Entries are refreshed for every condition, not just the reference, because a skipped step
    // rebuilds each output from its own entry.
    CacheDITEntry& e = s.entries[cond];
    if (input.empty() || output.empty() || input.numel() != output.numel()) {
        // Replaces the whole entry, so a residual from an earlier pass cannot be reused after an
        // unusable one.
        e = CacheDITEntry{};
        return;
    }
    e.input = input.values();
    e.output = output.values();
    e.residual.resize(e.output.size());
    for (size_t k = 0; k < e.residual.size(); ++k) {
        // Input 2 and output 5 store 3; a skipped step with input 2.5 then yields 5.5.
        e.residual[k] = e.output[k] - e.input[k];
    }
    e.valid = true;
}

}  // namespace tavrin_sample
