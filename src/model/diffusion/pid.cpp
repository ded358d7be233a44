/*
 * Reads a network's sizes from stored weights, checks that they can be built, and assembles and
 * runs a two-level image transformer. The runner probes or takes a configuration, builds the
 * network through NetworkRunner, and for each call checks the inputs, fills the host position
 * tables and records the graph. In that graph, image patches and text tokens pass together through
 * the patch blocks, where features projected from a low-quality latent are gated in at intervals.
 * The resulting patch tokens then condition the pixel blocks, which refine one token per pixel.
 * Padding, token order and table sizes are worked out both in build_graph and in
 * PixelDiT::forward, and the two must agree. The host tables belong to the runner because the
 * graph reads them when it runs.
 */
#include "model/diffusion/pid.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "core/tensor/timestep_embedding.h"
#include "model/common/block.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::pid {

namespace {

// Capacity requested for the graph in build_graph. A ggml graph has a fixed capacity, so blocks
// that add many more nodes need this raised too.
constexpr size_t kGraphNodes = 196608;
// Scale argument of the attention call in RotaryAttention; MMDiTJointAttention passes 1.0 in the
// same place.
constexpr float kPixelKVScale = 1.0f / 128;
// Epsilon of the RMS norms; the group norms in PiDResBlock use 1e-5 instead.
constexpr float kEps = 1e-6f;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;

// q, k and v of a fused projection [3 dim, T, B] as [d, heads, T, B] views.
ggml_tensor* qkv_part(ggml_context* c, ggml_tensor* qkv, int i, int64_t d, int64_t heads) {
    // Part i starts i * dim elements into each row: with d = 64 and 24 heads, dim is 1536, so q
    // starts at 0, k at 1536 and v at 3072.
    const int64_t dim = d * heads;
    // The view copies nothing and keeps the row stride of the whole projection, so it is not
    // contiguous; a part used without a norm goes through ggml_cont first.
    return ggml_view_4d(c, qkv, d, heads, qkv->ne[1], qkv->ne[2], (size_t)d * qkv->nb[0], qkv->nb[1], qkv->nb[2],
                        (size_t)i * dim * qkv->nb[0]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

PiDConfig probe_pid_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    // Fields that no weight below decides keep the defaults of PiDConfig.
    PiDConfig c;
    std::string problem;
    // Keeps the first problem and drops later ones, so the reported reason is the earliest one
    // met.
    auto note = [&](const std::string& what) {
        if (problem.empty()) {
            problem = what;
        }
    };
    // The dot keeps a prefix from matching a longer name that merely begins with it; an empty
    // prefix matches the whole catalog.
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    const std::string lq = scope + "lq_proj.";
    // The presence of this one weight separates the two versions handled here, and the branch on
    // has_pit_head below depends on it.
    c.has_pit_head = catalog.find(lq + "pit_head.weight") != catalog.end();
    // The counts stay 0 when nothing is stored, which later means "keep the default"; latent_in
    // falls back to 16 when the first projector convolution is absent.
    int64_t patch_depth = 0, pixel_depth = 0, gates = 0, latent_in = 16;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        // The depth is the highest block index plus one, not the number of blocks seen: indices 0,
        // 1 and 13 give 14, whatever order the catalog lists them in.
        for (auto [list, depth] :
             {std::pair{"patch_blocks.", &patch_depth}, std::pair{"pixel_blocks.", &pixel_depth}}) {
            const tavrin::WeightBlockIndex b = tavrin::read_weight_block_index(name, list);
            if (!b.error.empty()) {
                note(b.error);
            } else if (b.found) {
                *depth = std::max<int64_t>(*depth, b.index + 1);
            }
        }
        if (name == lq + "latent_proj.0.weight" && ts.n_dims == 4) {
            // ggml lists a convolution weight as [kernel w, kernel h, in, out], so extent 2 is the
            // channels read and extent 3 the channels written.
            latent_in = ts.ne[2];
            c.lq_hidden_dim = ts.ne[3];
        }
        if (tavrin::starts_with(name, lq + "gate_modules.")) {
            const tavrin::WeightBlockIndex g = tavrin::read_weight_block_index(name, "gate_modules.");
            if (!g.error.empty()) {
                note(g.error);
            } else {
                // Gates are counted like blocks, by highest index plus one, since each gate module
                // stores several weights under the same index.
                gates = std::max<int64_t>(gates, g.index + 1);
            }
        }
        if (tavrin::contains(name, "patch_blocks.0.mlp_x.w1.weight") && ts.n_dims == 2) {
            // A linear weight is [in, out] in ggml, so extent 1 of w1 is the hidden width. Block 0
            // speaks for the others, as the network builds them all with one width.
            c.patch_mlp_hidden_dim = ts.ne[1];
        }
    }
    // The depths of the stored blocks; the defaults only when the file holds none.
    if (patch_depth > 0) {
        c.patch_depth = patch_depth;
    }
    if (pixel_depth > 0) {
        c.pixel_depth = pixel_depth;
    }
    if (gates > 0) {
        // The interval is the depth divided by the gates, rounded up: 14 blocks with 7 gates give
        // (14 + 6) / 7 = 2. It uses c.patch_depth, so the stored depth must be taken over first.
        c.lq_interval = (c.patch_depth + gates - 1) / gates;
        // Some gate counts fit no whole interval: 14 blocks with 6 gates give an interval of 3,
        // which has only blocks 0, 3, 6, 9 and 12 to hold gates. This is logged but not noted as a
        // problem.
        if (c.lq_gate_count() != gates) {
            LOG_WARN("pid: %lld gate modules do not fit %lld patch blocks: the interval %lld gives %lld gates",
                     (long long)gates, (long long)c.patch_depth, (long long)c.lq_interval,
                     (long long)c.lq_gate_count());
        }
    }
    if (!c.has_pit_head) {
        // Without unpatchifying, the projector reads the latent's own channels, so the weight
        // gives them directly. The down factor follows from them: 16 channels give 8, 128 give 16.
        c.lq_latent_channels = latent_in;
        c.lq_latent_down_factor = latent_in < 64 ? 8 : 16;
    } else {
        if (latent_in == 16) {
            c.lq_latent_channels = 16;
            c.lq_latent_down_factor = 8;
        } else if (latent_in == 32) {
            // The weight sees the channels left after unpatchifying by 2: a latent of 128 channels
            // becomes 128 / (2 * 2) = 32 at twice the width and height.
            c.lq_latent_channels = 128;
            c.lq_latent_down_factor = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else {
            // Probing goes on after this, but the noted reason reaches init_error_, and
            // NetworkRunner then skips both the check and the build.
            note("the weight " + lq + "latent_proj.0.weight reads " + n(latent_in) +
                 " channels; a version 1.5 projector reads 16 or 32");
        }
        auto gate = catalog.find(lq + "gate_modules.0.content_proj.weight");
        // An output width of 1 means one gate value per token; otherwise there is one per channel.
        c.lq_scalar_gate = gate != catalog.end() && gate->second.n_dims == 2 && gate->second.ne[1] == 1;
        // Padding has no weights of its own and leaves the convolution shapes unchanged, so it
        // can't be probed and follows from the version.
        c.lq_replicate_padding = true;
        c.rope_base_h = c.rope_base_w = 128;
    }
    LOG_VERBOSE(
        "pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, lq_latent_channels "
        "= %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, lq_latent_unpatchify_factor = %lld, "
        "lq_interval = %lld",
        c.has_pit_head ? "1.5" : "1", (long long)c.patch_depth, (long long)c.pixel_depth,
        (long long)c.patch_mlp_hidden_dim, (long long)c.lq_latent_channels, (long long)c.lq_hidden_dim,
        (long long)c.lq_latent_down_factor, (long long)c.lq_latent_unpatchify_factor, (long long)c.lq_interval);
    // Written on success too, so a caller's string is cleared when nothing was wrong.
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Returns the first reason the configuration can't be built, or an empty string. The constructors
// and table functions below divide by and split these sizes, so this has to pass before any of
// them runs.
std::string check_pid_config(const PiDConfig& c) {
    // The order of the tests matters: heads > 0 comes before the two divisions by it.
    auto heads_ok = [](int64_t dim, int64_t heads, int64_t multiple) {
        return dim > 0 && heads > 0 && dim % heads == 0 && (dim / heads) % multiple == 0;
    };
    // rope_2d splits a head width into quarters, hence the multiple of 4: 1536 over 24 heads gives
    // 64, which passes, while 1536 over 256 heads gives 6, which is refused.
    if (!heads_ok(c.hidden_size, c.num_heads, 4) || !heads_ok(c.pixel_attn_dim, c.pixel_num_heads, 4)) {
        return "the widths " + n(c.hidden_size) + " / " + n(c.num_heads) + " heads and " + n(c.pixel_attn_dim) + " / " +
               n(c.pixel_num_heads) + " heads need head widths that are multiples of 4";
    }
    const int64_t u = c.lq_latent_unpatchify_factor;
    // u < 1 is tested before the remainder by u * u, so a zero factor is refused rather than
    // divided by. The pixel width must divide by 4 for sincos_pos_embed_2d, and the projector
    // width for the four groups of PiDResBlock. Zero pixel blocks and zero residual blocks are
    // allowed.
    if (c.in_channels < 1 || c.patch_size < 1 || c.pixel_hidden_size < 4 || c.pixel_hidden_size % 4 != 0 ||
        c.patch_depth < 1 || c.pixel_depth < 0 || c.context_dim < 1 || c.max_text_tokens < 1 || c.lq_interval < 1 ||
        c.lq_hidden_dim < 4 || c.lq_hidden_dim % 4 != 0 || u < 1 || c.lq_latent_channels < 1 ||
        c.lq_latent_channels % (u * u) != 0 || c.patch_mlp_hidden_dim < 1 || c.lq_num_res_blocks < 0) {
        return "the sizes (patch " + n(c.patch_size) + ", pixel width " + n(c.pixel_hidden_size) + ", depths " +
               n(c.patch_depth) + " / " + n(c.pixel_depth) + ", projector " + n(c.lq_latent_channels) + " -> " +
               n(c.lq_hidden_dim) + ") describe no network";
    }
    // u is at least 1 here because the test above has returned otherwise. The inner division is a
    // whole-number one: a down factor of 16 with u = 2 gives 8, and with a scale factor of 4 and
    // patches of 16 the ratio is 32 / 16 = 2.
    const float ratio = (float)(c.lq_scale_factor * (c.lq_latent_down_factor / u)) / (float)c.patch_size;
    if (ratio < 1.0f) {
        return "the latent-to-patch ratio " + std::to_string(ratio) + " is below 1";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Host tables

std::vector<float> rope_1d(int64_t count, int64_t dim, float theta) {
    // Each pair of channels shares one rotation, so an odd width has no table.
    GGML_ASSERT(dim % 2 == 0);
    std::vector<float> positions;
    for (int64_t p = 0; p < count; ++p) {
        // Positions are the token indices 0 to count - 1; a count of 0 gives an empty table.
        positions.push_back((float)p);
    }
    std::vector<float> out;
    // Joins the rows, one per position, into the flat layout that build_graph uploads as [2, 2,
    // dim / 2, count].
    for (const std::vector<float>& row : tavrin::rope::axis_rope(positions, (int)dim, theta)) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Builds one rotary row per grid cell, with x varying fastest, in the order dit_patchify lists the
// patches. Half of the rotations turn with x and half with y. The frequencies, ids and periods are
// returned beside the values so that apply_circular_regions can work from them.
RopeEmbedding rope_2d(int64_t rows, int64_t cols, int64_t dim, int64_t base_rows, int64_t base_cols, float theta,
                      float span) {
    GGML_ASSERT(dim % 4 == 0);
    const int64_t h = dim / 2, q = dim / 4;
    float s_y = 1.0f, s_x = 1.0f;
    // The width test keeps h - 2 above zero: dim = 4 gives h = 2 and a division by zero below. A
    // base below 1 turns the scaling off.
    if (dim >= 6 && base_rows >= 1 && base_cols >= 1) {
        // For dim = 64, h is 32 and the power 32 / 30, so a grid of 128 rows over a base of 64
        // scales theta by about 2.09 on the y axis. A grid of the base size leaves it at 1.
        const float power = (float)h / (float)(h - 2);
        s_y = std::pow((float)rows / (float)base_rows, power);
        s_x = std::pow((float)cols / (float)base_cols, power);
    }
    std::vector<float> fx((size_t)q), fy((size_t)q);
    for (int64_t k = 0; k < q; ++k) {
        // The exponents step evenly from 0 to (h - 2) / h: with h = 32 and q = 16 they are 0,
        // 1/16, up to 15/16. With a single frequency, q - 1 would be zero, so the exponent is set
        // to 0.
        const float e = q > 1 ? (float)k * ((float)(h - 2) / (float)h) / (float)(q - 1) : 0.0f;
        fx[(size_t)k] = 1.0f / std::pow(theta * s_x, e);
        fy[(size_t)k] = 1.0f / std::pow(theta * s_y, e);
    }
    // Positions are spread over 0 to span whatever the grid size: 5 rows with a span of 16 lie at
    // 0, 4, 8, 12 and 16. A single row or column sits at 0.
    auto step = [&](int64_t len) { return len > 1 ? span / (float)(len - 1) : 0.0f; };
    RopeEmbedding e;
    std::vector<float> ys, xs;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            ys.push_back(step(rows) * (float)r);
            xs.push_back(step(cols) * (float)c);
            // The id puts y on axis 1 and x on axis 2; the frequencies and the region below refer
            // to the axes by these numbers.
            e.ids.push_back({0.0f, ys.back(), xs.back()});
        }
    }
    const std::vector<std::vector<float>> tx = tavrin::rope::rope(xs, fx), ty = tavrin::rope::rope(ys, fy);
    // Each cell has h rotations of four floats, so dim = 64 takes 128 floats per cell.
    e.values.reserve((size_t)(rows * cols * h * 4));
    for (size_t i = 0; i < xs.size(); ++i) {
        for (int64_t k = 0; k < q; ++k) {
            // The x and y rotations alternate for each frequency, four floats at a time, so
            // channel pairs 0 and 1 carry x and y of the lowest k.
            e.values.insert(e.values.end(), tx[i].begin() + k * 4, tx[i].begin() + k * 4 + 4);
            e.values.insert(e.values.end(), ty[i].begin() + k * 4, ty[i].begin() + k * 4 + 4);
        }
    }
    // Listed in the same x, y order as the matrices above; changing one order without the other
    // would pair a rotation with the wrong axis.
    for (int64_t k = 0; k < q; ++k) {
        e.frequencies.push_back({2, fx[(size_t)k]});
        e.frequencies.push_back({1, fy[(size_t)k]});
    }
    // The period is one step past the last position: 5 rows with a span of 16 step by 4 and repeat
    // after 20. A single row gets 1, since its step of 0 would give a period of 0.
    auto period = [&](int64_t len) { return (float)len * (len > 1 ? span / (float)(len - 1) : 1.0f); };
    e.positions.regions.push_back({0, (uint64_t)(rows * cols), period(rows), period(cols), 1, 2});
    e.positions.token_count = (uint64_t)(rows * cols);
    e.batch_size = 1;
    e.layout = 0;
    return e;
}

std::vector<float> sincos_pos_embed_2d(int64_t rows, int64_t cols, int64_t dim) {
    // Each axis takes half the width and splits that again into sine and cosine, so the width must
    // divide by 4.
    GGML_ASSERT(dim % 4 == 0);
    std::vector<float> out;
    out.reserve((size_t)(rows * cols * dim));
    for (int64_t y = 0; y < rows; ++y) {
        // The y half is the same along a row, so it is computed once per row.
        const std::vector<float> ey = timestep_embedding({(float)y}, (int)(dim / 2), 10000, false, 1.0f);
        for (int64_t x = 0; x < cols; ++x) {
            const std::vector<float> ex = timestep_embedding({(float)x}, (int)(dim / 2), 10000, false, 1.0f);
            // The x half comes first, and x varies fastest, which is the order of the W * H tokens
            // that PixelTokenEmbedder adds the table to.
            out.insert(out.end(), ex.begin(), ex.end());
            out.insert(out.end(), ey.begin(), ey.end());
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Small blocks

PixelTokenEmbedder::PixelTokenEmbedder(int64_t in_channels, int64_t dim) : in_channels(in_channels), dim(dim) {
    // The projection works on the channels of one pixel, so each pixel becomes a token of its own.
    blocks["proj"] = std::make_shared<Linear>(in_channels, dim, true);
}

// Embeds each pixel, adds its position, then regroups the tokens by patch. W and H must be
// multiples of p, which PixelDiT::forward ensures by padding first. The result is [dim, p^2,
// patches * B].
ggml_tensor* PixelTokenEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, ggml_tensor* pos) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], B = x->ne[3];
    ggml_tensor* t = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));  // [C, W, H, B]
    t = ggml_reshape_3d(c, t, in_channels, W * H, B);
    t = ggml_add(c, as<Linear>(blocks["proj"])->forward(ctx, t), pos);                   // [dim, W H, B]
    // Brings the tokens back to image layout with dim as the channel axis, since dit_patchify cuts
    // images rather than token lists.
    t = ggml_cont(c, ggml_permute(c, ggml_reshape_4d(c, t, dim, W, H, B), 2, 0, 1, 3));  // [W, H, dim, B]
    // The false flag keeps the channels of one pixel next to each other, which the reshape below
    // relies on to split a patch back into p * p pixel tokens.
    t = dit_patchify(c, t, (int)p, (int)p, false);  // [p^2 dim, patches, B], pixel-major
    return ggml_reshape_3d(c, t, dim, p * p, t->ne[1] * B);
}

// The norm is as wide as the output because forward applies it after the projection.
PatchTokenEmbedder::PatchTokenEmbedder(int64_t in, int64_t out, bool use_norm, bool bias) : use_norm(use_norm) {
    blocks["proj"] = std::make_shared<Linear>(in, out, bias);
    if (use_norm) {
        blocks["norm"] = std::make_shared<RMSNorm>(out, kEps);
    }
}

ggml_tensor* PatchTokenEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["proj"])->forward(ctx, x);
    return use_norm ? as<RMSNorm>(blocks["norm"])->forward(ctx, x) : x;
}

