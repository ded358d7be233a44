// The CLIP, SD3, Flux and T5 conditioners on reduced-width encoders (full vocabularies) against
// what diffusers' pipelines and transformers compute for the same files and prompts
// (tools/fixtures/make_conditioner_fixtures.py). Tolerance: normalised squared error below 1e-5.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conditioner_test_util.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/prompt_weighting.h"
#include "conditioning/sd3_conditioner.h"
#include "conditioning/t5_conditioner.h"

namespace {

using namespace cond_test;
using tavrin::Tensor;

constexpr int kThreads = 2;

// The function-local static is built once from a null tokenizer spec and shared by the
// conditioners below that take a TokenizerConfig. Being static, it outlives every conditioner
// handed the reference.
const TokenizerConfig& no_overrides() {
    static const TokenizerConfig config(nullptr);
    return config;
}

// Loads the small CLIP-L file under "te." and, for the SDXL family only, the CLIP-G file under
// "te.1.", then builds the conditioner for `version`. The sizes come from fixture_sizes() because
// these encoders are narrower than the real ones.
std::unique_ptr<Loaded<FrozenCLIPEmbedderWithCustomWords>> clip_conditioner(
    TavrinVersion version, const std::map<std::string, std::string>& embeddings = {}) {
    std::vector<std::pair<std::string, std::string>> files = {{"clip_l/model.safetensors", "te."}};
    if (is_sdxl_family(version)) {
        files.push_back({"clip_g/model.safetensors", "te.1."});
    }
    return std::make_unique<Loaded<FrozenCLIPEmbedderWithCustomWords>>(
        open_files(files, version), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, catalog, embeddings, version, manager,
                                                                       no_overrides(), fixture_sizes());
        });
}

// Width and height matter to the SDXL test, where they end up in the added conditioning vector;
// the defaults equal the size its references use.
ConditionerParams request(const std::string& text, int width = 1024, int height = 768) {
    ConditionerParams p;
    p.text = text;
    p.width = width;
    p.height = height;
    return p;
}

std::string prompt_of(const std::string& name) {
    return cases()["cases"][name]["prompt"];
}

// The ids and weights the fixture laid out by hand from the case's segments, windows joined.
std::pair<std::vector<int>, std::vector<float>> expected_layout(const std::string& name) {
    // The windows are flattened in order, so a two-window case gives 2 * 77 = 154 ids, the same
    // flat form that tokenize() returns.
    std::vector<int> ids;
    std::vector<float> weights;
    for (const auto& w : cases()["cases"][name]["ids"]) {
        for (int id : w) {
            ids.push_back(id);
        }
    }
    // Weights are walked in the same window order as the ids, so entry i of one list belongs to
    // entry i of the other.
    for (const auto& w : cases()["cases"][name]["weights"]) {
        for (float x : w) {
            weights.push_back(x);
        }
    }
    return {ids, weights};
}

// Each case is checked in two stages: first the token layout, then the encoder output. A failure
// in the first stage points at parsing or windowing, a failure in the second alone at the text
// model, the weighting or the layer choice.
TEST(ClipConditioner, Sd1AndSd2MatchTransformersWithWeightsBreakAndWindows) {
    struct Case {
        TavrinVersion version;
        const char* name;
        int64_t columns;
    };
    // `columns` is 77 per window. The BREAK case and the long prompt both need a second window,
    // hence 154; the other two fit in one.
    for (const Case& c : {Case{VERSION_SD1, "sd1_weighted", 77}, Case{VERSION_SD1, "sd1_break", 154},
                          Case{VERSION_SD1, "sd1_long", 154}, Case{VERSION_SD2, "sd2_plain", 77}}) {
        SCOPED_TRACE(c.name);
        auto loaded = clip_conditioner(c.version);
        auto& cond = *loaded->conditioner;
        ASSERT_TRUE(cond.ready());
        // The window layout equals the one laid out from the segments with transformers' tokenizer.
        auto [tokens, weights] = cond.tokenize(prompt_of(c.name), 77, 77, true);
        // Ids must match exactly, while weights get a small tolerance because they are parsed and
        // multiplied as floats. The size assertion has to come before the loop, which indexes both
        // lists.
        const auto [want_ids, want_weights] = expected_layout(c.name);
        EXPECT_EQ(tokens, want_ids);
        ASSERT_EQ(weights.size(), want_weights.size());
        for (size_t i = 0; i < weights.size(); ++i) {
            EXPECT_NEAR(weights[i], want_weights[i], 1e-6) << i;
        }
        // clip skip -1 and 0 select the version's default (1 for SD 1.x, 2 for SD 2.x).
        for (int skip : {-1, 0}) {
            ConditionerParams p = request(prompt_of(c.name));
            p.clip_skip = skip;
            const TavrinCondition out = cond.get_learned_condition(kThreads, p);
            // Shapes are innermost first: 8 channels of the reduced CLIP-L or SD 2.x encoder, then
            // the token columns, then a batch of 1.
            ASSERT_EQ(out.c_crossattn.shape(), (tavrin::Shape{8, c.columns, 1}));
            EXPECT_TRUE(out.c_vector.empty());
            // Both skip values are held to the same reference, so -1 and 0 must resolve to the
            // same layer for a given version.
            EXPECT_LT(compare(out.c_crossattn.values(), values(std::string(c.name) + ".crossattn")).nmse, kTolerance);
        }
    }
}

