// Reads the JSON fixtures of tests/fixtures/runtime (made by tools/fixtures/make_runtime_fixtures.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"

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

using tavrin_test::LogCapture;
