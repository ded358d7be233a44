// Reference images in the LLM conditioner: the target sizes (worked numbers of the three modes),
// the image text and start index of every image recipe, the token positions of the image runs
// (checked against the ids the encoder is given: the run at each position is all image pads after
// a vision start), Qwen Image 2.1's slot map and alpha, MiniMax-H3's media items and text mask, and
// the refusals of hostile references. The vision tower is a stand-in that records its inputs and
// returns (W / f) * (H / f) tokens; the real towers are compared with transformers and diffusers
// in llm_vision_reference_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/llm_vision_tokens.h"
#include "core/tensor/tensor_image.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

using tavrin::Tensor;
using tavrin_test::LogCapture;

constexpr int kThreads = 1;
constexpr int kImagePad = 151655;
constexpr int kVisionStart = 151652;
constexpr int kVisionEnd = 151653;

std::shared_ptr<Tokenizer> qwen() {
    static std::shared_ptr<Tokenizer> t = std::make_shared<Qwen2Tokenizer>();
    return t;
}

struct VisionCall {
    Tensor<float> input;
    bool video = false;
};

struct LLMCall {
    std::vector<int> ids;
    tavrin::llm::LLMRunner::Embeds embeds;
    size_t deepstack_lists = 0;
    std::vector<tavrin::llm::ImageGrid> grids;
};

// The conditioner around stand-in text and vision encoders. The tower's patch is 14 for the
// Qwen2.5-VL recipes and 16 for the Qwen3-VL ones (merge 2); it gives `outputs` tensors per image.
class FakeVisionEmbedder : public LLMEmbedder {
public:
    FakeVisionEmbedder(TavrinVersion version, bool vision = true)
        : LLMEmbedder(version, qwen(), shape(version, vision)) {
        outputs = llm_prompt_recipe(version).arch == tavrin::llm::LLMArch::QWEN2_5_VL ? 1 : 4;
    }

    static EncoderShape shape(TavrinVersion version, bool vision) {
        EncoderShape s;
        s.layers = 60;
        s.hidden = 2;
        s.vocab = 160000;
        s.max_tokens = 8192;
        s.vision = vision;
        s.patch_size = llm_prompt_recipe(version).arch == tavrin::llm::LLMArch::QWEN2_5_VL ? 14 : 16;
        s.spatial_merge = 2;
        return s;
    }
    int64_t factor() const { return 2 * shape(version(), true).patch_size; }

    std::vector<VisionCall> vision_calls;
    std::vector<LLMCall> llm_calls;
    size_t outputs = 1;
    bool throw_in_vision = false;

protected:
    Tensor<float> run_llm(int, const Tensor<int>& ids, const Tensor<float>&, const LLMEncodeParams& p,
                          const std::set<int>& layers, const Tensor<int>&) override {
        llm_calls.push_back({ids.values(), p.image_embeds, p.deepstack_embeds.size(), p.image_grids});
        const int64_t n = ids.numel();
        const int64_t k = std::max<int64_t>(1, static_cast<int64_t>(layers.size()));
        Tensor<float> out({2 * k, n});
        for (int64_t j = 0; j < n; ++j) {
            out.values()[static_cast<size_t>(j * 2 * k)] = static_cast<float>(j);
        }
        return out;
    }
    std::vector<Tensor<float>> run_vision(int, const Tensor<float>& input, bool video) override {
        if (throw_in_vision) {
            tavrin::throw_tensor_error("stand-in tower threw");
        }
        vision_calls.push_back({input, video});
        const int64_t f = factor();
        const int64_t n = (input.shape()[0] / f) * (input.shape()[1] / f);
        return std::vector<Tensor<float>>(outputs, Tensor<float>({2, n}));
    }
};

Tensor<float> image(int64_t w, int64_t h, int64_t c = 3, float value = 0.5f) {
    return Tensor<float>({w, h, c, 1}, std::vector<float>(static_cast<size_t>(w * h * c), value));
}

std::string pads(int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) {
        s += "<|image_pad|>";
    }
    return s;
}

