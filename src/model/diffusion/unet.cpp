/*
 * Builds and runs a UNet that predicts from a latent, timesteps and a text context. The
 * configuration starts from the version's presets and is then corrected from the names and shapes
 * of the stored tensors. The network constructor turns it into a table of named blocks plus
 * ordered lists of input and output steps, and the forward pass replays those lists, so
 * construction and execution must agree on order, names and skip widths. The runner checks the
 * inputs against the same configuration before a graph is built, and reports a mismatch by logging
 * it and returning an empty tensor.
 */
#include "model/diffusion/unet.h"

#include <algorithm>
#include <cstdlib>

#include "model/common/graph_prelude.h"
#include "model/diffusion/control.h"
#include "model/diffusion/input_extents.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"

namespace {

// Node capacity requested for the graph in build_graph. A ggml graph has a fixed size, so the
// deepest network with all its optional inputs has to fit.
constexpr size_t kUNetGraphNodes = 102400;
// Exclusive bound on a transformer block index taken from a tensor name: index 127 gives a depth
// of 128, while index 128 is ignored.
constexpr int kMaxDepth = 128;

using tavrin::graph_prelude::as;

// Looks up the exact name, joined to the prefix by a dot unless the prefix is empty. The result
// points into the catalog, so it is valid only while that entry exists; a missing tensor gives
// null.
const TensorStorage* find_unet_tensor(const TensorStorageMap& catalog, const std::string& prefix,
                                      const std::string& name) {
    auto it = catalog.find(prefix.empty() ? name : prefix + "." + name);
    return it == catalog.end() ? nullptr : &it->second;
}

std::string join(const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) {
            s += ",";
        }
        s += std::to_string(v[i]);
    }
    return s;
}

// The number following `key` in `name` ("input_blocks." -> 4 in "input_blocks.4.1..."), or -1.
int index_after(const std::string& name, const std::string& key, size_t* end = nullptr) {
    // The first occurrence of the key counts, even if a later one is followed by digits.
    const size_t pos = name.find(key);
    if (pos == std::string::npos) {
        return -1;
    }
    size_t i = pos + key.size();
    int value = 0;
    const size_t start = i;
    // The limit is tested before another digit is added, so value stays below ten million and
    // cannot overflow an int. A longer number is cut off there, with its remaining digits unread.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && value < 1000000) {
        value = value * 10 + (name[i] - '0');
        ++i;
    }
    // A key with no digit after it counts as absent, and end is left untouched.
    if (i == start) {
        return -1;
    }
    if (end != nullptr) {
        *end = i;
    }
    return value;
}

