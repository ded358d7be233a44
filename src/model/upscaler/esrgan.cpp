/*
 * Builds the ESRGAN network as a ggml graph, with its layout worked out from weight names. The
 * ESRGAN constructor probes the tensor map first, and the resulting configuration decides which
 * blocks RRDBNet registers. RRDBNet's forward pass tests the same configuration again, so
 * registration and lookup must stay in step. Data runs through a first convolution, the residual
 * body with a long skip around it, up to two doublings, and two closing convolutions. `network` is
 * assigned only after the probe and the init have both succeeded.
 */
#include "model/upscaler/esrgan.h"

#include <charconv>
#include <cstring>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"

namespace {

// An empty prefix adds no dot: "" leaves "conv_hr.weight" as it is, while "up" gives
// "up.conv_hr.weight".
std::string full_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

bool has_tensor(const TensorStorageMap& map, const std::string& prefix, const std::string& name) {
    return map.find(full_name(prefix, name)) != map.end();
}

// Leaky ReLU of the published network (slope 0.2), computed in place (in the store of the own CPU
// convolution that makes x).
ggml_tensor* lrelu(ggml_context* ctx, ggml_tensor* x) {
    // x is overwritten, so it must have no other reader; the callers here pass a convolution's
    // output directly.
    return ggml_ext_leaky_relu(ctx, x, 0.2f, true);
}

// With stride 1 and padding 1 the size is kept (W + 2 - 3 + 1 = W), which the concatenations and
// skips depend on.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

}  // namespace

// Five 3x3 convolutions, each seeing the block input and every earlier output (dense links).
class ResidualDenseBlock : public GGMLBlock {
public:
    // At 64 features and growth 32 the inputs are 64, 96, 128, 160 and 192 channels wide. conv5
    // returns to 64 so that its output can be added to the block input.
    ResidualDenseBlock(int num_feat, int num_grow_ch) {
        blocks["conv1"] = conv3x3(num_feat, num_grow_ch);
        blocks["conv2"] = conv3x3(num_feat + num_grow_ch, num_grow_ch);
        blocks["conv3"] = conv3x3(num_feat + 2 * num_grow_ch, num_grow_ch);
        blocks["conv4"] = conv3x3(num_feat + 3 * num_grow_ch, num_grow_ch);
        blocks["conv5"] = conv3x3(num_feat + 4 * num_grow_ch, num_feat);
    }

    // x: F32 [W, H, num_feat, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* cat = x;
        // The order matters: each convolution accepts only the width that `cat` has reached at its
        // turn.
        for (const char* name : {"conv1", "conv2", "conv3", "conv4"}) {
            ggml_tensor* y = lrelu(c, conv(name)->forward(ctx, cat));
            // Dimension 2 holds the channels. New outputs go behind the earlier ones, the channel
            // order the weights expect; swapping the operands could keep the shape and still give
            // a wrong image.
            cat = ggml_ext_concat(c, cat, y, 2, ctx->cpu_gemm);
        }
        ggml_tensor* y = conv("conv5")->forward(ctx, cat);
        return ggml_ext_scale_add(c, y, 0.2f, x);
    }

private:
    // The cast is unchecked, so the name must be one the constructor registered.
    Conv2d* conv(const char* name) { return static_cast<Conv2d*>(blocks[name].get()); }
};

