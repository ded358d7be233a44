/*
 * Reads a transformer's dimensions from its weight catalogue, builds the matching ggml blocks and
 * runs them on one latent per call. The runner probes and checks the configuration once, then
 * every compute validates its inputs before build_graph lays out position ids, the rotary table
 * and the graph. In the network, text, reference and noise tokens are first refined separately,
 * then go through double-stream layers and, joined, through single-stream layers; only the noise
 * tokens become output. The order text, references, noise is shared by the ids, the rotary table
 * and every slice, so it can only be changed everywhere at once. Problems travel as strings, an
 * empty one meaning success.
 */
#include "model/diffusion/boogu.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/reference_latents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::boogu {

namespace {

constexpr float kQKNormEps = 1e-5f;
constexpr float kHeadNormEps = 1e-6f;
// Upper limit of the timestep embedding's width, which is min(hidden width, 1024): 3360 gives
// 1024, 512 stays 512. The embedder and all layers that read its output apply the same minimum; if
// one differed, the shapes would no longer fit.
constexpr int64_t kTimeEmbedWidth = 1024;
constexpr int kMaxPatchSize = 64;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

// x (1 + s), s [C, 1, N] broadcast over the tokens.
ggml_tensor* scaled(ggml_context* c, ggml_tensor* x, ggml_tensor* s) {
    // Written as a sum so that no tensor of ones is needed. A zero s returns x unchanged, and x
    // stays the first operand because ggml broadcasts the second.
    return ggml_add(c, x, ggml_mul(c, x, s));
}

// x [C, L, N] as heads [hd, heads, L, N].
ggml_tensor* as_heads(ggml_context* c, ggml_tensor* x, int64_t hd, int64_t heads) {
    // Only the shape changes, so x must be contiguous and its width must equal hd x heads.
    return ggml_reshape_4d(c, x, hd, heads, x->ne[1], x->ne[2]);
}

// The flag is a field of the layer and is set here but not cleared, so it also holds for graphs
// built later. Callers do this before they run the layer's forward.
void full_precision_on(GGMLRunnerContext* ctx, std::initializer_list<Linear*> linears) {
    if (full_precision_device(ctx->backend)) {
        for (Linear* l : linears) {
            l->force_prec_f32 = true;
        }
    }
}

// Attention over q [hd, heads, Lq, N], k and v [hd, kv_heads, Lk, N] after the query and key norms
// and the interleaved rotation -> [heads x hd, Lq, N].
ggml_tensor* attend(GGMLRunnerContext* ctx, RMSNorm* norm_q, RMSNorm* norm_k, ggml_tensor* q, ggml_tensor* k,
                    ggml_tensor* v, ggml_tensor* pe, ggml_tensor* mask, int64_t heads) {
    // The first axis is the head width, so both norms work within single heads. They carry a
    // weight per channel, which is why they must come before the rotation: rotating first would
    // mix channels that are then scaled differently. v gets neither step.
    q = tavrin::rope::apply_rope(ctx, norm_q->forward(ctx, q), pe, true);  // [hd, Lq, heads N]
    k = tavrin::rope::apply_rope(ctx, norm_k->forward(ctx, k), pe, true);  // [hd, Lk, kv_heads N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

int64_t count_indexed_blocks(const TensorStorageMap& catalog, const std::string& prefix, const std::string& list_name,
                             std::string* error) {
    // The result is the highest index plus one, not the number of names found: blocks 0, 1 and 5
    // give 6. A list with no entry gives 0.
    int64_t count = 0;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, list_name);
        if (!at.error.empty()) {
            // The first problem is kept and the scan goes on. Because existing text is not
            // overwritten, a caller can pass one string through several lists, as the probe does,
            // and still report the earliest problem.
            if (error != nullptr && error->empty()) {
                *error = at.error;
            }
        } else if (at.found) {
            count = std::max<int64_t>(count, (int64_t)at.index + 1);
        }
    }
    return count;
}

