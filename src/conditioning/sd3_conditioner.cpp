/*
 * Builds the SD3 text condition from up to three encoders, CLIP-L, CLIP-G and T5, with zeros
 * standing in for an absent one. tokenize gives one framed list per encoder in a fixed order;
 * get_learned_condition_common evens out their lengths and encodes them window by window. In each
 * window the two CLIP outputs are joined by width, padded towards the T5 width and followed by the
 * T5 output along the token axis. The windows are chained along that same axis, while the pooled
 * vector comes from the first window alone. The constructor decides which runners exist; a null
 * one means absent.
 */
#include "core/base/clock.h"
#include "conditioning/sd3_conditioner.h"

#include <algorithm>
#include <exception>

#include "conditioning/prompt_weighting.h"
#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "tokenizers/clip_tokenizer.h"

namespace {

constexpr int kClipEnd = 49407;
constexpr int64_t kWindow = 77;

// The position of the first end token of a window, 76 when there is none.
size_t pooled_position(const std::vector<int>& window, int end_token) {
    auto it = std::find(window.begin(), window.end(), end_token);
    // CLIP-L is padded with the end token itself, so the first match is the real end and later
    // ones are padding. A begin token, 5 ids and the end token give position 6.
    return it == window.end() ? (size_t)kWindow - 1 : std::min<size_t>((size_t)(it - window.begin()), kWindow - 1);
}

}  // namespace

TextEncodersPresent scan_text_encoders(const TensorStorageMap& tensor_storage_map) {
    TextEncodersPresent present;
    // Names are matched as substrings, so a longer prefix before the encoder name is accepted. One
    // name sets at most one flag, and the scan covers the whole map because the flags come from
    // different tensors.
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.find("text_encoders.clip_l") != std::string::npos) {
            present.clip_l = true;
        } else if (name.find("text_encoders.clip_g") != std::string::npos) {
            present.clip_g = true;
        } else if (name.find("text_encoders.t5xxl") != std::string::npos) {
            present.t5 = true;
        }
    }
    return present;
}

std::shared_ptr<Tokenizer> make_clip_tokenizer(const TokenizerConfig& config, TokenizerConfig::Slot slot,
                                               const TokenizerConfig::Slot* fallback, int pad_id) {
    std::shared_ptr<Tokenizer> tok;
    if (config.has(slot)) {
        // 49408 is the CLIP vocabulary size, one more than the end id 49407.
        tok = config.create(slot, 49408, pad_id, false, true, false);
    } else if (fallback != nullptr) {
        tok = config.create(*fallback, 49408, pad_id, false, true, false);
    }
    // Reached with neither a file for the slot nor a fallback, or when create returns null: the
    // built-in CLIP tokenizer takes over with the same padding id.
    if (tok == nullptr) {
        tok = std::make_shared<CLIPTokenizer>(pad_id);
    }
    return tok;
}

SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 std::shared_ptr<DeviceResidencyManager> manager,
                                 const TokenizerConfig& tokenizer_config, const TextEncoderSizes& sizes)
    : t5_tokenizer(false), sizes_(sizes) {
    const TextEncodersPresent present = scan_text_encoders(tensor_storage_map);
    // Returning here leaves all three runners null, and a request then gets the empty condition.
    if (tensor_storage_map.empty() || !present.any()) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    }
    if (present.clip_l) {
        // The two CLIP models are padded differently: CLIP-L with its end token 49407, CLIP-G
        // below with id 0.
        clip_l_tokenizer = make_clip_tokenizer(tokenizer_config, TokenizerConfig::Slot::clip_l, nullptr, kClipEnd);
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLPrefix,
                                                       sizes.clip_config(ViT_L_14), false, false, manager);
    }
    if (present.clip_g) {
        clip_g_tokenizer = make_clip_tokenizer(tokenizer_config, TokenizerConfig::Slot::clip_g, nullptr, 0);
        clip_g = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipGPrefix,
                                                       sizes.clip_config(ViT_bigG_14), false, false, manager);
    }
    if (present.t5) {
        // The runner comes before its tokenizer because create_t5 is given the vocabulary size of
        // the loaded weights. Without a file, the tokenizer from the initializer list stays.
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, manager);
        // The main slot is the CLIP encoder's here; a T5 file comes through the t5 slot.
        if (auto file = tokenizer_config.create_t5(false, false, t5->params.vocab_size)) {
            t5_tokenizer = *file;
        }
    }
}

