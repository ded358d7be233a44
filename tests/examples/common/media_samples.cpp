// Writes sample PNG, JPEG, AVI and WAV files with a manifest of what they must hold, and reads WAV
// files back, for outside_readers.py, which checks them with Pillow, exiftool, ffprobe/ffmpeg and
// Python's wave module.
//   media_samples write <dir>
//   media_samples read-wav <file>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "common/media_io.h"
#include "media_fixtures.h"

using json = nlohmann::json;

namespace {

bool write_raw(const std::string& path, const std::vector<uint8_t>& bytes) {
    return write_binary_file_bytes(path, bytes);
}

// Builds the text embedded in the samples. The negative prompt has a comma and quotes, so readers
// meet a separator inside a value and escaped quotes in the JSON part.
std::string parameters(const std::string& prompt, int64_t seed) {
    TavrinContextParams ctx;
    ctx.model_path = "/models/sd15.safetensors";
    TavrinGenerationParams gen;
    gen.prompt = prompt;
    gen.negative_prompt = "blurry, \"low\" quality";
    gen.sample_params.sample_method = EULER_A_SAMPLE_METHOD;
    gen.to_tavrin_img_gen_params_t();
    return build_parameters_text(ctx, gen, seed, IMG_GEN);
}

// Writes the images, the clip and the WAV file in turn and returns 1 at the first failure. The
// manifest is written last, so a run that stops early does not write one.
int write_samples(const std::string& dir) {
    json manifest;
    manifest["images"] = json::array();
    const std::string ascii = parameters("a red fox in the snow", 42);
    // The seed is 2 to the power of 32, one more than 32 bits can hold, and the prompt mixes UTF-8
    // characters of two and three bytes.
    const std::string unicode = parameters("Kätzchen im Schnee \xE2\x98\x83 \xE7\x8C\xAB, caf\xC3\xA9", 4294967296LL);

    struct ImageSample {
        const char* name;
        EncodedImageFormat format;
        int w, h, c, quality;
        bool smooth_pixels;
        // Points at one of the two strings above, which outlive the table; nothing is owned here.
        const std::string* text;
    };
    // PNG is covered with one to four channels and JPEG with one, three and four. Several sizes,
    // such as 61x37, are not multiples of 8. Quality is 0 in the PNG rows.
    const ImageSample samples[] = {
        {"rgb.png", EncodedImageFormat::PNG, 64, 48, 3, 0, false, &ascii},
        {"rgba.png", EncodedImageFormat::PNG, 33, 17, 4, 0, false, &unicode},
        {"grey.png", EncodedImageFormat::PNG, 20, 12, 1, 0, false, &unicode},
        {"grey_alpha.png", EncodedImageFormat::PNG, 9, 7, 2, 0, false, &ascii},
        {"q90.jpg", EncodedImageFormat::JPEG, 64, 48, 3, 90, false, &unicode},
        {"q95.jpg", EncodedImageFormat::JPEG, 61, 37, 3, 95, false, &ascii},
        {"q75_grey.jpg", EncodedImageFormat::JPEG, 40, 24, 1, 75, false, &unicode},
        {"q90_rgba.jpg", EncodedImageFormat::JPEG, 17, 9, 4, 90, true, &ascii},
    };
    for (const ImageSample& s : samples) {
        const std::vector<uint8_t> pixels = s.smooth_pixels ? smooth(s.w, s.h, s.c) : gradient(s.w, s.h, s.c);
        const std::vector<uint8_t> file =
            encode_image_to_vector(s.format, pixels.data(), s.w, s.h, s.c, *s.text, s.quality);
        // An empty vector means that encoding failed. The .raw file keeps the pixels as they were
        // before encoding, for comparison.
        if (file.empty() || !write_raw(dir + "/" + s.name, file) || !write_raw(dir + "/" + s.name + ".raw", pixels)) {
            std::fprintf(stderr, "cannot write %s\n", s.name);
            return 1;
        }
        // The raw file has no header, so width, height and channels from this entry are needed to
        // interpret it.
        manifest["images"].push_back({{"file", s.name},
                                      {"raw", std::string(s.name) + ".raw"},
                                      {"width", s.w},
                                      {"height", s.h},
                                      {"channels", s.c},
                                      {"quality", s.quality},
                                      {"text", *s.text}});
    }

    // A clip: five smooth frames, half a second of stereo audio and a comment beyond ASCII.
    const int frames = 5;
    // Five frames at 12 per second last about 0.42 s, slightly less than the 0.5 s of audio (8000
    // / 16000).
    const int fps = 12;
    std::vector<std::vector<uint8_t>> frame_pixels;
    std::vector<tavrin_image_t> images;
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> p = smooth(64, 48, 3);
        // Steps by whole pixels and so changes only the first channel. Its top left sample runs
        // 20, 28, 36, 44, 52 over the five frames, which makes them distinguishable.
        for (size_t k = 0; k < p.size(); k += 3) {
            p[k] = static_cast<uint8_t>(p[k] + i * 8);
        }
        frame_pixels.push_back(std::move(p));
    }
    std::vector<uint8_t> all_frames;
    for (auto& p : frame_pixels) {
        // The image record only borrows the pixel buffer, so frame_pixels must stay alive and
        // unchanged until the clip has been written.
        images.push_back({64, 48, 3, p.data()});
        all_frames.insert(all_frames.end(), p.begin(), p.end());
    }
    const uint32_t rate = 16000;
    const uint64_t audio_frames = 8000;
    // Two interleaved channels: even indexes are the first, odd indexes the second.
    std::vector<float> audio_samples(audio_frames * 2);
    for (uint64_t i = 0; i < audio_frames; ++i) {
        // The channels differ in pitch and loudness, so swapping or mixing them would show.
        audio_samples[2 * i] = 0.8f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate);
        audio_samples[2 * i + 1] = 0.5f * std::sin(2.0f * 3.14159265f * 660.0f * static_cast<float>(i) / rate);
    }
    // The length is given in frames, not samples: 8000 here for a buffer of 16000 floats. The
    // buffer is borrowed too.
    tavrin_audio_t audio = {rate, 2, audio_frames, audio_samples.data()};
    const std::string comment = unicode;
    // This writer reports success with 0, unlike write_raw, which returns true.
    if (create_mjpg_avi_from_tavrin_images((dir + "/clip.avi").c_str(), images.data(), frames, fps, 90, &audio,
                                           comment) != 0 ||
        !write_raw(dir + "/clip.avi.raw", all_frames)) {
        std::fprintf(stderr, "cannot write clip.avi\n");
        return 1;
    }
    manifest["video"] = {{"file", "clip.avi"},     {"raw", "clip.avi.raw"}, {"width", 64},
                         {"height", 48},           {"frames", frames},      {"fps", fps},
                         {"sample_rate", rate},    {"channels", 2},         {"audio_frames", audio_frames},
                         {"audio", audio_samples}, {"comment", comment}};

    // A WAV file with values beyond full scale and a NaN, which the writer clamps.
    std::vector<float> tone(2 * 1000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 1.3f * std::sin(static_cast<float>(i) * 0.05f);
    }
    // Index 7 is the second channel of frame 3, since 7 = 3 * 2 + 1.
    tone[7] = NAN;
    if (!write_wav_to_file(dir + "/tone.wav", tone.data(), 1000, 2, 22050)) {
        std::fprintf(stderr, "cannot write tone.wav\n");
        return 1;
    }
    json tone_json = json::array();
    for (float v : tone) {
        // NaN has no JSON form, so it is stored as null. Values beyond full scale are recorded
        // unclamped, and a reader must clamp them before comparing.
        tone_json.push_back(std::isnan(v) ? json(nullptr) : json(static_cast<double>(v)));
    }
    manifest["wav"] = {{"file", "tone.wav"}, {"sample_rate", 22050}, {"channels", 2}, {"samples", tone_json}};

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the function returns.
    std::ofstream(dir + "/manifest.json") << manifest.dump(1);
    return 0;
}

// Prints the result as one line of JSON and returns 0 even if loading fails. The caller has to
// look at "ok", not at the exit status.
int read_wav(const std::string& path) {
    std::vector<float> samples;
    uint32_t rate = 0;
    uint32_t channels = 0;
    const bool ok = load_wav_from_file(path, samples, rate, channels);
    json out = {{"ok", ok}, {"sample_rate", rate}, {"channels", channels}, {"samples", samples}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

// Both commands need exactly one argument. The exit status is 0 on success, 1 when a sample cannot
// be written and 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "write") {
        return write_samples(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "read-wav") {
        return read_wav(argv[2]);
    }
    std::fprintf(stderr, "usage: media_samples write <dir> | read-wav <file>\n");
    return 2;
}