// Mode "none": references whose sides are multiples of the factor keep their size.
RefImageParams keep_size() {
    RefImageParams s;
    s.vlm_resize_mode = 0;
    return s;
}

struct Outcome {
    TavrinCondition cond;
    LLMConditioningCapture capture;
};

Outcome run(FakeVisionEmbedder& e, const std::string& text, const std::vector<Tensor<float>>* images,
            const std::vector<tavrin::ReferenceMedia>* media = nullptr, RefImageParams settings = {}) {
    Outcome r;
    ConditionerParams p;
    p.text = text;
    p.ref_images = images;
    p.media_items = media;
    p.ref_image_params = settings;
    p.capture = &r.capture;
    r.cond = e.get_learned_condition(kThreads, p);
    return r;
}

// Every image run the encoder was given sits on image pads right after a vision start token, and
// is followed by a vision end token.
void expect_runs_on_pads(const LLMCall& call) {
    for (const auto& [p, embed] : call.embeds) {
        const int64_t n = embed.shape()[1];
        ASSERT_GE(p, 1);
        ASSERT_LT(p + n, (int64_t)call.ids.size());
        EXPECT_EQ(call.ids[(size_t)p - 1], kVisionStart) << "image at " << p;
        for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ(call.ids[(size_t)(p + i)], kImagePad) << "image at " << p;
        }
        EXPECT_EQ(call.ids[(size_t)(p + n)], kVisionEnd) << "image at " << p;
    }
}

// ---------------------------------------------------------------------------------------------
// Target sizes

