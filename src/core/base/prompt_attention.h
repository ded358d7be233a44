// Prompt emphasis: "(text)" raises the weight of text by 1.1, "[text]" lowers it by 1.1,
// "(text:1.3)" sets a factor, brackets nest, and the word BREAK separates chunks (the entry
// ("BREAK", -1) before bracket factors). Unbalanced notation is ordinary text; unclosed brackets
// close at the end. Time is linear in the prompt's length for nested brackets.
#pragma once

#include <string>
#include <utility>
#include <vector>

using WeightedPrompt = std::vector<std::pair<std::string, float>>;

WeightedPrompt parse_prompt_attention(const std::string& text);

// Cuts every piece at quotes ('...', "...", ‘...’, “...”) and splits quoted text, marks included,
// into single UTF-8 characters; every entry keeps its piece's weight. An apostrophe between two
// ASCII letters opens and closes nothing.
WeightedPrompt split_quotation_attention(const WeightedPrompt& items);
