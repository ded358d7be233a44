// MOSS-Image: the configuration detection on catalogs of names and shapes (hostile ones included);
// the position rows, regions and time features against closed forms; one denoising call of tiny
// networks read through the model loader from the fused and the split q/k/v layouts in F32 and F16,
// without and with one or two reference latents, on the own attention kernel and on the
// matrix-product path, against a torch module written from the network's description; the
// reference keys and values kept in the runner cache (built once, read later, rebuilt for other
// references, gone after the generation); skip layers; a run-time weight adapter on the norm
// weights folded into the scales; and records and requests refused with a message. References:
// tools/fixtures/make_moss_image_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_adapter.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/moss_image.h"

namespace {

using tavrin::moss_image::MOSSImageConfig;
using tavrin::moss_image::MOSSImageRunner;
using test::FixtureFile;
using test::host_tensor;

// Names are formed as this prefix, a dot and the rest. It stands above kProbe, which copies it
// during static initialisation; objects in one file are initialised from top to bottom.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::FamilyRefusesWeights;
using test::record;
using test::relative_l2;

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(MOSSImageDetect, SizesFromTheWeights) {
    // The numbers are the expected sizes in the order of the fields. The last field tells whether
    // the detection logs its summary line: it stays silent when no record named a weight of this
    // network, as with an empty catalog or foreign names.
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t dim, ffn, text, channels, head, depth, freq;
        bool logs;
    };
    // Depth is the highest index plus one, not the number of layers seen: five records with 29
    // among them give 30. Because 29 stands in the middle, taking the first or the last index met
    // would fail.
    std::vector<TensorStorage> layers30;
    for (int i : {9, 3, 29, 0, 17}) {  // out of order
        layers30.push_back(record("layers." + std::to_string(i) + ".norm1.weight", {3072}));
    }
    // Shapes are innermost first, so {16, 64} is a weight from 16 channels to a width of 64. A
    // name can count towards the depth even when its shape is not used: layer 1's norm gives a
    // depth of 2 but leaves head_dim at 128, and a norm of rank 2 on layer 0 still gives a depth
    // of 1.
    const Row rows[] = {
        {"no weights: defaults", {}, 3072, 8192, 4096, 128, 128, 42, 256, false},
        {"layers 0 to 29 met out of order", layers30, 3072, 8192, 4096, 128, 128, 30, 256, true},
        {"q_norm of 64: 48 heads", {record("layers.0.q_norm.weight", {64})}, 3072, 8192, 4096, 128, 64, 1, 256, true},
        {"only layer 0's q_norm and ffn_down are read",
         {record("layers.1.q_norm.weight", {64}), record("layers.1.proj.ffn_down.weight", {96, 3072})},
         3072,
         8192,
         4096,
         128,
         128,
         2,
         256,
         true},
        {"every size",
         {record("video_embedder.weight", {16, 64}), record("text_embedder.proj.weight", {32, 64}),
          record("layers.0.proj.ffn_down.weight", {96, 64}), record("layers.0.q_norm.weight", {16}),
          record("time_embedding.0.weight", {32, 64})},
         64,
         96,
         32,
         16,
         16,
         1,
         32,
         true},
        {"names without the prefix and its dot are ignored",
         {record("!video_embedder.weight", {16, 64}), record("!model.diffusion_modelvideo_embedder.weight", {16, 64}),
          record("!layers.5.norm1.weight", {64})},
         3072,
         8192,
         4096,
         128,
         128,
         42,
         256,
         false},
        {"weights of another rank leave the defaults",
         {record("video_embedder.weight", {16}), record("layers.0.q_norm.weight", {16, 2})},
         3072,
         8192,
         4096,
         128,
         128,
         1,
         256,
         true},
        {"a nested layers. is not a layer",
         {record("text_embedder.layers.7.weight", {64})},
         3072,
         8192,
         4096,
         128,
         128,
         42,
         256,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // Starting from a non-empty text shows that a successful detection clears the message
        // instead of leaving it as it was.
        std::string error = "stale";
        const MOSSImageConfig c = tavrin::moss_image::probe_config(catalog_of(r.records, kPrefix), kPrefix, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(c.dim, r.dim);
        EXPECT_EQ(c.ffn_dim, r.ffn);
        EXPECT_EQ(c.text_dim, r.text);
        EXPECT_EQ(c.channels, r.channels);
        EXPECT_EQ(c.head_dim, r.head);
        EXPECT_EQ(c.depth, r.depth);
        EXPECT_EQ(c.time_freq_dim, r.freq);
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_VERBOSE, "moss_image: dim = "), r.logs) << log.dump();
    }
    // The default width of 3072 split into heads of 64 gives 48. This call also leaves out the
    // error argument.
    EXPECT_EQ(tavrin::moss_image::probe_config(catalog_of({record("layers.0.q_norm.weight", {64})}, kPrefix), kPrefix)
                  .heads(),
              48);
    // The loop compared only the start of the summary; here has() is used with the full line and
    // its numbers.
    tavrin_test::LogCapture log;
    tavrin::moss_image::probe_config(catalog_of(layers30, kPrefix), kPrefix);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "moss_image: dim = 3072, ffn_dim = 8192, depth = 30, head_dim = 128"))
        << log.dump();
}