// Starts from the default record and replaces what the weights reveal. The loop only collects raw
// sizes, since a width may turn up after the head size that has to divide it; everything derived
// from two weights is worked out after the loop. The record is returned even when a problem was
// found, so callers must look at error.
BooguImageConfig probe_boogu_image_config(const TensorStorageMap& catalog, const std::string& prefix,
                                          std::string* error) {
    BooguImageConfig p;
    // A patch embedding weight shows only the product of channels and patch area, so the default
    // patch size is taken as given. With a patch of 2, an input width of 64 means 16 channels.
    const int64_t p2 = (int64_t)p.patch_size * p.patch_size;
    int64_t hd = 0, kv_dim = 0;
    std::string hd_name, kv_name, width_name;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const int64_t* ne = ts.ne;
        const int dims = ts.n_dims;
        // ggml puts a linear weight's input width in ne[0] and its output width in ne[1]. The test
        // on the number of dimensions passes over tensors that share the name ending but are no
        // matrices.
        if (tavrin::ends_with(name, "x_embedder.weight") && dims == 2) {
            p.in_channels = ne[0] / p2;
            p.hidden_size = ne[1];
            width_name = name;
        } else if (tavrin::ends_with(name, "time_caption_embed.caption_embedder.1.weight") && dims == 2) {
            // Both this weight and the patch embedder give the hidden width. The one met last
            // stays, and width_name remembers which it was for the error text.
            p.cap_feat_dim = ne[0];
            p.hidden_size = ne[1];
            width_name = name;
        } else if ((tavrin::ends_with(name, "single_stream_layers.0.attn.norm_q.weight") ||
                    tavrin::ends_with(name, "double_stream_layers.0.img_self_attn.norm_q.weight")) &&
                   dims == 1) {
            // The query norm has one value per channel of a head, so its length is the head width.
            // The query projection could not tell: it shows only heads times head width. Either
            // kind of layer will do, as a model may lack double-stream layers.
            hd = ne[0];
            hd_name = name;
        } else if ((tavrin::ends_with(name, "single_stream_layers.0.attn.to_k.weight") ||
                    tavrin::ends_with(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight")) &&
                   dims == 2) {
            kv_dim = ne[1];
            kv_name = name;
        } else if (tavrin::ends_with(name, "norm_out.linear_2.weight") && dims == 2) {
            p.out_channels = ne[1] / p2;
        }
    }
    std::string problem;
    // At least one single-stream layer is assumed, whereas the double-stream count may be zero.
    p.num_layers = std::max<int64_t>(count_indexed_blocks(catalog, prefix, "single_stream_layers.", &problem), 1);
    p.num_double_stream_layers = count_indexed_blocks(catalog, prefix, "double_stream_layers.", &problem);
    p.num_refiner_layers = 1;
    // The model builds all three refiner lists with one common length, so the longest list found
    // decides, with a minimum of 1.
    for (const char* list : {"noise_refiner.", "ref_image_refiner.", "context_refiner."}) {
        p.num_refiner_layers = std::max(p.num_refiner_layers, count_indexed_blocks(catalog, prefix, list, &problem));
    }
    // Example: width 3360, heads of 120 and keys of 840 values give 28 query heads, 7 key/value
    // heads and rotary axes 40, 40, 40. These divisions truncate; the checks further down refuse
    // sizes that leave a remainder.
    if (hd > 0) {
        p.head_dim = hd;
        p.axes_dim_sum = hd;
        p.num_heads = p.hidden_size / hd;
        if (kv_dim > 0) {
            p.num_kv_heads = kv_dim / hd;
        }
        if (hd % 3 == 0) {
            p.axes_dim.assign(3, (int32_t)(hd / 3));
        }
    }
    p.time_embed_dim = std::min<int64_t>(p.hidden_size, kTimeEmbedWidth);
    // The published probe keeps axes 40/40/40 for any head width and a truncated head count; such a
    // record would fail at the first step, so it is refused here, naming the weight.
    if (problem.empty() && hd > 0 && (hd % 3 != 0 || (hd / 3) % 2 != 0)) {
        // A rotary axis turns channels in pairs, hence the even third: heads of 120 give 40 per
        // axis and pass, 63 gives 21 and is refused, and 128 is no multiple of 3.
        problem = "the weight " + hd_name + " gives heads of " + n(hd) +
                  ", which do not split into three equal even rotary axes";
    }
    // A width of 1000 with heads of 120 would have been cut to 8 heads covering 960 channels; the
    // remainder is caught here. Like its neighbours, this test runs only while no earlier problem
    // is recorded, so the first one found is the one reported.
    if (problem.empty() && hd > 0 && (p.hidden_size <= 0 || p.hidden_size % hd != 0)) {
        problem = "the weight " + hd_name + " gives heads of " + n(hd) + ", which do not divide the width " +
                  n(p.hidden_size) + (width_name.empty() ? "" : " of " + width_name);
    }
    // The test for less than one key/value head stands before the last remainder, which would
    // otherwise divide by zero.
    if (problem.empty() && hd > 0 && kv_dim > 0 &&
        (kv_dim % hd != 0 || p.num_kv_heads < 1 || p.num_heads % p.num_kv_heads != 0)) {
        problem = "the weight " + kv_name + " gives keys of " + n(kv_dim) + " values, which are no whole number of " +
                  n(hd) + "-wide heads dividing the " + n(p.num_heads) + " query heads";
    }
    // The divisions by the patch area can give zero: an embedding input of 3 values with a patch
    // of 2 leaves 0 channels.
    if (problem.empty() && (p.in_channels < 1 || p.out_channels < 1 || p.hidden_size < 1 || p.cap_feat_dim < 1)) {
        problem = "the weights give channels " + n(p.in_channels) + " / " + n(p.out_channels) + ", width " +
                  n(p.hidden_size) + " and caption width " + n(p.cap_feat_dim) + "; all must be positive";
    }
    LOG_VERBOSE(
        "boogu_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, "
        "heads=%lld, kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
        (long long)p.num_layers, (long long)p.num_double_stream_layers, (long long)p.num_refiner_layers,
        (long long)p.hidden_size, (long long)p.num_heads, (long long)p.num_kv_heads, (long long)p.head_dim,
        (long long)p.in_channels, (long long)p.out_channels);
    // Overwrites whatever the caller's string held, so after a good probe it is empty.
    if (error != nullptr) {
        *error = problem;
    }
    return p;
}

// Also guards records handed to the runner directly, which did not pass through the probe. It
// returns the first broken rule. The positive sizes are tested first because the remainder by
// num_kv_heads below relies on them.
std::string check_boogu_image_config(const BooguImageConfig& p) {
    if (p.hidden_size < 1 || p.num_heads < 1 || p.num_kv_heads < 1 || p.head_dim < 1 || p.in_channels < 1 ||
        p.out_channels < 1 || p.cap_feat_dim < 1 || p.multiple_of < 1 || p.time_embed_dim < 1) {
        return "width " + n(p.hidden_size) + ", heads " + n(p.num_heads) + " / " + n(p.num_kv_heads) + " of " +
               n(p.head_dim) + ", channels " + n(p.in_channels) + " / " + n(p.out_channels) + " and caption width " +
               n(p.cap_feat_dim) + " must be positive";
    }
    // The transformer blocks derive the head width as hidden_size / num_heads, while the rotary
    // table is sized from the axes. This equality, together with the axis check below, keeps the
    // two in step.
    if (p.num_heads * p.head_dim != p.hidden_size) {
        return "the width " + n(p.hidden_size) + " is not " + n(p.num_heads) + " heads of " + n(p.head_dim);
    }
    if (p.num_heads % p.num_kv_heads != 0) {
        return n(p.num_kv_heads) + " key/value heads do not divide " + n(p.num_heads) + " query heads";
    }
    // Unlike the probe, this accepts unequal axes: 32, 44 and 44 are all even and add up to 120.
    // axes_dim_sum has to agree as well, since build_graph sizes the rotary input with it.
    int64_t sum = 0;
    bool even = p.axes_dim.size() == 3;
    for (int32_t a : p.axes_dim) {
        sum += a;
        even = even && a > 0 && a % 2 == 0;
    }
    if (!even || sum != p.head_dim || p.axes_dim_sum != p.head_dim) {
        return "heads of " + n(p.head_dim) + " do not split into three even rotary axes";
    }
    // Zero layers are allowed here; the upper bound itself is not, so the largest count is
    // kMaxWeightBlockIndex - 1.
    if (p.num_layers < 0 || p.num_layers >= tavrin::kMaxWeightBlockIndex || p.num_double_stream_layers < 0 ||
        p.num_double_stream_layers >= tavrin::kMaxWeightBlockIndex || p.num_refiner_layers < 0 ||
        p.num_refiner_layers >= tavrin::kMaxWeightBlockIndex) {
        return "block counts " + n(p.num_layers) + " / " + n(p.num_double_stream_layers) + " / " +
               n(p.num_refiner_layers) + " are outside 0 .. " + n(tavrin::kMaxWeightBlockIndex - 1);
    }
    if (p.patch_size < 1 || p.patch_size > kMaxPatchSize || p.theta < 1) {
        return "the patch " + n(p.patch_size) + " is outside 1 .. " + n(kMaxPatchSize) +
               " or the rotary base is not positive";
    }
    return "";
}

// The comparison ignores case and matches anywhere in the name, so "Vulkan0" and "ROCm1" both
// count while "CUDA0" does not.
bool full_precision_device(const std::string& device_name) {
    const std::string lower = tavrin::to_lower_ascii(device_name);
    return tavrin::contains(lower, "vulkan") || tavrin::contains(lower, "rocm");
}

bool full_precision_device(ggml_backend_t backend) {
    return backend_name_contains(backend, "Vulkan") || backend_name_contains(backend, "ROCm");
}

// ---------------------------------------------------------------------------------------------
// Lumina-style blocks

Attention::Attention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    // Keys and values may have fewer heads than queries. With 28 query and 7 key/value heads, each
    // key/value head serves four query heads, which is why the configuration check demands an even
    // division.
    blocks["to_q"] = std::make_shared<Linear>(dim, num_heads * head_dim, false);
    blocks["to_k"] = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    blocks["to_v"] = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(num_heads * head_dim, dim, false);
}

