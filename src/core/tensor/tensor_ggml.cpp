/*
 * Creates ggml tensors with the extents of a host shape and copies an F32 ggml tensor's values
 * back into a packed host tensor. The copy back picks between a backend read and a plain memcpy,
 * then reorders elements only for tensors whose strides are not contiguous.
 */
#include "core/tensor/tensor_ggml.h"

#include <cstring>
#include <vector>

#include "core/tensor/ggml_tensor_utils.h"
#include "ggml-backend.h"

namespace tavrin {

ggml_tensor* new_ggml_tensor_for_shape(ggml_context* ctx, ggml_type type, const Shape& shape) {
    const size_t rank = shape.size();
    GGML_ASSERT(rank > 0 && rank <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < rank && i < 4; ++i) {
        ne[i] = shape[i];
    }
    if (rank == 5) {
        // A shape {64, 64, 3, 2, 4} becomes ne = {64, 64, 3, 8}.
        ne[3] *= shape[4];
    }
    switch (rank) {
        case 1:
            return ggml_new_tensor_1d(ctx, type, ne[0]);
        case 2:
            return ggml_new_tensor_2d(ctx, type, ne[0], ne[1]);
        case 3:
            return ggml_new_tensor_3d(ctx, type, ne[0], ne[1], ne[2]);
        default:
            return ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    }
}

void tensor_get_bytes(const ggml_tensor* t, void* dst, size_t size) {
    if (t->view_src != nullptr && t->buffer == nullptr) {
        ggml_backend_tensor_get(t->view_src, dst, t->view_offs, size);
    } else {
        ggml_backend_tensor_get(t, dst, 0, size);
    }
}

Tensor<float> tensor_from_ggml(const ggml_tensor* t) {
    if (t == nullptr) {
        return {};
    }
    if (t->type != GGML_TYPE_F32) {
        GGML_ABORT("ggml tensor type does not match tavrin::Tensor type");
    }
    const int n_dims = ggml_n_dims(t);
    Shape shape(t->ne, t->ne + n_dims);
    Tensor<float> result(shape);
    const size_t nbytes = ggml_nbytes(t);
    // Data in a backend buffer may lie in device memory, so t->data is only dereferenced when
    // there is no buffer.
    const bool on_backend = ggml_ext_tensor_buffer(t) != nullptr;
    auto read = [&](void* dst) {
        if (on_backend) {
            tensor_get_bytes(t, dst, nbytes);
        } else {
            std::memcpy(dst, t->data, nbytes);
        }
    };
    if (ggml_is_contiguous(t)) {
        read(result.data());
        return result;
    }
    // ggml_nbytes spans from the first to the last element under the tensor's strides, so one read
    // fetches them all; the loops then pick them out with dimension 0 fastest, the host tensor's
    // order.
    std::vector<char> raw(nbytes);
    read(raw.data());
    float* out = result.data();
    int64_t i = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    std::memcpy(&out[i++], raw.data() + off, sizeof(float));
                }
            }
        }
    }
    return result;
}

}  // namespace tavrin
