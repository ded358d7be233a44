// A ggml context owned by ggml's own smart pointer, and tensors made by hand in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-cpp.h"

namespace tavrin_test {

// A context of `mem` bytes; with no_alloc it holds tensor headers only.
inline ggml_context_ptr make_ggml_context(size_t mem = 1 << 20, bool no_alloc = false) {
    ggml_init_params params = {mem, nullptr, no_alloc};
    return ggml_context_ptr(ggml_init(params));
}

// A new F32 tensor in ctx (which allocates data) with extents ne (up to four, missing ones 1) whose
// elements are start, start + 1, ... in memory order.
inline ggml_tensor* f32_ramp_tensor(ggml_context* ctx, std::vector<int64_t> ne, float start = 0.0f) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        d[i] = start + static_cast<float>(i);
    }
    return t;
}

}  // namespace tavrin_test
