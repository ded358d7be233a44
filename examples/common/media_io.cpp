/*
 * Moves images and raw bytes between files, memory and pixel buffers. Loading runs as one pipeline
 * in load_image_common: read with a size limit, decode, convert the channel count, then crop and
 * resize if a target size is given; each stage replaces the buffer held by one owning pointer,
 * which is released to the caller at the end. Encoding picks a writer by format and passes it the
 * parameters text, shortened first for JPEG. The file helpers at the end check for regular files
 * and report errors as false.
 */
#include "common/media_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/image_decode.h"
#include "common/log_printer.h"
#include "stb_image_resize.h"

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Pixel buffers are allocated with malloc and handed to callers who release them with free, so the
// smart pointer must use free too; the default delete would not match the allocation.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using PixelBuffer = std::unique_ptr<uint8_t, MallocFree>;

// The sign checks come before the casts, because -1 would turn into 4294967295 as a uint32_t. The
// byte limit allows four channels at the largest pixel count: 8192 * 8192 * 4 = 268435456.
bool byte_count(int w, int h, int c, size_t& out) {
    return w > 0 && h > 0 && c > 0 &&
           tavrin_image_byte_count(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(c),
                                   kMaxImagePixels * 4, &out);
}

// Reads a regular file of at most max_bytes.
bool read_file_limited(const char* path, uint64_t max_bytes, std::vector<uint8_t>& bytes) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > max_bytes) {
        return false;
    }
    // The size is checked again after reading, since the file may have grown between the stat call
    // and the read.
    return read_binary_file_bytes(path, bytes) && bytes.size() <= max_bytes;
}

// In place, `count` pixels of `from` channels to fewer `to` channels: alpha dropped, colour to grey
// as (77 R + 150 G + 29 B) / 256.
void drop_channels(uint8_t* pixels, size_t count, int from, int to) {
    // Works front to back because `to` is smaller than `from`: the write position never passes the
    // read position, so no unread pixel is overwritten. Grey and alpha are computed before the
    // first write, since the first pixel's source and destination are the same bytes.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* src = pixels + i * static_cast<size_t>(from);
        uint8_t* dst = pixels + i * static_cast<size_t>(to);
        const bool colour = from >= 3;
        // The weights add up to 256, so white stays 255 and the result fits a byte. Pure red gives
        // 255 * 77 >> 8 = 76.
        const uint8_t grey = colour ? static_cast<uint8_t>((src[0] * 77 + src[1] * 150 + src[2] * 29) >> 8) : src[0];
        const uint8_t alpha = from == 2 || from == 4 ? src[from - 1] : 255;
        if (to == 1) {
            dst[0] = grey;
        } else if (to == 2) {
            dst[0] = grey;
            dst[1] = alpha;
        } else {  // 4 -> 3
            // From the second pixel on, the ranges overlap: pixel 1 moves from bytes 4..6 to bytes
            // 3..5. This needs memmove, not memcpy.
            std::memmove(dst, src, 3);
        }
    }
}

}  // namespace

