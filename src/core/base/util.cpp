/*
 * Small helpers for trimming, splitting, strict parsing and rounding. Trimming and lower-casing
 * touch ASCII characters only, so multi-byte UTF-8 text passes through unchanged. The strict
 * parsers report bad text by returning false and leave the output as it was. The key=value parser
 * is built on trim and skips malformed items with a warning instead of failing.
 */
#include "core/base/util.h"

#include <stdexcept>

#include "core/base/log.h"

namespace tavrin {

namespace {
// Listed by hand because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first so that the subtraction cannot wrap.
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
    // For text that is all white space i equals the size, and substr then returns an empty string.
    return s.substr(i);
}

std::string rtrim(const std::string& s) {
    size_t n = s.size();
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
    // Empty pieces are kept: "a,,b" gives three, "a," gives two and an empty string gives one, so
    // the result always has an element.
    pieces.push_back(s.substr(start));
    return pieces;
}

namespace {
// Runs a std::sto* conversion and accepts only a text that is the number and white space.
template <typename T, typename Convert>
bool parse_whole(const std::string& text, T& out, Convert convert) {
    // The std conversions throw when there is no number or it is out of range; both cases end as
    // false.
    try {
        size_t consumed = 0;
        const T value = convert(text, &consumed);
        // The conversion stops at the first character it cannot use, so "12 " passes while "12abc"
        // leaves "abc" and is refused.
        if (!trim(text.substr(consumed)).empty()) {
            return false;
        }
        out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

// std::stof also reads "inf" and "nan", so a caller that needs a finite number must check for it.
bool parse_strict_float(const std::string& text, float& out) {
    return parse_whole(text, out, [](const std::string& t, size_t* n) { return std::stof(t, n); });
}

bool parse_strict_int(const std::string& text, int& out) {
    // With base 10 fixed, "010" is 10, and "0x10" is refused because parsing stops at the x.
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
    if (text == nullptr || *text == '\0') {
        return args;
    }
    const char* feature = label != nullptr ? label : "key=value arg";
    const std::string s(text);
    size_t start = 0;
    // Since start moves one past the separator, it ends at size + 1, which stops the loop. After a
    // trailing separator there is one more pass with an empty item, which is skipped.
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
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", feature, item.c_str());
            continue;
        }
        // The first '=' divides the item, so "k=a=b" has the value "a=b". Repeated keys are all
        // kept, in input order.
        args.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return args;
}

KeyValueArgs parse_key_value_args(const std::string& text, const char* label) {
    return parse_key_value_args(text.c_str(), label);
}

int ceil_to_multiple(int value, int multiple) {
    // Testing multiple first also prevents a remainder by zero. For 13 and 8 the last line gives 8
    // * (1 + 1) = 16, while 16 is returned here unchanged.
    if (multiple < 1 || value % multiple == 0) {
        return value;
    }
    return multiple * (value / multiple + 1);
}

}  // namespace tavrin
