// PiD against torch modules written from its description (tools/fixtures/make_pid_fixtures.py; no
// published implementation exists): the probe on synthetic name maps, the position tables against
// NumPy, the gate placement, the joint block, the pixel block and the low-quality latent projector
// on inputs recorded inside a torch call (flash and matrix-product attention), the gate's sigma and
// bias cases, a single-token attention, and one runner call of a version 1 and a version 1.5
// network read through the model loader; the weights and requests refused with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/graph/ggml_extend.h"
#include "model/block_harness.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/pid.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

// Kept without a trailing dot. catalog_of adds the dot for its records and the block tests write
// it into their suffixes (".patch_blocks.1"), while the probe and the runner take the bare prefix.
const std::string kPrefix = "model.diffusion_model.net";

// Builds a catalogue from names and shapes alone, with no file behind it. That suffices for the
// probe and for a runner expected to refuse its weights, but nothing can be loaded from it. Shapes
// are in ggml order, fastest axis first, so {3, 3, 64, 512} is a 3 x 3 kernel from 64 to 512
// channels.
TensorStorageMap catalog_of(const std::vector<std::pair<std::string, std::vector<int64_t>>>& records) {
    TensorStorageMap m;
    for (const auto& [name, ne] : records) {
        TensorStorage ts;
        ts.name = kPrefix + "." + name;
        ts.n_dims = (int)ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        // Keyed by the full prefixed name, so a name listed twice keeps the later record.
        m[ts.name] = ts;
    }
    return m;
}

// The fixture networks' widths with what the probe reads from their files.
tavrin::pid::PiDConfig tiny(const tavrin::pid::PiDConfig& probed) {
    // Starts from the probed values so that the depths, the gate interval, the latent fields and
    // the rotary base stay as found in the file; the fields set below replace whatever the probe
    // returned. Both head widths come to 16 (64 / 4 and 32 / 2), which the two image axes of the
    // rotary table can share evenly.
    tavrin::pid::PiDConfig c = probed;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.pixel_hidden_size = 8;
    c.pixel_attn_dim = 32;
    c.pixel_num_heads = 2;
    c.patch_size = 4;
    c.context_dim = 24;
    // Sets the cut-off that the v1_grid case relies on: of its 12 text tokens, 6 are kept.
    c.max_text_tokens = 6;
    return c;
}

