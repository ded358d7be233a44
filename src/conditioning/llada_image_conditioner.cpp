/*
 * Builds the conditioning of one request through a chain of runners, each fed by the step before:
 * token ids, embeddings, queries, hidden states, projected context. The constructor creates and
 * checks the runners, so once it succeeds only sigvq_runner_ may be null. get_learned_condition
 * wraps condition, which walks the chain and stops at the first empty result; reference_tokens
 * adds the image branch for edits. The static helpers hold the template, mask, placeholder and
 * size rules and use no member state, so they can be called without any weights.
 */
#include "conditioning/llada_image_conditioner.h"

#include <stdexcept>

#include "conditioning/prompt_weighting.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/tensor/tensor_numeric.h"

namespace {

constexpr const char* kDesc = "LLaDA-Image conditioning";
constexpr int64_t kRescaleGrain = 65536;

// Trims a fixed set of blanks, independent of the process locale. Once begin is found, the search
// from the end must succeed too. For two spaces, "a cat" and a newline, begin is 2 and the last
// kept index is 6, so 5 characters remain.
std::string trim_c_space(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

LLaDAImageEmbedder::LLaDAImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& llm_prefix, const std::string& query_former_prefix,
                                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                                       std::shared_ptr<DeviceResidencyManager> manager,
                                       const TokenizerConfig& tokenizer_config, const LLaDAImageTextSizes& sizes)
    : sizes_(sizes),
      llm_prefix_(llm_prefix),
      query_former_prefix_(query_former_prefix),
      text_projection_prefix_(text_projection_prefix),
      sigvq_prefix_(sigvq_prefix) {
    // Checked before any runner is built, so a missing tokenizer file fails before the language
    // model is set up.
    if (!tokenizer_config.has(TokenizerConfig::Slot::main)) {
        throw std::runtime_error(
            "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set "
            "tavrin_ctx_params_t::tokenizer");
    }
    llm_runner_ = std::make_shared<tavrin::llm::LLMRunner>(tavrin::llm::LLMArch::LLADA2_MOE, backend,
                                                           tensor_storage_map, llm_prefix_, false, manager);
    if (!llm_runner_->valid()) {
        throw std::runtime_error("the LLaDA-Image language model cannot use the weights under \"" + llm_prefix_ +
                                 ".\"; see the error above");
    }
    const int64_t hidden = llm_runner_->config.hidden_size;
    // The language model's width comes from its runner, the connectors' widths from the sizes
    // passed in. The query former reads the model's embeddings and the projection reads its hidden
    // states, so all three must be equal.
    if (hidden != sizes_.query_former.hidden_size || hidden != sizes_.text_projection.hidden_size) {
        throw std::runtime_error("the LLaDA-Image language model is " + std::to_string(hidden) +
                                 " wide; its query former and text projection read " +
                                 std::to_string(sizes_.query_former.hidden_size) + "-wide states");
    }
    // Needs the language model's vocabulary size, hence its place after that runner.
    tokenizer_ = tokenizer_config.create(TokenizerConfig::Slot::main, llm_runner_->config.vocab_size, sizes_.pad_id,
                                         false, false, false);
    query_former_runner_ = std::make_shared<tavrin::llada_image_te::QueryFormerRunner>(
        backend, tensor_storage_map, query_former_prefix_, manager, sizes_.query_former);
    if (!query_former_runner_->valid()) {
        throw std::runtime_error("the LLaDA-Image query former cannot use the weights under \"" + query_former_prefix_ +
                                 ".\"; see the error above");
    }
    text_projection_runner_ = std::make_shared<tavrin::llada_image_te::TextProjectionRunner>(
        backend, tensor_storage_map, text_projection_prefix_, manager, sizes_.text_projection);
    if (!text_projection_runner_->valid()) {
        throw std::runtime_error("the LLaDA-Image text projection cannot use the weights under \"" +
                                 text_projection_prefix_ + ".\"; see the error above");
    }
    // The trailing dot makes the match stop at a whole name part: with the prefix "sigvq",
    // "sigvq.x" matches and "sigvq2.x" does not.
    const std::string sigvq_lead = sigvq_prefix_ + ".";
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        // One matching name is enough, since the runner receives the whole map; the loop then
        // ends. A name shorter than the prefix simply compares unequal.
        if (name.compare(0, sigvq_lead.size(), sigvq_lead) == 0) {
            sigvq_runner_ = std::make_shared<tavrin::llada_image_te::SigVQRunner>(backend, tensor_storage_map,
                                                                                  sigvq_prefix_, manager, sizes_.sigvq);
            if (!sigvq_runner_->valid()) {
                throw std::runtime_error("the LLaDA-Image image tokenizer cannot use the weights under \"" +
                                         sigvq_lead + "\"; see the error above");
            }
            break;
        }
    }
    LOG_INFO("LLaDA-Image conditioner: %lld-wide language model, %s", (long long)hidden,
             sigvq_runner_ != nullptr ? "SigVQ image tokens for edits" : "no SigVQ weights (text-to-image only)");
}

