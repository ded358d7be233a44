/*
 * Checks that tavrin::Regex finds successive matches as byte ranges, refuses malformed UTF-8 in
 * patterns and inputs, and keeps a good pattern when a later one fails to compile. It also covers
 * moving a compiled regex and searching with one object from several threads. A search needs an
 * earlier successful compile.
 */
#include "core/base/regex.h"
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <thread>

using Ranges = std::vector<std::pair<size_t, size_t>>;

namespace {
Ranges matches(const std::string& pattern, const std::string& input) {
    tavrin::Regex re;
    std::string error;
    EXPECT_TRUE(re.compile(pattern, &error)) << error;
    Ranges out;
    EXPECT_TRUE(re.find_matches(input, out, &error)) << error;
    return out;
}
}  // namespace

TEST(Regex, FindAllSemantics) {
    // An empty match is found at each position, including the end of the input.
    EXPECT_EQ(matches("x*", "ab"), (Ranges{{0, 0}, {1, 1}, {2, 2}}));
    // After a matches 0..1, the empty match at 1 is not reported because it touches the previous
    // match; the next one is at 2.
    EXPECT_EQ(matches("a|", "ab"), (Ranges{{0, 1}, {2, 2}}));
    EXPECT_EQ(matches("a", ""), Ranges{});
    // Ranges count bytes: the first word has five letters but ends at 6.
    EXPECT_EQ(matches("\\p{L}+", "h\xC3\xA9llo w\xC3\xB6rld"), (Ranges{{0, 6}, {7, 13}}));
    // An empty match steps over a whole multi-byte character.
    EXPECT_EQ(matches("x*", "\xE2\x82\xAC"), (Ranges{{0, 0}, {3, 3}}));
    // A tokenizer-style split pattern.
    EXPECT_EQ(matches("'s|'t| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+", "it's 42!"),
              (Ranges{{0, 2}, {2, 4}, {4, 7}, {7, 8}}));
}

TEST(Regex, RefusesMalformedUtf8AndReportsErrors) {
    tavrin::Regex re;
    std::string error = "stale";
    // Starts with an old entry to show that a failed search empties the list.
    Ranges out{{9, 9}};
    EXPECT_FALSE(re.find_matches("abc", out, &error));
    EXPECT_EQ(error, "regex has not been compiled");
    EXPECT_TRUE(out.empty());

    // The sequences cover overlong forms, a surrogate, values above U+10FFFF, cut-off characters
    // and a lone continuation byte.
    for (const std::string& bad : {std::string("a\xC0\x80"), std::string("\xED\xA0\x80"),
                                   std::string("\xF5\x80\x80\x80"), std::string("\xE2\x82"), std::string("\x80"),
                                   std::string("\xF4\x90\x80\x80"), std::string("\xE0\x80\xAF"), std::string("\xC2")}) {
        EXPECT_FALSE(re.compile(bad, &error));
        EXPECT_EQ(error, "regex pattern is not valid UTF-8");
    }
    EXPECT_FALSE(re.compiled());
    EXPECT_TRUE(re.compile("", &error));
    EXPECT_TRUE(error.empty());

    ASSERT_TRUE(re.compile("b+", &error));
    // The input holds a match at 1..3, but the cut-off character at its end makes the whole search
    // fail.
    EXPECT_FALSE(re.find_matches("abb\xE2", out, &error));
    EXPECT_EQ(error, "regex input is not valid UTF-8");
    // The explicit length keeps the bytes after the embedded zero, where the bad byte lies. The
    // error pointer may be null.
    EXPECT_FALSE(re.find_matches(std::string("a\0\xFF", 3), out, nullptr));

    // A syntax error keeps the previous pattern usable.
    EXPECT_FALSE(re.compile("(ab", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find("end pattern with unmatched parenthesis"), std::string::npos) << error;
    ASSERT_TRUE(re.find_matches("abb", out, &error));
    EXPECT_EQ(out, (Ranges{{1, 3}}));

    // Boundary sequences that are valid.
    EXPECT_TRUE(tavrin::is_valid_utf8("\xF4\x8F\xBF\xBF", 4));
    EXPECT_TRUE(tavrin::is_valid_utf8("\xEF\xBF\xBF\xC2\x80", 5));
    EXPECT_TRUE(tavrin::is_valid_utf8(std::string("\0", 1).data(), 1));
}

TEST(Regex, MoveAndConcurrentSearch) {
    tavrin::Regex a;
    ASSERT_TRUE(a.compile("[0-9]+", nullptr));
    tavrin::Regex b(std::move(a));
    EXPECT_FALSE(a.compiled());
    tavrin::Regex c;
    // Gives c a pattern of its own, which the move assignment must replace; x would find nothing
    // in the digits below.
    ASSERT_TRUE(c.compile("x", nullptr));
    c = std::move(b);
    std::string input;
    for (int i = 0; i < 1000; ++i)
        input += std::to_string(i) + " ";
    std::vector<std::thread> threads;
    std::vector<size_t> counts(4);
    for (size_t t = 0; t < counts.size(); ++t) {
        // The threads share c, but each has its own match list and its own slot in counts, which
        // is sized beforehand, so no lock is needed.
        threads.emplace_back([&, t] {
            Ranges out;
            c.find_matches(input, out, nullptr);
            counts[t] = out.size();
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t n : counts)
        EXPECT_EQ(n, 1000u);
}
