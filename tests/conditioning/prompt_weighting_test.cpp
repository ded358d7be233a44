// Prompt weights: token weights and window layouts of weighted prompts with the real CLIP and T5
// tokenizers, and the mean-preserving rescale against NumPy (tools/fixtures/make_conditioner_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/base/log.h"
#include "conditioner_test_util.h"
#include "conditioning/prompt_weighting.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using tavrin::Tensor;

constexpr int kBos = 49406;
constexpr int kEos = 49407;

TEST(ApplyTokenWeights, AgreesWithNumPy) {
    const test::FixtureFile& ref = cond_test::reference();
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        const auto& in = ref.get("weights." + std::to_string(k) + ".in");  // ggml [6, 5]
        const std::vector<float> w = ref.get("weights." + std::to_string(k) + ".w").values;
        const Tensor<float> out = apply_token_weights(Tensor<float>({6, 5}, in.values), w);
        ASSERT_EQ(out.shape(), (tavrin::Shape{6, 5}));
        const std::vector<float> want = ref.get("weights." + std::to_string(k) + ".out").values;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(out.values()[i], want[i], 1e-6f * std::max(1.0f, std::fabs(want[i]))) << i;
        }
    }
}

TEST(ApplyTokenWeights, EdgeCases) {
    // Unit weights (and no weights) return the states bit for bit.
    const std::vector<float> h = {0.1f, -2.0f, 3.5f, 1e-8f};
    EXPECT_EQ(apply_token_weights(Tensor<float>({2, 2}, h), {1.0f, 1.0f}).values(), h);
    EXPECT_EQ(apply_token_weights(Tensor<float>({2, 2}, h), {}).values(), h);
    // A weighted mean of exactly 0 leaves the weighted states without rescale.
    EXPECT_EQ(apply_token_weights(Tensor<float>({1, 2}, {1.0f, 1.0f}), {1.0f, -1.0f}).values(),
              (std::vector<float>{1.0f, -1.0f}));
    // A zero weight zeroes its token; the others grow by m0 / m1 (here 2 / 1).
    EXPECT_EQ(apply_token_weights(Tensor<float>({1, 2}, {1.0f, 1.0f}), {0.0f, 1.0f}).values(),
              (std::vector<float>{0.0f, 2.0f}));
    // A one-dimensional [hidden] tensor is one token.
    const Tensor<float> one = apply_token_weights(Tensor<float>({2}, {2.0f, 4.0f}), {0.5f});
    EXPECT_EQ(one.shape(), (tavrin::Shape{2, 1}));
    EXPECT_EQ(one.values(), (std::vector<float>{2.0f, 4.0f}));
    // A count mismatch is refused with an empty tensor.
    EXPECT_TRUE(apply_token_weights(Tensor<float>({2, 3}), {1.0f, 2.0f}).empty());
}

TEST(AttentionMask, BlockedValueIsFiniteAndStaysFiniteWhenAddedTwice) {
    const float v = attention_mask_blocked_value();
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    EXPECT_EQ(bits, 0xFE7FFFFFu);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(v + v));
    EXPECT_LT(v, -1e37f);
}

TEST(WeightedTokenize, RendersSegmentsForTheLog) {
    EXPECT_EQ(render_weighted_prompt(parse_prompt_attention("a (cat:1.5)")), "[['a ', 1], ['cat', 1.5], ]");
    EXPECT_EQ(render_weighted_prompt({{"x\ny", 1.0f}}), "[['x\\ny', 1], ]");
}

struct ClipTokens {
    std::vector<int> tokens;
    std::vector<float> weights;
};

ClipTokens clip_windows(CLIPTokenizer& tok, const std::string& prompt) {
    WeightedTokenList list;
    list.tokenizer = &tok;
    EXPECT_TRUE(weighted_tokenize(prompt, {&list}, true));
    tok.pad_tokens(list.tokens, &list.weights, nullptr, 77, 77, true);
    return {list.tokens, list.weights};
}

