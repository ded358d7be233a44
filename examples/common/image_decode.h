// Decoding of untrusted image bytes: PNG through libpng and JPEG through libjpeg-turbo, the two
// formats the API accepts. Both libraries report every malformed input as an error (caught here,
// never an abort), and the pixel count is checked from the header before anything is allocated for
// the pixels, as is the size of the data the header promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageDecodeStatus {
    ok,
    unsupported,  // neither PNG nor JPEG
    too_large,    // more pixels than allowed, judged from the header
    failed,       // malformed, truncated or too short for its declared size
};

struct DecodedImage {
    uint8_t* pixels = nullptr;  // malloc'd, 8-bit samples, rows top to bottom; the caller frees it
    int width = 0;
    int height = 0;
    int channels = 0;  // as stored: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
};

// PNG (palettes, low bit depths and transparency expanded, 16-bit samples narrowed to their high
// byte, no gamma or colour conversion) or JPEG (grey stays grey, colour becomes RGB, CMYK is
// multiplied down to RGB). At most `max_pixels` pixels; `reason` says why anything but ok.
ImageDecodeStatus decode_image(const uint8_t* data, size_t size, uint64_t max_pixels, DecodedImage& out,
                               std::string& reason);
