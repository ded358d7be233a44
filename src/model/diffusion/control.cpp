/*
 * Runs a ControlNet: it reads the network's shape from the weight catalog, builds matching blocks,
 * and turns a latent, a hint image, timesteps and conditioning into a list of control tensors on
 * the host. Probing starts from a preset for the version and overwrites each value the weights can
 * show; the resulting record sizes every block, and the block names double as weight names. Each
 * compute checks its inputs, builds a graph, runs it and copies the controls back. The output of
 * the hint stack is kept in the runner cache between computes, so later runs skip that stack until
 * the controls are reset or the latent size stops matching.
 */
#include "model/diffusion/control.h"

#include <algorithm>

#include "model/common/graph_prelude.h"
#include "model/diffusion/input_extents.h"
#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/common/block.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/unet_transformer.h"

namespace {

constexpr size_t kControlNetGraphNodes = 327680;
constexpr const char* kGuidedHintName = "controlnet.guided_hint";
constexpr int kHintConvs = 8;  // input_hint_block.0, .2, ..., .14
// Exclusive limit on a transformer block index read from a tensor name: index 127 still counts and
// gives depth 128, while 128 and above is ignored.
constexpr int kMaxDepth = 128;

using tavrin::graph_prelude::as;

// Exact lookup of prefix.name, or of the bare name when the prefix is empty, so no leading dot is
// ever searched for. The pointer refers into the catalog and is valid only while that entry lives;
// null means absent.
const TensorStorage* find_tensor(const TensorStorageMap& catalog, const std::string& prefix, const std::string& name) {
    auto it = catalog.find(prefix.empty() ? name : prefix + "." + name);
    return it == catalog.end() ? nullptr : &it->second;
}

// A stored 4-D convolution weight, [kw, kh, in, out] in ggml order.
const TensorStorage* find_conv(const TensorStorageMap& catalog, const std::string& prefix, const std::string& name) {
    const TensorStorage* t = find_tensor(catalog, prefix, name);
    return t != nullptr && t->n_dims == 4 ? t : nullptr;
}

// Gives "1,2,4" for {1, 2, 4} and an empty string for an empty list; used for log lines and
// mismatch messages.
std::string join(const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) {
            s += ',';
        }
        s += std::to_string(v[i]);
    }
    return s;
}

// Plausible layer widths only: a hostile header must not size the network.
bool sane_width(int64_t v) {
    // Accepts 1 to 65536 inclusive. Callers narrow the value to int afterwards, which this range
    // makes lossless.
    return v > 0 && v <= (int64_t(1) << 16);
}

