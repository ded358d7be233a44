// Ming-Image: the positions over the padded layout with the pad rows dropped, one network call of
// fused and split-projection files (the original layout through the Ming-Image name maps; the fused
// one also with diffusers' own 1024-wide time embedder) against a torch network assembled from
// diffusers' Z-Image blocks (tools/fixtures/make_ming_image_fixtures.py), and the refused records
// and requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/ming_image.h"
#include "model/diffusion/network_weights.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// The catalog and parameter names in these tests are built from this prefix plus a dot; the
// runners take it without the dot.
const std::string kPrefix = "model.diffusion_model";

TEST(MingImagePositions, PadRowsAreDroppedButPositionsKept) {
    tavrin::ming_image::MingImageConfig p;  // patch 2, theta 256, axes 32 / 48 / 48
    // The image index is the caption length rounded up to a multiple of 32, plus 1: 256 gives 257,
    // and 276 goes to 288 and gives 289. T counts 2 x 2 patches with odd sizes rounded up, so 65 x
    // 64 makes 33 x 32 = 1056.
    const struct {
        int H, W, L;
        int64_t T;
        float image_index;
    } cases[] = {
        {16, 16, 256, 64, 257},    // no direct tokens
        {16, 16, 276, 64, 289},    // 20 direct tokens: 276 padded to 288
        {65, 64, 256, 1056, 257},  // 65 rows pad to 66: 33 x 32 patches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.W) + " L " + std::to_string(c.L));
        int64_t rows = 0;
        tavrin::rope::Ids ids;
        const std::vector<float> table =
            tavrin::ming_image::ming_image_rope(p, c.H, c.W, c.L, false, false, &rows, &ids);
        ASSERT_EQ(rows, c.L + c.T);
        ASSERT_EQ(ids.size(), (size_t)rows);
        // The rotary axes 32 + 48 + 48 cover 128 dimensions, and a row stores 256 floats for them.
        EXPECT_EQ(table.size(), (size_t)rows * 256);
        // Caption positions count from 1, so row L - 1 holds L. With L = 276 the next row jumps to
        // 289: the 12 pad positions are skipped in the numbering although their rows are gone.
        EXPECT_EQ(ids[(size_t)c.L - 1], (std::vector<float>{(float)c.L, 0, 0}));
        EXPECT_EQ(ids[(size_t)c.L], (std::vector<float>{c.image_index, 0, 0}));
        const int64_t cols = (c.W + 1) / 2;
        // The last patch carries its zero-based row and column: 1056 patches in 32 columns end at
        // row 32, column 31.
        EXPECT_EQ(ids.back(), (std::vector<float>{c.image_index, (float)(c.T / cols - 1), (float)(cols - 1)}));
        // The kept rows are the padded table's rows at the same positions.
        RopeEmbedding full = tavrin::z_image::gen_z_image_pe(c.H, c.W, 2, 1, c.L, 256, {32, 48, 48});
        // In the padded table the image starts at row P, in the kept table at row L. For L = 276,
        // (276 + 31) / 32 * 32 = 288, so row 276 here is compared with row 288 there, and so on to
        // the end.
        const int64_t P = (c.L + 31) / 32 * 32;
        EXPECT_TRUE(std::equal(table.begin() + c.L * 256, table.end(), full.values.begin() + P * 256));
    }
}

// The runner is declared last and so destroyed first, before the weights manager it was given and
// the folder that holds the file.
struct LoadedMing {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::ming_image::MingImageRunner> runner;
};

// Loads a layout once and keeps it for the rest of the process. The slot is filled before the load
// is checked, so a failed load is not tried again: the caller gets a runner whose init_ok() is
// false and whose weights were not filled, and has to test for that.
LoadedMing& network(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedMing>> cache;
    auto& slot = cache[layout];
    if (!slot) {
        slot = std::make_unique<LoadedMing>();
        const std::string file = slot->dir.path("ming_image." + layout + ".safetensors");
        test::write_random_model(test::diffusion_fixture("ming_image." + layout + ".manifest.json.gz"), file);
        // No prefix is added here, so the names under kPrefix that the runner looks up must come
        // from the file together with convert().
        EXPECT_TRUE(slot->weights.add_source(file, ""));
        slot->weights.convert(VERSION_MING_IMAGE);
        slot->runner = std::make_unique<tavrin::ming_image::MingImageRunner>(
            test::cpu_backend(), slot->weights.catalog(), kPrefix, slot->weights.manager);
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
        if (slot->runner->init_ok()) {
            slot->weights.fill(*slot->runner, kPrefix, test::cpu_backend());
        }
    }
    return *slot;
}

