// Rebuilds random-weight model files from their manifests (format "tavrin-random-weights-1", made
// by tools/models/random_weights.py and the fixture scripts), so tests can run real model files
// without committing their weights. Element i of the stream `key` under `seed`:
//   z = splitmix64(fnv1a64(key) ^ seed * G + (i + 1) * G), v = ((z >> 40) - 2^23) * 2^-23,
//   value = float(c + double(v) * double(a)),
// stored in the entry's dtype (F16, F8_E4M3 and F8_E5M2 round to nearest even). `key` defaults to
// the entry's name. An entry with "parts" (each with its own key, shape, a and c) holds their
// streams one after the other: a weight stored fused in one layout and split in another. I8 and U8
// entries (quantised weights, quantisation members) list their values in "data".
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
        int64_t ne[5] = {1, 1, 1, 1, 1};
        const int n_dims = static_cast<int>(shape.size());
        ASSERT_LE(n_dims, 5);
        for (int d = 0; d < n_dims; ++d) {
            ne[d] = shape.at(static_cast<size_t>(n_dims - 1 - d)).get<int64_t>();
        }
        const bool half = e.at("dtype") == "F16";
        // A five-dimensional weight (a 3-D convolution's) is held with its outer two extents merged
        // and written with its own shape.
        ggml_tensor* t =
            ggml_new_tensor_4d(ctx.get(), half ? GGML_TYPE_F16 : GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3] * ne[4]);
        ggml_set_name(t, e.at("name").get<std::string>().c_str());
        const std::vector<float> values = manifest_values(e, seed);
        if (half) {
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data),
                                  static_cast<int64_t>(values.size()));
        } else if (!values.empty()) {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        TensorWriteInfo info;
        for (int d = 0; d < 5; ++d) {
            info.ne[d] = ne[d];
        }
        info.n_dims = n_dims;
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    ASSERT_TRUE(write_safetensors_file(path, infos, &error)) << error;
}

// A finite float inside the range of a one-byte float kind ("F8_E4M3": 4 exponent bits, bias 7;
// "F8_E5M2": 5 and 15), rounded to the nearest value, ties to the even one, as PyTorch converts to
// float8_e4m3fn / float8_e5m2. Values past the largest finite one are not written by this helper.
inline uint8_t fp8_round(float f, bool e4m3) {
    const int mbits = e4m3 ? 3 : 2;
    const int bias = e4m3 ? 7 : 15;
    const int emin = 1 - bias;
    const uint8_t sign = std::signbit(f) ? 0x80 : 0;
    const double a = std::fabs(static_cast<double>(f));
    if (a < std::ldexp(1.0, emin)) {
        // Subnormal: a whole number of the smallest steps; 2^mbits steps is the smallest normal.
        return sign | static_cast<uint8_t>(std::nearbyint(std::ldexp(a, mbits - emin)));
    }
    int e = std::ilogb(a);
    double m = std::nearbyint(std::ldexp(a, mbits - e));  // in [2^mbits, 2^(mbits+1)]
    if (m == std::ldexp(1.0, mbits + 1)) {
        m = std::ldexp(1.0, mbits);
        ++e;
    }
    return sign | static_cast<uint8_t>(((e + bias) << mbits) | (static_cast<int>(m) - (1 << mbits)));
}

// The per-element formula alone, and a manifest file read and written whole (the diffusion tests'
// gzip-compressed manifests, tensors in name order as the Python writer stores them).
inline float random_weight(uint64_t key, uint64_t i, float a, double c) {
    uint64_t z = key + (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const float v = float(int64_t(z >> 40) - (int64_t(1) << 23)) * 0x1p-23f;
    return float(c + double(v) * double(a));
}

// The manifest (a gzip-compressed JSON file).
inline nlohmann::json read_manifest(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open manifest " << path;
        return {};
    }
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    gzclose(f);
    return nlohmann::json::parse(text);
}

