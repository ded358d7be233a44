/*
 * Reads the shape of a two-stream text and image diffusion transformer off its stored weights,
 * builds the network and runs it on a ggml backend. A request passes the runner's input checks
 * before a graph is built, since the network underneath enforces its limits only with assertions.
 * In the graph, the latent becomes tokens with a cropped position table added, the timestep and
 * optional pooled vector merge into one conditioning vector, and text and image pass through the
 * joint blocks. Each of those blocks prepares both streams, attends over them together, then
 * finishes them separately. The image stream alone reaches the final layer and is unpatchified.
 */
#include "model/diffusion/mmdit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "model/common/graph_prelude.h"
#include "model/diffusion/input_extents.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/diffusion/dit.h"

namespace {

// Capacity of the ggml graph that build_graph allocates. Every tensor operation of every block
// takes a node, so deeper networks or extra steps per block use it up, and ggml aborts when a
// graph overflows.
constexpr size_t kMMDiTGraphNodes = 10240;
// The probe accepts block indexes 0 to 127; a name with a higher index affects neither the depth
// nor the norm and attn2 findings.
constexpr int64_t kMaxJointBlocks = 128;

using tavrin::graph_prelude::as;

// x + x * scale + shift, with shift and scale [hidden, N] applied to every token of their item.
ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // The extra axis of length 1 lines N up with the batch axis of x [hidden, L, N]. Left as
    // [hidden, N], the batch would be matched against the tokens. ggml broadcasts the second
    // operand only, so x stays first in the products and sums.
    shift = ggml_reshape_3d(c, shift, shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(c, scale, scale->ne[0], 1, scale->ne[1]);
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// x + u * gate.
ggml_tensor* gated(ggml_context* c, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate) {
    // Same broadcast shape as in modulate: one gate per channel and item, shared by all tokens of
    // that item.
    gate = ggml_reshape_3d(c, gate, gate->ne[0], 1, gate->ne[1]);
    return ggml_add(c, x, ggml_mul(c, u, gate));
}

// The adaptive modulation of cond [hidden, N] in k parts.
std::vector<ggml_tensor*> modulation(GGMLRunnerContext* ctx, const std::shared_ptr<GGMLBlock>& linear, ggml_tensor* c,
                                     int k) {
    // The linear must have been built k hidden widths wide. The chunks are cut along the channel
    // axis in stored order, and callers rely on that order: shift, scale, then gate where there is
    // one.
    ggml_tensor* m = as<Linear>(linear)->forward(ctx, ggml_silu(ctx->ctx, c));
    return ggml_ext_chunk(ctx->ctx, m, k, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration probe

MMDiTConfig probe_mmdit_config(const TensorStorageMap& catalog, const std::string& prefix) {
    // Fields no weight speaks for keep the defaults of MMDiTConfig. Names are matched by substring
    // after the prefix test, and several weights give the hidden size, so the last one visited
    // decides it.
    MMDiTConfig c;
    bool hidden_found = false, context_found = false, pos_embed_found = false, any_rule = false;
    bool any_block = false, qk_seen = false, qk_bias = false;
    int64_t blocks = 0, head_dim = 0;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const int n = ts.n_dims;
        const int64_t* ne = ts.ne;
        if (tavrin::contains(name, "x_embedder.proj.weight") && n == 4) {
            c.patch_size = (int32_t)ne[0];
            c.in_channels = ne[2];
            c.hidden_size = ne[3];
            hidden_found = any_rule = true;
        } else if (tavrin::contains(name, "t_embedder.mlp.0.weight") && n == 2) {
            c.hidden_size = ne[1];
            hidden_found = any_rule = true;
        } else if (tavrin::contains(name, "y_embedder.mlp.0.weight") && n == 2) {
            c.adm_in_channels = ne[0];
            c.hidden_size = ne[1];
            hidden_found = any_rule = true;
        } else if (tavrin::contains(name, "context_embedder.weight") && n == 2) {
            c.context_size = ne[0];
            c.context_embedder_out_channels = ne[1];
            context_found = any_rule = true;
        } else if (tavrin::contains(name, "final_layer.linear.weight") && n == 2) {
            c.hidden_size = ne[0];
            // The final linear emits one patch per token, so its rows divided by the patch area
            // are the channels: 64 rows with a patch of 2 give 64 / 4 = 16. The guard avoids a
            // division by zero.
            if (c.patch_size != 0) {
                c.out_channels = ne[1] / ((int64_t)c.patch_size * c.patch_size);
            }
            hidden_found = any_rule = true;
        } else if (tavrin::contains(name, "pos_embed") && n == 3) {
            c.hidden_size = ne[0];
            c.pos_embed_positions = ne[1];
            // Searches for the exact integer root, so 36864 positions give a side of 192. A count
            // that is no perfect square leaves the side as it was, and latent_size_problem
            // compares the two before the table is used.
            for (int64_t m = 1; ne[1] >= 1 && m * m <= ne[1]; ++m) {
                if (m * m == ne[1]) {
                    c.pos_embed_max_size = m;
                }
            }
            hidden_found = pos_embed_found = any_rule = true;
        }
        const size_t at = name.find("joint_blocks.");
        if (at == std::string::npos) {
            continue;
        }
        // From here on matching works on the part starting at the block name, so the text before
        // it cannot trigger the rules below. The literal is 13 characters long, which is why the
        // digits are read from offset 13.
        const std::string s = name.substr(at);
        // The block index as atoi reads it, without overflowing; indexes beyond any published
        // network (each one a block to build, and 64 more channels of assumed width) are ignored.
        int64_t i = 0;
        bool too_deep = false;
        // Parsing stops at the first value of 128 or more, so i never exceeds 1279 however long
        // the digit run is. With no digit at all the index is 0.
        for (size_t k = 13; k < s.size() && s[k] >= '0' && s[k] <= '9' && !too_deep; ++k) {
            i = i * 10 + (s[k] - '0');
            too_deep = i >= kMaxJointBlocks;
        }
        if (too_deep) {
            continue;
        }
        any_block = true;
        blocks = std::max(blocks, i + 1);
        // "attn.ln" does not match "attn2.ln", so only the norms of the joint attention count. A
        // stored bias anywhere among them means LayerNorm, as an RMS norm has only a weight.
        if (tavrin::contains(s, "attn.ln")) {
            qk_seen = true;
            qk_bias = qk_bias || tavrin::contains(s, ".bias");
            // The norm runs over a single head, so the length of its weight is the head width,
            // from which the head count follows below.
            if (tavrin::contains(s, "attn.ln_q.weight") && ne[0] > 0) {
                head_dim = ne[0];
            }
        }
        // Taken as a count of leading blocks: attn2 stored in block 12 gives 13, and the
        // constructor then builds attn2 into blocks 0 to 12.
        if (tavrin::contains(s, "attn2")) {
            c.num_mmdit_x_layers = std::max(c.num_mmdit_x_layers, i + 1);
        }
    }
    // With an empty catalogue nothing can be inferred, so the defaults stand and only the head
    // count fallback after this block still applies.
    if (catalog.size() != 0) {
        // The depth is the highest stored block + 1; 24 (SD3 medium) only when no block is stored.
        if (any_block) {
            c.num_layers = blocks;
        }
        if (qk_seen) {
            c.qk_norm = qk_bias ? "ln" : "rms";
        }
        // Without a stored table, a network with attn2 blocks gets twice the default side. The
        // rows grow fourfold to keep side * side equal to them: 96 and 9216 become 192 and 36864.
        if (c.num_mmdit_x_layers > 0 && !pos_embed_found) {
            c.pos_embed_max_size *= 2;
            c.pos_embed_positions *= 4;
        }
        // Last resort for the width, 64 channels per block: a depth of 24 gives 1536. It has to
        // come after the depth is settled and before the context width and head count, which both
        // build on it.
        if (!hidden_found || c.hidden_size <= 0) {
            c.hidden_size = 64 * c.num_layers;
        }
        if (!context_found || c.context_embedder_out_channels <= 0) {
            c.context_embedder_out_channels = c.hidden_size;
        }
        // A measured head width wins when it divides the hidden size: 1536 / 64 = 24 heads. If
        // neither branch applies, the configured head count stays, and check_inputs later refuses
        // one that does not divide the width.
        if (head_dim > 0 && c.hidden_size % head_dim == 0) {
            c.num_heads = c.hidden_size / head_dim;
        } else if (c.hidden_size % 64 == 0) {
            // Every published network has heads of 64; the depth would mislead for a checkpoint
            // holding fewer blocks than its width was built for.
            c.num_heads = c.hidden_size / 64;
        }
    }
    // A head count still unset falls back to one head per block.
    if (c.num_heads <= 0) {
        c.num_heads = c.num_layers;
    }
    // Silent when no name under the prefix matched, as the values would then be plain defaults.
    if (any_rule || any_block) {
        LOG_VERBOSE(
            "mmdit: num_layers = %lld, num_mmdit_x_layers = %lld, hidden_size = %lld, patch_size = %d, in_channels = "
            "%lld, out_channels = %lld, context_size = %lld, adm_in_channels = %lld, qk_norm = %s",
            (long long)c.num_layers, (long long)c.num_mmdit_x_layers, (long long)c.hidden_size, c.patch_size,
            (long long)c.in_channels, (long long)c.out_channels, (long long)c.context_size,
            (long long)c.adm_in_channels, c.qk_norm.empty() ? "none" : c.qk_norm.c_str());
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Blocks

namespace tavrin::mmdit {

// A pre_only attention has no output projection, because its stream ends with this attention and
// nothing reads the result. Any qk_norm other than "rms" or "ln" builds no norm blocks, and
// project_qkv tests the same two strings before it looks them up.
SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias, bool pre_only)
    : num_heads(num_heads), pre_only(pre_only), qk_norm(qk_norm) {
    blocks["qkv"] = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    if (!pre_only) {
        blocks["proj"] = std::make_shared<Linear>(dim, dim);
    }
    const int64_t head_dim = dim / num_heads;
    if (qk_norm == "rms") {
        blocks["ln_q"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
        blocks["ln_k"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    } else if (qk_norm == "ln") {
        blocks["ln_q"] = std::make_shared<LayerNorm>(head_dim, 1e-6f);
        blocks["ln_k"] = std::make_shared<LayerNorm>(head_dim, 1e-6f);
    }
}

// Returns q, k and v as [dim, L, N], with the heads still folded into dim, so that two streams can
// be concatenated along the tokens before the attention splits the heads.
std::vector<ggml_tensor*> SelfAttention::project_qkv(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    std::vector<ggml_tensor*> qkv = split_qkv(c, as<Linear>(blocks["qkv"])->forward(ctx, x));
    if (qk_norm == "rms" || qk_norm == "ln") {
        for (int i = 0; i < 2; ++i) {
            ggml_tensor* t = qkv[i];
            const int64_t dim = t->ne[0], L = t->ne[1], N = t->ne[2];
            // The norm acts on the first axis, so the heads are unfolded first: 1536 channels in
            // 24 heads become [64, 24, L, N]. ggml_reshape needs contiguous data, hence the
            // ggml_cont. v is not normalised.
            t = ggml_reshape_4d(c, ggml_cont(c, t), dim / num_heads, num_heads, L, N);
            t = as<UnaryBlock>(blocks[i == 0 ? "ln_q" : "ln_k"])->forward(ctx, t);
            qkv[i] = ggml_reshape_3d(c, t, dim, L, N);
        }
    }
    return qkv;
}

ggml_tensor* SelfAttention::project_out(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // "proj" exists only in blocks that are not pre_only, so a call on the others would look up a
    // missing block.
    GGML_ASSERT(!pre_only);
    return as<Linear>(blocks["proj"])->forward(ctx, x);
}

DismantledBlock::DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                                 bool qkv_bias, bool pre_only, bool self_attn)
    : num_heads(num_heads), pre_only(pre_only), self_attn(self_attn) {
    blocks["norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["attn"] = std::make_shared<SelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, pre_only);
    if (self_attn) {
        blocks["attn2"] = std::make_shared<SelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, false);
    }
    if (!pre_only) {
        blocks["norm2"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        blocks["mlp"] = std::make_shared<Mlp>(hidden_size, (int64_t)(hidden_size * mlp_ratio));
    }
    // Each residual step takes a shift, a scale and a gate: attention and MLP make 6, a second
    // attention makes 9. A pre_only block has no residual step and needs just the shift and scale
    // of its attention input. JointBlock never combines self_attn with pre_only.
    const int64_t k = self_attn ? 9 : (pre_only ? 2 : 6);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, k * hidden_size);
}

// First half of a block without attn2; with attn2 the modulation linear is 9 widths wide and
// prepare_attention_dual must be used. The caller runs the attention itself and passes the result,
// with this record, to finish_attention.
DismantledBlock::Prepared DismantledBlock::prepare_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    auto m = modulation(ctx, blocks["adaLN_modulation.1"], c, pre_only ? 2 : 6);
    ggml_tensor* xn = as<LayerNorm>(blocks["norm1"])->forward(ctx, x);
    Prepared p;
    p.qkv = as<SelfAttention>(blocks["attn"])->project_qkv(ctx, modulate(ctx->ctx, xn, m[0], m[1]));
    if (!pre_only) {
        // The finish methods read these by position: 0 the unnormalised input for the residual, 1
        // the attention gate, 2 and 3 the MLP shift and scale, 4 the MLP gate. Reordering them
        // here means changing both finish methods. A pre_only block keeps nothing, as it is never
        // finished.
        p.kept = {x, m[2], m[3], m[4], m[5]};
    }
    return p;
}

DismantledBlock::Prepared DismantledBlock::prepare_attention_dual(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                  ggml_tensor* c) {
    GGML_ASSERT(self_attn);
    auto m = modulation(ctx, blocks["adaLN_modulation.1"], c, 9);
    ggml_tensor* xn = as<LayerNorm>(blocks["norm1"])->forward(ctx, x);
    Prepared p;
    p.qkv = as<SelfAttention>(blocks["attn"])->project_qkv(ctx, modulate(ctx->ctx, xn, m[0], m[1]));
    // Both attentions start from the same normalised x and differ only in their shift and scale.
    // The second q, k and v are appended, so entries 0 to 2 serve the joint attention and 3 to 5
    // the image's own.
    auto second = as<SelfAttention>(blocks["attn2"])->project_qkv(ctx, modulate(ctx->ctx, xn, m[6], m[7]));
    p.qkv.insert(p.qkv.end(), second.begin(), second.end());
    // Slots 0 to 4 match prepare_attention; slot 5 adds the gate of the second attention.
    p.kept = {x, m[2], m[3], m[4], m[5], m[8]};
    return p;
}

// Second half of a block: adds the projected, gated attention to the saved input, then the gated
// MLP of the modulated norm of that sum. attn holds just this stream's rows of the joint result.
ggml_tensor* DismantledBlock::finish_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, const Prepared& p) {
    GGML_ASSERT(!pre_only);
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = gated(c, p.kept[0], as<SelfAttention>(blocks["attn"])->project_out(ctx, attn), p.kept[1]);
    ggml_tensor* h = modulate(c, as<LayerNorm>(blocks["norm2"])->forward(ctx, x), p.kept[2], p.kept[3]);
    return gated(c, x, as<Mlp>(blocks["mlp"])->forward(ctx, h), p.kept[4]);
}

ggml_tensor* DismantledBlock::finish_attention_dual(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2,
                                                    const Prepared& p) {
    GGML_ASSERT(!pre_only);
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = gated(c, p.kept[0], as<SelfAttention>(blocks["attn"])->project_out(ctx, attn), p.kept[1]);
    // The second attention joins the residual before norm2, so the MLP sees the sum of both.
    x = gated(c, x, as<SelfAttention>(blocks["attn2"])->project_out(ctx, attn2), p.kept[5]);
    ggml_tensor* h = modulate(c, as<LayerNorm>(blocks["norm2"])->forward(ctx, x), p.kept[2], p.kept[3]);
    return gated(c, x, as<Mlp>(blocks["mlp"])->forward(ctx, h), p.kept[4]);
}

// pre_only applies to the context side alone and self_attn_x to the image side alone; the image
// block is always finished.
JointBlock::JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                       bool qkv_bias, bool pre_only, bool self_attn_x) {
    blocks["context_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, pre_only, false);
    blocks["x_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, false, self_attn_x);
}

std::pair<ggml_tensor*, ggml_tensor*> JointBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* x,
                                                          ggml_tensor* c) {
    ggml_context* g = ctx->ctx;
    auto* cb = as<DismantledBlock>(blocks["context_block"]);
    auto* xb = as<DismantledBlock>(blocks["x_block"]);
    auto pc = cb->prepare_attention(ctx, context, c);
    auto px = xb->self_attn ? xb->prepare_attention_dual(ctx, x, c) : xb->prepare_attention(ctx, x, c);
    // Joined along the token axis with the context first; q, k and v must share that order, and
    // the views below depend on it.
    ggml_tensor* q = ggml_ext_concat(g, pc.qkv[0], px.qkv[0], 1, ctx->cpu_gemm);
    ggml_tensor* k = ggml_ext_concat(g, pc.qkv[1], px.qkv[1], 1, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_concat(g, pc.qkv[2], px.qkv[2], 1, ctx->cpu_gemm);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, xb->num_heads, nullptr, false, ctx->flash_attn_enabled);
    const int64_t Lt = context->ne[1], Lx = x->ne[1];
    // Cuts the joint result back into its streams without copying. With 154 context and 4096 image
    // tokens, the image view starts at row 154 of each item; keeping a's own nb[2] steps over the
    // other stream's rows between items.
    ggml_tensor* at = ggml_view_3d(g, a, a->ne[0], Lt, a->ne[2], a->nb[1], a->nb[2], 0);
    ggml_tensor* ax = ggml_view_3d(g, a, a->ne[0], Lx, a->ne[2], a->nb[1], a->nb[2], Lt * a->nb[1]);
    // A pre_only context block returns null. Its q, k and v still took part in the joint
    // attention, so the image sees the text in this block too.
    ggml_tensor* new_context = cb->pre_only ? nullptr : cb->finish_attention(ctx, at, pc);
    ggml_tensor* new_x;
    if (xb->self_attn) {
        // Here the image tokens attend only to each other, using the second q, k and v.
        ggml_tensor* a2 = ggml_ext_attention_ext(ctx, px.qkv[3], px.qkv[4], px.qkv[5], xb->num_heads, nullptr, false,
                                                 ctx->flash_attn_enabled);
        new_x = xb->finish_attention_dual(ctx, ax, a2, px);
    } else {
        new_x = xb->finish_attention(ctx, ax, px);
    }
    return {new_context, new_x};
}

VectorEmbedder::VectorEmbedder(int64_t input_dim, int64_t hidden_size) {
    blocks["mlp.0"] = std::make_shared<Linear>(input_dim, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true, true);
}

ggml_tensor* VectorEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["mlp.0"])->forward(ctx, x);
    // The in-place SiLU overwrites the output of mlp.0, which has no other reader.
    return as<Linear>(blocks["mlp.2"])->forward(ctx, ggml_silu_inplace(ctx->ctx, x));
}

// The linear turns one token into the values of a whole patch: patch 2 with 16 channels makes 64.
// Modulation needs only shift and scale, as there is no residual to gate.
FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["linear"] =
        std::make_shared<Linear>(hidden_size, (int64_t)patch_size * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    auto m = modulation(ctx, blocks["adaLN_modulation.1"], c, 2);
    x = modulate(ctx->ctx, as<LayerNorm>(blocks["norm_final"])->forward(ctx, x), m[0], m[1]);
    return as<Linear>(blocks["linear"])->forward(ctx, x);
}

}  // namespace tavrin::mmdit

// ---------------------------------------------------------------------------------------------
// Network

MMDiT::MMDiT(const MMDiTConfig& config_in) : config(config_in) {
    using namespace tavrin::mmdit;
    const MMDiTConfig& c = config;
    blocks["x_embedder"] = std::make_shared<PatchEmbed>(c.patch_size, c.in_channels, c.hidden_size, true, true, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(c.hidden_size, 256);
    blocks["y_embedder"] = std::make_shared<VectorEmbedder>(c.adm_in_channels, c.hidden_size);
    blocks["context_embedder"] = std::make_shared<Linear>(c.context_size, c.context_embedder_out_channels, true, true);
    // The last block's context side is pre_only, since nothing after it reads the text. The block
    // names form the weight names, and run_joint_blocks looks the blocks up by them.
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["joint_blocks." + std::to_string(i)] =
            std::make_shared<JointBlock>(c.hidden_size, c.num_heads, c.mlp_width_factor, c.qk_norm, true,
                                         i == c.num_layers - 1, i < c.num_mmdit_x_layers);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch_size, c.out_channels);
}

// The table takes the counted number of positions, not the squared side, so a stored table that is
// not square keeps its own shape.
void MMDiT::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // F32 [hidden, positions, 1]
    params["pos_embed"] =
        ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + "pos_embed", GGML_TYPE_F32),
                           config.hidden_size, config.pos_embed_positions, 1);
}

