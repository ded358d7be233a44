// Helpers shared by the tokenizer tests.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

// tests/fixtures/tokenizers/reference_ids.json, read once.
inline const nlohmann::json& reference_ids() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/tokenizers/reference_ids.json");
        if (!in) {
            throw std::runtime_error("missing fixture reference_ids.json");
        }
        return nlohmann::json::parse(in);
    }();
    return doc;
}

// A file of the built-in vocabulary set-up directory (.deps/vocab).
inline std::string vocab_file(const std::string& name) {
    return std::string(TAVRIN_VOCAB_DIR) + "/" + name;
}
