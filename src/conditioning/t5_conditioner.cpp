/*
 * Encodes a prompt with one T5 or UMT5 encoder, window by window, and returns the joined hidden
 * states with an additive mask. The constructor picks the options, the encoder and the tokenizer;
 * without encoder weights t5 stays null and later calls give empty results. get_learned_condition
 * passes the text through tokenize, which yields tokens, weights and mask of equal length, and
 * then to get_learned_condition_common, which runs the encoder. Failures along this path,
 * exceptions included, end in an empty condition.
 */
#include "core/base/clock.h"
#include "conditioning/t5_conditioner.h"

#include <exception>

#include "conditioning/prompt_weighting.h"
#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "tokenizers/unicode_text.h"

T5CLIPEmbedder::T5CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, bool use_mask,
                               int mask_pad, bool is_umt5, std::shared_ptr<DeviceResidencyManager> manager,
                               const char* model_args, std::shared_ptr<const T5UniGramTokenizer> given_tokenizer,
                               const TokenizerConfig* tokenizers)
    : tokenizer(given_tokenizer != nullptr ? T5UniGramTokenizer(*given_tokenizer) : T5UniGramTokenizer(is_umt5)),
      use_mask(use_mask),
      mask_pad(mask_pad) {
    if (model_args != nullptr) {
        for (const auto& [key, value] : tavrin::parse_key_value_args(model_args, "model arg")) {
            if (key == "chroma_use_t5_mask") {
                // The parameters have the same names as the members, so this-> is needed here; a
                // bare name would change only the parameter. These values override the constructor
                // arguments.
                if (!tavrin::parse_strict_bool(value, this->use_mask)) {
                    LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
                }
            } else if (key == "chroma_t5_mask_pad") {
                if (!tavrin::parse_strict_int(value, this->mask_pad)) {
                    LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", key.c_str(), value.c_str());
                }
            }
        }
    }
    bool present = false;
    for (const auto& [name, ts] : tensor_storage_map) {
        // Matches the text anywhere in the name, so a name with a further prefix counts too. One
        // match is enough.
        if (name.find("text_encoders.t5xxl") != std::string::npos) {
            present = true;
            break;
        }
    }
    if (!present) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    }
    // Must come before the tokenizer file is read, because the vocabulary limit passed to
    // create_t5 is taken from the built encoder. If create_t5 returns nothing, the built-in
    // vocabulary from the initializer list stays in use.
    t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, is_umt5, manager);
    if (given_tokenizer == nullptr && tokenizers != nullptr) {
        if (auto file = tokenizers->create_t5(true, is_umt5, t5->params.vocab_size)) {
            tokenizer = *file;
        }
    }
}

std::vector<GGMLRunner*> T5CLIPEmbedder::owned_runners() {
    if (t5 == nullptr) {
        return {};
    }
    return {t5.get()};
}

void T5CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5 != nullptr) {
        t5->get_param_tensors(tensors);
    }
}

// There is no CLIP encoder here to leave out, so both functions collect the same tensors.
void T5CLIPEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}

T5CLIPEmbedder::Tokens T5CLIPEmbedder::tokenize(std::string text, size_t max_length, size_t min_length) {
    if (t5 == nullptr) {
        return {};
    }
    WeightedTokenList list;
    list.tokenizer = &tokenizer;
    if (!weighted_tokenize(text, {&list}, false)) {
        return {};
    }
    // Padding extends tokens, weights and mask together, which keeps the three lists parallel for
    // the length check in get_learned_condition_common.
    tokenizer.pad_tokens(list.tokens, &list.weights, &list.mask, max_length, min_length, true);
    const float blocked = attention_mask_blocked_value();
    for (float& m : list.mask) {
        // Turns the tokenizer's keep flags into values to be added to attention scores: {1, 1, 0}
        // becomes {0, 0, blocked}. Later code recognizes a masked position by its negative sign.
        m = m > 0.0f ? 0.0f : blocked;
    }
    return {std::move(list.tokens), std::move(list.weights), std::move(list.mask)};
}

TavrinCondition T5CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    try {
        const std::string text = lowercase_prompt ? tavrin::trim(unicode_lowercase(params.text)) : params.text;
        // chunk_len serves as both length bounds because the encoder loop cuts the lists into
        // pieces of exactly that size.
        Tokens lists = tokenize(text, chunk_len, chunk_len);
        if (lists.tokens.empty()) {
            return {};
        }
        return get_learned_condition_common(n_threads, lists, params.clip_skip, params.zero_out_masked);
    } catch (const std::exception& e) {
        LOG_ERROR("T5 conditioning failed: %s", e.what());
        return {};
    }
}

