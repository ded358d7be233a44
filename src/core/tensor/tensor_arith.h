// Element-wise arithmetic of float host tensors with broadcasting, and the two loop templates
// every element-wise host operation runs on. Shapes are aligned at dimension 0 (the fastest);
// a lower rank is extended with extents 1 at its slow end; each pair of extents must be equal or
// one of them 1. All checks run before the first element is written.
#pragma once

#include <algorithm>
#include <utility>

#include "core/base/parallel.h"
#include "core/tensor/tensor.h"

namespace tavrin {

// Grains: below two grains a loop runs on the calling thread without touching the pool.
inline constexpr int64_t kElementwiseGrain = 65536;
inline constexpr int64_t kBroadcastGrain = 16384;

Shape broadcast_result_shape(const Shape& lhs, const Shape& rhs);

namespace detail {
// Strides that read `input` at the coordinates of `output` (0 in broadcast dimensions).
std::vector<int64_t> broadcast_input_strides(const Shape& output, int64_t output_numel, const Shape& input,
                                             const std::vector<int64_t>& input_strides);
}  // namespace detail

// fn(i) for every i in [0, count).
template <typename Fn>
void tensor_for_each(int64_t count, Fn&& fn, int64_t grain) {
    parallel_for(0, count, grain, [&fn](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            fn(i);
        }
    });
}

// fn(out_index, offset_a, offset_b) for every element of `out_shape`. Each chunk unravels its first
// index once and then steps the coordinates like an odometer: no division per element.
template <typename Fn>
void tensor_for_each_broadcast_offset(const Shape& out_shape, const Shape& a_shape,
                                      const std::vector<int64_t>& a_strides, const Shape& b_shape,
                                      const std::vector<int64_t>& b_strides, Fn&& fn) {
    const int64_t n = shape_numel(out_shape);
    const std::vector<int64_t> sa = detail::broadcast_input_strides(out_shape, n, a_shape, a_strides);
    const std::vector<int64_t> sb = detail::broadcast_input_strides(out_shape, n, b_shape, b_strides);
    if (n == 0) {
        return;
    }
    const size_t rank = out_shape.size();
    const int64_t d0 = out_shape[0];
    const int64_t sa0 = sa[0];
    const int64_t sb0 = sb[0];
    parallel_for(0, n, kBroadcastGrain, [&](int64_t begin, int64_t end) {
        std::vector<int64_t> coord = unravel_index(begin, out_shape);
        int64_t off_a = 0;
        int64_t off_b = 0;
        for (size_t k = 0; k < rank; ++k) {
            off_a += coord[k] * sa[k];
            off_b += coord[k] * sb[k];
        }
        int64_t i = begin;
        while (i < end) {
            // A run along dimension 0 needs no coordinate bookkeeping at all.
            const int64_t run = std::min(d0 - coord[0], end - i);
            for (int64_t r = 0; r < run; ++r) {
                fn(i + r, off_a + r * sa0, off_b + r * sb0);
            }
            i += run;
            coord[0] += run;
            off_a += run * sa0;
            off_b += run * sb0;
            if (coord[0] < d0) {
                break;  // the chunk ended inside the row
            }
            coord[0] = 0;
            off_a -= d0 * sa0;
            off_b -= d0 * sb0;
            for (size_t k = 1; k < rank; ++k) {
                ++coord[k];
                off_a += sa[k];
                off_b += sb[k];
                if (coord[k] < out_shape[k]) {
                    break;
                }
                coord[k] = 0;
                off_a -= out_shape[k] * sa[k];
                off_b -= out_shape[k] * sb[k];
            }
        }
    });
}

