/*
 * Builds and runs a video diffusion transformer as a ggml graph whose shape is read from the names
 * and sizes of the stored weights. The probe fills a configuration, check_hunyuan_video_config
 * bounds it, and the runner builds the network from it. For a call, check_inputs tests the
 * tensors, build_graph makes graph inputs and the rotary table, and HunyuanVideoModel::forward
 * embeds patches and text, runs the double and single stream blocks and crops the result to the
 * latent's size. Text tokens come before image tokens in both the joint sequence and the position
 * ids, so text_length has to agree with what text_tokens joins.
 */
#include "model/diffusion/hunyuan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::hunyuan {

namespace {

using namespace tavrin::diffusion_inputs;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// Bound on every width of a record, far above any real model, so that no product of them overflows.
constexpr int64_t kMaxWidth = int64_t(1) << 20;
// With three extents of at most 16 a patch holds at most 4096 cells.
constexpr int32_t kMaxPatch = 16;

// Returns a pointer into the catalog, valid as long as that entry stays in the map, or null when
// the name is absent.
const TensorStorage* find(const TensorStorageMap& catalog, const std::string& name) {
    auto it = catalog.find(name);
    return it == catalog.end() ? nullptr : &it->second;
}

// Names only the diffusers layout has (HunyuanVideo15Transformer3DModel); no converter maps them.
bool is_diffusers_name(const std::string& local) {
    // Compared at the start of the local name, so a nested name that merely contains one of these
    // words is not caught.
    for (const char* head : {"x_embedder.", "context_embedder.", "context_embedder_2.", "transformer_blocks.",
                             "time_embed.", "cond_type_embed.", "image_embedder.", "proj_out."}) {
        if (tavrin::starts_with(local, head)) {
            return true;
        }
    }
    return false;
}

// What the probe reads besides the record.
struct ProbeState {
    // Equals the hidden width, and stays 0 when no bias was seen. It is what allows the folded
    // dimension of a 4-D patch kernel to be split.
    int64_t bias_width = 0;
    int64_t head_width = -1;  // -1: no key norm seen
    std::string key_norm;     // its name and shape
    bool found = false;       // a patch embedding or text embedder was seen
    // Keeps the first problem found, as later steps write it only while it is empty.
    std::string error;
};

// The count is the highest index seen plus one, so the order of the catalog does not matter:
// double_blocks.19 alone gives a depth of 20.
void count_blocks(const std::string& local, HunyuanVideoConfig& p) {
    for (const auto& [tag, count] : {std::pair<const char*, int32_t*>{"double_blocks.", &p.depth},
                                     std::pair<const char*, int32_t*>{"single_blocks.", &p.depth_single_blocks}}) {
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(local, tag);
        if (!at.found) {
            continue;
        }
        // An unreadable or huge index is logged and skipped, so that one odd name cannot inflate
        // the depth.
        if (!at.error.empty() || at.index >= tavrin::flux::kMaxBlocks) {
            LOG_WARN("hunyuan video: ignoring %s: block index at or above %d", local.c_str(), tavrin::flux::kMaxBlocks);
            continue;
        }
        *count = std::max<int32_t>(*count, at.index + 1);
    }
}

// Each recognised weight sets the fields its shape reveals, and a field without such a weight
// keeps its default. Names are mostly matched by their ending, so further leading scopes are
// tolerated.
void read_entry(const std::string& name, const std::string& local, const TensorStorage& ts, HunyuanVideoConfig& p,
                ProbeState& s) {
    if (tavrin::ends_with(local, "img_in.proj.weight") && (ts.n_dims == 5 || ts.n_dims == 4)) {
        // ggml lists dimensions fastest first, so the kernel's extents are stored as width,
        // height, time and are read back to front into the (t, h, w) order of patch_size.
        p.patch_size = {(int32_t)ts.ne[2], (int32_t)ts.ne[1], (int32_t)ts.ne[0]};
        if (ts.n_dims == 5) {
            p.in_channels = ts.ne[3];
            p.hidden_size = ts.ne[4];
        } else if (s.bias_width > 0 && ts.ne[3] % s.bias_width == 0) {
            // A 4-D kernel has input and output channels folded into one dimension. With ne[3] =
            // 49152 and a bias of 3072 the input has 16 channels. Without a bias that divides it,
            // both widths keep their defaults.
            p.hidden_size = s.bias_width;
            p.in_channels = ts.ne[3] / s.bias_width;
        }
        s.found = true;
    } else if (tavrin::ends_with(local, "txt_in.input_embedder.weight")) {
        // The first dimension of a stored linear weight is its input width, which here is the
        // width of the text features.
        p.context_in_dim = ts.ne[0];
        s.found = true;
    } else if (tavrin::ends_with(local, "vector_in.in_layer.weight")) {
        p.vec_in_dim = ts.ne[0];
    } else if (tavrin::ends_with(local, "vision_in.proj.0.weight")) {
        p.vision_in_dim = ts.ne[0];
    } else if (tavrin::ends_with(local, "double_blocks.0.img_attn.norm.key_norm.scale") ||
               tavrin::ends_with(local, "double_blocks.0.img_attn.norm.key_norm.weight")) {
        // Only remembered here: the hidden size may come from an entry visited later, so
        // read_heads does the division after the loop.
        s.head_width = ts.ne[0];
        s.key_norm = name + " " + tavrin::network_weights::stored_shape(ts);
    } else if (tavrin::ends_with(local, "double_blocks.0.img_mlp.0.weight") && ts.ne[0] > 0) {
        // Output width over input width, for example 12288 / 3072 = 4. The test on ne[0] above
        // prevents a division by zero.
        p.mlp_ratio = (float)ts.ne[1] / (float)ts.ne[0];
    }
    // A flag once set stays set, since most entries do not contain the searched name.
    p.guidance_embed = p.guidance_embed || tavrin::contains(local, "guidance_in.");
    p.use_byt5 = p.use_byt5 || tavrin::contains(local, "byt5_in.");
    p.use_time_r = p.use_time_r || tavrin::contains(local, "time_r_in.");
    if (s.error.empty() && is_diffusers_name(local)) {
        s.error = "the weight " + name +
                  " is of the diffusers layout; diffusers-layout Hunyuan Video transformers are not converted in this "
                  "version";
    }
}

// Heads from the key norm: refused when 0 wide, not 128 wide or not dividing the width.
void read_heads(HunyuanVideoConfig& p, ProbeState& s) {
    // Without a key norm the default head count stands.
    if (s.head_width < 0) {
        return;
    }
    const std::string what = "the key norm " + s.key_norm;
    if (s.head_width == 0) {
        s.error = s.error.empty() ? what + " is 0 wide" : s.error;
        return;
    }
    // Set even when an earlier error exists, so the returned record stays as complete as possible.
    // A width of 3072 with a key norm of 128 gives 24 heads, and the cap keeps the cast to 32 bits
    // in range.
    p.num_heads = (int32_t)std::min<int64_t>(p.hidden_size / s.head_width, kMaxWidth);
    if (!s.error.empty()) {
        return;
    }
    if (p.hidden_size % s.head_width != 0) {
        s.error = what + " does not divide the width " + n(p.hidden_size) + " into heads";
    } else if (s.head_width != p.axes_dim_sum) {
        s.error =
            what + " gives heads " + n(s.head_width) + " wide; the rotary table needs heads of " + n(p.axes_dim_sum);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

HunyuanVideoConfig probe_hunyuan_video_config(const TensorStorageMap& catalog, const std::string& prefix,
                                              std::string* error) {
    // The depths are cleared because count_blocks takes a maximum, and a default above the real
    // count would otherwise survive.
    HunyuanVideoConfig p;
    p.depth = 0;
    p.depth_single_blocks = 0;
    ProbeState s;
    // The trailing dot keeps a prefix such as "model" from matching names under "model2".
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    // A separate pass finds the bias first, because read_entry needs its width when it meets a 4-D
    // patch kernel, whatever the map's order.
    for (const auto& [name, ts] : catalog) {
        if (tavrin::starts_with(name, scope) && tavrin::ends_with(name, "img_in.proj.bias")) {
            s.bias_width = ts.ne[0];
            break;
        }
    }
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        const std::string local = name.substr(scope.size());
        count_blocks(local, p);
        read_entry(name, local, ts, p, s);
    }
    // Must follow the loop, as it needs the final hidden size and the key norm.
    read_heads(p, s);
    p.use_cond_type_embedding = find(catalog, scope + "cond_type_embedding.weight") != nullptr;
    p.use_vision = p.vision_in_dim > 0;
    // Widened to 64 bits because these extents come straight from a file and have not been bounded
    // yet. A zero extent is caught by the test before the division.
    const int64_t patch = (int64_t)p.patch_size[0] * p.patch_size[1] * p.patch_size[2];
    const TensorStorage* final_linear = find(catalog, scope + "final_layer.linear.weight");
    if (final_linear != nullptr && patch > 0) {
        // The last layer gives one value per channel and patch cell, so 64 outputs with a 1 x 2 x
        // 2 patch mean 16 channels.
        p.out_channels = final_linear->ne[1] / patch;
    }
    p.qkv_bias = find(catalog, scope + "double_blocks.0.img_attn.qkv.bias") != nullptr;
    if (s.found) {
        LOG_VERBOSE(
            "hunyuan video: depth = %d, single depth = %d, in_channels = %lld, out_channels = %lld, hidden_size = "
            "%lld, context_in_dim = %lld, patch_size = %dx%dx%d",
            p.depth, p.depth_single_blocks, (long long)p.in_channels, (long long)p.out_channels,
            (long long)p.hidden_size, (long long)p.context_in_dim, p.patch_size[0], p.patch_size[1], p.patch_size[2]);
    }
    // The record is returned even when a problem was found, so a caller has to look at the error
    // as well.
    if (error != nullptr) {
        *error = s.error;
    }
    return p;
}

// Returns an empty string for a configuration that can be built, else the first reason against it.
// The range tests come first because the head test below divides by num_heads.
std::string check_hunyuan_video_config(const HunyuanVideoConfig& p) {
    const std::pair<const char*, int64_t> widths[] = {{"in_channels", p.in_channels},
                                                      {"out_channels", p.out_channels},
                                                      {"hidden_size", p.hidden_size},
                                                      {"context_in_dim", p.context_in_dim},
                                                      {"num_heads", p.num_heads}};
    for (const auto& [name, v] : widths) {
        if (v <= 0 || v > kMaxWidth) {
            return std::string(name) + " " + n(v) + " is out of range";
        }
    }
    if (p.vec_in_dim < 0 || p.vec_in_dim > kMaxWidth || p.vision_in_dim < 0 || p.vision_in_dim > kMaxWidth) {
        return "the vector or vision width is out of range";
    }
    for (int32_t e : p.patch_size) {
        if (e < 1 || e > kMaxPatch) {
            return "the patch extent " + n(e) + " is out of range";
        }
    }
    if (p.depth < 0 || p.depth > tavrin::flux::kMaxBlocks || p.depth_single_blocks < 0 ||
        p.depth_single_blocks > tavrin::flux::kMaxBlocks) {
        return "block counts " + n(p.depth) + " and " + n(p.depth_single_blocks) + " are outside 0 .. " +
               n(tavrin::flux::kMaxBlocks);
    }
    // Written as a negation so that NaN is refused too, since a comparison with NaN is false.
    if (!(p.mlp_ratio > 0.0f && p.mlp_ratio <= 64.0f)) {
        return "the MLP ratio " + std::to_string(p.mlp_ratio) + " is out of range";
    }
    // The rotary table splits each head among three axes, so the axis sizes must add up to exactly
    // one head's width.
    const int64_t axes = std::accumulate(p.axes_dim.begin(), p.axes_dim.end(), int64_t(0));
    if (p.axes_dim.size() != 3 || p.hidden_size % p.num_heads != 0 || p.hidden_size / p.num_heads != axes ||
        axes != p.axes_dim_sum) {
        return "heads of " + n(p.hidden_size / p.num_heads) + " values (" + n(p.hidden_size) + " / " + n(p.num_heads) +
               ") do not fit the rotary table of " + n(axes);
    }
    // The latent comes in with out_channels channels, and forward pads it up to in_channels, so
    // the padding must not be negative.
    if (p.out_channels > p.in_channels) {
        return "the output's " + n(p.out_channels) + " channels exceed the " + n(p.in_channels) + " input channels";
    }
    // The two fields steer different places: vision_in_dim creates the projection and adds its
    // tokens, while use_vision decides whether vision input is read and how the second timestep is
    // weighted.
    if (p.use_vision != (p.vision_in_dim > 0)) {
        return "use_vision does not match the vision width " + n(p.vision_in_dim);
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Text side

IndividualTokenRefinerBlock::IndividualTokenRefinerBlock(int64_t num_heads, int64_t head_dim, int64_t mlp_ratio,
                                                         bool qkv_bias)
    : num_heads(num_heads) {
    // The heads together span the full width, so num_heads * head_dim is the token width
    // throughout the block.
    const int64_t h = num_heads * head_dim;
    blocks["self_attn.qkv"] = std::make_shared<Linear>(h, 3 * h, qkv_bias);
    blocks["self_attn.proj"] = std::make_shared<Linear>(h, h, qkv_bias);
    blocks["norm1"] = std::make_shared<LayerNorm>(h, 1e-6f, true, true);
    blocks["norm2"] = std::make_shared<LayerNorm>(h, 1e-6f, true, true);
    blocks["mlp.0"] = std::make_shared<Linear>(h, h * mlp_ratio, true);
    blocks["mlp.2"] = std::make_shared<Linear>(h * mlp_ratio, h, true);
    // Twice the width because it yields two gates, one for the attention and one for the MLP.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(h, 2 * h, true);
}

// Normalises before the attention and before the MLP and adds each result through a gate computed
// from cond. The conditioning supplies gates only, with no shift or scale, so a gate near zero
// passes the tokens through almost unchanged.
ggml_tensor* IndividualTokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond,
                                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* qkv =
        as<Linear>(blocks["self_attn.qkv"])->forward(ctx, as<LayerNorm>(blocks["norm1"])->forward(ctx, x));
    std::vector<ggml_tensor*> parts = split_qkv(c, qkv);
    ggml_tensor* a =
        ggml_ext_attention_ext(ctx, parts[0], parts[1], parts[2], num_heads, mask, false, ctx->flash_attn_enabled);
    a = as<Linear>(blocks["self_attn.proj"])->forward(ctx, a);
    // Uses the copying SiLU because cond is shared by the refiner's blocks. The in-place form
    // further down works on f, a fresh result with no other reader.
    ggml_tensor* g = as<Linear>(blocks["adaLN_modulation.1"])->forward(ctx, ggml_silu(c, cond));
    std::vector<ggml_tensor*> gates = ggml_ext_chunk(c, g, 2, 0);  // attention, then MLP
    x = ggml_add(c, x, ggml_mul(c, a, gates[0]));
    ggml_tensor* f = as<Linear>(blocks["mlp.0"])->forward(ctx, as<LayerNorm>(blocks["norm2"])->forward(ctx, x));
    f = as<Linear>(blocks["mlp.2"])->forward(ctx, ggml_silu_inplace(c, f));
    return ggml_add(c, x, ggml_mul(c, f, gates[1]));
}

IndividualTokenRefiner::IndividualTokenRefiner(int64_t num_heads, int64_t head_dim, int depth, int64_t mlp_ratio,
                                               bool qkv_bias)
    : depth(depth) {
    for (int i = 0; i < depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<IndividualTokenRefinerBlock>(num_heads, head_dim, mlp_ratio, qkv_bias);
    }
}

// Runs the blocks in index order with the same cond and mask, so x alone carries state from one to
// the next. With a depth of 0 it returns the input.
ggml_tensor* IndividualTokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond,
                                             ggml_tensor* mask) {
    for (int i = 0; i < depth; ++i) {
        x = as<IndividualTokenRefinerBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, x, cond, mask);
    }
    return x;
}

// The timestep embedder and the pooled-text embedder share the output width h, because forward
// adds their results.
TokenRefiner::TokenRefiner(int64_t in_channels, int64_t num_heads, int64_t head_dim, int depth, int64_t mlp_ratio,
                           bool qkv_bias) {
    const int64_t h = num_heads * head_dim;
    blocks["input_embedder"] = std::make_shared<Linear>(in_channels, h, true);
    blocks["t_embedder"] = std::make_shared<tavrin::flux::MLPEmbedder>(kTimestepEmbedWidth, h, true);
    blocks["c_embedder"] = std::make_shared<tavrin::flux::MLPEmbedder>(in_channels, h, true);
    blocks["individual_token_refiner"] =
        std::make_shared<IndividualTokenRefiner>(num_heads, head_dim, depth, mlp_ratio, qkv_bias);
}

// Builds one conditioning vector from the timestep and the averaged text, then refines the
// embedded tokens under it.
ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* t = ggml_ext_timestep_embedding(c, timesteps, kTimestepEmbedWidth, 10000, 1.0f);
    t = as<tavrin::flux::MLPEmbedder>(blocks["t_embedder"])->forward(ctx, t);  // [h, 1]
    // The mean of every text token (a mask takes no part): tokens on dimension 0, then averaged.
    ggml_tensor* mean = ggml_mean(c, ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3)));  // [1, C, 1]
    // The average is taken over the raw context, not the embedded tokens, which is why c_embedder
    // was built for in_channels.
    mean = ggml_reshape_2d(c, mean, x->ne[0], 1);
    ggml_tensor* cond = ggml_add(c, t, as<tavrin::flux::MLPEmbedder>(blocks["c_embedder"])->forward(ctx, mean));
    // The two dimensions of size 1 let the gates derived from this vector broadcast over the
    // tokens.
    cond = ggml_reshape_3d(c, cond, cond->ne[0], 1, 1);
    ggml_tensor* h = as<Linear>(blocks["input_embedder"])->forward(ctx, x);
    return as<IndividualTokenRefiner>(blocks["individual_token_refiner"])->forward(ctx, h, cond, mask);
}

