// Small helpers for text and numbers: string tests and edits, strict number and boolean parsers,
// key=value option strings.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// Strings. White space is the six ASCII characters " \t\n\v\f\r"; bytes >= 0x80 never are.
bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
bool contains(const std::string& s, const std::string& sub);
void replace_all_chars(std::string& s, char from, char to);
std::string escape_line_breaks(const std::string& s);  // "\r" -> "\\r", "\n" -> "\\n"
std::string trim(const std::string& s);
std::string ltrim(const std::string& s);
std::string rtrim(const std::string& s);
// Pieces between delimiters, empty ones included; n delimiters give n + 1 pieces.
std::vector<std::string> split_string(const std::string& s, char delimiter);
std::string to_lower_ascii(std::string s);  // only 'A'..'Z' change

// Strict parsers: the whole text must be the number (surrounding white space allowed). On failure
// they return false and leave `out` untouched; they never throw.
bool parse_strict_float(const std::string& text, float& out);
bool parse_strict_int(const std::string& text, int& out);
bool parse_strict_bool(const std::string& text, bool& out);  // 1/true/yes/on, 0/false/no/off

using KeyValueArgs = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1, b=2; c=3" at ',' and ';' into trimmed (key, value) pairs in input order. An item
// without '=' is skipped with the warning "ignoring malformed <label> '<item>'" (label defaults to
// "key=value arg"); empty items are skipped silently.
KeyValueArgs parse_key_value_args(const char* text, const char* label);
KeyValueArgs parse_key_value_args(const std::string& text, const char* label);

// value rounded up to a multiple (unchanged when multiple < 1): (7, 4) -> 8, (-5, 4) -> 0.
int ceil_to_multiple(int value, int multiple);

}  // namespace tavrin
