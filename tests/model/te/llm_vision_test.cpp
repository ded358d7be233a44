// The vision towers of the vision-language encoders against transformers (fixtures of
// tools/fixtures/make_llm_vision_fixtures.py): a reduced Qwen2.5-VL tower (windowed attention,
// one full-attention block) and a reduced Qwen3-VL tower (learned position table resampled to
// the grid, two deep-stack taps), read through the model loader and the weight-name conversion of
// the model versions that carry them; merged tokens and deep-stack outputs of an 80 x 48 image
// (fed as pixels, laid out into patches in the graph) and of a two-frame 64 x 48 video (laid out on
// the host, checked against transformers' video processor); the split patch embedding and the
// separate query/key/value projections of GGUF exports, fed slices of the same weights. Then the
// host tables against their
// closed forms, and the refusals of configurations, weights and inputs that cannot be used.
//
// Tolerance: the largest difference stays within a share of the reference's range: 2e-5 for the
// Qwen2.5-VL tower (measured 1e-6; the tanh form of GELU in its merger would give 2e-4) and 1e-3
// for the Qwen3-VL tower, whose tanh GELU the CPU backend computes through a half-precision table
// (measured 2e-4).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/llm_vision.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

constexpr int kThreads = 2;

std::string vision_fixture(const std::string& relative) {
    return fixture_path("llm_vision/" + relative);
}

const test::FixtureFile& vision_reference() {
    static const test::FixtureFile file("model/te/llm_vision/reference.safetensors");
    return file;
}

tavrin::llm::VisionParams tower_params(const std::string& tower) {
    const nlohmann::json j = read_json(vision_fixture(tower + ".json"));
    tavrin::llm::VisionParams p;
    p.variant = j.contains("num_position_embeddings") ? 1 : 0;
    p.num_layers = j.at("depth");
    p.hidden_size = j.at("hidden_size");
    p.intermediate_size = j.at("intermediate_size");
    p.num_heads = j.at("num_heads");
    p.in_channels = j.at("in_channels");
    p.out_hidden_size = j.at("out_hidden_size");
    p.temporal_patch_size = j.at("temporal_patch_size");
    p.patch_size = j.at("patch_size");
    p.spatial_merge_size = j.at("spatial_merge_size");
    if (p.variant == 0) {
        p.window_size = j.at("window_size");
        p.full_attention_blocks = j.at("fullatt_block_indexes").get<std::set<int32_t>>();
    } else {
        p.num_position_embeddings = j.at("num_position_embeddings");
        p.full_attention_blocks.clear();
        p.deepstack_blocks = j.at("deepstack_visual_indexes").get<std::vector<int32_t>>();
    }
    return p;
}

struct Tower {
    const char* name;
    TavrinVersion version;  // a model version whose text encoder carries this tower
    double tolerance;       // share of the reference's range
};

const Tower kTowers[] = {
    {"qwen2_5_vl", VERSION_QWEN_IMAGE, 2e-5},
    {"qwen3_vl", VERSION_QWEN_IMAGE_2_1, 1e-3},
};

constexpr const char* kPrefix = "text_encoders.llm";

