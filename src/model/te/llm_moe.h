// Mixture-of-experts feed-forward layers of the language-model text encoders: the GPT-OSS expert
// layer and the LLaDA2 / Bailing MoE expert layer (the "mlp" child of their decoder layers).
//
// The expert weights, the grouped selection and the indexed expert product are the shared routed
// experts (model/common/routed_experts.h), also used by the LingBot Video transformer.
//
// Sizes come from the record (which the probe fills from the weights), so `init` refuses a record
// the layer cannot compute (no experts, more experts per token than experts, groups that do not
// divide the experts, a flat weight of the wrong size) with a logged reason instead of aborting
// in a graph operation later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/common/routed_experts.h"
#include "model/te/llm_params.h"

namespace tavrin::llm {

// GPT-OSS: router logits with bias, soft-max over the top-k logits, experts with biases and the
// clamped SwiGLU (alpha 1.702, limit 7). The fused gate/up weight alternates gate and up rows.
class GPTOSSMLP : public tavrin::routed_experts::ExpertLayer {
public:
    explicit GPTOSSMLP(const LLMConfig& params);

    // x: F32 [H, n, B] -> [H, n, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    std::string get_desc() override { return "GPTOSSMLP"; }

    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool fused_gate_up = false;  // decided by init from the stored names

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// LLaDA2 / Bailing MoE: sigmoid scores, a selection bias, group-limited top-k, weights taken from
// the unbiased scores, normalised (k > 1) and scaled, plus the shared expert. "bailing_moe" has a
// second router for image tokens.
class LLaDA2MoEMLP : public tavrin::routed_experts::ExpertLayer {
public:
    explicit LLaDA2MoEMLP(const LLMConfig& params);

    // x: F32 [H, n, B]; image_mask: F32 with n * B values, 1 for image tokens, 0 for text tokens,
    // read only with the image router; without one every token routes as text.
    // Returns [H, n, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask = nullptr);
    std::string get_desc() override { return "LLaDA2MoEMLP"; }

    int64_t hidden_size;
    int64_t moe_intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    int64_t n_group;
    int64_t topk_group;
    float routed_scaling_factor;
    bool has_image_gate;
    bool fused_gate_up = false;  // decided by init from the stored names

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    tavrin::routed_experts::Router router_;
};

}  // namespace tavrin::llm