ByT5Mapper::ByT5Mapper(int64_t in_dim, int64_t out_dim) {
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["fc1"] = std::make_shared<Linear>(in_dim, kByT5InnerWidth, true);
    blocks["fc2"] = std::make_shared<Linear>(kByT5InnerWidth, kByT5InnerWidth, true);
    blocks["fc3"] = std::make_shared<Linear>(kByT5InnerWidth, out_dim, true);
}

// Normalises, then applies three linear layers with a GELU between them and none after the last.
// The output has the width of the transformer, so it can be joined to the text tokens.
ggml_tensor* ByT5Mapper::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // The published mapper uses the exact (erf) GELU.
    x = as<Linear>(blocks["fc1"])->forward(ctx, as<LayerNorm>(blocks["layernorm"])->forward(ctx, x));
    x = as<Linear>(blocks["fc2"])->forward(ctx, ggml_gelu_erf(c, ggml_cont(c, x)));
    return as<Linear>(blocks["fc3"])->forward(ctx, ggml_gelu_erf(c, ggml_cont(c, x)));
}

// ---------------------------------------------------------------------------------------------
// Network

namespace {

// Double and single blocks share this record, and idx counts within its own kind, starting from 0
// for each.
tavrin::flux::StreamBlockOptions stream_options(const HunyuanVideoConfig& p, int32_t idx) {
    tavrin::flux::StreamBlockOptions o;
    o.hidden_size = p.hidden_size;
    o.num_heads = p.num_heads;
    o.mlp_ratio = p.mlp_ratio;
    o.idx = idx;
    o.depth = p.depth;
    o.depth_single_blocks = p.depth_single_blocks;
    o.qkv_bias = p.qkv_bias;
    return o;
}

}  // namespace

