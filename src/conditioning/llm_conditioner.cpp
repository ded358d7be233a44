/*
 * Turns one text prompt, with optional reference images, into the tensors that condition a
 * diffusion model. A request enters at get_learned_condition, which guards condition(); that
 * composes the prompt from the version's recipe, works out the template cut and the lengths, then
 * has encode_prompt tokenize the text, run the LLM and trim the output. The recipe and the
 * encoder's dimensions in shape_ are set at construction and steer each step. The order inside
 * condition() matters: images are spliced in before the user's byte range is known, and the start
 * index is fixed before the lengths derived from it. A failed step gives an empty tensor, an empty
 * token list or false, which callers turn into an empty condition.
 */
#include "core/base/clock.h"
#include "conditioning/llm_conditioner.h"

#include <algorithm>
#include <stdexcept>

#include "conditioning/prompt_weighting.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/tensor/tensor_shape_ops.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

// An empty string counts as blank too, since find_first_not_of then finds nothing. compose_prompt
// relies on this to pick the blank prefix for both empty and whitespace-only prompts.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The Qwen padding id, which the LingBot template count leaves out.
constexpr int kQwenPadId = 151643;

// A linear scan that stops at the first hit. Callers pass the prefix with its final dot, so that a
// sibling name that merely begins with the same letters does not count as a match.
bool has_weights_under(const TensorStorageMap& map, const std::string& prefix) {
    for (const auto& [name, storage] : map) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Glyph text

std::vector<std::string> glyph_passages(const std::string& prompt) {
    static const std::pair<const char*, const char*> kMarks[] = {
        {"\"", "\""},
        {"\xE2\x80\x98", "\xE2\x80\x99"},  // ‘ ’
        {"\xE2\x80\x9C", "\xE2\x80\x9D"},  // “ ”
    };
    std::vector<std::string> passages;
    // One full pass over the prompt per kind of mark, so the result is grouped by mark and not by
    // place in the prompt. Lengths are in bytes: 1 for the straight quote, 3 for each curly one.
    for (const auto& [open, close] : kMarks) {
        const size_t open_len = std::char_traits<char>::length(open);
        const size_t close_len = std::char_traits<char>::length(close);
        size_t pos = 0;
        while (true) {
            const size_t begin = prompt.find(open, pos);
            if (begin == std::string::npos) {
                break;
            }
            // The search starts behind the opening mark because the straight quote opens and
            // closes with the same character; from begin itself it would find the opening mark
            // again. A mark that is never closed ends this pass and yields no passage.
            const size_t end = prompt.find(close, begin + open_len);
            if (end == std::string::npos) {
                break;
            }
            passages.push_back(prompt.substr(begin + open_len, end - begin - open_len));
            // Continues behind the closing mark, so that a straight closing quote is not taken as
            // the next opening one. In `say "hi" and "yo"` the first pair sits at bytes 4 and 7,
            // gives "hi" from byte 5, and the search goes on at byte 8.
            pos = end + close_len;
        }
    }
    return passages;
}

std::vector<int> glyph_byte_ids(const std::vector<std::string>& passages) {
    std::string text;
    for (const std::string& p : passages) {
        text += "Text \"" + p + "\". ";
    }
    std::vector<int> ids;
    ids.reserve(text.size() + 1);
    // The loop variable is unsigned so that bytes of multi-byte characters stay positive: 0xE2
    // becomes 226 + 3 = 229, where a signed char would give a negative id. The letter T (84)
    // becomes 87.
    for (unsigned char c : text) {
        ids.push_back(static_cast<int>(c) + 3);
    }
    // Added even without passages, so the result is never empty; this is the extra element
    // reserved above.
    ids.push_back(1);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Construction

LLMEmbedder::LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, TavrinVersion version,
                         bool enable_vision, std::shared_ptr<DeviceResidencyManager> manager,
                         const TokenizerConfig& tokenizer_config)
    : version_(version), recipe_(llm_prompt_recipe(version)) {
    // The recipe's required_tokenizer doubles as flag and message: null means the version can do
    // without a tokenizer file, otherwise the text itself is thrown.
    if (recipe_.required_tokenizer != nullptr && !tokenizer_config.has(TokenizerConfig::Slot::main)) {
        throw std::runtime_error(recipe_.required_tokenizer);
    }
    // Checked ahead of the runner so that absent weights and weights that do not fit give two
    // different messages.
    const std::string llm_prefix = std::string(kLLMPrefix) + ".";
    if (!has_weights_under(tensor_storage_map, llm_prefix)) {
        throw std::runtime_error("the model files hold no LLM text encoder weights (\"" + llm_prefix + "*\")");
    }
    llm_ = std::make_shared<tavrin::llm::LLMRunner>(recipe_.arch, backend, tensor_storage_map, kLLMPrefix,
                                                    enable_vision, manager);
    if (!llm_->valid()) {
        throw std::runtime_error(std::string("the LLM text encoder (") + llm_arch_name(recipe_.arch) +
                                 ") cannot use the weights under \"" + llm_prefix + "\"; see the error above");
    }
    const tavrin::llm::LLMConfig& config = llm_->config;
    // The vocabulary size comes from the loaded encoder's config, so this has to follow the
    // construction of llm_.
    tokenizer_ = tokenizer_config.create(TokenizerConfig::Slot::main, config.vocab_size, llm_pad_id(recipe_.arch),
                                         false, false, recipe_.tokenizer_companion_config, llm_pad_token(recipe_.arch));
    // A null tokenizer means no file was supplied for the main slot. The built-in vocabulary then
    // follows the architecture: Mistral for the two Mistral families, Qwen2 for the rest.
    if (tokenizer_ == nullptr) {
        if (recipe_.arch == tavrin::llm::LLMArch::MISTRAL_SMALL_3_2 ||
            recipe_.arch == tavrin::llm::LLMArch::MINISTRAL_3_3B) {
            tokenizer_ = std::make_shared<MistralTokenizer>();
        } else {
            tokenizer_ = std::make_shared<Qwen2Tokenizer>();
        }
    }
    shape_.layers = config.num_layers;
    shape_.hidden = config.hidden_size;
    shape_.vocab = config.vocab_size;
    shape_.max_tokens = llm_->max_tokens();
    // Read back from the runner and not from the enable_vision argument, so that later checks go
    // by what the runner reports.
    shape_.vision = llm_->enable_vision;
    // Without a vision tower both sizes stay 0, which splice_images refuses and encode_prompt
    // reports as 0 in a capture.
    if (shape_.vision) {
        shape_.patch_size = config.vision.patch_size;
        shape_.spatial_merge = config.vision.spatial_merge_size;
    }
    // Catches a recipe that needs a deeper encoder at load time instead of at the first prompt.
    // With 36 layers, a recipe whose highest layer is 36 passes and one that reads 37 throws.
    const int highest = llm_recipe_highest_layer(recipe_, shape_.layers);
    if (highest > shape_.layers) {
        throw std::runtime_error("the LLM text encoder has " + std::to_string(shape_.layers) + " layers, but " +
                                 model_version_name(version_) + " reads layer " + std::to_string(highest));
    }
    // The glyph encoder is optional: with no weights t5_ stays null and condition() skips the
    // quoted text. Weights that are there but unusable are an error all the same.
    if (recipe_.glyph_t5 && has_weights_under(tensor_storage_map, std::string(kT5Prefix) + ".")) {
        t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, manager);
        if (!t5_->valid()) {
            throw std::runtime_error(std::string("the glyph text encoder cannot use the weights under \"") + kT5Prefix +
                                     ".\"; see the error above");
        }
    }
}

