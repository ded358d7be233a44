#include "model/upscaler/ltx_latent_upscaler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-norm.h"
#include "model/diffusion/dit.h"

namespace tavrin::ltxv_upsampler {

namespace {

using tavrin::ggml_graph_cut::mark_graph_cut;

// The largest numerator of a rational resampler a file may ask for (published: 2, 3 and 4).
constexpr int kMaxRationalNum = 8;

// The network's layout: frames outermost [W, H, C, T] on a graph that runs on the CPU backend
// alone (the program's own 2-D convolutions and pooled group norm), [W, H, T, C] elsewhere.
bool frames_outer(const GGMLRunnerContext* ctx) {
    return ctx->cpu_gemm;
}

// The channel and frame dimensions of the network's layout.
int channel_dim(const GGMLRunnerContext* ctx) {
    return frames_outer(ctx) ? 2 : 3;
}

int frame_dim(const GGMLRunnerContext* ctx) {
    return frames_outer(ctx) ? 3 : 2;
}

// [W, H, A, B] -> [W, H, B, A], contiguous.
ggml_tensor* swap_outer(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 1, 3, 2));
}

ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, name) : w;
}

// A 3x3, stride-1, padding-1 convolution of x [W, H, C_in, N] with w [3, 3, C_in, C_out]. On a
// CPU-only graph always the program's own convolution, whatever the size: ggml's gathers the
// activations in the kernel's F16.
ggml_tensor* conv2d_3x3(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_context* c = ctx->ctx;
    if (ctx->cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
        tavrin_cpu_conv_supports_type(w->type) && ggml_is_contiguous(w) && w->ne[2] == x->ne[2]) {
        const bool fuse = b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && b->ne[0] == w->ne[3];
        ggml_tensor* y = ggml_tavrin_cpu_conv_2d(c, x, w, fuse ? b : nullptr, 1, 1, 1, 1, 1, 1);
        if (b != nullptr && !fuse) {
            y = ggml_add_inplace(c, y, ggml_reshape_4d(c, ggml_ext_cont(c, b), 1, 1, b->ne[0], 1));
        }
        return y;
    }
    return ggml_ext_conv_2d(c, x, w, b, 1, 1, 1, 1, 1, 1, 1.0f, ctx->conv2d_direct_enabled, false, false,
                            ctx->cpu_gemm);
}

// A 3x3x3 convolution with padding 1 (zeros) in the network's layout. With the frames outermost,
// the program's 3-D convolution (every frame's Winograd transform made once, the temporal taps
// summed over the products) where it applies, else each temporal tap a 2-D convolution of the
// frames (as the batch) against that tap's kernel, the bias joining the first tap and the later
// taps summed in the convolution's store.
ggml_tensor* conv3d(GGMLRunnerContext* ctx, Conv3d* conv, ggml_tensor* x) {
    if (!frames_outer(ctx)) {
        return conv->forward(ctx, x);
    }
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(x->ne[2] == conv->in_channels);
    ggml_tensor* w = conv->prepared_weight(ctx);  // [3, 3, 3, C_in * C_out]
    ggml_tensor* b = conv->prepared_bias(ctx);
    const int64_t in = conv->in_channels, out = conv->out_channels;
    x = ggml_ext_cont(c, x);
    const int64_t T = x->ne[3];
    if (ggml_tensor* y = ggml_tavrin_cpu_conv_3d(c, x, w, b, 1, 1, false, 1, false)) {
        return y;
    }
    // One frame: the outer taps see only the zero padding.
    const int first = T == 1 ? 1 : 0, last = T == 1 ? 1 : 2;
    ggml_tensor* xp = T == 1 ? x : ggml_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, 0, 0, 1, 1);
    ggml_tensor* y = nullptr;
    for (int k = first; k <= last; ++k) {
        ggml_tensor* xk = T == 1 ? xp
                                 : ggml_view_4d(c, xp, xp->ne[0], xp->ne[1], xp->ne[2], T, xp->nb[1], xp->nb[2],
                                                xp->nb[3], static_cast<size_t>(k) * xp->nb[3]);
        // F16 [3, 3, C_in, C_out]: tap k of the kernel.
        ggml_tensor* wk =
            ggml_cont(c, ggml_view_4d(c, w, w->ne[0], w->ne[1], in, out, w->nb[1], w->nb[3],
                                      w->nb[3] * static_cast<size_t>(in), static_cast<size_t>(k) * w->nb[2]));
        ggml_tensor* yk = conv2d_3x3(ctx, xk, wk, y == nullptr ? b : nullptr);
        y = y == nullptr ? yk : ggml_ext_add_residual(c, yk, y);
    }
    return y;
}

