// The Hunyuan Video autoencoder against diffusers' AutoencoderKLHunyuanVideo15 at reduced widths,
// read from the original Hunyuan Video 1.5 layout through the program's loader; the causal
// convolution's time extension against closed forms; frame counts, the decoder's streaming cache,
// stateful temporal tiling, latent scale, refusals and hostile files. References:
// tools/fixtures/make_hunyuan_vae_fixtures.py.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log_capture.h"
#include "model/vae/hunyuan_vae.h"
#include "tavrin.h"
#include "vae_test_support.h"

namespace {

using test::relative_rms;

constexpr int kThreads = 2;
constexpr const char* kPrefix = "first_stage_model";

const test::VideoVaeFixtures& fixtures() {
    static const test::VideoVaeFixtures f("model/hunyuan_vae_models.json.gz", "model/hunyuan_vae.safetensors",
                                          "hy15/original");
    return f;
}

tavrin::hunyuan::HunyuanVAEConfig reduced() {
    tavrin::hunyuan::HunyuanVAEConfig c;
    c.encoder_channels = {16, 32, 64, 64, 64};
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

// One model file on disk (as the release names it), read by the loader with the names converted
// for version 29, and the runner over it.
struct Loaded {
    explicit Loaded(const nlohmann::json& manifest, const std::string& file = "hunyuanvideo15_vae.safetensors",
                    bool load = true)
        : dir("hunyuan_vae") {
        path = dir.file(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_manifest_file(test::four_dims(manifest), path);
        parsed = loader.init_from_file_and_convert_name(path, "vae.", VERSION_HUNYUAN_VIDEO);
        vae = std::make_unique<tavrin::hunyuan::HunyuanVideoVAERunner>(env.cpu.get(), loader.catalog(), kPrefix, false,
                                                                       VERSION_HUNYUAN_VIDEO, env.manager, reduced());
        if (load && vae->init_ok) {
            loaded = this->load();
        }
    }

    bool load() {
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        return env.manager->add_params(all, env.cpu.get()) && loader.load_tensors(params);
    }

    test::VaeTestEnv env;
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    bool parsed = false;
    bool loaded = false;
    std::unique_ptr<tavrin::hunyuan::HunyuanVideoVAERunner> vae;
};

const nlohmann::json& original() {
    return fixtures().manifests().at("hy15/original");
}

tavrin::Tensor<float> video_frames(int64_t frames) {
    return fixtures().clip("hy:video", {3, 9, 64, 64}, frames);
}

tavrin::Tensor<float> latent_frames(int64_t frames) {
    return fixtures().stream("hy:latent", {32, 3, 4, 4}, 1.0f, 0.0f).slice(2, 0, frames);
}

// ---- parity ------------------------------------------------------------------------------------

// Every stored name is a weight of the network and the other way round; encodes of 1, 5 and 9
// frames are the prefixes of diffusers' 9-frame encode, decodes of 1, 2 and 3 latent frames the
// prefixes of its 9-frame decode (the fixture script checks that diffusers is causal so).
TEST(HunyuanVAE, MatchesDiffusersFromTheOriginalLayout) {
    Loaded m(original());
    ASSERT_TRUE(m.parsed && m.vae->init_ok && m.loaded);
    EXPECT_FALSE(m.vae->decode_only);
    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    EXPECT_EQ(params.size(), m.loader.catalog().size());
    for (const auto& [name, record] : m.loader.catalog()) {
        EXPECT_EQ(params.count(name), 1u) << name;
    }
    const tavrin::Tensor<float> encoded = fixtures().ref("hy:encoded");
    for (int64_t frames : {1, 5, 9}) {
        SCOPED_TRACE("encode " + std::to_string(frames));
        const tavrin::Tensor<float> z = m.vae->_compute(kThreads, video_frames(frames), false);
        const int64_t latents = (frames - 1) / 4 + 1;
        ASSERT_EQ(z.shape(), (tavrin::Shape{4, 4, latents, 32, 1}));
        EXPECT_LT(relative_rms(z, encoded.slice(2, 0, latents)), 1e-3);
    }
    const tavrin::Tensor<float> decoded = fixtures().ref("hy:decoded");
    for (int64_t latents : {1, 2, 3}) {
        SCOPED_TRACE("decode " + std::to_string(latents));
        const tavrin::Tensor<float> out = m.vae->_compute(kThreads, latent_frames(latents), true);
        const int64_t frames = 4 * (latents - 1) + 1;
        ASSERT_EQ(out.shape(), (tavrin::Shape{64, 64, frames, 3, 1}));
        EXPECT_LT(relative_rms(out, decoded.slice(2, 0, frames)), 2e-3);
    }
}

// ---- streaming cache, frame counts, tiling ------------------------------------------------------------

// Decodes of 1, 2 and 21 latent frames give 1, 5 and 81 frames (16x the size), every chunk but the
// last saving 35 past tails and every chunk but the first reading all of them; encodes of 5 and 81
// frames give 2 and 21 latent frames; graph capacity grows past 8 latent frames.
TEST(HunyuanVAE, FrameCountsAndStreamingCache) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    for (int64_t latents : {1, 2, 21}) {
        SCOPED_TRACE(latents);
        tavrin::Tensor<float> z({1, 1, latents, 32, 1});
        z.fill_(0.5f);
        const tavrin::Tensor<float> out = m.vae->_compute(kThreads, z, true);
        ASSERT_EQ(out.shape(), (tavrin::Shape{16, 16, 4 * (latents - 1) + 1, 3, 1}));
        const tavrin::hunyuan::DecoderTrace& trace = tavrin::hunyuan::decoder_trace(*m.vae);
        ASSERT_EQ(trace.saved.size(), static_cast<size_t>(latents));
        for (int64_t e = 0; e < latents; ++e) {
            EXPECT_EQ(trace.saved[static_cast<size_t>(e)], e + 1 < latents ? 35u : 0u) << e;
            EXPECT_EQ(trace.consumed[static_cast<size_t>(e)], e == 0 ? 0u : 35u) << e;
        }
    }
    for (auto [frames, latents] : {std::pair<int64_t, int64_t>{5, 2}, {81, 21}}) {
        SCOPED_TRACE(frames);
        tavrin::Tensor<float> x({16, 16, frames, 3, 1});
        x.fill_(0.25f);
        EXPECT_EQ(m.vae->_compute(kThreads, x, false).shape(), (tavrin::Shape{1, 1, latents, 32, 1}));
    }
    EXPECT_EQ(tavrin::hunyuan::HunyuanVideoVAERunner::decode_graph_size(8), 65536u);
    EXPECT_EQ(tavrin::hunyuan::HunyuanVideoVAERunner::decode_graph_size(9), 73728u);
}

// An image [W, H, 3, 1] encodes to [W / 16, H / 16, 32, 1] like the first frame of a video, and
// that latent decodes to [W, H, 3, 1].
TEST(HunyuanVAE, ImagesAreOneFrameVideos) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    const tavrin::Tensor<float> frame = video_frames(1);
    tavrin::Tensor<float> image = frame;
    image.squeeze(2);
    const tavrin::Tensor<float> z = m.vae->_compute(kThreads, image, false);
    ASSERT_EQ(z.shape(), (tavrin::Shape{4, 4, 32, 1}));
    tavrin::Tensor<float> z5 = z;
    z5.unsqueeze(2);
    EXPECT_LT(relative_rms(z5, fixtures().ref("hy:encoded").slice(2, 0, 1)), 1e-3);
    EXPECT_EQ(m.vae->_compute(kThreads, z, true).shape(), (tavrin::Shape{64, 64, 3, 1}));
}

// Tiles of 1, 2 and 3 latent frames (with a configured overlap, which the stateful tiling ignores)
// equal the one-piece decode bit for bit (the tiles read the tap kernels the graph of the first
// made, the one-piece graph makes its own); a failure in the second tile empties the result, and
// the next decode is right again; through the engine's entry with temporal tiling asked for.
TEST(HunyuanVAE, TemporalTilingEqualsOnePiece) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    const tavrin::Tensor<float> z = latent_frames(3);
    const tavrin::Tensor<float> whole = m.vae->_compute(kThreads, z, true);
    ASSERT_EQ(whole.shape(), (tavrin::Shape{64, 64, 9, 3, 1}));
    for (int tile : {1, 2, 3}) {
        SCOPED_TRACE(tile);
        const tavrin::Tensor<float> tiled =
            m.vae->_compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {tile, 1});
        EXPECT_LT(relative_rms(tiled, whole), 1e-6);
        EXPECT_EQ(tiled.values(), whole.values());
    }
    tavrin_test::LogCapture log;
    m.vae->tile_hook = [](int index) { return index != 1; };
    EXPECT_TRUE(m.vae->_compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {1, 0}).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "temporal tile 2/3 failed"));
    m.vae->tile_hook = nullptr;
    tavrin_tiling_params_t params = {};
    params.temporal_tiling = true;
    params.extra_tiling_args = "temporal_tile_frames=2";
    const tavrin::Tensor<float> pixels = m.vae->decode(kThreads, z, params, true, false, false, true);
    ASSERT_EQ(pixels.shape(), whole.shape());
    double worst = 0;
    for (size_t i = 0; i < pixels.values().size(); ++i) {
        const float expected = std::clamp((whole.values()[i] + 1.0f) * 0.5f, 0.0f, 1.0f);
        worst = std::max(worst, static_cast<double>(std::fabs(pixels.values()[i] - expected)));
    }
    EXPECT_LT(worst, 1e-5);
}

