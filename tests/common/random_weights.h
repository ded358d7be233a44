// Rebuilds random-weight model files from their manifests (format "tavrin-random-weights-1", made
// by tools/models/random_weights.py and the fixture scripts), so tests can run real model files
// without committing their weights. Element i of the stream `key` under `seed`:
//   z = splitmix64(fnv1a64(key) ^ seed * G + (i + 1) * G), v = ((z >> 40) - 2^23) * 2^-23,
//   value = float(c + double(v) * double(a)),
// stored in the entry's dtype (F16 rounds to nearest even). `key` defaults to the entry's name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "ggml.h"
#include "model_io/model_writer.h"
#include "model_io/safetensors_io.h"

namespace test {

inline uint64_t fnv1a64(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 0x100000001B3ull;
    }
    return h;
}

// The values of one manifest entry, in row-major order of its stored shape.
inline std::vector<float> manifest_values(const nlohmann::json& entry, uint64_t seed) {
    constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    size_t count = 1;
    for (int64_t d : entry.at("shape")) {
        count *= static_cast<size_t>(d);
    }
    const std::string key =
        entry.contains("key") ? entry.at("key").get<std::string>() : entry.at("name").get<std::string>();
    const uint64_t base = fnv1a64(key) ^ (seed * kGolden);
    const double a = static_cast<double>(entry.at("a").get<float>());
    const nlohmann::json& c = entry.at("c");
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t z = base + (i + 1) * kGolden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const float v = static_cast<float>(static_cast<int64_t>(z >> 40) - (int64_t{1} << 23)) * 0x1p-23f;
        const double offset = c.is_array() ? c.at(i).get<double>() : c.get<double>();
        out[i] = static_cast<float>(offset + static_cast<double>(v) * a);
    }
    return out;
}

// Writes the manifest's tensors as one safetensors file with the program's writer.
inline void write_manifest_file(const nlohmann::json& manifest, const std::string& path) {
    const uint64_t seed = manifest.at("seed").get<uint64_t>();
    const nlohmann::json& entries = manifest.at("tensors");
    size_t bytes = 0;
    for (const auto& e : entries) {
        size_t n = 1;
        for (int64_t d : e.at("shape")) {
            n *= static_cast<size_t>(d);
        }
        bytes += n * 4 + 64;
    }
    ggml_init_params params = {bytes + entries.size() * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    std::vector<TensorWriteInfo> infos;
    for (const auto& e : entries) {
        const auto& shape = e.at("shape");
        int64_t ne[4] = {1, 1, 1, 1};
        const int n_dims = static_cast<int>(shape.size());
        ASSERT_LE(n_dims, 4);
        for (int d = 0; d < n_dims; ++d) {
            ne[d] = shape.at(static_cast<size_t>(n_dims - 1 - d)).get<int64_t>();
        }
        const bool half = e.at("dtype") == "F16";
        ggml_tensor* t =
            ggml_new_tensor_4d(ctx.get(), half ? GGML_TYPE_F16 : GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        ggml_set_name(t, e.at("name").get<std::string>().c_str());
        const std::vector<float> values = manifest_values(e, seed);
        if (half) {
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data),
                                  static_cast<int64_t>(values.size()));
        } else {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        TensorWriteInfo info;
        for (int d = 0; d < 4; ++d) {
            info.ne[d] = ne[d];
        }
        info.n_dims = n_dims;
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    ASSERT_TRUE(write_safetensors_file(path, infos, &error)) << error;
}

}  // namespace test
