// The one place that reaches into ggml's private structures. ggml keeps a graph's leafs behind its
// internal header; everything the runtime needs of them goes through these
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

}  // namespace tavrin
