/*
 * Turns step counts into sigma schedules, maps between sigma and network timesteps, and mixes
 * noise into latents for the CompVis and flow-matching families. The base get_sigmas builds a
 * scheduler object and passes it the sigma range and mapping through virtual calls, so a subclass
 * can change the schedule just by overriding those; several subclasses compute the list themselves
 * instead. The results depend on state set beforehand: the CompVis lookups read tables filled by
 * refresh_compvis_denoiser_sigmas, and the flow mappings read the shift that set_flow_shift
 * stores. Both therefore have to run before a schedule is requested.
 */
#include "runtime/denoiser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/tensor/tensor_arith.h"
#include "ggml.h"
#include "runtime/schedulers.h"

using tavrin::Tensor;

namespace {

// Compares element counts, not shapes, so differently shaped tensors of equal size pass. The
// callers index both buffers with the same i over the latent's count, and a shorter noise buffer
// would be read past its end.
void require_same_numel(const Tensor<float>& noise, const Tensor<float>& latent) {
    if (noise.numel() != latent.numel()) {
        tavrin::throw_tensor_error("noise_scaling requires noise.numel() == latent.numel(): noise_shape=" +
                                   tavrin::shape_to_string(noise.shape()) +
                                   ", latent_shape=" + tavrin::shape_to_string(latent.shape()));
    }
}

// out[i] = fn(i) over the latent's shape, on the thread pool.
template <typename Fn>
Tensor<float> map_elements(const tavrin::Shape& shape, Fn&& fn) {
    Tensor<float> out(shape);
    float* o = out.data();
    // Elements may be computed in any order and at the same time, so fn must depend on i alone and
    // write nothing shared.
    tavrin::tensor_for_each(
        out.numel(), [o, &fn](int64_t i) { o[i] = fn(i); }, tavrin::kElementwiseGrain);
    return out;
}

// x in [0, 1]; NaN becomes 0.
float clamp_unit(float x) {
    // A comparison with NaN is false, which sends NaN to the 0 branch; std::clamp would let it
    // through to the integer casts in the SeFi schedule, where converting NaN is undefined.
    return x > 0.0f ? std::min(x, 1.0f) : 0.0f;
}

}  // namespace

// ---- Denoiser::get_sigmas ------------------------------------------------------------------------

