/*
 * Turns a request's cache settings into the state for one sampling run, passes each denoiser
 * evaluation to the rules of the active method, and logs the savings at the end.
 * init_sample_cache_runtime sets up one method and marks it in kind, or in spectrum_enabled for
 * forecasts, which the dispatcher leaves alone. A dispatcher is built per evaluation: its
 * constructor opens the step, before_condition may supply the output, and after_condition records
 * a pass that really ran. Decisions and residuals live in the runtime, which the dispatcher holds
 * by reference, so the runtime must outlive every dispatcher made over it.
 */
#include "runtime/sample-cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/log.h"
#include "core/base/util.h"

// A null pointer is ignored. The whole struct is zeroed first, so a field added later without a
// line here starts at zero. The mode stays disabled, so these defaults alone never turn a cache
// on.
extern "C" void tavrin_cache_params_init(tavrin_cache_params_t* params) {
    if (params == nullptr) {
        return;
    }
    std::memset(params, 0, sizeof *params);
    params->mode = TAVRIN_CACHE_DISABLED;
    // Infinity stands for "not set": threshold_or later swaps it for 0.2 under EasyCache and 1.0
    // under UCache, which lets one default serve both methods.
    params->reuse_threshold = std::numeric_limits<float>::infinity();
    params->start_percent = 0.15f;
    params->end_percent = 0.95f;
    params->error_decay_rate = 1.0f;
    params->use_relative_threshold = true;
    params->reset_error_on_compute = true;
    params->Fn_compute_blocks = 8;
    params->Bn_compute_blocks = 0;
    params->residual_diff_threshold = 0.08f;
    params->max_warmup_steps = 8;
    params->max_cached_steps = -1;
    params->max_continuous_cached_steps = -1;
    params->taylorseer_n_derivatives = 1;
    params->taylorseer_skip_interval = 1;
    params->scm_mask = nullptr;
    params->scm_policy_dynamic = true;
    params->spectrum_w = 0.4f;
    params->spectrum_m = 3;
    params->spectrum_lam = 1.0f;
    params->spectrum_window_size = 2;
    params->spectrum_flex_window = 0.5f;
    params->spectrum_warmup_steps = 4;
    params->spectrum_stop_percent = 0.9f;
}

