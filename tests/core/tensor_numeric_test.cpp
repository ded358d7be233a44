/*
 * Tests the numeric operations on float tensors: resizing, clamp, exp, round, max pooling, random
 * fill and timestep embeddings. Two kinds of evidence are combined, small cases whose results can
 * be worked out by hand and larger ones read from a shared fixture file, where each record's kind
 * selects the test that uses it. The header numbers of a record have a layout private to that
 * kind, so the fixture and the test reading it must change together. Error tests match the message
 * text, which makes the wording and the order of the argument checks part of the tested behaviour.
 * Random fill runs on a counting generator, so its output and number of draws are predictable.
 */
#include "core/tensor/tensor_numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

#include "core/tensor/timestep_embedding.h"
#include "test_helpers.h"

using tavrin::Shape;
using tavrin::Tensor;
using tavrin::ops::InterpolateMode;

namespace {

// Fills the tensor with 0, 1, 2 and so on in storage order, so a result value names the input
// element it came from.
Tensor<float> iota(Shape shape) {
    Tensor<float> t(std::move(shape));
    std::iota(t.values().begin(), t.values().end(), 0.0f);
    return t;
}

Tensor<float> values(Shape shape, std::vector<float> v) {
    return Tensor<float>(std::move(shape), std::move(v));
}

// A generator with a known stream: counts up from the seed.
class CountingRNG : public RNG {
public:
    // Restarts the stream at the seed; the call counters keep their values.
    void manual_seed(uint64_t seed) override { next_ = static_cast<float>(seed); }
    // Returns n consecutive numbers and continues where the last call stopped, so seed 3 and n = 2
    // give 3, 4 and then 5. The counters are updated even for n = 0, which lets a test see an
    // empty draw.
    std::vector<float> randn(uint32_t n) override {
        ++calls;
        last_count = n;
        std::vector<float> v(n);
        for (auto& x : v)
            x = next_++;
        return v;
    }
    // The copy carries the stream position and the counters, then advances on its own.
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRNG>(*this); }
    int calls = 0;
    uint32_t last_count = 0;

private:
    float next_ = 0;
};

// One case of tests/fixtures/core/numeric_reference.txt: a header and two value lines.
struct ReferenceCase {
    std::string kind;
    // Holds the integers that follow the kind on the header line. Their meaning depends on the
    // kind, and each test slices them by position.
    std::vector<int64_t> header;
    std::vector<float> input;
    std::vector<float> expected;
};

// Splits on whitespace and converts each word with strtof, which accepts "nan" and "inf";
// extracting floats directly from the stream does not do so reliably. A word that is no number
// becomes 0 instead of ending the list.
std::vector<float> parse_floats(const std::string& line) {
    std::vector<float> v;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        v.push_back(std::strtof(word.c_str(), nullptr));
    return v;
}

// Returns the records of one kind in file order. A record spans three lines, a header, the input
// values and the expected values, and records of other kinds are read and dropped.
std::vector<ReferenceCase> load_reference(const std::string& kind) {
    std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/core/numeric_reference.txt");
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // one. The EXPECT form records the failure and goes on.
    EXPECT_TRUE(in.good()) << "missing fixture; run tools/fixtures/make_core_fixtures.py";
    std::vector<ReferenceCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        // Blank and comment lines are skipped only where a header is expected. Inside a record an
        // empty line counts as an empty value list.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream head(line);
        ReferenceCase c;
        head >> c.kind;
        int64_t v;
        // Stops at the end of the line or at the first word that is not an integer.
        while (head >> v)
            c.header.push_back(v);
        std::string a, b;
        std::getline(in, a);
        std::getline(in, b);
        c.input = parse_floats(a);
        c.expected = parse_floats(b);
        // The kind is compared only after both value lines are consumed. Skipping earlier would
        // leave them to be taken for headers.
        if (c.kind == kind)
            cases.push_back(std::move(c));
    }
    // Without this, a misspelt or absent kind would give callers an empty loop and a passing test.
    EXPECT_FALSE(cases.empty()) << kind;
    return cases;
}

