// Conversions between host tensors and ggml tensors of a compute graph.
#pragma once

#include "core/tensor/tensor.h"
#include "ggml.h"

namespace tavrin {

// A new tensor in ctx (no data) with the extents of a host shape of rank 1 to 5 (fatal otherwise):
// min(rank, 4) dimensions, a fifth extent folded into the fourth.
ggml_tensor* new_ggml_tensor_for_shape(ggml_context* ctx, ggml_type type, const Shape& shape);

// Reads the first `size` bytes of a tensor's data from its backend buffer. A view that was never
// allocated itself (no buffer of its own) is read through its view source, since some backends
// cannot address a tensor without a buffer.
void tensor_get_bytes(const ggml_tensor* t, void* dst, size_t size);

// A host tensor holding an F32 ggml tensor's values (device or host memory, any strides); its
// shape is ne[0..ggml_n_dims). Fatal for another type; an empty tensor for null.
Tensor<float> tensor_from_ggml(const ggml_tensor* t);

}  // namespace tavrin
