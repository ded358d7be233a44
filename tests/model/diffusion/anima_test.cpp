// Anima: the block-count probe on catalogs (hostile ones included); the image and adapter rotary
// tables against closed forms, with the reference placement in latent pixels; one denoising call
// of a tiny network (diffusers' CosmosTransformer3DModel and AnimaTextConditioner composed as the
// network composes them) read through the model loader from the original-layout file with and
// without "net." in F32 and F16: without target ids, with weighted target ids, 511 and 513 target
// tokens, an odd latent and two references; the circular padding of an odd side; refused weights,
// records and requests. References: tools/fixtures/make_anima_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/anima.h"
#include "model/diffusion/diffusion_fixtures.h"

namespace {

using tavrin::anima::AnimaConfig;
using test::FixtureFile;
using test::host_tensor;

// Weights are expected under this prefix followed by ".net."; the probe is handed kPrefix +
// ".net", the runner kPrefix alone.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::record;
using test::relative_l2;

// The record of the tiny fixture network.
AnimaConfig tiny_params() {
    // The values depend on each other: 2 heads of 64 make the hidden size of 128, and the rotary
    // axes 24 + 20 + 20 fill one head of 64. The adapter is as wide as the context (64), so its 2
    // heads are 32 wide. RefusesRecordsItCannotBuild breaks these relations one at a time.
    AnimaConfig p;
    p.hidden_size = 128;
    p.num_heads = 2;
    p.head_dim = 64;
    p.axes_dim = {24, 20, 20};
    p.num_layers = 2;
    p.context_dim = 64;
    p.source_dim = 48;
    p.adapter_layers = 2;
    p.adapter_heads = 2;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(AnimaProbe, BlockCountFromTheWeights) {
    // One record per block is enough here, since the count comes from the index in the name.
    std::vector<TensorStorage> blocks28;
    for (int i = 0; i < 28; ++i) {
        blocks28.push_back(record("net.blocks." + std::to_string(i) + ".mlp.layer1.weight", {2048, 8192}));
    }
    // The expected count is the highest block index plus one, not the number of records: a lone
    // block 3 gives 4. Where no record yields an index the count falls back to 28 and nothing is
    // logged, which is how the last column tells a default of 28 from 28 blocks that were found.
    const struct {
        const char* what;
        std::vector<TensorStorage> records;
        int64_t layers;
        bool logged;
    } rows[] = {
        {"no weights: 28, silently", {}, 28, false},
        {"blocks 0 .. 27", blocks28, 28, true},
        {"blocks up to 3", {record("net.blocks.3.mlp.layer1.weight", {8})}, 4, true},
        {"a non-numeric index counts as block 0", {record("net.blocks.x.mlp.layer1.weight", {8})}, 1, true},
        {"the adapter's blocks are not the network's",
         {record("net.llm_adapter.blocks.5.norm_mlp.weight", {8})},
         28,
         false},
        {"a name without a further dot is skipped", {record("net.blocks.7", {8})}, 28, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // Filled beforehand so that the check for "" proves the probe clears the string on
        // success, rather than just leaving it alone.
        std::string error = "stale";
        const AnimaConfig p =
            tavrin::anima::probe_anima_config(catalog_of(r.records, kPrefix), kPrefix + ".net", &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(p.num_layers, r.layers);
        EXPECT_EQ(p.hidden_size, 2048);  // never read from the weights
        EXPECT_EQ(p.context_dim, 1024);
        // The line must appear exactly when the count came from a weight name; an unexpected line
        // on the default rows fails as well.
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_VERBOSE, "anima: num_layers = "), r.logged) << log.dump();
        if (r.logged) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "anima: num_layers = " + std::to_string(r.layers) +
                                                        ", hidden_size = 2048, num_heads = 16, head_dim = 128"))
                << log.dump();
        }
    }
}

// The first index has 20 digits and fits no 64-bit integer, the second is the first value refused.
// Both must end in the same message naming 1024, so an overlong index may neither wrap round to a
// small count nor throw.
TEST(AnimaProbe, RefusesHostileBlockIndices) {
    for (const char* name : {"net.blocks.99999999999999999999.mlp.layer1.weight", "net.blocks.1024.x.weight"}) {
        SCOPED_TRACE(name);
        std::string error;
        tavrin::anima::probe_anima_config(catalog_of({record(name, {8})}, kPrefix), kPrefix + ".net", &error);
        EXPECT_NE(error.find("the weight " + kPrefix + "." + name + " has a block index of 1024"), std::string::npos)
            << error;
        tavrin_test::LogCapture log;
        // This constructor takes no record and runs the probe itself. The capture starts after the
        // direct probe call above, so the line found in the log stems from the constructor.
        tavrin::anima::AnimaRunner runner(test::cpu_backend(), catalog_of({record(name, {8})}, kPrefix), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "has a block index of 1024")) << log.dump();
    }
}

