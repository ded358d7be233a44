#include "model/upscaler/mosr.h"

#include <charconv>
#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"

namespace {

std::string full_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// The record of a 4-D tensor, or null.
const TensorStorage* find_4d(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it != map.end() && it->second.n_dims == 4 ? &it->second : nullptr;
}

// Mish(t) = t * tanh(softplus(t)), times the concatenation of gate and gate_tail when given.
ggml_tensor* mish(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gate = nullptr,
                  ggml_tensor* gate_tail = nullptr) {
    return ggml_ext_mish(ctx->ctx, x, gate, gate_tail, ctx->cpu_gemm);
}

std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int kernel = 3) {
    const int pad = kernel / 2;
    return std::make_shared<Conv2d>(in, out, std::pair{kernel, kernel}, std::pair{1, 1}, std::pair{pad, pad});
}

ggml_tensor* run(GGMLBlock* block, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return static_cast<UnaryBlock*>(block)->forward(ctx, x);
}

// Pixel shuffle by s of [W, H, C*s*s, N] -> [s*W, s*H, C, N]: output channel c at row y*s + i and
// column x*s + j takes input channel c*s*s + i*s + j at (x, y).
ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int s) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2] / (s * s), N = x->ne[3];
    ggml_tensor* t = ggml_reshape_4d(ctx, x, W, H, s, C * s * N);  // [W, H, j, (i, c, n)]
    t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3));          // [j, W, H, (i, c, n)]
    t = ggml_reshape_4d(ctx, t, W * s, H, s, C * N);               // [(j, x), H, i, (c, n)]
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));          // [(j, x), i, H, (c, n)]
    return ggml_reshape_4d(ctx, t, W * s, H * s, C, N);
}

}  // namespace

// Layer norm over the channels of every pixel, eps 1e-6.
class MoSRLayerNorm2d : public UnaryBlock {
public:
    explicit MoSRLayerNorm2d(int64_t dim) : dim(dim) {}

    // x: F32 [W, H, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        return ggml_ext_channel_layer_norm(ctx->ctx, x, params["weight"], params["bias"], 1e-6f, ctx->cpu_gemm);
    }

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& map, const std::string& prefix) override {
        (void)map;
        (void)prefix;
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);  // F32 [C]
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);    // F32 [C]
    }

private:
    int64_t dim;
};

// Depthwise k x k convolution with bias (padding k/2): the own CPU kernel, else ggml's direct one.
class MoSRDepthwiseConv2d : public UnaryBlock {
public:
    MoSRDepthwiseConv2d(int64_t channels, int kernel_size) : channels(channels), kernel_size(kernel_size) {}

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        const int pad = kernel_size / 2;
        return ggml_ext_conv_2d_dw(ctx->ctx, x, params["weight"], params["bias"], 1, 1, pad, pad, 1, 1, ctx->cpu_gemm);
    }

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& map, const std::string& prefix) override {
        (void)map;
        (void)prefix;
        // F32 [k, k, 1, C]
        params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kernel_size, kernel_size, 1, channels);
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);  // F32 [C]
    }

private:
    int64_t channels;
    int kernel_size;
};

class MoSRGatedCNNBlock : public GGMLBlock {
public:
    MoSRGatedCNNBlock(int dim, int hidden, int conv_ch, int kernel_size) : hidden(hidden), conv_ch(conv_ch) {
        blocks["norm"] = std::make_shared<MoSRLayerNorm2d>(dim);
        blocks["fc1"] = conv(dim, 2 * hidden);
        blocks["conv"] = std::make_shared<MoSRDepthwiseConv2d>(conv_ch, kernel_size);
        blocks["fc2"] = conv(hidden, dim);
    }

    // x: F32 [W, H, dim, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* y = run(blocks["fc1"].get(), ctx, run(blocks["norm"].get(), ctx, x));  // [W, H, 2*hidden, N]
        // The own kernels read channel slices in place; ggml's want copies.
        const bool copy = !ctx->cpu_gemm;
        ggml_tensor* g = ggml_ext_slice(c, y, 2, 0, hidden, copy);
        ggml_tensor* cv = ggml_ext_slice(c, y, 2, 2 * hidden - conv_ch, 2 * hidden, copy);
        ggml_tensor* a = run(blocks["conv"].get(), ctx, cv);
        // The gate multiplies the untouched channels followed by the convolved ones.
        ggml_tensor* v = conv_ch < hidden ? mish(ctx, g, ggml_ext_slice(c, y, 2, hidden, 2 * hidden - conv_ch, copy), a)
                                          : mish(ctx, g, a);
        ggml_tensor* out = mish(ctx, run(blocks["fc2"].get(), ctx, v));
        return ggml_add(c, out, ggml_scale_bias(c, x, 1.0f, -0.5f));
    }

