// LingBot Video: the probe on catalogs of names and shapes; the routed experts against
// transformers' DeepseekV3MoE (with and without the correction bias, the same experts chosen);
// the selection's properties on hand-made scores; the dense MLP against torch; whole tiny networks
// (dense-only and mixed, F32 and F16) written from the manifests of
// tools/fixtures/make_lingbot_video_fixtures.py, read through the model loader and the probe,
// against torch modules written from the network's description; the position rows; the block's
// identity with zero modulation; segmented execution over loopback RPC; refused checkpoints and
// requests, with the runner staying usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/lingbot_video.h"

namespace {

using tavrin::lingbot_video::LingBotVideoConfig;
using tavrin::lingbot_video::LingBotVideoRunner;
using test::FixtureFile;
using test::host_tensor;

// Checkpoint names in the whole-network manifests start with this prefix, and the probe and the
// runners are given the same string. An edited record replaces a manifest record only when its
// full name matches, which is why local names go through under() first.
const std::string kPrefix = "model.diffusion_model";

using test::record;

// The catalog of a fixture manifest (names and ggml shapes, F32), with records replaced or added.
TensorStorageMap manifest_catalog(const std::string& manifest, const std::vector<TensorStorage>& edits = {}) {
    // The map is filled in two passes, manifest first and edits second, so an edit with a known
    // name overwrites that record and one with a new name is added beside it.
    TensorStorageMap m;
    const nlohmann::json m_json = test::read_manifest(test::diffusion_fixture(manifest));
    for (const auto& t : m_json.at("tensors")) {
        // Manifest shapes run from the slowest dimension to the fastest and ggml's ne runs the
        // other way, so the shape is read backwards: [32, 256, 64] in the manifest becomes {64,
        // 256, 32}.
        std::vector<int64_t> ne(t.at("shape").rbegin(), t.at("shape").rend());
        const std::string name = t.at("name");
        m[name] = record(name, ne);
    }
    for (const TensorStorage& ts : edits) {
        m[ts.name] = ts;
    }
    return m;
}

std::string under(const std::string& local) {
    return kPrefix + "." + local;
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST(LingBotVideoProbe, ReadsTheConfigurationFromNamesAndShapes) {
    // Each row is a small catalog and the checks on the configuration probed from it. The records
    // hold names and shapes without data, which is enough because the probe reads no values.
    struct Row {
        const char* what;
        std::vector<TensorStorage> records;
        std::function<void(const LingBotVideoConfig&)> check;
    };
    // Records of one routed feed-forward layer. The expert count is the last dimension of the w
    // tensors and the expert width the second of w1. The shared gate carries the combined width of
    // the shared experts, so 1024 over a width of 512 means 2 shared experts and 768 over 768
    // means 1.
    auto sparse_block = [](int i, int64_t experts, int64_t width, int64_t shared, bool bias) {
        const std::string ffn = "blocks." + std::to_string(i) + ".ffn.";
        std::vector<TensorStorage> r = {record(under(ffn + "router.weight"), {2048, experts}),
                                        record(under(ffn + "experts.w1"), {2048, width, experts}),
                                        record(under(ffn + "experts.w2"), {width, 2048, experts}),
                                        record(under(ffn + "experts.w3"), {2048, width, experts}),
                                        record(under(ffn + "shared_experts.gate_proj.weight"), {2048, shared})};
        if (bias) {
            r.push_back(record(under(ffn + "router.e_score_correction_bias"), {experts}));
        }
        return r;
    };
    auto join = [](std::vector<TensorStorage> a, const std::vector<TensorStorage>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // One norm per block is enough to establish the depth: the highest index is 29, so the probe
    // must report 30.
    std::vector<TensorStorage> thirty;
    for (int i = 0; i < 30; ++i) {
        thirty.push_back(record(under("blocks." + std::to_string(i) + ".norm1.weight"), {2048}));
    }
    const std::vector<Row> rows = {
        {"nothing under the prefix",
         {record("model.other.blocks.3.norm1.weight", {8})},
         [](const LingBotVideoConfig& c) {
             // The one record names block 3 under another root. Were the prefix ignored, the depth
             // would come out as 4; with nothing matching, the configuration's defaults must stay.
             EXPECT_EQ(c.depth, 24);
             EXPECT_EQ(c.hidden_size, 2048);
             EXPECT_EQ(c.num_heads, 16);
             EXPECT_EQ(c.text_dim, 2560);
             EXPECT_EQ(c.num_experts, 0);
             EXPECT_TRUE(c.sparse_layers.empty());
             EXPECT_FALSE(c.qkv_bias);
         }},
        {"a dense layout",
         {record(under("patch_embedder.weight"), {64, 1536}),
          record(under("text_embedder.linear_1.weight"), {4096, 1536}),
          record(under("time_embedder.linear_1.weight"), {320, 1536}),
          record(under("blocks.0.attn.norm_q.weight"), {128}), record(under("blocks.7.attn.to_q.bias"), {1536}),
          record(under("blocks.2.ffn.gate_proj.weight"), {1536, 4096}), record(under("proj_out.weight"), {1536, 128})},
         [](const LingBotVideoConfig& c) {
             // The sizes follow from the shapes. A patch covers 1 x 2 x 2 positions, so 64
             // embedder inputs are 16 channels and 128 projection outputs are 32. The head norm
             // has 128 values, so 1536 / 128 = 12 heads.
             EXPECT_EQ(c.hidden_size, 1536);
             EXPECT_EQ(c.in_channels, 16);
             EXPECT_EQ(c.text_dim, 4096);
             EXPECT_EQ(c.freq_dim, 320);
             EXPECT_EQ(c.num_heads, 12);
             EXPECT_TRUE(c.qkv_bias);
             EXPECT_EQ(c.ffn_dim, 4096);
             EXPECT_EQ(c.out_channels, 32);
             // The depth is the highest block index plus one, 7 + 1, although blocks 1 and 3 to 6
             // have no records here.
             EXPECT_EQ(c.depth, 8);
             EXPECT_TRUE(c.sparse_layers.empty());
             EXPECT_EQ(c.num_experts, 0);
         }},
        {"an embedder that is not whole patches keeps the channels",
         {record(under("patch_embedder.weight"), {66, 1536})},
         [](const LingBotVideoConfig& c) {
             // 66 is not a multiple of the 4 positions in a patch, so no channel count can be read
             // from it, but the width in the same record is still used.
             EXPECT_EQ(c.hidden_size, 1536);
             EXPECT_EQ(c.in_channels, 16);
         }},
        {"heads with the head norm first",
         {record(under("blocks.0.attn.norm_q.weight"), {128}), record(under("patch_embedder.weight"), {64, 3072})},
         [](const LingBotVideoConfig& c) { EXPECT_EQ(c.num_heads, 24); }},
        {"heads with the embedder first",
         {record(under("patch_embedder.weight"), {64, 3072}), record(under("blocks.0.attn.norm_q.weight"), {128})},
         [](const LingBotVideoConfig& c) { EXPECT_EQ(c.num_heads, 24); }},
        {"30 blocks", thirty, [](const LingBotVideoConfig& c) { EXPECT_EQ(c.depth, 30); }},
        {"experts in blocks 3 and 5 take their sizes from the stored shapes",
         join(sparse_block(5, 64, 512, 1024, true), sparse_block(3, 64, 512, 1024, false)),
         [](const LingBotVideoConfig& c) {
             // Block 5 is listed before block 3 to show that the order of the records does not
             // matter. The depth is again the highest index plus one, 6.
             EXPECT_EQ(c.sparse_layers, (std::set<int32_t>{3, 5}));
             EXPECT_EQ(c.depth, 6);
             EXPECT_EQ(c.num_experts, 64);
             EXPECT_EQ(c.moe_intermediate_size, 512);
             EXPECT_EQ(c.n_shared_experts, 2);
             // No name or shape in these records carries the routing constants from here down, so
             // this pins the values the probe leaves in place when a checkpoint cannot supply
             // them.
             EXPECT_EQ(c.num_experts_per_tok, 8);
             EXPECT_EQ(c.n_group, 4);
             EXPECT_EQ(c.topk_group, 2);
             EXPECT_FLOAT_EQ(c.route_scale, 2.5f);
             EXPECT_TRUE(c.norm_topk_prob);
         }},
        {"the published expert shapes", sparse_block(0, 128, 768, 768, true),
         [](const LingBotVideoConfig& c) {
             // Here the expert width equals the shared width, 768 / 768, which must give one
             // shared expert.
             EXPECT_EQ(c.num_experts, 128);
             EXPECT_EQ(c.moe_intermediate_size, 768);
             EXPECT_EQ(c.n_shared_experts, 1);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TensorStorageMap m;
        for (const TensorStorage& ts : r.records) {
            m[ts.name] = ts;
        }
        tavrin_test::LogCapture log;
        // The string starts non-empty so that the check below shows a successful probe clears it;
        // an untouched string would still read "stale".
        std::string error = "stale";
        const LingBotVideoConfig c = tavrin::lingbot_video::probe_config(m, kPrefix, &error);
        EXPECT_EQ(error, "");
        r.check(c);
        // The rotary axes add up to the width of one head, as in 2048 / 16 = 128 and 1536 / 12 =
        // 128, and must do so whichever records a row holds.
        EXPECT_EQ(c.axes_dim_sum, 128);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "lingbot_video: depth = " + std::to_string(c.depth)))
            << log.dump();
    }
}

TEST(LingBotVideoProbe, RoutingConstantsAreLogged) {
    tavrin_test::LogCapture log;
    // The error argument is left out here, so the probe must also work without a place to report
    // to.
    tavrin::lingbot_video::probe_config(manifest_catalog("lingbot_mixed.single32.manifest.json.gz"), kPrefix);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE,
                                 "depth = 2, hidden_size = 256, heads = 2, text_dim = 32, experts = 32, "
                                 "experts_per_tok = 8, n_group = 4, topk_group = 2, route_scale = 2.50, "
                                 "sparse_layers = 1, expert_width = 64, shared_experts = 1"))
        << log.dump();
}

// ---------------------------------------------------------------------------------------------
// A block on a runner of its own

// Runs one block (or any graph over its parameters), filled from a file written from a manifest
// and read through the model loader.
struct BlockFiles {
    // The folder is declared before the weights, so it is destroyed after them and the file
    // written into it outlives the loader that was given its path.
    test::TempFolder dir_;
    test::NetworkWeights weights_;
};

// The files are a base class rather than members because GGMLRunner's constructor takes
// weights_.manager. Bases are built in the order listed and before any member, so BlockFiles must
// stay first; as a member, the weights would not exist yet.
class BlockRunner : private BlockFiles, public GGMLRunner {
public:
    using Build = std::function<ggml_tensor*(GGMLRunnerContext*)>;

