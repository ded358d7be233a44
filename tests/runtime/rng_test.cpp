#include "runtime/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/base/parallel.h"
#include "fixture_json.h"
#include "runtime/sampling_names.h"

namespace {

std::shared_ptr<RNG> make(const std::string& name) {
    const rng_type_t type = str_to_rng_type(name.c_str());
    auto rng = create_rng(type);
    EXPECT_NE(rng, nullptr) << name;
    return rng;
}

int64_t ulp_distance(float a, float b) {
    const auto ia = static_cast<int64_t>(static_cast<int32_t>(bits_from_float(a)));
    const auto ib = static_cast<int64_t>(static_cast<int32_t>(bits_from_float(b)));
    return ia > ib ? ia - ib : ib - ia;
}

}  // namespace

TEST(Philox, PublishedKnownAnswerVectors) {
    struct Case {
        std::array<uint32_t, 4> counter;
        std::array<uint32_t, 2> key;
        std::array<uint32_t, 4> expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(philox4x32_10(c.counter, c.key), c.expected);
    }
}

TEST(MT19937, WordStreamIsTheStandardOne) {
    // The C++ standard fixes the 10000th word of MT19937 with the default seed 5489.
    MT19937RNG rng;
    rng.manual_seed(5489);
    uint32_t word = 0;
    for (int i = 0; i < 10000; ++i) {
        word = rng.next_u32();
    }
    EXPECT_EQ(word, 4123659995u);
}

// Streams written out again by the fixture script from the generators' definitions, with the
// same C math library: every value bit for bit, call after call.
TEST(RngStreams, GoldenStreamsOfAllThreeKinds) {
    const nlohmann::json fixture = load_runtime_fixture("rng_streams.json");
    int checked = 0;
    for (const auto& c : fixture["model"]) {
        auto rng = make(c["rng"].get<std::string>());
        rng->manual_seed(c["seed"].get<uint64_t>());
        const auto& calls = c["calls"];
        for (size_t k = 0; k < calls.size(); ++k) {
            const std::vector<float> got = rng->randn(calls[k].get<uint32_t>());
            const auto& want = c["values"][k];
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(bits_from_float(got[i]), want[i].get<uint32_t>())
                    << c["rng"] << " seed " << c["seed"] << " call " << k << " value " << i;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 50);
}

// PyTorch's CPU generator: torch.manual_seed(s); torch.randn(n). Short requests use double
// precision scalar math and agree bit for bit; from 16 values on PyTorch uses vectorised float
// math, a few ulp away from the C library's.
TEST(RngStreams, CpuGeneratorMatchesTorchRandn) {
    const nlohmann::json fixture = load_runtime_fixture("rng_streams.json");
    int64_t worst = 0;
    for (const auto& c : fixture["torch_cpu"]) {
        auto rng = make("cpu");
        rng->manual_seed(c["seed"].get<uint64_t>());
        const auto& calls = c["calls"];
        for (size_t k = 0; k < calls.size(); ++k) {
            const uint32_t n = calls[k].get<uint32_t>();
            const std::vector<float> got = rng->randn(n);
            const auto& want = c["values"][k];
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                const float ref = float_from_bits(want[i].get<uint32_t>());
                if (n < 16) {
                    ASSERT_EQ(bits_from_float(got[i]), want[i].get<uint32_t>()) << "seed " << c["seed"] << " n " << n;
                } else {
                    worst = std::max(worst, ulp_distance(got[i], ref));
                }
            }
        }
    }
    EXPECT_LE(worst, 4);
}

TEST(RngStreams, SeedingRules) {
    auto first = [](const char* kind, uint64_t seed, uint32_t n) {
        auto rng = create_rng(str_to_rng_type(kind));
        rng->manual_seed(seed);
        return rng->randn(n);
    };
    // std_default: the state is (seed mod 2^32) mod (2^31 - 1), and 0 becomes 1.
    EXPECT_EQ(first("std_default", 0, 6), first("std_default", 1, 6));
    EXPECT_EQ(first("std_default", 2147483647u, 6), first("std_default", 1, 6));
    EXPECT_EQ(first("std_default", (1ull << 32) + 5, 6), first("std_default", 5, 6));
    // cuda: the whole 64-bit seed is the key.
    EXPECT_NE(first("cuda", 7, 4), first("cuda", (1ull << 32) + 7, 4));
    // cpu: only the low 32 bits enter the state.
    EXPECT_EQ(first("cpu", 42, 20), first("cpu", (1ull << 32) + 42, 20));
    EXPECT_EQ(first("cpu", 42, 3), first("cpu", (1ull << 32) + 42, 3));
}

