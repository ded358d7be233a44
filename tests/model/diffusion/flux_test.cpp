// The Flux-layout configuration probe on catalogs of names and shapes, the runner's per-step inputs
// on toy networks (position rows and rotary table against their closed forms, guidance, the Chroma
// text mask, reference latents) and the checkpoints and requests it refuses with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/flux.h"

namespace {

// The prefix is kept without a trailing dot: record() puts the dot in when it joins names, and
// network_records() cuts size() + 1 characters to take both off again.
const std::string kPrefix = "model.diffusion_model";

// Sizes follow ggml's order, innermost first, so {256, 3072} is a weight taking 256 inputs to 3072
// outputs. Only the given sizes are written; the remaining entries of ts.ne keep their defaults.
// The prefix argument lets a case put a weight outside the model, and an empty prefix leaves the
// name bare, without a leading dot.
TensorStorage record(const std::string& name, std::vector<int64_t> ne, const std::string& prefix = kPrefix) {
    TensorStorage ts;
    ts.name = prefix.empty() ? name : prefix + "." + name;
    ts.type = GGML_TYPE_F32;
    ts.n_dims = (int)ne.size();
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// The map is keyed by the full prefixed name, so of two records with the same name the later one
// in the list stays.
TensorStorageMap catalog_of(const std::vector<TensorStorage>& records) {
    TensorStorageMap m;
    for (const TensorStorage& ts : records) {
        m[ts.name] = ts;
    }
    return m;
}

// With error left null the caller looks only at the configuration; cases that expect a refusal, or
// its absence, pass a string and read the message from it.
tavrin::flux::FluxConfig probe(const std::vector<TensorStorage>& records, TavrinVersion version = VERSION_FLUX,
                               std::string* error = nullptr) {
    return tavrin::flux::probe_flux_config(catalog_of(records), kPrefix, version, error);
}

// ---------------------------------------------------------------------------------------------
// Configuration probe

TEST(FluxProbe, VersionOverrides) {
    struct Row {
        TavrinVersion version;
        int64_t in, out;
        int patch;
        int64_t vec_in, context;
        float mlp_ratio;
        int theta;
        size_t axes;
        bool bias_free, shared, txt_norm, yak, silu, dual;
        float ref_scale;
    };
    // The channel counts are per patch token: 64 is 16 latent channels times a 2 x 2 patch, and
    // Fill's 384 is 96 channels times the same 4. With patch size 1, as for Flux.2, the token
    // width 128 is the channel count itself.
    const Row rows[] = {
        {VERSION_FLUX, 64, 64, 2, 768, 4096, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_FLUX_FILL, 384, 64, 2, 768, 4096, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_FLUX_CONTROL, 128, 64, 2, 768, 4096, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_FLEX_2, 196, 64, 2, 768, 4096, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_CHROMA_RADIANCE, 3, 64, 16, 768, 4096, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_FLUX2, 128, 128, 1, 0, 4096, 3.0f, 2000, 4, true, true, false, false, true, false, 10.0f},
        {VERSION_FLUX2_KLEIN, 128, 128, 1, 0, 4096, 3.0f, 2000, 4, true, true, false, false, true, false, 10.0f},
        {VERSION_OVIS_IMAGE, 64, 64, 2, 0, 4096, 4.0f, 10000, 3, false, false, true, true, false, false, 1.0f},
        {VERSION_LONGCAT_IMAGE, 64, 64, 2, 0, 3584, 4.0f, 10000, 3, false, false, false, false, false, false, 1.0f},
        {VERSION_SEFI_IMAGE, 144, 144, 1, 0, 4096, 3.0f, 2000, 4, true, true, false, false, true, true, 10.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("version " + std::to_string((int)r.version));
        const tavrin::flux::FluxConfig c = probe({}, r.version);
        EXPECT_EQ(c.version, r.version);
        EXPECT_EQ(c.in_channels, r.in);
        EXPECT_EQ(c.out_channels, r.out);
        EXPECT_EQ(c.patch_size, r.patch);
        EXPECT_EQ(c.vec_in_dim, r.vec_in);
        EXPECT_EQ(c.context_in_dim, r.context);
        EXPECT_EQ(c.mlp_ratio, r.mlp_ratio);
        EXPECT_EQ(c.theta, r.theta);
        EXPECT_EQ(c.axes_dim.size(), r.axes);
        // The sum has to equal the head width, and 3072 / 24 = 128 with the start values below. It
        // holds for the three-axis and the four-axis versions alike.
        EXPECT_EQ(c.axes_dim_sum, 128);
        EXPECT_EQ(c.disable_bias, r.bias_free);
        EXPECT_EQ(c.qkv_bias, !r.bias_free);
        EXPECT_EQ(c.share_modulation, r.shared);
        EXPECT_EQ(c.use_txt_norm, r.txt_norm);
        EXPECT_EQ(c.use_yak_mlp, r.yak);
        EXPECT_EQ(c.use_mlp_silu_act, r.silu);
        EXPECT_EQ(c.use_dual_time_embed, r.dual);
        EXPECT_EQ(c.ref_index_scale, r.ref_scale);
        // Start values no version changes.
        EXPECT_EQ(c.hidden_size, 3072);
        EXPECT_EQ(c.num_heads, 24);
        // The flags are joined with "or" so that one line covers all five; a failure says that
        // some flag is set, not which one.
        EXPECT_FALSE(c.guidance_embed || c.distilled_guidance || c.use_pulid || c.x0_prediction || c.fake_patch_x2);
    }
}

TEST(FluxProbe, WeightRules) {
    struct Case {
        const char* what;
        std::vector<TensorStorage> records;
        std::function<bool(const tavrin::flux::FluxConfig&)> holds;
    };
    // Each catalog isolates one rule, with a single weight in all but name and shape. Block counts
    // are the index plus one, so double_blocks.12 gives depth 13. Head counts are the width over
    // the norm's size: 3072 / 64 = 48 and 3072 / 256 = 12.
    const Case cases[] = {
        {"guidance embedder",
         {record("guidance_in.in_layer.weight", {256, 3072})},
         [](const tavrin::flux::FluxConfig& c) { return c.guidance_embed; }},
        {"x0 marker", {record("__x0__", {0})}, [](const tavrin::flux::FluxConfig& c) { return c.x0_prediction; }},
        {"32x32 marker",
         {record("__32x32__", {0})},
         [](const tavrin::flux::FluxConfig& c) { return c.patch_size == 32; }},
        {"Chroma approximator",
         {record("distilled_guidance_layer.in_proj.weight", {64, 5120})},
         [](const tavrin::flux::FluxConfig& c) { return c.distilled_guidance; }},
        {"double blocks",
         {record("double_blocks.12.img_mod.lin.weight", {3072, 18432})},
         [](const tavrin::flux::FluxConfig& c) { return c.depth == 13 && c.depth_single_blocks == 0; }},
        {"single blocks",
         {record("single_blocks.3.linear2.bias", {3072})},
         [](const tavrin::flux::FluxConfig& c) { return c.depth == 0 && c.depth_single_blocks == 4; }},
        {"text embedder",
         {record("txt_in.weight", {3584, 1024})},
         [](const tavrin::flux::FluxConfig& c) { return c.context_in_dim == 3584 && c.hidden_size == 1024; }},
        {"single key norm",
         {record("single_blocks.0.norm.key_norm.scale", {64})},
         [](const tavrin::flux::FluxConfig& c) { return c.num_heads == 48; }},
        {"double key norm",
         {record("double_blocks.0.txt_attn.norm.key_norm.scale", {256})},
         [](const tavrin::flux::FluxConfig& c) { return c.num_heads == 12; }},
        {"PuLID blocks",
         {record("pulid_ca.0.to_q.weight", {3072, 2048})},
         [](const tavrin::flux::FluxConfig& c) { return c.use_pulid; }},
        {"Radiance kernel equal to the patch",
         {record("img_in_patch.weight", {16, 16, 3, 3072})},
         [](const tavrin::flux::FluxConfig& c) { return !c.fake_patch_x2 && c.patch_size == 16; }},
        {"outside the prefix",
         {record("guidance_in.in_layer.weight", {256, 3072}, "first_stage_model")},
         [](const tavrin::flux::FluxConfig& c) { return !c.guidance_embed; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The string starts non-empty so that the check below proves the probe clears it on
        // success; a probe that wrote only on failure would leave "stale" behind.
        std::string error = "stale";
        // All cases run as Radiance, whose patch starts at 16. That makes the 32x32 marker visible
        // as a change, and lets the kernel case compare 16 with 16.
        const tavrin::flux::FluxConfig c = probe(k.records, VERSION_CHROMA_RADIANCE, &error);
        EXPECT_TRUE(k.holds(c));
        EXPECT_EQ(error, "");
    }
}

// Fake x2 (a kernel of half the patch), the head recount and the refused shapes.
TEST(FluxProbe, PatchKernelsAndHeadWidths) {
    // The expected patch, fake flag and head count are checked for refused catalogs too, so a
    // refusal must leave usable values in the configuration and not a half-applied change.
    struct Case {
        const char* what;
        TavrinVersion version;
        std::vector<TensorStorage> records;
        int patch;
        bool fake;
        int heads;
        const char* error;  // fragment, or "" when accepted
    };
    // A kernel is accepted when it equals the patch or is half of it: 8 x 2 = 16, and with the
    // marker 16 x 2 = 32, while 5 is neither. Heads are 3072 / 128 = 24 and 3072 / 96 = 32. Where
    // two norms disagree, the double block's 96 alone would give 32, so 24 shows the single
    // block's 128 deciding. Widths 0 and 100 cannot divide 3072, and the count stays at its start
    // value of 24.
    const Case cases[] = {
        {"8-wide kernel at patch 16",
         VERSION_CHROMA_RADIANCE,
         {record("img_in_patch.weight", {8, 8, 3, 3072})},
         16,
         true,
         24,
         ""},
        {"16-wide kernel with __32x32__",
         VERSION_CHROMA_RADIANCE,
         {record("__32x32__", {0}), record("img_in_patch.weight", {16, 16, 3, 3072})},
         32,
         true,
         24,
         ""},
        {"5-wide kernel at patch 16",
         VERSION_CHROMA_RADIANCE,
         {record("img_in_patch.weight", {5, 5, 3, 3072})},
         16,
         false,
         24,
         "img_in_patch.weight [5, 5, 3, 3072] has a kernel of 5, neither the patch size 16 nor half of it"},
        {"128-wide norms",
         VERSION_FLUX,
         {record("txt_in.weight", {4096, 3072}), record("double_blocks.0.txt_attn.norm.key_norm.scale", {128})},
         2,
         false,
         24,
         ""},
        {"96-wide norms",
         VERSION_FLUX,
         {record("txt_in.weight", {4096, 3072}), record("single_blocks.0.norm.key_norm.scale", {96})},
         2,
         false,
         32,
         ""},
        {"the later key norm wins",
         VERSION_FLUX,
         {record("double_blocks.0.txt_attn.norm.key_norm.scale", {96}),
          record("single_blocks.0.norm.key_norm.scale", {128})},
         2,
         false,
         24,
         ""},
        {"0-wide norm",
         VERSION_FLUX,
         {record("single_blocks.0.norm.key_norm.scale", {0})},
         2,
         false,
         24,
         "single_blocks.0.norm.key_norm.scale [0] gives a head width of 0"},
        {"norm width that does not divide",
         VERSION_FLUX,
         {record("single_blocks.0.norm.key_norm.scale", {100})},
         2,
         false,
         24,
         "gives a head width of 100, which does not divide the width 3072"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string error;
        const tavrin::flux::FluxConfig c = probe(k.records, k.version, &error);
        EXPECT_EQ(c.patch_size, k.patch);
        EXPECT_EQ(c.fake_patch_x2, k.fake);
        EXPECT_EQ(c.num_heads, k.heads);
        if (*k.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            // The expected text is a fragment, so find() is used instead of equality; the whole
            // message is printed when the fragment is missing.
            EXPECT_NE(error.find(k.error), std::string::npos) << error;
        }
    }
}

TEST(FluxProbe, BlockCounts) {
    // Builds one weight per block with plausible full-size shapes: 9216 is 3 x 3072 for query, key
    // and value, and 21504 is those 9216 plus a 4 x 3072 = 12288 wide MLP input.
    auto blocks = [](int doubles, int singles) {
        std::vector<TensorStorage> r;
        for (int i = 0; i < doubles; ++i) {
            r.push_back(record("double_blocks." + std::to_string(i) + ".img_attn.qkv.weight", {3072, 9216}));
        }
        for (int i = 0; i < singles; ++i) {
            r.push_back(record("single_blocks." + std::to_string(i) + ".linear1.weight", {3072, 21504}));
        }
        return r;
    };
    {
        SCOPED_TRACE("shuffled insertion order");
        std::vector<TensorStorage> r = blocks(19, 38);
        // The fixed seed makes a failure repeatable. The counts must come from the numbers in the
        // names, not from which block was inserted last.
        std::shuffle(r.begin(), r.end(), std::mt19937(47));
        const tavrin::flux::FluxConfig c = probe(r);
        EXPECT_EQ(c.depth, 19);
        EXPECT_EQ(c.depth_single_blocks, 38);
    }
    {
        SCOPED_TRACE("a gap in the numbering: the largest index counts");
        // Depth is the largest index plus one, not the number of blocks found: 0 and 7 give 8. The
        // index is read up to the first character that is not a digit, so "2x" counts as 2 and
        // gives 3.
        const tavrin::flux::FluxConfig c = probe(
            {record("double_blocks.0.x", {4}), record("double_blocks.7.x", {4}), record("single_blocks.2x", {4})});
        EXPECT_EQ(c.depth, 8);
        EXPECT_EQ(c.depth_single_blocks, 3);
    }
    {
        SCOPED_TRACE("indices at the bound never size the network; the weight is logged");
        tavrin_test::LogCapture log;
        std::vector<TensorStorage> r = blocks(2, 1);
        // Index 127 is the last one accepted, since 127 + 1 is exactly kMaxBlocks; 128 in the next
        // loop is the first one refused.
        r.push_back(record("single_blocks.127.x", {4}));
        // The three values cover the bound itself, a number that fits an int but would ask for a
        // billion blocks, and one of 23 digits that overflows even 64 bits. None may change the
        // depth of 2 that the two ordinary blocks give.
        for (const char* index : {"128", "999999999", "99999999999999999999999"}) {
            r.push_back(record(std::string("double_blocks.") + index + ".img_attn.qkv.weight", {3072, 9216}));
        }
        const tavrin::flux::FluxConfig c = probe(r);
        EXPECT_EQ(c.depth, 2);
        EXPECT_EQ(c.depth_single_blocks, tavrin::flux::kMaxBlocks);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "double_blocks.999999999.img_attn.qkv.weight")) << log.dump();
    }
    {
        SCOPED_TRACE("the empty map: no blocks, no recount, the summary line");
        tavrin_test::LogCapture log;
        std::string error = "stale";
        const tavrin::flux::FluxConfig c =
            tavrin::flux::probe_flux_config(TensorStorageMap{}, kPrefix, VERSION_FLUX, &error);
        EXPECT_EQ(c.depth, 0);
        EXPECT_EQ(c.depth_single_blocks, 0);
        EXPECT_EQ(c.num_heads, 24);
        EXPECT_FALSE(c.fake_patch_x2);
        EXPECT_EQ(error, "");
        // The summary must appear even when nothing was found, and it shows the start values,
        // which tells a reader of the log that no weight changed them.
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                            "flux: depth = 0, depth_single_blocks = 0, guidance_embed = false, context_in_dim = "
                            "4096, hidden_size = 3072, num_heads = 24"))
            << log.dump();
    }
}

// The mask is on unless the argument clearly turns it off. A missing key keeps the default
// silently, while a value that cannot be read as a switch keeps it with a warning.
TEST(FluxProbe, ChromaMaskArgument) {
    struct Case {
        const char* args;
        bool use;
        bool warns;
    } cases[] = {
        {"chroma_use_dit_mask=off", false, false},
        {"other=1, chroma_use_dit_mask=false", false, false},
        {"chroma_use_dit_mask=maybe", true, true},
        {"other=1", true, false},
        {"", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        tavrin_test::LogCapture log;
        EXPECT_EQ(tavrin::flux::read_chroma_use_dit_mask(k.args), k.use);
        // The presence of the warning is compared with the expected flag, so one line checks both
        // that "maybe" warns and that the other arguments do not.
        EXPECT_EQ(log.has(TAVRIN_LOG_WARN, "ignoring invalid Chroma DiT model arg 'chroma_use_dit_mask=maybe'"),
                  k.warns)
            << log.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Toy networks: width 256 (2 heads of 128), one block of each kind, small random weights

struct Toy {
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::flux::FluxRunner> runner;
};

// Channels, patch size, rotary axes and switches come from the version, and only the sizes shrink.
// Width 256 over 2 heads keeps the head width at 128, so the version's rotary widths, which add up
// to 128, still fit unchanged.
tavrin::flux::FluxConfig toy_config(TavrinVersion version) {
    tavrin::flux::FluxConfig c = tavrin::flux::probe_flux_config(TensorStorageMap{}, kPrefix, version);
    c.hidden_size = 256;
    c.num_heads = 2;
    c.depth = 1;
    c.depth_single_blocks = 1;
    c.context_in_dim = 16;
    // A zero means that the version takes no pooled vector, and tests read it that way when they
    // choose their inputs, so it must stay zero and not become 8.
    if (c.vec_in_dim > 0) {
        c.vec_in_dim = 8;
    }
    return c;
}

// Builds the runner from an empty catalog, then collects its parameter tensors, hands them to the
// manager on the CPU backend and writes their values. The values come last because a ggml tensor
// needs memory behind it before it can be filled.
std::unique_ptr<Toy> make_toy(const tavrin::flux::FluxConfig& config, const std::string& model_args = "") {
    auto toy = std::make_unique<Toy>();
    toy->runner = std::make_unique<tavrin::flux::FluxRunner>(test::cpu_backend(), TensorStorageMap{}, kPrefix, config,
                                                             toy->manager, model_args);
    // EXPECT is used because gtest's ASSERT macros return from the function without a value, which
    // does not compile in a helper that returns a pointer.
    EXPECT_TRUE(toy->runner->init_ok()) << toy->runner->init_error();
    std::map<std::string, ggml_tensor*> tensors;
    toy->runner->get_param_tensors(tensors, kPrefix);
    std::vector<ggml_tensor*> list;
    for (auto& [name, t] : tensors) {
        list.push_back(t);
    }
    EXPECT_TRUE(toy->manager->add_params(list, test::cpu_backend()));
    // With a fixed seed and a std::map, which is walked in name order, each toy of the same
    // configuration gets the same weights. Adding or renaming a parameter shifts the values of
    // those sorted after it.
    std::mt19937 rng(4747);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (auto& [name, t] : tensors) {
        std::vector<float> v((size_t)ggml_nelements(t));
        for (float& x : v) {
            // Norm scales multiply their input, so they are drawn around 1, from 0.95 to 1.05;
            // values around 0 would nearly wipe out the queries and keys. Other weights stay
            // within 0.05 of 0, which keeps the outputs finite.
            x = name.find("scale") != std::string::npos ? 1.0f + u(rng) : u(rng);
        }
        test::fill_tensor(t, v);
    }
    return toy;
}

// Shapes are written innermost first, as {width, height, channels, batch}. A constant fill is
// enough because the tests look at shapes, tables and messages, or compare two runs that differ in
// one input.
tavrin::Tensor<float> filled(tavrin::Shape shape, float value = 0.1f) {
    return tavrin::Tensor<float>::filled(std::move(shape), value);
}

// The rows the Flux-layout families give their tokens: text (its index on the version's text axes),
// the image grid (index 0, or behind the text for Longcat) and each reference (its index times the
// version's scale, counted up from 1).
tavrin::rope::Ids expected_ids(const tavrin::flux::FluxConfig& c, int l_txt, int h_len, int w_len, int refs,
                               bool sequential, const std::vector<int>& txt_axes) {
    const size_t n = c.axes_dim.size();
    tavrin::rope::Ids ids;
    // Text rows come first, so the token order here is text, image, references. For Flux.2, with
    // text axis 3, text token 2 gets [0, 0, 0, 2]; for Flux, with no text axis, it gets all zeros.
    for (int j = 0; j < l_txt; ++j) {
        std::vector<float> row(n, 0.0f);
        for (int a : txt_axes) {
            row[(size_t)a] = (float)j;
        }
        // Longcat counts text along both spatial axes, so token 2 gets [0, 2, 2], and the image
        // grid then carries on from there.
        if (sequential) {
            row[1] = row[2] = (float)j;
        }
        ids.push_back(row);
    }
    // The shift keeps image positions from colliding with text positions: after 3 text tokens the
    // first image token sits at row 3, column 3.
    const float offset = sequential ? (float)l_txt : 0.0f;
    for (int image = 0; image <= refs; ++image) {
        // Image 0 is the latent being denoised and the rest are references. The first reference
        // gets 1 x 1 = 1 for Flux, 1 x 10 = 10 for Flux.2, and 1 + 1 = 2 for Longcat, whose own
        // image already has index 1.
        const float index =
            image == 0 ? (sequential ? 1.0f : 0.0f) : (sequential ? 1.0f : 0.0f) + (float)image * c.ref_index_scale;
        // Rows are the outer loop, matching the order in which patches become tokens. Each
        // reference is assumed to have the same grid size as the image, which holds for the calls
        // in this test.
        for (int r = 0; r < h_len; ++r) {
            for (int col = 0; col < w_len; ++col) {
                std::vector<float> row(n, 0.0f);
                row[0] = index;
                row[1] = (float)r + offset;
                row[2] = (float)col + offset;
                ids.push_back(row);
            }
        }
    }
    return ids;
}

// Largest difference of the runner's table from cos/sin of id x theta^(-2i/d) per axis, laid out
// per token and frequency as [cos, -sin, sin, cos].
double table_error(const tavrin::flux::FluxConfig& c, const tavrin::rope::Ids& ids, const std::vector<float>& table) {
    // Each pair of channels shares one frequency, so a head width of 128 has 64 frequencies, and
    // with four floats for each a token takes 256 floats.
    const size_t half = (size_t)c.axes_dim_sum / 2;
    // Infinity fails the caller's less-than check, and returning here keeps the loops below from
    // reading past the end of a table that is too short.
    if (table.size() != ids.size() * half * 4) {
        return INFINITY;
    }
    double worst = 0.0;
    for (size_t t = 0; t < ids.size(); ++t) {
        // This index runs on across the axes and is reset only per token, because the axes'
        // frequencies lie one after another within a token's 64 entries.
        size_t f = 0;
        for (size_t a = 0; a < c.axes_dim.size(); ++a) {
            const int d = c.axes_dim[a];
            for (int i = 0; i < d / 2; ++i, ++f) {
                // The angle is computed in double precision, so the reference adds almost nothing
                // to the measured error. At i = 0 the power is 1 and the angle is the position
                // itself; later frequencies turn ever more slowly.
                const double angle = ids[t][a] * std::pow((double)c.theta, -2.0 * i / d);
                const double want[4] = {std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)};
                for (int k = 0; k < 4; ++k) {
                    worst = std::max(worst, std::fabs(table[(t * half + f) * 4 + (size_t)k] - want[k]));
                }
            }
        }
    }
    return worst;
}

TEST(FluxRunner, PositionRowsAndRotaryTablePerVersion) {
    struct Row {
        TavrinVersion version;
        std::vector<int> txt_axes;
        bool sequential;
        // This is the mode passed to compute(). The test expects INCREASE to be reported for each
        // row, so a row asking for FIXED checks that the request is overridden.
        tavrin::rope::RefIndexMode asked;
    };
    const Row rows[] = {
        {VERSION_FLUX, {}, false, tavrin::rope::RefIndexMode::INCREASE},
        {VERSION_FLUX_FILL, {}, false, tavrin::rope::RefIndexMode::INCREASE},
        {VERSION_FLUX2, {3}, false, tavrin::rope::RefIndexMode::FIXED},  // Flux.2 asked for "fixed" gets "increase"
        {VERSION_FLUX2_KLEIN, {3}, false, tavrin::rope::RefIndexMode::FIXED},
        {VERSION_OVIS_IMAGE, {1, 2}, false, tavrin::rope::RefIndexMode::INCREASE},
        {VERSION_LONGCAT_IMAGE, {}, true, tavrin::rope::RefIndexMode::INCREASE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("version " + std::to_string((int)r.version));
        const tavrin::flux::FluxConfig config = toy_config(r.version);
        auto toy = make_toy(config);
        const int p = config.patch_size;
        // The token widths are turned back into latent channels. Flux has 64 / 4 = 16 and nothing
        // to concatenate; Fill has 16 latent channels plus 384 / 4 - 16 = 80 more; Flux.2 has 128
        // / 1 = 128.
        const int64_t C = config.out_channels / (p * p), concat = config.in_channels / (p * p) - C;
        // Height and width differ so that swapped axes would show up in the rows. The grid is 2 x
        // 3 tokens at patch 2 and 4 x 6 at patch 1.
        const int H = 4, W = 6, l_txt = 3;
        // Inputs that a version does not take are passed as empty tensors, decided from the
        // configuration so that the call needs no per-version branches.
        const tavrin::Tensor<float> x = filled({W, H, C, 1}), t = filled({1}, 500.0f),
                                    ctx = filled({config.context_in_dim, l_txt, 1}),
                                    c_concat = concat > 0 ? filled({W, H, concat, 1}) : tavrin::Tensor<float>(),
                                    y = config.vec_in_dim > 0 ? filled({config.vec_in_dim, 1})
                                                              : tavrin::Tensor<float>();
        // Fill's image tokens carry mask channels that reference tokens lack: no references there.
        const int n_refs = concat > 0 ? 0 : 1;
        const std::vector<tavrin::Tensor<float>> refs(n_refs, filled({W, H, C, 1}));
        const tavrin::Tensor<float> out =
            toy->runner->compute(2, x, t, ctx, c_concat, y, {}, refs, r.asked, {}, {}, 1.0f);
        ASSERT_EQ(out.shape(), x.shape());
        EXPECT_TRUE(std::all_of(out.values().begin(), out.values().end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(toy->runner->last_ref_index_mode(), tavrin::rope::RefIndexMode::INCREASE);
        // Fill is called a second time with a reference, which must yield an empty result and a
        // message. The position checks after this block then also show that the refused call left
        // the earlier tables in place.
        if (concat > 0) {
            tavrin_test::LogCapture log;
            const std::vector<tavrin::Tensor<float>> one_ref = {filled({W, H, C, 1})};
            EXPECT_TRUE(toy->runner->compute(2, x, t, ctx, c_concat, y, {}, one_ref, r.asked, {}, {}, 1.0f).empty());
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "reference latents cannot join")) << log.dump();
        }
        // For Flux this gives 3 text, 6 image and 6 reference rows, 15 in all; for Fill, which has
        // no reference here, 9.
        const tavrin::rope::Ids want = expected_ids(config, l_txt, H / p, W / p, n_refs, r.sequential, r.txt_axes);
        ASSERT_EQ(toy->runner->position_ids(), want);
        // The runner's table is stored as float and the closed form is double, so equality is not
        // possible; the bound leaves room for rounding but not for a wrong frequency, sign or
        // axis.
        EXPECT_LT(table_error(config, want, toy->runner->rotary_table()), 2e-5);
    }
}

// Only addresses are stored, so the tensors must outlive the returned record: pass named
// variables, not temporaries. The guidance pointer inside extra is borrowed in the same way.
DiffusionParams step(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& t, const tavrin::Tensor<float>& ctx,
                     const tavrin::Tensor<float>* y, FluxExtra extra) {
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = y;
    p.extra = extra;
    return p;
}

TEST(FluxRunner, GuidanceComesFromTheStepOnly) {
    tavrin::flux::FluxConfig config = toy_config(VERSION_FLUX);
    // The probe sets this flag only when it finds the guidance weights, and the toy has no
    // catalog, so the flag is set by hand before the network is built.
    config.guidance_embed = true;
    auto toy = make_toy(config);
    const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1}, 700.0f), ctx = filled({16, 2, 1}),
                                y = filled({8, 1}), g35 = filled({1}, 3.5f), g1 = filled({1}, 1.0f);
    FluxExtra extra;
    extra.guidance = &g35;
    const tavrin::Tensor<float> first = toy->runner->compute(2, step(x, t, ctx, &y, extra));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(toy->runner->guidance_copy().values(), std::vector<float>{3.5f});

    tavrin_test::LogCapture log;
    // The 3.5 from the first call must not be reused. A step without guidance is refused even
    // though the runner still had a value a moment ago.
    extra.guidance = nullptr;
    EXPECT_TRUE(toy->runner->compute(2, step(x, t, ctx, &y, extra)).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "embeds the distilled guidance and the step carries none"))
        << log.dump();

    // A third call with another value shows two things at once: the refusal did not block the
    // runner, and the copy follows the new step. The other inputs are the same, so a change in the
    // output can come only from the guidance.
    extra.guidance = &g1;
    const tavrin::Tensor<float> third = toy->runner->compute(2, step(x, t, ctx, &y, extra));
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(toy->runner->guidance_copy().values(), std::vector<float>{1.0f});
    EXPECT_NE(first.values(), third.values()) << "the guidance reaches the network";

    // A model without a guidance embedding never copies one.
    auto plain = make_toy(toy_config(VERSION_FLUX));
    extra.guidance = &g35;
    ASSERT_FALSE(plain->runner->compute(2, step(x, t, ctx, &y, extra)).empty());
    EXPECT_TRUE(plain->runner->guidance_copy().empty());
}

// Chroma is recognised by the distilled_guidance flag, not by a version of its own, so a Flux toy
// with the flag set is enough. The approximator is cut to one layer of width 32 to keep the graph
// small.
tavrin::flux::FluxConfig chroma_config() {
    tavrin::flux::FluxConfig c = toy_config(VERSION_FLUX);
    c.distilled_guidance = true;
    c.approximator_hidden_dim = 32;
    c.approximator_layers = 1;
    return c;
}

TEST(FluxRunner, ChromaMaskSwitchAndZeroGuidance) {
    const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1}, 700.0f), ctx = filled({16, 3, 1}),
                                g = filled({1}, 3.5f);
    // The mask is added to the attention scores before the softmax: 0 leaves a text token alone
    // and minus infinity removes it, here the third of three. If the removal were done badly, the
    // finite check below would catch the resulting NaNs.
    const tavrin::Tensor<float> mask({3}, {0.0f, 0.0f, -INFINITY});
    FluxExtra extra;
    extra.guidance = &g;
    for (const char* args : {"", "chroma_use_dit_mask=off"}) {
        SCOPED_TRACE(args);
        auto toy = make_toy(chroma_config(), args);
        // An empty argument string means the default, with the mask in use; the other string turns
        // it off.
        const bool use = *args == '\0';
        EXPECT_EQ(toy->runner->chroma_use_dit_mask(), use);
        // The mask travels in the y slot, which carries the pooled text vector for the plain Flux
        // toys.
        const tavrin::Tensor<float> out = toy->runner->compute(2, step(x, t, ctx, &mask, extra));
        ASSERT_EQ(out.shape(), x.shape());
        EXPECT_TRUE(std::all_of(out.values().begin(), out.values().end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(toy->runner->last_graph_masked(), use);
        // The step carries 3.5, yet the copy must hold 0, with or without the mask: the Chroma
        // path feeds a zero guidance whatever the step asks for.
        EXPECT_EQ(toy->runner->guidance_copy().values(), std::vector<float>{0.0f});
    }
}

// A guidance tensor of more values than latents: refused with the count, never handed to the graph
// (whose concatenation of timestep and guidance embeddings would assert); the next call works.
TEST(FluxRunner, GuidanceCountsAreRefused) {
    const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1}, 700.0f), ctx = filled({16, 3, 1}),
                                y = filled({8, 1}), one = filled({1}, 3.5f), two = filled({2}, 3.5f),
                                three = filled({3}, 3.5f);
    const tavrin::Tensor<float> mask({3}, {0.0f, 0.0f, 0.0f});
    tavrin::flux::FluxConfig embedded = toy_config(VERSION_FLUX);
    embedded.guidance_embed = true;
    struct Case {
        const char* what;
        tavrin::flux::FluxConfig config;
        // The second input depends on the family, the mask for Chroma and the pooled vector for
        // the embedded model, so each case names its own. Both pointers refer to locals above and
        // stay valid for the whole test.
        const tavrin::Tensor<float>* y;
        const tavrin::Tensor<float>* guidance;
        const char* message;  // "" when the call works
    };
    // A missing value is fine for Chroma, in contrast to the model with a guidance embedding,
    // which refuses such a step in the test above. What both refuse is a count above one for a
    // single latent.
    const Case cases[] = {
        {"Chroma, one value", chroma_config(), &mask, &one, ""},
        {"Chroma, no value", chroma_config(), &mask, nullptr, ""},
        {"Chroma, two values", chroma_config(), &mask, &two, "Chroma takes one guidance value per call, got 2"},
        {"Chroma, three values", chroma_config(), &mask, &three, "Chroma takes one guidance value per call, got 3"},
        {"guidance embedding, two values", embedded, &y, &two,
         "this model embeds one distilled guidance value per call, got 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto toy = make_toy(k.config);
        FluxExtra extra;
        extra.guidance = k.guidance;
        tavrin_test::LogCapture log;
        const tavrin::Tensor<float> out = toy->runner->compute(2, step(x, t, ctx, k.y, extra));
        if (*k.message == '\0') {
            EXPECT_EQ(out.shape(), x.shape()) << log.dump();
            continue;
        }
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        // The same runner is called again with only the guidance corrected, so a success shows
        // that the refusal left no state behind.
        extra.guidance = &one;
        EXPECT_EQ(toy->runner->compute(2, step(x, t, ctx, k.y, extra)).shape(), x.shape());
    }
}

TEST(FluxRunner, DisabledReferenceLatentsAreIgnored) {
    auto toy = make_toy(toy_config(VERSION_FLUX));
    const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1}, 700.0f), ctx = filled({16, 2, 1}),
                                y = filled({8, 1});
    const std::vector<tavrin::Tensor<float>> refs = {filled({4, 4, 16, 1})};
    DiffusionParams p = step(x, t, ctx, &y, FluxExtra{});
    // The pointer is set in both calls and only the flag changes, so the flag alone has to decide
    // whether the references are used.
    p.ref_latents = &refs;
    p.ref_latents_enabled = false;
    ASSERT_FALSE(toy->runner->compute(2, p).empty());
    // Two text tokens plus the image: a 4 x 4 latent at patch 2 is 2 x 2 = 4 tokens. Enabling the
    // reference, which has the same size, adds another 4.
    EXPECT_EQ(toy->runner->position_ids().size(), 2u + 4u);
    p.ref_latents_enabled = true;
    ASSERT_FALSE(toy->runner->compute(2, p).empty());
    EXPECT_EQ(toy->runner->position_ids().size(), 2u + 4u + 4u);
}

