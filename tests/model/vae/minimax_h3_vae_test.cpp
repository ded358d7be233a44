// The MiniMax-H3 video autoencoder against diffusers' AutoencoderKLMiniMaxH3 at reduced widths, read
// from the released layout through the program's loader; the temporal chunking against a
// frame-indexed fake; the padding against closed forms; the positional table's edge cases, latent
// statistics, tiling settings, refusals and hostile files. References:
// tools/fixtures/make_minimax_h3_vae_fixtures.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/vae/minimax_h3_vae.h"
#include "runtime/rng.h"
#include "tavrin.h"
#include "vae_test_support.h"

namespace {

using tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner;
using test::relative_rms;

constexpr int kThreads = 2;
constexpr const char* kPrefix = "first_stage_model";

const test::VideoVaeFixtures& fixtures() {
    static const test::VideoVaeFixtures f("model/minimax_h3_vae_models.json.gz", "model/minimax_h3_vae.safetensors",
                                          "minimax/original");
    return f;
}

tavrin::Tensor<float> video_frames(int64_t frames) {
    return fixtures().stream("mm:video", {3, 22, 32, 48}, 0.5f, 0.5f).slice(2, 0, frames);
}

tavrin::Tensor<float> latent_frames(int64_t frames) {
    return fixtures().stream("mm:latent", {24, 12, 2, 3}, 1.0f, 0.0f).slice(2, 0, frames);
}

tavrin::minimax_h3_vae::MiniMaxH3VAEConfig reduced() {
    tavrin::minimax_h3_vae::MiniMaxH3VAEConfig c;
    c.encoder_channels = {32, 64, 64, 96, 96, 128};
    c.hidden_size = 32;
    c.num_layers = 2;
    c.num_heads = 2;
    c.head_dim = 16;
    c.ffn_size = 128;
    return c;
}

// The manifest without the tensors whose names start with `prefix`.
nlohmann::json without(const nlohmann::json& m, const std::string& prefix) {
    nlohmann::json out = m;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : m.at("tensors")) {
        if (e.at("name").get<std::string>().rfind(prefix, 0) != 0) {
            kept.push_back(e);
        }
    }
    out["tensors"] = kept;
    return out;
}

// One model file on disk under the released single file's "vae." prefix, read by the loader with
// the names converted for version 34, and the runner over it.
struct Loaded {
    explicit Loaded(const nlohmann::json& manifest, const std::string& file = "minimax_h3_vae.safetensors",
                    const std::string& prefix = "vae.", ggml_backend_t backend = nullptr)
        : dir("minimax_vae") {
        if (backend == nullptr) {
            backend = env.cpu.get();
        }
        path = dir.file(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_manifest_file(test::four_dims(manifest), path);
        parsed = loader.init_from_file_and_convert_name(path, prefix, VERSION_MINIMAX_H3);
        vae = std::make_unique<MiniMaxH3VideoVAERunner>(backend, loader.catalog(), kPrefix, env.manager, reduced());
        if (vae->init_ok) {
            std::map<std::string, ggml_tensor*> params;
            vae->get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            loaded = env.manager->add_params(all, backend) && loader.load_tensors(params);
        }
    }

    test::VaeTestEnv env;
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    bool parsed = false;
    bool loaded = false;
    std::unique_ptr<MiniMaxH3VideoVAERunner> vae;
};

const nlohmann::json& original() {
    return fixtures().manifests().at("minimax/original");
}

Loaded& shared_model() {
    static Loaded m(original());
    return m;
}

// ---- parity ------------------------------------------------------------------------------------

// Every stored name is a weight of the network and the other way round; one graph of 1 or 17
// frames gives the prefix of diffusers' 17-frame clip, the chunked encode of 17 and 22 frames what
// diffusers' encode gives (2 and 7 latent frames). Relative RMS errors of 7.7e-4 to 8.5e-4 (F16
// kernels on both sides; the 3x3 convolutions take the Winograd form here): tolerance 2e-3.
TEST(MiniMaxH3VAE, EncoderMatchesDiffusersFromTheReleasedLayout) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.parsed && m.vae->init_ok && m.loaded);
    EXPECT_FALSE(m.vae->decode_only);
    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    EXPECT_EQ(params.size(), m.loader.catalog().size());
    for (const auto& [name, record] : m.loader.catalog()) {
        EXPECT_EQ(params.count(name), 1u) << name;
    }
    const tavrin::Tensor<float> clip = fixtures().ref("mm:encoded");
    for (int64_t frames : {1, 17}) {
        SCOPED_TRACE("one graph of " + std::to_string(frames));
        const tavrin::Tensor<float> z = m.vae->_compute(kThreads, video_frames(frames), false);
        const int64_t latents = frames == 1 ? 1 : 5;
        ASSERT_EQ(z.shape(), (tavrin::Shape{3, 2, latents, 48, 1}));  // mean, log-variance
        EXPECT_LT(relative_rms(z.slice(3, 0, 24), clip.slice(2, 0, latents)), 2e-3);
    }
    struct Case {
        int64_t frames;
        tavrin::Tensor<float> expected;
    };
    const Case cases[] = {{1, clip.slice(2, 0, 1)}, {17, clip.slice(2, 0, 2)}, {22, fixtures().ref("mm:encoded22")}};
    for (const Case& c : cases) {
        SCOPED_TRACE("encode " + std::to_string(c.frames));
        const tavrin::Tensor<float> z = m.vae->encode(kThreads, video_frames(c.frames), {}, false, false);
        EXPECT_LT(relative_rms(z.slice(3, 0, 24), c.expected), 2e-3);
    }
    // An image is a one-frame video.
    tavrin::Tensor<float> image = video_frames(1);
    image.squeeze(2);
    EXPECT_LT(relative_rms(m.vae->encode(kThreads, image, {}, false, false).slice(3, 0, 24), clip.slice(2, 0, 1)),
              2e-3);
}

