// Lens: the configuration detection on catalogs of names and shapes (the Part's order case and
// hostile ones included); the position rows and the rotary table against closed forms, with
// circular axes; one joint attention on the half-precision path (keys and values scaled by 1/128)
// and one call of tiny networks (one and two 2880-wide text slices) read through the model loader
// from the single file in F32 and F16, against a torch module written from the network's
// description; requests and records refused with a message. References:
// tools/fixtures/make_lens_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/block_harness.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/lens.h"

namespace {

using tavrin::lens::LensConfig;
using test::FixtureFile;
using test::host_tensor;

// Passed without a trailing dot: the probe, the runner and the block loader take it as is, and
// code that names a tensor joins it with a dot, as in kPrefix + ".transformer_blocks.0.attn".
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::FamilyProbeSizes;
using test::FamilyRefusesWeights;
using test::record;
using test::relative_l2;

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<test::ProbedSizes> probed_records() {
    // One tensor is enough to make a block exist for the probe, which takes the highest index plus
    // one: blocks 0, 1 and 5 give 6 layers although 2 to 4 are absent.
    const auto block = [](int i) {
        return record("transformer_blocks." + std::to_string(i) + ".img_norm1.weight", {1536});
    };
    // Each row lists its sizes in the order of kSizes: layers, slices, heads, head width, in, out;
    // a trailing true marks a catalog that must also be refused. The slices are the txt_in width
    // over 2880 in whole numbers (11520 gives 4, 5000 gives 1), out is the proj_out width over the
    // 2 x 2 patch (128 / 4 = 32), and the heads are the img_in width over the head width (1024 /
    // 64 = 16).
    return {
        {"no blocks: 48", {}, {48, 4, 24, 64, 128, 32}},
        {"blocks 0, 1 and 5: 6", {block(0), block(1), block(5)}, {6, 4, 24, 64, 128, 32}},
        {"txt_in of 11520: four slices", {record("txt_in.weight", {11520, 1536})}, {48, 4, 24, 64, 128, 32}},
        {"txt_in of 5000: one slice, refused", {record("txt_in.weight", {5000, 1536})}, {48, 1, 24, 64, 128, 32}, true},
        {"proj_out of 128: 32 out (patch 2)", {record("proj_out.weight", {1536, 128})}, {48, 4, 24, 64, 128, 32}},
        {"img_in of 16 x 1024: 16 heads of 64", {record("img_in.weight", {16, 1024})}, {48, 4, 16, 64, 16, 32}},
        // Name order puts img_in before the query norm: the heads come from the head width known
        // then (64), whatever the norm says later (and a head width of 128 is refused).
        {"img_in, then norm_q of 128",
         {record("img_in.weight", {128, 1536}), record("transformer_blocks.0.attn.norm_q.weight", {128})},
         {1, 4, 24, 128, 128, 32},
         true},
        {"norm_q of 64, then img_in",
         {record("transformer_blocks.0.attn.norm_q.weight", {64}), record("img_in.weight", {128, 1536})},
         {1, 4, 24, 64, 128, 32}},
        {"weights of another prefix",
         {record("!other.img_in.weight", {16, 1024}), record("!other.transformer_blocks.60.img_norm1.weight", {1536})},
         {48, 4, 24, 64, 128, 32}},
    };
}

// The labels and the vector returned by the lambda run in parallel, so a size added to one needs
// its place in the other and in each row of probed_records. The axis sum stands apart because no
// catalog changes it: 8 + 28 + 28 = 64, the only head width the rotary table fits.
const test::FamilySizes kSizes{
    kPrefix,
    {"layers", "slices", "heads", "head_dim", "in", "out"},
    {{"axes_dim_sum", 64}},
    [](const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
        const auto c = tavrin::lens::probe_lens_config(catalog, prefix, error);
        return std::vector<int64_t>{c.num_layers,  c.selected_layer_count, c.num_attention_heads, c.attention_head_dim,
                                    c.in_channels, c.out_channels,         c.axes_dim_sum};
    }};
INSTANTIATE_TEST_SUITE_P(Lens, FamilyProbeSizes, testing::ValuesIn(test::probed_sizes(kSizes, probed_records())));

// An empty catalog leaves the default sizes, so the whole line can be compared. hidden_size
// appears only here; it is the product 24 * 64 = 1536.
TEST(LensDetect, LogsItsLine) {
    // The capture has to exist before the probe runs, or the line would be logged unseen.
    tavrin_test::LogCapture log;
    tavrin::lens::probe_lens_config(TensorStorageMap(), kPrefix);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "lens: num_layers = 48, selected_layer_count = 4, hidden_size = 1536, num_attention_heads = "
                        "24, attention_head_dim = 64, in_channels = 128, out_channels = 32"))
        << log.dump();
}

