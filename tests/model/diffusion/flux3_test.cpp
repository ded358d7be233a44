// Flux.3: the configuration probe on catalogs of names and shapes; position rows and rotary table
// against NumPy; one denoising call against diffusers' Flux3Transformer2DModel on tiny random
// networks (width 256 = 2 heads of 128, context 64, one mode block per segment, two single blocks;
// plain and flow map; F16 and F32 weights) written from the manifests of
// tools/fixtures/make_diffusion_fixtures.py and read through the model loader; and the requests and
// checkpoints refused with a message while the runner stays usable; the same network saved by
// save_pretrained in the diffusers folder layout, read through the name conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/flux3.h"
#include "name_conversion/name_conversion.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// Has no trailing dot: names are joined to it as kPrefix + "." + name, and a source whose names
// lack the module prefix is added with the dot.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::record;

// ---------------------------------------------------------------------------------------------
// Configuration probe

TEST(Flux3Probe, FieldsDefaultsAndFlowMap) {
    // One catalog and the configuration expected from it; the numbers in the rows below follow the
    // field order here.
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t hidden, context, in, mlp;
        int32_t heads, depth, single_depth;
        bool flow_map;
    };
    // Shapes are in ggml order, input width first. A txt_in.weight of [4096, 2048] therefore gives
    // context 4096 and hidden size 2048, and 2048 / 128 = 16 heads, while the MLP width stays at
    // its default of 9216. Depths come from the highest block index plus one, not from the number
    // of blocks present: txt_mode_blocks 0 and 7 give 8, single_blocks 0 and 2 give 3. The flow
    // map is switched on by the ref_time_in record.
    const Row rows[] = {
        {"empty catalog", {}, 3072, 20480, 128, 9216, 24, 5, 28, false},
        {"text projection [4096, 2048]",
         {record("txt_in.weight", {4096, 2048})},
         2048,
         4096,
         128,
         9216,
         16,
         5,
         28,
         false},
        {"every field",
         {record("txt_in.weight", {64, 256}), record("emb_in.image.weight", {128, 256}),
          record("single_blocks.0.mlp_out.weight", {768, 256}), record("txt_mode_blocks.7.q_proj.weight", {256, 256}),
          record("txt_mode_blocks.0.q_proj.weight", {256, 256}), record("single_blocks.2.q_proj.weight", {256, 256}),
          record("ref_time_in.in_layer.weight", {256, 256})},
         256,
         64,
         128,
         768,
         2,
         8,
         3,
         true},
        // Names of other layers switch nothing; the widths keep their defaults.
        {"no text projection",
         {record("emb_in.image.weight", {64, 3072}), record("single_blocks.4.mlp_out.weight", {9216, 3072})},
         3072,
         20480,
         64,
         9216,
         24,
         5,
         5,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<TensorStorage> shuffled = r.records;
        // The first pass keeps the row's order and the second permutes it, with a fixed seed so
        // that a failure repeats from run to run.
        for (int order = 0; order < 2; ++order) {
            if (order == 1) {  // insertion order does not matter
                std::mt19937 rng(7);
                std::shuffle(shuffled.begin(), shuffled.end(), rng);
                std::reverse(shuffled.begin(), shuffled.end());
            }
            tavrin_test::LogCapture log;
            // Starts non-empty so that an accepting probe has to clear the string; one that merely
            // leaves it alone fails the comparison with the empty string.
            std::string error = "stale";
            const tavrin::flux3::Flux3Config c =
                tavrin::flux3::probe_flux3_config(catalog_of(shuffled, kPrefix), kPrefix, &error);
            EXPECT_EQ(error, "");
            EXPECT_EQ(c.hidden_size, r.hidden);
            EXPECT_EQ(c.context_dim, r.context);
            EXPECT_EQ(c.in_channels, r.in);
            EXPECT_EQ(c.mlp_hidden_dim, r.mlp);
            EXPECT_EQ(c.num_heads, r.heads);
            EXPECT_EQ(c.depth, r.depth);
            EXPECT_EQ(c.single_depth, r.single_depth);
            EXPECT_EQ(c.flow_map, r.flow_map);
            // The summary line only when the text projection was read.
            const bool summary = log.has_fragment("flux3: hidden_size = ");
            // Looks at the row's own order, not the shuffled copy, so a row with a text projection
            // must list it first. The emptiness test comes before records[0] because the first row
            // has no records.
            EXPECT_EQ(summary, !r.records.empty() && r.records[0].name == "txt_in.weight") << log.dump();
        }
    }
    // Weights under another prefix are not this network's.
    const tavrin::flux3::Flux3Config other =
        tavrin::flux3::probe_flux3_config(catalog_of({record("txt_in.weight", {64, 256})}, kPrefix), "model.other");
    // The default width, where reading the foreign record would have given 256.
    EXPECT_EQ(other.hidden_size, 3072);
}

