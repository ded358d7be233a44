// Conversions between 8-bit images (tavrin_image_t, interleaved pixels) and float image tensors
// [width, height, channels, frames] (video tensors [width, height, frames, channels, batch]), and
// the fixed-size, normalised input of the CLIP vision encoders.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"
#include "core/tensor/tensor_numeric.h"
#include "tavrin.h"

namespace tavrin {

// The byte of a float pixel value: v <= 0 (and NaN) gives 0, v >= 1 gives 255, otherwise
// floor(v * 255 + 0.5). Every byte b survives b / 255 -> byte unchanged.
uint8_t float_to_image_byte(float v);

// The CLIP normalisation constants per channel (red, green, blue).
inline constexpr float kClipMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kClipStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

}  // namespace tavrin

// [width, height, channels, 1], byte / 255 when scale is set. When both targets are >= 0 and differ
// from the image size, the tensor is resized to them (nearest). A pixel buffer missing or too large
// for the address space is a host-tensor error.
tavrin::Tensor<float> tavrin_image_to_tensor(tavrin_image_t image, int target_width = -1, int target_height = -1,
                                             bool scale = true);

// An image stretched to target_width x target_height (both >= 1) with an antialiased filter
// (Lanczos, bicubic or bilinear), each value rounded to a byte again, / 255: an image library's
// resize of 8-bit pixels. The image at the target size is converted unchanged.
tavrin::Tensor<float> tavrin_image_to_tensor_filtered(tavrin_image_t image, int target_width, int target_height,
                                                      tavrin::ops::InterpolateMode filter);

// One frame of a [W, H, C, N] image tensor or a [W, H, T, C, N] video tensor as a new image whose
// pixel buffer is malloc'ed (the caller frees it). The frame index is the program's own (fatal
// assertion); a frame of 2^31 bytes or more is refused with a host-tensor error before allocating.
tavrin_image_t tensor_to_tavrin_image(const tavrin::Tensor<float>& tensor, int frame_index);

// Writes W * H * C bytes of one frame into image_data.
void tensor_frame_to_image_data(const tavrin::Tensor<float>& tensor, int frame_index, uint8_t* image_data);

// Resizes (nearest) so the target is covered, centre-crops to [target_width, target_height, 3, 1],
// clamps to [0, 1] and standardises each channel. The image must be one RGB frame: anything else is
// a host-tensor error, since reference images from requests reach here (convert with
// image_tensor_to_rgb first).
tavrin::Tensor<float> prepare_clip_input(const tavrin::Tensor<float>& image, int target_width, int target_height);

// An image tensor [W, H, C, N] with 1 (grey), 2 (grey, alpha), 3 or 4 (RGBA) channels as RGB:
// grey is repeated into the three channels and alpha is dropped. Other channel counts fail.
tavrin::Tensor<float> image_tensor_to_rgb(const tavrin::Tensor<float>& image);
