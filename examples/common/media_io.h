// The front end's media layer: decoding uploaded and on-disk images into 8-bit pixel buffers
// (optionally centre-cropped and resized to a requested size), encoding results as PNG or JPEG
// with the generation parameters embedded, and byte-level file helpers. The writers themselves
// live in png_writer, jpeg_writer, avi_writer and wav_io. Every function is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/avi_writer.h"
#include "common/jpeg_writer.h"
#include "common/png_writer.h"
#include "common/wav_io.h"
#include "tavrin.h"

enum class EncodedImageFormat {
    JPEG = 0,
    PNG = 1,
    WEBP = 2,  // recognised by name, refused by the encoders
    UNKNOWN = 3,
};

// Images with more pixels than this are refused from their header, before any pixel is decoded.
constexpr uint64_t kMaxImagePixels = 8192ull * 8192ull;
// Image files larger than this are not read.
constexpr uint64_t kMaxImageFileBytes = 512ull << 20;

// Decodes a PNG, JPEG, BMP, GIF, PSD, TGA, HDR, PIC or PNM image. expected_channels 0 keeps the
// stored channels (grey becomes RGB, grey+alpha becomes RGBA); 1 to 4 converts to that count and
// fails when the image has fewer. With a target size (both > 0) the image is centre-cropped to the
// target aspect ratio and resized to it. Returns a malloc'd buffer (free it with free), or null
// after logging why.
uint8_t* load_image_common(bool from_memory, const char* path_or_bytes, size_t byte_count, int& width, int& height,
                           int target_width, int target_height, int expected_channels, int& channels);
uint8_t* load_image_from_file(const char* path, int& width, int& height, int& channels, int target_width,
                              int target_height, int expected_channels);
uint8_t* load_image_from_memory(const char* bytes, size_t byte_count, int& width, int& height, int& channels,
                                int target_width, int target_height, int expected_channels);
// Fills the record on success; its pixel pointer is null after a failure.
bool load_tavrin_image_from_file(tavrin_image_t* image, const char* path, int target_width, int target_height,
                                 int expected_channels);

// From the file name's extension, case-insensitively: .jpg/.jpeg/.jpe, .png, .webp.
EncodedImageFormat encoded_image_format_from_path(const std::string& path);

// One complete PNG or JPEG file with the parameters text embedded (nothing for an empty text);
// empty for WEBP, UNKNOWN or an encoder failure. quality applies to JPEG only.
std::vector<uint8_t> encode_image_to_vector(EncodedImageFormat format, const uint8_t* pixels, int width, int height,
                                            int channels, const std::string& parameters, int quality);
// The format comes from the path's extension; false for WEBP and UNKNOWN (nothing is created).
bool write_image_to_file(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                         const std::string& parameters, int quality);

// A parameters text that fits one JPEG comment (65521 bytes): a longer text loses the end of its
// human-readable part first, so the trailing "Version: tavrin, TAVRIN: {...}" JSON stays whole;
// when even that is too long the JSON is left out. Never cuts inside a UTF-8 character.
std::string fit_jpeg_comment(const std::string& parameters);

// A regular file's bytes; false for anything else or a read error.
bool read_binary_file_bytes(const char* path, std::vector<uint8_t>& bytes);
bool write_binary_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
uint32_t read_u32_le_bytes(const uint8_t* bytes);
bool is_webp_signature(const uint8_t* bytes, uint64_t length);
// Escapes " & ' < > for XML attribute and text content.
std::string xml_escape(const std::string& text);
