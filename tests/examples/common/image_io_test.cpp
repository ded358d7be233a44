// Image loading, the PNG and JPEG writers, checked with independent decoders (stb_image, zlib).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/image_decode.h"
#include "common/media_io.h"
#include "media_fixtures.h"
#include "stb_image.h"
#include "test_support.h"

namespace {

// An empty pixels vector marks a failed decode. The field c holds the channel count stb_image
// found in the file, which can differ from the count the caller asked for.
struct Decoded {
    int w = 0, h = 0, c = 0;
    std::vector<uint8_t> pixels;
};

// stb_image as an outside reader of what the writers produce.
Decoded stb_decode(const std::vector<uint8_t>& file, int channels) {
    Decoded d;
    uint8_t* p = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &d.w, &d.h, &d.c, channels);
    if (p != nullptr) {
        // The buffer holds the requested number of channels, not d.c, so the size is computed from
        // the argument: 33x17 read as 4 channels is 2244 bytes.
        d.pixels.assign(p, p + static_cast<size_t>(d.w) * d.h * channels);
        stbi_image_free(p);
    }
    return d;
}

// Peak signal-to-noise ratio in decibels for 8-bit samples. The loop runs over a, so a must not be
// empty and b must be at least as long. A mean squared error of 10 gives about 38.1 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    // Equal images would divide by zero, so they get the fixed value 99, above the thresholds the
    // tests use.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

uint32_t be32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because a value of 128 or more moved
    // up 24 bits does not fit a signed int. The other bytes fit after promotion.
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    bool crc_ok;
};

// Walks the file chunk by chunk from the end of the 8-byte signature. The lengths are taken as
// they stand in the file, so the input has to be a complete PNG.
std::vector<Chunk> png_chunks(const std::vector<uint8_t>& file) {
    std::vector<Chunk> chunks;
    size_t pos = 8;
    // Twelve bytes is the smallest chunk: four of length, four of type, four of CRC and no data.
    while (pos + 12 <= file.size()) {
        const uint32_t len = be32(&file[pos]);
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + pos + 8, file.begin() + pos + 8 + len);
        // The CRC covers the type and the data but not the length field, hence the start at pos +
        // 4 and the extra four bytes.
        const uint32_t crc = static_cast<uint32_t>(::crc32(0, &file[pos + 4], len + 4));
        c.crc_ok = crc == be32(&file[pos + 8 + len]);
        chunks.push_back(std::move(c));
        pos += 12 + len;
    }
    return chunks;
}

// The row filter types of a PNG, from its inflated IDAT.
std::vector<int> png_filters(const std::vector<uint8_t>& file, size_t row_bytes, int rows) {
    std::vector<uint8_t> idat;
    for (const Chunk& c : png_chunks(file)) {
        if (c.type == "IDAT") {
            // The image data is one zlib stream that may be split over several IDAT chunks, so the
            // pieces have to be joined before inflating.
            idat.insert(idat.end(), c.data.begin(), c.data.end());
        }
    }
    // Each row is stored with one filter byte in front: 4 rows of 18 bytes inflate to 4 * 19 = 76
    // bytes.
    std::vector<uint8_t> raw((row_bytes + 1) * rows);
    uLongf size = raw.size();
    // The buffer is exactly the expected size, so a stream that inflates to more than that fails
    // here with a status other than Z_OK.
    EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), idat.size()), Z_OK);
    std::vector<int> filters;
    for (int r = 0; r < rows; ++r) {
        filters.push_back(raw[r * (row_bytes + 1)]);
    }
    return filters;
}

// Lays out one chunk in file order, with the length and the CRC big-endian. The length counts the
// data only, and type must point to at least four characters.
std::vector<uint8_t> png_chunk(const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(4);
    out[0] = static_cast<uint8_t>(data.size() >> 24);
    out[1] = static_cast<uint8_t>(data.size() >> 16);
    out[2] = static_cast<uint8_t>(data.size() >> 8);
    out[3] = static_cast<uint8_t>(data.size());
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32(::crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(), static_cast<uInt>(data.size())));
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return out;
}

// A PNG of w x h RGBA whose image data is the zlib stream of `raw`.
std::vector<uint8_t> handmade_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& raw) {
    // The declared w and h are never compared with the size of raw. The tests rely on this to
    // build headers that promise far more, or far less, than the data delivers.
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::vector<uint8_t> ihdr = {static_cast<uint8_t>(w >> 24),
                                       static_cast<uint8_t>(w >> 16),
                                       static_cast<uint8_t>(w >> 8),
                                       static_cast<uint8_t>(w),
                                       static_cast<uint8_t>(h >> 24),
                                       static_cast<uint8_t>(h >> 16),
                                       static_cast<uint8_t>(h >> 8),
                                       static_cast<uint8_t>(h),
                                       8,
                                       6,
                                       0,
                                       0,
                                       0};
    // compressBound gives the worst-case size for the buffer. compress2 then stores the real
    // length in zsize, and the resize drops the unused tail.
    uLongf zsize = compressBound(raw.size());
    std::vector<uint8_t> z(zsize);
    compress2(z.data(), &zsize, raw.data(), raw.size(), 9);
    z.resize(zsize);
    for (const auto& part : {png_chunk("IHDR", ihdr), png_chunk("IDAT", z), png_chunk("IEND", {})}) {
        file.insert(file.end(), part.begin(), part.end());
    }
    return file;
}

