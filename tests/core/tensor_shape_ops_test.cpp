/*
 * Checks cutting, joining and reordering of host tensors, and the emptiness rule of
 * TavrinCondition. Many inputs come from iota, which makes each element equal to its own flat
 * offset, so an expected value list shows directly which source elements were picked and in what
 * order. Dimension 0 varies fastest: in shape {4, 5} element (i, j) holds i + 4 * j. Some results
 * are compared with coordinate reads through at, while failing calls go through
 * expect_invalid_argument, whose returned text is often compared in full.
 */
#include "core/tensor/tensor_shape_ops.h"

#include <gtest/gtest.h>

#include <numeric>

#include "conditioning/condition.h"
#include "core/tensor/tensor_arith.h"
#include "test_helpers.h"

using tavrin::Shape;
using tavrin::Tensor;

namespace {
// Floats hold whole numbers exactly up to 2^24, so the values stay distinct for the small shapes
// used here. A shape with a zero dimension has no elements and the fill does nothing.
Tensor<float> iota(Shape shape) {
    Tensor<float> t(std::move(shape));
    std::iota(t.values().begin(), t.values().end(), 0.0f);
    return t;
}

// Reads element coordinates one by one: the block-copy code is checked against this.
float at(const Tensor<float>& t, std::vector<int64_t> c) {
    return t.values()[static_cast<size_t>(t.flat_offset(c))];
}
}  // namespace

TEST(TensorShapeOps, SliceResolvesNegativeBoundsAndCopiesRuns) {
    const auto t = iota({4, 5});
    struct Case {
        size_t dim;
        int64_t start, end;
        Shape shape;
    };
    // A negative bound has the dimension size added: for size 5, start -2 becomes 3 and end -1
    // becomes 4. The end is exclusive, so start == end gives a zero-sized dimension rather than an
    // error, even at 5, one past the last index.
    for (const Case& c : std::vector<Case>{
             {1, -2, 5, {4, 2}}, {1, 0, -1, {4, 4}}, {1, 2, 2, {4, 0}}, {1, 5, 5, {4, 0}}, {0, 1, 3, {2, 5}}}) {
        const auto s = t.slice(c.dim, c.start, c.end);
        EXPECT_EQ(s.shape(), c.shape) << c.dim << " " << c.start << " " << c.end;
    }
    // Slicing dimension 0 picks one short run per column: offsets 1 and 2, then 5 and 6, and so
    // on. Slicing the last dimension is a single run, from 3 * 4 = 12 to 19.
    EXPECT_EQ(t.slice(0, 1, 3).values(), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18}));
    EXPECT_EQ(t.slice(1, -2, 5).values(), (std::vector<float>{12, 13, 14, 15, 16, 17, 18, 19}));

    // A middle dimension of a rank-3 tensor against coordinate reads.
    const auto u = iota({3, 4, 5});
    // Each k contributes a separate run: j = 1 and 2 of k = 0 are offsets 3 to 8, and the run of k
    // = 1 starts at 12 + 3 = 15.
    const auto m = u.slice(1, 1, 3);
    for (int64_t k = 0; k < 5; ++k)
        for (int64_t j = 0; j < 2; ++j)
            for (int64_t i = 0; i < 3; ++i)
                ASSERT_EQ(at(m, {i, j, k}), at(u, {i, j + 1, k}));

    // The message reports the bounds after negative ones are resolved: -6 + 5 = -1, which is still
    // below zero.
    EXPECT_EQ(expect_invalid_argument([&] { t.slice(1, -6, 5); }, "Tensor slice bounds out of range"),
              "Tensor slice bounds out of range: dim=1, start=-1, end=5, input_shape=[4, 5]");
    EXPECT_EQ(expect_invalid_argument([&] { t.slice(1, 3, 2); }, "Tensor slice bounds"),
              "Tensor slice bounds out of range: dim=1, start=3, end=2, input_shape=[4, 5]");
    EXPECT_EQ(expect_invalid_argument([&] { t.slice(2, 0, 1); }, "Tensor slice dimension"),
              "Tensor slice dimension out of range: dim=2, rank=2, input_shape=[4, 5]");
}