struct LoadedTower {
    LoadedTower(ggml_backend_t backend, const Tower& tower) : params(tower_params(tower.name)) {
        EXPECT_TRUE(files.add(vision_fixture(std::string(tower.name) + ".safetensors"), std::string(kPrefix) + ".",
                              tower.version));
        manager = std::make_shared<tavrin::StaticResidencyManager>();
        runner = std::make_unique<tavrin::llm::VisionRunner>(backend, files.catalog, manager, params, kPrefix);
        EXPECT_TRUE(runner->valid()) << runner->error();
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    tavrin::llm::VisionParams params;
    ModelFiles files;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<tavrin::llm::VisionRunner> runner;
};

double range_of(const std::vector<float>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (double)*hi - (double)*lo;
}

void expect_close(const Tensor<float>& got, const test::FixtureTensor& want, double share) {
    ASSERT_EQ(got.shape(), want.ne);
    const Error e = compare(got.values(), want.values);
    EXPECT_LE(e.max_abs, share * range_of(want.values)) << "nmse " << e.nmse;
}

// [3, 48, 80] in torch order is already [W, H, C].
Tensor<float> reference_image() {
    const test::FixtureTensor t = vision_reference().get("image");
    return Tensor<float>({t.ne[0], t.ne[1], t.ne[2], 1}, t.values);
}

// torch (T, C, H, W) -> [W, H, T, C, 1].
Tensor<float> reference_video() {
    const test::FixtureTensor t = vision_reference().get("video");
    const int64_t W = t.ne[0], H = t.ne[1], C = t.ne[2], T = t.ne[3];
    Tensor<float> frames({W, H, T, C, 1});
    for (int64_t f = 0; f < T; ++f) {
        for (int64_t c = 0; c < C; ++c) {
            const float* src = t.values.data() + (f * C + c) * W * H;
            std::copy(src, src + W * H, frames.values().data() + (c * T + f) * W * H);
        }
    }
    return frames;
}

void expect_outputs(const std::vector<Tensor<float>>& got, const std::string& key, size_t deepstack, double share) {
    ASSERT_EQ(got.size(), 1 + deepstack);
    expect_close(got[0], vision_reference().get(key + ".out"), share);
    for (size_t k = 0; k < deepstack; ++k) {
        SCOPED_TRACE("deep-stack " + std::to_string(k));
        expect_close(got[1 + k], vision_reference().get(key + ".deepstack." + std::to_string(k)), share);
    }
}

TEST(LLMVision, TowersMatchTransformersOnAnImageAndAVideoBlock) {
    ggml_backend_ptr cpu = cpu_backend();
    const Tensor<float> image = reference_image();
    const Tensor<float> video = reference_video();
    for (const Tower& tower : kTowers) {
        SCOPED_TRACE(tower.name);
        LoadedTower loaded(cpu.get(), tower);
        ASSERT_TRUE(loaded.runner->valid());
        const size_t deepstack = loaded.params.deepstack_blocks.size();
        const std::string key = tower.name;
        {
            SCOPED_TRACE("image");
            const auto outs = loaded.runner->encode_image_outputs(kThreads, image);
            expect_outputs(outs, key + ".image", deepstack, tower.tolerance);
            // The plain entry gives the merged tokens alone.
            const Tensor<float> tokens = loaded.runner->encode_image(kThreads, image);
            ASSERT_FALSE(outs.empty());
            EXPECT_EQ(tokens.shape(), outs[0].shape());
            EXPECT_LE(compare(tokens.values(), outs[0].values()).max_abs, 1e-6);
        }
        {
            SCOPED_TRACE("video");
            expect_outputs(loaded.runner->encode_video_block_outputs(kThreads, video), key + ".video", deepstack,
                           tower.tolerance);
        }
    }
}

// Weights derived from the fixture's: name below the tower -> extents and values.
struct Derived {
    std::string name;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

// Rows [begin, end) of a torch matrix (a contiguous range of its values).
std::vector<float> row_range(const test::FixtureTensor& t, int64_t begin, int64_t end) {
    const int64_t row = (int64_t)t.values.size() / t.ne.back();
    return std::vector<float>(t.values.begin() + (std::ptrdiff_t)(begin * row),
                              t.values.begin() + (std::ptrdiff_t)(end * row));
}

// The other stored forms GGUF exports use: the patch embedding as one 2-D convolution per frame
// with a bias of its own, and separate query, key and value projections. Given the slices of the
// fixture's joined weights, each reproduces transformers.
TEST(LLMVision, OtherStoredFormsMatchTransformers) {
    struct Case {
        const char* what;
        const Tower& tower;
        bool split;
        bool separate_qkv;
    };
    const Case cases[] = {
        {"split patch embedding", kTowers[1], true, false},
        {"separate projections, Qwen2.5-VL", kTowers[0], false, true},
        {"separate projections, Qwen3-VL", kTowers[1], false, true},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tower = c.tower.name;
        const std::string base = std::string(kPrefix) + ".visual.";
        ModelFiles files;
        ASSERT_TRUE(files.add(vision_fixture(tower + ".safetensors"), std::string(kPrefix) + ".", c.tower.version));
        const test::FixtureFile weights("model/te/llm_vision/" + tower + ".safetensors");
        tavrin::llm::VisionParams params = tower_params(tower);
        params.split_patch_embed = c.split;
        const int64_t p = params.patch_size, C = params.in_channels, E = params.hidden_size;

        std::vector<Derived> derived;
        std::set<std::string> replaced;
        if (c.split) {
            // torch (E, C, T, p, p) -> frame t as (E, C, p, p)
            const test::FixtureTensor joined = weights.get("visual.patch_embed.proj.weight");
            for (int64_t t = 0; t < 2; ++t) {
                Derived d{"patch_embed.proj." + std::to_string(t) + ".weight", {p, p, C, E}, {}};
                for (int64_t ec = 0; ec < E * C; ++ec) {
                    const float* src = joined.values.data() + (ec * 2 + t) * p * p;
                    d.values.insert(d.values.end(), src, src + p * p);
                }
                derived.push_back(std::move(d));
            }
            derived.push_back({"patch_embed.bias", {E}, weights.get("visual.patch_embed.proj.bias").values});
            replaced = {"patch_embed.proj.weight", "patch_embed.proj.bias"};
        }
        if (c.separate_qkv) {
            for (int i = 0; i < params.num_layers; ++i) {
                const std::string attn = "blocks." + std::to_string(i) + ".attn.";
                const test::FixtureTensor w = weights.get("visual." + attn + "qkv.weight");  // torch (3E, E)
                const test::FixtureTensor b = weights.get("visual." + attn + "qkv.bias");
                const char* names[3] = {"q_proj", "k_proj", "v_proj"};
                for (int k = 0; k < 3; ++k) {
                    derived.push_back({attn + names[k] + ".weight", {E, E}, row_range(w, k * E, (k + 1) * E)});
                    derived.push_back({attn + names[k] + ".bias", {E}, row_range(b, k * E, (k + 1) * E)});
                }
                replaced.insert(attn + "qkv.weight");
                replaced.insert(attn + "qkv.bias");
            }
        }
        // The catalog of the derived form: records of the fixture's type with the new extents.
        TensorStorageMap catalog;
        const TensorStorage model = files.catalog.begin()->second;
        for (const auto& [name, ts] : files.catalog) {
            if (replaced.count(name.substr(base.size())) == 0) {
                catalog.insert({name, ts});
            }
        }
        for (const Derived& d : derived) {
            TensorStorage ts = model;
            ts.name = base + d.name;
            ts.n_dims = (int32_t)d.ne.size();
            std::fill(ts.ne, ts.ne + 5, 1);
            std::copy(d.ne.begin(), d.ne.end(), ts.ne);
            catalog.insert({ts.name, ts});
        }

        auto manager = std::make_shared<tavrin::StaticResidencyManager>();
        tavrin::llm::VisionRunner runner(cpu.get(), catalog, manager, params, kPrefix, c.separate_qkv);
        ASSERT_TRUE(runner.valid()) << runner.error();
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        for (const std::string& name : replaced) {
            EXPECT_EQ(tensors.count(base + name), 0u) << name;
        }
        std::vector<ggml_tensor*> all;
        std::map<std::string, ggml_tensor*> from_file = tensors;
        for (const auto& [name, t] : tensors) {
            all.push_back(t);
        }
        ASSERT_TRUE(manager->add_params(all, cpu.get()));
        for (const Derived& d : derived) {
            ggml_tensor* t = tensors.at(base + d.name);
            ASSERT_EQ(t->type, GGML_TYPE_F32);  // stored F32, kept so
            ASSERT_EQ(ggml_nelements(t), (int64_t)d.values.size());
            ggml_backend_tensor_set(t, d.values.data(), 0, d.values.size() * sizeof(float));
            from_file.erase(base + d.name);
        }
        load_weights(files, from_file);

        expect_outputs(runner.encode_image_outputs(kThreads, reference_image()), tower + ".image",
                       params.deepstack_blocks.size(), c.tower.tolerance);
    }
}

// The host layout of video patches is transformers' video processor's, value for value; frames
// that are not whole merge groups leave their patches zero.
TEST(LLMVision, VideoPatchRowsAreTheProcessorsRows) {
    const tavrin::llm::VisionParams params = tower_params("qwen3_vl");
    const test::FixtureTensor want = vision_reference().get("video.patches");
    const Tensor<float> rows = tavrin::llm::VisionModel::patchify_frames(reference_video(), params);
    ASSERT_EQ(rows.shape(), want.ne);
    EXPECT_EQ(rows.values(), want.values);

    // 24 pixels wide at p = 8, m = 2: three patches per row, one whole group, the third column zero.
    Tensor<float> frames({24, 16, 2, 3, 1});
    std::fill(frames.values().begin(), frames.values().end(), 1.0f);
    const Tensor<float> partial = tavrin::llm::VisionModel::patchify_frames(frames, params);
    ASSERT_EQ(partial.shape(), (tavrin::Shape{384, 6}));
    for (int64_t r = 0; r < 6; ++r) {
        const float want_value = r < 4 ? 1.0f : 0.0f;
        for (int64_t i = 0; i < 384; ++i) {
            ASSERT_EQ(partial.values()[(size_t)(r * 384 + i)], want_value) << "patch " << r;
        }
    }
    for (const tavrin::Shape& shape :
         std::vector<tavrin::Shape>{{24, 16, 3, 2, 1}, {24, 16, 2, 3}, {24, 16, 2, 3, 2}}) {
        EXPECT_TRUE(tavrin::llm::VisionModel::patchify_frames(Tensor<float>(shape), params).empty());
    }
}

// Windows of 4 x 4 merge groups, visited row by row; the mask admits exactly the own window.
TEST(LLMVision, WindowsFollowTheGroupGrid) {
    struct Case {
        int grid_h, grid_w;
        std::vector<int32_t> sizes;
        std::vector<int32_t> index_head;
    };
    const Case cases[] = {
        // 448 x 448 at p = 14: 16 x 16 groups, 16 windows of 64 patches.
        {32, 32, std::vector<int32_t>(16, 64), {0, 1, 2, 3, 16, 17, 18, 19, 32}},
        // 13 groups wide: windows of 4, 4, 4 and 1 group columns.
        {8, 26, {64, 64, 64, 16}, {0, 1, 2, 3, 13, 14, 15, 16, 26}},
        // One merge group: one window of the whole image.
        {2, 2, {4}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.grid_h) + "x" + std::to_string(c.grid_w));
        std::vector<int32_t> index, inverse;
        const std::vector<int32_t> sizes = tavrin::llm::vision_window_index(c.grid_h, c.grid_w, 2, 4, index, inverse);
        EXPECT_EQ(sizes, c.sizes);
        ASSERT_GE(index.size(), c.index_head.size());
        EXPECT_EQ(std::vector<int32_t>(index.begin(), index.begin() + (std::ptrdiff_t)c.index_head.size()),
                  c.index_head);
        for (size_t p = 0; p < index.size(); ++p) {
            ASSERT_EQ(inverse[(size_t)index[p]], (int32_t)p);
        }
        std::vector<float> mask;
        tavrin::llm::vision_window_mask(sizes, mask);
        const size_t n = (size_t)c.grid_h * c.grid_w;
        ASSERT_EQ(mask.size(), n * n);
        std::vector<size_t> window_of;
        for (size_t w = 0; w < sizes.size(); ++w) {
            window_of.insert(window_of.end(), (size_t)sizes[w], w);
        }
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                ASSERT_EQ(mask[i * n + j] == 0.0f, window_of[i] == window_of[j]) << i << ", " << j;
            }
        }
    }
    std::vector<int32_t> index, inverse;
    tavrin::llm::vision_window_index(32, 32, 2, 4, index, inverse);
    EXPECT_EQ(inverse[4], 16);
}

