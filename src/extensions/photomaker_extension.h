// PhotoMakerExtension: PhotoMaker identity models on the SDXL-class pipelines. For a request with
// ID images (and, for version 2, a file of face embeddings) and a prompt with the trigger word
// "img" right after a class word ("a photo of a man img"), prepare
//   1. builds an identity condition: the prompt with the class word repeated once per identity
//      token (J = N images for version 1, 2N for version 2), encoded, with those rows of the
//      cross-attention embedding replaced by the ID encoder's fused rows;
//   2. rewrites the prompt the engine conditions on next without the (first) trigger word;
//   3. sets the merge step, style strength (clamped to 0..100) percent of the steps, after which
//      select_condition hands the sampler the identity condition instead of the positive one (for
//      every evaluation of a later step, the extra ones the sampler numbers -(step) included).
// Every refusal (no images, another conditioner, a conditioner whose prompt embedding the encoder
// cannot fuse, images it cannot read, a trigger word that is not in the prompt, a missing,
// misshapen, miscounted or non-finite face-embedding file) logs why and "Turn off PhotoMaker for
// this request": the request still generates, without identity, with its prompt unchanged.
//
// The PhotoMaker file also carries a LoRA for the UNet ("lora_weights", indexed under "lora.model"
// once registered as a LoRA source), which add_loras appends, required, to every LoRA application;
// the file's UNet weights ("pmid.unet.") are left out of the engine's weight validation. The
// version is read from the weights: version 2 has "pmid.qformer_perceiver.".
//
// Threads: the generation thread, under the engine's guard.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "extensions/generation_extension.h"
#include "model/te/photomaker_id_encoder.h"

class FrozenCLIPEmbedderWithCustomWords;

namespace photomaker {

// The prompt with its class word repeated: ids and weights padded into whole 77-token windows
// with begin and end tokens, and the mask of the class tokens over the padded ids.
struct ClassTokenPrompt {
    std::vector<int> ids;
    std::vector<float> weights;
    std::vector<bool> mask;
    int class_index = -1;  // the class word's place in the prompt without its begin token; -1: no trigger after a word
};

// The single id `word` encodes to with the conditioner's tokenizer (custom words resolved); false,
// with the error "PhotoMaker trigger word must encode to one token" when it gives another count.
bool trigger_id(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& word, int& id);

// The prompt's ids with every trigger id dropped and the word before it repeated to `class_tokens`
// copies. False when the prompt yields no ids.
bool expand_class_tokens(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt, int trigger,
                         int class_tokens, ClassTokenPrompt& out);

// The prompt decoded without the first occurrence of the trigger word; false (with an error line)
// when the word does not encode to one token or is not in the prompt.
bool remove_trigger_word(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt,
                         const std::string& word, std::string& out);

// (int)(clamp(style_strength, 0, 100) / 100 * sample_steps); a style strength that is not a number
// counts as the request default, 20.
int merge_step(float style_strength, int sample_steps);

}  // namespace photomaker

class PhotoMakerExtension : public GenerationExtension {
public:
    // The ID encoder is built with `config` (the published sizes by default; tests use reduced ones).
    explicit PhotoMakerExtension(const tavrin::photomaker_id_encoder::IDEncoderConfig& config =
                                     tavrin::photomaker_id_encoder::IDEncoderConfig());

    ModelComponent model_component() const override { return COMPONENT_PHOTOMAKER; }
    bool enabled() const override { return enabled_; }
    bool init(const GenerationExtensionInitContext& ctx) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void add_loras(std::vector<ModelManager::LoraSpec>& loras) override;
    void add_ignored_tensor_prefixes(std::set<std::string>& prefixes) override;
    void free_compute_buffer() override;
    void reset() override;
    bool prepare(const GenerationExtensionPrepareContext& ctx) override;
    const TavrinCondition* select_condition(int step, const TavrinCondition* condition) override;

    // 0 for version 1, 1 for version 2 (valid once enabled).
    int version() const { return version_; }
    const TavrinCondition& id_condition() const { return id_condition_; }
    int start_merge_step() const { return start_merge_step_; }
    const std::shared_ptr<PhotoMakerIDEncoder>& runner() const { return runner_; }

    static constexpr const char* kTriggerWord = "img";

private:
    // The ID images as F32 [224, 224, 3, N] for the encoder; empty after a warning.
    tavrin::Tensor<float> id_pixels(const tavrin_pm_params_t& pm) const;
    // Version 2's face embeddings [512, N]; empty after the warnings.
    tavrin::Tensor<float> id_embeds(const tavrin_pm_params_t& pm, int64_t images) const;

    tavrin::photomaker_id_encoder::IDEncoderConfig config_;
    std::shared_ptr<PhotoMakerIDEncoder> runner_;
    bool enabled_ = false;
    std::string photo_maker_path_;
    std::string trigger_word_ = kTriggerWord;
    int version_ = PhotoMakerIDEncoder::kVersion1;
    TavrinCondition id_condition_;
    int start_merge_step_ = -1;
};
