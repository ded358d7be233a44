// Decoder-only language models used as text encoders: token ids (and image embeddings spliced in
// by the caller) -> hidden states of chosen layers.
//
// The record (llm_params.h) comes from `probe_llm_config`: the architecture's preset completed by
// the names and shapes of the stored weights. The block tree, under the runner's prefix:
//   model.embed_tokens, model.layers.<i>.{input_layernorm, self_attn, mlp, <norms>}, model.norm
// with the per-architecture norm names of `TransformerBlock`, and with vision the tower "visual"
// (llm_vision.h). Attention and the rotary set-ups live in llm_attention.cpp.
//
// Hidden-state selection: h_0 is the (scaled) embedding, h_i the output of layer i - 1, "final"
// the final norm of h_L (or h_L without one). all_hidden_states returns h_0 .. h_(L-1) and final;
// otherwise out_layers picks h_i for 1 <= i <= L in increasing order and final for L + 1; an empty
// set returns final alone. The picks are concatenated along the feature dimension.
//
// Graph cuts (tensor "x"): "llm.text.prelude" after the embedding, "llm.text.layers.<i>" after
// each layer.
//
// Caller input is checked before a graph is built: every refusal is an error line and an empty
// result, never an abort. A runner is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/llm_params.h"
#include "model/te/llm_vision.h"

namespace tavrin::llm {

// The preset of `arch` completed from the weights under prefix (the plain prefix, no separator
// added). Clears enable_vision when the vision weights are missing or do not fit the model.
LLMConfig probe_llm_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix, LLMArch arch,
                           bool& enable_vision);

// One image's place in the token sequence: first token, token count, patch rows and columns
// before merging.
struct ImageGrid {
    int32_t index = 0;
    int32_t size = 0;
    int32_t height = 0;
    int32_t width = 0;
};

// Prompts longer than this are refused whatever the model's context: the attention masks are
// n x n floats (two of them with sliding windows).
inline constexpr int64_t kMaxPromptTokens = 8192;

// Architectures whose position input holds four sections of n (temporal, height, width, extra).
bool uses_multi_section_positions(LLMArch arch);
// Architectures with windowed layers and a sliding mask.
bool uses_sliding_windows(LLMArch arch);

// The position input for n tokens: 0 .. n - 1, or four sections for the multi-section
// architectures, with the Qwen2.5-VL and Qwen3-VL image grids laid out in two dimensions. position_ids, when not
// empty, replaces the result and must hold as many values. False with the reason in error.
bool build_positions(const LLMConfig& params, int64_t n, const std::vector<ImageGrid>& image_grids,
                     const tavrin::Tensor<int>& position_ids, std::vector<int32_t>& out, std::string& error);
// Additive mask [n keys, n queries], key fastest: causal, or all zeros when bidirectional.
std::vector<float> build_attention_mask(int64_t n, bool bidirectional);
// A copy of mask with every (key k, query q) where q >= k + window blocked (window <= 0: a copy).
std::vector<float> build_sliding_mask(const std::vector<float>& mask, int64_t n, int32_t window);

// Per-pair frequency divisors of YaRN for a fully rotated head: the frequencies blend the original
// and the ones divided by factor over a correction range that is not rounded to whole pairs.
std::vector<float> yarn_freq_factors(int32_t head_dim, float base, float factor, int original_context);

// x * rms_norm with weight "weight", or (1 + weight) with unit_offset.
class LLMRMSNorm : public UnaryBlock {
public:
    LLMRMSNorm(int64_t hidden_size, float eps, bool unit_offset);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t hidden_size;
    float eps;
    bool unit_offset;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// down_proj(act(gate_proj(x)) * up_proj(x)); act is GELU (tanh form) for hidden_act 1, else SiLU.
class MLP : public GGMLBlock {
public:
    MLP(int64_t hidden_size, int64_t intermediate_size, bool bias, int32_t hidden_act);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int32_t hidden_act;
};

// Grouped-query self-attention with the rotary set-up of the architecture (llm_attention.cpp).
class Attention : public GGMLBlock {
public:
    // full: the layer has no sliding window (Gemma 4's full layers differ in shape).
    Attention(const LLMConfig& params, bool full);

