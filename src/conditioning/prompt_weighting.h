// Prompt weights: a weighted prompt ("(red:1.4) car", "[blurry]", "BREAK") becomes token ids with one
// weight per token, and an encoder's hidden states are scaled by those weights with the overall
// mean kept. Shared by every conditioner that reads weighted prompts.
#pragma once

#include <string>
#include <vector>

#include "core/base/prompt_attention.h"
#include "core/tensor/tensor.h"
#include "tokenizers/tokenizer.h"

// The value an additive attention mask holds where a position is masked: finite (bits 0xFE7FFFFF,
// about -8.5e37), so that a mask added twice stays finite and a condition holding it passes the
// engine's non-finite check, yet far below any attention score.
float attention_mask_blocked_value();

// Scales the hidden states H ([hidden, n] or [n]) of token k by weights[k], then rescales all of H
// by mean(H) / mean(weighted H) so the overall mean stays what the encoder produced (no rescale
// when either mean is not finite or the weighted mean is 0). Nothing changes when H is empty or
// every weight is exactly 1 (an empty list included). A weight count other than H's token count
// logs an error and returns an empty tensor.
tavrin::Tensor<float> apply_token_weights(tavrin::Tensor<float> hidden_states, const std::vector<float>& weights);

// "[['a ', 1], ['cat', 1.5], ]": the segments as the verbose log shows them, line breaks escaped.
std::string render_weighted_prompt(const WeightedPrompt& segments);

// One tokenizer's share of a weighted tokenization: ids and one weight per id are appended.
struct WeightedTokenList {
    Tokenizer* tokenizer = nullptr;
    TokenPieceCallback hook;  // may be empty
    std::vector<int> tokens;
    std::vector<float> weights;
    std::vector<float> mask;  // filled by the framing, when asked
};

// A prompt is encoded in at most this many 75-token windows: past kMaxWeightedPromptTokens ids in
// one tokenizer's list (BREAK padding included) it is refused. Each window costs a text-encoder
// run, so without the bound 16 KB of "x BREAK " would cost two thousand of them.
constexpr size_t kMaxPromptWindows = 16;
constexpr size_t kMaxWeightedPromptTokens = kMaxPromptWindows * 75;

// Parses the prompt, logs the segments, and encodes every segment on its own with each tokenizer
// of `lists` (no begin or end tokens), appending the segment's weight once per id. With
// `clip_break` the segment ("BREAK", -1) is not encoded: the list is padded with the tokenizer's
// end token (weight 1) up to the next multiple of 75, so the following text opens a new 77-token
// window; without it BREAK is encoded as a word with weight -1. False, with every list cleared and
// the reason logged as an error, when a tokenizer fails, when a weight is not finite (brackets
// nested so deep that 1.1 to their power overflows) or when a list passes
// kMaxWeightedPromptTokens.
bool weighted_tokenize(const std::string& text, std::vector<WeightedTokenList*> lists, bool clip_break);
