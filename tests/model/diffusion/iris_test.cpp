// Iris-3B: the strict detection on catalogs of names and shapes (the probes, the block scans, the
// pinned text sizes, the hostile records), and the text embedder and the dual- and single-stream
// trunk blocks against torch modules written from the network's description
// (tools/fixtures/make_iris_fixtures.py), with their invariants: an all-masked text mask stays
// finite, the layer vectors of a token are an unordered set up to the pool, and the joined sequence
// puts the text first.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_values.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/iris.h"
#include "model/diffusion/pid.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;

// Covers Iris-3B from the detection of a checkpoint up to whole runner calls. Detection works on
// catalogs of names and shapes; the block, network and runner tests use random weights written
// from manifests to temporary folders, and most compare with stored torch outputs by relative L2
// distance. Fixtures and NetFixtures write their files once and are shared, while each block or
// network run builds its own graph harness, so changes to loaded weights stay within that run. The
// runner tests share one loaded runner, whose tables are those of its latest call and have to be
// read before the next one.
const std::string kPrefix = "model.diffusion_model";

using test::record;

// The probe weights of the published sizes ([in, out]), by name below the prefix.
std::map<std::string, std::vector<int64_t>> published() {
    // Most of the configuration is derived from these shapes and not stored anywhere. The block
    // entries with high indices (7, 23 and pixel block 3) are there for the scans, which read the
    // depths off the names.
    return {
        {"s_embedder.proj.weight", {768, 2560}},
        {"blocks.0.attn.q_norm_x.weight", {128}},
        {"blocks.0.attn.k_proj_x.weight", {2560, 640}},
        {"blocks.0.mlp_x.w1.weight", {2560, 6826}},
        {"y_embedder.refiner.proj.weight", {2560, 2560}},
        {"y_pos_embedding", {2560, 300}},
        {"y_embedder.layer_pool.weight", {12, 1}},
        {"y_embedder.layer_blocks.0.mlp.0.weight", {2560, 3328}},
        {"pixel_embedder.proj.weight", {3, 16}},
        {"pixel_blocks.0.compress.weight", {4096, 1280}},
        {"pixel_blocks.0.attn.q_norm.weight", {128}},
        {"modulation_cores.adaln_img.weight", {2560, 6 * 2560}},
        {"pixel_blocks.0.adaln.weight", {2560, 4 * 16 * 16 * 16}},
        {"blocks.7.adaln_img.bias", {6 * 2560}},
        {"blocks.23.adaln.bias", {6 * 2560}},
        {"pixel_blocks.3.norm1.weight", {16}},
    };
}

// The prefix comes without its trailing dot, which is added here. The full name serves as the key
// and as the record's own name, so the two cannot disagree.
TensorStorageMap catalog_of(const std::map<std::string, std::vector<int64_t>>& shapes,
                            const std::string& prefix = kPrefix) {
    TensorStorageMap m;
    for (const auto& [name, ne] : shapes) {
        const std::string full = prefix + "." + name;
        m[full] = record(full, ne);
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST(IrisDetection, PublishedSizesAndTheBlockScans) {
    // Has to exist before the probe runs, or the line with the detected sizes would be missed.
    tavrin_test::LogCapture log;
    tavrin::iris::IrisProbe p = tavrin::iris::probe_iris_config(catalog_of(published()), kPrefix);
    ASSERT_TRUE(p.usable) << p.error;
    const tavrin::iris::IrisConfig& c = p.config;
    EXPECT_EQ(c.hidden_size, 2560);
    // One more than the highest index that carries a weight: blocks.23 gives 24.
    EXPECT_EQ(c.depth, 24);
    // Counted from the adaln_img weights, which mark dual-stream blocks: the highest is blocks.7,
    // so 8.
    EXPECT_EQ(c.dual_depth, 8);
    EXPECT_EQ(c.head_dim, 128);
    // 2560 / 128 = 20 heads, the head width being the length of the q_norm_x weight.
    EXPECT_EQ(c.num_heads, 20);
    // The key projection has 640 outputs, and 640 / 128 = 5.
    EXPECT_EQ(c.num_kv_heads, 5);
    EXPECT_EQ(c.mlp_hidden, 6826);
    // The patch embedder takes three channels of a square patch: 768 / 3 = 256 = 16 x 16.
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.text_layers, 12);
    EXPECT_EQ(c.layer_mlp_hidden, 3328);
    EXPECT_EQ(c.pixel_dim, 16);
    EXPECT_EQ(c.pixel_hidden, 1280);
    // 1280 / 128 = 10, with the head width read from the pixel block's own q_norm.
    EXPECT_EQ(c.pixel_heads, 10);
    EXPECT_EQ(c.pixel_depth, 4);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "iris: hidden_size = 2560, depth = 24, dual_depth = 8, heads = 20/5, pixel_depth = 4"))
        << log.dump();

    struct Row {
        const char* what;
        // Adds a weight or, where the name is already among the published ones, replaces its
        // shape.
        std::map<std::string, std::vector<int64_t>> add;
        std::vector<std::string> drop;
        int64_t depth, dual, pixel_depth, patch;
    };
    // With blocks 0 and 5 alone the depth is still 6, because the highest index counts and gaps do
    // not matter. A name such as blocks.40 has nothing after its index and so is no weight of a
    // block. For 770 inputs, 770 / 3 cut to a whole number is again 256, which gives patch 16.
    const Row rows[] = {
        {"no adaln_img: every block single", {}, {"blocks.7.adaln_img.bias"}, 24, 0, 4, 16},
        {"trunk indices 0 and 5 only",
         {{"blocks.5.adaln.bias", {15360}}},
         {"blocks.7.adaln_img.bias", "blocks.23.adaln.bias"},
         6,
         0,
         4,
         16},
        {"names of two parts do not count", {{"blocks.40", {1}}, {"pixel_blocks.9", {1}}}, {}, 24, 8, 4, 16},
        {"s_embedder of 770 inputs: patch 16", {{"s_embedder.proj.weight", {770, 2560}}}, {}, 24, 8, 4, 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto shapes = published();
        for (const auto& name : r.drop) {
            shapes.erase(name);
        }
        for (const auto& [name, ne] : r.add) {
            shapes[name] = ne;
        }
        p = tavrin::iris::probe_iris_config(catalog_of(shapes), kPrefix);
        ASSERT_TRUE(p.usable) << p.error;
        EXPECT_EQ(p.config.depth, r.depth);
        EXPECT_EQ(p.config.dual_depth, r.dual);
        EXPECT_EQ(p.config.pixel_depth, r.pixel_depth);
        EXPECT_EQ(p.config.patch_size, r.patch);
    }

    // Other prefixes (a text encoder in the same files) change nothing.
    TensorStorageMap m = catalog_of(published());
    // The first name contains "blocks.40." but belongs to another prefix. The second begins with
    // the same characters as kPrefix and goes on with "_b", so a scan that compared the prefix
    // without its dot would count block 60 and report a depth of 61.
    for (const char* other :
         {"text_encoders.llm.blocks.40.attn.w", "model.diffusion_model_b.blocks.60.adaln_img.bias"}) {
        m[other] = record(other, {8});
    }
    p = tavrin::iris::probe_iris_config(m, kPrefix);
    ASSERT_TRUE(p.usable) << p.error;
    EXPECT_EQ(p.config.depth, 24);
    EXPECT_EQ(p.config.dual_depth, 8);
}

