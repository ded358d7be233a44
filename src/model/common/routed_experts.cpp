/*
 * Builds the graph pieces of a mixture-of-experts layer and creates its expert weights. The size
 * and routing checks answer with a message, empty when the sizes pass, rather than asserting. In
 * the graph, Router::select turns choice scores into expert ids, Router::weights gathers the
 * scores at those ids, gated_experts runs the tokens through the chosen matrices and
 * weighted_slot_sum merges the slots. Slot order ties these steps together, so the same ids tensor
 * has to serve all of them.
 */
#include "model/common/routed_experts.h"

#include <cmath>

#include "core/base/log.h"
#include "ggml-tavrin-types.h"
#include "model/common/graph_prelude.h"

namespace tavrin::routed_experts {

namespace {

// Bounds on sizes read from a record, far above any real model, so that no product of them
// overflows.
constexpr int64_t kMaxDim = int64_t(1) << 31;
constexpr int64_t kMaxElements = int64_t(1) << 48;

bool is_fp8(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

using tavrin::graph_prelude::n;

}  // namespace

std::string sizes_error(const std::string& layer, int64_t hidden, int64_t inter, int64_t experts, int64_t per_tok) {
    if (hidden <= 0 || inter <= 0 || hidden > kMaxDim || inter > kMaxDim) {
        return layer + ": hidden width " + n(hidden) + " and expert width " + n(inter) + " must be positive";
    }
    if (experts <= 0 || per_tok <= 0 || per_tok > experts || experts > kMaxDim) {
        return layer + ": " + n(per_tok) + " experts per token out of " + n(experts) + " cannot be routed";
    }
    // Divides the limit instead of multiplying the sizes, so the test itself cannot overflow: the
    // first half bounds hidden * inter before the second half computes it. For 4096 x 8192 x 64
    // the product 2^25 is compared with 2^48 / 128 = 2^41 and passes.
    if (hidden > kMaxElements / inter || hidden * inter > kMaxElements / (2 * experts)) {
        return layer + ": expert weights of " + n(hidden) + " x " + n(inter) + " x " + n(experts) +
               " values are too large";
    }
    return "";
}

ggml_type matrix_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, int64_t in_dim) {
    ggml_type type = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F32);
    if (is_fp8(type)) {
        type = GGML_TYPE_BF16;  // ggml has no one-byte floats; BF16 holds them exactly
    }
    // The FP8 replacement comes first so that the block test sees the type that will really be
    // created. Rows of 4100 values with blocks of 32 leave a remainder of 4 and fall back to F32.
    const int64_t block = tavrin_ggml_blck_size(type);
    if (block <= 0 || tavrin_ggml_is_own_type(type) || in_dim % block != 0) {
        return GGML_TYPE_F32;
    }
    return type;
}