TavrinCondition T5CLIPEmbedder::get_learned_condition_common(int n_threads, Tokens& lists, int /*clip_skip*/,
                                                             bool zero_out_masked) {
    try {
        const int64_t t0 = tavrin::now_ms();
        if (t5 == nullptr) {
            return {};
        }
        const size_t n = lists.tokens.size();
        // The three lists are sliced below with the same offsets, so a shorter one would be read
        // past its end.
        if (lists.weights.size() != n || lists.mask.size() != n) {
            LOG_ERROR("T5 conditioner: %zu tokens with %zu weights and %zu mask entries", n, lists.weights.size(),
                      lists.mask.size());
            return {};
        }
        // A working copy: mask_pad changes only the mask that is returned, while the encoder and
        // the zeroing step read the unchanged lists.mask.
        std::vector<float> mask = lists.mask;
        tavrin::Tensor<float> context;
        // Counts whole windows: with chunk_len 512, 1024 tokens give 2. Tokens beyond the last
        // whole window would not be encoded, so callers should pass a multiple of chunk_len.
        const size_t chunks = n / chunk_len;
        for (size_t i = 0; i < chunks; ++i) {
            const auto begin = (std::ptrdiff_t)(i * chunk_len);
            const auto end = (std::ptrdiff_t)((i + 1) * chunk_len);
            const std::vector<int> ids(lists.tokens.begin() + begin, lists.tokens.begin() + end);
            const std::vector<float> weights(lists.weights.begin() + begin, lists.weights.begin() + end);
            const std::vector<float> chunk_mask(lists.mask.begin() + begin, lists.mask.begin() + end);
            // An empty tensor means that no mask goes to the encoder. The mask in the returned
            // condition is filled either way.
            const tavrin::Tensor<float> encoder_mask =
                use_mask ? tavrin::Tensor<float>({(int64_t)chunk_len}, chunk_mask) : tavrin::Tensor<float>();
            tavrin::Tensor<float> hidden =
                t5->compute(n_threads, tavrin::Tensor<int>({(int64_t)chunk_len}, ids), encoder_mask, false);
            if (hidden.empty()) {
                return {};
            }
            hidden = apply_token_weights(std::move(hidden), weights);
            if (hidden.empty()) {
                return {};
            }
            // Clears the hidden states of masked tokens. Values of one token lie next to each
            // other, so with width 4096 token 2 covers values 8192 to 12287. The test uses the
            // mask from before the mask_pad step, so positions reopened there are zeroed as well.
            if (zero_out_masked) {
                const int64_t width = hidden.shape()[0];
                std::vector<float>& v = hidden.values();
                for (size_t k = 0; k < chunk_len; ++k) {
                    if (chunk_mask[k] < 0.0f) {
                        std::fill(v.begin() + (std::ptrdiff_t)(k * width),
                                  v.begin() + (std::ptrdiff_t)((k + 1) * width), 0.0f);
                    }
                }
            }
            // t0 is set once before the loop, so the time logged for a second window includes the
            // first.
            LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
            // Joins along the token dimension: two windows of 512 tokens give a context of 1024
            // tokens at the same width.
            context = context.empty() ? std::move(hidden) : tavrin::ops::concat(context, hidden, 1);
        }
        // Reopens the first mask_pad masked positions, counted over the whole list and not per
        // window. With mask_pad 1, {0, 0, blocked, blocked} becomes {0, 0, 0, blocked}. Zero or a
        // negative value leaves the mask as it is.
        if (mask_pad > 0) {
            int changed = 0;
            for (float& m : mask) {
                if (changed >= mask_pad) {
                    break;
                }
                if (m < 0.0f) {
                    m = 0.0f;
                    ++changed;
                }
            }
        }
        TavrinCondition condition;
        condition.c_crossattn = std::move(context);
        condition.c_vector = tavrin::Tensor<float>::from_values(std::move(mask));
        return condition;
    } catch (const std::exception& e) {
        LOG_ERROR("%s conditioning failed: %s", "T5", e.what());
        return {};
    }
}
