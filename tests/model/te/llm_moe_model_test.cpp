// Whole language models with expert and delta-rule layers against transformers: a tiny GPT-OSS
// (sliding and full attention with sinks, YaRN rotation, routed biased experts) in the names of
// the GGUF export and as transformers saves it, a tiny Qwen3.5 (delta-rule layers around a gated full-attention layer)
// saved by save_pretrained, and a tiny LLaDA2 (dense layer, then group-routed experts with the shared expert; fused
// bidirectional attention) composed from transformers' Ling MoE blocks; fixtures of
// tools/fixtures/make_llm_moe_model_fixtures.py, read through the model readers and the weight-name conversion, sizes
// probed from the weights.
//
// Tolerance: hidden states within a normalised squared error of 4e-6 of transformers' F32 run on
// the same half-precision weights (ggml multiplies F16 weights with F16-rounded activations: about
// 1e-6 measured). Rounding GPT-OSS's YaRN correction range to whole pairs costs about 1e-5.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/llm.h"

namespace {

using namespace te_test;
using tavrin::Tensor;
using tavrin::llm::LLMArch;

constexpr double kTolerance = 4e-6;
constexpr int kThreads = 2;

const test::FixtureFile& moe_reference() {
    static const test::FixtureFile file("model/te/llm_moe_reference.safetensors");
    return file;
}

Tensor<int> ids_of(const std::string& name) {
    const auto t = moe_reference().get(name + ".ids");
    return Tensor<int>({(int64_t)t.values.size()}, ints(t.values));
}

// The given token rows of a [width, n] result.
std::vector<float> token_rows(const std::vector<float>& values, int64_t width, const std::vector<float>& rows) {
    std::vector<float> out;
    for (float r : rows) {
        out.insert(out.end(), values.begin() + (std::ptrdiff_t)(r * width),
                   values.begin() + (std::ptrdiff_t)((r + 1) * width));
    }
    return out;
}

// Feature columns [begin, end) of every token of a [width, n] result.
std::vector<float> features(const std::vector<float>& values, int64_t width, int64_t begin, int64_t end) {
    std::vector<float> out;
    for (size_t row = 0; row * (size_t)width < values.size(); ++row) {
        out.insert(out.end(), values.begin() + (std::ptrdiff_t)(row * width + begin),
                   values.begin() + (std::ptrdiff_t)(row * width + end));
    }
    return out;
}

TEST(LLMMoEModel, HiddenStatesMatchTransformers) {
    // The references hold h_0 | h_1 | ... | final per token, each `width` wide; a case compares the
    // columns [first_column, first_column + columns) of every token.
    struct Case {
        const char* folder;
        const char* reference;
        LLMArch arch;
        TavrinVersion version;
        std::set<int> out_layers;  // empty: every hidden state
        int64_t first_column, columns;
    };
    const int64_t gpt_oss_width = 32, qwen35_width = 16, llada2_width = 16;
    const Case cases[] = {
        {"gpt_oss", "gpt_oss", LLMArch::GPT_OSS_20B, VERSION_LENS, {}, 0, 3 * gpt_oss_width},
        // h_1 and the final norm of the sliding-window and full-attention expert layers.
        {"gpt_oss", "gpt_oss", LLMArch::GPT_OSS_20B, VERSION_LENS, {1, 3}, gpt_oss_width, 2 * gpt_oss_width},
        // The same weights saved by transformers: fused experts stored [E, in, out].
        {"gpt_oss_hf", "gpt_oss", LLMArch::GPT_OSS_20B, VERSION_LENS, {}, 0, 3 * gpt_oss_width},
        {"gpt_oss_hf", "gpt_oss", LLMArch::GPT_OSS_20B, VERSION_LENS, {1, 3}, gpt_oss_width, 2 * gpt_oss_width},
        {"qwen35", "qwen35", LLMArch::QWEN3_5, VERSION_MOSS_IMAGE, {}, 0, 4 * qwen35_width},
        // h_2: the output of the gated full-attention layer between the two delta-rule layers.
        {"qwen35", "qwen35", LLMArch::QWEN3_5, VERSION_MOSS_IMAGE, {2}, 2 * qwen35_width, qwen35_width},
        // The same model in the GGUF export's convention.
        {"qwen35_gguf", "qwen35", LLMArch::QWEN3_5, VERSION_MOSS_IMAGE, {}, 0, 4 * qwen35_width},
        // h_0 | h_1 (dense layer) | final (expert layer), no caller mask (bidirectional).
        {"llada2", "llada2", LLMArch::LLADA2_MOE, VERSION_LLADA_IMAGE, {}, 0, 3 * llada2_width},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " from column " + std::to_string(c.first_column));
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", c.folder, c.version), c.arch);
        const Tensor<int> ids = ids_of(c.reference);
        const auto expected = moe_reference().get(std::string(c.reference) + ".hidden");
        const bool all_states = c.out_layers.empty();
        const Tensor<float> out = llm.runner->compute(kThreads, ids, {}, {}, c.out_layers, all_states, false);
        ASSERT_EQ(out.shape(), (tavrin::Shape{c.columns, ids.numel()}));
        std::vector<float> got = out.values();
        std::vector<float> want = features(expected.values, expected.ne[0], c.first_column, c.first_column + c.columns);
        if (moe_reference().has(std::string(c.reference) + ".rows")) {
            got = token_rows(got, c.columns, moe_reference().get(std::string(c.reference) + ".rows").values);
        }
        ASSERT_EQ(got.size(), want.size());
        const Error e = compare(got, want);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

TEST(LLMMoEModel, LayersTakeTheirKindFromTheWeights) {
    ggml_backend_ptr cpu = cpu_backend();
    const std::string layers = std::string(kLLMPrefix) + ".model.layers.";
    {
        // Qwen3.5: layers 0 and 2 hold delta-rule weights ("A_log": norms multiply by 1 + weight),
        // layer 1 attention with the output gate; no layer has both.
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", "qwen35", VERSION_MOSS_IMAGE), LLMArch::QWEN3_5);
        const tavrin::llm::LLMConfig& p = llm.runner->config;
        EXPECT_EQ(p.linear_attn_layers, (std::set<int32_t>{0, 2}));
        EXPECT_FALSE(p.linear_attn_a_stored);
        EXPECT_TRUE(p.norm_unit_offset);
        EXPECT_EQ(p.head_dim, 32);
        EXPECT_EQ(p.num_heads, 2);
        EXPECT_EQ(p.num_kv_heads, 1);
        EXPECT_EQ(p.linear_head_dim, 16);
        EXPECT_EQ(p.linear_num_k_heads, 2);
        EXPECT_EQ(p.linear_num_v_heads, 4);
        for (int layer = 0; layer < 3; ++layer) {
            SCOPED_TRACE(layer);
            const std::string at = layers + std::to_string(layer) + ".";
            const bool delta = layer != 1;
            EXPECT_EQ(llm.tensors.count(at + "linear_attn.A_log"), delta ? 1u : 0u);
            EXPECT_EQ(llm.tensors.count(at + "self_attn.q_proj.weight"), delta ? 0u : 1u);
        }
        EXPECT_EQ(llm.tensors.at(layers + "1.self_attn.q_proj.weight")->ne[1], 2 * 2 * 32);
    }
    {
        // The GGUF convention: "A" in layer 0 switches the norms to plain weights.
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", "qwen35_gguf", VERSION_MOSS_IMAGE), LLMArch::QWEN3_5);
        EXPECT_TRUE(llm.runner->config.linear_attn_a_stored);
        EXPECT_FALSE(llm.runner->config.norm_unit_offset);
        EXPECT_EQ(llm.runner->config.linear_attn_layers, (std::set<int32_t>{0, 2}));
        EXPECT_EQ(llm.tensors.count(layers + "2.linear_attn.A"), 1u);
        EXPECT_EQ(llm.tensors.at(layers + "0.linear_attn.conv1d.weight")->ne[1], 2 * 2 * 16 + 4 * 16);
    }
    {
        // GPT-OSS: eight experts read from the router (the preset has 32), split gate and up
        // experts [in, out, E], a sink per query head.
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", "gpt_oss", VERSION_LENS), LLMArch::GPT_OSS_20B);
        EXPECT_EQ(llm.runner->config.num_experts, 8);
        EXPECT_EQ(llm.runner->config.intermediate_size, 16);
        const ggml_tensor* gate = llm.tensors.at(layers + "1.mlp.experts.gate_proj.weight");
        EXPECT_EQ((std::vector<int64_t>{gate->ne[0], gate->ne[1], gate->ne[2]}), (std::vector<int64_t>{32, 16, 8}));
        EXPECT_EQ(llm.tensors.at(layers + "0.self_attn.sinks")->ne[0], 2);
    }
    {
        // transformers' layout: the fused gate/up experts and the down experts as the layer reads
        // them, whatever order the file holds.
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", "gpt_oss_hf", VERSION_LENS), LLMArch::GPT_OSS_20B);
        EXPECT_EQ(llm.runner->config.intermediate_size, 16);
        const ggml_tensor* gate_up = llm.tensors.at(layers + "1.mlp.experts.gate_up_proj.weight");
        EXPECT_EQ((std::vector<int64_t>{gate_up->ne[0], gate_up->ne[1], gate_up->ne[2]}),
                  (std::vector<int64_t>{32, 32, 8}));
        const ggml_tensor* down = llm.tensors.at(layers + "1.mlp.experts.down_proj.weight");
        EXPECT_EQ((std::vector<int64_t>{down->ne[0], down->ne[1], down->ne[2]}), (std::vector<int64_t>{16, 32, 8}));
        EXPECT_EQ(llm.tensors.count(layers + "1.mlp.experts.gate_up_proj.bias"), 1u);
        EXPECT_EQ(llm.tensors.count(layers + "1.mlp.experts.down_proj.bias"), 1u);
    }
    {
        // LLaDA2: the dense first layer, then experts (16 from the router, width 8 from the down
        // projection) with the shared expert; the head width from the query norm under the fused
        // projection, the head counts the preset's.
        LoadedLLM llm(cpu.get(), llm_files("llm_moe", "llada2", VERSION_LLADA_IMAGE), LLMArch::LLADA2_MOE);
        const tavrin::llm::LLMConfig& p = llm.runner->config;
        EXPECT_EQ(p.num_experts, 16);
        EXPECT_EQ(p.moe_intermediate_size, 8);
        EXPECT_EQ(p.intermediate_size, 32);
        EXPECT_EQ(p.head_dim, 16);
        EXPECT_EQ(llm.tensors.count(layers + "0.mlp.gate_proj.weight"), 1u);
        EXPECT_EQ(llm.tensors.count(layers + "0.mlp.gate.weight"), 0u);
        EXPECT_EQ(llm.tensors.count(layers + "1.mlp.gate_proj.weight"), 0u);
        EXPECT_EQ(llm.tensors.count(layers + "1.mlp.shared_experts.down_proj.weight"), 1u);
        const ggml_tensor* down = llm.tensors.at(layers + "1.mlp.experts.down_proj.weight");
        EXPECT_EQ((std::vector<int64_t>{down->ne[0], down->ne[1], down->ne[2]}), (std::vector<int64_t>{8, 16, 16}));
    }
}

}  // namespace

TEST(LLMMoEModel, TransposedExpertsThatDoNotFitAreRefused) {
    // transformers' down experts [E, I, H] read as [I, H, E]: a file whose stored matrices are
    // [E, I, H + 2] refuses the runner with the shape the layer would have read.
    ggml_backend_ptr cpu = cpu_backend();
    ModelFiles files = llm_files("llm_moe", "gpt_oss_hf", VERSION_LENS);
    const std::string down = std::string(kLLMPrefix) + ".model.layers.1.mlp.experts.down_proj.weight";
    auto it = files.catalog.find(down);
    ASSERT_NE(it, files.catalog.end());
    ASSERT_EQ(it->second.layout, LAYOUT_SWAP_INNER_AXES);
    it->second.ne[1] = 34;
    tavrin_test::LogCapture log;
    tavrin::llm::LLMRunner runner(LLMArch::GPT_OSS_20B, cpu.get(), files.catalog, kLLMPrefix, false);
    EXPECT_FALSE(runner.valid());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "weight '" + down +
                                                       "' has shape [16, 34, 8, 1], the probed model needs "
                                                       "[16, 32, 8, 1]"))
        << log.dump();
}