uint8_t* load_image_common(bool from_memory, const char* path_or_bytes, size_t byte_count_in, int& width, int& height,
                           int target_width, int target_height, int expected_channels, int& channels) {
    // Used only in log messages. In memory mode the pointer addresses image bytes that need not
    // end in a null, so it must not be printed as a string.
    const char* name = from_memory ? "memory" : (path_or_bytes != nullptr ? path_or_bytes : "");
    std::vector<uint8_t> file_bytes;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(path_or_bytes);
    size_t size = byte_count_in;
    if (!from_memory) {
        if (!read_file_limited(path_or_bytes, kMaxImageFileBytes, file_bytes)) {
            FE_LOG_ERROR("load image from '%s' failed", name);
            return nullptr;
        }
        // `data` now points into file_bytes, which therefore has to stay alive and unchanged until
        // decoding is done.
        data = file_bytes.data();
        size = file_bytes.size();
    }
    if (expected_channels < 0 || expected_channels > 4) {
        FE_LOG_ERROR("error: cannot load an image with %d channels, image_path = %s", expected_channels, name);
        return nullptr;
    }
    DecodedImage decoded;
    std::string reason;
    const ImageDecodeStatus status = decode_image(data, size, kMaxImagePixels, decoded, reason);
    if (status == ImageDecodeStatus::too_large) {
        FE_LOG_ERROR("error: %s, image_path = %s", reason.c_str(), name);
        return nullptr;
    }
    if (status != ImageDecodeStatus::ok) {
        FE_LOG_ERROR("load image from '%s' failed: %s", name, reason.c_str());
        return nullptr;
    }
    // Takes ownership of the decoded buffer, so each early return below frees it.
    PixelBuffer pixels(decoded.pixels);
    int w = decoded.width;
    int h = decoded.height;
    const int stored = decoded.channels;
    if (w < 1) {
        FE_LOG_ERROR("error: the width of image must be greater than 0, image_path = %s", name);
        return nullptr;
    }
    if (h < 1) {
        FE_LOG_ERROR("error: the height of image must be greater than 0, image_path = %s", name);
        return nullptr;
    }

    // One conversion for every caller: grey (with or without alpha) becomes RGB(A) when colour or the
    // stored channels are asked for, an opaque alpha is added where RGBA is asked of RGB, and extra
    // channels are dropped.
    int c = stored;
    // With expected_channels 0, stored counts 1, 2, 3 and 4 become 3, 4, 3 and 4. Any other value
    // is used as it is, whether that widens or narrows the image.
    const int wanted = expected_channels == 0 ? (stored == 1 || stored == 2 ? stored + 2 : stored) : expected_channels;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Widening needs a second buffer because the result is larger than the source. Grey is copied
    // into all three colour channels, and a source without alpha gets 255. Going from grey with
    // alpha to RGB leaves the alpha out.
    if (wanted > stored) {
        size_t bytes = 0;
        PixelBuffer widened;
        if (byte_count(w, h, wanted, bytes)) {
            widened.reset(static_cast<uint8_t*>(std::malloc(bytes)));
        }
        if (!widened) {
            FE_LOG_ERROR("error: allocate memory for channel promotion, image_path = %s", name);
            return nullptr;
        }
        const bool grey = stored <= 2;
        const bool source_alpha = stored == 2 || stored == 4;
        const uint8_t* src = pixels.get();
        uint8_t* dst = widened.get();
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* from = src + i * static_cast<size_t>(stored);
            uint8_t* to = dst + i * static_cast<size_t>(wanted);
            const uint8_t alpha = source_alpha ? from[stored - 1] : 255;
            if (wanted == 2) {
                to[0] = from[0];
                to[1] = alpha;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                to[k] = grey ? from[0] : from[k];
            }
            if (wanted == 4) {
                to[3] = alpha;
            }
        }
        pixels = std::move(widened);
        c = wanted;
    } else if (wanted < stored) {
        drop_channels(pixels.get(), count, stored, wanted);
        c = wanted;
    }

    // Both target sides must be positive; if only one is, the image keeps its size. An image that
    // already matches skips the crop and the resize.
    if (target_width > 0 && target_height > 0 && (w != target_width || h != target_height)) {
        size_t target_bytes = 0;
        // The product is formed in 64 bits, where two positive ints cannot overflow.
        if (static_cast<uint64_t>(target_width) * static_cast<uint64_t>(target_height) > kMaxImagePixels ||
            !byte_count(target_width, target_height, c, target_bytes)) {
            FE_LOG_ERROR("error: target size %dx%d exceeds the limit of %llu pixels, image_path = %s", target_width,
                         target_height, static_cast<unsigned long long>(kMaxImagePixels), name);
            return nullptr;
        }
        const float target_aspect = static_cast<float>(target_width) / static_cast<float>(target_height);
        const float source_aspect = static_cast<float>(w) / static_cast<float>(h);
        int crop_w = w;
        int crop_h = h;
        int crop_x = 0;
        int crop_y = 0;
        // Only the side that is too long is cut, equally at both ends. For 1920x1080 with target
        // 512x512 the aspect 1.78 exceeds 1, so crop_w = 1080 and crop_x = (1920 - 1080) / 2 =
        // 420.
        if (source_aspect > target_aspect) {
            crop_w = static_cast<int>(static_cast<float>(h) * target_aspect);
            crop_x = (w - crop_w) / 2;
        } else if (source_aspect < target_aspect) {
            crop_h = static_cast<int>(static_cast<float>(w) / target_aspect);
            crop_y = (h - crop_h) / 2;
        }
        // A surplus of one pixel halves to offset 0 and is not cropped: 513x512 goes to 512x512 by
        // resizing alone. The size checks also skip a crop that would round down to nothing, as
        // with a very thin image; the whole image is then resized.
        if ((crop_x != 0 || crop_y != 0) && crop_w > 0 && crop_h > 0) {
            FE_LOG_INFO("crop input image from %dx%d to %dx%d, image_path = %s", w, h, crop_w, crop_h, name);
            size_t crop_bytes = 0;
            PixelBuffer cropped;
            if (byte_count(crop_w, crop_h, c, crop_bytes)) {
                cropped.reset(static_cast<uint8_t*>(std::malloc(crop_bytes)));
            }
            if (!cropped) {
                FE_LOG_ERROR("error: allocate memory for crop\n");
                return nullptr;
            }
            // Rows are tightly packed, so offsets are plain products. In the 1920 to 1080 example
            // with three channels, each copy takes 3240 bytes starting 420 * 3 = 1260 bytes into a
            // source row of 5760.
            const size_t src_row = static_cast<size_t>(w) * c;
            const size_t dst_row = static_cast<size_t>(crop_w) * c;
            for (int row = 0; row < crop_h; ++row) {
                std::memcpy(
                    cropped.get() + row * dst_row,
                    pixels.get() + (static_cast<size_t>(row) + crop_y) * src_row + static_cast<size_t>(crop_x) * c,
                    dst_row);
            }
            pixels = std::move(cropped);
            w = crop_w;
            h = crop_h;
        }
        FE_LOG_INFO("resize input image from %dx%d to %dx%d", w, h, target_width, target_height);
        PixelBuffer resized(static_cast<uint8_t*>(std::malloc(target_bytes)));
        if (!resized) {
            FE_LOG_ERROR("error: allocate memory for resize input image\n");
            return nullptr;
        }
        // A stride of 0 means tightly packed rows. For RGBA, channel 3 is named as alpha so that
        // colours are weighted by it and transparent pixels do not bleed into the edges. The sRGB
        // setting makes the filter average in linear light.
        if (!stbir_resize_uint8_generic(pixels.get(), w, h, 0, resized.get(), target_width, target_height, 0, c,
                                        c == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                                        STBIR_COLORSPACE_SRGB, nullptr)) {
            FE_LOG_ERROR("error: resize input image failed, image_path = %s", name);
            return nullptr;
        }
        pixels = std::move(resized);
        w = target_width;
        h = target_height;
    }
    // The outputs are written only here, so a failed load leaves the caller's width, height and
    // channels as they were.
    width = w;
    height = h;
    channels = c;
    return pixels.release();
}