    // The steps depend on one another: the model file is written, registered as a source and
    // converted, then the block creates its parameters from the resulting catalog, and only then
    // are those parameters filled. When init refuses the catalog, ok stays false and nothing is
    // filled, so callers that need the weights assert ok first.
    BlockRunner(GGMLBlock& block, const std::string& manifest, const std::string& prefix)
        : BlockFiles(), GGMLRunner(test::cpu_backend(), weights_.manager) {
        const std::string file = dir_.path("block.safetensors");
        test::write_random_model(test::diffusion_fixture(manifest), file);
        EXPECT_TRUE(weights_.add_source(file, ""));
        weights_.convert(VERSION_LINGBOT_VIDEO);
        ok = block.init(get_params_ctx(), weights_.catalog(), prefix);
        if (ok) {
            weights_.fill(block, prefix, test::cpu_backend());
        }
    }
    std::string get_desc() override { return "lingbot_block"; }

    // Computes the graph whose final tensor `build` returns and hands back that tensor's values as
    // a flat vector. One tensor comes back per run, so a test that needs two results runs two
    // graphs.
    std::vector<float> run(const Build& build) {
        auto out = compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                GGMLRunnerContext c = get_context(gf);
                ggml_build_forward_expand(gf, build(&c));
                return gf;
            },
            2, true);
        // EXPECT is used because gtest's ASSERT needs a function returning void. On failure an
        // empty vector goes back, so the caller's comparison has something to fail on and the
        // empty optional is not dereferenced.
        EXPECT_TRUE(out.has_value());
        return out ? out->values() : std::vector<float>{};
    }
    // The tests call this from inside their build functions, so each graph gets input tensors of
    // its own.
    ggml_tensor* input(const tavrin::Tensor<float>& t) { return make_input_tensor(t); }

    bool ok = false;
};

