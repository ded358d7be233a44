/*
 * Checks the noise-level maths of the denoisers: sigma tables, timestep conversions, scalings, the
 * mixing of noise into a latent, and the schedules. Many tests get a denoiser with its table
 * already filled from make_test_denoiser, while those that set a shift or read schedule state
 * often build the concrete class themselves. Expected values come from JSON fixtures, from closed
 * forms worked out by hand, or from a second denoiser that must agree. Bad settings are checked by
 * their effect as well as by the log, which LogCapture collects. Some denoisers keep state between
 * calls, such as a shift or the last schedule, so the order of calls within a test matters.
 */
#include "runtime/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/base/parallel.h"
#include "core/tensor/tensor_arith.h"
#include "denoiser_factory.h"
#include "fixture_json.h"
#include "runtime/schedulers.h"

using tavrin::Tensor;

namespace {

// Fills a tensor with a repeating pattern. The scale changes the slope but not the -40 offset:
// 0.25 gives values from -40 to -16, and -0.5 gives -40 down to -88. The period 97 is prime and
// shares no factor with the tensor sizes used here, so an element read from the wrong row or
// channel is likely to show.
Tensor<float> ramp(tavrin::Shape shape, float scale = 1.0f) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t.data()[i] = scale * static_cast<float>(i % 97) - 40.0f;
    }
    return t;
}

// Compares the three scalings in the order skip, output, input: the weight of the noisy input in
// the result, the weight of the model output, and the factor on the model's input. The size
// assertion leaves this helper before a short vector could be indexed.
void expect_scalings(const Denoiser& d, float sigma, std::vector<float> want) {
    const std::vector<float> got = d.get_scalings(sigma);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6f) << "sigma " << sigma << " scaling " << i;
    }
}

}  // namespace

// The fixture holds selected table indices as string keys. Tolerances are relative because the
// sigmas run from about 0.03 to 14.6, where one absolute bound would be too loose at one end or
// too tight at the other.
TEST(CompVisDenoiser, TablesAgreeWithReferenceBetas) {
    const nlohmann::json fixture = load_runtime_fixture("schedules.json");
    auto d = std::static_pointer_cast<CompVisDenoiser>(make_test_denoiser("eps"));
    for (const auto& [index, value] : fixture["compvis_sigmas"].items()) {
        const int i = std::stoi(index);
        EXPECT_NEAR(d->sigmas[i], value.get<double>(), 5e-5 * value.get<double>()) << i;
        EXPECT_FLOAT_EQ(d->log_sigmas[i], std::log(d->sigmas[i]));
    }
    EXPECT_NEAR(d->sigma_min(), 0.0292, 1e-4);
    EXPECT_NEAR(d->sigma_max(), 14.6146, 1e-3);
    // The version alone selects a different table for the same class. ModelTableIsCheckedBeforeUse
    // ties it to linear betas from 0.0001 to 0.02.
    auto pixart = std::static_pointer_cast<CompVisDenoiser>(make_test_denoiser("eps", VERSION_PIXART));
    for (const auto& [index, value] : fixture["pixart_sigmas"].items()) {
        // 1 - a loses digits in single precision where a is close to 1.
        EXPECT_NEAR(pixart->sigmas[std::stoi(index)], value.get<double>(), 2e-4 * value.get<double>()) << index;
    }
    // calculate_alphas_cumprod in closed form for a short table.
    float ac[3];
    // The betas are evenly spaced in their square roots: 0.1, 0.15, 0.2 squared give 0.01, 0.0225,
    // 0.04. Each entry is the running product of 1 - beta.
    calculate_alphas_cumprod(ac, 3, 0.01f, 0.04f);
    EXPECT_FLOAT_EQ(ac[0], 0.99f);
    EXPECT_FLOAT_EQ(ac[2], 0.99f * (1.0f - 0.0225f) * 0.96f);
    // Here the betas themselves are evenly spaced: 0.1, 0.2, 0.3, hence the product 0.9 * 0.8 *
    // 0.7.
    calculate_alphas_cumprod_linear_beta(ac, 3, 0.1f, 0.3f);
    EXPECT_FLOAT_EQ(ac[2], 0.9f * 0.8f * 0.7f);
}

