// The LTX audio-video conditioner on a tiny Gemma 3 (4 layers x 64 wide, the full 262208-row
// vocabulary, save_pretrained by transformers) and tiny projections in the LTX-2 names, against
// diffusers (fixtures of tools/fixtures/make_ltxav_conditioner_fixtures.py): LTX2Pipeline's
// _get_gemma_prompt_embeds, then LTX2TextConnectors' per_token_rms_norm with the video and audio
// input projections, or per_layer_masked_mean_norm with the single one. The conditioner is built
// through its size-taking constructor (5 hidden states of 64 values). Also the Gemma detection,
// the mask, the length cap, flash attention on a left-padded prompt, and the refusal of encoders
// and projections that do not fit.
//
// The fixture's model file has no token table (it would be 33 MB of zero rows); the test builds it
// from the rows the prompts use.
//
// Tolerance: normalised squared error 1e-5 against diffusers' F32 run on the same half-precision
// weights (ggml multiplies F16 weights with F16-rounded activations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/refusing_backend.h"
#include "conditioner_test_util.h"
#include "conditioning/ltxav_conditioner.h"
#include "conditioning/prompt_weighting.h"

namespace {

using namespace cond_test;
using tavrin::Tensor;

constexpr int kThreads = 2;
constexpr const char* kLLMPrefix = "text_encoders.llm";
constexpr const char* kProjectionPrefix = "text_embedding_projection";
constexpr const char* kTable = "text_encoders.llm.model.embed_tokens.weight";

const test::FixtureFile& ltx_reference() {
    static const test::FixtureFile file("conditioning/ltxav/reference.safetensors");
    return file;
}

LTXAVTextSizes tiny_sizes() {
    const nlohmann::json s = te_test::read_json(fixture("ltxav/cases.json"))["sizes"];
    LTXAVTextSizes sizes;
    sizes.states = s["states"];
    sizes.width = s["width"];
    sizes.video = s["video"];
    sizes.audio = s["audio"];
    sizes.projection = s["projection"];
    return sizes;
}

// The tiny Gemma and one projection file, with a record of the full token table.
std::unique_ptr<ModelFiles> tiny_files(const std::string& projection) {
    auto files = std::make_unique<ModelFiles>();
    EXPECT_TRUE(
        files->add(fixture("ltxav/gemma3/model.safetensors"), std::string(kLLMPrefix) + ".model.", VERSION_LTXAV));
    EXPECT_TRUE(files->add(fixture("ltxav/" + projection + ".safetensors"), "", VERSION_LTXAV));
    TensorStorage table;
    table.name = kTable;
    table.type = GGML_TYPE_F16;
    table.ne[0] = tiny_sizes().width;
    table.ne[1] = 262208;
    table.n_dims = 2;
    files->catalog.insert({kTable, table});
    return files;
}

// The table: the fixture's rows, every other row 0.
void fill_table(ggml_tensor* t) {
    const auto ids = ltx_reference().get("embed.ids");
    const auto rows = ltx_reference().get("embed.rows");
    const int64_t width = t->ne[0];
    std::vector<float> values((size_t)ggml_nelements(t), 0.0f);
    for (size_t i = 0; i < ids.values.size(); ++i) {
        const auto row = (int64_t)ids.values[i];
        std::memcpy(&values[(size_t)(row * width)], &rows.values[i * (size_t)width], (size_t)width * sizeof(float));
    }
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        ASSERT_EQ(t->type, GGML_TYPE_F16);
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), (int64_t)values.size());
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// A conditioner on the tiny files, its weights on `backend`.
struct Tiny {
    explicit Tiny(const std::string& projection, ggml_backend_t backend = nullptr)
        : cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)), files(tiny_files(projection)) {
        ggml_backend_t b = backend != nullptr ? backend : cpu.get();
        conditioner = std::make_unique<LTXAVEmbedder>(b, files->catalog, kLLMPrefix, kProjectionPrefix, manager,
                                                      TokenizerConfig(nullptr), tiny_sizes());
        std::map<std::string, ggml_tensor*> tensors;
        conditioner->get_param_tensors(tensors);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : tensors) {
            all.push_back(t);
        }
        EXPECT_TRUE(manager->add_params(all, b));
        ggml_tensor* table = tensors.at(kTable);
        tensors.erase(kTable);
        te_test::load_weights(*files, tensors);
        fill_table(table);
    }
    TavrinCondition condition(const std::string& prompt) {
        ConditionerParams p;
        p.text = prompt;
        return conditioner->get_learned_condition(kThreads, p);
    }

    ggml_backend_ptr cpu;
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<ModelFiles> files;
    std::unique_ptr<LTXAVEmbedder> conditioner;
};