// I32 ids [k, T] as F32 values, through a row gather of 0 .. E - 1.
ggml_tensor* ids_as_values(ggml_context* c, ggml_tensor* ids, int64_t experts) {
    // Row i of this [1, E] table holds the value i, so gathering by an id returns the id as a
    // float: id 12 picks row 12, which holds 12.0. The stop value of ggml_arange is exclusive. The
    // result is flat, with token t's k ids starting at t * k.
    ggml_tensor* table = ggml_reshape_2d(c, ggml_arange(c, 0.0f, (float)experts, 1.0f), 1, experts);
    return ggml_get_rows(c, table, ggml_reshape_1d(c, ids, ggml_nelements(ids)));
}

// The sizes match the block fixtures: width 256 and experts of width 64. With 16 experts the 4
// groups hold 4 each and the 2 kept groups offer 8 candidates; with 32 experts they offer 16.
// per_tok must not exceed that number.
LingBotVideoConfig routing_config(int64_t experts, int64_t per_tok) {
    LingBotVideoConfig c;
    c.hidden_size = 256;
    c.num_experts = experts;
    c.num_experts_per_tok = per_tok;
    c.moe_intermediate_size = 64;
    c.n_shared_experts = 1;
    c.norm_topk_prob = true;
    c.route_scale = 2.5f;
    c.n_group = 4;
    c.topk_group = 2;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Routed experts against transformers' DeepseekV3MoE

TEST(LingBotVideoExperts, MatchDeepseekV3MoEWithTheSameExpertsChosen) {
    const FixtureFile io("model/diffusion/lingbot_blocks.io.safetensors");
    const tavrin::Tensor<float> x = host_tensor(io.get("moe:x"));  // [256, 24]
    // Both cases share the input and the configuration. They differ in their manifests: one has
    // the correction bias among its tensors and the other does not.
    for (const char* c : {"moe_bias", "moe_plain"}) {
        SCOPED_TRACE(c);
        tavrin::lingbot_video::LingBotVideoSparseMoeBlock block(routing_config(16, 4));
        BlockRunner runner(block, std::string("lingbot_") + c + ".manifest.json.gz", "moe");
        ASSERT_TRUE(runner.ok);
        // The configuration says nothing about the bias, so the block must have learned of it from
        // the catalog during init.
        EXPECT_EQ(block.has_score_correction_bias, std::string(c) == "moe_bias");
        const std::vector<float> out = runner.run([&](GGMLRunnerContext* ctx) {
            // The block takes [width, tokens, batch], so the 24 tokens get a batch dimension of 1.
            return block.forward(ctx, ggml_reshape_3d(ctx->ctx, runner.input(x), 256, 24, 1));
        });
        const test::Agreement a = test::agreement(out, io.get(std::string(c) + ":out").values);
        EXPECT_LT(a.nmse, 1e-10) << "max abs " << a.max_abs;

        // The choice scores of the block's own weights, through the block's selection.
        std::map<std::string, ggml_tensor*> params;
        // The map is filled with the block's live parameter tensors, named under the prefix passed
        // here, so the second graph uses the same router weights as the forward pass above.
        block.get_param_tensors(params, "moe");
        const std::vector<float> ids = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_context* g = ctx->ctx;
            // The scores are recomputed outside forward, as the sigmoid of the router product, so
            // that the chosen ids can be observed; forward returns just the combined output.
            ggml_tensor* scores = ggml_sigmoid(g, ggml_mul_mat(g, params.at("moe.router.weight"), runner.input(x)));
            if (block.has_score_correction_bias) {
                // The bias has one value per expert, [16], and ggml_add repeats it over the 24
                // tokens.
                scores = ggml_add(g, scores, params.at("moe.router.e_score_correction_bias"));
            }
            return ids_as_values(g, block.select_experts(ctx, scores), 16);
        });
        // Ids are small whole numbers that a float holds exactly, so the comparison is exact, and
        // it covers the order within each token as well as the set.
        EXPECT_EQ(ids, io.get(std::string(c) + ":ids").values);  // every token, best first
    }
}

