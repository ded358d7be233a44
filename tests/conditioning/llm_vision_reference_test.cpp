// Reference images through real tiny vision-language encoders against diffusers and transformers
// (fixtures of tools/fixtures/make_llm_conditioner_fixtures.py vision): a Qwen2.5-VL with its tower
// under QwenImageEditPlusPipeline.encode_prompt with one and two references, a Qwen3-VL under
// QwenImage21Pipeline.encode_prompt with an RGBA and an RGB reference (rows, and the slot map
// against the pipeline's image-pad mask), and Krea2's edit text on the same Qwen3-VL run by
// transformers itself (diffusers' Krea2Pipeline encodes text only). The references are drawn by
// the same formula on both sides, already at the size the conditioner gives them, so neither side
// resamples; the processors' normalisation, the tower and the two-dimensional image positions are
// what is compared. The token ids of the processors are compared first.
//
// Tolerance: normalised squared error 1e-5, as the text-only references (F16 weights, F32 runs).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioner_test_util.h"
#include "conditioning/llm_conditioner.h"

namespace {

using namespace cond_test;
using tavrin::Tensor;

constexpr int kThreads = 2;

const test::FixtureFile& vision_reference() {
    static const test::FixtureFile file("conditioning/llm/reference_vision.safetensors");
    return file;
}

const nlohmann::json& vision_cases() {
    static const nlohmann::json doc = te_test::read_json(fixture("llm/cases_vision.json"));
    return doc;
}

// The fixture script's pattern(): ((7x + 13y + 29c + 101 seed + (xy mod 17)) mod 256) / 255, and a
// 16-pixel checkerboard of alpha 0 and 1 as a fourth channel.
Tensor<float> pattern(int64_t w, int64_t h, int64_t seed, bool alpha) {
    const int64_t channels = alpha ? 4 : 3;
    Tensor<float> t({w, h, channels, 1});
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const int64_t v = c == 3 ? ((x / 16 + y / 16) % 2) * 255
                                         : (x * 7 + y * 13 + c * 29 + seed * 101 + (x * y) % 17) % 256;
                t.values()[(size_t)((c * h + y) * w + x)] = (float)v / 255.0f;
            }
        }
    }
    return t;
}

std::vector<Tensor<float>> images_of(const std::string& name) {
    std::vector<Tensor<float>> out;
    for (const auto& spec : vision_cases()[name]["images"]) {
        out.push_back(pattern(spec[0], spec[1], spec[2], spec[3]));
    }
    return out;
}

std::unique_ptr<Loaded<LLMEmbedder>> vision_conditioner(const char* file, TavrinVersion version) {
    static const TokenizerConfig no_file(nullptr);
    return std::make_unique<Loaded<LLMEmbedder>>(
        open_files({{std::string("llm/") + file, ""}}, version),
        [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<LLMEmbedder>(backend, catalog, version, true, manager, no_file);
        });
}

TEST(LLMVisionReference, EditPromptsMatchThePipelines) {
    struct Case {
        const char* name;
        TavrinVersion version;
        const char* file;
        bool keep_size;  // encode_prompt takes the images as they are (the pipeline resizes before it)
    };
    const Case cases[] = {
        {"qwen_image_edit_1", VERSION_QWEN_IMAGE, "qwen25vl_vision.safetensors", true},
        {"qwen_image_edit_2", VERSION_QWEN_IMAGE, "qwen25vl_vision.safetensors", true},
        {"qwen_image_2_1", VERSION_QWEN_IMAGE_2_1, "qwen3vl_vision.safetensors", false},
        {"krea2_edit", VERSION_KREA2, "qwen3vl_vision.safetensors", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = vision_conditioner(c.file, c.version);
        ASSERT_TRUE(loaded->conditioner->llm()->enable_vision);
        const std::vector<Tensor<float>> images = images_of(c.name);
        LLMConditioningCapture capture;
        ConditionerParams p;
        p.text = vision_cases()[c.name]["prompt"];
        p.ref_images = &images;
        if (c.keep_size) {
            p.ref_image_params.vlm_resize_mode = static_cast<int32_t>(LLMVisionResize::none);
        }
        p.capture = &capture;
        const TavrinCondition cond = loaded->conditioner->get_learned_condition(kThreads, p);
        ASSERT_FALSE(cond.empty());
        const test::FixtureFile& ref = vision_reference();
        const std::string name = c.name;
        if (ref.has(name + ".ids")) {
            const std::vector<float> want = ref.get(name + ".ids").values;
            EXPECT_EQ(std::vector<int>(want.begin(), want.end()), capture.token_ids);
        }
        const test::FixtureTensor want = ref.get(name + ".embeds");
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{want.ne[0], want.ne[1]}));
        const auto e = compare(cond.c_crossattn.values(), want.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        if (ref.has(name + ".image_pad")) {
            // The slot map marks exactly the pipeline's image pads, numbered by image.
            const std::vector<float> pads = ref.get(name + ".image_pad").values;
            const std::vector<int>& map = cond.token_types.values();
            ASSERT_EQ(map.size(), pads.size());
            int last = 0;
            for (size_t i = 0; i < map.size(); ++i) {
                EXPECT_EQ(map[i] != 0, pads[i] != 0.0f) << "token " << i;
                EXPECT_GE(map[i] == 0 ? last : map[i], last);
                last = std::max(last, map[i]);
            }
            EXPECT_EQ(last, (int)images.size());
        }
    }
}

TEST(LLMVisionReference, TowerGivesTheModelsImageFeatures) {
    auto loaded = vision_conditioner("qwen25vl_vision.safetensors", VERSION_QWEN_IMAGE);
    const Tensor<float> image = images_of("qwen_image_edit_1")[0];
    const LLMVisionSize size{image.shape()[0], image.shape()[1]};
    const std::vector<Tensor<float>> out =
        loaded->conditioner->llm()->encode_image_outputs(kThreads, llm_vision_cover_input(image, size, true));
    ASSERT_EQ(out.size(), 1u);
    const test::FixtureTensor want = vision_reference().get("qwen_image_edit_1.image_embeds");
    ASSERT_EQ(out[0].shape(), (tavrin::Shape{want.ne[0], want.ne[1]}));
    const auto e = compare(out[0].values(), want.values);
    EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
}

}  // namespace
