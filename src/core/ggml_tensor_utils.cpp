/*
 * Host-side helpers around ggml tensors: printing, arithmetic, joining, image and mask conversion,
 * timestep embeddings, random fill and loading from disk. Single elements are reached through byte
 * offsets built from the strides, and reads go through the backend when the tensor has a buffer.
 * The in-place arithmetic walks the data pointer as packed floats instead, so it needs contiguous
 * F32 host memory. The embedding variants share one computation and differ in where the result
 * lands. Both file loaders use the same opening and header helpers and compare the declared sizes
 * with the real file before they create a tensor.
 */
#include "core/ggml_tensor_utils.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"
#include "ggml-backend.h"

namespace {

// Uses the byte strides rather than the extents, so permuted and padded views resolve correctly.
// For a packed F32 tensor of shape (4, 3) the strides are 4 and 16, and element (2, 1) lies at 2 *
// 4 + 1 * 16 = 24.
size_t element_offset(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<size_t>(i0) * t->nb[0] + static_cast<size_t>(i1) * t->nb[1] +
           static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3];
}

// Reads `size` bytes at `offset`, from the backend buffer when the tensor has one.
void read_bytes(const ggml_tensor* t, size_t offset, void* dst, size_t size) {
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, dst, offset, size);
    } else {
        std::memcpy(dst, static_cast<const char*>(t->data) + offset, size);
    }
}

// The assertion wants neighbours on axis 0 to be exactly one float apart, which refuses half
// floats, quantised types and views whose first axis was permuted away.
float get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    float v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return v;
}

int get_i32(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    GGML_ASSERT(tensor->nb[0] == sizeof(int));
    int v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return v;
}

float get_f16(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
    ggml_fp16_t v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return ggml_fp16_to_fp32(v);
}

// Unlike get_f32, this writes straight through the data pointer, so the tensor must have host
// memory.
void set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    std::memcpy(static_cast<char*>(tensor->data) + element_offset(tensor, i0, i1, i2, i3), &value, sizeof(value));
}

float* host_f32(ggml_tensor* t) {
    return static_cast<float*>(t->data);
}

// One element at flat index i, converted to the tensor's type, to host or backend memory.
void set_f32_1d(ggml_tensor* tensor, int64_t i, float value) {
    size_t offset = 0;
    // A contiguous tensor needs one multiplication; otherwise the flat index is split into four
    // coordinates first, because gaps or permuted axes make the flat position differ from the
    // memory position.
    if (ggml_is_contiguous(tensor)) {
        offset = static_cast<size_t>(i) * tensor->nb[0];
    } else {
        int64_t i0, i1, i2, i3;
        ggml_unravel_index(tensor, i, &i0, &i1, &i2, &i3);
        offset = element_offset(tensor, i0, i1, i2, i3);
    }
    union {
        float f32;
        ggml_fp16_t f16;
        ggml_bf16_t bf16;
        int8_t i8;
        int16_t i16;
        int32_t i32;
    } v;
    size_t size = 0;
    switch (tensor->type) {
        case GGML_TYPE_F32:
            v.f32 = value, size = 4;
            break;
        case GGML_TYPE_F16:
            v.f16 = ggml_fp32_to_fp16(value), size = 2;
            break;
        case GGML_TYPE_BF16:
            v.bf16 = ggml_fp32_to_bf16(value), size = 2;
            break;
        case GGML_TYPE_I8:
            // The value goes through int32 first because converting a float directly to a narrower
            // integer that cannot hold it is undefined. The fraction is dropped, then the high
            // bits: 300.7 becomes 300 and is stored as 44.
            v.i8 = static_cast<int8_t>(static_cast<int32_t>(value)), size = 1;
            break;
        case GGML_TYPE_I16:
            v.i16 = static_cast<int16_t>(static_cast<int32_t>(value)), size = 2;
            break;
        case GGML_TYPE_I32:
            v.i32 = static_cast<int32_t>(value), size = 4;
            break;
        default:
            // Quantised types end here, since one of their elements cannot be written without
            // encoding its whole block again.
            GGML_ABORT("fatal error");
    }
    // A view borrows the memory of its source, so the source's buffer decides whether a plain copy
    // can reach the bytes or the backend has to transfer them.
    const ggml_tensor* owner = tensor->view_src != nullptr ? tensor->view_src : tensor;
    if (tensor->data != nullptr && (owner->buffer == nullptr || ggml_backend_buffer_is_host(owner->buffer))) {
        std::memcpy(static_cast<char*>(tensor->data) + offset, &v, size);
    } else {
        ggml_backend_tensor_set(tensor, &v, offset, size);
    }
}