// Writes the safetensors file of a manifest (tensors in name order, as the Python writer does, any
// number of dimensions); with `only_prefix`, only the tensors whose names start with it.
inline void write_manifest_model(const nlohmann::json& m, const std::string& out_path,
                                 const std::string& only_prefix = "") {
    const uint64_t seed = m.at("seed").get<uint64_t>();
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& t : m.at("tensors")) {
        by_name[t.at("name").get<std::string>()] = t;
    }
    nlohmann::json header = nlohmann::json::object();
    std::vector<std::vector<uint8_t>> blobs;
    uint64_t offset = 0;
    for (const auto& [name, entry] : by_name) {
        if (name.compare(0, only_prefix.size(), only_prefix) != 0) {
            continue;
        }
        const nlohmann::json& src =
            entry.contains("same_as") ? by_name.at(entry.at("same_as").get<std::string>()) : entry;
        int64_t count = 1;
        for (const auto& d : entry.at("shape")) {
            count *= d.get<int64_t>();
        }
        std::vector<float> values((size_t)count);
        // The values of one stream (`key`, else the entry's name), `n` of them from element 0.
        auto stream_values = [&](const nlohmann::json& e, int64_t n, float* out) {
            const std::string stream =
                e.contains("key") ? e.at("key").get<std::string>() : e.at("name").get<std::string>();
            const uint64_t key = fnv1a64(stream) ^ (seed * 0x9E3779B97F4A7C15ull);
            const float a = e.at("a").get<float>();
            const nlohmann::json& c = e.at("c");
            for (int64_t i = 0; i < n; ++i) {
                const double ci = c.is_array() ? c[(size_t)i].get<double>() : c.get<double>();
                out[i] = random_weight(key, (uint64_t)i, a, ci);
            }
        };
        if (src.contains("data")) {
            for (int64_t i = 0; i < count; ++i) {
                values[(size_t)i] = src.at("data")[(size_t)i].get<float>();
            }
        } else if (src.contains("parts")) {
            // A tensor stored fused: the streams of its parts one after the other (outer rows).
            int64_t at = 0;
            for (const auto& part : src.at("parts")) {
                int64_t n = 1;
                for (const auto& d : part.at("shape")) {
                    n *= d.get<int64_t>();
                }
                ASSERT_LE(at + n, count) << name;
                stream_values(part, n, values.data() + at);
                at += n;
            }
            ASSERT_EQ(at, count) << name;
        } else {
            stream_values(src, count, values.data());
        }
        const std::string dtype = entry.at("dtype").get<std::string>();
        std::vector<uint8_t> bytes;
        if (dtype == "I64" && src.contains("data")) {
            // Integer tables (position ids) are listed whole.
            std::vector<int64_t> ints((size_t)count);
            for (int64_t i = 0; i < count; ++i) {
                ints[(size_t)i] = src.at("data")[(size_t)i].get<int64_t>();
            }
            bytes.resize(ints.size() * 8);
            std::memcpy(bytes.data(), ints.data(), bytes.size());
        } else if ((dtype == "I8" || dtype == "U8") && src.contains("data")) {
            // Quantised weights and quantisation members (bytes of JSON) are listed whole.
            bytes.resize(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                const long v = std::lrint(values[i]);
                bytes[i] = dtype == "I8" ? (uint8_t)(int8_t)v : (uint8_t)v;
            }
        } else if (dtype == "F32") {
            bytes.resize(values.size() * 4);
            if (!bytes.empty()) {  // empty tensors (markers) have no data pointer
                std::memcpy(bytes.data(), values.data(), bytes.size());
            }
        } else if (dtype == "F16") {
            std::vector<ggml_fp16_t> half(values.size());
            ggml_fp32_to_fp16_row(values.data(), half.data(), (int64_t)values.size());
            bytes.resize(half.size() * 2);
            std::memcpy(bytes.data(), half.data(), bytes.size());
        } else if (dtype == "BF16") {
            std::vector<ggml_bf16_t> half(values.size());
            ggml_fp32_to_bf16_row_ref(values.data(), half.data(), (int64_t)values.size());
            bytes.resize(half.size() * 2);
            std::memcpy(bytes.data(), half.data(), bytes.size());
        } else if (dtype == "F8_E4M3" || dtype == "F8_E5M2") {
            bytes.resize(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                bytes[i] = fp8_round(values[i], dtype == "F8_E4M3");
            }
        } else {
            ADD_FAILURE() << "manifest type " << dtype << " is not written by this helper";
            return;
        }
        header[name] = {
            {"dtype", dtype}, {"shape", entry.at("shape")}, {"data_offsets", {offset, offset + bytes.size()}}};
        offset += bytes.size();
        blobs.push_back(std::move(bytes));
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(out_path, std::ios::binary);
    const uint64_t size = text.size();
    out.write(reinterpret_cast<const char*>(&size), 8);
    out.write(text.data(), (std::streamsize)text.size());
    for (const auto& b : blobs) {
        out.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
    }
    ASSERT_TRUE(out.good()) << out_path;
}

// The same for a manifest file.
inline void write_random_model(const std::string& manifest_path, const std::string& out_path,
                               const std::string& only_prefix = "") {
    write_manifest_model(read_manifest(manifest_path), out_path, only_prefix);
}

}  // namespace test