TEST(MingImageNetwork, MatchesTheTorchNetwork) {
    FixtureFile io("model/diffusion/ming_image.io.safetensors");
    // Tolerance: normalised squared error 1e-6 against the torch network's float32 output on the same
    // F32 weights (ggml's attention keys and values are scaled down by 1/128 and back: ~1e-9).
    const struct {
        const char* layout;
        bool split;
        int64_t kv_heads, direct, image_index, timestep_hidden;
    } cases[] = {{"fused", false, 3, 20, 289, 384},
                 {"split", true, 1, 0, 257, 384},
                 {"stock", false, 3, 0, 257, 1024}};  // diffusers' own 1024-wide time embedder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        LoadedMing& n = network(c.layout);
        ASSERT_TRUE(n.runner->init_ok());
        EXPECT_EQ(n.runner->config.split_qkv, c.split);
        EXPECT_EQ(n.runner->config.num_kv_heads, c.kv_heads);
        EXPECT_EQ(n.runner->config.num_layers, 2);
        EXPECT_EQ(n.runner->config.num_refiner_layers, 1);
        EXPECT_EQ(n.runner->config.cap_feat_dim, 32);
        EXPECT_EQ(n.runner->config.timestep_hidden, c.timestep_hidden);
        std::map<std::string, ggml_tensor*> tensors;
        n.runner->get_param_tensors(tensors, kPrefix);
        // A split file must yield a network with a separate to_k weight, a fused one a network
        // without it. Both lack the caption pad token, since the pad rows are dropped.
        EXPECT_EQ(tensors.count(kPrefix + ".layers.0.attention.to_k.weight"), c.split ? 1u : 0u);
        EXPECT_EQ(tensors.count(kPrefix + ".cap_pad_token"), 0u);  // no pad tokens

        const std::string k = c.layout;
        const tavrin::Tensor<float> x = host_tensor(io.get(k + ".x"));
        const tavrin::Tensor<float> t = host_tensor(io.get(k + ".t"));
        const tavrin::Tensor<float> context = host_tensor(io.get(k + ".context"));
        // Without direct tokens the tensor is empty but its address is still passed. An empty
        // direct condition is accepted; a missing one is refused, as the test below checks.
        const tavrin::Tensor<float> direct =
            c.direct > 0 ? host_tensor(io.get(k + ".direct")) : tavrin::Tensor<float>();
        // The record and the parameters store addresses, so x, t, context and direct have to stay
        // alive until compute() returns.
        MingImageExtra extra;
        extra.direct_context = &direct;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.extra = extra;
        const tavrin::Tensor<float> out = n.runner->compute(2, p);
        const auto want = io.get(k + ".out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LE(a.nmse, 1e-6) << "max abs " << a.max_abs;
        // The caption is 256 + n rows; the image follows at its padded-layout index.
        const tavrin::rope::Ids& ids = n.runner->position_ids();
        const int64_t L = 256 + c.direct;
        // Shape entry 0 is the width and entry 1 the height; both are halved with odd sizes
        // rounded up.
        const int64_t T = ((x.shape()[1] + 1) / 2) * ((x.shape()[0] + 1) / 2);
        ASSERT_EQ((int64_t)ids.size(), L + T);
        EXPECT_EQ(ids[(size_t)L][0], (float)c.image_index);
    }
}

