// Token ids of the built-in tokenizers against independent implementations on one prompt corpus
// (tools/fixtures/make_tokenizer_fixtures.py): transformers' CLIPTokenizer, sentencepiece,
// mistral-common and the JS tokenizers of the Qwen3 and Gemma 3 npm packages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers_test_util.h"

namespace {

// Each row pairs a tokenizer with the id list it must reproduce. The key looks up that list in the
// reference document and also names the test, while make builds the tokenizer inside the test
// body, so nothing is constructed while the parameter list is being registered.
struct ReferenceCase {
    const char* key;
    std::function<std::unique_ptr<Tokenizer>()> make;
};

// gtest finds this overload by argument lookup when it prints a parameter; without it the struct
// would be shown as raw bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.key;
}

class ReferenceIds : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceIds, EqualsReferenceOnCorpus) {
    // The id lists run parallel to "prompts": entry i of the key's list belongs to prompt i.
    const nlohmann::json& ref = reference_ids();
    const auto& prompts = ref.at("prompts");
    const auto& expected = ref.at(GetParam().key);
    std::unique_ptr<Tokenizer> tokenizer = GetParam().make();
    for (size_t i = 0; i < prompts.size(); ++i) {
        const std::string prompt = prompts[i].get<std::string>();
        std::vector<int> ids;
        std::string error;
        // A failed encode ends the test with its error text, whereas a mismatch below lets the
        // remaining prompts run.
        ASSERT_TRUE(tokenizer->encode(prompt, ids, nullptr, &error)) << error;
        EXPECT_EQ(ids, expected[i].get<std::vector<int>>()) << "prompt: " << prompt;
    }
}

// The keys become test name suffixes, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Builtin, ReferenceIds,
    ::testing::Values(ReferenceCase{"clip", [] { return std::make_unique<CLIPTokenizer>(49407); }},
                      ReferenceCase{"qwen2", [] { return std::make_unique<Qwen2Tokenizer>(); }},
                      ReferenceCase{"gemma", [] { return std::make_unique<GemmaTokenizer>(); }},
                      ReferenceCase{"mistral", [] { return std::make_unique<MistralTokenizer>(); }},
                      ReferenceCase{"t5", [] { return std::make_unique<T5UniGramTokenizer>(false); }}),
    [](const auto& info) { return std::string(info.param.key); });

}  // namespace