// The JPEG's markers up to its scan, with the frame declaring 8000 x 8000 pixels, and no scan data.
std::vector<uint8_t> huge_jpeg_header_only(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out;
    // The loop stops eight bytes before the end so that the lookahead stays inside the vector.
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {  // start of scan: keep its header only
            // The segment length counts its own two bytes but not the marker, so the scan header
            // ends at i + 2 + length.
            const size_t length = (static_cast<size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
            out.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
            break;
        }
    }
    for (size_t i = 0; i + 8 < out.size(); ++i) {
        if (out[i] == 0xFF && out[i + 1] == 0xC0) {
            // Marker, length and precision take five bytes, so the height is at offsets 5 and 6
            // and the width at 7 and 8. 0x1F40 is 8000.
            out[i + 5] = 0x1F;
            out[i + 6] = 0x40;
            out[i + 7] = 0x1F;
            out[i + 8] = 0x40;
            break;
        }
    }
    // An end-of-image marker closes the file straight after the scan header, which leaves the scan
    // itself empty.
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// Shorthand for loading from a byte vector. The zero defaults ask for no target size and no
// particular channel count. The caller releases the result with std::free.
uint8_t* load(const std::vector<uint8_t>& bytes, int& w, int& h, int& c, int tw = 0, int th = 0, int expected = 0) {
    return load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), bytes.size(), w, h, c, tw, th, expected);
}

}  // namespace

TEST(ImageLoading, ChannelsAndTargetSizes) {
    struct Case {
        int stored, expected;
        bool ok;
        int channels;
    };
    // Every image field asks for its channels through the same conversion: grey asked as colour is
    // promoted (a grey PNG or JPEG is an end, control or IP-adapter image as well as an init image),
    // RGB asked as RGBA gets an opaque alpha.
    for (const Case& c :
         {Case{1, 0, true, 3}, Case{2, 0, true, 4}, Case{3, 0, true, 3}, Case{4, 0, true, 4}, Case{1, 1, true, 1},
          Case{4, 3, true, 3}, Case{1, 3, true, 3}, Case{2, 3, true, 3}, Case{3, 4, true, 4}, Case{1, 4, true, 4}}) {
        // With expected at 0 the cases pin what the loader picks by itself: 1 stored channel
        // becomes 3, 2 become 4, and 3 and 4 stay as they are.
        const std::vector<uint8_t> src = gradient(7, 5, c.stored);
        int w = 0, h = 0, ch = 0;
        OutputCapture capture;
        std::unique_ptr<uint8_t, decltype(&std::free)> pixels(
            load(png_of(src, 7, 5, c.stored), w, h, ch, 0, 0, c.expected), &std::free);
        // A fatal assertion, since the loop below reads through the pointer.
        ASSERT_EQ(pixels != nullptr, c.ok) << c.stored << "->" << c.expected;
        EXPECT_EQ(capture.all(), "");
        EXPECT_EQ(ch, c.channels);
        EXPECT_EQ(w, 7);
        // 35 is the 7 x 5 pixels of the source. The two pointers step by different amounts because
        // the stored and returned channel counts can differ.
        for (int i = 0; i < 35; ++i) {
            const uint8_t* px = pixels.get() + i * ch;
            const uint8_t* from = src.data() + i * c.stored;
            if (c.stored <= 2 && ch >= 3) {  // grey repeated into each colour
                EXPECT_EQ(px[0], from[0]);
                EXPECT_EQ(px[1], from[0]);
                EXPECT_EQ(px[2], from[0]);
            }
            if (ch == 4) {  // alpha stays last; an image without one is opaque
                // The stored alpha is the last sample of its pixel, index 1 for grey with alpha
                // and index 3 for RGBA, which is what c.stored - 1 selects.
                EXPECT_EQ(px[3], c.stored == 2 || c.stored == 4 ? from[c.stored - 1] : 255)
                    << c.stored << "->" << c.expected;
            }
        }
    }

    // 1000x500 to 512x512: the centre 500x500 (all green here) is kept, then resized.
    std::vector<uint8_t> wide(1000 * 500 * 3, 0);
    for (int y = 0; y < 500; ++y) {
        for (int x = 0; x < 1000; ++x) {
            // The ternary picks the channel to light: red for columns 0 to 249, green for 250 to
            // 749, blue from 750 on. A crop that is off centre would bring red or blue into the
            // result.
            wide[(y * 1000 + x) * 3 + (x < 250 ? 0 : x < 750 ? 1 : 2)] = 200;
        }
    }
    int w = 0, h = 0, c = 0;
    OutputCapture capture;
    std::unique_ptr<uint8_t, decltype(&std::free)> fitted(load(png_of(wide, 1000, 500, 3), w, h, c, 512, 512),
                                                          &std::free);
    const std::string log = capture.out();
    ASSERT_NE(fitted, nullptr);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 512);
    EXPECT_TRUE(contains(log, "crop input image from 1000x500 to 500x500, image_path = memory")) << log;
    EXPECT_TRUE(contains(log, "resize input image from 500x500 to 512x512")) << log;
    // The kept area is one flat colour, so resizing must return it unchanged. The fatal form stops
    // at the first wrong pixel instead of reporting up to 262144 of them.
    for (int i = 0; i < 512 * 512; ++i) {
        ASSERT_EQ(fitted.get()[i * 3], 0);
        ASSERT_EQ(fitted.get()[i * 3 + 1], 200);
        ASSERT_EQ(fitted.get()[i * 3 + 2], 0);
    }

    // The same size, or a target with a zero side: returned as decoded, without a log line.
    OutputCapture quiet;
    const std::vector<uint8_t> small = gradient(8, 8, 3);
    // Only the silence is checked here, so the returned buffers are released at once.
    std::free(load(png_of(small, 8, 8, 3), w, h, c, 8, 8));
    std::free(load(png_of(small, 8, 8, 3), w, h, c, 0, 16));
    EXPECT_EQ(quiet.all(), "");
}

