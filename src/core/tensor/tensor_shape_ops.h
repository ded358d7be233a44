// Shape operations of host tensors that are not members: slice-range resolution, writing a slice
// back and concatenation. The members (slice, chunk, squeeze, permute, filled) are declared in
// tensor.h and defined in tensor_shape_ops.cpp.
//
// The copying operations see a tensor, for a dimension k, as outer(k) consecutive blocks of
// extent(k) * inner(k) elements, inner(k) being the product of the extents below k and outer(k)
// of those above. A range of dimension k is one contiguous run in every block, so they copy runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/tensor/tensor.h"

namespace tavrin {

// The range [start, end) of dimension dim with negative bounds resolved (n added once). Fails
// unless 0 <= start <= end <= extent; an empty range is valid.
std::pair<int64_t, int64_t> normalize_slice_range(const Shape& shape, size_t dim, int64_t start, int64_t end);

template <typename T>
std::pair<int64_t, int64_t> normalize_slice_range(const Tensor<T>& tensor, size_t dim, int64_t start, int64_t end) {
    return normalize_slice_range(tensor.shape(), dim, start, end);
}

// Overwrites the range [start, end) of dimension dim of *dst with src, whose shape must be dst's
// with that extent replaced by end - start. Every check runs before the first write.
void slice_assign(Tensor<float>* dst, size_t dim, int64_t start, int64_t end, const Tensor<float>& src);

namespace ops {

// lhs followed by rhs along dim; every other extent must match.
Tensor<float> concat(const Tensor<float>& lhs, const Tensor<float>& rhs, size_t dim);

}  // namespace ops
}  // namespace tavrin
