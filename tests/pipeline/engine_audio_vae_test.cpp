// The engine's audio autoencoder: the first-stage builder makes the MiniMax-H3 one for version 34
// (here through a test row: fake conditioner, diffusion network and video autoencoder, the audio
// autoencoder at the reduced sizes of tools/fixtures/make_audio_vae_fixtures.py, its file written
// from the manifest), registers and loads its weights and decodes through decode_ltx_audio_latent
// as diffusers' AutoencoderKLMiniMaxH3Audio does; a file it cannot read (the diffusers layout)
// leaves the engine without one and says why; every other version builds the LTX audio autoencoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "engine_fakes.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

namespace {

// Parsed on the first call and kept for the rest of the process, so the returned reference stays
// valid and later tests pay nothing for the file. audio_file looks its labels up here.
const nlohmann::json& manifests() {
    static const nlohmann::json all =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/audio_vae_models.json.gz");
    return all;
}

// Reads a named reference tensor, an input latent or an expected waveform. The fixture file is
// opened once and shared by all calls, while the tensor is a fresh one each time, its values moved
// rather than copied.
tavrin::Tensor<float> href(const std::string& name) {
    static const test::FixtureFile file("model/audio/audio_vae.safetensors");
    test::FixtureTensor t = file.get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    // Shapes are compared exactly with the engine's output, so a shorter one is padded with
    // trailing ones: {a, b} becomes {a, b, 1, 1}. Four or more dimensions pass unchanged.
    while (shape.size() < 4) {
        shape.push_back(1);
    }
    return tavrin::Tensor<float>(shape, std::move(t.values));
}

// Returns an empty condition. These tests only initialise the engine and decode audio, so no
// prompt is ever encoded.
class NullConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override { return {}; }
};

// A model file for the loader to index (its contents do not matter: the version is set, the
// networks are fakes).
void write_model_file(const std::string& path) {
    nlohmann::json m = {{"format", "tavrin-random-weights-1"}, {"seed", 1}};
    m["tensors"] = nlohmann::json::array(
        {{{"name", "model.diffusion_model.x.weight"}, {"dtype", "F32"}, {"shape", {4}}, {"a", 1.0}, {"c", 0.0}}});
    test::write_manifest_model(m, path);
}

class EngineAudioVAE : public ::testing::Test {
protected:
    // Prepares the process-wide builder settings that engine.init reads, so all of it has to
    // happen before a test creates its engine. Each setter hands back the value it replaces, which
    // is kept for TearDown.
    void SetUp() override {
        model_path_ = dir_.file("model.safetensors");
        write_model_file(model_path_);
        old_version_ = mb::set_version_override(VERSION_MINIMAX_H3);
        old_core_ =
            mb::set_core_builder(VERSION_MINIMAX_H3, [](const mb::Context&, TokenizerConfig&, mb::CoreRunners& out) {
                out.conditioner = std::make_shared<NullConditioner>();
                out.diffusion = std::make_shared<FakeDiffusionRunner>();
            });
        old_vae_ =
            mb::set_vae_builder(mb::AutoencoderKind::minimax_video, [](const mb::Context&, const mb::AutoencoderArgs&) {
                return std::make_shared<ScriptedVAE>(VERSION_MINIMAX_H3);
            });
        // These sizes must agree with the ones the fixture weights were written with, otherwise
        // the tensors of the file would not fit the network that is built.
        tavrin::minimax_h3::AudioVAEConfig reduced;
        reduced.encoder_dim = 4;
        reduced.latent_dim = 128;
        reduced.num_heads = 2;
        reduced.decoder_dim = 128;
        old_sizes_ = mb::set_minimax_h3_audio_vae_config(reduced);
        // Fills in the defaults first; called after the assignments below it would overwrite them.
        // The audio path is left alone here, so a test that sets none runs without an audio
        // autoencoder file.
        tavrin_ctx_params_init(&ctx_params);
        // The parameters hold a bare pointer, so the string is a member of the fixture and lives
        // as long as they do.
        ctx_params.model_path = model_path_.c_str();
        ctx_params.n_threads = 2;
        ctx_params.backend = "cpu";
    }
    // Puts the settings back in the reverse order of SetUp. googletest also calls this after a
    // failed ASSERT in the test body, so the fakes for this version do not reach later tests of
    // the process.
    void TearDown() override {
        mb::set_minimax_h3_audio_vae_config(old_sizes_);
        mb::set_vae_builder(mb::AutoencoderKind::minimax_video, old_vae_);
        mb::set_core_builder(VERSION_MINIMAX_H3, old_core_);
        mb::set_version_override(old_version_);
    }

