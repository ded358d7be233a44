// The Qwen2 tokenizer (Qwen-family LLM text encoders) and its SenseNova-U1 variant: byte-level BPE
// whose vocabulary is built from the merges list and the special tokens.
#pragma once

#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class Qwen2Tokenizer : public BPETokenizer {
public:
    // An empty merges text means the built-in one; the special tokens default to Qwen2's 31.
    explicit Qwen2Tokenizer(const std::string& merges = "");
    Qwen2Tokenizer(const std::string& merges, const std::vector<std::string>& special_tokens);

    void load_from_merges(const std::string& merges);

    // The default lists, built once per process.
    static const std::vector<std::string>& default_special_tokens();
    static const std::vector<std::string>& sensenova_special_tokens();
};

class SenseNovaU1Tokenizer : public Qwen2Tokenizer {
public:
    explicit SenseNovaU1Tokenizer(const std::string& merges = "");
};
