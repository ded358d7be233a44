/*
 * Carries prompt weights from text to encoder output in two separate steps. weighted_tokenize
 * splits the prompt into weighted segments and appends ids and weights in step to each tokenizer's
 * list; framing the lists and running the encoder is left to the caller. apply_token_weights then
 * scales the hidden states, matching weights to tokens by position, so ids and weights must stay
 * aligned through any padding in between. Nothing is kept between calls: the state lives in what
 * the caller passes in.
 */
#include "conditioning/prompt_weighting.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/util.h"

namespace {

constexpr int64_t kGrain = 65536;

// Mean of every element, summed in double precision.
float mean_of(const std::vector<float>& v) {
    if (v.empty()) {
        return 0.0f;
    }
    // A float sum would lose low bits as it grows, and apply_token_weights takes the ratio of two
    // such means, which carries the error into every value.
    double sum = 0.0;
    for (float x : v) {
        sum += x;
    }
    return static_cast<float>(sum / static_cast<double>(v.size()));
}

// CLIP windows hold 75 prompt tokens between the begin and end tokens.
constexpr size_t kClipWindowContent = 75;

}  // namespace

float attention_mask_blocked_value() {
    const uint32_t bits = 0xFE7FFFFFu;
    float value;
    // Copying the bytes gives the exact bit pattern without the undefined behaviour of reading
    // through a cast pointer.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

tavrin::Tensor<float> apply_token_weights(tavrin::Tensor<float> hidden_states, const std::vector<float>& weights) {
    if (hidden_states.empty()) {
        return hidden_states;
    }
    bool all_one = true;
    for (float w : weights) {
        if (w != 1.0f) {
            all_one = false;
            break;
        }
    }
    // Returning here leaves the states of an unweighted prompt bit for bit as they were. It also
    // comes before the count check, so a list of ones of any length passes.
    if (all_one) {
        return hidden_states;
    }
    if (hidden_states.dim() == 1) {
        // Same as unsqueeze(1); written as a reshape because GCC 12 at -O3 misreads the vector
        // insert of a one-element shape as out of bounds (-Warray-bounds).
        hidden_states.reshape({hidden_states.shape()[0], 1});
    }
    if (hidden_states.dim() < 2 || static_cast<size_t>(hidden_states.shape()[1]) != weights.size()) {
        LOG_ERROR("prompt weights: %zu weights for %lld tokens", weights.size(),
                  hidden_states.dim() < 2 ? 0LL : (long long)hidden_states.shape()[1]);
        return {};
    }
    const int64_t hidden = hidden_states.shape()[0];
    const int64_t tokens = hidden_states.shape()[1];
    std::vector<float>& v = hidden_states.values();
    const float m0 = mean_of(v);
    // Every hidden value of token k (in each trailing slice) times weights[k].
    tavrin::parallel_for(0, static_cast<int64_t>(v.size()), kGrain, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            // With hidden = 4 and tokens = 3, value 9 belongs to token 9 / 4 = 2. Value 13 gives
            // 3, which the modulo brings back to token 0 of the next slice.
            v[static_cast<size_t>(i)] *= weights[static_cast<size_t>((i / hidden) % tokens)];
        }
    });
    const float m1 = mean_of(v);
    // Two tokens of all ones with weights 1 and 3 have mean 1 before and 2 after, so scale is 0.5
    // and they end at 0.5 and 1.5: their ratio stays and the mean is 1 again.
    if (std::isfinite(m0) && std::isfinite(m1) && m1 != 0.0f) {
        const float scale = m0 / m1;
        tavrin::parallel_for(0, static_cast<int64_t>(v.size()), kGrain, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                v[static_cast<size_t>(i)] *= scale;
            }
        });
    }
    return hidden_states;
}

std::string render_weighted_prompt(const WeightedPrompt& segments) {
    std::ostringstream out;
    out << "[";
    for (const auto& [text, weight] : segments) {
        out << "['" << tavrin::escape_line_breaks(text) << "', " << weight << "], ";
    }
    out << "]";
    return out.str();
}

bool weighted_tokenize(const std::string& text, std::vector<WeightedTokenList*> lists, bool clip_break) {
    const WeightedPrompt segments = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", tavrin::escape_line_breaks(text).c_str(), render_weighted_prompt(segments).c_str());
    // Earlier segments may already have been appended when a later one fails, so the lists are
    // emptied, including whatever they held on entry.
    auto fail = [&]() {
        for (WeightedTokenList* list : lists) {
            list->tokens.clear();
            list->weights.clear();
            list->mask.clear();
        }
        return false;
    };
    auto too_long = [&]() {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
               "prompt is too long: it needs more than %zu tokens (%zu windows of 75, BREAK padding included)",
               kMaxWeightedPromptTokens, kMaxPromptWindows);
        return fail();
    };
    for (const auto& [segment, weight] : segments) {
        if (!std::isfinite(weight)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "prompt weight of \"%.40s\" is not finite: brackets nested too deeply", segment.c_str());
            return fail();
        }
        // Both parts must match: the word BREAK with another weight is encoded as ordinary text.
        const bool is_break = segment == "BREAK" && weight == -1.0f;
        for (WeightedTokenList* list : lists) {
            if (is_break && clip_break) {
                // A list of 80 ids has n = 5 and gets 70 end tokens, reaching 150. At an exact
                // multiple, such as an empty list or a second BREAK in a row, nothing is added.
                const size_t n = list->tokens.size() % kClipWindowContent;
                if (n != 0) {
                    const size_t pad = kClipWindowContent - n;
                    if (list->tokens.size() + pad > kMaxWeightedPromptTokens) {
                        return too_long();
                    }
                    list->tokens.insert(list->tokens.end(), pad, list->tokenizer->eos_id);
                    list->weights.insert(list->weights.end(), pad, 1.0f);
                    LOG_DEBUG("BREAK token encountered, padding current chunk by %zu tokens.", pad);
                }
                continue;
            }
            std::vector<int> ids;
            std::string error;
            if (!list->tokenizer->encode(segment, ids, list->hook, &error)) {
                LOG_ERROR("prompt segment not tokenized: %s", error.c_str());
                return fail();
            }
            // Tested before appending, so this step cannot push a list past 16 * 75 = 1200 ids;
            // exactly 1200 is accepted.
            if (list->tokens.size() + ids.size() > kMaxWeightedPromptTokens) {
                return too_long();
            }
            list->tokens.insert(list->tokens.end(), ids.begin(), ids.end());
            list->weights.insert(list->weights.end(), ids.size(), weight);
        }
    }
    return true;
}
