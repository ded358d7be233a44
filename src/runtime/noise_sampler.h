// Noise samplers: the per-run source of fresh standard-normal noise for the stochastic sample
// methods. The sampler makes one per run (sampler.h) and asks it once per noisy step with the
// step's two noise levels.
//   IIDGaussianNoiseSampler   independent noise from the run's generator at every call.
//   BrownianTreeNoiseSampler  increments of one fixed Brownian path W over [sigma_min, sigma_max]
//                             (the noise level is the time): the noise of a step depends only on
//                             its two levels, the interval and the path's seed, never on how many
//                             or which queries came before.
// Neither is safe for concurrent use; both live on the generation thread for one run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"

class NoiseSampler {
public:
    virtual ~NoiseSampler() = default;
    // A tensor of the latent's shape with standard-normal entries for the step sigma -> sigma_next.
    virtual tavrin::Tensor<float> next(double sigma, double sigma_next) = 0;
};

class IIDGaussianNoiseSampler : public NoiseSampler {
public:
    IIDGaussianNoiseSampler(std::shared_ptr<RNG> rng, std::vector<int64_t> shape)
        : rng(std::move(rng)), shape(std::move(shape)) {}
    // Ignores both levels: one draw of the latent's element count from the run's generator.
    tavrin::Tensor<float> next(double sigma, double sigma_next) override;

    std::shared_ptr<RNG> rng;
    std::vector<int64_t> shape;
};

class BrownianTreeNoiseSampler : public NoiseSampler {
public:
    static constexpr int kDepth = 24;  // bisection levels below the root

    BrownianTreeNoiseSampler(double sigma_min, double sigma_max, std::vector<int64_t> shape,
                             std::shared_ptr<RNG> source_rng, std::shared_ptr<RNG> tree_rng);

    // (W(hi) - W(lo)) / sqrt(|sigma_next - sigma|) with lo, hi the two levels in order, clamped into
    // the interval. The first call draws the path's entropy: two values of the run's generator.
    tavrin::Tensor<float> next(double sigma, double sigma_next) override;

    // W(t), cached per exact time.
    tavrin::Tensor<float> value_at(double t);

    double sigma_min;
    double sigma_max;
    std::vector<int64_t> shape;
    std::shared_ptr<RNG> source_rng;  // used once, for the root's entropy
    std::shared_ptr<RNG> tree_rng;    // re-seeded at every tree node
    uint64_t root_seed = 0;
    bool initialized = false;
    tavrin::Tensor<float> w_max;  // W(sigma_max); W(sigma_min) is 0
    std::map<double, tavrin::Tensor<float>> cache;

private:
    void initialize();
    // The Brownian bridge between (a, left) and (b, right), refined towards t.
    tavrin::Tensor<float> bisect(tavrin::Tensor<float> left, tavrin::Tensor<float> right, uint64_t seed, int depth,
                                 double a, double b, double t);
};

// SplitMix64's finaliser; every tree seed is derived with it.
uint64_t splitmix64_mix(uint64_t z);

// Owning factories. Nothing is drawn at construction; only the latent's shape is used.
std::unique_ptr<NoiseSampler> make_iid_gaussian_noise_sampler(const tavrin::Tensor<float>& x,
                                                              const std::shared_ptr<RNG>& rng);
std::unique_ptr<NoiseSampler> make_brownian_tree_noise_sampler(const tavrin::Tensor<float>& x, double sigma_min,
                                                               double sigma_max, const std::shared_ptr<RNG>& rng,
                                                               std::shared_ptr<RNG> tree_rng);