std::vector<float> Denoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                        const char* scheduler_args) {
    std::unique_ptr<SigmaScheduler> sched;
    // A scheduler value without a case here ends in the default branch and gets the discrete
    // schedule rather than an error.
    switch (static_cast<int>(scheduler)) {
        case DISCRETE_SCHEDULER:
            LOG_INFO("get_sigmas with discrete scheduler");
            sched = std::make_unique<DiscreteScheduler>();
            break;
        case KARRAS_SCHEDULER:
            LOG_INFO("get_sigmas with Karras scheduler");
            sched = std::make_unique<KarrasScheduler>();
            break;
        case EXPONENTIAL_SCHEDULER:
            LOG_INFO("get_sigmas exponential scheduler");
            sched = std::make_unique<ExponentialScheduler>();
            break;
        case AYS_SCHEDULER:
            LOG_INFO("get_sigmas with Align-Your-Steps scheduler");
            sched = std::make_unique<AYSScheduler>(version);
            break;
        case GITS_SCHEDULER:
            LOG_INFO("get_sigmas with GITS scheduler");
            sched = std::make_unique<GITSScheduler>();
            break;
        case SGM_UNIFORM_SCHEDULER:
            LOG_INFO("get_sigmas with SGM Uniform scheduler");
            sched = std::make_unique<SGMUniformScheduler>();
            break;
        case SIMPLE_SCHEDULER:
            LOG_INFO("get_sigmas with Simple scheduler");
            sched = std::make_unique<SimpleScheduler>();
            break;
        case SMOOTHSTEP_SCHEDULER:
            LOG_INFO("get_sigmas with SmoothStep scheduler");
            sched = std::make_unique<SmoothStepScheduler>();
            break;
        case KL_OPTIMAL_SCHEDULER:
            LOG_INFO("get_sigmas with KL Optimal scheduler");
            sched = std::make_unique<KLOptimalScheduler>();
            break;
        case LCM_SCHEDULER:
            LOG_INFO("get_sigmas with LCM scheduler");
            sched = std::make_unique<LCMScheduler>();
            break;
        case BONG_TANGENT_SCHEDULER:
            LOG_INFO("get_sigmas with bong_tangent scheduler");
            sched = std::make_unique<BongTangentScheduler>();
            break;
        case LTX2_SCHEDULER: {
            LOG_INFO("get_sigmas with LTX2 scheduler");
            auto s = std::make_unique<LTX2Scheduler>();
            // A token count below 1 counts as unknown and is replaced by 4096.
            s->tokens = image_seq_len < 1 ? 4096 : image_seq_len;
            s->parse_args(scheduler_args);
            sched = std::move(s);
            break;
        }
        case LOGIT_NORMAL_SCHEDULER: {
            LOG_INFO("get_sigmas with Logit-Normal scheduler");
            auto s = std::make_unique<LogitNormalScheduler>();
            s->parse_args(image_seq_len, scheduler_args);
            sched = std::move(s);
            break;
        }
        case FLUX2_SCHEDULER:
            LOG_INFO("get_sigmas with Flux2 scheduler");
            sched = std::make_unique<Flux2Scheduler>(image_seq_len);
            break;
        case FLUX_SCHEDULER: {
            LOG_INFO("get_sigmas with Flux scheduler");
            auto s = std::make_unique<FluxScheduler>();
            s->image_seq_len = image_seq_len;
            // The model version's defaults go in before parse_args; in the reverse order they
            // would overwrite whatever the request's arguments had set.
            const FluxShiftDefaults& defaults = version_traits(version).sampling.flux_shift;
            s->max_seq_len = defaults.max_seq_len;
            s->max_shift = defaults.max_shift;
            s->shift_terminal = defaults.shift_terminal;
            s->parse_args(scheduler_args);
            sched = std::move(s);
            break;
        }
        case BETA_SCHEDULER: {
            LOG_INFO("get_sigmas with Beta scheduler");
            auto s = std::make_unique<BetaScheduler>();
            s->parse_args(scheduler_args);
            LOG_VERBOSE("Beta scheduler: alpha=%.4f, beta=%.4f", s->alpha, s->beta);
            sched = std::move(s);
            break;
        }
        case LLADA_IMAGE_SCHEDULER: {
            LOG_INFO("get_sigmas with LLaDA-Image scheduler");
            auto s = std::make_unique<LLaDAImageScheduler>();
            s->parse_args(scheduler_args);
            sched = std::move(s);
            break;
        }
        default:
            LOG_INFO("get_sigmas with discrete scheduler (default)");
            sched = std::make_unique<DiscreteScheduler>();
            break;
    }
    const float lo = sigma_min();
    const float hi = sigma_max();
    // The call dispatches to the subclass's mapping. The lambda holds a bare this pointer, which
    // is enough because the scheduler is destroyed when this function returns.
    const TToSigmaFn t_to_sigma_fn = [this](float t) { return t_to_sigma(t); };
    return sched->get_sigmas(n, lo, hi, t_to_sigma_fn);
}

// ---- CompVis family ------------------------------------------------------------------------------