// Takes the h x w window from the middle of the M x M table, so grids of different sizes share the
// same centre. With M = 192 and a 64 x 64 grid, top and left are 64 and the window starts at row
// 64 * 192 + 64 = 12352.
ggml_tensor* MMDiT::crop_position_embedding(GGMLRunnerContext* ctx, int64_t h, int64_t w) {
    ggml_context* c = ctx->ctx;
    const int64_t M = config.pos_embed_max_size;
    // The upper bounds repeat what latent_size_problem reports as a message, so a checked request
    // does not stop here.
    GGML_ASSERT(h >= 1 && h <= M && w >= 1 && w <= M && M * M <= config.pos_embed_positions);
    ggml_tensor* pe = params["pos_embed"];
    const int64_t top = (M - h) / 2, left = (M - w) / 2;
    // Successive grid rows lie M table entries apart, so the view strides over the columns outside
    // the window. That leaves gaps, and ggml_cont must pack the rows before they can be reshaped
    // to one token list.
    ggml_tensor* window = ggml_view_3d(c, pe, pe->ne[0], w, h, pe->nb[1], pe->nb[1] * M, (top * M + left) * pe->nb[1]);
    return ggml_reshape_3d(c, ggml_cont(c, window), pe->ne[0], w * h, 1);
}

