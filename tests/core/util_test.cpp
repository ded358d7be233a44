#include "core/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/regex.h"

namespace {
std::vector<std::string> g_warnings;
void capture(tavrin_log_level_t level, const char* text, void*) {
    if (level >= TAVRIN_LOG_WARN)
        g_warnings.push_back(text);
}
}  // namespace

TEST(Util, StringHelpers) {
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("ab", "abc"));
    EXPECT_FALSE(ends_with("bc", "abc"));
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_FALSE(contains("abc", "d"));
    std::string s = "a.b.c";
    replace_all_chars(s, '.', '/');
    EXPECT_EQ(s, "a/b/c");
    EXPECT_EQ(escape_line_breaks("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(trim(" \t\v\f x y \r\n"), "x y");
    EXPECT_EQ(ltrim("  x "), "x ");
    EXPECT_EQ(rtrim("  x "), "  x");
    EXPECT_EQ(trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 0x7F are never white space

    EXPECT_EQ(split_string("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split_string("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_string("a,", ','), (std::vector<std::string>{"a", ""}));

    EXPECT_EQ(path_join("dir", "f"), "dir/f");
    EXPECT_EQ(path_join("dir/", "f"), "dir/f");
    EXPECT_EQ(path_join("dir\\", "f"), "dir\\f");
    EXPECT_EQ(path_join("", "f"), "f");
    EXPECT_EQ(path_join("dir", ""), "dir");
}

TEST(Util, StrictNumberParsers) {
    struct FloatCase {
        const char* text;
        bool ok;
        float value;
    };
    for (const FloatCase& c : std::vector<FloatCase>{{" 1.5 ", true, 1.5f},
                                                     {"1.5x", false, 0},
                                                     {"0x10", true, 16},
                                                     {"1e40", false, 0},
                                                     {"", false, 0},
                                                     {"-inf", true, -INFINITY},
                                                     {"2e-3\n", true, 2e-3f}}) {
        float out = 42;
        EXPECT_EQ(parse_strict_float(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 42.0f) << c.text;
    }
    struct IntCase {
        const char* text;
        bool ok;
        int value;
    };
    for (const IntCase& c : std::vector<IntCase>{
             {"0x10", false, 0}, {"-7 ", true, -7}, {"2147483648", false, 0}, {"12abc", false, 0}, {"  +3", true, 3}}) {
        int out = 42;
        EXPECT_EQ(parse_strict_int(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 42) << c.text;
    }
    bool b = false;
    EXPECT_TRUE(parse_strict_bool(" On ", b) && b);
    EXPECT_TRUE(parse_strict_bool("TRUE", b) && b);
    EXPECT_TRUE(parse_strict_bool("off", b) && !b);
    b = true;
    EXPECT_FALSE(parse_strict_bool("2", b));
    EXPECT_TRUE(b);
}

TEST(Util, KeyValueArgs) {
    g_warnings.clear();
    tavrin_set_log_callback(capture, nullptr);
    const auto args = parse_key_value_args(" a = 1 ;b=2,,c", "model arg");
    EXPECT_EQ(args, (KeyValueArgs{{"a", "1"}, {"b", "2"}}));
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0].rfind("ignoring malformed model arg 'c' --- ", 0), 0u) << g_warnings[0];

    g_warnings.clear();
    EXPECT_EQ(parse_key_value_args(std::string("=5, a=, a=b=c, x"), nullptr),
              (KeyValueArgs{{"", "5"}, {"a", ""}, {"a", "b=c"}}));
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0].rfind("ignoring malformed key=value arg 'x'", 0), 0u);

    EXPECT_TRUE(parse_key_value_args(static_cast<const char*>(nullptr), "l").empty());
    EXPECT_TRUE(parse_key_value_args("", "l").empty());
    EXPECT_TRUE(parse_key_value_args(" ,; ", "l").empty());
    tavrin_set_log_callback(nullptr, nullptr);
}

TEST(Util, Utf8RoundTripAndStrictness) {
    const std::u32string cps = {U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, U'é', 0x1F600};
    EXPECT_EQ(utf8_to_utf32(utf32_to_utf8(cps)), cps);
    EXPECT_EQ(utf32_to_utf8(U"h\u00e9"), "h\xC3\xA9");
    EXPECT_EQ(unicode_value_to_utf32(0x41), U"A");

    // Each malformed text with the reason it is refused for.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"\x80", "invalid UTF-8 lead byte"},                  // stray continuation byte
        {"\xC3", "truncated UTF-8 sequence"},                 // truncated
        {"\xC0\xAF", "overlong UTF-8 sequence"},              // overlong '/'
        {"\xE0\x80\xAF", "overlong UTF-8 sequence"},          // overlong
        {"\xED\xA0\x80", "invalid UTF-8 code point"},         // surrogate
        {"\xF4\x90\x80\x80", "invalid UTF-8 code point"},     // past U+10FFFF
        {"\xFF", "invalid UTF-8 lead byte"},                  // invalid lead byte
        {"a\xE2\x82", "truncated UTF-8 sequence"},            // truncated at the end
        {"\xE2\x28\xA1", "invalid UTF-8 continuation byte"},  // ASCII inside a sequence
    };
    for (const auto& [m, reason] : malformed) {
        EXPECT_THROW(utf8_to_utf32(m), std::range_error) << testing::PrintToString(m);
        try {
            utf8_to_utf32(m);
        } catch (const std::range_error& e) {
            EXPECT_EQ(std::string(e.what()), reason) << testing::PrintToString(m);
        }
        // The regular-expression wrapper's validity check refuses the same texts.
        EXPECT_FALSE(tavrin::is_valid_utf8(m.data(), m.size())) << testing::PrintToString(m);
    }
    EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0x110000))), std::range_error);
    EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0xD800))), std::range_error);
}

