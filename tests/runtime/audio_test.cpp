// Audio helpers: downmix, the windowed-sinc resampler (against scipy.signal.resample_poly and the
// tones' closed form) and the speech-to-video buckets (closed forms of a linear feature ramp).
#include "runtime/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixture_json.h"

namespace {

std::vector<float> tone_input(const nlohmann::json& tones, double rate, int count, double t0 = 0.0) {
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        double v = 0.0;
        for (const auto& t : tones) {
            v += t[1].get<double>() * std::sin(2.0 * M_PI * t[0].get<double>() * (i + t0) / rate + t[2].get<double>());
        }
        x[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    return x;
}

TEST(Downmix, MeansChannelsAndRefusesEmptyInput) {
    const float stereo[] = {1.0f, 3.0f, 2.0f, -2.0f};
    EXPECT_EQ(tavrin::audio::downmix_to_mono(stereo, 2, 2), (std::vector<float>{2.0f, 0.0f}));
    const float three[] = {1.0f, 2.0f, 6.0f};
    EXPECT_FLOAT_EQ(tavrin::audio::downmix_to_mono(three, 1, 3)[0], 3.0f);
    EXPECT_EQ(tavrin::audio::downmix_to_mono(stereo, 4, 1), (std::vector<float>{1.0f, 3.0f, 2.0f, -2.0f}));
    EXPECT_TRUE(tavrin::audio::downmix_to_mono(nullptr, 2, 2).empty());
    EXPECT_TRUE(tavrin::audio::downmix_to_mono(stereo, 0, 2).empty());
    EXPECT_TRUE(tavrin::audio::downmix_to_mono(stereo, 2, 0).empty());
}

TEST(Resample, OutputLengthIsTheCeilingOfTheRateRatio) {
    struct Case {
        uint32_t from, to;
        uint64_t count, expected;
    };
    const Case cases[] = {
        {48000, 16000, 48000, 16000}, {44100, 16000, 44100, 16000}, {44100, 16000, 1, 1},
        {16000, 48000, 5, 15},        {22050, 16000, 100, 73},  // ceil(100 * 320 / 441)
        {44101, 16000, 44101, 16000},
    };
    for (const Case& c : cases) {
        const std::vector<float> in(c.count, 0.25f);
        EXPECT_EQ(tavrin::audio::resample_audio(in.data(), c.count, c.from, c.to).size(), c.expected)
            << c.from << " -> " << c.to;
    }
    const float one[] = {0.5f, -0.5f};
    EXPECT_EQ(tavrin::audio::resample_audio(one, 2, 16000, 16000), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_TRUE(tavrin::audio::resample_audio(nullptr, 2, 8000, 16000).empty());
    EXPECT_TRUE(tavrin::audio::resample_audio(one, 0, 8000, 16000).empty());
    EXPECT_TRUE(tavrin::audio::resample_audio(one, 2, 0, 16000).empty());
}

// Away from the ends, the resampled tones agree with scipy's polyphase resampler and with the
// tones themselves evaluated at the new rate (every tone lies well inside both passbands). The
// 44101 Hz case has no small kernel table and takes the per-sample path.
TEST(Resample, TonesMatchScipyAndTheClosedForm) {
    const nlohmann::json fixture = load_runtime_fixture("resample.json");
    const nlohmann::json& tones = fixture["tones"];
    for (const auto& c : fixture["cases"]) {
        const uint32_t from = c["from"];
        const uint32_t to = c["to"];
        const int count = c["count"];
        const size_t margin = c["margin"];
        const double tol = c["tolerance"];
        const std::vector<float> in = tone_input(tones, from, count);
        const std::vector<float> out = tavrin::audio::resample_audio(in.data(), in.size(), from, to);
        const auto& want = c["scipy"];
        ASSERT_EQ(out.size(), want.size()) << from << " -> " << to;
        double worst_scipy = 0.0;
        double worst_exact = 0.0;
        for (size_t i = margin; i + margin < out.size(); ++i) {
            worst_scipy = std::max(worst_scipy, std::fabs(out[i] - want[i].get<double>()));
            // Output sample i sits at input time i * from / to.
            const std::vector<float> exact = tone_input(tones, from, 1, static_cast<double>(i) * from / to);
            worst_exact = std::max(worst_exact, std::fabs(static_cast<double>(out[i]) - exact[0]));
        }
        EXPECT_LT(worst_scipy, tol) << from << " -> " << to;
        EXPECT_LT(worst_exact, tol) << from << " -> " << to;
    }
}

// 100 feature frames at 50 per second become 60 frames at 30 per second; with 16 fps and 81
// frames per batch one batch of 81 buckets covers 152 frames. The features are a ramp (frame i
// holds i), so resampled frame k holds 99 k / 59 exactly and bucket m holds frame
// round_half_even(1.875 m).
TEST(AudioBuckets, WorkedExampleOnALinearRamp) {
    const int layers = 2;
    const int frames = 100;
    const int dim = 3;
    std::vector<float> features(static_cast<size_t>(layers * frames * dim));
    for (int l = 0; l < layers; ++l) {
        for (int i = 0; i < frames; ++i) {
            for (int e = 0; e < dim; ++e) {
                features[static_cast<size_t>((l * frames + i) * dim + e)] = static_cast<float>(i + 1000 * l);
            }
        }
    }
    tavrin::wan_audio::BucketPlan plan;
    const std::vector<float> out =
        tavrin::wan_audio::build_audio_buckets(features.data(), layers, frames, dim, 81, &plan, 50, 30, 16);
    EXPECT_EQ(plan.resampled_frames, 60);
    EXPECT_EQ(plan.batches, 1);
    EXPECT_EQ(plan.bucket_count, 81);
    EXPECT_EQ(plan.covered_frames, 152);
    ASSERT_EQ(out.size(), static_cast<size_t>(81 * layers * dim));
    const std::pair<int, int> picks[] = {{0, 0}, {1, 2}, {2, 4}, {4, 8}, {12, 22}, {31, 58}};
    for (auto [bucket, frame] : picks) {
        for (int l = 0; l < layers; ++l) {
            const float v = out[static_cast<size_t>((bucket * layers + l) * dim + 1)];
            EXPECT_NEAR(v, 99.0 * frame / 59.0 + 1000.0 * l, 1e-3) << "bucket " << bucket;
        }
    }
    for (int bucket = 32; bucket < 81; ++bucket) {
        EXPECT_EQ(out[static_cast<size_t>(bucket * layers * dim)], 0.0f) << "bucket " << bucket;
    }
}

TEST(AudioBuckets, SingleResampledFrameAndBadArguments) {
    const float two[] = {5.0f, 9.0f};  // two frames of one value: 2 / 50 x 30 = 1.2 -> one frame
    const std::vector<float> out = tavrin::wan_audio::build_audio_buckets(two, 1, 2, 1, 4, nullptr, 50, 30, 16);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], 5.0f);  // step 0: the first frame
    EXPECT_EQ(out[1], 0.0f);  // bucket 1 takes frame 2 (1.875 rounded), past the one frame
    EXPECT_TRUE(tavrin::wan_audio::build_audio_buckets(two, 1, 1, 1, 4, nullptr, 50, 30, 16).empty());  // n = 0
    EXPECT_TRUE(tavrin::wan_audio::build_audio_buckets(nullptr, 1, 2, 1, 4, nullptr).empty());
    EXPECT_TRUE(tavrin::wan_audio::build_audio_buckets(two, 1, 2, 0, 4, nullptr).empty());
    EXPECT_TRUE(tavrin::wan_audio::build_audio_buckets(two, 1, 2, 1, 0, nullptr).empty());
}

}  // namespace