// The keys are part of the weight names. Index 1 is skipped because the SiLU between the two
// layers has no weights.
PixelDiTTimestepEmbedder::PixelDiTTimestepEmbedder(int64_t hidden, int frequency_dim) : frequency_dim(frequency_dim) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_dim, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

ggml_tensor* PixelDiTTimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // The period here is 10, where sincos_pos_embed_2d passes 10000, and the timestep is taken
    // with a factor of 1.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, frequency_dim, 10, 1.0f);
    e = ggml_silu(ctx->ctx, as<Linear>(blocks["mlp.0"])->forward(ctx, e));
    return as<Linear>(blocks["mlp.2"])->forward(ctx, e);
}

FeedForward::FeedForward(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* g = as<Linear>(blocks["w1"])->forward(ctx, x);
    ggml_tensor* u = as<Linear>(blocks["w3"])->forward(ctx, x);
    // ggml applies SiLU to the first operand only, so the result is w2(silu(w1 x) * w3 x);
    // swapping g and u would change it.
    return as<Linear>(blocks["w2"])->forward(ctx, ggml_swiglu_split(ctx->ctx, g, u));
}

FinalLayer::FinalLayer(int64_t dim, int64_t out) {
    blocks["norm"] = std::make_shared<RMSNorm>(dim, kEps);
    blocks["linear"] = std::make_shared<Linear>(dim, out, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<Linear>(blocks["linear"])->forward(ctx, as<RMSNorm>(blocks["norm"])->forward(ctx, x));
}

// ---------------------------------------------------------------------------------------------
// Transformer blocks

MMDiTJointAttention::MMDiTJointAttention(int64_t dim, int64_t heads) : dim(dim), heads(heads) {
    // The query and key norms cover one head's width, so each head is normalised on its own.
    const int64_t d = dim / heads;
    // Image (x) and text (y) have their own projections and norms; the attention itself is what
    // they share.
    blocks["qkv_x"] = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["qkv_y"] = std::make_shared<Linear>(dim, 3 * dim, false);
    for (const char* norm : {"q_norm_x", "k_norm_x", "q_norm_y", "k_norm_y"}) {
        blocks[norm] = std::make_shared<RMSNorm>(d, kEps);
    }
    blocks["proj_x"] = std::make_shared<Linear>(dim, dim, true);
    blocks["proj_y"] = std::make_shared<Linear>(dim, dim, true);
}

// Attends over text and image tokens as one sequence and returns the image result first, then the
// text result. pe_x must have a row per image token and pe_y one per text token.
std::pair<ggml_tensor*, ggml_tensor*> MMDiTJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                   ggml_tensor* y, ggml_tensor* pe_x,
                                                                   ggml_tensor* pe_y) {
    ggml_context* c = ctx->ctx;
    const int64_t d = dim / heads, N = x->ne[1], L = y->ne[1];
    ggml_tensor* qkv_x = as<Linear>(blocks["qkv_x"])->forward(ctx, x);
    ggml_tensor* qkv_y = as<Linear>(blocks["qkv_y"])->forward(ctx, y);
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    // Text goes before image on the token axis. Keys, values, rotary rows and the final slices all
    // depend on this same order.
    ggml_tensor* q = ggml_ext_concat(c, norm("q_norm_y", qkv_part(c, qkv_y, 0, d, heads)),
                                     norm("q_norm_x", qkv_part(c, qkv_x, 0, d, heads)), 2, ctx->cpu_gemm);
    ggml_tensor* k = ggml_ext_concat(c, norm("k_norm_y", qkv_part(c, qkv_y, 1, d, heads)),
                                     norm("k_norm_x", qkv_part(c, qkv_x, 1, d, heads)), 2, ctx->cpu_gemm);
    // Values get no norm, so ggml_cont makes the strided views contiguous.
    ggml_tensor* v = ggml_ext_concat(c, ggml_cont(c, qkv_part(c, qkv_y, 2, d, heads)),
                                     ggml_cont(c, qkv_part(c, qkv_x, 2, d, heads)), 2, ctx->cpu_gemm);
    // The tables are [2, 2, d / 2, tokens], so they join on axis 3, text first like the queries
    // and keys.
    ggml_tensor* pe = ggml_ext_concat(c, pe_y, pe_x, 3, ctx->cpu_gemm);
    q = tavrin::rope::apply_rope(ctx, q, pe, true);
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    ggml_set_name(a, "pid.joint_attention");
    // Undoes the joining: with 300 text and 4096 image tokens, the text is 0 to 300 and the image
    // 300 to 4396.
    ggml_tensor* a_y = ggml_ext_slice(c, a, 1, 0, L);
    ggml_tensor* a_x = ggml_ext_slice(c, a, 1, L, L + N);
    return {as<Linear>(blocks["proj_x"])->forward(ctx, a_x), as<Linear>(blocks["proj_y"])->forward(ctx, a_y)};
}