// The 2-D convolutions of the upsamplers (3x3, padding 1), frames as the batch.
class FrameConv2d : public Conv2d {
public:
    FrameConv2d(int64_t in, int64_t out) : Conv2d(in, out, {3, 3}, {1, 1}, {1, 1}) {}

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_tensor* w = patched(ctx, params["weight"], prefix + "weight");
        ggml_tensor* b = patched(ctx, params["bias"], prefix + "bias");
        if (ctx->cpu_gemm && ggml_is_contiguous(w)) {
            // The 3-D convolution with one temporal tap: its bands are tile rows of every frame, so
            // a wide output (the upsampler's 4 x mid channels) keeps the F(4x4) form.
            ggml_tensor* w3 = ggml_reshape_4d(ctx->ctx, w, w->ne[0], w->ne[1], 1, w->ne[2] * w->ne[3]);
            if (ggml_tensor* y =
                    ggml_tavrin_cpu_conv_3d(ctx->ctx, ggml_ext_cont(ctx->ctx, x), w3, b, 0, 0, false, 1, false)) {
                return y;
            }
        }
        return conv2d_3x3(ctx, x, w, b);
    }
};

Conv3d* conv3(GGMLBlock* block) {
    return static_cast<Conv3d*>(block);
}

std::string block_name(const char* stage, int i) {
    return std::string(stage) + std::to_string(i);
}

