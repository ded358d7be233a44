// The gated delta-rule layer of "qwen3.5" (the "linear_attn" child of its linear-attention
// decoder layers): projections to queries, keys and values, a short causal depthwise convolution,
// the gated delta-rule recurrence over the tokens (ggml_gated_delta_net, one fused operation that
// walks the tokens in order: O(n · d² · heads) work, state d × d per head), a per-head RMS norm
// gated by SiLU(z), and the output projection.
//
// Two storage conventions of the same weights (LLMConfig::linear_attn_a_stored):
//   false: "A_log" (decay rate -exp(A_log)), convolution weight [kernel, 1, channels], query/key
//          head h serves the value heads h·r .. h·r + r - 1 (r = value heads / key heads);
//   true:  "A" (the decay rate as stored), convolution weight [kernel, channels], value head j
//          uses query/key head j mod key heads.
//
// The recurrent state starts at zero in every graph and is discarded, so one prompt never depends
// on another. Sequences of a batch are independent.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/te/llm_params.h"

namespace tavrin::llm {

class Qwen35DeltaNet : public UnaryBlock {
public:
    explicit Qwen35DeltaNet(const LLMConfig& params);

    // x: F32 [H, n, B] -> [H, n, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    std::string get_desc() override { return "Qwen35DeltaNet"; }

    int32_t head_dim;
    int32_t num_k_heads;
    int32_t num_v_heads;
    int32_t conv_dim;
    int32_t conv_kernel;
    bool a_stored;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    // Set by the constructor when the record's sizes cannot make a working layer; init refuses with
    // it and no child is created.
    std::string config_error_;
};

}  // namespace tavrin::llm
