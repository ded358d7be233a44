// The Hunyuan Video network: the probe on catalogs of names and shapes; the token refiner, the ByT5
// mapper and one denoising call against diffusers' HunyuanVideo15Transformer3DModel on tiny random
// networks (width 256 = 2 heads of 128, 2 double blocks, 2 refiner blocks, F16 and F32 weights)
// written from the manifests of tools/fixtures/make_hunyuan_fixtures.py in the original Hunyuan
// Video 1.5 layout and read through the model loader and the name conversion; the checkpoints and
// requests refused with a message while the runner stays usable.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/hunyuan.h"
#include "model/diffusion/wan.h"

namespace {

using tavrin::hunyuan::HunyuanVideoConfig;
using tavrin::hunyuan::HunyuanVideoRunner;
using test::FixtureFile;
using test::host_tensor;

// The prefix has no trailing dot. The helpers add it when they join a local name, so a name is
// always built the same way for catalogs, weights and blocks.
const std::string kPrefix = "model.diffusion_model";

using test::record;

// A catalog of local names (below the prefix) with their ggml shapes.
TensorStorageMap catalog(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    TensorStorageMap m;
    for (const auto& [local, ne] : entries) {
        // The full name serves as the map key and is also given to the record, so the two cannot
        // drift apart.
        const std::string name = kPrefix + "." + local;
        m[name] = record(name, ne);
    }
    return m;
}

// The names of a 2048-wide checkpoint with 128-wide heads; `extra` is added or replaces.
TensorStorageMap real_catalog(const std::vector<std::pair<std::string, std::vector<int64_t>>>& extra = {}) {
    // The shapes agree with each other: 2048 / 128 = 16 heads, a joint bias of 3 * 2048 = 6144 and
    // a feed-forward of 4 * 2048 = 8192. Only blocks 0 and 53 are listed, which is enough for the
    // probe because it goes by the highest index.
    std::vector<std::pair<std::string, std::vector<int64_t>>> e = {
        {"img_in.proj.weight", {1, 1, 1, 65, 2048}},         {"img_in.proj.bias", {2048}},
        {"txt_in.input_embedder.weight", {3584, 2048}},      {"double_blocks.0.img_attn.norm.key_norm.scale", {128}},
        {"double_blocks.0.img_attn.qkv.bias", {6144}},       {"double_blocks.0.img_mlp.0.weight", {2048, 8192}},
        {"double_blocks.53.img_mlp.2.weight", {8192, 2048}}, {"final_layer.linear.weight", {2048, 32}},
    };
    for (const auto& x : extra) {
        // An entry with a known name replaces the shape in place, and any other is appended. A
        // test therefore states only how its checkpoint differs from the usual one.
        bool replaced = false;
        for (auto& have : e) {
            if (have.first == x.first) {
                have.second = x.second;
                replaced = true;
            }
        }
        if (!replaced) {
            e.push_back(x);
        }
    }
    return catalog(e);
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST(HunyuanVideoProbe, ReadsTheConfigurationFromNamesAndShapes) {
    struct Row {
        const char* what;
        TensorStorageMap names;
        std::function<void(const HunyuanVideoConfig&)> check;
    };
    const Row rows[] = {
        {"the published 1.5 form", real_catalog(),
         [](const HunyuanVideoConfig& p) {
             // ggml lists the extents from the innermost outwards, so the patch weight reads
             // width, height, frames, input channels, output width. The configuration has the
             // patch the other way round, frames first, which cannot be seen here because all
             // three are 1.
             EXPECT_EQ(p.patch_size, (std::array<int32_t, 3>{1, 1, 1}));
             EXPECT_EQ(p.in_channels, 65);
             EXPECT_EQ(p.hidden_size, 2048);
             // The head count is derived and not stored: the key norm is 128 wide, and 2048 / 128
             // = 16.
             EXPECT_EQ(p.num_heads, 16);
             // The highest block index in the catalog is 53, and indexes start at 0.
             EXPECT_EQ(p.depth, 54);
             EXPECT_EQ(p.depth_single_blocks, 0);
             EXPECT_EQ(p.context_in_dim, 3584);
             EXPECT_FLOAT_EQ(p.mlp_ratio, 4.0f);
             EXPECT_EQ(p.out_channels, 32);
             EXPECT_TRUE(p.qkv_bias);
             EXPECT_FALSE(p.guidance_embed || p.use_byt5 || p.use_time_r || p.use_vision || p.use_cond_type_embedding);
         }},
        {"a 4-D patch weight with its bias",
         real_catalog({{"img_in.proj.weight", {2, 2, 1, 65 * 2048}}, {"final_layer.linear.weight", {2048, 128}}}),
         [](const HunyuanVideoConfig& p) {
             // In the 4-D form the two channel extents are folded into one of 65 * 2048 = 133120.
             // The width comes from the bias, 2048, and dividing by it gives back the 65 input
             // channels.
             EXPECT_EQ(p.patch_size, (std::array<int32_t, 3>{1, 2, 2}));
             EXPECT_EQ(p.hidden_size, 2048);
             EXPECT_EQ(p.in_channels, 65);
             EXPECT_EQ(p.out_channels, 32);  // 128 values over a patch of 4
         }},
        {"a 4-D patch weight without bias",
         catalog(
             {{"img_in.proj.weight", {2, 2, 1, 65 * 2048}}, {"double_blocks.0.img_attn.norm.key_norm.scale", {128}}}),
         [](const HunyuanVideoConfig& p) {
             // The patch extents can still be read from a folded weight. The product 133120 alone
             // does not say how to split it, so without the bias both factors come from the
             // defaults.
             EXPECT_EQ(p.patch_size, (std::array<int32_t, 3>{1, 2, 2}));
             EXPECT_EQ(p.hidden_size, 2048);  // the default
             EXPECT_EQ(p.in_channels, 65);    // the default
         }},
        {"presence flags and widths",
         real_catalog({{"guidance_in.in_layer.weight", {256, 2048}},
                       {"byt5_in.fc1.weight", {1472, 2048}},
                       {"time_r_in.in_layer.weight", {256, 2048}},
                       {"cond_type_embedding.weight", {2048, 3}},
                       {"vision_in.proj.0.weight", {1152}},
                       {"vector_in.in_layer.weight", {768, 2048}},
                       {"single_blocks.1.linear1.weight", {2048, 21504}}}),
         [](const HunyuanVideoConfig& p) {
             EXPECT_TRUE(p.guidance_embed && p.use_byt5 && p.use_time_r && p.use_cond_type_embedding);
             EXPECT_TRUE(p.use_vision);
             // The width of the image features is taken from the one extent of this weight.
             // Finding the weight is also what switches the image input on.
             EXPECT_EQ(p.vision_in_dim, 1152);
             EXPECT_EQ(p.vec_in_dim, 768);
             // Only a block with index 1 is present, and that gives a depth of 2.
             EXPECT_EQ(p.depth_single_blocks, 2);
         }},
        {"the highest index counts, not the number of blocks",
         catalog({{"double_blocks.3.img_mlp.0.weight", {4, 16}}, {"double_blocks.12.img_mlp.0.weight", {4, 16}}}),
         [](const HunyuanVideoConfig& p) {
             // Blocks 3 and 12 are the only ones listed, so the depth is 12 + 1 = 13 and not 2.
             // The gaps are not the probe's concern.
             EXPECT_EQ(p.depth, 13);
             EXPECT_FALSE(p.qkv_bias);  // no ".double_blocks.0.img_attn.qkv.bias"
         }},
        {"an index at the bound is ignored",
         real_catalog({{"double_blocks.128.img_mlp.0.weight", {2048, 8192}},
                       {"single_blocks.99999999999999999999.linear1.weight", {4, 4}}}),
         [](const HunyuanVideoConfig& p) {
             // Index 128 would give a depth of 129 but is skipped, so block 53 still decides. The
             // single-block index has twenty digits and exceeds a 64-bit integer, so it must
             // neither overflow into a valid number nor throw.
             EXPECT_EQ(p.depth, 54);
             EXPECT_EQ(p.depth_single_blocks, 0);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // The string starts with text in it so that the check below proves the probe clears it on
        // success. With an empty string, a probe that never touched it would pass too.
        std::string error = "stale";
        r.check(tavrin::hunyuan::probe_hunyuan_video_config(r.names, kPrefix, &error));
        EXPECT_EQ(error, "");
    }
}

TEST(HunyuanVideoProbe, CheckpointsThatDescribeNoNetworkAreRefusedWithTheWeightNamed) {
    struct Row {
        const char* what;
        TensorStorageMap names;
        // The fragment holds the weight's name, its shape and the reason, so the test fixes what
        // the user is told and not merely that the network was refused.
        const char* fragment;
    };
    const Row rows[] = {
        {"a zero-width key norm", real_catalog({{"double_blocks.0.img_attn.norm.key_norm.scale", {0}}}),
         "double_blocks.0.img_attn.norm.key_norm.scale [0] is 0 wide"},
        {"96-wide heads",
         real_catalog(
             {{"img_in.proj.weight", {1, 1, 1, 65, 1536}}, {"double_blocks.0.img_attn.norm.key_norm.scale", {96}}}),
         "key_norm.scale [96] gives heads 96 wide; the rotary table needs heads of 128"},
        {"a width the heads do not divide", real_catalog({{"img_in.proj.weight", {1, 1, 1, 65, 2000}}}),
         "key_norm.scale [128] does not divide the width 2000"},
        {"a diffusers folder", real_catalog({{"x_embedder.proj.weight", {1, 1, 1, 65, 2048}}}),
         "diffusers-layout Hunyuan Video transformers are not converted in this version"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        HunyuanVideoRunner runner(test::cpu_backend(), r.names, kPrefix);
        test::expect_not_built(runner, log, r.fragment);
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());  // nothing half built
        // The inputs suit the catalog, for instance a context 3584 wide. An empty result therefore
        // comes from the network that was not built and not from a malformed request.
        const tavrin::Tensor<float> x({4, 4, 1, 32}), t({1}, {500.0f}), ctx({3584, 3});
        tavrin::hunyuan::HunyuanVideoCall call;
        call.x = &x;
        call.timesteps = &t;
        call.context = &ctx;
        EXPECT_TRUE(runner.compute(1, call).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Networks against diffusers

using LoadedNetwork = test::LoadedNetwork<HunyuanVideoRunner>;

// The network of a manifest, probed, or built from `edit` applied to the probed record.
std::unique_ptr<LoadedNetwork> load(const std::string& net, const std::string& layout,
                                    const std::function<void(HunyuanVideoConfig&)>& edit = nullptr) {
    // An empty maker leaves the construction to load_network, which probes the catalog. Only an
    // edit needs a maker of its own, which runs the same probe and then changes the record.
    test::RunnerMaker<HunyuanVideoRunner> make;
    if (edit) {
        // The edit is captured by reference. That is sound because the maker is handed to
        // load_network within this function, while the parameter is still alive.
        make = [&edit](const TensorStorageMap& catalog, std::shared_ptr<tavrin::StaticResidencyManager> manager) {
            HunyuanVideoConfig p = tavrin::hunyuan::probe_hunyuan_video_config(catalog, kPrefix);
            edit(p);
            return std::make_unique<HunyuanVideoRunner>(test::cpu_backend(), catalog, kPrefix, p, manager);
        };
    }
    return test::load_network<HunyuanVideoRunner>(net + "." + layout, VERSION_HUNYUAN_VIDEO, kPrefix,
                                                  test::cpu_backend(), make);
}

LoadedNetwork& network(const std::string& net, const std::string& layout) {
    // Networks are kept for the whole run, one per network and layout, so tests share the same
    // runner and see what earlier calls left in it. The returned reference stays valid when more
    // are added, since each network sits behind its own pointer.
    static std::map<std::string, std::unique_ptr<LoadedNetwork>> cache;
    auto& slot = cache[net + "." + layout];
    if (!slot) {
        slot = load(net, layout);
        // A network that failed is cached like any other and reported only on its first use. Tests
        // that depend on it check init_ok themselves.
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
    }
    return *slot;
}

// The inputs of one fixture case as the engine hands them to the runner.
struct Call {
    // The call owns its tensors, and params() hands out pointers to them. The object must
    // therefore outlive every DiffusionParams made from it.
    tavrin::Tensor<float> x, t, context, c_concat, byt5, vision, timestep_r;
    HunyuanVideoExtra extra;

    Call(const FixtureFile& io, const std::string& c) {
        auto get = [&](const std::string& name, tavrin::Tensor<float>& out) {
            // An input the fixture does not have stays an empty tensor. That is how a case without
            // ByT5 features, image tokens or a second timestep is expressed.
            if (io.has(c + ":" + name)) {
                out = host_tensor(io.get(c + ":" + name));
            }
        };
        get("x", x);
        get("t", t);
        get("context", context);
        get("c_concat", c_concat);
        get("byt5_hidden_states", byt5);
        get("vision_states", vision);
        get("timestep_r", timestep_r);
    }
    DiffusionParams params() {
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        // An empty optional tensor is passed as null, meaning not given. The latent, the timesteps
        // and the context are always passed as pointers, even if empty, so a test for a missing
        // one has to null the pointer itself.
        p.c_concat = c_concat.empty() ? nullptr : &c_concat;
        extra.byt5_hidden_states = byt5.empty() ? nullptr : &byt5;
        extra.vision_states = vision.empty() ? nullptr : &vision;
        extra.timestep_r = timestep_r.empty() ? nullptr : &timestep_r;
        p.extra = extra;
        return p;
    }
    tavrin::Tensor<float> run(HunyuanVideoRunner& runner) {
        // The record is built anew for each run, so a tensor replaced between two runs is picked
        // up.
        DiffusionParams p = params();
        return runner.compute(2, p);
    }
};

TEST(HunyuanVideoNetwork, OneCallMatchesDiffusers) {
    // F32: the bound of the Flux blocks' float32 tests (their attention is not exact to summation
    // order). F16 weights: ggml also rounds the activations of each product to F16; the reference
    // uses the same F16-rounded weights.
    struct Row {
        const char* net;
        const char* layout;
        const char* c;
        double tolerance;
    };
    const Row rows[] = {
        {"hunyuan_video", "single32", "t2v", 3e-7},  {"hunyuan_video", "single32", "i2v_r", 3e-7},
        {"hunyuan_video", "single32", "odd", 3e-7},  {"hunyuan_video", "single32", "no_byt5", 3e-7},
        {"hunyuan_video", "single", "t2v", 1e-5},    {"hunyuan_video", "single", "i2v_r", 1e-5},
        {"hunyuan_video", "single", "odd", 1e-5},    {"hunyuan_video", "single", "no_byt5", 1e-5},
        {"hunyuan_video_p1", "single", "t2v", 1e-5}, {"hunyuan_video_p1", "single", "i2v", 1e-5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.net) + " " + r.layout + " " + r.c);
        // The inputs of a case are stored once per network and shared by its layouts. The expected
        // outputs are stored per layout, because rounding the weights to F16 changes the result.
        const FixtureFile io("model/diffusion/" + std::string(r.net) + ".io.safetensors");
        LoadedNetwork& n = network(r.net, r.layout);
        ASSERT_TRUE(n.runner->init_ok()) << n.runner->init_error();
        Call call(io, r.c);
        const tavrin::Tensor<float> out = call.run(*n.runner);
        const auto& want = io.get(std::string(r.layout) + "." + r.c + ":out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, r.tolerance) << "max abs " << a.max_abs;
        // One rotary row per token: the text side (vision, ByT5, text), then the patch grid.
        const auto& s = call.x.shape();
        const int64_t pt = n.runner->config.patch_size[0], ph = n.runner->config.patch_size[1],
                      pw = n.runner->config.patch_size[2];
        // Each axis is divided by its patch extent and rounded up: a width of 5 with patches of 2
        // gives (5 + 1) / 2 = 3 columns. The latent's shape starts with the width and the patch
        // with the frames, so the indexes run against each other.
        const int64_t image = ((s[2] + pt - 1) / pt) * ((s[1] + ph - 1) / ph) * ((s[0] + pw - 1) / pw);
        // The second extent is the number of tokens, the first their width. Inputs that are not
        // given add nothing.
        const int64_t text = call.context.shape()[1] + (call.byt5.empty() ? 0 : call.byt5.shape()[1]) +
                             (call.vision.empty() ? 0 : call.vision.shape()[1]);
        // Fatal, because the checks below index the table by the number of text tokens and read
        // its last row.
        ASSERT_EQ((int64_t)n.runner->positions().size(), text + image);
        for (int64_t i = 0; i < text; ++i) {
            EXPECT_EQ(n.runner->positions()[(size_t)i], (std::vector<float>{0, 0, 0}));
        }
        // The first patch sits at the origin too, so its row looks like that of a text token. The
        // count above and the last row below are what show that the grid begins here.
        EXPECT_EQ(n.runner->positions()[(size_t)text], (std::vector<float>{0, 0, 0}));
        EXPECT_EQ(n.runner->positions().back(),
                  (std::vector<float>{(float)((s[2] + pt - 1) / pt - 1), (float)((s[1] + ph - 1) / ph - 1),
                                      (float)((s[0] + pw - 1) / pw - 1)}));
    }
}

TEST(HunyuanVideoNetwork, WithoutImageInputTheTwoTimeEmbeddingsAreHalved) {
    const FixtureFile io("model/diffusion/hunyuan_video.io.safetensors");
    // The same weights without "vision_in": the second timestep's sum is halved.
    auto n = load("hunyuan_video", "single32", [](HunyuanVideoConfig& p) {
        // The edited network comes from load and not from the shared cache, so the other tests
        // keep one that has image input. Both fields are changed so that the flag and the width
        // stay in step.
        p.vision_in_dim = 0;
        p.use_vision = false;
    });
    ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    Call call(io, "halved");
    const tavrin::Tensor<float> out = call.run(*n->runner);
    EXPECT_LT(test::agreement(out.values(), io.get("single32.halved:out").values).nmse, 3e-7);
    // With image input the same call is not halved: diffusers' plain sum is far from it.
    Call plain(io, "halved");
    const tavrin::Tensor<float> unhalved = plain.run(*network("hunyuan_video", "single32").runner);
    // This is a lower bound: the unhalved result must be clearly wrong. The limit is more than 300
    // times the tolerance above, so the first check could not have passed without the halving.
    EXPECT_GT(test::agreement(unhalved.values(), io.get("single32.halved:out").values).nmse, 1e-4);
}

TEST(HunyuanVideoRunner, AFileThatDoesNotFillTheNetworkIsRefusedWithTheWeightNamed) {
    tavrin_test::LogCapture log;
    // The file's weight takes a context 32 wide. Asking for 31 makes that one weight disagree
    // while the rest still fits.
    auto n = load("hunyuan_video", "single32", [](HunyuanVideoConfig& p) { p.context_in_dim = 31; });
    EXPECT_FALSE(n->runner->init_ok());
    // The message gives the shape in the file first and the shape the network wants second.
    EXPECT_NE(n->runner->init_error().find("[32, 256] does not fit the network's [31, 256]"), std::string::npos)
        << n->runner->init_error();
    std::map<std::string, ggml_tensor*> params;
    n->runner->get_param_tensors(params, kPrefix);
    // A refused network lists no parameters at all, so a loader that walks them has nothing to
    // fill.
    EXPECT_TRUE(params.empty());
}

// Runs one block over the weights of a loaded network.
class BlockRunner : public GGMLRunner {
public:
    // The block stays with the caller and has to outlive this runner, because its weights are
    // created in the runner's context. The weights come from the loaded network's catalog under
    // the given prefix, so a part of a network can be run without the whole.
    BlockRunner(GGMLBlock& block, LoadedNetwork& n, const std::string& prefix)
        : GGMLRunner(test::cpu_backend(), n.weights.manager) {
        ok = block.init(get_params_ctx(), n.weights.catalog(), prefix);
        // Values are filled in only when every weight was found to fit. Callers check ok before
        // they run anything, as a block that failed has no usable weights.
        if (ok) {
            n.weights.fill(block, prefix, test::cpu_backend());
        }
    }
    std::string get_desc() override { return "hunyuan_block"; }

    std::vector<float> run(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
        // The graph is built inside the callback, and the context made there is gone when it
        // returns. Whatever the build function needs from the context has to be used right there.
        auto out = compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                GGMLRunnerContext c = get_context(gf);
                ggml_build_forward_expand(gf, build(&c));
                return gf;
            },
            2, true);
        EXPECT_TRUE(out.has_value());
        // On failure the result is an empty vector, so the caller gets a failed expectation here
        // and does not read from an empty optional.
        return out ? out->values() : std::vector<float>{};
    }
    // Inputs belong to the graph that is being built, which is why the tests call this inside the
    // build function and not beforehand.
    ggml_tensor* input(const tavrin::Tensor<float>& t) { return make_input_tensor(t); }

    bool ok = false;
};

TEST(HunyuanVideoTextSide, RefinerAndByT5MapperMatchDiffusers) {
    const FixtureFile io("model/diffusion/hunyuan_video.io.safetensors");
    const tavrin::Tensor<float> context = host_tensor(io.get("t2v:context"));
    const tavrin::Tensor<float> t = host_tensor(io.get("t2v:t"));
    const tavrin::Tensor<float> byt5 = host_tensor(io.get("t2v:byt5_hidden_states"));
    const std::pair<const char*, double> layouts[] = {{"single32", 1e-9}, {"single", 1e-5}};
    for (const auto& [layout, tolerance] : layouts) {
        SCOPED_TRACE(layout);
        LoadedNetwork& n = network("hunyuan_video", layout);
        // The context is 32 wide and the refiner works at 2 heads * 128 = 256, the width of the
        // network it is taken from. The numbers must match the fixture's weights, or init fails.
        tavrin::hunyuan::TokenRefiner refiner(32, 2, 128, tavrin::hunyuan::kRefinerDepth, 4, true);
        BlockRunner r(refiner, n, kPrefix + ".txt_in");
        ASSERT_TRUE(r.ok);
        const std::vector<float> got =
            r.run([&](GGMLRunnerContext* c) { return refiner.forward(c, r.input(context), r.input(t), nullptr); });
        EXPECT_LT(test::agreement(got, io.get(std::string(layout) + ".refiner:out").values).nmse, tolerance);

        // The mapper brings the ByT5 features to the same width of 256, so that they can be joined
        // with the refined text. The block is declared before its runner and so is destroyed after
        // it.
        tavrin::hunyuan::ByT5Mapper mapper(tavrin::hunyuan::kByT5Width, 256);
        BlockRunner m(mapper, n, kPrefix + ".byt5_in");
        ASSERT_TRUE(m.ok);
        const std::vector<float> mapped = m.run([&](GGMLRunnerContext* c) { return mapper.forward(c, m.input(byt5)); });
        EXPECT_LT(test::agreement(mapped, io.get(std::string(layout) + ".byt5:out").values).nmse, tolerance);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(HunyuanVideoRunner, RequestsItCannotServeGetOneErrorAndTheNextCallWorks) {
    const FixtureFile io("model/diffusion/hunyuan_video.io.safetensors");
    LoadedNetwork& n = network("hunyuan_video", "single32");
    ASSERT_TRUE(n.runner->init_ok());
    Call good(io, "i2v_r");
    // The good request runs first, which gives a result to repeat and leaves a rotary table
    // behind. Both serve as the baseline for every row.
    const tavrin::Tensor<float> before = good.run(*n.runner);
    ASSERT_FALSE(before.empty());
    // This is a copy and not a reference, otherwise it would follow the runner's table and the
    // comparison below could not fail.
    const std::vector<float> table = n.runner->rotary_table();
    struct Row {
        const char* what;
        // The edit gets both objects because the faults lie in two places: wrong tensors belong to
        // the call, while null pointers and a foreign record exist only in the finished
        // parameters.
        std::function<void(Call&, DiffusionParams&)> edit;
        const char* fragment;
    };
    const Row rows[] = {
        {"a batch of 2",
         [](Call& c, DiffusionParams&) {
             c.x = tavrin::Tensor<float>({4, 4, 2, 8, 2});
         },
         "a batch of 2"},
        {"two latents folded into the channels",
         [](Call& c, DiffusionParams&) {
             // 16 channels is exactly two latents of 8. The count has to match the network's and
             // not merely be a multiple of it.
             c.x = tavrin::Tensor<float>({4, 4, 2, 16});
         },
         "does not have the network's 8 channels"},
        {"too many concat channels",
         [](Call& c, DiffusionParams&) {
             // The latent brings 8 channels, and 10 more make 18, one beyond the 17 the patch
             // embedding takes.
             c.c_concat = tavrin::Tensor<float>({4, 4, 2, 10});
         },
         "within 17 input channels"},
        {"no latent", [](Call&, DiffusionParams& p) { p.x = nullptr; }, "no latent"},
        {"no timesteps", [](Call&, DiffusionParams& p) { p.timesteps = nullptr; }, "no timesteps"},
        {"no context", [](Call&, DiffusionParams& p) { p.context = nullptr; }, "a text context is required"},
        {"another family's record", [](Call&, DiffusionParams& p) { p.extra = WanExtra{}; }, "another family's record"},
        {"ByT5 features 1471 wide",
         [](Call& c, DiffusionParams&) {
             c.byt5 = tavrin::Tensor<float>({1471, 2});
         },
         "width 1472"},
        {"vision tokens 23 wide",
         [](Call& c, DiffusionParams&) {
             c.vision = tavrin::Tensor<float>({23, 4});
         },
         "width 24"},
        {"a NaN second timestep", [](Call& c, DiffusionParams&) { c.timestep_r = tavrin::Tensor<float>({1}, {NAN}); },
         "one finite second timestep"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Call bad(io, "i2v_r");
        DiffusionParams unused;
        // The edit is applied twice. The first time changes the tensors before params() looks at
        // which are empty, and its changes to the parameters are thrown away. The second time
        // changes the real parameters, and assigning the tensors again leaves the pointers to them
        // valid.
        r.edit(bad, unused);
        DiffusionParams p = bad.params();
        r.edit(bad, p);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, p).empty());
        // Exactly one error is expected: a refusal must not be silent, and it must not be followed
        // by further messages from later stages.
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        EXPECT_EQ(n.runner->rotary_table(), table);  // no graph was built
        const tavrin::Tensor<float> again = good.run(*n.runner);
        // The values are compared exactly, without a tolerance. A refused request may leave no
        // trace in the runner, and the same call has to repeat bit for bit.
        EXPECT_EQ(again.values(), before.values());
    }
}

TEST(HunyuanVideoRunner, PatchGridsThatDisagreeWithThePatchEmbeddingAreRefused) {
    // The rotary grid has (n + p/2) / p cells per axis, the patch embedding ceil(n / p) tokens.
    struct Row {
        // The patch is given as frames, height, width, but the size beside it as width, height,
        // frames.
        std::array<int32_t, 3> patch;
        int64_t W, H, T;
        bool served;
    };
    // With an extent of 2, p / 2 equals p - 1, so both formulas round up alike: 7 gives 4 and 5
    // gives 3. The last row fails on the frames: (4 + 1) / 3 = 1 cell against 2 tokens.
    const Row rows[] = {
        {{1, 2, 2}, 7, 5, 3, true},   // extents of 2 agree for every size
        {{1, 3, 3}, 6, 9, 2, true},   // whole patches
        {{1, 3, 3}, 7, 6, 2, false},  // 7 columns: (7 + 1) / 3 = 2 cells against 3 tokens
        {{3, 1, 1}, 4, 4, 4, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.patch[0]) + "x" + std::to_string(r.patch[2]) + " on " + std::to_string(r.W));
        // The configuration is written by hand and the catalog is empty, so no weights are read.
        // That is enough because only the input check is called and no graph is run. The width of
        // 256 still has to be 2 heads of 128.
        HunyuanVideoConfig p;
        p.patch_size = r.patch;
        p.depth = 1;
        p.hidden_size = 256;
        p.num_heads = 2;
        p.context_in_dim = 32;
        p.in_channels = 17;
        p.out_channels = 8;
        tavrin_test::LogCapture log;
        HunyuanVideoRunner runner(test::cpu_backend(), TensorStorageMap{}, kPrefix, p);
        ASSERT_TRUE(runner.init_ok()) << runner.init_error();
        const tavrin::Tensor<float> x({r.W, r.H, r.T, 8}), t({1}, {500.0f}), ctx({32, 3});
        tavrin::hunyuan::HunyuanVideoCall call;
        call.x = &x;
        call.timesteps = &t;
        call.context = &ctx;
        const std::string e = runner.check_inputs(call);
        // The check returns its complaint as text, and empty means served. Comparing with the
        // expected flag catches both a size wrongly refused and one wrongly let through.
        EXPECT_EQ(e.empty(), r.served) << e;
        if (!r.served) {
            EXPECT_NE(e.find("is not made of whole"), std::string::npos) << e;
        }
    }
}

}  // namespace
