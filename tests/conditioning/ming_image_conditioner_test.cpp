// The Ming-Image conditioner over the reduced text encoder and the synthetic character-level
// tokenizer.json of tools/fixtures/make_ming_image_fixtures.py: the template (tokenised as PyPI's
// tokenizers reads the same file), the id limit, the split of the encoder output into the two
// conditions against the fixture's torch run (normalised squared error 1e-5, see
// ming_image_te_test.cpp), and the requests and files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/ming_image_conditioner.h"
#include "core/runner_test_util.h"
#include "../model/te/ming_image_fixture.h"
#include "tokenizers/hf_tokenizer.h"

namespace {

using tavrin::Tensor;

constexpr int kThreads = 2;
constexpr double kTolerance = 1e-5;

const test::FixtureFile& reference() {
    static const test::FixtureFile file("model/te/ming_image/te_reference.safetensors");
    return file;
}

struct Fixture {
    Fixture()
        : cpu(cpu_backend()),
          te(cpu.get()),
          embedder(std::make_shared<HFTokenizer>(te_test::fixture_path("ming_image/tokenizer.json")), te.runner) {}
    ggml_backend_ptr cpu;
    ming_test::LoadedTE te;
    MingImageEmbedder embedder;
};

// Columns [begin, begin + count) of a [width, n] reference, features [0, features).
std::vector<float> block(const std::vector<float>& v, int64_t width, int64_t begin, int64_t count, int64_t features) {
    std::vector<float> out;
    for (int64_t c = begin; c < begin + count; ++c) {
        out.insert(out.end(), v.begin() + c * width, v.begin() + c * width + features);
    }
    return out;
}

TEST(MingImageConditioner, TemplateAndIdLimit) {
    EXPECT_EQ(std::strlen(MING_TEMPLATE_PREFIX), 104u);
    Fixture f;
    std::vector<int> ids;
    ASSERT_TRUE(f.embedder.tokenize("a red cat, on a mat!", ids));
    EXPECT_EQ(ids, te_test::ints(reference().get("template.ids").values));
    const int64_t frame = (int64_t)reference().get("template_empty.count").values[0];
    ASSERT_TRUE(f.embedder.tokenize("", ids));
    EXPECT_EQ((int64_t)ids.size(), frame);
    // Each "a" is one id: exactly the limit is accepted, one more is refused.
    ASSERT_TRUE(f.embedder.tokenize(std::string((size_t)(MingImageEmbedder::kMaxIds - frame), 'a'), ids));
    EXPECT_EQ((int64_t)ids.size(), 32510);
    tavrin_test::LogCapture log;
    EXPECT_FALSE(f.embedder.tokenize(std::string((size_t)(MingImageEmbedder::kMaxIds - frame + 1), 'a'), ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(log.has_fragment("Ming-Image prompt exceeds the text encoder context length"));
    ConditionerParams long_prompt;
    long_prompt.text = std::string(40000, 'a');
    EXPECT_TRUE(f.embedder.get_learned_condition(kThreads, long_prompt).empty());
}

TEST(MingImageConditioner, SplitsTheEncoderOutput) {
    Fixture f;
    ConditionerParams params;
    params.text = "a red cat, on a mat!";
    const TavrinCondition cond = f.embedder.get_learned_condition(kThreads, params);
    const auto want = reference().get("template.out");
    const int64_t n = (int64_t)reference().get("template.ids").values.size();
    ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{48, 256}));
    ASSERT_EQ(cond.extra_c_crossattns.size(), 1u);
    ASSERT_EQ(cond.extra_c_crossattns[0].shape(), (tavrin::Shape{64, n}));
    te_test::Error e = te_test::compare(cond.c_crossattn.values(), block(want.values, 64, 0, 256, 48));
    EXPECT_LT(e.nmse, kTolerance) << "query condition, max abs " << e.max_abs;
    e = te_test::compare(cond.extra_c_crossattns[0].values(), block(want.values, 64, 256, n, 64));
    EXPECT_LT(e.nmse, kTolerance) << "direct condition, max abs " << e.max_abs;
    EXPECT_TRUE(cond.input_ids.empty() && cond.c_vector.empty() && cond.ref_latents.empty());

    // An empty prompt keeps the template: the direct condition has the frame's length.
    params.text = "";
    const TavrinCondition empty = f.embedder.get_learned_condition(kThreads, params);
    ASSERT_EQ(empty.c_crossattn.shape(), (tavrin::Shape{48, 256}));
    ASSERT_EQ(empty.extra_c_crossattns.size(), 1u);
    EXPECT_EQ(empty.extra_c_crossattns[0].shape()[1], (int64_t)reference().get("template_empty.count").values[0]);
}

TEST(MingImageConditioner, RefusedRequestsAndFiles) {
    Fixture f;
    tavrin_test::LogCapture log;
    // A reference image: the empty condition, and the encoder never runs.
    const std::vector<Tensor<float>> refs = {Tensor<float>({8, 8, 3, 1})};
    ConditionerParams params;
    params.text = "a cat";
    params.ref_images = &refs;
    EXPECT_TRUE(f.embedder.get_learned_condition(kThreads, params).empty());
    EXPECT_TRUE(log.has_fragment("Ming-Image currently supports text-to-image only"));
    EXPECT_TRUE(f.te.runner->host_inputs().ids.empty());
    // A prompt the tokenizer refuses: the empty condition with the tokenizer's reason.
    params.ref_images = nullptr;
    params.text = "bad \xff byte";
    EXPECT_TRUE(f.embedder.get_learned_condition(kThreads, params).empty());
    EXPECT_TRUE(log.has_fragment("Ming-Image prompt cannot be tokenised: "));
    EXPECT_TRUE(f.te.runner->host_inputs().ids.empty());

    // No tokenizer file: refused before the encoder is looked at.
    try {
        MingImageEmbedder e(f.cpu.get(), TensorStorageMap(), nullptr, TokenizerConfig(nullptr));
        ADD_FAILURE() << "built without a tokenizer";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
    // A tokenizer but no encoder weights: the encoder's refusal.
    const std::string spec = te_test::fixture_path("ming_image/tokenizer.json");
    try {
        MingImageEmbedder e(f.cpu.get(), TensorStorageMap(), nullptr, TokenizerConfig(spec.c_str()));
        ADD_FAILURE() << "built without encoder weights";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Ming-Image requires the learned queries, connector and both condition projections");
    }
}

}  // namespace
