#include "runtime/preprocessing.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_image.h"
#include "ggml.h"

using tavrin::Shape;
using tavrin::Tensor;

namespace {

// exp(-(dx^2 + dy^2) / (2 sigma^2)) / (2 pi sigma^2), sigma = 1.4; not rescaled to sum to 1.
const Tensor<float>& gaussian_kernel() {
    static const Tensor<float> kernel(Shape{5, 5, 1, 1},
                                      {0.010549911f, 0.022678638f, 0.029268902f, 0.022678638f, 0.010549911f,  //
                                       0.022678638f, 0.04875119f,  0.06291796f,  0.04875119f,  0.022678638f,  //
                                       0.029268902f, 0.06291796f,  0.0812015f,   0.06291796f,  0.029268902f,  //
                                       0.022678638f, 0.04875119f,  0.06291796f,  0.04875119f,  0.022678638f,  //
                                       0.010549911f, 0.022678638f, 0.029268902f, 0.022678638f, 0.010549911f});
    return kernel;
}

// Sobel kernels [3, 3, 1, 1], row by row. With convolve_2d's correlation gx is the brightness
// increase towards larger x and gy is positive where the row above (smaller y) is brighter.
const Tensor<float>& sobel_x() {
    static const Tensor<float> kernel(Shape{3, 3, 1, 1}, {-1, 0, 1, -2, 0, 2, -1, 0, 1});
    return kernel;
}
const Tensor<float>& sobel_y() {
    static const Tensor<float> kernel(Shape{3, 3, 1, 1}, {1, 2, 1, 0, 0, 0, -1, -2, -1});
    return kernel;
}
// The magnitudes of the kernels' taps: correlating with them sums |tap * value| per pixel.
const Tensor<float>& sobel_x_magnitude() {
    static const Tensor<float> kernel(Shape{3, 3, 1, 1}, {1, 0, 1, 2, 0, 2, 1, 0, 1});
    return kernel;
}
const Tensor<float>& sobel_y_magnitude() {
    static const Tensor<float> kernel(Shape{3, 3, 1, 1}, {1, 2, 1, 0, 0, 0, 1, 2, 1});
    return kernel;
}

// A gradient of a flat neighbourhood is 0 in exact arithmetic, but the six rounded steps of the
// correlation can leave a residue of a few units in the last place of the sum of |tap * value|.
// Thresholds are relative to the strongest surviving gradient, so in an image without real edges
// that residue would become edges. A gradient within this bound of zero, which rounding alone can
// produce, is set to exactly 0; every larger gradient keeps the correlation's value.
void snap_rounding_residue(Tensor<float>& gradient, const Tensor<float>& magnitude_sum) {
    constexpr float kBound = 8.0f * std::numeric_limits<float>::epsilon();
    float* g = gradient.data();
    const float* m = magnitude_sum.data();
    for (int64_t i = 0; i < gradient.numel(); ++i) {
        if (std::fabs(g[i]) <= kBound * m[i]) {
            g[i] = 0.0f;
        }
    }
}

// Largest element, NaN ignored; -inf when there is none.
float max_ignoring_nan(const Tensor<float>& t) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : t.values()) {
        if (v > m) {
            m = v;
        }
    }
    return m;
}

}  // namespace

Tensor<float> convolve_2d(const Tensor<float>& input, const Tensor<float>& kernel, int padding) {
    GGML_ASSERT(input.dim() == 4);
    GGML_ASSERT(kernel.dim() == 4);
    GGML_ASSERT(input.shape()[3] == 1);
    GGML_ASSERT(kernel.shape()[2] == 1);
    GGML_ASSERT(kernel.shape()[3] == 1);
    Tensor<float> out(input.shape());
    if (input.empty() || kernel.empty()) {
        return out;
    }
    const int64_t w = input.shape()[0];
    const int64_t h = input.shape()[1];
    const int64_t channels = input.shape()[2];
    const int64_t kw = kernel.shape()[0];
    const int64_t kh = kernel.shape()[1];
    const float* in = input.data();
    const float* k = kernel.data();
    float* o = out.data();
    for (int64_t c = 0; c < channels; ++c) {
        const float* plane = in + c * w * h;
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                float acc = 0.0f;
                for (int64_t l = 0; l < kh; ++l) {
                    const int64_t iy = y - padding + l;
                    if (iy < 0 || iy >= h) {
                        continue;
                    }
                    for (int64_t m = 0; m < kw; ++m) {
                        const int64_t ix = x - padding + m;
                        if (ix < 0 || ix >= w) {
                            continue;
                        }
                        acc = std::fma(plane[iy * w + ix], k[l * kw + m], acc);
                    }
                }
                o[(c * h + y) * w + x] = acc;
            }
        }
    }
    return out;
}

