// Chroma with the published approximator (64 -> 5120 x 5, about 265 M parameters, F16) on the
// trunk of the Chroma network test (width 256, 2 double and 3 single blocks), read through the
// loader, the name conversion and the version path (no record), against ChromaTransformer2DModel
// (tools/fixtures/make_diffusion_fixtures.py chroma). The file is written from its manifest at
// test time (about 530 MB in a temporary folder).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/flux.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TEST(FluxSlow, ChromaWithThePublishedApproximatorMatchesDiffusers) {
    test::TempFolder dir;
    test::NetworkWeights weights;
    auto files = test::write_network(dir, "chroma_full", "single");
    ASSERT_TRUE(weights.add_source(files.first, files.second));
    weights.convert(VERSION_FLUX);
    tavrin::flux::FluxRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, VERSION_FLUX, weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.config.approximator_hidden_dim, 5120);
    EXPECT_EQ(runner.config.approximator_layers, 5);
    EXPECT_EQ(runner.config.depth, 2);
    EXPECT_EQ(runner.config.depth_single_blocks, 3);
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/chroma_full.io.safetensors");
    for (const char* c : {"mask", "plain"}) {
        SCOPED_TRACE(c);
        const std::string k = c;
        const tavrin::Tensor<float> x = test::host_tensor(io.get(k + ":x"));
        const tavrin::Tensor<float> t = test::host_tensor(io.get(k + ":t"));
        const tavrin::Tensor<float> ctx = test::host_tensor(io.get(k + ":context"));
        const tavrin::Tensor<float> y =
            io.has(k + ":y") ? test::host_tensor(io.get(k + ":y")) : tavrin::Tensor<float>();
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &ctx;
        p.y = y.empty() ? nullptr : &y;
        p.extra = FluxExtra{};
        const tavrin::Tensor<float> out = runner.compute(4, p);
        const test::FixtureTensor& want = io.get("single." + k + ":out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        // F16 weights against float32 diffusers.
        EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
    }
}

}  // namespace