// The latent of an encode is a sample of the posterior as the released pipeline draws it:
// diffusers' DiagonalGaussianDistribution.sample under torch.Generator().manual_seed(42), rounded
// to float16 (the values below, printed by torch). Index 3 shows the log-variance clamped at -30
// (the sample is the mean rounded to float16, 1.791 of 1.7914), index 5 the clamp at 20 (unclamped
// it would be -43 000 away from -27 184). The request's generator plays no part.
TEST(MiniMaxH3VAE, LatentIsThePipelinesPosteriorSample) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.loaded);
    tavrin::Tensor<float> moments({1, 1, 1, 48, 1});
    for (int i = 0; i < 24; ++i) {
        moments.values()[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
        moments.values()[static_cast<size_t>(24 + i)] = std::cos(0.11f * static_cast<float>(i)) * 3.0f - 1.0f;
    }
    moments.values()[24 + 3] = -40.0f;
    moments.values()[24 + 5] = 21.0f;
    const float expected[24] = {5.23828125f,   4.73046875f,     3.7109375f,    1.791015625f,   3.58984375f,
                                -27184.0f,     1.5078125f,      -1.80859375f,  0.92236328125f, -1.3232421875f,
                                -1.650390625f, -1.3525390625f,  -2.904296875f, -1.921875f,     -3.2578125f,
                                -1.455078125f, -0.85205078125f, -0.140625f,    1.00390625f,    1.1796875f,
                                1.6484375f,    1.9794921875f,   1.755859375f,  1.6435546875f};
    auto philox = std::make_shared<PhiloxRNG>();
    philox->manual_seed(7);
    for (const std::shared_ptr<RNG>& rng : {std::shared_ptr<RNG>(), std::shared_ptr<RNG>(philox)}) {
        const tavrin::Tensor<float> z = m.vae->encoder_output_to_latents(moments, rng);
        ASSERT_EQ(z.shape(), (tavrin::Shape{1, 1, 1, 24, 1}));
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(z.values()[static_cast<size_t>(i)], expected[i]) << i;
        }
    }
    tavrin_test::LogCapture log;
    EXPECT_TRUE(m.vae->encoder_output_to_latents(tavrin::Tensor<float>({1, 1, 1, 24, 1}), nullptr).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "moments of shape")) << log.dump();
}

