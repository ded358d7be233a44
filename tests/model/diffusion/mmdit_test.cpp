// The MMDiT against diffusers' SD3Transformer2DModel on tiny random networks in both file layouts
// (SD3-like; SD3.5-like with RMS query/key norms and a second image attention), the configuration
// probe on SD3 catalogs, and inputs refused before a graph is built.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/mmdit.h"
#include "common/log_capture.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// The prefix carries no trailing dot; record() adds the dot itself, and the runner and the weight
// filling get the prefix as it stands here.
const std::string kPrefix = "model.diffusion_model";

// Members are destroyed in reverse order, so the runner goes first, then the weights whose manager
// it was given, then the folder that holds the network's files. Keep the runner last.
struct LoadedMMDiT {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<MMDiTRunner> runner;
};

// Builds a network on the first request for its net and layout and hands the same object to later
// callers, so "sd3.single" is shared by the numerics and the refusal test. Sources are added and
// converted before the runner is built from the catalog, and weights are filled in once the runner
// exists.
LoadedMMDiT& network(const std::string& net, const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedMMDiT>> cache;
    auto& slot = cache[net + "." + layout];
    if (!slot) {
        slot = std::make_unique<LoadedMMDiT>();
        LoadedMMDiT& n = *slot;
        auto files = test::write_network(n.dir, net, layout);
        // EXPECT is used here because ASSERT returns without a value and would not compile in a
        // function that returns a reference. A failure is recorded and the setup goes on.
        EXPECT_TRUE(n.weights.add_source(files.first, files.second));
        n.weights.convert(VERSION_SD3);
        n.runner = std::make_unique<MMDiTRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix, n.weights.manager);
        EXPECT_TRUE(n.runner->init_ok());
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return *slot;
}

