/*
 * Converts between float samples and WAV files. The writer puts down a 44-byte header computed
 * from the sample count, then streams the samples through a small block. The reader first walks
 * the chunks, noting the format and where the data lies, then validates both together, and only
 * then loads the data and converts it sample by sample. Header fields and integer samples go
 * through byte-wise little-endian helpers, so they don't depend on the host's byte order.
 */
#include "common/wav_io.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get_u32(const uint8_t* p) {
    // Each byte is widened before its shift; p[3] << 24 as a plain int could run into the sign
    // bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A short read counts as failure, whether it came from the end of the file or an error.
bool read_exact(FILE* f, void* data, size_t size) {
    return std::fread(data, 1, size, f) == size;
}

}  // namespace

bool write_wav_to_file(const std::string& path, const float* samples, uint64_t frames, uint32_t channels,
                       uint32_t sample_rate) {
    if (samples == nullptr || frames == 0 || channels == 0 || sample_rate == 0) {
        return false;
    }
    uint64_t count = 0;
    // The second test keeps count * 2, the byte size below, from overflowing.
    if (__builtin_mul_overflow(frames, static_cast<uint64_t>(channels), &count) || count > UINT64_MAX / 2) {
        return false;
    }
    FilePtr file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        return false;
    }
    const uint64_t data_size = count * 2;
    uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 + data_size - 8.
    put_u32(header + 4, static_cast<uint32_t>(data_size + 36));
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);
    put_u16(header + 22, static_cast<uint16_t>(channels));
    put_u32(header + 24, sample_rate);
    // Bytes per second: 44100 Hz stereo gives 44100 * 2 * 2 = 176400, with a frame size of 4 in
    // the next field.
    put_u32(header + 28, static_cast<uint32_t>(static_cast<uint64_t>(sample_rate) * channels * 2));
    put_u16(header + 32, static_cast<uint16_t>(channels * 2));
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_u32(header + 40, static_cast<uint32_t>(data_size));
    std::fwrite(header, 1, sizeof(header), file.get());

    // The size must stay even: samples add 2 bytes each, and the flush below waits for used to
    // equal it exactly.
    uint8_t block[8192];
    size_t used = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // fmin returns the other operand for NaN, so no NaN reaches the integer conversion, where
        // it would be undefined.
        const float clamped = std::fmax(std::fmin(samples[i], 1.0f), -1.0f);
        // 0.5 scales to 16383.5 and rounds to 16384; -1 gives -32767, so -32768 is never written.
        const auto v = static_cast<int16_t>(std::nearbyint(clamped * 32767.0f));
        put_u16(block + used, static_cast<uint16_t>(v));
        used += 2;
        if (used == sizeof(block)) {
            std::fwrite(block, 1, used, file.get());
            used = 0;
        }
    }
    std::fwrite(block, 1, used, file.get());
    // Flushing first lets a delayed write error show in ferror, which also remembers failures of
    // the earlier writes; the result of fclose is dropped by the deleter.
    std::fflush(file.get());
    return std::ferror(file.get()) == 0;
}