std::vector<GGMLRunner*> SD3CLIPEmbedder::owned_runners() {
    std::vector<GGMLRunner*> out;
    // The casts give the braced list a single element type, without which the loop could not
    // deduce it.
    for (GGMLRunner* r : {(GGMLRunner*)clip_l.get(), (GGMLRunner*)clip_g.get(), (GGMLRunner*)t5.get()}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

void SD3CLIPEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (clip_l != nullptr) {
        clip_l->get_param_tensors(tensors);
    }
    if (clip_g != nullptr) {
        clip_g->get_param_tensors(tensors);
    }
    // The T5 tensors are registered through the variant without CLIP, so the two methods differ
    // only by the CLIP models.
    get_param_tensors_without_clip(tensors);
}

void SD3CLIPEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5 != nullptr) {
        t5->get_param_tensors(tensors);
    }
}

std::vector<WeightedTokens> SD3CLIPEmbedder::tokenize(std::string text, size_t max_length, size_t min_length,
                                                      bool padding) {
    WeightedTokenList l, g, t;
    std::vector<WeightedTokenList*> lists;
    // Only encoders that exist take part in the tokenization; the list of an absent one stays
    // empty but keeps its place in the result.
    if (clip_l != nullptr) {
        l.tokenizer = clip_l_tokenizer.get();
        lists.push_back(&l);
    }
    if (clip_g != nullptr) {
        g.tokenizer = clip_g_tokenizer.get();
        lists.push_back(&g);
    }
    if (t5 != nullptr) {
        t.tokenizer = &t5_tokenizer;
        lists.push_back(&t);
    }
    // With clip_break false, BREAK is encoded as a word of weight -1 instead of padding the lists.
    // An empty result signals failure to the caller, as success gives three lists.
    if (!weighted_tokenize(text, lists, false)) {
        return {};
    }
    if (clip_l != nullptr) {
        clip_l_tokenizer->pad_tokens(l.tokens, &l.weights, nullptr, max_length, min_length, padding);
    }
    if (clip_g != nullptr) {
        clip_g_tokenizer->pad_tokens(g.tokens, &g.weights, nullptr, max_length, min_length, padding);
    }
    if (t5 != nullptr) {
        // T5 is padded whatever the caller passed as padding, which governs the CLIP lists only.
        t5_tokenizer.pad_tokens(t.tokens, &t.weights, nullptr, max_length, min_length, true);
    }
    // The order is a contract with get_learned_condition_common, which indexes 0 for CLIP-L, 1 for
    // CLIP-G and 2 for T5.
    return {{std::move(l.tokens), std::move(l.weights)},
            {std::move(g.tokens), std::move(g.weights)},
            {std::move(t.tokens), std::move(t.weights)}};
}

TavrinCondition SD3CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    try {
        if (clip_l == nullptr && clip_g == nullptr && t5 == nullptr) {
            return {};
        }
        // Both length bounds are one window, since the next step cuts the lists at multiples of
        // 77.
        std::vector<WeightedTokens> lists = tokenize(params.text, kWindow, kWindow, true);
        if (lists.empty()) {
            return {};
        }
        return get_learned_condition_common(n_threads, lists, params.clip_skip, params.zero_out_masked);
    } catch (const std::exception& e) {
        LOG_ERROR("SD3 conditioning failed: %s", e.what());
        return {};
    }
}

