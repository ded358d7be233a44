// UTF-8 <-> UTF-32 conversion and strict UTF-8 validation, all through one decoder.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// UTF-8 <-> UTF-32 (code points up to U+10FFFF). Malformed input (overlong forms, surrogates,
// truncated or stray sequences, code points past U+10FFFF) throws std::range_error.
std::u32string utf8_to_utf32(const std::string& s);
std::string utf32_to_utf8(const std::u32string& s);
std::u32string unicode_value_to_utf32(int code_point);

// The strict UTF-8 character at the start of [s, s + n), n > 0: its length in bytes, with its code
// point in *cp. 0 when the bytes start no well-formed character, with the reason in *reason (when
// not null). The one decoder behind utf8_to_utf32 and is_valid_utf8.
size_t decode_utf8_char(const unsigned char* s, size_t n, char32_t* cp, const char** reason);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut-off sequence.
bool is_valid_utf8(const char* data, size_t size);

}  // namespace tavrin
