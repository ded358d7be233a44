// GGUF files: reading their tensor descriptions into TensorStorage records, and writing them.
// Files ggml can describe go through ggml's GGUF code; names longer than ggml's limit and the
// program's own type codes go through the system's own reader and head writer, which produce and
// read the same layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model_io/model_writer.h"
#include "model_io/tensor_storage.h"

// True when the file opens and starts with "GGUF".
bool is_gguf_file(const std::string& path);

// Replaces tensors with the file's records in file order; false with a one-line reason.
bool read_gguf_tensors(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error);

// Writes one GGUF file with every tensor's data (no metadata pairs).
bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error);

class GGUFStreamingWriter : public StreamingModelWriter {
public:
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error) override;
    bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size,
                      std::string* error) const override;
    uint64_t file_size() const override { return total_size_; }
    // Where each planned tensor's bytes start in the file.
    const std::vector<uint64_t>& tensor_offsets() const { return tensor_offsets_; }
    // Empties the writer.
    void close();

private:
    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> tensor_offsets_;  // absolute
    uint64_t total_size_ = 0;
};

namespace tavrin::detail {

constexpr size_t kDefaultAlignment = 32;

// True when ggml's GGUF code can describe every plan: a ggml type and a name under its limit.
bool plans_fit_ggml(const std::vector<TensorWritePlan>& plans);
// Writes the head ggml would write for these (already validated) plans: header, tensor infos,
// zero padding to the alignment. data_offsets receive each tensor's offset in the data section.
bool write_own_head(FILE* file, const std::vector<TensorWritePlan>& plans, std::vector<uint64_t>& data_offsets,
                    uint64_t& head_size);

}  // namespace tavrin::detail
