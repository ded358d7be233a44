/*
 * Averages interleaved audio down to mono, changes the sample rate of a single channel with a
 * windowed sinc filter, and spreads per-layer audio features over buckets that follow the video
 * frame rate. The functions share no state and answer input they refuse with an empty vector.
 * resample_audio has no notion of channels, so multi-channel audio has to go through
 * downmix_to_mono first. build_audio_buckets works on feature vectors rather than samples and uses
 * plain linear interpolation instead of the sinc kernel.
 */
#include "runtime/audio.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tavrin::audio {

std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels) {
    if (samples == nullptr || frames == 0 || channels == 0) {
        return {};
    }
    // Makes sure frames * channels fits in 64 bits, so the index i * channels below cannot wrap.
    if (frames > std::numeric_limits<uint64_t>::max() / channels) {
        return {};
    }
    if (channels == 1) {
        return std::vector<float>(samples, samples + frames);
    }
    std::vector<float> mono(frames);
    // The mean rather than the sum keeps the mix within the input's range: a stereo frame of 0.5
    // and -0.1 gives 0.2.
    const float scale = 1.0f / static_cast<float>(channels);
    for (uint64_t i = 0; i < frames; ++i) {
        const float* frame = samples + i * channels;
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        mono[i] = sum * scale;
    }
    return mono;
}

namespace {

constexpr double kPi = 3.14159265358979323846;
// Half-width of the filter, counted in zero crossings of the sinc.
constexpr double kLowpassWidth = 6.0;
// Puts the cutoff slightly below the lower rate's limit, leaving the filter some room to fall off
// before frequencies alias.
constexpr double kRolloff = 0.99;
// Longest output this helper produces; anything longer is no audio a request can mean.
constexpr uint64_t kMaxOutputSamples = uint64_t{1} << 31;

// The reduced ratio and the kernel's geometry.
struct Polyphase {
    int64_t orig = 0;   // input samples per block
    int64_t nnew = 0;   // output samples per block (phases)
    double base = 0.0;  // cutoff, in units of the lower rate
    int64_t width = 0;  // input samples on either side of a block
    int64_t taps = 0;   // orig + 2 * width

    // Tap k of phase p.
    double kernel(int64_t p, int64_t k) const {
        // Distance between input tap k and output phase p, first as a fraction of a block, then
        // scaled by base so that whole numbers fall on the sinc's zeros.
        double t = base * (static_cast<double>(k - width) / static_cast<double>(orig) -
                           static_cast<double>(p) / static_cast<double>(nnew));
        // At the clamp the window is cos(pi/2), practically zero. Unclamped, the cosine would rise
        // again and far taps would leak in.
        t = std::clamp(t, -kLowpassWidth, kLowpassWidth) * kPi;
        const double window = std::cos(t / (2.0 * kLowpassWidth));
        // The limit at zero is given directly, avoiding 0/0.
        const double sinc = t == 0.0 ? 1.0 : std::sin(t) / t;
        // The squared cosine is a Hann window. The factor base / orig makes the taps of a phase
        // sum to about 1, so loudness is kept.
        return sinc * window * window * base / static_cast<double>(orig);
    }
};

}  // namespace

