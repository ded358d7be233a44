/*
 * Checks the path between 8-bit images with interleaved channels and float tensors stored plane by
 * plane as [W, H, C, N], in both directions. Bytes become floats, optionally scaled to 0..1 and
 * resized, and a chosen frame of a batch or video turns back into bytes. The same tensors then
 * feed the CLIP preparation, which clamps, resizes, crops and normalises, and which needs three
 * channels, so grey and alpha images go through an RGB conversion first. Bad input must surface as
 * an invalid-argument error, and byte counts are tested at the limits of their integer types.
 */
#include "core/tensor/tensor_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "test_helpers.h"

using tavrin::Shape;
using tavrin::Tensor;

namespace {
// Owns the malloc-style pixel buffer that tensor_to_tavrin_image returns and releases it when the
// test ends, also after a failed ASSERT. Wrap each returned image once, as the destructor frees
// the pointer. A null buffer is fine, because free ignores it.
struct OwnedImage {
    tavrin_image_t image;
    explicit OwnedImage(tavrin_image_t i) : image(i) {}
    ~OwnedImage() { std::free(image.data); }
};
}  // namespace

TEST(TensorImage, BytesToTensorAndResize) {
    // A red pixel followed by a blue one. This sequence reads the same interleaved and plane by
    // plane, so the red-plane slice further down is what shows the channel separation.
    uint8_t px[] = {255, 0, 0, 0, 0, 255};
    const tavrin_image_t img{2, 1, 3, px};
    EXPECT_EQ(tavrin_image_to_tensor(img, -1, -1, true).values(), (std::vector<float>{1, 0, 0, 0, 0, 1}));
    const auto raw = tavrin_image_to_tensor(img, 2, 1, false);
    EXPECT_EQ(raw.shape(), (Shape{2, 1, 3, 1}));
    EXPECT_EQ(raw.values(), (std::vector<float>{255, 0, 0, 0, 0, 255}));

    // Nearest to 4x2: columns 0, 0, 1, 1 in both rows.
    const auto big = tavrin_image_to_tensor(img, 4, 2, false);
    EXPECT_EQ(big.shape(), (Shape{4, 2, 3, 1}));
    EXPECT_EQ(big.slice(2, 0, 1).values(), (std::vector<float>{255, 255, 0, 0, 255, 255, 0, 0}));
    // One extent of -1 is enough to keep the source size: the width of 4 is ignored and the result
    // stays 2x1.
    EXPECT_EQ(tavrin_image_to_tensor(img, 4, -1, false).shape(), (Shape{2, 1, 3, 1}));
    // Zero is not a "keep the size" marker like -1, so it reaches the resize and is refused there.
    expect_invalid_argument([&] { tavrin_image_to_tensor(img, 0, 1, true); },
                            "Tensor interpolate output shape must be positive");

    // Untrusted records: no pixel buffer, or a size past the address space.
    expect_invalid_argument([] { tavrin_image_to_tensor({4, 4, 3, nullptr}); }, "image has no pixel data");
    expect_invalid_argument(
        [] {
            // The pointer is null here too, yet the size error is the one reported, so the size
            // has to be checked before the pixel pointer.
            tavrin_image_to_tensor({UINT32_MAX, UINT32_MAX, UINT32_MAX, nullptr});
        },
        "image is too large");
    // A zero extent means there are no pixels to read, so a null buffer is accepted and the result
    // is empty.
    EXPECT_TRUE(tavrin_image_to_tensor({0, 5, 3, nullptr}).empty());
}

TEST(TensorImage, FloatToByteClampsAndRoundTrips) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> v = {-0.2f, 0.0f, 0.5f, 0.998f, 1.0f, 1.7f, nan};
    // The product is rounded, not truncated: 0.5 * 255 = 127.5 gives 128, and 0.998 * 255 = 254.49
    // gives 254. NaN maps to 0.
    const std::vector<int> want = {0, 0, 128, 254, 255, 255, 0};
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(tavrin::float_to_image_byte(v[i]), want[i]) << v[i];

    // Every byte value must survive the division by 255 and the conversion back, so rounding may
    // not shift a single one.
    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    const auto t = tavrin_image_to_tensor({256, 1, 1, all.data()});
    OwnedImage back(tensor_to_tavrin_image(t, 0));
    ASSERT_NE(back.image.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back.image.data, back.image.data + 256), all);

    // Out-of-range floats clamp instead of wrapping.
    OwnedImage wild(tensor_to_tavrin_image(Tensor<float>(Shape{3, 1, 1, 1}, {-7.0f, 300.0f, nan}), 0));
    EXPECT_EQ(std::vector<uint8_t>(wild.image.data, wild.image.data + 3), (std::vector<uint8_t>{0, 255, 0}));
}

