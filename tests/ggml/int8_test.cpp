// The ConvRot int8 quantiser and product against NumPy references written from the contract
// (tests/fixtures/core/convrot.safetensors, tools/fixtures/make_convrot_fixtures.py): packed bytes,
// footer scales and padding for every group size, the worked examples, products at 0 ulp for I8
// and I4 weights on every kernel and thread count, the overflow edge of K, and the builders'
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-int8.h"
#include "ggml-tavrin-cpu-isa.h"

using test::FixtureFile;
using test::GraphHarness;

namespace {

// The static local opens the fixture file on the first call and keeps it until the process ends,
// so the tests that read references share one load.
const FixtureFile& fixtures() {
    static const FixtureFile f("core/convrot.safetensors");
    return f;
}

// Every kernel this processor runs: each instruction family, and AVX2 and AVX-512 each with and
// without VNNI (AVX-VNNI, AVX-512 VNNI) where it has them.
struct Kernel {
    // Family and VNNI flag are two separate global switches, so both are stored and KernelGuard
    // sets both.
    tavrin_cpu_isa isa;
    bool vnni;
    std::string name() const { return std::string(tavrin_cpu_isa_name(isa)) + (vnni ? "+vnni" : ""); }
};

// Tries out the global kernel choice to build the list, so it must not be called while a
// KernelGuard is alive. The range-for loops below keep to that: they evaluate the list once,
// before the first guard exists.
std::vector<Kernel> kernels() {
    std::vector<Kernel> out;
    for (tavrin_cpu_isa isa : {TAVRIN_CPU_ISA_SCALAR, TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512}) {
        if (tavrin_cpu_isa_supported(isa)) {
            // False is a request and not a default: KernelGuard switches VNNI off for this entry,
            // so the plain path also runs on a processor that has VNNI.
            out.push_back({isa, false});
        }
    }
    for (tavrin_cpu_isa isa : {TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512}) {
        // The order matters. The family is forced first, then VNNI is allowed, and only then does
        // the last call ask whether VNNI is active in that state. A family without it adds no
        // second entry, so a machine with both AVX families and VNNI in each gives five kernels.
        if (tavrin_cpu_isa_supported(isa) && tavrin_cpu_force_isa(isa) && tavrin_cpu_int8_force_vnni(true) &&
            tavrin_cpu_int8_vnni_active()) {
            out.push_back({isa, true});
        }
    }
    // The loop above leaves the last family it tried forced, so the automatic choice has to come
    // back before a caller sees the list.
    tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO);
    return out;
}

// Holds one kernel in place for a scope. The choice is global, so guards must not overlap: the
// inner one's destructor would put back the automatic choice and not the outer guard's kernel.
struct KernelGuard {
    explicit KernelGuard(const Kernel& k) {
        // EXPECT is used because GoogleTest's ASSERT macros return from the function and cannot
        // stand in a constructor. A failure is recorded and the test body still runs.
        EXPECT_TRUE(tavrin_cpu_force_isa(k.isa));
        tavrin_cpu_int8_force_vnni(k.vnni);
        if (k.vnni) {
            // Without this check a run labelled "+vnni" could use the plain path and still pass,
            // since both must give the same bits.
            EXPECT_TRUE(tavrin_cpu_int8_vnni_active());
        }
    }
    ~KernelGuard() {
        tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO);
        // Allowing VNNI again is the resting state, in which the automatic choice is free to use
        // it.
        tavrin_cpu_int8_force_vnni(true);
    }
};

// Fixture values arrive as floats. Whole numbers from -128 to 127 are exact in a float, so going
// through int to int8_t loses nothing.
std::vector<int8_t> bytes_of(const test::FixtureTensor& t) {
    std::vector<int8_t> out(t.values.size());
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = (int8_t)(int)t.values[i];
    }
    return out;
}

// Reads the scale of row r from the footer, which starts right after the padded rows of k bytes
// each and holds one 4-byte float per row. Row 2's scale therefore lies 8 bytes into the footer.
// The offset uses the padded row count; with the plain one the read would land in the padding.
float scale_at(const std::vector<uint8_t>& packed, int64_t k, int64_t rows, int64_t r) {
    float s;
    // Copying the bytes avoids reading a float through a pointer into a byte buffer, which the
    // aliasing rules forbid.
    std::memcpy(&s, packed.data() + tavrin_cpu_int8_rows_padded(rows) * k + 4 * r, sizeof(s));
    return s;
}