TEST(LLMVisionTokens, TargetSizes) {
    using M = LLMVisionResize;
    struct Case {
        int64_t w, h, f;
        M mode;
        double minimum, maximum;
        LLMVisionSize want;
        int64_t area_round = 0;
    };
    // With area_round 32: diffusers' calculate_dimensions(384 * 384, w / h) and then the Qwen2-VL
    // processor's smart_resize, as QwenImageEditPlusPipeline sizes its condition images.
    const Case cases[] = {
        {1000, 500, 28, M::area, 147456, 147456, {532, 252}, 32},
        {500, 1000, 28, M::area, 147456, 147456, {252, 532}, 32},
        {336, 448, 28, M::area, 147456, 147456, {308, 448}, 32},
        {1920, 1080, 28, M::area, 147456, 147456, {504, 280}, 32},
        {64, 64, 28, M::area, 147456, 147456, {392, 392}, 32},
        {1000, 500, 28, M::area, 147456, 147456, {532, 280}},        // one rounding only
        {1000, 500, 28, M::longest_side, 560, 560, {560, 280}, 32},  // sides are not pre-rounded
        {1024, 1024, 28, M::area, 147456, 313600, {560, 560}},       // over the maximum: b = 1.8286
        {1000, 500, 28, M::longest_side, 384, 560, {560, 280}},      // s = 0.56
        {512, 512, 32, M::area, 1048576, 1048576, {1024, 1024}},     // fixed target: s = 2
        {1000, 500, 28, M::none, 147456, 313600, {1008, 504}},       // step 1 only
        {1000, 500, 28, M::longest_side, 1000, 1000, {1008, 504}},   // fixed longest side
        {200, 100, 28, M::area, 147456, 313600, {560, 280}},         // under the minimum: ceil
        {200, 100, 28, M::longest_side, 384, 560, {392, 196}},       // under the minimum side
        {448, 448, 28, M::area, 147456, 313600, {448, 448}},         // inside the bounds
        {10, 500, 28, M::longest_side, 0, 560, {28, 504}},           // a side rounding to 0 is one factor
        {1, 1000, 28, M::longest_side, 0, 560, {28, 560}},           // floor to 0 is one factor
        {13, 13, 28, M::none, 0, 0, {28, 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " mode " + std::to_string((int)c.mode));
        EXPECT_EQ(llm_vision_target_size(c.w, c.h, c.f, c.mode, c.minimum, c.maximum, c.area_round), c.want);
    }
}

TEST(LLMVisionTokens, BoundsFollowTheRecipeAndNeverPassItsMaximum) {
    const LLMImageRecipe& qwen_image = llm_prompt_recipe(VERSION_QWEN_IMAGE).image;
    const LLMImageRecipe& lingbot = llm_prompt_recipe(VERSION_LINGBOT_VIDEO).image;
    RefImageParams area;  // mode 2, defaults
    RefImageParams side;
    side.vlm_resize_mode = 1;
    RefImageParams huge;
    huge.vlm_min_size = 2000000000;
    huge.vlm_max_size = 2000000000;
    RefImageParams smaller;
    smaller.vlm_max_size = 200000;
    struct Case {
        const LLMImageRecipe* recipe;
        int64_t f;
        RefImageParams settings;
        double minimum, maximum;
        int64_t area_round = 0;
    };
    RefImageParams larger;
    larger.vlm_min_size = 200000;
    const Case cases[] = {
        {&qwen_image, 28, area, 147456, 147456, 32},  // the published pipeline's one area
        {&qwen_image, 28, larger, 200000, 313600},    // a request's bound opens the range
        {&qwen_image, 28, side, 384, 560},
        {&qwen_image, 28, huge, 313600, 313600},  // lowered to the recipe's maximum
        {&qwen_image, 28, smaller, 147456, 200000},
        {&lingbot, 32, area, 4.0 * 32 * 32, 16384.0 * 32 * 32},
        {&lingbot, 32, side, 64, 4096},
        {&llm_prompt_recipe(VERSION_MAGE_FLOW).image, 32, area, 0, 147456},
    };
    for (const Case& c : cases) {
        const LLMVisionBounds b = llm_vision_bounds(*c.recipe, c.f, c.settings);
        EXPECT_EQ(b.minimum, c.minimum);
        EXPECT_EQ(b.maximum, c.maximum);
        EXPECT_EQ(b.area_round, c.area_round);
    }
}

// ---------------------------------------------------------------------------------------------
// Image text, start index and positions

TEST(LLMVisionTokens, EveryRecipeWritesItsImageText) {
    using namespace llm_templates;
    const std::string edit =
        "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, "
        "background), then explain how the user's text instruction should alter or modify the image. Generate a new "
        "image that meets the user's requirements while maintaining consistency with the original input where "
        "appropriate.<|im_end|>\n<|im_start|>user\n";
    const std::string longcat =
        "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input "
        "image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the "
        "given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent "
        "with the original(s).<|im_end|>\n<|im_start|>user\n";
    const std::string image_run = "<|vision_start|>" + pads(4) + "<|vision_end|>";  // a 56x56 or 64x64 image
    struct Case {
        TavrinVersion version;
        const char* pipeline;  // the info line (null: none)
        std::string head;      // the text before the first image
        std::string label;     // before the vision start of image 1
        std::string closing;   // after the user prompt
        int start_index;       // 0: counted
    };
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, "QwenImageEditPlusPipeline", edit, "Picture 1: ", kAssistantTurn, 64},
        {VERSION_MAGE_FLOW, "MageFlowEditPipeline", edit, "Image 1: ", kAssistantTurn, 64},
        {VERSION_BOOGU_IMAGE, "BooguImageEditPipeline", edit, "", "<|im_end|>\n", 0},
        {VERSION_KREA2, nullptr, kDescribeImageSystem, "Picture 1: ", kAssistantTurn, 34},
        {VERSION_LONGCAT_IMAGE, "LongCatEditPipeline", longcat, "", kAssistantTurn, 67},
        {VERSION_LINGBOT_VIDEO, "LingBotVideoI2VPipeline", "", "", kAssistantTurn, 0},
        {VERSION_QWEN_IMAGE_2_1, nullptr,
         "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n", "<image1>",
         kAssistantTurn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_name(c.version));
        FakeVisionEmbedder e(c.version);
        const int64_t f = e.factor();
        const std::vector<Tensor<float>> images = {image(2 * f, 2 * f)};
        LogCapture log;
        const Outcome r = run(e, "a (red:1.5) cat", &images, nullptr, keep_size());
        ASSERT_FALSE(r.cond.empty());
        if (c.pipeline != nullptr) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, c.pipeline));
        }
        const std::string text = c.label + image_run + "a (red:1.5) cat";
        if (c.version == VERSION_LINGBOT_VIDEO) {
            EXPECT_NE(r.capture.prompt.find("<|im_end|>\n<|im_start|>user\n" + text + c.closing), std::string::npos);
        } else {
            EXPECT_EQ(r.capture.prompt + r.capture.trailing,
                      c.head + text + (c.version == VERSION_KREA2 ? "" : c.closing));
        }
        if (c.start_index > 0) {
            EXPECT_EQ(r.capture.start_index, c.start_index);
        }
        // Only the user's prompt is weighted; the image text is not.
        if (c.version != VERSION_LINGBOT_VIDEO) {
            const auto [begin, end] = r.capture.user_range;
            EXPECT_EQ(r.capture.prompt.substr(begin, end - begin), "a (red:1.5) cat");
        }
        ASSERT_EQ(e.vision_calls.size(), 1u);
        EXPECT_EQ(e.vision_calls[0].input.shape(), (tavrin::Shape{2 * f, 2 * f, 3, 1}));
        ASSERT_EQ(e.llm_calls.size(), 1u);
        expect_runs_on_pads(e.llm_calls[0]);
        // The grid of every image is handed on (unmerged patches), with the deep-stack outputs of
        // the Qwen3-VL towers.
        const LLMCall& call = e.llm_calls[0];
        ASSERT_EQ(call.grids.size(), 1u);
        EXPECT_EQ(call.grids[0].index, call.embeds[0].first);
        EXPECT_EQ(call.grids[0].size, 4);
        EXPECT_EQ(call.grids[0].height, 4);
        EXPECT_EQ(call.grids[0].width, 4);
        EXPECT_EQ(call.deepstack_lists, e.outputs - 1);
    }
}