TEST(AnimaRunner, RefusesRecordsItCannotBuild) {
    // Returns a copy of the valid tiny record with a single change, so each row below breaks one
    // rule and its message can have no other cause.
    auto with = [](auto change) {
        AnimaConfig p = tiny_params();
        change(p);
        return p;
    };
    // Worked values: 3 heads of 64 make 192, not the hidden size of 128; an adapter width of 64
    // leaves a remainder when split by 3; 1024 blocks is the same limit the probe applies to block
    // indices.
    const struct {
        AnimaConfig params;
        const char* fragment;
    } rows[] = {
        {with([](AnimaConfig& p) { p.num_heads = 3; }), "is not 3 heads of 64"},
        {with([](AnimaConfig& p) {
             // The axes add up to 62 and leave 2 of the head's 64 values without a rotation.
             p.axes_dim = {24, 20, 18};
         }),
         "rotary axes"},
        {with([](AnimaConfig& p) {
             // The sum is right at 64, but two axes are odd, and a rotation needs its values in
             // pairs. A check of the sum alone would let this through.
             p.axes_dim = {23, 21, 20};
         }),
         "rotary axes"},
        {with([](AnimaConfig& p) { p.patch_size = 0; }), "a patch of 0"},
        {with([](AnimaConfig& p) { p.num_layers = 1024; }), "a block count of 1024"},
        {with([](AnimaConfig& p) { p.adapter_heads = 3; }), "adapter width 64 does not split into 3 heads"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fragment);
        tavrin::anima::AnimaRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, r.params);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_NE(runner.init_error().find(r.fragment), std::string::npos) << runner.init_error();
        // The shapes suit the tiny network, so what compute refuses is the unbuilt network and not
        // the request.
        const tavrin::Tensor<float> x({4, 4, 16, 1}), t({1}, {0.5f}), ctx({64, 3, 1});
        DiffusionParams d;
        d.x = &x;
        d.timesteps = &t;
        d.context = &ctx;
        tavrin_test::LogCapture log;
        // A runner whose construction failed can still be called: it answers with an empty tensor
        // and an error line instead of touching blocks that do not exist.
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "the network was not built")) << log.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(AnimaPositions, ImageAndReferencesWithNtkBases) {
    // A 16 x 16 latent (8 x 8 patches) and two 64 x 64 references.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    // The context is created with no_alloc, so the two references have extents but no data; the
    // position table needs only their sizes. It can be freed before the checks, which read the
    // returned table alone.
    ggml_context* c = ggml_init(ip);
    ggml_tensor* r0 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 64, 16, 1);
    ggml_tensor* r1 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 64, 16, 1);
    RopeEmbedding e = tavrin::anima::gen_anima_pe(1, 16, 16, 2, 10000, {44, 42, 42}, {r0, r1}, 4.0f, 4.0f, 1.0f);
    ggml_free(c);
    // With a patch of 2 the image gives 8 * 8 = 64 tokens and each reference 32 * 32 = 1024, 2112
    // in all, image first.
    ASSERT_EQ(e.ids.size(), 64u + 2 * 1024u);
    // Ids are (index, row, column) with the column running fastest: token 9 is 1 * 8 + 1, hence
    // row 1, column 1.
    EXPECT_EQ(e.ids[9], (std::vector<float>{0, 1, 1}));
    EXPECT_EQ(e.ids[64], (std::vector<float>{1, 0, 0}));  // the first reference at (0, 0)
    // Last patch of the first reference: 1023 = 31 * 32 + 31. Both references carry index 1 and
    // are told apart by their rows.
    EXPECT_EQ(e.ids[64 + 1023], (std::vector<float>{1, 31, 31}));
    // The second goes below, at a row offset of 64 latent pixels (not 32 patches): rows 64 .. 95.
    EXPECT_EQ(e.ids[64 + 1024], (std::vector<float>{1, 64, 0}));
    EXPECT_EQ(e.ids[64 + 2047], (std::vector<float>{1, 95, 31}));
    // A token has 64 pairs (44 + 42 + 42 = 128 values, halved), each stored as a 2 x 2 rotation
    // matrix of 4 floats.
    ASSERT_EQ(e.values.size(), e.ids.size() * 64 * 4);
    ASSERT_EQ(e.positions.regions.size(), 3u);

    // Closed form: pair k of axis a (widths 44, 42, 42) turns by position * base^(-2f / d), base
    // 10000 for the index and 10000 * 4^(42 / 40) = 42870.94 for rows and columns.
    EXPECT_NEAR(10000.0 * std::pow(4.0, 42.0 / 40.0), 42870.94, 0.01);
    const int axes[3] = {44, 42, 42};
    // The scale of 4 enters with the exponent d / (d - 2), 42 / 40 for rows and columns. The index
    // axis has a scale of 1, which leaves its base at 10000.
    const double bases[3] = {10000.0, 10000.0 * std::pow(4.0, 42.0 / 40.0), 10000.0 * std::pow(4.0, 42.0 / 40.0)};
    double worst = 0;
    // One token of the image and two of the second reference, whose offset makes the largest
    // angles: patch 37 is row 1, column 5 and so has the id (1, 65, 5); the last one has (1, 95,
    // 31).
    for (size_t token : {size_t{9}, size_t{64 + 1024 + 37}, size_t{64 + 2047}}) {
        // Counts pairs across the three axes without a reset, because their parts lie one after
        // the other in a token: pairs 0 to 21 for the index, 22 to 42 for the rows, 43 to 63 for
        // the columns.
        size_t k = 0;
        for (int a = 0; a < 3; ++a) {
            for (int f = 0; f < axes[a] / 2; ++f, ++k) {
                const double angle = e.ids[token][(size_t)a] * std::pow(bases[a], -2.0 * f / axes[a]);
                const float* m = e.values.data() + (token * 64 + k) * 4;
                // Entry 0 of the matrix is the cosine and entry 2 the sine; the other two are
                // checked in AdapterTable.
                worst = std::max(worst, std::fabs(m[0] - std::cos(angle)) + std::fabs(m[2] - std::sin(angle)));
            }
        }
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(AnimaPositions, AdapterTable) {
    // 5 positions of a 64-wide head, thus 32 pairs per position and 640 floats.
    const std::vector<float> t = tavrin::anima::gen_1d_pe(5, 64, 10000.0f);
    ASSERT_EQ(t.size(), 5u * 32u * 4u);
    double worst = 0;
    for (size_t pos = 0; pos < 5; ++pos) {
        for (size_t k = 0; k < 32; ++k) {
            const double angle = (double)pos * std::pow(10000.0, -2.0 * (double)k / 64.0);
            const float* m = t.data() + (pos * 32 + k) * 4;
            // The matrix is [cos, -sin, sin, cos] by rows. Entry 1 holds the negative sine, so
            // adding the sine must cancel it; a transposed matrix, which turns the other way,
            // fails here.
            worst = std::max(worst, std::fabs(m[0] - std::cos(angle)) + std::fabs(m[1] + std::sin(angle)) +
                                        std::fabs(m[2] - std::sin(angle)) + std::fabs(m[3] - std::cos(angle)));
        }
    }
    EXPECT_LT(worst, 1e-5);
    // A length of zero is valid and gives an empty table, not an error.
    EXPECT_TRUE(tavrin::anima::gen_1d_pe(0, 64, 10000.0f).empty());
}

// ---------------------------------------------------------------------------------------------
// The tiny network against diffusers

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

// The original-layout file, with or without "net.", in `dtype`; no module prefix (the engine loads
// a diffusion file under "model.diffusion_model.").
std::string write_file(const test::TempFolder& dir, bool net_prefix, const std::string& dtype,
                       const std::string& rename_from = "", const std::vector<int64_t>& rename_shape = {}) {
    nlohmann::json m = test::read_manifest(fixture("anima_tiny.manifest.json.gz"));
    for (auto& e : m.at("tensors")) {
        const std::string name = e.at("name").get<std::string>();
        // Both layouts keep the manifest's full name as "key"; only "name", the name in the
        // written file, may lose its prefix.
        e["key"] = name;
        // Drops the 4 characters of "net.", which relies on every name in the manifest starting
        // with them.
        e["name"] = net_prefix ? name : name.substr(4);
        e["dtype"] = dtype;
        // Compares with the manifest's name, so rename_from includes "net." even for the bare
        // layout. Despite the parameter's name, the tensor is not renamed: it only gets another
        // shape.
        if (name == rename_from) {
            e["shape"] = rename_shape;
        }
    }
    // Layout, dtype and the ".bad" mark are part of the file name, so a good and a misshapen file
    // can share one folder, as anima_net.F32.safetensors and anima_net.F32.bad.safetensors do in
    // the refusal test.
    const std::string path = dir.path(std::string("anima_") + (net_prefix ? "net" : "bare") + "." + dtype +
                                      (rename_from.empty() ? "" : ".bad") + ".safetensors");
    test::write_manifest_file(m, path);
    return path;
}

// Members are destroyed in reverse order: the runner goes first, then the weights it was built
// from, and last the folder holding their file. Keep the declarations in this order.
struct LoadedAnima {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::anima::AnimaRunner> runner;
};

// Each pair of layout and dtype is written, loaded and built once per process and then shared
// between tests. Settings made on the runner, such as flash attention or circular axes, therefore
// outlast the test that made them.
LoadedAnima& network(bool net_prefix, const std::string& dtype) {
    static std::map<std::string, std::unique_ptr<LoadedAnima>> cache;
    // Looking up a new key, for example "net.F32", inserts an empty pointer, which the next line
    // takes as not yet loaded.
    auto& slot = cache[(net_prefix ? "net." : "bare.") + dtype];
    if (slot) {
        return *slot;
    }
    // Stored before loading, so a network that fails to build stays in the cache as well and later
    // callers get the same one; a test that needs it asserts init_ok itself.
    slot = std::make_unique<LoadedAnima>();
    LoadedAnima& n = *slot;
    EXPECT_TRUE(n.weights.add_source(write_file(n.dir, net_prefix, dtype), kPrefix + "."));
    // The order matters: the source is added, its names are converted, and only then is the
    // catalog taken to build the runner, which needs the converted names.
    n.weights.convert(VERSION_ANIMA);
    // The record is passed explicitly because the probe would assume the published widths and
    // refuse this file.
    n.runner = std::make_unique<tavrin::anima::AnimaRunner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                            tiny_params(), n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
    // Weights are filled only into a network that was built; otherwise the failed expectation
    // above is the whole report.
    if (n.runner->init_ok()) {
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return n;
}

// Owns the tensors of one call, since DiffusionParams only points at them.
struct CaseInputs {
    tavrin::Tensor<float> x, t, context, weights;
    tavrin::Tensor<int> ids;
    std::vector<tavrin::Tensor<float>> refs;
};

CaseInputs inputs_of(FixtureFile& io, const std::string& name) {
    CaseInputs c;
    c.x = host_tensor(io.get(name + ":x"));
    c.t = host_tensor(io.get(name + ":t"));
    c.context = host_tensor(io.get(name + ":context"));
    // Target ids and their weights come as a pair: a case with ids must also have weights in the
    // fixture. The fixture stores ids as floats, which hold integers of this size exactly.
    if (io.has(name + ":ids")) {
        const auto ids = io.get(name + ":ids");
        std::vector<int> v(ids.values.begin(), ids.values.end());
        c.ids = tavrin::Tensor<int>::from_values(std::move(v));
        c.weights = host_tensor(io.get(name + ":weights"));
    }
    // References are numbered from 0 without gaps; the first missing number ends the list.
    for (int i = 0; io.has(name + ":ref" + std::to_string(i)); ++i) {
        c.refs.push_back(host_tensor(io.get(name + ":ref" + std::to_string(i))));
    }
    return c;
}

// An empty tensor or list is passed as a null pointer, which means "not given". The pointers refer
// to c, so it must outlive the call.
tavrin::Tensor<float> run(tavrin::anima::AnimaRunner& runner, const CaseInputs& c, bool refs_enabled = true) {
    DiffusionParams p;
    p.x = &c.x;
    p.timesteps = &c.t;
    p.context = &c.context;
    p.ref_latents = c.refs.empty() ? nullptr : &c.refs;
    p.ref_latents_enabled = refs_enabled;
    p.extra = AnimaExtra{c.ids.empty() ? nullptr : &c.ids, c.weights.empty() ? nullptr : &c.weights};
    return runner.compute(2, p);
}

TEST(AnimaNetwork, MatchesDiffusers) {
    FixtureFile io("model/diffusion/anima.io.safetensors");
    // Tolerances (relative L2 against the diffusers composition in float32 with both GELUs in the
    // tanh form): F32 weights 1e-3, F16 weights 1e-2 against the reference on the same rounded weights.
    const struct {
        const char* name;
        bool net_prefix;
        const char* dtype;
        const char* reference;
        double tolerance;
    } cases[] = {
        {"plain", true, "F32", "out", 1e-3},     {"plain", false, "F32", "out", 1e-3},
        {"plain", true, "F16", "out_f16", 1e-2}, {"weighted", true, "F32", "out", 1e-3},
        {"weighted", false, "F32", "out", 1e-3}, {"weighted", true, "F16", "out_f16", 1e-2},
        {"t511", true, "F32", "out", 1e-3},      {"t513", true, "F32", "out", 1e-3},
        {"odd", true, "F32", "out", 1e-3},       {"refs", true, "F32", "out", 1e-3},
    };
    for (const auto& c : cases) {
        LoadedAnima& n = network(c.net_prefix, c.dtype);
        ASSERT_TRUE(n.runner->init_ok());
        const CaseInputs in = inputs_of(io, c.name);
        // Both attention paths are held to the same reference and tolerance. The flag is set on
        // every pass because the cached runner keeps the value of the previous case.
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (c.net_prefix ? " net." : " bare ") + c.dtype + (flash ? " flash" : ""));
            n.runner->set_flash_attention_enabled(flash);
            const tavrin::Tensor<float> out = run(*n.runner, in);
            const auto want = io.get(std::string(c.name) + ":" + c.reference);
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const double err = relative_l2(out.values(), want.values);
            EXPECT_LE(err, c.tolerance);
            if (!flash) {
                std::printf("%s %s %s: relative L2 %.3g\n", c.name, c.net_prefix ? "net." : "bare", c.dtype, err);
            }
            if (std::string(c.name) == "weighted" && std::string(c.dtype) == "F32" && !flash && c.net_prefix) {
                // The network's tanh GELUs against the reference's exact ones (reported, not bound).
                std::printf("weighted: %.3g against the exact-GELU reference\n",
                            relative_l2(out.values(), io.get("weighted:out_exact").values));
            }
        }
    }
    // The adapter tables follow the target and source lengths; the odd latent has 33 padded rows.
    LoadedAnima& n = network(true, "F32");
    // This run comes first on purpose: it leaves a filled target table behind, which the "plain"
    // run below must clear.
    run(*n.runner, inputs_of(io, "odd"));
    EXPECT_EQ(n.runner->position_ids().size(), 33u * 3u);
    // 5 positions, 16 pairs for an adapter head of 64 / 2 = 32 values, and 4 floats per pair: 320.
    EXPECT_EQ(n.runner->target_table().size(), 5u * 16u * 4u);
    EXPECT_EQ(n.runner->context_table().size(), 5u * 16u * 4u);
    run(*n.runner, inputs_of(io, "plain"));
    // Without target ids no table may be left over from the earlier call.
    EXPECT_TRUE(n.runner->target_table().empty());
}