TEST(ImageLoading, HostileInputsAreRefused) {
    // The two valid files serve twice: the JPEG is the base for the oversized headers, and both
    // are cut short further down.
    const std::vector<uint8_t> good_png = png_of(gradient(40, 30, 3), 40, 30, 3);
    const std::vector<uint8_t> good_jpeg =
        encode_image_to_vector(EncodedImageFormat::JPEG, gradient(40, 30, 3).data(), 40, 30, 3, "", 90);

    // Sixteen pixels whose image data inflates to 64 MiB.
    const std::vector<uint8_t> bomb = handmade_png(4, 4, std::vector<uint8_t>(64u << 20, 0));
    // Checks the test's own input: the file has to stay hundreds of times smaller than what it
    // inflates to, or the case would prove little.
    ASSERT_LT(bomb.size(), 200u * 1024);
    // Above the pixel limit, though within what the decoder itself would try.
    std::vector<uint8_t> huge_png = handmade_png(9000, 9000, std::vector<uint8_t>(64, 0));
    std::vector<uint8_t> huge_jpeg = good_jpeg;
    for (size_t i = 0; i + 8 < huge_jpeg.size(); ++i) {  // SOF0 height and width
        if (huge_jpeg[i] == 0xFF && huge_jpeg[i + 1] == 0xC0) {
            // 0xEA60 is 60000, for the height and the width alike.
            huge_jpeg[i + 5] = 0xEA;
            huge_jpeg[i + 6] = 0x60;
            huge_jpeg[i + 7] = 0xEA;
            huge_jpeg[i + 8] = 0x60;
            break;
        }
    }
    const std::string pnm = "P6\n100000 100000\n255\n";
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    // Just the 54 header bytes of a BMP, with no pixels after them.
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[14] = 40;
    // Width (from offset 18) and height (from offset 22) are little-endian. Three 0xFF bytes below
    // a zero top byte make each 16777215, which is still positive as a signed number.
    for (int i : {18, 19, 20, 22, 23, 24}) {
        bmp[i] = 0xFF;
    }
    bmp[21] = 0x00;
    bmp[25] = 0x00;
    bmp[26] = 1;
    bmp[28] = 24;
    std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 0x20, 0,   0,    0, 'W', 'E',
                                 'B', 'P', 'V', 'P', '8',  ' ', 0x14, 0, 0,   0};
    webp.resize(40, 0);
    // Noise from a generator with a fixed seed, so a failure can be repeated with the same bytes.
    // The unsigned state wraps on overflow, and the high byte is the one used.
    std::vector<uint8_t> random(4096);
    uint32_t state = 12345;
    for (uint8_t& b : random) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }

    // The message is a fragment that must occur in the error output, not the whole text.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    const Case cases[] = {
        {"inflation bomb", bomb, "load image from 'memory' failed"},
        {"huge png", huge_png, "exceeds the limit"},
        {"huge jpeg", huge_jpeg, "exceeds the limit"},
        // Only PNG and JPEG are decoded.
        {"huge pnm", std::vector<uint8_t>(pnm.begin(), pnm.end()), "not a PNG or JPEG image"},
        {"huge gif", gif, "not a PNG or JPEG image"},
        {"huge bmp", bmp, "not a PNG or JPEG image"},
        {"webp", webp, "load image from 'memory' failed"},
        // Within the pixel limit, but no data to fill it: refused before the pixels are allocated.
        {"png header without data", handmade_png(8192, 8192, {}), "the PNG data is too short for 8192x8192 pixels"},
        {"jpeg header without data", std::vector<uint8_t>(huge_jpeg_header_only(good_jpeg)),
         "the JPEG data is too short for 8000x8000 pixels"},
        {"random", random, "load image from 'memory' failed"},
        {"empty", {}, "load image from 'memory' failed"},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0, ch = 0;
        // A fresh capture for each case keeps the error text of one input from satisfying the
        // check of the next.
        OutputCapture capture;
        uint8_t* pixels = load(c.bytes, w, h, ch);
        const std::string err = capture.err();
        // Non-fatal checks let the remaining inputs run after one fails. The case name in the
        // output tells which it was.
        EXPECT_EQ(pixels, nullptr) << c.name;
        EXPECT_FALSE(err.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(err, c.message)) << c.name << ": " << err;
        }
    }

    // Truncated files either fail or decode to their declared size; nothing reads past the bytes.
    for (const std::vector<uint8_t>* file : {&good_png, &good_jpeg}) {
        // Steps of a 97th of the file, at least one byte, keep the number of cuts small: a
        // 970-byte file is cut at 0, 10, 20 and so on. The first cut is an empty file, and the
        // full length is never reached.
        for (size_t cut = 0; cut < file->size(); cut += std::max<size_t>(1, file->size() / 97)) {
            std::vector<uint8_t> part(file->begin(), file->begin() + cut);
            // Asks for a heap block no larger than the data, so that a memory checker can notice a
            // read beyond the end instead of it landing in spare capacity.
            part.shrink_to_fit();
            int w = 0, h = 0, ch = 0;
            uint8_t* pixels = nullptr;
            {
                OutputCapture capture;
                pixels = load(part, w, h, ch);
            }
            if (pixels != nullptr) {
                EXPECT_EQ(w, 40);
                EXPECT_EQ(h, 30);
                std::free(pixels);
            }
        }
    }

    // Files: a directory and a FIFO are refused without reading (and without waiting).
    TempDir dir;
    const std::string fifo = dir.file("pipe.png");
    // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The ones and the null pointer are marker values. After the two refusals the checks below
    // look at width and data to see that the structure was left alone.
    tavrin_image_t image = {1, 1, 1, nullptr};
    bool from_fifo = true;
    bool from_dir = true;
    {
        OutputCapture capture;
        from_fifo = load_tavrin_image_from_file(&image, fifo.c_str(), 0, 0, 0);
        from_dir = load_tavrin_image_from_file(&image, dir.path().c_str(), 0, 0, 0);
    }
    EXPECT_FALSE(from_fifo);
    EXPECT_FALSE(from_dir);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, 1u);
    const std::string path = dir.file("ok.png");
    ASSERT_TRUE(write_binary_file_bytes(path, good_png));
    // The last argument asks for one channel, so the RGB file comes back with a single channel.
    ASSERT_TRUE(load_tavrin_image_from_file(&image, path.c_str(), 0, 0, 1));
    EXPECT_EQ(image.width, 40u);
    EXPECT_EQ(image.channel, 1u);
    std::free(image.data);
}