// Largest error relative to the reference's largest magnitude.
double max_relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    EXPECT_EQ(got.size(), want.size());
    // The tiny starting scale avoids a division by zero when the reference is all zeros; any real
    // error then gives a huge ratio.
    double scale = 1e-30, err = 0;
    // Bounded by both sizes, so a length mismatch is reported above without reading past the
    // shorter vector.
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        scale = std::max(scale, std::fabs(double(want[i])));
        err = std::max(err, std::fabs(double(got[i]) - double(want[i])));
    }
    return err / scale;
}

}  // namespace

TEST(TensorNumeric, InterpolateAgreesWithReferences) {
    // Header: mode, antialias, input [W, H, C, N], output [W, H, C, N].
    int checked = 0;
    for (const auto& c : load_reference("interpolate")) {
        const auto mode = static_cast<InterpolateMode>(c.header[0]);
        const bool antialias = c.header[1] != 0;
        // Header entries 2 to 5 are the input extents and 6 to 9 the output extents.
        const Shape in_shape(c.header.begin() + 2, c.header.begin() + 6);
        const Shape out_shape(c.header.begin() + 6, c.header.begin() + 10);
        const auto out = tavrin::ops::interpolate(values(in_shape, c.input), out_shape, mode, false, antialias);
        ASSERT_EQ(out.shape(), out_shape);
        // Index modes copy and the window modes reduce in float: exact or nearly; filters sum in double.
        const double tol = c.header[0] <= 1 ? 0.0 : 2e-6;
        // A tolerance of 0.0 demands exact equality, which applies to modes 0 and 1. The remaining
        // modes may differ by 2e-6 of the largest reference value.
        EXPECT_LE(max_relative_error(out.values(), c.expected), tol)
            << "mode " << c.header[0] << " antialias " << antialias << " " << tavrin::shape_to_string(in_shape)
            << " -> " << tavrin::shape_to_string(out_shape);
        ++checked;
    }
    // Guards against a fixture that loads but has lost most of its cases.
    EXPECT_GE(checked, 20);
}

