// The conditioner of LLaDA-Image. The prompt, trimmed and set in the chat template, is tokenized
// by the user's LLaDA2 tokenizer.json (there is no built-in vocabulary); the language model's
// token table gives its embeddings (no layer runs), from which the query former distils 256
// queries; the language model then runs once over the prompt followed by 256 placeholder rows
// (the padding id) whose embeddings are replaced by the queries, under a mask that hides the
// placeholders from prompt positions (placeholders see everything, there is no causal limit);
// the text projection maps every position's final normed state to the context
// c_crossattn [2560, n + 256]. For an edit the first reference image, resized bilinearly to half
// the requested output size and mapped to -1..1, becomes SigVQ tokens [4096, patches, 1], the one
// extra cross-attention tensor. The SigVQ runner exists only when weights under its prefix do.
//
// Construction throws std::runtime_error on a missing tokenizer file, a language model or
// connector that does not fit (naming the weight or the size); a request that cannot be served
// is an error line and the empty condition, never an exception.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/te/llada_image_te.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

// The connectors' sizes and the padding id; the defaults are the published model's, tests pass
// reduced ones.
struct LLaDAImageTextSizes {
    tavrin::llada_image_te::QueryFormerParams query_former;
    tavrin::llada_image_te::TextProjectionParams text_projection;
    tavrin::llada_image_te::SigVQParams sigvq;
    int pad_id = 156892;
};

class LLaDAImageEmbedder : public TextEncoderConditioner {
public:
    LLaDAImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       const std::string& llm_prefix, const std::string& query_former_prefix,
                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                       std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config,
                       const LLaDAImageTextSizes& sizes = {});
    ~LLaDAImageEmbedder() override;

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) override;
    // The layer split concerns the language model only; the connectors run unsplit.
    void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) override;
    // The connectors were trained without range scaling: the overrides are not passed on.
    void set_scale_overrides(float linear_scale, float attn_scale) override;

    // The chat template around the prompt trimmed of C-locale white space at both ends.
    static std::string model_text(const std::string& prompt);
    // Additive mask [n_total keys, n_total queries] (key fastest) with n_total = n_text + n_queries:
    // blocked (attention_mask_blocked_value()) where a prompt query would see a placeholder key.
    static std::vector<float> attention_mask(int64_t n_text, int64_t n_queries);
    // The prompt's ids followed by n_queries placeholders (pad_id).
    static std::vector<int> placeholder_ids(const std::vector<int>& ids, int pad_id, int64_t n_queries);
    // The size the reference is resized to for a width x height output: half, truncated.
    static std::pair<int64_t, int64_t> reference_size(int width, int height);

    const std::shared_ptr<Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::shared_ptr<tavrin::llm::LLMRunner>& llm() const { return llm_runner_; }
    bool has_sigvq() const { return sigvq_runner_ != nullptr; }

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    TavrinCondition condition(int n_threads, const ConditionerParams& params);
    // The SigVQ tokens of the first reference resized for a width x height output; empty after an
    // error line.
    tavrin::Tensor<float> reference_tokens(int n_threads, const tavrin::Tensor<float>& image, int width, int height);

    LLaDAImageTextSizes sizes_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<tavrin::llm::LLMRunner> llm_runner_;
    std::shared_ptr<tavrin::llada_image_te::QueryFormerRunner> query_former_runner_;
    std::shared_ptr<tavrin::llada_image_te::TextProjectionRunner> text_projection_runner_;
    std::shared_ptr<tavrin::llada_image_te::SigVQRunner> sigvq_runner_;
    std::string llm_prefix_;
    std::string query_former_prefix_;
    std::string text_projection_prefix_;
    std::string sigvq_prefix_;
};
