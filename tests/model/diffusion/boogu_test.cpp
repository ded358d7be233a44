// Boogu: the configuration probe on catalogs of names and shapes (hostile ones included); the
// Lumina-style blocks against diffusers' Lumina2 classes and the double-stream layer against a torch
// module written from its description (tools/fixtures/make_boogu_fixtures.py), read through the
// model loader; the invariants of the modulation, the per-stream outputs and the grouped heads; the
// full-precision switch; the whole network against a torch network composed from those modules with
// zero to six references; the runner's position ids, circular regions, graph cuts and refused inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/block_harness.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"

namespace {

using tavrin::boogu::BooguImageConfig;
using test::FixtureFile;

// Tests hand this prefix to catalog_of together with short record names, and the refused-weight
// messages are expected to spell the joined name, such as
// model.diffusion_model.double_stream_layers.99999999.x. Changing it means changing those expected
// fragments too.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::record;
using test::relative_l2;

// The published layout's probed weights and one weight of every block.
std::vector<TensorStorage> default_layout() {
    // The numbers fit together: 64 input values are 16 channels times a 2 x 2 patch, the width
    // 3360 over the 120-wide norm_q gives 28 heads, and 840 key values over 120 give 7 key/value
    // heads. Changing one of them alone can turn the layout into one the probe refuses.
    std::vector<TensorStorage> r = {
        record("x_embedder.weight", {64, 3360}),
        record("time_caption_embed.caption_embedder.1.weight", {4096, 3360}),
        record("single_stream_layers.0.attn.norm_q.weight", {120}),
        record("double_stream_layers.0.img_self_attn.norm_q.weight", {120}),
        record("single_stream_layers.0.attn.to_k.weight", {3360, 840}),
        record("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {3360, 840}),
        record("norm_out.linear_2.weight", {3360, 64}),
    };
    // Block counts come from the highest index in the names, so one small weight per block is
    // enough: indices 0 to 31 stand for 32 layers.
    for (int i = 0; i < 32; ++i) {
        r.push_back(record("single_stream_layers." + std::to_string(i) + ".norm2.weight", {3360}));
    }
    for (int i = 0; i < 8; ++i) {
        r.push_back(record("double_stream_layers." + std::to_string(i) + ".img_attn_norm.weight", {3360}));
    }
    // The three refiner lists share a single count in the configuration, hence the same two blocks
    // in each of them.
    for (const char* list : {"noise_refiner.", "ref_image_refiner.", "context_refiner."}) {
        for (int i = 0; i < 2; ++i) {
            r.push_back(record(std::string(list) + std::to_string(i) + ".norm2.weight", {3360}));
        }
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(BooguProbe, SizesFromTheWeights) {
    // Each row pairs a catalog with the sizes it must yield. Sizes without a weight to read them
    // from fall back to the defaults, so the empty catalog still gives a usable configuration of
    // width 3360 with one single-stream layer, no double-stream layer and one refiner layer.
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t layers, doubles, refiners, hidden, heads, kv, hd;
        std::vector<int32_t> axes;
    };
    // The records are taken by value, so a row changes its own copy of the layout and the other
    // rows keep the unmodified one.
    auto with = [](std::vector<TensorStorage> r, std::function<void(std::vector<TensorStorage>&)> change) {
        change(r);
        return r;
    };
    // Worked numbers: in the single-stream row the highest index 3 gives 4 layers, and a norm_q of
    // 96 gives 3360 / 96 = 35 heads with axes of 96 / 3 = 32. A ref_image_refiner.3 raises the
    // shared refiner count to 4 although the other two lists stop at 1. In the last row, counting
    // the foreign names would give 10 refiner layers and a width of 768.
    const Row rows[] = {
        {"the published layout", default_layout(), 32, 8, 2, 3360, 28, 7, 120, {40, 40, 40}},
        {"an empty catalog", {}, 1, 0, 1, 3360, 28, 7, 120, {40, 40, 40}},
        {"single-stream layers only",
         {record("single_stream_layers.0.attn.norm_q.weight", {96}),
          record("single_stream_layers.3.norm2.weight", {3360})},
         4,
         0,
         1,
         3360,
         35,
         7,
         96,
         {32, 32, 32}},
        {"ref_image_refiner up to 3",
         with(default_layout(), [](auto& r) { r.push_back(record("ref_image_refiner.3.norm2.weight", {3360})); }),
         32,
         8,
         4,
         3360,
         28,
         7,
         120,
         {40, 40, 40}},
        {"a two-dimensional norm_q is no head width",
         {record("single_stream_layers.0.attn.norm_q.weight", {96, 2})},
         1,
         0,
         1,
         3360,
         28,
         7,
         120,
         {40, 40, 40}},
        {"weights of another prefix",
         {record("!other.noise_refiner.9.norm2.weight", {3360}), record("!other.x_embedder.weight", {64, 768}),
          record("!other.single_stream_layers.0.attn.norm_q.weight", {96})},
         1,
         0,
         1,
         3360,
         28,
         7,
         120,
         {40, 40, 40}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Starts non-empty so that the check below fails if a successful probe leaves the caller's
        // old message in place.
        std::string error = "stale";
        const BooguImageConfig p =
            tavrin::boogu::probe_boogu_image_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_EQ(p.num_layers, r.layers);
        EXPECT_EQ(p.num_double_stream_layers, r.doubles);
        EXPECT_EQ(p.num_refiner_layers, r.refiners);
        EXPECT_EQ(p.hidden_size, r.hidden);
        EXPECT_EQ(p.num_heads, r.heads);
        EXPECT_EQ(p.num_kv_heads, r.kv);
        EXPECT_EQ(p.head_dim, r.hd);
        // The three rotary axes have to fill a head completely, so their sum is compared with the
        // same expected value as the head width.
        EXPECT_EQ(p.axes_dim_sum, r.hd);
        EXPECT_EQ(p.axes_dim, r.axes);
        EXPECT_EQ(p.in_channels, 16);
        EXPECT_EQ(p.out_channels, 16);
        EXPECT_EQ(p.cap_feat_dim, 4096);
        EXPECT_EQ(p.time_embed_dim, 1024);
        // The probe and the separate checker must agree: a configuration accepted from weights
        // also has to pass the check made on bare parameters.
        EXPECT_TRUE(tavrin::boogu::check_boogu_image_config(p).empty()) << tavrin::boogu::check_boogu_image_config(p);
    }
}

// The error argument is left out here, which also exercises the probe without a place for its
// message. The expected text is the complete line, so a reworded or reordered field has to be
// changed here as well.
TEST(BooguProbe, LogsItsLine) {
    tavrin_test::LogCapture log;
    tavrin::boogu::probe_boogu_image_config(catalog_of(default_layout(), kPrefix), kPrefix);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "boogu_image: layers=32, double_stream_layers=8, refiner_layers=2, hidden=3360, heads=28, "
                        "kv_heads=7, head_dim=120, in_channels=16, out_channels=16"))
        << log.dump();
}

// Each refusal has to quote the weight or the numbers behind it, so the test looks for a fragment
// of the message and not merely for some error.
TEST(BooguProbe, RefusesWeightsNamingThem) {
    // Gives the layout with one weight reshaped. A name that matches nothing returns the layout
    // unchanged, and the row would then fail for lack of an error.
    auto replaced = [](const std::string& name, std::vector<int64_t> ne) {
        std::vector<TensorStorage> r = default_layout();
        for (TensorStorage& ts : r) {
            if (ts.name == name) {
                ts = record(name, ne);
            }
        }
        return r;
    };
    // The arithmetic of the rows: 128 is not divisible by 3; 90 splits into even thirds of 30, but
    // 3360 / 90 is not whole; 800 / 120 is not whole; 720 / 120 is 6 heads, which do not divide
    // 28; an embedder input of 2 values divided by a patch of 4 leaves 0 channels. The huge block
    // indices matter because the layer count is taken from the name.
    const struct {
        std::vector<TensorStorage> records;
        const char* fragment;
    } rows[] = {
        {{record("double_stream_layers.99999999.x", {8})},
         "the weight model.diffusion_model.double_stream_layers.99999999.x has a block index of 1024 or more"},
        {{record("context_refiner.5000.x", {8})}, "context_refiner.5000.x has a block index of 1024 or more"},
        // 3360 / 105 = 32 heads, but thirds of 35 are odd.
        {replaced("double_stream_layers.0.img_self_attn.norm_q.weight", {105}),
         "double_stream_layers.0.img_self_attn.norm_q.weight gives heads of 105, which do not split into three "
         "equal even rotary axes"},
        {{record("single_stream_layers.0.attn.norm_q.weight", {128})}, "gives heads of 128, which do not split"},
        {replaced("double_stream_layers.0.img_self_attn.norm_q.weight", {90}),
         "gives heads of 90, which do not divide the width 3360"},
        {replaced("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {3360, 800}),
         "processor.img_to_k.weight gives keys of 800 values, which are no whole number of 120-wide heads"},
        {replaced("double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {3360, 720}),
         "gives keys of 720 values, which are no whole number of 120-wide heads dividing the 28 query heads"},
        {replaced("x_embedder.weight", {2, 3360}), "channels 0 / 16"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        std::string error;
        tavrin::boogu::probe_boogu_image_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_NE(error.find(r.fragment), std::string::npos) << error;
    }
}

TEST(BooguProbe, RefusesRecordsItCannotBuild) {
    // Starts from the default parameters and breaks one field, so each message can be traced to
    // that field.
    auto with = [](auto change) {
        BooguImageConfig p;
        change(p);
        return p;
    };
    // The width 3000 differs from 28 x 120 = 3360, and 28 / 6 leaves a remainder of 4. The axes
    // 40, 40 and 30 are each even but add up to 110, short of the 120 of a head.
    const struct {
        BooguImageConfig params;
        const char* fragment;
    } rows[] = {
        {with([](BooguImageConfig& p) { p.hidden_size = 3000; }), "the width 3000 is not 28 heads of 120"},
        {with([](BooguImageConfig& p) { p.num_kv_heads = 6; }), "6 key/value heads do not divide 28 query heads"},
        {with([](BooguImageConfig& p) {
             p.axes_dim = {40, 40, 30};
         }),
         "do not split into three even rotary axes"},
        {with([](BooguImageConfig& p) { p.num_kv_heads = 0; }), "must be positive"},
        {with([](BooguImageConfig& p) { p.num_layers = 2000; }), "block counts 2000"},
        {with([](BooguImageConfig& p) { p.patch_size = 0; }), "the patch 0"},
    };
    for (const auto& r : rows) {
        EXPECT_NE(tavrin::boogu::check_boogu_image_config(r.params).find(r.fragment), std::string::npos)
            << tavrin::boogu::check_boogu_image_config(r.params);
    }
}

// ---------------------------------------------------------------------------------------------
// Block shapes and the precision switch

std::map<std::string, std::vector<int64_t>> shapes_of(GGMLBlock& block, const std::string& prefix) {
    // The last field turns data allocation off, so 13568 x 3360 matrices cost nothing but their
    // headers. The context has room for 256 of them; a block with more tensors needs a larger
    // count.
    ggml_init_params params = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    block.init(ctx.get(), TensorStorageMap(), prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, prefix);
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const auto& [name, t] : tensors) {
        // The extra 1 skips the dot after the prefix. ggml_n_dims drops trailing dimensions of
        // size 1, so a bias of 13440 values is listed as {13440}. The shapes are copied because
        // the tensors go away with the context on return.
        shapes[name.substr(prefix.size() + 1)] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return shapes;
}

TEST(BooguBlocks, PublishedShapes) {
    using S = std::vector<int64_t>;
    // The feed-forward width is four times the hidden size rounded up to a multiple of 256: 4 x
    // 3360 = 13440 is 52.5 multiples, so it becomes 53 x 256 = 13568. The modulation's linear
    // layer puts out four chunks of the hidden size, 4 x 3360 = 13440.
    tavrin::boogu::BooguImageTransformerBlock wide(3360, 28, 7, 256, true, 1e-5f);
    auto w = shapes_of(wide, "l");
    EXPECT_EQ(w["feed_forward.linear_1.weight"], (S{3360, 13568}));
    EXPECT_EQ(w["feed_forward.linear_2.weight"], (S{13568, 3360}));
    EXPECT_EQ(w["feed_forward.linear_3.weight"], (S{3360, 13568}));
    EXPECT_EQ(w["norm1.linear.weight"], (S{1024, 13440}));
    EXPECT_EQ(w["norm1.linear.bias"], (S{13440}));
    EXPECT_EQ(w["norm1.norm.weight"], (S{3360}));
    EXPECT_EQ(w["attn.to_k.weight"], (S{3360, 840}));
    // The modulation input is the smaller of the hidden size and 1024, so a width of 768 keeps 768
    // inputs where the wide block above has 1024. The output is again four chunks, 4 x 768 = 3072.
    tavrin::boogu::BooguImageTransformerBlock narrow(768, 8, 2, 256, true, 1e-5f);
    EXPECT_EQ(shapes_of(narrow, "l")["norm1.linear.weight"], (S{768, 3072}));
    // Without modulation norm1 is a bare norm, so its weight sits directly at norm1.weight, with
    // no norm or linear level in the name.
    tavrin::boogu::BooguImageTransformerBlock plain(768, 8, 2, 256, false, 1e-5f);
    EXPECT_EQ(shapes_of(plain, "l")["norm1.weight"], (S{768}));
    // The count at the end catches a parameter that was added or dropped without being named here.
    // The lookups before it use operator[], which inserts an empty shape for an unknown name, so a
    // missing weight shows up as a failed comparison first.
    tavrin::boogu::BooguImageDoubleStreamBlock dbl(3360, 28, 7, 256, 1e-5f);
    auto d = shapes_of(dbl, "d");
    EXPECT_EQ(d["img_instruct_attn.processor.img_to_k.weight"], (S{3360, 840}));
    EXPECT_EQ(d["img_instruct_attn.processor.instruct_out.weight"], (S{3360, 3360}));
    EXPECT_EQ(d["img_norm3.linear.weight"], (S{1024, 13440}));
    EXPECT_EQ(d.size(), 45u);  // the layer's whole parameter list
}

// The rows cover both spellings and a device number at the end, so the match may depend neither on
// letter case nor on the index. The overload taking a backend must give the same answer for the
// CPU as the name does.
TEST(BooguBlocks, FullPrecisionOnlyOnVulkanAndROCm) {
    for (const auto& [name, on] : std::vector<std::pair<std::string, bool>>{{"Vulkan0", true},
                                                                            {"vulkan1", true},
                                                                            {"ROCm0", true},
                                                                            {"rocm", true},
                                                                            {"CPU", false},
                                                                            {"Metal", false},
                                                                            {"CUDA0", false},
                                                                            {"RPC[127.0.0.1:50052]", false}}) {
        EXPECT_EQ(tavrin::boogu::full_precision_device(name), on) << name;
    }
    EXPECT_FALSE(tavrin::boogu::full_precision_device(test::cpu_backend()));
}

// ---------------------------------------------------------------------------------------------
// Against the references

struct Fixtures {
    test::TempFolder dir;
    std::string path = dir.path("boogu_blocks.safetensors");
    TensorStorageMap catalog;
    // A pointer because the file does not exist when the members are initialised; the constructor
    // body writes it first and opens it afterwards.
    std::unique_ptr<FixtureFile> weights;
    FixtureFile io{"model/diffusion/boogu_blocks.io.safetensors"};

    // Built on the first call and kept until the program ends, so the weight file is written and
    // parsed once however many tests use it. The tests change tensors loaded from it, not this
    // object.
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }

private:
    // The order matters: the manifest is turned into a safetensors file, the loader reads its
    // catalog, and then the same file is opened for the values. Parsing with an empty prefix keeps
    // the names the blocks are loaded under, such as "double" and "single_mod".
    Fixtures() {
        test::write_manifest_file(test::read_manifest(test::diffusion_fixture("boogu_blocks.manifest.json.gz")), path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(path, ""));
        catalog = loader.catalog();
        weights = std::make_unique<FixtureFile>(path);
    }
};

std::vector<float> io(const std::string& name) {
    return Fixtures::get().io.get(name).values;
}

// The interleaved rotary table [2, 2, 6, L] of the stored position ids (axes 4, 4, 4, base 10000).
std::vector<float> table_of(const std::string& ids_name) {
    const auto t = Fixtures::get().io.get(ids_name);
    tavrin::rope::Ids ids((size_t)t.ne[1], std::vector<float>(3));
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t a = 0; a < 3; ++a) {
            ids[i][a] = t.values[i * 3 + a];
        }
    }
    return tavrin::rope::embed_nd(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {4, 4, 4}, 0);
}

// A way of computing attention, set through two switches of the runner context. Results must agree
// with the same references on both paths, so a case that passes on one and fails on the other
// points at the attention code and not at the weights.
struct AttentionPath {
    const char* what;
    bool flash, own;
};
const AttentionPath kPaths[] = {{"matrix products", false, false}, {"own CPU attention kernel", true, true}};

// Compares each building block alone with its reference output, so that a failure of the whole
// network can be narrowed down. Each part builds a fresh harness because a harness computes one
// graph.
TEST(BooguBlocks, LuminaBlocksMatchDiffusers) {
    Fixtures& f = Fixtures::get();
    const std::vector<float> x = io("io.x"), temb = io("io.temb"), pe = table_of("io.ids");
    for (const AttentionPath& path : kPaths) {
        SCOPED_TRACE(path.what);
        for (bool modulation : {true, false}) {
            SCOPED_TRACE(modulation ? "modulated" : "plain");
            test::GraphHarness h;
            // Width 48 with 4 query heads and 2 key/value heads, so the heads are 12 wide and two
            // query heads share each key/value head. The feed-forward width is rounded to a
            // multiple of 80.
            tavrin::boogu::BooguImageTransformerBlock block(48, 4, 2, 80, modulation, 1e-5f);
            const std::string prefix = modulation ? "single_mod" : "single_plain";
            test::LoadedBlock loaded(block, f.catalog, prefix, h.backend(), f.weights.get());
            ASSERT_TRUE(loaded.ok);
            GGMLRunnerContext rc = test::block_context(h);
            rc.flash_attn_enabled = path.flash;
            rc.cpu_gemm = path.own;
            // The plain block gets no time embedding at all, so this also shows that it runs
            // without one.
            ggml_tensor* out = block.forward(&rc, h.input(x, 48, 20, 1), h.input(pe, 2, 2, 6, 20),
                                             modulation ? h.input(temb, 48, 1) : nullptr, nullptr);
            // The fused rotation only where the CPU backend runs the whole graph (a split
            // placement would hand the CPU's own node to another device).
            EXPECT_EQ(test::count_named_nodes(out, "ROPE_APPLY") > 0, path.own);
            EXPECT_LE(relative_l2(h.compute(out), io("io." + prefix)), 1e-4);
        }
    }
    {
        test::GraphHarness h;
        tavrin::boogu::LuminaCombinedTimestepCaptionEmbedding embed(48, 40, 256, 1e-5f, 1000.0f);
        test::LoadedBlock loaded(embed, f.catalog, "embed", h.backend(), f.weights.get());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        auto [t, caption] = embed.forward(&rc, h.input(io("io.t"), 1), h.input(io("io.caption"), 40, 7, 1));
        // One graph per harness: the time embedding and the caption tokens side by side.
        const std::vector<float> got = h.compute(ggml_concat(h.ctx(), t, ggml_reshape_2d(h.ctx(), caption, 48, 7), 1));
        // The joined tensor has 8 rows of 48: the first row is the time embedding and the
        // remaining 7 are the caption tokens.
        EXPECT_LE(relative_l2({got.begin(), got.begin() + 48}, io("io.embed_temb")), 1e-4);
        EXPECT_LE(relative_l2({got.begin() + 48, got.end()}, io("io.embed_caption")), 1e-4);
    }
    {
        test::GraphHarness h;
        tavrin::boogu::LuminaRMSNormZero norm(48, 48, 1e-5f);
        test::LoadedBlock loaded(norm, f.catalog, "norm_zero", h.backend(), f.weights.get());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        const auto parts = norm.forward(&rc, h.input(x, 48, 20, 1), h.input(temb, 48, 1));
        // The norm returns the normalised tokens first and then three rows of 48, one per
        // modulation chunk. The tokens are flattened to two dimensions so that the rows can be
        // appended along the second one and read back from one graph.
        ggml_tensor* joined = ggml_reshape_2d(h.ctx(), parts[0], 48, 20);
        for (size_t i = 1; i < 4; ++i) {
            joined = ggml_concat(h.ctx(), joined, parts[i], 1);
        }
        const std::vector<float> got = h.compute(joined);  // [48, 20 + 3]
        EXPECT_LE(relative_l2({got.begin(), got.begin() + 48 * 20}, io("io.norm_zero_x")), 1e-4);
        const char* names[] = {"io.norm_zero_g", "io.norm_zero_s", "io.norm_zero_m"};
        for (size_t i = 0; i < 3; ++i) {
            // Behind the 20 token rows, chunk i occupies row 20 + i; the first of them therefore
            // starts at value 960.
            const auto first = got.begin() + (long)(48 * (20 + i));
            EXPECT_LE(relative_l2({first, first + 48}, io(names[i])), 1e-4) << names[i];
        }
    }
    {
        test::GraphHarness h;
        tavrin::boogu::LuminaLayerNormContinuous head(48, 48, 16);
        test::LoadedBlock loaded(head, f.catalog, "head", h.backend(), f.weights.get());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        EXPECT_LE(relative_l2(h.compute(head.forward(&rc, h.input(x, 48, 20, 1), h.input(temb, 48, 1))), io("io.head")),
                  1e-4);
    }
    {
        test::GraphHarness h;
        tavrin::boogu::LuminaFeedForward ffn(48, 192, 80);
        // The requested 192 is rounded up to a multiple of 80: 192 / 80 = 2.4, so 3 x 80 = 240.
        // There is no reduction to two thirds as in some other gated feed-forwards.
        EXPECT_EQ(ffn.inner, 240);
        test::LoadedBlock loaded(ffn, f.catalog, "ffn", h.backend(), f.weights.get());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        EXPECT_LE(relative_l2(h.compute(ffn.forward(&rc, h.input(x, 48, 20, 1))), io("io.ffn")), 1e-4);
    }
}

// The double-stream layer's outputs (image, then text tokens) with optional changes to its weights.
struct DoubleRun {
    std::vector<float> img, txt;
};

// Runs the layer once on the stored inputs. with_refs is "ref" for the inputs with reference
// tokens, and other values choose those without. The optional change edits the loaded weights
// before the graph is computed; as each call loads them afresh, a change does not reach the next
// run.
DoubleRun run_double(const std::string& with_refs, const AttentionPath& path,
                     const std::function<void(std::map<std::string, ggml_tensor*>&)>& change = nullptr) {
    Fixtures& f = Fixtures::get();
    const bool refs = with_refs == "ref";
    const std::string img_name = refs ? "io.img_ref" : "io.img";
    const std::vector<float> img = io(img_name), txt = io("io.txt");
    const int64_t I = (int64_t)img.size() / 48, T = 5;
    const std::vector<float> pe = table_of(refs ? "io.ids_double_ref" : "io.ids_double");
    // The joint table lists the 5 text tokens first. The image self-attention sees image tokens
    // alone, so its table starts after 5 x 24 = 120 floats; passing the joint table there would
    // give image tokens the positions of text.
    const std::vector<float> pe_img(pe.begin() + T * 24, pe.end());
    test::GraphHarness h;
    tavrin::boogu::BooguImageDoubleStreamBlock block(48, 4, 2, 80, 1e-5f);
    test::LoadedBlock loaded(block, f.catalog, "double", h.backend(), f.weights.get());
    EXPECT_TRUE(loaded.ok);
    if (change) {
        // Has to come after loading, which fills the tensors, and before compute, which reads
        // them.
        change(loaded.tensors);
    }
    GGMLRunnerContext rc = test::block_context(h);
    rc.flash_attn_enabled = path.flash;
    rc.cpu_gemm = path.own;
    auto [oi, ot] = block.forward(&rc, h.input(img, 48, I, 1), h.input(txt, 48, T, 1), h.input(pe, 2, 2, 6, T + I),
                                  h.input(pe_img, 2, 2, 6, I), h.input(io("io.temb"), 48, 1));
    // The outputs are joined image first, the reverse of the rotary table's order, so the split
    // after I * 48 values yields the image part and then the text part.
    const std::vector<float> both = h.compute(ggml_concat(h.ctx(), oi, ot, 1));
    return {std::vector<float>(both.begin(), both.begin() + I * 48),
            std::vector<float>(both.begin() + I * 48, both.end())};
}

// Both streams are checked because each has its own norms and output projection: an error in the
// text half need not show in the image output of a single layer.
TEST(BooguBlocks, DoubleStreamMatchesTheModule) {
    for (const AttentionPath& path : kPaths) {
        for (const std::string refs : {"", "ref"}) {
            SCOPED_TRACE(std::string(path.what) + (refs.empty() ? "" : ", with reference tokens"));
            const DoubleRun r = run_double(refs, path);
            EXPECT_LE(relative_l2(r.img, io(refs.empty() ? "io.double_img" : "io.double_ref_img")), 1e-4);
            EXPECT_LE(relative_l2(r.txt, io(refs.empty() ? "io.double_txt" : "io.double_ref_txt")), 1e-4);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Invariants

void set_rows(ggml_tensor* t, int64_t first, int64_t count, float value) {
    std::vector<float> v((size_t)ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    for (int64_t r = first; r < first + count; ++r) {
        for (int64_t i = 0; i < t->ne[0]; ++i) {
            v[(size_t)(r * t->ne[0] + i)] = value;
        }
    }
    test::set_tensor_values(t, v);
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Different sizes count as infinitely far apart, so a truncated output cannot pass for an
    // equal one.
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, (double)std::fabs(a[i] - b[i]));
    }
    return worst;
}

// With weight and bias at zero the gates are zero, and each residual branch adds exactly nothing.
// That is why the difference is compared with 0.0 and not with a tolerance: a path around a gate
// would show at once.
TEST(BooguBlocks, ZeroModulationIsTheIdentity) {
    Fixtures& f = Fixtures::get();
    const std::vector<float> x = io("io.x");
    {
        test::GraphHarness h;
        tavrin::boogu::BooguImageTransformerBlock block(48, 4, 2, 80, true, 1e-5f);
        test::LoadedBlock loaded(block, f.catalog, "single_mod", h.backend(), f.weights.get());
        for (const char* w : {"single_mod.norm1.linear.weight", "single_mod.norm1.linear.bias"}) {
            set_rows(loaded.tensors.at(w), 0, ggml_nrows(loaded.tensors.at(w)), 0.0f);
        }
        GGMLRunnerContext rc = test::block_context(h);
        const std::vector<float> out =
            h.compute(block.forward(&rc, h.input(x, 48, 20, 1), h.input(table_of("io.ids"), 2, 2, 6, 20),
                                    h.input(io("io.temb"), 48, 1), nullptr));
        EXPECT_EQ(max_diff(out, x), 0.0);
    }
    const DoubleRun r = run_double("", kPaths[0], [](auto& tensors) {
        // All five modulated norms of the layer have to be cleared. Leaving one out would keep its
        // gate open and change the image or the text stream.
        for (const char* n : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
            for (const char* p : {".linear.weight", ".linear.bias"}) {
                ggml_tensor* t = tensors.at(std::string("double.") + n + p);
                set_rows(t, 0, ggml_nrows(t), 0.0f);
            }
        }
    });
    EXPECT_EQ(max_diff(r.img, io("io.img")), 0.0);
    EXPECT_EQ(max_diff(r.txt, io("io.txt")), 0.0);
}

// Changes one modulation chunk at a time and compares the result with an untouched run. The text
// output has to stay bit for bit the same, since this norm acts on the image stream after the
// joint attention.
TEST(BooguBlocks, DoubleStreamReadsOnlyItsChunks) {
    const DoubleRun base = run_double("", kPaths[0]);
    // img_norm2's linear gives b0 .. b3 in rows of 48: b1 shifts the image feed-forward input, b2 and
    // b3 are computed and left unused.
    const struct {
        const char* what;
        int64_t chunk;
        bool changes_img;
    } rows[] = {{"b1", 1, true}, {"b2", 2, false}, {"b3", 3, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const DoubleRun r = run_double("", kPaths[0], [&](auto& tensors) {
            // Chunk c covers rows c * 48 to c * 48 + 47 of the weight; for b1 these are rows 48 to
            // 95.
            set_rows(tensors.at("double.img_norm2.linear.weight"), row.chunk * 48, 48, 0.3f);
            ggml_tensor* bias = tensors.at("double.img_norm2.linear.bias");
            std::vector<float> v((size_t)ggml_nelements(bias));
            ggml_backend_tensor_get(bias, v.data(), 0, v.size() * sizeof(float));
            // The bias has the four chunks side by side in one row, so set_rows cannot pick one of
            // them and the 48 values are shifted by hand.
            for (int64_t i = 0; i < 48; ++i) {
                v[(size_t)(row.chunk * 48 + i)] += 1.0f;
            }
            test::set_tensor_values(bias, v);
        });
        EXPECT_EQ(max_diff(r.img, base.img) > 1e-3, row.changes_img);
        EXPECT_EQ(max_diff(r.txt, base.txt), 0.0);
    }
    // Exchanging the per-stream output projections changes both streams.
    const DoubleRun swapped = run_double("", kPaths[0], [](auto& tensors) {
        ggml_tensor* a = tensors.at("double.img_instruct_attn.processor.img_out.weight");
        ggml_tensor* b = tensors.at("double.img_instruct_attn.processor.instruct_out.weight");
        // Both matrices are 48 x 48, so one size serves for both. They are read completely before
        // either is written; otherwise the second would get back its own values.
        std::vector<float> va((size_t)ggml_nelements(a)), vb(va.size());
        ggml_backend_tensor_get(a, va.data(), 0, va.size() * sizeof(float));
        ggml_backend_tensor_get(b, vb.data(), 0, vb.size() * sizeof(float));
        test::set_tensor_values(a, vb);
        test::set_tensor_values(b, va);
    });
    EXPECT_GT(max_diff(swapped.img, base.img), 1e-3);
    EXPECT_GT(max_diff(swapped.txt, base.txt), 1e-3);
}

// 28 query heads over 7 key/value heads of 6: with keys of zero and values that are the key/value
// head's number + 1 on every token, query head i returns i / 4 + 1 whatever it attends to.
TEST(BooguBlocks, QueryHeadsShareKeyValueHeadsInGroups) {
    // The width is 28 x 6 = 168 and 28 / 7 = 4 neighbouring query heads share a key/value head.
    // Query head 5, for example, reads key/value head 1 and must return 2. A layout that repeated
    // the heads in turn, 0 to 6 and again, would make it return 6.
    const int64_t hd = 6, heads = 28, kv = 7, dim = heads * hd, L = 5;
    for (const AttentionPath& path : kPaths) {
        SCOPED_TRACE(path.what);
        test::GraphHarness h;
        tavrin::boogu::Attention attn(dim, hd, heads, kv, 1e-5f);
        test::LoadedBlock loaded(attn, TensorStorageMap(), "a", h.backend());
        ASSERT_TRUE(loaded.ok);
        for (auto& [name, t] : loaded.tensors) {
            // Weights not named below stay at zero, and to_k is one of them: zero keys give equal
            // scores for all tokens. The mean of a value that is the same on each token is that
            // value, so the result does not depend on the scores.
            std::vector<float> v((size_t)ggml_nelements(t), 0.0f);
            if (name == "a.norm_q.weight" || name == "a.norm_k.weight") {
                std::fill(v.begin(), v.end(), 1.0f);
            } else if (name == "a.to_q.weight") {
                for (size_t i = 0; i < v.size(); ++i) {
                    // The queries vary so that the test does not rest on them being zero as well.
                    v[i] = std::sin(0.37f * (float)i);
                }
            } else if (name == "a.to_v.weight") {  // [dim, kv hd]: output channel o sums the input
                for (int64_t o = 0; o < kv * hd; ++o) {
                    for (int64_t i = 0; i < dim; ++i) {
                        // The input is all ones, so a row of dim entries of (n + 1) / dim adds up
                        // to n + 1 for key/value head n, in each of its 6 channels.
                        v[(size_t)(o * dim + i)] = (float)(o / hd + 1) / (float)dim;
                    }
                }
            } else if (name == "a.to_out.0.weight") {  // the identity
                for (int64_t o = 0; o < dim; ++o) {
                    // The identity passes the heads through unmixed, so channel q * hd + c of the
                    // output still belongs to query head q.
                    v[(size_t)(o * dim + o)] = 1.0f;
                }
            }
            test::set_tensor_values(t, v);
        }
        GGMLRunnerContext rc = test::block_context(h);
        rc.flash_attn_enabled = path.flash;
        rc.cpu_gemm = path.own;
        // The tokens share one position, and axes of 2, 2 and 2 fill the 6-wide head with 3
        // frequencies.
        const tavrin::rope::Ids ids((size_t)L, std::vector<float>{1.0f, 2.0f, 3.0f});
        const std::vector<float> pe = tavrin::rope::embed_nd(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {2, 2, 2}, 0);
        ggml_tensor* x = h.input(std::vector<float>((size_t)(dim * L), 1.0f), dim, L, 1);
        const std::vector<float> out = h.compute(attn.forward(&rc, x, x, h.input(pe, 2, 2, 3, L), nullptr));
        ASSERT_EQ(out.size(), (size_t)(dim * L));
        for (int64_t t = 0; t < L; ++t) {
            for (int64_t q = 0; q < heads; ++q) {
                for (int64_t c = 0; c < hd; ++c) {
                    // The integer division q / 4 is the number of the key/value head that query
                    // head q reads, so heads 0 to 3 return 1 and heads 24 to 27 return 7.
                    ASSERT_NEAR(out[(size_t)(t * dim + q * hd + c)], (float)(q / (heads / kv) + 1), 1e-4)
                        << "token " << t << " head " << q;
                }
            }
        }
        // The CPU backend never switches a product to full precision.
        std::vector<GGMLBlock*> all;
        // Collects the nested blocks as well, so the linear layers inside the attention are
        // reached without naming them.
        attn.get_all_blocks(all);
        for (GGMLBlock* b : all) {
            if (auto* l = dynamic_cast<Linear*>(b)) {
                EXPECT_FALSE(l->force_prec_f32);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Network and runner

// The position ids and tables of the runner at the published sizes, worked by hand.
TEST(BooguRunner, PositionIdsOfThePublishedSizes) {
    // A 128 x 128 latent (64 x 64 patches) and 100 text tokens.
    tavrin::rope::Positions pos;
    // Text token k sits at (k, k, k). Image tokens share one first index, the next free one, and
    // count rows and columns from 0, with columns running fastest: token 100 + 64 + 5 is row 1,
    // column 5. The single region records where the image tokens begin and how many there are.
    tavrin::rope::Ids ids = tavrin::boogu::boogu_position_ids(100, {{64, 64}}, &pos);
    ASSERT_EQ(ids.size(), 4196u);
    EXPECT_EQ(ids[0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[99], (std::vector<float>{99, 99, 99}));
    EXPECT_EQ(ids[100], (std::vector<float>{100, 0, 0}));
    EXPECT_EQ(ids[100 + 64 + 5], (std::vector<float>{100, 1, 5}));
    EXPECT_EQ(ids[4195], (std::vector<float>{100, 63, 63}));
    ASSERT_EQ(pos.regions.size(), 1u);
    EXPECT_EQ(pos.regions[0].begin, 100u);
    EXPECT_EQ(pos.regions[0].count, 4096u);
    const std::vector<float> pe = tavrin::rope::embed_nd(ids, 1, {10000, 10000, 10000}, {40, 40, 40}, 0);
    EXPECT_EQ(pe.size(), (size_t)4196 * 60 * 4);  // [2, 2, 60, 4196]

    // One 64 x 64 reference: 1024 tokens at (100, i, j), the noise image at index 132, S = 5220.
    ids = tavrin::boogu::boogu_position_ids(100, {{32, 32}, {64, 64}}, nullptr);
    ASSERT_EQ(ids.size(), 5220u);
    EXPECT_EQ(ids[100 + 1023], (std::vector<float>{100, 31, 31}));
    EXPECT_EQ(ids[100 + 1024], (std::vector<float>{132, 0, 0}));
    // A 32-wide, 48-high reference (24 rows of 16) moves the index by 24; a 33 x 33 one is 17 x 17
    // patches, its ids reaching row and column 16.
    ids = tavrin::boogu::boogu_position_ids(10, {{24, 16}, {17, 17}, {4, 4}}, &pos);
    EXPECT_EQ(ids[10 + 384], (std::vector<float>{34, 0, 0}));
    EXPECT_EQ(ids[10 + 384 + 288], (std::vector<float>{34, 16, 16}));
    EXPECT_EQ(ids.back(), (std::vector<float>{51, 3, 3}));
}

// Inputs and expected outputs of the tiny network, opened on first use and shared by the tests
// below.
struct NetFixtures {
    FixtureFile io{"model/diffusion/boogu_net.io.safetensors"};
    static const NetFixtures& get() {
        static const NetFixtures f;
        return f;
    }
};

// The runner of the tiny network written in `dtype`, detected from the single file's names.
struct NetRunner {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::boogu::BooguImageRunner> runner;

    explicit NetRunner(const char* dtype) {
        const std::string file = dir.path("boogu_net.safetensors");
        nlohmann::json m = test::read_manifest(test::diffusion_fixture("boogu_net.manifest.json.gz"));
        for (auto& e : m.at("tensors")) {
            // The data type is rewritten for every tensor before the file is made, so one manifest
            // serves both the F32 and the F16 run.
            e["dtype"] = dtype;
        }
        test::write_manifest_file(m, file);
        EXPECT_TRUE(weights.add_source(file, ""));
        // The names are converted before the runner is built, since the runner takes its sizes
        // from the catalog it is handed.
        weights.convert(VERSION_BOOGU_IMAGE);
        runner = std::make_unique<tavrin::boogu::BooguImageRunner>(
            test::cpu_backend(), weights.catalog(), "model.diffusion_model", VERSION_BOOGU_IMAGE, weights.manager);
        EXPECT_TRUE(runner->init_ok()) << runner->init_error();
        // A runner that refused its catalog is not filled. The expectation above does not stop the
        // constructor, so tests check init_ok again before they use the runner.
        if (runner->init_ok()) {
            weights.fill(*runner, "model.diffusion_model", test::cpu_backend());
        }
    }
};

tavrin::Tensor<float> net_input(const std::string& name) {
    return test::host_tensor(NetFixtures::get().io.get(name));
}

// One runner computes the cases in turn with zero, one, two and six references, so it also has to
// cope with a graph whose inputs change from call to call.
TEST(BooguNetwork, MatchesTheComposedTorchModule) {
    const tavrin::Tensor<float> x = net_input("x"), t = net_input("t"), caption = net_input("caption");
    std::vector<tavrin::Tensor<float>> small;
    for (int k = 0; k < 6; ++k) {
        small.push_back(net_input("small" + std::to_string(k)));
    }
    const struct Case {
        const char* out;
        std::vector<tavrin::Tensor<float>> refs;
    } cases[] = {
        {"out0", {}},
        {"out1", {net_input("ref_a")}},
        {"out2", {net_input("ref_a"), net_input("ref_b")}},
        {"out6", small},  // the fifth and sixth share row 4 of the index embedding
    };
    for (const char* dtype : {"F32", "F16"}) {
        NetRunner r(dtype);
        ASSERT_TRUE(r.runner->init_ok());
        EXPECT_EQ(r.runner->params.num_layers, 2);
        EXPECT_EQ(r.runner->params.num_double_stream_layers, 1);
        EXPECT_EQ(r.runner->params.in_channels, 4);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dtype) + ", " + c.out);
            const tavrin::Tensor<float> out = r.runner->compute(2, x, t, caption, c.refs);
            ASSERT_EQ(out.shape(), x.shape());  // 9 x 7, padded to 10 x 8 and cropped back
            // The root of the normalised squared error is a relative distance, like the one used
            // for the blocks. F16 weights are rounded, hence their tenfold wider limit.
            const double rel = std::sqrt(test::nmse(out.values(), NetFixtures::get().io.get(c.out).values));
            EXPECT_LE(rel, std::string(dtype) == "F32" ? 1e-3 : 1e-2);
        }
    }
}

// Covers the call through the engine's parameter struct, the recovery after a refused timestep and
// the names of the points where the graph may be cut.
TEST(BooguRunner, EngineParamsAndGraphCuts) {
    NetRunner r("F32");
    ASSERT_TRUE(r.runner->init_ok());
    const tavrin::Tensor<float> x = net_input("x"), t = net_input("t"), caption = net_input("caption");
    const std::vector<tavrin::Tensor<float>> refs = {net_input("ref_a")};
    DiffusionParams p;
    // The struct holds pointers, so the tensors and the list of references have to stay alive for
    // as long as it is used.
    p.x = &x;
    p.timesteps = &t;
    p.context = &caption;
    p.ref_latents = &refs;
    // Without ref_latents_enabled the list is ignored.
    const tavrin::Tensor<float> ignored = r.runner->compute(2, p);
    EXPECT_LE(std::sqrt(test::nmse(ignored.values(), NetFixtures::get().io.get("out0").values)), 1e-3);
    // The 9 x 7 latent is padded to 10 x 8, which makes 5 x 4 = 20 patches behind the 7 text
    // tokens. The 8 x 8 reference below adds 4 x 4 = 16 tokens between them.
    EXPECT_EQ(r.runner->ids().size(), 7u + 20u);
    p.ref_latents_enabled = true;
    const tavrin::Tensor<float> with = r.runner->compute(2, p);
    EXPECT_LE(std::sqrt(test::nmse(with.values(), NetFixtures::get().io.get("out1").values)), 1e-3);
    EXPECT_EQ(r.runner->ids().size(), 7u + 16u + 20u);
    EXPECT_EQ(r.runner->ids()[7 + 16], (std::vector<float>{11, 0, 0}));  // 7 + max(4, 4)
    // A timestep that is not finite is refused with the family's name (it would make every output
    // value NaN); the next call works.
    for (float bad : {NAN, INFINITY}) {
        const tavrin::Tensor<float> t_bad({1}, {bad});
        // A copy, so that p keeps the good timestep for the call after the loop.
        DiffusionParams q = p;
        q.timesteps = &t_bad;
        tavrin_test::LogCapture log;
        EXPECT_TRUE(r.runner->compute(2, q).empty());
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "boogu_image: a timestep is not a finite number")) << log.dump();
    }
    EXPECT_LE(std::sqrt(test::nmse(r.runner->compute(2, p).values(), NetFixtures::get().io.get("out1").values)), 1e-3);

    // The graph-cut groups: no "boogu.ref_image_refiner." without references.
    for (bool with_refs : {false, true}) {
        SCOPED_TRACE(with_refs ? "one reference" : "no reference");
        test::GraphHarness h;
        // Builds the network directly from the detected parameters, because the marks are read
        // from the graph's tensors and nothing is computed.
        tavrin::boogu::BooguImageModel model(r.runner->params);
        std::vector<ggml_tensor*> ref_inputs;
        if (with_refs) {
            ref_inputs.push_back(h.input(refs[0].values(), 8, 8, 4, 1));
        }
        const int64_t S = 7 + (with_refs ? 16 : 0) + 20;
        // Zeros will do as a rotary table: the graph is built but not run, so the shape [2, 2, 6,
        // S] alone has to be right.
        std::vector<float> table((size_t)S * 6 * 4, 0.0f);
        ggml_init_params ip = {ggml_tensor_overhead() * 1024, nullptr, true};
        ggml_context_ptr shapes(ggml_init(ip));
        ASSERT_TRUE(model.init(shapes.get(), r.weights.catalog(), "model.diffusion_model"));
        GGMLRunnerContext rc = test::block_context(h);
        model.forward(&rc, h.input(x.values(), 9, 7, 4, 1), h.input(t.values(), 1), h.input(caption.values(), 40, 7, 1),
                      h.input(table, 2, 2, 6, S), ref_inputs);
        namespace cut = tavrin::ggml_graph_cut;
        std::set<std::string> marked;
        // The marks are found by walking the tensors of the harness context, in which forward
        // creates its nodes. Collecting them in a set counts a repeated name once.
        for (ggml_tensor* t = ggml_get_first_tensor(h.ctx()); t != nullptr; t = ggml_get_next_tensor(h.ctx(), t)) {
            if (cut::is_graph_cut_tensor(t)) {
                marked.insert(ggml_get_name(t));
            }
        }
        EXPECT_EQ(marked.count(cut::make_graph_cut_name("boogu.ref_image_refiner.0", "ref_img")), with_refs ? 1u : 0u);
        const std::pair<const char*, const char*> always[] = {{"boogu.context_refiner.0", "txt"},
                                                              {"boogu.noise_refiner.0", "img"},
                                                              {"boogu.double_stream_layers.0", "img"},
                                                              {"boogu.double_stream_layers.0", "txt"},
                                                              {"boogu.single_stream_layers.1", "hidden_states"}};
        for (const auto& [group, name] : always) {
            EXPECT_EQ(marked.count(cut::make_graph_cut_name(group, name)), 1u) << group << " " << name;
        }
        // The six are the context refiner, the noise refiner, image and text of the double-stream
        // layer, and single-stream layers 0 and 1. A reference adds its refiner as the seventh.
        EXPECT_EQ(marked.size(), with_refs ? 7u : 6u);  // two single-stream layers
    }
}

using test::LayerSplit;

// Runs the network split between the CPU and another device against the same stored output as the
// one-reference case above, so the split must not change the result beyond the same 1e-3.
INSTANTIATE_TEST_SUITE_P(Boogu, LayerSplit,
                         testing::Values(test::LayerSplitCase{
                             "F32 with a reference image",
                             [](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                                 // Shared ownership keeps the runner, its weights and its folder
                                 // alive inside the returned function, and it lets that function
                                 // be copied, which std::function requires.
                                 const auto r = std::make_shared<NetRunner>("F32");
                                 if (!r->runner->init_ok()) {
                                     // An empty function tells the caller that there is nothing to
                                     // run.
                                     return {};
                                 }
                                 split_from_cpu_onto(*r->runner, "model.diffusion_model", device);
                                 return [r] {
                                     return r->runner->compute(2, net_input("x"), net_input("t"), net_input("caption"),
                                                               {net_input("ref_a")});
                                 };
                             },
                             "model/diffusion/boogu_net.io.safetensors", "out1", 1e-3, true, net_input("x").shape(),
                             false}));

// Wrapping along x must use each region's own width: 3 columns for the reference and 5 for the
// noise image. A period common to both would leave a seam in at least one of them.
TEST(BooguRunner, CircularXWrapsEachRegionOverItsOwnColumns) {
    NetRunner r("F32");
    ASSERT_TRUE(r.runner->init_ok());
    const tavrin::Tensor<float> x = net_input("x"), t = net_input("t"), caption = net_input("caption");
    const std::vector<tavrin::Tensor<float>> refs = {net_input("ref_b")};  // 5 rows of 3 patches
    // The table is made during compute, so a call has to succeed before pe() is read, once with
    // wrapping off and once with it on. The result is copied before the second call replaces it.
    ASSERT_FALSE(r.runner->compute(1, x, t, caption, refs).empty());
    const std::vector<float> plain = r.runner->pe();
    r.runner->set_circular_axes(true, false);
    ASSERT_FALSE(r.runner->compute(1, x, t, caption, refs).empty());
    const std::vector<float> wrapped = r.runner->pe();
    r.runner->set_circular_axes(false, false);
    ASSERT_EQ(plain.size(), wrapped.size());
    const size_t per_token = 6 * 4;  // 6 frequencies of (cos, -sin, sin, cos): axes of 4, 4 and 4
    // Text rows unchanged.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 7 * per_token, wrapped.begin()));
    // Column 1 of each region: every axis-2 angle is a whole number of turns over the region's columns.
    auto angle = [&](size_t token, size_t f) {
        // Value 0 of a frequency is the cosine and value 2 the sine, so atan2 gives the angle up
        // to whole turns.
        return std::atan2(wrapped[token * per_token + f * 4 + 2], wrapped[token * per_token + f * 4]);
    };
    // Tokens are given as text + offset + column 1. The reference starts at 7 and has 5 x 3 = 15
    // tokens, so the noise image starts at 22. Column 1 holds the step between neighbours; in
    // column 0 the angle would be zero with or without wrapping.
    for (const auto& [first, cols] :
         {std::pair<size_t, double>{7 + 1, 3.0}, std::pair<size_t, double>{7 + 15 + 1, 5.0}}) {
        // Axes of 4 give two frequencies each, so numbers 4 and 5 belong to the column axis. With
        // 3 columns an angle of a third of a turn gives 1 after multiplying by 3. Whole turns lost
        // by atan2 do no harm, as they too are multiplied by a whole number.
        for (size_t f = 4; f < 6; ++f) {
            const double turns = angle(first, f) * cols / (2 * M_PI);
            EXPECT_NEAR(turns, std::round(turns), 1e-4) << "token " << first << ", frequency " << f;
        }
        // Axis 0 and axis 1 keep their values.
        for (size_t v = 0; v < 4 * 4; ++v) {
            EXPECT_EQ(wrapped[first * per_token + v], plain[first * per_token + v]);
        }
    }
}

// Bad inputs have to end in an empty result and a logged reason, not in an abort, and the runner
// has to remain usable.
TEST(BooguRunner, RefusesInputsWithAMessage) {
    NetRunner r("F32");
    ASSERT_TRUE(r.runner->init_ok());
    // The shapes differ from the accepted ones in one dimension each, so a refusal can be put down
    // to that dimension. The default-made tensor stands for a context that is present but empty.
    const tavrin::Tensor<float> x({9, 7, 4, 1}), x3({9, 7, 3, 1}), x2({9, 7, 4, 2}), t({1}, {0.5f}),
        caption({40, 7, 1}), wide({41, 7, 1}), ref({8, 8, 4, 1}), ref5({8, 8, 5, 1}), none;
    const std::vector<tavrin::Tensor<float>> no_refs, good_refs = {ref}, bad_refs = {ref, ref5};
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* context;
        const std::vector<tavrin::Tensor<float>>* refs;
        const char* message;
    } rows[] = {
        {"no latent", nullptr, &caption, &no_refs, "boogu_image: a latent and a timestep are required"},
        {"no context", &x, nullptr, &no_refs, "boogu_image: text features are required"},
        {"an empty context", &x, &none, &no_refs, "boogu_image: text features are required"},
        {"a context 41 wide", &x, &wide, &no_refs, "are 41 wide, the network takes 40"},
        {"a latent of 3 channels", &x3, &caption, &no_refs, "has 3 channels, the network takes 4"},
        {"a batch of 2", &x2, &caption, &no_refs, "is not one latent (batch 1)"},
        {"a reference of 5 channels", &x, &caption, &bad_refs,
         "the reference latent 1 [8, 8, 5, 1] has 5 channels, the network takes 4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tavrin_test::LogCapture log;
        DiffusionParams p;
        p.x = row.x;
        p.timesteps = &t;
        p.context = row.context;
        p.ref_latents = row.refs;
        p.ref_latents_enabled = true;
        EXPECT_TRUE(r.runner->compute(1, p).empty());
        // Matches a fragment, because some of the messages also contain the shape in front of the
        // expected words.
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, row.message)) << log.dump();
    }
    // Still usable afterwards.
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &caption;
    p.ref_latents = &good_refs;
    p.ref_latents_enabled = true;
    EXPECT_EQ(r.runner->compute(1, p).shape(), x.shape());
    // A refused checkpoint gives a runner that refuses every call.
    tavrin_test::LogCapture log;
    // A head width of 10 does not split into three axes, so the probe refuses the catalog. The
    // constructor keeps the message for init_error instead of throwing.
    tavrin::boogu::BooguImageRunner refused(
        test::cpu_backend(), catalog_of({record("single_stream_layers.0.attn.norm_q.weight", {10})}, kPrefix),
        "model.diffusion_model", VERSION_BOOGU_IMAGE);
    EXPECT_FALSE(refused.init_ok());
    // Searching backwards from position 0 can match nowhere but at the start, so this checks that
    // the message begins with the family and the weight.
    EXPECT_EQ(refused.init_error().rfind("Boogu Image: the weight model.diffusion_model.single_stream_layers.0", 0), 0u)
        << refused.init_error();
    // The parameters are those the working runner has just accepted, so the empty result comes
    // from the failed start and not from the inputs.
    EXPECT_TRUE(refused.compute(1, p).empty());
}

}  // namespace
