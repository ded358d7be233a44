// Rebuilds a random-weight model file from its manifest (tools/models/random_weights.py): every
// element of a tensor named N under seed S is a splitmix64 value keyed by FNV-1a(N), scaled by the
// manifest's a and shifted by its c, stored in the manifest's type (F16 rounds to nearest even).
// The tests write the file the users' tools would write and read it through the model loader.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ggml.h"

namespace test {

inline uint64_t fnv1a64(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 0x100000001B3ull;
    }
    return h;
}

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

// Writes the safetensors file of a manifest (tensors in name order, as the Python writer does);
// with `only_prefix`, only the tensors whose names start with it.
inline void write_random_model(const std::string& manifest_path, const std::string& out_path,
                               const std::string& only_prefix = "") {
    const nlohmann::json m = read_manifest(manifest_path);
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
        if (src.contains("data")) {
            for (int64_t i = 0; i < count; ++i) {
                values[(size_t)i] = src.at("data")[(size_t)i].get<float>();
            }
        } else {
            const uint64_t key = fnv1a64(src.at("name").get<std::string>()) ^ (seed * 0x9E3779B97F4A7C15ull);
            const float a = src.at("a").get<float>();
            const nlohmann::json& c = src.at("c");
            for (int64_t i = 0; i < count; ++i) {
                const double ci = c.is_array() ? c[(size_t)i].get<double>() : c.get<double>();
                values[(size_t)i] = random_weight(key, (uint64_t)i, a, ci);
            }
        }
        const std::string dtype = entry.at("dtype").get<std::string>();
        std::vector<uint8_t> bytes;
        if (dtype == "F32") {
            bytes.resize(values.size() * 4);
            std::memcpy(bytes.data(), values.data(), bytes.size());
        } else if (dtype == "F16") {
            std::vector<ggml_fp16_t> half(values.size());
            ggml_fp32_to_fp16_row(values.data(), half.data(), (int64_t)values.size());
            bytes.resize(half.size() * 2);
            std::memcpy(bytes.data(), half.data(), bytes.size());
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

}  // namespace test
