/*
 * Reads the shape of a diffusion transformer from its stored weights, builds the network and runs
 * it on one latent and one caption. The probe turns weight shapes into a configuration record, and
 * the same check of that record serves the network's constructor and the runner. A compute
 * validates its inputs, then build_graph makes the position table and calls the network. There
 * image patches and caption tokens form one sequence that passes through the blocks under a shared
 * timestep modulation. Image tokens come first both in that sequence and in the position table;
 * the two orders must agree.
 */
#include "model/diffusion/ernie_image.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::ernie_image {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity of the compute graph. A ggml graph does not grow, so extra operations per block,
// multiplied by the layer count, have to stay below this number.
constexpr size_t kGraphNodes = 40960;
constexpr int32_t kMaxPatchSize = 64;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

// Findings that can be judged only after the whole catalog is read: the head width needs the
// hidden size and the final rows need the patch size, and those may stand under a later name.
struct DetectNotes {
    int64_t head_width = 0;
    std::string head_name;
    // -1 means no two-dimensional final_linear.weight was seen, which keeps a stored row count of
    // 0 distinct from a missing weight.
    int64_t final_rows = -1;
    int64_t layers = 0;  // highest "layers." index + 1 seen
    bool patch_kernel = false;
    bool text_proj = false;
    std::string problem;
};