TavrinCondition SD3CLIPEmbedder::get_learned_condition_common(int n_threads,
                                                              std::vector<WeightedTokens>& token_and_weights,
                                                              int clip_skip, bool zero_out_masked) {
    try {
        const int64_t t0 = tavrin::now_ms();
        if (token_and_weights.size() != 3) {
            LOG_ERROR("SD3 conditioner: expected three token lists, got %zu", token_and_weights.size());
            return {};
        }
        // Zero and negative values select the default of 2, for both CLIP models.
        if (clip_skip < 1) {
            clip_skip = 2;
        }
        // The window lambda cuts ids and weights at the same offsets, so unequal lengths would
        // read past the end of the shorter vector.
        for (const auto& [tokens, weights] : token_and_weights) {
            if (tokens.size() != weights.size()) {
                LOG_ERROR("SD3 conditioner: %zu weights for %zu tokens", weights.size(), tokens.size());
                return {};
            }
        }
        size_t longest = 0;
        for (const auto& tw : token_and_weights) {
            longest = std::max(longest, tw.first.size());
        }
        // Counts the whole windows of the longest list. Lists of 154, 77 and 77 ids give 2 chunks,
        // and the shorter two each gain one filler window. A longest list below 77 gives 0 chunks
        // and a condition with empty tensors.
        const size_t n_chunks = longest / (size_t)kWindow;
        // Lists shorter than the longest grow by filler windows: the framing of an empty prompt.
        auto extend = [&](WeightedTokens& tw, const Tokenizer& tok) {
            while (tw.first.size() < n_chunks * (size_t)kWindow) {
                std::vector<int> filler;
                std::vector<float> filler_weights;
                tok.pad_tokens(filler, &filler_weights, nullptr, kWindow, kWindow, false);
                // The filler must be exactly one window: an empty one would keep this loop running
                // forever, and another length would shift the windows that follow.
                if (filler.size() != (size_t)kWindow) {
                    return false;
                }
                tw.first.insert(tw.first.end(), filler.begin(), filler.end());
                tw.second.insert(tw.second.end(), filler_weights.begin(), filler_weights.end());
            }
            return true;
        };
        // The list of an absent encoder is left short, as the loop below makes zeros for it
        // without reading the list.
        if ((clip_l != nullptr && !extend(token_and_weights[0], *clip_l_tokenizer)) ||
            (clip_g != nullptr && !extend(token_and_weights[1], *clip_g_tokenizer)) ||
            (t5 != nullptr && !extend(token_and_weights[2], t5_tokenizer))) {
            LOG_ERROR("SD3 conditioner: cannot frame a filler window");
            return {};
        }

        const int64_t l_hidden =
            clip_l != nullptr ? clip_l->model.config.hidden_size : sizes_.clip_config(ViT_L_14).hidden_size;
        const int64_t g_hidden =
            clip_g != nullptr ? clip_g->model.config.hidden_size : sizes_.clip_config(ViT_bigG_14).hidden_size;
        const int64_t g_pooled =
            clip_g != nullptr ? clip_g->model.config.projection_dim : sizes_.clip_config(ViT_bigG_14).projection_dim;
        const int64_t t5_hidden = t5 != nullptr ? t5->params.model_dim : sizes_.t5_hidden;

        // Window j covers ids j * 77 up to, but not including, (j + 1) * 77, so j = 1 takes 77 to
        // 153. j must stay below n_chunks, or the range would end past the list.
        auto window = [&](const WeightedTokens& tw, size_t j) {
            return std::make_pair(std::vector<int>(tw.first.begin() + (std::ptrdiff_t)(j * kWindow),
                                                   tw.first.begin() + (std::ptrdiff_t)((j + 1) * kWindow)),
                                  std::vector<float>(tw.second.begin() + (std::ptrdiff_t)(j * kWindow),
                                                     tw.second.begin() + (std::ptrdiff_t)((j + 1) * kWindow)));
        };
        // One CLIP model's hidden states of window j (weighted), and for j = 0 its pooled output.
        auto run_clip = [&](CLIPTextModelRunner* runner, const WeightedTokens& tw, size_t j, int64_t hidden,
                            int64_t pooled_size, tavrin::Tensor<float>& out, tavrin::Tensor<float>& pooled) {
            if (runner == nullptr) {
                out = tavrin::Tensor<float>({hidden, kWindow, 1});
                if (j == 0) {
                    pooled = tavrin::Tensor<float>({pooled_size, 1, 1});
                }
                return true;
            }
            auto [ids, weights] = window(tw, j);
            const size_t p = pooled_position(ids, kClipEnd);
            const tavrin::Tensor<int> input({kWindow, 1}, ids);
            out = runner->compute(n_threads, input, 0, nullptr, 0, false, clip_skip, false);
            if (out.empty()) {
                return false;
            }
            // Only the per-token states are weighted. The pooled output comes from a second run on
            // the same ids and is left as the model gives it.
            out = apply_token_weights(std::move(out), weights);
            if (out.empty()) {
                return false;
            }
            if (j == 0) {
                pooled = runner->compute(n_threads, input, 0, nullptr, p, true, clip_skip, false);
                if (pooled.empty()) {
                    return false;
                }
                pooled.reshape({pooled.numel(), 1, 1});
            }
            return true;
        };

        tavrin::Tensor<float> context;
        tavrin::Tensor<float> pooled;
        for (size_t j = 0; j < n_chunks; ++j) {
            tavrin::Tensor<float> h_l, h_g, pooled_l, pooled_g;
            // CLIP-L passes its hidden size for both widths, while the pooled output of CLIP-G has
            // the width of its projection. One failed window drops the whole condition, since a
            // gap would shift the text after it.
            if (!run_clip(clip_l.get(), token_and_weights[0], j, l_hidden, l_hidden, h_l, pooled_l) ||
                !run_clip(clip_g.get(), token_and_weights[1], j, g_hidden, g_pooled, h_g, pooled_g)) {
                return {};
            }
            tavrin::Tensor<float> h_t;
            if (t5 != nullptr) {
                auto [ids, weights] = window(token_and_weights[2], j);
                h_t = t5->compute(n_threads, tavrin::Tensor<int>({kWindow}, ids), tavrin::Tensor<float>(), false);
                if (h_t.empty()) {
                    return {};
                }
                h_t = apply_token_weights(std::move(h_t), weights);
                if (h_t.empty()) {
                    return {};
                }
            } else {
                h_t = tavrin::Tensor<float>({t5_hidden, kWindow, 1});
            }
            tavrin::Tensor<float> h_lg = tavrin::ops::concat(h_l, h_g, 0);
            // With the usual widths of 768 and 1280 the joined CLIP part is 2048 wide, so 2048
            // zeros per token bring it to the 4096 of T5. The join along the token axis below
            // needs equal widths.
            if (h_lg.shape()[0] < t5_hidden) {
                h_lg = tavrin::ops::concat(h_lg, tavrin::Tensor<float>({t5_hidden - h_lg.shape()[0], kWindow, 1}), 0);
            }
            // CLIP positions come first and T5 positions after them: 77 + 77 = 154 for each
            // window.
            tavrin::Tensor<float> chunk = tavrin::ops::concat(h_lg, h_t, 1);
            if (j == 0) {
                pooled = tavrin::ops::concat(pooled_l, pooled_g, 0);
            }
            // t0 is taken once before the loop, so the logged time adds up over the windows.
            LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
            // Clears the entire chunk, real tokens and padding alike. The chunk still takes up its
            // positions in the context, and pooled keeps its values.
            if (zero_out_masked) {
                std::fill(chunk.values().begin(), chunk.values().end(), 0.0f);
            }
            // The first chunk is moved in, as there is nothing to join yet. Two windows end at 308
            // positions, ordered CLIP 0, T5 0, CLIP 1, T5 1.
            context = context.empty() ? std::move(chunk) : tavrin::ops::concat(context, chunk, 1);
        }
        TavrinCondition condition;
        condition.c_crossattn = std::move(context);
        condition.c_vector = std::move(pooled);
        return condition;
    } catch (const std::exception& e) {
        LOG_ERROR("%s conditioning failed: %s", "SD3", e.what());
        return {};
    }
}