// Levels of the down path as the weights show them: the residual blocks' widths and attention
// presence, level by level (a down-sampler closes a level). Replaces channel_mult,
// num_res_blocks, attention_resolutions and the per-level depths when the layout is regular.
void derive_levels(const TensorStorageMap& catalog, const std::string& prefix, UNetConfig& c) {
    // The three vectors run in parallel, with one entry per residual block of the level.
    struct Level {
        std::vector<int64_t> channels;
        std::vector<bool> attention;
        std::vector<int> depth;
    };
    std::vector<Level> levels;
    Level cur;
    // Index 0 is the input convolution, so the levels start at 1. With two residual blocks per
    // level, 1 and 2 are residual, 3 is a down-sampler, 4 and 5 are residual, and so on.
    for (int i = 1; i < 1000; ++i) {
        const std::string base = "input_blocks." + std::to_string(i);
        if (find_unet_tensor(catalog, prefix, base + ".0.op.weight") != nullptr) {
            // A down-sampler with no residual block before it is not a regular layout. Returning
            // here leaves the preset values in place, because nothing has been written to the
            // configuration yet.
            if (cur.channels.empty()) {
                return;
            }
            levels.push_back(cur);
            cur = {};
            continue;
        }
        // The last convolution of a residual block shows its output width: in ggml order ne[3] is
        // the number of output channels. The first index without such a tensor ends the down path.
        const TensorStorage* res = find_unet_tensor(catalog, prefix, base + ".0.out_layers.3.weight");
        if (res == nullptr || res->n_dims != 4) {
            break;
        }
        // Attention is recognised by the depths that the catalog walk in probe_unet_config
        // collected, so this function has to run after that walk.
        auto d = c.depths.find(base + ".1");
        cur.channels.push_back(res->ne[3]);
        cur.attention.push_back(d != c.depths.end());
        cur.depth.push_back(d != c.depths.end() ? d->second : 0);
    }
    // The deepest level has no down-sampler to close it, so it is added after the loop.
    if (!cur.channels.empty()) {
        levels.push_back(cur);
    }
    // The test on model_channels also protects the modulo and division below from a zero divisor.
    if (levels.empty() || c.model_channels <= 0) {
        return;
    }
    // The first level sets the number of residual blocks that the other levels must match, since
    // the configuration holds a single num_res_blocks.
    const size_t n = levels[0].channels.size();
    std::vector<int> mult, attn, depth;
    for (size_t l = 0; l < levels.size(); ++l) {
        const Level& lv = levels[l];
        if (lv.channels.size() != n || lv.channels[0] % c.model_channels != 0) {
            return;
        }
        // One multiplier and one attention flag describe a whole level, so a level that mixes
        // widths or attention cannot be expressed and the presets stay.
        for (size_t k = 1; k < n; ++k) {
            if (lv.channels[k] != lv.channels[0] || lv.attention[k] != lv.attention[0]) {
                return;
            }
        }
        // With model_channels 320, level widths of 320, 640 and 1280 give the multipliers 1, 2 and
        // 4.
        mult.push_back((int)(lv.channels[0] / c.model_channels));
        if (lv.attention[0]) {
            // Attention is listed by down-sampling factor, not by level number: level 1 is stored
            // as 2 and level 2 as 4. The constructor compares these with its running factor ds.
            attn.push_back(1 << l);
        }
        // A level without attention has no depth to read, so it keeps its preset entry, or 1 past
        // the end of the list. The list thus still has one entry per level.
        depth.push_back(lv.attention[0] ? lv.depth[0] : (l < c.transformer_depth.size() ? c.transformer_depth[l] : 1));
    }
    // The results are assigned together once all levels have passed, so an early return cannot
    // leave a mixture of derived and preset values.
    c.channel_mult = mult;
    c.num_res_blocks = (int)n;
    c.attention_resolutions = attn;
    c.transformer_depth = depth;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration probe

UNetConfig probe_unet_config(const TensorStorageMap& catalog, const std::string& prefix, TavrinVersion version) {
    UNetConfig c;
    c.version = version;
    const ModelVersionTraits& row = version_traits(version);
    const UNetLayout layout = row.unet;
    // Concatenated inputs: the latent mask and the masked latent, or the reference latent.
    const int concat_channels = row.image.concat == ConcatLatent::inpaint    ? 9
                                : row.image.concat == ConcatLatent::instruct ? 8
                                                                             : 0;
    const UNetPreset preset = row.unet_preset;
    if (preset == UNetPreset::sd2) {
        c.context_dim = 1024;
        // With num_head_channels set, make_attention derives the head count from the width, for
        // example 640 / 64 = 10 heads, and num_heads is not used.
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.use_linear_projection = true;
        if (concat_channels != 0) {
            c.in_channels = concat_channels;
        }
    } else if (preset == UNetPreset::sdxl) {
        c.context_dim = 2048;
        // Factors 4 and 2 put attention on levels 2 and 1; the full-resolution level, with factor
        // 1, has none. The depth listed for level 0 is therefore not used on the down or up path.
        c.attention_resolutions = {4, 2};
        c.channel_mult = {1, 2, 4};
        c.transformer_depth = {1, 2, 10};
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.use_linear_projection = true;
        if (concat_channels != 0) {
            c.in_channels = concat_channels;
        } else if (layout == UNetLayout::sdxl_vega) {
            c.transformer_depth = {1, 1, 2};
        }
    } else if (preset == UNetPreset::sd1 && concat_channels != 0) {
        c.in_channels = concat_channels;
    } else if (preset == UNetPreset::svd) {
        c.in_channels = 8;
        c.out_channels = 4;
        c.context_dim = 1024;
        c.adm_in_channels = 768;
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.use_linear_projection = true;
    }
    if (layout == UNetLayout::tiny || layout == UNetLayout::sdxs_512_ds || layout == UNetLayout::sdxs_09) {
        c.num_res_blocks = 1;
        c.channel_mult = {1, 2, 4};
        // This flag changes more than size: the constructor leaves out the middle block and skips
        // block numbers, and the level derivation at the end of the probe is not run.
        c.tiny_unet = true;
        if (layout == UNetLayout::sdxs_512_ds) {
            c.attention_resolutions = {4, 2};
        }
    }
    // A stored label embedding can later switch this on, but its absence does not switch it off.
    c.has_label_emb = preset == UNetPreset::sdxl || preset == UNetPreset::svd;
    // This preset stands only if the catalog holds no middle_block.0 tensor; otherwise the walk
    // below decides.
    c.middle_attention = layout != UNetLayout::sdxl_vega && layout != UNetLayout::sdxl_ssd1b;

    // The weights override the presets.
    if (find_unet_tensor(catalog, prefix,
                         "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight")) {
        c.has_motion_module = true;
        c.motion_module_mid_block =
            find_unet_tensor(catalog, prefix,
                             "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight") != nullptr;
    }
    // A convolution weight is laid out as kernel width, kernel height, input channels, output
    // channels. An output width of 320 gives model_channels 320 and a first estimate of 1280 for
    // time_embed_dim.
    if (const TensorStorage* t = find_unet_tensor(catalog, prefix, "input_blocks.0.0.weight"); t && t->n_dims == 4) {
        c.in_channels = (int)t->ne[2];
        c.model_channels = (int)t->ne[3];
        c.time_embed_dim = 4 * (int)t->ne[3];
    }
    // A linear weight has its input width in ne[0] and its output width in ne[1]. This read comes
    // after the input convolution so that the stored embedding width replaces the fourfold
    // estimate.
    if (const TensorStorage* t = find_unet_tensor(catalog, prefix, "time_embed.0.weight"); t && t->n_dims == 2) {
        c.model_channels = (int)t->ne[0];
        c.time_embed_dim = (int)t->ne[1];
    }
    // The output of the label embedding is added to the time embedding in forward, so both must
    // have the same width, and either weight can supply it.
    if (const TensorStorage* t = find_unet_tensor(catalog, prefix, "label_emb.0.0.weight"); t && t->n_dims == 2) {
        c.adm_in_channels = (int)t->ne[0];
        c.time_embed_dim = (int)t->ne[1];
        c.has_label_emb = true;
    }
    if (const TensorStorage* t = find_unet_tensor(catalog, prefix, "out.2.weight"); t && t->n_dims == 4) {
        c.out_channels = (int)t->ne[3];
    }

    // One walk for the context width, the transformer depths, the middle block and the motion
    // modules' tables.
    const std::string p = prefix.empty() ? "" : prefix + ".";
    // The two middle flags are kept apart so that missing middle attention is believed only when
    // the middle block itself was found.
    bool context_found = false, middle_seen = false, middle_attention_seen = false;
    for (const auto& [name, ts] : catalog) {
        // An empty prefix lets all names through; otherwise names of other networks in the same
        // catalog must not influence this configuration.
        if (!tavrin::starts_with(name, p)) {
            continue;
        }
        const std::string local = name.substr(p.size());
        // The key projection of cross-attention takes the text context as input, so its input
        // width is the context width. The first match in iteration order is used.
        if (!context_found && tavrin::contains(local, "attn2.to_k.weight") && ts.n_dims == 2) {
            c.context_dim = (int)ts.ne[0];
            context_found = true;
        }
        middle_seen = middle_seen || tavrin::starts_with(local, "middle_block.0.");
        middle_attention_seen = middle_attention_seen || tavrin::starts_with(local, "middle_block.1.");
        // The position table has one row per frame, so ne[1] is the longest clip it can serve. The
        // range is checked before narrowing to int; check_inputs later rejects clips above this
        // value.
        if (tavrin::starts_with(local, "motion_module.") && tavrin::ends_with(local, "pos_encoder.pe") &&
            ts.n_dims >= 2 && ts.ne[1] > 0 && ts.ne[1] < 1000000) {
            c.motion_max_len = (int)ts.ne[1];
        }
        size_t end = 0;
        const int k = index_after(local, ".transformer_blocks.", &end);
        // Depths beyond any published network are not taken from a file: each one is a block to build.
        if (k < 0 || k >= kMaxDepth || tavrin::starts_with(local, "motion_module.")) {
            continue;
        }
        // For "input_blocks.4.1.transformer_blocks.1.attn2.to_k.weight" the block is
        // "input_blocks.4.1" and k is 1, so its depth becomes at least 2. These names are the keys
        // that attention_depth looks up.
        const std::string block = local.substr(0, local.find(".transformer_blocks."));
        if (tavrin::starts_with(block, "input_blocks.") || tavrin::starts_with(block, "output_blocks.") ||
            block == "middle_block.1") {
            // A new entry starts at 0, and taking the maximum makes the result independent of the
            // order in which the tensors are visited.
            int& depth = c.depths[block];
            depth = std::max(depth, k + 1);
        }
    }
    if (middle_seen) {
        c.middle_attention = middle_attention_seen;
    }
    // This step needs both model_channels and the depths gathered above, hence its place at the
    // end. A tiny network leaves gaps in its block numbers, so the scan would stop at index 2 and
    // see a single level.
    if (!c.tiny_unet) {
        derive_levels(catalog, prefix, c);
    }

    LOG_VERBOSE(
        "unet: in_channels = %d, out_channels = %d, model_channels = %d, time_embed_dim = %d, context_dim = %d, "
        "adm_in_channels = %d, num_res_blocks = %d, tiny_unet = %s",
        c.in_channels, c.out_channels, c.model_channels, c.time_embed_dim, c.context_dim, c.adm_in_channels,
        c.num_res_blocks, c.tiny_unet ? "true" : "false");
    LOG_VERBOSE("unet: channel_mult = %s, attention_resolutions = %s, transformer_depth = %s, motion modules = %s",
                join(c.channel_mult).c_str(), join(c.attention_resolutions).c_str(), join(c.transformer_depth).c_str(),
                c.has_motion_module ? (c.motion_module_mid_block ? "yes, with middle" : "yes") : "no");
    return c;
}

// ---------------------------------------------------------------------------------------------
// Network

namespace {

// ds is the down-sampling factor at the current level: 1, 2, 4 and so on.
bool has_attention(const UNetConfig& c, int ds) {
    return std::find(c.attention_resolutions.begin(), c.attention_resolutions.end(), ds) !=
           c.attention_resolutions.end();
}

// The preset depth of an attention layer at level l (down path, or up path block j).
int preset_depth(const UNetConfig& c, size_t l, bool down, int j) {
    // Levels past the end of the list reuse its last entry, so transformer_depth must not be
    // empty.
    int depth = l < c.transformer_depth.size() ? c.transformer_depth[l] : c.transformer_depth.back();
    // This layout has depths that vary between blocks of one level, which a list per level cannot
    // hold. On the up path, level 1 uses depth 1 for blocks 1 and 2, while block 0 keeps the
    // listed value.
    if (version_traits(c.version).unet == UNetLayout::sdxl_ssd1b) {
        if (down && l == 2) {
            depth = 4;
        } else if (!down && l == 1 && (j == 1 || j == 2)) {
            depth = 1;
        } else if (!down && l == 2 && (j == 0 || j == 1)) {
            depth = 4;
        }
    }
    return depth;
}

}  // namespace

// Registers the layers under the same names the probe looks for in the catalog, and records the
// order in which forward has to run them. As an example, multipliers {1, 2, 4, 4} with two
// residual blocks give input blocks 0 to 11, down-samplers at 3, 6 and 9, and output blocks 0 to
// 11.
UnetModelBlock::UnetModelBlock(const UNetConfig& cfg) : config_(cfg) {
    const int64_t mc = cfg.model_channels, ted = cfg.time_embed_dim;
    const size_t levels = cfg.channel_mult.size();
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    if (cfg.has_label_emb) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(cfg.adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] =
        std::make_shared<Conv2d>(cfg.in_channels, mc, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));

    // Holds the width of each tensor that forward pushes on its skip stack, in the same order,
    // starting with the input convolution. Changing one side without the other breaks the input
    // widths of the output blocks.
    skip_channels_ = {mc};
    int64_t ch = mc;
    int ds = 1;
    int i = 0;
    for (size_t l = 0; l < levels; ++l) {
        const int64_t out = (int64_t)cfg.channel_mult[l] * mc;
        for (int r = 0; r < cfg.num_res_blocks; ++r) {
            ++i;
            InputBlock b;
            b.index = i;
            b.res = "input_blocks." + std::to_string(i) + ".0";
            blocks[b.res] = make_res_block(ch, out);
            ch = out;
            if (has_attention(cfg, ds)) {
                b.attention = "input_blocks." + std::to_string(i) + ".1";
                blocks[b.attention] = make_attention(ch, attention_depth(b.attention, preset_depth(cfg, l, true, r)));
            }
            // Motion modules are named by level and position, with three block numbers to a level:
            // index 4 gives level 1, module 0. Where the numbers fall outside the network the name
            // stays empty, and run_motion then passes its input through.
            const int ml = (i - 1) / 3, mk = (i - 1) % 3;
            if (ml < (int)levels && mk < cfg.num_res_blocks) {
                b.motion = "down_blocks." + std::to_string(ml) + ".motion_modules." + std::to_string(mk);
            }
            input_blocks_.push_back(b);
            skip_channels_.push_back(ch);
            // A tiny network leaves one number unused after each residual block: its residual
            // blocks are 1, 4 and 7 and its down-samplers 3 and 6.
            if (cfg.tiny_unet) {
                ++i;
            }
        }
        // The deepest level is not down-sampled further. A down-sampler is a step of its own in
        // the list and also contributes a skip, which is why it adds to skip_channels_.
        if (l + 1 != levels) {
            ++i;
            InputBlock d;
            d.index = i;
            d.down = "input_blocks." + std::to_string(i) + ".0";
            blocks[d.down] = std::make_shared<DownSampleBlock>((int)ch, (int)ch, false);
            input_blocks_.push_back(d);
            skip_channels_.push_back(ch);
            ds *= 2;
        }
    }

    if (!cfg.tiny_unet) {
        blocks["middle_block.0"] = make_res_block(ch, ch);
        // Without middle attention the second residual block is dropped as well, leaving
        // middle_block.0 alone; forward branches on the same flag.
        if (cfg.middle_attention) {
            blocks["middle_block.1"] =
                make_attention(ch, attention_depth("middle_block.1", cfg.transformer_depth.back()));
            blocks["middle_block.2"] = make_res_block(ch, ch);
        }
    }

    // The loop consumes a copy, because control_shapes still needs the full list later.
    std::vector<int64_t> skips = skip_channels_;
    int o = 0;
    // Testing before the decrement visits the levels from deepest to 0 without wrapping the
    // unsigned counter.
    for (size_t lr = levels; lr-- > 0;) {
        const int64_t out = (int64_t)cfg.channel_mult[lr] * mc;
        // One block more than on the down path takes up the skip of the level's down-sampler or of
        // the input convolution. Four levels of two blocks push 1 + 8 + 3 = 12 skips, and 4 * 3
        // output blocks use up exactly those.
        for (int j = 0; j <= cfg.num_res_blocks; ++j) {
            const int64_t skip = skips.back();
            skips.pop_back();
            OutputBlock b;
            b.res = "output_blocks." + std::to_string(o) + ".0";
            // The input width is the running width plus the skip, because forward joins the two
            // along the channel axis: 1280 + 1280 gives 2560 channels in.
            blocks[b.res] = make_res_block(ch + skip, out);
            ch = out;
            // The up-sampler takes the next free slot inside the output block: 1 directly after
            // the residual block, or 2 when attention already occupies slot 1.
            int up_sub = 1;
            if (has_attention(cfg, ds)) {
                b.attention = "output_blocks." + std::to_string(o) + ".1";
                blocks[b.attention] = make_attention(ch, attention_depth(b.attention, preset_depth(cfg, lr, false, j)));
                up_sub = 2;
            }
            // This must be computed before o is advanced for a tiny up-sampler, as the motion
            // module belongs to the residual block's own number.
            const int ml = o / 3, mk = o % 3;
            if (ml < (int)levels && mk <= cfg.num_res_blocks) {
                b.motion = "up_blocks." + std::to_string(ml) + ".motion_modules." + std::to_string(mk);
            }
            b.index = o;
            // The last block of a level raises the resolution, except at level 0, which is already
            // at full size.
            if (lr != 0 && j == cfg.num_res_blocks) {
                const int t = cfg.tiny_unet ? 1 : 0;
                // A tiny network keeps its up-sampler under the number after the residual block.
                // Block 1 is followed by "output_blocks.2.1" whether or not it has attention;
                // block 4 is followed by "output_blocks.5.2" if it has attention.
                const int u = cfg.tiny_unet && o == 1 ? 1 : up_sub;
                b.up = "output_blocks." + std::to_string(o + t) + "." + std::to_string(u);
                blocks[b.up] = std::make_shared<UpSampleBlock>((int)ch, (int)ch);
                o += t;
                b.index = o;
                // The factor is halved after this block's attention was decided, so the change
                // takes effect from the next level's first block.
                ds /= 2;
            }
            output_blocks_.push_back(b);
            ++o;
        }
    }

    // The normalisation follows the running width while out.2 takes mc as its input width; the two
    // agree when the first multiplier is 1.
    blocks["out.0"] = std::make_shared<GroupNorm32>(ch);
    blocks["out.2"] = std::make_shared<Conv2d>(mc, cfg.out_channels, std::make_pair(3, 3), std::make_pair(1, 1),
                                               std::make_pair(1, 1));

    if (cfg.has_motion_module) {
        tavrin::animatediff::AnimateDiffConfig mm;
        // The multipliers are appended one by one, so any default widths have to be removed first.
        mm.down_block_channels.clear();
        for (int mult : cfg.channel_mult) {
            mm.down_block_channels.push_back((int64_t)mult * mc);
        }
        // The up path runs from the deepest level outwards, so {320, 640, 1280, 1280} becomes
        // {1280, 1280, 640, 320}. It has one more layer per level, matching the extra output
        // block.
        mm.up_block_channels.assign(mm.down_block_channels.rbegin(), mm.down_block_channels.rend());
        mm.layers_per_down_block = cfg.num_res_blocks;
        mm.layers_per_up_block = cfg.num_res_blocks + 1;
        mm.has_mid_block = cfg.motion_module_mid_block;
        mm.mid_block_channels = mm.down_block_channels.back();
        mm.num_attention_heads = cfg.motion_heads;
        mm.temporal_position_encoding_max_len = cfg.motion_max_len;
        blocks["motion_module"] = std::make_shared<tavrin::animatediff::AnimateDiffModel>(mm);
    }
}

