// The full-size Wan 2.1 and 2.2 autoencoders (random float16 weights, diffusers folders) through
// the production path (the version's widths, the loader's name conversion) encode a 5-frame 64x64
// clip and decode a 2-frame latent as diffusers.AutoencoderKLWan does. Models and references are
// made at test time by tools/fixtures/make_wan_vae_full_reference.py (about 1.7 GB in a temporary
// folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/vae/wan_vae.h"
#include "vae_test_support.h"

namespace {

tavrin::Tensor<float> read_reference(ModelLoader& loader, const std::string& name) {
    std::vector<float> values;
    EXPECT_TRUE(loader.load_float_tensor(name, values)) << name;
    const TensorStorage& ts = loader.catalog().at(name);
    tavrin::Shape shape;
    for (int i = 0; i < 5; ++i) {
        shape.push_back(i < 4 ? ts.ne[i] : 1);
    }
    return tavrin::Tensor<float>(shape, std::move(values));
}

TEST(WanVAEFullSize, MatchesDiffusers) {
    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import torch, diffusers' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << python << " cannot import torch and diffusers (set TAVRIN_PYTHON)";
    }
    tavrin_test::TempDir dir("wan_vae_full");
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tools/fixtures/make_wan_vae_full_reference.py";
    ASSERT_EQ(std::system((python + " " + script + " " + dir.path().string()).c_str()), 0);
    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));

    const std::pair<const char*, TavrinVersion> models[] = {{"wan21", VERSION_WAN2}, {"wan22", VERSION_WAN2_2_TI2V}};
    for (const auto& [label, version] : models) {
        SCOPED_TRACE(label);
        const std::string l = label;
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file(l + "/vae/diffusion_pytorch_model.safetensors"),
                                                           "vae.", version));
        test::VaeTestEnv vae_env;
        tavrin::wan::WanVAERunner vae(vae_env.cpu.get(), loader.catalog(), "first_stage_model", false, version,
                                      vae_env.manager);
        ASSERT_TRUE(vae.init_ok);
        std::map<std::string, ggml_tensor*> params;
        vae.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        ASSERT_TRUE(vae_env.manager->add_params(all, vae_env.cpu.get()));
        ASSERT_TRUE(loader.load_tensors(params));

        const int threads = 4;
        const tavrin::Tensor<float> encoded = vae._compute(threads, read_reference(refs, l + ":video"), false);
        EXPECT_LT(test::relative_rms(encoded, read_reference(refs, l + ":encoded")), 5e-3);
        const tavrin::Tensor<float> decoded = vae._compute(threads, read_reference(refs, l + ":latent"), true);
        EXPECT_LT(test::relative_rms(decoded, read_reference(refs, l + ":decoded")), 5e-3);
    }
}

}  // namespace
