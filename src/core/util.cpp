/*
 * Stateless helpers for text, strict number parsing, option strings, UTF-8, paths and weight
 * types. The parsers share trim and its fixed set of white space, and parse_whole turns the
 * exceptions of the std::sto* functions into a plain false. UTF-8 decoding goes through
 * decode_utf8_char, which reports errors by length 0 and a reason; the string converters turn bad
 * input into std::range_error.
 */
#include "core/util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/log.h"
#include "ggml-tavrin-types.h"

namespace {
// Compares with literal characters instead of calling std::isspace, so the locale has no influence
// and bytes from 0x80 up, which are negative where char is signed, need no cast.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first: without it the unsigned subtraction would wrap around for a
    // suffix longer than s, and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& sub) {
    return s.find(sub) != std::string::npos;
}

void replace_all_chars(std::string& s, char from, char to) {
    for (char& c : s) {
        if (c == from) {
            c = to;
        }
    }
}

std::string escape_line_breaks(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ltrim(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) {
        ++i;
    }
    return s.substr(i);
}

std::string rtrim(const std::string& s) {
    size_t n = s.size();
    // Testing n before reading s[n - 1] lets a text of nothing but white space end as an empty
    // string.
    while (n > 0 && is_space(s[n - 1])) {
        --n;
    }
    return s.substr(0, n);
}

std::string trim(const std::string& s) {
    return rtrim(ltrim(s));
}

std::vector<std::string> split_string(const std::string& s, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == delimiter) {
            pieces.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The piece after the last delimiter is added outside the loop. So "a," gives "a" and "", and
    // an empty text gives one empty piece.
    pieces.push_back(s.substr(start));
    return pieces;
}

std::string path_join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    // Either kind of slash at the end of a serves as the separator. A leading slash in b is kept,
    // so "x" and "/y" give "x//y".
    if (a.back() == '/' || a.back() == '\\') {
        return a + b;
    }
    return a + "/" + b;
}

namespace {
// Runs a std::sto* conversion and accepts only a text that is the number and white space.
template <typename T, typename Convert>
bool parse_whole(const std::string& text, T& out, Convert convert) {
    try {
        size_t consumed = 0;
        const T value = convert(text, &consumed);
        // The std::sto* functions stop at the first character they cannot use and report how many
        // they consumed. What remains may only be white space: "12 " passes, "12x" leaves "x" and
        // fails.
        if (!trim(text.substr(consumed)).empty()) {
            return false;
        }
        out = value;
        // Both std::invalid_argument (no number) and std::out_of_range (too large) derive from
        // std::exception, so either ends in false before out is assigned.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

bool parse_strict_float(const std::string& text, float& out) {
    // Every form std::stof knows is accepted, including 1e3, inf and nan, so a caller that needs a
    // finite value has to test for it.
    return parse_whole(text, out, [](const std::string& t, size_t* n) { return std::stof(t, n); });
}

bool parse_strict_int(const std::string& text, int& out) {
    // Base 10 is fixed: "010" is ten, and "0x10" fails because the conversion stops after the 0.
    return parse_whole(text, out, [](const std::string& t, size_t* n) { return std::stoi(t, n, 10); });
}

std::string to_lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

bool parse_strict_bool(const std::string& text, bool& out) {
    const std::string t = to_lower_ascii(trim(text));
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
        out = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
        out = false;
        return true;
    }
    return false;
}

KeyValueArgs parse_key_value_args(const char* text, const char* label) {
    KeyValueArgs args;
    // Null has to be caught here, since building a std::string from it is undefined.
    if (text == nullptr || *text == '\0') {
        return args;
    }
    const char* feature = label != nullptr ? label : "key=value arg";
    const std::string s(text);
    size_t start = 0;
    // With <=, a trailing delimiter leads to one more round on an empty item, which is skipped.
    // The last item sets end to s.size(), so start becomes s.size() + 1 and the loop ends.
    while (start <= s.size()) {
        size_t end = s.find_first_of(",;", start);
        if (end == std::string::npos) {
            end = s.size();
        }
        const std::string item = trim(s.substr(start, end - start));
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        // Only the first '=' splits, so "a=b=c" gives the key "a" and the value "b=c". An item
        // such as "=x" is kept with an empty key.
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", feature, item.c_str());
            continue;
        }
        args.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return args;
}

KeyValueArgs parse_key_value_args(const std::string& text, const char* label) {
    return parse_key_value_args(text.c_str(), label);
}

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
    // The high bits of the lead byte give the length, the low bits the top of the value. min_cp is
    // the smallest code point that needs this length, used below to refuse longer spellings.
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
    if (n < len) {
        return fail("truncated UTF-8 sequence");
    }
    // Each continuation byte has the form 10xxxxxx and adds six bits. For E2 82 AC the value goes
    // 0x2, 0x82, 0x20AC.
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = s[k];
        if ((b & 0xC0) != 0x80) {
            return fail("invalid UTF-8 continuation byte");
        }
        value = (value << 6) | (b & 0x3F);
    }
    // C0 80 would decode to 0, which is below the two-byte minimum of 0x80, so a code point has
    // just one accepted spelling.
    if (value < min_cp) {
        return fail("overlong UTF-8 sequence");
    }
    // Four bytes can hold more than Unicode allows: F4 90 80 80 comes to 0x110000. The range
    // 0xD800 to 0xDFFF is reserved for UTF-16 surrogates.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return fail("invalid UTF-8 code point");
    }
    *cp = value;
    return len;
}