// Each tap kernel of the decoder (3 per 3x3x3 weight) is converted to its 2-D form once per decode:
// the one-piece graph copies each, a decode in tiles of two latent frames copies the middle
// block's into its graph and the streamed ones once into the runner cache, which both tile graphs
// read. Two one-piece decodes count every kernel twice, and tiles of one latent frame (whose graphs
// free each copy after its one use) count the streamed kernels once per tile: a copy made again by
// each tile graph shows.
TEST(HunyuanVAE, TiledDecodeConvertsEachKernelOnce) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    size_t taps = 0;
    for (const auto& [name, t] : params) {
        if (name.rfind("first_stage_model.decoder.", 0) == 0 && t->ne[0] == 3 && t->ne[1] == 3 && t->ne[2] == 3) {
            taps += 3;
        }
    }
    size_t mid_taps = 0;  // conv_in and the middle block's, which every decode copies in its own graph
    for (const auto& [name, t] : params) {
        const bool middle =
            name.find(".decoder.mid.") != std::string::npos || name.find(".decoder.conv_in.") != std::string::npos;
        if (middle && t->ne[0] == 3 && t->ne[1] == 3 && t->ne[2] == 3) {
            mid_taps += 3;
        }
    }
    ASSERT_GT(taps, mid_taps);
    ASSERT_GT(mid_taps, 0u);
    const tavrin::Tensor<float> z = latent_frames(3);
    struct Case {
        const char* what;
        int decodes;
        int tile;  // latent frames per tile; 0 in one piece
        size_t expected;
    };
    const Case cases[] = {
        {"one piece", 1, 0, taps},
        {"tiles of two latent frames", 1, 2, taps},
        {"two in one piece", 2, 0, 2 * taps},
        {"tiles of one latent frame", 1, 1, mid_taps + 3 * (taps - mid_taps)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = m.vae->kernel_conversions();
        for (int i = 0; i < c.decodes; ++i) {
            const tavrin::Tensor<float> out =
                c.tile > 0 ? m.vae->_compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {c.tile, 0})
                           : m.vae->_compute(kThreads, z, true);
            ASSERT_EQ(out.shape(), (tavrin::Shape{64, 64, 9, 3, 1}));
        }
        EXPECT_EQ(m.vae->kernel_conversions() - before, c.expected);
    }
}

