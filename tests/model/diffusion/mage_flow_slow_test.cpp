// Mage Flow at the published widths (3072: 24 heads of 128, context 2560) with one block, F16 weights
// written from their manifest at test time (about 660 MB in a temporary folder), read through the
// loader with the block count from the stored names, against the fixture script's forward over
// diffusers' Qwen-Image modules (tools/fixtures/make_mage_flow_fixtures.py full): text to image on
// an 8 x 8 latent and an edit with one 5 x 7 reference.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/mage_flow.h"
#include "model/diffusion/network_weights.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TEST(MageFlowSlow, PublishedWidthsMatchTheTorchForward) {
    test::TempFolder dir;
    const std::string file = dir.path("mage_flow_full.safetensors");
    test::write_random_model(test::diffusion_fixture("mage_flow_full.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file, kPrefix + "."));
    weights.convert(VERSION_MAGE_FLOW);
    tavrin::mage_flow::MageFlowRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.params().num_layers, 1);
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/mage_flow_full.io.safetensors");
    const tavrin::Tensor<float> t = test::host_tensor(io.get("in:t")), ctx = test::host_tensor(io.get("in:context"));
    for (const char* c : {"t2i", "edit"}) {
        SCOPED_TRACE(c);
        const tavrin::Tensor<float> x = test::host_tensor(io.get(std::string(c) + ":x"));
        std::vector<tavrin::Tensor<float>> refs;
        if (io.has(std::string(c) + ":ref0")) {
            refs.push_back(test::host_tensor(io.get(std::string(c) + ":ref0")));
        }
        const tavrin::Tensor<float> out = runner.compute(4, x, t, ctx, refs);
        const test::FixtureTensor want = io.get(std::string(c) + ":out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        // F16 weights against torch in float32 on the same (F16-rounded) weights.
        EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
    }
}

}  // namespace
