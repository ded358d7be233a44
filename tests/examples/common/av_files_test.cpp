// The MJPG AVI container and WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/media_io.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace {

// Reads four bytes at an offset as a little-endian number. There is no bounds check, so callers
// must keep at + 4 within the buffer, as index_of does with its loop limits.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return read_u32_le_bytes(b.data() + at);
}

// The shift binds tighter than the or, so the second byte becomes the high half: bytes 0xFF 0x7F
// give 0x7FFF, or 32767. Callers that look at PCM samples cast the result to int16_t to get the
// sign back.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Returns a chunk's four-character tag as a string, so that a failed comparison prints readable
// text.
std::string code(const std::vector<uint8_t>& b, size_t at) {
    return std::string(b.begin() + at, b.begin() + at + 4);
}

// Owns the pixel buffers and the image records that point into them. The records only borrow, so a
// Frames object must outlive the calls that receive images.data(), and a copy would still point to
// the buffers of the original.
struct Frames {
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<tavrin_image_t> images;
    Frames(int count, uint32_t w, uint32_t h, uint32_t c) {
        for (int i = 0; i < count; ++i) {
            pixels.push_back(smooth(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c)));
        }
        for (auto& p : pixels) {
            images.push_back({w, h, c, p.data()});
        }
    }
};

// The index entries at the end of the file: (code, flags, offset, size).
std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> index_of(const std::vector<uint8_t>& avi) {
    size_t at = avi.size();
    // Checks the tag and also that the chunk's size ends exactly at the end of the file, because
    // compressed frame data could contain the same four bytes by chance. The limit i + 8 keeps tag
    // and size readable. Without a match, at stays at the end, and the caller gets an empty index.
    for (size_t i = 0; i + 8 <= avi.size(); ++i) {
        if (code(avi, i) == "idx1" && i + 8 + u32(avi, i + 4) == avi.size()) {
            at = i;
        }
    }
    std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> entries;
    for (size_t p = at + 8; p + 16 <= avi.size(); p += 16) {
        entries.emplace_back(code(avi, p), u32(avi, p + 4), u32(avi, p + 8), u32(avi, p + 12));
    }
    return entries;
}