TEST(IrisDetection, RefusedCheckpointsNameTheirReason) {
    const std::string unsupported = "Iris-3B: unsupported checkpoint configuration";
    struct Row {
        const char* what;
        std::map<std::string, std::vector<int64_t>> set;
        std::vector<std::string> drop;
        std::string message;  // the whole error, or its start when `prefix_only`
        bool prefix_only;
    };
    // The order of the checks decides which message wins, so some rows adjust a second record to
    // get past an earlier check. In the row for a patch below 1, 2 / 3 gives patch 0, and the
    // pixel modulation is set to 4 x 0 x 0 x 16 = 0 so that its width test still holds. 384 / 128
    // = 3 key/value heads cannot be shared evenly by 20 heads. A pixel head width of 10 does
    // divide 1280, so that refusal does not rest on the division.
    const Row rows[] = {
        // The three equality tests come before the modulation lookup.
        {"11 text layers and no modulation core",
         {{"y_embedder.layer_pool.weight", {11, 1}}},
         {"modulation_cores.adaln_img.weight"},
         unsupported,
         false},
        {"a missing probe weight",
         {},
         {"y_pos_embedding"},
         "Iris-3B: missing weight model.diffusion_model.y_pos_embedding",
         false},
        {"a missing modulation core",
         {},
         {"modulation_cores.adaln_img.weight"},
         "Iris-3B: missing weight model.diffusion_model.modulation_cores.adaln_img.weight",
         false},
        {"text width 2048", {{"y_embedder.refiner.proj.weight", {2048, 2560}}}, {}, unsupported, false},
        {"299 text tokens", {{"y_pos_embedding", {2560, 299}}}, {}, unsupported, false},
        {"a modulation core of another width",
         {{"modulation_cores.adaln_img.weight", {2560, 2560}}},
         {},
         unsupported,
         false},
        {"a pixel modulation of another width", {{"pixel_blocks.0.adaln.weight", {2560, 100}}}, {}, unsupported, false},
        // Records the blocks cannot be built from: each with its reason.
        {"a trunk head width of 0", {{"blocks.0.attn.q_norm_x.weight", {0}}}, {}, unsupported + ": sizes", true},
        {"a trunk head width of 6", {{"blocks.0.attn.q_norm_x.weight", {6}}}, {}, unsupported + ": the trunk", true},
        {"3 key/value heads for 20",
         {{"blocks.0.attn.k_proj_x.weight", {2560, 384}}},
         {},
         unsupported + ": 3 key/value heads",
         true},
        {"a patch below 1",
         {{"s_embedder.proj.weight", {2, 2560}}, {"pixel_blocks.0.adaln.weight", {2560, 0}}},
         {},
         unsupported + ": sizes",
         true},
        {"a pixel head width of 0", {{"pixel_blocks.0.attn.q_norm.weight", {0}}}, {}, unsupported + ": sizes", true},
        {"a pixel head width of 10",
         {{"pixel_blocks.0.attn.q_norm.weight", {10}}},
         {},
         unsupported + ": the pixel width",
         true},
        {"a block index of 1024",
         {{"blocks.1024.adaln.bias", {15360}}},
         {},
         unsupported + ": the weight model.diffusion_model.blocks.1024.adaln.bias has a block index of 1024",
         true},
        {"a block index that is no number",
         {{"pixel_blocks.x1.norm1.weight", {16}}},
         {},
         unsupported + ": the weight model.diffusion_model.pixel_blocks.x1.norm1.weight has a block index that is "
                       "not a number",
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto shapes = published();
        for (const auto& name : r.drop) {
            shapes.erase(name);
        }
        for (const auto& [name, ne] : r.set) {
            shapes[name] = ne;
        }
        // The probe reports a refusal through its result and needs neither weights nor a backend,
        // which keeps these rows cheap.
        const tavrin::iris::IrisProbe p = tavrin::iris::probe_iris_config(catalog_of(shapes), kPrefix);
        EXPECT_FALSE(p.usable);
        if (r.prefix_only) {
            // rfind with start position 0 can match only at the very beginning, so this tests that
            // the error starts with the message.
            EXPECT_EQ(p.error.rfind(r.message, 0), 0u) << p.error;
        } else {
            EXPECT_EQ(p.error, r.message);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks against the torch modules

struct Fixtures {
    // Has to stay the first member: path is initialised from it, and the weights file lives in
    // this folder. Being first also makes it the last one destroyed, after the open file in
    // weights.
    test::TempFolder dir;
    std::string path = dir.path("iris_blocks.safetensors");
    TensorStorageMap catalog;
    std::unique_ptr<FixtureFile> weights;
    // Holds the inputs and the torch outputs, stored with the fixtures; only the weights are
    // generated at run time.
    FixtureFile io{"model/diffusion/iris_blocks.io.safetensors"};

    // Built on first use and shared by the tests as const, so the weights file is written once per
    // run of the program.
    static const Fixtures& get() {
        static const Fixtures f;
        return f;
    }

private:
    Fixtures() {
        // Has to come first, since both the fixture reader and the model loader open the written
        // file. The stored torch outputs fit only as long as the manifest gives the same random
        // values on each run.
        test::write_random_model(test::diffusion_fixture("iris_blocks.manifest.json.gz"), path);
        weights = std::make_unique<FixtureFile>(path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(path, ""));
        catalog = loader.catalog();
    }
};

// The small sizes behind iris_blocks: 4 layers of 64 make text features 256 wide, and 4 heads of
// 16 make the hidden width of 64. Fields not set here keep the defaults of IrisConfig.
// NetFixtures::config builds on this, so a change here reaches the network and runner tests too.
tavrin::iris::IrisConfig text_config() {
    tavrin::iris::IrisConfig c;
    c.text_dim = 64;
    c.text_layers = 4;
    c.layer_mlp_hidden = 48;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.head_dim = 16;
    c.num_kv_heads = 2;
    c.mlp_hidden = 96;
    return c;
}

// Passes all four sizes on, so the same helper serves flat features, square masks and
// four-dimensional position tables.
ggml_tensor* input(GraphHarness& h, const FixtureFile& io, const std::string& name) {
    const auto t = io.get(name);
    return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
}

// Relative L2 distance ||a - b|| / ||b||.
double rel_l2(const std::vector<float>& a, const std::vector<float>& b) {
    return std::sqrt(test::nmse(a, b));
}

TEST(IrisBlocks, TextEmbedderMatchesTheTorchModule) {
    const auto& fx = Fixtures::get();
    const auto want = fx.io.get("text:out");
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own kernels, fused attention" : "ggml operations");
        // Declared before the block's weights because they are loaded onto its backend. A new
        // harness for each path keeps the two graphs apart.
        GraphHarness h;
        tavrin::iris::TextEmbedder block(text_config());
        test::LoadedBlock loaded(block, fx.catalog, "text", h.backend(), fx.weights.get());
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.tensors.count("text.layer_blocks.0.attn.q_norm.weight"), 0u);  // plain blocks: no q/k norms
        // The refiner's attention does normalise queries and keys, unlike the layer blocks checked
        // above.
        EXPECT_EQ(loaded.tensors.count("text.refiner.blocks.1.attn.k_norm.weight"), 1u);
        GGMLRunnerContext rc = test::block_context(h);
        // Both switches flip together. The reference is the same for the two passes, so the two
        // ways of computing are also held close to each other.
        rc.cpu_gemm = own;
        rc.flash_attn_enabled = own;
        const std::vector<float> got =
            h.compute(block.forward(&rc, input(h, fx.io, "text:in"), input(h, fx.io, "text:mask")));
        ASSERT_EQ(got.size(), want.values.size());
        EXPECT_LE(rel_l2(got, want.values), 1e-4);
    }
}

TEST(IrisBlocks, TextEmbedderInvariants) {
    const auto& fx = Fixtures::get();
    const auto feats = fx.io.get("text:in");  // [256, 8, 1]
    // Loads the weights afresh on each call, so a pool replaced in one run does not leak into the
    // next.
    auto run = [&](const std::vector<float>& text, const std::vector<float>& mask,
                   const std::vector<float>* pool = nullptr) {
        GraphHarness h;
        tavrin::iris::TextEmbedder block(text_config());
        test::LoadedBlock loaded(block, fx.catalog, "text", h.backend(), fx.weights.get());
        EXPECT_TRUE(loaded.ok);
        if (pool != nullptr) {
            // Overwrites the loaded copy after loading and before the graph runs; the shared
            // fixture file keeps its values.
            ggml_backend_tensor_set(loaded.tensors.at("text.layer_pool.weight"), pool->data(), 0,
                                    pool->size() * sizeof(float));
        }
        GGMLRunnerContext rc = test::block_context(h);
        return h.compute(block.forward(&rc, h.input(text, 256, 8), h.input(mask, 8, 8)));
    };
    const std::vector<float> mask = fx.io.get("text:mask").values;

    // Every token masked out: each attends to itself, and the output stays finite.
    std::vector<float> none(64, -INFINITY);
    // The mask is added to the attention scores, row by row. A row of only minus infinity would
    // turn the softmax into NaN, so the diagonal is opened and each token keeps one position to
    // look at.
    for (int i = 0; i < 8; ++i) {
        none[(size_t)(i * 8 + i)] = 0.0f;
    }
    for (float v : run(feats.values, none)) {
        ASSERT_TRUE(std::isfinite(v));
    }

    // Layers 1 and 2 of token 3 exchanged: the output moves, unless the pool weighs both alike.
    std::vector<float> swapped = feats.values;
    // Layers count from 0. Token 3 starts at 3 x 256 = 768, so its layer 1 covers 832 to 895 and
    // its layer 2 covers 896 to 959.
    for (int64_t f = 0; f < 64; ++f) {
        std::swap(swapped[(size_t)(3 * 256 + 64 + f)], swapped[(size_t)(3 * 256 + 128 + f)]);
    }
    const std::vector<float> base = run(feats.values, mask);
    // Shows that the exchange matters under the real pool weights; without this the check below
    // could pass on features that hardly differ.
    EXPECT_GT(rel_l2(run(swapped, mask), base), 1e-3);
    std::vector<float> pool = fx.weights->get("text.layer_pool.weight").values;  // [4, 1]
    // With equal weights for layers 1 and 2 the pooled sum no longer depends on which vector sits
    // in which place. This holds only because the layer blocks know nothing of the position of a
    // layer.
    pool[2] = pool[1];
    // Both runs use the changed pool, so the exchange is the only difference. A small tolerance
    // remains because adding the same terms in another order rounds differently.
    EXPECT_LT(rel_l2(run(swapped, mask, &pool), run(feats.values, mask, &pool)), 1e-6);
}

TEST(IrisBlocks, TrunkBlocksMatchTheTorchModules) {
    const auto& fx = Fixtures::get();
    for (const char* kind : {"dual", "single"}) {
        // The kind is also the prefix of the block's weights and of its reference tensors, so this
        // one word selects all three.
        const bool dual = std::string(kind) == "dual";
        for (bool own : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (own ? ", own kernels" : ", ggml operations"));
            GraphHarness h;
            tavrin::iris::TrunkBlock block(text_config(), dual);
            test::LoadedBlock loaded(block, fx.catalog, kind, h.backend(), fx.weights.get());
            ASSERT_TRUE(loaded.ok);
            // A dual block has separate projections for the two streams, and a single block shares
            // one set and has its own adaln bias. The counts make sure the flag built the intended
            // variant.
            EXPECT_EQ(loaded.tensors.count(std::string(kind) + ".attn.q_proj_x.weight"), dual ? 1u : 0u);
            EXPECT_EQ(loaded.tensors.count(std::string(kind) + ".adaln.bias"), dual ? 0u : 1u);
            EXPECT_EQ(loaded.tensors.at(std::string(kind) + (dual ? ".attn.k_proj_y.weight" : ".k_proj.weight"))->ne[1],
                      32);  // two key/value heads of 16
            GGMLRunnerContext rc = test::block_context(h);
            rc.cpu_gemm = own;
            rc.flash_attn_enabled = own;
            // Returns the two streams apart, image first, although the sequence inside the
            // attention has the text first.
            auto [img, txt] = block.forward(&rc, input(h, fx.io, "trunk:img"), input(h, fx.io, "trunk:txt"),
                                            input(h, fx.io, "trunk:mod_img"), input(h, fx.io, "trunk:mod_txt"),
                                            input(h, fx.io, "trunk:pe"));
            // Joined along the token dimension so that one graph run yields both results; this
            // order is only that of the test's own output.
            const std::vector<float> both = h.compute(ggml_concat(h.ctx(), img, txt, 1));  // image, then text
            // The image part is 10 tokens of width 64, so the text starts at value 640.
            const std::vector<float> got_img(both.begin(), both.begin() + 10 * 64),
                got_txt(both.begin() + 10 * 64, both.end());
            const auto want_img = fx.io.get(std::string(kind) + ":img"),
                       want_txt = fx.io.get(std::string(kind) + ":txt");
            ASSERT_EQ(got_img.size(), want_img.values.size());
            ASSERT_EQ(got_txt.size(), want_txt.values.size());
            EXPECT_LE(rel_l2(got_img, want_img.values), 1e-4);
            EXPECT_LE(rel_l2(got_txt, want_txt.values), 1e-4);
            // The image joined first would have given another result.
            EXPECT_GT(rel_l2(got_img, fx.io.get(std::string(kind) + ":img_first_img").values), 1e-2);
            // The lower bound matters as much as the upper ones: it shows that the fixtures can
            // tell the two orders apart.
            EXPECT_GT(rel_l2(got_txt, fx.io.get(std::string(kind) + ":img_first_txt").values), 1e-2);
        }
    }
}

// The network at small widths (width 64, 4 heads of 16 over 2 key/value heads, 1 dual and 1 single
// block, patch 4, pixel tokens of 8 with 2 pixel blocks of 32 and 2 heads, 8 text tokens of 4 x 64)
// on a 16 x 12 image, the tables as the torch call got them.
struct NetFixtures {
    // As in Fixtures, this has to stay ahead of path and weights, which depend on the folder.
    test::TempFolder dir;
    std::string path = dir.path("iris_net.safetensors");
    TensorStorageMap catalog;
    std::unique_ptr<FixtureFile> weights;

    static const NetFixtures& get() {
        static const NetFixtures f;
        return f;
    }

    // With pixel_depth 0 the model is built without pixel blocks from the same file, and the pixel
    // weights in it are simply not asked for.
    static tavrin::iris::IrisConfig config(int64_t pixel_depth = 2) {
        tavrin::iris::IrisConfig c = text_config();
        // Equals the 8 tokens of text:in and the 8 x 8 text:mask, which the network tests take
        // over from the block fixtures.
        c.text_tokens = 8;
        c.depth = 2;
        c.dual_depth = 1;
        c.patch_size = 4;
        c.pixel_dim = 8;
        c.pixel_hidden = 32;
        c.pixel_heads = 2;
        c.pixel_depth = pixel_depth;
        return c;
    }

private:
    NetFixtures() {
        test::write_random_model(test::diffusion_fixture("iris_net.manifest.json.gz"), path);
        weights = std::make_unique<FixtureFile>(path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(path, ""));
        catalog = loader.catalog();
    }
};

// Runs the whole network on the fixture inputs, with the text as the only input a caller can
// replace. The position tables come from the torch call, so a mismatch here points to the network
// and not to the runner's tables.
std::vector<float> run_network(const tavrin::iris::IrisConfig& config, const std::vector<float>& text, bool own) {
    const auto& fx = Fixtures::get();
    const auto& net = NetFixtures::get();
    GraphHarness h;
    tavrin::iris::IrisModel model(config);
    test::LoadedBlock loaded(model, net.catalog, "net", h.backend(), net.weights.get());
    // Non-fatal because the fatal form cannot be used in a function that returns a value.
    EXPECT_TRUE(loaded.ok);
    GGMLRunnerContext rc = test::block_context(h);
    rc.cpu_gemm = own;
    rc.flash_attn_enabled = own;
    ggml_tensor* out = model.forward(&rc, input(h, fx.io, "net:x"), input(h, fx.io, "net:t"), h.input(text, 256, 8),
                                     input(h, fx.io, "text:mask"), input(h, fx.io, "net:pe"),
                                     input(h, fx.io, "net:pixel_pe"), input(h, fx.io, "net:pixel_pos"));
    return h.compute(out);
}

TEST(IrisNetwork, MatchesTheTorchModule) {
    const auto& fx = Fixtures::get();
    const auto want = fx.io.get("net:out");  // [16, 12, 3, 1]
    const std::vector<float> text = fx.io.get("text:in").values;
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own kernels, fused attention" : "ggml operations");
        const std::vector<float> got = run_network(NetFixtures::config(), text, own);
        ASSERT_EQ(got.size(), want.values.size());
        EXPECT_LE(rel_l2(got, want.values), 1e-4);
    }
    // Without pixel blocks the output depends on the image alone: another text changes nothing.
    std::vector<float> other = text;
    for (float& v : other) {
        // Negation keeps the size of each value while changing the features as a whole.
        v = -v;
    }
    // Exact equality is meant: both runs build the same graph on the same image, so even the
    // rounding has to agree if the text has no way into the output.
    EXPECT_EQ(run_network(NetFixtures::config(0), text, false), run_network(NetFixtures::config(0), other, false));
    // The counterpart with pixel blocks, where the text does reach the output. It rules out that
    // the equality above holds because the text is ignored altogether.
    EXPECT_GT(rel_l2(run_network(NetFixtures::config(), other, false), want.values), 1e-3);
}

