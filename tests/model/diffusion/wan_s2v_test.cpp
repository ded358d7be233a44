// The Wan speech-to-video blocks against torch modules written from their description
// (tools/fixtures/make_wan_s2v_fixtures.py; no public implementation exists) at width 256 (2 heads
// of 128), audio width 32, 25 layers and 3 latent frames: the weights are rebuilt from their
// manifest (the published checkpoint's names) and read through the model loader. Every case runs
// with F32 and F16 matrices, on ggml's operations and on the program's own CPU kernels. Then the
// properties the torch comparison does not isolate, the checkpoint refusals and the input checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "core/runner_test_util.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/wan_s2v.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;

constexpr int64_t kDim = 256, kAudioDim = 32, kFrames = 3, kVideoTokens = 12, kAllTokens = 16;

struct S2VFixtures {
    test::TempFolder dir;
    std::string weights_path = dir.path("wan_s2v.safetensors");
    TensorStorageMap catalog;
    FixtureFile io{"model/wan_s2v.io.safetensors"};

    static const S2VFixtures& get() {
        static const S2VFixtures fixtures;
        return fixtures;
    }

    // The catalog with every stored matrix (and convolution kernel) in `type`.
    TensorStorageMap with_matrices(ggml_type type) const {
        TensorStorageMap m;
        for (const auto& [name, ts] : catalog) {
            TensorStorage t = ts;
            if (t.n_dims >= 2 && name.find("weight") != std::string::npos && !name.ends_with("weights")) {
                t.type = type;
            }
            m[name] = t;
        }
        return m;
    }

private:
    S2VFixtures() {
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_s2v.manifest.json.gz", weights_path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(weights_path, ""));
        catalog = loader.catalog();
    }
};

// A block created from `catalog` under `prefix` and filled from the weights file by the model loader.
struct Loaded {
    std::shared_ptr<GGMLBlock> block;
    std::unique_ptr<test::LoadedBlock> params;

    Loaded(std::shared_ptr<GGMLBlock> b, const TensorStorageMap& catalog, const std::string& prefix,
           ggml_backend_t backend)
        : block(std::move(b)) {
        params = std::make_unique<test::LoadedBlock>(*block, catalog, prefix, backend);
        EXPECT_TRUE(params->ok);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(S2VFixtures::get().weights_path, ""));
        EXPECT_TRUE(loader.load_tensors(params->tensors));
    }
    template <typename T>
    T& as() {
        return static_cast<T&>(*block);
    }
};

// A fixture tensor as a graph input (ggml order).
ggml_tensor* input(GraphHarness& h, const std::string& name) {
    const auto t = S2VFixtures::get().io.get(name);
    return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
}

std::shared_ptr<GGMLBlock> encoder() {
    return std::make_shared<tavrin::wan::WanCausalAudioEncoder>(kAudioDim, kDim, 4, tavrin::wan::kS2VAudioLayers);
}
std::shared_ptr<GGMLBlock> injector() {
    return std::make_shared<tavrin::wan::WanAudioInjector>(kDim, 2, 2, true, 1e-6f);
}

struct BlockCase {
    std::string name;
    std::string prefix;
    std::function<std::shared_ptr<GGMLBlock>()> make;
    // The output and the ggml extents it must have.
    std::function<ggml_tensor*(Loaded&, GGMLRunnerContext*, GraphHarness&)> forward;
    std::vector<int64_t> extents;
    std::vector<std::string> want;  // fixture tensors, concatenated
    double tolerance_f32;
    double tolerance_f16;

    friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

std::function<std::shared_ptr<GGMLBlock>()> conv(int64_t in, int64_t out, int stride) {
    return [=] { return std::make_shared<tavrin::wan::WanCausalConv1d>(in, out, 3, stride); };
}

ggml_tensor* conv_on(Loaded& b, GGMLRunnerContext* rc, GraphHarness& h, const std::string& in) {
    return b.as<tavrin::wan::WanCausalConv1d>().forward(rc, input(h, in));
}

// Tolerances (normalised mean squared error against torch in float32): F32 weights ~1e-12; F16
// matrices round every weight (the convolution kernels are widened back to F32), ~1e-7.
std::vector<BlockCase> cases() {
    const std::string enc = "casual_audio_encoder.encoder.";
    return {
        // Kernel 3, stride 1: the length stays 4 T.
        {"conv_stride1",
         enc + "conv1_local",
         conv(kAudioDim, kDim, 1),
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) { return conv_on(b, rc, h, "in:seq"); },
         {4 * kFrames, kDim, 1},
         {"conv1_local"},
         1e-11,
         1e-6},
        // Stride 2 takes 4 T steps to 2 T, the next to T.
        {"conv_stride2",
         enc + "conv2",
         conv(kDim / 4, kDim / 2, 2),
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) { return conv_on(b, rc, h, "in:seq2"); },
         {2 * kFrames, kDim / 2, 1},
         {"conv2"},
         1e-11,
         1e-6},
        {"conv_stride2_twice",
         enc + "conv3",
         conv(kDim / 2, kDim, 2),
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) { return conv_on(b, rc, h, "conv2"); },
         {kFrames, kDim, 1},
         {"conv3"},
         1e-11,
         1e-6},
        // An odd length: 7 steps give (7 - 1) / 2 + 1 = 4.
        {"conv_stride2_odd",
         enc + "conv2",
         conv(kDim / 4, kDim / 2, 2),
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) { return conv_on(b, rc, h, "in:seq_odd"); },
         {4, kDim / 2, 1},
         {"conv2_odd"},
         1e-11,
         1e-6},
        // The layer mix and both motion branches: local [dim, 4 + 1, T] then global [dim, T].
        {"audio_encoder",
         "casual_audio_encoder",
         encoder,
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) {
             tavrin::wan::MotionFeatures f =
                 b.as<tavrin::wan::WanCausalAudioEncoder>().forward(rc, input(h, "in:features"));
             EXPECT_EQ(f.local->ne[1], 5);
             EXPECT_EQ(f.local->ne[2], kFrames);
             return ggml_concat(h.ctx(), ggml_reshape_2d(h.ctx(), f.local, kDim, 5 * kFrames), f.global, 1);
         },
         {kDim, 6 * kFrames, 1},
         {"local", "global"},
         1e-10,
         1e-6},
        // Injector 1 of 2 on 12 video tokens of 3 frames and 4 reference tokens.
        {"injector",
         "audio_injector",
         injector,
         [](Loaded& b, GGMLRunnerContext* rc, GraphHarness& h) {
             return b.as<tavrin::wan::WanAudioInjector>().forward(rc, input(h, "in:x"), kVideoTokens, kFrames, 1,
                                                                  input(h, "local"), input(h, "global"));
         },
         {kDim, kAllTokens, 1},
         {"injected"},
         1e-11,
         1e-6},
    };
}

