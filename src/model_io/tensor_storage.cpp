#include "model_io/tensor_storage.h"

uint64_t tensor_nbytes(ggml_type type, const int64_t ne[5]) {
    constexpr uint64_t kSaturated = UINT64_MAX;
    uint64_t elements = 1;
    for (int i = 0; i < 5; ++i) {
        if (ne[i] < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(ne[i]), &elements)) {
            return kSaturated;
        }
    }
    const uint64_t block = static_cast<uint64_t>(tavrin_ggml_blck_size(type));
    if (block == 0) {
        return 0;
    }
    // Divide first: the readers bound elements / block x type size, not elements x type size, and
    // for a blocked type the latter can wrap to a small number that would pass a bounds check.
    // A size past 2^64 saturates, so no bounds check can pass it either.
    const uint64_t type_size = tavrin_ggml_type_size(type);
    uint64_t whole = 0;
    if (__builtin_mul_overflow(elements / block, type_size, &whole)) {
        return kSaturated;
    }
    uint64_t bytes = 0;
    if (__builtin_add_overflow(whole, elements % block * type_size / block, &bytes)) {
        return kSaturated;
    }
    return bytes;
}

uint64_t TensorStorage::nbytes() const {
    return tensor_nbytes(type, ne);
}

uint64_t TensorStorage::stored_nbytes() const {
    const uint64_t n = nbytes();
    if (!is_wide()) {
        return n;
    }
    return n > UINT64_MAX / 2 ? UINT64_MAX : n * 2;
}

std::string tensor_storage_to_string(const TensorStorage& ts) {
    const char* type_word = ts.is_f8_e4m3()   ? "f8_e4m3"
                            : ts.is_f8_e5m2() ? "f8_e5m2"
                            : ts.is_f64()     ? "f64"
                            : ts.is_i64()     ? "i64"
                                              : tavrin_ggml_type_name(ts.type);
    std::string s = ts.name + " | " + type_word + " | " + std::to_string(ts.n_dims) + " [";
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            s += ", ";
        }
        s += std::to_string(ts.ne[i]);
    }
    return s + "]";
}