TEST(TensorImage, FramesOfBatchesAndVideos) {
    Tensor<float> batch(Shape{2, 1, 3, 2});
    // Dividing the index by 255 makes each output byte equal the index of the element it came
    // from.
    for (int64_t i = 0; i < batch.numel(); ++i)
        batch.values()[i] = static_cast<float>(i) / 255.0f;
    // One frame holds 2 * 1 * 3 = 6 elements, so frame 1 starts at element 6.
    OwnedImage second(tensor_to_tavrin_image(batch, 1));
    EXPECT_EQ(second.image.width, 2u);
    EXPECT_EQ(second.image.channel, 3u);
    // Pixel 0 of frame 1: channels at elements 6, 8, 10.
    EXPECT_EQ(std::vector<uint8_t>(second.image.data, second.image.data + 6),
              (std::vector<uint8_t>{6, 8, 10, 7, 9, 11}));

    Tensor<float> video(Shape{1, 1, 5, 3, 1});  // [W, H, T, C, N]
    for (int64_t i = 0; i < video.numel(); ++i)
        video.values()[i] = static_cast<float>(i) / 255.0f;
    OwnedImage fifth(tensor_to_tavrin_image(video, 4));
    // With five dimensions the frame index selects T, not N. Channels lie W * H * T = 5 elements
    // apart, so frame 4 reads elements 4, 9 and 14.
    EXPECT_EQ(std::vector<uint8_t>(fifth.image.data, fifth.image.data + 3), (std::vector<uint8_t>{4, 9, 14}));
}

TEST(TensorImage, ClipInput) {
    // A constant image normalises to (0.5 - mean) / std per channel.
    const auto grey = prepare_clip_input(Tensor<float>::filled({448, 224, 3, 1}, 0.5f), 224, 224);
    EXPECT_EQ(grey.shape(), (Shape{224, 224, 3, 1}));
    EXPECT_NEAR(grey.values()[0], 0.0690, 1e-4);
    // Planes are 224 * 224 elements apart, so these offsets reach the first pixel of the second
    // and third channel.
    EXPECT_NEAR(grey.values()[224 * 224], 0.1614, 1e-4);
    EXPECT_NEAR(grey.values()[2 * 224 * 224], 0.3328, 1e-4);

    // 448x224: no resize, centre columns 112..335. Column index encoded in the value.
    Tensor<float> ramp(Shape{448, 224, 3, 1});
    for (int64_t i = 0; i < ramp.numel(); ++i)
        ramp.values()[i] = static_cast<float>(i % 448) / 1000.0f;
    const auto crop = prepare_clip_input(ramp, 224, 224);
    // Multiplying by the deviation and adding the mean undoes the normalisation. The crop starts
    // at (448 - 224) / 2 = 112, which was stored as 0.112.
    const float first = crop.values()[0] * tavrin::kClipStd[0] + tavrin::kClipMean[0];
    EXPECT_NEAR(first, 0.112f, 1e-5);

    // 100x50 scales by 4.48 to 448x224 and crops the centre.
    Tensor<float> small(Shape{100, 50, 3, 1});
    for (int64_t i = 0; i < small.numel(); ++i)
        small.values()[i] = static_cast<float>(i % 100) / 100.0f;
    // The larger of 224 / 100 = 2.24 and 224 / 50 = 4.48 is used, so that both sides cover the
    // target.
    const auto c2 = prepare_clip_input(small, 224, 224);
    // Output column 0 is resized column 112, i.e. source column 112 * 100 / 448 = 25.
    EXPECT_NEAR(c2.values()[0] * tavrin::kClipStd[0] + tavrin::kClipMean[0], 0.25f, 1e-5);

    // Values outside [0, 1] are clamped before normalising.
    const auto hot = prepare_clip_input(Tensor<float>::filled({8, 8, 3, 1}, 3.0f), 4, 4);
    // The input 3.0 has to count as 1.0, which is then normalised.
    EXPECT_NEAR(hot.values()[0], (1.0f - tavrin::kClipMean[0]) / tavrin::kClipStd[0], 1e-5);
}

