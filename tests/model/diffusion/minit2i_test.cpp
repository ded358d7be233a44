// MiniT2I: the configuration detection on catalogs of names and shapes (hostile ones included); the
// position tables against closed forms (square and non-square grids, circular axes); the position
// cache's reuse and rebuilds; one denoising call of a tiny network read through the model loader in
// F32 and F16 on square and non-square images with masks of ones, mixed and zeros, against the
// fixture script's torch module (written from the network's description: no implementation is
// published); records and requests refused with a message. References:
// tools/fixtures/make_minit2i_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/minit2i.h"
#include "model/diffusion/network_weights.h"

namespace {

using tavrin::minit2i::MiniT2IConfig;
using test::FixtureFile;
using test::host_tensor;

// Prefix shared by the catalogs, the runners and the written file. The probe reads only keys below
// it, so a catalog and a runner given different prefixes would yield the defaults.
const std::string kPrefix = "model.diffusion_model.model.net";

using test::catalog_of;
using test::FamilyProbeSizes;
using test::record;
using test::relative_l2;

// A valid base that the refusal tests change. Its sizes agree with each other: 2 heads of 64 make
// the width 128, the text width equals the image width, and 64 splits into four rotary quarters.
// The channel count keeps its default of 3. The torch fixture has the same sizes, which
// MatchesTheTorchModule checks after detection.
MiniT2IConfig tiny_config() {
    MiniT2IConfig c;
    c.patch = 4;
    c.context_in_dim = 32;
    c.hidden_size = c.txt_hidden_size = 128;
    c.cond_dim = 64;
    c.double_blocks = 2;
    c.txt_blocks = 1;
    c.heads = 2;
    c.head_dim = 64;
    c.bottleneck_dim = 16;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<test::ProbedSizes> probed_records() {
    // Each row holds a title, the stored records and the expected sizes in the order of the labels
    // in kSizes. Heads come from the qkv rows: 3072 / 192 = 16 heads of 64. Width 1248 is a case
    // of its own, since 3744 / 192 = 19.5 is not whole. Block counts are the highest index plus
    // one, so index 4 gives 5. The final layer gives channels as its rows over the patch area:
    // 1024 / (16 * 16) = 4, which a later patch kernel replaces with 3. With the kernel first, 256
    // / (8 * 8) = 4 stands, so record order matters.
    return {
        {"no weights: the defaults", {}, {768, 12, 64, 17, 2, 16, 3}},
        {"1248 wide: 24 heads of 52",
         {record("double_blocks.0.img_qkv.weight", {1248, 3744})},
         {1248, 24, 52, 1, 2, 16, 3}},
        {"1248 wide without double blocks stored: 23 of them",
         {record("img_embedder.proj2.weight", {1, 1, 128, 1248})},
         {1248, 12, 64, 23, 2, 16, 3}},
        {"768 wide: 12 heads of 64",
         {record("double_blocks.0.img_qkv.weight", {768, 2304})},
         {768, 12, 64, 1, 2, 16, 3}},
        {"another width: rows / 192 heads of 64",
         {record("double_blocks.0.img_qkv.weight", {1024, 3072})},
         {1024, 16, 64, 1, 2, 16, 3}},
        {"a 3-D qkv sets nothing but counts",
         {record("double_blocks.0.img_qkv.weight", {1024, 3072, 1}), record("double_blocks.4.img_norm1.weight", {8})},
         {768, 12, 64, 5, 2, 16, 3}},
        {"final layer before the patch kernel: channels from patch 16, then overwritten",
         {record("final_layer.linear.weight", {768, 16 * 16 * 4}), record("img_embedder.proj1.weight", {8, 8, 3, 64})},
         {768, 12, 64, 17, 2, 8, 3}},
        {"patch kernel before the final layer",
         {record("img_embedder.proj1.weight", {8, 8, 3, 64}), record("final_layer.linear.weight", {768, 8 * 8 * 4})},
         {768, 12, 64, 17, 2, 8, 4}},
        {"text blocks counted", {record("txt_preamble_blocks.5.qkv.weight", {768, 2304})}, {768, 12, 64, 17, 6, 16, 3}},
        {"keys of another prefix are not read",
         {record("!other.double_blocks.40.img_qkv.weight", {1248, 3744})},
         {768, 12, 64, 17, 2, 16, 3}},
    };
}

// The labels, the vector returned by the lambda and the expected numbers in probed_records are
// matched by position, so a new size has to be added at the same place in all three.
const test::FamilySizes kSizes{kPrefix,
                               {"hidden", "heads", "head_dim", "double_blocks", "txt_blocks", "patch", "in_channels"},
                               {},
                               [](const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
                                   const auto c = tavrin::minit2i::probe_minit2i_config(catalog, prefix, error);
                                   return std::vector<int64_t>{c.hidden_size, c.heads, c.head_dim,   c.double_blocks,
                                                               c.txt_blocks,  c.patch, c.in_channels};
                               }};
// Each row becomes a separate parameterised test, so one wrong size does not hide the rows after
// it.
INSTANTIATE_TEST_SUITE_P(MiniT2I, FamilyProbeSizes, testing::ValuesIn(test::probed_sizes(kSizes, probed_records())));

// The text, pooled and bottleneck widths, and the SwiGLU widths of the published sizes.
TEST(MiniT2IDetect, TextWidthsAndSwiGLU) {
    // Shapes are written input width first: the text embedder of {4096, 768} takes 4096 values per
    // token and gives 768. The bottleneck is the third dimension of the 1 x 1 kernel, its input
    // channels.
    const MiniT2IConfig t = tavrin::minit2i::probe_minit2i_config(
        catalog_of({record("txt_embedder.weight", {4096, 768}), record("pooled_embedder.weight", {4096, 256}),
                    record("img_embedder.proj2.weight", {1, 1, 96, 768})},
                   kPrefix),
        kPrefix);
    EXPECT_EQ(t.context_in_dim, 4096);
    EXPECT_EQ(t.txt_hidden_size, 768);
    EXPECT_EQ(t.cond_dim, 256);
    EXPECT_EQ(t.bottleneck_dim, 96);
    // The SwiGLU widths: t = d * 2.6667 (single precision, cut), rounded up to a multiple of 8.
    EXPECT_EQ(tavrin::minit2i::swiglu_width(768, 2.6667f), 2048);
    // 1248 * 2.6667 = 3328.04 is cut to 3328, already a multiple of 8. Rounding up before the cut
    // would give 3329 and then 3336.
    EXPECT_EQ(tavrin::minit2i::swiglu_width(1248, 2.6667f), 3328);
    // 1024 * 2.6667 = 2730.70 is cut to 2730, and the next multiple of 8 is 2736. This is the case
    // where the second rounding changes the result.
    EXPECT_EQ(tavrin::minit2i::swiglu_width(1024, 2.6667f), 2736);
}

// An empty catalog is no error: it logs the default sizes. A block index is refused from 1024 on,
// so that a name in a file cannot ask for an arbitrary number of blocks.
TEST(MiniT2IDetect, LogsItsLineAndRefusesHostileIndices) {
    {
        // The capture has to exist before the probe runs, because the line is logged during the
        // call.
        tavrin_test::LogCapture log;
        tavrin::minit2i::probe_minit2i_config(TensorStorageMap(), kPrefix);
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                            "minit2i: hidden_size=768, txt_hidden_size=768, heads=12, head_dim=64, double_blocks=17, "
                            "txt_blocks=2, patch=16, in_channels=3"))
            << log.dump();
    }
    // The first index has twenty digits and does not fit in 64 bits, so it must be caught while
    // the digits are read. The second is the smallest index refused. Both give the same message.
    for (const char* name :
         {"double_blocks.99999999999999999999.img_qkv.weight", "txt_preamble_blocks.1024.qkv.weight"}) {
        SCOPED_TRACE(name);
        std::string error;
        tavrin::minit2i::probe_minit2i_config(catalog_of({record(name, {8})}, kPrefix), kPrefix, &error);
        EXPECT_NE(error.find("has a block index of 1024"), std::string::npos) << error;
        tavrin_test::LogCapture log;
        // The constructor does not throw on such a catalog. It records the failure, and init_error
        // names the offending tensor.
        tavrin::minit2i::MiniT2IRunner runner(test::cpu_backend(), catalog_of({record(name, {8})}, kPrefix), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(name), std::string::npos) << runner.init_error();
    }
}