TEST(WeightedTokenize, ClipWeightsBreakAndWindows) {
    CLIPTokenizer tok(kEos);
    const int cat = 2368;  // "cat</w>"
    {
        SCOPED_TRACE("emphasis, de-emphasis, zero");
        const ClipTokens t = clip_windows(tok, "a ((cat)) [dog] (sky:0)");
        ASSERT_EQ(t.tokens.size(), 77u);
        EXPECT_EQ(t.tokens[0], kBos);
        EXPECT_EQ(t.tokens[2], cat);
        const std::vector<float> want = {1.0f, 1.0f, 1.1f * 1.1f, 1.0f / 1.1f, 0.0f, 1.0f, 1.0f};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(t.weights[i], want[i], 1e-6) << i;
        }
    }
    {
        SCOPED_TRACE("BREAK in the middle: the next word opens window 2");
        const ClipTokens t = clip_windows(tok, "a cat BREAK cat");
        ASSERT_EQ(t.tokens.size(), 154u);
        EXPECT_EQ(std::vector<int>(t.tokens.begin(), t.tokens.begin() + 4), (std::vector<int>{kBos, 320, cat, kEos}));
        EXPECT_EQ(t.tokens[76], kEos);
        EXPECT_EQ(std::vector<int>(t.tokens.begin() + 77, t.tokens.begin() + 80), (std::vector<int>{kBos, cat, kEos}));
    }
    {
        SCOPED_TRACE("BREAK first and last insert nothing");
        EXPECT_EQ(clip_windows(tok, "BREAK cat").tokens, clip_windows(tok, "cat").tokens);
        EXPECT_EQ(clip_windows(tok, "BREAK").tokens.size(), 77u);
    }
    // Window counts by prompt length ("cat" is one token; a BREAK after 75 tokens adds nothing).
    for (const auto& [n, windows] : std::vector<std::pair<int, size_t>>{{0, 1}, {75, 1}, {76, 2}, {100, 2}, {151, 3}}) {
        SCOPED_TRACE(std::to_string(n) + " tokens");
        std::string prompt;
        for (int i = 0; i < n; ++i) {
            prompt += "cat ";
        }
        const ClipTokens t = clip_windows(tok, prompt);
        ASSERT_EQ(t.tokens.size(), 77 * windows);
        // Every window starts with the begin token and ends with an end or pad token.
        for (size_t w = 0; w < windows; ++w) {
            EXPECT_EQ(t.tokens[77 * w], kBos);
            EXPECT_EQ(t.tokens[77 * w + 76], kEos);
        }
        if (n == 100) {  // window 2: 25 tokens, the end token, 50 pad ids
            EXPECT_EQ(t.tokens[77 + 25], cat);
            EXPECT_EQ(t.tokens[77 + 26], kEos);
        }
    }
    {
        SCOPED_TRACE("BREAK right after a full window pads nothing");
        std::string prompt;
        for (int i = 0; i < 75; ++i) {
            prompt += "cat ";
        }
        const ClipTokens t = clip_windows(tok, prompt + "BREAK dog");
        ASSERT_EQ(t.tokens.size(), 154u);
        EXPECT_EQ(t.tokens[78], 1929);  // "dog</w>" opens window 2
    }
}

TEST(WeightedTokenize, BreakIsAWordOutsideClip) {
    T5UniGramTokenizer t5;
    WeightedTokenList list;
    list.tokenizer = &t5;
    ASSERT_TRUE(weighted_tokenize("cat BREAK dog", {&list}, false));
    ASSERT_EQ(list.tokens.size(), list.weights.size());
    std::vector<int> word;
    ASSERT_TRUE(t5.encode("BREAK", word, nullptr, nullptr));
    size_t negative = 0;
    for (float w : list.weights) {
        negative += w == -1.0f ? 1 : 0;
    }
    EXPECT_EQ(negative, word.size());
}

// The work a prompt under the byte limit can cause is bounded: BREAK runs, long prompts and bracket
// nesting whose weight overflows are refused with a logged reason, every list emptied; a prompt of
// exactly the window bound still encodes.
TEST(WeightedTokenize, PromptsPastTheBoundsAreRefused) {
    CLIPTokenizer clip(kEos);
    T5UniGramTokenizer t5;
    auto repeat = [](const std::string& part, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += part;
        }
        return out;
    };
    struct Case {
        const char* title;
        std::string prompt;
        bool clip_break;
        Tokenizer* tokenizer;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"x BREAK x 2000 (16 KB)", repeat("x BREAK ", 2000), true, &clip, "prompt is too long"},
        {"BREAK after 16 windows", repeat("cat ", 1200) + "BREAK cat", true, &clip, "prompt is too long"},
        {"1200 tokens", repeat("cat ", 1200), true, &clip, nullptr},
        {"1201 tokens", repeat("cat ", 1201), true, &clip, "prompt is too long"},
        {"16 windows by BREAK", repeat("cat BREAK ", 15) + "cat", true, &clip, nullptr},
        {"2000 words for T5", repeat("1 ", 2000), false, &t5, "prompt is too long"},
        {"8000 nested brackets", repeat("(", 8000) + "x" + repeat(")", 8000), true, &clip, "is not finite"},
        {"an explicit weight overflowed", "(((x:3" + std::string(38, '0') + ")))", true, &clip, "is not finite"},
        {"deep but finite", repeat("(", 100) + "x" + repeat(")", 100), true, &clip, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        WeightedTokenList list;
        list.tokenizer = c.tokenizer;
        tavrin_test::LogCapture log;
        tavrin::OutcomeCapture outcome;
        const bool ok = weighted_tokenize(c.prompt, {&list}, c.clip_break);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
            // A refusal of the request, not a failure of the engine: the caller is told why.
            EXPECT_EQ(outcome.refusal(), TAVRIN_STATUS_INVALID_REQUEST);
            EXPECT_NE(outcome.reason().find(c.message), std::string::npos) << outcome.reason();
            EXPECT_TRUE(list.tokens.empty());
            EXPECT_TRUE(list.weights.empty());
        } else {
            EXPECT_LE(list.tokens.size(), kMaxWeightedPromptTokens);
            EXPECT_EQ(outcome.refusal(), TAVRIN_STATUS_OK);
        }
    }
}

TEST(WeightedTokenize, TokenizerFailureEmptiesEveryList) {
    CLIPTokenizer clip(kEos);
    WeightedTokenList a, b;
    a.tokenizer = &clip;
    b.tokenizer = &clip;
    b.hook = [](std::string&, std::vector<int>&) { return false; };
    // Not valid UTF-8: the tokenizer refuses it.
    EXPECT_FALSE(weighted_tokenize("cat \xff\xfe dog", {&a, &b}, true));
    EXPECT_TRUE(a.tokens.empty());
    EXPECT_TRUE(b.weights.empty());
}

}  // namespace
