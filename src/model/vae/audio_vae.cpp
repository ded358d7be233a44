/*
 * Holds what the audio autoencoder runners share: parameter accounting, the first-error latch
 * behind valid(), and the single-graph run that a subclass feeds with its own forward function. A
 * subclass supplies get_param_tensors, on which the memory count relies.
 */
#include "model/vae/audio_vae.h"

#include <optional>

#include "core/base/log.h"
#include "ggml.h"

size_t AudioVAERunner::get_params_mem_size() {
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    size_t bytes = 0;
    for (const auto& [name, t] : tensors) {
        bytes += ggml_nbytes(t);
    }
    return bytes;
}

tavrin::Tensor<float> AudioVAERunner::encode(int n_threads, const tavrin::Tensor<float>& waveform) {
    (void)n_threads;
    (void)waveform;
    return {};
}

void AudioVAERunner::refuse(const std::string& reason) {
    // A non-empty error_ means an earlier refusal, so later reasons are neither stored nor logged.
    if (error_.empty()) {
        error_ = reason;
        LOG_ERROR("%s: %s", get_desc().c_str(), reason.c_str());
    }
}

tavrin::Tensor<float> AudioVAERunner::run_graph(
    int n_threads, const tavrin::Tensor<float>& input, const char* done,
    const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& forward, size_t graph_nodes) {
    // The clock starts before the graph is built, so the logged time covers building as well as
    // computing.
    const int64_t t0 = ggml_time_ms();
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(graph_nodes);
        ggml_tensor* x = make_input_tensor(input);  // F32, the input's shape
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* out = forward(&ctx, x);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    std::optional<tavrin::Tensor<float>> result = compute(get_graph, n_threads, false);
    tavrin::Tensor<float> out = take_output_tensor(std::move(result), 4);
    LOG_INFO("%s completed, taking %.2fs", done, (double)(ggml_time_ms() - t0) / 1000.0);
    return out;
}
