/*
 * Turns a prompt into the cross-attention context of the LTXAV model. The text is split into
 * weighted pieces and tokenized, the Gemma encoder returns its stacked hidden states for each
 * token, and the states of unmasked tokens are normalised and passed through the text projection.
 * Token ids, weights and mask stay parallel, one entry per token, until the masked tokens are
 * dropped. The constructor checks that encoder and projection agree on state count and width, and
 * the later steps index memory on that basis. Failures while building a condition give an empty
 * one.
 */
#include "conditioning/ltxav_conditioner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "conditioning/prompt_weighting.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/prompt_attention.h"
#include "core/base/util.h"
#include "tokenizers/gemma_tokenizer.h"

namespace {

// The pointer refers into the map, so it is valid only as long as the map entry is.
const TensorStorage* find_record(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The published pipeline strips the prompt before tokenizing it.
std::string strip_blanks(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t begin = text.find_first_not_of(blanks);
    // A text of blanks alone becomes empty; past this point a non-blank character exists, so the
    // search for the last one cannot fail.
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

// Tells the two encoders apart by their weights, as no configuration is passed in. Missing records
// do not fail here: they lead to gemma 3, and the runner's own validity check then decides.
tavrin::llm::LLMArch ltxav_text_encoder_arch(const TensorStorageMap& tensor_storage_map,
                                             const std::string& llm_prefix) {
    // A layer_scalar record in layer 0 is enough to select gemma 4; the shapes are compared only
    // without it.
    bool gemma4 = find_record(tensor_storage_map, llm_prefix + ".model.layers.0.layer_scalar") != nullptr;
    if (!gemma4) {
        const TensorStorage* q5 =
            find_record(tensor_storage_map, llm_prefix + ".model.layers.5.self_attn.q_proj.weight");
        const TensorStorage* q0 =
            find_record(tensor_storage_map, llm_prefix + ".model.layers.0.self_attn.q_proj.weight");
        // The second sign is a query projection in layer 5 with twice the ne[1] of layer 0, for
        // example 8192 against 4096. Both records must exist.
        gemma4 = q5 != nullptr && q0 != nullptr && q5->ne[1] == 2 * q0->ne[1];
    }
    LOG_INFO("ltxav text encoder: %s", gemma4 ? "gemma 4" : "gemma 3");
    return gemma4 ? tavrin::llm::LLMArch::GEMMA4_12B : tavrin::llm::LLMArch::GEMMA3_12B;
}

// ---------------------------------------------------------------------------------------------
// Construction

LTXAVEmbedder::LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const char* llm_prefix,
                             const char* projection_prefix, std::shared_ptr<DeviceResidencyManager> manager,
                             const TokenizerConfig& tokenizer_config)
    : LTXAVEmbedder(backend, tensor_storage_map, llm_prefix, projection_prefix, std::move(manager), tokenizer_config,
                    LTXAVTextSizes{}) {}

// Builds the encoder first, because its config is needed for the size check and the tokenizer. Any
// failure throws, so a constructed object has both runners and the methods below may use them
// without null checks.
LTXAVEmbedder::LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const char* llm_prefix,
                             const char* projection_prefix, std::shared_ptr<DeviceResidencyManager> manager,
                             const TokenizerConfig& tokenizer_config, const LTXAVTextSizes& sizes)
    : sizes_(sizes), projection_prefix_(projection_prefix) {
    const std::string prefix = llm_prefix;
    const tavrin::llm::LLMArch arch = ltxav_text_encoder_arch(tensor_storage_map, prefix);
    llm_ = std::make_shared<tavrin::llm::LLMRunner>(arch, backend, tensor_storage_map, prefix, false, manager);
    if (!llm_->valid()) {
        throw std::runtime_error("the ltxav text encoder cannot use the weights under \"" + prefix +
                                 ".\"; see the error above");
    }
    const tavrin::llm::LLMConfig& config = llm_->config;
    // The encoder yields one state more than it has layers, so 48 layers go with 49 states.
    // Without this check a different model would be caught only after a full encoder run.
    if (config.num_layers + 1 != sizes_.states || config.hidden_size != sizes_.width) {
        throw std::runtime_error("the ltxav text encoder has " + std::to_string(config.num_layers) +
                                 " layers of width " + std::to_string(config.hidden_size) +
                                 "; the text projection reads " + std::to_string(sizes_.states - 1) +
                                 " layers of width " + std::to_string(sizes_.width));
    }
    tokenizer_ = tokenizer_config.create(TokenizerConfig::Slot::main, config.vocab_size, 0, true, false, false);
    // With no tokenizer from the configuration, the built-in Gemma one is used.
    if (tokenizer_ == nullptr) {
        tokenizer_ = std::make_shared<GemmaTokenizer>();
    }
    // The manager is shared by both runners, which is why it was not moved into the encoder above.
    projection_ =
        std::make_shared<LTXAVTextProjectionRunner>(backend, tensor_storage_map, projection_prefix_, manager, sizes_);
    if (!projection_->valid()) {
        throw std::runtime_error("the ltxav text projection cannot use the weights under \"" + projection_prefix_ +
                                 ".\"; see the error above");
    }
}

// Releases the projection before the encoder and the tokenizer last, whatever the order in which
// the members are declared.
LTXAVEmbedder::~LTXAVEmbedder() {
    projection_.reset();
    llm_.reset();
    tokenizer_.reset();
}

// The pointers are borrowed: they stay valid only while this object keeps its runners.
std::vector<GGMLRunner*> LTXAVEmbedder::owned_runners() {
    std::vector<GGMLRunner*> out;
    if (llm_ != nullptr) {
        out.push_back(llm_.get());
    }
    if (projection_ != nullptr) {
        out.push_back(projection_.get());
    }
    return out;
}

void LTXAVEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
    projection_->get_param_tensors(tensors);
}

