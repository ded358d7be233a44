/*
 * Reads the sizes of a video diffusion transformer from a weight catalog, checks them, builds the
 * network and runs one denoising prediction per call. The walk over the catalog fills a record,
 * the checks return a reason as text, and the runner hands both to its base class, so a bad file
 * ends in a message. A call checks its tensors, then builds a graph: latent patches and caption
 * tokens are joined into one sequence, pass through blocks that share one timestep modulation, and
 * only the video part is projected back to a latent. Token order, video before text, must agree
 * between the network and the position rows.
 */
#include "model/diffusion/lingbot_video.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::lingbot_video {

namespace {

using namespace tavrin::diffusion_inputs;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;

// Bound on every width of a record, far above any real model, so that no product of them overflows.
constexpr int64_t kMaxWidth = int64_t(1) << 20;
// Upper limit on the expert count, 65536, tested in check_experts before expert tensors are
// created.
constexpr int64_t kMaxExperts = int64_t(1) << 16;

// Returns a pointer into the catalog, or null when the name is absent; it stays valid only while
// that catalog entry exists.
const TensorStorage* find(const TensorStorageMap& catalog, const std::string& name) {
    auto it = catalog.find(name);
    return it == catalog.end() ? nullptr : &it->second;
}

// Turns the record into the settings of the shared routing code. The floor on the weight sum comes
// from a constant, while the other values follow the record.
tavrin::routed_experts::Routing routing_of(const LingBotVideoConfig& c) {
    tavrin::routed_experts::Routing r;
    r.num_experts = c.num_experts;
    r.experts_per_tok = c.num_experts_per_tok;
    r.n_group = c.n_group;
    r.topk_group = c.topk_group;
    r.normalize = c.norm_topk_prob;
    r.min_weight_sum = kMinWeightSum;
    r.scale = c.route_scale;
    return r;
}

// The expert sizes of the first sparse block (its "ffn.experts.w1", else the router for a flat
// record) and the shared width; "" or the reason they cannot be read.
std::string read_expert_sizes(const TensorStorageMap& catalog, const std::string& scope, LingBotVideoConfig& p) {
    // The set of sparse layers must not be empty here, since its first element is dereferenced.
    // The set is ordered, so this is the lowest sparse block, and its sizes stand for all the
    // sparse blocks.
    const std::string ffn = scope + "blocks." + std::to_string(*p.sparse_layers.begin()) + ".ffn.";
    const TensorStorage* w1 = find(catalog, ffn + "experts.w1");
    const TensorStorage* router = find(catalog, ffn + "router.weight");
    if (w1 != nullptr && w1->n_dims == 3) {
        p.num_experts = w1->ne[2];
        p.moe_intermediate_size = w1->ne[1];
    } else if (w1 != nullptr && w1->n_dims == 2 && router != nullptr && router->n_dims == 2 && router->ne[1] > 0 &&
               w1->ne[1] % router->ne[1] == 0) {
        p.num_experts = router->ne[1];
        p.moe_intermediate_size = w1->ne[1] / router->ne[1];
    } else {
        // Returning here leaves the shared expert count and the routing settings at the values the
        // record already had.
        return "the expert weight " + ffn + "experts.w1 " +
               (w1 ? tavrin::network_weights::stored_shape(*w1) : std::string("(absent)")) +
               " gives no expert count and width";
    }
    p.n_shared_experts = 0;
    // The shared experts are stored as one wide feed-forward layer, so their number is its width
    // over that of one expert: 2048 rows with experts of 1024 make 2. Without this weight the
    // count stays 0.
    const TensorStorage* shared = find(catalog, ffn + "shared_experts.gate_proj.weight");
    if (shared != nullptr && shared->n_dims == 2) {
        if (p.moe_intermediate_size <= 0 || shared->ne[1] % p.moe_intermediate_size != 0) {
            return "the shared expert " + ffn + "shared_experts.gate_proj.weight " +
                   tavrin::network_weights::stored_shape(*shared) + " is not a whole number of experts of width " +
                   n(p.moe_intermediate_size);
        }
        p.n_shared_experts = shared->ne[1] / p.moe_intermediate_size;
    }
    // These settings are taken from constants, not from a tensor shape, and are set only when the
    // expert sizes were readable. A record without sparse layers does not pass through here and
    // keeps its defaults.
    p.num_experts_per_tok = kExpertsPerToken;
    p.n_group = kExpertGroups;
    p.topk_group = kKeptGroups;
    p.route_scale = kRouteScale;
    p.norm_topk_prob = true;
    return "";
}

// One catalog entry (its name under the scope) applied to the record.
void read_entry(const std::string& local, const TensorStorage& ts, LingBotVideoConfig& p, int64_t& head_size) {
    // Values in one patch per channel. The patch sizes are not read from the weights, so the
    // record's defaults decide how the stored widths are divided: with patches of 1 x 2 x 2, a row
    // of 64 inputs means 16 channels.
    const int64_t patch = (int64_t)p.patch_t * p.patch_h * p.patch_w;
    if (tavrin::ends_with(local, "patch_embedder.weight") && ts.n_dims == 2) {
        p.hidden_size = ts.ne[1];
        // A width that is not a whole number of patches leaves in_channels at its default.
        if (ts.ne[0] % patch == 0) {
            p.in_channels = ts.ne[0] / patch;
        }
    } else if (tavrin::ends_with(local, "text_embedder.linear_1.weight") && ts.n_dims == 2) {
        p.text_dim = ts.ne[0];
    } else if (tavrin::ends_with(local, "time_embedder.linear_1.weight") && ts.n_dims == 2) {
        p.freq_dim = ts.ne[0];
    } else if (tavrin::ends_with(local, "blocks.0.attn.norm_q.weight") && ts.n_dims == 1 && ts.ne[0] >= 1) {
        // Kept aside and not divided at once, because the catalog may list this norm before the
        // patch embedder that gives hidden_size.
        head_size = ts.ne[0];
    } else if (tavrin::contains(local, ".attn.to_q.bias")) {
        // The mere presence of a query bias in a block turns on the biases of q, k and v for all
        // blocks.
        p.qkv_bias = true;
    } else if (tavrin::contains(local, ".ffn.gate_proj.weight") && ts.n_dims == 2) {
        // The leading ".ffn." directly before "gate_proj" keeps the shared experts'
        // "ffn.shared_experts.gate_proj" out, so the dense width is not overwritten by theirs.
        p.ffn_dim = ts.ne[1];
    } else if (tavrin::ends_with(local, "proj_out.weight") && ts.n_dims == 2) {
        p.out_channels = ts.ne[1] / patch;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

LingBotVideoConfig probe_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    LingBotVideoConfig p;
    // Starts from zero so that the maximum below reflects only the blocks found; the record's
    // default would hide a shallower network.
    p.depth = 0;
    std::string first_error;
    int64_t head_size = 0;
    // The dot is part of the scope, so that a prefix "net" does not also match names under "net2".
    // An empty prefix gives an empty scope, which matches every name.
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        const std::string local = name.substr(scope.size());
        read_entry(local, ts, p, head_size);
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(local, "blocks.");
        if (!at.error.empty()) {
            LOG_WARN("lingbot_video: %s; the weight is ignored", at.error.c_str());
            continue;
        }
        if (at.found) {
            // Depth is the highest index plus one, not a count of blocks: finding only blocks 0
            // and 23 gives 24. Many weights share a block, so the maximum and the set insert below
            // must tolerate repeats.
            p.depth = std::max<int64_t>(p.depth, at.index + 1);
            if (tavrin::contains(local, "blocks." + std::to_string(at.index) + ".ffn.experts.w1")) {
                p.sparse_layers.insert(at.index);
            }
        }
    }
    // Without a single numbered block the record falls back to 24 layers.
    if (p.depth == 0) {
        p.depth = 24;
    }
    // Done after the walk, when both numbers are final. A width of 1536 with head norms of 128
    // gives 12 heads; a width that does not divide is still rounded down in the record, and the
    // reason is reported beside it.
    if (head_size > 0) {
        p.num_heads = p.hidden_size / head_size;
        if (p.hidden_size % head_size != 0 && first_error.empty()) {
            first_error = "the head norm " + scope + "blocks.0.attn.norm_q.weight [" + n(head_size) +
                          "] does not divide the width " + n(p.hidden_size);
        }
    }
    p.axes_dim_sum = std::accumulate(p.axes_dim.begin(), p.axes_dim.end(), 0);
    // Needs the complete set of sparse layers, hence its place after the loop. The sizes are read
    // even when the head norm was already rejected, but the earlier reason is the one reported.
    if (!p.sparse_layers.empty()) {
        const std::string expert_error = read_expert_sizes(catalog, scope, p);
        if (first_error.empty()) {
            first_error = expert_error;
        }
    }
    LOG_VERBOSE(
        "lingbot_video: depth = %lld, hidden_size = %lld, heads = %lld, text_dim = %lld, experts = %lld, "
        "experts_per_tok = %lld, n_group = %lld, topk_group = %lld, route_scale = %.2f, sparse_layers = %zu, "
        "expert_width = %lld, shared_experts = %lld",
        (long long)p.depth, (long long)p.hidden_size, (long long)p.num_heads, (long long)p.text_dim,
        (long long)p.num_experts, (long long)p.num_experts_per_tok, (long long)p.n_group, (long long)p.topk_group,
        (double)p.route_scale, p.sparse_layers.size(), (long long)p.moe_intermediate_size,
        (long long)p.n_shared_experts);
    // Written on success too, so that an old message in the caller's string is cleared.
    if (error != nullptr) {
        *error = first_error;
    }
    return p;
}

namespace {

// Checks the sizes every network needs and returns the first reason found. It goes before the
// expert checks and before construction, because later code divides by and multiplies these
// values.
std::string check_widths(const LingBotVideoConfig& p) {
    const std::pair<const char*, int64_t> widths[] = {{"in_channels", p.in_channels}, {"out_channels", p.out_channels},
                                                      {"hidden_size", p.hidden_size}, {"num_heads", p.num_heads},
                                                      {"ffn_dim", p.ffn_dim},         {"text_dim", p.text_dim},
                                                      {"freq_dim", p.freq_dim},       {"patch_t", p.patch_t},
                                                      {"patch_h", p.patch_h},         {"patch_w", p.patch_w}};
    // Beyond refusing sizes too large to multiply, the lower bound makes the divisions by
    // num_heads below valid.
    for (const auto& [name, v] : widths) {
        if (v <= 0 || v > kMaxWidth) {
            return std::string(name) + " " + n(v) + " is out of range";
        }
    }
    if (p.depth <= 0 || p.depth > tavrin::kMaxWeightBlockIndex) {
        return "a depth of " + n(p.depth) + " blocks is out of range";
    }
    // The timestep sinusoid is made of sine and cosine halves, so its width must be even.
    if (p.freq_dim % 2 != 0) {
        return "the timestep embedding width " + n(p.freq_dim) + " is odd";
    }
    // Three things must agree: the heads split the width exactly, each head is as wide as the
    // rotary axes together, and axes_dim_sum equals that same total, since the rotary input is
    // shaped with it. A width of 1536 with 12 heads gives 128, so the axes must add up to 128.
    const int64_t axes = std::accumulate(p.axes_dim.begin(), p.axes_dim.end(), int64_t(0));
    if (p.hidden_size % p.num_heads != 0 || p.hidden_size / p.num_heads != axes || axes != p.axes_dim_sum) {
        return "heads of " + n(p.hidden_size / p.num_heads) + " values (" + n(p.hidden_size) + " / " + n(p.num_heads) +
               ") do not fit the rotary table of " + n(axes);
    }
    return "";
}

// Checks the expert sizes and the grouping. A record without sparse layers passes at once,
// whatever its expert fields hold, as no expert layer will be built from it.
std::string check_experts(const LingBotVideoConfig& p) {
    if (p.sparse_layers.empty()) {
        return "";
    }
    // The set is sorted, so testing its first and last element covers all of them.
    if (*p.sparse_layers.begin() < 0 || *p.sparse_layers.rbegin() >= p.depth) {
        return "an expert layer lies outside the " + n(p.depth) + " blocks";
    }
    std::string e = tavrin::routed_experts::sizes_error("the expert layers", p.hidden_size, p.moe_intermediate_size,
                                                        p.num_experts, p.num_experts_per_tok);
    if (!e.empty()) {
        return e;
    }
    // The limit is divided by the expert width instead of multiplying the count by it, so the
    // product is never formed out of range. With experts of width 1024, up to 1024 shared ones
    // pass.
    if (p.num_experts > kMaxExperts || p.n_shared_experts < 0 ||
        p.n_shared_experts > kMaxWidth / p.moe_intermediate_size) {
        return n(p.num_experts) + " experts with " + n(p.n_shared_experts) + " shared ones are out of range";
    }
    // With one group or none kept, grouping is off and its sizes are not tested.
    if (p.n_group > 1 && p.topk_group > 0) {
        if (p.num_experts % p.n_group != 0) {
            return n(p.num_experts) + " experts cannot be split into " + n(p.n_group) + " equal groups";
        }
        if (p.topk_group > p.n_group) {
            return "keeping " + n(p.topk_group) + " groups out of " + n(p.n_group) + " is impossible";
        }
        // A group is scored by its best few members, so it must hold at least that many. For
        // example, 64 experts in 8 groups leave 8 to choose from in each.
        if (p.num_experts / p.n_group < tavrin::routed_experts::kGroupScoreK) {
            return "groups of " + n(p.num_experts / p.n_group) + " experts (" + n(p.num_experts) + " in " +
                   n(p.n_group) + " groups) are too small to score by their best " +
                   n(tavrin::routed_experts::kGroupScoreK);
        }
    }
    return "";
}

}  // namespace

// The width checks go first and end the search when they fail, so the expert checks work on
// positive, bounded sizes.
std::string check_config(const LingBotVideoConfig& p) {
    std::string e = check_widths(p);
    return e.empty() ? check_experts(p) : e;
}

// ---------------------------------------------------------------------------------------------
// Feed-forward layers

LingBotVideoMLP::LingBotVideoMLP(int64_t dim, int64_t inner_dim) {
    blocks["gate_proj"] = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["up_proj"] = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["down_proj"] = std::make_shared<Linear>(inner_dim, dim, false);
}

// Computes down(SiLU(gate x) * up x); the split form of the operation takes the two halves as
// separate tensors because they come from two projections.
ggml_tensor* LingBotVideoMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = as<Linear>(blocks["gate_proj"])->forward(ctx, x);
    ggml_tensor* up = as<Linear>(blocks["up_proj"])->forward(ctx, x);
    return as<Linear>(blocks["down_proj"])->forward(ctx, ggml_swiglu_split(ctx->ctx, gate, up));
}