// A depth read from the tensor names takes precedence over the preset, so the layer gets as many
// transformer blocks as the stored names show.
int UnetModelBlock::attention_depth(const std::string& name, int preset) const {
    auto it = config_.depths.find(name);
    return it != config_.depths.end() ? it->second : preset;
}

// The block type depends on is_video alone. run_res_block casts back using the same test, so the
// two must be changed together; make_attention and run_attention_block are paired in the same way.
std::shared_ptr<GGMLBlock> UnetModelBlock::make_res_block(int64_t in, int64_t out) const {
    if (config_.is_video()) {
        return std::make_shared<VideoResBlock>(in, config_.time_embed_dim, out);
    }
    return std::make_shared<ResBlock>(in, config_.time_embed_dim, out, std::make_pair(3, 3), 2);
}

std::shared_ptr<GGMLBlock> UnetModelBlock::make_attention(int64_t ch, int depth) const {
    int64_t n_head, d_head;
    // Here -1 means a fixed head count: a width of 320 with num_heads 8 gives heads of 40
    // channels. Otherwise the head size is fixed and the count grows with the width.
    if (config_.num_head_channels == -1) {
        n_head = config_.num_heads;
        d_head = ch / config_.num_heads;
    } else {
        n_head = ch / config_.num_head_channels;
        d_head = config_.num_head_channels;
    }
    // At 64 channels per head, a width of 320 gives 5 heads; this layout uses a single head of 320
    // instead. The product stays 320, so the check below accepts it.
    if (version_traits(config_.version).unet == UNetLayout::sdxs_09 && n_head == 5) {
        n_head = 1;
        d_head = 320;
    }
    // Integer division can lose channels. A width of 100 with heads of 64 gives one head covering
    // 64, and a width of 32 gives no head at all; both end up here.
    if (n_head < 1 || n_head * d_head != ch) {
        // A reduced network whose widths the preset heads do not divide: one head over the whole
        // width keeps the layer well formed (the weights cannot show the head count).
        LOG_WARN("unet: %lld channels do not split into the preset heads; using one head of %lld", (long long)ch,
                 (long long)ch);
        n_head = 1;
        d_head = ch;
    }
    if (config_.is_video()) {
        return std::make_shared<SpatialVideoTransformer>(ch, n_head, d_head, depth, config_.context_dim,
                                                         config_.use_linear_projection, depth, 10000);
    }
    return std::make_shared<SpatialTransformer>(ch, n_head, d_head, depth, config_.context_dim,
                                                config_.use_linear_projection);
}