private:
    int hidden;
    int conv_ch;
};

// Two 3x3 convolutions with Mish beside a 1x1 convolution.
class MoSRConvBlock : public GGMLBlock {
public:
    MoSRConvBlock(int in_ch, int dim) {
        blocks["block.0"] = conv(in_ch, dim);
        blocks["block.2"] = conv(dim, dim);
        blocks["conv11"] = conv(in_ch, dim, 1);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* y = mish(ctx, run(blocks["block.2"].get(), ctx, mish(ctx, run(blocks["block.0"].get(), ctx, x))));
        return ggml_add(c, y, run(blocks["conv11"].get(), ctx, x));
    }
};

class MoSRNet : public UnaryBlock {
public:
    explicit MoSRNet(const MoSRConfig& config) : config(config) {
        const int n = config.n_block;
        blocks["gblocks.0"] = conv(config.in_ch, config.dim);
        for (int i = 1; i <= n; ++i) {
            blocks["gblocks." + std::to_string(i)] =
                std::make_shared<MoSRGatedCNNBlock>(config.dim, config.hidden, config.conv_ch, config.kernel_size);
        }
        blocks["gblocks." + std::to_string(n + 1)] = conv(config.dim, 2 * config.dim);
        blocks["gblocks." + std::to_string(n + 3)] = conv(2 * config.dim, config.dim);
        blocks["gblocks." + std::to_string(n + 5)] = conv(config.dim, config.dim, 1);
        blocks["shortcut"] = std::make_shared<MoSRConvBlock>(config.in_ch, config.dim);
        blocks["upsampler.0"] = conv(config.dim, config.in_ch * config.scale * config.scale);
    }

    // x: F32 [W, H, in_ch, N] -> [scale*W, scale*H, in_ch, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        using tavrin::ggml_graph_cut::mark_graph_cut;
        ggml_context* c = ctx->ctx;
        const int n = config.n_block;
        ggml_tensor* skip = static_cast<MoSRConvBlock*>(blocks["shortcut"].get())->forward(ctx, x);
        mark_graph_cut(skip, "mosr.shortcut", "skip");
        ggml_tensor* feat = gblock(0, ctx, x);
        mark_graph_cut(feat, "mosr.prelude", "feat");
        for (int i = 1; i <= n; ++i) {
            feat = static_cast<MoSRGatedCNNBlock*>(blocks["gblocks." + std::to_string(i)].get())->forward(ctx, feat);
            mark_graph_cut(feat, "mosr.gblocks." + std::to_string(i), "feat");
        }
        feat = gblock(n + 5, ctx, mish(ctx, gblock(n + 3, ctx, mish(ctx, gblock(n + 1, ctx, feat)))));
        // The published network adds the shortcut minus 0.5.
        feat = ggml_add(c, feat, ggml_scale_bias(c, skip, 1.0f, -0.5f));
        mark_graph_cut(feat, "mosr.body.out", "feat");
        ggml_tensor* up = run(blocks["upsampler.0"].get(), ctx, feat);  // [W, H, in_ch*s*s, N]
        ggml_tensor* out = pixel_shuffle(c, up, config.scale);
        mark_graph_cut(out, "mosr.final", "out");
        return out;
    }

private:
    ggml_tensor* gblock(int index, GGMLRunnerContext* ctx, ggml_tensor* x) {
        return run(blocks["gblocks." + std::to_string(index)].get(), ctx, x);
    }

    MoSRConfig config;
};