// Matches names by their ending, so the caller must filter by prefix first. A weight with an
// unexpected number of dimensions is passed over and leaves the value already in the record.
void detect_one(ErnieImageConfig& c, DetectNotes& notes, const std::string& name, const TensorStorage& ts) {
    const int64_t* ne = ts.ne;
    if (tavrin::ends_with(name, "x_embedder.proj.weight")) {
        if (ts.n_dims == 4) {
            // The kernel is stored as [width, height, in, out]. Clamping keeps a huge stored width
            // from wrapping in int32_t; it then exceeds kMaxPatchSize and check_ernie_image_config
            // refuses it.
            c.patch_size = (int32_t)std::clamp<int64_t>(ne[0], 0, INT32_MAX);
            c.in_channels = ne[2];
            c.hidden_size = ne[3];
            notes.patch_kernel = true;
        }
    } else if (tavrin::ends_with(name, "text_proj.weight")) {
        if (ts.n_dims == 2) {
            c.text_in_dim = ne[0];
            notes.text_proj = true;
        }
    } else if (tavrin::ends_with(name, "layers.0.self_attention.norm_q.weight")) {
        notes.head_width = ne[0];
        notes.head_name = name;
    } else if (tavrin::ends_with(name, "layers.0.mlp.gate_proj.weight")) {
        if (ts.n_dims == 2) {
            c.ffn_hidden_size = ne[1];
        }
    } else if (tavrin::ends_with(name, "final_linear.weight")) {
        if (ts.n_dims == 2) {
            notes.final_rows = ne[1];
        }
    }
    // Runs for names matched above too, since "layers.0." weights also count as a block. The first
    // index error is kept, and the highest index decides the count: blocks 0, 1 and 5 give 6
    // layers.
    const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, "layers.");
    if (!at.error.empty()) {
        if (notes.problem.empty()) {
            notes.problem = at.error;
        }
    } else if (at.found) {
        notes.layers = std::max<int64_t>(notes.layers, (int64_t)at.index + 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

ErnieImageConfig probe_ernie_image_config(const TensorStorageMap& catalog, const std::string& prefix,
                                          std::string* error) {
    ErnieImageConfig c;
    DetectNotes notes;
    for (const auto& [name, ts] : catalog) {
        if (tavrin::starts_with(name, prefix)) {
            detect_one(c, notes, name, ts);
        }
    }
    if (notes.layers > 0) {
        c.num_layers = notes.layers;
    }
    // A network whose caption width is its own width stores no caption projection.
    if (notes.patch_kernel && !notes.text_proj) {
        // Requires the patch kernel because hidden_size was read from it; without it the width
        // would still be the record's default. The constructor compares the same two widths to
        // decide whether to create text_proj.
        c.text_in_dim = c.hidden_size;
    }
    if (notes.head_width > 0) {
        // The length of norm_q is the width of one head, so a hidden size of 4096 with a norm of
        // 128 gives 32 heads. A remainder is reported below, as integer division would hide it.
        c.num_heads = c.hidden_size / notes.head_width;
        if (notes.problem.empty() && (c.num_heads < 1 || c.hidden_size % notes.head_width != 0)) {
            notes.problem = "the weight " + notes.head_name + " gives heads of " + n(notes.head_width) +
                            ", which do not divide the width " + n(c.hidden_size);
        } else if (notes.problem.empty() && (notes.head_width < c.rot_dim || notes.head_width % 2 != 0)) {
            notes.problem = "the weight " + notes.head_name + " gives heads of " + n(notes.head_width) +
                            "; the rotary axes (32, 48, 48) need even heads of at least " + n(c.rot_dim);
        }
    }
    if (notes.final_rows >= 0) {
        // One output token holds out_channels values per patch pixel: 64 rows with patch 2 give 64
        // / 4 = 16 channels. A patch size of 0 counts as area 1 here to avoid dividing by zero;
        // the configuration check refuses it later.
        const int64_t area = c.patch_size > 0 ? (int64_t)c.patch_size * c.patch_size : 1;
        c.out_channels = notes.final_rows / area;
    }
    c.rot_dim = 0;
    for (int32_t a : c.axes_dim) {
        c.rot_dim += a;
    }
    LOG_VERBOSE(
        "ernie_image: num_layers = %lld, hidden_size = %lld, num_heads = %lld, ffn_hidden_size = %lld, in_channels = "
        "%lld, out_channels = %lld",
        (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.ffn_hidden_size,
        (long long)c.in_channels, (long long)c.out_channels);
    // The record is returned even when a problem was found, so a caller that passes null gets no
    // sign of it. On success the string is set to empty.
    if (error != nullptr) {
        *error = notes.problem;
    }
    return c;
}

// Returns the first reason the record cannot be built, or an empty string. The order matters: the
// head count is tested before head_dim() is used, and later tests may assume what earlier ones
// established.
std::string check_ernie_image_config(const ErnieImageConfig& c) {
    int64_t axes = 0;
    bool even_axes = c.axes_dim.size() == 3;
    for (int32_t a : c.axes_dim) {
        axes += a;
        even_axes = even_axes && a > 0 && a % 2 == 0;
    }
    if (!even_axes || axes != c.rot_dim) {
        return "the rotary axes must be three even widths adding up to " + n(c.rot_dim);
    }
    // The test for num_heads < 1 must stand before the modulo, which would otherwise divide by
    // zero.
    if (c.hidden_size < 1 || c.num_heads < 1 || c.hidden_size % c.num_heads != 0) {
        return "the width " + n(c.hidden_size) + " does not split into " + n(c.num_heads) + " heads";
    }
    const int64_t head = c.head_dim();
    if (head < c.rot_dim || head % 2 != 0) {
        return "heads of " + n(head) + " do not fit the rotary axes (32, 48, 48), which need even heads of at least " +
               n(c.rot_dim);
    }
    if (c.patch_size < 1 || c.patch_size > kMaxPatchSize || c.in_channels < 1 || c.out_channels < 1 ||
        c.text_in_dim < 1 || c.ffn_hidden_size < 1) {
        return "patch " + n(c.patch_size) + ", channels " + n(c.in_channels) + " / " + n(c.out_channels) +
               ", caption width " + n(c.text_in_dim) + " and feed-forward width " + n(c.ffn_hidden_size) +
               " must be positive (patch at most " + n(kMaxPatchSize) + ")";
    }
    // Zero blocks pass: the network then consists of the embeddings and the final layers.
    if (c.num_layers < 0 || c.num_layers >= tavrin::kMaxWeightBlockIndex) {
        return "the block count " + n(c.num_layers) + " is outside 0 .. " + n(tavrin::kMaxWeightBlockIndex - 1);
    }
    // isfinite is needed for NaN, which would slip through the comparison eps < 0.
    if (!std::isfinite(c.eps) || c.eps < 0.0f || c.theta < 1) {
        return "the norm epsilon and the rotary base must be a finite epsilon and a positive base";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t head_dim = x->ne[0], S = x->ne[2];
    // x is [head_dim, heads, S, N]. The first rot_dim channels are rotated by position and the
    // rest pass through unchanged, so heads may be wider than the rotary axes together.
    const int64_t rot_dim = pe->ne[0], half = rot_dim / 2;
    GGML_ASSERT(rot_dim <= head_dim);
    GGML_ASSERT(rot_dim % 2 == 0);
    // The table has one entry for heads and, per plane, one for the batch; the multiplications
    // broadcast it over both. Its length must equal the token count exactly.
    GGML_ASSERT(pe->ne[1] == 1 && pe->ne[2] == S && pe->ne[3] == 2);
    x = ggml_ext_cont(c, x);
    auto channels = [&](int64_t first, int64_t count) {
        return ggml_view_4d(c, x, count, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                            (size_t)first * x->nb[0]);
    };
    ggml_tensor* r = channels(0, rot_dim);
    // Channel i pairs with channel i + half, not with its neighbour. With rot_dim = 128, channel 0
    // becomes x0 * cos - x64 * sin and channel 64 becomes x64 * cos + x0 * sin, so the table must
    // use the same pairing.
    ggml_tensor* rotated = ggml_ext_concat(c, ggml_neg(c, channels(half, half)), channels(0, half), 0, ctx->cpu_gemm);
    ggml_tensor* cos_plane = ggml_view_4d(c, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    // The sine plane starts one step of the last axis into the table, right behind the cosines.
    ggml_tensor* sin_plane = ggml_view_4d(c, pe, rot_dim, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], pe->nb[3]);
    ggml_tensor* out = ggml_add(c, ggml_mul(c, r, cos_plane), ggml_mul(c, rotated, sin_plane));
    // Without this return the concatenation below would be given a tail of zero channels.
    if (rot_dim == head_dim) {
        return out;
    }
    return ggml_ext_concat(c, out, channels(rot_dim, head_dim - rot_dim), 0, ctx->cpu_gemm);
}

ErnieImageAttention::ErnieImageAttention(int64_t hidden_size, int64_t num_heads, int64_t head_dim, float eps)
    : num_heads(num_heads), head_dim(head_dim) {
    const int64_t inner = num_heads * head_dim;
    blocks["to_q"] = std::make_shared<Linear>(hidden_size, inner, false);
    blocks["to_k"] = std::make_shared<Linear>(hidden_size, inner, false);
    blocks["to_v"] = std::make_shared<Linear>(hidden_size, inner, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, hidden_size, false);
}

ggml_tensor* ErnieImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t S = x->ne[1], N = x->ne[2];
    // Splits the projection into heads while leaving them inside the token axis, which is the
    // layout both the per-head norms and apply_partial_rope expect.
    auto project = [&](const char* name) {
        return ggml_reshape_4d(c, as<Linear>(blocks[name])->forward(ctx, x), head_dim, num_heads, S, N);
    };
    ggml_tensor* q = as<RMSNorm>(blocks["norm_q"])->forward(ctx, project("to_q"));
    ggml_tensor* k = as<RMSNorm>(blocks["norm_k"])->forward(ctx, project("to_k"));
    // Values get neither norm nor rotation, since positions should affect the attention weights
    // and not the content. They also keep heads before tokens, while q and k are handed over with
    // tokens before heads.
    ggml_tensor* v = project("to_v");  // [head_dim, heads, S, N]
    auto heads_outer = [&](ggml_tensor* t) {
        t = ggml_cont(c, ggml_permute(c, apply_partial_rope(ctx, t, pe), 0, 2, 1, 3));  // [head_dim, S, heads, N]
        return ggml_reshape_3d(c, t, head_dim, S, num_heads * N);
    };
    q = heads_outer(q);
    k = heads_outer(k);
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    return as<Linear>(blocks["to_out.0"])->forward(ctx, o);  // [hidden, S, N]
}

ErnieImageFeedForward::ErnieImageFeedForward(int64_t hidden_size, int64_t ffn_hidden_size) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, ffn_hidden_size, false);
    blocks["up_proj"] = std::make_shared<Linear>(hidden_size, ffn_hidden_size, false);
    blocks["linear_fc2"] = std::make_shared<Linear>(ffn_hidden_size, hidden_size, false);
}

ggml_tensor* ErnieImageFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* gate = as<Linear>(blocks["gate_proj"])->forward(ctx, x);
    ggml_tensor* up = as<Linear>(blocks["up_proj"])->forward(ctx, x);
    // GELU acts on the gate branch alone and the product is taken per channel. gate_proj and
    // up_proj have equal shapes, so exchanging them would load without complaint and change the
    // result.
    ggml_tensor* h = ggml_mul(c, ggml_ext_gelu_f32(c, gate, ctx->cpu_gemm), up);
    return as<Linear>(blocks["linear_fc2"])->forward(ctx, h);
}

