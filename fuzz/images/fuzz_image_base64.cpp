// An image field of a JSON request as the routes read it: base64 text (optionally behind a data-URL
// prefix) decoded, then the image decoded at the field's channel count. Refused with a logged
// reason or decoded; it never stops the process.
#include <string>

#include "common/generation_params.h"
#include "common/log_printer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_level = static_cast<tavrin_log_level_t>(TAVRIN_LOG_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int channels : {0, 1}) {
        TavrinImageOwner image;
        (void)decode_base64_image(text, channels, 0, 0, image);
    }
    return 0;
}
