// LLaDA-Image: the probe on catalogs, the position rows of both passes, a tiny network (width 384,
// three heads of 128, two joint layers, one refiner of each kind) in the original names against
// the torch passes of tools/fixtures/make_llada_image_fixtures.py (diffusers' Z-Image blocks with
// their per-token modulation), called through diffusion_forward so the family record is the
// engine's; the dispatch and the refusals.
//
// Tolerance: normalised squared error 1e-6 against torch's F32 run (F32 weights; the q/k norms
// use the same epsilon on both sides).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/llada_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"

namespace {

using tavrin::Tensor;
using test::FixtureFile;
using test::host_tensor;

const std::string kPrefix = "model.diffusion_model";
constexpr double kTolerance = 1e-6;

using test::catalog_of;
using test::record;

// The probe works from a catalog of names and shapes alone, so each case lists only the records it
// needs. Shapes put the input width first: {3840, 1024} maps 3840 features to 1024.
TEST(LLaDAImageProbe, SizesHeadsAndCounters) {
    std::string error;
    // No query weight, a 1024-wide key weight: 30 query heads (the default) over 8 key/value heads.
    tavrin::llada_image::LLaDAImageConfig p = tavrin::llada_image::probe_llada_image_config(
        catalog_of({record("x_embedder.weight", {128, 3840}), record("layers.0.attention.to_k.weight", {3840, 1024}),
                    record("layers.35.attention.to_v.weight", {3840, 1024}),
                    record("noise_refiner.1.attention.to_v.weight", {3840, 1024}),
                    record("context_refiner.2.attention.to_v.weight", {3840, 1024}),
                    record("sigvq_embedder.1.weight", {4096, 3840}), record("cap_embedder.1.weight", {2560, 3840}),
                    record("final_layer.linear.weight", {3840, 128})},
                   kPrefix),
        kPrefix, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(p.num_heads, 30);
    // Heads are 128 wide, so the 1024-wide key projection gives 1024 / 128 = 8.
    EXPECT_EQ(p.num_kv_heads, 8);
    EXPECT_EQ(p.patch_size, 1);
    EXPECT_EQ(p.in_channels, 128);
    EXPECT_EQ(p.out_channels, 128);
    // The count is the highest block index plus one, not the number of blocks present: only layers
    // 0 and 35 are in the catalog, which gives 36.
    EXPECT_EQ(p.num_layers, 36);
    // One value covers both refiner kinds. noise_refiner.1 alone would give 2 and
    // context_refiner.2 gives 3, so the larger one is reported.
    EXPECT_EQ(p.num_refiner_layers, 3);
    EXPECT_EQ(p.semantic_feat_dim, 4096);
    // 30 query heads are no whole groups of 8: such a record builds no network.
    EXPECT_NE(tavrin::llada_image::check_llada_image_config(p).find("whole groups"), std::string::npos);

    // A query width of whole heads sets both counts; keys default to the queries.
    p = tavrin::llada_image::probe_llada_image_config(
        catalog_of({record("layers.0.attention.to_q.weight", {384, 384})}, kPrefix), kPrefix, &error);
    // 384 / 128 = 3 query heads; with no to_k record the key/value count takes the same 3.
    EXPECT_EQ((std::pair<int64_t, int64_t>{p.num_heads, p.num_kv_heads}), (std::pair<int64_t, int64_t>{3, 3}));

    // 320 / 128 = 2.5 heads and 64 is half a head, so both widths are refused. The third record
    // has a valid width of 384, which leaves its block index of 1024 as the reason.
    const struct {
        std::vector<TensorStorage> records;
        const char* fragment;
    } refused[] = {
        {{record("layers.0.attention.to_q.weight", {384, 320})}, "to_q.weight is 320 wide, which is no whole number"},
        {{record("layers.0.attention.to_k.weight", {384, 64})}, "to_k.weight is 64 wide"},
        {{record("layers.1024.attention.to_q.weight", {384, 384})}, "1024"},
    };
    // The returned config is ignored here; a refusal shows in the error text, which has to contain
    // the row's fragment.
    for (const auto& r : refused) {
        tavrin::llada_image::probe_llada_image_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_NE(error.find(r.fragment), std::string::npos) << error;
    }
}

TEST(LLaDAImagePositions, BothPasses) {
    // Edit, d = 10, no SigVQ, a 32 x 32 latent with patch 1.
    const tavrin::rope::Ids e = tavrin::llada_image::edit_ids(10, 32, 32, 1, 0);
    // Each 10-token caption is padded to 32 rows and each 32 x 32 grid adds 1024, so the sequence
    // is 32 + 32 + 1024 + 1024 = 2112 rows: both captions first, then both grids.
    ASSERT_EQ(e.size(), 2112u);
    // Caption rows count up along the first axis and padding rows are 0. With d = 10 the first
    // caption takes 1 to 10 and the second 13 to 22; the value 11 between them belongs to the
    // first grid.
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(e[(size_t)j][0], j < 10 ? (float)(1 + j) : 0.0f) << j;
        EXPECT_EQ(e[(size_t)(32 + j)][0], j < 10 ? (float)(13 + j) : 0.0f) << j;
    }
    // A whole grid shares one first-axis value, the one after its caption: d + 1 = 11 for the
    // first and 2d + 3 = 23 for the second.
    EXPECT_EQ(e[64], (std::vector<float>{11, 0, 0}));
    // The last axis runs fastest: offset 33 = 1 * 32 + 1 is row 1, column 1.
    EXPECT_EQ(e[64 + 33], (std::vector<float>{11, 1, 1}));
    EXPECT_EQ(e[64 + 1024], (std::vector<float>{23, 0, 0}));
    EXPECT_EQ(e[2111], (std::vector<float>{23, 31, 31}));

    // 300 SigVQ features: 320 more rows, first-axis values from 2113.
    const tavrin::rope::Ids s = tavrin::llada_image::edit_ids(10, 32, 32, 1, 300);
    // 300 features are padded to the next multiple of 32, which is 320, and 2112 + 320 = 2432.
    ASSERT_EQ(s.size(), 2432u);
    // SigVQ rows are appended, so the rows before them must stay exactly as they were without
    // SigVQ.
    EXPECT_TRUE(std::equal(e.begin(), e.end(), s.begin()));
    // The first-axis value continues from the row count (2112 + 1), not from the 23 of the last
    // grid. Feature 299 therefore sits at 2113 + 299 = 2412, and the 20 padding rows after it are
    // all zero.
    EXPECT_EQ(s[2112], (std::vector<float>{2113, 0, 0}));
    EXPECT_EQ(s[2112 + 299], (std::vector<float>{2412, 0, 0}));
    EXPECT_EQ(s[2112 + 300], (std::vector<float>{0, 0, 0}));

    // Text-to-image: a 32-token caption has no padding and the image sits at 33; a 10 x 12 latent
    // (120 tokens) gets 8 filler rows.
    const tavrin::rope::Ids t = tavrin::llada_image::text_to_image_ids(32, 10, 12, 1);
    // 120 image tokens are padded to 128, the next multiple of 32, for 160 rows in total.
    ASSERT_EQ(t.size(), 32u + 128u);
    EXPECT_EQ(t[31][0], 32.0f);
    EXPECT_EQ(t[32], (std::vector<float>{33, 0, 0}));
    // For a grid 10 high and 12 wide the last real token is 119 = 9 * 12 + 11, hence row 9, column
    // 11. Unequal sides make a swap of the two axes show up here.
    EXPECT_EQ(t[32 + 119], (std::vector<float>{33, 9, 11}));
    EXPECT_EQ(t[32 + 120], (std::vector<float>{0, 0, 0}));
}

// Writes a random model from a manifest, reads it back and builds a runner on the CPU. Members are
// destroyed in reverse order, so the runner goes before the weight manager it was given, and the
// folder goes last.
struct LoadedNetwork {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::llada_image::LLaDAImageRunner> runner;

