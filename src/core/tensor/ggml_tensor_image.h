// Conversions between 8-bit images (tavrin_image_t, interleaved pixels) and F32 ggml tensors
// [width, height, channels, N], and mask application on such tensors.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "tavrin.h"

// Pixel bytes of an F32 tensor [width, height, channels]: value * 255 clamped to 0..255, truncated.
// Allocates with malloc when image_data is null (the caller frees).
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, uint8_t* image_data);
// A new malloc'ed RGB buffer of image idx of [W, H, 3, N], or frame idx of a video [W, H, T, 3].
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, int idx, bool video = false);
// Fills an F32 tensor [width, height, channel, 1] from the image (byte / 255 when scale).
void tavrin_image_to_ggml_tensor(tavrin_image_t image, ggml_tensor* tensor, bool scale = true);

// output = masked_value where the (nearest-sampled, rounded) mask is 1, else the image. The mask is
// only read.
void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value = 0.5f);