// Each row pairs a catalog with a piece of the expected message. The two text widths fail on
// different sides of 2880: 5000 holds one whole layer with 2120 features left over, 2000 does not
// reach even one.
std::vector<test::RefusedWeights> refused_records() {
    return {
        {{record("transformer_blocks.99999999.x", {8})},
         "the weight model.diffusion_model.transformer_blocks.99999999.x has a block index of 1024 or more"},
        {{record("transformer_blocks.0.attn.norm_q.weight", {128})},
         "transformer_blocks.0.attn.norm_q.weight gives heads of 128; the rotary axes (8, 28, 28) need heads of 64"},
        {{record("txt_in.weight", {5000, 1536})},
         "txt_in.weight takes 5000 text features, which are no whole number of 2880-wide language-model layers"},
        {{record("txt_in.weight", {2000, 1536})}, "txt_in.weight takes 2000 text features"},
    };
}

// Joins the two ways a catalog can be rejected, the bare probe with its error string and a runner
// built on the CPU backend, so that the rows above need no code of their own.
const test::FamilyProbe kProbe{kPrefix, test::probe_error(&tavrin::lens::probe_lens_config),
                               test::runner_on_cpu<tavrin::lens::LensRunner>()};
INSTANTIATE_TEST_SUITE_P(Lens, FamilyRefusesWeights,
                         testing::ValuesIn(test::refused_weights(kProbe, refused_records())));

