// The built-in vocabularies and what each built-in tokenizer adds to the byte-pair machinery:
// special-token tables, framing settings, normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab_data.h"

namespace {

std::vector<int> encode(Tokenizer& t, const std::string& text) {
    std::vector<int> ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, nullptr, &error)) << error;
    return ids;
}

TEST(BuiltinVocab, DataSetsHaveTheirExactSizes) {
    const std::pair<std::function<std::string()>, size_t> sets[] = {
        {load_clip_merges, 524619},         {load_qwen2_merges, 1671839},      {load_mistral_merges, 3127364},
        {load_mistral_vocab_json, 2734677}, {load_t5_tokenizer_json, 1455096}, {load_gemma_merges, 5670963},
        {load_gemma_vocab_json, 4829452},
    };
    for (const auto& [load, size] : sets) {
        EXPECT_EQ(load().size(), size);
    }
    const std::string clip = load_clip_merges();
    EXPECT_EQ(clip.rfind("#version: 0.2\n", 0), 0u);
    EXPECT_EQ(clip.back(), '\n');
    EXPECT_NE(load_gemma_merges().back(), '\n');
}

TEST(BuiltinVocab, TablesLoadAsTheVocabulariesNeed) {
    CLIPTokenizer clip(49407);
    EXPECT_EQ(clip.vocab_size, 49408);
    EXPECT_EQ(clip.merge_count, 48894);
    Qwen2Tokenizer qwen;
    EXPECT_EQ(qwen.merge_count, 151387);
    EXPECT_EQ(qwen.vocab_size, 151674);
    EXPECT_EQ(SenseNovaU1Tokenizer().vocab_size, 151672);
    MistralTokenizer mistral;
    EXPECT_EQ(mistral.vocab_size, 131072);
    EXPECT_EQ(mistral.merge_count, 269443);
    GemmaTokenizer gemma;
    EXPECT_EQ(gemma.vocab_size, 262144);
    EXPECT_EQ(gemma.merge_count, 514906);  // the last line, stored without a newline, counts too
    EXPECT_THROW(CLIPTokenizer(0, "#version: 0.2\na b\n"), std::runtime_error);
}

TEST(ClipTokenizer, NormalisationAndWords) {
    CLIPTokenizer clip(49407);
    EXPECT_EQ(clip.normalize("  A\tPhoto  Of\nA  CAT  "), "a photo of a cat");
    EXPECT_EQ(clip.normalize("\xC3\x89LAN \xCE\xA3"), "\xC3\xA9lan \xCF\x83");  // Unicode capitals too
    EXPECT_EQ(encode(clip, "a"), (std::vector<int>{320}));
    EXPECT_EQ(encode(clip, "a   b"), encode(clip, "a b"));
    EXPECT_EQ(encode(clip, "x<|ENDOFTEXT|>y").at(1), 49407);
    EXPECT_EQ(encode(clip, "2024").size(), 4u);
    EXPECT_TRUE(encode(clip, " \t\n").empty());
}

// The byte-pair family refuses an id its vocabulary lacks, and decode passes the refusal on; the
// framing ids still drop out of a decoded sequence.
TEST(BpeTokenizers, UnknownIdsThrowOnDecode) {
    CLIPTokenizer clip(49407);
    Qwen2Tokenizer qwen;
    const std::pair<const BPETokenizer*, int> unknown[] = {{&clip, 49408}, {&clip, -1}, {&qwen, 151674}};
    for (const auto& [t, id] : unknown) {
        EXPECT_THROW(t->decode_token(id), std::out_of_range) << id;
        std::string text;
        EXPECT_THROW(t->decode({id}, text, nullptr), std::out_of_range) << id;
    }
    std::vector<int> ids = encode(clip, "A Photo");
    ids.insert(ids.begin(), 49406);
    ids.insert(ids.end(), {49407, 49407});
    std::string text;
    ASSERT_TRUE(clip.decode(ids, text, nullptr));
    EXPECT_EQ(text, "a photo");
    EXPECT_EQ(clip.decode_token(320), "a</w>");
}

