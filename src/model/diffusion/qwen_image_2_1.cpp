/*
 * Runs a diffusion transformer over one joint sequence of text, reference and generated-latent
 * tokens, and can keep the attention keys and values of the fixed prefix between sampling steps.
 * The constructor reads sizes from weight shapes, checks them and builds the network. A compute
 * call checks its inputs, selects a token layout, decides whether the prefix cache is off,
 * captured or reused, and runs one step, retrying when flash attention or memory falls short. The
 * step fills the rotary table, masks and request as members before the graph builder reads them,
 * so that order must hold.
 */
#include "model/diffusion/qwen_image_2_1.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "core/tensor/weight_types.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/dit.h"

namespace tavrin::qwen {

namespace {

constexpr size_t kGraphNodes = 40960;
constexpr float kEps = 1e-6f;
constexpr int64_t kRotaryWidth = 128;  // 16 + 56 + 56
constexpr const char* kBadInputs = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";

using tavrin::graph_prelude::as;

// The pointer refers into the catalog, so it is valid only while that map entry lives. A missing
// name gives null, which callers use as an existence test.
const TensorStorage* find(const TensorStorageMap& catalog, const std::string& name) {
    auto it = catalog.find(name);
    return it == catalog.end() ? nullptr : &it->second;
}

// Tokens [begin, end) of x [D, L, ...] (a view; contiguous on request).
ggml_tensor* tokens(ggml_context* c, ggml_tensor* x, int64_t begin, int64_t end, bool make_contiguous = true) {
    // A full range returns x itself, with no view or copy, even when contiguous output was asked
    // for.
    if (begin == 0 && end == x->ne[1]) {
        return x;
    }
    // The view keeps the row strides of x and starts begin rows in. It spans three axes, so a
    // fourth axis of x would be lost.
    ggml_tensor* v = ggml_view_3d(c, x, x->ne[0], end - begin, x->ne[2], x->nb[1], x->nb[2], (size_t)begin * x->nb[1]);
    return make_contiguous ? ggml_cont(c, v) : v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

QwenImage21Config probe_qwen_image_21_config(const TensorStorageMap& catalog, const std::string& prefix) {
    // Fields whose weight is missing keep their defaults; nothing fails here.
    // qwen_image_21_weight_problem judges the result afterwards.
    QwenImage21Config p;
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    if (const TensorStorage* t = find(catalog, scope + "img_in.weight")) {
        // A linear weight is laid out as [inputs, outputs], so one matrix yields both the latent
        // channels and the model width.
        p.in_channels = t->ne[0];
        p.hidden_size = t->ne[1];
    }
    if (const TensorStorage* t = find(catalog, scope + "proj_out.weight")) {
        p.out_channels = t->ne[1];
    }
    if (const TensorStorage* t = find(catalog, scope + "txt_in.in_layer.weight")) {
        p.context_dim = t->ne[0];
    }
    if (const TensorStorage* t = find(catalog, scope + "transformer_blocks.0.attn.norm_q.weight")) {
        // The query norm works on a single head, so its length is the head width.
        p.head_dim = t->ne[0];
    }
    if (const TensorStorage* t = find(catalog, scope + "transformer_blocks.0.img_mlp.gate_up.weight")) {
        // The fused matrix holds the gate and the value projection together, so its output is
        // twice the feed-forward width: 8192 outputs mean a width of 4096.
        p.mlp_hidden_size = t->ne[1] / 2;
        p.fused_gate_up = true;
    } else if (const TensorStorage* t = find(catalog, scope + "transformer_blocks.0.img_mlp.proj.weight")) {
        p.mlp_hidden_size = t->ne[1];
    }
    // The depth is the highest block index plus one, not a count of blocks: indices 0, 1 and 3
    // give 4. Names with an unreadable index are passed over here and reported by
    // qwen_image_21_weight_problem.
    int layers = 0;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (!tavrin::starts_with(name, scope + "transformer_blocks.")) {
            continue;
        }
        const tavrin::WeightBlockIndex block = tavrin::read_weight_block_index(name, "transformer_blocks.");
        if (block.found && block.error.empty()) {
            layers = std::max(layers, block.index + 1);
        }
    }
    if (layers > 0) {
        p.num_layers = layers;
        LOG_VERBOSE("qwen_image_2_1: layers = %d, hidden_size = %lld, context_dim = %lld", p.num_layers,
                    (long long)p.hidden_size, (long long)p.context_dim);
    }
    return p;
}

std::string qwen_image_21_weight_problem(const TensorStorageMap& catalog, const std::string& prefix,
                                         const QwenImage21Config& p) {
    // An empty result means the checkpoint can be used; otherwise the first problem found is
    // returned as text for the log.
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (tavrin::starts_with(name, scope + "transformer_blocks.")) {
            const tavrin::WeightBlockIndex block = tavrin::read_weight_block_index(name, "transformer_blocks.");
            if (!block.error.empty()) {
                return block.error;
            }
        }
    }
    // The rotary table is fixed at 128 features ({16, 56, 56}); another head width would rotate
    // the wrong features.
    if (p.head_dim != kRotaryWidth) {
        return "the weight " + scope + "transformer_blocks.0.attn.norm_q.weight gives a head width of " +
               std::to_string(p.head_dim) + "; only 128 is supported";
    }
    // The fused weight is enough by itself, while the split form needs both of its matrices. The
    // probe settles for proj alone, so a missing gate_layer is caught here.
    if (find(catalog, scope + "transformer_blocks.0.img_mlp.gate_up.weight") == nullptr &&
        (find(catalog, scope + "transformer_blocks.0.img_mlp.proj.weight") == nullptr ||
         find(catalog, scope + "transformer_blocks.0.img_mlp.gate_layer.weight") == nullptr)) {
        return "no feed-forward weight " + scope + "transformer_blocks.0.img_mlp.gate_up.weight (fused) or " + scope +
               "transformer_blocks.0.img_mlp.gate_layer.weight and .proj.weight (split)";
    }
    // The remainder is safe to compute because the head width is known to be 128 by now. The first
    // comparison is needed for a width of 0, which would pass the remainder test. A width of 4096
    // gives 32 heads; 4100 leaves 4 over and is refused.
    if (p.hidden_size < p.head_dim || p.hidden_size % p.head_dim != 0 || p.in_channels < 1 || p.out_channels < 1 ||
        p.context_dim < 1 || p.mlp_hidden_size < 1) {
        return "the weight " + scope + "img_in.weight gives a width of " + std::to_string(p.hidden_size) +
               " that is not a whole number of heads of " + std::to_string(p.head_dim);
    }
    return "";
}

bool qwen_image_21_cache_type_castable(ggml_type type) {
    // F32 is the type the capture stores without a cast, so it needs no conversion support.
    if (type == GGML_TYPE_F32) {
        return true;
    }
    // The program's own types past ggml's (the one-byte floats, q2_0) have no cast of ggml's.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_get_type_traits(type)->to_float == nullptr ||
        ggml_get_type_traits_cpu(type)->from_float == nullptr) {
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        return false;
    }
    // Room for the headers of exactly three tensors (source, cast, cast back). With no_alloc set
    // no data is reserved, because the operations are only described to the device and never run.
    const ggml_init_params scratch = {3 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(scratch));
    if (!ctx) {
        return false;
    }
    // One block is the shortest row a block-quantized type accepts.
    ggml_tensor* src = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, ggml_blck_size(type));
    ggml_tensor* to = ggml_cast(ctx.get(), src, type);
    ggml_tensor* back = ggml_cast(ctx.get(), to, GGML_TYPE_F32);
    // Both directions are needed: capture_prefix casts to the cache type and prepend_cached_prefix
    // casts back.
    return ggml_backend_dev_supports_op(cpu, to) && ggml_backend_dev_supports_op(cpu, back);
}

