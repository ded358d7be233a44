// The LTX audio-video network's denoising call: diffusers' LTX2VideoTransformer3DModel, fed the
// contexts of LTX2TextConnectors' connectors, against the runner on the same random weights written
// as the LTX-2 single file and read through the model loader (tools/fixtures/
// make_ltxav_network_fixtures.py): a plain, a gated (prompt AdaLN, keyframe embedding, no video
// feed-forward biases), a static-prompt and an LTX-2.0 (caption projections) network, video-only and
// audio-video, one and per-token timesteps, explicit positions with an appended keyframe, in F32
// and F16. Also the packing of the joint latent, the refused files and requests (one error line,
// the next call unchanged) and the same call segment by segment over loopback RPC.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/ltxv.h"
#include "model/diffusion/wan.h"

namespace {

using tavrin::Tensor;
using test::FixtureFile;
using test::host_tensor;

const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kW = 4, kH = 3, kF = 3, kA = 5, kPlanes = 146;  // 640 audio values in planes of 36

const FixtureFile& io() {
    static const FixtureFile file("model/diffusion/ltxav_network.io.safetensors");
    return file;
}

using LoadedLTXAV = test::LoadedNetwork<tavrin::ltxv::LTXAVRunner>;

// A fresh runner of fixture network `net` on `backend`, read from the single file its manifest
// writes.
std::unique_ptr<LoadedLTXAV> load(const std::string& net, ggml_backend_t backend) {
    auto n = test::load_network<tavrin::ltxv::LTXAVRunner>("ltxav_" + net, VERSION_LTXAV, kPrefix, backend);
    EXPECT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    return n;
}

LoadedLTXAV& network(const std::string& net) {
    static std::map<std::string, std::unique_ptr<LoadedLTXAV>> cache;
    auto& slot = cache[net];
    if (!slot) {
        slot = load(net, test::cpu_backend());
    }
    return *slot;
}

// The joint latent: the video planes, then the audio latent's values, zero to `planes`.
Tensor<float> joint(const Tensor<float>& video, const Tensor<float>& audio, int64_t planes) {
    const tavrin::Shape& s = video.shape();
    Tensor<float> x({s[0], s[1], s[2], planes});
    std::copy(video.values().begin(), video.values().end(), x.data());
    std::copy(audio.values().begin(), audio.values().end(), x.data() + video.numel());
    return x;
}

// One call of the fixture's inputs.
struct Call {
    Tensor<float> x, t, audio_t, context, positions;
    int audio_frames = 0;
    float fps = 25.0f;

    Call(const std::string& net, const std::string& kase) {
        const bool keyframe = kase == "keyframe";
        const Tensor<float> video = host_tensor(io().get(keyframe ? "in:video_keyframe" : "in:video"));
        const Tensor<float> audio = host_tensor(io().get("in:audio"));
        const bool with_audio = kase != "video";
        x = with_audio ? joint(video, audio, kPlanes) : video;
        audio_frames = with_audio ? (int)kA : 0;
        if (kase == "tokens" || keyframe) {
            t = host_tensor(io().get(net + "." + kase + ":timesteps"));
            audio_t = Tensor<float>({1}, {0.6f});
        } else {
            t = Tensor<float>({1}, {0.6f});
        }
        if (keyframe) {
            positions = host_tensor(io().get("in:positions"));
        }
        context = host_tensor(io().get(net + ":context"));
    }