// Lists the width, height and channels expected of each control residual, in the order forward
// uses them: input convolution, input blocks, middle block. Twelve skips therefore give thirteen
// shapes.
std::vector<std::vector<int64_t>> UnetModelBlock::control_shapes(int64_t W, int64_t H) const {
    std::vector<std::vector<int64_t>> shapes;
    shapes.push_back({W, H, config_.model_channels});
    // Entry 0 of skip_channels_ belongs to the input convolution, whose shape was just added.
    size_t skip = 1;
    for (const InputBlock& b : input_blocks_) {
        if (!b.down.empty()) {
            // Halving rounds up, so 65 would become 33. Through check_inputs the sizes are already
            // multiples of the total factor, and the division is exact.
            W = (W + 1) / 2;
            H = (H + 1) / 2;
        }
        shapes.push_back({W, H, skip_channels_[skip++]});
    }
    shapes.push_back({W, H, skip_channels_.back()});  // the middle block keeps the deepest width
    return shapes;
}

// Returns the token width of the first cross-attention layer that carries an adapter. A result of
// 0 means that there is none, and check_inputs then does not test the tokens.
int64_t UnetModelBlock::ip_adapter_width() {
    std::vector<GGMLBlock*> all;
    get_all_blocks(all);
    for (GGMLBlock* b : all) {
        if (auto* attn = dynamic_cast<CrossAttention*>(b); attn != nullptr && attn->has_ip_adapter) {
            return attn->ip_context_dim;
        }
    }
    return 0;
}