// Queries come from x, keys and values from kv_source, so the two may differ in length. The
// callers here pass the same tensor for both, which makes it self-attention.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* pe,
                                ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* out = as<Linear>(blocks["to_out.0"]);
    full_precision_on(ctx, {out});
    ggml_tensor* q = as_heads(c, as<Linear>(blocks["to_q"])->forward(ctx, x), head_dim, num_heads);
    ggml_tensor* k = as_heads(c, as<Linear>(blocks["to_k"])->forward(ctx, kv_source), head_dim, num_kv_heads);
    ggml_tensor* v = as_heads(c, as<Linear>(blocks["to_v"])->forward(ctx, kv_source), head_dim, num_kv_heads);
    ggml_tensor* o =
        attend(ctx, as<RMSNorm>(blocks["norm_q"]), as<RMSNorm>(blocks["norm_k"]), q, k, v, pe, mask, num_heads);
    return out->forward(ctx, o);
}

// inner_dim is rounded up to a multiple of multiple_of: 13440 with 256 gives (13440 + 255) / 256 =
// 53 and thus 13568. The checkpoint's weight shapes depend on this rounding.
LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t inner_dim, int64_t multiple_of)
    : inner(multiple_of * ((inner_dim + multiple_of - 1) / multiple_of)) {
    blocks["linear_1"] = std::make_shared<Linear>(dim, inner, false);
    blocks["linear_2"] = std::make_shared<Linear>(inner, dim, false);
    blocks["linear_3"] = std::make_shared<Linear>(dim, inner, false);
}

ggml_tensor* LuminaFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto* second = as<Linear>(blocks["linear_2"]);
    full_precision_on(ctx, {second});
    ggml_tensor* a = as<Linear>(blocks["linear_1"])->forward(ctx, x);
    ggml_tensor* b = as<Linear>(blocks["linear_3"])->forward(ctx, x);
    // The first operand goes through SiLU and then multiplies the second, so linear_1 is the gate
    // and the two must not be swapped.
    return second->forward(ctx, ggml_swiglu_split(ctx->ctx, a, b));
}

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, int64_t cond_dim, float eps) {
    blocks["linear"] = std::make_shared<Linear>(cond_dim, 4 * dim, true);
    blocks["norm"] = std::make_shared<RMSNorm>(dim, eps);
}

// One projection of the embedding yields four vectors per item. The first already scales the
// normalised x; the other three are returned raw, and the caller decides how to use them, adding
// the token axis and any tanh itself.
std::array<ggml_tensor*, 4> LuminaRMSNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m = as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(c, emb));  // [4 C, N]
    // The split runs along the channels, and its order is fixed by the trained weight: scale for
    // x, then what the transformer block uses as attention gate, feed-forward scale and
    // feed-forward gate.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 4, 0, true);
    ggml_tensor* y = as<RMSNorm>(blocks["norm"])->forward(ctx, x);
    return {scaled(c, y, per_item(c, chunks[0])), chunks[1], chunks[2], chunks[3]};
}

LuminaLayerNormContinuous::LuminaLayerNormContinuous(int64_t dim, int64_t cond_dim, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(cond_dim, dim, true);
    blocks["norm"] = std::make_shared<LayerNorm>(dim, kHeadNormEps, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, out_dim, true);
}

// The embedding supplies a scale but no shift, and it acts between the norm and the output
// projection, which turns each token into the values of one patch.
ggml_tensor* LuminaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s = as<Linear>(blocks["linear_1"])->forward(ctx, ggml_silu(c, emb));  // [C, N]
    ggml_tensor* y = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    return as<Linear>(blocks["linear_2"])->forward(ctx, scaled(c, y, per_item(c, s)));
}