// Returns ceil(count * to_rate / from_rate) samples; equal rates give a plain copy.
std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t from_rate, uint32_t to_rate) {
    if (samples == nullptr || count == 0 || from_rate == 0 || to_rate == 0) {
        return {};
    }
    if (from_rate == to_rate) {
        return std::vector<float>(samples, samples + count);
    }
    // Reducing the ratio keeps the number of distinct phases small. 44100 to 16000 gives orig 441,
    // nnew 160, base 158.4, width 17 and 475 taps.
    const uint32_t g = std::gcd(from_rate, to_rate);
    Polyphase k;
    k.orig = from_rate / g;
    k.nnew = to_rate / g;
    k.base = static_cast<double>(std::min(k.orig, k.nnew)) * kRolloff;
    k.width = static_cast<int64_t>(std::ceil(kLowpassWidth * static_cast<double>(k.orig) / k.base));
    k.taps = k.orig + 2 * k.width;

    // Rounds up, in 128 bits because nnew * count may exceed 64. At 3 to 1, 100 samples give (100
    // + 2) / 3 = 34. The limit below also guarantees that count fits the signed in_len.
    const unsigned __int128 out_wide =
        (static_cast<unsigned __int128>(k.nnew) * count + static_cast<uint64_t>(k.orig) - 1) /
        static_cast<uint64_t>(k.orig);
    if (out_wide == 0 || out_wide > kMaxOutputSamples) {
        return {};
    }
    const int64_t out_len = static_cast<int64_t>(out_wide);
    const int64_t in_len = static_cast<int64_t>(count);
    std::vector<float> out(static_cast<size_t>(out_len), 0.0f);

    // Samples before the start and after the end count as silence.
    auto input_at = [&](int64_t i) -> double { return i >= 0 && i < in_len ? static_cast<double>(samples[i]) : 0.0; };

    const uint64_t table_entries = static_cast<uint64_t>(k.nnew) * static_cast<uint64_t>(k.taps);
    if (table_entries <= kMaxKernelTableEntries) {
        std::vector<double> table(table_entries);
        for (int64_t p = 0; p < k.nnew; ++p) {
            for (int64_t t = 0; t < k.taps; ++t) {
                table[static_cast<size_t>(p * k.taps + t)] = k.kernel(p, t);
            }
        }
        const int64_t blocks = in_len / k.orig;
        // The inclusive bound covers the last partial block: 100 samples with orig 3 make 33 full
        // blocks, and b = 33 writes output 33. If the input divides evenly, the out_len test ends
        // that extra pass at once.
        for (int64_t b = 0; b <= blocks; ++b) {
            const int64_t first = b * k.orig - k.width;
            for (int64_t p = 0; p < k.nnew && b * k.nnew + p < out_len; ++p) {
                const double* row = table.data() + p * k.taps;
                double acc = 0.0;
                // Away from the edges the whole window lies inside the input, so the range test
                // per tap can be skipped; the sum is the same.
                if (first >= 0 && first + k.taps <= in_len) {
                    for (int64_t t = 0; t < k.taps; ++t) {
                        acc = std::fma(static_cast<double>(samples[first + t]), row[t], acc);
                    }
                } else {
                    for (int64_t t = 0; t < k.taps; ++t) {
                        acc = std::fma(input_at(first + t), row[t], acc);
                    }
                }
                out[static_cast<size_t>(b * k.nnew + p)] = static_cast<float>(acc);
            }
        }
        return out;
    }

    // The table would be too large: evaluate the kernel per output sample over the taps inside
    // the lowpass window (outside it the window is zero to within 1e-32).
    const double reach = kLowpassWidth * static_cast<double>(k.orig) / k.base;  // in input samples
    for (int64_t n = 0; n < out_len; ++n) {
        const int64_t b = n / k.nnew;
        const int64_t p = n % k.nnew;
        // The tap position where the kernel's argument is zero, found by solving (k - width) /
        // orig = p / nnew for k.
        const double centre =
            static_cast<double>(k.width) + static_cast<double>(k.orig) * static_cast<double>(p) / k.nnew;
        // One spare tap on each side absorbs rounding, and the clamp keeps the range within the
        // taps the table path would use.
        const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - reach)) - 1);
        const int64_t hi = std::min<int64_t>(k.taps - 1, static_cast<int64_t>(std::ceil(centre + reach)) + 1);
        const int64_t first = b * k.orig - k.width;
        double acc = 0.0;
        for (int64_t t = lo; t <= hi; ++t) {
            acc = std::fma(input_at(first + t), k.kernel(p, t), acc);
        }
        out[static_cast<size_t>(n)] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace tavrin::audio

