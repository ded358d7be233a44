// Audio preparation for the models that take sound as input: downmix to mono, sample-rate
// conversion, and the per-video-frame buckets of speech-to-video audio features. Pure functions:
// no state, no logging; bad input gives an empty result. Safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::audio {

// The mean of the channels of each frame of interleaved samples (frame i, channel c at
// i * channels + c), summed in channel order in float and scaled by the float 1 / channels.
std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels);

// Windowed-sinc polyphase resampling of a mono signal (Hann-squared window, lowpass width 6 zero
// crossings, rolloff 0.99, double precision): output sample n sits at input time n * from / to.
// The output has ceil(count * to / from) samples; equal rates give a copy. When the rates reduce
// to a ratio whose kernel table would exceed kMaxKernelTableEntries (a rate coprime with the
// other, such as 44101 Hz against 16000 Hz), the same kernel is evaluated per output sample
// instead of tabulated, so memory stays proportional to the signal.
std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t from_rate, uint32_t to_rate);

// Kernel-table entries (phases x taps) above which resample_audio evaluates the kernel directly.
inline constexpr uint64_t kMaxKernelTableEntries = uint64_t{1} << 20;

}  // namespace tavrin::audio

namespace tavrin::wan_audio {

// The numbers behind one bucket layout.
struct BucketPlan {
    int32_t resampled_frames = 0;  // feature frames after resampling to the video rate
    int32_t frames_per_batch = 0;
    int32_t video_rate = 0;
    int32_t video_fps = 0;
    int32_t batches = 0;
    int32_t bucket_count = 0;    // batches * frames_per_batch: one bucket per video frame
    int32_t covered_frames = 0;  // feature frames the buckets span at the video rate
};

// Per-layer audio features [layers][frames][dim] (dim fastest) at feature_rate frames per second,
// resampled linearly to video_rate and picked per video frame: the result is [bucket][layer][dim]
// with bucket m holding resampled frame round_half_even(m * video_rate / video_fps), zero past the
// end. `plan` may be null. Empty when an argument is out of range or the result would not fit.
std::vector<float> build_audio_buckets(const float* features, int layers, int frames, int dim, int frames_per_batch,
                                       BucketPlan* plan, int feature_rate = 50, int video_rate = 30,
                                       int video_fps = 16);

}  // namespace tavrin::wan_audio
