#include "model/vae/audio_blocks.h"

#include <vector>

#include "core/backend/ggml_extend_backend.h"
#include "core/graph/ggml_extend.h"
#include "ggml-tavrin-cpu-audio.h"
#include "ggml-tavrin-types.h"

namespace tavrin::ltxv {

namespace {

// Below this many multiply-adds the CPU graphs' convolutions are ggml's (ggml_ext_conv_2d).
constexpr double kSmallConvMacs = 1 << 20;

// A 1-D weight in the file's type: BF16 (which the kernels of every backend do not take) becomes
// F16, the program's own storage types F16; F16 when the file has no such weight.
ggml_type conv1d_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name) {
    ggml_type type = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F16);
    if (type == GGML_TYPE_BF16 || tavrin_ggml_is_own_type(type)) {
        type = GGML_TYPE_F16;
    }
    return type;
}

// [T, C, N] with packed rows (what the CPU kernels read in place), else a contiguous copy.
ggml_tensor* packed_rows(ggml_context* ctx, ggml_tensor* x) {
    return x->nb[0] == sizeof(float) && x->ne[3] == 1 ? x : ggml_cont(ctx, x);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conv1D

Conv1D::Conv1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void Conv1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const std::string name = prefix + "weight";
    const ggml_type wtype = loadable_type(tensor_storage_map, name, conv1d_weight_type(tensor_storage_map, name));
    params["weight"] = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels, out_channels);  // [K, C_in, C_out]
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return forward_add(ctx, x, nullptr);
}

// x F32 [T, C_in, N] -> F32 [T', C_out, N] (+ residual [T', C_out, N]).
ggml_tensor* Conv1D::forward_add(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* residual) {
    GGML_ASSERT(x->ne[1] == in_channels && x->ne[3] == 1);
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (ctx->cpu_gemm) {
        // T as the width of a 2-D convolution of height 1; bias and residual in its store. A
        // convolution too small for the program's kernel falls back to ggml's im2col product, whose
        // columns take the kernel's type: it gets an F32 kernel, so its input is not rounded to half
        // precision.
        const int64_t n = x->ne[2];
        const int64_t t_out = (x->ne[0] + 2 * padding - dilation * (kernel_size - 1) - 1) / stride + 1;
        if (w->type != GGML_TYPE_F32 && (double)t_out * out_channels * in_channels * kernel_size < kSmallConvMacs) {
            w = ggml_ext_cast_f32(c, ctx->backend, w);
        }
        ggml_tensor* x4 = ggml_reshape_4d(c, ggml_ext_cont(c, x), x->ne[0], 1, in_channels, n);
        ggml_tensor* w4 = ggml_reshape_4d(c, w, kernel_size, 1, in_channels, out_channels);
        ggml_tensor* y =
            ggml_ext_conv_2d(c, x4, w4, b, stride, 1, padding, 0, dilation, 1, 1.0f, false, false, false, true);
        if (residual != nullptr) {
            y = ggml_ext_add_residual(c, y,
                                      ggml_reshape_4d(c, ggml_ext_cont(c, residual), y->ne[0], 1, out_channels, n));
        }
        return ggml_reshape_3d(c, y, y->ne[0], out_channels, n);
    }
    // ggml's im2col product on the F32 weight (ggml_conv_1d would round the input to F16 and lay
    // out batches above 1 wrongly).
    ggml_tensor* y = ggml_ext_conv_1d_grouped(c, x, w, b, stride, padding, dilation, 1, true);
    return residual != nullptr ? ggml_add(c, y, residual) : y;
}

// ---------------------------------------------------------------------------------------------
// ConvTranspose1D