    DiffusionParams params(LTXAVExtra& extra) const {
        extra.audio_timesteps = audio_t.empty() ? nullptr : &audio_t;
        extra.audio_frames = audio_frames;
        extra.frame_rate = fps;
        extra.video_positions = positions.empty() ? nullptr : &positions;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.extra = extra;
        return p;
    }
    Tensor<float> run(tavrin::ltxv::LTXAVRunner& runner) const {
        LTXAVExtra extra;
        return runner.compute(2, params(extra));
    }
};

TEST(LTXAVNetwork, MatchesDiffusers) {
    // Normalised squared error against diffusers' float32 call on the same weights: F32 weights are
    // limited by ggml's tanh GELU table (F16, ~1e-3 absolute on unit values); F16 weights add ggml's
    // rounding of the activations to F16 in the products.
    const struct {
        const char* net;
        std::vector<const char*> cases;
        double tolerance;
    } rows[] = {
        {"plain", {"av", "video", "tokens"}, 5e-8}, {"gated", {"av", "video", "tokens", "keyframe"}, 5e-8},
        {"gated16", {"av", "tokens"}, 3e-7},        {"static", {"av"}, 5e-8},
        {"ltx20", {"av", "tokens"}, 5e-8},
    };
    for (const auto& r : rows) {
        LoadedLTXAV& n = network(r.net);
        ASSERT_TRUE(n.runner->init_ok()) << r.net;
        for (const char* kase : r.cases) {
            SCOPED_TRACE(std::string(r.net) + " " + kase);
            const Call call(r.net, kase);
            const Tensor<float> out = call.run(*n.runner);
            const auto want = io().get(std::string(r.net) + "." + kase + ":out");
            ASSERT_EQ(out.shape(), call.x.shape());
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(out.values(), want.values);
            EXPECT_LE(a.nmse, r.tolerance) << "max abs " << a.max_abs;
        }
    }
    // What the probe read of the variants.
    const tavrin::ltxv::LTXAVConfig& gated = network("gated").runner->config;
    EXPECT_TRUE(gated.gated_self_attention && gated.has_prompt_adaln && gated.has_prompt_adaln_single);
    EXPECT_TRUE(gated.has_keyframes_abs_pos_embedding && !gated.ff_bias && gated.audio_ff_bias);
    EXPECT_EQ(gated.video_connector_num_registers, 8);
    EXPECT_FALSE(network("static").runner->config.has_prompt_adaln_single);
    const tavrin::ltxv::LTXAVConfig& ltx20 = network("ltx20").runner->config;
    EXPECT_FALSE(ltx20.caption_projection_before_connector);
    EXPECT_EQ(ltx20.caption_channels, 128);
}

// The rotary tables of the audio-video call: video 2 heads x 36 tokens (rows of 4 rotations), the
// audio and cross tables 2 x 5 and 2 x 36 rows of 2, the connector tables 1024 rows per head.
TEST(LTXAVNetwork, BuildsTheTablesItsInputsNeed) {
    LoadedLTXAV& n = network("gated");
    const Call av("gated", "av");
    ASSERT_FALSE(av.run(*n.runner).empty());
    const auto& t = n.runner->rotary_tables();
    const size_t sizes[6] = {36 * 2 * 4 * 4, 5 * 2 * 2 * 4,    36 * 2 * 2 * 4,
                             5 * 2 * 2 * 4,  1024 * 2 * 4 * 4, 1024 * 2 * 2 * 4};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t[i].size(), sizes[i]) << i;
    }
    // Without audio: the video table and the video connector's only.
    ASSERT_FALSE(Call("gated", "video").run(*n.runner).empty());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t[i].empty(), i != 0 && i != 4) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The joint latent