MoSRConfig probe_mosr_config(const TensorStorageMap& map, const std::string& prefix) {
    MoSRConfig config;
    const TensorStorage* first = find_4d(map, full_name(prefix, "gblocks.0.weight"));
    const TensorStorage* fc1 = find_4d(map, full_name(prefix, "gblocks.1.fc1.weight"));
    const TensorStorage* dw = find_4d(map, full_name(prefix, "gblocks.1.conv.weight"));
    const TensorStorage* up = find_4d(map, full_name(prefix, "upsampler.0.weight"));
    if (first == nullptr || fc1 == nullptr || dw == nullptr || up == nullptr) {
        config.n_block = 0;
        config.error =
            "mosr: a 4-D 'gblocks.0.weight', 'gblocks.1.fc1.weight', 'gblocks.1.conv.weight' or "
            "'upsampler.0.weight' is missing (only the pixel-shuffle head is supported)";
        return config;
    }
    const std::string gprefix = full_name(prefix, "gblocks.");
    int64_t max_index = -1;
    for (const auto& [name, storage] : map) {
        (void)storage;
        if (name.compare(0, gprefix.size(), gprefix) != 0) {
            continue;
        }
        const size_t start = gprefix.size();
        const size_t dot = name.find('.', start);
        if (dot == std::string::npos || dot == start) {
            continue;
        }
        int64_t index = 0;
        const char* b = name.data() + start;
        const char* e = name.data() + dot;
        const auto [end, ec] = std::from_chars(b, e, index);
        if (ec != std::errc() || end != e || index < 0) {
            continue;
        }
        max_index = std::max(max_index, index);
    }
    // Sizes are checked while still 64-bit so that no narrowing hides a hostile value.
    const int64_t n_block = max_index + 1 - 6;
    const int64_t in_ch = first->ne[2], dim = first->ne[3], hidden = fc1->ne[3] / 2, conv_ch = dw->ne[3],
                  kernel = dw->ne[0], u = up->ne[3];
    auto clamp_int = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, INT32_MAX)); };
    config.n_block = clamp_int(n_block);
    config.in_ch = clamp_int(in_ch);
    config.dim = clamp_int(dim);
    config.hidden = clamp_int(hidden);
    config.conv_ch = clamp_int(conv_ch);
    config.kernel_size = clamp_int(kernel);
    int64_t s = 0;
    if (in_ch > 0 && u > 0) {
        s = std::llround(std::sqrt(static_cast<double>(u) / static_cast<double>(in_ch)));
    }
    config.scale = s > 0 && s <= kMaxMoSRScale && in_ch * s * s == u ? static_cast<int>(s) : 0;
    LOG_VERBOSE("mosr: scale = %d, n_block = %d, in_ch = %d, dim = %d, hidden = %d, conv_ch = %d, kernel_size = %d",
                config.scale, config.n_block, config.in_ch, config.dim, config.hidden, config.conv_ch,
                config.kernel_size);

    if (in_ch != 3) {
        config.error = "mosr: input channel count " + std::to_string(in_ch) + " is not 3";
    } else if (config.scale <= 0) {
        config.error = "mosr: upsampler output channel count " + std::to_string(u) + " is not 3 times a square";
    } else if (n_block <= 0 || n_block > kMaxMoSRBlocks) {
        config.error =
            "mosr: block count " + std::to_string(n_block) + " is outside 1.." + std::to_string(kMaxMoSRBlocks);
    } else if (dim <= 0 || dim > kMaxMoSRWidth || hidden <= 0 || hidden > kMaxMoSRWidth || conv_ch <= 0) {
        config.error = "mosr: widths dim " + std::to_string(dim) + ", hidden " + std::to_string(hidden) + ", conv " +
                       std::to_string(conv_ch) + " are outside 1.." + std::to_string(kMaxMoSRWidth);
    } else if (conv_ch > hidden) {
        config.error = "mosr: conv channel count " + std::to_string(conv_ch) + " exceeds the hidden width " +
                       std::to_string(hidden);
    } else if (kernel < 1 || kernel > kMaxMoSRKernel || kernel % 2 == 0 || dw->ne[1] != kernel) {
        config.error = "mosr: depthwise kernel " + std::to_string(kernel) + "x" + std::to_string(dw->ne[1]) +
                       " is not an odd square kernel up to " + std::to_string(kMaxMoSRKernel);
    }
    if (!config.usable()) {
        return config;
    }
    // Every gated block below the count, and the tail convolutions, must be present: a stray high
    // index must not size the network.
    auto has = [&](const std::string& name) { return map.find(full_name(prefix, name)) != map.end(); };
    for (int i = 1; i <= config.n_block; ++i) {
        const std::string b = "gblocks." + std::to_string(i) + ".";
        for (const char* part : {"norm.weight", "norm.bias", "fc1.weight", "fc1.bias", "conv.weight", "conv.bias",
                                 "fc2.weight", "fc2.bias"}) {
            if (!has(b + part)) {
                config.error = "mosr: block " + std::to_string(i) + " lacks '" + b + part + "'";
                return config;
            }
        }
    }
    for (int tail : {1, 3, 5}) {
        const std::string name = "gblocks." + std::to_string(config.n_block + tail) + ".weight";
        if (!has(name)) {
            config.error = "mosr: '" + name + "' is missing";
            return config;
        }
    }
    return config;
}

MoSR::MoSR(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> manager)
    : UpscaleNetworkRunner(backend, std::move(manager)), config(probe_mosr_config(tensor_storage_map, "")) {
    if (!config.usable()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    auto net = std::make_shared<MoSRNet>(config);
    if (!net->init(get_params_ctx(), tensor_storage_map, "")) {
        return;
    }
    network = std::move(net);
}
