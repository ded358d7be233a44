// Noise samplers: the IID sampler is the run's generator stream; the Brownian tree is one fixed
// Brownian path, whatever order its levels are asked in, with the laws of Brownian motion.
#include "runtime/noise_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/tensor/tensor_numeric.h"
#include "runtime/rng.h"

namespace {

std::unique_ptr<BrownianTreeNoiseSampler> make_tree(uint64_t seed, const std::vector<int64_t>& shape, double lo,
                                                    double hi) {
    auto source = create_rng(CPU_RNG);
    source->manual_seed(seed);
    return std::make_unique<BrownianTreeNoiseSampler>(lo, hi, shape, source, create_rng(CPU_RNG));
}

double mean_of(const std::vector<float>& v) {
    double s = 0.0;
    for (const float x : v) {
        s += x;
    }
    return s / static_cast<double>(v.size());
}

double covariance(const std::vector<float>& a, const std::vector<float>& b) {
    const double ma = mean_of(a);
    const double mb = mean_of(b);
    double s = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        s += (a[k] - ma) * (b[k] - mb);
    }
    return s / static_cast<double>(a.size());
}

}  // namespace

TEST(SplitMix64, PublishedOutputsOfSeedZero) {
    // SplitMix64 seeded with 0 yields 0xe220a8397b1dcdaf, then 0x6e789e6aa1b965f4.
    EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ULL * 2), 0x6e789e6aa1b965f4ULL);
}

TEST(IIDNoiseSampler, IsTheGeneratorStream) {
    auto rng = create_rng(CPU_RNG);
    rng->manual_seed(5);
    auto sampler = make_iid_gaussian_noise_sampler(tavrin::Tensor<float>({3, 7}), rng);
    auto reference = create_rng(CPU_RNG);
    reference->manual_seed(5);
    for (int k = 0; k < 3; ++k) {
        const tavrin::Tensor<float> noise = sampler->next(2.0, 1.0);
        EXPECT_EQ(noise.shape(), (tavrin::Shape{3, 7}));
        EXPECT_EQ(noise.values(), reference->randn(21));
    }
}

// The same generator state gives the same path: any pair of levels returns the same tensor
// whatever was asked before, in either direction; equal levels give zero; the last step into the
// interval's low end reads W(sigma_min) = 0. The run's generator gives two draws, at the first
// request only.
TEST(BrownianTree, SamePathInAnyQueryOrder) {
    const std::vector<int64_t> shape = {8, 4};
    const std::vector<std::pair<double, double>> steps = {{10.0, 6.5}, {6.5, 3.2}, {3.2, 1.1}, {1.1, 0.3}, {0.3, 0.03}};
    auto forward = make_tree(42, shape, 0.03, 10.0);
    std::vector<tavrin::Tensor<float>> in_order;
    for (const auto& [a, b] : steps) {
        in_order.push_back(forward->next(a, b));
    }
    auto backward = make_tree(42, shape, 0.03, 10.0);
    (void)backward->next(4.4, 2.2);  // an unrelated query first
    for (size_t k = steps.size(); k-- > 0;) {
        EXPECT_EQ(backward->next(steps[k].second, steps[k].first).values(), in_order[k].values()) << k;
    }
    EXPECT_EQ(forward->next(3.0, 3.0).values(), std::vector<float>(32, 0.0f));
    // W(0.3) / sqrt(0.3 - 0.03) is the last step's noise; W below the interval is W(sigma_min) = 0.
    tavrin::Tensor<float> w = forward->value_at(0.3);
    const tavrin::Tensor<float> last = forward->next(0.3, 0.0);
    for (int64_t k = 0; k < w.numel(); ++k) {
        EXPECT_FLOAT_EQ(last.values()[k], w.values()[k] * (1.0f / std::sqrt(static_cast<float>(0.3))));
    }
    EXPECT_EQ(forward->value_at(0.03).values(), std::vector<float>(32, 0.0f));

    auto source = create_rng(CPU_RNG);
    source->manual_seed(3);
    auto reference = source->clone();
    BrownianTreeNoiseSampler lazy(0.1, 1.0, shape, source, create_rng(CUDA_RNG));
    EXPECT_EQ(source->randn(1), reference->clone()->randn(1)) << "construction draws nothing";
    (void)reference->randn(1);
    (void)lazy.next(1.0, 0.5);
    (void)reference->randn(2);
    EXPECT_EQ(source->randn(4), reference->randn(4));
}

// Normalised increments over disjoint intervals (dyadic or not) are independent standard normals;
// unnormalised increments add up along the path.
TEST(BrownianTree, IncrementsHaveTheLawsOfBrownianMotion) {
    const std::vector<int64_t> shape = {128, 128};
    auto tree = make_tree(7, shape, 0.05, 14.6);
    const std::vector<double> levels = {14.6, 9.0, 5.123, 2.5, 1.0, 0.33, 0.05};
    std::vector<std::vector<float>> noise;
    for (size_t k = 0; k + 1 < levels.size(); ++k) {
        noise.push_back(tree->next(levels[k], levels[k + 1]).values());
    }
    const double n = 128.0 * 128.0;
    for (size_t k = 0; k < noise.size(); ++k) {
        EXPECT_NEAR(mean_of(noise[k]), 0.0, 4.0 / std::sqrt(n)) << k;
        EXPECT_NEAR(covariance(noise[k], noise[k]), 1.0, 4.0 * std::sqrt(2.0 / n)) << k;
        for (size_t j = k + 1; j < noise.size(); ++j) {
            EXPECT_NEAR(covariance(noise[k], noise[j]), 0.0, 4.0 / std::sqrt(n)) << k << " " << j;
        }
    }
    // W(9) - W(1) = (W(9) - W(2.5)) + (W(2.5) - W(1)).
    const auto w = [&](double t) { return tree->value_at(t).values(); };
    const std::vector<float> w9 = w(9.0);
    const std::vector<float> w25 = w(2.5);
    const std::vector<float> w1 = w(1.0);
    std::vector<float> whole;
    for (size_t k = 0; k < w9.size(); ++k) {
        EXPECT_NEAR(w9[k] - w1[k], (w9[k] - w25[k]) + (w25[k] - w1[k]), 1e-5f);
        whole.push_back(w9[k] - w1[k]);
    }
    EXPECT_NEAR(covariance(whole, whole), 8.0, 8.0 * 4.0 * std::sqrt(2.0 / n));
}
