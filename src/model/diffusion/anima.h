// Anima: a Cosmos-style diffusion transformer for images with an LLM adapter. The latent (plus a
// zero padding-mask channel) is cut into 2 x 2 patches and embedded; every block modulates its
// self-attention (three-axis rotary positions, split-halves pairing), its cross-attention (no
// rotation) and its tanh-GELU MLP with an adaptive layer norm: a rank-256 projection of the
// normalised timestep embedding plus a term shared by every block (the timestep embedder's output).
//
// The cross-attention context is not the language model's hidden states themselves: the adapter
// ("llm_adapter") embeds the prompt's T5 token ids (the target ids) and lets them attend to the
// hidden states of a Qwen3 0.6B-class model (the source) through six pre-norm blocks; its rows,
// scaled by the prompt weights, are padded or cut to 512. Without target ids the hidden states feed
// the blocks directly.
//
// Every width is fixed (2048 wide, 16 heads of 128, context 1024, patch 2, 16 channels; the adapter
// 1024 wide with 6 blocks of 16 heads over 32128 T5 rows); only the block count is read from the
// weights. A stored weight of another shape is refused when the runner is built, naming it. Tests
// and benchmarks build reduced networks through the record constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

struct AnimaExtra {
    const tavrin::Tensor<int>* target_input_ids = nullptr;  // T5 ids of the prompt [T]; null: the context as it is
    const tavrin::Tensor<float>* target_weights = nullptr;  // one prompt weight per target id [T]
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_anima_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::anima {

struct AnimaConfig {
    int64_t in_channels = 16;
    int64_t out_channels = 16;
    int64_t hidden_size = 2048;
    int64_t context_dim = 1024;  // the blocks' cross-attention input, and the adapter's width
    int64_t num_heads = 16;
    int64_t head_dim = 128;
    int32_t patch_size = 2;
    int64_t num_layers = 28;                       // the only field read from the weights
    std::vector<int32_t> axes_dim = {44, 42, 42};  // index, row, column; adds up to head_dim
    int32_t theta = 10000;

    // The LLM adapter (fixed in the published network).
    int64_t source_dim = 1024;  // the language model's hidden width
    int64_t adapter_layers = 6;
    int64_t adapter_heads = 16;
    int64_t adapter_vocab = 32128;  // T5 rows of the target embedding
    int64_t context_len = 512;      // adapter rows the blocks attend to
};

// The modulation rank and the MLP ratio of every block.
inline constexpr int64_t kModulationRank = 256;
inline constexpr int64_t kMlpRatio = 4;

// Why a record cannot build a network, or empty.
std::string check_anima_config(const AnimaConfig& params);

// The defaults with the block count of the weights under net_prefix (the highest "blocks." index
// after the prefix + 1; 28 when none is stored), logged at verbose level when found. A block index
// of 1024 or more sets `error` (when given) naming the weight; otherwise it is cleared.
AnimaConfig probe_anima_config(const TensorStorageMap& tensor_storage_map, const std::string& net_prefix,
                               std::string* error = nullptr);

class XEmbedder : public GGMLBlock {
public:
    XEmbedder(int64_t in_features, int64_t out_features);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* tokens);
};

class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t in, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* s);
};

// Layer norm without parameters, n (1 + scale) + shift; (shift, scale, gate) = "2"("1"(SiLU(emb)))
// + temb.
class AdaLayerNormZero : public GGMLBlock {
public:
    AdaLayerNormZero(int64_t d, int64_t rank);
    // x [d, L, N], emb [d, N], temb [3 d, N] or null -> (modulated x, gate [d, 1, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb,
                                                  ggml_tensor* temb);
    int64_t d;
};

// The head's norm: (shift, scale) only; temb's first 2 d features are added.
class AdaLayerNorm : public GGMLBlock {
public:
    AdaLayerNorm(int64_t d, int64_t rank);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb);
    int64_t d;
};