// Releases the members in the order their declaration would give anyway, but spelled out, so
// reordering the declarations does not change it. Each reset drops only this object's share: a
// caller still holding the pointer from llm() or tokenizer() keeps that object alive.
LLaDAImageEmbedder::~LLaDAImageEmbedder() {
    sigvq_runner_.reset();
    text_projection_runner_.reset();
    query_former_runner_.reset();
    llm_runner_.reset();
    tokenizer_.reset();
}

std::vector<GGMLRunner*> LLaDAImageEmbedder::owned_runners() {
    std::vector<GGMLRunner*> out;
    // The element type is written out because the four pointers have different types and could not
    // be deduced to one. Only the SigVQ entry can be null after construction.
    for (GGMLRunner* r : std::initializer_list<GGMLRunner*>{llm_runner_.get(), query_former_runner_.get(),
                                                            text_projection_runner_.get(), sigvq_runner_.get()}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

void LLaDAImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_runner_->get_param_tensors(tensors);
    query_former_runner_->get_param_tensors(tensors);
    text_projection_runner_->get_param_tensors(tensors);
    if (sigvq_runner_ != nullptr) {
        sigvq_runner_->get_param_tensors(tensors);
    }
}

// Reports the language model alone; the query former, text projection and SigVQ weights appear
// only in get_param_tensors.
void LLaDAImageEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    llm_runner_->get_param_tensors(tensors);
}

void LLaDAImageEmbedder::get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {
    llm_runner_->model.collect_param_consumer_ops(overrides);
}

void LLaDAImageEmbedder::set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) {
    llm_runner_->set_runtime_backends(backends);
}

void LLaDAImageEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm_runner_->set_graph_cut_layer_split_enabled(enabled);
}

void LLaDAImageEmbedder::set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) {
    // Copied element by element, because vectors of uint64_t and size_t may be different types
    // even where the integers are equally wide.
    llm_runner_->set_graph_cut_layer_split_backend_vram_limits(std::vector<size_t>(budgets.begin(), budgets.end()));
}

void LLaDAImageEmbedder::set_scale_overrides(float linear_scale, float attn_scale) {
    (void)linear_scale;
    (void)attn_scale;
}

std::string LLaDAImageEmbedder::model_text(const std::string& prompt) {
    const std::string text = trim_c_space(prompt);
    // A blank prompt gets the instruction without the colon, so the text passed to the tokenizer
    // is never empty.
    if (text.empty()) {
        return "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>";
    }
    return "<role>HUMAN</role> Generate an image: " + text + "\n<role>ASSISTANT</role>\n<IMAGE1>";
}

// Row i is the position that looks, column j the one looked at. With n_text = 2 and n_queries = 1,
// n is 3 and only entries 2 and 5 are blocked: both prompt rows lose the last column, while the
// placeholder's row stays all zero.
std::vector<float> LLaDAImageEmbedder::attention_mask(int64_t n_text, int64_t n_queries) {
    const int64_t n = n_text + n_queries;
    const float blocked = attention_mask_blocked_value();
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n_text; ++i) {
        for (int64_t j = n_text; j < n; ++j) {
            mask[static_cast<size_t>(i * n + j)] = blocked;
        }
    }
    return mask;
}

