// Step caches: settings and their checks, the decisions of each method on scripted drift, the
// summary lines, and whole cached runs on the analytic Gaussian problem against the uncached run.
#include "runtime/sample-cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cache_problem.h"
#include "fixture_json.h"

using namespace tavrin_sample;

namespace {

tavrin_cache_params_t params_for(tavrin_cache_mode_t mode) {
    tavrin_cache_params_t p;
    tavrin_cache_params_init(&p);
    p.mode = mode;
    return p;
}

tavrin::Tensor<float> filled(float v, int64_t n = 8) {
    return tavrin::Tensor<float>::filled({n}, v);
}

// A runtime whose window covers every noise level below 1000, for scripted steps.
SampleCacheRuntime scripted_runtime(tavrin_cache_mode_t mode, tavrin_cache_params_t p = {}) {
    if (p.mode == TAVRIN_CACHE_DISABLED) {
        p = params_for(mode);
    }
    p.mode = mode;
    p.start_percent = 0.0f;
    p.end_percent = 1.0f;
    DiscreteFlowDenoiser flow;
    const TavrinVersion version = mode == TAVRIN_CACHE_UCACHE ? VERSION_SD1 : VERSION_FLUX;
    SampleCacheRuntime rt = init_sample_cache_runtime(version, &p, &flow, {});
    rt.easycache.denoiser = nullptr;
    rt.ucache.denoiser = nullptr;
    rt.easycache.start_sigma = rt.ucache.start_sigma = rt.cachedit.start_sigma = 1000.0f;
    rt.easycache.end_sigma = rt.ucache.end_sigma = rt.cachedit.end_sigma = 0.0f;
    return rt;
}

// One positive pass through the dispatcher at `step`: the model answers `output` for `input`
// unless the cache replaces it. Returns whether it was replaced.
bool pass(SampleCacheRuntime& rt, const void* key, int step, const tavrin::Tensor<float>& input,
          const tavrin::Tensor<float>& output, tavrin::Tensor<float>* got = nullptr) {
    SampleStepCacheDispatcher d(rt, step, 0.5f);
    tavrin::Tensor<float> out;
    if (d.before_condition(key, input, &out)) {
        if (got != nullptr) {
            *got = out;
        }
        return true;
    }
    d.after_condition(key, input, output);
    if (got != nullptr) {
        *got = output;
    }
    return false;
}

const int kKeys[2] = {};  // condition identities: only the addresses matter
const void* const kPositive = &kKeys[0];
const void* const kNegative = &kKeys[1];

}  // namespace

TEST(CacheParams, InitialiserDefaults) {
    tavrin_cache_params_t p;
    std::memset(&p, 0x5a, sizeof p);
    tavrin_cache_params_init(&p);
    EXPECT_EQ(p.mode, TAVRIN_CACHE_DISABLED);
    EXPECT_TRUE(std::isinf(p.reuse_threshold) && p.reuse_threshold > 0);
    EXPECT_EQ(p.start_percent, 0.15f);
    EXPECT_EQ(p.end_percent, 0.95f);
    EXPECT_EQ(p.error_decay_rate, 1.0f);
    EXPECT_TRUE(p.use_relative_threshold && p.reset_error_on_compute && p.scm_policy_dynamic);
    EXPECT_EQ(p.Fn_compute_blocks, 8);
    EXPECT_EQ(p.Bn_compute_blocks, 0);
    EXPECT_EQ(p.residual_diff_threshold, 0.08f);
    EXPECT_EQ(p.max_warmup_steps, 8);
    EXPECT_EQ(p.max_cached_steps, -1);
    EXPECT_EQ(p.max_continuous_cached_steps, -1);
    EXPECT_EQ(p.taylorseer_n_derivatives, 1);
    EXPECT_EQ(p.taylorseer_skip_interval, 1);
    EXPECT_EQ(p.scm_mask, nullptr);
    EXPECT_EQ(p.spectrum_w, 0.4f);
    EXPECT_EQ(p.spectrum_m, 3);
    EXPECT_EQ(p.spectrum_lam, 1.0f);
    EXPECT_EQ(p.spectrum_window_size, 2);
    EXPECT_EQ(p.spectrum_flex_window, 0.5f);
    EXPECT_EQ(p.spectrum_warmup_steps, 4);
    EXPECT_EQ(p.spectrum_stop_percent, 0.9f);
}