TEST(TensorNumeric, InterpolateWorkedExamples) {
    // Resizes a row of n samples to m. The shape is [n, 1] because the filter modes refuse rank 1.
    auto run = [](std::vector<float> in, int64_t m, InterpolateMode mode, bool aa = false) {
        // The size is taken before the vector is moved away in the next statement.
        const int64_t n = static_cast<int64_t>(in.size());
        return tavrin::ops::interpolate(values({n, 1}, std::move(in)), {m, 1}, mode, false, aa).values();
    };
    // The rank-1 counterpart, for the modes that also work on a single dimension.
    auto run1d = [](std::vector<float> in, int64_t m, InterpolateMode mode) {
        const int64_t n = static_cast<int64_t>(in.size());
        return tavrin::ops::interpolate(values({n}, std::move(in)), {m}, mode, false, false).values();
    };
    using V = std::vector<float>;
    EXPECT_EQ(run1d({10, 11, 12, 13}, 2, InterpolateMode::Nearest), (V{10, 12}));
    EXPECT_EQ(run1d({10, 11}, 4, InterpolateMode::Nearest), (V{10, 10, 11, 11}));
    // Nearest takes floor(i * 3 / 2), so outputs 0 and 1 read samples 0 and 1.
    EXPECT_EQ(run1d({10, 11, 12}, 2, InterpolateMode::Nearest), (V{10, 11}));
    // NearestExact takes floor((i + 0.5) * 3 / 2), that is floor(0.75) = 0 and floor(2.25) = 2.
    EXPECT_EQ(run1d({10, 11, 12}, 2, InterpolateMode::NearestExact), (V{10, 12}));
    EXPECT_EQ(run1d({2, 4, 8, 16}, 2, InterpolateMode::AreaMean), (V{3, 12}));
    // Windows run from floor(i * 1.5) to ceil((i + 1) * 1.5), giving samples 0..1 and 1..2. Sample
    // 1 counts in both: (2 + 4) / 2 and (4 + 8) / 2.
    EXPECT_EQ(run1d({2, 4, 8}, 2, InterpolateMode::AreaMean), (V{3, 6}));  // overlapping windows
    // When enlarging, each window still covers one sample, so values repeat.
    EXPECT_EQ(run1d({2, 4}, 4, InterpolateMode::AreaMax), (V{2, 2, 4, 4}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Max and min skip NaN when the window has another value, while the mean further down passes
    // it on.
    EXPECT_EQ(run1d({nan, 1, -5, nan}, 2, InterpolateMode::AreaMax), (V{1, -5}));
    EXPECT_EQ(run1d({nan, 1, -5, nan}, 2, InterpolateMode::AreaMin), (V{1, -5}));
    EXPECT_TRUE(std::isnan(run1d({nan, 1, 2, 3}, 2, InterpolateMode::AreaMean)[0]));

    const auto mask = tavrin::ops::interpolate(iota({4, 4, 1, 1}), {2, 2, 1, 1}, InterpolateMode::AreaMax);
    // The first window covers elements 0, 1, 4 and 5, so its maximum is 5.
    EXPECT_EQ(mask.values(), (V{5, 7, 13, 15}));

    const float a = 1, b = 5, c = -3, d = 2;
    // Sample centres are (i + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75 and 1.25. The outer two fall
    // beyond the samples, where the edge value is repeated.
    EXPECT_EQ(run({a, b}, 4, InterpolateMode::Bilinear), (V{a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}));
    EXPECT_EQ(run({a, b, c, d}, 2, InterpolateMode::Bilinear), (V{(a + b) / 2, (c + d) / 2}));
    // Without antialiasing the filter keeps its width when shrinking: the centre is 1.5, so only b
    // and c contribute.
    EXPECT_EQ(run({a, b, c, d}, 1, InterpolateMode::Bilinear), (V{(b + c) / 2}));
    // Antialiasing widens the triangle by the shrink factor of 4, so all four samples contribute,
    // and the outer ones also collect the weight that falls past the edges.
    EXPECT_FLOAT_EQ(run({a, b, c, d}, 1, InterpolateMode::Bilinear, true)[0],
                    0.28125f * a + 0.21875f * b + 0.21875f * c + 0.28125f * d);
    // The centre is -0.25 and three of the four taps clamp to a. Only the tap at distance 1.25
    // reaches b, where the cubic with coefficient -0.75 gives -0.10546875.
    EXPECT_FLOAT_EQ(run({a, b}, 4, InterpolateMode::Bicubic)[0], 1.10546875f * a - 0.10546875f * b);

    // Lanczos weights are normalised, so a constant stays constant in both directions.
    for (float v : run({7, 7, 7, 7, 7}, 3, InterpolateMode::Lanczos))
        EXPECT_FLOAT_EQ(v, 7.0f);
    for (float v : run({7, 7, 7}, 8, InterpolateMode::Lanczos, true))
        EXPECT_FLOAT_EQ(v, 7.0f);
}

TEST(TensorNumeric, FilterTapsAreClampedAndNormalised) {
    // Antialiased 4 -> 1: centre 1.5, support 4, triangle over j = -2..5, edges replicated.
    const auto taps = tavrin::ops::detail::filter_taps(4, 1, InterpolateMode::Bilinear, true);
    ASSERT_EQ(taps.size(), 1u);
    double sum = 0;
    // Several taps can name the same index after clamping, so weights are summed per index.
    std::vector<double> per_index(4, 0.0);
    for (const auto& [j, w] : taps[0]) {
        ASSERT_GE(j, 0);
        ASSERT_LT(j, 4);
        per_index[static_cast<size_t>(j)] += w;
        sum += w;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Taps -2, -1 and 0 all land on index 0 with weights 0.125 + 0.375 + 0.625 = 1.125, and the
    // weights total 4, giving 0.28125. Index 1 gets 0.875 / 4.
    EXPECT_NEAR(per_index[0], 0.28125, 1e-12);
    EXPECT_NEAR(per_index[1], 0.21875, 1e-12);
    // An output of length zero has no positions and therefore no tap lists.
    EXPECT_TRUE(tavrin::ops::detail::filter_taps(4, 0, InterpolateMode::Bicubic, false).empty());
    expect_invalid_argument([] { tavrin::ops::detail::filter_taps(4, 2, InterpolateMode::Nearest, false); },
                            "Unsupported 2D filter interpolate mode: mode=0");
}

TEST(TensorNumeric, InterpolateErrors) {
    const auto t = iota({2, 2});
    // Resizing to the same shape must return the values exactly, even in a filter mode.
    EXPECT_EQ(tavrin::ops::interpolate(t, {2, 2}, InterpolateMode::Lanczos).values(), t.values());
    expect_invalid_argument(
        [&] {
            // The shape does not change here, yet the option is still refused, so an unchanged
            // shape may not bypass the argument checks. The antialias and mode cases that follow
            // rely on this too.
            tavrin::ops::interpolate(t, {2, 2}, InterpolateMode::Nearest, true);
        },
        "align_corners is not supported for tensor interpolate: input_shape=[2, 2], "
        "output_shape=[2, 2]");
    expect_invalid_argument(
        [&] {
            tavrin::ops::interpolate(t, {2, 2}, InterpolateMode::Nearest, false, true);
        },
        "Tensor interpolate antialias requires a 2D filter mode: mode=0");
    expect_invalid_argument(
        [&] {
            tavrin::ops::interpolate(t, {2, 2}, static_cast<InterpolateMode>(8));
        },
        "Unsupported interpolate mode: mode=8");
    expect_invalid_argument(
        [&] {
            tavrin::ops::interpolate(t, {2, 2}, static_cast<InterpolateMode>(-1));
        },
        "Unsupported interpolate mode: mode=-1");
    expect_invalid_argument([&] { tavrin::ops::interpolate(t, {4}, InterpolateMode::Nearest); },
                            "Tensor interpolate requires matching rank: input_dim=2, output_dim=1, "
                            "input_shape=[2, 2], output_shape=[4]");
    expect_invalid_argument(
        [&] {
            tavrin::ops::interpolate(t, {0, 2}, InterpolateMode::Nearest);
        },
        "Tensor interpolate output shape must be positive: input_shape=[2, 2], "
        "output_shape=[0, 2]");
    expect_invalid_argument(
        [&] {
            // Input and output both have a zero extent, and the output is the one reported. The
            // next case has a valid output, so the input error shows.
            tavrin::ops::interpolate(iota({0, 2}), {0, 3}, InterpolateMode::Nearest);
        },
        "Tensor interpolate output shape must be positive");
    expect_invalid_argument(
        [&] {
            tavrin::ops::interpolate(iota({0, 2}), {1, 3}, InterpolateMode::Nearest);
        },
        "Tensor interpolate input shape must be positive: input_shape=[0, 2]");
    expect_invalid_argument([&] { tavrin::ops::interpolate(iota({2}), {4}, InterpolateMode::Bilinear); },
                            "2D filter interpolate requires rank >= 2: input_shape=[2], output_shape=[4]");
    expect_invalid_argument(
        [&] {
            // Dimension 2 would grow from 1 to 3, but the filter modes resize only the first two.
            tavrin::ops::interpolate(iota({2, 2, 1}), {2, 2, 3}, InterpolateMode::Bicubic);
        },
        "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[2, 2, 1]");
}

TEST(TensorNumeric, ClampExpRound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto c = tavrin::ops::clamp(values({3}, {-0.5f, 1.5f, nan}), 0.0f, 1.0f);
    EXPECT_EQ(c.values()[0], 0.0f);
    EXPECT_EQ(c.values()[1], 1.0f);
    // Clamping passes NaN through instead of turning it into a bound.
    EXPECT_TRUE(std::isnan(c.values()[2]));
    expect_invalid_argument([] { tavrin::ops::clamp(values({1}, {0}), 1.0f, 0.0f); },
                            "Tensor clamp requires min_value <= max_value");

    EXPECT_EQ(tavrin::ops::exp(values({2}, {0, -inf})).values(), (std::vector<float>{1, 0}));
    // Halves round away from zero, so -2.5 gives -3. The value 0.49999997 is the largest float
    // below 0.5; adding 0.5 to it in float rounds up to 1, so a floor(x + 0.5) version would fail
    // here.
    EXPECT_EQ(tavrin::ops::round(values({4}, {2.5f, -2.5f, 0.49999997f, -0.5f})).values(),
              (std::vector<float>{3, -3, 0, -1}));

    // Against NumPy on random values, across several thread-pool grains.
    for (const auto& r : load_reference("exp")) {
        const auto got = tavrin::ops::exp(values({static_cast<int64_t>(r.input.size())}, r.input));
        for (size_t i = 0; i < r.input.size(); ++i)
            EXPECT_FLOAT_EQ(got.values()[i], r.expected[i]) << r.input[i];
    }
    for (const auto& r : load_reference("round"))
        EXPECT_EQ(tavrin::ops::round(values({static_cast<int64_t>(r.input.size())}, r.input)).values(), r.expected);
}

TEST(TensorNumeric, MaxPool) {
    for (const auto& c : load_reference("max_pool_2d")) {
        // Header: W, H, C, N, kernel (2), stride (2), padding (2).
        const Shape shape(c.header.begin(), c.header.begin() + 4);
        // Kernel, stride and padding are pairs at header entries 4, 6 and 8, after the four
        // extents.
        const std::vector<int64_t> k(c.header.begin() + 4, c.header.begin() + 6);
        const std::vector<int64_t> s(c.header.begin() + 6, c.header.begin() + 8);
        const std::vector<int64_t> p(c.header.begin() + 8, c.header.begin() + 10);
        EXPECT_EQ(tavrin::ops::max_pool_2d(values(shape, c.input), k, s, p).values(), c.expected);
    }
    const auto t = iota({4, 4, 1, 1});
    EXPECT_EQ(tavrin::ops::max_pool_2d(t, {2, 2}, {2, 2}, {0, 0}).values(), (std::vector<float>{5, 7, 13, 15}));
    const auto same = tavrin::ops::max_pool_2d(t, {3, 3}, {1, 1}, {1, 1});
    // A kernel of 3 with padding 1 and stride 1 keeps the size: (4 + 2 - 3) / 1 + 1 = 4.
    EXPECT_EQ(same.shape(), (Shape{4, 4, 1, 1}));
    EXPECT_EQ(same.values()[0], 5.0f);  // 2x2 corner window
    // The kernel is larger than the input, yet one output remains: (2 - 3) / 2 truncates to 0,
    // plus 1 gives 1. The window overhangs the edge and takes the maximum of the samples present.
    EXPECT_EQ(tavrin::ops::max_pool_2d(iota({2, 2}), {3, 3}, {2, 2}, {0, 0}).values(), (std::vector<float>{3}));

    // A window wholly in the padding gives 0, even over negative inputs.
    auto neg = Tensor<float>::filled({1, 1}, -4.0f);
    // Padding 1 on the width gives (1 + 2 - 1) / 1 + 1 = 3 columns, and only the middle one covers
    // the input.
    EXPECT_EQ(tavrin::ops::max_pool_2d(neg, {1, 1}, {1, 1}, {1, 0}).values(), (std::vector<float>{0, -4, 0}));

    // The helper returns the full message, which is compared whole. The extents come from (1 - 3)
    // / 1 + 1 = -1 and (4 - 3) / 1 + 1 = 2.
    EXPECT_EQ(expect_invalid_argument(
                  [] {
                      tavrin::ops::max_pool_2d(iota({1, 4}), {3, 3}, {1, 1}, {0, 0});
                  },
                  "max_pool_2d results"),
              "max_pool_2d results in invalid output dimensions: -1x2");
    expect_invalid_argument(
        [] {
            tavrin::ops::max_pool_2d(iota({4}), {1, 1}, {1, 1}, {0, 0});
        },
        "Tensor max_pool_2d requires input_dim >= 2: input_dim=1, input_shape=[4]");
    expect_invalid_argument(
        [&] {
            tavrin::ops::max_pool_2d(t, {1}, {1, 1}, {0, 0});
        },
        "Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    expect_invalid_argument(
        [&] {
            // The kernel is invalid as well, but the stride is the one reported, which fixes the
            // order of these checks.
            tavrin::ops::max_pool_2d(t, {1, 0}, {0, 1}, {0, 0});
        },
        "Tensor max_pool_2d stride must be positive: stride=[0, 1]");
    expect_invalid_argument(
        [&] {
            tavrin::ops::max_pool_2d(t, {0, 1}, {1, 1}, {0, 0});
        },
        "Tensor max_pool_2d kernel_size must be positive: kernel_size=[0, 1]");
    expect_invalid_argument(
        [&] {
            tavrin::ops::max_pool_2d(t, {1, 1}, {1, 1}, {0, -1});
        },
        "Tensor max_pool_2d padding must be non-negative: padding=[0, -1]");
    // A padding no image needs asks for an output that cannot exist: refused, not wrapped.
    expect_invalid_argument([&] { tavrin::ops::max_pool_2d(t, {1, 1}, {1, 1}, {INT64_MAX / 2, INT64_MAX / 2}); }, "");
}

TEST(TensorNumeric, Randn) {
    expect_invalid_argument([] { tavrin::randn({2}, nullptr); }, "Tensor randn requires a valid RNG");
    auto a = std::make_shared<CountingRNG>();
    auto b = std::make_shared<CountingRNG>();
    // Equal seeds give both generators the same stream, so the two ways of asking for a shape can
    // be compared value by value.
    a->manual_seed(3);
    b->manual_seed(3);
    const auto x = tavrin::randn({2, 3}, a);
    EXPECT_EQ(x.shape(), (Shape{2, 3}));
    EXPECT_EQ(x.values(), tavrin::randn_same_shape(x, b).values());
    // Seed 3 starts the stream at 3, so the sixth of the 2 * 3 values is 8.
    EXPECT_EQ(x.values()[5], 8.0f);

    const auto empty = tavrin::randn({}, a);
    // An empty shape counts as zero elements, not as a scalar holding one.
    EXPECT_EQ(a->last_count, 0u);
    EXPECT_TRUE(empty.shape().empty());

    // A count beyond the generator's 32 bits is refused before any draw.
    const int calls = a->calls;
    // The request is 2^16 * 2^16 * 2 = 2^33 values, more than the uint32_t argument of randn can
    // carry. A truncated count would be 0 and would go unnoticed.
    expect_invalid_argument([&] { tavrin::randn({65536, 65536, 2}, a); }, "Tensor randn element count");
    EXPECT_EQ(a->calls, calls);
}

TEST(TensorNumeric, TimestepEmbeddingAgreesWithNumpy) {
    // At time 0 the cosines are 1 and the sines 0, so these lines show that the flag selects which
    // half comes first.
    EXPECT_EQ(timestep_embedding({0.0f}, 4, 10000, true), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(timestep_embedding({0.0f}, 4, 10000, false), (std::vector<float>{0, 0, 1, 1}));
    // An odd size gives two cosines and two sines, and the remaining last place is filled with 0.
    // With size 1 only that filler is left.
    EXPECT_EQ(timestep_embedding({0.0f}, 5, 10000, true), (std::vector<float>{1, 1, 0, 0, 0}));
    EXPECT_EQ(timestep_embedding({0.0f}, 1, 10000, true), (std::vector<float>{0}));
    EXPECT_THROW(timestep_embedding({0.0f}, -2), std::length_error);
    for (const auto& c : load_reference("timestep")) {
        // Header entries 1, 2 and 3 hold the embedding size, the maximum period and the
        // cosine-first flag.
        const auto got =
            timestep_embedding(c.input, static_cast<int>(c.header[1]), static_cast<int>(c.header[2]), c.header[3] != 0);
        // Must stop the test on a mismatch, because the loop indexes the expected values by the
        // length of the result.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 2e-6) << i;
    }
}