// Bilinear corners with align-corners sampling: row r of grid_h maps to (S - 1) * r / (grid_h - 1).
TEST(LLMVision, PositionTableResamplingWeights) {
    std::array<std::vector<int32_t>, 4> idx;
    std::array<std::vector<float>, 4> w;
    // Grid as large as the table: every sample on a table row, only corners 0 and 1 weigh.
    tavrin::llm::vision_pos_embed_weights(48, 48, 2, 48, idx, w);
    ASSERT_EQ(idx[0].size(), 48u * 48u);
    for (size_t i = 0; i < idx[0].size(); ++i) {
        ASSERT_FLOAT_EQ(w[2][i] + w[3][i], 0.0f);
        ASSERT_FLOAT_EQ(w[0][i] + w[1][i], 1.0f);
    }
    // The last patch (bottom-right, the last of the last group) uses the last table entry.
    EXPECT_EQ(idx[0].back(), 47 * 48 + 47);
    EXPECT_EQ(idx[3].back(), 47 * 48 + 47);

    // 4 x 6 patches on a 5 x 5 table; the patch at grid (1, 2) is the 3rd of group (0, 1):
    // rows 4/3 -> 1 and 2 with 1/3, columns 8/5 -> 1 and 2 with 3/5.
    tavrin::llm::vision_pos_embed_weights(4, 6, 2, 5, idx, w);
    const size_t r = (size_t)((0 * 3 + 1) * 2 + 1) * 2 + 0;
    EXPECT_EQ(idx[0][r], 1 * 5 + 1);
    EXPECT_EQ(idx[1][r], 1 * 5 + 2);
    EXPECT_EQ(idx[2][r], 2 * 5 + 1);
    EXPECT_EQ(idx[3][r], 2 * 5 + 2);
    const double dh = 1.0 / 3.0, dw = 0.6;
    EXPECT_NEAR(w[0][r], (1 - dh) * (1 - dw), 1e-6);
    EXPECT_NEAR(w[1][r], (1 - dh) * dw, 1e-6);
    EXPECT_NEAR(w[2][r], dh * (1 - dw), 1e-6);
    EXPECT_NEAR(w[3][r], dh * dw, 1e-6);
}