LingBotVideoSparseMoeBlock::LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config)
    : hidden_size(config.hidden_size),
      moe_intermediate_size(config.moe_intermediate_size),
      num_experts(config.num_experts),
      num_experts_per_tok(config.num_experts_per_tok),
      has_shared_experts(config.n_shared_experts > 0),
      router_(routing_of(config)) {
    // check_experts accepts a record without sparse layers untested, so a copy naming layer 0
    // forces the full check for a block built directly. The index is only a placeholder inside any
    // positive depth.
    LingBotVideoConfig sparse = config;
    sparse.sparse_layers = {0};
    config_error_ = check_experts(sparse);
    // The shared layer's width is a product of checked sizes, so it is created only after the
    // check passed. A failed check is remembered and reported by init_params.
    if (config_error_.empty() && has_shared_experts) {
        blocks["shared_experts"] =
            std::make_shared<LingBotVideoMLP>(hidden_size, moe_intermediate_size * config.n_shared_experts);
    }
}

// Creates the router and expert tensors, or reports the error kept by the constructor and creates
// none. It must run before forward, which reads these tensors and the bias flag set here.
void LingBotVideoSparseMoeBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix) {
    if (!config_error_.empty()) {
        refuse(config_error_);
        return;
    }
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts;
    // The router stays F32 whatever the file holds: the selection is sensitive to rounding.
    params["router.weight"] =
        ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, prefix + "router.weight", GGML_TYPE_F32), H, E);
    // The correction bias is optional in the file; forward adds it only when this lookup found it.
    has_score_correction_bias = find(tensor_storage_map, prefix + "router.e_score_correction_bias") != nullptr;
    if (has_score_correction_bias) {
        params["router.e_score_correction_bias"] = ggml_new_tensor_1d(
            ctx, loadable_type(tensor_storage_map, prefix + "router.e_score_correction_bias", GGML_TYPE_F32), E);
    }
    // w1 and w3 map the width H to I, and w2 maps back, so its first two extents are swapped.
    create_expert_weight(ctx, tensor_storage_map, prefix, "experts.w1", H, I, E, true);
    create_expert_weight(ctx, tensor_storage_map, prefix, "experts.w2", I, H, E, true);
    create_expert_weight(ctx, tensor_storage_map, prefix, "experts.w3", H, I, E, true);
}