uint8_t* load_image_from_file(const char* path, int& width, int& height, int& channels, int target_width,
                              int target_height, int expected_channels) {
    return load_image_common(false, path, 0, width, height, target_width, target_height, expected_channels, channels);
}

uint8_t* load_image_from_memory(const char* bytes, size_t byte_count, int& width, int& height, int& channels,
                                int target_width, int target_height, int expected_channels) {
    return load_image_common(true, bytes, byte_count, width, height, target_width, target_height, expected_channels,
                             channels);
}

bool load_tavrin_image_from_file(tavrin_image_t* image, const char* path, int target_width, int target_height,
                                 int expected_channels) {
    if (image == nullptr) {
        return false;
    }
    int w = 0;
    int h = 0;
    int c = 0;
    // Replaces the record's pointer without freeing the buffer it held before. After a failure the
    // pointer is null, but width, height and channel keep their old values.
    image->data = load_image_from_file(path, w, h, c, target_width, target_height, expected_channels);
    if (image->data == nullptr) {
        return false;
    }
    image->width = static_cast<uint32_t>(w);
    image->height = static_cast<uint32_t>(h);
    image->channel = static_cast<uint32_t>(c);
    return true;
}

EncodedImageFormat encoded_image_format_from_path(const std::string& path) {
    // Only the last extension counts: "a.jpg.PNG" is a PNG. A name that is just ".png" has no
    // extension for std::filesystem and gives UNKNOWN.
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
        return EncodedImageFormat::JPEG;
    }
    if (extension == ".png") {
        return EncodedImageFormat::PNG;
    }
    if (extension == ".webp") {
        return EncodedImageFormat::WEBP;
    }
    return EncodedImageFormat::UNKNOWN;
}