// The table rises with the timestep, so index 0 holds the smallest sigma and 999 the largest. Both
// conversions must clamp to those ends.
TEST(CompVisDenoiser, TimestepConversionsRoundTrip) {
    auto d = make_test_denoiser("eps");
    EXPECT_FLOAT_EQ(d->t_to_sigma(999.0f), d->sigma_max());
    EXPECT_FLOAT_EQ(d->t_to_sigma(0.0f), d->sigma_min());
    for (int k = 0; k < 1000; ++k) {
        EXPECT_NEAR(d->sigma_to_t(d->t_to_sigma(static_cast<float>(k))), static_cast<float>(k), 2e-3f) << k;
    }
    // Between table entries: sigma -> t -> sigma.
    for (float sigma : {0.05f, 0.3f, 1.0f, 4.2f, 11.0f}) {
        EXPECT_NEAR(d->t_to_sigma(d->sigma_to_t(sigma)), sigma, 1e-4f * sigma) << sigma;
    }
    // 0.001 lies below the table's minimum of about 0.029 and 100 lies above its maximum of about
    // 14.6, so they land exactly on the first and last timestep.
    EXPECT_EQ(d->sigma_to_t(0.001f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(100.0f), 999.0f);
    // Out of range or not a number: no reading outside the table.
    EXPECT_EQ(d->t_to_sigma(-5.0f), d->t_to_sigma(0.0f));
    EXPECT_EQ(d->t_to_sigma(2000.0f), d->t_to_sigma(999.0f));
    // A NaN compares false with both bounds, so range tests alone need not stop it before it
    // becomes an index. It has to come out as NaN.
    EXPECT_TRUE(std::isnan(d->t_to_sigma(std::nanf(""))));

    // This conversion follows a formula instead of the 1000-entry table: 54.59815 is e to the
    // power 4, and timestep 1000 is not clamped to 999. The sigma limits are separate constants.
    auto edm = make_test_denoiser("edm_v");
    EXPECT_EQ(edm->sigma_to_t(1.0f), 0.0f);
    EXPECT_NEAR(edm->t_to_sigma(1000.0f), 54.59815f, 1e-3f);
    EXPECT_EQ(edm->sigma_min(), 0.002f);
    EXPECT_EQ(edm->sigma_max(), 120.0f);
}

// A supplied table of cumulative alphas replaces the computed one only if its length and all its
// values are usable. The linear betas used here reproduce the PixArt table exactly, which proves
// that the supplied values were taken.
TEST(CompVisDenoiser, ModelTableIsCheckedBeforeUse) {
    std::vector<float> ac(1000);
    calculate_alphas_cumprod_linear_beta(ac.data(), 1000, 0.0001f, 0.02f);
    auto from_file = std::make_shared<CompVisDenoiser>();
    refresh_compvis_denoiser_sigmas(from_file.get(), VERSION_SD1, &ac);
    auto pixart = make_test_denoiser("eps", VERSION_PIXART);
    EXPECT_EQ(from_file->sigma_max(), pixart->sigma_max());

    LogCapture log;
    // Sigma is the square root of (1 - a) / a, so 0 divides by zero and a negative value or one
    // above 1 puts a negative number under the root. The bad entry sits at index 500 while the
    // check reads the maximum at the far end, so a match shows that the whole table was replaced,
    // not just one entry.
    for (float bad : {0.0f, -0.5f, 1.5f, std::nanf("")}) {
        std::vector<float> hostile = ac;
        hostile[500] = bad;
        auto d = std::make_shared<CompVisDenoiser>();
        refresh_compvis_denoiser_sigmas(d.get(), VERSION_SD1, &hostile);
        EXPECT_EQ(d->sigma_max(), make_test_denoiser("eps")->sigma_max()) << bad;
    }
    EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 4u);
    // A table of the wrong length is not the model's table: the default is computed silently.
    std::vector<float> short_table(999, 0.5f);
    // Each 0.5 would be a valid entry giving sigma 1, so the length of 999 is the only reason to
    // reject this table.
    auto d = std::make_shared<CompVisDenoiser>();
    refresh_compvis_denoiser_sigmas(d.get(), VERSION_SD1, &short_table);
    EXPECT_EQ(d->sigma_max(), make_test_denoiser("eps")->sigma_max());
    // Other denoisers are left alone.
    auto flow = make_test_denoiser("flow");
    const float flow_min = flow->sigma_min();
    const float flow_max = flow->sigma_max();
    refresh_compvis_denoiser_sigmas(flow.get(), VERSION_SD1, &ac);  // a usable table for CompVis
    EXPECT_EQ(flow->sigma_min(), flow_min);
    EXPECT_EQ(flow->sigma_max(), flow_max);
}