// A pixel block over 256 patches of 4 x 4 pixels of 16 channels: its per-pixel MLP is one product
// over the image's 4096 pixels, large enough to take the CPU's own product (grouped by patch, each
// product would stay on ggml). `type` Q8_0 makes every matrix whose rows hold whole blocks Q8_0; the
// reference (own false) then holds ggml's dequantisation of those weights in F32 tensors, and ggml's
// products run on them.
std::vector<float> run_pixel_block(ggml_type type, bool own) {
    tavrin::iris::IrisConfig c;
    c.hidden_size = 32;
    c.patch_size = 4;
    c.pixel_dim = 16;
    c.pixel_hidden = 64;  // the attention's products too large enough for the own product
    c.pixel_heads = 2;
    // 16 x 16 patches of 4 x 4 pixels give 256 x 16 = 4096 pixels; kPixels has to stay the square
    // of patch_size.
    constexpr int64_t kSide = 16, kPatches = kSide * kSide, kPixels = 16, kDim = 16;
    const int64_t head = c.pixel_hidden / c.pixel_heads;
    GraphHarness h;
    // shapes_of is built only to learn the names and shapes of the tensors; block is the one that
    // computes, with the types chosen below.
    tavrin::iris::PixelBlock shapes_of(c), block(c);
    test::LoadedBlock plain(shapes_of, {}, "px", h.backend());
    TensorStorageMap catalog;
    std::map<std::string, bool> quantised;
    for (const auto& [name, t] : plain.tensors) {
        // Q8_0 packs 32 values to a block, so only matrices whose row length is a multiple of 32
        // qualify. Vectors such as norms and biases stay F32, and for F32 nothing is marked.
        quantised[name] = type != GGML_TYPE_F32 && ggml_n_dims(t) == 2 && t->ne[0] % 32 == 0;
        const std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        // The type in the catalog decides the type of the loaded tensor: with own set it is the
        // quantised one, and in the reference run it is F32 throughout.
        catalog[name] = record(name, ne, quantised[name] && own ? type : GGML_TYPE_F32);
    }
    test::LoadedBlock loaded(block, catalog, "px", h.backend());
    EXPECT_TRUE(loaded.ok);
    // One seed per tensor, counted up in the order of the map. Both runs hold the same names, so
    // each weight gets the same values with own on or off.
    uint32_t seed = 17;
    for (auto& [name, t] : loaded.tensors) {
        // A uniform value between -a and a has variance a x a / 3, which is 1 / n for a = sqrt(3 /
        // n). Sums over n inputs then keep their scale through the layers; for n = 64 the bound is
        // about 0.22.
        const float a = ggml_n_dims(t) == 2 ? std::sqrt(3.0f / (float)t->ne[0]) : 0.25f;
        std::vector<float> v = test::random_values((size_t)ggml_nelements(t), seed++, -a, a);
        if (ggml_n_dims(t) == 1 && name.find("norm") != std::string::npos) {
            // Moves the norm scales to between 0.75 and 1.25, near the neutral factor 1, instead
            // of around 0.
            for (float& x : v) {
                x += 1.0f;
            }
        }
        // The reference run has to carry the quantisation error too, or the comparison would
        // measure Q8_0 against F32 and not one product against the other. The values are therefore
        // packed and unpacked again before they go into the F32 tensor.
        if (quantised[name] && !own) {
            std::vector<uint8_t> q(ggml_row_size(type, t->ne[0]) * (size_t)t->ne[1]);
            // The arguments are a start of 0, the number of rows, the values per row and no
            // importance matrix.
            ggml_quantize_chunk(type, v.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
            ggml_get_type_traits(type)->to_float(q.data(), v.data(), ggml_nelements(t));
        }
        // Without this a tensor that fell back to F32 would go unnoticed, and the Q8_0 case would
        // repeat the F32 one.
        EXPECT_EQ(t->type, quantised[name] && own ? type : GGML_TYPE_F32) << name;
        test::set_tensor_values(t, v);
    }
    GGMLRunnerContext rc = test::block_context(h);
    // The only switch that differs between the two runs; the attention setting stays as
    // block_context gives it.
    rc.cpu_gemm = own;
    // Fixed seeds, so both runs see the same pixels and conditions.
    const std::vector<float> pix = test::random_values((size_t)(kDim * kPixels * kPatches), 3),
                             cond = test::random_values((size_t)(c.hidden_size * kPatches), 4),
                             pe = tavrin::iris::rope_2d(kSide, kSide, head);
    // Pixels are grouped by patch, with one condition vector per patch. The rotation table holds a
    // 2 x 2 matrix for each of the head / 2 = 16 pairs at each patch.
    ggml_tensor* out = block.forward(&rc, h.input(pix, kDim, kPixels, kPatches), h.input(cond, c.hidden_size, kPatches),
                                     h.input(pe, 2, 2, head / 2, kPatches));
    return h.compute(out);
}

TEST(IrisNetwork, PixelBlockOnTheOwnProductMatchesGgml) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        const std::vector<float> want = run_pixel_block(type, false), got = run_pixel_block(type, true);
        // 16 channels x 16 pixels x 256 patches, the size of the input.
        ASSERT_EQ(want.size(), (size_t)(16 * 16 * 256));
        EXPECT_LE(rel_l2(got, want), 1e-5);
    }
    // The Q8_0 weights are not the F32 ones: the comparison above sees the quantisation.
    EXPECT_GT(rel_l2(run_pixel_block(GGML_TYPE_Q8_0, true), run_pixel_block(GGML_TYPE_F32, true)), 1e-4);
}

