/*
 * Resizes and pools host float tensors and creates random ones. interpolate validates the request
 * and passes it to one of three workers: an index table lookup, a reduction over boxes of input
 * samples, or a two-dimensional filter with precomputed weights. The workers rely on those checks,
 * as they divide by extents and index both shapes with the same rank. Dimension 0 is the fastest
 * in memory, so outputs are filled in storage order. max_pool_2d stands apart with its own checks
 * and a two-pass maximum, and randn takes its values from a generator supplied by the caller.
 */
#include "core/tensor/tensor_numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tavrin {
namespace ops {
namespace {

// Starting points for the running maxima and minima. The comparisons used with them are false for
// NaN, so NaN samples are passed over in a maximum or minimum, though not in a mean.
constexpr float kLowestFloat = -3.4028235e38f;
constexpr float kHighestFloat = 3.4028235e38f;

std::string mode_text(InterpolateMode mode) {
    return std::to_string(static_cast<int>(mode));
}

std::string shapes_text(const Shape& in, const Shape& out) {
    return "input_shape=" + shape_to_string(in) + ", output_shape=" + shape_to_string(out);
}

// Positions past either end map to the border sample. n must be at least 1; with n = 0 the result
// would be -1.
int64_t clamp_index(int64_t j, int64_t n) {
    return std::min(std::max(j, int64_t{0}), n - 1);
}

// (c * n) / m without overflow for any extents a tensor can have.
int64_t scaled_index(int64_t c, int64_t n, int64_t m) {
    return static_cast<int64_t>((static_cast<__int128>(c) * n) / m);
}

// Index mapping of modes 0 and 1 (and 2 to 4 when no dimension shrinks): per dimension a table
// from output coordinate to input coordinate, then an odometer over the output.
Tensor<float> index_map_resize(const Tensor<float>& input, Shape out_shape, InterpolateMode mode) {
    const Shape& in_shape = input.shape();
    const size_t rank = in_shape.size();
    std::vector<std::vector<int64_t>> maps(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t n = in_shape[k];
        const int64_t m = out_shape[k];
        maps[k].resize(static_cast<size_t>(m));
        // Input samples per output sample, for NearestExact, which measures from pixel centres.
        // Resizing 5 to 2 picks inputs 1 and 3: (0 + 0.5) * 2.5 - 0.5 = 0.75 and likewise 3.25,
        // each rounded to the nearest index. The plain mapping c * 5 / 2 picks 0 and 2.
        const double s = static_cast<double>(n) / static_cast<double>(m);
        for (int64_t c = 0; c < m; ++c) {
            int64_t idx = 0;
            if (mode == InterpolateMode::NearestExact) {
                const double x = std::fma(static_cast<double>(c) + 0.5, s, -0.5);
                idx = clamp_index(static_cast<int64_t>(std::floor(x + 0.5)), n);
            } else {
                idx = scaled_index(c, n, m);
            }
            maps[k][static_cast<size_t>(c)] = idx;
        }
    }
    const std::vector<int64_t> strides = contiguous_strides(in_shape);
    Tensor<float> out(std::move(out_shape));
    const Shape& os = out.shape();
    std::vector<int64_t> coord(rank, 0);
    const float* x = input.data();
    float* o = out.data();
    for (int64_t i = 0; i < out.numel(); ++i) {
        int64_t src = 0;
        for (size_t k = 0; k < rank; ++k) {
            src += maps[k][static_cast<size_t>(coord[k])] * strides[k];
        }
        o[i] = x[src];
        // coord counts with dimension 0 fastest, in step with i, so it needs no division; a
        // dimension that reaches its extent is reset and carries into the next.
        for (size_t k = 0; k < rank; ++k) {
            if (++coord[k] < os[k]) {
                break;
            }
            coord[k] = 0;
        }
    }
    return out;
}

// Window reduction of modes 2 to 4. The box of every output is visited with the last dimension
// fastest, so the float sum of the mean follows that order.
Tensor<float> window_resize(const Tensor<float>& input, Shape out_shape, InterpolateMode mode) {
    const Shape& in_shape = input.shape();
    const size_t rank = in_shape.size();
    std::vector<std::vector<std::pair<int64_t, int64_t>>> windows(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t n = in_shape[k];
        const int64_t m = out_shape[k];
        windows[k].resize(static_cast<size_t>(m));
        for (int64_t c = 0; c < m; ++c) {
            // Start rounds down and end rounds up, so neighbouring windows may share a sample:
            // from 5 to 2 they are [0, 3) and [2, 5). The end therefore always lies beyond the
            // start, and count below is at least 1.
            const int64_t start = scaled_index(c, n, m);
            const int64_t end = std::min(static_cast<int64_t>((static_cast<__int128>(n) * (c + 1) + m - 1) / m), n);
            windows[k][static_cast<size_t>(c)] = {start, end};
        }
    }
    const std::vector<int64_t> strides = contiguous_strides(in_shape);
    Tensor<float> out(std::move(out_shape));
    const Shape& os = out.shape();
    const float* x = input.data();
    float* o = out.data();
    std::vector<int64_t> coord(rank, 0);
    std::vector<int64_t> box(rank, 0);
    for (int64_t i = 0; i < out.numel(); ++i) {
        float acc =
            mode == InterpolateMode::AreaMax ? kLowestFloat : (mode == InterpolateMode::AreaMin ? kHighestFloat : 0.0f);
        int64_t count = 1;
        for (size_t k = 0; k < rank; ++k) {
            const auto& w = windows[k][static_cast<size_t>(coord[k])];
            box[k] = w.first;
            count *= w.second - w.first;
        }
        for (int64_t visited = 0; visited < count; ++visited) {
            int64_t src = 0;
            for (size_t k = 0; k < rank; ++k) {
                src += box[k] * strides[k];
            }
            const float v = x[src];
            if (mode == InterpolateMode::AreaMax) {
                if (acc < v) {
                    acc = v;
                }
            } else if (mode == InterpolateMode::AreaMin) {
                if (v < acc) {
                    acc = v;
                }
            } else {
                acc += v;
            }
            // Last dimension fastest.
            for (size_t k = rank; k-- > 0;) {
                const auto& w = windows[k][static_cast<size_t>(coord[k])];
                if (++box[k] < w.second) {
                    break;
                }
                box[k] = w.first;
            }
        }
        if (mode == InterpolateMode::AreaMean) {
            acc /= static_cast<float>(count);
        }
        o[i] = acc;
        for (size_t k = 0; k < rank; ++k) {
            if (++coord[k] < os[k]) {
                break;
            }
            coord[k] = 0;
        }
    }
    return out;
}

}  // namespace

namespace detail {

// Builds, for one axis, the input indices and weights behind every output position. The lists are
// the same for each line along that axis, so filter_resize_2d computes them once for columns and
// once for rows.
std::vector<std::vector<FilterTap>> filter_taps(int64_t n, uint64_t m, InterpolateMode mode, bool antialias) {
    std::vector<std::vector<FilterTap>> lists;
    if (m == 0) {
        return lists;
    }
    const double scale = static_cast<double>(n) / static_cast<double>(m);
    // When shrinking with antialiasing, the kernel is stretched by the scale so that it covers all
    // the input samples that fall into one output sample: from 8 to 2, the bilinear radius is 4
    // instead of 1.
    const double support = (scale > 1.0 && antialias) ? scale : 1.0;
    double radius = 0.0;
    switch (mode) {
        case InterpolateMode::Bilinear:
            radius = support;
            break;
        case InterpolateMode::Bicubic:
            radius = 2.0 * support;
            break;
        case InterpolateMode::Lanczos:
            radius = 3.0 * support;
            break;
        default:
            throw_tensor_error("Unsupported 2D filter interpolate mode: mode=" + mode_text(mode));
    }
    // Bilinear and bicubic weights at their natural width already add up to 1. Stretched kernels
    // and Lanczos do not in general, which would shift the brightness of flat areas.
    const bool normalise = antialias || mode == InterpolateMode::Lanczos;
    constexpr double kPi = 3.141592653589793;
    auto sinc = [](double u) { return std::fabs(u) < 1e-12 ? 1.0 : std::sin(kPi * u) / (kPi * u); };
    lists.resize(static_cast<size_t>(m));
    for (uint64_t i = 0; i < m; ++i) {
        auto& taps = lists[static_cast<size_t>(i)];
        // Centre of output i in input coordinates. From 4 to 2 with antialiased bilinear, f is 0.5
        // for i = 0 and the radius is 2, so j runs from -1 to 2 with weights 0.25, 0.75, 0.75,
        // 0.25. They sum to 2 and become 0.125, 0.375, 0.375, 0.125.
        const double f = std::fma(static_cast<double>(i) + 0.5, scale, -0.5);
        const int64_t lo = static_cast<int64_t>(std::ceil(f - radius));
        const int64_t hi = static_cast<int64_t>(std::floor(f + radius));
        double sum = 0.0;
        for (int64_t j = lo; j <= hi; ++j) {
            const double t = std::fabs((f - static_cast<double>(j)) / support);
            double w = 0.0;
            if (mode == InterpolateMode::Bilinear) {
                w = t < 1.0 ? 1.0 - t : 0.0;
            } else if (mode == InterpolateMode::Bicubic) {
                // Cubic convolution with a = -0.75.
                if (t <= 1.0) {
                    // This polynomial and the one for the outer part meet at 0 for t = 1, and the
                    // outer one returns to 0 at t = 2, so the kernel has no jumps.
                    w = std::fma(t * std::fma(t, 1.25, -2.25), t, 1.0);
                } else if (t < 2.0) {
                    w = std::fma(std::fma(std::fma(-0.75, t, 3.75), t, -6.0), t, 3.0);
                }
            } else if (t < 3.0) {
                w = sinc(t) * sinc(t / 3.0);
            }
            if (w == 0.0) {
                continue;
            }
            // Samples beyond the edge repeat the border sample. Their taps are kept apart even
            // when the index is the same, as in the example above, where index 0 gets 0.125 and
            // 0.375; the weights simply add up in the resize.
            taps.emplace_back(clamp_index(j, n), w);
            sum += w;
        }
        if (normalise && std::fabs(sum) > 1e-12) {
            for (auto& tap : taps) {
                tap.second /= sum;
            }
        }
        if (taps.empty()) {
            taps.emplace_back(clamp_index(static_cast<int64_t>(std::floor(f + 0.5)), n), 1.0);
        }
    }
    return lists;
}

Tensor<float> filter_resize_2d(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                               InterpolateMode mode, bool antialias) {
    const Shape& in_shape = input.shape();
    if (in_shape.size() < 2) {
        throw_tensor_error("2D filter interpolate requires rank >= 2: " + shapes_text(in_shape, output_shape));
    }
    // output_shape is indexed with the input's rank, so both must have equal rank on entry;
    // interpolate checks that before calling.
    for (size_t k = 2; k < in_shape.size(); ++k) {
        if (in_shape[k] != output_shape[k]) {
            throw_tensor_error("2D filter interpolate only supports resizing dimensions 0 and 1: " +
                               shapes_text(in_shape, output_shape));
        }
    }
    const auto cols = filter_taps(in_shape[0], static_cast<uint64_t>(output_shape[0]), mode, antialias);
    const auto rows = filter_taps(in_shape[1], static_cast<uint64_t>(output_shape[1]), mode, antialias);
    Tensor<float> out(output_shape);
    const int64_t in_plane = in_shape[0] * in_shape[1];
    const int64_t out_w = output_shape[0];
    const int64_t out_h = output_shape[1];
    // Dimensions from 2 upwards are treated as one run of planes. The division needs the first two
    // dimensions to be non-empty, which interpolate has checked as well.
    const int64_t planes = input.numel() / in_plane;
    const float* x = input.data();
    float* o = out.data();
    for (int64_t p = 0; p < planes; ++p) {
        const float* plane = x + p * in_plane;
        float* dst = o + p * out_w * out_h;
        for (int64_t y = 0; y < out_h; ++y) {
            const auto& row_taps = rows[static_cast<size_t>(y)];
            for (int64_t xo = 0; xo < out_w; ++xo) {
                const auto& col_taps = cols[static_cast<size_t>(xo)];
                // The sum is kept in double and rounded to float once, when stored, which limits
                // the error over many taps.
                double acc = 0.0;
                for (const auto& [iy, wy] : row_taps) {
                    const float* line = plane + iy * in_shape[0];
                    for (const auto& [ix, wx] : col_taps) {
                        acc = std::fma(wx * static_cast<double>(line[ix]), wy, acc);
                    }
                }
                dst[y * out_w + xo] = static_cast<float>(acc);
            }
        }
    }
    return out;
}

}  // namespace detail

Tensor<float> interpolate(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                          bool align_corners, bool antialias) {
    // The conversion to unsigned turns a negative mode into a large number, so one comparison
    // covers both ends.
    if (static_cast<unsigned>(mode) > 7u) {
        throw_tensor_error("Unsupported interpolate mode: mode=" + mode_text(mode));
    }
    const bool filter_mode =
        mode == InterpolateMode::Bilinear || mode == InterpolateMode::Bicubic || mode == InterpolateMode::Lanczos;
    if (antialias && !filter_mode) {
        throw_tensor_error("Tensor interpolate antialias requires a 2D filter mode: mode=" + mode_text(mode));
    }
    const Shape& in_shape = input.shape();
    if (align_corners) {
        throw_tensor_error("align_corners is not supported for tensor interpolate: " +
                           shapes_text(in_shape, output_shape));
    }
    // An unchanged shape returns before the extent checks, so an empty tensor passes through when
    // asked for its own shape. The mode and flag checks above still apply.
    if (output_shape == in_shape) {
        return input;
    }
    if (output_shape.size() != in_shape.size()) {
        throw_tensor_error("Tensor interpolate requires matching rank: input_dim=" + std::to_string(in_shape.size()) +
                           ", output_dim=" + std::to_string(output_shape.size()) + ", " +
                           shapes_text(in_shape, output_shape));
    }
    for (size_t k = 0; k < in_shape.size(); ++k) {
        if (output_shape[k] < 1) {
            throw_tensor_error("Tensor interpolate output shape must be positive: " +
                               shapes_text(in_shape, output_shape));
        }
        if (in_shape[k] < 1) {
            throw_tensor_error("Tensor interpolate input shape must be positive: " +
                               shapes_text(in_shape, output_shape));
        }
    }
    if (filter_mode) {
        return detail::filter_resize_2d(input, output_shape, mode, antialias);
    }
    // Boxes are used as soon as one dimension shrinks. With none shrinking, the index lookup takes
    // over, and the two differ: from 2 to 3 the lookup gives samples 0, 0, 1, while the middle box
    // would span both.
    if (mode == InterpolateMode::AreaMax || mode == InterpolateMode::AreaMin || mode == InterpolateMode::AreaMean) {
        for (size_t k = 0; k < in_shape.size(); ++k) {
            if (output_shape[k] < in_shape[k]) {
                return window_resize(input, std::move(output_shape), mode);
            }
        }
    }
    return index_map_resize(input, std::move(output_shape), mode);
}

// Pools dimensions 0 and 1 of each plane. The maximum over a rectangle equals the maximum of its
// row maxima, so one pass along the rows fills scratch and a second goes down its columns, instead
// of visiting the whole rectangle for each output.
Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size,
                          const std::vector<int64_t>& stride, const std::vector<int64_t>& padding) {
    const Shape& in_shape = input.shape();
    if (in_shape.size() < 2) {
        throw_tensor_error("Tensor max_pool_2d requires input_dim >= 2: input_dim=" + std::to_string(in_shape.size()) +
                           ", input_shape=" + shape_to_string(in_shape));
    }
    if (kernel_size.size() != 2 || stride.size() != 2 || padding.size() != 2) {
        throw_tensor_error("Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    }
    for (size_t k = 0; k < 2; ++k) {
        if (kernel_size[k] < 1) {
            throw_tensor_error("Tensor max_pool_2d kernel_size must be positive: kernel_size=" +
                               shape_to_string(kernel_size));
        }
        if (stride[k] < 1) {
            throw_tensor_error("Tensor max_pool_2d stride must be positive: stride=" + shape_to_string(stride));
        }
        if (padding[k] < 0) {
            throw_tensor_error("Tensor max_pool_2d padding must be non-negative: padding=" + shape_to_string(padding));
        }
    }
    int64_t q[2];
    int64_t out_ext[2];
    for (size_t k = 0; k < 2; ++k) {
        // Caller-supplied settings: keep the arithmetic in 128 bits so no value overflows.
        const __int128 num =
            static_cast<__int128>(in_shape[k]) + 2 * static_cast<__int128>(padding[k]) - kernel_size[k];
        // Number of whole strides that fit after the first window. Width 5 with kernel 3, stride 2
        // and padding 1 gives (5 + 2 - 3) / 2 = 2, hence 3 outputs. The test below excludes the
        // largest int64 so that adding 1 cannot overflow.
        const __int128 qk = num / stride[k];
        if (qk >= std::numeric_limits<int64_t>::max()) {
            throw_tensor_error("max_pool_2d results in invalid output dimensions: too large");
        }
        q[k] = static_cast<int64_t>(qk);
        out_ext[k] = q[k] + 1;
    }
    if (q[0] < 0 || q[1] < 0) {
        throw_tensor_error("max_pool_2d results in invalid output dimensions: " + std::to_string(out_ext[0]) + "x" +
                           std::to_string(out_ext[1]));
    }
    Shape out_shape = in_shape;
    out_shape[0] = out_ext[0];
    out_shape[1] = out_ext[1];
    // The output must be allocatable; a padding far beyond the input would otherwise ask for it.
    Tensor<float> out(std::move(out_shape));
    const int64_t w = in_shape[0];
    const int64_t h = in_shape[1];
    const int64_t ow = out_ext[0];
    const int64_t oh = out_ext[1];
    const int64_t in_plane = w * h;
    const int64_t planes = in_plane == 0 ? 0 : input.numel() / in_plane;
    std::vector<float> scratch(static_cast<size_t>(ow * h));
    std::vector<char> col_empty(static_cast<size_t>(ow));
    for (int64_t x = 0; x < ow; ++x) {
        const int64_t b = x * stride[0] - padding[0];
        // Marks columns whose window lies wholly in the padding. With width 4, kernel 2, stride 2
        // and padding 2, the windows start at -2, 0, 2 and 4, and the first and last hold no
        // input.
        col_empty[static_cast<size_t>(x)] = std::max(b, int64_t{0}) >= std::min(b + kernel_size[0], w);
    }
    for (int64_t p = 0; p < planes; ++p) {
        const float* src = input.data() + p * in_plane;
        float* dst = out.data() + p * ow * oh;
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < ow; ++x) {
                const int64_t b = x * stride[0] - padding[0];
                // Windows are clipped to the input, so padding takes no part in the maximum and an
                // all-negative window keeps its negative result.
                const int64_t lo = std::max(b, int64_t{0});
                const int64_t hi = std::min(b + kernel_size[0], w);
                float m = kLowestFloat;
                for (int64_t i = lo; i < hi; ++i) {
                    if (m < src[y * w + i]) {
                        m = src[y * w + i];
                    }
                }
                scratch[static_cast<size_t>(y * ow + x)] = m;
            }
        }
        for (int64_t y = 0; y < oh; ++y) {
            const int64_t b = y * stride[1] - padding[1];
            const int64_t lo = std::max(b, int64_t{0});
            const int64_t hi = std::min(b + kernel_size[1], h);
            for (int64_t x = 0; x < ow; ++x) {
                float m = kLowestFloat;
                for (int64_t r = lo; r < hi; ++r) {
                    const float v = scratch[static_cast<size_t>(r * ow + x)];
                    if (m < v) {
                        m = v;
                    }
                }
                // Windows without input give 0, where the running maximum would leave
                // kLowestFloat. Either direction being empty is enough.
                dst[y * ow + x] = (lo >= hi || col_empty[static_cast<size_t>(x)]) ? 0.0f : m;
            }
        }
    }
    return out;
}

}  // namespace ops

Tensor<float> randn(std::vector<int64_t> shape, const std::shared_ptr<RNG>& rng) {
    if (!rng) {
        throw_tensor_error("Tensor randn requires a valid RNG");
    }
    const int64_t n = shape_numel(shape);
    // The generator takes a 32-bit count; refuse before drawing rather than draw a truncated count.
    if (n > static_cast<int64_t>(UINT32_MAX)) {
        throw_tensor_error("Tensor randn element count exceeds the generator's 32-bit count: shape=" +
                           shape_to_string(shape));
    }
    // The cast keeps the full count thanks to the check above, so the number of values requested
    // matches the shape handed to the constructor.
    std::vector<float> values = rng->randn(static_cast<uint32_t>(n));
    return Tensor<float>(std::move(shape), std::move(values));
}

Tensor<float> randn_same_shape(const Tensor<float>& tensor, const std::shared_ptr<RNG>& rng) {
    return randn(tensor.shape(), rng);
}

}  // namespace tavrin