    // The audio autoencoder file of a manifest label.
    std::string audio_file(const std::string& label) {
        // The file is named after the part behind the slash: "minimax_h3/single" gives
        // single.safetensors. A label without a slash is used whole, since npos + 1 wraps to 0. An
        // unknown label throws in at() below.
        const std::string path = dir_.file(label.substr(label.find('/') + 1) + ".safetensors");
        test::write_manifest_model(manifests().at(label), path);
        return path;
    }

    tavrin_ctx_params_t ctx_params{};
    tavrin_test::TempDir dir_{"engine_audio_vae"};
    std::string model_path_;

private:
    TavrinVersion old_version_ = VERSION_COUNT;
    mb::CoreBuilder old_core_;
    mb::VAEBuilder old_vae_;
    tavrin::minimax_h3::AudioVAEConfig old_sizes_;
};

TEST_F(EngineAudioVAE, BuildsTheMiniMaxH3AutoencoderAndDecodes) {
    // Declared before the engine so that the path outlives it; the parameters only point into this
    // string.
    const std::string audio = audio_file("minimax_h3/single");
    ctx_params.audio_vae_path = audio.c_str();
    TavrinGGML engine;
    // The capture starts before init, because the loading message is written during it.
    LogCapture log;
    ASSERT_TRUE(engine.init(&ctx_params)) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "loading audio VAE from"));
    // The cast checks the concrete type and also gives null when the engine holds no audio
    // autoencoder, so the assertion below covers both cases.
    auto* runner = dynamic_cast<tavrin::minimax_h3::AudioVAERunner*>(engine.runners().audio_vae().get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_sample_rate(), 32000);
    EXPECT_EQ(runner->get_input_sample_rate(), 32000);
    // Shows that the reduced configuration from SetUp reached the runner.
    EXPECT_EQ(runner->config().decoder_dim, 128);

    // Keeps the first two frames, along dimension 0; the reference read below is the waveform for
    // that shorter latent.
    const tavrin::Tensor<float> z = href("h3:latent").slice(0, 0, 2);  // [2, 2, 32, 1]
    const tavrin::Tensor<float> y = engine.decode_ltx_audio_latent(z);
    const tavrin::Tensor<float> want = href("h3:decoded.2");
    ASSERT_EQ(y.shape(), want.shape());
    // The tolerance follows the peak-to-peak range of the reference: a waveform from -0.5 to 0.5
    // may differ by at most 0.001 at any sample.
    const auto [lo, hi] = std::minmax_element(want.values().begin(), want.values().end());
    double worst = 0.0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        worst = std::max(worst, std::fabs((double)y.values()[i] - want.values()[i]));
    }
    EXPECT_LE(worst, 1e-3 * ((double)*hi - *lo));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "MiniMax-H3 audio VAE decode completed"));

    EXPECT_TRUE(engine.decode_ltx_audio_latent(tavrin::Tensor<float>()).empty());
    // A latent the autoencoder refuses is an empty result with the reason.
    LogCapture bad;
    // The third dimension is 16 where 32 is required. The fresh capture ties the error to this
    // call.
    EXPECT_TRUE(engine.decode_ltx_audio_latent(tavrin::Tensor<float>({2, 2, 16, 1})).empty());
    EXPECT_TRUE(bad.has_fragment(TAVRIN_LOG_ERROR, "[frames, 2, 32]")) << bad.dump();
    engine.end_runners();
}