ggml_tensor* LingBotVideoSparseMoeBlock::select_experts(GGMLRunnerContext* ctx, ggml_tensor* choice_scores) {
    return router_.select(ctx, choice_scores);
}

// Scores the experts for each token, picks some, and sums their outputs by weight. The batch and
// sequence are flattened to T tokens for routing and restored at the end.
ggml_tensor* LingBotVideoSparseMoeBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    using namespace tavrin::routed_experts;
    ggml_context* c = ctx->ctx;
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts;
    ggml_tensor* xt = tokens_2d(c, x);                                                    // [H, T]
    // A sigmoid rates each expert on its own between 0 and 1, so one token's scores need not add
    // up to one.
    ggml_tensor* scores = ggml_sigmoid(c, ggml_mul_mat(c, params["router.weight"], xt));  // [E, T]
    ggml_tensor* choice = scores;
    if (has_score_correction_bias) {
        choice = ggml_add(c, scores, params["router.e_score_correction_bias"]);  // selection only
    }
    ggml_set_name(choice, "lingbot_video.choice_scores");
    ggml_tensor* ids = select_experts(ctx, choice);    // I32 [k, T]
    // The weights start from the plain scores, not from the corrected ones. With scores 0.5 and
    // 0.6 and a bias of 0.2 on the first, the choice sees 0.7 against 0.6 and prefers the first,
    // whose weight is still derived from 0.5.
    ggml_tensor* w = router_.weights(c, scores, ids);  // [k, T]
    ggml_tensor* y =
        gated_experts(c, xt, experts_3d(c, params["experts.w1"], H, I, E), experts_3d(c, params["experts.w3"], H, I, E),
                      experts_3d(c, params["experts.w2"], I, H, E), ids);  // [H, k, T]
    // Collapses the k slots of each token to one vector, then undoes the flattening using the
    // extents of x.
    ggml_tensor* out = ggml_reshape_3d(c, weighted_slot_sum(c, y, w), H, x->ne[1], x->ne[2]);
    // The shared experts read every token, and their output is added without a routing weight.
    if (has_shared_experts) {
        out = ggml_add(c, out, as<LingBotVideoMLP>(blocks["shared_experts"])->forward(ctx, x));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Attention and block

LingBotVideoAttention::LingBotVideoAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool out_bias, float eps)
    : num_heads(num_heads), head_dim(num_heads > 0 ? dim / num_heads : 0) {
    // The initialiser sets head_dim to 0 when there are no heads, avoiding a division by zero. For
    // a record that passed the checks, inner equals dim.
    const int64_t inner = num_heads * head_dim;
    blocks["to_q"] = std::make_shared<Linear>(dim, inner, qkv_bias);
    blocks["to_k"] = std::make_shared<Linear>(dim, inner, qkv_bias);
    blocks["to_v"] = std::make_shared<Linear>(dim, inner, qkv_bias);
    // The norms are as wide as one head, so forward must split the heads before applying them.
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out"] = std::make_shared<Linear>(inner, dim, out_bias);
}

