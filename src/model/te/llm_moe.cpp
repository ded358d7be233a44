#include "model/te/llm_moe.h"

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "ggml-tavrin-types.h"
#include "model/te/llm.h"

namespace LLM {

namespace {

constexpr float kSwigluAlpha = 1.702f;
constexpr float kSwigluLimit = 7.0f;
// Added to the selection scores of dropped groups; large enough that no kept expert loses to one.
constexpr float kDroppedGroupPenalty = -1e30f;

// Bounds on sizes read from the record, far above any real model, so that no product of them
// overflows.
constexpr int64_t kMaxDim = int64_t(1) << 31;
constexpr int64_t kMaxElements = int64_t(1) << 48;

bool is_fp8(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

std::string sizes_error(const char* layer, int64_t hidden, int64_t inter, int64_t experts, int64_t per_tok) {
    if (hidden <= 0 || inter <= 0 || hidden > kMaxDim || inter > kMaxDim) {
        return std::string(layer) + ": hidden width " + std::to_string(hidden) + " and expert width " +
               std::to_string(inter) + " must be positive";
    }
    if (experts <= 0 || per_tok <= 0 || per_tok > experts || experts > kMaxDim) {
        return std::string(layer) + ": " + std::to_string(per_tok) + " experts per token out of " +
               std::to_string(experts) + " cannot be routed";
    }
    if (hidden > kMaxElements / inter || hidden * inter > kMaxElements / (2 * experts)) {
        return std::string(layer) + ": expert weights of " + std::to_string(hidden) + " x " + std::to_string(inter) +
               " x " + std::to_string(experts) + " values are too large";
    }
    return "";
}

// The type a matrix weight with rows of in_dim values is created in: its stored type (FP8 widened
// to BF16), F32 when the record is missing or the rows are not whole blocks of that type.
ggml_type matrix_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, int64_t in_dim) {
    ggml_type type = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F32);
    if (is_fp8(type)) {
        type = GGML_TYPE_BF16;  // ggml has no one-byte floats; BF16 holds them exactly
    }
    const int64_t block = tavrin_ggml_blck_size(type);
    if (block <= 0 || tavrin_ggml_is_own_type(type) || in_dim % block != 0) {
        return GGML_TYPE_F32;
    }
    return type;
}

// x as [H, T] (T = tokens * batch).
ggml_tensor* tokens_2d(ggml_context* ctx, ggml_tensor* x) {
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);
    }
    return ggml_reshape_2d(ctx, x, x->ne[0], ggml_nelements(x) / x->ne[0]);
}

// The expert weight as [in, out, E], whether it was created flat or three-dimensional.
ggml_tensor* experts_3d(ggml_context* ctx, ggml_tensor* w, int64_t in_dim, int64_t out_dim, int64_t num_experts) {
    if (w->ne[2] == num_experts) {
        return w;
    }
    return ggml_reshape_3d(ctx, w, in_dim, out_dim, num_experts);
}

// The bias rows [out, E] of the selected experts, as [out, k, T]; ids_flat holds k * T ids.
ggml_tensor* expert_bias_rows(ggml_context* ctx, ggml_tensor* bias, ggml_tensor* ids_flat, int64_t k, int64_t T) {
    ggml_tensor* rows = ggml_get_rows(ctx, bias, ids_flat);
    return ggml_reshape_3d(ctx, rows, bias->ne[0], k, T);
}

// Values of `scores` [E, T] at ids [k, T], as [k, T].
ggml_tensor* gather_scores(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* ids) {
    const int64_t E = scores->ne[0], T = scores->ne[1];
    ggml_tensor* picked = ggml_get_rows(ctx, ggml_reshape_3d(ctx, scores, 1, E, T), ids);  // [1, k, T]
    return ggml_reshape_2d(ctx, picked, ids->ne[0], T);
}