// value * 255 truncated, kept inside 0..255 (NaN gives 0) so out-of-range pixels never wrap.
uint8_t scaled_byte(float value) {
    const float x = value * 255.0f;
    // The test is negated so that NaN, which fails every comparison, takes this branch as well. In
    // range the fraction is dropped: 0.5 gives 127.5 and returns 127.
    if (!(x > 0.0f)) {
        return 0;
    }
    // Converting a float too large for uint8_t is undefined, so the upper bound has to be applied
    // before the cast.
    if (x >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(x);
}

}  // namespace

void print_ggml_tensor(ggml_tensor* t, bool shape_only, const char* mark) {
    std::printf("%s (%s): shape(%zu, %zu, %zu, %zu)\n", mark, ggml_type_name(t->type), static_cast<size_t>(t->ne[0]),
                static_cast<size_t>(t->ne[1]), static_cast<size_t>(t->ne[2]), static_cast<size_t>(t->ne[3]));
    std::fflush(stdout);
    if (shape_only) {
        return;
    }
    // Keeps the first three and last three indices of an axis: with n = 10 these are 0, 1, 2, 7, 8
    // and 9, and an axis of six or fewer is shown whole. The rule applies to the four axes
    // separately, which limits the output to 6^4 = 1296 elements.
    auto shown = [](int64_t i, int64_t n) { return i < 3 || i + 3 >= n; };
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        if (!shown(i3, t->ne[3])) {
            continue;
        }
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            if (!shown(i2, t->ne[2])) {
                continue;
            }
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                if (!shown(i1, t->ne[1])) {
                    continue;
                }
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    if (!shown(i0, t->ne[0])) {
                        continue;
                    }
                    const int a = static_cast<int>(i3), b = static_cast<int>(i2), c = static_cast<int>(i1),
                              d = static_cast<int>(i0);
                    if (t->type == GGML_TYPE_F32) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d, get_f32(t, i0, i1, i2, i3));
                    } else if (t->type == GGML_TYPE_F16) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d, get_f16(t, i0, i1, i2, i3));
                    } else if (t->type == GGML_TYPE_I32) {
                        std::printf("  [%d, %d, %d, %d] = %d\n", a, b, c, d, get_i32(t, i0, i1, i2, i3));
                    } else {
                        // Types other than F32, F16 and I32 get the shape line only.
                        continue;
                    }
                    std::fflush(stdout);
                }
            }
        }
    }
}

// Axis 0 runs fastest, so the calls follow ggml's flat element order. ggml_ext_tensor_diff depends
// on that order to keep its flat counter in step with the coordinates it receives.
void ggml_ext_tensor_iter(ggml_tensor* t,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& fn) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    fn(t, i0, i1, i2, i3);
                }
            }
        }
    }
}

// Passes only the flat index; a callback on a non-contiguous tensor has to unravel it, as
// set_f32_1d does.
void ggml_ext_tensor_iter(ggml_tensor* t, const std::function<void(ggml_tensor*, int64_t)>& fn) {
    const int64_t n = ggml_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        fn(t, i);
    }
}

