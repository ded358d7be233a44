/*
 * Reads and extends the leaf array of a ggml graph in place: the count and the lookup leave the
 * graph unchanged, while the append writes at index n_leafs and then raises it, so it needs a free
 * slot.
 */
#include "core/graph/ggml_internals.h"

// ggml's private header: struct ggml_cgraph. Its static helpers are not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ggml-impl.h"
#pragma GCC diagnostic pop

namespace tavrin {

int graph_leaf_count(const ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    return gf->n_leafs;
}

ggml_tensor* graph_leaf(const ggml_cgraph* gf, int i) {
    GGML_ASSERT(gf != nullptr);
    if (i < 0 || i >= gf->n_leafs) {
        return nullptr;
    }
    return gf->leafs[i];
}

void graph_append_leaf(ggml_cgraph* gf, ggml_tensor* t) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(gf->n_leafs < gf->size);
    gf->leafs[gf->n_leafs++] = t;
}

}  // namespace tavrin