// Stricter than == for zeros, as 0.0 and -0.0 differ here, and it takes two NaNs with the same
// bits as equal.
bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

}  // namespace

// The quantiser returns a single I8 tensor holding the data rows, the zero padding rows and the
// footer of scales. The three parts are checked in turn, for each kernel, group size, row count
// and thread count.
TEST(CpuInt8Quantize, PackedBytesScalesAndPaddingEqualTheReference) {
    for (const Kernel& kernel : kernels()) {
        KernelGuard guard(kernel);
        for (int g : {1, 4, 16, 64, 256}) {
            for (int rows : {1, 3, 9}) {
                // Builds the fixture's key stem, for example "quant.g16.r3", to which ".x", ".q"
                // and ".scale" are added.
                const std::string name = "quant.g" + std::to_string(g) + ".r" + std::to_string(rows);
                SCOPED_TRACE(name + " " + kernel.name());
                const auto x = fixtures().get(name + ".x");
                const auto want = bytes_of(fixtures().get(name + ".q"));
                const auto scales = fixtures().get(name + ".scale").values;
                const int64_t k = x.ne[0];
                for (int threads : {1, 3}) {
                    GraphHarness h(nullptr, threads);
                    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(h.ctx(), h.input(x.values, k, rows), g);
                    ASSERT_NE(q, nullptr);
                    EXPECT_STREQ(q->name, "QUANTIZE_I8_CONVROT");
                    EXPECT_EQ(q->type, GGML_TYPE_I8);
                    const int64_t padded = tavrin_cpu_int8_rows_padded(rows);
                    EXPECT_EQ(q->ne[1], padded + tavrin_cpu_int8_scale_rows(k, rows));
                    const auto packed = h.compute_bytes(q);
                    // Compares as many bytes as the reference holds, starting from the first row.
                    EXPECT_EQ(std::memcmp(packed.data(), want.data(), want.size()), 0);
                    // Runs from the first byte after the last real row up to the start of the
                    // footer. Stale bytes here would make the packed tensor depend on what was in
                    // memory before.
                    for (int64_t i = rows * k; i < padded * k; ++i) {
                        ASSERT_EQ(packed[(size_t)i], 0) << "padding byte " << i;
                    }
                    for (int r = 0; r < rows; ++r) {
                        EXPECT_TRUE(same_bits(scale_at(packed, k, rows, r), scales[(size_t)r])) << "row " << r;
                    }
                }
            }
        }
    }
}