// Bad catalogs in two groups: in the first the probe itself reports the fault and the runner must
// repeat it; in the second only the runner is asked, and it must also refuse to compute.
TEST(Flux3Probe, CheckpointsThatDescribeNoNetworkAreNamed) {
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        const char* fragment;
    };
    // Block indices 0 to 127 are accepted, so 128 is the first one refused. The huge index does
    // not fit a 64-bit integer and must still end in the same message instead of wrapping to a
    // small number.
    const Row rows[] = {
        {"block index at the bound",
         {record("txt_in.weight", {64, 256}), record("single_blocks.128.q_proj.weight", {256, 256})},
         "single_blocks.128.q_proj.weight has a block index at or above 128"},
        {"huge block index",
         {record("txt_mode_blocks.99999999999999999999999.q_proj.weight", {256, 256})},
         "txt_mode_blocks.99999999999999999999999.q_proj.weight has a block index at or above 128"},
        {"diffusers names", {record("x_embedders.image.weight", {128, 256})}, "diffusers' folder layout"},
        {"diffusers block names", {record("txt_mode_blocks.0.attn.to_q.weight", {256, 256})}, "diffusers' folder"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string error;
        tavrin::flux3::probe_flux3_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_NE(error.find(r.fragment), std::string::npos) << error;
        // Opened after the direct probe call, so the error line has to come from the runner's
        // construction.
        tavrin_test::LogCapture log;
        tavrin::flux3::Flux3Runner runner(test::cpu_backend(), catalog_of(r.records, kPrefix), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
    }
    // Records the network cannot be built from.
    struct Config {
        const char* what;
        std::vector<TensorStorage> records;
        const char* fragment;
    } configs[] = {
        {"width 200", {record("txt_in.weight", {64, 200})}, "the width 200 does not split into heads of 128"},
        {"64 image channels",
         {record("txt_in.weight", {64, 256}), record("emb_in.image.weight", {64, 256})},
         "the image embedding takes 64 channels; the autoencoder's latents have 128"},
    };
    // 200 leaves a remainder of 72 after one head of 128, whereas 256 makes two heads. The 64
    // channels are a fault only to the runner: the probe row without a text projection reads the
    // same 64 and expects no error.
    for (const Config& k : configs) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        tavrin::flux3::Flux3Runner runner(test::cpu_backend(), catalog_of(k.records, kPrefix), kPrefix);
        test::expect_not_built(runner, log, k.fragment);
        // Shapes that a runner of this family would take (128 latent channels, one timestep, one
        // text item), so the empty result comes from the runner being unbuilt and not from a
        // refused input.
        const tavrin::Tensor<float> x({2, 2, 128, 1}), t({1}, {0.5f}), ctx({64, 3, 1});
        EXPECT_TRUE(runner.compute(1, x, t, ctx, {}, {}).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Networks against diffusers

struct LoadedFlux3 {
    // Members are destroyed in reverse order: the runner goes first, then the weights whose
    // manager it was given, and the temporary folder with the files last. Keep this order when
    // adding a member.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::flux3::Flux3Runner> runner;
};

// Writes a random network from its manifest, reads it back and builds a runner on it. The names
// are converted before the catalog is taken, since the runner looks its tensors up by the
// converted names.
std::unique_ptr<LoadedFlux3> load(const std::string& net, const std::string& layout) {
    auto n = std::make_unique<LoadedFlux3>();
    auto files = test::write_network(n->dir, net, layout);
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    n->weights.convert(VERSION_FLUX3_IMAGE_KLEIN);
    n->runner = std::make_unique<tavrin::flux3::Flux3Runner>(test::cpu_backend(), n->weights.catalog(), kPrefix,
                                                             n->weights.manager);
    // Only a built runner is filled. A refused one is returned as it is, so that the caller can
    // report its init_error().
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
    }
    return n;
}

// Loads each network and layout once per process, under a key such as "flux3.single32", and hands
// the same runner to later tests; a test that changes weights needs its own copy. A network that
// failed to build also stays in the cache and is not tried again, so its failure is reported here
// once and callers assert init_ok() themselves.
LoadedFlux3& network(const std::string& net, const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedFlux3>> cache;
    auto& slot = cache[net + "." + layout];
    if (!slot) {
        slot = load(net, layout);
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
    }
    return *slot;
}

// The inputs of one fixture case as the engine hands them to the runner.
struct Call {
    // An empty target means that the fixture case has none; it reaches the runner as a null
    // pointer.
    tavrin::Tensor<float> x, t, context, target;
    std::vector<tavrin::Tensor<float>> refs;
    bool refs_enabled = true;

    Call(const FixtureFile& io, const std::string& c) {
        x = host_tensor(io.get(c + ":x"));
        t = host_tensor(io.get(c + ":t"));
        context = host_tensor(io.get(c + ":context"));
        if (io.has(c + ":target")) {
            target = host_tensor(io.get(c + ":target"));
        }
        // References are numbered from 0 without gaps: the first missing index ends the list.
        for (int i = 0; io.has(c + ":ref" + std::to_string(i)); ++i) {
            refs.push_back(host_tensor(io.get(c + ":ref" + std::to_string(i))));
        }
    }

    // The result points into this Call, so the Call must outlive it. The target is put into extra
    // before extra is assigned to p.extra; setting it afterwards would not reach the parameters.
    DiffusionParams params(Flux3Extra& extra) const {
        extra.target_timestep = target.empty() ? nullptr : &target;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.ref_latents = &refs;
        p.ref_latents_enabled = refs_enabled;
        p.extra = extra;
        return p;
    }

    // The parameters are used up within this call, which is why the tests can run a temporary Call
    // and keep only the returned tensor.
    tavrin::Tensor<float> run(tavrin::flux3::Flux3Runner& runner) const {
        Flux3Extra extra;
        return runner.compute(2, params(extra));
    }
};

// A refused call returns an empty tensor and shows up here as a shape mismatch. That check does
// not end the test, so the caller's bound is still evaluated.
test::Agreement against(const tavrin::Tensor<float>& out, const test::FixtureTensor& want) {
    EXPECT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    return test::agreement(out.values(), want.values);
}

TEST(Flux3Network, MatchesDiffusers) {
    // The f16 flag selects the error bound and has to agree with the layout: "single" is the F16
    // file and "single32" the F32 one.
    struct Case {
        const char* net;
        const char* layout;
        const char* c;
        bool f16;
    } cases[] = {
        // No references: image and text segments only.
        {"flux3", "single", "plain", true},
        {"flux3", "single32", "plain", false},
        // Two references of 2 x 3 and 4 x 2 latents in the "image_cond" segment.
        {"flux3", "single", "refs", true},
        {"flux3", "single32", "refs", false},
        // Flow map: the target-timestep embedding added to every segment's conditioning.
        {"flux3_map", "single", "plain", true},
        {"flux3_map", "single32", "plain", false},
        {"flux3_map", "single", "refs", true},
        {"flux3_map", "single32", "refs", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.net) + " " + k.layout + " " + k.c);
        LoadedFlux3& n = network(k.net, k.layout);
        ASSERT_TRUE(n.runner->init_ok());
        EXPECT_EQ(n.runner->config.flow_map, std::string(k.net) == "flux3_map");
        EXPECT_EQ(n.runner->config.depth, 1);
        EXPECT_EQ(n.runner->config.single_depth, 2);
        // Both layouts share one fixture file. Inputs are stored per case and outputs per layout
        // and case: "refs:x" feeds both layouts, while "single32.refs:out" is the F32 result.
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        const tavrin::Tensor<float> out = Call(io, k.c).run(*n.runner);
        const test::Agreement a = against(out, io.get(std::string(k.layout) + "." + k.c + ":out"));
        // Against float32 diffusers on the same weights: F32 weights agree to about 2e-12; F16
        // weights take F16 activations into their products: up to 7e-7.
        EXPECT_LT(a.nmse, k.f16 ? 5e-6 : 1e-10) << "max abs " << a.max_abs;
    }
}

TEST(Flux3Network, PositionRowsAndRotaryTableMatchNumpy) {
    LoadedFlux3& n = network("flux3", "single32");
    ASSERT_TRUE(n.runner->init_ok());
    const FixtureFile io("model/diffusion/flux3.io.safetensors");
    for (const char* c : {"plain", "refs"}) {
        SCOPED_TRACE(c);
        // The position rows and the table are read back from the runner after a call, and they
        // describe that call's inputs, so the run must come first in each round.
        ASSERT_FALSE(Call(io, c).run(*n.runner).empty());
        const test::FixtureTensor& ids = io.get(std::string(c) + ":ids");  // ggml [4, N]
        const test::FixtureTensor& pe = io.get(std::string(c) + ":pe");    // ggml [4, 64, N]
        const tavrin::rope::Ids& got = n.runner->position_ids();
        ASSERT_EQ((int64_t)got.size(), ids.ne[1]);
        for (size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r].size(), 4u);
            for (size_t a = 0; a < 4; ++a) {
                // The first ggml dimension varies fastest, so axis a of row r lies at r * 4 + a:
                // row 2, axis 3 is value 11. Positions must match exactly; only the table below
                // gets a tolerance.
                EXPECT_EQ(got[r][a], ids.values[r * 4 + a]) << "row " << r << " axis " << a;
            }
        }
        const std::vector<float>& table = n.runner->rotary_table();
        // The table has 4 * 64 = 256 floats per position row. For "refs" that is 15 image, 6 + 8
        // reference and 7 text rows, 36 in all, or 9216 floats.
        ASSERT_EQ(table.size(), pe.values.size());
        float worst = 0.0f;
        for (size_t i = 0; i < table.size(); ++i) {
            worst = std::max(worst, std::fabs(table[i] - pe.values[i]));
        }
        // Angles up to 7 (the text index) in float against float64.
        EXPECT_LT(worst, 2e-6f);
    }
}

