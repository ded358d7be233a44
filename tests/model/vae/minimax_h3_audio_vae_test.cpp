// The MiniMax-H3 audio autoencoder against diffusers' AutoencoderKLMiniMaxH3Audio at a reduced
// configuration (tools/fixtures/make_audio_vae_fixtures.py): the single-file layout written from its
// manifest and read through the model loader, on the CPU (the program's own kernels, with and
// without the fused attention) and on a loopback RPC device (ggml's operations): encodes of 800 k
// samples to k frames and decodes of k frames to 800 k samples per channel, k = 1, 2, 3; identical
// channels, the clamp, input layouts; refused files (the diffusers layout, missing and misshaped
// weights, statistics of another length) and refused inputs.
//
// Tolerance: every output within 1e-3 of the reference's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "core/graph/static_residency_manager.h"
#include "core/runner_test_util.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model_io/model_loader.h"

namespace {

using tavrin::Tensor;
using tavrin::minimax_h3::AudioVAEConfig;

constexpr int kThreads = 2;

const nlohmann::json& manifests() {
    static const nlohmann::json all =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/audio_vae_models.json.gz");
    return all;
}

const test::FixtureFile& references() {
    static const test::FixtureFile file("model/audio/audio_vae.safetensors");
    return file;
}

// A reference as a host tensor in ggml order with trailing extents of 1 up to four dimensions.
Tensor<float> href(const std::string& name) {
    test::FixtureTensor t = references().get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    while (shape.size() < 4) {
        shape.push_back(1);
    }
    return Tensor<float>(shape, std::move(t.values));
}

AudioVAEConfig reduced() {
    AudioVAEConfig c;
    c.encoder_dim = 4;
    c.latent_dim = 128;
    c.num_heads = 2;
    c.decoder_dim = 128;
    return c;
}

double error_of_range(const Tensor<float>& got, const Tensor<float>& want) {
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) {
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.values().begin(), want.values().end());
    double worst = 0.0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        worst = std::max(worst, std::fabs((double)got.values()[i] - want.values()[i]));
    }
    return worst / std::max(1e-12, (double)*hi - *lo);
}

nlohmann::json edited(const std::string& label, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json m = manifests().at(label);
    edit(m.at("tensors"));
    return m;
}

// One audio autoencoder file written from a manifest, read by the loader (names converted for
// MiniMax-H3, as the engine reads the audio autoencoder file), and the runner over it.
struct Loaded {
    Loaded(const nlohmann::json& manifest, ggml_backend_t backend, const AudioVAEConfig& sizes = reduced())
        : dir("minimax_h3_audio") {
        path = dir.file("minimax_h3_audio_vae.safetensors");
        test::write_manifest_model(manifest, path);
        EXPECT_TRUE(loader.init_from_file_and_convert_name(path, "", VERSION_MINIMAX_H3));
        runner = std::make_unique<tavrin::minimax_h3::AudioVAERunner>(backend, loader.catalog(), "", manager, &sizes);
        if (runner->valid()) {
            std::map<std::string, ggml_tensor*> params;
            runner->get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            loaded = manager->add_params(all, backend) && loader.load_tensors(params);
        }
    }

    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<tavrin::minimax_h3::AudioVAERunner> runner;
    bool loaded = false;
};

// The test clip's first n samples as [n, 1, 2, 1].
Tensor<float> wave(int64_t n) {
    const Tensor<float> all = href("h3:wave");  // [2400, 2, 1, 1]
    std::vector<float> v;
    for (int64_t ch = 0; ch < 2; ++ch) {
        v.insert(v.end(), all.data() + ch * 2400, all.data() + ch * 2400 + n);
    }
    return Tensor<float>({n, 1, 2, 1}, std::move(v));
}

Tensor<float> latent(int64_t frames) {
    return href("h3:latent").slice(0, 0, frames);  // [frames, 2, 32, 1]
}