// The levels of the encoder as the weights show them (a down-sampler closes a level): replaces
// channel_mult, num_res_blocks, attention_resolutions and the per-level depths when the layout is
// regular, and leaves them alone otherwise.
void derive_levels(const TensorStorageMap& catalog, const std::string& prefix, ControlNetConfig& c) {
    // One entry per residual block in both lists, so channels[k] and depth[k] describe the same
    // block.
    struct Level {
        std::vector<int64_t> channels;
        std::vector<int> depth;  // 0: no attention
    };
    std::vector<Level> levels;
    Level cur;
    // Block 0 is the input convolution and belongs to no level, so the scan starts at 1. It stops
    // at the first index that is neither a down-sampler nor a residual block.
    for (int i = 1; i < 1000; ++i) {
        const std::string base = "input_blocks." + std::to_string(i);
        if (find_conv(catalog, prefix, base + ".0.op.weight") != nullptr) {
            // A down-sampler with no residual block before it is not a regular layout; returning
            // here leaves the record as it was.
            if (cur.channels.empty()) {
                return;
            }
            levels.push_back(cur);
            cur = {};
            continue;
        }
        const TensorStorage* res = find_conv(catalog, prefix, base + ".0.out_layers.3.weight");
        if (res == nullptr) {
            break;
        }
        // The depths are keyed by block name, such as "input_blocks.4.1", and must already have
        // been collected by the catalog walk. Run earlier, this would see every block as having no
        // attention.
        auto d = c.depths.find(base + ".1");
        // The last ggml dimension of a convolution weight is its output channel count, which is
        // the width of this block.
        cur.channels.push_back(res->ne[3]);
        cur.depth.push_back(d != c.depths.end() ? d->second : 0);
    }
    if (!cur.channels.empty()) {
        levels.push_back(cur);
    }
    // The last level closes with the end of the blocks and not with a down-sampler, hence the
    // extra push above. A positive model_channels is needed for the modulo and division below, and
    // the cap of 8 levels keeps the shift by l small.
    if (levels.empty() || c.model_channels <= 0 || levels.size() > 8) {
        return;
    }
    const size_t n = levels[0].channels.size();
    std::vector<int> mult, attn, depth;
    for (size_t l = 0; l < levels.size(); ++l) {
        const Level& lv = levels[l];
        // The record has a single num_res_blocks and integer multipliers, so each level needs as
        // many blocks as the first and a width that model_channels divides. The size test comes
        // first because the inner loop indexes up to n.
        if (lv.channels.size() != n || lv.channels[0] % c.model_channels != 0 || !sane_width(lv.channels[0])) {
            return;
        }
        for (size_t k = 1; k < n; ++k) {
            // Within a level the width must be constant and attention must be in all blocks or
            // none. Differing depths are tolerated, since the network prefers the per-block
            // entries of c.depths over the level's value.
            if (lv.channels[k] != lv.channels[0] || (lv.depth[k] > 0) != (lv.depth[0] > 0)) {
                return;
            }
        }
        // With model_channels 320, a level 1280 wide yields multiplier 4.
        mult.push_back((int)(lv.channels[0] / c.model_channels));
        // Attention is recorded as the down-sampling factor of the level, not its index: levels 1
        // and 2 give 2 and 4. The network constructor compares its running factor with these
        // values.
        if (lv.depth[0] > 0) {
            attn.push_back(1 << l);
        }
        // A level without attention shows no depth, so it keeps the preset's entry, or 1 where the
        // preset has none.
        depth.push_back(lv.depth[0] > 0 ? lv.depth[0] : (l < c.transformer_depth.size() ? c.transformer_depth[l] : 1));
    }
    // The middle block's depth is the last level's entry.
    if (auto m = c.depths.find("middle_block.1"); m != c.depths.end()) {
        depth.back() = m->second;
    }
    // The record is written only after every level has passed, so an early return above can never
    // leave it half preset and half derived.
    c.channel_mult = mult;
    c.num_res_blocks = (int)n;
    c.attention_resolutions = attn;
    c.transformer_depth = depth;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

ControlNetConfig control_net_preset(TavrinVersion version) {
    // Versions whose preset is none of the three below keep the record's defaults. A num_heads of
    // -1 goes with a fixed width per head; the head count then follows from the channels in
    // make_attention.
    ControlNetConfig c;
    c.version = version;
    const UNetPreset preset = version_traits(version).unet_preset;
    if (preset == UNetPreset::sd2) {
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.context_dim = 1024;
    } else if (preset == UNetPreset::sdxl) {
        c.attention_resolutions = {4, 2};
        c.channel_mult = {1, 2, 4};
        c.transformer_depth = {1, 2, 10};
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.context_dim = 2048;
        c.has_label_emb = true;
    } else if (preset == UNetPreset::svd) {
        c.in_channels = 8;
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.context_dim = 1024;
        c.adm_in_channels = 768;
        c.has_label_emb = true;
    }
    return c;
}

ControlNetConfig probe_control_net_config(const TensorStorageMap& catalog, const std::string& prefix,
                                          TavrinVersion version) {
    // The preset supplies what the weights cannot show, such as the head layout, and stays in
    // force for each value whose tensor is absent or has an implausible shape.
    ControlNetConfig c = control_net_preset(version);
    if (const TensorStorage* t = find_conv(catalog, prefix, "input_blocks.0.0.weight");
        t != nullptr && sane_width(t->ne[2]) && sane_width(t->ne[3])) {
        c.in_channels = (int)t->ne[2];
        c.model_channels = (int)t->ne[3];
        // Fallback for a catalog without a usable time_embed.0.weight; when that tensor is
        // present, the next step replaces both widths with the measured ones.
        c.time_embed_dim = 4 * (int)t->ne[3];
    }
    if (const TensorStorage* t = find_tensor(catalog, prefix, "time_embed.0.weight");
        t != nullptr && t->n_dims == 2 && sane_width(t->ne[0]) && sane_width(t->ne[1])) {
        // A linear weight is stored as [in, out] in ggml order, so ne[0] is the embedding input
        // and ne[1] the width behind it.
        c.model_channels = (int)t->ne[0];
        c.time_embed_dim = (int)t->ne[1];
    }
    const TensorStorage* label = find_tensor(catalog, prefix, "label_emb.0.0.weight");
    // Presence of the tensor alone decides, overriding the preset in both directions. The preset's
    // width stays if the shape is unusable.
    c.has_label_emb = label != nullptr;
    if (label != nullptr && label->n_dims == 2 && sane_width(label->ne[0])) {
        c.adm_in_channels = (int)label->ne[0];
    }
    if (const TensorStorage* t = find_conv(catalog, prefix, "input_hint_block.0.weight");
        t != nullptr && sane_width(t->ne[2])) {
        c.hint_channels = (int)t->ne[2];
    }
    // The convolutions sit at even indices, so k = 3 reads input_hint_block.6. The last one is
    // left out because its output width is model_channels. The first missing or implausible weight
    // ends the loop, and the widths from there on keep their defaults.
    for (int k = 0; k + 1 < kHintConvs; ++k) {
        const TensorStorage* t = find_conv(catalog, prefix, "input_hint_block." + std::to_string(2 * k) + ".weight");
        if (t == nullptr || !sane_width(t->ne[3])) {
            break;
        }
        c.hint_widths[k] = (int)t->ne[3];
    }

    // One walk for the context width, the transformer depths and the middle attention.
    const std::string p = prefix.empty() ? "" : prefix + ".";
    bool context_found = false, middle_seen = false, middle_attention_seen = false;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, p)) {
            continue;
        }
        const std::string local = name.substr(p.size());
        // The key projection of cross-attention takes the context as input, so its ne[0] is the
        // context width. The first usable match settles it.
        if (!context_found && tavrin::contains(local, "attn2.to_k.weight") && ts.n_dims == 2 && sane_width(ts.ne[0])) {
            c.context_dim = (int)ts.ne[0];
            context_found = true;
        }
        middle_seen = middle_seen || tavrin::starts_with(local, "middle_block.0.");
        middle_attention_seen = middle_attention_seen || tavrin::starts_with(local, "middle_block.1.");
        const size_t at = local.find(".transformer_blocks.");
        if (at == std::string::npos) {
            continue;
        }
        const std::string block = local.substr(0, at);
        size_t i = at + std::string(".transformer_blocks.").size();
        int k = 0, digits = 0;
        // At most six digits are read, so k cannot overflow an int however long the number in the
        // name is.
        while (i < local.size() && local[i] >= '0' && local[i] <= '9' && digits < 6) {
            k = k * 10 + (local[i++] - '0');
            ++digits;
        }
        // Depths beyond any published network are not taken from a file.
        if (digits > 0 && k < kMaxDepth && (tavrin::starts_with(block, "input_blocks.") || block == "middle_block.1")) {
            int& depth = c.depths[block];
            // Indices start at 0, so the depth is the highest index plus one, in whatever order
            // the names arrive: blocks 0 to 9 give 10.
            depth = std::max(depth, k + 1);
        }
    }
    // Absence of middle attention is believed only if the middle block itself is in the catalog;
    // otherwise the record's earlier value stands.
    if (middle_seen) {
        c.middle_attention = middle_attention_seen;
    }
    // Must come after the walk, which fills c.depths, and after model_channels is settled, which
    // the multipliers are divided by.
    derive_levels(catalog, prefix, c);

    LOG_VERBOSE(
        "control_net: in_channels = %d, hint_channels = %d, model_channels = %d, time_embed_dim = %d, "
        "context_dim = %d, label embedding = %s (%d), num_res_blocks = %d",
        c.in_channels, c.hint_channels, c.model_channels, c.time_embed_dim, c.context_dim,
        c.has_label_emb ? "yes" : "no", c.adm_in_channels, c.num_res_blocks);
    LOG_VERBOSE("control_net: channel_mult = %s, attention_resolutions = %s, transformer_depth = %s, hint = %s",
                join(c.channel_mult).c_str(), join(c.attention_resolutions).c_str(), join(c.transformer_depth).c_str(),
                join(c.hint_widths).c_str());
    return c;
}

