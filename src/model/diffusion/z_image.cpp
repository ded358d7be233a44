/*
 * Reads a transformer's dimensions from the names and shapes of its stored weights, builds the
 * matching network and runs it on a latent, a timestep and a text context. A probe fills a
 * configuration, a check refuses impossible values, and the network's constructor lays out its
 * blocks from what passed. Before a run the inputs are compared with that configuration; then the
 * graph is built with rotary positions computed on the CPU side. Inside the graph, text and image
 * tokens are embedded, padded and refined apart, joined with the text first, and passed through
 * the main layers, after which the image tokens alone are turned back into a picture-shaped
 * tensor. The position table and the token sequence are made in different functions and must agree
 * on padding and order. The last part adapts the probe to a variant that works on 16 x 16 pixel
 * patches.
 */
#include "model/diffusion/z_image.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "ggml-tavrin-types.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/input_extents.h"

namespace tavrin::z_image {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity requested in build_graph. A ggml graph does not grow, so the nodes of all refiners
// and layers together have to fit.
constexpr size_t kGraphNodes = 20480;
constexpr float kKVScale = 1.0f / 128.0f;
constexpr float kW2Scale = 1.0f / 128.0f;
constexpr float kQuantizedOutScale = 1.0f / 16.0f;
// Used for the query and key norms; the other RMS norms take norm_eps from the configuration.
constexpr float kQKNormEps = 1e-6f;
// Cap on the width of the time embedding. The embedder's output and the modulation inputs of the
// blocks and of the final layer all use min(dim, 256); change one and the matrix shapes stop
// matching.
constexpr int64_t kAdaLNWidth = 256;
// Upper limit for a width that comes straight from a file, applied before the time embedder is
// sized from it.
constexpr int64_t kMaxTimestepHidden = 65536;
constexpr int32_t kMaxPatchSize = 64;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::per_item;

// Whether a Linear created for this record holds a block-quantised weight (FP8 and the program's
// own types are not ggml's quantised types; a row that is no whole number of blocks is kept F32).
bool quantized_weight(const TensorStorageMap& catalog, const std::string& name, int64_t in_features) {
    const ggml_type t = stored_weight_type(catalog, name, GGML_TYPE_F32);
    if (tavrin_ggml_is_own_type(t) || !ggml_is_quantized(t)) {
        return false;
    }
    const int64_t block = ggml_blck_size(t);
    // With blocks of 32, a row of 3840 is 120 whole blocks and counts as quantised, while 3850
    // leaves 10 over and does not. The test for a positive block size comes first so that the
    // modulo cannot divide by zero.
    return block > 0 && in_features % block == 0;
}

// The modulation of x [dim, N, 1] from v: per token when v has a column per token ([dim, N], the
// per-token conditioning of LLaDA-Image's edit pass), else per item.
ggml_tensor* modulation_for(ggml_context* c, ggml_tensor* v, const ggml_tensor* x) {
    // A v of [dim, 4096] against x [dim, 4096, 1] is taken per token, and a v of [dim, 1] falls
    // through to per item. A single-token x also falls through, since one column per token and one
    // per item are then the same thing.
    if (x->ne[2] == 1 && x->ne[1] > 1 && v->ne[1] == x->ne[1]) {
        return ggml_reshape_3d(c, v, v->ne[0], v->ne[1], 1);
    }
    return per_item(c, v);
}

// x * (1 + scale) with scale [dim, 1, B].
ggml_tensor* scaled(ggml_context* c, ggml_tensor* x, ggml_tensor* scale) {
    // A scale of zero leaves x unchanged. ggml_mul broadcasts its second operand, so the larger x
    // has to stay first.
    return ggml_mul(c, x, ggml_scale_bias(c, scale, 1.0f, 1.0f));
}

// Tokens [o, o + n) of x [dim, L, B] as a view.
ggml_tensor* token_slice(ggml_context* c, ggml_tensor* x, int64_t o, int64_t n) {
    // The strides stay those of x, so with several items the view skips each item's remaining
    // tokens and is not contiguous. Callers that need packed data must copy it.
    return ggml_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (size_t)o * x->nb[1]);
}

// How many elements bring n up to a multiple. For n = 70 and 32 the remainder is 6 and the result
// 26; for n = 64 the inner difference is 32, which the outer modulo turns into 0 instead of a
// whole extra group.
int64_t padding_to(int64_t n, int64_t multiple) {
    return (multiple - n % multiple) % multiple;
}

// What the scan over the weights gathers but cannot settle at once: splitting heads needs
// hidden_size, which comes from another weight that may be visited later. A zero width means the
// weight was not seen.
struct ProbeNotes {
    int64_t head_width = 0;
    std::string head_name;
    int64_t fused_width = 0;  // the stored "qkv" weight, or its q piece in a diffusers folder
    int64_t piece_width = 0;  // the k and v pieces of a diffusers folder (".weight.1", ".weight.2")
    std::string fused_name;
    // Highest block index seen plus one, for the markers of kMarkers in the same order.
    int64_t counters[3] = {0, 0, 0};
    // The first reason found; later ones do not replace it.
    std::string problem;
};