ggml_tensor* UnetModelBlock::run_res_block(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x,
                                           ggml_tensor* emb, int num_video_frames) {
    if (config_.is_video()) {
        return as<VideoResBlock>(blocks[name])->forward(ctx, x, emb, num_video_frames);
    }
    return as<ResBlock>(blocks[name])->forward(ctx, x, emb);
}

ggml_tensor* UnetModelBlock::run_attention_block(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x,
                                                 ggml_tensor* context, int num_video_frames) {
    if (config_.is_video()) {
        return as<SpatialVideoTransformer>(blocks[name])->forward_video(ctx, x, context, num_video_frames);
    }
    return as<SpatialTransformer>(blocks[name])->forward(ctx, x, context);
}

// Callers need no test of their own: without a motion module, with a single frame, with an empty
// name or with a name the model does not know, the input comes back unchanged.
ggml_tensor* UnetModelBlock::run_motion(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x,
                                        int num_video_frames) {
    if (!config_.has_motion_module || num_video_frames <= 1 || name.empty()) {
        return x;
    }
    tavrin::animatediff::MotionModule* m =
        as<tavrin::animatediff::AnimateDiffModel>(blocks["motion_module"])->module(name);
    return m != nullptr ? m->forward(ctx, x, num_video_frames) : x;
}

