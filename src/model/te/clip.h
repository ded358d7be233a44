// The CLIP text encoder: one window of token ids (77 per row) -> per-token hidden states, or the
// pooled vector of one position. Three published towers share the code: OpenAI CLIP ViT-L/14
// (SD 1.x, SDXL, SD3, Flux), OpenCLIP ViT-H/14 (SD 2.x) and OpenCLIP ViT-bigG/14 (SDXL's and SD3's
// second encoder, the only one with a text projection).
//
// A runner reads nothing from the weights but the checkpoint layout: its sizes come from a
// `CLIPTextConfig` (the published sizes of a variant, or a reduced record with the same layer
// structure for tests). Two layouts are accepted under the runner's prefix:
//   - transformers: separate q/k/v projections, "text_projection" [hidden, projection] used as a
//     linear weight;
//   - OpenCLIP (after name conversion): one fused "self_attn.in_proj" per layer and
//     "text_projection" stored [projection, hidden], i.e. the matrix P of x @ P.
// transformers 5 saves `CLIPTextModel` without its "text_model." level; a prefix ending in
// "text_model" falls back to its parent when only the parent holds the token table.
//
// The token table keeps its stored type when ggml can gather rows of it (F16, BF16, the legacy and
// K quantisations), else F32. Textual-inversion rows are appended per call: id vocab_size + k
// selects custom row k; the stored table is never changed or copied.
//
// Graph cuts: "clip_text.prelude" after the embeddings, "clip_text.layers.<i>" after each layer
// (tensor name "x").
//
// A runner is used by one thread at a time (the generation thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/common/ggml_block.h"

enum CLIPTextVariant : int32_t {
    ViT_L_14 = 0,
    ViT_H_14 = 1,
    ViT_bigG_14 = 2,
};

// The sizes of one text tower. `for_variant` gives the published sizes; tests build reduced
// records with the same structure.
struct CLIPTextConfig {
    CLIPTextVariant variant = ViT_L_14;
    int32_t vocab_size = 49408;
    int32_t n_token = 77;  // positions
    int32_t hidden_size = 768;
    int32_t intermediate_size = 3072;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t projection_dim = 1280;
    bool use_gelu = false;             // exact (erf) GELU in the MLP; quick GELU otherwise
    bool has_text_projection = false;  // a "text_projection" weight is registered

    // Any value other than ViT_H_14 and ViT_bigG_14 gives ViT-L/14.
    static CLIPTextConfig for_variant(int variant);
};

// The published towers use GELU at widths 1024 and 1280 and quick GELU at 768.
bool clip_uses_gelu(int64_t hidden_size);

class CLIPEmbeddings : public GGMLBlock {
public:
    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool force_f32_token_table);

    // ids I32 [n_token, rows] (ids below vocab_size), custom F32 rows already gathered per token
    // (null when no token is custom) with `pick` I32 [n_token * rows] selecting, per token, row i
    // of the table gather (i) or of the custom gather (n + i). Returns F32 [embed_dim, n_token, rows].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* custom_rows = nullptr,
                         ggml_tensor* custom_ids = nullptr, ggml_tensor* pick = nullptr);
    ggml_op get_param_consumer_op(const std::string& name) override;
    ggml_tensor* token_embedding_weight();
    // The table is a ComfyUI int8 one, gathered by the child Embedding "token_embedding".
    bool int8_token_table() const;

    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;
    bool force_f32_token_table;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    void init_token_table(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& table);
};

class CLIPMLP : public GGMLBlock {
public:
    CLIPMLP(int64_t d_model, int64_t intermediate_size, bool use_gelu);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool use_gelu;
};

class CLIPLayer : public GGMLBlock {
public:
    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv, bool use_gelu);
    // x F32 [d_model, n_token, rows]; mask additive F32 [n_token, n_token] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask);

    int64_t d_model;
    int64_t n_head;
    int64_t intermediate_size;
};

class CLIPEncoder : public GGMLBlock {
public:
    CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv,
                bool use_gelu);

    // Runs the layers that clip_skip keeps: all for clip_skip <= 0 (and 1), n_layer - clip_skip + 1
    // otherwise (none when that is 0; all when it is negative). With a cut prefix every layer
    // output is a graph cut "<cut_prefix>.layers.<i>".
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                         const std::string& cut_prefix);
    // The number of layers forward runs for that clip skip.
    int64_t layers_run(int clip_skip) const;

    int64_t n_layer;
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPTextModel(const CLIPTextConfig& config, bool use_final_layer_norm, bool force_f32_token_table, bool fused_qkv,
                  bool projection_stored_in_out);

    // See CLIPTextModelRunner::compute. Returns F32 [hidden, n_token, rows], or the pooled vector
    // [hidden] / [projection_dim] with return_pooled.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* custom_rows, ggml_tensor* custom_ids,
                         ggml_tensor* pick, ggml_tensor* mask, size_t pooled_index, bool return_pooled, int clip_skip);
    ggml_tensor* get_token_embedding_weight();
    bool int8_token_table();

    CLIPTextConfig config;
    bool use_final_layer_norm;
    bool fused_qkv;
    // OpenCLIP keeps the projection as P of x @ P ([projection, hidden] in ggml order).
    bool projection_stored_in_out;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class CLIPTextModelRunner : public GGMLRunner {
public:
    // variant: a CLIPTextVariant value (sizes of CLIPTextConfig::for_variant).
    CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        int variant, bool use_final_layer_norm, bool force_f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        const CLIPTextConfig& config, bool use_final_layer_norm, bool force_f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "clip"; }

    // False when a weight record of the catalog cannot be used (the reason was logged at error
    // level); such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    // The prefix the weights are registered under (the requested one, or its parent for a
    // transformers 5 file without "text_model.").
    const std::string& prefix() const { return prefix_; }
    // Every weight under its full name, for the residency manager.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // input_ids I32 [n_token, rows] (one 77-token window per row). custom_rows: custom_row_count
    // rows of the token table's type and width (ggml_row_size(type, hidden) bytes each), selected
    // by ids vocab_size + k; they must stay valid until compute returns. With return_pooled the
    // result is the (projected, for bigG) final-normed hidden state at pooled_index of row 0 and
    // clip_skip is ignored; otherwise [hidden, n_token, rows], the output of the last layer that
    // clip_skip keeps (final-normed with use_final_layer_norm). An empty tensor, after an error
    // line, for ids of the wrong length or out of range, a pooled index past the window, or a
    // failed computation.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<int>& input_ids, int custom_row_count,
                                  const void* custom_rows, size_t pooled_index, bool return_pooled, int clip_skip,
                                  bool free_compute_buffer_immediately);

    ggml_cgraph* build_graph(const tavrin::Tensor<int>& input_ids, int custom_row_count, const void* custom_rows,
                             size_t pooled_index, bool return_pooled, int clip_skip);

    CLIPTextModel model;

private:
    // What the catalog says about the checkpoint layout under the requested prefix.
    struct Layout {
        std::string prefix;
        bool fused_qkv = false;
        bool projection_stored_in_out = false;
    };
    static Layout probe_layout(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                               const CLIPTextConfig& config);
    CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const Layout& layout,
                        const CLIPTextConfig& config, bool use_final_layer_norm, bool force_f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> manager);

    std::string prefix_;
    bool valid_ = false;
};