// Layer indices a checkpoint cannot mean: refused by the detection and the runner, naming the
// weight, with no exception and nothing allocated.
std::vector<test::RefusedWeights> refused_records() {
    // Indexes that are not plain decimal digits and indexes that are too large get different
    // messages. 1024 is the first index over the limit, and the 23-digit value would not fit 64
    // bits, so it has to be caught without being converted blindly.
    const struct {
        const char* name;
        const char* fragment;
    } rows[] = {
        {"layers.x.proj.o.weight",
         "the weight model.diffusion_model.layers.x.proj.o.weight has a layer index that is "
         "not a decimal number"},
        {"layers.-1.norm1.weight", "layers.-1.norm1.weight has a layer index that is not a decimal number"},
        {"layers..norm1.weight", "layers..norm1.weight has a layer index that is not a decimal number"},
        {"layers.99999999999999999999999.norm1.weight", "has a layer index of 1024 or more"},
        {"layers.1024.norm1.weight", "layers.1024.norm1.weight has a layer index of 1024 or more"},
    };
    std::vector<test::RefusedWeights> refused;
    for (const auto& r : rows) {
        // Each bad name is paired with a good weight of layer 0, so the catalog is recognised as
        // this network and the bad index is the one thing left to refuse.
        refused.push_back({{record("layers.0.norm1.weight", {3072}), record(r.name, {3072})}, r.fragment});
    }
    return refused;
}

// Bundles the prefix with two ways to read a catalog, the detection alone and a runner built on
// the CPU, so that each refused record can be tried on both.
const test::FamilyProbe kProbe{kPrefix, test::probe_error(&tavrin::moss_image::probe_config),
                               test::runner_on_cpu<MOSSImageRunner>()};
INSTANTIATE_TEST_SUITE_P(MOSSImage, FamilyRefusesWeights,
                         testing::ValuesIn(test::refused_weights(kProbe, refused_records())));

// A width of 64 in heads of 16 gives 4 heads, and each head splits into four rotary axes of 4,
// which is even as the runner requires. The sizes match those of the fixture networks, so inputs
// of the same shapes fit.
MOSSImageConfig tiny_config() {
    MOSSImageConfig c;
    c.dim = 64;
    c.ffn_dim = 96;
    c.text_dim = 32;
    c.channels = 16;
    c.head_dim = 16;
    c.depth = 2;
    c.time_freq_dim = 32;
    return c;
}