// One graph over a 7-frame window gives diffusers' 28 decoded frames; the chunked decode of 2, 7
// and 12 latent frames what diffusers' decode gives (one window trimmed to 5 frames, one window of
// 22, two windows cross-faded into 39). Relative RMS errors about 2.2e-4 (the references are stored
// F16): tolerance 1e-3.
TEST(MiniMaxH3VAE, DecoderMatchesDiffusersFromTheReleasedLayout) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.loaded);
    const tavrin::Tensor<float> window = fixtures().ref("mm:window");
    const tavrin::Tensor<float> out = m.vae->_compute(kThreads, latent_frames(7), true);
    ASSERT_EQ(out.shape(), (tavrin::Shape{48, 32, 28, 3, 1}));
    EXPECT_LT(relative_rms(out, window), 1e-3);
    EXPECT_EQ(m.vae->decoder_positions().shape(), (tavrin::Shape{2, 2, 6, 3 * 2 * 7 + 5}));
    struct Case {
        int64_t latents;
        tavrin::Tensor<float> expected;
    };
    const Case cases[] = {
        {2, fixtures().ref("mm:decoded2")},
        {7, tavrin::ops::concat(window.slice(2, 3, 20), window.slice(2, 23, 28), 2)},
        {12, fixtures().ref("mm:decoded12")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("decode " + std::to_string(c.latents));
        const tavrin::Tensor<float> frames =
            m.vae->decode(kThreads, latent_frames(c.latents), {}, true, false, false, true);
        EXPECT_LT(relative_rms(frames, c.expected), 1e-3);
        EXPECT_EQ(*std::min_element(frames.values().begin(), frames.values().end()), 0.0f);
        EXPECT_EQ(*std::max_element(frames.values().begin(), frames.values().end()), 1.0f);
    }
}

// The encoder is causal: changing the last of 17 frames leaves latent frames 0 to 3 as they were.
// The decoder never reads "mask_token".
TEST(MiniMaxH3VAE, CausalEncoderAndUnusedMaskToken) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.loaded);
    tavrin::Tensor<float> x = video_frames(17);
    const tavrin::Tensor<float> a = m.vae->_compute(kThreads, x, false);
    for (int64_t i = 0; i < 48 * 32; ++i) {
        for (int64_t c = 0; c < 3; ++c) {
            x.values()[static_cast<size_t>(i + 48 * 32 * (16 + 17 * c))] = 0.0f;
        }
    }
    const tavrin::Tensor<float> b = m.vae->_compute(kThreads, x, false);
    EXPECT_LT(relative_rms(b.slice(2, 0, 4), a.slice(2, 0, 4)), 1e-6);
    EXPECT_GT(relative_rms(b.slice(2, 4, 5), a.slice(2, 4, 5)), 1e-3);

    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    ggml_tensor* mask = params.at("first_stage_model.decoder.mask_token");
    const tavrin::Tensor<float> z = latent_frames(2);
    const tavrin::Tensor<float> before = m.vae->_compute(kThreads, z, true);
    std::vector<float> saved(static_cast<size_t>(ggml_nelements(mask)));
    ggml_backend_tensor_get(mask, saved.data(), 0, ggml_nbytes(mask));
    test::set_tensor_values(mask, std::vector<float>(saved.size(), 1e6f));
    EXPECT_LT(relative_rms(m.vae->_compute(kThreads, z, true), before), 1e-6);
    test::set_tensor_values(mask, saved);
}

// ---- chunk arithmetic ------------------------------------------------------------------------------

