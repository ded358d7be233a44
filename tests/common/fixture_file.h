// Reads the committed reference fixtures (safetensors files written by tools/fixtures/*.py):
// every tensor as F32 values with its shape in ggml order (dimension 0 fastest).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"

namespace test {

// One decoded tensor, independent of the file object it came from. A file shape of [2, 3, 4] gives
// ne = {4, 3, 2}, and ne_at(3) is then 1, as ggml treats dimensions past the last.
struct FixtureTensor {
    std::vector<int64_t> ne;  // ggml order
    std::vector<float> values;
    int64_t ne_at(size_t i) const { return i < ne.size() ? ne[i] : 1; }
};

// The constructor reads the whole file into memory and parses its header; get() then decodes one
// tensor at a time into a fresh copy. A missing file, an unknown tensor name or an unsupported
// dtype throws, which gtest reports as a failure of the running test.
class FixtureFile {
public:
    // path relative to the fixture folder, e.g. "core/ggml_extend.safetensors", or an absolute path
    // (files a slow test made at run time).
    explicit FixtureFile(const std::string& relative)
        : path_(relative.starts_with("/") ? relative : std::string(TAVRIN_FIXTURE_DIR) + "/" + relative) {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            throw std::runtime_error("missing fixture " + path_);
        }
        // A safetensors file starts with the length of its JSON header as 8 little-endian bytes.
        // They are copied straight into the integer, which relies on a little-endian host.
        uint64_t header_size = 0;
        in.read(reinterpret_cast<char*>(&header_size), 8);
        std::string header(header_size, '\0');
        in.read(header.data(), (std::streamsize)header_size);
        // Everything after the header is kept as one block. The data_offsets in the header count
        // from the start of this block, so get() can use them as indices without adding the
        // header's size.
        data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        header_ = nlohmann::json::parse(header);
    }

    bool has(const std::string& name) const { return header_.contains(name); }

    FixtureTensor get(const std::string& name) const {
        if (!header_.contains(name)) {
            throw std::runtime_error("fixture " + path_ + " has no tensor " + name);
        }
        const auto& info = header_.at(name);
        const std::string dtype = info.at("dtype");
        const auto offsets = info.at("data_offsets");
        const size_t begin = offsets[0], end = offsets[1];
        FixtureTensor t;
        // The file lists the slowest dimension first, so the shape is read backwards. The values
        // need no reordering, since both conventions describe the same memory layout.
        for (auto it = info.at("shape").rbegin(); it != info.at("shape").rend(); ++it) {
            t.ne.push_back(it->get<int64_t>());
        }
        const uint8_t* bytes = data_.data() + begin;
        if (dtype == "F32") {
            t.values.resize((end - begin) / 4);
            std::memcpy(t.values.data(), bytes, end - begin);
        } else if (dtype == "F16") {
            t.values.resize((end - begin) / 2);
            for (size_t i = 0; i < t.values.size(); ++i) {
                ggml_fp16_t h;
                // Copying the bytes avoids reading through a cast pointer, so the tensor's offset
                // need not be aligned for its type.
                std::memcpy(&h, bytes + 2 * i, 2);
                t.values[i] = ggml_fp16_to_fp32(h);
            }
        } else if (dtype == "I8" || dtype == "U8") {
            t.values.resize(end - begin);
            for (size_t i = 0; i < t.values.size(); ++i) {
                // The bytes are stored unsigned, so I8 has to pass through int8_t first: 0xFF
                // becomes -1 for I8 and 255 for U8.
                t.values[i] = dtype == "I8" ? (float)(int8_t)bytes[i] : (float)bytes[i];
            }
        } else if (dtype == "I32" || dtype == "I64") {
            const size_t width = dtype == "I32" ? 4 : 8;
            t.values.resize((end - begin) / width);
            for (size_t i = 0; i < t.values.size(); ++i) {
                int64_t v = 0;
                if (width == 4) {
                    int32_t v32;
                    std::memcpy(&v32, bytes + 4 * i, 4);
                    v = v32;
                } else {
                    std::memcpy(&v, bytes + 8 * i, 8);
                }
                // A float holds integers exactly up to 2^24; above that they round, so 16777217
                // reads as 16777216.
                t.values[i] = (float)v;
            }
        } else {
            throw std::runtime_error("fixture dtype " + dtype + " not read by tests");
        }
        return t;
    }

    // Names that begin with prefix, in file order of the header (sorted by name).
    std::vector<std::string> names(const std::string& prefix = "") const {
        std::vector<std::string> out;
        for (auto it = header_.begin(); it != header_.end(); ++it) {
            // "__metadata__" is the header's entry for notes and not a tensor. Calling rfind with
            // position 0 tests only the start of the key, and an empty prefix matches every name.
            if (it.key() != "__metadata__" && it.key().rfind(prefix, 0) == 0) {
                out.push_back(it.key());
            }
        }
        return out;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    nlohmann::json header_;
    std::vector<uint8_t> data_;
};

}  // namespace test