MMDiTBlockT2I::MMDiTBlockT2I(int64_t hidden, int64_t heads, int64_t mlp_hidden) : hidden(hidden) {
    for (const char* norm : {"norm_x1", "norm_y1"}) {
        blocks[norm] = std::make_shared<RMSNorm>(hidden, kEps);
    }
    blocks["attn"] = std::make_shared<MMDiTJointAttention>(hidden, heads);
    for (const char* norm : {"norm_x2", "norm_y2"}) {
        blocks[norm] = std::make_shared<RMSNorm>(hidden, kEps);
    }
    blocks["mlp_x"] = std::make_shared<FeedForward>(hidden, mlp_hidden);
    blocks["mlp_y"] = std::make_shared<FeedForward>(hidden, mlp_hidden);
    // Six vectors of the hidden width for each stream: three around the attention and three around
    // the feed-forward.
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(hidden, 6 * hidden, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(hidden, 6 * hidden, true);
}

// One block over both streams: joint attention, then a feed-forward for each stream. t_cond
// arrives with SiLU already applied by PixelDiT::forward, so only the linear layer runs here.
std::pair<ggml_tensor*, ggml_tensor*> MMDiTBlockT2I::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                             ggml_tensor* t_cond, ggml_tensor* pe_x,
                                                             ggml_tensor* pe_y) {
    ggml_context* c = ctx->ctx;
    auto chunks = [&](const char* name) {
        return ggml_ext_chunk(c, as<Linear>(blocks[name])->forward(ctx, t_cond), 6, 0);  // each [hidden, 1]
    };
    // Of the six chunks, 0 and 1 modulate the attention input and 2 scales its output; 3, 4 and 5
    // do the same for the feed-forward.
    const std::vector<ggml_tensor*> mi = chunks("adaLN_modulation_img.0"), mt = chunks("adaLN_modulation_txt.0");
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto [a_x, a_y] = as<MMDiTJointAttention>(blocks["attn"])
                          ->forward(ctx, modulate(c, norm("norm_x1", x), mi[0], mi[1]),
                                    modulate(c, norm("norm_y1", y), mt[0], mt[1]), pe_x, pe_y);
    x = ggml_add(c, x, ggml_mul(c, a_x, mi[2]));
    y = ggml_add(c, y, ggml_mul(c, a_y, mt[2]));
    // The second norm reads x after the attention was added, so the feed-forward must come after
    // the two additions above.
    ggml_tensor* f_x = as<FeedForward>(blocks["mlp_x"])->forward(ctx, modulate(c, norm("norm_x2", x), mi[3], mi[4]));
    ggml_tensor* f_y = as<FeedForward>(blocks["mlp_y"])->forward(ctx, modulate(c, norm("norm_y2", y), mt[3], mt[4]));
    return {ggml_add(c, x, ggml_mul(c, f_x, mi[5])), ggml_add(c, y, ggml_mul(c, f_y, mt[5]))};
}