void ggml_ext_tensor_diff(ggml_tensor* a, ggml_tensor* b, float gap) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    // b is addressed through its own shape, so tensors of equal count but different shape are
    // compared element by element without reading outside b.
    int64_t flat = 0;
    ggml_ext_tensor_iter(a, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int64_t j0, j1, j2, j3;
        ggml_unravel_index(b, flat++, &j0, &j1, &j2, &j3);
        const float va = get_f32(a, i0, i1, i2, i3);
        const float vb = get_f32(b, j0, j1, j2, j3);
        // A difference exactly equal to gap is accepted, and a NaN on either side is not reported
        // because the comparison is then false. The message gives the coordinates of a, outermost
        // axis first.
        if (std::fabs(va - vb) > gap) {
            LOG_WARN("[%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "] %f %f", i3, i2, i1, i0, va, vb);
        }
    });
}

float ggml_ext_tensor_mean(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    const float count = static_cast<float>(n);
    const float* x = host_f32(t);
    float mean = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        // Dividing before adding keeps the running sum near the size of the mean, so large tensors
        // do not push it out of float range. An empty tensor never gets here and yields 0.
        mean += x[i] / count;
    }
    return mean;
}

// Pairs elements by flat position, so the shapes may differ as long as the counts match; nothing
// is broadcast.
void ggml_ext_tensor_add_inplace(ggml_tensor* a, ggml_tensor* b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    const int64_t n = ggml_nelements(a);
    float* x = host_f32(a);
    const float* y = host_f32(b);
    for (int64_t i = 0; i < n; ++i) {
        x[i] += y[i];
    }
}

void ggml_ext_tensor_scale_inplace(ggml_tensor* t, float s) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        x[i] *= s;
    }
}

void ggml_ext_tensor_clamp_inplace(ggml_tensor* t, float min, float max) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        // NaN fails both comparisons and passes through unchanged.
        x[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
    }
}

// Maps [0, 1] onto [-1, 1]: 0 becomes -1, 0.5 becomes 0 and 1 stays 1. Values outside the range
// are not clamped.
void scale_to_minus1_1(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::fma(x[i], 2.0f, -1.0f);
    }
}

// Inverse of scale_to_minus1_1: -1 becomes 0 and 0 becomes 0.5. It does not clamp either, so the
// image conversion does its own limiting.
void scale_from_minus1_1(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        x[i] = (x[i] + 1.0f) * 0.5f;
    }
}

// Builds a new tensor in ctx by copying element by element; the extents must agree on the axes
// other than dim. Elements travel through get_f32 and set_f32, so both inputs need a four-byte
// element stride, and ctx must allocate data.
ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (d != dim) {
            GGML_ASSERT(a->ne[d] == b->ne[d]);
        }
        ne[d] = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    }
    ggml_tensor* out = ggml_new_tensor_4d(ctx, a->type, ne[0], ne[1], ne[2], ne[3]);
    GGML_ASSERT(out->data != nullptr);
    ggml_ext_tensor_iter(out, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const int64_t idx[4] = {i0, i1, i2, i3};
        float v;
        // The other extents are equal, so only the index on dim can fail this test. With extents 2
        // and 3 on dim, output index 1 comes from a, and output index 3 comes from b at 3 - 2 = 1.
        if (i0 < a->ne[0] && i1 < a->ne[1] && i2 < a->ne[2] && i3 < a->ne[3]) {
            v = get_f32(a, i0, i1, i2, i3);
        } else {
            int64_t j[4] = {idx[0], idx[1], idx[2], idx[3]};
            j[dim] -= a->ne[dim];
            v = get_f32(b, j[0], j[1], j[2], j[3]);
        }
        set_f32(out, v, i0, i1, i2, i3);
    });
    return out;
}

