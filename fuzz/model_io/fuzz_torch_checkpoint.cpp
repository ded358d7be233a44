// PyTorch checkpoints: the zip reader (libzip, the pickle entries' shared cap, storage look-ups)
// and the legacy/raw reader (pickle objects, storages behind the keys) on the same bytes.
#include <vector>

#include "fuzz_input.h"
#include "model_io/torch_checkpoint.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::input_file(data, size, "input.pt");
    std::vector<TensorStorage> tensors;
    std::string error;
    if (is_torch_zip_file(path)) {
        (void)read_torch_zip_file(path, tensors, &error);
    }
    (void)read_torch_legacy_file(path, tensors, &error);
    return 0;
}