TEST(MOSSImageRunner, RefusesRecordsItCannotBuild) {
    // Returns a changed copy, so that each row starts from a configuration the runner accepts and
    // differs from it only in what the row sets.
    auto with = [](auto change) {
        MOSSImageConfig c = tiny_config();
        change(c);
        return c;
    };
    const struct {
        MOSSImageConfig config;
        const char* fragment;
    } rows[] = {
        {with([](MOSSImageConfig& c) { c.dim = 0; }), "the dim of 0 is not a positive size"},
        {with([](MOSSImageConfig& c) { c.head_dim = 0; }), "the head_dim of 0"},
        {with([](MOSSImageConfig& c) { c.channels = -4; }), "the channels of -4"},
        {with([](MOSSImageConfig& c) { c.time_freq_dim = 0; }), "the time_freq_dim of 0"},
        {with([](MOSSImageConfig& c) { c.head_dim = 24; }), "the width 64 does not split into heads of 24"},
        {with([](MOSSImageConfig& c) {
             // The width has to change too: 48 splits into 4 heads of 12 and so passes the width
             // check, leaving 12 / 4 = 3, an odd axis, as the reason. With 64 the row would stop
             // at the width message.
             c.dim = 48;
             c.head_dim = 12;
         }),
         "heads of 12 do not split into four rotary axes of even width"},
        {with([](MOSSImageConfig& c) { c.depth = 1024; }), "a depth of 1024 layers"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        tavrin_test::LogCapture log;
        // The configuration is passed in directly with an empty catalog, so nothing is detected
        // from weights and the values in the row reach the runner's own checks.
        MOSSImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, r.config);
        test::expect_not_built(runner, log, r.fragment);
        // These inputs fit tiny_config(), so the empty result below comes from the runner that was
        // not built and not from a bad request.
        const tavrin::Tensor<float> x({8, 8, 16, 1}), t({1}, {500.0f}), ctx({32, 5, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_FALSE(runner.has_cached_reference_kv());
    }
}

// ---------------------------------------------------------------------------------------------
// Positions and time features

TEST(MOSSImagePositions, MainRowsAndRegion) {
    // The arguments are a width of 3, a height of 2 and 5 text tokens. Image rows come first with
    // x running fastest, and their second entry is the text length, 5. Coordinates are centred:
    // row 0 of 2 is 0 - (2 - 1) / 2 = -0.5, column 0 of 3 is 0 - (3 - 1) / 2 = -1. Text rows count
    // up in the second entry and have zero coordinates.
    const RopeEmbedding e = MOSSImageRunner::main_positions(3, 2, 5);
    const tavrin::rope::Ids want = {{0, 5, -0.5f, -1}, {0, 5, -0.5f, 0}, {0, 5, -0.5f, 1}, {0, 5, 0.5f, -1},
                                    {0, 5, 0.5f, 0},   {0, 5, 0.5f, 1},  {0, 0, 0, 0},     {0, 1, 0, 0},
                                    {0, 2, 0, 0},      {0, 3, 0, 0},     {0, 4, 0, 0}};
    EXPECT_EQ(e.ids, want);
    // The region spans the 3 x 2 = 6 image tokens and leaves the 5 text tokens out, while
    // token_count covers all 11. Its periods are the height and the width, and its axes are the
    // columns of the rows that hold y and x.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    const tavrin::rope::Region& r = e.positions.regions[0];
    EXPECT_EQ(r.begin, 0u);
    EXPECT_EQ(r.count, 6u);
    EXPECT_EQ(r.y_period, 2.0f);
    EXPECT_EQ(r.x_period, 3.0f);
    EXPECT_EQ(r.y_axis, 2);
    EXPECT_EQ(r.x_axis, 3);
    EXPECT_EQ(e.positions.token_count, 11u);
    // A height of 4 is centred on -1.5 .. 1.5.
    const RopeEmbedding tall = MOSSImageRunner::main_positions(1, 4, 0);
    // Without text tokens the last row is an image row as well, so front and back show both ends
    // of the centred range.
    EXPECT_EQ(tall.ids.front()[2], -1.5f);
    EXPECT_EQ(tall.ids.back()[2], 1.5f);
}

TEST(MOSSImagePositions, ReferenceRowsAndRegions) {
    // One reference has three dimensions and the other a trailing batch of 1; both are accepted.
    // They give 3 x 2 = 6 and 2 x 4 = 8 tokens, 14 in all.
    const std::vector<tavrin::Tensor<float>> refs = {tavrin::Tensor<float>({3, 2, 16}),
                                                     tavrin::Tensor<float>({2, 4, 16, 1})};
    const RopeEmbedding e = MOSSImageRunner::reference_positions(refs);
    ASSERT_EQ(e.ids.size(), 14u);
    // The first entry numbers the references from 1, which keeps them apart from the main rows
    // with their 0. The second entry, the text position, is 0 for references.
    EXPECT_EQ(e.ids[0], (std::vector<float>{1, 0, -0.5f, -1}));
    EXPECT_EQ(e.ids[5], (std::vector<float>{1, 0, 0.5f, 1}));
    EXPECT_EQ(e.ids[6], (std::vector<float>{2, 0, -1.5f, -0.5f}));
    EXPECT_EQ(e.ids[13], (std::vector<float>{2, 0, 1.5f, 0.5f}));
    ASSERT_EQ(e.positions.regions.size(), 2u);
    // Regions follow one another without a gap: the second begins where the 6 tokens of the first
    // end, and it has its own periods, 4 high and 2 wide.
    EXPECT_EQ(e.positions.regions[1].begin, 6u);
    EXPECT_EQ(e.positions.regions[1].count, 8u);
    EXPECT_EQ(e.positions.regions[1].y_period, 4.0f);
    EXPECT_EQ(e.positions.regions[1].x_period, 2.0f);
    EXPECT_EQ(e.positions.token_count, 14u);
}

TEST(MOSSImageTime, FeaturesCosinesFirst) {
    const std::vector<float> zero = MOSSImageRunner::time_features(0.0, 256);
    ASSERT_EQ(zero.size(), 256u);
    // At time 0 every angle is 0, so the cosine half is all ones and the sine half all zeros.
    // Swapped or interleaved halves would show at once.
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(zero[i], i < 128 ? 1.0f : 0.0f) << i;
    }
    const std::vector<float> f = MOSSImageRunner::time_features(750.0, 256);
    // The indexes cover both ends and the middle of the frequencies: index 0 has an angle of 750,
    // index 64 one of 750 x 0.01 = 7.5. The comparison is exact, so the angle has to be computed
    // in double and rounded to float only at the end.
    for (size_t i : {size_t{0}, size_t{1}, size_t{64}, size_t{127}}) {
        const double a = 750.0 * std::pow(10000.0, -(double)i / 128.0);
        EXPECT_EQ(f[i], (float)std::cos(a)) << i;
        EXPECT_EQ(f[128 + i], (float)std::sin(a)) << i;
    }
    EXPECT_EQ(MOSSImageRunner::time_features(3.0, 1), std::vector<float>{0.0f});  // nothing written below 2
    EXPECT_EQ(MOSSImageRunner::time_features(0.0, 5).back(), 0.0f);               // an odd width's last is 0
}

// ---------------------------------------------------------------------------------------------
// Networks against the torch module

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

const FixtureFile& io() {
    // Opened at the first use and kept for the rest of the run, so the tests share one reading of
    // the file.
    static const FixtureFile f("model/diffusion/moss_image.io.safetensors");
    return f;
}

tavrin::Tensor<float> io_tensor(const std::string& name) {
    return host_tensor(io().get(name));
}

// The file users have in `layout`: "split" (the manifest's proj.q/k/v) or "fused" (proj.qkv, the
// three value streams one after the other), under "model.diffusion_model.", stored in `dtype`.
std::string write_file(const test::TempFolder& dir, const std::string& net, const std::string& layout,
                       const std::string& dtype) {
    nlohmann::json m = test::read_manifest(fixture("moss_image_" + net + ".manifest.json.gz"));
    const uint64_t seed = m.at("seed").get<uint64_t>();
    nlohmann::json tensors = nlohmann::json::array();
    std::map<std::string, std::vector<float>> fused;
    // The entries are edited in place and copied to the new list, which is why the loop takes them
    // by non-const reference.
    for (auto& e : m.at("tensors")) {
        const std::string name = e.at("name").get<std::string>();
        const size_t at = name.find(".proj.q.weight") != std::string::npos   ? name.find(".proj.q.weight")
                          : name.find(".proj.k.weight") != std::string::npos ? name.find(".proj.k.weight")
                          : name.find(".proj.v.weight") != std::string::npos ? name.find(".proj.v.weight")
                                                                             : std::string::npos;
        if (layout == "fused" && at != std::string::npos) {
            // The values are generated here because a fused tensor has no entry of its own in the
            // manifest; it has to be put together from its three parts.
            const std::vector<float> v = test::manifest_values(e, seed);
            std::vector<float>& all = fused[name.substr(0, at) + ".proj.qkv.weight"];
            // q, k and v in this order, whatever order the manifest lists them in.
            const char part = name[at + 6];
            // The match starts at the dot of ".proj.q.weight" and ".proj." is six characters long,
            // so position 6 holds the letter q, k or v.
            const size_t slot = part == 'q' ? 0 : part == 'k' ? 1 : 2;
            // The first part to arrive sizes the buffer for all three and later parts find it
            // large enough. This relies on q, k and v having the same number of values.
            if (all.size() < 3 * v.size()) {
                all.resize(3 * v.size());
            }
            // For a width of 64 a part has 4096 values, so q begins at 0, k at 4096 and v at 8192.
            std::copy(v.begin(), v.end(), all.begin() + (long)(slot * v.size()));
            continue;
        }
        // The entry keeps its manifest name under "key", while "name" becomes the prefixed one the
        // loader will look for.
        e["key"] = name;
        e["name"] = kPrefix + "." + name;
        e["dtype"] = dtype;
        tensors.push_back(e);
    }
    for (const auto& [name, values] : fused) {
        // Recovers the width from the size, since the three parts are square: 12288 / 3 = 4096,
        // whose root is 64, which gives a shape of 192 x 64. Fused tensors can only be added after
        // the loop, when all three parts have been copied.
        const int64_t dim = (int64_t)std::sqrt((double)values.size() / 3.0);
        tensors.push_back(
            {{"name", kPrefix + "." + name}, {"dtype", dtype}, {"shape", {3 * dim, dim}}, {"a", 0.0f}, {"c", values}});
    }
    // Replaces only the tensor list; the other manifest fields, the seed among them, are written
    // out as they were read.
    m["tensors"] = tensors;
    const std::string path = dir.path("moss_image_" + net + "." + layout + "." + dtype + ".safetensors");
    test::write_manifest_file(m, path);
    return path;
}

// The runner is declared last so that it is destroyed before the weights whose manager it was
// built with and before the folder with its file.
struct LoadedMoss {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<MOSSImageRunner> runner;
};

// net: "d2" or "d1"; layout "fused" or "split"; dtype "F32" or "F16". Each starts its test with an
// empty cache (the generation of an earlier test ended).
MOSSImageRunner& network(const std::string& net, const std::string& layout = "fused",
                         const std::string& dtype = "F32") {
    // Runners live until the process ends and are shared between tests, so whatever a test sets on
    // one, such as flash attention, an adapter or cached references, reaches the next test unless
    // it is undone.
    static std::map<std::string, std::unique_ptr<LoadedMoss>> cache;
    auto& slot = cache[net + "." + layout + "." + dtype];
    if (!slot) {
        slot = std::make_unique<LoadedMoss>();
        LoadedMoss& n = *slot;
        EXPECT_TRUE(n.weights.add_source(write_file(n.dir, net, layout, dtype), ""));
        n.weights.convert(VERSION_MOSS_IMAGE);
        n.runner =
            std::make_unique<MOSSImageRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix, n.weights.manager);
        EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
        // A runner that failed to initialise is still returned, without weights. The failure has
        // been recorded by then, and a caller that needs a working runner has to check init_ok()
        // itself.
        if (n.runner->init_ok()) {
            n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
        }
    }
    return *slot->runner;
}