TEST(CacheInit, ModesModelTypesAndChecks) {
    DiscreteFlowDenoiser denoiser;
    const std::vector<float> sigmas = denoiser.get_sigmas(20, 0, DISCRETE_SCHEDULER, VERSION_FLUX, nullptr);
    struct Case {
        tavrin_cache_mode_t mode;
        TavrinVersion version;
        int kind;
        bool spectrum;
        tavrin_log_level_t level;
        const char* message;
        float start = 0.15f;
        float end = 0.95f;
    };
    const std::vector<Case> cases = {
        {TAVRIN_CACHE_EASYCACHE, VERSION_FLUX, kCacheEasyCache, false, TAVRIN_LOG_INFO,
         "EasyCache enabled - threshold: 0.200, start: 0.15, end: 0.95"},
        {TAVRIN_CACHE_EASYCACHE, VERSION_SVD, kCacheNone, false, TAVRIN_LOG_WARN,
         "EasyCache requested but not supported for this model type"},
        {TAVRIN_CACHE_EASYCACHE, VERSION_FLUX, kCacheNone, false, TAVRIN_LOG_WARN,
         "Cache disabled due to invalid percent range (start=0.500, end=0.500)", 0.5f, 0.5f},
        {TAVRIN_CACHE_UCACHE, VERSION_SDXL, kCacheUCache, false, TAVRIN_LOG_INFO,
         "UCache enabled - threshold: 1.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true"},
        {TAVRIN_CACHE_UCACHE, VERSION_FLUX, kCacheNone, false, TAVRIN_LOG_WARN,
         "UCache requested but not supported for this model type (only UNET models)"},
        {TAVRIN_CACHE_DBCACHE, VERSION_SD3, kCacheCacheDIT, false, TAVRIN_LOG_INFO,
         "CacheDIT enabled - mode: DBCache, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8"},
        {TAVRIN_CACHE_TAYLORSEER, VERSION_PIXART, kCacheCacheDIT, false, TAVRIN_LOG_INFO, "mode: TaylorSeer,"},
        {TAVRIN_CACHE_CACHE_DIT, VERSION_MOSS_IMAGE, kCacheCacheDIT, false, TAVRIN_LOG_INFO,
         "mode: DBCache+TaylorSeer,"},
        {TAVRIN_CACHE_DBCACHE, VERSION_FLUX, kCacheCacheDIT, false, TAVRIN_LOG_INFO, "CacheDIT enabled", 0.9f, 0.1f},
        {TAVRIN_CACHE_DBCACHE, VERSION_SD1, kCacheNone, false, TAVRIN_LOG_WARN,
         "CacheDIT requested but not supported for this model type (only DiT models)"},
        {TAVRIN_CACHE_SPECTRUM, VERSION_SD1, kCacheNone, true, TAVRIN_LOG_INFO,
         "Spectrum enabled - w: 0.40, m: 3, lam: 1.00, window: 2, flex: 0.50, warmup: 4, stop: 90%"},
        {TAVRIN_CACHE_SPECTRUM, VERSION_ESRGAN, kCacheNone, false, TAVRIN_LOG_WARN,
         "Spectrum requested but not supported for this model type (only UNET and DiT models)"},
        {TAVRIN_CACHE_SPECTRUM, VERSION_SVD, kCacheNone, false, TAVRIN_LOG_WARN, "Spectrum requested but not"},
    };
    for (const Case& c : cases) {
        tavrin_cache_params_t p = params_for(c.mode);
        p.start_percent = c.start;
        p.end_percent = c.end;
        LogCapture log;
        const SampleCacheRuntime rt = init_sample_cache_runtime(c.version, &p, &denoiser, sigmas);
        EXPECT_EQ(rt.kind, c.kind) << c.message;
        EXPECT_EQ(rt.spectrum_enabled, c.spectrum) << c.message;
        EXPECT_TRUE(log.has_fragment(c.level, c.message)) << c.message;
    }
    // CacheDIT's window is 15 % to 95 % of the schedule whatever the percentages say.
    tavrin_cache_params_t p = params_for(TAVRIN_CACHE_DBCACHE);
    p.start_percent = 0.9f;
    p.end_percent = 0.1f;
    const SampleCacheRuntime dit = init_sample_cache_runtime(VERSION_FLUX, &p, &denoiser, sigmas);
    EXPECT_EQ(dit.cachedit.start_sigma, sigmas[3]);
    EXPECT_EQ(dit.cachedit.end_sigma, sigmas[19]);
    // A negative threshold is raised to 0: the estimate is never below it, nothing is skipped.
    p = params_for(TAVRIN_CACHE_EASYCACHE);
    p.reuse_threshold = -1.0f;
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p, &denoiser, sigmas).easycache.reuse_threshold, 0.0f);
    // Without a denoiser EasyCache cannot place its window.
    LogCapture log;
    const tavrin_cache_params_t easy = params_for(TAVRIN_CACHE_EASYCACHE);
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &easy, nullptr, sigmas).kind, kCacheNone);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "EasyCache requested but could not be initialized for this run"));
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, nullptr, &denoiser, sigmas).kind, kCacheNone);
}