TEST(MingImageRunner, RefusesWithAMessage) {
    // A small consistent network: 256 / 2 heads = 128, the rotary width. The catalog is empty and
    // no weight is filled, which is enough because the requests below are refused.
    tavrin::ming_image::MingImageConfig p;
    p.hidden_size = 256;
    p.num_heads = 2;
    p.num_kv_heads = 2;
    p.num_layers = 1;
    p.num_refiner_layers = 1;
    p.cap_feat_dim = 8;
    tavrin::ming_image::MingImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // ctx is 8 wide like cap_feat_dim and direct 256 wide like hidden_size; narrow has half that
    // width.
    const tavrin::Tensor<float> x({8, 8, 16, 1}), x2({8, 8, 16, 2}), t({1}, {500.0f}), ctx({8, 256}), direct({256, 4}),
        narrow({128, 4});
    const std::vector<tavrin::Tensor<float>> refs = {tavrin::Tensor<float>({8, 8, 16, 1})};
    MingImageExtra extra;
    extra.direct_context = &direct;
    MingImageExtra no_direct;
    // A row passes pointers, so null stands for an input that was not given.
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* context;
        DiffusionExtra extra;
        const std::vector<tavrin::Tensor<float>>* refs;
        const char* message;
    } rows[] = {
        {"reference latent", &x, &ctx, extra, &refs, "Ming-Image reference-image conditioning is not supported"},
        {"no query condition", &x, nullptr, extra, nullptr,
         "Ming-Image requires both query and direct text conditions"},
        {"no direct condition", &x, &ctx, no_direct, nullptr,
         "Ming-Image requires both query and direct text conditions"},
        {"another family's record", &x, &ctx, LLaDAImageExtra{}, nullptr, "the call carries no Ming-Image record"},
        {"a batch of two", &x2, &ctx, extra, nullptr, "the latent holds a batch of 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams params;
        params.x = r.x;
        params.timesteps = &t;
        params.context = r.context;
        params.extra = r.extra;
        params.ref_latents = r.refs;
        EXPECT_TRUE(runner.compute(2, params).empty());
        EXPECT_TRUE(log.has_fragment(r.message));
    }
    {
        tavrin_test::LogCapture log;
        EXPECT_TRUE(runner.compute(2, x, t, ctx, narrow).empty());
        EXPECT_TRUE(log.has_fragment("the direct condition [128, 4, 1, 1] does not fit: width 256"));
    }
    // Heads other than the rotary width are refused at construction.
    tavrin::ming_image::MingImageConfig wide = p;
    // 4 heads of 64 still make the hidden size of 256, so what is left to refuse is the head width
    // against the rotary width of 128.
    wide.head_dim = 64;
    wide.num_heads = 4;
    wide.num_kv_heads = 4;
    tavrin_test::LogCapture log;
    tavrin::ming_image::MingImageRunner refused(test::cpu_backend(), TensorStorageMap(), kPrefix, wide);
    EXPECT_FALSE(refused.init_ok());
    EXPECT_TRUE(log.has_fragment("heads of 64 do not fit the rotary axes"));
}

TEST(MingImageProbe, SplitFilesTakeTheirKeyValueHeadsFromToK) {
    // Dimensions are given in ggml order, the input width first and the output width second.
    auto record = [](std::initializer_list<int64_t> ne) {
        TensorStorage ts;
        int d = 0;
        for (int64_t v : ne) {
            ts.ne[d++] = v;
        }
        ts.n_dims = d;
        return ts;
    };
    TensorStorageMap m;
    const std::string a = kPrefix + ".layers.0.attention.";
    m.insert({kPrefix + ".x_embedder.weight", record({64, 3840})});
    m.insert({a + "q_norm.weight", record({128})});
    m.insert({a + "to_q.weight", record({3840, 3840})});
    m.insert({a + "to_k.weight", record({3840, 1280})});
    std::string error;
    // The head width is read from q_norm: 3840 / 128 = 30 query heads and 1280 / 128 = 10 key and
    // value heads.
    tavrin::ming_image::MingImageConfig p = tavrin::ming_image::probe_ming_image_config(m, kPrefix, &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(p.split_qkv);
    EXPECT_EQ(p.num_heads, 30);
    EXPECT_EQ(p.num_kv_heads, 10);
    // 1300 / 128 is no whole number of heads, so the probe reports the weight and its width.
    m[a + "to_k.weight"] = record({3840, 1300});
    tavrin::ming_image::probe_ming_image_config(m, kPrefix, &error);
    EXPECT_NE(error.find("to_k.weight is 1300 wide"), std::string::npos) << error;
    // With a fused qkv weight present the file counts as fused, even though to_q and to_k are
    // still in the catalog.
    m.insert({a + "qkv.weight", record({3840, 3840 * 3})});
    EXPECT_FALSE(tavrin::ming_image::probe_ming_image_config(m, kPrefix).split_qkv);
}

}  // namespace