QwenImage21Options parse_qwen_image_21_options(const char* model_args, int64_t hidden_size) {
    // Keys other than the two below are skipped without a message. A rejected value logs a warning
    // and leaves the option as it was.
    QwenImage21Options o;
    for (const auto& [key, value] : tavrin::parse_key_value_args(model_args, "model arg")) {
        if (key == "qwen_image_2_1_prefix_cache") {
            bool on = true;
            if (tavrin::parse_strict_bool(value, on)) {
                o.prefix_cache = on;
            } else {
                LOG_WARN("ignoring invalid Qwen Image 2.1 model arg '%s=%s'", key.c_str(), value.c_str());
            }
            continue;
        }
        if (key != "qwen_image_2_1_prefix_cache_type") {
            continue;
        }
        if (value == "auto") {
            // An unset type lets prefix_request choose between F16 and F32 for each call, and it
            // also arms the fallback from F16 to F32.
            o.prefix_cache_type.reset();
            continue;
        }
        const ggml_type type = tavrin_type_to_ggml_type(str_to_tavrin_type(value.c_str()));
        if (type == TAVRIN_GGML_TYPE_NONE) {
            LOG_WARN("ignoring unknown Qwen Image 2.1 cache type '%s'", value.c_str());
        } else if (!qwen_image_21_cache_type_castable(type)) {
            LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': runtime conversion to and from F32 is unavailable",
                     value.c_str());
        } else if (hidden_size % ggml_blck_size(type) != 0) {
            // A cached row holds hidden_size values and must be a whole number of blocks. With
            // blocks of 256, a width of 4096 fits as 16 blocks, while 4224 would need 16.5.
            LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': block size %lld does not divide hidden size %lld",
                     value.c_str(), (long long)ggml_blck_size(type), (long long)hidden_size);
        } else {
            o.prefix_cache_type = type;
        }
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Blocks

ggml_tensor* QwenImage21ZeroCenterRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The weight is stored as an offset from one: the normalized input is multiplied by 1 + w, so
    // a weight of zero leaves it unscaled. An adapter patches the stored offset, so its change
    // must be applied before the one is added.
    ggml_tensor* w = params["weight"];
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, prefix + "weight");
    }
    ggml_tensor* y = ggml_rms_norm(ctx->ctx, x, eps);
    return ggml_mul(ctx->ctx, y, ggml_scale_bias(ctx->ctx, w, 1.0f, 1.0f));
}

QwenImage21TextProjection::QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size) {
    // These keys form part of the weight names in the checkpoint, such as txt_in.in_layer.weight,
    // so renaming one breaks loading.
    blocks["text_norm"] = std::make_shared<QwenImage21ZeroCenterRMSNorm>(context_dim, kEps);
    blocks["in_layer"] = std::make_shared<Linear>(context_dim, hidden_size, false);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* QwenImage21TextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    ggml_tensor* x = as<QwenImage21ZeroCenterRMSNorm>(blocks["text_norm"])->forward(ctx, context);
    x = as<Linear>(blocks["in_layer"])->forward(ctx, x);
    x = ggml_gelu(ctx->ctx, x);
    return as<Linear>(blocks["out_layer"])->forward(ctx, x);
}

QwenImage21Attention::QwenImage21Attention(int64_t hidden_size, int64_t head_dim)
    : QwenImageAttention(hidden_size, head_dim, hidden_size / head_dim, 0, 0, false, false, kEps) {
    // Text and image tokens share one set of projections here. Blocks left under these names would
    // add parameters that forward never reads. Erasing a name that is not there does nothing.
    for (const char* name : {"add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k", "to_add_out"}) {
        blocks.erase(name);
    }
}

