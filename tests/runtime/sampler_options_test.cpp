// The sampler's request options: noise-sampler choice, the euler latent options, lcm and tcd
// settings, lms settings and their bounds, euler_ge's gamma, and the Sefi two-clock loop. Every
// bad value is a warning, never an exception.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_numeric.h"
#include "fixture_json.h"
#include "gaussian_problem.h"
#include "runtime/rng.h"
#include "runtime/sampler.h"
#include "runtime/sampler_methods.h"

namespace {

class CountingRNG : public RNG {
public:
    explicit CountingRNG(float value = 1.0f) : value_(value) {}
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        ++calls;
        return std::vector<float>(n, value_);
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRNG>(*this); }
    size_t calls = 0;

private:
    float value_;
};

// A model that predicts 0: every step then shows its own arithmetic plainly.
tavrin::guidance::GuiderOutput zero_prediction(const tavrin::Tensor<float>& x, float, int) {
    tavrin::guidance::GuiderOutput out;
    out.denoised = tavrin::Tensor<float>(x.shape());
    out.uncond_denoised = out.denoised;
    return out;
}

tavrin::Tensor<float> run(sample_method_t method, const DenoiseCallback& denoise, tavrin::Tensor<float> x,
                          std::vector<float> sigmas, std::shared_ptr<RNG> rng, const char* args, float eta = 0.0f,
                          bool flow = false) {
    return run_sample_method(method, denoise, std::move(x), std::move(sigmas), std::move(rng), flow, args, eta,
                             nullptr);
}

}  // namespace

