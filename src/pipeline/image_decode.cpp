// The last stage of the image pipeline: latents become tavrin_image_t results, one decode at a
// time, with the optional black-point stretch ("finish_black").
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/base/util.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"

namespace tavrin::pipeline {

namespace {

// The request's finish_black (last valid occurrence); negative when unset or invalid.
float parse_finish_black(const char* extra_sample_args) {
    // Every occurrence of the key is visited, so a later valid one replaces an earlier one, while
    // an unparsable or non-finite one is skipped and leaves the earlier value standing. A negative
    // number parses as valid and therefore switches the stretch off again, since decode_latents
    // tests for >= 0.
    float value = -1.0f;
    for (const auto& [key, text] : parse_key_value_args(extra_sample_args, "finish arg")) {
        if (key != "finish_black") {
            continue;
        }
        float v = 0.0f;
        if (!parse_strict_float(text, v) || !std::isfinite(v)) {
            LOG_WARN("ignoring invalid finish arg 'finish_black=%s'", text.c_str());
            continue;
        }
        value = v;
    }
    return value;
}

}  // namespace

// Works in place on a planar image: red, green and blue each fill one run of n values. A histogram
// of luma gives the level below which the darkest hundredth of the pixels lies, and one linear map
// then moves that level towards finish_black while keeping 1 at 1. Images without exactly three
// channels, or without pixels, are left unchanged.
void apply_finish_black(tavrin::Tensor<float>& image, float finish_black) {
    if (image.dim() < 3 || image.shape()[2] != 3) {
        return;
    }
    const int64_t n = image.shape()[0] * image.shape()[1];
    if (n == 0) {
        return;
    }
    float* r = image.data();
    float* g = r + n;
    float* b = g + n;
    std::vector<int64_t> bins(1024, 0);
    for (int64_t i = 0; i < n; ++i) {
        const float y = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
        const float scaled = y * 1023.0f + 0.5f;
        // The clamp has to come before the cast, because converting an out-of-range float to an
        // integer is undefined. Non-finite luma is counted in bin 0, so the bins still sum to n.
        int64_t bin = std::isfinite(scaled) ? static_cast<int64_t>(std::clamp(scaled, 0.0f, 1023.0f)) : 0;
        bins[static_cast<size_t>(bin)] += 1;
    }
    // Integer division: 10000 pixels need 100 in the running sum, while fewer than 100 pixels need
    // 0, so bin 0 matches at once and h becomes -finish_black, which leaves the image unchanged.
    const int64_t needed = n / 100;
    // This start value stands when bins 0 to 1022 together hold too few pixels; it treats the
    // black point as 1, which is why the loop can stop before bin 1023.
    float h = 1.0f - finish_black;
    int64_t running = 0;
    for (int k = 0; k <= 1022; ++k) {
        running += bins[static_cast<size_t>(k)];
        if (running >= needed) {
            h = static_cast<float>(k) / 1023.0f - finish_black;
            break;
        }
    }
    // A black point at 1 (or above) would divide by zero: such an image is left as it is.
    if (!(h > 0.0f && h < 1.0f)) {
        return;
    }
    // Example: a black point in bin 102 is about 0.0997; with finish_black 0.05, h is 0.0497 and
    // scale about 1.052, so 0.0997 becomes about 0.053, 1 stays 1, and values below h turn
    // negative. One h serves all three channels.
    const float scale = 1.0f / (1.0f - h);
    for (int64_t i = 0; i < 3 * n; ++i) {
        r[i] = (r[i] - h) * scale;
    }
}

// Returns a calloc'ed array that the caller owns, or nullptr after any failure or cancel;
// *image_count_out is written on success only and may be null. The count can exceed
// latents.size(), because a layered or animated latent yields several images.
tavrin_image_t* decode_latents(TavrinGGML* engine, const GenerationRequest& request,
                               const std::vector<tavrin::Tensor<float>>& latents, int* image_count_out,
                               const char* extra_sample_args) {
    if (latents.empty()) {
        LOG_ERROR("no latent images to decode");
        return nullptr;
    }
    // A negative batch_count is raised to 0 before the cast, which would otherwise turn it into a
    // huge limit. Past this check batch_count is at least 1, so the plain cast below is sound.
    if (latents.size() > static_cast<size_t>(std::max(request.batch_count, 0))) {
        LOG_ERROR("expected at most %d latents, got %zu", request.batch_count, latents.size());
        return nullptr;
    }
    if (latents.size() == static_cast<size_t>(request.batch_count)) {
        LOG_INFO("decoding %zu latents", latents.size());
    } else {
        LOG_INFO("decoding %zu/%d latents", latents.size(), request.batch_count);
    }
    const int64_t start = tavrin::now_ms();
    std::vector<tavrin::Tensor<float>> images;
    bool cancelled = false;
    // The result latches: once the flag has been seen, `cancelled` stays true. A break in an inner
    // loop therefore also ends the outer loop through its condition.
    auto cancel_requested = [&]() {
        if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
            LOG_ERROR("cancelling latent decodings");
            cancelled = true;
        }
        return cancelled;
    };
    const int frames = engine->generation_settings().animatediff_video_frames;
    for (size_t i = 0; i < latents.size() && !cancelled; ++i) {
        if (cancel_requested()) {
            break;
        }
        const int64_t latent_start = tavrin::now_ms();
        const tavrin::Tensor<float>& latent = latents[i];
        if (version_traits(engine->version()).image.layered) {
            const int layers = request.qwen_image_layers;
            if (latent.dim() < 5 || latent.shape()[2] < layers + 1) {
                LOG_ERROR("qwen image layered expected at least %d latent layers, got shape dim=%d", layers + 1,
                          static_cast<int>(latent.dim()));
                return nullptr;
            }
            // Each latent gives layers + 1 images; with 3 layers, k runs from 1 to 4 and takes
            // slices 0 to 3 of dimension 2. The squeeze drops that one-long dimension before
            // decoding.
            for (int k = 1; k <= layers + 1; ++k) {
                if (cancel_requested()) {
                    break;
                }
                tavrin::Tensor<float> layer = latent.slice(2, k - 1, k);
                layer.squeeze(2);
                tavrin::Tensor<float> image = engine->decode_first_stage(layer, false);
                if (image.empty()) {
                    LOG_ERROR("decode_first_stage failed for latent %zu layer %d", i + 1, k);
                    return nullptr;
                }
                images.push_back(std::move(image));
            }
        } else if (frames > 1 && latent.dim() > 3 && latent.shape()[3] == frames) {
            for (int k = 1; k <= frames; ++k) {
                if (cancel_requested()) {
                    break;
                }
                tavrin::Tensor<float> image = engine->decode_first_stage(latent.slice(3, k - 1, k), false);
                if (image.empty()) {
                    LOG_ERROR("decode_first_stage failed for AnimateDiff frame %d/%d", k, frames);
                    return nullptr;
                }
                images.push_back(std::move(image));
            }
        } else {
            tavrin::Tensor<float> image = engine->decode_first_stage(latent, false);
            if (image.empty()) {
                LOG_ERROR("decode_first_stage failed for latent %lld", static_cast<long long>(i + 1));
                return nullptr;
            }
            images.push_back(std::move(image));
        }
        LOG_INFO("latent %zu decoded, taking %.2fs", i + 1, tavrin::seconds_since(latent_start));
    }
    LOG_INFO("decode_first_stage completed, taking %.2fs", tavrin::seconds_since(start));
    if (cancelled) {
        // Cancelling everything means no results, wherever the cancel lands.
        LOG_ERROR("generation cancelled during decoding; %zu decoded images dropped", images.size());
        return nullptr;
    }
    // Reached without a decode error when the layered loop has nothing to do, for instance with
    // qwen_image_layers at -1.
    if (images.empty()) {
        LOG_ERROR("no decoded images");
        return nullptr;
    }
    const float finish_black = parse_finish_black(extra_sample_args);
    if (finish_black >= 0.0f) {
        for (tavrin::Tensor<float>& image : images) {
            apply_finish_black(image, finish_black);
        }
    }
    auto* result = static_cast<tavrin_image_t*>(std::calloc(images.size(), sizeof(tavrin_image_t)));
    if (result == nullptr) {
        return nullptr;
    }
    // Declared outside the try block so that the handler knows how many entries were filled: if
    // the third conversion throws, done is 2 and only the first two are handed to
    // free_tavrin_images.
    size_t done = 0;
    try {
        for (; done < images.size(); ++done) {
            result[done] = tensor_to_tavrin_image(images[done], 0);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("cannot convert decoded image %zu: %s", done + 1, e.what());
        free_tavrin_images(result, static_cast<int>(done));
        return nullptr;
    }
    if (image_count_out != nullptr) {
        *image_count_out = static_cast<int>(images.size());
    }
    return result;
}

}  // namespace tavrin::pipeline