TEST(ClipConditioner, SdxlMatchesDiffusersEncodePromptAndAddedConditioning) {
    auto loaded = clip_conditioner(VERSION_SDXL);
    auto& cond = *loaded->conditioner;
    ASSERT_TRUE(cond.ready());
    const TavrinCondition out = cond.get_learned_condition(kThreads, request(prompt_of("sdxl_plain"), 1024, 768));
    // The two encoders are joined along the channels, 8 from CLIP-L and 16 from CLIP-G, so the
    // number of columns stays at one window of 77.
    ASSERT_EQ(out.c_crossattn.shape(), (tavrin::Shape{8 + 16, 77, 1}));
    EXPECT_LT(compare(out.c_crossattn.values(), values("sdxl_plain.crossattn")).nmse, kTolerance);
    // pooled (16) + emb(768, 1024) + emb(0, 0) + emb(768, 1024), 256 values per number.
    ASSERT_EQ(out.c_vector.shape(), (tavrin::Shape{16 + 6 * 256}));
    // The whole vector of 16 + 1536 = 1552 values is compared, so swapping height and width or
    // reordering the three size pairs would show up here.
    EXPECT_LT(compare(out.c_vector.values(), values("sdxl_plain.vector")).nmse, kTolerance);

    // Weights and BREAK: the second model sees zeros after the first end token of each window.
    const TavrinCondition weighted = cond.get_learned_condition(kThreads, request(prompt_of("sdxl_weighted")));
    // The BREAK doubles the columns to 2 * 77 = 154, while the channels stay at 8 + 16 = 24.
    ASSERT_EQ(weighted.c_crossattn.shape(), (tavrin::Shape{24, 154, 1}));
    EXPECT_LT(compare(weighted.c_crossattn.values(), values("sdxl_weighted.crossattn")).nmse, kTolerance);
    // The pooled output occupies the first 16 values. The size embeddings behind it do not depend
    // on the prompt and were already compared in the plain case above.
    const std::vector<float> pooled(weighted.c_vector.values().begin(), weighted.c_vector.values().begin() + 16);
    EXPECT_LT(compare(pooled, values("sdxl_weighted.pooled")).nmse, kTolerance);

    // zero_out_masked: the context is all zeros; the vector keeps the pooled output and sizes.
    ConditionerParams zero = request(prompt_of("sdxl_plain"), 1024, 768);
    zero.zero_out_masked = true;
    const TavrinCondition zeroed = cond.get_learned_condition(kThreads, zero);
    for (float v : zeroed.c_crossattn.values()) {
        ASSERT_EQ(v, 0.0f);
    }
    // Exact equality is intended: prompt and sizes are those of `out`, so any difference would
    // mean that the zeroing reached the vector.
    EXPECT_EQ(zeroed.c_vector.values(), out.c_vector.values());

    // Fewer than 77 tokens is an error return, not a crash.
    std::vector<int> few = {49406, 49407};
    std::vector<float> few_weights = {1.0f, 1.0f};
    EXPECT_TRUE(cond.get_learned_condition_common(kThreads, few, few_weights, 2, 64, 64, false).empty());
}