TEST(CpuInt8Quantize, WorkedExamplesZeroAndNonFiniteRows) {
    // [1, 2, 3, 4] with G = 4 is unchanged by the transform: scale 4/127, inv 31.75, bytes
    // 32, 64 (63.5 goes to even), 95, 127. [1, 0, 0, 0] gives 127, 127, 127, -127.
    int8_t q[4];
    float scale;
    const float ones[4] = {1, 2, 3, 4}, unit[4] = {1, 0, 0, 0};
    tavrin_cpu_convrot_quantize_row(ones, 4, 4, q, &scale);
    // The rounding in numbers: 1 * 31.75 = 31.75 gives 32, 2 * 31.75 = 63.5 is the tie, 3 * 31.75
    // = 95.25 gives 95, and 4 * 31.75 is exactly 127.
    EXPECT_EQ(std::vector<int8_t>(q, q + 4), (std::vector<int8_t>{32, 64, 95, 127}));
    EXPECT_EQ(1.0f / scale, 31.75f);
    EXPECT_TRUE(same_bits(scale, fixtures().get("example.ones.scale").values[0]));
    // Both examples fit a 4 by 4 matrix of +-0.5 with one minus sign in each row: (1 + 2 + 3 - 4)
    // / 2 = 1, and so on to (-1 + 2 + 3 + 4) / 2 = 4. Its first column, 0.5, 0.5, 0.5, -0.5, is
    // the image of the unit row, where every value has the largest magnitude and so becomes +-127.
    tavrin_cpu_convrot_quantize_row(unit, 4, 4, q, &scale);
    EXPECT_EQ(std::vector<int8_t>(q, q + 4), (std::vector<int8_t>{127, 127, 127, -127}));

    // A zero row: scale 0, zero bytes (never 0 * inf). A row holding NaN or an infinity: scale
    // NaN and zero bytes, whatever the group size.
    std::vector<float> row(256, 0.0f);
    // The bytes start at 1, so the zeros expected below must have been written by the call.
    std::vector<int8_t> bytes(256, 1);
    tavrin_cpu_convrot_quantize_row(row.data(), 256, 256, bytes.data(), &scale);
    EXPECT_EQ(scale, 0.0f);
    EXPECT_EQ(bytes, std::vector<int8_t>(256, 0));
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (int g : {1, 16, 256}) {
            std::fill(row.begin(), row.end(), 0.5f);
            // Index 17 falls in the second group when the group is 16 and in a group of its own
            // when it is 1. The whole row must still become zero, so one bad value spoils all 256
            // bytes and not just its group.
            row[17] = bad;
            // Refilled for each case because the previous call left zeros, which would hide a call
            // that writes nothing.
            std::fill(bytes.begin(), bytes.end(), 1);
            tavrin_cpu_convrot_quantize_row(row.data(), 256, g, bytes.data(), &scale);
            // NaN is unequal to itself, so the scale can only be tested with isnan.
            EXPECT_TRUE(std::isnan(scale)) << g;
            EXPECT_EQ(bytes, std::vector<int8_t>(256, 0)) << g;
        }
    }

    // A row of values near 1e-38: the scale is subnormal and 1 / scale overflows to infinity, so
    // the products are +-inf (bytes +-127) and, for the zeros, NaN, which every path takes as 0
    // (the vector conversions would give -127 for both NaN and +inf).
    std::vector<float> tiny(64);
    std::vector<int8_t> want(64);
    for (size_t i = 0; i < tiny.size(); ++i) {
        // Gives the repeating pattern 1, 0, -1, 0, so each vector of values meets +inf, NaN and
        // -inf together.
        const int v = i % 4 == 0 ? 1 : i % 4 == 2 ? -1 : 0;
        tiny[i] = 1e-38f * (float)v;
        want[i] = (int8_t)(127 * v);
    }
    for (const Kernel& kernel : kernels()) {
        KernelGuard guard(kernel);
        // 5 is not among the expected bytes -127, 0 and 127, so an unwritten byte shows.
        std::vector<int8_t> got(64, 5);
        tavrin_cpu_convrot_quantize_row(tiny.data(), 64, 1, got.data(), &scale);
        // Group 1 mixes no values, so the largest magnitude stays 1e-38 and the scale is about
        // 7.9e-41. Its reciprocal, about 1.3e40, is past the largest float, about 3.4e38, which
        // the next line confirms.
        EXPECT_TRUE(same_bits(scale, 1e-38f / 127.0f)) << kernel.name();
        EXPECT_TRUE(std::isinf(1.0f / scale));
        EXPECT_EQ(got, want) << kernel.name();
    }
}