// At sigma 0 the eps and v scalings reduce to passing the input through. At sigma 2 the common
// term is sigma squared plus 1, which is 5: v takes 1/5 of the input, while eps keeps all of it
// and subtracts twice the model output.
TEST(Denoisers, ScalingsAndStrength) {
    expect_scalings(*make_test_denoiser("eps"), 0.0f, {1, 0, 1});
    expect_scalings(*make_test_denoiser("v"), 0.0f, {1, 0, 1});
    expect_scalings(*make_test_denoiser("eps"), 2.0f, {1, -2, 1 / std::sqrt(5.0f)});
    expect_scalings(*make_test_denoiser("v"), 2.0f, {0.2f, -2 / std::sqrt(5.0f), 1 / std::sqrt(5.0f)});
    expect_scalings(*make_test_denoiser("edm_v"), 2.0f, {0.2f, -2 / std::sqrt(5.0f), 1 / std::sqrt(5.0f)});
    expect_scalings(*make_test_denoiser("flow"), 0.4f, {1, -0.4f, 1});
    expect_scalings(*make_test_denoiser("sefi"), 0.4f, {1, -0.4f, 1});
    // The sign of the output weight is opposite to that of the other flow denoisers above, so the
    // model output is added, not subtracted.
    expect_scalings(*make_test_denoiser("sensenova"), 0.4f, {1, 0.4f, 1});
    // With no weight on the input and 1 on the output, the model output is itself the denoised
    // result.
    expect_scalings(*make_test_denoiser("minit2i"), 0.4f, {0, 1, 1});

    EXPECT_FLOAT_EQ(make_test_denoiser("eps")->strength_to_noise_level(0.5f), 1.0f);
    // The flow denoiser uses the strength itself as the noise level, whereas the next two start
    // from full noise even at 0.3.
    EXPECT_FLOAT_EQ(make_test_denoiser("flow")->strength_to_noise_level(0.3f), 0.3f);
    EXPECT_FLOAT_EQ(make_test_denoiser("sensenova")->strength_to_noise_level(0.3f), 1.0f);
    EXPECT_FLOAT_EQ(make_test_denoiser("minit2i")->strength_to_noise_level(0.3f), 1.0f);
}

TEST(FlowDenoisers, TimestepConversions) {
    DiscreteFlowDenoiser flow;
    EXPECT_EQ(flow.sigma_max(), 1.0f);
    // The default shift of 3 applied to the first time, 0.001, gives 3 * 0.001 / (1 + 2 * 0.001).
    EXPECT_FLOAT_EQ(flow.sigma_min(), 0.003f / 1.002f);
    flow.shift = 1.0f;
    EXPECT_EQ(flow.t_to_sigma(499.0f), 0.5f);
    for (float sigma : {0.001f, 0.25f, 0.5f, 0.999f}) {
        // Timestep 0 stands for time 1/1000, so t_to_sigma adds one before dividing. Sigma 0.25
        // becomes 250, and 249 must go in to get 0.25 back.
        EXPECT_FLOAT_EQ(flow.t_to_sigma(flow.sigma_to_t(sigma) - 1.0f), sigma);
    }
    FluxFlowDenoiser flux;
    // Flux takes the shift as an exponent, so 0 means a factor of 1 and no change. Its sigma_to_t
    // also returns sigma unscaled, without the factor of 1000.
    flux.shift = 0.0f;
    EXPECT_FLOAT_EQ(flux.t_to_sigma(249.0f), 0.25f);
    EXPECT_EQ(flux.sigma_to_t(0.7f), 0.7f);
    Flux3FlowDenoiser flux3;
    flux3.shift = 1.0f;
    EXPECT_FLOAT_EQ(flux3.t_to_sigma(499.0f), 0.5f);
    SenseNovaU1FlowDenoiser sense;
    MiniT2IFlowDenoiser mini;
    // These two conversions are direct inverses, so the one-step correction used for the discrete
    // flow must not be applied.
    for (float sigma : {0.1f, 0.5f, 0.9f}) {
        sense.shift = 1.0f;
        EXPECT_FLOAT_EQ(sense.t_to_sigma(sense.sigma_to_t(sigma)), sigma);
        EXPECT_FLOAT_EQ(mini.t_to_sigma(mini.sigma_to_t(sigma)), sigma);
    }
    MingImageFlowDenoiser ming;
    EXPECT_EQ(ming.sigma_min(), 0.0f);
    EXPECT_EQ(ming.sigma_max(), 1.0f);
    // Called for its side effect: get_sigmas stores a dynamic shift derived from the size
    // argument, with exponent 0.5 at 1024 and 1.35 at 16384. Later t_to_sigma calls use the stored
    // value, so they depend on the latest schedule request.
    ming.get_sigmas(4, 1024, KARRAS_SCHEDULER, VERSION_MING_IMAGE, nullptr);
    EXPECT_FLOAT_EQ(ming.dynamic_shift, std::exp(0.5f));
    ming.get_sigmas(4, 16384, DISCRETE_SCHEDULER, VERSION_MING_IMAGE, nullptr);
    EXPECT_FLOAT_EQ(ming.dynamic_shift, std::exp(1.35f));
    EXPECT_FLOAT_EQ(ming.t_to_sigma(499.0f), shifted_time(std::exp(1.35f), 0.5f));
}