TEST(LLMVisionTokens, PositionsOfTenQwenImageReferences) {
    // 56x56 references (4 tokens each): the first run starts at 70, each next one 4 + 7 tokens later,
    // and the tenth one token later still, since "10" encodes as two tokens.
    FakeVisionEmbedder e(VERSION_QWEN_IMAGE);
    const std::vector<Tensor<float>> images(10, image(56, 56));
    const Outcome r = run(e, "swap the hats", &images, nullptr, keep_size());
    ASSERT_FALSE(r.cond.empty());
    const LLMCall& call = e.llm_calls.at(0);
    ASSERT_EQ(call.embeds.size(), 10u);
    EXPECT_EQ(call.embeds[0].first, 70);
    for (size_t i = 1; i < 10; ++i) {
        const int step = i == 9 ? 12 : 11;
        EXPECT_EQ(call.embeds[i].first, call.embeds[i - 1].first + step) << "image " << i + 1;
    }
    expect_runs_on_pads(call);
    EXPECT_NE(r.capture.prompt.find("Picture 10: <|vision_start|>"), std::string::npos);
    ASSERT_EQ(r.capture.image_spans.size(), 10u);
    EXPECT_EQ(r.capture.image_spans[9].position, call.embeds[9].first);
    EXPECT_EQ(r.capture.image_spans[9].grid_height, 4);
}

TEST(LLMVisionTokens, ReferencesAreSizedByTheRequestSettings) {
    // A 1024x1024 reference: 392x392 by the Qwen Image defaults (an area of 384 x 384), 392x392 with
    // longest side 400, and a huge maximum never passes the recipe's 313600 pixels.
    struct Case {
        int32_t mode, minimum, maximum;
        int64_t side;
    };
    const Case cases[] = {{2, -1, -1, 392}, {1, -1, 400, 392}, {2, -1, 2000000000, 560}, {2, 1000000, 1000000, 560}};
    for (const Case& c : cases) {
        FakeVisionEmbedder e(VERSION_QWEN_IMAGE);
        const std::vector<Tensor<float>> images = {image(1024, 1024)};
        RefImageParams s;
        s.vlm_resize_mode = c.mode;
        s.vlm_min_size = c.minimum;
        s.vlm_max_size = c.maximum;
        LogCapture log;
        ASSERT_FALSE(run(e, "a cat", &images, nullptr, s).cond.empty());
        ASSERT_EQ(e.vision_calls.size(), 1u);
        EXPECT_EQ(e.vision_calls[0].input.shape(), (tavrin::Shape{c.side, c.side, 3, 1}));
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "resize conditioner ref image 0 from 1024x1024 to " +
                                                    std::to_string(c.side) + "x" + std::to_string(c.side)));
    }
}

