// Iris-3B's text path at its published feature sizes: 12 layer vectors of 2560 for each of 300 tokens
// (the layer blocks' fixed 32 heads), a small layer MLP and refiner, about 53 million F16 parameters
// and the input features written from their manifest at test time, read through the model loader,
// against the fixture script's torch modules (tools/fixtures/make_iris_fixtures.py full); and one
// runner call of a small network with that text path, detected from the single file's names, in F32
// and F16 (make_iris_fixtures.py runner_full).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random_weights.h"
#include "ggml-cpu.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/iris.h"

namespace {

TEST(IrisSlow, FullWidthTextPathMatchesTheTorchModules) {
    test::TempFolder dir;
    const std::string file = dir.path("iris_text_full.safetensors");
    test::write_random_model(test::diffusion_fixture("iris_text_full.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file, ""));
    weights.convert(VERSION_IRIS_3B);

    tavrin::iris::IrisConfig c;  // the published text sizes
    c.layer_mlp_hidden = 64;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.head_dim = 16;
    c.num_kv_heads = 2;
    c.mlp_hidden = 96;
    tavrin::iris::TextEmbedder block(c);
    ggml_init_params params = {ggml_tensor_overhead() * 4096, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ASSERT_TRUE(block.init(ctx.get(), weights.catalog(), "text"));
    ggml_backend_t cpu = test::cpu_backend();
    weights.fill(block, "text", cpu);
    ggml_backend_cpu_set_n_threads(cpu, 4);

    const test::FixtureFile stored(file);
    const test::FixtureTensor text = stored.get("input.text");  // [30720, 300, 1]
    std::vector<float> mask(300 * 300, -INFINITY);
    for (int i = 0; i < 300; ++i) {
        for (int j = 0; j < 300; ++j) {
            if (j < 220 || i == j) {
                mask[(size_t)(i * 300 + j)] = 0.0f;
            }
        }
    }
    test::GraphHarness h(cpu);
    GGMLRunnerContext rc = test::block_context(h);
    rc.flash_attn_enabled = true;
    const std::vector<float> got =
        h.compute(block.forward(&rc, h.input(text.values, 12 * 2560, 300), h.input(mask, 300, 300)));
    const test::FixtureFile io("model/diffusion/iris_text_full.io.safetensors");
    const test::FixtureTensor want = io.get("out");
    ASSERT_EQ(got.size(), want.values.size());
    const double rel = std::sqrt(test::nmse(got, want.values));
    std::printf("iris full-width text path: relative L2 %.3g\n", rel);
    // F16 weights against torch in float32 on the same F16-rounded weights and features: the
    // products also round their inputs to F16 (5e-4 measured).
    EXPECT_LE(rel, 2e-3);
}

// Width 64 (4 heads of 16 over 2 key/value heads), patch 4, 1 dual and 1 single block, 2 pixel blocks
// of 32 with 2 heads, the text path at 12 x 2560 for 300 tokens: the strict detection accepts the
// file, and one call on a 32 x 24 image with the runner's own tables matches the torch network given
// the same tables. The F16 file rounds the network's weights (the inputs stay F32).
TEST(IrisSlow, RunnerWithTheFullWidthTextPathMatchesTheTorchModules) {
    const test::FixtureFile io("model/diffusion/iris_runner_full.io.safetensors");
    const test::FixtureTensor want = io.get("out");  // [32, 24, 3, 1]
    const nlohmann::json manifest = test::read_manifest(test::diffusion_fixture("iris_runner_full.manifest.json.gz"));
    for (const char* dtype : {"F32", "F16"}) {
        SCOPED_TRACE(dtype);
        test::TempFolder dir;
        const std::string file = dir.path("iris_runner_full.safetensors");
        nlohmann::json m = manifest;
        for (auto& e : m.at("tensors")) {
            if (e.at("name").get<std::string>().rfind("model.diffusion_model.", 0) == 0) {
                e["dtype"] = dtype;
            }
        }
        test::write_manifest_file(m, file);
        test::NetworkWeights weights;
        ASSERT_TRUE(weights.add_source(file, ""));
        weights.convert(VERSION_IRIS_3B);
        tavrin::iris::IrisRunner runner(test::cpu_backend(), weights.catalog(), "model.diffusion_model",
                                        weights.manager);
        ASSERT_TRUE(runner.init_ok()) << runner.init_error();
        EXPECT_EQ(runner.config.depth, 2);
        EXPECT_EQ(runner.config.dual_depth, 1);
        EXPECT_EQ(runner.config.patch_size, 4);
        EXPECT_EQ(runner.config.pixel_depth, 2);
        EXPECT_EQ(runner.config.pixel_heads, 2);
        weights.fill(runner, "model.diffusion_model", test::cpu_backend());

        const test::FixtureFile stored(file);
        const tavrin::Tensor<float> x({32, 24, 3, 1}, stored.get("input.x").values), t({1}, {0.7f}),
            text({12 * 2560, 300, 1}, stored.get("input.text").values);
        tavrin::Tensor<float> y({300});
        for (int j = 0; j < 220; ++j) {
            y.values()[(size_t)j] = 1.0f;
        }
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &text;
        p.y = &y;
        runner.set_flash_attention_enabled(true);
        const tavrin::Tensor<float> out = runner.compute(4, p);
        ASSERT_EQ(out.shape(), x.shape());
        const double rel = std::sqrt(test::nmse(out.values(), want.values));
        std::printf("iris runner, full-width text path, %s: relative L2 %.3g\n", dtype, rel);
        EXPECT_LE(rel, std::string(dtype) == "F32" ? 1e-3 : 1e-2);
    }
}

}  // namespace