TEST(FlowDenoisers, FlowShiftSetting) {
    auto flux = make_test_denoiser("flux_flow");
    // The last argument is the fallback, used when the requested shift is not valid for this
    // denoiser, as with infinity below.
    set_flow_shift(flux.get(), 1.5f, 1.15f);
    EXPECT_EQ(std::static_pointer_cast<FluxFlowDenoiser>(flux)->shift, 1.5f);
    set_flow_shift(flux.get(), std::numeric_limits<float>::infinity(), 1.15f);
    EXPECT_EQ(std::static_pointer_cast<FluxFlowDenoiser>(flux)->shift, 1.15f);
    EXPECT_TRUE(is_flow_denoiser(flux.get()));
    // Flux takes any finite exponent; a factor shift must be positive.
    set_flow_shift(flux.get(), -2.0f, 1.15f);
    EXPECT_EQ(std::static_pointer_cast<FluxFlowDenoiser>(flux)->shift, -2.0f);
    // Flux3 uses the shift as a factor again (0 would give a NaN first sigma, -1 an infinite one).
    for (const char* kind : {"flow", "flux3", "moss", "sensenova"}) {
        auto flow = make_test_denoiser(kind);
        for (float bad : {0.0f, -1.0f, std::nanf(""), -std::numeric_limits<float>::infinity()}) {
            LogCapture log;
            set_flow_shift(flow.get(), bad, 3.0f);
            // The cast to the base class is unchecked, so a kind added to this list must derive
            // from DiscreteFlowDenoiser.
            EXPECT_EQ(std::static_pointer_cast<DiscreteFlowDenoiser>(flow)->shift, 3.0f) << kind << " " << bad;
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "ignoring invalid flow shift")) << kind << " " << bad;
            for (float v : flow->get_sigmas(4, 1024, DISCRETE_SCHEDULER, VERSION_FLUX3_IMAGE_KLEIN, nullptr))
                EXPECT_TRUE(std::isfinite(v)) << kind << " " << bad;
        }
    }
    // A huge exponent saturates instead of dividing inf by inf.
    set_flow_shift(flux.get(), 200.0f, 1.15f);
    // e to the power 200 is far beyond the range of float, so the factor becomes infinite. The
    // limit of the shifted time is then 1.
    EXPECT_EQ(flux->t_to_sigma(500.0f), 1.0f);
    for (scheduler_t s : {FLUX_SCHEDULER, FLUX2_SCHEDULER, LTX2_SCHEDULER}) {
        for (float v : flux->get_sigmas(8, 4 << 20, s, VERSION_FLUX, nullptr)) {
            EXPECT_FALSE(std::isnan(v)) << s;
        }
    }
    // MiniT2I and the CompVis family have no flow shift.
    auto mini = make_test_denoiser("minit2i");
    // This call only has to return normally for a denoiser that has no shift to set.
    set_flow_shift(mini.get(), 2.0f, 1.0f);
    EXPECT_FALSE(is_flow_denoiser(mini.get()));
    EXPECT_FALSE(is_flow_denoiser(make_test_denoiser("eps").get()));
}

