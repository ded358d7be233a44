/*
 * Encodes 8-bit pixels of one to four channels as a baseline JPEG, with an optional text in a
 * comment segment, and hands the bytes to the caller's write function. write_jpeg_with_text scales
 * the quantisation tables, writes the headers, then walks the image unit by unit: colour
 * conversion first, then encode_block for each 8x8 block. Headers and coded blocks pass through
 * one BitWriter, so calls must follow file order. Each colour component carries its last DC value
 * from block to block. The Huffman tables are built on first use and only read afterwards.
 */
#include "common/jpeg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Position in natural (row-major) order of each zigzag index.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Tables K.1 (luminance) and K.2 (chrominance), natural order.
const uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Tables K.3 to K.6: code-length counts (1 to 16 bits) and symbols.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The code sits in the low length bits. A length of 0 marks a symbol the table has no code for,
// and writing it would produce no bits.
struct HuffmanCode {
    uint16_t code;
    uint8_t length;
};

// Canonical codes of a table: symbol -> (code, length).
struct HuffmanTable {
    HuffmanCode codes[256] = {};

    // Codes of one length count upwards, and a zero bit is appended when moving to the next
    // length. For kDcLumaBits symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets
    // 1110. values must hold as many symbols as the counts add up to: 12 for the DC tables, 162
    // for the AC tables.
    HuffmanTable(const uint8_t bits[16], const uint8_t* values) {
        uint16_t code = 0;
        size_t k = 0;
        for (int length = 1; length <= 16; ++length) {
            for (int i = 0; i < bits[length - 1]; ++i) {
                codes[values[k++]] = {code, static_cast<uint8_t>(length)};
                ++code;
            }
            code = static_cast<uint16_t>(code << 1);
        }
    }
};

// The local static is built once, on the first call, and C++ makes that initialisation
// thread-safe. The three functions below work the same way.
const HuffmanTable& dc_luma() {
    static const HuffmanTable t(kDcLumaBits, kDcValues);
    return t;
}
const HuffmanTable& dc_chroma() {
    static const HuffmanTable t(kDcChromaBits, kDcValues);
    return t;
}
const HuffmanTable& ac_luma() {
    static const HuffmanTable t(kAcLumaBits, kAcLumaValues);
    return t;
}
const HuffmanTable& ac_chroma() {
    static const HuffmanTable t(kAcChromaBits, kAcChromaValues);
    return t;
}

// Bytes go out through the caller's write function in pieces of up to 4 KiB.
class BitWriter {
public:
    explicit BitWriter(const JpegWriteContext& ctx) : ctx_(ctx) {}
    // Sends staged bytes but not a last partial byte of bits, which has to be padded through
    // bits() beforehand.
    ~BitWriter() { flush(); }

    // Copies raw bytes with no 0xFF stuffing and without looking at pending bits, so it suits
    // headers and the end marker, not coded data.
    void bytes(const void* data, int size) {
        if (used_ + size > static_cast<int>(sizeof(staging_))) {
            flush();
        }
        // A piece larger than the whole buffer goes straight to the write function. The flush
        // above has already sent the earlier bytes, so the order holds.
        if (size > static_cast<int>(sizeof(staging_))) {
            ctx_.func(ctx_.context, data, size);
            return;
        }
        std::memcpy(staging_ + used_, data, static_cast<size_t>(size));
        used_ += size;
    }
    void byte(uint8_t b) {
        if (used_ == static_cast<int>(sizeof(staging_))) {
            flush();
        }
        staging_[used_++] = b;
    }
    void flush() {
        if (used_ > 0) {
            ctx_.func(ctx_.context, staging_, used_);
            used_ = 0;
        }
    }

    // Most significant bit first; every 0xFF of the scan is followed by a 0x00.
    void bits(uint32_t value, int count) {
        // At most 7 bits are pending on entry and a code has at most 16, so 23 bits fit the 32-bit
        // buffer. The mask stops higher bits of value from running into the pending ones.
        buffer_ = (buffer_ << count) | (value & ((1u << count) - 1));
        count_ += count;
        while (count_ >= 8) {
            // Takes the oldest eight pending bits; the cast drops bits that were already written
            // and still sit above them.
            const auto b = static_cast<uint8_t>(buffer_ >> (count_ - 8));
            byte(b);
            // A decoder would take a bare 0xFF in the scan for the start of a marker.
            if (b == 0xFF) {
                byte(0);
            }
            count_ -= 8;
        }
    }

