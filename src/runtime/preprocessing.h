// Image preprocessing of input images: Canny edge maps for edge-conditioned generation. The entry
// point, preprocess_canny, belongs to the C interface (tavrin.h).
#pragma once

#include "core/tensor/tensor.h"
#include "tavrin.h"

// Correlation (the kernel is not flipped) of every channel of input [W, H, C, 1] with kernel
// [kw, kh, 1, 1], zero padding of `padding` pixels; the result has the input's shape.
tavrin::Tensor<float> convolve_2d(const tavrin::Tensor<float>& input, const tavrin::Tensor<float>& kernel, int padding);