TEST(MiniMaxH3AudioVAE, MatchesDiffusersOnEveryBackend) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    for (ggml_backend_t backend : {cpu.get(), rpc.get()}) {
        Loaded m(manifests().at("minimax_h3/single"), backend);
        ASSERT_TRUE(m.runner->valid()) << m.runner->error();
        ASSERT_TRUE(m.loaded);
        // Every stored tensor is a weight of the runner.
        std::map<std::string, ggml_tensor*> params;
        m.runner->get_param_tensors(params);
        EXPECT_EQ(params.size(), m.loader.catalog().size());
        EXPECT_EQ(m.runner->get_sample_rate(), 32000);
        EXPECT_EQ(m.runner->get_input_sample_rate(), 32000);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(ggml_backend_name(backend)) + (flash ? ", flash attention" : ""));
            m.runner->set_flash_attention_enabled(flash);
            for (int64_t k = 1; k <= 3; ++k) {
                SCOPED_TRACE("k " + std::to_string(k));
                const Tensor<float> z = m.runner->encode(kThreads, wave(800 * k));
                ASSERT_EQ(z.shape(), (tavrin::Shape{k, 2, 32, 1}));
                EXPECT_LE(error_of_range(z, href("h3:encoded." + std::to_string(k))), 1e-3);
                if (flash) {
                    continue;  // the decoder has no attention
                }
                const Tensor<float> y = m.runner->decode(kThreads, latent(k));
                ASSERT_EQ(y.shape(), (tavrin::Shape{800 * k, 2, 1, 1}));
                EXPECT_LE(error_of_range(y, href("h3:decoded." + std::to_string(k))), 1e-3);
                for (float v : y.values()) {
                    ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
                }
            }
        }
    }
}

// Identical latent channels decode to identical output channels; a waveform laid out [N, 1, 1, 2]
// encodes as [N, 1, 2, 1]; a clip that is not whole frames is padded with silence.
TEST(MiniMaxH3AudioVAE, ChannelsAndLayouts) {
    ggml_backend_ptr cpu = cpu_backend();
    Loaded m(manifests().at("minimax_h3/single"), cpu.get());
    ASSERT_TRUE(m.loaded);
    Tensor<float> z = latent(2);
    for (int64_t c = 0; c < 32; ++c) {
        for (int64_t t = 0; t < 2; ++t) {
            z.data()[(c * 2 + 1) * 2 + t] = z.data()[(c * 2) * 2 + t];
        }
    }
    const Tensor<float> y = m.runner->decode(kThreads, z);
    ASSERT_EQ(y.shape(), (tavrin::Shape{1600, 2, 1, 1}));
    EXPECT_TRUE(std::equal(y.data(), y.data() + 1600, y.data() + 1600));

    Tensor<float> w = wave(1600);
    const Tensor<float> a = m.runner->encode(kThreads, w);
    w.reshape({1600, 1, 1, 2});
    EXPECT_TRUE(same_bits(m.runner->encode(kThreads, w), a));

    // 1000 samples: two frames, the second 600 samples of silence.
    Tensor<float> part = wave(1000);
    std::vector<float> padded(3200, 0.0f);
    for (int64_t ch = 0; ch < 2; ++ch) {
        std::copy(part.data() + ch * 1000, part.data() + (ch + 1) * 1000, padded.begin() + ch * 1600);
    }
    const Tensor<float> z1000 = m.runner->encode(kThreads, part);
    ASSERT_EQ(z1000.shape(), (tavrin::Shape{2, 2, 32, 1}));
    EXPECT_TRUE(same_bits(z1000, m.runner->encode(kThreads, Tensor<float>({1600, 1, 2, 1}, padded))));
}

