/*
 * Fuses the identity from a request's ID images into its prompt condition. init picks the version
 * from the weights and builds the runner. prepare repeats the class word in the token list,
 * encodes that list, lets the runner fuse the images at the masked positions and rewrites the
 * prompt without its trigger word. The result lives in id_condition_ and start_merge_step_, which
 * select_condition reads on each evaluation; prepare clears both first and fills them only once
 * everything has succeeded, so a failed request samples with the given condition.
 */
#include "extensions/photomaker_extension.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "conditioning/clip_conditioner.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/tensor/tensor_file.h"
#include "core/tensor/tensor_shape_ops.h"
#include "ggml.h"
#include "model/te/clip_vision.h"

namespace {

constexpr const char* kTurnOff = "Turn off PhotoMaker for this request";
constexpr const char* kWeightPrefix = "pmid";
constexpr const char* kVersion2Anchor = "pmid.qformer_perceiver.";
constexpr const char* kLoraPrefix = "lora.model";
constexpr const char* kUnetPrefix = "pmid.unet.";
// The CLIP text models' window.
constexpr uint64_t kWindow = 77;
// Clean-list indices ride through the framing as ids above every vocabulary.
constexpr int kIndexBase = 1 << 28;

// Only logs. The request is really turned off by the caller's empty or false result, which makes
// prepare stop while id_condition_ is still empty.
void turn_off() {
    LOG_WARN("%s", kTurnOff);
}

std::string shape_text(const tavrin::Tensor<float>& t) {
    std::string s = "[";
    for (size_t d = 0; d < t.shape().size(); ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(t.shape()[d]);
    }
    return s + "]";
}

// The prompt embedding width of the conditioner's text models (both towers for SDXL).
int64_t cross_attention_width(const FrozenCLIPEmbedderWithCustomWords& c) {
    int64_t width = 0;
    // Either model may be absent and then adds nothing; prepare compares the sum with the runner's
    // fusion_dim.
    for (const auto* model : {c.text_model.get(), c.text_model2.get()}) {
        if (model != nullptr) {
            width += model->model.config.hidden_size;
        }
    }
    return width;
}

}  // namespace