ErnieImageAdaLNContinuous::ErnieImageAdaLNContinuous(int64_t hidden_size, float eps) : eps(eps) {
    blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, eps, false, false);
    blocks["linear"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size, true);
}

ggml_tensor* ErnieImageAdaLNContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    // temb enters this projection as it is, unlike the shared modulation in
    // ErnieImageModel::forward, which applies SiLU first.
    ggml_tensor* e = as<Linear>(blocks["linear"])->forward(ctx, temb);  // [2 hidden, N]
    std::vector<ggml_tensor*> halves = ggml_ext_chunk(c, e, 2, 0, true);
    ggml_tensor* z = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    // The first half of the projection is the scale and the second the shift, while modulate takes
    // the shift first; hence the reversed indices.
    return modulate(c, z, per_item(c, halves[1]), per_item(c, halves[0]));
}

ErnieImageSharedAdaLNBlock::ErnieImageSharedAdaLNBlock(int64_t hidden_size, int64_t num_heads, int64_t ffn_hidden_size,
                                                       float eps) {
    blocks["adaLN_sa_ln"] = std::make_shared<RMSNorm>(hidden_size, eps);
    blocks["self_attention"] =
        std::make_shared<ErnieImageAttention>(hidden_size, num_heads, hidden_size / num_heads, eps);
    blocks["adaLN_mlp_ln"] = std::make_shared<RMSNorm>(hidden_size, eps);
    blocks["mlp"] = std::make_shared<ErnieImageFeedForward>(hidden_size, ffn_hidden_size);
}