TEST(ClipConditioner, WithoutTextModelGivesEmptyCondition) {
    // A version without a CLIP text model.
    for (TavrinVersion v : {VERSION_SVD}) {
        // The CLIP-L weights are supplied even though this version does not use them, so the
        // conditioner is not ready because of the version and not because a file is absent.
        auto files = open_files({{"clip_l/model.safetensors", "te."}}, v);
        Loaded<FrozenCLIPEmbedderWithCustomWords> loaded(
            std::move(files), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
                return std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, catalog,
                                                                           std::map<std::string, std::string>{}, v,
                                                                           manager, no_overrides(), fixture_sizes());
            });
        EXPECT_FALSE(loaded.conditioner->ready());
        EXPECT_TRUE(loaded.conditioner->get_learned_condition(kThreads, request("a cat")).empty());
    }
}

// The file list decides which encoders exist: the prefixes "clip_l.", "clip_g." and "te3." each
// bring in one of them, and leaving a file out is how the tests below model a checkpoint without
// that encoder.
std::unique_ptr<Loaded<SD3CLIPEmbedder>> sd3_conditioner(const std::vector<std::pair<std::string, std::string>>& f) {
    return std::make_unique<Loaded<SD3CLIPEmbedder>>(
        open_files(f, VERSION_SD3), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<SD3CLIPEmbedder>(backend, catalog, manager, no_overrides(), fixture_sizes());
        });
}

TEST(Sd3Conditioner, MatchesDiffusersEncodePromptAndZeroFillsAbsentEncoders) {
    const std::vector<std::pair<std::string, std::string>> all = {{"clip_l/model.safetensors", "clip_l."},
                                                                  {"clip_g/model.safetensors", "clip_g."},
                                                                  {"t5/model.safetensors", "te3."}};
    auto loaded = sd3_conditioner(all);
    SD3CLIPEmbedder& cond = *loaded->conditioner;
    // All three encoders must be present before the numbers are compared, since an absent one is
    // filled with zeros instead of failing and would only appear as an unexplained mismatch.
    ASSERT_NE(cond.clip_l, nullptr);
    ASSERT_NE(cond.clip_g, nullptr);
    ASSERT_NE(cond.t5, nullptr);
    const TavrinCondition out = cond.get_learned_condition(kThreads, request(prompt_of("sd3_plain")));
    // The 154 columns are 77 from the CLIP pair followed by 77 from T5. The CLIP pair has only 8 +
    // 16 = 24 channels, so it is widened to T5's 32 to share one tensor.
    ASSERT_EQ(out.c_crossattn.shape(), (tavrin::Shape{32, 154, 1}));
    EXPECT_LT(compare(out.c_crossattn.values(), values("sd3_plain.crossattn")).nmse, kTolerance);
    // Only the two CLIP encoders feed the pooled vector, 8 + 16 = 24 values; T5 adds nothing to
    // it.
    ASSERT_EQ(out.c_vector.shape(), (tavrin::Shape{8 + 16, 1, 1}));
    EXPECT_LT(compare(out.c_vector.values(), values("sd3_plain.pooled")).nmse, kTolerance);

    const TavrinCondition weighted = cond.get_learned_condition(kThreads, request(prompt_of("sd3_weighted")));
    EXPECT_LT(compare(weighted.c_crossattn.values(), values("sd3_weighted.crossattn")).nmse, kTolerance);

    // Only T5: the CLIP columns are zero, the pooled vector is zeros; the T5 columns are unchanged.
    auto t5_only = sd3_conditioner({{"t5/model.safetensors", "te3."}});
    const TavrinCondition t = t5_only->conditioner->get_learned_condition(kThreads, request(prompt_of("sd3_plain")));
    ASSERT_EQ(t.c_crossattn.shape(), (tavrin::Shape{32, 154, 1}));
    const std::vector<float>& ctx = t.c_crossattn.values();
    const std::vector<float>& full = out.c_crossattn.values();
    // With channels innermost, the first 32 * 77 = 2464 floats are exactly the CLIP columns and
    // everything after them belongs to T5.
    for (size_t i = 0; i < 32 * 77; ++i) {
        ASSERT_EQ(ctx[i], 0.0f);
    }
    // The T5 half is compared bit for bit with the run that had all encoders, so the presence of
    // CLIP must not influence it.
    EXPECT_EQ(std::vector<float>(ctx.begin() + 32 * 77, ctx.end()),
              std::vector<float>(full.begin() + 32 * 77, full.end()));
    // The absent CLIP encoders still give a vector of the usual 24 entries, so code that consumes
    // the condition sees the same shape either way.
    ASSERT_EQ(t.c_vector.shape(), (tavrin::Shape{24, 1, 1}));
    for (float v : t.c_vector.values()) {
        ASSERT_EQ(v, 0.0f);
    }

    // No T5 and a longer CLIP prompt: the T5 halves are zero, windows follow the longest list.
    auto clip_only = sd3_conditioner({all[0], all[1]});
    std::string long_prompt;
    // Eighty words cannot fit in one window of 77, so two are needed. Each window contributes 77
    // CLIP and 77 T5 columns, which gives 2 * 154 = 308 even though no T5 is loaded.
    for (int i = 0; i < 80; ++i) {
        long_prompt += "cat ";
    }
    const TavrinCondition c = clip_only->conditioner->get_learned_condition(kThreads, request(long_prompt));
    EXPECT_EQ(c.c_crossattn.shape(), (tavrin::Shape{32, 308, 1}));

    // An exception inside the conditioner (here a zero T5 stand-in narrower than the CLIP pair,
    // which cannot be joined) is logged and gives the empty condition.
    TextEncoderSizes narrow = fixture_sizes();
    // A T5 width of 8 lies below the 24 channels of the CLIP pair, so the pair cannot be padded up
    // to it.
    narrow.t5_hidden = 8;
    Loaded<SD3CLIPEmbedder> bad(open_files({all[0], all[1]}, VERSION_SD3),
                                [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
                                    return std::make_unique<SD3CLIPEmbedder>(backend, catalog, manager, no_overrides(),
                                                                             narrow);
                                });
    EXPECT_TRUE(bad.conditioner->get_learned_condition(kThreads, request("a cat")).empty());

    // Nothing to encode with: the empty condition.
    auto none = sd3_conditioner({});
    // Zero-filling applies only while at least one encoder exists; with none the result is empty
    // and not a tensor of zeros.
    EXPECT_TRUE(none->conditioner->get_learned_condition(kThreads, request("a cat")).empty());
}