extern "C" bool preprocess_canny(tavrin_image_t image, float high_threshold, float low_threshold, float weak,
                                 float strong, bool inverse) {
    size_t bytes = 0;
    if (!tavrin_image_byte_count(image.width, image.height, image.channel, static_cast<size_t>(PTRDIFF_MAX), &bytes)) {
        LOG_ERROR("canny: image of %ux%ux%u is too large", image.width, image.height, image.channel);
        return false;
    }
    if (image.channel < 1) {
        LOG_ERROR("canny: image has no channels");
        return false;
    }
    if (bytes > 0 && image.data == nullptr) {
        LOG_ERROR("canny: image has no pixel data");
        return false;
    }
    if (bytes == 0) {
        return true;  // no pixels to rewrite
    }
    Tensor<float> rgb;
    if (!tavrin::run_guarded("canny", [&] {
            rgb = tavrin_image_to_tensor(image, -1, -1, true);
            return true;
        })) {
        return false;
    }
    const int64_t w = image.width;
    const int64_t h = image.height;
    const int64_t channels = image.channel;
    const int64_t plane = w * h;

    Tensor<float> gray(Shape{w, h, 1, 1});
    if (channels >= 3) {
        const float* r = rgb.data();
        const float* g = r + plane;
        const float* b = g + plane;
        for (int64_t i = 0; i < plane; ++i) {
            gray.data()[i] = std::fma(b[i], 0.114f, std::fma(r[i], 0.2989f, g[i] * 0.587f));
        }
    } else {
        std::copy(rgb.data(), rgb.data() + plane, gray.data());
    }

    // The blurred plane is never negative (the image and the Gaussian weights are not), so
    // correlating it with the taps' magnitudes gives the sum of |tap * value|.
    const Tensor<float> blurred = convolve_2d(gray, gaussian_kernel(), 2);
    Tensor<float> gx = convolve_2d(blurred, sobel_x(), 1);
    Tensor<float> gy = convolve_2d(blurred, sobel_y(), 1);
    snap_rounding_residue(gx, convolve_2d(blurred, sobel_x_magnitude(), 1));
    snap_rounding_residue(gy, convolve_2d(blurred, sobel_y_magnitude(), 1));

    Tensor<float> G(gx.shape());
    Tensor<float> D(gx.shape());
    for (int64_t i = 0; i < plane; ++i) {
        const float x = gx.data()[i];
        const float y = gy.data()[i];
        G.data()[i] = std::sqrt(std::fma(x, x, y * y));
        D.data()[i] = std::atan2(y, x);
    }
    const float peak = max_ignoring_nan(G);
    if (std::isfinite(peak) && peak != 0.0f) {
        G *= 1.0f / peak;
    }

    // Non-maximum suppression: keep a pixel only when it is at least as strong as both neighbours
    // along its gradient direction.
    Tensor<float> Z(G.shape());
    auto at = [&](int64_t x, int64_t y) { return G.data()[y * w + x]; };
    if (h > 2 && w > 2) {
        for (int64_t y = 1; y < h - 1; ++y) {
            for (int64_t x = 1; x < w - 1; ++x) {
                float a = D.data()[y * w + x] * 180.0f / 3.1415927f;
                if (a < 0.0f) {
                    a += 180.0f;
                }
                float p = 1.0f;
                float q = 1.0f;
                if ((a >= 0.0f && a < 22.5f) || (a >= 157.5f && a <= 180.0f)) {
                    p = at(x + 1, y);  // gradient along x
                    q = at(x - 1, y);
                } else if (a >= 22.5f && a < 67.5f) {
                    p = at(x + 1, y - 1);  // right and up
                    q = at(x - 1, y + 1);
                } else if (a >= 67.5f && a < 112.5f) {
                    p = at(x, y - 1);  // gradient along y
                    q = at(x, y + 1);
                } else if (a >= 112.5f && a < 157.5f) {
                    p = at(x - 1, y - 1);  // left and up
                    q = at(x + 1, y + 1);
                }
                const float v = at(x, y);
                Z.data()[y * w + x] = (v >= p && v >= q) ? v : 0.0f;
            }
        }
    }

    // Double threshold. Zero is never an edge: an image without any gradient has none.
    const float high_limit = high_threshold * max_ignoring_nan(Z);
    const float low_limit = low_threshold * high_limit;
    for (float& v : Z.values()) {
        if (v > 0.0f && v >= high_limit) {
            v = strong;
        } else if (v > 0.0f && v >= low_limit) {
            v = weak;
        }
    }

    // Border: three rows and columns at the low edges, two at the high edges. (The zero padding
    // makes gradients near every edge, but they fall towards the image's inside, so suppression
    // along the gradient already removes them from a uniform image.)
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            if (y < 3 || y >= h - 2 || x < 3 || x >= w - 2) {
                Z.data()[y * w + x] = 0.0f;
            }
        }
    }

    // One in-place hysteresis pass over six neighbours.
    if (h >= 3 && w >= 3) {
        float* z = Z.data();
        for (int64_t y = 1; y < h - 1; ++y) {
            for (int64_t x = 1; x < w - 1; ++x) {
                float& v = z[y * w + x];
                if (v != weak) {
                    continue;
                }
                const bool linked = z[(y - 1) * w + x + 1] == strong || z[y * w + x + 1] == strong ||
                                    z[(y - 1) * w + x] == strong || z[(y + 1) * w + x] == strong ||
                                    z[(y - 1) * w + x - 1] == strong || z[y * w + x - 1] == strong;
                v = linked ? strong : 0.0f;
            }
        }
    }

    const int64_t colour_channels = (channels == 2 || channels == 4) ? channels - 1 : channels;
    for (int64_t i = 0; i < plane; ++i) {
        const float e = inverse ? 1.0f - Z.data()[i] : Z.data()[i];
        for (int64_t k = 0; k < colour_channels; ++k) {
            rgb.data()[k * plane + i] = e;
        }
    }
    GGML_ASSERT(rgb.dim() == 4);
    GGML_ASSERT(rgb.shape()[3] == 1);
    tensor_frame_to_image_data(rgb, 0, image.data);
    return true;
}
