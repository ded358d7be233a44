// Z-Image L2P: the probe's refusals (an embedder narrower than one pixel, patches other than 16), the
// token grid with its padding and the feature map the decoder gets at 1024 x 1024, one denoising
// call of a tiny network (width 384, three heads of 128, two joint layers, one refiner of each kind,
// the full local decoder) in the diffusers layout (F32, through the Lumina2 name table) and the
// original single file (fused qkv, F16) read through the model loader, against the fixture script's
// torch module (diffusers' Z-Image trunk and a LocalDecoder written from its description;
// tools/fixtures/make_z_image_l2p_fixtures.py), and refused checkpoints and requests.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/z_image_l2p.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;
using test::host_tensor;

const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::record;

// A reduced record: width 384, three heads of 128, caption width 32.
tavrin::z_image::ZImageConfig tiny(int64_t layers = 2, int64_t refiners = 1) {
    tavrin::z_image::ZImageConfig p;
    p.patch_size = 16;
    p.in_channels = p.out_channels = 3;
    p.hidden_size = 384;
    p.num_heads = p.num_kv_heads = 3;
    p.num_layers = layers;
    p.num_refiner_layers = refiners;
    p.cap_feat_dim = 32;
    return p;
}

// The full parameter list of the tiny network as stored records (names and shapes).
TensorStorageMap own_catalog() {
    tavrin::z_image_l2p::ZImageL2PRunner source(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny());
    EXPECT_TRUE(source.init_ok()) << source.init_error();
    std::map<std::string, ggml_tensor*> params;
    source.get_param_tensors(params, kPrefix);
    TensorStorageMap m;
    for (const auto& [name, t] : params) {
        TensorStorage ts = record(name, {});
        ts.n_dims = ggml_n_dims(t);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        m[name] = ts;
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

TEST(ZImageL2PProbe, RefusesCheckpointsNamingTheWeight) {
    struct Row {
        const char* what;
        TensorStorageMap catalog;
        const char* fragment;
    };
    TensorStorageMap misshaped = own_catalog();
    misshaped.at(kPrefix + ".local_decoder.dec2.0.weight").ne[2] = 192;
    TensorStorageMap far_block = own_catalog();
    const TensorStorage block = record(kPrefix + ".layers.1024.ffn_norm1.weight", {384});
    far_block[block.name] = block;
    const Row rows[] = {
        {"embedder narrower than one pixel", catalog_of({record("x_embedder.weight", {2, 384})}, kPrefix),
         "x_embedder.weight is 2 wide, narrower than the three channels"},
        {"embedder of 192: patches of 8", catalog_of({record("x_embedder.weight", {192, 384})}, kPrefix),
         "x_embedder.weight is 192 wide, which gives patches of 8"},
        {"a local-decoder weight of another shape", misshaped, "local_decoder.dec2.0.weight"},
        {"a block index of 1024", far_block, "layers.1024.ffn_norm1.weight has a block index of 1024"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        tavrin::z_image_l2p::ZImageL2PRunner runner(test::cpu_backend(), r.catalog, kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        // A refused network answers every call with an error and the empty result.
        const tavrin::Tensor<float> x({16, 16, 3, 1}), t({1}, {500.0f}), ctx({32, 4, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        EXPECT_TRUE(runner.compute(1, d).empty());
    }
    // The embedder of 768 inputs is a patch of 16: the stored list of the tiny network builds.
    tavrin_test::LogCapture log;
    tavrin::z_image_l2p::ZImageL2PRunner runner(test::cpu_backend(), own_catalog(), kPrefix);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.config.patch_size, 16);
    EXPECT_EQ(runner.config.hidden_size, 384);
    EXPECT_EQ(runner.config.num_layers, 2);
    EXPECT_EQ(runner.config.num_refiner_layers, 1);
}

TEST(ZImageL2PProbe, RefusesRecordsTheDecoderCannotLineUpWith) {
    tavrin::z_image::ZImageConfig patch8 = tiny();
    patch8.patch_size = 8;
    tavrin::z_image::ZImageConfig four_channels = tiny();
    four_channels.in_channels = 4;
    for (const auto& [p, fragment] : {std::pair<tavrin::z_image::ZImageConfig, const char*>{patch8, "patches of 8"},
                                      {four_channels, "three-channel images"}}) {
        tavrin_test::LogCapture log;
        tavrin::z_image_l2p::ZImageL2PRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, p);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(fragment), std::string::npos) << runner.init_error();
    }
}

// ---------------------------------------------------------------------------------------------
// Token grid

TEST(ZImageL2PGrid, TokensPaddingAndTheFeatureMap) {
    // Image sides -> image tokens and their filler (a caption of 77 pads to 96).
    const struct {
        int width, height;
        size_t tokens, pad;
    } rows[] = {{1024, 1024, 4096, 0}, {1008, 1024, 4032, 0}, {1008, 1008, 3969, 31}, {128, 96, 48, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
        const RopeEmbedding e = tavrin::z_image::gen_z_image_pe(r.height, r.width, 16, 1, 77, 256, {32, 48, 48});
        ASSERT_EQ(e.ids.size(), 96 + r.tokens + r.pad);
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].count, r.tokens);
        EXPECT_EQ(e.ids[96 + r.tokens - 1],
                  (std::vector<float>{97, (float)(r.height / 16 - 1), (float)(r.width / 16 - 1)}));
        for (size_t i = 96 + r.tokens; i < e.ids.size(); ++i) {
            EXPECT_EQ(e.ids[i], (std::vector<float>{0, 0, 0})) << i;
        }
    }

    // The graph of a 1024 x 1024 image (built, not run): the bottleneck joins the pooled 64 x 64 map
    // of 512 channels with a 64 x 64 map of the 384 token features, and the output is the image's.
    GraphHarness h;
    tavrin::z_image_l2p::ZImageL2PModel model(tiny(1, 0));
    test::LoadedBlock loaded(model, TensorStorageMap(), "m", h.backend());
    ASSERT_TRUE(loaded.ok);
    GGMLRunnerContext rc = test::block_context(h);
    ggml_context* c = h.ctx();
    ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1024, 1024, 3, 1);
    ggml_tensor* t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
    ggml_tensor* ctx = ggml_new_tensor_3d(c, GGML_TYPE_F32, 32, 77, 1);
    ggml_tensor* pe = ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 64, 96 + 4096);
    ggml_tensor* out = model.forward(&rc, x, t, ctx, pe);
    EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{1024, 1024, 3, 1}));
    ggml_cgraph* g = ggml_new_graph_custom(c, 16384, false);
    ggml_build_forward_expand(g, out);
    int joins = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor* n = ggml_graph_node(g, i);
        if (n->op == GGML_OP_CONCAT && n->ne[2] == 512 + 384) {
            ++joins;
            EXPECT_EQ(std::vector<int64_t>(n->ne, n->ne + 4), (std::vector<int64_t>{64, 64, 896, 1}));
            EXPECT_EQ(n->src[1]->ne[0], 64);  // the features
            EXPECT_EQ(n->src[1]->ne[1], 64);
        }
    }
    EXPECT_EQ(joins, 1);
}