// The variants users upload (tools/fixtures/make_image_fixtures.py) decode to the pixels Pillow
// gives: PNG exactly (palettes, transparency and low bit depths expanded, 16-bit samples narrowed to
// their high byte, interlacing undone), JPEG within 2 of each sample (grey stays grey, 4:2:0 and
// progressive colour, Adobe CMYK multiplied down to RGB).
TEST(ImageLoading, DecodesUploadVariantsAsPillowDoes) {
    const std::string dir = std::string(TAVRIN_FIXTURE_DIR) + "/images/";
    std::vector<uint8_t> text;
    ASSERT_TRUE(read_binary_file_bytes((dir + "expected.json").c_str(), text));
    const nlohmann::json expected = nlohmann::json::parse(text.begin(), text.end());
    // A lower bound on the number of entries, so that an emptied list cannot let the loop pass
    // without testing anything.
    ASSERT_GE(expected.size(), 12u);
    for (const auto& [name, e] : expected.items()) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_binary_file_bytes((dir + name).c_str(), bytes));
        DecodedImage decoded;
        std::string reason;
        // Calls the decoder directly rather than through load, so the stored channel count is seen
        // before any promotion of grey to colour.
        ASSERT_EQ(decode_image(bytes.data(), bytes.size(), kMaxImagePixels, decoded, reason), ImageDecodeStatus::ok)
            << reason;
        // Takes ownership before the next assertions, because a fatal one returns from the test
        // and would otherwise leak the pixels.
        std::unique_ptr<uint8_t, decltype(&std::free)> owner(decoded.pixels, &std::free);
        ASSERT_EQ(decoded.width, e["width"].get<int>());
        ASSERT_EQ(decoded.height, e["height"].get<int>());
        ASSERT_EQ(decoded.channels, e["channels"].get<int>());
        // The expected samples are stored as two hex digits each: "0aff" means 10 and then 255.
        const std::string hex = e["pixels"].get<std::string>();
        const int tolerance = e["lossy"].get<bool>() ? 2 : 0;
        int worst = 0;
        for (size_t i = 0; i < hex.size() / 2; ++i) {
            const int want = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
            // Only the largest difference is kept, so a bad file gives one failure with its size
            // rather than one for each sample.
            worst = std::max(worst, std::abs(want - static_cast<int>(decoded.pixels[i])));
        }
        EXPECT_LE(worst, tolerance);
    }
}