// Request values are range-checked: a bad value gets a warning and its default, never an
// exception or an allocation the request sized.
TEST(CacheInit, RequestValuesAreChecked) {
    DiscreteFlowDenoiser denoiser;
    const std::vector<float> sigmas = denoiser.get_sigmas(20, 0, DISCRETE_SCHEDULER, VERSION_FLUX, nullptr);
    struct Case {
        int m;
        float w;
        const char* mask;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {100000000, 0.4f, nullptr, "ignoring invalid spectrum_m 100000000 (0..16); using 3"},
        {-1, 0.4f, nullptr, "ignoring invalid spectrum_m -1"},
        {3, NAN, nullptr, "ignoring invalid spectrum_w nan; using 0.4"},
        {3, 0.4f, "1,2,x", "ignoring invalid scm_mask '1,2,x': entry 'x' is not a step index"},
        {3, 0.4f, "1,-2", "entry '-2' is not a step index"},
        {3, 0.4f, "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", "more entries than the run's 20 steps"},
    };
    for (const Case& c : cases) {
        tavrin_cache_params_t p = params_for(c.mask != nullptr ? TAVRIN_CACHE_CACHE_DIT : TAVRIN_CACHE_SPECTRUM);
        p.spectrum_m = c.m;
        p.spectrum_w = c.w;
        p.scm_mask = c.mask;
        LogCapture log;
        const SampleCacheRuntime rt = init_sample_cache_runtime(VERSION_FLUX, &p, &denoiser, sigmas);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.warning;
        EXPECT_EQ(rt.spectrum.m, 3);
        EXPECT_EQ(rt.spectrum.capacity, 6);
        EXPECT_EQ(rt.spectrum.w, 0.4f);
        EXPECT_TRUE(rt.cachedit.step_mask.empty());
    }
    tavrin_cache_params_t p = params_for(TAVRIN_CACHE_CACHE_DIT);
    p.scm_mask = "0, 3,7";
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p, &denoiser, sigmas).cachedit.step_mask,
              (std::vector<int>{0, 3, 7}));
    p = params_for(TAVRIN_CACHE_SPECTRUM);
    p.spectrum_m = 8;
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p, &denoiser, sigmas).spectrum.capacity, 9);
}

TEST(CacheSummary, Lines) {
    struct Case {
        int kind;
        int skipped;
        int spectrum_skipped;
        size_t steps;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {kCacheEasyCache, 5, 0, 20, {"EasyCache skipped 5/20 steps (1.33x estimated speedup)"}},
        {kCacheUCache, 0, 0, 20, {"UCache completed without skipping steps"}},
        {kCacheCacheDIT, 20, 0, 20, {"CacheDIT skipped 20/20 steps"}},
        {kCacheNone, 0, 9, 20, {"Spectrum skipped 9/20 steps (1.82x estimated speedup)"}},
        {kCacheNone, 0, 30, 20, {"Spectrum skipped 30 evaluations over 20 steps"}},
        {kCacheEasyCache, 3, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SampleCacheRuntime rt;
        rt.kind = c.kind;
        rt.easycache.skipped_steps = rt.ucache.skipped_steps = rt.cachedit.skipped_steps = c.skipped;
        rt.spectrum.skipped_steps = c.spectrum_skipped;
        rt.spectrum_enabled = c.spectrum_skipped > 0;
        LogCapture log;
        log_sample_cache_summary(rt, c.steps);
        ASSERT_EQ(log.records.size(), c.lines.size());
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, line)) << line;
        }
    }
}