// The position in this list is the index into ProbeNotes::counters, and probe_z_image_config reads
// those by number, so the order is fixed.
const char* const kMarkers[3] = {"layers.", "noise_refiner.", "context_refiner."};

// Takes what one weight reveals. Names are matched by their ending, so the prefix plays no part
// here, and the rank test keeps a weight of unexpected rank from being read as a matrix. Shapes
// are innermost first: ne[0] is a Linear's input width and ne[1] its output width.
void probe_one(ZImageConfig& p, ProbeNotes& notes, const std::string& name, const TensorStorage& ts) {
    const int n = ts.n_dims;
    const int64_t* ne = ts.ne;
    const int64_t area = (int64_t)p.patch_size * p.patch_size;
    if (tavrin::ends_with(name, "x_embedder.weight") && n == 2) {
        p.hidden_size = ne[1];
        // One patch of pixels is flattened into the input, so with patch_size 2 an input width of
        // 64 means 64 / 4 = 16 channels.
        p.in_channels = ne[0] / area;
    } else if (tavrin::ends_with(name, "cap_embedder.1.weight") && n == 2) {
        p.cap_feat_dim = ne[0];
        // The image embedder sets hidden_size as well; the two agree in a consistent file, and
        // otherwise the one visited last stands.
        p.hidden_size = ne[1];
    } else if (tavrin::ends_with(name, "layers.0.attention.q_norm.weight") && n == 1) {
        notes.head_width = ne[0];
        notes.head_name = name;
    } else if (tavrin::ends_with(name, "layers.0.attention.qkv.weight") && n == 2) {
        notes.fused_width = ne[1];
        notes.fused_name = name;
    } else if ((tavrin::ends_with(name, "layers.0.attention.qkv.weight.1") ||
                tavrin::ends_with(name, "layers.0.attention.qkv.weight.2")) &&
               n == 2) {
        // Added up rather than assigned, because the key and value pieces arrive as two weights.
        notes.piece_width += ne[1];
    } else if (tavrin::ends_with(name, "final_layer.linear.weight") && n == 2) {
        p.out_channels = ne[1] / area;
    } else if (is_timestep_hidden_weight(name) && n == 2) {
        p.timestep_hidden = ne[1];
    }
    // The count comes from the highest index, not from the number of blocks seen: "layers.29."
    // alone gives 30, so a block absent in between is still built and expects its weights.
    for (int m = 0; m < 3; ++m) {
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, kMarkers[m]);
        if (!at.error.empty()) {
            if (notes.problem.empty()) {
                notes.problem = at.error;
            }
        } else if (at.found) {
            notes.counters[m] = std::max<int64_t>(notes.counters[m], (int64_t)at.index + 1);
        }
    }
}

