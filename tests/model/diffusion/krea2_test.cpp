// Krea2 against diffusers (tools/fixtures/make_krea2_fixtures.py): a tiny Krea2Transformer2DModel
// read through the model loader as the diffusers folder save_pretrained writes and as an F16 single
// file in the original layout, for text-to-image on an even and an odd latent and with two
// references (plain, and with the references modulated at timestep 0 against the fixture's torch
// forward); the probe and the refused configurations on catalogs, the SwiGLU widths, the grouped
// heads, the precision switch of "wo", the run-time LoRA names of the norm scales and modulation
// tables, the position rows, the name table over every diffusers tensor, and the weights and
// requests refused with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/refusing_backend.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_adapter.h"
#include "model/block_harness.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/krea2.h"
#include "name_conversion/name_conversion.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

// Held without a trailing dot: record names and the prefix given to add_source append the dot
// themselves, while the runner and the probe take the bare string.
const std::string kPrefix = "model.diffusion_model";

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

using test::record;

using Records = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Records under the prefix (shapes innermost first).
TensorStorageMap catalog_of(const Records& records) {
    // Key and stored name are the same full string, so a test record looks the way a loaded
    // checkpoint would. The shape goes in as written, which lets a case give a tensor the wrong
    // rank or a zero size.
    TensorStorageMap m;
    for (const auto& [name, ne] : records) {
        m[kPrefix + "." + name] = record(kPrefix + "." + name, ne);
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST(Krea2Probe, SizesFromTheStoredShapes) {
    // 27 records with indices 0 to 27 and no 5. A probe that counts blocks would report 27 and one
    // that stops at the first hole would report 5; the expected 28 is the highest index plus one.
    Records gap;
    for (int i = 0; i < 28; ++i) {
        if (i != 5) {
            gap.push_back({"blocks." + std::to_string(i) + ".mod.lin", {6 * 6144}});
        }
    }
    // "refiner_blocks.40." contains "blocks.40.", so a probe that searched for the substring
    // anywhere in the name would report 41 layers instead of 28.
    gap.push_back({"txtfusion.refiner_blocks.40.prenorm.scale", {2560}});  // not a main block
    struct Case {
        const char* what;
        Records records;
        tavrin::krea2::Krea2Config want;
        // An empty string means the configuration passes the check. The one case that sets it
        // shows that the probe can succeed on sizes the check then refuses.
        const char* refusal = "";  // what check_krea2_config says of the record
    };
    // Builds the expected configuration from the defaults, so a case lists only the fields its
    // records change. The layer count starts at 1 because that is what the probe reports when the
    // catalog holds no higher block index.
    auto with = [](auto change) {
        tavrin::krea2::Krea2Config p;
        p.layers = 1;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"no probed name: the defaults, one block", {}, with([](tavrin::krea2::Krea2Config&) {})},
        {"head 64 over a width of 3072",
         {{"blocks.0.attn.qknorm.qnorm.scale", {64}}, {"first.weight", {64, 3072}}},
         with([](tavrin::krea2::Krea2Config& p) {
             // The second size of first.weight gives the width 3072, and the norm scale gives the
             // head width 64, so there are 3072 / 64 = 48 heads. The three rotary axes have to add
             // up to the head width: 16 + 24 + 24 = 64.
             p.features = 3072;
             p.heads = 48;
             p.axes_dim = {16, 24, 24};
             p.axes_dim_sum = 64;
         })},
        {"head 120: the first axis takes the remainder",
         {{"blocks.0.attn.qknorm.qnorm.scale", {120}},
          {"first.weight", {128, 960}},
          {"last.linear.weight", {960, 64}},
          {"blocks.0.attn.wk.weight", {960, 240}}},
         with([](tavrin::krea2::Krea2Config& p) {
             // A token is a 2 x 2 patch, so the 128 inputs of first.weight are 128 / 4 = 32
             // channels and the 64 outputs of last.linear are 64 / 4 = 16. Input and output
             // channels are read from different tensors and may differ. Heads are 960 / 120 = 8,
             // key/value heads 240 / 120 = 2, and the axes add up as 36 + 42 + 42 = 120.
             p.channels = 32;
             p.out_channels = 16;
             p.features = 960;
             p.heads = 8;
             p.kv_heads = 2;
             p.axes_dim = {36, 42, 42};
             p.axes_dim_sum = 120;
         })},
        {"text q/k norm of 128 over 3072",
         {{"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {128}},
          {"txtfusion.layerwise_blocks.0.prenorm.scale", {3072}},
          {"txtfusion.layerwise_blocks.0.attn.wk.weight", {3072, 1024}},
          {"txtfusion.projector.weight", {9, 1}}},
         with([](tavrin::krea2::Krea2Config& p) {
             // The text fusion is sized in the same way from its own first block: 3072 / 128 = 24
             // heads and 1024 / 128 = 8 key/value heads. The number of stacked text layers is the
             // first size of the projector, 9.
             p.text_dim = 3072;
             p.text_heads = 24;
             p.text_kv_heads = 8;
             p.text_layers = 9;
         })},
        {"no text q/k norm: the text heads stay (and do not divide the width)",
         {{"txtfusion.layerwise_blocks.0.prenorm.scale", {3072}},
          {"txtfusion.layerwise_blocks.0.attn.wk.weight", {3072, 1024}}},
         with([](tavrin::krea2::Krea2Config& p) { p.text_dim = 3072; }),
         "the text fusion: heads (20) do not divide the width (3072)"},
        {"blocks 0 to 27 without 5; names of another rank change nothing",
         [&] {
             // Both extra records use names the probe knows, but with one dimension too many. They
             // have to be passed over, so width and heads keep their defaults and only the layer
             // count differs.
             Records r = gap;
             r.push_back({"first.weight", {64, 3072, 1}});
             r.push_back({"blocks.0.attn.qknorm.qnorm.scale", {64, 1}});
             return r;
         }(),
         with([](tavrin::krea2::Krea2Config& p) { p.layers = 28; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture has to exist before the probe runs, because the summary line checked at the
        // end of the loop is logged during that call.
        tavrin_test::LogCapture log;
        std::string error;
        const tavrin::krea2::Krea2Config p = tavrin::krea2::probe_krea2_config(catalog_of(c.records), kPrefix, &error);
        // The probe reports no error even for the case whose configuration is refused: reading
        // sizes and judging whether they fit together are two separate steps, and the second is
        // tested below through check_krea2_config.
        EXPECT_EQ(error, "");
        const tavrin::krea2::Krea2Config& w = c.want;
        EXPECT_EQ(p.layers, w.layers);
        EXPECT_EQ(p.channels, w.channels);
        EXPECT_EQ(p.out_channels, w.out_channels);
        EXPECT_EQ(p.features, w.features);
        EXPECT_EQ(p.heads, w.heads);
        EXPECT_EQ(p.kv_heads, w.kv_heads);
        EXPECT_EQ(p.text_dim, w.text_dim);
        EXPECT_EQ(p.text_layers, w.text_layers);
        EXPECT_EQ(p.text_heads, w.text_heads);
        EXPECT_EQ(p.text_kv_heads, w.text_kv_heads);
        EXPECT_EQ(p.axes_dim, w.axes_dim);
        EXPECT_EQ(p.axes_dim_sum, w.axes_dim_sum);
        EXPECT_EQ(tavrin::krea2::check_krea2_config(p), c.refusal);
        // The expected line is formatted from the wanted values, not the probed ones, so a wrong
        // probe cannot make its own log line match. The casts are there because %lld needs a long
        // long whatever the fields' integer type is.
        char line[256];
        std::snprintf(line, sizeof(line),
                      "krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
                      "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
                      (long long)w.layers, (long long)w.features, (long long)w.heads, (long long)w.kv_heads,
                      (long long)w.text_dim, (long long)w.text_layers, (long long)w.text_heads,
                      (long long)w.text_kv_heads, (long long)w.channels);
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, line)) << log.dump();
    }
}

// Shapes the graph cannot be built from are refused at construction with a message naming them.
TEST(Krea2Probe, RefusesConfigurationsTheGraphCannotUse) {
    const Records width = {{"first.weight", {64, 3072}}};
    // Adds records to a copy of the shared width record, so the cases stay independent and each
    // has a width of 3072 to divide.
    auto plus = [&](Records more) {
        Records r = width;
        r.insert(r.end(), more.begin(), more.end());
        return r;
    };
    // The numbers behind the refusals: 3072 / 100 leaves a remainder; 320 / 64 = 5 key/value heads
    // do not divide 48; 100 outputs are not a multiple of 64; 1000 / 48 leaves a remainder; 640 /
    // 128 = 5 does not divide 24 text heads; 3000 / 128 leaves a remainder. A head width of 0 has
    // to be caught before it is used as a divisor.
    struct Case {
        const char* what;
        Records records;
        const char* message;
    } cases[] = {
        {"a zero head width", plus({{"blocks.0.attn.qknorm.qnorm.scale", {0}}}),
         "blocks.0.attn.qknorm.qnorm.scale gives a head width of 0"},
        {"a head width that does not divide the width", plus({{"blocks.0.attn.qknorm.qnorm.scale", {100}}}),
         "the width 3072 is not a multiple of the head width 100"},
        {"heads not a multiple of the key/value heads",
         plus({{"blocks.0.attn.qknorm.qnorm.scale", {64}}, {"blocks.0.attn.wk.weight", {3072, 320}}}),
         "the main stack: heads (48) are not a multiple of the key/value heads (5)"},
        {"a key/value projection that is no whole number of heads",
         plus({{"blocks.0.attn.qknorm.qnorm.scale", {64}}, {"blocks.0.attn.wk.weight", {3072, 100}}}),
         "blocks.0.attn.wk.weight has 100 outputs, not a multiple of the head width 64"},
        {"heads that do not divide the width (no q norm: 48 default heads)",
         {{"first.weight", {64, 1000}}},
         "the main stack: heads (48) do not divide the width (1000)"},
        {"text heads not a multiple of the text key/value heads",
         {{"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {128}},
          {"txtfusion.layerwise_blocks.0.prenorm.scale", {3072}},
          {"txtfusion.layerwise_blocks.0.attn.wk.weight", {3072, 640}}},
         "the text fusion: heads (24) are not a multiple of the key/value heads (5)"},
        {"a text head width that does not divide the text width",
         {{"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {128}},
          {"txtfusion.layerwise_blocks.0.prenorm.scale", {3000}}},
         "the text width 3000 is not a multiple of the text head width 128"},
        {"a zero text head width",
         {{"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {0}}},
         "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale gives a head width of 0"},
        {"a block index of 1024", {{"blocks.1024.mod.lin", {36864}}}, "blocks.1024.mod.lin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        tavrin::krea2::Krea2Runner runner(test::cpu_backend(), catalog_of(c.records), kPrefix);
        test::expect_not_built(runner, log, c.message);
        // A runner that was refused must still answer a call, with an empty tensor instead of a
        // graph built from sizes that do not fit. The context here is 2 tokens of 30720 values.
        tavrin::Tensor<float> x({8, 8, 16, 1}), t({1}), ctx({2560 * 12, 2, 1});
        EXPECT_TRUE(runner.compute(2, x, t, ctx, {}, tavrin::rope::RefIndexMode::INCREASE, false).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks

TEST(Krea2Blocks, SwiGLUHiddenWidths) {
    // The four expected widths agree with two thirds of width times 4, rounded up to a multiple of
    // 128. For 2560 that is 10240 * 2 / 3 = 6826.7, and the next multiple is 54 * 128 = 6912. For
    // 6144 it is exactly 16384, so nothing is added. For 128 it is 341.3, which becomes 384.
    EXPECT_EQ(tavrin::krea2::krea_swiglu_hidden(2560, 4), 6912);
    EXPECT_EQ(tavrin::krea2::krea_swiglu_hidden(6144, 4), 16384);
    EXPECT_EQ(tavrin::krea2::krea_swiglu_hidden(3072, 4), 8192);
    EXPECT_EQ(tavrin::krea2::KreaSwiGLU(128, 4).hidden, 384);  // the fixture network's
}

// Query head h reads key/value head h / (heads / kv_heads): with 48 heads over 12, heads 0 to 3 see
// head 0 and 44 to 47 head 11. Zero queries and keys spread the attention evenly, so every head's
// output is the value of the key/value head it reads (head j holds j + 1); the gate is sigmoid(0).
TEST(Krea2Blocks, GroupedHeadsShareConsecutiveKeyValueHeads) {
    // With a head width of 2 the model width is 96, the value projection has 12 * 2 = 24 outputs,
    // and each key/value head serves 48 / 12 = 4 query heads. Three tokens are enough to see that
    // the grouping does not depend on the token.
    const int64_t hd = 2, heads = 48, kv = 12, dim = hd * heads, L = 3;
    for (bool rotary : {false, true}) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(rotary ? "rotary" : "no rotary") + (flash ? ", flash" : ""));
            GraphHarness h;
            tavrin::krea2::KreaAttention attn(dim, heads, kv, 1e-5f);
            test::LoadedBlock loaded(attn, {}, "attn", h.backend());
            ASSERT_TRUE(loaded.ok);
            for (auto& [name, t] : loaded.tensors) {
                // Weights not named below stay at zero. That makes queries and keys zero, which
                // gives equal attention weights, and makes the gate's input zero, which gives the
                // factor 0.5.
                std::vector<float> v((size_t)ggml_nelements(t), 0.0f);
                if (name == "attn.wv.weight") {
                    // The weight is stored with the input dimension innermost, so output o starts
                    // at o * dim and its first entry reads input feature 0. Outputs 0 and 1 belong
                    // to head 0 and get 1; outputs 22 and 23 belong to head 11 and get 12.
                    for (int64_t o = 0; o < kv * hd; ++o) {
                        v[(size_t)(o * dim)] = (float)(o / hd + 1);  // input feature 0 -> output o
                    }
                } else if (name == "attn.wo.weight") {
                    // The identity matrix passes the joined heads through unmixed, so an output
                    // element can be traced back to the head that made it.
                    for (int64_t o = 0; o < dim; ++o) {
                        v[(size_t)(o * dim + o)] = 1.0f;
                    }
                }
                test::set_tensor_values(t, v);
            }
            // Only feature 0 of each token is set, to 1, so the value projection returns its own
            // weights for every token. The average over three equal values is that same value,
            // which leaves the grouping as the only thing that decides the result.
            std::vector<float> xs((size_t)(dim * L), 0.0f);
            for (int64_t j = 0; j < L; ++j) {
                xs[(size_t)(j * dim)] = 1.0f;
            }
            GGMLRunnerContext rc = test::block_context(h);
            rc.flash_attn_enabled = flash;
            // Switched together with flash attention, so the four passes of the loops include
            // exactly one, rotary with flash, in which the fused rotation node is expected.
            rc.cpu_gemm = flash;
            ggml_tensor* pe = nullptr;
            if (rotary) {
                // The three tokens share one position, and the axis sizes {0, 0, 2} give the whole
                // head width to the third axis. Rotating zero queries and keys leaves them zero,
                // so the expected output is the same with and without the table.
                const std::vector<float> table =
                    tavrin::rope::embed_nd(tavrin::rope::Ids((size_t)L, {0.0f, 5.0f, 7.0f}), 1, {1000.0f}, {0, 0, 2});
                pe = h.input(table, 2, 2, hd / 2, L);
            }
            ggml_tensor* out = attn.forward(&rc, h.input(xs, dim, L, 1), pe, nullptr);
            // The fused rotation only where the CPU backend runs the whole graph.
            EXPECT_EQ(test::count_named_nodes(out, "ROPE_APPLY") > 0, rotary && flash);
            const std::vector<float> got = h.compute(out);
            ASSERT_EQ(got.size(), (size_t)(dim * L));
            for (int64_t j = 0; j < L; ++j) {
                for (int64_t head = 0; head < heads; ++head) {
                    for (int64_t e = 0; e < hd; ++e) {
                        // Integer division picks the group: heads 0 to 3 give 0.5 * 1 = 0.5, head
                        // 4 gives 1.0 and head 47 gives 0.5 * (47 / 4 + 1) = 0.5 * 12 = 6. An
                        // interleaved assignment, head modulo 12, would already fail at head 1.
                        ASSERT_NEAR(got[(size_t)(j * dim + head * hd + e)], 0.5f * (float)(head / (heads / kv) + 1),
                                    1e-3f)
                            << "token " << j << " head " << head;
                    }
                }
            }
        }
    }
}

// Only the attention's "wo" accumulates in F32 on a backend named Vulkan or ROCm.
TEST(Krea2Blocks, OutputProjectionSwitchesToF32OnVulkanAndRocm) {
    for (const char* device : {"CPU", "Metal", "Vulkan0", "rocm1"}) {
        SCOPED_TRACE(device);
        // The device name is what changes between the passes. Two of the names carry a device
        // index and one is in lower case, so an exact comparison with "Vulkan" or "ROCm" would not
        // recognise them.
        test::RefusingBackend named({}, device);
        GraphHarness h(named.get());
        tavrin::krea2::KreaAttention attn(64, 4, 2, 1e-5f);
        test::LoadedBlock loaded(attn, {}, "attn", h.backend());
        GGMLRunnerContext rc = test::block_context(h);
        // Only builds the graph; nothing is computed. The precision flags are read afterwards,
        // from the block objects themselves.
        attn.forward(&rc, h.input(std::vector<float>(64 * 3, 0.5f), 64, 3, 1), nullptr, nullptr);
        std::vector<GGMLBlock*> all;
        attn.get_all_blocks(all);
        const bool gpu = std::string(device) == "Vulkan0" || std::string(device) == "rocm1";
        int linears = 0;
        for (GGMLBlock* b : all) {
            if (auto* lin = dynamic_cast<Linear*>(b)) {
                ++linears;
                // The comparison works in both directions: "wo" must have the flag on the two GPU
                // names, and the other projections must not have it on any name. The block's
                // prefix ends in a dot, hence "attn.wo.".
                EXPECT_EQ(lin->force_prec_f32, gpu && lin->prefix == "attn.wo.") << lin->prefix;
            }
        }
        // Without this count the loop would pass silently if the block list came back empty or the
        // cast matched nothing.
        EXPECT_EQ(linears, 5);
    }
}

// Records the names the blocks ask the run-time LoRA adapter for; every operation is the block's own.
class RecordingAdapter : public WeightAdapter {
public:
    // Names in the order they were asked for. A name that is asked for twice appears twice, so the
    // test searches the list instead of comparing it as a whole.
    std::vector<std::string> patched;

    // Returning the weight unchanged keeps the graph as it would be without a LoRA, so a lookup
    // leaves no trace except its name.
    ggml_tensor* patch_weight(ggml_context*, ggml_backend*, ggml_tensor* weight, const std::string& name) override {
        patched.push_back(name);
        return weight;
    }
    // Linear layers come through here and are not recorded, since the test is about scales and
    // tables only. The precision flag and the scale are passed on so that the layer is built as
    // its block asked.
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend*, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string&, ForwardParams params) override {
        return ggml_ext_linear(ctx, x, w, b, params.linear_params.force_prec_f32, params.linear_params.scale);
    }
    ggml_tensor* add_to_linear_output(ggml_context*, ggml_backend*, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                      const std::string&, ForwardParams) override {
        return out;
    }
    // The adapter adds no nodes of its own, so it needs no extra room in the graph.
    size_t extra_graph_size() override { return 0; }
};

// A LoRA entry for a norm scale or a modulation table is looked up under the block path followed by
// "scale.weight" / "lin.weight", not under the registered parameter name.
TEST(Krea2Blocks, RunTimeLoraNamesOfScalesAndTables) {
    // A small block with a head width of 64 / 4 = 16. The names do not depend on the sizes, and
    // small sizes keep the graph cheap to build.
    tavrin::krea2::Krea2Config p;
    p.features = 64;
    p.heads = 4;
    p.kv_heads = 2;
    GraphHarness h;
    tavrin::krea2::KreaSingleStreamBlock block(p);
    tavrin::krea2::KreaLastLayer last(p);
    test::LoadedBlock loaded(block, {}, kPrefix + ".blocks.0", h.backend());
    test::LoadedBlock loaded_last(last, {}, kPrefix + ".last", h.backend());
    // The test keeps its own reference next to the one in the context, so that the recorded names
    // can be read after the forward calls.
    auto adapter = std::make_shared<RecordingAdapter>();
    GGMLRunnerContext rc = test::block_context(h);
    rc.weight_adapter = adapter;
    ggml_tensor* x = h.input(std::vector<float>(64 * 3, 0.5f), 64, 3, 1);
    // The block's modulation table has six parts of the model width, so its condition is 6 * 64 =
    // 384 values. The last layer gets a condition of a single width, 64.
    ggml_tensor* cond = h.input(std::vector<float>(6 * 64, 0.1f), 6 * 64, 1, 1);
    // The adapter is asked while the graph is being built, so the two forward calls are enough and
    // no compute follows.
    block.forward(&rc, x, cond, nullptr, nullptr, -1);
    last.forward(&rc, x, h.input(std::vector<float>(64, 0.1f), 64, 1, 1));
    const std::string b = kPrefix + ".blocks.0.";
    for (const std::string& name :
         {b + "prenorm.scale.weight", b + "postnorm.scale.weight", b + "attn.qknorm.qnorm.scale.weight",
          b + "attn.qknorm.knorm.scale.weight", b + "mod.lin.weight", kPrefix + ".last.norm.scale.weight",
          kPrefix + ".last.modulation.lin.weight"}) {
        EXPECT_NE(std::find(adapter->patched.begin(), adapter->patched.end(), name), adapter->patched.end()) << name;
    }
    // Also requires that the registered name is not asked for as well. Finding the right name
    // alone would not show that.
    EXPECT_EQ(std::find(adapter->patched.begin(), adapter->patched.end(), b + "prenorm.scale"), adapter->patched.end());
}

// ---------------------------------------------------------------------------------------------
// Positions

using Ids = tavrin::rope::Ids;

// Rows of {index, row, column} with the column running fastest, the order in which image tokens
// follow each other. The sizes h and w count tokens, not latent cells, and row0 and col0 shift the
// whole grid. A size of zero gives no rows.
Ids grid_rows(float index, int64_t h, int64_t w, float row0, float col0) {
    Ids ids;
    for (int64_t r = 0; r < h; ++r) {
        for (int64_t c = 0; c < w; ++c) {
            ids.push_back({index, row0 + (float)r, col0 + (float)c});
        }
    }
    return ids;
}

// The order of the parts is the order of the token sequence: text first, then the image, then the
// references as they were given.
Ids join(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// With a patch size of 2 the 128 x 128 latent becomes 64 x 64 = 4096 image tokens, and a 64 x 64
// reference becomes 32 x 32 = 1024. With two references the table has 77 + 4096 + 2048 = 6221
// rows. In fixed mode both references share index 1, so rows have to keep them apart: the first
// takes rows 0 to 31 and the second rows 64 to 95.
TEST(Krea2Positions, TextImageAndReferenceRows) {
    using tavrin::rope::RefIndexMode;
    const Ids text77(77, {0.0f, 0.0f, 0.0f});
    const Ids image = grid_rows(0, 64, 64, 0, 0);
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> refs;
        RefIndexMode mode;
        Ids want;
    } cases[] = {
        {"77 text tokens and a 128 x 128 latent", {}, RefIndexMode::INCREASE, join({text77, image})},
        {"increase: indices 1 and 2",
         {{64, 64}, {64, 64}},
         RefIndexMode::INCREASE,
         join({text77, image, grid_rows(1, 32, 32, 0, 0), grid_rows(2, 32, 32, 0, 0)})},
        {"decrease: below the target, -1 and -2",
         {{64, 64}, {64, 64}},
         RefIndexMode::DECREASE,
         join({text77, image, grid_rows(-1, 32, 32, 0, 0), grid_rows(-2, 32, 32, 0, 0)})},
        {"fixed: both at index 1, the second below the first",
         {{64, 64}, {64, 64}},
         RefIndexMode::FIXED,
         join({text77, image, grid_rows(1, 32, 32, 0, 0), grid_rows(1, 32, 32, 64, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin::rope::Positions positions;
        const Ids ids = tavrin::krea2::krea2_position_ids(77, 128, 128, 2, c.refs, c.mode, &positions);
        ASSERT_EQ(ids.size(), c.want.size());
        EXPECT_EQ(ids, c.want);
        // One region for the target image and one for each reference; the text has none, which is
        // why region 0 begins at token 77. The size is asserted first because the next lines index
        // into the list.
        ASSERT_EQ(positions.regions.size(), 1 + c.refs.size());
        EXPECT_EQ(positions.regions[0].begin, 77u);
        EXPECT_EQ(positions.regions[0].count, 4096u);
        EXPECT_EQ(positions.token_count, (uint64_t)ids.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Names

// Every tensor of the diffusers model reaches its original name (the rows diffusers' own converter
// takes back, checked by the fixture script).
TEST(Krea2Names, EveryDiffusersTensorHasItsOriginalName) {
    nlohmann::json rows;
    std::ifstream(fixture("krea2_names.json")) >> rows;
    // Guards against a truncated table, with which the loop below would check little or nothing
    // and still pass.
    ASSERT_GT(rows.size(), 60u);
    for (const auto& row : rows) {
        const std::string diffusers = row.at(0), original = row.at(1);
        EXPECT_EQ(convert_tensor_name(kPrefix + "." + diffusers, VERSION_KREA2), kPrefix + "." + original);
        // A name already in the original layout must come out unchanged. The single-file network
        // goes through the same conversion as the diffusers folder, so a second rewrite of a
        // converted name would break its loading.
        EXPECT_EQ(convert_tensor_name(kPrefix + "." + original, VERSION_KREA2), kPrefix + "." + original);
    }
}

// ---------------------------------------------------------------------------------------------
// Networks from files

// form "diffusers": the folder (config.json, one safetensors file of diffusers' names, F32);
// "original": the single file of the original layout (F16). `edit` changes the manifest first.
std::string write_network(const test::TempFolder& dir, const std::string& form,
                          const std::function<void(nlohmann::json&)>& edit = {}) {
    // Any form other than "original" is written as the diffusers folder. The returned path lies
    // inside the given temporary folder, so that folder has to stay alive for as long as the
    // weights are read.
    nlohmann::json manifest =
        test::read_manifest(fixture(form == "original" ? "krea2_original.manifest.json.gz" : "krea2.manifest.json.gz"));
    if (edit) {
        edit(manifest);
    }
    if (form == "original") {
        const std::string path = dir.path("krea2.safetensors");
        test::write_manifest_model(manifest, path);
        return path;
    }
    const std::string config = dir.path("krea2_transformer/config.json");
    {
        // Copies the configuration byte for byte. Both streams are closed by the end of this
        // scope, so the file is complete on disk before the path is returned.
        std::ifstream in(fixture("krea2.config.json"));
        std::ofstream(config) << in.rdbuf();
    }
    // Cuts off only the file name and keeps the trailing slash, so the result can have a file name
    // appended and is also the folder path handed to the loader.
    const std::string root = config.substr(0, config.size() - std::string("config.json").size());
    test::write_manifest_model(manifest, root + "diffusion_pytorch_model.safetensors");
    return root;
}

// Members are destroyed in reverse order: first the runner, then the weights whose manager it was
// given, then the folder with the files. Moving the runner up would let the weights go before it.
struct LoadedNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::krea2::Krea2Runner> runner;
};

// The order matters. The names have to be converted before the runner is built, because it looks
// in the catalog for original names, and the weights are filled last, once the runner has its
// parameters. The checks here do not stop the test, so a caller that needs a usable runner has to
// look at init_ok itself.
void load_into(LoadedNet& n, const std::string& form) {
    EXPECT_TRUE(n.weights.add_source(write_network(n.dir, form), kPrefix + "."));
    n.weights.convert(VERSION_KREA2);
    n.runner = std::make_unique<tavrin::krea2::Krea2Runner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                            n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
}

// One network for each form, loaded on first use and shared by the tests of this process. Settings
// made on the runner therefore carry over to the next user. The slot is set before loading, so a
// network that failed to load is handed out again and not loaded a second time.
LoadedNet& network(const std::string& form) {
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    auto& slot = cache[form];
    if (!slot) {
        slot = std::make_unique<LoadedNet>();
        load_into(*slot, form);
    }
    return *slot;
}

using Call = test::ImageCall;

// The parameters hold pointers into the call, so the call must live until compute returns. The
// references are passed even when refs_enabled is false; the network itself then has to leave them
// out, and one test relies on that.
tavrin::Tensor<float> run(tavrin::krea2::Krea2Runner& runner, const Call& call, bool force_zero,
                          bool refs_enabled = true) {
    DiffusionParams p;
    p.x = &call.x;
    p.timesteps = &call.t;
    p.context = &call.context;
    p.ref_latents = &call.refs;
    p.ref_latents_enabled = refs_enabled;
    p.ref_index_mode = tavrin::rope::RefIndexMode::INCREASE;
    p.force_ref_timestep_zero = force_zero;
    return runner.compute(2, p);
}

TEST(Krea2Network, MatchesDiffusersFromTheFolderAndTheOriginalFile) {
    const FixtureFile io("model/diffusion/krea2.io.safetensors");
    struct Case {
        // Names the set of inputs, while `want` names the tensor to compare with. They are
        // separate because one input set serves several results: "refs" is run both plain and with
        // its references at timestep 0.
        const char* input;
        const char* want;
        const char* form;
        bool force_zero;
        bool flash;
        // A bound on the normalised mean squared error, which is a squared quantity: 1e-10 allows
        // a relative error of about 1e-5, and 1e-6 one of about 1e-3.
        double tolerance;
    } cases[] = {
        // F32 weights against diffusers in float32.
        // F32 weights against diffusers in float32 (about 4e-12).
        {"t2i_even", "t2i_even:out", "diffusers", false, false, 1e-10},
        {"t2i_even", "t2i_even:out", "diffusers", false, true, 1e-10},
        {"t2i_odd", "t2i_odd:out", "diffusers", false, false, 1e-10},
        {"refs", "refs_plain:out", "diffusers", false, true, 1e-10},
        // The references modulated at timestep 0, against the fixture's torch forward.
        {"refs", "refs_zero:out", "diffusers", true, true, 1e-10},
        // F16 weights (norm scales and tables read as F32) against diffusers on the F16-rounded
        // weights; the products round their inputs to F16 as well (about 1.2e-7).
        {"t2i_even", "t2i_even:f16_out", "original", false, true, 1e-6},
        {"t2i_odd", "t2i_odd:f16_out", "original", false, false, 1e-6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.want) + " " + k.form + (k.flash ? ", flash" : ""));
        LoadedNet& n = network(k.form);
        // Set in each pass, because the cached runner is shared and would otherwise keep the
        // choice of the case before it.
        n.runner->set_flash_attention_enabled(k.flash);
        const Call call = test::image_call(io, k.input);
        const tavrin::Tensor<float> out = run(*n.runner, call, k.force_zero);
        const test::FixtureTensor want = io.get(k.want);
        // Stops the test here if the call was refused and returned an empty tensor, before the
        // values are compared.
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, k.tolerance) << "max abs " << a.max_abs;
    }
}

using test::LayerSplit;

// Runs the shared layer split test on this network. The function builds a network spread over the
// CPU and the given device and returns a closure that runs it once; the result is held against the
// same fixture tensor and tolerance as the plain reference case above.
INSTANTIATE_TEST_SUITE_P(Krea2, LayerSplit,
                         testing::Values(test::LayerSplitCase{
                             "diffusers folder with references",
                             [](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                                 // A network of its own instead of the cached one, because the
                                 // split changes where its layers live and would affect the other
                                 // tests. The shared pointer is captured by the returned closure
                                 // and keeps the runner alive until the last run.
                                 const auto n = std::make_shared<LoadedNet>();
                                 load_into(*n, "diffusers");
                                 // An empty function instead of a closure tells the caller that
                                 // there is nothing to run; the reason has already been reported
                                 // by load_into.
                                 if (!n->runner->init_ok()) {
                                     return {};
                                 }
                                 split_from_cpu_onto(*n->runner, kPrefix, device);
                                 const auto call = std::make_shared<Call>(
                                     test::image_call(FixtureFile("model/diffusion/krea2.io.safetensors"), "refs"));
                                 return [n, call] { return run(*n->runner, *call, false); };
                             },
                             "model/diffusion/krea2.io.safetensors",
                             "refs_plain:out",
                             1e-10,
                             false,
                             {},
                             false}));

// The zero-timestep flag without references, and references the request keeps from the network,
// both give the plain text-to-image call, bit for bit.
TEST(Krea2Network, ZeroTimestepFlagWithoutReferencesIsThePlainCall) {
    const FixtureFile io("model/diffusion/krea2.io.safetensors");
    LoadedNet& n = network("diffusers");
    const Call with_refs = test::image_call(io, "refs");
    // Copied from the call with references, so latent, timestep and context are the same and the
    // references are the only difference.
    Call plain = with_refs;
    plain.refs.clear();
    const tavrin::Tensor<float> base = run(*n.runner, plain, false);
    // Needed because two refused calls would both give empty results, and those would compare
    // equal below.
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(run(*n.runner, plain, true).values(), base.values());
    EXPECT_EQ(run(*n.runner, with_refs, true, false).values(), base.values());
    // The position table belongs to the most recent call, the one with references switched off. It
    // has 7 text rows and 4 x 4 image rows, 23 in all, which shows that the references were left
    // out and not merely ignored in the output.
    EXPECT_EQ(n.runner->last_position_ids().size(), (size_t)(7 + 4 * 4));
    // With the references the positions run on: indices 1 and 2 after the 4 x 4 image grid.
    ASSERT_FALSE(run(*n.runner, with_refs, true).empty());
    const Ids& ids = n.runner->last_position_ids();
    // The first reference adds 3 x 3 = 9 rows and the second 2 x 3 = 6, 38 in all. Row 23 is the
    // top left token of the first reference, {1, 0, 0}, and the last row is the bottom right token
    // of the second, {2, 1, 2}.
    ASSERT_EQ(ids.size(), (size_t)(7 + 16 + 9 + 6));
    EXPECT_EQ(ids[7 + 16], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(ids.back(), (std::vector<float>{2, 1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(Krea2Inputs, RefusedWithAnError) {
    LoadedNet& n = network("diffusers");
    const FixtureFile io("model/diffusion/krea2.io.safetensors");
    // A call the network accepts. Each case below spoils one input of it, so the message can only
    // come from that input.
    const Call ok = test::image_call(io, "refs");
    // The contents do not matter, since these tensors are refused for their shape. The fitting
    // context is 3 * 64 = 192 wide with 7 tokens.
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, t, ctx;
        std::vector<tavrin::Tensor<float>> refs;
        const char* message;
    } cases[] = {
        {"no context", ok.x, ok.t, {}, {}, "a text context is required"},
        {"one layer's width", ok.x, ok.t, zeros({64, 7, 1}), {}, "does not fit: width 192 (3 stacked layers of 64)"},
        {"a batch of contexts", ok.x, ok.t, zeros({192, 7, 2}), {}, "does not fit: width 192"},
        {"a batch of two", zeros({8, 8, 16, 2}), zeros({1}), ok.context, {}, "a batch of 2"},
        {"latent channels", zeros({8, 8, 4, 1}), ok.t, ok.context, {}, "the network's 16 channels"},
        {"reference channels", ok.x, ok.t, ok.context, {zeros({6, 6, 4, 1})}, "is not one latent of the network's 16"},
        {"a batch of references", ok.x, ok.t, ok.context, {zeros({6, 6, 16, 2})}, "is not one latent"},
        {"two timesteps", ok.x, zeros({2}), ok.context, {}, "one finite timestep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case, so a message logged by an earlier case cannot satisfy a
        // later one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, k.x, k.t, k.ctx, k.refs, tavrin::rope::RefIndexMode::INCREASE, true).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    // The slot-4 entry refuses a missing condition the same way, and the runner stays usable.
    tavrin_test::LogCapture log;
    // The context is the only required input left unset. This goes through the entry that takes
    // the parameter struct, while the cases above call the one with separate arguments.
    DiffusionParams p;
    p.x = &ok.x;
    p.timesteps = &ok.t;
    EXPECT_TRUE(n.runner->compute(2, p).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "a text context is required")) << log.dump();
    // A valid call after the refusals must still give a result, so a refusal may not leave
    // anything behind in the runner.
    EXPECT_FALSE(run(*n.runner, ok, true).empty());
}

// A diffusers folder either loads whole or is refused naming the weights: a modulation table of
// another shape than [6, D], a tensor the name table does not convert, a hostile block index.
TEST(Krea2Inputs, DiffusersFoldersRefusedNamingTheWeight) {
    // The return type is spelled out as a reference so that edits reach the manifest; a plain auto
    // would return a copy. An unknown name throws, so a renamed fixture tensor fails the test
    // instead of leaving the manifest unedited.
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
        std::function<void(nlohmann::json&)> edit;
        std::vector<std::string> messages;
    } cases[] = {
        {"a [D, 6] table",
         [&](nlohmann::json& m) {
             // The manifest writes shapes outermost first and the message prints them innermost
             // first, so {128, 6} is reported as [6, 128]. The element count is still 6 * 128 =
             // 768, so a check of the count alone would accept the swapped table.
             entry(m, "transformer_blocks.1.scale_shift_table")["shape"] = {128, 6};
         },
         {"the weight model.diffusion_model.blocks.1.mod.lin [6, 128] does not fit the network's [768]"}},
        {"a tensor without a row",
         [&](nlohmann::json& m) {
             // The renamed tensor has to show up twice in the message: its parameter is left
             // without a weight, and the stored weight fits no parameter. The block part of the
             // name is still converted, and only the unknown ending stays as it was.
             entry(m, "transformer_blocks.1.attn.norm_q.weight")["name"] = "transformer_blocks.1.attn.q_norm.weight";
         },
         {"no weight for 1 of", "model.diffusion_model.blocks.1.attn.qknorm.qnorm.scale",
          "1 stored weights fit none of them: model.diffusion_model.blocks.1.attn.q_norm.weight"}},
        {"block 1024",
         [&](nlohmann::json& m) {
             // Taken as a copy, so block 1 keeps its own table and the extra entry is one weight
             // too many. Appending may also move the array's elements, which would leave a
             // reference into it dangling.
             nlohmann::json extra = entry(m, "transformer_blocks.1.scale_shift_table");
             extra["name"] = "transformer_blocks.1024.scale_shift_table";
             m["tensors"].push_back(extra);
         },
         {"model.diffusion_model.blocks.1024.mod.lin"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Declared before the weights, so the folder outlives them. Each case writes its own
        // edited model and does not touch the cached networks.
        test::TempFolder dir;
        test::NetworkWeights w;
        ASSERT_TRUE(w.add_source(write_network(dir, "diffusers", k.edit), kPrefix + "."));
        w.convert(VERSION_KREA2);
        tavrin_test::LogCapture log;
        tavrin::krea2::Krea2Runner runner(test::cpu_backend(), w.catalog(), kPrefix, w.manager);
        EXPECT_FALSE(runner.init_ok());
        // Each fragment must be part of the one error text the runner keeps, so the missing weight
        // and the leftover one have to be reported together.
        for (const std::string& m : k.messages) {
            EXPECT_NE(runner.init_error().find(m), std::string::npos) << runner.init_error();
        }
    }
}

}  // namespace