TEST(TensorShapeOps, SliceAssignChecksEverythingBeforeWriting) {
    auto dst = iota({4, 5});
    // This copy is compared after all four failing calls, so a write made ahead of a failed check
    // would show up there.
    const auto before = dst.values();
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      tavrin::slice_assign(&dst, 1, 1, 3, iota({4, 3}));
                  },
                  "Tensor slice_assign"),
              "Tensor slice_assign requires matching source shape: dst_shape=[4, 5], src_shape=[4, 3], "
              "expected_src_shape=[4, 2]");
    // Eight elements would fill the 4 x 2 range, but a matching count is not enough: the rank must
    // match too.
    expect_invalid_argument([&] { tavrin::slice_assign(&dst, 1, 1, 3, iota({8})); },
                            "Tensor slice_assign requires matching rank: dst_shape=[4, 5], src_shape=[8]");
    expect_invalid_argument(
        [&] {
            tavrin::slice_assign(nullptr, 1, 1, 3, iota({4, 2}));
        },
        "Tensor slice_assign requires non-null dst");
    expect_invalid_argument(
        [&] {
            tavrin::slice_assign(&dst, 1, 4, 6, iota({4, 2}));
        },
        "Tensor slice bounds out of range: dim=1, start=4, end=6, input_shape=[4, 5]");
    EXPECT_EQ(dst.values(), before);

    // Writing a slice back restores it; elements outside the range keep their values.
    auto src = dst.slice(1, 1, 3);
    src *= -1.0f;
    // Start -4 resolves to -4 + 5 = 1, so the negated columns return to where they were cut from.
    // They held 4 to 11, none of them zero, so each sign change is visible in the loop below.
    tavrin::slice_assign(&dst, 1, -4, 3, src);
    for (int64_t j = 0; j < 5; ++j)
        for (int64_t i = 0; i < 4; ++i)
            EXPECT_EQ(at(dst, {i, j}), (j == 1 || j == 2 ? -1.0f : 1.0f) * at(iota({4, 5}), {i, j}));
}

TEST(TensorShapeOps, Chunk) {
    const auto t = iota({4, 3});
    // Each part gets 4 / 2 = 2 indices of dimension 0, so the second part holds i = 2 and 3 of
    // every column.
    const auto parts = t.chunk(2, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].shape(), (Shape{2, 3}));
    EXPECT_EQ(parts[1].values(), (std::vector<float>{2, 3, 6, 7, 10, 11}));
    const auto rows = t.chunk(3, 1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].values(), (std::vector<float>{8, 9, 10, 11}));
    // A zero-sized dimension passes the divisibility test but yields an empty list, not two empty
    // tensors.
    EXPECT_TRUE(iota({0, 3}).chunk(2, 0).empty());
    EXPECT_EQ(expect_invalid_argument([&] { iota({4}).chunk(3, 0); }, "Tensor chunk requires the dimension"),
              "Tensor chunk requires the dimension size to be divisible by chunks: dim=0, dim_size=4, chunks=3, "
              "tensor_shape=[4]");
    // More chunks than elements fail the same divisibility test, since 4 % 5 is 4.
    expect_invalid_argument([&] { iota({4}).chunk(5, 0); }, "Tensor chunk requires the dimension size");
    EXPECT_EQ(expect_invalid_argument([&] { t.chunk(0, 0); }, "Tensor chunk requires chunks > 0"),
              "Tensor chunk requires chunks > 0: chunks=0, tensor_shape=[4, 3]");
    expect_invalid_argument([&] { t.chunk(1, 2); }, "Tensor chunk dimension out of range: dim=2, rank=2");
}

TEST(TensorShapeOps, Concat) {
    const auto a = iota({2, 3});
    Tensor<float> b = iota({2, 4});
    // Without the shift both inputs would start at 0 and their elements could not be told apart in
    // the result.
    b += 100.0f;
    const auto c = tavrin::ops::concat(a, b, 1);
    EXPECT_EQ(c.shape(), (Shape{2, 7}));
    EXPECT_EQ(c.slice(1, 0, 3).values(), a.values());
    EXPECT_EQ(c.slice(1, 3, 7).values(), b.values());

    // Along dimension 0 the runs interleave per block.
    const auto d = tavrin::ops::concat(iota({2, 2}), iota({1, 2}), 0);
    // The left blocks are (0, 1) and (2, 3), the right ones (0) and (1). Each left block is
    // followed by its right one.
    EXPECT_EQ(d.values(), (std::vector<float>{0, 1, 0, 2, 3, 1}));

    const Tensor<float> l(Shape{2, 1}, {1, 2});
    const Tensor<float> r(Shape{2, 1}, {3, 4});
    // With a second dimension of 1 there is one block per side, so both directions store the same
    // values and differ only in shape: {4, 1} against {2, 2}.
    EXPECT_EQ(tavrin::ops::concat(l, r, 0).values(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(tavrin::ops::concat(l, r, 1).values(), (std::vector<float>{1, 2, 3, 4}));

    EXPECT_EQ(expect_invalid_argument([&] { tavrin::ops::concat(a, b, 0); }, "Tensor concat requires matching"),
              "Tensor concat requires matching non-concat dimensions: dim=0, lhs_shape=[2, 3], rhs_shape=[2, 4]");
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      tavrin::ops::concat(a, iota({2, 3, 1}), 0);
                  },
                  "Tensor concat requires same"),
              "Tensor concat requires same rank: lhs_dim=2, rhs_dim=3, lhs_shape=[2, 3], rhs_shape=[2, 3, 1]");
    EXPECT_EQ(expect_invalid_argument([&] { tavrin::ops::concat(a, a, 2); }, "Tensor concat dimension"),
              "Tensor concat dimension out of range: dim=2, rank=2, lhs_shape=[2, 3]");
    // A rank 0 tensor has no dimension to join along, so even dimension 0 is out of range.
    expect_invalid_argument([&] { tavrin::ops::concat(Tensor<float>(), Tensor<float>(), 0); },
                            "Tensor concat dimension out of range: dim=0, rank=0");
}