// Optional embedders are created only when the configuration asks for them. conditioning and
// text_tokens test the same fields before using them, so a changed condition here has to change
// there too, or a block that was not created would be looked up.
HunyuanVideoModel::HunyuanVideoModel(const HunyuanVideoConfig& p) : config(p) {
    const int64_t H = p.hidden_size;
    // Guards the division, as the constructor itself does not check the configuration.
    const int64_t head_dim = p.num_heads > 0 ? H / p.num_heads : 0;
    blocks["txt_in"] = std::make_shared<TokenRefiner>(p.context_in_dim, p.num_heads, head_dim, kRefinerDepth, 4, true);
    blocks["img_in.proj"] = std::make_shared<tavrin::wan::PatchEmbedding3d>(p.in_channels, H, p.patch_size);
    blocks["time_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(kTimestepEmbedWidth, H, true);
    if (p.vec_in_dim > 0) {
        blocks["vector_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(p.vec_in_dim, H, true);
    }
    if (p.vision_in_dim > 0) {
        blocks["vision_in"] = std::make_shared<tavrin::wan::MLPProj>(p.vision_in_dim, H, 0);
    }
    if (p.guidance_embed) {
        blocks["guidance_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(kTimestepEmbedWidth, H, true);
    }
    if (p.use_byt5) {
        blocks["byt5_in"] = std::make_shared<ByT5Mapper>(kByT5Width, H);
    }
    if (p.use_time_r) {
        blocks["time_r_in"] = std::make_shared<tavrin::flux::MLPEmbedder>(kTimestepEmbedWidth, H, true);
    }
    for (int32_t i = 0; i < p.depth; ++i) {
        blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<tavrin::flux::DoubleStreamBlock>(stream_options(p, i));
    }
    for (int32_t i = 0; i < p.depth_single_blocks; ++i) {
        blocks["single_blocks." + std::to_string(i)] =
            std::make_shared<tavrin::flux::SingleStreamBlock>(stream_options(p, i));
    }
    const int64_t patch = (int64_t)p.patch_size[0] * p.patch_size[1] * p.patch_size[2];
    // Receives the full patch volume besides the spatial extent, because a patch may also span
    // frames. The lower bound of 1 keeps an unset patch size from giving a zero width.
    blocks["final_layer"] = std::make_shared<tavrin::flux::LastLayer>(H, p.patch_size[2], p.out_channels, false, true,
                                                                      std::max<int64_t>(patch, 1));
}

// Creates the table of three learned rows that mark_condition adds to the text, ByT5 and vision
// tokens. The tensor follows the stored weight's type, with F16 as the fallback.
void HunyuanVideoModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    const std::string& prefix) {
    if (config.use_cond_type_embedding) {
        const std::string name = prefix + "cond_type_embedding.weight";
        params["cond_type_embedding.weight"] = ggml_new_tensor_2d(
            ctx, loadable_type(tensor_storage_map, name, stored_weight_type(tensor_storage_map, name, GGML_TYPE_F16)),
            config.hidden_size, 3);
    }
}

// Adds one learned row to each token of x to tell its source: kind 0 is the refined text, 1 the
// ByT5 tokens and 2 the vision tokens. The kind must stay within 0 to 2, the rows of the table.
ggml_tensor* HunyuanVideoModel::mark_condition(ggml_context* c, ggml_tensor* x, int kind) {
    if (!config.use_cond_type_embedding) {
        return x;
    }
    ggml_tensor* table = params["cond_type_embedding.weight"];
    // The view's offset is in bytes, hence nb[1], the stride of one row.
    ggml_tensor* row = ggml_view_1d(c, table, table->ne[0], (size_t)kind * table->nb[1]);
    // The table keeps its stored type, F16 for example, while the tokens may have another, so the
    // row is converted to match before the addition.
    if (row->type != x->type) {
        row = ggml_cast(c, row, x->type);
    }
    return ggml_add(c, x, row);
}

// Callers pass 0 for an input that is absent. With 256 context tokens, 100 ByT5 tokens and no
// vision input the result is 356, and the rotary table must have that many text rows in front.
int64_t HunyuanVideoModel::text_length(int64_t context_len, int64_t byt5_len, int64_t vision_len) const {
    return context_len + (config.use_byt5 ? byt5_len : 0) + (config.vision_in_dim > 0 ? vision_len : 0);
}

// Sums the available embeddings into the single vector that modulates the stream blocks and the
// last layer. An input takes part only when it is given and the network has an embedder for it.
ggml_tensor* HunyuanVideoModel::conditioning(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                             const HunyuanVideoInputs& in) {
    ggml_context* c = ctx->ctx;
    const int dim = kTimestepEmbedWidth;
    ggml_tensor* vec = as<tavrin::flux::MLPEmbedder>(blocks["time_in"])
                           ->forward(ctx, ggml_ext_timestep_embedding(c, timesteps, dim, 10000, 1.0f));
    if (in.timestep_r != nullptr && config.use_time_r) {
        // The second timestep is embedded with a factor of 1000 and the first with 1, so the two
        // inputs are expected on different scales.
        ggml_tensor* r = ggml_ext_timestep_embedding(c, in.timestep_r, dim, 10000, 1000.0f);
        vec = ggml_add(c, vec, as<tavrin::flux::MLPEmbedder>(blocks["time_r_in"])->forward(ctx, r));
        // Without vision support the two timestep embeddings are averaged instead of summed. This
        // happens before the pooled vector and the guidance are added, so those keep their full
        // weight.
        if (!config.use_vision) {
            vec = ggml_scale(c, vec, 0.5f);
        }
    }
    if (in.y != nullptr && config.vec_in_dim > 0) {
        vec = ggml_add(c, vec, as<tavrin::flux::MLPEmbedder>(blocks["vector_in"])->forward(ctx, in.y));
    }
    if (in.guidance != nullptr && config.guidance_embed) {
        ggml_tensor* g = ggml_ext_timestep_embedding(c, in.guidance, dim, 10000, 1.0f);
        vec = ggml_add(c, vec, as<tavrin::flux::MLPEmbedder>(blocks["guidance_in"])->forward(ctx, g));
    }
    return vec;
}

// Joins the text sources along the token dimension. With the type embedding the order is vision,
// ByT5, text; without it, vision, text, ByT5. The ids of these tokens are all zero, so the order
// does not change their rotary positions.
ggml_tensor* HunyuanVideoModel::text_tokens(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* timesteps,
                                            const HunyuanVideoInputs& in) {
    ggml_context* c = ctx->ctx;
    // No mask is passed, so padding tokens in the context would take part in the refiner's
    // attention as well as in its average.
    ggml_tensor* txt = as<TokenRefiner>(blocks["txt_in"])->forward(ctx, context, timesteps, nullptr);
    txt = mark_condition(c, txt, 0);
    if (in.byt5_hidden_states != nullptr && config.use_byt5) {
        ggml_tensor* b = mark_condition(c, as<ByT5Mapper>(blocks["byt5_in"])->forward(ctx, in.byt5_hidden_states), 1);
        txt = config.use_cond_type_embedding ? ggml_ext_concat(c, b, txt, 1, ctx->cpu_gemm)
                                             : ggml_ext_concat(c, txt, b, 1, ctx->cpu_gemm);
    }
    if (in.vision_states != nullptr && config.vision_in_dim > 0) {
        ggml_tensor* v =
            mark_condition(c, as<tavrin::wan::MLPProj>(blocks["vision_in"])->forward(ctx, in.vision_states), 2);
        txt = ggml_ext_concat(c, v, txt, 1, ctx->cpu_gemm);
    }
    return txt;
}

ggml_tensor* HunyuanVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe, const HunyuanVideoInputs& in) {
    ggml_context* c = ctx->ctx;
    const HunyuanVideoConfig& p = config;
    const int pt = p.patch_size[0], ph = p.patch_size[1], pw = p.patch_size[2];
    // The unpadded sizes are kept because the result is cropped back to them at the end.
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    // Concat channels zero-filled up to in_channels, then the sides padded to whole patches.
    x = ggml_ext_pad(c, x, (int)((pw - W % pw) % pw), (int)((ph - H % ph) % ph), (int)((pt - T % pt) % pt),
                     (int)(p.in_channels - x->ne[3]));
    // Counted after padding: a height of 45 with a patch of 2 is padded to 46 and gives 23 rows.
    const int64_t nT = x->ne[2] / pt, nH = x->ne[1] / ph, nW = x->ne[0] / pw;

    ggml_tensor* img = as<tavrin::wan::PatchEmbedding3d>(blocks["img_in.proj"])->forward(ctx, x);  // [hidden, L_img, 1]
    ggml_tensor* vec = conditioning(ctx, timesteps, in);                                           // [hidden, 1]
    ggml_tensor* txt = text_tokens(ctx, context, timesteps, in);                                   // [hidden, L_txt, 1]

    for (int32_t i = 0; i < p.depth; ++i) {
        std::vector<tavrin::flux::ModulationOut> img_mods, txt_mods;
        auto* block = as<tavrin::flux::DoubleStreamBlock>(blocks["double_blocks." + std::to_string(i)]);
        // Both streams are replaced on each pass, and their token counts stay as they were, as the
        // rotary table spans them together.
        std::tie(img, txt) = block->forward(ctx, img, txt, vec, pe, nullptr, img_mods, txt_mods);
    }
    if (p.depth_single_blocks > 0) {
        // The lengths are taken before joining, because they mark where the image tokens lie in
        // the joint sequence.
        const int64_t L_txt = txt->ne[1], L_img = img->ne[1];
        // Text goes first to match position_ids, which puts the text rows before the image rows.
        ggml_tensor* s = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
        const std::vector<tavrin::flux::ModulationOut> none;
        for (int32_t i = 0; i < p.depth_single_blocks; ++i) {
            s = as<tavrin::flux::SingleStreamBlock>(blocks["single_blocks." + std::to_string(i)])
                    ->forward(ctx, s, vec, pe, nullptr, none);
        }
        // Only image tokens go on to the last layer, so the text part is dropped here. Without
        // single blocks the image stream was never joined and needs no cut.
        img = ggml_ext_slice(c, s, 1, L_txt, L_txt + L_img);
    }
    ggml_tensor* out = as<tavrin::flux::LastLayer>(blocks["final_layer"])->forward(ctx, img, vec);  // [C * P, L_img, 1]
    out = dit_unpatchify_3d(c, out, nT, nH, nW, pt, ph, pw, true);  // [nW pw, nH ph, nT pt, C]
    // Padding was added at the far end of each side, so keeping the first T, H and W entries
    // removes it. Channels need no crop, as the last layer already gives out_channels.
    if (out->ne[2] != T) {
        out = ggml_ext_slice(c, out, 2, 0, T);
    }
    if (out->ne[1] != H) {
        out = ggml_ext_slice(c, out, 1, 0, H);
    }
    if (out->ne[0] != W) {
        out = ggml_ext_slice(c, out, 0, 0, W);
    }
    return out;
}

// Gives one row of three coordinates per token, text first. A text of 2 tokens and a 1 x 4 x 4
// latent with 1 x 2 x 2 patches make 2 + 4 rows.
tavrin::rope::Ids position_ids(int64_t T, int64_t H, int64_t W, const HunyuanVideoConfig& p, int64_t text_len) {
    tavrin::rope::Ids image;
    tavrin::rope::gen_video_position_ids(image, (int)T, (int)H, (int)W, p.patch_size[0], p.patch_size[1],
                                         p.patch_size[2], 1, 0, false);
    // Zero on the three axes gives text tokens one common position, so the rotary table does not
    // tell them apart.
    const tavrin::rope::Ids text((size_t)text_len, std::vector<float>(3, 0.0f));
    tavrin::rope::Ids ids;
    tavrin::rope::concat_ids(ids, text, image, 1);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

// Why a tensor that must hold one finite value does not, or empty.
std::string one_value(const tavrin::Tensor<float>& t, const char* what) {
    // The count is tested first, so that an empty tensor is not read. A NaN or infinity would
    // spread through the modulation vector to the whole output.
    if (t.numel() != 1 || !std::isfinite(t.values()[0])) {
        return std::string("one finite ") + what + " per call is required";
    }
    return "";
}

// Why optional tokens [width, L, 1] do not fit, or empty.
std::string tokens_problem(const tavrin::Tensor<float>& t, int64_t width, const char* what) {
    const auto e = ggml_extents(t);
    // The width must equal the embedder's input width, while the token count is free from 1 up. A
    // third extent above 1 would be a batch, which build_graph could not reshape into one item.
    if (t.dim() > 3 || e[0] != width || e[1] < 1 || e[2] != 1 || e[3] != 1) {
        return std::string("the ") + what + " " + shape_text(e) + " do not fit: width " + n(width) +
               ", at least one token, one item";
    }
    return "";
}

}  // namespace

// Keeps the configuration together with the probe's error, so that a constructor can pass both on
// after a single scan of the catalog.
HunyuanVideoRunner::Probed HunyuanVideoRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    p.config = probe_hunyuan_video_config(catalog, prefix, &p.error);
    return p;
}

