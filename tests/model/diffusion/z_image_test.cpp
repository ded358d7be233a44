// Z-Image: the configuration probes (Z-Image and L2P) on catalogs of names and shapes in both file
// layouts; the joint blocks and the final layer against diffusers' ZImageTransformerBlock and
// FinalLayer at width 384 (three heads of 128), grouped heads against torch's enable_gqa attention;
// the position rows; one denoising call of a tiny ZImageTransformer2DModel (two joint layers, one
// refiner of each kind) in the diffusers layout (with a time embedder of the model's width, and
// with diffusers' own 1024-wide one), the original single file (fused qkv, BF16) and GGUF Q8_0,
// read through the model loader; and requests and checkpoints refused with a message.
// References: tools/fixtures/make_z_image_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/z_image.h"
#include "model_io/gguf_io.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

// The catalogs, converted weights and runners below share this one prefix. Tests write short names
// and let catalog_of combine them with it, while write_gguf_q8 cuts it off together with its dot,
// so changing it means regenerating the manifests whose names carry it.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::FamilyRefusesWeights;
using test::record;

// ---------------------------------------------------------------------------------------------
// Configuration probes

TEST(ZImageProbe, SizesFromBothLayouts) {
    // Rows are filled by position: the nine numbers are joint layers, refiners of each kind,
    // hidden size, head width, query heads, key/value heads, input channels, output channels and
    // caption width. A field inserted between them shifts the values of the rows without a compile
    // error, since they all share one type.
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t layers, refiners, hidden, head_dim, heads, kv_heads, in, out, cap;
    };
    // The q norm is as wide as one head, which is what turns a fused weight's width into a head
    // count: 11520 / 128 = 90 heads, of which 30 are queries. The row without this record shows
    // that the head values then stay at their defaults.
    const auto q_norm = record("layers.0.attention.q_norm.weight", {128});
    const Row rows[] = {
        {"no weights: defaults", {}, 30, 2, 3840, 128, 30, 30, 16, 16, 2560},
        {"34 joint blocks",
         {record("layers.0.ffn_norm1.weight", {3840}), record("layers.33.ffn_norm1.weight", {3840})},
         34,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"only block 5 (the counter is the highest index + 1)",
         {record("layers.5.ffn_norm1.weight", {3840})},
         6,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"context refiners 0 and 1, no noise refiner",
         {record("context_refiner.0.ffn_norm1.weight", {3840}), record("context_refiner.1.ffn_norm1.weight", {3840})},
         30,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"one refiner of each kind",
         {record("noise_refiner.0.ffn_norm1.weight", {3840}), record("context_refiner.0.ffn_norm1.weight", {3840})},
         30,
         1,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"embedders and final layer",
         {record("x_embedder.weight", {64, 2304}), record("cap_embedder.1.weight", {1024, 2304}),
          record("final_layer.linear.weight", {2304, 128})},
         30,
         2,
         2304,
         128,
         30,
         30,
         16,
         32,
         1024},
        {"fused 11520: (90 - 30) / 2 = 30 key/value heads",
         {q_norm, record("layers.0.attention.qkv.weight", {3840, 11520})},
         1,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"fused 5888: (46 - 30) / 2 = 8",
         {q_norm, record("layers.0.attention.qkv.weight", {3840, 5888})},
         1,
         2,
         3840,
         128,
         30,
         8,
         16,
         16,
         2560},
        {"fused 3840: the floor at 1",
         {q_norm, record("layers.0.attention.qkv.weight", {3840, 3840})},
         1,
         2,
         3840,
         128,
         30,
         1,
         16,
         16,
         2560},
        {"fused weight without q norm: head values stay",
         {record("layers.0.attention.qkv.weight", {3840, 5888})},
         1,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"diffusers pieces: q, k and v of 3840 are 30 key/value heads",
         {q_norm, record("layers.0.attention.qkv.weight", {3840, 3840}),
          record("layers.0.attention.qkv.weight.1", {3840, 3840}),
          record("layers.0.attention.qkv.weight.2", {3840, 3840})},
         1,
         2,
         3840,
         128,
         30,
         30,
         16,
         16,
         2560},
        {"diffusers pieces of a grouped network: 8 key/value heads",
         {q_norm, record("layers.0.attention.qkv.weight", {3840, 3840}),
          record("layers.0.attention.qkv.weight.1", {3840, 1024}),
          record("layers.0.attention.qkv.weight.2", {3840, 1024})},
         1,
         2,
         3840,
         128,
         30,
         8,
         16,
         16,
         2560},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Starts out non-empty so that an empty string after the call proves the probe cleared it,
        // and did not merely leave it untouched.
        std::string error = "stale";
        const tavrin::z_image::ZImageConfig p =
            tavrin::z_image::probe_z_image_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_EQ(p.num_layers, r.layers);
        EXPECT_EQ(p.num_refiner_layers, r.refiners);
        EXPECT_EQ(p.hidden_size, r.hidden);
        EXPECT_EQ(p.head_dim, r.head_dim);
        EXPECT_EQ(p.num_heads, r.heads);
        EXPECT_EQ(p.num_kv_heads, r.kv_heads);
        EXPECT_EQ(p.in_channels, r.in);
        EXPECT_EQ(p.out_channels, r.out);
        EXPECT_EQ(p.cap_feat_dim, r.cap);
        // In the floor case 3840 / 128 = 30 heads are all taken by the queries, so (30 - 30) / 2 =
        // 0 is raised to 1 and the error is set. One key/value head serves here as the mark of
        // that row; a valid grouped row with a single key/value head would need its own
        // expectation column.
        EXPECT_EQ(error.empty(), r.kv_heads != 1) << error;  // only the floor case describes no network
    }
}