// Turns planar floats, one plane per channel, into interleaved bytes, reading only index 0 of the
// last axis. A buffer passed in must hold width * height * channels bytes; with null one is
// allocated by malloc, and the caller has to free it.
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, uint8_t* image_data) {
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    const int64_t width = input->ne[0];
    const int64_t height = input->ne[1];
    const int64_t channels = input->ne[2];
    if (image_data == nullptr) {
        size_t bytes = 0;
        GGML_ASSERT(
            !__builtin_mul_overflow(static_cast<size_t>(width * height), static_cast<size_t>(channels), &bytes));
        // malloc(0) may return null, which the next assertion would take for a failed allocation,
        // so an empty image asks for one byte.
        image_data = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
        GGML_ASSERT(image_data != nullptr);
    }
    for (int64_t iy = 0; iy < height; ++iy) {
        for (int64_t ix = 0; ix < width; ++ix) {
            for (int64_t k = 0; k < channels; ++k) {
                // With width 4 and 3 channels, channel 1 of pixel (2, 1) lands at 1 * 12 + 2 * 3 +
                // 1 = 19.
                image_data[iy * width * channels + ix * channels + k] = scaled_byte(get_f32(input, ix, iy, k));
            }
        }
    }
    return image_data;
}

// Extracts one picture from a batch or one frame from a video. Video tensors are ordered width,
// height, frame, channel; the others width, height, channel, batch. That is why the range of idx
// and the argument order of the read below both depend on the flag. The caller frees the result.
uint8_t* ggml_tensor_to_tavrin_image(ggml_tensor* input, int idx, bool video) {
    const int64_t channels = video ? input->ne[3] : input->ne[2];
    GGML_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    GGML_ASSERT(idx >= 0 && idx < (video ? input->ne[2] : input->ne[3]));
    const int64_t width = input->ne[0];
    const int64_t height = input->ne[1];
    uint8_t* image_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width * height * 3) + 1));
    GGML_ASSERT(image_data != nullptr);
    for (int64_t iy = 0; iy < height; ++iy) {
        for (int64_t ix = 0; ix < width; ++ix) {
            for (int64_t k = 0; k < 3; ++k) {
                const float v = video ? get_f32(input, ix, iy, idx, k) : get_f32(input, ix, iy, k, idx);
                image_data[iy * width * 3 + ix * 3 + k] = scaled_byte(v);
            }
        }
    }
    return image_data;
}

// The reverse of the image export: interleaved samples go into channel planes. The tensor must
// already match the image's size and hold a single picture. With scale a sample of 51 becomes 0.2;
// without it the numbers are stored as they are.
void tavrin_image_to_ggml_tensor(tavrin_image_t image, ggml_tensor* tensor, bool scale) {
    GGML_ASSERT(image.width == tensor->ne[0]);
    GGML_ASSERT(image.height == tensor->ne[1]);
    GGML_ASSERT(image.channel == tensor->ne[2]);
    GGML_ASSERT(1 == tensor->ne[3]);
    GGML_ASSERT(tensor->type == GGML_TYPE_F32);
    const int64_t w = image.width;
    const int64_t c = image.channel;
    ggml_ext_tensor_iter(tensor, [&](ggml_tensor* t, int64_t ix, int64_t iy, int64_t k, int64_t) {
        const float v = static_cast<float>(image.data[iy * w * c + ix * c + k]);
        set_f32(t, scale ? v / 255.0f : v, ix, iy, k, 0);
    });
}