bool load_wav_from_file(const std::string& path, std::vector<float>& samples, uint32_t& sample_rate,
                        uint32_t& channels) {
    // A failure after the format chunk leaves its rate and channel count in the outputs; only
    // samples is sure to be empty.
    samples.clear();
    sample_rate = 0;
    channels = 0;
    FilePtr file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return false;
    }
    FILE* f = file.get();
    uint8_t riff[12];
    if (!read_exact(f, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return false;
    }
    if (std::fseek(f, 0, SEEK_END) != 0) {
        return false;
    }
    const long file_end = std::ftell(f);
    if (file_end < 12 || std::fseek(f, 12, SEEK_SET) != 0) {
        return false;
    }

    uint16_t format = 0;
    uint16_t block_align = 0;
    uint16_t bits = 0;
    long data_pos = -1;
    uint32_t data_size = 0;
    uint8_t chunk[8];
    while (read_exact(f, chunk, 8)) {
        const uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // 16 bytes cover the fields read below, and 1024 is the size of the buffer.
            if (size < 16 || size > 1024) {
                return false;
            }
            uint8_t fmt[1024];
            if (!read_exact(f, fmt, size)) {
                return false;
            }
            format = get_u16(fmt);
            channels = get_u16(fmt + 2);
            sample_rate = get_u32(fmt + 4);
            block_align = get_u16(fmt + 12);
            bits = get_u16(fmt + 14);
            // The extensible format keeps the real format code in the first two bytes of its
            // sub-format field, at offset 24.
            if (format == 0xFFFE && size >= 40) {
                format = get_u16(fmt + 24);
            }
        } else {
            const long position = std::ftell(f);
            if (std::memcmp(chunk, "data", 4) == 0) {
                // The data is only noted here, so a format chunk may also come after it.
                data_pos = position;
                data_size = size;
            }
            // A chunk that runs past the end of the file ends the walk (a data chunk is refused below).
            if (position < 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(file_end - position) ||
                std::fseek(f, static_cast<long>(size), SEEK_CUR) != 0) {
                break;
            }
        }
        // Chunks are padded to even length: one of 3 bytes takes up 4.
        if (size % 2 == 1 && std::fseek(f, 1, SEEK_CUR) != 0) {
            break;
        }
    }

    // Rounds up to whole bytes: 12 bits need 2. The checks below also keep block_align from being
    // zero in the later division.
    const uint32_t bytes_per_sample = (static_cast<uint32_t>(bits) + 7) / 8;
    if (data_pos < 0 || data_size == 0 || channels == 0 || sample_rate == 0 || block_align == 0 || bits == 0 ||
        block_align < channels * bytes_per_sample || (format != 1 && format != 3) || data_size < block_align ||
        static_cast<uint64_t>(data_size) > static_cast<uint64_t>(file_end - data_pos)) {
        return false;
    }
    const bool supported = (format == 3 && (bits == 32 || bits == 64)) ||
                           (format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32));
    if (!supported) {
        return false;
    }
    std::clearerr(f);
    std::vector<uint8_t> data(data_size);
    if (std::fseek(f, data_pos, SEEK_SET) != 0 || !read_exact(f, data.data(), data.size())) {
        return false;
    }
    // A trailing partial frame is dropped: 10 bytes with a block_align of 4 give 2 frames.
    const size_t frames = data_size / block_align;
    samples.resize(frames * channels);
    for (size_t frame = 0; frame < frames; ++frame) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Stepping by block_align skips any extra bytes at the end of a frame.
            const uint8_t* p = data.data() + frame * block_align + c * bytes_per_sample;
            float v = 0.0f;
            if (format == 3 && bits == 32) {
                // Float samples are not clamped, so values outside -1..1 and NaN pass through.
                std::memcpy(&v, p, 4);
            } else if (format == 3) {
                double d = 0.0;
                std::memcpy(&d, p, 8);
                // Narrowed without undefined behaviour: values beyond float's range become infinities.
                v = d > FLT_MAX ? INFINITY : d < -FLT_MAX ? -INFINITY : static_cast<float>(d);
            } else if (bits == 8) {
                // 8-bit samples are unsigned around 128: 0 becomes -1 and 128 becomes 0.
                v = (static_cast<int>(p[0]) - 128) / 128.0f;
            } else if (bits == 16) {
                v = static_cast<int16_t>(get_u16(p)) / 32768.0f;
            } else if (bits == 24) {
                // The three bytes go into the top of the word so the shift back extends the sign:
                // FF FF FF becomes -1.
                int32_t s = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                                 static_cast<uint32_t>(p[2]) << 24) >>
                            8;
                v = static_cast<float>(s) / 8388608.0f;
            } else {
                v = static_cast<float>(static_cast<int32_t>(get_u32(p))) / 2147483648.0f;
            }
            samples[frame * channels + c] = v;
        }
    }
    return true;
}
