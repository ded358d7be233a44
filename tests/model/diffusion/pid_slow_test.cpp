// PiD version 1.5 at the published widths (1536 with 24 heads, feed-forward 4096, pixel stage 16
// channels attending with 1152 / 16 heads over 16 x 16 patches, projector 512, text 2304) with one
// patch and one pixel block, F16 weights written from their manifest at test time (about 330 MB in
// a temporary folder), read through the loader and sized by the probe (no record), against the
// fixture script's torch modules (tools/fixtures/make_pid_fixtures.py full).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/pid.h"

namespace {

const std::string kPrefix = "model.diffusion_model.net";

TEST(PiDSlow, PublishedWidthsMatchTheTorchModules) {
    test::TempFolder dir;
    const std::string file = dir.path("pid_full.safetensors");
    test::write_random_model(test::diffusion_fixture("pid_full.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file, ""));
    weights.convert(VERSION_PID);
    tavrin::pid::PiDRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.config().patch_depth, 1);
    EXPECT_EQ(runner.config().pixel_depth, 1);
    EXPECT_EQ(runner.config().lq_interval, 1);
    EXPECT_EQ(runner.config().lq_latent_channels, 128);
    EXPECT_TRUE(runner.config().has_pit_head);
    EXPECT_TRUE(runner.config().lq_scalar_gate);
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/pid_full.io.safetensors");
    const tavrin::Tensor<float> x = test::host_tensor(io.get("x")), t = test::host_tensor(io.get("t")),
                                ctx = test::host_tensor(io.get("context"));
    const std::vector<tavrin::Tensor<float>> refs = {test::host_tensor(io.get("lq"))};
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.ref_latents = &refs;
    p.ref_latents_enabled = true;
    const tavrin::Tensor<float> out = runner.compute(4, p);  // 56 x 40, padded to 64 x 48 and cropped
    const test::FixtureTensor want = io.get("out");
    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    const test::Agreement a = test::agreement(out.values(), want.values);
    // F16 weights against torch in float32 on the same (F16-rounded) weights.
    EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
    std::printf("pid published widths: nmse %.3g, max abs %.3g\n", a.nmse, a.max_abs);
}

}  // namespace
