// SenseNova U1.5: the configuration probe on catalogs of names and shapes (hostile ones included),
// the pixel shuffle against its formula and the 1024 x 1024 geometry, the backbone's understanding
// pass and its generation pass against the cached prompt, and whole steps (with the convolution
// kernels stored as F32, F16 and overridden to Q8_0), on a tiny network read through the model
// loader against the fixture script's torch module (tools/fixtures/make_sensenova_fixtures.py);
// refused checkpoints and requests.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/graph_harness.h"
#include "common/log_capture.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/sensenova_u1.h"

namespace {

using tavrin::sensenova_u1::SenseNovaU1Config;
using tavrin::sensenova_u1::SenseNovaU1Runner;
using test::FixtureFile;
using test::host_tensor;

using test::catalog_of;
using test::record;
using test::relative_l2;

tavrin::Tensor<int> ids_of(const test::FixtureTensor& t) {
    std::vector<int> v;
    for (float f : t.values) {
        v.push_back((int)f);
    }
    return tavrin::Tensor<int>({(int64_t)v.size()}, v);
}

const char* kQ = "language_model.model.layers.0.self_attn.q_proj.weight";
const char* kK = "language_model.model.layers.0.self_attn.k_proj.weight";
const char* kPatch = "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight";
const char* kDense = "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight";
const char* kNoise = "fm_modules.noise_scale_embedder.mlp.0.weight";

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(SenseNovaU1Detect, SizesFromTheWeights) {
    // The sizes of the published checkpoint, which a catalog without the probed weights keeps.
    struct Sizes {
        int64_t layers = 42, hidden = 4096, vocab = 151936, mlp = 12288, heads = 32, kv = 8, vision = 1024, patch = 16,
                merge = 2;
        bool noise = false;
    };
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        std::string prefix;
        Sizes want;
    };
    const Row rows[] = {
        {"no weights: defaults", {}, "", {}},
        {"highest layer 57, lower ones missing",
         {record("language_model.model.layers.57.mlp.up_proj.weight", {4096, 12288}),
          record("language_model.model.layers.3.input_layernorm.weight", {4096})},
         "",
         {.layers = 58}},
        {"a 3-D q_proj is ignored", {record(kQ, {4096, 2048, 1})}, "", {.layers = 1}},
        {"4096 q rows: 32 heads; 1024 k rows: 8",
         {record(kQ, {4096, 4096}), record(kK, {4096, 1024})},
         "",
         {.layers = 1}},
        {"the tiny network",
         {record("language_model.model.embed_tokens.weight", {256, 300}), record(kQ, {256, 256}),
          record(kK, {256, 128}), record("language_model.model.layers.0.mlp.gate_proj.weight", {256, 64}),
          record("language_model.model.layers.1.mlp.gate_proj.weight", {256, 64}), record(kPatch, {16, 16, 3, 32}),
          record(kDense, {2, 2, 32, 256})},
         "",
         {.layers = 2, .hidden = 256, .vocab = 300, .mlp = 64, .heads = 2, .kv = 1, .vision = 32}},
        {"the noise-scale embedder by its first weight alone", {record(kNoise, {256, 4096})}, "", {.noise = true}},
        {"its second weight alone is not it",
         {record("fm_modules.noise_scale_embedder.mlp.2.weight", {4096, 4096})},
         "",
         {}},
        {"misshaped probe weights leave the defaults",
         {record("language_model.model.embed_tokens.weight", {4096}), record(kPatch, {16, 16, 3}),
          record(kDense, {4096, 1024})},
         "",
         {}},
        {"under a prefix, other names are not read",
         {record("net.language_model.model.layers.4.x", {8}), record("language_model.model.layers.9.x", {8}),
          record("net.fm_modules.noise_scale_embedder.mlp.0.weight", {256, 64})},
         "net",
         {.layers = 5, .noise = true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string error = "stale";
        const SenseNovaU1Config c =
            tavrin::sensenova_u1::probe_sensenova_u1_config(catalog_of(r.records), r.prefix, &error);
        EXPECT_EQ(error, "");
        const Sizes& w = r.want;
        EXPECT_EQ(c.num_layers, w.layers);
        EXPECT_EQ(c.hidden_size, w.hidden);
        EXPECT_EQ(c.vocab_size, w.vocab);
        EXPECT_EQ(c.intermediate_size, w.mlp);
        EXPECT_EQ(c.num_heads, w.heads);
        EXPECT_EQ(c.num_kv_heads, w.kv);
        EXPECT_EQ(c.vision_hidden_size, w.vision);
        EXPECT_EQ(c.patch_size, w.patch);
        EXPECT_EQ(c.merge_size, w.merge);
        EXPECT_EQ(c.head_dim, 128);
        EXPECT_EQ(c.has_noise_scale_embedder, w.noise);
        EXPECT_EQ(c.image_token_stride(), w.patch * w.merge);
    }
    tavrin_test::LogCapture log;
    tavrin::sensenova_u1::probe_sensenova_u1_config(TensorStorageMap(), "");
    EXPECT_TRUE(log.has(TAVRIN_LOG_DEBUG,
                        "sensenova-u1.5: layers=42, hidden=4096, intermediate=12288, heads=32, kv_heads=8, patch=16x2"))
        << log.dump();
}

// Checkpoints the network cannot be built from: refused by the runner at construction with a
// message naming the weight or the size, before any graph is built.
TEST(SenseNovaU1Detect, RefusesWeightsNamingThem) {
    const struct {
        std::vector<TensorStorage> records;
        const char* fragment;
    } rows[] = {
        {{record("language_model.model.layers.99999999.x", {8})},
         "the weight language_model.model.layers.99999999.x has a block index of 1024 or more"},
        {{record("language_model.model.layers.1024.input_layernorm.weight", {4096})}, "block index of 1024"},
        {{record(kQ, {4096, 4000})}, "the weight language_model.model.layers.0.self_attn.q_proj.weight has 4000 rows"},
        {{record(kK, {4096, 64})}, "the weight language_model.model.layers.0.self_attn.k_proj.weight has 64 rows"},
        {{record(kQ, {4096, 384}), record(kK, {4096, 256})}, "2 key/value heads do not divide 3 query heads"},
        {{record("language_model.model.embed_tokens.weight", {258, 300})},
         "the width 258 must be a positive multiple of 4"},
        {{record("language_model.model.embed_tokens.weight", {0, 300})}, "the width 0"},
        {{record(kPatch, {16, 16, 3, 1022})}, "the vision width 1022"},
        {{record(kPatch, {0, 0, 3, 1024})}, "a patch of 0"},
        {{record(kPatch, {16, 16, 4, 1024})}, "takes 4 channels"},
        {{record(kDense, {4, 4, 1024, 4096})}, "patch 16 and merge 4 cover 64 pixels"},
        {{record("language_model.model.embed_tokens.weight", {4096, 0})}, "the vocabulary 0"},
        // A SenseNova file given as the stand-alone diffusion model: its names sit one level down.
        {{record("model.diffusion_model.language_model.model.embed_tokens.weight", {256, 300}),
          record("model.diffusion_model.fm_modules.fm_head.conv1.bias", {1024})},
         "give its file or shard index with --model (-m) instead of --diffusion-model"},
        // Stored weights that do not fill the network: named as missing.
        {{record("language_model.model.embed_tokens.weight", {256, 300})}, "has no weight for"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        tavrin_test::LogCapture log;
        SenseNovaU1Runner runner(test::cpu_backend(), catalog_of(r.records), "");
        test::expect_not_built(runner, log, r.fragment);
        const tavrin::Tensor<float> x({64, 64, 3, 1}), t({1}, {0.5f});
        const tavrin::Tensor<int> ids({2}, {1, 2});
        SenseNovaU1Extra extra{&ids};
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.extra = extra;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(runner.compute_prefix(1, ids).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Image-side blocks

// Output channel c of pixel (r x + px, r y + py) is input channel c r^2 + py r + px of pixel (x, y).
TEST(SenseNovaU1Blocks, PixelShuffleIsChannelMajor) {
    for (int r : {2, 8}) {
        SCOPED_TRACE(r);
        const int64_t W = 3, H = 2, C = 2, Cin = C * r * r;
        std::vector<float> x((size_t)(W * H * Cin));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = (float)i;
        }
        test::GraphHarness g;
        ggml_tensor* out = tavrin::sensenova_u1::pixel_shuffle(g.ctx(), g.input(x, W, H, Cin, 1), r);
        ASSERT_EQ(out->ne[0], W * r);
        ASSERT_EQ(out->ne[1], H * r);
        ASSERT_EQ(out->ne[2], C);
        const std::vector<float> got = g.compute(out);
        int64_t wrong = 0;
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t oy = 0; oy < H * r; ++oy) {
                for (int64_t ox = 0; ox < W * r; ++ox) {
                    const int64_t ic = c * r * r + (oy % r) * r + (ox % r);
                    const float want = x[(size_t)((ic * H + oy / r) * W + ox / r)];
                    wrong += got[(size_t)((c * H * r + oy) * W * r + ox)] != want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A 1024 x 1024 image: 64 x 64 patches, 32 x 32 = 1024 tokens of the width, and the decoder turns
// that token grid back into 1024 x 1024 RGB pixels (shapes of the graph, nothing computed).
TEST(SenseNovaU1Blocks, GeometryOfA1024Image) {
    SenseNovaU1Config c;
    c.hidden_size = 256;
    c.vision_hidden_size = 32;
    tavrin::sensenova_u1::VisionEmbeddings vision(c);
    tavrin::sensenova_u1::PixelDecoder decoder(c);
    test::LoadedBlock v(vision, TensorStorageMap(), "v.", test::cpu_backend());
    test::LoadedBlock d(decoder, TensorStorageMap(), "d.", test::cpu_backend());
    ASSERT_TRUE(v.ok && d.ok);
    ggml_init_params params = {64 * 1024 * 1024, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    GGMLRunnerContext rc;
    rc.ctx = ctx.get();
    ggml_tensor* x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 1024, 1024, 3, 1);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 64 * 64);
    ggml_tensor* tokens = vision.forward(&rc, x, pos, pos);
    EXPECT_EQ(tokens->ne[0], 256);
    EXPECT_EQ(tokens->ne[1], 1024);
    EXPECT_EQ(tokens->ne[2], 1);
    ggml_tensor* grid = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 32, 32, 256, 1);
    ggml_tensor* pixels = decoder.forward(&rc, grid);
    EXPECT_EQ(pixels->ne[0], 1024);
    EXPECT_EQ(pixels->ne[1], 1024);
    EXPECT_EQ(pixels->ne[2], 3);
    EXPECT_EQ(pixels->ne[3], 1);
}

TEST(SenseNovaU1Blocks, PrefixHashAndNoiseScale) {
    // FNV-1a 64 of no bytes is its offset basis; here one more step over the count 0.
    EXPECT_EQ(tavrin::sensenova_u1::prefix_hash({}), (0xcbf29ce484222325ull ^ 0ull) * 0x100000001b3ull);
    // [5]: the bytes 05 00 00 00, then the count 1.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t b : {5ull, 0ull, 0ull, 0ull}) {
        h = (h ^ b) * 0x100000001b3ull;
    }
    EXPECT_EQ(tavrin::sensenova_u1::prefix_hash({5}), (h ^ 1ull) * 0x100000001b3ull);
    EXPECT_NE(tavrin::sensenova_u1::prefix_hash({5}), tavrin::sensenova_u1::prefix_hash({5, 0}));
    EXPECT_NE(tavrin::sensenova_u1::prefix_hash({1, 2}), tavrin::sensenova_u1::prefix_hash({2, 1}));
    EXPECT_EQ(tavrin::sensenova_u1::prefix_cache_key(42), "snu15.42");
    const SenseNovaU1Config c;
    EXPECT_FLOAT_EQ(tavrin::sensenova_u1::noise_scale(c, 1024), 0.25f);  // 1024 x 1024
    EXPECT_FLOAT_EQ(tavrin::sensenova_u1::noise_scale(c, 256), 0.125f);  // 512 x 512
    EXPECT_FLOAT_EQ(tavrin::sensenova_u1::noise_scale(c, 16384), 1.0f);  // 4096 x 4096
    EXPECT_FLOAT_EQ(tavrin::sensenova_u1::noise_scale(c, 65536), 1.0f);  // larger stays at 1
}

// ---------------------------------------------------------------------------------------------
// The tiny network against the torch module

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

bool is_conv(const std::string& name) {
    return name.find("patch_embedding.weight") != std::string::npos ||
           name.find("dense_embedding.weight") != std::string::npos || name.find("fm_head.conv") != std::string::npos;
}

// layout "F32", "F16" (every weight) or "conv16" (only the kernels in F16); "conv_q8" is the F32
// file with a Q8_0 override on the kernels; "nons" the F32 file without the noise-scale embedder;
// any other name the F32 file under a runner of its own.
struct LoadedNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<SenseNovaU1Runner> runner;
};

LoadedNet& network(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    auto& slot = cache[layout];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedNet>();
    LoadedNet& n = *slot;
    nlohmann::json m = test::read_manifest(fixture("sensenova_u1.manifest.json.gz"));
    nlohmann::json kept = nlohmann::json::array();
    for (auto& e : m.at("tensors")) {
        const std::string name = e.at("name");
        if (layout == "nons" && name.find("noise_scale_embedder") != std::string::npos) {
            continue;
        }
        e["dtype"] = layout == "F16" || (layout == "conv16" && is_conv(name)) ? "F16" : "F32";
        kept.push_back(e);
    }
    m["tensors"] = kept;
    const std::string path = n.dir.path("sensenova_u1." + layout + ".safetensors");
    test::write_manifest_file(m, path);
    EXPECT_TRUE(n.weights.add_source(path, ""));
    n.weights.convert(VERSION_SENSENOVA_U1_5);
    TensorStorageMap catalog = n.weights.catalog();
    if (layout == "conv_q8") {
        for (auto& [name, ts] : catalog) {
            if (is_conv(name)) {
                ts.target_type = GGML_TYPE_Q8_0;
            }
        }
    }
    n.runner = std::make_unique<SenseNovaU1Runner>(test::cpu_backend(), catalog, "", n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, "", test::cpu_backend());
    }
    return n;
}

const FixtureFile& io() {
    static const FixtureFile file("model/diffusion/sensenova_u1.io.safetensors");
    return file;
}

TEST(SenseNovaU1Backbone, BothPathsMatchTheJointTorchPass) {
    const tavrin::Tensor<int> ids = ids_of(io().get("ids"));
    const tavrin::Tensor<float> tokens = host_tensor(io().get("tokens"));
    // Tolerances (relative L2 against the torch module in float32): 1e-3 with F32 weights, 1e-2
    // with F16 weights (against the module on the same rounded weights for the generation pass).
    const struct {
        const char* layout;
        const char* gen_reference;
        double tolerance;
    } cases[] = {{"F32", "gen_out", 1e-3}, {"F16", "gen_out_f16", 1e-2}};
    for (const auto& c : cases) {
        LoadedNet& n = network(c.layout);
        ASSERT_TRUE(n.runner->init_ok());
        const SenseNovaU1Config& cfg = n.runner->config;
        EXPECT_EQ(cfg.num_layers, 2);
        EXPECT_EQ(cfg.hidden_size, 256);
        EXPECT_EQ(cfg.num_heads, 2);
        EXPECT_EQ(cfg.num_kv_heads, 1);
        EXPECT_EQ(cfg.vocab_size, 300);
        EXPECT_EQ(cfg.vision_hidden_size, 32);
        EXPECT_TRUE(cfg.has_noise_scale_embedder);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.layout) + (flash ? " flash" : ""));
            n.runner->set_flash_attention_enabled(flash);
            const tavrin::Tensor<float> prefix = n.runner->compute_prefix(2, ids);
            const auto want_prefix = io().get("prefix_out");
            ASSERT_EQ(prefix.shape(), tavrin::Shape(want_prefix.ne.begin(), want_prefix.ne.end()));
            EXPECT_LE(relative_l2(prefix.values(), want_prefix.values), c.tolerance);

            // Every layer's keys and values are cached: k [128, 7, 1 kv head], v [128, 7].
            const std::string key =
                tavrin::sensenova_u1::prefix_cache_key(tavrin::sensenova_u1::prefix_hash(ids.values()));
            for (int layer = 0; layer < 2; ++layer) {
                const tavrin::Tensor<float> k = n.runner->cached_tensor(key + "." + std::to_string(layer) + ".k");
                const tavrin::Tensor<float> v = n.runner->cached_tensor(key + "." + std::to_string(layer) + ".v");
                EXPECT_EQ(k.shape(), (tavrin::Shape{128, 7, 1, 1}));
                EXPECT_EQ(v.shape(), (tavrin::Shape{128, 7, 1, 1}));
            }
            EXPECT_TRUE(n.runner->cached_tensor(key + ".2.k").empty());
            const tavrin::Tensor<float> k0 = n.runner->cached_tensor(key + ".0.k");
            EXPECT_LE(relative_l2(k0.values(), io().get("prefix_k0").values), c.tolerance);
            if (std::string(c.layout) == "F32") {
                // Prompt tokens sit at h = w = 0: the spatial half of every key is its normed
                // projection; token 0 (t = 0) is unturned as a whole.
                const auto normed = io().get("prefix_k0_normed").values;
                double worst_spatial = 0, worst_first = 0;
                for (size_t tok = 0; tok < 7; ++tok) {
                    for (size_t ch = 0; ch < 128; ++ch) {
                        const double d = std::fabs(k0.values()[tok * 128 + ch] - normed[tok * 128 + ch]);
                        if (ch >= 64) {
                            worst_spatial = std::max(worst_spatial, d);
                        }
                        if (tok == 0) {
                            worst_first = std::max(worst_first, d);
                        }
                    }
                }
                EXPECT_LT(worst_spatial, 1e-4);
                EXPECT_LT(worst_first, 1e-4);
            }

            const tavrin::Tensor<float> gen = n.runner->compute_generation(2, tokens, 3, ids);
            const auto want_gen = io().get(c.gen_reference);
            ASSERT_EQ(gen.shape(), tavrin::Shape(want_gen.ne.begin(), want_gen.ne.end()));
            EXPECT_LE(relative_l2(gen.values(), want_gen.values), c.tolerance);
            if (!flash) {
                std::printf("%s: understanding %.3g, generation %.3g relative L2\n", c.layout,
                            relative_l2(prefix.values(), want_prefix.values),
                            relative_l2(gen.values(), want_gen.values));
            }
        }
    }
}