TEST(FluxConditioner, MatchesDiffusersEncodePrompt) {
    auto loaded = std::make_unique<Loaded<FluxCLIPEmbedder>>(
        open_files({{"clip_l/model.safetensors", "clip_l."}, {"t5/model.safetensors", "te3."}}, VERSION_FLUX),
        [](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<FluxCLIPEmbedder>(backend, catalog, manager, no_overrides(), fixture_sizes());
        });
    FluxCLIPEmbedder& cond = *loaded->conditioner;
    const TavrinCondition out = cond.get_learned_condition(kThreads, request(prompt_of("flux_plain")));
    // The context is T5's alone, 32 channels over one window of 256. CLIP-L contributes only the
    // pooled vector checked below.
    ASSERT_EQ(out.c_crossattn.shape(), (tavrin::Shape{32, 256, 1}));
    EXPECT_LT(compare(out.c_crossattn.values(), values("flux_plain.crossattn")).nmse, kTolerance);
    EXPECT_LT(compare(out.c_vector.values(), values("flux_plain.pooled")).nmse, kTolerance);

    // Weights change the T5 context only; zero_out_masked zeroes it and keeps the pooled vector.
    ConditionerParams weighted = request("(" + prompt_of("flux_plain") + ":1.3)");
    weighted.zero_out_masked = true;
    const TavrinCondition z = cond.get_learned_condition(kThreads, weighted);
    EXPECT_EQ(z.c_vector.values(), out.c_vector.values());
    for (float v : z.c_crossattn.values()) {
        ASSERT_EQ(v, 0.0f);
    }
    // A 300-token T5 prompt: two windows of 256.
    std::string long_prompt;
    for (int i = 0; i < 300; ++i) {
        long_prompt += "cat ";
    }
    const TavrinCondition two = cond.get_learned_condition(kThreads, request(long_prompt));
    EXPECT_EQ(two.c_crossattn.shape(), (tavrin::Shape{32, 512, 1}));
}