TEST(MiniT2IRunner, RefusesRecordsItCannotBuild) {
    // Applies one change to a fresh copy of the valid base, so a row cannot inherit the change of
    // the row before it.
    auto with = [](auto change) {
        MiniT2IConfig c = tiny_config();
        change(c);
        return c;
    };
    // Each fragment names the offending value, which ties the refusal to the intended rule and not
    // just to some failure.
    const struct {
        MiniT2IConfig config;
        const char* fragment;
    } rows[] = {
        {with([](MiniT2IConfig& c) { c.txt_hidden_size = 64; }), "the text width 64 differs from the image width 128"},
        {with([](MiniT2IConfig& c) {
             // All three sizes change together so that 4 * 30 = 120 still matches the width. Only
             // the rotary rule is left to refuse, since 30 is not a multiple of 4.
             c.heads = 4;
             c.head_dim = 30;
             c.hidden_size = c.txt_hidden_size = 120;
         }),
         "heads of 30 do not split into the four rotary quarters"},
        {with([](MiniT2IConfig& c) { c.heads = 3; }), "3 heads of 64 do not make the qkv width 128"},
        {with([](MiniT2IConfig& c) { c.patch = 0; }), "patch 0"},
        {with([](MiniT2IConfig& c) { c.bottleneck_dim = 0; }), "bottleneck 0"},
        {with([](MiniT2IConfig& c) { c.double_blocks = 1024; }), "block counts 1024"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        tavrin_test::LogCapture log;
        // The configuration is passed in, so the empty catalog is not probed for sizes and the
        // row's values reach the checks unchanged.
        tavrin::minit2i::MiniT2IRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, r.config);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        // These inputs fit the unchanged tiny network: 16 x 16 pixels with 3 channels, and five
        // text tokens of width 32 with one mask value each.
        const tavrin::Tensor<float> x({16, 16, 3, 1}), t({1}, {500.0f}), ctx({32, 5}), mask({5});
        // The record and the parameters hold pointers to the tensors, so the tensors must outlive
        // the call to compute.
        MiniT2IExtra extra;
        extra.mask = &mask;
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        d.extra = extra;
        // A runner that failed to initialise still accepts the call and answers with an empty
        // tensor.
        EXPECT_TRUE(runner.compute(1, d).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Position tables

TEST(MiniT2IPositions, TablesAgainstClosedForms) {
    // D = 768 on a 4 x 4 grid: token 5 is (row 1, column 1); blocks of 192 values: sin, cos of the
    // column, sin, cos of the row, frequency j = 10000^(-j / 192).
    const std::vector<float> pos = tavrin::minit2i::build_pos_embed(4, 4, 768);
    ASSERT_EQ(pos.size(), 16u * 768u);
    // Frequency 0 is exactly 1, so position 1 gives sin(1) and cos(1). Row and column are both 1
    // here, which checks the block offsets but cannot tell the axes apart. The non-square grid
    // below does that.
    EXPECT_FLOAT_EQ(pos[5 * 768 + 0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(pos[5 * 768 + 384], std::sin(1.0f));
    EXPECT_FLOAT_EQ(pos[5 * 768 + 192], std::cos(1.0f));
    // A non-square grid of 2 rows and 3 columns: token 5 is (row 1, column 2).
    const std::vector<float> wide = tavrin::minit2i::build_pos_embed(2, 3, 8);
    ASSERT_EQ(wide.size(), 6u * 8u);
    // Width 8 leaves two frequencies per block, 1 and 10000^(-1/2) = 0.01. For column 2 the first
    // block therefore holds sin(2) and sin(0.02), and the row's blocks start at offset 4.
    for (int j = 0; j < 2; ++j) {
        const double omega = std::pow(10000.0, -j / 2.0);
        EXPECT_NEAR(wide[5 * 8 + j], std::sin(2 * omega), 1e-6);
        EXPECT_NEAR(wide[5 * 8 + 2 + j], std::cos(2 * omega), 1e-6);
        EXPECT_NEAR(wide[5 * 8 + 4 + j], std::sin(1 * omega), 1e-6);
        EXPECT_NEAR(wide[5 * 8 + 6 + j], std::cos(1 * omega), 1e-6);
    }

    // Text: one token sits at position 0 (the identity rotation); token t turns block k by
    // t * 10000^(-2k / d).
    const std::vector<float> one = tavrin::minit2i::build_txt_rope(1, 8);
    // Each block is a 2 x 2 rotation stored as cos, -sin, sin, cos. The sign of the zero does not
    // matter to this comparison, since -0.0f equals 0.
    EXPECT_EQ(one, (std::vector<float>{1, -0.0f, 0, 1, 1, -0.0f, 0, 1, 1, -0.0f, 0, 1, 1, -0.0f, 0, 1}));
    const std::vector<float> txt = tavrin::minit2i::build_txt_rope(3, 8);
    // Three tokens, four blocks per head of width 8, four matrix values per block.
    ASSERT_EQ(txt.size(), 3u * 4u * 4u);
    for (int k = 0; k < 4; ++k) {
        // For token 2 and block 1 the angle is 2 * 10000^(-0.25) = 0.2. Its matrix starts at (2 *
        // 4 + 1) * 4 = 36, with the cosine at 36 and the sine at 38.
        const double a = 2 * std::pow(10000.0, -2.0 * k / 8);
        EXPECT_NEAR(txt[(2 * 4 + k) * 4 + 0], std::cos(a), 1e-6);
        EXPECT_NEAR(txt[(2 * 4 + k) * 4 + 2], std::sin(a), 1e-6);
    }

    // Image: 3 rows of 2 columns, head width 8: blocks 0, 1 turn with the row, 2, 3 with the column,
    // frequencies 10000^(-2j / 4).
    RopeEmbedding img = tavrin::minit2i::build_img_rope(3, 2, 8);
    // Tokens run along the rows: with two columns, token 5 is row 2, column 1. The ids hold a
    // leading 0, then row and column, so axis 1 is the row and axis 2 the column.
    ASSERT_EQ(img.ids.size(), 6u);
    EXPECT_EQ(img.ids[5], (std::vector<float>{0, 2, 1}));
    ASSERT_EQ(img.values.size(), 6u * 4u * 4u);
    ASSERT_EQ(img.frequencies.size(), 4u);
    for (int j = 0; j < 2; ++j) {
        const double omega = std::pow(10000.0, -2.0 * j / 4);
        EXPECT_NEAR(img.values[(5 * 4 + j) * 4 + 2], std::sin(2 * omega), 1e-6);      // row 2
        EXPECT_NEAR(img.values[(5 * 4 + 2 + j) * 4 + 2], std::sin(1 * omega), 1e-6);  // column 1
        EXPECT_EQ(img.frequencies[(size_t)j].axis, 1u);
        EXPECT_EQ(img.frequencies[(size_t)(2 + j)].axis, 2u);
    }
    // One region covers the whole image. Its periods are the grid's own size, 3 rows and 2
    // columns, the lengths over which a circular axis has to close.
    ASSERT_EQ(img.positions.regions.size(), 1u);
    EXPECT_EQ(img.positions.regions[0].count, 6u);
    EXPECT_EQ(img.positions.regions[0].y_period, 3.0f);
    EXPECT_EQ(img.positions.regions[0].x_period, 2.0f);
}

// The cache: built once per key, the same tensors kept; another grid, text length or circular
// setting rebuilds. The joint table holds the text rows first, and circular axes change only its
// image rows.
TEST(MiniT2IPositions, CacheReuseAndRebuilds) {
    test::NetworkWeights weights;  // zeros are enough: the tables do not depend on the weights
    tavrin::minit2i::MiniT2IRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny_config(),
                                          weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    std::vector<ggml_tensor*> list;
    for (auto& [name, t] : params) {
        list.push_back(t);
    }
    // The tensors must be backed by memory before they can be cleared, so this comes before the
    // memset loop.
    ASSERT_TRUE(weights.manager->add_params(list, test::cpu_backend()));
    for (ggml_tensor* w : list) {
        ggml_backend_tensor_memset(w, 0, 0, ggml_nbytes(w));
    }
    // The masks have one value per text token, so a context of another length needs its own mask.
    const tavrin::Tensor<float> t({1}, {500.0f}), ctx5({32, 5}), ctx7({32, 7}), mask5({5}, {1, 1, 1, 1, 1}),
        mask7({7}, {1, 1, 1, 1, 1, 1, 1});
    auto call = [&](const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& ctx, const tavrin::Tensor<float>& m) {
        return runner.compute(1, x, t, ctx, m);
    };
    // Copies the values out through the backend, so a copy outlasts a rebuild of the cache. The
    // buffer is sized in floats but filled by byte count, so this fits F32 tensors only.
    auto read = [](const ggml_tensor* tensor) {
        std::vector<float> v((size_t)ggml_nelements(tensor));
        ggml_backend_tensor_get(tensor, v.data(), 0, ggml_nbytes(tensor));
        return v;
    };
    // Shapes are width, height, channels, batch. With patches of 4 the first image gives 4 x 4 =
    // 16 tokens and the second 6 x 4 = 24.
    const tavrin::Tensor<float> sq({16, 16, 3, 1}), wide({24, 16, 3, 1});
    ASSERT_FALSE(call(sq, ctx5, mask5).empty());
    EXPECT_EQ(runner.position_cache_builds(), 1);
    const ggml_tensor* joint = runner.cached_joint_pe();
    ASSERT_NE(joint, nullptr);
    // The last dimension counts tokens: five of text followed by sixteen of the image.
    EXPECT_EQ(joint->ne[3], 5 + 16);
    // Taken now because the later calls replace the cached table, and the circular case is
    // compared with these values.
    const std::vector<float> joint_plain = read(joint);
    // 64 is the head width of the tiny network. The five text tokens fill the first 5 * 32 * 4 =
    // 640 values, and the match is exact because both sides come from the same builder.
    const std::vector<float> txt = tavrin::minit2i::build_txt_rope(5, 64);
    EXPECT_EQ(std::vector<float>(joint_plain.begin(), joint_plain.begin() + (long)txt.size()), txt);
    EXPECT_EQ(read(runner.cached_pos_embed()), tavrin::minit2i::build_pos_embed(4, 4, 128));

    ASSERT_FALSE(call(sq, ctx5, mask5).empty());
    EXPECT_EQ(runner.position_cache_builds(), 1);
    // The same pointer shows that the table was kept, not rebuilt with equal values.
    EXPECT_EQ(runner.cached_joint_pe(), joint);

    ASSERT_FALSE(call(wide, ctx5, mask5).empty());  // 4 rows of 6 patches
    EXPECT_EQ(runner.position_cache_builds(), 2);
    EXPECT_EQ(runner.cached_joint_pe()->ne[3], 5 + 24);
    EXPECT_EQ(runner.cached_pos_embed()->ne[1], 24);

    // Only the text length changes here. The joint table begins with the text rows, so it has to
    // be rebuilt even for the same grid.
    ASSERT_FALSE(call(wide, ctx7, mask7).empty());
    EXPECT_EQ(runner.position_cache_builds(), 3);

    // Makes the horizontal axis circular only. The call returns to the first grid and text length,
    // so the table can be compared value by value with joint_plain and the circular setting is the
    // only difference.
    runner.set_circular_axes(true, false);
    ASSERT_FALSE(call(sq, ctx5, mask5).empty());
    EXPECT_EQ(runner.position_cache_builds(), 4);
    const std::vector<float> joint_circular = read(runner.cached_joint_pe());
    ASSERT_EQ(joint_circular.size(), joint_plain.size());
    EXPECT_EQ(std::vector<float>(joint_circular.begin(), joint_circular.begin() + (long)txt.size()), txt);
    // The text rows were just found equal, so the difference lies in the image rows.
    EXPECT_NE(joint_circular, joint_plain);  // the column frequencies snapped to whole turns over 4 columns
}

// ---------------------------------------------------------------------------------------------
// The network against the torch module

std::string write_single(const test::TempFolder& dir, const std::string& dtype) {
    nlohmann::json m = test::read_manifest(test::diffusion_fixture("minit2i.manifest.json.gz"));
    for (auto& e : m.at("tensors")) {
        // The key takes the manifest's own name and must be set first, because the next step
        // overwrites that name with the prefixed one.
        e["key"] = e.at("name");
        e["name"] = kPrefix + "." + e.at("name").get<std::string>();
        e["dtype"] = dtype;
    }
    const std::string path = dir.path("minit2i." + dtype + ".safetensors");
    test::write_manifest_file(m, path);
    return path;
}

// Members are destroyed in reverse order: the runner goes before the weights it uses, and the
// folder with the model file goes last.
struct LoadedMiniT2I {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::minit2i::MiniT2IRunner> runner;
};

// Builds the network for a dtype once and keeps it until the process ends. The entries are held by
// pointer, so a returned reference stays valid when another dtype is added. A network that failed
// to initialise is kept too, so callers check init_ok before computing.
LoadedMiniT2I& network(const std::string& dtype) {
    static std::map<std::string, std::unique_ptr<LoadedMiniT2I>> cache;
    auto& slot = cache[dtype];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedMiniT2I>();
    LoadedMiniT2I& n = *slot;
    EXPECT_TRUE(n.weights.add_source(write_single(n.dir, dtype), ""));
    // Names are converted before the runner is built, because the runner reads its sizes and
    // tensor types from the resulting catalog.
    n.weights.convert(VERSION_MINIT2I);
    // No configuration is passed: the sizes are detected from the stored records, which the test
    // then compares with those of the tiny network.
    n.runner = std::make_unique<tavrin::minit2i::MiniT2IRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                                n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    // A runner that refused its records is not filled. The caller's assertion on init_ok then ends
    // the test.
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(MiniT2INetwork, MatchesTheTorchModule) {
    FixtureFile io("model/diffusion/minit2i.io.safetensors");
    const tavrin::Tensor<float> context = host_tensor(io.get("context"));
    // Relative L2 against the torch module in float32: F32 weights 1e-3, F16 weights 1e-2 (against
    // the module on the same rounded weights).
    for (const char* dtype : {"F32", "F16"}) {
        LoadedMiniT2I& n = network(dtype);
        ASSERT_TRUE(n.runner->init_ok());
        // These checks show that detection found the tiny network's sizes and did not fall back on
        // the defaults, such as width 768 and patch 16.
        const MiniT2IConfig& cfg = n.runner->config;
        EXPECT_EQ(cfg.hidden_size, 128);
        EXPECT_EQ(cfg.heads, 2);  // 384 qkv rows / 192
        EXPECT_EQ(cfg.head_dim, 64);
        EXPECT_EQ(cfg.patch, 4);
        EXPECT_EQ(cfg.double_blocks, 2);
        EXPECT_EQ(cfg.txt_blocks, 1);
        EXPECT_EQ(cfg.context_in_dim, 32);
        EXPECT_EQ(cfg.bottleneck_dim, 16);
        const bool f16 = std::string(dtype) == "F16";
        for (const char* image : {"sq", "wide", "tall"}) {
            const tavrin::Tensor<float> x = host_tensor(io.get(std::string(image) + ":x"));
            for (const char* m : {"ones", "mixed", "zeros"}) {
                const tavrin::Tensor<float> mask = host_tensor(io.get(std::string("mask:") + m));
                const tavrin::Tensor<float> t({1}, {500.0f});
                MiniT2IExtra extra;
                extra.mask = &mask;
                DiffusionParams p;
                p.x = &x;
                p.timesteps = &t;
                p.context = &context;
                p.extra = extra;
                // Both attention paths are held to the same reference and tolerance. The runner is
                // shared between iterations, so the setting is written before every call.
                for (bool flash : {false, true}) {
                    SCOPED_TRACE(std::string(dtype) + " " + image + " " + m + (flash ? " flash" : ""));
                    n.runner->set_flash_attention_enabled(flash);
                    const tavrin::Tensor<float> out = n.runner->compute(2, p);
                    // The key joins image, mask and weight type, for example "sq:mixed:out_f16".
                    // F16 has its own reference, so the error measured is not that of rounding the
                    // weights.
                    const auto want = io.get(std::string(image) + ":" + m + (f16 ? ":out_f16" : ":out"));
                    // The shape is asserted first, since the relative error compares flat lists of
                    // values and would not notice swapped dimensions.
                    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
                    EXPECT_LE(relative_l2(out.values(), want.values), f16 ? 1e-2 : 1e-3);
                }
            }
        }
    }
    // The timestep reaches nothing: another one gives the same prediction, bit for bit.
    LoadedMiniT2I& n = network("F32");
    const tavrin::Tensor<float> x = host_tensor(io.get("sq:x")), mask = host_tensor(io.get("mask:mixed"));
    const tavrin::Tensor<float> t0({1}, {500.0f}), t1({1}, {3.0f});
    // Both calls use the same runner, thread count and attention setting, so the timestep is the
    // only input that differs.
    EXPECT_EQ(n.runner->compute(2, x, t0, context, mask).values(), n.runner->compute(2, x, t1, context, mask).values());
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(MiniT2IRunner, RefusesRequestsWithAMessage) {
    // No weight manager is passed and no weights are filled: the refusals below depend on the
    // shapes of the request alone.
    tavrin::minit2i::MiniT2IRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny_config());
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // The first four tensors form a request that fits. Each row replaces exactly one of them, so
    // its message can only come from that input.
    const tavrin::Tensor<float> x({16, 16, 3, 1}), t({1}, {500.0f}), ctx({32, 5}), mask({5});
    // A width of 18 is 4.5 patches of 4, while the height of 16 still divides evenly.
    const tavrin::Tensor<float> odd({18, 16, 3, 1}), batch({16, 16, 3, 2}), rgba({16, 16, 4, 1}), wide_ctx({64, 5}),
        short_mask({4}), two_items({32, 5, 2});
    // The rows hold references, so they must refer to the named tensors above and not to
    // temporaries.
    const struct {
        const tavrin::Tensor<float>& x;
        const tavrin::Tensor<float>& ctx;
        const tavrin::Tensor<float>& mask;
        const char* fragment;
    } rows[] = {
        {odd, ctx, mask, "the image of 18 x 16 is not made of whole 4 x 4 patches"},
        {batch, ctx, mask, "a batch of 2"},
        {rgba, ctx, mask, "does not have the network's 3 channels"},
        {x, wide_ctx, mask, "the context [64, 5, 1, 1] does not fit: width 32"},
        {x, two_items, mask, "one item"},
        {x, ctx, short_mask, "the text mask [4, 1, 1, 1] does not hold one value per text token (5)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        // A new capture for each row keeps a message logged by an earlier row from satisfying this
        // one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(runner.compute(1, r.x, t, r.ctx, r.mask).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
    }
    // The family record is required.
    DiffusionParams p;
    // The tensors are the fitting ones and only the extra field is left unset, so the missing
    // record is the one reason to refuse.
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    tavrin_test::LogCapture log;
    EXPECT_TRUE(runner.compute(1, p).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "no MiniT2I record")) << log.dump();
}

}  // namespace