// The state a tiled decode carries (the last two input frames of every 3-frame convolution after
// the middle block: up level i at 2^i times the latent's 4 x 4, the head at 64 x 64, F32) is held
// once: before each later tile, and at its most since the decode began, the runner cache holds
// exactly one copy of it beside the shared kernels of tiles of more than one latent frame (all
// streamed 3x3x3 weights, F16). Copying a tile's state into new entries while the previous
// tile's are still held showed as two copies at the peak.
TEST(HunyuanVAE, TiledDecodeHoldsOneCopyOfTheCarriedState) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    std::map<std::string, ggml_tensor*> params;
    m.vae->get_param_tensors(params);
    const std::string dec = "first_stage_model.decoder.";
    size_t state = 0, kernels = 0;
    for (const auto& [name, w] : params) {
        const bool up = name.rfind(dec + "up.", 0) == 0;
        if ((!up && name != dec + "conv_out.conv.weight") || w->ne[0] != 3 || w->ne[2] != 3) {
            continue;
        }
        const std::string base = name.substr(0, name.size() - std::string("weight").size());
        const int64_t out_channels = params.at(base + "bias")->ne[0];
        const int64_t side = up ? 4 << std::stoi(name.substr(dec.size() + 3)) : 64;
        state += static_cast<size_t>(side * side * (w->ne[3] / out_channels) * 2) * sizeof(float);
        kernels += ggml_nbytes(w);
    }
    ASSERT_GT(state, 0u);
    // Five latent frames: tiles of two have a middle tile that reads a state and writes the next.
    const tavrin::Tensor<float> z = fixtures().stream("hy:latent5", {32, 5, 4, 4}, 1.0f, 0.0f);
    const tavrin::Tensor<float> whole = m.vae->_compute(kThreads, z, true);
    ASSERT_EQ(whole.shape(), (tavrin::Shape{64, 64, 17, 3, 1}));
    for (auto [tile, shared] : {std::pair<int, size_t>{1, 0}, {2, kernels}}) {
        SCOPED_TRACE(tile);
        std::vector<std::pair<size_t, size_t>> seen;  // (now, peak) before each later tile
        m.vae->tile_hook = [&](int index) {
            if (index > 0) {
                seen.emplace_back(m.vae->cache_bytes(), m.vae->cache_peak_bytes());
            }
            return true;
        };
        const tavrin::Tensor<float> tiled =
            m.vae->_compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {tile, 0});
        m.vae->tile_hook = nullptr;
        EXPECT_EQ(tiled.values(), whole.values());
        ASSERT_EQ(seen.size(), tile == 1 ? 4u : 2u);
        for (const auto& [now, peak] : seen) {
            EXPECT_EQ(now, shared + state);
            EXPECT_EQ(peak, shared + state);
        }
        EXPECT_EQ(m.vae->cache_bytes(), 0u);
    }
}