// EasyCache learns the rate of output change per input change from two real passes, so the third
// in-window step is the first it can skip; a skipped step hands out input + the stored residual.
TEST(EasyCache, DecisionsOnScriptedDrift) {
    SampleCacheRuntime rt = scripted_runtime(TAVRIN_CACHE_EASYCACHE);
    const void* pos = kPositive;
    // Input drifts by 0.01 per step, output by 0.02 on a norm of 2.04: rate 2. A skipped step k adds
    // (k - 2) 0.01 x 2 / 2.04 (the change since the last real pass, step 2) to the estimate, which
    // passes 0.2 at step 8.
    std::vector<bool> skipped;
    for (int step = 1; step <= 8; ++step) {
        const tavrin::Tensor<float> input = filled(1.0f + 0.01f * step);
        const tavrin::Tensor<float> output = filled(2.0f + 0.02f * step);
        tavrin::Tensor<float> got;
        skipped.push_back(pass(rt, pos, step, input, output, &got));
        if (skipped.back()) {
            // The last real pass stored output - input.
            EXPECT_NEAR(got.values()[0], input.values()[0] + rt.easycache.prev_output[0] - rt.easycache.prev_input[0],
                        1e-6f);
        }
    }
    EXPECT_EQ(skipped, (std::vector<bool>{false, false, true, true, true, true, true, false}));
    EXPECT_EQ(rt.easycache.skipped_steps, 5);

    // A constant input never accumulates anything: no skip.
    SampleCacheRuntime still = scripted_runtime(TAVRIN_CACHE_EASYCACHE);
    for (int step = 1; step <= 6; ++step) {
        EXPECT_FALSE(pass(still, pos, step, filled(1.0f), filled(2.0f + step))) << step;
    }
    // A larger drift crosses the threshold 0.2 and is computed, which resets the estimate.
    SampleCacheRuntime fast = scripted_runtime(TAVRIN_CACHE_EASYCACHE);
    std::vector<bool> fast_skips;
    for (int step = 1; step <= 6; ++step) {
        fast_skips.push_back(pass(fast, pos, step, filled(1.0f + 0.15f * step), filled(2.0f + 0.3f * step)));
    }
    EXPECT_EQ(fast_skips, (std::vector<bool>{false, false, true, false, true, false}));
}

TEST(UCache, ProgressFactorDecayAndAbsoluteThreshold) {
    const void* pos = kPositive;
    // Two real passes teach the rate (0.5 output per input), then the third step decides.
    auto third_step_skips = [&](tavrin_cache_params_t p, int expected_steps, int computed_before) {
        SampleCacheRuntime rt = scripted_runtime(TAVRIN_CACHE_UCACHE, p);
        rt.ucache.expected_steps = expected_steps;
        pass(rt, pos, 1, filled(1.0f), filled(3.0f));
        pass(rt, pos, 2, filled(1.1f), filled(3.05f));
        rt.ucache.computed_steps = computed_before;
        const bool skip = pass(rt, pos, 3, filled(1.2f), filled(3.1f));
        return std::make_pair(skip, rt.ucache.accumulated_error);
    };
    // Relative error of step 3: 0.1 x 0.5 / sqrt(3.05 x 0.05 x 1.6) = 0.101.
    tavrin_cache_params_t p = params_for(TAVRIN_CACHE_UCACHE);
    p.reuse_threshold = 0.15f;
    EXPECT_TRUE(third_step_skips(p, 20, 10).first);  // progress 0.5: threshold 0.15
    EXPECT_FALSE(third_step_skips(p, 20, 3).first);  // progress 0.15: threshold halved
    p.reuse_threshold = 0.08f;
    EXPECT_TRUE(third_step_skips(p, 20, 17).first);  // progress 0.85: threshold x 1.5
    EXPECT_FALSE(third_step_skips(p, 20, 10).first);
    // Not relative: the raw 0.05 error against threshold x output norm (3.05).
    p.use_relative_threshold = false;
    p.reuse_threshold = 0.02f;
    EXPECT_TRUE(third_step_skips(p, 20, 10).first);
    p.reuse_threshold = 0.015f;
    EXPECT_FALSE(third_step_skips(p, 20, 10).first);
    // A computed decision resets the error unless reset_error_on_compute is off.
    p = params_for(TAVRIN_CACHE_UCACHE);
    p.reuse_threshold = 0.01f;
    EXPECT_EQ(third_step_skips(p, 20, 10).second, 0.0f);
    p.reset_error_on_compute = false;
    EXPECT_NEAR(third_step_skips(p, 20, 10).second, 0.1f, 0.005f);
}

