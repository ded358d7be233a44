// libpng and libjpeg report errors through a callback that must not return: both jump back here
// with longjmp. Between each setjmp and the end of its function only C data lives (the library
// structures, malloc'd buffers, plain locals), so the jump skips no destructor; what the error path
// reads after the jump is volatile or was set before the setjmp.
#include "common/image_decode.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h: the error codes and ERREXIT.
#include <jerror.h>

namespace {

// Deflate expands at most 1032 times; a PNG whose image data could not fill its declared size even
// at twice that is refused before its rows are allocated.
constexpr uint64_t kPngMaxExpansion = 2 * 1032;
// Every 8x8 block of a JPEG scan costs at least a bit; a file below one byte per 4096 pixels cannot
// hold its declared image.
constexpr uint64_t kJpegMaxPixelsPerByte = 4096;
// Progressive JPEGs have about ten scans; thousands of tiny scans would each cost a pass over the
// whole image.
constexpr int kJpegMaxScans = 100;
// libpng's limit on one ancillary chunk (ICC profiles, text) kept in memory.
constexpr png_alloc_size_t kPngMaxChunkBytes = 8u << 20;

bool is_png(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

bool is_jpeg(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// ---- PNG -----------------------------------------------------------------------------------------

struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
    char message[200];
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > src->size - src->pos) {
        png_error(png, "the PNG data ends early");
    }
    std::memcpy(out, src->data + src->pos, count);
    src->pos += count;
}

void png_fail(png_structp png, png_const_charp message) {
    auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof(src->message), "%s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// The size refusals' messages are built here, outside the functions that call setjmp, so that no
// string temporary lives in those.
[[gnu::noinline]] void too_large_reason(std::string& reason, uint64_t w, uint64_t h, uint64_t max_pixels) {
    reason = "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
             std::to_string(max_pixels) + " pixels";
}

[[gnu::noinline]] void too_short_reason(std::string& reason, const char* format, uint64_t w, uint64_t h) {
    reason = std::string("the ") + format + " data is too short for " + std::to_string(w) + "x" + std::to_string(h) +
             " pixels";
}

ImageDecodeStatus decode_png(const uint8_t* data, size_t size, uint64_t max_pixels, DecodedImage& out,
                             std::string& reason) {
    PngSource src{data, size, 0, "cannot read the PNG"};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_fail, png_ignore_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        reason = "out of memory";
        return ImageDecodeStatus::failed;
    }
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(pixels);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        reason = src.message;
        return ImageDecodeStatus::failed;
    }
    png_set_read_fn(png, &src, png_read_bytes);
    png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
    png_set_benign_errors(png, 0);  // extra image data, bad ancillary CRCs and the like are errors
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const uint64_t pixel_count = static_cast<uint64_t>(w) * h;
    // Filter byte plus packed samples per row, before any expansion.
    const uint64_t raw_bytes =
        static_cast<uint64_t>(h) *
        (1 + (static_cast<uint64_t>(w) * png_get_channels(png, info) * png_get_bit_depth(png, info) + 7) / 8);
    ImageDecodeStatus status = ImageDecodeStatus::ok;
    if (pixel_count > max_pixels) {
        too_large_reason(reason, w, h, max_pixels);
        status = ImageDecodeStatus::too_large;
    } else if (raw_bytes / kPngMaxExpansion > size - src.pos) {
        too_short_reason(reason, "PNG", w, h);
        status = ImageDecodeStatus::failed;
    }
    if (status != ImageDecodeStatus::ok) {
        png_destroy_read_struct(&png, &info, nullptr);
        return status;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    if (channels < 1 || channels > 4 || row_bytes != static_cast<size_t>(w) * static_cast<size_t>(channels)) {
        png_error(png, "unexpected PNG sample layout");
    }
    pixels = static_cast<uint8_t*>(std::malloc(row_bytes * h));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (pixels == nullptr || rows == nullptr) {
        png_error(png, "out of memory");
    }
    for (png_uint_32 y = 0; y < h; ++y) {
        rows[y] = pixels + row_bytes * y;
    }
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    out.pixels = pixels;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.channels = channels;
    return ImageDecodeStatus::ok;
}

// ---- JPEG ----------------------------------------------------------------------------------------

struct JpegErrors {
    jpeg_error_mgr manager;  // first: libjpeg sees a jpeg_error_mgr*
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
};

struct JpegProgress {
    jpeg_progress_mgr manager;  // first: libjpeg sees a jpeg_progress_mgr*
    JpegErrors* errors;
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpeg_ignore_message(j_common_ptr, int) {}

void jpeg_limit_scans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) {
        return;
    }
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kJpegMaxScans) {
        JpegErrors* errors = reinterpret_cast<JpegProgress*>(cinfo->progress)->errors;
        std::snprintf(errors->message, sizeof(errors->message), "the JPEG has more than %d scans", kJpegMaxScans);
        std::longjmp(errors->jump, 1);
    }
}

