// The Anima conditioner over the committed Qwen3 (16 wide, 36 layers, saved by transformers'
// save_pretrained, read through the model loader) and the built-in Qwen2 and T5 vocabularies: the
// ids and weights of emphasised, empty, escaped and nested prompts against transformers' and
// tokenizers' encodings of the same pieces, the context against Qwen3Model's final normed hidden
// states, the log rendering of the pieces, BREAK, a named tokenizer file, and the failures that end
// in the empty condition. References: tools/fixtures/make_anima_conditioner_fixtures.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/anima_conditioner.h"
#include "conditioning/conditioner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"

namespace {

constexpr int kThreads = 2;

const test::FixtureFile& reference() {
    static const test::FixtureFile file("conditioning/anima/reference.safetensors");
    return file;
}

using test::relative_l2;

std::vector<int> ints(const std::vector<float>& v) {
    return std::vector<int>(v.begin(), v.end());
}

std::unique_ptr<cond_test::Loaded<AnimaConditioner>> loaded(const char* tokenizer_spec = nullptr) {
    return std::make_unique<cond_test::Loaded<AnimaConditioner>>(
        cond_test::open_files({{"llm/qwen3/model.safetensors", "text_encoders.llm."}}, VERSION_ANIMA),
        [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<AnimaConditioner>(backend, catalog, manager, TokenizerConfig(tokenizer_spec));
        });
}

ConditionerParams request(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

TEST(AnimaConditioner, PromptsAgainstTransformers) {
    auto c = loaded();
    const nlohmann::json cases = te_test::read_json(cond_test::fixture("anima/cases.json"));
    const nlohmann::json& prompts = cases.at("prompts");
    for (const auto& [name, prompt] : prompts.items()) {
        SCOPED_TRACE(name);
        const AnimaPromptTokens t = c->conditioner->tokenize(prompt.get<std::string>());
        EXPECT_EQ(t.llm_ids, ints(reference().get(name + ".llm_ids").values));
        EXPECT_EQ(t.llm_weights, std::vector<float>(t.llm_ids.size(), 1.0f));  // prompt weights never reach the LLM
        EXPECT_EQ(t.t5_ids, ints(reference().get(name + ".t5_ids").values));
        const std::vector<float> want_w = reference().get(name + ".t5_weights").values;
        ASSERT_EQ(t.t5_weights.size(), want_w.size());
        for (size_t i = 0; i < want_w.size(); ++i) {
            EXPECT_NEAR(t.t5_weights[i], want_w[i], 1e-6) << i;
        }

        const TavrinCondition cond = c->conditioner->get_learned_condition(kThreads, request(prompt));
        const int64_t n = (int64_t)t.llm_ids.size();
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{16, n, 1}));
        const std::vector<float> hidden = reference().get(name + ".hidden").values;
        // The file's weights are F16 and the products round the activations to F16 as well, so the
        // bound is the LLM conditioner tests' normalised squared error of 1e-5 (relative L2 3.2e-3);
        // measured 0.5e-3 to 1.5e-3.
        const double err = relative_l2(cond.c_crossattn.values(), hidden);
        std::printf("%s: context relative L2 %.3g against Qwen3Model\n", name.c_str(), err);
        EXPECT_LT(err * err, cond_test::kTolerance);
        EXPECT_EQ(cond.t5_ids.shape(), (tavrin::Shape{(int64_t)t.t5_ids.size()}));
        EXPECT_EQ(cond.t5_ids.values(), t.t5_ids);
        EXPECT_EQ(cond.t5_weights.values(), t.t5_weights);
        EXPECT_TRUE(cond.c_vector.empty());
    }
    // The Part's examples, spelled out: red's T5 ids carry 1.5, cat's and the end token 1.
    const AnimaPromptTokens w = c->conditioner->tokenize("(red:1.5) cat");
    EXPECT_EQ(w.t5_weights, (std::vector<float>{1.5f, 1.0f, 1.0f}));
    EXPECT_EQ(w.t5_ids.back(), 1);
    const AnimaPromptTokens e = c->conditioner->tokenize("");
    EXPECT_EQ(e.llm_ids, (std::vector<int>{151643}));
    EXPECT_EQ(e.t5_ids, (std::vector<int>{1}));
    EXPECT_EQ(e.t5_weights, (std::vector<float>{1.0f}));
}

