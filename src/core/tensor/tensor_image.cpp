/*
 * Converts between interleaved 8-bit pixels and planar float tensors, and builds normalised
 * encoder input from such tensors. On the way in, bytes are spread over one plane per channel and
 * optionally resized; on the way out, one frame's planes are gathered into pixels again, rounded
 * by float_to_image_byte. Both directions check the size with tavrin_image_byte_count before
 * allocating. Unsuitable images go to throw_tensor_error, while a frame index outside the tensor
 * ends in an assertion.
 */
#include "core/tensor/tensor_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_numeric.h"
#include "ggml.h"

namespace tavrin {

uint8_t float_to_image_byte(float v) {
    // Written as a negated comparison so that NaN lands here too; converting NaN to an integer
    // below would be undefined.
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 1.0f) {
        return 255;
    }
    // Values just below 1 stay under 256 after the added half, and 0.5 gives 127.5 + 0.5 = 128.
    return static_cast<uint8_t>(static_cast<int>(std::fma(v, 255.0f, 0.5f)));
}

}  // namespace tavrin

using tavrin::Shape;
using tavrin::Tensor;

Tensor<float> tavrin_image_to_tensor(tavrin_image_t image, int target_width, int target_height, bool scale) {
    size_t bytes = 0;
    // Bounded by what a pointer offset can reach, so the loops below never wrap.
    if (!tavrin_image_byte_count(image.width, image.height, image.channel, static_cast<size_t>(PTRDIFF_MAX), &bytes)) {
        tavrin::throw_tensor_error("image is too large: width=" + std::to_string(image.width) + ", height=" +
                                   std::to_string(image.height) + ", channel=" + std::to_string(image.channel));
    }
    // An image with a zero extent has no bytes to read, so a null pointer is accepted for it.
    if (bytes > 0 && image.data == nullptr) {
        tavrin::throw_tensor_error("image has no pixel data: width=" + std::to_string(image.width) + ", height=" +
                                   std::to_string(image.height) + ", channel=" + std::to_string(image.channel));
    }
    const int64_t w = image.width;
    const int64_t h = image.height;
    const int64_t c = image.channel;
    Tensor<float> t(Shape{w, h, c, 1});
    float* out = t.data();
    const uint8_t* px = image.data;
    const int64_t plane = w * h;
    for (int64_t i = 0; i < plane; ++i) {
        for (int64_t k = 0; k < c; ++k) {
            const uint8_t b = px[i * c + k];
            // Channel k of pixel i moves from interleaved position i * c + k to plane k. Two RGB
            // pixels r0 g0 b0 r1 g1 b1 are stored as r0 r1 g0 g1 b0 b1.
            out[k * plane + i] = scale ? static_cast<float>(b) / 255.0f : static_cast<float>(b);
        }
    }
    if (target_width >= 0 && target_height >= 0 && (w != target_width || h != target_height)) {
        t = tavrin::ops::interpolate(t, {target_width, target_height, c, 1}, tavrin::ops::InterpolateMode::Nearest,
                                     false, false);
    }
    return t;
}

Tensor<float> tavrin_image_to_tensor_filtered(tavrin_image_t image, int target_width, int target_height,
                                              tavrin::ops::InterpolateMode filter) {
    if (target_width < 1 || target_height < 1) {
        tavrin::throw_tensor_error("filtered image resize needs a target size of at least 1 x 1");
    }
    Tensor<float> t = tavrin_image_to_tensor(image, -1, -1, true);
    if (t.shape()[0] == target_width && t.shape()[1] == target_height) {
        return t;
    }
    t = tavrin::ops::interpolate(t, {target_width, target_height, t.shape()[2], 1}, filter, false, true);
    float* v = t.data();
    for (int64_t i = 0; i < t.numel(); ++i) {
        // Bicubic and Lanczos weights can be negative and overshoot near edges. The trip through a
        // byte clamps that, 1.04 becoming 1, and snaps the rest to multiples of 1/255, as 0.5
        // becomes 128 / 255.
        v[i] = static_cast<float>(tavrin::float_to_image_byte(v[i])) / 255.0f;
    }
    return t;
}

void tensor_frame_to_image_data(const Tensor<float>& tensor, int frame_index, uint8_t* image_data) {
    const Shape& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    GGML_ASSERT(image_data != nullptr);
    const int64_t w = shape[0];
    const int64_t h = shape[1];
    const int64_t plane = w * h;
    int64_t channels = 0;
    // One pointer per channel hides the layout difference from the copy loop. For frame 2 of an
    // RGB tensor, the 4D layout uses planes 6, 7 and 8, as a frame's channels lie together; a 5D
    // video with 5 frames uses planes 2, 7 and 12, since each channel holds its frames in a row.
    // Only the first batch entry is reached.
    std::vector<const float*> planes;
    if (shape.size() == 4) {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[3]);
        channels = shape[2];
        for (int64_t k = 0; k < channels; ++k) {
            planes.push_back(tensor.data() + (frame_index * channels + k) * plane);
        }
    } else {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[2]);
        channels = shape[3];
        const int64_t frames = shape[2];
        for (int64_t k = 0; k < channels; ++k) {
            planes.push_back(tensor.data() + (k * frames + frame_index) * plane);
        }
    }
    for (int64_t i = 0; i < plane; ++i) {
        for (int64_t k = 0; k < channels; ++k) {
            image_data[i * channels + k] = tavrin::float_to_image_byte(planes[static_cast<size_t>(k)][i]);
        }
    }
}