// Builds a WAV file by hand, so that the reader meets headers chosen by the test. A declared_size
// of 0 means that the real data size is written; another value makes the header disagree with the
// data. No pad byte is added after odd data, so a caller that wants one appends it.
std::vector<uint8_t> wav_bytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                               const std::vector<uint8_t>& data, uint32_t declared_size = 0, bool extensible = false) {
    std::vector<uint8_t> f;
    auto put32 = [&f](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            f.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    auto put16 = [&f](uint16_t v) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    };
    // Bytes per sample frame, with the bit depth rounded up to whole bytes: 2 channels of 24 bits
    // give 2 * 3 = 6.
    const uint16_t block = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    f.insert(f.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size stays 0, yet files built here are expected to load, so the reader must not
    // depend on this field.
    put32(0);
    f.insert(f.end(), {'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T'});
    // A chunk ahead of fmt forces the reader to walk the chunks instead of using fixed offsets.
    // The size of 3 leaves out the pad byte; a reader that advanced by 3 would land one byte early
    // and miss fmt.
    put32(3);
    f.insert(f.end(), {'a', 'b', 'c', 0});  // an odd chunk with its pad byte
    f.insert(f.end(), {'f', 'm', 't', ' '});
    put32(extensible ? 40 : 16);
    put16(extensible ? 0xFFFE : format);
    put16(channels);
    put32(rate);
    put32(rate * block);
    put16(block);
    put16(bits);
    if (extensible) {
        // The 22 counts the bytes after this field: 2 for the valid bits, 4 for the channel mask
        // and 16 for the sub-format, whose first two bytes carry the real format code. With the 16
        // basic bytes and this field's own 2, the chunk is 40 long, as declared above.
        put16(22);
        put16(bits);
        put32(0);
        put16(format);
        f.insert(f.end(), 14, 0);
    }
    f.insert(f.end(), {'d', 'a', 't', 'a'});
    put32(declared_size != 0 ? declared_size : static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

struct WavRead {
    bool ok;
    std::vector<float> samples;
    uint32_t rate, channels;
};

// Reuses one file name, so a later call in the same directory replaces the earlier input. EXPECT
// is used because gtest's fatal assertions need a function that returns void.
WavRead read_wav(const TempDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file("in.wav");
    EXPECT_TRUE(write_binary_file_bytes(path, bytes));
    WavRead r;
    r.ok = load_wav_from_file(path, r.samples, r.rate, r.channels);
    return r;
}

}  // namespace

TEST(AviContainer, LayoutWithoutAudio) {
    Frames frames(2, 64, 48, 3);
    const std::vector<uint8_t> avi =
        create_mjpg_avi_from_tavrin_images_to_vector(frames.images.data(), 2, 24, 90, nullptr, "");
    ASSERT_FALSE(avi.empty());
    EXPECT_EQ(code(avi, 0), "RIFF");
    EXPECT_EQ(u32(avi, 4), avi.size() - 8);
    EXPECT_EQ(code(avi, 8), "AVI ");
    // The header list holds 4 bytes for its type, 8 + 56 for the main header and 124 for the
    // stream list (12 + 8 + 56 + 8 + 40). That makes 192, so the movi list starts at 20 + 192 =
    // 212.
    EXPECT_EQ(u32(avi, 16), 192u);
    // Microseconds per frame, cut to an integer: 1000000 / 24 = 41666.67 gives 41666.
    EXPECT_EQ(u32(avi, 32), 41666u);
    EXPECT_EQ(u32(avi, 44), 0x110u);
    EXPECT_EQ(u32(avi, 48), 2u);
    EXPECT_EQ(u32(avi, 56), 1u);
    EXPECT_EQ(u32(avi, 60), 64u * 48 * 3);
    EXPECT_EQ(u32(avi, 64), 64u);
    EXPECT_EQ(u32(avi, 68), 48u);
    EXPECT_EQ(code(avi, 108), "vids");
    EXPECT_EQ(code(avi, 112), "MJPG");
    EXPECT_EQ(u32(avi, 128), 1u);
    EXPECT_EQ(u32(avi, 132), 24u);
    EXPECT_EQ(u32(avi, 140), 2u);
    EXPECT_EQ(code(avi, 188), "MJPG");
    EXPECT_EQ(code(avi, 212), "LIST");
    EXPECT_EQ(code(avi, 220), "movi");
    EXPECT_EQ(code(avi, 224), "00dc");
    const auto index = index_of(avi);
    ASSERT_EQ(index.size(), 2u);
    // Index offsets count from the start of the file, not from the movi tag at 220.
    EXPECT_EQ(std::get<2>(index[0]), 224u);
    for (const auto& [c, flags, offset, size] : index) {
        EXPECT_EQ(c, "00dc");
        EXPECT_EQ(flags, 0x10u);
        EXPECT_EQ(code(avi, offset), "00dc");
        EXPECT_EQ(u32(avi, offset + 4), size);
        // The frame is a complete JPEG of the frame's size.
        const std::vector<uint8_t> jpeg(avi.begin() + offset + 8, avi.begin() + offset + 8 + size);
        // A JPEG starts with the bytes FF D8 and ends with FF D9, so checking both ends catches an
        // offset or size that is off by one.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[size - 1], 0xD9);
        // Odd sizes are padded with one byte that neither the chunk nor the index counts.
        const uint32_t next = offset + 8 + size + (size % 2);
        EXPECT_TRUE(code(avi, next) == "00dc" || code(avi, next) == "idx1") << code(avi, next);
    }
    const uint32_t movi_end = 216 + 4 + u32(avi, 216);
    EXPECT_EQ(code(avi, movi_end), "idx1");
}

TEST(AviContainer, AudioCommentAndQuality) {
    Frames frames(2, 64, 48, 4);
    // One second at 16000 Hz, two channels interleaved. The first four values are replaced below
    // to probe clamping, NaN and rounding.
    std::vector<float> samples(2 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    }
    samples[0] = 2.0f;
    samples[1] = -2.0f;
    samples[2] = NAN;
    samples[3] = 0.5f;
    tavrin_audio_t audio = {16000, 2, 16000, samples.data()};
    OutputCapture capture;
    const std::vector<uint8_t> avi =
        create_mjpg_avi_from_tavrin_images_to_vector(frames.images.data(), 2, 24, 100, &audio, "abc");
    EXPECT_TRUE(contains(capture.out(), "create_mjpg_avi...(): compression quality was limited from 100 to 90"))
        << capture.out();
    ASSERT_FALSE(avi.empty());
    // The audio stream list adds 100 bytes to the 192 of a silent file: 12 for its list header and
    // type, 8 + 56 for the stream header and 8 + 16 for the PCM format. The movi list therefore
    // moves from 212 to 312.
    EXPECT_EQ(u32(avi, 16), 292u);
    EXPECT_EQ(u32(avi, 56), 2u);
    EXPECT_EQ(code(avi, 224), "strh");
    EXPECT_EQ(code(avi, 232), "auds");
    EXPECT_EQ(u32(avi, 252), 4u);      // scale = block align
    EXPECT_EQ(u32(avi, 256), 64000u);  // rate = bytes per second
    EXPECT_EQ(u32(avi, 264), 16000u);  // length in sample frames
    EXPECT_EQ(u16(avi, 296), 1u);
    EXPECT_EQ(u16(avi, 298), 2u);
    EXPECT_EQ(u32(avi, 300), 16000u);
    EXPECT_EQ(u16(avi, 310), 16u);
    EXPECT_EQ(code(avi, 312), "LIST");
    EXPECT_EQ(code(avi, 320), "movi");
    const auto index = index_of(avi);
    // Two frames and one audio entry: the whole track is a single chunk of 16000 * 2 channels * 2
    // bytes = 64000.
    ASSERT_EQ(index.size(), 3u);
    const auto& [audio_code, audio_flags, audio_offset, audio_size] = index[2];
    EXPECT_EQ(audio_code, "01wb");
    EXPECT_EQ(audio_flags, 0u);
    EXPECT_EQ(audio_size, 64000u);
    const size_t pcm = audio_offset + 8;
    // Samples are clamped to -1..1 and scaled by 32767, so -2.0 gives -32767 rather than -32768,
    // and 0.5 gives 16383.5, rounded to 16384. NaN becomes silence here, while the WAV writer
    // turns it into full scale.
    EXPECT_EQ(static_cast<int16_t>(u16(avi, pcm)), 32767);
    EXPECT_EQ(static_cast<int16_t>(u16(avi, pcm + 2)), -32767);
    EXPECT_EQ(static_cast<int16_t>(u16(avi, pcm + 4)), 0);
    EXPECT_EQ(static_cast<int16_t>(u16(avi, pcm + 6)), 16384);
    // The comment list follows the movi list: ICMT of length 4 without an extra pad byte.
    const size_t info = 316 + 4 + u32(avi, 316);
    EXPECT_EQ(code(avi, info), "LIST");
    EXPECT_EQ(code(avi, info + 8), "INFO");
    EXPECT_EQ(code(avi, info + 12), "ICMT");
    EXPECT_EQ(u32(avi, info + 16), 4u);
    // The explicit length keeps the terminating zero in the expected string; without it the string
    // would stop after three characters.
    EXPECT_EQ(std::string(avi.begin() + info + 20, avi.begin() + info + 24), std::string("abc\0", 4));
    EXPECT_EQ(code(avi, info + 24), "idx1");

    // A 4-byte comment gets size 5 and one more zero byte.
    const std::vector<uint8_t> even =
        create_mjpg_avi_from_tavrin_images_to_vector(frames.images.data(), 1, 24, 90, nullptr, "abcd");
    const size_t info2 = 212 + 4 + u32(even, 216) + 4;
    EXPECT_EQ(code(even, info2 + 12), "ICMT");
    EXPECT_EQ(u32(even, info2 + 16), 5u);
    // The list size includes the pad byte although the ICMT size does not: 4 for INFO, 8 for the
    // chunk header and 5 + 1 for the text make 18. The index then starts 8 + 18 = 26 bytes after
    // the list.
    EXPECT_EQ(u32(even, info2 + 4), 4u + 4 + 4 + 6);
    EXPECT_EQ(code(even, info2 + 26), "idx1");
}

TEST(AviContainer, EdgeCasesAndRefusals) {
    Frames rgb(1, 16, 16, 3);
    OutputCapture capture;
    // Frame rate 0, quality 0 raised to 1; every container name gives the same bytes.
    const std::vector<uint8_t> zero_rate =
        create_mjpg_avi_from_tavrin_images_to_vector(rgb.images.data(), 1, 0, 0, nullptr, "");
    // A frame rate of 0 cannot serve as a divisor, so the frame duration is written as 0 too.
    EXPECT_EQ(u32(zero_rate, 32), 0u);
    EXPECT_EQ(u32(zero_rate, 132), 0u);
    const std::vector<uint8_t> base =
        create_mjpg_avi_from_tavrin_images_to_vector(rgb.images.data(), 1, 8, 70, nullptr, "c");
    for (const char* name : {"webm", ".AVI", ""}) {
        EXPECT_EQ(create_video_from_tavrin_images_to_vector(name, rgb.images.data(), 1, 8, 70, nullptr, "c"), base);
    }
    // Audio without a sample rate is left out.
    float one = 0.5f;
    tavrin_audio_t no_rate = {0, 1, 1, &one};
    EXPECT_EQ(create_mjpg_avi_from_tavrin_images_to_vector(rgb.images.data(), 1, 8, 70, &no_rate, "c"), base);

    Frames grey(1, 16, 16, 1);
    EXPECT_TRUE(create_mjpg_avi_from_tavrin_images_to_vector(grey.images.data(), 1, 8, 90, nullptr, "").empty());
    EXPECT_TRUE(create_mjpg_avi_from_tavrin_images_to_vector(nullptr, 0, 8, 90, nullptr, "").empty());
    Frames mixed(2, 16, 16, 3);
    // The record now claims four channels over a three-channel buffer, so the mismatch has to be
    // refused before the pixels are read.
    mixed.images[1].channel = 4;
    EXPECT_TRUE(create_mjpg_avi_from_tavrin_images_to_vector(mixed.images.data(), 2, 8, 90, nullptr, "").empty());
    mixed.images[1] = {16, 16, 3, nullptr};
    EXPECT_TRUE(create_mjpg_avi_from_tavrin_images_to_vector(mixed.images.data(), 2, 8, 90, nullptr, "").empty());
    // A track whose PCM alone passes 4 GiB is refused before anything is allocated for it.
    tavrin_audio_t huge = {48000, 2, 1ull << 30, &one};
    // 2^30 sample frames * 2 channels * 2 bytes is 2^32, one more than a 32-bit size can hold.
    // Only one float lies behind the pointer, so the refusal must also come before the samples are
    // read.
    EXPECT_TRUE(create_mjpg_avi_from_tavrin_images_to_vector(rgb.images.data(), 1, 8, 90, &huge, "").empty());
    const std::string err = capture.err();
    EXPECT_TRUE(contains(err, "Error: Unsupported channel count: 1\n")) << err;
    EXPECT_TRUE(contains(err, "Error: Image array is empty.\n"));
    EXPECT_TRUE(contains(err, "Error: Failed to encode JPEG frame.\n"));
    EXPECT_TRUE(contains(err, "4 GiB"));

    TempDir dir;
    // The file extension does not choose the container: the .mp4 file holds the same AVI bytes as
    // base. The file functions return 0 on success and -1 on failure.
    EXPECT_EQ(create_video_from_tavrin_images(dir.file("v.mp4").c_str(), rgb.images.data(), 1, 8, 70, nullptr, "c"), 0);
    std::vector<uint8_t> written;
    ASSERT_TRUE(read_binary_file_bytes(dir.file("v.mp4").c_str(), written));
    EXPECT_EQ(written, base);
    EXPECT_EQ(
        create_mjpg_avi_from_tavrin_images(dir.file("no/dir/v.avi").c_str(), rgb.images.data(), 1, 8, 70, nullptr, ""),
        -1);
}

TEST(WavFiles, WriterValuesAndRoundTrip) {
    TempDir dir;
    const std::vector<float> samples = {1.5f, -2.0f, 0.5f, NAN, -0.25f, 0.0f, 1.0f, -1.0f};
    ASSERT_TRUE(write_wav_to_file(dir.file("w.wav"), samples.data(), 4, 2, 22050));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_binary_file_bytes(dir.file("w.wav").c_str(), bytes));
    ASSERT_EQ(bytes.size(), 44u + 16);
    EXPECT_EQ(code(bytes, 0), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 16u + 36);
    EXPECT_EQ(u16(bytes, 22), 2u);
    EXPECT_EQ(u32(bytes, 24), 22050u);
    EXPECT_EQ(u32(bytes, 28), 22050u * 4);
    EXPECT_EQ(u16(bytes, 32), 4u);
    EXPECT_EQ(u32(bytes, 40), 16u);
    // The NaN at index 3 becomes 32767, and -0.25 * 32767 = -8191.75 is rounded to -8192.
    const int16_t expected[] = {32767, -32767, 16384, 32767, -8192, 0, 32767, -32767};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<int16_t>(u16(bytes, 44 + 2 * i)), expected[i]) << i;
    }

    std::vector<float> back;
    uint32_t rate = 0;
    uint32_t channels = 0;
    ASSERT_TRUE(load_wav_from_file(dir.file("w.wav"), back, rate, channels));
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(channels, 2u);
    ASSERT_EQ(back.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // fmin returns the other operand when one is NaN, so the expected value is 1.0, in line
        // with the writer. The tolerance is needed because the writer scales by 32767 and the
        // reader divides by 32768: full scale comes back as 32767 / 32768.
        const float clamped = std::fmax(std::fmin(samples[i], 1.0f), -1.0f);
        EXPECT_NEAR(back[i], clamped, 1.0 / 32767) << i;
    }

    EXPECT_FALSE(write_wav_to_file(dir.file("none.wav"), samples.data(), 0, 2, 22050));
    // The arguments must be checked before the file is opened, or a refused call would leave an
    // empty file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.wav")));
    EXPECT_FALSE(write_wav_to_file(dir.file("none.wav"), nullptr, 1, 2, 22050));
    EXPECT_FALSE(write_wav_to_file(dir.file("no/dir.wav"), samples.data(), 1, 1, 8000));
}