// Returns an empty string when all anchor tensors are present, otherwise a message for the user.
// Only presence is tested here, not shapes.
std::string check_control_net_weights(const TensorStorageMap& catalog, const std::string& prefix) {
    static const char* const kAnchors[] = {"input_hint_block.0.weight", "input_blocks.0.0.weight",
                                           "zero_convs.0.0.weight", "middle_block_out.0.weight", "time_embed.0.weight"};
    std::vector<std::string> missing;
    for (const char* anchor : kAnchors) {
        if (find_tensor(catalog, prefix, anchor) == nullptr) {
            missing.push_back(anchor);
        }
    }
    if (missing.empty()) {
        return "";
    }
    // Reached only when an anchor is missing: names of the diffusers layout turn a bare list of
    // missing tensors into a more useful explanation.
    const std::string p = prefix.empty() ? "" : prefix + ".";
    for (const char* diffusers : {"controlnet_cond_embedding.conv_in.weight", "controlnet_mid_block.weight"}) {
        if (catalog.find(p + diffusers) != catalog.end()) {
            return std::string("the ControlNet is in the diffusers layout (\"") + diffusers +
                   "\"), which this model version does not convert";
        }
    }
    std::string list;
    for (const std::string& m : missing) {
        list += (list.empty() ? "" : ", ") + m;
    }
    return "the weights are not a ControlNet: missing " + list;
}

