// Prompt attention parsing on arbitrary text: every prompt parses (unbalanced notation is plain
// text), the pieces hold no more text than the prompt, and quote splitting keeps every piece.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/prompt_attention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string prompt(reinterpret_cast<const char*>(data), size);
    const WeightedPrompt parsed = parse_prompt_attention(prompt);
    size_t parsed_bytes = 0;
    for (const auto& piece : parsed) {
        parsed_bytes += piece.first.size();
    }
    if (parsed_bytes > size) {
        __builtin_trap();  // text that is not in the prompt
    }
    size_t split_bytes = 0;
    for (const auto& piece : split_quotation_attention(parsed)) {
        split_bytes += piece.first.size();
    }
    if (split_bytes != parsed_bytes) {
        __builtin_trap();  // quote splitting lost or invented text
    }
    return 0;
}
