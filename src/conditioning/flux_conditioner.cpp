/*
 * Turns a prompt into a T5 context and a CLIP-L pooled vector. get_learned_condition tokenizes for
 * the encoders the constructor created and hands two token lists, CLIP-L first and T5 second, to
 * get_learned_condition_common. That method encodes the T5 list window by window, joins the
 * windows along the token axis and computes the pooled vector once. An absent encoder is a null
 * pointer throughout, and a failure during conditioning comes back as an empty condition instead
 * of an exception.
 */
#include "core/base/clock.h"
#include "conditioning/flux_conditioner.h"

#include <algorithm>
#include <exception>

#include "conditioning/prompt_weighting.h"
#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"

namespace {

// Used both to build the CLIP tokenizer and to find the pooling position, so the two must stay in
// agreement.
constexpr int kClipEnd = 49407;
constexpr int64_t kClipWindow = 77;

}  // namespace

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   std::shared_ptr<DeviceResidencyManager> manager,
                                   const TokenizerConfig& tokenizer_config, const TextEncoderSizes& sizes)
    : t5_tokenizer(false), sizes_(sizes) {
    const TextEncodersPresent present = scan_text_encoders(tensor_storage_map);
    // With neither encoder found both runners stay null, and get_learned_condition then returns an
    // empty condition for every prompt.
    if (tensor_storage_map.empty() || !(present.clip_l || present.t5)) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    }
    if (!present.clip_l) {
        LOG_WARN("clip_l text encoder not found! Prompt adherence might be degraded.");
    } else {
        const TokenizerConfig::Slot main = TokenizerConfig::Slot::main;
        clip_tokenizer = make_clip_tokenizer(tokenizer_config, TokenizerConfig::Slot::clip_l, &main, kClipEnd);
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLPrefix,
                                                       sizes.clip_config(ViT_L_14), true, false, manager);
    }
    if (present.t5) {
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, manager);
        // The main slot is the CLIP encoder's here; a T5 file comes through the t5 slot.
        if (auto file = tokenizer_config.create_t5(false, false, t5->params.vocab_size)) {
            t5_tokenizer = *file;
        }
    } else {
        LOG_WARN("t5xxl text encoder not found! Prompt adherence might be degraded.");
    }
}

std::vector<GGMLRunner*> FluxCLIPEmbedder::owned_runners() {
    std::vector<GGMLRunner*> out;
    // The casts give the braced list a single element type; the null of an absent encoder is
    // skipped below.
    for (GGMLRunner* r : {(GGMLRunner*)clip_l.get(), (GGMLRunner*)t5.get()}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

void FluxCLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (clip_l != nullptr) {
        clip_l->get_param_tensors(tensors);
    }
    get_param_tensors_without_clip(tensors);
}

void FluxCLIPEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5 != nullptr) {
        t5->get_param_tensors(tensors);
    }
}

// Only encoders that exist take part in the weighted tokenizing, but a successful call still
// returns two entries. With T5 alone, the first is a pair of empty vectors, which keeps T5 at
// index 1, where get_learned_condition_common looks for it.
std::vector<WeightedTokens> FluxCLIPEmbedder::tokenize(std::string text, size_t max_length, size_t min_length) {
    WeightedTokenList l, t;
    std::vector<WeightedTokenList*> lists;
    if (clip_l != nullptr) {
        l.tokenizer = clip_tokenizer.get();
        lists.push_back(&l);
    }
    if (t5 != nullptr) {
        t.tokenizer = &t5_tokenizer;
        lists.push_back(&t);
    }
    if (!weighted_tokenize(text, lists, false)) {
        return {};
    }
    if (clip_l != nullptr) {
        // CLIP-L gets its own 77-token window as both limits, whatever lengths the caller passed,
        // because the encoding reads exactly one such window. The caller's lengths apply to T5
        // only.
        clip_tokenizer->pad_tokens(l.tokens, &l.weights, nullptr, kClipWindow, kClipWindow, true);
    }
    if (t5 != nullptr) {
        t5_tokenizer.pad_tokens(t.tokens, &t.weights, nullptr, max_length, min_length, true);
    }
    return {{std::move(l.tokens), std::move(l.weights)}, {std::move(t.tokens), std::move(t.weights)}};
}

TavrinCondition FluxCLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    try {
        if (clip_l == nullptr && t5 == nullptr) {
            return {};
        }
        std::vector<WeightedTokens> lists = tokenize(params.text, chunk_len, chunk_len);
        if (lists.empty()) {
            return {};
        }
        return get_learned_condition_common(n_threads, lists, params.clip_skip, params.zero_out_masked);
    } catch (const std::exception& e) {
        LOG_ERROR("Flux conditioning failed: %s", e.what());
        return {};
    }
}