// Files that once aborted the process, read uninitialised memory, allocated hundreds of megabytes
// or looped forever in the image decoder (fuzz/images/regressions/images): each is refused, except
// the baseline JPEG whose scan names an AC table it never defines, which decodes with the standard
// Huffman tables of Motion-JPEG (as libjpeg-turbo and Pillow do), the same pixels every time.
TEST(ImageLoading, SavedRegressionFilesAreRefused) {
    const std::string standard_tables = "jpeg_min_no_ac_table.jpg";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVRIN_IMAGE_REGRESSIONS_DIR))) {
        SCOPED_TRACE(entry.path().string());
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_binary_file_bytes(entry.path().c_str(), bytes));
        const bool decodes = entry.path().filename() == standard_tables;
        std::vector<uint8_t> first;
        // Loaded twice because uninitialised memory tends to differ from one run to the next. The
        // second round of the accepted file is compared with the first.
        for (int round = 0; round < 2; ++round) {
            int w = 0, h = 0, ch = 0;
            OutputCapture capture;
            std::unique_ptr<uint8_t, decltype(&std::free)> pixels(load(bytes, w, h, ch, 0, 0, 1), &std::free);
            ASSERT_EQ(pixels != nullptr, decodes) << capture.err();
            if (!decodes) {
                EXPECT_TRUE(contains(capture.err(), "load image from 'memory' failed")) << capture.err();
                continue;
            }
            // The load asked for one channel, so 64 samples are 64 pixels, such as an 8x8 image.
            // The copy below depends on this count.
            ASSERT_EQ(w * h * ch, 64);
            std::vector<uint8_t> values(pixels.get(), pixels.get() + 64);
            if (round == 0) {
                first = values;
            } else {
                EXPECT_EQ(values, first);
            }
        }
        ++files;
    }
    // Guards against an empty or wrong directory, where the loop would succeed without loading a
    // file.
    EXPECT_GE(files, 7);
}

TEST(PngWriter, LayoutFiltersAndText) {
    // Solid colour: Sub on the first row, Up after it. All black: None everywhere.
    std::vector<uint8_t> solid(6 * 4 * 3);
    for (size_t i = 0; i < solid.size(); i += 3) {
        solid[i] = 10;
        solid[i + 1] = 200;
        solid[i + 2] = 30;
    }
    // A row is 6 * 3 = 18 bytes. Sub on the first row leaves only the first pixel non-zero, and Up
    // turns the repeated rows into zeros.
    EXPECT_EQ(png_filters(png_of(solid, 6, 4, 3), 18, 4), (std::vector<int>{1, 2, 2, 2}));
    // With black input the filters all yield zeros, and the tie is expected to go to type 0.
    EXPECT_EQ(png_filters(png_of(std::vector<uint8_t>(6 * 4 * 3, 0), 6, 4, 3), 18, 4), (std::vector<int>{0, 0, 0, 0}));

    // 1x1 grey without text: signature, IHDR, IDAT, IEND; colour type 0; 57 + Z bytes.
    const std::vector<uint8_t> tiny = png_of({77}, 1, 1, 1);
    const std::vector<Chunk> tiny_chunks = png_chunks(tiny);
    ASSERT_EQ(tiny_chunks.size(), 3u);
    EXPECT_EQ(tiny_chunks[0].type, "IHDR");
    // The colour type comes after width, height and bit depth, at offset 4 + 4 + 1 = 9.
    EXPECT_EQ(tiny_chunks[0].data[9], 0);
    // 57 is the signature (8), IHDR (12 + 13), and the 12 bytes of framing for each of IDAT and
    // IEND.
    EXPECT_EQ(tiny.size(), 57 + tiny_chunks[1].data.size());
    // IEND carries no data, so its CRC is a constant, and these must be the last four bytes of the
    // file.
    EXPECT_EQ(std::vector<uint8_t>(tiny.end() - 4, tiny.end()), (std::vector<uint8_t>{0xAE, 0x42, 0x60, 0x82}));

    // Colour types, pixels and text through an outside decoder.
    const std::pair<int, int> colour_types[] = {{1, 0}, {2, 4}, {3, 2}, {4, 6}};
    for (const auto& [channels, colour_type] : colour_types) {
        const std::vector<uint8_t> pixels = gradient(33, 17, channels);
        const std::vector<uint8_t> file = png_of(pixels, 33, 17, channels, "abc");
        const std::vector<Chunk> chunks = png_chunks(file);
        // The text adds one chunk, placed between IHDR and IDAT.
        ASSERT_EQ(chunks.size(), 4u);
        for (const Chunk& c : chunks) {
            EXPECT_TRUE(c.crc_ok) << c.type;
        }
        EXPECT_EQ(chunks[0].data[9], colour_type);
        EXPECT_EQ(chunks[1].type, "tEXt");
        // The length is given explicitly because the literal contains a zero byte: 10 for the
        // keyword, 1 for the separator, 3 for the text.
        EXPECT_EQ(std::string(chunks[1].data.begin(), chunks[1].data.end()), std::string("parameters\0abc", 14));
        const Decoded d = stb_decode(file, channels);
        EXPECT_EQ(d.w, 33);
        EXPECT_EQ(d.pixels, pixels) << channels;
    }

    // Text beyond ASCII goes into iTXt as UTF-8.
    const std::string text = "Kätzchen \xE2\x98\x83";
    const std::vector<Chunk> chunks = png_chunks(png_of(gradient(2, 2, 3), 2, 2, 3, text));
    ASSERT_EQ(chunks[1].type, "iTXt");
    // The five zero bytes after the keyword are its terminator, the compression flag and method
    // (both 0), and the ends of an empty language tag and an empty translated keyword.
    EXPECT_EQ(std::string(chunks[1].data.begin(), chunks[1].data.end()),
              std::string("parameters\0\0\0\0\0", 15) + text);

    // An empty (not null) text still makes a chunk; a stride skips the padding of each row.
    int length = 0;
    // Three rows of 10 bytes, of which 8 are pixels (4 wide, 2 channels) and 2 are filler. The
    // pixels count from 0 to 23, so a filler byte that got through would break the sequence.
    std::vector<uint8_t> padded(3 * 10, 0xEE);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) {
            padded[y * 10 + x] = static_cast<uint8_t>(y * 8 + x);
        }
    }
    unsigned char* raw = write_png_with_text(padded.data(), 10, 4, 3, 2, &length, "");
    ASSERT_NE(raw, nullptr);
    const std::vector<uint8_t> strided(raw, raw + length);
    std::free(raw);
    // Eleven bytes are the keyword and its separator, with no text behind them.
    EXPECT_EQ(png_chunks(strided)[1].data.size(), 11u);
    const Decoded d = stb_decode(strided, 2);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(d.pixels[i], i);
    }
    // One below and one above the accepted channel counts of 1 to 4.
    for (int n : {0, 5}) {
        EXPECT_EQ(write_png_with_text(padded.data(), 0, 2, 2, n, &length, nullptr), nullptr);
    }
    EXPECT_EQ(write_png_with_text(padded.data(), 0, 0, 2, 3, &length, nullptr), nullptr);
}