namespace photomaker {

bool trigger_id(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& word, int& id) {
    std::vector<int> ids;
    if (!conditioner.convert_token_to_id(word, ids)) {
        return false;
    }
    // expand_class_tokens and remove_trigger_word look for the trigger by comparing single ids, so
    // a word that splits into several tokens could not be found.
    if (ids.size() != 1) {
        LOG_ERROR("PhotoMaker trigger word must encode to one token");
        return false;
    }
    id = ids[0];
    return true;
}

// Drops the trigger from the token list and repeats the token before it until there are
// class_tokens copies, giving the runner one position per identity token. With class_tokens 3, the
// tokens "a man img" with trigger "img" become "a man man man" and class_index is 1.
bool expand_class_tokens(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt, int trigger,
                         int class_tokens, ClassTokenPrompt& out) {
    out = ClassTokenPrompt();
    auto [ids, weights] = conditioner.tokenize(prompt, 0, 0, true);
    if (ids.empty() || weights.size() != ids.size()) {
        return false;
    }
    const Tokenizer& tok = *conditioner.tokenizer;
    // The begin and end ids are cut off when present, because the list is framed anew below and
    // would otherwise carry them twice.
    size_t begin = ids.front() == tok.bos_id ? 1 : 0;
    size_t end = ids.size() > begin && ids.back() == tok.eos_id ? ids.size() - 1 : ids.size();
    std::vector<int> clean;
    std::vector<float> clean_weights;
    for (size_t i = begin; i < end; ++i) {
        if (ids[i] != trigger) {
            clean.push_back(ids[i]);
            clean_weights.push_back(weights[i]);
        } else if (!clean.empty()) {
            // If the trigger occurs more than once, the last occurrence sets class_index and only
            // its copies are masked. A trigger with no token before it is dropped and sets
            // nothing.
            out.class_index = (int)clean.size() - 1;
            const int word = clean.back();
            const float weight = clean_weights.back();
            // Counts from 1 because the class token already in the list is the first copy. The
            // copies take its weight too.
            for (int k = 1; k < class_tokens; ++k) {
                clean.push_back(word);
                clean_weights.push_back(weight);
            }
        }
    }
    // Frame the clean list into whole windows; its indices travel alongside so that the mask lands on
    // the class tokens wherever the framing put them (begin tokens, further windows).
    std::vector<int> index(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        index[i] = kIndexBase + (int)i;
    }
    // A separate copy, since the first pad_tokens call may change clean_weights. Both calls then
    // start from equal weights and equal lengths and take the same arguments, which keeps position
    // j of the two lists in step.
    std::vector<float> index_weights(clean_weights);
    tok.pad_tokens(clean, &clean_weights, nullptr, kWindow, kWindow, true);
    tok.pad_tokens(index, &index_weights, nullptr, kWindow, kWindow, true);
    out.mask.assign(clean.size(), false);
    if (out.class_index >= 0) {
        for (size_t j = 0; j < index.size() && j < out.mask.size(); ++j) {
            const int i = index[j] - kIndexBase;
            // Entries below kIndexBase were added by the framing and stay false. With class_index
            // 1 and class_tokens 3, the entries kIndexBase + 1 to kIndexBase + 3 are marked;
            // behind a single begin token these are positions 2 to 4.
            out.mask[j] = index[j] >= kIndexBase && i >= out.class_index && i < out.class_index + class_tokens;
        }
    }
    out.ids = std::move(clean);
    out.weights = std::move(clean_weights);
    return true;
}

// Removes the word as a token, not as text: the prompt is tokenized, the id erased and the rest
// decoded, so the result is the decoder's rendering of the prompt.
bool remove_trigger_word(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt,
                         const std::string& word, std::string& out) {
    int trigger = 0;
    if (!trigger_id(conditioner, word, trigger)) {
        return false;
    }
    auto [ids, weights] = conditioner.tokenize(prompt, 0, 0, true);
    (void)weights;
    if (ids.empty()) {
        return false;
    }
    // Only the first occurrence is erased.
    auto it = std::find(ids.begin(), ids.end(), trigger);
    if (it == ids.end()) {
        LOG_ERROR("PhotoMaker trigger word was not found in tokenized prompt");
        return false;
    }
    ids.erase(it);
    std::string error;
    // The decoder can fail by returning false or by throwing. Both become a logged false, so no
    // exception leaves prepare from here.
    try {
        if (!conditioner.tokenizer->decode(ids, out, &error)) {
            LOG_ERROR("PhotoMaker cannot decode the prompt without its trigger word: %s", error.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("PhotoMaker cannot decode the prompt without its trigger word: %s", e.what());
        return false;
    }
    return true;
}

int merge_step(float style_strength, int sample_steps) {
    // std::clamp would hand a NaN through, and converting that to int is undefined, so NaN gets a
    // strength of 20 instead. The product is cut, not rounded: strength 20 with 28 steps gives 5.6
    // and so step 5. Negative step counts count as 0.
    const float strength = std::isnan(style_strength) ? 20.0f : std::clamp(style_strength, 0.0f, 100.0f);
    return (int)(strength / 100.0f * (float)std::max(sample_steps, 0));
}

}  // namespace photomaker

PhotoMakerExtension::PhotoMakerExtension(const tavrin::photomaker_id_encoder::IDEncoderConfig& config)
    : config_(config) {}

bool PhotoMakerExtension::init(const GenerationExtensionInitContext& ctx) {
    const char* path = ctx.model_config != nullptr ? ctx.model_config->photo_maker_path : nullptr;
    photo_maker_path_ = path != nullptr ? path : "";
    if (photo_maker_path_.empty() || !ctx.photomaker_weights_loaded || ctx.tensor_storage_map == nullptr) {
        // Without a configured and indexed file the extension stays out of the way. This must be
        // true, as false would fail the whole engine build.
        return true;
    }
    // An empty std::function throws when called, so it is tested before the call.
    if (!ctx.ensure_backends || !ctx.ensure_backends(TavrinBackendModule::photomaker)) {
        return false;
    }
    ggml_backend* backend =
        ctx.get_runtime_backend ? ctx.get_runtime_backend(TavrinBackendModule::photomaker) : nullptr;
    if (backend == nullptr) {
        return false;
    }
    // The version is the weights': version 2 has the perceiver.
    version_ = PhotoMakerIDEncoder::kVersion1;
    for (const auto& [name, ts] : *ctx.tensor_storage_map) {
        (void)ts;
        if (tavrin::starts_with(name, kVersion2Anchor)) {
            version_ = PhotoMakerIDEncoder::kVersion2;
            break;
        }
    }
    auto runner = std::make_shared<PhotoMakerIDEncoder>(backend, *ctx.tensor_storage_map, kWeightPrefix, version_,
                                                        ctx.model_manager, config_);
    // The runner stays in a local variable until it has proved valid, so a failed init sets
    // neither runner_ nor enabled_.
    if (!runner->valid()) {
        LOG_ERROR("cannot use the PhotoMaker file '%s': %s", photo_maker_path_.c_str(), runner->error().c_str());
        return false;
    }
    // model_config needs no null test here: a null one leaves the path empty, and init has then
    // already returned.
    runner->set_scale_overrides(ctx.model_config->linear_scale, ctx.model_config->attn_scale);
    if (version_ == PhotoMakerIDEncoder::kVersion2) {
        LOG_INFO("using PhotoMaker Version 2");
    }
    runner_ = std::move(runner);
    enabled_ = true;
    return true;
}

void PhotoMakerExtension::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (enabled_ && runner_ != nullptr) {
        runner_->get_param_tensors(tensors, kWeightPrefix);
    }
}

void PhotoMakerExtension::add_loras(std::vector<ModelManager::LoraSpec>& loras) {
    if (!enabled_ || photo_maker_path_.empty()) {
        return;
    }
    ModelManager::LoraSpec spec;
    // The PhotoMaker file serves twice, as the ID encoder's weights and as a LoRA at full strength
    // whose tensors are picked by kLoraPrefix.
    spec.path = photo_maker_path_;
    spec.multiplier = 1.0f;
    spec.is_high_noise = false;
    spec.tensor_prefix = kLoraPrefix;
    spec.required = true;
    loras.push_back(std::move(spec));
}

void PhotoMakerExtension::add_ignored_tensor_prefixes(std::set<std::string>& prefixes) {
    if (enabled_) {
        prefixes.insert(kUnetPrefix);
    }
}

void PhotoMakerExtension::free_compute_buffer() {
    if (runner_ != nullptr) {
        runner_->runner_end();
    }
}

void PhotoMakerExtension::reset() {
    id_condition_ = TavrinCondition();
    // merge_step never returns a negative number, so -1 can stand for "no identity prepared".
    start_merge_step_ = -1;
}

// The sampler numbers the extra evaluations within a step (Heun, DPM++ 2S, ...) -(i + 1): every
// evaluation of a step past the merge step gets the identity.
const TavrinCondition* PhotoMakerExtension::select_condition(int step, const TavrinCondition* condition) {
    // The -1 test is needed because -1 is below every absolute step. The comparison is strict:
    // with a merge step of 5, step 5 still gets the given condition, while 6 and -6 get the
    // identity.
    if (!id_condition_.empty() && start_merge_step_ != -1 && start_merge_step_ < std::abs(step)) {
        return &id_condition_;
    }
    return condition;
}

// One unusable image gives up the whole set. Skipping it would leave fewer images than the class
// tokens and ID embeds are counted for, both of which go by id_images_count. An empty tensor tells
// prepare to stop.
tavrin::Tensor<float> PhotoMakerExtension::id_pixels(const tavrin_pm_params_t& pm) const {
    tavrin::Tensor<float> pixels;
    for (int i = 0; i < pm.id_images_count; ++i) {
        const tavrin_image_t& image = pm.id_images[i];
        if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel < 1 || image.channel > 4) {
            LOG_WARN(
                "PhotoMaker ID image %d (%ux%u, %u channels) cannot be used: it needs 1 to 4 channels (grey, "
                "grey and alpha, RGB, RGBA)",
                i, image.width, image.height, image.channel);
            turn_off();
            return {};
        }
        // Grey is repeated, alpha dropped: [224, 224, 3, 1].
        tavrin::Tensor<float> one =
            clip_preprocess(image.data, image.width, image.height, image.channel, config_.vision.image_size);
        if (one.empty()) {
            LOG_WARN("PhotoMaker ID image %d (%ux%u) cannot be prepared for CLIP", i, image.width, image.height);
            turn_off();
            return {};
        }
        // Images are joined along dimension 3, so three of them give [224, 224, 3, 3].
        pixels = pixels.empty() ? std::move(one) : tavrin::ops::concat(pixels, one, 3);
    }
    return pixels;
}

