// Qwen-Image against diffusers (tools/fixtures/make_qwen_image_fixtures.py): the blocks against
// QwenImageTransformerBlock, QwenTimestepProjEmbeddings and AdaLayerNormContinuous at width 64; a
// tiny QwenImageTransformer2DModel written as a sharded diffusers folder and as a GGUF Q8_0 copy,
// read through the model loader, for text-to-image on even and odd grids, an edit with two
// references under zero_cond_t and the layered model; the probe, the model argument, diffusers'
// position ids, and the weights and requests refused with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/refusing_backend.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/qwen_image.h"
#include "model_io/gguf_io.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

// Kept without a trailing dot, the form the probe and the runner take; add_source is given it with
// the dot appended, so that names from a file join on directly.
const std::string kPrefix = "model.diffusion_model";

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

// The tiny network's widths (the file decides the block count and the marker).
tavrin::qwen::QwenImageConfig tiny_params() {
    // Two heads of 32 give a width of 64, small enough to write and run quickly. The block count
    // and zero_cond_t stay at their defaults here, and callers set them before building a runner.
    tavrin::qwen::QwenImageConfig p;
    p.attention_head_dim = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 32;
    // The three axes split one head between them: 8 + 12 + 12 = 32. A change to one axis has to
    // keep the sum equal to attention_head_dim and to axes_dim_sum below.
    p.axes_dim = {8, 12, 12};
    p.axes_dim_sum = 32;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Blocks

struct BlockFixtures {
    // Must stay the first member: the initialiser of weights_path calls dir.path, and members are
    // destroyed in reverse, so the open weights file goes before its folder does.
    test::TempFolder dir;
    std::string weights_path = dir.path("qwen_image_blocks.safetensors");
    TensorStorageMap catalog;
    std::unique_ptr<FixtureFile> weights;
    // Holds the inputs under "in:" names and the expected outputs under "case:output" names. The
    // weights are not in it; the constructor writes them from the manifest.
    FixtureFile io{"model/diffusion/qwen_image_blocks.io.safetensors"};

    static const BlockFixtures& get() {
        // Built on the first call and shared by the tests after that, so the weights file is
        // written once per process. It is const because a test that altered it would change what
        // later tests see.
        static const BlockFixtures fixtures;
        return fixtures;
    }
    // The catalog with every matrix stored in `type`.
    TensorStorageMap with_matrices(ggml_type type) const {
        // Works on a copy, so the shared catalog keeps the types of the file. Only the recorded
        // type changes here; names, shapes and everything else in an entry stay as loaded.
        TensorStorageMap m;
        for (const auto& [name, ts] : catalog) {
            TensorStorage t = ts;
            // Biases and other one-dimensional weights keep the file's type. The
            // addition_t_embedding table is left out by name, so it keeps its type in the F16 runs
            // too.
            if (t.n_dims == 2 && name.find("addition_t_embedding") == std::string::npos) {
                t.type = type;
            }
            m[name] = t;
        }
        return m;
    }
    ggml_tensor* input(GraphHarness& h, const std::string& name) const {
        const auto t = io.get("in:" + name);
        // ne_at counts in ggml order, with dimension 0 varying fastest, so a fixture goes into the
        // graph without a transpose.
        return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
    }

private:
    BlockFixtures() {
        // The order matters: the file has to exist before FixtureFile opens it and before the
        // loader parses it for the catalog.
        test::write_random_model(fixture("qwen_image_blocks.manifest.json.gz"), weights_path);
        weights = std::make_unique<FixtureFile>(weights_path);
        ModelLoader loader;
        // EXPECT rather than ASSERT, because the fatal form returns from the function and gtest
        // does not allow that in a constructor. After a failure the catalog simply stays as it is
        // and the tests report it.
        EXPECT_TRUE(loader.parse_file(weights_path, ""));
        catalog = loader.catalog();
    }
};

// One row of the block comparison. `name` selects the expected outputs in the io file and `prefix`
// the weights, so two cases can share weights and still differ in output. `make` and `forward`
// must agree on the concrete type, since forward casts without a check.
struct BlockCase {
    const char* name;
    const char* prefix;
    std::function<std::shared_ptr<GGMLBlock>()> make;
    std::function<ggml_tensor*(GGMLBlock&, GGMLRunnerContext*, GraphHarness&)> forward;
    // Listed in the order in which `forward` lays out its result: the expected values are appended
    // one after another and compared as a single flat array.
    std::vector<std::string> outputs;
    double tolerance_f32, tolerance_f16;
};

// Runs the transformer block and joins its two results into one tensor, so that a single graph
// output covers both streams. With `zero` it feeds "temb2" in place of "temb" and adds the
// per-token index; without it the index is null.
ggml_tensor* block_forward(GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h, bool zero) {
    const auto& fx = BlockFixtures::get();
    auto [img, txt] = static_cast<tavrin::qwen::QwenImageTransformerBlock&>(b).forward(
        rc, fx.input(h, "img"), fx.input(h, "txt"), fx.input(h, zero ? "temb2" : "temb"), fx.input(h, "pe"),
        zero ? fx.input(h, "index") : nullptr);
    // Joining along dimension 1, the tokens, puts the text after the image. The cases list img_out
    // before txt_out for the same reason.
    return ggml_concat(rc->ctx, img, txt, 1);
}

// Runs the timestep embedding on the input "t". With `rows` it also passes row numbers for the
// additional embedding; otherwise the block gets a null pointer and must have been made without
// that embedding.
ggml_tensor* timestep_forward(GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h, bool rows) {
    const auto& fx = BlockFixtures::get();
    ggml_tensor* ids = nullptr;
    if (rows) {
        std::vector<int32_t> v;
        // The io file is read as floats, while the row numbers enter the graph as 32-bit integers,
        // so each one is converted first.
        for (float f : fx.io.get("in:t_rows").values) {
            v.push_back((int32_t)f);
        }
        ids = h.input_i32(v, (int64_t)v.size());
    }
    return static_cast<tavrin::qwen::QwenTimestepProjEmbeddings&>(b).forward(rc, fx.input(h, "t"), ids);
}

// Tolerances: normalised mean squared error against diffusers' float32 output. F32 weights leave
// the GELU's half-precision table (~1e-8); F16 weights round every product's weight (~1e-6).
std::vector<BlockCase> block_cases() {
    // Returns a factory rather than a block: each combination of weight type and kernels loads its
    // own weights, so it needs a fresh block. The numbers are width 64 as 2 heads of 32.
    auto block = [](bool zero) {
        return [zero] { return std::make_shared<tavrin::qwen::QwenImageTransformerBlock>(64, 2, 32, zero, 1e-6f); };
    };
    // Both transformer block cases read the weights under "block" and both timestep cases those
    // under "temb". Within a pair the constructor flag and the inputs differ, and the flag must
    // match the boolean handed to the forward helper.
    return {
        {"block",
         "block",
         block(false),
         [](GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h) { return block_forward(b, rc, h, false); },
         {"img_out", "txt_out"},
         1e-7,
         1e-5},
        {"block_zero",
         "block",
         block(true),
         [](GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h) { return block_forward(b, rc, h, true); },
         {"img_out", "txt_out"},
         1e-7,
         1e-5},
        {"temb",
         "temb",
         [] { return std::make_shared<tavrin::qwen::QwenTimestepProjEmbeddings>(64, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h) { return timestep_forward(b, rc, h, true); },
         {"out"},
         1e-9,
         1e-5},
        {"temb_plain",
         "temb",
         [] { return std::make_shared<tavrin::qwen::QwenTimestepProjEmbeddings>(64, false); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h) { return timestep_forward(b, rc, h, false); },
         {"out"},
         1e-9,
         1e-5},
        {"norm_out",
         "norm_out",
         [] { return std::make_shared<tavrin::qwen::AdaLayerNormContinuous>(64, 64, false, true, 1e-6f); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, GraphHarness& h) {
             // The image tokens serve as the hidden state to be normalised and "temb" as the
             // conditioning, so this case needs no inputs of its own.
             const auto& fx = BlockFixtures::get();
             return static_cast<tavrin::qwen::AdaLayerNormContinuous&>(b).forward(rc, fx.input(h, "img"),
                                                                                  fx.input(h, "temb"));
         },
         {"out"},
         1e-10,
         1e-5},
    };
}

// Runs each case four times, F32 and F16 weights with own kernels off and on, against one set of
// expected values. The tolerance depends on the weight type alone, so switching the kernels is not
// allowed to cost accuracy.
TEST(QwenImageBlocks, MatchDiffusers) {
    const auto& fx = BlockFixtures::get();
    for (const BlockCase& c : block_cases()) {
        std::vector<float> want;
        for (const std::string& o : c.outputs) {
            const auto t = fx.io.get(std::string(c.name) + ":" + o);
            want.insert(want.end(), t.values.begin(), t.values.end());
        }
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            for (bool own_kernels : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + ggml_type_name(type) + (own_kernels ? ", own kernels" : ""));
                // Harness, block and context are made anew for each run, so no graph, weight or
                // flag carries over from the previous combination.
                GraphHarness h;
                std::shared_ptr<GGMLBlock> b = c.make();
                test::LoadedBlock loaded(*b, fx.with_matrices(type), c.prefix, h.backend(), fx.weights.get());
                ASSERT_TRUE(loaded.ok);
                GGMLRunnerContext rc = test::block_context(h);
                // Matrix products and attention are switched together: a failure marked "own
                // kernels" can come from either, and setting one flag at a time tells them apart.
                rc.cpu_gemm = own_kernels;
                rc.flash_attn_enabled = own_kernels;
                const std::vector<float> got = h.compute(c.forward(*b, &rc, h));
                // Checked before the error is computed, since the comparison pairs values by
                // position and means nothing for arrays of different length.
                ASSERT_EQ(got.size(), want.size());
                EXPECT_LE(test::nmse(got, want), type == GGML_TYPE_F32 ? c.tolerance_f32 : c.tolerance_f16);
            }
        }
    }
}