// Reads the configuration from the weights; a problem found there travels on inside Probed instead
// of being thrown here.
HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : HunyuanVideoRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// Takes a configuration that the caller already has, so the probe is skipped and its error is
// empty.
HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, const HunyuanVideoConfig& params,
                                       std::shared_ptr<DeviceResidencyManager> manager)
    : HunyuanVideoRunner(backend, tensor_storage_map, prefix, Probed{params, ""}, std::move(manager)) {}

HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, const Probed& probed,
                                       std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    tavrin::network_weights::FitOptions fit;
    fit.same_elements_fit = true;  // the Conv3d patch kernel is stored 5-D and read 4-D
    // The configuration check is handed over as a function, to be applied as part of building.
    // check_inputs later asks not_built_problem first, so a network that was not built refuses its
    // calls with a reason.
    build_network(tensor_storage_map, prefix, check_hunyuan_video_config, fit);
    if (init_ok()) {
        LOG_INFO("HunyuanVideo blocks: %d double, %d single", config.depth, config.depth_single_blocks);
    }
}

tavrin::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_inputs_or_context(params);
    const HunyuanVideoExtra* extra = diffusion_extra<HunyuanVideoExtra>(params);
    // A call without a record is accepted and leaves the optional inputs unset. A record of
    // another type is refused, because its fields would otherwise be dropped without notice.
    if (error.empty() && extra == nullptr && !params.extra.empty()) {
        error = "the call carries another family's record";
    }
    if (refused(error)) {
        return {};
    }
    // The call holds pointers to the caller's tensors, not copies, so they must stay alive until
    // compute returns.
    HunyuanVideoCall call;
    call.x = params.x;
    call.timesteps = params.timesteps;
    call.context = params.context;
    call.c_concat = params.c_concat;
    call.y = params.y;
    if (extra != nullptr) {
        call.guidance = extra->guidance;
        call.byt5_hidden_states = extra->byt5_hidden_states;
        call.vision_states = extra->vision_states;
        call.timestep_r = extra->timestep_r;
    }
    return compute(n_threads, call);
}

