/*
 * Combines the per-condition model outputs of one evaluation into a guided prediction, and turns
 * text arguments into the settings that steer it. The main guiders, plain and projected, start
 * from the positive output and return an empty result when it is absent or a shape disagrees. The
 * skip-layer guider runs after one of them, since it adds its correction to the prediction they
 * made. The projected guider alone carries state between calls, so its evaluations must arrive in
 * sampling order. Schedule text is parsed, fitted to the step count, then looked up per step to
 * give the scale passed to a main guider.
 */
#include "runtime/guidance.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "core/base/log.h"
#include "core/tensor/tensor_arith.h"
#include "core/base/util.h"

namespace tavrin::guidance {

namespace {

bool present(const Tensor<float>* t) {
    return t != nullptr && !t->empty();
}

// Present outputs of another shape than the positive one are the caller's fault; treated as a
// failed evaluation rather than a crash.
bool same_shape_or_log(const Tensor<float>& c, const Tensor<float>* other, const char* what) {
    // An absent output passes, so after this check callers still test presence before taking its
    // data pointer.
    if (!present(other) || other->shape() == c.shape()) {
        return true;
    }
    LOG_ERROR("guidance: %s output has shape %s, the positive output %s", what, shape_to_string(other->shape()).c_str(),
              shape_to_string(c.shape()).c_str());
    return false;
}

// out[k] = f(k) over the elements of a new tensor of `shape`.
template <typename F>
Tensor<float> make_elementwise(const Shape& shape, F f) {
    Tensor<float> out(shape);
    float* o = out.data();
    tensor_for_each(
        out.numel(), [o, &f](int64_t k) { o[k] = f(k); }, kElementwiseGrain);
    return out;
}

// Sum of a[k] * b[k] in element order, in double, rounded to float.
float dot_in_double(const Tensor<float>& a, const Tensor<float>& b) {
    double sum = 0.0;
    const float* x = a.data();
    const float* y = b.data();
    // Runs over a's element count, so b must hold at least as many elements.
    for (int64_t k = 0; k < a.numel(); ++k) {
        sum += static_cast<double>(x[k]) * static_cast<double>(y[k]);
    }
    return static_cast<float>(sum);
}

// trunc(v) as an int, saturating (v is not NaN).
int truncate_saturated(float v) {
    // The literal rounds to 2^31 as a float, the first value an int cannot hold. The next float
    // below it, 2147483520, still converts; casting anything larger would be undefined behaviour.
    if (v >= 2147483647.0f) {
        return INT_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

}  // namespace

GuiderOutput ClassifierFreeGuidance::forward(const GuidanceInput& input, GuiderOutput,
                                             std::optional<float> scale) const {
    GuiderOutput result;
    if (!present(input.cond)) {
        return result;
    }
    const Tensor<float>& c = *input.cond;
    if (!same_shape_or_log(c, input.uncond, "negative") || !same_shape_or_log(c, input.img_cond, "image")) {
        return result;
    }
    const float s = scale.value_or(txt_cfg);
    const float g = img_cfg;
    const float* cp = c.data();
    // With i = 1, u = 2, c = 4, g = 1.5 and s = 3 an element becomes 1 + 1.5 * 1 + 3 * 2 = 8.5.
    if (present(input.uncond) && present(input.img_cond)) {
        const float* u = input.uncond->data();
        const float* i = input.img_cond->data();
        result.denoised =
            make_elementwise(c.shape(), [=](int64_t k) { return i[k] + g * (u[k] - i[k]) + s * (cp[k] - u[k]); });
    } else if (present(input.uncond)) {
        const float* u = input.uncond->data();
        result.denoised = make_elementwise(c.shape(), [=](int64_t k) { return u[k] + s * (cp[k] - u[k]); });
    } else if (present(input.img_cond)) {
        // Without a negative output the text scale s spans the step from i to c, and img_cfg plays
        // no part.
        const float* i = input.img_cond->data();
        result.denoised = make_elementwise(c.shape(), [=](int64_t k) { return i[k] + s * (cp[k] - i[k]); });
    } else {
        result.denoised = c;
    }
    return result;
}

// Builds the difference d, then applies momentum, the norm limit and the eta reweighting in that
// order, and finally adds the scaled d back to a base. The base is c when there is a negative
// output and i otherwise.
GuiderOutput AdaptiveProjectedGuidance::forward(const GuidanceInput& input, GuiderOutput,
                                                std::optional<float> scale) const {
    GuiderOutput result;
    if (!present(input.cond)) {
        return result;
    }
    const Tensor<float>& c = *input.cond;
    if (!same_shape_or_log(c, input.uncond, "negative") || !same_shape_or_log(c, input.img_cond, "image")) {
        return result;
    }
    const float s = scale.value_or(txt_cfg);
    const float g = img_cfg;
    const bool has_u = present(input.uncond);
    const bool has_i = present(input.img_cond);
    if (!has_u && !has_i) {
        result.denoised = c;
        return result;
    }
    const float* cp = c.data();
    const float* u = has_u ? input.uncond->data() : nullptr;
    const float* i = has_i ? input.img_cond->data() : nullptr;

    // The guidance difference d: c + (s - 1) d is the CFG result.
    const bool two_way = has_u && !has_i;
    Tensor<float> d;
    if (two_way) {
        d = make_elementwise(c.shape(), [=](int64_t k) { return cp[k] - u[k]; });
    } else if (has_u && s == 1.0f) {
        // At s = 1 the general form below would divide by zero. CFG then reduces to c + (g - 1)(u
        // - i), so d is u - i and the final step uses g - 1 as its weight.
        d = make_elementwise(c.shape(), [=](int64_t k) { return u[k] - i[k]; });
    } else if (has_u) {
        // Solves c + (s - 1) d = i + g (u - i) + s (c - u) for d. With i = 1, u = 2, c = 4, g =
        // 1.5, s = 3: d = 4 + (-3 - 0.5) / 2 = 2.25, and 4 + 2 * 2.25 = 8.5, the CFG value.
        const float sm1 = s - 1.0f;
        d = make_elementwise(c.shape(), [=](int64_t k) { return cp[k] + ((g - s) * u[k] + (1.0f - g) * i[k]) / sm1; });
    } else {
        d = make_elementwise(c.shape(), [=](int64_t k) { return cp[k] - i[k]; });
    }

    if (params.momentum != 0.0f) {
        // The first call, or a change of shape, starts a new buffer and drops the old average.
        // This must precede taking the ra pointer below.
        if (running_average.shape() != d.shape()) {
            running_average = Tensor<float>(d.shape());
        }
        const float m = params.momentum;
        float* dp = d.data();
        const float* ra = running_average.data();
        tensor_for_each(
            d.numel(), [=](int64_t k) { dp[k] = dp[k] + m * ra[k]; }, kElementwiseGrain);
        // Stored before the limit and the eta step, so the history holds unlimited differences.
        // With m = 0.5, a stored 4 and a new difference of 2, d becomes 2 + 0.5 * 4 = 4 and is
        // stored again.
        running_average = d;
    }

    if (params.norm_threshold > 0.0f) {
        const float sum_sq = dot_in_double(d, d);
        const float n = static_cast<float>(d.numel());
        // Dividing by sqrt(n) makes the threshold independent of the tensor size. If every element
        // is 0.1 the norm is 25.6, and a threshold of 12.8 gives r = 0.5.
        const float norm = std::sqrt(sum_sq) * 256.0f / std::sqrt(n);
        float f = 1.0f;
        // A zero difference has nothing to limit; f stays 1 and the division by norm is avoided.
        if (norm > 0.0f) {
            const float r = params.norm_threshold / norm;
            const float p = params.norm_threshold_smoothing;
            // The hard limit leaves d alone while r >= 1. The smooth form shrinks it there too:
            // with p = 1, r = 3 gives 0.75 and r = 1 gives 0.5, approaching 1 as r grows.
            f = p > 0.0f ? r / std::pow(std::pow(r, 1.0f / p) + 1.0f, p) : std::min(r, 1.0f);
        }
        d *= f;
    }

    // Treats the whole tensor as one vector and scales the part of d parallel to c by eta, leaving
    // the perpendicular part as it is. With c = (1, 0), d = (2, 3) and eta = 0.5, w is -1 and d
    // becomes (1, 3).
    if (params.eta != 1.0f) {
        const float cc = dot_in_double(c, c);
        const float cd = dot_in_double(c, d);
        // An all-zero c has no direction to project on, and dividing by cc would spoil d.
        if (cc != 0.0f) {
            const float w = (params.eta - 1.0f) * (cd / cc);
            float* dp = d.data();
            tensor_for_each(
                d.numel(), [=](int64_t k) { dp[k] = dp[k] + w * cp[k]; }, kElementwiseGrain);
        }
    }

    const float* dp = d.data();
    if (has_u) {
        // Two-way CFG at s = 1 is c itself, whatever d holds. Without this case the weight below
        // would fall to g - 1, which belongs to the three-way difference u - i.
        if (s == 1.0f && two_way) {
            result.denoised = c;
        } else {
            const float w = s != 1.0f ? s - 1.0f : g - 1.0f;
            result.denoised = make_elementwise(c.shape(), [=](int64_t k) { return cp[k] + w * dp[k]; });
        }
    } else {
        // Here d started as c - i, so the base is i and the weight the full s, not s - 1.
        result.denoised = make_elementwise(c.shape(), [=](int64_t k) { return i[k] + s * dp[k]; });
    }
    return result;
}

// Both bounds are exclusive after truncation. With 21 total steps, start 0.01 and end 0.2, the
// products 0.21 and 4.2 become 0 and 4, so steps 1 to 3 are enabled. With a start of zero or more,
// negative steps fall outside the window.
bool SkipLayerGuidance::is_enabled_for_step(const GuidanceInput& input) const {
    if (skip_layers.empty() || input.total_steps == 0) {
        return false;
    }
    const float total = static_cast<float>(input.total_steps);
    const float start = layer_start * total;
    const float end = layer_end * total;
    // NaN has to be caught here because truncate_saturated does not accept it.
    if (std::isnan(start) || std::isnan(end)) {
        return false;
    }
    return truncate_saturated(start) < input.step && input.step < truncate_saturated(end);
}

GuiderOutput SkipLayerGuidance::forward(const GuidanceInput& input, GuiderOutput output, std::optional<float>) const {
    // Inactive guidance hands the main guider's result through untouched, whereas the failure
    // exits below return an empty record, which the caller reads as a failed evaluation.
    if (scale == 0.0f || !is_enabled_for_step(input) || !input.skip_layer_forward) {
        return output;
    }
    // Checked before the extra pass, so a failed main result does not cost another model run.
    if (output.denoised.empty() || !present(input.cond)) {
        return GuiderOutput{};
    }
    Tensor<float> k = input.skip_layer_forward();
    // The loop below indexes three buffers with one counter, so their shapes must agree. An empty
    // k fails without a message here; a mismatch is logged.
    if (k.empty() || k.shape() != input.cond->shape() || output.denoised.shape() != k.shape()) {
        if (!k.empty()) {
            LOG_ERROR("skip-layer guidance: the skip-layer pass has shape %s, the positive output %s",
                      shape_to_string(k.shape()).c_str(), shape_to_string(input.cond->shape()).c_str());
        }
        return GuiderOutput{};
    }
    const float w = scale;
    float* o = output.denoised.data();
    const float* cp = input.cond->data();
    const float* kp = k.data();
    tensor_for_each(
        output.denoised.numel(), [=](int64_t j) { o[j] += w * (cp[j] - kp[j]); }, kElementwiseGrain);
    // Moved only after the loop, which reads k's data through kp.
    output.skip_layer_output = std::move(k);
    return output;
}

bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params) {
    // These tests match the conditions that gate the three steps in
    // AdaptiveProjectedGuidance::forward. A further step there needs its own test here.
    return params.eta != 1.0f || params.momentum != 0.0f || params.norm_threshold > 0.0f;
}

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args) {
    AdaptiveProjectedGuidanceParams params;
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        float* field = nullptr;
        if (key == "apg_eta") {
            field = &params.eta;
        } else if (key == "apg_momentum") {
            field = &params.momentum;
        } else if (key == "apg_norm_threshold") {
            field = &params.norm_threshold;
        } else if (key == "apg_norm_threshold_smoothing") {
            field = &params.norm_threshold_smoothing;
        } else {
            // The same argument text also carries keys for the other parsers, such as slg_uncond,
            // so an unknown key is passed over silently.
            continue;
        }
        float v = 0.0f;
        // Parsing goes into a local, so a bad value leaves the field at its default or at an
        // earlier valid setting. Infinity and NaN are refused because they would spread through
        // the whole prediction.
        if (!parse_strict_float(value, v) || !std::isfinite(v)) {
            LOG_WARN("ignoring invalid APG extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        *field = v;
    }
    return params;
}

bool parse_skip_layer_guidance_uncond_arg(const char* extra_args) {
    bool result = false;
    for (const auto& [key, value] : parse_key_value_args(extra_args, "extra sample arg")) {
        if (key != "slg_uncond") {
            continue;
        }
        bool v = false;
        if (!parse_strict_bool(value, v)) {
            LOG_WARN("ignoring invalid SLG extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        result = v;
    }
    return result;
}

std::vector<float> parse_guidance_schedule(const char* extra_args, size_t max_entries) {
    const std::string* spec = nullptr;
    // Kept in a named local because spec points into it until the final call.
    const KeyValueArgs args = parse_key_value_args(extra_args, "extra sample arg");
    for (const auto& [key, value] : args) {
        if (key == "guidance_schedule") {
            spec = &value;
        }
    }
    // An empty value means no schedule and is not an error, even if an earlier occurrence of the
    // key had one.
    if (spec == nullptr || spec->empty()) {
        return {};
    }
    return parse_guidance_schedule_from_spec(*spec, max_entries);
}

namespace {

// The standard conversion, which must consume the whole text; false instead of an exception.
template <typename T, typename Convert>
bool convert_whole(const std::string& text, T& out, Convert convert) {
    try {
        size_t used = 0;
        const T v = convert(text, &used);
        // Rejects trailing text such as "7.5abc", which the standard conversions would accept up
        // to the first bad character. The output is written only on success.
        if (used != text.size()) {
            return false;
        }
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::vector<float> parse_guidance_schedule_from_spec(std::string spec, size_t max_entries) {
    std::vector<float> schedule;
    bool truncated = false;
    std::string rest = std::move(spec);
    while (!rest.empty()) {
        // Splitting at every plus means an exponent cannot carry one: "1e+2x3" yields the segment
        // "1e" and fails. A trailing plus leaves an empty rest, which ends the loop without an
        // error.
        const size_t plus = rest.find('+');
        const std::string segment = rest.substr(0, plus);
        const size_t x = segment.find('x');
        if (x == std::string::npos) {
            LOG_ERROR("Invalid guidance schedule segment: '%s' (expected <guidance>x<count>)", segment.c_str());
            return {};
        }
        const std::string value_text = segment.substr(0, x);
        const std::string count_text = segment.substr(x + 1);
        float value = 0.0f;
        if (!convert_whole(value_text, value, [](const std::string& t, size_t* n) { return std::stof(t, n); }) ||
            !std::isfinite(value)) {
            LOG_ERROR("Invalid guidance value in guidance schedule: '%s'", value_text.c_str());
            return {};
        }
        int count = 0;
        if (!convert_whole(count_text, count, [](const std::string& t, size_t* n) { return std::stoi(t, n, 10); })) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", count_text.c_str());
            return {};
        }
        // Must come before the cast to size_t, where a negative count would turn into a huge one.
        if (count <= 0) {
            LOG_ERROR("Guidance schedule count must be positive");
            return {};
        }
        // The inner min keeps the unsigned subtraction from wrapping. With max_entries 4,
        // "7.5x3+5x2" takes 3 entries, then 1 of 2, and marks the schedule truncated. Later
        // segments are still parsed once it is full, so an error there still empties the result.
        const size_t room = max_entries - std::min(max_entries, schedule.size());
        const size_t take = std::min(room, static_cast<size_t>(count));
        truncated = truncated || take < static_cast<size_t>(count);
        schedule.insert(schedule.end(), take, value);
        if (plus == std::string::npos) {
            break;
        }
        rest = rest.substr(plus + 1);
    }
    if (truncated) {
        LOG_WARN("guidance_schedule holds more than %zu entries; the rest is never used and is dropped", max_entries);
    }
    return schedule;
}

std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t steps, float txt_cfg) {
    if (schedule.empty()) {
        return schedule;
    }
    if (schedule.size() < steps) {
        LOG_INFO("padding guidance_schedule with cfg_scale");
        schedule.resize(steps, txt_cfg);
    } else if (schedule.size() > steps) {
        LOG_WARN("guidance_schedule length (%zu) is greater than number of steps (%zu)", schedule.size(), steps);
        LOG_WARN("truncating guidance_schedule to match step count");
        schedule.resize(steps);
    }
    // Skips building the text when logging is off.
    if (tavrin_log_enabled()) {
        std::string text;
        for (size_t k = 0; k < schedule.size(); ++k) {
            text += (k == 0 ? "" : ", ") + tavrin_format("%g", schedule[k]);
        }
        LOG_INFO("using guidance schedule: [%s]", text.c_str());
    }
    return schedule;
}

float guidance_scale_for_step(const std::vector<float>& schedule, int step, float txt_cfg) {
    if (schedule.empty()) {
        return txt_cfg;
    }
    // The sign is dropped so that both evaluations of a two-evaluation step share an entry: steps
    // -3 and 3 both read index 2. Step 0 is handled apart because subtracting 1 would wrap to a
    // huge index.
    const long magnitude = step < 0 ? -static_cast<long>(step) : static_cast<long>(step);
    const size_t index = magnitude == 0 ? 0 : static_cast<size_t>(magnitude - 1);
    return schedule[std::min(index, schedule.size() - 1)];
}

}  // namespace tavrin::guidance
