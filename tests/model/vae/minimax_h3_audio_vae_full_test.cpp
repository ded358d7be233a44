// The MiniMax-H3 audio autoencoder at its published size (random F32 weights in the single-file
// layout) against diffusers' AutoencoderKLMiniMaxH3Audio: encodes of 800 k samples and decodes of k
// frames, k = 1, 2, 3, every output within 1e-3 of the reference's range. Model and references are
// made at test time by tools/fixtures/make_audio_vae_fixtures.py --full --only minimax_h3 (about
// 600 MB in a temporary folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/fixture_file.h"
#include "common/temp_dir.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-cpp.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model_io/model_loader.h"
#include "model/slow_reference.h"

namespace {

// Largest absolute difference over all values, divided by the span (max minus min) of the
// reference, so one bad sample counts in full instead of being averaged away. With a reference
// running from -0.5 to 0.5, a worst difference of 0.0005 gives 0.0005, within the 1e-3 the test
// allows.
double error_of_range(const tavrin::Tensor<float>& got, const test::FixtureTensor& want) {
    EXPECT_EQ(got.numel(), (int64_t)want.values.size());
    // EXPECT_EQ records the mismatch but does not stop, so this return keeps the loop below from
    // indexing past the shorter array; INFINITY also fails the caller's bound.
    if (got.numel() != (int64_t)want.values.size()) {
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.values.begin(), want.values.end());
    double worst = 0.0;
    for (size_t i = 0; i < want.values.size(); ++i) {
        worst = std::max(worst, std::fabs((double)got.data()[i] - want.values[i]));
    }
    // The floor keeps a constant reference, whose span is 0, from dividing by zero.
    return worst / std::max(1e-12, (double)*hi - *lo);
}

TEST(MiniMaxH3AudioVAEFullSize, MatchesDiffusers) {
    std::string why;
    const std::string python = test::reference_python("torch, diffusers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("minimax_h3_audio_full");
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_audio_vae_fixtures.py",
                                           "--full " + dir.path().string() + " --only minimax_h3"));
    const test::FixtureFile reference(dir.file("reference.safetensors"));

    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ModelLoader loader;
    ASSERT_TRUE(
        loader.init_from_file_and_convert_name(dir.file("minimax_h3_audio_vae.safetensors"), "", VERSION_MINIMAX_H3));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::minimax_h3::AudioVAERunner runner(cpu.get(), loader.catalog(), "", manager);
    ASSERT_TRUE(runner.valid()) << runner.error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    // The map and this list hold the same tensor pointers: the manager takes the list, then the
    // loader fills the tensors by name.
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(manager->add_params(all, cpu.get()));
    ASSERT_TRUE(loader.load_tensors(params));
    runner.set_flash_attention_enabled(true);

    const test::FixtureTensor wave = reference.get("h3:wave");      // [2400, 2]
    const test::FixtureTensor latent = reference.get("h3:latent");  // [3, 2, 32]
    for (int64_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE("k " + std::to_string(k));
        std::vector<float> w;
        // Channels lie one after the other, 2400 samples each, so a shorter clip takes the head of
        // each: for k = 1, samples 0 to 799 and 2400 to 3199.
        for (int64_t ch = 0; ch < 2; ++ch) {
            w.insert(w.end(), wave.values.begin() + ch * 2400, wave.values.begin() + ch * 2400 + 800 * k);
        }
        const tavrin::Tensor<float> z = runner.encode(4, tavrin::Tensor<float>({800 * k, 1, 2, 1}, w));
        ASSERT_EQ(z.shape(), (tavrin::Shape{k, 2, 32, 1}));
        EXPECT_LE(error_of_range(z, reference.get("h3:encoded." + std::to_string(k))), 1e-3);
        std::vector<float> zin;
        // The 64 rows are 2 channels times 32 latent channels, each with 3 consecutive frames. For
        // k = 2, row 1 gives values 3 and 4 and leaves out 5.
        for (int64_t c = 0; c < 64; ++c) {
            zin.insert(zin.end(), latent.values.begin() + c * 3, latent.values.begin() + c * 3 + k);
        }
        // Decodes the stored latent, not z, so an encoder error cannot carry over into this
        // comparison.
        const tavrin::Tensor<float> y = runner.decode(4, tavrin::Tensor<float>({k, 2, 32, 1}, zin));
        ASSERT_EQ(y.shape(), (tavrin::Shape{800 * k, 2, 1, 1}));
        EXPECT_LE(error_of_range(y, reference.get("h3:decoded." + std::to_string(k))), 1e-3);
    }
}

}  // namespace
