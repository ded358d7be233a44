// Byte-pair tokenizer: a regular-expression pre-tokenizer, the byte-to-symbol map of byte-level
// BPE, a merge loop over ranked merges and the vocabulary lookup with unknown-token or byte-token
// fallback. CLIP, Gemma, Mistral, Qwen2 and SenseNova-U1 derive from it and fill its tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/regex.h"
#include "tokenizers/tokenizer.h"

class BPETokenizer : public Tokenizer {
public:
    // A non-empty pattern is compiled; a bad one throws std::runtime_error("invalid tokenizer regex: ...").
    explicit BPETokenizer(const std::string& pattern);

    // The printable-symbol form; an id outside the vocabulary throws std::out_of_range.
    std::string decode_token(int id) const override;
    bool encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                std::string* error) override;

    // The 256 (byte, symbol) pairs: bytes 33..126, 161..172, 174..255 map to themselves, the other
    // 68 bytes in ascending order to U+0100.. U+0143. The order is the vocabularies' id order.
    static std::vector<std::pair<int, std::u32string>> bytes_to_unicode();
    // UTF-8 text cut at each separator; text after the last separator is dropped.
    static std::vector<std::u32string> split_utf32(const std::string& text, char32_t separator);

    // The words of a text (the non-empty pattern matches, or the whole text without a pattern).
    bool token_split(const std::string& text, std::vector<std::string>& words, std::string* error) const;
    // The merge loop over one word (at least one code point): the pieces, the last one carrying
    // end_of_word_suffix.
    std::vector<std::u32string> bpe(const std::u32string& word) const;

    int32_t vocab_size = 0;
    int32_t merge_count = 0;
    bool byte_level = true;
    bool byte_fallback = false;

protected:
    struct U32Hash {
        size_t operator()(const std::u32string& s) const noexcept;
    };

    void fill_byte_maps();
    // Ranks the merge lines in order (a pair listed twice keeps its later rank); each line is split
    // at its first blank. `unescape` reads each half as the inside of a JSON string literal. The
    // vocabulary must be loaded first.
    void load_merges(const std::vector<std::u32string>& lines, bool unescape);
    void add_vocab(const std::u32string& token, int32_t id);
    // A JSON object mapping token texts to ids; throws std::runtime_error("invalid vocab json str: ...").
    void load_vocab_json(const std::string& json);
    int32_t token_id(const std::u32string& token, int32_t fallback) const;

    std::unique_ptr<tavrin::Regex> split_regex;
    std::map<int, std::u32string> byte_to_symbol;
    std::map<std::u32string, int> symbol_to_byte;
    std::unordered_map<std::u32string, int32_t, U32Hash> vocab;
    std::unordered_map<int32_t, std::u32string> id_to_token;

private:
    // Merge rules over symbol ids. A symbol is a vocabulary id, or for texts that only merges name an
    // id above the vocabulary's largest (`extra_symbols_`).
    struct MergeRule {
        int32_t rank;
        int32_t merged;
    };
    static uint64_t pair_key(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }
    int32_t symbol_of(const std::u32string& text) const;  // -1 when neither table has the text
    int32_t intern(const std::u32string& text);
    bool is_vocab_symbol(int32_t symbol) const { return symbol >= 0 && symbol <= max_vocab_id_; }
    // The merge loop over [begin, end) of `word`; appends the pieces as (start, end) spans of `word`,
    // the last one including the suffix when `suffix_last` is set.
    void merge_word(const std::u32string& word, std::vector<std::pair<size_t, size_t>>& spans,
                    std::vector<int32_t>& symbols) const;
    void encode_word(const std::u32string& word, std::vector<int>& out);

    std::unordered_map<uint64_t, MergeRule> merges_;
    std::unordered_map<std::u32string, int32_t, U32Hash> extra_symbols_;
    int32_t max_vocab_id_ = -1;
    std::u32string suffix_u32_;
    // Ids of recently encoded words (byte-level words up to 64 symbols), cleared when it grows large.
    std::unordered_map<std::u32string, std::vector<int>, U32Hash> word_cache_;
};

// The text inside a JSON string literal with its escapes resolved ("\\n" -> newline, "\\u2581" ->
// U+2581, ...). Text that is not a valid literal body comes back unchanged.
std::u32string json_unescape(const std::u32string& text);
