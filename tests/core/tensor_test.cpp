/*
 * Pins down the basic contract of the host tensor: construction, index arithmetic, shape changes,
 * copy and move, and filling. The element count follows from the shape, with rank 0 counting as
 * zero elements, and supplied data must match that count. Dimension 0 is the fastest in memory,
 * and within a shape flat_offset and unravel_index undo each other. Tests of failing shape changes
 * look at the shape again afterwards, since a refused call must leave it as it was.
 */
#include "core/tensor/tensor.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

using tavrin::Shape;
using tavrin::Tensor;

TEST(Tensor, ConstructionKeepsShapeAndZeroFills) {
    Tensor<float> empty;
    EXPECT_EQ(empty.dim(), 0);
    EXPECT_EQ(empty.numel(), 0);
    EXPECT_TRUE(empty.empty());

    // A product over no dimensions would be 1, but a rank 0 shape counts as 0 elements, the same
    // as a default-constructed tensor.
    Tensor<float> rank0(Shape{});
    EXPECT_EQ(rank0.numel(), 0);

    Tensor<float> hollow({2, 0, 3});
    EXPECT_EQ(hollow.numel(), 0);
    EXPECT_EQ(hollow.shape(), (Shape{2, 0, 3}));

    Tensor<int> t({2, 3});
    ASSERT_EQ(t.numel(), 6);
    for (int v : t.values())
        EXPECT_EQ(v, 0);
}

TEST(Tensor, ConstructionErrorsNameTheShape) {
    // Capturing starts before the failing call because the message also goes to stderr. The exact
    // comparison below requires it to be written once, with its prefix and a line end.
    testing::internal::CaptureStderr();
    const std::string what = expect_invalid_argument(
        [] {
            Tensor<float>({2, -1});
        },
        "Tensor shape must be non-negative, got shape=");
    EXPECT_EQ(what, "Tensor shape must be non-negative, got shape=[2, -1]");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tavrin::Tensor error: " + what + "\n");

    EXPECT_EQ(expect_invalid_argument(
                  [] {
                      Tensor<float>({2, 3}, std::vector<float>(5));
                  },
                  "Tensor data size"),
              "Tensor data size does not match shape: data.size()=5, shape=[2, 3], numel=6");
    // One value is too many for a rank 0 shape, whose numel is 0; the empty vector below is the
    // data that fits.
    EXPECT_EQ(expect_invalid_argument([] { Tensor<float>(Shape{}, std::vector<float>(1)); }, "Tensor data size"),
              "Tensor data size does not match shape: data.size()=1, shape=[], numel=0");
    EXPECT_NO_THROW(Tensor<float>(Shape{}, std::vector<float>{}));
}

TEST(Tensor, FromValuesWrapsVector) {
    EXPECT_EQ(Tensor<float>::from_values({1, 2, 3, 4}).shape(), (Shape{4}));
    // An empty vector gives rank 1 with size 0, not rank 0.
    auto e = Tensor<float>::from_values({});
    EXPECT_EQ(e.shape(), (Shape{0}));
    EXPECT_TRUE(e.empty());
}

TEST(Tensor, FlatOffsetAndUnravel) {
    Tensor<float> t({2, 3});
    // The stride of dimension 1 is the size of dimension 0, so the offset is 1 + 2 * 2 = 5.
    EXPECT_EQ(t.flat_offset({1, 2}), 5);
    EXPECT_EQ(t.flat_offset({0, 0}), 0);
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      t.flat_offset({2, 0});
                  },
                  "Tensor index out of range"),
              "Tensor index out of range: shape=[2, 3]");
    EXPECT_EQ(expect_invalid_argument([&] { t.flat_offset({1}); }, "Tensor index rank mismatch"),
              "Tensor index rank mismatch: coord_rank=1, shape=[2, 3]");
    expect_invalid_argument([&] { t.flat_offset({-1, 0}); }, "Tensor index out of range");
    // An empty coordinate list matches rank 0 and gives the empty sum 0, although no element
    // exists at that offset.
    EXPECT_EQ(Tensor<float>().flat_offset({}), 0);

    // 5 % 2 = 1 and 5 / 2 = 2 give {1, 2}. An offset past the end is not refused but wraps: for 7,
    // 7 / 2 = 3 and 3 % 3 = 0 give {1, 0}.
    EXPECT_EQ(tavrin::unravel_index(5, {2, 3}), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(tavrin::unravel_index(7, {2, 3}), (std::vector<int64_t>{1, 0}));
    EXPECT_TRUE(tavrin::unravel_index(0, {}).empty());
    // A zero size would mean a remainder by zero in this arithmetic, so the shape is refused
    // first.
    EXPECT_EQ(expect_invalid_argument(
                  [] {
                      tavrin::unravel_index(0, {2, 0});
                  },
                  "Tensor unravel_index"),
              "Tensor unravel_index requires positive shape: shape=[2, 0]");

    // Every offset of a 3-d shape round-trips through its coordinates.
    Tensor<float> cube({3, 4, 5});
    for (int64_t i = 0; i < cube.numel(); ++i) {
        const auto c = tavrin::unravel_index(i, cube.shape());
        EXPECT_EQ(cube.flat_offset(std::span<const int64_t>(c)), i);
    }
}