// The head values from the notes; a reason naming the weight when they do not describe whole heads
// of the rotary width.
void settle_heads(ZImageConfig& p, ProbeNotes& notes) {
    auto n = [](int64_t v) { return std::to_string(v); };
    // Without a query norm weight there is no head width to divide by, and the configuration keeps
    // its default heads.
    if (notes.head_width < 1) {
        return;
    }
    p.head_dim = notes.head_width;
    p.num_heads = p.hidden_size / p.head_dim;
    if (notes.problem.empty() && p.head_dim != p.axes_dim_sum) {
        notes.problem = "the weight " + notes.head_name + " gives heads of " + n(p.head_dim) +
                        "; the rotary axes (32, 48, 48) need heads of " + n(p.axes_dim_sum);
    }
    // A diffusers folder stores q, k and v apart: the fused width is the sum of the pieces.
    const int64_t fused = notes.fused_width > 0 ? notes.fused_width + notes.piece_width : 0;
    // With no fused weight found, num_kv_heads stays at its default; the query heads have already
    // been set.
    if (fused < 1) {
        return;
    }
    // The fused output holds query, key and value heads side by side. With hidden_size 3840 and
    // heads of 128 there are 30 query heads; a fused width of 11520 is 90 heads, so 60 remain, 30
    // for keys and 30 for values. A width of 6400 is 50 heads and leaves 20, or 10 of each.
    const int64_t rest = fused / p.head_dim - p.num_heads;
    // Held at one or more even when the split fails, so the record keeps a positive count next to
    // the reported problem.
    p.num_kv_heads = std::max<int64_t>(rest / 2, 1);
    // Refuses a partial head, no room for one key and one value head, and an odd remainder: 11648
    // is 91 heads of 128, leaving 61, which cannot be halved.
    if (notes.problem.empty() && (fused % p.head_dim != 0 || rest < 2 || rest % 2 != 0)) {
        notes.problem = "the weight " + notes.fused_name + " is " + n(fused) + " wide, which does not split into " +
                        n(p.num_heads) + " query heads and as many key as value heads of " + n(p.head_dim);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

ZImageConfig probe_z_image_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    ZImageConfig p;
    ProbeNotes notes;
    for (const auto& [name, ts] : catalog) {
        if (tavrin::starts_with(name, prefix)) {
            probe_one(p, notes, name, ts);
        }
    }
    // Counts replace the defaults only when a numbered block was seen, so a catalog without such
    // names keeps the configuration's own values.
    if (notes.counters[0] > 0) {
        p.num_layers = notes.counters[0];
    }
    if (notes.counters[1] > 0 || notes.counters[2] > 0) {
        // Both refiner stacks share one count. The larger wins, and the constructor builds both to
        // that length, so a shorter stack in the file shows up as missing weights rather than as
        // ignored ones.
        p.num_refiner_layers = std::max(notes.counters[1], notes.counters[2]);
    }
    // Has to follow the whole scan, as it combines values from several weights.
    settle_heads(p, notes);
    LOG_VERBOSE(
        "z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, num_kv_heads = "
        "%lld, in_channels = %lld, out_channels = %lld",
        (long long)p.num_layers, (long long)p.num_refiner_layers, (long long)p.hidden_size, (long long)p.num_heads,
        (long long)p.num_kv_heads, (long long)p.in_channels, (long long)p.out_channels);
    // Overwrites the caller's string in either case; empty means no problem was noted.
    if (error != nullptr) {
        *error = notes.problem;
    }
    return p;
}

bool is_timestep_hidden_weight(const std::string& name) {
    static const std::string kName = "t_embedder.mlp.0.weight";
    // The dot keeps a longer word that merely ends in the same letters from matching.
    return name == kName || tavrin::ends_with(name, "." + kName);
}

// Both ends are inclusive: 1 and 65536 pass. Empty means accepted.
std::string check_timestep_hidden(int64_t width) {
    if (width < 1 || width > kMaxTimestepHidden) {
        return "the time embedder's hidden width " + std::to_string(width) + " is outside 1 .. " +
               std::to_string(kMaxTimestepHidden);
    }
    return "";
}

// Returns the first reason the configuration cannot be built, or an empty string. The constructor
// relies on it before creating a block, and the runner hands it to build_network.
std::string check_z_image_config(const ZImageConfig& p) {
    auto n = [](int64_t v) { return std::to_string(v); };
    int64_t axes = 0;
    for (int a : p.axes_dim) {
        axes += a;
    }
    // Three conditions in one: three axes, a stated sum that equals their real sum, and heads of
    // exactly that width. build_graph sizes the position table from axes_dim_sum, so a
    // disagreement would misplace the rotations.
    if (p.axes_dim.size() != 3 || axes != p.axes_dim_sum || p.head_dim != p.axes_dim_sum) {
        return "heads of " + n(p.head_dim) + " do not fit the rotary axes (32, 48, 48), which need heads of " + n(axes);
    }
    // The tests for values below 1 stand before the modulo, which would otherwise divide by zero.
    // 30 query heads with 10 key/value heads pass; 30 with 8 do not.
    if (p.hidden_size < 1 || p.num_heads < 1 || p.num_kv_heads < 1 || p.num_heads % p.num_kv_heads != 0) {
        return "the width " + n(p.hidden_size) + " with " + n(p.num_heads) + " query and " + n(p.num_kv_heads) +
               " key/value heads is not a network (the query heads must be whole groups of the key/value heads)";
    }
    if (p.patch_size < 1 || p.patch_size > kMaxPatchSize || p.in_channels < 1 || p.out_channels < 1 ||
        p.cap_feat_dim < 1 || p.multiple_of < 1) {
        return "patch " + n(p.patch_size) + ", channels " + n(p.in_channels) + " / " + n(p.out_channels) +
               " and caption width " + n(p.cap_feat_dim) + " must be positive (patch at most " + n(kMaxPatchSize) + ")";
    }
    // Zero is allowed and simply gives an empty stack, since the loops over the blocks then do
    // nothing.
    if (p.num_layers < 0 || p.num_layers >= tavrin::kMaxWeightBlockIndex || p.num_refiner_layers < 0 ||
        p.num_refiner_layers >= tavrin::kMaxWeightBlockIndex) {
        return "block counts " + n(p.num_layers) + " and " + n(p.num_refiner_layers) + " are outside 0 .. " +
               n(tavrin::kMaxWeightBlockIndex - 1);
    }
    return check_timestep_hidden(p.timestep_hidden);
}

// ---------------------------------------------------------------------------------------------
// Blocks

JointAttention::JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                               bool norm_affine, bool split_qkv, float qk_norm_eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads), qk_norm(qk_norm), split_qkv(split_qkv) {
    // The keys are parts of the stored weight names, so they decide which weights are looked up.
    // The fused layout is one matrix of H + 2 KV heads; the split one has a matrix per role.
    if (!split_qkv) {
        blocks["qkv"] = std::make_shared<Linear>(dim, head_dim * (num_heads + 2 * num_kv_heads), false);
        blocks["out"] = std::make_shared<Linear>(head_dim * num_heads, dim, false);
    } else {
        blocks["to_q"] = std::make_shared<Linear>(dim, head_dim * num_heads, false);
        blocks["to_k"] = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
        blocks["to_v"] = std::make_shared<Linear>(dim, head_dim * num_kv_heads, false);
        blocks["to_out.0"] = std::make_shared<Linear>(head_dim * num_heads, dim, false);
    }
    if (qk_norm) {
        // The norms run over a single head, hence head_dim and not dim.
        blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
        blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, qk_norm_eps, norm_affine);
    }
}

void JointAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    (void)ctx;
    const std::string out = split_qkv ? "to_out.0" : "out";
    // Settled here because the catalog is at hand; forward later sees only the flag. The prefix is
    // joined without a separator, so it must already end in one. The row width has to equal the
    // output Linear's input width for the block test to be right.
    out_quantized_ = quantized_weight(tensor_storage_map, prefix + out + ".weight", head_dim * num_heads);
}

ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[1], B = x->ne[2];
    auto* out = as<Linear>(blocks[split_qkv ? "to_out.0" : "out"]);
    // Set each time a graph is built, and before out->forward at the end, which is where it takes
    // effect.
    if (out_quantized_) {
        out->scale = kQuantizedOutScale;
    }
    const bool rocm = backend_name_contains(ctx->backend, "ROCm");
    ggml_tensor *q, *k, *v;
    if (!split_qkv) {
        auto* qkv = as<Linear>(blocks["qkv"]);
        if (rocm) {
            qkv->force_prec_f32 = out->force_prec_f32 = true;
        }
        ggml_tensor* y = qkv->forward(ctx, x);  // [head_dim * (H + 2 KV), N, B]
        y = ggml_reshape_4d(c, y, head_dim, num_heads + 2 * num_kv_heads, N, B);
        auto heads = [&](int64_t count, int64_t first) {
            // Offsets count in heads: with 30 query and 30 key/value heads, q starts at head 0, k
            // at 30 and v at 60. These are views into y with its strides, so the heads of one
            // token are adjacent but successive tokens lie a whole fused row apart.
            return ggml_view_4d(c, y, head_dim, count, N, B, y->nb[1], y->nb[2], y->nb[3], (size_t)first * y->nb[1]);
        };
        q = heads(num_heads, 0);
        k = heads(num_kv_heads, num_heads);
        v = heads(num_kv_heads, num_heads + num_kv_heads);
    } else {
        if (rocm) {
            for (const char* name : {"to_q", "to_k", "to_v", "to_out.0"}) {
                as<Linear>(blocks[name])->force_prec_f32 = true;
            }
        }
        q = ggml_reshape_4d(c, as<Linear>(blocks["to_q"])->forward(ctx, x), head_dim, num_heads, N, B);
        k = ggml_reshape_4d(c, as<Linear>(blocks["to_k"])->forward(ctx, x), head_dim, num_kv_heads, N, B);
        v = ggml_reshape_4d(c, as<Linear>(blocks["to_v"])->forward(ctx, x), head_dim, num_kv_heads, N, B);
    }
    // The norms come before the rotation. Their learned per-channel weights do not commute with
    // rotating channel pairs, so swapping the steps would change the result. v is neither
    // normalised nor rotated.
    if (qk_norm) {
        q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, q);
        k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, k);
    }
    q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [head_dim, N, H * B]
    k = tavrin::rope::apply_rope(ctx, k, pe, true);  // [head_dim, N, KV * B]
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, kKVScale);
    return out->forward(ctx, o);  // [dim, N, B]
}

// Picks the inner width and creates the three matrices. A multiplier of zero or less leaves
// hidden_dim as it is; otherwise the product is truncated to an integer before rounding.
FeedForward::FeedForward(int64_t dim, int64_t hidden_dim, int64_t multiple_of, float ffn_dim_multiplier) {
    int64_t h = hidden_dim;
    if (ffn_dim_multiplier > 0.0f) {
        h = (int64_t)(ffn_dim_multiplier * (float)hidden_dim);
    }
    // Rounds up to a whole multiple: 1000 with a multiplier of 2.5 gives 2500, and with
    // multiple_of 256 this becomes 10 * 256 = 2560. multiple_of must be at least 1, which
    // check_z_image_config requires. The result has to match the stored width of w1 and w3.
    hidden = ((h + multiple_of - 1) / multiple_of) * multiple_of;
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false, false, false, kW2Scale);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto* w2 = as<Linear>(blocks["w2"]);
    if (backend_name_contains(ctx->backend, "Vulkan") || backend_name_contains(ctx->backend, "ROCm")) {
        w2->force_prec_f32 = true;
    }
    ggml_tensor* a = as<Linear>(blocks["w1"])->forward(ctx, x);
    ggml_tensor* b = as<Linear>(blocks["w3"])->forward(ctx, x);
    // The SiLU applies to the first argument and the second multiplies it, so w1 is the gate and
    // w3 the value; exchanging them gives a different function with the same shapes.
    return w2->forward(ctx, ggml_swiglu_split(ctx->ctx, a, b));
}

