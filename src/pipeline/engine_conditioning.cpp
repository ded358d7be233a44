// Prompt conditioning through the engine's conditioning cache, and the per-request inputs of the
// image-conditioning extensions: the IP-Adapter's image-prompt tokens (conditional and
// unconditional, kept for the request) and the generation extensions' per-request state (reset,
// then prepared before the prompt is encoded, so a prompt they rewrite is the one encoded).
#include "core/base/log.h"
#include "extensions/generation_extension.h"
#include "core/tensor/tensor_image.h"
#include "model/audio/audio_encoder.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/audio.h"

// Turns a request's prompt, reference images and audio into the tensors diffusion is conditioned
// on, using the models that runners_ currently holds. The extension calls walk one shared list in
// one order: reset and prepare come first, and the calls that take a step number then pick a
// condition or adjust the diffusion parameters. Pictures become preprocessed pixels, then vision
// features, and for the IP-Adapter also projected tokens kept in ip_adapter_tokens_. The encoding
// methods signal failure by leaving their result empty, so a caller has to test for that before
// using it.
TavrinCondition TavrinGGML::get_learned_condition(const ConditionerParams& params) {
    if (runners_.conditioner() == nullptr) {
        return {};
    }
    // A request with a capture bypasses the cache both ways: a hit would return without running
    // the conditioner, so nothing could be captured.
    if (conditioning_cache_ == nullptr || conditioning_cache_->capacity() == 0 || params.capture != nullptr) {
        return runners_.conditioner()->get_learned_condition(n_threads_, params);
    }
    if (std::optional<TavrinCondition> hit = conditioning_cache_->find(params)) {
        LOG_INFO("conditioning cache hit");
        return std::move(*hit);
    }
    TavrinCondition condition = runners_.conditioner()->get_learned_condition(n_threads_, params);
    // An empty condition is not stored, so the same parameters run the conditioner again next time
    // instead of hitting a failed result.
    if (condition.empty()) {
        return condition;
    }
    conditioning_cache_->store(params, condition);
    LOG_VERBOSE("conditioning cache stored (%zu/%zu)", conditioning_cache_->size(), conditioning_cache_->capacity());
    return condition;
}

void TavrinGGML::reset_generation_extensions() {
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        extension->reset();
    }
}

void TavrinGGML::prepare_generation_extensions(const tavrin_pm_params_t& pm, const tavrin_pulid_params_t& pulid,
                                               ConditionerParams& params, int sample_steps) {
    // All extensions are reset before the first prepare, so none keeps state from an earlier
    // request, even when its own prepare then fails.
    reset_generation_extensions();
    // The context only borrows: it points at the caller's arguments and the engine's conditioner.
    // One context serves the whole loop, so a change one extension makes to params is seen by
    // those after it and by the caller.
    GenerationExtensionPrepareContext ctx;
    ctx.conditioner = runners_.conditioner().get();
    ctx.condition_params = &params;
    ctx.pm_params = &pm;
    ctx.pulid_params = &pulid;
    ctx.n_threads = n_threads_;
    ctx.sample_steps = sample_steps;
    // A failed prepare leaves its extension inert for the request (it has logged why); the
    // generation goes on.
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        extension->prepare(ctx);
    }
}

// The first extension in list order to return a different, non-null condition wins, and later ones
// are not asked. Null and the unchanged pointer both mean "no choice", so the result is null only
// if the caller passed null.
const TavrinCondition* TavrinGGML::select_extension_condition(int step, const TavrinCondition* condition) const {
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        const TavrinCondition* chosen = extension->select_condition(step, condition);
        if (chosen != condition && chosen != nullptr) {
            return chosen;
        }
    }
    return condition;
}

// Unlike the condition choice, this is cumulative: every extension edits the same params, so list
// order matters where two of them touch one field.
void TavrinGGML::apply_extensions_to_diffusion_params(DiffusionParams& params, int step) const {
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        extension->apply_to_diffusion_params(params, step);
    }
}