RotaryAttention::RotaryAttention(int64_t dim, int64_t heads) : dim(dim), heads(heads) {
    const int64_t d = dim / heads;
    // The same attention as in MMDiTJointAttention, but with one stream, so a single projection
    // and one pair of norms.
    blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["q_norm"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, true);
}

// x is [dim, tokens, B] and pe must have one row per token. Tokens attend within their own batch
// item only.
ggml_tensor* RotaryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t d = dim / heads;
    ggml_tensor* qkv = as<Linear>(blocks["qkv"])->forward(ctx, x);
    ggml_tensor* q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, qkv_part(c, qkv, 0, d, heads));
    ggml_tensor* k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, qkv_part(c, qkv, 1, d, heads));
    ggml_tensor* v = ggml_cont(c, qkv_part(c, qkv, 2, d, heads));
    q = tavrin::rope::apply_rope(ctx, q, pe, true);
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, kPixelKVScale);
    ggml_set_name(a, "pid.pixel_attention");
    return as<Linear>(blocks["proj"])->forward(ctx, a);
}

PiTBlock::PiTBlock(int64_t pixel_dim, int64_t cond_dim, int64_t patch, int64_t attn_dim, int64_t attn_heads)
    : pixel_dim(pixel_dim), cond_dim(cond_dim), attn_dim(attn_dim), attn_heads(attn_heads), patch(patch) {
    // A whole patch of P pixel tokens is squeezed into one attention token: with patches of 16 and
    // a pixel width of 16, 256 * 16 = 4096 values become attn_dim. A 1024 x 1024 image thus
    // attends over 4096 tokens instead of 1048576.
    const int64_t P = patch * patch;
    blocks["compress_to_attn"] = std::make_shared<Linear>(P * pixel_dim, attn_dim, true);
    blocks["expand_from_attn"] = std::make_shared<Linear>(attn_dim, P * pixel_dim, true);
    blocks["norm1"] = std::make_shared<RMSNorm>(pixel_dim, kEps);
    blocks["attn"] = std::make_shared<RotaryAttention>(attn_dim, attn_heads);
    blocks["norm2"] = std::make_shared<RMSNorm>(pixel_dim, kEps);
    blocks["mlp"] = std::make_shared<Mlp>(pixel_dim, 4 * pixel_dim, pixel_dim, true);
    // The modulation is separate for each pixel position in the patch, hence the factor P beside
    // the usual six.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(cond_dim, 6 * P * pixel_dim, true);
}

