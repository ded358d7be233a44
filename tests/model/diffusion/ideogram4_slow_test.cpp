// Ideogram 4 at the published widths (4608: 18 heads of 256, feed-forward 12288, text features
// 13 x 4096) with one layer, F16 weights written from their manifest at test time (about 1.1 GB in
// a temporary folder), read through the loader and the probe (no record), against
// Ideogram4Transformer2DModel(num_layers=1) (tools/fixtures/make_ideogram4_fixtures.py full).
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/ideogram4.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TEST(Ideogram4Slow, PublishedWidthsMatchDiffusers) {
    test::TempFolder dir;
    const std::string file = dir.path("ideogram4_full.safetensors");
    test::write_random_model(test::diffusion_fixture("ideogram4_full.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file, kPrefix + "."));
    weights.convert(VERSION_IDEOGRAM4);
    tavrin::ideogram4::Ideogram4Runner runner(test::cpu_backend(), weights.catalog(), kPrefix, weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.config().num_layers, 1);
    EXPECT_FALSE(runner.has_uncond_model());
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/ideogram4_full.io.safetensors");
    const nlohmann::json stream =
        test::read_manifest(test::diffusion_fixture("ideogram4_full_context.manifest.json.gz"));
    const tavrin::Tensor<float> context({13 * 4096, 8, 1},
                                        test::manifest_values(stream.at("tensors").at(0), stream.at("seed")));
    const tavrin::Tensor<float> x = test::host_tensor(io.get("in:x")), t = test::host_tensor(io.get("in:t"));
    const tavrin::Tensor<float> out = runner.compute(4, x, t, context, false);
    const test::FixtureTensor want = io.get("out");
    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    const test::Agreement a = test::agreement(out.values(), want.values);
    // F16 weights against diffusers in float32 on the same (F16-rounded) weights.
    EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
    std::printf("ideogram4 published widths: nmse %.3g, max abs %.3g\n", a.nmse, a.max_abs);
}

}  // namespace
