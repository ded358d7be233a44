// Step caches: skip diffusion-model passes whose output can be predicted as the pass's input plus
// the residual (output - input) stored at the same condition's last real pass.
//   EasyCache (DiT models)   accumulates input change x learned rate / output size over skipped
//                            steps and skips while it stays under the threshold (0.2).
//   UCache (UNet models)     the same with a decaying, relative, progress-dependent threshold
//                            and a penalty for consecutive skips (threshold 1.0).
//   CacheDIT (DiT models)    modes "dbcache", "taylorseer", "cache-dit": skips while the input's
//                            relative change since the last real pass is under 0.08 (adjusted by
//                            the Fn/Bn block settings).
//   Spectrum (UNet and DiT)  forecasts whole evaluations (spectrum.h); the runtime only holds it.
// Each method decides once per step at the reference condition (the first one to reach it inside
// its window of noise levels, in practice the positive condition); the other conditions of a
// skipped step reuse their own residuals. Evaluations with a non-positive step number (the first
// evaluation of a two-evaluation step) neither decide nor record.
//
// One SampleCacheRuntime lives for one sampling run; a SampleStepCacheDispatcher is made per
// denoiser evaluation. Everything runs on the generation thread; no locks.
#pragma once

#include <cfloat>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "core/tensor/tensor.h"
#include "model_version/model_version.h"
#include "runtime/denoiser.h"
#include "runtime/spectrum.h"
#include "tavrin.h"

namespace tavrin_sample {

using ResidualStore = std::unordered_map<const void*, std::vector<float>>;

struct EasyCacheState {
    bool enabled = false;
    float reuse_threshold = 0.2f;
    float start_percent = 0.15f;
    float end_percent = 0.95f;
    Denoiser* denoiser = nullptr;  // not owned
    float start_sigma = FLT_MAX;
    float end_sigma = 0.0f;
    bool initialized = false;
    bool need_reference = true;
    bool skip_current_step = false;
    bool step_in_window = false;
    const void* reference_condition = nullptr;
    ResidualStore residuals;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float output_norm = 0.0f;
    bool have_prev_input = false;
    bool have_prev_output = false;
    bool output_norm_valid = false;
    bool rate_valid = false;
    float rate = 0.0f;
    float accumulated_error = 0.0f;
    float input_change = 0.0f;
    bool input_change_valid = false;
    int skipped_steps = 0;
    int current_step_index = -1;
};

struct UCacheState : EasyCacheState {
    UCacheState() { reuse_threshold = 1.0f; }
    float error_decay_rate = 1.0f;
    bool use_relative_threshold = true;
    bool adaptive_threshold = true;
    float early_step_factor = 0.5f;
    float late_step_factor = 1.5f;
    float smoothed_change_factor = 1.6f;
    bool reset_error_on_compute = true;
    float smoothed_output_change = 0.0f;
    bool smoothed_valid = false;
    int computed_steps = 0;
    int expected_steps = 0;
    int consecutive_skips = 0;
};

struct CacheDITEntry {
    std::vector<float> residual;
    std::vector<float> input;
    std::vector<float> output;
    bool valid = false;
};

struct CacheDITState {
    bool residual_rule = false;
    int Fn_compute_blocks = 8;
    int Bn_compute_blocks = 0;
    float residual_diff_threshold = 0.08f;
    int max_warmup_steps = 8;
    int max_cached_steps = -1;
    int max_continuous_cached_steps = -1;
    std::vector<int> step_mask;
    bool scm_policy_dynamic = true;
    bool taylor_record = false;
    int taylorseer_n_derivatives = 1;
    int taylorseer_skip_interval = 1;
    bool initialized = false;
    int current_step_index = -1;
    bool step_in_window = false;
    bool skip_current_step = false;
    bool need_reference = true;
    int skipped_steps = 0;
    const void* reference_condition = nullptr;
    std::unordered_map<const void*, CacheDITEntry> entries;
    float start_sigma = FLT_MAX;
    float end_sigma = 0.0f;
};

enum SampleCacheKind { kCacheNone = 0, kCacheEasyCache = 1, kCacheUCache = 2, kCacheCacheDIT = 3 };

struct SampleCacheRuntime {
    int kind = kCacheNone;
    EasyCacheState easycache;
    UCacheState ucache;
    CacheDITState cachedit;
    SpectrumState spectrum;
    bool spectrum_enabled = false;

    bool easycache_enabled() const { return kind == kCacheEasyCache; }
    bool ucache_enabled() const { return kind == kCacheUCache; }
    bool cachedit_enabled() const { return kind == kCacheCacheDIT; }
};

// The run's cache from the request's settings; a disabled one (with a warning naming the reason)
// when the mode does not fit the model type, the percent range is invalid or there is no denoiser
// to place the window. A null `params` gives a disabled runtime.
SampleCacheRuntime init_sample_cache_runtime(TavrinVersion version, const tavrin_cache_params_t* params,
                                             Denoiser* denoiser, const std::vector<float>& sigmas);

class SampleStepCacheDispatcher {
public:
    // step as the sampler passes it; a non-positive step makes every call a no-op that answers
    // "compute" (invalidate_condition still removes entries).
    SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma);

    // True when the pass is not needed: *output then holds input + the condition's residual.
    bool before_condition(const void* cond, const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output);
    // Records a real pass.
    void after_condition(const void* cond, const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& output);
    // Drops a condition's stored residual (a pass guidance did not need at this evaluation).
    void invalidate_condition(const void* cond);
    // The active method decided to skip this (positive) step.
    bool is_step_skipped() const;

private:
    SampleCacheRuntime& runtime_;
    int step_;
    float sigma_;
    int step_index_;
};

// "EasyCache skipped 5/20 steps (1.33x estimated speedup)" and the like, at info level.
void log_sample_cache_summary(const SampleCacheRuntime& runtime, size_t steps);

// The method rules (sample-cache-methods.cpp), called by the dispatcher for the active kind.
void begin_step(EasyCacheState& s, int step_index, float sigma);
bool easycache_before(EasyCacheState& s, int step_index, float sigma, const void* cond,
                      const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output);
void easycache_after(EasyCacheState& s, int step_index, float sigma, const void* cond,
                     const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& output);
bool ucache_before(UCacheState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                   tavrin::Tensor<float>* output);
void ucache_after(UCacheState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                  const tavrin::Tensor<float>& output);
void begin_step(CacheDITState& s, int step_index, float sigma);
bool cachedit_before(CacheDITState& s, int step_index, float sigma, const void* cond,
                     const tavrin::Tensor<float>& input, tavrin::Tensor<float>* output);
void cachedit_after(CacheDITState& s, int step_index, float sigma, const void* cond, const tavrin::Tensor<float>& input,
                    const tavrin::Tensor<float>& output);

}  // namespace tavrin_sample