// Self-attention over the joined sequence. Rotation is applied to q and k only, so positions
// change how strongly tokens attend to each other and not the values that are mixed.
ggml_tensor* LingBotVideoAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    // Projects x and splits the last width into heads, giving [head_dim, num_heads, L, N].
    auto heads = [&](const char* name) {
        return ggml_reshape_4d(c, as<Linear>(blocks[name])->forward(ctx, x), head_dim, num_heads, L, N);
    };
    ggml_tensor* q = as<RMSNorm>(blocks["norm_q"])->forward(ctx, heads("to_q"));
    ggml_tensor* k = as<RMSNorm>(blocks["norm_k"])->forward(ctx, heads("to_k"));
    ggml_tensor* v = heads("to_v");                  // [d, heads, L, N]
    q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [d, L, heads * N]
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    // q and k arrive here as [d, L, heads * N] after the rotation, while v is still [d, heads, L,
    // N]; changing the layout of one side means revisiting this call.
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled);
    return as<Linear>(blocks["to_out"])->forward(ctx, o);  // [dim, L, N]
}

LingBotVideoBlock::LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse)
    : hidden_size(config.hidden_size), sparse(sparse) {
    const int64_t H = config.hidden_size;
    blocks["norm1"] = std::make_shared<RMSNorm>(H, config.eps);
    blocks["attn"] =
        std::make_shared<LingBotVideoAttention>(H, config.num_heads, config.qkv_bias, config.out_bias, config.eps);
    blocks["norm_post_attn"] = std::make_shared<RMSNorm>(H, config.eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(H, config.eps);
    // Both kinds of feed-forward are stored under the name "ffn", so the flag kept in the block is
    // what tells forward which type to cast to.
    if (sparse) {
        blocks["ffn"] = std::make_shared<LingBotVideoSparseMoeBlock>(config);
    } else {
        blocks["ffn"] = std::make_shared<LingBotVideoMLP>(H, config.ffn_dim);
    }
    blocks["norm_post_ffn"] = std::make_shared<RMSNorm>(H, config.eps);
}

// Creates the block's own modulation table, six rows of hidden_size values. A stored table of
// another size is refused before a tensor is made for it.
void LingBotVideoBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    const std::string& prefix) {
    const std::string name = prefix + "scale_shift_table";
    const int64_t values = 6 * hidden_size;
    const TensorStorage* ts = find(tensor_storage_map, name);
    ggml_tensor* table;
    if (ts == nullptr) {
        table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, values, 1);
    } else {
        // The product of all extents lets differently shaped tables be compared by size alone: a
        // width of 1536 needs 9216 values. Being no multiple of 6 already implies a mismatch, so
        // that test only adds detail to the message.
        const int64_t stored = ts->ne[0] * ts->ne[1] * ts->ne[2] * ts->ne[3] * ts->ne[4];
        if (stored % 6 != 0 || stored != values || ts->n_dims > 3) {
            refuse("the modulation table '" + name + "' " + tavrin::network_weights::stored_shape(*ts) + " holds " +
                   n(stored) + " values" + (stored % 6 != 0 ? ", not a multiple of 6" : "") +
                   "; the network takes 6 x " + n(hidden_size) + " = " + n(values));
            return;
        }
        // As stored ([6 H], [6 H, 1], [H, 6, 1], ...): the same values in the same order.
        const ggml_type type = loadable_type(tensor_storage_map, name, GGML_TYPE_F32);
        table = ggml_new_tensor(ctx, type, std::max(ts->n_dims, 1), ts->ne);
    }
    params["scale_shift_table"] = table;
}