// x is [pixel_dim, P, M], where M counts the patches of all batch items, and cond has one row for
// each of those patches. height and width must be the padded sizes, or the patch count below is
// wrong.
ggml_tensor* PiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, int64_t height, int64_t width,
                               ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t P = patch * patch, M = x->ne[2], patches = (width / patch) * (height / patch);
    ggml_tensor* mod = as<Linear>(blocks["adaLN_modulation.0"])->forward(ctx, cond);  // [6 P pd, M]
    // Each chunk comes out as [pixel_dim, P, M], the shape of x, so every pixel gets its own
    // values.
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(c, ggml_reshape_3d(c, mod, 6 * pixel_dim, P, M), 6, 0);
    ggml_tensor* h = modulate(c, as<RMSNorm>(blocks["norm1"])->forward(ctx, x), m[0], m[1]);
    h = as<Linear>(blocks["compress_to_attn"])->forward(ctx, ggml_reshape_2d(c, h, P * pixel_dim, M));
    // M / patches recovers the batch size, which keeps the patches of different images from
    // attending to each other.
    h = ggml_reshape_3d(c, h, attn_dim, patches, M / patches);
    h = as<RotaryAttention>(blocks["attn"])->forward(ctx, h, pe);
    h = as<Linear>(blocks["expand_from_attn"])->forward(ctx, ggml_reshape_2d(c, h, attn_dim, M));
    // Expands each attention token back to its P pixel tokens before the residual addition.
    x = ggml_add(c, x, ggml_mul(c, ggml_reshape_3d(c, h, pixel_dim, P, M), m[2]));
    // The attention mixed patches; this step works on each pixel token alone and reads the x
    // updated above.
    ggml_tensor* f =
        as<Mlp>(blocks["mlp"])->forward(ctx, modulate(c, as<RMSNorm>(blocks["norm2"])->forward(ctx, x), m[3], m[4]));
    return ggml_add(c, x, ggml_mul(c, f, m[5]));
}

// ---------------------------------------------------------------------------------------------
// Low-quality latent projector

ggml_tensor* pid_replicate_pad(ggml_context* c, ggml_tensor* x) {
    // Adds a one-pixel border copied from the edges, so a 64 x 64 map becomes 66 x 66 and an
    // unpadded 3 x 3 convolution returns it to 64 x 64.
    const int64_t W = x->ne[0], H = x->ne[1];
    x = ggml_concat(c, ggml_concat(c, ggml_ext_slice(c, x, 0, 0, 1), x, 0), ggml_ext_slice(c, x, 0, W - 1, W), 0);
    // The rows are taken from the already widened map, so the corners are filled with the corner
    // values.
    return ggml_concat(c, ggml_concat(c, ggml_ext_slice(c, x, 1, 0, 1), x, 1), ggml_ext_slice(c, x, 1, H - 1, H), 1);
}

PiDResBlock::PiDResBlock(int64_t channels, bool replicate) : replicate(replicate) {
    // forward pads by hand in the replicate case; padding in the convolution as well would grow
    // the map and break the residual addition.
    const int pad = replicate ? 0 : 1;
    blocks["block.0"] = std::make_shared<GroupNorm>(4, channels, 1e-5f, true);
    blocks["block.2"] =
        std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{1, 1}, std::pair{pad, pad});
    blocks["block.3"] = std::make_shared<GroupNorm>(4, channels, 1e-5f, true);
    blocks["block.5"] =
        std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{1, 1}, std::pair{pad, pad});
}

ggml_tensor* PiDResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    auto step = [&](const char* norm, const char* conv, ggml_tensor* t) {
        t = as<GroupNorm>(blocks[norm])->forward(ctx, t, true);
        if (replicate) {
            t = pid_replicate_pad(c, t);
        }
        return as<Conv2d>(blocks[conv])->forward(ctx, t);
    };
    // The inner step runs first. Both steps keep the size and channels, which the addition of x
    // needs.
    return ggml_add(c, x, step("block.3", "block.5", step("block.0", "block.2", x)));
}

SigmaAwareGate::SigmaAwareGate(int64_t dim, bool scalar) : dim(dim) {
    // The gate is computed from token and feature side by side, hence 2 * dim inputs; it gives one
    // value per token, or one per channel.
    blocks["content_proj"] = std::make_shared<Linear>(2 * dim, scalar ? 1 : dim, true);
}

void SigmaAwareGate::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    (void)loadable_type(tensor_storage_map, prefix + "log_alpha", GGML_TYPE_F32);  // refuses what it cannot convert
    // The stored value is a logarithm, so the factor used in forward is positive whatever the
    // weight holds.
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

// Adds the feature to x, weighted by sigmoid(content - exp(log_alpha) * sigma). With content 0 and
// log_alpha 0, a sigma of 0 gives 0.5 and a sigma of 2 about 0.12, so a larger sigma lets less of
// the feature in.
ggml_tensor* SigmaAwareGate::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* feature, ggml_tensor* sigma) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* g = as<Linear>(blocks["content_proj"])->forward(ctx, ggml_ext_concat(c, x, feature, 0, ctx->cpu_gemm));
    g = ggml_sigmoid(c, ggml_sub(c, g, ggml_mul(c, ggml_exp(c, params["log_alpha"]), sigma)));
    // ggml_mul repeats its second operand, so g must stay second: a scalar gate has width 1 and is
    // spread over the feature's channels.
    return ggml_add(c, x, ggml_mul(c, feature, g));
}