namespace detail {

template <typename Op>
Tensor<float>& apply_in_place(Tensor<float>& lhs, const Tensor<float>& rhs, Op op) {
    float* x = lhs.data();
    const float* y = rhs.data();
    if (lhs.shape() == rhs.shape()) {
        tensor_for_each(
            lhs.numel(), [x, y, op](int64_t i) { x[i] = op(x[i], y[i]); }, kElementwiseGrain);
        return lhs;
    }
    (void)broadcast_result_shape(lhs.shape(), rhs.shape());
    tensor_for_each_broadcast_offset(lhs.shape(), lhs.shape(), contiguous_strides(lhs.shape()), rhs.shape(),
                                     contiguous_strides(rhs.shape()),
                                     [x, y, op](int64_t, int64_t a, int64_t b) { x[a] = op(x[a], y[b]); });
    return lhs;
}

template <typename Op>
Tensor<float> apply_broadcast(const Tensor<float>& lhs, const Tensor<float>& rhs, Op op) {
    Tensor<float> out(broadcast_result_shape(lhs.shape(), rhs.shape()));
    float* o = out.data();
    const float* x = lhs.data();
    const float* y = rhs.data();
    tensor_for_each_broadcast_offset(out.shape(), lhs.shape(), contiguous_strides(lhs.shape()), rhs.shape(),
                                     contiguous_strides(rhs.shape()),
                                     [o, x, y, op](int64_t i, int64_t a, int64_t b) { o[i] = op(x[a], y[b]); });
    return out;
}

// Equal shapes: the in-place form on the left operand, moved out as the result (an rvalue left
// operand is reused without any allocation). Other shapes: one new tensor of the broadcast shape.
template <typename Op>
Tensor<float> apply_new(Tensor<float>&& lhs, const Tensor<float>& rhs, Op op) {
    if (lhs.shape() == rhs.shape()) {
        apply_in_place(lhs, rhs, op);
        return std::move(lhs);
    }
    return apply_broadcast(lhs, rhs, op);
}

template <typename Op>
Tensor<float> apply_new(const Tensor<float>& lhs, const Tensor<float>& rhs, Op op) {
    if (lhs.shape() == rhs.shape()) {
        Tensor<float> out = lhs;
        apply_in_place(out, rhs, op);
        return out;
    }
    return apply_broadcast(lhs, rhs, op);
}

template <typename Op>
Tensor<float>& apply_scalar(Tensor<float>& t, Op op) {
    float* x = t.data();
    tensor_for_each(
        t.numel(), [x, op](int64_t i) { x[i] = op(x[i]); }, kElementwiseGrain);
    return t;
}

struct Add {
    float operator()(float a, float b) const { return a + b; }
};
struct Sub {
    float operator()(float a, float b) const { return a - b; }
};
struct Mul {
    float operator()(float a, float b) const { return a * b; }
};
struct Div {
    float operator()(float a, float b) const { return a / b; }
};

}  // namespace detail

inline Tensor<float>& operator+=(Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_in_place(lhs, rhs, detail::Add{});
}
inline Tensor<float>& operator-=(Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_in_place(lhs, rhs, detail::Sub{});
}
inline Tensor<float>& operator*=(Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_in_place(lhs, rhs, detail::Mul{});
}
inline Tensor<float>& operator/=(Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_in_place(lhs, rhs, detail::Div{});
}

inline Tensor<float> operator+(Tensor<float>&& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(std::move(lhs), rhs, detail::Add{});
}
inline Tensor<float> operator+(const Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(lhs, rhs, detail::Add{});
}
inline Tensor<float> operator-(Tensor<float>&& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(std::move(lhs), rhs, detail::Sub{});
}
inline Tensor<float> operator-(const Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(lhs, rhs, detail::Sub{});
}
inline Tensor<float> operator*(Tensor<float>&& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(std::move(lhs), rhs, detail::Mul{});
}
inline Tensor<float> operator*(const Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(lhs, rhs, detail::Mul{});
}
inline Tensor<float> operator/(Tensor<float>&& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(std::move(lhs), rhs, detail::Div{});
}
inline Tensor<float> operator/(const Tensor<float>& lhs, const Tensor<float>& rhs) {
    return detail::apply_new(lhs, rhs, detail::Div{});
}

inline Tensor<float>& operator+=(Tensor<float>& t, float s) {
    return detail::apply_scalar(t, [s](float x) { return x + s; });
}
inline Tensor<float>& operator-=(Tensor<float>& t, float s) {
    return detail::apply_scalar(t, [s](float x) { return x - s; });
}
inline Tensor<float>& operator*=(Tensor<float>& t, float s) {
    return detail::apply_scalar(t, [s](float x) { return s * x; });
}
// The double is converted to float once: x *= 0.1 multiplies by the float nearest to 0.1.
inline Tensor<float>& operator*=(Tensor<float>& t, double s) {
    return t *= static_cast<float>(s);
}
// True division, not multiplication by the reciprocal.
inline Tensor<float>& operator/=(Tensor<float>& t, float s) {
    return detail::apply_scalar(t, [s](float x) { return x / s; });
}

inline Tensor<float> operator+(Tensor<float> t, float s) {
    return std::move(t += s);
}
inline Tensor<float> operator-(Tensor<float> t, float s) {
    return std::move(t -= s);
}
inline Tensor<float> operator*(Tensor<float> t, float s) {
    return std::move(t *= s);
}
inline Tensor<float> operator/(Tensor<float> t, float s) {
    return std::move(t /= s);
}

inline Tensor<float> operator-(float s, const Tensor<float>& t) {
    Tensor<float> out = t;
    detail::apply_scalar(out, [s](float x) { return s - x; });
    return out;
}

// 1 where x < s, else 0 (NaN gives 0).
inline Tensor<unsigned char> operator<(const Tensor<float>& t, float s) {
    Tensor<unsigned char> mask(t.shape());
    unsigned char* m = mask.data();
    const float* x = t.data();
    tensor_for_each(
        t.numel(), [m, x, s](int64_t i) { m[i] = x[i] < s ? 1 : 0; }, kElementwiseGrain);
    return mask;
}

}  // namespace tavrin