ggml_tensor* MMDiT::run_joint_blocks(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* context,
                                     const std::vector<int>& skip_layers) {
    namespace cut = tavrin::ggml_graph_cut;
    for (int64_t i = 0; i < config.num_layers; ++i) {
        // A skipped block adds nothing to the graph; the next one receives x and context
        // unchanged.
        if (std::find(skip_layers.begin(), skip_layers.end(), (int)i) != skip_layers.end()) {
            continue;
        }
        const std::string name = "joint_blocks." + std::to_string(i);
        auto out = as<tavrin::mmdit::JointBlock>(blocks[name])->forward(ctx, context, x, c);
        context = out.first;
        x = out.second;
        // Only the last block yields a null context, so no later block can receive one, and there
        // is then no tensor to mark.
        if (context != nullptr) {
            cut::mark_graph_cut(context, "mmdit." + name, "context");
        }
        cut::mark_graph_cut(x, "mmdit." + name, "x");
    }
    return as<tavrin::mmdit::FinalLayer>(blocks["final_layer"])->forward(ctx, x, c);
}

ggml_tensor* MMDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* y,
                            ggml_tensor* context, const std::vector<int>& skip_layers) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* g = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int p = config.patch_size;
    // Rounded up, so a partial patch at the edge still gets a token: a width of 129 with patch 2
    // gives 65. The slices at the end cut the 130 columns back to 129.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;

    ggml_tensor* tokens = as<PatchEmbed>(blocks["x_embedder"])->forward(ctx, x);  // [hidden, h * w, N]
    tokens = ggml_add(g, tokens, crop_position_embedding(ctx, h, w));
    ggml_tensor* c = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [hidden, N]
    if (y != nullptr) {
        ggml_tensor* e = as<tavrin::mmdit::VectorEmbedder>(blocks["y_embedder"])->forward(ctx, y);
        // ggml_add broadcasts only its second operand, so the tensor with the larger batch goes
        // first. This lets one timestep serve a batch of pooled vectors, or the reverse.
        c = e->ne[1] > c->ne[1] ? ggml_add(g, e, c) : ggml_add(g, c, e);
    }
    // A single context is copied for every item, because the joint blocks concatenate it with
    // image tokens of batch N. The new tensor only supplies the target shape.
    if (context->ne[2] != N) {
        context = ggml_repeat(g, context, ggml_new_tensor_3d(g, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    context = as<Linear>(blocks["context_embedder"])->forward(ctx, context);  // [hidden, L, N]
    cut::mark_graph_cut(tokens, "mmdit.prelude", "x");
    cut::mark_graph_cut(c, "mmdit.prelude", "c");
    cut::mark_graph_cut(context, "mmdit.prelude", "context");

    ggml_tensor* out = run_joint_blocks(ctx, tokens, c, context, skip_layers);
    out = dit_unpatchify(g, out, h, w, p, p, false);  // [w * p, h * p, C, N]
    out = ggml_ext_slice(g, out, 1, 0, H);
    return ggml_ext_slice(g, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

// A static object gives compute a reference of the same kind as the caller's list when no list was
// supplied.
const std::vector<int>& empty_skip_layers() {
    static const std::vector<int> empty;
    return empty;
}

}  // namespace

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager)
    : MMDiTRunner(backend, tensor_storage_map, prefix, probe_mmdit_config(tensor_storage_map, prefix),
                  std::move(manager)) {}

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const MMDiTConfig& config_in, std::shared_ptr<DeviceResidencyManager> manager)
    : DiffusionModelRunner(backend, prefix, std::move(manager)), config(config_in), mmdit(config_in) {
    // The outcome is stored rather than raised, so construction finishes even when init reports
    // failure.
    init_ok_ = mmdit.init(get_params_ctx(), tensor_storage_map, prefix);
}

void MMDiTRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    mmdit.get_param_tensors(tensors, prefix);
}

