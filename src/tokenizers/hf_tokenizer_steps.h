// The steps of a tokenizer.json file: patterns (literal or regular expression), the normalizers
// (Replace, NFC, Lowercase), pre-tokenizers (Split, ByteLevel) and decoders (Replace, ByteLevel,
// Fuse, ByteFallback), and the repair of byte strings that are not UTF-8. Every failure is reported
// as "tokenizer.json: <reason>" into the caller's error string, or logged when there is none.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/regex.h"

namespace hf {

using Matches = std::vector<std::pair<size_t, size_t>>;

// Reports "tokenizer.json: " + reason into *error, or logs it; returns false.
bool report(std::string* error, const std::string& reason);

struct Pattern {
    std::string literal;
    std::shared_ptr<tavrin::Regex> regex;  // empty for a literal

    // Successive non-overlapping matches; an empty literal matches before every code point and at
    // the end.
    bool find_matches(const std::string& text, Matches& out, std::string* error) const;
};

struct Step {
    std::string type;
    std::string content;   // Replace
    std::string behavior;  // Split
    std::shared_ptr<Pattern> pattern;
    bool invert = false;            // Split
    bool add_prefix_space = false;  // ByteLevel
};

// The byte-level map of byte-level BPE and its reverse.
struct ByteTable {
    ByteTable();
    std::array<std::string, 256> byte_to_symbol;
    std::unordered_map<char32_t, unsigned char> symbol_to_byte;
};

// A chain of normalizers, or one Replace decoder, may make a text at most this much longer: 16 times
// its length plus 4 KiB (blank-to-marker rules triple it at most). Past that, or at an empty match, a
// Replace step fails: a file whose rules multiply the text is refused instead of filling the memory.
constexpr size_t kMaxGrowthFactor = 16;
constexpr size_t kGrowthSlackBytes = 4096;
size_t growth_limit(size_t input_bytes);

bool replace_all(const Pattern& pattern, const std::string& text, const std::string& replacement, std::string& out,
                 std::string* error, size_t max_bytes);
bool split_pieces(const Pattern& pattern, const std::string& text, const std::string& behavior, bool invert,
                  std::vector<std::string>& out, std::string* error);

bool apply_normalizers(const std::vector<Step>& steps, const std::string& text, std::string& out, std::string* error);
bool pre_tokenize(const std::vector<Step>& steps, const ByteTable& bytes, const std::string& text,
                  std::vector<std::string>& out, std::string* error);
bool apply_decoders(const std::vector<Step>& steps, const ByteTable& bytes, std::vector<std::string>& pieces,
                    std::string* error);

enum class Repair { Lossy, AllOrNothing };
// Valid UTF-8 unchanged. Lossy: each maximal ill-formed subpart becomes one U+FFFD. All-or-nothing:
// one U+FFFD per byte when anything is ill-formed.
std::string repair_utf8(const std::string& bytes, Repair mode);

}  // namespace hf