// Runs quantiser and product together in one graph, so the product reads the packed tensor exactly
// as the quantiser lays it out, scales included.
TEST(CpuInt8Product, EqualsTheOrderedEpilogueForI8AndI4Weights) {
    const auto x = fixtures().get("mm.x");  // [512, 7]
    const int64_t k = x.ne[0], rows = x.ne[1];
    const auto w8 = bytes_of(fixtures().get("mm.w8"));
    const auto w4 = bytes_of(fixtures().get("mm.w4"));
    const auto ws = fixtures().get("mm.w_scale").values;
    const auto bias = fixtures().get("mm.bias").values;
    // The weights have one scale per output channel, so the number of scales gives the channel
    // count.
    const int64_t n = (int64_t)ws.size();
    for (const Kernel& kernel : kernels()) {
        KernelGuard guard(kernel);
        for (bool i4 : {false, true}) {
            for (bool with_bias : {false, true}) {
                const std::string name = std::string("mm.") + (i4 ? "w4" : "w8") + (with_bias ? ".out_bias" : ".out");
                const auto want = fixtures().get(name).values;
                for (int threads : {1, 2, 5, 8}) {
                    SCOPED_TRACE(name + " " + kernel.name() + " threads " + std::to_string(threads));
                    GraphHarness h(nullptr, threads);
                    const auto& w = i4 ? w4 : w8;
                    // I4 weights travel in an I8 tensor with two values to a byte, so a row has k
                    // / 2 bytes. The tensor's type does not tell the two forms apart; the i4 flag
                    // given to the product does.
                    ggml_tensor* wt = h.input_raw(GGML_TYPE_I8, w.data(), w.size(), i4 ? k / 2 : k, n);
                    // The group of 16 must match the one passed to the product, which refuses a
                    // mismatch.
                    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(h.ctx(), h.input(x.values, k, rows), 16);
                    ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(h.ctx(), wt, i4, q, h.input(ws, n),
                                                                with_bias ? h.input(bias, n) : nullptr, 16);
                    ASSERT_NE(y, nullptr);
                    EXPECT_EQ(y->ne[0], n);
                    EXPECT_EQ(y->ne[1], rows);
                    const auto got = h.compute(y);
                    ASSERT_EQ(got.size(), want.size());
                    // A byte comparison leaves no tolerance, so a kernel that applied the float
                    // steps in another order, or fused two of them, could fail by a single
                    // rounding.
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
                }
            }
        }
    }
}