// The time embedder's hidden width is its first weight's, whatever the model's width: diffusers makes
// it 1024 wide on every network, while a hand-made embedder may follow the width.
TEST(ZImageProbe, TimeEmbedderWidthFromItsWeight) {
    const struct {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t hidden;
    } rows[] = {
        {"no weight: the published 1024", {}, 1024},
        {"384 wide, diffusers' embedder",
         {record("x_embedder.weight", {64, 384}), record("t_embedder.mlp.0.weight", {256, 1024})},
         1024},
        {"384 wide, an embedder of the width",
         {record("x_embedder.weight", {64, 384}), record("t_embedder.mlp.0.weight", {256, 384})},
         384},
        {"3840 wide, published", {record("t_embedder.mlp.0.weight", {256, 1024})}, 1024},
        {"another embedder's weight is not it", {record("sigvq_t_embedder.mlp.0.weight", {256, 96})}, 1024},
    };
    // The width is the weight's second dimension, so {256, 1024} gives 1024 whatever x_embedder
    // says. In the last row the name ends in "t_embedder.mlp.0.weight" too, so a match on the tail
    // of a name would wrongly return 96 instead of the default.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(tavrin::z_image::probe_z_image_config(catalog_of(r.records, kPrefix), kPrefix).timestep_hidden,
                  r.hidden);
    }
    // A width below and one above the accepted range. The rest of the config keeps its defaults,
    // and the message has to repeat the offending number.
    for (int64_t width : {int64_t(0), int64_t(65537)}) {
        tavrin::z_image::ZImageConfig p;
        p.timestep_hidden = width;
        EXPECT_NE(
            tavrin::z_image::check_z_image_config(p).find("time embedder's hidden width " + std::to_string(width)),
            std::string::npos)
            << tavrin::z_image::check_z_image_config(p);
    }
}

TEST(ZImageProbe, LogsItsLineAndSkipsOtherPrefixes) {
    tavrin_test::LogCapture log;
    TensorStorageMap m = catalog_of({record("layers.3.ffn_norm1.weight", {3840})}, kPrefix);
    // Stored under its full name, without going through catalog_of, so it lies outside the prefix.
    // If the probe counted it, the result would be 40 + 1 = 41 layers instead of 3 + 1 = 4.
    const TensorStorage other = record("other.layers.40.ffn_norm1.weight", {3840});
    m[other.name] = other;
    EXPECT_EQ(tavrin::z_image::probe_z_image_config(m, kPrefix).num_layers, 4);
    // Only the layer count comes from the catalog here; the other numbers in the line are the
    // defaults that a catalog without weights gives.
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "z_image: num_layers = 4, num_refiner_layers = 2, hidden_size = 3840, num_heads = 30, "
                        "num_kv_heads = 30, in_channels = 16, out_channels = 16"))
        << log.dump();
}

// Pairs a catalog with a piece of the message it must cause. 11600 / 128 = 90.625 is no whole
// number of heads; 11648 / 128 = 91 is whole, but the 61 heads left after 30 queries cannot be
// shared equally by keys and values. The twenty-digit block index is larger than a 64-bit integer
// can hold, so it tests the number parsing and not just the limit on indices.
std::vector<test::RefusedWeights> refused_records() {
    return {
        {{record("layers.0.attention.q_norm.weight", {64})}, "layers.0.attention.q_norm.weight gives heads of 64"},
        {{record("layers.0.attention.q_norm.weight", {128}), record("layers.0.attention.qkv.weight", {3840, 11600})},
         "layers.0.attention.qkv.weight is 11600"},
        {{record("layers.0.attention.q_norm.weight", {128}), record("layers.0.attention.qkv.weight", {3840, 11648})},
         "layers.0.attention.qkv.weight is 11648"},
        {{record("layers.1024.ffn_norm1.weight", {3840})}, "layers.1024.ffn_norm1.weight has a block index of 1024"},
        {{record("noise_refiner.99999999999999999999.w", {8})}, "noise_refiner.99999999999999999999.w"},
    };
}