TEST(TensorImage, ClipInputRefusesNonRgbWithoutAborting) {
    // Grey and RGBA reference images come from requests: an error, and a way to convert them.
    expect_invalid_argument(
        [] {
            prepare_clip_input(Tensor<float>(Shape{8, 8, 4, 1}), 4, 4);
        },
        "prepare_clip_input requires image.shape()[2] == 3");
    expect_invalid_argument(
        [] {
            prepare_clip_input(Tensor<float>(Shape{8, 8, 3, 2}), 4, 4);
        },
        "prepare_clip_input requires image.shape()[3] == 1");
    expect_invalid_argument(
        [] {
            prepare_clip_input(Tensor<float>(Shape{8, 8, 3}), 4, 4);
        },
        "prepare_clip_input requires image.dim() == 4");
    expect_invalid_argument(
        [] {
            prepare_clip_input(Tensor<float>(Shape{8, 8, 3, 1}), 0, 4);
        },
        "prepare_clip_input requires target_width > 0 && target_height > 0");
    expect_invalid_argument(
        [] {
            prepare_clip_input(Tensor<float>(Shape{0, 8, 3, 1}), 4, 4);
        },
        "prepare_clip_input requires a non-empty image");

    // Four channels keep the first three and drop alpha without blending it in.
    Tensor<float> rgba(Shape{1, 1, 4, 1}, {0.1f, 0.2f, 0.3f, 0.9f});
    EXPECT_EQ(image_tensor_to_rgb(rgba).values(), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // With two channels the first is grey and is repeated into three planes, while the second is
    // dropped.
    Tensor<float> grey_alpha(Shape{2, 1, 2, 1}, {0.25f, 0.5f, 1.0f, 1.0f});
    EXPECT_EQ(image_tensor_to_rgb(grey_alpha).values(), (std::vector<float>{0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f}));
    // A single-channel image becomes acceptable to the CLIP step once its plane has been repeated.
    EXPECT_EQ(prepare_clip_input(image_tensor_to_rgb(Tensor<float>::filled({4, 4, 1, 1}, 0.5f)), 2, 2).shape(),
              (Shape{2, 2, 3, 1}));
    expect_invalid_argument([] { image_tensor_to_rgb(Tensor<float>(Shape{1, 1, 5, 1})); }, "image_tensor_to_rgb");
}

TEST(TensorImage, ImageByteCountsUseSizeT) {
    size_t bytes = 0;
    // 70000 x 70000 x 3 overflows 32 bits but fits size_t.
    EXPECT_TRUE(tavrin_image_byte_count(70000, 70000, 3, SIZE_MAX, &bytes));
    // The cast on the first factor makes the whole product size_t; plain int arithmetic would
    // overflow. The result is 14,700,000,000.
    EXPECT_EQ(bytes, size_t(70000) * 70000 * 3);
    // The 7 is a marker: a refused count must leave the output untouched. The limit of 2^32 is
    // below the 14.7 billion bytes needed.
    bytes = 7;
    EXPECT_FALSE(tavrin_image_byte_count(70000, 70000, 3, size_t(1) << 32, &bytes));
    EXPECT_EQ(bytes, 7u);
    // The product is close to 2^96, so even the largest limit cannot admit it, and a wrapped
    // result must not pass as a small count.
    EXPECT_FALSE(tavrin_image_byte_count(UINT32_MAX, UINT32_MAX, UINT32_MAX, SIZE_MAX, &bytes));
    // Zero bytes fit a limit of zero, so the limit itself is still allowed.
    EXPECT_TRUE(tavrin_image_byte_count(0, 10, 3, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
}