    void code(const HuffmanCode& c) { bits(c.code, c.length); }

private:
    // A copy of the struct, but whatever its context pointer refers to must outlive the writer.
    JpegWriteContext ctx_;
    uint8_t staging_[4096];
    int used_ = 0;
    uint32_t buffer_ = 0;
    // Number of low bits in buffer_ still to be written, below 8 between calls.
    int count_ = 0;
};

// Separable Arai-Agui-Nakajima forward DCT of one row or column (stride between elements).
void aan_dct(float* d, int stride) {
    float* p0 = d;
    float* p1 = d + stride;
    float* p2 = d + 2 * stride;
    float* p3 = d + 3 * stride;
    float* p4 = d + 4 * stride;
    float* p5 = d + 5 * stride;
    float* p6 = d + 6 * stride;
    float* p7 = d + 7 * stride;
    // Sums and differences of mirrored elements. All eight inputs are read here, before the first
    // output overwrites one.
    const float tmp0 = *p0 + *p7;
    const float tmp7 = *p0 - *p7;
    const float tmp1 = *p1 + *p6;
    const float tmp6 = *p1 - *p6;
    const float tmp2 = *p2 + *p5;
    const float tmp5 = *p2 - *p5;
    const float tmp3 = *p3 + *p4;
    const float tmp4 = *p3 - *p4;

    // The sums yield the even coefficients, 0, 2, 4 and 6.
    float tmp10 = tmp0 + tmp3;
    const float tmp13 = tmp0 - tmp3;
    float tmp11 = tmp1 + tmp2;
    float tmp12 = tmp1 - tmp2;
    *p0 = tmp10 + tmp11;
    *p4 = tmp10 - tmp11;
    const float z1 = (tmp12 + tmp13) * 0.707106781f;
    *p2 = tmp13 + z1;
    *p6 = tmp13 - z1;

    // The differences yield the odd coefficients; z5 is shared by two rotations to save a
    // multiplication.
    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const float z5 = (tmp10 - tmp12) * 0.382683433f;
    const float z2 = tmp10 * 0.541196100f + z5;
    const float z4 = tmp12 * 1.306562965f + z5;
    const float z3 = tmp11 * 0.707106781f;
    const float z11 = tmp7 + z3;
    const float z13 = tmp7 - z3;
    *p5 = z13 + z2;
    *p3 = z13 - z2;
    *p1 = z11 + z4;
    *p7 = z11 - z4;
}

// DCT, quantisation and Huffman coding of one 8x8 block (natural order); returns the new DC.
int encode_block(BitWriter& out, float block[64], const float reciprocal[64], int previous_dc, const HuffmanTable& dc,
                 const HuffmanTable& ac) {
    // Rows first, then columns over the row results. The block is overwritten, so a caller must
    // refill it before the next use.
    for (int row = 0; row < 8; ++row) {
        aan_dct(block + row * 8, 1);
    }
    for (int col = 0; col < 8; ++col) {
        aan_dct(block + col, 8);
    }
    // Rounding half away from zero, without branches (adding -0.5 is subtracting 0.5); natural
    // order first so the loop vectorises, then the zigzag permutation.
    int natural[64];
    for (int i = 0; i < 64; ++i) {
        const float v = block[i] * reciprocal[i];
        // The cast truncates towards zero, so 2.4 becomes 2.9 and then 2, while -2.5 becomes -3.0
        // and then -3.
        natural[i] = static_cast<int>(v + std::copysign(0.5f, v));
    }
    int q[64];
    q[0] = natural[0];
    for (int k = 1; k < 64; ++k) {
        q[k] = std::clamp(natural[kZigzag[k]], -1023, 1023);  // baseline AC magnitudes have 10 bits
    }

    // Gives the bit length of v and the bits to write for it. 5 has size 3 and bits 101; -5 also
    // has size 3 but gives -5 + 7 = 2, bits 010, so a leading 0 marks a negative value. Zero is
    // handled apart because __builtin_clz(0) is undefined.
    auto magnitude = [](int v, int& size) {
        const unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
        size = a == 0 ? 0 : 32 - __builtin_clz(a);
        return static_cast<uint32_t>(v < 0 ? v + (1 << size) - 1 : v);
    };

    int size = 0;
    // Only the change from the component's previous block is coded. Equal DC values give size 0,
    // which is a code with no extra bits.
    const int diff = q[0] - previous_dc;
    const uint32_t dc_bits = magnitude(diff, size);
    out.code(dc.codes[size]);
    if (size > 0) {
        out.bits(dc_bits, size);
    }
    // Finds the last non-zero coefficient, so trailing zeros cost one end-of-block code. If all AC
    // values are zero, last reaches 0 and the loop below does not run.
    int last = 63;
    while (last > 0 && q[last] == 0) {
        --last;
    }
    int run = 0;
    for (int k = 1; k <= last; ++k) {
        if (q[k] == 0) {
            ++run;
            continue;
        }
        // A symbol has four bits for the run, at most 15, so each 0xF0 stands for 16 zeros. After
        // 20 zeros the value 3 is coded as 0xF0, then symbol 0x42 (run 4, size 2), then bits 11.
        while (run >= 16) {
            out.code(ac.codes[0xF0]);
            run -= 16;
        }
        const uint32_t ac_bits = magnitude(q[k], size);
        out.code(ac.codes[(run << 4) | size]);
        out.bits(ac_bits, size);
        run = 0;
    }
    // The end-of-block code is left out when coefficient 63 is non-zero, because the decoder then
    // knows the block is full.
    if (last < 63) {
        out.code(ac.codes[0x00]);
    }
    return q[0];
}