// Whether every weight of residual block `name` ("res_blocks.3") is in the map.
bool block_complete(const TensorStorageMap& map, const std::string& prefix, const std::string& name) {
    for (const char* part : {"conv1", "norm1", "conv2", "norm2"}) {
        for (const char* kind : {"weight", "bias"}) {
            if (find_tensor_storage(prefix, map, name + "." + part + "." + kind) == nullptr) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// ---- configuration --------------------------------------------------------------------------------

LatentUpsamplerConfig probe_latent_upsampler_config(const TensorStorageMap& tensor_storage_map,
                                                    const std::string& prefix) {
    LatentUpsamplerConfig c;
    bool found = false;
    if (const TensorStorage* norm = find_tensor_storage(prefix, tensor_storage_map, "initial_norm.weight")) {
        c.mid_channels = norm->ne[0];
        found = true;
    }
    if (const TensorStorage* bias = find_tensor_storage(prefix, tensor_storage_map, "final_conv.bias")) {
        c.in_channels = bias->ne[0];
        found = true;
    }

    // Residual blocks: the names decide the count, so a hostile index must not size the network.
    // Indices at or past the limit refuse the file; below it, the count is the highest index of a
    // block whose weights are all present, plus one (a stray name of an incomplete block does not
    // count).
    const std::string block_prefix = prefix.empty() ? "res_blocks." : prefix + ".res_blocks.";
    std::set<int64_t> indices;
    for (const auto& [name, storage] : tensor_storage_map) {
        (void)storage;
        if (name.compare(0, block_prefix.size(), block_prefix) != 0) {
            continue;
        }
        const size_t start = block_prefix.size();
        const size_t dot = name.find('.', start);
        if (dot == std::string::npos || dot == start) {
            continue;
        }
        int64_t index = 0;
        const char* first = name.data() + start;
        const char* last = name.data() + dot;
        const auto [end, ec] = std::from_chars(first, last, index);
        if (ec != std::errc() || end != last || index < 0) {
            continue;  // not a decimal number (or beyond 64 bits)
        }
        if (index >= kMaxBlocksPerStage && c.error.empty()) {
            c.error = "LTX latent upsampler: residual block index " + std::to_string(index) +
                      " is beyond the limit of " + std::to_string(kMaxBlocksPerStage) + " blocks per stage";
        }
        indices.insert(index);
    }
    if (!c.error.empty()) {
        return c;
    }
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        if (block_complete(tensor_storage_map, prefix, "res_blocks." + std::to_string(*it))) {
            c.num_blocks_per_stage = static_cast<int32_t>(*it) + 1;
            found = true;
            break;
        }
    }

    const TensorStorage* rational = find_tensor_storage(prefix, tensor_storage_map, "upsampler.conv.weight");
    const TensorStorage* up_bias = find_tensor_storage(prefix, tensor_storage_map, "upsampler.0.bias");
    const int64_t e = up_bias != nullptr ? up_bias->ne[0] : 0;
    c.rational_resampler = rational != nullptr;
    c.spatial_upsample = rational != nullptr || e == 4 * c.mid_channels;
    c.temporal_upsample = e == 2 * c.mid_channels;
    if (c.temporal_upsample) {
        c.temporal_up_factor = 2;
    }
    if (rational == nullptr) {
        if (e == 0 && !found) {
            return c;
        }
        c.spatial_scale = 2.0f;
    } else {
        const int64_t out = rational->ne[3];
        const int64_t mid = c.mid_channels;
        int64_t f = 0;
        if (mid >= 1 && out % mid == 0) {
            f = std::llround(std::sqrt(static_cast<double>(out / mid)));
        }
        if (f >= 1 && f * f == out / mid) {
            c.rational_num = static_cast<int32_t>(std::min<int64_t>(f, INT32_MAX));
            c.rational_den = f == 3 ? 2 : 1;
            c.spatial_scale = f == 3 ? 1.5f : static_cast<float>(f);
        } else {
            c.rational_den = 1;
            c.spatial_scale = 2.0f;
        }
    }

    // Sizes the network can be built with: the 32-group norms need a multiple of 32 (PyTorch cannot
    // build such a model either), and no file of these networks is wider than the limits.
    if (c.mid_channels < 32 || c.mid_channels % 32 != 0 || c.mid_channels > kMaxMidChannels) {
        c.error = "LTX latent upsampler: mid_channels " + std::to_string(c.mid_channels) +
                  " is not a multiple of the 32 norm groups up to " + std::to_string(kMaxMidChannels);
    } else if (c.in_channels < 1 || c.in_channels > kMaxInChannels) {
        c.error = "LTX latent upsampler: in_channels " + std::to_string(c.in_channels) + " is outside 1 to " +
                  std::to_string(kMaxInChannels);
    } else if (c.rational_resampler && c.rational_num > kMaxRationalNum) {
        c.error = "LTX latent upsampler: a rational resampler of factor " + std::to_string(c.rational_num) +
                  " is beyond the limit of " + std::to_string(kMaxRationalNum);
    }
    LOG_VERBOSE(
        "ltx latent upsampler: in_channels = %lld, mid_channels = %lld, num_blocks_per_stage = %d, spatial_scale = "
        "%.3f, temporal_up_factor = %d, rational_resampler = %d",
        static_cast<long long>(c.in_channels), static_cast<long long>(c.mid_channels), c.num_blocks_per_stage,
        c.spatial_scale, c.temporal_upsample ? 2 : 1, c.rational_resampler ? 1 : 0);
    return c;
}

void upsampled_extents(const LatentUpsamplerConfig& config, int64_t w, int64_t h, int64_t t, int64_t* ow, int64_t* oh,
                       int64_t* ot) {
    *ow = w;
    *oh = h;
    *ot = t;
    if (config.rational_resampler) {
        const int64_t num = config.rational_num, den = std::max(1, config.rational_den);
        *ow = (num * w - 1) / den + 1;
        *oh = (num * h - 1) / den + 1;
    } else if (config.temporal_upsample) {
        *ot = config.temporal_up_factor * t - (config.temporal_up_factor > 1 ? 1 : 0);
    } else {
        *ow = 2 * w;
        *oh = 2 * h;
    }
}

// ---- blocks ---------------------------------------------------------------------------------------

VideoGroupNorm::VideoGroupNorm(int num_groups, int64_t num_channels, float eps)
    : num_groups(num_groups), num_channels(num_channels), eps(eps) {}

void VideoGroupNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    this->prefix = prefix;
    params["weight"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32), num_channels);
    params["bias"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "bias", GGML_TYPE_F32), num_channels);
}