// q/k/v projections without bias, RMS norms of the heads, rotary positions when a table is given,
// and the output projection under `output_name` ("output_proj" in the blocks, "o_proj" in the
// adapter).
class AnimaAttention : public GGMLBlock {
public:
    AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                   const std::string& output_name);
    // x [query_dim, Lq, N], context [context_dim, Lk, N] or null (self-attention); pe_q / pe_k
    // [2, 2, head_dim / 2, L] tables or null (one given rotates both) -> [query_dim, Lq, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_q,
                         ggml_tensor* pe_k);

    int64_t num_heads;
    int64_t head_dim;
    std::string output_name;
};

class AnimaMLP : public GGMLBlock {
public:
    AnimaMLP(int64_t d, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(int64_t d, int64_t context_dim, int64_t num_heads, int64_t head_dim, int64_t mlp_ratio,
                     int64_t rank);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* emb,
                         ggml_tensor* temb, ggml_tensor* pe);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t d, int p, int64_t out_channels);
    // -> [p p out_channels, L, N], the channel fastest.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb);
    int64_t d;
    int p;
    int64_t out_channels;
};

class AdapterMLP : public GGMLBlock {
public:
    AdapterMLP(int64_t dim, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LLMAdapterBlock : public GGMLBlock {
public:
    LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t num_heads, int64_t head_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* target_pe,
                         ggml_tensor* source_pe);
};

class LLMAdapter : public GGMLBlock {
public:
    LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t num_layers, int64_t num_heads,
               int64_t vocab);
    // source [source_dim, S, N], ids I32 [T] or [T, N], tables over 0 .. T - 1 and 0 .. S - 1 ->
    // [target_dim, T, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* target_input_ids,
                         ggml_tensor* target_pe, ggml_tensor* source_pe);
    int32_t num_layers;
};

class AnimaNet : public GGMLBlock {
public:
    explicit AnimaNet(const AnimaConfig& params);

    // x [W, H, in_channels, 1], timesteps [1], context [source_dim or context_dim, S, 1], pe the
    // image (then reference) table, target ids / weights [T] or null, the adapter's tables, the
    // reference latents -> [W, H, out_channels, 1]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* target_input_ids, ggml_tensor* target_weights,
                         ggml_tensor* target_pe, ggml_tensor* context_pe, const std::vector<ggml_tensor*>& ref_latents);

    const AnimaConfig params;
};

// The rotary table [2, 2, head_dim / 2, n] of the image tokens of an h x w latent (already padded to
// whole patches) and then of every reference latent (index 1, placed beside or below the ones before
// at offsets counted in latent pixels); rows and columns use the bases theta r^(d / (d - 2)). With
// positions the image and reference regions are recorded for circular tiling.
RopeEmbedding gen_anima_pe(int batch, int h, int w, int patch_size, int theta, const std::vector<int>& axes_dim,
                           const std::vector<ggml_tensor*>& ref_latents, float h_ratio, float w_ratio, float t_ratio);

// The adapter's table [2, 2, dim / 2, n] of positions 0 .. n - 1.
std::vector<float> gen_1d_pe(int n, int dim, float theta);

class AnimaRunner : public tavrin::NetworkRunner<AnimaConfig, AnimaNet> {
public:
    AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks).
    AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const AnimaConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "anima"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_anima_call(inputs, params);
    }
    // Every weight under prefix + ".net".
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<int>& target_input_ids,
                                  const tavrin::Tensor<float>& target_weights,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<int>& target_input_ids,
                             const tavrin::Tensor<float>& target_weights,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    // The base's configuration record, under the name its callers read.
    const AnimaConfig& params = NetworkRunner::config;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_vec_; }
    const std::vector<float>& target_table() const { return target_pe_vec_; }
    const std::vector<float>& context_table() const { return context_pe_vec_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<int>& target_input_ids,
                             const tavrin::Tensor<float>& target_weights,
                             const std::vector<tavrin::Tensor<float>>& ref_latents);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
    std::vector<float> target_pe_vec_;
    std::vector<float> context_pe_vec_;
};

}  // namespace tavrin::anima
