// Configuration of the decoder-only language models used as text encoders (Qwen2/2.5-VL,
// Qwen3/3-VL, Qwen3.5, Mistral, Gemma 2/3/4, GPT-OSS, LLaDA2 and Bailing MoE) and of the vision
// tower of the vision-language ones.
//
// One record serves every architecture: `LLMConfig()` holds the "qwen2.5vl" values, `probe_llm_config`
// (llm.cpp) applies the architecture's preset and then completes the record from the names and
// shapes of the weights the files actually hold, so reduced test models and truncated checkpoints
// load with their own sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace tavrin::llm {

// Values are stable: the name table is indexed by them.
enum class LLMArch : int32_t {
    QWEN2_5_VL = 0,
    QWEN3 = 1,
    QWEN3_VL = 2,
    QWEN3_5 = 3,
    MISTRAL_SMALL_3_2 = 4,
    MINISTRAL_3_3B = 5,
    GEMMA3_12B = 6,
    GEMMA2_2B = 7,
    GEMMA4_12B = 8,
    GPT_OSS_20B = 9,
    LLADA2_MOE = 10,
    BAILING_MOE = 11,
    QWEN2 = 12,
    ARCH_COUNT
};

inline constexpr const char* kLLMArchNames[] = {
    "qwen2.5vl", "qwen3",      "qwen3vl",     "qwen3.5",    "mistral_small3.2", "ministral3.3b", "gemma3_12b",
    "gemma2_2b", "gemma4_12b", "gpt_oss_20b", "llada2_moe", "bailing_moe",      "qwen2",
};
static_assert(sizeof(kLLMArchNames) / sizeof(kLLMArchNames[0]) == static_cast<size_t>(LLMArch::ARCH_COUNT));

// "unknown" for a value outside the table.
inline const char* llm_arch_name(LLMArch arch) {
    auto i = static_cast<int32_t>(arch);
    return i >= 0 && i < static_cast<int32_t>(LLMArch::ARCH_COUNT) ? kLLMArchNames[i] : "unknown";
}

// The vision tower of the vision-language architectures. variant 0: Qwen2.5-VL layout (RMS norms,
// gated SiLU MLP, windowed attention); variant 1: Qwen3-VL layout (LayerNorms, GELU MLP, learned
// position table, deep-stack mergers).
struct VisionParams {
    int32_t variant = 0;
    int32_t num_layers = 32;
    int64_t hidden_size = 1280;
    int64_t intermediate_size = 3420;
    int64_t num_heads = 16;
    int64_t in_channels = 3;
    int64_t out_hidden_size = 3584;  // the language model's width
    int32_t temporal_patch_size = 2;
    int32_t patch_size = 14;
    int32_t spatial_merge_size = 2;
    int32_t window_size = 112;            // attention window edge in pixels (variant 0)
    int32_t num_position_embeddings = 0;  // rows of "pos_embed"; 0: no table
    std::set<int32_t> full_attention_blocks = {7, 15, 23, 31};
    std::vector<int32_t> deepstack_blocks;
    bool split_patch_embed = false;  // two per-frame 2-D convolutions instead of one 3-D
};

struct LLMConfig {
    LLMArch arch = LLMArch::QWEN2_5_VL;
    int64_t num_layers = 28;
    int64_t hidden_size = 3584;
    int64_t intermediate_size = 18944;
    int32_t num_heads = 28;
    int32_t num_kv_heads = 4;
    int32_t head_dim = 128;
    bool qkv_bias = true;
    bool o_proj_bias = false;
    bool qk_norm = false;
    bool final_norm = true;
    bool norm_unit_offset = false;      // RMS norms multiply by (1 + weight)
    bool linear_attn_a_stored = false;  // delta-rule layers store "A", not "A_log"
    bool scale_embeddings = false;      // token embeddings times sqrt(hidden_size)
    int64_t vocab_size = 152064;
    int64_t max_position_embeddings = 128000;
    float rms_norm_eps = 1e-6f;
    int32_t hidden_act = 0;  // 1: GELU (tanh form); anything else: SiLU
    std::vector<float> rope_theta = {1000000.0f};
    std::vector<float> rope_scaling = {1.0f};
    std::vector<int32_t> sliding_windows;  // layer i takes entry i mod size; 0 = full attention
    int64_t num_experts = 0;
    int64_t num_experts_per_tok = 0;
    bool fused_qkv = false;      // one "query_key_value" projection
    bool bidirectional = false;  // without a caller mask, attention is not causal
    // Attention logits become tanh(s / cap) * cap before the mask and soft-max (Gemma 2); 0: off.
    float attn_logit_softcapping = 0.0f;
    float partial_rotary_factor = 1.0f;
    int32_t linear_head_dim = 128;
    int32_t linear_num_k_heads = 16;
    int32_t linear_num_v_heads = 32;
    int32_t linear_conv_kernel = 4;
    std::set<int32_t> linear_attn_layers;  // gated delta-rule layers
    int64_t moe_intermediate_size = 0;
    int64_t num_shared_experts = 0;
    int64_t first_k_dense = 0;
    int64_t n_group = 0;
    int64_t topk_group = 0;
    float routed_scaling_factor = 1.0f;
    VisionParams vision;
    bool has_vision_weights = false;
    bool llama_cpp_vision = false;  // vision weights keep separate q/k/v projections
    int32_t full_attn_head_dim = 0;
    int32_t full_attn_num_kv_heads = 0;
    float full_attn_partial_rotary_factor = 1.0f;
    bool k_eq_v = false;
    bool v_norm = false;
    bool layer_scalar = false;
    bool scale_query = false;
    // Gemma 3 weights in the transformers layout: the norms keep their transformers names
    // (post_attention_layernorm after attention, pre/post_feedforward_layernorm around the MLP)
    // and store weight - 1. Set by the probe when "pre_feedforward_layernorm" is present.
    bool gemma_hf_layout = false;
    // GPT-OSS weights in the transformers layout: the norm before the MLP is
    // "post_attention_layernorm" (the GGUF export's "post_attention_norm"). Set by the probe.
    bool gpt_oss_hf_layout = false;
    // Gemma 2 weights in the GGUF export's layout: the Gemma 3 converted norm names
    // ("post_attention_norm", "post_attention_layernorm" before the MLP, "post_ffw_norm") with
    // plain weights. Set by the probe when "post_ffw_norm" is present.
    bool gemma2_gguf_layout = false;
};

}  // namespace tavrin::llm