ggml_tensor* VideoGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(x->ne[channel_dim(ctx)] == num_channels);
    ggml_tensor* w = patched(ctx, params["weight"], prefix + "weight");
    ggml_tensor* b = patched(ctx, params["bias"], prefix + "bias");
    x = ggml_ext_cont(c, x);
    if (frames_outer(ctx)) {
        // [W, H, C, T]: one statistic per group over every frame; the input is a convolution's
        // output that nothing else reads, so the norm overwrites it.
        const auto f32 = [&](ggml_tensor* p) {
            return p->type == GGML_TYPE_F32 ? ggml_ext_cont(c, p) : ggml_cast(c, p, GGML_TYPE_F32);
        };
        return ggml_tavrin_cpu_group_norm_pooled(c, x, f32(w), f32(b), num_groups, eps, silu, true);
    }
    // [W, H, T, C] as [W, H T, C, 1]: each group over its channels and all positions and frames.
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    ggml_tensor* h = ggml_reshape_4d(c, x, W, H * T, num_channels, 1);
    h = ggml_group_norm(c, h, num_groups, eps);
    h = ggml_mul_inplace(c, h, ggml_reshape_4d(c, w, 1, 1, num_channels, 1));
    h = ggml_add_inplace(c, h, ggml_reshape_4d(c, b, 1, 1, num_channels, 1));
    h = ggml_reshape_4d(c, h, W, H, T, num_channels);
    return silu ? ggml_silu_inplace(c, h) : h;
}

ResBlock::ResBlock(int64_t channels, int dims) : channels(channels) {
    GGML_ASSERT(dims == 3);
    blocks["conv1"] =
        std::make_shared<Conv3d>(channels, channels, std::tuple{3, 3, 3}, std::tuple{1, 1, 1}, std::tuple{1, 1, 1});
    blocks["norm1"] = std::make_shared<VideoGroupNorm>(32, channels, 1e-5f);
    blocks["conv2"] =
        std::make_shared<Conv3d>(channels, channels, std::tuple{3, 3, 3}, std::tuple{1, 1, 1}, std::tuple{1, 1, 1});
    blocks["norm2"] = std::make_shared<VideoGroupNorm>(32, channels, 1e-5f);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    auto* norm1 = static_cast<VideoGroupNorm*>(blocks["norm1"].get());
    auto* norm2 = static_cast<VideoGroupNorm*>(blocks["norm2"].get());
    ggml_tensor* h = norm1->forward(ctx, conv3d(ctx, conv3(blocks["conv1"].get()), x), true);
    h = norm2->forward(ctx, conv3d(ctx, conv3(blocks["conv2"].get()), h), false);
    return ggml_silu_inplace(c, ggml_add(c, h, x));
}

PixelShuffleND::PixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}

ggml_tensor* PixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t r = upscale_factor;
    GGML_ASSERT(upscale_factor > 0);
    GGML_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    if (r == 1) {
        return x;
    }
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    // [C r^2, W, H, N] as tokens [C r^2, W H, N]: channel c r^2 + i r + j is patch pixel (j, i).
    ggml_tensor* t = ggml_cont(c, ggml_ext_torch_permute(c, x, 2, 0, 1, 3));
    t = ggml_reshape_3d(c, t, x->ne[2], W * H, N);
    return dit_unpatchify(c, t, H, W, upscale_factor, upscale_factor, true);
}

TemporalPixelShuffleND::TemporalPixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}

ggml_tensor* TemporalPixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t r = upscale_factor;
    GGML_ASSERT(upscale_factor > 0);
    const int cd = channel_dim(ctx);
    GGML_ASSERT(x->ne[cd] % upscale_factor == 0);
    x = ggml_ext_cont(c, x);
    const int64_t W = x->ne[0], H = x->ne[1];
    if (frames_outer(ctx)) {
        // [W H, r, C, T] -> [W H, C, r, T]: frame t r + k of channel c.
        const int64_t C = x->ne[2] / r, T = x->ne[3];
        ggml_tensor* v = ggml_reshape_4d(c, x, W * H, r, C, T);
        v = ggml_cont(c, ggml_permute(c, v, 0, 2, 1, 3));
        return ggml_reshape_4d(c, v, W, H, C, T * r);
    }
    // [W H, T, r, C] -> [W H, r, T, C].
    const int64_t T = x->ne[2], C = x->ne[3] / r;
    ggml_tensor* v = ggml_reshape_4d(c, x, W * H, T, r, C);
    v = ggml_cont(c, ggml_permute(c, v, 0, 2, 1, 3));
    return ggml_reshape_4d(c, v, W, H, T * r, C);
}

