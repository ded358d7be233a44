#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tavrin;

TEST(Utf8, Utf8RoundTripAndStrictness) {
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
        // The validity check refuses the same texts.
        EXPECT_FALSE(is_valid_utf8(m.data(), m.size())) << testing::PrintToString(m);
    }
    EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0x110000))), std::range_error);
    EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0xD800))), std::range_error);
}
