// Qwen-Image at the published widths (3072: 24 heads of 128, context 3584) with one block, F16
// weights written from their manifest at test time (about 700 MB in a temporary folder), read
// through the loader and the probe (no record), against QwenImageTransformer2DModel(num_layers=1)
// (tools/fixtures/make_qwen_image_fixtures.py full).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/qwen_image.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TEST(QwenImageSlow, PublishedWidthsMatchDiffusers) {
    test::TempFolder dir;
    const std::string file = dir.path("qwen_image_full/diffusion_pytorch_model.safetensors");
    test::write_random_model(test::diffusion_fixture("qwen_image_full.manifest.json.gz"), file);
    test::NetworkWeights weights;
    ASSERT_TRUE(weights.add_source(file.substr(0, file.rfind('/')), kPrefix + "."));  // the folder
    weights.convert(VERSION_QWEN_IMAGE);
    tavrin::qwen::QwenImageRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, VERSION_QWEN_IMAGE,
                                         weights.manager);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.params().num_layers, 1);
    weights.fill(runner, kPrefix, test::cpu_backend());

    const test::FixtureFile io("model/diffusion/qwen_image_full.io.safetensors");
    const tavrin::Tensor<float> x = test::host_tensor(io.get("in:x")), t = test::host_tensor(io.get("in:t")),
                                ctx = test::host_tensor(io.get("in:context"));
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    const tavrin::Tensor<float> out = runner.compute(4, p);
    const test::FixtureTensor want = io.get("out");
    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    const test::Agreement a = test::agreement(out.values(), want.values);
    // F16 weights against diffusers in float32 on the same (F16-rounded) weights.
    EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
}

}  // namespace