// Returns the first difference that would stop the controls from fitting the given UNet, or an
// empty string if none is found. The results are phrased as sentence fragments for a caller to
// embed.
std::string control_net_unet_mismatch(const ControlNetConfig& c, const UNetConfig& u) {
    const auto text = join;
    if (c.context_dim != u.context_dim) {
        return "context width " + std::to_string(c.context_dim) + ", the model's is " + std::to_string(u.context_dim);
    }
    // The controls are tied to the encoder's widths and block count, so these must be equal. A
    // tiny UNet is refused even when the numbers agree.
    if (c.model_channels != u.model_channels || c.channel_mult != u.channel_mult ||
        c.num_res_blocks != u.num_res_blocks || u.tiny_unet) {
        return "levels " + std::to_string(c.model_channels) + " x {" + text(c.channel_mult) + "}, the model's are " +
               std::to_string(u.model_channels) + " x {" + text(u.channel_mult) + "}" +
               (u.tiny_unet ? " with one block per level" : "");
    }
    // Pooled widths matter only if both networks take a label embedding; one that lacks it does
    // not count as a mismatch.
    if (c.has_label_emb && u.has_label_emb && c.adm_in_channels != u.adm_in_channels) {
        return "pooled width " + std::to_string(c.adm_in_channels) + ", the model's is " +
               std::to_string(u.adm_in_channels);
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Network

namespace {

// A record with the lists the network needs (a caller's record may leave some empty).
ControlNetConfig complete(ControlNetConfig c) {
    // The constructor calls back() on transformer_depth and indexes the hint widths, so neither
    // may be left short. Only the missing tail of hint_widths is filled; widths already given are
    // kept.
    if (c.channel_mult.empty()) {
        c.channel_mult = {1};
    }
    if (c.transformer_depth.empty()) {
        c.transformer_depth = {1};
    }
    const std::vector<int> published = ControlNetConfig().hint_widths;
    for (size_t k = c.hint_widths.size(); k < published.size(); ++k) {
        c.hint_widths.push_back(published[k]);
    }
    return c;
}

}  // namespace

// Registers each block under the name its weights carry, with the same strings forward uses for
// lookup. While the encoder is laid out, ch is the current width, ds the down-sampling factor and
// n the next block index, shared by input_blocks and zero_convs. With multipliers {1,2,4,4} and
// two residual blocks, n ends at 12: the input convolution, eight residual blocks and three
// down-samplers.
ControlNetBlock::ControlNetBlock(const ControlNetConfig& config) : config_(complete(config)) {
    const ControlNetConfig& cfg = config_;
    const int64_t mc = cfg.model_channels, ted = cfg.time_embed_dim;
    const auto k3 = std::make_pair(3, 3), k1 = std::make_pair(1, 1), s1 = std::make_pair(1, 1),
               s2 = std::make_pair(2, 2), p1 = std::make_pair(1, 1), p0 = std::make_pair(0, 0);
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    if (cfg.has_label_emb) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(cfg.adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] = std::make_shared<Conv2d>(cfg.in_channels, mc, k3, s1, p1);
    blocks["zero_convs.0.0"] = std::make_shared<Conv2d>(mc, mc, k1, s1, p0);

    // The hint stack: widths from the record, stride 2 at convolutions 4, 8 and 12.
    int64_t in = cfg.hint_channels;
    for (int k = 0; k < kHintConvs; ++k) {
        const int64_t out = k + 1 < kHintConvs ? cfg.hint_widths[k] : mc;
        // Three halvings shrink the hint by 8, so a 512x512 image meets a 64x64 latent. The size
        // check in check_inputs relies on this factor.
        const bool down = k == 2 || k == 4 || k == 6;
        blocks["input_hint_block." + std::to_string(2 * k)] = std::make_shared<Conv2d>(in, out, k3, down ? s2 : s1, p1);
        in = out;
    }

    // One width per control: the input convolution first, then one for each entry of encoder_, and
    // the middle block last. control_shapes indexes the list in that order.
    control_channels_ = {mc};
    int64_t ch = mc;
    int ds = 1;
    int n = 1;
    const size_t levels = cfg.channel_mult.size();
    auto attention_at = [&](int d) {
        return std::find(cfg.attention_resolutions.begin(), cfg.attention_resolutions.end(), d) !=
               cfg.attention_resolutions.end();
    };
    for (size_t l = 0; l < levels; ++l) {
        const int64_t out = (int64_t)cfg.channel_mult[l] * mc;
        for (int r = 0; r < cfg.num_res_blocks; ++r) {
            EncoderBlock b;
            b.res = "input_blocks." + std::to_string(n) + ".0";
            blocks[b.res] = std::make_shared<ResBlock>(ch, ted, out, k3, 2);
            ch = out;
            if (attention_at(ds)) {
                b.attention = "input_blocks." + std::to_string(n) + ".1";
                auto d = cfg.depths.find(b.attention);
                // A depth measured for this very block wins, then the level's entry, then the last
                // entry when the list is shorter than the levels.
                const int depth =
                    d != cfg.depths.end()
                        ? d->second
                        : (l < cfg.transformer_depth.size() ? cfg.transformer_depth[l] : cfg.transformer_depth.back());
                blocks[b.attention] = make_attention(ch, depth);
            }
            b.zero_conv = "zero_convs." + std::to_string(n) + ".0";
            blocks[b.zero_conv] = std::make_shared<Conv2d>(ch, ch, k1, s1, p0);
            encoder_.push_back(b);
            control_channels_.push_back(ch);
            ++n;
        }
        // The last level has no down-sampler, since the middle block works at its resolution. A
        // down-sampler takes a block index and a zero convolution of its own, so it also yields a
        // control.
        if (l + 1 != levels) {
            EncoderBlock d;
            d.down = "input_blocks." + std::to_string(n) + ".0";
            blocks[d.down] = std::make_shared<DownSampleBlock>((int)ch, (int)ch, false);
            d.zero_conv = "zero_convs." + std::to_string(n) + ".0";
            blocks[d.zero_conv] = std::make_shared<Conv2d>(ch, ch, k1, s1, p0);
            encoder_.push_back(d);
            control_channels_.push_back(ch);
            ++n;
            ds *= 2;
        }
    }

    blocks["middle_block.0"] = std::make_shared<ResBlock>(ch, ted, ch, k3, 2);
    if (cfg.middle_attention) {
        auto d = cfg.depths.find("middle_block.1");
        blocks["middle_block.1"] = make_attention(ch, d != cfg.depths.end() ? d->second : cfg.transformer_depth.back());
    }
    blocks["middle_block.2"] = std::make_shared<ResBlock>(ch, ted, ch, k3, 2);
    blocks["middle_block_out.0"] = std::make_shared<Conv2d>(ch, ch, k1, s1, p0);
    control_channels_.push_back(ch);
}

std::shared_ptr<GGMLBlock> ControlNetBlock::make_attention(int64_t ch, int depth) const {
    int64_t n_head, d_head;
    // Two ways to split the width: a fixed head count (320 channels with 8 heads gives 40 each) or
    // a fixed head width (640 channels at 64 gives 10 heads). The zero checks avoid a division by
    // zero.
    if (config_.num_head_channels == -1) {
        n_head = config_.num_heads;
        d_head = n_head > 0 ? ch / n_head : 0;
    } else {
        d_head = config_.num_head_channels;
        n_head = d_head > 0 ? ch / d_head : 0;
    }
    // Integer division drops a remainder, and the product exposes it: 100 channels at 64 give one
    // head of 64, which does not equal 100.
    if (n_head < 1 || n_head * d_head != ch) {
        // A width the preset heads do not divide: one head over the whole width keeps the layer
        // well formed (the weights cannot show the head count).
        LOG_WARN("control_net: %lld channels do not split into the preset heads; using one head of %lld", (long long)ch,
                 (long long)ch);
        n_head = 1;
        d_head = ch;
    }
    return std::make_shared<SpatialTransformer>(ch, n_head, d_head, depth, config_.context_dim,
                                                config_.use_linear_projection);
}

// Predicts the shapes [W, H, channels] of the controls without running anything, in the order
// compute returns them. The guided hint is not included.
std::vector<std::vector<int64_t>> ControlNetBlock::control_shapes(int64_t W, int64_t H) const {
    std::vector<std::vector<int64_t>> shapes;
    shapes.push_back({W, H, control_channels_[0]});
    size_t k = 1;
    for (const EncoderBlock& b : encoder_) {
        if (!b.down.empty()) {
            // Each down-sampler halves with rounding up, so 33 becomes 17.
            W = (W + 1) / 2;
            H = (H + 1) / 2;
        }
        shapes.push_back({W, H, control_channels_[k++]});
    }
    // The middle block changes neither size nor width, so its control matches the last encoder
    // entry.
    shapes.push_back({W, H, control_channels_.back()});
    return shapes;
}

std::vector<ggml_tensor*> ControlNetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                                   ggml_tensor* guided_hint, ggml_tensor* timesteps,
                                                   ggml_tensor* context, ggml_tensor* y) {
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[3];
    // Context of a smaller batch is tiled to the latent's batch. The batch must divide N, which
    // check_inputs ensures for calls through compute.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(c, context, ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(c, y, ggml_new_tensor_2d(c, GGML_TYPE_F32, y->ne[0], N));
    }

    ggml_tensor* t_emb = ggml_ext_timestep_embedding(c, timesteps, config_.model_channels, 10000, 1.0f);
    ggml_tensor* emb = as<Linear>(blocks["time_embed.0"])->forward(ctx, t_emb);
    emb = as<Linear>(blocks["time_embed.2"])->forward(ctx, ggml_silu_inplace(c, emb));
    if (y != nullptr && config_.has_label_emb) {
        ggml_tensor* label = as<Linear>(blocks["label_emb.0.0"])->forward(ctx, y);
        label = as<Linear>(blocks["label_emb.0.2"])->forward(ctx, ggml_silu_inplace(c, label));
        // ggml_add broadcasts only its second operand, so the larger batch goes first. With one
        // timestep and a pooled vector already repeated to N = 2, the label must lead.
        emb = label->ne[1] > emb->ne[1] ? ggml_add(c, label, emb) : ggml_add(c, emb, label);
    }

    // Given a guided hint, the stack is skipped and hint is never read, so it may be null;
    // otherwise hint is required.
    if (guided_hint == nullptr) {
        ggml_tensor* h = hint;
        for (int k = 0; k < kHintConvs; ++k) {
            h = as<Conv2d>(blocks["input_hint_block." + std::to_string(2 * k)])->forward(ctx, h);
            // The last convolution has no activation after it; its raw output is what gets added
            // to the latent features.
            if (k + 1 < kHintConvs) {
                h = ggml_silu_inplace(c, h);
            }
        }
        guided_hint = h;
        ggml_set_name(guided_hint, "control_net.guided_hint");
    }
    // The guided hint always takes slot 0, so callers must begin at index 1 to get the controls.
    std::vector<ggml_tensor*> outs = {guided_hint};

    // F32 [W, H, model_channels, N]; a hint of batch 1 serves the whole batch.
    ggml_tensor* h = as<Conv2d>(blocks["input_blocks.0.0"])->forward(ctx, x);
    // The hint enters once, after the first convolution. It therefore needs the latent's width and
    // height and model_channels channels, whether it was just computed or comes from the cache.
    h = ggml_add(c, h, guided_hint);
    outs.push_back(as<Conv2d>(blocks["zero_convs.0.0"])->forward(ctx, h));

    for (const EncoderBlock& b : encoder_) {
        if (!b.down.empty()) {
            h = as<DownSampleBlock>(blocks[b.down])->forward(ctx, h);
        } else {
            h = as<ResBlock>(blocks[b.res])->forward(ctx, h, emb);
            if (!b.attention.empty()) {
                h = as<SpatialTransformer>(blocks[b.attention])->forward(ctx, h, context);
            }
        }
        // The zero convolution feeds only the output list; h itself goes on to the next block
        // unprojected.
        outs.push_back(as<Conv2d>(blocks[b.zero_conv])->forward(ctx, h));
    }

    h = as<ResBlock>(blocks["middle_block.0"])->forward(ctx, h, emb);
    if (config_.middle_attention) {
        h = as<SpatialTransformer>(blocks["middle_block.1"])->forward(ctx, h, context);
    }
    h = as<ResBlock>(blocks["middle_block.2"])->forward(ctx, h, emb);
    outs.push_back(as<Conv2d>(blocks["middle_block_out.0"])->forward(ctx, h));
    return outs;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

bool batch_fits(int64_t batch, int64_t n) {
    // Accepts every divisor of n, not just 1 and n: a batch of 2 fits 4. Testing batch first keeps
    // the modulo from dividing by zero.
    return batch >= 1 && n % batch == 0;
}

}  // namespace