namespace tavrin::wan_audio {

// Input is ordered layer, frame, dim; output is ordered bucket, layer, dim.
std::vector<float> build_audio_buckets(const float* features, int layers, int frames, int dim, int frames_per_batch,
                                       BucketPlan* plan, int feature_rate, int video_rate, int video_fps) {
    if (features == nullptr || layers < 1 || frames < 1 || dim < 1 || frames_per_batch < 1 || feature_rate < 1 ||
        video_rate < 1 || video_fps < 1) {
        return {};
    }
    const double n_real = static_cast<double>(frames) / feature_rate * video_rate;
    if (!(n_real >= 1.0) || n_real > std::numeric_limits<int32_t>::max()) {
        return {};
    }
    const int64_t n = static_cast<int64_t>(n_real);
    const double frames_per_bucket = static_cast<double>(video_rate) / video_fps;
    // One batch is added even when the division is exact. 100 feature frames at rate 50 become n =
    // 60 at video_rate 30; with 16 fps and 8 frames per batch, a batch spans 15, so 60 / 15 + 1 =
    // 5 batches and 40 buckets.
    const double batches_real = std::trunc(static_cast<double>(n) / (frames_per_bucket * frames_per_batch)) + 1.0;
    const double buckets_real = batches_real * frames_per_batch;
    // The result holds buckets * layers * dim floats; refuse what cannot be allocated sensibly.
    constexpr double kMaxValues = static_cast<double>(uint64_t{1} << 32);
    // Compared as doubles, so the products cannot overflow before they are checked. Both the
    // resampled buffer and the result are covered.
    if (buckets_real > std::numeric_limits<int32_t>::max() ||
        buckets_real * static_cast<double>(layers) * static_cast<double>(dim) > kMaxValues ||
        static_cast<double>(n) * static_cast<double>(layers) * static_cast<double>(dim) > kMaxValues) {
        return {};
    }
    const int64_t batches = static_cast<int64_t>(batches_real);
    const int64_t bucket_count = static_cast<int64_t>(buckets_real);

    // Filled only once the checks have passed; a refused call leaves the plan untouched.
    if (plan != nullptr) {
        plan->resampled_frames = static_cast<int32_t>(n);
        plan->frames_per_batch = frames_per_batch;
        plan->video_rate = video_rate;
        plan->video_fps = video_fps;
        plan->batches = static_cast<int32_t>(batches);
        plan->bucket_count = static_cast<int32_t>(bucket_count);
        // Can exceed resampled_frames because of the added batch: 40 buckets at 16 fps and rate 30
        // cover 75 frames against 60.
        plan->covered_frames =
            static_cast<int32_t>(std::ceil(static_cast<double>(bucket_count) / video_fps * video_rate));
    }

    // Linear resampling of every layer to n frames, end points aligned.
    const size_t row = static_cast<size_t>(dim);
    std::vector<float> resampled(static_cast<size_t>(layers) * static_cast<size_t>(n) * row);
    // Maps output 0 to input 0 and output n - 1 to the last input frame. A single output frame
    // takes step 0, avoiding a division by zero.
    const double step = n > 1 ? static_cast<double>(frames - 1) / static_cast<double>(n - 1) : 0.0;
    for (int64_t k = 0; k < n; ++k) {
        const double pos = step * static_cast<double>(k);
        // Both indices stop at the last frame, so the final output reads no row past the end.
        const int64_t i = std::min<int64_t>(static_cast<int64_t>(pos), frames - 1);
        const int64_t j = std::min<int64_t>(i + 1, frames - 1);
        const float f = static_cast<float>(pos - static_cast<double>(i));
        for (int l = 0; l < layers; ++l) {
            const float* a = features + (static_cast<size_t>(l) * frames + i) * row;
            const float* b = features + (static_cast<size_t>(l) * frames + j) * row;
            float* o = resampled.data() + (static_cast<size_t>(l) * n + k) * row;
            for (size_t e = 0; e < row; ++e) {
                o[e] = std::fma(b[e], f, a[e] * (1.0f - f));
            }
        }
    }

    std::vector<float> out(static_cast<size_t>(bucket_count) * static_cast<size_t>(layers) * row, 0.0f);
    for (int64_t m = 0; m < bucket_count; ++m) {
        // Rounds to the nearest resampled frame, ties to even in the default mode: at 1.875 frames
        // per bucket, bucket 3 (5.625) takes frame 6 and bucket 12 (22.5) takes frame 22.
        const int64_t q = static_cast<int64_t>(std::nearbyint(static_cast<double>(m) * frames_per_bucket));
        // Buckets past the audio keep their zero fill. With n = 60, that is buckets 32 to 39.
        if (q >= n) {
            continue;
        }
        for (int l = 0; l < layers; ++l) {
            const float* src = resampled.data() + (static_cast<size_t>(l) * n + q) * row;
            float* dst = out.data() + (static_cast<size_t>(m) * layers + l) * row;
            std::copy(src, src + row, dst);
        }
    }
    return out;
}

}  // namespace tavrin::wan_audio