TEST(CacheDIT, BlockSettingsScaleTheThreshold) {
    const void* pos = kPositive;
    struct Case {
        int fn;
        int bn;
        float change;  // relative input change at the second step
        bool skip;
    };
    const std::vector<Case> cases = {
        {8, 0, 0.07f, true},  {8, 0, 0.09f, false},   // 0.08
        {58, 0, 0.15f, true}, {58, 0, 0.17f, false},  // factor 2 (capped)
        {0, 20, 0.03f, true}, {0, 20, 0.05f, false},  // factor 0.5 (floored), Fn 0 leaves it
    };
    for (const Case& c : cases) {
        tavrin_cache_params_t p = params_for(TAVRIN_CACHE_DBCACHE);
        p.Fn_compute_blocks = c.fn;
        p.Bn_compute_blocks = c.bn;
        SampleCacheRuntime rt = scripted_runtime(TAVRIN_CACHE_DBCACHE, p);
        pass(rt, pos, 1, filled(1.0f), filled(2.0f));
        tavrin::Tensor<float> got;
        EXPECT_EQ(pass(rt, pos, 2, filled(1.0f + c.change), filled(9.0f), &got), c.skip)
            << "Fn " << c.fn << " Bn " << c.bn << " change " << c.change;
        if (c.skip) {
            EXPECT_NEAR(got.values()[0], 1.0f + c.change + 1.0f, 1e-6f);
        }
    }
}

// The other conditions of a skipped step reuse their own residual; without one (new, or dropped
// by invalidate_condition) their pass runs and is recorded. Non-positive steps are no-ops.
TEST(StepCacheDispatcher, ConditionsInvalidationAndNonPositiveSteps) {
    const void* pos = kPositive;
    const void* neg = kNegative;
    SampleCacheRuntime rt = scripted_runtime(TAVRIN_CACHE_DBCACHE);
    pass(rt, pos, 1, filled(1.0f), filled(2.0f));
    {
        SampleStepCacheDispatcher d(rt, 2, 0.5f);
        tavrin::Tensor<float> out;
        EXPECT_TRUE(d.before_condition(pos, filled(1.0f), &out));
        EXPECT_TRUE(d.is_step_skipped());
        EXPECT_FALSE(d.before_condition(neg, filled(1.0f), &out));  // no residual yet: the pass runs
        d.after_condition(neg, filled(1.0f), filled(5.0f));
    }
    {
        SampleStepCacheDispatcher d(rt, 3, 0.5f);
        tavrin::Tensor<float> out;
        EXPECT_TRUE(d.before_condition(pos, filled(1.0f), &out));
        EXPECT_TRUE(d.before_condition(neg, filled(1.5f), &out));
        EXPECT_EQ(out.values()[0], 5.5f);
        d.invalidate_condition(neg);
    }
    {
        SampleStepCacheDispatcher d(rt, 4, 0.5f);
        tavrin::Tensor<float> out;
        EXPECT_TRUE(d.before_condition(pos, filled(1.0f), &out));
        EXPECT_FALSE(d.before_condition(neg, filled(1.0f), &out));
    }
    for (const int step : {0, -5}) {
        SampleStepCacheDispatcher d(rt, step, 0.5f);
        tavrin::Tensor<float> out;
        EXPECT_FALSE(d.before_condition(pos, filled(1.0f), &out));
        EXPECT_FALSE(d.is_step_skipped());
        const bool had_entry = rt.cachedit.entries.count(pos) > 0;
        d.after_condition(pos, filled(7.0f), filled(7.0f));
        if (had_entry) {
            EXPECT_EQ(rt.cachedit.entries.at(pos).input[0], 1.0f) << "a non-positive step records nothing";
        } else {
            EXPECT_EQ(rt.cachedit.entries.count(pos), 0u);
        }
        d.invalidate_condition(pos);
        EXPECT_EQ(rt.cachedit.entries.count(pos), 0u);
    }
    // Spectrum never reports a skipped step to the dispatcher.
    SampleCacheRuntime spectrum = scripted_runtime(TAVRIN_CACHE_SPECTRUM);
    EXPECT_FALSE(SampleStepCacheDispatcher(spectrum, 5, 0.5f).is_step_skipped());
}

