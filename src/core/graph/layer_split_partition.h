// Spreads the segments of one graph over several backends, layer by layer: consecutive segments
// go to a backend until its budget is used up, then to the next, and every node computes on the
// backend that holds its segment's weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tavrin {

struct GraphCutLayerSplitAssignment {
    std::vector<std::vector<ggml_tensor*>> backend_tensors;  // per split backend, in assignment order
    std::vector<size_t> backend_bytes;
    std::vector<size_t> segment_begin;  // segment_count when the backend received nothing
    std::vector<size_t> segment_end;    // 0 when the backend received nothing
    std::unordered_map<ggml_tensor*, ggml_backend_t> node_backends;
    size_t segment_count = 0;
    bool new_assignments = false;
};

using ParamBackendMap = std::unordered_map<ggml_tensor*, ggml_backend_t>;
using CanonicalParamFn = std::function<ggml_tensor*(ggml_tensor*)>;

// Fills *assignment_out and adds the new tensor placements to param_backends; false after logging
// an error, with neither changed.
bool partition_graph_cut_layer_split(const char* label, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<size_t>& backend_vram_limits, size_t default_vram_limit,
                                     ParamBackendMap& param_backends, const CanonicalParamFn& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out);

void log_graph_cut_layer_split_assignment(const char* label, const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment);

// A device's share in a row split, from the free bytes it reports: the larger of free minus 2 GiB
// and free / 8, in MiB; 1 when that is nothing. Computed in signed 64-bit so that a device with
// less than 2 GiB free gets free / 8 instead of a wrapped difference.
float row_split_device_proportion(uint64_t free_bytes);

// Device name of a backend, else its backend name, else "unknown".
std::string layer_split_backend_device_display_name(ggml_backend_t backend);

}  // namespace tavrin