void ggml_ext_tensor_apply_mask(ggml_tensor* image, ggml_tensor* mask, ggml_tensor* output, float masked_value) {
    GGML_ASSERT(output->type == GGML_TYPE_F32);
    const int64_t width = output->ne[0];
    const int64_t height = output->ne[1];
    const int64_t channels = output->ne[2];
    if (width < 1 || height < 1) {
        return;
    }
    // The mask may have another resolution and is sampled by truncating the scaled coordinate. For
    // a mask 64 wide and an output 512 wide the factor is 0.125, so column 20 gives 2.5 and reads
    // mask column 2.
    const float rescale_x = static_cast<float>(mask->ne[0]) / static_cast<float>(width);
    const float rescale_y = static_cast<float>(mask->ne[1]) / static_cast<float>(height);
    for (int64_t ix = 0; ix < width; ++ix) {
        for (int64_t iy = 0; iy < height; ++iy) {
            // The upper limit guards against float rounding pushing the product up to the extent
            // itself, one past the last column.
            const int64_t mx =
                std::min<int64_t>(static_cast<int64_t>(static_cast<float>(ix) * rescale_x), mask->ne[0] - 1);
            const int64_t my =
                std::min<int64_t>(static_cast<int64_t>(static_cast<float>(iy) * rescale_y), mask->ne[1] - 1);
            // The caller's mask stays as it was: the rounded value is used here only.
            const float m = std::round(get_f32(mask, mx, my));
            for (int64_t k = 0; k < channels; ++k) {
                // Where m is 0 this gives back v, and where m is 1 it gives masked_value. With v =
                // 0.75 and masked_value = 0.5, m = 0 computes 1 * 0.25 + 0.5 = 0.75. Each element
                // is read before the same position is written, so output may be the image itself.
                const float v = get_f32(image, ix, iy, k);
                set_f32(output, std::fma(1.0f - m, v - masked_value, masked_value), ix, iy, k);
            }
        }
    }
}

ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(v.size()));
    // The values are copied in at once, so ctx must be one that allocates tensor data.
    GGML_ASSERT(t->data != nullptr);
    if (!v.empty()) {
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
    return t;
}

ggml_tensor* vector_to_ggml_tensor_i32(ggml_context* ctx, const std::vector<int>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(v.size()));
    GGML_ASSERT(t->data != nullptr);
    if (!v.empty()) {
        std::memcpy(t->data, v.data(), v.size() * sizeof(int));
    }
    return t;
}

// Half-open range: (0, 1, 0.25) gives 0, 0.25, 0.5 and 0.75. It is empty when start is not below
// end.
std::vector<float> arange(float start, float end, float step) {
    std::vector<float> result;
    for (float value = start; value < end;) {
        result.push_back(value);
        const float next = value + step;
        // Catches a zero, negative or NaN step, and one so small that adding it rounds back to
        // value; the loop would otherwise run forever. The result then holds the values gathered
        // so far, start at least.
        if (!(next > value)) {
            break;  // the step cannot move the value on
        }
        value = next;
    }
    return result;
}

// Returns one row of dim values per timestep, packed one after another. A row holds the cosines
// and sines of the timestep at dim / 2 frequencies, one half after the other, with cos_first
// choosing which comes first.
std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period, bool cos_first,
                                      float scale) {
    if (dim < 0) {
        throw std::length_error("timestep_embedding requires dim >= 0");
    }
    const size_t n = timesteps.size();
    std::vector<float> result(n * static_cast<size_t>(dim), 0.0f);
    // With dim 0 the result is empty and with dim 1 it is all zeros; leaving here also avoids a
    // half of 0.
    if (dim <= 1) {
        return result;
    }
    const int half = dim / 2;
    std::vector<float> freq(static_cast<size_t>(half));
    const double log_period = std::log(static_cast<double>(max_period));
    for (int k = 0; k < half; ++k) {
        // Frequencies fall geometrically from 1 towards 1 / max_period without reaching it. With
        // max_period 10000 and half = 2 they are 1 and 0.01.
        freq[static_cast<size_t>(k)] = static_cast<float>(std::exp(-log_period * k / half));
    }
    for (size_t j = 0; j < n; ++j) {
        float* row = result.data() + j * static_cast<size_t>(dim);
        for (int k = 0; k < half; ++k) {
            const float a = scale * (timesteps[j] * freq[static_cast<size_t>(k)]);
            const float c = std::cos(a);
            const float s = std::sin(a);
            row[k] = cos_first ? c : s;
            // An odd dim leaves its last column at the initial zero: for dim 5, columns 0 to 3 are
            // filled and column 4 stays 0.
            row[half + k] = cos_first ? s : c;
        }
    }
    return result;
}