// Works in stages: preprocess, vision features for both sides, then one adapter projection for
// each side. The tokens are cleared first and set only at the end, so any early return leaves both
// sides empty; strength is set regardless.
void TavrinGGML::compute_ip_adapter_tokens(const tavrin_image_t& image, float strength) {
    ip_adapter_tokens_.cond = {};
    ip_adapter_tokens_.uncond = {};
    ip_adapter_tokens_.strength = strength;
    auto* adapter = dynamic_cast<tavrin::ip_adapter::IPAdapterRunner*>(runners_.ip_adapter().get());
    auto* vision = dynamic_cast<FrozenCLIPVisionEmbedder*>(runners_.clip_vision().get());
    // Without an adapter, a vision encoder or a picture there is nothing to compute, so this
    // returns without logging an error.
    if (adapter == nullptr || vision == nullptr || image.data == nullptr) {
        return;
    }
    const tavrin::Tensor<float> pixels =
        clip_preprocess(image.data, image.width, image.height, image.channel, vision->config().image_size);
    if (pixels.empty()) {
        LOG_ERROR("IP-Adapter: the reference image cannot be used");
        return;
    }
    // Plain adapters take the pooled projection of the last layer, plus adapters the hidden states
    // of the next-to-last layer.
    const bool plus = adapter->is_plus();
    const bool pooled = !plus;
    const int clip_skip = plus ? 2 : -1;
    const tavrin::Tensor<float> features = vision->compute(n_threads_, pixels, pooled, clip_skip);
    if (features.empty()) {
        LOG_ERROR("clip_vision compute failed");
        return;
    }
    // The unconditional side: zeros of the features' shape for plain adapters; for plus adapters
    // the hidden states of an all-zero image, as the adapters were trained and as diffusers runs them.
    tavrin::Tensor<float> uncond_features(features.shape());
    // The plus branch replaces the zero features by a second vision pass with the same pooled and
    // clip_skip values, which keeps both sides comparable.
    if (plus) {
        uncond_features = vision->compute(n_threads_, tavrin::Tensor<float>(pixels.shape()), pooled, clip_skip);
        if (uncond_features.empty()) {
            LOG_ERROR("clip_vision compute failed");
            return;
        }
    }
    tavrin::Tensor<float> cond = adapter->compute(n_threads_, features);
    if (cond.empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return;
    }
    tavrin::Tensor<float> uncond = adapter->compute(n_threads_, uncond_features);
    if (uncond.empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        return;
    }
    // Both sides are committed together, only after both projections succeeded, so a conditional
    // half never stands without its unconditional half.
    ip_adapter_tokens_.cond = std::move(cond);
    ip_adapter_tokens_.uncond = std::move(uncond);
    // The token count is the second dimension; a shape of {768, 4} would log 4 tokens.
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f", (long long)ip_adapter_tokens_.cond.shape()[1], strength);
}