// The latent scale: multiplied after encoding, divided before decoding; the input is untouched.
TEST(HunyuanVAE, LatentScaleRoundTrip) {
    test::VaeTestEnv env;
    tavrin::hunyuan::HunyuanVideoVAERunner vae(env.cpu.get(), {}, kPrefix, false, VERSION_HUNYUAN_VIDEO, env.manager);
    const tavrin::Tensor<float> z = latent_frames(2);
    const std::vector<float> before = z.values();
    const tavrin::Tensor<float> d = vae.vae_to_diffusion_latents(z);
    EXPECT_FLOAT_EQ(d.values()[7], z.values()[7] * 1.03682f);
    const tavrin::Tensor<float> back = vae.diffusion_to_vae_latents(d);
    EXPECT_EQ(z.values(), before);
    for (size_t i = 0; i < back.values().size(); ++i) {
        ASSERT_NEAR(back.values()[i], before[i], 1e-6f * (1.0f + std::fabs(before[i])));
    }
    EXPECT_EQ(vae.temporal_output_scale(VAETemporalDirection::DECODE), 4);
    EXPECT_TRUE(vae.supports_temporal_tiling(VAETemporalDirection::DECODE));
    EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::ENCODE));
    EXPECT_EQ(vae.get_encoder_output_channels(3), 32);
}

// ---- blocks ------------------------------------------------------------------------------------

struct ConvProbe {
    ConvProbe() : block(conv, {}, "c", h.backend()) {}
    // Kernel taps (time, row, column) of a one-channel 3x3x3 kernel; the bias is 0.
    void set(const std::map<std::array<int, 3>, float>& taps) {
        std::vector<float> w(27, 0.0f);
        for (const auto& [tap, value] : taps) {
            w[static_cast<size_t>(tap[2] + 3 * (tap[1] + 3 * tap[0]))] = value;
        }
        test::set_tensor_values(block.tensors.at("c.conv.weight"), w);
        test::set_tensor_values(block.tensors.at("c.conv.bias"), {0.0f});
    }
    // A fresh graph.
    void reset() {
        h.reset();
        tavrin::hunyuan::begin_graph(conv);
    }
    tavrin::hunyuan::CausalConv3d conv{1, 1, 3};
    test::GraphHarness h;
    test::LoadedBlock block;
};