// The default schedule over 20 evaluations: 0-3 computed, then forecasts 4, 6, 8, 9, 11, 12,
// 14, 15, 16 as the window widens, 17 computed, 18 and 19 computed after the stop.
TEST(Spectrum, DefaultPatternAndForecastAlgebra) {
    tavrin_cache_params_t p = params_for(TAVRIN_CACHE_SPECTRUM);
    SpectrumState s = make_spectrum_state(p, 21);
    EXPECT_EQ(s.stop_step, 18);
    std::vector<int> forecast;
    tavrin::Tensor<float> denoised({3});
    for (int e = 0; e < 20; ++e) {
        if (spectrum_should_forecast(s)) {
            ASSERT_TRUE(spectrum_forecast(s, &denoised));
            forecast.push_back(e);
        } else {
            spectrum_record_step(s, filled(static_cast<float>(e), 3));
        }
    }
    EXPECT_EQ(forecast, (std::vector<int>{4, 6, 8, 9, 11, 12, 14, 15, 16}));
    EXPECT_EQ(s.skipped_steps, 9);
    EXPECT_LE(static_cast<int>(s.history.size()), s.capacity);

    // w 0: the forecast is exactly N + 0.5 (N - P).
    p.spectrum_w = 0.0f;
    SpectrumState two = make_spectrum_state(p, 21);
    spectrum_record_step(two, tavrin::Tensor<float>({2}, {1.0f, -2.0f}));
    spectrum_record_step(two, tavrin::Tensor<float>({2}, {3.0f, 0.5f}));
    tavrin::Tensor<float> out({2});
    ASSERT_TRUE(spectrum_forecast(two, &out));
    EXPECT_EQ(out.values(), (std::vector<float>{4.0f, 1.75f}));
    EXPECT_EQ(two.step_counter, 3);
    EXPECT_EQ(two.since_compute, 1);

    // w 1 and a vanishing ridge: the least-squares fit of a cubic in the position is exact.
    p.spectrum_w = 1.0f;
    p.spectrum_lam = 1e-6f;
    SpectrumState fit = make_spectrum_state(p, 51);
    auto cubic = [](float x) { return 0.5f - x + 0.25f * x * x * x; };
    for (int u = 0; u < 6; ++u) {
        const float x = 2.0f * (static_cast<float>(u) / 50.0f) - 1.0f;
        spectrum_record_step(fit, filled(cubic(x), 1));
    }
    tavrin::Tensor<float> predicted({1});
    ASSERT_TRUE(spectrum_forecast(fit, &predicted));
    EXPECT_NEAR(predicted.values()[0], cubic(2.0f * (6.0f / 50.0f) - 1.0f), 2e-3f);

    // Without a ridge and with fewer entries than basis functions, the jitter makes it solvable;
    // a negative ridge cannot be factorised: no forecast, nothing written.
    p.spectrum_lam = 0.0f;
    SpectrumState jitter = make_spectrum_state(p, 21);
    spectrum_record_step(jitter, filled(1.0f, 1));
    spectrum_record_step(jitter, filled(2.0f, 1));
    EXPECT_TRUE(spectrum_forecast(jitter, &predicted));
    EXPECT_TRUE(std::isfinite(predicted.values()[0]));
    p.spectrum_lam = -10.0f;
    SpectrumState negative = make_spectrum_state(p, 21);
    spectrum_record_step(negative, filled(1.0f, 1));
    spectrum_record_step(negative, filled(2.0f, 1));
    predicted.values()[0] = 42.0f;
    LogCapture log;
    EXPECT_FALSE(spectrum_forecast(negative, &predicted));
    EXPECT_EQ(predicted.values()[0], 42.0f);
    EXPECT_EQ(negative.step_counter, 2);

    // Stop 0 means no stop; window 1 with no flex never reaches 2: nothing is forecast.
    p = params_for(TAVRIN_CACHE_SPECTRUM);
    p.spectrum_stop_percent = 0.0f;
    EXPECT_EQ(make_spectrum_state(p, 21).stop_step, 0);
    p.spectrum_window_size = 1;
    p.spectrum_flex_window = 0.0f;
    SpectrumState never = make_spectrum_state(p, 21);
    for (int e = 0; e < 20; ++e) {
        EXPECT_FALSE(spectrum_should_forecast(never)) << e;
        spectrum_record_step(never, filled(1.0f, 1));
    }
}

