// The expert layers and the gated delta-rule layer of the language-model encoders, each run by a
// one-block runner on the fixture weights (read through the model loader's catalog) against
// tests/fixtures/model/te/llm_layers.safetensors, written by tools/fixtures/make_llm_layer_fixtures.py:
// transformers' GptOssMLP, BailingHybridMoE (Ling's group-limited MoE, the LLaDA2 / Bailing routing)
// and Qwen3_5GatedDeltaNet. Then the records these layers must refuse without aborting.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "common/log_capture.h"
#include "common/tensor_records.h"
#include "core/graph/ggml_runner.h"
#include "core/graph/static_residency_manager.h"
#include "core/tensor/tensor.h"
#include "ggml-cpu.h"
#include "model/block_harness.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_moe.h"
#include "model_io/model_loader.h"

namespace {

using tavrin::llm::LLMArch;
using tavrin::llm::LLMConfig;

const test::FixtureFile& fixtures() {
    static const test::FixtureFile file("model/te/llm_layers.safetensors");
    return file;
}

// Parses the fixture once for all tests. The lambda returns the map by value, so the catalog
// outlives the local loader it came from.
const TensorStorageMap& catalog() {
    static const TensorStorageMap map = [] {
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(fixtures().path(), ""));
        return loader.catalog();
    }();
    return map;
}

tavrin::Tensor<float> fixture_tensor(const std::string& name) {
    const test::FixtureTensor t = fixtures().get(name);
    return tavrin::Tensor<float>(t.ne, t.values);
}

// Runs one block: parameters created from the catalog under `prefix`, placed by a static residency
// manager and filled from the fixture tensors of the same names.
class LayerRunner : public GGMLRunner {
public:
    using Forward = std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor* x, ggml_tensor* mask)>;

    // The steps depend on each other: init creates the tensors in the parameter context with the
    // shapes and types it settles on from the catalog, add_params gives them memory on the
    // backend, and only then can values be written. The block is used by reference and its tensors
    // live in this runner's context, so both must stay alive until the last run.
    LayerRunner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager, GGMLBlock& block,
                const TensorStorageMap& catalog, const std::string& prefix)
        : GGMLRunner(backend, manager) {
        ok = block.init(get_params_ctx(), catalog, prefix);
        // A refused init leaves no complete set of parameters to place, so the constructor stops
        // and the caller sees it through ok.
        if (!ok) {
            return;
        }
        std::map<std::string, ggml_tensor*> tensors;
        // The names carry the prefix, which makes them equal to the names in the fixture file; the
        // fill loop below relies on that.
        block.get_param_tensors(tensors, prefix);
        std::vector<ggml_tensor*> all;
        // Walks the context itself and not the named map, so that every tensor created there gets
        // memory, whether or not the block reports it by name.
        for (ggml_tensor* t = ggml_get_first_tensor(get_params_ctx()); t;
             t = ggml_get_next_tensor(get_params_ctx(), t)) {
            all.push_back(t);
        }
        // Must come before the fill loop: until they are placed, the tensors have no storage to
        // write to.
        ok = manager->add_params(all, backend);
        for (auto& [name, t] : tensors) {
            test::set_tensor_values(t, fixtures().get(name).values);
        }
    }
    std::string get_desc() override { return "llm_layer"; }

    // Builds a graph around the given forward function, computes it and returns the output as a
    // flat vector. A failed computation is recorded as a test failure and gives an empty vector,
    // so the caller does not have to unwrap an optional.
    std::vector<float> run(const Forward& forward, const tavrin::Tensor<float>& x,
                           const std::optional<tavrin::Tensor<float>>& mask = std::nullopt) {
        auto out = compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(4096);
                GGMLRunnerContext c = get_context(gf);
                // Without a mask the forward function receives a null tensor, which is a case of
                // its own and differs from a mask of zeros.
                ggml_tensor* m = mask ? make_input_tensor(*mask) : nullptr;
                ggml_build_forward_expand(gf, forward(&c, make_input_tensor(x), m));  // F32 [H, n, B]
                return gf;
            },
            2, true);
        EXPECT_TRUE(out.has_value());
        return out ? out->values() : std::vector<float>{};
    }

    // True once both init and placement have succeeded. Callers must check it before run, since
    // after a refusal the weights are neither placed nor filled.
    bool ok = false;
};

// The backend is declared first so that it is destroyed last, after the manager that placed
// tensors on it. Tests declare this struct before the runner for the same reason.
struct Backend {
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    Backend() { ggml_backend_cpu_set_n_threads(backend.get(), 2); }
};

