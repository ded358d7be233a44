// The Gemma tokenizer: BPE over code points (not mapped bytes) with the 262,144-entry Gemma
// vocabulary. Text between special tokens is one word whose blanks become U+2581; pieces missing
// from the vocabulary fall back to byte tokens "<0xXX>".
#pragma once

#include <string>

#include "tokenizers/bpe_tokenizer.h"

class GemmaTokenizer : public BPETokenizer {
public:
    // Uses the given merges text and vocabulary JSON only when both are non-empty, else the built-in
    // pair. Invalid vocabulary JSON throws std::runtime_error("invalid vocab json str: ...").
    GemmaTokenizer(const std::string& merges = "", const std::string& vocab_json = "");

    // The merges text holds each half as the inside of a JSON string literal (newline, tab, quote and
    // backslash escaped); the halves are unescaped here so those merges apply.
    void load_from_merges(const std::string& merges, const std::string& vocab_json);
    std::string normalize(const std::string& text) const override;
};