// Runs attention and then the feed-forward, each as norm, modulation, layer, second norm, gate and
// residual sum.
ggml_tensor* LingBotVideoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* modulation,
                                        ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    // Flattens whichever shape was stored. The first extent is contiguous in memory, so row j of
    // an [H, 6] table becomes values j H to (j + 1) H - 1, exactly chunk j below.
    ggml_tensor* table = ggml_reshape_3d(c, params["scale_shift_table"], 6 * hidden_size, 1, 1);
    // The modulation is the same for all blocks, and the table added to it is what makes each
    // block differ. Chunks 0 and 1 modulate the attention input and 2 gates its output; 3, 4 and 5
    // do the same for the feed-forward.
    std::vector<ggml_tensor*> m = ggml_ext_chunk(c, ggml_add(c, modulation, table), 6, 0);
    // The tanh keeps each gate between -1 and 1; at 0 the branch adds nothing and the input passes
    // through unchanged.
    ggml_tensor* gate_a = ggml_tanh(c, m[2]);
    ggml_tensor* gate_f = ggml_tanh(c, m[5]);

    ggml_tensor* h = modulate(c, as<RMSNorm>(blocks["norm1"])->forward(ctx, x), m[0], m[1]);
    ggml_tensor* a = as<LingBotVideoAttention>(blocks["attn"])->forward(ctx, h, pe, mask);
    // The branch output is normalised before the gate, so the gate acts on a controlled magnitude,
    // while the residual x itself stays unnormalised.
    ggml_tensor* x1 = ggml_add(c, x, ggml_mul(c, as<RMSNorm>(blocks["norm_post_attn"])->forward(ctx, a), gate_a));

    // Reads x1, not x, so the feed-forward sees the result of the attention step.
    h = modulate(c, as<RMSNorm>(blocks["norm2"])->forward(ctx, x1), m[3], m[4]);
    ggml_tensor* f = sparse ? as<LingBotVideoSparseMoeBlock>(blocks["ffn"])->forward(ctx, h)
                            : as<LingBotVideoMLP>(blocks["ffn"])->forward(ctx, h);
    return ggml_add(c, x1, ggml_mul(c, as<RMSNorm>(blocks["norm_post_ffn"])->forward(ctx, f), gate_f));
}