void CompVisDenoiser::set_alphas_cumprod(const float* alphas_cumprod) {
    for (int i = 0; i < kTimesteps; ++i) {
        const float a = alphas_cumprod[i];
        // Needs a strictly between 0 and 1: a = 1 gives sigma 0 with a logarithm of minus
        // infinity, and a = 0 divides by zero. For example, a = 0.5 gives sigma 1 and logarithm 0.
        // Falling inputs give the ascending order that sigma_to_t relies on.
        sigmas[i] = std::sqrt((1.0f - a) / a);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

float CompVisDenoiser::sigma_to_t(float sigma) const {
    const float ls = std::log(sigma);
    int count = 0;
    for (int i = 0; i < kTimesteps; ++i) {
        if (ls - log_sigmas[i] >= 0.0f) {
            ++count;
        }
    }
    // Capping low at kTimesteps - 2 keeps high inside the table when sigma is at or above the last
    // entry; the clamp of w then pins results outside the table to its ends.
    const int low = std::min(std::max(count - 1, 0), kTimesteps - 2);
    const int high = low + 1;
    float w = (log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[high]);
    w = std::clamp(w, 0.0f, 1.0f);
    return (1.0f - w) * static_cast<float>(low) + w * static_cast<float>(high);
}

float CompVisDenoiser::t_to_sigma(float t) const {
    // std::clamp passes NaN through, and converting NaN to int for the table index is undefined,
    // so it goes back to the caller unchanged.
    if (std::isnan(t)) {
        return t;
    }
    t = std::clamp(t, 0.0f, static_cast<float>(kTimesteps - 1));
    const int low = static_cast<int>(std::floor(t));
    const int high = static_cast<int>(std::ceil(t));
    const float w = t - static_cast<float>(low);
    // Blending logarithms gives a geometric mean: t = 2.5 yields the square root of sigmas[2] *
    // sigmas[3]. For a whole t, low equals high and w is 0, which picks that single entry.
    return std::exp((1.0f - w) * log_sigmas[low] + w * log_sigmas[high]);
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) const {
    // The output is taken as the noise, so the clean estimate is x - sigma * output, and c_in
    // brings the noisy input back to about unit variance. With sigma_data 1, sigma 0.75 gives {1,
    // -0.75, 0.8}.
    return {1.0f, -sigma, 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data)};
}

Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const Tensor<float>& noise,
                                             const Tensor<float>& latent) const {
    require_same_numel(noise, latent);
    const float* x = latent.data();
    const float* e = noise.data();
    return map_elements(latent.shape(), [=](int64_t i) { return x[i] + e[i] * sigma; });
}

// noise_scaling adds noise to the latent with a factor of 1, so there is no scale to undo and the
// latent comes back unchanged.
Tensor<float> CompVisDenoiser::inverse_noise_scaling(float, const Tensor<float>& latent) const {
    return latent;
}

// Unlike the eps variant, c_skip shrinks as sigma grows, so the estimate leans on the network at
// high noise. With sigma_data 1, sigma 0.75 gives denom 1.5625 and {0.64, -0.6, 0.8}; sigma 0
// gives {1, 0, 1}.
std::vector<float> CompVisVDenoiser::get_scalings(float sigma) const {
    const float sd2 = sigma_data * sigma_data;
    const float denom = sigma * sigma + sd2;
    return {sd2 / denom, -sigma * sigma_data / std::sqrt(denom), 1.0f / std::sqrt(denom)};
}

float EDMVDenoiser::sigma_to_t(float sigma) const {
    return 0.25f * std::log(sigma);
}

// The two mappings use different scales of t: t = 1000 gives exp(4), about 54.6, while sigma_to_t
// of that sigma gives 1. Feeding the result of one into the other does not round-trip.
float EDMVDenoiser::t_to_sigma(float t) const {
    return std::exp(t * 4.0f / 1000.0f);
}

// ---- flow matching -------------------------------------------------------------------------------

