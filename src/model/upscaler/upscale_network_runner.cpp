/*
 * Runs the subclass's network on an image as one graph: compute hands GGMLRunner a builder, and
 * build_graph returns null while network is unset.
 */
#include "model/upscaler/upscale_network_runner.h"

void UpscaleNetworkRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // With no network the map stays as the caller passed it.
    if (network) {
        network->get_param_tensors(tensors, "");
    }
}

ggml_cgraph* UpscaleNetworkRunner::build_graph(const tavrin::Tensor<float>& x) {
    if (!network) {
        return nullptr;
    }
    // The fixed node budget has to cover the whole network's graph.
    ggml_cgraph* gf = new_graph_custom(65536);
    // F32 [W, H, C, N]
    ggml_tensor* input = make_input_tensor(x);
    GGMLRunnerContext runner_ctx = get_context(gf);
    ggml_tensor* out = network->forward(&runner_ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

tavrin::Tensor<float> UpscaleNetworkRunner::compute(int n_threads, const tavrin::Tensor<float>& x) {
    auto result = GGMLRunner::compute([&]() { return build_graph(x); }, n_threads, false);
    return take_output_tensor(std::move(result), x.dim());
}
