// The language-model runner with its vision tower against transformers: a tiny
// Qwen2_5_VLForConditionalGeneration and a tiny Qwen3VLForConditionalGeneration saved by
// save_pretrained (tools/fixtures/make_llm_vl_fixtures.py), read through the model loader and the
// weight-name conversion, their text and vision sizes probed from the weights. The runner encodes
// an image into the tokens that replace the image pads of a prompt (vision start, pads, vision
// end between text), and the hidden states of that prompt are compared with transformers'
// output_hidden_states for the same token ids and pixels; for Qwen3-VL the runner's M-RoPE layout
// of the image grid is checked against transformers' get_rope_index. Then the refusals: vision
// weights that do not fit the probed tower, a projector for another width, no vision weights at
// all, and images the tower cannot take.
//
// Tolerance: normalised squared error below 1e-5 against transformers' F32 run on the same
// half-precision weights (ggml multiplies F16 weights with F16-rounded activations; measured
// 2e-7 for Qwen2.5-VL, 4e-7 for Qwen3-VL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/llm.h"

namespace {

using namespace te_test;
using tavrin::Tensor;
using tavrin::llm::LLMArch;

constexpr double kTolerance = 1e-5;
constexpr int kThreads = 2;

const test::FixtureFile& vl_reference() {
    static const test::FixtureFile file("model/te/llm_vl/reference.safetensors");
    return file;
}

ModelFiles qwen25vl_files() {
    return llm_files("llm_vl", "qwen25vl", VERSION_QWEN_IMAGE);
}

// The fixture image [W, H, C] as the runner takes it, [W, H, C, 1].
Tensor<float> reference_image(const std::string& name = "qwen25vl") {
    const auto t = vl_reference().get(name + ".image");
    return Tensor<float>({t.ne[0], t.ne[1], t.ne[2], 1}, t.values);
}

TEST(LLMVisionLanguage, PromptWithImageMatchesTransformers) {
    struct Case {
        const char* name;
        LLMArch arch;
        TavrinVersion version;
        int64_t hidden;     // the language model's width
        int64_t layers;     // decoder layers
        int vision_layers;  // what the probe must read from the tower's weights
        int64_t vision_intermediate;
        tavrin::llm::ImageGrid grid;  // the image's place in the prompt, patch rows and columns
        bool grid_positions;          // the runner lays out the image's M-RoPE positions itself
    };
    // Qwen2.5-VL: a 128 x 32 image spanning two attention windows, whose positions the caller hands
    // in (transformers' own). Qwen3-VL: a 48 x 32 image (learned position table resampled from
    // 4 x 4 to 4 x 6), its positions laid out by the runner from the grid.
    const Case cases[] = {
        {"qwen25vl", LLMArch::QWEN2_5_VL, VERSION_QWEN_IMAGE, 128, 1, 1, 16, {3, 16, 4, 16}, false},
        {"qwen3vl", LLMArch::QWEN3_VL, VERSION_QWEN_IMAGE_2_1, 32, 2, 2, 8, {3, 6, 4, 6}, true},
    };
    ggml_backend_ptr cpu = cpu_backend();
    const auto& ref = vl_reference();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const ModelFiles files = llm_files("llm_vl", name, c.version);
        LoadedLLM vl(cpu.get(), files, c.arch, /*vision=*/true);
        tavrin::llm::LLMRunner& runner = *vl.runner;
        ASSERT_TRUE(runner.valid());
        ASSERT_TRUE(runner.enable_vision);
        // What the probe read from the weights: the tower's width, depth, patch and projector.
        EXPECT_EQ(runner.config.num_layers, c.layers);
        EXPECT_EQ(runner.config.vision.hidden_size, 64);
        EXPECT_EQ(runner.config.vision.num_layers, c.vision_layers);
        EXPECT_EQ(runner.config.vision.patch_size, 8);
        EXPECT_EQ(runner.config.vision.intermediate_size, c.vision_intermediate);
        EXPECT_EQ(runner.config.vision.out_hidden_size, c.hidden);

        const Tensor<float> image = reference_image(name);
        const Tensor<float> tokens = runner.encode_image(kThreads, image);
        const auto expected_tokens = ref.get(name + ".image_embeds");
        ASSERT_EQ(tokens.shape(), (tavrin::Shape{c.hidden, c.grid.size}));
        const Error te = compare(tokens.values(), expected_tokens.values);
        EXPECT_LT(te.nmse, kTolerance) << "image tokens, max abs " << te.max_abs;

        // Without deep-stack mergers both output entries give the merged tokens alone; a video
        // block of the image twice gives the same rows as the image.
        const std::vector<Tensor<float>> outs = runner.encode_image_outputs(kThreads, image);
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].values(), tokens.values());
        const int64_t w = image.shape()[0], h = image.shape()[1], ch = image.shape()[2];
        std::vector<float> frames;
        for (int64_t k = 0; k < ch; ++k) {
            for (int t = 0; t < 2; ++t) {
                frames.insert(frames.end(), image.values().begin() + (std::ptrdiff_t)(k * w * h),
                              image.values().begin() + (std::ptrdiff_t)((k + 1) * w * h));
            }
        }
        const std::vector<Tensor<float>> video =
            runner.encode_video_block_outputs(kThreads, Tensor<float>({w, h, 2, ch, 1}, frames));
        ASSERT_EQ(video.size(), 1u);
        const Error ve = compare(video[0].values(), tokens.values());
        EXPECT_LT(ve.nmse, 1e-10) << "video of the image, max abs " << ve.max_abs;

        // The prompt: two text tokens, vision start, the image pads, vision end, three text tokens.
        const auto ids_t = ref.get(name + ".ids");
        const int64_t n = (int64_t)ids_t.values.size();
        const Tensor<int> ids({n}, ints(ids_t.values));
        // transformers' M-RoPE positions (temporal, height, width), then the unused fourth section.
        std::vector<int> positions = ints(ref.get(name + ".positions").values);
        positions.resize((size_t)(4 * n), 0);
        std::vector<tavrin::llm::ImageGrid> grids;
        Tensor<int> position_ids;
        if (c.grid_positions) {
            grids.push_back(c.grid);
            std::vector<int32_t> built;
            std::string error;
            ASSERT_TRUE(tavrin::llm::build_positions(runner.config, n, grids, {}, built, error)) << error;
            EXPECT_EQ(std::vector<int>(built.begin(), built.end()), positions);
        } else {
            position_ids = Tensor<int>({4 * n}, positions);
        }
        const auto expected = ref.get(name + ".hidden");
        const Tensor<float> all =
            runner.compute(kThreads, ids, {}, {{c.grid.index, tokens}}, {}, true, false, {}, grids, position_ids);
        ASSERT_EQ(all.shape(), (tavrin::Shape{expected.ne[0], n}));
        const Error e = compare(all.values(), expected.values);
        EXPECT_LT(e.nmse, kTolerance) << "all hidden states, max abs " << e.max_abs;

        // Selecting layer L + 1 returns the final (normed) states alone.
        const Tensor<float> final_only = runner.compute(kThreads, ids, {}, {{c.grid.index, tokens}},
                                                        {(int)c.layers + 1}, false, false, {}, grids, position_ids);
        ASSERT_EQ(final_only.shape(), (tavrin::Shape{c.hidden, n}));
        std::vector<float> expected_final;
        for (int64_t row = 0; row < n; ++row) {
            const auto begin = expected.values.begin() + (std::ptrdiff_t)((row + 1) * expected.ne[0] - c.hidden);
            expected_final.insert(expected_final.end(), begin, begin + c.hidden);
        }
        const Error fe = compare(final_only.values(), expected_final);
        EXPECT_LT(fe.nmse, kTolerance) << "final states, max abs " << fe.max_abs;

        if (c.grid_positions) {
            // A grid whose tokens run past the prompt is refused before any graph is built.
            tavrin::llm::ImageGrid late = c.grid;
            late.index = (int32_t)n - 2;
            tavrin_test::LogCapture log;
            EXPECT_TRUE(runner.compute(kThreads, ids, {}, {}, {}, true, false, {}, {late}).empty());
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "leaves the " + std::to_string(n) + "-token sequence"))
                << log.dump();
        }
    }
}

