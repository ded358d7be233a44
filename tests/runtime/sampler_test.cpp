// The sampler against mathematics: every deterministic method converges to the exact
// probability-flow ODE solution of a Gaussian problem at its expected order, every stochastic
// method carries the data distribution's mean and variance (computed exactly by probing the
// linear map from initial latent and noise draws to the result), and the callback contract.
#include "runtime/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_numeric.h"
#include "fixture_json.h"
#include "gaussian_problem.h"
#include "runtime/rng.h"
#include "runtime/sampling_names.h"

namespace {

// Noise draw c (0-based) is the unit vector at element 2 + c: run over a latent whose element 0
// starts at 0 and element 1 at 1, the result tells the sampler's affine map exactly:
// result[k] = a x[k] + c + sum_j b_j z_j[k].
class ProbeRNG : public RNG {
public:
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        std::vector<float> v(n, 0.0f);
        if (2 + calls < n) {
            v[2 + calls] = 1.0f;
        }
        ++calls;
        return v;
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<ProbeRNG>(*this); }
    size_t calls = 0;
};

// A constant stream, for options that scale or clip the noise.
class ConstantRNG : public RNG {
public:
    explicit ConstantRNG(std::vector<float> pattern) : pattern_(std::move(pattern)) {}
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        ++calls;
        std::vector<float> v(n);
        for (uint32_t k = 0; k < n; ++k) {
            v[k] = pattern_[k % pattern_.size()];
        }
        return v;
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<ConstantRNG>(*this); }
    size_t calls = 0;

private:
    std::vector<float> pattern_;
};

struct Law {
    double mean;
    double var;
    size_t draws;
};

// The exact law of the result when the initial latent has mean mu0 and variance var0.
Law exact_law(sample_method_t method, const GaussianProblem& problem, const std::vector<float>& sigmas, float eta,
              double mu0, double var0, const char* args = "") {
    const size_t n = sigmas.size() + 3;  // at most one draw per step in every method probed here
    tavrin::Tensor<float> x({static_cast<int64_t>(n)});
    x.data()[1] = 1.0f;
    auto rng = std::make_shared<ProbeRNG>();
    const tavrin::Tensor<float> out =
        run_sample_method(method, problem.callback(), x, sigmas, rng, problem.flow, args, eta, nullptr);
    EXPECT_EQ(out.numel(), static_cast<int64_t>(n));
    EXPECT_LE(rng->calls + 2, n);
    if (out.numel() != static_cast<int64_t>(n)) {
        return {NAN, NAN, 0};
    }
    const double c = out.data()[0];
    const double a = out.data()[1] - c;
    double noise_var = 0.0;
    for (size_t j = 2; j < n; ++j) {
        const double b = out.data()[j] - c;
        noise_var += b * b;
    }
    return {a * mu0 + c, a * a * var0 + noise_var, rng->calls};
}

std::vector<float> log_uniform_schedule(int n, double sigma_max, double sigma_min) {
    std::vector<float> sigmas;
    for (int i = 0; i <= n; ++i) {
        sigmas.push_back(static_cast<float>(sigma_max * std::pow(sigma_min / sigma_max, static_cast<double>(i) / n)));
    }
    return sigmas;
}