class WanS2VBlocksTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(WanS2VBlocksTest, MatchesTorch) {
    const BlockCase& c = GetParam();
    const auto& fx = S2VFixtures::get();
    std::vector<float> want;
    for (const std::string& o : c.want) {
        const auto t = fx.io.get(o);
        want.insert(want.end(), t.values.begin(), t.values.end());
    }
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (bool own_kernels : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (own_kernels ? ", own CPU kernels" : ", ggml operations"));
            GraphHarness h;
            Loaded b(c.make(), fx.with_matrices(type), c.prefix, h.backend());
            GGMLRunnerContext rc = test::block_context(h);
            rc.cpu_gemm = own_kernels;
            rc.flash_attn_enabled = own_kernels;
            ggml_tensor* out = c.forward(b, &rc, h);
            for (size_t i = 0; i < c.extents.size(); ++i) {
                EXPECT_EQ(out->ne[i], c.extents[i]) << "dimension " << i;
            }
            const std::vector<float> got = h.compute(out);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LE(test::nmse(got, want), type == GGML_TYPE_F32 ? c.tolerance_f32 : c.tolerance_f16);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WanS2V, WanS2VBlocksTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The first output step of the causal convolution sees three copies of the first input step: it
// equals step 2 of the convolution of a sequence whose first three steps are that step.
TEST(WanS2VBlocks, CausalConvFirstStepSeesThreeCopiesOfTheFirstInput) {
    const auto& fx = S2VFixtures::get();
    const auto seq = fx.io.get("in:seq");  // [12, 32]
    const int64_t L = seq.ne_at(0);
    std::vector<float> held = seq.values;
    for (int64_t ch = 0; ch < kAudioDim; ++ch) {
        held[ch * L + 1] = held[ch * L + 2] = held[ch * L];
    }
    GraphHarness h;
    Loaded b(conv(kAudioDim, kDim, 1)(), fx.catalog, "casual_audio_encoder.encoder.conv1_local", h.backend());
    GGMLRunnerContext rc = test::block_context(h);
    ggml_tensor* a = b.as<tavrin::wan::WanCausalConv1d>().forward(&rc, h.input(seq.values, L, kAudioDim));
    ggml_tensor* c = b.as<tavrin::wan::WanCausalConv1d>().forward(&rc, h.input(held, L, kAudioDim));
    const std::vector<float> got = h.compute(ggml_concat(h.ctx(), a, c, 2));
    for (int64_t o = 0; o < kDim; ++o) {
        EXPECT_NEAR(got[o * L], got[(kDim + o) * L + 2], 1e-5) << "channel " << o;
        EXPECT_NEAR(got[(kDim + o) * L], got[(kDim + o) * L + 2], 1e-5) << "channel " << o;
    }
}

// Column num_token of every frame's local tokens is the learned padding vector itself; the
// reference tokens leave the injector bit for bit while every video token changes.
TEST(WanS2VBlocks, PaddingColumnAndReferenceTokens) {
    const auto& fx = S2VFixtures::get();
    for (bool own_kernels : {false, true}) {
        SCOPED_TRACE(own_kernels ? "own CPU kernels" : "ggml operations");
        GraphHarness h;
        Loaded enc(encoder(), fx.catalog, "casual_audio_encoder", h.backend());
        Loaded inj(injector(), fx.catalog, "audio_injector", h.backend());
        GGMLRunnerContext rc = test::block_context(h);
        rc.cpu_gemm = own_kernels;
        rc.flash_attn_enabled = own_kernels;
        tavrin::wan::MotionFeatures f =
            enc.as<tavrin::wan::WanCausalAudioEncoder>().forward(&rc, input(h, "in:features"));
        ggml_tensor* out = inj.as<tavrin::wan::WanAudioInjector>().forward(&rc, input(h, "in:x"), kVideoTokens, kFrames,
                                                                           0, f.local, f.global);
        const std::vector<float> got =
            h.compute(ggml_concat(h.ctx(), ggml_reshape_2d(h.ctx(), f.local, kDim, 5 * kFrames), out, 1));

        std::vector<float> padding(kDim);
        ggml_backend_tensor_get(enc.params->tensors.at("casual_audio_encoder.encoder.padding_tokens"), padding.data(),
                                0, kDim * sizeof(float));
        for (int64_t t = 0; t < kFrames; ++t) {
            EXPECT_EQ(std::memcmp(&got[(t * 5 + 4) * kDim], padding.data(), kDim * sizeof(float)), 0) << "frame " << t;
        }
        const std::vector<float> x = fx.io.get("in:x").values;
        const float* injected = &got[5 * kFrames * kDim];
        EXPECT_EQ(std::memcmp(injected + kVideoTokens * kDim, &x[kVideoTokens * kDim],
                              (kAllTokens - kVideoTokens) * kDim * sizeof(float)),
                  0);
        for (int64_t i = 0; i < kVideoTokens; ++i) {
            EXPECT_NE(std::memcmp(injected + i * kDim, &x[i * kDim], kDim * sizeof(float)), 0) << "token " << i;
        }
    }
}

// Checkpoints the blocks cannot use are refused at creation with a message naming what is wrong.
TEST(WanS2VBlocks, RefusesMisshapedCheckpoints) {
    const auto& fx = S2VFixtures::get();
    struct Case {
        std::string name;
        std::string prefix;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        std::function<void(TensorStorageMap&)> edit;
        std::string message;  // a fragment of the refusal; empty: accepted
    };
    auto layer_weights = [](int64_t n) {
        return [n](TensorStorageMap& m) {
            TensorStorage& ts = m["casual_audio_encoder.weights"];
            ts.ne[0] = 1, ts.ne[1] = 1, ts.ne[2] = n, ts.ne[3] = 1;
        };
    };
    auto add_injector = [](const std::string& index) {
        return [index](TensorStorageMap& m) {
            TensorStorage ts = m["audio_injector.injector.0.q.weight"];
            ts.name = "audio_injector.injector." + index + ".q.weight";
            m[ts.name] = ts;
        };
    };
    auto drop_injector = [](TensorStorageMap& m) {
        TensorStorageMap kept;
        for (const auto& [name, ts] : m) {
            if (name.find(".1.") == std::string::npos) {
                kept[name] = ts;
            }
        }
        m = kept;
    };
    const std::vector<Case> cases = {
        {"stored layer weights", "casual_audio_encoder", encoder, [](TensorStorageMap&) {}, ""},
        {"24 layer weights", "casual_audio_encoder", encoder, layer_weights(24),
         "weight 'casual_audio_encoder.weights' has 24 values; the audio encoder mixes 25 layers"},
        {"a third injector", "audio_injector", injector, add_injector("2"), "has 3 audio injectors"},
        {"a missing injector", "audio_injector", injector, drop_injector, "has 1 audio injectors"},
        {"a gap", "audio_injector", injector,
         [&](TensorStorageMap& m) {
             drop_injector(m);
             add_injector("7")(m);
         },
         "audio injector 7 under 'audio_injector.' does not exist"},
        {"a huge index", "audio_injector", injector, add_injector("99999999999"), "99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TensorStorageMap catalog = fx.catalog;
        c.edit(catalog);
        GraphHarness h;
        std::shared_ptr<GGMLBlock> block = c.make();
        tavrin_test::LogCapture log;
        test::LoadedBlock loaded(*block, catalog, c.prefix, h.backend());
        EXPECT_EQ(loaded.ok, c.message.empty()) << log.text();
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.text();
        }
    }
}

TEST(WanS2VInputs, Configuration) {
    const std::vector<int32_t> published = {0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39};
    EXPECT_EQ(tavrin::wan::s2v_params_problem(5120, 1024, 4, 40, published), "");
    EXPECT_EQ(tavrin::wan::s2v_params_problem(256, 32, 4, 2, {0}), "");
    EXPECT_NE(tavrin::wan::s2v_params_problem(5120, 1024, 4, 30, published).find("after block 30 of 30 names no block"),
              std::string::npos);
    EXPECT_NE(tavrin::wan::s2v_params_problem(256, 32, 4, 2, {0, 0}).find("is listed twice"), std::string::npos);
    EXPECT_NE(tavrin::wan::s2v_params_problem(256, 32, 4, 2, {-1}).find("names no block"), std::string::npos);
    EXPECT_NE(tavrin::wan::s2v_params_problem(258, 32, 4, 2, {0}).find("multiple of 4"), std::string::npos);
    EXPECT_NE(tavrin::wan::s2v_params_problem(256, 0, 4, 2, {0}), "");
}

TEST(WanS2VInputs, SpeechFeaturesAndReferenceLatent) {
    struct AudioCase {
        std::vector<int64_t> shape;
        std::string message;  // fragment; empty: accepted
    };
    const std::vector<AudioCase> audio = {
        {{1024, 84, 25}, ""},
        {{1024, 84, 25, 1}, ""},
        {{1024, 63, 25}, "the speech features have 63 rows; 21 latent frames need 84"},
        {{1024, 84, 24}, "carry 24 layers; the audio encoder mixes 25"},
        {{768, 84, 25}, "768 wide"},
        {{1024, 84, 25, 2}, "fourth dimension of 2"},
    };
    for (const AudioCase& c : audio) {
        const std::string problem = tavrin::wan::s2v_audio_problem(c.shape, 1024, 21);
        EXPECT_EQ(problem.empty(), c.message.empty()) << problem;
        EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
    }
    const std::vector<int64_t> x = {40, 30, 21, 16};
    struct RefCase {
        std::vector<int64_t> shape;
        std::string message;
    };
    const std::vector<RefCase> refs = {
        {{40, 30, 1, 16}, ""},
        {{40, 30, 2, 16, 1}, ""},
        {{40, 32, 1, 16}, "the reference latent is 40x32; the video latent is 40x30"},
        {{30, 40, 1, 16}, "is 30x40"},
        {{40, 30, 1, 48}, "48 channels; the network takes 16"},
        {{40, 30, 1, 16, 2}, "fifth dimension of 2"},
    };
    for (const RefCase& c : refs) {
        const std::string problem = tavrin::wan::s2v_reference_problem(x, c.shape, 16);
        EXPECT_EQ(problem.empty(), c.message.empty()) << problem;
        EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
    }
}

// ---------------------------------------------------------------------------------------------
// The whole tiny speech-to-video network (WanRunner through its WanConfig record) against the torch
// forward of make_wan_s2v_fixtures.py: diffusers' WanTransformer3DModel at width 256 with 2 blocks
// and the speech-to-video steps around it, injection after block 0; a 4 x 4 latent of 3 frames
// (4 tokens a frame), one reference frame, 8 text tokens.

const std::string kPrefix = "model.diffusion_model";

tavrin::wan::WanConfig s2v_params() {
    tavrin::wan::WanConfig p;
    p.model_type = "s2v";
    p.dim = kDim;
    p.num_heads = 2;
    p.ffn_dim = 512;
    p.text_dim = 64;
    p.num_layers = 2;
    p.audio_dim = kAudioDim;
    p.audio_inject_layers = {0};
    return p;
}

struct LoadedS2V {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::wan::WanRunner> runner;
};

std::unique_ptr<LoadedS2V> load_s2v(const std::string& layout, ggml_backend_t backend) {
    auto n = std::make_unique<LoadedS2V>();
    auto files = test::write_network(n->dir, "wan_s2v", layout);
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    n->weights.convert(VERSION_WAN2_2_S2V);
    n->runner = std::make_unique<tavrin::wan::WanRunner>(backend, n->weights.catalog(), kPrefix, s2v_params(),
                                                         n->weights.manager, "Wan2.2-S2V-14B");
    EXPECT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, backend);
    }
    return n;
}