TEST(LLMVisionTokens, TowerInputsFollowEachProcessor) {
    // Qwen2.5-VL: CLIP mean and deviation; Qwen3-VL: 2x - 1. Both lay alpha over white and repeat grey.
    struct Case {
        TavrinVersion version;
        int64_t channels;
        float value, alpha;  // alpha < 0: none
        float want_red;      // the red input of every pixel
    };
    const float clip_white = (1.0f - tavrin::kClipMean[0]) / tavrin::kClipStd[0];
    const float clip_quarter = (0.25f - tavrin::kClipMean[0]) / tavrin::kClipStd[0];
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, 3, 0.25f, -1, clip_quarter},
        {VERSION_QWEN_IMAGE, 1, 0.25f, -1, clip_quarter},  // grey
        {VERSION_QWEN_IMAGE, 4, 0.0f, 0.0f, clip_white},   // transparent black is white
        {VERSION_QWEN_IMAGE, 2, 0.0f, 0.5f, (0.5f - tavrin::kClipMean[0]) / tavrin::kClipStd[0]},
        {VERSION_KREA2, 3, 0.25f, -1, -0.5f},
        {VERSION_KREA2, 4, 0.0f, 0.0f, 1.0f},
        {VERSION_QWEN_IMAGE_2_1, 4, 0.0f, 0.0f, 1.0f},  // Qwen Image 2.1: white where transparent
        {VERSION_QWEN_IMAGE_2_1, 3, 0.25f, -1, -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(model_version_name(c.version)) + " channels " + std::to_string(c.channels));
        FakeVisionEmbedder e(c.version);
        const int64_t f = e.factor();
        Tensor<float> ref = image(2 * f, 2 * f, c.channels, c.value);
        if (c.alpha >= 0) {
            const int64_t plane = 4 * f * f;
            std::fill(ref.values().end() - plane, ref.values().end(), c.alpha);
        }
        const std::vector<Tensor<float>> images = {ref};
        ASSERT_FALSE(run(e, "a cat", &images, nullptr, keep_size()).cond.empty());
        const Tensor<float>& input = e.vision_calls.at(0).input;
        ASSERT_EQ(input.shape()[2], 3);
        for (int64_t i = 0; i < 4 * f * f; ++i) {
            ASSERT_NEAR(input.values()[(size_t)i], c.want_red, 1e-5f);
        }
    }
}

