// The text projection of the LTX audio-video family: every token's stacked, normalised Gemma hidden
// states (the hidden-state index fastest) become the context row the audio-video network attends
// to. Two checkpoint kinds, told apart by their weights under the prefix:
//   aggregate  "video_aggregate_embed" and "audio_aggregate_embed" (Linear with bias): the video
//              row of the input scaled by kVideoScale, then the audio row of the input scaled by
//              kAudioScale, side by side (4096 + 2048 values)
//   single     "projection" (Linear without bias): one 3840-value row
// A file holding both kinds registers the aggregate weights only (with a warning). Every weight
// shape is checked against the sizes at construction; a runner that does not fit is not valid.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

// The widths of the hidden-state stack and of the projections. The defaults are the published
// model's (Gemma 3 12B: the embedding output and 48 layer outputs of 3840 values); tests pass
// reduced ones.
struct LTXAVTextSizes {
    int64_t states = 49;
    int64_t width = 3840;
    int64_t video = 4096;
    int64_t audio = 2048;
    int64_t projection = 3840;

    int64_t stacked() const { return states * width; }
};

class LTXAVTextProjection : public GGMLBlock {
public:
    LTXAVTextProjection(bool aggregate, const LTXAVTextSizes& sizes);
    // x F32 [stacked, T] -> [video + audio, T] or [projection, T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool aggregate;
};

class LTXAVTextProjectionRunner : public GGMLRunner {
public:
    // sqrt(4096 / 3840) and sqrt(2048 / 3840) as the published model computes them in single
    // precision (the audio one is an ulp above the correctly rounded 0x3F3AF4BA).
    static constexpr float kVideoScale = std::bit_cast<float>(0x3F8432A5u);
    static constexpr float kAudioScale = std::bit_cast<float>(0x3F3AF4BBu);

    LTXAVTextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager = nullptr,
                              const LTXAVTextSizes& sizes = {});

    std::string get_desc() override { return "ltxav_text_projection"; }
    // False when the weights under the prefix do not fit the sizes (logged).
    bool valid() const { return valid_; }
    bool aggregate() const { return model.aggregate; }
    // Values per output row.
    int64_t output_width() const;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x [stacked, T] -> the context [output_width, T]; empty after an error line.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, bool free_compute_buffer_immediately);

    LTXAVTextProjection model;

private:
    bool check_weights(const TensorStorageMap& tensor_storage_map) const;

    LTXAVTextSizes sizes_;
    std::string prefix_;
    bool valid_ = false;
};
