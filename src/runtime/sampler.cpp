/*
 * Runs a whole sampling of a latent with the chosen method and provides helpers for method code to
 * evaluate the model, add scaled tensors and read extra arguments. run_sample_method is the entry
 * point: a denoiser with an interleaved schedule goes straight to its own loop. Otherwise the
 * arguments are parsed, a noise sampler is built, and dispatch hands both to one method inside a
 * SamplerRun. The latent is moved along this path, and an empty tensor coming back means failure.
 */
#include "runtime/sampler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "core/base/log.h"
#include "runtime/rng.h"
#include "runtime/sampler_methods.h"
#include "runtime/sampling_names.h"
#include "runtime/teacher_quadrature.h"

namespace tavrin::sampler {

// Makes one model call and hands over its results. Both outputs are checked before either is
// written, so on false *den and *uncond are unchanged. A null uncond means the caller does not
// need the unconditional prediction, and its absence is then no failure. An empty result returns
// false without a log line of its own.
bool evaluate(const SamplerRun& run, const Tensor<float>& x, float sigma, int step, Tensor<float>* den,
              Tensor<float>* uncond) {
    guidance::GuiderOutput out = run.denoise(x, sigma, step);
    if (out.denoised.empty() || (uncond != nullptr && out.uncond_denoised.empty())) {
        return false;
    }
    // Method code combines these tensors with x element by element through raw pointers, as
    // add_scaled does, so a different shape must stop the run here.
    if (out.denoised.shape() != x.shape() || (uncond != nullptr && out.uncond_denoised.shape() != x.shape())) {
        LOG_ERROR("sampler: the model callback returned shape %s for a latent of shape %s",
                  shape_to_string(out.denoised.shape()).c_str(), shape_to_string(x.shape()).c_str());
        return false;
    }
    *den = std::move(out.denoised);
    if (uncond != nullptr) {
        *uncond = std::move(out.uncond_denoised);
    }
    return true;
}

// Computes x += w * t in place. The loop runs over x's element count, so t must hold at least as
// many. Each element depends only on its own index, so the order of visits does not matter.
void add_scaled(Tensor<float>& x, const Tensor<float>& t, float w) {
    float* xp = x.data();
    const float* tp = t.data();
    for_each_element(x.numel(), [=](int64_t k) { xp[k] = xp[k] + w * tp[k]; });
}

// Scans all arguments instead of stopping at the first match, so the last valid value for the key
// wins. An invalid one is skipped with a warning and does not undo an earlier valid one. If none
// is valid, out keeps the default the caller put there and the result is false.
bool read_float_arg(const tavrin::KeyValueArgs& args, const char* key, const char* feature, float& out) {
    bool taken = false;
    for (const auto& [k, value] : args) {
        if (k != key) {
            continue;
        }
        float v = 0.0f;
        // The finite test is separate because an infinity or NaN that parses as a float would
        // otherwise spread through the whole latent.
        if (!tavrin::parse_strict_float(value, v) || !std::isfinite(v)) {
            LOG_WARN("ignoring invalid %s extra sample arg '%s=%s'", feature, k.c_str(), value.c_str());
            continue;
        }
        out = v;
        taken = true;
    }
    return taken;
}

// Follows the same rule as read_float_arg: the last valid value wins and out otherwise keeps its
// default. No range is enforced, so callers must bound the number themselves.
bool read_int_arg(const tavrin::KeyValueArgs& args, const char* key, const char* feature, int& out) {
    bool taken = false;
    for (const auto& [k, value] : args) {
        if (k != key) {
            continue;
        }
        int v = 0;
        if (!tavrin::parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid %s extra sample arg '%s=%s'", feature, k.c_str(), value.c_str());
            continue;
        }
        out = v;
        taken = true;
    }
    return taken;
}

namespace {

// Picks the source of the method's noise. A Brownian tree is the default only for the BT method,
// and the noise_sampler argument can switch it on or off for any method. A wanted tree still gives
// way to independent noise when the sigmas span no interval or a generator is missing.
std::unique_ptr<NoiseSampler> make_noise_sampler(sample_method_t method, const tavrin::KeyValueArgs& args,
                                                 const Tensor<float>& x, const std::vector<float>& sigmas,
                                                 const std::shared_ptr<RNG>& rng) {
    const bool bt_method = method == DPMPP2M_SDE_BT_SAMPLE_METHOD;
    bool want_tree = bt_method;
    std::string tree_kind = "cpu";
    for (const auto& [key, value] : args) {
        if (key == "noise_sampler") {
            if (value == "iid") {
                want_tree = false;
            } else if (value == "brownian_tree") {
                want_tree = true;
            } else {
                LOG_WARN("unknown noise_sampler value '%s'; using default", value.c_str());
            }
        } else if (key == "brownian_tree_rng") {
            if (value == "cpu" || value == "cuda" || value == "std_default" || value == "sampler_rng") {
                tree_kind = value;
            } else {
                LOG_WARN(
                    "ignoring invalid brownian_tree_rng value '%s'; expected cpu, cuda, std_default or sampler_rng",
                    value.c_str());
            }
        }
    }
    if (want_tree && !sigmas.empty()) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (const float s : sigmas) {
            // The tree covers the range of positive levels, so a closing 0 is left out: sigmas 14,
            // 3, 0 give lo = 3 and hi = 14.
            if (s > 0.0f) {
                lo = std::min(lo, static_cast<double>(s));
                hi = std::max(hi, static_cast<double>(s));
            }
        }
        // With one distinct positive level lo equals hi, and with none lo stays infinite above hi.
        // Both fail this test, as does an infinite sigma.
        if (hi > lo && std::isfinite(hi)) {
            std::shared_ptr<RNG> tree_rng;
            // The tree gets a generator of its own, either a clone of the sampler's or a new one
            // of the named type, while rng is passed along separately.
            if (tree_kind == "sampler_rng") {
                tree_rng = rng != nullptr ? rng->clone() : nullptr;
            } else {
                tree_rng = create_rng(str_to_rng_type(tree_kind.c_str()));
            }
            if (tree_rng != nullptr && rng != nullptr) {
                if (!bt_method) {
                    LOG_INFO("setting noise sampler to Brownian tree (%s RNG)", tree_kind.c_str());
                }
                return make_brownian_tree_noise_sampler(x, lo, hi, rng, std::move(tree_rng));
            }
        }
    }
    // Like the message for the tree, this is logged only when the choice departs from the method's
    // default.
    if (bt_method) {
        LOG_INFO("setting noise sampler to independent and identically distributed (iid)");
    }
    return make_iid_gaussian_noise_sampler(x, rng);
}

// The two-clock loop of interleaved schedules (SefiFlowDenoiser's): channels [0, 16) follow the lead schedule and
// channels [16, 144) the lag schedule, with one model call per lag level.
Tensor<float> sample_sefi(const DenoiseCallback& denoise, Tensor<float> x, const InterleavedSchedule& sefi) {
    const std::vector<float>& lag = sefi.lag_sigmas;
    const std::vector<float>& lead = sefi.lead_sigmas;
    // Fewer than two levels leave no step to take, so the latent comes back unchanged, which is
    // not a failure.
    if (lag.size() < 2) {
        return x;
    }
    // The loop reads lead[i + 1] for every lag step, so a shorter lead schedule would be read past
    // its end. Extra lead levels are ignored.
    if (lead.size() < lag.size()) {
        LOG_ERROR("sampler: the Sefi lead schedule has %zu levels, the lag schedule %zu", lead.size(), lag.size());
        return {};
    }
    if (x.dim() < 3 || x.shape()[2] < 144) {
        LOG_ERROR("sampler: a Sefi latent needs 144 channels along dimension 2, got shape %s",
                  shape_to_string(x.shape()).c_str());
        return {};
    }
    // The first two dimensions form one contiguous plane per channel, and everything beyond
    // dimension 2 is folded into outer. A 64 x 64 x 144 x 2 latent gives plane = 4096 and outer =
    // 2.
    const int64_t plane = x.shape()[0] * x.shape()[1];
    const int64_t channels = x.shape()[2];
    const int64_t outer = x.numel() / (plane * channels);
    for (size_t i = 0; i + 1 < lag.size(); ++i) {
        const float f = lag[i];
        // The update divides by f, so a level at or near zero is passed over, along with its model
        // call.
        if (f <= 1e-9f) {
            continue;
        }
        guidance::GuiderOutput out = denoise(x, f, static_cast<int>(i + 1));
        if (out.denoised.empty()) {
            return {};
        }
        if (out.denoised.shape() != x.shape()) {
            LOG_ERROR("sampler: the model callback returned shape %s for a latent of shape %s",
                      shape_to_string(out.denoised.shape()).c_str(), shape_to_string(x.shape()).c_str());
            return {};
        }
        // Both groups share the slope (x - d) / f, taken at the lag level, and differ only in step
        // length. With f = 0.5, x = 1 and d = 0 the slope is 2: a lag step of -0.1 gives 0.8 and a
        // lead step of -0.2 gives 0.6.
        const float lead_dt = lead[i + 1] - lead[i];
        const float lag_dt = lag[i + 1] - f;
        float* xp = x.data();
        const float* dp = out.denoised.data();
        // Each work item is one plane, so no two items write the same element. Item 150 is n = 1,
        // c = 6, a lead channel. The base offset uses the real channel count, so in a wider latent
        // the channels from 144 up are stepped over and stay unchanged.
        tavrin::parallel_for(0, outer * 144, 1, [=](int64_t begin, int64_t end) {
            for (int64_t pc = begin; pc < end; ++pc) {
                const int64_t n = pc / 144;
                const int64_t c = pc % 144;
                const float dt = c < 16 ? lead_dt : lag_dt;
                const int64_t base = (n * channels + c) * plane;
                for (int64_t k = base; k < base + plane; ++k) {
                    xp[k] = xp[k] + ((xp[k] - dp[k]) / f) * dt;
                }
            }
        });
    }
    return x;
}

Tensor<float> dispatch(sample_method_t method, const SamplerRun& run, Tensor<float> x) {
    switch (method) {
        case EULER_SAMPLE_METHOD: {
            TeacherQuadratureConfig tq;
            std::string capture;
            read_teacher_quadrature_args(run.args, &tq, &capture);
            const std::string capture_dir = resolve_trajectory_capture_dir(capture);
            // Quadrature nodes or a capture directory take over the Euler run, and the latent
            // options below are then not read.
            if (tq.has_nodes || !capture_dir.empty()) {
                if (!tq.has_nodes) {
                    // Capture without nodes makes every step a node: 5 sigmas give nodes 0, 1, 2,
                    // 3 and a prefix of 4.
                    const int T = static_cast<int>(run.sigmas.size()) - 1;
                    for (int k = 0; k < T; ++k) {
                        tq.nodes.push_back(k);
                    }
                    tq.prefix = static_cast<int>(tq.nodes.size());
                }
                return sample_euler_teacher_quadrature(run.denoise, std::move(x), run.sigmas, tq, capture_dir);
            }
            float x0_extrapolate = 0.0f;
            float latent_gain = 1.0f;
            float latent_sharpen = 0.0f;
            read_float_arg(run.args, "x0_extrapolate", "euler", x0_extrapolate);
            read_float_arg(run.args, "latent_gain", "euler", latent_gain);
            read_float_arg(run.args, "latent_sharpen", "euler", latent_sharpen);
            // Exact comparison works because an option not given keeps the very constant it
            // started with. Spelling out the neutral values also leads to the plain loop.
            if (x0_extrapolate != 0.0f || latent_gain != 1.0f || latent_sharpen != 0.0f) {
                return sample_euler_with_latent_options(run, std::move(x), x0_extrapolate, latent_gain, latent_sharpen);
            }
            return sample_euler(run, std::move(x));
        }
        // The run carries no method identifier, so the shared loop cannot tell these two apart; a
        // difference has to come in through eta or the other fields.
        case EULER_A_SAMPLE_METHOD:
        case DDIM_TRAILING_SAMPLE_METHOD:
            return sample_euler_ancestral(run, std::move(x));
        case HEUN_SAMPLE_METHOD:
            return sample_heun(run, std::move(x));
        case DPM2_SAMPLE_METHOD:
            return sample_dpm2(run, std::move(x));
        case DPMPP2S_A_SAMPLE_METHOD:
            return run.is_flow ? sample_dpmpp_2s_ancestral_flow(run, std::move(x))
                               : sample_dpmpp_2s_ancestral(run, std::move(x));
        case DPMPP2M_SAMPLE_METHOD:
            return sample_dpmpp_2m(run, std::move(x), false);
        case DPMPP2Mv2_SAMPLE_METHOD:
            return sample_dpmpp_2m(run, std::move(x), true);
        case IPNDM_SAMPLE_METHOD:
            return sample_ipndm(run, std::move(x), false);
        case IPNDM_V_SAMPLE_METHOD:
            return sample_ipndm(run, std::move(x), true);
        case LCM_SAMPLE_METHOD:
            return sample_lcm(run, std::move(x));
        case TCD_SAMPLE_METHOD:
            return sample_tcd(run, std::move(x));
        case RES_MULTISTEP_SAMPLE_METHOD:
            return sample_res_multistep(run, std::move(x));
        case RES_2S_SAMPLE_METHOD:
            return sample_res_2s(run, std::move(x));
        case ER_SDE_SAMPLE_METHOD:
            return sample_er_sde(run, std::move(x));
        case EULER_CFG_PP_SAMPLE_METHOD:
            return sample_euler_cfg_pp(run, std::move(x));
        case EULER_A_CFG_PP_SAMPLE_METHOD:
            return sample_euler_ancestral_cfg_pp(run, std::move(x));
        case EULER_GE_SAMPLE_METHOD:
            return sample_euler_ge(run, std::move(x));
        case DPMPP2M_SDE_SAMPLE_METHOD:
        // Shares the loop of the plain SDE method; what differs is the noise sampler, chosen
        // earlier in make_noise_sampler.
        case DPMPP2M_SDE_BT_SAMPLE_METHOD:
            return sample_dpmpp_2m_sde(run, std::move(x));
        case LMS_SAMPLE_METHOD:
            return sample_lms(run, std::move(x));
        default:
            // A method with no case ends as an empty tensor, which the caller sees as a failed
            // run.
            return {};
    }
}

}  // namespace
}  // namespace tavrin::sampler