float DiscreteFlowDenoiser::t_to_sigma(float t) const {
    // The + 1 makes t = 999 land on u = 1, which stays at sigma 1 under any positive shift. With
    // shift 3, t = 499 gives u = 0.5 and sigma 1.5 / 2 = 0.75.
    const float u = (t + 1.0f) / 1000.0f;
    return shift == 1.0f ? u : shifted_time(shift, u);
}

Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const Tensor<float>& noise,
                                                  const Tensor<float>& latent) const {
    require_same_numel(noise, latent);
    const float* x = latent.data();
    const float* e = noise.data();
    const float keep = 1.0f - sigma;
    return map_elements(latent.shape(), [=](int64_t i) { return keep * x[i] + sigma * e[i]; });
}

Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const Tensor<float>& latent) const {
    // Written as a negated comparison so that NaN also takes this branch, and sigma 1 never
    // reaches the division by zero below. At sigma 0.75 the latent is multiplied by 4.
    if (!(sigma < 1.0f)) {
        return latent;
    }
    Tensor<float> out = latent;
    out *= 1.0f / (1.0f - sigma);
    return out;
}

float FluxFlowDenoiser::t_to_sigma(float t) const {
    const float u = (t + 1.0f) / 1000.0f;
    // Exponentiating first turns the shift into a positive factor, which is why zero and negative
    // shifts are usable here: shift 0 means a factor of 1.
    return exp_shifted_time(std::exp(shift), u);
}

float Flux3FlowDenoiser::t_to_sigma(float t) const {
    return shifted_time(shift, (t + 1.0f) / 1000.0f);
}

// Gives n + 1 values for the discrete scheduler without consulting the sigma range: shift 3 and n
// = 2 give 1, 0.75, 0. At i = n the quotient is exactly 1, so the list ends at exactly 0. Other
// schedulers go through the base class and this class's t_to_sigma.
std::vector<float> Flux3FlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler,
                                                 TavrinVersion version, const char* scheduler_args) {
    if (scheduler != DISCRETE_SCHEDULER) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, scheduler_args);
    }
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    out.reserve(static_cast<size_t>(n) + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float u = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        out.push_back(shifted_time(shift, u));
    }
    return out;
}

// Refills the four member lists in step, so index k means the same step in each, and returns a
// copy of lag_sigmas. interleaved_schedule points at this same object, so another call replaces
// what a holder of that pointer sees.
std::vector<float> SefiFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, TavrinVersion,
                                                const char* scheduler_args) {
    lead_sigmas.clear();
    lag_sigmas.clear();
    lead_timesteps.clear();
    lag_timesteps.clear();
    // Each request starts from the defaults: its arguments must not leak into the next request.
    alpha = kDefaultAlpha;
    delta_t = kDefaultDeltaT;
    // An alpha of 0 or less is no time shift: the schedule would stay at 1.
    read_scheduler_args(scheduler_args, "sefi",
                        {{"sefi_alpha", &alpha, FloatArgRange::positive}, {"sefi_delta_t", &delta_t}});
    const size_t count = static_cast<size_t>(n) + 1;
    lead_sigmas.reserve(count);
    lag_sigmas.reserve(count);
    lead_timesteps.reserve(count);
    lag_timesteps.reserve(count);
    for (uint32_t i = 0; i <= n; ++i) {
        // n = 0 still yields one entry and avoids dividing 0 by 0.
        const float d = n == 0 ? 0.0f : static_cast<float>(i) / static_cast<float>(n);
        const float u = alpha == 1.0f ? d : shifted_time(alpha, d);
        // Time is stretched to run to 1 + delta_t, so the lag schedule, which stays delta_t
        // behind, still reaches its end on the last step while the lead schedule is held at its
        // own end by the clamp.
        const float b = u * (delta_t + 1.0f);
        // With the defaults and n = 2, the middle step has b = 0.55, so g = 549 and e = 449,
        // giving lead 451 and lag 551: the lead is already at lower noise. The first step gives
        // 1000 for both and the last gives 1, so neither list reaches sigma 0.
        const int g = static_cast<int>(std::trunc(clamp_unit(b) * 999.0f));
        const int e = static_cast<int>(std::trunc(clamp_unit(b - delta_t) * 999.0f));
        const float lead = static_cast<float>(1000 - std::min(g, 999));
        const float lag = static_cast<float>(1000 - std::min(e, 999));
        lead_timesteps.push_back(lead);
        lag_timesteps.push_back(lag);
        lead_sigmas.push_back(lead / 1000.0f);
        lag_sigmas.push_back(lag / 1000.0f);
    }
    LOG_VERBOSE("SefiFlowDenoiser: built %u-step dual schedule (alpha=%.2f delta_t=%.2f)", n, alpha, delta_t);
    return lag_sigmas;
}