LuminaCombinedTimestepCaptionEmbedding::LuminaCombinedTimestepCaptionEmbedding(int64_t hidden, int64_t cap_feat_dim,
                                                                               int freq_dim, float eps,
                                                                               float timestep_scale)
    : freq_dim(freq_dim), timestep_scale(timestep_scale) {
    const int64_t width = std::min(hidden, kTimeEmbedWidth);
    blocks["timestep_embedder"] = std::make_shared<tavrin::qwen::TimestepEmbedding>(freq_dim, width, width, true);
    blocks["caption_embedder.0"] = std::make_shared<RMSNorm>(cap_feat_dim, eps);
    blocks["caption_embedder.1"] = std::make_shared<Linear>(cap_feat_dim, hidden, true);
}

// Returns the timestep embedding [width, N] and the caption tokens at the hidden width. The
// caption is normalised at its own width before it is projected. timestep_scale is applied within
// the sinusoidal embedding, so t arrives unscaled.
std::pair<ggml_tensor*, ggml_tensor*> LuminaCombinedTimestepCaptionEmbedding::forward(GGMLRunnerContext* ctx,
                                                                                      ggml_tensor* t,
                                                                                      ggml_tensor* caption) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, freq_dim, 10000, timestep_scale);
    ggml_tensor* temb = as<tavrin::qwen::TimestepEmbedding>(blocks["timestep_embedder"])->forward(ctx, e);
    ggml_tensor* tokens = as<RMSNorm>(blocks["caption_embedder.0"])->forward(ctx, caption);
    return {temb, as<Linear>(blocks["caption_embedder.1"])->forward(ctx, tokens)};
}

BooguImageTransformerBlock::BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                       int64_t multiple_of, bool modulation, float eps)
    : modulation(modulation) {
    blocks["attn"] = std::make_shared<Attention>(dim, dim / num_heads, num_heads, num_kv_heads, kQKNormEps);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    // norm1 has a different type in the two modes, so forward has to branch on the same flag
    // before it casts the block. The other three norms are plain in both modes.
    if (modulation) {
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, std::min(dim, kTimeEmbedWidth), eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char* name : {"ffn_norm1", "norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Each sub-layer is normalised on both sides: its input before it runs and its output before that
// is added to x. The feed-forward reads x after the attention has been added.
ggml_tensor* BooguImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 ggml_tensor* temb, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto* attn = as<Attention>(blocks["attn"]);
    auto* ffn = as<LuminaFeedForward>(blocks["feed_forward"]);
    // This branch does not touch temb, so the context refiner can pass null for it.
    if (!modulation) {
        ggml_tensor* h = norm("norm1", x);
        x = ggml_add(c, x, norm("norm2", attn->forward(ctx, h, h, pe, mask)));
        return ggml_add(c, x, norm("ffn_norm2", ffn->forward(ctx, norm("ffn_norm1", x))));
    }
    GGML_ASSERT(temb != nullptr);
    const auto [h, gate, scale_mlp, gate_mlp] = as<LuminaRMSNormZero>(blocks["norm1"])->forward(ctx, x, temb);
    // tanh keeps the gates between -1 and 1, and a gate of zero drops the branch and leaves x as
    // it was. h needs no further scaling, as norm1 has applied its own.
    x = ggml_add(c, x, ggml_mul(c, norm("norm2", attn->forward(ctx, h, h, pe, mask)), ggml_tanh(c, per_item(c, gate))));
    ggml_tensor* f = scaled(c, norm("ffn_norm1", x), per_item(c, scale_mlp));
    return ggml_add(c, x, ggml_mul(c, norm("ffn_norm2", ffn->forward(ctx, f)), ggml_tanh(c, per_item(c, gate_mlp))));
}

// ---------------------------------------------------------------------------------------------
// Double-stream layer

BooguImageJointAttention::BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads,
                                                   int64_t num_kv_heads)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    const int64_t q_width = num_heads * head_dim, kv_width = num_kv_heads * head_dim;
    // Text and image have separate projections but share one pair of query and key norms, applied
    // after the two streams have been joined.
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, kQKNormEps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, kQKNormEps);
    blocks["to_out.0"] = std::make_shared<Linear>(q_width, dim, false);
    for (const char* stream : {"img", "instruct"}) {
        const std::string p = std::string("processor.") + stream;
        blocks[p + "_to_q"] = std::make_shared<Linear>(dim, q_width, false);
        blocks[p + "_to_k"] = std::make_shared<Linear>(dim, kv_width, false);
        blocks[p + "_to_v"] = std::make_shared<Linear>(dim, kv_width, false);
    }
    blocks["processor.instruct_out"] = std::make_shared<Linear>(q_width, dim, false);
    blocks["processor.img_out"] = std::make_shared<Linear>(q_width, dim, false);
}

ggml_tensor* BooguImageJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                               ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* out = as<Linear>(blocks["to_out.0"]);
    full_precision_on(ctx, {out});
    const int64_t T = txt->ne[1], I = img->ne[1];
    // Splits into heads straight away, which moves the tokens to the third axis; that is why the
    // three joins below run along axis 2, while the joined result at the end uses axis 1.
    auto project = [&](const char* name, ggml_tensor* x, int64_t heads) {
        return as_heads(c, as<Linear>(blocks[std::string("processor.") + name])->forward(ctx, x), head_dim, heads);
    };
    // Text first along the tokens.
    ggml_tensor* q = ggml_ext_concat(c, project("instruct_to_q", txt, num_heads), project("img_to_q", img, num_heads),
                                     2, ctx->cpu_gemm);
    ggml_tensor* k = ggml_ext_concat(c, project("instruct_to_k", txt, num_kv_heads),
                                     project("img_to_k", img, num_kv_heads), 2, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_concat(c, project("instruct_to_v", txt, num_kv_heads),
                                     project("img_to_v", img, num_kv_heads), 2, ctx->cpu_gemm);
    ggml_tensor* o =
        attend(ctx, as<RMSNorm>(blocks["norm_q"]), as<RMSNorm>(blocks["norm_k"]), q, k, v, pe, mask, num_heads);
    // The result keeps the order of the join. With T = 100 and I = 4096, tokens 0 to 99 go to the
    // text projection and 100 to 4195 to the image one; the end of a slice is exclusive.
    ggml_tensor* o_txt =
        as<Linear>(blocks["processor.instruct_out"])->forward(ctx, ggml_ext_slice(c, o, 1, 0, T, true));
    ggml_tensor* o_img = as<Linear>(blocks["processor.img_out"])->forward(ctx, ggml_ext_slice(c, o, 1, T, T + I, true));
    // Both streams already have width dim here, although to_out.0 was built for num_heads x
    // head_dim inputs. This works because the configuration check makes the two widths equal.
    return out->forward(ctx, ggml_ext_concat(c, o_txt, o_img, 1, ctx->cpu_gemm));
}

