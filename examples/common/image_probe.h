// The size an encoded PNG or JPEG image declares in its header, read without decoding anything, so
// callers can refuse an image by its pixel count before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>

// True for a PNG (IHDR) or a JPEG (first start-of-frame segment) whose header declares a non-zero
// width and height; false for anything else, a truncated header included.
bool probe_image_size(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);