// A fake piece compute: an encode chunk of 17 frames gives 5 latent frames, a decode window of n
// latent frames 4n frames; every value names its piece and frame (1000 piece + frame). The pieces
// seen are recorded.
struct FakePieces {
    tavrin::minimax_h3_vae::PieceFn encoder() {
        return [this](const tavrin::Tensor<float>& x, const VAETemporalTile& tile) {
            EXPECT_EQ(x.shape()[2], 17);
            starts.push_back(tile.start);
            return frames({2, 2, 5, 24, 1}, tile.index);
        };
    }
    tavrin::minimax_h3_vae::PieceFn decoder(int fail_at = -1) {
        return [this, fail_at](const tavrin::Tensor<float>& z, const VAETemporalTile& tile) {
            starts.push_back(tile.start);
            if (tile.index == fail_at) {
                return tavrin::Tensor<float>();
            }
            return frames({2, 2, 4 * z.shape()[2], 3, 1}, tile.index);
        };
    }
    static tavrin::Tensor<float> frames(tavrin::Shape shape, int piece) {
        tavrin::Tensor<float> t(shape);
        for (int64_t i = 0; i < t.numel(); ++i) {
            t.values()[static_cast<size_t>(i)] = static_cast<float>(1000 * piece + (i / 4) % shape[2]);
        }
        return t;
    }
    std::vector<int64_t> starts;
};

float frame_value(const tavrin::Tensor<float>& t, int64_t frame) {
    return t.values()[static_cast<size_t>(4 * frame)];
}

// 17k + 5 frames encode to 5k + 2 latent frames and those decode to 17k + 5 frames (k = 0, 1, 2);
// other counts as the padding and trimming give them; the plan always has the chunk count.
TEST(MiniMaxH3VAE, ChunkArithmetic) {
    for (int64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        FakePieces f;
        const tavrin::Tensor<float> z =
            tavrin::minimax_h3_vae::encode_chunks(tavrin::Tensor<float>({2, 2, 17 * k + 5, 3, 1}), f.encoder());
        EXPECT_EQ(z.shape()[2], 5 * k + 2);
        const tavrin::Tensor<float> x =
            tavrin::minimax_h3_vae::decode_chunks(tavrin::Tensor<float>({2, 2, 5 * k + 2, 24, 1}),
                                                  tavrin::minimax_h3_vae::plan_decode_windows(5 * k + 2), f.decoder());
        EXPECT_EQ(x.shape()[2], 17 * k + 5);
    }
    const std::pair<int64_t, int64_t> encodes[] = {{2, 2}, {16, 2}, {17, 2}, {18, 7}, {34, 7}, {35, 12}};
    for (const auto& [frames, latents] : encodes) {
        SCOPED_TRACE("encode " + std::to_string(frames));
        FakePieces f;
        const tavrin::Tensor<float> z =
            tavrin::minimax_h3_vae::encode_chunks(tavrin::Tensor<float>({2, 2, frames, 3, 1}), f.encoder());
        EXPECT_EQ(z.shape()[2], latents);
    }
    struct Decode {
        int64_t latents, frames;
        std::vector<int64_t> starts;
    };
    const Decode decodes[] = {{2, 5, {0}},     {3, 5, {0}},      {6, 5, {0}},          {7, 22, {0}},
                              {8, 22, {0, 5}}, {12, 39, {0, 5}}, {17, 56, {0, 5, 10}}, {13, 39, {0, 5, 10}}};
    for (const Decode& d : decodes) {
        SCOPED_TRACE("decode " + std::to_string(d.latents));
        FakePieces f;
        const tavrin::minimax_h3_vae::DecodePlan plan = tavrin::minimax_h3_vae::plan_decode_windows(d.latents);
        const tavrin::Tensor<float> x =
            tavrin::minimax_h3_vae::decode_chunks(tavrin::Tensor<float>({2, 2, d.latents, 24, 1}), plan, f.decoder());
        EXPECT_EQ(x.shape()[2], d.frames);
        EXPECT_EQ(f.starts, d.starts);
    }
    for (int64_t t = 2; t <= 64; ++t) {
        const tavrin::minimax_h3_vae::DecodePlan plan = tavrin::minimax_h3_vae::plan_decode_windows(t);
        ASSERT_EQ(plan.plan.tiles.size(), static_cast<size_t>(plan.num_chunks)) << t;
        EXPECT_EQ((plan.padded_frames - 2) % 5, 0) << t;
        EXPECT_GE(plan.padded_frames, std::max<int64_t>(t, 7)) << t;
        for (const VAETemporalTile& tile : plan.plan.tiles) {
            EXPECT_EQ(tile.end - tile.start, 7) << t;
        }
    }
}