// Residual in residual dense block: three dense blocks and a scaled skip around them.
class RRDB : public GGMLBlock {
public:
    RRDB(int num_feat, int num_grow_ch) {
        blocks["rdb1"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
        blocks["rdb2"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
        blocks["rdb3"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_tensor* y = x;
        for (const char* name : {"rdb1", "rdb2", "rdb3"}) {
            y = static_cast<ResidualDenseBlock*>(blocks[name].get())->forward(ctx, y);
        }
        // Only the residual y is scaled; x passes at full strength.
        return ggml_add(ctx->ctx, ggml_ext_scale(ctx->ctx, y, 0.2f), x);
    }
};

class RRDBNet : public UnaryBlock {
public:
    // The block keys follow the weight names that probe_esrgan_config looks for, such as "body.0"
    // and "conv_up1", so a key cannot be renamed on its own.
    explicit RRDBNet(const ESRGANConfig& config) : config(config) {
        blocks["conv_first"] = conv3x3(config.num_in_ch, config.num_feat);
        for (int i = 0; i < config.num_block; ++i) {
            blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(config.num_feat, config.num_grow_ch);
        }
        blocks["conv_body"] = conv3x3(config.num_feat, config.num_feat);
        // Scale 1 registers no upsampling convolution, scale 2 only conv_up1, and scale 4 both.
        // forward() repeats these conditions.
        if (config.scale > 1) {
            blocks["conv_up1"] = conv3x3(config.num_feat, config.num_feat);
        }
        if (config.scale == 4) {
            blocks["conv_up2"] = conv3x3(config.num_feat, config.num_feat);
        }
        blocks["conv_hr"] = conv3x3(config.num_feat, config.num_feat);
        blocks["conv_last"] = conv3x3(config.num_feat, config.num_out_ch);
    }

    // x: F32 [W, H, num_in_ch, N] -> [scale*W, scale*H, num_out_ch, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        using tavrin::ggml_graph_cut::mark_graph_cut;
        ggml_context* c = ctx->ctx;
        ggml_tensor* feat = conv("conv_first")->forward(ctx, x);
        mark_graph_cut(feat, "esrgan.prelude", "feat");
        // `feat` is kept aside while `body` moves through the blocks, because the long skip adds
        // it back after conv_body.
        ggml_tensor* body = feat;
        for (int i = 0; i < config.num_block; ++i) {
            body = static_cast<RRDB*>(blocks["body." + std::to_string(i)].get())->forward(ctx, body);
            mark_graph_cut(body, "esrgan.body." + std::to_string(i), "feat");
        }
        feat = ggml_add(c, feat, conv("conv_body")->forward(ctx, body));
        mark_graph_cut(feat, "esrgan.body.out", "feat");
        if (config.scale > 1) {
            // Nearest-neighbour enlargement doubles W and H before the convolution, so at scale 4
            // a 64x64 input becomes 128x128 here and 256x256 in the next stage.
            feat = lrelu(c, conv("conv_up1")->forward(ctx, ggml_upscale(c, feat, 2, GGML_SCALE_MODE_NEAREST)));
            mark_graph_cut(feat, "esrgan.up1", "feat");
        }
        if (config.scale == 4) {
            feat = lrelu(c, conv("conv_up2")->forward(ctx, ggml_upscale(c, feat, 2, GGML_SCALE_MODE_NEAREST)));
            mark_graph_cut(feat, "esrgan.up2", "feat");
        }
        // No activation or clamp follows conv_last, so output values can fall outside the input's
        // range.
        ggml_tensor* out = conv("conv_last")->forward(ctx, lrelu(c, conv("conv_hr")->forward(ctx, feat)));
        mark_graph_cut(out, "esrgan.final", "out");
        return out;
    }

private:
    Conv2d* conv(const char* name) { return static_cast<Conv2d*>(blocks[name].get()); }

    ESRGANConfig config;
};

// Finds the highest block index in one pass over the names, then picks the scale from marker
// weights, then checks each block for completeness. Channel widths are not probed and keep their
// defaults.
ESRGANConfig probe_esrgan_config(const TensorStorageMap& map, const std::string& prefix) {
    ESRGANConfig config;
    const std::string body_prefix = full_name(prefix, "body.");
    // -1 means no block was seen, since 0 is a valid index.
    int64_t max_index = -1;
    for (const auto& [name, storage] : map) {
        (void)storage;
        if (name.compare(0, body_prefix.size(), body_prefix) != 0) {
            continue;
        }
        const size_t start = body_prefix.size();
        const size_t dot = name.find('.', start);
        // Skips names with no dot after the index ("body.3") or with an empty index ("body..x").
        if (dot == std::string::npos || dot == start) {
            continue;
        }
        // Digits only; an index too large for 64 bits does not parse and is skipped like any
        // other non-number.
        int64_t index = 0;
        const char* first = name.data() + start;
        const char* last = name.data() + dot;
        const auto [end, ec] = std::from_chars(first, last, index);
        // `end != last` rejects partly numeric text such as "12a"; the sign test is needed because
        // from_chars accepts "-1".
        if (ec != std::errc() || end != last || index < 0) {
            continue;
        }
        // Gaps are not noticed here: blocks 0 and 5 alone give a count of 6, and the completeness
        // check below then refuses the file at block 1.
        max_index = std::max(max_index, index);
    }
    const bool body_found = max_index >= 0;
    const bool up2 = has_tensor(map, prefix, "conv_up2.weight");
    const bool up1 = has_tensor(map, prefix, "conv_up1.weight");
    const bool recognised = body_found || has_tensor(map, prefix, "conv_first.weight") ||
                            has_tensor(map, prefix, "conv_hr.weight") || has_tensor(map, prefix, "conv_last.weight");
    if (!up1 && !up2 && !recognised) {
        return config;
    }
    // conv_up2 decides first, since a scale 4 file normally holds conv_up1 as well.
    config.scale = up2 ? 4 : (up1 ? 2 : 1);
    if (body_found) {
        // The block count comes from the names, so a hostile index must not size the network:
        // the count is capped, and every block below it must carry all of its weights.
        if (max_index >= kMaxESRGANBlocks) {
            config.usable = false;
            config.error = "esrgan: block index " + std::to_string(max_index) + " is beyond the limit of " +
                           std::to_string(kMaxESRGANBlocks) + " blocks";
            return config;
        }
        // The limit was tested on the 64-bit value, so the narrowing cannot overflow. Index 127
        // gives 128 blocks, the largest count accepted.
        config.num_block = static_cast<int>(max_index) + 1;
        // The bounds 3 and 5 mirror the dense blocks in RRDB and the convolutions in
        // ResidualDenseBlock. Testing `usable` at each level stops at the first gap, so `error`
        // names that one.
        for (int i = 0; i < config.num_block && config.usable; ++i) {
            for (int k = 1; k <= 3 && config.usable; ++k) {
                for (int j = 1; j <= 5 && config.usable; ++j) {
                    const std::string conv =
                        "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j) + ".";
                    if (!has_tensor(map, prefix, conv + "weight") || !has_tensor(map, prefix, conv + "bias")) {
                        config.usable = false;
                        config.error = "esrgan: block " + std::to_string(i) + " lacks '" + conv + "weight' or its bias";
                    }
                }
            }
        }
    }
    LOG_VERBOSE("esrgan: scale = %d, num_block = %d, num_in_ch = %d, num_out_ch = %d, num_feat = %d, num_grow_ch = %d",
                config.scale, config.num_block, config.num_in_ch, config.num_out_ch, config.num_feat,
                config.num_grow_ch);
    return config;
}

ESRGAN::ESRGAN(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
               std::shared_ptr<DeviceResidencyManager> manager)
    : UpscaleNetworkRunner(backend, std::move(manager)), config(probe_esrgan_config(tensor_storage_map, "")) {
    // Failure is not thrown: the constructor returns with `network` unassigned, while `config`
    // keeps the reason.
    if (!config.usable) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    auto net = std::make_shared<RRDBNet>(config);
    // The empty prefix must match the one given to the probe, or the names checked there would not
    // be the ones loaded here.
    if (!net->init(get_params_ctx(), tensor_storage_map, "")) {
        return;
    }
    network = std::move(net);
}