H3AVFlowDenoiser::H3AVFlowDenoiser(float shift_, int64_t video_channels_, float audio_shift_)
    : video_channels(video_channels_), audio_shift(audio_shift_) {
    shift = shift_;
    // prepare_latent and finalize_latent divide one shift by the other, so both must start out
    // positive.
    GGML_ASSERT(shift > 0.f && audio_shift > 0.f && video_channels > 0);
}

// An empty result means that nothing needs scaling, which includes latents without a dimension 3
// or without channels beyond video_channels. prepare_latent can hand that straight on, as its
// contract gives an empty tensor the same meaning.
Tensor<float> H3AVFlowDenoiser::scale_audio(const Tensor<float>& latent, float factor) const {
    // A request's flow shift of 0 or less would make the factor meaningless (or a division by 0).
    if (factor == 1.0f || !std::isfinite(factor) || factor <= 0.0f || latent.dim() < 4 ||
        video_channels >= latent.shape()[3]) {
        return {};
    }
    const tavrin::Shape& s = latent.shape();
    const int64_t inner = s[0] * s[1] * s[2];
    const int64_t channels = s[3];
    const int64_t first_audio = video_channels;
    const float* x = latent.data();
    return map_elements(s, [=](int64_t i) {
        // Dimension 0 varies fastest, so i / inner counts whole channel blocks and the modulo
        // restarts the count for each entry of higher dimensions. With shape {2, 2, 1, 3, 2},
        // inner is 4: i = 9 is channel 2, and i = 13 is channel 0 of the second entry.
        const int64_t c = (i / inner) % channels;
        return c >= first_audio ? x[i] * factor : x[i];
    });
}

// finalize_latent applies the reciprocal factor, for example 4 here and 0.25 there for shift 12
// and audio_shift 3. Both read shift when called, so changing it between the two breaks the round
// trip.
Tensor<float> H3AVFlowDenoiser::prepare_latent(const Tensor<float>& latent) const {
    return scale_audio(latent, shift / audio_shift);
}

Tensor<float> H3AVFlowDenoiser::finalize_latent(Tensor<float> latent) const {
    Tensor<float> scaled = scale_audio(latent, audio_shift / shift);
    // Unlike prepare_latent, the caller gets a full latent in either case, so an empty result is
    // swapped for the untouched input, moved rather than copied.
    return scaled.empty() ? std::move(latent) : std::move(scaled);
}

MingImageFlowDenoiser::MingImageFlowDenoiser() : dynamic_shift(std::exp(1.35f)) {
    // Infinity marks that no fixed shift was given, so the methods fall back to dynamic_shift. Its
    // initial exp(1.35) is the value get_sigmas computes for the largest images and serves until
    // the first such call.
    shift = std::numeric_limits<float>::infinity();
}

float MingImageFlowDenoiser::t_to_sigma(float t) const {
    const float a = std::isfinite(shift) ? shift : dynamic_shift;
    const float u = (t + 1.0f) / 1000.0f;
    return a == 1.0f ? u : shifted_time(a, u);
}