// One request with the fixture's inputs, owned by value so that the pointers run() hands out stay
// valid for the call. Tests change its members before running it, for instance to damage a
// reference or to add skip layers.
struct Call {
    tavrin::Tensor<float> x = io_tensor("x");
    tavrin::Tensor<float> t = io_tensor("t");
    tavrin::Tensor<float> context = io_tensor("context");
    std::vector<tavrin::Tensor<float>> refs;
    std::vector<int> skip;
    bool refs_enabled = true;

    explicit Call(int n_refs = 0) {
        for (int k = 0; k < n_refs; ++k) {
            refs.push_back(io_tensor("ref" + std::to_string(k)));
        }
    }
    tavrin::Tensor<float> run(MOSSImageRunner& runner) const {
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        // The reference list and the skip list are passed as non-null pointers even when they are
        // empty, so a Call(0) also checks that an empty list counts as no references.
        p.ref_latents = &refs;
        p.ref_latents_enabled = refs_enabled;
        p.extra = MMDiTExtra{&skip};
        return runner.compute(2, p);
    }
};

const char* reference_of(int n_refs) {
    // The fixtures use one reference (ref0) or two (ref0 and ref1); any count other than 0 and 1
    // maps to the name for two.
    return n_refs == 0 ? "out" : n_refs == 1 ? "out_ref1" : "out_refs";
}