// The block owns no modulation weights: shifts, scales and gates arrive in m, the same for each
// layer. Both halves normalise, modulate, run their branch and add it back.
ggml_tensor* ErnieImageSharedAdaLNBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 const SharedModulation& m, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y = modulate(c, as<RMSNorm>(blocks["adaLN_sa_ln"])->forward(ctx, x), m.shift_msa, m.scale_msa);
    ggml_tensor* a = as<ErnieImageAttention>(blocks["self_attention"])->forward(ctx, y, pe, mask);
    // The gate scales the branch, not the residual, so a gate of 0 leaves x as it was. The
    // feed-forward half then reads the updated x.
    x = ggml_add(c, x, ggml_mul(c, a, m.gate_msa));
    ggml_tensor* y2 = modulate(c, as<RMSNorm>(blocks["adaLN_mlp_ln"])->forward(ctx, x), m.shift_mlp, m.scale_mlp);
    return ggml_add(c, x, ggml_mul(c, as<ErnieImageFeedForward>(blocks["mlp"])->forward(ctx, y2), m.gate_mlp));
}

// ---------------------------------------------------------------------------------------------
// Network

ErnieImageModel::ErnieImageModel(const ErnieImageConfig& config_in) : config(config_in) {
    const ErnieImageConfig& c = config;
    // Has to come before the blocks are made, because their constructor divides hidden_size by
    // num_heads.
    if (!check_ernie_image_config(c).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = c.hidden_size;
    const int p = c.patch_size;
    // Kernel and stride are both p with no padding, so patches do not overlap and each gives one
    // token: a 128 x 128 latent with p = 2 becomes 64 x 64 tokens.
    blocks["x_embedder.proj"] =
        std::make_shared<Conv2d>(c.in_channels, dim, std::pair<int, int>{p, p}, std::pair<int, int>{p, p},
                                 std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, true);
    if (c.text_in_dim != dim) {
        blocks["text_proj"] = std::make_shared<Linear>(c.text_in_dim, dim, false);
    }
    blocks["time_embedding"] = std::make_shared<tavrin::qwen::TimestepEmbedding>(dim, dim, dim, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<ErnieImageSharedAdaLNBlock>(dim, c.num_heads, c.ffn_hidden_size, c.eps);
    }
    blocks["final_norm"] = std::make_shared<ErnieImageAdaLNContinuous>(dim, c.eps);
    // The probe divides these rows by p * p to recover out_channels, so the two formulas must
    // change together.
    blocks["final_linear"] = std::make_shared<Linear>(dim, c.out_channels * p * p, true);
}

ggml_tensor* ErnieImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int p = config.patch_size;
    const int64_t dim = config.hidden_size;
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[1] % config.patch_size == 0 && x->ne[0] % config.patch_size == 0);
    const int64_t h = x->ne[1] / p, w = x->ne[0] / p, N = x->ne[3];

    // Image tokens: the patch convolution, row by row, column fastest.
    ggml_tensor* img = as<Conv2d>(blocks["x_embedder.proj"])->forward(ctx, x);  // [w, h, dim, N]
    img = ggml_reshape_3d(c, img, w * h, dim, N);
    img = ggml_ext_transpose_cont(c, img, ctx->cpu_gemm);  // [dim, h * w, N]
    ggml_tensor* txt = context;
    // Looked up with find because operator[] would insert an empty entry for a network that stores
    // no caption projection.
    auto it = blocks.find("text_proj");
    if (it != blocks.end()) {
        txt = as<Linear>(it->second)->forward(ctx, context);  // [dim, T, N]
    }
    // Image before caption: gen_ernie_image_pe joins its ids in this order, and the slice near the
    // end keeps the first h * w tokens.
    ggml_tensor* hs = ggml_ext_concat(c, img, txt, 1, ctx->cpu_gemm);  // [dim, h * w + T, N]
    ggml_set_name(hs, "ernie_image.tokens");

    // Timestep features with the sines first.
    ggml_tensor* f = ggml_ext_timestep_embedding(c, timesteps, (int)dim, 10000, 1.0f);  // [dim, N] cos, sin
    const int64_t half = dim / 2;
    ggml_tensor* cos_half = ggml_view_2d(c, f, half, f->ne[1], f->nb[1], 0);
    ggml_tensor* sin_half = ggml_view_2d(c, f, dim - half, f->ne[1], f->nb[1], (size_t)half * f->nb[0]);
    // The helper returns cosines first, but the time embedding takes sines first. Heads are even
    // by the configuration check, so dim is even and both halves have the same width.
    f = ggml_concat(c, ggml_cont(c, sin_half), ggml_cont(c, cos_half), 0);
    ggml_tensor* temb = as<tavrin::qwen::TimestepEmbedding>(blocks["time_embedding"])->forward(ctx, f);  // [dim, N]
    ggml_set_name(temb, "ernie_image.temb");

    // One modulation for every block.
    ggml_tensor* mod = as<Linear>(blocks["adaLN_modulation.1"])->forward(ctx, ggml_silu(c, temb));  // [6 dim, N]
    // Six vectors of width dim, computed once outside the loop. Their order must follow the fields
    // of SharedModulation, which is filled by position below.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, mod, 6, 0, true);
    for (ggml_tensor*& t : chunks) {
        t = per_item(c, t);
    }
    const SharedModulation mods{chunks[0], chunks[1], chunks[2], chunks[3], chunks[4], chunks[5]};

    // The token tensor is marked here and again after each block, so 36 layers give 37 marks, with
    // the layer's name telling them apart.
    cut::mark_graph_cut(hs, "ernie_image.prelude", "hidden_states");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        // The null mask lets image and caption tokens attend to one another freely, so padding in
        // the caption would take part like real tokens.
        hs = as<ErnieImageSharedAdaLNBlock>(blocks[name])->forward(ctx, hs, pe, mods, nullptr);
        cut::mark_graph_cut(hs, "ernie_image." + name, "hidden_states");
    }

    ggml_tensor* y = as<ErnieImageAdaLNContinuous>(blocks["final_norm"])->forward(ctx, hs, temb);
    y = as<Linear>(blocks["final_linear"])->forward(ctx, y);  // [out * p * p, S, N]
    // Drops the caption tokens, which have no place in the latent grid. With h = w = 64 and 100
    // caption tokens, 4096 of 4196 remain.
    y = ggml_ext_slice(c, y, 1, 0, h * w, true);
    // The false flag means a token lists the channels of one patch position together, value c + C
    // * k. The other layout would have the same size but scramble pixels and channels.
    return dit_unpatchify(c, y, h, w, p, p, false);  // [W, H, out, N]
}

