/*
 * Checks elementwise tensor arithmetic: broadcasting, in-place forms, scalar forms, comparison
 * masks and masked fills. Small cases count upwards in memory order, where the first extent varies
 * fastest, so expected values can be worked out by hand. Larger random cases are compared with a
 * naive reference or with a run on another number of threads, the executor being chosen by a scope
 * object. Refusals are checked by their full message, since the shapes in it are part of what
 * callers see.
 */
#include "core/tensor/tensor_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "test_helpers.h"

using tavrin::Shape;
using tavrin::Tensor;

namespace {
// Element i in memory order holds start + i. For shape [2, 3] element (i, j) is therefore start +
// i + 2 * j.
Tensor<float> iota(Shape shape, float start = 0.0f) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i)
        t.values()[i] = start + static_cast<float>(i);
    return t;
}

// Reference broadcast in the naive form: coordinates per element, no odometer.
Tensor<float> reference_add(const Tensor<float>& a, const Tensor<float>& b) {
    Tensor<float> out(tavrin::broadcast_result_shape(a.shape(), b.shape()));
    for (int64_t i = 0; i < out.numel(); ++i) {
        const auto c = tavrin::unravel_index(i, out.shape());
        // Reads the element of t that meets coordinate c. An extent of 1 uses index 0, and
        // trailing dimensions that t lacks are not looked at, which repeats t along them. For
        // shape [2, 1] and c = (1, 2) the offset is 1 * 1 + 0 * 2 = 1.
        auto pick = [&](const Tensor<float>& t) {
            int64_t off = 0, stride = 1;
            for (size_t k = 0; k < t.shape().size(); ++k) {
                off += (t.shape()[k] == 1 ? 0 : c[k]) * stride;
                stride *= t.shape()[k];
            }
            return t.values()[off];
        };
        out.values()[i] = pick(a) + pick(b);
    }
    return out;
}
}  // namespace

TEST(TensorArith, EqualShapesAndBroadcasting) {
    auto a = iota({2, 3});
    auto b = iota({2, 3}, 10);
    EXPECT_EQ((a + b).values(), (std::vector<float>{10, 12, 14, 16, 18, 20}));

    // [2, 3] + [1, 3]: element (i, j) meets (0, j); [2, 3] + [2]: read as [2, 1], meets (i, 0).
    auto row = iota({1, 3}, 100);
    auto r1 = a + row;
    EXPECT_EQ(r1.shape(), (Shape{2, 3}));
    EXPECT_EQ(r1.values(), (std::vector<float>{100, 101, 103, 104, 106, 107}));
    auto col = iota({2}, 100);
    auto r2 = a + col;
    EXPECT_EQ(r2.values(), (std::vector<float>{100, 102, 102, 104, 104, 106}));

    // Shapes are lined up from the first dimension, so here 3 meets 2 and fails. NumPy lines up
    // from the last one and would accept this pair.
    EXPECT_EQ(expect_invalid_argument([&] { (void)(a + iota({3})); }, "Tensor shapes are not broadcastable"),
              "Tensor shapes are not broadcastable: lhs_shape=[2, 3], rhs_shape=[3]");
    EXPECT_EQ((iota({3}) + iota({3, 1})).shape(), (Shape{3, 1}));
}

TEST(TensorArith, BroadcastMatchesNaiveReferenceAcrossChunks) {
    // Large enough to be cut into chunks on an 8-thread executor, so chunk starts land mid-row.
    tavrin::ParallelExecutor exec(8);
    // Declared after exec, so the scope ends before the executor it refers to is destroyed.
    tavrin::ScopedExecutor scope(&exec);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1, 1);
    // The first pair repeats both sides and differs in rank, with 37 * 41 * 29 * 3 = 131979 result
    // elements. The second alternates the repeated side from one dimension to the next. The third
    // repeats a single column 200 times.
    const std::vector<std::pair<Shape, Shape>> cases = {
        {{37, 1, 29, 3}, {1, 41, 29}},
        {{1, 7, 1, 5}, {13, 1, 17, 1}},
        {{300, 200}, {300, 1}},
    };
    for (const auto& [sa, sb] : cases) {
        Tensor<float> a(sa), b(sb);
        for (float& v : a.values())
            v = dist(gen);
        for (float& v : b.values())
            v = dist(gen);
        // Exact equality is right here: both sides do one float addition per element, with no sum
        // whose order could change the rounding.
        EXPECT_EQ((a + b).values(), reference_add(a, b).values());
    }
}

TEST(TensorArith, InPlaceNeverGrowsTheDestination) {
    auto x = iota({2, 3});
    x += iota({2, 1}, 10);
    EXPECT_EQ(x.values(), (std::vector<float>{10, 12, 12, 14, 14, 16}));

    auto small = iota({2, 1});
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      small += iota({2, 3});
                  },
                  "Tensor broadcast cannot expand"),
              "Tensor broadcast cannot expand the destination: input_shape=[2, 3], output_shape=[2, 1]");
    // The refused addition has written nothing, so the shapes must be checked before the first
    // element is stored.
    EXPECT_EQ(small.values(), (std::vector<float>{0, 1}));

    auto one = iota({1, 3});
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      // Extent 0 against 1 is refused in place; out of place the same two shapes
                      // give an empty [0, 3] result, as the next test shows.
                      one += Tensor<float>({0, 3});
                  },
                  "Tensor broadcast requires"),
              "Tensor broadcast requires non-empty inputs and matching strides");
}