TEST(Util, NumbersAndTypes) {
    EXPECT_EQ(ceil_to_multiple(7, 4), 8);
    EXPECT_EQ(ceil_to_multiple(8, 4), 8);
    EXPECT_EQ(ceil_to_multiple(-5, 4), 0);
    EXPECT_EQ(ceil_to_multiple(7, 0), 7);

    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_F16)), 1);
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_F8_E5M2)), 44);
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_COUNT)), 46);
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(static_cast<tavrin_type_t>(-1))), 46);

    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_F8_E4M3), "f8_e4m3");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_F8_E5M2), "f8_e5m2");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_Q2_0), "q2_0");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_Q8_0), "q8_0");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_BF16), "bf16");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_COUNT), "NONE");
    EXPECT_STREQ(tavrin_type_name(static_cast<tavrin_type_t>(1000)), "NONE");
    EXPECT_STREQ(tavrin_type_name(static_cast<tavrin_type_t>(-5)), "NONE");

    g_warnings.clear();
    tavrin_set_log_callback(capture, nullptr);
    EXPECT_TRUE(validate_tensor_types(TAVRIN_TYPE_COUNT, "x"));
    EXPECT_TRUE(g_warnings.empty());
    EXPECT_FALSE(validate_tensor_types(static_cast<tavrin_type_t>(46), "x"));
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0].rfind("weight type NONE is not supported by this ggml build", 0), 0u);
    tavrin_set_log_callback(nullptr, nullptr);
}

TEST(Util, ImageByteCountsUseSizeT) {
    size_t bytes = 0;
    // 70000 x 70000 x 3 overflows 32 bits but fits size_t.
    EXPECT_TRUE(tavrin_image_byte_count(70000, 70000, 3, SIZE_MAX, &bytes));
    EXPECT_EQ(bytes, size_t(70000) * 70000 * 3);
    bytes = 7;
    EXPECT_FALSE(tavrin_image_byte_count(70000, 70000, 3, size_t(1) << 32, &bytes));
    EXPECT_EQ(bytes, 7u);
    EXPECT_FALSE(tavrin_image_byte_count(UINT32_MAX, UINT32_MAX, UINT32_MAX, SIZE_MAX, &bytes));
    EXPECT_TRUE(tavrin_image_byte_count(0, 10, 3, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
}