TEST(LLMVisionLanguage, WeightsThatDoNotFitAreRefusedWithAMessage) {
    const ModelFiles files = qwen25vl_files();
    const std::string visual = std::string(kLLMPrefix) + ".visual.";
    ggml_backend_ptr cpu = cpu_backend();

    struct Case {
        const char* name;
        const char* weight;       // under the tower's prefix
        std::vector<int64_t> ne;  // replacement shape, empty: the weight is dropped
        bool valid;               // the runner is usable (text only when vision was switched off)
        bool vision;              // vision still on
        tavrin_log_level_t level;
        const char* message;
    };
    const Case cases[] = {
        {"missing block weight",
         "blocks.0.mlp.up_proj.weight",
         {},
         false,
         true,
         TAVRIN_LOG_ERROR,
         "the vision weights have no 'text_encoders.llm.visual.blocks.0.mlp.up_proj.weight'"},
        {"projection of another width",
         "blocks.0.attn.qkv.weight",
         {64, 96},
         false,
         true,
         TAVRIN_LOG_ERROR,
         "vision weight 'text_encoders.llm.visual.blocks.0.attn.qkv.weight' is [64, 96], the configuration needs "
         "[64, 192]"},
        // 48 values do not split into the 16 heads of 4 or more values the tower assumes.
        {"tower too narrow for its heads", "blocks.0.norm1.weight", {48}, false, true, TAVRIN_LOG_ERROR, "head"},
        {"projector for another model",
         "merger.mlp.2.weight",
         {256, 96},
         true,
         false,
         TAVRIN_LOG_ERROR,
         "vision projector output size (96) does not match LLM hidden size (128), the vision weights (mmproj) "
         "likely belong to a different LLM variant, vision disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TensorStorageMap map = files.catalog;
        auto it = map.find(visual + c.weight);
        ASSERT_NE(it, map.end());
        if (c.ne.empty()) {
            map.erase(visual + c.weight);
        } else {
            TensorStorage& ts = it->second;
            ts.n_dims = (int32_t)c.ne.size();
            for (int d = 0; d < 5; ++d) {
                ts.ne[d] = d < (int)c.ne.size() ? c.ne[(size_t)d] : 1;
            }
        }
        tavrin_test::LogCapture log;
        tavrin::llm::LLMRunner runner(LLMArch::QWEN2_5_VL, cpu.get(), map, kLLMPrefix, true, nullptr);
        EXPECT_EQ(runner.valid(), c.valid);
        EXPECT_EQ(runner.enable_vision, c.vision);
        EXPECT_TRUE(log.has_fragment(c.level, c.message)) << log.dump();
        // Whatever was refused, the image entry answers with an empty result and a reason.
        const size_t mark = log.mark();
        EXPECT_TRUE(runner.encode_image(kThreads, reference_image()).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "", mark)) << log.dump();
    }

    // Vision asked for on a text-only file: a warning, a usable text encoder, no image entry.
    TensorStorageMap text_only;
    for (const auto& [name, ts] : files.catalog) {
        if (name.find(".visual.") == std::string::npos) {
            text_only.insert({name, ts});
        }
    }
    tavrin_test::LogCapture log;
    tavrin::llm::LLMRunner runner(LLMArch::QWEN2_5_VL, cpu.get(), text_only, kLLMPrefix, true, nullptr);
    EXPECT_TRUE(runner.valid());
    EXPECT_FALSE(runner.enable_vision);
    EXPECT_EQ(runner.model.get_vision_model(), nullptr);
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "no vision weights detected, vision disabled")) << log.dump();
    EXPECT_TRUE(runner.encode_image_outputs(kThreads, reference_image()).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vision is not enabled")) << log.dump();
}