// ---------------------------------------------------------------------------------------------
// Selection properties on hand-made choice scores

struct Selection {
    // Both vectors are laid out token by token: entry t * k + i is the i-th best expert of token
    // t, and its weight has the same position in the other vector.
    std::vector<float> ids;
    std::vector<float> weights;
};

// select_experts and the combination weights of `scores` [E, T] under the routing of `config`.
Selection select(const LingBotVideoConfig& config, const std::vector<float>& scores, int64_t tokens) {
    // The ids come from the block's own select_experts and the weights from a Router set up by
    // hand with the same routing. The two must agree field by field, or the weights would belong
    // to other experts than the ids.
    tavrin::lingbot_video::LingBotVideoSparseMoeBlock block(config);
    tavrin::routed_experts::Routing routing;
    routing.num_experts = config.num_experts;
    routing.experts_per_tok = config.num_experts_per_tok;
    routing.n_group = config.n_group;
    routing.topk_group = config.topk_group;
    routing.min_weight_sum = tavrin::lingbot_video::kMinWeightSum;
    routing.scale = config.route_scale;
    tavrin::routed_experts::Router router(routing);
    // The manifest gives the runner a block to build and fill, but the graphs below take their
    // scores from `s`, so the loaded weights have no influence on the result.
    BlockRunner runner(block, "lingbot_moe_plain.manifest.json.gz", "moe");
    const tavrin::Tensor<float> s({config.num_experts, tokens}, scores);
    Selection out;
    out.ids = runner.run([&](GGMLRunnerContext* ctx) {
        return ids_as_values(ctx->ctx, block.select_experts(ctx, runner.input(s)), config.num_experts);
    });
    out.weights = runner.run([&](GGMLRunnerContext* ctx) {
        ggml_tensor* in = runner.input(s);
        // The same tensor serves for choosing and for weighting, so there is no correction bias
        // here and the expected weights can be worked out directly from the scores.
        return router.weights(ctx->ctx, in, router.select(ctx, in));
    });
    return out;
}

TEST(LingBotVideoExperts, SelectionKeepsTheBestGroupsInScoreOrder) {
    // 16 experts in 4 groups of 4, 2 groups kept, 4 per token. Token 0: expert 0 scores highest
    // but its group (0.99 + 0) loses to groups 2 (0.7 + 0.6) and 3 (0.65 + 0.62). Token 1: every
    // group ties on 1.0 + 0.5; exactly two groups survive, so the 4 chosen experts are the two
    // best of two groups. Token 2: ordinary scores, group 1 (0.9 + 0.8) and group 0 (0.5 + 0.4).
    std::vector<float> s(16 * 3, 0.0f);
    // Writes the listed scores into token `token`'s stretch of 16 values; experts that are not
    // listed keep a score of 0.
    auto set = [&](int token, std::vector<std::pair<int, float>> v) {
        for (auto [e, x] : v) {
            s[(size_t)(token * 16 + e)] = x;
        }
    };
    set(0, {{0, 0.99f}, {8, 0.7f}, {9, 0.6f}, {12, 0.65f}, {13, 0.62f}, {10, 0.1f}});
    set(1, {{0, 1.0f}, {1, 0.5f}, {4, 1.0f}, {5, 0.5f}, {8, 1.0f}, {9, 0.5f}, {12, 1.0f}, {13, 0.5f}});
    set(2, {{4, 0.9f}, {5, 0.8f}, {0, 0.5f}, {1, 0.4f}, {15, 0.45f}, {14, 0.3f}});
    const Selection sel = select(routing_config(16, 4), s, 3);
    ASSERT_EQ(sel.ids.size(), 12u);
    // Once groups 2 and 3 are kept, their experts compete together, so the order crosses groups:
    // 0.7 (8), 0.65 (12), 0.62 (13), 0.6 (9). Expert 10 with 0.1 is left over.
    EXPECT_EQ(std::vector<float>(sel.ids.begin(), sel.ids.begin() + 4), (std::vector<float>{8, 12, 13, 9}));
    std::set<int> groups;
    for (int i = 4; i < 8; ++i) {
        // Groups are runs of 4 consecutive ids, so the integer division gives the group: 9 / 4 =
        // 2. Which tied groups survive is left open, but the scores must come as 1.0, 1.0, 0.5,
        // 0.5. The offset of 16 is where token 1's scores begin.
        groups.insert((int)sel.ids[(size_t)i] / 4);
        EXPECT_EQ(s[(size_t)(16 + sel.ids[(size_t)i])], i < 6 ? 1.0f : 0.5f);
    }
    EXPECT_EQ(groups.size(), 2u);  // tied groups: two kept, in ggml's sort order, never more
    // Group 3 sums to 0.45 + 0.3 = 0.75 and loses to group 0 with 0.9, so expert 15 is dropped
    // although its 0.45 beats the 0.4 of the chosen expert 1.
    EXPECT_EQ(std::vector<float>(sel.ids.begin() + 8, sel.ids.end()), (std::vector<float>{4, 5, 0, 1}));
    // Normalised and scaled: each token's weights sum to the route scale.
    for (int t = 0; t < 3; ++t) {
        float sum = 0.0f;
        for (int i = 0; i < 4; ++i) {
            sum += sel.weights[(size_t)(t * 4 + i)];
        }
        EXPECT_NEAR(sum, 2.5f, 1e-5f);
    }
    // Index 8 is token 2's best expert, number 4. Its score of 0.9 is divided by 0.9 + 0.8 + 0.5 +
    // 0.4 = 2.6 and scaled by 2.5, about 0.865.
    EXPECT_NEAR(sel.weights[8], 2.5f * 0.9f / 2.6f, 1e-6f);
}