TEST(AnimaConditioner, LogsThePiecesAndDropsBreak) {
    auto c = loaded();
    {
        tavrin_test::LogCapture log;
        c->conditioner->tokenize("(red:1.5) cat");
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "parse '(red:1.5) cat' to [['red', 1.5], [' cat', 1], ]"))
            << log.dump();
        c->conditioner->tokenize("a\ncat");
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "parse 'a\\ncat' to [['a\\ncat', 1], ]")) << log.dump();
        c->conditioner->get_learned_condition(kThreads, request("a cat"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "computing condition graph completed, taking ")) << log.dump();
    }
    // BREAK separates chunks elsewhere; here it is neither encoded nor weighted -1.
    const AnimaPromptTokens b = c->conditioner->tokenize("red BREAK cat");
    const AnimaPromptTokens plain = c->conditioner->tokenize("(red)cat");
    for (float w : b.t5_weights) {
        EXPECT_EQ(w, 1.0f);
    }
    const AnimaPromptTokens red = c->conditioner->tokenize("red"), cat = c->conditioner->tokenize("cat");
    std::vector<int> want(red.t5_ids.begin(), red.t5_ids.end() - 1);
    want.insert(want.end(), cat.t5_ids.begin(), cat.t5_ids.end());
    EXPECT_EQ(b.t5_ids, want);
    EXPECT_EQ(plain.t5_weights.front(), 1.1f);
}

TEST(AnimaConditioner, NamedTokenizerReplacesTheBuiltInOne) {
    // The character-level tokenizer.json of the Ming-Image fixtures; PyPI's tokenizers encodes
    // "a red cat" with it as these ids.
    const std::string path = std::string(TAVRIN_FIXTURE_DIR) + "/model/te/ming_image/tokenizer.json";
    auto c = loaded(path.c_str());
    EXPECT_EQ(c->conditioner->tokenize("a red cat").llm_ids, (std::vector<int>{28, 30, 2, 5, 26, 30, 41, 28, 27}));
    EXPECT_NE(loaded()->conditioner->tokenize("a red cat").llm_ids,
              (std::vector<int>{28, 30, 2, 5, 26, 30, 41, 28, 27}));
}

// A language model whose computation fails (no hidden states).
class FailingLLM : public AnimaConditioner {
public:
    using AnimaConditioner::AnimaConditioner;

protected:
    tavrin::Tensor<float> encode_ids(int, const tavrin::Tensor<int>&) override { return {}; }
};

TEST(AnimaConditioner, FailuresGiveTheEmptyCondition) {
    auto c = loaded();
    {
        SCOPED_TRACE("a prompt that is not UTF-8");
        tavrin_test::LogCapture log;
        const AnimaPromptTokens t = c->conditioner->tokenize("a \xff cat");
        EXPECT_TRUE(t.llm_ids.empty() && t.t5_ids.empty() && t.t5_weights.empty() && t.llm_weights.empty());
        EXPECT_TRUE(c->conditioner->get_learned_condition(kThreads, request("a \xff cat")).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot encode the prompt")) << log.dump();
    }
    {
        SCOPED_TRACE("no hidden states");
        cond_test::Loaded<FailingLLM> failing(
            cond_test::open_files({{"llm/qwen3/model.safetensors", "text_encoders.llm."}}, VERSION_ANIMA),
            [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
                return std::make_unique<FailingLLM>(backend, catalog, manager, TokenizerConfig(nullptr));
            });
        tavrin_test::LogCapture log;
        const TavrinCondition cond = failing.conditioner->get_learned_condition(kThreads, request("a cat"));
        EXPECT_TRUE(cond.empty());  // never target ids without a context
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "the language model gave no hidden states")) << log.dump();
    }
    {
        SCOPED_TRACE("no language model weights");
        ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
        EXPECT_THROW(AnimaConditioner(cpu.get(), TensorStorageMap(), nullptr, TokenizerConfig(nullptr)),
                     std::runtime_error);
    }
}

}  // namespace