// The scaled-linear training table (betas 0.00085..0.012) at timesteps 999 (1 - i/n), then 0.
std::vector<float> table_schedule(int n) {
    std::vector<double> alphas(1000);
    double a = 1.0;
    for (int k = 0; k < 1000; ++k) {
        const double root = std::sqrt(0.00085) + (std::sqrt(0.012) - std::sqrt(0.00085)) * k / 999.0;
        a *= 1.0 - root * root;
        alphas[static_cast<size_t>(k)] = a;
    }
    std::vector<float> sigmas;
    for (int i = 0; i < n; ++i) {
        const int t = static_cast<int>(std::floor(999.0 * (1.0 - static_cast<double>(i) / n)));
        const double ac = alphas[static_cast<size_t>(t)];
        sigmas.push_back(static_cast<float>(std::sqrt((1.0 - ac) / ac)));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

constexpr double kTableAlpha0 = 0.99915;
constexpr double kTableSigma0 = 0.029167157577164902;

}  // namespace

TEST(SampleMethodNames, KeysDisplayNamesAndParsing) {
    for (int v = 0; v < SAMPLE_METHOD_COUNT; ++v) {
        const auto method = static_cast<sample_method_t>(v);
        EXPECT_EQ(str_to_sample_method(tavrin_sample_method_name(method)), method);
    }
    EXPECT_STREQ(tavrin_sample_method_name(DPMPP2M_SDE_BT_SAMPLE_METHOD), "dpm++2m_sde_bt");
    EXPECT_STREQ(tavrin::pipeline::sampling_methods_str[DDIM_TRAILING_SAMPLE_METHOD], "DDIM \"trailing\"");
    EXPECT_STREQ(tavrin::pipeline::sampling_methods_str[LMS_SAMPLE_METHOD], "LMS");
    EXPECT_STREQ(tavrin_sample_method_name(SAMPLE_METHOD_COUNT), "NONE");
    EXPECT_STREQ(tavrin_sample_method_name(static_cast<sample_method_t>(-1)), "NONE");
    for (const char* bad : {"Euler", "euler ", "k_euler", ""}) {
        EXPECT_EQ(str_to_sample_method(bad), SAMPLE_METHOD_COUNT) << bad;
    }
    EXPECT_EQ(str_to_sample_method(nullptr), SAMPLE_METHOD_COUNT);
}

// Deterministic methods (stochastic ones with eta 0) on the exact Gaussian ODE: the error of the
// final latent against x(sigma_max) v(0) / v(sigma_max) falls like N^-p. Schedules shrink every
// step as N grows, down to exactly 0. The observed order (slope over the three step counts) must
// reach the expected one; multistep methods start with lower-order steps, which bounds their
// asymptotic order by 2.
TEST(SamplerConvergence, DeterministicMethodsReachTheirOrder) {
    struct Case {
        sample_method_t method;
        bool flow;
        const char* args;
        double order;
        std::vector<int> steps = {32, 64, 128};
    };
    const std::vector<Case> cases = {
        {EULER_SAMPLE_METHOD, false, "", 1},
        {EULER_A_SAMPLE_METHOD, false, "", 1},
        {DDIM_TRAILING_SAMPLE_METHOD, false, "", 1},
        {EULER_CFG_PP_SAMPLE_METHOD, false, "", 1},
        {EULER_A_CFG_PP_SAMPLE_METHOD, false, "", 1},
        {EULER_GE_SAMPLE_METHOD, false, "", 1, {128, 256, 512}},
        {HEUN_SAMPLE_METHOD, false, "", 2},
        {DPM2_SAMPLE_METHOD, false, "", 2},
        {DPMPP2S_A_SAMPLE_METHOD, false, "", 2},
        {DPMPP2M_SAMPLE_METHOD, false, "", 2},
        {IPNDM_SAMPLE_METHOD, false, "", 2},
        {IPNDM_V_SAMPLE_METHOD, false, "", 2},
        {LMS_SAMPLE_METHOD, false, "lms_shift=0", 2},
        {LMS_SAMPLE_METHOD, false, "", 1, {256, 512, 1024}},
        {RES_MULTISTEP_SAMPLE_METHOD, false, "", 2},
        {RES_2S_SAMPLE_METHOD, false, "", 2},
        {DPMPP2M_SDE_SAMPLE_METHOD, false, "", 2},
        {DPMPP2M_SDE_BT_SAMPLE_METHOD, false, "", 2},
        {EULER_SAMPLE_METHOD, true, "", 1},
        {EULER_A_SAMPLE_METHOD, true, "", 1},
        {DDIM_TRAILING_SAMPLE_METHOD, true, "", 1},
        {EULER_CFG_PP_SAMPLE_METHOD, true, "", 1},
        {EULER_A_CFG_PP_SAMPLE_METHOD, true, "", 1},
        {EULER_GE_SAMPLE_METHOD, true, "", 1},
        {HEUN_SAMPLE_METHOD, true, "", 2},
        {DPM2_SAMPLE_METHOD, true, "", 2},
        {DPMPP2S_A_SAMPLE_METHOD, true, "", 2},
        {DPMPP2M_SAMPLE_METHOD, true, "", 2},
        {IPNDM_SAMPLE_METHOD, true, "", 2, {16, 32, 64}},
        {IPNDM_V_SAMPLE_METHOD, true, "", 2, {16, 32, 64}},
        {LMS_SAMPLE_METHOD, true, "lms_shift=0", 2},
        {LMS_SAMPLE_METHOD, true, "", 1, {256, 512, 1024}},
        {RES_MULTISTEP_SAMPLE_METHOD, true, "", 2},
        {RES_2S_SAMPLE_METHOD, true, "", 2},
        {DPMPP2M_SDE_SAMPLE_METHOD, true, "", 2},
    };
    for (const Case& c : cases) {
        GaussianProblem problem;
        problem.s = 0.5;
        problem.flow = c.flow;
        const double sigma_max = c.flow ? 1.0 : 10.0;
        std::vector<double> errors;
        for (const int n : c.steps) {
            const std::vector<float> sigmas = polynomial_schedule(n, sigma_max, c.flow ? 2.0 : 3.0);
            auto rng = create_rng(CPU_RNG);
            const tavrin::Tensor<float> out =
                run_sample_method(c.method, problem.callback(), tavrin::Tensor<float>({1}, {1.0f}), sigmas, rng, c.flow,
                                  c.args, 0.0f, nullptr);
            ASSERT_EQ(out.numel(), 1);
            const double exact = problem.ode_map(sigma_max, 0.0);
            errors.push_back(std::abs(out.data()[0] - exact) / exact);
        }
        const double observed = std::log2(errors[0] / errors[2]) / 2.0;
        EXPECT_GE(observed, c.order - 0.15) << tavrin_sample_method_name(c.method) << (c.flow ? " flow " : " VE ")
                                            << c.args << ": errors " << errors[0] << " " << errors[2];
        EXPECT_LT(errors[2], 0.02) << tavrin_sample_method_name(c.method);
    }
}

// dpm++2mv2 weights its step with the mean of the last two log-sigma steps, so it integrates the
// ODE only where consecutive steps are equal in log sigma: there it is DPM-Solver++(2M).
TEST(SamplerConvergence, ModifiedDpmpp2mIsSecondOrderOnLogUniformSchedules) {
    GaussianProblem problem;
    problem.s = 0.5;
    std::vector<double> errors;
    for (const int n : {16, 32, 64}) {
        const std::vector<float> sigmas = log_uniform_schedule(n, 10.0, 0.05);
        auto rng = create_rng(CPU_RNG);
        const tavrin::Tensor<float> one({1}, {1.0f});
        const auto v2 =
            run_sample_method(DPMPP2Mv2_SAMPLE_METHOD, problem.callback(), one, sigmas, rng, false, "", 0.0f, nullptr);
        const auto v1 =
            run_sample_method(DPMPP2M_SAMPLE_METHOD, problem.callback(), one, sigmas, rng, false, "", 0.0f, nullptr);
        ASSERT_EQ(v2.numel(), 1);
        EXPECT_NEAR(v2.data()[0], v1.data()[0], 1e-5);
        const double exact = problem.ode_map(10.0, 0.05);
        errors.push_back(std::abs(v2.data()[0] - exact) / exact);
    }
    EXPECT_GE(std::log2(errors[0] / errors[2]) / 2.0, 1.85);
}

// tcd with gamma 0 is DDIM on the training table; its last step lands on the table's first level
// and returns the latent there in variance-preserving units: sqrt(a0) x(sigma0).
TEST(SamplerConvergence, TcdWithoutGammaIsFirstOrderOnTheTable) {
    GaussianProblem problem;
    problem.s = 0.5;
    std::vector<double> errors;
    for (const int n : {25, 50, 100}) {
        const std::vector<float> sigmas = table_schedule(n);
        auto rng = create_rng(CPU_RNG);
        const auto out = run_sample_method(TCD_SAMPLE_METHOD, problem.callback(), tavrin::Tensor<float>({1}, {1.0f}),
                                           sigmas, rng, false, "", 0.0f, nullptr);
        ASSERT_EQ(out.numel(), 1);
        const double exact = std::sqrt(kTableAlpha0) * problem.ode_map(sigmas[0], kTableSigma0);
        errors.push_back(std::abs(out.data()[0] - exact) / exact);
    }
    EXPECT_GE(std::log2(errors[0] / errors[2]) / 2.0, 0.85);
}

// Stochastic methods: the result's law (exact, from the probe) has the data's mean and variance
// up to a discretisation error that vanishes as the steps grow. Starting law: N(m, s^2 + sigma^2)
// for VE, N(0, 1) for flow at sigma 1. dpm++2m_sde and euler_a_cfg_pp have no flow form, and lcm
// and tcd have laws of their own (below).
TEST(SamplerStatistics, StochasticMethodsKeepMeanAndVariance) {
    struct Case {
        sample_method_t method;
        bool flow;
        float eta;
    };
    const std::vector<Case> cases = {
        {EULER_A_SAMPLE_METHOD, false, 1.0f},        {EULER_A_SAMPLE_METHOD, true, 1.0f},
        {DDIM_TRAILING_SAMPLE_METHOD, false, 1.0f},  {DDIM_TRAILING_SAMPLE_METHOD, true, 0.5f},
        {DPMPP2S_A_SAMPLE_METHOD, false, 1.0f},      {DPMPP2S_A_SAMPLE_METHOD, true, 1.0f},
        {EULER_A_CFG_PP_SAMPLE_METHOD, false, 1.0f}, {EULER_GE_SAMPLE_METHOD, false, 1.0f},
        {EULER_GE_SAMPLE_METHOD, true, 1.0f},        {RES_MULTISTEP_SAMPLE_METHOD, false, 1.0f},
        {RES_MULTISTEP_SAMPLE_METHOD, true, 1.0f},   {RES_2S_SAMPLE_METHOD, false, 1.0f},
        {RES_2S_SAMPLE_METHOD, true, 1.0f},          {ER_SDE_SAMPLE_METHOD, false, 1.0f},
        {ER_SDE_SAMPLE_METHOD, true, 1.0f},          {DPMPP2M_SDE_SAMPLE_METHOD, false, 1.0f},
        {DPMPP2M_SDE_SAMPLE_METHOD, false, 0.5f},    {DPMPP2M_SDE_BT_SAMPLE_METHOD, false, 1.0f},
    };
    for (const Case& c : cases) {
        GaussianProblem problem;
        problem.s = 0.5;
        problem.m = 0.3;
        problem.flow = c.flow;
        const double sigma_max = c.flow ? 1.0 : 10.0;
        const double mu0 = problem.marginal_mean(sigma_max);
        const double var0 = problem.marginal_std(sigma_max) * problem.marginal_std(sigma_max);
        const char* args = c.method == DPMPP2M_SDE_BT_SAMPLE_METHOD ? "noise_sampler=iid" : "";
        double previous_error = INFINITY;
        for (const int n : {25, 100, 400}) {
            const std::vector<float> sigmas = polynomial_schedule(n, sigma_max, c.flow ? 2.0 : 3.0);
            const Law law = exact_law(c.method, problem, sigmas, c.eta, mu0, var0, args);
            const std::string what = std::string(tavrin_sample_method_name(c.method)) + (c.flow ? " flow" : " VE") +
                                     " eta " + std::to_string(c.eta) + " N " + std::to_string(n);
            EXPECT_GT(law.draws, 0u) << what;
            EXPECT_NEAR(law.mean, problem.m, 1e-4) << what;
            const double error = std::abs(law.var / (problem.s * problem.s) - 1.0);
            EXPECT_LT(error, previous_error) << what;
            previous_error = error;
            if (n == 400) {
                EXPECT_LT(error, 0.03) << what << " variance ratio " << law.var / (problem.s * problem.s);
            }
        }
    }
}

// lcm replaces the latent by the prediction and re-noises to the next level: with the exact
// denoiser of Gaussian data its law follows v' = k^2 v + sigma'^2 (VE; flow scales the prediction
// by 1 - sigma'), ending in k^2 v: the variance of a posterior mean, below s^2.
TEST(SamplerStatistics, LcmFollowsItsGaussianRecursion) {
    for (const bool flow : {false, true}) {
        GaussianProblem problem;
        problem.s = 0.5;
        problem.m = 0.3;
        problem.flow = flow;
        const double sigma_max = flow ? 1.0 : 10.0;
        const std::vector<float> sigmas = polynomial_schedule(8, sigma_max, flow ? 1.0 : 3.0);
        double mean = problem.marginal_mean(sigma_max);
        double var = problem.marginal_std(sigma_max) * problem.marginal_std(sigma_max);
        for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
            const double k = problem.denoise_factor(sigmas[i]);
            const double s1 = sigmas[i + 1];
            const double scale = flow ? 1.0 - s1 : 1.0;
            mean = scale * (problem.m + k * (mean - problem.marginal_mean(sigmas[i])));
            var = scale * scale * k * k * var + s1 * s1;
        }
        const Law law = exact_law(LCM_SAMPLE_METHOD, problem, sigmas, 0.0f, problem.marginal_mean(sigma_max),
                                  problem.marginal_std(sigma_max) * problem.marginal_std(sigma_max));
        EXPECT_NEAR(law.mean, mean, 1e-5) << (flow ? "flow" : "VE");
        EXPECT_NEAR(law.var / var, 1.0, 1e-4) << (flow ? "flow" : "VE");
        EXPECT_EQ(law.draws, sigmas.size() - 2);
    }
}