// ---------------------------------------------------------------------------------------------
// Runner

TEST(IrisRunner, TablesOfTheGrid) {
    // 1024 x 1024 with patch 16: a 64 x 64 grid, step 16 / 63 on both axes.
    std::vector<float> t = tavrin::iris::rope_2d(64, 64, 128);
    // 4096 positions with 64 pairs each, and four values per pair: 4096 x 64 x 4 equals the
    // product here.
    ASSERT_EQ(t.size(), (size_t)4096 * 128 * 2);
    const float step = 16.0f / 63.0f;
    // Entry 2 is the sine and entry 0 the cosine. atan2 gives angles between -pi and pi only,
    // which is why far positions are compared with a wrapped value. Among the pairs, 0 belongs to
    // the column and 1 to the row.
    auto angle = [&](size_t position, size_t pair) {  // from the (cos, -sin, sin, cos) entry
        return std::atan2(t[(position * 64 + pair) * 4 + 2], t[(position * 64 + pair) * 4]);
    };
    EXPECT_NEAR(angle(1, 0), step, 1e-6);   // column 1, frequency 1
    EXPECT_NEAR(angle(1, 1), 0.0f, 1e-6);   // row 0
    EXPECT_NEAR(angle(64, 1), step, 1e-6);  // row 1
    // Row 63 is at 63 x 16 / 63 = 16 radians, which wraps to about -2.85.
    EXPECT_NEAR(angle(64 * 63, 1), std::remainder(63 * step, 2 * (float)M_PI), 1e-5);
    // 512 wide, 1024 high: 64 rows x 32 columns, the same step; the columns end at 31 * 16 / 63.
    t = tavrin::iris::rope_2d(64, 32, 128);
    ASSERT_EQ(t.size(), (size_t)2048 * 128 * 2);
    // Column 31 is at about 7.87 radians, wrapped to about 1.59. The longer side sets the step for
    // both axes, so the shorter one stops before 16.
    EXPECT_NEAR(angle(31, 0), std::remainder(31 * step, 2 * (float)M_PI), 1e-5);
    // A grid without rows gives an empty table instead of dividing by its size.
    EXPECT_TRUE(tavrin::iris::rope_2d(0, 4, 128).empty());
    // A head width of 2 has a single pair, which cannot carry both a row and a column angle.
    EXPECT_TRUE(tavrin::iris::rope_2d(4, 4, 2).empty());
    // The small grid against the fixture script's table.
    const auto& fx = Fixtures::get();
    EXPECT_LE(rel_l2(tavrin::iris::rope_2d(3, 4, 16), fx.io.get("runner:grid_table").values), 1e-6);
}