std::vector<float> MingImageFlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler,
                                                     TavrinVersion version, const char* scheduler_args) {
    const float q = static_cast<float>(image_seq_len) / 4.0f;
    // Below q = 4096, mu grows linearly with the token count: 1024 tokens give q = 256 and mu 0.5,
    // and 8704 give q = 2176 and mu 0.825. From 4096 on it is fixed at 1.35.
    const float mu = q >= 4096.0f ? 1.35f : 0.5f + (q - 256.0f) * 0.65f / 3840.0f;
    // Must be stored before the branch below, because the base class's scheduler calls t_to_sigma,
    // which reads it when shift is not finite.
    dynamic_shift = std::exp(mu);
    if (scheduler != DISCRETE_SCHEDULER) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, scheduler_args);
    }
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    const float a = std::isfinite(shift) ? shift : dynamic_shift;
    out.reserve(static_cast<size_t>(n) + 1);
    for (uint32_t i = 0; i < n; ++i) {
        // Dividing by n - 1 puts both 1 and 0 among the n points: without a shift, n = 3 gives 1,
        // 0.5, 0, which is n entries rather than n + 1. n = 1 would divide by zero, so it is set
        // to 1 and gets its final 0 below.
        float e = n == 1 ? 1.0f : 1.0f - static_cast<float>(i) / static_cast<float>(n - 1);
        if (a != 1.0f) {
            e = shifted_time(a, e);
        }
        out.push_back(e);
    }
    // The line already ends at 0 for n >= 2: one final zero, so no step runs from 0 to 0.
    if (out.back() != 0.0f) {
        out.push_back(0.0f);
    }
    return out;
}

std::vector<float> moss_snapped_schedule(int n, int T, float s, float c) {
    // The negated comparisons also reject NaN. T below 2 would make the divisor T - 1 of the grid
    // step zero or negative.
    if (n <= 0 || !(s > 0.0f) || !(c > 0.0f) || T < 2) {
        return {};
    }
    std::vector<float> requested(static_cast<size_t>(n));
    if (n == 1) {
        requested[0] = 1.0f;
    } else {
        // f equals 1 / T after the shift s: for s = 5 and T = 1000 it is 5 / 1004, about 0.005.
        // The requested line runs from 1 down to f and is shifted once more below.
        const float f = s / (s + static_cast<float>(T - 1));
        const float g = (f - 1.0f) / static_cast<float>(n - 1);
        for (int i = 0; i < n; ++i) {
            // The first half counts down from 1 and the second half counts back from f, so both
            // ends are exact and rounding error does not pile up towards the last point.
            requested[i] = i < n / 2 ? 1.0f + g * static_cast<float>(i) : f - g * static_cast<float>(n - 1 - i);
        }
    }
    for (float& r : requested) {
        r = shifted_time(s, r);
    }
    std::vector<float> grid(static_cast<size_t>(T));
    const float d = c / (c + static_cast<float>(T - 1));
    const float h = (d - 1.0f) / static_cast<float>(T - 1);
    for (int i = 0; i < T; ++i) {
        const float v = i < T / 2 ? 1.0f + h * static_cast<float>(i) : d - h * static_cast<float>(T - 1 - i);
        grid[i] = shifted_time(c, v);
    }
    // The grid was built from high to low, while std::lower_bound needs ascending order.
    std::reverse(grid.begin(), grid.end());

    std::vector<float> out;
    out.reserve(requested.size() + 1);
    for (const float r : requested) {
        const int64_t p = std::lower_bound(grid.begin(), grid.end(), r) - grid.begin();
        // lower_bound returns T when r lies above the whole grid, hence the cap; at the bottom, lo
        // and hi both become 0. Otherwise they are the neighbours around r, and a tie goes to the
        // lower one.
        const int64_t hi = std::min<int64_t>(p, T - 1);
        const int64_t lo = std::max<int64_t>(hi - 1, 0);
        const float snapped = std::fabs(r - grid[lo]) <= std::fabs(grid[hi] - r) ? grid[lo] : grid[hi];
        // Several requests can land on one grid value, and a repeat would be a step of zero
        // length. The requests descend, so repeats are adjacent and comparing with the last entry
        // is enough. The list can thus be shorter than n + 1.
        if (out.empty() || out.back() != snapped) {
            out.push_back(snapped);
        }
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> MOSSImageFlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler,
                                                     TavrinVersion version, const char* scheduler_args) {
    if (scheduler != DISCRETE_SCHEDULER) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, scheduler_args);
    }
    LOG_INFO("get_sigmas with official MOSS-Image snapped schedule, shift %.3f", shift);
    // Like every other schedule, an impossible request gives an empty list with the reason logged.
    if (n == 0 || n > static_cast<uint32_t>(std::numeric_limits<int>::max()) || !(shift > 0.0f)) {
        LOG_ERROR("MOSS schedule requires positive steps and shifts");
        return {};
    }
    // A grid shift of 1 leaves the grid as the even steps 0.001 to 1, so shift acts on the
    // requested points alone.
    return moss_snapped_schedule(static_cast<int>(n), 1000, shift, 1.0f);
}

