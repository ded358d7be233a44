// The Ming-Image text encoder: one chat-formatted prompt -> the two conditions of the Ming-Image
// network. A mixture-of-experts language model ("bailing_moe", the backbone) reads the prompt
// followed by a query-start token, 256 learned query tokens and a query-end token; the query tokens
// route through the backbone's image router. Its final normalised state at the query positions is
// refined by a small dense model ("qwen2", the connector) between "proj_in" and "proj_out" into the
// query condition [caption_dim, queries]; the outputs of two middle layers and the final state at
// the prompt tokens, side by side, become the direct condition [diffusion_dim, n] through
// "proj_directvlm". compute returns both along the tokens, the query condition zero-padded to
// diffusion_dim: [diffusion_dim, queries + n].
//
// Weights under the prefix (the conditioner's "text_encoders.llm"): "query_tokens_dict.16x16" (F32),
// the backbone under "backbone.model." and the connector under "connector." in the names of the
// LLM stack (llm.h), "proj_in", "proj_out", "proj_directvlm.0" (RMS norm) and "proj_directvlm.1".
//
// Host inputs of a prompt of n ids: the causal mask over the whole sequence (F16, half the bytes of
// an F32 table: 2 GiB at the longest prompt), the image mask (1 at the query positions), rotary
// tables that rotate the backbone's rotated half with positions of their own (below) and the
// connector's positions 0 .. queries - 1.
//
// The probe accepts only the released configuration; the constructor taking a record builds
// reduced encoders for tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/llm.h"
#include "model/te/llm_params.h"

namespace tavrin::ming_image_te {

struct MingImageTEConfig {
    tavrin::llm::LLMConfig backbone;   // "bailing_moe"
    tavrin::llm::LLMConfig connector;  // "qwen2"
    int64_t queries = 256;
    int64_t caption_dim = 2560;
    int64_t diffusion_dim = 3840;
    // The backbone layers (1-based) whose outputs join the final state in the direct condition.
    int direct_layer_a = 5;
    int direct_layer_b = 12;
    // Ids of the query frame, those of the Ling tokenizer.
    int32_t query_id = 157157;
    int32_t query_start_id = 157158;
    int32_t query_end_id = 157159;
    float rope_base = 600000.0f;
};

// The released encoder's configuration from the weights under prefix (no trailing dot). Throws
// std::runtime_error with the reason for quantised experts, missing weights or another size.
MingImageTEConfig probe_ming_image_te_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

// The host inputs of one compute for n prompt ids (sequence length g = n + queries + 2).
struct HostInputs {
    std::vector<int32_t> ids;        // [g]: prompt, query start, queries x query id, query end
    std::vector<float> image_mask;   // [g]: 1 at the query positions n + 1 .. n + queries
    std::vector<float> rope_cos;     // [pairs, g], pairs fastest
    std::vector<float> rope_sin;     // [pairs, g]
    std::vector<int32_t> query_pos;  // [queries]: 0 .. queries - 1
    int64_t pairs = 0;               // rotated frequency pairs per head
};

// The rotary position of sequence index i on frequency k: i for the prompt and the query start,
// n + 2 for the query end; a query takes i - 127 on the odd frequencies below 24 and n + 1 on the
// others.
int64_t rotary_position(int64_t i, int64_t k, int64_t n, int64_t queries);
HostInputs build_host_inputs(const MingImageTEConfig& params, const std::vector<int>& prompt_ids);

// The backbone's rotated frequency pairs per head (half the rotated width).
int64_t rotary_pairs(const tavrin::llm::LLMConfig& backbone);

// An LLM text stack that takes embeddings only: no token table.
class ConnectorModel : public tavrin::llm::TextModel {
public:
    ConnectorModel(const tavrin::llm::LLMConfig& params, std::string graph_cut_group);
};

class MingImageTextModel : public GGMLBlock {
public:
    explicit MingImageTextModel(const MingImageTEConfig& params);

    // ids I32 [g], mask additive [g keys, g queries] (causal), image_mask F32 [1, g], rope tables
    // [pairs, g], query_pos I32 [queries] -> [diffusion_dim, queries + n].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* image_mask,
                         ggml_tensor* rope_cos, ggml_tensor* rope_sin, ggml_tensor* query_pos, int64_t n);

    const MingImageTEConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class MingImageTextRunner : public GGMLRunner {
public:
    // Probes the released configuration; throws std::runtime_error when the files are refused.
    MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // A record made by the caller (reduced encoders); throws when the weights do not fit it.
    MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        const MingImageTEConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ming_image_text"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    MingImageTextModel& model() { return model_; }

    // [diffusion_dim, queries + n]; empty (logged) on bad ids or a failed run.
    tavrin::Tensor<float> compute(int n_threads, const std::vector<int>& input_ids);

    const MingImageTEConfig config;

    // Host inputs of the latest graph (tests read them).
    const HostInputs& host_inputs() const { return inputs_; }

private:
    ggml_cgraph* build_graph(int64_t n);

    std::string prefix_;
    MingImageTextModel model_;
    HostInputs inputs_;
    std::vector<ggml_fp16_t> mask_;  // [g keys, g queries]: 0, or -inf where the key follows the query
};

}  // namespace tavrin::ming_image_te