tavrin::wan::WanRunner& s2v_network(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedS2V>> cache;
    auto& n = cache[layout];
    if (!n) {
        n = load_s2v(layout, test::cpu_backend());
    }
    return *n->runner;
}

// The inputs of one network case, as the engine hands them to the runner.
struct S2VCall {
    tavrin::Tensor<float> x, context, t, audio, ref;
    bool ref_in_list = false;  // the reference as the first DiffusionParams::ref_latents entry

    S2VCall(const FixtureFile& io, bool with_audio, bool with_ref)
        : x(test::host_tensor(io.get("in:x"))), context(test::host_tensor(io.get("in:context"))) {
        t = test::host_tensor(io.get(with_ref ? "in:t" : "in:t1"));
        if (with_audio) {
            audio = test::host_tensor(io.get("in:audio"));
        }
        if (with_ref) {
            ref = test::host_tensor(io.get("in:ref"));
        }
    }
    tavrin::Tensor<float> run(tavrin::wan::WanRunner& runner) const {
        const std::vector<tavrin::Tensor<float>> refs = {ref};
        WanExtra extra;
        extra.audio_embed = audio.empty() ? nullptr : &audio;
        extra.ref_latent = ref.empty() || ref_in_list ? nullptr : &ref;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.ref_latents = ref_in_list ? &refs : nullptr;
        p.extra = extra;
        return runner.compute(2, p);
    }
};

