// A full-size SD 1.x autoencoder (random weights, single-file layout) decodes a 64x64x4 latent as
// diffusers.AutoencoderKL does, whole and in spatial tiles. The model and the reference are made at
// test time by tools/fixtures/make_vae_full_reference.py (about 330 MB, in a temporary folder).
// Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model/vae/auto_encoder_kl.h"
#include "model/slow_reference.h"
#include "vae_test_support.h"

namespace {

TEST(AutoEncoderKLFullSize, Sd1DecodeMatchesDiffusers) {
    std::string why;
    const std::string python = test::reference_python("torch, diffusers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("vae_full");
    const std::string folder = dir.path().string();
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_vae_full_reference.py", folder));

    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));
    const tavrin::Tensor<float> latent = test::read_reference(refs, "latent", 4);
    const tavrin::Tensor<float> expected = test::read_reference(refs, "decoded", 4);
    ASSERT_EQ(expected.shape(), (tavrin::Shape{512, 512, 3, 1}));

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file("sd1_vae.safetensors"), "", VERSION_SD1));
    test::VaeTestEnv vae_env;
    AutoEncoderKL vae(vae_env.cpu.get(), loader.catalog(), "first_stage_model", VERSION_SD1, vae_env.manager);
    ASSERT_TRUE(vae.init_ok);
    EXPECT_EQ(vae.decoder_ch, 128);
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(vae_env.manager->add_params(all, vae_env.cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));

    const int threads = 4;
    const tavrin::Tensor<float> raw = vae._compute(threads, latent, true);
    EXPECT_LT(test::relative_rms(raw, expected), 1e-4);

    // Tiles of 32x32 latent units with the default overlap blend into nearly the same image; the
    // seams differ because the network is not pointwise, so the bound is loose.
    tavrin_tiling_params_t tiling{};
    tiling.enabled = true;
    tiling.target_overlap = 0.5f;
    const tavrin::Tensor<float> tiled = vae.decode(threads, latent, tiling, false, false, false, true);
    const tavrin::Tensor<float> whole = vae.decode(threads, latent, {}, false, false, false, true);
    ASSERT_EQ(tiled.shape(), whole.shape());
    EXPECT_LT(test::relative_rms(tiled, whole), 0.1);
}

}  // namespace