TEST(LLMVisionTokens, QwenImageTowerCopyIsAntialiased) {
    // A one-pixel checkerboard of 0 and 1 reaches the tower as mid grey (the pipeline's Lanczos
    // averages it away), where a nearest resize would keep black and white pixels.
    const int64_t side = 1024;
    Tensor<float> board({side, side, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < side; ++y) {
            for (int64_t x = 0; x < side; ++x) {
                board.values()[(size_t)((c * side + y) * side + x)] = static_cast<float>((x + y) % 2);
            }
        }
    }
    FakeVisionEmbedder e(VERSION_QWEN_IMAGE);
    const std::vector<Tensor<float>> images = {board};
    ASSERT_FALSE(run(e, "a cat", &images).cond.empty());
    const Tensor<float>& input = e.vision_calls.at(0).input;
    ASSERT_EQ(input.shape(), (tavrin::Shape{392, 392, 3, 1}));
    const int64_t plane = 392 * 392;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t i = 0; i < plane; ++i) {
            const float v = input.values()[(size_t)(c * plane + i)] * tavrin::kClipStd[c] + tavrin::kClipMean[c];
            ASSERT_NEAR(v, 0.5f, 0.05f) << "channel " << c << " pixel " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Qwen Image 2.1

TEST(LLMVisionTokens, QwenImage21SlotMapTagsAndDeepStack) {
    FakeVisionEmbedder e(VERSION_QWEN_IMAGE_2_1);
    const std::vector<Tensor<float>> images = {image(64, 32), image(32, 96)};
    const Outcome r = run(e, "merge them", &images);
    ASSERT_FALSE(r.cond.empty());
    const LLMCall& call = e.llm_calls.at(0);
    expect_runs_on_pads(call);
    EXPECT_NE(r.capture.prompt.find("<|vision_end|> <image2><|vision_start|>"), std::string::npos);
    EXPECT_EQ(call.deepstack_lists, 3u);
    ASSERT_EQ(call.grids.size(), 2u);
    EXPECT_EQ((std::vector<int>{call.grids[0].height, call.grids[0].width}), (std::vector<int>{2, 4}));
    EXPECT_EQ((std::vector<int>{call.grids[1].height, call.grids[1].width}), (std::vector<int>{6, 2}));
    // The slot map numbers each image's tokens from 1, relative to the cut template.
    const std::vector<int>& map = r.cond.token_types.values();
    ASSERT_EQ((int64_t)map.size(), r.cond.c_crossattn.shape()[1]);
    std::vector<int> want(map.size(), 0);
    for (size_t k = 0; k < 2; ++k) {
        const int64_t p = call.embeds[k].first - r.capture.start_index;
        for (int64_t i = 0; i < call.embeds[k].second.shape()[1]; ++i) {
            want[(size_t)(p + i)] = (int)k + 1;
        }
    }
    EXPECT_EQ(map, want);
    EXPECT_EQ(r.capture.token_map, map);
}

TEST(LLMVisionTokens, SlotMapRefusesImagesOutsideTheOutput) {
    const tavrin::llm::LLMRunner::Embeds inside = {{10, Tensor<float>({2, 3})}};
    std::vector<int> map;
    ASSERT_TRUE(llm_image_slot_map(inside, 4, 9, map));
    EXPECT_EQ(map, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
    const tavrin::llm::LLMRunner::Embeds cases[] = {
        {{10, Tensor<float>({2, 4})}},  // runs past the output
        {{3, Tensor<float>({2, 1})}},   // inside the cut template
    };
    for (const auto& embeds : cases) {
        LogCapture log;
        EXPECT_FALSE(llm_image_slot_map(embeds, 4, 9, map));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "Qwen Image 2.1 image slots exceed the encoded prompt"));
    }
}

// ---------------------------------------------------------------------------------------------
// MiniMax-H3

tavrin::ReferenceMedia media(int32_t kind, std::vector<Tensor<float>> frames, std::vector<float> times = {}) {
    tavrin::ReferenceMedia m;
    m.kind = kind;
    m.frames = std::move(frames);
    m.times = std::move(times);
    return m;
}