std::string prompt_of(const std::string& name) {
    const nlohmann::json doc = te_test::read_json(fixture("ltxav/cases.json"));
    return name == "weighted" ? doc["weighted"].get<std::string>() : doc["prompts"][name].get<std::string>();
}

TEST(LTXAVConditioner, MatchesDiffusersOnTinyGemma) {
    struct Variant {
        const char* file;
        const char* reference;
        int64_t width;
    };
    const LTXAVTextSizes sizes = tiny_sizes();
    const Variant variants[] = {{"projection_aggregate", "aggregate", sizes.video + sizes.audio},
                                {"projection_single", "single", sizes.projection}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.reference);
        Tiny tiny(v.file);
        EXPECT_EQ(tiny.conditioner->has_aggregate_embeds(), std::string(v.reference) == "aggregate");
        for (const char* name : {"one", "five", "long", "empty", "weighted"}) {
            SCOPED_TRACE(name);
            const std::string prompt = prompt_of(name);
            const auto ids = ltx_reference().get(std::string(name) + ".ids");
            const LTXAVEmbedder::Tokens t = tiny.conditioner->tokenize(prompt);
            const auto valid = (int64_t)ids.values.size();
            ASSERT_EQ(t.ids.size(), (size_t)LTXAVEmbedder::kMinSequence);
            EXPECT_EQ(std::vector<int>(t.ids.end() - valid, t.ids.end()), te_test::ints(ids.values));

            const TavrinCondition c = tiny.condition(prompt);
            const auto expected = ltx_reference().get(std::string(name) + "." + v.reference);
            ASSERT_EQ(c.c_crossattn.shape(), (tavrin::Shape{v.width, valid}));
            const te_test::Error e = compare(c.c_crossattn.values(), expected.values);
            EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
            EXPECT_TRUE(c.c_vector.empty());
        }
    }
}

TEST(LTXAVConditioner, WeightsScaleTheWeightedWordsOnly) {
    // "a (red:1.5) fox at dawn": BOS, "a", " " (the piece "a " alone), "red" at 1.5, then the rest;
    // the padding in front keeps 1.0 and mask 0.
    Tiny tiny("projection_single");
    const LTXAVEmbedder::Tokens t = tiny.conditioner->tokenize(prompt_of("weighted"));
    const size_t n = t.ids.size(), valid = ltx_reference().get("weighted.ids").values.size();
    ASSERT_EQ(t.weights.size(), n);
    ASSERT_EQ(t.mask.size(), n);
    for (size_t j = 0; j < n; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(t.mask[j], j >= n - valid ? 1.0f : 0.0f);
        EXPECT_EQ(t.weights[j], j == n - valid + 3 ? 1.5f : 1.0f);
    }
}

TEST(LTXAVConditioner, LengthsAroundTheCap) {
    // BOS + 1023 prompt tokens fill the 1024 positions without padding and stay whole; one more
    // token is refused before the encoder runs.
    Tiny tiny("projection_single");
    auto words = [](int n) {
        std::string s = "fox";
        for (int i = 1; i < n; ++i) {
            s += " fox";
        }
        return s;
    };
    ASSERT_EQ(tiny.conditioner->tokenize(words(1023)).ids.size(), 1024u);
    const LTXAVEmbedder::Tokens full = tiny.conditioner->tokenize(words(1023));
    EXPECT_TRUE(std::all_of(full.mask.begin(), full.mask.end(), [](float m) { return m == 1.0f; }));
    const TavrinCondition c = tiny.condition(words(1023));
    EXPECT_EQ(c.c_crossattn.shape(), (tavrin::Shape{tiny_sizes().projection, 1024}));

    tavrin_test::LogCapture log;
    const int64_t runs_before = tiny.conditioner->llm()->last_execute_us();
    for (const std::string& prompt : {words(1024), words(3000)}) {
        EXPECT_TRUE(tiny.condition(prompt).empty());
    }
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "the prompt is too long: the LTXAV text encoder takes at most 1024"));
    EXPECT_EQ(tiny.conditioner->llm()->last_execute_us(), runs_before);
}