JointTransformerBlock::JointTransformerBlock(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                                             int64_t multiple_of, bool qk_norm, float ffn_dim_multiplier,
                                             float norm_eps, float qk_norm_eps, bool modulation, bool norm_affine,
                                             bool split_qkv)
    : modulation(modulation) {
    blocks["attention"] = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm, norm_affine,
                                                           split_qkv, qk_norm_eps);
    // Passes dim as the starting width, so the multiplier is relative to the model width.
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple_of, ffn_dim_multiplier);
    for (const char* name : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, norm_eps, norm_affine);
    }
    if (modulation) {
        // One matrix yields four vectors of dim, in the order forward cuts them. A block without
        // modulation has no such weight, and its forward insists on a null conditioning input.
        blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min(dim, kAdaLNWidth), 4 * dim, true);
    }
}

ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                                            ggml_tensor* adaln_input) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto* attention = as<JointAttention>(blocks["attention"]);
    auto* ffn = as<FeedForward>(blocks["feed_forward"]);
    // Each branch is normalised before and after its sublayer, then added to x. The feed-forward
    // reads x with the attention already added, so the two additions cannot be merged.
    if (!modulation) {
        GGML_ASSERT(adaln_input == nullptr);
        x = ggml_add(c, x, norm("attention_norm2", attention->forward(ctx, norm("attention_norm1", x), pe, mask)));
        return ggml_add(c, x, norm("ffn_norm2", ffn->forward(ctx, norm("ffn_norm1", x))));
    }
    GGML_ASSERT(adaln_input != nullptr);
    // The embedding goes in without an activation, unlike in FinalLayer::forward, which applies
    // SiLU first.
    ggml_tensor* m = as<Linear>(blocks["adaLN_modulation.0"])->forward(ctx, adaln_input);  // [4 dim, B]
    // The order is fixed by the stored weight: attention scale, attention gate, feed-forward
    // scale, feed-forward gate.
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(c, m, 4, 0);
    ggml_tensor* scale_msa = modulation_for(c, parts[0], x);
    // The tanh holds the gate between -1 and 1; a gate of zero switches the branch off and lets x
    // through unchanged.
    ggml_tensor* gate_msa = ggml_tanh(c, modulation_for(c, parts[1], x));
    ggml_tensor* scale_mlp = modulation_for(c, parts[2], x);
    ggml_tensor* gate_mlp = ggml_tanh(c, modulation_for(c, parts[3], x));

    ggml_tensor* a = attention->forward(ctx, scaled(c, norm("attention_norm1", x), scale_msa), pe, mask);
    // The scale acts on the input after its norm, the gate on the output after its norm. Gating
    // before the second norm would let that norm undo most of the gate's effect.
    x = ggml_add(c, x, ggml_mul(c, norm("attention_norm2", a), gate_msa));
    ggml_tensor* f = ffn->forward(ctx, scaled(c, norm("ffn_norm1", x), scale_mlp));
    return ggml_add(c, x, ggml_mul(c, norm("ffn_norm2", f), gate_mlp));
}

FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    // Each token yields a full patch: patch 2 with 16 channels gives 64 values, the layout
    // dit_unpatchify takes apart later.
    blocks["linear"] =
        std::make_shared<Linear>(hidden_size, (int64_t)patch_size * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(std::min(hidden_size, kAdaLNWidth), hidden_size, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    // Only a scale is derived here; there is no shift and no gate.
    ggml_tensor* s = as<Linear>(blocks["adaLN_modulation.1"])->forward(ctx, ggml_silu(c, cond));  // [hidden, B]
    ggml_tensor* h = as<LayerNorm>(blocks["norm_final"])->forward(ctx, x);
    return as<Linear>(blocks["linear"])->forward(ctx, scaled(c, h, modulation_for(c, s, x)));
}

// ---------------------------------------------------------------------------------------------
// Network

ZImageModel::ZImageModel(const ZImageConfig& params) : config(params) {
    // Refers to the member copy, not to the argument, so the blocks and later forward calls read
    // the same values.
    const ZImageConfig& p = config;
    if (!check_z_image_config(p).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = p.hidden_size;
    blocks["x_embedder"] = std::make_shared<Linear>(p.in_channels * p.patch_size * p.patch_size, dim, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(p.timestep_hidden, 256, std::min(dim, kAdaLNWidth));
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(p.cap_feat_dim, p.norm_eps);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(p.cap_feat_dim, dim, true);
    // The closing true and false ask for norms with learned weights and for the fused "qkv"
    // layout, so blocks built here look for "attention.qkv" and "attention.out".
    auto block = [&](bool modulation) {
        return std::make_shared<JointTransformerBlock>(dim, p.head_dim, p.num_heads, p.num_kv_heads, p.multiple_of,
                                                       p.qk_norm, p.ffn_dim_multiplier, p.norm_eps, kQKNormEps,
                                                       modulation, true, false);
    };
    // Image refiners are modulated by the time embedding and text refiners are not; forward_core
    // passes the embedding or null to match, and the blocks assert on it.
    for (int64_t i = 0; i < p.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)] = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
    }
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(dim, p.patch_size, p.out_channels);
}

void ZImageModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    // An empty block list is the sign that the constructor refused the configuration, so no pad
    // tokens are created for it either.
    if (blocks.empty()) {
        return;
    }
    // The names serve both as weight names and as the keys pad_tokens looks up. The type follows
    // the catalog, which is why pad_tokens may have to cast.
    for (const char* name : {"cap_pad_token", "x_pad_token"}) {
        // F32 [dim]
        params[name] = ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + name, GGML_TYPE_F32),
                                          config.hidden_size);
    }
}