TEST(FluxRunner, HostileRequestsAreRefusedAndTheNextCallWorks) {
    auto toy = make_toy(toy_config(VERSION_FLUX));
    const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1}, 700.0f), ctx = filled({16, 2, 1}),
                                y = filled({8, 1}), batch2 = filled({4, 4, 16, 2}), rank6 = filled({4, 4, 16, 1, 1, 1}),
                                wide_ctx = filled({17, 2, 1}), no_y;
    const DiffusionParams good = step(x, t, ctx, &y, FluxExtra{});
    // This first call fills the position rows and the rotary table; without it there would be
    // nothing to compare after a refusal.
    ASSERT_FALSE(toy->runner->compute(2, good).empty());
    // Both tables are copied into locals, since the comparison needs the values from before the
    // refused calls.
    const tavrin::rope::Ids ids = toy->runner->position_ids();
    const std::vector<float> table = toy->runner->rotary_table();

    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    // The first three cases begin as copies of the good step and are damaged by index just below,
    // so keep them at the front and in this order. The others are built damaged: a context of
    // width 17 where the network takes 16, or a pooled vector that is present but empty.
    std::vector<Case> cases = {
        {"no x", good, "no latent (x) was given"},
        {"no timesteps", good, "no timesteps were given"},
        {"MMDiT record", good, "another family's record"},
        {"batch 2", step(batch2, t, ctx, &y, FluxExtra{}), "the latent holds a batch of 2"},
        {"rank 6", step(rank6, t, ctx, &y, FluxExtra{}), "the latent must have 1 to 5 dimensions, not 6"},
        {"context width", step(x, t, wide_ctx, &y, FluxExtra{}), "does not fit: width 16"},
        {"no pooled vector", step(x, t, ctx, &no_y, FluxExtra{}), "the pooled text vector must be [8, 1]"},
    };
    cases[0].params.x = nullptr;
    cases[1].params.timesteps = nullptr;
    cases[2].params.extra = MMDiTExtra{};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(toy->runner->compute(2, k.params).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        EXPECT_EQ(toy->runner->position_ids(), ids) << "the host tables stay as the last graph left them";
        EXPECT_EQ(toy->runner->rotary_table(), table);
        // The good step runs again after each refusal. It also rebuilds the same tables, so the
        // comparison stays valid for the next case.
        EXPECT_FALSE(toy->runner->compute(2, good).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Checkpoints refused at construction

// Every weight of the network a record describes, with its shape.
std::vector<TensorStorage> network_records(const tavrin::flux::FluxConfig& config) {
    tavrin::flux::FluxRunner runner(test::cpu_backend(), TensorStorageMap{}, kPrefix, config);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    std::vector<TensorStorage> out;
    for (const auto& [name, t] : params) {
        // ggml keeps four sizes per tensor and pads with ones. Only the meaningful ones are
        // copied, and at least one, so that a norm scale becomes [128] and not [128, 1, 1, 1].
        std::vector<int64_t> ne(t->ne, t->ne + std::max(ggml_n_dims(t), 1));
        // The names come back with the prefix, and record() adds it again, so the prefix and its
        // dot are cut off first: model.diffusion_model.txt_in.weight becomes txt_in.weight.
        out.push_back(record(name.substr(kPrefix.size() + 1), ne));
    }
    return out;
}

// `records` with the record of the same name replaced (or appended).
std::vector<TensorStorage> with(std::vector<TensorStorage> records, const TensorStorage& r) {
    auto it = std::find_if(records.begin(), records.end(), [&](const TensorStorage& x) { return x.name == r.name; });
    if (it != records.end()) {
        *it = r;
    } else {
        records.push_back(r);
    }
    return records;
}

TEST(FluxRunner, HostileCheckpointsAreRefused) {
    // A small network: width 256 in heads of 128, context 16, one double and one single block.
    auto base = [] {
        return network_records(
            probe({record("txt_in.weight", {16, 256}), record("double_blocks.0.txt_attn.norm.key_norm.scale", {128}),
                   record("single_blocks.0.norm.key_norm.scale", {128})}));
    };
    struct Case {
        const char* what;
        TavrinVersion version;
        std::vector<TensorStorage> records;
        const char* message;  // "" when the runner is built
    };
    const std::vector<TensorStorage> b = base();
    std::vector<TensorStorage> no_time = b;
    // Removes the time embedder and adds a weight under a different name in its place. The message
    // must count the 4 weights now missing, so a checkpoint with a foreign naming scheme is
    // refused instead of running with unset values.
    no_time.erase(std::remove_if(no_time.begin(), no_time.end(),
                                 [](const TensorStorage& r) { return r.name.find(".time_in.") != std::string::npos; }),
                  no_time.end());
    no_time.push_back(record("time_guidance_embed.timestep_embedder.linear_1.weight", {256, 256}));
    // Each case breaks one agreement. The first is only warned about and still builds. 384 / 96 =
    // 4 heads divides evenly, but the rotary widths need 128 per head. Width 255 cannot be split
    // into two equal halves for the two timesteps. Fill expects 384 input channels where the base
    // checkpoint has 64.
    std::vector<Case> cases = {
        {"huge block index", VERSION_FLUX, with(b, record("double_blocks.999999999.img_attn.qkv.weight", {256, 768})),
         ""},
        {"0-wide key norm", VERSION_FLUX, with(b, record("single_blocks.0.norm.key_norm.scale", {0})),
         "key_norm.scale [0] gives a head width of 0"},
        {"key norm that does not divide", VERSION_FLUX, with(b, record("single_blocks.0.norm.key_norm.scale", {100})),
         "gives a head width of 100, which does not divide"},
        {"rotary widths against 96-wide heads",
         VERSION_FLUX,
         {record("txt_in.weight", {16, 384}), record("single_blocks.0.norm.key_norm.scale", {96})},
         "the rotary widths add up to 128 over 3 axes, not the head width 96"},
        {"Radiance kernel 5 at patch 16", VERSION_CHROMA_RADIANCE,
         with(b, record("img_in_patch.weight", {5, 5, 3, 256})),
         "img_in_patch.weight [5, 5, 3, 256] has a kernel of 5"},
        {"odd SeFi width",
         VERSION_SEFI_IMAGE,
         {record("txt_in.weight", {16, 255})},
         "the width 255 of model.diffusion_model.txt_in.weight [16, 255] is odd: SeFi's dual timestep embedding"},
        {"misshaped embedder", VERSION_FLUX, with(b, record("img_in.weight", {64, 100})),
         "the weight model.diffusion_model.img_in.weight [64, 100] does not fit the network's [64, 256]"},
        {"misshaped norm", VERSION_FLUX, with(b, record("double_blocks.0.img_attn.norm.query_norm.scale", {64})),
         "double_blocks.0.img_attn.norm.query_norm.scale [64]"},
        {"Fill with a 64-wide patch embedding", VERSION_FLUX_FILL, b,
         "the weight model.diffusion_model.img_in.weight [64, 256] does not fit the network's [384, 256]"},
        {"weights under names the network does not use", VERSION_FLUX, no_time,
         "the checkpoint has no weight for 4 of the network's"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The capture has to start before the runner is constructed, since the probe and the shape
        // checks log from inside the constructor.
        tavrin_test::LogCapture log;
        // This constructor takes a version in place of a configuration and probes the catalog
        // itself, so the case covers the whole path from weight names to a built or refused
        // network.
        tavrin::flux::FluxRunner runner(test::cpu_backend(), catalog_of(k.records), kPrefix, k.version);
        if (*k.message == '\0') {
            EXPECT_TRUE(runner.init_ok()) << runner.init_error();
            // The depth stays 1: the huge index is skipped with a warning and does not count as
            // the largest block.
            EXPECT_EQ(runner.config.depth, 1);
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "double_blocks.999999999.img_attn.qkv.weight"));
        } else {
            test::expect_not_built(runner, log, k.message);
            // A refused runner refuses its calls as well.
            const tavrin::Tensor<float> x = filled({4, 4, 16, 1}), t = filled({1});
            DiffusionParams p;
            p.x = &x;
            p.timesteps = &t;
            p.extra = FluxExtra{};
            EXPECT_TRUE(runner.compute(1, p).empty());
        }
        // The next model still loads.
        tavrin::flux::FluxRunner next(test::cpu_backend(), catalog_of(b), kPrefix, VERSION_FLUX);
        EXPECT_TRUE(next.init_ok()) << next.init_error();
    }
    // A caller's record is checked as a probed one.
    tavrin::flux::FluxConfig odd = toy_config(VERSION_FLUX);
    // 16 + 56 + 48 = 120, while the heads are 256 / 2 = 128 wide. Only the list is changed and
    // axes_dim_sum still says 128, so the 120 in the message shows that the check adds up the list
    // itself.
    odd.axes_dim = {16, 56, 48};
    tavrin::flux::FluxRunner refused(test::cpu_backend(), TensorStorageMap{}, kPrefix, odd);
    EXPECT_FALSE(refused.init_ok());
    EXPECT_NE(refused.init_error().find("the rotary widths add up to 120"), std::string::npos) << refused.init_error();
}

}  // namespace