TEST(LingBotVideoExperts, OneExpertPerTokenKeepsItsScoreAndTinySumsAreClamped) {
    std::vector<float> s(16 * 2, 0.0f);
    s[3] = 0.3f;                     // token 0: group 0 (0.3 + 0) against nothing
    for (int e = 16; e < 32; ++e) {  // token 1: scores far below 2^-14 in total
        // Expert j of token 1 scores (j + 1) x 1e-6, so the scores rise with the id and expert 15
        // has the highest, 16e-6.
        s[(size_t)e] = 1e-6f * (float)(e - 15);
    }
    const Selection one = select(routing_config(16, 1), s, 2);
    EXPECT_EQ(one.ids[0], 3.0f);
    // With a single expert, normalising would divide the score by itself and turn every weight
    // into 2.5. The score has to survive instead: 0.3 x 2.5 = 0.75.
    EXPECT_FLOAT_EQ(one.weights[0], 0.3f * 2.5f);  // not normalised
    const Selection four = select(routing_config(16, 4), s, 2);
    // Token 1 keeps groups 3 and 2; its four best are 16, 15, 14, 13 (x 1e-6), summing 5.8e-5 < 2^-14.
    EXPECT_EQ(std::vector<float>(four.ids.begin() + 4, four.ids.end()), (std::vector<float>{15, 14, 13, 12}));
    // The divisor is the lower bound and not the true sum. With 2^-14 the weight is about 0.655,
    // while dividing by 5.8e-5 would give about 0.690, so the tolerance of 1e-6 tells the two
    // apart.
    EXPECT_NEAR(four.weights[4], 16e-6f / tavrin::lingbot_video::kMinWeightSum * 2.5f, 1e-6f);
}

TEST(LingBotVideoExperts, DenseMlpMatchesTorch) {
    const FixtureFile io("model/diffusion/lingbot_blocks.io.safetensors");
    // The width of 256 and the inner width of 128 have to match the shapes in the manifest, or
    // init refuses them and the assertion below stops the test.
    tavrin::lingbot_video::LingBotVideoMLP mlp(256, 128);
    BlockRunner runner(mlp, "lingbot_mlp.manifest.json.gz", "mlp");
    ASSERT_TRUE(runner.ok);
    const tavrin::Tensor<float> x = host_tensor(io.get("mlp:x"));
    const std::vector<float> out =
        runner.run([&](GGMLRunnerContext* ctx) { return mlp.forward(ctx, runner.input(x)); });
    EXPECT_LT(test::agreement(out, io.get("mlp:out").values).nmse, 1e-11);
}

// ---------------------------------------------------------------------------------------------
// Whole networks

using LoadedNetwork = test::LoadedNetwork<LingBotVideoRunner>;

// The network and the layout together name the fixture, as in "lingbot_mixed.single32". The
// returned object owns the runner, so tests hold on to it while they use n->runner.
std::unique_ptr<LoadedNetwork> load(const std::string& net, const std::string& layout,
                                    ggml_backend_t backend = test::cpu_backend()) {
    return test::load_network<LingBotVideoRunner>(net + "." + layout, VERSION_LINGBOT_VIDEO, kPrefix, backend);
}

// The inputs of one request, held by value. run() passes their addresses in DiffusionParams, so
// the Call has to live until compute returns; a temporary, as in Call(io).run(...), lasts long
// enough.
struct Call {
    tavrin::Tensor<float> x, t, context;
    explicit Call(const FixtureFile& io)
        : x(host_tensor(io.get("x"))), t(host_tensor(io.get("t"))), context(host_tensor(io.get("context"))) {}
    tavrin::Tensor<float> run(LingBotVideoRunner& runner) const {
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        return runner.compute(2, p);
    }
};