// Lengthens x [dim, L, B] to a multiple of kSequenceMultiple with copies of a learned token. The
// padding goes at the end, so the real tokens keep their indices, and gen_z_image_pe has to add
// the same number of positions.
ggml_tensor* ZImageModel::pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token) {
    const int64_t pad = padding_to(x->ne[1], kSequenceMultiple);
    if (pad == 0) {
        return x;
    }
    ggml_context* c = ctx->ctx;
    ggml_tensor* token = params[pad_token];
    if (token->type != GGML_TYPE_F32) {
        token = ggml_cast(c, token, GGML_TYPE_F32);
    }
    ggml_tensor* fill = ggml_repeat_4d(c, ggml_reshape_3d(c, token, x->ne[0], 1, 1), x->ne[0], pad, x->ne[2], 1);
    return ggml_ext_concat(c, x, fill, 1, ctx->cpu_gemm);
}

ggml_tensor* ZImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps,
                                       ggml_tensor* context, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // Taken before padding, since the final slice needs the number of real image tokens.
    const int64_t n_img = img->ne[1];
    ggml_tensor* t_emb = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [256, B]
    ggml_tensor* txt = as<RMSNorm>(blocks["cap_embedder.0"])->forward(ctx, context);
    txt = as<Linear>(blocks["cap_embedder.1"])->forward(ctx, txt);  // [dim, L, B]
    img = as<Linear>(blocks["x_embedder"])->forward(ctx, img);      // [dim, N, B]
    // txt, img and t_emb are all that the later stages take from the embedders, and they are
    // marked under one stage name.
    cut::mark_graph_cut(txt, "z_image.prelude", "txt");
    cut::mark_graph_cut(img, "z_image.prelude", "img");
    cut::mark_graph_cut(t_emb, "z_image.prelude", "t_emb");

    txt = pad_tokens(ctx, txt, "cap_pad_token");
    img = pad_tokens(ctx, img, "x_pad_token");
    const int64_t n_txt = txt->ne[1];
    // Both lengths are padded ones. This catches a position table made for another size or padded
    // by another rule before the views below would cut it wrongly.
    GGML_ASSERT(n_txt + img->ne[1] == pe->ne[3]);
    ggml_tensor* pe_txt =
        ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n_txt, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    // The table runs along its last dimension, text first. With 96 padded text tokens the image
    // part begins at position 96.
    ggml_tensor* pe_img = ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], img->ne[1], pe->nb[1], pe->nb[2],
                                       pe->nb[3], (size_t)n_txt * pe->nb[3]);
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt = as<JointTransformerBlock>(blocks[name])->forward(ctx, txt, pe_txt, nullptr, nullptr);
        cut::mark_graph_cut(txt, "z_image." + name, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img = as<JointTransformerBlock>(blocks[name])->forward(ctx, img, pe_img, nullptr, t_emb);
        cut::mark_graph_cut(img, "z_image." + name, "img");
    }
    // Text before image, the order of the rows in pe; from here on the whole table is used.
    ggml_tensor* h = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    cut::mark_graph_cut(h, "z_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        h = as<JointTransformerBlock>(blocks[name])->forward(ctx, h, pe, nullptr, t_emb);
        cut::mark_graph_cut(h, "z_image." + name, "txt_img");
    }
    h = as<FinalLayer>(blocks["final_layer"])->forward(ctx, h, t_emb);
    // Drops the text in front and the image padding behind, keeping tokens n_txt up to n_txt +
    // n_img. The copy packs the view for the reshaping that follows.
    return ggml_cont(c, token_slice(c, h, n_txt, n_img));
}