// Unpacks the generic parameter record. The checks come first because x, timesteps and extra are
// dereferenced below; context and y go through tensor_or_empty, and an empty context is then
// refused by check_inputs while an empty y is accepted.
tavrin::Tensor<float> MMDiTRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const MMDiTExtra* extra = diffusion_extra<MMDiTExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries another family's record, not the MMDiT's";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context), tensor_or_empty(params.y),
                   extra->skip_layers != nullptr ? *extra->skip_layers : empty_skip_layers());
}

std::string MMDiTRunner::latent_size_problem(int64_t width, int64_t height) const {
    // Keeps the divisions below defined if the configured patch size is zero.
    const int64_t p = std::max<int64_t>(config.patch_size, 1);
    const int64_t h = (height + p - 1) / p, w = (width + p - 1) / p;
    const int64_t M = config.pos_embed_max_size;
    if (M * M > config.pos_embed_positions) {
        return "the position table holds " + std::to_string(config.pos_embed_positions) + " rows, fewer than " +
               std::to_string(M) + "x" + std::to_string(M);
    }
    // The limit counts patches, not latent cells: a side of 192 with patch 2 allows 384 cells, and
    // 385 would round up to 193 patches.
    if (h > M || w > M) {
        return "a latent of " + std::to_string(width) + "x" + std::to_string(height) + " has " + std::to_string(w) +
               "x" + std::to_string(h) + " patches; the position table has " + std::to_string(M) + " per side";
    }
    return {};
}

