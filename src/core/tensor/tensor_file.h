// The tensor file: one tensor per file, with one reader into a ggml tensor and one into a host
// tensor. Both are entry points for files from outside and fail the same way: log and refuse.
//
// Little-endian, no padding: int32 n_dims, int32 name_length, int32 type (ggml code, 0 = F32),
// n_dims int32 extents (dimension 0 first), the name (name_length bytes, unused), then the data in
// ggml's packed layout. Both readers open only regular files and check every count against the file
// before allocating: a hostile file is refused, never trusted.
#pragma once

#include <string>

#include "core/tensor/tensor.h"
#include "ggml.h"

namespace tavrin {

// Host reader: type must be 0 (F32); n_dims is the rank. A file that cannot be opened, is truncated
// or malformed, holds another type or a negative extent is refused like the ggml reader refuses it:
// the reason is logged at error level ("load_tensor_from_file: <reason>") and stored in *error (when
// asked), `out` is left as it was and the result is false. Nothing throws.
bool load_tensor_from_file(const std::string& path, Tensor<float>& out, std::string* error = nullptr);

}  // namespace tavrin

// ggml reader: n_dims 0 to 4, any type ggml can allocate. Logs the reason and returns null on
// failure (including a context without room or without data allocation).
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path);
