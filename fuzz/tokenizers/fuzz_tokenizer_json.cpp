// The tokenizer.json reader: a file is refused with a "tokenizer.json: " reason (an exception the
// loader catches) or read; a read tokenizer encodes and decodes a short prompt, or fails with a
// reason. Neither stops the process, hangs or exhausts the memory.
#include <exception>
#include <string>
#include <vector>

#include "../model_io/fuzz_input.h"
#include "core/base/log.h"
#include "tokenizers/hf_tokenizer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    tavrin_set_log_callback([](tavrin_log_level_t, const char*, void*) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::input_file(data, size, "tokenizer.json");
    try {
        HFTokenizer tokenizer(path);
        std::vector<int> ids;
        std::string error;
        if (tokenizer.encode("a photo of a cat, (masterpiece) aaaa  qq", ids, nullptr, &error)) {
            std::string text;
            (void)tokenizer.decode(ids, text, &error);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
