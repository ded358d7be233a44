// The conditioner of SenseNova U1.5: no network and no weights of its own. It wraps the prompt in
// the model's chat template, turns the text into token ids with the family's tokenizer and hands
// the ids on in the condition (TavrinCondition::input_ids). The language model that reads them is
// the diffusion network's backbone (model/diffusion/sensenova_u1.h), which caches their keys and
// values once per prompt.
#pragma once

#include <string>

#include "conditioning/conditioner.h"
#include "tokenizers/qwen2_tokenizer.h"

class SenseNovaU1Conditioner : public Conditioner {
public:
    SenseNovaU1Conditioner() = default;

    // encode_prompt(params.text, false).
    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    bool get_llm_dims(int64_t* layers, int64_t* hidden) override;
    // encode_prompt(prompt, true).
    TavrinCondition encode_negative_template(const std::string& prompt) override { return encode_prompt(prompt, true); }

    // The templated ids of a prompt (negative: the user turn and "<img>" alone); the empty condition,
    // with an error line, when the text does not encode or gives more than kMaxPromptTokens ids.
    TavrinCondition encode_prompt(const std::string& prompt, bool negative);
    // The normal form: the system turn (kSystemMessage), the user turn with the prompt as it stands,
    // the assistant turn with an empty reasoning block and "<img>"; the negative form starts with the
    // user turn and ends with "<img>".
    static std::string build_query(const std::string& prompt, bool negative);
    static const std::string& system_message();

    SenseNovaU1Tokenizer tokenizer;
};
