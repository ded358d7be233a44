// The full-size MiniMax-H3 video autoencoder (random float16 weights under the released names with
// the single file's "vae." prefix, the 2.4 G-parameter transformer decoder) through the production
// path (the fixed widths, version 34's names) decodes a [2, 2, 2, 24] latent into 5 frames of 32x32
// as diffusers.AutoencoderKLMiniMaxH3 does at its default configuration. Model and references are
// made at test time by tools/fixtures/make_minimax_h3_vae_full_reference.py (about 5.2 GB in a
// temporary folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "model/vae/minimax_h3_vae.h"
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

TEST(MiniMaxH3VAEFullSize, MatchesDiffusers) {
    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import torch, diffusers' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << python << " cannot import torch and diffusers (set TAVRIN_PYTHON)";
    }
    tavrin_test::TempDir dir("minimax_vae_full");
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tools/fixtures/make_minimax_h3_vae_full_reference.py";
    ASSERT_EQ(std::system((python + " " + script + " " + dir.path().string()).c_str()), 0);
    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file("minimax_h3_vae.safetensors"), "", VERSION_MINIMAX_H3));
    test::VaeTestEnv vae_env;
    tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner vae(vae_env.cpu.get(), loader.catalog(), "first_stage_model",
                                                        vae_env.manager);
    ASSERT_TRUE(vae.init_ok);
    EXPECT_FALSE(vae.decode_only);
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    EXPECT_EQ(params.size(), loader.catalog().size());
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(vae_env.manager->add_params(all, vae_env.cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));

    const tavrin::Tensor<float> decoded =
        vae.decode(4, read_reference(refs, "latent"), tavrin_tiling_params_t{}, true, false, false, true);
    ASSERT_EQ(decoded.shape(), (tavrin::Shape{32, 32, 5, 3, 1}));
    for (float v : decoded.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_LT(test::relative_rms(decoded, read_reference(refs, "decoded")), 5e-3);
}

}  // namespace