TEST(T5Conditioner, MaskedAndUnmaskedMatchTransformers) {
    // A lambda and not a shared object, because each Loaded takes over the files it is given, so
    // every conditioner needs a freshly opened set.
    auto files = [] { return open_files({{"t5/model.safetensors", "te3."}}, VERSION_PIXART); };
    const std::string prompt = prompt_of("t5_weighted");
    // The number of entries the reference leaves unmasked. The expected masks below are counted
    // from it, with mask_pad added on top.
    const int tokens = cases()["cases"]["t5_weighted"]["tokens"];
    // The mask is additive: a visible entry holds 0 and a hidden one holds this value.
    const float blocked = attention_mask_blocked_value();
    struct Case {
        bool use_mask;
        int mask_pad;
        const char* args;
        const char* reference;
        int visible;  // mask entries that read 0
    };
    // `use_mask` decides which reference the context must match, while `mask_pad` only lengthens
    // the visible part of the returned mask: with 10 tokens and a pad of 3, entries 0 to 12 read
    // 0. The argument string overrides the constructor's values, and the unparsable "abc" leaves
    // the pad at 1.
    for (const Case& c : {Case{true, 0, nullptr, "t5_weighted.masked", tokens},  // PixArt / Wan
                          Case{false, 1, nullptr, "t5_weighted.unmasked", tokens + 1},
                          Case{false, 1, "chroma_use_t5_mask=true", "t5_weighted.masked", tokens + 1},
                          Case{false, 1, "chroma_t5_mask_pad=abc", "t5_weighted.unmasked", tokens + 1},
                          Case{false, 1, "chroma_t5_mask_pad=3", "t5_weighted.unmasked", tokens + 3}}) {
        SCOPED_TRACE(std::string(c.reference) + (c.args ? std::string(" ") + c.args : ""));
        Loaded<T5CLIPEmbedder> loaded(files(), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
            return std::make_unique<T5CLIPEmbedder>(backend, catalog, c.use_mask, c.mask_pad, false, m, c.args);
        });
        const TavrinCondition out = loaded.conditioner->get_learned_condition(kThreads, request(prompt));
        ASSERT_EQ(out.c_crossattn.shape(), (tavrin::Shape{32, 512, 1}));
        EXPECT_LT(compare(out.c_crossattn.values(), values(c.reference)).nmse, kTolerance);
        // For this conditioner c_vector carries the attention mask, one entry per column, and not
        // a pooled embedding. It is returned even when the encoder itself runs without a mask.
        ASSERT_EQ(out.c_vector.shape(), (tavrin::Shape{512}));
        for (int i = 0; i < 512; ++i) {
            ASSERT_EQ(out.c_vector.values()[i], i < c.visible ? 0.0f : blocked) << i;
        }
    }
    // PixArt's pipelines lower-case and trim the prompt: the capitalised prompt then gives the
    // reference of the lower-case one; without the flag it does not.
    for (bool lowercase : {true, false}) {
        SCOPED_TRACE(lowercase ? "lower-cased" : "as given");
        Loaded<T5CLIPEmbedder> pixart(files(), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
            return std::make_unique<T5CLIPEmbedder>(backend, catalog, true, 0, false, m, nullptr);
        });
        // The flag is a plain member set after construction, so it has to be assigned before the
        // condition is computed.
        pixart.conditioner->lowercase_prompt = lowercase;
        const TavrinCondition out =
            pixart.conditioner->get_learned_condition(kThreads, request("  A (CAT:1.3) On A Mat "));
        const double nmse = compare(out.c_crossattn.values(), values("t5_weighted.masked")).nmse;
        // Comparing the two booleans checks both directions: with the flag the error must be below
        // the tolerance, and without it the error must not be, which proves that the capitals and
        // spaces really change the encoding.
        EXPECT_EQ(nmse < kTolerance, lowercase) << nmse;
    }
    // zero_out_masked zeroes exactly the padding columns.
    Loaded<T5CLIPEmbedder> wan(files(), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
        return std::make_unique<T5CLIPEmbedder>(backend, catalog, true, 0, false, m, nullptr);
    });
    ConditionerParams zero = request(prompt);
    zero.zero_out_masked = true;
    const TavrinCondition z = wan.conditioner->get_learned_condition(kThreads, zero);
    const std::vector<float> want = values("t5_weighted.masked");
    for (int col = 0; col < 512; ++col) {
        for (int r = 0; r < 32; ++r) {
            // Columns are contiguous runs of 32 channels, so channel r of column col sits at col *
            // 32 + r; column 2, channel 5 is value 69.
            const float v = z.c_crossattn.values()[col * 32 + r];
            if (col < tokens) {
                ASSERT_NEAR(v, want[col * 32 + r], 1e-3f) << col;
            } else {
                ASSERT_EQ(v, 0.0f) << col;
            }
        }
    }
    // A 600-token prompt: two windows; mask_pad 1 unmasks the first padding entry of window 2.
    Loaded<T5CLIPEmbedder> chroma(files(), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
        return std::make_unique<T5CLIPEmbedder>(backend, catalog, false, 1, false, m, nullptr);
    });
    std::string long_prompt;
    for (int i = 0; i < 600; ++i) {
        long_prompt += "cat ";
    }
    // The prompt is tokenized separately to get the mask before mask_pad is applied, which is what
    // lets the test locate the first padding entry.
    auto lists = chroma.conditioner->tokenize(long_prompt, 512, 512);
    const TavrinCondition two = chroma.conditioner->get_learned_condition(kThreads, request(long_prompt));
    ASSERT_EQ(two.c_crossattn.shape(), (tavrin::Shape{32, 1024, 1}));
    size_t first_pad = 0;
    while (first_pad < lists.mask.size() && lists.mask[first_pad] == 0.0f) {
        ++first_pad;
    }
    // Padding must start beyond entry 512, which shows that the first window is completely filled
    // and that the entry examined lies in the second.
    ASSERT_GT(first_pad, 512u);
    // The first padding entry, hidden in the tokenizer's mask, is now visible, and the one right
    // after it is still blocked, so a pad of 1 opens exactly one entry.
    EXPECT_EQ(two.c_vector.values()[first_pad], 0.0f);
    EXPECT_EQ(two.c_vector.values()[first_pad + 1], blocked);
    // Without T5 weights: every call gives the empty condition.
    Loaded<T5CLIPEmbedder> none(
        open_files({}, VERSION_PIXART), [](ggml_backend_t backend, const TensorStorageMap& catalog, auto m) {
            return std::make_unique<T5CLIPEmbedder>(backend, catalog, true, 0, false, m, nullptr);
        });
    EXPECT_TRUE(none.conditioner->get_learned_condition(kThreads, request("a cat")).empty());
}