ConvTranspose1D::ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding,
                                 int dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void ConvTranspose1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                  const std::string& prefix) {
    const ggml_type wtype = loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32);
    params["weight"] = ggml_new_tensor_3d(ctx, wtype, kernel_size, out_channels, in_channels);  // [K, C_out, C_in]
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// x F32 [T, C_in, 1] -> F32 [(T - 1) s + K - 2 p, C_out, 1].
ggml_tensor* ConvTranspose1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(dilation == 1);
    GGML_ASSERT(x->ne[1] == in_channels && x->ne[2] == 1 && x->ne[3] == 1);
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["weight"];
    if (ctx->cpu_gemm && w->type == GGML_TYPE_F32) {
        // A product and an overlap-add: cols[co K + k, t] = sum over ci of w[k, co, ci] x[t, ci],
        // then every tap added at t stride + k, cropped by the padding, the bias in the same pass.
        ggml_tensor* wt = ggml_cont(c, ggml_permute(c, w, 1, 2, 0, 3));  // [C_in, K, C_out]
        wt = ggml_reshape_2d(c, wt, in_channels, (int64_t)kernel_size * out_channels);
        ggml_tensor* xt = ggml_ext_transpose_cont(c, ggml_reshape_2d(c, ggml_ext_cont(c, x), x->ne[0], in_channels),
                                                  true);                             // [C_in, T]
        ggml_tensor* cols = ggml_ext_linear(c, xt, wt, nullptr, false, 1.0f, true);  // [C_out K, T]
        ggml_tensor* y = ggml_tavrin_cpu_col2im_1d(c, cols, bias ? params["bias"] : nullptr, out_channels, kernel_size,
                                                   stride, padding);
        return ggml_reshape_3d(c, y, y->ne[0], out_channels, 1);
    }
    ggml_tensor* x2 = ggml_reshape_2d(c, ggml_ext_cont(c, x), x->ne[0], in_channels);
    ggml_tensor* y = ggml_conv_transpose_1d(c, w, x2, stride, 0, dilation);  // [L, C_out, 1, 1]
    if (padding > 0) {
        y = ggml_ext_slice(c, y, 0, padding, y->ne[0] - padding, true);
    }
    if (bias) {
        y = ggml_add_inplace(c, y, ggml_reshape_4d(c, params["bias"], 1, out_channels, 1, 1));
    }
    return ggml_reshape_3d(c, y, y->ne[0], out_channels, 1);
}

// ---------------------------------------------------------------------------------------------
// SnakeBeta1D

SnakeBeta1D::SnakeBeta1D(int64_t channels, float eps) : channels(channels), eps(eps) {}

void SnakeBeta1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    params["alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);  // log a
    params["beta"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);   // log b
}

ggml_tensor* SnakeBeta1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[1] == channels);
    ggml_context* c = ctx->ctx;
    if (ctx->cpu_gemm && x->type == GGML_TYPE_F32) {
        return ggml_tavrin_cpu_snake(c, packed_rows(c, x), params["alpha"], params["beta"], eps, true);
    }
    ggml_tensor* a = ggml_reshape_4d(c, ggml_exp(c, params["alpha"]), 1, channels, 1, 1);
    ggml_tensor* b = ggml_reshape_4d(c, ggml_exp(c, params["beta"]), 1, channels, 1, 1);
    ggml_tensor* e = ggml_ext_full(c, 1, 1, 1, 1, eps);
    ggml_tensor* s = ggml_sin(c, ggml_mul(c, x, a));
    s = ggml_mul(c, s, s);
    return ggml_add(c, x, ggml_div(c, s, ggml_add(c, b, e)));
}

// ---------------------------------------------------------------------------------------------
// Activation1D

Activation1D::Activation1D(int64_t channels) : channels(channels) {
    blocks["act"] = std::make_shared<SnakeBeta1D>(channels, 1e-9f);
}

void Activation1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix) {
    params["upsample.filter"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, up_kernel_size, 1, 1);
    const std::string down = prefix + "downsample.lowpass.filter";
    params["downsample.lowpass.filter"] =
        ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, down, conv1d_weight_type(tensor_storage_map, down)),
                           down_kernel_size, 1, 1);
}

// x F32 [T, C, 1] -> [T, C, 1, 1].
ggml_tensor* Activation1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[1] == channels);
    ggml_context* c = ctx->ctx;
    auto* act = static_cast<SnakeBeta1D*>(blocks["act"].get());
    ggml_tensor* up = params["upsample.filter"];
    ggml_tensor* down = params["downsample.lowpass.filter"];
    if (ctx->cpu_gemm && x->type == GGML_TYPE_F32) {
        ggml_tensor* y = ggml_tavrin_cpu_antialias_snake(c, packed_rows(c, x), up, down, act->log_alpha(),
                                                         act->log_beta(), act->eps);
        return ggml_reshape_4d(c, y, y->ne[0], channels, y->ne[2], 1);
    }
    const int pad = up_kernel_size / up_ratio - 1;
    x = replicate_pad_1d(ctx, x, pad, pad);
    x = filter_upsample_1d(c, x, up, up_ratio);
    const int64_t cut_left = up_ratio * pad + (up_kernel_size - up_ratio) / 2;
    const int64_t cut_right = up_ratio * pad + (up_kernel_size - up_ratio + 1) / 2;
    x = ggml_ext_slice(c, x, 0, cut_left, x->ne[0] - cut_right, true);  // u T samples
    x = act->forward(ctx, x);
    const int left = down_kernel_size % 2 == 0 ? down_kernel_size / 2 - 1 : down_kernel_size / 2;
    x = replicate_pad_1d(ctx, x, left, down_kernel_size / 2);
    GGML_ASSERT(x->ne[3] == 1);
    // One depthwise convolution over all channels (T as the width, height 1).
    const int64_t len = x->ne[0];
    ggml_tensor* f = ggml_reshape_4d(c, ggml_ext_cast_f32(c, ctx->backend, down), down_kernel_size, 1, 1, 1);
    f = repeat_for_backend(ctx->backend, c, f, down_kernel_size, 1, 1, channels);
    ggml_tensor* x4 = ggml_reshape_4d(c, ggml_ext_cont(c, x), len, 1, channels, 1);
    ggml_tensor* y = ggml_ext_conv_2d_dw(c, x4, f, nullptr, down_ratio, 1, 0, 0, 1, 1, false);
    return ggml_reshape_4d(c, y, y->ne[0], channels, 1, 1);
}