// Copies as many bytes as the tensor holds, so a smaller tensor takes just the leading values. The
// tensor needs host memory.
void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period) {
    const std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // Never read past the computed values, whatever the tensor's size.
    GGML_ASSERT(ggml_nbytes(embedding) <= values.size() * sizeof(float));
    std::memcpy(embedding->data, values.data(), ggml_nbytes(embedding));
}

void set_timestep_embedding(std::vector<float> timesteps, tavrin::Tensor<float>* embedding, int dim, int max_period) {
    GGML_ASSERT(embedding != nullptr);
    const int64_t n = static_cast<int64_t>(timesteps.size());
    std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // A tensor with the right element count keeps its shape and is overwritten in place; any other
    // count replaces it with a new one of shape (dim, n).
    if (embedding->numel() != static_cast<int64_t>(values.size())) {
        *embedding = tavrin::Tensor<float>(tavrin::Shape{dim, n}, std::move(values));
        return;
    }
    std::copy(values.begin(), values.end(), embedding->data());
}

ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period) {
    const int64_t n = static_cast<int64_t>(timesteps.size());
    const std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, n);
    if (t->data != nullptr) {
        std::memcpy(t->data, values.data(), ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    return t;
}

void ggml_ext_im_set_randn_f32(ggml_tensor* t, std::shared_ptr<RNG> rng) {
    const int64_t n = ggml_nelements(t);
    // The generator is asked for its count as a uint32_t, so a larger tensor would be cut short by
    // the cast.
    GGML_ASSERT(n <= static_cast<int64_t>(UINT32_MAX));
    const std::vector<float> values = rng->randn(static_cast<uint32_t>(n));
    GGML_ASSERT(static_cast<int64_t>(values.size()) >= n);
    for (int64_t i = 0; i < n; ++i) {
        // Goes through set_f32_1d so that the tensor may be of another supported type, have gaps,
        // or live in backend memory.
        set_f32_1d(t, i, values[static_cast<size_t>(i)]);
    }
}

int64_t ggml_ext_count_tensors(ggml_context* ctx) {
    int64_t count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++count;
    }
    return count;
}

namespace tavrin {
namespace {

// First occurrence of `word` at the start of name or right after a '.'.
size_t find_at_segment(const std::string& name, const std::string& word) {
    // The search resumes one character after a rejected hit. In "my_blocks.1.blocks.2" the first
    // "blocks." follows an underscore and is passed over, and the second follows a dot and is
    // returned.
    for (size_t pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + 1)) {
        if (pos == 0 || name[pos - 1] == '.') {
            return pos;
        }
    }
    return std::string::npos;
}

}  // namespace

// Returns the block number in a tensor name, or -1 when there is none. The excluded names are
// tested before the prefixes, so "down_blocks.0.transformer_blocks.1.weight" gives -1 rather than
// 1.
int layer_split_tensor_block_index(const std::string& name) {
    static const char* const kExcluded[] = {"input_blocks.", "output_blocks.", "middle_block.",
                                            "down_blocks.",  "up_blocks.",     "mid_block."};
    for (const char* word : kExcluded) {
        if (find_at_segment(name, word) != std::string::npos) {
            return -1;
        }
    }
    static const char* const kPrefixes[] = {
        "transformer_blocks.", "joint_blocks.", "double_blocks.", "single_blocks.", "blocks.", "block.", "layers."};
    // The order of the list decides, not the position in the name: "layers.4.blocks.2.weight"
    // gives 2 because "blocks." is tried before "layers.". A prefix without a usable number passes
    // the turn to the next one.
    for (const char* prefix : kPrefixes) {
        const size_t pos = find_at_segment(name, prefix);
        if (pos == std::string::npos) {
            continue;
        }
        size_t i = pos + std::strlen(prefix);
        const size_t digits_begin = i;
        int64_t value = 0;
        bool overflow = false;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
            value = value * 10 + (name[i] - '0');
            overflow = overflow || value > INT_MAX;
            if (overflow) {
                // Pinning the value keeps value * 10 within int64_t however many digits follow,
                // while the flag remembers that the number is unusable.
                value = INT_MAX;
            }
            ++i;
        }
        // The digits must exist and end at a dot or at the end of the name, so "blocks.3.weight"
        // gives 3 and "blocks.3a" is refused.
        if (i == digits_begin || (i < name.size() && name[i] != '.') || overflow) {
            continue;
        }
        return static_cast<int>(value);
    }
    return -1;
}

}  // namespace tavrin