namespace tavrin_sample {

namespace {

// The mode checks in init_sample_cache_runtime rest on these two tests, so a version whose network
// kind is neither gets a disabled runtime whatever the mode.
bool is_unet(TavrinVersion v) {
    return version_traits(v).network == NetworkKind::sd_unet;
}

bool is_dit(TavrinVersion v) {
    return version_traits(v).network == NetworkKind::dit;
}

// A window percentage as a noise level of the denoiser.
float percent_to_sigma(const Denoiser& denoiser, float percent) {
    // The ends do not ask the denoiser: at 0 or below the window opens at FLT_MAX, above which no
    // finite noise level lies, and at 1 or above it closes at 0.
    if (percent <= 0.0f) {
        return FLT_MAX;
    }
    if (percent >= 1.0f) {
        return 0.0f;
    }
    // The percentage runs against the timestep: 0.15 gives t = 0.85 x 999 = 849.15 and 0.95 gives
    // about 49.95.
    return denoiser.t_to_sigma((1.0f - percent) * 999.0f);
}

// sigmas[min(trunc(fraction x steps), steps - 1)] with steps = sigmas.size() - 1 >= 1.
float schedule_sigma(const std::vector<float>& sigmas, float fraction) {
    // Needs at least two sigmas, which callers ensure by testing steps >= 1; with fewer, the
    // unsigned subtractions here would wrap. For 10 steps, 0.15 gives 1.5 and so index 1, 0.95
    // gives index 9, and 1.0 is capped at 9, so the last sigma is never returned.
    const size_t steps = sigmas.size() - 1;
    const float at = fraction * static_cast<float>(steps);
    // The value is bounded as a float before the cast, because converting a negative or too large
    // float to size_t is undefined. The second min covers a steps - 1 that rounds up when stored
    // as a float.
    const size_t index = at <= 0.0f ? 0 : static_cast<size_t>(std::min(at, static_cast<float>(steps - 1)));
    return sigmas[std::min(index, steps - 1)];
}

// The step mask text: comma-separated step indices. Entries that are not non-negative integers,
// or more entries than the run has steps, drop the mask with a warning (no rule reads it).
std::vector<int> parse_step_mask(const char* text, size_t steps) {
    std::vector<int> mask;
    // No text means no mask and is not an error, so there is no warning.
    if (text == nullptr || *text == '\0') {
        return mask;
    }
    for (const std::string& piece : tavrin::split_string(text, ',')) {
        int v = 0;
        if (!tavrin::parse_strict_int(piece, v) || v < 0) {
            LOG_WARN("ignoring invalid scm_mask '%s': entry '%s' is not a step index", text, piece.c_str());
            // One bad entry discards those already collected as well: "0,2,-1" gives an empty
            // mask, not {0, 2}.
            return {};
        }
        mask.push_back(v);
        // Tested after the push, so a 4-step run accepts four entries and drops the mask at the
        // fifth. Repeated indices count separately. With zero steps one entry is still accepted.
        if (mask.size() > std::max<size_t>(steps, 1)) {
            LOG_WARN("ignoring invalid scm_mask: more entries than the run's %zu steps", steps);
            return {};
        }
    }
    return mask;
}

// Every test is written so that a NaN fails it, which rejects the range. Start must lie strictly
// below end: 0.15 to 0.95 passes, while 0.5 to 0.5 does not.
bool valid_percent_range(const tavrin_cache_params_t& p) {
    return p.start_percent >= 0.0f && p.start_percent < 1.0f && p.start_percent < p.end_percent &&
           p.end_percent > 0.0f && p.end_percent <= 1.0f;
}

// Only positive infinity selects the fallback; negative values, negative infinity included, become
// 0. With a fallback of 0.2, infinity gives 0.2, 0.05 stays 0.05 and -0.5 gives 0.
float threshold_or(float value, float fallback) {
    const float t = std::isinf(value) && value > 0.0f ? fallback : value;
    return std::max(t, 0.0f);
}

}  // namespace

// kind is written only once a method's setup has succeeded. Every refused request therefore
// returns a runtime with kCacheNone, for which the dispatcher answers "compute", and callers need
// no separate error path.
SampleCacheRuntime init_sample_cache_runtime(TavrinVersion version, const tavrin_cache_params_t* params,
                                             Denoiser* denoiser, const std::vector<float>& sigmas) {
    SampleCacheRuntime runtime;
    if (params == nullptr || params->mode == TAVRIN_CACHE_DISABLED) {
        return runtime;
    }
    const tavrin_cache_params_t& p = *params;
    const int mode = static_cast<int>(p.mode);
    // Only these two modes are turned down here for a bad range; the CacheDIT modes place their
    // window by fixed fractions further down.
    if ((mode == TAVRIN_CACHE_EASYCACHE || mode == TAVRIN_CACHE_UCACHE) && !valid_percent_range(p)) {
        LOG_WARN("Cache disabled due to invalid percent range (start=%.3f, end=%.3f)", p.start_percent, p.end_percent);
        return runtime;
    }
    // A schedule holds one sigma more than it has steps. Empty and single-entry schedules count as
    // zero steps, which also keeps the subtraction from wrapping.
    const size_t steps = sigmas.size() < 2 ? 0 : sigmas.size() - 1;
    switch (mode) {
        case TAVRIN_CACHE_EASYCACHE: {
            if (!is_dit(version)) {
                LOG_WARN("EasyCache requested but not supported for this model type");
                return runtime;
            }
            EasyCacheState& s = runtime.easycache;
            s.enabled = true;
            s.reuse_threshold = threshold_or(p.reuse_threshold, 0.2f);
            s.start_percent = p.start_percent;
            s.end_percent = p.end_percent;
            s.denoiser = denoiser;
            s.initialized = denoiser != nullptr;
            if (!s.initialized) {
                LOG_WARN("EasyCache requested but could not be initialized for this run");
                // A fresh runtime is returned because the local one already has enabled and its
                // thresholds filled in.
                return SampleCacheRuntime{};
            }
            s.start_sigma = percent_to_sigma(*denoiser, s.start_percent);
            s.end_sigma = percent_to_sigma(*denoiser, s.end_percent);
            runtime.kind = kCacheEasyCache;
            LOG_INFO("EasyCache enabled - threshold: %.3f, start: %.2f, end: %.2f", s.reuse_threshold, s.start_percent,
                     s.end_percent);
            return runtime;
        }
        case TAVRIN_CACHE_UCACHE: {
            if (!is_unet(version)) {
                LOG_WARN("UCache requested but not supported for this model type (only UNET models)");
                return runtime;
            }
            UCacheState& s = runtime.ucache;
            s.enabled = true;
            s.reuse_threshold = threshold_or(p.reuse_threshold, 1.0f);
            s.start_percent = p.start_percent;
            s.end_percent = p.end_percent;
            // NaN is handled first since std::clamp would pass it through. Other values are
            // limited to 0 through 1, so 1.5 becomes 1.0.
            s.error_decay_rate = std::isnan(p.error_decay_rate) ? 1.0f : std::clamp(p.error_decay_rate, 0.0f, 1.0f);
            s.use_relative_threshold = p.use_relative_threshold;
            s.reset_error_on_compute = p.reset_error_on_compute;
            s.denoiser = denoiser;
            s.initialized = denoiser != nullptr;
            if (!s.initialized) {
                LOG_WARN("UCache requested but could not be initialized for this run");
                return SampleCacheRuntime{};
            }
            s.start_sigma = percent_to_sigma(*denoiser, s.start_percent);
            s.end_sigma = percent_to_sigma(*denoiser, s.end_percent);
            // With a usable schedule, the window bounds are taken from the run's own sigmas and
            // replace the denoiser's values set just above. EasyCache has no such step and keeps
            // the denoiser's levels. Without a schedule expected_steps stays 0.
            if (steps >= 1) {
                s.start_sigma = schedule_sigma(sigmas, s.start_percent);
                s.end_sigma = schedule_sigma(sigmas, s.end_percent);
                // A schedule that rises would put the lower level at the start. Swapping keeps
                // start_sigma the higher bound in either direction.
                if (s.start_sigma < s.end_sigma) {
                    std::swap(s.start_sigma, s.end_sigma);
                }
                s.expected_steps = static_cast<int>(steps);
            }
            runtime.kind = kCacheUCache;
            LOG_INFO("UCache enabled - threshold: %.3f, start: %.2f, end: %.2f, decay: %.2f, relative: %s, reset: %s",
                     s.reuse_threshold, s.start_percent, s.end_percent, s.error_decay_rate,
                     s.use_relative_threshold ? "true" : "false", s.reset_error_on_compute ? "true" : "false");
            return runtime;
        }
        case TAVRIN_CACHE_DBCACHE:
        case TAVRIN_CACHE_TAYLORSEER:
        case TAVRIN_CACHE_CACHE_DIT: {
            if (!is_dit(version)) {
                LOG_WARN("CacheDIT requested but not supported for this model type (only DiT models)");
                return runtime;
            }
            CacheDITState& s = runtime.cachedit;
            // The three modes differ in these two flags: DBCache sets only residual_rule,
            // TaylorSeer only taylor_record, and the combined mode both. At least one is thus set
            // for each mode reaching this case, so initialized below comes out true.
            s.residual_rule = mode != TAVRIN_CACHE_TAYLORSEER;
            s.taylor_record = mode != TAVRIN_CACHE_DBCACHE;
            s.Fn_compute_blocks = p.Fn_compute_blocks;
            s.Bn_compute_blocks = p.Bn_compute_blocks;
            s.residual_diff_threshold = p.residual_diff_threshold;
            s.max_warmup_steps = p.max_warmup_steps;
            s.max_cached_steps = p.max_cached_steps;
            s.max_continuous_cached_steps = p.max_continuous_cached_steps;
            s.step_mask = parse_step_mask(p.scm_mask, steps);
            s.scm_policy_dynamic = p.scm_policy_dynamic;
            s.taylorseer_n_derivatives = p.taylorseer_n_derivatives;
            s.taylorseer_skip_interval = p.taylorseer_skip_interval;
            s.initialized = s.residual_rule || s.taylor_record;
            // The request's start and end percentages are not consulted here. With no steps the
            // bounds keep their defaults, FLT_MAX and 0.
            if (steps >= 1) {
                s.start_sigma = schedule_sigma(sigmas, 0.15f);
                s.end_sigma = schedule_sigma(sigmas, 0.95f);
                if (s.start_sigma < s.end_sigma) {
                    std::swap(s.start_sigma, s.end_sigma);
                }
            }
            runtime.kind = kCacheCacheDIT;
            const char* name = mode == TAVRIN_CACHE_DBCACHE      ? "DBCache"
                               : mode == TAVRIN_CACHE_TAYLORSEER ? "TaylorSeer"
                                                                 : "DBCache+TaylorSeer";
            LOG_INFO("CacheDIT enabled - mode: %s, Fn: %d, Bn: %d, threshold: %.3f, warmup: %d", name,
                     s.Fn_compute_blocks, s.Bn_compute_blocks, s.residual_diff_threshold, s.max_warmup_steps);
            return runtime;
        }
        case TAVRIN_CACHE_SPECTRUM: {
            if (!is_unet(version) && !is_dit(version)) {
                LOG_WARN("Spectrum requested but not supported for this model type (only UNET and DiT models)");
                return runtime;
            }
            // Receives the number of sigmas, one more than the number of steps. kind stays
            // kCacheNone, so dispatcher calls during a Spectrum run fall through to "compute".
            runtime.spectrum = make_spectrum_state(p, sigmas.size());
            runtime.spectrum_enabled = true;
            const SpectrumState& s = runtime.spectrum;
            LOG_INFO("Spectrum enabled - w: %.2f, m: %d, lam: %.2f, window: %d, flex: %.2f, warmup: %d, stop: %.0f%%",
                     s.w, s.m, s.lam, s.window_size, s.flex_window, s.warmup_steps, s.stop_percent * 100.0f);
            return runtime;
        }
        // An unknown mode value ends here and disables caching without a warning.
        default:
            return runtime;
    }
}

// Sampler steps count from 1 and the states count from 0, so step 3 becomes index 2. Zero and
// negative steps become -1, the mark the other methods test before doing anything.
SampleStepCacheDispatcher::SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma)
    : runtime_(runtime), step_(step), sigma_(sigma), step_index_(step > 0 ? step - 1 : -1) {
    if (step_index_ < 0) {
        return;
    }
    switch (runtime_.kind) {
        case kCacheEasyCache:
        case kCacheUCache: {
            // UCacheState derives from EasyCacheState, so this binds a reference to the live base
            // part and nothing is copied. Both methods share the begin_step overload for that
            // base.
            EasyCacheState& s = runtime_.kind == kCacheEasyCache ? runtime_.easycache : runtime_.ucache;
            // A step already recorded in current_step_index is not opened again, so a second
            // dispatcher for the same step keeps the decision made there.
            if (s.initialized && s.enabled && s.current_step_index != step_index_) {
                begin_step(s, step_index_, sigma_);
            }
            break;
        }
        case kCacheCacheDIT:
            if (runtime_.cachedit.initialized && runtime_.cachedit.current_step_index != step_index_) {
                begin_step(runtime_.cachedit, step_index_, sigma_);
            }
            break;
        default:
            break;
    }
}