struct LoadedRunner {
    // Declared before the runner, which uses the manager held here, so the runner is destroyed
    // first.
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::iris::IrisRunner> runner;
};

// Loads on the first call and hands out the same object afterwards. A failed start is kept and not
// tried again, which is why the tests that use it assert init_ok first.
LoadedRunner& runner() {
    static LoadedRunner r;
    if (!r.runner) {
        const auto& net = NetFixtures::get();
        EXPECT_TRUE(r.weights.add_source(net.path, ""));
        r.weights.convert(VERSION_IRIS_3B);
        // The configuration is passed in because the detecting constructor would refuse these
        // sizes: the text width is 64 where the published one is 2560.
        r.runner = std::make_unique<tavrin::iris::IrisRunner>(test::cpu_backend(), r.weights.catalog(), "net",
                                                              NetFixtures::config(), r.weights.manager);
        EXPECT_TRUE(r.runner->init_ok()) << r.runner->init_error();
        // A runner that was refused gets no weights, as filling makes sense only for a network
        // that was built.
        if (r.runner->init_ok()) {
            r.weights.fill(*r.runner, "net", test::cpu_backend());
        }
    }
    return r;
}

TEST(IrisRunner, OneCallMatchesTheTorchModule) {
    const auto& fx = Fixtures::get();
    LoadedRunner& r = runner();
    ASSERT_TRUE(r.runner->init_ok());
    // The padding mask marks 5 of the 8 tokens as real and the last 3 as padding.
    const tavrin::Tensor<float> x = test::host_tensor(fx.io.get("net:x")), t = test::host_tensor(fx.io.get("net:t")),
                                text({256, 8, 1}, fx.io.get("text:in").values), y({8}, {1, 1, 1, 1, 1, 0, 0, 0});
    // The parameters hold pointers, so the tensors above have to outlive the calls.
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &text;
    p.y = &y;
    const tavrin::Tensor<float> out = r.runner->compute(2, p);
    const auto want = fx.io.get("runner:out");
    ASSERT_EQ(out.shape(), x.shape());
    EXPECT_LE(rel_l2(out.values(), want.values), 1e-4);
    // Pixel positions row-major (column fastest); the mask keeps the diagonal of padded tokens.
    EXPECT_EQ(r.runner->pixel_pos_embed(), tavrin::pid::sincos_pos_embed_2d(12, 16, 8));
    // Entries are addressed as row x 8 + column, the row being the token that looks. Token 7 is
    // padding and still sees itself.
    EXPECT_EQ(r.runner->text_mask()[7 * 8 + 7], 0.0f);
    // A real token does not see a padded one.
    EXPECT_EQ(r.runner->text_mask()[0 * 8 + 7], -INFINITY);
    // The other direction stays open: the padded token 7 may look at the real token 0.
    EXPECT_EQ(r.runner->text_mask()[7 * 8 + 0], 0.0f);
    // 8 text tokens plus 4 x 3 = 12 patches, with 16 x 2 values for each position at a head width
    // of 16.
    EXPECT_EQ(r.runner->trunk_pe().size(), (size_t)(8 + 12) * 16 * 2);

    // A mask of zeros passes: every token then sees itself only.
    const tavrin::Tensor<float> zeros({8});
    // Only the mask is exchanged; image, time and text stay those of the first call.
    p.y = &zeros;
    const tavrin::Tensor<float> alone = r.runner->compute(2, p);
    ASSERT_EQ(alone.shape(), x.shape());
    for (float v : alone.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // Read after the second call, so this is the mask rebuilt from the zeros and not the one
    // checked above.
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(r.runner->text_mask()[(size_t)(i * 8 + j)], i == j ? 0.0f : -INFINITY);
        }
    }
}