TEST(Denoisers, NoiseScalingAndItsInverse) {
    const Tensor<float> latent = ramp({8, 4, 3, 2}, 0.25f);
    const Tensor<float> noise = ramp({8, 4, 3, 2}, -0.5f);
    const float sigma = 0.75f;
    const Tensor<float> compvis = make_test_denoiser("eps")->noise_scaling(sigma, noise, latent);
    const Tensor<float> flow = make_test_denoiser("flow")->noise_scaling(sigma, noise, latent);
    const Tensor<float> mini = make_test_denoiser("minit2i")->noise_scaling(sigma, noise, latent);
    ASSERT_EQ(compvis.shape(), latent.shape());
    for (int64_t i = 0; i < latent.numel(); ++i) {
        const float x = latent.data()[i], e = noise.data()[i];
        // Example at i = 1: the latent is -39.75 and the noise -40.5, so the results are -70.125
        // for eps, -40.3125 for flow and -81 for MiniT2I, which ignores both the latent and sigma.
        EXPECT_EQ(compvis.data()[i], x + e * sigma);
        EXPECT_EQ(flow.data()[i], (1.0f - sigma) * x + sigma * e);
        EXPECT_EQ(mini.data()[i], 2.0f * e);
    }
    EXPECT_EQ(make_test_denoiser("eps")->inverse_noise_scaling(sigma, latent).values(), latent.values());
    // The inverse only divides by 1 - sigma, here 0.25, hence the factor 4. It does not remove the
    // noise, so the result is not the original latent.
    const Tensor<float> back = make_test_denoiser("flow")->inverse_noise_scaling(sigma, flow);
    EXPECT_NEAR(back.data()[5], flow.data()[5] * 4.0f, 1e-5f);
    // At sigma 1 there is nothing to undo (and no division by zero).
    EXPECT_EQ(make_test_denoiser("flow")->inverse_noise_scaling(1.0f, latent).values(), latent.values());

    // Mismatched sizes fail the step with the tensor error instead of reading past the end.
    const Tensor<float> short_noise = ramp({8, 4, 3, 1});
    EXPECT_THROW(make_test_denoiser("eps")->noise_scaling(sigma, short_noise, latent), std::invalid_argument);
    EXPECT_THROW(make_test_denoiser("flow")->noise_scaling(sigma, short_noise, latent), std::invalid_argument);

    // SenseNova scales the noise alone by the image size.
    auto sense = make_test_denoiser("sensenova");
    // The latent may be empty because it is not used. Growth with the square root of the area
    // would turn the 4 here into about 16.2 at 4096 by 4200, so the exact 16 on the next line
    // points to an upper limit. A one-dimensional tensor has no height and width to measure and is
    // refused.
    EXPECT_EQ(sense->noise_scaling(0.5f, Tensor<float>({1024, 1024}).fill_(1.0f), {}).data()[7], 4.0f);
    EXPECT_EQ(sense->noise_scaling(0.5f, Tensor<float>({4096, 4200}).fill_(1.0f), {}).data()[0], 16.0f);
    EXPECT_THROW(sense->noise_scaling(0.5f, Tensor<float>({16}), {}), std::invalid_argument);
}

TEST(Denoisers, NoiseScalingIsThreadCountIndependent) {
    const Tensor<float> latent = ramp({256, 256, 4}, 0.01f);
    const Tensor<float> noise = ramp({256, 256, 4}, -0.02f);
    auto d = make_test_denoiser("flow");
    // Computed before the scope installs the four-thread pool, to give the reference. The
    // comparison is exact because splitting the work must not change a single bit. The pool is
    // declared before the scope so that it outlives it.
    const Tensor<float> serial = d->noise_scaling(0.3f, noise, latent);
    tavrin::ParallelExecutor pool(4);
    tavrin::ScopedExecutor scope(&pool);
    EXPECT_EQ(d->noise_scaling(0.3f, noise, latent).values(), serial.values());
}

