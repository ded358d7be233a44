// The LLM conditioner: the recipe of every version through a stand-in encoder that records what it
// is given (ids, mask, layers, positions) and returns a recognisable output (row 0 of token j holds
// j, row 1 its id), so the template cut, padding, masks and the condition's members can be read
// back; the refusals of bad input; and, in llm_conditioner_reference_test.cpp, real tiny encoders
// against diffusers' encode_prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/prompt_weighting.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

using tavrin::Tensor;
using tavrin_test::LogCapture;

constexpr int kThreads = 1;
constexpr int kLayers = 36;

struct Call {
    std::vector<int> ids;
    std::vector<float> mask;  // [n keys, n queries]
    std::set<int> layers;
    std::vector<int> positions;
};

// The conditioner around a recording stand-in encoder: `width_per_layer` rows per layer read.
class FakeLLMEmbedder : public LLMEmbedder {
public:
    FakeLLMEmbedder(TavrinVersion version, std::shared_ptr<Tokenizer> tokenizer, int64_t max_tokens = 8192)
        : LLMEmbedder(version, std::move(tokenizer), shape(max_tokens)) {}

    static EncoderShape shape(int64_t max_tokens) {
        EncoderShape s;
        s.layers = kLayers;
        s.hidden = 2;
        s.vocab = 160000;
        s.max_tokens = max_tokens;
        return s;
    }

    std::vector<Call> calls;
    std::vector<std::vector<int>> glyph_calls;
    bool glyph_encoder = true;
    bool fail = false;
    bool throw_in_llm = false;

protected:
    Tensor<float> run_llm(int, const Tensor<int>& ids, const Tensor<float>& mask, const LLMEncodeParams&,
                          const std::set<int>& layers, const Tensor<int>& positions) override {
        if (throw_in_llm) {
            throw std::runtime_error("stand-in encoder threw");
        }
        calls.push_back({ids.values(), mask.values(), layers, positions.values()});
        if (fail) {
            return {};
        }
        const int64_t n = ids.numel();
        const int64_t k = std::max<int64_t>(1, static_cast<int64_t>(layers.size()));
        Tensor<float> out({2 * k, n, 1});
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t l = 0; l < k; ++l) {
                out.values()[static_cast<size_t>(j * 2 * k + 2 * l)] = static_cast<float>(j);
                out.values()[static_cast<size_t>(j * 2 * k + 2 * l + 1)] = static_cast<float>(ids.values()[j]);
            }
        }
        return out;
    }
    Tensor<float> run_glyph(int, const std::vector<int>& ids) override {
        glyph_calls.push_back(ids);
        return Tensor<float>({4, static_cast<int64_t>(ids.size())});
    }
    bool has_glyph_encoder() const override { return glyph_encoder; }
};

std::shared_ptr<Tokenizer> qwen() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}
std::shared_ptr<Tokenizer> mistral() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<MistralTokenizer>();
    return t;
}

std::unique_ptr<FakeLLMEmbedder> fake(TavrinVersion v, int64_t max_tokens = 8192) {
    const tavrin::llm::LLMArch arch = llm_prompt_recipe(v).arch;
    const bool is_mistral =
        arch == tavrin::llm::LLMArch::MISTRAL_SMALL_3_2 || arch == tavrin::llm::LLMArch::MINISTRAL_3_3B;
    return std::make_unique<FakeLLMEmbedder>(v, is_mistral ? mistral() : qwen(), max_tokens);
}

std::vector<int> encode(Tokenizer& t, const std::string& text) {
    std::vector<int> ids;
    EXPECT_TRUE(t.encode(text, ids, nullptr, nullptr)) << text;
    return ids;
}

ConditionerParams request(const std::string& text, LLMConditioningCapture* capture = nullptr) {
    ConditionerParams p;
    p.text = text;
    p.capture = capture;
    return p;
}