ggml_tensor* ZImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                  ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents) {
    // The runner refuses reference latents with a message earlier, so this stops direct callers.
    GGML_ASSERT(ref_latents.empty());
    ggml_context* c = ctx->ctx;
    const int p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // A latent 129 wide with patches of 2 gets one extra column and becomes 65 patches. The casts
    // are harmless because the padding is smaller than the patch.
    const int pad_w = (int)padding_to(W, p), pad_h = (int)padding_to(H, p);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(c, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    ggml_tensor* img = dit_patchify(c, x, p, p, false);  // [C * p^2, n_img, 1]
    ggml_tensor* y = forward_core(ctx, img, timesteps, context, pe);
    // Uses the padded size, as the tokens cover it; the two slices after it cut the result back to
    // the caller's H and W.
    y = dit_unpatchify(c, y, (H + pad_h) / p, (W + pad_w) / p, p, p, false);  // [W', H', out_channels, 1]
    y = ggml_ext_slice(c, y, 1, 0, H);
    y = ggml_ext_slice(c, y, 0, 0, W);
    // Flips the sign of the network's output, so callers receive the negated prediction.
    return ggml_ext_scale(c, y, -1.0f);
}

// Builds the rotary table for one padded text run followed by one padded image run, per item. H
// and W are latent sizes, not patch counts, and context_len is the length before padding. At least
// one axis is needed, because text positions are written to axis 0.
RopeEmbedding gen_z_image_pe(int H, int W, int patch_size, int batch, int context_len, int theta,
                             const std::vector<int>& axes_dim) {
    RopeEmbedding e;
    e.batch_size = batch;
    const int n_axes = (int)axes_dim.size();
    const int padded_txt = context_len + (int)padding_to(context_len, kSequenceMultiple);
    tavrin::rope::Ids txt((size_t)batch * (size_t)padded_txt, std::vector<float>((size_t)n_axes, 0.0f));
    for (size_t r = 0; r < txt.size(); ++r) {
        // Text is numbered from 1 along the first axis and stays at 0 on the others. The modulo
        // restarts the count for each item: with padded_txt = 4, r = 3 gives 4 and r = 4 gives 1
        // again. Padding tokens are numbered on like real text.
        txt[r][0] = (float)(r % (size_t)padded_txt + 1);
    }
    // token_count is raised in sequence order: text here, image padding further down, with the
    // same record handed to gen_img_ids in between.
    e.positions.token_count += (uint64_t)padded_txt;
    tavrin::rope::Ids img;
    // padded_txt + 1 is the value right after the last text position.
    tavrin::rope::gen_img_ids(img, H, W, patch_size, batch, n_axes, padded_txt + 1, 0, 0, false, &e.positions);
    // gen_img_ids returns the ids of all items together; the guard avoids dividing by an empty
    // batch.
    const int64_t per_item_tokens = batch > 0 ? (int64_t)img.size() / batch : 0;
    const int pad = (int)padding_to(per_item_tokens, kSequenceMultiple);
    e.positions.token_count += (uint64_t)pad;
    if (pad > 0) {
        // Image padding sits at zero on every axis, a place no text token holds since text starts
        // at 1.
        tavrin::rope::Ids fill((size_t)batch * (size_t)pad, std::vector<float>((size_t)n_axes, 0.0f));
        // img is both source and destination, so a copy serves as the source.
        tavrin::rope::concat_ids(img, tavrin::rope::Ids(img), fill, batch);
    }
    tavrin::rope::concat_ids(e.ids, txt, img, batch);
    // The same theta applies to each axis.
    e.values = tavrin::rope::embed_nd(e.ids, batch, std::vector<float>((size_t)n_axes, (float)theta), axes_dim, 0,
                                      &e.frequencies);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {}  // namespace

ZImageRunner::Probed ZImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    p.config = probe_z_image_config(catalog, prefix, &p.error);
    return p;
}

// Reads the configuration from the catalog, and the probe's error travels along with it.
ZImageRunner::ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : ZImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// Takes the caller's configuration without probing. The empty error says nothing about its
// validity: check_z_image_config is still handed to build_network for it.
ZImageRunner::ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, const ZImageConfig& config_in,
                           std::shared_ptr<DeviceResidencyManager> manager)
    : ZImageRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

ZImageRunner::ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, const Probed& probed,
                           std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_z_image_config);
}

// Unpacks the parameter record for the overload below. The pointers are tested before they are
// dereferenced, and a missing input is logged and answered with an empty tensor.
tavrin::Tensor<float> ZImageRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    if (error.empty() && params.context == nullptr) {
        error = "a text context is required";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    static const std::vector<tavrin::Tensor<float>> empty_ref_latents;
    // References that are present but disabled are dropped and the run goes on; enabled ones are
    // passed along so that check_inputs can refuse them.
    const auto& refs =
        params.ref_latents_enabled && params.ref_latents != nullptr ? *params.ref_latents : empty_ref_latents;
    return compute(n_threads, *params.x, *params.timesteps, *params.context, refs, params.ref_index_mode);
}