TEST(LLMVisionTokens, MiniMaxMediaItems) {
    FakeVisionEmbedder e(VERSION_MINIMAX_H3);
    // Three frames told apart by their value; the second is larger and resampled to the first's size.
    const std::vector<tavrin::ReferenceMedia> items = {
        media(0, {image(64, 64, 3, 0.1f)}),
        media(2, {}),
        media(1, {image(64, 64, 3, 0.2f), image(128, 128, 3, 0.4f), image(32, 32, 3, 0.8f)}),
        media(1, {image(64, 64), image(64, 64)}, {0.0f, 0.5f}),
    };
    const Outcome r = run(e, "a cat", nullptr, &items);
    ASSERT_FALSE(r.cond.empty());
    const std::string& prompt = r.capture.prompt;
    const std::string run2 = "<|vision_start|>" + pads(4) + "<|vision_end|>";
    EXPECT_EQ(prompt, "<Picture 1>: " + run2 + "<Audio 1>: <Video 1>: <0.2 seconds>" + run2 + "<1.0 seconds>" + run2 +
                          "<Video 2>: <0.2 seconds>" + run2 + "a cat");
    // Pairs (0, 1) and (2, 2): the second pair repeats its frame at the first frame's size.
    ASSERT_EQ(e.vision_calls.size(), 4u);
    EXPECT_FALSE(e.vision_calls[0].video);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(e.vision_calls[i].video);
        EXPECT_EQ(e.vision_calls[i].input.shape(), (tavrin::Shape{64, 64, 2, 3, 1}));
    }
    auto value = [](const Tensor<float>& t, int64_t frame) { return t.values()[(size_t)(frame * 64 * 64)]; };
    EXPECT_NEAR(value(e.vision_calls[1].input, 0), 2 * 0.2f - 1, 1e-6f);
    EXPECT_NEAR(value(e.vision_calls[1].input, 1), 2 * 0.4f - 1, 1e-6f);
    EXPECT_NEAR(value(e.vision_calls[2].input, 0), 2 * 0.8f - 1, 1e-6f);
    EXPECT_NEAR(value(e.vision_calls[2].input, 1), 2 * 0.8f - 1, 1e-6f);
    const LLMCall& call = e.llm_calls.at(0);
    expect_runs_on_pads(call);
    EXPECT_EQ(call.deepstack_lists, 3u);
    // The text mask hides each image with its start and end tokens.
    std::vector<int> want((size_t)r.cond.c_crossattn.shape()[1], 1);
    for (const auto& [p, embed] : call.embeds) {
        for (int64_t i = p - 1; i <= p + embed.shape()[1]; ++i) {
            want[(size_t)i] = 0;
        }
    }
    EXPECT_EQ(r.cond.token_types.values(), want);
}

