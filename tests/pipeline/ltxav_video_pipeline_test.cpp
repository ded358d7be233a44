// LTX audio-video end to end on real networks: the tiny LTX-2.0-form transformer of the network
// tests (2 blocks, caption projections after the connectors; tools/fixtures/make_ltxav_network_fixtures.py),
// the reduced LTX-2 video autoencoder with the conditioned decoder (make_ltx_vae_fixtures.py) and
// the reduced LTX audio decoder with its vocoder (make_audio_vae_fixtures.py), through
// new_tavrin_ctx and generate_video. The Gemma conditioner is replaced by a double that returns a
// fixed context (a test row). The runner reads the joint latent the pipeline packs, so a fault in
// packing, the positions of an appended keyframe or the audio unpacking shows here as a failed
// call, a wrong frame count or a wrong track. The text- and image-to-video clips and their tracks
// are compared with diffusers' LTX2Pipeline and LTX2ImageToVideoPipeline on the same networks
// (tools/models/make_ltxav_references.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clip_request.h"
#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/ltxv.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;

struct Clip {
    int count = 0;
    int fps = 0;
    std::vector<uint8_t> bytes;  // every frame's pixels, in order
    uint64_t samples = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    bool finite_audio = true;
    std::vector<float> audio;  // interleaved
};

class LTXAVVideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin-ltxav-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR) + "/model/";
        const std::string transformer = (dir_ / "transformer.safetensors").string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        const std::string audio_file = (dir_ / "audio_vae.safetensors").string();
        test::write_random_model(fixtures + "diffusion/ltxav_ltx20.manifest.json.gz", transformer);
        test::write_manifest_model(test::read_manifest(fixtures + "ltx_vae_models.json.gz").at("ltx/cond/original"),
                                   vae_file);
        test::write_manifest_model(test::read_manifest(fixtures + "audio/audio_vae_models.json.gz").at("ltx/plain"),
                                   audio_file);
        // The single-projection context of the LTX-2.0 form: [128, 7].
        std::vector<float> context(128 * 7);
        for (size_t i = 0; i < context.size(); ++i) {
            context[i] = std::sin(0.21f * static_cast<float>(i));
        }
        const mb::CoreBuilder old_core =
            mb::set_core_builder(VERSION_LTXAV, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                auto runner = std::make_shared<tavrin::ltxv::LTXAVRunner>(
                    c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                    *c.tensor_storage_map, "model.diffusion_model", c.model_manager);
                ASSERT_TRUE(runner->init_ok()) << runner->init_error();
                out.diffusion = std::move(runner);
                out.conditioner = std::make_shared<FixedContext>(tavrin::Tensor<float>({128, 7, 1}, context));
            });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.audio_vae_path = audio_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_LTXAV, old_core);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // 64 x 64 (a 2 x 2 latent), 17 frames at 24 fps (3 latent frames, 18 audio latent frames), Euler
    // on three sigmas, no guidance.
    void generate(Clip& out, const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        tavrin_test::ClipRequest request("waves on a beach", 17, 11, {1.0f, 0.6f, 0.3f, 0.0f});
        request.params.fps = 24;
        if (edit) {
            edit(request.params);
        }
        tavrin_image_t* images = nullptr;
        tavrin_audio_t* audio = nullptr;
        ASSERT_TRUE(generate_video(ctx_, &request.params, &images, &out.count, &audio, &out.fps)) << log_.dump();
        for (int i = 0; i < out.count; ++i) {
            EXPECT_EQ(images[i].width, 64u);
            EXPECT_EQ(images[i].height, 64u);
            out.bytes.insert(out.bytes.end(), images[i].data, images[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(images, out.count);
        ASSERT_NE(audio, nullptr) << log_.dump();
        out.samples = audio->sample_count;
        out.channels = audio->channels;
        out.rate = audio->sample_rate;
        for (uint64_t i = 0; i < audio->sample_count * audio->channels; ++i) {
            out.finite_audio = out.finite_audio && std::isfinite(audio->data[i]);
        }
        out.audio.assign(audio->data, audio->data + audio->sample_count * audio->channels);
        free_tavrin_audio(audio);
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;

private:
    std::filesystem::path dir_;
};

// Text-, image- and first-last-frame-to-video render 8 (3 - 1) + 1 = 17 frames with a stereo track
// decoded from the sampled audio planes; the images change the clip (the end image through its
// appended keyframe).
TEST_F(LTXAVVideoPipeline, TextImageAndFirstLastFrameRenderTheClipWithItsTrack) {
    std::vector<uint8_t> start(64 * 64 * 3);
    std::vector<uint8_t> end(64 * 64 * 3);
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = static_cast<uint8_t>((i * 7) % 251);
        end[i] = static_cast<uint8_t>(255 - (i * 3) % 241);
    }
    Clip t2v, i2v, flf;
    generate(t2v);
    // Strength 1 keeps the start frame whole (mask 0), as LTX2ImageToVideoPipeline conditions it.
    generate(i2v, [&](tavrin_vid_gen_params_t& r) {
        r.init_image = {64, 64, 3, start.data()};
        r.strength = 1.0f;
    });
    generate(flf, [&](tavrin_vid_gen_params_t& r) {
        r.init_image = {64, 64, 3, start.data()};
        r.end_image = {64, 64, 3, end.data()};
    });
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "IMG2VID")) << log_.dump();
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "FLF2V")) << log_.dump();
    for (const Clip* c : {&t2v, &i2v, &flf}) {
        EXPECT_EQ(c->count, 17);
        EXPECT_EQ(c->fps, 24);
        EXPECT_EQ(c->channels, 2u);
        // The 18 audio latent frames decode causally to 4 (18 - 1) + 1 = 69 mel frames of 160
        // samples at 16 kHz: a little less than the clip's 17 / 24 s, so nothing is cut.
        EXPECT_EQ(c->rate, 16000u);
        EXPECT_EQ(c->samples, 69u * 160u);
        EXPECT_TRUE(c->finite_audio);
    }
    EXPECT_NE(i2v.bytes, t2v.bytes);
    EXPECT_NE(flf.bytes, i2v.bytes);

    // Text- and image-to-video against diffusers' LTX2Pipeline and LTX2ImageToVideoPipeline on the
    // same networks, context, noise and sigmas (tools/models/make_ltxav_references.py), over the
    // whole clip. Each clip lies well beyond the bound from the other's reference, so the bound
    // tells the two apart; the image-to-video reference keeps its first latent frame clean at
    // timestep 0 in every step, which a network reading the sampler's noisy latent there misses.
    const test::FixtureFile reference("pipeline/ltxav_reference.safetensors");
    const std::vector<float> ref_t2v = reference.get("frames").values;
    std::vector<float> ref_i2v = reference.get("frames_i2v").values;  // bytes
    for (float& v : ref_i2v) {
        v /= 255.0f;
    }
    ASSERT_EQ(ref_t2v.size(), t2v.bytes.size());
    ASSERT_EQ(ref_i2v.size(), i2v.bytes.size());
    auto psnr = [](const std::vector<float>& ref, const std::vector<uint8_t>& got) {
        double se = 0.0;
        for (size_t k = 0; k < ref.size(); ++k) {
            const double d = got[k] / 255.0 - ref[k];
            se += d * d;
        }
        return 10.0 * std::log10(static_cast<double>(ref.size()) / std::max(se, 1e-12));
    };
    const double t2v_db = psnr(ref_t2v, t2v.bytes);
    const double i2v_db = psnr(ref_i2v, i2v.bytes);
    EXPECT_GE(t2v_db, 40.0);
    EXPECT_GE(i2v_db, 40.0);
    EXPECT_LT(psnr(ref_t2v, i2v.bytes), 30.0);
    EXPECT_LT(psnr(ref_i2v, t2v.bytes), 30.0);
    std::printf("LTXAV against LTX2Pipeline: text-to-video %.1f dB, image-to-video %.1f dB over the clip\n", t2v_db,
                i2v_db);

    // The tracks the pipelines decode from their jointly sampled audio with the same decoder and
    // vocoder: signal to noise over both channels ([2, N] against the engine's interleaved track).
    auto snr = [](const std::vector<float>& ref, const std::vector<float>& got) {
        const size_t n = ref.size() / 2;
        double signal = 0.0, noise = 0.0;
        for (size_t c = 0; c < 2; ++c) {
            for (size_t k = 0; k < n; ++k) {
                const double r = ref[c * n + k];
                const double d = got[k * 2 + c] - r;
                signal += r * r;
                noise += d * d;
            }
        }
        return 10.0 * std::log10(signal / std::max(noise, 1e-20));
    };
    const std::vector<float> track_t2v = reference.get("audio").values;
    const std::vector<float> track_i2v = reference.get("audio_i2v").values;
    ASSERT_EQ(track_t2v.size(), t2v.audio.size());
    ASSERT_EQ(track_i2v.size(), i2v.audio.size());
    const double t2v_snr = snr(track_t2v, t2v.audio);
    const double i2v_snr = snr(track_i2v, i2v.audio);
    EXPECT_GE(t2v_snr, 40.0);
    EXPECT_GE(i2v_snr, 40.0);
    EXPECT_LT(snr(track_t2v, i2v.audio), 30.0);
    std::printf("tracks: text-to-video %.1f dB, image-to-video %.1f dB signal to noise\n", t2v_snr, i2v_snr);
}

}  // namespace