TEST(JpegWriter, SegmentsQualityAndPixels) {
    const std::vector<uint8_t> rgb = gradient(64, 48, 3);
    // Encodes into a vector and checks for success itself, so callers need only look at the bytes.
    // An empty pixels argument stands for the shared 64x48 gradient, whose size matches the
    // defaults.
    auto jpeg = [&](int quality, const char* text = nullptr, const std::vector<uint8_t>& pixels = {}, int w = 64,
                    int h = 48, int c = 3) {
        std::vector<uint8_t> out;
        JpegWriteContext ctx = {jpeg_write_to_vector, &out};
        EXPECT_EQ(write_jpeg_with_text(ctx, w, h, c, pixels.empty() ? rgb.data() : pixels.data(), quality, text), 1);
        return out;
    };
    // Returns the first position of the marker after the two start-of-image bytes, or the file
    // size if there is none. It scans plain bytes rather than stepping from segment to segment.
    auto find_marker = [](const std::vector<uint8_t>& f, uint8_t marker) {
        for (size_t i = 2; i + 1 < f.size(); ++i) {
            if (f[i] == 0xFF && f[i + 1] == marker) {
                return i;
            }
        }
        return f.size();
    };

    // Quality 0 stands for the default, which is 90.
    EXPECT_EQ(jpeg(0), jpeg(90));
    const std::vector<uint8_t> q91 = jpeg(91);
    // Offset 11 in the frame header is the sampling factor of the first component. 0x11 means
    // full-resolution colour and 0x22 means colour at half size both ways, so the switch falls
    // between 90 and 91.
    EXPECT_EQ(q91[find_marker(q91, 0xC0) + 11], 0x11);
    EXPECT_EQ(jpeg(90)[find_marker(jpeg(90), 0xC0) + 11], 0x22);
    const std::vector<uint8_t> q100 = jpeg(100);
    const size_t dqt = find_marker(q100, 0xDB);
    for (int i = 0; i < 64; ++i) {
        // The first table starts after marker, length and table id (2 + 2 + 1 = 5). Its 64 entries
        // end at offset 68, a second id takes 69, and the second table starts at 70.
        EXPECT_EQ(q100[dqt + 5 + i], 1);
        EXPECT_EQ(q100[dqt + 70 + i], 1);
    }
    for (int q : {1, -5}) {
        const std::vector<uint8_t> f = jpeg(q);
        // At the lowest quality the scaled entries run into the ceiling of 255, the largest value
        // a one-byte entry holds.
        EXPECT_EQ(f[find_marker(f, 0xDB) + 5 + 10], 255);
        EXPECT_EQ(f[find_marker(f, 0xC0) + 11], 0x22);
    }
    // Values above 100 are treated as 100.
    EXPECT_EQ(jpeg(150), q100);
    // Quality 50 reproduces the Annex K luminance table: 16 11 12 14 12 10 16 14 in zigzag order.
    const std::vector<uint8_t> q50 = jpeg(50);
    const size_t dqt50 = find_marker(q50, 0xDB);
    EXPECT_EQ(std::vector<uint8_t>(q50.begin() + dqt50 + 5, q50.begin() + dqt50 + 13),
              (std::vector<uint8_t>{16, 11, 12, 14, 12, 10, 16, 14}));

    // Pixels through an outside decoder, at both samplings.
    const std::vector<uint8_t> soft = smooth(64, 48, 3);
    for (int q : {90, 95}) {
        const Decoded d = stb_decode(jpeg(q, nullptr, soft), 3);
        ASSERT_EQ(d.w, 64);
        // 38 dB corresponds to a mean squared error of about 10, or a typical error of some 3
        // levels out of 255.
        EXPECT_GT(psnr(d.pixels, soft), 38.0) << q;
    }
    // Edge units repeat the last column and row: 17x9 and 1x1 decode to their own pixels.
    const std::vector<uint8_t> odd = smooth(17, 9, 3);
    const Decoded d17 = stb_decode(jpeg(90, nullptr, odd, 17, 9), 3);
    ASSERT_EQ(d17.w, 17);
    // The bound is looser because 17x9 spills one column and one row past a block edge, leaving
    // blocks made largely of repeated samples.
    EXPECT_GT(psnr(d17.pixels, odd), 28.0);
    const Decoded one = stb_decode(jpeg(100, nullptr, {250, 5, 128}, 1, 1), 3);
    ASSERT_EQ(one.pixels.size(), 3u);
    EXPECT_NEAR(one.pixels[0], 250, 3);
    EXPECT_NEAR(one.pixels[1], 5, 3);
    EXPECT_NEAR(one.pixels[2], 128, 3);

    // Grey (and grey+alpha) code the same scan as the same image in RGB.
    const std::vector<uint8_t> grey = gradient(20, 12, 1);
    std::vector<uint8_t> as_rgb;
    std::vector<uint8_t> as_ga;
    for (uint8_t v : grey) {
        as_rgb.insert(as_rgb.end(), {v, v, v});
        // The alpha value 77 must leave no trace in the output, as the comparison below shows.
        as_ga.insert(as_ga.end(), {v, 77});
    }
    const std::vector<uint8_t> g = jpeg(90, nullptr, grey, 20, 12, 1);
    // Whole files are compared, so grey input also has to be written with the same headers as
    // colour input.
    EXPECT_EQ(g, jpeg(90, nullptr, as_rgb, 20, 12, 3));
    EXPECT_EQ(g, jpeg(90, nullptr, as_ga, 20, 12, 2));

    // Comment segment: between DQT and SOF0, "parameters\0text\0", a fill byte after odd texts.
    for (const std::string text : {"abc", "abcd"}) {
        const std::vector<uint8_t> f = jpeg(90, text.c_str());
        const size_t com = find_marker(f, 0xFE);
        ASSERT_LT(com, find_marker(f, 0xC0));
        EXPECT_GT(com, find_marker(f, 0xDB));
        // The 14 bytes besides the text are the length field (2), "parameters" with its zero (11)
        // and the closing zero (1). For "abc" the field reads 17.
        EXPECT_EQ((f[com + 2] << 8 | f[com + 3]), static_cast<int>(text.size() + 14));
        EXPECT_EQ(std::string(f.begin() + com + 4, f.begin() + com + 4 + 11 + text.size() + 1),
                  std::string("parameters\0", 11) + text + std::string(1, '\0'));
        const size_t after = com + 2 + text.size() + 14;
        EXPECT_EQ(f[after], 0xFF);
        // With an odd text the segment has an odd size, and one extra 0xFF evens it out: "abc"
        // gives 19 bytes plus the fill, "abcd" gives 20 without it.
        EXPECT_EQ(f[after + 1], text.size() % 2 == 1 ? 0xFF : 0xC0);
    }
    const std::string long_text(70000, 'x');
    const std::vector<uint8_t> cut = jpeg(90, long_text.c_str());
    const size_t com = find_marker(cut, 0xFE);
    // The length field is 16 bits wide, so 65535 is its maximum. That leaves 65535 - 14 = 65521
    // bytes of text.
    EXPECT_EQ((cut[com + 2] << 8 | cut[com + 3]), 65535);
    // The closing zero survives the cut as the last byte of the segment. As 65521 is odd, a fill
    // byte follows before the next marker.
    EXPECT_EQ(cut[com + 2 + 65535 - 1], 0);
    EXPECT_EQ(cut[com + 2 + 65535], 0xFF);
    EXPECT_EQ(cut[com + 2 + 65536], 0xFF);
    EXPECT_EQ(stb_decode(cut, 3).w, 64);

    // Refusals write nothing.
    for (const auto& [w, h, c] : {std::tuple{0, 4, 3}, std::tuple{4, 0, 3}, std::tuple{4, 4, 0}, std::tuple{4, 4, 5},
                                  std::tuple{70000, 1, 3}}) {
        std::vector<uint8_t> out;
        JpegWriteContext ctx = {jpeg_write_to_vector, &out};
        // The 70000 case exceeds the 16-bit size fields of a JPEG. It also describes more pixels
        // than rgb holds, so the refusal has to come before any pixel is read.
        EXPECT_EQ(write_jpeg_with_text(ctx, w, h, c, rgb.data(), 90, nullptr), 0);
        EXPECT_TRUE(out.empty());
    }
    std::vector<uint8_t> out;
    JpegWriteContext ctx = {jpeg_write_to_vector, &out};
    EXPECT_EQ(write_jpeg_with_text(ctx, 4, 4, 3, nullptr, 90, nullptr), 0);
}