TEST(LLMVisionTokens, MiniMaxPairLabelsAndFrameSizes) {
    EXPECT_EQ(llm_media_pair_label({}, 2, 2), "<1.0 seconds>");
    EXPECT_EQ(llm_media_pair_label({0.0f, 0.25f}, 0, 1), "<0.1 seconds>");
    EXPECT_EQ(llm_media_pair_label({0.0f}, 0, 1), "<0.2 seconds>");        // a short list: 0.5 s per index
    EXPECT_EQ(llm_media_frame_size(10, 10, 32), (LLMVisionSize{64, 64}));  // raised to 3136 pixels
    EXPECT_EQ(llm_media_frame_size(100, 50, 32), (LLMVisionSize{96, 64}));
    EXPECT_EQ(llm_media_frame_size(6000, 3000, 32), (LLMVisionSize{5056, 2528}));  // lowered to 12845056
    // Reference images without media items are pictures.
    FakeVisionEmbedder e(VERSION_MINIMAX_H3);
    const std::vector<Tensor<float>> images = {image(64, 64), image(64, 64)};
    const Outcome r = run(e, "x", &images);
    EXPECT_EQ(r.capture.prompt.find("<Picture 1>: <|vision_start|>"), 0u);
    EXPECT_NE(r.capture.prompt.find("<|vision_end|><Picture 2>: <|vision_start|>"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Refusals: a message and the empty condition, never an abort.

TEST(LLMVisionTokens, HostileReferencesEndInMessages) {
    struct Case {
        const char* name;
        TavrinVersion version;
        std::vector<Tensor<float>> images;
        std::vector<tavrin::ReferenceMedia> media;
        RefImageParams settings;
        size_t outputs;  // tensors per tower run (0: the recipe's own)
        bool throws;
        bool vision;
        const char* error;
    };
    RefImageParams none;
    none.vlm_resize_mode = 0;
    const Case cases[] = {
        {"five channels", VERSION_QWEN_IMAGE, {image(64, 64, 5)}, {}, {}, 0, false, true, "1 to 4 channels"},
        {"a video tensor", VERSION_KREA2, {Tensor<float>({8, 8, 2, 3, 1})}, {}, {}, 0, false, true, "one frame"},
        {"1x1000 strip", VERSION_QWEN_IMAGE, {image(1, 1000)}, {}, {}, 0, false, true, "more than the 313600 pixels"},
        {"mode none, large", VERSION_QWEN_IMAGE, {image(1024, 1024)}, {}, none, 0, false, true, "vlm_resize_mode"},
        {"narrow cover",
         VERSION_KREA2,
         {image(1, 6000)},
         {},
         [] {
             RefImageParams s;
             s.vlm_resize_mode = 1;
             return s;
         }(),
         0,
         false,
         true,
         "too narrow"},
        {"500 wide",
         VERSION_QWEN_IMAGE_2_1,
         {image(500, 512)},
         {},
         {},
         0,
         false,
         true,
         "Qwen Image 2.1 reference dimensions must be multiples of 32"},
        {"no vision",
         VERSION_QWEN_IMAGE_2_1,
         {image(64, 64)},
         {},
         {},
         0,
         false,
         false,
         "Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined encoder"},
        {"no vision, Krea2", VERSION_KREA2, {image(64, 64)}, {}, {}, 0, false, false, "Krea2"},
        {"tower throws", VERSION_QWEN_IMAGE, {image(56, 56)}, {}, {}, 0, true, true, "stand-in tower threw"},
        {"tower fails", VERSION_QWEN_IMAGE, {image(56, 56)}, {}, {}, 1000, false, true, "vision tower failed"},
        {"two frames picture",
         VERSION_MINIMAX_H3,
         {},
         {media(0, {image(64, 64), image(64, 64)})},
         {},
         0,
         false,
         true,
         "picture 1 holds 2 frames"},
        {"empty video", VERSION_MINIMAX_H3, {}, {media(1, {})}, {}, 0, false, true, "video 1 holds no frames"},
        {"two outputs", VERSION_MINIMAX_H3, {}, {media(0, {image(64, 64)})}, {}, 2, false, true, "gave 2 outputs"},
        {"seven-channel video frame",
         VERSION_MINIMAX_H3,
         {},
         {media(1, {image(64, 64, 7)})},
         {},
         0,
         false,
         true,
         "video 1"},
        {"no vision, MiniMax", VERSION_MINIMAX_H3, {}, {media(1, {image(64, 64)})}, {}, 0, false, false, "MiniMax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVisionEmbedder e(c.version, c.vision);
        if (c.outputs == 1000) {
            e.outputs = 0;  // an empty result: the tower failed
        } else if (c.outputs > 0) {
            e.outputs = c.outputs;
        }
        e.throw_in_vision = c.throws;
        LogCapture log;
        const Outcome r =
            run(e, "a cat", c.images.empty() ? nullptr : &c.images, c.media.empty() ? nullptr : &c.media, c.settings);
        EXPECT_TRUE(r.cond.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.error)) << log.text();
        EXPECT_TRUE(e.llm_calls.empty());
    }
}

TEST(LLMVisionTokens, AudioOnlyMediaAndTextOnlyRecipesNeedNoTower) {
    // MiniMax-H3 audio items are labels only (without a tower the prompt stands alone); Qwen Image
    // Layered encodes its prompt alone.
    const std::vector<tavrin::ReferenceMedia> audio = {media(2, {}), media(2, {})};
    for (bool vision : {true, false}) {
        FakeVisionEmbedder minimax(VERSION_MINIMAX_H3, vision);
        const Outcome r = run(minimax, "a cat", nullptr, &audio);
        ASSERT_FALSE(r.cond.empty());
        EXPECT_EQ(r.capture.prompt, vision ? "<Audio 1>: <Audio 2>: a cat" : "a cat");
        EXPECT_TRUE(minimax.vision_calls.empty());
    }
    FakeVisionEmbedder layered(VERSION_QWEN_IMAGE_LAYERED, false);
    const std::vector<Tensor<float>> images = {image(64, 64)};
    const Outcome l = run(layered, "a cat", &images);
    ASSERT_FALSE(l.cond.empty());
    EXPECT_EQ(l.capture.prompt.find("<|vision_start|>"), std::string::npos);
}

}  // namespace