TEST(NoiseSamplerChoice, ArgumentsAndFallbacks) {
    struct Case {
        sample_method_t method;
        std::vector<float> sigmas;
        const char* args;
        std::vector<std::pair<tavrin_log_level_t, std::string>> logged;
        bool tree;  // the run's generator advances by two draws at the first noise (tree entropy)
    };
    const std::vector<float> two_levels = {2.0f, 1.0f, 0.0f};
    const std::vector<Case> cases = {
        {DPMPP2M_SDE_BT_SAMPLE_METHOD, two_levels, "", {}, true},
        {DPMPP2M_SDE_BT_SAMPLE_METHOD,
         two_levels,
         "noise_sampler=iid",
         {{TAVRIN_LOG_INFO, "setting noise sampler to independent and identically distributed (iid)"}},
         false},
        {DPMPP2M_SDE_BT_SAMPLE_METHOD,
         {1.0f, 1.0f, 0.0f},
         "",
         {{TAVRIN_LOG_INFO, "independent and identically distributed"}},
         false},
        {EULER_A_SAMPLE_METHOD,
         two_levels,
         "noise_sampler=brownian_tree",
         {{TAVRIN_LOG_INFO, "setting noise sampler to Brownian tree (cpu RNG)"}},
         true},
        {EULER_A_SAMPLE_METHOD,
         two_levels,
         "noise_sampler=brownian_tree; brownian_tree_rng=gpu",
         {{TAVRIN_LOG_WARN,
           "ignoring invalid brownian_tree_rng value 'gpu'; expected cpu, cuda, std_default or sampler_rng"},
          {TAVRIN_LOG_INFO, "Brownian tree (cpu RNG)"}},
         true},
        {EULER_A_SAMPLE_METHOD,
         two_levels,
         "noise_sampler=brownian_tree,brownian_tree_rng=std_default",
         {{TAVRIN_LOG_INFO, "Brownian tree (std_default RNG)"}},
         true},
        {EULER_A_SAMPLE_METHOD,
         two_levels,
         "noise_sampler=foo",
         {{TAVRIN_LOG_WARN, "unknown noise_sampler value 'foo'; using default"}},
         false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto rng = std::make_shared<CountingRNG>();
        GaussianProblem problem;
        const auto out = run(c.method, problem.callback(), tavrin::Tensor<float>({4}), c.sigmas, rng, c.args, 1.0f);
        ASSERT_FALSE(out.empty()) << c.args;
        for (const auto& [level, text] : c.logged) {
            EXPECT_TRUE(log.has_fragment(level, text)) << c.args << ": " << text;
        }
        if (c.logged.empty()) {
            EXPECT_EQ(log.count(TAVRIN_LOG_INFO) + log.count(TAVRIN_LOG_WARN), 0u) << c.args;
        }
        // One noisy step: the tree draws its entropy (one call of two values), IID one tensor.
        EXPECT_EQ(rng->calls, 1u) << c.args;
    }
}

TEST(EulerLatentOptions, GainSharpenAndExtrapolation) {
    // latent_gain scales every plane's deviations from its mean.
    tavrin::Tensor<float> planes({2, 2, 2}, {1, 2, 3, 6, -1, -1, 1, 1});
    tavrin::sampler::apply_latent_gain(planes, 2.0f);
    EXPECT_EQ(planes.values(), (std::vector<float>{-1, 1, 3, 9, -2, -2, 2, 2}));

    // latent_sharpen leaves a constant plane alone and raises an isolated peak by s (1 - 0.4026^2).
    tavrin::Tensor<float> flat = tavrin::Tensor<float>::filled({5, 4}, 0.75f);
    tavrin::sampler::apply_latent_sharpen(flat, 3.0f);
    for (const float v : flat.values()) {
        EXPECT_NEAR(v, 0.75f, 1e-6f);
    }
    tavrin::Tensor<float> peak({9, 9});
    peak.at({4, 4}) = 1.0f;
    tavrin::sampler::apply_latent_sharpen(peak, 0.5f);
    EXPECT_NEAR(peak.at({4, 4}), 1.0f + 0.5f * (1.0f - 0.4026f * 0.4026f), 1e-6f);
    EXPECT_NEAR(peak.at({2, 4}), 0.5f * -(0.0545f * 0.4026f), 1e-7f);

    // Explicitly neutral options are plain euler; x0_extrapolate extends the last two predictions.
    GaussianProblem problem;
    const std::vector<float> sigmas = {4.0f, 2.0f, 1.0f, 0.0f};
    const tavrin::Tensor<float> x({3}, {1.0f, -2.0f, 0.5f});
    const auto plain = run(EULER_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr, "");
    const auto neutral = run(EULER_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr,
                             "latent_gain=1, x0_extrapolate=0, latent_sharpen=0");
    EXPECT_EQ(plain.values(), neutral.values());
    std::vector<tavrin::Tensor<float>> predictions;
    const DenoiseCallback record = [&](const tavrin::Tensor<float>& in, float sigma, int step) {
        auto out = problem.callback()(in, sigma, step);
        predictions.push_back(out.denoised);
        return out;
    };
    const auto extrapolated = run(EULER_SAMPLE_METHOD, record, x, sigmas, nullptr, "x0_extrapolate=0.5");
    ASSERT_EQ(predictions.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const float n = predictions[2].values()[k];
        const float p = predictions[1].values()[k];
        EXPECT_FLOAT_EQ(extrapolated.values()[k], n + 0.5f * (n - p));
    }
    // With a single sigma no step runs, but the plane options still apply.
    const auto gained = run(EULER_SAMPLE_METHOD, problem.callback(), tavrin::Tensor<float>({2}, {1.0f, 3.0f}), {1.0f},
                            nullptr, "latent_gain=0");
    EXPECT_EQ(gained.values(), (std::vector<float>{2.0f, 2.0f}));
}

TEST(SamplerArguments, InvalidValuesWarnAndKeepDefaults) {
    struct Case {
        sample_method_t method;
        const char* args;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {EULER_SAMPLE_METHOD, "latent_gain=abc", "ignoring invalid euler extra sample arg 'latent_gain=abc'"},
        {EULER_SAMPLE_METHOD, "x0_extrapolate=1.5x", "ignoring invalid euler extra sample arg 'x0_extrapolate=1.5x'"},
        {EULER_SAMPLE_METHOD, "latent_sharpen=nan", "ignoring invalid euler extra sample arg 'latent_sharpen=nan'"},
        {EULER_GE_SAMPLE_METHOD, "gamma=two", "ignoring invalid euler_ge extra sample arg 'gamma=two'"},
        {LCM_SAMPLE_METHOD, "noise_scale_start=inf", "ignoring invalid lcm extra sample arg 'noise_scale_start=inf'"},
        {LMS_SAMPLE_METHOD, "lms_max_order=four", "ignoring invalid lms extra sample arg 'lms_max_order=four'"},
        {LMS_SAMPLE_METHOD, "lms_divisions=1e3", "ignoring invalid lms extra sample arg 'lms_divisions=1e3'"},
        {EULER_SAMPLE_METHOD, "tq_order=3.5", "ignoring invalid teacher-quadrature extra sample arg 'tq_order=3.5'"},
        {EULER_SAMPLE_METHOD, "tq_nodes=0:x", "invalid teacher node 'x'"},
    };
    GaussianProblem problem;
    const std::vector<float> sigmas = {4.0f, 2.0f, 1.0f, 0.0f};
    const tavrin::Tensor<float> x({3}, {1.0f, -2.0f, 0.5f});
    for (const Case& c : cases) {
        LogCapture log;
        auto rng = create_rng(CPU_RNG);
        const auto with_bad = run(c.method, problem.callback(), x, sigmas, rng, c.args);
        rng->manual_seed(0);
        const auto plain = run(c.method, problem.callback(), x, sigmas, rng, "");
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.args;
        EXPECT_EQ(with_bad.values(), plain.values()) << c.args;
    }
}

TEST(EulerGe, GammaOneIsEulerAndTheFirstStepIsAlwaysEuler) {
    GaussianProblem problem;
    problem.s = 0.5;
    const std::vector<float> sigmas = polynomial_schedule(7, 10.0, 3.0);
    const tavrin::Tensor<float> x({2}, {1.0f, -3.0f});
    const auto euler = run(EULER_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr, "");
    const auto ge1 = run(EULER_GE_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr, "gamma=1");
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(ge1.values()[k], euler.values()[k], 1e-6f * std::abs(euler.values()[k]));
    }
    const std::vector<float> one_step = {10.0f, 5.0f};
    EXPECT_EQ(run(EULER_GE_SAMPLE_METHOD, problem.callback(), x, one_step, nullptr, "gamma=7").values(),
              run(EULER_SAMPLE_METHOD, problem.callback(), x, one_step, nullptr, "").values());
}

