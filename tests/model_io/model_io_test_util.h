// Helpers shared by the model-file tests: little-endian byte builders and the expected-record
// fixtures, beside the common temporary directory and log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "model_io/model_loader.h"
#include "model_io/tensor_storage.h"
#include "model_io/zip_archive.h"

namespace mio_test {

namespace fs = std::filesystem;

// Joins the name to the fixture root, a macro the build supplies. Nothing checks that the file
// exists, so a misspelt name shows up only when a caller opens the path.
inline std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model_io/" + name;
}

using tavrin_test::Bytes;
using tavrin_test::LogCapture;
using tavrin_test::read_file;
using tavrin_test::TempDir;
using tavrin_test::write_file;

// Shifting puts the least significant byte first whatever the host's byte order: 0x01020304 is
// appended as 04 03 02 01.
inline void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Appends the characters alone, with no length and no terminator; a format that needs a length has
// it written by the caller first.
inline void put_str(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

// A safetensors file: header text (padded to its declared length) then data bytes.
inline Bytes safetensors_bytes(const std::string& header, size_t data_bytes, uint64_t declared_len = 0) {
    Bytes b;
    // Zero means "use the real header size". Another value is written as given while the header
    // text stays unchanged, so a test can declare a length that disagrees with it.
    put_u64(b, declared_len != 0 ? declared_len : header.size());
    put_str(b, header);
    // The data is zero-filled. Callers that need real values pass 0 here and append their own
    // bytes afterwards.
    b.resize(b.size() + data_bytes, 0);
    return b;
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        // High nibble first, so 0x5A gives "5a", the lowercase form that string comparison with
        // the expected JSON depends on.
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s;
}

inline nlohmann::json load_expected(const std::string& stem) {
    std::ifstream in(fixture(stem + ".expected.json"));
    // A missing or malformed file makes parse throw, which fails the test instead of yielding an
    // empty document.
    return nlohmann::json::parse(in);
}

// The bytes a record points at: in the file, or in its zip entry.
inline Bytes record_bytes(const std::string& path, const TensorStorage& ts) {
    Bytes out(ts.stored_nbytes());
    // Index 0 is a valid zip entry, so only a negative index means the offset counts from the
    // start of the file itself.
    if (ts.zip_entry_index >= 0) {
        auto zip = ZipArchive::open(path);
        std::string error;
        EXPECT_TRUE(zip && zip->read_range(ts.zip_entry_index, ts.offset, out.data(), out.size(), &error)) << error;
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(ts.offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A failed open and a short read both leave the stream in a failed state, so this one check
    // covers them.
    EXPECT_TRUE(in) << "record '" << ts.name << "' points past the end of " << path;
    return out;
}

// Compares records with an expected.json document: names, types, shapes, flags and the bytes.
inline void expect_records(const std::string& path, const std::vector<TensorStorage>& got,
                           const nlohmann::json& expected, bool check_n_dims = true) {
    const auto& want = expected["records"];
    // Records are paired by position, so order matters too. The assertion leaves only this helper,
    // before unequal lists could be indexed; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << path;
    for (size_t i = 0; i < got.size(); ++i) {
        const TensorStorage& ts = got[i];
        const auto& w = want[i];
        SCOPED_TRACE(path + ": " + ts.name);
        EXPECT_EQ(ts.name, w["name"].get<std::string>());
        EXPECT_EQ(static_cast<int>(ts.type), w["type"].get<int>());
        for (int d = 0; d < 5; ++d) {
            EXPECT_EQ(ts.ne[d], w["ne"][d].get<int64_t>()) << "dimension " << d;
        }
        if (check_n_dims) {
            EXPECT_EQ(ts.n_dims, w["n_dims"].get<int>());
        }
        // A flag absent from the JSON is expected to be false, so one set unexpectedly on a record
        // still fails.
        EXPECT_EQ(ts.is_f64(), w.value("is_f64", false));
        EXPECT_EQ(ts.is_i64(), w.value("is_i64", false));
        EXPECT_EQ(ts.is_f8_e4m3(), w.value("is_f8_e4m3", false));
        EXPECT_EQ(ts.is_f8_e5m2(), w.value("is_f8_e5m2", false));
        EXPECT_EQ(ts.is_int8_tensorwise(), w.value("is_int8_tensorwise", false));
        EXPECT_EQ(ts.is_int4_tensorwise(), w.value("is_int4_tensorwise", false));
        EXPECT_EQ(ts.convrot, w.value("convrot", false));
        EXPECT_EQ(ts.convrot_groupsize, w.value("convrot_groupsize", 0));
        EXPECT_EQ(ts.target_type, TAVRIN_GGML_TYPE_NONE);
        EXPECT_TRUE(ts.storage_key.empty());
        EXPECT_EQ(hex(record_bytes(path, ts)), w["data"].get<std::string>());
    }
}

// The loader refuses the folder `dir` naming `message` in its log, and reads nothing from it.
inline void expect_folder_refused(const fs::path& dir, const std::string& what, const std::string& message) {
    // The capture has to exist before parsing starts, or the refusal's message would be missed.
    tavrin_test::LogCapture log;
    ModelLoader loader;
    EXPECT_FALSE(loader.parse_file(dir.string(), "")) << what;
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << what << log.dump();
    EXPECT_TRUE(loader.catalog().empty()) << what << ": nothing is read from a refused folder";
}

}  // namespace mio_test