// Opened on first use and shared by the tests after that. Keys are "tables:<name>" for the host
// tables and "<case>:<input>" for recorded tensors, for example "v1:blk.s".
const FixtureFile& io() {
    static const FixtureFile f("model/diffusion/pid.io.safetensors");
    return f;
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST(PiDProbe, RecordFromTheNames) {
    using Records = std::vector<std::pair<std::string, std::vector<int64_t>>>;
    // Produces the names <list>0.w to <list>(count - 1).w. The depth has to come from the index in
    // the name, as the shape {4} says nothing: ten records end at patch_blocks.9.w and must give a
    // depth of 10.
    auto blocks = [](const char* list, int count) {
        Records r;
        for (int i = 0; i < count; ++i) {
            r.push_back({std::string(list) + std::to_string(i) + ".w", {4}});
        }
        return r;
    };
    // Concatenates record lists so that one case can combine blocks, gates and projector weights.
    auto join = [](std::initializer_list<Records> parts) {
        Records out;
        for (const Records& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // A gate sits before block 0 and then every interval blocks, so depth 14 has 7 gates at
    // interval 2 (0, 2, ... 12) and 5 at interval 3 (0, 3, 6, 9, 12). No interval gives 6, which
    // is why the six-gate case below expects a warning along with the rounded-up interval 14 / 6 =
    // 3.
    const Records gates7 = blocks("lq_proj.gate_modules.", 7), gates5 = blocks("lq_proj.gate_modules.", 5);
    // The presence of this name is what turns a case into version 1.5; the same projector kernel
    // without it is read as version 1.
    const Records pit = {{"lq_proj.pit_head.weight", {512, 1536}}};
    struct Case {
        const char* what;
        Records records;
        int64_t patch_depth, pixel_depth, interval, channels, down, unpatchify;
        bool pit, scalar;
        const char* warning;
        const char* error;
    } cases[] = {
        {"the empty map: version 1", {}, 14, 2, 2, 16, 8, 1, false, false, "", ""},
        {"patch blocks 0 to 9 give 10, not 14", blocks("patch_blocks.", 10), 10, 2, 2, 16, 8, 1, false, false, "", ""},
        {"patch blocks 0 to 19", join({blocks("patch_blocks.", 20), blocks("pixel_blocks.", 3)}), 20, 3, 2, 16, 8, 1,
         false, false, "", ""},
        {"gates 0 to 6 over 14 blocks", join({blocks("patch_blocks.", 14), gates7}), 14, 2, 2, 16, 8, 1, false, false,
         "", ""},
        {"gates 0 to 4 over 14 blocks", join({blocks("patch_blocks.", 14), gates5}), 14, 2, 3, 16, 8, 1, false, false,
         "", ""},
        {"6 gates over 14 blocks do not fit the interval",
         join({blocks("patch_blocks.", 14), blocks("lq_proj.gate_modules.", 6)}), 14, 2, 3, 16, 8, 1, false, false,
         "6 gate modules do not fit 14 patch blocks", ""},
        {"version 1 with 64 input channels",
         {{"lq_proj.latent_proj.0.weight", {3, 3, 64, 512}}},
         14,
         2,
         2,
         64,
         16,
         1,
         false,
         false,
         "",
         ""},
        {"version 1.5, 16 channels", join({pit, {{"lq_proj.latent_proj.0.weight", {3, 3, 16, 256}}}}), 14, 2, 2, 16, 8,
         1, true, false, "", ""},
        {"version 1.5, 32 channels: a 128-channel latent and the scalar gate",
         join({pit,
               {{"lq_proj.latent_proj.0.weight", {3, 3, 32, 512}},
                {"lq_proj.gate_modules.0.content_proj.weight", {3072, 1}}}}),
         14, 2, 14, 128, 16, 2, true, true, "", ""},
        {"version 1.5 with 48 channels", join({pit, {{"lq_proj.latent_proj.0.weight", {3, 3, 48, 512}}}}), 14, 2, 2, 48,
         8, 1, true, false, "", "reads 48 channels; a version 1.5 projector reads 16 or 32"},
        {"a block index of 1024",
         {{"patch_blocks.1024.w", {4}}},
         14,
         2,
         2,
         16,
         8,
         1,
         false,
         false,
         "",
         "patch_blocks.1024.w has a block index of 1024"},
    };
    // Each case gets its own log capture, so a message logged by one case cannot satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        std::string error;
        const tavrin::pid::PiDConfig p = tavrin::pid::probe_pid_config(catalog_of(c.records), kPrefix, &error);
        EXPECT_EQ(p.patch_depth, c.patch_depth);
        EXPECT_EQ(p.pixel_depth, c.pixel_depth);
        EXPECT_EQ(p.lq_interval, c.interval);
        // On a refused catalogue the latent fields are left unchecked, while the depths and the
        // interval above still have to match. For the block index of 1024 that means the depth
        // stays at 14 instead of growing to 1025.
        if (*c.error == '\0') {
            // In the 32-channel case the kernel's input width is not the latent's: an unpatchify
            // factor of 2 spreads 128 channels over 2 x 2 positions, leaving 128 / 4 = 32 for the
            // kernel, and the down factor goes from 8 to 16.
            EXPECT_EQ(p.lq_latent_channels, c.channels);
            EXPECT_EQ(p.lq_latent_down_factor, c.down);
            EXPECT_EQ(p.lq_latent_unpatchify_factor, c.unpatchify);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(p.has_pit_head, c.pit);
        EXPECT_EQ(p.lq_scalar_gate, c.scalar);
        // Padding mode and rotary base have no column of their own in the table, because both
        // follow from the version: replicate padding and base 128 with the pit head, neither of
        // them without it.
        EXPECT_EQ(p.lq_replicate_padding, c.pit);
        EXPECT_EQ(p.rope_base_h, c.pit ? 128 : 64);
        // Compares two booleans, so the check works in both directions: a listed warning must
        // appear, and a case that lists none fails if the search finds one.
        EXPECT_EQ(*c.warning != '\0', log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << log.dump();
        EXPECT_TRUE(log.has_fragment(std::string("pid: version = ") + (c.pit ? "1.5" : "1") +
                                     ", patch_depth = " + std::to_string(c.patch_depth)))
            << log.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Host tables and the gate placement

void expect_table(const std::vector<float>& got, const char* name, float tolerance = 2e-6f) {
    // The ASSERT checks in this helper return from the helper alone, so after a mismatch the
    // calling test goes on to its next table.
    const test::FixtureTensor want = io().get(std::string("tables:") + name);
    // Must come before the loop, which indexes the reference by the computed table's length.
    ASSERT_EQ(got.size(), want.values.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        // Stops at the first differing value, so a wrong table reports one index instead of
        // hundreds.
        ASSERT_NEAR(got[i], want.values[i], tolerance) << name << " at " << i;
    }
}

// Compares the host-side position tables with the recorded ones, then checks by hand the edge
// shapes and the side data (ids, frequencies, periods) that come with the values.
TEST(PiDTables, MatchTheFormulas) {
    // On its base grid the scaling is 1; a 3 x 5 grid on the 64 x 64 base scales the frequencies.
    expect_table(tavrin::pid::rope_2d(4, 6, 16, 4, 6, 10000.0f, 16.0f).values, "rope_2d_base");
    expect_table(tavrin::pid::rope_2d(3, 5, 16, 64, 64, 10000.0f, 16.0f).values, "rope_2d_scaled");
    // 1 x 1: both positions 0, the identity.
    const RopeEmbedding one = tavrin::pid::rope_2d(1, 1, 16, 64, 64, 10000.0f, 16.0f);
    expect_table(one.values, "rope_2d_1x1");
    // A single patch still gets one id triple. With both positions 0 the rotation angle is 0,
    // which is the identity matrix.
    EXPECT_EQ(one.ids, (tavrin::rope::Ids{{0, 0, 0}}));
    // dim 4: one frequency per axis, and it is 1.
    const RopeEmbedding dim4 = tavrin::pid::rope_2d(2, 3, 4, 64, 64, 10000.0f, 16.0f);
    expect_table(dim4.values, "rope_2d_dim4");
    // The size is asserted first because the next lines index both entries. Axis 2 is listed
    // before axis 1, an order that code reading the frequencies has to respect.
    ASSERT_EQ(dim4.frequencies.size(), 2u);
    EXPECT_EQ(dim4.frequencies[0].axis, 2u);
    EXPECT_EQ(dim4.frequencies[0].omega, 1.0f);
    EXPECT_EQ(dim4.frequencies[1].axis, 1u);
    // The positions span 0 .. 16 on each axis; the circular period is the span plus one step.
    EXPECT_EQ(dim4.ids.back(), (std::vector<float>{0, 16, 16}));
    ASSERT_EQ(dim4.positions.regions.size(), 1u);
    // Two rows lie at 0 and 16, a step of 16, so the period is 2 x 16 = 32. Three columns lie at
    // 0, 8 and 16, a step of 8, so it is 3 x 8 = 24.
    EXPECT_FLOAT_EQ(dim4.positions.regions[0].y_period, 2 * 16.0f);
    EXPECT_FLOAT_EQ(dim4.positions.regions[0].x_period, 3 * 8.0f);
    // A single row has no step to derive a period from; the expected value is 1, not 0.
    EXPECT_EQ(one.positions.regions[0].y_period, 1.0f);

    // Zero positions must give an empty table, not an error.
    EXPECT_TRUE(tavrin::pid::rope_1d(0, 16, 10000.0f).empty());
    expect_table(tavrin::pid::rope_1d(5, 16, 10000.0f), "rope_1d");
    // 3 x 4 positions with 8 values each, 96 floats in all; the first 8 belong to pixel (0, 0).
    const std::vector<float> pos = tavrin::pid::sincos_pos_embed_2d(3, 4, 8);
    expect_table(pos, "sincos");
    // Pixel (0, 0): sines 0 and cosines 1, column then row.
    EXPECT_EQ(std::vector<float>(pos.begin(), pos.begin() + 8), (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1}));
}

// The block list depends on depth and interval alone, so the network is constructed without
// weights. At interval 3 the last gate is at 12, since 15 would lie past block 13; the 7 and 5
// gates agree with the counts the probe test uses.
TEST(PiDTables, GatesActBeforeEveryIntervalthBlock) {
    tavrin::pid::PiDConfig c = tiny(tavrin::pid::PiDConfig());
    c.patch_depth = 14;
    c.lq_interval = 2;
    EXPECT_EQ(tavrin::pid::PixelDiT(c).gate_blocks(), (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12}));
    c.lq_interval = 3;
    EXPECT_EQ(tavrin::pid::PixelDiT(c).gate_blocks(), (std::vector<int64_t>{0, 3, 6, 9, 12}));
}

// ---------------------------------------------------------------------------------------------
// Blocks on inputs recorded inside the torch call

struct NetFiles {
    // Declared first and therefore destroyed last, after values, which is opened from a file
    // inside this folder.
    test::TempFolder dir;
    std::string path;
    TensorStorageMap catalog;
    // Held by pointer because the file it opens does not exist until the constructor body has
    // written it.
    std::unique_ptr<FixtureFile> values;
    tavrin::pid::PiDConfig config;

    // The order matters: the weights file is written from its manifest, opened once for its values
    // and parsed once for its catalogue, and then probed. The checks are EXPECT because the fatal
    // ASSERT macros return from the function, which a constructor does not allow.
    explicit NetFiles(const std::string& tag) {
        path = dir.path("pid_" + tag + ".safetensors");
        test::write_random_model(test::diffusion_fixture("pid_" + tag + ".manifest.json.gz"), path);
        values = std::make_unique<FixtureFile>(path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(path, ""));
        catalog = loader.catalog();
        std::string error;
        // Depth, gates and latent layout come from the file's names, so the block tests exercise
        // the probe as well; the narrow widths are put over them afterwards.
        config = tiny(tavrin::pid::probe_pid_config(catalog, kPrefix, &error));
        EXPECT_EQ(error, "");
    }
    // Writes and parses a fixture network once per tag and then shares it. The map owns the
    // objects through pointers, so a returned reference stays valid when another tag is added. It
    // is const because several tests read the same instance.
    static const NetFiles& get(const std::string& tag) {
        static std::map<std::string, std::unique_ptr<NetFiles>> cache;
        auto& slot = cache[tag];
        if (!slot) {
            slot = std::make_unique<NetFiles>(tag);
        }
        return *slot;
    }
};

// Puts a recorded tensor into the graph as an input with its stored shape, passing four axes
// whatever the record's rank.
ggml_tensor* input(GraphHarness& h, const std::string& name) {
    const test::FixtureTensor t = io().get(name);
    return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
}

// Shapes a flat rotary table as 2 x 2 matrices, half of them per position, and derives the number
// of positions. A 4 x 8 grid with head width 16 has half = 8 and 1024 floats, so 1024 / (4 x 8) =
// 32 positions.
ggml_tensor* table(GraphHarness& h, const std::vector<float>& values, int64_t half) {
    return h.input(values, 2, 2, half, (int64_t)values.size() / (4 * half));
}

// The recorded tensor is the reference and goes second.
double nmse_to(const std::vector<float>& got, const std::string& name) {
    return test::agreement(got, io().get(name).values).nmse;
}

// Feeds each block the inputs recorded inside the torch call instead of the output of the block
// before it, so a mismatch points at one block and errors do not add up along the network.
TEST(PiDBlocks, MatchTheTorchModules) {
    for (const char* tag : {"v1", "v15"}) {
        const NetFiles& f = NetFiles::get(tag);
        const tavrin::pid::PiDConfig& c = f.config;
        // The recorded grid is 4 x 8 patches, which at patch size 4 is 16 x 32 pixels. Both head
        // widths, d and dp, are 16.
        const int64_t rows = 4, cols = 8, d = c.hidden_size / c.num_heads, dp = c.pixel_attn_dim / c.pixel_num_heads;
        const std::string v = tag;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(v + (flash ? ", flash" : ""));
            {
                // The inner scopes give each block its own harness, so the two graphs and their
                // weights do not mix.
                GraphHarness h;
                tavrin::pid::MMDiTBlockT2I block(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
                test::LoadedBlock loaded(block, f.catalog, kPrefix + ".patch_blocks.1", h.backend(), f.values.get());
                // Fatal on purpose: computing with weights that were not loaded would only give a
                // misleading mismatch.
                ASSERT_TRUE(loaded.ok);
                GGMLRunnerContext rc = test::block_context(h);
                rc.flash_attn_enabled = flash;
                // Switched together with flash attention, so the two passes cover both settings of
                // each flag, though not the mixed combinations.
                rc.cpu_gemm = flash;
                // Taken from the record and not from max_text_tokens, because the rotary table
                // needs exactly one position per recorded text token.
                const int64_t n_txt = io().get(v + ":blk.y").ne_at(1);
                auto [s, y] = block.forward(
                    &rc, input(h, v + ":blk.s"), input(h, v + ":blk.y"), input(h, v + ":blk.t_cond"),
                    table(h, tavrin::pid::rope_2d(rows, cols, d, c.rope_base_h, c.rope_base_w, 1e4f, 16.0f).values,
                          d / 2),
                    table(h, tavrin::pid::rope_1d(n_txt, d, c.rope_theta), d / 2));
                // Joins the image and text streams along the token axis so that one compute yields
                // both. For a single batch this lays the text values directly after the image
                // values, which is the order in which want is assembled below.
                const std::vector<float> got = h.compute(ggml_concat(h.ctx(), s, y, 1));
                std::vector<float> want = io().get(v + ":blk.s_out").values;
                const std::vector<float> want_y = io().get(v + ":blk.y_out").values;
                want.insert(want.end(), want_y.begin(), want_y.end());
                EXPECT_LT(test::agreement(got, want).nmse, 1e-11) << "patch block";
            }
            {
                GraphHarness h;
                tavrin::pid::PiTBlock block(c.pixel_hidden_size, c.hidden_size, c.patch_size, c.pixel_attn_dim,
                                            c.pixel_num_heads);
                test::LoadedBlock loaded(block, f.catalog, kPrefix + ".pixel_blocks.0", h.backend(), f.values.get());
                ASSERT_TRUE(loaded.ok);
                GGMLRunnerContext rc = test::block_context(h);
                rc.flash_attn_enabled = flash;
                rc.cpu_gemm = flash;
                // The block takes its size in pixels (16 x 32), but the rotary table is built for
                // the 4 x 8 patch grid, because its attention runs over patches and not over
                // single pixels.
                ggml_tensor* out = block.forward(
                    &rc, input(h, v + ":blk.pixels"), input(h, v + ":blk.cond"), rows * c.patch_size,
                    cols * c.patch_size,
                    table(h, tavrin::pid::rope_2d(rows, cols, dp, c.rope_base_h, c.rope_base_w, 1e4f, 16.0f).values,
                          dp / 2));
                // The tensor library's GELU reads a half-precision table.
                EXPECT_LT(nmse_to(h.compute(out), v + ":blk.pixels_out"), 1e-7) << "pixel block";
            }
        }
        // Outside the flash loop, so the projector runs once per network.
        GraphHarness h;
        tavrin::pid::LQProjection2D proj(c);
        test::LoadedBlock loaded(proj, f.catalog, kPrefix + ".lq_proj", h.backend(), f.values.get());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        rc.cpu_gemm = true;  // the program's CPU convolutions, as a runner on the CPU takes them
        // Returns one feature map per gate, and for version 1.5 one more for the pit head. They
        // are compared joined along the token axis, so the order of the maps is checked too.
        std::vector<ggml_tensor*> maps = proj.forward(&rc, input(h, v + ":lq"), rows, cols);
        EXPECT_EQ(maps.size(), (size_t)(c.lq_gate_count() + (c.has_pit_head ? 1 : 0)));
        // Convolution kernels are held in F16 (the torch modules' are F32).
        EXPECT_LT(nmse_to(h.compute(ggml_ext_vec_concat(h.ctx(), maps, 1)), v + ":blk.features"), 2e-6)
            << v << " projector";
    }
}

// With every modulation chunk zero (gates zero) both blocks give back their input.
TEST(PiDBlocks, ZeroModulationGivesBackTheInput) {
    // One network is enough here, since the property tested does not depend on the recorded
    // outputs: the recorded inputs themselves are the reference.
    const NetFiles& f = NetFiles::get("v1");
    const tavrin::pid::PiDConfig& c = f.config;
    const int64_t rows = 4, cols = 8, d = c.hidden_size / c.num_heads, dp = c.pixel_attn_dim / c.pixel_num_heads;
    // Overwrites the weights and biases of the modulation layers and leaves the attention and
    // feed-forward weights as loaded. The branches thus still compute real values, and only their
    // zero gates keep them out of the result.
    auto zero_modulation = [](test::LoadedBlock& loaded) {
        for (auto& [name, t] : loaded.tensors) {
            if (name.find("adaLN_modulation") != std::string::npos) {
                test::set_tensor_values(t, std::vector<float>((size_t)ggml_nelements(t), 0.0f));
            }
        }
    };
    {
        GraphHarness h;
        tavrin::pid::MMDiTBlockT2I block(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
        test::LoadedBlock loaded(block, f.catalog, kPrefix + ".patch_blocks.1", h.backend(), f.values.get());
        ASSERT_TRUE(loaded.ok);
        // Has to follow loading, which would otherwise put the file's values back, and come before
        // the graph is computed.
        zero_modulation(loaded);
        GGMLRunnerContext rc = test::block_context(h);
        const int64_t n_txt = io().get("v1:blk.y").ne_at(1);
        auto [s, y] = block.forward(
            &rc, input(h, "v1:blk.s"), input(h, "v1:blk.y"), input(h, "v1:blk.t_cond"),
            table(h, tavrin::pid::rope_2d(rows, cols, d, c.rope_base_h, c.rope_base_w, 1e4f, 16.0f).values, d / 2),
            table(h, tavrin::pid::rope_1d(n_txt, d, c.rope_theta), d / 2));
        std::vector<float> want = io().get("v1:blk.s").values;
        const std::vector<float> want_y = io().get("v1:blk.y").values;
        want.insert(want.end(), want_y.begin(), want_y.end());
        // Exact equality, with no tolerance: adding a finite branch multiplied by 0 leaves a float
        // unchanged, so any difference means something bypasses the gate.
        EXPECT_EQ(h.compute(ggml_concat(h.ctx(), s, y, 1)), want) << "patch block";
    }
    GraphHarness h;
    tavrin::pid::PiTBlock block(c.pixel_hidden_size, c.hidden_size, c.patch_size, c.pixel_attn_dim, c.pixel_num_heads);
    test::LoadedBlock loaded(block, f.catalog, kPrefix + ".pixel_blocks.0", h.backend(), f.values.get());
    ASSERT_TRUE(loaded.ok);
    zero_modulation(loaded);
    GGMLRunnerContext rc = test::block_context(h);
    ggml_tensor* out = block.forward(
        &rc, input(h, "v1:blk.pixels"), input(h, "v1:blk.cond"), rows * c.patch_size, cols * c.patch_size,
        table(h, tavrin::pid::rope_2d(rows, cols, dp, c.rope_base_h, c.rope_base_w, 1e4f, 16.0f).values, dp / 2));
    // Exact for the same reason as the patch block above.
    EXPECT_EQ(h.compute(out), io().get("v1:blk.pixels").values) << "pixel block";
}

// With sigma 0 the gate does not see log_alpha; a large negative content bias closes it; with the
// scalar form one value gates every channel of a token.
TEST(PiDBlocks, SigmaAwareGateCases) {
    const int64_t dim = 4, N = 3;
    std::vector<float> xs(dim * N), fs(dim * N);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = 0.1f * (float)i - 0.4f;
        // The scalar check below divides by these values. The closest to zero are about 0.01 at i
        // = 6 and -0.04 at i = 7.
        fs[i] = 0.31f - 0.05f * (float)i;  // never zero
    }
    // Builds a fresh gate for each call, so the runs differ in nothing but the four arguments. The
    // catalogue is empty and the parameters are filled by name, with the prefix "g." that
    // LoadedBlock was given.
    auto run = [&](bool scalar, float log_alpha, float sigma, float bias) {
        GraphHarness h;
        tavrin::pid::SigmaAwareGate gate(dim, scalar);
        test::LoadedBlock loaded(gate, {}, "g", h.backend());
        for (auto& [name, t] : loaded.tensors) {
            std::vector<float> v((size_t)ggml_nelements(t), 0.0f);
            if (name == "g.log_alpha") {
                v[0] = log_alpha;
            } else if (name == "g.content_proj.bias") {
                std::fill(v.begin(), v.end(), bias);
            } else {
                for (size_t i = 0; i < v.size(); ++i) {
                    // Uneven weights make the content part of the gate vary with the inputs; with
                    // constant weights the comparisons below would show less.
                    v[i] = 0.2f * std::sin(0.7f * (float)i);
                }
            }
            test::set_tensor_values(t, v);
        }
        GGMLRunnerContext rc = test::block_context(h);
        return h.compute(gate.forward(&rc, h.input(xs, dim, N, 1), h.input(fs, dim, N, 1), h.input({sigma}, 1)));
    };
    // At sigma 0, values of 0 and 3 for log_alpha must agree exactly. The next check, at sigma 1,
    // is its counterpart: without it a gate that ignored log_alpha altogether would pass.
    EXPECT_EQ(run(false, 0.0f, 0.0f, 0.0f), run(false, 3.0f, 0.0f, 0.0f));
    EXPECT_NE(run(false, 0.0f, 1.0f, 0.0f), run(false, 3.0f, 1.0f, 0.0f));
    // The bias is so far below anything the weights can contribute that the gate must come out as
    // exactly 0, hence the comparison without tolerance.
    const std::vector<float> closed = run(false, 0.0f, 0.0f, -1e4f);
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(closed[i], xs[i]);
    }
    // Scalar gate: (out - x) / feature is the same for every channel of a token.
    const std::vector<float> s = run(true, 0.0f, 0.0f, 0.0f);
    for (int64_t t = 0; t < N; ++t) {
        // Solves out = x + g * feature for g at channel 0 of the token, which the remaining
        // channels are then compared with. Dividing by a feature near 0.01 magnifies rounding
        // about a hundredfold, so the comparison needs its tolerance.
        const float g0 = (s[(size_t)(t * dim)] - xs[(size_t)(t * dim)]) / fs[(size_t)(t * dim)];
        for (int64_t c = 1; c < dim; ++c) {
            const size_t i = (size_t)(t * dim + c);
            EXPECT_NEAR((s[i] - xs[i]) / fs[i], g0, 1e-5f);
        }
    }
}

// A single patch: the attention over one token is "proj" of that token's value, whatever the
// queries and keys, on the fused path (K/V scale 1/128) and the matrix-product path alike.
TEST(PiDBlocks, RotaryAttentionOverOneToken) {
    // 32 channels over 2 heads give a head width of 16, and therefore 8 rotation matrices for the
    // single position.
    const int64_t dim = 32, heads = 2;
    std::vector<float> xs(dim);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = std::cos(0.3f * (float)i);
    }
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "matrix products");
        GraphHarness h;
        tavrin::pid::RotaryAttention attn(dim, heads);
        test::LoadedBlock loaded(attn, {}, "a", h.backend());
        for (auto& [name, t] : loaded.tensors) {
            std::vector<float> v((size_t)ggml_nelements(t));
            for (size_t i = 0; i < v.size(); ++i) {
                // The softmax over a single key is 1 whatever the scores, so these values need not
                // be realistic, just non-zero and uneven enough to expose a wrong slice or a
                // swapped projection.
                v[i] = name.find("norm") != std::string::npos ? 1.0f : 0.1f * std::sin(0.37f * (float)i + 1.0f);
            }
            test::set_tensor_values(t, v);
        }
        GGMLRunnerContext rc = test::block_context(h);
        rc.flash_attn_enabled = flash;
        rc.cpu_gemm = flash;
        ggml_tensor* x = h.input(xs, dim, 1, 1);
        // The 2 x 2 identity, the rotation of position 0, repeated for each of the 8 matrices.
        const std::vector<float> identity = {1, 0, 0, 1};
        std::vector<float> pe;
        for (int i = 0; i < 8; ++i) {
            pe.insert(pe.end(), identity.begin(), identity.end());
        }
        ggml_tensor* got = attn.forward(&rc, x, h.input(pe, 2, 2, 8, 1));
        // proj(v): the last third of the fused projection.
        std::map<std::string, ggml_tensor*>& w = loaded.tensors;
        // Rebuilds the expected result from the same weight tensors in the same graph. The
        // projection yields 3 x 32 = 96 floats in the order query, key, value, so the value starts
        // at float 64, which is byte 256.
        ggml_tensor* qkv = ggml_mul_mat(h.ctx(), w.at("a.qkv.weight"), x);
        ggml_tensor* value = ggml_cont(h.ctx(), ggml_view_1d(h.ctx(), qkv, dim, 2 * dim * sizeof(float)));
        ggml_tensor* want = ggml_add(h.ctx(), ggml_mul_mat(h.ctx(), w.at("a.proj.weight"), value), w.at("a.proj.bias"));
        // Evaluates both results in one compute: the first 32 floats are the block's output and
        // the next 32 the expected ones.
        const std::vector<float> both = h.compute(ggml_concat(h.ctx(), ggml_reshape_1d(h.ctx(), got, dim), want, 0));
        for (int64_t i = 0; i < dim; ++i) {
            EXPECT_NEAR(both[(size_t)i], both[(size_t)(dim + i)], 1e-5f) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The network through the loader

struct LoadedNet {
    // Members are destroyed in reverse order: first the runner, then the weights whose manager it
    // was built with, and the folder with the file last.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::pid::PiDRunner> runner;
};

// Fills a network in place, so that the cached instances and the separate ones of the layer-split
// cases share the same steps. Failures are recorded without stopping, so a caller that depends on
// the runner has to check init_ok itself.
void load_into(LoadedNet& n, const std::string& tag) {
    const std::string path = n.dir.path("pid_" + tag + ".safetensors");
    test::write_random_model(test::diffusion_fixture("pid_" + tag + ".manifest.json.gz"), path);
    EXPECT_TRUE(n.weights.add_source(path, ""));
    // Comes before the probe and the runner, which both look up names under kPrefix in the
    // catalogue as it stands after conversion.
    n.weights.convert(VERSION_PID);
    std::string error;
    // Probed here and not left to the runner, because the runner must be handed the narrow fixture
    // widths that tiny sets.
    const tavrin::pid::PiDConfig probed = tavrin::pid::probe_pid_config(n.weights.catalog(), kPrefix, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(probed.patch_depth, 4);
    EXPECT_EQ(probed.has_pit_head, tag == "v15");
    n.runner = std::make_unique<tavrin::pid::PiDRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix, tiny(probed),
                                                        n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    // Last step: the values go into the parameters the runner created, so it has to be constructed
    // first.
    n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
}

// Loads each network once and shares it between tests. The runner keeps its state from one test to
// the next, including the flash attention setting, so a test that depends on a setting must set
// it.
LoadedNet& network(const std::string& tag) {
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    auto& slot = cache[tag];
    if (!slot) {
        slot = std::make_unique<LoadedNet>();
        load_into(*slot, tag);
    }
    return *slot;
}

// c selects the image, context and latent, and inputs selects the timesteps. They are separate
// because the v1_grid case takes its timesteps from the v1 record.
tavrin::Tensor<float> run(tavrin::pid::PiDRunner& runner, const std::string& c, const std::string& inputs) {
    const tavrin::Tensor<float> x = host_tensor(io().get(c + ":x")), t = host_tensor(io().get(inputs + ":t")),
                                context = host_tensor(io().get(c + ":context"));
    const std::vector<tavrin::Tensor<float>> refs = {host_tensor(io().get(c + ":lq"))};
    // Holds pointers to the tensors above, which therefore have to stay alive until compute
    // returns.
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.ref_latents = &refs;
    p.ref_latents_enabled = true;
    return runner.compute(2, p);
}

TEST(PiDNetwork, MatchesTheTorchNetwork) {
    struct Case {
        const char* net;
        const char* c;
        bool flash;
    } cases[] = {
        // 30 x 14, padded to 32 x 16 and cropped back; a latent of half the patch grid (resampled);
        // v1.5 with a single text token and its 128-channel latent pixel-shuffled.
        {"v1", "v1", false},
        {"v1", "v1", true},
        {"v15", "v15", false},
        {"v15", "v15", true},
        // A latent on the patch grid (not resampled) and 12 text tokens cut to the 6 positions.
        {"v1", "v1_grid", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.c) + (k.flash ? ", flash" : ""));
        LoadedNet& n = network(k.net);
        // Set for each case, since the v1 and v15 runners are shared and still carry the previous
        // case's setting.
        n.runner->set_flash_attention_enabled(k.flash);
        const tavrin::Tensor<float> out = run(*n.runner, k.c, k.net);
        const test::FixtureTensor want = io().get(std::string(k.c) + ":out");
        // Also checks the cropping: the network runs on the padded 32 x 16 image, and the result
        // must be back at 30 x 14.
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        // The projector's convolution kernels are held in F16 and the pixel stage's GELU reads a
        // half-precision table; the torch modules compute in F32 throughout.
        EXPECT_LT(a.nmse, 5e-6) << "max abs " << a.max_abs;
    }
}

using test::LayerSplit;

// Describes one layer-split case. Creating it builds just strings and a closure, so registering
// the suite loads no network; that waits until the closure is called with a device.
test::LayerSplitCase pid_split(const std::string& tag) {
    return {tag,
            [tag](ggml_backend_t device) -> std::function<tavrin::Tensor<float>()> {
                // A separate network instead of the cached one, because splitting changes where
                // the runner's layers are placed and would affect the other tests.
                const auto n = std::make_shared<LoadedNet>();
                load_into(*n, tag);
                if (!n->runner->init_ok()) {
                    // An empty function tells the caller that there is nothing to run.
                    return {};
                }
                split_from_cpu_onto(*n->runner, kPrefix, device);
                // The closure shares ownership of the network, which would otherwise be destroyed
                // when the setup function returns.
                return [n, tag] { return run(*n->runner, tag, tag); };
            },
            "model/diffusion/pid.io.safetensors",
            tag + ":out",
            5e-6,
            false,
            {},
            false};
}

INSTANTIATE_TEST_SUITE_P(PiD, LayerSplit, testing::Values(pid_split("v1"), pid_split("v15")));

TEST(PiDInputs, RefusedWithAnError) {
    // The cases below each replace one input of an otherwise valid call, so the expected message
    // can be traced to that input.
    LoadedNet& n = network("v15");
    const tavrin::Tensor<float> x = host_tensor(io().get("v15:x")), t = host_tensor(io().get("v15:t")),
                                ctx = host_tensor(io().get("v15:context")), lq = host_tensor(io().get("v15:lq"));
    // Zero tensors are enough, since the refusals concern shapes and not values.
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    const tavrin::Tensor<float> sigma({1}, {0.0f});
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, ctx, lq;
        const char* message;
    } cases[] = {
        {"a 16-channel latent for version 1.5", x, ctx, zeros({4, 3, 16, 1}), "reads 128 channels and one latent"},
        {"a batch of latents", x, ctx, zeros({1, 1, 128, 2}), "one latent per image"},
        {"no latent", x, ctx, {}, "a low-quality latent"},
        {"no context", x, {}, lq, "a text context is required"},
        {"another text width", x, zeros({16, 2, 1}), lq, "does not fit: width 24"},
        {"four channels", zeros({8, 8, 4, 1}), ctx, lq, "the network's 3 channels"},
        {"a batch of images", zeros({8, 8, 3, 2}), ctx, lq, "a batch of 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        // A refusal shows up as an empty result together with a logged error; compute does not
        // throw. The log is captured per case, so the message must come from this call.
        EXPECT_TRUE(n.runner->compute(2, k.x, t, k.ctx, k.lq, sigma).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    // The slot-4 entry refuses a call without a reference latent the same way.
    tavrin_test::LogCapture log;
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    EXPECT_TRUE(n.runner->compute(2, p).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "a low-quality latent (the first reference latent) is required"));
    EXPECT_FALSE(n.runner->compute(2, x, t, ctx, lq, sigma).empty());  // still usable
}

// Refusals that need names and shapes but no weight data.
TEST(PiDInputs, WeightsRefusedAtConstruction) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> records;
        const char* message;
    } cases[] = {
        {"a version 1.5 projector of 48 channels",
         {{"lq_proj.pit_head.weight", {512, 1536}}, {"lq_proj.latent_proj.0.weight", {3, 3, 48, 512}}},
         "a version 1.5 projector reads 16 or 32"},
        {"a block index of 1024", {{"pixel_blocks.1024.norm1.weight", {16}}}, "pixel_blocks.1024.norm1.weight"},
        {"missing weights", {{"patch_blocks.0.norm_x1.weight", {1536}}}, "the checkpoint has no weight for"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        // Built without a configuration, so the runner probes the catalogue itself, and the
        // probe's errors have to reach init_error. Construction finishes even for refused weights,
        // which makes init_ok the check to do before any use.
        tavrin::pid::PiDRunner runner(test::cpu_backend(), catalog_of(k.records), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(k.message), std::string::npos) << runner.init_error();
    }
}

}  // namespace