ImageDecodeStatus decode_jpeg(const uint8_t* data, size_t size, uint64_t max_pixels, DecodedImage& out,
                              std::string& reason) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_fail;
    errors.manager.emit_message = jpeg_ignore_message;  // warnings (a truncated scan) are not fatal
    std::snprintf(errors.message, sizeof(errors.message), "cannot read the JPEG");
    JpegProgress progress;
    progress.manager.progress_monitor = jpeg_limit_scans;
    progress.errors = &errors;
    uint8_t* volatile pixels = nullptr;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(pixels);
        reason = errors.message;
        return ImageDecodeStatus::failed;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress.manager;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const JDIMENSION w = cinfo.image_width;
    const JDIMENSION h = cinfo.image_height;
    const uint64_t pixel_count = static_cast<uint64_t>(w) * h;
    ImageDecodeStatus status = ImageDecodeStatus::ok;
    if (pixel_count > max_pixels) {
        too_large_reason(reason, w, h, max_pixels);
        status = ImageDecodeStatus::too_large;
    } else if (pixel_count / kJpegMaxPixelsPerByte > size) {
        too_short_reason(reason, "JPEG", w, h);
        status = ImageDecodeStatus::failed;
    }
    if (status != ImageDecodeStatus::ok) {
        jpeg_destroy_decompress(&cinfo);
        return status;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    // The decoder's own buffers (a progressive image's coefficients: 2 bytes per sample) stay within
    // a bound of the declared size; past it libjpeg would need a backing store it does not have.
    cinfo.mem->max_memory_to_use = static_cast<long>(pixel_count * 8 + (16 << 20));
    jpeg_start_decompress(&cinfo);
    const int stored = cinfo.output_components;
    if (cinfo.output_width != w || cinfo.output_height != h ||
        stored != (cmyk                                     ? 4
                   : cinfo.out_color_space == JCS_GRAYSCALE ? 1
                                                            : 3)) {
        ERREXIT(&cinfo, JERR_BAD_COMPONENT_ID);
    }
    const size_t row_bytes = static_cast<size_t>(w) * static_cast<size_t>(stored);
    pixels = static_cast<uint8_t*>(std::malloc(row_bytes * h));
    if (pixels == nullptr) {
        ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    while (cinfo.output_scanline < h) {
        JSAMPROW row = pixels + row_bytes * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            ERREXIT(&cinfo, JERR_INPUT_EOF);
        }
    }
    jpeg_destroy_decompress(&cinfo);
    int channels = stored;
    if (cmyk) {
        // As the Adobe files store it (inverted): each colour times the key, in place.
        const size_t count = static_cast<size_t>(w) * h;
        for (size_t i = 0; i < count; ++i) {
            const unsigned k = pixels[i * 4 + 3];
            for (int c = 0; c < 3; ++c) {
                const unsigned t = pixels[i * 4 + c] * k + 128;
                pixels[i * 3 + c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
            }
        }
        channels = 3;
    }
    out.pixels = pixels;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.channels = channels;
    return ImageDecodeStatus::ok;
}

}  // namespace

ImageDecodeStatus decode_image(const uint8_t* data, size_t size, uint64_t max_pixels, DecodedImage& out,
                               std::string& reason) {
    out = DecodedImage{};
    reason.clear();
    if (data == nullptr || size == 0) {
        reason = "no image data";
        return ImageDecodeStatus::failed;
    }
    if (is_png(data, size)) {
        return decode_png(data, size, max_pixels, out, reason);
    }
    if (is_jpeg(data, size)) {
        return decode_jpeg(data, size, max_pixels, out, reason);
    }
    reason = "not a PNG or JPEG image (the formats accepted)";
    return ImageDecodeStatus::unsupported;
}