// Hands the shared refusal suite both ways into the family, the bare probe and a runner on the
// CPU. It reads kPrefix during static initialisation, which works because objects of one source
// file are initialised in the order of their definitions; keep kPrefix above it.
const test::FamilyProbe kProbe{kPrefix, test::probe_error(&tavrin::z_image::probe_z_image_config),
                               test::runner_on_cpu<tavrin::z_image::ZImageRunner>()};
INSTANTIATE_TEST_SUITE_P(ZImage, FamilyRefusesWeights,
                         testing::ValuesIn(test::refused_weights(kProbe, refused_records())));

// The patch size follows from the embedder's input width, which is three channels times the patch
// area: 768 / 3 = 256 = 16 x 16 and 192 / 3 = 64 = 8 x 8. The probe merely reports a patch of 8;
// it is the L2P runner that refuses it. The key/value heads come from the key piece (1024 / 128 =
// 8) or, in a fused file, from (5888 / 128 - 30) / 2 = 8.
TEST(ZImageProbe, L2POverrides) {
    const struct {
        const char* what;
        std::vector<TensorStorage> records;
        int patch;
        int64_t kv_heads;
    } rows[] = {
        {"x_embedder 768 wide: patch 16", {record("x_embedder.weight", {768, 3840})}, 16, 30},
        {"x_embedder 192 wide: patch 8", {record("x_embedder.weight", {192, 3840})}, 8, 30},
        {"no x_embedder: patch 16", {}, 16, 30},
        {"key piece 1024 wide: 8 heads",
         {record("layers.0.attention.q_norm.weight", {128}), record("layers.0.attention.qkv.weight", {3840, 3840}),
          record("layers.0.attention.qkv.weight.1", {3840, 1024}),
          record("layers.0.attention.qkv.weight.2", {3840, 1024})},
         16,
         8},
        {"fused file: the Z-Image probe's value",
         {record("layers.0.attention.q_norm.weight", {128}), record("layers.0.attention.qkv.weight", {3840, 5888})},
         16,
         8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const tavrin::z_image::ZImageConfig p =
            tavrin::z_image_l2p::probe_z_image_l2p_config(catalog_of(r.records, kPrefix), kPrefix);
        EXPECT_EQ(p.patch_size, r.patch);
        EXPECT_EQ(p.in_channels, 3);
        EXPECT_EQ(p.out_channels, 3);
        EXPECT_EQ(p.num_kv_heads, r.kv_heads);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks against diffusers

struct BlockFixtures {
    // Has to stay above weights_path, whose initialiser calls it: members are initialised in the
    // order of their declaration.
    test::TempFolder dir;
    std::string weights_path = dir.path("z_image_blocks.safetensors");
    TensorStorageMap catalog;
    // A pointer, because the file can be opened only after the constructor's body has written it.
    std::unique_ptr<FixtureFile> weights;
    FixtureFile io{"model/diffusion/z_image_blocks.io.safetensors"};

    // Builds the fixtures on the first call and shares them for the rest of the process, so the
    // weight file is written and parsed once. A failed expectation in the constructor is therefore
    // reported under whichever test asks first.
    static const BlockFixtures& get() {
        static const BlockFixtures fixtures;
        return fixtures;
    }

    // The catalog with every matrix stored in `type`.
    TensorStorageMap with_matrices(ggml_type type) const {
        // Works on a copy and changes only the type recorded in the catalog; the weight file keeps
        // its own data. Tensors that are not two-dimensional, such as biases and norm weights,
        // keep their stored type.
        TensorStorageMap m;
        for (const auto& [name, ts] : catalog) {
            TensorStorage t = ts;
            if (t.n_dims == 2) {
                t.type = type;
            }
            m[name] = t;
        }
        return m;
    }

private:
    // The order matters: the random weights must be on disk before FixtureFile and the loader read
    // them. The empty prefix leaves the names as stored, so they begin with the case names used
    // below, such as "mod" or "final".
    BlockFixtures() {
        test::write_random_model(test::diffusion_fixture("z_image_blocks.manifest.json.gz"), weights_path);
        weights = std::make_unique<FixtureFile>(weights_path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(weights_path, ""));
        catalog = loader.catalog();
    }
};

// Exposes a joint block's output projection (the scale a quantised weight gives it).
struct InspectedAttention : tavrin::z_image::JointAttention {
    using tavrin::z_image::JointAttention::JointAttention;
    // The projection is registered under a different name in each layout, so the lookup follows
    // split_qkv. The cast is unchecked and holds as long as that entry is a Linear.
    Linear& output() { return *static_cast<Linear*>(blocks[split_qkv ? "to_out.0" : "out"].get()); }
};

// The name does double duty: it is the prefix of the case's weights in the catalog and, with
// ":out" added, the key of its reference output. A new case needs both in the fixtures.
struct BlockCase {
    const char* name;
    bool modulation, split;
    int64_t kv_heads;
};

// Runs 4 cases x 3 weight types x 2 kernel settings = 24 combinations, each in a graph of its own.
// In "gqa" the three query heads share a single key/value head.
TEST(ZImageBlocks, MatchDiffusers) {
    const auto& fx = BlockFixtures::get();
    const BlockCase cases[] = {
        {"mod", true, false, 3}, {"plain", false, false, 3}, {"split", true, true, 3}, {"gqa", true, false, 1}};
    // Tolerances (normalised mean squared error against diffusers' float32 output): F32 weights
    // ~1e-10; F16 and Q8_0 weights round every product's weight (and, on the own CPU kernels, the
    // input): ~1e-6 and ~1e-4.
    const std::map<ggml_type, double> tolerance = {
        {GGML_TYPE_F32, 1e-9}, {GGML_TYPE_F16, 1e-5}, {GGML_TYPE_Q8_0, 1e-3}};
    for (const BlockCase& c : cases) {
        // Read once per case: all weight types are measured against the same float32 reference,
        // which is why the tolerance grows with the coarseness of the type.
        const auto want = fx.io.get(std::string(c.name) + ":out");
        for (const auto& [type, tol] : tolerance) {
            for (bool own_kernels : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + ggml_type_name(type) + (own_kernels ? ", own" : ", ggml"));
                GraphHarness h;
                // The width must equal heads times head width, 3 x 128 = 384. The case decides the
                // key/value heads, the modulation and whether q, k and v are separate weights; the
                // rest is the same for all cases and has to match what the references were made
                // with.
                tavrin::z_image::JointTransformerBlock block(384, 128, 3, c.kv_heads, 256, true, 8.0f / 3.0f, 1e-5f,
                                                             1e-5f, c.modulation, true, c.split);
                test::LoadedBlock loaded(block, fx.with_matrices(type), c.name, h.backend(), fx.weights.get());
                ASSERT_TRUE(loaded.ok);
                // Checks the registration itself: a block without modulation must not own the
                // weight at all, rather than own it and ignore it.
                EXPECT_EQ(loaded.tensors.count(std::string(c.name) + ".adaLN_modulation.0.weight"),
                          c.modulation ? 1u : 0u);
                GGMLRunnerContext rc = test::block_context(h);
                // Both switches move together, so the "own" pass covers the own matrix kernels and
                // flash attention at once, and a failure there does not tell which of the two
                // caused it.
                rc.cpu_gemm = own_kernels;
                rc.flash_attn_enabled = own_kernels;
                auto in = [&](const char* n) {
                    const auto t = fx.io.get(std::string("in:") + n);
                    return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
                };
                // Without modulation the block gets a null condition, in keeping with the missing
                // adaLN weight.
                ggml_tensor* cond = c.modulation ? in("cond") : nullptr;
                const std::vector<float> got = h.compute(block.forward(&rc, in("x"), in("pe"), nullptr, cond));
                // Must abort the test on a mismatch, since the error measure below compares the
                // two lists element by element.
                ASSERT_EQ(got.size(), want.values.size());
                EXPECT_LE(test::nmse(got, want.values), tol);
            }
        }
    }
}

TEST(ZImageBlocks, FinalLayerMatchesDiffusers) {
    const auto& fx = BlockFixtures::get();
    const auto want = fx.io.get("final:out");
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        GraphHarness h;
        // Each token yields one 2 x 2 patch of 16 channels, 2 * 2 * 16 = 64 values.
        tavrin::z_image::FinalLayer block(384, 2, 16);
        test::LoadedBlock loaded(block, fx.with_matrices(type), "final", h.backend(), fx.weights.get());
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.tensors.at("final.linear.weight")->type, GGML_TYPE_F32);  // held in F32 whatever is stored
        GGMLRunnerContext rc = test::block_context(h);
        const auto x = fx.io.get("in:x"), cond = fx.io.get("in:cond");
        ggml_tensor* out = block.forward(&rc, h.input(x.values, x.ne_at(0), x.ne_at(1)),
                                         h.input(cond.values, cond.ne_at(0), cond.ne_at(1)));
        const std::vector<float> got = h.compute(out);
        ASSERT_EQ(got.size(), want.values.size());
        EXPECT_LE(test::nmse(got, want.values), type == GGML_TYPE_F32 ? 1e-10 : 1e-5) << ggml_type_name(type);
    }
}