// Two windows: output frames 0 to 16 are window 0's frames 3 to 19; frame 17 is window 0's frame 23
// unchanged, frame 21 is 0.2 of its frame 27 and 0.8 of window 1's frame 7; frames 22 on are window
// 1's own, its tail last. A failed window ends the decode without computing the next; a plan of
// another window count is an error before any window.
TEST(MiniMaxH3VAE, WindowsCrossFadeAndFailures) {
    FakePieces f;
    const tavrin::Tensor<float> x = tavrin::minimax_h3_vae::decode_chunks(
        tavrin::Tensor<float>({2, 2, 12, 24, 1}), tavrin::minimax_h3_vae::plan_decode_windows(12), f.decoder());
    ASSERT_EQ(x.shape(), (tavrin::Shape{2, 2, 39, 3, 1}));
    for (int64_t t = 0; t < 17; ++t) {
        EXPECT_EQ(frame_value(x, t), static_cast<float>(t + 3));
    }
    for (int64_t k = 0; k < 5; ++k) {
        const float w = static_cast<float>(k) / 5.0f;
        EXPECT_FLOAT_EQ(frame_value(x, 17 + k),
                        (23.0f + static_cast<float>(k)) * (1.0f - w) + (1003.0f + static_cast<float>(k)) * w);
    }
    EXPECT_EQ(frame_value(x, 17), 23.0f);
    EXPECT_FLOAT_EQ(frame_value(x, 21), 0.2f * 27.0f + 0.8f * 1007.0f);
    EXPECT_EQ(frame_value(x, 22), 1008.0f);
    EXPECT_EQ(frame_value(x, 38), 1027.0f);

    FakePieces failing;
    tavrin_test::LogCapture log;
    EXPECT_TRUE(tavrin::minimax_h3_vae::decode_chunks(tavrin::Tensor<float>({2, 2, 17, 24, 1}),
                                                      tavrin::minimax_h3_vae::plan_decode_windows(17),
                                                      failing.decoder(1))
                    .empty());
    EXPECT_EQ(failing.starts, (std::vector<int64_t>{0, 5}));
    FakePieces mismatched;
    tavrin::minimax_h3_vae::DecodePlan plan = tavrin::minimax_h3_vae::plan_decode_windows(12);
    plan.num_chunks = 3;
    EXPECT_TRUE(
        tavrin::minimax_h3_vae::decode_chunks(tavrin::Tensor<float>({2, 2, 12, 24, 1}), plan, mismatched.decoder())
            .empty());
    EXPECT_TRUE(mismatched.starts.empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "a plan of 2 windows for 3 decode chunks"));
}

// ---- blocks and settings -------------------------------------------------------------------------

// Mirrored borders against the closed form: symmetric padding takes index 1 in front and n - 2
// behind on both axes (corners from both); the downsampler's one-sided form adds only the column
// and row behind; zero frames go in front.
TEST(MiniMaxH3VAE, ReflectionPadding) {
    auto mirror = [](int64_t i, int64_t n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); };
    struct Case {
        int64_t W, H;
        bool right_only;
        int front;
    };
    const Case cases[] = {{4, 3, false, 0}, {5, 2, true, 0}, {4, 4, true, 2}, {2, 3, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        test::GraphHarness h;
        GGMLRunnerContext rc = test::block_context(h);
        const int64_t C = 2;
        std::vector<float> v(static_cast<size_t>(c.W * c.H * C));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<float>(i + 1);
        }
        const std::vector<float> out =
            h.compute(tavrin::minimax_h3_vae::reflect_pad(&rc, h.input(v, c.W, c.H, C, 1), 1, c.right_only, c.front));
        const int64_t before = c.right_only ? 0 : 1;
        const int64_t PW = c.W + 1 + before, PH = c.H + 1 + before;
        ASSERT_EQ(out.size(), static_cast<size_t>(PW * PH * C * (1 + c.front)));
        for (int64_t t = 0; t < 1 + c.front; ++t) {
            for (int64_t ch = 0; ch < C; ++ch) {
                for (int64_t y = 0; y < PH; ++y) {
                    for (int64_t x = 0; x < PW; ++x) {
                        const float expected = t < c.front
                                                   ? 0.0f
                                                   : v[static_cast<size_t>(mirror(x - before, c.W) +
                                                                           c.W * (mirror(y - before, c.H) + c.H * ch))];
                        ASSERT_EQ(out[static_cast<size_t>(x + PW * (y + PH * (ch + C * t)))], expected)
                            << x << "," << y << "," << ch << "," << t;
                    }
                }
            }
        }
    }
}