TEST(Spectrum, CholeskySolve) {
    // L = [[2, 0, 0], [1, 3, 0], [-1, 0.5, 1]]; (L L^T) x = b with x = (1, -2, 0.5).
    const float l[9] = {2, 0, 0, 1, 3, 0, -1, 0.5f, 1};
    const double x[3] = {1, -2, 0.5};
    float b[3];
    for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (int c = 0; c < 3; ++c) {
            double a = 0;
            for (int k = 0; k < 3; ++k) {
                a += static_cast<double>(l[r * 3 + k]) * l[c * 3 + k];
            }
            sum += a * x[c];
        }
        b[r] = static_cast<float>(sum);
    }
    float got[3];
    spectrum_solve(l, b, got, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got[k], x[k], 1e-5);
    }
    spectrum_solve(l, b, got, 0);
}

// Whole runs on the analytic problem (CFG 3 over two Gaussian conditions, 20 Euler steps): every
// mode saves model passes and stays close to the uncached result.
TEST(CachedRuns, SaveModelPassesWithinAStatedError) {
    struct Case {
        tavrin_cache_mode_t mode;
        bool flow;  // DiT (flow) or UNet (VE) model
        double tolerance;
    };
    const std::vector<Case> cases = {
        {TAVRIN_CACHE_EASYCACHE, true, 0.03}, {TAVRIN_CACHE_UCACHE, false, 0.10},
        {TAVRIN_CACHE_DBCACHE, true, 0.01},   {TAVRIN_CACHE_TAYLORSEER, true, 0.01},
        {TAVRIN_CACHE_CACHE_DIT, true, 0.01}, {TAVRIN_CACHE_SPECTRUM, true, 0.10},
        {TAVRIN_CACHE_SPECTRUM, false, 0.15},
    };
    for (const Case& c : cases) {
        const CachedRun plain = run_with_cache(params_for(TAVRIN_CACHE_DISABLED), c.flow, 20);
        const CachedRun cached = run_with_cache(params_for(c.mode), c.flow, 20);
        ASSERT_FALSE(cached.result.empty());
        EXPECT_EQ(plain.model_passes, 40);
        EXPECT_LT(cached.model_passes, plain.model_passes) << c.mode;
        EXPECT_LT(relative_error(cached.result, plain.result), c.tolerance) << c.mode << (c.flow ? " flow" : " VE");
    }
}