// Widths and registered weights the constructor arguments decide.
TEST(ZImageBlocks, ConstructorArguments) {
    // The hidden width is the inner width times the multiplier, rounded up to a multiple of 256.
    // 3840 * 8 / 3 = 10240 and 2304 * 8 / 3 = 6144 are multiples already. A multiplier of 0 means
    // no scaling: 300 stays 300 and is then rounded up to 512.
    EXPECT_EQ(tavrin::z_image::FeedForward(3840, 3840, 256, 8.0f / 3.0f).hidden, 10240);
    EXPECT_EQ(tavrin::z_image::FeedForward(2304, 2304, 256, 8.0f / 3.0f).hidden, 6144);
    EXPECT_EQ(tavrin::z_image::FeedForward(300, 300, 256, 0.0f).hidden, 512);
    EXPECT_EQ(tavrin::z_image::FeedForward(384, 384, 256, 8.0f / 3.0f).hidden, 1024);

    GraphHarness h;
    tavrin::z_image::JointTransformerBlock bare(384, 128, 3, 1, 256, true, 8.0f / 3.0f, 1e-5f, 1e-6f, false, false,
                                                false);
    // With an empty catalog the block's weights follow from the constructor arguments alone, which
    // is what the checks below look at.
    test::LoadedBlock loaded(bare, TensorStorageMap(), "b", h.backend());
    ASSERT_TRUE(loaded.ok);
    // The fused weight stacks the rows of three query heads, one key head and one value head: 128
    // * 5 = 640.
    EXPECT_EQ(loaded.tensors.at("b.attention.qkv.weight")->ne[1], 128 * (3 + 2));
    for (const auto& [name, t] : loaded.tensors) {
        EXPECT_EQ(name.find("norm"), std::string::npos) << name;  // no affine norms, no modulation
        EXPECT_EQ(name.find("adaLN"), std::string::npos) << name;
    }

    // A quantised output projection is scaled by 1/16 once a graph is built; F16 keeps 1.
    const auto& fx = BlockFixtures::get();
    // The scale is looked at after forward() because that call sets it while the graph is being
    // built. The graph is never computed and its result is dropped.
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        GraphHarness g;
        InspectedAttention attention(384, 128, 3, 3, true, true, false, 1e-5f);
        // The prefix reaches into the "mod" case for its attention weights alone. That case is
        // stored with fused q, k and v, so output() looks up "out".
        test::LoadedBlock weights(attention, fx.with_matrices(type), "mod.attention", g.backend(), fx.weights.get());
        ASSERT_TRUE(weights.ok);
        GGMLRunnerContext rc = test::block_context(g);
        const auto x = fx.io.get("in:x"), pe = fx.io.get("in:pe");
        attention.forward(&rc, g.input(x.values, x.ne_at(0), x.ne_at(1)),
                          g.input(pe.values, pe.ne_at(0), pe.ne_at(1), pe.ne_at(2), pe.ne_at(3)), nullptr);
        EXPECT_EQ(attention.output().scale, type == GGML_TYPE_Q8_0 ? 1.0f / 16.0f : 1.0f) << ggml_type_name(type);
    }
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(ZImagePositions, CaptionImageAndFillerRows) {
    // 77 caption tokens pad to 96 (rows 1 .. 96); a 64 x 63 latent pads to 64 rows: 32 x 32 patches
    // at index 97, no image filler.
    RopeEmbedding e = tavrin::z_image::gen_z_image_pe(63, 64, 2, 1, 77, 256, {32, 48, 48});
    // Captions and images are each padded to a multiple of 32 tokens: 77 becomes 3 * 32 = 96,
    // while 32 x 32 = 1024 needs nothing. Caption filler continues the running index, so rows 78
    // to 96 look like ordinary caption rows.
    ASSERT_EQ(e.ids.size(), 96u + 1024u);
    for (size_t t = 0; t < 96; ++t) {
        EXPECT_EQ(e.ids[t], (std::vector<float>{(float)t + 1, 0, 0})) << t;
    }
    // All image tokens share the first index, one past the padded caption (96 + 1), and differ in
    // patch row and column. Tokens run row by row: number 33 in a grid 32 wide is 1 * 32 + 1,
    // hence row 1, column 1.
    EXPECT_EQ(e.ids[96], (std::vector<float>{97, 0, 0}));
    EXPECT_EQ(e.ids[96 + 33], (std::vector<float>{97, 1, 1}));
    EXPECT_EQ(e.ids.back(), (std::vector<float>{97, 31, 31}));
    // The axes 32 + 48 + 48 make up one head of 128, which is 64 rotated pairs, and each pair
    // stores a 2 x 2 rotation, hence 64 * 4 values per token.
    EXPECT_EQ(e.values.size(), e.ids.size() * 64 * 4);
    EXPECT_EQ(e.positions.token_count, 96u + 1024u);

    // 64 caption tokens: no caption filler; 25 x 40 = 1000 image tokens get 24 filler rows (0, 0, 0).
    e = tavrin::z_image::gen_z_image_pe(50, 80, 2, 1, 64, 256, {32, 48, 48});
    // 64 is already a multiple of 32, and the 1000 image tokens are raised to 1024.
    ASSERT_EQ(e.ids.size(), 64u + 1024u);
    EXPECT_EQ(e.ids[63], (std::vector<float>{64, 0, 0}));
    EXPECT_EQ(e.ids[64], (std::vector<float>{65, 0, 0}));
    // The last real image token: 999 = 24 * 40 + 39, so row 24 and column 39 of the 25 x 40 grid.
    EXPECT_EQ(e.ids[64 + 999], (std::vector<float>{65, 24, 39}));
    // Image filler sits at the origin on all three axes. It cannot be confused with a caption row,
    // because those start at index 1.
    for (size_t i = 64 + 1000; i < e.ids.size(); ++i) {
        EXPECT_EQ(e.ids[i], (std::vector<float>{0, 0, 0})) << i;
    }
    // The region describes the real image tokens only: it starts after the padded caption and
    // leaves out the 24 filler rows, so its count is 1000 and not 1024.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    EXPECT_EQ(e.positions.regions[0].begin, 64u);
    EXPECT_EQ(e.positions.regions[0].count, 1000u);
}

