// The conditioner of Flux (without Chroma's guidance layer): the context is T5-XXL's output in
// windows of 256 tokens; CLIP-L contributes only its pooled output of the first 77 tokens. Either
// encoder may be absent and is then replaced by zeros. No BREAK rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conditioning/sd3_conditioner.h"
#include "conditioning/text_encoder_conditioner.h"
#include "conditioning/text_encoder_sizes.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class FluxCLIPEmbedder : public TextEncoderConditioner {
public:
    static constexpr const char* kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
    static constexpr const char* kT5Prefix = "text_encoders.t5xxl.transformer";

    FluxCLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config,
                     const TextEncoderSizes& sizes = TextEncoderSizes());

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;

    // (tokens, weights) of clip_l and t5; an empty list when a tokenizer fails.
    std::vector<WeightedTokens> tokenize(std::string text, size_t max_length, size_t min_length);
    TavrinCondition get_learned_condition_common(int n_threads, std::vector<WeightedTokens>& token_and_weights,
                                                 int clip_skip, bool zero_out_masked);

    std::shared_ptr<Tokenizer> clip_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<T5Runner> t5;
    size_t chunk_len = 256;

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    TextEncoderSizes sizes_;
};
