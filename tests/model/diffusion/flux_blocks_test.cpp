// The Flux blocks against diffusers' Flux, Flux.2, Ovis and Chroma blocks and a torch PuLID module
// at width 256 (2 heads of 128), written by tools/fixtures/make_flux_fixtures.py: the weights are
// rebuilt from their manifest (original single-file names) and read through the model loader; the
// rotary table is diffusers' own. Every case runs with F32 and F16 weights, on ggml's operations
// and on the program's own CPU product and attention kernel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/flux.h"

namespace {

using test::FixtureFile;
using test::GraphHarness;

// One instance serves the whole test program, because building the weight file and parsing it is
// shared work that no case changes. `dir` has to stay declared ahead of `weights_path`, whose
// initializer calls `dir.path`; members are initialized in declaration order, so swapping them
// would use an unbuilt folder.
struct FluxBlockFixtures {
    test::TempFolder dir;
    std::string weights_path = dir.path("flux_blocks.safetensors");
    TensorStorageMap catalog;
    std::unique_ptr<FixtureFile> weights;
    FixtureFile io{"model/flux_blocks.io.safetensors"};

    static const FluxBlockFixtures& get() {
        // A function-local static is built on the first call, so a failure inside the constructor
        // is reported under whichever test asks first. Callers get a const reference and must copy
        // the catalog before changing it.
        static const FluxBlockFixtures fixtures;
        return fixtures;
    }

    // The catalog with every matrix stored in `type` (the blocks then create them so).
    TensorStorageMap with_matrices(ggml_type type) const {
        // Works on a copy, so the F32 and F16 runs both start from the catalog as parsed.
        TensorStorageMap m;
        for (const auto& [name, ts] : catalog) {
            TensorStorage t = ts;
            // Biases and norm scales have one dimension and keep their stored type; just the
            // two-dimensional entries are switched.
            if (t.n_dims == 2) {
                t.type = type;
            }
            m[name] = t;
        }
        return m;
    }

private:
    // The order matters: the file is written first, then opened for its values, then parsed for
    // its catalog. The parse check is an EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    FluxBlockFixtures() {
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/flux_blocks.manifest.json.gz", weights_path);
        weights = std::make_unique<FixtureFile>(weights_path);
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(weights_path, ""));
        catalog = loader.catalog();
    }
};

// The inputs of a case: "img", "txt" and "vec" are shared by every case, "pe" is the rotary table
// of the case's form, "x" a single block's input (the text tokens, then the image tokens), "rows"
// Chroma's approximator output [256, 1, 344] (a random weight of the manifest), "id" PuLID's
// identity tokens.
struct Inputs {
    // Held by reference, so an Inputs object must not outlive the harness whose graph it feeds.
    GraphHarness& h;
    std::string case_name;
    // Looks up a fixture tensor by its short name and adds it to the graph as an input. Every call
    // adds a new one, so a case that needs the same tensor in several places should keep the
    // pointer.
    ggml_tensor* operator()(const std::string& name) const {
        const auto& fx = FluxBlockFixtures::get();
        if (name == "rows") {
            const auto t = fx.weights->get("chroma.rows");
            // The stored matrix has two dimensions; a dimension of 1 is put between them, so [256,
            // 344] becomes [256, 1, 344, 1].
            return h.input(t.values, t.ne_at(0), 1, t.ne_at(1), 1);
        }
        if (name == "x") {
            // Dimension 1 counts the tokens, dimension 0 being the width. Text comes first here,
            // the reverse of the order in which double_forward joins its outputs.
            return ggml_concat(h.ctx(), (*this)("txt"), (*this)("img"), 1);
        }
        std::string key = "in:" + name;
        if (name == "pe") {
            // `rfind(prefix, 0) == 0` tests for a leading prefix. "flux2_single" picks "pe:flux2",
            // while "flux_single" and "chroma_double" match neither prefix and fall through to
            // "pe:flux".
            key = case_name.rfind("flux2", 0) == 0  ? "pe:flux2"
                  : case_name.rfind("ovis", 0) == 0 ? "pe:ovis"
                                                    : "pe:flux";
        } else if (name == "id") {
            key = "pulid:id";
        }
        const auto t = fx.io.get(key);
        return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
    }
};

tavrin::flux::StreamBlockOptions options(bool qkv_bias = true) {
    tavrin::flux::StreamBlockOptions o;
    // 256 over 2 heads gives 128 per head, the length of the key norm scale that RegisteredWeights
    // puts in its catalog. Fields not set here keep the defaults of StreamBlockOptions.
    o.hidden_size = 256;
    o.num_heads = 2;
    o.qkv_bias = qkv_bias;
    return o;
}