void QwenImage21Attention::capture_prefix(GGMLRunnerContext* ctx, const QwenImage21PrefixCache& cache, ggml_tensor* q,
                                          ggml_tensor* k, ggml_tensor* v) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // Appends the queries and all they depend on to the graph now, so these nodes stand ahead of
    // those that the cache copies add.
    if (ctx->gf != nullptr) {
        ggml_build_forward_expand(ctx->gf, q);
    }
    // The heads are folded back into one width: 128 values times 32 heads give rows of 4096.
    const int64_t hidden = v->ne[0] * v->ne[1], p = cache.tokens;
    auto keep = [&](ggml_tensor* prefix, const char* name) {
        // The 2D shape is just a container of the right element count. For values a row is one
        // token; for keys, whose tokens lie on axis 1, a row is a run of tokens of the same head.
        // prepend_cached_prefix must therefore reshape each with its own axis order. The copy is
        // also needed because a key view that stops short of the full length has gaps between
        // heads.
        ggml_tensor* t = ggml_cont_2d(c, prefix, hidden, p);  // [hidden, p]
        if (cache.type != GGML_TYPE_F32) {
            t = ggml_cast(c, t, cache.type);
        }
        cut::mark_graph_cut(t, cache.cut_group, name);
        // The name must match the one built in prefix_cache_complete and prepend_cached_prefix:
        // the block's key followed by .k or .v.
        ctx->cache_tensor(cache.key + "." + name, t);
    };
    // Keys [head_dim, L, heads] (tokens on axis 1), values [head_dim, heads, L] (tokens on axis 2).
    keep(ggml_view_3d(c, k, k->ne[0], p, k->ne[2], k->nb[1], k->nb[2], 0), "k");
    // Queries are not kept, since a reusing step computes no output for prefix tokens.
    keep(ggml_view_3d(c, v, v->ne[0], v->ne[1], p, v->nb[1], v->nb[2], 0), "v");
}

void QwenImage21Attention::prepend_cached_prefix(GGMLRunnerContext* ctx, const QwenImage21PrefixCache& cache,
                                                 ggml_tensor** k, ggml_tensor** v) {
    ggml_context* c = ctx->ctx;
    // The lookup function may be unset, which counts as a missing tensor. Reuse must therefore be
    // requested only after prefix_cache_complete has found each block's pair, or the assertion
    // below aborts the program.
    ggml_tensor* prefix_k = ctx->get_cached_tensor ? ctx->get_cached_tensor(cache.key + ".k") : nullptr;
    ggml_tensor* prefix_v = ctx->get_cached_tensor ? ctx->get_cached_tensor(cache.key + ".v") : nullptr;
    GGML_ASSERT(prefix_k != nullptr && prefix_v != nullptr);
    // Back to the type of the current keys and values (a whole number of blocks per row: the
    // cache type's block size divides the width).
    if (prefix_k->type != (*k)->type) {
        prefix_k = ggml_cast(c, prefix_k, (*k)->type);
    }
    if (prefix_v->type != (*v)->type) {
        prefix_v = ggml_cast(c, prefix_v, (*v)->type);
    }
    // The token count has to be read from the stored [hidden, p] shape before the reshape replaces
    // it.
    const int64_t d = (*v)->ne[0], heads = (*v)->ne[1], p = prefix_k->ne[1];
    // Undoes the flattening of capture_prefix. The stored keys were already rotated, so they are
    // joined to the new ones without going through the rotary embedding again.
    prefix_k = ggml_reshape_4d(c, prefix_k, d, p, heads, 1);
    prefix_v = ggml_reshape_4d(c, prefix_v, d, heads, p, 1);
    *k = ggml_concat(c, prefix_k, *k, 1);
    *v = ggml_concat(c, prefix_v, *v, 2);
}

ggml_tensor* QwenImage21Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                           const QwenImage21TokenLayout& layout, const std::vector<ggml_tensor*>& masks,
                                           const QwenImage21PrefixCache& cache) {
    ggml_context* c = ctx->ctx;
    // L is the length of the sequence passed in: the joint sequence normally, the generated
    // latent's tokens alone on reuse.
    const int64_t heads = x->ne[0] / dim_head, L = x->ne[1];
    auto project = [&](const char* linear) {
        ggml_tensor* y = as<Linear>(blocks[linear])->forward(ctx, x);
        return ggml_reshape_4d(c, y, dim_head, heads, L, 1);  // [head_dim, heads, L, 1]
    };
    ggml_tensor* q = as<RMSNorm>(blocks["norm_q"])->forward(ctx, project("to_q"));
    ggml_tensor* k = as<RMSNorm>(blocks["norm_k"])->forward(ctx, project("to_k"));
    ggml_tensor* v = project("to_v");
    // The rotation moves the tokens of queries and keys to axis 1. Values are not rotated and keep
    // their tokens on axis 2, which is why views and concatenations below treat the two
    // differently.
    q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [head_dim, L, heads]
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    auto attend = [&](ggml_tensor* qs, ggml_tensor* ks, ggml_tensor* vs, ggml_tensor* mask) {
        bool flash = false;
        ggml_tensor* a =
            ggml_ext_attention_ext(ctx, qs, ks, vs, heads, mask, true, ctx->flash_attn_enabled, 1.0f, &flash);
        // The flag is combined over the attention calls of the graph, so one call that did not use
        // flash attention leaves it false for good.
        if (cache.flash_attention_ok != nullptr) {
            *cache.flash_attention_ok = *cache.flash_attention_ok && flash;
        }
        return a;
    };
    ggml_tensor* out = nullptr;
    if (cache.reuse()) {
        // No mask is needed: the generated latent is the last segment, so its queries may see the
        // whole prefix and one another.
        prepend_cached_prefix(ctx, cache, &k, &v);
        out = attend(q, k, v, nullptr);
    } else {
        // Capture only adds copies to the graph; the full attention below still runs on the
        // unchanged tensors.
        if (cache.mode == QwenImage21PrefixMode::capture) {
            capture_prefix(ctx, cache, q, k, v);
        }
        // Attention is causal between segments. With segments [0, 10), [10, 110) and [110, 366),
        // queries 10 to 109 see keys 0 to 109 and nothing later. The prefix thus never depends on
        // the generated latent, which is what makes its keys and values reusable.
        for (size_t s = 0; s < layout.segments.size(); ++s) {
            const QwenImage21Segment& seg = layout.segments[s];
            // Queries of the segment, keys and values of every token up to its end.
            ggml_tensor* qs = tokens(c, q, seg.begin, seg.end);
            ggml_tensor* ks = tokens(c, k, 0, seg.end);
            ggml_tensor* vs =
                seg.end == L ? v : ggml_view_4d(c, v, dim_head, heads, seg.end, 1, v->nb[1], v->nb[2], v->nb[3], 0);
            // A missing or null mask lets the segment see every token up to its end.
            ggml_tensor* a = attend(qs, ks, vs, s < masks.size() ? masks[s] : nullptr);
            // Results are appended in loop order, so the segments must follow one another from
            // token 0 without gaps for the output to line up with x.
            out = out == nullptr ? a : ggml_ext_concat(c, out, a, 1, ctx->cpu_gemm);
        }
    }
    ggml_set_name(out, "qwen_image_2_1.attention");
    auto* to_out = as<Linear>(blocks["to_out.0"]);
    // On these two backends the output projection is forced to F32 precision. The flag stays set
    // on the block after this call.
    if (backend_name_contains(ctx->backend, "Vulkan") || backend_name_contains(ctx->backend, "ROCm")) {
        to_out->force_prec_f32 = true;
    }
    return to_out->forward(ctx, out);
}