tavrin::Tensor<float> run_sample_method(sample_method_t method, const DenoiseCallback& denoise, tavrin::Tensor<float> x,
                                        std::vector<float> sigmas, std::shared_ptr<RNG> rng, bool is_flow,
                                        const char* extra_sample_args, float eta, std::shared_ptr<Denoiser> denoiser) {
    using namespace tavrin::sampler;
    try {
        // Tested before anything else: with an interleaved schedule the method, sigmas, rng, eta
        // and extra arguments play no part.
        if (const InterleavedSchedule* sefi = denoiser != nullptr ? denoiser->interleaved_schedule() : nullptr) {
            return sample_sefi(denoise, std::move(x), *sefi);
        }
        const tavrin::KeyValueArgs args = tavrin::parse_key_value_args(extra_sample_args, "extra sample arg");
        // Must come before dispatch, because it reads x and dispatch moves x away. An out-of-range
        // method does no harm here, as it is only compared with the BT value.
        const std::unique_ptr<NoiseSampler> noise = make_noise_sampler(method, args, x, sigmas, rng);
        const int value = static_cast<int>(method);
        if (value < 0 || value >= SAMPLE_METHOD_COUNT) {
            LOG_ERROR("sampler: unknown sample method %d", value);
            return {};
        }
        // The sigmas, noise sampler and arguments are locals that live until dispatch returns, so
        // the run can refer to them throughout.
        const SamplerRun run{denoise, sigmas, *noise, is_flow, eta, args};
        return dispatch(method, run, std::move(x));
    } catch (const std::exception& e) {
        // Host tensor errors and allocation failures end the run like a failed model call.
        LOG_ERROR("sampler: %s failed: %s", tavrin_sample_method_name(method), e.what());
        return {};
    }
}
