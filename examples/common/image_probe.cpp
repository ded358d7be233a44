#include "common/image_probe.h"

#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t be16(const uint8_t* p) {
    return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

bool probe_png(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Signature, then the first chunk must be IHDR: length 13, type, width, height.
    if (size < 24 || std::memcmp(data, kSignature, 8) != 0 || be32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    width = be32(data + 16);
    height = be32(data + 20);
    return width != 0 && height != 0 && width <= 0x7fffffffu && height <= 0x7fffffffu;
}

bool probe_jpeg(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8) {
        return false;
    }
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xff) {
            return false;
        }
        const uint8_t marker = data[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            at += 2;  // markers without a length
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) {
            return false;  // end of image or start of scan before any frame header
        }
        const size_t length = be16(data + at + 2);
        if (length < 2) {
            return false;
        }
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            if (length < 7 || at + 9 > size) {
                return false;
            }
            height = be16(data + at + 5);
            width = be16(data + at + 7);
            return width != 0 && height != 0;
        }
        at += 2 + length;
    }
    return false;
}

}  // namespace

bool probe_image_size(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    if (data == nullptr) {
        return false;
    }
    return probe_png(data, size, width, height) || probe_jpeg(data, size, width, height);
}
