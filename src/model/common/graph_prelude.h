// The few helpers that the graph code of every network family reaches for: a block's child as its
// own class, a block index as a name part, and the AdaLN modulation with its per-item broadcast.
// A family file takes the ones it uses by a using-declaration each; a family whose modulation has
// another form (a per-frame or per-token broadcast, a scale + 1 gain) keeps its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ggml.h"
#include "model/common/ggml_block.h"

namespace tavrin::graph_prelude {

// The child block `block` as the class it was registered with.
template <typename T>
T* as(const std::shared_ptr<GGMLBlock>& block) {
    return static_cast<T*>(block.get());
}

// A block index as the part of a weight name ("blocks." + n(3)).
inline std::string n(int64_t v) {
    return std::to_string(v);
}

// x + x * scale + shift, in that order of operations (the shift and scale already shaped to
// broadcast over x).
inline ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// [D, N] -> [D, 1, N]: one vector per item, broadcast over the item's tokens.
inline ggml_tensor* per_item(ggml_context* c, ggml_tensor* v) {
    return ggml_reshape_3d(c, v, v->ne[0], 1, v->ne[1]);
}

}  // namespace tavrin::graph_prelude
