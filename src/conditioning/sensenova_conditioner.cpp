/*
 * Wraps a prompt in chat-template text and encodes it to a one-dimensional tensor of token ids,
 * without running a network. The normal and the negative entry point both end in encode_prompt,
 * which calls build_query, encodes the result and checks the id count before filling input_ids. A
 * failure is logged and returns a default-constructed condition, so input_ids stays unset. The
 * tokenizer member is the only object state used.
 */
#include "conditioning/sensenova_conditioner.h"

#include <vector>

#include "core/base/log.h"
#include "model/diffusion/sensenova_u1.h"

const std::string& SenseNovaU1Conditioner::system_message() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The text becomes part of the normal form's token sequence, so even a changed space or
    // line break can alter the ids.
    static const std::string kSystemMessage =
        "You are an image generation and editing assistant that accurately understands and executes user intent.\n"
        "\n"
        "You support two modes:\n"
        "\n"
        "1. Think Mode:\n"
        "If the task requires reasoning, you MUST start with a <think></think> block. Put all reasoning inside the "
        "block using plain text. DO NOT include any image tags. Keep it reasonable and directly useful for producing "
        "the final image.\n"
        "\n"
        "2. Non-Think Mode:\n"
        "If no reasoning is needed, directly produce the final image.\n"
        "\n"
        "Task Types:\n"
        "\n"
        "A. Text-to-Image Generation:\n"
        "- Generate a high-quality image based on the user's description.\n"
        "- Ensure visual clarity, semantic consistency, and completeness.\n"
        "- DO NOT introduce elements that contradict or override the user's intent.\n"
        "\n"
        "B. Image Editing:\n"
        "- Use the provided image(s) as input or reference for modification or transformation.\n"
        "- The result can be an edited image or a new image based on the reference(s).\n"
        "- Preserve all unspecified attributes unless explicitly changed.\n"
        "\n"
        "General Rules:\n"
        "- For any visible text in the image, follow the language specified for the rendered text in the user's "
        "description, not the language of the prompt. If no language is specified, use the user's input language.";
    return kSystemMessage;
}

std::string SenseNovaU1Conditioner::build_query(const std::string& prompt, bool negative) {
    std::string q;
    if (!negative) {
        q += "<|im_start|>system\n";
        q += system_message();
        q += "<|im_end|>\n";
    }
    q += "<|im_start|>user\n";
    q += prompt;
    q += "<|im_end|>\n<|im_start|>assistant\n";
    // The assistant turn is left open, without a closing "<|im_end|>", so that the sequence ends
    // at the image marker. An empty negative prompt still gives
    // "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<img>".
    q += negative ? "<img>" : "<think>\n\n</think>\n\n<img>";
    return q;
}

TavrinCondition SenseNovaU1Conditioner::encode_prompt(const std::string& prompt, bool negative) {
    std::vector<int> ids;
    std::string error;
    if (!tokenizer.encode(build_query(prompt, negative), ids, nullptr, &error)) {
        LOG_ERROR("SenseNova U1.5 prompt could not be tokenized: %s", error.c_str());
        return {};
    }
    const size_t cap = (size_t)tavrin::sensenova_u1::kMaxPromptTokens;
    // The count includes the template's own tokens, so the prompt itself has less room than the
    // cap. A longer text is refused, not truncated.
    if (ids.empty() || ids.size() > cap) {
        LOG_ERROR("SenseNova U1.5 prompt token count %zu is outside [1, %zu]", ids.size(), cap);
        return {};
    }
    TavrinCondition c;
    // Taken before the move: argument evaluation order is unspecified, so ids.size() inside the
    // call below could read an already emptied vector.
    const int64_t count = (int64_t)ids.size();
    c.input_ids = tavrin::Tensor<int>({count}, std::move(ids));
    return c;
}

TavrinCondition SenseNovaU1Conditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    (void)n_threads;
    return encode_prompt(params.text, false);
}

// Reports that there are no dimensions to give: the result is false and each non-null output is
// set to 0.
bool SenseNovaU1Conditioner::get_llm_dims(int64_t* layers, int64_t* hidden) {
    if (layers != nullptr) {
        *layers = 0;
    }
    if (hidden != nullptr) {
        *hidden = 0;
    }
    return false;
}