// The time extension: without a cache the first frame is repeated ([x0, x0, x0]); with the saved
// [p0, p1] the convolution sees [p0, p1, x0] and saves [p1, x0]; with only an output list it saves
// [x0, x0]. A 1 x 1 frame is widened by repetition and stays 1 x 1.
TEST(HunyuanVAE, CausalConvolutionTakesItsPastFromTheCache) {
    ConvProbe p;
    ASSERT_TRUE(p.block.ok);
    p.set({{{0, 1, 1}, 1.0f}, {{1, 1, 1}, 10.0f}, {{2, 1, 1}, 100.0f}});
    struct Case {
        bool input, output;
        std::vector<float> expected;  // output frame, then the saved frames
    };
    const Case cases[] = {
        {false, false, {333.0f}},
        {true, false, {321.0f}},
        {true, true, {321.0f, 2.0f, 3.0f}},
        {false, true, {333.0f, 3.0f, 3.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + std::to_string(c.output));
        p.reset();
        GGMLRunnerContext rc = test::block_context(p.h);
        ggml_tensor* x = p.h.input({3.0f}, 1, 1, 1, 1);
        const std::vector<ggml_tensor*> past = {p.h.input({1.0f, 2.0f}, 1, 1, 1, 2)};
        std::vector<ggml_tensor*> saved;
        tavrin::hunyuan::CausalConvCache cache{c.input ? &past : nullptr, c.output ? &saved : nullptr, 0, {}};
        ggml_tensor* y = p.conv.forward(&rc, x, &cache);
        EXPECT_EQ(cache.input_index, c.input ? 1u : 0u);
        ASSERT_EQ(saved.size(), c.output ? 1u : 0u);
        if (c.output) {
            y = ggml_concat(rc.ctx, y, saved[0], 3);
        }
        EXPECT_EQ(p.h.compute(y), c.expected);
    }
    // Width is padded with the edge columns (zeros would give 100 b and a + 10 b).
    p.set({{{2, 1, 0}, 1.0f}, {{2, 1, 1}, 10.0f}, {{2, 1, 2}, 100.0f}});
    p.reset();
    GGMLRunnerContext rc = test::block_context(p.h);
    EXPECT_EQ(p.h.compute(p.conv.forward(&rc, p.h.input({1.0f, 2.0f}, 2, 1, 1, 1))),
              (std::vector<float>{211.0f, 221.0f}));
}

// space_to_channel puts (i fs + xs, j fs + ys, c, t ft + fi) at channel ((fi fs + ys) fs + xs) C + c;
// channel_to_space undoes it exactly.
TEST(HunyuanVAE, SpaceToChannelAndBack) {
    test::GraphHarness h;
    const int64_t W = 4, H = 6, C = 3, T = 4;
    std::vector<float> v(static_cast<size_t>(W * H * C * T));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<float>(i);
    }
    ggml_tensor* x = h.input(v, W, H, C, T);
    ggml_tensor* folded = tavrin::hunyuan::space_to_channel(h.ctx(), x, 2, 2);
    ASSERT_EQ(folded->ne[2], C * 8);
    const std::vector<float> f = h.compute(folded);
    for (int64_t t = 0; t < T / 2; ++t) {
        for (int64_t k = 0; k < C * 8; ++k) {
            for (int64_t j = 0; j < H / 2; ++j) {
                for (int64_t i = 0; i < W / 2; ++i) {
                    const int64_t c = k % C, xs = (k / C) % 2, ys = (k / C / 2) % 2, fi = k / C / 4;
                    const int64_t src = (i * 2 + xs) + W * ((j * 2 + ys) + H * (c + C * (t * 2 + fi)));
                    ASSERT_EQ(f[static_cast<size_t>(i + 2 * (j + 3 * (k + C * 8 * t)))], static_cast<float>(src));
                }
            }
        }
    }
    h.reset();
    x = h.input(v, W, H, C, T);
    EXPECT_EQ(h.compute(tavrin::hunyuan::channel_to_space(h.ctx(), tavrin::hunyuan::space_to_channel(h.ctx(), x, 2, 2),
                                                          2, 2)),
              v);
}

// ---- refusals ------------------------------------------------------------------------------------

