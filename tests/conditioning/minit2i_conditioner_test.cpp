// The MiniT2I conditioner on the reduced-width T5 of the conditioner fixtures (full vocabulary),
// loaded under the T5 prefix through the real loader, against transformers' T5EncoderModel and T5
// tokenizer (tools/fixtures/make_minit2i_fixtures.py); the 256-position ids and mask, the fallback
// condition and its width, the missing-encoder error and a failing encoder.
//
// Tolerance: relative L2 of the hidden states 3e-3 (F32 weights). The encoder's GELU reads ggml's
// half-precision table, which alone gives about 1.5e-3 to 2.1e-3 here (the T5 encoder's own test
// measures the same, a normalised squared error near 1e-6).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tensor_records.h"
#include "conditioner_test_util.h"
#include "conditioning/minit2i_conditioner.h"

namespace {

using namespace cond_test;
using tavrin::Tensor;

constexpr int kThreads = 2;
// The trailing dot joins the prefix to the bare tensor names of the file, so the loaded keys sit
// under the prefix the conditioner searches.
const std::string kT5Load = std::string(MiniT2IConditioner::kT5Prefix) + ".";

// Opened on first use and then shared by the tests that compare against it; a function-local
// static is not touched during static initialisation.
const test::FixtureFile& t5_reference() {
    static const test::FixtureFile file("conditioning/minit2i_t5.safetensors");
    return file;
}

ConditionerParams prompt(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

using test::record;

// Goes through the file loader with the T5 prefix as the load prefix. The factory lambda builds
// the conditioner from the backend, the catalog and the third argument that Loaded hands it, so
// the encoder gets real weights. The catalog holds T5 records only, no network.
Loaded<MiniT2IConditioner> with_t5() {
    return Loaded<MiniT2IConditioner>(open_files({{"t5/model.safetensors", kT5Load}}, VERSION_MINIT2I),
                                      [](ggml_backend_t b, const TensorStorageMap& c, auto m) {
                                          return std::make_unique<MiniT2IConditioner>(b, c, m);
                                      });
}

// True for an empty vector too, so callers check the shape first.
bool all_finite(const std::vector<float>& v) {
    for (float x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

TEST(MiniT2IConditioner, MatchesTransformersOnAll256Rows) {
    auto loaded = with_t5();
    ASSERT_NE(loaded.conditioner->t5, nullptr);
    // "short": emphasis syntax reaches the tokenizer as text; "long": more than 256 ids.
    const std::vector<std::pair<std::string, std::string>> prompts = {
        {"short", "a (cat:1.3) on a mat"}, {"long", [] {
                                                std::string s;
                                                // Sixty repeats of six words give 360 words, and
                                                // each word costs at least one id, so the text is
                                                // certain to be cut at 256.
                                                for (int i = 0; i < 60; ++i) {
                                                    s += i == 0 ? "a red cat on a mat" : " a red cat on a mat";
                                                }
                                                return s;
                                            }()}};
    for (const auto& [name, text] : prompts) {
        SCOPED_TRACE(name);
        std::vector<int> ids;
        ASSERT_TRUE(loaded.conditioner->tokenizer.encode(text, ids, nullptr, nullptr));
        // Ids are compared before the encoder runs, so a tokenizer or padding mismatch shows up
        // apart from a numerical one.
        EXPECT_EQ(loaded.conditioner->pad_ids(ids).ids, te_test::ints(t5_reference().get(name + ":ids").values));

        const TavrinCondition c = loaded.conditioner->get_learned_condition(kThreads, prompt(text));
        ASSERT_FALSE(c.c_crossattn.empty());
        // Shapes are in ggml order, hidden width first: 32 is the width of the reduced T5, 256 the
        // number of positions.
        EXPECT_EQ(c.c_crossattn.shape()[0], 32);
        EXPECT_EQ(c.c_crossattn.shape()[1], 256);
        EXPECT_EQ(c.c_vector.values(), t5_reference().get(name + ":mask").values);
        // compare gives a normalised squared error; its root is the relative L2, so the bound of
        // 3e-3 equals a squared error of 9e-6. Padded rows count as well.
        const double rel = std::sqrt(compare(c.c_crossattn.values(), t5_reference().get(name + ":hidden").values).nmse);
        EXPECT_LT(rel, 3e-3);
    }
}

TEST(MiniT2IConditioner, IdsArePaddedWithZeroOrCutTo256) {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    // An empty catalog is enough here: padding needs no encoder.
    const MiniT2IConditioner conditioner(cpu.get(), TensorStorageMap{}, nullptr);
    // The lengths cover no ids, short lists, an exact fit and an overflow. With 300 ids the values
    // 100 to 355 stay and 356 to 399 are dropped.
    for (const size_t k : {size_t(0), size_t(1), size_t(7), size_t(256), size_t(300)}) {
        SCOPED_TRACE(k);
        std::vector<int> ids(k);
        for (size_t i = 0; i < k; ++i) {
            // Starting at 100 keeps real ids distinct from the pad id 0.
            ids[i] = 100 + (int)i;
        }
        const MiniT2IConditioner::Tokens t = conditioner.pad_ids(ids);
        ASSERT_EQ(t.ids.size(), 256u);
        ASSERT_EQ(t.mask.size(), 256u);
        const size_t kept = std::min<size_t>(k, 256);
        for (size_t i = 0; i < 256; ++i) {
            EXPECT_EQ(t.ids[i], i < kept ? 100 + (int)i : 0) << i;
            EXPECT_EQ(t.mask[i], i < kept ? 1.0f : 0.0f) << i;
        }
    }
}

TEST(MiniT2IConditioner, WithoutT5OnlyAnEmptyPromptGivesTheFallbackOfTheNetworksWidth) {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    const std::string net = MiniT2IConditioner::kNetworkPrefix;
    // The catalog records to build from and the fallback width they must lead to.
    struct Case {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t width;
    };
    // The width is the first dimension of the matching record: 48 from the text embedder, or 40
    // from the mask token when both exist. Without a match under the network prefix it is 1024.
    const std::vector<Case> cases = {
        {"no network", {}, 1024},
        {"text embedder", {record(net + "txt_embedder.weight", {48, 128})}, 48},
        {"mask token first",
         {record(net + "txt_embedder.weight", {48, 128}), record(net + "mask_token", {40, 1, 1})},
         40},
        {"another prefix", {record("other.txt_embedder.weight", {48, 128})}, 1024},
        {"a T5 under another prefix", {record("te.t5.encoder.final_layer_norm.weight", {32})}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        for (const TensorStorage& ts : c.records) {
            catalog[ts.name] = ts;
        }
        // Capture has to start before construction, since the constructor itself logs the
        // missing-encoder warning.
        tavrin_test::LogCapture log;
        MiniT2IConditioner conditioner(cpu.get(), catalog, nullptr);
        EXPECT_EQ(conditioner.t5, nullptr);
        EXPECT_TRUE(
            log.has(TAVRIN_LOG_WARN, "IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!"))
            << log.dump();

        const TavrinCondition empty = conditioner.get_learned_condition(kThreads, prompt(""));
        ASSERT_EQ(empty.c_crossattn.shape(), (std::vector<int64_t>{c.width, 256}));
        EXPECT_EQ(empty.c_crossattn.values(), std::vector<float>((size_t)c.width * 256, 0.0f));
        EXPECT_EQ(empty.c_vector.values(), std::vector<float>(256, 0.0f));

        // Counting from here ties exactly one new error to the refused prompt; the empty prompt
        // above must not be what logged it.
        const size_t before = log.count(TAVRIN_LOG_ERROR);
        EXPECT_TRUE(conditioner.get_learned_condition(kThreads, prompt("a cat")).empty());
        EXPECT_EQ(log.count(TAVRIN_LOG_ERROR), before + 1);
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_ERROR, "T5 text encoder (weights under \"text_encoders.t5xxl.transformer.\")"))
            << log.dump();
    }
}

TEST(MiniT2IConditioner, TheEncoderIsFoundByASubstringOfAKey) {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    TensorStorageMap catalog;
    // The prefix text sits in the middle of this key and no usable T5 weight exists, yet the
    // encoder object is still created: presence of the substring decides, not the weights.
    const TensorStorage ts = record("cond.text_encoders.t5xxl.other", {4});
    catalog[ts.name] = ts;
    tavrin_test::LogCapture log;
    const MiniT2IConditioner conditioner(cpu.get(), catalog, nullptr);
    EXPECT_NE(conditioner.t5, nullptr);
    EXPECT_FALSE(log.has_fragment("IMPORTANT NOTICE")) << log.dump();
}

TEST(MiniT2IConditioner, EmptyPromptsBadTextAndAFailingEncoder) {
    auto loaded = with_t5();
    MiniT2IConditioner& conditioner = *loaded.conditioner;
    ASSERT_NE(conditioner.t5, nullptr);

    // No ids: the fallback (every position masked), not NaN from a fully masked softmax.
    for (const char* text : {"", "   "}) {
        SCOPED_TRACE(text);
        const TavrinCondition c = conditioner.get_learned_condition(kThreads, prompt(text));
        // The width is 1024 and not the encoder's 32, because the fallback follows the network's
        // records and this catalog has none.
        ASSERT_EQ(c.c_crossattn.shape(), (std::vector<int64_t>{1024, 256}));
        EXPECT_TRUE(all_finite(c.c_crossattn.values()));
        EXPECT_EQ(c.c_vector.values(), std::vector<float>(256, 0.0f));
    }

    tavrin_test::LogCapture log;
    // The byte 0xFF never occurs in valid UTF-8, so the tokenizer refuses the text before the
    // encoder is reached.
    EXPECT_TRUE(conditioner.get_learned_condition(kThreads, prompt("a \xff cat")).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot be tokenized")) << log.dump();

    int calls = 0;
    conditioner.encode = [&calls](int, const Tensor<int>& ids, const Tensor<float>& bias) {
        ++calls;
        EXPECT_EQ(ids.shape(), (std::vector<int64_t>{256}));
        // The bias is added to attention scores: 0 leaves a real token alone, minus infinity
        // removes a padded one. "a cat" fills only the first few positions, so position 0 is real
        // and 255 is padding.
        EXPECT_EQ(bias.values()[0], 0.0f);
        EXPECT_TRUE(std::isinf(bias.values()[255]) && bias.values()[255] < 0.0f);
        return Tensor<float>();
    };
    EXPECT_TRUE(conditioner.get_learned_condition(kThreads, prompt("a cat")).empty());
    // One call shows that the replacement was used and that an empty result is not retried.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "MiniT2I: the T5 encoder gave no output for the prompt")) << log.dump();
}

}  // namespace