TEST(IrisRunner, RefusesInputsWithAMessage) {
    LoadedRunner& r = runner();
    ASSERT_TRUE(r.runner->init_ok());
    // Each tensor departs from the accepted shapes in one respect, and the ones given without
    // values serve only for their shape. 18 is no multiple of the patch size 4.
    const tavrin::Tensor<float> x({16, 12, 3, 1}), x2({16, 12, 3, 2}), x_odd({18, 12, 3, 1}), t({1}, {0.5f}),
        text({256, 8, 1}), wide({255, 8, 1}), short_text({256, 7, 1}), y({8}), y10({10}), none;
    // A null pointer stands for an input that was not given, and the empty tensor none for one
    // that was given without values. Both have to lead to the same message.
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* text;
        const tavrin::Tensor<float>* y;
        const char* message;
    } rows[] = {
        {"no mask", &x, &text, nullptr, "Iris-3B requires text features and their padding mask"},
        {"an empty mask", &x, &text, &none, "Iris-3B requires text features and their padding mask"},
        {"no text", &x, nullptr, &y, "Iris-3B requires text features and their padding mask"},
        {"a text of another width", &x, &wide, &y, "Iris-3B: the text features [255, 8, 1, 1]"},
        {"one token short", &x, &short_text, &y, "Iris-3B: the text features [256, 7, 1, 1]"},
        {"a mask of 10 values", &x, &text, &y10, "Iris-3B: the text mask holds 10 values, not 8"},
        {"a side that is no multiple of the patch", &x_odd, &text, &y, "not multiples of the patch size 4"},
        {"a batch of 2", &x2, &text, &y, "is not one three-channel image"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new capture for each row, so that a message logged by an earlier row cannot satisfy
        // this one.
        tavrin_test::LogCapture log;
        DiffusionParams p;
        p.x = row.x;
        p.timesteps = &t;
        p.context = row.text;
        p.y = row.y;
        // A refusal has two sides, an empty result and a logged error that names the reason, and
        // both are checked.
        EXPECT_TRUE(r.runner->compute(1, p).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, row.message)) << log.dump();
    }
    // A refused checkpoint gives a runner that refuses every call.
    tavrin_test::LogCapture log;
    // This constructor detects the configuration itself. From an empty catalog it names the first
    // weight the probe asks for.
    tavrin::iris::IrisRunner refused(test::cpu_backend(), TensorStorageMap(), "net");
    EXPECT_FALSE(refused.init_ok());
    EXPECT_EQ(refused.init_error(), "Iris-3B: missing weight net.s_embedder.proj.weight");
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &text;
    p.y = &y;
    // The image, text and mask have shapes the loaded runner takes, and the call still has to come
    // back empty because there is no network behind it.
    EXPECT_TRUE(refused.compute(1, p).empty());
}