float SenseNovaU1FlowDenoiser::t_to_sigma(float t) const {
    return shifted_time(shift, 1.0f - t);
}

Tensor<float> SenseNovaU1FlowDenoiser::noise_scaling(float, const Tensor<float>& noise, const Tensor<float>&) const {
    if (noise.dim() < 2) {
        tavrin::throw_tensor_error("noise_scaling requires noise.dim() >= 2: noise_shape=" +
                                   tavrin::shape_to_string(noise.shape()));
    }
    const double d0 = static_cast<double>(noise.shape()[0]) / 32.0;
    const double d1 = static_cast<double>(noise.shape()[1]) / 32.0;
    // Noise of 1024 by 1024 in its first two dimensions gives 32 * 32 / 64 = 16 and a factor of 4;
    // 256 by 256 gives 1. The cap of 16 is reached at 4096 by 4096.
    const float factor = static_cast<float>(std::min(std::sqrt(d0 * d1 / 64.0), 16.0));
    Tensor<float> out = noise;
    out *= factor;
    return out;
}

std::vector<float> SenseNovaU1FlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, TavrinVersion, const char*) {
    if (n == 0) {
        // No steps gives a single 0 instead of an empty list, and keeps the loop from dividing by
        // zero.
        return {0.0f};
    }
    std::vector<float> out(static_cast<size_t>(n) + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        out[i] = t_to_sigma(static_cast<float>(i) / static_cast<float>(n));
    }
    // Pins the end at exactly 0, whatever the shift formula yields for t = 1.
    out[n] = 0.0f;
    return out;
}

// Sampling starts from noise at twice its scale. Sigma and the latent are not read, so no element
// counts are compared and the result has the noise's shape.
Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float, const Tensor<float>& noise, const Tensor<float>&) const {
    Tensor<float> out = noise;
    out *= 2.0f;
    return out;
}

// Evenly spaced and unshifted, whatever scheduler is requested: n = 4 gives 1, 0.75, 0.5, 0.25, 0.
// For n = 0 the loop does not run and the list is just the final 0.
std::vector<float> MiniT2IFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, TavrinVersion, const char*) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(n) + 1);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(1.0f - static_cast<float>(i) / static_cast<float>(n));
    }
    out.push_back(0.0f);
    return out;
}

// ---- engine services -----------------------------------------------------------------------------

void calculate_alphas_cumprod(float* out, int n, float linear_start, float linear_end) {
    const float s0 = std::sqrt(linear_start);
    const float s1 = std::sqrt(linear_end);
    float product = 1.0f;
    for (int k = 0; k < n; ++k) {
        // The ramp is linear in the square root of beta. With n = 3, start 0.01 and end 0.09, the
        // roots are 0.1, 0.2, 0.3 and the outputs 0.99, 0.9504, 0.864864. A single entry has no
        // ramp, which avoids dividing by zero.
        const float ramp = n > 1 ? (s1 - s0) * static_cast<float>(k) / static_cast<float>(n - 1) : 0.0f;
        const float root = s0 + ramp;
        product *= 1.0f - root * root;
        out[k] = product;
    }
}

