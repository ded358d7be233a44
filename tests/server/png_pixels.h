// An independent PNG reader for the tests that compare the server's images with the engine's.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_harness.h"

namespace server_test {

// A decoded 8-bit PNG (grey, RGB or RGBA; not interlaced).
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    std::vector<uint8_t> data;
};

// Decodes with zlib and the five row filters, independently of the server's writer.
inline bool decode_png(const std::string& bytes, Pixels& out, std::string& error) {
    if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        error = "no PNG signature";
        return false;
    }
    std::string idat;
    uint8_t depth = 0, colour = 0, interlace = 0;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is skipped
    // unchecked. The loop condition guarantees 12 bytes remain, so the subtraction below cannot
    // wrap.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = be32(bytes, at);
        if (length > bytes.size() - at - 12) {
            error = "chunk past the end";
            return false;
        }
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IHDR" && length >= 13) {
            out.width = be32(bytes, at + 8);
            out.height = be32(bytes, at + 12);
            depth = static_cast<uint8_t>(bytes[at + 16]);
            colour = static_cast<uint8_t>(bytes[at + 17]);
            interlace = static_cast<uint8_t>(bytes[at + 20]);
        } else if (type == "IDAT") {
            // One zlib stream may be split across several IDAT chunks, so the pieces are joined in
            // file order before inflating.
            idat.append(bytes, at + 8, length);
        }
        at += 12 + length;
    }
    out.channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 6 ? 4 : 0;
    // A file with no IHDR also fails here, since depth is still 0. The size limits come before the
    // allocations, which they bound.
    if (depth != 8 || out.channels == 0 || interlace != 0 || out.width == 0 || out.height == 0 || out.width > 4096 ||
        out.height > 4096) {
        error = "unsupported IHDR";
        return false;
    }
    const size_t stride = size_t(out.width) * out.channels;
    // Every row is preceded by its filter byte: a 64x64 RGB image has a stride of 192 and inflates
    // to 193 * 64 = 12352 bytes.
    std::vector<uint8_t> raw((stride + 1) * out.height);
    uLongf raw_size = raw.size();
    // A stream that ends early can still return Z_OK, so the size written back to raw_size is
    // compared too.
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_size != raw.size()) {
        error = "bad image data";
        return false;
    }
    out.data.assign(stride * out.height, 0);
    const size_t bpp = out.channels;
    for (size_t y = 0; y < out.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        uint8_t* row = &out.data[y * stride];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (size_t x = 0; x < stride; ++x) {
            // a, b and c are the reconstructed bytes to the left, above and above left, taken as 0
            // outside the image.
            const int a = x >= bpp ? row[x - bpp] : 0;
            const int b = up != nullptr ? up[x] : 0;
            const int c = up != nullptr && x >= bpp ? up[x - bpp] : 0;
            int predictor = 0;
            switch (filter) {
                case 0:
                    break;
                case 1:
                    predictor = a;
                    break;
                case 2:
                    predictor = b;
                    break;
                case 3:
                    predictor = (a + b) / 2;
                    break;
                case 4: {
                    // Paeth: with a=50, b=60, c=40, p is 70 and the distances are 20, 10 and 30,
                    // so b is chosen. Ties prefer a, then b.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    error = "bad row filter";
                    return false;
            }
            // The cast keeps the sum modulo 256, as the filters require: 200 + 100 gives 44.
            row[x] = static_cast<uint8_t>(in[x] + predictor);
        }
    }
    return true;
}

}  // namespace server_test