LQProjection2D::LQProjection2D(const PiDConfig& cfg) : config(cfg) {
    const int64_t u = cfg.lq_latent_unpatchify_factor;
    // The first convolution's width comes from this division; a remainder would leave it
    // disagreeing with what forward feeds it.
    GGML_ASSERT(u >= 1 && cfg.lq_latent_channels % (u * u) == 0);
    const int pad = cfg.lq_replicate_padding ? 0 : 1;
    const int64_t hid = cfg.lq_hidden_dim;
    blocks["latent_proj.0"] = std::make_shared<Conv2d>(cfg.lq_latent_channels / (u * u), hid, std::pair{3, 3},
                                                       std::pair{1, 1}, std::pair{pad, pad});
    blocks["latent_proj.2"] = std::make_shared<Conv2d>(hid, hid, std::pair{3, 3}, std::pair{1, 1}, std::pair{pad, pad});
    for (int64_t i = 0; i < cfg.lq_num_res_blocks; ++i) {
        // The residual blocks are numbered from 3 because the two convolutions are latent_proj.0
        // and latent_proj.2.
        blocks["latent_proj." + std::to_string(i + 3)] = std::make_shared<PiDResBlock>(hid, cfg.lq_replicate_padding);
    }
    // Head k and gate k belong together: the head makes feature k, and apply_gate later mixes it
    // in.
    for (int64_t k = 0; k < cfg.lq_gate_count(); ++k) {
        blocks["output_heads." + std::to_string(k)] = std::make_shared<Linear>(hid, cfg.hidden_size, true);
        blocks["gate_modules." + std::to_string(k)] =
            std::make_shared<SigmaAwareGate>(cfg.hidden_size, cfg.lq_scalar_gate);
    }
    if (cfg.has_pit_head) {
        blocks["pit_head"] = std::make_shared<Linear>(hid, cfg.hidden_size, true);
    }
}

// Turns the latent into one feature list per head, each with a token per patch, in patch order.
// The gate features come first and the feature of pit_head, when there is one, comes last.
std::vector<ggml_tensor*> LQProjection2D::forward(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t rows, int64_t cols) {
    ggml_context* c = ctx->ctx;
    const int64_t u = config.lq_latent_unpatchify_factor, B = z->ne[3];
    if (u > 1) {
        const int64_t wz = z->ne[0], hz = z->ne[1], C = z->ne[2];
        // The latent's channels are moved to the front and its cells listed as tokens, so that
        // dit_unpatchify can spread them: 128 channels at 32 x 32 become 32 channels at 64 x 64.
        ggml_tensor* t = ggml_cont(c, ggml_permute(c, z, 1, 2, 0, 3));  // [C, w_z, h_z, B]
        t = ggml_reshape_3d(c, t, C, wz * hz, B);
        z = dit_unpatchify(c, t, hz, wz, (int)u, (int)u, true);  // [w_z u, h_z u, C / u^2, B]
    }
    // Fits the latent to the patch grid by repeating cells: a 64 x 64 latent on a 128 x 128 grid
    // has each cell used for 2 x 2 patches. The latent's proportions aren't compared with the
    // image's, so a differing shape is stretched.
    if (z->ne[0] != cols || z->ne[1] != rows) {
        z = ggml_interpolate(c, z, cols, rows, z->ne[2], z->ne[3], GGML_SCALE_MODE_NEAREST);
    }
    auto conv = [&](const char* name, ggml_tensor* t) {
        if (config.lq_replicate_padding) {
            t = pid_replicate_pad(c, t);
        }
        return as<Conv2d>(blocks[name])->forward(ctx, t);
    };
    ggml_tensor* h = conv("latent_proj.2", ggml_silu(c, conv("latent_proj.0", z)));
    for (int64_t i = 0; i < config.lq_num_res_blocks; ++i) {
        h = as<PiDResBlock>(blocks["latent_proj." + std::to_string(i + 3)])->forward(ctx, h);
    }
    // Tokens are listed with x fastest, like the image patches, so token i of a feature belongs to
    // patch i.
    ggml_tensor* tokens = ggml_cont(c, ggml_permute(c, h, 1, 2, 0, 3));  // [hid, cols, rows, B]
    tokens = ggml_reshape_3d(c, tokens, config.lq_hidden_dim, rows * cols, B);
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < config.lq_gate_count(); ++k) {
        out.push_back(as<Linear>(blocks["output_heads." + std::to_string(k)])->forward(ctx, tokens));
    }
    if (config.has_pit_head) {
        // Has to stay last, since PixelDiT::forward takes it from the back of the list.
        out.push_back(as<Linear>(blocks["pit_head"])->forward(ctx, tokens));
    }
    return out;
}

// Mixes feature number index into x; index must be below lq_gate_count(), as no other gate modules
// exist.
ggml_tensor* LQProjection2D::apply_gate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* feature,
                                        ggml_tensor* sigma, int64_t index) {
    return as<SigmaAwareGate>(blocks["gate_modules." + std::to_string(index)])->forward(ctx, x, feature, sigma);
}

// ---------------------------------------------------------------------------------------------
// Network

PixelDiT::PixelDiT(const PiDConfig& cfg) : config(cfg) {
    blocks["pixel_embedder"] = std::make_shared<PixelTokenEmbedder>(cfg.in_channels, cfg.pixel_hidden_size);
    // The patch embedder reads all values of a patch at once: 3 channels with patches of 16 make 3
    // * 256 = 768 inputs.
    blocks["s_embedder"] = std::make_shared<PatchTokenEmbedder>(cfg.in_channels * cfg.patch_size * cfg.patch_size,
                                                                cfg.hidden_size, false, true);
    blocks["t_embedder"] = std::make_shared<PixelDiTTimestepEmbedder>(cfg.hidden_size, 256);
    blocks["y_embedder"] = std::make_shared<PatchTokenEmbedder>(cfg.context_dim, cfg.hidden_size, true, true);
    for (int64_t i = 0; i < cfg.patch_depth; ++i) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(cfg.hidden_size, cfg.num_heads, cfg.patch_mlp_hidden_dim);
    }
    for (int64_t i = 0; i < cfg.pixel_depth; ++i) {
        blocks["pixel_blocks." + std::to_string(i)] = std::make_shared<PiTBlock>(
            cfg.pixel_hidden_size, cfg.hidden_size, cfg.patch_size, cfg.pixel_attn_dim, cfg.pixel_num_heads);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(cfg.pixel_hidden_size, cfg.in_channels);
    blocks["lq_proj"] = std::make_shared<LQProjection2D>(cfg);
    if (cfg.has_pit_head) {
        // This gate is a child of the network itself, not of lq_proj, although the feature it
        // mixes in comes from there.
        blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(cfg.hidden_size, cfg.lq_scalar_gate);
    }
}