// Returns the first problem, or an empty string. The build state comes first, since the other
// tests compare against a configuration that means little if no network exists.
std::string ZImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                       const tavrin::Tensor<float>& context,
                                       const std::vector<tavrin::Tensor<float>>& ref_latents) const {
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    if (!ref_latents.empty()) {
        return "Z-Image reference-image conditioning is not supported";
    }
    std::string problem = latent_problem(x, config.in_channels);
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    // The context's row width must equal the caption width the network was built with, or its
    // first matrix could not take it.
    return problem.empty() ? context_problem(context, config.cap_feat_dim) : problem;
}

tavrin::Tensor<float> ZImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                            const tavrin::Tensor<float>& timesteps,
                                            const tavrin::Tensor<float>& context,
                                            const std::vector<tavrin::Tensor<float>>& ref_latents,
                                            tavrin::rope::RefIndexMode ref_index_mode) {
    (void)ref_index_mode;  // reference latents are refused
    // The inputs are checked before run_checked is entered, and the graph is described by a
    // lambda, so nothing is built unless it gets called. It captures by reference, which holds as
    // long as it runs within this call.
    return run_checked(n_threads, check_inputs(x, timesteps, context, ref_latents), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context); });
}

ggml_cgraph* ZImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                       const tavrin::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [cap_feat_dim, L, 1]
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);

    // The tensor is [W, H, ...], so ne[1] goes in as height and ne[0] as width. The context length
    // is the unpadded one, as the function pads it itself.
    RopeEmbedding pe_record = gen_z_image_pe((int)x_t->ne[1], (int)x_t->ne[0], config.patch_size, 1,
                                             (int)context_t->ne[1], config.theta, config.axes_dim);
    // Ids and values are kept in members, so the pointer passed to set_backend_tensor_data stays
    // valid after this function returns.
    ids_ = pe_record.ids;
    pe_values_ = tavrin::rope::apply_circular_regions(*this, pe_record);
    // Each position has axes_dim_sum / 2 rotations of 2 x 2 values, that is 2 * axes_dim_sum
    // floats. For 128 that is 256, so 1048576 values make 4096 positions.
    const int64_t positions = (int64_t)(pe_values_.size() / (size_t)config.axes_dim_sum / 2);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, positions);
    set_backend_tensor_data(pe, pe_values_.data());  // F32 [2, 2, 64, positions]

    GGMLRunnerContext rc = get_context(nullptr);
    static const std::vector<ggml_tensor*> no_refs;
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe, no_refs);
    // Expanding from the output alone pulls in the nodes it depends on.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::z_image

// ---------------------------------------------------------------------------------------------
// L2P configuration

namespace tavrin::z_image_l2p {

// Starts from the common probe and then overrides what differs for pixel patches. The channel
// counts of that probe were divided by another patch area, so they are replaced rather than
// adjusted.
tavrin::z_image::ZImageConfig probe_z_image_l2p_config(const TensorStorageMap& catalog, const std::string& prefix,
                                                       std::string* error) {
    tavrin::z_image::ZImageConfig p = tavrin::z_image::probe_z_image_config(catalog, prefix, error);
    p.in_channels = 3;
    p.out_channels = 3;
    p.patch_size = 16;
    std::string problem;
    // The dot is added here, so this prefix comes without one.
    auto embedder = catalog.find(prefix + ".x_embedder.weight");
    if (embedder != catalog.end()) {
        const int64_t width = embedder->second.ne[0];
        // An RGB patch has 3 * p * p inputs: 768 / 3 = 256, whose root is 16. The division drops a
        // remainder, so 770 also gives 16, and that is why the width itself is compared with 768
        // below.
        p.patch_size = (int32_t)std::lround(std::sqrt((double)(width / 3)));
        // The local decoder pools four times by 2: only patches of 16 land on the token grid.
        if (width < 3) {
            problem = "the weight " + embedder->first + " is " + std::to_string(width) +
                      " wide, narrower than the three channels of one pixel";
        } else if (p.patch_size != 16 || width != 3 * 16 * 16) {
            problem = "the weight " + embedder->first + " is " + std::to_string(width) +
                      " wide, which gives patches of " + std::to_string(p.patch_size) +
                      "; the local decoder needs patches of 16 (768 inputs)";
        }
    }
    auto key_piece = catalog.find(prefix + ".layers.0.attention.qkv.weight.1");
    if (key_piece != catalog.end()) {
        // In a file with separate pieces this one holds the keys alone, so its width over head_dim
        // is the count: 3840 / 128 = 30. A head_dim of zero gives 0, which check_z_image_config
        // refuses.
        p.num_kv_heads = p.head_dim != 0 ? key_piece->second.ne[1] / p.head_dim : 0;
    }
    LOG_VERBOSE("z_image_l2p: patch_size = %d, in_channels = %lld, num_heads = %lld, num_kv_heads = %lld", p.patch_size,
                3LL, (long long)p.num_heads, (long long)p.num_kv_heads);
    // A reason from the common probe takes precedence over the one found here.
    if (error != nullptr && error->empty()) {
        *error = problem;
    }
    return p;
}

}  // namespace tavrin::z_image_l2p
