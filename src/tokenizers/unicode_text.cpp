/*
 * Steps through UTF-8 text one code point at a time and offers NFC, lower-casing and blank
 * collapsing over it, with utf8proc doing the decoding and the mapping tables. Lower-casing and
 * collapsing share one loop: they decode at a copy of the position and, when that fails, copy one
 * byte and step on, so malformed input still ends the loop. No state outlives a call.
 */
#include "tokenizers/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>

bool next_code_point(const std::string& text, size_t& pos, char32_t& cp) {
    if (pos >= text.size()) {
        return false;
    }
    utf8proc_int32_t value = 0;
    const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos;
    const utf8proc_ssize_t n = utf8proc_iterate(s, static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
    // On failure pos and cp stay as they were, so a caller that loops must advance by itself.
    if (n <= 0 || value < 0) {
        return false;
    }
    pos += static_cast<size_t>(n);
    cp = static_cast<char32_t>(value);
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    // A value above U+10FFFF encodes to 0 bytes, so nothing is appended for it.
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool unicode_nfc(const std::string& text, std::string& out, std::string* error) {
    out.clear();
    if (text.empty()) {
        return true;
    }
    utf8proc_uint8_t* result = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {
        if (error != nullptr) {
            *error = utf8proc_errmsg(n);
        }
        return false;
    }
    out.assign(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
    // utf8proc_map allocates its result with malloc, so it is released with free once copied.
    std::free(result);
    return true;
}

std::string unicode_lowercase(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++pos;
            continue;
        }
        char32_t cp = 0;
        size_t next = pos;
        if (!next_code_point(text, next, cp)) {
            out += text[pos++];
            continue;
        }
        // utf8proc_tolower maps one code point to one, so this two-code-point result has to be
        // written by hand.
        if (cp == 0x130) {
            append_utf8(out, 0x69);
            append_utf8(out, 0x307);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
        pos = next;
    }
    return out;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string collapse_unicode_spaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    bool in_space = false;
    while (pos < text.size()) {
        char32_t cp = 0;
        size_t next = pos;
        if (!next_code_point(text, next, cp)) {
            out += text[pos++];
            // A malformed byte ends a run: blank, bad byte, blank keeps both blanks.
            in_space = false;
            continue;
        }
        if (is_unicode_space(cp)) {
            // Only the first space of a run is written, so "a", U+3000, tab, "b" gives "a b".
            // Leading and trailing runs shrink to one blank but are not trimmed.
            if (!in_space) {
                out += ' ';
            }
            in_space = true;
        } else {
            out.append(text, pos, next - pos);
            in_space = false;
        }
        pos = next;
    }
    return out;
}
