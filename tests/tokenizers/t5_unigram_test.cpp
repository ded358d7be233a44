// The Unigram tokenizer of T5: normalisation, pre-tokenisation, Viterbi segmentation on small
// hand-made vocabularies, and the refusal of unusable vocabularies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab_data.h"

namespace {

// A UMT5-form document (no precompiled rules) over the given (piece, score) pairs.
std::string document(const std::vector<std::pair<std::string, double>>& pieces) {
    nlohmann::json vocab = nlohmann::json::array();
    for (const auto& [piece, score] : pieces) {
        // The braces make a two-element array such as ["b", -3.0], because the target is already
        // an array; its position in the list is the id of the piece.
        vocab.push_back({piece, score});
    }
    // unk_id is fixed at 3, so a list passed in has to keep its unknown piece at index 3.
    return nlohmann::json{{"pre_tokenizer", {{"replacement", "\xE2\x96\x81"}, {"add_prefix_space", true}}},
                          {"model", {{"unk_id", 3}, {"vocab", vocab}}}}
        .dump();
}

// The index is the token id, so inserting or moving an entry changes the ids expected below: "▁"
// is 4, "▁a" 5, "b" 6, "ab" 7, "a" 8, "c" 9 and the empty piece 10. The literal of "▁a" is split
// because the hex escape would otherwise swallow the letter a as another digit.
const std::vector<std::pair<std::string, double>> kPieces = {
    {"<pad>", 0.0},
    {"</s>", 0.0},
    {"<s>", 0.0},
    {"<unk>", 0.0},
    {"\xE2\x96\x81", -2.0},
    {"\xE2\x96\x81"
     "a",
     -1.0},
    {"b", -3.0},
    {"ab", -4.0},
    {"a", -2.5},
    {"c", -3.5},
    {"", -9.0},
};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
// function that returns the ids.
std::vector<int> encode(Tokenizer& t, const std::string& text) {
    std::vector<int> ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, nullptr, &error)) << error;
    return ids;
}

// Each field between blanks gets the mark "M" in front, empty fields included, which is why "a  b"
// gives "MaMMb". A trailing blank opens no further field: "a " gives just "Ma", and a single blank
// gives one "M".
TEST(Metaspace, BlankFields) {
    const MetaspacePreTokenizer m("M", true);
    const std::pair<std::string, std::string> cases[] = {
        {"a b", "MaMb"}, {" b", "MMb"}, {"a ", "Ma"}, {" ", "M"}, {"ab", "Mab"}, {"a  b", "MaMMb"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(m.tokenize(in), out) << in;
    }
}

TEST(T5Unigram, ViterbiPicksTheBestTotalScore) {
    T5UniGramTokenizer t(true, document(kPieces));
    ASSERT_EQ(t.status, 0);
    struct Case {
        std::string text;
        std::vector<int> ids;
    };
    // In "abab" the winning path is "▁a" + "b" + "ab" = -1 - 3 - 4 = -8, against -9.5 when the
    // last two letters stay separate and -10 for "▁" + "ab" + "ab". The euro sign literal is split
    // before "c" since c is a hex digit too.
    const Case cases[] = {
        {"ab", {5, 6}},        // "▁a" + "b" = -4 beats "▁" + "ab" = -6
        {"abab", {5, 6, 7}},   // the later "ab" as one piece (-4) beats "a" + "b" (-5.5)
        {"a x", {5, 4, 3}},    // x has no piece: unknown
        {"a xyz", {5, 4, 3}},  // adjacent unknown characters form one unknown piece
        {"a\xE2\x82\xAC"
         "c",
         {5, 3, 9}},
        {"a   b", {5, 4, 6}},  // runs of blanks count once
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(t, c.text), c.ids) << c.text;
    }
    EXPECT_EQ(t.decode_token(10), "");  // the empty piece
    // -1 and 11 lie just outside the valid ids 0 to 10 and decode to nothing instead of indexing
    // the table.
    EXPECT_EQ(t.decode_token(-1), "");
    EXPECT_EQ(t.decode_token(11), "");
}

TEST(T5Unigram, SpecialTokensAndCallback) {
    T5UniGramTokenizer t(false);
    const std::vector<int> a = encode(t, "a");
    std::vector<int> ids = encode(t, "a</s>b");
    ASSERT_GE(ids.size(), 3u);
    // The ids of "a" alone are the prefix of the longer result, so a.size() is the position where
    // the end token must appear, however many pieces "a" takes.
    EXPECT_EQ(ids[a.size()], 1);
    // The built-in T5 vocabulary has its unknown piece at 2, unlike the hand-made list, where it
    // is 3.
    EXPECT_EQ(encode(t, "<unk>"), (std::vector<int>{2}));
    EXPECT_EQ(encode(t, "<pad>"), (std::vector<int>{0}));
    // Returning true means the callback has supplied the ids itself, so 7 stands where the end
    // token's own id 1 would be.
    auto claim = [](std::string& piece, std::vector<int>& out) {
        EXPECT_EQ(piece, "</s>");  // ordinary words are never offered
        out.push_back(7);
        return true;
    };
    ASSERT_TRUE(t.encode("a</s>", ids, claim, nullptr));
    EXPECT_EQ(ids.back(), 7);
    T5UniGramTokenizer umt5_form(true, document(kPieces));
    // In the UMT5 form "<s>" gives no ids at all, although kPieces holds it at index 2.
    EXPECT_TRUE(encode(umt5_form, "<s>").empty());
}

TEST(T5Unigram, SentencePieceWhiteSpace) {
    T5UniGramTokenizer t(false);
    // Tabs and newlines count as blanks, a run of them shrinks to one, and both ends are trimmed.
    EXPECT_EQ(t.normalize("  a \t b\n\nc  "), "a b c");
    // Text of blanks alone must not leave a lone "▁" piece behind.
    EXPECT_TRUE(encode(t, "   ").empty());
    EXPECT_EQ(encode(t, "a   b"), encode(t, "a b"));
}

// With a document passed in, the constructor doesn't throw: it records a status, and each later
// encode fails with that number in its message. The last two rows differ only in their vocab list,
// which is enough to turn status 5 into 1.
TEST(T5Unigram, UnusableVocabularyIsAnError) {
    const std::pair<std::string, int> cases[] = {
        {"{not json", 5},
        {R"({"model": {}})", 5},
        {R"({"pre_tokenizer": {"replacement": " ", "add_prefix_space": true}, "model": {"vocab": [["a", 1]]}})", 5},
        {R"({"pre_tokenizer": {"replacement": " ", "add_prefix_space": true}, "model": {"vocab": []}})", 1},
    };
    for (const auto& [doc, status] : cases) {
        T5UniGramTokenizer t(false, doc);
        EXPECT_EQ(t.status, status) << doc;
        std::vector<int> ids;
        std::string error;
        EXPECT_FALSE(t.encode("text", ids, nullptr, &error)) << doc;
        EXPECT_NE(error.find("status " + std::to_string(status)), std::string::npos) << error;
    }
}

TEST(T5Unigram, MissingUmt5VocabularySaysWhatToGive) {
    // With a vocabulary compiled in, the constructor below would succeed and there would be no
    // message to check.
    if (!load_umt5_tokenizer_json().empty()) {
        GTEST_SKIP() << "built with a UMT5 vocabulary";
    }
    try {
        T5UniGramTokenizer t(true);
        FAIL() << "constructed without a vocabulary";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--tokenizer PATH"), std::string::npos) << e.what();
    }
}

}  // namespace