// False tells the caller to run the model and then report the result to after_condition. The
// stores are keyed by the cond pointer itself, so a condition must keep one address for the whole
// run, and that address must not be reused for another condition.
bool SampleStepCacheDispatcher::before_condition(const void* cond, const tavrin::Tensor<float>& input,
                                                 tavrin::Tensor<float>* output) {
    if (output == nullptr || cond == nullptr || step_index_ < 0) {
        return false;
    }
    switch (runtime_.kind) {
        case kCacheEasyCache:
            return easycache_before(runtime_.easycache, step_index_, sigma_, cond, input, output);
        case kCacheUCache:
            return ucache_before(runtime_.ucache, step_index_, sigma_, cond, input, output);
        case kCacheCacheDIT:
            return cachedit_before(runtime_.cachedit, step_index_, sigma_, cond, input, output);
        default:
            return false;
    }
}

// Must get the same cond and input as the pass that ran, since the residual is the difference
// between output and input. For a non-positive step nothing is recorded, so such an evaluation
// cannot replace a residual from a counted step.
void SampleStepCacheDispatcher::after_condition(const void* cond, const tavrin::Tensor<float>& input,
                                                const tavrin::Tensor<float>& output) {
    if (cond == nullptr || step_index_ < 0) {
        return;
    }
    switch (runtime_.kind) {
        case kCacheEasyCache:
            easycache_after(runtime_.easycache, step_index_, sigma_, cond, input, output);
            break;
        case kCacheUCache:
            ucache_after(runtime_.ucache, step_index_, sigma_, cond, input, output);
            break;
        case kCacheCacheDIT:
            cachedit_after(runtime_.cachedit, step_index_, sigma_, cond, input, output);
            break;
        default:
            break;
    }
}

