// Iris-3B's text path at its published feature sizes: 12 layer vectors of 2560 for each of 300 tokens
// (the layer blocks' fixed 32 heads), a small layer MLP and refiner, about 53 million F16 parameters
// and the input features written from their manifest at test time, read through the model loader,
// against the fixture script's torch modules (tools/fixtures/make_iris_fixtures.py full).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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

    Iris::IrisConfig c;  // the published text sizes
    c.layer_mlp_hidden = 64;
    c.hidden_size = 64;
    c.num_heads = 4;
    c.head_dim = 16;
    c.num_kv_heads = 2;
    c.mlp_hidden = 96;
    Iris::TextEmbedder block(c);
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

}  // namespace
