/*
 * Copies ranges and reorderings of dense host tensors whose dimension 0 varies fastest in memory.
 * Slicing, slice assignment and concatenation reduce the shape to an inner and an outer count
 * around the chosen dimension and move one contiguous run per outer block, while permute walks
 * single elements by stride. Chunking is repeated slicing, and slicing and slice assignment
 * resolve their bounds in the same function. Arguments are checked before any element moves, and
 * results are new tensors, except that squeeze and slice assignment change an existing one.
 */
#include "core/tensor/tensor_shape_ops.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/tensor/tensor_arith.h"

namespace tavrin {
namespace {

// Product of the extents below dim, which is the distance in elements between neighbours along
// dim. For shape {2, 3, 4} and dim 1 it is 2; for dim 0 the empty product gives 1. It does not
// check dim, so callers must have validated it.
int64_t inner_count(const Shape& shape, size_t dim) {
    int64_t n = 1;
    for (size_t k = 0; k < dim; ++k) {
        n *= shape[k];
    }
    return n;
}

// Product of the extents above dim, so the number of separate blocks to visit. For shape {2, 3, 4}
// and dim 1 it is 4, and for the last dimension it is 1.
int64_t outer_count(const Shape& shape, size_t dim) {
    int64_t n = 1;
    for (size_t k = dim + 1; k < shape.size(); ++k) {
        n *= shape[k];
    }
    return n;
}

// Copies `count` elements; memmove because callers may pass overlapping storage.
template <typename T>
void copy_run(T* dst, const T* src, int64_t count) {
    // A bytewise move is only valid for such types, so any other element type fails to compile
    // here.
    static_assert(std::is_trivially_copyable_v<T>);
    // Zero-length runs do occur, for example when one side of a concat has extent 0, and skipping
    // them keeps a possibly null data pointer away from memmove.
    if (count > 0) {
        std::memmove(dst, src, static_cast<size_t>(count) * sizeof(T));
    }
}

std::string u(size_t v) {
    return std::to_string(v);
}
std::string s(int64_t v) {
    return std::to_string(v);
}

}  // namespace

// With extent 5, the range (-2, 5) resolves to {3, 5}. A bound of -7 becomes -2 and is still
// rejected, since the extent is added once and nothing is clamped. The error text shows the bounds
// after this adjustment, not the ones the caller passed.
std::pair<int64_t, int64_t> normalize_slice_range(const Shape& shape, size_t dim, int64_t start, int64_t end) {
    if (dim >= shape.size()) {
        throw_tensor_error("Tensor slice dimension out of range: dim=" + u(dim) + ", rank=" + s(int64_t(shape.size())) +
                           ", input_shape=" + shape_to_string(shape));
    }
    const int64_t n = shape[dim];
    if (start < 0) {
        start += n;
    }
    if (end < 0) {
        end += n;
    }
    if (start < 0 || start > n || end < 0 || end > n || start > end) {
        throw_tensor_error("Tensor slice bounds out of range: dim=" + u(dim) + ", start=" + s(start) +
                           ", end=" + s(end) + ", input_shape=" + shape_to_string(shape));
    }
    return {start, end};
}

template <typename T>
Tensor<T> Tensor<T>::slice(size_t dim, int64_t start, int64_t end) const {
    const auto [b, e] = normalize_slice_range(shape_, dim, start, end);
    Shape out_shape = shape_;
    out_shape[dim] = e - b;
    Tensor<T> out(std::move(out_shape));
    if (out.empty()) {
        return out;
    }
    const int64_t inner = inner_count(shape_, dim);
    const int64_t outer = outer_count(shape_, dim);
    const int64_t n = shape_[dim];
    // For shape {2, 3, 4}, dim 1 and range [1, 3), inner is 2, outer is 4 and run is 4. Block o =
    // 1 is then read from source offset (1 * 3 + 1) * 2 = 8 and written at offset 4.
    const int64_t run = (e - b) * inner;
    for (int64_t o = 0; o < outer; ++o) {
        copy_run(out.data() + o * run, data() + (o * n + b) * inner, run);
    }
    return out;
}

void slice_assign(Tensor<float>* dst, size_t dim, int64_t start, int64_t end, const Tensor<float>& src) {
    if (dst == nullptr) {
        throw_tensor_error("Tensor slice_assign requires non-null dst");
    }
    const auto [b, e] = normalize_slice_range(dst->shape(), dim, start, end);
    if (src.dim() != dst->dim()) {
        throw_tensor_error("Tensor slice_assign requires matching rank: dst_shape=" + shape_to_string(dst->shape()) +
                           ", src_shape=" + shape_to_string(src.shape()));
    }
    Shape expected = dst->shape();
    expected[dim] = e - b;
    // The comparison is exact, so there is no broadcasting: even an extent of 1 must match. The
    // copy loop relies on this, because it reads outer * run elements from src without further
    // checks.
    if (src.shape() != expected) {
        throw_tensor_error(
            "Tensor slice_assign requires matching source shape: dst_shape=" + shape_to_string(dst->shape()) +
            ", src_shape=" + shape_to_string(src.shape()) + ", expected_src_shape=" + shape_to_string(expected));
    }
    if (src.empty()) {
        return;
    }
    const int64_t inner = inner_count(dst->shape(), dim);
    const int64_t outer = outer_count(dst->shape(), dim);
    const int64_t n = dst->shape()[dim];
    const int64_t run = (e - b) * inner;
    for (int64_t o = 0; o < outer; ++o) {
        // Mirror of the copy in slice: here the destination is strided by whole blocks and the
        // source is packed. Elements of dst outside the range keep their values.
        copy_run(dst->data() + (o * n + b) * inner, src.data() + o * run, run);
    }
}

template <typename T>
std::vector<Tensor<T>> Tensor<T>::chunk(int64_t chunks, size_t dim) const {
    if (chunks <= 0) {
        throw_tensor_error("Tensor chunk requires chunks > 0: chunks=" + s(chunks) +
                           ", tensor_shape=" + shape_to_string(shape_));
    }
    if (dim >= shape_.size()) {
        throw_tensor_error("Tensor chunk dimension out of range: dim=" + u(dim) +
                           ", rank=" + s(int64_t(shape_.size())) + ", tensor_shape=" + shape_to_string(shape_));
    }
    const int64_t n = shape_[dim];
    std::vector<Tensor<T>> parts;
    // A zero extent yields an empty vector, not `chunks` empty tensors, so callers must not index
    // the result without checking its size.
    if (n == 0) {
        return parts;
    }
    const int64_t size = n / chunks;
    // Integer division drops the remainder, and multiplying back exposes it: 7 split by 3 gives
    // size 2, and 6 != 7 fails. More chunks than elements gives size 0 and fails the same way.
    if (size * chunks != n) {
        throw_tensor_error("Tensor chunk requires the dimension size to be divisible by chunks: dim=" + u(dim) +
                           ", dim_size=" + s(n) + ", chunks=" + s(chunks) +
                           ", tensor_shape=" + shape_to_string(shape_));
    }
    parts.reserve(static_cast<size_t>(chunks));
    for (int64_t k = 0; k < chunks; ++k) {
        parts.push_back(slice(dim, k * size, (k + 1) * size));
    }
    return parts;
}

template <typename T>
Tensor<T>& Tensor<T>::squeeze(size_t dim) {
    if (dim >= shape_.size()) {
        throw_tensor_error("Tensor squeeze dimension out of range: dim=" + u(dim) +
                           ", shape=" + shape_to_string(shape_));
    }
    if (shape_[dim] != 1) {
        throw_tensor_error("Tensor squeeze requires dimension size 1: dim=" + u(dim) +
                           ", shape=" + shape_to_string(shape_));
    }
    // Dropping an extent of 1 changes neither the element count nor their order, so only the shape
    // is edited and the data stays in place. Later dimensions move down by one index.
    shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(dim));
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::permute(const std::vector<uint64_t>& order) const {
    const size_t rank = shape_.size();
    if (order.size() != rank) {
        throw_tensor_error("Tensor permute requires one dimension index per axis: tensor_shape=" +
                           shape_to_string(shape_) + ", dims_size=" + u(order.size()));
    }
    std::vector<bool> seen(rank, false);
    Shape out_shape(rank);
    for (size_t i = 0; i < rank; ++i) {
        // The range test must come first, as it guards the lookup in seen. With the length check
        // above, rejecting repeats is enough to prove that each axis appears exactly once.
        if (order[i] >= rank || seen[order[i]]) {
            throw_tensor_error("Tensor permute dimensions must be a valid permutation: tensor_shape=" +
                               shape_to_string(shape_));
        }
        seen[order[i]] = true;
        out_shape[i] = shape_[order[i]];
    }
    Tensor<T> out(std::move(out_shape));
    if (out.empty()) {
        return out;
    }
    // Source stride of each result dimension; the coordinates advance like an odometer.
    const std::vector<int64_t> src_strides = contiguous_strides(shape_);
    std::vector<int64_t> step(rank);
    for (size_t i = 0; i < rank; ++i) {
        // Result dimension i is source dimension order[i], so moving one step along i moves the
        // source offset by that source stride. For shape {2, 3} and order {1, 0}, the result shape
        // is {3, 2} and step is {2, 1}.
        step[i] = src_strides[order[i]];
    }
    const Shape& os = out.shape();
    std::vector<int64_t> coord(rank, 0);
    int64_t src = 0;
    T* o = out.data();
    const int64_t count = out.numel();
    for (int64_t i = 0; i < count; ++i) {
        o[i] = data_[static_cast<size_t>(src)];
        for (size_t k = 0; k < rank; ++k) {
            src += step[k];
            if (++coord[k] < os[k]) {
                break;
            }
            // Undoes the full travel along dimension k before the carry moves to k + 1. In the {2,
            // 3} example, offsets 0, 2, 4 are read, src reaches 6, drops back by 3 * 2 to 0, and
            // the next dimension adds 1, giving 1, 3, 5.
            src -= os[k] * step[k];
            coord[k] = 0;
        }
    }
    return out;
}

template <typename T>
Tensor<T> Tensor<T>::filled(Shape shape, const T& value) {
    Tensor<T> t(std::move(shape));
    if constexpr (std::is_same_v<T, float>) {
        t.fill_(value);
    } else {
        std::fill(t.data_.begin(), t.data_.end(), value);
    }
    return t;
}

namespace ops {

Tensor<float> concat(const Tensor<float>& lhs, const Tensor<float>& rhs, size_t dim) {
    const Shape& ls = lhs.shape();
    const Shape& rs = rhs.shape();
    if (ls.size() != rs.size()) {
        throw_tensor_error("Tensor concat requires same rank: lhs_dim=" + s(lhs.dim()) + ", rhs_dim=" + s(rhs.dim()) +
                           ", lhs_shape=" + shape_to_string(ls) + ", rhs_shape=" + shape_to_string(rs));
    }
    if (dim >= ls.size()) {
        throw_tensor_error("Tensor concat dimension out of range: dim=" + u(dim) + ", rank=" + s(lhs.dim()) +
                           ", lhs_shape=" + shape_to_string(ls));
    }
    for (size_t k = 0; k < ls.size(); ++k) {
        if (k != dim && ls[k] != rs[k]) {
            throw_tensor_error("Tensor concat requires matching non-concat dimensions: dim=" + u(dim) +
                               ", lhs_shape=" + shape_to_string(ls) + ", rhs_shape=" + shape_to_string(rs));
        }
    }
    Shape out_shape = ls;
    out_shape[dim] = ls[dim] + rs[dim];
    Tensor<float> out(std::move(out_shape));
    if (out.empty()) {
        return out;
    }
    const int64_t inner = inner_count(ls, dim);
    const int64_t outer = outer_count(ls, dim);
    // Elements that each side contributes to one output block. Joining {2, 3} and {1, 3} along
    // dimension 0 gives a = 2, b = 1 and three blocks, each with two values from lhs followed by
    // one from rhs.
    const int64_t a = ls[dim] * inner;
    const int64_t b = rs[dim] * inner;
    float* o = out.data();
    for (int64_t k = 0; k < outer; ++k) {
        copy_run(o, lhs.data() + k * a, a);
        copy_run(o + a, rhs.data() + k * b, b);
        o += a + b;
    }
    return out;
}

}  // namespace ops

// The member templates are defined in this source file, so other translation units can link only
// against the element types instantiated below. A new element type needs its own line here.
#define TAVRIN_SHAPE_OPS_INSTANTIATE(T)                                        \
    template Tensor<T> Tensor<T>::slice(size_t, int64_t, int64_t) const;       \
    template std::vector<Tensor<T>> Tensor<T>::chunk(int64_t, size_t) const;   \
    template Tensor<T>& Tensor<T>::squeeze(size_t);                            \
    template Tensor<T> Tensor<T>::permute(const std::vector<uint64_t>&) const; \
    template Tensor<T> Tensor<T>::filled(Shape, const T&);

TAVRIN_SHAPE_OPS_INSTANTIATE(float)
TAVRIN_SHAPE_OPS_INSTANTIATE(int)
TAVRIN_SHAPE_OPS_INSTANTIATE(unsigned char)

}  // namespace tavrin