// The positional table: a 2-long axis sits at -pi and pi, a 1-long axis and the register and zero
// tokens at 0 (layout 0: cos, -sin, sin, cos per frequency; the first frequency of every axis is 1).
TEST(MiniMaxH3VAE, PositionalTableEdges) {
    const tavrin::minimax_h3_vae::MiniMaxH3VAEConfig config;
    const tavrin::Tensor<float> pe = tavrin::minimax_h3_vae::build_decoder_pe(2, 1, 1, config);
    ASSERT_EQ(pe.shape(), (tavrin::Shape{2, 2, 24, 7}));
    auto cos_sin = [&](int64_t token, int64_t freq) {
        const float* e = pe.data() + 4 * (freq + 24 * token);
        return std::pair<float, float>{e[0], e[2]};
    };
    for (int64_t token = 0; token < 7; ++token) {
        for (int64_t f = 0; f < 16; ++f) {  // frame and row axes: coordinate 0
            EXPECT_EQ(cos_sin(token, f), (std::pair<float, float>{1.0f, 0.0f})) << token << " " << f;
        }
    }
    EXPECT_NEAR(cos_sin(0, 16).first, -1.0f, 1e-6f);
    EXPECT_NEAR(cos_sin(0, 16).second, 0.0f, 1e-6f);
    EXPECT_NEAR(cos_sin(1, 16).first, -1.0f, 1e-6f);
    EXPECT_NEAR(cos_sin(0, 17).second, -cos_sin(1, 17).second, 1e-6f);  // -pi and pi
    EXPECT_GT(std::fabs(cos_sin(0, 17).second), 0.1f);
    for (int64_t token = 2; token < 7; ++token) {
        EXPECT_EQ(cos_sin(token, 16), (std::pair<float, float>{1.0f, 0.0f})) << token;
    }
}

// The settings of the interface: forced spatial tiling, 24 output channels, the latent statistics
// (the input untouched, the round trip exact to rounding); a decode builds a new table, an encode
// keeps it.
TEST(MiniMaxH3VAE, TilingStatisticsAndTable) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.loaded);
    MiniMaxH3VideoVAERunner& vae = *m.vae;
    tavrin_tiling_params_t none{};
    none.temporal_tiling = true;
    const tavrin_tiling_params_t forced = vae.adjust_tiling_params(none);
    EXPECT_TRUE(forced.enabled);
    EXPECT_FALSE(forced.temporal_tiling);
    EXPECT_EQ(forced.tile_size_w, 256);
    EXPECT_EQ(forced.tile_size_h, 256);
    EXPECT_FLOAT_EQ(forced.target_overlap, 0.25f);
    tavrin_tiling_params_t set{};
    set.enabled = true;
    set.target_overlap = 0.5f;
    set.rel_size_w = 0.5f;
    set.tile_size_h = 128;
    const tavrin_tiling_params_t kept = vae.adjust_tiling_params(set);
    EXPECT_FLOAT_EQ(kept.target_overlap, 0.5f);
    EXPECT_EQ(kept.tile_size_w, 0);
    EXPECT_EQ(kept.tile_size_h, 128);
    EXPECT_EQ(vae.adjust_tiling_params(kept).tile_size_h, 128);
    EXPECT_EQ(vae.get_encoder_output_channels(3), 48);
    EXPECT_EQ(vae.get_encoder_output_channels(4), 48);

    const tavrin::Tensor<float> z = latent_frames(2);
    const std::vector<float> input = z.values();
    const tavrin::Tensor<float> d = vae.vae_to_diffusion_latents(z);
    EXPECT_FLOAT_EQ(d.at({1, 0, 0, 0, 0}), (z.at({1, 0, 0, 0, 0}) - 0.85809034f) / 1.2223774f);
    EXPECT_FLOAT_EQ(d.at({0, 1, 1, 23, 0}), (z.at({0, 1, 1, 23, 0}) - 0.7056032f) / 2.6127844f);
    const tavrin::Tensor<float> back = vae.diffusion_to_vae_latents(d);
    EXPECT_EQ(z.values(), input);
    for (size_t i = 0; i < back.values().size(); ++i) {
        ASSERT_NEAR(back.values()[i], input[i], 1e-5f * (1.0f + std::fabs(input[i])));
    }

    ASSERT_FALSE(vae._compute(kThreads, latent_frames(2), true).empty());
    const tavrin::Tensor<float> table = vae.decoder_positions();
    EXPECT_EQ(table.shape()[3], 3 * 2 * 2 + 5);
    ASSERT_FALSE(vae._compute(kThreads, video_frames(1), false).empty());
    EXPECT_EQ(vae.decoder_positions().values(), table.values());
    ASSERT_FALSE(vae._compute(kThreads, latent_frames(1), true).empty());
    EXPECT_EQ(vae.decoder_positions().shape()[3], 3 * 2 + 5);
}