// Here the bad value comes in through an explicit config and the catalog is empty, so the refusal
// must come from the runner's own checks and not from detection. Construction does not fail by
// itself: the outcome is read from init_ok and init_error.
TEST(LensRunner, RefusesRecordsItCannotBuild) {
    // Starts from the default config and changes one field, so the fragment in the message can be
    // put down to that field alone.
    auto with = [](auto change) {
        LensConfig p;
        change(p);
        return p;
    };
    const struct {
        LensConfig params;
        const char* fragment;
    } rows[] = {
        {with([](LensConfig& p) { p.attention_head_dim = 32; }), "heads of 32"},
        {with([](LensConfig& p) { p.selected_layer_count = 0; }), "at least one is needed"},
        {with([](LensConfig& p) { p.in_channels = 0; }), "channels 0"},
        {with([](LensConfig& p) { p.num_attention_heads = 0; }), "heads 0"},
        {with([](LensConfig& p) { p.out_channels = 0; }), "/ 0"},
        {with([](LensConfig& p) { p.num_layers = 5000; }), "block count 5000"},
    };
    // A runner that failed to initialise must still accept a compute call and answer it with an
    // empty tensor.
    for (const auto& r : rows) {
        tavrin_test::LogCapture log;
        tavrin::lens::LensRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, r.params);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        // These inputs fit the default sizes, 128 channels and a context 4 * 2880 = 11520 wide.
        const tavrin::Tensor<float> x({4, 4, 128, 1}), t({1}, {0.5f}), ctx({4 * 2880, 3, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        EXPECT_TRUE(runner.compute(1, d).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(LensPositions, RowsAndTable) {
    // Positions are centred on the image: a side of n starts at -(n / 2) in whole numbers, so 5
    // rows run from -2 to 2 and 8 columns from -4 to 3. The text start s is the larger of the two
    // halves, 4 for a 5 x 8 latent, which puts it just past the last image position on both axes.
    struct Case {
        int H, W, Lt;
        float first_row, first_col, last_row, last_col, s;
    } cases[] = {
        {64, 64, 300, -32, -32, 31, 31, 32},
        {5, 8, 300, -2, -4, 2, 3, 4},
        {5, 8, 1, -2, -4, 2, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.W) + ", " + std::to_string(c.Lt) + " tokens");
        const RopeEmbedding e = tavrin::lens::gen_lens_pe(c.H, c.W, c.Lt, 10000, {8, 28, 28});
        // Image tokens come first and text tokens follow, so index img is the first text token and
        // S - 1 the last.
        const size_t img = (size_t)c.H * c.W, S = img + c.Lt;
        ASSERT_EQ(e.ids.size(), S);
        EXPECT_EQ(e.values.size(), S * 32 * 4);  // pe [2, 2, 32, S]
        EXPECT_EQ(e.ids[0], (std::vector<float>{0, c.first_row, c.first_col}));
        EXPECT_EQ(e.ids[img - 1], (std::vector<float>{0, c.last_row, c.last_col}));
        // Index W + 1 is the second column of the second row, which pins the row-major order: for
        // 5 x 8 it is token 9 at (-1, -3). With rows and columns swapped the corner checks alone
        // would still pass.
        EXPECT_EQ(e.ids[(size_t)c.W + 1], (std::vector<float>{0, c.first_row + 1, c.first_col + 1}));
        // Text tokens from s to s + Lt, the step Lt / (Lt - 1).
        EXPECT_EQ(e.ids[img], (std::vector<float>{c.s, c.s, c.s}));
        // A single token has no step, since Lt - 1 would be a division by zero; it simply sits at
        // s.
        if (c.Lt > 1) {
            const float step = (float)c.Lt / (float)(c.Lt - 1);
            EXPECT_NEAR(e.ids[img + 1][0], c.s + step, 1e-5);
            // The last token lands on s + Lt, not s + Lt - 1: 300 tokens from 32 end at 332.
            // Floats of that size lie about 3e-5 apart, so the bound is wider than the one for the
            // second token.
            EXPECT_NEAR(e.ids[S - 1][1], c.s + c.Lt, 1e-3);
        }
        // The region marks the tokens that circular axes may change. It covers the image only,
        // which leaves the text rotations as they are.
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].count, img);
        // Each value against the closed form: rotation m of an axis of width a at angle
        // position x 10000^(-2m / a), stored as (cos, -sin, sin, cos).
        double worst = 0;
        // The four tokens are the ends of the image and of the text; with one text token the last
        // two coincide.
        for (size_t token : {size_t{0}, img - 1, img, S - 1}) {
            // j is not reset between axes: rotations 0 to 3 belong to the first axis, 4 to 17 to
            // the rows and 18 to 31 to the columns.
            size_t j = 0;
            const int axes[3] = {8, 28, 28};
            for (int a = 0; a < 3; ++a) {
                for (int m = 0; m < axes[a] / 2; ++m, ++j) {
                    // For example, rotation 1 of the 8-wide axis has the factor 10000^(-0.25) =
                    // 0.1. Image tokens have position 0 on that axis, so their first four
                    // rotations are the identity.
                    const double angle = e.ids[token][(size_t)a] * std::pow(10000.0, -2.0 * m / axes[a]);
                    const float* r = e.values.data() + (token * 32 + j) * 4;
                    worst = std::max({worst, std::fabs(r[0] - std::cos(angle)), std::fabs(r[1] + std::sin(angle)),
                                      std::fabs(r[2] - std::sin(angle)), std::fabs(r[3] - std::cos(angle))});
                }
            }
        }
        EXPECT_LT(worst, 1e-4);
    }
}

// With only x circular, the table may differ from the plain one in the column rotations of image
// tokens and nowhere else; the first loop checks all the rest for exact equality, the second
// checks that the changed rotations close over the width.
TEST(LensPositions, CircularXRepeatsEveryWidth) {
    const int H = 4, W = 6, Lt = 3;
    // An untouched table to compare with, kept apart from the embedding that is handed to
    // apply_circular_regions.
    const RopeEmbedding plain = tavrin::lens::gen_lens_pe(H, W, Lt, 10000, {8, 28, 28});
    RopeEmbedding e = tavrin::lens::gen_lens_pe(H, W, Lt, 10000, {8, 28, 28});
    const std::vector<float> table = tavrin::rope::apply_circular_regions(true, false, e);
    ASSERT_EQ(table.size(), plain.values.size());
    const size_t S = (size_t)(H * W + Lt);
    for (size_t token = 0; token < S; ++token) {
        for (size_t j = 0; j < 32; ++j) {
            const bool column = j >= 18;  // axis 2: rotations 18 .. 31
            if (column && token < (size_t)(H * W)) {
                continue;
            }
            for (int q = 0; q < 4; ++q) {
                ASSERT_EQ(table[(token * 32 + j) * 4 + q], plain.values[(token * 32 + j) * 4 + q]) << token << " " << j;
            }
        }
    }
    // On the image the column rotations make whole turns over the width.
    for (size_t j = 18; j < 32; ++j) {
        const float* a = table.data() + (0 * 32 + j) * 4;  // column -3
        const float* b = table.data() + (1 * 32 + j) * 4;  // column -2
        const double step = std::atan2(b[2], b[0]) - std::atan2(a[2], a[0]);
        EXPECT_NEAR(std::cos(step * W), 1.0, 1e-4) << j;
    }
}

// ---------------------------------------------------------------------------------------------
// Against the torch module

std::string write_single(const test::TempFolder& dir, const std::string& net, const std::string& dtype) {
    nlohmann::json m = test::read_manifest(test::diffusion_fixture("lens_" + net + ".manifest.json.gz"));
    for (auto& e : m.at("tensors")) {
        e["dtype"] = dtype;
    }
    const std::string path = dir.path("lens_" + net + "." + dtype + ".safetensors");
    test::write_manifest_file(m, path);
    return path;
}

// The order of the members matters, because they are destroyed from last to first: the runner goes
// before the weights whose manager it was given, and the folder with the file goes last.
struct LoadedLens {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::lens::LensRunner> runner;
};

// The steps build on each other: the source fills the catalog, the conversion settles it for this
// model, the runner takes its sizes from it, and only then can the tensors be filled. Failures are
// recorded but do not stop the caller, which has to check init_ok itself.
void load_into(LoadedLens& n, const std::string& net, const std::string& dtype) {
    EXPECT_TRUE(n.weights.add_source(write_single(n.dir, net, dtype), ""));
    n.weights.convert(VERSION_LENS);
    n.runner = std::make_unique<tavrin::lens::LensRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                          n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    // A runner that was refused has no usable network to fill.
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
}

// Loads each pair of network and type once, under a key such as "k1.F32", and keeps it until the
// process ends. Callers share the runner, so a setting changed by one test is still there for the
// next, and a failed load stays cached as well.
LoadedLens& network(const std::string& net, const std::string& dtype) {
    static std::map<std::string, std::unique_ptr<LoadedLens>> cache;
    auto& slot = cache[net + "." + dtype];
    if (!slot) {
        slot = std::make_unique<LoadedLens>();
        load_into(*slot, net, dtype);
    }
    return *slot;
}

// One joint attention of the k1 network's first block on ggml's half-precision flash path, which
// scales keys and values by 1/128 before the kernel and the output back: the same result as the
// reference's unscaled F32 attention within half precision; on the matrix-product path and the
// program's own CPU kernel (F32 throughout) the scale never enters.
TEST(LensBlocks, JointAttentionMatchesTheReference) {
    FixtureFile io("model/diffusion/lens.io.safetensors");
    // Needed here mainly because loading it writes the weight file into its folder; the attention
    // block below is then loaded from that file on its own.
    LoadedLens& n = network("k1", "F32");
    ASSERT_TRUE(n.runner->init_ok());
    const std::string path = n.dir.path("lens_k1.F32.safetensors");
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(path, ""));
    FixtureFile weights(path);
    // A 3 x 4 latent and 5 text tokens give 12 + 5 = 17 rows, the sizes of the image, text and
    // position inputs below.
    const RopeEmbedding pe = tavrin::lens::gen_lens_pe(3, 4, 5, 10000, {8, 28, 28});
    const auto img = io.get("attn:img"), txt = io.get("attn:txt");
    // The looser bound belongs to the path with half-precision keys and values; the two F32 paths
    // must agree a hundred times or more closely.
    const struct {
        const char* what;
        bool flash, own;
        double tolerance;
    } paths[] = {{"ggml flash, F16 keys and values", true, false, 2e-3},
                 {"matrix products", false, false, 1e-5},
                 {"own CPU kernel", true, true, 1e-5}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.what);
        test::GraphHarness h;
        // The width of 128 is two heads of 64, so the rotary axes are the same as in the full
        // network.
        tavrin::lens::LensJointAttention attn(128, 64, 2, 1e-5f);
        test::LoadedBlock loaded(attn, loader.catalog(), kPrefix + ".transformer_blocks.0.attn", h.backend(), &weights);
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        rc.flash_attn_enabled = p.flash;
        rc.cpu_gemm = p.own;
        auto [oi, ot] = attn.forward(&rc, h.input(img.values, 128, 12, 1), h.input(txt.values, 128, 5, 1),
                                     h.input(pe.values, 2, 2, 32, 17), nullptr);
        // The fused rotation only where the CPU backend runs the whole graph.
        EXPECT_EQ(test::count_named_nodes(oi, "ROPE_APPLY") > 0, p.own);
        // Joining the outputs along the token axis lets one graph compute both, and the reference
        // is joined in the same order before the comparison.
        const std::vector<float> got = h.compute(ggml_concat(h.ctx(), oi, ot, 1));  // image, then text tokens
        std::vector<float> want = io.get("attn:out_img").values;
        const std::vector<float> want_txt = io.get("attn:out_txt").values;
        want.insert(want.end(), want_txt.begin(), want_txt.end());
        EXPECT_LE(relative_l2(got, want), p.tolerance);
    }
}

