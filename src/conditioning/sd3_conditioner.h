// The conditioner of SD3: CLIP-L, CLIP-G and T5-XXL, each optional (an absent encoder is replaced by
// zeros, with a warning when the conditioner is built). Per 77-token window the two CLIP outputs
// stand side by side (768 + 1280 values, zero-filled to T5's width 4096), followed by the window's
// T5 output; the pooled vector is CLIP-L's and CLIP-G's pooled outputs of window 0 (2048 values).
// No BREAK rule: the word is encoded with weight -1.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "conditioning/text_encoder_sizes.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

using WeightedTokens = std::pair<std::vector<int>, std::vector<float>>;

class SD3CLIPEmbedder : public TextEncoderConditioner {
public:
    static constexpr const char* kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
    static constexpr const char* kClipGPrefix = "text_encoders.clip_g.transformer.text_model";
    static constexpr const char* kT5Prefix = "text_encoders.t5xxl.transformer";

    SD3CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                    std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config,
                    const TextEncoderSizes& sizes = TextEncoderSizes());

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;

    // (tokens, weights) of clip_l, clip_g and t5 in that order (an absent encoder's pair empty);
    // an empty list when a tokenizer fails.
    std::vector<WeightedTokens> tokenize(std::string text, size_t max_length, size_t min_length, bool padding);
    TavrinCondition get_learned_condition_common(int n_threads, std::vector<WeightedTokens>& token_and_weights,
                                                 int clip_skip, bool zero_out_masked);

    std::shared_ptr<Tokenizer> clip_l_tokenizer;
    std::shared_ptr<Tokenizer> clip_g_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<CLIPTextModelRunner> clip_g;
    std::shared_ptr<T5Runner> t5;

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    TextEncoderSizes sizes_;
};

// Which of the SD3/Flux text encoders the weight names hold. A name counts for the first of
// clip_l, clip_g, t5xxl it contains.
struct TextEncodersPresent {
    bool clip_l = false;
    bool clip_g = false;
    bool t5 = false;
    bool any() const { return clip_l || clip_g || t5; }
};
TextEncodersPresent scan_text_encoders(const TensorStorageMap& tensor_storage_map);

// The CLIP tokenizer of a slot: the override file when the configuration names one for `slot`
// (else for `fallback` when given), else the built-in vocabulary.
std::shared_ptr<Tokenizer> make_clip_tokenizer(const TokenizerConfig& config, TokenizerConfig::Slot slot,
                                               const TokenizerConfig::Slot* fallback, int pad_id);