// lcm with a zero prediction leaves scale_i x sigma_{i+1} x noise after step i (noise all ones);
// the scale runs linearly from noise_scale_start to noise_scale_end over the steps i / (n - 1).
TEST(LcmOptions, NoiseScaleAndClipping) {
    const std::vector<float> sigmas = {3.0f, 2.0f, 1.0f, 0.5f, 0.0f};
    struct Case {
        const char* args;
        std::vector<float> scales;  // of steps 0, 1 and 2 (step 3 ends at sigma 0, without noise)
    };
    const std::vector<Case> cases = {
        {"", {1.0f, 1.0f, 1.0f}},
        {"noise_scale_start=0.5", {0.5f, 0.5f, 0.5f}},
        {"noise_scale_end=0", {1.0f, 2.0f / 3.0f, 1.0f / 3.0f}},
        {"noise_scale_start=0.5,noise_scale_end=1.5", {0.5f, 5.0f / 6.0f, 7.0f / 6.0f}},
        {"noise_scale_start=bad,noise_scale_end=0", {1.0f, 2.0f / 3.0f, 1.0f / 3.0f}},
    };
    for (const Case& c : cases) {
        std::vector<float> seen;
        const DenoiseCallback denoise = [&](const tavrin::Tensor<float>& x, float s, int step) {
            if (step > 1) {
                seen.push_back(x.values()[0]);
            }
            return zero_prediction(x, s, step);
        };
        LogCapture log;
        const auto out = run(LCM_SAMPLE_METHOD, denoise, tavrin::Tensor<float>({2}), sigmas,
                             std::make_shared<CountingRNG>(), c.args);
        ASSERT_EQ(seen.size(), 3u) << c.args;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(seen[i], c.scales[i] * sigmas[i + 1], 1e-6f) << c.args << " step " << i;
        }
        EXPECT_EQ(out.values()[0], 0.0f) << c.args;  // the last step returns the prediction
    }
    // Clipping: noise {3, -1} has population std 2, so a clip of 1 bounds it to +-2.
    std::vector<float> seen;
    const DenoiseCallback denoise = [&](const tavrin::Tensor<float>& x, float s, int step) {
        if (step == 2) {
            seen = x.values();
        }
        return zero_prediction(x, s, step);
    };
    class PairRNG : public CountingRNG {
    public:
        std::vector<float> randn(uint32_t n) override {
            std::vector<float> v(n);
            for (uint32_t k = 0; k < n; ++k) {
                v[k] = k % 2 == 0 ? 3.0f : -1.0f;
            }
            return v;
        }
    };
    run(LCM_SAMPLE_METHOD, denoise, tavrin::Tensor<float>({2}), {1.0f, 0.5f, 0.0f}, std::make_shared<PairRNG>(),
        "noise_clip_std=1");
    EXPECT_EQ(seen, (std::vector<float>{1.0f, -0.5f}));
}