// Leaves out the projection's tensors and lists the encoder's alone.
void LTXAVEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
}

// Covers the encoder's tensors only; nothing is added for the projection.
void LTXAVEmbedder::get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {
    llm_->model.collect_param_consumer_ops(overrides);
}

// The three layer-split settings go to the encoder only; the projection is not told of them.
void LTXAVEmbedder::set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) {
    llm_->set_runtime_backends(backends);
}

void LTXAVEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm_->set_graph_cut_layer_split_enabled(enabled);
}

// The range constructor converts each budget from uint64_t to size_t, keeping the order of the
// backends.
void LTXAVEmbedder::set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) {
    llm_->set_graph_cut_layer_split_backend_vram_limits(std::vector<size_t>(budgets.begin(), budgets.end()));
}

// ---------------------------------------------------------------------------------------------
// Host steps

LTXAVEmbedder::Tokens LTXAVEmbedder::tokenize(const std::string& text) {
    // Each weighted piece is encoded on its own, so a token never spans two weights. An empty id
    // list is the failure signal that condition() tests.
    const WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", tavrin::escape_line_breaks(text).c_str(), render_weighted_prompt(pieces).c_str());
    Tokens out;
    std::string error;
    for (const auto& [piece, weight] : pieces) {
        // Nested brackets multiply the weight and can overflow to infinity, which would spread
        // through the hidden states.
        if (!std::isfinite(weight)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "prompt weight of \"%.40s\" is not finite: brackets nested too deeply", piece.c_str());
            return {};
        }
        std::vector<int> ids;
        if (!tokenizer_->encode(piece, ids, nullptr, &error)) {
            LOG_ERROR("prompt piece not tokenized: %s", error.c_str());
            return {};
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        // Repeats the weight per token: a piece of three tokens at 1.2 adds three entries of 1.2.
        out.weights.insert(out.weights.end(), ids.size(), weight);
        if (out.ids.size() > static_cast<size_t>(kMaxTokens)) {
            break;  // refused below; the rest need not be tokenized
        }
    }
    // Padding extends ids, weights and mask together, which keeps them the same length. It comes
    // before the length check so that tokens added here count towards the limit.
    tokenizer_->pad_tokens(out.ids, &out.weights, &out.mask, kMinSequence, 100000000, false);
    if (out.ids.size() > static_cast<size_t>(kMaxTokens)) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
               "the prompt is too long: the LTXAV text encoder takes at most %lld tokens (the begin token included)",
               (long long)kMaxTokens);
        return {};
    }
    return out;
}

// Builds an n x n additive mask, row q for the attending token and column k for the attended one;
// 0 leaves a pair open.
std::vector<float> LTXAVEmbedder::attention_mask(const std::vector<float>& token_mask) {
    const auto n = static_cast<int64_t>(token_mask.size());
    const float blocked = attention_mask_blocked_value();
    std::vector<float> mask(static_cast<size_t>(n * n));
    for (int64_t q = 0; q < n; ++q) {
        for (int64_t k = 0; k < n; ++k) {
            // A key is blocked if it is padding or lies after the query. For the token mask {0, 1,
            // 1}, row 1 is blocked, 0, blocked and row 2 is blocked, 0, 0. An entry that is both
            // gets the value twice.
            float v = token_mask[static_cast<size_t>(k)] == 0.0f ? blocked : 0.0f;
            if (k > q) {
                v += blocked;
            }
            mask[static_cast<size_t>(q * n + k)] = v;
        }
    }
    return mask;
}

