/*
 * Turns a prompt into Anima's condition by running two tokenizers over one parse.
 * get_learned_condition drives the path: tokenize yields parallel id and weight lists, encode_ids
 * runs the language model over its ids, and the T5 list goes into the condition as bare ids and
 * weights with no encoder run. Failures in that path are passed on as empty lists or tensors, so
 * emptiness is tested between the stages; the constructors throw instead, which lets the methods
 * use both pointers unchecked.
 */
#include "conditioning/anima_conditioner.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "conditioning/prompt_weighting.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/prompt_attention.h"
#include "core/base/util.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

constexpr uint64_t kNoLimit = 100000000;

bool has_weights_under(const TensorStorageMap& catalog, const std::string& prefix) {
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (tavrin::starts_with(name, prefix)) {
            return true;
        }
    }
    return false;
}

// "[['a cat', 1], ['red', 1.1], ]": each piece's text and its weight in the stream's default form.
std::string render_pieces(const WeightedPrompt& pieces) {
    std::ostringstream out;
    out << "[";
    for (const auto& [text, weight] : pieces) {
        out << "['" << text << "', " << weight << "], ";
    }
    out << "]";
    return out.str();
}

}  // namespace

AnimaConditioner::AnimaConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizers)
    : t5_tokenizer_(false) {
    // The dot keeps the match to whole path components: "text_encoders.llm.x" counts,
    // "text_encoders.llm2.x" does not.
    const std::string llm_prefix = std::string(kPrefix) + ".";
    if (!has_weights_under(tensor_storage_map, llm_prefix)) {
        throw std::runtime_error("the model files hold no Qwen3 text encoder weights (\"" + llm_prefix + "*\")");
    }
    llm_ = std::make_shared<tavrin::llm::LLMRunner>(tavrin::llm::LLMArch::QWEN3, backend, tensor_storage_map, kPrefix,
                                                    false, std::move(manager));
    // Checked before the tokenizer is made, because that step reads vocab_size from the runner's
    // config.
    if (!llm_->valid()) {
        throw std::runtime_error("the Qwen3 text encoder cannot use the weights under \"" + llm_prefix +
                                 "\"; see the error above");
    }
    tokenizer_ = tokenizers.create(TokenizerConfig::Slot::main, llm_->config.vocab_size, kPadId, false, false, false);
    if (tokenizer_ == nullptr) {
        tokenizer_ = std::make_shared<Qwen2Tokenizer>();
    }
}

// Both arguments must be non-null. The check reads the members, since the parameters have already
// been moved from.
AnimaConditioner::AnimaConditioner(std::shared_ptr<Tokenizer> tokenizer, std::shared_ptr<tavrin::llm::LLMRunner> llm)
    : tokenizer_(std::move(tokenizer)), t5_tokenizer_(false), llm_(std::move(llm)) {
    if (tokenizer_ == nullptr || llm_ == nullptr) {
        throw std::runtime_error("the Anima conditioner needs a tokenizer and a language model");
    }
}

AnimaPromptTokens AnimaConditioner::tokenize(const std::string& text) {
    WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_VERBOSE("parse '%s' to %s", tavrin::escape_line_breaks(text).c_str(),
                tavrin::escape_line_breaks(render_pieces(pieces)).c_str());
    // BREAK separates chunks, which Anima does not have: the word itself is neither encoded nor
    // given its marker weight (-1).
    std::erase_if(pieces, [](const auto& p) { return p.second < 0.0f && p.first == "BREAK"; });
    AnimaPromptTokens tokens;
    std::vector<int> ids;
    std::string error;
    for (const auto& [piece, weight] : pieces) {
        (void)weight;
        if (!tokenizer_->tokenize(piece, ids, nullptr, false, 0, kNoLimit, false, &error)) {
            LOG_ERROR("anima: the language model's tokenizer cannot encode the prompt: %s", error.c_str());
            return {};
        }
        tokens.llm_ids.insert(tokens.llm_ids.end(), ids.begin(), ids.end());
        tokens.llm_weights.insert(tokens.llm_weights.end(), ids.size(), 1.0f);  // weights never reach the LLM
    }
    // An empty prompt needs one id here, because get_learned_condition takes an empty llm_ids for
    // a tokenizer failure. The T5 list needs no such step: its end token keeps it from being
    // empty.
    if (tokens.llm_ids.empty()) {
        tokens.llm_ids.push_back(kPadId);
        tokens.llm_weights.push_back(1.0f);
    }
    for (const auto& [piece, weight] : pieces) {
        if (!t5_tokenizer_.encode(piece, ids, nullptr, &error)) {
            LOG_ERROR("anima: the T5 tokenizer cannot encode the prompt: %s", error.c_str());
            return {};
        }
        tokens.t5_ids.insert(tokens.t5_ids.end(), ids.begin(), ids.end());
        tokens.t5_weights.insert(tokens.t5_weights.end(), ids.size(), weight);
    }
    // No padding (length 0), no begin token; the end token "</s>" with weight 1.
    t5_tokenizer_.pad_tokens(tokens.t5_ids, &tokens.t5_weights, nullptr, 0, kNoLimit, false);
    return tokens;
}

tavrin::Tensor<float> AnimaConditioner::encode_ids(int n_threads, const tavrin::Tensor<int>& ids) {
    return llm_->compute(n_threads, ids, {}, {}, {}, false, false);
}

TavrinCondition AnimaConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = tavrin::now_ms();
    AnimaPromptTokens tokens = tokenize(params.text);
    if (tokens.llm_ids.empty() || tokens.t5_ids.empty()) {
        return {};
    }
    const int64_t n = (int64_t)tokens.llm_ids.size();
    const tavrin::Tensor<int> ids({n, 1}, std::vector<int>(tokens.llm_ids));
    tavrin::Tensor<float> hidden = encode_ids(n_threads, ids);
    // The second dimension must match the token count, or the reshape and the per-token weights
    // below would not line up with the ids. An empty tensor is caught first, before its shape is
    // read.
    if (hidden.empty() || hidden.dim() < 2 || hidden.shape()[1] != n) {
        LOG_ERROR("anima: the language model gave no hidden states for the prompt");
        return {};
    }
    const int64_t width = hidden.shape()[0];
    hidden.reshape({width, n, 1});
    // These weights are all 1, so the prompt's emphasis reaches the network through t5_weights
    // alone.
    hidden = apply_token_weights(std::move(hidden), tokens.llm_weights);
    TavrinCondition cond;
    cond.c_crossattn = std::move(hidden);
    // tokens is spent from here on: both T5 lists are moved out, whereas llm_ids was copied above
    // for the model run.
    cond.t5_ids = tavrin::Tensor<int>::from_values(std::move(tokens.t5_ids));
    cond.t5_weights = tavrin::Tensor<float>::from_values(std::move(tokens.t5_weights));
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
    return cond;
}

void AnimaConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
}

// The same set as get_param_tensors, since there is no CLIP model here to leave out.
void AnimaConditioner::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
}

void AnimaConditioner::get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {
    llm_->model.collect_param_consumer_ops(overrides);
}
