// The type layer: the program's own types answered without ggml, FP8 decoding exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "ggml-tavrin-types.h"
#include "model_io_test_util.h"

namespace {

// Checks the type queries against a table of expected answers, then FP8 decoding over all 256 byte
// patterns. The scalar decoders are held to closed-form formulas and to tables read from fixtures.
// The row converters are then held to the scalar decoders, so a fault in dispatch or looping shows
// apart from one in decoding. Comparing raw float bits tells -0 from 0 and lets NaN results be
// compared at all.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The OCP formulas, written independently of the decoder: sign, exponent, mantissa.
double e4m3_closed_form(unsigned v) {
    // 0x7E splits into s=0, e=15, m=6 and gives (1 + 6/8) * 2^8 = 448. With e=15 just m=7 is NaN,
    // so the top exponent still holds finite values and there is no infinity.
    const int s = (v >> 7) & 1, e = (v >> 3) & 0xF, m = v & 7;
    if (e == 15 && m == 7)
        return NAN;
    // Exponent 0 has no implicit leading one: m/8 * 2^-6 equals m * 2^-9, so 0x01 gives
    // 0.001953125.
    const double mag = e == 0 ? m * std::pow(2.0, -9) : (1.0 + m / 8.0) * std::pow(2.0, e - 7);
    return s ? -mag : mag;
}
double e5m2_closed_form(unsigned v) {
    const int s = (v >> 7) & 1, e = (v >> 2) & 0x1F, m = v & 3;
    double mag;
    // The top exponent is reserved, unlike in E4M3, so the largest finite pattern is 0x7B with
    // e=30 and m=3: 1.75 * 2^15 = 57344.
    if (e == 31) {
        mag = m == 0 ? INFINITY : NAN;
    } else {
        mag = e == 0 ? m * std::pow(2.0, -16) : (1.0 + m / 4.0) * std::pow(2.0, e - 15);
    }
    return s ? -mag : mag;
}

std::vector<float> load_table(const std::string& name) {
    std::ifstream in(mio_test::fixture(name), std::ios::binary);
    std::vector<float> v(256);
    // A file shorter than 1024 bytes puts the stream in a failed state, which the next check
    // reports with the fixture's name.
    in.read(reinterpret_cast<char*>(v.data()), 256 * sizeof(float));
    EXPECT_TRUE(in) << name;
    return v;
}

}  // namespace

TEST(TypeLayer, OwnTypesAreAnsweredByTheProject) {
    struct Case {
        ggml_type type;
        const char* name;
        int64_t block;
        size_t size;
        bool quantized;
        bool has_to_float;
    };
    const Case cases[] = {
        {GGML_TYPE_Q2_0, "q2_0", 64, 18, true, false},
        {GGML_TYPE_F8_E4M3, "f8_e4m3", 1, 1, false, true},
        {GGML_TYPE_F8_E5M2, "f8_e5m2", 1, 1, false, true},
        {GGML_TYPE_I4, "i4", 2, 1, true, false},
        // ggml's own types are delegated.
        {GGML_TYPE_F32, "f32", 1, 4, false, false},
        {GGML_TYPE_F16, "f16", 1, 2, false, true},
        {GGML_TYPE_Q8_0, "q8_0", 32, 34, true, true},
        {GGML_TYPE_Q1_0, "q1_0", ggml_blck_size(GGML_TYPE_Q1_0), ggml_type_size(GGML_TYPE_Q1_0), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(tavrin_ggml_type_name(c.type), c.name);
        EXPECT_EQ(tavrin_ggml_blck_size(c.type), c.block);
        EXPECT_EQ(tavrin_ggml_type_size(c.type), c.size);
        EXPECT_EQ(tavrin_ggml_is_quantized(c.type), c.quantized);
        // Null is a valid answer: Q2_0, I4 and F32 have no converter, so a caller must test the
        // pointer first.
        EXPECT_EQ(tavrin_ggml_type_to_float(c.type) != nullptr, c.has_to_float);
        EXPECT_TRUE(tavrin_ggml_type_is_valid(c.type));
    }
    // Retired codes, "no type" and anything out of range answer zero without touching ggml's table.
    for (int code : {4, 5, 31, 46, 47, -1, 1000}) {
        const auto t = static_cast<ggml_type>(code);
        EXPECT_FALSE(tavrin_ggml_type_is_valid(t)) << code;
        EXPECT_EQ(tavrin_ggml_type_size(t), 0u) << code;
        EXPECT_EQ(tavrin_ggml_type_to_float(t), nullptr) << code;
    }
    EXPECT_STREQ(tavrin_ggml_type_name(TAVRIN_GGML_TYPE_NONE), "NONE");
    EXPECT_EQ(tavrin_ggml_blck_size(static_cast<ggml_type>(-7)), 0);
}

TEST(TypeLayer, Fp8DecodingIsExactForAllPatterns) {
    const std::vector<float> torch_e4m3 = load_table("fp8_e4m3_torch.f32");
    const std::vector<float> torch_e5m2 = load_table("fp8_e5m2_torch.f32");
    for (unsigned v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        const uint8_t b = static_cast<uint8_t>(v);
        const float e4 = ggml_fp8_e4m3_to_fp32(b);
        const float e5 = ggml_fp8_e5m2_to_fp32(b);
        const double ref4 = e4m3_closed_form(v);
        const double ref5 = e5m2_closed_form(v);
        if (std::isnan(ref4)) {
            // NaN must come out as the quiet NaN with an empty payload and the byte's own sign:
            // 0x7F gives 0x7FC00000 and 0xFF gives 0xFFC00000.
            EXPECT_EQ(bits(e4), (v & 0x80) ? 0xFFC00000u : 0x7FC00000u);
        } else {
            EXPECT_EQ(static_cast<double>(e4), ref4);
            EXPECT_EQ(std::signbit(e4), (v & 0x80) != 0);  // -0 included
            EXPECT_EQ(bits(e4), bits(torch_e4m3[v]));
        }
        if (std::isnan(ref5)) {
            // Three mantissas per sign are NaN here; the payload is left open and just the sign is
            // fixed.
            EXPECT_TRUE(std::isnan(e5));
            EXPECT_EQ(std::signbit(e5), (v & 0x80) != 0);
            EXPECT_TRUE(std::isnan(torch_e5m2[v]));
        } else {
            EXPECT_EQ(static_cast<double>(e5), ref5);
            EXPECT_EQ(std::signbit(e5), (v & 0x80) != 0);
            EXPECT_EQ(bits(e5), bits(torch_e5m2[v]));
        }
    }
    // Anchors: the largest finite values and the smallest subnormals.
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0x7E), 448.0f);
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0x01), 0.001953125f);
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x7B), 57344.0f);
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x01), std::ldexp(1.0f, -16));
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0xFC), -INFINITY);
}

TEST(TypeLayer, RowConversionMatchesScalarDecoding) {
    uint8_t src[256];
    for (int i = 0; i < 256; ++i)
        src[i] = static_cast<uint8_t>(i);
    float row4[256], row5[256];
    tavrin_ggml_type_to_float(GGML_TYPE_F8_E4M3)(src, row4, 256);
    tavrin_ggml_type_to_float(GGML_TYPE_F8_E5M2)(src, row5, 256);
    for (int i = 0; i < 256; ++i) {
        // NaN never equals itself, so comparing floats directly would fail on the NaN patterns
        // even when both paths agree.
        EXPECT_EQ(bits(row4[i]), bits(ggml_fp8_e4m3_to_fp32(src[i])));
        EXPECT_EQ(bits(row5[i]), bits(ggml_fp8_e5m2_to_fp32(src[i])));
    }
}
