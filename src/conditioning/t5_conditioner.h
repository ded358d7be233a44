// The conditioner of the models that read a T5 or UMT5 encoder alone (Chroma, Wan, PixArt): the
// weighted prompt in windows of 512 tokens, the encoder output as the context and an additive
// attention mask over all tokens as the vector member. `use_mask` hides each window's padding from
// the encoder; `mask_pad` makes that many masked positions of the returned mask visible again.
//
// Masked positions hold attention_mask_blocked_value(), a large finite negative number, so that a
// padded prompt passes the engine's non-finite check. No BREAK rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class T5CLIPEmbedder : public TextEncoderConditioner {
public:
    static constexpr const char* kT5Prefix = "text_encoders.t5xxl.transformer";

    // given_tokenizer (may be null: the built-in vocabulary) is copied in, e.g. one read from the
    // user's files. Else, when the encoder is present, `tokenizers` (may be null) is asked for its t5
    // slot, then its main slot, and a file's ids must fit the encoder's embedding rows (the refusal
    // names the file). model_args: "chroma_use_t5_mask=<bool>, chroma_t5_mask_pad=<int>" (may be
    // null); invalid values keep the defaults with a warning.
    T5CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, bool use_mask, int mask_pad,
                   bool is_umt5, std::shared_ptr<DeviceResidencyManager> manager, const char* model_args = nullptr,
                   std::shared_ptr<const T5UniGramTokenizer> given_tokenizer = nullptr,
                   const TokenizerConfig* tokenizers = nullptr);

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;

    struct Tokens {
        std::vector<int> tokens;
        std::vector<float> weights;
        std::vector<float> mask;  // additive: 0 kept, attention_mask_blocked_value() masked
    };
    Tokens tokenize(std::string text, size_t max_length, size_t min_length);
    TavrinCondition get_learned_condition_common(int n_threads, Tokens& lists, int clip_skip, bool zero_out_masked);

    T5UniGramTokenizer tokenizer;
    std::shared_ptr<T5Runner> t5;
    size_t chunk_len = 512;
    bool use_mask = false;
    int mask_pad = 1;
    // The prompt is lower-cased and trimmed before tokenizing, as PixArt's published pipelines do.
    bool lowercase_prompt = false;

protected:
    std::vector<GGMLRunner*> owned_runners() override;
};
