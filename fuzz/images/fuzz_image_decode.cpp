// The decoder behind every image field (init, mask, reference and extra images, uploads): the same
// bytes with each channel count the fields ask for, and once fitted to a small target size. An
// image is refused with a logged reason or decoded to its header's size; it never stops the process.
#include <cstdlib>

#include "common/log_printer.h"
#include "common/media_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_level = static_cast<tavrin_log_level_t>(TAVRIN_LOG_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    for (int channels : {0, 1, 3}) {
        int w = 0, h = 0, c = 0;
        uint8_t* pixels = load_image_from_memory(bytes, size, w, h, c, 0, 0, channels);
        if (pixels != nullptr && (w < 1 || h < 1 || c < 1 || c > 4)) {
            std::abort();
        }
        std::free(pixels);
    }
    int w = 0, h = 0, c = 0;
    std::free(load_image_from_memory(bytes, size, w, h, c, 24, 16, 0));
    return 0;
}