TEST_F(EngineAudioVAE, WithoutAFileOrWithOneItCannotReadThereIsNone) {
    {
        // No audio path is set: init still succeeds, and decoding gives an empty tensor instead of
        // failing.
        TavrinGGML engine;
        ASSERT_TRUE(engine.init(&ctx_params));
        EXPECT_EQ(engine.runners().audio_vae(), nullptr);
        EXPECT_TRUE(engine.decode_ltx_audio_latent(href("h3:latent")).empty());
    }
    const std::string diffusers = audio_file("minimax_h3/diffusers");
    ctx_params.audio_vae_path = diffusers.c_str();
    TavrinGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&ctx_params)) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "diffusers layout")) << log.dump();
    EXPECT_EQ(engine.runners().audio_vae(), nullptr);
    // Only the audio part is dropped; the video autoencoder is still in place.
    EXPECT_NE(engine.runners().vae(), nullptr);
    EXPECT_TRUE(engine.decode_ltx_audio_latent(href("h3:latent")).empty());
}

// Every other version builds the LTX audio autoencoder (here the LTX audio-video row with fakes):
// 160 (4T - 3) samples at 16 kHz as diffusers decodes them; a file without its anchors is not an
// LTX audio autoencoder, and the engine starts without one.
TEST_F(EngineAudioVAE, BuildsTheLtxAutoencoderForOtherVersions) {
    const mb::CoreBuilder old_core =
        mb::set_core_builder(VERSION_LTXAV, [](const mb::Context&, TokenizerConfig&, mb::CoreRunners& out) {
            out.conditioner = std::make_shared<NullConditioner>();
            out.diffusion = std::make_shared<FakeDiffusionRunner>();
        });
    const mb::VAEBuilder old_vae = mb::set_vae_builder(
        mb::AutoencoderKind::ltx_video,
        [](const mb::Context&, const mb::AutoencoderArgs&) { return std::make_shared<ScriptedVAE>(VERSION_LTXAV); });
    // Has to precede init, which picks the builders by version. The returned value is not needed:
    // TearDown restores the one saved in SetUp.
    mb::set_version_override(VERSION_LTXAV);
    {
        const std::string audio = audio_file("ltx/plain");
        ctx_params.audio_vae_path = audio.c_str();
        TavrinGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&ctx_params)) << log.dump();
        auto* runner = dynamic_cast<tavrin::ltxv::LTXAudioVAERunner*>(engine.runners().audio_vae().get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_sample_rate(), 16000);
        const tavrin::Tensor<float> y = engine.decode_ltx_audio_latent(href("ltx:latent.1"));
        const tavrin::Tensor<float> want = href("ltx:wave.1");
        // By the length rule above, a latent of T = 2 gives 160 * 5 = 800 samples, 50 ms at 16
        // kHz. Equal shapes also keep the index below in range.
        ASSERT_EQ(y.shape(), want.shape());
        const auto [lo, hi] = std::minmax_element(want.values().begin(), want.values().end());
        for (size_t i = 0; i < want.values().size(); ++i) {
            // Same relative tolerance as for MiniMax-H3, but this stops at the first sample
            // outside it and prints its index.
            ASSERT_NEAR(y.values()[i], want.values()[i], 1e-3 * ((double)*hi - *lo)) << i;
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "ltx audio vae decode completed"));
        EXPECT_TRUE(engine.decode_ltx_audio_latent(tavrin::Tensor<float>()).empty());
    }
    {
        // The file is valid for the other autoencoder, which shows that the version and not the
        // file's content decides what is built.
        const std::string audio = audio_file("minimax_h3/single");  // no LTX anchors
        ctx_params.audio_vae_path = audio.c_str();
        TavrinGGML engine;
        LogCapture log;
        ASSERT_TRUE(engine.init(&ctx_params)) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "hold no LTX audio autoencoder")) << log.dump();
        EXPECT_EQ(engine.runners().audio_vae(), nullptr);
        EXPECT_TRUE(engine.decode_ltx_audio_latent(href("ltx:latent.1")).empty());
    }
    mb::set_vae_builder(mb::AutoencoderKind::ltx_video, old_vae);
    mb::set_core_builder(VERSION_LTXAV, old_core);
}

}  // namespace
