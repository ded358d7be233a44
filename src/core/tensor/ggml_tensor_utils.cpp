/*
 * Moves single values in and out of ggml tensors and builds the small host-side helpers on top of
 * that. Element access turns four indices into a byte offset through the tensor's nb strides, then
 * copies bytes from host memory or through the backend. Printing, comparison and concatenation go
 * through this access, so they follow strided layouts. The mean, add, scale and clamp helpers
 * instead walk the data pointer as one flat float array, which needs packed F32 values in host
 * memory. The random fill has its own writer, which converts to the tensor's type and picks host
 * or backend memory per element.
 */
#include "core/tensor/ggml_tensor_utils.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/log.h"
#include "ggml-backend.h"

namespace {

// The nb strides are in bytes, so the result also holds for permuted or padded tensors. In a
// packed F32 tensor of shape [4, 3], index (1, 2, 0, 0) gives 1 * 4 + 2 * 16 = 36.
size_t element_offset(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<size_t>(i0) * t->nb[0] + static_cast<size_t>(i1) * t->nb[1] +
           static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3];
}

// Reads `size` bytes at `offset`, from the backend buffer when the tensor has one.
void read_bytes(const ggml_tensor* t, size_t offset, void* dst, size_t size) {
    // With a backend buffer the data pointer may be a device address that the CPU cannot
    // dereference, so the backend does the copy.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, dst, offset, size);
    } else {
        std::memcpy(dst, static_cast<const char*>(t->data) + offset, size);
    }
}

int get_i32(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Only the element size is checked, not the type: F32 data would pass and have its bits read
    // as an integer. The printing code therefore picks the reader by tensor type first.
    GGML_ASSERT(tensor->nb[0] == sizeof(int));
    int v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return v;
}

// Reads the two stored bytes and widens them to a float.
float get_f16(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t));
    ggml_fp16_t v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return ggml_fp16_to_fp32(v);
}

float* host_f32(ggml_tensor* t) {
    return static_cast<float*>(t->data);
}

// One element at flat index i, converted to the tensor's type, to host or backend memory.
void set_f32_1d(ggml_tensor* tensor, int64_t i, float value) {
    size_t offset = 0;
    // In a contiguous tensor the flat index is a plain multiple of the element size. Otherwise
    // rows may be padded or permuted, so the index is first split into coordinates and then run
    // through the strides.
    if (ggml_is_contiguous(tensor)) {
        offset = static_cast<size_t>(i) * tensor->nb[0];
    } else {
        int64_t i0, i1, i2, i3;
        ggml_unravel_index(tensor, i, &i0, &i1, &i2, &i3);
        offset = element_offset(tensor, i0, i1, i2, i3);
    }
    // All members start at the same address, so copying the first size bytes of the union yields
    // exactly the converted value, whichever member was set.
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
            // Integer types drop the fraction toward zero, so 1.7 is stored as 1 and -1.7 as -1.
            v.i8 = static_cast<int8_t>(static_cast<int32_t>(value)), size = 1;
            break;
        case GGML_TYPE_I16:
            v.i16 = static_cast<int16_t>(static_cast<int32_t>(value)), size = 2;
            break;
        case GGML_TYPE_I32:
            v.i32 = static_cast<int32_t>(value), size = 4;
            break;
        default:
            // Quantized types pack several values into a block, so no single element could be
            // written at such an offset; they end here with the other unlisted types.
            GGML_ABORT("fatal error");
    }
    // A view lives in its source's memory, so the source's buffer decides whether a direct copy is
    // possible.
    const ggml_tensor* owner = tensor->view_src != nullptr ? tensor->view_src : tensor;
    if (tensor->data != nullptr && (owner->buffer == nullptr || ggml_backend_buffer_is_host(owner->buffer))) {
        std::memcpy(static_cast<char*>(tensor->data) + offset, &v, size);
    } else {
        ggml_backend_tensor_set(tensor, &v, offset, size);
    }
}

}  // namespace

ggml_backend_buffer* ggml_ext_tensor_buffer(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

float ggml_ext_tensor_get_f32(const ggml_tensor* tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    float v;
    read_bytes(tensor, element_offset(tensor, i0, i1, i2, i3), &v, sizeof(v));
    return v;
}

void ggml_ext_tensor_set_f32(ggml_tensor* tensor, float value, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Guards against writing four bytes into narrower elements, which would spill into the
    // neighbour. The write goes straight through the data pointer, with no backend path as in the
    // getter.
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    std::memcpy(static_cast<char*>(tensor->data) + element_offset(tensor, i0, i1, i2, i3), &value, sizeof(value));
}

void print_ggml_tensor(ggml_tensor* t, bool shape_only, const char* mark) {
    std::printf("%s (%s): shape(%zu, %zu, %zu, %zu)\n", mark, ggml_type_name(t->type), static_cast<size_t>(t->ne[0]),
                static_cast<size_t>(t->ne[1]), static_cast<size_t>(t->ne[2]), static_cast<size_t>(t->ne[3]));
    std::fflush(stdout);
    if (shape_only) {
        return;
    }
    // Keeps three indices at either end of a dimension: for n = 10 these are 0, 1, 2, 7, 8 and 9.
    // With n up to 6 nothing is skipped.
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
                    // Printed indices run from the slowest dimension to the fastest, the reverse
                    // of the shape line's order.
                    const int a = static_cast<int>(i3), b = static_cast<int>(i2), c = static_cast<int>(i1),
                              d = static_cast<int>(i0);
                    if (t->type == GGML_TYPE_F32) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d,
                                    ggml_ext_tensor_get_f32(t, i0, i1, i2, i3));
                    } else if (t->type == GGML_TYPE_F16) {
                        std::printf("  [%d, %d, %d, %d] = %f\n", a, b, c, d, get_f16(t, i0, i1, i2, i3));
                    } else if (t->type == GGML_TYPE_I32) {
                        std::printf("  [%d, %d, %d, %d] = %d\n", a, b, c, d, get_i32(t, i0, i1, i2, i3));
                    } else {
                        // Other types print no values, only the shape line.
                        continue;
                    }
                    std::fflush(stdout);
                }
            }
        }
    }
}