// ---------------------------------------------------------------------------------------------
// Network against the torch module

struct LoadedL2P {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::z_image_l2p::ZImageL2PRunner> runner;
};

// "diffusers" (F32, diffusers' names under the module prefix), "stock" (the same with diffusers' own
// 1024-wide time embedder) or "single" (F16 original single file with its prefix).
LoadedL2P& network(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedL2P>> cache;
    auto& slot = cache[layout];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedL2P>();
    LoadedL2P& n = *slot;
    const std::string file = n.dir.path("z_image_l2p." + layout + ".safetensors");
    test::write_random_model(test::diffusion_fixture("z_image_l2p." + layout + ".manifest.json.gz"), file);
    EXPECT_TRUE(n.weights.add_source(file, layout == "single" ? "" : kPrefix + "."));
    n.weights.convert(VERSION_Z_IMAGE_L2P);
    n.runner = std::make_unique<tavrin::z_image_l2p::ZImageL2PRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                                      n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(ZImageL2PNetwork, MatchesTheTorchModule) {
    FixtureFile io("model/diffusion/z_image_l2p.io.safetensors");
    const tavrin::Tensor<float> context = host_tensor(io.get("context"));
    // Tolerance (normalised mean squared error against torch's float32 output, stored in F16, with
    // the decoder's kernels rounded to F16 on both sides): the engine's convolutions also round
    // their inputs to F16, and the single file's F16 trunk the activations of its products; both
    // layouts measure 4e-8 to 9e-8.
    const struct {
        const char* layout;
        double tolerance;
        int64_t timestep_hidden;
    } layouts[] = {{"diffusers", 1e-6, 384}, {"stock", 1e-6, 1024}, {"single", 1e-6, 384}};
    for (const auto& l : layouts) {
        LoadedL2P& n = network(l.layout);
        ASSERT_TRUE(n.runner->init_ok()) << l.layout;
        EXPECT_EQ(n.runner->config.patch_size, 16);
        EXPECT_EQ(n.runner->config.num_kv_heads, 3);
        EXPECT_EQ(n.runner->config.num_layers, 2);
        EXPECT_EQ(n.runner->config.cap_feat_dim, 32);
        EXPECT_EQ(n.runner->config.timestep_hidden, l.timestep_hidden);
        for (const char* c : {"square", "wide"}) {
            SCOPED_TRACE(std::string(l.layout) + " " + c);
            const tavrin::Tensor<float> x = host_tensor(io.get(std::string(c) + ":x"));
            const tavrin::Tensor<float> t = host_tensor(io.get(std::string(c) + ":t"));
            const std::vector<tavrin::Tensor<float>> no_refs;
            DiffusionParams p;
            p.x = &x;
            p.timesteps = &t;
            p.context = &context;
            p.ref_latents = &no_refs;  // present but empty: accepted
            p.ref_latents_enabled = true;
            const tavrin::Tensor<float> out = n.runner->compute(2, p);
            const auto want = io.get(std::string(l.layout) + "." + c + ":out");
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(out.values(), want.values);
            EXPECT_LE(a.nmse, l.tolerance) << "max abs " << a.max_abs;
        }
    }
    // The 128 x 96 image: 77 caption rows padded to 96, 8 x 6 patches and 16 filler rows.
    EXPECT_EQ(network("single").runner->position_ids().size(), 96u + 48u + 16u);
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(ZImageL2PRunner, RefusesRequestsWithAMessage) {
    tavrin::z_image_l2p::ZImageL2PRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny(1, 1));
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    const tavrin::Tensor<float> x({32, 16, 3, 1}), x2({32, 16, 3, 2}), x4({32, 16, 4, 1}), x_odd({40, 16, 3, 1}),
        t({1}, {500.0f}), ctx({32, 5, 1}), wide({33, 5, 1}), none;
    const std::vector<tavrin::Tensor<float>> refs = {tavrin::Tensor<float>({32, 16, 3, 1})};
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* context;
        const std::vector<tavrin::Tensor<float>>* refs;
        const char* message;
    } rows[] = {
        // Refused whatever the reference flag says (it is off in every row).
        {"reference latents", &x, &ctx, &refs, "Z-Image L2P reference-image conditioning is not supported"},
        {"no context", &x, nullptr, nullptr, "Z-Image L2P requires a text condition"},
        {"empty context", &x, &none, nullptr, "Z-Image L2P requires a text condition"},
        {"context of another width", &x, &wide, nullptr, "does not fit: width 32"},
        {"batch of two", &x2, &ctx, nullptr, "batch of 2"},
        {"four channels", &x4, &ctx, nullptr, "3 channels"},
        {"a side that is no multiple of 16", &x_odd, &ctx, nullptr, "not multiples of the patch size 16"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = &t;
        d.context = r.context;
        d.ref_latents = r.refs;
        d.ref_latents_enabled = false;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
        EXPECT_TRUE(runner.position_ids().empty()) << "a graph was built";
    }
}

}  // namespace
