/*
 * Checks the prompt parser, which turns bracket notation into pairs of text and weight, and the
 * function that splits quoted text into characters. The parser is compared with a table of worked
 * results and with reference_parse, a slow regex version defined here, on random and deeply nested
 * prompts. Weights are compared bit for bit, so a parser that multiplies in another order can fail
 * through rounding alone.
 */
#include "core/base/prompt_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
// GCC 12 warns inside libstdc++'s <regex> (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace {

const float k11 = 1.1f;
// Rounded to float once and then used as a factor. Dividing by 1.1f at each bracket instead could
// round differently and break the bit comparison.
const float kSquare = 1.0f / 1.1f;

// The algorithm in its direct form: a std::regex search on the remaining text for every token and
// entry-by-entry multiplication. Quadratic, but an independent statement of the rules.
WeightedPrompt reference_parse(const std::string& text) {
    // The first alternative that matches wins, so escapes stand before the lone backslash and
    // BREAK before ordinary text. The text class leaves out B so that a word is cut at each B and
    // BREAK gets its chance there.
    static const std::regex token(R"(\\\(|\\\)|\\\[|\\\]|\\\\|\\|\(|\[|\)|\]|\bBREAK\b|[^\\()\[\]:B]{1,1024}|:|\bB)");
    static const std::regex brk(R"(\s*\bBREAK\b\s*)");
    WeightedPrompt res;
    std::vector<size_t> parens, squares;
    std::string remaining = text;
    std::smatch m;
    // Multiplies the entries from the given index to the end, so nested brackets compound.
    auto mul = [&](size_t from, float f) {
        for (size_t i = from; i < res.size(); ++i)
            res[i].second *= f;
    };
    // The search restarts on a shortened string, whose beginning counts as a word boundary. That
    // is why xBREAK yields x and a BREAK marker. In BREAKBREAK the first word is followed by a B,
    // so it falls apart into B and REAK as text, and just the second becomes a marker.
    while (std::regex_search(remaining, m, token)) {
        const std::string tok = m[0];
        const std::string rest = m.suffix();
        if (tok == ":") {
            size_t j = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
            while (j < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[j])) || rest[j] == '.'))
                ++j;
            // A weight needs at least one character and a closing bracket directly after it. In
            // (a:1e2) the scan stops at the e, and in (a:1.5:2) at the second colon, so those
            // colons stay text.
            if (j < rest.size() && rest[j] == ')' && j > 0) {
                const std::string num = rest.substr(0, j);
                char* end = nullptr;
                const float v = std::strtof(num.c_str(), &end);
                // The whole number must convert: a lone dot does not, and a value that overflows
                // to infinity is refused. Either way the colon is kept as text.
                if (end == num.c_str() + num.size() && std::isfinite(v)) {
                    // With no open round bracket the weight has no effect but is still removed, so
                    // "a:1.5) b" becomes "a b".
                    if (!parens.empty()) {
                        mul(parens.back(), v);
                        parens.pop_back();
                    }
                    remaining = rest.substr(j + 1);
                    continue;
                }
            }
        }
        if (tok == "(") {
            // Remembers the index of the next entry, so that closing the bracket weights what was
            // added since.
            parens.push_back(res.size());
        } else if (tok == "[") {
            squares.push_back(res.size());
        } else if (tok == ")" && !parens.empty()) {
            mul(parens.back(), k11);
            parens.pop_back();
        } else if (tok == "]" && !squares.empty()) {
            mul(squares.back(), kSquare);
            squares.pop_back();
        } else if (tok == "\\(") {
            res.emplace_back("(", 1.0f);
        } else if (std::regex_search(tok, brk)) {
            res.emplace_back("BREAK", -1.0f);
        } else {
            // Besides text, this takes closing brackets with no partner, colons that start no
            // weight, and the escapes other than \(, which keep their backslash.
            res.emplace_back(tok, 1.0f);
        }
        remaining = rest;
    }
    // Brackets left open are closed at the end of the prompt, round ones before square ones. The
    // order can change the last bit of a weight.
    for (size_t p : parens)
        mul(p, k11);
    for (size_t p : squares)
        mul(p, kSquare);
    // An empty prompt still gives one entry, with empty text and weight 1.
    if (res.empty())
        res.emplace_back("", 1.0f);
    // Joins neighbours of equal weight. The index stays put after a join, so the longer entry is
    // compared with its new neighbour.
    for (size_t i = 1; i < res.size();) {
        if (res[i].second == res[i - 1].second) {
            res[i - 1].first += res[i].first;
            res.erase(res.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return res;
}

// Copies the float's bytes, so that even 0.0 and -0.0 count as different.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

void expect_same(const WeightedPrompt& got, const WeightedPrompt& want, const std::string& prompt) {
    ASSERT_EQ(got.size(), want.size()) << "prompt: " << prompt;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "prompt: " << prompt << " entry " << i;
        EXPECT_EQ(bits(got[i].second), bits(want[i].second)) << "prompt: " << prompt << " entry " << i;
    }
}

}  // namespace

