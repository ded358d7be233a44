// The published Wan2.1-T2V-1.3B configuration (1536 wide, 12 heads, 30 blocks, text width 4096)
// with random F16 weights in the original layout, read through the loader and the production probe
// and model-type table (no record), against diffusers' WanTransformer3DModel at the same
// configuration (tools/fixtures/make_wan_fixtures.py full). The file is written from its manifest
// at test time (about 2.8 GB in a temporary folder).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/wan.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TEST(WanSlow, ThePublished13BTableMatchesDiffusers) {
    test::TempFolder dir;
    test::NetworkWeights weights;
    auto files = test::write_network(dir, "wan_t2v_1_3b", "single");
    ASSERT_TRUE(weights.add_source(files.first, files.second));
    weights.convert(VERSION_WAN2);
    tavrin::wan::WanRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, VERSION_WAN2, weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.get_desc(), "Wan2.1-T2V-1.3B");
    EXPECT_EQ(runner.wan_params().dim, 1536);
    EXPECT_EQ(runner.wan_params().num_heads, 12);
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/wan_t2v_1_3b.io.safetensors");
    const tavrin::Tensor<float> x = test::host_tensor(io.get("full:x"));
    const tavrin::Tensor<float> t = test::host_tensor(io.get("full:t"));
    const tavrin::Tensor<float> ctx = test::host_tensor(io.get("full:context"));
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.extra = WanExtra{};
    const tavrin::Tensor<float> out = runner.compute(4, p);
    const test::FixtureTensor& want = io.get("single.full:out");
    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    const test::Agreement a = test::agreement(out.values(), want.values);
    // F16 weights against float32 diffusers.
    EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
}

}  // namespace