// Works for every step number, as there is no test of step_index_. Erasing an absent key does
// nothing, and the step's decision and the skip counters stay as they are.
void SampleStepCacheDispatcher::invalidate_condition(const void* cond) {
    if (cond == nullptr) {
        return;
    }
    switch (runtime_.kind) {
        case kCacheEasyCache:
            runtime_.easycache.residuals.erase(cond);
            break;
        case kCacheUCache:
            runtime_.ucache.residuals.erase(cond);
            break;
        case kCacheCacheDIT:
            runtime_.cachedit.entries.erase(cond);
            break;
        default:
            break;
    }
}

bool SampleStepCacheDispatcher::is_step_skipped() const {
    if (step_index_ < 0) {
        return false;
    }
    switch (runtime_.kind) {
        case kCacheEasyCache:
        case kCacheUCache: {
            const EasyCacheState& s = runtime_.kind == kCacheEasyCache ? runtime_.easycache : runtime_.ucache;
            // skip_current_step may still hold an earlier step's answer, so it counts only when
            // the state's index matches this dispatcher's step and that step lies inside the
            // window.
            return s.initialized && s.enabled && s.current_step_index == step_index_ && s.step_in_window &&
                   s.skip_current_step;
        }
        case kCacheCacheDIT: {
            const CacheDITState& s = runtime_.cachedit;
            return s.initialized && s.current_step_index == step_index_ && s.step_in_window && s.skip_current_step;
        }
        default:
            return false;
    }
}

