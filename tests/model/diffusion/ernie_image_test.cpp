// ERNIE-Image: the configuration detection on catalogs of names and shapes (hostile ones
// included); the position rows and the rotary table against closed forms, with circular axes; the
// partial rotation against its formula; one denoising call of tiny ErnieImageTransformer2DModel
// networks (patch 1 and 2, and a caption as wide as the network) read through the model loader
// from the sharded diffusers folder and from the single file in F32 and F16, against diffusers;
// and requests and records refused with a message. References:
// tools/fixtures/make_ernie_image_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/ernie_image.h"

namespace {

using tavrin::ernie_image::ErnieImageConfig;
using test::FixtureFile;
using test::host_tensor;

// The prefix has no trailing dot, so code that joins it to a bare weight name adds one itself. It
// must stay above kSizes and kProbe: objects at namespace scope are initialised in the order of
// their definitions within a file, and both are built from this string.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::FamilyProbeSizes;
using test::FamilyRefusesWeights;
using test::record;
using test::relative_l2;

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<test::ProbedSizes> probed_records() {
    // Shapes are in ggml order, so this is a 2 x 2 kernel from 128 channels to a width of 4096.
    const auto kernel2 = record("x_embedder.proj.weight", {2, 2, 128, 4096});
    // 512 outputs are 2 * 2 * 128, one patch of 128 channels. With the 2 x 2 kernel the probe must
    // therefore report 128 output channels. The two rows that use this record list it before and
    // after the kernel and expect the same sizes. They also carry a text_proj, because a patch
    // kernel without one makes the caption as wide as the network (4096 here instead of 3072).
    const auto final512 = record("final_linear.weight", {4096, 512});
    std::vector<TensorStorage> layers48;
    // The block count is the highest index plus one, so indices 0 to 47 give 48.
    for (int i = 0; i < 48; ++i) {
        layers48.push_back(record("layers." + std::to_string(i) + ".adaLN_sa_ln.weight", {4096}));
    }
    // Each row is a label, the records of the catalog and the eight expected sizes in the order of
    // the names in kSizes. A size with no record to derive it from keeps its default. The head
    // count is the width divided by the length of norm_q: 4096 / 128 = 32 and 4096 / 256 = 16. The
    // key "layers.3.sub.layers.40" gives 3 + 1 = 4 blocks, not 41.
    return {
        {"no weights: defaults", {}, {36, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"48 layers", layers48, {48, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"a non-numeric block index counts as block 0",
         {record("layers.x.adaLN_sa_ln.weight", {4096})},
         {1, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"only the first \"layers.\" of a key counts",
         {record("layers.3.sub.layers.40.weight", {8})},
         {4, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"keys of another prefix are not read",
         {record("!other.layers.40.adaLN_sa_ln.weight", {4096}),
          record("!other.x_embedder.proj.weight", {2, 2, 16, 512})},
         {36, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"norm_q of 128: 32 heads",
         {record("layers.0.self_attention.norm_q.weight", {128})},
         {1, 4096, 32, 12288, 128, 128, 3072, 1}},
        {"norm_q of 256: 16 heads",
         {record("layers.0.self_attention.norm_q.weight", {256})},
         {1, 4096, 16, 12288, 128, 128, 3072, 1}},
        {"final linear, then patch kernel",
         {final512, kernel2, record("text_proj.weight", {3072, 4096})},
         {36, 4096, 32, 12288, 128, 128, 3072, 2}},
        {"patch kernel, then final linear",
         {kernel2, final512, record("text_proj.weight", {3072, 4096})},
         {36, 4096, 32, 12288, 128, 128, 3072, 2}},
        {"no text_proj beside the patch kernel: the caption is as wide as the network",
         {record("x_embedder.proj.weight", {1, 1, 16, 256})},
         {36, 256, 32, 12288, 16, 128, 256, 1}},
        {"caption width and feed-forward",
         {record("text_proj.weight", {32, 4096}), record("layers.0.mlp.gate_proj.weight", {4096, 64})},
         {1, 4096, 32, 64, 128, 128, 32, 1}},
        {"misshaped probe weights leave the defaults",
         {record("x_embedder.proj.weight", {128, 4096}), record("text_proj.weight", {32}),
          record("final_linear.weight", {4096, 512, 1})},
         {36, 4096, 32, 12288, 128, 128, 3072, 1}},
    };
}

// The first list names the eight sizes that vary by row. The second holds rot_dim and theta, which
// are expected to be the same in every row whatever the catalog contains; 128 is the sum of the
// axes 32, 48 and 48.
const test::FamilySizes kSizes{kPrefix,
                               {"layers", "hidden", "heads", "ffn", "in", "out", "text", "patch"},
                               {{"rot_dim", 128}, {"theta", 256}},
                               [](const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
                                   // The error pointer is passed on, so a refusal by the probe
                                   // reaches the shared test instead of being lost here.
                                   const auto c = tavrin::ernie_image::probe_ernie_image_config(catalog, prefix, error);
                                   // The order is a contract with the lists above: the eight row
                                   // sizes first, then rot_dim and theta. Swapping two entries
                                   // would compare the wrong sizes, and could go unseen where both
                                   // hold the same value, such as the 128 input and output
                                   // channels.
                                   return std::vector<int64_t>{
                                       c.num_layers,   c.hidden_size, c.num_heads,  c.ffn_hidden_size, c.in_channels,
                                       c.out_channels, c.text_in_dim, c.patch_size, c.rot_dim,         c.theta};
                               }};
INSTANTIATE_TEST_SUITE_P(ErnieImage, FamilyProbeSizes, testing::ValuesIn(test::probed_sizes(kSizes, probed_records())));

// The returned configuration is ignored, as only the log line matters. The capture has to exist
// before the probe runs, because the line is written during that call.
TEST(ErnieImageDetect, LogsItsLine) {
    tavrin_test::LogCapture log;
    tavrin::ernie_image::probe_ernie_image_config(TensorStorageMap(), kPrefix);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "ernie_image: num_layers = 36, hidden_size = 4096, num_heads = 32, ffn_hidden_size = 12288, "
                        "in_channels = 128, out_channels = 128"))
        << log.dump();
}

// Checkpoints the network cannot be built from: refused by the detection and the runner with a
// message naming the weight, before anything is allocated.
std::vector<test::RefusedWeights> refused_records() {
    // Each row pairs records with a fragment of the expected message. Index 1024 itself is
    // refused, not just absurdly large ones. Width 258 with heads of 129 divides evenly into 2
    // heads, so only the odd head size is at fault there. Heads of 96 are also narrower than 128,
    // but the expected text is the one about division (4096 / 96 is not whole), which fixes which
    // of the two problems is reported.
    return {
        {{record("layers.99999999.x", {8})},
         "the weight model.diffusion_model.layers.99999999.x has a block index of 1024"},
        {{record("layers.1024.adaLN_sa_ln.weight", {4096})}, "layers.1024.adaLN_sa_ln.weight has a block index"},
        {{record("layers.0.self_attention.norm_q.weight", {64})},
         "layers.0.self_attention.norm_q.weight gives heads of 64; the rotary axes (32, 48, 48) need even heads of at "
         "least 128"},
        {{record("x_embedder.proj.weight", {1, 1, 16, 258}), record("layers.0.self_attention.norm_q.weight", {129})},
         "gives heads of 129"},
        {{record("layers.0.self_attention.norm_q.weight", {96})},
         "gives heads of 96, which do not divide the width 4096"},
    };
}

// Holds both ways into the refusal, the bare probe and the runner's constructor, so that each row
// of refused_records() can be tried on the two of them.
const test::FamilyProbe kProbe{kPrefix, test::probe_error(&tavrin::ernie_image::probe_ernie_image_config),
                               test::runner_on_cpu<tavrin::ernie_image::ErnieImageRunner>()};
INSTANTIATE_TEST_SUITE_P(ErnieImage, FamilyRefusesWeights,
                         testing::ValuesIn(test::refused_weights(kProbe, refused_records())));

// Here the configuration is handed to the runner directly and the catalog is empty, so a refusal
// comes from the runner's check of the record and not from any weight shape. The last part builds
// a valid configuration the same way, which shows that an empty catalog alone is no reason to
// refuse.
TEST(ErnieImageRunner, RefusesRecordsItCannotBuild) {
    // Starts from the default configuration and applies one change, so each row differs from a
    // buildable record only in the fields it names.
    auto with = [](auto change) {
        ErnieImageConfig c;
        change(c);
        return c;
    };
    // The fragment has to appear in init_error(). For 3 heads the reason is that 4096 = 3 * 1365 +
    // 1, so the width leaves a remainder.
    const struct {
        ErnieImageConfig config;
        const char* fragment;
    } rows[] = {
        {with([](ErnieImageConfig& c) { c.num_heads = 64; }), "heads of 64"},  // 4096 / 64: narrower than the rotation
        {with([](ErnieImageConfig& c) {
             // 258 / 2 = 129 splits without remainder and is wider than the rotation's 128
             // channels, which leaves the odd head size as the only reason to refuse.
             c.hidden_size = 258;
             c.num_heads = 2;
         }),
         "heads of 129"},
        {with([](ErnieImageConfig& c) { c.num_heads = 3; }), "does not split into 3 heads"},
        {with([](ErnieImageConfig& c) {
             // These axes add up to 120 channels, while the rotation covers 128.
             c.axes_dim = {32, 48, 40};
         }),
         "rotary axes"},
        {with([](ErnieImageConfig& c) { c.patch_size = 0; }), "patch 0"},
        {with([](ErnieImageConfig& c) { c.num_layers = 1024; }), "block count 1024"},
    };
    for (const auto& r : rows) {
        tavrin_test::LogCapture log;
        tavrin::ernie_image::ErnieImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, r.config);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        // The inputs fit the default sizes (128 latent channels, a caption 3072 wide), which no
        // row changes. An empty result below therefore comes from the failed build and not from a
        // badly shaped request.
        const tavrin::Tensor<float> x({8, 8, 128, 1}), t({1}, {500.0f}), ctx({3072, 5, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        // A caller that ignores init_ok() must still get an empty tensor from compute(), not a run
        // on a network that was never built.
        EXPECT_TRUE(runner.compute(1, d).empty());
    }
    // Heads wider than the rotation are built (their last channels pass unrotated).
    ErnieImageConfig wide;
    // 4096 / 16 gives heads of 256 channels: 128 are rotated and the other 128 pass through.
    wide.num_heads = 16;
    tavrin::ernie_image::ErnieImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, wide);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
}

// ---------------------------------------------------------------------------------------------
// Positions

// The angle of frequency k of a token, from the layout-1 table (planes of S rows of 128 values).
double angle_of(const std::vector<float>& table, size_t S, size_t token, size_t k) {
    // The cosine plane comes first and the sine plane S * 128 values later. Each frequency fills
    // two neighbouring channels, so reading the even one is enough. With S = 63, token 1 and k =
    // 40, the cosine is at 128 + 80 = 208 and the sine at 8064 + 208 = 8272. atan2 gives the angle
    // only up to whole turns, so callers must not compare the results as plain numbers.
    const float c = table[token * 128 + 2 * k], s = table[S * 128 + token * 128 + 2 * k];
    return std::atan2((double)s, (double)c);
}

TEST(ErnieImagePositions, RowsAndTable) {
    // The Part's example: a 64 x 64 patch grid and 100 caption tokens.
    RopeEmbedding e = tavrin::ernie_image::gen_ernie_image_pe(64, 64, 100, 1, 256, {32, 48, 48});
    // 64 * 64 image tokens plus 100 caption tokens.
    ASSERT_EQ(e.ids.size(), 4196u);
    EXPECT_EQ(e.values.size(), 128u * 4196u * 2u);  // pe [128, 1, 4196, 2]
    // Image rows come first, and their index on axis 0 is the caption length, 100, one past the
    // last caption index. Axes 1 and 2 hold the patch's row and column: token 65 = 1 * 64 + 1 is
    // row 1, column 1. The caption rows follow and count 0 to 99 on axis 0, with zeros on the
    // other two.
    EXPECT_EQ(e.ids[0], (std::vector<float>{100, 0, 0}));
    EXPECT_EQ(e.ids[65], (std::vector<float>{100, 1, 1}));
    EXPECT_EQ(e.ids[4095], (std::vector<float>{100, 63, 63}));
    EXPECT_EQ(e.ids[4096], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(e.ids[4195], (std::vector<float>{99, 0, 0}));
    // The region marks the tokens that circular axes may wrap. It counts the 4096 image tokens and
    // leaves out the caption.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    EXPECT_EQ(e.positions.regions[0].count, 4096u);
    EXPECT_EQ(e.positions.token_count, 4196u);

    // Every value against the closed form: frequency k of axis a (d channels, base 256) turns by
    // position * 256^(-2k / d), stored at channels 2k and 2k + 1 of the axis's block.
    const size_t S = e.ids.size();
    const int axes[3] = {32, 48, 48};
    double worst = 0;
    // A sample from each kind of row: the first image token, token 130 = 2 * 64 + 2 at row 2 and
    // column 2, the last image corner, and caption token 4 at 4100 - 4096.
    for (size_t token : {size_t{0}, size_t{130}, size_t{4095}, size_t{4100}}) {
        // k is not reset between axes, since their blocks lie one after another: 16 + 24 + 24 = 64
        // frequencies, two channels each.
        size_t k = 0;
        for (int a = 0; a < 3; ++a) {
            for (int f = 0; f < axes[a] / 2; ++f, ++k) {
                // For example, axis 1 with f = 12 has the frequency 256^(-24 / 48) = 1 / 16. Token
                // 130 is at row 2, so its angle is 0.125, stored at k = 16 + 12 = 28, that is in
                // channels 56 and 57.
                const double angle = e.ids[token][(size_t)a] * std::pow(256.0, -2.0 * f / axes[a]);
                for (size_t ch : {2 * k, 2 * k + 1}) {
                    worst = std::max(worst, std::fabs(e.values[token * 128 + ch] - std::cos(angle)));
                    worst = std::max(worst, std::fabs(e.values[S * 128 + token * 128 + ch] - std::sin(angle)));
                }
            }
        }
    }
    EXPECT_LT(worst, 2e-5);

    // One caption token: (0, 0, 0), and the image rows at index 1.
    e = tavrin::ernie_image::gen_ernie_image_pe(2, 3, 1, 1, 256, {32, 48, 48});
    // 2 * 3 image tokens and one caption token. Token 5 = 1 * 3 + 2 is the last patch, at row 1
    // and column 2.
    ASSERT_EQ(e.ids.size(), 7u);
    EXPECT_EQ(e.ids[5], (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(e.ids[6], (std::vector<float>{0, 0, 0}));
}

TEST(ErnieImagePositions, CircularAxesWrapTheImage) {
    const int h = 6, w = 10, T = 3;
    const size_t S = (size_t)(h * w + T);
    const RopeEmbedding plain = tavrin::ernie_image::gen_ernie_image_pe(h, w, T, 1, 256, {32, 48, 48});
    // With both axes off no frequency wraps, so the whole table has to equal the plain one.
    const struct { bool x, y; } settings[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& s : settings) {
        SCOPED_TRACE(std::string("circular x ") + (s.x ? "on" : "off") + ", y " + (s.y ? "on" : "off"));
        // The embedding is built anew for each setting, so nothing done to it under one setting
        // can carry over into the next.
        RopeEmbedding e = tavrin::ernie_image::gen_ernie_image_pe(h, w, T, 1, 256, {32, 48, 48});
        const std::vector<float> table = tavrin::rope::apply_circular_regions(s.x, s.y, e);
        ASSERT_EQ(table.size(), plain.values.size());
        for (size_t k = 0; k < 64; ++k) {
            // Frequencies 0 to 15 belong to axis 0, 16 to 39 to the rows and 40 to 63 to the
            // columns. Circular x concerns the columns and circular y the rows.
            const bool column = k >= 40, row = k >= 16 && k < 40;  // axis 2: frequencies 40 .. 63
            const bool wraps = (column && s.x) || (row && s.y);
            for (size_t token = 0; token < S; ++token) {
                const bool image = token < (size_t)(h * w);
                if (!(wraps && image)) {
                    // Caption rows, axis 0 and axes left alone keep the plain table.
                    ASSERT_EQ(table[token * 128 + 2 * k], plain.values[token * 128 + 2 * k]) << k << " " << token;
                    ASSERT_EQ(table[S * 128 + token * 128 + 2 * k], plain.values[S * 128 + token * 128 + 2 * k]);
                }
            }
            if (!wraps) {
                continue;
            }
            // The step from one column (row) to the next, times the grid's width (height), is a
            // whole number of turns: columns j and j + w (rows i and i + h) share their angles.
            const size_t next = column ? 1 : (size_t)w;
            const double step = angle_of(table, S, next, k) - angle_of(table, S, 0, k);
            const double period = column ? w : h;
            // The step may be off by whole turns because of atan2. Multiplied by the integer
            // period the error is still whole turns, which the cosine and sine do not see. The
            // sine's tolerance is wider because it follows a small angle error directly, while the
            // cosine near 1 changes with its square: an error of 0.01 moves the sine by 0.01 but
            // the cosine by only 0.00005.
            EXPECT_NEAR(std::cos(step * period), 1.0, 1e-4) << k;
            EXPECT_NEAR(std::sin(step * period), 0.0, 1e-2) << k;
        }
    }
}

// The rotate-half pairing of the table's doubled angles: channel c < 64 gives
// r[c] cos(a[c / 2]) - r[c + 64] sin(a[c / 2]), channel c >= 64 gives r[c] cos(a[c / 2]) +
// r[c - 64] sin(a[c / 2]), so paired channels turn by different frequencies (channel 0 by
// frequency 0, channel 64 by frequency 32); channels past 128 pass unchanged.
TEST(ErnieImageRope, PartialRotationFormula) {
    const int h = 2, w = 2, T = 1;
    const int64_t S = h * w + T;
    RopeEmbedding e = tavrin::ernie_image::gen_ernie_image_pe(h, w, T, 1, 256, {32, 48, 48});
    // 128 rotates the whole head, while 192 leaves channels 128 to 191 that must come out as they
    // went in.
    for (int64_t head_dim : {128, 192}) {
        SCOPED_TRACE(head_dim);
        const int64_t heads = 2;
        std::vector<float> x((size_t)(head_dim * heads * S));
        // A fixed sine sequence gives the channels differing values, so pairing a channel with the
        // wrong partner shows up in the result.
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = std::sin(0.37 * (double)i + 0.1);
        }
        test::GraphHarness g;
        GGMLRunnerContext rc = test::block_context(g);
        // The table has size 1 where the input has its heads, so one rotation per token serves all
        // heads.
        ggml_tensor* out = tavrin::ernie_image::apply_partial_rope(&rc, g.input(x, head_dim, heads, S, 1),
                                                                   g.input(e.values, 128, 1, S, 2));
        const std::vector<float> got = g.compute(out);
        ASSERT_EQ(got.size(), x.size());
        double worst = 0;
        for (int64_t s = 0; s < S; ++s) {
            for (int64_t hd = 0; hd < heads; ++hd) {
                // Channels vary fastest, then heads, then tokens. With heads of 192, token 2 and
                // head 1 start at (2 * 2 + 1) * 192 = 960.
                const float* r = x.data() + (s * heads + hd) * head_dim;
                const float* o = got.data() + (s * heads + hd) * head_dim;
                for (int64_t c = 0; c < head_dim; ++c) {
                    // This stays the expected value for channels from 128 on, which have no entry
                    // in the table.
                    double want = r[c];
                    if (c < 128) {
                        // The table is indexed by the channel's own number, not its partner's. Its
                        // rows are 128 long whatever the head size, so s * 128 is right for heads
                        // of 192 too.
                        const float cs = e.values[(size_t)(s * 128 + c)];
                        const float sn = e.values[(size_t)(S * 128 + s * 128 + c)];
                        want = c < 64 ? r[c] * cs - r[c + 64] * sn : r[c] * cs + r[c - 64] * sn;
                    }
                    worst = std::max(worst, std::fabs(o[c] - want));
                }
            }
        }
        EXPECT_LT(worst, 1e-6);
    }
}

// ---------------------------------------------------------------------------------------------
// Networks against diffusers

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

// The diffusers folder of p1 as save_pretrained shards it: config.json, the index and its shards.
std::string write_folder(const test::TempFolder& dir) {
    const std::string config = dir.path("transformer/config.json");
    {
        std::ifstream in(fixture("ernie_image_p1.config.json"));
        std::ofstream(config) << in.rdbuf();
    }
    // Cutting the file name off leaves the slash at the end, so shard names can be appended to
    // root directly.
    const std::string root = config.substr(0, config.size() - std::string("config.json").size());
    const nlohmann::json manifest = test::read_manifest(fixture("ernie_image_p1.manifest.json.gz"));
    nlohmann::json index;
    std::ifstream(fixture("ernie_image_p1.index.json")) >> index;
    std::map<std::string, nlohmann::json> shards;
    for (const auto& e : manifest.at("tensors")) {
        // operator[] creates a null entry the first time a shard is named. The at() calls throw if
        // the index does not list a tensor, so a manifest and an index that disagree stop the test
        // instead of leaving a weight out.
        nlohmann::json& s = shards[index.at("weight_map").at(e.at("name").get<std::string>()).get<std::string>()];
        if (s.is_null()) {
            // Each shard's manifest repeats the format and seed of the whole, as MatchesDiffusers
            // expects the folder and the single F32 file to give identical outputs.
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

// The single file: the folder's weights (the same value streams) under "model.diffusion_model.",
// stored in `dtype`.
std::string write_single(const test::TempFolder& dir, const std::string& net, const std::string& dtype) {
    nlohmann::json m = test::read_manifest(fixture("ernie_image_" + net + ".manifest.json.gz"));
    for (auto& e : m.at("tensors")) {
        // The bare name is saved as the key before the next line puts the prefix on the name. In
        // the reverse order the key would carry the prefix and differ from the name the same
        // weight has in the folder.
        e["key"] = e.at("name");
        e["name"] = kPrefix + "." + e.at("name").get<std::string>();
        e["dtype"] = dtype;
    }
    const std::string path = dir.path("ernie_image_" + net + "." + dtype + ".safetensors");
    test::write_manifest_file(m, path);
    return path;
}

// Members are destroyed in reverse order: the runner first, then the weights it was built on, then
// the folder their files lie in. Keep the declarations in this order.
struct LoadedErnie {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::ernie_image::ErnieImageRunner> runner;
};

// net: "p1", "p2" or "same"; layout: "folder" (p1), "F32" or "F16" (the single file).
LoadedErnie& network(const std::string& net, const std::string& layout) {
    // Each combination is written and loaded once per process and then shared. The returned
    // reference stays valid, since the map owns the network through a pointer and nothing erases
    // it. State set on a runner, such as flash attention or the positions of its last call,
    // remains for the next user.
    static std::map<std::string, std::unique_ptr<LoadedErnie>> cache;
    auto& slot = cache[net + "." + layout];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedErnie>();
    LoadedErnie& n = *slot;
    if (layout == "folder") {
        // The folder's tensors have bare names, so the prefix is supplied here with its dot. The
        // single file already carries it in its names and gets an empty prefix.
        EXPECT_TRUE(n.weights.add_source(write_folder(n.dir), kPrefix + "."));
    } else {
        EXPECT_TRUE(n.weights.add_source(write_single(n.dir, net, layout), ""));
    }
    // The order matters: the sources are added, their names converted, the runner built from the
    // resulting catalog, and only then its weights filled.
    n.weights.convert(VERSION_ERNIE_IMAGE);
    n.runner = std::make_unique<tavrin::ernie_image::ErnieImageRunner>(test::cpu_backend(), n.weights.catalog(),
                                                                       kPrefix, n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    // A runner that was not built has nothing to fill. It stays in the cache as it is, so callers
    // check init_ok() themselves; a function that returns a value cannot use ASSERT_TRUE.
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(ErnieImageNetwork, MatchesDiffusers) {
    FixtureFile io("model/diffusion/ernie_image.io.safetensors");
    // Tolerances (relative L2 against diffusers' float32 output with the tanh GELU): F32 weights
    // 1e-3, F16 weights 1e-2 against diffusers on the same rounded weights. Measured 2.7e-4 and
    // 3.3e-4: the patch kernel is held in F16 and ggml's convolution of so small a latent rounds the
    // latent to F16 as well (diffusers with both rounded gives the same 2.7e-4).
    const struct {
        const char* net;
        const char* layout;
        const char* reference;
        double tolerance;
    } cases[] = {
        {"p1", "folder", "out", 1e-3}, {"p1", "F32", "out", 1e-3},     {"p1", "F16", "out_f16", 1e-2},
        {"p2", "F32", "out", 1e-3},    {"p2", "F16", "out_f16", 1e-2}, {"same", "F32", "out", 1e-3},
    };
    // Holds the first F32 output of each network, for comparison with a second layout of the same
    // weights.
    std::map<std::string, std::vector<float>> f32_outputs;
    for (const auto& c : cases) {
        // A std::string makes the comparisons below compare text; comparing the const char*
        // members with == would compare pointers.
        const std::string net = c.net;
        LoadedErnie& n = network(net, c.layout);
        ASSERT_TRUE(n.runner->init_ok()) << c.layout;
        // No configuration was passed in, so these sizes were detected from the catalog. 256 / 2
        // gives heads of 128, the narrowest the rotary axes allow.
        const ErnieImageConfig& cfg = n.runner->config;
        EXPECT_EQ(cfg.num_layers, 2);
        EXPECT_EQ(cfg.hidden_size, 256);
        EXPECT_EQ(cfg.num_heads, 2);
        EXPECT_EQ(cfg.ffn_hidden_size, 64);
        EXPECT_EQ(cfg.out_channels, 16);
        EXPECT_EQ(cfg.patch_size, net == "p2" ? 2 : 1);
        EXPECT_EQ(cfg.text_in_dim, net == "same" ? 256 : 32);
        std::map<std::string, ggml_tensor*> params;
        n.runner->get_param_tensors(params, kPrefix);
        // In "same" the caption is already as wide as the network, so the projection must not
        // exist as a parameter.
        EXPECT_EQ(params.count(kPrefix + ".text_proj.weight"), net == "same" ? 0u : 1u);

        const tavrin::Tensor<float> x = host_tensor(io.get(net + ":x"));
        const tavrin::Tensor<float> t = host_tensor(io.get(net + ":t"));
        const tavrin::Tensor<float> context = host_tensor(io.get(net + ":context"));
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(net + " " + c.layout + (flash ? " flash" : ""));
            // Set on every pass because the runner is cached and keeps the flag from the pass
            // before.
            n.runner->set_flash_attention_enabled(flash);
            const tavrin::Tensor<float> out = n.runner->compute(2, p);
            const auto want = io.get(net + ":" + c.reference);
            // The shape is checked first, since the error measure compares flat value lists and
            // would accept swapped dimensions.
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const double err = relative_l2(out.values(), want.values);
            EXPECT_LE(err, c.tolerance);
            if (std::string(c.layout) != "F16" && !flash) {
                // The network's tanh GELU against the reference's exact one (reported, not bound).
                std::printf("%s %s: relative L2 %.3g against diffusers; %.3g against its exact-GELU output\n", c.net,
                            c.layout, err, relative_l2(out.values(), io.get(net + ":out_exact").values));
            }
            if (std::string(c.layout) != "F16" && !flash) {
                // emplace leaves an existing entry alone and reports it through fresh. Only p1
                // comes twice: its folder stores the output, and the single file must then match
                // it exactly, without a tolerance.
                auto [it, fresh] = f32_outputs.emplace(net, out.values());
                if (!fresh) {
                    EXPECT_EQ(it->second, out.values());  // the folder and the single file hold one network
                }
            }
        }
    }
    // The p1 call saw 64 image rows (7, i, j) and 7 caption rows.
    const tavrin::rope::Ids& ids = network("p1", "F32").runner->position_ids();
    // network() returns the cached runner, so these are the positions of its last compute() above.
    // 8 * 8 patches and 7 caption tokens make 71 rows, and row 9 = 1 * 8 + 1 is row 1, column 1.
    ASSERT_EQ(ids.size(), 71u);
    EXPECT_EQ(ids[9], (std::vector<float>{7, 1, 1}));
    EXPECT_EQ(ids[70], (std::vector<float>{6, 0, 0}));
    EXPECT_EQ(network("p1", "F32").runner->rotary_table().size(), 128u * 71u * 2u);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(ErnieImageRunner, RefusesRequestsWithAMessage) {
    // A small configuration that can be built without weights: 256 / 2 gives heads of 128. The
    // refusals below therefore concern the requests and not the network.
    ErnieImageConfig c;
    c.hidden_size = 256;
    c.num_heads = 2;
    c.num_layers = 1;
    c.ffn_hidden_size = 64;
    c.in_channels = 16;
    c.out_channels = 16;
    c.text_in_dim = 8;
    c.patch_size = 2;
    tavrin::ernie_image::ErnieImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, c);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // Latents are width, height, channels and batch; captions are width, tokens and batch. x, t
    // and ctx are valid together, and each of the others breaks one rule. The default-constructed
    // none stands for a caption that is given but empty.
    const tavrin::Tensor<float> x({8, 8, 16, 1}), x2({8, 8, 16, 2}), x4({8, 8, 4, 1}), odd({8, 7, 16, 1}),
        t({1}, {500.0f}), t2({2}, {500.0f, 500.0f}), ctx({8, 5, 1}), wide({9, 5, 1}), none;
    // Inputs are pointers because a request expresses an absent input as null, which the first
    // three rows rely on.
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
        {"context of another width", &x, &t, &wide, "does not fit: width 8"},
        {"batch of two", &x2, &t, &ctx, "batch of 2"},
        {"other channels", &x4, &t, &ctx, "16 channels"},
        {"a side of half a patch", &odd, &t, &ctx, "the latent of 8 x 7 is not made of whole 2 x 2 patches"},
        {"two timesteps", &x, &t2, &ctx, "one timestep per call is required, got 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row, so a message logged for an earlier row cannot satisfy a
        // later one.
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = r.t;
        d.context = r.context;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
    // The size check can also be asked without a request. It returns the same text that compute()
    // logs, or an empty string for a size that fits: 8 x 6 is 4 by 3 whole patches.
    EXPECT_EQ(runner.latent_size_problem(8, 7), "the latent of 8 x 7 is not made of whole 2 x 2 patches");
    EXPECT_EQ(runner.latent_size_problem(8, 6), "");
}

}  // namespace