TEST(LingBotVideoNetwork, OneCallMatchesTheTorchModules) {
    // F32: the float32 references up to summation order. F16 weights: ggml rounds the activations of
    // each product to F16 as well; the references use the same F16-rounded weights.
    const std::pair<const char*, double> layouts[] = {{"single32", 1e-9}, {"single", 1e-5}};
    for (const char* net : {"lingbot_dense", "lingbot_mixed"}) {
        const FixtureFile io("model/diffusion/" + std::string(net) + ".io.safetensors");
        for (const auto& [layout, tolerance] : layouts) {
            SCOPED_TRACE(std::string(net) + " " + layout);
            auto n = load(net, layout);
            ASSERT_TRUE(n->runner->init_ok()) << n->runner->init_error();
            // Shows that the probe found the layers the fixture was made with: none in the dense
            // network and one in the mixed network.
            EXPECT_EQ(n->runner->config.sparse_layers.size(), std::string(net) == "lingbot_mixed" ? 1u : 0u);
            const tavrin::Tensor<float> out = Call(io).run(*n->runner);
            // The output has the latent's own shape: 6 columns, 4 rows, 3 frames, 16 channels,
            // batch 1. It is asserted first so that the agreement below compares vectors laid out
            // alike.
            ASSERT_EQ(out.shape(), (tavrin::Shape{6, 4, 3, 16, 1}));
            // Each layout has its own reference, "single32:out" or "single:out", because the F16
            // weights are rounded and lead to a different exact answer.
            const test::Agreement a = test::agreement(out.values(), io.get(std::string(layout) + ":out").values);
            EXPECT_LT(a.nmse, tolerance) << "max abs " << a.max_abs;
        }
    }
}

TEST(LingBotVideoNetwork, PositionRowsPutTheVideoOneStepAfterTheText) {
    const FixtureFile io("model/diffusion/lingbot_dense.io.safetensors");
    const std::vector<float> want = io.get("positions").values;  // [3, 23]: 18 video rows, then 5 text rows
    LingBotVideoConfig c;
    std::vector<float> got;
    // The latent of 3 frames, 4 rows and 6 columns in (1, 2, 2) patches gives 3 x 2 x 3 = 18 video
    // rows, and the 5 text tokens bring the total to 23.
    for (const auto& row : tavrin::lingbot_video::position_ids(3, 4, 6, c, 5)) {
        got.insert(got.end(), row.begin(), row.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 3), (std::vector<float>{6, 0, 0}));  // L_txt + 1
    EXPECT_EQ(std::vector<float>(got.end() - 3, got.end()), (std::vector<float>{5, 0, 0}));
    // The runner's rows of its latest call are the same.
    auto n = load("lingbot_dense", "single32");
    // The call has to come first, since positions() and rotary_table() report on the latest
    // request. Asserting on its output keeps a refused call from being mistaken for wrong rows.
    ASSERT_FALSE(Call(io).run(*n->runner).empty());
    std::vector<float> runner_rows;
    for (const auto& row : n->runner->positions()) {
        runner_rows.insert(runner_rows.end(), row.begin(), row.end());
    }
    EXPECT_EQ(runner_rows, want);
    // Each of the 23 rows has 64 rotations, one per pair of the 128 values in a head, and each
    // rotation is a 2 x 2 matrix of 4 values.
    EXPECT_EQ(n->runner->rotary_table().size(), 23u * 64 * 4);
}

TEST(LingBotVideoNetwork, ABlockWithoutModulationIsTheIdentity) {
    // The sparse block of the mixed network with its table zeroed: shift, scale and gate are 0 and
    // tanh(0) = 0, so both residual branches vanish whatever attention and experts compute.
    LingBotVideoConfig c = routing_config(32, 8);
    c.num_heads = 2;
    c.sparse_layers = {1};
    tavrin::lingbot_video::LingBotVideoBlock block(c, true);
    BlockRunner runner(block, "lingbot_mixed.single32.manifest.json.gz", kPrefix + ".blocks.1");
    ASSERT_TRUE(runner.ok);
    std::map<std::string, ggml_tensor*> params;
    block.get_param_tensors(params, "b");
    ggml_tensor* table = params.at("b.scale_shift_table");
    // The table is overwritten after the constructor has filled the block; done earlier, the
    // random weights would replace the zeros.
    test::fill_tensor(table, std::vector<float>((size_t)ggml_nelements(table), 0.0f));
    const int64_t L = 7;
    std::vector<float> xv((size_t)(256 * L));
    for (size_t i = 0; i < xv.size(); ++i) {
        // The input varies and reaches a magnitude of about 3, so a branch that leaked into the
        // output would show.
        xv[i] = std::sin(0.37f * (float)i) * 3.0f;
    }
    // The modulation input has 6 x 256 values: shift, scale and gate for each of the two residual
    // branches.
    const tavrin::Tensor<float> x({256, L, 1}, xv), mod({6 * 256, 1, 1});
    std::vector<float> pe_values;
    // 1 frame of 2 rows and 12 columns gives 1 x 1 x 6 = 6 patches, and one text row makes 7. This
    // must equal L, or the table would not fit the [2, 2, 64, L] tensor below.
    const tavrin::rope::Ids ids = tavrin::lingbot_video::position_ids(1, 2, 12, c, 1);  // 6 video rows and 1 text row
    pe_values = tavrin::rope::embed_nd(ids, 1, {256.0f, 256.0f, 256.0f}, c.axes_dim);
    const tavrin::Tensor<float> pe({2, 2, 64, L}, pe_values);
    const std::vector<float> out = runner.run([&](GGMLRunnerContext* ctx) {
        return block.forward(ctx, runner.input(x), runner.input(mod), runner.input(pe), nullptr);
    });
    // Equality is exact because adding zero to a finite value does not change it; no tolerance is
    // needed.
    EXPECT_EQ(out, xv);
}