TEST(LTXAVConditioner, MaskBlocksPaddingAndFutureKeys) {
    const float m = attention_mask_blocked_value();
    uint32_t bits;
    std::memcpy(&bits, &m, sizeof(bits));
    EXPECT_EQ(bits, 0xFE7FFFFFu);
    // Two padding positions, then one token; [keys, queries], key fastest.
    const std::vector<float> mask = LTXAVEmbedder::attention_mask({0.0f, 0.0f, 1.0f});
    const std::vector<float> expected = {m, 2 * m, m,      // query 0: a padded future key counts twice
                                         m, m,     m,      // query 1
                                         m, m,     0.0f};  // query 2
    EXPECT_EQ(mask, expected);
    for (float v : mask) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(LTXAVConditioner, FlashAttentionAgreesOnALeftPaddedPrompt) {
    // The CPU kernel takes the F32 mask as it is; ggml's flash kernel (reached on a device that
    // calls itself a GPU) reads it in half precision, where the blocked value is clamped.
    // A weighted prompt: the weighting's mean runs over the padded rows too, so a padded row that
    // went non-finite would change every row.
    const std::string prompt = prompt_of("weighted");
    std::vector<float> plain;
    {
        Tiny tiny("projection_aggregate");
        plain = tiny.condition(prompt).c_crossattn.values();
        tiny.conditioner->set_flash_attention_enabled(true);
        const std::vector<float> flash = tiny.condition(prompt).c_crossattn.values();
        ASSERT_FALSE(plain.empty());
        EXPECT_LT(compare(flash, plain).nmse, 1e-7);
    }
    test::RefusingBackend gpu({}, "Vulkan0", true);
    Tiny tiny("projection_aggregate", gpu.get());
    tiny.conditioner->set_flash_attention_enabled(true);
    const std::vector<float> half_mask = tiny.condition(prompt).c_crossattn.values();
    for (float v : half_mask) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_NE(half_mask, plain);  // the half-precision kernel ran
    EXPECT_LT(compare(half_mask, plain).nmse, 1e-5);
}

TEST(LTXAVConditioner, GemmaGenerationFromTheWeights) {
    auto record = [](int64_t out) {
        TensorStorage ts;
        ts.ne[0] = 64;
        ts.ne[1] = out;
        ts.n_dims = 2;
        return ts;
    };
    const std::string layer0 = "text_encoders.llm.model.layers.0.", layer5 = "text_encoders.llm.model.layers.5.";
    struct Case {
        const char* what;
        bool scalar;
        int64_t q5;  // 0: no layer 5
        tavrin::llm::LLMArch arch;
        const char* log;
    };
    const Case cases[] = {
        {"layer scalar", true, 0, tavrin::llm::LLMArch::GEMMA4_12B, "ltxav text encoder: gemma 4"},
        {"layer 5 twice as wide", false, 256, tavrin::llm::LLMArch::GEMMA4_12B, "ltxav text encoder: gemma 4"},
        {"layer 5 as wide", false, 128, tavrin::llm::LLMArch::GEMMA3_12B, "ltxav text encoder: gemma 3"},
        {"four layers", false, 0, tavrin::llm::LLMArch::GEMMA3_12B, "ltxav text encoder: gemma 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        map.insert({layer0 + "self_attn.q_proj.weight", record(128)});
        if (c.scalar) {
            map.insert({layer0 + "layer_scalar", record(1)});
        }
        if (c.q5 > 0) {
            map.insert({layer5 + "self_attn.q_proj.weight", record(c.q5)});
        }
        tavrin_test::LogCapture log;
        EXPECT_EQ(ltxav_text_encoder_arch(map, kLLMPrefix), c.arch);
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, c.log));
    }
}