void ggml_ext_tensor_iter(ggml_tensor* t,
                          const std::function<void(ggml_tensor*, int64_t, int64_t, int64_t, int64_t)>& fn) {
    // Dimension 0 is innermost, so the visits follow flat index order, which the comparison below
    // relies on.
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

// The index is a plain counter; mapping it to memory is left to the callback.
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
    // The counter advances once per visit and so pairs elements by flat position. With a of shape
    // [4, 3] and b of shape [6, 2], flat index 7 is (3, 1) in a and (1, 1) in b.
    ggml_ext_tensor_iter(a, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int64_t j0, j1, j2, j3;
        ggml_unravel_index(b, flat++, &j0, &j1, &j2, &j3);
        const float va = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
        const float vb = ggml_ext_tensor_get_f32(b, j0, j1, j2, j3);
        // A NaN difference compares false and is not logged.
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
        // Dividing before adding keeps the running sum on the scale of the mean instead of letting
        // it grow with n. For 1, 2, 3, 4 the terms are 0.25, 0.5, 0.75 and 1, giving 2.5. An empty
        // tensor skips the loop and returns 0.
        mean += x[i] / count;
    }
    return mean;
}

void ggml_ext_tensor_add_inplace(ggml_tensor* a, ggml_tensor* b) {
    // Only the counts must agree; elements are paired by flat position, and b is not broadcast.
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
        // NaN fails both comparisons and stays NaN.
        x[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
    }
}

void scale_to_minus1_1(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        // The fused form rounds once, after the addition. It maps 0 to -1, 0.5 to 0 and 1 to 1.
        x[i] = std::fma(x[i], 2.0f, -1.0f);
    }
}

void scale_from_minus1_1(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    float* x = host_f32(t);
    for (int64_t i = 0; i < n; ++i) {
        x[i] = (x[i] + 1.0f) * 0.5f;
    }
}

ggml_tensor* ggml_ext_tensor_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
    int64_t ne[GGML_MAX_DIMS];
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (d != dim) {
            // Outside the joined dimension the extents must match, otherwise some output positions
            // would have no source element.
            GGML_ASSERT(a->ne[d] == b->ne[d]);
        }
        ne[d] = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    }
    ggml_tensor* out = ggml_new_tensor_4d(ctx, a->type, ne[0], ne[1], ne[2], ne[3]);
    // Data is null when the context was created without allocation; the copy below needs real host
    // memory.
    GGML_ASSERT(out->data != nullptr);
    ggml_ext_tensor_iter(out, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const int64_t idx[4] = {i0, i1, i2, i3};
        float v;
        // Since the other extents are equal, this test can fail only along dim, which is where b
        // begins.
        if (i0 < a->ne[0] && i1 < a->ne[1] && i2 < a->ne[2] && i3 < a->ne[3]) {
            v = ggml_ext_tensor_get_f32(a, i0, i1, i2, i3);
        } else {
            int64_t j[4] = {idx[0], idx[1], idx[2], idx[3]};
            // Shifts the output index into b's range: if a has extent 3 along dim, output index 4
            // reads b at index 1.
            j[dim] -= a->ne[dim];
            v = ggml_ext_tensor_get_f32(b, j[0], j[1], j[2], j[3]);
        }
        ggml_ext_tensor_set_f32(out, v, i0, i1, i2, i3);
    });
    return out;
}

ggml_tensor* vector_to_ggml_tensor(ggml_context* ctx, const std::vector<float>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(v.size()));
    GGML_ASSERT(t->data != nullptr);
    // An empty vector may return a null data pointer, which must not be passed to memcpy.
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

void ggml_ext_im_set_randn_f32(ggml_tensor* t, std::shared_ptr<RNG> rng) {
    const int64_t n = ggml_nelements(t);
    // The generator takes a 32-bit count, so a larger tensor would be silently cut short by the
    // cast.
    GGML_ASSERT(n <= static_cast<int64_t>(UINT32_MAX));
    // All values come from one call, so the generator is advanced once per fill, whatever the
    // tensor's type or memory.
    const std::vector<float> values = rng->randn(static_cast<uint32_t>(n));
    GGML_ASSERT(static_cast<int64_t>(values.size()) >= n);
    for (int64_t i = 0; i < n; ++i) {
        set_f32_1d(t, i, values[static_cast<size_t>(i)]);
    }
}

int64_t ggml_ext_count_tensors(ggml_context* ctx) {
    int64_t count = 0;
    // Walks the context's own list, so views count as tensors too.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++count;
    }
    return count;
}
