// GGUF: the own head reader, then ggml's reader for the files the head reader passes, then the
// records. Nothing may stop the process.
#include <vector>

#include "fuzz_input.h"
#include "model_io/gguf_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::input_file(data, size, "input.gguf");
    std::vector<TensorStorage> tensors;
    std::string error;
    if (is_gguf_file(path) && read_gguf_tensors(path, tensors, &error)) {
        for (const TensorStorage& ts : tensors) {
            (void)ts.stored_nbytes();
        }
    }
    return 0;
}