TEST(AnimaNetwork, ReferencesCountOnlyWhenEnabled) {
    FixtureFile io("model/diffusion/anima.io.safetensors");
    LoadedAnima& n = network(true, "F32");
    CaseInputs in = inputs_of(io, "refs");
    // The references are still passed here and only the flag is off.
    const tavrin::Tensor<float> ignored = run(*n.runner, in, false);
    // 16 positions are the image's own tokens; references that counted would lengthen the table.
    EXPECT_EQ(n.runner->position_ids().size(), 16u);
    in.refs.clear();
    const tavrin::Tensor<float> without = run(*n.runner, in);
    // Exact equality, not a tolerance: disabled references must lead to the very same computation
    // as absent ones.
    EXPECT_EQ(ignored.values(), without.values());
}

// An odd side is padded to a whole patch: with zeros, or on a circular axis with the latent's first
// column (row). The 7-wide latent on a circular x axis must give the first 7 columns of the 8-wide
// latent whose last column repeats its first; without the circular flag it does not.
TEST(AnimaNetwork, CircularPaddingWrapsTheLatent) {
    FixtureFile io("model/diffusion/anima.io.safetensors");
    LoadedAnima& n = network(true, "F32");
    const CaseInputs base = inputs_of(io, "weighted");  // x [8, 6, 16, 1]
    CaseInputs narrow = base, wrapped = base;
    std::vector<float> v7, v8;
    const auto& src = base.x.values();
    // Runs over the 6 rows of all 16 channels, 96 rows of 8 values, as the width is the innermost
    // extent. Plane 7, for instance, is row 1 of channel 1 and starts at value 56.
    for (int64_t plane = 0; plane < 6 * 16; ++plane) {
        for (int64_t col = 0; col < 7; ++col) {
            v7.push_back(src[(size_t)(plane * 8 + col)]);
            v8.push_back(src[(size_t)(plane * 8 + col)]);
        }
        // Appends the row's first value as its eighth, building by hand what circular padding
        // should produce. At 8 columns the latent fills whole patches and needs no padding of its
        // own.
        v8.push_back(src[(size_t)(plane * 8)]);
    }
    narrow.x = tavrin::Tensor<float>({7, 6, 16, 1}, v7);
    wrapped.x = tavrin::Tensor<float>({8, 6, 16, 1}, v8);
    // Cuts the eighth column from the wide output so that it lines up value by value with the
    // narrow one, 7 * 96 = 672 values each.
    auto first7 = [](const tavrin::Tensor<float>& t) {
        std::vector<float> out;
        for (int64_t plane = 0; plane < 6 * 16; ++plane) {
            for (int64_t col = 0; col < 7; ++col) {
                out.push_back(t.values()[(size_t)(plane * 8 + col)]);
            }
        }
        return out;
    };
    for (bool circular : {true, false}) {
        SCOPED_TRACE(circular ? "circular" : "zeros");
        // The first argument is the x axis, the only odd one here; the 6 rows need no padding.
        n.runner->set_circular_axes(circular, false);
        const tavrin::Tensor<float> a = run(*n.runner, narrow);
        const tavrin::Tensor<float> b = run(*n.runner, wrapped);
        // The padding column is cropped again, so the output has the width of the input.
        ASSERT_EQ(a.shape(), (tavrin::Shape{7, 6, 16, 1}));
        const double d = relative_l2(a.values(), first7(b));
        if (circular) {
            EXPECT_LT(d, 1e-5);
        } else {
            // The counter-check: with zeros in the padded column the outputs must differ,
            // otherwise the circular case would pass without the flag having any effect.
            EXPECT_GT(d, 1e-3);
        }
    }
    // The runner is shared through the cache, so it is handed on with both axes plain.
    n.runner->set_circular_axes(false, false);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(AnimaRunner, RefusesMisshapenWeightsNamingThem) {
    test::TempFolder dir;
    // The tiny file through the probe constructor: the fixed widths (2048, ...) do not fit it.
    {
        test::NetworkWeights w;
        ASSERT_TRUE(w.add_source(write_file(dir, true, "F32"), kPrefix + "."));
        w.convert(VERSION_ANIMA);
        tavrin_test::LogCapture log;
        // Built without a record, so the probe reads the block count from the file but keeps its
        // fixed widths. The count of 2 below shows that the probe succeeded and that the refusal
        // comes from comparing shapes.
        tavrin::anima::AnimaRunner runner(test::cpu_backend(), w.catalog(), kPrefix, w.manager);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_EQ(runner.params.num_layers, 2);
        // The message must give a weight's full name, prefix included.
        EXPECT_NE(runner.init_error().find(kPrefix + ".net."), std::string::npos) << runner.init_error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "anima: cannot build the network")) << log.dump();
    }
    // One weight of another shape in an otherwise fitting file.
    test::NetworkWeights w;
    // Only this projection's shape changes: its input becomes 32 wide where the tiny context is
    // 64. As the record fits all the other weights, the error has to name this one.
    ASSERT_TRUE(
        w.add_source(write_file(dir, true, "F32", "net.blocks.1.cross_attn.k_proj.weight", {128, 32}), kPrefix + "."));
    w.convert(VERSION_ANIMA);
    tavrin::anima::AnimaRunner runner(test::cpu_backend(), w.catalog(), kPrefix, tiny_params(), w.manager);
    EXPECT_FALSE(runner.init_ok());
    EXPECT_NE(runner.init_error().find("net.blocks.1.cross_attn.k_proj.weight"), std::string::npos)
        << runner.init_error();
}