// The published patch of 16 on a 256 x 256 image (the engine test's reduced network: text of 12 x 16
// for 300 tokens, width 32, pixel tokens of 8): 256 patches, a trunk table for 300 + 256 positions,
// a pixel table for the 256 patches, 65,536 pixel positions, and an output of the image's shape.
TEST(IrisRunner, PatchSixteenOnA256Image) {
    test::TempFolder dir;
    const std::string path = dir.path("iris_e2e.safetensors");
    test::write_random_model(test::diffusion_fixture("iris_e2e.manifest.json.gz"), path);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(path, ""));
    weights.convert(VERSION_IRIS_3B);
    // Starts from the small network and keeps its head width of 16, the two trunk blocks and the
    // pixel sizes; the fields below follow the other manifest.
    tavrin::iris::IrisConfig c = NetFixtures::config();
    c.text_dim = 16;
    c.text_layers = 12;
    c.text_tokens = 300;
    // The layer vectors are 16 wide here, which 4 heads divide into 4 values each.
    c.layer_heads = 4;
    c.layer_mlp_hidden = 32;
    // Has to equal num_heads x head_dim, here 2 x 16.
    c.hidden_size = 32;
    c.num_heads = 2;
    c.num_kv_heads = 1;
    c.mlp_hidden = 48;
    c.patch_size = 16;
    tavrin::iris::IrisRunner r(test::cpu_backend(), weights.catalog(), kPrefix, c, weights.manager);
    ASSERT_TRUE(r.init_ok()) << r.init_error();
    weights.fill(r, kPrefix, test::cpu_backend());

    tavrin::Tensor<float> x({256, 256, 3, 1}), t({1}, {0.4f}), text({12 * 16, 300, 1}), y({300});
    for (size_t i = 0; i < x.values().size(); ++i) {
        // A repeatable pattern between -1 and just below 1: the remainder runs from 0 to 999, so 0
        // gives -1 and 999 gives 0.998.
        x.values()[i] = (float)((i * 2654435761u) % 1000) / 500.0f - 1.0f;
    }
    for (size_t i = 0; i < text.values().size(); ++i) {
        text.values()[i] = (float)((i * 40503u) % 1000) / 500.0f - 1.0f;
    }
    // 100 of the 300 tokens are real, so the mask has both kinds of rows.
    for (int j = 0; j < 100; ++j) {
        y.values()[(size_t)j] = 1.0f;
    }
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &text;
    p.y = &y;
    const tavrin::Tensor<float> out = r.compute(2, p);
    // There is no torch output for this size, so the result is held only to its shape and to
    // finite values; the table sizes below carry the rest.
    ASSERT_EQ(out.shape(), x.shape());
    for (float v : out.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // 556 positions of 16 x 2 values; the text takes the first 300, which is why the grid part is
    // read from 300 x 32 onwards.
    EXPECT_EQ(r.trunk_pe().size(), (size_t)(300 + 256) * 16 * 2);
    EXPECT_EQ(r.pixel_pe().size(), (size_t)256 * 16 * 2);
    // One vector of 8 for each of the 256 x 256 pixels, the width of a pixel token.
    EXPECT_EQ(r.pixel_pos_embed().size(), (size_t)65536 * 8);
    EXPECT_EQ(r.text_mask().size(), (size_t)300 * 300);
    // The grid part of the trunk table is the 16 x 16 patch grid, step 16 / 15.
    EXPECT_EQ(std::vector<float>(r.trunk_pe().begin() + 300 * 32, r.trunk_pe().end()),
              tavrin::iris::rope_2d(16, 16, 16));
}

}  // namespace