// Requests the network cannot take are refused with a message before any graph is built (the
// network's own checks would abort); the next request works.
TEST(HunyuanVAE, RefusesRequestsOutsideTheNetworksLimits) {
    Loaded m(original());
    ASSERT_TRUE(m.loaded);
    struct Bad {
        tavrin::Shape shape;
        bool decode;
        const char* message;
    };
    const Bad bad[] = {
        {{64, 64, 1, 3, 2}, false, "a batch of 2"},
        {{4, 4, 2, 32, 2}, true, "a batch of 2"},
        {{4, 4, 32, 2}, true, "a batch of 2"},
        {{60, 64, 5, 3, 1}, false, "must be multiples of 16"},
        {{64, 40, 1, 3, 1}, false, "must be multiples of 16"},
        {{64, 64, 6, 3, 1}, false, "6 frames; an encode takes 4k + 1 frames"},
        {{64, 64, 2, 3, 1}, false, "2 frames"},
        {{64, 64, 1, 4, 1}, false, "an input of 4 channels"},
        {{4, 4, 2, 16, 1}, true, "a latent of 16 channels"},
        {{4, 4, 0, 32, 1}, true, "an empty input"},
        {{8, 8, 16}, true, "an image [W, H, C, N] or a video"},
        {{368, 368, 1, 32, 1}, true, "frames of 5888x5888 pixels are too large for one graph"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(m.vae->_compute(kThreads, tavrin::Tensor<float>(b.shape), b.decode).empty());
        EXPECT_EQ(m.vae->last_error(), GGMLRunner::kFailed);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, b.message)) << log.dump();
        if (b.decode) {
            EXPECT_TRUE(m.vae
                            ->_compute_temporal_tiled(kThreads, tavrin::Tensor<float>(b.shape),
                                                      VAETemporalDirection::DECODE, {1, 0})
                            .empty());
        }
    }
    EXPECT_LT(
        relative_rms(m.vae->_compute(kThreads, latent_frames(2), true), fixtures().ref("hy:decoded").slice(2, 0, 5)),
        2e-3);
}

// Partial and hostile files: refused at load with the weight or the layout named, never an abort;
// a file without encoder decodes and refuses to encode.
TEST(HunyuanVAE, HostileFiles) {
    {
        SCOPED_TRACE("no encoder");
        tavrin_test::LogCapture log;
        Loaded m(without(original(), "encoder."));
        ASSERT_TRUE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(m.vae->decode_only);
        std::map<std::string, ggml_tensor*> params;
        m.vae->get_param_tensors(params);
        for (const auto& [name, t] : params) {
            EXPECT_EQ(name.rfind("first_stage_model.decoder.", 0), 0u) << name;
        }
        EXPECT_TRUE(m.vae->_compute(kThreads, video_frames(1), false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "Hunyuan Video VAE encoder weights are not available"));
        EXPECT_LT(relative_rms(m.vae->_compute(kThreads, latent_frames(1), true),
                               fixtures().ref("hy:decoded").slice(2, 0, 1)),
                  2e-3);
    }
    {
        SCOPED_TRACE("no decoder");
        tavrin_test::LogCapture log;
        Loaded m(without(original(), "decoder."));
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "'first_stage_model.decoder.conv_in.conv.weight' is missing"));
    }
    {
        SCOPED_TRACE("a decoder cut short");
        tavrin_test::LogCapture log;
        Loaded m(without(original(), "decoder.up.4."));
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment("decoder.up.4.")) << log.dump();
    }
    {
        SCOPED_TRACE("another shape");
        tavrin_test::LogCapture log;
        nlohmann::json bad = original();
        for (auto& e : bad.at("tensors")) {
            if (e.at("name") == "decoder.up.1.upsample.conv.conv.weight") {
                e["shape"] = {256, 64, 3, 3, 3};
            }
        }
        Loaded m(bad);
        EXPECT_FALSE(m.vae->init_ok && m.loaded);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "decoder.up.1.upsample.conv.conv.weight")) << log.dump();
    }
    {
        SCOPED_TRACE("diffusers folder");
        tavrin_test::LogCapture log;
        Loaded m(fixtures().manifests().at("hy15/diffusers"), "vae/diffusion_pytorch_model.safetensors");
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "diffusers' AutoencoderKLHunyuanVideo15 layout"));
    }
    {
        SCOPED_TRACE("truncated file");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        tavrin_test::TempDir dir("hunyuan_vae");
        const std::string path = dir.file("vae.safetensors");
        test::write_manifest_file(test::four_dims(original()), path);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        ModelLoader loader;
        if (loader.init_from_file_and_convert_name(path, "vae.", VERSION_HUNYUAN_VIDEO)) {
            tavrin::hunyuan::HunyuanVideoVAERunner vae(env.cpu.get(), loader.catalog(), kPrefix, false,
                                                       VERSION_HUNYUAN_VIDEO, env.manager, reduced());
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