    explicit LoadedNetwork(const std::string& manifest = "llada_image.manifest.json.gz") {
        const std::string file = dir.path("llada_image.safetensors");
        test::write_random_model(test::diffusion_fixture(manifest), file);
        // A constructor cannot use the ASSERT macros, which return from the function, so failures
        // here are only recorded and construction continues. Tests check init_ok() themselves.
        EXPECT_TRUE(weights.add_source(file, ""));
        // Conversion has to come before the catalog is handed over, because the runner takes its
        // config and tensor names from that catalog.
        weights.convert(VERSION_LLADA_IMAGE);
        runner = std::make_unique<tavrin::llada_image::LLaDAImageRunner>(test::cpu_backend(), weights.catalog(),
                                                                         kPrefix, weights.manager);
        EXPECT_TRUE(runner->init_ok()) << runner->init_error();
        // Weights are filled only into a runner that was built.
        if (runner->init_ok()) {
            weights.fill(*runner, kPrefix, test::cpu_backend());
        }
    }
};

// Built on the first call and then shared by the tests in this process, so a test must not leave
// it changed. A test that needs another network or an altered catalog makes its own.
LoadedNetwork& network() {
    static LoadedNetwork n;
    return n;
}

// One call through the engine's forward step, the record filled there.
Tensor<float> forward(const TavrinCondition& cond, const Tensor<float>& x, const Tensor<float>& t,
                      LoadedNetwork& n = network()) {
    // Only the version is set on this engine; it is what tells the forward step which family it is
    // serving.
    TavrinGGML engine;
    engine.set_version(VERSION_LLADA_IMAGE);
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = n.runner.get();
    // The context keeps pointers to the caller's tensors, which must live until the call returns.
    ctx.model_input = &x;
    ctx.timesteps = &t;
    return diffusion_forward(ctx, cond, nullptr, nullptr, nullptr, false);
}

Tensor<float> latent(const FixtureFile& io, const char* name) {
    Tensor<float> v = host_tensor(io.get(name));  // [12, 10, 16]
    // The fourth axis of length one leaves the count at 12 * 10 * 16 = 1920 values. Outputs are
    // later compared with this four-axis shape.
    v.reshape({12, 10, 16, 1});
    return v;
}

TEST(LLaDAImageNetwork, BothPassesMatchTorch) {
    FixtureFile io("model/diffusion/llada_image.io.safetensors");
    LoadedNetwork& n = network();
    ASSERT_TRUE(n.runner->init_ok());
    EXPECT_EQ(n.runner->config.hidden_size, 384);
    EXPECT_EQ(n.runner->config.num_heads, 3);
    EXPECT_EQ(n.runner->config.num_layers, 2);
    EXPECT_EQ(n.runner->config.num_refiner_layers, 1);
    EXPECT_EQ(n.runner->config.semantic_feat_dim, 24);
    const Tensor<float> x = latent(io, "x"), t = host_tensor(io.get("t"));
    TavrinCondition cond;
    cond.c_crossattn = host_tensor(io.get("context"));
    // The condition's contents choose the pass: no reference gives text-to-image, a reference
    // latent gives the edit pass, and extra cross-attention features add SigVQ to it.
    const struct {
        const char* reference;
        bool ref;
        bool sigvq;
    } cases[] = {{"t2i", false, false}, {"edit", true, false}, {"edit_sigvq", true, true}};
    std::map<std::string, std::vector<float>> outputs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        // A fresh copy per case keeps one case's reference or SigVQ features out of the next.
        TavrinCondition k = cond;
        if (c.ref) {
            k.ref_latents = {latent(io, "ref")};
        }
        if (c.sigvq) {
            k.extra_c_crossattns = {host_tensor(io.get("sigvq"))};
        }
        const Tensor<float> out = forward(k, x, t);
        // Stops the test on a wrong shape, before the values are compared element by element.
        ASSERT_EQ(out.shape(), x.shape());
        const test::Agreement a = test::agreement(out.values(), io.get(c.reference).values);
        EXPECT_LE(a.nmse, kTolerance) << "max abs " << a.max_abs;
        outputs[c.reference] = out.values();
    }