TEST(MiniMaxH3AudioVAE, RefusesInputsBeforeAnyGraph) {
    ggml_backend_ptr cpu = cpu_backend();
    Loaded m(manifests().at("minimax_h3/single"), cpu.get());
    ASSERT_TRUE(m.loaded);
    struct Case {
        const char* what;
        bool decode;
        Tensor<float> input;
        const char* message;
    };
    const Case cases[] = {
        {"empty clip", false, Tensor<float>(), "empty"},
        {"zero samples", false, Tensor<float>({0, 1, 2, 1}), "empty"},
        {"mono", false, Tensor<float>({800, 1, 1, 1}), "stereo"},
        {"three channels", false, Tensor<float>({800, 1, 3, 1}), "stereo"},
        {"channels in dimension 1", false, Tensor<float>({800, 2, 1, 1}), "stereo"},
        {"above the cap", false, Tensor<float>({(tavrin::minimax_h3::kMaxEncodeFrames + 1) * 800, 1, 2, 1}),
         "more than"},
        {"empty latent", true, Tensor<float>(), "empty"},
        {"one channel", true, Tensor<float>({3, 1, 32, 1}), "[frames, 2, 32]"},
        {"16 latent channels", true, Tensor<float>({3, 2, 16, 1}), "[frames, 2, 32]"},
        {"a batch of two", true, Tensor<float>({3, 2, 32, 2}), "[frames, 2, 32]"},
        {"rank 2", true, Tensor<float>({3, 64}), "[frames, 2, 32]"},
        {"above the cap", true, Tensor<float>({tavrin::minimax_h3::kMaxDecodeFrames + 1, 2, 32, 1}), "more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        const Tensor<float> out = c.decode ? m.runner->decode(kThreads, c.input) : m.runner->encode(kThreads, c.input);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

TEST(MiniMaxH3AudioVAE, RefusesFilesItCannotRead) {
    ggml_backend_ptr cpu = cpu_backend();
    struct Case {
        const char* what;
        nlohmann::json manifest;
        const char* message;
    };
    const Case cases[] = {
        {"diffusers layout", manifests().at("minimax_h3/diffusers"), "diffusers layout"},
        {"missing weight",
         edited("minimax_h3/single",
                [](nlohmann::json& t) {
                    t.erase(std::remove_if(t.begin(), t.end(),
                                           [](const nlohmann::json& e) {
                                               return e.at("name") == "decoder.resblocks.4.convs2.1.weight";
                                           }),
                            t.end());
                }),
         "no decoder.resblocks.4.convs2.1.weight"},
        {"statistics of 16 values",
         edited("minimax_h3/single",
                [](nlohmann::json& t) {
                    for (auto& e : t) {
                        if (e.at("name") == "latents_std") {
                            e["shape"] = {16};
                        }
                    }
                }),
         "latents_std is [16]"},
        {"misshaped weight",
         edited("minimax_h3/single",
                [](nlohmann::json& t) {
                    for (auto& e : t) {
                        if (e.at("name") == "pre_block.attn.qkv.weight") {
                            e["shape"] = {64, 128};
                        }
                    }
                }),
         "pre_block.attn.qkv.weight is [128, 64]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_test::LogCapture log;
        Loaded m(c.manifest, cpu.get());
        EXPECT_FALSE(m.runner->valid());
        EXPECT_NE(m.runner->error().find(c.message), std::string::npos) << m.runner->error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        // A refused runner computes nothing.
        EXPECT_TRUE(m.runner->decode(kThreads, latent(1)).empty());
        EXPECT_TRUE(m.runner->encode(kThreads, wave(800)).empty());
    }
    // A record that cannot build the network is refused too.
    AudioVAEConfig bad = reduced();
    bad.decoder_rates = {5, 5, 2, 2, 2, 2, 3};
    Loaded m(manifests().at("minimax_h3/single"), cpu.get(), bad);
    EXPECT_FALSE(m.runner->valid());
    EXPECT_NE(m.runner->error().find("800"), std::string::npos) << m.runner->error();
}

}  // namespace