TEST(PromptAttention, WorkedExamples) {
    EXPECT_EQ(bits(kSquare), 0x3F68BA2Eu);
    struct Case {
        std::string prompt;
        WeightedPrompt want;
    };
    // Round and square brackets are tracked separately and may cross: in ([a)] the round one
    // closes first and the square one still applies, giving k11 * kSquare.
    const std::vector<Case> cases = {
        {"", {{"", 1.0f}}},
        {"a (b) c", {{"a ", 1.0f}, {"b", k11}, {" c", 1.0f}}},
        {"((b))", {{"b", k11 * k11}}},
        {"[b]", {{"b", kSquare}}},
        {"(a:1.5)", {{"a", 1.5f}}},
        {"(a:+1.5)", {{"a", 1.5f}}},
        {"(a:-1)", {{"a", -1.0f}}},
        {"(a: 1.5)", {{"a: 1.5", k11}}},
        {"(a:1.5 )", {{"a:1.5 ", k11}}},
        {"(a:1e2)", {{"a:1e2", k11}}},
        {"(a:.)", {{"a:.", k11}}},
        {"(a:)", {{"a:", k11}}},
        {"(a:1.5:2)", {{"a:1.5", 2.0f}}},
        {"a:1.5) b", {{"a b", 1.0f}}},
        {"(a", {{"a", k11}}},
        {"a)", {{"a)", 1.0f}}},
        {"[a", {{"a", kSquare}}},
        {"a BREAK b", {{"a ", 1.0f}, {"BREAK", -1.0f}, {" b", 1.0f}}},
        {"BREAK BREAK", {{"BREAK", -1.0f}, {" ", 1.0f}, {"BREAK", -1.0f}}},
        {"(a BREAK)", {{"a ", k11}, {"BREAK", -k11}}},
        {"xBREAK", {{"x", 1.0f}, {"BREAK", -1.0f}}},
        {"BREAKBREAK", {{"BREAK", 1.0f}, {"BREAK", -1.0f}}},
        {"BREAKx", {{"BREAKx", 1.0f}}},
        {"\\(a", {{"(a", 1.0f}}},
        {"(a\\))", {{"a\\)", k11}}},
        {"([a)]", {{"a", k11 * kSquare}}},
    };
    // Both parsers face the table, so the reference is itself checked before later tests rely on
    // it.
    for (const auto& c : cases) {
        expect_same(parse_prompt_attention(c.prompt), c.want, c.prompt);
        expect_same(reference_parse(c.prompt), c.want, c.prompt);
    }
    // A text token of the reference pattern holds at most 1024 characters, which would cut this
    // run into 1024 and 476. The result must still be one entry.
    const std::string run(1500, 'x');
    expect_same(parse_prompt_attention(run), {{run, 1.0f}}, "1500 x");
}