namespace {

// Limits for what a tensor file may declare: names and ranks beyond these are not tensors of this
// system, and rejecting them early keeps a hostile header from asking for large allocations.
constexpr int32_t kMaxNameLength = 4096;
// Applies to the tavrin::Tensor loader, which accepts more axes than the GGML_MAX_DIMS of the ggml
// one.
constexpr int32_t kMaxHostDims = 16;

// Assembles a little-endian integer from single bytes, so the result does not depend on the host's
// byte order: 2C 01 00 00 reads as 300. On a short read v is left untouched.
bool read_i32(std::ifstream& in, int32_t* v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) {
        return false;
    }
    *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
    return true;
}

// Bytes left between the read position and the end of the file.
uint64_t bytes_left(std::ifstream& in, uint64_t file_size) {
    const std::streamoff pos = in.tellg();
    // A failed stream reports position -1. Returning 0 then makes the callers' size checks fail
    // for anything but an empty request.
    if (pos < 0 || static_cast<uint64_t>(pos) > file_size) {
        return 0;
    }
    return file_size - static_cast<uint64_t>(pos);
}

bool open_sized(std::ifstream& in, const std::string& path, uint64_t* size) {
    // Only regular files: opening a FIFO would wait for a writer, and a directory has no bytes.
    if (!file_exists(path)) {
        return false;
    }
    in.open(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // The size is measured by seeking to the end, and the position is put back to the start so the
    // caller can read the header directly.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) {
        return false;
    }
    *size = static_cast<uint64_t>(end);
    return true;
}

}  // namespace

