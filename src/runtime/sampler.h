// The sampler: walks a descending sigma schedule from a noisy latent to a clean one with one of
// the 21 sample methods, calling the engine's per-step callback for every model evaluation.
//
// Callback contract: denoise(x, sigma, step) with 1-based step numbers; a method that evaluates
// the model twice within step i passes -(i+1) with the first evaluation and i+1 with the last.
// An empty `denoised` in the returned record (cancellation, a failed model call) ends the run
// with an empty result; the CFG++ methods also need `uncond_denoised`.
//
// The sampler knows nothing about models: it does element-wise arithmetic on host tensors and
// draws noise from one NoiseSampler per run (IID, or the Brownian tree for dpm++2m_sde_bt or on
// request). It runs on the calling generation thread; element-wise work fans out through
// tavrin::parallel_for. Request texts never make it throw: settings that do not parse are skipped
// with a warning, and settings that cannot be honoured end the run with an empty result and an
// error in the log.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "runtime/denoiser.h"
#include "runtime/guidance.h"
#include "tavrin.h"

using DenoiseCallback =
    std::function<tavrin::guidance::GuiderOutput(const tavrin::Tensor<float>& x, float sigma, int step)>;

// The final latent, or an empty tensor when the run failed or was cancelled (or `method` is not
// a sample method). `eta` arrives resolved by the request layer.
// extra_sample_args: the request's "key=value" text (',' or ';' separated, null allowed).
// With a denoiser that has interleaved schedules (SefiFlowDenoiser) the method, sigmas, eta and
// arguments are ignored: the denoiser's own lead/lag schedules are walked.
tavrin::Tensor<float> run_sample_method(sample_method_t method, const DenoiseCallback& denoise, tavrin::Tensor<float> x,
                                        std::vector<float> sigmas, std::shared_ptr<RNG> rng, bool is_flow,
                                        const char* extra_sample_args, float eta, std::shared_ptr<Denoiser> denoiser);