std::string routing_error(const Routing& r) {
    if (r.num_experts <= 0 || r.experts_per_tok <= 0 || r.experts_per_tok > r.num_experts) {
        return n(r.experts_per_tok) + " experts per token out of " + n(r.num_experts) + " cannot be routed";
    }
    // Divisibility matters only when groups are really dropped. 10 experts in 4 groups are refused
    // when 2 groups are kept, but pass when all 4 are, because that is a plain top-k.
    if (r.n_group > 1 && r.topk_group > 0 && r.topk_group < r.n_group && r.num_experts % r.n_group != 0) {
        return n(r.num_experts) + " experts cannot be split into " + n(r.n_group) + " equal groups";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Selection

Router::Router(const Routing& routing) : routing_(routing) {
    // Row g holds a single 1 in column g, so fetching row g in the graph yields the indicator of
    // group g. A plain top-k leaves the vector empty.
    if (grouped()) {
        const int64_t G = routing_.n_group;
        group_identity_.assign((size_t)(G * G), 0.0f);
        for (int64_t g = 0; g < G; ++g) {
            group_identity_[(size_t)(g * G + g)] = 1.0f;
        }
    }
}

// Must stay in step with the group test in routing_error: a group count that does not divide the
// experts answers false here, so select then uses a plain top-k.
bool Router::grouped() const {
    const Routing& r = routing_;
    return r.n_group > 1 && r.topk_group > 0 && r.topk_group < r.n_group && r.num_experts % r.n_group == 0;
}

// Grouped selection lowers the scores of dropped groups rather than removing their experts, so
// topk_group * per_group must be at least k for the choice to stay within kept groups.
ggml_tensor* Router::select(GGMLRunnerContext* ctx, ggml_tensor* choice_scores) {
    ggml_context* c = ctx->ctx;
    const int k = (int)routing_.experts_per_tok;
    if (!grouped()) {
        return ggml_cont(c, ggml_argsort_top_k(c, choice_scores, k));  // I32 [k, T]
    }
    GGML_ASSERT(ctx->set_backend_tensor_data && "the grouped selection needs a runner context");
    const int64_t E = routing_.num_experts, G = routing_.n_group, per_group = E / G;
    const int64_t T = choice_scores->ne[1];
    // Gives each group of each token its own row, so one argsort ranks the experts inside every
    // group. Experts of a group must therefore be neighbours in the score order.
    ggml_tensor* grouped_scores = ggml_reshape_2d(c, choice_scores, per_group, G * T);
    ggml_tensor* group_score;
    if (per_group >= kGroupScoreK) {
        ggml_tensor* best = ggml_cont(c, ggml_argsort_top_k(c, grouped_scores, (int)kGroupScoreK));  // [2, G·T]
        // With pairs (.1, .2), (.5, .1), (.3, .3), (0, .1) the group scores are .3, .6, .6 and .1;
        // keeping two groups keeps the middle ones.
        group_score = ggml_reshape_2d(c, ggml_sum_rows(c, gather_scores(c, grouped_scores, best)), G, T);
    } else {
        group_score = ggml_reshape_2d(c, ggml_cont(c, grouped_scores), G, T);  // a group of one scores its expert
    }
    ggml_set_name(group_score, "routed_experts.group_scores");
    ggml_tensor* kept = ggml_cont(c, ggml_argsort_top_k(c, group_score, (int)routing_.topk_group));  // I32 [kg, T]

    // Kept-group indicator [G, T]: the identity rows of the kept groups, summed.
    ggml_tensor* identity = ggml_new_tensor_2d(c, GGML_TYPE_F32, G, G);
    ggml_set_name(identity, "routed_experts.group_identity");
    ctx->set_backend_tensor_data(identity, group_identity_.data());
    ggml_tensor* kept_flat = ggml_reshape_1d(c, kept, ggml_nelements(kept));
    ggml_tensor* rows = ggml_reshape_3d(c, ggml_get_rows(c, identity, kept_flat), G, routing_.topk_group, T);
    // Each view takes slot i of all tokens: the stride nb[2] steps from token to token and the
    // offset selects the slot. A token's kept groups are distinct, so the sum holds only 0 and 1,
    // such as [0, 1, 1, 0].
    ggml_tensor* indicator = ggml_view_2d(c, rows, G, T, rows->nb[2], 0);
    for (int64_t i = 1; i < routing_.topk_group; ++i) {
        indicator = ggml_add(c, indicator, ggml_view_2d(c, rows, G, T, rows->nb[2], (size_t)i * rows->nb[1]));
    }
    // (indicator - 1) · 1e9: 0 for kept groups, the penalty for the others, per expert of the group.
    ggml_tensor* penalty = ggml_scale_bias(c, ggml_cont(c, indicator), -kDroppedGroupPenalty, kDroppedGroupPenalty);
    // The penalty has one value per group and is broadcast over that group's experts; kept experts
    // get 0 added, so their order is unchanged.
    ggml_tensor* masked =
        ggml_add(c, ggml_reshape_3d(c, choice_scores, per_group, G, T), ggml_reshape_3d(c, penalty, 1, G, T));
    masked = ggml_reshape_2d(c, masked, E, T);
    ggml_set_name(masked, "routed_experts.masked_scores");
    return ggml_cont(c, ggml_argsort_top_k(c, masked, k));  // I32 [k, T]
}

// Works on the raw scores passed in, which may differ from the choice scores that select ranked.
// The order matters: epsilon, then clamp, then division, then scale. Scores .5 and .3 with scale 2
// become .625 and .375, then 1.25 and .75. With a single expert per token the division is skipped
// and the weight stays its score times the scale.
ggml_tensor* Router::weights(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* ids) const {
    ggml_tensor* w = gather_scores(ctx, scores, ids);  // [k, T]
    if (routing_.normalize && ids->ne[0] > 1) {
        ggml_tensor* sum = ggml_sum_rows(ctx, w);  // [1, T]
        if (routing_.weight_sum_eps != 0.0f) {
            sum = ggml_scale_bias(ctx, sum, 1.0f, routing_.weight_sum_eps);
        }
        if (routing_.min_weight_sum > 0.0f) {
            sum = ggml_clamp(ctx, sum, routing_.min_weight_sum, INFINITY);
        }
        w = ggml_div(ctx, w, sum);
    }
    if (routing_.scale != 1.0f) {
        w = ggml_scale(ctx, w, routing_.scale);
    }
    return w;
}

// ---------------------------------------------------------------------------------------------
// Graph pieces

ggml_tensor* tokens_2d(ggml_context* ctx, ggml_tensor* x) {
    // ggml_reshape asserts contiguous input, so permuted or strided views are copied first. [4096,
    // 77, 2] becomes [4096, 154].
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(ctx, x);
    }
    return ggml_reshape_2d(ctx, x, x->ne[0], ggml_nelements(x) / x->ne[0]);
}

ggml_tensor* experts_3d(ggml_context* ctx, ggml_tensor* w, int64_t in_dim, int64_t out_dim, int64_t num_experts) {
    // A flat weight has ne[2] = 1, so it is reshaped unless there is just one expert, where both
    // forms coincide.
    if (w->ne[2] == num_experts) {
        return w;
    }
    return ggml_reshape_3d(ctx, w, in_dim, out_dim, num_experts);
}

// Turns every score into a row of one value, because ggml_get_rows picks whole rows; its batch
// dimension T then pairs each token's ids with that token's own scores.
ggml_tensor* gather_scores(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* ids) {
    const int64_t E = scores->ne[0], T = scores->ne[1];
    ggml_tensor* picked = ggml_get_rows(ctx, ggml_reshape_3d(ctx, scores, 1, E, T), ids);  // [1, k, T]
    return ggml_reshape_2d(ctx, picked, ids->ne[0], T);
}

// The weights are reshaped to [1, k, T] so that one weight scales all H values of its slot. The
// slots are then added through strided views of the product.
ggml_tensor* weighted_slot_sum(ggml_context* ctx, ggml_tensor* y, ggml_tensor* weights) {
    const int64_t H = y->ne[0], k = y->ne[1], T = y->ne[2];
    y = ggml_mul(ctx, y, ggml_reshape_3d(ctx, weights, 1, k, T));
    ggml_tensor* out = ggml_view_2d(ctx, y, H, T, y->nb[2], 0);
    for (int64_t i = 1; i < k; ++i) {
        out = ggml_add(ctx, out, ggml_view_2d(ctx, y, H, T, y->nb[2], (size_t)i * y->nb[1]));
    }
    // With one slot no addition has run, so the copy returns a tensor of its own instead of a view
    // of the product.
    return k == 1 ? ggml_cont(ctx, out) : out;
}

ggml_tensor* gated_experts(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                           ggml_tensor* ids) {
    // The single middle entry lets ggml_mul_mat_id reuse the same token for all k ids. The hidden
    // result already has k slots, so the down product sends each slot through the expert that
    // produced it.
    ggml_tensor* x3 = ggml_reshape_3d(ctx, x, x->ne[0], 1, x->ne[1]);  // [H, 1, T]
    ggml_tensor* h = ggml_swiglu_split(ctx, ggml_mul_mat_id(ctx, gate, x3, ids), ggml_mul_mat_id(ctx, up, x3, ids));
    return ggml_mul_mat_id(ctx, down, h, ids);  // [H, k, T]
}

// ---------------------------------------------------------------------------------------------
// Expert weights

ggml_tensor* ExpertLayer::create_expert_weight(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                               const std::string& prefix, const std::string& name, int64_t in_dim,
                                               int64_t out_dim, int64_t num_experts, bool whole_blocks) {
    const std::string full = prefix + name;
    ggml_type type = matrix_weight_type(tensor_storage_map, full, in_dim);
    if (whole_blocks) {
        // The type the record asks for, before the F32 fallback.
        ggml_type wanted = stored_weight_type(tensor_storage_map, full, GGML_TYPE_F32);
        const int64_t block = tavrin_ggml_blck_size(wanted);
        // The type alone cannot tell a stored F32 weight from a fallback, hence the second look at
        // the stored type. Only block-quantised records are refused here; FP8 and the project's
        // own types are exempt.
        if (type == GGML_TYPE_F32 && !is_fp8(wanted) && !tavrin_ggml_is_own_type(wanted) && block > 1 &&
            in_dim % block != 0) {
            refuse("expert weight '" + full + "' is " + tavrin_ggml_type_name(wanted) + " with rows of " + n(in_dim) +
                   " values, not whole blocks of " + n(block) + "; the expert product cannot use it");
            return nullptr;
        }
    }
    type = loadable_type(tensor_storage_map, full, type);
    ggml_tensor* w;
    auto it = tensor_storage_map.find(full);
    if (it != tensor_storage_map.end() && it->second.n_dims == 2) {
        // Stored flat: the same values as [in, out * E]; the forward views them three-dimensionally.
        const TensorStorage& ts = it->second;
        // Only the element count is compared, not the two stored sides. For 4096 x 1024 x 8
        // experts it must be 33554432, and the tensor is created as [4096, 8192].
        const int64_t expected = in_dim * out_dim * num_experts;
        if (ts.ne[0] * ts.ne[1] != expected) {
            refuse("expert weight '" + full + "' is stored flat as [" + n(ts.ne[0]) + ", " + n(ts.ne[1]) +
                   "] = " + n(ts.ne[0] * ts.ne[1]) + " values; expected " + n(expected) + " (" + n(in_dim) + " x " +
                   n(out_dim) + " x " + n(num_experts) + " experts)");
            return nullptr;
        }
        w = ggml_new_tensor_2d(ctx, type, in_dim, out_dim * num_experts);
    } else {
        w = ggml_new_tensor_3d(ctx, type, in_dim, out_dim, num_experts);
    }
    // Registered under the short name, without the prefix. The refusals above return earlier, so a
    // refused weight leaves no entry.
    params[name] = w;
    return w;
}

}  // namespace tavrin::routed_experts