QwenImage21TransformerBlock::QwenImage21TransformerBlock(int64_t hidden_size, int64_t head_dim, int64_t mlp_hidden_size,
                                                         bool fused_gate_up)
    : fused_gate_up(fused_gate_up) {
    blocks["img_norm1"] = std::make_shared<LayerNorm>(hidden_size, kEps, false, false);
    blocks["img_norm2"] = std::make_shared<LayerNorm>(hidden_size, kEps, false, false);
    blocks["attn"] = std::make_shared<QwenImage21Attention>(hidden_size, head_dim);
    // The layout must be the one found in the checkpoint, because these block names decide which
    // weights are looked up.
    if (fused_gate_up) {
        blocks["img_mlp.gate_up"] = std::make_shared<Linear>(hidden_size, 2 * mlp_hidden_size, false);
    } else {
        blocks["img_mlp.proj"] = std::make_shared<Linear>(hidden_size, mlp_hidden_size, false);
        blocks["img_mlp.gate_layer"] = std::make_shared<Linear>(hidden_size, mlp_hidden_size, false);
    }
    blocks["img_mlp.out"] = std::make_shared<Linear>(mlp_hidden_size, hidden_size, false);
}

namespace {

// A scale multiplies the input of a branch, a gate its output before the residual addition. For a
// factor input of 0 the scale is 1 and changes nothing, while the gate is 0 and removes the
// branch.
enum class ModKind { scale, gate };

// x [D, L, 1] times the factor of m [D, 2] (1 + m, or tanh(m)): column 1 for tokens [0, p), column
// 0 for the rest. The products read their token ranges in place.
ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* m, int64_t p, ModKind kind, bool cpu_gemm) {
    ggml_tensor* f = kind == ModKind::scale ? ggml_scale_bias(c, m, 1.0f, 1.0f) : ggml_tanh(c, m);
    ggml_tensor* f_step = ggml_view_2d(c, f, f->ne[0], 1, f->nb[1], 0);
    // p must stay below the token count, since this part is computed unconditionally and needs at
    // least one token.
    ggml_tensor* tail = ggml_mul(c, tokens(c, x, p, x->ne[1], false), f_step);
    // Without a prefix the concatenation is skipped, which also avoids a view of zero tokens.
    if (p <= 0) {
        return tail;
    }
    // The offset of one row stride selects column 1, the factors made from timestep 0.
    ggml_tensor* f_zero = ggml_view_2d(c, f, f->ne[0], 1, f->nb[1], f->nb[1]);
    return ggml_ext_concat(c, ggml_mul(c, tokens(c, x, 0, p, false), f_zero), tail, 1, cpu_gemm);
}

}  // namespace

ggml_tensor* QwenImage21TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                  const std::vector<ggml_tensor*>& m, ggml_tensor* pe,
                                                  const QwenImage21TokenLayout& layout,
                                                  const std::vector<ggml_tensor*>& masks,
                                                  const QwenImage21PrefixCache& cache) {
    ggml_context* c = ctx->ctx;
    // On reuse the sequence no longer holds the prefix, so a split at the layout's count would
    // give generated tokens the factors of timestep 0.
    const int64_t p = cache.reuse() ? 0 : layout.prefix_tokens;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<LayerNorm>(blocks[name])->forward(ctx, t); };
    auto linear = [&](const char* name, ggml_tensor* t) { return as<Linear>(blocks[name])->forward(ctx, t); };

    // The factors are consumed in a fixed order: attention scale, attention gate, feed-forward
    // scale, feed-forward gate. It must match the order of the four chunks cut in
    // QwenImage21Model::forward.
    ggml_tensor* a = modulate(c, norm("img_norm1", x), m[0], p, ModKind::scale, ctx->cpu_gemm);
    a = as<QwenImage21Attention>(blocks["attn"])->forward(ctx, a, pe, layout, masks, cache);
    ggml_tensor* h = ggml_add(c, x, modulate(c, a, m[1], p, ModKind::gate, ctx->cpu_gemm));

    ggml_tensor* b = modulate(c, norm("img_norm2", h), m[2], p, ModKind::scale, ctx->cpu_gemm);
    ggml_tensor* f = nullptr;
    if (fused_gate_up) {
        f = ggml_ext_swiglu(c, linear("img_mlp.gate_up", b), true);  // second half * SiLU(first half)
    } else {
        // The split form computes the same product as the fused one: SiLU of gate_layer times
        // proj.
        f = ggml_swiglu_split(c, linear("img_mlp.gate_layer", b), linear("img_mlp.proj", b));
    }
    f = linear("img_mlp.out", f);
    return ggml_add(c, h, modulate(c, f, m[3], p, ModKind::gate, ctx->cpu_gemm));
}

