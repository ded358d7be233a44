// Image preprocessing of input images: Canny edge maps for edge-conditioned generation.
#pragma once

#include "core/tensor.h"
#include "tavrin.h"

extern "C" {
// Replaces the colour channels of every pixel by an edge map (white on black, or black on white
// with inverse); an alpha channel (the last of 2 or 4 channels) keeps its bytes. The image arrives
// with a request, so a missing pixel buffer, no channels or an impossible size log an error and
// return false; true once the image has been rewritten.
bool preprocess_canny(tavrin_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                      bool inverse);
}

// Correlation (the kernel is not flipped) of every channel of input [W, H, C, 1] with kernel
// [kw, kh, 1, 1], zero padding of `padding` pixels; the result has the input's shape.
tavrin::Tensor<float> convolve_2d(const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& kernel, int padding);
