// Numeric operations on float host tensors beyond element-wise arithmetic: resampling in eight
// modes, clamp, exp, round, 2-D max pooling and standard-normal tensors from a generator.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "core/tensor/tensor_arith.h"

namespace tavrin {
namespace ops {

enum class InterpolateMode : int {
    Nearest = 0,       // index (c * n) / m
    NearestExact = 1,  // half-pixel index mapping
    AreaMax = 2,       // window maximum when any dimension shrinks, else as Nearest
    AreaMin = 3,       // window minimum, likewise
    AreaMean = 4,      // window mean, likewise
    Bilinear = 5,      // separable filters on dimensions 0 and 1 (antialias allowed)
    Bicubic = 6,
    Lanczos = 7,
};

// Resamples `input` to `output_shape`. Aligned corners are refused; antialiasing only with the
// three filter modes. Filter modes resize dimensions 0 and 1 only.
Tensor<float> interpolate(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                          bool align_corners = false, bool antialias = false);

namespace detail {
// A new tensor of input's shape whose element i is f(input[i]).
template <typename T, typename F>
Tensor<T> map_elements(const Tensor<T>& input, F f, int64_t grain) {
    Tensor<T> out(input.shape());
    const T* x = input.data();
    T* o = out.data();
    tensor_for_each(
        input.numel(), [x, o, f](int64_t i) { o[i] = f(x[i]); }, grain);
    return out;
}
}  // namespace detail

// minimum where x < minimum, maximum where x > maximum, else x (NaN passes through).
template <typename T>
Tensor<T> clamp(const Tensor<T>& input, const T& min_value, const T& max_value) {
    if (min_value > max_value) {
        throw_tensor_error("Tensor clamp requires min_value <= max_value");
    }
    const T lo = min_value;
    const T hi = max_value;
    return detail::map_elements(
        input, [lo, hi](T v) { return v < lo ? lo : (hi < v ? hi : v); }, kElementwiseGrain);
}

// Each element through the double-precision exponential.
template <typename T>
Tensor<T> exp(const Tensor<T>& input) {
    return detail::map_elements(
        input, [](T v) { return static_cast<T>(std::exp(static_cast<double>(v))); }, 4096);
}

// Nearest integer, halfway cases away from zero.
template <typename T>
Tensor<T> round(const Tensor<T>& input) {
    return detail::map_elements(
        input, [](T v) { return std::round(v); }, kElementwiseGrain);
}

// Max pooling over dimensions 0 and 1 of every plane; the lists hold (dimension 0, dimension 1).
// Padding is never read: an output whose window lies wholly in the padding is 0.
Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size,
                          const std::vector<int64_t>& stride, const std::vector<int64_t>& padding);

namespace detail {
// One tap: a source index (already clamped into the axis) and its weight.
using FilterTap = std::pair<int64_t, double>;
// Taps of every output index of one axis for the filter modes (Bilinear, Bicubic, Lanczos).
std::vector<std::vector<FilterTap>> filter_taps(int64_t in_size, uint64_t out_size, InterpolateMode mode,
                                                bool antialias);
Tensor<float> filter_resize_2d(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                               InterpolateMode mode, bool antialias);
}  // namespace detail

}  // namespace ops

// Standard-normal values from the generator, one draw of numel values.
Tensor<float> randn(std::vector<int64_t> shape, const std::shared_ptr<RNG>& rng);
Tensor<float> randn_same_shape(const Tensor<float>& tensor, const std::shared_ptr<RNG>& rng);

}  // namespace tavrin