// ---------------------------------------------------------------------------------------------
// Refused requests

TEST(Flux3Network, ReferenceCountBound) {
    LoadedFlux3& n = network("flux3", "single32");
    ASSERT_TRUE(n.runner->init_ok());
    const FixtureFile io("model/diffusion/flux3.io.safetensors");
    Call call(io, "refs");
    // A single latent, so each copy adds one position row and the total below is easy to count.
    const tavrin::Tensor<float> small({1, 1, 128, 1});
    {
        // 11 references: the error line and no result.
        Call many = call;
        many.refs.assign(11, small);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(many.run(*n.runner).empty());
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "flux3: FLUX.3 supports at most 10 reference images")) << log.dump();
        // Not passed to the network: ignored, the call proceeds.
        many.refs_enabled = false;
        EXPECT_FALSE(many.run(*n.runner).empty());
        // Exactly 10 are taken.
        many.refs.pop_back();
        many.refs_enabled = true;
        const tavrin::Tensor<float> out = many.run(*n.runner);
        EXPECT_EQ(out.shape(), call.x.shape());
        // 15 rows for the 5 x 3 image, one for each of the 10 references and 7 for the text make
        // 32. The references lengthen the sequence but not the output, which keeps the shape of x.
        EXPECT_EQ(n.runner->position_ids().size(), (size_t)(5 * 3 + 10 + 7));
    }
    // The next call with the fixture's two references still agrees with diffusers.
    const test::Agreement a = against(call.run(*n.runner), io.get("single32.refs:out"));
    EXPECT_LT(a.nmse, 1e-9);
}

