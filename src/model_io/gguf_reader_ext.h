// The system's own GGUF head reader. Unlike ggml's it accepts names longer than ggml's limit, the
// program's own type codes and tensors of more than four dimensions (folded into the fourth), and
// it ignores every metadata pair but the alignment. Every read is bounded by the bytes left in
// the file, so no count or length from the file reserves more memory than the file holds.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

struct GGUFTensorInfo {
    std::string name;
    int32_t type = 0;
    std::vector<int64_t> shape;  // innermost first, at most four entries after folding
    uint64_t offset = 0;         // from the start of the data section
};

class GGUFReader {
public:
    std::vector<GGUFTensorInfo> tensor_infos;
    bool has_folded_dims = false;
    uint64_t bytes_left = 0;
    uint64_t data_offset = 0;
    size_t alignment = 32;
    uint64_t file_size = 0;
    // False when the head holds something ggml's own reader stops the process on (an alignment
    // pair that is not a single u32, a zero dimension): such files never reach ggml's reader. Keys
    // it stops on wherever they appear (empty, holding a NUL byte, repeated) fail load() instead.
    bool safe_for_ggml = true;

    // Reads header, metadata and tensor infos; logs its own failures.
    bool load(const std::string& path);
    bool read_metadata(std::ifstream& in);
    bool skip_metadata_values(std::ifstream& in, uint32_t type, uint64_t count);
    // Throws std::runtime_error with the reason.
    GGUFTensorInfo read_tensor_info(std::ifstream& in);

private:
    std::unordered_set<std::string> keys_;  // metadata keys seen, to refuse a repeated one

    bool read_raw(std::ifstream& in, void* dst, uint64_t n);
    bool skip(std::ifstream& in, uint64_t n);
    template <typename T>
    bool read_value(std::ifstream& in, T& v) {
        return read_raw(in, &v, sizeof v);
    }
};
