// The Wan network: the probe and the model-type table on catalogs of names; one denoising call
// against diffusers' WanTransformer3DModel (text-to-video, an odd latent, per-frame timesteps,
// image-to-video, first-last-frame) and WanVACETransformer3DModel on tiny random networks (width
// 256 = 2 heads of 128, 2 blocks (+2 VACE), F16 and F32 weights) written from the manifests of
// tools/fixtures/make_wan_fixtures.py in the original Wan layout and read through the model loader,
// entered through the WanConfig record; the checkpoints and requests refused with a message while
// the runner stays usable; segmented execution over loopback RPC.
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
#include "model/diffusion/flux.h"
#include "model/diffusion/wan.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// The catalogs, the loader and the runners all use this prefix, so a tensor counts as part of the
// main network only when its name lies under it.
const std::string kPrefix = "model.diffusion_model";

// Describes a tensor without giving it any data. The probe tests keep the default 4 x 4 shape for
// every name, so expected widths such as 5120 cannot come from the shapes in the catalog.
TensorStorage record(const std::string& name, std::vector<int64_t> ne = {4, 4}) {
    TensorStorage ts;
    ts.name = name;
    ts.type = GGML_TYPE_F32;
    ts.n_dims = (int)ne.size();
    // The shape is copied in ggml order, innermost dimension first, and must not have more entries
    // than ts.ne can hold.
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// A catalog of blocks 0 .. layers - 1 (and VACE blocks) plus the given extra names, all under the
// main prefix unless a name starts with "model.".
TensorStorageMap catalog(int layers, int vace, const std::vector<std::string>& extra = {}) {
    TensorStorageMap m;
    // rfind with position 0 can match only at the start, so it acts as a "starts with" test.
    // "blocks.1024.ffn.0.weight" gets the main prefix, while
    // "model.high_noise_diffusion_model.blocks.39.self_attn.q.weight" stays as it is and lands
    // outside it.
    auto add = [&](const std::string& local) {
        const std::string name = local.rfind("model.", 0) == 0 ? local : kPrefix + "." + local;
        m[name] = record(name);
    };
    // This name is present even for 0 layers, so the "no blocks" case tests a catalog that has
    // entries but no block, not an empty map.
    add("patch_embedding.weight");
    // One tensor per block is enough, because the probe counts blocks by the index in the name: 30
    // layers give the indices 0 to 29.
    for (int i = 0; i < layers; ++i) {
        add("blocks." + std::to_string(i) + ".self_attn.q.weight");
    }
    for (int i = 0; i < vace; ++i) {
        add("vace_blocks." + std::to_string(i) + ".after_proj.weight");
    }
    // The extras go through the same prefix rule, and a name that is already present would replace
    // its record instead of adding a second one.
    for (const std::string& name : extra) {
        add(name);
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Probe and model-type table

TEST(WanProbe, ModelTypeTable) {
    // The expectations belong to two stages. The probe yields layers, vace, form and flf from the
    // names alone; the table then yields desc, video and the widths from that result and the
    // version. This is why form and video can differ, as in the FLF row with "i2v" and flf2v.
    struct Row {
        const char* what;
        int layers, vace;
        std::vector<std::string> extra;
        TavrinVersion version;
        const char* desc;
        VideoForm video;  // the form the table names
        const char* form;
        int64_t in_dim, dim, heads, out_dim, flf;
    };
    const std::vector<std::string> img = {"img_emb.proj.1.weight"};
    // The first-last-frame list is the image list plus the position embedding. That one extra name
    // moves the expected token number from 0 to 514 and the model from I2V to FLF2V.
    const std::vector<std::string> flf = {"img_emb.proj.1.weight", "img_emb.emb_pos"};
    const std::vector<std::string> audio = {"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"};
    // Neither block count nor version decides alone. With 40 blocks and no extra names,
    // VERSION_WAN2 gives T2V with 16 input channels and VERSION_WAN2_2_I2V gives I2V with 36, yet
    // with 30 blocks that same I2V version still ends at the 1.3B T2V row.
    const Row rows[] = {
        {"14B S2V by version", 40, 0, audio, VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", VideoForm::s2v, "s2v", 16, 5120, 40,
         16, 0},
        {"14B I2V", 40, 0, img, VERSION_WAN2, "Wan2.1-I2V-14B", VideoForm::i2v, "i2v", 36, 5120, 40, 16, 0},
        {"14B FLF", 40, 0, flf, VERSION_WAN2, "Wan2.1-FLF2V-14B", VideoForm::flf2v, "i2v", 36, 5120, 40, 16, 514},
        // S2V weights under another version take the image row.
        {"S2V weights as Wan 2.x", 40, 0, audio, VERSION_WAN2, "Wan2.1-I2V-14B", VideoForm::i2v, "s2v", 36, 5120, 40,
         16, 0},
        {"Wan 2.2 I2V",
         40,
         0,
         {},
         VERSION_WAN2_2_I2V,
         "Wan2.2-I2V-14B",
         VideoForm::i2v_no_clip,
         "t2v",
         36,
         5120,
         40,
         16,
         0},
        {"14B VACE", 40, 8, {}, VERSION_WAN2, "Wan2.x-VACE-14B", VideoForm::vace, "t2v", 16, 5120, 40, 16, 0},
        {"14B T2V", 40, 0, {}, VERSION_WAN2, "Wan2.x-T2V-14B", VideoForm::t2v, "t2v", 16, 5120, 40, 16, 0},
        {"TI2V by version",
         30,
         0,
         {},
         VERSION_WAN2_2_TI2V,
         "Wan2.2-TI2V-5B",
         VideoForm::ti2v,
         "t2v",
         48,
         3072,
         24,
         48,
         0},
        {"1.3B VACE", 30, 15, {}, VERSION_WAN2, "Wan2.1-VACE-1.3B", VideoForm::vace, "t2v", 16, 1536, 12, 16, 0},
        {"1.3B I2V", 30, 0, img, VERSION_WAN2, "Wan2.1-I2V-1.3B", VideoForm::i2v, "i2v", 36, 1536, 12, 16, 0},
        {"1.3B T2V", 30, 0, {}, VERSION_WAN2, "Wan2.1-T2V-1.3B", VideoForm::t2v, "t2v", 16, 1536, 12, 16, 0},
        {"1.3B T2V as Wan 2.2 I2V",
         30,
         0,
         {},
         VERSION_WAN2_2_I2V,
         "Wan2.1-T2V-1.3B",
         VideoForm::t2v,
         "t2v",
         16,
         1536,
         12,
         16,
         0},
        // The high-noise model's weights are not the main model's.
        {"names outside the prefix",
         30,
         0,
         {"model.high_noise_diffusion_model.blocks.39.self_attn.q.weight",
          "model.high_noise_diffusion_model.img_emb.proj.1.weight"},
         VERSION_WAN2,
         "Wan2.1-T2V-1.3B",
         VideoForm::t2v,
         "t2v",
         16,
         1536,
         12,
         16,
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The capture must exist before the probe runs, because the probe writes the summary
        // checked below. A new one for each row keeps an earlier row's summary from satisfying the
        // check.
        tavrin_test::LogCapture log;
        // Starting from a non-empty text shows that a successful probe clears the message; with an
        // empty start, a probe that never touched it would pass too.
        std::string error = "stale";
        tavrin::wan::WanConfig p = tavrin::wan::probe_wan_config(catalog(r.layers, r.vace, r.extra), kPrefix, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(p.num_layers, r.layers);  // VACE blocks are not main blocks
        EXPECT_EQ(p.vace_layers, r.vace);
        EXPECT_EQ(p.model_type, r.form);
        EXPECT_EQ(p.flf_pos_embed_token_number, r.flf);
        // Only the audio names produce injection layers. This follows the probed form and not the
        // version, so the S2V weights loaded as plain Wan 2.x still report 12.
        EXPECT_EQ(p.audio_inject_layers.size(), std::string(r.form) == "s2v" ? 12u : 0u);
        // The summary shows the defaults: the table sets the widths afterwards.
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "dim = 2048, ffn_dim = 8192, num_heads = 16")) << log.dump();
        // The table changes p in place and returns the description, so every check of a width or
        // of the video form has to come after this call.
        EXPECT_EQ(tavrin::wan::apply_wan_model_type(p, r.version, &error), r.desc);
        EXPECT_EQ(error, "");
        EXPECT_EQ(p.form, r.video);
        EXPECT_EQ(p.in_dim, r.in_dim);
        EXPECT_EQ(p.dim, r.dim);
        EXPECT_EQ(p.num_heads, r.heads);
        EXPECT_EQ(p.out_dim, r.out_dim);
        // The head width is the same for every size in the table: 5120 / 40, 3072 / 24 and 1536 /
        // 12 all give 128.
        EXPECT_EQ(p.dim / p.num_heads, 128);
        // The check returns its complaint as text, and an empty string means that the
        // configuration is accepted.
        EXPECT_EQ(tavrin::wan::check_wan_config(p), "");
    }
}

// A refusal has to be visible in every way a caller might look: the init state, the message, the
// error log, the parameter list and the result of a call. The constructor itself must return
// normally so that these can be asked.
TEST(WanProbe, CheckpointsThatDescribeNoNetworkAreRefused) {
    struct Row {
        const char* what;
        TensorStorageMap names;
        const char* fragment;
    };
    // Apart from the first two rows, each catalog has a valid count of 30 main blocks and one
    // thing wrong with it. The 20-digit index does not fit in 64 bits, so it must be refused by
    // name and not wrapped to a small number. Seven VACE blocks fail because 30 / 7 leaves a
    // remainder of 2.
    const Row rows[] = {
        {"31 blocks", catalog(31, 0), "invalid num_layers(31) of wan"},
        {"no blocks", catalog(0, 0), "invalid num_layers(0) of wan"},
        {"an index at the bound", catalog(30, 0, {"blocks.1024.ffn.0.weight"}), "blocks.1024.ffn.0.weight"},
        {"a huge index", catalog(30, 0, {"vace_blocks.99999999999999999999.after_proj.weight"}),
         "vace_blocks.99999999999999999999.after_proj.weight"},
        {"a diffusers folder", catalog(30, 0, {"condition_embedder.time_proj.weight"}),
         "diffusers-layout Wan transformers are not converted in this version"},
        {"more VACE than main blocks", catalog(30, 31), "31 VACE blocks for 30 main blocks"},
        {"VACE blocks that do not divide the main blocks", catalog(30, 7),
         "7 VACE blocks do not divide 30 main blocks"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // The S2V version names its model without help from the block count in the table test, but
        // here it must not carry a bad catalog past the checks.
        tavrin::wan::WanRunner runner(test::cpu_backend(), r.names, kPrefix, VERSION_WAN2_2_S2V);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());  // nothing half built
        // These inputs have the form a 16-channel network with text width 4096 expects, so the
        // empty result comes from the failed construction and not from a malformed request.
        const tavrin::Tensor<float> x({4, 4, 1, 16}), t({1}, {500.0f}), ctx({4096, 3});
        EXPECT_TRUE(runner.compute(1, x, t, ctx, {}, {}, {}, {}, 1.0f, {}, {}).empty());
    }
}

// The step is the integer quotient of main blocks by VACE blocks, and VACE block i feeds main
// block i * step. For 40 and 8 the step is 5, so VACE block 7 belongs to main block 35. For 30 and
// 7 the step is 4, and without a stop at the VACE count main block 28 would ask for a VACE block 7
// that does not exist. For 30 and 31 the quotient is 0, a step that would never advance.
TEST(WanProbe, VaceHintsFollowEveryStepthBlockAndNeverNameAMissingBlock) {
    // The key of the map is the main block that receives a hint, and the value is the VACE block
    // that produces it.
    struct Row {
        int layers, vace;
        std::map<int32_t, int32_t> want;
    };
    const Row rows[] = {
        {30,
         15,
         {{0, 0},
          {2, 1},
          {4, 2},
          {6, 3},
          {8, 4},
          {10, 5},
          {12, 6},
          {14, 7},
          {16, 8},
          {18, 9},
          {20, 10},
          {22, 11},
          {24, 12},
          {26, 13},
          {28, 14}}},
        {40, 8, {{0, 0}, {5, 1}, {10, 2}, {15, 3}, {20, 4}, {25, 5}, {30, 6}, {35, 7}}},
        // 7 does not divide 30 (refused at load): step 4, and the count stops at the seventh block.
        {30, 7, {{0, 0}, {4, 1}, {8, 2}, {12, 3}, {16, 4}, {20, 5}, {24, 6}}},
        {2, 2, {{0, 0}, {1, 1}}},
        {30, 0, {}},
        {30, 31, {}},  // refused at load; the mapping is empty rather than endless
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.vace) + " on " + std::to_string(r.layers));
        EXPECT_EQ(tavrin::wan::wan_vace_mapping(r.layers, r.vace), r.want);
    }
}

// ---------------------------------------------------------------------------------------------
// Networks against diffusers

tavrin::wan::WanConfig tiny_params(const std::string& net) {
    // These values must agree with the weights in the fixture manifests. 256 / 2 keeps the head
    // width at the 128 that the table test requires of the full-size models.
    tavrin::wan::WanConfig p;
    p.dim = 256;
    p.num_heads = 2;
    p.ffn_dim = 128;
    p.text_dim = 32;
    p.num_layers = 2;
    p.in_dim = 16;
    p.out_dim = 16;
    // The 36 input channels are the 16 of the latent plus the 20 of the concat latent, which is
    // the number the refusal test below expects in its message.
    if (net == "wan_i2v" || net == "wan_flf") {
        p.model_type = "i2v";
        p.in_dim = 36;
        // With 6 the network takes exactly 6 image tokens, so a request with 7 is refused. With 0
        // there is no such fixed count.
        p.flf_pos_embed_token_number = net == "wan_flf" ? 6 : 0;
    }
    // Two VACE blocks on two main blocks give a step of 1, so each main block receives its own
    // hint.
    if (net == "wan_vace") {
        p.vace_layers = 2;
        p.vace_in_dim = 32;
    }
    return p;
}

// Members are destroyed in reverse order, so the runner goes first, then the weights it was built
// with, and the folder with the files last. Moving runner above the others would reverse that.
struct LoadedWan {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::wan::WanRunner> runner;
};

std::unique_ptr<LoadedWan> load(const std::string& net, const std::string& layout, ggml_backend_t backend,
                                const tavrin::wan::WanConfig& params) {
    // The bundle lives on the heap, so passing the pointer on to the cache or to a test does not
    // move the members.
    auto n = std::make_unique<LoadedWan>();
    auto files = test::write_network(n->dir, net, layout);
    // The fatal ASSERT macros work only in functions that return void, so a failure here is
    // recorded and loading goes on.
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    // The conversion has to come before the runner is built, because the runner is given the
    // catalog as it stands after it.
    n->weights.convert(VERSION_WAN2);
    n->runner =
        std::make_unique<tavrin::wan::WanRunner>(backend, n->weights.catalog(), kPrefix, params, n->weights.manager);
    // A refused configuration leaves no parameters to fill. The bundle is returned all the same,
    // and callers must check init_ok() themselves.
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, backend);
    }
    return n;
}