// ---------------------------------------------------------------------------------------------
// Helpers

ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int left, int right) {
    ggml_context* c = ctx->ctx;
    if (left > 0) {
        ggml_tensor* first =
            ggml_cont(c, ggml_view_4d(c, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0));
        ggml_tensor* rep = repeat_for_backend(ctx->backend, c, first, left, x->ne[1], x->ne[2], x->ne[3]);
        x = ggml_concat(c, rep, x, 0);
    }
    if (right > 0) {
        ggml_tensor* last = ggml_cont(c, ggml_view_4d(c, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                                      x->nb[3], (size_t)(x->ne[0] - 1) * x->nb[0]));
        ggml_tensor* rep = repeat_for_backend(ctx->backend, c, last, right, x->ne[1], x->ne[2], x->ne[3]);
        x = ggml_concat(c, x, rep, 0);
    }
    return x;
}

ggml_tensor* filter_upsample_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int ratio) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(filter->ne[1] == 1);
    GGML_ASSERT(filter->ne[2] == 1 && filter->ne[3] == 1);
    GGML_ASSERT(ratio >= 1);
    const int64_t T = x->ne[0], channels = x->ne[1], K = filter->ne[0];
    // Every sample followed by ratio - 1 zeros: [ratio, T, C] -> [T ratio, 1, C].
    ggml_tensor* s = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, x), 1, T, channels);
    if (ratio > 1) {
        ggml_tensor* zeros = ggml_scale(ctx, s, 0.0f);
        for (int i = 1; i < ratio; ++i) {
            s = ggml_concat(ctx, s, zeros, 0);
        }
    }
    s = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, s), T * ratio, 1, channels);
    // The reversed filter: the full convolution as a correlation.
    ggml_tensor* f = filter->type == GGML_TYPE_F32 ? filter : ggml_cast(ctx, filter, GGML_TYPE_F32);
    ggml_tensor* rev = nullptr;
    for (int64_t k = K - 1; k >= 0; --k) {
        ggml_tensor* tap = ggml_view_1d(ctx, f, 1, (size_t)k * f->nb[0]);
        rev = rev == nullptr ? ggml_cont(ctx, tap) : ggml_concat(ctx, rev, tap, 0);
    }
    rev = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, rev), K, 1, 1);
    ggml_tensor* out =
        ggml_ext_conv_1d_grouped(ctx, s, rev, nullptr, 1, (int)K - 1, 1, 1, true);  // [T r + K - 1, 1, C]
    const int64_t out_time = K + ratio * (T - 1);
    if (out->ne[0] > out_time) {
        out = ggml_view_3d(ctx, out, out_time, out->ne[1], out->ne[2], out->nb[1], out->nb[2], 0);
    }
    GGML_ASSERT(out->ne[0] == out_time);
    GGML_ASSERT(out->ne[1] == 1);
    GGML_ASSERT(out->ne[2] == channels);
    out = ggml_scale(ctx, ggml_ext_cont(ctx, out), (float)ratio);
    return ggml_reshape_4d(ctx, out, out_time, channels, 1, 1);
}

ggml_tensor* repeat_for_backend(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1,
                                int64_t ne2, int64_t ne3) {
    if ((x->type == GGML_TYPE_F16 || x->type == GGML_TYPE_BF16) && backend != nullptr &&
        backend_name_contains(backend, "vulkan")) {
        ggml_tensor* y = ggml_repeat_4d(ctx, ggml_cast(ctx, x, GGML_TYPE_F32), ne0, ne1, ne2, ne3);
        return ggml_cast(ctx, y, x->type);
    }
    return ggml_repeat_4d(ctx, x, ne0, ne1, ne2, ne3);
}

}  // namespace tavrin::ltxv