TEST(MOSSImageNetwork, MatchesTheTorchModule) {
    // Tolerances (relative L2 against the torch module in float32): F32 weights 1e-3, F16 weights
    // 1e-2 against the module on the same rounded weights.
    const struct {
        const char* net;
        const char* layout;
        const char* dtype;
        double tolerance;
    } cases[] = {
        {"d2", "fused", "F32", 1e-3}, {"d2", "split", "F32", 1e-3}, {"d2", "fused", "F16", 1e-2},
        {"d2", "split", "F16", 1e-2}, {"d1", "fused", "F32", 1e-3},
    };
    // Holds the first F32 output without flash for a network and reference count, keyed like "d22"
    // for d2 with two references, for comparison with the other layout.
    std::map<std::string, std::vector<float>> by_net;
    for (const auto& c : cases) {
        MOSSImageRunner& runner = network(c.net, c.layout, c.dtype);
        ASSERT_TRUE(runner.init_ok());
        // These sizes were detected from the file's weights, since the runner was given the
        // catalog and no configuration. They are the same for the fused and the split layout.
        EXPECT_EQ(runner.config.dim, 64);
        EXPECT_EQ(runner.config.heads(), 4);
        EXPECT_EQ(runner.config.ffn_dim, 96);
        EXPECT_EQ(runner.config.text_dim, 32);
        EXPECT_EQ(runner.config.channels, 16);
        EXPECT_EQ(runner.config.time_freq_dim, 32);
        EXPECT_EQ(runner.config.depth, std::string(c.net) == "d2" ? 2 : 1);
        const bool f16 = std::string(c.dtype) == "F16";
        for (int n_refs : {0, 1, 2}) {
            if (f16 && n_refs == 1) {
                continue;
            }
            // The own attention kernel (flash) and the matrix-product path, each on F16 reference
            // keys and values joined to the layer's own.
            for (bool flash : {false, true}) {
                SCOPED_TRACE(std::string(c.net) + " " + c.layout + " " + c.dtype + " refs " + std::to_string(n_refs) +
                             (flash ? " flash" : ""));
                // Empties the reference cache before each call. Without it the flash pass would
                // read the keys and values cached by the pass before it, its own path would go
                // untested, and the check that the stream was built would fail.
                runner.runner_end();
                runner.set_flash_attention_enabled(flash);
                const tavrin::Tensor<float> out = Call(n_refs).run(runner);
                // For example "d2:out_refs_f16". The layout is not part of the key, because fused
                // and split files hold the same values.
                const std::string ref = std::string(c.net) + ":" + reference_of(n_refs) + (f16 ? "_f16" : "");
                const auto want = io().get(ref);
                ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
                const double err = relative_l2(out.values(), want.values);
                EXPECT_LE(err, c.tolerance);
                if (!flash) {
                    std::printf("%s %s %s, %d references: relative L2 %.3g against the torch module\n", c.net, c.layout,
                                c.dtype, n_refs, err);
                }
                EXPECT_EQ(runner.last_graph_built_reference_stream(), n_refs > 0);
                // The references have 32 x 32 = 1024 and 16 x 16 = 256 tokens, so row 1023 is the
                // last of the first one and row 1024 opens the second.
                if (n_refs == 2) {
                    EXPECT_EQ(runner.reference_position_ids().size(), 1280u);  // 32 x 32, then 16 x 16
                    EXPECT_EQ(runner.reference_position_ids()[1023][0], 1.0f);
                    EXPECT_EQ(runner.reference_position_ids()[1024][0], 2.0f);
                }
                if (!f16 && !flash) {
                    // Both layouts hold one network.
                    auto [it, fresh] = by_net.emplace(std::string(c.net) + std::to_string(n_refs), out.values());
                    // The first layout stores its output and the second must equal it bit for bit,
                    // a stricter demand than the tolerance against the torch module. For d1, which
                    // is listed with one layout, the entry is only stored.
                    if (!fresh) {
                        EXPECT_EQ(it->second, out.values());
                    }
                }
            }
        }
        // The runner is shared with later tests, which expect the matrix-product path and an empty
        // cache.
        runner.set_flash_attention_enabled(false);
        runner.runner_end();
    }
    // 48 image tokens plus 5 text tokens make 53 rows. The last call on this runner had two
    // references, so the count also shows that reference rows are kept in a list of their own.
    EXPECT_EQ(network("d2").position_ids().size(), 6u * 8u + 5u);
}