// Both width fields get the same value, so a layer finds it in whichever one it reads. With 8
// experts, 4 groups of 2 are formed and the best 2 groups kept, which leaves 4 candidates for the
// 3 experts of a token. The group settings do not bind the GPT-OSS layer: its cases run with 5
// experts, which 4 groups could not divide.
LLMConfig moe_params(LLMArch arch, int64_t hidden, int64_t inter, int64_t experts, int64_t per_tok) {
    LLMConfig p;
    p.arch = arch;
    p.hidden_size = hidden;
    p.intermediate_size = inter;
    p.moe_intermediate_size = inter;
    p.num_experts = experts;
    p.num_experts_per_tok = per_tok;
    p.n_group = 4;
    p.topk_group = 2;
    p.routed_scaling_factor = 2.5f;
    p.num_shared_experts = 1;
    p.hidden_act = 0;
    return p;
}

// The smallest shape that still has more value heads than key heads, 4 against 2; the value heads
// must be a multiple of the key heads. The flag selects which decay parameter the layer creates, A
// when it is set and A_log when it is not.
LLMConfig delta_params(bool a_stored) {
    LLMConfig p;
    p.arch = LLMArch::QWEN3_5;
    p.hidden_size = 8;
    p.linear_head_dim = 4;
    p.linear_num_k_heads = 2;
    p.linear_num_v_heads = 4;
    p.linear_conv_kernel = 4;
    p.linear_attn_a_stored = a_stored;
    return p;
}

// The name does three jobs: it is the prefix of the weights in the fixture file, the stem of the
// input, mask and output tensors (":x", ":mask", ":out") and the gtest name of the case. It must
// therefore match the fixture exactly, be unique, and use only letters, digits and underscores.
struct LayerCase {
    std::string name;
    // A factory and not a block, because a block is bound to the context it was initialised in;
    // each test makes its own.
    std::function<std::shared_ptr<GGMLBlock>()> make;
    double tolerance;  // normalised mean squared error against the reference
    bool with_mask = false;

    // gtest finds this by argument-dependent lookup and prints the name in failure messages, where
    // it would otherwise dump the bytes of the struct.
    friend void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }
};

// The configuration is copied into the closure, so the factory stays valid after the temporary it
// was made from is gone, and each call yields a fresh block.
template <typename T>
std::function<std::shared_ptr<GGMLBlock>()> make(LLMConfig p) {
    return [p] { return std::make_shared<T>(p); };
}

// The returned function holds a reference to the caller's shared_ptr and not a copy, so that
// variable must outlive each use. The cast is unchecked: T has to be the real type of the block,
// which forward_for establishes first.
template <typename T>
LayerRunner::Forward forward_of(std::shared_ptr<GGMLBlock>& block) {
    return [&block](GGMLRunnerContext* c, ggml_tensor* x, ggml_tensor* mask) {
        // Of the three layers only this one takes an image mask. The choice is made at compile
        // time because the other forward functions have no such parameter and the call would not
        // compile for them.
        if constexpr (std::is_same_v<T, tavrin::llm::LLaDA2MoEMLP>) {
            return static_cast<T&>(*block).forward(c, x, mask);
        } else {
            (void)mask;
            return static_cast<T&>(*block).forward(c, x);
        }
    };
}