tavrin::Tensor<float> TavrinGGML::get_clip_vision_output(const tavrin::Tensor<float>& image, bool pooled, int clip_skip,
                                                         bool zero) {
    auto* vision = dynamic_cast<FrozenCLIPVisionEmbedder*>(runners_.clip_vision().get());
    if (vision == nullptr) {
        LOG_ERROR("no CLIP vision encoder is loaded");
        return {};
    }
    const CLIPVisionConfig& config = vision->config();
    // The zero request never looks at the image, so an empty one is fine here, but the encoder
    // must still be loaded because its config gives the sizes.
    if (zero) {
        return pooled ? tavrin::Tensor<float>({config.projection_dim})
                      : tavrin::Tensor<float>({config.hidden_size, config.num_positions()});
    }
    // Through bytes, as CLIP's image processor reads the picture.
    if (image.dim() < 3 || image.shape()[2] < 1 || image.shape()[2] > 4) {
        LOG_ERROR("clip_vision: cannot read an image of shape %s", tavrin::shape_to_string(image.shape()).c_str());
        return {};
    }
    const int64_t w = image.shape()[0];
    const int64_t h = image.shape()[1];
    const int64_t c = image.shape()[2];
    std::vector<uint8_t> bytes(static_cast<size_t>(w * h * c));
    for (int64_t ch = 0; ch < c; ++ch) {
        for (int64_t i = 0; i < w * h; ++i) {
            // Converts planar floats to interleaved bytes. With w=4, h=2, c=3, pixel i=5 of
            // channel 1 is read from 1*8+5 = 13 and written to 5*3+1 = 16.
            bytes[static_cast<size_t>(i * c + ch)] = tavrin::float_to_image_byte(image.data()[ch * w * h + i]);
        }
    }
    const tavrin::Tensor<float> pixels = clip_preprocess(bytes.data(), w, h, c, config.image_size);
    if (pixels.empty()) {
        return {};
    }
    tavrin::Tensor<float> out = vision->compute(n_threads_, pixels, pooled, clip_skip);
    if (out.empty()) {
        LOG_ERROR("clip_vision compute failed");
        return {};
    }
    // One image: the batch dimension goes.
    tavrin::Shape shape = out.shape();
    // Strips trailing dimensions of size 1 but stops at rank 1 (pooled) or 2 (not pooled), so a
    // real dimension of 1 below that rank survives. Not pooled, {1024, 257, 1} becomes {1024,
    // 257}; the element count is unchanged, so the reshape is valid.
    while (shape.size() > (pooled ? 1u : 2u) && shape.back() == 1) {
        shape.pop_back();
    }
    out.reshape(shape);
    return out;
}

tavrin::Tensor<float> TavrinGGML::get_audio_embedding(const tavrin_audio_t& audio) {
    auto* encoder = dynamic_cast<AudioFeatureEncoder*>(runners_.audio_encoder().get());
    if (encoder == nullptr) {
        LOG_ERROR("audio encoder model is not loaded");
        return {};
    }
    if (audio.data == nullptr || audio.sample_count == 0 || audio.channels == 0 || audio.sample_rate == 0) {
        LOG_ERROR("invalid driving audio");
        return {};
    }
    // The clip's length at 16 kHz (as the resampler rounds it, up) against what the encoder takes,
    // before the downmix and the resampling allocate for it.
    const unsigned __int128 at_16k =
        (static_cast<unsigned __int128>(audio.sample_count) * 16000 + audio.sample_rate - 1) / audio.sample_rate;
    const int64_t cap = encoder->max_samples_16k();
    // The 128-bit product cannot overflow for a 64-bit sample count, and adding sample_rate - 1
    // rounds the division up. At 44100 Hz, 441000 samples give exactly 160000, and one sample more
    // gives 160001.
    if (at_16k > static_cast<unsigned __int128>(cap)) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
               "driving audio of %.1f s is longer than the %lld s the audio encoder takes",
               static_cast<double>(audio.sample_count) / audio.sample_rate, static_cast<long long>(cap / 16000));
        return {};
    }
    const std::vector<float> mono = tavrin::audio::downmix_to_mono(audio.data, audio.sample_count, audio.channels);
    if (mono.empty()) {
        LOG_ERROR("audio mono downmix failed");
        return {};
    }
    // Channels are mixed down first, so the resampler handles a single channel whatever the input
    // layout.
    const std::vector<float> resampled =
        tavrin::audio::resample_audio(mono.data(), mono.size(), audio.sample_rate, 16000);
    if (resampled.empty()) {
        LOG_ERROR("audio resample to 16 kHz failed");
        return {};
    }
    // The encoder's result is passed on as it is, so an empty tensor from here reaches the caller
    // without a log line.
    return encoder->compute(n_threads_, resampled);
}
