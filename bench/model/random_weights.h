#pragma once
// Random weights of the benchmarks' full-size networks: no download, the same values every run.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "core/graph/static_residency_manager.h"
#include "ggml.h"
#include "model/common/ggml_block.h"

// The catalog a single file of a network's weights would give, from the network's own tensors:
// vectors in F32, matrices in `matrix_type` where their rows fill its blocks, and everything else
// (convolution kernels, rows of another width) in F16.
inline TensorStorageMap catalog_of(const std::map<std::string, ggml_tensor*>& tensors, ggml_type matrix_type) {
    TensorStorageMap catalog;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = ggml_n_dims(t);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            ts.ne[i] = t->ne[i];
        }
        ts.type = ts.n_dims == 1                                                  ? GGML_TYPE_F32
                  : ts.n_dims == 2 && t->ne[0] % ggml_blck_size(matrix_type) == 0 ? matrix_type
                                                                                  : GGML_TYPE_F16;
        catalog[name] = ts;
    }
    return catalog;
}

// Small deterministic values, quantised or converted to the tensor's type.
inline void fill_random(ggml_tensor* t, uint64_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t)n);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    const float scale = ggml_n_dims(t) == 1 ? 0.1f : 0.02f;
    for (float& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = scale * (float((s >> 40) & 0xFFFFFF) / float(1 << 23) - 1.0f);
    }
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
    } else {
        ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// Places a network's tensors with `manager` on `backend` and fills each with fill_random, the seeds
// counting up from `first_seed` in name order; false when they could not be placed.
inline bool place_random_weights(const std::map<std::string, ggml_tensor*>& tensors,
                                 tavrin::StaticResidencyManager& manager, ggml_backend_t backend, uint64_t first_seed) {
    std::vector<ggml_tensor*> list;
    for (const auto& [name, t] : tensors) {
        list.push_back(t);
    }
    if (!manager.add_params(list, backend)) {
        return false;
    }
    uint64_t seed = first_seed;
    for (ggml_tensor* t : list) {
        fill_random(t, seed++);
    }
    return true;
}