// A generation pass whose prompt was never computed (or whose entries are gone) is an error line
// and an empty result, not an abort; the runner serves the next call.
TEST(SenseNovaU1Backbone, GenerationWithoutItsPrefixIsRefused) {
    LoadedNet& n = network("F32");
    ASSERT_TRUE(n.runner->init_ok());
    const tavrin::Tensor<float> tokens = host_tensor(io().get("tokens"));
    const tavrin::Tensor<int> other({3}, {1, 2, 3});
    tavrin_test::LogCapture log;
    EXPECT_TRUE(n.runner->compute_generation(1, tokens, 3, other).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "are not cached")) << log.dump();
    n.runner->runner_end();  // the end of a generation drops every entry
    EXPECT_TRUE(n.runner->compute_generation(1, tokens, 3, ids_of(io().get("ids"))).empty());
    EXPECT_FALSE(n.runner->compute_prefix(1, ids_of(io().get("ids"))).empty());
    EXPECT_FALSE(n.runner->compute_generation(1, tokens, 3, ids_of(io().get("ids"))).empty());
}

// One whole step (vision, time, noise scale, backbone against the prompt, decoder, output scaling)
// with the kernels stored in F32, in F16 and overridden to Q8_0: the network holds every kernel in
// F16, so each matches the module on F16-rounded kernels (and the F32 module within the same bound).
TEST(SenseNovaU1Step, MatchesTheTorchModule) {
    const tavrin::Tensor<float> x = host_tensor(io().get("x"));
    const tavrin::Tensor<float> t = host_tensor(io().get("t"));
    const tavrin::Tensor<int> ids = ids_of(io().get("ids"));
    const struct {
        const char* layout;
        const char* reference;
    } cases[] = {{"F32", "step_out_conv16"},
                 {"conv16", "step_out_conv16"},
                 {"conv_q8", "step_out_conv16"},
                 {"nons", "step_out_nons"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        LoadedNet& n = network(c.layout);
        ASSERT_TRUE(n.runner->init_ok());
        std::map<std::string, ggml_tensor*> params;
        n.runner->get_param_tensors(params, "");
        EXPECT_EQ(params.at("fm_modules.fm_head.conv1.weight")->type, GGML_TYPE_F16);
        EXPECT_EQ(params.count(kNoise), std::string(c.layout) == "nons" ? 0u : 1u);
        SenseNovaU1Extra extra{&ids};
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.extra = extra;
        const tavrin::Tensor<float> out = n.runner->compute(2, d);
        const auto want = io().get(c.reference);
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const double err = relative_l2(out.values(), want.values);
        EXPECT_LE(err, 1e-3);
        if (std::string(c.layout) != "nons") {
            EXPECT_LE(relative_l2(out.values(), io().get("step_out").values), 1e-3);
        }
        std::printf("%s: step relative L2 %.3g\n", c.layout, err);
        EXPECT_FLOAT_EQ(n.runner->last_output_scale(), 1.0f / 0.7f);
        // 6 x 4 patches in row order, 3 x 2 tokens at (7, row, column).
        EXPECT_EQ(n.runner->vision_position_x(),
                  (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(n.runner->vision_position_y(),
                  (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}));
        EXPECT_EQ(n.runner->image_position_t(), (std::vector<float>(6, 7.0f)));
        EXPECT_EQ(n.runner->image_position_h(), (std::vector<float>{0, 0, 0, 1, 1, 1}));
        EXPECT_EQ(n.runner->image_position_w(), (std::vector<float>{0, 1, 2, 0, 1, 2}));
    }
}

}  // namespace

namespace {

// One step of the tiny network on a 64 x 64 image for the ids, through the engine's record.
tavrin::Tensor<float> step(SenseNovaU1Runner& runner, const tavrin::Tensor<int>& ids, float t = 0.5f) {
    const tavrin::Tensor<float> x = test::host_tensor(io().get("x"));
    const tavrin::Tensor<float> small({64, 64, 3, 1},
                                      std::vector<float>(x.values().begin(), x.values().begin() + 64 * 64 * 3));
    const tavrin::Tensor<float> ts({1}, {t});
    SenseNovaU1Extra extra{&ids};
    DiffusionParams d;
    d.x = &small;
    d.timesteps = &ts;
    d.extra = extra;
    return runner.compute(1, d);
}

// The prompt cache across steps: a hit reads it, a miss computes the prompt inside the step's
// graph; two prompts fit, a third drops both first; a new generation (the runner ended and started
// again) starts with an empty cache, whatever hashes the runner remembers.
TEST(SenseNovaU1Step, PromptCacheAcrossSteps) {
    LoadedNet& n = network("cache");  // the F32 file, a runner of its own (no hashes of other tests)
    ASSERT_TRUE(n.runner->init_ok());
    SenseNovaU1Runner& r = *n.runner;
    r.runner_end();
    const tavrin::Tensor<int> A({3}, {1, 2, 3}), B({2}, {1, 2}), C({3}, {7, 8, 9});
    using Set = std::unordered_set<uint64_t>;
    auto h = [](const tavrin::Tensor<int>& ids) { return tavrin::sensenova_u1::prefix_hash(ids.values()); };
    const struct {
        const tavrin::Tensor<int>* ids;
        bool end_generation_first;  // runner_end() before the step
        bool computes;
        int64_t total;  // computations since the start
        Set hashes;
    } steps[] = {
        {&A, false, true, 1, {h(A)}},        {&A, false, false, 1, {h(A)}},        // A, A
        {&B, false, true, 2, {h(A), h(B)}},  {&A, false, false, 2, {h(A), h(B)}},  // A, B, A, B
        {&B, false, false, 2, {h(A), h(B)}}, {&C, false, true, 3, {h(C)}},         // C drops both
        {&A, false, true, 4, {h(C), h(A)}},  {&A, true, true, 5, {h(A)}},          // a new generation
        {&B, false, true, 6, {h(A), h(B)}},
    };
    const tavrin::Tensor<float> first = step(r, A);
    ASSERT_FALSE(first.empty());
    r.runner_end();
    r.free_cache_ctx_and_buffer();
    const int64_t start = r.prefix_computations();
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        if (i == 0) {
            // The hash set still holds A from the step above; its entries are gone (runner_end).
            EXPECT_EQ(r.prefix_hashes(), Set{h(A)});
        }
        if (steps[i].end_generation_first) {
            r.runner_end();
        }
        const tavrin::Tensor<float> out = step(r, *steps[i].ids);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(r.last_graph_ran_prefix(), steps[i].computes);
        EXPECT_EQ(r.prefix_computations() - start, steps[i].total);
        EXPECT_EQ(r.prefix_hashes(), steps[i].hashes);
        if (steps[i].ids == &A) {
            EXPECT_EQ(out.values(), first.values()) << "a cached prompt gives another step than a computed one";
        }
    }
    // t0 = 0.3, 0.99 and 1: the output factor 1 / max(1 - t0, 0.02).
    for (const auto& [t, factor] :
         std::vector<std::pair<float, float>>{{0.3f, 1.0f / 0.7f}, {0.99f, 50.0f}, {1.0f, 50.0f}}) {
        ASSERT_FALSE(step(r, A, t).empty());
        EXPECT_FLOAT_EQ(r.last_output_scale(), factor) << t;
    }
    EXPECT_FLOAT_EQ(r.last_noise_scale(), 0.25f / 16.0f);  // 4 tokens: sqrt(4 / 64) / 16
}

// Requests the runner cannot serve: an error line and the empty result, nothing computed or cached,
// and the runner serves the next call.
TEST(SenseNovaU1Step, RefusesRequestsWithAMessage) {
    LoadedNet& n = network("F32");
    ASSERT_TRUE(n.runner->init_ok());
    SenseNovaU1Runner& r = *n.runner;
    r.runner_end();
    const tavrin::Tensor<float> x({64, 64, 3, 1}), x2({64, 64, 3, 2}), x4({64, 64, 4, 1}), odd({64, 48, 3, 1}),
        t({1}, {0.5f}), t2({2}, {0.5f, 0.5f}), tnan({1}, {NAN});
    const tavrin::Tensor<int> ids({2}, {1, 2}), outside({2}, {1, 300}), negative({1}, {-1}), none,
        long_ids({4097}, std::vector<int>(4097, 5));
    SenseNovaU1Extra good{&ids}, no_ids{nullptr};
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* t;
        DiffusionExtra extra;
        const char* message;
    } rows[] = {
        {"no image", nullptr, &t, good, "no latent (x) was given"},
        {"no timesteps", &x, nullptr, good, "no timesteps were given"},
        {"no family record", &x, &t, std::monostate{}, "carries no SenseNova U1.5 record"},
        {"another family's record", &x, &t, MiniT2IExtra{}, "carries no SenseNova U1.5 record"},
        {"no ids", &x, &t, no_ids, "the prompt's token ids are missing"},
        {"empty ids", &x, &t, SenseNovaU1Extra{&none}, "the prompt's token ids are missing"},
        {"an id past the vocabulary", &x, &t, SenseNovaU1Extra{&outside},
         "the prompt's token id 300 (position 1) is outside the vocabulary of 300"},
        {"a negative id", &x, &t, SenseNovaU1Extra{&negative}, "token id -1"},
        {"too many ids", &x, &t, SenseNovaU1Extra{&long_ids},
         "SenseNova U1.5 prompt token count 4097 is outside [1, 4096]"},
        {"a batch of two", &x2, &t, good, "batch of 2"},
        {"four channels", &x4, &t, good, "3 channels"},
        {"a side off the token grid", &odd, &t, good, "the image of 64 x 48 is not made of whole 32 x 32 tokens"},
        {"two timesteps", &x, &t2, good, "one finite timestep per call is required, got 2"},
        {"a NaN timestep", &x, &tnan, good, "a timestep is not a finite number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tavrin_test::LogCapture log;
        const int64_t computed = r.prefix_computations();
        const auto hashes = r.prefix_hashes();
        DiffusionParams d;
        d.x = row.x;
        d.timesteps = row.t;
        d.extra = row.extra;
        EXPECT_TRUE(r.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, row.message)) << log.dump();
        EXPECT_EQ(r.prefix_computations(), computed);
        EXPECT_EQ(r.prefix_hashes(), hashes);
    }
    EXPECT_EQ(r.latent_size_problem(64, 48), "the image of 64 x 48 is not made of whole 32 x 32 tokens");
    EXPECT_EQ(r.latent_size_problem(64, 96), "");
    DiffusionParams d;
    d.x = &x;
    d.timesteps = &t;
    d.extra = good;
    EXPECT_FALSE(r.compute(1, d).empty());
}

}  // namespace