// Spoils one thing at a time in an otherwise good request. The flow map network takes the bad
// requests because it is the one that requires a target timestep, which lets the last two cases be
// tested along with the rest.
TEST(Flux3Network, HostileRequestsAreRefusedAndTheNextCallWorks) {
    LoadedFlux3& plain = network("flux3", "single32");
    LoadedFlux3& map = network("flux3_map", "single32");
    ASSERT_TRUE(plain.runner->init_ok() && map.runner->init_ok());
    const FixtureFile io("model/diffusion/flux3_map.io.safetensors");
    const Call good(io, "plain");
    // Each tensor departs in one respect from what the network takes: two latents or two texts in
    // a batch, 64 channels for 128, a context width of 32 for 64, two timesteps for one. They are
    // declared outside the loop because the parameters only point at them.
    const tavrin::Tensor<float> batch2({6, 4, 128, 2}), text2({64, 7, 2}), narrow({6, 4, 64, 1});
    const tavrin::Tensor<float> wide_ctx({32, 7, 1}), two_t({2}, {0.5f, 0.5f});
    const tavrin::Tensor<float> nan_t({1}, {NAN}), inf_t({1}, {INFINITY});
    // spoil receives complete parameters and breaks them. The cases about the family record
    // replace p.extra itself, since changing the separate Flux3Extra at that point would leave the
    // parameters as they were.
    struct Case {
        const char* what;
        std::function<void(DiffusionParams&, Flux3Extra&)> spoil;
        const char* fragment;
    } cases[] = {
        {"no latent", [](DiffusionParams& p, Flux3Extra&) { p.x = nullptr; }, "no latent (x) was given"},
        {"no timesteps", [](DiffusionParams& p, Flux3Extra&) { p.timesteps = nullptr; }, "no timesteps were given"},
        {"no context", [](DiffusionParams& p, Flux3Extra&) { p.context = nullptr; }, "a text context is required"},
        {"another family's record", [](DiffusionParams& p, Flux3Extra&) { p.extra = FluxExtra{}; },
         "another family's record"},
        {"no record", [](DiffusionParams& p, Flux3Extra&) { p.extra = std::monostate{}; }, "another family's record"},
        {"latent batch of 2", [&](DiffusionParams& p, Flux3Extra&) { p.x = &batch2; }, "holds a batch of 2"},
        {"text batch of 2", [&](DiffusionParams& p, Flux3Extra&) { p.context = &text2; }, "one item"},
        {"64 latent channels", [&](DiffusionParams& p, Flux3Extra&) { p.x = &narrow; }, "128 channels"},
        {"context width 32", [&](DiffusionParams& p, Flux3Extra&) { p.context = &wide_ctx; }, "width 64"},
        {"two timesteps", [&](DiffusionParams& p, Flux3Extra&) { p.timesteps = &two_t; }, "one timestep per call"},
        {"a NaN timestep", [&](DiffusionParams& p, Flux3Extra&) { p.timesteps = &nan_t; },
         "flux3: a timestep is not a finite number"},
        {"an infinite timestep", [&](DiffusionParams& p, Flux3Extra&) { p.timesteps = &inf_t; },
         "flux3: a timestep is not a finite number"},
        {"flow map without a target", [](DiffusionParams& p, Flux3Extra&) { p.extra = Flux3Extra{}; },
         "needs the target timestep"},
        {"flow map with two targets", [&](DiffusionParams& p, Flux3Extra&) { p.extra = Flux3Extra{&two_t}; },
         "needs the target timestep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Flux3Extra extra;
        // Built afresh for each case, so that one case's damage does not carry over and hide the
        // next one's message.
        DiffusionParams p = good.params(extra);
        k.spoil(p, extra);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(map.runner->compute(2, p).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.fragment)) << log.dump();
    }
    // Both runners still serve: the flow map agrees with diffusers, and a model that is not a flow
    // map ignores a target timestep it is given.
    EXPECT_LT(against(good.run(*map.runner), io.get("single32.plain:out")).nmse, 1e-9);
    const FixtureFile plain_io("model/diffusion/flux3.io.safetensors");
    Call with_target(plain_io, "plain");
    // The fixture output stays the yardstick although a target of 0.2 is now passed: if the plain
    // network used it, the result would move away from the reference.
    with_target.target = tavrin::Tensor<float>({1}, {0.2f});
    EXPECT_LT(against(with_target.run(*plain.runner), plain_io.get("single32.plain:out")).nmse, 1e-9);
}