using test::LayerSplit;

INSTANTIATE_TEST_SUITE_P(Lens, LayerSplit,
                         testing::Values(test::LayerSplitCase{
                             "two text slices, F32, square",
                             [](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                                 // A network of its own instead of the cached one, because the
                                 // split changes the runner and the other tests would inherit
                                 // that.
                                 const auto n = std::make_shared<LoadedLens>();
                                 load_into(*n, "k2", "F32");
                                 if (!n->runner->init_ok()) {
                                     // An empty function tells the suite that there is nothing to
                                     // run.
                                     return {};
                                 }
                                 split_from_cpu_onto(*n->runner, kPrefix, device);
                                 const FixtureFile io("model/diffusion/lens.io.safetensors");
                                 // DiffusionParams holds only pointers, so the tensors must
                                 // outlive this function. The returned lambda captures both shared
                                 // pointers and thereby keeps the inputs and the network alive for
                                 // each call.
                                 const auto in = std::make_shared<std::vector<tavrin::Tensor<float>>>(
                                     std::vector<tavrin::Tensor<float>>{host_tensor(io.get("t")),
                                                                        host_tensor(io.get("k2.square:x")),
                                                                        host_tensor(io.get("k2.square:context"))});
                                 return [n, in] {
                                     DiffusionParams d;
                                     d.timesteps = &(*in)[0];
                                     d.x = &(*in)[1];
                                     d.context = &(*in)[2];
                                     return n->runner->compute(2, d);
                                 };
                             },
                             "model/diffusion/lens.io.safetensors",
                             "k2.square:out",
                             1e-3,
                             true,
                             {},
                             false}));