tavrin::flux::StreamBlockOptions flux2_options() {
    tavrin::flux::StreamBlockOptions o = options(false);
    o.mlp_ratio = 3.0f;
    // The block then has no modulation weights of its own, so a case using these options must also
    // build Modulation blocks and pass their results to forward.
    o.share_modulation = true;
    o.bias = false;
    o.use_mlp_silu_act = true;
    return o;
}

// A block (or several, under their own name prefixes) and the graph of its outputs.
struct BlockCase {
    // Does three jobs: it names the gtest instance, prefixes the expected tensors
    // ("flux_double:img_out") and selects the rotary table in Inputs. It must be unique and use
    // just letters, digits and underscores, as gtest requires of parameter names.
    std::string name;
    // Makers are stored instead of blocks because each combination of weight type and kernel needs
    // fresh ones. The position in this list is the index that `forward` uses.
    std::vector<std::pair<std::string, std::function<std::shared_ptr<GGMLBlock>()>>> blocks;  // prefix, maker
    std::function<ggml_tensor*(std::vector<std::shared_ptr<GGMLBlock>>&, GGMLRunnerContext*, const Inputs&)> forward;
    // The order must match the one in which `forward` joins its outputs, since the values are
    // compared position by position.
    std::vector<std::string> outputs;  // expected tensors, concatenated along the tokens
    double tolerance_f32;
    double tolerance_f16;