TEST(RngStreams, CallBoundaries) {
    {
        // A new pair starts at every call: 3 + 1 values are not the first 4 of one call.
        STDDefaultRNG a, b;
        a.manual_seed(9);
        b.manual_seed(9);
        const std::vector<float> four = a.randn(4);
        std::vector<float> split = b.randn(3);
        const std::vector<float> one = b.randn(1);
        EXPECT_EQ(std::vector<float>(four.begin(), four.begin() + 3), split);
        EXPECT_NE(four[3], one[0]);
    }
    {
        // Value i depends only on (seed, call index, i); an empty call still uses up its index.
        PhiloxRNG a;
        a.manual_seed(11);
        const std::vector<float> eight = a.randn(8);
        a.manual_seed(11);
        const std::vector<float> four = a.randn(4);
        EXPECT_EQ(std::vector<float>(eight.begin(), eight.begin() + 4), four);
        a.manual_seed(11);
        EXPECT_TRUE(a.randn(0).empty());
        EXPECT_NE(a.randn(4), four);
        for (float v : eight) {
            EXPECT_TRUE(std::isfinite(v));
        }
    }
    {
        // The cached second value of a short request survives a long request in between.
        MT19937RNG a, b;
        a.manual_seed(3);
        b.manual_seed(3);
        a.randn(1);
        const std::vector<float> cached = a.randn(1);
        b.randn(1);
        const std::vector<float> long_call = b.randn(16);
        EXPECT_EQ(b.randn(1), cached);
        EXPECT_EQ(long_call.size(), 16u);
    }
}

TEST(RngStreams, CloneContinuesTheSameStream) {
    for (const char* kind : {"std_default", "cuda", "cpu"}) {
        auto rng = make(kind);
        rng->manual_seed(1234);
        rng->randn(5);  // leaves a cached normal in the MT generator
        auto copy = rng->clone();
        for (uint32_t n : {1u, 7u, 40u, 1u}) {
            EXPECT_EQ(rng->randn(n), copy->randn(n)) << kind;
        }
    }
}

TEST(RngStreams, ThreadCountDoesNotChangeTheStream) {
    constexpr uint32_t kN = 300001;  // several chunks and an MT tail
    for (const char* kind : {"cuda", "cpu"}) {
        auto serial = make(kind);
        serial->manual_seed(77);
        const std::vector<float> expected = serial->randn(kN);
        tavrin::ParallelExecutor pool(4);
        tavrin::ScopedExecutor scope(&pool);
        auto threaded = make(kind);
        threaded->manual_seed(77);
        EXPECT_EQ(threaded->randn(kN), expected) << kind;
    }
}

TEST(RngNames, TablesAndParsers) {
    EXPECT_STREQ(tavrin_rng_type_name(STD_DEFAULT_RNG), "std_default");
    EXPECT_STREQ(tavrin_rng_type_name(CUDA_RNG), "cuda");
    EXPECT_STREQ(tavrin_rng_type_name(CPU_RNG), "cpu");
    EXPECT_STREQ(tavrin_rng_type_name(RNG_TYPE_COUNT), "NONE");
    EXPECT_EQ(str_to_rng_type("cpu"), CPU_RNG);
    EXPECT_EQ(str_to_rng_type("CPU"), RNG_TYPE_COUNT);
    EXPECT_EQ(str_to_rng_type(""), RNG_TYPE_COUNT);
    EXPECT_EQ(str_to_rng_type(nullptr), RNG_TYPE_COUNT);
    EXPECT_EQ(create_rng(RNG_TYPE_COUNT), nullptr);
    for (int v = 0; v < RNG_TYPE_COUNT; ++v) {
        EXPECT_EQ(str_to_rng_type(rng_type_to_str[v]), v);
    }
}