// The padding ids only reserve rows: condition overlays the queries from index n_text on, so the
// prompt's ids must come first and unchanged.
std::vector<int> LLaDAImageEmbedder::placeholder_ids(const std::vector<int>& ids, int pad_id, int64_t n_queries) {
    std::vector<int> full = ids;
    full.insert(full.end(), static_cast<size_t>(n_queries), pad_id);
    return full;
}

// Integer division drops an odd pixel: 1025 x 768 gives 512 x 384.
std::pair<int64_t, int64_t> LLaDAImageEmbedder::reference_size(int width, int height) {
    return {width / 2, height / 2};
}

TavrinCondition LLaDAImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    TavrinCondition result;
    // An exception leaves result at its empty default. The callback returns true even for an empty
    // condition, because condition has already logged the reason by then.
    tavrin::run_guarded(kDesc, [&]() {
        result = condition(n_threads, params);
        return true;
    });
    return result;
}

TavrinCondition LLaDAImageEmbedder::condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = tavrin::now_ms();
    const bool edit = params.ref_images != nullptr && !params.ref_images->empty();
    // Tested first, so an edit that cannot be served fails before any text model runs.
    if (edit && sigvq_runner_ == nullptr) {
        LOG_ERROR("LLaDA-Image editing requires connectors with SigVQ weights");
        return {};
    }

    std::vector<int> ids;
    std::string error;
    if (!tokenizer_->encode(model_text(params.text), ids, nullptr, &error)) {
        LOG_ERROR("%s: the prompt was not tokenized: %s", kDesc, error.c_str());
        return {};
    }
    const auto n_text = static_cast<int64_t>(ids.size());
    const int64_t n_queries = sizes_.query_former.num_queries;
    if (n_text == 0) {
        LOG_ERROR("%s: the tokenizer gave no tokens for the prompt", kDesc);
        return {};
    }
    // The queries share the model's token limit with the prompt. With a limit of 4096 and 256
    // queries, a prompt of 3840 tokens passes and one of 3841 is refused.
    if (n_text + n_queries > llm_runner_->max_tokens()) {
        LOG_ERROR("%s: the prompt has %lld tokens; with the %lld query positions the language model takes at most %lld",
                  kDesc, (long long)n_text, (long long)n_queries, (long long)(llm_runner_->max_tokens() - n_queries));
        return {};
    }

    // These embeddings feed the query former only; the full run below starts again from the ids.
    const tavrin::Tensor<float> embeds =
        llm_runner_->compute_input_embeds(n_threads, tavrin::Tensor<int>({n_text}, ids));
    if (embeds.empty()) {
        LOG_ERROR("%s: the token embeddings failed", kDesc);
        return {};
    }
    tavrin::Tensor<float> queries = query_former_runner_->compute(n_threads, embeds);
    if (queries.empty()) {
        LOG_ERROR("%s: the query former failed", kDesc);
        return {};
    }

    const std::vector<int> full = placeholder_ids(ids, tokenizer_->pad_id, n_queries);
    const int64_t n_total = n_text + n_queries;
    tavrin::llm::LLMRunner::Embeds image_embeds;
    // The index n_text is the first placeholder row, so the queries land exactly on the rows that
    // placeholder_ids appended. The tensor is moved, so queries must not be read after this.
    image_embeds.emplace_back(static_cast<int>(n_text), std::move(queries));
    // Ids and mask must agree on n_total. The layer number num_layers + 1 requests the final
    // normed state, which is what the projection reads.
    const tavrin::Tensor<float> hidden =
        llm_runner_->compute(n_threads, tavrin::Tensor<int>({n_total}, full),
                             tavrin::Tensor<float>({n_total, n_total}, attention_mask(n_text, n_queries)), image_embeds,
                             {static_cast<int>(llm_runner_->config.num_layers + 1)}, false, true);
    if (hidden.empty()) {
        LOG_ERROR("%s: the language model failed", kDesc);
        return {};
    }
    // Projects all positions, not just the queries: a 20-token prompt with 256 queries gives a
    // context of 276 rows.
    tavrin::Tensor<float> context = text_projection_runner_->compute(n_threads, hidden);
    if (context.empty()) {
        LOG_ERROR("%s: the text projection failed", kDesc);
        return {};
    }
    TavrinCondition cond;
    cond.c_crossattn = std::move(context);
    // Only the first reference is used. If its tokens fail, the finished context is discarded as
    // well, so a failed edit does not turn into a plain text-to-image condition.
    if (edit) {
        tavrin::Tensor<float> tokens =
            reference_tokens(n_threads, params.ref_images->front(), params.width, params.height);
        if (tokens.empty()) {
            return {};
        }
        cond.extra_c_crossattns.push_back(std::move(tokens));
    }
    LOG_VERBOSE("computing LLaDA-Image condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
    return cond;
}