// The mixed network on a loopback RPC server, once whole and once with room for the weights and
// 512 KiB of buffers, so it runs segment by segment between its depth + 1 cut marks.
using test::SegmentedExecution;
// At depth 2 there are 3 cut marks, after the prelude and after each block, and they divide the
// graph into 4 segments. The result is held to the same reference and the same 1e-9 bound as the
// unsplit run on the CPU.
INSTANTIATE_TEST_SUITE_P(LingBotVideo, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "lingbot_mixed single32",
                             [](ggml_backend_t backend) {
                                 // The request is shared with the lambda returned below, which
                                 // runs after this factory has finished. Capturing a local by
                                 // reference there would leave it dangling.
                                 const auto call = std::make_shared<Call>(
                                     FixtureFile("model/diffusion/lingbot_mixed.io.safetensors"));
                                 return test::cut_network(load("lingbot_mixed", "single32", backend), kPrefix,
                                                          [call](auto& runner) { return call->run(runner); });
                             },
                             512 << 10,
                             "lingbot_video using 4 segments",
                             {"lingbot_video.prelude", "lingbot_video.blocks.0", "lingbot_video.blocks.1"},
                             "lingbot_video using",
                             "model/diffusion/lingbot_mixed.io.safetensors",
                             "single32:out",
                             1e-9,
                             false}));

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(LingBotVideoRunner, CheckpointsItCannotBuildAreRefusedWithTheWeightNamed) {
    // The edits to routed experts go to block 1, the mixed network's one sparse layer; the edits
    // to modulation and attention go to block 0.
    const std::string ffn = "blocks.1.ffn.";
    struct Row {
        const char* what;
        std::vector<TensorStorage> edits;
        const char* fragment;
    };
    // Each case changes as little as it can. 18 experts leave 2 over when split by 4. A w1 with 4
    // experts sets the count the probe reads, fewer than the 8 chosen per token. 48 is not a
    // multiple of q4_0's block of 32. 1000 is not a multiple of 6, while 128 x 6 = 768 is one but
    // has the wrong width. Heads of 64 make 256 / 64 = 4 of them, and 96 / 64 is one and a half
    // experts.
    const Row rows[] = {
        {"experts that four groups do not divide",
         {record(under(ffn + "experts.w1"), {256, 64, 18}), record(under(ffn + "router.weight"), {256, 18})},
         "18 experts cannot be split into 4 equal groups"},
        {"groups of one expert",
         {record(under(ffn + "experts.w1"), {256, 64, 4})},
         "8 experts per token out of 4 cannot be routed"},
        {"a mismatched experts.w2",
         {record(under(ffn + "experts.w2"), {64, 256, 31})},
         "model.diffusion_model.blocks.1.ffn.experts.w2 [64, 256, 31] does not fit the network's [64, 256, 32]"},
        {"an expert width of 48 in Q4_0",
         {record(under(ffn + "experts.w1"), {256, 48, 32}),
          record(under(ffn + "experts.w2"), {48, 256, 32}, GGML_TYPE_Q4_0),
          record(under(ffn + "shared_experts.gate_proj.weight"), {256, 48})},
         "'model.diffusion_model.blocks.1.ffn.experts.w2' is q4_0 with rows of 48 values, not whole blocks of 32"},
        {"a modulation table of 1000 values",
         {record(under("blocks.0.scale_shift_table"), {1000, 1})},
         "'model.diffusion_model.blocks.0.scale_shift_table' [1000, 1] holds 1000 values, not a multiple of 6"},
        {"a modulation table of another width",
         {record(under("blocks.0.scale_shift_table"), {128, 6, 1})},
         "holds 768 values; the network takes 6 x 256 = 1536"},
        {"heads narrower than the rotary table",
         {record(under("blocks.0.attn.norm_q.weight"), {64})},
         "heads of 64 values (256 / 4) do not fit the rotary table of 128"},
        {"a shared expert of a width that is no whole expert",
         {record(under(ffn + "shared_experts.gate_proj.weight"), {256, 96})},
         "is not a whole number of experts of width 64"},
    };
    const FixtureFile io("model/diffusion/lingbot_mixed.io.safetensors");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        // The runner is built from the catalog alone, with no file behind it, so the refusal has
        // to come from names and shapes before any data is read.
        LingBotVideoRunner runner(test::cpu_backend(),
                                  manifest_catalog("lingbot_mixed.single32.manifest.json.gz", r.edits), kPrefix);
        EXPECT_FALSE(runner.init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_TRUE(params.empty());  // nothing half built
        // Calling a runner whose init failed must return an empty result and not reach the missing
        // parameters.
        EXPECT_TRUE(Call(io).run(runner).empty());
    }
    // A block index past the bound is ignored with a warning; the network builds.
    tavrin_test::LogCapture log;
    // The index has 20 digits, more than a 64-bit integer can hold, so it cannot be converted and
    // must not affect the depth, which stays 2.
    LingBotVideoRunner runner(test::cpu_backend(),
                              manifest_catalog("lingbot_mixed.single32.manifest.json.gz",
                                               {record(under("blocks.99999999999999999999.norm1.weight"), {256})}),
                              kPrefix);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    EXPECT_EQ(runner.config.depth, 2);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "blocks.99999999999999999999.norm1.weight")) << log.dump();
}