std::string MMDiTRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y) const {
    auto rank_ok = [](const tavrin::Tensor<float>& t) { return t.dim() >= 1 && t.dim() <= 5 && !t.empty(); };
    // The per-head reshape in project_qkv needs an exact split. The division test comes second so
    // that a head count of zero is never a divisor.
    if (config.num_heads < 1 || config.hidden_size % config.num_heads != 0) {
        return "the width " + std::to_string(config.hidden_size) + " does not split into " +
               std::to_string(config.num_heads) + " heads (the stored weights do not show the head count)";
    }
    if (!rank_ok(x)) {
        return "the latent must have 1 to 5 dimensions";
    }
    const auto xe = ggml_extents(x);
    const int64_t N = xe[3];
    if (xe[2] != config.in_channels) {
        return "the network takes " + std::to_string(config.in_channels) + " latent channels, not " +
               std::to_string(xe[2]);
    }
    const std::string size_problem = latent_size_problem(xe[0], xe[1]);
    if (!size_problem.empty()) {
        return size_problem;
    }
    // One timestep per item, or a single one that broadcasts over the batch.
    if (!rank_ok(timesteps) || (timesteps.numel() != N && timesteps.numel() != 1)) {
        return "the timesteps (" + std::to_string(timesteps.numel()) + ") do not match the batch of " +
               std::to_string(N);
    }
    if (context.empty()) {
        return "a text context is required";
    }
    const auto ce = ggml_extents(context);
    // The batch of the context sits on the third axis, unlike x, where it is the fourth. A batch
    // of 1 passes because forward repeats it.
    if (!rank_ok(context) || ce[0] != config.context_size || ce[3] != 1 || (ce[2] != N && ce[2] != 1)) {
        return "the context does not fit: width " + std::to_string(config.context_size) + ", batch " +
               std::to_string(N) + " or 1";
    }
    // The pooled vector is optional. Its batch is on the second axis, and a batch of 1 broadcasts
    // when it is added to the timestep embedding.
    if (!y.empty()) {
        const auto ye = ggml_extents(y);
        if (!rank_ok(y) || ye[0] != config.adm_in_channels || ye[2] != 1 || ye[3] != 1 || (ye[1] != N && ye[1] != 1)) {
            return "the pooled conditioning does not fit: width " + std::to_string(config.adm_in_channels);
        }
    }
    return "";
}

tavrin::Tensor<float> MMDiTRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                           const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                           const tavrin::Tensor<float>& y, std::vector<int> skip_layers) {
    // Any refusal is logged and returned as an empty tensor before a graph exists, so the runner
    // can take another request.
    const std::string error = check_inputs(x, timesteps, context, y);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // The lambda holds the arguments by reference, so it must not be run after this call returns.
    auto result =
        GGMLRunner::compute([&]() { return build_graph(x, timesteps, context, y, skip_layers); }, n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

ggml_cgraph* MMDiTRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& y,
                                      const std::vector<int>& skip_layers) {
    ggml_cgraph* gf = new_graph_custom(kMMDiTGraphNodes);
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, C, N]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [N]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [context_size, L, N]
    ggml_tensor* y_t = make_input_tensor(y);              // F32 [adm_in_channels, N]
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = mmdit.forward(&rc, x_t, t_t, y_t, context_t, skip_layers);
    // Adding the output pulls in every operation it depends on; blocks left out by skip_layers are
    // not reached and cost no nodes.
    ggml_build_forward_expand(gf, out);
    return gf;
}
