// The Mistral tokenizer (Mistral Small 3.2 and Ministral text encoders): byte-level BPE with a
// vocabulary document of 131,072 entries whose first 1,000 ids are special tokens.
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class MistralTokenizer : public BPETokenizer {
public:
    // Uses the given merges text and vocabulary JSON only when both are non-empty, else the built-in
    // pair. Invalid vocabulary JSON throws std::runtime_error("invalid vocab json str: ...").
    MistralTokenizer(const std::string& merges = "", const std::string& vocab_json = "");

    void load_from_merges(const std::string& merges, const std::string& vocab_json);
};
