// The UTF-8 decoder on arbitrary bytes: utf8_to_utf32 accepts exactly the texts is_valid_utf8
// accepts, and a text it accepts comes back unchanged through utf32_to_utf8.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = tavrin::is_valid_utf8(text.data(), text.size());
    std::u32string code_points;
    bool decoded = true;
    try {
        code_points = tavrin::utf8_to_utf32(text);
    } catch (const std::range_error&) {
        decoded = false;
    }
    if (decoded != valid) {
        __builtin_trap();
    }
    if (decoded && tavrin::utf32_to_utf8(code_points) != text) {
        __builtin_trap();
    }
    return 0;
}