BooguImageDoubleStreamBlock::BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                         int64_t multiple_of, float eps) {
    const int64_t hd = dim / num_heads, cond = std::min(dim, kTimeEmbedWidth);
    blocks["img_instruct_attn"] = std::make_shared<BooguImageJointAttention>(dim, hd, num_heads, num_kv_heads);
    blocks["img_self_attn"] = std::make_shared<Attention>(dim, hd, num_heads, num_kv_heads, kQKNormEps);
    blocks["img_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    blocks["instruct_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    for (const char* name : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
        blocks[name] = std::make_shared<LuminaRMSNormZero>(dim, cond, eps);
    }
    for (const char* name : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                             "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// pe must cover text and image tokens in that order, pe_img the image tokens alone. The attentions
// and feed-forwards all start from the block's inputs rather than from each other's results; what
// they give is summed onto img and txt.
std::pair<ggml_tensor*, ggml_tensor*> BooguImageDoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                           ggml_tensor* txt, ggml_tensor* pe,
                                                                           ggml_tensor* pe_img, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto zero = [&](const char* name, ggml_tensor* t) {
        return as<LuminaRMSNormZero>(blocks[name])->forward(ctx, t, temb);
    };
    auto gate = [&](ggml_tensor* g) { return ggml_tanh(c, per_item(c, g)); };
    const int64_t T = txt->ne[1], I = img->ne[1];
    // Every modulated norm reads the block inputs; b2, b3, c2, c3, e2 and e3 stay unused.
    const auto a = zero("img_norm1", img);
    const auto b = zero("img_norm2", img);
    const auto cc = zero("img_norm3", img);
    const auto d = zero("instruct_norm1", txt);
    const auto e = zero("instruct_norm2", txt);

    // The joint attention sees both streams, each under its own scale. It returns them as one
    // sequence, text first, which the two slices take apart again.
    ggml_tensor* j = as<BooguImageJointAttention>(blocks["img_instruct_attn"])->forward(ctx, a[0], d[0], pe, nullptr);
    ggml_tensor* jt = ggml_ext_slice(c, j, 1, 0, T, true);
    ggml_tensor* ji = ggml_ext_slice(c, j, 1, T, T + I, true);
    ggml_tensor* s = as<Attention>(blocks["img_self_attn"])->forward(ctx, cc[0], cc[0], pe_img, nullptr);

    // Both attention results are added to the original img, each with its own norm and gate, so
    // neither attention sees the other's output.
    ggml_tensor* img1 = ggml_add(c, ggml_add(c, img, ggml_mul(c, norm("img_attn_norm", ji), gate(a[1]))),
                                 ggml_mul(c, norm("img_self_attn_norm", s), gate(cc[1])));
    // The feed-forward input is the second norm's output, scaled by a[2] and shifted by b[1]. So
    // b[1] acts as a shift, although the same position is a gate in a, cc and d. img1 is not read
    // here; it only receives the gated result.
    ggml_tensor* u = ggml_add(c, scaled(c, b[0], per_item(c, a[2])), per_item(c, b[1]));
    ggml_tensor* f = as<LuminaFeedForward>(blocks["img_feed_forward"])->forward(ctx, norm("img_ffn_norm1", u));
    ggml_tensor* img2 = ggml_add(c, img1, ggml_mul(c, norm("img_ffn_norm2", f), gate(a[3])));

    ggml_tensor* txt1 = ggml_add(c, txt, ggml_mul(c, norm("instruct_attn_norm", jt), gate(d[1])));
    // The text side follows the same pattern, with e in the role of b and d in the role of a. It
    // has no self-attention, so a single attention term is added.
    ggml_tensor* v = ggml_add(c, scaled(c, e[0], per_item(c, d[2])), per_item(c, e[1]));
    ggml_tensor* g =
        as<LuminaFeedForward>(blocks["instruct_feed_forward"])->forward(ctx, norm("instruct_ffn_norm1", v));
    ggml_tensor* txt2 = ggml_add(c, txt1, ggml_mul(c, norm("instruct_ffn_norm2", g), gate(d[3])));
    return {img2, txt2};
}

// ---------------------------------------------------------------------------------------------
// Network

namespace {

// Rows of the learned embedding that tells reference images apart.
constexpr int kIndexRows = 5;
constexpr int kGraphNodes = 65536;

// Tokens [o, o + n) of x [C, L, N], contiguous.
ggml_tensor* tokens(ggml_context* c, ggml_tensor* x, int64_t o, int64_t n) {
    return ggml_ext_slice(c, x, 1, o, o + n, true);
}

// Entries [o, o + n) of the table pe [2, 2, D / 2, S], contiguous.
ggml_tensor* table_rows(ggml_context* c, ggml_tensor* pe, int64_t o, int64_t n) {
    // The tokens lie on the last axis of the table, so the offset counts in steps of nb[3]. The
    // copy gives later steps a tensor of their own instead of a window into the table.
    return ggml_cont(c, ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                                     (size_t)o * pe->nb[3]));
}

int64_t patches(int64_t side, int64_t p) {
    // Rounds up, so a partly filled patch counts as a whole one: a side of 65 with patches of 2
    // gives 33. patch_tokens pads to this count, and the position ids use it too, so the token
    // numbers agree.
    return (side + p - 1) / p;
}

}  // namespace

// The block names are the weight names below the prefix, and the probe searches for the same ones,
// so a renamed entry has to change in both places.
BooguImageModel::BooguImageModel(const BooguImageConfig& p) : config(p) {
    const int64_t C = p.hidden_size, pp = (int64_t)p.patch_size * p.patch_size;
    blocks["x_embedder"] = std::make_shared<Linear>(p.in_channels * pp, C, true);
    blocks["ref_image_patch_embedder"] = std::make_shared<Linear>(p.in_channels * pp, C, true);
    blocks["time_caption_embed"] =
        std::make_shared<LuminaCombinedTimestepCaptionEmbedding>(C, p.cap_feat_dim, 256, p.norm_eps, p.timestep_scale);
    for (int64_t i = 0; i < p.num_refiner_layers; ++i) {
        const std::string n = std::to_string(i);
        blocks["noise_refiner." + n] = std::make_shared<BooguImageTransformerBlock>(C, p.num_heads, p.num_kv_heads,
                                                                                    p.multiple_of, true, p.norm_eps);
        blocks["ref_image_refiner." + n] = std::make_shared<BooguImageTransformerBlock>(
            C, p.num_heads, p.num_kv_heads, p.multiple_of, true, p.norm_eps);
        // The context refiner alone is built without modulation: the text is refined independently
        // of the timestep.
        blocks["context_refiner." + n] = std::make_shared<BooguImageTransformerBlock>(C, p.num_heads, p.num_kv_heads,
                                                                                      p.multiple_of, false, p.norm_eps);
    }
    for (int64_t i = 0; i < p.num_double_stream_layers; ++i) {
        blocks["double_stream_layers." + std::to_string(i)] =
            std::make_shared<BooguImageDoubleStreamBlock>(C, p.num_heads, p.num_kv_heads, p.multiple_of, p.norm_eps);
    }
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["single_stream_layers." + std::to_string(i)] = std::make_shared<BooguImageTransformerBlock>(
            C, p.num_heads, p.num_kv_heads, p.multiple_of, true, p.norm_eps);
    }
    blocks["norm_out"] =
        std::make_shared<LuminaLayerNormContinuous>(C, std::min(C, kTimeEmbedWidth), p.out_channels * pp);
}

void BooguImageModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                  const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    // The type is fixed to F32 whatever the catalogue lists, and forward reads the table by byte
    // offset with one row per index.
    params["image_index_embedding"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, kIndexRows);
}

ggml_tensor* BooguImageModel::get_image_index_embedding(GGMLRunnerContext* ctx, int index) {
    GGML_ASSERT(index >= 0 && index < kIndexRows);
    ggml_tensor* e = params["image_index_embedding"];
    ggml_tensor* row = ggml_view_1d(ctx->ctx, e, e->ne[0], (size_t)index * e->nb[1]);
    // The row is copied and shaped [C, 1, 1, 1], so that adding it broadcasts over all tokens of
    // an image.
    return ggml_reshape_4d(ctx->ctx, ggml_cont(ctx->ctx, row), e->ne[0], 1, 1, 1);
}

ggml_tensor* BooguImageModel::patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int p = config.patch_size;
    // Missing columns and rows to the next full patch: width 65 with patch 2 gives 33 x 2 - 65 =
    // 1. They are added at the far edges, which is why forward can cut its result back from offset
    // 0.
    const int pad_w = (int)(patches(x->ne[0], p) * p - x->ne[0]), pad_h = (int)(patches(x->ne[1], p) * p - x->ne[1]);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(ctx->ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    // The final flag has to match the one given to dit_unpatchify in forward, or the values within
    // a patch would be put back in another order.
    return dit_patchify(ctx->ctx, x, p, p, false);
}

ggml_tensor* BooguImageModel::embed_ref_images(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& ref_latents) {
    // Stays null when there are no references, which forward tests for. The images are joined
    // along the tokens, so their sizes may differ.
    ggml_tensor* all = nullptr;
    for (size_t k = 0; k < ref_latents.size(); ++k) {
        ggml_tensor* t =
            as<Linear>(blocks["ref_image_patch_embedder"])->forward(ctx, patch_tokens(ctx, ref_latents[k]));
        // References beyond the fifth share the last row: k = 7 uses row 4.
        t = ggml_add(ctx->ctx, t, get_image_index_embedding(ctx, (int)std::min<size_t>(k, kIndexRows - 1)));
        all = all == nullptr ? t : ggml_ext_concat(ctx->ctx, all, t, 1, ctx->cpu_gemm);
    }
    return all;
}