// The skip-layer pass never enters the step cache: on steps inside the SLG window the positive
// residual stays the positive pass's own, the SLG term is applied, and on steps the cache skips no
// skip-layer pass runs.
TEST(CachedRuns, SkipLayerPassBypassesTheCache) {
    const std::unique_ptr<Denoiser> denoiser = make_cache_test_denoiser(true);
    GaussianProblem positive;
    positive.s = 0.5;
    positive.flow = true;
    const int kCondition = 0;
    tavrin_cache_params_t p = params_for(TAVRIN_CACHE_DBCACHE);
    p.residual_diff_threshold = 1e6f;  // every step after the first in the window is skipped
    const std::vector<float> sigmas = denoiser->get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_FLUX, nullptr);
    SampleCacheRuntime rt = init_sample_cache_runtime(VERSION_FLUX, &p, denoiser.get(), sigmas);
    const tavrin::guidance::ClassifierFreeGuidance cfg(1.0f, 1.0f);
    const tavrin::guidance::SkipLayerGuidance slg({3}, 2.0f, 0.0f, 1.0f);  // every positive step
    int skip_layer_passes = 0;
    GuidedDenoiseSetup setup;
    setup.denoiser = denoiser.get();
    setup.model = [&](GuidanceCondition, const tavrin::Tensor<float>& input, float sigma, int,
                      const std::vector<int>* layers) {
        tavrin::Tensor<float> out = positive.model_output(*denoiser, input, sigma);
        if (layers != nullptr) {
            ++skip_layer_passes;
            out *= 0.5f;  // a weaker network without those layers
        }
        return out;
    };
    setup.positive_key = &kCondition;
    setup.guider = &cfg;
    setup.skip_layer = &slg;
    setup.txt_cfg = 1.0f;
    setup.total_steps = sigmas.size();
    setup.cache = &rt;
    GuidedDenoiser guided(setup);
    const tavrin::Tensor<float> x({4}, {0.5f, -1.0f, 0.25f, 2.0f});
    int computed_in_window = 0;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i];
        const int before = skip_layer_passes;
        const auto out = guided.evaluate(x, sigma, static_cast<int>(i + 1));
        ASSERT_FALSE(out.denoised.empty());
        const bool in_window = rt.cachedit.step_in_window;
        const bool skipped = rt.cachedit.skip_current_step;
        EXPECT_EQ(skip_layer_passes - before, skipped ? 0 : 1) << "step " << i + 1;
        if (!skipped) {
            // Positive output c, skip-layer output c/2: denoised = x - sigma (c + 2 (c - c/2)).
            const tavrin::Tensor<float> c = positive.model_output(*denoiser, x, sigma);
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(out.denoised.values()[k], x.values()[k] - sigma * 2.0f * c.values()[k], 1e-5f);
            }
            if (in_window) {
                ++computed_in_window;
                const auto& entry = rt.cachedit.entries.at(&kCondition);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_NEAR(entry.residual[k], c.values()[k] - x.values()[k], 1e-6f);
                }
            }
        }
    }
    EXPECT_EQ(computed_in_window, 1);
    EXPECT_GT(rt.cachedit.skipped_steps, 0);
}

// Passes guidance does not need are not run and drop their residuals; a cancelled run answers
// with an empty record; CFG++ methods receive the unconditional prediction.
TEST(CachedRuns, PassesGuidanceNeeds) {
    const std::unique_ptr<Denoiser> denoiser = make_cache_test_denoiser(false);
    GaussianProblem positive;
    positive.s = 0.5;
    GaussianProblem negative = positive;
    negative.m = -0.3;
    std::vector<GuidanceCondition> passes;
    const tavrin::guidance::ClassifierFreeGuidance cfg(1.0f, 1.0f);
    bool cancel = false;
    GuidedDenoiseSetup setup;
    setup.denoiser = denoiser.get();
    setup.model = [&](GuidanceCondition c, const tavrin::Tensor<float>& input, float sigma, int,
                      const std::vector<int>*) {
        passes.push_back(c);
        return (c == GuidanceCondition::Negative ? negative : positive).model_output(*denoiser, input, sigma);
    };
    const int keys[3] = {};
    setup.positive_key = &keys[0];
    setup.negative_key = &keys[1];
    setup.image_key = &keys[2];
    setup.guider = &cfg;
    setup.txt_cfg = 1.0f;
    setup.img_cfg = 1.0f;
    setup.guidance_schedule = {1.0f, 4.0f};
    setup.total_steps = 3;
    setup.cancelled = [&] { return cancel; };
    GuidedDenoiser guided(setup);
    const tavrin::Tensor<float> x({2}, {1.0f, -1.0f});
    guided.evaluate(x, 2.0f, 1);  // scale 1, image scale 1: the positive output is the result
    EXPECT_EQ(passes, (std::vector<GuidanceCondition>{GuidanceCondition::Positive}));
    passes.clear();
    const auto out = guided.evaluate(x, 2.0f, 2);  // scale 4: negative needed, image (g = 1) not
    EXPECT_EQ(passes, (std::vector<GuidanceCondition>{GuidanceCondition::Positive, GuidanceCondition::Negative}));
    const float c = static_cast<float>(positive.denoise_factor(2.0)) * 1.0f;
    const float u = static_cast<float>(negative.m + negative.denoise_factor(2.0) * (1.0 - negative.m));
    EXPECT_NEAR(out.denoised.values()[0], u + 4.0f * (c - u), 1e-5f);
    cancel = true;
    LogCapture log;
    EXPECT_TRUE(guided.evaluate(x, 2.0f, 2).denoised.empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "cancelling generation"));
}