ControlNet::ControlNet(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, TavrinVersion version,
                       const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : ControlNet(backend, tensor_storage_map, probe_control_net_config(tensor_storage_map, prefix, version), prefix,
                 std::move(manager)) {}

ControlNet::ControlNet(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       const ControlNetConfig& config, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)), version_(config.version), control_net_(config), prefix_(prefix) {
    // A failed load does not throw; the outcome is kept in init_ok_.
    init_ok_ = control_net_.init(get_params_ctx(), tensor_storage_map, prefix);
}

ControlNet::~ControlNet() {
    reset_controls();
}

void ControlNet::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    // An empty prefix falls back to the one given at construction.
    control_net_.get_param_tensors(tensors, prefix.empty() ? prefix_ : prefix);
}

void ControlNet::reset_controls() {
    // Drops the results and the cached guided hint, so the next compute runs the hint stack again.
    // This has to be called when the hint image changes but its size does not, because build_graph
    // compares only sizes with the cache.
    guided_hint_ = nullptr;
    guided_hint_cached_ = false;
    graph_controls_.clear();
    controls_.clear();
    free_cache_ctx_and_buffer();
}

std::string ControlNet::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& hint,
                                     const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                     const tavrin::Tensor<float>& y) const {
    const ControlNetConfig& c = config();
    auto rank_ok = [](const tavrin::Tensor<float>& t) { return t.dim() >= 1 && t.dim() <= 5 && !t.empty(); };
    // The latent is checked first, since its size and batch are the yardstick for all the other
    // inputs.
    if (!rank_ok(x)) {
        return "the latent must have 1 to 5 dimensions";
    }
    const std::vector<int64_t> xe = ggml_extents(x);
    const int64_t W = xe[0], H = xe[1], N = xe[3];
    if (xe[2] != c.in_channels) {
        return "the network takes latents of " + std::to_string(c.in_channels) + " channels, not " +
               std::to_string(xe[2]);
    }
    // There is one halving fewer than levels, so four levels need multiples of 8. Each halving
    // then comes out even.
    const int64_t multiple = int64_t(1) << (c.channel_mult.size() - 1);
    if (W % multiple != 0 || H % multiple != 0) {
        return "the latent of " + std::to_string(W) + "x" + std::to_string(H) + " is not a multiple of " +
               std::to_string(multiple) + " in width and height";
    }
    if (!rank_ok(hint)) {
        return "a hint image is required";
    }
    const std::vector<int64_t> he = ggml_extents(hint);
    if (he[0] != 8 * W || he[1] != 8 * H || !batch_fits(he[3], N)) {
        return "the hint " + shape_text(he) + " does not match the latent " + shape_text(xe) + ": it must be " +
               std::to_string(8 * W) + "x" + std::to_string(8 * H) + " with batch 1 or " + std::to_string(N);
    }
    if (he[2] != c.hint_channels) {
        return "the network takes hints of " + std::to_string(c.hint_channels) + " channels, not " +
               std::to_string(he[2]);
    }
    if (!rank_ok(timesteps) || !batch_fits(timesteps.numel(), N)) {
        return "the timesteps (" + std::to_string(timesteps.numel()) + ") do not match the batch of " +
               std::to_string(N);
    }
    // An empty context is let through here; its width and batch are checked only when one is
    // given.
    if (!context.empty()) {
        const std::vector<int64_t> ce = ggml_extents(context);
        if (!rank_ok(context) || ce[0] != c.context_dim || ce[3] != 1 || !batch_fits(ce[2], N)) {
            return "the context " + shape_text(ce) + " does not fit: width " + std::to_string(c.context_dim) +
                   ", batch " + std::to_string(N) + " or 1 (a ControlNet made for another model family?)";
        }
    }
    // For a network without a label embedding the vector is not checked, as build_graph does not
    // use it either.
    if (!y.empty() && c.has_label_emb) {
        const std::vector<int64_t> ye = ggml_extents(y);
        if (!rank_ok(y) || ye[0] != c.adm_in_channels || ye[2] != 1 || ye[3] != 1 || !batch_fits(ye[1], N)) {
            return "the vector conditioning " + shape_text(ye) + " does not fit: width " +
                   std::to_string(c.adm_in_channels) + " (a ControlNet made for another model family?)";
        }
    }
    return "";
}

