// Unicode text operations shared by the tokenizers (utf8proc underneath): code-point stepping, NFC,
// lower-casing, white space. Inputs are UTF-8; the operations that can meet malformed text report it.
#pragma once

#include <string>

// Decodes the code point at `pos` and moves `pos` past it; false on malformed or truncated UTF-8 or
// at the end of the text.
bool next_code_point(const std::string& text, size_t& pos, char32_t& cp);

void append_utf8(std::string& out, char32_t cp);

// Unicode normalisation form C; false (with utf8proc's message in *error) when utf8proc refuses.
bool unicode_nfc(const std::string& text, std::string& out, std::string* error);

// Simple lower-case mapping per code point, with U+0130 becoming U+0069 U+0307; malformed bytes are
// copied unchanged.
std::string unicode_lowercase(const std::string& text);

// The White_Space property (the \s class of Unicode regular expressions).
bool is_unicode_space(char32_t cp);

// Every run of Unicode white space becomes one blank; malformed bytes are copied unchanged.
std::string collapse_unicode_spaces(const std::string& text);
