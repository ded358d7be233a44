// The PNG encoder of results and previews: 8-bit pixels, per-row filter by least absolute cost,
// one zlib stream (level 1) in one IDAT chunk, and the generation parameters in a "parameters"
// text chunk right after IHDR (tEXt for ASCII text, iTXt (UTF-8) otherwise).
#pragma once

#include <cstdint>

// The whole file in a malloc'd buffer (free it with free) with its size in *out_len; null when the
// input is invalid (channels outside 1..4, a zero or negative size, sizes whose byte counts do not
// fit) or memory or zlib fail. stride 0 means x * n. text may be null (no text chunk).
unsigned char* write_png_with_text(const unsigned char* pixels, int stride, int x, int y, int n, int* out_len,
                                   const char* text);

typedef void tavrin_write_func(void* context, void* data, int size);

// Encodes with write_png_with_text and hands the whole file to `func` in one call: 1, or 0 (func not
// called) when encoding failed.
int stbi_ext_write_png_to_func(tavrin_write_func* func, void* context, int x, int y, int n, const void* pixels,
                               int stride, const char* text);
