// safetensors: the content test, the header reader with ComfyUI quantisation metadata, and the
// sharded index reader on the same bytes.
#include <map>
#include <set>
#include <vector>

#include "fuzz_input.h"
#include "model_io/safetensors_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::input_file(data, size, "input.safetensors");
    std::vector<TensorStorage> tensors;
    std::map<std::string, std::string> metadata;
    std::set<std::string> names;
    std::string error;
    (void)is_safetensors_file(path);
    (void)read_safetensors_file(path, tensors, &error, &metadata, &names);
    const std::string index = fuzz::input_file(data, size, "model.safetensors.index.json");
    std::vector<std::string> shards;
    (void)read_safetensors_index_file(index, shards, &error);
    return 0;
}
