// The last stage of the video pipeline: a sampled video latent becomes frames (decoded with the
// video flag, which lets the autoencoder tile along time), and a decoded audio tensor becomes an
// interleaved track.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/video.h"
#include "pipeline/video_audio_latent.h"

namespace tavrin::pipeline {

// True for the two families whose latent can carry audio planes behind the video channels on axis
// 3. A family listed here also needs its own case in unpack_audio_latent, or its audio comes back
// empty.
bool packs_audio(const TavrinGGML* engine) {
    const VideoConditioning kind = version_traits(engine->version()).video.conditioning;
    return kind == VideoConditioning::ltxav || kind == VideoConditioning::minimax_h3;
}

// The conditioning kind picks the unpacker, and both are told the latent channel count. Other
// families get an empty tensor and no log line, so a caller has to test for empty.
tavrin::Tensor<float> unpack_audio_latent(const TavrinGGML* engine, const tavrin::Tensor<float>& latent,
                                          int audio_frames) {
    const int64_t channels = engine->get_latent_channel();
    switch (version_traits(engine->version()).video.conditioning) {
        case VideoConditioning::ltxav:
            return unpack_ltx_audio_latent(latent, audio_frames, channels);
        case VideoConditioning::minimax_h3:
            return unpack_minimax_audio_latent(latent, audio_frames, channels);
        default:
            return {};
    }
}

// The caller owns the returned array. Null means failure, and since the count is zeroed first, a
// failed call leaves it at 0.
tavrin_image_t* decode_video_outputs(TavrinGGML* engine, const GenerationRequest& request,
                                     const tavrin::Tensor<float>& latent, int* frame_count) {
    if (frame_count != nullptr) {
        *frame_count = 0;
    }
    if (latent.empty()) {
        LOG_ERROR("no latent video to decode");
        return nullptr;
    }
    // Only TAVRIN_CANCEL_ALL stops here; another flag value still lets the finished latent be
    // decoded.
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling video decode");
        return nullptr;
    }
    // Axes beyond the tensor's rank read as 1, so the four-field log lines work for lower ranks
    // too.
    auto dims = [](const tavrin::Tensor<float>& t, size_t i) { return t.dim() > (int64_t)i ? (int)t.shape()[i] : 1; };
    // The audio-video families' packed audio planes are not the autoencoder's.
    const int64_t channels = engine->get_latent_channel();
    // The rank test must come before shape()[3] is read. With 16 latent channels and 20 planes,
    // planes 0 to 15 are kept; with exactly 16 the latent passes unchanged.
    const tavrin::Tensor<float> video_latent = packs_audio(engine) && latent.dim() >= 4 && latent.shape()[3] > channels
                                                   ? latent.slice(3, 0, channels)
                                                   : latent;
    LOG_VERBOSE("decode_video_outputs latent %dx%dx%dx%d", dims(video_latent, 0), dims(video_latent, 1),
                dims(video_latent, 2), dims(video_latent, 3));
    const int64_t start = tavrin::now_ms();
    tavrin::Tensor<float> video = engine->decode_first_stage(video_latent, true);
    LOG_INFO("decode_first_stage completed, taking %.2fs", tavrin::seconds_since(start));
    if (video.empty()) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    if (video.dim() == 4) {  // one frame decoded as an image
        const tavrin::Shape s = video.shape();
        // The frame loop counts along axis 2, so a time axis of length 1 goes in there:
        // 832x480x3x1 becomes 832x480x1x3x1.
        video.reshape({s[0], s[1], 1, s[2], s[3]});
    }
    if (video.dim() != 5) {
        LOG_ERROR("decode_first_stage failed for video");
        return nullptr;
    }
    LOG_VERBOSE("decode_video_outputs decoded %dx%dx%dx%d", dims(video, 0), dims(video, 1), dims(video, 2),
                dims(video, 3));
    int64_t frames = video.shape()[2];
    // Trims surplus frames, for example 33 decoded for 30 requested. A request of 0 or less keeps
    // them all, and a shorter decode is returned as it is, so callers must use the reported count.
    if (request.frames > 0 && request.frames < frames) {
        video = video.slice(2, 0, request.frames);
        frames = request.frames;
    }
    auto* images = static_cast<tavrin_image_t*>(std::calloc(static_cast<size_t>(frames), sizeof(tavrin_image_t)));
    if (images == nullptr) {
        LOG_ERROR("out of memory for %lld video frames", (long long)frames);
        return nullptr;
    }
    for (int64_t i = 0; i < frames; ++i) {
        images[i] = tensor_to_tavrin_image(video, static_cast<int>(i));
        if (images[i].data == nullptr) {
            // Passes i, the number of images already filled, since frame i itself has no pixels.
            free_tavrin_images(images, static_cast<int>(i));
            LOG_ERROR("out of memory for video frame %lld", (long long)i);
            return nullptr;
        }
    }
    if (frame_count != nullptr) {
        *frame_count = static_cast<int>(frames);
    }
    return images;
}

// Struct and sample buffer are two separate malloc blocks, both owned by the caller.
tavrin_audio_t* make_tavrin_audio(const TavrinGGML* engine, const tavrin::Tensor<float>& decoded) {
    if (engine == nullptr || decoded.empty()) {
        return nullptr;
    }
    const int64_t samples = decoded.shape()[0];
    const int64_t channels = decoded.dim() >= 2 ? decoded.shape()[1] : 1;
    // Keeps the copy loop inside the tensor. A one-axis tensor counts as mono.
    if (samples < 1 || channels < 1 || samples * channels > decoded.numel()) {
        return nullptr;
    }
    auto* audio = static_cast<tavrin_audio_t*>(std::malloc(sizeof(tavrin_audio_t)));
    if (audio == nullptr) {
        return nullptr;
    }
    const auto& audio_vae = engine->runners().audio_vae();
    // A negative rate is clamped before the unsigned cast, which would turn -1 into 4294967295.
    // Without an audio autoencoder the rate is 0.
    audio->sample_rate = audio_vae != nullptr ? static_cast<uint32_t>(std::max(audio_vae->get_sample_rate(), 0)) : 0;
    audio->channels = static_cast<uint32_t>(channels);
    audio->sample_count = static_cast<uint64_t>(samples);
    audio->data = static_cast<float*>(std::malloc(static_cast<size_t>(samples * channels) * sizeof(float)));
    if (audio->data == nullptr) {
        std::free(audio);
        return nullptr;
    }
    const float* src = decoded.data();
    for (int64_t s = 0; s < samples; ++s) {
        for (int64_t c = 0; c < channels; ++c) {
            // The source holds one whole channel after another. With 4 samples and 2 channels,
            // sample 1 of channel 1 moves from src[5] to data[3].
            audio->data[s * channels + c] = src[c * samples + s];
        }
    }
    return audio;
}

}  // namespace tavrin::pipeline