// The first call of a generation that brings references builds the stream and caches its keys and
// values; later calls read them (the same output within F16 tolerance) and build no reference
// tokens; a call without references neither builds nor reads; another reference set rebuilds; the
// end of the generation empties the cache.
TEST(MOSSImageCache, BuiltOnceReadLater) {
    for (const char* net : {"d1", "d2"}) {
        for (int n_refs : {1, 2}) {
            SCOPED_TRACE(std::string(net) + " refs " + std::to_string(n_refs));
            MOSSImageRunner& runner = network(net);
            runner.runner_end();
            const auto want = io().get(std::string(net) + ":" + reference_of(n_refs));
            // The same object is used for all steps, so the reference values are identical from
            // call to call and the cache may be reused.
            const Call call(n_refs);
            const tavrin::Tensor<float> first = call.run(runner);
            EXPECT_TRUE(runner.last_graph_built_reference_stream());
            EXPECT_FALSE(runner.last_graph_read_reference_cache());
            EXPECT_TRUE(runner.has_cached_reference_kv());
            // Two steps rather than one, because reading the cache must also leave it usable for
            // the step after.
            for (int step = 0; step < 2; ++step) {
                const tavrin::Tensor<float> later = call.run(runner);
                EXPECT_FALSE(runner.last_graph_built_reference_stream());
                EXPECT_TRUE(runner.last_graph_read_reference_cache());
                EXPECT_TRUE(runner.reference_position_ids().empty());
                // Compared with the first output and with the torch module, so a small drift from
                // the stored keys and values cannot add up unnoticed over two loose comparisons.
                EXPECT_LE(relative_l2(later.values(), first.values()), 1e-3);
                EXPECT_LE(relative_l2(later.values(), want.values), 1e-3);
            }
            // Without references: nothing built, nothing read, the plain output.
            const tavrin::Tensor<float> plain = Call(0).run(runner);
            // The cache still holds the entries of the earlier call here, so this shows that their
            // presence alone does not make a request read them.
            EXPECT_FALSE(runner.last_graph_built_reference_stream());
            EXPECT_FALSE(runner.last_graph_read_reference_cache());
            EXPECT_LE(relative_l2(plain.values(), io().get(std::string(net) + ":out").values), 1e-3);
            // Another reference set in the same generation is not served the first set's entries.
            const Call other(n_refs == 1 ? 2 : 1);
            // The two sets share ref0, so one is the beginning of the other. A cache that compared
            // only the first reference would wrongly be reused.
            const tavrin::Tensor<float> changed = other.run(runner);
            EXPECT_TRUE(runner.last_graph_built_reference_stream());
            EXPECT_LE(relative_l2(changed.values(),
                                  io().get(std::string(net) + ":" + reference_of(n_refs == 1 ? 2 : 1)).values),
                      1e-3);
            // Only the path matters here: the rebuilt entries belong to the new set, so repeating
            // it has to read them.
            other.run(runner);
            EXPECT_TRUE(runner.last_graph_read_reference_cache());
            runner.runner_end();
            EXPECT_FALSE(runner.has_cached_reference_kv());
        }
    }
}

