/*
 * Converts between float tensors, which store each channel as a separate plane, and byte images,
 * which store the channels of a pixel side by side, and blends a mask into an image tensor. Both
 * export functions turn floats into bytes through one clamping helper and return a buffer; one
 * they allocate comes from malloc and is the caller's to free.
 */
#include "core/tensor/ggml_tensor_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/tensor/ggml_tensor_utils.h"

namespace {

// value * 255 truncated, kept inside 0..255 (NaN gives 0) so out-of-range pixels never wrap.
uint8_t scaled_byte(float value) {
    const float x = value * 255.0f;
    // Written as a negation because each comparison with NaN is false, which sends NaN here too.
    // Inside the range the fraction is dropped: 0.5 gives 127.5 and so 127.
    if (!(x > 0.0f)) {
        return 0;
    }
    if (x >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(x);
}

}  // namespace

uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, uint8_t* image_data) {
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    const int64_t width = input->ne[0];
    const int64_t height = input->ne[1];
    const int64_t channels = input->ne[2];
    // A buffer passed in is used as it is and must hold width * height * channels bytes.
    if (image_data == nullptr) {
        size_t bytes = 0;
        GGML_ASSERT(
            !__builtin_mul_overflow(static_cast<size_t>(width * height), static_cast<size_t>(channels), &bytes));
        // malloc may return null for zero bytes, which the assertion below would take for a
        // failure, so an empty image asks for one byte.
        image_data = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
        GGML_ASSERT(image_data != nullptr);
    }
    for (int64_t iy = 0; iy < height; ++iy) {
        for (int64_t ix = 0; ix < width; ++ix) {
            for (int64_t k = 0; k < channels; ++k) {
                // Rows come first, then pixels, then channels: with width 4 and 3 channels,
                // channel 2 of pixel (1, 2) goes to 2*4*3 + 1*3 + 2 = 29.
                image_data[iy * width * channels + ix * channels + k] =
                    scaled_byte(ggml_ext_tensor_get_f32(input, ix, iy, k));
            }
        }
    }
    return image_data;
}

uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, int idx, bool video) {
    // Video tensors keep frames in dimension 2 and channels in dimension 3; image batches have the
    // two the other way round. idx picks the frame or the batch entry accordingly.
    const int64_t channels = video ? input->ne[3] : input->ne[2];
    GGML_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    GGML_ASSERT(idx >= 0 && idx < (video ? input->ne[2] : input->ne[3]));
    const int64_t width = input->ne[0];
    const int64_t height = input->ne[1];
    // The extra byte keeps the request above zero when the image is empty.
    uint8_t* image_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width * height * 3) + 1));
    GGML_ASSERT(image_data != nullptr);
    for (int64_t iy = 0; iy < height; ++iy) {
        for (int64_t ix = 0; ix < width; ++ix) {
            for (int64_t k = 0; k < 3; ++k) {
                const float v = video ? ggml_ext_tensor_get_f32(input, ix, iy, idx, k)
                                      : ggml_ext_tensor_get_f32(input, ix, iy, k, idx);
                image_data[iy * width * 3 + ix * 3 + k] = scaled_byte(v);
            }
        }
    }
    return image_data;
}

void tavrin_image_to_ggml_tensor(tavrin_image_t image, ggml_tensor* tensor, bool scale) {
    GGML_ASSERT(image.width == tensor->ne[0]);
    GGML_ASSERT(image.height == tensor->ne[1]);
    GGML_ASSERT(image.channel == tensor->ne[2]);
    GGML_ASSERT(1 == tensor->ne[3]);
    GGML_ASSERT(tensor->type == GGML_TYPE_F32);
    const int64_t w = image.width;
    const int64_t c = image.channel;
    ggml_ext_tensor_iter(tensor, [&](ggml_tensor* t, int64_t ix, int64_t iy, int64_t k, int64_t) {
        // With scale, byte 255 becomes 1.0; without it the tensor holds the raw values 0 to 255.
        const float v = static_cast<float>(image.data[iy * w * c + ix * c + k]);
        ggml_ext_tensor_set_f32(t, scale ? v / 255.0f : v, ix, iy, k, 0);
    });
}

void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value) {
    GGML_ASSERT(output->type == GGML_TYPE_F32);
    const int64_t width = output->ne[0];
    const int64_t height = output->ne[1];
    const int64_t channels = output->ne[2];
    // Leaves before the divisions below, which need a width and height of at least 1.
    if (width < 1 || height < 1) {
        return;
    }
    // The mask may have another size than the output. With a mask 64 wide and an output 512 wide
    // the factor is 0.125, so output column 15 reads mask column 1. The minimum below keeps float
    // rounding from stepping past the last column or row.
    const float rescale_x = static_cast<float>(mask->ne[0]) / static_cast<float>(width);
    const float rescale_y = static_cast<float>(mask->ne[1]) / static_cast<float>(height);
    for (int64_t ix = 0; ix < width; ++ix) {
        for (int64_t iy = 0; iy < height; ++iy) {
            const int64_t mx =
                std::min<int64_t>(static_cast<int64_t>(static_cast<float>(ix) * rescale_x), mask->ne[0] - 1);
            const int64_t my =
                std::min<int64_t>(static_cast<int64_t>(static_cast<float>(iy) * rescale_y), mask->ne[1] - 1);
            // The caller's mask stays as it was: the rounded value is used here only.
            const float m = std::round(ggml_ext_tensor_get_f32(mask, mx, my));
            for (int64_t k = 0; k < channels; ++k) {
                const float v = ggml_ext_tensor_get_f32(image, ix, iy, k);
                // A rounded mask of 1 gives masked_value, and 0 gives the image value. Each
                // element is read just before the same position is written, so output may be the
                // image tensor itself.
                ggml_ext_tensor_set_f32(output, std::fma(1.0f - m, v - masked_value, masked_value), ix, iy, k);
            }
        }
    }
}