// Big-endian, as JPEG stores its lengths and sizes. The pointer is taken by reference and moves
// past the two bytes.
void put_u16(uint8_t*& p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
}

}  // namespace

// context must point to a std::vector<uint8_t>; the bytes are appended after whatever it already
// holds.
void jpeg_write_to_vector(void* context, const void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// context must be an open FILE*, which is neither opened nor closed here.
void jpeg_write_to_file(void* context, const void* data, int size) {
    std::fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(context));
}

int write_jpeg_with_text(const JpegWriteContext& ctx, int width, int height, int channels, const unsigned char* pixels,
                         int quality, const char* text) {
    // Bad arguments return 0 before a single byte is written. The limit of 65535 comes from the
    // 16-bit height and width in the frame header.
    if (pixels == nullptr || channels < 1 || channels > 4 || width < 1 || height < 1 || width > 65535 ||
        height > 65535 || ctx.func == nullptr) {
        return 0;
    }
    if (quality == 0) {
        quality = 90;
    }
    // Quality up to 90, the default included, halves the chroma resolution in both directions;
    // above 90 it is kept in full.
    const bool subsample = quality <= 90;
    quality = std::clamp(quality, 1, 100);
    // A percentage applied to the base tables: quality 10 gives 500, 50 gives 100, 90 gives 20 and
    // 100 gives 0.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;

    uint8_t luma[64];
    uint8_t chroma[64];
    for (int i = 0; i < 64; ++i) {
        // Rounded to the nearest integer: 16 at quality 90 gives (320 + 50) / 100 = 3. The lower
        // bound keeps quality 100 from producing zero divisors, and the upper bound fits the 8-bit
        // table entries.
        luma[i] = static_cast<uint8_t>(std::clamp((kLumaQuant[i] * scale + 50) / 100, 1, 255));
        chroma[i] = static_cast<uint8_t>(std::clamp((kChromaQuant[i] * scale + 50) / 100, 1, 255));
    }
    float aan[8];
    // The factors aan_dct leaves in its output, one for each row or column index.
    aan[0] = std::sqrt(8.0f);
    for (int k = 1; k < 8; ++k) {
        aan[k] = std::sqrt(8.0f) * std::sqrt(2.0f) * std::cos(static_cast<float>(k) * 3.14159265358979f / 16.0f);
    }
    float luma_reciprocal[64];
    float chroma_reciprocal[64];
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            const int i = u * 8 + v;
            // Quantiser and both DCT factors become one multiplication. For a black block every
            // luma sample is -128 and the DCT gives -8192; with a quantiser of 3 the divisor is 3
            // * 8 = 24, so the DC becomes -341.
            luma_reciprocal[i] = 1.0f / (luma[i] * aan[u] * aan[v]);
            chroma_reciprocal[i] = 1.0f / (chroma[i] * aan[u] * aan[v]);
        }
    }

    BitWriter out(ctx);
    static const uint8_t kHead[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    out.bytes(kHead, sizeof(kHead));
    uint8_t dqt[4 + 2 * 65];
    uint8_t* p = dqt;
    *p++ = 0xFF;
    *p++ = 0xDB;
    // 0x84 is 132: two length bytes plus two tables of 65 bytes, an id and 64 entries. The entries
    // must be in zigzag order, while luma and chroma are in natural order.
    put_u16(p, 0x84);
    *p++ = 0;
    for (int k = 0; k < 64; ++k) {
        *p++ = luma[kZigzag[k]];
    }
    *p++ = 1;
    for (int k = 0; k < 64; ++k) {
        *p++ = chroma[kZigzag[k]];
    }
    out.bytes(dqt, sizeof(dqt));

    if (text != nullptr) {
        static const char kKeyword[] = "parameters";
        // 0xFFF1 is 65521, the longest text for which the segment length, text plus 14, still fits
        // in 16 bits; longer text is cut there.
        const size_t length = std::min<size_t>(std::strlen(text), 0xFFF1);
        uint8_t head[4];
        uint8_t* h = head;
        *h++ = 0xFF;
        *h++ = 0xFE;
        // The 14 covers the two length bytes, the keyword with its zero byte (11) and the zero
        // after the text.
        put_u16(h, static_cast<int>(length + 14));
        out.bytes(head, 4);
        out.bytes(kKeyword, sizeof(kKeyword));  // with its zero byte
        out.bytes(text, static_cast<int>(length));
        out.byte(0);
        // Pads to an even number of bytes: a text of 5 takes 4 + 11 + 5 + 1 = 21, so one more
        // follows. The 0xFF is outside the segment length and reads as a fill byte before the next
        // marker.
        if (length % 2 == 1) {
            out.byte(0xFF);
        }
    }

    uint8_t sof[19];
    p = sof;
    *p++ = 0xFF;
    *p++ = 0xC0;
    // Length 17, then 8-bit samples, with height before width. Three components are declared even
    // for grey input. The first one's sampling factor, 0x22 or 0x11, must match the block order of
    // the loops below.
    put_u16(p, 0x11);
    *p++ = 8;
    put_u16(p, height);
    put_u16(p, width);
    *p++ = 3;
    *p++ = 1;
    *p++ = subsample ? 0x22 : 0x11;
    *p++ = 0;
    *p++ = 2;
    *p++ = 0x11;
    *p++ = 1;
    *p++ = 3;
    *p++ = 0x11;
    *p++ = 1;
    out.bytes(sof, sizeof(sof));

    // One segment holds all four tables: 0x01A2 is 418, that is 2 + 2 * (17 + 12) + 2 * (17 +
    // 162). The byte before each table has its class in the high half (0 for DC, 1 for AC) and its
    // id in the low half.
    static const uint8_t kDhtHead[] = {0xFF, 0xC4, 0x01, 0xA2};
    out.bytes(kDhtHead, sizeof(kDhtHead));
    out.byte(0x00);
    out.bytes(kDcLumaBits, 16);
    out.bytes(kDcValues, 12);
    out.byte(0x10);
    out.bytes(kAcLumaBits, 16);
    out.bytes(kAcLumaValues, 162);
    out.byte(0x01);
    out.bytes(kDcChromaBits, 16);
    out.bytes(kDcValues, 12);
    out.byte(0x11);
    out.bytes(kAcChromaBits, 16);
    out.bytes(kAcChromaValues, 162);
    // Assigns Huffman tables 0 to the first component and 1 to the other two. Coded data follows
    // directly, so no header may be written after this point.
    static const uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    out.bytes(kSos, sizeof(kSos));

    // Colour conversion of a unit (n x n pixels at x0, y0), edges repeated: the samples are gathered
    // per row, then converted in a loop the compiler vectorises (the same operations per pixel).
    auto convert_unit = [&](int x0, int y0, int n, float* Y, float* Cb, float* Cr) {
        int cols[16];
        for (int col = 0; col < n; ++col) {
            // With a width of 10, columns 10 to 15 of a 16-pixel unit repeat column 9.
            cols[col] = std::min(x0 + col, width - 1);
        }
        for (int row = 0; row < n; ++row) {
            const int y = std::min(y0 + row, height - 1);
            // The cast comes first so that the product is computed in size_t; a large image would
            // overflow int.
            const unsigned char* line = pixels + static_cast<size_t>(y) * width * channels;
            float r[16];
            float g[16];
            float b[16];
            for (int col = 0; col < n; ++col) {
                const unsigned char* px = line + static_cast<size_t>(cols[col]) * channels;
                r[col] = px[0];
                // With one or two channels the grey sample serves as all three colours, so both
                // chroma values come out near zero. An alpha channel is not read.
                g[col] = channels >= 3 ? px[1] : px[0];
                b[col] = channels >= 3 ? px[2] : px[0];
            }
            float* yr = Y + row * n;
            float* cbr = Cb + row * n;
            float* crr = Cr + row * n;
            for (int col = 0; col < n; ++col) {
                // The 128 centres luma on zero for the DCT. The chroma formulas are centred
                // already, so nothing is subtracted there.
                yr[col] = 0.299f * r[col] + 0.587f * g[col] + 0.114f * b[col] - 128.0f;
                cbr[col] = -0.16874f * r[col] - 0.33126f * g[col] + 0.5f * b[col];
                crr[col] = 0.5f * r[col] - 0.41869f * g[col] - 0.08131f * b[col];
            }
        }
    };

    const HuffmanTable& dcl = dc_luma();
    const HuffmanTable& acl = ac_luma();
    const HuffmanTable& dcc = dc_chroma();
    const HuffmanTable& acc = ac_chroma();
    // Each component predicts its DC from its own previous block, starting from 0, so these values
    // must last across the whole scan.
    int dc_y = 0;
    int dc_cb = 0;
    int dc_cr = 0;
    float block[64];
    if (subsample) {
        float Y[256];
        float Cb[256];
        float Cr[256];
        for (int y0 = 0; y0 < height; y0 += 16) {
            for (int x0 = 0; x0 < width; x0 += 16) {
                convert_unit(x0, y0, 16, Y, Cb, Cr);
                // Four luma blocks, left to right and top to bottom, then one Cb and one Cr: the
                // order a decoder expects for the 0x22 sampling declared in the header.
                for (int by = 0; by < 16; by += 8) {
                    for (int bx = 0; bx < 16; bx += 8) {
                        for (int row = 0; row < 8; ++row) {
                            for (int col = 0; col < 8; ++col) {
                                block[row * 8 + col] = Y[(by + row) * 16 + bx + col];
                            }
                        }
                        dc_y = encode_block(out, block, luma_reciprocal, dc_y, dcl, acl);
                    }
                }
                for (float* plane : {Cb, Cr}) {
                    for (int row = 0; row < 8; ++row) {
                        for (int col = 0; col < 8; ++col) {
                            // Top-left sample of a 2x2 group in the 16-wide plane. Row 1, column 3
                            // gives 38, so samples 38, 39, 54 and 55 are averaged.
                            const int i = row * 32 + col * 2;
                            block[row * 8 + col] = (plane[i] + plane[i + 1] + plane[i + 16] + plane[i + 17]) * 0.25f;
                        }
                    }
                    // A reference, so the new DC goes back to the predictor of the plane being
                    // coded.
                    int& dc = plane == Cb ? dc_cb : dc_cr;
                    dc = encode_block(out, block, chroma_reciprocal, dc, dcc, acc);
                }
            }
        }
    } else {
        float Y[64];
        float Cb[64];
        float Cr[64];
        for (int y0 = 0; y0 < height; y0 += 8) {
            for (int x0 = 0; x0 < width; x0 += 8) {
                convert_unit(x0, y0, 8, Y, Cb, Cr);
                // The arrays are already 8x8 and are transformed in place; convert_unit fills them
                // again for the next unit.
                dc_y = encode_block(out, Y, luma_reciprocal, dc_y, dcl, acl);
                dc_cb = encode_block(out, Cb, chroma_reciprocal, dc_cb, dcc, acc);
                dc_cr = encode_block(out, Cr, chroma_reciprocal, dc_cr, dcc, acc);
            }
        }
    }
    // Fills the last partial byte with ones. With 3 bits pending, 5 ones complete the byte and the
    // other 2 are dropped; with none pending nothing is written. This must come before the end
    // marker, which bypasses the bit buffer.
    out.bits(0x7F, 7);
    static const uint8_t kEoi[] = {0xFF, 0xD9};
    out.bytes(kEoi, sizeof(kEoi));
    // Delivers the last bytes before success is returned; the destructor then finds the buffer
    // empty.
    out.flush();
    return 1;
}