tavrin::Tensor<float> PhotoMakerExtension::id_embeds(const tavrin_pm_params_t& pm, int64_t images) const {
    tavrin::Tensor<float> embeds;
    const std::string path = pm.id_embed_path != nullptr ? pm.id_embed_path : "";
    // A missing path, a file that cannot be read and an empty tensor all end in the same warning.
    // The path is tested first, so no load is tried without one.
    if (path.empty() || !tavrin::load_tensor_from_file(path, embeds) || embeds.empty()) {
        LOG_WARN("Provided PhotoMaker images, but NO valid ID embeds file for PM v2");
        turn_off();
        return {};
    }
    const int64_t width = runner_->config().id_embedding_dim;
    if (embeds.dim() != 2 || embeds.shape()[0] != width) {
        LOG_WARN("PhotoMaker ID embeds must be [%lld, N]; '%s' holds %s", (long long)width, path.c_str(),
                 shape_text(embeds).c_str());
        turn_off();
        return {};
    }
    // Dimension 1 counts the embeddings, and there must be one for each ID image.
    if (embeds.shape()[1] != images) {
        LOG_WARN("PhotoMaker image count (%d) does NOT match ID embeds (%d). You should run face_detect again.",
                 (int)images, (int)embeds.shape()[1]);
        turn_off();
        return {};
    }
    // A single NaN or infinity could spread through the runner into the prompt embedding, so the
    // values are checked before use.
    for (float v : embeds.values()) {
        if (!std::isfinite(v)) {
            LOG_WARN("PhotoMaker ID embeds in '%s' hold values that are not finite", path.c_str());
            turn_off();
            return {};
        }
    }
    return embeds;
}

