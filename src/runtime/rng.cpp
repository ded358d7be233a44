#include "runtime/rng.h"

#include <algorithm>
#include <cmath>

#include "core/base/parallel.h"

namespace {

// Chunks of at least this many values go to the thread pool; every value is computed by the same
// formula wherever it runs, so the stream does not depend on the thread count.
constexpr int64_t kRandnGrain = 65536;

// ---- std_default -------------------------------------------------------------------------------

constexpr uint32_t kMinstdModulus = 2147483647u;  // 2^31 - 1

uint32_t minstd_step(uint32_t state) {
    return static_cast<uint32_t>(static_cast<uint64_t>(state) * 48271u % kMinstdModulus);
}

// Uniform in [-1, 1]: (state - 1) rounded to float, scaled exactly by 2^-31, then 2c - 1.
float minstd_uniform(uint32_t state) {
    const float c = static_cast<float>(state - 1) * 0x1p-31f;
    return 2.0f * c - 1.0f;
}

// ---- Philox --------------------------------------------------------------------------------------

constexpr uint32_t kPhiloxM0 = 0xD2511F53u;
constexpr uint32_t kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u;
constexpr uint32_t kPhiloxW1 = 0xBB67AE85u;

constexpr float kUniformScale = 0x1p-32f;
// 2^-32 times float(2 pi) = 6.2831855f; bit pattern 0x30C90FDB.
constexpr float kAngleScale = 6.2831855f * 0x1p-32f;

inline void philox_round(uint32_t& c0, uint32_t& c1, uint32_t& c2, uint32_t& c3, uint32_t k0, uint32_t k1) {
    const uint64_t p0 = static_cast<uint64_t>(kPhiloxM0) * c0;
    const uint64_t p1 = static_cast<uint64_t>(kPhiloxM1) * c2;
    const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1 ^ k0;
    const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3 ^ k1;
    c0 = n0;
    c1 = static_cast<uint32_t>(p1);
    c2 = n2;
    c3 = static_cast<uint32_t>(p0);
}

// Wider integer lanes (and inline FMA) where the processor has them; the results are the same.
// Not under ThreadSanitizer: the clone resolver runs during relocation, before its runtime exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_PHILOX_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TAVRIN_PHILOX_CLONES
#endif

constexpr int64_t kPhiloxBlock = 256;

// Counters (call, 0, i, 0) for i in [first, first + m), ten rounds, then the uniform u and the
// angle v of every value. The counter words live in separate arrays so the rounds vectorise.
TAVRIN_PHILOX_CLONES
void philox_block(float* u, float* v, int64_t first, int64_t m, uint32_t call, uint32_t k0, uint32_t k1) {
    uint32_t c0[kPhiloxBlock], c1[kPhiloxBlock], c2[kPhiloxBlock], c3[kPhiloxBlock];
    for (int64_t j = 0; j < m; ++j) {
        c0[j] = call;
        c1[j] = 0;
        c2[j] = static_cast<uint32_t>(first + j);
        c3[j] = 0;
    }
    uint32_t rk0 = k0;
    uint32_t rk1 = k1;
    for (int r = 0; r < 10; ++r) {
        for (int64_t j = 0; j < m; ++j) {
            philox_round(c0[j], c1[j], c2[j], c3[j], rk0, rk1);
        }
        rk0 += kPhiloxW0;
        rk1 += kPhiloxW1;
    }
    for (int64_t j = 0; j < m; ++j) {
        // float(y0) * 2^-32 is exact, so the sum rounds once, as a fused multiply-add would.
        u[j] = static_cast<float>(c0[j]) * kUniformScale + kUniformScale * 0.5f;
        v[j] = std::fma(static_cast<float>(c1[j]), kAngleScale, kAngleScale * 0.5f);
    }
}

// Values [begin, end) of one call: sqrtf(logf(u) * -2) * sinf(v), the sine half of Box-Muller.
void philox_fill(float* out, int64_t begin, int64_t end, uint32_t call, uint32_t k0, uint32_t k1) {
    float u[kPhiloxBlock], v[kPhiloxBlock];
    for (int64_t base = begin; base < end; base += kPhiloxBlock) {
        const int64_t m = std::min<int64_t>(kPhiloxBlock, end - base);
        philox_block(u, v, base, m, call, k0, k1);
        for (int64_t j = 0; j < m; ++j) {
            out[base + j] = std::sqrt(std::log(u[j]) * -2.0f) * std::sin(v[j]);
        }
    }
}

// ---- MT19937 -------------------------------------------------------------------------------------

constexpr int kMtM = 397;
constexpr uint32_t kMtMatrixA = 0x9908B0DFu;

inline uint32_t mt_twist(uint32_t u, uint32_t v) {
    const uint32_t mixed = (u & 0x80000000u) | (v & 0x7FFFFFFFu);
    return (mixed >> 1) ^ ((v & 1u) ? kMtMatrixA : 0u);
}

// One block of 16 uniforms in [0, 1) becomes 16 normals: pairs (j, j + 8), cosine to the first.
void normal_fill_16(float* d) {
    for (int j = 0; j < 8; ++j) {
        const float u1 = 1.0f - d[j];
        const float u2 = d[j + 8];
        const float radius = std::sqrt(std::log(u1) * -2.0f);
        const float theta = u2 * 6.2831855f;
        // "+ 0.0f" is the mean of the fill: it turns a negative zero into a positive one.
        d[j] = std::cos(theta) * radius + 0.0f;
        d[j + 8] = std::sin(theta) * radius + 0.0f;
    }
}

}  // namespace