    {
        // SigVQ tokens without a reference: the text-to-image result and a warning.
        TavrinCondition k = cond;
        k.extra_c_crossattns = {host_tensor(io.get("sigvq"))};
        tavrin_test::LogCapture log;
        // Compared exactly, not within the tolerance: the fallback has to run the same computation
        // as the plain call.
        EXPECT_EQ(forward(k, x, t).values(), outputs["t2i"]);
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN,
                            "llada_image: SigVQ features without a reference latent are not supported; falling back "
                            "to text to image"));
    }
    {
        // Two references: only the first is used.
        TavrinCondition k = cond;
        // The second reference is the target latent itself, which has a valid shape, so it cannot
        // be refused for its size and would change the result if it were used.
        k.ref_latents = {latent(io, "ref"), x};
        EXPECT_EQ(forward(k, x, t).values(), outputs["edit"]);
    }
}

// diffusers' time embedder is 1024 wide at every width; a 384-wide network with it takes the width
// from the weights and matches its reference.
TEST(LLaDAImageNetwork, TimeEmbedderWidthComesFromTheWeights) {
    FixtureFile io("model/diffusion/llada_image.io.safetensors");
    LoadedNetwork stock("llada_image.stock.manifest.json.gz");
    ASSERT_TRUE(stock.runner->init_ok()) << stock.runner->init_error();
    EXPECT_EQ(stock.runner->config.hidden_size, 384);
    EXPECT_EQ(stock.runner->config.timestep_hidden, 1024);
    // The shared network's time embedder is as wide as its hidden size, so it alone could not tell
    // a width read from the weights from one copied from hidden_size.
    EXPECT_EQ(network().runner->config.timestep_hidden, 384);
    const Tensor<float> x = latent(io, "x"), t = host_tensor(io.get("t"));
    TavrinCondition cond;
    cond.c_crossattn = host_tensor(io.get("context"));
    const Tensor<float> out = forward(cond, x, t, stock);
    ASSERT_EQ(out.shape(), x.shape());
    const test::Agreement a = test::agreement(out.values(), io.get("stock.t2i").values);
    EXPECT_LE(a.nmse, kTolerance) << "max abs " << a.max_abs;
}