// The attention's image output projection (and the feed-forward output layers) switch to F32
// accumulation on a backend named Vulkan or ROCm in any case; the text output projection never.
TEST(QwenImageBlocks, OutputProjectionSwitchesToF32AccumulationOnVulkanAndRocm) {
    const auto& fx = BlockFixtures::get();
    // The two GPU names differ in case and carry a device number, so the match has to ignore both.
    // CPU and Metal are the controls that must not switch.
    for (const char* device : {"CPU", "Metal", "Vulkan0", "rocm1"}) {
        SCOPED_TRACE(device);
        test::RefusingBackend named({}, device);
        GraphHarness h(named.get());
        tavrin::qwen::QwenImageTransformerBlock block(64, 2, 32, false, 1e-6f);
        test::LoadedBlock loaded(block, fx.catalog, "block", h.backend(), fx.weights.get());
        GGMLRunnerContext rc = test::block_context(h);
        // The returned tensor is dropped and nothing is computed: the test needs the graph to be
        // built, after which it reads the flags on the layers.
        block_forward(block, &rc, h, false);
        std::map<std::string, ggml_tensor*> tensors;
        std::vector<GGMLBlock*> all;
        block.get_all_blocks(all);
        const bool gpu = std::string(device) == "Vulkan0" || std::string(device) == "rocm1";
        int switched = 0, outputs = 0;
        for (GGMLBlock* g : all) {
            auto* lin = dynamic_cast<Linear*>(g);
            // A scale other than 1 is what marks the output projections among the block's linear
            // layers. Giving another layer a scale, or dropping one here, changes the count
            // checked below.
            if (lin != nullptr && lin->scale != 1.0f) {  // to_out.0, to_add_out, the two net.2
                ++outputs;
                switched += lin->force_prec_f32 ? 1 : 0;
            }
        }
        // Guards the next check: if no layer were recognised, the expected 0 switched layers on
        // CPU and Metal would pass without testing anything.
        EXPECT_EQ(outputs, 4);
        // Three of the four switch on a GPU: to_out.0 and the net.2 of each feed-forward. The
        // fourth, to_add_out, is the text output projection and stays as it was.
        EXPECT_EQ(switched, gpu ? 3 : 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Probe and model argument

using test::record;

// Builds a catalog for tests in which the names decide the result. Every entry gets the same shape
// {4}, so it can be probed but does not describe loadable weights; a repeated name collapses into
// one entry.
TensorStorageMap catalog_of(const std::vector<std::string>& names) {
    TensorStorageMap m;
    for (const std::string& n : names) {
        m[n] = record(n, {4});
    }
    return m;
}

TEST(QwenImageProbe, BlocksAndMarkerFromTheNames) {
    std::vector<std::string> sixty;
    for (int i = 0; i < 60; ++i) {
        sixty.push_back(kPrefix + ".transformer_blocks." + std::to_string(i) + ".attn.to_q.weight");
    }
    const std::string b = kPrefix + ".transformer_blocks.";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int layers;
        bool zero_cond_t;
        const char* error;  // fragment, or "" for none
    } cases[] = {
        {"60 blocks", sixty, 60, false, ""},
        {"a gap: the highest index + 1", {b + "0.img_mod.1.weight", b + "7.img_mod.1.weight"}, 8, false, ""},
        {"another prefix does not count",
         {b + "1.img_mod.1.weight", "first_stage_model.transformer_blocks.40.w",
          "model.diffusion_model_x.transformer_blocks.9.w"},
         2,
         false,
         ""},
        {"the marker", {b + "0.img_mod.1.weight", kPrefix + ".__index_timestep_zero__"}, 1, true, ""},
        {"no block",
         {kPrefix + ".img_in.weight"},
         0,
         false,
         "no weight under model.diffusion_model.transformer_blocks."},
        {"a hostile index",
         {b + "0.a", b + "99999999999999999999.img_mod.1.weight"},
         1,
         false,
         "transformer_blocks.99999999999999999999.img_mod.1.weight"},
        {"index 1024", {b + "1024.a"}, 0, false, "1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        std::string error;
        const tavrin::qwen::QwenImageConfig p =
            tavrin::qwen::probe_qwen_image_config(catalog_of(c.names), kPrefix, &error);
        // A refused index does not add to the count: "0.a" beside the oversized index still gives
        // 1 layer, and index 1024 alone gives 0. A gap does count, so indices 0 and 7 give 8.
        EXPECT_EQ(p.num_layers, c.layers);
        EXPECT_EQ(p.zero_cond_t, c.zero_cond_t);
        // The probe takes the block count and the marker from the names and leaves the widths at
        // the published ones: 24 heads of 128 make 3072.
        EXPECT_EQ(p.inner_dim(), 3072);
        EXPECT_EQ(p.joint_attention_dim, 3584);
        // The empty case needs its own branch, because searching for an empty string succeeds at
        // position 0 and would accept any error text.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        const std::string line = std::string("qwen_image: num_layers = ") + std::to_string(c.layers) +
                                 ", zero_cond_t = " + (c.zero_cond_t ? "true" : "false");
        // Expected in the refused cases as well, so the summary is logged whether or not the probe
        // sets an error.
        EXPECT_TRUE(log.has_fragment(line)) << log.dump();
    }
}

// The argument and the file's marker combine as an "or": "yes" turns the mode on without a marker,
// while "false" with a marker leaves it on. A value that does not parse is reported and changes
// nothing, so the marker alone decides.
TEST(QwenImageProbe, ModelArgumentSwitchesZeroCondOnOnly) {
    struct Case {
        const char* args;
        bool marker;
        int version;
        bool zero_cond_t;
        bool warned;
    } cases[] = {
        {"qwen_image_zero_cond_t=yes", false, VERSION_QWEN_IMAGE, true, false},
        {"qwen_image_zero_cond_t=false", true, VERSION_QWEN_IMAGE, true, false},
        {"qwen_image_zero_cond_t=0", false, VERSION_QWEN_IMAGE, false, false},
        {"qwen_image_zero_cond_t=maybe", false, VERSION_QWEN_IMAGE, false, true},
        {"qwen_image_zero_cond_t=maybe", true, VERSION_QWEN_IMAGE, true, true},
        {"chroma_use_dit_mask=false,qwen_image_zero_cond_t_x=1", false, VERSION_QWEN_IMAGE_LAYERED, false, false},
        {nullptr, false, VERSION_QWEN_IMAGE_LAYERED, false, false},
    };
    for (const Case& c : cases) {
        // The null check comes first because building a std::string from a null pointer is
        // undefined, and one case passes null to stand for no arguments at all.
        SCOPED_TRACE(std::string(c.args == nullptr ? "(none)" : c.args) + (c.marker ? " with the marker" : ""));
        tavrin::qwen::QwenImageConfig p = tiny_params();
        p.num_layers = 1;
        // Sets the flag as the probe would after finding the marker, so the test needs no weights;
        // the runner is given an empty catalog and no weight manager.
        p.zero_cond_t = c.marker;
        tavrin_test::LogCapture log;
        tavrin::qwen::QwenImageRunner runner(test::cpu_backend(), {}, kPrefix, c.version, p, nullptr, c.args);
        EXPECT_TRUE(runner.init_ok());
        EXPECT_EQ(runner.params().zero_cond_t, c.zero_cond_t);
        // tiny_params does not set this flag, so the runner has to derive it from the version: on
        // for the layered model and off for the base one.
        EXPECT_EQ(runner.params().use_additional_t_cond, c.version == VERSION_QWEN_IMAGE_LAYERED);
        EXPECT_EQ(
            log.has_fragment(TAVRIN_LOG_WARN, "ignoring invalid Qwen Image model arg 'qwen_image_zero_cond_t=maybe'"),
            c.warned)
            << log.dump();
        // An argument list can hold keys meant for other models. They must pass without a warning,
        // and a key that merely begins like ours, such as the one ending in "_x", must not switch
        // the mode on.
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_WARN, "chroma")) << log.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Position ids (diffusers' QwenEmbedRope / QwenEmbedLayer3DRope)

using Ids = tavrin::rope::Ids;

// Rows of a grid of `frames` x h x w from (frame0, row0, col0).
Ids grid_rows(float frame0, int64_t frames, int64_t h, int64_t w, float row0, float col0) {
    // The frame varies slowest and the column fastest, which is the token order of the network.
    // For example, 5 x 7 from (0, -3, -4) starts {0, -3, -4}, {0, -3, -3} and ends at {0, 1, 2}.
    Ids ids;
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t i = 0; i < h; ++i) {
            for (int64_t k = 0; k < w; ++k) {
                ids.push_back({frame0 + (float)t, row0 + (float)i, col0 + (float)k});
            }
        }
    }
    return ids;
}

Ids text_rows(float start, int64_t n) {
    // A text token has the same position on all three axes: start 16 and 10 tokens give {16, 16,
    // 16} up to {25, 25, 25}.
    Ids ids;
    for (int64_t j = 0; j < n; ++j) {
        ids.push_back({start + (float)j, start + (float)j, start + (float)j});
    }
    return ids;
}

Ids join(std::initializer_list<Ids> parts) {
    // The order of the parts is the order of the tokens: text first, then the image, then the
    // references as given.
    Ids out;
    for (const Ids& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// In the expected rows the text starts at half the longest side, rounded down, or at the layer
// count if that is larger. A 5 x 7 grid gives 3, a 7 x 5 reference beside a 4 x 4 image also gives
// 3, and three layers of 2 x 2 give 3 rather than 1.
TEST(QwenImagePositions, FollowDiffusers) {
    using tavrin::qwen::TokenGrid;
    using tavrin::rope::RefIndexMode;
    struct Case {
        const char* what;
        int64_t text;
        TokenGrid image;
        std::vector<TokenGrid> refs;
        // Decides the first axis of the references: 1, 2 and so on for INCREASE, -1, -2 for
        // DECREASE, and 1 for each under FIXED. FIXED tells them apart by offset instead: after a
        // 2 x 3 reference at (0, 0), the next one starts at row 2, column 0.
        RefIndexMode mode;
        bool layered;
        Ids want;
    } cases[] = {
        {"64x64 latent, 10 tokens",
         10,
         {1, 32, 32},
         {},
         RefIndexMode::INCREASE,
         false,
         join({text_rows(16, 10), grid_rows(0, 1, 32, 32, -16, -16)})},
        {"odd grid: rows and columns from -ceil(len / 2)",
         2,
         {1, 5, 7},
         {},
         RefIndexMode::INCREASE,
         false,
         join({text_rows(3, 2), grid_rows(0, 1, 5, 7, -3, -4)})},
        {"increase; the text starts after the largest reference",
         1,
         {1, 4, 4},
         {{1, 7, 5}, {1, 2, 2}},
         RefIndexMode::INCREASE,
         false,
         join({text_rows(3, 1), grid_rows(0, 1, 4, 4, -2, -2), grid_rows(1, 1, 7, 5, -4, -3),
               grid_rows(2, 1, 2, 2, -1, -1)})},
        {"decrease",
         1,
         {1, 2, 2},
         {{1, 2, 2}, {1, 1, 1}},
         RefIndexMode::DECREASE,
         false,
         join({text_rows(1, 1), grid_rows(0, 1, 2, 2, -1, -1), grid_rows(-1, 1, 2, 2, -1, -1),
               grid_rows(-2, 1, 1, 1, -1, -1)})},
        {"fixed: side by side at index 1, not centred",
         1,
         {1, 2, 2},
         {{1, 2, 3}, {1, 3, 2}},
         RefIndexMode::FIXED,
         false,
         join({text_rows(1, 1), grid_rows(0, 1, 2, 2, -1, -1), grid_rows(1, 1, 2, 3, 0, 0),
               grid_rows(1, 1, 3, 2, 2, 0)})},
        {"layered: frames 0..T-1, the condition at -1, the text after the layers",
         2,
         {3, 2, 2},
         {{1, 2, 2}},
         RefIndexMode::DECREASE,
         true,
         join({text_rows(3, 2), grid_rows(0, 3, 2, 2, -1, -1), grid_rows(-1, 1, 2, 2, -1, -1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin::rope::Positions positions;
        const Ids ids = tavrin::qwen::qwen_image_position_ids(c.text, c.image, c.refs, c.mode, c.layered, &positions);
        EXPECT_EQ(ids, c.want);
        // One circular region per grid, after the text.
        ASSERT_EQ(positions.regions.size(), 1 + c.refs.size());
        // Region 0 is the image, so it begins where the text ends. Its vertical period is the
        // height of one frame even for the layered model, whose three frames share a single
        // region.
        EXPECT_EQ(positions.regions[0].begin, (uint64_t)c.text);
        EXPECT_EQ(positions.regions[0].y_period, (float)c.image.h);
        EXPECT_EQ(positions.token_count, (uint64_t)ids.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Networks from files

// Writes the manifest's network as a GGUF file: every matrix whose rows are whole 32-value blocks
// in Q8_0, the rest F32; with `marker`, the zero-timestep marker tensor too.
void write_gguf_copy(const std::string& manifest_path, const std::string& path, bool marker) {
    const nlohmann::json m = test::read_manifest(manifest_path);
    const uint64_t seed = m.at("seed").get<uint64_t>();
    // A ggml context has a fixed size, so the whole network is added up first. Each tensor is
    // counted at 4 bytes a value plus its header and 64 bytes for alignment. That is ample for
    // Q8_0 too, where 32 values take 34 bytes rather than 128. The 1024 is spare room.
    size_t bytes = 1024;
    for (const auto& e : m.at("tensors")) {
        size_t n = 1;
        for (int64_t d : e.at("shape")) {
            n *= (size_t)d;
        }
        bytes += n * 4 + ggml_tensor_overhead() + 64;
    }
    // The additional header is for the marker tensor. The last field, no_alloc, is false so that
    // tensor data lives inside the context and can be filled in place below.
    ggml_init_params params = {bytes + ggml_tensor_overhead(), nullptr, false};
    // Has to outlive the write at the end: the infos hold plain pointers to tensors that this
    // context owns.
    ggml_context_ptr ctx(ggml_init(params));
    std::vector<TensorWriteInfo> infos;
    auto add = [&](ggml_tensor* t, int n_dims) {
        TensorWriteInfo info;
        for (int d = 0; d < 4; ++d) {
            info.ne[d] = t->ne[d];
        }
        // Passed in by the caller, because a ggml tensor carries four sizes and a trailing 1
        // cannot be told from a dimension that is absent.
        info.n_dims = n_dims;
        info.tensor = t;
        infos.push_back(info);
    };
    for (const auto& e : m.at("tensors")) {
        const auto& shape = e.at("shape");
        const int n_dims = (int)shape.size();
        int64_t ne[4] = {1, 1, 1, 1};
        for (int d = 0; d < n_dims; ++d) {
            // The manifest lists sizes slowest first and ggml fastest first, so they are reversed:
            // shape [64, 32] becomes ne {32, 64}, that is 64 rows of 32 values. The data itself
            // needs no reordering.
            ne[d] = shape.at((size_t)(n_dims - 1 - d)).get<int64_t>();
        }
        // Q8_0 packs a row in blocks of 32 values, so a row of any other length cannot be stored
        // in it. Tensors that are not two-dimensional stay F32.
        const bool q8 = n_dims == 2 && ne[0] % 32 == 0;
        ggml_tensor* t = ggml_new_tensor(ctx.get(), q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, n_dims, ne);
        ggml_set_name(t, e.at("name").get<std::string>().c_str());
        const std::vector<float> values = test::manifest_values(e, seed);
        if (q8) {
            // Quantises ne[1] rows of ne[0] values from the first value on. The null pointer means
            // there is no importance matrix, which Q8_0 does not need.
            ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), t->data, 0, ne[1], ne[0], nullptr);
        } else {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        add(t, n_dims);
    }
    if (marker) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        // The name is written without the model prefix, which add_source puts in front. The probe
        // looks for the name, so the value of the tensor does not matter.
        ggml_set_name(t, "__index_timestep_zero__");
        *(float*)t->data = 0.0f;
        add(t, 1);
    }
    std::string error;
    // ASSERT leaves this function and not its caller, so after a failed write network() still goes
    // on to open the file.
    ASSERT_TRUE(write_gguf_file(path, infos, &error)) << error;
}

// A diffusers transformer folder: config.json and, with `index`, the shards diffusers'
// save_pretrained made and their index; otherwise one diffusion_pytorch_model.safetensors.
std::string write_folder(const test::TempFolder& dir, const std::string& net, bool sharded) {
    // Holds the path of config.json, not of the folder; `root` below is the same path with the
    // file name cut off and the final slash kept, so file names can be appended directly.
    const std::string folder = dir.path(net + "_transformer/config.json");
    {
        std::ifstream in(fixture("qwen_image.config.json"));
        std::ofstream(folder) << in.rdbuf();
    }
    const std::string root = folder.substr(0, folder.size() - std::string("config.json").size());
    const std::string manifest_path = fixture(net + ".manifest.json.gz");
    if (!sharded) {
        test::write_random_model(manifest_path, root + "diffusion_pytorch_model.safetensors");
        return root;
    }
    const nlohmann::json manifest = test::read_manifest(manifest_path);
    nlohmann::json index;
    // This index belongs to the base network, so `sharded` may be set for "qwen_image" alone; the
    // layered network is written as a single file.
    std::ifstream(fixture("qwen_image.index.json")) >> index;
    std::map<std::string, nlohmann::json> shards;
    for (const auto& e : manifest.at("tensors")) {
        // at() throws if the index lacks a tensor of the manifest, so the two fixtures have to be
        // regenerated together.
        const std::string shard = index.at("weight_map").at(e.at("name").get<std::string>());
        nlohmann::json& s = shards[shard];
        // The map creates a null entry the first time a shard is named, which is the moment to
        // give it a header. The full manifest's seed is copied, because a tensor's values are
        // drawn from its entry and that seed.
        if (s.is_null()) {
            s = {
                {"format", manifest.at("format")}, {"seed", manifest.at("seed")}, {"tensors", nlohmann::json::array()}};
        }
        s["tensors"].push_back(e);
    }
    for (const auto& [shard, m] : shards) {
        test::write_manifest_file(m, root + shard);
    }
    std::ofstream(root + "diffusion_pytorch_model.safetensors.index.json") << index.dump();
    return root;
}

// Everything one network needs to stay alive. The member order counts: the runner uses the
// weights' manager and the weights come from files in `dir`, so they are destroyed runner first
// and folder last.
struct LoadedNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::qwen::QwenImageRunner> runner;
};

// net: "qwen_image" or "qwen_image_layered"; form: "diffusers" (the folder, sharded for the base
// network), "gguf" or "gguf_marker" (the Q8_0 copy, with the zero-timestep marker); args: the
// model arguments.
LoadedNet& network(const std::string& net, const std::string& form, const std::string& args = "") {
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    // The arguments are part of the key because they change the runner's configuration. A cached
    // runner is shared between tests, so its last_position_ids and last_modulate_index belong to
    // the latest compute call.
    auto& slot = cache[net + "." + form + "." + args];
    if (!slot) {
        slot = std::make_unique<LoadedNet>();
        LoadedNet& n = *slot;
        std::string path;
        if (form == "diffusers") {
            path = write_folder(n.dir, net, net == "qwen_image");
        } else {
            path = n.dir.path(net + ".gguf");
            write_gguf_copy(fixture(net + ".manifest.json.gz"), path, form == "gguf_marker");
        }
        EXPECT_TRUE(n.weights.add_source(path, kPrefix + "."));
        const TavrinVersion version = net == "qwen_image" ? VERSION_QWEN_IMAGE : VERSION_QWEN_IMAGE_LAYERED;
        // Conversion comes before the probe and the runner, so that both read the catalog in its
        // converted form.
        n.weights.convert(version);
        // The block count and the marker from the file, the widths of the tiny network.
        std::string error;
        const tavrin::qwen::QwenImageConfig probed =
            tavrin::qwen::probe_qwen_image_config(n.weights.catalog(), kPrefix, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(probed.num_layers, 2);
        EXPECT_EQ(probed.zero_cond_t, form == "gguf_marker");
        // The probed configuration cannot be used whole: it carries the published widths, and the
        // tiny weights would be refused. The two values that come from the file are copied over
        // the tiny widths.
        tavrin::qwen::QwenImageConfig p = tiny_params();
        p.num_layers = probed.num_layers;
        p.zero_cond_t = probed.zero_cond_t;
        n.runner = std::make_unique<tavrin::qwen::QwenImageRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                                   version, p, n.weights.manager, args.c_str());
        EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
        // Comes last, as it fills the tensors that the runner's construction has laid out.
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return *slot;
}

using Call = test::ImageCall;

TEST(QwenImageNetwork, MatchesDiffusersFromTheFolderAndTheGgufCopy) {
    const FixtureFile io("model/diffusion/qwen_image.io.safetensors");
    struct Case {
        const char* c;
        const char* net;
        const char* form;
        const char* args;
        double tolerance;
    } cases[] = {
        // Against diffusers on the same F32 weights (the GELU's half-precision table, ~4e-9).
        {"t2i_even", "qwen_image", "diffusers", "", 1e-7},
        {"t2i_odd", "qwen_image", "diffusers", "", 1e-7},
        {"edit", "qwen_image", "diffusers", "qwen_image_zero_cond_t=true", 1e-7},
        {"layered", "qwen_image_layered", "diffusers", "", 1e-7},
        // Against diffusers on the gguf package's Q8_0 round trip of the weights; the product
        // quantises its inputs to 8 bits as well (~8e-5; the odd grid centred at -floor(len / 2)
        // instead of diffusers' -ceil(len / 2) gives 3.6e-4).
        {"t2i_even", "qwen_image", "gguf", "", 2e-4},
        {"t2i_odd", "qwen_image", "gguf", "", 2e-4},
        {"edit", "qwen_image", "gguf_marker", "", 2e-4},
        {"layered", "qwen_image_layered", "gguf", "", 2e-4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.c) + " " + k.form);
        LoadedNet& n = network(k.net, k.form, k.args);
        const Call call = test::image_call(io, k.c);
        DiffusionParams p;
        // The parameters hold pointers into `call`, which therefore has to live until compute
        // returns.
        p.x = &call.x;
        p.timesteps = &call.t;
        p.context = &call.context;
        p.ref_latents = &call.refs;
        // Set for text-to-image as well, so one path serves every case and the fixture alone
        // decides whether there are references.
        p.ref_latents_enabled = true;
        p.ref_index_mode = tavrin::rope::RefIndexMode::INCREASE;
        const tavrin::Tensor<float> out = n.runner->compute(2, p);
        // Matches "gguf" at the start, so "gguf_marker" counts too. Quantised networks have their
        // own expected output, made with the weights after a Q8_0 round trip; against "out" the
        // loss from quantising would be measured as well.
        const std::string tag = std::string(k.form).rfind("gguf", 0) == 0 ? "q8_out" : "out";
        const test::FixtureTensor want = io.get(std::string(k.c) + ":" + tag);
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, k.tolerance) << "max abs " << a.max_abs;
    }
}

// Latent sizes that are not multiples of the patch are padded for patchifying and cropped back;
// the grid counts the padded patches.
TEST(QwenImageNetwork, PadsAndCropsOddLatentSizes) {
    LoadedNet& n = network("qwen_image", "diffusers");
    const FixtureFile io("model/diffusion/qwen_image.io.safetensors");
    const tavrin::Tensor<float> t = host_tensor(io.get("in:t")), ctx = host_tensor(io.get("in:context"));
    // Width 7, height 5, 16 channels, batch 1. With patches of 2 this pads to 8 x 6, which is 4
    // columns by 3 rows.
    tavrin::Tensor<float> x({7, 5, 16, 1});
    for (int64_t i = 0; i < x.numel(); ++i) {
        // Any smooth, bounded input will do: there is no reference output for this size, so the
        // test checks the shape, that the values are finite, and the positions.
        x.values()[(size_t)i] = std::sin(0.37f * (float)i);
    }
    const tavrin::Tensor<float> out = n.runner->compute(2, x, t, ctx, {}, tavrin::rope::RefIndexMode::INCREASE);
    ASSERT_EQ(out.shape(), tavrin::Shape({7, 5, 16, 1}));
    for (float v : out.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    const Ids& ids = n.runner->last_position_ids();
    // Seven text tokens and then 3 x 4 image patches make 19. Counting the unpadded size, rounded
    // down, would give 2 x 3 patches and 13 tokens.
    ASSERT_EQ(ids.size(), (size_t)(7 + 3 * 4));
    EXPECT_EQ(ids[7], (std::vector<float>{0, -2, -2}));  // 3 rows from -2, 4 columns from -2
    // Rows run from -2 to 0 and columns from -2 to 1, so the last patch is at row 0, column 1.
    EXPECT_EQ(ids.back(), (std::vector<float>{0, 0, 1}));
}

// The layered model with zero_cond_t and a condition image: index 0 for the tokens of every
// layer, 1 for the condition's; the 5-D latent comes back with its shape.
TEST(QwenImageNetwork, LayeredZeroCondIndexCoversEveryLayer) {
    LoadedNet& n = network("qwen_image_layered", "diffusers", "qwen_image_zero_cond_t=1");
    const FixtureFile io("model/diffusion/qwen_image.io.safetensors");
    const Call call = test::image_call(io, "layered");
    const tavrin::Tensor<float> out =
        n.runner->compute(2, call.x, call.t, call.context, call.refs, tavrin::rope::RefIndexMode::INCREASE);
    ASSERT_EQ(out.shape(), call.x.shape());
    // Three layers of 4 x 4 patches give 48 zeros; resize then appends 3 x 3 = 9 ones for the
    // condition, 57 entries in all. Text tokens have no entry here.
    std::vector<float> want(3 * 4 * 4, 0.0f);
    want.resize(want.size() + 3 * 3, 1.0f);
    EXPECT_EQ(n.runner->last_modulate_index(), want);
    // The condition is numbered -1 whatever the request asks.
    EXPECT_EQ(n.runner->last_position_ids().back()[0], -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(QwenImageInputs, RefusedWithAnError) {
    LoadedNet& n = network("qwen_image", "diffusers");
    const FixtureFile io("model/diffusion/qwen_image.io.safetensors");
    const Call ok = test::image_call(io, "edit");
    // Only the shape matters in these cases, as the request is to be refused before the values
    // count. A tensor left as {} in the table is empty and stands for a missing input.
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, t, ctx;
        std::vector<tavrin::Tensor<float>> refs;
        const char* message;
    } cases[] = {
        {"no context", ok.x, ok.t, {}, {}, "a text context is required"},
        {"context width", ok.x, ok.t, zeros({16, 4, 1}), {}, "does not fit: width 32"},
        {"batch of two", zeros({8, 8, 16, 2}), zeros({2}), ok.context, {}, "a batch of 2"},
        {"5-D batch of two", zeros({8, 8, 2, 16, 2}), ok.t, ok.context, {}, "a batch of 2"},
        {"latent channels", zeros({8, 8, 4, 1}), ok.t, ok.context, {}, "16 latent channels, not 4"},
        {"reference channels", ok.x, ok.t, ok.context, {zeros({6, 6, 4, 1})}, "does not have the latent's 16"},
        {"a batch of references", ok.x, ok.t, ok.context, {zeros({6, 6, 16, 2})}, "is not one latent (batch 1)"},
        {"two timesteps", ok.x, zeros({2}), ok.context, {}, "one finite timestep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Captured afresh for each case, so a message from an earlier refusal cannot satisfy a
        // later one.
        tavrin_test::LogCapture log;
        // A refusal has two parts that callers rely on: an empty tensor in place of a result, and
        // an error in the log that names the input at fault.
        EXPECT_TRUE(n.runner->compute(2, k.x, k.t, k.ctx, k.refs, tavrin::rope::RefIndexMode::INCREASE).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    // The slot-4 entry refuses a missing condition the same way.
    tavrin_test::LogCapture log;
    // The context is left unset, where the first case of the table passes an empty tensor; both
    // have to end in the same message.
    DiffusionParams p;
    p.x = &ok.x;
    p.timesteps = &ok.t;
    EXPECT_TRUE(n.runner->compute(2, p).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "a text context is required")) << log.dump();
}

// Files the network cannot be: no block, a hostile block index, a weight of the tiny network where
// the published widths are expected. Refused at construction with the weight named.
TEST(QwenImageInputs, WeightsRefusedAtConstruction) {
    test::TempFolder dir;
    const std::string path = write_folder(dir, "qwen_image", false);
    test::NetworkWeights w;
    ASSERT_TRUE(w.add_source(path, kPrefix + "."));
    w.convert(VERSION_QWEN_IMAGE);
    struct Case {
        const char* what;
        TensorStorageMap catalog;
        const char* message;
    } cases[] = {
        {"the tiny file at the published widths", w.catalog(), "model.diffusion_model.img_in.bias [64] does not fit"},
        {"no block", catalog_of({kPrefix + ".img_in.weight"}),
         "no weight under model.diffusion_model.transformer_blocks."},
        {"index 4096", catalog_of({kPrefix + ".transformer_blocks.4096.attn.to_q.weight"}),
         "model.diffusion_model.transformer_blocks.4096.attn.to_q.weight"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        // No configuration is passed, so the runner probes the catalog and expects the published
        // widths. That is why the tiny network's own weights do not fit: its img_in.bias has 64
        // values where 3072 are expected.
        tavrin::qwen::QwenImageRunner runner(test::cpu_backend(), k.catalog, kPrefix, VERSION_QWEN_IMAGE);
        test::expect_not_built(runner, log, k.message);
        // These shapes suit the published network: 16 channels, one timestep and a context width
        // of 3584. The empty result therefore comes from the failed construction and not from a
        // refused input.
        tavrin::Tensor<float> x({8, 8, 16, 1}), t({1}), ctx({3584, 2, 1});
        EXPECT_TRUE(runner.compute(2, x, t, ctx, {}, tavrin::rope::RefIndexMode::INCREASE).empty());
    }
}

}  // namespace