// llm_ and t5_ stay null here, which is why the parameter and runner methods test them first. The
// base run_llm then returns an empty tensor, so a subclass has to override it for encode_prompt to
// succeed.
LLMEmbedder::LLMEmbedder(TavrinVersion version, std::shared_ptr<Tokenizer> tokenizer, const EncoderShape& shape)
    : version_(version), recipe_(llm_prompt_recipe(version)), tokenizer_(std::move(tokenizer)), shape_(shape) {}

// A runner whose shared pointer was copied through llm() or t5() lives on until that copy is gone
// as well.
LLMEmbedder::~LLMEmbedder() {
    t5_.reset();
    llm_.reset();
    tokenizer_.reset();
}

// The pointers are borrowed: they stay valid as long as a shared pointer to the runner exists,
// here the members of this object.
std::vector<GGMLRunner*> LLMEmbedder::owned_runners() {
    std::vector<GGMLRunner*> out;
    if (llm_ != nullptr) {
        out.push_back(llm_.get());
    }
    if (t5_ != nullptr) {
        out.push_back(t5_.get());
    }
    return out;
}

void LLMEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (llm_ != nullptr) {
        llm_->get_param_tensors(tensors);
    }
    if (t5_ != nullptr) {
        t5_->get_param_tensors(tensors);
    }
}

// Same set as get_param_tensors: neither the LLM nor the T5 encoder is left out.
void LLMEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}

// Covers the LLM's tensors; the glyph encoder adds no entries.
void LLMEmbedder::get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {
    if (llm_ != nullptr) {
        llm_->model.collect_param_consumer_ops(overrides);
    }
}