TEST(LLMVisionLanguage, ImagesTheTowerCannotTakeGiveAnEmptyResult) {
    ggml_backend_ptr cpu = cpu_backend();
    const ModelFiles files = qwen25vl_files();
    LoadedLLM vl(cpu.get(), files, LLMArch::QWEN2_5_VL, /*vision=*/true);
    struct Case {
        const char* name;
        Tensor<float> input;
        bool video;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"side not a multiple of 16", Tensor<float>({24, 16, 3, 1}), false,
         "both sides must be positive multiples of 16"},
        {"four channels", Tensor<float>({16, 16, 4, 1}), false, "an image must be [W, H, 3, 1]"},
        {"two images", Tensor<float>({16, 16, 3, 2}), false, "an image must be [W, H, 3, 1]"},
        {"no pixels", Tensor<float>(), false, "an image must be"},
        {"three frames", Tensor<float>({16, 16, 3, 3, 1}), true, "frames must be [W, H, 2, 3, 1]"},
        {"frames as an image", Tensor<float>({16, 16, 3, 1}), true, "frames must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin_test::LogCapture log;
        if (c.video) {
            EXPECT_TRUE(vl.runner->encode_video_block_outputs(kThreads, c.input).empty());
        } else {
            EXPECT_TRUE(vl.runner->encode_image(kThreads, c.input).empty());
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
    // The runner is still usable afterwards: the smallest image gives one token.
    const Tensor<float> one = vl.runner->encode_image(kThreads, Tensor<float>({16, 16, 3, 1}));
    EXPECT_EQ(one.shape(), (tavrin::Shape{128}));
}

}  // namespace