namespace {

// Null and empty mean the same to the callers: the input was not given.
bool present(const tavrin::Tensor<float>* t) {
    return t != nullptr && !t->empty();
}

// The patch grid of the rotary table ((n + p/2) / p cells) must give as many cells as the patch
// embedding gives tokens (n padded to whole patches).
std::string grid_problem(const std::vector<int64_t>& xe, const HunyuanVideoConfig& p) {
    // The extents arrive as W, H, T and are turned round to match the (t, h, w) order of
    // patch_size.
    const int64_t sizes[3] = {xe[2], xe[1], xe[0]};
    for (int a = 0; a < 3; ++a) {
        const int64_t e = p.patch_size[a];
        // With an extent of 4, a size of 5 gives 1 cell against 2 tokens and is refused, while 6
        // gives 2 and 2 and passes. With an extent of 2 both formulas agree for odd sizes as well.
        if ((sizes[a] + e / 2) / e != (sizes[a] + e - 1) / e) {
            return "the latent " + shape_text(xe) + " is not made of whole (" + n(p.patch_size[0]) + ", " +
                   n(p.patch_size[1]) + ", " + n(p.patch_size[2]) + ") patches";
        }
    }
    return "";
}

}  // namespace

// Returns the first problem found or an empty string; once e is set, the later tests are skipped.
// Optional inputs for which the network has no embedder go unchecked, because build_graph leaves
// them out.
std::string HunyuanVideoRunner::check_inputs(const HunyuanVideoCall& call) const {
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (!present(call.x) || call.x->dim() < 3 || call.x->dim() > 5) {
        return "the latent must be [W, H, T, C] or [W, H, T, C, 1]";
    }
    if (call.x->dim() == 5 && call.x->shape()[4] != 1) {
        return "the latent holds a batch of " + n(call.x->shape()[4]) + "; the network takes one latent per call";
    }
    const auto xe = ggml_extents(*call.x);
    // The latent has as many channels as the output, not as many as the patch embedding takes. The
    // remainder comes from the concat latent and from zeros.
    if (xe[3] != config.out_channels) {
        return "the latent " + shape_text(xe) + " does not have the network's " + n(config.out_channels) + " channels";
    }
    std::string e = grid_problem(xe, config);
    if (e.empty() && present(call.c_concat)) {
        const auto ce = ggml_extents(*call.c_concat);
        // The concat latent must match in width, height and frames, but may fall short in
        // channels: with 16 latent and 33 input channels it may bring up to 17, and forward fills
        // the rest with zeros.
        if (call.c_concat->dim() > 5 || ce[0] != xe[0] || ce[1] != xe[1] || ce[2] != xe[2] ||
            xe[3] + ce[3] > config.in_channels) {
            e = "the concat latent " + shape_text(ce) + " does not fit the latent " + shape_text(xe) + " within " +
                n(config.in_channels) + " input channels";
        }
    }
    if (e.empty()) {
        e = present(call.timesteps) ? one_value(*call.timesteps, "timestep")
                                    : "one finite timestep per call is required";
    }
    if (e.empty()) {
        e = present(call.context) ? tokens_problem(*call.context, config.context_in_dim, "text features")
                                  : "a text context is required";
    }
    // Only the number of values matters here, since build_graph reshapes the vector to
    // [vec_in_dim, 1].
    if (e.empty() && present(call.y) && config.vec_in_dim > 0 && call.y->numel() != config.vec_in_dim) {
        e = "the pooled vector holds " + n(call.y->numel()) + " values, not " + n(config.vec_in_dim);
    }
    if (e.empty() && present(call.guidance) && config.guidance_embed) {
        e = one_value(*call.guidance, "guidance value");
    }
    if (e.empty() && present(call.timestep_r) && config.use_time_r) {
        e = one_value(*call.timestep_r, "second timestep");
    }
    if (e.empty() && present(call.byt5_hidden_states) && config.use_byt5) {
        e = tokens_problem(*call.byt5_hidden_states, kByT5Width, "ByT5 features");
    }
    if (e.empty() && present(call.vision_states) && config.use_vision) {
        e = tokens_problem(*call.vision_states, config.vision_in_dim, "vision tokens");
    }
    return e;
}