// tcd with gamma > 0 jumps by DDIM to (1 - gamma) of the next timestep and re-noises from there:
// the mean stays exact; the jump does not shrink with the step size, so for an exact denoiser
// its variance keeps a bias towards the table marginal (a0 s^2 + 1 - a0) that falls with the step
// count but does not vanish. The steps themselves equal diffusers' TCDScheduler (reference test).
TEST(SamplerStatistics, TcdKeepsTheMeanAndNearsTheTableMarginal) {
    GaussianProblem problem;
    problem.s = 0.5;
    problem.m = 0.3;
    const double target_var = kTableAlpha0 * problem.s * problem.s + 1.0 - kTableAlpha0;
    double previous_error = INFINITY;
    for (const int n : {25, 100, 400}) {
        const std::vector<float> sigmas = table_schedule(n);
        const double var0 = problem.marginal_std(sigmas[0]) * problem.marginal_std(sigmas[0]);
        const Law law = exact_law(TCD_SAMPLE_METHOD, problem, sigmas, 0.3f, problem.m, var0);
        EXPECT_NEAR(law.mean, std::sqrt(kTableAlpha0) * problem.m, 1e-4) << n;
        const double error = std::abs(law.var / target_var - 1.0);
        EXPECT_LT(error, previous_error) << n;
        previous_error = error;
    }
    EXPECT_LT(previous_error, 0.15);
}