// Records the network as ggml operations; nothing is calculated until the graph is run. The
// controls are either empty or complete, as control_shapes lists them, because they are indexed
// without a bounds check.
ggml_tensor* UnetModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y, int num_video_frames,
                                     const std::vector<ggml_tensor*>& controls, float control_strength) {
    ggml_context* c = ctx->ctx;
    namespace cut = tavrin::ggml_graph_cut;
    const int64_t N = x->ne[3];
    // One context can serve a whole batch. The new tensor only tells ggml_repeat the target shape,
    // and N must be a whole multiple of the given batch, which check_inputs ensures through
    // batch_fits.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(c, context, ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            c_concat =
                ggml_repeat(c, c_concat,
                            ggml_new_tensor_4d(c, GGML_TYPE_F32, c_concat->ne[0], c_concat->ne[1], c_concat->ne[2], N));
        }
        // Axis 2 is the channel axis, so the extra channels come after those of the latent: 4 + 5
        // channels feed a network with in_channels 9.
        x = ggml_ext_concat(c, x, c_concat, 2, ctx->cpu_gemm);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(c, y, ggml_new_tensor_2d(c, GGML_TYPE_F32, y->ne[0], N));
    }

    // The sinusoidal embedding is model_channels wide because that is the input width of
    // time_embed.0.
    ggml_tensor* t_emb = ggml_ext_timestep_embedding(c, timesteps, config_.model_channels, 10000, 1.0f);
    ggml_tensor* emb = as<Linear>(blocks["time_embed.0"])->forward(ctx, t_emb);
    emb = as<Linear>(blocks["time_embed.2"])->forward(ctx, ggml_silu_inplace(c, emb));
    // Without y the label layers are left out and the time embedding is used alone, even in a
    // network that has them.
    if (y != nullptr && config_.has_label_emb) {
        ggml_tensor* label = as<Linear>(blocks["label_emb.0.0"])->forward(ctx, y);
        label = as<Linear>(blocks["label_emb.0.2"])->forward(ctx, ggml_silu_inplace(c, label));
        // ggml_add repeats its second operand to the shape of the first, so the one with more rows
        // has to come first. With a single timestep and two label rows, label leads.
        emb = label->ne[1] > emb->ne[1] ? ggml_add(c, label, emb) : ggml_add(c, emb, label);
    }
    if (config_.is_video() && emb->ne[1] != N) {
        // The video blocks fold the embedding into [D, T, B]: one row per frame.
        emb = ggml_repeat(c, emb, ggml_new_tensor_2d(c, GGML_TYPE_F32, emb->ne[0], N));
    }

    ggml_tensor* h = as<Conv2d>(blocks["input_blocks.0.0"])->forward(ctx, x);
    cut::mark_graph_cut(h, "unet.input_blocks.0", "h");
    ggml_set_name(h, "bench-start");
    // Stack of skip tensors, taken from the end by the output blocks. It receives one entry per
    // element of skip_channels_.
    std::vector<ggml_tensor*> hs = {h};

    for (const InputBlock& b : input_blocks_) {
        // A step is either a down-sampler or a residual block with its optional parts; a
        // down-sampler leaves the other names empty.
        if (!b.down.empty()) {
            h = as<DownSampleBlock>(blocks[b.down])->forward(ctx, h);
            hs.push_back(h);
            continue;
        }
        h = run_res_block(ctx, b.res, h, emb, num_video_frames);
        if (!b.attention.empty()) {
            h = run_attention_block(ctx, b.attention, h, context, num_video_frames);
        }
        // Motion runs after spatial attention and before the push, so the skip connection carries
        // the motion result too.
        h = run_motion(ctx, b.motion, h, num_video_frames);
        cut::mark_graph_cut(h, "unet.input_blocks." + std::to_string(b.index), "h");
        hs.push_back(h);
    }

    if (!config_.tiny_unet) {
        h = run_res_block(ctx, "middle_block.0", h, emb, num_video_frames);
        if (config_.middle_attention) {
            h = run_attention_block(ctx, "middle_block.1", h, context, num_video_frames);
            // The middle motion module sits between the attention and the second residual block,
            // where the motion modules were trained.
            h = run_motion(ctx, "mid_block.motion_modules.0", h, num_video_frames);
            h = run_res_block(ctx, "middle_block.2", h, emb, num_video_frames);
        } else {
            h = run_motion(ctx, "mid_block.motion_modules.0", h, num_video_frames);
        }
    }
    cut::mark_graph_cut(h, "unet.middle_block", "h");

    // The last control residual belongs to the middle block, and is added before any skip is
    // joined.
    if (!controls.empty()) {
        h = ggml_add(c, h, ggml_ext_scale(c, controls.back(), control_strength, true));
    }
    // The remaining residuals are used from back to front, in step with the skip stack: with 13
    // controls the index runs from 11 down to 0, where it meets the skip of the input convolution.
    int control_index = (int)controls.size() - 2;
    for (const OutputBlock& b : output_blocks_) {
        ggml_tensor* skip = hs.back();
        hs.pop_back();
        if (!controls.empty()) {
            skip = ggml_add(c, skip, ggml_ext_scale(c, controls[control_index--], control_strength, true));
        }
        // The order matters, since the residual block's weights expect the running channels first
        // and the skip channels after them.
        h = ggml_ext_concat(c, h, skip, 2, ctx->cpu_gemm);
        h = run_res_block(ctx, b.res, h, emb, num_video_frames);
        if (!b.attention.empty()) {
            h = run_attention_block(ctx, b.attention, h, context, num_video_frames);
        }
        h = run_motion(ctx, b.motion, h, num_video_frames);
        // Up-sampling comes last, so the residual block, attention and motion still work at the
        // size of the skip just joined.
        if (!b.up.empty()) {
            h = as<UpSampleBlock>(blocks[b.up])->forward(ctx, h);
        }
        cut::mark_graph_cut(h, "unet.output_blocks." + std::to_string(b.index), "h");
    }

    h = as<GroupNorm>(blocks["out.0"])->forward(ctx, h, true);
    h = as<Conv2d>(blocks["out.2"])->forward(ctx, h);
    ggml_set_name(h, "bench-end");
    return h;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

