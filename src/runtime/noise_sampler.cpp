/*
 * Supplies noise for sampling steps in two ways: fresh independent Gaussian draws, or increments
 * of one fixed random path over sigma. For the path, the first request draws entropy from the
 * run's generator and derives a root seed and the value at sigma_max. Later values are found by
 * bisecting the sigma range, reseeding the tree generator at each midpoint, so a value depends on
 * its sigma and not on the order of requests. A step's noise is the scaled difference of two such
 * values.
 */
#include "runtime/noise_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_numeric.h"

namespace {
constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kMixMultiplier1 = 0xbf58476d1ce4e5b9ULL;
}  // namespace

// Shifts with xor and odd multipliers can each be undone, so different inputs give different
// outputs. Zero maps to zero, so callers add an offset first.
uint64_t splitmix64_mix(uint64_t z) {
    z ^= z >> 30;
    z *= kMixMultiplier1;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

tavrin::Tensor<float> IIDGaussianNoiseSampler::next(double, double) {
    return tavrin::randn(shape, rng);
}

// Draws nothing yet: source_rng is first used when noise is requested, which fixes where its two
// draws fall in the run's sequence.
BrownianTreeNoiseSampler::BrownianTreeNoiseSampler(double sigma_min, double sigma_max, std::vector<int64_t> shape,
                                                   std::shared_ptr<RNG> source_rng, std::shared_ptr<RNG> tree_rng)
    : sigma_min(sigma_min),
      sigma_max(sigma_max),
      shape(std::move(shape)),
      source_rng(std::move(source_rng)),
      tree_rng(std::move(tree_rng)) {}

void BrownianTreeNoiseSampler::initialize() {
    // The path's entropy: two draws of the run's generator, read as one little-endian word.
    const tavrin::Tensor<float> entropy = tavrin::randn({2}, source_rng);
    uint32_t lo = 0;
    uint32_t hi = 0;
    std::memcpy(&lo, &entropy.data()[0], sizeof lo);
    std::memcpy(&hi, &entropy.data()[1], sizeof hi);
    const uint64_t e = static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
    // Two different offsets turn the same entropy into separate seeds for the midpoints and for
    // the end value.
    root_seed = splitmix64_mix(e + kGoldenGamma);
    tree_rng->manual_seed(splitmix64_mix(e + kMixMultiplier1));
    w_max = tavrin::randn(shape, tree_rng);
    // The variance of a Brownian path equals the distance covered, so a range of 16 scales unit
    // noise by 4.
    w_max *= std::sqrt(static_cast<float>(sigma_max - sigma_min));
    initialized = true;
}

tavrin::Tensor<float> BrownianTreeNoiseSampler::next(double sigma, double sigma_next) {
    if (!initialized) {
        initialize();
    }
    // Sorting the ends makes the result the same for rising and falling sigmas. Clamping needs
    // sigma_min <= sigma_max and keeps requests inside the path.
    const double lo = std::clamp(std::min(sigma, sigma_next), sigma_min, sigma_max);
    const double hi = std::clamp(std::max(sigma, sigma_next), sigma_min, sigma_max);
    tavrin::Tensor<float> result = value_at(hi);
    result -= value_at(lo);
    // Dividing by the root of the step brings the increment back to unit variance: from 10 to 6, d
    // is 4 and the factor 0.5. The floor keeps equal sigmas from giving 0 times infinity.
    const double d = std::max(std::abs(sigma_next - sigma), 1e-12);
    result *= 1.0f / std::sqrt(static_cast<float>(d));
    return result;
}

tavrin::Tensor<float> BrownianTreeNoiseSampler::value_at(double t) {
    if (!initialized) {
        initialize();
    }
    // Keys are exact doubles. In a run of adjoining steps, the end of one is the start of the next
    // and is found here.
    const auto it = cache.find(t);
    if (it != cache.end()) {
        return it->second;
    }
    tavrin::Tensor<float> value =
        bisect(tavrin::Tensor<float>(shape), w_max, root_seed, kDepth, sigma_min, sigma_max, t);
    cache.emplace(t, value);
    return value;
}

tavrin::Tensor<float> BrownianTreeNoiseSampler::bisect(tavrin::Tensor<float> left, tavrin::Tensor<float> right,
                                                       uint64_t seed, int depth, double a, double b, double t) {
    while (true) {
        // At the finest level the path is taken as a straight line: for a = 2, b = 4, t = 3.5, g
        // is 0.75. An empty interval uses the middle and avoids dividing by zero.
        if (depth < 1 || b - a < 1e-9) {
            const float g = b > a ? static_cast<float>((t - a) / (b - a)) : 0.5f;
            const float h = 1.0f - g;
            const float* r = right.data();
            float* l = left.data();
            tavrin::tensor_for_each(
                left.numel(), [l, r, g, h](int64_t i) { l[i] = l[i] * h + r[i] * g; }, tavrin::kElementwiseGrain);
            return left;
        }
        tree_rng->manual_seed(seed);
        tavrin::Tensor<float> mid = tavrin::randn(shape, tree_rng);
        const double m = (a + b) * 0.5;
        // Given both ends, the midpoint is their mean plus noise of this deviation: for 0 to 16 it
        // is sqrt(8 * 8 / 16) = 2.
        const float s = static_cast<float>(std::sqrt((b - m) * (m - a) / (b - a)));
        {
            float* z = mid.data();
            const float* l = left.data();
            const float* r = right.data();
            tavrin::tensor_for_each(
                mid.numel(), [z, l, r, s](int64_t i) { z[i] = (l[i] + r[i]) * 0.5f + s * z[i]; },
                tavrin::kElementwiseGrain);
        }
        if (t == m) {
            return mid;
        }
        // Each half gets its own seed, so a midpoint reached again by the same turns is drawn
        // again with the same seed.
        if (t < m) {
            right = std::move(mid);
            seed = splitmix64_mix(seed + 1);
            b = m;
        } else {
            left = std::move(mid);
            seed = splitmix64_mix(seed + 2);
            a = m;
        }
        --depth;
    }
}

// Only the shape of x is used; the generator is shared with the caller and moves on with every
// draw.
std::unique_ptr<NoiseSampler> make_iid_gaussian_noise_sampler(const tavrin::Tensor<float>& x,
                                                              const std::shared_ptr<RNG>& rng) {
    return std::make_unique<IIDGaussianNoiseSampler>(rng, x.shape());
}

// tree_rng should be a generator of its own, because it is reseeded constantly and would otherwise
// reset the run's sequence.
std::unique_ptr<NoiseSampler> make_brownian_tree_noise_sampler(const tavrin::Tensor<float>& x, double sigma_min,
                                                               double sigma_max, const std::shared_ptr<RNG>& rng,
                                                               std::shared_ptr<RNG> tree_rng) {
    return std::make_unique<BrownianTreeNoiseSampler>(sigma_min, sigma_max, x.shape(), rng, std::move(tree_rng));
}