std::optional<std::vector<tavrin::Tensor<float>>> ControlNet::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                                      const tavrin::Tensor<float>& hint,
                                                                      const tavrin::Tensor<float>& timesteps,
                                                                      const tavrin::Tensor<float>& context,
                                                                      const tavrin::Tensor<float>& y) {
    // Bad input is refused before any graph is built, and the results of an earlier run stay
    // untouched in that case.
    const std::string error = check_inputs(x, hint, timesteps, context, y);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return std::nullopt;
    }
    // All controls are read back in one go after the run, while the compute buffer holds them.
    auto copy_controls = [this]() {
        controls_.clear();
        for (ggml_tensor* t : graph_controls_) {
            std::optional<tavrin::Tensor<float>> host = read_graph_tensor(t, "control");
            // One failed or empty read discards all controls, so a caller never sees a partial
            // list.
            if (!host.has_value() || host->empty()) {
                controls_.clear();
                return false;
            }
            // Missing trailing dimensions are added with size 1, so a control for batch 1 still
            // has four dimensions.
            while (host->dim() < 4) {
                host->unsqueeze((size_t)host->dim());
            }
            controls_.push_back(std::move(*host));
        }
        return true;
    };
    auto result = GGMLRunner::compute([&]() { return build_graph(x, hint, timesteps, context, y); }, n_threads, false,
                                      true, copy_controls);
    // These pointers belong to the graph just run and are dropped on success and failure alike;
    // only the host copies remain.
    graph_controls_.clear();
    guided_hint_ = nullptr;
    if (!result.has_value()) {
        controls_.clear();
        return std::nullopt;
    }
    // The flag follows what the cache really holds after the run, not what was asked for, and lets
    // the next build_graph try the cached tensor.
    guided_hint_cached_ = runner_cache().get(kGuidedHintName) != nullptr;
    // Returns a copy; the same controls also stay in the member until the next run or a reset.
    return controls_;
}

