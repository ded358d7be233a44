// The shared tokenizer operations: special-token split, framing into windows, base decoding.
#include <gtest/gtest.h>

#include <numeric>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer.h"

namespace {

using Strings = std::vector<std::string>;

// The text is cut at the earliest occurrence of any token, and the longest token wins where
// several start at the same place. The pieces in between are kept in order, so joining the result
// gives the input back.
TEST(SplitWithSpecialTokens, EarliestThenLongestTokenWins) {
    struct Case {
        std::string text;
        Strings tokens;
        Strings expected;
    };
    // In the second row only "<|end" matches at index 1, leaving "|>" as plain text; at the next
    // "<|" both tokens match and the longer one is taken. An empty token is ignored, since it
    // would match everywhere without moving forward, and empty text gives no pieces.
    const Case cases[] = {
        {"a<|endoftext|>b", {"<|endoftext|>"}, {"a", "<|endoftext|>", "b"}},
        {"x<|end|><|endoftext|>", {"<|end", "<|endoftext|>"}, {"x", "<|end", "|>", "<|endoftext|>"}},
        {"x<|endoftext|>", {"<|end", "<|endoftext|>"}, {"x", "<|endoftext|>"}},
        {"<s>", {"<s>"}, {"<s>"}},
        {"", {"<s>"}, {}},
        {"plain text", {"", "<s>"}, {"plain text"}},
        {"<s><s>a", {"<s>"}, {"<s>", "<s>", "a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_with_special_tokens(c.text, c.tokens), c.expected) << c.text;
    }
}

// A tokenizer with CLIP's framing settings and no vocabulary of its own.
class FramingTokenizer : public Tokenizer {
public:
    FramingTokenizer() {
        add_bos = add_eos = true;
        bos_id = 49406;
        eos_id = 49407;
        // Padding uses 0, which neither the framing ids nor iota_ids produce, so the test can
        // recognise padding by its value.
        pad_id = 0;
    }
    std::string decode_token(int) const override { return {}; }
    // Exists only because the base class requires it: the tests call pad_tokens on ids they make
    // themselves.
    bool encode(const std::string&, std::vector<int>& ids, TokenPieceCallback, std::string*) override {
        ids.clear();
        return true;
    }
};

// Counts from 1 so that 0 remains the mark of padding.
std::vector<int> iota_ids(int n) {
    std::vector<int> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), 1);
    return ids;
}

TEST(PadTokens, WindowsPaddingAndTruncation) {
    FramingTokenizer t;
    struct Case {
        const char* name;
        int n;
        uint64_t length, max_length;
        bool chunked, pad_left;
        std::vector<int> head;  // expected first entries
        std::vector<int> tail;  // expected last entries
        size_t size;
    };
    // A window of 77 holds 75 ids between its begin and end ids. So 150 ids fill exactly two
    // windows (154), one more opens a third (231), and without chunking ids 76 to 150 are dropped.
    // With a huge maximum the 10 ids just gain their two framing ids, and length 1024 then acts as
    // a minimum that is padded up to.
    const Case cases[] = {
        {"one window", 3, 77, 77, true, false, {49406, 1, 2, 3, 49407, 0}, {0}, 77},
        {"two windows", 150, 77, 77, true, false, {49406, 1}, {149, 150, 49407}, 154},
        {"third window", 151, 77, 77, true, false, {49406, 1}, {0, 0}, 231},
        {"truncated", 150, 77, 77, false, false, {49406, 1}, {74, 75, 49407}, 77},
        {"left padding", 3, 77, 77, true, true, {0, 0}, {1, 2, 3, 49407}, 77},
        {"never cut", 10, 0, 100000000, false, false, {49406, 1}, {10, 49407}, 12},
        {"at least length", 10, 1024, 100000000, false, false, {49406}, {0, 0}, 1024},
    };
    for (const Case& c : cases) {
        // The tokenizer is shared by all rows, so the side is set each time or it would carry over
        // from the row before.
        t.pad_left = c.pad_left;
        std::vector<int> ids = iota_ids(c.n);
        // 0.5 differs from the 1.0 expected for framing and padding, so a weight that lands on the
        // wrong position shows up.
        std::vector<float> weights(ids.size(), 0.5f);
        std::vector<float> mask;
        t.pad_tokens(ids, &weights, &mask, c.length, c.max_length, c.chunked);
        // Index 154 = 2 * 77 starts the third window, which carries its own begin and end ids
        // around the single id 151 before the padding.
        if (c.n == 151) {
            EXPECT_EQ(std::vector<int>(ids.begin() + 154, ids.begin() + 158), (std::vector<int>{49406, 151, 49407, 0}));
        }
        ASSERT_EQ(ids.size(), c.size) << c.name;
        ASSERT_EQ(weights.size(), c.size) << c.name;
        ASSERT_EQ(mask.size(), c.size) << c.name;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), ids.begin())) << c.name;
        // Comparing from the back lines the tail up with the end of the ids, whatever their
        // number.
        EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), ids.rbegin())) << c.name;
        // Begin and end ids count as real positions in the mask; padding alone is masked out. Both
        // have the neutral weight 1.
        for (size_t i = 0; i < ids.size(); ++i) {
            const bool framing = ids[i] == 49406 || ids[i] == 49407;
            const bool padding = ids[i] == 0;
            EXPECT_EQ(mask[i], padding ? 0.0f : 1.0f) << c.name << " at " << i;
            EXPECT_EQ(weights[i], framing || padding ? 1.0f : 0.5f) << c.name << " at " << i;
        }
    }
}

