// The 1-D blocks of the audio autoencoders and vocoders (MiniMax-H3, LTX): convolutions with their
// own weight layouts, the SnakeBeta activation with log-scale parameters and the alias-free
// activation around it (2x upsampling with the file's 12-tap filter, snake, low-pass and decimation
// with the file's second filter). Signals are [T, C, N] (time, channels, batch; ggml order).
//
// On a graph that runs on the CPU backend alone (GGMLRunnerContext::cpu_gemm) the convolutions run
// on the program's implicit-GEMM convolution (T as the width, height 1, bias and residual in its
// store), the snake as one pass and the alias-free activation as one pass per channel
// (ggml-tavrin-cpu-audio.h); elsewhere they are ggml's operations.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace tavrin::ltxv {

// 1-D convolution: "weight" [kernel, in, out] in the file's type (BF16 becomes F16; F16 when the
// file has none), "bias" F32 [out] when bias is set. x [T, in, N] F32 -> [T', out, N] with
// T' = (T + 2 padding - dilation (kernel - 1) - 1) / stride + 1.
class Conv1D : public UnaryBlock {
public:
    Conv1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, bool bias = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // forward(x) + residual (residual of the output's shape), the sum made in the convolution's
    // store on the CPU.
    ggml_tensor* forward_add(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* residual);
    std::string get_desc() override { return "tavrin::ltxv::Conv1D"; }

    int64_t in_channels, out_channels;
    int kernel_size, stride, padding, dilation;
    bool bias;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Transposed 1-D convolution, cropped by `padding` at each end: "weight" F32 [kernel, out, in]
// (the stored weight converted at load), "bias" F32 [out]. x [T, in, 1] -> [(T - 1) stride +
// kernel - 2 padding, out, 1]. dilation must be 1.
class ConvTranspose1D : public UnaryBlock {
public:
    ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
                    int dilation = 1, bool bias = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    std::string get_desc() override { return "tavrin::ltxv::ConvTranspose1D"; }

    int64_t in_channels, out_channels;
    int kernel_size, stride, padding, dilation;
    bool bias;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// SnakeBeta: y = x + sin^2(x exp(alpha)) / (exp(beta) + eps) per channel; "alpha" and "beta" F32
// [channels], natural logarithms.
class SnakeBeta1D : public UnaryBlock {
public:
    explicit SnakeBeta1D(int64_t channels, float eps = 1e-9f);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    std::string get_desc() override { return "tavrin::ltxv::SnakeBeta1D"; }
    ggml_tensor* log_alpha() { return params["alpha"]; }
    ggml_tensor* log_beta() { return params["beta"]; }

    int64_t channels;
    float eps;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The alias-free SnakeBeta: replicate-pad 5, 2x upsampling with "upsample.filter" (F32 [12, 1, 1]),
// 15 samples cut at each end, "act" (SnakeBeta1D, eps 1e-9), replicate-pad 5 and 6, the
// "downsample.lowpass.filter" low-pass ([12, 1, 1] in the file's type, BF16 as F16, F16 when
// absent) at stride 2. x [T, channels, 1] -> [T, channels, 1, 1] for every T >= 1.
class Activation1D : public GGMLBlock {
public:
    explicit Activation1D(int64_t channels);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    std::string get_desc() override { return "tavrin::ltxv::Activation1D"; }

    int64_t channels;
    int up_ratio = 2, down_ratio = 2, up_kernel_size = 12, down_kernel_size = 12;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// x with its first sample repeated `left` times before it and its last sample `right` times
// after it, along dimension 0.
ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int left, int right);

// The per-channel transposed convolution of x [T, C, 1, 1] with filter [K, 1, 1, 1] at stride
// ratio, times ratio: [K + ratio (T - 1), C, 1, 1] (the zero-stuffed signal convolved with the
// filter).
ggml_tensor* filter_upsample_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int ratio);

// ggml_repeat_4d of x to the sizes; an F16 or BF16 x goes through F32 on a Vulkan backend.
ggml_tensor* repeat_for_backend(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1,
                                int64_t ne2, int64_t ne3);

}  // namespace tavrin::ltxv