TEST(LLMVision, RefusesConfigurationsItCannotBuild) {
    struct Case {
        const char* what;
        void (*edit)(tavrin::llm::VisionParams&);
        const char* message;
    };
    const Case cases[] = {
        {"heads do not divide the width", [](tavrin::llm::VisionParams& p) { p.num_heads = 3; }, "heads"},
        {"head width not a multiple of 4", [](tavrin::llm::VisionParams& p) { p.num_heads = 8; }, "heads"},
        {"zero heads", [](tavrin::llm::VisionParams& p) { p.num_heads = 0; }, "width of 0"},
        {"three frames per patch", [](tavrin::llm::VisionParams& p) { p.temporal_patch_size = 3; }, "temporal"},
        {"zero merge size", [](tavrin::llm::VisionParams& p) { p.spatial_merge_size = 0; }, "merge size"},
        {"zero patch size", [](tavrin::llm::VisionParams& p) { p.patch_size = 0; }, "patch size"},
        {"window below one group", [](tavrin::llm::VisionParams& p) { p.window_size = 8; }, "window"},
        {"unknown layout", [](tavrin::llm::VisionParams& p) { p.variant = 7; }, "layout"},
        {"no blocks", [](tavrin::llm::VisionParams& p) { p.num_layers = 0; }, "blocks"},
        {"Qwen3-VL without positions",
         [](tavrin::llm::VisionParams& p) {
             p.variant = 1;
             p.num_position_embeddings = 0;
         },
         "position table"},
        {"deep-stack tap past the last block",
         [](tavrin::llm::VisionParams& p) {
             p.deepstack_blocks = {0, 3};
         },
         "deep-stack"},
    };
    ggml_backend_ptr cpu = cpu_backend();
    ModelFiles files;
    ASSERT_TRUE(files.add(vision_fixture("qwen2_5_vl.safetensors"), "text_encoders.llm.", VERSION_QWEN_IMAGE));
    const tavrin::llm::VisionParams base = tower_params("qwen2_5_vl");
    EXPECT_EQ(tavrin::llm::check_vision_params(base), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin::llm::VisionParams p = base;
        c.edit(p);
        const std::string error = tavrin::llm::check_vision_params(p);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A tower built from it directly stays empty instead of stopping the program.
        EXPECT_EQ(tavrin::llm::VisionModel(false, p).error(), error);
        tavrin::llm::VisionRunner runner(cpu.get(), files.catalog, nullptr, p, kPrefix);
        EXPECT_FALSE(runner.valid());
        EXPECT_EQ(runner.error(), error);
        EXPECT_TRUE(runner.encode_image(kThreads, Tensor<float>({16, 16, 3, 1})).empty());
    }
}

