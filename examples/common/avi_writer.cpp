/*
 * Builds a Motion-JPEG AVI as one byte vector and, through thin wrappers, writes it to disk. The
 * builder sizes the audio first, writes headers of fixed length, appends one chunk per frame and
 * then the audio, and ends with the comment and the index. An index entry is recorded just before
 * its chunk is appended, so the two stay in step. The RIFF and movi lengths are not known in
 * advance; they are written as zero and patched once their content is complete. An empty vector is
 * the only failure signal the wrappers look at.
 */
#include "common/avi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/jpeg_writer.h"
#include "common/log_printer.h"
#include "common/media_io.h"

namespace {

// The largest value a 32-bit size field can hold, one byte short of 4 GiB.
constexpr uint64_t kMaxContainerBytes = UINT32_MAX;

// One idx1 record, written field by field in this order as 16 bytes.
struct IndexEntry {
    // Exactly four characters without a terminator, which is what fourcc() copies.
    char code[4];
    uint32_t flags;
    // Position of the chunk's header, counted from the start of the file.
    uint32_t offset;
    // Payload length only, without the 8-byte chunk header and the padding byte.
    uint32_t size;
};

// Integers are split into bytes by shifting, lowest byte first, so the file is little-endian on
// any host: 0x110 is stored as 10 01 00 00.
class AviBuffer {
public:
    std::vector<uint8_t> bytes;

