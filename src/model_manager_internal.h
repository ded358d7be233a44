// Small helpers shared by the residency manager's source files: device questions, saturating
// byte arithmetic, aligned allocation sizes and the pointer swap of staged copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/saturating.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin::model_manager_detail {

constexpr double kMiB = 1048576.0;
constexpr size_t kGiB = 1073741824;
constexpr size_t kDeviceHeadroom = 536870912;  // 512 MiB kept free on a device beyond any request

inline size_t saturating_sub(size_t a, size_t b) {
    return a > b ? a - b : 0;
}

inline ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

inline bool is_cpu(ggml_backend_t backend) {
    return tavrin_backend_is_cpu(backend);
}

inline ggml_backend_dev_caps device_caps(ggml_backend_dev_t device) {
    ggml_backend_dev_props props{};
    if (device != nullptr) {
        ggml_backend_dev_get_props(device, &props);
    }
    return props.caps;
}

inline const char* backend_name(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_name(backend) : "unknown";
}

inline const char* memory_kind(bool host) {
    return host ? "RAM" : "VRAM";
}

// Rounds up to a multiple of `alignment` (a power of two, or 0/1 for none); saturates.
inline size_t align_up(size_t size, size_t alignment) {
    if (alignment <= 1) {
        return size;
    }
    const size_t rem = size % alignment;
    return rem == 0 ? size : saturating_add(size, alignment - rem);
}

// The buffer type's allocation size for the tensor, rounded up to its alignment.
inline size_t aligned_alloc_size(ggml_backend_buffer_type_t buffer_type, const ggml_tensor* tensor) {
    return align_up(ggml_backend_buft_get_alloc_size(buffer_type, tensor),
                    ggml_backend_buft_get_alignment(buffer_type));
}

// Exchanges the buffer, data and extra pointers of two tensors.
inline void swap_placement(ggml_tensor* a, ggml_tensor* b) {
    std::swap(a->buffer, b->buffer);
    std::swap(a->data, b->data);
    std::swap(a->extra, b->extra);
}

inline void clear_placement(ggml_tensor* t) {
    t->buffer = nullptr;
    t->data = nullptr;
    t->extra = nullptr;
}

inline bool same_extents(const int64_t* a, const int64_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

}  // namespace tavrin::model_manager_detail
