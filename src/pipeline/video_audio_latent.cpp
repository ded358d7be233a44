/*
 * Carries an audio latent behind a video latent in one tensor, and works out the sizes, positions
 * and reference inputs that go with it. Packing appends the audio values as extra channels,
 * rounded up to whole planes; the mask is widened by the same plane count, and unpacking copies
 * the values back out from the first plane after the video channels. The unpacker therefore needs
 * the same video channel count and the audio frame count, because the packed tensor records
 * neither. The other functions are independent calculations with no shared state. Tensor functions
 * signal unusable input with an empty tensor, frame counts with 0.
 */
#include "pipeline/video_audio_latent.h"

#include <algorithm>
#include <cmath>

#include "runtime/rng.h"

namespace tavrin::pipeline {

namespace {

using tavrin::Tensor;

// The video latent's width, height and frame count when it is 4-D or 5-D with batch 1.
bool video_planes(const Tensor<float>& video, int64_t* plane, int64_t* channels) {
    // The first dimension varies fastest, so a plane of width x height x frames values is one
    // channel of the whole clip, contiguous in memory. The copies below rely on that.
    if (video.empty() || (video.dim() != 4 && video.dim() != 5) || (video.dim() == 5 && video.shape()[4] != 1)) {
        return false;
    }
    *plane = video.shape()[0] * video.shape()[1] * video.shape()[2];
    *channels = video.shape()[3];
    // An empty plane is refused because audio_planes divides by it.
    return *plane > 0;
}

bool usable_audio(const Tensor<float>& audio) {
    return (audio.dim() == 3 || audio.dim() == 4) && (audio.dim() == 3 || audio.shape()[3] == 1);
}

// Rounds up to whole planes: 1000 values on planes of 300 take 4, the last one partly filled.
int64_t audio_planes(int64_t values, int64_t plane) {
    return (values + plane - 1) / plane;
}

// The product of `shape` must equal audio_frames * per_frame, since that many values are copied
// into the new tensor without looking at the shape again.
Tensor<float> unpack(const Tensor<float>& packed, int64_t audio_frames, int64_t video_channels, int64_t per_frame,
                     tavrin::Shape shape) {
    int64_t plane = 0;
    int64_t channels = 0;
    if (audio_frames < 1 || video_channels < 0 || !video_planes(packed, &plane, &channels) ||
        channels <= video_channels) {
        return {};
    }
    const int64_t values = audio_frames * per_frame;
    // The planes may hold more than was asked for, because the last one is rarely full; only too
    // few is a failure.
    if ((channels - video_channels) * plane < values) {
        return {};
    }
    Tensor<float> out(std::move(shape));
    std::copy_n(packed.data() + plane * video_channels, values, out.data());
    return out;
}

}  // namespace

// Without audio the video latent comes back unchanged, so an empty result for a non-empty video
// means the shapes did not fit.
Tensor<float> pack_audio_video_latent(const Tensor<float>& video_latent, const Tensor<float>& audio_latent) {
    if (audio_latent.empty()) {
        return video_latent;
    }
    int64_t plane = 0;
    int64_t channels = 0;
    if (!video_planes(video_latent, &plane, &channels) || !usable_audio(audio_latent)) {
        return {};
    }
    const int64_t extra = audio_planes(audio_latent.numel(), plane);
    tavrin::Shape shape = video_latent.shape();
    shape[3] = channels + extra;
    Tensor<float> out(shape);
    std::copy_n(video_latent.data(), video_latent.numel(), out.data());
    // The audio goes in as one flat run right after the last video channel, ignoring plane
    // borders. unpack reads it from this same offset.
    std::copy_n(audio_latent.data(), audio_latent.numel(), out.data() + plane * channels);
    return out;
}

// Gives the mask the channel count of the packed latent. An empty mask or absent audio returns the
// mask as it is; a mask that fits neither layout gives an empty tensor.
Tensor<float> extend_audio_video_mask(const Tensor<float>& mask, const Tensor<float>& video_latent,
                                      const Tensor<float>& audio_latent) {
    if (mask.empty() || audio_latent.empty()) {
        return mask;
    }
    int64_t plane = 0;
    int64_t channels = 0;
    if (!video_planes(video_latent, &plane, &channels) || !usable_audio(audio_latent)) {
        return {};
    }
    const int64_t extra = audio_planes(audio_latent.numel(), plane);
    const tavrin::Shape& v = video_latent.shape();
    const tavrin::Shape& m = mask.shape();
    if (mask.dim() != video_latent.dim() || m[0] != v[0] || m[1] != v[1] || m[2] != v[2] ||
        (mask.dim() == 5 && m[4] != v[4])) {
        return {};
    }
    // A mask that already has the packed channel count passes through, so extending twice does no
    // harm.
    if (m[3] == channels + extra) {
        return mask;
    }
    if (m[3] != 1 && m[3] != channels) {
        return {};
    }
    tavrin::Shape shape = v;
    shape[3] = channels + extra;
    // Starting from ones leaves the audio planes at 1; the loop overwrites only the video
    // channels.
    Tensor<float> out = Tensor<float>::filled(shape, 1.0f);
    for (int64_t c = 0; c < channels; ++c) {
        // A one-channel mask is repeated for each video channel, otherwise channel c is copied to
        // channel c.
        std::copy_n(mask.data() + (m[3] == 1 ? 0 : c) * plane, plane, out.data() + c * plane);
    }
    return out;
}

Tensor<float> unpack_ltx_audio_latent(const Tensor<float>& packed, int64_t audio_frames, int64_t video_channels) {
    return unpack(packed, audio_frames, video_channels, kLTXAudioFrameValues, {16, audio_frames, 8, 1});
}

// Frames are the fastest dimension here, while the LTX layout above puts 16 values before them, so
// the two unpackers are not interchangeable.
Tensor<float> unpack_minimax_audio_latent(const Tensor<float>& packed, int64_t audio_frames, int64_t video_channels) {
    return unpack(packed, audio_frames, video_channels, kMiniMaxAudioFrameValues, {audio_frames, 2, 32, 1});
}

int ltx_audio_latent_frames(int frames, int fps) {
    if (frames < 1 || fps < 1) {
        return 0;
    }
    // As LTX2Pipeline counts it: the clip's duration in double precision times the rate, rounded to
    // the nearest integer with halves to even (Python's round).
    const double d = static_cast<double>(frames) / static_cast<double>(fps) * static_cast<double>(kLTXAudioLatentRate);
    // std::round would take halves away from zero. Here 2.5 stays 2 because 2 is even, and 3.5
    // becomes 4.
    double r = std::floor(d);
    if (d - r > 0.5 || (d - r == 0.5 && std::fmod(r, 2.0) != 0.0)) {
        r += 1.0;
    }
    return static_cast<int>(r);
}

// Cuts or lengthens the latent to audio_frames, keeping the frames from the start. Empty audio
// yields a fresh tensor of the requested size, not a failure.
Tensor<float> resize_ltx_audio_latent(const Tensor<float>& audio_latent, int64_t audio_frames) {
    if (audio_frames < 1) {
        return {};
    }
    Tensor<float> out({16, audio_frames, 8, 1});
    if (audio_latent.empty()) {
        return out;
    }
    if (!usable_audio(audio_latent) || audio_latent.shape()[0] != 16 || audio_latent.shape()[2] != 8) {
        return {};
    }
    const int64_t have = audio_latent.shape()[1];
    const int64_t keep = std::min(have, audio_frames);
    for (int64_t c = 0; c < 8; ++c) {
        // Frames are the middle dimension, so each of the 8 blocks is copied separately: going
        // from 10 to 12 frames, block 1 moves from offset 160 to 192.
        std::copy_n(audio_latent.data() + c * have * 16, keep * 16, out.data() + c * audio_frames * 16);
    }
    return out;
}

// Each token gets six floats: start and end in seconds, then top and bottom, then left and right
// in pixels. Tokens run along width, then height, then frames, with the keyframes last.
Tensor<float> ltx_keyframe_positions(int64_t width, int64_t height, int64_t latent_frames, int64_t keyframe_frames,
                                     int64_t frame_index, float fps, int64_t vae_scale_factor) {
    if (width < 1 || height < 1 || latent_frames < 1 || keyframe_frames < 1 || frame_index < 0 || !std::isfinite(fps) ||
        fps <= 0.0f || vae_scale_factor < 1) {
        return {};
    }
    const int64_t frames = latent_frames + keyframe_frames;
    const int64_t tokens = width * height * frames;
    Tensor<float> out({2, 3, tokens, 1});
    const auto s = static_cast<float>(vae_scale_factor);
    int64_t n = 0;
    for (int64_t f = 0; f < frames; ++f) {
        float t0 = 0.0f;
        float t1 = 0.0f;
        if (f < latent_frames) {
            // The first latent frame covers one video frame and later ones eight: f = 0 spans 0 to
            // 1, f = 1 spans 1 to 9, f = 2 spans 9 to 17.
            t0 = static_cast<float>(std::max<int64_t>(8 * f - 7, 0)) / fps;
            t1 = static_cast<float>(8 * f + 1) / fps;
        } else {
            // Keyframe latents start at frame_index, lie 8 frames apart and last one frame each:
            // with frame_index 40 the second spans 48 to 49.
            const int64_t t = 8 * (f - latent_frames) + frame_index;
            t0 = static_cast<float>(t) / fps;
            t1 = static_cast<float>(t + 1) / fps;
        }
        for (int64_t h = 0; h < height; ++h) {
            for (int64_t w = 0; w < width; ++w, ++n) {
                float* p = out.data() + n * 6;
                p[0] = t0;
                p[1] = t1;
                p[2] = s * static_cast<float>(h);
                p[3] = s * static_cast<float>(h + 1);
                p[4] = s * static_cast<float>(w);
                p[5] = s * static_cast<float>(w + 1);
            }
        }
    }
    return out;
}

int minimax_audio_latent_frames(int frames, int fps) {
    if (frames < 1 || fps < 1) {
        return 0;
    }
    // Forty latent frames per second: 124 frames at 24 fps give 206.67, rounded to 207.
    const double a = std::round(static_cast<double>(frames) * 40.0 / static_cast<double>(fps));
    return std::max(static_cast<int>(a), 1);
}

// Counts the reference frames usable at 24 fps, capped by the request. A rate below 1 is read as
// 24, as in minimax_reference_source_frame, so both agree on the timing.
int minimax_reference_video_frames(int frame_count, int fps, int requested_frames) {
    const int rate = fps < 1 ? 24 : fps;
    if (frame_count < 1 || requested_frames < 1) {
        return 0;
    }
    const double at24 = std::round(static_cast<double>(frame_count) * 24.0 / static_cast<double>(rate));
    const int64_t f = std::min<int64_t>(requested_frames, static_cast<int64_t>(at24));
    if (f < 5) {
        return 0;
    }
    // Rounds down to 5 + 17k: 100 frames at 30 fps become 80, then 5 + 4 * 17 = 73 if the request
    // allows that many.
    return static_cast<int>(5 + (f - 5) / 17 * 17);
}

// Maps frame j of the 24 fps sequence to a source frame: at 30 fps, j = 10 reads frame 12. The
// index is held at the last frame, so frame_count must be at least 1.
int minimax_reference_source_frame(int j, int frame_count, int fps) {
    const int rate = fps < 1 ? 24 : fps;
    const int64_t source = static_cast<int64_t>(j) * rate / 24;
    return static_cast<int>(std::min<int64_t>(frame_count - 1, source));
}

namespace {

// Nearest multiple of 32, never below 32: 48 gives 64 and 10 gives 32.
int round_to_32(double side) {
    return std::max(static_cast<int>(std::lround(side / 32.0)) * 32, 32);
}

}  // namespace

// Scales the short side to 768, then shrinks both sides if the area exceeds the limit: 1920x1080
// becomes about 1355x762 and rounds to 1344x768. Both input sides must be positive.
void minimax_reference_video_size(int width, int height, int* out_width, int* out_height) {
    constexpr double kShort = 768.0;
    constexpr double kMaxArea = 1032192.0;
    const double r = static_cast<double>(width) / static_cast<double>(height);
    double w = r >= 1.0 ? kShort * r : kShort;
    double h = r >= 1.0 ? kShort : kShort / r;
    if (w * h > kMaxArea) {
        const double scale = std::sqrt(kMaxArea / (w * h));
        w *= scale;
        h *= scale;
    }
    int ow = round_to_32(w);
    int oh = round_to_32(h);
    // A source with less area than the target keeps its own size, rounded, instead of being
    // enlarged: 640x360 gives 640x352.
    if (static_cast<double>(width) * height < static_cast<double>(ow) * oh) {
        ow = round_to_32(width);
        oh = round_to_32(height);
    }
    *out_width = ow;
    *out_height = oh;
}

void minimax_reference_image_size(int width, int height, int request_width, int request_height, int* out_width,
                                  int* out_height) {
    // Capping the factor at 1 means images are only scaled down towards the request's area:
    // 2000x1000 for a 1000x500 request halves, then rounds to 992x512.
    const double q = std::min(
        std::sqrt(static_cast<double>(request_width) * request_height / (static_cast<double>(width) * height)), 1.0);
    *out_width = round_to_32(width * q);
    *out_height = round_to_32(height * q);
}

// Resamples interleaved audio to `rate` by linear interpolation into two separate channels.
// sample_count is per channel; `samples` receives the length before padding and is left untouched
// on failure.
Tensor<float> minimax_reference_waveform(const float* data, uint64_t sample_count, uint32_t channels,
                                         uint32_t sample_rate, int rate, int64_t* samples) {
    if (data == nullptr || sample_count == 0 || channels == 0 || sample_rate == 0 || rate < 1) {
        return {};
    }
    const auto n = static_cast<int64_t>(sample_count);
    const double step = static_cast<double>(sample_rate) / static_cast<double>(rate);
    const int64_t out = std::max<int64_t>(std::llround(static_cast<double>(rate) * n / sample_rate), 1);
    // Whole blocks of 800 samples: 32100 becomes 32800.
    const int64_t padded = (out + 799) / 800 * 800;
    Tensor<float> wave({padded, 1, 2, 1});
    for (int64_t side = 0; side < 2; ++side) {
        // Mono feeds both sides; beyond two channels only the first two are used.
        const int64_t c = channels > 1 ? side : 0;
        float* dst = wave.data() + side * padded;
        for (int64_t i = 0; i < out; ++i) {
            const double p = static_cast<double>(i) * step;
            const int64_t k = std::min(static_cast<int64_t>(std::floor(p)), n - 1);
            // At the last sample both neighbours are the same one, so nothing past the input is
            // read.
            const int64_t k2 = std::min(k + 1, n - 1);
            const double a = data[k * channels + c];
            const double b = data[k2 * channels + c];
            dst[i] = static_cast<float>(std::clamp(a + (b - a) * (p - static_cast<double>(k)), -1.0, 1.0));
        }
    }
    if (samples != nullptr) {
        *samples = out;
    }
    return wave;
}

// Mixes 0.1% Gaussian noise into a copy of the latent; the same seed and size repeat the same
// noise.
Tensor<float> noise_augment_latent(int64_t seed, const Tensor<float>& latent) {
    if (latent.empty()) {
        return latent;
    }
    PhiloxRNG rng;
    rng.manual_seed(static_cast<uint64_t>(seed));
    const std::vector<float> e = rng.randn(static_cast<uint32_t>(latent.numel()));
    constexpr float kKeep = 0.999f;
    const float noise = 1.0f - kKeep;
    Tensor<float> out = latent;
    for (int64_t i = 0; i < out.numel(); ++i) {
        out.data()[i] = kKeep * out.data()[i] + noise * e[static_cast<size_t>(i)];
    }
    return out;
}

}  // namespace tavrin::pipeline
