// Reads the JSON fixtures of tests/fixtures/runtime (made by tools/fixtures/make_runtime_fixtures.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.h"

inline nlohmann::json load_runtime_fixture(const std::string& name) {
    std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/runtime/" + name);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return nlohmann::json::parse(in);
}

inline float float_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint32_t bits_from_float(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Collects the log records of a scope (text and level) through the process-wide log callback.
class LogCapture {
public:
    struct Record {
        tavrin_log_level_t level;
        std::string text;
    };
    LogCapture() { tavrin_set_log_callback(&LogCapture::callback, this); }
    ~LogCapture() { tavrin_set_log_callback(nullptr, nullptr); }

    // True when some record at `level` contains `fragment`.
    bool has(tavrin_log_level_t level, const std::string& fragment) const {
        for (const Record& r : records) {
            if (r.level == level && r.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t count(tavrin_log_level_t level) const {
        size_t n = 0;
        for (const Record& r : records) {
            n += r.level == level ? 1 : 0;
        }
        return n;
    }

    std::vector<Record> records;

private:
    static void callback(tavrin_log_level_t level, const char* text, void* data) {
        static_cast<LogCapture*>(data)->records.push_back({level, text});
    }
};