TEST(FlowDenoisers, AudioVideoLatentKeepsItsAudioShift) {
    // The video shift is 12, the first 3 channels are video and the audio shift is 3, so audio
    // channels are multiplied by 12 / 3 = 4 going in and divided by 4 coming out.
    H3AVFlowDenoiser d(12.0f, 3, 3.0f);
    const Tensor<float> latent = ramp({4, 2, 2, 5, 1});
    const Tensor<float> prepared = d.prepare_latent(latent);
    ASSERT_EQ(prepared.shape(), latent.shape());
    for (int64_t i = 0; i < latent.numel(); ++i) {
        // One channel spans 4 * 2 * 2 = 16 elements, so audio starts at element 48, channel 3.
        const int64_t channel = (i / 16) % 5;
        EXPECT_EQ(prepared.data()[i], channel >= 3 ? latent.data()[i] * 4.0f : latent.data()[i]) << i;
    }
    const Tensor<float> restored = d.finalize_latent(prepared);
    for (int64_t i = 0; i < latent.numel(); ++i) {
        EXPECT_FLOAT_EQ(restored.data()[i], latent.data()[i]);
    }
    // Nothing to do: equal shifts, or no audio channels.
    H3AVFlowDenoiser same(3.0f, 3, 3.0f);
    // An empty tensor from prepare_latent means that no change is needed, so a caller must keep
    // its own latent. finalize_latent instead returns the latent itself.
    EXPECT_TRUE(same.prepare_latent(latent).empty());
    EXPECT_EQ(same.finalize_latent(latent).values(), latent.values());
    H3AVFlowDenoiser video_only(12.0f, 5, 3.0f);
    EXPECT_TRUE(video_only.prepare_latent(latent).empty());
    // A shift of 0 would divide by zero when finishing: the latent is left alone.
    d.shift = 0.0f;
    EXPECT_EQ(d.finalize_latent(latent).values(), latent.values());
}

TEST(FlowDenoisers, SefiDualScheduleAndItsArguments) {
    const nlohmann::json fixture = load_runtime_fixture("schedules.json");
    SefiFlowDenoiser d;
    // One call builds both timelines: the lag sigmas are returned, and the lead ones are kept in
    // members for the caller to read. The schedule ends at 0.001, not at 0.
    const std::vector<float> lag = d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr);
    EXPECT_EQ(d.lead_timesteps, fixture["sefi_timesteps"]["lead"].get<std::vector<float>>());
    EXPECT_EQ(d.lag_timesteps, fixture["sefi_timesteps"]["lag"].get<std::vector<float>>());
    EXPECT_EQ(lag, d.lag_sigmas);
    EXPECT_EQ(lag.front(), 1.0f);
    EXPECT_LT(lag[1], 1.0f);
    EXPECT_EQ(lag.back(), 0.001f);
    for (size_t i = 0; i < lag.size(); ++i) {
        EXPECT_EQ(d.lead_sigmas[i], d.lead_timesteps[i] / 1000.0f);
    }

    // With no offset between the two timelines they coincide.
    d.get_sigmas(6, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, "sefi_delta_t=0");
    EXPECT_EQ(d.lead_timesteps, d.lag_timesteps);

    // The arguments of one request do not stay for the next one.
    d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, "sefi_alpha=3, sefi_delta_t=0.3");
    // The parsed value stays in the member after the call, so the next call has to restore the
    // defaults before it reads its own arguments.
    EXPECT_EQ(d.alpha, 3.0f);
    EXPECT_EQ(d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr), lag);
    EXPECT_EQ(d.alpha, SefiFlowDenoiser::kDefaultAlpha);
    EXPECT_EQ(d.delta_t, SefiFlowDenoiser::kDefaultDeltaT);

    LogCapture log;
    // Each argument is rejected on its own and its default is used. "fast" is not a number, and
    // "inf" is one but is not finite. Semicolons separate arguments just as commas do above.
    EXPECT_EQ(d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, "sefi_alpha=fast; sefi_delta_t=inf"), lag);
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "ignoring invalid sefi scheduler arg 'sefi_alpha=fast'"));
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "ignoring invalid sefi scheduler arg 'sefi_delta_t=inf'"));
    // An alpha of 0 or less shifts nothing (the schedule would stay at 1): refused like the others.
    for (const char* alpha : {"sefi_alpha=0", "sefi_alpha=-2"}) {
        LogCapture refused;
        EXPECT_EQ(d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, alpha), lag) << alpha;
        EXPECT_TRUE(refused.has(TAVRIN_LOG_WARN, std::string("ignoring invalid sefi scheduler arg '") + alpha + "'"));
    }
    // Odd values give a usable schedule, never NaN.
    for (float v : d.get_sigmas(10, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, "sefi_alpha=0.01, sefi_delta_t=-7")) {
        // A NaN fails both comparisons, so this range test rejects it too.
        EXPECT_TRUE(v >= 0.001f && v <= 1.0f) << v;
    }
}