// ---------------------------------------------------------------------------------------------
// Network

LingBotVideoTextEmbedder::LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden_size, float eps) {
    blocks["norm"] = std::make_shared<RMSNorm>(text_dim, eps);
    blocks["linear_1"] = std::make_shared<Linear>(text_dim, hidden_size, true);
    blocks["linear_2"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

// Normalises the caption features at their own width before projecting them to the network's
// width. The activation may overwrite h because nothing else reads that intermediate result.
ggml_tensor* LingBotVideoTextEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    ggml_tensor* h = as<Linear>(blocks["linear_1"])->forward(ctx, as<RMSNorm>(blocks["norm"])->forward(ctx, context));
    return as<Linear>(blocks["linear_2"])->forward(ctx, ggml_silu_inplace(ctx->ctx, h));
}

LingBotVideoModel::LingBotVideoModel(const LingBotVideoConfig& config) : config(config) {
    const int64_t H = config.hidden_size;
    const int64_t patch = (int64_t)config.patch_t * config.patch_h * config.patch_w;
    blocks["patch_embedder"] = std::make_shared<Linear>(config.in_channels * patch, H, config.patch_embed_bias);
    blocks["time_embedder"] =
        std::make_shared<tavrin::qwen::TimestepEmbedding>(config.freq_dim, H, H, config.time_embed_bias);
    // One projection yields all six chunks for every block. The SiLU in front of it has no weights
    // and is applied in forward.
    blocks["time_modulation.1"] = std::make_shared<Linear>(H, 6 * H, true);
    blocks["text_embedder"] = std::make_shared<LingBotVideoTextEmbedder>(config.text_dim, H, config.eps);
    for (int64_t i = 0; i < config.depth; ++i) {
        // With a depth of 2 and sparse layers {1}, block 0 gets the dense feed-forward and block 1
        // the routed one.
        const bool sparse = config.sparse_layers.count((int32_t)i) != 0;
        blocks["blocks." + std::to_string(i)] = std::make_shared<LingBotVideoBlock>(config, sparse);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(H, config.eps, false, false);
    blocks["norm_out_modulation.1"] = std::make_shared<Linear>(H, 2 * H, true);
    blocks["proj_out"] = std::make_shared<Linear>(H, config.out_channels * patch, true);
}

ggml_tensor* LingBotVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const LingBotVideoConfig& p = config;
    const int64_t H = p.hidden_size;
    // The patch grid is needed again to rebuild the latent. The divisions are exact because
    // check_inputs refuses partial patches: a 60 x 34 x 5 latent with 1 x 2 x 2 patches gives 30 x
    // 17 x 5, or 2550 tokens.
    const int64_t t_len = x->ne[2] / p.patch_t, h_len = x->ne[1] / p.patch_h, w_len = x->ne[0] / p.patch_w;
    ggml_tensor* tokens = dit_patchify_3d(c, x, p.patch_t, p.patch_h, p.patch_w, 1, false);  // [C·P, L_vid, 1, 1]
    tokens = ggml_reshape_3d(c, tokens, tokens->ne[0], tokens->ne[1], 1);
    // Remembered because the sequence grows by the caption tokens, which must be cut off again at
    // the end.
    const int64_t L_vid = tokens->ne[1];
    ggml_tensor* video = as<Linear>(blocks["patch_embedder"])->forward(ctx, tokens);                   // [H, L_vid, 1]
    ggml_tensor* text = as<LingBotVideoTextEmbedder>(blocks["text_embedder"])->forward(ctx, context);  // [H, L_txt, 1]
    // Video tokens come first. The rotary rows from position_ids and the slice after proj_out both
    // depend on this order.
    ggml_tensor* h = ggml_ext_concat(c, video, text, 1, ctx->cpu_gemm);                                // [H, L, 1]

    // One time row for every token: [H, 1, 1] broadcasts over the sequence.
    ggml_tensor* e = ggml_ext_timestep_embedding(c, timesteps, (int)p.freq_dim, 10000, 1.0f);
    e = as<tavrin::qwen::TimestepEmbedding>(blocks["time_embedder"])->forward(ctx, e);  // [H, 1]
    // The activated embedding is used twice: for the blocks' modulation here and for the head's
    // modulation after the last block.
    ggml_tensor* e_act = ggml_silu(c, ggml_reshape_3d(c, e, H, 1, 1));
    ggml_tensor* modulation = as<Linear>(blocks["time_modulation.1"])->forward(ctx, e_act);  // [6 H, 1, 1]

    // Marks where the hidden state passes from the prelude to the blocks. The cuts in the loop
    // carry the block number, so each has its own name.
    cut::mark_graph_cut(h, "lingbot_video.prelude", "hidden_states");
    for (int64_t i = 0; i < p.depth; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        // No mask is passed, so video and caption tokens attend to one another in both directions.
        h = as<LingBotVideoBlock>(blocks[name])->forward(ctx, h, modulation, pe, nullptr);
        cut::mark_graph_cut(h, "lingbot_video." + name, "hidden_states");
    }

    // The head has its own projection to two chunks and, unlike the blocks, adds no stored table
    // to them.
    std::vector<ggml_tensor*> out_mod =
        ggml_ext_chunk(c, as<Linear>(blocks["norm_out_modulation.1"])->forward(ctx, e_act), 2, 0);
    ggml_tensor* o = modulate(c, as<LayerNorm>(blocks["norm_out"])->forward(ctx, h), out_mod[0], out_mod[1]);
    o = as<Linear>(blocks["proj_out"])->forward(ctx, o);  // [C_out·P, L, 1]
    // Keeps tokens 0 to L_vid - 1. The caption tokens served only as context, and leaving them in
    // would not fit the patch grid.
    o = ggml_ext_slice(c, o, 1, 0, L_vid);
    // Reverses the patching at the top of this method, so the patch sizes and the layout flag must
    // be the same in both calls.
    return dit_unpatchify_3d(c, o, t_len, h_len, w_len, p.patch_t, p.patch_h, p.patch_w, false);  // [W, H, T, C_out]
}

// Builds one (t, h, w) row per token. Caption tokens count up on the first axis and stay 0 on the
// others: three of them get (1, 0, 0), (2, 0, 0) and (3, 0, 0), and the video is given 4, the
// first value they leave free.
tavrin::rope::Ids position_ids(int64_t T, int64_t H, int64_t W, const LingBotVideoConfig& config, int64_t context_len) {
    tavrin::rope::Ids video;
    tavrin::rope::gen_video_position_ids(video, (int)T, (int)H, (int)W, config.patch_t, config.patch_h, config.patch_w,
                                         1, (int)context_len + 1, false);
    tavrin::rope::Ids text((size_t)context_len, std::vector<float>(3, 0.0f));
    for (int64_t i = 0; i < context_len; ++i) {
        text[(size_t)i][0] = (float)(i + 1);
    }
    tavrin::rope::Ids ids;
    // The rows are joined video first even though the caption has the lower numbers, because row i
    // must describe token i of the network's sequence.
    tavrin::rope::concat_ids(ids, video, text, 1);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Runner

LingBotVideoRunner::Probed LingBotVideoRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    // Keeps the record and the reason together, so the constructor can pass both on in one
    // delegating call.
    Probed p;
    p.config = probe_config(catalog, prefix, &p.error);
    return p;
}

LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : LingBotVideoRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// A record from the caller starts with no probing error, but goes through the same check_config as
// a probed one.
LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, const LingBotVideoConfig& config_in,
                                       std::shared_ptr<DeviceResidencyManager> manager)
    : LingBotVideoRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, const Probed& probed,
                                       std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // check_config is passed in as a function, so its verdict is available to the base class when
    // it builds the network.
    build_network(tensor_storage_map, prefix, check_config);
}