QwenImage21Model::QwenImage21Model(const QwenImage21Config& params_in) : params(params_in) {
    const QwenImage21Config& p = params;
    const int64_t D = p.hidden_size;
    blocks["time_text_embed.timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, D, D, false);
    blocks["txt_in"] = std::make_shared<QwenImage21TextProjection>(p.context_dim, D);
    blocks["img_in"] = std::make_shared<Linear>(p.in_channels, D, false);
    // Four factors of width D, computed once per step and shared by all blocks.
    blocks["modulation.1"] = std::make_shared<Linear>(D, 4 * D, false);
    blocks["norm_out.linear"] = std::make_shared<Linear>(D, D, false);
    blocks["norm_out.norm"] = std::make_shared<LayerNorm>(D, kEps, false, false);
    blocks["proj_out"] = std::make_shared<Linear>(D, p.out_channels, false);
    for (int i = 0; i < p.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<QwenImage21TransformerBlock>(D, p.head_dim, p.mlp_hidden_size, p.fused_gate_up);
    }
}

ggml_tensor* QwenImage21Model::joint_sequence(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                              const std::vector<ggml_tensor*>& references,
                                              const QwenImage21TokenLayout& layout) {
    ggml_context* c = ctx->ctx;
    // The whole text is projected once, and the text segments then take their rows from the
    // result.
    ggml_tensor* txt = as<QwenImage21TextProjection>(blocks["txt_in"])->forward(ctx, context);  // [D, R, 1]
    ggml_tensor* seq = nullptr;
    for (const QwenImage21Segment& seg : layout.segments) {
        ggml_tensor* part = nullptr;
        if (seg.is_text()) {
            // source_row counts rows of the text, not positions in the joint sequence: a segment
            // with source_row 5 and length 10 takes rows 5 to 14.
            part = tokens(c, txt, seg.source_row, seg.source_row + seg.length());
        } else {
            // The index just past the references stands for the generated latent: with two
            // references, 0 and 1 are references and 2 is x. compute appends its geometry in the
            // same order.
            ggml_tensor* latent = (size_t)seg.image_index == references.size() ? x : references[seg.image_index];
            // With a patch size of 1 each latent position becomes a token, so a 64 by 64 latent
            // gives 4096 tokens.
            part = as<Linear>(blocks["img_in"])->forward(ctx, dit_patchify(c, latent, 1, 1, true));  // [D, H W, 1]
        }
        seq = seq == nullptr ? part : ggml_ext_concat(c, seq, part, 1, ctx->cpu_gemm);
    }
    return seq;
}

ggml_tensor* QwenImage21Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                       ggml_tensor* context, const std::vector<ggml_tensor*>& references,
                                       ggml_tensor* pe, const QwenImage21TokenLayout& layout,
                                       const std::vector<ggml_tensor*>& masks, const QwenImage21PrefixCache& cache) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // Column 0: the step's timestep; column 1: timestep 0 (the prefix).
    ggml_tensor* pair = ggml_concat(c, timesteps, ggml_ext_zeros_like(c, timesteps), 0);
    // Both columns go through the same embedder and projection, so the tensors derived from them
    // keep the prefix in column 1. Because that column is the same at each step, prefix keys and
    // values captured in one step remain right in later ones.
    ggml_tensor* proj = ggml_ext_timestep_embedding(c, pair, 256, 10000, 1.0f);  // [256, 2]
    ggml_tensor* e = as<TimestepEmbedding>(blocks["time_text_embed.timestep_embedder"])->forward(ctx, proj);
    ggml_tensor* s = ggml_silu(c, e);                                        // [D, 2]
    ggml_tensor* mod = as<Linear>(blocks["modulation.1"])->forward(ctx, s);  // [4 D, 2]
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(c, mod, 4, 0);        // 4 x [D, 2]

    // Reuse: the generated latent's tokens alone; the prefix's keys and values come from the cache.
    ggml_tensor* seq = cache.reuse() ? as<Linear>(blocks["img_in"])->forward(ctx, dit_patchify(c, x, 1, 1, true))
                                     : joint_sequence(ctx, x, context, references, layout);  // [D, tokens, 1]
    cut::mark_graph_cut(seq, "qwen_image_2_1.prelude", "joint");
    // A copy is taken so that each block can have its own key and cut group while the mode, type
    // and token count stay shared.
    QwenImage21PrefixCache block_cache = cache;
    for (int i = 0; i < params.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        // Block 3 of the request key K gets K.3, to which the attention adds .k or .v.
        block_cache.key = cache.key + "." + std::to_string(i);
        block_cache.cut_group = "qwen_image_2_1." + name;
        seq = as<QwenImage21TransformerBlock>(blocks[name])->forward(ctx, seq, m, pe, layout, masks, block_cache);
        cut::mark_graph_cut(seq, block_cache.cut_group, "joint");
    }
    // The prefix serves only as context and has no output. On reuse it was never in the sequence,
    // so cutting again would remove generated tokens.
    if (!cache.reuse()) {
        seq = tokens(c, seq, layout.prefix_tokens, seq->ne[1]);
    }

    // Takes column 0 alone, the step's own timestep, as no prefix token is left to need column 1.
    ggml_tensor* scale = as<Linear>(blocks["norm_out.linear"])->forward(ctx, ggml_ext_slice(c, s, 1, 0, 1));
    ggml_tensor* y = as<LayerNorm>(blocks["norm_out.norm"])->forward(ctx, seq);
    y = ggml_mul(c, y, ggml_scale_bias(c, scale, 1.0f, 1.0f));
    y = as<Linear>(blocks["proj_out"])->forward(ctx, y);  // [out_channels, H W, 1]
    // Height comes before width here, the reverse of the latent's axis order.
    return dit_unpatchify(c, y, x->ne[1], x->ne[0], 1, 1, true);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