TEST(Tensor, ReshapeChecksBeforeChanging) {
    Tensor<float> t({2, 3}, {0, 1, 2, 3, 4, 5});
    // Reshaping only relabels the flat data; the values keep their order, as the check after {6}
    // shows.
    t.reshape({3, 2});
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    t.reshape({6});
    EXPECT_EQ(t.values(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    t.reshape({2, 3});

    EXPECT_EQ(expect_invalid_argument([&] { t.reshape({4}); }, "Tensor reshape changes element count"),
              "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[4] (numel=4)");
    EXPECT_EQ(expect_invalid_argument([&] { t.reshape({}); }, "Tensor reshape changes element count"),
              "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[] (numel=0)");
    // -1 does not stand for a size to be worked out. It is reported as a negative shape, not as a
    // changed element count.
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      t.reshape({-1, 6});
                  },
                  "Tensor shape must be non-negative"),
              "Tensor shape must be non-negative, got shape=[-1, 6]");
    EXPECT_EQ(t.shape(), (Shape{2, 3}));

    Tensor<float> e({0});
    // With 0 elements, other shapes that also count 0 fit, including rank 0.
    EXPECT_NO_THROW(e.reshape({0, 5}));
    EXPECT_NO_THROW(e.reshape({}));
}

TEST(Tensor, Unsqueeze) {
    Tensor<float> t({2, 3});
    // Each call works on a temporary copy, so t stays rank 2. The position may equal the rank,
    // which appends a trailing size of 1; 3 is already past that.
    EXPECT_EQ(Tensor<float>(t).unsqueeze(0).shape(), (Shape{1, 2, 3}));
    EXPECT_EQ(Tensor<float>(t).unsqueeze(2).shape(), (Shape{2, 3, 1}));
    EXPECT_EQ(expect_invalid_argument([&] { t.unsqueeze(3); }, "Tensor unsqueeze dimension out of range"),
              "Tensor unsqueeze dimension out of range: dim=3, shape=[2, 3]");
    EXPECT_EQ(t.shape(), (Shape{2, 3}));
}

TEST(Tensor, ShapeTextAndSameShape) {
    EXPECT_EQ(tavrin::shape_to_string({}), "[]");
    EXPECT_EQ(tavrin::shape_to_string({5}), "[5]");
    EXPECT_EQ(tavrin::shape_to_string({2, 3}), "[2, 3]");
    // Each stride is the product of the sizes before it: 1, 2, then 2 * 3 = 6.
    EXPECT_EQ(tavrin::contiguous_strides({2, 3, 4}), (std::vector<int64_t>{1, 2, 6}));
    // Both tensors hold 3 elements, but an equal count is not enough: {3} and {3, 1} differ as
    // shapes.
    Tensor<float> a({3});
    Tensor<float> b({3, 1});
    EXPECT_EQ(expect_invalid_argument([&] { tavrin::require_same_shape(a, b); }, "Tensor shapes must match"),
              "Tensor shapes must match: lhs_shape=[3], rhs_shape=[3, 1]");
}

TEST(Tensor, CopyIsDeepAndMoveEmptiesSource) {
    Tensor<float> a({2}, {1, 2});
    Tensor<float> copy = a;
    copy.values()[0] = 9;
    EXPECT_EQ(a.values()[0], 1);
    // The source must lose its shape along with its data; otherwise its numel would still promise
    // 2 elements that are gone.
    Tensor<float> moved = std::move(a);
    EXPECT_EQ(a.dim(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(a.numel(), 0);
    EXPECT_EQ(moved.values(), (std::vector<float>{1, 2}));
}

// Only this header is included here: filling works for every element type of host tensors.
TEST(Tensor, FillAndMaskedFillForEveryElementType) {
    EXPECT_EQ(tavrin::Tensor<int>({3}).fill_(7).values(), (std::vector<int>{7, 7, 7}));
    tavrin::Tensor<unsigned char> bytes({2, 2});
    // The {2, 1} mask is repeated along dimension 1, so its 1 at i = 1 selects offsets 1 and 3.
    bytes.masked_fill_(tavrin::Tensor<unsigned char>({2, 1}, {0, 1}), 9);
    EXPECT_EQ(bytes.values(), (std::vector<unsigned char>{0, 9, 0, 9}));
    EXPECT_EQ(tavrin::Tensor<float>({2}).fill_(0.5f).values(), (std::vector<float>{0.5f, 0.5f}));
}
