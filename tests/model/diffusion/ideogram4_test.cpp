// Ideogram 4 against diffusers (tools/fixtures/make_ideogram4_fixtures.py): a tiny
// Ideogram4Transformer2DModel read through the model loader as diffusers' file (to_q/to_k/to_v as
// the pieces of "qkv") and as an F16 file in the original layout, with and without a context, and
// its unconditional twin of another depth under ".uncond", chosen by the rule; the layer probe, the
// packing, the rotary merge, the timestep sinusoid against the reference's formula, the name table
// over every diffusers tensor, and the weights and requests refused with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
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
#include "model/diffusion/ideogram4.h"
#include "name_conversion/name_conversion.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

// Written without a trailing dot: the loader calls add the dot themselves, while the probe and the
// runner take the bare prefix. The unconditional twin sits under this same prefix plus ".uncond",
// so name checks have to keep the two apart.
const std::string kPrefix = "model.diffusion_model";

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

// The tiny network's widths (the files give the depths).
tavrin::ideogram4::Ideogram4Config tiny_config() {
    // The layer count keeps its default here, because the runner replaces it with the count probed
    // from each file's tensor names.
    tavrin::ideogram4::Ideogram4Config c;
    c.emb_dim = 64;
    c.num_heads = 2;
    c.intermediate_size = 128;
    c.adaln_dim = 32;
    // 13 stacked text features of 16 each, so a context must be 208 wide. The refusal messages
    // further down quote these numbers.
    c.llm_cond_dim = 13 * 16;
    // A head is 64 / 2 = 32 wide, which gives 16 rotary pairs to share out over the three axes.
    c.mrope_section = {6, 5, 5};
    return c;
}