// ---- callback contract -----------------------------------------------------------------------

namespace {

std::vector<int> step_numbers(sample_method_t method, const std::vector<float>& sigmas, bool flow, float eta,
                              const char* args = "") {
    GaussianProblem problem;
    problem.flow = flow;
    std::vector<int> steps;
    auto rng = create_rng(CPU_RNG);
    const auto out = run_sample_method(method, problem.callback(nullptr, &steps),
                                       tavrin::Tensor<float>({2, 2}, {0.1f, -0.2f, 0.3f, 0.4f}), sigmas, rng, flow,
                                       args, eta, nullptr);
    EXPECT_FALSE(out.empty()) << tavrin_sample_method_name(method);
    return steps;
}

}  // namespace

TEST(SamplerContract, StepNumbersOfEveryMethod) {
    const std::vector<float> ve = {3.0f, 2.0f, 1.0f, 0.0f};
    const std::vector<int> single = {1, 2, 3};
    const std::vector<int> paired = {-1, 1, -2, 2, -3};  // the last step into 0 makes one call
    for (int v = 0; v < SAMPLE_METHOD_COUNT; ++v) {
        const auto method = static_cast<sample_method_t>(v);
        const bool two = method == HEUN_SAMPLE_METHOD || method == DPM2_SAMPLE_METHOD ||
                         method == DPMPP2S_A_SAMPLE_METHOD || method == RES_2S_SAMPLE_METHOD;
        EXPECT_EQ(step_numbers(method, ve, false, 0.0f), two ? paired : single) << tavrin_sample_method_name(method);
    }
    // Flow dpm++2s_a at sigma 1 makes a single, positive evaluation.
    EXPECT_EQ(step_numbers(DPMPP2S_A_SAMPLE_METHOD, {1.0f, 0.5f, 0.0f}, true, 1.0f), (std::vector<int>{1, -2}));
    // euler skips a step between equal levels; teacher-quadrature Euler does not.
    EXPECT_EQ(step_numbers(EULER_SAMPLE_METHOD, {1.0f, 1.0f, 0.5f, 0.0f}, false, 0.0f), (std::vector<int>{2, 3}));
}