// Weights of another tower or of other sizes are refused when the runner is made, naming the weight.
TEST(LLMVision, RefusesWeightsThatDoNotFitTheConfiguration) {
    struct Case {
        const char* what;
        const char* file;
        TavrinVersion version;
        void (*edit)(tavrin::llm::VisionParams&);
        bool separate_qkv;
        const char* message;
    };
    const Case cases[] = {
        {"Qwen3-VL weights for a Qwen2.5-VL tower", "qwen3_vl", VERSION_QWEN_IMAGE_2_1,
         [](tavrin::llm::VisionParams& p) {
             p.variant = 0;
             p.num_position_embeddings = 0;
             p.deepstack_blocks.clear();
         },
         false, "no 'text_encoders.llm.visual.blocks.0.mlp.down_proj.bias'"},
        {"a wider output than the merger's", "qwen3_vl", VERSION_QWEN_IMAGE_2_1,
         [](tavrin::llm::VisionParams& p) { p.out_hidden_size = 32; }, false,
         "'text_encoders.llm.visual.deepstack_merger_list.0.linear_fc2.bias' is [16], the configuration needs [32]"},
        {"a larger position table", "qwen3_vl", VERSION_QWEN_IMAGE_2_1,
         [](tavrin::llm::VisionParams& p) { p.num_position_embeddings = 36; }, false, "pos_embed.weight' is [16, 25]"},
        {"one block more", "qwen3_vl", VERSION_QWEN_IMAGE_2_1, [](tavrin::llm::VisionParams& p) { p.num_layers = 4; },
         false, "no 'text_encoders.llm.visual.blocks.3."},
        {"separate projections asked for", "qwen2_5_vl", VERSION_QWEN_IMAGE, [](tavrin::llm::VisionParams&) {}, true,
         "attn.k_proj.bias'"},
        {"larger patches", "qwen2_5_vl", VERSION_QWEN_IMAGE,
         [](tavrin::llm::VisionParams& p) {
             p.patch_size = 16;
             p.window_size = 64;
         },
         false, "patch_embed.proj.weight' is [8, 8, 2, 48]"},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFiles files;
        ASSERT_TRUE(files.add(vision_fixture(std::string(c.file) + ".safetensors"), "text_encoders.llm.", c.version));
        tavrin::llm::VisionParams p = tower_params(c.file);
        c.edit(p);
        tavrin::llm::VisionRunner runner(cpu.get(), files.catalog, nullptr, p, kPrefix, c.separate_qkv);
        EXPECT_FALSE(runner.valid());
        EXPECT_NE(runner.error().find(c.message), std::string::npos) << runner.error();
        EXPECT_TRUE(runner.encode_image_outputs(kThreads, Tensor<float>({16, 16, 3, 1})).empty());
    }
    tavrin::llm::VisionRunner empty(cpu.get(), TensorStorageMap(), nullptr, tower_params("qwen3_vl"), kPrefix);
    EXPECT_FALSE(empty.valid());
}