TEST(Condition, EmptyRuleCopyAndMove) {
    TavrinCondition c;
    EXPECT_TRUE(c.empty());
    // Neither the image layout nor the reference blocks count as content, so the condition still
    // reports empty after both are set.
    c.image_layout = ConditionImageLayout{{3, 4}, {{2, 2}}};
    c.reference_blocks.push_back({1, 2, 3});
    EXPECT_TRUE(c.empty());
    // A default-constructed tensor in the list does not count either; emptiness depends on the
    // tensors' contents, not on the length of the list.
    c.ref_latents.emplace_back();
    EXPECT_TRUE(c.empty());
    c.ref_latents.back() = Tensor<float>({2}, {1.0f, 2.0f});
    EXPECT_FALSE(c.empty());

    // The copy must carry the optional layout and the latents while leaving the source intact,
    // since `c` is moved from further down.
    const TavrinCondition copy = c;
    ASSERT_TRUE(copy.image_layout.has_value());
    EXPECT_EQ(copy.image_layout->text_runs, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(copy.ref_latents[0].values(), c.ref_latents[0].values());
    EXPECT_FALSE(TavrinCondition().image_layout.has_value());

    TavrinCondition moved = std::move(c);
    EXPECT_FALSE(moved.empty());
    EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    // Moving from a std::optional leaves it engaged, holding a moved-from value. The layout is
    // therefore still present, but its vector of text runs has been emptied.
    EXPECT_TRUE(c.image_layout.has_value());
    EXPECT_TRUE(c.image_layout->text_runs.empty());
}

}  // namespace
