// The conditioner of the UNet families: SD 1.x and SDXS-512 (CLIP ViT-L/14), SD 2.x and SDXS-0.9
// (OpenCLIP ViT-H/14) and SDXL (ViT-L/14 beside ViT-bigG/14). The weighted prompt is encoded in
// 77-token windows (BREAK opens a new one), each window's hidden states are scaled by its prompt
// weights and appended to the context; SDXL also gets the 2816-value vector (bigG's pooled output
// of window 0 and the sinusoidal embeddings of the image size).
//
// Textual inversion: every configured embedding name is a special token of the tokenizer; when a
// prompt names one, its file is read once and its rows are appended to the text models' token
// tables (ids from the vocabulary size on) for the conditioner's life.
//
// Used by the engine's generation thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "conditioning/text_encoder_conditioner.h"
#include "conditioning/text_encoder_sizes.h"
#include "model/te/clip.h"
#include "model_version/model_version_traits.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class FrozenCLIPEmbedderWithCustomWords : public TextEncoderConditioner {
public:
    static constexpr const char* kPrefix = "cond_stage_model.transformer.text_model";
    static constexpr const char* kPrefix2 = "cond_stage_model.1.transformer.text_model";

    // embeddings: name -> file path (names compare case-insensitively; a later name that lower-cases
    // to an earlier one replaces its path). Throws std::runtime_error when a tokenizer override of
    // the main slot cannot be used.
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                      const std::map<std::string, std::string>& embeddings, TavrinVersion version,
                                      std::shared_ptr<DeviceResidencyManager> manager,
                                      const TokenizerConfig& tokenizer_config,
                                      const TextEncoderSizes& sizes = TextEncoderSizes());

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // The weighted prompt as whole windows of max_length tokens (with (0, 0) one unpadded sequence
    // with begin and end tokens). Two empty lists when the tokenizer fails.
    std::pair<std::vector<int>, std::vector<float>> tokenize(std::string text, size_t max_length, size_t min_length,
                                                             bool padding);
    // The condition of whole 77-token windows; the empty condition on failure.
    TavrinCondition get_learned_condition_common(int n_threads, std::vector<int>& tokens, std::vector<float>& weights,
                                                 int clip_skip, int width, int height, bool zero_out_masked);
    // Encodes a text (no begin or end token) with the custom words resolved; the tokenizer's result.
    bool convert_token_to_id(const std::string& text, std::vector<int>& ids);
    // Appends the ids of an embedding's rows, reading its file the first time.
    bool load_embedding(std::string name, std::string path, std::vector<int>& ids);

    // True when the version has text models and they were built from usable weight records.
    bool ready() const;
    FrozenCLIPEmbedderWithCustomWords* custom_words_encoder() override { return this; }
    int default_clip_skip() const;
    int custom_embedding_count() const { return num_custom_embeddings; }

    TavrinVersion version;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<CLIPTextModelRunner> text_model;
    std::shared_ptr<CLIPTextModelRunner> text_model2;  // SDXL family only

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    bool resolve_custom_word(std::string word, std::vector<int>& ids);

    std::map<std::string, std::string> embedding_map;
    int num_custom_embeddings = 0;
    std::vector<uint8_t> token_embed_custom;
    std::vector<uint8_t> token_embed_custom2;
    std::map<std::string, std::pair<int, int>> embedding_pos_map;
};

// Versions 9 to 13.
bool is_sdxl_family(TavrinVersion version);
