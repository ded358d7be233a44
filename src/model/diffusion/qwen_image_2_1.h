// The Qwen Image 2.1 transformer: one token sequence, single-stream blocks.
//
// The sequence interleaves projected conditioning rows (text runs) with the patch tokens (patch
// 1 x 1) of the reference latents and, last, of the latent being generated, as the token layout
// of qwen_image_2_1_layout.h says. Every weight is bias-free. The blocks share one scale-only
// modulation table computed for two timesteps at once: column 0 for the step's timestep (the
// generated latent's tokens), column 1 for timestep 0 (every token before them, the prefix). The
// attention is block-causal: each segment attends to the keys up to its own end, text runs
// causally among themselves. So the prefix does not depend on the step: the first call of a
// sampling run with a given prefix captures the prefix's rotated keys and plain values of every
// block into the runner cache, and later calls run the blocks on the generated latent's tokens
// alone, with the cached prefix put in front of their keys and values.
//
// Weight names are diffusers' (QwenImage21Transformer2DModel) below "model.diffusion_model"; the
// feed-forward comes split ("img_mlp.gate_layer", "img_mlp.proj") or fused ("img_mlp.gate_up",
// gate rows first). The widths are read from the stored shapes; the rotary axes are fixed at
// {16, 56, 56}, so only a head width of 128 is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1_layout.h"

namespace tavrin::qwen {

struct QwenImage21Config {
    int64_t in_channels = 64;
    int64_t out_channels = 64;
    int64_t hidden_size = 4096;
    int64_t context_dim = 4096;
    int64_t head_dim = 128;
    int64_t mlp_hidden_size = 12288;
    int num_layers = 32;
    bool fused_gate_up = false;  // "img_mlp.gate_up" instead of "img_mlp.gate_layer" and "img_mlp.proj"
    std::vector<int> axes_dim = {16, 56, 56};

    int64_t heads() const { return head_dim > 0 ? hidden_size / head_dim : 0; }
};

// The record of the network under `prefix` from the stored names and shapes; an absent weight
// leaves the default. Logs the layer count and widths at verbose level when blocks were found.
QwenImage21Config probe_qwen_image_21_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
// Why the stored weights cannot be this network, naming the weight, or empty: a block index of
// 1024 or more, a head width other than 128, a feed-forward in neither form, widths that do not
// hold together.
std::string qwen_image_21_weight_problem(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                         const QwenImage21Config& params);

// The model arguments "qwen_image_2_1_prefix_cache" (bool, default on) and
// "qwen_image_2_1_prefix_cache_type" ("auto" or a weight type name usable for cached keys and
// values). Bad values are warned about and leave the setting.
struct QwenImage21Options {
    bool prefix_cache = true;
    std::optional<ggml_type> prefix_cache_type;  // none: automatic
};
QwenImage21Options parse_qwen_image_21_options(const char* model_args, int64_t hidden_size);
// Whether the CPU device casts F32 to `type` and back (the type has conversions both ways and the
// device takes both casts); false without a CPU device.
bool qwen_image_21_cache_type_castable(ggml_type type);

enum class QwenImage21PrefixMode { off = 0, capture = 1, reuse = 2 };

// The prefix-cache request of one network call, handed per block to each attention.
struct QwenImage21PrefixCache {
    QwenImage21PrefixMode mode = QwenImage21PrefixMode::off;
    // Runner-cache name of the call's entries; the model appends "." and the block index per
    // block, the attention ".k" and ".v".
    std::string key;
    std::string cut_group;  // graph-cut group of the block (set per block by the model)
    int64_t tokens = 0;     // prefix tokens
    ggml_type type = GGML_TYPE_F32;
    // When set, every attention AND-s into it whether it ran a fused (flash) kernel.
    bool* flash_attention_ok = nullptr;
    // What the entries were captured from (layout, rows, references, circular axes); entries of
    // another fingerprint are never reused.
    uint64_t fingerprint = 0;
    uint64_t slot = 0;  // the call's prefix slot (messages)

    bool reuse() const { return mode == QwenImage21PrefixMode::reuse; }
};

// RMS norm whose stored weight w scales by (1 + w).
class QwenImage21ZeroCenterRMSNorm : public RMSNorm {
public:
    QwenImage21ZeroCenterRMSNorm(int64_t hidden_size, float eps) : RMSNorm(hidden_size, eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "text_norm" (zero-centred), "in_layer", tanh GELU, "out_layer".
class QwenImage21TextProjection : public GGMLBlock {
public:
    QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size);
    // context [context_dim, R, 1] -> [hidden, R, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context);
};

// The image stream of the Qwen-Image attention ("to_q/k/v", "norm_q/k", "to_out.0" with its range
// scale of 1/32), attending segment by segment over the keys up to each segment's end.
class QwenImage21Attention : public QwenImageAttention {
public:
    QwenImage21Attention(int64_t hidden_size, int64_t head_dim);
    // x [hidden, L, 1], pe [2, 2, head_dim / 2, L], masks one per segment (null for image blocks)
    // -> [hidden, L, 1]. Capture: also keeps the first cache.tokens keys and values. Reuse: x holds
    // the generated latent's tokens only and attends to the cached prefix and itself, no mask.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const QwenImage21TokenLayout& layout,
                         const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache = QwenImage21PrefixCache());

private:
    // [head_dim, L, heads] keys, [head_dim, heads, L] values: the cached prefix in front.
    void prepend_cached_prefix(GGMLRunnerContext* ctx, const QwenImage21PrefixCache& cache, ggml_tensor** k,
                               ggml_tensor** v);
    void capture_prefix(GGMLRunnerContext* ctx, const QwenImage21PrefixCache& cache, ggml_tensor* q, ggml_tensor* k,
                        ggml_tensor* v);
};

class QwenImage21TransformerBlock : public GGMLBlock {
public:
    QwenImage21TransformerBlock(int64_t hidden_size, int64_t head_dim, int64_t mlp_hidden_size, bool fused_gate_up);
    // x [hidden, L, 1]; modulation the four chunks (attention scale and gate, feed-forward scale
    // and gate), each [hidden, 2]; prefix: the tokens modulated by column 1.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const std::vector<ggml_tensor*>& modulation,
                         ggml_tensor* pe, const QwenImage21TokenLayout& layout, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache = QwenImage21PrefixCache());