ggml_tensor* BooguImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe,
                                      const std::vector<ggml_tensor*>& ref_latents) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3], p = config.patch_size;
    GGML_ASSERT(N == 1);
    const int64_t h = patches(H, p), w = patches(W, p);
    // Scaling by 0 and adding 1 makes a tensor of ones shaped like timesteps, so a timestep of
    // 0.25 reaches the embedder as 0.75.
    ggml_tensor* one_minus_t = ggml_sub(c, ggml_scale_bias(c, timesteps, 0.0f, 1.0f), timesteps);
    auto [temb, txt] =
        as<LuminaCombinedTimestepCaptionEmbedding>(blocks["time_caption_embed"])->forward(ctx, one_minus_t, context);
    ggml_tensor* img = as<Linear>(blocks["x_embedder"])->forward(ctx, patch_tokens(ctx, x));  // [C, I, N]
    ggml_tensor* ref = embed_ref_images(ctx, ref_latents);
    const int64_t T = txt->ne[1], R = ref != nullptr ? ref->ne[1] : 0, I = img->ne[1];
    // A mismatch means that the ids were built for other sizes than the ones patched here, and
    // every slice of the table below would be displaced.
    GGML_ASSERT(pe->ne[3] == T + R + I);
    ggml_tensor* pe_txt = table_rows(c, pe, 0, T);
    // The noise rows come last. With T = 100, R = 1024 and I = 4096 they start at entry 1124.
    ggml_tensor* pe_noise = table_rows(c, pe, T + R, I);
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = std::to_string(i);
        txt =
            as<BooguImageTransformerBlock>(blocks["context_refiner." + n])->forward(ctx, txt, pe_txt, nullptr, nullptr);
        cut::mark_graph_cut(txt, "boogu.context_refiner." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = std::to_string(i);
        img = as<BooguImageTransformerBlock>(blocks["noise_refiner." + n])->forward(ctx, img, pe_noise, temb, nullptr);
        cut::mark_graph_cut(img, "boogu.noise_refiner." + n, "img");
    }
    // Without references R is 0, img holds the noise tokens alone, and the image part of the table
    // starts right after the text.
    if (ref != nullptr) {
        ggml_tensor* pe_ref = table_rows(c, pe, T, R);
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            const std::string n = std::to_string(i);
            ref = as<BooguImageTransformerBlock>(blocks["ref_image_refiner." + n])
                      ->forward(ctx, ref, pe_ref, temb, nullptr);
            cut::mark_graph_cut(ref, "boogu.ref_image_refiner." + n, "ref_img");
        }
        // References go in front of the noise tokens, as in the table, and only after both have
        // been refined apart from each other.
        img = ggml_ext_concat(c, ref, img, 1, ctx->cpu_gemm);
    }
    ggml_tensor* pe_image = table_rows(c, pe, T, R + I);
    for (int64_t i = 0; i < config.num_double_stream_layers; ++i) {
        const std::string n = std::to_string(i);
        auto out = as<BooguImageDoubleStreamBlock>(blocks["double_stream_layers." + n])
                       ->forward(ctx, img, txt, pe, pe_image, temb);
        img = out.first;
        txt = out.second;
        // Both streams are marked, since the next layer reads both.
        cut::mark_graph_cut(img, "boogu.double_stream_layers." + n, "img");
        cut::mark_graph_cut(txt, "boogu.double_stream_layers." + n, "txt");
    }
    // With the text in front again, the sequence lines up with the whole table, so the
    // single-stream layers take pe uncut.
    ggml_tensor* hidden = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string n = std::to_string(i);
        hidden = as<BooguImageTransformerBlock>(blocks["single_stream_layers." + n])
                     ->forward(ctx, hidden, pe, temb, nullptr);
        cut::mark_graph_cut(hidden, "boogu.single_stream_layers." + n, "hidden_states");
    }
    ggml_tensor* out = as<LuminaLayerNormContinuous>(blocks["norm_out"])->forward(ctx, hidden, temb);
    // Text and reference tokens have done their work as context; just the noise tokens map back to
    // pixels of the latent.
    out = tokens(c, out, T + R, I);                             // the noise image
    out = dit_unpatchify(c, out, h, w, (int)p, (int)p, false);  // [w p, h p, out_channels, N]
    // Removes the padding that patch_tokens added. The view keeps the strides of the padded image,
    // so a copy is needed to make it contiguous.
    if (h * p != H || w * p != W) {
        out = ggml_cont(c, ggml_view_4d(c, out, W, H, out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0));
    }
    // The sign belongs with one_minus_t above: a derivative along 1 - t is the negative of the one
    // along t. The two should only be changed together.
    return ggml_scale(c, out, -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Runner

void append_image_ids(tavrin::rope::Ids& ids, int N, int index, int h, int w) {
    for (int b = 0; b < N; ++b) {
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                // All patches of an image share the first coordinate; the others are row and
                // column, with columns running fastest. For index 10 and a 2 x 3 image: (10,0,0),
                // (10,0,1), (10,0,2), (10,1,0) and so on.
                ids.push_back({(float)index, (float)i, (float)j});
            }
        }
    }
}

tavrin::rope::Ids boogu_position_ids(int64_t text_tokens, const std::vector<std::pair<int64_t, int64_t>>& sides,
                                     tavrin::rope::Positions* positions) {
    tavrin::rope::Ids ids;
    for (int64_t t = 0; t < text_tokens; ++t) {
        ids.push_back({(float)t, (float)t, (float)t});
    }
    // Two counters that drift apart: first counts tokens, index is the coordinate on the first
    // axis. With 10 text tokens, a 4 x 6 reference and an 8 x 8 noise image, the reference has
    // index 10 and starts at token 10, the noise image has index 16 and starts at token 34, and 98
    // tokens result.
    int64_t index = text_tokens, first = text_tokens;
    for (size_t k = 0; k < sides.size(); ++k) {
        const auto [h, w] = sides[k];
        append_image_ids(ids, 1, (int)index, (int)h, (int)w);
        // Only images get a region, with their grid size as the period on each axis. build_graph
        // hands these regions to apply_circular_regions; the text has none.
        if (positions != nullptr) {
            tavrin::rope::Region r;
            r.begin = (uint64_t)first;
            r.count = (uint64_t)(h * w);
            r.y_period = (float)h;
            r.x_period = (float)w;
            positions->regions.push_back(r);
        }
        first += h * w;
        // Advances by the longer side rather than by the number of patches, so the next image's
        // index lies beyond every row and column number of this one.
        if (k + 1 < sides.size()) {
            index += std::max(h, w);  // the noise image (last) moves nothing after it
        }
    }
    if (positions != nullptr) {
        positions->token_count = (uint64_t)first;
    }
    return ids;
}

BooguImageRunner::BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, TavrinVersion version,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : BooguImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {
    (void)version;
}

// The given record is not compared with the weights; with an empty probe error,
// check_boogu_image_config is what can still refuse it.
BooguImageRunner::BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const BooguImageConfig& record,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : BooguImageRunner(backend, tensor_storage_map, prefix, Probed{record, ""}, std::move(manager)) {}

// Runs while the constructor's arguments are being evaluated, before the members exist, so it must
// not use any of them.
BooguImageRunner::Probed BooguImageRunner::probe(const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix) {
    Probed probed;
    probed.config = probe_boogu_image_config(tensor_storage_map, prefix, &probed.error);
    return probed;
}

BooguImageRunner::BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const Probed& probed,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // A failed build is kept as state: init_ok_ turns false, init_error_ holds the reason, and
    // check_inputs reports it on each later call.
    build_network(tensor_storage_map, prefix, check_boogu_image_config);
    if (!init_ok_) {
        init_error_ = "Boogu Image: " + init_error_;
    }
}

