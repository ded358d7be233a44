// SenseNova U1.5's conditioner: the chat template byte for byte (normal and negative form), the
// special tokens as single ids (also where a prompt holds their text), the empty prompt, the id
// count at the cap and one above, and prompts that do not encode; over the built-in vocabulary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/sensenova_conditioner.h"
#include "model/diffusion/sensenova_u1.h"

namespace {

constexpr int kImStart = 151644, kImEnd = 151645, kThink = 151667, kThinkEnd = 151668, kImg = 151670;

// The published system message, spelled out here on its own.
const char* kSystem =
    "You are an image generation and editing assistant that accurately understands and executes user intent.\n\nYou "
    "support two modes:\n\n1. Think Mode:\nIf the task requires reasoning, you MUST start with a <think></think> "
    "block. Put all reasoning inside the block using plain text. DO NOT include any image tags. Keep it reasonable "
    "and directly useful for producing the final image.\n\n2. Non-Think Mode:\nIf no reasoning is needed, directly "
    "produce the final image.\n\nTask Types:\n\nA. Text-to-Image Generation:\n- Generate a high-quality image based "
    "on the user's description.\n- Ensure visual clarity, semantic consistency, and completeness.\n- DO NOT "
    "introduce elements that contradict or override the user's intent.\n\nB. Image Editing:\n- Use the provided "
    "image(s) as input or reference for modification or transformation.\n- The result can be an edited image or a "
    "new image based on the reference(s).\n- Preserve all unspecified attributes unless explicitly changed.\n\n"
    "General Rules:\n- For any visible text in the image, follow the language specified for the rendered text in "
    "the user's description, not the language of the prompt. If no language is specified, use the user's input "
    "language.";

SenseNovaU1Conditioner& conditioner() {
    static SenseNovaU1Conditioner c;
    return c;
}

std::vector<int> ids_of(const TavrinCondition& c) {
    return c.input_ids.values();
}

TEST(SenseNovaU1Conditioner, TemplatesByteForByte) {
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("a red fox", false),
              std::string("<|im_start|>system\n") + kSystem +
                  "<|im_end|>\n<|im_start|>user\na red fox<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
                  "<img>");
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("a red fox", true),
              "<|im_start|>user\na red fox<|im_end|>\n<|im_start|>assistant\n<img>");
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("", true),
              "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<img>");
}

TEST(SenseNovaU1Conditioner, SpecialTokensAreSingleIds) {
    tavrin_test::LogCapture log;
    const std::vector<int> normal = ids_of(conditioner().encode_prompt("a red fox", false));
    const std::vector<int> negative = ids_of(conditioner().encode_prompt("a red fox", true));
    ASSERT_GT(normal.size(), 10u);
    ASSERT_GT(negative.size(), 6u);
    EXPECT_EQ(normal.front(), kImStart);
    EXPECT_EQ(negative.front(), kImStart);
    EXPECT_EQ(normal.back(), kImg);
    EXPECT_EQ(negative.back(), kImg);
    // The normal form's last turn: <think> \n\n </think> \n\n <img>.
    const std::vector<int> tail(normal.end() - 5, normal.end());
    EXPECT_EQ(tail[0], kThink);
    EXPECT_EQ(tail[2], kThinkEnd);
    EXPECT_EQ(std::count(negative.begin(), negative.end(), kThink), 0);
    EXPECT_EQ(std::count(negative.begin(), negative.end(), kImEnd), 1);
    // The negative form is the tail of the normal one without the system turn and reasoning block.
    const std::vector<int> user(negative.begin(), negative.end() - 1);
    EXPECT_NE(std::search(normal.begin(), normal.end(), user.begin(), user.end()), normal.end());

    // Special-token text inside a prompt becomes that token's id where it stands.
    const std::vector<int> with = ids_of(conditioner().encode_prompt("<img><think>", true));
    const std::vector<int> without = ids_of(conditioner().encode_prompt("", true));
    ASSERT_EQ(with.size(), without.size() + 2);
    EXPECT_EQ(with[3], kImg);
    EXPECT_EQ(with[4], kThink);

    // The empty prompt is a valid condition holding only its ids.
    const TavrinCondition empty = conditioner().get_learned_condition(1, ConditionerParams());
    EXPECT_FALSE(empty.empty());
    EXPECT_TRUE(empty.c_crossattn.empty() && empty.c_vector.empty());
    EXPECT_EQ(empty.input_ids.shape(), (tavrin::Shape{(int64_t)ids_of(empty).size()}));
    EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_ERROR, "")) << log.dump();
}

TEST(SenseNovaU1Conditioner, RefusesWhatItCannotEncode) {
    // Every further " a" of a prompt adds one id: fill the template up to the cap exactly, then one
    // past it.
    const size_t one = ids_of(conditioner().encode_prompt("a", false)).size();
    ASSERT_EQ(ids_of(conditioner().encode_prompt("a a", false)).size(), one + 1);
    const size_t cap = (size_t)tavrin::sensenova_u1::kMaxPromptTokens;
    ASSERT_LT(one, cap);
    std::string at_cap = "a";
    for (size_t i = one; i < cap; ++i) {
        at_cap += " a";
    }
    EXPECT_EQ(ids_of(conditioner().encode_prompt(at_cap, false)).size(), cap);
    tavrin_test::LogCapture log;
    EXPECT_TRUE(conditioner().encode_prompt(at_cap + " a", false).empty());
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "SenseNova U1.5 prompt token count 4097 is outside [1, 4096]")) << log.dump();
    // Invalid UTF-8: the tokenizer's reason, then the empty condition.
    EXPECT_TRUE(conditioner().encode_prompt("a \xff\xfe fox", false).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "SenseNova U1.5 prompt could not be tokenized")) << log.dump();
}

}  // namespace