TEST(TcdOptions, GammaOutsideTheTableIsClampedAndTheLastStepLandsOnTheTable) {
    // gamma 8 (a model default somewhere) must not index past the table: clamped to 1 with a warning.
    GaussianProblem problem;
    problem.s = 0.5;
    const std::vector<float> sigmas = {14.0f, 3.0f, 0.5f, 0.0f};
    for (const float gamma : {8.0f, -2.0f}) {
        LogCapture log;
        const auto out = run(TCD_SAMPLE_METHOD, problem.callback(), tavrin::Tensor<float>({2}, {5.0f, -5.0f}), sigmas,
                             create_rng(CPU_RNG), "", gamma);
        ASSERT_EQ(out.numel(), 2);
        EXPECT_TRUE(std::isfinite(out.values()[0]) && std::isfinite(out.values()[1]));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "is outside 0..1")) << gamma;
    }
    // A level below the table's first one (0.0292) leaves no noise to add rather than a NaN.
    const auto below = run(TCD_SAMPLE_METHOD, problem.callback(), tavrin::Tensor<float>({2}, {5.0f, -5.0f}),
                           {3.0f, 0.5f, 0.01f, 0.0f}, create_rng(CPU_RNG), "", 0.3f);
    EXPECT_TRUE(std::isfinite(below.values()[0]) && std::isfinite(below.values()[1]));
    // gamma 0 draws nothing; the step into sigma 0 is sqrt(a0) den + sqrt(1 - a0) eps.
    auto rng = std::make_shared<CountingRNG>();
    const float x0 = 2.0f;
    const float s = 1.5f;
    const auto out = run(TCD_SAMPLE_METHOD, problem.callback(), tavrin::Tensor<float>({1}, {x0}), {s, 0.0f}, rng, "");
    EXPECT_EQ(rng->calls, 0u);
    const double den = problem.denoise_factor(s) * x0;
    const double eps = (x0 - den) / s;
    EXPECT_NEAR(out.values()[0], std::sqrt(0.99915) * den + std::sqrt(1 - 0.99915) * eps, 1e-6);
}

