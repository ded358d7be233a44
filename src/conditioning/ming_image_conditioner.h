// The conditioner of Ming-Image: the prompt inside a fixed chat template, tokenised by the user's
// Ling tokenizer.json (main slot, required), encoded once by the Ming-Image text encoder
// (model/te/ming_image_te.h) and split into the two conditions of the network: the query condition
// [caption_dim, queries] as c_crossattn and the direct condition [diffusion_dim, n] as the only
// extra cross-attention tensor. Text to image only: a request with reference images gets the empty
// condition without an encoder run.
//
// Construction throws std::runtime_error (no tokenizer file, a refused encoder, an unreadable
// tokenizer); every failure of a request is an error line and the empty condition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/te/ming_image_te.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

inline constexpr const char* MING_TEMPLATE_PREFIX =
    "<role>SYSTEM</role>你是一个友好的AI助手。\n\ndetailed thinking off<|role_end|><role>HUMAN</role>";
inline constexpr const char* MING_TEMPLATE_SUFFIX = "<|role_end|><role>ASSISTANT</role>";

class MingImageEmbedder : public TextEncoderConditioner {
public:
    static constexpr const char* kPrefix = "text_encoders.llm";
    static constexpr int kPadId = 156895;
    // Longest templated prompt: the encoder's 32768 positions less the query frame's 258.
    static constexpr int64_t kMaxIds = 32510;

    MingImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                      std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config);
    // A tokenizer and an encoder made by the caller (reduced encoders in tests).
    MingImageEmbedder(std::shared_ptr<Tokenizer> tokenizer,
                      std::shared_ptr<tavrin::ming_image_te::MingImageTextRunner> encoder);

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) override;

    // The ids of the templated prompt; false (logged) when the tokenizer fails or there are more
    // than kMaxIds.
    bool tokenize(const std::string& prompt, std::vector<int>& ids);

    tavrin::ming_image_te::MingImageTextRunner& encoder() { return *encoder_; }

protected:
    std::vector<GGMLRunner*> owned_runners() override { return {encoder_.get()}; }

private:
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<tavrin::ming_image_te::MingImageTextRunner> encoder_;
    std::string prefix_ = kPrefix;
};