TEST(SamplerContract, NothingToDoAndUnknownMethods) {
    GaussianProblem problem;
    const tavrin::Tensor<float> x({3}, {1.0f, 2.0f, 3.0f});
    for (int v = 0; v < SAMPLE_METHOD_COUNT; ++v) {
        int calls = 0;
        auto rng = create_rng(CPU_RNG);
        const auto out = run_sample_method(static_cast<sample_method_t>(v), problem.callback(&calls), x, {5.0f}, rng,
                                           false, "", 1.0f, nullptr);
        EXPECT_EQ(out.values(), x.values()) << v;
        EXPECT_EQ(calls, 0) << v;
    }
    for (const int v : {static_cast<int>(SAMPLE_METHOD_COUNT), 99, -1}) {
        int calls = 0;
        const auto out = run_sample_method(static_cast<sample_method_t>(v), problem.callback(&calls), x,
                                           {5.0f, 1.0f, 0.0f}, create_rng(CPU_RNG), false, "", 1.0f, nullptr);
        EXPECT_TRUE(out.empty() && out.shape().empty()) << v;
        EXPECT_EQ(calls, 0) << v;
    }
}

// An empty prediction (a cancelled run or a failed model call) at any evaluation ends every
// method with an empty result and no further call; so does a prediction of the wrong shape. The
// CFG++ methods also need the unconditional prediction.
TEST(SamplerContract, EmptyOrMalformedPredictionsEndTheRun) {
    const std::vector<float> sigmas = {3.0f, 2.0f, 1.0f, 0.5f, 0.0f};
    const tavrin::Tensor<float> x({2, 2}, {0.1f, -0.2f, 0.3f, 0.4f});
    enum class Fault { Empty, WrongShape, NoUncond };
    for (int v = 0; v < SAMPLE_METHOD_COUNT; ++v) {
        const auto method = static_cast<sample_method_t>(v);
        const bool cfg_pp = method == EULER_CFG_PP_SAMPLE_METHOD || method == EULER_A_CFG_PP_SAMPLE_METHOD;
        for (const Fault fault : {Fault::Empty, Fault::WrongShape, Fault::NoUncond}) {
            for (const int fail_at : {1, 3}) {
                if (fault == Fault::NoUncond && !cfg_pp) {
                    continue;
                }
                int calls = 0;
                const DenoiseCallback denoise = [&](const tavrin::Tensor<float>& in, float, int) {
                    tavrin::guidance::GuiderOutput out;
                    ++calls;
                    out.denoised = in;
                    out.denoised *= 0.5f;
                    out.uncond_denoised = out.denoised;
                    if (calls == fail_at) {
                        if (fault == Fault::Empty) {
                            out.denoised = {};
                        } else if (fault == Fault::WrongShape) {
                            out.denoised = tavrin::Tensor<float>({4});
                        } else {
                            out.uncond_denoised = {};
                        }
                    }
                    return out;
                };
                LogCapture log;
                const auto result =
                    run_sample_method(method, denoise, x, sigmas, create_rng(CPU_RNG), false, "", 1.0f, nullptr);
                EXPECT_TRUE(result.empty()) << tavrin_sample_method_name(method) << " fault at call " << fail_at;
                EXPECT_EQ(calls, fail_at) << tavrin_sample_method_name(method);
                EXPECT_EQ(log.has_fragment(TAVRIN_LOG_ERROR, "returned shape"), fault == Fault::WrongShape);
            }
        }
    }
}

TEST(SamplerContract, DdimTrailingIsAncestralEuler) {
    GaussianProblem problem;
    const std::vector<float> sigmas = polynomial_schedule(6, 10.0, 3.0);
    for (const float eta : {0.0f, 1.0f}) {
        auto rng_a = create_rng(CPU_RNG);
        auto rng_b = create_rng(CPU_RNG);
        const tavrin::Tensor<float> x = tavrin::randn({8, 8}, rng_a);
        rng_b->manual_seed(0);
        rng_a->manual_seed(0);
        const auto a =
            run_sample_method(EULER_A_SAMPLE_METHOD, problem.callback(), x, sigmas, rng_a, false, "", eta, nullptr);
        const auto b = run_sample_method(DDIM_TRAILING_SAMPLE_METHOD, problem.callback(), x, sigmas, rng_b, false, "",
                                         eta, nullptr);
        EXPECT_EQ(a.values(), b.values());
    }
}
