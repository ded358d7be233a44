// AudioFeatureEncoder: what the engine asks of a speech encoder (wav2vec2 for Wan 2.2
// speech-to-video): per-layer features of a mono 16 kHz waveform. The engine downmixes and
// resamples the driving clip before the call (TavrinGGML::get_audio_embedding).
#pragma once

#include <cstdint>

#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"

class AudioFeatureEncoder : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // Features [dim, frames, layers] (dim fastest) of a non-empty waveform; empty on failure.
    virtual tavrin::Tensor<float> compute(int n_threads, const std::vector<float>& mono_16k) = 0;

    // The longest waveform compute takes, in samples at 16 kHz, so that a caller can refuse a clip
    // from its sample count and rate before downmixing and resampling it. Not overridden: no cap.
    virtual int64_t max_samples_16k() const { return INT64_MAX; }
};
