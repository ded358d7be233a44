// The byte-pair machinery on small hand-made tables, and prompt checks shared by every tokenizer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/base/utf8.h"
#include "core/base/util.h"
#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

// Each token's id is its position in the list given, so an expected id can be read straight off
// the constructor call. Words are the runs of non-space characters matched by the pattern.
class TinyBPE : public BPETokenizer {
public:
    TinyBPE(const std::vector<std::string>& tokens, const std::string& merges, bool fallback) : BPETokenizer("\\S+") {
        byte_level = false;
        byte_fallback = fallback;
        // Lies beyond the ids of these small tables, so an unknown piece cannot be mistaken for a
        // listed token.
        unk_id = 99;
        for (size_t i = 0; i < tokens.size(); ++i) {
            add_vocab(tavrin::utf8_to_utf32(tokens[i]), static_cast<int32_t>(i));
        }
        load_merges(split_utf32(merges, U'\n'), false);
    }
};

// Calls the merge step directly, without the word split or the id lookup, so expected pieces such
// as "bc" need not be in the vocabulary.
std::vector<std::string> pieces_of(const BPETokenizer& t, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& p : t.bpe(tavrin::utf8_to_utf32(word))) {
        out.push_back(tavrin::utf32_to_utf8(p));
    }
    return out;
}

TEST(BpeMerge, LowestRankFirstAndNoOverlap) {
    struct Case {
        std::string merges, word;
        std::vector<std::string> expected;
    };
    // A merge's rank is its line number. With "b c" above "a b", "abc" joins b and c first, and
    // the a left over no longer has a b beside it. In "aaa" the left pair is taken and the last a
    // stays alone.
    const Case cases[] = {
        {"a a\n", "aaa", {"aa", "a"}},
        {"a a\n", "aaaa", {"aa", "aa"}},
        {"", "abc", {"a", "b", "c"}},
        {"b c\na b\n", "abc", {"a", "bc"}},
        {"a b\nb c\nab c\n", "abc", {"abc"}},
        {"a b\nc d\n", "abcd", {"ab", "cd"}},
        {"x y\n", "x", {"x"}},
        {"a b\na b\n", "ab", {"ab"}},
        {"a b", "ab", {"a", "b"}},  // no final newline: the line is not a merge
    };
    for (const Case& c : cases) {
        TinyBPE t({"a", "b"}, c.merges, false);
        EXPECT_EQ(pieces_of(t, c.word), c.expected) << c.merges << " / " << c.word;
    }
}

TEST(BpeMerge, FallbackToByteTokensOrUnknown) {
    // The euro sign is the three UTF-8 bytes E2 82 AC, which are tokens 1, 2 and 3 here.
    TinyBPE with_bytes({"a", "<0xE2>", "<0x82>", "<0xAC>"}, "", true);
    std::vector<int> ids;
    ASSERT_TRUE(with_bytes.encode("a€", ids, nullptr, nullptr));
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));

    // Fallback is on but the byte tokens are absent, so each of the three bytes becomes the
    // unknown id; without fallback, below, the whole character gives just one.
    TinyBPE without_bytes({"a"}, "", true);
    ASSERT_TRUE(without_bytes.encode("€", ids, nullptr, nullptr));
    EXPECT_EQ(ids, (std::vector<int>{99, 99, 99}));

    TinyBPE no_fallback({"a"}, "", false);
    ASSERT_TRUE(no_fallback.encode("a€", ids, nullptr, nullptr));
    EXPECT_EQ(ids, (std::vector<int>{0, 99}));
}

TEST(BpeMerge, PieceCallbackReplacesWords) {
    TinyBPE t({"a", "b"}, "", false);
    std::vector<int> ids;
    // Returning true means the callback has supplied the ids for that piece; false leaves it to
    // the ordinary lookup.
    auto embed = [](std::string& piece, std::vector<int>& out) {
        if (piece != "emb") {
            return false;
        }
        out.insert(out.end(), {1000, 1001});
        return true;
    };
    ASSERT_TRUE(t.encode("a emb b", ids, embed, nullptr));
    EXPECT_EQ(ids, (std::vector<int>{0, 1000, 1001, 1}));
}

TEST(ByteSymbols, PrintableMapAndOrder) {
    const auto table = BPETokenizer::bytes_to_unicode();
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(table.front(), (std::pair<int, std::u32string>{33, U"!"}));
    auto symbol_of = [&](int byte) {
        for (const auto& [b, s] : table) {
            if (b == byte) {
                return static_cast<uint32_t>(s[0]);
            }
        }
        return 0u;
    };
    // Bytes without a printable symbol of their own get 256 plus their index among such bytes: 0
    // to 32 come first, so 32 gives 288. Byte 173 follows those 33 and the 34 from 127 to 160,
    // giving 256 + 67 = 323.
    EXPECT_EQ(symbol_of(32), 288u);
    EXPECT_EQ(symbol_of(10), 266u);
    EXPECT_EQ(symbol_of(173), 323u);
    EXPECT_EQ(symbol_of(255), 255u);
    EXPECT_EQ(BPETokenizer::split_utf32("a b\nc d\ntail", U'\n'), (std::vector<std::u32string>{U"a b", U"c d"}));
}

TEST(Prompts, MalformedUtf8IsRefusedWithAMessage) {
    const std::vector<std::function<std::unique_ptr<Tokenizer>()>> makers = {
        [] { return std::make_unique<CLIPTokenizer>(49407); },      [] { return std::make_unique<Qwen2Tokenizer>(); },
        [] { return std::make_unique<GemmaTokenizer>(); },          [] { return std::make_unique<MistralTokenizer>(); },
        [] { return std::make_unique<T5UniGramTokenizer>(false); },
    };
    const std::string bad[] = {"ok \xFF end", "cut \xE2\x82", "overlong \xC0\xAF", "surrogate \xED\xA0\x80"};
    for (const auto& make : makers) {
        auto t = make();
        for (const std::string& text : bad) {
            // Filled beforehand so that the check below proves a refused prompt leaves no old ids
            // behind.
            std::vector<int> ids = {1, 2};
            std::string error;
            EXPECT_FALSE(t->encode(text, ids, nullptr, &error));
            EXPECT_TRUE(ids.empty());
            EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
        }
    }
}

}  // namespace
