// Writers of model files: one-shot functions that write a whole file from tensors in host memory,
// and streaming writers that write the head first and then the tensors one by one, in any order.
// Every plan is checked before a byte is written: names unique, dimension counts in range, entries
// beyond n_dims equal to 1, types the format can hold, data present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "ggml.h"

struct TensorWritePlan {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[5] = {1, 1, 1, 1, 1};  // innermost first
    int32_t n_dims = 1;               // 1..4 for GGUF, 0..5 for safetensors

    // tensor_nbytes(type, ne): elements x type size / block size; 0 for a type without a block size.
    uint64_t nbytes() const;
};

struct TensorWriteInfo {
    int64_t ne[5] = {1, 1, 1, 1, 1};  // shape for a safetensors header, innermost first
    int32_t n_dims = 0;
    const ggml_tensor* tensor = nullptr;  // name, type and host data are written
};

class StreamingModelWriter {
public:
    virtual ~StreamingModelWriter() = default;
    // Writes the file up to the tensor data (truncating it) and fixes where each tensor goes.
    virtual bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                std::string* error) = 0;
    // Writes plan `index`'s bytes at their place in `out`, a stream opened on the same file for
    // reading and writing without truncation.
    virtual bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size,
                              std::string* error) const = 0;
    // Size of the complete file once every tensor is written; 0 when empty or after a failure.
    virtual uint64_t file_size() const = 0;
};

namespace tavrin::detail {

using tavrin::fail;
// ggml's contiguity test, answered by the type layer so that the program's own codes work too.
bool tensor_is_contiguous(const ggml_tensor* t);
// A plan from a tensor to be written one-shot; refuses tensors without host data or not contiguous.
bool tensor_plan(const ggml_tensor* t, const int64_t* ne, int32_t n_dims, TensorWritePlan& plan, std::string* error);
// Shared checks of a plan list: unique names, n_dims in [min_dims, max_dims], non-negative counts,
// entries beyond n_dims equal to 1, element count a whole number of blocks, sizes representable.
// The type itself is checked by the caller (each format has its own table).
bool validate_plans(const std::vector<TensorWritePlan>& plans, int min_dims, int max_dims, std::string* error);
// The body of StreamingModelWriter::write_tensor: checks the index, size and data of plan `index`,
// then writes the bytes at base + offsets[index]. `format` names the format in the index error;
// `target` (may be empty) is appended to the write error as " to '<target>'".
bool write_planned_tensor(std::ostream& out, const std::vector<TensorWritePlan>& plans,
                          const std::vector<uint64_t>& offsets, uint64_t base, size_t index, const void* data,
                          size_t size, const char* format, const std::string& target, std::string* error);

}  // namespace tavrin::detail