// Σ over the k slots of weights · y: y [H, k, T], weights [k, T] -> [H, T]. One addition per slot.
ggml_tensor* weighted_slot_sum(ggml_context* ctx, ggml_tensor* y, ggml_tensor* weights) {
    const int64_t H = y->ne[0], k = y->ne[1], T = y->ne[2];
    y = ggml_mul(ctx, y, ggml_reshape_3d(ctx, weights, 1, k, T));
    ggml_tensor* out = ggml_view_2d(ctx, y, H, T, y->nb[2], 0);
    for (int64_t i = 1; i < k; ++i) {
        out = ggml_add(ctx, out, ggml_view_2d(ctx, y, H, T, y->nb[2], (size_t)i * y->nb[1]));
    }
    return k == 1 ? ggml_cont(ctx, out) : out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Expert weights

ggml_tensor* ExpertLayer::create_expert_weight(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                               const std::string& prefix, const std::string& name, int64_t in_dim,
                                               int64_t out_dim, int64_t num_experts) {
    const std::string full = prefix + name;
    const ggml_type type =
        loadable_type(tensor_storage_map, full, matrix_weight_type(tensor_storage_map, full, in_dim));
    ggml_tensor* w;
    auto it = tensor_storage_map.find(full);
    if (it != tensor_storage_map.end() && it->second.n_dims == 2) {
        // Stored flat: the same values as [in, out * E]; the forward views them three-dimensionally.
        const TensorStorage& ts = it->second;
        const int64_t expected = in_dim * out_dim * num_experts;
        if (ts.ne[0] * ts.ne[1] != expected) {
            refuse("expert weight '" + full + "' is stored flat as [" + std::to_string(ts.ne[0]) + ", " +
                   std::to_string(ts.ne[1]) + "] = " + std::to_string(ts.ne[0] * ts.ne[1]) + " values; expected " +
                   std::to_string(expected) + " (" + std::to_string(in_dim) + " x " + std::to_string(out_dim) + " x " +
                   std::to_string(num_experts) + " experts)");
            return nullptr;
        }
        w = ggml_new_tensor_2d(ctx, type, in_dim, out_dim * num_experts);
    } else {
        w = ggml_new_tensor_3d(ctx, type, in_dim, out_dim, num_experts);
    }
    params[name] = w;
    return w;
}

// ---------------------------------------------------------------------------------------------
// GPT-OSS

GPTOSSMLP::GPTOSSMLP(const LLMParams& params)
    : hidden_size(params.hidden_size),
      intermediate_size(params.intermediate_size),
      num_experts(params.num_experts),
      num_experts_per_tok(params.num_experts_per_tok) {
    config_error_ =
        sizes_error("GPT-OSS expert layer", hidden_size, intermediate_size, num_experts, num_experts_per_tok);
}

void GPTOSSMLP::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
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

    fused_gate_up = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();
    if (fused_gate_up) {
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

ggml_tensor* GPTOSSMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t H = hidden_size, I = intermediate_size, E = num_experts, k = num_experts_per_tok;
    ggml_tensor* xt = tokens_2d(c, x);  // [H, T]
    const int64_t T = xt->ne[1];

    ggml_tensor* logits = ggml_add(c, ggml_mul_mat(c, params["router.weight"], xt), params["router.bias"]);  // [E, T]
    ggml_set_name(logits, "gpt_oss.router_logits");
    ggml_tensor* ids = ggml_cont(c, ggml_argsort_top_k(c, logits, (int)k));  // I32 [k, T], descending
    ggml_tensor* ids_flat = ggml_reshape_1d(c, ids, k * T);
    ggml_tensor* weights = ggml_soft_max(c, gather_scores(c, logits, ids));  // [k, T]

    ggml_tensor* x3 = ggml_reshape_3d(c, xt, H, 1, T);
    ggml_tensor* gate;
    ggml_tensor* up;
    if (fused_gate_up) {
        ggml_tensor* w = experts_3d(c, params["experts.gate_up_proj.weight"], H, 2 * I, E);
        ggml_tensor* gu = ggml_mul_mat_id(c, w, x3, ids);  // [2I, k, T]
        gu = ggml_add(c, gu, expert_bias_rows(c, params["experts.gate_up_proj.bias"], ids_flat, k, T));
        // Rows alternate gate, up: split the pairs.
        ggml_tensor* pairs = ggml_reshape_4d(c, gu, 2, I, k, T);
        const size_t f = ggml_element_size(gu);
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
    ggml_tensor* y = ggml_mul_mat_id(c, wd, h, ids);  // [H, k, T]
    y = ggml_add(c, y, expert_bias_rows(c, params["experts.down_proj.bias"], ids_flat, k, T));

    ggml_tensor* out = weighted_slot_sum(c, y, weights);
    return ggml_reshape_3d(c, out, H, x->ne[1], x->ne[2]);
}

// ---------------------------------------------------------------------------------------------
// LLaDA2 / Bailing MoE

LLaDA2MoEMLP::LLaDA2MoEMLP(const LLMParams& params)
    : hidden_size(params.hidden_size),
      moe_intermediate_size(params.moe_intermediate_size),
      num_experts(params.num_experts),
      num_experts_per_tok(params.num_experts_per_tok),
      n_group(params.n_group),
      topk_group(params.topk_group),
      routed_scaling_factor(params.routed_scaling_factor),
      has_image_gate(params.arch == LLMArch::BAILING_MOE) {
    config_error_ =
        sizes_error("LLaDA2 expert layer", hidden_size, moe_intermediate_size, num_experts, num_experts_per_tok);
    if (config_error_.empty() && (n_group <= 0 || topk_group <= 0 || num_experts % n_group != 0)) {
        config_error_ = "LLaDA2 expert layer: " + std::to_string(num_experts) + " experts cannot be split into " +
                        std::to_string(n_group) + " groups keeping " + std::to_string(topk_group);
    }
    if (config_error_.empty() &&
        (params.num_shared_experts < 0 || params.num_shared_experts > kMaxDim / moe_intermediate_size)) {
        config_error_ = "LLaDA2 expert layer: " + std::to_string(params.num_shared_experts) + " shared experts";
    }
    if (config_error_.empty() && params.num_shared_experts > 0) {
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

ggml_tensor* LLaDA2MoEMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask) {
    ggml_context* c = ctx->ctx;
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts, k = num_experts_per_tok;
    const int64_t G = n_group, per_group = E / G;
    ggml_tensor* xt = tokens_2d(c, x);  // [H, T]
    const int64_t T = xt->ne[1];

    ggml_tensor* logits = ggml_mul_mat(c, params["gate.weight"], xt);  // [E, T]
    ggml_tensor* bias = params["gate.expert_bias"];                    // [E], broadcast over tokens
    if (has_image_gate && image_mask != nullptr && ggml_nelements(image_mask) == T) {
        // Image tokens (m = 1) route with the image router, text tokens (m = 0) with the text one.
        ggml_tensor* m = ggml_reshape_2d(c, ggml_cont(c, image_mask), 1, T);
        ggml_tensor* keep = ggml_scale_bias(c, m, -1.0f, 1.0f);  // 1 - m
        ggml_tensor* image_logits = ggml_mul_mat(c, params["image_gate.weight"], xt);
        logits = ggml_add(c, ggml_mul(c, logits, keep), ggml_mul(c, image_logits, m));
        ggml_tensor* bias_step = ggml_sub(c, params["image_gate.expert_bias"], bias);  // [E]
        bias = ggml_add(c, ggml_mul(c, ggml_repeat(c, m, logits), bias_step), bias);   // [E, T]
    } else if (has_image_gate && image_mask != nullptr) {
        LOG_WARN("LLaDA2 expert layer: image mask of %lld values for %lld tokens ignored; routing as text",
                 (long long)ggml_nelements(image_mask), (long long)T);
    }
    ggml_tensor* scores = ggml_sigmoid(c, logits);  // [E, T]
    ggml_tensor* sel = ggml_add(c, scores, bias);   // [E, T]
    ggml_set_name(sel, "llada2.selection_scores");

    if (topk_group < G) {
        // A group's score is the sum of its two best experts (its only one for groups of one).
        ggml_tensor* grouped = ggml_reshape_2d(c, sel, per_group, G * T);
        ggml_tensor* group_score;
        if (per_group >= 2) {
            ggml_tensor* best = ggml_cont(c, ggml_argsort_top_k(c, grouped, 2));    // [2, G·T]
            ggml_tensor* best_values = gather_scores(c, grouped, best);             // [2, G·T]
            group_score = ggml_reshape_2d(c, ggml_sum_rows(c, best_values), G, T);  // [G, T]
        } else {
            group_score = ggml_reshape_2d(c, grouped, G, T);
        }
        // Threshold: the topk_group-th best group score; groups tying with it survive too.
        ggml_tensor* order = ggml_argsort(c, group_score, GGML_SORT_ORDER_DESC);  // [G, T]
        ggml_tensor* sorted = gather_scores(c, group_score, order);               // [G, T]
        ggml_tensor* threshold = ggml_cont(
            c, ggml_view_2d(c, sorted, 1, T, sorted->nb[1], (size_t)(topk_group - 1) * sorted->nb[0]));  // [1, T]
        // step(t - score): 1 for groups strictly below the threshold, which are dropped.
        ggml_tensor* below = ggml_step(c, ggml_scale(c, ggml_sub(c, group_score, threshold), -1.0f));
        ggml_tensor* penalty = ggml_scale(c, below, kDroppedGroupPenalty);
        sel = ggml_add(c, ggml_reshape_3d(c, sel, per_group, G, T), ggml_reshape_3d(c, penalty, 1, G, T));
        sel = ggml_reshape_2d(c, sel, E, T);
    }

    ggml_tensor* ids = ggml_cont(c, ggml_argsort_top_k(c, sel, (int)k));  // I32 [k, T], descending
    ggml_tensor* w = gather_scores(c, scores, ids);                       // [k, T], unbiased scores
    if (k > 1) {
        w = ggml_div(c, w, ggml_scale_bias(c, ggml_sum_rows(c, w), 1.0f, 1e-20f));
    }
    w = ggml_scale(c, w, routed_scaling_factor);

    ggml_tensor* x3 = ggml_reshape_3d(c, xt, H, 1, T);
    ggml_tensor* h;
    if (fused_gate_up) {
        ggml_tensor* wgu = experts_3d(c, params["experts.gate_up_proj.weight"], H, 2 * I, E);
        ggml_tensor* gu = ggml_mul_mat_id(c, wgu, x3, ids);  // [2I, k, T]: gate rows, then up rows
        ggml_tensor* gate = ggml_view_3d(c, gu, I, k, T, gu->nb[1], gu->nb[2], 0);
        ggml_tensor* up = ggml_view_3d(c, gu, I, k, T, gu->nb[1], gu->nb[2], (size_t)I * ggml_element_size(gu));
        h = ggml_swiglu_split(c, gate, up);
    } else {
        ggml_tensor* wg = experts_3d(c, params["experts.gate_proj.weight"], H, I, E);
        ggml_tensor* wu = experts_3d(c, params["experts.up_proj.weight"], H, I, E);
        h = ggml_swiglu_split(c, ggml_mul_mat_id(c, wg, x3, ids), ggml_mul_mat_id(c, wu, x3, ids));
    }
    ggml_tensor* wd = experts_3d(c, params["experts.down_proj.weight"], I, H, E);
    ggml_tensor* y = ggml_mul_mat_id(c, wd, h, ids);  // [H, k, T]

    ggml_tensor* out = ggml_reshape_3d(c, weighted_slot_sum(c, y, w), H, x->ne[1], x->ne[2]);
    auto shared = blocks.find("shared_experts");
    if (shared != blocks.end() && shared->second) {
        out = ggml_add(c, out, std::static_pointer_cast<MLP>(shared->second)->forward(ctx, x));
    }
    return out;
}

}  // namespace LLM
