// Helpers of the reference-image tests: numpy arrays (.npy, uncompressed .npz), the engine's log
// on the test output and the PSNR of two 8-bit images.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin.h"

namespace refimg {

// Loads reference arrays from disk and measures how close two images are. File bytes come in
// through read_file, which returns an empty vector when the file can't be opened; read_npy passes
// them whole to parse_npy, while read_npz_entry first finds the named member in the zip directory
// and passes on only its bytes. Failures show as a false return, and the output array is
// meaningful only after true. The log callback and psnr stand apart from this path.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Built byte by byte, so the host's byte order and the pointer's alignment don't matter: 34 12
// reads as 0x1234. The caller must make sure the bytes exist.
inline uint32_t le16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
inline uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// One numpy array: the raw data and the shape. Only the dtypes the references use ('|u1', '<f4').
struct NpyArray {
    std::string descr;
    std::vector<int64_t> shape;
    // Raw little-endian element bytes; copy them out with memcpy to read floats.
    std::vector<uint8_t> data;
};

// A version-1 .npy image in C order.
inline bool parse_npy(const uint8_t* npy, size_t size, NpyArray& out) {
    if (size < 10 || std::memcmp(npy, "\x93NUMPY\x01\x00", 8) != 0) {
        return false;
    }
    // The fixed part is 10 bytes: magic and version in the first 8, then this 16-bit header
    // length.
    const size_t header_len = le16(npy + 8);
    if (10 + header_len > size) {
        return false;
    }
    const std::string header(reinterpret_cast<const char*>(npy + 10), header_len);
    const size_t d = header.find("'descr': '");
    const size_t s = header.find("'shape': (");
    if (d == std::string::npos || s == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos) {
        return false;
    }
    out.descr = header.substr(d + 10, header.find('\'', d + 10) - (d + 10));
    out.shape.clear();
    // Starting at 1 makes an empty shape "()" count as one element.
    size_t count = 1;
    for (size_t q = s + 10; q < header.size() && header[q] != ')';) {
        if (std::isdigit(static_cast<unsigned char>(header[q]))) {
            size_t used = 0;
            out.shape.push_back(std::stoll(header.substr(q), &used));
            count *= static_cast<size_t>(out.shape.back());
            q += used;
        } else {
            ++q;
        }
    }
    const size_t item = out.descr == "<f4" ? 4 : out.descr == "|u1" ? 1 : 0;
    // The data must fill the rest exactly: shape (2, 3) of '<f4' needs 24 bytes. The earlier
    // bounds check keeps this subtraction from wrapping.
    if (item == 0 || count * item != size - 10 - header_len) {
        return false;
    }
    out.data.assign(npy + 10 + header_len, npy + size);
    return true;
}

inline bool read_npy(const std::string& path, NpyArray& out) {
    const std::vector<uint8_t> bytes = read_file(path);
    // A missing file arrives as zero bytes and fails the parser's size check.
    return parse_npy(bytes.data(), bytes.size(), out);
}

// One array of an uncompressed .npz (numpy's savez).
inline bool read_npz_entry(const std::vector<uint8_t>& zip, const std::string& name, NpyArray& out) {
    // The central directory, from the end-of-directory record.
    if (zip.size() < 22) {
        return false;
    }
    // The record takes 22 bytes plus an optional trailing comment, so the search starts at the
    // last possible place and moves back.
    size_t eocd = zip.size() - 22;
    while (eocd > 0 && le32(&zip[eocd]) != 0x06054b50u) {
        --eocd;
    }
    if (le32(&zip[eocd]) != 0x06054b50u) {
        return false;
    }
    const uint32_t entries = le16(&zip[eocd + 10]);
    size_t p = le32(&zip[eocd + 16]);
    for (uint32_t i = 0; i < entries && p + 46 <= zip.size(); ++i) {
        if (le32(&zip[p]) != 0x02014b50u) {
            return false;
        }
        const uint32_t method = le16(&zip[p + 10]);
        const uint32_t size = le32(&zip[p + 20]);
        const uint32_t name_len = le16(&zip[p + 28]);
        const uint32_t extra_len = le16(&zip[p + 30]);
        const uint32_t comment_len = le16(&zip[p + 32]);
        const size_t local = le32(&zip[p + 42]);
        const std::string entry(reinterpret_cast<const char*>(&zip[p + 46]), name_len);
        // Advance before the name test, so that `continue` lands on the next directory entry.
        p += 46 + name_len + extra_len + comment_len;
        if (entry != name + ".npy") {
            continue;
        }
        // Method 0 means stored; a compressed member is refused because nothing here inflates it.
        if (method != 0 || local + 30 > zip.size()) {
            return false;
        }
        // The local header has its own name and extra lengths, which can differ from the
        // directory's, so the data offset must use these.
        const size_t data = local + 30 + le16(&zip[local + 26]) + le16(&zip[local + 28]);
        if (data + size > zip.size() || size < 10) {
            return false;
        }
        return parse_npy(&zip[data], size, out);
    }
    return false;
}

// Warnings and errors go to the test's output (everything with TAVRIN_TEST_VERBOSE set).
inline void print_log(tavrin_log_level_t level, const char* text, void*) {
    // Read once, on the first call; later changes to the environment have no effect.
    static const bool verbose = std::getenv("TAVRIN_TEST_VERBOSE") != nullptr;
    if (verbose || level >= TAVRIN_LOG_WARN) {
        std::fputs(text, stderr);
    }
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0.0;
    // Indexes both images by the first one's size, so callers must pass equal, non-empty sizes.
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    const double mse = se / double(a.size());
    // Identical images would give infinity, so 99 stands for a perfect match. A difference of one
    // level everywhere gives about 48.1 dB.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace refimg