    bool fused_gate_up;
};

class QwenImage21Model : public GGMLBlock {
public:
    explicit QwenImage21Model(const QwenImage21Config& params);
    // x [W, H, in_channels, 1]; timesteps [1] (0 .. 1000); context [context_dim, R, 1];
    // references [W_r, H_r, in_channels, 1] in the layout's order -> [W, H, out_channels, 1]. In
    // reuse mode context and references are not read and pe covers the generated latent only.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         const std::vector<ggml_tensor*>& references, ggml_tensor* pe,
                         const QwenImage21TokenLayout& layout, const std::vector<ggml_tensor*>& masks,
                         const QwenImage21PrefixCache& cache = QwenImage21PrefixCache());

    const QwenImage21Config params;

private:
    ggml_tensor* joint_sequence(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                const std::vector<ggml_tensor*>& references, const QwenImage21TokenLayout& layout);
};

class QwenImage21Runner : public DiffusionModelRunner {
public:
    // model_args: the comma-separated key=value list of the context.
    QwenImage21Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr,
                      const char* model_args = nullptr);

    std::string get_desc() override { return "qwen_image_2_1"; }
    bool init_ok() const { return init_ok_; }
    const std::string& init_error() const { return init_error_; }

    // x [W, H, in_channels, 1]; the slot tags or compact layout from QwenImage21Extra when the call
    // carries it. An empty tensor after an error line when the inputs or the layout are refused.
    // With the prefix cache on and a prefix slot in the record, the first call of a sampling run
    // for the slot captures the prefix and later calls reuse it (see prefix_request).
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    const QwenImage21Config& params() const { return params_; }
    const QwenImage21Options& options() const { return options_; }
    // The layout of the latest call (tests).
    const QwenImage21TokenLayout& last_layout() const { return layout_; }
    // The prefix request the latest call ran last (after any fallback), and the per-run switches.
    const QwenImage21PrefixCache& last_prefix_request() const { return request_; }
    bool prefix_cache_off_for_run() const { return prefix_cache_off_for_run_; }
    bool prefix_cache_f32_for_run() const { return prefix_cache_f32_for_run_; }
    // A committed runner-cache entry (the prefix's keys or values of a block), or null.
    ggml_tensor* prefix_cache_entry(const std::string& name) { return runner_cache().get(name); }
    // Every block's keys and values are in the runner cache under the request's key, of its type
    // and token count, captured from the request's fingerprint.
    bool prefix_cache_complete(const QwenImage21PrefixCache& request);

private:
    struct CallInputs {
        const tavrin::Tensor<float>& x;
        const tavrin::Tensor<float>& timesteps;
        const tavrin::Tensor<float>& context;
        const std::vector<tavrin::Tensor<float>>& refs;
    };
    // The call's request: off unless the cache is on for the run and the record names a slot.
    QwenImage21PrefixCache prefix_request(const DiffusionParams& params, const CallInputs& in);
    // One evaluation with the request (rotary table, masks, graph); empty on failure.
    tavrin::Tensor<float> compute_step(int n_threads, const QwenImage21PrefixCache& request, const CallInputs& in);
    // Runs the request with the fallbacks: the flash fallback, the completeness check after a
    // capture, the retry without caching after running out of memory.
    tavrin::Tensor<float> compute_cached(int n_threads, QwenImage21PrefixCache request, const CallInputs& in);
    void drop_prefix_cache();
    ggml_cgraph* build_graph(const CallInputs& in);

    QwenImage21Config params_;
    QwenImage21Options options_;
    std::unique_ptr<QwenImage21Model> model_;
    bool init_ok_ = false;
    std::string init_error_;
    QwenImage21TokenLayout layout_;
    std::vector<float> rope_table_;
    std::vector<tavrin::Tensor<float>> attention_masks_;
    // Prefix cache: the request of the graph being built, whether every attention of it ran a
    // fused kernel, the fingerprint of each captured key, and the per-run switches (cleared when a
    // call finds the runner stopped, i.e. at the start of a sampling run).
    QwenImage21PrefixCache request_;
    bool flash_ok_ = true;
    std::map<std::string, uint64_t> captured_fingerprints_;
    bool prefix_cache_off_for_run_ = false;
    bool prefix_cache_f32_for_run_ = false;
};

}  // namespace tavrin::qwen