    // x [H, n, B]; input_pos I32 [n] or [4n]; mask additive [n, n] or null; rope_cos / rope_sin,
    // when given, replace the architecture's rotation: [r, n] tables rotating the first 2r values
    // of each head. Returns [H, n, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* mask,
                         bool windowed, ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);

    // Rotation of q or k [head_dim, heads, n, B] by the architecture's set-up.
    ggml_tensor* apply_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, bool windowed);

    LLMArch arch;
    int32_t head_dim;
    int32_t num_heads;
    int64_t num_kv_heads;
    bool qk_norm;
    int64_t max_position_embeddings;
    std::vector<float> rope_theta;
    std::vector<float> rope_scaling;
    bool has_sinks;
    float logit_softcap;  // 0: off
    bool k_eq_v;
    bool v_norm;
    bool scale_query;
    bool fused_qkv;
    float eps;
    int32_t rope_half_dims;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    // Host data of the rotary frequency factors (Gemma 4's partial rotation, GPT-OSS's YaRN), read at
    // compute, so they live as long as the block.
    std::vector<float> freq_factors_;
};

// One decoder layer: mixer (attention, or Qwen3.5's gated delta rule), then feed-forward (dense
// MLP, or the GPT-OSS / LLaDA2 expert layer), each with its residual and the architecture's norms.
class TransformerBlock : public GGMLBlock {
public:
    // The feed-forward child "mlp" of a layer.
    enum class FeedForward : uint8_t { dense, gpt_oss_experts, llada2_experts };

    TransformerBlock(const LLMConfig& params, int64_t layer_index);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* attention_mask,
                         ggml_tensor* sliding_attention_mask, ggml_tensor* image_mask = nullptr,
                         ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);

    LLMArch arch;
    int32_t sliding_window;
    bool layer_scalar;
    std::string post_attention_norm, pre_feedforward_norm, post_feedforward_norm;
    bool linear_attn = false;  // the mixer is the gated delta rule "linear_attn", not "self_attn"
    FeedForward feed_forward = FeedForward::dense;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Token table, decoder layers and the optional final norm.
class TextModel : public GGMLBlock {
public:
    TextModel(const LLMConfig& params, std::string graph_cut_group);

    // input_ids I32 [n, ...] -> [H, n, ...].
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids);
    // Rows [p, p + m) of x [H, n, 1] replaced by each embedding [H, m] (sorted, not overlapping,
    // inside the sequence: the runner checks this).
    ggml_tensor* insert_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* x,
                                     const std::vector<std::pair<int, ggml_tensor*>>& image_embeds);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* attention_mask,
                         const std::set<int>& out_layers,
                         const std::vector<std::vector<std::pair<int, ggml_tensor*>>>& deepstack_embeds,
                         ggml_tensor* sliding_attention_mask, bool all_hidden_states, ggml_tensor* image_mask = nullptr,
                         ggml_tensor* rope_cos = nullptr, ggml_tensor* rope_sin = nullptr);

    int64_t num_layers;
    LLMConfig params;
    std::string graph_cut_group;
};

// The root block: "model" (the text model) and, with enable_vision, "visual" (the tower of
// params.vision; separate_qkv for the vision weights of GGUF exports).
class LLM : public GGMLBlock {
public:
    LLM(const LLMConfig& params, bool enable_vision, bool separate_qkv = false);

    TextModel& text_model();
    // The tower, or null without vision.
    std::shared_ptr<VisionModel> get_vision_model();
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* input_pos,
                         ggml_tensor* attention_mask, ggml_tensor* sliding_attention_mask,
                         const std::vector<std::pair<int, ggml_tensor*>>& image_embeds,
                         const std::vector<std::vector<std::pair<int, ggml_tensor*>>>& deepstack_embeds,
                         const std::set<int>& out_layers, bool all_hidden_states);

    bool enable_vision;
    LLMConfig params;
};

