// The block context of a graph being built. The runner itself (GGMLRunner) lands with the graph
// runtime; until then this header holds only the record every block's forward receives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

class GGMLRunner;

// The per-graph record passed by pointer to every block forward. It owns no tensors.
struct GGMLRunnerContext {
    ggml_backend_t backend = nullptr;  // the runner's runtime backend
    ggml_context* ctx = nullptr;       // the compute context of the graph being built
    ggml_cgraph* gf = nullptr;         // the graph being built (may be null)

    bool flash_attn_enabled = false;
    bool sage_attn_enabled = false;
    float linear_scale = 0.0f;  // 0 = none
    float attn_scale = 0.0f;    // 0 = none
    bool conv2d_direct_enabled = false;
    bool conv3d_direct_enabled = false;
    bool circular_x = false;
    bool circular_y = false;

    // Image-prompt tokens of the IP-Adapter cross-attention; added only when set and the scale is not 0.
    ggml_tensor* ip_adapter_tokens = nullptr;
    float ip_adapter_scale = 1.0f;

    std::shared_ptr<WeightAdapter> weight_adapter;  // null without run-time LoRA

    // Tensors to print after execution, with their names.
    std::vector<std::pair<ggml_tensor*, std::string>>* debug_tensors = nullptr;

    // The runner cache: a tensor kept by an earlier computation, and keeping one of this graph.
    std::function<ggml_tensor*(const std::string&)> get_cached_tensor;
    std::function<void(const std::string&, ggml_tensor*)> cache_tensor;
    // Registers host data to copy into a graph input before execution.
    std::function<void(ggml_tensor*, const void*)> set_backend_tensor_data;

    // Quantised copies of layer inputs made in this graph, keyed by {input, group size}.
    std::map<std::pair<ggml_tensor*, int>, ggml_tensor*> quantized_inputs;
};