bool PhotoMakerExtension::prepare(const GenerationExtensionPrepareContext& ctx) {
    // Comes before every check, so that the identity of an earlier request cannot survive when
    // this one returns early.
    reset();
    if (!enabled_ || runner_ == nullptr || ctx.condition_params == nullptr) {
        return false;
    }
    const tavrin_pm_params_t* pm = ctx.pm_params;
    if (pm == nullptr || pm->id_images_count <= 0 || pm->id_images == nullptr) {
        LOG_WARN("Provided PhotoMaker model file, but NO input ID images");
        turn_off();
        return false;
    }
    FrozenCLIPEmbedderWithCustomWords* conditioner =
        ctx.conditioner != nullptr ? ctx.conditioner->custom_words_encoder() : nullptr;
    if (conditioner == nullptr || conditioner->tokenizer == nullptr || !conditioner->ready()) {
        LOG_WARN("PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner");
        turn_off();
        return false;
    }
    const int64_t fusion = runner_->config().fusion_dim;
    const int64_t width = cross_attention_width(*conditioner);
    // The fused embedding takes the place of the prompt embedding, so the two must have the same
    // width.
    if (width != fusion) {
        LOG_WARN("PhotoMaker needs a prompt embedding %lld wide (SDXL text encoders); this conditioner's is %lld",
                 (long long)fusion, (long long)width);
        turn_off();
        return false;
    }
    const int64_t n = pm->id_images_count;
    // Version 2 uses num_tokens class tokens per image, version 1 just one. With num_tokens 2 and
    // three images, version 2 needs 6 and version 1 needs 3.
    const int class_tokens = (int)(version_ == PhotoMakerIDEncoder::kVersion2 ? runner_->config().num_tokens * n : n);
    tavrin::Tensor<float> pixels = id_pixels(*pm);
    if (pixels.empty()) {
        return false;
    }
    const int64_t t0 = ggml_time_ms();

    // The identity condition: the prompt with its class word repeated, encoded.
    ConditionerParams& cp = *ctx.condition_params;
    TavrinCondition condition;
    photomaker::ClassTokenPrompt prompt;
    int trigger = 0;
    // The trigger id has to be known before the prompt can be expanded. If either step fails,
    // condition stays empty and the next check reports it.
    if (photomaker::trigger_id(*conditioner, trigger_word_, trigger) &&
        photomaker::expand_class_tokens(*conditioner, cp.text, trigger, class_tokens, prompt)) {
        condition = conditioner->get_learned_condition_common(ctx.n_threads, prompt.ids, prompt.weights, cp.clip_skip,
                                                              cp.width, cp.height, cp.zero_out_masked);
    }
    if (condition.empty()) {
        LOG_ERROR("failed to encode PhotoMaker prompt");
        return false;
    }
    // No marked position means that the trigger was missing or had no word before it, which leaves
    // the runner nowhere to put the identity.
    if (std::find(prompt.mask.begin(), prompt.mask.end(), true) == prompt.mask.end()) {
        LOG_WARN("PhotoMaker trigger word '%s' was not found in prompt", trigger_word_.c_str());
        turn_off();
        return false;
    }
    tavrin::Tensor<float> embeds;
    // Version 1 has no ID embeds and passes the empty tensor on to the runner.
    if (version_ == PhotoMakerIDEncoder::kVersion2) {
        embeds = id_embeds(*pm, n);
        if (embeds.empty()) {
            return false;
        }
    }
    tavrin::Tensor<float> out = runner_->compute(ctx.n_threads, pixels, condition.c_crossattn, embeds, prompt.mask);
    if (out.empty()) {
        LOG_ERROR("Photomaker ID Stacking failed");
        turn_off();
        return false;
    }
    // The output takes back the shape of the encoded prompt before replacing it. The other parts
    // of the condition stay as the encoder made them.
    out.reshape(condition.c_crossattn.shape());
    condition.c_crossattn = std::move(out);
    const int64_t t1 = ggml_time_ms();

    std::string rewritten;
    // This last step that can fail runs before anything is stored, so on failure cp.text is
    // unchanged and no identity is selected.
    if (!photomaker::remove_trigger_word(*conditioner, cp.text, trigger_word_, rewritten)) {
        return false;
    }
    id_condition_ = std::move(condition);
    start_merge_step_ = photomaker::merge_step(pm->style_strength, ctx.sample_steps);
    // The engine encodes this text next, and that plain condition serves the steps up to and
    // including the merge step.
    cp.text = rewritten;
    LOG_INFO("Photomaker ID Stacking, taking %lld ms", (long long)(t1 - t0));
    LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step_);
    return true;
}

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    return std::make_shared<PhotoMakerExtension>();
}
