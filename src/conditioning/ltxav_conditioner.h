// The conditioner of the LTX audio-video family. A Gemma encoder (weights under the LLM prefix,
// Gemma 3 or Gemma 4 as the weights say) runs over the prompt left-padded to 1024 positions; the
// hidden states of all its layers are stacked per token, scaled by the prompt weights, cut to the
// valid tokens, reordered so that the hidden-state index varies fastest, normalised and projected
// by LTXAVTextProjectionRunner into the context rows (c_crossattn [4096 + 2048 or 3840, tokens]).
//
// Normalisation follows the projection kind: with the aggregate projections each token's hidden
// state is divided by its root mean square (sum of squares in double precision); with the single
// projection each hidden state is centred on its mean over all valid tokens and features and
// scaled by 8 / (max - min + 1e-6).
//
// A prompt longer than kMaxTokens (begin token included) is refused before the encoder runs: the
// stack alone is 188160 floats a token. kMaxTokens is the length the published pipeline pads and
// cuts to, so no prompt the model was trained on is refused, and the stack stays at its minimum of
// 735 MiB. Encoders whose stack does not match the sizes and projections that do not fit are
// refused at construction (std::runtime_error); every failure of a request is an error line and
// the empty condition, never an exception.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/ltxav_text_projection.h"
#include "conditioning/text_encoder_conditioner.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

// The Gemma generation of the weights under llm_prefix: Gemma 4 when layer 0 has a layer scalar or
// layer 5's query projection is twice as wide as layer 0's, else Gemma 3. Logs the choice.
tavrin::llm::LLMArch ltxav_text_encoder_arch(const TensorStorageMap& tensor_storage_map, const std::string& llm_prefix);

class LTXAVEmbedder : public TextEncoderConditioner {
public:
    static constexpr int64_t kMinSequence = 1024;  // positions after left padding
    static constexpr int64_t kMaxTokens = 1024;    // longest prompt, begin token included
    static constexpr float kEpsilon = 1e-6f;
    static constexpr float kRangeScale = 8.0f;

    // The published sizes (49 hidden states of 3840 values).
    LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const char* llm_prefix,
                  const char* projection_prefix, std::shared_ptr<DeviceResidencyManager> manager,
                  const TokenizerConfig& tokenizer_config);
    // Other sizes, for reduced models.
    LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const char* llm_prefix,
                  const char* projection_prefix, std::shared_ptr<DeviceResidencyManager> manager,
                  const TokenizerConfig& tokenizer_config, const LTXAVTextSizes& sizes);
    ~LTXAVEmbedder() override;

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) override;
    // The layer split concerns the encoder only.
    void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) override;

    struct Tokens {
        std::vector<int> ids;
        std::vector<float> weights;
        std::vector<float> mask;  // 1 for the begin token and the prompt, 0 for padding
    };
    // The weighted, left-padded tokens of a prompt; empty after an error line (a piece the tokenizer
    // refuses, a weight that is not finite, more than kMaxTokens tokens).
    Tokens tokenize(const std::string& text);

    // Additive mask [keys, queries] of a token mask: padding keys and future keys each add the
    // blocked value (attention_mask_blocked_value()).
    static std::vector<float> attention_mask(const std::vector<float>& token_mask);
    // The valid columns (mask > 0) of the encoder's stack [states * width, T] (hidden state after
    // hidden state), each reordered so that the hidden-state index varies fastest: [states * width,
    // valid] with feature k of hidden state l at l + states * k.
    static tavrin::Tensor<float> gather_stack(const tavrin::Tensor<float>& stack, const std::vector<float>& token_mask,
                                              int64_t states, int64_t width);
    // In place on a gathered stack: each (token, hidden state) divided by its root mean square.
    static void normalise_per_token(tavrin::Tensor<float>& x, int64_t states, int64_t width);
    // In place on a gathered stack: each hidden state centred on its mean over all tokens and
    // features and scaled by 8 / (max - min + 1e-6).
    static void normalise_per_state(tavrin::Tensor<float>& x, int64_t states, int64_t width);

    const std::shared_ptr<Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::shared_ptr<tavrin::llm::LLMRunner>& llm() const { return llm_; }
    const std::shared_ptr<LTXAVTextProjectionRunner>& projection() const { return projection_; }
    bool has_aggregate_embeds() const { return projection_ != nullptr && projection_->aggregate(); }

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    TavrinCondition condition(int n_threads, const ConditionerParams& params);

    LTXAVTextSizes sizes_;
    std::string projection_prefix_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<tavrin::llm::LLMRunner> llm_;
    std::shared_ptr<LTXAVTextProjectionRunner> projection_;
};
