// Tokenizer overrides: the "--tokenizer" setting names a tokenizer.json for the main text encoder,
// or "main=FILE,clip-l=FILE,clip-g=FILE,t5=FILE" assignments (t5: a spiece.model, a Unigram
// tokenizer.json or a folder with one, for the T5 encoder of a model that has others beside it).
// Conditioners ask for their slot when they are built; the model builder then checks that every
// file the user gave was used.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class TokenizerConfig {
public:
    enum class Slot { main = 0, clip_l = 1, clip_g = 2, t5 = 3 };

    // Parses the setting (null or empty: no overrides); throws std::runtime_error on a bad entry.
    explicit TokenizerConfig(const char* spec);

    bool has(Slot slot) const { return !paths_[index(slot)].empty(); }

    // The slot's tokenizer adapted to its text encoder (padding, embedding rows, and for CLIP a
    // begin + sequence + end template), or null when the slot has no file. Every failure throws
    // std::runtime_error("failed to load tokenizer '<path>': <reason>"). A non-empty pad_token
    // that the file holds pads with its id instead of pad_id.
    std::shared_ptr<HFTokenizer> create(Slot slot, int64_t vocab_rows, int pad_id, bool pad_left, bool require_bos_eos,
                                        bool load_config, const std::string& pad_token = "") const;

    // The slot's file read as a T5 (false) or UMT5 (true) Unigram tokenizer: a spiece.model, a
    // Unigram tokenizer.json or a folder holding one (unigram_files.h); null when the slot has no
    // file. Failures throw like create's, and ids past `vocab_rows` (when positive) are one.
    std::shared_ptr<T5UniGramTokenizer> create_unigram(Slot slot, bool umt5, int64_t vocab_rows) const;
    // The T5 encoder's tokenizer: the t5 slot's file, else (with `main_too`, for a model whose
    // principal encoder is the T5) the main slot's; null when neither applies.
    std::shared_ptr<T5UniGramTokenizer> create_t5(bool main_too, bool umt5, int64_t vocab_rows) const;
    const std::string& path(Slot slot) const { return paths_[index(slot)]; }

    static const char* slot_name(Slot slot);

    // Throws when a slot has a file that no conditioner loaded.
    void validate_usage() const;

private:
    static size_t index(Slot slot) { return static_cast<size_t>(slot); }
    std::array<std::string, 4> paths_;
    mutable std::array<bool, 4> used_ = {false, false, false, false};
};