TEST(AnimaRunner, RefusesRequestsWithAMessage) {
    // An empty catalog is enough to build the network, and no weights are filled in: each request
    // below has to be refused before anything is computed.
    tavrin::anima::AnimaRunner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, tiny_params());
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // The context's width depends on the request: 64 without target ids, when it goes straight to
    // the network, and 48 with them, when the adapter reads it first. That is why ctx is valid in
    // some rows and wrong beside ids. The empty tensor none must be treated like a null pointer.
    const tavrin::Tensor<float> x({4, 4, 16, 1}), x2({4, 4, 16, 2}), x4({4, 4, 4, 1}), t({1}, {0.5f}),
        t2({2}, {0.5f, 0.5f}), ctx({64, 3, 1}), src({48, 3, 1}), wide({65, 3, 1}), w2({2}, {1.0f, 1.0f}),
        w3({3}, {1.0f, 1.0f, 1.0f}), none;
    // 8 channels where a latent has 16; the message names the reference by its position in the
    // list.
    const std::vector<tavrin::Tensor<float>> bad_refs = {tavrin::Tensor<float>({4, 4, 8, 1})};
    const tavrin::Tensor<int> ids = tavrin::Tensor<int>::from_values({1, 2, 3});
    // The table has 32128 rows, so 32127 is the last valid id and 32128 the first one past the
    // end.
    const tavrin::Tensor<int> high = tavrin::Tensor<int>::from_values({1, 32128, 3});
    const tavrin::Tensor<int> negative = tavrin::Tensor<int>::from_values({-1, 2, 3});
    // Each row is a request with one flaw, and null means the input is not given. A new check in
    // the runner can be covered by adding a row with the message it should log.
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* t;
        const tavrin::Tensor<float>* context;
        const tavrin::Tensor<int>* ids;
        const tavrin::Tensor<float>* weights;
        const std::vector<tavrin::Tensor<float>>* refs;
        const char* message;
    } rows[] = {
        {"no latent", nullptr, &t, &ctx, nullptr, nullptr, nullptr, "no latent (x) was given"},
        {"no timesteps", &x, nullptr, &ctx, nullptr, nullptr, nullptr, "no timesteps were given"},
        {"no context", &x, &t, nullptr, nullptr, nullptr, nullptr, "a text context is required"},
        {"no context with target ids", &x, &t, &none, &ids, &w3, nullptr, "a text context is required"},
        {"a context of another width", &x, &t, &wide, nullptr, nullptr, nullptr, "does not fit: width 64"},
        {"a language model of another width", &x, &t, &ctx, &ids, &w3, nullptr, "does not fit: width 48"},
        {"a batch of two", &x2, &t, &ctx, nullptr, nullptr, nullptr, "batch of 2"},
        {"other channels", &x4, &t, &ctx, nullptr, nullptr, nullptr, "16 channels"},
        {"two timesteps", &x, &t2, &ctx, nullptr, nullptr, nullptr, "one timestep per call is required, got 2"},
        {"an id past the table", &x, &t, &src, &high, &w3, nullptr, "a target id of 32128 is outside the table"},
        {"a negative id", &x, &t, &src, &negative, &w3, nullptr, "a target id of -1 is outside the table"},
        {"weights of another count", &x, &t, &src, &ids, &w2, nullptr, "2 target weights for 3 target ids"},
        {"weights without ids", &x, &t, &ctx, nullptr, &w3, nullptr, "target weights without target ids"},
        {"a reference of other channels", &x, &t, &ctx, nullptr, nullptr, &bad_refs, "reference latent 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = r.t;
        d.context = r.context;
        d.ref_latents = r.refs;
        // References are ignored while this flag is off, and the row with the bad reference would
        // then not be refused for it.
        d.ref_latents_enabled = true;
        d.extra = AnimaExtra{r.ids, r.weights};
        EXPECT_TRUE(runner.compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
    // Another family's record is refused, not taken for Anima's.
    DiffusionParams d;
    // Latent, timestep and context are valid together, which leaves the foreign extra record as
    // the only reason to refuse.
    d.x = &x;
    d.timesteps = &t;
    d.context = &ctx;
    d.extra = MMDiTExtra{};
    tavrin_test::LogCapture log;
    EXPECT_TRUE(runner.compute(1, d).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "another family's record")) << log.dump();
}

}  // namespace