TEST(TensorArith, EmptyAndRankZeroOperands) {
    EXPECT_EQ(expect_invalid_argument([] { (void)(Tensor<float>() + iota({3})); }, "Tensor broadcast requires"),
              "Tensor broadcast requires non-empty inputs and matching strides");
    EXPECT_EQ((Tensor<float>() + Tensor<float>()).dim(), 0);
    auto e = Tensor<float>({0, 3}) + iota({1, 3});
    EXPECT_EQ(e.shape(), (Shape{0, 3}));
    // Extent 0 meets 2, and neither is 1, so this fails as a shape mismatch and not with the
    // message about empty inputs.
    expect_invalid_argument([] { (void)(Tensor<float>({0}) + iota({2})); }, "Tensor shapes are not broadcastable");
}

TEST(TensorArith, ScalarFormsAndIeee) {
    auto x = Tensor<float>::from_values({1, -1, 0});
    auto q = x / 0.0f;
    EXPECT_TRUE(std::isinf(q.values()[0]) && q.values()[0] > 0);
    EXPECT_TRUE(std::isinf(q.values()[1]) && q.values()[1] < 0);
    EXPECT_TRUE(std::isnan(q.values()[2]));

    auto y = Tensor<float>::from_values({3});
    y *= 0.1;  // double scalar: multiplied by the float nearest to 0.1
    EXPECT_EQ(y.values()[0], 3.0f * 0.1f);

    auto z = Tensor<float>::from_values({0.25f, 2});
    auto w = 1.0f - z;
    EXPECT_EQ(w.values(), (std::vector<float>{0.75f, -1}));
    EXPECT_EQ(z.values(), (std::vector<float>{0.25f, 2}));
    EXPECT_EQ(((z + 1.0f) * 2.0f - 0.5f).values(), (std::vector<float>{2.0f, 5.5f}));

    // Division is true division, not multiplication by the reciprocal.
    auto d = Tensor<float>::from_values({1.0f}) / 3.0f;
    EXPECT_EQ(d.values()[0], 1.0f / 3.0f);
}

TEST(TensorArith, MaskAndFill) {
    auto t = Tensor<float>::from_values({0.2f, 0.5f, NAN, -1});
    // The comparison is strict, so 0.5 gives 0, and NaN compares false with everything and gives 0
    // too.
    auto m = t < 0.5f;
    EXPECT_EQ(m.shape(), t.shape());
    EXPECT_EQ(m.values(), (std::vector<unsigned char>{1, 0, 0, 1}));

    Tensor<float> empty;
    empty.fill_(3);
    EXPECT_TRUE(empty.empty());
    // A mask of shape [7] does not match a rank-zero tensor, yet nothing is thrown: an empty
    // destination leaves nothing to fill.
    EXPECT_NO_THROW(empty.masked_fill_(Tensor<unsigned char>({7}), 1));

    auto x = iota({2, 3});
    // The mask repeats along the second dimension: row 0 is set, which is every other element in
    // memory.
    x.masked_fill_(Tensor<unsigned char>({2, 1}, {1, 0}), -1);
    EXPECT_EQ(x.values(), (std::vector<float>{-1, 1, -1, 3, -1, 5}));

    auto narrow = iota({2, 1});
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      narrow.masked_fill_(Tensor<unsigned char>({2, 3}), 0);
                  },
                  "Tensor broadcast cannot expand"),
              "Tensor broadcast cannot expand the destination: input_shape=[2, 3], output_shape=[2, 1]");
}

TEST(TensorArith, ResultsDoNotDependOnThreadCount) {
    std::mt19937 gen(3);
    std::normal_distribution<float> dist;
    Tensor<float> a({257, 129, 9}), b({257, 1, 9});
    for (float& v : a.values())
        v = dist(gen);
    for (float& v : b.values())
        v = dist(gen);

    // Each call has its own executor and scope, so the two runs differ in nothing but the thread
    // count. The chain mixes broadcast, scalar, in-place and masked steps over 257 * 129 * 9 =
    // 298377 elements.
    auto compute = [&](int threads) {
        tavrin::ParallelExecutor exec(threads);
        tavrin::ScopedExecutor scope(&exec);
        auto r = (a * b + a) / 3.0f;
        r -= b;
        r.masked_fill_(a < 0.0f, 0.0f);
        return r;
    };
    const auto one = compute(1);
    const auto eight = compute(8);
    ASSERT_EQ(one.values().size(), eight.values().size());
    // Comparing bytes is stricter than comparing floats, which would take 0.0 and -0.0 as equal.
    // The size check above comes first because memcmp reads this many bytes from both.
    EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.values().size() * sizeof(float)));
}