TEST(LTXAVRunner, PacksAndUnpacksTheJointLatent) {
    LoadedLTXAV& n = network("plain");
    tavrin::ltxv::LTXAVRunner& runner = *n.runner;
    const Tensor<float> context = host_tensor(io().get("plain:context"));
    const Tensor<float> t({1}, {0.6f});
    auto numbered = [](tavrin::Shape s) {
        Tensor<float> x(std::move(s));
        for (size_t i = 0; i < x.values().size(); ++i) {
            x.values()[i] = std::sin(0.01f * (float)i);
        }
        return x;
    };
    const struct {
        const char* what;
        tavrin::Shape shape;
        int audio_frames;
        int64_t audio_planes;  // planes the audio values reach
    } rows[] = {
        {"8 x 8 x 3 with 5 audio frames: 640 values in 4 planes of 192", {8, 8, 3, 132}, 5, 4},
        {"one plane more than the audio needs stays zero", {8, 8, 3, 130}, 1, 1},
        {"five dimensions", {8, 8, 3, 129, 1}, 1, 1},
        {"video only", {8, 8, 3, 128}, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const Tensor<float> x = numbered(r.shape);
        const tavrin::ltxv::JointLatent parts = runner.unpack_latents(x, r.audio_frames);
        ASSERT_EQ(parts.video.shape(), (tavrin::Shape{8, 8, 3, 128}));
        EXPECT_EQ(parts.video.values(), std::vector<float>(x.values().begin(), x.values().begin() + 8 * 8 * 3 * 128));
        if (r.audio_frames == 0) {
            EXPECT_TRUE(parts.audio.empty());
        } else {
            ASSERT_EQ(parts.audio.shape(), (tavrin::Shape{16, r.audio_frames, 8, 1}));
            const auto from = x.values().begin() + 8 * 8 * 3 * 128;
            EXPECT_EQ(parts.audio.values(), std::vector<float>(from, from + r.audio_frames * 128));
        }
        const Tensor<float> out = runner.compute(2, x, t, context, {}, {}, r.audio_frames, 25.0f, {});
        ASSERT_EQ(out.shape(), x.shape());
        const int64_t plane = 8 * 8 * 3, values = r.audio_frames * 128;
        const float* tail = out.data() + plane * 128;
        double audio_energy = 0.0;
        for (int64_t i = 0; i < plane * (r.shape[3] - 128); ++i) {
            if (i < values) {
                audio_energy += (double)tail[i] * tail[i];
            } else {
                EXPECT_EQ(tail[i], 0.0f) << "past the audio values, at " << i;
            }
        }
        EXPECT_EQ(audio_energy > 0.0, values > 0);
        EXPECT_LE(values, plane * r.audio_planes);
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(LTXAVRunner, RefusesRequestsWithOneLineAndServesTheNext) {
    LoadedLTXAV& n = network("gated");
    const Call base("gated", "av");
    const Tensor<float> before = base.run(*n.runner);
    ASSERT_FALSE(before.empty());
    const auto tables = n.runner->rotary_tables();
    const Tensor<float> batch2({kW, kH, kF, kPlanes, 2}), flat({kW, kH, kF * kPlanes}), narrow({kW, kH, kF, 100}),
        short_audio({kW, kH, kF, 130}), wide({100, 7}), two_t({2}, {0.5f, 0.6f}), inf_t({1}, {INFINITY}),
        per_token(tavrin::Shape{kW * kH * kF}), positions_short({2, 3, 30}), positions_rank({6, 36}),
        audio_t2({2}, {0.5f, 0.5f}), bad_audio({16, 5, 4, 1}), none;
    struct Row {
        const char* what;
        std::function<void(Call&, LTXAVExtra&)> change;
        const char* message;
    } rows[] = {
        {"a batch of two", [&](Call& c, LTXAVExtra&) { c.x = batch2; }, "batch of 2"},
        {"a 3-D latent", [&](Call& c, LTXAVExtra&) { c.x = flat; }, "must be [W, H, F, C] or [W, H, F, C, 1]"},
        {"fewer planes than the video", [&](Call& c, LTXAVExtra&) { c.x = narrow; }, "needs at least 128"},
        {"audio planes too short", [&](Call& c, LTXAVExtra&) { c.x = short_audio; },
         "hold 72 values; 5 audio frames need 640"},
        {"a negative audio frame count", [&](Call& c, LTXAVExtra&) { c.audio_frames = -1; }, "is negative"},
        {"an audio latent of other channels", [&](Call&, LTXAVExtra& e) { e.audio_latent = &bad_audio; },
         "is not [16, frames, 8]"},
        {"a 100-wide context", [&](Call& c, LTXAVExtra&) { c.context = wide; },
         "a context 100 wide cannot condition this network (it takes 24"},
        {"no context", [&](Call& c, LTXAVExtra&) { c.context = none; }, "a text context is required"},
        {"two timesteps", [&](Call& c, LTXAVExtra&) { c.t = two_t; }, "one per video token (36)"},
        {"no timesteps", [&](Call& c, LTXAVExtra&) { c.t = none; }, "finite timesteps are required"},
        {"a timestep that is not finite", [&](Call& c, LTXAVExtra&) { c.t = inf_t; },
         "a timestep is not a finite number"},
        {"two audio timesteps", [&](Call& c, LTXAVExtra&) { c.audio_t = audio_t2; }, "audio timesteps hold 2"},
        {"per-token timesteps without the audio's", [&](Call& c, LTXAVExtra&) { c.t = per_token; },
         "need the audio stream's own timestep"},
        {"positions for 30 tokens", [&](Call& c, LTXAVExtra&) { c.positions = positions_short; },
         "do not match [2, 3, 36]"},
        {"positions of rank 2", [&](Call& c, LTXAVExtra&) { c.positions = positions_rank; }, "got rank 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Call call = base;
        LTXAVExtra extra;
        r.change(call, extra);
        DiffusionParams p = call.params(extra);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, p).empty());
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
        EXPECT_EQ(n.runner->rotary_tables(), tables);  // no graph was built
        EXPECT_TRUE(same_bits(base.run(*n.runner), before));
    }
    // Another family's record.
    {
        DiffusionParams p;
        p.x = &base.x;
        p.timesteps = &base.t;
        p.context = &base.context;
        p.extra = WanExtra{};
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, p).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "another family's record")) << log.dump();
    }
    // A frame rate that is not a positive number: 24 with one warning.
    Call at24 = base;
    at24.fps = 24.0f;
    const Tensor<float> want = at24.run(*n.runner);
    for (float fps : {0.0f, -3.0f, NAN, INFINITY}) {
        SCOPED_TRACE(fps);
        Call call = base;
        call.fps = fps;
        tavrin_test::LogCapture log;
        EXPECT_TRUE(same_bits(call.run(*n.runner), want));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "use 24 frames per second")) << log.dump();
    }
}