TEST(LlmTokenizers, SpecialTokenIds) {
    Qwen2Tokenizer qwen;
    SenseNovaU1Tokenizer sensenova;
    MistralTokenizer mistral;
    struct Case {
        Tokenizer* t;
        std::string text;
        int id;
    };
    const Case cases[] = {
        {&qwen, "<|im_start|>", 151644},  {&sensenova, "<|im_start|>", 151644}, {&sensenova, "<IMG_CONTEXT>", 151669},
        {&qwen, "<|boi_token|>", 151669}, {&sensenova, "</img>", 151671},       {&mistral, "[INST]", 3},
        {&mistral, "<SPECIAL_20>", 20},   {&mistral, "<SPECIAL_999>", 999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(*c.t, "x" + c.text + "y").at(1), c.id) << c.text;
    }
    const std::vector<int> plain = encode(qwen, "<IMG_CONTEXT>");  // plain text for Qwen2
    EXPECT_GT(plain.size(), 1u);
    EXPECT_EQ(std::find(plain.begin(), plain.end(), 151669), plain.end());
}

// Prompts of thousands of special tokens (the special-token cut once searched the rest of the text for
// every token at every cut, minutes for such a prompt). The unit starts and ends with a special token,
// so the long prompt's ids are the unit's repeated; the unit's ids are those of the `tokenizers`
// package on the Qwen3 tokenizer.json with SenseNova-U1's three added tokens and on Gemma 3's.
TEST(LlmTokenizers, LongPromptsOfSpecialTokens) {
    SenseNovaU1Tokenizer sensenova;
    GemmaTokenizer gemma;
    struct Case {
        Tokenizer* t;
        std::string unit;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {&sensenova,
         "<img> a cat</img><img</img>\n<IMG_CONTEXT>",
         {151670, 264, 8251, 151671, 20092, 151671, 198, 151669}},
        {&gemma,
         "<start_of_turn>user a cat<end_of_turn>\n<start_of_turn<unused7><start_of_image>",
         {105, 2364, 496, 5866, 106, 107, 236820, 3041, 236779, 1340, 236779, 887, 13, 255999}},
    };
    constexpr int kRepeats = 4000;
    for (const Case& c : cases) {
        std::string prompt;
        std::vector<int> expected;
        for (int i = 0; i < kRepeats; ++i) {
            prompt += c.unit;
            expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        }
        EXPECT_EQ(encode(*c.t, prompt), expected) << c.unit;
    }
}

TEST(LlmTokenizers, FramingAndWordSplits) {
    Qwen2Tokenizer qwen;
    MistralTokenizer mistral;
    std::vector<int> ids = encode(qwen, "a photo");
    const std::vector<int> plain = ids;
    qwen.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    EXPECT_EQ(ids, plain);
    ids = encode(mistral, "a photo");
    mistral.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    EXPECT_EQ(ids.front(), 1);
    // Several blanks before a word: all but the last form a word of their own.
    const std::vector<int> spaced = encode(qwen, "a    b");
    EXPECT_EQ(spaced.size(), 3u);
    EXPECT_EQ(encode(qwen, "1999").size(), 4u);
    EXPECT_EQ(encode(mistral, "1999").size(), 4u);
}

TEST(GemmaTokenizer, SpecialRunsBlanksAndByteFallback) {
    GemmaTokenizer gemma;
    EXPECT_EQ(gemma.normalize(" a b"),
              "\xE2\x96\x81"
              "a\xE2\x96\x81"
              "b");
    const std::vector<int> two_newlines = encode(gemma, "a\n\nb");
    ASSERT_EQ(two_newlines.size(), 3u);
    EXPECT_EQ(gemma.decode_token(two_newlines[1]), "\n\n");
    const std::vector<int> turn = encode(gemma, "a<start_of_turn>b");
    ASSERT_EQ(turn.size(), 3u);
    EXPECT_EQ(gemma.decode_token(turn[1]), "<start_of_turn>");
    EXPECT_EQ(encode(gemma, "<image_soft_token>"), (std::vector<int>{0}));

    std::vector<int> ids(10, 7);
    std::vector<float> weights(10, 1.0f), mask;
    gemma.pad_tokens(ids, &weights, &mask, 1024, 100000000, false);
    ASSERT_EQ(ids.size(), 1024u);
    EXPECT_EQ(ids[1012], 0);
    EXPECT_EQ(ids[1013], 2);
    EXPECT_EQ(mask[1012], 0.0f);
    EXPECT_EQ(mask[1013], 1.0f);
}

}  // namespace
