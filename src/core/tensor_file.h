// The tensor file: one tensor per file, with one reader into a ggml tensor and one into a host
// tensor.
//
// Little-endian, no padding: int32 n_dims, int32 name_length, int32 type (ggml code, 0 = F32),
// n_dims int32 extents (dimension 0 first), the name (name_length bytes, unused), then the data in
// ggml's packed layout. Both readers open only regular files and check every count against the file
// before allocating: a hostile file is refused, never trusted.
#pragma once

#include <string>

#include "core/tensor.h"
#include "ggml.h"

namespace tavrin {

// Host reader: type must be 0 (F32); n_dims is the rank. Throws std::runtime_error for a file that
// cannot be opened or is truncated or malformed, std::invalid_argument for another type or a
// negative extent.
Tensor<float> load_tensor_from_file(const std::string& path);

}  // namespace tavrin

// ggml reader: n_dims 0 to 4, any type ggml can allocate. Logs the reason and returns null on
// failure (including a context without room or without data allocation).
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path);
