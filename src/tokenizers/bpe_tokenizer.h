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

#include "core/regex.h"
#include "tokenizers/tokenizer.h"

class BPETokenizer : public Tokenizer {
public:
    // A non-empty pattern is compiled; a bad one throws std::runtime_error("invalid tokenizer regex: ...").
    explicit BPETokenizer(const std::string& pattern);

    std::string decode_token(int id) const override;  // printable-symbol form; "" for unknown ids
    bool encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                std::string* error) override;

    // The 256 (byte, symbol) pairs: bytes 33..126, 161..172, 174..255 map to themselves, the other
    // 68 bytes in ascending order to U+0100.. U+0143. The order is the vocabularies' id order.
    static std::vector<std::pair<int, std::u32string>> bytes_to_unicode();
    // UTF-8 text cut at each separator; text after the last separator is dropped.
    static std::vector<std::u32string> split_utf32(const std::string& text, char32_t separator);

    // The words of a text (the non-empty pattern matches, or the whole text without a pattern).
    bool token_split(const std::string& text, std::vector<std::string>& words, std::string* error) const;
    // The merge loop over one word (at least one code point).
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
    // at its first blank. `unescape` reads each half as the inside of a JSON string literal.
    void load_merges(const std::vector<std::u32string>& lines, bool unescape);
    void add_vocab(const std::u32string& token, int32_t id);
    int32_t token_id(const std::u32string& token, int32_t fallback) const;

    std::unique_ptr<tavrin::Regex> split_regex;
    std::map<int, std::u32string> byte_to_symbol;
    std::map<std::u32string, int> symbol_to_byte;
    std::unordered_map<std::u32string, int32_t, U32Hash> vocab;
    std::unordered_map<int32_t, std::u32string> id_to_token;
    // Key: first, U+FFFFFFFF, second (no token holds that value).
    std::unordered_map<std::u32string, int32_t, U32Hash> merge_ranks;

private:
    int32_t merge_rank(const std::u32string& first, const std::u32string& second, std::u32string& key) const;
    std::string byte_level_symbols(const std::string& word) const;
};

// The text inside a JSON string literal with its escapes resolved ("\\n" -> newline, "\\u2581" ->
// U+2581, ...). Text that is not a valid literal body comes back unchanged.
std::u32string json_unescape(const std::u32string& text);