tavrin::Tensor<float> LLaDAImageEmbedder::reference_tokens(int n_threads, const tavrin::Tensor<float>& image, int width,
                                                           int height) {
    const tavrin::llada_image_te::SigVQParams& sq = sizes_.sigvq;
    // The axes are width, height, channels and batch; the batch must be exactly 1.
    if (image.dim() != 4 || image.shape()[2] != sq.num_channels || image.shape()[3] != 1 || image.shape()[0] < 1 ||
        image.shape()[1] < 1) {
        LOG_ERROR("%s: the reference must be one RGB image [width, height, %lld, 1]", kDesc,
                  (long long)sq.num_channels);
        return {};
    }
    // The target comes from the output size, not from the reference's own, so its aspect ratio is
    // not kept: a 600 x 400 image for a 1024 x 1024 output becomes 512 x 512.
    const auto [w, h] = reference_size(width, height);
    if (w < sq.patch_size || h < sq.patch_size) {
        LOG_ERROR("%s: a %dx%d output halves to %lldx%lld, which holds no %d-pixel patch of the reference", kDesc,
                  width, height, (long long)w, (long long)h, sq.patch_size);
        return {};
    }
    // Counts whole patches per side, so a remainder does not count towards the limit: with
    // 16-pixel patches, 100 pixels are 6 patches. Checking before the resize avoids wasted work.
    if (w / sq.patch_size > tavrin::llada_image_te::SigVQRunner::kMaxPatchSide ||
        h / sq.patch_size > tavrin::llada_image_te::SigVQRunner::kMaxPatchSide) {
        LOG_ERROR("%s: a %dx%d output gives more than %lld reference patches a side", kDesc, width, height,
                  (long long)tavrin::llada_image_te::SigVQRunner::kMaxPatchSide);
        return {};
    }
    // Only width and height change; the channel and batch sizes are carried over.
    tavrin::Tensor<float> resized = tavrin::ops::interpolate(image, {w, h, image.shape()[2], image.shape()[3]},
                                                             tavrin::ops::InterpolateMode::Bilinear, false, false);
    float* v = resized.data();
    // Doubles first and subtracts 1 in the second pass, taking 0 to -1, 0.5 to 0 and 1 to 1. The
    // order matters: subtracting first would send 0 to -2 and 1 to 0. The mapping expects pixels
    // in 0..1.
    tavrin::parallel_for(0, resized.numel(), kRescaleGrain, [v](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            v[i] *= 2.0f;
        }
    });
    tavrin::parallel_for(0, resized.numel(), kRescaleGrain, [v](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            v[i] -= 1.0f;
        }
    });
    tavrin::Tensor<float> tokens = sigvq_runner_->compute(n_threads, resized);
    // The empty tensor is still returned after the message; condition tests for it and gives up
    // the request.
    if (tokens.empty()) {
        LOG_ERROR("%s: the reference's image tokens failed", kDesc);
    }
    return tokens;
}