TEST(LTXAVConditioner, RefusesEncodersAndProjectionsThatDoNotFit) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    const auto files = tiny_files("projection_aggregate");
    auto build = [&](const LTXAVTextSizes* sizes) {
        if (sizes == nullptr) {
            return std::make_unique<LTXAVEmbedder>(cpu.get(), files->catalog, kLLMPrefix, kProjectionPrefix, manager,
                                                   TokenizerConfig(nullptr));
        }
        return std::make_unique<LTXAVEmbedder>(cpu.get(), files->catalog, kLLMPrefix, kProjectionPrefix, manager,
                                               TokenizerConfig(nullptr), *sizes);
    };
    auto refusal = [&](const LTXAVTextSizes* sizes) -> std::string {
        try {
            build(sizes);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // The published sizes refuse the tiny encoder; so do a depth or a width other than the stack's.
    EXPECT_EQ(refusal(nullptr),
              "the ltxav text encoder has 4 layers of width 64; the text projection reads 48 layers "
              "of width 3840");
    LTXAVTextSizes deeper = tiny_sizes();
    deeper.states = 6;
    EXPECT_NE(refusal(&deeper).find("has 4 layers of width 64"), std::string::npos);
    LTXAVTextSizes video = tiny_sizes();
    video.video = 64;  // the projection file's video rows are 32 wide
    tavrin_test::LogCapture log;
    EXPECT_EQ(refusal(&video),
              "the ltxav text projection cannot use the weights under \"text_embedding_projection.\"; "
              "see the error above");
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "video_aggregate_embed.weight' is [320, 32, 1, 1]"));
}

TEST(LTXAVTextProjection, VariantsFromTheWeights) {
    // Names only: which weights each kind of file registers, and what a wrong input width does.
    auto record = [](int64_t in, int64_t out) {
        TensorStorage ts;
        ts.type = GGML_TYPE_F16;
        ts.ne[0] = in;
        ts.ne[1] = out;
        ts.n_dims = out > 1 ? 2 : 1;
        return ts;
    };
    LTXAVTextSizes sizes;
    sizes.states = 2;
    sizes.width = 8;
    sizes.video = 4;
    sizes.audio = 2;
    sizes.projection = 8;
    const std::string p = "proj.";
    TensorStorageMap aggregate, single, both, narrow, none;
    for (TensorStorageMap* m : {&aggregate, &both}) {
        m->insert({p + "video_aggregate_embed.weight", record(16, 4)});
        m->insert({p + "video_aggregate_embed.bias", record(4, 1)});
        m->insert({p + "audio_aggregate_embed.weight", record(16, 2)});
        m->insert({p + "audio_aggregate_embed.bias", record(2, 1)});
    }
    single.insert({p + "projection.weight", record(16, 8)});
    both.insert({p + "projection.weight", record(16, 8)});
    narrow.insert({p + "projection.weight", record(15, 8)});
    const std::vector<std::string> aggregate_names = {
        "proj.audio_aggregate_embed.bias", "proj.audio_aggregate_embed.weight", "proj.video_aggregate_embed.bias",
        "proj.video_aggregate_embed.weight"};
    struct Case {
        const char* what;
        const TensorStorageMap* map;
        bool valid;
        std::vector<std::string> names;
        const char* log;  // a fragment, or null
    };
    const Case cases[] = {
        {"aggregate", &aggregate, true, aggregate_names, nullptr},
        {"single", &single, true, {"proj.projection.weight"}, nullptr},
        {"both", &both, true, aggregate_names, "both the aggregate projections and a single one"},
        {"narrow input",
         &narrow,
         false,
         {},
         "'proj.projection.weight' is [15, 8, 1, 1]; the text projection needs [16, 8]"},
        {"none", &none, false, {}, "the model files hold no weight 'proj.projection.weight'"},
    };
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        LTXAVTextProjectionRunner runner(cpu.get(), *c.map, "proj", nullptr, sizes);
        EXPECT_EQ(runner.valid(), c.valid);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has_fragment(c.log)) << log.dump();
        }
        if (!c.valid) {
            continue;
        }
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        std::vector<std::string> names;
        for (const auto& [name, t] : tensors) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