// On a device that is not the CPU backend (a loopback RPC server) the decoder takes the composed
// graph operations; with room for the weights and 4 MiB of buffers (less than a whole graph's headroom)
// it runs block by block between its cut marks, with the bits of the whole graph on that device.
TEST(MiniMaxH3VAE, DecoderSegmentsOverRpc) {
    ggml_backend_ptr rpc = rpc_backend(0);
    Loaded whole(original(), "minimax_h3_vae.safetensors", "vae.", rpc.get());
    Loaded cut(original(), "minimax_h3_vae.safetensors", "vae.", rpc.get());
    ASSERT_TRUE(whole.loaded && cut.loaded);
    std::map<std::string, ggml_tensor*> params;
    cut.vae->get_param_tensors(params);
    size_t weight_bytes = 0;
    for (const auto& [name, t] : params) {
        weight_bytes += ggml_nbytes(t);
    }
    cut.vae->set_max_graph_vram_bytes(weight_bytes + (4 << 20));
    tavrin_test::LogCapture log;
    const tavrin::Tensor<float> want = whole.vae->_compute(kThreads, latent_frames(7), true);
    EXPECT_LT(relative_rms(want, fixtures().ref("mm:window")), 1e-3);
    const size_t from = log.mark();
    const tavrin::Tensor<float> got = cut.vae->_compute(kThreads, latent_frames(7), true);
    ASSERT_FALSE(got.empty()) << log.dump();
    EXPECT_TRUE(same_bits(want, got));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "minimax_h3_video_vae using 3 segments", from)) << log.text(from);
}

// ---- refusals ------------------------------------------------------------------------------------

