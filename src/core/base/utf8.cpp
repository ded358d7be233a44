/*
 * Converts between UTF-8 and UTF-32 and validates UTF-8. The decoder handles one character and
 * signals failure with length 0; the two loops that call it advance by the returned length, one
 * throwing on failure and the other returning false. Encoding is written out separately and makes
 * its own check of the code point range.
 */
#include "core/base/utf8.h"

#include <stdexcept>

namespace tavrin {

size_t decode_utf8_char(const unsigned char* s, size_t n, char32_t* cp, const char** reason) {
    auto fail = [reason](const char* why) -> size_t {
        if (reason != nullptr) {
            *reason = why;
        }
        return 0;
    };
    const unsigned char b0 = s[0];
    size_t len = 0;
    char32_t value = 0;
    char32_t min_cp = 0;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    // The high bits of the lead byte give the length and the low bits start the value. min_cp is
    // the smallest code point that needs this length. Continuation bytes (0x80 to 0xBF) and 0xF8
    // upwards match no branch.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        value = b0 & 0x1F;
        min_cp = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0F;
        min_cp = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07;
        min_cp = 0x10000;
    } else {
        return fail("invalid UTF-8 lead byte");
    }
    // Must come before the loop, which reads up to s[len - 1].
    if (n < len) {
        return fail("truncated UTF-8 sequence");
    }
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = s[k];
        if ((b & 0xC0) != 0x80) {
            return fail("invalid UTF-8 continuation byte");
        }
        // E2 82 AC goes 0x2, 0x82, 0x20AC: six more bits per byte.
        value = (value << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, and is refused, so each code point has just one accepted
    // encoding.
    if (value < min_cp) {
        return fail("overlong UTF-8 sequence");
    }
    // Four bytes can carry more than Unicode allows: F4 90 80 80 gives 0x110000.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return fail("invalid UTF-8 code point");
    }
    *cp = value;
    return len;
}

std::u32string utf8_to_utf32(const std::string& s) {
    std::u32string out;
    // A character takes at least one byte, so the byte count is enough room.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const char* reason = nullptr;
        const size_t len = decode_utf8_char(p + i, s.size() - i, &cp, &reason);
        if (len == 0) {
            throw std::range_error(reason);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("code point cannot be encoded as UTF-8");
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The value is not checked here; a surrogate or negative number makes utf32_to_utf8 throw later.
std::u32string unicode_value_to_utf32(int code_point) {
    return std::u32string(1, static_cast<char32_t>(code_point));
}

bool is_valid_utf8(const char* data, size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t len = decode_utf8_char(s + i, size - i, &cp, nullptr);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace tavrin