BlurDownsample::BlurDownsample(int64_t channels, int stride) : channels(channels), stride(stride) {
    GGML_ASSERT(stride >= 1);
    static constexpr float k1[5] = {1, 4, 6, 4, 1};
    kernel_data.resize(static_cast<size_t>(channels) * 25);
    for (int64_t ch = 0; ch < channels; ++ch) {
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                kernel_data[static_cast<size_t>(ch * 25 + i * 5 + j)] = k1[i] * k1[j] / 256.0f;
            }
        }
    }
}

void BlurDownsample::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    (void)ctx;
    (void)tensor_storage_map;
    if (stride != 1) {
        kernel_name = prefix + "kernel";
    }
}

ggml_tensor* BlurDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (stride == 1) {
        return x;
    }
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(!kernel_data.empty());
    GGML_ASSERT(x->ne[2] == channels);
    // F32 [5, 5, 1, C]: the constant kernel, copied in before the graph runs.
    ggml_tensor* k = ggml_new_tensor_4d(ctx->ctx, GGML_TYPE_F32, 5, 5, 1, channels);
    ggml_set_name(k, kernel_name.empty() ? "blur_down.kernel" : kernel_name.c_str());
    ctx->set_backend_tensor_data(k, kernel_data.data());
    return ggml_ext_conv_2d_dw(ctx->ctx, ggml_ext_cont(ctx->ctx, x), k, nullptr, stride, stride, 2, 2, 1, 1,
                               ctx->cpu_gemm);
}

SpatialRationalResampler::SpatialRationalResampler(int64_t channels, int num, int den)
    : channels(channels), num(num), den(den) {
    GGML_ASSERT(num >= 1);
    GGML_ASSERT(den >= 1);
    blocks["conv"] = std::make_shared<FrameConv2d>(channels, channels * num * num);
    blocks["pixel_shuffle"] = std::make_shared<PixelShuffleND>(num);
    blocks["blur_down"] = std::make_shared<BlurDownsample>(channels, den);
}

ggml_tensor* SpatialRationalResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = static_cast<UnaryBlock*>(blocks["conv"].get())->forward(ctx, x);
    x = static_cast<PixelShuffleND*>(blocks["pixel_shuffle"].get())->forward(ctx, x);
    return static_cast<BlurDownsample*>(blocks["blur_down"].get())->forward(ctx, x);
}

// ---- the network ----------------------------------------------------------------------------------

LatentUpsampler::LatentUpsampler(const LatentUpsamplerConfig& config_in) : config(config_in) {
    GGML_ASSERT(this->config.dims == 3);
    GGML_ASSERT(this->config.spatial_upsample || this->config.temporal_upsample);
    const int64_t mid = config.mid_channels;
    const auto conv333 = [](int64_t in, int64_t out) {
        return std::make_shared<Conv3d>(in, out, std::tuple{3, 3, 3}, std::tuple{1, 1, 1}, std::tuple{1, 1, 1});
    };
    blocks["initial_conv"] = conv333(config.in_channels, mid);
    blocks["initial_norm"] = std::make_shared<VideoGroupNorm>(32, mid, 1e-5f);
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        blocks[block_name("res_blocks.", i)] = std::make_shared<ResBlock>(mid, config.dims);
    }
    if (config.rational_resampler) {
        blocks["upsampler"] = std::make_shared<SpatialRationalResampler>(mid, config.rational_num, config.rational_den);
    } else if (config.temporal_upsample) {
        blocks["upsampler.0"] = conv333(mid, mid * config.temporal_up_factor);
        blocks["upsampler.1"] = std::make_shared<TemporalPixelShuffleND>(config.temporal_up_factor);
    } else {
        blocks["upsampler.0"] = std::make_shared<FrameConv2d>(mid, 4 * mid);
        blocks["upsampler.1"] = std::make_shared<PixelShuffleND>(2);
    }
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        blocks[block_name("post_upsample_res_blocks.", i)] = std::make_shared<ResBlock>(mid, config.dims);
    }
    blocks["final_conv"] = conv333(mid, config.in_channels);
}