// Drops masked tokens and reorders each remaining one so that the states of one feature lie side
// by side, the layout both normalise functions index.
tavrin::Tensor<float> LTXAVEmbedder::gather_stack(const tavrin::Tensor<float>& stack,
                                                  const std::vector<float>& token_mask, int64_t states, int64_t width) {
    const int64_t stacked = states * width;
    // Source positions of the kept tokens, in prompt order; output row t reads from columns[t].
    std::vector<int64_t> columns;
    for (size_t j = 0; j < token_mask.size(); ++j) {
        if (token_mask[j] > 0.0f) {
            columns.push_back(static_cast<int64_t>(j));
        }
    }
    // Guards the raw pointer arithmetic below, which trusts states, width and the mask length to
    // describe the stack.
    GGML_ASSERT(stack.numel() == stacked * static_cast<int64_t>(token_mask.size()));
    const auto valid = static_cast<int64_t>(columns.size());
    tavrin::Tensor<float> out({stacked, valid});
    const float* src = stack.data();
    float* dst = out.data();
    // Each task writes only its own output rows, so no locking is needed.
    tavrin::parallel_for(0, valid, 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const float* in = src + columns[static_cast<size_t>(t)] * stacked;
            float* row = dst + t * stacked;
            for (int64_t l = 0; l < states; ++l) {
                for (int64_t k = 0; k < width; ++k) {
                    // With 2 states a and b of width 3, the input a0 a1 a2 b0 b1 b2 becomes a0 b0
                    // a1 b1 a2 b2.
                    row[l + states * k] = in[l * width + k];
                }
            }
        }
    });
    return out;
}

// Scales each state of each token to a root mean square of about 1, in place. Tokens do not
// influence each other, so they can run in parallel.
void LTXAVEmbedder::normalise_per_token(tavrin::Tensor<float>& x, int64_t states, int64_t width) {
    const int64_t stacked = states * width;
    const int64_t tokens = x.numel() / stacked;
    float* v = x.data();
    tavrin::parallel_for(0, tokens, 1, [&](int64_t begin, int64_t end) {
        // One buffer per task, cleared for each token; sharing it between tasks would mix their
        // sums. Doubles limit the rounding error over a wide state.
        std::vector<double> sums(static_cast<size_t>(states));
        for (int64_t t = begin; t < end; ++t) {
            float* row = v + t * stacked;
            std::fill(sums.begin(), sums.end(), 0.0);
            for (int64_t k = 0; k < width; ++k) {
                for (int64_t l = 0; l < states; ++l) {
                    const double e = row[l + states * k];
                    sums[static_cast<size_t>(l)] += e * e;
                }
            }
            std::vector<float> inv(static_cast<size_t>(states));
            for (int64_t l = 0; l < states; ++l) {
                const float mean_square = static_cast<float>(sums[static_cast<size_t>(l)] / static_cast<double>(width));
                // The values 2, -2, 2, -2 have a mean square of 4 and become about 1, -1, 1, -1.
                // kEpsilon keeps the divisor above zero, so a state of zeros stays zero.
                inv[static_cast<size_t>(l)] = 1.0f / std::sqrt(mean_square + kEpsilon);
            }
            for (int64_t k = 0; k < width; ++k) {
                for (int64_t l = 0; l < states; ++l) {
                    row[l + states * k] *= inv[static_cast<size_t>(l)];
                }
            }
        }
    });
}

