// AudioVAERunner: what the engine asks of the audio autoencoder of the audio-video families (the
// MiniMax-H3 autoencoder, which encodes and decodes, and the LTX one, which only decodes). The
// engine owns at most one; the video pipeline decodes the audio part of a finished latent with it
// and, for MiniMax-H3, encodes a reference clip into audio latents.
//
// Layouts (ggml order, dimension 0 fastest): waveforms [samples, channels, 1, 1] with samples in
// [-1, 1]; latents as each family defines them. decode returns [samples, channels, 1, 1], clamped
// to [-1, 1]; both calls return an empty tensor, after an error line, for input they cannot take
// (checked before any graph is built) or a failed computation. A runner is used by one thread at a
// time (the engine's generation thread).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"

class AudioVAERunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // Every parameter of the runner's block tree under its full name (the runner's prefix first).
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    // Bytes of all parameter tensors (the sum over get_param_tensors).
    virtual size_t get_params_mem_size();
    // Waveform -> latent. Not overridden: the runner has no encoder and returns an empty tensor.
    virtual tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& waveform);
    // Latent -> waveform [samples, channels, 1, 1] in [-1, 1].
    virtual tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& latent) = 0;
    // The rate in Hz encode expects; not overridden: the rate decode produces.
    virtual int get_input_sample_rate() { return get_sample_rate(); }
    // The rate in Hz of what decode produces.
    virtual int get_sample_rate() = 0;

    // False when the weight files cannot feed this runner (error() says why, naming the weight or
    // the layout); such a runner must not be loaded or computed.
    bool valid() const { return error_.empty(); }
    const std::string& error() const { return error_; }

protected:
    // Marks the runner unusable; the first reason is kept and logged at error level.
    void refuse(const std::string& reason);

    // The one graph of an encode or decode: the input as an F32 graph input of its shape (a fifth
    // dimension folded into the fourth), `forward` on it, run with n_threads and the compute
    // buffer kept, the result extended to four dimensions. Logs "<done> completed, taking %.2fs" at
    // info level; an empty tensor when the computation fails.
    tavrin::Tensor<float> run_graph(int n_threads, const tavrin::Tensor<float>& input, const char* done,
                                    const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& forward,
                                    size_t graph_nodes);

private:
    std::string error_;
};