ggml_tensor* LatentUpsampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const bool outer = frames_outer(ctx);
    // F32 [W, H, T, C] in; the network's layout inside.
    ggml_tensor* h = outer ? swap_outer(c, x) : ggml_ext_cont(c, x);
    h = conv3d(ctx, conv3(blocks["initial_conv"].get()), h);
    h = static_cast<VideoGroupNorm*>(blocks["initial_norm"].get())->forward(ctx, h, true);
    mark_graph_cut(h, "ltx_latent_upsampler.initial", "x");
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        h = static_cast<ResBlock*>(blocks[block_name("res_blocks.", i)].get())->forward(ctx, h);
        mark_graph_cut(h, block_name("ltx_latent_upsampler.res_blocks.", i), "x");
    }
    if (config.rational_resampler) {
        // Frames as the batch of the 2-D stages.
        h = outer ? h : swap_outer(c, h);
        h = static_cast<SpatialRationalResampler*>(blocks["upsampler"].get())->forward(ctx, h);
        h = outer ? h : swap_outer(c, h);
    } else if (config.temporal_upsample) {
        h = conv3d(ctx, conv3(blocks["upsampler.0"].get()), h);
        h = static_cast<UnaryBlock*>(blocks["upsampler.1"].get())->forward(ctx, h);
        // The first frame goes (the causal latent's first frame stands alone).
        const int fd = frame_dim(ctx);
        int64_t ne[4] = {h->ne[0], h->ne[1], h->ne[2], h->ne[3]};
        ne[fd] -= 1;
        h = ggml_cont(c, ggml_view_4d(c, h, ne[0], ne[1], ne[2], ne[3], h->nb[1], h->nb[2], h->nb[3], h->nb[fd]));
    } else {
        h = outer ? h : swap_outer(c, h);
        h = static_cast<UnaryBlock*>(blocks["upsampler.0"].get())->forward(ctx, h);
        h = static_cast<UnaryBlock*>(blocks["upsampler.1"].get())->forward(ctx, h);
        h = outer ? h : swap_outer(c, h);
    }
    mark_graph_cut(h, "ltx_latent_upsampler.spatial_up", "x");
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        h = static_cast<ResBlock*>(blocks[block_name("post_upsample_res_blocks.", i)].get())->forward(ctx, h);
        mark_graph_cut(h, block_name("ltx_latent_upsampler.post_blocks.", i), "x");
    }
    h = conv3d(ctx, conv3(blocks["final_conv"].get()), h);
    if (outer) {
        h = swap_outer(c, h);
    }
    mark_graph_cut(h, "ltx_latent_upsampler.final", "x");
    return h;
}

// ---- the runner -----------------------------------------------------------------------------------

LatentUpsamplerRunner::LatentUpsamplerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             std::string prefix_in, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)),
      config(probe_latent_upsampler_config(tensor_storage_map, prefix_in)),
      prefix(std::move(prefix_in)) {
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    if (config.dims != 3 || (!config.spatial_upsample && !config.temporal_upsample) || config.rational_num < 1 ||
        config.rational_den < 1 || config.temporal_up_factor < 1) {
        LOG_ERROR(
            "unsupported LTX latent upsampler config: dims=%d spatial=%d temporal=%d rational=%d scale=%.3f "
            "temporal_factor=%d",
            config.dims, config.spatial_upsample ? 1 : 0, config.temporal_upsample ? 1 : 0,
            config.rational_resampler ? 1 : 0, config.spatial_scale, config.temporal_up_factor);
        return;
    }
    auto net = std::make_unique<LatentUpsampler>(config);
    if (!net->init(get_params_ctx(), tensor_storage_map, prefix)) {
        reset_params_ctx();
        return;
    }
    // Every weight the network reads must be in the file with the network's shape: a truncated or
    // incomplete file (a block below the count missing, no output convolution) or one of other
    // widths leaves the runner without a network.
    std::map<std::string, ggml_tensor*> tensors;
    net->get_param_tensors(tensors, prefix);
    for (const auto& [name, tensor] : tensors) {
        const auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            LOG_ERROR("LTX latent upsampler: the weights lack '%s'", name.c_str());
            reset_params_ctx();
            return;
        }
        const int64_t* ne = it->second.ne;
        if (ne[0] != tensor->ne[0] || ne[1] != tensor->ne[1] || ne[2] != tensor->ne[2] || ne[3] != tensor->ne[3] ||
            ne[4] != 1) {
            LOG_ERROR(
                "LTX latent upsampler: '%s' is stored as [%lld, %lld, %lld, %lld, %lld] where the network "
                "reads [%lld, %lld, %lld, %lld]",
                name.c_str(), static_cast<long long>(ne[0]), static_cast<long long>(ne[1]),
                static_cast<long long>(ne[2]), static_cast<long long>(ne[3]), static_cast<long long>(ne[4]),
                static_cast<long long>(tensor->ne[0]), static_cast<long long>(tensor->ne[1]),
                static_cast<long long>(tensor->ne[2]), static_cast<long long>(tensor->ne[3]));
            reset_params_ctx();
            return;
        }
    }
    network = std::move(net);
}