TEST(TensorShapeOps, SqueezePermuteFilled) {
    auto t = iota({3, 1, 2});
    // squeeze changes t in place and leaves the element order alone. Dimension 1 then has size 2,
    // which is why the same call fails the second time.
    t.squeeze(1);
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_EQ(t.values(), iota({3, 2}).values());
    EXPECT_EQ(expect_invalid_argument([&] { t.squeeze(1); }, "Tensor squeeze requires"),
              "Tensor squeeze requires dimension size 1: dim=1, shape=[3, 2]");
    expect_invalid_argument([&] { t.squeeze(2); }, "Tensor squeeze dimension out of range: dim=2, shape=[3, 2]");
    EXPECT_EQ(t.shape(), (Shape{3, 2}));

    const auto p = iota({2, 3}).permute({1, 0});
    EXPECT_EQ(p.shape(), (Shape{3, 2}));
    // Result (i, j) reads source (j, i) at offset j + 2 * i: 0, 2, 4 for j = 0, then 1, 3, 5 for j
    // = 1.
    EXPECT_EQ(p.values(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      iota({2, 3}).permute({0, 0});
                  },
                  "Tensor permute dimensions"),
              "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3]");
    EXPECT_EQ(expect_invalid_argument(
                  [&] {
                      iota({2, 3}).permute({0});
                  },
                  "Tensor permute requires"),
              "Tensor permute requires one dimension index per axis: tensor_shape=[2, 3], dims_size=1");
    // A repeated index, as in {0, 0} above, and an index past the rank, as here, are refused with
    // the same message.
    expect_invalid_argument([&] { iota({2, 3}).permute({0, 2}); }, "Tensor permute dimensions must be");
    EXPECT_EQ(Tensor<float>().permute({}).shape(), Shape{});

    // Rank 4 against coordinates: result (i, j, k, l) is source element at q[order[n]] = c[n].
    const auto u = iota({2, 3, 4, 5});
    const std::vector<uint64_t> order = {2, 0, 3, 1};
    const auto v = u.permute(order);
    // Result dimension n takes the size of source dimension order[n], so 4, 2, 5, 3 are the sizes
    // of source dimensions 2, 0, 3, 1.
    EXPECT_EQ(v.shape(), (Shape{4, 2, 5, 3}));
    for (int64_t i = 0; i < v.numel(); ++i) {
        const auto c = tavrin::unravel_index(i, v.shape());
        std::vector<int64_t> q(4);
        // Result coordinates (1, 0, 0, 0) put 1 into q[2], which is source offset 1 * 2 * 3 = 6.
        // As order is a permutation, every entry of q is written.
        for (size_t n = 0; n < 4; ++n)
            q[order[n]] = c[n];
        ASSERT_EQ(v.values()[i], at(u, q));
    }

    EXPECT_EQ(Tensor<float>::filled({2, 2}, 3.5f).values(), (std::vector<float>{3.5f, 3.5f, 3.5f, 3.5f}));
    EXPECT_EQ(Tensor<int>::filled({3}, 7).values(), (std::vector<int>{7, 7, 7}));
    // An empty shape means no elements, not one scalar, so the fill value is stored nowhere.
    EXPECT_TRUE(Tensor<float>::filled({}, 1.0f).empty());
    expect_invalid_argument([&] { Tensor<float>::filled({2, -1}, 0.0f); }, "Tensor shape must be non-negative");
}

TEST(TavrinCondition, EmptyConsultsOnlyConditioningTensors) {
    TavrinCondition c;
    EXPECT_TRUE(c.empty());
    // The layout and the block list are set before any tensor is added, to show that they do not
    // make the condition non-empty by themselves.
    c.image_layout = ConditionImageLayout{{1, 2}, {{3, 4}}};
    c.reference_blocks.push_back({1, 2, 3});
    c.ref_latents.emplace_back();  // an empty tensor in a list still counts as empty
    EXPECT_TRUE(c.empty());
    c.ref_latents.push_back(iota({2}));
    EXPECT_FALSE(c.empty());

    TavrinCondition d;
    d.image_embeds.emplace_back(5, iota({1}));
    EXPECT_FALSE(d.empty());
    TavrinCondition e;
    // Emptiness depends on the element count and not on the values: a single id of 0 is enough.
    e.aux_ids = Tensor<int>::filled({1}, 0);
    EXPECT_FALSE(e.empty());

    TavrinCondition moved = std::move(c);
    EXPECT_FALSE(moved.empty());
}
