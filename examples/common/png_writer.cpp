/*
 * Builds a PNG in memory: each pixel row is filtered with the cheapest of five predictors, the
 * filtered rows become one zlib stream, and the chunks are laid out in a malloc'd buffer. That
 * buffer's size is summed before anything is written, because put_u32 and put_chunk advance a
 * cursor with no bounds check; a new chunk must also be added to that sum.
 * stbi_ext_write_png_to_func runs the same encoder and passes the bytes to a callback.
 */
#include "common/png_writer.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The lambda runs once, under the thread-safe initialisation of a function static; t is static
// too, so the returned pointer stays valid.
const uint32_t* crc_table() {
    static const auto table = [] {
        static uint32_t t[256];
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The register starts as all ones and is inverted at the end, as PNG requires; a reader that
// checks CRCs rejects chunks computed otherwise.
uint32_t crc32_of(const unsigned char* data, size_t size) {
    const uint32_t* table = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Big-endian, as PNG stores integers: 0x01020304 becomes 01 02 03 04. The cursor is a reference,
// so the caller's position moves on by 4.
void put_u32(unsigned char*& p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    p += 4;
}

// Writes length, type and data of one chunk and its CRC over type and data.
void put_chunk(unsigned char*& p, const char* type, const unsigned char* data, size_t size) {
    put_u32(p, static_cast<uint32_t>(size));
    unsigned char* type_start = p;
    std::memcpy(p, type, 4);
    p += 4;
    // IEND passes null data with size 0, and memcpy must not get a null pointer.
    if (size > 0) {
        std::memcpy(p, data, size);
        p += size;
    }
    // Type and data now lie side by side in the output, so one pass covers both.
    put_u32(p, crc32_of(type_start, size + 4));
}

// Picks the neighbour closest to a + b - c; ties go to a, then b, an order decoders share. With
// a=10, b=20, c=12, p is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Filters one row with `type` into `out`; `above` is null on the first row.
void filter_row(int type, const unsigned char* z, const unsigned char* above, size_t row, int n, unsigned char* out) {
    for (size_t i = 0; i < row; ++i) {
        // The left neighbour is n bytes back, the same channel of the previous pixel; neighbours
        // outside the image count as 0.
        const int a = i >= static_cast<size_t>(n) ? z[i - n] : 0;
        const int b = above != nullptr ? above[i] : 0;
        const int c = above != nullptr && i >= static_cast<size_t>(n) ? above[i - n] : 0;
        int predicted = 0;
        switch (type) {
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = (a + b) >> 1;
                break;
            case 4:
                predicted = paeth(a, b, c);
                break;
            default:
                predicted = 0;
                break;
        }
        // The difference wraps modulo 256 and the decoder's addition wraps back: 3 - 250 is -247,
        // stored as 9, and 250 + 9 gives 3 again.
        out[i] = static_cast<unsigned char>(z[i] - predicted);
    }
}

// The costs of the five filters of one row in one pass: the sum of |residual| with each residual
// read as a signed byte (0x80 costs 128).
void row_costs(const unsigned char* z, const unsigned char* above, size_t row, int n, uint64_t costs[5]) {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    // A residual of 200 reads as -56 and costs 56.
    auto cost = [](int residual) {
        const int v = static_cast<signed char>(static_cast<unsigned char>(residual));
        return static_cast<uint64_t>(v < 0 ? -v : v);
    };
    const size_t step = static_cast<size_t>(n);
    // These predictions must match filter_row case for case, or the row would be written with a
    // filter that was not the cheapest.
    for (size_t i = 0; i < row; ++i) {
        const int x = z[i];
        const int a = i >= step ? z[i - step] : 0;
        const int b = above != nullptr ? above[i] : 0;
        const int c = above != nullptr && i >= step ? above[i - step] : 0;
        c0 += cost(x);
        c1 += cost(x - a);
        c2 += cost(x - b);
        c3 += cost(x - ((a + b) >> 1));
        c4 += cost(x - paeth(a, b, c));
    }
    costs[0] = c0;
    costs[1] = c1;
    costs[2] = c2;
    costs[3] = c3;
    costs[4] = c4;
}

bool is_ascii(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would compare as negative without the cast.
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool add(size_t a, size_t b, size_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

bool mul(size_t a, size_t b, size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

unsigned char* write_png_with_text(const unsigned char* pixels, int stride, int x, int y, int n, int* out_len,
                                   const char* text) {
    static const int kColorType[5] = {-1, 0, 4, 2, 6};
    if (pixels == nullptr || out_len == nullptr || n < 1 || n > 4 || x <= 0 || y <= 0 || stride < 0) {
        return nullptr;
    }
    size_t row = 0;
    size_t filtered_size = 0;
    // row + 1 leaves room for the filter type byte in front of each row: 2 x 2 RGB gives row 6 and
    // 14 bytes in all.
    if (!mul(static_cast<size_t>(x), static_cast<size_t>(n), row) || row > UINT32_MAX ||
        !mul(row + 1, static_cast<size_t>(y), filtered_size)) {
        return nullptr;
    }
    const size_t source_stride = stride == 0 ? row : static_cast<size_t>(stride);
    if (source_stride < row) {
        return nullptr;
    }

    std::vector<unsigned char> filtered;
    try {
        filtered.resize(filtered_size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (size_t j = 0; j < static_cast<size_t>(y); ++j) {
        const unsigned char* z = pixels + source_stride * j;
        // Prediction uses the source pixels above, not their filtered bytes, because a decoder has
        // already restored that row.
        const unsigned char* above = j > 0 ? z - source_stride : nullptr;
        uint64_t costs[5];
        row_costs(z, above, row, n, costs);
        int best = 0;
        for (int type = 1; type < 5; ++type) {
            // The strict comparison keeps the lower type on a tie, so an all-zero first row stays
            // at type 0.
            if (costs[type] < costs[best]) {
                best = type;
            }
        }
        unsigned char* out = filtered.data() + j * (row + 1);
        out[0] = static_cast<unsigned char>(best);
        filter_row(best, z, above, row, n, out + 1);
    }

    // This is the worst case; compress2 replaces zsize with the real length, so later code must
    // use zsize and not zdata.size().
    uLongf zsize = compressBound(static_cast<uLong>(filtered_size));
    std::vector<unsigned char> zdata;
    try {
        zdata.resize(zsize);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (compress2(zdata.data(), &zsize, filtered.data(), static_cast<uLong>(filtered_size), 1) != Z_OK) {
        return nullptr;
    }
    filtered = {};

    // The text chunk: tEXt holds Latin-1, so anything beyond ASCII goes into iTXt as UTF-8.
    std::vector<unsigned char> text_chunk;
    const char* text_type = "tEXt";
    if (text != nullptr) {
        static const char kKeyword[] = "parameters";
        text_chunk.assign(kKeyword, kKeyword + sizeof(kKeyword));  // keyword and its zero byte
        if (!is_ascii(text)) {
            text_type = "iTXt";
            // compression flag, compression method, empty language tag, empty translated keyword
            text_chunk.insert(text_chunk.end(), {0, 0, 0, 0});
        }
        text_chunk.insert(text_chunk.end(), text, text + std::strlen(text));
    }

    size_t total = 8 + 25 + 12 + 12;  // signature, IHDR, IDAT framing, IEND
    // The total must fit an int because *out_len is one.
    if (!add(total, zsize, total) || (text != nullptr && !add(total, 12 + text_chunk.size(), total)) ||
        total > static_cast<size_t>(INT_MAX) || zsize > 0x7FFFFFFFu || text_chunk.size() > 0x7FFFFFFFu) {
        return nullptr;
    }
    auto* file = static_cast<unsigned char*>(std::malloc(total));
    if (file == nullptr) {
        return nullptr;
    }
    unsigned char* p = file;
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::memcpy(p, kSignature, 8);
    p += 8;
    unsigned char header[13];
    unsigned char* h = header;
    put_u32(h, static_cast<uint32_t>(x));
    put_u32(h, static_cast<uint32_t>(y));
    header[8] = 8;
    header[9] = static_cast<unsigned char>(kColorType[n]);
    header[10] = 0;
    header[11] = 0;
    header[12] = 0;
    put_chunk(p, "IHDR", header, sizeof(header));
    if (text != nullptr) {
        put_chunk(p, text_type, text_chunk.data(), text_chunk.size());
    }
    put_chunk(p, "IDAT", zdata.data(), zsize);
    put_chunk(p, "IEND", nullptr, 0);
    *out_len = static_cast<int>(total);
    return file;
}

int stbi_ext_write_png_to_func(tavrin_write_func* func, void* context, int x, int y, int n, const void* pixels,
                               int stride, const char* text) {
    int length = 0;
    unsigned char* png = write_png_with_text(static_cast<const unsigned char*>(pixels), stride, x, y, n, &length, text);
    if (png == nullptr) {
        return 0;
    }
    // The buffer is freed as soon as func returns, so func must consume or copy the bytes during
    // the call.
    func(context, png, length);
    std::free(png);
    return 1;
}