// x [W, H, C, 1] with C the network's channels.
bool is_latent(const tavrin::Tensor<float>& t, int64_t channels) {
    // The test on dim() must come before the shape is indexed at 2 and 3.
    return !t.empty() && t.dim() == 4 && t.shape()[2] == channels && t.shape()[3] == 1;
}

}  // namespace

QwenImage21Runner::QwenImage21Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager,
                                     const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    params_ = probe_qwen_image_21_config(tensor_storage_map, prefix);
    // The steps depend on one another: the options need the probed width, and the network is built
    // only from a configuration that passed. After a problem here model_ stays null.
    init_error_ = qwen_image_21_weight_problem(tensor_storage_map, prefix, params_);
    if (init_error_.empty()) {
        options_ = parse_qwen_image_21_options(model_args, params_.hidden_size);
        model_ = std::make_unique<QwenImage21Model>(params_);
        init_ok_ = model_->init(get_params_ctx(), tensor_storage_map, prefix);
        if (!init_ok_) {
            init_error_ = "a weight of the checkpoint cannot be used (see the log)";
        } else {
            // A successful init is not enough: the network's parameters are also compared with the
            // checkpoint, and init_ok_ becomes true only if that finds no problem.
            std::map<std::string, ggml_tensor*> tensors;
            model_->get_param_tensors(tensors, prefix);
            init_error_ = tavrin::network_weights::problem(tensor_storage_map, tensors,
                                                           {prefix.empty() ? "" : prefix + ".", false, false});
            init_ok_ = init_error_.empty();
        }
    }
    // Failure is logged and remembered rather than thrown; compute then returns an empty tensor
    // each time.
    if (!init_error_.empty()) {
        LOG_ERROR("%s: cannot build the network: %s", get_desc().c_str(), init_error_.c_str());
    }
}

void QwenImage21Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    // The network may be null after a failed construction, in which case nothing is added.
    if (model_ != nullptr) {
        model_->get_param_tensors(tensors, prefix);
    }
}

tavrin::Tensor<float> QwenImage21Runner::compute(int n_threads, const DiffusionParams& params) {
    if (!init_ok_) {
        LOG_ERROR("%s: the network was not built: %s", get_desc().c_str(), init_error_.c_str());
        return {};
    }
    // If the latent or the timestep is absent, this check is skipped and the shape test below
    // rejects the call, since both are then read as empty tensors.
    if (params.x != nullptr && params.timesteps != nullptr) {
        if (const std::string missing = missing_diffusion_inputs(params); !missing.empty()) {
            LOG_ERROR("%s: %s", get_desc().c_str(), missing.c_str());
            return {};
        }
    }
    const tavrin::Tensor<float>& x = tensor_or_empty(params.x);
    const tavrin::Tensor<float>& t = tensor_or_empty(params.timesteps);
    const tavrin::Tensor<float>& context = tensor_or_empty(params.context);
    // The element count must equal width times rows, so further axes can only be 1. A shape of
    // [4096, 77, 2] has twice that many elements and is refused as a batch of two.
    const bool context_ok = !context.empty() && context.dim() >= 2 && context.shape()[0] == params_.context_dim &&
                            context.numel() == context.shape()[0] * context.shape()[1];
    // The count of timesteps is tested before the first value is read, which keeps an empty tensor
    // from being indexed.
    if (!is_latent(x, params_.in_channels) || !context_ok || t.numel() != 1 || !std::isfinite(t.values()[0])) {
        LOG_ERROR("%s", kBadInputs);
        return {};
    }
    // Static, because refs below is a reference that may bind to it.
    static const std::vector<tavrin::Tensor<float>> empty_refs;
    const auto& refs = params.ref_latents != nullptr && params.ref_latents_enabled ? *params.ref_latents : empty_refs;
    QwenImage21Geometry geometry;
    for (const auto& r : refs) {
        if (!is_latent(r, params_.in_channels)) {
            LOG_ERROR("Qwen Image 2.1: invalid reference latent shape");
            return {};
        }
        // The geometry is stored as height, then width, while the latent's shape starts with the
        // width.
        geometry.push_back({r.shape()[1], r.shape()[0]});
    }
    // The generated latent must come last: joint_sequence recognizes it by the index that follows
    // the references.
    geometry.push_back({x.shape()[1], x.shape()[0]});
    const QwenImage21Extra* extra = diffusion_extra<QwenImage21Extra>(params);
    try {
        layout_ = select_token_layout(context.shape()[1], extra != nullptr ? extra->image_slots : nullptr,
                                      extra != nullptr ? extra->compact_layout : nullptr, geometry);
    } catch (const QwenImage21LayoutError& e) {
        LOG_ERROR("%s", e.what());
        return {};
    }
    // A stopped runner starts a new sampling run: its cache is emptied by the compute, and the
    // switches of the previous run no longer hold.
    if (!is_started()) {
        // The fingerprints are cleared with the switches, as they describe cached tensors that do
        // not outlast the run.
        prefix_cache_off_for_run_ = false;
        prefix_cache_f32_for_run_ = false;
        captured_fingerprints_.clear();
    }
    const CallInputs in{x, t, context, refs};
    return compute_cached(n_threads, prefix_request(params, in), in);
}