// Tolerances: F32 throughout ~1e-12 (the references compute in float32 too, so ~1e-11 leaves
// room for summation order); F16 expert weights make ggml round the activations to F16 as well
// (~1e-6); the delta rule's chunked torch form against the per-token recurrence ~1e-10.
std::vector<LayerCase> cases() {
    // Some entries share one configuration, such as llada2_fused and llada2_flat_split. What
    // differs is the weights stored under each name, since init picks the layout from the catalog.
    return {
        {"gpt_oss_fused", make<tavrin::llm::GPTOSSMLP>(moe_params(LLMArch::GPT_OSS_20B, 8, 4, 5, 2)), 1e-10},
        {"gpt_oss_split_f16", make<tavrin::llm::GPTOSSMLP>(moe_params(LLMArch::GPT_OSS_20B, 8, 4, 5, 3)), 1e-5},
        {"gpt_oss_k1", make<tavrin::llm::GPTOSSMLP>(moe_params(LLMArch::GPT_OSS_20B, 8, 4, 4, 1)), 1e-10},
        {"llada2_fused", make<tavrin::llm::LLaDA2MoEMLP>(moe_params(LLMArch::LLADA2_MOE, 8, 4, 8, 3)), 1e-10},
        {"llada2_flat_split", make<tavrin::llm::LLaDA2MoEMLP>(moe_params(LLMArch::LLADA2_MOE, 8, 4, 8, 3)), 1e-10},
        {"llada2_k1",
         [] {
             // A single expert per token is the edge of the selection, and the shared expert is
             // switched off so that the output comes from the routed path alone.
             LLMConfig p = moe_params(LLMArch::LLADA2_MOE, 8, 4, 8, 1);
             p.num_shared_experts = 0;
             return std::make_shared<tavrin::llm::LLaDA2MoEMLP>(p);
         },
         1e-10},
        {"llada2_preset_routing",
         [] {
             // 256 experts in 8 groups give 32 per group; keeping 4 groups leaves 128 candidates,
             // from which 8 are picked for each token.
             LLMConfig p = moe_params(LLMArch::LLADA2_MOE, 4, 2, 256, 8);
             p.n_group = 8;
             p.topk_group = 4;
             p.num_shared_experts = 0;
             return std::make_shared<tavrin::llm::LLaDA2MoEMLP>(p);
         },
         1e-5},
        {"bailing_image", make<tavrin::llm::LLaDA2MoEMLP>(moe_params(LLMArch::BAILING_MOE, 8, 4, 8, 3)), 1e-10, true},
        {"delta_a_log", make<tavrin::llm::Qwen35DeltaNet>(delta_params(false)), 1e-9},
        {"delta_a_stored", make<tavrin::llm::Qwen35DeltaNet>(delta_params(true)), 1e-9},
        {"delta_one_token", make<tavrin::llm::Qwen35DeltaNet>(delta_params(false)), 1e-9},
    };
}

// Recovers the concrete type behind the common base pointer. The last line is a fallback without a
// check, so a new layer type needs its own branch here before it can appear in the cases.
LayerRunner::Forward forward_for(std::shared_ptr<GGMLBlock>& block) {
    if (dynamic_cast<tavrin::llm::GPTOSSMLP*>(block.get()) != nullptr) {
        return forward_of<tavrin::llm::GPTOSSMLP>(block);
    }
    if (dynamic_cast<tavrin::llm::LLaDA2MoEMLP*>(block.get()) != nullptr) {
        return forward_of<tavrin::llm::LLaDA2MoEMLP>(block);
    }
    return forward_of<tavrin::llm::Qwen35DeltaNet>(block);
}

class LLMLayerNumerics : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LLMLayerNumerics, MatchesTheTransformersLayer) {
    const LayerCase& c = GetParam();
    // Backend, block and runner are declared in the order of their dependence, so destruction runs
    // the other way and the runner goes before the block and the backend it refers to.
    Backend b;
    std::shared_ptr<GGMLBlock> block = c.make();
    LayerRunner runner(b.backend.get(), b.manager, *block, catalog(), c.name);
    ASSERT_TRUE(runner.ok);
    const auto x = fixture_tensor(c.name + ":x");
    std::optional<tavrin::Tensor<float>> mask;
    // The mask is loaded only where the case asks for it; the others pass an empty optional, which
    // reaches the layer as a null tensor.
    if (c.with_mask) {
        mask = fixture_tensor(c.name + ":mask");
    }
    const std::vector<float> got = runner.run(forward_for(block), x, mask);
    const std::vector<float> want = fixtures().get(c.name + ":out").values;
    EXPECT_LT(test::nmse(got, want), c.tolerance) << "max abs diff " << test::max_abs_diff(got, want);
}