// Shifts and scales each state by its mean and range over the whole prompt, in place. One token's
// result therefore depends on the others, and padding has to be removed before this.
void LTXAVEmbedder::normalise_per_state(tavrin::Tensor<float>& x, int64_t states, int64_t width) {
    const int64_t stacked = states * width;
    const int64_t tokens = x.numel() / stacked;
    float* v = x.data();
    std::vector<double> sums(static_cast<size_t>(states), 0.0);
    std::vector<float> lo(static_cast<size_t>(states), std::numeric_limits<float>::infinity());
    std::vector<float> hi(static_cast<size_t>(states), -std::numeric_limits<float>::infinity());
    // Each group holds all states of one feature of one token. The loop is serial because the sums
    // and extremes are shared across groups.
    for (int64_t i = 0; i < tokens * width; ++i) {
        const float* group = v + i * states;
        for (int64_t l = 0; l < states; ++l) {
            const float e = group[l];
            sums[static_cast<size_t>(l)] += e;
            lo[static_cast<size_t>(l)] = std::min(lo[static_cast<size_t>(l)], e);
            hi[static_cast<size_t>(l)] = std::max(hi[static_cast<size_t>(l)], e);
        }
    }
    std::vector<float> mean(static_cast<size_t>(states)), scale(static_cast<size_t>(states));
    for (size_t l = 0; l < mean.size(); ++l) {
        mean[l] = static_cast<float>(sums[l] / static_cast<double>(tokens * width));
        // Divides by the range: values from 0 to 4 with a mean of 1 turn a 4 into about
        // kRangeScale * 3 / 4. kEpsilon covers a state whose values are all equal.
        scale[l] = kRangeScale / (hi[l] - lo[l] + kEpsilon);
    }
    // Here the statistics are only read and each group is written by one task, so this pass can be
    // split.
    tavrin::parallel_for(0, tokens * width, 4096, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            float* group = v + i * states;
            for (int64_t l = 0; l < states; ++l) {
                group[l] = scale[static_cast<size_t>(l)] * (group[l] - mean[static_cast<size_t>(l)]);
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The condition of one request

TavrinCondition LTXAVEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    TavrinCondition result;
    tavrin::run_guarded("LTXAV conditioning", [&]() {
        // Assigned only when condition() returns, so an exception leaves result as the empty
        // condition.
        result = condition(n_threads, params);
        return true;
    });
    return result;
}

TavrinCondition LTXAVEmbedder::condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = tavrin::now_ms();
    Tokens t = tokenize(strip_blanks(params.text));
    // tokenize has already reported the reason, so nothing more is logged.
    if (t.ids.empty()) {
        return {};
    }
    const auto n = static_cast<int64_t>(t.ids.size());
    const int64_t stacked = sizes_.stacked();
    // The mask covers padded positions too, so the encoder runs at the full length n and padding
    // is dropped afterwards.
    tavrin::Tensor<float> hidden =
        llm_->compute(n_threads, tavrin::Tensor<int>({n}, t.ids), tavrin::Tensor<float>({n, n}, attention_mask(t.mask)),
                      {}, {}, true, false);
    if (hidden.empty()) {
        LOG_ERROR("LTXAV conditioning: the text encoder failed");
        return {};
    }
    // Confirms that the stack of states came back for each token, before the reshape and the
    // pointer arithmetic of gather_stack rely on it.
    if (hidden.numel() != stacked * n) {
        LOG_ERROR("LTXAV conditioning: the text encoder returned %lld values for %lld tokens; expected %lld a token",
                  (long long)hidden.numel(), (long long)n, (long long)stacked);
        return {};
    }
    hidden.reshape({stacked, n});
    // Weights have one entry per token including padding, so they must be applied before
    // gather_stack removes columns.
    hidden = apply_token_weights(std::move(hidden), t.weights);
    if (hidden.empty()) {
        return {};
    }
    // Uses the same test as gather_stack, which would otherwise build a tensor with no tokens and
    // leave the normalisation without values to average.
    if (std::none_of(t.mask.begin(), t.mask.end(), [](float m) { return m > 0.0f; })) {
        LOG_ERROR("LTXAV conditioning: the prompt has no tokens (the tokenizer adds no begin token)");
        return {};
    }
    tavrin::Tensor<float> x = gather_stack(hidden, t.mask, sizes_.states, sizes_.width);
    // Frees the full stack before the projection runs; from here on only the gathered copy is
    // needed.
    hidden = {};
    // The projection reports which normalisation goes with it; the two give different scales, so
    // they cannot be swapped.
    if (projection_->aggregate()) {
        normalise_per_token(x, sizes_.states, sizes_.width);
    } else {
        normalise_per_state(x, sizes_.states, sizes_.width);
    }
    tavrin::Tensor<float> context = projection_->compute(n_threads, x, false);
    if (context.empty()) {
        LOG_ERROR("LTXAV conditioning: the text projection failed");
        return {};
    }
    LOG_VERBOSE("computing LTXAV condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
    TavrinCondition cond;
    // Only the cross-attention context is filled in; the other fields of the condition keep their
    // defaults.
    cond.c_crossattn = std::move(context);
    return cond;
}