// A generation that ended in an error or a cancel leaves nothing the next one could be served.
TEST(MOSSImageCache, NothingStaleAfterAFailedGeneration) {
    MOSSImageRunner& runner = network("d2");
    runner.runner_end();
    // Kept for the whole test, so the last run asks for exactly the references that were cached
    // first.
    Call two(2);
    two.run(runner);
    ASSERT_TRUE(runner.has_cached_reference_kv());
    // The same shapes with other values, in a runner left started (no end of generation seen).
    Call shifted(2);
    // Only the second reference changes and its shape stays the same. The cache therefore has to
    // compare the values of all references; matching shapes or the first reference alone would
    // serve stale keys.
    for (float& v : shifted.refs[1].values()) {
        v += 0.5f;
    }
    shifted.run(runner);
    EXPECT_TRUE(runner.last_graph_built_reference_stream());
    // A refused request reads and writes nothing.
    Call bad(2);
    // The network has 16 channels, so a reference with 8 is refused before any computation.
    bad.refs[0] = tavrin::Tensor<float>({32, 32, 8});
    EXPECT_TRUE(bad.run(runner).empty());
    // The engine ends the runners after a failed or cancelled generation; the next one rebuilds.
    runner.runner_end();
    EXPECT_FALSE(runner.has_cached_reference_kv());
    // The values are those of the first run, but after the end of the generation they have to be
    // built again, and the output must match the module rather than the shifted set.
    const tavrin::Tensor<float> again = two.run(runner);
    EXPECT_TRUE(runner.last_graph_built_reference_stream());
    EXPECT_LE(relative_l2(again.values(), io().get("d2:out_refs").values), 1e-3);
    runner.runner_end();
}

TEST(MOSSImageNetwork, SkipLayers) {
    MOSSImageRunner& runner = network("d2");
    runner.runner_end();
    Call all;
    // Both layers of d2 are skipped, while 7 and -3 must be passed over without an access outside
    // the layers.
    all.skip = {0, 1, 7, -3};  // indices outside the layers have no effect
    EXPECT_LE(relative_l2(all.run(runner).values(), io().get("d2:out_skip_all").values), 1e-3);
    // Skipping layer 0 with references: the stream still runs through it and is still cached.
    Call skip0(2);
    skip0.skip = {0};
    // The first run builds the reference stream and the second reads its cache. Both are held to
    // the same expected output, so skipping has to work on either path.
    EXPECT_LE(relative_l2(skip0.run(runner).values(), io().get("d2:out_skip0_refs").values), 1e-3);
    EXPECT_TRUE(runner.has_cached_reference_kv());
    EXPECT_LE(relative_l2(skip0.run(runner).values(), io().get("d2:out_skip0_refs").values), 1e-3);
    EXPECT_TRUE(runner.last_graph_read_reference_cache());
    // Another family's record, or none, means no skip layers.
    runner.runner_end();
    const Call plain;
    // The parameters are filled by hand because Call::run() attaches an MMDiTExtra to each
    // request, and this part needs a different record.
    DiffusionParams p;
    p.x = &plain.x;
    p.timesteps = &plain.t;
    p.context = &plain.context;
    p.extra = FluxExtra{};
    EXPECT_LE(relative_l2(runner.compute(2, p).values(), io().get("d2:out").values), 1e-3);
    // The right type with a null list, as opposed to the empty list that Call passes; both must
    // leave the layers unskipped.
    p.extra = MMDiTExtra{nullptr};
    EXPECT_LE(relative_l2(runner.compute(2, p).values(), io().get("d2:out").values), 1e-3);
    runner.runner_end();
}

// Multiplies the named weights by 1.5 where the blocks ask the run-time adapter for them.
class ScalingAdapter : public WeightAdapter {
public:
    // Full weight names including the prefix; patch_weight() compares them exactly, so a partial
    // name matches nothing.
    std::vector<std::string> names;

    // Adds a scale node to the graph for a listed name and returns the weight itself for others.
    // The stored weight is not modified, so removing the adapter is enough to restore the network.
    ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend*, ggml_tensor* weight, const std::string& name) override {
        for (const std::string& n : names) {
            if (n == name) {
                return ggml_scale(ctx, weight, 1.5f);
            }
        }
        return weight;
    }
    // Linear layers are routed through this method while an adapter is set, so it has to carry out
    // the plain multiplication. Leaving it unchanged keeps the effect of the test to the weights
    // named above.
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend*, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string&, ForwardParams params) override {
        return ggml_ext_linear(ctx, x, w, b, params.linear_params.force_prec_f32, params.linear_params.scale);
    }
    ggml_tensor* add_to_linear_output(ggml_context*, ggml_backend*, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                      const std::string&, ForwardParams) override {
        // The output is already complete, and this adapter has nothing to add to it.
        return out;
    }
    // Leaves room in the graph for the nodes that patch_weight() adds, one scale for each weight
    // it matches.
    size_t extra_graph_size() override { return 64; }
};

