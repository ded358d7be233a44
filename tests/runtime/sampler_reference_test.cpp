// Trajectories against the published implementations of the same methods (k-diffusion, with
// torchsde for the Brownian tree, and diffusers' schedulers), recorded by
// tools/fixtures/make_sampler_fixtures.py with the analytic Gaussian denoiser and torch's CPU
// generator, which the engine's "cpu" generator reproduces.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture_json.h"
#include "gaussian_problem.h"
#include "core/tensor/tensor_numeric.h"
#include "runtime/rng.h"
#include "runtime/sampler.h"

namespace {

struct Call {
    float sigma;
    std::vector<float> x;
};

tavrin::Tensor<float> latent_of(const std::vector<float>& values) {
    // torch's [1, 2, 4, 4] in row-major order is the engine's [4, 4, 2, 1].
    return tavrin::Tensor<float>({4, 4, 2, 1}, values);
}

// Both sides compute in float32 with the operations in different orders: agreement within a few
// parts in 10^5 of the latent's scale (sigma_max 10 makes the first latents large).
void expect_close(const std::vector<float>& got, const nlohmann::json& want, double scale, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) {
        const double w = want[k].get<double>();
        ASSERT_NEAR(got[k], w, 5e-5 * (scale + std::abs(w))) << what << " element " << k;
    }
}

}  // namespace

TEST(SamplerReference, TrajectoriesEqualThePublishedSamplers) {
    const nlohmann::json fixture = load_runtime_fixture("sampler_trajectories.json");
    ASSERT_FALSE(fixture["cases"].empty());
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["name"].get<std::string>() + " (" + c["reference"].get<std::string>() + ")";
        SCOPED_TRACE(name);
        GaussianProblem problem;
        problem.s = c["s"].get<double>();
        problem.flow = c["flow"].get<bool>();
        const auto inner = problem.callback();
        std::vector<Call> calls;
        const DenoiseCallback record = [&](const tavrin::Tensor<float>& x, float sigma, int step) {
            calls.push_back({sigma, x.values()});
            return inner(x, sigma, step);
        };
        auto rng = create_rng(CPU_RNG);
        rng->manual_seed(c["seed"].get<uint64_t>());
        const sample_method_t method = str_to_sample_method(c["method"].get<std::string>().c_str());
        const std::string args = c["args"].get<std::string>();
        const tavrin::Tensor<float> out = run_sample_method(method, record, latent_of(c["x"].get<std::vector<float>>()),
                                                            c["sigmas"].get<std::vector<float>>(), rng, problem.flow,
                                                            args.c_str(), c["eta"].get<float>(), nullptr);
        ASSERT_FALSE(out.empty());

        const auto& want = c["calls"];
        ASSERT_EQ(calls.size(), want.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            const double sigma = want[i]["sigma"].get<double>();
            EXPECT_NEAR(calls[i].sigma, sigma, 2e-5 * sigma) << "call " << i;
            expect_close(calls[i].x, want[i]["x"], 1.0, name + " call " + std::to_string(i));
        }
        expect_close(out.values(), c["final"], 0.0, name + " final latent");
    }
}

// The engine's Brownian tree and torchsde's give DPM++(2M) SDE the same law: equal final mean
// and variance within the sampling error of 65536 values (std error of the variance about 0.6 %).
TEST(SamplerReference, BrownianTreeRunHasTheLawOfTheTorchsdeRun) {
    const nlohmann::json ref = load_runtime_fixture("sampler_trajectories.json")["torchsde_2m_sde"];
    const std::vector<float> sigmas = ref["sigmas"].get<std::vector<float>>();
    GaussianProblem problem;
    problem.s = ref["s"].get<double>();
    auto rng = create_rng(CPU_RNG);
    rng->manual_seed(99);
    tavrin::Tensor<float> x = tavrin::randn({256, 256, 1, 1}, rng);
    x *= static_cast<float>(problem.marginal_std(sigmas[0]));
    const tavrin::Tensor<float> out =
        run_sample_method(DPMPP2M_SDE_BT_SAMPLE_METHOD, problem.callback(), x, sigmas, rng, false, "", 1.0f, nullptr);
    ASSERT_EQ(out.numel(), ref["elements"].get<int64_t>());
    double sum = 0.0;
    double sq = 0.0;
    for (const float v : out.values()) {
        sum += v;
        sq += static_cast<double>(v) * v;
    }
    const double mean = sum / out.numel();
    const double var = sq / out.numel() - mean * mean;
    const double s2 = problem.s * problem.s;
    EXPECT_NEAR(mean, ref["mean"].get<double>(), 4.0 * std::sqrt(2.0 * s2 / out.numel()));
    EXPECT_NEAR(var / ref["var"].get<double>(), 1.0, 0.03);
}
