// The three random generators behind the RNG interface (core/base/rng.h). Each turns a seed into the
// same stream of standard-normal floats on every run, draw by draw and rounding by rounding, so a
// seed means the same image here as in the tools users come from:
//   STDDefaultRNG  "std_default"  minimal-standard LCG (48271, 2^31 - 1), Marsaglia's polar method
//   PhiloxRNG      "cuda"         Philox-4x32-10 counters, one Box-Muller sine per value
//   MT19937RNG     "cpu"          MT19937 as PyTorch's CPU generator uses it (torch.randn)
// No standard-library distribution stands in: libraries differ in pair order and integer scaling.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/rng.h"
#include "tavrin.h"

class STDDefaultRNG : public RNG {
public:
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

private:
    uint32_t state_ = 1;  // always in [1, 2^31 - 2]
};

// One Philox-4x32-10 block: ten rounds over the counter with the key bumped after each round.
std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);

class PhiloxRNG : public RNG {
public:
    void manual_seed(uint64_t seed) override;
    // Value i of call k (0-based since seeding) comes from the counter (k, 0, i, 0) under the
    // seed as key, so calls of different lengths agree on their common prefix.
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

private:
    uint64_t seed_ = 0;
    uint32_t call_count_ = 0;
};

class MT19937RNG : public RNG {
public:
    MT19937RNG() { manual_seed(0); }
    void manual_seed(uint64_t seed) override;
    // n >= 16: float uniforms transformed 16 at a time (the tail by refilling the last window);
    // n < 16: double Box-Muller with the second value of a pair cached for the next value.
    std::vector<float> randn(uint32_t n) override;
    std::shared_ptr<RNG> clone() const override;

    // The next word of the MT19937 stream (exposed for tests).
    uint32_t next_u32();

private:
    double next_double_normal();

    static constexpr int kN = 624;
    int32_t draws_left_ = 1;
    uint32_t next_index_ = 0;
    std::array<uint32_t, kN> state_{};
    bool has_cached_normal_ = false;
    double cached_normal_ = 0.0;
};

// A new generator of the kind; null for RNG_TYPE_COUNT and every value outside the table.
std::shared_ptr<RNG> create_rng(rng_type_t type);
