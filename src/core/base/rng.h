// The random source of a generation: seeded once with a 64-bit seed, it hands out batches of
// standard-normal floats. The generators themselves (std_default, cuda/Philox, cpu/MT19937) live
// with sampling; host tensor code only needs this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class RNG {
public:
    virtual ~RNG() = default;
    // Restarts the stream from a seed.
    virtual void manual_seed(uint64_t seed) = 0;
    // n standard-normal values; advances the state.
    virtual std::vector<float> randn(uint32_t n) = 0;
    // A generator of the same kind at the same point of the stream; the two then advance apart.
    virtual std::shared_ptr<RNG> clone() const = 0;
};
