// The normalizer, pre-tokenizer and decoder steps of tokenizer.json files and the UTF-8 repair.
#include <gtest/gtest.h>

#include "tokenizers/hf_tokenizer_steps.h"

namespace {

using Pieces = std::vector<std::string>;

// Only the type is set; every other field keeps the default of hf::Step, so a test fills in
// pattern, content or add_prefix_space itself where the step needs it.
hf::Step step(const char* type) {
    hf::Step s;
    s.type = type;
    return s;
}

hf::Pattern literal(const std::string& text) {
    hf::Pattern p;
    p.literal = text;
    return p;
}

TEST(HfSteps, SplitBehaviours) {
    const hf::Pattern hyphen = literal("-");
    const std::pair<const char*, Pieces> cases[] = {
        {"Removed", {"the", "final", "countdown"}},
        {"Isolated", {"the", "-", "final", "-", "-", "countdown"}},
        {"Contiguous", {"the", "-", "final", "--", "countdown"}},
        {"MergedWithPrevious", {"the-", "final-", "-", "countdown"}},
        {"MergedWithNext", {"the", "-final", "-", "-countdown"}},
    };
    // The hyphens match at offsets 3, 9 and 10, and the adjacent pair tells the behaviours apart:
    // Contiguous joins it to "--", while both Merged modes leave one hyphen as a piece of its own.
    for (const auto& [behavior, expected] : cases) {
        Pieces out;
        ASSERT_TRUE(hf::split_pieces(hyphen, "the-final--countdown", behavior, false, out, nullptr));
        EXPECT_EQ(out, expected) << behavior;
    }
    Pieces inverted;
    // With the invert flag the text between hyphens counts as the match, so Removed drops the
    // words and keeps the three hyphens.
    ASSERT_TRUE(hf::split_pieces(hyphen, "the-final--countdown", "Removed", true, inverted, nullptr));
    EXPECT_EQ(inverted, (Pieces{"-", "-", "-"}));
}

TEST(HfSteps, Normalizers) {
    hf::Step nfc = step("NFC"), lower = step("Lowercase"), replace = step("Replace"), insert = step("Replace");
    replace.pattern = std::make_shared<hf::Pattern>(literal(" "));
    replace.content = "\xE2\x96\x81";
    insert.pattern = std::make_shared<hf::Pattern>(literal(""));
    insert.content = "|";
    struct Case {
        std::vector<hf::Step> steps;
        std::string in, out;
    };
    // Lower-casing may lengthen the text: U+0130 becomes "i" plus a combining dot, three bytes
    // from two. The NFC and Lowercase pair needs both steps, since without NFC the accent would
    // stay a separate code point. No steps at all copy the input.
    const Case cases[] = {
        {{nfc}, "e\xCC\x81", "\xC3\xA9"},
        {{nfc}, "\xC3\xA9", "\xC3\xA9"},
        {{lower}, "\xC4\xB0", "i\xCC\x87"},
        {{lower}, "ABC \xCE\x91\xCE\x92\xCE\x93", "abc \xCE\xB1\xCE\xB2\xCE\xB3"},
        {{replace},
         "a b c",
         "a\xE2\x96\x81"
         "b\xE2\x96\x81"
         "c"},
        {{nfc, lower}, "E\xCC\x81", "\xC3\xA9"},
        {{}, "as is", "as is"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(hf::apply_normalizers(c.steps, c.in, out, nullptr)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out, error;
    // The byte 0xFF occurs in no UTF-8 text, and the normalizers refuse it instead of repairing
    // it.
    EXPECT_FALSE(hf::apply_normalizers({lower}, "a\xFF", out, &error));
    EXPECT_EQ(error, "tokenizer.json: invalid UTF-8 input");
    // A Replace whose pattern matches the empty string would insert its content between every two
    // characters (and a chain of them multiply the text): it fails instead.
    EXPECT_FALSE(hf::apply_normalizers({insert}, "ab\xC3\xA9", out, &error));
    EXPECT_EQ(error, "tokenizer.json: Replace pattern matched the empty string");
}

TEST(HfSteps, ByteLevelBothWays) {
    const hf::ByteTable bytes;
    hf::Step pre = step("ByteLevel");
    // The prefix blank goes before "Hello", so both words begin with U+0120, the byte-level form
    // of a blank.
    pre.add_prefix_space = true;
    pre.pattern = std::make_shared<hf::Pattern>();
    pre.pattern->regex = std::make_shared<tavrin::Regex>();
    ASSERT_TRUE(pre.pattern->regex->compile(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", nullptr));
    Pieces pieces;
    ASSERT_TRUE(hf::pre_tokenize({pre}, bytes, "Hello world", pieces, nullptr));
    EXPECT_EQ(pieces, (Pieces{"\xC4\xA0Hello", "\xC4\xA0world"}));
    hf::Step dec = step("ByteLevel");
    // The decoder joins all pieces into one and maps the characters back to bytes. The added
    // prefix blank stays, so the result is not quite the original text.
    ASSERT_TRUE(hf::apply_decoders({dec}, bytes, pieces, nullptr));
    EXPECT_EQ(pieces, (Pieces{" Hello world"}));
}

TEST(HfSteps, ByteFallbackAndRepair) {
    const hf::ByteTable bytes;
    hf::Step fallback = step("ByteFallback");
    const std::pair<Pieces, Pieces> cases[] = {
        {{"<0xE2>", "<0x82>", "<0xAC>", "a"}, {"\xE2\x82\xAC", "a"}},
        {{"<0xE2>", "a"}, {"\xEF\xBF\xBD", "a"}},
        {{"<0xe2>", "<0x82>", "<0xac>"}, {"\xE2\x82\xAC"}},
        {{"<0xZZ>", "<0x41"}, {"<0xZZ>", "<0x41"}},
    };
    // A run of byte tokens is decoded as a whole: E2 82 AC gives one euro sign, while E2 cut short
    // by "a" gives U+FFFD. Hex digits may be in either case, and a piece that isn't a complete
    // byte token passes unchanged.
    for (const auto& [in, out] : cases) {
        Pieces pieces = in;
        ASSERT_TRUE(hf::apply_decoders({fallback}, bytes, pieces, nullptr));
        EXPECT_EQ(pieces, out);
    }
    const std::pair<std::string, std::string> lossy[] = {
        {"a\xE2\x82"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
    };
    // Lossy puts one U+FFFD for a sequence that starts well and is cut short (E2 82, F0 9F 98),
    // but one for each byte that can't belong to a sequence: three for the surrogate ED A0 80, two
    // for the overlong C0 AF.
    for (const auto& [in, out] : lossy) {
        EXPECT_EQ(hf::repair_utf8(in, hf::Repair::Lossy), out);
    }
    // AllOrNothing gives up the whole string at a fault, with one U+FFFD per input byte: three
    // bytes give three, and the valid "a" is lost too.
    EXPECT_EQ(hf::repair_utf8("a\xE2\x82", hf::Repair::AllOrNothing), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