// The folder Flux3Transformer2DModel.save_pretrained writes (diffusion_pytorch_model.safetensors
// beside its configuration), read as one diffusers model under the diffusion model's prefix.
std::unique_ptr<LoadedFlux3> load_diffusers_folder(const std::string& net) {
    auto n = std::make_unique<LoadedFlux3>();
    const std::string folder = n->dir.path(net + "_transformer");
    // The model file goes into this subfolder of the temporary folder, and the source added below
    // is the folder, not the file.
    std::filesystem::create_directories(folder);
    test::write_random_model(test::diffusion_fixture(net + ".diffusers.manifest.json.gz"),
                             folder + "/diffusion_pytorch_model.safetensors");
    // The names in the folder lack the module prefix, so it is supplied here with its dot;
    // conversion then turns the prefixed names into those the runner looks up.
    EXPECT_TRUE(n->weights.add_source(folder, kPrefix + "."));
    n->weights.convert(VERSION_FLUX3_IMAGE_KLEIN);
    n->runner = std::make_unique<tavrin::flux3::Flux3Runner>(test::cpu_backend(), n->weights.catalog(), kPrefix,
                                                             n->weights.manager);
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
    }
    return n;
}

// Loads its own network instead of taking a cached one, because it overwrites a weight on the way.
// The second half shows that the comparison is sharp enough to notice two swapped halves of one
// tensor.
TEST(Flux3Network, DiffusersFolderMatchesDiffusers) {
    auto n = load_diffusers_folder("flux3");
    ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    EXPECT_EQ(n->runner->config.depth, 1);
    EXPECT_EQ(n->runner->config.single_depth, 2);
    EXPECT_FALSE(n->runner->config.flow_map);
    const FixtureFile io("model/diffusion/flux3.io.safetensors");
    for (const char* c : {"plain", "refs"}) {
        SCOPED_TRACE(c);
        const test::Agreement a = against(Call(io, c).run(*n->runner), io.get(std::string("diffusers.") + c + ":out"));
        EXPECT_LT(a.nmse, 1e-10) << "max abs " << a.max_abs;
    }
    // Reach: the final norm's modulation taken in the order diffusers stores it, (scale, shift),
    // misses by far.
    std::map<std::string, ggml_tensor*> params;
    n->runner->get_param_tensors(params, kPrefix);
    ggml_tensor* mod = params.at(kPrefix + ".final_layer.image.adaLN_modulation.1.weight");
    // The bytes are copied straight into a vector of float, which holds the right number of values
    // only for F32.
    ASSERT_EQ(mod->type, GGML_TYPE_F32);
    std::vector<float> values((size_t)ggml_nelements(mod));
    ggml_backend_tensor_get(mod, values.data(), 0, ggml_nbytes(mod));
    std::vector<float> as_stored = values;
    // Each output's weights lie together, so the first half of the buffer belongs to one of the
    // two modulation parts and the second half to the other. Rotating by half the length swaps
    // them: [shift, scale] as loaded becomes [scale, shift].
    std::rotate(as_stored.begin(), as_stored.begin() + (long)as_stored.size() / 2, as_stored.end());
    ggml_backend_tensor_set(mod, as_stored.data(), 0, ggml_nbytes(mod));
    EXPECT_GT(against(Call(io, "plain").run(*n->runner), io.get("diffusers.plain:out")).nmse, 1e-3);
    // Putting the values back and running again ties the large error to the swap and not to the
    // act of writing the tensor.
    ggml_backend_tensor_set(mod, values.data(), 0, ggml_nbytes(mod));
    EXPECT_LT(against(Call(io, "plain").run(*n->runner), io.get("diffusers.plain:out")).nmse, 1e-10);
}

