// The LLM conditioner on real tiny encoders against diffusers' encode_prompt (fixtures of
// tools/fixtures/make_llm_conditioner_fixtures.py): Qwen2.5-VL text (Qwen Image, a single file
// under "text_encoders.llm."; LongCat Image, another one), Qwen3 with 36 layers (Z-Image, save_pretrained), Qwen3-VL
// text with 36 layers (Krea2, Ideogram 4 and Qwen Image 2.1, a single file) and Qwen3 as single files (Flux.2 klein
// with 36 layers: layers 9, 18 and 27, 512 tokens; Ovis Image with 2 layers), all with the full Qwen vocabulary, read
// by the built-in Qwen2 tokenizer on this side and by transformers from the same tokenizer.json on the other.
//
// Tolerance: normalised squared error 1e-5 against the pipelines' F32 run on the same
// half-precision weights (ggml multiplies F16 weights with F16-rounded activations: about 1e-7
// over 36 layers).
#include <gtest/gtest.h>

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

// The first families' references and prompts, and those of the families added after them (written
// apart so the first files stay as they are).
const test::FixtureFile& llm_reference(bool more) {
    static const test::FixtureFile first("conditioning/llm/reference.safetensors");
    static const test::FixtureFile later("conditioning/llm/reference_more.safetensors");
    return more ? later : first;
}

std::string prompt_of(const std::string& name, bool more) {
    static const nlohmann::json first = te_test::read_json(fixture("llm/cases.json"));
    static const nlohmann::json later = te_test::read_json(fixture("llm/cases_more.json"));
    return (more ? later : first)["prompts"][name];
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

std::unique_ptr<Loaded<LLMEmbedder>> llm_conditioner(const EncoderFile& f, TavrinVersion version) {
    static const TokenizerConfig no_file(nullptr);
    return std::make_unique<Loaded<LLMEmbedder>>(
        open_files({{std::string("llm/") + f.file, f.prefix}}, version),
        [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<LLMEmbedder>(backend, catalog, version, false, manager, no_file);
        });
}

ConditionerParams request(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    p.width = 1024;
    p.height = 1024;
    return p;
}

TEST(LLMConditionerReference, MatchesDiffusersEncodePrompt) {
    struct Case {
        const char* name;
        TavrinVersion version;
        EncoderFile file;
        bool more;  // in reference_more.safetensors
        // Rows of the condition when the reference holds only its leading rows, the prompt's (Ovis:
        // diffusers zeroes the padding rows, the conditioner keeps the encoder's output there;
        // LongCat: diffusers pads before the closing turn, the conditioner after it); 0: all rows.
        int64_t rows = 0;
    };
    const Case cases[] = {
        {"qwen_image", VERSION_QWEN_IMAGE, kQwen25VL, false},
        {"z_image", VERSION_Z_IMAGE, kQwen3, false},
        {"krea2", VERSION_KREA2, kQwen3VL, false},
        {"ideogram4", VERSION_IDEOGRAM4, kQwen3VL, false},
        {"qwen_image_2_1", VERSION_QWEN_IMAGE_2_1, kQwen3VL, false},
        {"flux2_klein", VERSION_FLUX2_KLEIN, kQwen3Klein, true},
        {"ovis_image", VERSION_OVIS_IMAGE, kQwen3Ovis, true, 256},
        {"longcat_image", VERSION_LONGCAT_IMAGE, kQwen25VLLongcat, true, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = llm_conditioner(c.file, c.version);
        const TavrinCondition cond =
            loaded->conditioner->get_learned_condition(kThreads, request(prompt_of(c.name, c.more)));
        const test::FixtureTensor want = llm_reference(c.more).get(std::string(c.name) + ".embeds");
        const int64_t rows = c.rows > 0 ? c.rows : want.ne[1];
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{want.ne[0], rows}));
        std::vector<float> got = cond.c_crossattn.values();
        for (float v : got)
            ASSERT_TRUE(std::isfinite(v));
        got.resize(want.values.size());
        const auto e = compare(got, want.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

}  // namespace
