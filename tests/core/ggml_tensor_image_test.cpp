/*
 * Checks the conversions between float tensors stored as channel planes and interleaved 8-bit
 * pixels, and the masking of an image. Tensor data is written and read directly through data
 * pointers. The byte buffers that come back belong to the caller and are released with free.
 */
#include "core/tensor/ggml_tensor_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ggml_context.h"

using tavrin_test::f32_ramp_tensor;
using tavrin_test::make_ggml_context;

TEST(GgmlTensorImage, ImagesAndMask) {
    auto ctx = make_ggml_context();
    ggml_context* c = ctx.get();
    ggml_tensor* img = ggml_new_tensor_3d(c, GGML_TYPE_F32, 2, 1, 3);
    // Pixel 0 takes 0, 0.5 and 2 from the three planes and becomes 0, 127, 255; pixel 1 takes 1,
    // -0.3 and NaN and becomes 255, 0, 0.
    const float vals[] = {0.0f, 1.0f, 0.5f, -0.3f, 2.0f, NAN};  // channel planes
    std::memcpy(img->data, vals, sizeof(vals));
    uint8_t* bytes = ggml_tensor_to_tavrin_image(img, nullptr);
    // Pixel-interleaved, value * 255 truncated, clamped into 0..255.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), (std::vector<uint8_t>{0, 127, 255, 255, 0, 0}));
    std::free(bytes);

    uint8_t px[] = {0, 51, 255, 102, 204, 0};
    ggml_tensor* t = ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 1, 3, 1);
    // With true the bytes are divided by 255: 102 gives 0.4 and 51 gives 0.2.
    tavrin_image_to_ggml_tensor({2, 1, 3, px}, t, true);
    const float* tv = static_cast<float*>(t->data);
    EXPECT_FLOAT_EQ(tv[1], 0.4f);  // pixel 1, channel 0
    EXPECT_FLOAT_EQ(tv[2], 0.2f);  // pixel 0, channel 1
    uint8_t* rgb = ggml_tensor_to_tavrin_image(t, 0, false);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[3], 102);
    std::free(rgb);

    // The mask is sampled and rounded but never written: the caller's mask stays as it was.
    ggml_tensor* image = f32_ramp_tensor(c, {2, 1, 2});
    ggml_tensor* mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, 2, 1);
    static_cast<float*>(mask->data)[0] = 0.4f;
    static_cast<float*>(mask->data)[1] = 0.6f;
    ggml_tensor* out = ggml_new_tensor_3d(c, GGML_TYPE_F32, 2, 1, 2);
    // Mask 0.4 rounds to 0 and keeps the image values 0 and 2; 0.6 rounds to 1 and puts 0.5 in
    // both channels.
    ggml_ext_tensor_apply_mask(image, mask, out, 0.5f);
    const float* o = static_cast<float*>(out->data);
    EXPECT_EQ(std::vector<float>(o, o + 4), (std::vector<float>{0, 0.5f, 2, 0.5f}));
    EXPECT_EQ(static_cast<float*>(mask->data)[0], 0.4f);
    EXPECT_EQ(static_cast<float*>(mask->data)[1], 0.6f);
}
