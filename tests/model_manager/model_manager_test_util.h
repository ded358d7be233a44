// Shared by the residency-manager tests: tiny safetensors files written at test time with values
// from a closed form, parameter contexts standing in for a runner's weights, and readers of
// tensor values wherever the tensor lives.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../core/runner_test_util.h"
#include "common/temp_dir.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "model_manager.h"

// The value of element i of the weight with seed s: multiples of 1/128 in [-99/128, 99/128], exact
// in F32 and F16 however they are computed, and different for every seed.
inline float weight_value(int seed, int64_t i) {
    const int64_t k = (i * 37 + static_cast<int64_t>(seed) * 101 + 7) % 199 - 99;
    return static_cast<float>(k) / 128.0f;
}

struct FileTensor {
    std::string name;
    std::vector<int64_t> ne;  // ggml order, innermost first
    int seed = 0;
    ggml_type type = GGML_TYPE_F32;  // F32 or F16
    float scale = 1.0f;              // a power of two keeps the values exact

    int64_t numel() const {
        int64_t n = 1;
        for (int64_t e : ne) {
            n *= e;
        }
        return n;
    }
};

// Writes a safetensors file by hand: an 8-byte header length, the JSON header (shapes outermost
// first) and the data, element i of each tensor being weight_value(seed, i).
inline void write_safetensors(const std::string& path, const std::vector<FileTensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const FileTensor& t : tensors) {
        const size_t begin = data.size();
        for (int64_t i = 0; i < t.numel(); ++i) {
            const float v = weight_value(t.seed, i) * t.scale;
            if (t.type == GGML_TYPE_F16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                data.append(reinterpret_cast<const char*>(&h), sizeof(h));
            } else {
                data.append(reinterpret_cast<const char*>(&v), sizeof(v));
            }
        }
        std::vector<int64_t> shape(t.ne.rbegin(), t.ne.rend());
        header[t.name] = {{"dtype", t.type == GGML_TYPE_F16 ? "F16" : "F32"},
                          {"shape", shape},
                          {"data_offsets", {begin, data.size()}}};
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) {
        text += ' ';
    }
    const uint64_t n = text.size();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    out << text << data;
    ASSERT_TRUE(out.good()) << path;
}

using tavrin_test::TempDir;

// Weight tensors created without memory, as a runner's blocks create them.
class ParamSet {
public:
    explicit ParamSet(size_t capacity = 64) {
        ggml_init_params params = {capacity * ggml_tensor_overhead(), nullptr, true};
        ctx_.reset(ggml_init(params));
    }
    ggml_tensor* add(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        ggml_tensor* t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        tensors[name] = t;
        return t;
    }
    ggml_context* ctx() const { return ctx_.get(); }

    std::map<std::string, ggml_tensor*> tensors;

private:
    ggml_context_ptr ctx_;
};

// The tensor's values as floats, read from whatever buffer holds it.
inline std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), values.data(), ggml_nelements(t));
    } else {
        std::memcpy(values.data(), bytes.data(), bytes.size());
    }
    return values;
}

// weight_value over a seed, rounded through F16 when the file stores halves.
inline std::vector<float> expected_values(int seed, int64_t n, ggml_type stored = GGML_TYPE_F32) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = weight_value(seed, i);
        if (stored == GGML_TYPE_F16) {
            v[static_cast<size_t>(i)] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[static_cast<size_t>(i)]));
        }
    }
    return v;
}

inline bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
