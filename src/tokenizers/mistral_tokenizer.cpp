/*
 * Sets up byte-level BPE with Mistral's split pattern, special tokens and fixed ids, then loads a
 * vocabulary and its merges. The constructor fills the fields inherited from BPETokenizer before
 * it calls load_from_merges, which takes the ids from the JSON document instead of counting them.
 */
#include "tokenizers/mistral_tokenizer.h"

#include <stdexcept>

#include "core/base/log.h"
#include "core/base/util.h"
#include "tokenizers/vocab_data.h"

namespace {

// Letter runs break where lower case turns to upper, so "helloWorld" gives "hello" and "World".
// Each digit stands alone, and a run of punctuation takes the line breaks and slashes behind it.
constexpr const char* kMistralPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace

MistralTokenizer::MistralTokenizer(const std::string& merges, const std::string& vocab_json)
    : BPETokenizer(kMistralPattern) {
    add_bos = true;
    unk_token = "<unk>";
    unk_id = 0;
    bos_token = "<s>";
    bos_id = 1;
    eos_token = "</s>";
    eos_id = 2;
    pad_token = "<pad>";
    pad_id = 11;
    // The position in this list equals the token's id: "<s>" is at 1 and "<pad>" at 11, matching
    // the ids set above.
    special_tokens = {"<unk>",
                      "<s>",
                      "</s>",
                      "[INST]",
                      "[/INST]",
                      "[AVAILABLE_TOOLS]",
                      "[/AVAILABLE_TOOLS]",
                      "[TOOL_RESULTS]",
                      "[/TOOL_RESULTS]",
                      "[TOOL_CALLS]",
                      "[IMG]",
                      "<pad>",
                      "[IMG_BREAK]",
                      "[IMG_END]",
                      "[PREFIX]",
                      "[MIDDLE]",
                      "[SUFFIX]",
                      "[SYSTEM_PROMPT]",
                      "[/SYSTEM_PROMPT]",
                      "[TOOL_CONTENT]"};
    // The 20 named tokens fill 0 to 19, so numbering starts at 20 and the list ends with 1,000
    // entries.
    for (int i = 20; i < 1000; ++i) {
        special_tokens.push_back("<SPECIAL_" + std::to_string(i) + ">");
    }
    if (!merges.empty() && !vocab_json.empty()) {
        load_from_merges(merges, vocab_json);
    } else {
        load_from_merges(load_mistral_merges(), load_mistral_vocab_json());
    }
}

void MistralTokenizer::load_from_merges(const std::string& merges, const std::string& vocab_json) {
    load_vocab_json(vocab_json);
    fill_byte_maps();
    const std::vector<std::u32string> lines = split_utf32(merges, U'\n');
    LOG_DEBUG("merges size %zu", lines.size());
    load_merges(lines, false);
}