// ---- STDDefaultRNG -------------------------------------------------------------------------------

void STDDefaultRNG::manual_seed(uint64_t seed) {
    const uint32_t s = static_cast<uint32_t>(seed) % kMinstdModulus;
    state_ = s == 0 ? 1 : s;
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    uint32_t state = state_;
    uint32_t i = 0;
    while (i < n) {
        float u = 0.0f;
        float v = 0.0f;
        float s = 0.0f;
        do {
            state = minstd_step(state);
            u = minstd_uniform(state);
            state = minstd_step(state);
            v = minstd_uniform(state);
            s = std::fma(u, u, v * v);
        } while (s > 1.0f || s == 0.0f);
        const float f = std::sqrt((-2.0f * std::log(s)) / s);
        out[i++] = u * f + 0.0f;
        if (i < n) {
            out[i++] = v * f + 0.0f;
        }
    }
    state_ = state;
    return out;
}

std::shared_ptr<RNG> STDDefaultRNG::clone() const {
    return std::make_shared<STDDefaultRNG>(*this);
}

// ---- PhiloxRNG -----------------------------------------------------------------------------------

std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> key) {
    uint32_t k0 = key[0];
    uint32_t k1 = key[1];
    for (int r = 0; r < 10; ++r) {
        philox_round(c[0], c[1], c[2], c[3], k0, k1);
        k0 += kPhiloxW0;
        k1 += kPhiloxW1;
    }
    return c;
}

void PhiloxRNG::manual_seed(uint64_t seed) {
    seed_ = seed;
    call_count_ = 0;
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    const uint32_t call = call_count_++;
    std::vector<float> out(n);
    const uint32_t k0 = static_cast<uint32_t>(seed_);
    const uint32_t k1 = static_cast<uint32_t>(seed_ >> 32);
    float* data = out.data();
    tavrin::parallel_for(0, static_cast<int64_t>(n), kRandnGrain,
                         [=](int64_t begin, int64_t end) { philox_fill(data, begin, end, call, k0, k1); });
    return out;
}

std::shared_ptr<RNG> PhiloxRNG::clone() const {
    return std::make_shared<PhiloxRNG>(*this);
}

// ---- MT19937RNG ----------------------------------------------------------------------------------

void MT19937RNG::manual_seed(uint64_t seed) {
    state_[0] = static_cast<uint32_t>(seed);
    for (int i = 1; i < kN; ++i) {
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    draws_left_ = 1;
    next_index_ = 0;
    has_cached_normal_ = false;
    cached_normal_ = 0.0;
}

uint32_t MT19937RNG::next_u32() {
    if (--draws_left_ == 0) {
        uint32_t* p = state_.data();
        int j = 0;
        for (; j < kN - kMtM; ++j) {
            p[j] = p[j + kMtM] ^ mt_twist(p[j], p[j + 1]);
        }
        for (; j < kN - 1; ++j) {
            p[j] = p[j + kMtM - kN] ^ mt_twist(p[j], p[j + 1]);
        }
        p[kN - 1] = p[kMtM - 1] ^ mt_twist(p[kN - 1], p[0]);
        draws_left_ = kN;
        next_index_ = 0;
    }
    uint32_t y = state_[next_index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double MT19937RNG::next_double_normal() {
    if (has_cached_normal_) {
        has_cached_normal_ = false;
        return cached_normal_;
    }
    const uint64_t a = next_u32();
    const uint64_t b = next_u32();
    const uint64_t c = next_u32();
    const uint64_t d = next_u32();
    const double x1 = static_cast<double>(((a & 0x1FFFFFu) << 32) | b) * 0x1p-53;
    const double x2 = static_cast<double>(((c & 0x1FFFFFu) << 32) | d) * 0x1p-53;
    const double r = std::sqrt(std::log1p(-x2) * -2.0);
    const double theta = x1 * 6.283185307179586;
    cached_normal_ = r * std::sin(theta);
    has_cached_normal_ = true;
    return r * std::cos(theta);
}

std::vector<float> MT19937RNG::randn(uint32_t n) {
    std::vector<float> out(n);
    if (n < 16) {
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = static_cast<float>(next_double_normal() + 0.0);
        }
        return out;
    }
    auto uniform = [this]() { return static_cast<float>(next_u32() & 0xFFFFFFu) * 0x1p-24f; };
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = uniform();
    }
    float* data = out.data();
    const int64_t blocks = static_cast<int64_t>(n) / 16;
    tavrin::parallel_for(0, blocks, kRandnGrain / 16, [data](int64_t begin, int64_t end) {
        for (int64_t b = begin; b < end; ++b) {
            normal_fill_16(data + b * 16);
        }
    });
    if (n % 16 != 0) {
        // The tail is the last 16 positions, refilled and transformed once more as one block.
        float* tail = data + n - 16;
        for (int j = 0; j < 16; ++j) {
            tail[j] = uniform();
        }
        normal_fill_16(tail);
    }
    return out;
}

std::shared_ptr<RNG> MT19937RNG::clone() const {
    return std::make_shared<MT19937RNG>(*this);
}

std::shared_ptr<RNG> create_rng(rng_type_t type) {
    switch (static_cast<int>(type)) {
        case STD_DEFAULT_RNG:
            return std::make_shared<STDDefaultRNG>();
        case CUDA_RNG:
            return std::make_shared<PhiloxRNG>();
        case CPU_RNG:
            return std::make_shared<MT19937RNG>();
        default:
            return nullptr;
    }
}