void calculate_alphas_cumprod_linear_beta(float* out, int n, float linear_start, float linear_end) {
    float product = 1.0f;
    for (int k = 0; k < n; ++k) {
        const float ramp =
            n > 1 ? (linear_end - linear_start) * static_cast<float>(k) / static_cast<float>(n - 1) : 0.0f;
        // Here beta itself is linear: n = 2 from 0.1 to 0.2 gives 0.9 and then 0.9 * 0.8 = 0.72.
        product *= 1.0f - (linear_start + ramp);
        out[k] = product;
    }
}

void refresh_compvis_denoiser_sigmas(Denoiser* denoiser, TavrinVersion version,
                                     const std::vector<float>* file_alphas_cumprod) {
    // The cast also matches classes derived from CompVisDenoiser, and gives null for a null
    // pointer.
    auto* compvis = dynamic_cast<CompVisDenoiser*>(denoiser);
    if (compvis == nullptr) {
        return;
    }
    constexpr int kN = CompVisDenoiser::kTimesteps;
    // A table of another length is passed over without a warning; the warning below is for one of
    // the right length with unusable values.
    if (file_alphas_cumprod != nullptr && file_alphas_cumprod->size() == static_cast<size_t>(kN)) {
        // Values from a file: a zero, a value outside (0, 1) or a rising entry would give infinite
        // or unordered sigmas, which the timestep search cannot use.
        const std::vector<float>& ac = *file_alphas_cumprod;
        bool usable = true;
        for (int i = 0; i < kN && usable; ++i) {
            // NaN fails these comparisons and is rejected too. Equal neighbours are accepted, and
            // the loop stops at the first bad entry.
            usable = ac[i] > 0.0f && ac[i] < 1.0f && (i == 0 || ac[i] <= ac[i - 1]);
        }
        if (usable) {
            compvis->set_alphas_cumprod(ac.data());
            return;
        }
        LOG_WARN("ignoring alphas_cumprod of the model files: values must lie in (0, 1) and never increase");
    }
    std::vector<float> ac(kN);
    if (version_traits(version).sampling.betas == BetaSchedule::linear) {
        calculate_alphas_cumprod_linear_beta(ac.data(), kN, 0.0001f, 0.02f);
    } else {
        calculate_alphas_cumprod(ac.data(), kN, 0.00085f, 0.012f);
    }
    compvis->set_alphas_cumprod(ac.data());
}

void set_flow_shift(Denoiser* denoiser, float shift, float family_default) {
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser);
    if (flow == nullptr) {
        return;
    }
    // Tested before the finite check so that an unset shift takes the default without a warning;
    // minus infinity and NaN do get one. The default is stored unchecked, so an infinite one keeps
    // MingImageFlowDenoiser on its dynamic shift.
    if (shift == std::numeric_limits<float>::infinity()) {
        flow->shift = family_default;
        return;
    }
    // Flux and SeFi use the shift as an exponent (any finite value); the others, Flux3 included, as
    // the factor of a u / (1 + (a - 1) u), which is no time shift for a <= 0 (0 / 0 at u = 1).
    if (!std::isfinite(shift) || (!flow->shift_is_exponent() && shift <= 0.0f)) {
        LOG_WARN("ignoring invalid flow shift %g, using %g", shift, family_default);
        flow->shift = family_default;
        return;
    }
    // A shift of -0.5, for example, arrives here for FluxFlowDenoiser but was replaced above for
    // Flux3FlowDenoiser, which overrides shift_is_exponent back to false.
    flow->shift = shift;
}

bool is_flow_denoiser(const Denoiser* denoiser) {
    // False for a null pointer and for MiniT2IFlowDenoiser, which derives from Denoiser directly
    // and has no shift to set.
    return dynamic_cast<const DiscreteFlowDenoiser*>(denoiser) != nullptr;
}
