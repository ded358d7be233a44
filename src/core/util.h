// Small helpers for text, numbers, key=value option strings, Unicode, files and weight types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "tavrin.h"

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
std::string path_join(const std::string& a, const std::string& b);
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

// UTF-8 <-> UTF-32 (code points up to U+10FFFF). Malformed input (overlong forms, surrogates,
// truncated or stray sequences, code points past U+10FFFF) throws std::range_error.
std::u32string utf8_to_utf32(const std::string& s);
// The strict UTF-8 character at the start of [s, s + n), n > 0: its length in bytes, with its code
// point in *cp. 0 when the bytes start no well-formed character, with the reason in *reason (when
// not null). The one decoder behind utf8_to_utf32 and is_valid_utf8 (core/regex.h).
size_t decode_utf8_char(const unsigned char* s, size_t n, char32_t* cp, const char** reason);
std::string utf32_to_utf8(const std::u32string& s);
std::u32string unicode_value_to_utf32(int code_point);

bool file_exists(const std::string& path);  // a regular file (links followed)
bool is_directory(const std::string& path);

// value rounded up to a multiple (unchanged when multiple < 1): (7, 4) -> 8, (-5, 4) -> 0.
int ceil_to_multiple(int value, int multiple);

// The ggml type of a weight type: the same number for valid weight types, TAVRIN_GGML_TYPE_NONE
// (46, "no type") for TAVRIN_TYPE_COUNT and every other value.
enum ggml_type tavrin_type_to_ggml_type(tavrin_type_t type);

// True when the type is known to this build; otherwise logs
// "weight type %s is not supported by this ggml build" and returns false.
bool validate_tensor_types(tavrin_type_t type, const char* label);