tavrin::Tensor<float> LingBotVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    // Must come before the next statement, which dereferences the three pointers.
    if (refused(missing_inputs_or_context(params))) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *params.context);
}

// Returns the first reason a call cannot be served. The order matters: the number of dimensions is
// tested before single extents are read, and the size of the timestep tensor before its value.
std::string LingBotVideoRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                             const tavrin::Tensor<float>& context) const {
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() != 5) {
        return "the latent must be five-dimensional [W, H, T, C, 1], not of " + n(x.empty() ? 0 : (int64_t)x.dim()) +
               " dimensions";
    }
    const auto& s = x.shape();
    if (s[4] != 1) {
        return "the latent holds a batch of " + n(s[4]) + "; the network takes one latent per call";
    }
    if (s[3] != config.in_channels) {
        return "the latent " + shape_text(ggml_extents(x)) + " does not have the network's " + n(config.in_channels) +
               " channels";
    }
    // The network divides these extents by the patch sizes without looking at remainders, so a
    // width of 61 with patches 2 wide has to be turned away here.
    if (s[2] % config.patch_t != 0 || s[1] % config.patch_h != 0 || s[0] % config.patch_w != 0) {
        return "the latent " + shape_text(ggml_extents(x)) + " is not made of whole (" + n(config.patch_t) + ", " +
               n(config.patch_h) + ", " + n(config.patch_w) + ") patches";
    }
    // A NaN or infinite timestep would spread through the modulation into every token, so it is
    // refused before any work is done.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required";
    }
    // Two-dimensional contexts are accepted too; build_graph adds the missing batch extent.
    if (context.empty() || context.dim() > 3) {
        return "a text context is required";
    }
    const auto ce = ggml_extents(context);
    if (ce[0] != config.text_dim || ce[1] < 1 || ce[2] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + n(config.text_dim) +
               ", at least one token, one item";
    }
    return "";
}

