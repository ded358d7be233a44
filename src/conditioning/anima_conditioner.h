// The conditioner of Anima: the prompt is read for emphasis ("(red:1.5)", brackets, BREAK) and
// encoded twice. A Qwen3 language model (0.6B class, "text_encoders.llm") gives the context, its
// final normed hidden states, from the pieces' Qwen2 ids with weight 1 each (prompt weights never
// reach the language model); the T5 tokenizer alone gives the target ids the network's LLM adapter
// embeds, each carrying its piece's weight, closed by the end token 1 (weight 1). An empty prompt
// is the Qwen padding id 151643 and the target [1]. The condition holds the context, the target ids
// and their weights; any failure (a prompt a tokenizer cannot encode, no hidden states) is an error
// line and the empty condition, so the generation stops with "failed to encode prompt".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/te/llm.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

struct AnimaPromptTokens {
    std::vector<int> llm_ids;
    std::vector<float> llm_weights;  // one per LLM id, always 1
    std::vector<int> t5_ids;
    std::vector<float> t5_weights;  // one per T5 id: its piece's prompt weight
};

class AnimaConditioner : public TextEncoderConditioner {
public:
    static constexpr const char* kPrefix = "text_encoders.llm";
    static constexpr int kPadId = 151643;
    static constexpr int kT5EndId = 1;

    // The Qwen3 runner under "text_encoders.llm" and the "main" tokenizer override, else the
    // built-in Qwen2 vocabulary.
    AnimaConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizers);
    // A tokenizer and a language model made by the caller (tests).
    AnimaConditioner(std::shared_ptr<Tokenizer> tokenizer, std::shared_ptr<tavrin::llm::LLMRunner> llm);

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) override;

    // All four lists empty after an error line when a tokenizer fails.
    AnimaPromptTokens tokenize(const std::string& text);

    tavrin::llm::LLMRunner& llm() { return *llm_; }
    Tokenizer& tokenizer() { return *tokenizer_; }

protected:
    std::vector<GGMLRunner*> owned_runners() override { return {llm_.get()}; }
    // The final normed hidden states [hidden, n, 1] of ids [n, 1]; empty on failure. Tests replace it
    // to make the language model fail.
    virtual tavrin::Tensor<float> encode_ids(int n_threads, const tavrin::Tensor<int>& ids);

private:
    std::shared_ptr<Tokenizer> tokenizer_;
    T5UniGramTokenizer t5_tokenizer_;
    std::shared_ptr<tavrin::llm::LLMRunner> llm_;
};