// The folded scales (1 + c) * w take the norm weight through the run-time adapter, so a change of
// a norm weight there changes the output as the unfolded computation with that weight does, for
// the main and the reference stream.
TEST(MOSSImageNetwork, RunTimeAdapterReachesTheFoldedScales) {
    MOSSImageRunner& runner = network("d2");
    runner.runner_end();
    auto adapter = std::make_shared<ScalingAdapter>();
    // One norm from each layer and of each kind, so both folded scales are covered, and a layer
    // index mixed up in the name would show.
    adapter->names = {kPrefix + ".layers.0.norm1.weight", kPrefix + ".layers.1.norm2.weight"};
    runner.set_weight_adapter(adapter);
    const tavrin::Tensor<float> out = Call(2).run(runner);
    // Taken off before the checks because the runner is shared; an adapter left behind would scale
    // the norms in later tests.
    runner.set_weight_adapter(nullptr);
    runner.runner_end();
    EXPECT_LE(relative_l2(out.values(), io().get("d2:out_norm_scaled").values), 1e-3);
    // Confirms that the adapter changes the output at all. The distance of 1e-2 is ten times the
    // tolerance above, so an ignored adapter could not pass both checks.
    EXPECT_GT(relative_l2(out.values(), io().get("d2:out_refs").values), 1e-2);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(MOSSImageRunner, ReferenceLatentsTable) {
    // The tiny configuration is raised to 128 channels because the expected message names that
    // number. No weights are needed, as the shapes are judged before anything is computed.
    MOSSImageConfig c = tiny_config();
    c.channels = 128;
    MOSSImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, c);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    const tavrin::Tensor<float> x({4, 4, 128, 1}), t({1}, {500.0f}), ctx({32, 5, 1});
    const std::string message = "MOSS-Image reference latents must be single packed 128-channel latents";
    // Accepted shapes have three dimensions, or more when the extra ones are 1. Two dimensions,
    // another channel count, a batch of 2, a fifth dimension of 2 and a height of 0 are refused.
    const struct {
        std::vector<int64_t> shape;
        bool ok;
    } rows[] = {
        {{4, 4}, false},      {{4, 4, 64}, false}, {{4, 4, 128, 2}, false}, {{4, 4, 128, 1, 2}, false},
        {{4, 0, 128}, false}, {{4, 4, 128}, true}, {{4, 4, 128, 1}, true},  {{6, 2, 128, 1, 1}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.shape));
        // A good reference comes first and the row's shape second, so a check that looked only at
        // the first entry would accept every row.
        const std::vector<tavrin::Tensor<float>> refs = {tavrin::Tensor<float>({2, 2, 128}),
                                                         tavrin::Tensor<float>(tavrin::Shape(r.shape))};
        EXPECT_EQ(runner.check_inputs(x, t, ctx, refs), r.ok ? "" : message);
        // Only refused rows go on to compute(), since this runner has no weights loaded and an
        // accepted request would go on to use them.
        if (!r.ok) {
            tavrin_test::LogCapture log;
            DiffusionParams d;
            d.x = &x;
            d.timesteps = &t;
            d.context = &ctx;
            d.ref_latents = &refs;
            d.ref_latents_enabled = true;
            EXPECT_TRUE(runner.compute(1, d).empty());
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, message)) << log.dump();  // the line as it stands
            EXPECT_FALSE(runner.has_cached_reference_kv());
        }
    }
}

TEST(MOSSImageRunner, ReferencesIgnoredWhileDisabled) {
    MOSSImageRunner& runner = network("d2");
    runner.runner_end();
    Call call(2);
    call.refs.push_back(tavrin::Tensor<float>({4, 4}));  // malformed, but not read
    call.refs_enabled = false;
    // The list holds two good references and a malformed one. Matching the plain output shows that
    // none of them was used and that the malformed one did not cause a refusal.
    EXPECT_LE(relative_l2(call.run(runner).values(), io().get("d2:out").values), 1e-3);
    EXPECT_FALSE(runner.last_graph_built_reference_stream());
    EXPECT_FALSE(runner.has_cached_reference_kv());
    runner.runner_end();
}

TEST(MOSSImageRunner, RefusesRequestsWithAMessage) {
    // The runner is built without weights, which is enough because each request below is turned
    // down on its inputs.
    MOSSImageRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny_config());
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // Each variant departs from a fitting input in one point: a batch of 2, 4 channels instead of
    // 16, a width of 33 instead of 32, two context items, or no data at all.
    const tavrin::Tensor<float> x({8, 8, 16, 1}), x2({8, 8, 16, 2}), x4({8, 8, 4, 1}), t({1}, {500.0f}),
        ctx({32, 5, 1}), wide({33, 5, 1}), ctx2({32, 5, 2}), none;
    const char* missing = "MOSS-Image requires latents, timesteps and text features";
    // The inputs are pointers so that a row can leave one out. Null and an empty tensor are
    // separate cases that have to end in the same message instead of a crash.
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* t;
        const tavrin::Tensor<float>* context;
        const char* message;
    } rows[] = {
        {"no latent", nullptr, &t, &ctx, missing},
        {"no timesteps", &x, nullptr, &ctx, missing},
        {"no context", &x, &t, nullptr, missing},
        {"empty context", &x, &t, &none, missing},
        {"empty timesteps", &x, &none, &ctx, missing},
        {"context of another width", &x, &t, &wide, "do not fit: width 32"},
        {"context of two items", &x, &t, &ctx2, "do not fit: width 32, one item"},
        {"batch of two", &x2, &t, &ctx, "batch of 2"},
        {"other channels", &x4, &t, &ctx, "16 channels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = r.t;
        d.context = r.context;
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
}

}  // namespace