tavrin::Tensor<float> LingBotVideoRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                  const tavrin::Tensor<float>& timesteps,
                                                  const tavrin::Tensor<float>& context) {
    // The check is evaluated first and its text handed over, while the graph is passed as a
    // callable, so build_graph is not run just by making this call.
    return run_checked(n_threads, check_inputs(x, timesteps, context), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context); });
}

// Builds the inputs, the rotary table and the network's graph for the shapes of this call. The
// node budget grows with depth: 24 blocks reserve 2048 + 160 x 24 = 5888 nodes, which leaves room
// above the estimate per block.
ggml_cgraph* LingBotVideoRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                             const tavrin::Tensor<float>& context) {
    // About 60 nodes per dense block, 90 per sparse one, and the prelude and head.
    ggml_cgraph* gf = new_graph_custom(2048 + 160 * (size_t)config.depth);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, T, C] (the batch of 1 folded)
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [text_dim, L_txt, 1]
    t_t = ggml_reshape_1d(g, t_t, 1);
    // Fixes the context at three dimensions, because the network joins it with the video tokens
    // along the second one.
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);

    // Computed anew for each graph, since the rows depend on both the latent size and the caption
    // length. The ids and the table are members, so they outlive this method.
    ids_ = position_ids(x_t->ne[2], x_t->ne[1], x_t->ne[0], config, context_t->ne[1]);
    // One base per axis, all equal; the list must be as long as axes_dim.
    const std::vector<float> thetas(config.axes_dim.size(), (float)config.rope_theta);
    rope_table_ = tavrin::rope::embed_nd(ids_, 1, thetas, config.axes_dim);
    ggml_tensor* pe = rotary_input(rope_table_, config.axes_dim_sum);  // F32 [2, 2, 64, L_vid + L_txt]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe);
    // Expanding from the output pulls in every operation it depends on.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::lingbot_video