// h and w count patches, not latent pixels. The caption length enters the image ids as well as the
// text ids, so the table has to be rebuilt when either the size or the caption length changes.
RopeEmbedding gen_ernie_image_pe(int h, int w, int context_len, int batch, int theta,
                                 const std::vector<int>& axes_dim) {
    RopeEmbedding e;
    e.batch_size = batch;
    e.layout = 1;
    const int n_axes = (int)axes_dim.size();
    tavrin::rope::Ids img;
    tavrin::rope::gen_img_ids(img, h, w, 1, batch, n_axes, context_len, 0, 0, false, &e.positions);
    tavrin::rope::Ids txt;
    tavrin::rope::gen_txt_ids(txt, batch, context_len, n_axes, {0});
    // Adds the caption to the token count kept with the image positions. A negative length counts
    // as 0, since the cast to uint64_t would turn it into a huge number.
    e.positions.token_count += (uint64_t)std::max(context_len, 0);
    tavrin::rope::concat_ids(e.ids, img, txt, batch);
    // The same base theta is repeated for each axis; the axes differ in their widths.
    e.values = tavrin::rope::embed_nd(e.ids, batch, std::vector<float>((size_t)n_axes, (float)theta), axes_dim, 1,
                                      &e.frequencies);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Runner

ErnieImageRunner::Probed ErnieImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed d;
    // Keeps the probe's error beside the record, so the delegating constructor can hand both to
    // the base class in one argument.
    d.config = probe_ernie_image_config(catalog, prefix, &d.error);
    return d;
}

ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : ErnieImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// Takes the caller's record without reading shapes from the weights, hence the empty probe error.
// The record still goes through check_ernie_image_config in build_network.
ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const ErnieImageConfig& config_in,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : ErnieImageRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const Probed& probed,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_ernie_image_config);
}

