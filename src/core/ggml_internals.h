// The one place that reaches into ggml's private structures. ggml keeps a graph's leafs and node
// ranges behind its internal header; everything the runtime needs of them goes through these
// functions, so a ggml upgrade touches only ggml_internals.cpp.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin {

// Number of leafs of a graph (tensors that no node of it computes).
int graph_leaf_count(const ggml_cgraph* gf);
// Leaf i, or null when i is outside [0, leaf count).
ggml_tensor* graph_leaf(const ggml_cgraph* gf, int i);
// Appends a leaf to a graph built by hand; fatal when the graph is full.
void graph_append_leaf(ggml_cgraph* gf, ggml_tensor* t);
// Computes nodes [i0, i1) of a graph on a backend (no leafs, as ggml's own graph views), without
// waiting for the backend.
ggml_status graph_compute_nodes_async(ggml_backend_t backend, ggml_cgraph* gf, int i0, int i1);

}  // namespace tavrin