// Row r of token j of a [width, tokens] condition.
float at(const Tensor<float>& t, int64_t r, int64_t j) {
    return t.values()[static_cast<size_t>(j * t.shape()[0] + r)];
}

bool zero_rows_from(const Tensor<float>& t, int64_t from) {
    for (int64_t j = from; j < t.shape()[1]; ++j) {
        for (int64_t r = 0; r < t.shape()[0]; ++r) {
            if (at(t, r, j) != 0.0f) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Every recipe: what the encoder is given and what the condition holds.

struct RecipeCase {
    TavrinVersion version;
    std::set<int> layers;  // the hidden layers read
    bool weighted;         // the user's span is parsed for prompt weights
    int ids;               // framed token count (0: the prompt's own)
    int output_tokens;     // tokens of c_crossattn (0: ids - start)
    bool template_cut;     // the first output token is the first token of the user's prompt
};

const std::set<int> kEveryThird = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};

const RecipeCase kRecipes[] = {
    {VERSION_LINGBOT_VIDEO, {}, false, 0, 0, true},
    {VERSION_QWEN_IMAGE, {}, true, 0, 0, true},
    {VERSION_QWEN_IMAGE_LAYERED, {}, true, 0, 0, true},
    {VERSION_QWEN_IMAGE_2_1, {kLayers}, true, 0, 0, false},
    {VERSION_HUNYUAN_VIDEO, {26}, true, 0, 0, true},
    {VERSION_FLUX2, {10, 20, 30}, true, 512, 512, false},
    {VERSION_FLUX2_KLEIN, {9, 18, 27}, true, 512, 512, false},
    {VERSION_MINIMAX_H3, {50}, false, 0, 0, false},
    {VERSION_Z_IMAGE, {35}, true, 0, 0, false},
    {VERSION_Z_IMAGE_L2P, {35}, true, 0, 0, false},
    {VERSION_BOOGU_IMAGE, {}, true, 0, 0, false},
    {VERSION_OVIS_IMAGE, {}, true, 284, 284 - 28, false},
    {VERSION_ERNIE_IMAGE, {25}, true, 0, 0, false},
    {VERSION_LENS, {6, 12, 18, 24}, true, 0, 0, false},
    {VERSION_LONGCAT_IMAGE, {}, true, 0, 512, true},  // 36 + 512, then the closing turn
    {VERSION_PID, {}, true, 0, 300, false},
    {VERSION_IDEOGRAM4, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36}, false, 0, 0, false},
    {VERSION_SEFI_IMAGE, {9, 18, 27}, true, 1024, 1024, false},
    {VERSION_KREA2, kEveryThird, true, 0, 0, true},
    {VERSION_MAGE_FLOW, {}, true, 0, 0, true},
    {VERSION_IRIS_3B, kEveryThird, true, 0, 300, true},
    {VERSION_FLUX3_IMAGE_KLEIN, {4, 8, 12, 16, 20, 24, 28, 32}, true, 80, 80, false},
    {VERSION_MOSS_IMAGE, {}, false, 0, 0, false},
};

TEST(LLMConditionerRecipes, EveryVersionFeedsItsTemplateLayersAndLengths) {
    const std::string user = "a (red:1.5) fox, \"JUMPS\" high";
    for (const RecipeCase& c : kRecipes) {
        SCOPED_TRACE(model_version_name(c.version));
        auto e = fake(c.version);
        LLMConditioningCapture capture;
        const TavrinCondition cond = e->get_learned_condition(kThreads, request(user, &capture));
        ASSERT_FALSE(cond.c_crossattn.empty());
        ASSERT_EQ(e->calls.size(), 1u);
        const Call& call = e->calls[0];
        EXPECT_EQ(call.layers, c.layers);
        EXPECT_EQ(capture.layers_used, c.layers);
        EXPECT_EQ(capture.recipe_layers, c.layers);
        EXPECT_EQ(cond.c_crossattn.shape()[0], 2 * std::max<int64_t>(1, (int64_t)c.layers.size()));

        // The prompt text holds the user's prompt whole; only its span carries weights.
        ASSERT_TRUE(capture.filled);
        EXPECT_NE(capture.prompt.find(user), std::string::npos);
        if (c.weighted) {
            const auto [begin, end] = capture.user_range;
            EXPECT_EQ(capture.prompt.substr(begin, end - begin).find(user) + user.size(), (size_t)(end - begin));
            EXPECT_FALSE(capture.weights_all_one);
            EXPECT_NE(std::find(capture.weights.begin(), capture.weights.end(), 1.5f), capture.weights.end());
        } else {
            EXPECT_EQ(capture.user_range, (std::pair<int, int>{0, 0}));
            EXPECT_TRUE(capture.weights_all_one);
        }
        if (c.ids > 0) {
            EXPECT_EQ(call.ids.size(), (size_t)c.ids);
        }
        const int64_t n = (int64_t)call.ids.size();
        const int64_t out_tokens = c.output_tokens > 0 ? c.output_tokens : n - capture.start_index;
        EXPECT_EQ(cond.c_crossattn.shape()[1], out_tokens);
        EXPECT_EQ(capture.output_tokens, cond.c_crossattn.shape()[1]);
        if (c.template_cut) {
            // The cut ends exactly at the template: the first output token is the user's first.
            const TavrinCondition plain = e->get_learned_condition(kThreads, request("a red fox"));
            EXPECT_EQ(at(plain.c_crossattn, 1, 0), (float)encode(*e->tokenizer(), "a")[0]);
        }
    }
}

// The whole prompt text each version's encoder reads for the user prompt "cat", written out byte
// for byte from the templates the published models were trained with (the Qwen chat turns of
// diffusers' pipelines and tokenizers, Mistral's system block, the enhancer instruction), never
// assembled from the program's own constants.
TEST(LLMConditionerRecipes, TemplatesAreTheTrainedLiterals) {
    struct Case {
        TavrinVersion version;
        std::string prompt;  // for the user prompt "cat"
    };
    // The "describe the image" system turn of Qwen Image, Mage Flow, Krea2 and Iris.
    const std::string describe =
        "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
        "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, describe + "cat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_MAGE_FLOW, describe + "cat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_KREA2, describe + "cat"},    // the closing turn is the kept suffix
        {VERSION_IRIS_3B, describe + "cat"},  // likewise
        {VERSION_FLUX2_KLEIN, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {VERSION_MOSS_IMAGE, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n<think>\n"},
        {VERSION_Z_IMAGE, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_Z_IMAGE_L2P, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_IDEOGRAM4, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_FLUX3_IMAGE_KLEIN, "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n"},
        {VERSION_ERNIE_IMAGE, "cat"},
        {VERSION_MINIMAX_H3, "cat"},
        {VERSION_PID,
         "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable "
         "for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on "
         "adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and "
         "concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly "
         "without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat "
         "sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm "
         "sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> "
         "Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in "
         "colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the "
         "enhanced description for the prompt below and avoid including any additional commentary or evaluations:\n"
         "User Prompt:  cat"},
        {VERSION_BOOGU_IMAGE,
         "<|im_start|>system\nYou are a helpful assistant that generates high-quality images based on user "
         "instructions. The instructions are as follows.<|im_end|>\n<|im_start|>user\ncat<|im_end|>\n"},
        {VERSION_FLUX2,
         "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing "
         "on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]cat"
         "[/INST]"},
        {VERSION_OVIS_IMAGE,
         "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial "
         "relationships of the objects and background: cat<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {VERSION_LONGCAT_IMAGE,
         "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image "
         "content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\ncat<|im_end|>\n"
         "<|im_start|>assistant\n"},
        {VERSION_QWEN_IMAGE_2_1,
         "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\ncat<|im_end|>\n"
         "<|im_start|>assistant\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_name(c.version));
        auto e = fake(c.version);
        LLMConditioningCapture capture;
        e->get_learned_condition(kThreads, request("cat", &capture));
        // The text the encoder reads, padding aside: the prompt and what follows the padding.
        EXPECT_EQ(capture.prompt + capture.trailing, c.prompt);
    }
}

TEST(LLMConditionerRecipes, PromptVariants) {
    {
        // Boogu: a prompt of blanks selects the edit system text even without images.
        auto e = fake(VERSION_BOOGU_IMAGE);
        LLMConditioningCapture capture;
        e->get_learned_condition(kThreads, request(" \t\n", &capture));
        EXPECT_EQ(capture.prompt.rfind("<|im_start|>system\nDescribe the key features of the input image", 0), 0u);
    }
    {
        // Qwen Image 2.1 encodes an empty prompt as one blank.
        auto e = fake(VERSION_QWEN_IMAGE_2_1);
        LLMConditioningCapture capture;
        ASSERT_FALSE(e->get_learned_condition(kThreads, request("", &capture)).empty());
        EXPECT_NE(capture.prompt.find("<|im_start|>user\n <|im_end|>"), std::string::npos);
    }
    {
        // Ideogram 4 ignores weight syntax: the brackets reach the tokenizer as written.
        auto e = fake(VERSION_IDEOGRAM4);
        LLMConditioningCapture capture;
        e->get_learned_condition(kThreads, request("(cat:2)", &capture));
        const std::vector<int> expected = encode(*qwen(), capture.prompt);
        EXPECT_EQ(capture.token_ids, expected);
    }
    {
        // Ernie Image: no template, the whole prompt is weighted.
        auto e = fake(VERSION_ERNIE_IMAGE);
        LLMConditioningCapture capture;
        e->get_learned_condition(kThreads, request("(cat:2) dog", &capture));
        EXPECT_EQ(capture.user_range, (std::pair<int, int>{0, 11}));
        EXPECT_EQ(capture.weights[1], 2.0f);  // after the begin token
    }
}

TEST(LLMConditionerRecipes, CountedStartIndicesCutTheTemplate) {
    // LingBot Video: the system turn is counted without the padding id; Qwen Image 2.1 counts its
    // system turn, so the output starts at the user turn; Iris counts its system text through the
    // weighted tokenizer.
    struct Case {
        TavrinVersion version;
        std::string first_output;  // encodes to the first output token
    };
    const Case cases[] = {
        {VERSION_LINGBOT_VIDEO, "a"},
        {VERSION_QWEN_IMAGE_2_1, "<|im_start|>"},
        {VERSION_IRIS_3B, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_name(c.version));
        auto e = fake(c.version);
        LLMConditioningCapture capture;
        const TavrinCondition cond = e->get_learned_condition(kThreads, request("a dog", &capture));
        ASSERT_FALSE(cond.empty());
        EXPECT_GT(capture.start_index, 10);
        EXPECT_EQ(at(cond.c_crossattn, 1, 0), (float)encode(*qwen(), c.first_output)[0]);
    }
}

// ---------------------------------------------------------------------------------------------
// Tokenization and encoding

TEST(LLMConditionerEncode, MaskHidesPaddingAndTheFuture) {
    // Flux.2 klein pads to 512: a padded key is masked once for earlier queries... and twice when it
    // also lies in the future; a real future key once; a real past key not at all.
    auto e = fake(VERSION_FLUX2_KLEIN);
    ASSERT_FALSE(e->get_learned_condition(kThreads, request("a cat")).empty());
    const Call& call = e->calls[0];
    const int64_t n = (int64_t)call.ids.size();
    ASSERT_EQ(n, 512);
    const float M = attention_mask_blocked_value();
    auto mask = [&](int64_t query, int64_t key) { return call.mask[(size_t)(query * n + key)]; };
    const int64_t pad = n - 1;  // the last position is padding
    EXPECT_EQ(call.ids[(size_t)pad], 151643);
    EXPECT_EQ(mask(1, 0), 0.0f);
    EXPECT_EQ(mask(0, 1), M);
    EXPECT_EQ(mask(pad, pad), M);
    EXPECT_EQ(mask(0, pad), 2 * M);
    EXPECT_TRUE(std::isfinite(2 * M));
    EXPECT_TRUE(call.positions.empty());  // the encoder numbers positions itself
}

TEST(LLMConditionerEncode, SuffixSurvivesTruncation) {
    auto e = fake(VERSION_IRIS_3B);
    std::string suffix;
    for (int i = 0; i < 33; ++i) {
        suffix += " z";
    }
    std::string prompt;
    for (int i = 0; i < 400; ++i) {
        prompt += " a";
    }
    const std::vector<int> suffix_ids = encode(*qwen(), suffix);
    ASSERT_EQ(suffix_ids.size(), 33u);
    const LLMEmbedder::Tokens t = e->tokenize(prompt, {0, 0}, 0, 320, false, suffix);
    ASSERT_EQ(t.ids.size(), 320u);
    EXPECT_EQ(std::vector<int>(t.ids.end() - 33, t.ids.end()), suffix_ids);
    EXPECT_EQ(t.ids[286], encode(*qwen(), " a")[0]);
    // A suffix that fills the whole limit leaves nothing.
    EXPECT_TRUE(e->tokenize(prompt, {0, 0}, 0, 33, false, suffix).ids.empty());
}

TEST(LLMConditionerEncode, Flux3PadsToMultiplesOf80WithFourPositionPlanes) {
    auto e = fake(VERSION_FLUX3_IMAGE_KLEIN);
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += " a";
        }
        return s;
    };
    struct Case {
        int tokens, padded;
    };
    for (const Case& c : {Case{81, 160}, Case{80, 80}, Case{4090, 4096}}) {
        const LLMEmbedder::Tokens t = e->tokenize(words(c.tokens), {0, 0}, 0, 4096, false, "");
        EXPECT_EQ(t.ids.size(), (size_t)c.padded) << c.tokens;
        EXPECT_EQ(std::count(t.mask.begin(), t.mask.end(), 1.0f), c.tokens);
    }
    // Positions: real tokens count from 0, padding sits at 1, in each of four planes.
    LLMEncodeParams p;
    p.prompt = words(2);
    p.max_length = 4096;
    ASSERT_FALSE(e->encode_prompt(kThreads, p, nullptr, nullptr).empty());
    const std::vector<int>& pos = e->calls[0].positions;
    ASSERT_EQ(pos.size(), 4u * 80u);
    for (size_t plane = 0; plane < 4; ++plane) {
        EXPECT_EQ(pos[plane * 80 + 0], 0);
        EXPECT_EQ(pos[plane * 80 + 1], 1);
        EXPECT_EQ(pos[plane * 80 + 2], 1);
        EXPECT_EQ(pos[plane * 80 + 79], 1);
    }
}

TEST(LLMConditionerEncode, OutputLengthPadsWithZeroRows) {
    // Iris: 300 output tokens whatever the prompt's length; rows past the encoded ones are zero.
    auto e = fake(VERSION_IRIS_3B);
    LLMConditioningCapture capture;
    const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat", &capture));
    const int64_t n = (int64_t)e->calls[0].ids.size() - capture.start_index;
    ASSERT_EQ(cond.c_crossattn.shape()[1], 300);
    EXPECT_EQ(at(cond.c_crossattn, 0, n - 1), (float)(capture.start_index + n - 1));
    EXPECT_TRUE(zero_rows_from(cond.c_crossattn, n));
    // An output length of 0 never pads.
    LLMEncodeParams p;
    p.prompt = "a cat";
    const Tensor<float> unpadded = e->encode_prompt(kThreads, p, nullptr, nullptr);
    EXPECT_EQ(unpadded.shape()[1], (int64_t)e->calls.back().ids.size());
}

TEST(LLMConditionerEncode, Flux2EncodesItsPaddingAndCutsAt512) {
    // As the published pipeline: pad tokens are encoded (their rows are the encoder's, not zeros)
    // and a longer prompt is cut at 512 tokens.
    auto e = fake(VERSION_FLUX2);
    const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat"));
    ASSERT_EQ(e->calls[0].ids.size(), 512u);
    EXPECT_EQ(e->calls[0].ids.back(), 11);
    EXPECT_EQ(at(cond.c_crossattn, 0, 511), 511.0f);
    std::string words;
    for (int i = 0; i < 600; ++i) {
        words += " a";
    }
    ASSERT_FALSE(e->get_learned_condition(kThreads, request(words)).empty());
    EXPECT_EQ(e->calls[1].ids.size(), 512u);
    EXPECT_EQ(e->calls[1].ids.back(), encode(*mistral(), " a").back());
}

TEST(LLMConditionerEncode, WeightsScaleTheUserTokensOnly) {
    auto e = fake(VERSION_QWEN_IMAGE);
    LLMConditioningCapture capture;
    ASSERT_FALSE(e->get_learned_condition(kThreads, request("a (cat:1.5)", &capture)).empty());
    const std::vector<int> cat = encode(*qwen(), "cat");
    ASSERT_EQ(cat.size(), 1u);
    size_t weighted = 0;
    for (size_t i = 0; i < capture.token_ids.size(); ++i) {
        EXPECT_EQ(capture.weights[i], capture.token_ids[i] == cat[0] ? 1.5f : 1.0f) << i;
        weighted += capture.weights[i] != 1.0f;
    }
    EXPECT_EQ(weighted, 1u);
    // The hidden states are the stand-in's output scaled by the weights with the mean kept.
    const int64_t n = (int64_t)capture.token_ids.size();
    Tensor<float> raw({2, n});
    for (int64_t j = 0; j < n; ++j) {
        raw.values()[(size_t)(2 * j)] = (float)j;
        raw.values()[(size_t)(2 * j + 1)] = (float)capture.token_ids[(size_t)j];
    }
    EXPECT_EQ(capture.hidden_states, apply_token_weights(raw, capture.weights).values());
}

TEST(LLMConditionerEncode, PidKeepsTheFirstAndTheLast299Tokens) {
    auto e = fake(VERSION_PID);
    const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat"));
    ASSERT_EQ(cond.c_crossattn.shape()[1], 300);
    const int64_t n = (int64_t)e->calls[0].ids.size();
    ASSERT_GT(n, 301);
    EXPECT_EQ(at(cond.c_crossattn, 0, 0), 0.0f);
    EXPECT_EQ(at(cond.c_crossattn, 0, 1), (float)(n - 299));
    EXPECT_EQ(at(cond.c_crossattn, 0, 299), (float)(n - 1));
    // The sequence is the instruction's tokens plus 298.
    LLMConditioningCapture capture;
    auto e2 = fake(VERSION_PID);
    e2->get_learned_condition(kThreads, request("a cat", &capture));
    const size_t instruction =
        e2->tokenize(llm_templates::kPidInstruction, {0, 0}, 0, kLLMUnlimitedLength, false, "").ids.size();
    EXPECT_EQ(capture.token_ids.size(), instruction + 298);
}

TEST(LLMConditionerEncode, IrisMaskGoesToTheVector) {
    auto e = fake(VERSION_IRIS_3B);
    LLMConditioningCapture capture;
    const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat", &capture));
    ASSERT_EQ(cond.c_vector.numel(), 300);
    const int64_t kept = (int64_t)capture.token_ids.size() - capture.start_index;
    for (int64_t j = 0; j < 300; ++j) {
        EXPECT_EQ(cond.c_vector.values()[(size_t)j], j < kept ? 1.0f : 0.0f) << j;
    }
}

// ---------------------------------------------------------------------------------------------
// Further members

TEST(LLMConditionerMembers, GlyphPassagesInQuoteOrder) {
    const std::string prompt =
        "a \xE2\x80\x9C"
        "curly"
        "\xE2\x80\x9D sign, \"straight\" and \"\" then \xE2\x80\x98single"
        "\xE2\x80\x99 and \"open";
    EXPECT_EQ(glyph_passages(prompt), (std::vector<std::string>{"straight", "", "single", "curly"}));
    EXPECT_TRUE(glyph_passages("no quotes, \xE2\x80\x9C unmatched").empty());
    const std::vector<int> ids = glyph_byte_ids({"A"});
    const std::string text = "Text \"A\". ";
    ASSERT_EQ(ids.size(), text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(ids[i], (unsigned char)text[i] + 3);
    }
    EXPECT_EQ(ids.back(), 1);

    auto e = fake(VERSION_HUNYUAN_VIDEO);
    TavrinCondition cond = e->get_learned_condition(kThreads, request("a sign saying \"OPEN\""));
    ASSERT_EQ(cond.extra_c_crossattns.size(), 1u);
    EXPECT_EQ(e->glyph_calls.at(0), glyph_byte_ids({"OPEN"}));
    EXPECT_TRUE(e->get_learned_condition(kThreads, request("a plain sign")).extra_c_crossattns.empty());
    // A checkpoint without glyph weights adds nothing.
    e->glyph_encoder = false;
    EXPECT_TRUE(e->get_learned_condition(kThreads, request("\"OPEN\"")).extra_c_crossattns.empty());
}

TEST(LLMConditionerMembers, ZImageReferenceImagesBecomeSegments) {
    auto e = fake(VERSION_Z_IMAGE);
    const std::vector<Tensor<float>> images(3, Tensor<float>({8, 8, 3, 1}));
    ConditionerParams p = request("a cat");
    p.ref_images = &images;
    const TavrinCondition cond = e->get_learned_condition(kThreads, p);
    ASSERT_EQ(cond.extra_c_crossattns.size(), 4u);
    ASSERT_EQ(e->calls.size(), 5u);
    EXPECT_EQ(e->calls[0].ids, encode(*qwen(), "<|im_start|>user\n<|vision_start|>"));
    EXPECT_EQ(e->calls[3].ids,
              encode(*qwen(), "<|vision_end|>a cat<|im_end|>\n<|im_start|>assistant\n<|vision_start|>"));
    EXPECT_TRUE(fake(VERSION_Z_IMAGE)->get_learned_condition(kThreads, request("a cat")).extra_c_crossattns.empty());
}

TEST(LLMConditionerMembers, TokenMapsAndCapturedLayers) {
    {
        auto e = fake(VERSION_MINIMAX_H3);
        const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat"));
        EXPECT_EQ(cond.token_types.values(), std::vector<int>((size_t)cond.c_crossattn.shape()[1], 1));
    }
    {
        auto e = fake(VERSION_QWEN_IMAGE_2_1);
        LLMConditioningCapture capture;
        const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat", &capture));
        EXPECT_EQ(cond.token_types.values(), std::vector<int>((size_t)cond.c_crossattn.shape()[1], 0));
        EXPECT_EQ(capture.token_map, std::vector<int32_t>((size_t)cond.c_crossattn.shape()[1], 0));
    }
    {
        // Requested layers replace the recipe's; the record keeps the recipe's own set.
        auto e = fake(VERSION_HUNYUAN_VIDEO);
        LLMConditioningCapture capture;
        capture.requested_layers = {7, 3};
        const TavrinCondition cond = e->get_learned_condition(kThreads, request("a cat", &capture));
        EXPECT_EQ(e->calls[0].layers, (std::set<int>{3, 7}));
        EXPECT_EQ(capture.layers_used, (std::set<int>{3, 7}));
        EXPECT_EQ(capture.recipe_layers, std::set<int>{26});
        EXPECT_EQ(capture.start_index, 98);
        EXPECT_EQ(capture.layer_count, kLayers);
        EXPECT_EQ(capture.hidden_shape, (std::vector<int64_t>{4, (int64_t)capture.token_ids.size()}));
        EXPECT_EQ(cond.c_crossattn.shape()[0], 4);
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input: a message and the empty condition, never an abort or an exception.

// A tokenizer file that maps every piece to one id.
class OneIdTokenizer : public Tokenizer {
public:
    std::string decode_token(int) const override { return "x"; }
    bool encode(const std::string&, std::vector<int>& ids, TokenPieceCallback, std::string*) override {
        ids = {7};
        return true;
    }
};

TEST(LLMConditionerBadInput, RefusedWithAMessage) {
    struct Case {
        const char* name;
        std::unique_ptr<FakeLLMEmbedder> conditioner;
        std::string prompt;
        std::string message;  // fragment of the error
        std::vector<int> requested_layers = {};
    };
    std::vector<Case> cases;
    cases.push_back({"unknown version", fake(VERSION_ANIMA), "a cat",
                     "unknown version " + std::to_string(static_cast<int>(VERSION_ANIMA))});
    cases.push_back({"past the encoder's limit", fake(VERSION_QWEN_IMAGE, 40), "a cat",
                     "tokens long; the text encoder takes at most 40"});
    cases.push_back({"template of too few tokens",
                     std::make_unique<FakeLLMEmbedder>(VERSION_QWEN_IMAGE, std::make_shared<OneIdTokenizer>()), "a cat",
                     "template tokens cut from the encoder output"});
    cases.push_back({"invalid UTF-8", fake(VERSION_QWEN_IMAGE), "a \xC3(", "not valid UTF-8"});
    cases.push_back(
        {"requested layer past the encoder", fake(VERSION_QWEN_IMAGE), "a cat", "layer 38 does not exist", {38}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        LLMConditioningCapture capture;
        capture.requested_layers = c.requested_layers;
        const TavrinCondition cond = c.conditioner->get_learned_condition(kThreads, request(c.prompt, &capture));
        EXPECT_TRUE(cond.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(c.conditioner->calls.empty());
    }
    {
        // The prompt past the limit is refused before its mask exists, whatever its length.
        auto e = fake(VERSION_ERNIE_IMAGE, 8192);
        LogCapture log;
        std::string huge;
        for (int i = 0; i < 50000; ++i) {
            huge += " a";
        }
        EXPECT_TRUE(e->get_learned_condition(kThreads, request(huge)).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "tokens long; the text encoder takes at most 8192"));
    }
    {
        // An encoder failure and an exception inside the encoder.
        auto e = fake(VERSION_QWEN_IMAGE);
        e->fail = true;
        LogCapture log;
        EXPECT_TRUE(e->get_learned_condition(kThreads, request("a cat")).empty());
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "LLM prompt encoding failed"));
        e->fail = false;
        e->throw_in_llm = true;
        EXPECT_TRUE(e->get_learned_condition(kThreads, request("a cat")).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "stand-in encoder threw")) << log.dump();
    }
}

TEST(LLMConditionerBuild, RefusedBuilds) {
    const TensorStorageMap empty;
    const TokenizerConfig no_file(nullptr);
    struct Case {
        TavrinVersion version;
        std::string message;
    };
    const Case cases[] = {
        {VERSION_MOSS_IMAGE,
         "MOSS-Image requires the official Qwen3.5 tokenizer.json; pass --tokenizer FILE or set "
         "tavrin_ctx_params_t::tokenizer"},
        {VERSION_PID,
         "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set "
         "tavrin_ctx_params_t::tokenizer"},
        {VERSION_LENS,
         "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set "
         "tavrin_ctx_params_t::tokenizer"},
        {VERSION_QWEN_IMAGE, "the model files hold no LLM text encoder weights (\"text_encoders.llm.*\")"},
    };
    for (const Case& c : cases) {
        try {
            LLMEmbedder e(nullptr, empty, c.version, false, nullptr, no_file);
            ADD_FAILURE() << "built " << model_version_name(c.version);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