class LLMRunner : public GGMLRunner {
public:
    using Embeds = std::vector<std::pair<int, tavrin::Tensor<float>>>;

    LLMRunner(LLMArch arch, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
              const std::string& prefix, bool enable_vision, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return llm_arch_name(config.arch); }

    // False when the configuration or a stored weight does not fit (logged); such a runner must
    // not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& prefix() const { return prefix_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // input_ids I32 [n] (a batch dimension must be 1); attention_mask empty or n * n additive
    // values [keys, queries]; image_embeds [H, m] replacing rows [p, p + m), sorted; deepstack
    // lists added after the layer of their index; position_ids empty or one value per position
    // entry. Returns [H * K, n, 1...] (see the header comment), empty after an error line.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<int>& input_ids,
                                  const tavrin::Tensor<float>& attention_mask, const Embeds& image_embeds,
                                  std::set<int> out_layers, bool all_hidden_states,
                                  bool free_compute_buffer_immediately,
                                  const std::vector<Embeds>& deepstack_embeds = {},
                                  const std::vector<ImageGrid>& image_grids = {},
                                  const tavrin::Tensor<int>& position_ids = {});

    // The token-table rows of input_ids (I32 [n], a batch dimension of 1) without any layer:
    // [hidden_size, n]. Checked as compute checks its ids; empty after an error line.
    tavrin::Tensor<float> compute_input_embeds(int n_threads, const tavrin::Tensor<int>& input_ids);

    // The longest prompt this runner accepts.
    int64_t max_tokens() const;

    // The vision tower on its own (vision enabled): image [W, H, C, 1], normalised by the caller,
    // sides multiples of patch_size * spatial_merge_size -> merged tokens [hidden_size, n_tokens]
    // (trailing size-1 dimensions dropped). Column j replaces the embedding of the j-th image-pad
    // token. Empty after an error line (no vision, bad image, failed computation).
    tavrin::Tensor<float> encode_image(int n_threads, const tavrin::Tensor<float>& image,
                                       bool free_compute_buffer_immediately = false);
    // The merged tokens, then one [hidden_size, n_tokens] per deep-stack block (Qwen3-VL): output
    // k + 1 is added at the image tokens after decoder layer k. Empty on failure.
    std::vector<tavrin::Tensor<float>> encode_image_outputs(int n_threads, const tavrin::Tensor<float>& image,
                                                            bool free_compute_buffer_immediately = false);
    // frames [W, H, T, C, 1] (T = temporal_patch_size) -> as encode_image_outputs (a Qwen2.5-VL
    // tower keeps its windows).
    std::vector<tavrin::Tensor<float>> encode_video_block_outputs(int n_threads, const tavrin::Tensor<float>& frames,
                                                                  bool free_compute_buffer_immediately = false);

    LLMConfig config;
    bool enable_vision = false;
    LLM model;

    std::vector<int32_t> input_pos_vec;
    std::vector<float> attention_mask_vec;
    std::vector<float> sliding_attention_mask_vec;
    VisionHostBuffers vision_buffers;  // host data of the tower's inputs, read when they are copied

private:
    // The merged tokens, followed by the deep-stack outputs when deepstack is set.
    std::vector<tavrin::Tensor<float>> run_vision(int n_threads, const tavrin::Tensor<float>& input, bool video,
                                                  bool deepstack, bool free_compute_buffer_immediately);

    bool check_inputs(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask,
                      const Embeds& image_embeds, const std::vector<Embeds>& deepstack_embeds) const;
    ggml_cgraph* build_graph(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask,
                             const Embeds& image_embeds, const std::set<int>& out_layers, bool all_hidden_states,
                             const std::vector<Embeds>& deepstack_embeds);

    std::string prefix_;
    bool valid_ = false;
};

}  // namespace tavrin::llm