// ---------------------------------------------------------------------------------------------
// Networks against diffusers

// The single file's weights (BF16 as stored) in GGUF under their names without the module prefix:
// matrices whose rows are whole blocks in Q8_0, everything else F32.
void write_gguf_q8(const std::string& manifest_path, const std::string& path) {
    const nlohmann::json m = test::read_manifest(manifest_path);
    const uint64_t seed = m.at("seed").get<uint64_t>();
    // Sums an upper bound for the arena below, which cannot grow. Each value counts as four bytes
    // although Q8_0 needs little more than one, and 256 bytes per tensor leave room for alignment.
    size_t bytes = 0;
    for (const auto& e : m.at("tensors")) {
        size_t n = 1;
        for (int64_t d : e.at("shape")) {
            n *= (size_t)d;
        }
        bytes += n * 4 + 256;
    }
    // The last field, no_alloc = false, places the tensors' data inside the context, so that
    // t->data can be written right after creation. The object overhead comes on top of the data
    // counted above.
    ggml_init_params params = {bytes + m.at("tensors").size() * ggml_tensor_overhead(), nullptr, false};
    // Owns the tensors that infos points to, so it has to live until write_gguf_file has returned.
    ggml_context_ptr ctx(ggml_init(params));
    std::vector<TensorWriteInfo> infos;
    for (const auto& e : m.at("tensors")) {
        std::vector<int64_t> shape = e.at("shape").get<std::vector<int64_t>>();
        // Manifest shapes list the slowest dimension first and ggml the fastest, so the order is
        // reversed: a shape of [640, 384] becomes ne = {384, 640, 1, 1}. Unused dimensions must be
        // 1, not 0, or the tensor would have no elements.
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t d = 0; d < shape.size(); ++d) {
            ne[d] = shape[shape.size() - 1 - d];
        }
        std::vector<float> values = test::manifest_values(e, seed);
        // Rounds to BF16 and back before quantising, so that the GGUF starts from the values the
        // single file holds. Its results are compared with that file's reference.
        for (float& v : values) {
            v = ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
        }
        // Q8_0 stores rows in blocks of 32 values, so a row must be a whole number of blocks: 384
        // gives 12. Other matrices and all vectors stay in F32.
        const bool q8 = shape.size() == 2 && ne[0] % 32 == 0;
        ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        std::string name = e.at("name").get<std::string>();
        // Drops the prefix and its dot, which relies on each manifest name starting with them.
        // network() gives the same prefix to add_source when it reads the file back.
        ggml_set_name(t, name.substr(kPrefix.size() + 1).c_str());
        if (q8) {
            // Quantises all ne[1] rows of ne[0] values in one call, starting at the first value
            // and without an importance matrix.
            ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), t->data, 0, ne[1], ne[0], nullptr);
        } else {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        TensorWriteInfo info;
        std::copy(ne, ne + 4, info.ne);
        // Taken from the manifest's shape, since ne is always filled up to four dimensions and no
        // longer tells a vector from a matrix.
        info.n_dims = (int32_t)shape.size();
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    // ASSERT_TRUE returns from the enclosing function without a value, so this function has to
    // stay void.
    ASSERT_TRUE(write_gguf_file(path, infos, &error)) << error;
}

