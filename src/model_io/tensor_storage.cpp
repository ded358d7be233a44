#include "model_io/tensor_storage.h"

uint64_t tensor_nbytes(ggml_type type, const int64_t ne[5]) {
    uint64_t elements = 1;
    for (int i = 0; i < 5; ++i) {
        elements *= static_cast<uint64_t>(ne[i]);
    }
    const uint64_t block = static_cast<uint64_t>(tavrin_ggml_blck_size(type));
    if (block == 0) {
        return 0;
    }
    // Divide first: the readers bound elements / block x type size, not elements x type size, and
    // for a blocked type the latter can wrap to a small number that would pass a bounds check.
    const uint64_t type_size = tavrin_ggml_type_size(type);
    return elements / block * type_size + elements % block * type_size / block;
}

uint64_t TensorStorage::nbytes() const {
    return tensor_nbytes(type, ne);
}

uint64_t TensorStorage::stored_nbytes() const {
    const uint64_t n = nbytes();
    return is_f64 || is_i64 ? n * 2 : n;
}

std::string tensor_storage_to_string(const TensorStorage& ts) {
    const char* type_word = ts.is_f8_e4m3   ? "f8_e4m3"
                            : ts.is_f8_e5m2 ? "f8_e5m2"
                            : ts.is_f64     ? "f64"
                            : ts.is_i64     ? "i64"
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
