// The LTX audio decoder, vocoder and bandwidth extension at their published sizes (random weights
// in the LTX-2 single file's layout, the decoder's convolutions in half precision) against diffusers'
// AutoencoderKLLTX2Audio and LTX2VocoderWithBWE: 1 and 25 latent frames to 480 (4T - 3) samples at
// 48 kHz, every output within 1e-3 of the reference's range. Model and references are made at test
// time by tools/fixtures/make_audio_vae_fixtures.py --full --only ltx (about 650 MB in a temporary
// folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/fixture_file.h"
#include "common/temp_dir.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-cpp.h"
#include "model/vae/ltx_audio_vae.h"
#include "model_io/model_loader.h"
#include "model/slow_reference.h"

namespace {

double error_of_range(const tavrin::Tensor<float>& got, const test::FixtureTensor& want) {
    EXPECT_EQ(got.numel(), (int64_t)want.values.size());
    if (got.numel() != (int64_t)want.values.size()) {
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.values.begin(), want.values.end());
    double worst = 0.0;
    for (size_t i = 0; i < want.values.size(); ++i) {
        worst = std::max(worst, std::fabs((double)got.data()[i] - want.values[i]));
    }
    return worst / std::max(1e-12, (double)*hi - *lo);
}

TEST(LTXAudioVAEFullSize, MatchesDiffusersWithBandwidthExtension) {
    std::string why;
    const std::string python = test::reference_python("torch, diffusers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("ltx_audio_full");
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_audio_vae_fixtures.py",
                                           "--full " + dir.path().string() + " --only ltx"));
    const test::FixtureFile reference(dir.file("reference.safetensors"));

    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(dir.file("ltx_audio_vae.safetensors"), "", VERSION_LTXAV));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::ltxv::LTXAudioVAERunner runner(cpu.get(), loader.catalog(), "", manager);
    ASSERT_TRUE(runner.valid()) << runner.error();
    const tavrin::ltxv::LTXAudioVAEConfig defaults;
    EXPECT_TRUE(runner.config().has_bwe);
    EXPECT_EQ(runner.config().ch, defaults.ch);
    EXPECT_EQ(runner.config().num_res_blocks, defaults.num_res_blocks);
    EXPECT_EQ(runner.config().upsample_initial_channel, defaults.upsample_initial_channel);
    EXPECT_EQ(runner.get_sample_rate(), 48000);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(manager->add_params(all, cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));

    for (int64_t t : {1, 25}) {
        SCOPED_TRACE("T " + std::to_string(t));
        const std::string n = std::to_string(t);
        test::FixtureTensor latent = reference.get("ltx:latent." + n);  // [16, T, 8]
        const tavrin::Tensor<float> z({16, t, 8, 1}, latent.values);
        const tavrin::Tensor<float> spec = runner.decode_spectrogram(4, z);
        EXPECT_LE(error_of_range(spec, reference.get("ltx:spec." + n)), 1e-3);
        const tavrin::Tensor<float> y = runner.decode(4, z);
        ASSERT_EQ(y.shape(), (tavrin::Shape{480 * (4 * t - 3), 2, 1, 1}));
        EXPECT_LE(error_of_range(y, reference.get("ltx:wave." + n)), 1e-3);
    }
}

}  // namespace