struct LoadedZImage {
    // Members are destroyed in reverse order: first the runner, which was given the manager of
    // weights, then the weights, and last the folder holding the file they were loaded from.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::z_image::ZImageRunner> runner;
};

// "diffusers" (F32, diffusers' names under the module prefix), "stock" (the same with diffusers'
// own 1024-wide time embedder), "single" (BF16 original single file with its prefix) or "gguf" (the
// single file's weights in Q8_0, names without the prefix).
LoadedZImage& network(const std::string& layout) {
    // One loaded network per layout, kept for the whole process and shared between tests. Callers
    // may hold on to the returned reference, because each entry lives behind its own pointer.
    static std::map<std::string, std::unique_ptr<LoadedZImage>> cache;
    auto& slot = cache[layout];
    if (slot) {
        return *slot;
    }
    // The slot is filled before loading begins, so a layout that fails to load is not tried again:
    // later callers get the same object, and must check init_ok() before using the runner.
    slot = std::make_unique<LoadedZImage>();
    LoadedZImage& n = *slot;
    // Decides two things that have to agree: which manifest is used, and whether the prefix is
    // added on reading. Diffusers names lack it, the single file already carries it, and the GGUF
    // lost it when written.
    const bool diffusers_names = layout == "diffusers" || layout == "stock";
    const std::string manifest =
        test::diffusion_fixture("z_image." + std::string(diffusers_names ? layout : "single") + ".manifest.json.gz");
    if (layout == "gguf") {
        const std::string file = n.dir.path("z_image.gguf");
        write_gguf_q8(manifest, file);
        EXPECT_TRUE(n.weights.add_source(file, kPrefix + "."));
    } else {
        const std::string file = n.dir.path("z_image." + layout + ".safetensors");
        test::write_random_model(manifest, file);
        EXPECT_TRUE(n.weights.add_source(file, diffusers_names ? kPrefix + "." : ""));
    }
    // Conversion has to come before the runner is built, because the runner takes its sizes and
    // weight names from the catalog. Filling comes last, as it needs the tensors that a successful
    // construction has created.
    n.weights.convert(VERSION_Z_IMAGE);
    n.runner = std::make_unique<tavrin::z_image::ZImageRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                               n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return n;
}

