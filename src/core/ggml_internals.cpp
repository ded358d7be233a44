/*
 * Thin accessors over ggml's private graph structure, which take a non-null graph as given and
 * stop the program otherwise.
 */
#include "core/ggml_internals.h"

// ggml's private header: struct ggml_cgraph and ggml_graph_view. Its static helpers are not ours.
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
    // Capacity is fixed when the graph is made, so a full leaf array must stop here before the
    // write goes past its end.
    GGML_ASSERT(gf->n_leafs < gf->size);
    gf->leafs[gf->n_leafs++] = t;
}

ggml_status graph_compute_nodes_async(ggml_backend_t backend, ggml_cgraph* gf, int i0, int i1) {
    // An empty range (i0 == i1) passes.
    GGML_ASSERT(gf != nullptr && 0 <= i0 && i0 <= i1 && i1 <= gf->n_nodes);
    ggml_cgraph view = ggml_graph_view(gf, i0, i1);
    return ggml_backend_graph_compute_async(backend, &view);
}

}  // namespace tavrin