TEST(CpuInt8Product, TheLongestRowsAtTheEdgeOfThirtyTwoBits) {
    // Rows alternate activation bytes 127 and -127, channels the weights' ends (-128 and 127 for
    // I8, -8 and 7 for I4), so every tile sees each sign pairing: at K = 132104 the dot product
    // 127 * -128 * K = -2147482624 just fits 32 bits, and bytes 127 offset to 255 against I4 -8
    // give the largest pair sums of a byte-product kernel (2 * 255 * -8, eight steps of them in 16
    // bits). An odd K (an even one for I4) reaches the tails; 3 rows and 17 channels (7 and 19 at
    // the short K) leave partial tiles and panels.
    struct Case {
        bool i4;
        int64_t k, rows, n;
    };
    const Case cases[] = {{false, TAVRIN_CPU_INT8_MAX_K, 3, 17},
                          {true, TAVRIN_CPU_INT8_MAX_K, 3, 17},
                          {false, 4099, 7, 19},
                          {true, 4098, 7, 19}};
    for (const Kernel& kernel : kernels()) {
        KernelGuard guard(kernel);
        for (const Case& c : cases) {
            SCOPED_TRACE(kernel.name() + (c.i4 ? " i4 k " : " i8 k ") + std::to_string(c.k));
            const int lo = c.i4 ? -8 : -128, hi = c.i4 ? 7 : 127;
            // Rows alternate in sign and take three scales, so that a row read against another
            // row's scale shows.
            const auto row_value = [](int64_t r) { return (r % 2 == 0 ? 2.0f : -2.0f) * (float)(1 + r % 3); };
            std::vector<float> x((size_t)(c.k * c.rows));
            for (int64_t r = 0; r < c.rows; ++r) {
                // A constant row is its own largest magnitude, so each value divided by the scale
                // is +127 or -127, whatever the row's size.
                std::fill(x.begin() + r * c.k, x.begin() + (r + 1) * c.k, row_value(r));  // bytes +-127
            }
            const int64_t row_bytes = c.i4 ? c.k / 2 : c.k;
            std::vector<int8_t> w((size_t)(row_bytes * c.n));
            for (int64_t ch = 0; ch < c.n; ++ch) {
                const int v = ch % 2 == 0 ? lo : hi;
                // The I4 value fills both halves of the byte: -8 gives 0x88 and 7 gives 0x77.
                // Which half comes first cannot matter here; the 0xF1 case at the end settles
                // that.
                const int8_t byte = c.i4 ? (int8_t)((v & 0xF) | ((v & 0xF) << 4)) : (int8_t)v;
                std::fill(w.begin() + ch * row_bytes, w.begin() + (ch + 1) * row_bytes, byte);
            }
            std::vector<float> ws((size_t)c.n);
            for (int64_t ch = 0; ch < c.n; ++ch) {
                // Each channel has its own scale, 0.5, 0.75, 1.0 and so on, all exact in a float,
                // so a result scaled as another channel's shows.
                ws[(size_t)ch] = 0.5f + 0.25f * (float)ch;
            }
            for (int threads : {1, 4}) {
                GraphHarness h(nullptr, threads);
                // Group 1 leaves the values unmixed, which keeps every byte at +-127. The product
                // below gets group 0, no rotation, and accepts an activation quantised with group
                // 1 for it.
                ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(h.ctx(), h.input(x, c.k, c.rows), 1);
                ggml_tensor* y =
                    ggml_tavrin_cpu_mul_mat_i8(h.ctx(), h.input_raw(GGML_TYPE_I8, w.data(), w.size(), row_bytes, c.n),
                                               c.i4, q, h.input(ws, c.n), nullptr, 0);
                ASSERT_NE(y, nullptr);
                const auto got = h.compute(y);
                ASSERT_EQ(got.size(), (size_t)(c.rows * c.n));
                for (int64_t r = 0; r < c.rows; ++r) {
                    for (int64_t ch = 0; ch < c.n; ++ch) {
                        // The product is formed in 64 bits because c.k comes first, so the
                        // expected value cannot overflow even if the case table grows.
                        const int64_t dot = c.k * (r % 2 == 0 ? 127 : -127) * (ch % 2 == 0 ? lo : hi);
                        // Checks the case itself: the sum must survive a round trip through 32
                        // bits. The longest I8 rows leave 1024 to spare below zero, and one more
                        // value would add 16256.
                        ASSERT_EQ(dot, (int64_t)(int32_t)dot);
                        float want = (float)dot;
                        // The two scales are applied one after the other, activation first, each
                        // with its own rounding. Multiplying them together beforehand could change
                        // the last bit.
                        want = want * (std::fabs(row_value(r)) / 127.0f);
                        want = want * ws[(size_t)ch];
                        const float v = got[(size_t)(r * c.n + ch)];
                        ASSERT_TRUE(same_bits(v, want)) << "row " << r << " channel " << ch << ": " << v << " " << want;
                    }
                }
            }
        }
    }
    // A byte 0xF1 of I4 weights is (1, -1): against activation bytes (10, 20) the dot product is -10.
    GraphHarness h;
    // The 127 is there only to fix the scale at 127 / 127 = 1, so that the bytes equal the inputs.
    // It meets a zero weight and adds nothing to the sum.
    const std::vector<float> x = {10.0f, 20.0f, 127.0f, 0.0f};  // scale 1: bytes 10, 20, 127, 0
    // The low half of the byte is the first value: 0xF1 reads as 1, then 0xF sign-extended to -1,
    // so 10 * 1 + 20 * -1 = -10. Halves taken in the wrong order would give +10.
    const int8_t w[2] = {(int8_t)0xF1, 0};
    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(h.ctx(), h.input(x, 4, 1), 1);
    ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(h.ctx(), h.input_raw(GGML_TYPE_I8, w, 2, 2, 1), true, q,
                                                h.input({1.0f}, 1), nullptr, 0);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(h.compute(y)[0], -10.0f);
}