// The file holds three integers (axis count, name length, type), then the extents, the name and
// the raw data. Failures are logged and return null. The checks come before the tensor is created,
// because ggml may abort on bad arguments or a full context.
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_sized(in, path, &file_size)) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    const bool header_ok = read_i32(in, &n_dims) && read_i32(in, &name_length) && read_i32(in, &type);
    LOG_VERBOSE("load_tensor_from_file %d %d %d", n_dims, name_length, type);
    if (!header_ok) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    if (n_dims < 0 || n_dims > GGML_MAX_DIMS) {
        LOG_ERROR("invalid tensor file '%s': n_dims %d is outside 0..%d", path.c_str(), n_dims, GGML_MAX_DIMS);
        return nullptr;
    }
    if (name_length < 0 || name_length > kMaxNameLength) {
        LOG_ERROR("invalid tensor file '%s': name length %d", path.c_str(), name_length);
        return nullptr;
    }
    // A number inside the enum's range can still belong to a removed type with block size 0, which
    // would cause a division by zero at the block check below.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0) {
        LOG_ERROR("invalid tensor file '%s': unknown type %d", path.c_str(), type);
        return nullptr;
    }
    const ggml_type gtype = static_cast<ggml_type>(type);
    // Axes the file does not declare stay 1, so a file with n_dims 0 describes a single element.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t v = 0;
        if (!read_i32(in, &v)) {
            LOG_ERROR("incomplete file '%s'", path.c_str());
            return nullptr;
        }
        if (v < 0) {
            LOG_ERROR("invalid tensor file '%s': negative extent %d", path.c_str(), v);
            return nullptr;
        }
        ne[i] = v;
    }
    const int64_t block = ggml_blck_size(gtype);
    if (ne[0] % block != 0) {
        LOG_ERROR("invalid tensor file '%s': ne[0]=%" PRId64 " is not a multiple of the block size %" PRId64,
                  path.c_str(), ne[0], block);
        return nullptr;
    }
    // The first axis is counted in blocks, since type_size is the size of a whole block. For F16
    // with extents 3 and 4 this is 3 * 2 = 6 bytes, then 6 * 4 = 24.
    uint64_t nbytes = static_cast<uint64_t>(ne[0] / block) * ggml_type_size(gtype);
    for (int d = 1; d < GGML_MAX_DIMS; ++d) {
        if (__builtin_mul_overflow(nbytes, static_cast<uint64_t>(ne[d]), &nbytes)) {
            LOG_ERROR("invalid tensor file '%s': data size overflows", path.c_str());
            return nullptr;
        }
    }
    if (static_cast<uint64_t>(name_length) > bytes_left(in, file_size)) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    // The name is skipped, not stored; the data starts right behind it, so the space left is
    // measured again.
    in.seekg(name_length, std::ios::cur);
    if (nbytes > bytes_left(in, file_size)) {
        LOG_ERROR("incomplete file '%s': %" PRIu64 " data bytes expected, %" PRIu64 " present", path.c_str(), nbytes,
                  bytes_left(in, file_size));
        return nullptr;
    }
    if (ggml_get_no_alloc(ctx)) {
        LOG_ERROR("cannot load '%s': the context allocates no tensor data", path.c_str());
        return nullptr;
    }
    const size_t room = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
    // Room is also needed for the tensor's own record, and 64 bytes are kept spare. The sum cannot
    // wrap, because nbytes was already limited by the file size.
    if (nbytes + ggml_tensor_overhead() + 64 > room) {
        LOG_ERROR("cannot load '%s': %" PRIu64 " bytes do not fit in the context", path.c_str(), nbytes);
        return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor_4d(ctx, gtype, ne[0], ne[1], ne[2], ne[3]);
    const size_t size = ggml_nbytes(t);
    GGML_ASSERT(size <= nbytes);
    if (size > 0 && !in.read(static_cast<char*>(t->data), static_cast<std::streamsize>(size))) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    return t;
}

namespace tavrin {

// Reads the same file layout into a tavrin::Tensor, but accepts only floats and reports problems
// by throwing.
Tensor<float> load_tensor_from_file(const std::string& path) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_sized(in, path, &file_size)) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    if (!(read_i32(in, &n_dims) && read_i32(in, &name_length) && read_i32(in, &type))) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    // 0 is GGML_TYPE_F32.
    if (type != 0) {
        throw std::invalid_argument("tensor file type does not match requested tavrin::Tensor type");
    }
    if (n_dims < 0 || n_dims > kMaxHostDims || name_length < 0 || name_length > kMaxNameLength) {
        throw std::runtime_error("invalid tensor file header: " + path);
    }
    Shape shape;
    shape.reserve(static_cast<size_t>(n_dims));
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t v = 1;
        if (!read_i32(in, &v)) {
            throw std::runtime_error("incomplete tensor file header: " + path);
        }
        shape.push_back(v);
    }
    if (static_cast<uint64_t>(name_length) > bytes_left(in, file_size)) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    in.seekg(name_length, std::ios::cur);
    const int64_t numel = shape_numel(shape);  // a negative extent fails here
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(numel), uint64_t{sizeof(float)}, &nbytes) ||
        nbytes > bytes_left(in, file_size)) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    // Memory is requested only now that the file is known to hold nbytes, so a header cannot ask
    // for more than the file contains.
    Tensor<float> t(std::move(shape));
    if (nbytes > 0 && !in.read(reinterpret_cast<char*>(t.data()), static_cast<std::streamsize>(nbytes))) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    return t;
}

}  // namespace tavrin
