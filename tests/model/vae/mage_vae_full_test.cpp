// The Mage autoencoder at its released widths (about 0.13 G parameters), F16 weights written from
// their manifest at test time, read through the loader under "first_stage_model.", against the
// fixture script's torch module on the same F16-rounded weights (tools/fixtures/make_mage_flow_fixtures.py
// full): a 64 x 64 encode and a 4 x 4 decode.
#include <gtest/gtest.h>

#include <string>

#include "model/vae/mage_vae.h"
#include "vae_test_support.h"

namespace {

TEST(MageVAEFull, ReleasedWidthsMatchTheTorchModule) {
    test::VaeTestEnv env;
    tavrin_test::TempDir dir("mage_vae_full");
    const std::string path = dir.file("mage_vae_full.safetensors");
    test::write_manifest_file(
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/mage_vae_full.manifest.json.gz"), path);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_MAGE_FLOW));
    tavrin::mage_vae::MageVAERunner vae(env.cpu.get(), loader.catalog(), "first_stage_model", env.manager);
    ASSERT_TRUE(vae.init_ok) << vae.init_error;
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(env.manager->add_params(all, env.cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));

    const test::FixtureFile io("model/mage_vae_full.io.safetensors");
    auto tensor = [&](const std::string& name) {
        test::FixtureTensor t = io.get(name);
        return tavrin::Tensor<float>(tavrin::Shape(t.ne.begin(), t.ne.end()), std::move(t.values));
    };
    // F16 weights on both sides (the module runs the F16-rounded values in float32); the graph's
    // F16 GELU table and its half-precision convolution inputs remain: relative RMS errors of
    // 4.8e-4 (encode) and 7.9e-4 (decode) seen.
    const tavrin::Tensor<float> moments = vae._compute(4, tensor("enc:x"), false);
    EXPECT_LT(test::relative_rms(moments, tensor("enc:out")), 2e-3);
    const tavrin::Tensor<float> image = vae._compute(4, tensor("dec:z"), true);
    EXPECT_LT(test::relative_rms(image, tensor("dec:out")), 2e-3);
}

}  // namespace