TEST(Flux3Network, DiffusersNamesConvertToTheSingleFileNames) {
    // Every name save_pretrained writes becomes one of the single file's, and together they are all
    // of them; the single file's own names pass unchanged.
    const nlohmann::json folder = test::read_manifest(test::diffusion_fixture("flux3.diffusers.manifest.json.gz"));
    const nlohmann::json single = test::read_manifest(test::diffusion_fixture("flux3.single32.manifest.json.gz"));
    // Sets make the comparison independent of the order in the two manifests; a converted name
    // that the single file lacks, or one of its names that nothing converts to, makes them differ.
    std::set<std::string> converted, original;
    for (const auto& t : folder.at("tensors")) {
        converted.insert(
            convert_tensor_name(kPrefix + "." + t.at("name").get<std::string>(), VERSION_FLUX3_IMAGE_KLEIN));
    }
    for (const auto& t : single.at("tensors")) {
        const std::string name = t.at("name").get<std::string>();  // under the module prefix
        original.insert(name);
        EXPECT_EQ(convert_tensor_name(name, VERSION_FLUX3_IMAGE_KLEIN), name);
    }
    // Two empty sets would be equal, so an empty manifest must not get as far as the comparison.
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(converted, original);
}

// Both runners are built from altered copies of a good catalog and without a weight manager, so
// the refusal rests on names and shapes alone. The cached network keeps its own catalog.
TEST(Flux3Network, BadCheckpointsAreRefusedAtLoad) {
    // A checkpoint missing a weight names it; one with a misshaped weight names both shapes.
    TensorStorageMap partial = network("flux3", "single32").weights.catalog();
    // Block 1 keeps its other weights, so the depth still reads as 2 and the gap is noticed. With
    // the whole block gone, the catalog would describe a network with one single block.
    partial.erase(kPrefix + ".single_blocks.1.mlp_in.weight");
    tavrin::flux3::Flux3Runner missing(test::cpu_backend(), partial, kPrefix);
    EXPECT_FALSE(missing.init_ok());
    EXPECT_NE(missing.init_error().find("single_blocks.1.mlp_in.weight"), std::string::npos) << missing.init_error();
    const FixtureFile io("model/diffusion/flux3.io.safetensors");
    EXPECT_TRUE(Call(io, "plain").run(missing).empty());
    TensorStorageMap misshaped = network("flux3", "single32").weights.catalog();
    // Only block 1 is changed, and the expected width in the message is still 768, so the altered
    // record is measured against the network and does not redefine it.
    misshaped[kPrefix + ".single_blocks.1.mlp_out.weight"].ne[0] = 700;
    tavrin::flux3::Flux3Runner wrong(test::cpu_backend(), misshaped, kPrefix);
    EXPECT_FALSE(wrong.init_ok());
    EXPECT_NE(
        wrong.init_error().find("single_blocks.1.mlp_out.weight [700, 256] does not fit the network's [768, 256]"),
        std::string::npos)
        << wrong.init_error();
}

}  // namespace