TavrinCondition FluxCLIPEmbedder::get_learned_condition_common(int n_threads,
                                                               std::vector<WeightedTokens>& token_and_weights,
                                                               int clip_skip, bool zero_out_masked) {
    try {
        const int64_t t0 = tavrin::now_ms();
        if (token_and_weights.size() != 2) {
            LOG_ERROR("Flux conditioner: expected two token lists, got %zu", token_and_weights.size());
            return {};
        }
        // Zero or a negative value means "not set" and selects 2.
        if (clip_skip <= 0) {
            clip_skip = 2;
        }
        const auto& [clip_tokens, clip_weights] = token_and_weights[0];
        const auto& [t5_tokens, t5_weights] = token_and_weights[1];
        if (t5_tokens.size() != t5_weights.size()) {
            LOG_ERROR("Flux conditioner: %zu weights for %zu tokens", t5_weights.size(), t5_tokens.size());
            return {};
        }
        // The T5 list decides the number of windows. When T5 is absent its list is empty, and the
        // CLIP tokens alone raise m from 0 to 256, so one window of zero context is still produced
        // beside the pooled vector.
        size_t m = t5_tokens.size();
        if (m < chunk_len && !clip_tokens.empty()) {
            m = chunk_len;
        }
        if (m < chunk_len) {
            return {};
        }
        // Counts whole windows only: 512 tokens give 2, and 600 would also give 2 with the last 88
        // unread.
        const size_t chunks = m / chunk_len;
        // The width matters only for the zero context of an absent T5, where it has to come from
        // the configured sizes.
        const int64_t t5_hidden = t5 != nullptr ? t5->params.model_dim : sizes_.t5_hidden;
        tavrin::Tensor<float> context;
        tavrin::Tensor<float> pooled;
        for (size_t i = 0; i < chunks; ++i) {
            // The pooled vector belongs to the whole prompt, so it is computed with the first
            // window and later windows leave it alone.
            if (i == 0) {
                if (clip_l != nullptr) {
                    if (clip_tokens.size() < (size_t)kClipWindow) {
                        LOG_ERROR("Flux CLIP-L encoding failed");
                        return {};
                    }
                    const std::vector<int> ids(clip_tokens.begin(), clip_tokens.begin() + kClipWindow);
                    auto end = std::find(ids.begin(), ids.end(), kClipEnd);
                    // Pools at the first end token, or at index 76, the last of the window, when
                    // there is none. A start token, five prompt tokens and the end token give p =
                    // 6.
                    const size_t p = end == ids.end() ? (size_t)kClipWindow - 1 : (size_t)(end - ids.begin());
                    pooled = clip_l->compute(n_threads, tavrin::Tensor<int>({kClipWindow, 1}, ids), 0, nullptr, p, true,
                                             clip_skip, false);
                    if (pooled.empty()) {
                        LOG_ERROR("Flux CLIP-L encoding failed");
                        return {};
                    }
                    // Flattened to one dimension, the same shape as the zero vector used when
                    // CLIP-L is absent.
                    pooled.reshape({pooled.numel()});
                } else {
                    pooled = tavrin::Tensor<float>({sizes_.clip_config(ViT_L_14).hidden_size});
                }
            }
            tavrin::Tensor<float> hidden;
            if (t5 != nullptr) {
                // Window i covers tokens i * 256 up to but not including (i + 1) * 256, so window
                // 1 takes 256 to 511. Ids and weights are cut at the same bounds to stay paired.
                const auto begin = (std::ptrdiff_t)(i * chunk_len);
                const auto end = (std::ptrdiff_t)((i + 1) * chunk_len);
                const std::vector<int> ids(t5_tokens.begin() + begin, t5_tokens.begin() + end);
                const std::vector<float> weights(t5_weights.begin() + begin, t5_weights.begin() + end);
                hidden = t5->compute(n_threads, tavrin::Tensor<int>({(int64_t)chunk_len}, ids), tavrin::Tensor<float>(),
                                     false);
                if (hidden.empty()) {
                    LOG_ERROR("Flux T5 encoding failed at chunk %d/%zu", (int)(i + 1), chunks);
                    return {};
                }
                // The prompt weights act on the encoder's output; the T5 run itself sees only the
                // ids.
                hidden = apply_token_weights(std::move(hidden), weights);
                if (hidden.empty()) {
                    return {};
                }
                // Clears the whole window after T5 has run, keeping its shape. The pooled vector
                // is not affected.
                if (zero_out_masked) {
                    std::fill(hidden.values().begin(), hidden.values().end(), 0.0f);
                }
            } else {
                // Tokens lie on axis 1, the axis along which the windows are joined below.
                hidden = tavrin::Tensor<float>({t5_hidden, (int64_t)chunk_len, 1});
            }
            // Measured from the start of the method, so the figure of a later window includes the
            // earlier ones.
            LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
            // The first window is moved in because there is nothing to join yet; each further one
            // adds 256 tokens, so two windows give 512.
            context = context.empty() ? std::move(hidden) : tavrin::ops::concat(context, hidden, 1);
        }
        TavrinCondition condition;
        condition.c_crossattn = std::move(context);
        condition.c_vector = std::move(pooled);
        return condition;
    } catch (const std::exception& e) {
        LOG_ERROR("%s conditioning failed: %s", "Flux", e.what());
        return {};
    }
}