// Only builds nodes and computes nothing. A refusal function returns the text of the condition
// that failed, or null when the operands are accepted, and the builder returns null for the
// operands refused here.
TEST(CpuInt8Builders, ShapesAndRefusalsNameTheCondition) {
    GraphHarness h;
    ggml_context* c = h.ctx();
    auto f32 = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(c, GGML_TYPE_F32, a, b); };
    // [3072, 77] -> [3072, 81]; [64, 5] -> [64, 9]; [16, 9] -> [16, 15].
    const struct { int64_t k, rows, g, ne1; } shapes[] = {{3072, 77, 256, 81}, {64, 5, 16, 9}, {16, 9, 16, 15}};
    for (const auto& s : shapes) {
        ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(c, f32(s.k, s.rows), (int)s.g);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->ne[0], s.k);
        // For [16, 9], nine scales of 4 bytes take 36 bytes, which need three rows of 16; with the
        // data padded to 12 rows that makes 15.
        EXPECT_EQ(q->ne[1], s.ne1);
    }
    ggml_tensor* a = f32(256, 3);
    // These groups all divide 256, so divisibility is not what fails. They are powers of two but
    // not of four, unlike the accepted 1, 4, 16, 64 and 256.
    for (int g : {2, 8, 32, 128}) {
        EXPECT_STREQ(ggml_tavrin_cpu_quantize_i8_convrot_refusal(a, g), "n == 1") << g;
    }
    // The test for a positive group stands first in the condition, so a group of 0 never reaches
    // the remainder.
    EXPECT_STREQ(ggml_tavrin_cpu_quantize_i8_convrot_refusal(a, 0), "group_size > 0 && a->ne[0] % group_size == 0");
    // 1024 divides the row and is a power of four, which leaves the upper limit as the only
    // condition to fail.
    EXPECT_STREQ(ggml_tavrin_cpu_quantize_i8_convrot_refusal(f32(1024, 1), 1024), "group_size <= 256");
    EXPECT_STREQ(ggml_tavrin_cpu_quantize_i8_convrot_refusal(ggml_transpose(c, a), 1), "ggml_is_contiguous(a)");

    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(c, a, 16);
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_I8, 256, 8);
    ggml_tensor* ws = ggml_new_tensor_1d(c, GGML_TYPE_F32, 8);
    // The accepted baseline. The cases below each depart from it, so the condition reported is due
    // to that change and not to the shared operands.
    EXPECT_EQ(ggml_tavrin_cpu_mul_mat_i8_refusal(w, false, q, ws, nullptr, 16), nullptr);
    const struct {
        ggml_tensor *w, *q, *ws, *bias;
        bool i4;
        int group;
        const char* condition;
    } cases[] = {
        {w, ggml_new_tensor_2d(c, GGML_TYPE_I8, 256, 5), ws, nullptr, false, 16,
         "input->op == GGML_OP_QUANTIZE_I8_CONVROT"},
        {ggml_new_tensor_2d(c, GGML_TYPE_F16, 256, 8), q, ws, nullptr, false, 16,
         "weight->type == GGML_TYPE_I8 || weight->type == GGML_TYPE_I4"},
        {ggml_new_tensor_3d(c, GGML_TYPE_I8, 256, 8, 2), q, ws, nullptr, false, 16,
         "weights of two dimensions, contiguous"},
        {w, q, ws, nullptr, true, 16, "input->ne[0] == weight->ne[0]"},  // I4 rows of 256 bytes hold 512
        {w, q, ggml_new_tensor_1d(c, GGML_TYPE_F32, 7), nullptr, false, 16,
         "ggml_nelements(weight_scale) == weight->ne[1]"},
        {w, q, ggml_new_tensor_1d(c, GGML_TYPE_F16, 8), nullptr, false, 16,
         "weight_scale != NULL && weight_scale->type == GGML_TYPE_F32"},
        {w, q, ws, ggml_new_tensor_1d(c, GGML_TYPE_F32, 9), false, 16,
         "bias == NULL || ggml_nelements(bias) == weight->ne[1]"},
        {w, q, ws, nullptr, false, 1024,
         "convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0)"},
        {w, q, ws, nullptr, false, 64, "the activation's group size equals the weights' rotation"},
        {w, q, ws, nullptr, false, 0, "the activation's group size equals the weights' rotation"},
    };
    for (const auto& k : cases) {
        // The texts are compared literally, so rewording a condition in the builder means changing
        // it here too.
        const char* why = ggml_tavrin_cpu_mul_mat_i8_refusal(k.w, k.i4, k.q, k.ws, k.bias, k.group);
        ASSERT_NE(why, nullptr) << k.condition;
        EXPECT_STREQ(why, k.condition);
        // The builder must agree with its refusal function and give no node for the same operands.
        EXPECT_EQ(ggml_tavrin_cpu_mul_mat_i8(c, k.w, k.i4, k.q, k.ws, k.bias, k.group), nullptr);
    }
    // One value past the limit: 132105 * 127 * 128 = 2147498880 no longer fits 32 bits. The
    // quantiser's group of 1 divides any length, and the limit is reported by the product.
    ggml_tensor* wide = f32(TAVRIN_CPU_INT8_MAX_K + 1, 1);
    ggml_tensor* qw = ggml_tavrin_cpu_quantize_i8_convrot(c, wide, 1);
    EXPECT_STREQ(ggml_tavrin_cpu_mul_mat_i8_refusal(ggml_new_tensor_2d(c, GGML_TYPE_I8, wide->ne[0], 1), false, qw,
                                                    ggml_new_tensor_1d(c, GGML_TYPE_F32, 1), nullptr, 0),
                 "k <= 132104");
}

