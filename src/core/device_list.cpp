/*
 * Lists the ggml backend devices as lines of name, tab and description, loading the backends first
 * only when none are registered yet.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "ggml-backend.h"
#include "tavrin.h"

extern "C" size_t tavrin_list_devices(char* buffer, size_t size) {
    if (ggml_backend_dev_count() == 0) {
        ggml_backend_load_all();
    }
    std::string list;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        list += name != nullptr ? name : "";
        list += '\t';
        list += description != nullptr ? description : "";
        list += '\n';
    }
    if (buffer != nullptr && size > 0) {
        // The text is cut to fit with its terminator, while the return value stays the full
        // length.
        const size_t n = std::min(size - 1, list.size());
        std::memcpy(buffer, list.data(), n);
        buffer[n] = '\0';
    }
    return list.size();
}
