/*
 * Builds the graphs of two mixture-of-experts feed-forward layers, in which a router scores every
 * token against all experts and only the k selected ones are computed for it. The constructors
 * check the sizes and keep any error as text; init_params refuses with that text, or else creates
 * the weights and notes whether gate and up matrices are stored fused. forward relies on that
 * note, so init_params has to run first. GPTOSSMLP weights its experts by a soft-max over the
 * selected logits, while LLaDA2MoEMLP selects on biased sigmoid scores, weights by the unbiased
 * ones and can add shared experts.
 */
#include "model/te/llm_moe.h"

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "ggml-tavrin-types.h"
#include "model/te/llm.h"

namespace tavrin::llm {

using tavrin::routed_experts::experts_3d;
using tavrin::routed_experts::gather_scores;
using tavrin::routed_experts::matrix_weight_type;
using tavrin::routed_experts::sizes_error;
using tavrin::routed_experts::tokens_2d;
using tavrin::routed_experts::weighted_slot_sum;

namespace {

// ggml_swiglu_oai caps the gate g at the limit from above and the up value u on both sides, then
// forms g * sigmoid(alpha * g) * (u + 1). A gate of 10 therefore counts as 7.
constexpr float kSwigluAlpha = 1.702f;
constexpr float kSwigluLimit = 7.0f;
// Bound on the shared-expert width, far above any real model.
constexpr int64_t kMaxDim = int64_t(1) << 31;

// The bias rows [out, E] of the selected experts, as [out, k, T]; ids_flat holds k * T ids.
ggml_tensor* expert_bias_rows(ggml_context* ctx, ggml_tensor* bias, ggml_tensor* ids_flat, int64_t k, int64_t T) {
    // Rows come back in the order of the ids, so after the reshape slot s of token t lines up with
    // the same slot of the ggml_mul_mat_id output it is added to. The ids must be flat, because a
    // two-dimensional table takes a single list of them.
    ggml_tensor* rows = ggml_get_rows(ctx, bias, ids_flat);
    return ggml_reshape_3d(ctx, rows, bias->ne[0], k, T);
}

// Sigmoid scores, a selection bias, the grouped top-k, weights from the unbiased scores normalised
// to sum 1 (with 1e-20 added to the sum) and scaled.
tavrin::routed_experts::Routing llada2_routing(const LLMConfig& p) {
    tavrin::routed_experts::Routing r;
    r.num_experts = p.num_experts;
    r.experts_per_tok = p.num_experts_per_tok;
    r.n_group = p.n_group;
    r.topk_group = p.topk_group;
    // The scale follows the normalisation, so a token's weights sum to it rather than to 1: scores
    // 0.9 and 0.6 with a scale of 2.5 give 1.5 and 1.0.
    r.normalize = true;
    r.weight_sum_eps = 1e-20f;
    r.scale = p.routed_scaling_factor;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GPT-OSS

GPTOSSMLP::GPTOSSMLP(const LLMConfig& params)
    : hidden_size(params.hidden_size),
      intermediate_size(params.intermediate_size),
      num_experts(params.num_experts),
      num_experts_per_tok(params.num_experts_per_tok) {
    // A constructor has no way to refuse a load, so the text waits in config_error_ until
    // init_params; an empty string means the sizes were accepted.
    config_error_ =
        sizes_error("GPT-OSS expert layer", hidden_size, intermediate_size, num_experts, num_experts_per_tok);
}

void GPTOSSMLP::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // Leaves before any tensor is created, since the sizes below cannot be relied on.
    if (!config_error_.empty()) {
        refuse(config_error_);
        return;
    }
    const int64_t H = hidden_size, I = intermediate_size, E = num_experts;
    const std::string router = prefix + "router.weight";
    const ggml_type router_type =
        loadable_type(tensor_storage_map, router, matrix_weight_type(tensor_storage_map, router, H));
    params["router.weight"] = ggml_new_tensor_2d(ctx, router_type, H, E);
    params["router.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);

    // The presence of the fused weight in the file decides the layout for the weights and their
    // biases alike.
    fused_gate_up = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();
    if (fused_gate_up) {
        // Twice the rows, with gate and up alternating. LLaDA2MoEMLP uses the same tensor name for
        // two consecutive halves, so the two layouts are not interchangeable.
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.gate_up_proj.weight", H, 2 * I, E);
        params["experts.gate_up_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * I, E);
    } else {
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.gate_proj.weight", H, I, E);
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.up_proj.weight", H, I, E);
        params["experts.gate_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
        params["experts.up_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
    }
    create_expert_weight(ctx, tensor_storage_map, prefix, "experts.down_proj.weight", I, H, E);
    params["experts.down_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
}

// Every token goes through its own k experts: ids picks both the matrices and the bias rows, and
// weights mixes the k results. Slot order must stay the same in all of them, so everything is
// derived from the one ids tensor.
ggml_tensor* GPTOSSMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t H = hidden_size, I = intermediate_size, E = num_experts, k = num_experts_per_tok;
    ggml_tensor* xt = tokens_2d(c, x);  // [H, T]
    const int64_t T = xt->ne[1];

    ggml_tensor* logits = ggml_add(c, ggml_mul_mat(c, params["router.weight"], xt), params["router.bias"]);  // [E, T]
    ggml_set_name(logits, "gpt_oss.router_logits");
    // The top-k result is a view into the full sort, so it is copied before it can be flattened.
    ggml_tensor* ids = ggml_cont(c, ggml_argsort_top_k(c, logits, (int)k));  // I32 [k, T], descending
    ggml_tensor* ids_flat = ggml_reshape_1d(c, ids, k * T);
    // The soft-max runs over the k selected logits alone, so the weights of a token sum to 1
    // without the rejected experts: logits 2 and 1 give about 0.73 and 0.27.
    ggml_tensor* weights = ggml_soft_max(c, gather_scores(c, logits, ids));  // [k, T]

    // The middle axis of 1 lets ggml_mul_mat_id feed the same token vector to all k of its
    // experts.
    ggml_tensor* x3 = ggml_reshape_3d(c, xt, H, 1, T);
    ggml_tensor* gate;
    ggml_tensor* up;
    if (fused_gate_up) {
        ggml_tensor* w = experts_3d(c, params["experts.gate_up_proj.weight"], H, 2 * I, E);
        ggml_tensor* gu = ggml_mul_mat_id(c, w, x3, ids);  // [2I, k, T]
        // The bias rows interleave gate and up just as the weight does, so they are added before
        // the split.
        gu = ggml_add(c, gu, expert_bias_rows(c, params["experts.gate_up_proj.bias"], ids_flat, k, T));
        // Rows alternate gate, up: split the pairs.
        ggml_tensor* pairs = ggml_reshape_4d(c, gu, 2, I, k, T);
        const size_t f = ggml_element_size(gu);
        // The rows g0, u0, g1, u1 become g0, g1 here and u0, u1 one element further on. Both views
        // step over every second value and need a copy before the reshape.
        gate = ggml_cont(c, ggml_view_4d(c, pairs, 1, I, k, T, pairs->nb[1], pairs->nb[2], pairs->nb[3], 0));
        up = ggml_cont(c, ggml_view_4d(c, pairs, 1, I, k, T, pairs->nb[1], pairs->nb[2], pairs->nb[3], f));
        gate = ggml_reshape_3d(c, gate, I, k, T);
        up = ggml_reshape_3d(c, up, I, k, T);
    } else {
        ggml_tensor* wg = experts_3d(c, params["experts.gate_proj.weight"], H, I, E);
        ggml_tensor* wu = experts_3d(c, params["experts.up_proj.weight"], H, I, E);
        gate = ggml_add(c, ggml_mul_mat_id(c, wg, x3, ids),
                        expert_bias_rows(c, params["experts.gate_proj.bias"], ids_flat, k, T));
        up = ggml_add(c, ggml_mul_mat_id(c, wu, x3, ids),
                      expert_bias_rows(c, params["experts.up_proj.bias"], ids_flat, k, T));
    }
    ggml_tensor* h = ggml_swiglu_oai(c, gate, up, kSwigluAlpha, kSwigluLimit);  // [I, k, T]

    ggml_tensor* wd = experts_3d(c, params["experts.down_proj.weight"], I, H, E);
    // Unlike x3, h has a separate column for each slot, so column s goes to the expert that
    // produced it.
    ggml_tensor* y = ggml_mul_mat_id(c, wd, h, ids);  // [H, k, T]
    y = ggml_add(c, y, expert_bias_rows(c, params["experts.down_proj.bias"], ids_flat, k, T));

    ggml_tensor* out = weighted_slot_sum(c, y, weights);
    // Restores the sequence and batch axes that were folded into T.
    return ggml_reshape_3d(c, out, H, x->ne[1], x->ne[2]);
}

// ---------------------------------------------------------------------------------------------
// LLaDA2 / Bailing MoE

LLaDA2MoEMLP::LLaDA2MoEMLP(const LLMConfig& params)
    : hidden_size(params.hidden_size),
      moe_intermediate_size(params.moe_intermediate_size),
      num_experts(params.num_experts),
      num_experts_per_tok(params.num_experts_per_tok),
      n_group(params.n_group),
      topk_group(params.topk_group),
      routed_scaling_factor(params.routed_scaling_factor),
      has_image_gate(params.arch == LLMArch::BAILING_MOE),
      router_(llada2_routing(params)) {
    // The checks below run only while config_error_ is empty, so the first failure is the one
    // reported.
    config_error_ =
        sizes_error("LLaDA2 expert layer", hidden_size, moe_intermediate_size, num_experts, num_experts_per_tok);
    // The group count is tested for being positive before the remainder is taken, which would
    // otherwise divide by zero.
    if (config_error_.empty() && (n_group <= 0 || topk_group <= 0 || num_experts % n_group != 0)) {
        config_error_ = "LLaDA2 expert layer: " + std::to_string(num_experts) + " experts cannot be split into " +
                        std::to_string(n_group) + " groups keeping " + std::to_string(topk_group);
    }
    // The limit is tested by division, so the product of count and width is not formed until it is
    // known to fit. At a width of 4096 up to 524288 shared experts would pass.
    if (config_error_.empty() &&
        (params.num_shared_experts < 0 || params.num_shared_experts > kMaxDim / moe_intermediate_size)) {
        config_error_ = "LLaDA2 expert layer: " + std::to_string(params.num_shared_experts) + " shared experts";
    }
    if (config_error_.empty() && params.num_shared_experts > 0) {
        // All shared experts form one MLP of their combined width. With none configured the child
        // does not exist, and forward checks for that.
        blocks["shared_experts"] = std::make_shared<MLP>(hidden_size, moe_intermediate_size * params.num_shared_experts,
                                                         false, params.hidden_act);
    }
}

void LLaDA2MoEMLP::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix) {
    if (!config_error_.empty()) {
        refuse(config_error_);
        return;
    }
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts;
    // Routers stay F32 whatever the file holds: the routing decision is sensitive to rounding.
    params["gate.weight"] =
        ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, prefix + "gate.weight", GGML_TYPE_F32), H, E);
    // This bias shifts which experts are selected and does not enter their weights.
    params["gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    if (has_image_gate) {
        params["image_gate.weight"] = ggml_new_tensor_2d(
            ctx, loadable_type(tensor_storage_map, prefix + "image_gate.weight", GGML_TYPE_F32), H, E);
        params["image_gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    }
    fused_gate_up = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();
    if (fused_gate_up) {
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.gate_up_proj.weight", H, 2 * I, E);
    } else {
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.gate_proj.weight", H, I, E);
        create_expert_weight(ctx, tensor_storage_map, prefix, "experts.up_proj.weight", H, I, E);
    }
    create_expert_weight(ctx, tensor_storage_map, prefix, "experts.down_proj.weight", I, H, E);
}

// image_mask may be null; otherwise it should hold one value per token. It matters only for layers
// with an image router, and one of the wrong length leaves the text routing in place.
ggml_tensor* LLaDA2MoEMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask) {
    ggml_context* c = ctx->ctx;
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts, k = num_experts_per_tok;
    ggml_tensor* xt = tokens_2d(c, x);  // [H, T]
    const int64_t T = xt->ne[1];

    ggml_tensor* logits = ggml_mul_mat(c, params["gate.weight"], xt);  // [E, T]
    ggml_tensor* bias = params["gate.expert_bias"];                    // [E], broadcast over tokens
    if (has_image_gate && image_mask != nullptr && ggml_nelements(image_mask) == T) {
        // Image tokens (m = 1) route with the image router, text tokens (m = 0) with the text one.
        ggml_tensor* m = ggml_reshape_2d(c, ggml_cont(c, image_mask), 1, T);
        ggml_tensor* keep = ggml_scale_bias(c, m, -1.0f, 1.0f);  // 1 - m
        ggml_tensor* image_logits = ggml_mul_mat(c, params["image_gate.weight"], xt);
        // Both routers score every token and the mask picks between them, since the graph is fixed
        // before the mask values are known.
        logits = ggml_add(c, ggml_mul(c, logits, keep), ggml_mul(c, image_logits, m));
        ggml_tensor* bias_step = ggml_sub(c, params["image_gate.expert_bias"], bias);  // [E]
        // With m = 1 this adds the whole difference and yields the image bias, with m = 0 it
        // leaves the text bias. The mask is expanded to [E, T] first because ggml_mul broadcasts
        // its second operand only.
        bias = ggml_add(c, ggml_mul(c, ggml_repeat(c, m, logits), bias_step), bias);   // [E, T]
    } else if (has_image_gate && image_mask != nullptr) {
        LOG_WARN("LLaDA2 expert layer: image mask of %lld values for %lld tokens ignored; routing as text",
                 (long long)ggml_nelements(image_mask), (long long)T);
    }
    ggml_tensor* scores = ggml_sigmoid(c, logits);  // [E, T]
    // Scores 0.7 and 0.6 with biases 0 and 0.2 become 0.7 and 0.8, so the second expert now ranks
    // first, yet its weight is still computed from 0.6.
    ggml_tensor* sel = ggml_add(c, scores, bias);   // [E, T]
    ggml_set_name(sel, "llada2.selection_scores");

    ggml_tensor* ids = router_.select(ctx, sel);       // I32 [k, T], descending
    ggml_tensor* w = router_.weights(c, scores, ids);  // [k, T], from the unbiased scores
    ggml_tensor* wd = experts_3d(c, params["experts.down_proj.weight"], I, H, E);
    ggml_tensor* y;
    if (fused_gate_up) {
        ggml_tensor* x3 = ggml_reshape_3d(c, xt, H, 1, T);
        ggml_tensor* wgu = experts_3d(c, params["experts.gate_up_proj.weight"], H, 2 * I, E);
        ggml_tensor* gu = ggml_mul_mat_id(c, wgu, x3, ids);  // [2I, k, T]: gate rows, then up rows
        // The halves are consecutive within each column, so two views with the parent's strides
        // separate them without the copies an interleaved layout needs.
        ggml_tensor* gate = ggml_view_3d(c, gu, I, k, T, gu->nb[1], gu->nb[2], 0);
        ggml_tensor* up = ggml_view_3d(c, gu, I, k, T, gu->nb[1], gu->nb[2], (size_t)I * ggml_element_size(gu));
        // ggml_swiglu_split applies SiLU to its first argument and multiplies by the second, so
        // the order of gate and up matters.
        y = ggml_mul_mat_id(c, wd, ggml_swiglu_split(c, gate, up), ids);  // [H, k, T]
    } else {
        ggml_tensor* wg = experts_3d(c, params["experts.gate_proj.weight"], H, I, E);
        ggml_tensor* wu = experts_3d(c, params["experts.up_proj.weight"], H, I, E);
        y = tavrin::routed_experts::gated_experts(c, xt, wg, wu, wd, ids);  // [H, k, T]
    }

    ggml_tensor* out = ggml_reshape_3d(c, weighted_slot_sum(c, y, w), H, x->ne[1], x->ne[2]);
    // A lookup with find leaves the map unchanged, whereas indexing by a missing name would insert
    // an empty child.
    auto shared = blocks.find("shared_experts");
    if (shared != blocks.end() && shared->second) {
        // The shared experts see every token in the original shape of x, and their output is added
        // without a routing weight.
        out = ggml_add(c, out, std::static_pointer_cast<MLP>(shared->second)->forward(ctx, x));
    }
    return out;
}

}  // namespace tavrin::llm