TEST(WavFiles, ReaderFormatsAndRefusals) {
    TempDir dir;
    // Writes the low bytes of each value in little-endian order. The unsigned cast keeps the two's
    // complement bits: -8388608 in three bytes is 00 00 80.
    auto le = [](std::initializer_list<int64_t> values, int bytes) {
        std::vector<uint8_t> out;
        for (int64_t v : values) {
            for (int i = 0; i < bytes; ++i) {
                out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
            }
        }
        return out;
    };
    std::vector<uint8_t> f32(8);
    const float fv[2] = {0.75f, -3.5f};
    // Copies the machine's own float bytes, which match the WAV layout on a little-endian host.
    std::memcpy(f32.data(), fv, 8);
    std::vector<uint8_t> f64(16);
    const double dv[2] = {0.125, 1e300};
    std::memcpy(f64.data(), dv, 16);

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool ok;
        std::vector<float> samples;
    };
    // Eight-bit samples are unsigned around 128, so 0xFF gives 127 / 128 = 0.9921875. Float
    // samples are not clamped, and 1e300 becomes infinity when narrowed. A 16-bit stereo frame
    // takes 4 bytes: 7 bytes give one frame and drop three, while 2 bytes give none and the file
    // is refused.
    const Case cases[] = {
        {"u8", wav_bytes(1, 1, 8000, 8, {0x80, 0x00, 0xFF}), true, {0.0f, -1.0f, 0.9921875f}},
        {"s16", wav_bytes(1, 1, 8000, 16, le({-32768, 16384}, 2)), true, {-1.0f, 0.5f}},
        {"s24", wav_bytes(1, 1, 8000, 24, le({-8388608, 4194304}, 3)), true, {-1.0f, 0.5f}},
        {"s32", wav_bytes(1, 1, 8000, 32, le({-2147483648LL, 1073741824}, 4)), true, {-1.0f, 0.5f}},
        {"f32", wav_bytes(3, 2, 8000, 32, f32), true, {0.75f, -3.5f}},
        {"f64", wav_bytes(3, 1, 8000, 64, f64), true, {0.125f, INFINITY}},
        {"odd stereo data", wav_bytes(1, 2, 8000, 16, {1, 0, 2, 0, 3, 0, 4}), true, {1 / 32768.0f, 2 / 32768.0f}},
        {"float16", wav_bytes(3, 1, 8000, 16, {0, 0}), false, {}},
        {"a-law", wav_bytes(6, 1, 8000, 8, {1, 2}), false, {}},
        {"no frame", wav_bytes(1, 2, 8000, 16, {1, 0}), false, {}},
        {"claims 4 GiB", wav_bytes(1, 2, 8000, 16, {1, 0, 2, 0}, 0xFFFFFFF0u), false, {}},
        {"zero rate", wav_bytes(1, 1, 0, 16, {1, 0}), false, {}},
        {"not riff", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, {}},
        {"short", {'R', 'I', 'F', 'F'}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = c.file;
        if (std::string(c.name) == "odd stereo data") {
            file.push_back(0);  // the pad byte after the odd chunk
        }
        const WavRead r = read_wav(dir, file);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        // Exact comparison works because the integer formats are divided by powers of two. For
        // refused files it also checks that the sample vector stays empty.
        EXPECT_EQ(r.samples, c.samples) << c.name;
    }
    // An extensible header whose sub-format is 3 holds floats.
    const WavRead ext = read_wav(dir, wav_bytes(3, 2, 8000, 32, f32, 0, true));
    EXPECT_TRUE(ext.ok);
    EXPECT_EQ(ext.samples, (std::vector<float>{0.75f, -3.5f}));
    EXPECT_EQ(ext.channels, 2u);
}
