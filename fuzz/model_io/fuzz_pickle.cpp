// The restricted pickle machine on raw streams: its budget and depth cap must hold whatever the
// opcodes do. Inputs that do not start with PROTO get one, so every input reaches the machine.
#include <unordered_map>
#include <vector>

#include "model_io/pickle_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> stream;
    if (size < 2 || data[0] != 0x80) {
        stream = {0x80, 0x02};
    }
    stream.insert(stream.end(), data, data + size);
    std::vector<TensorStorage> tensors;
    std::unordered_map<std::string, unsigned long long> storages;
    std::string error;
    (void)parse_torch_state_dict_pickle(stream.data(), stream.size(), tensors, storages, &error);
    return 0;
}
