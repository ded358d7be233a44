// The conditioner of MiniT2I (version 41): the prompt's T5 ids, cut or padded with id 0 to 256
// positions, encoded with the padding hidden from the encoder; the condition is the encoder output
// [d, 256, 1] with the 1/0 text mask [256] as its vector member. No prompt weighting (emphasis
// syntax reaches the tokenizer as text), no pooled output.
//
// The fallback condition (zeros [context_in_dim, 256] with a mask of zeros, so that every text
// position becomes the network's learned mask token) stands for a prompt without text: an empty
// prompt, or any prompt of zero ids. A non-empty prompt without a T5 encoder is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class MiniT2IConditioner : public TextEncoderConditioner {
public:
    static constexpr const char* kT5Prefix = "text_encoders.t5xxl.transformer";
    static constexpr const char* kT5Search = "text_encoders.t5xxl";
    // Where the network's text width is read (mask_token, else txt_embedder.weight).
    static constexpr const char* kNetworkPrefix = "model.diffusion_model.model.net.";

    // With the encoder present, `tokenizers` (may be null) is asked for its t5 slot, then its main
    // slot; a file's ids must fit the encoder's embedding rows.
    MiniT2IConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig* tokenizers = nullptr);

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;

    // The ids cut or padded with 0 to max_length, and the mask (1 for a kept id, 0 for padding).
    struct Tokens {
        std::vector<int> ids;
        std::vector<float> mask;
    };
    Tokens pad_ids(std::vector<int> ids) const;
    // Zeros [fallback_width, max_length] and a mask of max_length zeros.
    TavrinCondition fallback_condition() const;

    T5UniGramTokenizer tokenizer;
    std::shared_ptr<T5Runner> t5;
    size_t max_length = 256;
    int64_t fallback_width = 1024;  // the network's context_in_dim when the catalog holds it
    // Runs the encoder (ids [256], additive bias [256]); by default T5Runner::compute with the
    // compute buffer kept. Tests replace it to make the encoder fail.
    std::function<tavrin::Tensor<float>(int, const tavrin::Tensor<int>&, const tavrin::Tensor<float>&)> encode;

protected:
    std::vector<GGMLRunner*> owned_runners() override;
};