TEST(LmsOptions, OrderShiftAndBounds) {
    GaussianProblem problem;
    problem.s = 0.5;
    const std::vector<float> sigmas = polynomial_schedule(12, 10.0, 3.0);
    const tavrin::Tensor<float> x({1}, {1.0f});
    auto lms = [&](const char* args) { return run(LMS_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr, args); };
    // Order 1 is Euler, with c_0 = sigma' - sigma up to the midpoint rule's rounding.
    const auto euler = run(EULER_SAMPLE_METHOD, problem.callback(), x, sigmas, nullptr, "");
    for (const char* args : {"lms_max_order=1", "lms_max_order=0", "lms_max_order=-5", "lms_divisions=0"}) {
        if (std::string(args) == "lms_divisions=0") {
            // Every coefficient sigma' - sigma: each history term enters with the full step.
            EXPECT_NE(lms(args).values()[0], euler.values()[0]);
            continue;
        }
        EXPECT_NEAR(lms(args).values()[0], euler.values()[0], 1e-5) << args;
    }
    EXPECT_EQ(lms("lms_shift=-3").values(), lms("lms_shift=0").values());
    EXPECT_NE(lms("lms_shift=1").values(), lms("lms_shift=0").values());
    EXPECT_EQ(lms("").values(), lms("lms_shift=1").values());
    // lms_divisions < 0: every coefficient 0, the latent never moves.
    EXPECT_EQ(lms("lms_divisions=-1").values(), x.values());
    // Request-sized work is bounded: a huge order keeps 7 history latents, huge divisions 1e5.
    LogCapture log;
    EXPECT_EQ(lms("lms_max_order=100000").values(), lms("lms_max_order=8").values());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "lms_max_order 100000 is above 8; using 8"));
    EXPECT_FALSE(lms("lms_divisions=2000000000").empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "lms_divisions 2000000000 is above 100000; using 100000"));
}

// A SefiFlowDenoiser walks its own lag/lead schedules: channels [0, 16) step along the lead
// levels, [16, 144) along the lag levels, the rest stays; the method and sigmas are ignored.
TEST(SefiLoop, TwoClocksAndSkippedLevels) {
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    sefi->lag_sigmas = {1.0f, 1e-9f, 0.5f, 0.0f};
    sefi->lead_sigmas = {0.9f, 0.6f, 0.3f, 0.0f};
    tavrin::Tensor<float> x = tavrin::Tensor<float>::filled({1, 1, 150, 1}, 1.0f);
    std::vector<int> steps;
    std::vector<float> levels;
    const DenoiseCallback denoise = [&](const tavrin::Tensor<float>& in, float sigma, int step) {
        steps.push_back(step);
        levels.push_back(sigma);
        return zero_prediction(in, sigma, step);
    };
    const auto out = run_sample_method(EULER_A_SAMPLE_METHOD, denoise, x, {5.0f, 0.0f}, nullptr, true, "", 1.0f, sefi);
    EXPECT_EQ(steps, (std::vector<int>{1, 3}));
    EXPECT_EQ(levels, (std::vector<float>{1.0f, 0.5f}));
    // Zero prediction: x <- x + (x / f) dt. Lead: 1 * (1 - 0.3) then * (1 - 0.3 / 0.5); lag: to 0.
    ASSERT_EQ(out.numel(), 150);
    EXPECT_NEAR(out.values()[0], (1.0f + (0.6f - 0.9f)) * (1.0f + (0.0f - 0.3f) / 0.5f), 1e-6f);
    EXPECT_NEAR(out.values()[16], 0.0f, 1e-6f);
    EXPECT_EQ(out.values()[149], 1.0f);

    LogCapture log;
    const auto refused = run_sample_method(EULER_SAMPLE_METHOD, denoise, tavrin::Tensor<float>({1, 1, 16, 1}), {1.0f},
                                           nullptr, true, "", 0.0f, sefi);
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "needs 144 channels"));
}
