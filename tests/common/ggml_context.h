// A ggml context owned by ggml's own smart pointer, for tests that make tensors by hand.
#pragma once

#include <cstddef>

#include "ggml-cpp.h"

namespace tavrin_test {

// A context of `mem` bytes; with no_alloc it holds tensor headers only.
inline ggml_context_ptr make_ggml_context(size_t mem = 1 << 20, bool no_alloc = false) {
    ggml_init_params params = {mem, nullptr, no_alloc};
    return ggml_context_ptr(ggml_init(params));
}

}  // namespace tavrin_test