LatentUpsamplerRunner::~LatentUpsamplerRunner() = default;

void LatentUpsamplerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (network) {
        network->get_param_tensors(tensors, prefix);
    }
}

ggml_cgraph* LatentUpsamplerRunner::build_graph(const tavrin::Tensor<float>& latent) {
    if (!network) {
        return nullptr;
    }
    ggml_cgraph* gf = new_graph_custom(10240);
    GGML_ASSERT(latent.dim() > 0 && latent.dim() <= 5);
    // F32 [W, H, T, C] (a batch of 1 folded into C).
    ggml_tensor* x = make_input_tensor(latent);
    GGMLRunnerContext runner_ctx = get_context(gf);
    ggml_tensor* out = network->forward(&runner_ctx, x);
    ggml_build_forward_expand(gf, out);
    return gf;
}

tavrin::Tensor<float> LatentUpsamplerRunner::compute(int n_threads, const tavrin::Tensor<float>& latent) {
    if (!network) {
        LOG_ERROR("LTX latent upsampler is not loaded");
        return {};
    }
    const int64_t rank = latent.dim();
    if (rank != 4 && rank != 5) {
        LOG_ERROR("LTX latent upsampler expects 4D or 5D video latent, got dim=%lld", static_cast<long long>(rank));
        return {};
    }
    const tavrin::Shape& shape = latent.shape();
    if (rank == 5 && shape[4] != 1) {
        LOG_ERROR("LTX latent upsampler currently supports batch size 1, got batch=%lld",
                  static_cast<long long>(shape[4]));
        return {};
    }
    if (shape[3] != config.in_channels) {
        LOG_ERROR("LTX latent upsampler expected %lld channels, got %lld", static_cast<long long>(config.in_channels),
                  static_cast<long long>(shape[3]));
        return {};
    }
    const int64_t w = shape[0], h = shape[1], t = shape[2];
    if (w < 1 || h < 1 || t < 1) {
        LOG_ERROR("LTX latent upsampler: empty latent %lldx%lldx%lld", static_cast<long long>(w),
                  static_cast<long long>(h), static_cast<long long>(t));
        return {};
    }
    // The widest tensor inside: the mid width at the upsampled size, or the upsampler's convolution
    // output (num^2, 4 or 2 times the mid width) at the input size, time padding included.
    int64_t ow = 0, oh = 0, ot = 0;
    upsampled_extents(config, w, h, t, &ow, &oh, &ot);
    const int64_t up_channels = config.rational_resampler  ? int64_t{config.rational_num} * config.rational_num
                                : config.temporal_upsample ? config.temporal_up_factor
                                                           : 4;
    const double widest = std::max(static_cast<double>(config.mid_channels) * ow * oh * (ot + 2),
                                   static_cast<double>(config.mid_channels) * up_channels * w * h * (t + 2));
    if (widest > static_cast<double>(kMaxActivationValues)) {
        LOG_ERROR(
            "LTX latent upsampler: a %lldx%lldx%lld latent would become %lldx%lldx%lld, with %.0f values in "
            "its widest tensor, above the limit of %lld",
            static_cast<long long>(w), static_cast<long long>(h), static_cast<long long>(t), static_cast<long long>(ow),
            static_cast<long long>(oh), static_cast<long long>(ot), widest,
            static_cast<long long>(kMaxActivationValues));
        return {};
    }
    auto result = GGMLRunner::compute([&]() { return build_graph(latent); }, n_threads, false);
    return take_output_tensor(std::move(result), static_cast<size_t>(rank));
}

}  // namespace tavrin::ltxv_upsampler