tavrin_image_t tensor_to_tavrin_image(const Tensor<float>& tensor, int frame_index) {
    const Shape& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    const int64_t w = shape[0];
    const int64_t h = shape[1];
    const int64_t c = shape.size() == 4 ? shape[2] : shape[3];
    size_t bytes = 0;
    // The image record keeps 32-bit extents and a frame stays below 2^31 bytes.
    if (w > UINT32_MAX || h > UINT32_MAX || c > UINT32_MAX ||
        !tavrin_image_byte_count(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(c),
                                 static_cast<size_t>(INT32_MAX), &bytes)) {
        tavrin::throw_tensor_error("image frame is too large: tensor_shape=" + tavrin::shape_to_string(shape));
    }
    tavrin_image_t image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(c), nullptr};
    // malloc(0) may return null, which the assertion below would take for a failed allocation,
    // hence at least one byte.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes, 1)));
    GGML_ASSERT(data != nullptr);
    tensor_frame_to_image_data(tensor, frame_index, data);
    image.data = data;
    return image;
}

Tensor<float> prepare_clip_input(const Tensor<float>& image, int target_width, int target_height) {
    const Shape& shape = image.shape();
    auto fail = [&](const char* condition) {
        tavrin::throw_tensor_error(std::string("prepare_clip_input requires ") + condition +
                                   ": image_shape=" + tavrin::shape_to_string(shape) +
                                   ", target=" + std::to_string(target_width) + "x" + std::to_string(target_height));
    };
    if (image.dim() != 4) {
        fail("image.dim() == 4");
    }
    if (shape[2] != 3) {
        fail("image.shape()[2] == 3");
    }
    if (shape[3] != 1) {
        fail("image.shape()[3] == 1");
    }
    if (!(target_width > 0 && target_height > 0)) {
        fail("target_width > 0 && target_height > 0");
    }
    if (shape[0] < 1 || shape[1] < 1) {
        fail("a non-empty image");
    }
    // The larger ratio makes both sides reach the target. A 640 x 480 image for 224 x 224 takes
    // 224 / 480, giving 298 x 224 after truncation, and the crop then starts at column (298 - 224)
    // / 2 = 37.
    const float scale = std::fmax(static_cast<float>(target_width) / static_cast<float>(shape[0]),
                                  static_cast<float>(target_height) / static_cast<float>(shape[1]));
    const float sw = scale * static_cast<float>(shape[0]);
    const float sh = scale * static_cast<float>(shape[1]);
    if (!(sw < 2147483648.0f) || !(sh < 2147483648.0f)) {
        fail("a resized size that fits in int");
    }
    // Truncation or float rounding can land one short of the target; the lower bound keeps the
    // crop window inside the resized image.
    const int64_t rw = std::max<int64_t>(target_width, static_cast<int64_t>(sw));
    const int64_t rh = std::max<int64_t>(target_height, static_cast<int64_t>(sh));
    const Tensor<float> resized =
        tavrin::ops::interpolate(image, {rw, rh, 3, 1}, tavrin::ops::InterpolateMode::Nearest, false, false);
    const int64_t ox = (rw - target_width) / 2;
    const int64_t oy = (rh - target_height) / 2;
    Tensor<float> crop(Shape{target_width, target_height, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < target_height; ++y) {
            const float* src = resized.data() + (c * rh + y + oy) * rw + ox;
            std::memcpy(crop.data() + (c * target_height + y) * target_width, src,
                        static_cast<size_t>(target_width) * sizeof(float));
        }
    }
    // Clamping comes before the normalisation, because mean and deviation refer to the 0..1 range
    // and the results leave it: red 1 becomes about 1.93 and red 0 about -1.79.
    crop = tavrin::ops::clamp(crop, 0.0f, 1.0f);
    const Tensor<float> mean(Shape{1, 1, 3, 1}, {tavrin::kClipMean[0], tavrin::kClipMean[1], tavrin::kClipMean[2]});
    const Tensor<float> stdev(Shape{1, 1, 3, 1}, {tavrin::kClipStd[0], tavrin::kClipStd[1], tavrin::kClipStd[2]});
    crop -= mean;
    crop /= stdev;
    return crop;
}

Tensor<float> image_tensor_to_rgb(const Tensor<float>& image) {
    const Shape& shape = image.shape();
    if (image.dim() != 4 || shape[2] < 1 || shape[2] > 4) {
        tavrin::throw_tensor_error("image_tensor_to_rgb requires a [W, H, C, N] tensor with 1 to 4 channels: shape=" +
                                   tavrin::shape_to_string(shape));
    }
    const int64_t c = shape[2];
    if (c == 3) {
        return image;
    }
    const int64_t plane = shape[0] * shape[1];
    Tensor<float> out(Shape{shape[0], shape[1], 3, shape[3]});
    for (int64_t n = 0; n < shape[3]; ++n) {
        for (int64_t k = 0; k < 3; ++k) {
            // Grey images (1 or 2 channels) repeat channel 0; RGBA keeps its first three.
            const int64_t src_channel = c <= 2 ? 0 : k;
            // Both tensors are planar, so whole planes are copied. For RGBA, frame 1 fills output
            // planes 3 to 5 from input planes 4 to 6, skipping plane 7.
            std::memcpy(out.data() + (n * 3 + k) * plane, image.data() + (n * c + src_channel) * plane,
                        static_cast<size_t>(plane) * sizeof(float));
        }
    }
    return out;
}

extern "C" bool tavrin_image_byte_count(uint32_t width, uint32_t height, uint32_t channel, size_t max_bytes,
                                        size_t* out) {
    size_t bytes = 0;
    // Each product is tested for overflow before the limit is compared, so a wrapped value cannot
    // pass. With the limit INT32_MAX, 32768 x 32768 x 2 is 2^31 and is refused by one byte. *out
    // is written only on success.
    if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<size_t>(channel), &bytes) || bytes > max_bytes) {
        return false;
    }
    if (out != nullptr) {
        *out = bytes;
    }
    return true;
}