ggml_cgraph* ControlNet::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& hint,
                                     const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                     const tavrin::Tensor<float>& y) {
    ggml_cgraph* gf = new_graph_custom(kControlNetGraphNodes);
    ggml_tensor* x_t = make_input_tensor(x);                                     // F32 [W, H, in_channels, N]
    ggml_tensor* t_t = make_input_tensor(timesteps);                             // F32 [N]
    ggml_tensor* context_t = make_input_tensor(context);                         // F32 [context_dim, L, N or 1]
    ggml_tensor* y_t = config().has_label_emb ? make_input_tensor(y) : nullptr;  // F32 [adm_in_channels, N or 1]
    guided_hint_ = nullptr;
    graph_controls_.clear();

    // The cached guided hint serves only a latent of its own size.
    ggml_tensor* cached = nullptr;
    if (guided_hint_cached_) {
        cached = runner_cache().get(kGuidedHintName);
        // The cached batch must divide the latent's, so a hint of batch 1 still serves when the
        // batch grows from 1 to 2. Contents are not compared. On a mismatch the flag is cleared
        // and the hint stack runs again.
        if (cached != nullptr &&
            (cached->ne[0] != x_t->ne[0] || cached->ne[1] != x_t->ne[1] || (x_t->ne[3] % cached->ne[3]) != 0)) {
            cached = nullptr;
        }
        if (cached == nullptr) {
            guided_hint_cached_ = false;
        }
    }
    // The hint becomes a graph input only if the hint stack will run; with a cached result it
    // would have no reader.
    ggml_tensor* hint_t = cached == nullptr ? make_input_tensor(hint) : nullptr;  // F32 [8W, 8H, hint_channels, 1]
    last_graph_ran_hint_block_ = cached == nullptr;

    GGMLRunnerContext rc = get_context(gf);
    std::vector<ggml_tensor*> outs = control_net_.forward(&rc, x_t, hint_t, cached, t_t, context_t, y_t);
    if (cached == nullptr) {
        // A freshly computed guided hint is marked as an output so that its buffer is not reused
        // during the run, then registered under the name compute looks up afterwards.
        guided_hint_ = outs[0];
        ggml_set_output(guided_hint_);
        rc.cache_tensor(kGuidedHintName, guided_hint_);
    }
    // Slot 0 is skipped: the guided hint is no control, and the graph reaches it anyway through
    // the first control. The output mark keeps each control's data intact until copy_controls
    // reads it after the run.
    for (size_t i = 1; i < outs.size(); ++i) {
        ggml_set_output(outs[i]);
        ggml_build_forward_expand(gf, outs[i]);
        graph_controls_.push_back(outs[i]);
    }
    return gf;
}
