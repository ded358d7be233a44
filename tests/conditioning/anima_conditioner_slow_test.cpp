// The Anima conditioner over a Qwen3 of the width the adapter reads: 1024 wide, 2 layers, the whole
// Qwen vocabulary, random weights, saved by transformers' save_pretrained in F32 and read through
// the model loader (tools/models/make_anima_models.py writes it with the slow whole-image check's
// files). For the request's prompts and the empty prompt the engine's ids equal the Qwen
// tokenizer's and its context equals Qwen3Model's final normed hidden states within relative L2
// 1e-3. Skipped when the files are missing; they live under $TAVRIN_REFMODELS (default
// /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/anima_conditioner.h"
#include "conditioning/conditioner_test_util.h"

namespace {

std::filesystem::path model_dir() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "tiny/anima";
}

double relative_l2(const std::vector<float>& got, const std::vector<float>& want) {
    EXPECT_EQ(got.size(), want.size());
    double err = 0, ref = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        err += ((double)got[i] - want[i]) * ((double)got[i] - want[i]);
        ref += (double)want[i] * want[i];
    }
    return std::sqrt(err / std::max(ref, 1e-30));
}

TEST(AnimaConditionerSlow, ContextMatchesQwen3ModelAtTheAdaptersWidth) {
    const std::filesystem::path dir = model_dir();
    const std::filesystem::path llm = dir / "text_encoder/model.safetensors";
    const std::filesystem::path ref_file = dir / "ref/qwen3_context.safetensors";
    if (!std::filesystem::exists(llm) || !std::filesystem::exists(ref_file)) {
        GTEST_SKIP() << "no Qwen3 under " << dir << " (tools/models/make_anima_models.py makes it)";
    }
    auto files = std::make_unique<te_test::ModelFiles>();
    ASSERT_TRUE(files->add(llm.string(), "text_encoders.llm.", VERSION_ANIMA));
    cond_test::Loaded<AnimaConditioner> c(
        std::move(files), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<AnimaConditioner>(backend, catalog, manager, TokenizerConfig(nullptr));
        });
    ASSERT_EQ(c.conditioner->llm().config.hidden_size, 1024);
    const test::FixtureFile ref(ref_file.string());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"prompt", "a watercolor lighthouse on a rocky coast at sunset, seagulls over the waves"},
        {"negative", "blurry, low quality"},
        {"other", "a red fox asleep in fresh snow under a pine tree"},
        {"empty", ""}};
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const AnimaPromptTokens t = c.conditioner->tokenize(text);
        const std::vector<float> want_ids = ref.get(name + ".llm_ids").values;
        EXPECT_EQ(t.llm_ids, std::vector<int>(want_ids.begin(), want_ids.end()));
        ConditionerParams p;
        p.text = text;
        const TavrinCondition cond = c.conditioner->get_learned_condition(4, p);
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{1024, (int64_t)want_ids.size(), 1}));
        const double err = relative_l2(cond.c_crossattn.values(), ref.get(name + ".hidden").values);
        std::printf("%s: context relative L2 %.3g against Qwen3Model (1024 wide, F32)\n", name.c_str(), err);
        EXPECT_LT(err, 1e-3);
    }
}

}  // namespace