void log_sample_cache_summary(const SampleCacheRuntime& runtime, size_t steps) {
    if (steps == 0) {
        return;
    }
    // The speedup assumes each skipped step costs nothing: 12 of 30 skipped gives 30 / 18 = 1.67x.
    // When all steps were skipped the divisor would be 0, so that case prints no figure.
    auto report = [steps](const char* name, int skipped) {
        if (skipped <= 0) {
            LOG_INFO("%s completed without skipping steps", name);
        } else if (static_cast<size_t>(skipped) < steps) {
            const double speedup = static_cast<double>(steps) / static_cast<double>(steps - skipped);
            LOG_INFO("%s skipped %d/%zu steps (%.2fx estimated speedup)", name, skipped, steps, speedup);
        } else {
            LOG_INFO("%s skipped %d/%zu steps", name, skipped, steps);
        }
    };
    switch (runtime.kind) {
        case kCacheEasyCache:
            report("EasyCache", runtime.easycache.skipped_steps);
            break;
        case kCacheUCache:
            report("UCache", runtime.ucache.skipped_steps);
            break;
        case kCacheCacheDIT:
            report("CacheDIT", runtime.cachedit.skipped_steps);
            break;
        default:
            break;
    }
    // Reported apart from the switch because a Spectrum run has kind kCacheNone. Unlike the other
    // methods, it logs nothing when there were no forecasts.
    const int forecast = runtime.spectrum.skipped_steps;
    if (runtime.spectrum_enabled && forecast > 0) {
        // The test also protects the unsigned subtraction: 24 forecasts over 20 steps would wrap
        // around instead of giving -4.
        if (static_cast<size_t>(forecast) < steps) {
            const double speedup = static_cast<double>(steps) / static_cast<double>(steps - forecast);
            LOG_INFO("Spectrum skipped %d/%zu steps (%.2fx estimated speedup)", forecast, steps, speedup);
        } else {
            // Two-evaluation methods count two forecasts per step: no speedup figure there.
            LOG_INFO("Spectrum skipped %d evaluations over %zu steps", forecast, steps);
        }
    }
}

}  // namespace tavrin_sample