// Images and frame blocks of sizes the tower cannot take come back empty instead of stopping.
TEST(LLMVision, RefusesImagesAndFramesOfUnusableSizes) {
    ggml_backend_ptr cpu = cpu_backend();
    LoadedTower loaded(cpu.get(), kTowers[1]);
    const tavrin::llm::VisionParams& p = loaded.params;
    for (const tavrin::Shape& shape : std::vector<tavrin::Shape>{
             {80, 40, 3, 1},  // height not a multiple of p * m = 16
             {24, 48, 3, 1},  // width not a multiple
             {80, 48, 4, 1},  // channels
             {80, 48, 3, 2},  // two images
             {80, 48},
             {0, 48, 3, 1},
         }) {
        SCOPED_TRACE(tavrin::shape_to_string(shape));
        EXPECT_TRUE(loaded.runner->encode_image(kThreads, Tensor<float>(shape)).empty());
        EXPECT_TRUE(loaded.runner->encode_image_outputs(kThreads, Tensor<float>(shape)).empty());
    }
    for (const tavrin::Shape& shape : std::vector<tavrin::Shape>{
             {64, 48, 3, 2, 1},  // channels and frames swapped
             {64, 48, 2, 3},
             {64, 40, 2, 3, 1},
             {64, 48, 2, 3, 2},
         }) {
        SCOPED_TRACE(tavrin::shape_to_string(shape));
        EXPECT_TRUE(loaded.runner->encode_video_block_outputs(kThreads, Tensor<float>(shape)).empty());
    }
    // Grids past the patch budget, or whose side product would overflow, without allocating them.
    struct Grid {
        int64_t width, height;
        const char* message;
    };
    const Grid grids[] = {
        {2048, 528, "larger than"},      {int64_t(1) << 40, int64_t(1) << 40, "larger than"},
        {16, -16, "positive multiples"}, {16, 0, "positive multiples"},
        {17, 16, "positive multiples"},
    };
    for (const Grid& g : grids) {
        const std::string error = tavrin::llm::check_vision_grid(p, g.width, g.height);
        EXPECT_NE(error.find(g.message), std::string::npos) << error;
    }
    EXPECT_EQ(tavrin::llm::check_vision_grid(p, 2048, 512), "");  // 256 x 64 patches of 8
    // The runner still works after the refusals; one merge group gives one token of each output.
    EXPECT_EQ(loaded.runner->encode_image_outputs(kThreads, reference_image()).size(), 3u);
    const auto smallest = loaded.runner->encode_image_outputs(kThreads, Tensor<float>({16, 16, 3, 1}));
    ASSERT_EQ(smallest.size(), 3u);
    for (const Tensor<float>& out : smallest) {
        EXPECT_EQ(out.shape(), (tavrin::Shape{16, 1}));
    }
}

}  // namespace