void PixelDiT::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    (void)loadable_type(tensor_storage_map, prefix + "y_pos_embedding", GGML_TYPE_F32);
    // One learned row for each text position up to the limit; forward uses the first rows for a
    // shorter text.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.max_text_tokens, 1);
}

// Lists the patch blocks that have a gate in front: depth 14 with interval 2 and 7 gates gives 0,
// 2, 4, up to 12. The test must match the one in forward.
std::vector<int64_t> PixelDiT::gate_blocks() const {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < config.patch_depth; ++i) {
        if (i % config.lq_interval == 0 && i / config.lq_interval < config.lq_gate_count()) {
            out.push_back(i);
        }
    }
    return out;
}

// Runs the whole network on one image. The rotary and position tables must have been sized for the
// padded image and the shortened text, as build_graph does.
ggml_tensor* PixelDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* lq_latent, ggml_tensor* lq_sigma, ggml_tensor* pe_patch,
                               ggml_tensor* pe_text, ggml_tensor* pos_pixel, ggml_tensor* pe_pixel) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t p = config.patch_size, W = x->ne[0], H = x->ne[1];
    // Rounds up to whole patches: a width of 1000 with patches of 16 becomes 1008, or 63 columns.
    // build_graph repeats this calculation for its tables.
    const int64_t W_pad = (W + p - 1) / p * p, H_pad = (H + p - 1) / p * p, rows = H_pad / p, cols = W_pad / p;
    if (W_pad != W || H_pad != H) {
        // x itself is replaced, so the patch embedder and the pixel embedder below both see the
        // padded image.
        x = ggml_ext_pad(c, x, (int)(W_pad - W), (int)(H_pad - H), 0, 0, ctx->circular_x, ctx->circular_y);
    }
    ggml_tensor* patches = dit_patchify(c, x, (int)p, (int)p, true);  // [C p^2, rows cols, 1]
    ggml_tensor* t_emb = as<PixelDiTTimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [hidden, 1]
    // The blocks take the activated embedding, while the plain t_emb is kept for the sum after the
    // last block.
    ggml_tensor* t_cond = ggml_silu(c, t_emb);

    // Text past the limit is cut from the end: with a limit of 300, a context of 512 tokens keeps
    // its first 300. The text rotary table uses the same minimum.
    const int64_t n_txt = std::min(config.max_text_tokens, context->ne[1]);
    ggml_tensor* ctx_tokens = n_txt < context->ne[1] ? ggml_ext_slice(c, context, 1, 0, n_txt) : context;
    ggml_tensor* y = as<PatchTokenEmbedder>(blocks["y_embedder"])->forward(ctx, ctx_tokens);
    ggml_tensor* pos = params["y_pos_embedding"];
    y = ggml_add(c, y, n_txt < pos->ne[1] ? ggml_ext_slice(c, pos, 1, 0, n_txt) : pos);

    std::vector<ggml_tensor*> features = as<LQProjection2D>(blocks["lq_proj"])->forward(ctx, lq_latent, rows, cols);
    ggml_tensor* pit = nullptr;
    if (config.has_pit_head) {
        pit = features.back();
        // Once this is removed, the list holds gate features only, and the size test in the loop
        // can't take it for one more of them.
        features.pop_back();
    }
    auto* lq = as<LQProjection2D>(blocks["lq_proj"]);
    ggml_tensor* s = as<PatchTokenEmbedder>(blocks["s_embedder"])->forward(ctx, patches);  // [hidden, rows cols, 1]
    for (int64_t i = 0; i < config.patch_depth; ++i) {
        const int64_t k = i / config.lq_interval;
        // The gate runs before its block, so block 0 already sees the low-quality latent. The size
        // test stops blocks beyond the last gate from reading past the list.
        if (i % config.lq_interval == 0 && k < (int64_t)features.size()) {
            s = lq->apply_gate(ctx, s, features[(size_t)k], lq_sigma, k);
        }
        const std::string name = "patch_blocks." + std::to_string(i);
        auto out = as<MMDiTBlockT2I>(blocks[name])->forward(ctx, s, y, t_cond, pe_patch, pe_text);
        s = out.first;
        y = out.second;
        // Both streams are marked because the next block reads both.
        cut::mark_graph_cut(s, "pid." + name, "s");
        cut::mark_graph_cut(y, "pid." + name, "y");
    }
    // The timestep is added once more before the activation; from here on the patch tokens serve
    // only as conditioning for the pixel blocks, and the text stream is no longer used.
    ggml_tensor* cond = ggml_silu(c, ggml_add(c, s, t_emb));
    if (config.has_pit_head) {
        cond = as<SigmaAwareGate>(blocks["pit_lq_gate"])->forward(ctx, cond, pit, lq_sigma);
    }
    // Dropping the batch axis works because the network handles one image at a time; PiTBlock
    // expects one row per patch.
    cond = ggml_reshape_2d(c, cond, config.hidden_size, rows * cols);

    // The pixel tokens start from the input image, not from the patch stream, which reaches them
    // only through cond.
    ggml_tensor* pixels = as<PixelTokenEmbedder>(blocks["pixel_embedder"])->forward(ctx, x, p, pos_pixel);
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        const std::string name = "pixel_blocks." + std::to_string(i);
        pixels = as<PiTBlock>(blocks[name])->forward(ctx, pixels, cond, H_pad, W_pad, pe_pixel);
        cut::mark_graph_cut(pixels, "pid." + name, "pixels");
    }
    ggml_tensor* out = as<FinalLayer>(blocks["final_layer"])->forward(ctx, pixels);  // [C, p^2, rows cols]
    // The pixel tokens of a patch are joined with the channels of each pixel together, so
    // dit_unpatchify needs the same false flag as the patchify in PixelTokenEmbedder.
    out = ggml_reshape_3d(c, out, config.in_channels * p * p, rows * cols, 1);
    out = dit_unpatchify(c, out, rows, cols, (int)p, (int)p, false);  // [W_pad, H_pad, C, 1]
    // The padding was added at the far ends, so cutting from 0 restores the original size.
    if (H_pad != H) {
        out = ggml_ext_slice(c, out, 1, 0, H);
    }
    if (W_pad != W) {
        out = ggml_ext_slice(c, out, 0, 0, W);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Runner

using namespace tavrin::diffusion_inputs;

// A probed checkpoint must store the network's weights; a caller's record is checked against the
// weights the catalog stores.
PiDRunner::PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed_by(probe_pid_config, tensor_storage_map, prefix, true),
                    std::move(manager)) {
    // check_pid_config runs only when probing noted no problem; otherwise the probe's reason is
    // the one logged.
    build_network(tensor_storage_map, prefix, check_pid_config);
}