// The layer helper: an F32 input quantised with the layer's group (1 without rotation); a range
// scale of 2 multiplies the input and divides the product (exact powers of two), the bias added
// after, which gives the bits of the unscaled layer; an existing quantisation is taken with scale 1
// only.
TEST(CpuInt8Layer, QuantisesTheInputAndHonoursTheRangeScale) {
    const auto x = fixtures().get("mm.x");
    const int64_t k = x.ne[0], rows = x.ne[1];
    const auto w8 = bytes_of(fixtures().get("mm.w8"));
    const auto ws = fixtures().get("mm.w_scale").values;
    const auto bias = fixtures().get("mm.bias").values;
    const int64_t n = (int64_t)ws.size();
    const auto want = fixtures().get("mm.w8.out_bias").values;
    // Both scales are held to the same fixture. Doubling the input doubles the activation scale
    // and leaves the bytes alone, so dividing the product by 2 gives back the same value.
    for (float scale : {1.0f, 2.0f}) {
        GraphHarness h;
        // The rows sit on the third axis behind an axis of size 1, so the helper has to keep the
        // outer shape: the output has its rows in ne[2].
        ggml_tensor* xt = ggml_reshape_4d(h.ctx(), h.input(x.values, k, rows), k, 1, rows, 1);
        std::string why;
        ggml_tensor* y =
            ggml_ext_linear_i8_tensorwise(h.ctx(), xt, h.input_raw(GGML_TYPE_I8, w8.data(), w8.size(), k, n), false,
                                          h.input(ws, n), h.input(bias, n), 16, scale, &why);
        ASSERT_NE(y, nullptr) << why;
        EXPECT_EQ(y->ne[0], n);
        EXPECT_EQ(y->ne[2], rows);
        const auto got = h.compute(y);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << "scale " << scale;
    }
    // From here on nodes are only built, never computed, so the tensors need no values.
    GraphHarness h;
    ggml_context* c = h.ctx();
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_I8, k, n);
    ggml_tensor* wsc = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, k, rows), 16);
    std::string why;
    EXPECT_NE(ggml_ext_linear_i8_tensorwise(c, q, w, false, wsc, nullptr, 16, 1.0f, &why), nullptr) << why;
    // The range scale multiplies the float input before quantisation, which is too late for an
    // input that is already bytes.
    EXPECT_EQ(ggml_ext_linear_i8_tensorwise(c, q, w, false, wsc, nullptr, 16, 2.0f, &why), nullptr);
    EXPECT_EQ(why, "x->type == GGML_TYPE_F32 || (x->type == GGML_TYPE_I8 && scale == 1.f)");
    EXPECT_EQ(ggml_ext_linear_i8_tensorwise(c, ggml_new_tensor_2d(c, GGML_TYPE_F16, k, rows), w, false, wsc, nullptr,
                                            16, 1.0f, &why),
              nullptr);
    EXPECT_EQ(ggml_ext_linear_i8_tensorwise(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, k, rows), w, false, wsc, nullptr,
                                            256, 1.0f, &why),
              nullptr);  // 320 values are not groups of 256
    // The helper passes on the quantiser's own condition, which is why the text speaks of a and
    // not of x.
    EXPECT_EQ(why, "group_size > 0 && a->ne[0] % group_size == 0");
}
