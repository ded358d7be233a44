// The runner both upscaling networks share: one graph from an F32 image [W, H, 3, N] to its
// enlargement, built around the network its subclass made from the file's names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

class UpscaleNetworkRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // False when the configuration was refused or a weight record cannot be used.
    bool has_network() const { return network != nullptr; }
    // The factor of the image's sides (1, 2 or 4 for ESRGAN; the detected one for MoSR).
    virtual int get_scale() const = 0;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x: F32 [W, H, 3, N] in [0, 1] -> [scale*W, scale*H, 3, N]; empty on failure.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x);

protected:
    // Set by the subclass once the network's weights are initialised; null when refused.
    std::shared_ptr<UnaryBlock> network;

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x);
};