TEST(FlowDenoisers, OwnSchedules) {
    // Ming's discrete line ends at 0 by itself: exactly one final zero, no step from 0 to 0.
    MingImageFlowDenoiser ming;
    ming.shift = 1.0f;
    // Three steps give three entries here, with the closing zero as one of them, where an appended
    // zero would make four.
    EXPECT_EQ(ming.get_sigmas(3, 1024, DISCRETE_SCHEDULER, VERSION_MING_IMAGE, nullptr),
              (std::vector<float>{1.0f, 0.5f, 0.0f}));
    ming.shift = std::numeric_limits<float>::infinity();
    for (uint32_t n : {2u, 5u, 30u}) {
        const std::vector<float> s = ming.get_sigmas(n, 4096, DISCRETE_SCHEDULER, VERSION_MING_IMAGE, nullptr);
        // Guards the size() - 2 index below, which would wrap around on a shorter list.
        ASSERT_GE(s.size(), 2u);
        EXPECT_NE(s[s.size() - 2], 0.0f) << n;
        EXPECT_EQ(s.back(), 0.0f);
    }
    EXPECT_TRUE(ming.get_sigmas(0, 4096, DISCRETE_SCHEDULER, VERSION_MING_IMAGE, nullptr).empty());

    Flux3FlowDenoiser flux3;
    // The middle value is time 0.5 under a factor of 3: 1.5 / (1 + 2 * 0.5) = 0.75.
    EXPECT_EQ(flux3.get_sigmas(2, 0, DISCRETE_SCHEDULER, VERSION_FLUX3_IMAGE_KLEIN, nullptr),
              (std::vector<float>{1.0f, 0.75f, 0.0f}));
    EXPECT_TRUE(flux3.get_sigmas(0, 0, DISCRETE_SCHEDULER, VERSION_FLUX3_IMAGE_KLEIN, nullptr).empty());

    MOSSImageFlowDenoiser moss;
    EXPECT_EQ(moss.get_sigmas(1, 0, DISCRETE_SCHEDULER, VERSION_MOSS_IMAGE, nullptr), (std::vector<float>{1.0f, 0.0f}));
    {
        // An impossible schedule is an empty list with the reason logged, as for every scheduler.
        LogCapture log;
        EXPECT_TRUE(moss.get_sigmas(0, 0, DISCRETE_SCHEDULER, VERSION_MOSS_IMAGE, nullptr).empty());
        // Nothing in this test sets the shift back, so the SIMPLE_SCHEDULER request below also
        // starts from 0. It checks the length alone: 8 steps plus the final entry.
        moss.shift = 0.0f;
        EXPECT_TRUE(moss.get_sigmas(8, 0, DISCRETE_SCHEDULER, VERSION_MOSS_IMAGE, nullptr).empty());
        // Exactly two messages are expected, one for zero steps and one for zero shift. The log is
        // read before the direct call below, so that call cannot affect the count.
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR), (std::vector<std::string>(2,
                                                                            "MOSS schedule requires positive steps "
                                                                            "and shifts")));
        EXPECT_TRUE(moss_snapped_schedule(4, 1000, -1.0f, 1.0f).empty());
    }
    // Other schedulers go through the dispatch.
    EXPECT_EQ(moss.get_sigmas(8, 0, SIMPLE_SCHEDULER, VERSION_MOSS_IMAGE, nullptr).size(), 9u);
    // Repeated snapped values are dropped: many steps on a strong shift give fewer entries.
    const std::vector<float> dense = moss_snapped_schedule(900, 1000, 50.0f, 1.0f);
    // Without dropping, 900 steps and the final entry would make 901. A factor of 50 crowds the
    // early times to about 1 / (900 * 50) = 0.00002 apart, much finer than a grid of 1000 steps,
    // so many snap to the same value.
    EXPECT_LT(dense.size(), 901u);
    for (size_t i = 1; i < dense.size(); ++i) {
        // Strictly falling values also prove that no duplicate is left, which would be a sampling
        // step of zero length.
        EXPECT_LT(dense[i], dense[i - 1]);
    }
}