std::string ErnieImageRunner::latent_size_problem(int64_t width, int64_t height) const {
    // A refused record may hold patch size 0, so the divisor is at least 1. With patch 2 a latent
    // of 65 x 64 is refused here, before the assertion in the network's forward could abort the
    // process.
    const int64_t p = std::max<int64_t>(config.patch_size, 1);
    if (width % p != 0 || height % p != 0) {
        return "the latent of " + n(width) + " x " + n(height) + " is not made of whole " + n(p) + " x " + n(p) +
               " patches";
    }
    return "";
}

tavrin::Tensor<float> ErnieImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Must precede the call below, which dereferences x and timesteps. A missing caption becomes
    // an empty tensor and is left to check_inputs.
    const std::string error = missing_diffusion_inputs(params);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context));
}

std::string ErnieImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                           const tavrin::Tensor<float>& context) const {
    // Comes first because the later tests read the configuration, which means little when no
    // network was built from it.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    std::vector<int64_t> xe;
    std::string problem = latent_problem(x, config.in_channels, &xe);
    if (problem.empty()) {
        // xe is read only after latent_problem reported nothing. The same pattern continues below,
        // so the caller gets the first problem found.
        problem = latent_size_problem(xe[0], xe[1]);
    }
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    return problem.empty() ? context_problem(context, config.text_in_dim) : problem;
}

tavrin::Tensor<float> ErnieImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                const tavrin::Tensor<float>& timesteps,
                                                const tavrin::Tensor<float>& context) {
    // The input check is evaluated before run_checked starts. The lambda holds the tensors by
    // reference, so it must not be kept beyond this call.
    return run_checked(n_threads, check_inputs(x, timesteps, context), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context); });
}

ggml_cgraph* ErnieImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                           const tavrin::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [text_in_dim, T, 1]
    // Fixes the caption batch at 1. ggml_reshape requires an equal element count, so several
    // captions would stop here.
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);

    const int p = config.patch_size;
    const int h = (int)(x_t->ne[1] / p), w = (int)(x_t->ne[0] / p), T = (int)context_t->ne[1];
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    RopeEmbedding pe_record = gen_ernie_image_pe(h, w, T, 1, config.theta, axes);
    ids_ = pe_record.ids;
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, pe_record);
    // The vector holds rot_dim cosines and as many sines per token: 4196 tokens with rot_dim 128
    // make 4196 * 128 * 2 = 1074176 floats. S must come out as h * w + T, or the assertion in
    // apply_partial_rope fails.
    const int64_t S = (int64_t)(pe_vec_.size() / (size_t)config.rot_dim / 2);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, config.rot_dim, 1, S, 2);
    // The data pointer belongs to the member pe_vec_, not to a local, so it stays valid after this
    // method returns and until the next graph is built.
    set_backend_tensor_data(pe, pe_vec_.data());  // F32 [rot_dim, 1, S, 2]: cosines, then sines

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::ernie_image