LoadedWan& network(const std::string& net, const std::string& layout) {
    // Writing and loading a network is the slow part, so each pair of network and layout is loaded
    // once per process and then shared by the tests. A test must therefore leave the runner fit
    // for use by the next one.
    static std::map<std::string, std::unique_ptr<LoadedWan>> cache;
    // A new key creates a null pointer, which marks the network as not loaded yet. References into
    // the cache stay valid when others are added, since a std::map does not move its elements.
    auto& slot = cache[net + "." + layout];
    if (!slot) {
        slot = load(net, layout, test::cpu_backend(), tiny_params(net));
        // This is checked only on the first load. A runner that failed stays in the cache and is
        // handed out again, which is why OneCallMatchesDiffusers asserts init_ok() itself.
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
    }
    return *slot;
}

// The inputs of one fixture case as the engine hands them to the runner.
struct Call {
    // The call owns its tensors, and the request built by params() only points at them.
    tavrin::Tensor<float> x, t, context, c_concat, clip_fea, vace_context;
    float vace_strength = 1.0f;

    Call(const FixtureFile& io, const std::string& c) {
        // Input keys have the form "plain:x". A name missing from the fixture leaves its tensor
        // empty, which params() later turns into a null pointer for the optional inputs.
        auto get = [&](const std::string& name, tavrin::Tensor<float>& out) {
            if (io.has(c + ":" + name)) {
                out = host_tensor(io.get(c + ":" + name));
            }
        };
        get("x", x);
        get("t", t);
        get("context", context);
        get("c_concat", c_concat);
        get("clip_fea", clip_fea);
        get("vace_context", vace_context);
        if (io.has(c + ":vace_strength")) {
            vace_strength = io.get(c + ":vace_strength").values.at(0);
        }
    }