// Either pointer may be null when the caller wants one value. On false nothing is written, so the
// caller's variables keep their old contents.
bool LLMEmbedder::get_llm_dims(int64_t* layers, int64_t* hidden) {
    if (shape_.layers <= 0 || shape_.hidden <= 0) {
        return false;
    }
    if (layers != nullptr) {
        *layers = shape_.layers;
    }
    if (hidden != nullptr) {
        *hidden = shape_.hidden;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Encoder runs

tavrin::Tensor<float> LLMEmbedder::run_llm(int n_threads, const tavrin::Tensor<int>& ids,
                                           const tavrin::Tensor<float>& mask, const LLMEncodeParams& p,
                                           const std::set<int>& layers, const tavrin::Tensor<int>& positions) {
    // An empty tensor is the failure signal that encode_prompt tests for; the same convention
    // holds for run_vision and run_glyph.
    if (llm_ == nullptr) {
        return {};
    }
    return llm_->compute(n_threads, ids, mask, p.image_embeds, layers, false, false, p.deepstack_embeds, p.image_grids,
                         positions);
}

std::vector<tavrin::Tensor<float>> LLMEmbedder::run_vision(int n_threads, const tavrin::Tensor<float>& input,
                                                           bool video) {
    if (llm_ == nullptr) {
        return {};
    }
    return video ? llm_->encode_video_block_outputs(n_threads, input) : llm_->encode_image_outputs(n_threads, input);
}

tavrin::Tensor<float> LLMEmbedder::run_glyph(int n_threads, const std::vector<int>& ids) {
    if (t5_ == nullptr) {
        return {};
    }
    return t5_->compute(n_threads, tavrin::Tensor<int>({static_cast<int64_t>(ids.size())}, ids), {}, false);
}

// ---------------------------------------------------------------------------------------------
// Tokenization and encoding

LLMEmbedder::Tokens LLMEmbedder::tokenize(const std::string& text, std::pair<int, int> user_range, int pad_length,
                                          int max_length, bool split_quotes, const std::string& suffix,
                                          const std::string& trailing) {
    WeightedPrompt pieces;
    // The range {0, 0}, the default of LLMEncodeParams, lands here: the whole text becomes one
    // piece of weight 1 and brackets in it are ordinary characters.
    if (user_range.first < 0 || user_range.second < 1) {
        pieces.emplace_back(text, 1.0f);
    } else {
        // Clamping the end first and the beginning to that end keeps both substr calls in bounds.
        // For a text of 10 bytes the range {4, 99} becomes 4 to 10, and {20, 99} becomes the empty
        // span at 10.
        const size_t end = std::min<size_t>(static_cast<size_t>(user_range.second), text.size());
        const size_t begin = std::min<size_t>(static_cast<size_t>(user_range.first), end);
        if (begin > 0) {
            pieces.emplace_back(text.substr(0, begin), 1.0f);
        }
        // Only this middle part is parsed. The template text before and after it goes in at weight
        // 1, so its own brackets cannot change a weight.
        WeightedPrompt user = parse_prompt_attention(text.substr(begin, end - begin));
        if (split_quotes) {
            user = split_quotation_attention(user);
        }
        pieces.insert(pieces.end(), user.begin(), user.end());
        if (end < text.size()) {
            pieces.emplace_back(text.substr(end), 1.0f);
        }
    }
    LOG_DEBUG("parse '%s' to %s", tavrin::escape_line_breaks(text).c_str(), render_weighted_prompt(pieces).c_str());

    Tokens out;
    std::string error;
    // Pieces are encoded one at a time so that each token can inherit the weight of its piece. ids
    // and weights grow in step, which apply_token_weights in encode_prompt depends on.
    for (const auto& [piece, weight] : pieces) {
        std::vector<int> ids;
        if (!tokenizer_->encode(piece, ids, nullptr, &error)) {
            LOG_DEBUG("prompt piece not tokenized: %s", error.c_str());
            // Returns a fresh, empty Tokens and drops the pieces already encoded, so a
            // half-encoded prompt cannot pass as a short one.
            return {};
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.weights.insert(out.weights.end(), ids.size(), weight);
    }
    const size_t limit = max_length > 0 ? static_cast<size_t>(max_length) : 0;
    if (!suffix.empty()) {
        std::vector<int> suffix_ids;
        // A suffix that would fill the whole limit leaves no room for the prompt and counts as
        // failure. A max_length of 0 or less gives limit 0, so any suffix fails then.
        if (!tokenizer_->encode(suffix, suffix_ids, nullptr, &error) || suffix_ids.size() >= limit) {
            return {};
        }
        // Cuts the prompt, not the suffix. With a limit of 10 and a suffix of 3 tokens the room is
        // 7: a prompt of 9 tokens loses its last 2, and the total is 10 again.
        const size_t room = limit - suffix_ids.size();
        if (out.ids.size() > room) {
            out.ids.resize(room);
            out.weights.resize(room);
        }
        out.ids.insert(out.ids.end(), suffix_ids.begin(), suffix_ids.end());
        out.weights.insert(out.weights.end(), suffix_ids.size(), 1.0f);
    }
    size_t target = pad_length > 0 ? static_cast<size_t>(pad_length) : 0;
    // A multiple takes the place of pad_length. 13 tokens with a multiple of 8 give (13 + 7) / 8 *
    // 8 = 16, and 16 tokens stay at 16; the limit caps the result.
    if (recipe_.pad_multiple > 0) {
        const size_t m = static_cast<size_t>(recipe_.pad_multiple);
        target = std::min((out.ids.size() + m - 1) / m * m, limit);
    }
    // The mask is first filled here, so everything that changes the prompt's ids has to come
    // before, and later additions must extend all three lists themselves.
    tokenizer_->pad_tokens(out.ids, &out.weights, &out.mask, target, limit, false);
    // Goes behind the padding and past the limit, so these tokens are not truncated and do not
    // count towards the padded length. Their number is kept because encode_prompt has to cut them
    // off again.
    if (!trailing.empty()) {
        std::vector<int> trailing_ids;
        if (!tokenizer_->encode(trailing, trailing_ids, nullptr, &error)) {
            return {};
        }
        out.ids.insert(out.ids.end(), trailing_ids.begin(), trailing_ids.end());
        out.weights.insert(out.weights.end(), trailing_ids.size(), 1.0f);
        out.mask.insert(out.mask.end(), trailing_ids.size(), 1.0f);
        out.trailing = trailing_ids.size();
    }
    return out;
}

tavrin::Tensor<float> LLMEmbedder::encode_prompt(int n_threads, const LLMEncodeParams& p,
                                                 tavrin::Tensor<float>* iris_mask, LLMConditioningCapture* capture) {
    // The mask, the positions, the capture and the final cut all index these lists by token, so
    // they must have equal length.
    Tokens t = tokenize(p.prompt, p.user_range, p.pad_length, p.max_length, p.split_quotes, p.suffix, p.trailing);
    if (t.ids.empty()) {
        return {};
    }
    const auto n = static_cast<int64_t>(t.ids.size());
    const auto trailing = static_cast<int64_t>(t.trailing);
    // The mask below is n x n floats: a prompt past the encoder's limit is refused before it exists.
    if (n > shape_.max_tokens) {
        LOG_ERROR("the prompt is %lld tokens long; the text encoder takes at most %lld", (long long)n,
                  (long long)shape_.max_tokens);
        return {};
    }
    // At least one token must remain after the template and the trailing tokens are cut. With a
    // start index of 34 and no trailing tokens, 34 tokens are refused and 35 leave one row.
    if (n - trailing <= p.start_index) {
        LOG_ERROR(
            "the prompt encodes into %lld tokens, not more than the %d template tokens cut from the encoder output "
            "(does the tokenizer file belong to this model?)",
            (long long)n, p.start_index);
        return {};
    }

    // F32 [n keys, n queries]: causal, and padding keys hidden from every query.
    const float blocked = attention_mask_blocked_value();
    std::vector<float> mask(static_cast<size_t>(n * n));
    for (int64_t q = 0; q < n; ++q) {
        // Each query owns a run of n values. For n = 3 without padding, query 1 fills entries 3 to
        // 5 with 0, 0, blocked. Because later keys are blocked, the trailing tokens cannot
        // influence the rows that are kept.
        for (int64_t k = 0; k < n; ++k) {
            float v = t.mask[static_cast<size_t>(k)] == 0.0f ? blocked : 0.0f;
            if (k > q) {
                v += blocked;
            }
            mask[static_cast<size_t>(q * n + k)] = v;
        }
    }
    // I32 [4n]: four planes numbering the tokens, padding at position 1.
    tavrin::Tensor<int> positions;
    // The four planes are identical. Three tokens of which the last is padding give 0, 1, 1 in
    // each; a real token behind padding still gets its plain index, as padding is counted too.
    // Other recipes pass an empty tensor.
    if (recipe_.position_planes) {
        std::vector<int> pos(static_cast<size_t>(4 * n));
        for (int64_t plane = 0; plane < 4; ++plane) {
            for (int64_t j = 0; j < n; ++j) {
                pos[static_cast<size_t>(plane * n + j)] = t.mask[static_cast<size_t>(j)] != 0.0f ? (int)j : 1;
            }
        }
        positions = tavrin::Tensor<int>({4 * n}, std::move(pos));
    }

    tavrin::Tensor<float> hidden = run_llm(n_threads, tavrin::Tensor<int>({n}, t.ids),
                                           tavrin::Tensor<float>({n, n}, std::move(mask)), p, p.layers, positions);
    if (hidden.empty()) {
        LOG_ERROR("LLM prompt encoding failed");
        return {};
    }
    // The element count must equal width times tokens, so further dimensions can only be of size
    // 1. That makes the reshape to two dimensions valid and lets the later code treat each token
    // as one row of width values.
    if (hidden.dim() < 2 || hidden.shape()[1] != n || hidden.numel() != hidden.shape()[0] * n) {
        LOG_ERROR("LLM prompt encoding failed: the encoder returned %lld values for %lld tokens",
                  (long long)hidden.numel(), (long long)n);
        return {};
    }
    hidden.reshape({hidden.shape()[0], n});
    // Done before the cut, while rows and weights still share the same index.
    hidden = apply_token_weights(std::move(hidden), t.weights);
    if (hidden.empty()) {
        return {};
    }

    // Filled after the run has succeeded and before anything is cut, so its lists cover the
    // template and trailing tokens too. The filled flag is set last; a failed run leaves it as the
    // caller set it.
    if (capture != nullptr) {
        capture->prompt = p.prompt;
        capture->trailing = p.trailing;
        capture->user_range = p.user_range;
        capture->token_ids = t.ids;
        capture->weights = t.weights;
        capture->attention_mask = t.mask;
        capture->weights_all_one = std::all_of(t.weights.begin(), t.weights.end(), [](float w) { return w == 1.0f; });
        capture->layers_used = p.layers;
        capture->hidden_states = hidden.values();
        capture->hidden_shape = hidden.shape();
        capture->start_index = p.start_index;
        capture->layer_count = shape_.layers;
        capture->hidden_width = shape_.hidden;
        capture->image_spans.clear();
        // Grids are matched to embeddings by their position in the input, not by list order. An
        // image without a matching grid keeps height and width 0.
        for (size_t i = 0; i < p.image_embeds.size(); ++i) {
            const auto& [position, embed] = p.image_embeds[i];
            LLMConditioningCapture::ImageSpan span;
            span.position = position;
            span.tokens = embed.dim() >= 2 ? embed.shape()[1] : 0;
            span.image_index = static_cast<int64_t>(i);
            for (const tavrin::llm::ImageGrid& g : p.image_grids) {
                if (g.index == position) {
                    span.grid_height = g.height;
                    span.grid_width = g.width;
                    break;
                }
            }
            capture->image_spans.push_back(span);
        }
        capture->patch_size = shape_.vision ? shape_.patch_size : 0;
        capture->spatial_merge = shape_.vision ? shape_.spatial_merge : 0;
        capture->filled = true;
    }

    // Removes the template in front and the trailing tokens behind. With 60 tokens, a start index
    // of 34 and 5 trailing tokens, rows 34 to 54 remain, so kept is 21.
    tavrin::Tensor<float> out = hidden.slice(1, p.start_index, n - trailing);
    const int64_t kept = n - trailing - p.start_index;
    // Output row j belongs to input token start_index + j; that shift is needed because the mask
    // still covers the uncut input.
    if (p.zero_padding_rows) {
        const int64_t width = out.shape()[0];
        for (int64_t j = 0; j < kept; ++j) {
            if (t.mask[static_cast<size_t>(p.start_index + j)] == 0.0f) {
                std::fill_n(out.data() + j * width, width, 0.0f);
            }
        }
    }
    // Lengthens a short output but never shortens a long one: 21 kept rows with an output length
    // of 512 get 491 more.
    if (p.output_length > 0 && kept < p.output_length) {
        out = tavrin::ops::concat(out, tavrin::Tensor<float>({out.shape()[0], p.output_length - kept}), 1);
    }
    // Built after the padding so that it has one entry per output row. The rows added above keep
    // the initial 0 and so read as padding.
    if (iris_mask != nullptr) {
        std::vector<float> m(static_cast<size_t>(out.shape()[1]), 0.0f);
        for (int64_t j = 0; j < kept; ++j) {
            m[static_cast<size_t>(j)] = t.mask[static_cast<size_t>(p.start_index + j)];
        }
        *iris_mask = tavrin::Tensor<float>::from_values(std::move(m));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reference images

bool LLMEmbedder::shows_reference_images(const ConditionerParams& params) const {
    // Looks at the request and the recipe alone. Whether a vision tower exists is left to
    // compose_prompt, which turns a missing one into an error.
    const LLMImagePrep prep = recipe_.image.prep;
    if (prep == LLMImagePrep::none) {
        return false;
    }
    if (params.ref_images != nullptr && !params.ref_images->empty()) {
        return true;
    }
    if (prep == LLMImagePrep::media && params.media_items != nullptr) {
        // Audio items are labels only; they need no vision tower.
        return std::any_of(params.media_items->begin(), params.media_items->end(),
                           [](const tavrin::ReferenceMedia& m) { return m.kind != 2; });
    }
    return false;
}

// p.prompt must already hold the prefix, since the image text goes behind it. For recipes other
// than media, params.ref_images is dereferenced without a test: compose_prompt calls this only
// when shows_images is set, which for them implies a non-empty list.
bool LLMEmbedder::splice_images(int n_threads, const ConditionerParams& params, LLMEncodeParams& p) {
    const LLMImageRecipe& image = recipe_.image;
    if (shape_.patch_size <= 0 || shape_.spatial_merge <= 0) {
        LOG_ERROR("%s: the vision tower has no patch size", model_version_name(version_));
        return false;
    }
    LLMVisionHooks hooks;
    hooks.tokenizer = tokenizer_.get();
    hooks.patch_size = shape_.patch_size;
    hooks.spatial_merge = shape_.spatial_merge;
    hooks.max_tokens = shape_.max_tokens;
    hooks.clip_normalised = recipe_.arch == tavrin::llm::LLMArch::QWEN2_5_VL;
    // Goes through the virtual run_vision, so an overridden encoder also serves the image path.
    // The lambda holds this and the hooks hold a plain tokenizer pointer, so neither may outlive
    // the conditioner.
    hooks.run = [this, n_threads](const tavrin::Tensor<float>& input, bool video) {
        return run_vision(n_threads, input, video);
    };
    if (image.pipeline != nullptr) {
        LOG_INFO("%s", image.pipeline);
    }
    LLMVisionTokens tokens;
    const bool ok =
        image.prep == LLMImagePrep::media
            ? llm_splice_media(hooks, params.media_items, params.ref_images, p.prompt, tokens)
            : llm_splice_reference_images(hooks, image, *params.ref_images, params.ref_image_params, p.prompt, tokens);
    if (!ok) {
        return false;
    }
    // Moved into p after success only; on failure p carries no vision data.
    p.image_embeds = std::move(tokens.embeds);
    p.deepstack_embeds = std::move(tokens.deepstack);
    p.image_grids = std::move(tokens.grids);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The condition of one request

bool LLMEmbedder::check_layers(const std::set<int>& layers, const char* whose) const {
    // One more than the layer count is allowed and stands for the final output: with 36 layers, 37
    // is accepted while 0 and 38 are refused.
    for (int layer : layers) {
        if (layer < 1 || layer > shape_.layers + 1) {
            LOG_ERROR("%s layer %d does not exist: the LLM text encoder has layers 1 to %lld (%lld: the final output)",
                      whose, layer, (long long)shape_.layers, (long long)(shape_.layers + 1));
            return false;
        }
    }
    return true;
}

TavrinCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    TavrinCondition result;
    // The result is assigned after condition() has returned, so an exception leaves it
    // default-constructed. The lambda returns true even for an empty condition, because the
    // emptiness itself tells the caller of the failure.
    tavrin::run_guarded("LLM conditioning", [&]() {
        result = condition(n_threads, params);
        return true;
    });
    return result;
}

bool LLMEmbedder::fill_token_map(const LLMEncodeParams& p, int64_t tokens, TavrinCondition& cond) const {
    // Of the three cases only the slot map can fail. It also takes the start index, as the image
    // positions refer to the uncut encoder input while the map has one entry per output token.
    switch (recipe_.token_map) {
        case LLMTokenMap::image_slots: {
            std::vector<int> map;
            if (!llm_image_slot_map(p.image_embeds, p.start_index, tokens, map)) {
                return false;
            }
            cond.token_types = tavrin::Tensor<int>({tokens}, std::move(map));
            break;
        }
        case LLMTokenMap::text_mask:
            cond.token_types = tavrin::Tensor<int>({tokens}, llm_text_mask(p.image_embeds, tokens));
            break;
        case LLMTokenMap::none:
            break;
    }
    return true;
}

bool LLMEmbedder::compose_prompt(int n_threads, const ConditionerParams& params, LLMEncodeParams& p,
                                 bool& shows_images) {
    const LLMPromptRecipe& r = recipe_;
    const std::string& user = params.text;
    const bool has_images = params.ref_images != nullptr && !params.ref_images->empty();
    const bool needs_tower = shows_reference_images(params);
    // MiniMax-H3's audio items are labels only: written whenever the tower is there.
    shows_images = needs_tower || (r.image.prep == LLMImagePrep::media && shape_.vision &&
                                   params.media_items != nullptr && !params.media_items->empty());
    if (needs_tower && !shape_.vision) {
        if (r.image.missing_tower != nullptr) {
            LOG_ERROR("%s", r.image.missing_tower);
        } else {
            LOG_ERROR(
                "%s: the reference images need the text encoder's vision tower, which the model files do not provide "
                "(or which does not fit them); provide --llm_vision or a combined encoder",
                model_version_name(version_));
        }
        return false;
    }

    p.split_quotes = r.split_quotes;
    // The head becomes the main prompt and the other segments wait for condition() to encode them.
    // No user range is set on this path, so weight syntax in the prompt is not parsed.
    if (r.image_segments && has_images) {
        LOG_INFO("ZImageOmniPipeline");
        const LLMSegmentedPrompt segmented = llm_image_segment_prompt(user, params.ref_images->size());
        p.prompt = segmented.head;
        p.extra_segments = segmented.segments;
    } else {
        // The image prefix overrides both text prefixes. The blank prefix needs a recipe that has
        // one and a prompt of nothing but whitespace.
        std::string prefix = !r.blank_prefix.empty() && is_blank(user) ? r.blank_prefix : r.prefix;
        if (shows_images && !r.image.prefix.empty()) {
            prefix = r.image.prefix;
        }
        p.prompt = prefix;
        if (shows_images && !splice_images(n_threads, params, p)) {
            return false;
        }
        // Replaces a truly empty prompt. One that holds a single space is kept as it is, although
        // it did select the blank prefix above.
        const std::string& body = user.empty() && !r.empty_prompt.empty() ? r.empty_prompt : user;
        // Measured after the images are spliced in, because their text lengthens the prompt and
        // would shift the range.
        const size_t user_begin = p.prompt.size();
        p.prompt += r.user_lead + body + r.closing;
        // The range spans the lead and the body but not the closing. If 100 bytes precede an empty
        // lead and a body of 20, it is {100, 120}. These are byte offsets, which tokenize uses in
        // substr.
        if (r.weights) {
            p.user_range = {static_cast<int>(user_begin),
                            static_cast<int>(user_begin + r.user_lead.size() + body.size())};
        }
    }
    p.suffix = r.suffix;
    p.trailing = r.trailing;
    p.zero_padding_rows = r.zero_padding_rows;
    return true;
}

TavrinCondition LLMEmbedder::condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = tavrin::now_ms();
    if (!recipe_.known) {
        LOG_ERROR("unknown version %d", static_cast<int>(version_));
        return {};
    }
    const LLMPromptRecipe& r = recipe_;
    const std::string& user = params.text;
    std::string error;
    if (!check_prompt_utf8(user, &error)) {
        LOG_ERROR("%s", error.c_str());
        return {};
    }
    LLMEncodeParams p;
    bool shows_images = false;
    if (!compose_prompt(n_threads, params, p, shows_images)) {
        return {};
    }

    // Template token counts.
    int counted = 0;
    // Encoding the template again costs time, so it is done just for recipes whose start index or
    // one of whose lengths depends on the count.
    const bool needs_count = r.start != LLMStartRule::fixed || r.pad_length.base == LLMLengthBase::counted ||
                             r.max_length.base == LLMLengthBase::counted ||
                             r.output_length.base == LLMLengthBase::counted;
    if (needs_count) {
        if (r.start == LLMStartRule::count_encoded || r.start == LLMStartRule::count_encoded_no_pad) {
            std::vector<int> ids;
            if (!tokenizer_->encode(r.counted_text, ids, nullptr, &error)) {
                LOG_ERROR("the prompt template cannot be tokenized: %s", error.c_str());
                return {};
            }
            for (int id : ids) {
                if (r.start == LLMStartRule::count_encoded || id != kQwenPadId) {
                    ++counted;
                }
            }
        } else {
            // Uses tokenize instead of the bare tokenizer, so tokens that its framing may add are
            // counted as well. The range {0, 0} keeps the template from being parsed for weights.
            counted = static_cast<int>(tokenize(r.counted_text, {0, 0}, 0, kLLMUnlimitedLength, false, "").ids.size());
        }
        if (counted == 0) {
            LOG_ERROR("the prompt template encodes into no tokens");
            return {};
        }
    }
    // A negative image start index means the images do not change the cut. Under the other start
    // rules the counted value wins and this one is ignored.
    const int fixed_start = shows_images && r.image.start_index >= 0 ? r.image.start_index : r.start_index;
    p.start_index = r.start == LLMStartRule::fixed ? fixed_start : counted;
    if (r.start == LLMStartRule::count_encoded_no_pad) {
        LOG_VERBOSE("prompt_template_encode_start_idx %d", p.start_index);
    }
    // Has to come after p.start_index is set. With base start, an addend of 512 and a start index
    // of 34 the length is 546. A constant of 0 or less means no length and gives the fallback: 0
    // for the padding and the output, unlimited for the maximum.
    auto length = [&](const LLMLength& l, int none) {
        switch (l.base) {
            case LLMLengthBase::start:
                return p.start_index + l.add;
            case LLMLengthBase::counted:
                return counted + l.add;
            case LLMLengthBase::constant:
                break;
        }
        return l.add > 0 ? l.add : none;
    };
    p.pad_length = length(r.pad_length, 0);
    p.max_length = length(r.max_length, kLLMUnlimitedLength);
    p.output_length = length(r.output_length, 0);

    // A set, so a last layer that the recipe already lists is not read twice.
    p.layers = r.layers;
    if (r.last_layer) {
        p.layers.insert(static_cast<int>(shape_.layers));
    }
    LLMConditioningCapture* capture = params.capture;
    // Clears the flag before anything can fail, so a reused capture does not present the previous
    // run's data as new.
    if (capture != nullptr) {
        capture->filled = false;
        capture->recipe_layers = p.layers;
        // Requested layers replace the recipe's instead of joining them, and recipe_layers, stored
        // just before, still shows what would have been read. They get their own check because the
        // constructor tested the recipe's layers alone.
        if (!capture->requested_layers.empty()) {
            const std::set<int> requested(capture->requested_layers.begin(), capture->requested_layers.end());
            if (!check_layers(requested, "requested")) {
                return {};
            }
            p.layers = requested;
        }
    }

    tavrin::Tensor<float> iris_mask;
    tavrin::Tensor<float> hidden = encode_prompt(n_threads, p, r.iris_mask ? &iris_mask : nullptr, capture);
    if (hidden.empty()) {
        return {};
    }
    // Keeps the first token and the newest ones. For 600 tokens and a window of 512 that is token
    // 0 plus tokens 89 to 599, 1 + 511 in all.
    if (r.keep_window > 0 && hidden.shape()[1] > r.keep_window) {
        const int64_t tokens = hidden.shape()[1];
        hidden = tavrin::ops::concat(hidden.slice(1, 0, 1), hidden.slice(1, tokens - (r.keep_window - 1), tokens), 1);
    }

    TavrinCondition cond;
    // Searches the user's text and not the composed prompt, so quotes in the template are not
    // taken for glyph text. A prompt without quotes adds no entry.
    if (r.glyph_t5 && has_glyph_encoder()) {
        const std::vector<std::string> passages = glyph_passages(user);
        if (!passages.empty()) {
            tavrin::Tensor<float> glyph = run_glyph(n_threads, glyph_byte_ids(passages));
            if (glyph.empty()) {
                LOG_ERROR("the glyph text encoder failed");
                return {};
            }
            cond.extra_c_crossattns.push_back(std::move(glyph));
        }
    }
    // Segments share the first prompt's cut, lengths, layers and image embeddings, and follow any
    // glyph tensor in the list. They get no capture, which therefore describes the first prompt
    // alone, and one failed segment voids the whole condition.
    for (const std::string& segment : p.extra_segments) {
        LLMEncodeParams s;
        s.prompt = segment;
        s.start_index = p.start_index;
        s.pad_length = p.pad_length;
        s.max_length = p.max_length;
        s.output_length = p.output_length;
        s.split_quotes = p.split_quotes;
        s.layers = p.layers;
        s.image_embeds = p.image_embeds;
        tavrin::Tensor<float> h = encode_prompt(n_threads, s, nullptr, nullptr);
        if (h.empty()) {
            return {};
        }
        cond.extra_c_crossattns.push_back(std::move(h));
    }
    LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));

    // Read before the move below, after which the shape of hidden can no longer be relied on. It
    // is the count after the window cut, so the token map matches the tensor handed out.
    const int64_t tokens = hidden.shape()[1];
    cond.c_crossattn = std::move(hidden);
    if (r.iris_mask) {
        cond.c_vector = std::move(iris_mask);
    }
    if (!fill_token_map(p, tokens, cond)) {
        return {};
    }
    // Completes what encode_prompt began: the token map and the final token count do not exist
    // until the output has its last shape.
    if (capture != nullptr && capture->filled) {
        capture->token_map.assign(cond.token_types.values().begin(), cond.token_types.values().end());
        capture->output_tokens = tokens;
    }
    return cond;
}