TEST(LingBotVideoRunner, RecordsWhoseRoutingCannotWorkAreRefused) {
    struct Row {
        const char* what;
        std::function<void(LingBotVideoConfig&)> edit;
        const char* fragment;
    };
    // In the first case the count per token drops to 2 along with the experts, so that the 2 kept
    // groups of 1 could still supply it and the group size is what gets refused. Layer 24 is one
    // past the last of the default 24 blocks, and 256 does not divide by 3.
    const Row rows[] = {
        {"groups of one expert", [](LingBotVideoConfig& c) { c.num_experts = 4, c.num_experts_per_tok = 2; },
         "groups of 1 experts (4 in 4 groups) are too small to score by their best 2"},
        {"more kept groups than groups", [](LingBotVideoConfig& c) { c.topk_group = 5; }, "keeping 5 groups out of 4"},
        {"groups that do not divide", [](LingBotVideoConfig& c) { c.num_experts = 18; }, "18 experts cannot be split"},
        {"no expert per token", [](LingBotVideoConfig& c) { c.num_experts_per_tok = 0; }, "cannot be routed"},
        {"an expert layer past the blocks", [](LingBotVideoConfig& c) { c.sparse_layers = {24}; },
         "outside the 24 blocks"},
        {"three heads", [](LingBotVideoConfig& c) { c.num_heads = 3; }, "do not fit the rotary table"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LingBotVideoConfig c = routing_config(16, 4);
        c.hidden_size = 256;
        c.num_heads = 2;
        c.sparse_layers = {1};
        // The starting configuration must pass, so that the refusal after the edit can be put down
        // to the edit alone.
        EXPECT_EQ(tavrin::lingbot_video::check_config(c), "");
        r.edit(c);
        EXPECT_NE(tavrin::lingbot_video::check_config(c).find(r.fragment), std::string::npos)
            << tavrin::lingbot_video::check_config(c);
        tavrin_test::LogCapture log;
        // The configuration is passed in and the catalog is empty, so nothing is probed. The
        // runner must report the same fragment that check_config returned above.
        LingBotVideoRunner runner(test::cpu_backend(), {}, kPrefix, c);  // a record of its own: no abort
        EXPECT_FALSE(runner.init_ok());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
    }
}

TEST(LingBotVideoRunner, RequestsItCannotServeGetOneErrorAndTheNextCallWorks) {
    const FixtureFile io("model/diffusion/lingbot_dense.io.safetensors");
    auto n = load("lingbot_dense", "single32");
    ASSERT_TRUE(n->runner->init_ok());
    const Call good(io);
    const tavrin::Tensor<float> before = good.run(*n->runner);
    ASSERT_FALSE(before.empty());
    // Kept to compare with after each refused request. The table belongs to the latest graph, so a
    // changed one would mean that work had begun before the refusal.
    const std::vector<float> table = n->runner->rotary_table();
    struct Row {
        const char* what;
        std::function<void(Call&)> edit;
        // A Call holds its context by value and cannot express a missing one, so this flag makes
        // the loop pass a null pointer instead.
        bool drop_context;
        const char* fragment;
    };
    const Row rows[] = {
        {"a 4-D latent",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({6, 4, 3, 16});
         },
         false, "five-dimensional"},
        {"a missing context", [](Call&) {}, true, "a text context is required"},
        {"15 channels",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({6, 4, 3, 15, 1});
         },
         false, "does not have the network's 16 channels"},
        {"7 columns",
         [](Call& c) {
             // 7 columns cannot be divided into patches 2 wide; the other dimensions stay as in
             // the good request.
             c.x = tavrin::Tensor<float>({7, 4, 3, 16, 1});
         },
         false, "is not made of whole (1, 2, 2) patches"},
        {"a batch of 2",
         [](Call& c) {
             c.x = tavrin::Tensor<float>({6, 4, 3, 16, 2});
         },
         false, "a batch of 2"},
        {"two timesteps",
         [](Call& c) {
             // The good request carries a batch of one, so two timesteps do not match it even
             // though both values are finite.
             c.t = tavrin::Tensor<float>({2}, {1.0f, 2.0f});
         },
         false, "one finite timestep"},
        {"a NaN timestep", [](Call& c) { c.t = tavrin::Tensor<float>({1}, {NAN}); }, false,
         "a timestep is not a finite number"},
        {"a context of another width",
         [](Call& c) {
             // The text width is one short of the network's 32, while the 5 tokens and the batch
             // of 1 are unchanged.
             c.context = tavrin::Tensor<float>({31, 5, 1});
         },
         false, "width 32"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh request for each row keeps one row's edit from carrying over into the next.
        Call bad(io);
        r.edit(bad);
        DiffusionParams p;
        p.x = &bad.x;
        p.timesteps = &bad.t;
        p.context = r.drop_context ? nullptr : &bad.context;
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n->runner->compute(2, p).empty());
        // One error per refusal: the layers above the check must not report it again. The count is
        // taken before the good call below, whose messages would reach the same capture.
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.fragment)) << log.dump();
        EXPECT_EQ(n->runner->rotary_table(), table);  // no graph was built
        // The good request must give the same result after each refusal, which shows that a
        // refused call leaves nothing behind in the runner.
        EXPECT_TRUE(same_bits(good.run(*n->runner), before));
    }
}

}  // namespace