TEST(MMDiTNumerics, MatchesDiffusersInBothLayouts) {
    // The names select tensors in the fixture file: net "sd35" with c "plain" reads its inputs
    // from sd35.io.safetensors under "plain:x", "plain:t" and so on.
    struct Case {
        const char* net;
        const char* layout;
        const char* c;
    } cases[] = {
        {"sd3", "single", "plain"},   {"sd3", "diffusers", "plain"}, {"sd3", "single", "skip"},
        {"sd3", "diffusers", "skip"}, {"sd35", "single", "plain"},   {"sd35", "diffusers", "plain"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.net) + " " + k.layout + " " + k.c);
        LoadedMMDiT& n = network(k.net, k.layout);
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        const std::string c = k.c;
        const tavrin::Tensor<float> x = host_tensor(io.get(c + ":x")), t = host_tensor(io.get(c + ":t")),
                                    ctx = host_tensor(io.get(c + ":context")), y = host_tensor(io.get(c + ":y"));
        std::vector<int> skip;
        // The layer list is optional in a fixture and stored as floats, so its entries are cast
        // back to indexes; a case without the list leaves the vector empty.
        if (io.has(c + ":skip_layers")) {
            for (float v : io.get(c + ":skip_layers").values) {
                skip.push_back((int)v);
            }
        }
        MMDiTExtra extra;
        // The record takes the address of the local vector, which therefore has to outlive
        // compute(). An empty list is passed as null.
        extra.skip_layers = skip.empty() ? nullptr : &skip;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &ctx;
        p.y = &y;
        p.extra = extra;
        const tavrin::Tensor<float> out = n.runner->compute(2, p);
        // Inputs are shared by both layouts, but the expected output has a key per layout, such as
        // "diffusers.skip:out".
        const test::FixtureTensor want = io.get(std::string(k.layout) + "." + c + ":out");
        // A wrong shape ends the test here, before the values are compared element by element.
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        // Against diffusers' float32 output; F16 weights and the patch convolution's F16 columns
        // put the error near 1e-7.
        EXPECT_LT(a.nmse, 1e-6) << "max abs " << a.max_abs;
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration probe

TensorStorage record(const std::string& name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = kPrefix + "." + name;
    ts.n_dims = (int)ne.size();
    // Only the given dimensions are written; the remaining entries keep whatever TensorStorage
    // starts with. Sizes are listed innermost first, so a linear weight reads {inputs, outputs}.
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

TensorStorageMap catalog_of(const std::vector<TensorStorage>& records) {
    TensorStorageMap m;
    for (const TensorStorage& ts : records) {
        // Records are keyed by full name, so a later record of the same name replaces an earlier
        // one.
        m[ts.name] = ts;
    }
    return m;
}

// Joint blocks 0 .. n-1 with the given per-block names.
void add_blocks(std::vector<TensorStorage>& out, int n,
                const std::vector<std::pair<std::string, std::vector<int64_t>>>& parts, int attn2_blocks = 0) {
    for (int i = 0; i < n; ++i) {
        const std::string b = "joint_blocks." + std::to_string(i) + ".";
        // The shape stays at 1536 x (3 * 1536) whatever width a test is about. Cases that expect a
        // width of 768, 2432 or 384 thereby show that the probe does not take the width from this
        // weight.
        out.push_back(record(b + "x_block.attn.qkv.weight", {1536, 4608}));
        for (const auto& [name, ne] : parts) {
            out.push_back(record(b + name, ne));
        }
        // The second attention goes to the first attn2_blocks blocks: 13 gives it to blocks 0 to
        // 12, which the probe has to count as 13.
        if (i < attn2_blocks) {
            out.push_back(record(b + "x_block.attn2.qkv.weight", {1536, 4608}));
        }
    }
}

TEST(MMDiTProbe, ConfigurationFromTheCatalog) {
    // Later cases replace or erase entry 1, the position table, by its index, so the order of this
    // list matters. Its 36864 positions are 192 x 192.
    const std::vector<TensorStorage> medium_heads = {
        record("x_embedder.proj.weight", {2, 2, 16, 1536}), record("pos_embed", {1536, 36864, 1}),
        record("context_embedder.weight", {4096, 1536}),    record("y_embedder.mlp.0.weight", {2048, 1536}),
        record("final_layer.linear.weight", {1536, 64}),    record("t_embedder.mlp.0.weight", {256, 1536})};
    struct Expect {
        int64_t layers, x_layers, hidden, heads, out, pos_max, context, adm;
        std::string qk;
    };
    auto check = [](const MMDiTConfig& c, const Expect& e) {
        EXPECT_EQ(c.num_layers, e.layers);
        EXPECT_EQ(c.num_mmdit_x_layers, e.x_layers);
        EXPECT_EQ(c.hidden_size, e.hidden);
        EXPECT_EQ(c.num_heads, e.heads);
        EXPECT_EQ(c.out_channels, e.out);
        EXPECT_EQ(c.pos_embed_max_size, e.pos_max);
        EXPECT_EQ(c.context_size, e.context);
        EXPECT_EQ(c.adm_in_channels, e.adm);
        EXPECT_EQ(c.qk_norm, e.qk);
        // The context is projected to the network's own width, so this has no column of its own in
        // Expect.
        EXPECT_EQ(c.context_embedder_out_channels, e.hidden);
    };
    {
        SCOPED_TRACE("SD3 medium");
        std::vector<TensorStorage> r = medium_heads;
        add_blocks(r, 24, {});
        const MMDiTConfig c = probe_mmdit_config(catalog_of(r), kPrefix);
        // 1536 / 24 gives heads of 64, and the final layer's 64 outputs are 2 x 2 patch cells of
        // 16 channels.
        check(c, {24, 0, 1536, 24, 16, 192, 4096, 2048, ""});
        EXPECT_EQ(c.patch_size, 2);
        EXPECT_EQ(c.in_channels, 16);
    }
    {
        SCOPED_TRACE("38 blocks with RMS query/key norms: width from the embedders, heads from the norm");
        std::vector<TensorStorage> r = {record("x_embedder.proj.weight", {2, 2, 16, 2432}),
                                        record("context_embedder.weight", {4096, 2432})};
        // A norm of 64 entries makes 2432 / 64 = 38 heads, and a norm weight without a bias reads
        // as "rms". No position table or pooled embedder is listed, so 192 and 2048 are the start
        // values.
        add_blocks(r, 38, {{"x_block.attn.ln_q.weight", {64}}, {"x_block.attn.ln_k.weight", {64}}});
        check(probe_mmdit_config(catalog_of(r), kPrefix), {38, 0, 2432, 38, 16, 192, 4096, 2048, "rms"});
    }
    {
        SCOPED_TRACE("a layer norm with a bias");
        std::vector<TensorStorage> r = medium_heads;
        // The bias is what turns the answer from "rms" into "ln". The norms sit in the context
        // block here, so that side alone has to be enough for the probe.
        add_blocks(r, 2, {{"context_block.attn.ln_q.weight", {64}}, {"context_block.attn.ln_q.bias", {64}}});
        EXPECT_EQ(probe_mmdit_config(catalog_of(r), kPrefix).qk_norm, "ln");
    }
    {
        SCOPED_TRACE("second attention in blocks 0..12, stored table of 384 x 384");
        std::vector<TensorStorage> r = medium_heads;
        // 147456 = 384 x 384. The side comes from the stored table here, with the second attention
        // present as well.
        r[1] = record("pos_embed", {1536, 147456, 1});
        add_blocks(r, 24, {}, 13);
        check(probe_mmdit_config(catalog_of(r), kPrefix), {24, 13, 1536, 24, 16, 384, 4096, 2048, ""});
    }
    {
        SCOPED_TRACE("second attention without a stored table: the table doubles");
        std::vector<TensorStorage> r(medium_heads.begin(), medium_heads.end());
        // Only the position table is dropped. With 13 blocks of second attention the start side of
        // 192 becomes 384, and the position count follows as 384 x 384 = 147456.
        r.erase(r.begin() + 1);
        add_blocks(r, 24, {}, 13);
        const MMDiTConfig c = probe_mmdit_config(catalog_of(r), kPrefix);
        EXPECT_EQ(c.pos_embed_max_size, 384);
        EXPECT_EQ(c.pos_embed_positions, 147456);
    }
    {
        SCOPED_TRACE("a table that is not square keeps the side");
        std::vector<TensorStorage> r = medium_heads;
        // 1000 lies between 31 x 31 = 961 and 32 x 32 = 1024, so it has no whole side. The side
        // stays 192 while the position count still reports the stored 1000.
        r[1] = record("pos_embed", {1536, 1000, 1});
        add_blocks(r, 24, {});
        const MMDiTConfig c = probe_mmdit_config(catalog_of(r), kPrefix);
        EXPECT_EQ(c.pos_embed_max_size, 192);
        EXPECT_EQ(c.pos_embed_positions, 1000);
    }
    {
        SCOPED_TRACE("a smaller network: the depth is the highest block + 1");
        std::vector<TensorStorage> r = {record("x_embedder.proj.weight", {2, 2, 16, 768})};
        // Blocks 0 to 11 give a depth of 12, and the patch embedder's 768 gives 768 / 64 = 12
        // heads.
        add_blocks(r, 12, {});
        check(probe_mmdit_config(catalog_of(r), kPrefix), {12, 0, 768, 12, 16, 192, 4096, 2048, ""});
    }
    {
        SCOPED_TRACE("8 of a 1536-wide network's blocks: the heads stay 64 wide");
        std::vector<TensorStorage> r = medium_heads;
        // Depth and head count differ here: 8 blocks, but 1536 / 64 = 24 heads. A head count
        // copied from the depth would fail.
        add_blocks(r, 8, {});
        check(probe_mmdit_config(catalog_of(r), kPrefix), {8, 0, 1536, 24, 16, 192, 4096, 2048, ""});
    }
    {
        SCOPED_TRACE("only blocks: the width is 64 per block");
        std::vector<TensorStorage> r;
        // No embedder states a width, so it follows from the depth: 6 x 64 = 384, in spite of the
        // 1536 in the blocks' own weights.
        add_blocks(r, 6, {});
        check(probe_mmdit_config(catalog_of(r), kPrefix), {6, 0, 384, 6, 16, 192, 4096, 2048, ""});
    }
    {
        SCOPED_TRACE("block indexes of 128 and more are not taken from a file");
        std::vector<TensorStorage> r = medium_heads;
        add_blocks(r, 24, {});
        // 128 is the first index past the limit, 2147483647 would overflow a 32-bit int when 1 is
        // added for the depth, and the last value does not fit 64 bits. The depth has to stay 24
        // for them all.
        for (const char* index : {"128", "2147483647", "99999999999999999999"}) {
            r.push_back(record(std::string("joint_blocks.") + index + ".x_block.attn.qkv.weight", {1536, 4608}));
        }
        check(probe_mmdit_config(catalog_of(r), kPrefix), {24, 0, 1536, 24, 16, 192, 4096, 2048, ""});
    }
    {
        SCOPED_TRACE("no block and no rule: the start values");
        // The catalog also holds a default-constructed record, which the probe must pass over like
        // the unrelated one.
        const MMDiTConfig c =
            probe_mmdit_config(catalog_of({record("unrelated.weight", {4, 4}), TensorStorage{}}), kPrefix);
        check(c, {24, 0, 1536, 24, 16, 192, 4096, 2048, ""});
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs refused before a graph is built

TEST(MMDiTInputs, RefusedWithAnError) {
    // This is the runner the numerics test may already have used; the refused calls leave it able
    // to run the valid request at the end.
    LoadedMMDiT& n = network("sd3", "single");
    const FixtureFile io("model/diffusion/sd3.io.safetensors");
    const tavrin::Tensor<float> x = host_tensor(io.get("plain:x")), t = host_tensor(io.get("plain:t")),
                                ctx = host_tensor(io.get("plain:context")), y = host_tensor(io.get("plain:y"));
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    // Each row alters one input of a request that otherwise fits, so the message can be tied to
    // that input. In the grid row, 26 x 10 latent positions make 13 x 5 patches of side 2, and 13
    // exceeds the table's 12.
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, t, ctx, y;
        const char* message;
    } cases[] = {
        {"no context", x, t, {}, y, "a text context is required"},
        {"patch grid over the table", zeros({26, 10, 8, 2}), t, ctx, y, "13x5 patches; the position table has 12"},
        {"channels", zeros({14, 10, 4, 2}), t, ctx, y, "latent channels"},
        {"context width", x, t, zeros({16, 6, 2}), y, "the context does not fit"},
        {"pooled width", x, t, ctx, zeros({20, 2}), "the pooled conditioning"},
        {"timesteps", x, zeros({3}), ctx, y, "timesteps"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh capture per row keeps an earlier row's message from satisfying this row's check.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, k.x, k.t, k.ctx, k.y, {}).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    // The largest grid the table holds still runs: 24 x 24 latent positions, 12 x 12 patches.
    EXPECT_FALSE(n.runner->compute(2, zeros({24, 24, 8, 1}), zeros({1}), zeros({32, 3, 1}), {}, {}).empty());
}

// The tiny SD3 checkpoint of the end-to-end references (tools/models): 24 blocks of width 32 with
// heads of 16 and no query/key norm, so its head count cannot be derived; it loads, and a call is
// refused with that reason instead of a broken graph.
TEST(MMDiTInputs, UnknownHeadCountIsRefused) {
    test::TempFolder dir;
    const std::string file = dir.path("sd3.safetensors");
    test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/sd3.manifest.json.gz", file,
                             kPrefix + ".");
    test::NetworkWeights w;
    ASSERT_TRUE(w.add_source(file, ""));
    w.convert(VERSION_SD3);
    // No weights are filled in afterwards, because the call below is refused before it would need
    // them.
    MMDiTRunner runner(test::cpu_backend(), w.catalog(), kPrefix, w.manager);
    ASSERT_TRUE(runner.init_ok());
    // These two numbers cause the refusal: 32 divided by 24 leaves a remainder of 8.
    EXPECT_EQ(runner.config.num_layers, 24);
    EXPECT_EQ(runner.config.hidden_size, 32);
    tavrin_test::LogCapture log;
    // Context and pooled widths are taken from the detected configuration, so those checks pass
    // and the head count is left as the reason for the refusal.
    tavrin::Tensor<float> x({8, 8, 16, 1}), t({1}), ctx({runner.config.context_size, 3, 1}),
        y({runner.config.adm_in_channels, 1});
    EXPECT_TRUE(runner.compute(2, x, t, ctx, y, {}).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "does not split into 24 heads")) << log.dump();
}

}  // namespace