namespace {

// FNV-1a over 64-bit words.
class Fingerprint {
public:
    void add(uint64_t word) {
        h_ ^= word;
        h_ *= 0x100000001b3ULL;
    }
    void add_floats(const tavrin::Tensor<float>& t) {
        // The shape goes in before the data, so equal values in another shape give another
        // fingerprint.
        add((uint64_t)t.dim());
        for (int64_t d : t.shape()) {
            add((uint64_t)d);
        }
        const float* v = t.data();
        const int64_t n = t.numel();
        int64_t i = 0;
        // Two floats are hashed per word; with five values, two words are followed by the last
        // value alone. The bits are compared, not the numbers, so 0.0 and -0.0 differ.
        for (; i + 1 < n; i += 2) {
            uint64_t word = 0;
            std::memcpy(&word, v + i, sizeof(word));
            add(word);
        }
        if (i < n) {
            uint32_t last = 0;
            std::memcpy(&last, v + i, sizeof(last));
            add(last);
        }
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

const char* kFlashFallbackLine =
    "Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run";
const char* kIncompleteLine = "Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run";
const char* kOutOfMemoryLine =
    "Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling run";

}  // namespace

QwenImage21PrefixCache QwenImage21Runner::prefix_request(const DiffusionParams& params, const CallInputs& in) {
    QwenImage21PrefixCache r;
    const QwenImage21Extra* extra = diffusion_extra<QwenImage21Extra>(params);
    // Returns a default request, the same one compute_cached uses to run without the cache. Slot 0
    // means the caller named no place to cache in.
    if (!options_.prefix_cache || extra == nullptr || prefix_cache_off_for_run_ || extra->prefix_slot == 0 ||
        layout_.prefix_tokens < 1) {
        return r;
    }
    const GGMLRunner::BlockSettings& b = block_settings();
    // Slot 3 with wrapping on x alone gives qwen_image_2_1.prefix.3.circular.10. Slots and wrap
    // settings thus have separate entries.
    r.key = "qwen_image_2_1.prefix." + std::to_string(extra->prefix_slot) + ".circular." +
            std::to_string(b.circular_x ? 1 : 0) + std::to_string(b.circular_y ? 1 : 0);
    r.slot = extra->prefix_slot;
    r.tokens = layout_.prefix_tokens;
    if (options_.prefix_cache_type.has_value()) {
        r.type = *options_.prefix_cache_type;
    } else {
        // This only predicts from the settings that flash attention will run. The attention blocks
        // report what really happened, and compute_cached switches to F32 if the guess was wrong.
        const bool flash = !prefix_cache_f32_for_run_ && b.flash_attn_enabled && !b.sage_attn_enabled &&
                           (b.attn_scale <= 0.0f || b.attn_scale == 1.0f);
        r.type = flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
    }
    // What the prefix is made of: its layout, rows and references, and the rotary table's wrap.
    Fingerprint f;
    // The segments include the generated latent's range, so a change in its token count also makes
    // the cache miss.
    f.add((uint64_t)layout_.prefix_tokens);
    for (const QwenImage21Segment& seg : layout_.segments) {
        f.add((uint64_t)seg.begin);
        f.add((uint64_t)seg.end);
        f.add((uint64_t)seg.source_row);
        f.add((uint64_t)(int64_t)seg.image_index);
    }
    f.add_floats(in.context);
    for (const auto& ref : in.refs) {
        f.add_floats(ref);
    }
    // One bit per axis: x alone gives 2, y alone 1, both 3.
    f.add((b.circular_x ? 2u : 0u) | (b.circular_y ? 1u : 0u));
    r.fingerprint = f.value();
    // Must come last, because the completeness check compares key, type, token count and
    // fingerprint.
    r.mode = prefix_cache_complete(r) ? QwenImage21PrefixMode::reuse : QwenImage21PrefixMode::capture;
    return r;
}

bool QwenImage21Runner::prefix_cache_complete(const QwenImage21PrefixCache& request) {
    // Without blocks there is nothing to store, so the cache counts as complete.
    if (params_.num_layers <= 0) {
        return true;
    }
    // The fingerprint ties the stored tensors to the inputs they were computed from; matching
    // names and shapes alone could belong to another prompt of equal length.
    auto fp = captured_fingerprints_.find(request.key);
    if (fp == captured_fingerprints_.end() || fp->second != request.fingerprint) {
        return false;
    }
    // One missing or differing tensor rejects the whole cache. Entries captured as F16 do not
    // satisfy a request for F32, for example.
    for (int i = 0; i < params_.num_layers; ++i) {
        for (const char* part : {".k", ".v"}) {
            const ggml_tensor* t = runner_cache().get(request.key + "." + std::to_string(i) + part);
            if (t == nullptr || t->type != request.type || t->ne[0] != params_.hidden_size ||
                t->ne[1] != request.tokens || t->ne[2] != 1 || t->ne[3] != 1) {
                return false;
            }
        }
    }
    return true;
}

void QwenImage21Runner::drop_prefix_cache() {
    // Tensors and fingerprints go together, and for all slots, not just the current one.
    free_cache_ctx_and_buffer();
    captured_fingerprints_.clear();
}

tavrin::Tensor<float> QwenImage21Runner::compute_cached(int n_threads, QwenImage21PrefixCache request,
                                                        const CallInputs& in) {
    tavrin::Tensor<float> out = compute_step(n_threads, request, in);
    // An empty result with this flag cleared means build_graph gave up on the F16 cache. The retry
    // must capture even if the request was to reuse, since the old entries have just been dropped.
    if (out.empty() && !flash_ok_) {
        drop_prefix_cache();
        // Later calls of the same run then choose F32 in prefix_request and do not repeat the
        // failed attempt.
        prefix_cache_f32_for_run_ = true;
        request.mode = QwenImage21PrefixMode::capture;
        request.type = GGML_TYPE_F32;
        LOG_DEBUG("%s", kFlashFallbackLine);
        out = compute_step(n_threads, request, in);
    }
    if (!out.empty() && request.mode == QwenImage21PrefixMode::capture) {
        // Recorded only after a successful step, and before the check below, which looks the
        // fingerprint up.
        captured_fingerprints_[request.key] = request.fingerprint;
        if (prefix_cache_complete(request)) {
            LOG_DEBUG("Qwen Image 2.1: cached prefix %llu (%lld tokens, %s)", (unsigned long long)request.slot,
                      (long long)request.tokens, ggml_type_name(request.type));
        } else {
            // An incomplete cache costs only the speedup: the output came from a full pass and is
            // still returned.
            drop_prefix_cache();
            prefix_cache_off_for_run_ = true;
            LOG_WARN("%s", kIncompleteLine);
        }
        return out;
    }
    // A retry makes sense only if there is cache memory to give back: either this step used the
    // cache, or an earlier capture, perhaps for another slot, still holds some.
    if (out.empty() && last_error() == kOutOfMemory &&
        (request.mode != QwenImage21PrefixMode::off || !captured_fingerprints_.empty())) {
        drop_prefix_cache();
        prefix_cache_off_for_run_ = true;
        LOG_WARN("%s", kOutOfMemoryLine);
        // Tried once; if this also fails, the empty result goes to the caller.
        return compute_step(n_threads, QwenImage21PrefixCache(), in);
    }
    return out;
}

tavrin::Tensor<float> QwenImage21Runner::compute_step(int n_threads, const QwenImage21PrefixCache& request,
                                                      const CallInputs& in) {
    // Reset for each attempt, so a fallback seen in the previous one does not carry over.
    flash_ok_ = true;
    request_ = request;
    // Flash attention is watched only when F16 was chosen automatically. With a type set by option
    // the pointer is left alone and no fallback is triggered.
    if (!options_.prefix_cache_type.has_value() && request.type == GGML_TYPE_F16) {
        request_.flash_attention_ok = &flash_ok_;
    }
    const bool reuse = request.reuse();
    const int64_t skip = reuse ? layout_.prefix_tokens : 0;
    RopeEmbedding embedding;
    embedding.batch_size = 1;
    // The remaining tokens keep their original positions instead of restarting at zero, so they
    // stay consistent with the cached keys, which were rotated at theirs.
    embedding.ids.assign(layout_.positions.begin() + skip, layout_.positions.end());
    // Regions are shifted to the shortened sequence: after a prefix of 100 tokens, one that began
    // at 100 begins at 0, and one that began at 20 is left out. The loop works on copies, so
    // layout_ stays intact for a retry.
    for (tavrin::rope::Region region : layout_.regions) {
        if ((int64_t)region.begin >= skip) {
            region.begin -= (uint64_t)skip;
            embedding.positions.regions.push_back(region);
        }
    }
    embedding.positions.token_count = (uint64_t)embedding.ids.size();
    embedding.values = tavrin::rope::embed_nd(embedding.ids, 1, std::vector<float>(3, 10000.0f), params_.axes_dim, 0,
                                              &embedding.frequencies);
    rope_table_ = tavrin::rope::apply_circular_regions(*this, embedding);
    // Cleared first so that a reusing step does not inherit the masks of the step before.
    attention_masks_.clear();
    if (!reuse) {
        attention_masks_ = token_layout_masks(layout_);
    }
    // The graph builder reads the request, rotary table and masks from the members, so they must
    // be filled before this call.
    auto result = GGMLRunner::compute([&]() { return build_graph(in); }, n_threads, false);
    return take_output_tensor(std::move(result), 4);
}

ggml_cgraph* QwenImage21Runner::build_graph(const CallInputs& in) {
    const bool reuse = request_.reuse();
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    // Must equal the number of positions kept in compute_step, or the rotary tensor would not
    // match its data.
    const int64_t n = layout_.token_count - (reuse ? layout_.prefix_tokens : 0);
    // One 2 by 2 rotation for each pair of features: a head width of 128 gives 64 per token.
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, params_.head_dim / 2, n);
    set_backend_tensor_data(pe, rope_table_.data());  // F32 [2, 2, head_dim / 2, tokens of the call]
    std::vector<ggml_tensor*> masks;
    for (const auto& m : attention_masks_) {
        // A segment without a mask still gets a null entry, since the attention picks masks by
        // segment index.
        ggml_tensor* t = nullptr;
        if (!m.empty()) {
            t = ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_F32, m.shape()[0], m.shape()[1]);
            set_backend_tensor_data(t, m.data());  // F32 [keys, queries of the run]
        }
        masks.push_back(t);
    }
    // Reuse: neither the rows nor the references are uploaded.
    std::vector<ggml_tensor*> ref_inputs;
    // Stays null on reuse, where the model never reaches joint_sequence and so does not read it.
    ggml_tensor* context_t = nullptr;
    if (!reuse) {
        for (const auto& r : in.refs) {
            ref_inputs.push_back(make_input_tensor(r));  // F32 [W_r, H_r, C, 1]
        }
        context_t = make_input_tensor(in.context);  // F32 [context_dim, R(, 1)]
    }
    ggml_tensor* x_t = make_input_tensor(in.x);          // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(in.timesteps);  // F32 [1]
    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = model_->forward(&rc, x_t, t_t, context_t, ref_inputs, pe, layout_, masks, request_);
    // The flag is settled while the graph is being described, so giving up here costs no
    // computation. The null graph leads to the empty result that compute_cached answers with F32.
    if (!flash_ok_) {
        return nullptr;  // an attention took the product path: the F16 cache is not used
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::qwen