tavrin::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const HunyuanVideoCall& call) {
    // build_graph depends on these checks: it reshapes the latent, the timestep and the context
    // without testing them for null.
    return run_checked(n_threads, check_inputs(call), present(call.x) ? (size_t)call.x->dim() : 0,
                       [&]() { return build_graph(call); });
}

ggml_cgraph* HunyuanVideoRunner::build_graph(const HunyuanVideoCall& call) {
    ggml_cgraph* gf = new_graph_custom(65536);
    ggml_context* g = compute_ctx();
    // Yields null when the tensor is missing or the network has no use for it, so an unused input
    // does not enter the graph.
    auto input = [&](const tavrin::Tensor<float>* t, bool used) -> ggml_tensor* {
        return used && present(t) ? make_input_tensor(*t) : nullptr;
    };
    ggml_tensor* x = input(call.x, true);  // F32 [W, H, T, C] (a batch of 1 folded)
    x = ggml_reshape_4d(g, x, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    // Joined on the channel dimension after the latent, so the latent's own channels stay first
    // and forward's zero padding comes last.
    if (ggml_tensor* cc = input(call.c_concat, true)) {
        x = ggml_ext_concat(g, x, ggml_reshape_4d(g, cc, cc->ne[0], cc->ne[1], cc->ne[2], cc->ne[3]), 3,
                            cpu_gemm_usable());
    }
    ggml_tensor* t = ggml_reshape_1d(g, input(call.timesteps, true), 1);
    ggml_tensor* context = input(call.context, true);
    context = ggml_reshape_3d(g, context, context->ne[0], context->ne[1], 1);
    auto tokens = [&](ggml_tensor* tt) { return tt ? ggml_reshape_3d(g, tt, tt->ne[0], tt->ne[1], 1) : nullptr; };
    auto scalar = [&](ggml_tensor* tt) { return tt ? ggml_reshape_1d(g, tt, 1) : nullptr; };
    HunyuanVideoInputs in;
    // The flags passed here repeat those under which the model created its embedders, and the null
    // results tell conditioning and text_tokens what to skip.
    in.y = input(call.y, config.vec_in_dim > 0);
    in.y = in.y ? ggml_reshape_2d(g, in.y, config.vec_in_dim, 1) : nullptr;
    in.guidance = scalar(input(call.guidance, config.guidance_embed));
    in.timestep_r = scalar(input(call.timestep_r, config.use_time_r));
    in.byt5_hidden_states = tokens(input(call.byt5_hidden_states, config.use_byt5));
    in.vision_states = tokens(input(call.vision_states, config.use_vision));

    // Measured on the inputs actually made, with 0 for an absent one, so that the position rows
    // match the tokens that text_tokens joins.
    const int64_t text_len =
        network_->text_length(context->ne[1], in.byt5_hidden_states ? in.byt5_hidden_states->ne[1] : 0,
                              in.vision_states ? in.vision_states->ne[1] : 0);
    // Takes the unpadded latent size, which is why grid_problem has to make sure that the rounded
    // cell count equals the padded token count. The ids and the table are members, so they outlive
    // this function, which returns before the graph is run.
    ids_ = position_ids(x->ne[2], x->ne[1], x->ne[0], config, text_len);
    // The three axes share the same base frequency.
    const std::vector<float> thetas(config.axes_dim.size(), config.theta);
    rope_table_ = tavrin::rope::embed_nd(ids_, 1, thetas, config.axes_dim);
    ggml_tensor* pe = rotary_input(rope_table_, config.axes_dim_sum);  // F32 [2, 2, 64, L_txt + L_img]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x, t, context, pe, in);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::hunyuan

// Fills the family's record from the condition and the step. An empty string means success,
// otherwise it tells why the call cannot be made.
std::string fill_hunyuan_video_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    if (inputs.condition == nullptr) {
        return "Hunyuan Video passes are not batched";
    }
    // A run with a schedule that lacks the level the step goes to fails that step.
    if (inputs.sigmas != nullptr && inputs.step_target == nullptr) {
        return step_target_problem("the Hunyuan Video second-timestep", inputs);
    }
    const TavrinCondition& condition = *inputs.condition;
    // Replaces whatever record params.extra held before. The record stores pointers into the
    // condition and the inputs, so both must outlive the call that uses params.
    HunyuanVideoExtra& hunyuan = params.extra.emplace<HunyuanVideoExtra>();
    hunyuan.guidance = inputs.guidance;
    // The ByT5 glyph features are the condition's first extra context; the image-encoder tokens
    // its pooled member.
    hunyuan.byt5_hidden_states = condition.extra_c_crossattns.empty() || condition.extra_c_crossattns.front().empty()
                                     ? nullptr
                                     : &condition.extra_c_crossattns.front();
    // An empty tensor becomes null, so the input counts as not given.
    hunyuan.vision_states = condition.c_vector.empty() ? nullptr : &condition.c_vector;
    // May be null when no schedule was given; the network then runs without a second timestep.
    hunyuan.timestep_r = inputs.step_target;
    return {};
}
