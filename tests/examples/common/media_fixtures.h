// Small images and encodings made in the tests themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/media_io.h"

// A w x h image with c channels whose samples vary smoothly with position.
inline std::vector<uint8_t> gradient(int w, int h, int c) {
    // Widening the first factor makes the whole product size_t arithmetic, so it is not limited to
    // the range of int.
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * c);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                // Samples are interleaved by pixel. The max keeps the divisor at 1 or more for an
                // image one pixel wide or high. Sums wrap at 256: the bottom right pixel in
                // channel 2 is 255 + 97 + 120 = 472, stored as 216.
                pixels[(static_cast<size_t>(y) * w + x) * c + k] =
                    static_cast<uint8_t>((x * 255 / std::max(w - 1, 1) + y * 97 / std::max(h - 1, 1) + k * 60) & 0xFF);
            }
        }
    }
    return pixels;
}

// A smooth image without sharp edges, for lossy round trips.
inline std::vector<uint8_t> smooth(int w, int h, int c) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * c);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                // With up to three channels the largest sum is 20 + 150 + 60 + 20 = 250, so no
                // sample wraps and no edge appears.
                pixels[(static_cast<size_t>(y) * w + x) * c + k] =
                    static_cast<uint8_t>(20 + x * 150 / std::max(w - 1, 1) + y * 60 / std::max(h - 1, 1) + k * 10);
            }
        }
    }
    return pixels;
}

inline std::vector<uint8_t> png_of(const std::vector<uint8_t>& pixels, int w, int h, int c,
                                   const std::string& text = "") {
    return encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), w, h, c, text, 0);
}

// RFC 4648 base64 with padding.
inline std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Comparing i + 2 with the size, rather than subtracting from it, keeps the unsigned
    // arithmetic right for empty input.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        // One leftover byte fills two characters, with zero bits at the end: 0x4D gives indexes 19
        // and 16, so "TQ==".
        const uint32_t v = bytes[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two leftover bytes fill three characters: 0x4D 0x61 gives "TWE=".
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
