// The full-size video autoencoders (random float16 weights under their published names) through the
// production path (the version's widths or the layout read from the weights, the loader's name
// conversion) against diffusers, one row a family:
//   Hunyuan Video 1.5  (AutoencoderKLHunyuanVideo15, original names): a 5-frame 32x32 clip encoded, a
//                      2x2x2 latent decoded; tools/fixtures/make_hunyuan_vae_full_reference.py, ~2.6 GB
//   LTX-2              (AutoencoderKLLTX2Video at its default configuration, the single file's "vae."
//                      names, the timestep-conditioned decoder): a 9-frame 64x64 clip encoded, a
//                      2x2x2 latent decoded; make_ltx_vae_full_reference.py, ~2.4 GB
//   Wan 2.1 and 2.2    (AutoencoderKLWan, diffusers folders): a 5-frame 64x64 clip encoded, a 2-frame
//                      latent decoded; make_wan_vae_full_reference.py, ~1.7 GB
//   MiniMax-H3         (AutoencoderKLMiniMaxH3, the released single file): a latent decoded through
//                      the interface's decode; make_minimax_h3_vae_full_reference.py
// Models and references are made at test time in a temporary folder. Needs PyTorch and diffusers:
// label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/slow_reference.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "model/vae/wan_vae.h"
#include "vae_test_support.h"

namespace {

using Manager = std::shared_ptr<tavrin::StaticResidencyManager>;
// Builds the family's runner on the file's records; null (after a failed expectation) where it
// was not built.
using Builder = std::function<std::unique_ptr<VAE>(ggml_backend_t, const TensorStorageMap&, TavrinVersion, Manager)>;

struct Model {
    std::string label;  // prefix of its reference names ("wan21:"), empty for the only model
    std::string file;   // in the script's folder
    std::string names;  // the prefix its names are read under
    TavrinVersion version;
};

struct FullSizeVideoVAE {
    std::string family;
    std::string script;
    std::string folder;
    std::vector<Model> models;
    Builder make;
    bool every_weight_used;       // the runner's parameters are exactly the file's tensors
    bool encodes;                 // encode and decode through the graph; else decode() alone
    tavrin::Shape decoded_shape;  // of a decode-only row, every value finite
};

template <typename Runner>
std::unique_ptr<VAE> built(std::unique_ptr<Runner> vae, const std::function<void(const Runner&)>& check = {}) {
    EXPECT_TRUE(vae->init_ok);
    if (!vae->init_ok) {
        return nullptr;
    }
    if (check) {
        check(*vae);
    }
    return vae;
}

const FullSizeVideoVAE kFamilies[] = {
    {"HunyuanVideo",
     "tools/fixtures/make_hunyuan_vae_full_reference.py",
     "hunyuan_vae_full",
     {{"", "hunyuanvideo15_vae_fp16.safetensors", "vae.", VERSION_HUNYUAN_VIDEO}},
     [](ggml_backend_t cpu, const TensorStorageMap& catalog, TavrinVersion version, Manager manager) {
         return built(std::make_unique<tavrin::hunyuan::HunyuanVideoVAERunner>(cpu, catalog, "first_stage_model", false,
                                                                               version, manager));
     },
     true,
     true,
     {}},
    {"LTXVideo",
     "tools/fixtures/make_ltx_vae_full_reference.py",
     "ltx_vae_full",
     {{"", "ltx-2-vae.safetensors", "", VERSION_LTXAV}},
     [](ggml_backend_t cpu, const TensorStorageMap& catalog, TavrinVersion version, Manager manager) {
         return built<tavrin::ltx_vae::LTXVideoVAE>(
             std::make_unique<tavrin::ltx_vae::LTXVideoVAE>(cpu, catalog, "first_stage_model", false, version, manager),
             [](const tavrin::ltx_vae::LTXVideoVAE& vae) {
                 EXPECT_FALSE(vae.decode_only);
                 EXPECT_TRUE(vae.timestep_conditioning);
             });
     },
     true,
     true,
     {}},
    {"Wan",
     "tools/fixtures/make_wan_vae_full_reference.py",
     "wan_vae_full",
     {{"wan21:", "wan21/vae/diffusion_pytorch_model.safetensors", "vae.", VERSION_WAN2},
      {"wan22:", "wan22/vae/diffusion_pytorch_model.safetensors", "vae.", VERSION_WAN2_2_TI2V}},
     [](ggml_backend_t cpu, const TensorStorageMap& catalog, TavrinVersion version, Manager manager) {
         return built(
             std::make_unique<tavrin::wan::WanVAERunner>(cpu, catalog, "first_stage_model", false, version, manager));
     },
     false,
     true,
     {}},
    {"MiniMaxH3",
     "tools/fixtures/make_minimax_h3_vae_full_reference.py",
     "minimax_vae_full",
     {{"", "minimax_h3_vae.safetensors", "", VERSION_MINIMAX_H3}},
     [](ggml_backend_t cpu, const TensorStorageMap& catalog, TavrinVersion, Manager manager) {
         return built<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>(
             std::make_unique<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>(cpu, catalog, "first_stage_model",
                                                                               manager),
             [](const tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner& vae) { EXPECT_FALSE(vae.decode_only); });
     },
     true,
     false,
     {32, 32, 5, 3, 1}},
};

void PrintTo(const FullSizeVideoVAE& c, std::ostream* os) {
    *os << c.family;
}

class VideoVAEFullSize : public testing::TestWithParam<FullSizeVideoVAE> {};

TEST_P(VideoVAEFullSize, MatchesDiffusers) {
    const FullSizeVideoVAE& c = GetParam();
    std::string why;
    const std::string python = test::reference_python("torch, diffusers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir(c.folder);
    ASSERT_TRUE(test::run_reference_script(python, c.script, dir.path().string()));
    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));

    for (const Model& m : c.models) {
        SCOPED_TRACE(m.file);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file(m.file), m.names, m.version));
        test::VaeTestEnv vae_env;
        std::unique_ptr<VAE> vae = c.make(vae_env.cpu.get(), loader.catalog(), m.version, vae_env.manager);
        ASSERT_NE(vae, nullptr);
        const size_t params = test::load_params(*vae, *vae_env.manager, vae_env.cpu.get(), loader);
        if (c.every_weight_used) {
            EXPECT_EQ(params, loader.catalog().size());
        }

        const int threads = 4;
        if (c.encodes) {
            const tavrin::Tensor<float> encoded =
                vae->_compute(threads, test::read_reference(refs, m.label + "video"), false);
            EXPECT_LT(test::relative_rms(encoded, test::read_reference(refs, m.label + "encoded")), 5e-3);
            const tavrin::Tensor<float> decoded =
                vae->_compute(threads, test::read_reference(refs, m.label + "latent"), true);
            EXPECT_LT(test::relative_rms(decoded, test::read_reference(refs, m.label + "decoded")), 5e-3);
            continue;
        }
        const tavrin::Tensor<float> decoded = vae->decode(threads, test::read_reference(refs, m.label + "latent"),
                                                          tavrin_tiling_params_t{}, true, false, false, true);
        ASSERT_EQ(decoded.shape(), c.decoded_shape);
        for (float v : decoded.values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
        EXPECT_LT(test::relative_rms(decoded, test::read_reference(refs, m.label + "decoded")), 5e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, VideoVAEFullSize, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<FullSizeVideoVAE>& info) { return info.param.family; });

}  // namespace