const FixtureFile& s2v_io() {
    static const FixtureFile io("model/diffusion/wan_s2v.io.safetensors");
    return io;
}

// F32 weights agree to about 1e-12 (normalised mean squared error); F16 weights (torch runs the
// same rounded values in float32) to about 1e-7, the CPU product rounding activations to F16.
TEST(WanS2VNetwork, OneCallMatchesTorch) {
    struct Case {
        const char* name;
        bool audio, ref;
    };
    const Case cases[] = {
        {"s2v", true, true},            // speech and a reference frame (rotary frame 30, timestep 0)
        {"s2v_no_audio", false, true},  // no speech: the network without injection
        {"s2v_no_ref", true, false},    // no reference: one timestep
    };
    for (const auto& [layout, tolerance] : {std::pair{"single32", 1e-6}, std::pair{"single", 1e-5}}) {
        tavrin::wan::WanRunner& runner = s2v_network(layout);
        ASSERT_TRUE(runner.init_ok());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layout) + " " + c.name);
            const tavrin::Tensor<float> out = S2VCall(s2v_io(), c.audio, c.ref).run(runner);
            const auto want = s2v_io().get(std::string(layout) + "." + c.name + ":out");
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(out.values(), want.values);
            EXPECT_LE(a.nmse, tolerance) << "max abs " << a.max_abs;
        }
    }
    // The reference given as the first entry of the generic list is the same call.
    tavrin::wan::WanRunner& runner = s2v_network("single32");
    S2VCall listed(s2v_io(), true, true);
    listed.ref_in_list = true;
    EXPECT_TRUE(same_bits(listed.run(runner), S2VCall(s2v_io(), true, true).run(runner)));
}

// Segmented over loopback RPC (room for the F32 weights and 256 KiB of buffers; F16 weights would
// widen the convolution kernels in the prelude, 0.7 MB at this width), the audio tokens made in the
// prelude reach the injector after block 0 and the result has the whole graph's bits.
using test::SegmentedExecution;
INSTANTIATE_TEST_SUITE_P(WanS2V, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "speech-to-video single32 with audio and reference",
                             [](ggml_backend_t backend) {
                                 const auto call = std::make_shared<S2VCall>(s2v_io(), true, true);
                                 return test::cut_network(load_s2v("single32", backend), kPrefix,
                                                          [call](auto& runner) { return call->run(runner); });
                             },
                             256 << 10,
                             "using 4 segments",
                             {},
                             "",
                             "",
                             "",
                             0,
                             false}));

