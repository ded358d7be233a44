/*
 * Provides the shape arithmetic, broadcasting rules and fill operations behind the host tensor.
 * Shapes list the fastest dimension first, and strides count elements, not bytes. An element-wise
 * operation first checks that two shapes are compatible, then derives a stride per output
 * dimension for each input, with 0 where the input repeats. The loop template in the arithmetic
 * header uses those strides to turn output positions into input offsets. Invalid shapes end in one
 * shared error function that does not return.
 */
#include "core/tensor/tensor.h"
#include "core/tensor/tensor_arith.h"

#include <cstdio>
#include <algorithm>
#include <stdexcept>

namespace tavrin {

void throw_tensor_error(const std::string& message) {
    // Written and flushed before the throw, so the message appears even if a caller swallows the
    // exception.
    std::fprintf(stderr, "tavrin::Tensor error: %s\n", message.c_str());
    std::fflush(stderr);
    throw std::invalid_argument(message);
}

std::string shape_to_string(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(shape[i]);
    }
    text += "]";
    return text;
}

int64_t shape_numel(const Shape& shape) {
    if (shape.empty()) {
        return 0;
    }
    // Signs are checked in a pass of their own, so a negative extent is reported as such even
    // behind a zero or an overflowing product.
    for (int64_t extent : shape) {
        if (extent < 0) {
            throw_tensor_error("Tensor shape must be non-negative, got shape=" + shape_to_string(shape));
        }
    }
    int64_t n = 1;
    for (int64_t extent : shape) {
        // Shapes reach here from files and requests: an element count past int64 is refused.
        if (__builtin_mul_overflow(n, extent, &n)) {
            throw_tensor_error("Tensor shape element count overflows: shape=" + shape_to_string(shape));
        }
    }
    return n;
}

std::vector<int64_t> contiguous_strides(const Shape& shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t stride = 1;
    // Each stride is the product of the faster extents: shape [2, 3, 4] gives 1, 2, 6.
    for (size_t k = 0; k < shape.size(); ++k) {
        strides[k] = stride;
        stride *= shape[k];
    }
    return strides;
}

std::vector<int64_t> unravel_index(int64_t offset, const Shape& shape) {
    std::vector<int64_t> coords(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) {
        // Also keeps the remainder and division below from dividing by zero.
        if (shape[k] <= 0) {
            throw_tensor_error("Tensor unravel_index requires positive shape: shape=" + shape_to_string(shape));
        }
        // Peels off the fastest coordinate first. Offset 17 in shape [2, 3, 4] gives 1 with 8
        // left, then 2 with 2 left, then 2, so (1, 2, 2).
        coords[k] = offset % shape[k];
        offset /= shape[k];
    }
    return coords;
}

}  // namespace tavrin

// Broadcasting rules of the element-wise operations (tensor_arith.h).

namespace tavrin {

Shape broadcast_result_shape(const Shape& lhs, const Shape& rhs) {
    const size_t rank = std::max(lhs.size(), rhs.size());
    Shape out(rank);
    for (size_t k = 0; k < rank; ++k) {
        // Missing slow dimensions count as 1, so [4, 1, 3] with [4, 5] gives [4, 5, 3].
        const int64_t a = k < lhs.size() ? lhs[k] : 1;
        const int64_t b = k < rhs.size() ? rhs[k] : 1;
        if (b != 1 && a != 1 && a != b) {
            throw_tensor_error("Tensor shapes are not broadcastable: lhs_shape=" + shape_to_string(lhs) +
                               ", rhs_shape=" + shape_to_string(rhs));
        }
        // Taking the other side's extent when one is 1 also lets 0 win over 1, so the result is
        // then empty.
        out[k] = a == 1 ? b : a;
    }
    return out;
}

namespace detail {

std::vector<int64_t> broadcast_input_strides(const Shape& output, int64_t output_numel, const Shape& input,
                                             const std::vector<int64_t>& input_strides) {
    static const char* kBadInput = "Tensor broadcast requires non-empty inputs and matching strides";
    // An empty output reads no elements, so empty inputs are accepted for it.
    if (output_numel != 0) {
        if (input.empty()) {
            throw_tensor_error(kBadInput);
        }
        if (shape_numel(input) == 0) {
            throw_tensor_error(kBadInput);
        }
    }
    if (input_strides.size() != input.size()) {
        throw_tensor_error(kBadInput);
    }
    const size_t rank = output.size();
    // Covers input dimensions beyond the output's rank as well; these pass only with extent 1.
    const size_t span = std::max(input.size(), rank);
    std::vector<int64_t> strides(rank, 0);
    for (size_t k = 0; k < span; ++k) {
        const int64_t d = k < input.size() ? input[k] : 1;
        const int64_t e = k < rank ? output[k] : 1;
        if (d != 1 && d != e) {
            throw_tensor_error("Tensor broadcast cannot expand the destination: input_shape=" + shape_to_string(input) +
                               ", output_shape=" + shape_to_string(output));
        }
        // Extent 1 keeps stride 0, so the same element is read again along that dimension. Input
        // [4, 1] with strides [1, 4] read as [4, 5] gets strides [1, 0].
        if (k < rank && d != 1) {
            strides[k] = input_strides[k];
        }
    }
    return strides;
}

}  // namespace detail

template <typename T>
Tensor<T>& Tensor<T>::fill_(const T& value) {
    T* x = data();
    // Copied first because value may refer to an element of this tensor, which the fill
    // overwrites.
    const T v = value;
    parallel_for(0, numel(), kElementwiseGrain,
                 [x, v](int64_t begin, int64_t end) { std::fill(x + begin, x + end, v); });
    return *this;
}

template <typename T>
Tensor<T>& Tensor<T>::masked_fill_(const Tensor<unsigned char>& mask, const T& value) {
    // Returns before the mask is looked at, so an empty tensor accepts a mask of any shape.
    if (empty()) {
        return *this;
    }
    (void)broadcast_result_shape(shape(), mask.shape());
    T* x = data();
    const unsigned char* m = mask.data();
    const T v = value;
    // The tensor is both the output and the first input, so its shape cannot grow: a [2, 3] mask
    // on a [1, 3] tensor throws before any write. A [1, 3] mask on a [2, 3] tensor is fine, each
    // mask byte covering two elements.
    tensor_for_each_broadcast_offset(shape(), shape(), contiguous_strides(shape()), mask.shape(),
                                     contiguous_strides(mask.shape()), [x, m, v](int64_t, int64_t a, int64_t b) {
                                         if (m[b] != 0) {
                                             x[a] = v;
                                         }
                                     });
    return *this;
}

// The element types of host tensors.
template Tensor<float>& Tensor<float>::fill_(const float&);
// The template bodies are in this source file, so another element type needs its own lines here or
// its callers fail to link.
template Tensor<int>& Tensor<int>::fill_(const int&);
template Tensor<unsigned char>& Tensor<unsigned char>::fill_(const unsigned char&);
template Tensor<float>& Tensor<float>::masked_fill_(const Tensor<unsigned char>&, const float&);
template Tensor<int>& Tensor<int>::masked_fill_(const Tensor<unsigned char>&, const int&);
template Tensor<unsigned char>& Tensor<unsigned char>::masked_fill_(const Tensor<unsigned char>&, const unsigned char&);

}  // namespace tavrin
