// Shared set-up of the text-encoder benchmarks: the thread count, weight records of a catalog
// built in code, and random weights placed on the CPU.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/bench_threads.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "model/common/ggml_block.h"

namespace te_bench {

using tavrin_bench::bench_threads;

inline void add_record(TensorStorageMap& catalog, const std::string& name, ggml_type type, int64_t ne0,
                       int64_t ne1 = 1) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    ts.n_dims = ne1 > 1 ? 2 : 1;
    ts.ne[0] = ne0;
    ts.ne[1] = ne1;
    catalog.insert({name, ts});
}

// The weight records of one CLIP transformer layer (text or vision) under `layer`, as stored
// ("...layers.<i>."): the four attention projections and the two MLP products.
inline void add_clip_layer_records(TensorStorageMap& catalog, const std::string& layer, ggml_type type, int64_t hidden,
                                   int64_t intermediate) {
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        add_record(catalog, layer + "self_attn." + proj + ".weight", type, hidden, hidden);
    }
    add_record(catalog, layer + "mlp.fc1.weight", type, hidden, intermediate);
    add_record(catalog, layer + "mlp.fc2.weight", type, intermediate, hidden);
}

// Registers the runner's weights on the CPU and fills them with small random values.
template <typename Runner>
bool place_random_weights(Runner& runner, tavrin::StaticResidencyManager& manager, ggml_backend_t cpu) {
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::vector<ggml_tensor*> all;
    for (auto& [name, t] : tensors) {
        all.push_back(t);
    }
    if (!manager.add_params(all, cpu)) {
        return false;
    }
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    for (auto& [name, t] : tensors) {
        std::vector<float> v((size_t)ggml_nelements(t));
        for (float& x : v) {
            x = dist(gen);
        }
        if (name.find("norm") != std::string::npos) {
            std::fill(v.begin(), v.end(), 1.0f);
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), v.data(), bytes.size());
        } else {
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    return true;
}

}  // namespace te_bench
