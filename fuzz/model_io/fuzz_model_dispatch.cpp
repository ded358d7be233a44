// The loader's format dispatch: the same bytes under the names that change its path (an index by
// its ".json" name, the PyTorch refusal message by ".pt", anything else by content alone). A
// source is refused with a logged reason or read; it never stops the process or throws.
#include "core/base/log.h"
#include "fuzz_input.h"
#include "model_io/model_loader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    tavrin_set_log_callback([](tavrin_log_level_t, const char*, void*) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* name : {"model.bin", "model.pt", "model.safetensors.index.json"}) {
        const std::string path = fuzz::input_file(data, size, name);
        ModelLoader loader;
        (void)loader.parse_file(path, "p.");
    }
    return 0;
}