// Requests the network cannot take are refused with a message before any graph is built, through
// one graph and through the chunked flows alike; the next request works.
TEST(MiniMaxH3VAE, RefusesRequestsOutsideTheNetworksLimits) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.loaded);
    struct Bad {
        tavrin::Shape shape;
        bool decode;
        const char* message;
        bool flows = true;  // also refused by the chunked flows (not only by one graph)
    };
    const Bad bad[] = {
        {{16, 64, 5, 3, 1}, false, "an input of 16x64 pixels; the encoder needs at least 32"},
        {{64, 16, 3, 1}, false, "an input of 64x16 pixels"},
        {{48, 40, 5, 3, 1}, false, "must be multiples of 16"},
        {{48, 32, 1, 3, 2}, false, "a batch of 2"},
        {{3, 2, 2, 24, 2}, true, "a batch of 2"},
        {{3, 2, 24}, true, "an image [W, H, C, N] or a video"},
        {{3, 2, 2, 16, 1}, true, "a latent of 16 channels"},
        {{48, 32, 2, 4, 1}, false, "an input of 4 channels"},
        {{3, 2, 0, 24, 1}, true, "an empty input"},
        {{1, 1, 1, 1, 1, 1}, true, "an image [W, H, C, N] or a video"},
        // One graph only: the flows cut such a frame into spatial tiles.
        {{4096, 4096, 1, 3, 1}, false, "too large for one graph", false},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        tavrin_test::LogCapture log;
        const tavrin::Tensor<float> input(b.shape);
        EXPECT_TRUE(m.vae->_compute(kThreads, input, b.decode).empty());
        EXPECT_EQ(m.vae->last_error(), GGMLRunner::kFailed);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, b.message)) << log.dump();
        if (b.flows) {
            const tavrin::Tensor<float> flow = b.decode ? m.vae->decode(kThreads, input, {}, true, false, false, true)
                                                        : m.vae->encode(kThreads, input, {}, false, false);
            EXPECT_TRUE(flow.empty());
            EXPECT_EQ(m.vae->last_error(), GGMLRunner::kFailed);
        }
    }
    EXPECT_LT(relative_rms(m.vae->decode(kThreads, latent_frames(2), {}, true, false, false, true),
                           fixtures().ref("mm:decoded2")),
              2e-3);
}

// Partial and hostile files: refused at load with the weight or the layout named, never an abort;
// a file without encoder decodes and refuses to encode.
TEST(MiniMaxH3VAE, HostileFiles) {
    {
        SCOPED_TRACE("no encoder");
        tavrin_test::LogCapture log;
        Loaded m(without(without(original(), "encoder."), "quant_conv."));
        ASSERT_TRUE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(m.vae->decode_only);
        EXPECT_TRUE(m.vae->encode(kThreads, video_frames(1), {}, false, false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "the encoder weights are not available"));
        EXPECT_LT(relative_rms(m.vae->decode(kThreads, latent_frames(2), {}, true, false, false, true),
                               fixtures().ref("mm:decoded2")),
                  2e-3);
    }
    {
        SCOPED_TRACE("no decoder");
        tavrin_test::LogCapture log;
        Loaded m(without(original(), "decoder."));
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "'first_stage_model.decoder.x_embedder.weight' is missing"));
    }
    {
        SCOPED_TRACE("a decoder cut short");
        tavrin_test::LogCapture log;
        Loaded m(without(original(), "decoder.transformer_blocks.1."));
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment("decoder.transformer_blocks.1.")) << log.dump();
    }
    {
        SCOPED_TRACE("another shape");
        tavrin_test::LogCapture log;
        nlohmann::json bad = original();
        for (auto& e : bad.at("tensors")) {
            if (e.at("name") == "decoder.transformer_blocks.0.attn.to_qkv.weight") {
                e["shape"] = {64, 32};
            }
        }
        Loaded m(bad);
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "decoder.transformer_blocks.0.attn.to_qkv.weight"))
            << log.dump();
    }
    {
        SCOPED_TRACE("diffusers folder");
        tavrin_test::LogCapture log;
        Loaded m(fixtures().manifests().at("minimax/diffusers"), "vae/diffusion_pytorch_model.safetensors");
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "diffusers' AutoencoderKLMiniMaxH3 layout")) << log.dump();
    }
    {
        SCOPED_TRACE("truncated file");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        tavrin_test::TempDir dir("minimax_vae");
        const std::string path = dir.file("vae.safetensors");
        test::write_manifest_file(test::four_dims(original()), path);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        ModelLoader loader;
        if (loader.init_from_file_and_convert_name(path, "vae.", VERSION_MINIMAX_H3)) {
            MiniMaxH3VideoVAERunner vae(env.cpu.get(), loader.catalog(), kPrefix, env.manager, reduced());
            std::map<std::string, ggml_tensor*> params;
            vae.get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            ASSERT_TRUE(env.manager->add_params(all, env.cpu.get()));
            EXPECT_FALSE(loader.load_tensors(params));
        }
        EXPECT_FALSE(log.messages(TAVRIN_LOG_ERROR).empty());
    }
}

}  // namespace