// Builds a catalog in which just the names carry meaning. Each entry gets the same dummy shape of
// four elements, so widths that come out of the probe cannot have been read from these tensors. A
// repeated name collapses into one entry.
TensorStorageMap catalog_of(const std::vector<std::string>& names) {
    TensorStorageMap m;
    for (const std::string& n : names) {
        TensorStorage ts;
        ts.name = n;
        ts.n_dims = 1;
        ts.ne[0] = 4;
        m[n] = ts;
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Probe and host tables

TEST(Ideogram4Probe, LayerCountFromTheNames) {
    const std::string l = kPrefix + ".layers.";
    // An empty `error` means the probe must leave the message empty; otherwise the text has to
    // appear inside it. `logged` says whether the summary line is expected, and the loop checks
    // its absence as strictly as its presence.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int64_t layers;
        bool logged;
        const char* error;
    } cases[] = {
        {"no layer name", {kPrefix + ".input_proj.weight"}, 34, false, ""},
        {"layers 0 and 33", {l + "0.attention.qkv.weight", l + "33.ffn_norm2.weight"}, 34, true, ""},
        {"one layer 40", {l + "40.attention.o.weight"}, 41, true, ""},
        {"a name ending at the index does not count", {l + "50", l + "2.w"}, 3, true, ""},
        {"an index that is no number reads as 0", {l + "x.w"}, 1, true, ""},
        {"the pattern inside another name does not count",
         {"first_stage_model.layers.60.w", kPrefix + ".uncond.layers.70.w"},
         34,
         false,
         ""},
        {"index 1024", {l + "1024.attention.o.weight"}, 34, false, "layers.1024.attention.o.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a summary line logged by an earlier case cannot satisfy
        // this one.
        tavrin_test::LogCapture log;
        std::string error;
        const tavrin::ideogram4::Ideogram4Config p =
            tavrin::ideogram4::probe_ideogram4_config(catalog_of(c.names), kPrefix, &error);
        // The count is the highest index plus one, not the number of distinct layers: names for 0
        // and 33 give 34, and a lone 40 gives 41. Without a usable name, or with index 1024, the
        // default of 34 stays.
        EXPECT_EQ(p.num_layers, c.layers);
        EXPECT_EQ(p.emb_dim, 4608);
        EXPECT_EQ(p.llm_cond_dim, 53248);
        EXPECT_EQ(log.has_fragment("ideogram4: num_layers = " + std::to_string(c.layers) +
                                   ", emb_dim = 4608, num_heads = 18, intermediate_size = 12288"),
                  c.logged)
            << log.dump();
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// Packing puts channel i1 + 2 i2 + 4 a of grid cell (row r, column c) at feature a + 32 (i1 + 2 i2)
// of token r W + c; unpacking gives the latent back.
TEST(Ideogram4Tables, PackingAndUnpackingAreInverseMaps) {
    // Width and height differ so that a swap of rows and columns would show. The 128 channels are
    // 32 x 2 x 2.
    const int64_t W = 3, H = 2, C = 128;
    std::vector<float> x((size_t)(W * H * C));
    for (size_t i = 0; i < x.size(); ++i) {
        // Each element holds its own index, so a misplaced value is recognisable. The largest is
        // 767, which a float holds exactly, and that allows the exact comparisons below.
        x[i] = (float)i;
    }
    GraphHarness h;
    ggml_tensor* xt = h.input(x, W, H, C, 1);
    ggml_tensor* packed = tavrin::ideogram4::ideogram4_pack(h.ctx(), xt, 2, 32);
    const std::vector<float> tokens = h.compute(packed);
    for (int64_t r = 0; r < H; ++r) {
        for (int64_t col = 0; col < W; ++col) {
            for (int64_t a = 0; a < 32; ++a) {
                for (int64_t i = 0; i < 4; ++i) {
                    // The latent is stored with the column fastest, then row, then channel i + 4a.
                    // For r = 1, col = 2, a = 5, i = 3 the channel is 23 and the source index is 2
                    // + 3 (1 + 2 x 23) = 143; it must turn up at token 5, feature 5 + 96 = 101,
                    // which is position 741.
                    const float want = x[(size_t)(col + W * (r + H * (i + 4 * a)))];
                    ASSERT_EQ(tokens[(size_t)((r * W + col) * C + a + 32 * i)], want);
                }
            }
        }
    }
    h.reset();
    // The round trip starts from a newly entered latent, not from tensors made before the reset.
    // Both maps merely move values, so the result must equal the input bit for bit.
    ggml_tensor* again = tavrin::ideogram4::ideogram4_unpack(
        h.ctx(), tavrin::ideogram4::ideogram4_pack(h.ctx(), h.input(x, W, H, C, 1), 2, 32), W, H, 2, 32);
    EXPECT_EQ(h.compute(again), x);
}

// With the published widths (128 pairs, sections 24, 20, 20) frequency 59 turns by the column, 58 by
// the row, 61 and 0 by the first axis; each entry is the rotation of its axis' position.
TEST(Ideogram4Tables, RotaryFrequenciesInterleavedOverTheAxes) {
    const tavrin::ideogram4::Ideogram4Config c;
    RopeEmbedding e;
    // Two text tokens followed by a grid 3 wide and 2 high, so 8 tokens in all, with the image
    // starting at token 2.
    tavrin::ideogram4::ideogram4_rope(c, 2, 3, 2, e);
    ASSERT_EQ(e.frequencies.size(), 128u);
    // The axes take turns by index modulo 3 while the row and column sections last. 58 = 3 x 19 +
    // 1 and 59 = 3 x 19 + 2 are the twentieth and last places of the row and the column. 61 = 3 x
    // 20 + 1 would be a twenty-first row entry, so it falls to the first axis.
    EXPECT_EQ(e.frequencies[59].axis, 2u);
    EXPECT_EQ(e.frequencies[58].axis, 1u);
    EXPECT_EQ(e.frequencies[61].axis, 0u);
    EXPECT_EQ(e.frequencies[0].axis, 0u);
    // A text token has the same position on all three axes, here its index 1.
    EXPECT_EQ(e.ids[1], (std::vector<float>{1, 1, 1}));
    // Image positions start at 65536 on each axis, which keeps them clear of the text positions.
    // The first axis stays at 65536 over the grid, while row and column add their own index.
    EXPECT_EQ(e.ids[2 + 4], (std::vector<float>{65536, 65537, 65537}));  // row 1, column 1
    ASSERT_EQ(e.values.size(), (size_t)(2 + 6) * 128 * 4);
    // Token 1 is the last text token; tokens 6 and 7 are the cells of row 1 at columns 1 and 2.
    // Token 7 therefore turns by 65538 at a column frequency such as 59 and by 65537 at a row
    // frequency such as 58.
    for (size_t tok : {size_t{1}, size_t{6}, size_t{7}}) {
        for (int j : {0, 58, 59, 61, 127}) {
            const float omega = std::pow(5e6f, -2.0f * (float)j / 256.0f);
            const float pos = e.ids[tok][e.frequencies[(size_t)j].axis];
            // Four values per token and frequency form a 2 x 2 rotation in the order cos, -sin,
            // sin, cos. The sign of the second entry sets the direction of rotation.
            const float* v = &e.values[(tok * 128 + (size_t)j) * 4];
            EXPECT_NEAR(v[0], std::cos(pos * omega), 1e-5f) << tok << " " << j;
            EXPECT_NEAR(v[2], std::sin(pos * omega), 1e-5f) << tok << " " << j;
            EXPECT_EQ(v[1], -v[2]);
            EXPECT_EQ(v[3], v[0]);
        }
    }
    // The image tokens form a single region that begins right after the text: 2 text tokens, then
    // 3 x 2 = 6 cells.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    EXPECT_EQ(e.positions.regions[0].begin, 2u);
    EXPECT_EQ(e.positions.regions[0].count, 6u);
}

// The sinusoid before the MLP: t = 0 gives dim/2 zeros then dim/2 ones; a mid value follows
// diffusers' _sinusoidal_embedding: sin, then cos, of 10 t exp(-ln(10^4) k / (half - 1)).
TEST(Ideogram4Tables, TimestepSinusoidFollowsTheReference) {
    const int64_t dim = 64, half = 32;
    GraphHarness h;
    const std::vector<float> got = h.compute(
        tavrin::ideogram4::ideogram4_timestep_sinusoid(h.ctx(), h.input({0.0f, 375.0f}, 2), dim));  // [dim, 2]
    ASSERT_EQ(got.size(), (size_t)(2 * dim));
    for (int64_t k = 0; k < half; ++k) {
        // The t = 0 row comes first and is compared exactly, since sin 0 and cos 0 need no
        // rounding. The row for t = 375 starts at offset dim.
        EXPECT_EQ(got[(size_t)k], 0.0f);
        EXPECT_EQ(got[(size_t)(half + k)], 1.0f);
        // 3750 is 10 x 375. Dividing by half - 1 = 31 makes the last frequency exactly 1e-4, so
        // the argument falls from 3750 at k = 0 to 0.375 at k = 31. Dividing by half would shift
        // each frequency after the first.
        const double arg = 3750.0 * std::exp(-std::log(1e4) * (double)k / (double)(half - 1));
        // The tolerance is wide because neighbouring floats near 3750 lie about 2.4e-4 apart, and
        // that error in the argument passes straight into the sine and cosine.
        EXPECT_NEAR(got[(size_t)(dim + k)], std::sin(arg), 2e-3) << k;
        EXPECT_NEAR(got[(size_t)(dim + half + k)], std::cos(arg), 2e-3) << k;
    }
}

TEST(Ideogram4Names, EveryDiffusersTensorHasItsName) {
    nlohmann::json rows;
    std::ifstream(fixture("ideogram4_names.json")) >> rows;
    // Guards against a short or empty table, with which the loop below would pass while checking
    // little or nothing.
    ASSERT_GT(rows.size(), 30u);
    for (const auto& row : rows) {
        const std::string diffusers = row.at(0), converted = row.at(1);
        EXPECT_EQ(convert_tensor_name(kPrefix + "." + diffusers, VERSION_IDEOGRAM4), kPrefix + "." + converted);
        // The twin's names must go through the same renaming with ".uncond." kept in place;
        // otherwise its tensors would not be found under the prefix the runner probes for it.
        EXPECT_EQ(convert_tensor_name(kPrefix + ".uncond." + diffusers, VERSION_IDEOGRAM4),
                  kPrefix + ".uncond." + converted);
    }
}

// ---------------------------------------------------------------------------------------------
// Networks from files

// net: "ideogram4" (diffusers' names, F32), "ideogram4_original" (F16), "ideogram4_uncond" (1
// layer, diffusers' names); `edit` changes the manifest first.
std::string write_net(const test::TempFolder& dir, const std::string& net,
                      const std::function<void(nlohmann::json&)>& edit = {}) {
    // The edit is applied to the manifest before the model is written, so a renamed tensor or a
    // changed shape really ends up in the file that the loader reads.
    nlohmann::json m = test::read_manifest(fixture(net + ".manifest.json.gz"));
    if (edit) {
        edit(m);
    }
    // The file is named after the net, so the main network and its twin can share one folder, but
    // writing the same net twice there would use the same path.
    const std::string path = dir.path(net + ".safetensors");
    test::write_manifest_model(m, path);
    return path;
}

// The member order matters: destruction runs in reverse, so the runner goes first, then the
// weights whose catalog and manager it was built with, and the folder holding the files last.
struct LoadedNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::ideogram4::Ideogram4Runner> runner;
};

// main: the conditional network's file; with_uncond: the unconditional file under ".uncond".
std::unique_ptr<LoadedNet> load(const std::string& main, bool with_uncond,
                                const std::function<void(nlohmann::json&)>& edit_uncond = {}) {
    // The order is fixed: add every source, convert the names once over all of them, then build
    // the runner, which probes the converted catalog. Initialisation is not checked and no weights
    // are filled here; callers do both. The checks are EXPECT because gtest's ASSERT cannot be
    // used in a function that returns a value.
    auto n = std::make_unique<LoadedNet>();
    EXPECT_TRUE(n->weights.add_source(write_net(n->dir, main), kPrefix + "."));
    if (with_uncond) {
        EXPECT_TRUE(n->weights.add_source(write_net(n->dir, "ideogram4_uncond", edit_uncond), kPrefix + ".uncond."));
    }
    n->weights.convert(VERSION_IDEOGRAM4);
    n->runner = std::make_unique<tavrin::ideogram4::Ideogram4Runner>(test::cpu_backend(), n->weights.catalog(), kPrefix,
                                                                     tiny_config(), n->weights.manager);
    return n;
}

// Builds each combination of file and twin once per process and shares it between tests. Settings
// made on a runner therefore persist into later uses, so a test that depends on one, such as flash
// attention, has to set it itself.
LoadedNet& network(const std::string& main, bool with_uncond) {
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    auto& slot = cache[main + (with_uncond ? "+uncond" : "")];
    if (!slot) {
        slot = load(main, with_uncond);
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
        slot->weights.fill(*slot->runner, kPrefix, test::cpu_backend());
    }
    return *slot;
}

// `io` must stay the first member: the tensors below are initialised from it in declaration order.
// It is kept afterwards so that tests can fetch expected outputs by name.
struct Inputs {
    FixtureFile io{"model/diffusion/ideogram4.io.safetensors"};
    tavrin::Tensor<float> x = host_tensor(io.get("in:x")), t = host_tensor(io.get("in:t")),
                          context = host_tensor(io.get("in:context"));
};

// A switched-off context or y is passed as a null pointer, which is how the runner sees it as
// absent. The parameters just point at the tensors, so these must live until compute returns;
// `one` is static and the inputs belong to the caller.
tavrin::Tensor<float> run(tavrin::ideogram4::Ideogram4Runner& runner, const Inputs& in, bool context, bool y) {
    static const tavrin::Tensor<float> one({1}, {1.0f});
    DiffusionParams p;
    p.x = &in.x;
    p.timesteps = &in.t;
    p.context = context ? &in.context : nullptr;
    p.y = y ? &one : nullptr;
    return runner.compute(2, p);
}

TEST(Ideogram4Network, MatchesDiffusersFromBothLayouts) {
    const Inputs in;
    struct Case {
        const char* main;
        bool context;
        bool flash;
        const char* want;
        double tolerance;
    } cases[] = {
        // F32 weights against diffusers in float32 (about 1.2e-13).
        {"ideogram4", true, false, "ctx:out", 1e-11},
        {"ideogram4", true, true, "ctx:out", 1e-11},
        {"ideogram4", false, true, "noctx:out", 1e-11},
        // F16 weights in the original layout (fused qkv) against diffusers on the F16-rounded
        // weights; the products round their inputs to F16 as well (about 1.5e-7).
        {"ideogram4_original", true, true, "ctx:f16_out", 1e-6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.main) + " " + k.want + (k.flash ? ", flash" : ""));
        LoadedNet& n = network(k.main, false);
        // Set for each case, because the first three cases share one cached runner and would
        // otherwise inherit the previous choice.
        n.runner->set_flash_attention_enabled(k.flash);
        const tavrin::Tensor<float> out = run(*n.runner, in, k.context, false);
        const test::FixtureTensor want = in.io.get(k.want);
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, k.tolerance) << "max abs " << a.max_abs;
    }
    // A two-dimensional context [width, T] is the same condition.
    LoadedNet& n = network("ideogram4", false);
    // Drops the trailing batch dimension of 1 and keeps the values. Both runs use the same runner
    // with the same settings, so the outputs are required to be identical, not just close.
    tavrin::Tensor<float> flat({in.context.shape()[0], in.context.shape()[1]}, in.context.values());
    EXPECT_EQ(n.runner->compute(2, in.x, in.t, flat, false).values(), run(*n.runner, in, true, false).values());
}

using test::LayerSplit;

INSTANTIATE_TEST_SUITE_P(Ideogram4, LayerSplit,
                         testing::Values(test::LayerSplitCase{
                             "ideogram4 with context",
                             [](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                                 // Inputs and network are held by shared pointers that the
                                 // returned function captures, so they outlive this setup call.
                                 // The network is loaded anew, not taken from the cache, because
                                 // splitting its layers onto another device would affect the tests
                                 // that share the cached one.
                                 const auto in = std::make_shared<Inputs>();
                                 std::shared_ptr n = load("ideogram4", false);
                                 // An empty function tells the suite that no network could be set
                                 // up.
                                 if (!n->runner->init_ok()) {
                                     return {};
                                 }
                                 n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
                                 // The split comes after the fill, so it starts from weights
                                 // already loaded on the CPU.
                                 split_from_cpu_onto(*n->runner, kPrefix, device);
                                 return [in, n] { return run(*n->runner, *in, true, false); };
                             },
                             "model/diffusion/ideogram4.io.safetensors",
                             "ctx:out",
                             1e-11,
                             false,
                             {},
                             false}));

// The unconditional network (of another depth, probed under its own prefix) runs for a call
// without a context and with a non-empty y; every other call runs the main network.
TEST(Ideogram4Network, UnconditionalNetworkChosenByTheRule) {
    const Inputs in;
    struct Case {
        bool with_uncond;
        bool context;
        bool y;
        const char* want;
    } cases[] = {
        {true, true, true, "ctx:out"},  {true, false, false, "noctx:out"}, {true, false, true, "uncond:out"},
        {false, true, true, "ctx:out"}, {false, false, true, "noctx:out"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.with_uncond ? "with" : "without") + " the twin, " +
                     (k.context ? "context" : "no context") + (k.y ? ", y" : ""));
        LoadedNet& n = network("ideogram4", k.with_uncond);
        ASSERT_EQ(n.runner->has_uncond_model(), k.with_uncond);
        if (k.with_uncond) {
            // The depths differ on purpose: 2 layers against 1 shows that each network was probed
            // under its own prefix and did not take the other's count.
            EXPECT_EQ(n.runner->config().num_layers, 2);
            EXPECT_EQ(n.runner->uncond_config().num_layers, 1);
        }
        const tavrin::Tensor<float> out = run(*n.runner, in, k.context, k.y);
        // The flag is checked besides the output, so a wrong choice is reported directly and not
        // merely as a numeric mismatch. Of the five cases, just the one with a twin, no context
        // and a y may set it.
        EXPECT_EQ(n.runner->last_used_uncond(), std::string(k.want) == "uncond:out");
        const test::Agreement a = test::agreement(out.values(), in.io.get(k.want).values);
        EXPECT_LT(a.nmse, 1e-11) << "max abs " << a.max_abs;
    }
    // Without a twin only the main network's weights are registered.
    std::map<std::string, ggml_tensor*> tensors;
    network("ideogram4", false).runner->get_param_tensors(tensors, kPrefix);
    for (const auto& [name, t] : tensors) {
        EXPECT_EQ(name.find(".uncond."), std::string::npos) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(Ideogram4Inputs, RefusedWithAnError) {
    const Inputs in;
    LoadedNet& n = network("ideogram4", true);
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    // Each case spoils one of the three inputs and keeps the others valid, so the message can be
    // traced to it. 200 is not divisible by 13; 13 x 8 = 104 is, yet it still differs from the 208
    // this network takes.
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, t, ctx;
        const char* message;
    } cases[] = {
        {"a context width that is no multiple of 13", in.x, in.t, zeros({200, 5, 1}), "does not fit: width 208"},
        {"another text encoder's width", in.x, in.t, zeros({13 * 8, 5, 1}), "(13 stacked layers of 16)"},
        {"a batch of contexts", in.x, in.t, zeros({208, 5, 2}), "does not fit"},
        {"unpacked channels", zeros({4, 3, 32, 1}), in.t, in.context, "128 packed channels (32 x 2^2)"},
        {"a batch of two", zeros({4, 3, 128, 2}), in.t, in.context, "a batch of 2"},
        {"two timesteps", in.x, zeros({2}), in.context, "one finite timestep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        // A refused request gives an empty tensor and a message at error level, not an exception,
        // so callers have to test the result for emptiness.
        EXPECT_TRUE(n.runner->compute(2, k.x, k.t, k.ctx, false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    EXPECT_FALSE(run(*n.runner, in, true, false).empty());  // still usable
}

TEST(Ideogram4Inputs, WeightsRefusedNamingThem) {
    // Returns a reference so that edits reach the manifest itself. An unknown name throws, since a
    // silently skipped edit would leave a valid model and make the test fail for a misleading
    // reason.
    auto entry = [](nlohmann::json& m, const std::string& name) -> nlohmann::json& {
        for (auto& e : m.at("tensors")) {
            if (e.at("name") == name) {
                return e;
            }
        }
        throw std::runtime_error("no " + name);
    };
    struct Case {
        const char* what;
        // An empty function leaves that file unedited, so each case has one faulty network beside
        // a good one.
        std::function<void(nlohmann::json&)> edit_main, edit_uncond;
        // All of these must occur in the error. For the renamed to_q that means both sides of the
        // mismatch: the qkv weight left incomplete and the stray name that fits nowhere.
        std::vector<std::string> messages;
    } cases[] = {
        {"layer 1024",
         [&](nlohmann::json& m) {
             // Taken as a copy, not a reference, because push_back may reallocate the array that
             // the entry lives in.
             nlohmann::json extra = entry(m, "layers.1.ffn_norm2.weight");
             extra["name"] = "layers.1024.ffn_norm2.weight";
             m["tensors"].push_back(extra);
         },
         {},
         {"model.diffusion_model.layers.1024.ffn_norm2.weight has a block index of 1024"}},
        {"a tensor without a row",
         [&](nlohmann::json& m) { entry(m, "layers.1.attention.to_q.weight")["name"] = "layers.1.attention.q.weight"; },
         {},
         {"model.diffusion_model.layers.1.attention.qkv.weight", "model.diffusion_model.layers.1.attention.q.weight"}},
        {"an unconditional network of other widths",
         {},
         [&](nlohmann::json& m) {
             // Gives the twin's output layer an input width of 32 where the tiny configuration has
             // 64. The main file stays valid, so the refusal must come from the twin alone.
             entry(m, "final_layer.linear.weight")["shape"] = {128, 32};
         },
         {"the unconditional network under model.diffusion_model.uncond",
          "model.diffusion_model.uncond.final_layer.linear.weight"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Assembled by hand because load() can edit the twin's manifest but not the main one.
        auto n = std::make_unique<LoadedNet>();
        ASSERT_TRUE(n->weights.add_source(write_net(n->dir, "ideogram4", k.edit_main), kPrefix + "."));
        ASSERT_TRUE(n->weights.add_source(write_net(n->dir, "ideogram4_uncond", k.edit_uncond), kPrefix + ".uncond."));
        n->weights.convert(VERSION_IDEOGRAM4);
        tavrin_test::LogCapture log;
        tavrin::ideogram4::Ideogram4Runner runner(test::cpu_backend(), n->weights.catalog(), kPrefix, tiny_config(),
                                                  n->weights.manager);
        EXPECT_FALSE(runner.init_ok());
        for (const std::string& m : k.messages) {
            EXPECT_NE(runner.init_error().find(m), std::string::npos) << runner.init_error();
        }
        const Inputs in;
        // A runner that failed to initialise must still answer compute with an empty tensor, even
        // though its weights were not filled.
        EXPECT_TRUE(runner.compute(2, in.x, in.t, in.context, false).empty());
    }
}

}  // namespace