// Returns at the first broken rule. Null pointers and empty tensors are tested before anything is
// read from them, so the order matters.
std::string BooguImageRunner::check_inputs(const tavrin::Tensor<float>* x, const tavrin::Tensor<float>* timesteps,
                                           const tavrin::Tensor<float>* context,
                                           const std::vector<tavrin::Tensor<float>>& ref_latents) const {
    using namespace tavrin::diffusion_inputs;
    // Comes first because the comparisons below use params, which mean nothing if the network was
    // not built.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x == nullptr || x->empty() || timesteps == nullptr || timesteps->empty()) {
        return "a latent and a timestep are required";
    }
    // The extents are in ggml's order, width, height, channels, batch, so index 2 is the channel
    // count and index 3 the batch.
    const auto xe = ggml_extents(*x);
    if (x->dim() > 4 || xe[3] != 1) {
        return "the latent " + shape_text(xe) + " is not one latent (batch 1)";
    }
    if (xe[2] != params.in_channels) {
        return "the latent " + shape_text(xe) + " has " + n(xe[2]) + " channels, the network takes " +
               n(params.in_channels);
    }
    if (timesteps->numel() != 1) {
        return "one timestep per call is required, got " + n(timesteps->numel());
    }
    if (context == nullptr || context->empty()) {
        return "text features are required";
    }
    // Here index 0 is the feature width and index 1 the token count. The count is free, while the
    // two remaining axes must be 1.
    const auto ce = ggml_extents(*context);
    if (context->dim() > 4 || ce[2] != 1 || ce[3] != 1) {
        return "the text features " + shape_text(ce) + " are not those of one prompt";
    }
    if (ce[0] != params.cap_feat_dim) {
        return "the text features " + shape_text(ce) + " are " + n(ce[0]) + " wide, the network takes " +
               n(params.cap_feat_dim);
    }
    for (size_t k = 0; k < ref_latents.size(); ++k) {
        const auto re = ggml_extents(ref_latents[k]);
        if (ref_latents[k].dim() > 4 || re[3] != 1 || ref_latents[k].empty()) {
            return "the reference latent " + n((int64_t)k) + " " + shape_text(re) + " is not one latent (batch 1)";
        }
        if (re[2] != params.in_channels) {
            return "the reference latent " + n((int64_t)k) + " " + shape_text(re) + " has " + n(re[2]) +
                   " channels, the network takes " + n(params.in_channels);
        }
    }
    return "";
}

tavrin::Tensor<float> BooguImageRunner::compute(int n_threads, const DiffusionParams& p) {
    const std::vector<tavrin::Tensor<float>>& refs = tavrin::diffusion_inputs::enabled_ref_latents(p);
    std::string error = check_inputs(p.x, p.timesteps, p.context, refs);
    // The second check follows only if the first found nothing, and the pointers are dereferenced
    // below only after check_inputs has ruled out null. An empty tensor tells the caller that the
    // step failed.
    if (error.empty()) {
        error = missing_diffusion_inputs(p);  // the shared rule: finite timesteps
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *p.x, *p.timesteps, *p.context, refs);
}

tavrin::Tensor<float> BooguImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                const tavrin::Tensor<float>& timesteps,
                                                const tavrin::Tensor<float>& context,
                                                const std::vector<tavrin::Tensor<float>>& ref_latents) {
    // Inputs are checked again here because this overload can be called directly. The graph is
    // built through a callback that holds its arguments by reference, so it must not be kept
    // beyond this call.
    return run_checked(n_threads, check_inputs(&x, &timesteps, &context, ref_latents), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, ref_latents); });
}

ggml_cgraph* BooguImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                           const tavrin::Tensor<float>& context,
                                           const std::vector<tavrin::Tensor<float>>& ref_latents) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);
    // Sets the batch axis explicitly, so latents given with three or four dimensions lead to the
    // same graph.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);
    ggml_tensor* t_t = ggml_reshape_1d(g, make_input_tensor(timesteps), 1);
    ggml_tensor* text = make_input_tensor(context);
    text = ggml_reshape_3d(g, text, text->ne[0], text->ne[1], 1);
    const int64_t p = params.patch_size, T = text->ne[1];
    std::vector<ggml_tensor*> refs;
    std::vector<std::pair<int64_t, int64_t>> sides;
    for (const auto& r : ref_latents) {
        ggml_tensor* t = make_input_tensor(r);
        t = ggml_reshape_4d(g, t, t->ne[0], t->ne[1], t->ne[2], 1);
        refs.push_back(t);
        // Pairs are (rows, columns), so ne[1], the height, comes first. Swapping them would keep
        // the token count but misplace the patches of any image that is not square.
        sides.emplace_back(patches(t->ne[1], p), patches(t->ne[0], p));
    }
    // The noise image has to be added last: boogu_position_ids treats the final entry that way,
    // and forward looks for its tokens at the end.
    sides.emplace_back(patches(x_t->ne[1], p), patches(x_t->ne[0], p));

    RopeEmbedding record;
    record.ids = boogu_position_ids(T, sides, &record.positions);
    // All axes use the same base; embed_nd takes one value per axis.
    const std::vector<float> thetas(params.axes_dim.size(), (float)params.theta);
    const std::vector<int> axes(params.axes_dim.begin(), params.axes_dim.end());
    record.values = tavrin::rope::embed_nd(record.ids, 1, thetas, axes, 0, &record.frequencies);
    record.layout = 0;
    record.batch_size = 1;
    ids_ = record.ids;
    // Works on the recorded regions, so it must follow both the ids and embed_nd. The result is
    // stored in a member, which keeps the values alive after this function returns.
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, record);
    ggml_tensor* pe = rotary_input(pe_vec_, params.axes_dim_sum);
    GGMLRunnerContext rc = get_context(gf);
    ggml_build_forward_expand(gf, network_->forward(&rc, x_t, t_t, text, pe, refs));
    return gf;
}

}  // namespace tavrin::boogu