// Calls the runner directly instead of through forward(), where the engine would fill in the
// family record that one of these cases has to omit.
TEST(LLaDAImageNetwork, RefusesRequestsWithAMessage) {
    FixtureFile io("model/diffusion/llada_image.io.safetensors");
    tavrin::llada_image::LLaDAImageRunner& r = *network().runner;
    const Tensor<float> x = latent(io, "x"), t = host_tensor(io.get("t"));
    const Tensor<float> context = host_tensor(io.get("context"));
    const std::vector<Tensor<float>> ref = {latent(io, "ref")};
    const std::vector<Tensor<float>> small_ref = {Tensor<float>({12, 8, 16, 1})};
    const Tensor<float> sigvq = host_tensor(io.get("sigvq"));
    const Tensor<float> narrow_sigvq({23, 5});
    // A default-constructed tensor is empty. The cases cover both a null context pointer and a
    // pointer to an empty tensor, and both must give the same message.
    const Tensor<float> no_context;
    LLaDAImageExtra extra;
    // A null pointer leaves that input out of the call; record = false leaves the family record
    // unset.
    struct Case {
        const char* what;
        const Tensor<float>* context;
        const std::vector<Tensor<float>>* refs;
        const Tensor<float>* sigvq;
        bool record;
        const char* message;
    };
    const Case cases[] = {
        {"reference of another shape", &context, &small_ref, nullptr, true,
         "llada_image: reference latent must match the target shape; use resize_vae_to_target=1"},
        {"no context, text-to-image", nullptr, nullptr, nullptr, true, "llada_image: a text context is required"},
        {"no context, edit", &no_context, &ref, nullptr, true, "llada_image: a text context is required"},
        {"SigVQ of another width", &context, &ref, &narrow_sigvq, true,
         "llada_image: the SigVQ features [23, 5, 1, 1] do not fit: width 24"},
        {"no family record", &context, nullptr, nullptr, false, "llada_image: the call carries no LLaDA-Image record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so a record set by an earlier case cannot reach the one that
        // must have none.
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = c.context;
        p.ref_latents = c.refs;
        // Overwritten on each pass, null included, and set before the record is assigned to the
        // parameters.
        extra.sigvq_features = c.sigvq;
        if (c.record) {
            p.extra = extra;
        }
        // A new capture per case, so a message logged by an earlier case cannot satisfy this one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(r.compute(2, p).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.message;
    }
    // A reference of the target's shape is accepted.
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &context;
    p.ref_latents = &ref;
    extra.sigvq_features = &sigvq;
    p.extra = extra;
    // Runs on the same runner after the refusals, so it also shows that they left it usable.
    EXPECT_FALSE(r.compute(2, p).empty());
}

TEST(LLaDAImageNetwork, RefusesCheckpointsNamingTheWeight) {
    test::TempFolder dir;
    const std::string file = dir.path("llada_image.safetensors");
    test::write_random_model(test::diffusion_fixture("llada_image.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file, ""));
    weights.convert(VERSION_LLADA_IMAGE);
    // A copy, so the edits below do not touch the catalog in weights and the second case can start
    // again from the full one.
    TensorStorageMap catalog = weights.catalog();
    // Requires that exactly one record was removed; with a misspelt name the catalog would stay
    // complete and the case would test nothing.
    ASSERT_EQ(catalog.erase(kPrefix + ".sigvq_embedder.1.weight"), 1u);
    tavrin_test::LogCapture log;
    tavrin::llada_image::LLaDAImageRunner missing(test::cpu_backend(), catalog, kPrefix);
    EXPECT_FALSE(missing.init_ok());
    EXPECT_NE(missing.init_error().find("sigvq_embedder.1.weight"), std::string::npos) << missing.init_error();

    catalog = weights.catalog();
    // Shrinks the key projection's output to 200, which is not a multiple of the 128-wide head
    // (200 / 128 = 1.5625). The error has to name both the weight and its width.
    catalog.find(kPrefix + ".layers.0.attention.to_k.weight")->second.ne[1] = 200;
    tavrin::llada_image::LLaDAImageRunner heads(test::cpu_backend(), catalog, kPrefix);
    EXPECT_FALSE(heads.init_ok());
    EXPECT_NE(heads.init_error().find("to_k.weight is 200 wide"), std::string::npos) << heads.init_error();
}

}  // namespace