    // gtest finds this by argument-dependent lookup and prints the case name; without it, a
    // failure would show the raw bytes of the struct.
    friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

template <typename T>
T& as(std::shared_ptr<GGMLBlock>& b) {
    // The cast is unchecked: T must be the type that the maker at the same index returns,
    // otherwise the behaviour is undefined.
    return static_cast<T&>(*b);
}

// Runs the double block, which must be at index 0. The modulation lists are empty when the block
// works out its modulation from `vec` itself, and filled when it is shared.
ggml_tensor* double_forward(std::vector<std::shared_ptr<GGMLBlock>>& b, GGMLRunnerContext* rc, const Inputs& in,
                            ggml_tensor* vec, std::vector<tavrin::flux::ModulationOut> img_mods,
                            std::vector<tavrin::flux::ModulationOut> txt_mods) {
    auto [img, txt] = as<tavrin::flux::DoubleStreamBlock>(b[0]).forward(rc, in("img"), in("txt"), vec, in("pe"),
                                                                        nullptr, img_mods, txt_mods);
    // Image first, then text, to agree with the {"img_out", "txt_out"} lists of the cases that use
    // this helper.
    return ggml_concat(rc->ctx, img, txt, 1);
}

// Tolerances (normalised mean squared error against diffusers' float32 output): F32 weights ~1e-10
// (the GELU's half-precision table puts the GELU blocks near 1e-8); F16 weights round every
// product's weight and, on the own CPU kernels, its input as well, ~1e-6.
std::vector<BlockCase> cases() {
    using Blocks = std::vector<std::shared_ptr<GGMLBlock>>;
    auto modulation = [](bool is_double) {
        // The inner lambda captures `is_double` by value because it is called long after the outer
        // call has returned.
        return [is_double] { return std::make_shared<tavrin::flux::Modulation>(256, is_double, false); };
    };
    return {
        {"flux_double",
         {{"flux_double", [] { return std::make_shared<tavrin::flux::DoubleStreamBlock>(options()); }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return double_forward(b, rc, in, in("vec"), {}, {});
         },
         {"img_out", "txt_out"},
         1e-7,
         1e-5},
        {"flux_single",
         {{"flux_single", [] { return std::make_shared<tavrin::flux::SingleStreamBlock>(options()); }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return as<tavrin::flux::SingleStreamBlock>(b[0]).forward(rc, in("x"), in("vec"), in("pe"), nullptr, {});
         },
         {"out"},
         1e-7,
         1e-5},
        {"flux_last",
         {{"flux_last", [] { return std::make_shared<tavrin::flux::LastLayer>(256, 1, 64); }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return as<tavrin::flux::LastLayer>(b[0]).forward(rc, in("img"), in("vec"));
         },
         {"out"},
         1e-10,
         1e-5},
        {"flux2_double",
         {{"flux2_double", [] { return std::make_shared<tavrin::flux::DoubleStreamBlock>(flux2_options()); }},
          {"flux2_double.mod_img", modulation(true)},
          {"flux2_double.mod_txt", modulation(true)}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             // Fetched once so that both modulations and the block read the same graph input.
             ggml_tensor* vec = in("vec");
             // Index 1 is the image modulation and 2 the text one, following the list above. Both
             // have the same type, so a swap would compile and show up just in the numbers.
             auto img_mods = as<tavrin::flux::Modulation>(b[1]).forward(rc, vec);
             auto txt_mods = as<tavrin::flux::Modulation>(b[2]).forward(rc, vec);
             return double_forward(b, rc, in, vec, img_mods, txt_mods);
         },
         {"img_out", "txt_out"},
         1e-10,
         1e-5},
        {"flux2_single",
         {{"flux2_single", [] { return std::make_shared<tavrin::flux::SingleStreamBlock>(flux2_options()); }},
          {"flux2_single.mod", modulation(false)}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             auto mods = as<tavrin::flux::Modulation>(b[1]).forward(rc, in("vec"));
             // No `vec` is needed here, as the modulation computed from it is handed in as `mods`.
             return as<tavrin::flux::SingleStreamBlock>(b[0]).forward(rc, in("x"), nullptr, in("pe"), nullptr, mods);
         },
         {"out"},
         1e-10,
         1e-5},
        {"ovis_double",
         {{"ovis_double",
           [] {
               auto o = options();
               o.use_yak_mlp = true;
               return std::make_shared<tavrin::flux::DoubleStreamBlock>(o);
           }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return double_forward(b, rc, in, in("vec"), {}, {});
         },
         {"img_out", "txt_out"},
         1e-10,
         1e-5},
        {"ovis_single",
         {{"ovis_single",
           [] {
               auto o = options();
               o.use_yak_mlp = true;
               return std::make_shared<tavrin::flux::SingleStreamBlock>(o);
           }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return as<tavrin::flux::SingleStreamBlock>(b[0]).forward(rc, in("x"), in("vec"), in("pe"), nullptr, {});
         },
         {"out"},
         1e-10,
         1e-5},
        {"chroma_double",
         {{"chroma_double",
           [] {
               auto o = options();
               // With `prune_mod` the block holds no modulation weights and takes the "rows" table
               // in the argument where the other cases pass "vec".
               o.prune_mod = true;
               o.idx = 1;
               return std::make_shared<tavrin::flux::DoubleStreamBlock>(o);
           }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return double_forward(b, rc, in, in("rows"), {}, {});
         },
         {"img_out", "txt_out"},
         1e-7,
         1e-5},
        {"chroma_single",
         {{"chroma_single",
           [] {
               auto o = options();
               o.prune_mod = true;
               o.idx = 5;
               return std::make_shared<tavrin::flux::SingleStreamBlock>(o);
           }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return as<tavrin::flux::SingleStreamBlock>(b[0]).forward(rc, in("x"), in("rows"), in("pe"), nullptr, {});
         },
         {"out"},
         1e-7,
         1e-5},
        {"chroma_last",
         {{"chroma_last", [] { return std::make_shared<tavrin::flux::LastLayer>(256, 1, 64, true); }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             // The fourth constructor argument makes the layer a pruned one, which likewise reads
             // "rows" in place of "vec".
             return as<tavrin::flux::LastLayer>(b[0]).forward(rc, in("img"), in("rows"));
         },
         {"out"},
         1e-10,
         1e-5},
        {"pulid",
         {{"pulid", [] { return std::make_shared<PuLIDPerceiverAttentionCA>(256); }}},
         [](Blocks& b, GGMLRunnerContext* rc, const Inputs& in) {
             return as<PuLIDPerceiverAttentionCA>(b[0]).forward(rc, in("id"), in("img"));
         },
         {"out"},
         1e-10,
         1e-5},
    };
}

class FluxBlocksTest : public ::testing::TestWithParam<BlockCase> {};

// Builds the expected values once, then runs the case four times: two matrix types, each with and
// without the program's own kernels.
TEST_P(FluxBlocksTest, MatchesDiffusers) {
    const BlockCase& c = GetParam();
    const auto& fx = FluxBlockFixtures::get();
    std::vector<float> want;
    for (const std::string& o : c.outputs) {
        const auto t = fx.io.get(c.name + ":" + o);
        want.insert(want.end(), t.values.begin(), t.values.end());
    }
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const TensorStorageMap catalog = fx.with_matrices(type);
        for (bool own_kernels : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (own_kernels ? ", own CPU kernels" : ", ggml operations"));
            // Declared before the blocks and their loaded weights, so it is destroyed after them;
            // the weights were created on its backend.
            GraphHarness h;
            std::vector<std::shared_ptr<GGMLBlock>> blocks;
            std::vector<std::unique_ptr<test::LoadedBlock>> loaded;
            for (const auto& [prefix, make] : c.blocks) {
                blocks.push_back(make());
                // `loaded` keeps the weights alive until the graph has been computed. The
                // reference to the block stays valid when `blocks` grows, since the vector moves
                // the shared pointers and not the objects.
                loaded.push_back(std::make_unique<test::LoadedBlock>(*blocks.back(), catalog, prefix, h.backend(),
                                                                     fx.weights.get()));
                // A fatal check, so forward does not run on a block whose loading failed; it also
                // ends the combinations still to come.
                ASSERT_TRUE(loaded.back()->ok);
            }
            GGMLRunnerContext rc = test::block_context(h);
            // Both switches change together, so product and attention are tested as a pair and not
            // in mixed settings.
            rc.cpu_gemm = own_kernels;
            rc.flash_attn_enabled = own_kernels;
            ggml_tensor* out = c.forward(blocks, &rc, Inputs{h, c.name});
            const std::vector<float> got = h.compute(out);
            // Sizes must agree before the error is worth computing, hence the fatal check.
            ASSERT_EQ(got.size(), want.size());
            // The limit depends on the matrix type alone; both kernel settings have to meet the
            // same one.
            EXPECT_LE(test::nmse(got, want), type == GGML_TYPE_F32 ? c.tolerance_f32 : c.tolerance_f16);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flux, FluxBlocksTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The registered names and which weights exist: modulation weights only for blocks that own them
// (always with a bias), "scale" norms in F32 even when the file stores F16, no "adaLN_modulation.1"
// on a pruned final layer, a gated MLP's first layer twice as wide as its second reads.
TEST(FluxBlocks, RegisteredWeights) {
    // Loads a block under the prefix "b" and returns each registered tensor's type and packed
    // shape. The catalog holds a single F16 scale and no weight file is passed, so the result
    // reflects what the block registers, not any stored values.
    auto names = [](GGMLBlock& b) {
        GraphHarness h;
        TensorStorageMap catalog;
        TensorStorage scale;
        scale.name = "b.img_attn.norm.key_norm.scale";
        scale.type = GGML_TYPE_F16;
        scale.n_dims = 1;
        scale.ne[0] = 128;
        catalog[scale.name] = scale;
        test::LoadedBlock loaded(b, catalog, "b", h.backend());
        EXPECT_TRUE(loaded.ok);
        std::map<std::string, std::pair<ggml_type, int64_t>> out;
        for (auto& [name, t] : loaded.tensors) {
            // Packs two dimensions into one number: 256 by 1536 becomes 25601536. Distinct shapes
            // stay distinct as long as the second dimension is below 100000.
            out[name] = {t->type, t->ne[0] * 100000 + t->ne[1]};
        }
        return out;
    };
    auto o = options();
    // Turns off the bias of the ordinary layers, which shows that the modulation layers keep
    // theirs regardless: "img_attn.proj" must lose its bias while "img_mod.lin" still has one.
    o.bias = false;
    tavrin::flux::DoubleStreamBlock own(o);
    auto n = names(own);
    EXPECT_TRUE(n.count("b.img_mod.lin.bias") && n.count("b.txt_mod.lin.bias"));
    EXPECT_FALSE(n.count("b.img_attn.proj.bias"));
    EXPECT_EQ(n.at("b.img_attn.norm.key_norm.scale").first, GGML_TYPE_F32);
    for (bool prune : {true, false}) {
        auto p = options();
        p.prune_mod = prune;
        // Exactly one of the two options is set in each round, proving that either alone is enough
        // to remove the modulation weights.
        p.share_modulation = !prune;
        tavrin::flux::DoubleStreamBlock shared(p);
        for (const auto& [name, _] : names(shared)) {
            EXPECT_EQ(name.find("_mod."), std::string::npos) << name;
        }
    }
    tavrin::flux::LastLayer pruned(256, 1, 64, true);
    EXPECT_FALSE(names(pruned).count("b.adaLN_modulation.1.weight"));
    tavrin::flux::MLP gated(256, 768, true);
    auto g = names(gated);
    // ne[0] is the width read and ne[1] the width written: the first layer goes from 256 to 2 x
    // 768 = 1536, the second from 768 back to 256.
    EXPECT_EQ(g.at("b.0.weight").second, 256 * 100000 + 1536);
    EXPECT_EQ(g.at("b.2.weight").second, 768 * 100000 + 256);
    // mlp_hidden_dim truncates the float product: 3072 x 4.0 is 12288.
    tavrin::flux::StreamBlockOptions wide;
    // Nothing is loaded here; the two fields checked below are already set by the constructor from
    // the default options.
    tavrin::flux::SingleStreamBlock single(wide);
    EXPECT_EQ(single.mlp_hidden_dim, 12288);
    EXPECT_EQ(single.mlp_mult_factor, 1);
}

}  // namespace