// Files the runner refuses at load, naming the reason; the next file loads.
TEST(LTXAVRunner, RefusesFilesItCannotServe) {
    const TensorStorageMap good = network("plain").weights.catalog();
    auto with = [&](const std::function<void(TensorStorageMap&)>& change) {
        TensorStorageMap m = good;
        change(m);
        return m;
    };
    auto rename = [](TensorStorageMap& m, const std::string& from, const std::string& to) {
        TensorStorage ts = m.at(kPrefix + "." + from);
        m.erase(kPrefix + "." + from);
        ts.name = kPrefix + "." + to;
        m[ts.name] = ts;
    };
    const struct {
        const char* what;
        TensorStorageMap catalog;
        const char* message;
    } rows[] = {
        {"out_channels other than in_channels",
         with([](TensorStorageMap& m) { m[kPrefix + ".proj_out.weight"].ne[1] = 64; }),
         "proj_out predicts 64 channels for a latent of 128"},
        {"diffusers' layout", with([&](TensorStorageMap& m) { rename(m, "patchify_proj.weight", "proj_in.weight"); }),
         "diffusers' LTX2VideoTransformer3DModel layout, which this build does not convert: the network's text "
         "connectors are not in that transformer but in the pipeline's separate \"connectors\" component"},
        {"a width no head count divides",
         with([](TensorStorageMap& m) { m[kPrefix + ".patchify_proj.weight"].ne[1] = 3000; }),
         "the video attention width 3000 does not split into 32 heads"},
        {"a connector without its registers",
         with([](TensorStorageMap& m) { m.erase(kPrefix + ".video_embeddings_connector.learnable_registers"); }),
         "video_embeddings_connector.learnable_registers"},
        {"an audio patchify for another audio latent",
         with([](TensorStorageMap& m) { m[kPrefix + ".audio_patchify_proj.weight"].ne[0] = 64; }),
         "the audio latent has 128"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        tavrin::ltxv::LTXAVRunner runner(test::cpu_backend(), r.catalog, kPrefix);
        test::expect_not_built(runner, log, r.message);
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());
        EXPECT_TRUE(tavrin::ltxv::LTXAVRunner(test::cpu_backend(), good, kPrefix).init_ok());
    }
    // A block index at the bound is ignored with a warning; the file still loads.
    TensorStorageMap huge = good;
    TensorStorage ts = huge.at(kPrefix + ".transformer_blocks.1.ff.net.2.bias");
    ts.name = kPrefix + ".transformer_blocks.1024.ff.net.2.bias";
    huge[ts.name] = ts;
    tavrin_test::LogCapture log;
    const tavrin::ltxv::LTXAVConfig probed = tavrin::ltxv::probe_ltxav_config(huge, kPrefix);
    EXPECT_EQ(probed.num_layers, 2);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "transformer_blocks.1024.ff.net.2.bias")) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Graph cuts

// On a loopback RPC server, once whole and once with room for the weights and 384 KiB of buffers:
// the whole graph needs more, so it runs segment by segment between the marks of both streams (the
// prelude, the two blocks and the heads). The context holds 1024 prepared tokens (no connectors,
// whose 1024-token buffers would fill every budget), and the fused attention keeps the scores out
// of the buffers.
using test::SegmentedExecution;
INSTANTIATE_TEST_SUITE_P(LTXAV, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "gated audio-video",
                             [](ggml_backend_t backend) {
                                 const auto call = std::make_shared<Call>("gated", "av");
                                 call->context = Tensor<float>({24, 1024});
                                 for (size_t i = 0; i < call->context.values().size(); ++i) {
                                     call->context.values()[i] = std::sin(0.37f * (float)i);
                                 }
                                 auto n = load("gated", backend);
                                 if (n->runner->init_ok()) {
                                     n->runner->set_flash_attention_enabled(true);
                                 }
                                 return test::cut_network(std::move(n), kPrefix,
                                                          [call](auto& runner) { return call->run(runner); });
                             },
                             384 << 10,
                             "ltxav using 4 segments",
                             {"ltxav.prelude", "ltxav.transformer_blocks.0", "ltxav.transformer_blocks.1"},
                             "ltxav using",
                             "",
                             "",
                             0,
                             false}));

}  // namespace
