// Baseline sequential JPEG encoder (JFIF 1.01) for 8-bit pixels: Annex K tables scaled by the IJG
// quality rule, 4:2:0 sampling up to quality 90 and 4:4:4 above, a floating-point AAN forward DCT,
// and an optional comment segment "parameters\0<text>\0" between the tables and the frame header.
#pragma once

#include <cstdint>
#include <vector>

typedef void tavrin_jpeg_write_func(void* context, const void* data, int size);

struct JpegWriteContext {
    tavrin_jpeg_write_func* func;
    void* context;
};

// 1 after writing a complete file through ctx; 0, with nothing written, for channels outside 1..4,
// a width or height outside 1..65535, or null pixels. Quality 0 means 90. A text longer than 65521
// bytes is cut there (null: no comment segment).
int write_jpeg_with_text(const JpegWriteContext& ctx, int width, int height, int channels, const unsigned char* pixels,
                         int quality, const char* text);

// Write functions: append to the std::vector<uint8_t> the context points at, or fwrite to the FILE*.
void jpeg_write_to_vector(void* context, const void* data, int size);
void jpeg_write_to_file(void* context, const void* data, int size);
