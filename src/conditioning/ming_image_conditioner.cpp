/*
 * Turns a prompt into two conditioning tensors with a single encoder run. The prompt is tokenised
 * inside the chat template, the ids go through the encoder, and its output columns are cut into a
 * leading query block and a trailing block with one column per id. Construction from files builds
 * the encoder first, since the tokenizer is sized from the encoder's vocabulary. The parameter and
 * type-override methods only forward to the encoder.
 */
#include "conditioning/ming_image_conditioner.h"

#include <stdexcept>

#include "core/base/log.h"

namespace {

std::shared_ptr<tavrin::ming_image_te::MingImageTextRunner> make_encoder(
    ggml_backend_t backend, const TensorStorageMap& map, std::shared_ptr<DeviceResidencyManager> manager,
    const TokenizerConfig& tokenizer_config) {
    // Tested before the runner is made, so a missing tokenizer file ends construction without
    // setting up an encoder.
    if (!tokenizer_config.has(TokenizerConfig::Slot::main)) {
        throw std::runtime_error("Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
    return std::make_shared<tavrin::ming_image_te::MingImageTextRunner>(backend, map, MingImageEmbedder::kPrefix,
                                                                        std::move(manager));
}

}  // namespace

MingImageEmbedder::MingImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     std::shared_ptr<DeviceResidencyManager> manager,
                                     const TokenizerConfig& tokenizer_config)
    : encoder_(make_encoder(backend, tensor_storage_map, std::move(manager), tokenizer_config)) {
    tokenizer_ = tokenizer_config.create(TokenizerConfig::Slot::main, encoder_->config.backbone.vocab_size, kPadId,
                                         false, false, false);
}

MingImageEmbedder::MingImageEmbedder(std::shared_ptr<Tokenizer> tokenizer,
                                     std::shared_ptr<tavrin::ming_image_te::MingImageTextRunner> encoder)
    : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)) {
    // The arguments have been moved from by now, so the members are what can be tested. Later
    // methods dereference both without a null check.
    if (tokenizer_ == nullptr || encoder_ == nullptr) {
        throw std::runtime_error("Ming-Image conditioner needs a tokenizer and a text encoder");
    }
}

bool MingImageEmbedder::tokenize(const std::string& prompt, std::vector<int>& ids) {
    const std::string text = std::string(MING_TEMPLATE_PREFIX) + prompt + MING_TEMPLATE_SUFFIX;
    std::string error;
    if (!tokenizer_->encode(text, ids, nullptr, &error)) {
        LOG_ERROR("Ming-Image prompt cannot be tokenised: %s", error.empty() ? "(no reason given)" : error.c_str());
        ids.clear();
        return false;
    }
    // The count includes the template's own ids, so the prompt itself gets less than kMaxIds.
    // Exactly 32510 ids still pass: with the 258 of the query frame they fill all 32768 positions.
    if ((int64_t)ids.size() > kMaxIds) {
        LOG_ERROR("Ming-Image prompt exceeds the text encoder context length");
        ids.clear();
        return false;
    }
    return true;
}

TavrinCondition MingImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (params.ref_images != nullptr && !params.ref_images->empty()) {
        LOG_ERROR("Ming-Image currently supports text-to-image only");
        return {};
    }
    std::vector<int> ids;
    if (!tokenize(params.text, ids)) {
        return {};
    }
    const tavrin::Tensor<float> out = encoder_->compute(n_threads, ids);
    const auto& cfg = encoder_->config;
    const int64_t q = cfg.queries, dd = cfg.diffusion_dim, cd = cfg.caption_dim, n = (int64_t)ids.size();
    // The slicing below addresses v by column offsets, so width and column count must match the
    // config: q query columns, then one column for each templated id.
    if (out.empty() || out.dim() < 2 || out.shape()[0] != dd || out.shape()[1] != q + n) {
        return {};
    }
    const std::vector<float>& v = out.values();
    std::vector<float> query((size_t)(cd * q));
    for (int64_t col = 0; col < q; ++col) {
        // Column col starts at col * dd, but only its first cd values are kept. With dd = 4, cd =
        // 3 and col = 1, v[4..6] lands in query[3..5].
        std::copy(v.begin() + col * dd, v.begin() + col * dd + cd, query.begin() + col * cd);
    }
    TavrinCondition cond;
    cond.c_crossattn = tavrin::Tensor<float>({cd, q}, std::move(query));
    // The direct block starts after the q query columns and keeps the full width dd, so it holds n
    // * dd values.
    cond.extra_c_crossattns.push_back(
        tavrin::Tensor<float>({dd, n}, std::vector<float>(v.begin() + q * dd, v.begin() + (q + n) * dd)));
    return cond;
}

void MingImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    encoder_->get_param_tensors(tensors);
}

void MingImageEmbedder::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    // Registers the same tensors as get_param_tensors: there is no separate CLIP model here to
    // leave out.
    encoder_->get_param_tensors(tensors);
}

void MingImageEmbedder::get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {
    encoder_->model().collect_param_consumer_ops(overrides);
}