namespace {

// A JPEG segment length is 16 bits and counts its own two bytes. Taking those, the 11 bytes of
// "parameters" with its null, and the closing null from 65535 leaves 65521.
constexpr size_t kJpegCommentMax = 0xFFF1;

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
size_t utf8_prefix(const std::string& s, size_t limit) {
    if (s.size() <= limit) {
        return s.size();
    }
    size_t n = limit;
    // Continuation bytes have the form 10xxxxxx. If a two-byte character occupies bytes 9 and 10
    // and the limit is 10, s[10] is a continuation byte, so n steps back to 9 and the whole
    // character is left out. Reading s[limit] is valid because the text is longer than the limit
    // here.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

}  // namespace

std::string fit_jpeg_comment(const std::string& parameters) {
    if (parameters.size() <= kJpegCommentMax) {
        return parameters;
    }
    static const std::string kTail = "Version: tavrin, TAVRIN: ";
    // Searches from the end, because the human-readable part may itself contain the marker text.
    const size_t tail_at = parameters.rfind(kTail);
    if (tail_at != std::string::npos && parameters.size() - tail_at <= kJpegCommentMax) {
        const std::string human = parameters.substr(0, tail_at);
        // The tail is reserved first and the human part gets the rest: a tail of 500 bytes leaves
        // 65521 - 500 = 65021 for the text before it.
        const size_t keep = utf8_prefix(human, kJpegCommentMax - (parameters.size() - tail_at));
        return human.substr(0, keep) + parameters.substr(tail_at);
    }
    // Reached when there is no marker, where the whole text counts as human-readable, or when the
    // tail alone is over the limit and is dropped.
    const std::string human = tail_at != std::string::npos ? parameters.substr(0, tail_at) : parameters;
    return human.substr(0, utf8_prefix(human, kJpegCommentMax));
}

std::vector<uint8_t> encode_image_to_vector(EncodedImageFormat format, const uint8_t* pixels, int width, int height,
                                            int channels, const std::string& parameters, int quality) {
    std::vector<uint8_t> out;
    if (format == EncodedImageFormat::PNG) {
        int length = 0;
        unsigned char* png = write_png_with_text(pixels, 0, width, height, channels, &length,
                                                 parameters.empty() ? nullptr : parameters.c_str());
        if (png != nullptr) {
            // The PNG writer returns a malloc'd buffer, which is copied into the vector and then
            // freed here.
            out.assign(png, png + length);
            std::free(png);
        }
    } else if (format == EncodedImageFormat::JPEG) {
        const std::string comment = fit_jpeg_comment(parameters);
        JpegWriteContext ctx = {jpeg_write_to_vector, &out};
        if (!write_jpeg_with_text(ctx, width, height, channels, pixels, quality,
                                  comment.empty() ? nullptr : comment.c_str())) {
            out.clear();
        }
    }
    return out;
}

bool write_image_to_file(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                         const std::string& parameters, int quality) {
    const EncodedImageFormat format = encoded_image_format_from_path(path);
    if (format == EncodedImageFormat::PNG) {
        // The PNG is encoded in memory before the file is opened, so an encoder failure leaves a
        // file already at this path untouched.
        const std::vector<uint8_t> png =
            encode_image_to_vector(format, pixels, width, height, channels, parameters, quality);
        if (png.empty()) {
            return false;
        }
        FilePtr file(std::fopen(path.c_str(), "wb"), &std::fclose);
        if (!file) {
            return false;
        }
        std::fwrite(png.data(), 1, png.size(), file.get());
        return true;
    }
    if (format == EncodedImageFormat::JPEG) {
        FilePtr file(std::fopen(path.c_str(), "wb"), &std::fclose);
        if (!file) {
            return false;
        }
        const std::string comment = fit_jpeg_comment(parameters);
        // The JPEG goes straight to the open file through the write function, whose context must
        // be the FILE pointer itself.
        JpegWriteContext ctx = {jpeg_write_to_file, file.get()};
        return write_jpeg_with_text(ctx, width, height, channels, pixels, quality,
                                    comment.empty() ? nullptr : comment.c_str()) == 1;
    }
    return false;
}

bool read_binary_file_bytes(const char* path, std::vector<uint8_t>& bytes) {
    struct stat st;
    // Checked before opening, since opening a FIFO for reading could block until a writer appears.
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    FilePtr file(std::fopen(path, "rb"), &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return false;
    }
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // An empty file is a success with an empty vector. A short read returns false, but `bytes` has
    // already been resized by then, so callers must not use it after a failure.
    return size == 0 || std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

bool write_binary_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FilePtr file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        return false;
    }
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    }
    // Buffered data may fail to reach the disk only when it is flushed, and the smart pointer
    // discards the result of fclose. Flushing here brings such an error to light, and ferror also
    // catches an earlier failed fwrite.
    return std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
}

// The caller must provide four readable bytes. The bytes 78 56 34 12 give 0x12345678 on any host.
// Casting before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t read_u32_le_bytes(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first, so a short
// buffer is not read past its end.
bool is_webp_signature(const uint8_t* bytes, uint64_t length) {
    return bytes != nullptr && length >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 &&
           std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the ampersands added by a replacement are not
    // escaped again. Other bytes, including UTF-8 sequences, pass through unchanged.
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
