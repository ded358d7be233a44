// Host tensor: a dense array in one contiguous element vector with a shape beside it.
// Dimension 0 varies fastest, as in ggml. No views, no strides beyond the contiguous ones, no
// shared storage; copies are deep. Every failure goes through throw_tensor_error, which writes
// "tavrin::Tensor error: <message>" to standard error and throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

using Shape = std::vector<int64_t>;

// Writes the error line to standard error, then throws std::invalid_argument(message).
[[noreturn]] void throw_tensor_error(const std::string& message);

// "[2, 3]"; "[]" for the empty shape.
std::string shape_to_string(const Shape& shape);

// Product of the extents; 0 for the empty shape. A negative extent fails.
int64_t shape_numel(const Shape& shape);

// 1, d0, d0*d1, ...
std::vector<int64_t> contiguous_strides(const Shape& shape);

// Coordinates of a flat offset (callers pass 0 <= offset < numel). Extents must be positive.
std::vector<int64_t> unravel_index(int64_t offset, const Shape& shape);

template <typename T>
class Tensor {
public:
    Tensor() = default;

    explicit Tensor(Shape shape) : shape_(std::move(shape)) { data_.resize(static_cast<size_t>(shape_numel(shape_))); }

    Tensor(Shape shape, std::vector<T> data) : data_(std::move(data)), shape_(std::move(shape)) {
        const int64_t n = shape_numel(shape_);
        if (static_cast<int64_t>(data_.size()) != n) {
            throw_tensor_error("Tensor data size does not match shape: data.size()=" + std::to_string(data_.size()) +
                               ", shape=" + shape_to_string(shape_) + ", numel=" + std::to_string(n));
        }
    }

    Tensor(const Tensor&) = default;
    Tensor& operator=(const Tensor&) = default;

    // A moved-from tensor is rank 0 with no elements (std::vector's move leaves it empty, but the
    // standard only promises "valid but unspecified", so clear explicitly).
    Tensor(Tensor&& other) noexcept : data_(std::move(other.data_)), shape_(std::move(other.shape_)) {
        other.data_.clear();
        other.shape_.clear();
    }
    Tensor& operator=(Tensor&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            shape_ = std::move(other.shape_);
            other.data_.clear();
            other.shape_.clear();
        }
        return *this;
    }

    // A rank-1 tensor of shape [n] owning the vector.
    static Tensor from_values(std::vector<T> values) {
        Tensor t;
        t.shape_ = {static_cast<int64_t>(values.size())};
        t.data_ = std::move(values);
        return t;
    }

    const Shape& shape() const { return shape_; }
    int64_t dim() const { return static_cast<int64_t>(shape_.size()); }
    int64_t numel() const { return static_cast<int64_t>(data_.size()); }
    bool empty() const { return data_.empty(); }

    std::vector<T>& values() { return data_; }
    const std::vector<T>& values() const { return data_; }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }

    int64_t flat_offset(std::span<const int64_t> coords) const {
        if (coords.size() != shape_.size()) {
            throw_tensor_error("Tensor index rank mismatch: coord_rank=" + std::to_string(coords.size()) +
                               ", shape=" + shape_to_string(shape_));
        }
        int64_t offset = 0;
        int64_t stride = 1;
        for (size_t k = 0; k < shape_.size(); ++k) {
            if (coords[k] < 0 || coords[k] >= shape_[k]) {
                throw_tensor_error("Tensor index out of range: shape=" + shape_to_string(shape_));
            }
            offset += coords[k] * stride;
            stride *= shape_[k];
        }
        return offset;
    }
    int64_t flat_offset(std::initializer_list<int64_t> coords) const {
        return flat_offset(std::span<const int64_t>(coords.begin(), coords.size()));
    }

    // Bounds-checked element access by coordinates.
    T& at(std::initializer_list<int64_t> coords) { return data_[static_cast<size_t>(flat_offset(coords))]; }
    const T& at(std::initializer_list<int64_t> coords) const { return data_[static_cast<size_t>(flat_offset(coords))]; }

    // Replaces the shape; the element count must stay the same. Checks before changing anything.
    Tensor& reshape(Shape new_shape) {
        const int64_t n = shape_numel(new_shape);
        if (n != numel()) {
            throw_tensor_error("Tensor reshape changes element count: from shape=" + shape_to_string(shape_) +
                               " (numel=" + std::to_string(numel()) + ") to shape=" + shape_to_string(new_shape) +
                               " (numel=" + std::to_string(n) + ")");
        }
        shape_ = std::move(new_shape);
        return *this;
    }

    // Inserts an extent 1 before position dim (dim == rank appends it).
    Tensor& unsqueeze(size_t dim) {
        if (dim > shape_.size()) {
            throw_tensor_error("Tensor unsqueeze dimension out of range: dim=" + std::to_string(dim) +
                               ", shape=" + shape_to_string(shape_));
        }
        shape_.insert(shape_.begin() + static_cast<std::ptrdiff_t>(dim), 1);
        return *this;
    }

    // Shape operations (tensor_shape_ops.cpp, for float, int and unsigned char elements).
    // [start, end) of dimension dim; negative bounds count from the end.
    Tensor slice(size_t dim, int64_t start, int64_t end) const;
    // `chunks` equal parts along dim, in order; no parts when the extent is 0.
    std::vector<Tensor> chunk(int64_t chunks, size_t dim) const;
    // Removes an extent 1 in place; the elements do not move.
    Tensor& squeeze(size_t dim);
    // Result dimension i is dimension order[i] of this tensor.
    Tensor permute(const std::vector<uint64_t>& order) const;
    static Tensor filled(Shape shape, const T& value);

    // Every element, or every element where the (broadcast) mask is non-zero, set to value
    // (tensor.cpp, for float, int and unsigned char elements).
    Tensor& fill_(const T& value);
    Tensor& masked_fill_(const Tensor<unsigned char>& mask, const T& value);

private:
    std::vector<T> data_;
    Shape shape_;
};

template <typename A, typename B>
void require_same_shape(const Tensor<A>& lhs, const Tensor<B>& rhs) {
    if (lhs.shape() != rhs.shape()) {
        throw_tensor_error("Tensor shapes must match: lhs_shape=" + shape_to_string(lhs.shape()) +
                           ", rhs_shape=" + shape_to_string(rhs.shape()));
    }
}

}  // namespace tavrin