TEST(ImageEncoding, FormatsFilesAndCommentFitting) {
    // Upper and lower case are alike, and only the last extension counts. A name that is nothing
    // but ".png" has no extension.
    const std::pair<const char*, EncodedImageFormat> names[] = {
        {"a.JPEG", EncodedImageFormat::JPEG},  {"b.Jpe", EncodedImageFormat::JPEG},
        {"c.jpg", EncodedImageFormat::JPEG},   {"/x/y.png", EncodedImageFormat::PNG},
        {"v.webp", EncodedImageFormat::WEBP},  {"x.png.bak", EncodedImageFormat::UNKNOWN},
        {".png", EncodedImageFormat::UNKNOWN}, {"noext", EncodedImageFormat::UNKNOWN}};
    for (const auto& [name, format] : names) {
        EXPECT_EQ(encoded_image_format_from_path(name), format) << name;
    }
    const std::vector<uint8_t> rgb = gradient(8, 8, 3);
    // WebP is recognised by name, yet encoding to it yields an empty vector.
    EXPECT_TRUE(encode_image_to_vector(EncodedImageFormat::WEBP, rgb.data(), 8, 8, 3, "", 90).empty());
    // An empty text embeds nothing.
    const std::vector<uint8_t> plain_png = encode_image_to_vector(EncodedImageFormat::PNG, rgb.data(), 8, 8, 3, "", 90);
    // Three chunks mean no text chunk, unlike the PNG writer called directly with an empty string.
    EXPECT_EQ(png_chunks(plain_png).size(), 3u);
    const std::vector<uint8_t> plain_jpeg =
        encode_image_to_vector(EncodedImageFormat::JPEG, rgb.data(), 8, 8, 3, "", 90);
    for (size_t i = 0; i + 1 < plain_jpeg.size(); ++i) {
        // Inside scan data a 0xFF byte is followed by a zero or a restart marker, so 0xFF 0xFE
        // found there would not be image data.
        EXPECT_FALSE(plain_jpeg[i] == 0xFF && plain_jpeg[i + 1] == 0xFE) << i;
    }

    TempDir dir;
    EXPECT_FALSE(write_image_to_file(dir.file("a.webp"), rgb.data(), 8, 8, 3, "", 90));
    // The refusal must come before the file is created, so that no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.webp")));
    ASSERT_TRUE(write_image_to_file(dir.file("a.jpg"), rgb.data(), 8, 8, 3, "p", 90));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_binary_file_bytes(dir.file("a.jpg").c_str(), bytes));
    // The file has to match the in-memory encoding byte for byte, text included.
    EXPECT_EQ(bytes, encode_image_to_vector(EncodedImageFormat::JPEG, rgb.data(), 8, 8, 3, "p", 90));
    ASSERT_TRUE(write_image_to_file(dir.file("a.png"), rgb.data(), 8, 8, 3, "p", 90));
    ASSERT_TRUE(read_binary_file_bytes(dir.file("a.png").c_str(), bytes));
    EXPECT_EQ(stb_decode(bytes, 3).pixels, rgb);

    // Too long for one comment: the human part is cut (at a character boundary), the JSON stays.
    const std::string json = "Version: tavrin, TAVRIN: {\"prompt\":\"" + std::string(1000, 'p') + "\"}";
    std::string human;
    while (human.size() < 70000) {
        human += "\xC3\xA9";  // two-byte characters
    }
    const std::string fitted = fit_jpeg_comment(human + json);
    // The same 65521 bytes that the comment segment has room for, so a fitted text is not cut
    // again by the writer.
    EXPECT_LE(fitted.size(), 65521u);
    EXPECT_EQ(fitted.substr(fitted.size() - json.size()), json);
    // The human part is made of two-byte characters only, so whatever is kept of it has an even
    // length, and the total has the same parity as the JSON.
    EXPECT_EQ(fitted.size() % 2, json.size() % 2);  // no half character before the JSON
    const std::string huge_json = "Version: tavrin, TAVRIN: {\"p\":\"" + std::string(70000, 'q') + "\"}";
    const std::string no_json = fit_jpeg_comment("human\n" + huge_json);
    // When the JSON alone is too long it is dropped whole, since a cut one could not be parsed,
    // and the human part stays.
    EXPECT_EQ(no_json, "human\n");
    EXPECT_EQ(fit_jpeg_comment("short"), "short");
}

