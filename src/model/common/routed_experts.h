// Routed mixture-of-experts pieces shared by the expert layers of the language-model text encoders
// (LLaDA2 / Bailing, GPT-OSS) and of the LingBot Video transformer.
//
// Expert weights are three-dimensional, [in, out, experts] in ggml order, and are applied with
// ggml_mul_mat_id, so each token is multiplied by the matrices of its selected experts only and no
// graph node is made per expert. Routing, top-k and group limiting are graph operations; no routing
// decision returns to the host. A weight stored flat as [in, out * experts] is accepted when its
// element count matches and is viewed three-dimensionally in the graph.
//
// The grouped selection (DeepSeek-V3 style): the experts are split into n_group equal groups, a
// group scores the sum of its two best selection scores, the topk_group best groups are kept and
// every expert of another group loses kDroppedGroupPenalty before the final top-k. The group
// indicator is built from a small constant identity input, so the selection needs the context's
// set_backend_tensor_data (every runner context has it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace tavrin::routed_experts {

// Added to the selection scores of the experts of dropped groups; no kept expert loses to one.
inline constexpr float kDroppedGroupPenalty = -1e9f;
// A group's score is the sum of this many of its best selection scores.
inline constexpr int64_t kGroupScoreK = 2;

// Why an expert layer of these sizes cannot be made ("" when it can): positive widths, 1 <= per_tok
// <= experts, weights of a representable size. `layer` starts the message.
std::string sizes_error(const std::string& layer, int64_t hidden, int64_t inter, int64_t experts, int64_t per_tok);

// The type a matrix weight with rows of in_dim values is created in: its stored type (FP8 widened
// to BF16), F32 when the record is missing or the rows are not whole blocks of that type.
ggml_type matrix_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, int64_t in_dim);

// How the router turns scores into experts and weights.
struct Routing {
    int64_t num_experts = 0;
    int64_t experts_per_tok = 0;
    // Grouped selection when n_group > 1 and 0 < topk_group < n_group; otherwise a plain top-k.
    int64_t n_group = 1;
    int64_t topk_group = 0;
    bool normalize = true;        // k > 1: the weights are divided by their sum
    float weight_sum_eps = 0.0f;  // added to that sum
    float min_weight_sum = 0.0f;  // and the sum clamped below at this (when > 0)
    float scale = 1.0f;           // factor on the weights
};

// Why `r` cannot route ("" when it can): experts per token between 1 and the expert count, groups
// that divide the experts, kept groups between 1 and the group count (when grouped). Groups of a
// single expert are allowed (their score is that expert's).
std::string routing_error(const Routing& r);

// The selection of one layer. Holds the host data of its constant group input, so it must live as
// long as the graphs it was used in (a member of the block).
class Router {
public:
    explicit Router(const Routing& routing);

    // choice_scores F32 [E, T] -> I32 [k, T]: each token's experts from the highest choice score
    // down (ties in ggml's descending argsort order), only from kept groups when grouped.
    ggml_tensor* select(GGMLRunnerContext* ctx, ggml_tensor* choice_scores);
    // The combination weights of the chosen experts: scores F32 [E, T] gathered at ids [k, T],
    // normalised and scaled as the routing says -> [k, T].
    ggml_tensor* weights(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* ids) const;

    const Routing& routing() const { return routing_; }
    bool grouped() const;

private:
    Routing routing_;
    std::vector<float> group_identity_;  // [n_group, n_group]
};

// x as [H, T] (T = all tokens of all batch items).
ggml_tensor* tokens_2d(ggml_context* ctx, ggml_tensor* x);
// The expert weight as [in, out, E], whether it was created flat or three-dimensional.
ggml_tensor* experts_3d(ggml_context* ctx, ggml_tensor* w, int64_t in_dim, int64_t out_dim, int64_t num_experts);
// Values of `scores` [E, T] at ids [k, T], as [k, T].
ggml_tensor* gather_scores(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* ids);
// Σ over the k slots of weights · y, in slot order: y [H, k, T], weights [k, T] -> [H, T].
ggml_tensor* weighted_slot_sum(ggml_context* ctx, ggml_tensor* y, ggml_tensor* weights);
// SiLU-gated experts: down[id] · (SiLU(gate[id] · x) ⊙ up[id] · x) for every token and slot.
// x [H, T]; gate, up [H, I, E]; down [I, H, E]; ids I32 [k, T] -> [H, k, T].
ggml_tensor* gated_experts(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                           ggml_tensor* ids);

// A layer with expert weights: creates them and refuses unusable sizes.
class ExpertLayer : public GGMLBlock {
protected:
    // Creates expert weight `name` ([in, out, experts]; two-dimensional [in, out * experts] when the
    // stored record is flat) in its stored type (FP8 widened to BF16). Refuses a flat record of the
    // wrong size (answering null). Rows that are not whole blocks of the stored type make the weight F32, or, with
    // whole_blocks, refuse it: ggml_mul_mat_id takes quantised experts only in whole blocks.
    ggml_tensor* create_expert_weight(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                      const std::string& prefix, const std::string& name, int64_t in_dim,
                                      int64_t out_dim, int64_t num_experts, bool whole_blocks = false);

    // Set by the constructor when the record's sizes cannot make a working layer; init refuses with
    // it and no parameter is created.
    std::string config_error_;
};

}  // namespace tavrin::routed_experts