// Two ids with one weight can't be paired, so the call leaves both vectors as they were, without
// even adding framing. The mask pointer may be null.
TEST(PadTokens, MismatchedWeightsChangeNothing) {
    FramingTokenizer t;
    std::vector<int> ids = {5, 6};
    std::vector<float> weights = {1.0f};
    t.pad_tokens(ids, &weights, nullptr, 77, 77, true);
    EXPECT_EQ(ids, (std::vector<int>{5, 6}));
    EXPECT_EQ(weights.size(), 1u);
}

TEST(PadTokens, EmptyInputGivesFramingAndPadding) {
    // CLIP pads with its end id here, so index 1 is the real end and index 76 is padding with the
    // same value.
    CLIPTokenizer clip(49407);
    std::vector<int> ids;
    ASSERT_TRUE(clip.tokenize("   ", ids, nullptr, true, 77, 77, true, nullptr));
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[0], 49406);
    EXPECT_EQ(ids[1], 49407);
    EXPECT_EQ(ids[76], 49407);
}

TEST(Decode, KeepsTextThatSharesAFramingId) {
    // Id 0 is "!" in both vocabularies; CLIP with padding id 0 and Qwen2 (begin id 0, unused) keep it.
    CLIPTokenizer clip(0);
    std::vector<int> ids;
    ASSERT_TRUE(clip.encode("a , b!", ids, nullptr, nullptr));
    // encode returns no framing ids, so they are added by hand to see decode remove them.
    ids.insert(ids.begin(), 49406);
    ids.push_back(49407);
    std::string text;
    ASSERT_TRUE(clip.decode(ids, text, nullptr));
    // Decoding rebuilds blanks from the pieces and not from the input: the one before the comma
    // disappears and one appears before "!".
    EXPECT_EQ(text, "a, b !");

    Qwen2Tokenizer qwen;
    // ids still holds the CLIP ids; encode has to replace them, or the decoded text would contain
    // more than "Hi!".
    ASSERT_TRUE(qwen.encode("Hi!<|endoftext|>", ids, nullptr, nullptr));
    ASSERT_TRUE(qwen.decode(ids, text, nullptr));
    EXPECT_EQ(text, "Hi!");
}

}  // namespace
