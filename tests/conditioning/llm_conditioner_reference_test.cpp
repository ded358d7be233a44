// The LLM conditioner on real tiny encoders against diffusers' encode_prompt (fixtures of
// tools/fixtures/make_llm_conditioner_fixtures.py): Qwen2.5-VL text (Qwen Image, a single file
// under "text_encoders.llm."; LongCat Image, another one), Qwen3 with 36 layers (Z-Image, save_pretrained), Qwen3-VL
// text with 36 layers (Krea2, Ideogram 4 and Qwen Image 2.1, a single file) and Qwen3 as single files (Flux.2 klein
// with 36 layers: layers 9, 18 and 27, 512 tokens; Ovis Image with 2 layers), all with the full Qwen vocabulary, read
// by the built-in Qwen2 tokenizer on this side and by transformers from the same tokenizer.json on the other.
// The Mistral families (Flux.2 on a 31-layer Mistral Small 3.2 in Mistral's own rotary layout, 512 tokens with the
// encoded padding; Ernie Image on a 26-layer Ministral 3 with YaRN frequencies in transformers' Mistral 3 layout,
// 62 tokens) use the full tekken vocabulary, read by the built-in Mistral tokenizer here and by a transformers
// tokenizer made from the same vocabulary and merges there; the token ids of both sides are compared first.
//
// Tolerance: normalised squared error 1e-5 against the pipelines' F32 run on the same
// half-precision weights (ggml multiplies F16 weights with F16-rounded activations: about 1e-7
// over 36 layers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioner_test_util.h"
#include "conditioning/llm_conditioner.h"

namespace {

using namespace cond_test;

constexpr int kThreads = 2;

// The fixture files of one set of families: the first ones, those added after them and the Mistral
// ones (written apart so the earlier files stay as they are).
enum class Set { first, more, mistral };

const test::FixtureFile& llm_reference(Set set) {
    static const test::FixtureFile first("conditioning/llm/reference.safetensors");
    static const test::FixtureFile more("conditioning/llm/reference_more.safetensors");
    static const test::FixtureFile mistral("conditioning/llm/reference_mistral.safetensors");
    return set == Set::first ? first : set == Set::more ? more : mistral;
}

std::string prompt_of(const std::string& name, Set set) {
    static const nlohmann::json first = te_test::read_json(fixture("llm/cases.json"));
    static const nlohmann::json more = te_test::read_json(fixture("llm/cases_more.json"));
    static const nlohmann::json mistral = te_test::read_json(fixture("llm/cases_mistral.json"));
    return (set == Set::first ? first : set == Set::more ? more : mistral)["prompts"][name];
}

struct EncoderFile {
    const char* file;    // under conditioning/llm/
    const char* prefix;  // the load prefix: single files carry "text_encoders.llm." themselves
};
const EncoderFile kQwen25VL{"qwen25vl.safetensors", ""};
const EncoderFile kQwen3{"qwen3/model.safetensors", "text_encoders.llm."};
const EncoderFile kQwen3VL{"qwen3vl.safetensors", ""};
const EncoderFile kQwen3Klein{"qwen3_klein.safetensors", ""};
const EncoderFile kQwen3Ovis{"qwen3_ovis.safetensors", ""};
const EncoderFile kQwen25VLLongcat{"qwen25vl_longcat.safetensors", ""};
const EncoderFile kMistral3Flux2{"mistral3_flux2.safetensors", ""};
const EncoderFile kMinistral3Ernie{"ministral3_ernie.safetensors", ""};

std::unique_ptr<Loaded<LLMEmbedder>> llm_conditioner(const EncoderFile& f, TavrinVersion version) {
    static const TokenizerConfig no_file(nullptr);
    return std::make_unique<Loaded<LLMEmbedder>>(
        open_files({{std::string("llm/") + f.file, f.prefix}}, version),
        [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<LLMEmbedder>(backend, catalog, version, false, manager, no_file);
        });
}

ConditionerParams request(const std::string& text, LLMConditioningCapture* capture) {
    ConditionerParams p;
    p.text = text;
    p.capture = capture;
    p.width = 1024;
    p.height = 1024;
    return p;
}

TEST(LLMConditionerReference, MatchesDiffusersEncodePrompt) {
    struct Case {
        const char* name;
        TavrinVersion version;
        EncoderFile file;
        Set set;
    };
    const Case cases[] = {
        {"qwen_image", VERSION_QWEN_IMAGE, kQwen25VL, Set::first},
        {"z_image", VERSION_Z_IMAGE, kQwen3, Set::first},
        {"krea2", VERSION_KREA2, kQwen3VL, Set::first},
        {"ideogram4", VERSION_IDEOGRAM4, kQwen3VL, Set::first},
        {"qwen_image_2_1", VERSION_QWEN_IMAGE_2_1, kQwen3VL, Set::first},
        {"flux2_klein", VERSION_FLUX2_KLEIN, kQwen3Klein, Set::more},
        // Every row, the padding included: Ovis zeroes its padding rows, LongCat pads between the
        // prompt and its closing turn.
        {"ovis_image", VERSION_OVIS_IMAGE, kQwen3Ovis, Set::more},
        {"longcat_image", VERSION_LONGCAT_IMAGE, kQwen25VLLongcat, Set::more},
        {"flux2", VERSION_FLUX2, kMistral3Flux2, Set::mistral},
        {"ernie_image", VERSION_ERNIE_IMAGE, kMinistral3Ernie, Set::mistral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = llm_conditioner(c.file, c.version);
        LLMConditioningCapture capture;
        const TavrinCondition cond =
            loaded->conditioner->get_learned_condition(kThreads, request(prompt_of(c.name, c.set), &capture));
        const test::FixtureFile& reference = llm_reference(c.set);
        // Where the fixture holds the pipeline's token ids (the Mistral tokenizer made on the Python side
        // from the built-in vocabulary), the built-in tokenizer gives the same, template included, and
        // pads with the pad id after them.
        if (reference.has(std::string(c.name) + ".ids")) {
            const std::vector<float> want_ids = reference.get(std::string(c.name) + ".ids").values;
            std::vector<int> ids(want_ids.begin(), want_ids.end());
            ids.resize(std::max(ids.size(), capture.token_ids.size()), llm_pad_id(llm_prompt_recipe(c.version).arch));
            EXPECT_EQ(ids, capture.token_ids);
        }
        const test::FixtureTensor want = reference.get(std::string(c.name) + ".embeds");
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{want.ne[0], want.ne[1]}));
        const std::vector<float>& got = cond.c_crossattn.values();
        for (float v : got)
            ASSERT_TRUE(std::isfinite(v));
        const auto e = compare(got, want.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

}  // namespace