std::u32string utf8_to_utf32(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const char* reason = nullptr;
        const size_t len = decode_utf8_char(p + i, s.size() - i, &cp, &reason);
        // Length 0 comes with a reason set, as the address passed is not null, so the exception
        // gets a real message. Stopping here also matters because i would not advance.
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
        // The same limits as in decode_utf8_char, so whatever this function writes can be read
        // back.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("code point cannot be encoded as UTF-8");
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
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

std::u32string unicode_value_to_utf32(int code_point) {
    // The value is not checked here. A negative one turns into a huge char32_t, which
    // utf32_to_utf8 refuses.
    return std::u32string(1, static_cast<char32_t>(code_point));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int ceil_to_multiple(int value, int multiple) {
    if (multiple < 1 || value % multiple == 0) {
        return value;
    }
    // Exact multiples have already returned, so for positive values one more than the quotient is
    // the next multiple: 9 and 8 give 8 * (1 + 1) = 16.
    return multiple * (value / multiple + 1);
}

enum ggml_type tavrin_type_to_ggml_type(tavrin_type_t type) {
    const int code = static_cast<int>(type);
    if (code >= 0 && code < static_cast<int>(TAVRIN_TYPE_COUNT)) {
        return static_cast<enum ggml_type>(code);
    }
    return TAVRIN_GGML_TYPE_NONE;
}

bool validate_tensor_types(tavrin_type_t type, const char* /*label*/) {
    if (static_cast<int>(type) >= 0 && static_cast<int>(type) <= static_cast<int>(TAVRIN_TYPE_COUNT)) {
        return true;
    }
    LOG_ERROR("weight type %s is not supported by this ggml build", tavrin_type_name(type));
    return false;
}

extern "C" const char* tavrin_type_name(tavrin_type_t type) {
    return tavrin_ggml_type_name(tavrin_type_to_ggml_type(type));
}

extern "C" bool tavrin_image_byte_count(uint32_t width, uint32_t height, uint32_t channel, size_t max_bytes,
                                        size_t* out) {
    size_t bytes = 0;
    // The builtins return true on overflow, so a wrapped product never reaches the comparison with
    // max_bytes. With a 64-bit size_t, a width and height of 4294967295 still fit the first
    // product, but 4 channels overflow the second. A zero dimension gives 0 bytes and succeeds;
    // out is written only on success.
    if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<size_t>(channel), &bytes) || bytes > max_bytes) {
        return false;
    }
    if (out != nullptr) {
        *out = bytes;
    }
    return true;
}