TEST(MediaHelpers, BytesAndEscapes) {
    TempDir dir;
    // The zero and the 255 show that the data is treated as bytes and not as text.
    const std::vector<uint8_t> data = {1, 2, 3, 0, 255};
    ASSERT_TRUE(write_binary_file_bytes(dir.file("b.bin"), data));
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_binary_file_bytes(dir.file("b.bin").c_str(), back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(write_binary_file_bytes(dir.file("empty.bin"), {}));
    EXPECT_TRUE(read_binary_file_bytes(dir.file("empty.bin").c_str(), back));
    // back still held five bytes from the read above, so this shows that reading replaces the old
    // contents.
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(read_binary_file_bytes(dir.file("missing").c_str(), back));
    // Missing parent directories make the write fail; they are not created.
    EXPECT_FALSE(write_binary_file_bytes(dir.file("no/such/dir/x"), data));

    const uint8_t le[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(read_u32_le_bytes(le), 0x12345678u);
    const uint8_t webp[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    EXPECT_TRUE(is_webp_signature(webp, 12));
    // The bytes are the same complete signature. Only the stated length is one short of the 12
    // that RIFF, the size and WEBP take up.
    EXPECT_FALSE(is_webp_signature(webp, 11));
    // The ampersands that the escapes themselves introduce must not be escaped a second time.
    EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}
