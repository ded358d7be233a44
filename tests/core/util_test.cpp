/*
 * Checks the small text and number helpers: matching, trimming, splitting, strict parsing,
 * rounding up and key=value lists. The strict parsers report success through their return value
 * and leave the output argument alone on failure, so the tests preload it and look at it
 * afterwards. Key=value parsing skips a malformed piece with a warning instead of failing, and
 * LogCapture records that warning.
 */
#include "core/base/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/log_capture.h"

using namespace tavrin;
using tavrin_test::LogCapture;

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

    // There is one piece more than there are separators, so empty text gives one empty piece and a
    // trailing comma adds one.
    EXPECT_EQ(split_string("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split_string("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_string("a,", ','), (std::vector<std::string>{"a", ""}));
}

TEST(Util, StrictNumberParsersAndRounding) {
    struct FloatCase {
        const char* text;
        bool ok;
        float value;
    };
    // Outer white space and hex are accepted, trailing text is not. 1e40 exceeds the float maximum
    // of about 3.4e38 and is refused, while a written -inf is valid.
    for (const FloatCase& c : std::vector<FloatCase>{{" 1.5 ", true, 1.5f},
                                                     {"1.5x", false, 0},
                                                     {"0x10", true, 16},
                                                     {"1e40", false, 0},
                                                     {"", false, 0},
                                                     {"-inf", true, -INFINITY},
                                                     {"2e-3\n", true, 2e-3f}}) {
        // 42 is no expected value in the table, so a write on failure would be noticed.
        float out = 42;
        EXPECT_EQ(parse_strict_float(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 42.0f) << c.text;
    }
    struct IntCase {
        const char* text;
        bool ok;
        int value;
    };
    // Unlike the float parser, this one refuses hex. 2147483648 is one more than the largest
    // 32-bit int.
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
    // b is false after "off", so it is set to true to expose a write by the refused text.
    b = true;
    EXPECT_FALSE(parse_strict_bool("2", b));
    EXPECT_TRUE(b);

    EXPECT_EQ(ceil_to_multiple(7, 4), 8);
    EXPECT_EQ(ceil_to_multiple(8, 4), 8);
    EXPECT_EQ(ceil_to_multiple(-5, 4), 0);
    EXPECT_EQ(ceil_to_multiple(7, 0), 7);
}

TEST(Util, KeyValueArgs) {
    LogCapture log;
    // Both ';' and ',' separate pairs, and the empty piece between two commas is skipped without a
    // warning.
    const auto args = parse_key_value_args(" a = 1 ;b=2,,c", "model arg");
    EXPECT_EQ(args, (KeyValueArgs{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(log.messages(TAVRIN_LOG_WARN), (std::vector<std::string>{"ignoring malformed model arg 'c'"}));

    log.clear();
    // The split is at the first '=', so a=b=c has the value b=c. Empty keys, empty values and
    // repeated keys are kept in order, and a null label becomes "key=value arg" in the warning.
    EXPECT_EQ(parse_key_value_args(std::string("=5, a=, a=b=c, x"), nullptr),
              (KeyValueArgs{{"", "5"}, {"a", ""}, {"a", "b=c"}}));
    EXPECT_EQ(log.messages(TAVRIN_LOG_WARN), (std::vector<std::string>{"ignoring malformed key=value arg 'x'"}));

    EXPECT_TRUE(parse_key_value_args(static_cast<const char*>(nullptr), "l").empty());
    EXPECT_TRUE(parse_key_value_args("", "l").empty());
    EXPECT_TRUE(parse_key_value_args(" ,; ", "l").empty());
}
