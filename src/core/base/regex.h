// Unicode-aware regular expressions over Oniguruma (UTF-8, Oniguruma syntax) for the tokenizers'
// split patterns. Patterns and inputs must be well-formed UTF-8 (is_valid_utf8, core/base/utf8.h); every
// failure is reported as a text, nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct re_pattern_buffer;  // Oniguruma's compiled pattern

namespace tavrin {

class Regex {
public:
    Regex() = default;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // On success the new pattern replaces the held one; on failure the held one stays usable.
    // `error` (may be null) is cleared, then receives the reason of a failure.
    bool compile(const std::string& pattern, std::string* error);

    // Every non-overlapping match, left to right, as byte ranges (begin, end). An empty match is
    // reported once per position, and not right after a recorded match. Safe to call from several
    // threads on one compiled pattern. The backtracking of one call is bounded (about a thousand
    // retries per input byte, plus a few million): a pattern that backtracks catastrophically on the
    // input fails with an error instead of running for minutes.
    bool find_matches(const std::string& input, std::vector<std::pair<size_t, size_t>>& out, std::string* error) const;

    bool compiled() const { return regex_ != nullptr; }

private:
    re_pattern_buffer* regex_ = nullptr;
};

}  // namespace tavrin