// The fixture latent, or its first `rows` rows.
tavrin::Tensor<float> latent(const FixtureFile& io, int64_t rows) {
    const auto x = io.get("x");  // [64, 64, 16, 1]
    std::vector<float> v;
    // Rows are not the outermost dimension, so a crop cannot simply cut off the end of the data:
    // the first rows of each channel are copied in turn. Row r of channel c starts at (c * 64 + r)
    // * 64, for example 4096 for the first row of channel 1.
    for (int64_t c = 0; c < 16; ++c) {
        for (int64_t r = 0; r < rows; ++r) {
            const auto* row = x.values.data() + (c * 64 + r) * 64;
            v.insert(v.end(), row, row + 64);
        }
    }
    return tavrin::Tensor<float>(tavrin::Shape{64, rows, 16, 1}, v);
}

TEST(ZImageNetwork, MatchesDiffusers) {
    FixtureFile io("model/diffusion/z_image.io.safetensors");
    const tavrin::Tensor<float> context = host_tensor(io.get("context"));
    // Tolerances (normalised mean squared error against diffusers' float32 output, stored in F16):
    // the q/k norms' epsilon (1e-6 here, 1e-5 in diffusers) moves the output by ~1e-11; F32 weights
    // ~1e-8 (the F16 rounding of the stored output); BF16 weights ~3e-6 (ggml's product rounds the
    // activations to BF16 as well); Q8_0 weights and inputs ~1e-4.
    const struct {
        // The layout selects the network and the reference selects the expected output. They
        // differ for "gguf", which holds the single file's weights in a coarser type and so has
        // the widest tolerance.
        const char* layout;
        const char* reference;
        double tolerance;
        int64_t timestep_hidden;
    } layouts[] = {{"diffusers", "diffusers", 1e-6, 384},
                   {"stock", "stock", 1e-6, 1024},
                   {"single", "single", 1e-5, 384},
                   {"gguf", "single", 2e-3, 384}};
    for (const auto& l : layouts) {
        LoadedZImage& n = network(l.layout);
        ASSERT_TRUE(n.runner->init_ok()) << l.layout;
        // No config was passed to the runner, so these values were probed from the weights. Three
        // key/value heads must come out whether the file stores q, k and v apart or fused.
        EXPECT_EQ(n.runner->config.num_kv_heads, 3) << l.layout;
        EXPECT_EQ(n.runner->config.num_layers, 2);
        EXPECT_EQ(n.runner->config.num_refiner_layers, 1);
        EXPECT_EQ(n.runner->config.cap_feat_dim, 32);
        EXPECT_EQ(n.runner->config.timestep_hidden, l.timestep_hidden);
        // 63 rows are no multiple of the patch size 2, so "crop" also covers the padding of the
        // latent to 64 rows, while "square" needs none.
        for (const auto& [c, rows] : {std::pair<const char*, int64_t>{"square", 64}, {"crop", 63}}) {
            SCOPED_TRACE(std::string(l.layout) + " " + c);
            const tavrin::Tensor<float> x = latent(io, rows);
            const tavrin::Tensor<float> t = host_tensor(io.get(std::string(c) + ":t"));
            // Holds plain pointers, so x, t and context have to outlive the compute() call.
            DiffusionParams p;
            p.x = &x;
            p.timesteps = &t;
            p.context = &context;
            const tavrin::Tensor<float> out = n.runner->compute(2, p);
            const auto want = io.get(std::string(l.reference) + "." + c + ":out");
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(out.values(), want.values);
            EXPECT_LE(a.nmse, l.tolerance) << "max abs " << a.max_abs;
        }
    }
    // The caption of 77 tokens sat at 1 .. 96, the image at 97.
    const tavrin::rope::Ids& ids = network("single").runner->position_ids();
    ASSERT_EQ(ids.size(), 96u + 1024u);
    EXPECT_EQ(ids[95][0], 96.0f);
    EXPECT_EQ(ids[96][0], 97.0f);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(ZImageRunner, RefusesRequestsWithAMessage) {
    // A small network built from the arguments alone, with an empty catalog. The sizes must still
    // fit together: two heads of the default width 128 make 256.
    tavrin::z_image::ZImageConfig p;
    p.hidden_size = 256;
    p.num_heads = 2;
    p.num_kv_heads = 2;
    p.num_layers = 1;
    p.num_refiner_layers = 1;
    p.cap_feat_dim = 8;
    tavrin::z_image::ZImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // Each tensor departs from the accepted request in one respect: two images instead of one, 4
    // channels instead of 16, a context 9 wide where cap_feat_dim is 8, or no elements at all.
    const tavrin::Tensor<float> x({8, 8, 16, 1}), x2({8, 8, 16, 2}), x4({8, 8, 4, 1}), t({1}, {500.0f}), ctx({8, 5, 1}),
        wide({9, 5, 1}), none;
    const std::vector<tavrin::Tensor<float>> refs = {tavrin::Tensor<float>({8, 8, 16, 1})};
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* context;
        bool refs;
        const char* message;
    } rows[] = {
        {"no context", &x, nullptr, false, "a text context is required"},
        {"empty context", &x, &none, false, "a text context is required"},
        {"context of another width", &x, &wide, false, "does not fit: width 8"},
        {"reference latents", &x, &ctx, true, "Z-Image reference-image conditioning is not supported"},
        {"batch of two", &x2, &ctx, false, "batch of 2"},
        {"other channels", &x4, &ctx, false, "16 channels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = &t;
        d.context = r.context;
        // Reference latents are attached in every row and only the flag varies, so the other rows
        // must report their own fault even with latents present. The L2P runner differs here: it
        // refuses them with the flag off as well.
        d.ref_latents = &refs;
        d.ref_latents_enabled = r.refs;
        // A refusal is an empty result together with a logged error, so both are checked; the
        // message shows that the request failed for the intended reason.
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
}

TEST(ZImageRunner, RefusesRecordsItCannotBuild) {
    // 60 heads of 64 still add up to the default width of 3840, so the head width is the one thing
    // wrong with this record.
    tavrin::z_image::ZImageConfig heads64;
    heads64.head_dim = 64;
    heads64.num_heads = 60;
    heads64.num_kv_heads = 60;
    tavrin::z_image::ZImageConfig uneven;
    uneven.num_kv_heads = 7;  // 30 query heads are no whole groups of 7
    for (const auto& [p, fragment] :
         {std::pair<tavrin::z_image::ZImageConfig, const char*>{heads64, "heads of 64"}, {uneven, "whole groups"}}) {
        tavrin_test::LogCapture log;
        tavrin::z_image::ZImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, p);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(fragment), std::string::npos) << runner.init_error();
        // A request that fits the default config, with 16 channels and a context 2560 wide, so the
        // empty result comes from the failed construction and not from the request.
        const tavrin::Tensor<float> x({8, 8, 16, 1}), t({1}, {500.0f}), ctx({2560, 5, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        EXPECT_TRUE(runner.compute(1, d).empty());
    }
}

}  // namespace