    // The result holds pointers to members of this object, so the Call must outlive every use of
    // it. The record is passed in by the caller so that a test can change it afterwards.
    DiffusionParams params(WanExtra& extra) const {
        extra.vace_context = vace_context.empty() ? nullptr : &vace_context;
        extra.vace_strength = vace_strength;
        DiffusionParams p;
        // The latent, timesteps and text are passed even when they are empty; only the optional
        // inputs below become null when absent.
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.y = clip_fea.empty() ? nullptr : &clip_fea;
        p.c_concat = c_concat.empty() ? nullptr : &c_concat;
        p.extra = extra;
        return p;
    }

    tavrin::Tensor<float> run(tavrin::wan::WanRunner& runner) const {
        WanExtra extra;
        return runner.compute(2, params(extra));
    }
};

test::Agreement against(const tavrin::Tensor<float>& out, const test::FixtureTensor& want) {
    // A wrong shape is recorded without stopping, so the agreement is still computed and reported.
    EXPECT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    return test::agreement(out.values(), want.values);
}

TEST(WanNetwork, OneCallMatchesDiffusers) {
    struct Case {
        const char* net;
        const char* name;
    };
    const Case cases[] = {
        {"wan_t2v", "plain"},   // one timestep
        {"wan_t2v", "odd"},     // a 7 x 5 latent padded to 8 x 6 and cropped back
        {"wan_t2v", "frames"},  // one timestep per latent frame (Wan 2.2 TI2V)
        {"wan_i2v", "image"},   // concat latent, 5 CLIP tokens before 512 text tokens
        {"wan_flf", "image"},   // the same with the first-last-frame positions
        {"wan_vace", "vace"},   // 2 VACE blocks, hints scaled by 0.7
    };
    // F32 weights: the products, GELU tables and attention in F32; F16 weights: F16 products.
    const std::pair<const char*, double> layouts[] = {{"single32", 1e-6}, {"single", 1e-5}};
    for (const Case& k : cases) {
        // Both layouts read the same inputs from one file, because input keys carry no layout.
        // Only the expected outputs do, as in "single32.plain:out" and "single.plain:out".
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        for (const auto& [layout, tolerance] : layouts) {
            SCOPED_TRACE(std::string(k.net) + " " + layout + " " + k.name);
            LoadedWan& n = network(k.net, layout);
            ASSERT_TRUE(n.runner->init_ok());
            const tavrin::Tensor<float> out = Call(io, k.name).run(*n.runner);
            // The runner reports a refusal by returning an empty tensor, so this stops the test
            // before an empty output is compared.
            ASSERT_FALSE(out.empty());
            const test::Agreement a = against(out, io.get(std::string(layout) + "." + k.name + ":out"));
            EXPECT_LT(a.nmse, tolerance) << "max abs " << a.max_abs;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refused requests

TEST(WanNetwork, RequestsTheNetworkCannotServeAreRefusedAndTheNextCallWorks) {
    struct Case {
        const char* what;
        const char* net;
        const char* base;  // the fixture case the request starts from
        std::function<void(Call&, DiffusionParams&, WanExtra&)> change;
        const char* fragment;
    };
    // The lambdas below capture these by reference and store their addresses in the request, so
    // they have to live as long as the whole loop.
    const FluxExtra other;
    // Each tensor breaks one rule of the "frames" case. The first has a fifth dimension of 2, the
    // second has 32 channels where 16 are taken, and two timesteps are neither one for the whole
    // video nor one for each of the 3 frames.
    const tavrin::Tensor<float> batch2({6, 4, 3, 16, 2}), wide({6, 4, 3, 32}), two_t({2}, {100.0f, 200.0f});
    const tavrin::Tensor<float> nan_t({1}, {NAN}), flf7({1280, 7}), no_concat;
    // Each change spoils one part of a request that is otherwise valid and leaves the Call itself
    // alone, because the same Call is run again afterwards.
    const Case cases[] = {
        {"no latent", "wan_t2v", "frames", [](Call&, DiffusionParams& p, WanExtra&) { p.x = nullptr; }, "no latent"},
        {"no timesteps", "wan_t2v", "frames", [](Call&, DiffusionParams& p, WanExtra&) { p.timesteps = nullptr; },
         "no timesteps"},
        {"another family's record", "wan_t2v", "frames", [&](Call&, DiffusionParams& p, WanExtra&) { p.extra = other; },
         "another family's record"},
        {"a batch of two", "wan_t2v", "frames", [&](Call&, DiffusionParams& p, WanExtra&) { p.x = &batch2; },
         "a batch of 2"},
        {"two latents folded into the channels", "wan_t2v", "frames",
         [&](Call&, DiffusionParams& p, WanExtra&) { p.x = &wide; }, "has 32 channels; the network takes 16"},
        {"two timesteps for three frames", "wan_t2v", "frames",
         [&](Call&, DiffusionParams& p, WanExtra&) { p.timesteps = &two_t; }, "one per latent frame (3)"},
        {"a timestep that is not a number", "wan_t2v", "frames",
         [&](Call&, DiffusionParams& p, WanExtra&) { p.timesteps = &nan_t; }, "not a finite number"},
        {"no text", "wan_t2v", "frames", [](Call&, DiffusionParams& p, WanExtra&) { p.context = nullptr; },
         "a text context is required"},
        {"VACE without a context", "wan_vace", "vace",
         [](Call&, DiffusionParams& p, WanExtra& e) {
             e.vace_context = nullptr;
             // p.extra was set from the record before this change, so the record is assigned again
             // to bring the null pointer into the request.
             p.extra = e;
         },
         "needs a VACE context"},
        {"image model without features", "wan_i2v", "image",
         [](Call&, DiffusionParams& p, WanExtra&) { p.y = nullptr; }, "needs CLIP image features"},
        {"image model without the concat latent", "wan_i2v", "image",
         [](Call&, DiffusionParams& p, WanExtra&) { p.c_concat = nullptr; }, "a concat latent of 20 channels"},
        {"first-last-frame with 7 tokens", "wan_flf", "image",
         [&](Call&, DiffusionParams& p, WanExtra&) { p.y = &flf7; }, "takes 6 image tokens, not 7"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        // The runner comes from the shared cache, so later cases on the same network also run on
        // one that has already refused requests.
        tavrin::wan::WanRunner& runner = *network(k.net, "single32").runner;
        Call call(io, k.base);
        // The unchanged request runs first. It proves that the fixture case is valid, gives the
        // result to compare with later and leaves a rotary table from a real run.
        const tavrin::Tensor<float> before = call.run(runner);
        ASSERT_FALSE(before.empty());
        // This is a copy, so it keeps the earlier values even if the refused call were to rebuild
        // the runner's table.
        const std::vector<float> table = runner.rotary_table();
        WanExtra extra;
        DiffusionParams p = call.params(extra);
        k.change(call, p, extra);
        // The capture starts after the good run, so the count below covers only the refused
        // request.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(runner.compute(2, p).empty());
        // Exactly one error is expected: a second would mean that the request went on past the
        // first failed check.
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.fragment)) << log.dump();
        EXPECT_EQ(runner.rotary_table(), table);  // no graph was built
        // The repeated run must match bit for bit, not just within a tolerance, since the same
        // runner gets the same inputs and the refusal may leave nothing behind.
        EXPECT_TRUE(same_bits(call.run(runner), before));
    }
}

// ---------------------------------------------------------------------------------------------
// Graph cuts

// The VACE network on a loopback RPC server, once whole and once with room for the weights and
// 256 KiB of buffers: every segment needs less than 200 KiB, the whole graph its buffers and the
// runner's headroom, so it runs segment by segment between the marks of both streams: the prelude,
// the two blocks (each with its VACE block) and the head.
using test::SegmentedExecution;
// Three cut marks divide the graph into four segments: each mark ends one, and what follows
// "wan.blocks.1" is the last.
INSTANTIATE_TEST_SUITE_P(Wan, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "wan_vace single",
                             [](ggml_backend_t backend) {
                                 // The run lambda holds this shared pointer by value, so the input
                                 // tensors live as long as the network object that calls it.
                                 const auto call = std::make_shared<Call>(
                                     FixtureFile("model/diffusion/wan_vace.io.safetensors"), "vace");
                                 // This calls load() and not the cached network(), because the
                                 // weights must sit on the backend the test passes in while the
                                 // cache holds CPU networks only.
                                 return test::cut_network(load("wan_vace", "single", backend, tiny_params("wan_vace")),
                                                          kPrefix, [call](auto& runner) { return call->run(runner); });
                             },
                             256 << 10,
                             "wan using 4 segments",
                             {"wan.prelude", "wan.blocks.0", "wan.blocks.1"},
                             "wan using",
                             "model/diffusion/wan_vace.io.safetensors",
                             "single.vace:out",
                             1e-4,
                             true}));

}  // namespace