// The static list outlives the call, so compute can bind a reference to it when no controls are
// given.
const std::vector<tavrin::Tensor<float>>& empty_controls() {
    static const std::vector<tavrin::Tensor<float>> empty;
    return empty;
}

// Tells whether a batch can be repeated to n entries: for n = 4, batches of 1, 2 and 4 fit and 3
// does not. A zero batch is rejected before it could reach the modulo.
bool batch_fits(int64_t batch, int64_t n) {
    return batch >= 1 && n % batch == 0;
}

}  // namespace

UNetModelRunner::UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, TavrinVersion version,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : UNetModelRunner(backend, tensor_storage_map, prefix, probe_unet_config(tensor_storage_map, prefix, version),
                      std::move(manager)) {}

// The same configuration goes to the runner and to the network. The input checks read the runner's
// copy while the layers were sized from the other, so the two have to stay equal.
UNetModelRunner::UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const UNetConfig& config_in,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : DiffusionModelRunner(backend, prefix, std::move(manager)), config(config_in), unet(config_in) {
    // A failed init is kept as a flag and does not throw, so the object exists even when its
    // weights could not be set up.
    init_ok_ = unet.init(get_params_ctx(), tensor_storage_map, prefix);
}

void UNetModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    unet.get_param_tensors(tensors, prefix);
}

// Unpacks the general parameter record for the typed overload. A missing input is reported ahead
// of a wrong extra record, and either one yields an empty tensor.
tavrin::Tensor<float> UNetModelRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const UNetExtra* found = diffusion_extra<UNetExtra>(params);
    if (error.empty() && found == nullptr) {
        error = "the call carries another family's record, not the UNet's";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const UNetExtra& extra = *found;
    tavrin::Tensor<float> ip_tokens;
    if (extra.ip_adapter_tokens != nullptr) {
        ip_tokens = *extra.ip_adapter_tokens;
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   tensor_or_empty(params.c_concat), tensor_or_empty(params.y), extra.num_video_frames,
                   extra.controls != nullptr ? *extra.controls : empty_controls(), extra.control_strength, ip_tokens,
                   extra.ip_adapter_strength);
}

// Returns an empty string when all inputs fit, otherwise the first problem found. Mismatched
// shapes would trip ggml's assertions during graph building and abort the process, so they are
// caught here.
std::string UNetModelRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                          const tavrin::Tensor<float>& y, int num_video_frames,
                                          const std::vector<tavrin::Tensor<float>>& controls,
                                          const tavrin::Tensor<float>& ip_adapter_tokens) {
    auto rank_ok = [](const tavrin::Tensor<float>& t) { return t.dim() >= 1 && t.dim() <= 5 && !t.empty(); };
    if (!rank_ok(x)) {
        return "the latent must have 1 to 5 dimensions";
    }
    const std::vector<int64_t> xe = ggml_extents(x);
    const int64_t W = xe[0], H = xe[1], N = xe[3];
    // The up path must return to the exact sizes of the stored skips. With three down-samplings
    // the factor is 8: a width of 60 shrinks to 30, 15 and 8, and doubling 8 gives 16, which
    // cannot be joined to a skip of 15.
    const int64_t multiple = int64_t(1) << unet.config().downsamplings();
    if (W % multiple != 0 || H % multiple != 0) {
        return "the latent of " + std::to_string(W) + "x" + std::to_string(H) + " is not a multiple of " +
               std::to_string(multiple) + " in width and height";
    }
    // The latent and the concat conditioning share the network's input, so it is their sum that
    // must equal in_channels. Leaving out a required concat input is caught by the same
    // comparison.
    int64_t channels = xe[2];
    if (!c_concat.empty()) {
        if (!rank_ok(c_concat)) {
            return "the concat conditioning must have 1 to 5 dimensions";
        }
        const std::vector<int64_t> ce = ggml_extents(c_concat);
        if (ce[0] != W || ce[1] != H || !batch_fits(ce[3], N)) {
            return "the concat conditioning " + shape_text(ce) + " does not match the latent " + shape_text(xe);
        }
        channels += ce[2];
    }
    if (channels != config.in_channels) {
        return "the network takes " + std::to_string(config.in_channels) + " input channels, not " +
               std::to_string(channels);
    }
    // One timestep may serve the whole batch, or the count must divide it; N = 4 accepts 1, 2 or
    // 4.
    if (!rank_ok(timesteps) || !batch_fits(timesteps.numel(), N)) {
        return "the timesteps (" + std::to_string(timesteps.numel()) + ") do not match the batch of " +
               std::to_string(N);
    }
    // forward tolerates a null context up to the attention layers, but this runner insists on one.
    if (context.empty()) {
        return "a text context is required";
    }
    const std::vector<int64_t> ctxe = ggml_extents(context);
    if (!rank_ok(context) || ctxe[0] != config.context_dim || ctxe[3] != 1 || !batch_fits(ctxe[2], N)) {
        return "the context " + shape_text(ctxe) + " does not fit: width " + std::to_string(config.context_dim) +
               ", batch " + std::to_string(N) + " or 1";
    }
    // Vector conditioning is optional even where the network has label layers; forward then leaves
    // them out.
    if (!y.empty()) {
        const std::vector<int64_t> ye = ggml_extents(y);
        if (!config.has_label_emb) {
            return "this network takes no vector conditioning";
        }
        if (!rank_ok(y) || ye[0] != config.adm_in_channels || ye[2] != 1 || ye[3] != 1 || !batch_fits(ye[1], N)) {
            return "the vector conditioning " + shape_text(ye) + " does not fit: width " +
                   std::to_string(config.adm_in_channels);
        }
    }
    // -1 stands for the whole batch as one clip. build_graph resolves it in the same way, and the
    // two must stay in step.
    const int64_t frames = num_video_frames == -1 ? N : num_video_frames;
    if (config.is_video() && frames != N) {
        return "a call carries one video: " + std::to_string(frames) + " frames in a batch of " + std::to_string(N);
    }
    // A single frame bypasses the motion modules in run_motion, so batch and length limits matter
    // only from two frames on.
    if (config.has_motion_module && frames > 1) {
        if (frames != N) {
            return "a call carries one video: " + std::to_string(frames) + " frames in a batch of " + std::to_string(N);
        }
        if (frames > config.motion_max_len) {
            return "the motion modules take at most " + std::to_string(config.motion_max_len) + " frames, not " +
                   std::to_string(frames);
        }
    }
    // Catches zero and negative counts other than -1, for networks that the video test above did
    // not already stop.
    if (frames < 1) {
        return "the frame count must be positive";
    }
    // The count is compared first, because the loop below and forward index both lists by
    // position. The order must be that of control_shapes, with the middle block last.
    if (!controls.empty()) {
        const auto shapes = unet.control_shapes(W, H);
        if (controls.size() != shapes.size()) {
            return "the network takes " + std::to_string(shapes.size()) + " control residuals, not " +
                   std::to_string(controls.size());
        }
        for (size_t k = 0; k < controls.size(); ++k) {
            if (!rank_ok(controls[k])) {
                return "control residual " + std::to_string(k) + " is empty";
            }
            const std::vector<int64_t> e = ggml_extents(controls[k]);
            if (e[0] != shapes[k][0] || e[1] != shapes[k][1] || e[2] != shapes[k][2] || !batch_fits(e[3], N)) {
                return "control residual " + std::to_string(k) + " " + shape_text(e) + " does not match " +
                       shape_text(shapes[k]);
            }
        }
    }
    if (!ip_adapter_tokens.empty()) {
        const int64_t width = unet.ip_adapter_width();
        const std::vector<int64_t> e = ggml_extents(ip_adapter_tokens);
        // With no adapter in the network the width is 0, and the tokens pass without a shape
        // check.
        if (width != 0 && (!rank_ok(ip_adapter_tokens) || e[0] != width || e[3] != 1 || !batch_fits(e[2], N))) {
            return "the IP-Adapter tokens " + shape_text(e) + " do not fit: width " + std::to_string(width);
        }
    }
    return "";
}