// Runs each network in both types over three latent shapes, with and without flash attention. The
// sizes checked first were detected from the file, so a wrong detection shows up before any
// numbers are compared.
TEST(LensNetwork, MatchesTheTorchModule) {
    FixtureFile io("model/diffusion/lens.io.safetensors");
    const tavrin::Tensor<float> t = host_tensor(io.get("t"));
    for (const std::string net : {"k1", "k2"}) {
        for (const std::string dtype : {"F32", "F16"}) {
            LoadedLens& n = network(net, dtype);
            ASSERT_TRUE(n.runner->init_ok());
            const LensConfig& p = n.runner->config;
            EXPECT_EQ(p.num_layers, 2);
            // This is where the two networks differ: k1 reads a context 2880 wide, k2 one of 5760.
            EXPECT_EQ(p.selected_layer_count, net == "k1" ? 1 : 2);
            EXPECT_EQ(p.num_attention_heads, 2);
            EXPECT_EQ(p.in_channels, 16);
            EXPECT_EQ(p.out_channels, 4);
            for (const std::string c : {"square", "odd1", "odd7"}) {
                const std::string key = net + "." + c;
                const tavrin::Tensor<float> x = host_tensor(io.get(key + ":x"));
                const tavrin::Tensor<float> context = host_tensor(io.get(key + ":context"));
                DiffusionParams d;
                d.x = &x;
                d.timesteps = &t;
                d.context = &context;
                // The flag is set before each compute since the runner comes from the cache and
                // may carry the value left by an earlier case.
                for (bool flash : {false, true}) {
                    SCOPED_TRACE(key + " " + dtype + (flash ? " flash" : ""));
                    n.runner->set_flash_attention_enabled(flash);
                    const tavrin::Tensor<float> out = n.runner->compute(2, d);
                    const auto want = io.get(key + (dtype == "F16" ? ":out_f16" : ":out"));
                    // A wrong shape ends the test here, before values of different layout are
                    // measured against each other.
                    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
                    const double err = relative_l2(out.values(), want.values);
                    // Tolerances (relative L2): 1e-3 with F32 weights, 1e-2 with F16 ones (against the
                    // module on the same rounded weights).
                    EXPECT_LE(err, dtype == "F16" ? 1e-2 : 1e-3);
                    if (!flash) {
                        std::printf("%s %s: relative L2 %.3g\n", key.c_str(), dtype.c_str(), err);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(LensRunner, RefusesRequestsWithAMessage) {
    // A small valid config without weights is enough, as each request has to be turned down before
    // a result is computed.
    LensConfig p;
    p.num_layers = 1;
    p.num_attention_heads = 2;
    p.in_channels = 16;
    p.out_channels = 4;
    p.selected_layer_count = 1;
    tavrin::lens::LensRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // Each variant breaks one thing: x2 the batch, x8 the channels, t2 the number of timesteps,
    // and wide the context width, 5760 = 2 * 2880 where one layer is expected. none is a tensor
    // without data, which must be treated like a missing context.
    const tavrin::Tensor<float> x({4, 4, 16, 1}), x2({4, 4, 16, 2}), x8({4, 4, 8, 1}), t({1}, {0.5f}),
        t2({2}, {0.5f, 0.5f}), ctx({2880, 3, 1}), wide({5760, 3, 1}), none;
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* t;
        const tavrin::Tensor<float>* context;
        const char* message;
    } rows[] = {
        {"no latent", nullptr, &t, &ctx, "no latent (x) was given"},
        {"no timesteps", &x, nullptr, &ctx, "no timesteps were given"},
        {"no context", &x, &t, nullptr, "a text context is required"},
        {"empty context", &x, &t, &none, "a text context is required"},
        {"a context of two layers for a one-layer network", &x, &t, &wide,
         "does not fit: width 2880 (1 language-model layers of 2880)"},
        {"batch of two", &x2, &t, &ctx, "batch of 2"},
        {"other channels", &x8, &t, &ctx, "the network's 16 channels"},
        {"two timesteps", &x, &t2, &ctx, "one timestep per call is required, got 2"},
    };
    // One runner serves all rows, so a refusal must also leave it able to judge the next request.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh capture for each row keeps a message from an earlier row from satisfying this
        // one.
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = r.t;
        d.context = r.context;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
}

}  // namespace