INSTANTIATE_TEST_SUITE_P(Layers, LLMLayerNumerics, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Without an image mask, or with one that marks no token, "bailing_moe" routes every token with
// the text router: the output is the text-only reference.
TEST(LLaDA2MoEMLP, BailingWithoutImageTokensRoutesAsText) {
    const auto x = fixture_tensor("bailing_image:x");
    const std::vector<float> want = fixtures().get("bailing_image:out_text").values;
    // One value per token over the whole batch: x is [H, n, B], so the mask has n * B entries in a
    // single dimension.
    tavrin::Tensor<float> zeros({x.shape()[1] * x.shape()[2]}, std::vector<float>(x.shape()[1] * x.shape()[2], 0.0f));
    for (const std::optional<tavrin::Tensor<float>>& mask :
         {std::optional<tavrin::Tensor<float>>(), std::optional(zeros)}) {
        Backend b;
        std::shared_ptr<GGMLBlock> block =
            std::make_shared<tavrin::llm::LLaDA2MoEMLP>(moe_params(LLMArch::BAILING_MOE, 8, 4, 8, 3));
        LayerRunner runner(b.backend.get(), b.manager, *block, catalog(), "bailing_image");
        ASSERT_TRUE(runner.ok);
        const std::vector<float> got = runner.run(forward_for(block), x, mask);
        EXPECT_LT(test::nmse(got, want), 1e-10) << (mask ? "all-zero mask" : "no mask");
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

using test::record;

// A refusal comes either from the records, when a stored shape does not fit, or from the
// configuration alone, in which case the list of records is empty.
struct RefusalCase {
    std::string name;
    std::function<std::shared_ptr<GGMLBlock>()> make;
    std::vector<TensorStorage> records;  // under the prefix "mlp."
    std::string message;                 // a fragment of the logged reason

    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RefusalCase> refusal_cases() {
    // Each helper takes an edit and returns a factory. The edit is copied into the factory and
    // applied to a fresh valid configuration on every call, so a case states only what it breaks.
    // The cast to the base pointer gives the factories the return type that the case expects.
    auto llada2 = [](auto edit) {
        return [edit] {
            LLMConfig p = moe_params(LLMArch::LLADA2_MOE, 8, 4, 8, 3);
            edit(p);
            return std::shared_ptr<GGMLBlock>(std::make_shared<tavrin::llm::LLaDA2MoEMLP>(p));
        };
    };
    auto gpt_oss = [](auto edit) {
        return [edit] {
            LLMConfig p = moe_params(LLMArch::GPT_OSS_20B, 8, 4, 5, 2);
            edit(p);
            return std::shared_ptr<GGMLBlock>(std::make_shared<tavrin::llm::GPTOSSMLP>(p));
        };
    };
    auto delta = [](auto edit) {
        return [edit] {
            LLMConfig p = delta_params(false);
            edit(p);
            return std::shared_ptr<GGMLBlock>(std::make_shared<tavrin::llm::Qwen35DeltaNet>(p));
        };
    };
    auto none = [](LLMConfig&) {};
    // The numbers in the flat cases: gate and up for 8 experts need 2 * 4 * 8 = 64 rows and 7
    // experts give 56; the down weight has 9 * 8 = 72 where 8 * 8 = 64 is right; for GPT-OSS 8 *
    // 40 = 320 elements are expected and 8 * 39 = 312 are stored.
    return {
        // Flat weights: [H, 2I * E] with one expert short, [I, H * E] with a wrong width.
        {"llada2_flat_gate_up_short",
         llada2(none),
         {record("mlp.experts.gate_up_proj.weight", {8, 2 * 4 * 7})},
         "stored flat as [8, 56]"},
        {"llada2_flat_down_wrong",
         llada2(none),
         {record("mlp.experts.gate_proj.weight", {8, 4 * 8}), record("mlp.experts.down_proj.weight", {4, 9 * 8})},
         "'mlp.experts.down_proj.weight' is stored flat"},
        {"gpt_oss_flat_gate_up_short",
         gpt_oss(none),
         {record("mlp.experts.gate_up_proj.weight", {8, 2 * 4 * 5 - 1})},
         "expected 320"},
        {"llada2_no_experts", llada2([](LLMConfig& p) { p.num_experts = 0; }), {}, "cannot be routed"},
        {"llada2_more_per_token_than_experts",
         llada2([](LLMConfig& p) { p.num_experts_per_tok = 9; }),
         {},
         "cannot be routed"},
        {"llada2_groups_not_dividing", llada2([](LLMConfig& p) { p.n_group = 3; }), {}, "groups"},
        {"llada2_no_kept_group", llada2([](LLMConfig& p) { p.topk_group = 0; }), {}, "groups"},
        {"gpt_oss_no_experts_per_token",
         gpt_oss([](LLMConfig& p) { p.num_experts_per_tok = 0; }),
         {},
         "cannot be routed"},
        {"gpt_oss_zero_width", gpt_oss([](LLMConfig& p) { p.intermediate_size = 0; }), {}, "must be positive"},
        {"delta_heads_not_multiple",
         delta([](LLMConfig& p) { p.linear_num_v_heads = 3; }),
         {},
         "positive multiple of the key heads"},
        {"delta_no_key_heads",
         delta([](LLMConfig& p) { p.linear_num_k_heads = 0; }),
         {},
         "positive multiple of the key heads"},
        {"delta_no_taps", delta([](LLMConfig& p) { p.linear_conv_kernel = 0; }), {}, "convolution of 0 taps"},
    };
}

class LLMLayerRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Needs neither a backend nor weight data. The layer has to return false from init with a logged
// reason, where an abort would take down the whole test program.
TEST_P(LLMLayerRefusal, InitRefusesWithAReason) {
    const RefusalCase& c = GetParam();
    TensorStorageMap map;
    for (const TensorStorage& ts : c.records) {
        map[ts.name] = ts;
    }
    // Captures from before the block is made, so a message logged by either the constructor or
    // init is seen.
    tavrin_test::LogCapture log;
    std::shared_ptr<GGMLBlock> block = c.make();
    // The last field is no_alloc: the context holds tensor headers only, with room for 256 of
    // them, and no memory is set aside for weights.
    ggml_init_params ip = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    EXPECT_FALSE(block->init(ctx.get(), map, "mlp"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << "no error containing: " << c.message;
}

INSTANTIATE_TEST_SUITE_P(Records, LLMLayerRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

// A flat record of the right size makes a two-dimensional parameter the loader can fill as stored.
TEST(LLaDA2MoEMLP, FlatExpertWeightOfTheRightSizeIsTwoDimensional) {
    TensorStorageMap map;
    // The 64 rows are gate and up (2) times the width 4 times 8 experts, the exact size that the
    // refusal case above misses by one expert.
    map["mlp.experts.gate_up_proj.weight"] = record("mlp.experts.gate_up_proj.weight", {8, 2 * 4 * 8});
    tavrin::llm::LLaDA2MoEMLP block(moe_params(LLMArch::LLADA2_MOE, 8, 4, 8, 3));
    ggml_init_params ip = {ggml_tensor_overhead() * 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    ASSERT_TRUE(block.init(ctx.get(), map, "mlp"));
    std::map<std::string, ggml_tensor*> tensors;
    block.get_param_tensors(tensors, "mlp");
    ggml_tensor* w = tensors.at("mlp.experts.gate_up_proj.weight");
    EXPECT_EQ(ggml_n_dims(w), 2);
    EXPECT_EQ(w->ne[0], 8);
    EXPECT_EQ(w->ne[1], 64);
    // The layouts are decided weight by weight: the flat record of one does not make its neighbour
    // flat.
    EXPECT_EQ(ggml_n_dims(tensors.at("mlp.experts.down_proj.weight")), 3);  // no record: the 3-D form
}

// Both convolution layouts hold tap i of channel c at c · kernel + i: the stored one is created,
// whichever convention the decay follows; without a record the convention's own.
TEST(Qwen35DeltaNet, ConvolutionWeightTakesTheStoredLayout) {
    struct Case {
        bool a_stored;
        std::vector<int64_t> stored;  // empty: no record
        int dims;
    };
    // The channels of the convolution: the 2 key heads counted twice plus the 4 value heads, each
    // 4 wide, which makes 32.
    const int64_t conv_dim = 4 * (2 * 2 + 4);
    // The first two cases have no record and show the default of each convention, three dimensions
    // for A_log and two for A. The last two store the opposite layout, so the record has to win
    // over the default.
    for (const Case& c :
         std::vector<Case>{{false, {}, 3}, {true, {}, 2}, {false, {4, conv_dim}, 2}, {true, {4, 1, conv_dim}, 3}}) {
        TensorStorageMap map;
        if (!c.stored.empty()) {
            map["la.conv1d.weight"] = record("la.conv1d.weight", c.stored);
        }
        tavrin::llm::Qwen35DeltaNet block(delta_params(c.a_stored));
        ggml_init_params ip = {ggml_tensor_overhead() * 256, nullptr, true};
        ggml_context_ptr ctx(ggml_init(ip));
        ASSERT_TRUE(block.init(ctx.get(), map, "la"));
        std::map<std::string, ggml_tensor*> tensors;
        block.get_param_tensors(tensors, "la");
        ggml_tensor* w = tensors.at("la.conv1d.weight");
        // ggml_n_dims counts up to the last dimension larger than 1, so [4, 1, 32] has three
        // dimensions and [4, 32] has two, although both hold the same values in the same order.
        EXPECT_EQ(ggml_n_dims(w), c.dims) << "a_stored " << c.a_stored << ", record of " << c.stored.size() << " dims";
        // 4 taps for each of 32 channels, 128 values in either layout.
        EXPECT_EQ(ggml_nelements(w), 4 * conv_dim);
        // The decay parameter follows the flag alone; the layout of the convolution record must
        // not change its name.
        EXPECT_EQ(tensors.count(c.a_stored ? "la.A" : "la.A_log"), 1u);
    }
}

}  // namespace