// Requests the network cannot serve return an empty result with one error line before any graph is
// built (the rotary table stays); the next call gives the same bits as before.
TEST(WanS2VNetwork, RefusesRequestsAndStaysUsable) {
    tavrin::wan::WanRunner& runner = s2v_network("single32");
    ASSERT_TRUE(runner.init_ok());
    struct Case {
        const char* what;
        std::function<void(S2VCall&)> change;
        const char* fragment;
    };
    const Case cases[] = {
        {"3 T audio rows",
         [](S2VCall& c) {
             c.audio = tavrin::Tensor<float>({kAudioDim, 3 * kFrames, 25});
         },
         "the speech features have 9 rows; 3 latent frames need 12"},
        {"24 layers",
         [](S2VCall& c) {
             c.audio = tavrin::Tensor<float>({kAudioDim, 4 * kFrames, 24});
         },
         "carry 24 layers"},
        {"six dimensions",
         [](S2VCall& c) {
             c.audio = tavrin::Tensor<float>({kAudioDim, 4 * kFrames, 25, 1, 1, 1});
         },
         "6 dimensions"},
        {"a reference of another size",
         [](S2VCall& c) {
             c.ref = tavrin::Tensor<float>({6, 4, 1, 16});
         },
         "the reference latent is 6x4; the video latent is 4x4"},
        {"a reference of 48 channels",
         [](S2VCall& c) {
             c.ref = tavrin::Tensor<float>({4, 4, 1, 48});
         },
         "48 channels; the network takes 16"},
        {"one timestep with a reference", [](S2VCall& c) { c.t = tavrin::Tensor<float>({1}, {500.0f}); },
         "one timestep per latent frame (3), not 1"},
    };
    const S2VCall base(s2v_io(), true, true);
    const tavrin::Tensor<float> before = base.run(runner);
    ASSERT_FALSE(before.empty());
    const std::vector<float> table = runner.rotary_table();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        S2VCall call = base;
        k.change(call);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(call.run(runner).empty());
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.fragment)) << log.dump();
        EXPECT_EQ(runner.rotary_table(), table);
    }
    EXPECT_TRUE(same_bits(base.run(runner), before));
}

// Published-size speech-to-video checkpoints (40 blocks, version 24) whose injectors do not match
// the twelve injection points, or whose layer weights are not 25, are refused when the runner is
// made with the reason (which the engine's load failure repeats), nothing half built.
TEST(WanS2VNetwork, RefusesCheckpointsWhoseSpeechWeightsDoNotFit) {
    auto catalog = [](int injectors, int64_t layer_weights) {
        TensorStorageMap m;
        auto add = [&](const std::string& name, std::vector<int64_t> ne) {
            TensorStorage ts;
            ts.name = kPrefix + "." + name;
            ts.type = GGML_TYPE_F16;
            ts.n_dims = (int)ne.size();
            for (size_t i = 0; i < ne.size(); ++i) {
                ts.ne[i] = ne[i];
            }
            m[ts.name] = ts;
        };
        for (int i = 0; i < 40; ++i) {
            add("blocks." + std::to_string(i) + ".self_attn.q.weight", {5120, 5120});
        }
        for (int i = 0; i < injectors; ++i) {
            add("audio_injector.injector." + std::to_string(i) + ".q.weight", {5120, 5120});
        }
        add("casual_audio_encoder.weights", {1, 1, layer_weights, 1});
        return m;
    };
    struct Case {
        int injectors;
        int64_t layer_weights;
        const char* fragment;
    };
    const Case cases[] = {
        {11, 25, "the checkpoint has 11 audio injectors"},
        {13, 25, "the checkpoint has 13 audio injectors"},
        {12, 24, "weight 'model.diffusion_model.casual_audio_encoder.weights' has 24 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        tavrin_test::LogCapture log;
        tavrin::wan::WanRunner runner(test::cpu_backend(), catalog(c.injectors, c.layer_weights), kPrefix,
                                      VERSION_WAN2_2_S2V);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_EQ(runner.get_desc(), "Wan2.2-S2V-14B");
        EXPECT_NE(runner.init_error().find(c.fragment), std::string::npos) << runner.init_error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.fragment)) << log.dump();
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());
    }
}

}  // namespace