TEST(PromptAttention, MatchesDirectAlgorithmOnRandomPrompts) {
    // Short prompts from an alphabet rich in notation: brackets, escapes, weights, BREAK pieces.
    const std::vector<std::string> pieces = {"(",    ")", "[",  "]", ":",     "1.5",  "0.8", "-2",
                                             "+",    ".", "\\", "B", "BREAK", "REAK", " ",   "a",
                                             "word", "_", "\n", "é", ":1.2)", "\\(",  "((",  "]]"};
    // The fixed seed and the plain remainder give the same prompts on each run, so a failure can
    // be repeated.
    std::mt19937 gen(1234);
    for (int n = 0; n < 3000; ++n) {
        std::string prompt;
        const int len = static_cast<int>(gen() % 24);
        for (int i = 0; i < len; ++i)
            prompt += pieces[gen() % pieces.size()];
        expect_same(parse_prompt_attention(prompt), reference_parse(prompt), prompt);
        // The assertion inside expect_same leaves just that helper, so the loop has to stop
        // itself.
        if (HasFailure())
            return;
    }
}

TEST(PromptAttention, DeepNestingKeepsExactProducts) {
    // Every level holds text, so each closing bracket multiplies many distinct weights; unclosed
    // brackets are closed in bulk at the end. Compared with the direct algorithm.
    for (const std::string unit : {"(a", "[a", "(a[b", "(a:1.01)(b", "a(b)["}) {
        std::string prompt;
        for (int i = 0; i < 300; ++i)
            prompt += unit;
        // Appends 50 square and 100 round closing brackets. After 300 times "(a", the square ones
        // have no partner and become text, and 200 round brackets remain to be closed at the end.
        for (int i = 0; i < 150; ++i)
            prompt += (i % 3 == 0) ? "]" : ")";
        expect_same(parse_prompt_attention(prompt), reference_parse(prompt), unit);
    }
}

TEST(PromptAttention, SplitQuotation) {
    auto texts = [](const WeightedPrompt& p) {
        std::vector<std::string> t;
        for (const auto& e : p)
            t.push_back(e.first);
        return t;
    };
    using S = std::vector<std::string>;
    // Text outside the quotation stays whole, the inside is split by character, and each piece
    // keeps the weight of its entry.
    const auto r = split_quotation_attention({{"say 'hi' now", 1.2f}});
    EXPECT_EQ(texts(r), (S{"say ", "'", "h", "i", "'", " now"}));
    for (const auto& e : r)
        EXPECT_EQ(e.second, 1.2f);
    // An apostrophe between letters neither opens nor closes a quotation. Inside one it is just
    // another character.
    EXPECT_EQ(texts(split_quotation_attention({{"it's", 1.0f}})), (S{"it's"}));
    EXPECT_EQ(texts(split_quotation_attention({{"'it's'", 1.0f}})), (S{"'", "i", "t", "'", "s", "'"}));
    EXPECT_EQ(texts(split_quotation_attention({{"a 'b", 1.0f}})), (S{"a 'b"}));
    // A second opening mark restarts the quotation, so the first stays in the plain text. The
    // literal is broken up because b and c are hex digits and would extend the escapes before
    // them.
    EXPECT_EQ(texts(split_quotation_attention({{"a \xE2\x80\x98"
                                                "b \xE2\x80\x98"
                                                "c\xE2\x80\x99 d",
                                                1.0f}})),
              (S{"a \xE2\x80\x98"
                 "b ",
                 "\xE2\x80\x98", "c", "\xE2\x80\x99", " d"}));
    EXPECT_EQ(texts(split_quotation_attention({{"\xE2\x80\x9C\xC3\xA9\xE2\x80\x9D", 1.0f}})),
              (S{"\xE2\x80\x9C", "\xC3\xA9", "\xE2\x80\x9D"}));
    // A character is judged by its first byte: the lead byte E2 swallows the closing mark.
    EXPECT_EQ(texts(split_quotation_attention({{"x \"a\xE2\" y", 1.0f}})), (S{"x \"a\xE2\" y"}));
    EXPECT_EQ(texts(split_quotation_attention({{"\"a\xE2\"", 1.0f}})),
              (S{"\"", "a", "\xE2", "\""}));  // cut off by the end: one byte
    EXPECT_EQ(texts(split_quotation_attention({{"\"\xE2\"", 1.0f}})), (S{"\"", "\xE2", "\""}));
    EXPECT_EQ(texts(split_quotation_attention({{"a", 1.0f}, {"\"b\"", 2.0f}})), (S{"a", "\"", "b", "\""}));
}