    void fourcc(const char* code) { bytes.insert(bytes.end(), code, code + 4); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    void append(const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); }
    // Rewrites the 32-bit value at `offset`; skipped when it would lie beyond the end.
    void patch_u32(size_t offset, uint32_t v) {
        if (offset + 4 > bytes.size()) {
            return;
        }
        for (int i = 0; i < 4; ++i) {
            bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
};

// Saturates where a plain cast would wrap to a small, misleading number: a 40000 x 40000 frame
// needs 4,800,000,000 bytes and is stored as 4,294,967,295.
uint32_t clamp_u32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// NaN is handled first because it fails both range tests and converting it to an integer is
// undefined. The range is symmetric, so -32768 is never produced; 0.5 gives 16383.5, which rounds
// to 16384 in the default rounding mode.
int16_t to_pcm16(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x < -1.0f) {
        return -32767;
    }
    if (x > 1.0f) {
        return 32767;
    }
    return static_cast<int16_t>(std::nearbyint(x * 32767.0f));
}

// Incomplete audio counts as no audio rather than as an error. The code after this test may read
// the fields without checking for null.
bool audio_present(const tavrin_audio_t* audio) {
    return audio != nullptr && audio->data != nullptr && audio->sample_count != 0 && audio->channels != 0 &&
           audio->sample_rate != 0;
}

}  // namespace

std::vector<uint8_t> create_mjpg_avi_from_tavrin_images_to_vector(const tavrin_image_t* frames, int count, int fps,
                                                                  int quality, const tavrin_audio_t* audio,
                                                                  const std::string& comment) {
    if (frames == nullptr || count <= 0) {
        std::fprintf(stderr, "Error: Image array is empty.\n");
        return {};
    }
    // The first frame sets the channel count for the whole video; the loop below refuses a frame
    // that differs.
    const uint32_t channels = frames[0].channel;
    if (channels != 3 && channels != 4) {
        std::fprintf(stderr, "Error: Unsupported channel count: %u\n", channels);
        return {};
    }
    const int used_quality = std::clamp(quality, 1, 90);
    if (used_quality != quality) {
        FE_LOG_VERBOSE("create_mjpg_avi...(): compression quality was limited from %i to %i", quality, used_quality);
    }
    const bool with_audio = audio_present(audio);

    // Audio first: its size decides whether the file can be written at all.
    uint64_t pcm_size = 0;
    uint32_t block_align = 0;
    uint64_t bytes_per_second = 0;
    if (with_audio) {
        // The block align field has 16 bits, so at most 32767 channels fit (32767 x 2 = 65534).
        // The product is then checked for overflow before it is compared with the limit. One
        // second of 48 kHz stereo gives 48000 x 4 = 192000 bytes.
        if (audio->channels > 0xFFFF / 2 ||
            __builtin_mul_overflow(audio->sample_count, static_cast<uint64_t>(audio->channels) * 2, &pcm_size) ||
            pcm_size > kMaxContainerBytes) {
            std::fprintf(stderr, "Error: AVI container would exceed 4 GiB.\n");
            return {};
        }
        block_align = audio->channels * 2;
        bytes_per_second = static_cast<uint64_t>(audio->sample_rate) * block_align;
    }

    // The headers describe the whole stream with the first frame's size, so the frames are
    // expected to share it.
    const uint32_t width = frames[0].width;
    const uint32_t height = frames[0].height;
    const uint32_t frame_bytes = clamp_u32(static_cast<uint64_t>(width) * height * 3);
    const uint32_t n = static_cast<uint32_t>(count);

    AviBuffer avi;
    try {
        // A rough guess of 1 KiB per frame, capped at 1 GiB, which only saves reallocations; the
        // vector still grows as needed.
        avi.bytes.reserve(std::min<size_t>(static_cast<size_t>(count) * 1024, 1u << 30));
    } catch (const std::bad_alloc&) {
        return {};
    }
    avi.fourcc("RIFF");
    // Placeholder at offset 4, patched as the last step.
    avi.u32(0);
    avi.fourcc("AVI ");
    avi.fourcc("LIST");
    // The headers have fixed lengths: 4 for "hdrl", 8 + 56 for avih and 8 + 116 for the video list
    // make 192; the audio list adds 8 + 92. Adding or removing a header field means changing these
    // sums too.
    avi.u32(with_audio ? 292 : 192);
    avi.fourcc("hdrl");
    avi.fourcc("avih");
    avi.u32(56);
    // Microseconds per frame, rounded down: 24 fps gives 41666. The stream header below keeps the
    // exact rate as fps / 1. A rate of zero or less is stored as 0, which also avoids dividing by
    // zero.
    avi.u32(fps > 0 ? 1000000u / static_cast<uint32_t>(fps) : 0);
    avi.u32(0);
    avi.u32(0);
    avi.u32(0x110);
    avi.u32(n);
    avi.u32(0);
    // Must equal the number of "strl" lists that follow. Their order gives the stream numbers used
    // in the chunk names, 00 for video and 01 for audio.
    avi.u32(with_audio ? 2 : 1);
    avi.u32(frame_bytes);
    avi.u32(width);
    avi.u32(height);
    for (int i = 0; i < 4; ++i) {
        avi.u32(0);
    }

    avi.fourcc("LIST");
    avi.u32(116);
    avi.fourcc("strl");
    avi.fourcc("strh");
    avi.u32(56);
    avi.fourcc("vids");
    avi.fourcc("MJPG");
    avi.u32(0);
    avi.u16(0);
    avi.u16(0);
    avi.u32(0);
    avi.u32(1);
    avi.u32(static_cast<uint32_t>(std::max(fps, 0)));
    avi.u32(0);
    avi.u32(n);
    avi.u32(frame_bytes);
    avi.u32(0xFFFFFFFFu);
    avi.u32(0);
    for (int i = 0; i < 4; ++i) {
        avi.u16(0);
    }
    avi.fourcc("strf");
    avi.u32(40);
    // The first 40 is the length of the chunk; this one is the format structure's own size field.
    avi.u32(40);
    avi.u32(width);
    avi.u32(height);
    avi.u16(1);
    avi.u16(24);
    avi.fourcc("MJPG");
    avi.u32(frame_bytes);
    for (int i = 0; i < 4; ++i) {
        avi.u32(0);
    }

    if (with_audio) {
        avi.fourcc("LIST");
        avi.u32(92);
        avi.fourcc("strl");
        avi.fourcc("strh");
        avi.u32(56);
        avi.fourcc("auds");
        avi.u32(0);
        avi.u32(0);
        avi.u16(0);
        avi.u16(0);
        avi.u32(0);
        // The rate divided by this scale is the number of sample blocks per second: 192000 / 4 =
        // 48000 for 48 kHz stereo.
        avi.u32(block_align);
        avi.u32(clamp_u32(bytes_per_second));
        avi.u32(0);
        // Fits 32 bits, because pcm_size is at least twice this count and has passed the limit
        // above.
        avi.u32(static_cast<uint32_t>(audio->sample_count));
        avi.u32(static_cast<uint32_t>(pcm_size));
        avi.u32(0xFFFFFFFFu);
        avi.u32(block_align);
        for (int i = 0; i < 4; ++i) {
            avi.u16(0);
        }
        avi.fourcc("strf");
        avi.u32(16);
        avi.u16(1);
        avi.u16(static_cast<uint16_t>(audio->channels));
        avi.u32(audio->sample_rate);
        avi.u32(clamp_u32(bytes_per_second));
        avi.u16(static_cast<uint16_t>(block_align));
        avi.u16(16);
    }

    avi.fourcc("LIST");
    const size_t movi_size_offset = avi.bytes.size();
    avi.u32(0);
    avi.fourcc("movi");

    std::vector<IndexEntry> index;
    std::vector<uint8_t> jpeg;
    // Bytes still to come after the movi chunks: index, comment list; checked as the file grows.
    const uint64_t tail = 8 + 16 * (static_cast<uint64_t>(n) + 1) + (comment.empty() ? 0 : 20 + comment.size() + 2);
    // Tells whether `more` bytes fit along with everything still to be written, with the audio and
    // its header included. For 100 frames without a comment the tail is 8 + 16 x 101 = 1624 bytes;
    // the extra entry is for audio.
    auto fits = [&](uint64_t more) {
        return avi.bytes.size() + more + tail + (with_audio ? 8 + pcm_size + 1 : 0) <= kMaxContainerBytes;
    };
    try {
        for (int i = 0; i < count; ++i) {
            const tavrin_image_t& frame = frames[i];
            jpeg.clear();
            JpegWriteContext ctx = {jpeg_write_to_vector, &jpeg};
            if (frame.channel != channels ||
                !write_jpeg_with_text(ctx, static_cast<int>(frame.width), static_cast<int>(frame.height),
                                      static_cast<int>(channels), frame.data, used_quality, nullptr)) {
                std::fprintf(stderr, "Error: Failed to encode JPEG frame.\n");
                return {};
            }
            // Counts the chunk header and a possible padding byte. Checking before the append
            // keeps the 32-bit casts below from cutting off an offset or a size.
            if (!fits(8 + jpeg.size() + 1)) {
                std::fprintf(stderr, "Error: AVI container would exceed 4 GiB.\n");
                return {};
            }
            // Taken before the chunk is appended, so the current size is where its header will
            // start: 224 for the first frame of a video without audio, 324 with it.
            index.push_back({{'0', '0', 'd', 'c'},
                             0x10,
                             static_cast<uint32_t>(avi.bytes.size()),
                             static_cast<uint32_t>(jpeg.size())});
            avi.fourcc("00dc");
            avi.u32(static_cast<uint32_t>(jpeg.size()));
            avi.append(jpeg.data(), jpeg.size());
            // RIFF chunks start on even offsets. The padding byte is not part of the stored size:
            // a 1001-byte JPEG occupies 8 + 1001 + 1 bytes.
            if (jpeg.size() % 2 == 1) {
                avi.bytes.push_back(0);
            }
        }
        // No size check is needed here, since each frame's check already kept room for the audio
        // and there is at least one frame.
        if (with_audio) {
            index.push_back(
                {{'0', '1', 'w', 'b'}, 0, static_cast<uint32_t>(avi.bytes.size()), static_cast<uint32_t>(pcm_size)});
            avi.fourcc("01wb");
            avi.u32(static_cast<uint32_t>(pcm_size));
            const size_t start = avi.bytes.size();
            avi.bytes.resize(start + pcm_size);
            uint8_t* out = avi.bytes.data() + start;
            const uint64_t samples = pcm_size / 2;
            for (uint64_t s = 0; s < samples; ++s) {
                // Samples of all channels are copied in the order they have in the input. The
                // unsigned cast keeps the two's complement bits, so -1 becomes FF FF.
                const auto v = static_cast<uint16_t>(to_pcm16(audio->data[s]));
                out[2 * s] = static_cast<uint8_t>(v);
                out[2 * s + 1] = static_cast<uint8_t>(v >> 8);
            }
            if (pcm_size % 2 == 1) {
                avi.bytes.push_back(0);
            }
        }
        // Has to run before anything follows the movi list. The length covers "movi" and its
        // chunks but not the size field itself, hence the 4: a single 1000-byte frame gives 4 + 8
        // + 1000 = 1012.
        avi.patch_u32(movi_size_offset, static_cast<uint32_t>(avi.bytes.size() - movi_size_offset - 4));

        if (!comment.empty()) {
            // Assembled apart so that the list's length is known when its header is written. The
            // text's length includes the terminating zero but not the padding: "test" is stored
            // with length 5, and the list takes 4 + 8 + 5 + 1 = 18 bytes.
            AviBuffer info;
            info.fourcc("INFO");
            info.fourcc("ICMT");
            info.u32(static_cast<uint32_t>(comment.size() + 1));
            info.append(reinterpret_cast<const uint8_t*>(comment.data()), comment.size());
            info.bytes.push_back(0);
            if ((comment.size() + 1) % 2 == 1) {
                info.bytes.push_back(0);
            }
            avi.fourcc("LIST");
            avi.u32(static_cast<uint32_t>(info.bytes.size()));
            avi.append(info.bytes.data(), info.bytes.size());
        }

        avi.fourcc("idx1");
        avi.u32(static_cast<uint32_t>(index.size() * 16));
        for (const IndexEntry& entry : index) {
            avi.fourcc(entry.code);
            avi.u32(entry.flags);
            avi.u32(entry.offset);
            avi.u32(entry.size);
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: out of memory while writing the AVI container.\n");
        return {};
    }
    if (avi.bytes.size() > kMaxContainerBytes) {
        std::fprintf(stderr, "Error: AVI container would exceed 4 GiB.\n");
        return {};
    }
    // The RIFF length leaves out the first 8 bytes, the tag and the length itself.
    avi.patch_u32(4, static_cast<uint32_t>(avi.bytes.size() - 8));
    // A member of a local object is not moved implicitly, so without std::move the whole file
    // would be copied.
    return std::move(avi.bytes);
}

// The container is complete before the path is used, so a failed encoding leaves an existing file
// untouched.
int create_mjpg_avi_from_tavrin_images(const char* path, const tavrin_image_t* frames, int count, int fps, int quality,
                                       const tavrin_audio_t* audio, const std::string& comment) {
    const std::vector<uint8_t> bytes =
        create_mjpg_avi_from_tavrin_images_to_vector(frames, count, fps, quality, audio, comment);
    if (bytes.empty()) {
        return -1;
    }
    if (path == nullptr || !write_binary_file_bytes(path, bytes)) {
        std::perror("Error opening file for writing");
        return -1;
    }
    return 0;
}

std::vector<uint8_t> create_video_from_tavrin_images_to_vector(const std::string&, const tavrin_image_t* frames,
                                                               int count, int fps, int quality,
                                                               const tavrin_audio_t* audio,
                                                               const std::string& comment) {
    return create_mjpg_avi_from_tavrin_images_to_vector(frames, count, fps, quality, audio, comment);
}

int create_video_from_tavrin_images(const char* path, const tavrin_image_t* frames, int count, int fps, int quality,
                                    const tavrin_audio_t* audio, const std::string& comment) {
    return create_mjpg_avi_from_tavrin_images(path, frames, count, fps, quality, audio, comment);
}