PiDRunner::PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const PiDConfig& config, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, Probed{config, ""}, std::move(manager)) {
    // The caller's record starts with no error, so check_pid_config decides first.
    build_network(tensor_storage_map, prefix, check_pid_config);
}

// Takes the call's tensors from params after testing the pointers, then hands over to the overload
// below, which checks the shapes.
tavrin::Tensor<float> PiDRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    if (error.empty() && (params.context == nullptr || params.context->empty())) {
        error = "a text context is required";
    }
    if (error.empty() && (params.ref_latents == nullptr || params.ref_latents->empty())) {
        error = "a low-quality latent (the first reference latent) is required";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // With a sigma of 0 the sigma term in each gate vanishes and the content alone decides. The
    // tensor is static, so it outlives the graph that refers to it.
    static const tavrin::Tensor<float> zero_sigma({1}, {0.0f});
    // Only the first reference latent is read; further ones are ignored.
    return compute(n_threads, *params.x, *params.timesteps, *params.context, params.ref_latents->front(), zero_sigma);
}

// Returns the first reason the call can't run, or an empty string. Each shape is tested for
// emptiness and rank before its extents are read.
std::string PiDRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                    const tavrin::Tensor<float>& context,
                                    const tavrin::Tensor<float>& lq_latent) const {
    // Comes first because the tests below compare with the configuration, which may be a refused
    // one.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() < 3 || x.dim() > 4) {
        return "the image must be [W, H, C, 1]";
    }
    const auto xe = ggml_extents(x);
    if (const std::string problem = single_latent_problem(xe, config().in_channels, "image"); !problem.empty()) {
        return problem;
    }
    // The count is tested before the value is read, so an empty or longer tensor is refused
    // without looking inside it.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required, got " + n((int64_t)timesteps.numel()) + " values";
    }
    if (context.empty()) {
        return "a text context is required";
    }
    const auto ce = ggml_extents(context);
    if (context.dim() > 3 || ce[0] != config().context_dim || ce[2] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + n(config().context_dim) + ", one item";
    }
    if (lq_latent.empty() || lq_latent.dim() < 3 || lq_latent.dim() > 4) {
        return "a low-quality latent [w, h, C, 1] is required";
    }
    const auto le = ggml_extents(lq_latent);
    // Only channels and batch must match; any width and height pass, because
    // LQProjection2D::forward fits the latent to the patch grid.
    if (le[2] != config().lq_latent_channels || le[3] != xe[3]) {
        return "the low-quality latent " + shape_text(le) + " does not fit: the network reads " +
               n(config().lq_latent_channels) +
               " channels and one latent per image (an autoencoder of another format?)";
    }
    return "";
}

tavrin::Tensor<float> PiDRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                         const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                         const tavrin::Tensor<float>& lq_latent,
                                         const tavrin::Tensor<float>& lq_sigma) {
    // The graph is built only when the check gives an empty string. The result takes the rank of
    // x, so a [W, H, C] input gives a three-dimensional output.
    return run_checked(n_threads, check_inputs(x, timesteps, context, lq_latent), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, lq_latent, lq_sigma); });
}

// Records the graph for one call: inputs with their batch axis fixed at 1, the four host tables,
// then the network.
ggml_cgraph* PiDRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                    const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& lq_latent,
                                    const tavrin::Tensor<float>& lq_sigma) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);
    // Accepts an image given with three or four dimensions; the reshape adds the batch axis when
    // it is absent.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);  // F32 [W, H, C, 1]
    ggml_tensor* t_t = ggml_reshape_1d(g, make_input_tensor(timesteps), 1);
    ggml_tensor* ctx_t = make_input_tensor(context);
    ctx_t = ggml_reshape_3d(g, ctx_t, ctx_t->ne[0], ctx_t->ne[1], 1);  // F32 [context_dim, L, 1]
    ggml_tensor* lq_t = make_input_tensor(lq_latent);
    lq_t = ggml_reshape_4d(g, lq_t, lq_t->ne[0], lq_t->ne[1], lq_t->ne[2], 1);
    ggml_tensor* sigma_t = ggml_reshape_1d(g, make_input_tensor(lq_sigma), 1);

    const int64_t p = config().patch_size, W = x_t->ne[0], H = x_t->ne[1];
    // Must stay the same as in PixelDiT::forward, or the tables would have a different number of
    // rows than there are tokens.
    const int64_t W_pad = (W + p - 1) / p * p, H_pad = (H + p - 1) / p * p, rows = H_pad / p, cols = W_pad / p;
    const int64_t d = config().hidden_size / config().num_heads,
                  dp = config().pixel_attn_dim / config().pixel_num_heads;
    // The tensor refers to the host vector's data, so each vector is a member of the runner and
    // must be filled before this is called; refilling it afterwards could move the data.
    auto table = [&](std::vector<float>& host, int64_t half, int64_t count) {
        ggml_tensor* t = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, count);
        set_backend_tensor_data(t, host.data());
        return t;
    };
    // The patch and pixel blocks attend over the same grid but with different head widths, so each
    // needs its own table.
    RopeEmbedding patch = rope_2d(rows, cols, d, config().rope_base_h, config().rope_base_w, 10000.0f, 16.0f);
    pe_patch_vec_ = tavrin::rope::apply_circular_regions(*this, patch);
    ggml_tensor* pe_patch = table(pe_patch_vec_, d / 2, rows * cols);
    const int64_t n_txt = std::min(config().max_text_tokens, ctx_t->ne[1]);
    // The text table uses rope_theta from the configuration, while both grid tables use a fixed
    // 10000.
    pe_text_vec_ = rope_1d(n_txt, d, config().rope_theta);
    ggml_tensor* pe_text = table(pe_text_vec_, d / 2, n_txt);
    // One row per padded pixel, so this is the large table: 1024 x 1024 pixels at width 16 take 64
    // MiB of floats.
    pos_pixel_vec_ = sincos_pos_embed_2d(H_pad, W_pad, config().pixel_hidden_size);
    ggml_tensor* pos_pixel = ggml_new_tensor_3d(g, GGML_TYPE_F32, config().pixel_hidden_size, H_pad * W_pad, 1);
    set_backend_tensor_data(pos_pixel, pos_pixel_vec_.data());
    RopeEmbedding pixel = rope_2d(rows, cols, dp, config().rope_base_h, config().rope_base_w, 10000.0f, 16.0f);
    pe_pixel_vec_ = tavrin::rope::apply_circular_regions(*this, pixel);
    // The rows count patches, not pixels, because PiTBlock squeezes each patch into one token
    // before it attends.
    ggml_tensor* pe_pixel = table(pe_pixel_vec_, dp / 2, rows * cols);

    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, ctx_t, lq_t, sigma_t, pe_patch, pe_text, pos_pixel, pe_pixel);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::pid
