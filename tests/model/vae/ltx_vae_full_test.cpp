// The full-size LTX-2 autoencoder (random float16 weights under the single file's "vae." names,
// the timestep-conditioned decoder) through the production path (layout read from the weights,
// version 33's names) encodes a 9-frame 64x64 clip and decodes a 2x2x2 latent as
// diffusers.AutoencoderKLLTX2Video does at its default configuration. Model and references are made
// at test time by tools/fixtures/make_ltx_vae_full_reference.py (about 2.4 GB in a temporary
// folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/vae/ltx_vae.h"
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

TEST(LTXVideoVAEFullSize, MatchesDiffusers) {
    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import torch, diffusers' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << python << " cannot import torch and diffusers (set TAVRIN_PYTHON)";
    }
    tavrin_test::TempDir dir("ltx_vae_full");
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tools/fixtures/make_ltx_vae_full_reference.py";
    ASSERT_EQ(std::system((python + " " + script + " " + dir.path().string()).c_str()), 0);
    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file("ltx-2-vae.safetensors"), "", VERSION_LTXAV));
    test::VaeTestEnv vae_env;
    tavrin::ltx_vae::LTXVideoVAE vae(vae_env.cpu.get(), loader.catalog(), "first_stage_model", false, VERSION_LTXAV,
                                     vae_env.manager);
    ASSERT_TRUE(vae.init_ok);
    EXPECT_FALSE(vae.decode_only);
    EXPECT_TRUE(vae.timestep_conditioning);
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    EXPECT_EQ(params.size(), loader.catalog().size());
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(vae_env.manager->add_params(all, vae_env.cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));

    const int threads = 4;
    const tavrin::Tensor<float> encoded = vae._compute(threads, read_reference(refs, "video"), false);
    EXPECT_LT(test::relative_rms(encoded, read_reference(refs, "encoded")), 5e-3);
    const tavrin::Tensor<float> decoded = vae._compute(threads, read_reference(refs, "latent"), true);
    EXPECT_LT(test::relative_rms(decoded, read_reference(refs, "decoded")), 5e-3);
}

}  // namespace