// Validates, runs the graph and hands back the output; an empty tensor signals that the inputs
// were refused.
tavrin::Tensor<float> UNetModelRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                               const tavrin::Tensor<float>& timesteps,
                                               const tavrin::Tensor<float>& context,
                                               const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& y,
                                               int num_video_frames, const std::vector<tavrin::Tensor<float>>& controls,
                                               float control_strength, const tavrin::Tensor<float>& ip_adapter_tokens,
                                               float ip_adapter_strength) {
    const std::string error =
        check_inputs(x, timesteps, context, c_concat, y, num_video_frames, controls, ip_adapter_tokens);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // The builder captures its arguments by reference and is called from inside
    // GGMLRunner::compute, so the inputs have to stay alive until that call returns.
    auto result = GGMLRunner::compute(
        [&]() {
            return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength,
                               ip_adapter_tokens, ip_adapter_strength);
        },
        n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

ggml_cgraph* UNetModelRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                          const tavrin::Tensor<float>& y, int num_video_frames,
                                          const std::vector<tavrin::Tensor<float>>& controls, float control_strength,
                                          const tavrin::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength) {
    ggml_cgraph* gf = new_graph_custom(kUNetGraphNodes);
    ggml_tensor* x_t = make_input_tensor(x);                   // F32 [W, H, C, N]
    ggml_tensor* t_t = make_input_tensor(timesteps);           // F32 [N]
    ggml_tensor* context_t = make_input_tensor(context);       // F32 [context_dim, L, N]
    ggml_tensor* c_concat_t = make_input_tensor(c_concat);     // F32 [W, H, Cc, N]
    ggml_tensor* y_t = make_input_tensor(y);                   // F32 [adm_in_channels, N]
    ggml_tensor* ip_t = make_input_tensor(ip_adapter_tokens);  // F32 [width, tokens, N]
    std::vector<ggml_tensor*> control_t;
    // The order is kept, since forward finds the middle residual by its place at the end.
    for (const auto& c : controls) {
        control_t.push_back(make_input_tensor(c));  // F32 [Wi, Hi, Ci, N]
    }
    if (num_video_frames == -1) {
        num_video_frames = (int)x_t->ne[3];
    }
    GGMLRunnerContext rc = get_context(nullptr);
    // The adapter tokens are optional, and one set may serve the whole batch. They are repeated
    // here because they bypass the batch handling in forward.
    if (ip_t != nullptr && ip_t->ne[2] != x_t->ne[3]) {
        ip_t = ggml_repeat(compute_ctx(), ip_t,
                           ggml_new_tensor_3d(compute_ctx(), GGML_TYPE_F32, ip_t->ne[0], ip_t->ne[1], x_t->ne[3]));
    }
    // Tokens and strength are not parameters of forward; they travel in the runner context that is
    // passed to the layers, so they must be set before the call.
    rc.ip_adapter_tokens = ip_t;
    rc.ip_adapter_scale = ip_adapter_strength;
    ggml_tensor* out =
        unet.forward(&rc, x_t, t_t, context_t, c_concat_t, y_t, num_video_frames, control_t, control_strength);
    // ggml walks back from the output, so operations that do not feed into it are not added to the
    // graph.
    ggml_build_forward_expand(gf, out);
    return gf;
}

std::string UNetModelRunner::control_net_mismatch(const ControlNetConfig& control_net) const {
    return control_net_unet_mismatch(control_net, config);
}
