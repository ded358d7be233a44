/*
 * Builds and runs a diffusion transformer on ggml. AnimaRunner reads the block count from the
 * weight names, checks the record and builds AnimaNet; a compute call then validates its tensors,
 * assembles a graph with rotary tables and runs it. Inside the net, latents become patch tokens,
 * with references appended after the image, and the timestep yields two modulation inputs shared
 * by the blocks. Text reaches the blocks through the adapter when target ids are given, otherwise
 * directly. The forwards rely on shapes that check_inputs and check_anima_config have already
 * accepted, so those checks must run first.
 */
#include "model/diffusion/anima.h"

#include <algorithm>
#include <cmath>
#include <map>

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

namespace tavrin::anima {

namespace {

using namespace tavrin::diffusion_inputs;

constexpr size_t kGraphNodes = 65536;
constexpr int32_t kMaxPatchSize = 64;
// One epsilon shared by the layer norms and the RMS norms of both the blocks and the adapter.
constexpr float kEps = 1e-6f;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

// The zero mask channel, then the sides padded to whole patches (wrapping on circular axes), cut
// into tokens [C p p, h w, 1] with the channel slowest.
ggml_tensor* patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    ggml_context* c = ctx->ctx;
    // The extra plane is why the embedder is built for in_channels + 1: with 16 channels and p = 2
    // a token holds 17 * 2 * 2 = 68 values. Reference latents pass through here too and get the
    // same plane.
    x = ggml_ext_pad(c, x, 0, 0, 1, 0);  // [W, H, C + 1, 1]: the padding mask
    // The outer modulo turns a full patch of padding into none: with p = 2, a width of 65 gives (2
    // - 1) % 2 = 1, and 64 gives (2 - 0) % 2 = 0.
    const int pad_w = (p - (int)(x->ne[0] % p)) % p;
    const int pad_h = (p - (int)(x->ne[1] % p)) % p;
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(c, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    // The flag must stay true here although dit_unpatchify gets false in AnimaNet::forward: the
    // embedder reads the channel slowest, while the final layer writes it fastest.
    return dit_patchify(c, x, p, p, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

std::string check_anima_config(const AnimaConfig& c) {
    // The attention reshapes its projections to heads * head_dim, so the product has to equal the
    // width exactly, as in 16 * 128 = 2048.
    if (c.hidden_size < 1 || c.num_heads < 1 || c.head_dim < 2 || c.num_heads * c.head_dim != c.hidden_size) {
        return "the width " + n(c.hidden_size) + " is not " + n(c.num_heads) + " heads of " + n(c.head_dim);
    }
    int64_t axes = 0;
    // Starts from the axis count, so one flag covers both a wrong number of axes and an odd, zero
    // or negative width. Rotation works on pairs of features, hence the even widths; the defaults
    // 44 + 42 + 42 give the 128 of a head.
    bool even = c.axes_dim.size() == 3;
    for (int32_t a : c.axes_dim) {
        axes += a;
        even = even && a > 0 && a % 2 == 0;
    }
    if (!even || axes != c.head_dim) {
        return "the rotary axes must be three even widths adding up to the head width " + n(c.head_dim);
    }
    if (c.patch_size < 1 || c.patch_size > kMaxPatchSize) {
        return "a patch of " + n(c.patch_size) + " is not 1 to " + n(kMaxPatchSize);
    }
    if (c.in_channels < 1 || c.out_channels < 1 || c.context_dim < 1 || c.source_dim < 1 || c.context_len < 1 ||
        c.adapter_vocab < 1 || c.theta < 1) {
        return "every size must be positive";
    }
    // Zero blocks are accepted for both stacks, so their loops may run no iteration. The upper
    // bound is exclusive because it limits the block index, which is also what the probe reads
    // from weight names.
    if (c.num_layers < 0 || c.num_layers >= tavrin::kMaxWeightBlockIndex || c.adapter_layers < 0 ||
        c.adapter_layers >= tavrin::kMaxWeightBlockIndex) {
        return "a block count of " + n(std::max(c.num_layers, c.adapter_layers)) + " is not 0 to " +
               n(tavrin::kMaxWeightBlockIndex - 1);
    }
    // The test for at least one head comes first and keeps the two divisions from dividing by
    // zero. By default 1024 / 16 = 64 features per head, an even width that gen_1d_pe can split
    // into 32 rotated pairs.
    if (c.adapter_heads < 1 || c.context_dim % c.adapter_heads != 0 || (c.context_dim / c.adapter_heads) % 2 != 0) {
        return "the adapter width " + n(c.context_dim) + " does not split into " + n(c.adapter_heads) +
               " heads of an even width";
    }
    return "";
}

// Scans the weight names once and changes nothing but num_layers; the other fields keep their
// defaults. An oversized index does not stop the scan, so the caller gets both a usable count and
// the problem text and has to look at the latter.
AnimaConfig probe_anima_config(const TensorStorageMap& catalog, const std::string& net_prefix, std::string* error) {
    AnimaConfig params;
    const std::string needle = net_prefix.empty() ? "blocks." : net_prefix + ".blocks.";
    int64_t blocks = 0;
    std::string problem;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        // The needle may sit anywhere in the name. With a prefix such as "m.net" it is
        // "m.net.blocks.", which "m.net.llm_adapter.blocks.0.mlp.0.weight" does not contain, so
        // the adapter's own blocks are not counted.
        const size_t at = name.find(needle);
        if (at == std::string::npos) {
            continue;
        }
        // Only the text after the needle's first occurrence counts, and only when a further "."
        // follows it.
        const std::string rest = name.substr(at + needle.size());
        if (rest.find('.') == std::string::npos) {
            continue;
        }
        // The name is rebuilt with a bare "blocks." so that the reader sees the same form whatever
        // the prefix: "m.net.blocks.27.mlp.layer1.weight" becomes "blocks.27.mlp.layer1.weight".
        const tavrin::WeightBlockIndex index = tavrin::read_weight_block_index("blocks." + rest, "blocks.");
        if (!index.error.empty()) {
            // The first offending name in catalog order is kept; later ones are skipped without
            // replacing it.
            if (problem.empty()) {
                problem =
                    "the weight " + name + " has a block index of " + n(tavrin::kMaxWeightBlockIndex) + " or more";
            }
            continue;
        }
        // The count follows the highest index and not the number of distinct blocks: weights for
        // blocks 0 and 27 alone still give 28. A gap is therefore not noticed here.
        blocks = std::max<int64_t>(blocks, (int64_t)index.index + 1);
    }
    if (blocks > 0) {
        params.num_layers = blocks;
        LOG_VERBOSE("anima: num_layers = %lld, hidden_size = %lld, num_heads = %lld, head_dim = %lld",
                    (long long)params.num_layers, (long long)params.hidden_size, (long long)params.num_heads,
                    (long long)params.head_dim);
    }
    if (error != nullptr) {
        *error = problem;
    }
    return params;
}

// ---------------------------------------------------------------------------------------------
// Blocks

XEmbedder::XEmbedder(int64_t in_features, int64_t out_features) {
    // The keys given to the sub-blocks form the weight names, so they have to match the stored
    // names exactly.
    blocks["proj.1"] = std::make_shared<Linear>(in_features, out_features, false);
}

ggml_tensor* XEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* tokens) {
    return as<Linear>(blocks["proj.1"])->forward(ctx, tokens);
}

TimestepEmbedder::TimestepEmbedder(int64_t in, int64_t out) {
    // The first layer keeps the width and the second widens it to the output, which AnimaNet sets
    // to 3 d so that it can be added to the shift, scale and gate of a block's modulation.
    blocks["1.linear_1"] = std::make_shared<Linear>(in, in, false);
    blocks["1.linear_2"] = std::make_shared<Linear>(in, out, false);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* s) {
    ggml_tensor* h = ggml_silu(ctx->ctx, as<Linear>(blocks["1.linear_1"])->forward(ctx, s));
    return as<Linear>(blocks["1.linear_2"])->forward(ctx, h);
}

AdaLayerNormZero::AdaLayerNormZero(int64_t d, int64_t rank) : d(d) {
    blocks["norm"] = std::make_shared<LayerNorm>(d, kEps, false, false);
    blocks["1"] = std::make_shared<Linear>(d, rank, false);
    blocks["2"] = std::make_shared<Linear>(rank, 3 * d, false);
}

// Produces the three modulation parts in one projection and applies just two of them. The gate
// goes back to the caller, which multiplies the sublayer's output by it before the residual sum.
std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    // SiLU acts on the embedding before the narrow projection, and nothing acts between the two
    // layers. By default the widths go 2048 to 256 to 6144, a low-rank map that needs far fewer
    // weights than a direct one.
    ggml_tensor* m = as<Linear>(blocks["1"])->forward(ctx, ggml_silu(c, emb));
    m = as<Linear>(blocks["2"])->forward(ctx, m);  // [3 d, N]
    // The shared term is added before the split, so it must use the same order as the chunks:
    // shift, scale, gate.
    if (temb != nullptr) {
        m = ggml_add(c, m, temb);
    }
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 3, 0, true);
    ggml_tensor* normed = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    // per_item puts a token axis of length 1 into the chunks, [d, N] to [d, 1, N], so that one set
    // of values broadcasts over the tokens of its item.
    return {modulate(c, normed, per_item(c, chunks[0]), per_item(c, chunks[1])), per_item(c, chunks[2])};
}

AdaLayerNorm::AdaLayerNorm(int64_t d, int64_t rank) : d(d) {
    blocks["norm"] = std::make_shared<LayerNorm>(d, kEps, false, false);
    blocks["1"] = std::make_shared<Linear>(d, rank, false);
    blocks["2"] = std::make_shared<Linear>(rank, 2 * d, false);
}

ggml_tensor* AdaLayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m = as<Linear>(blocks["1"])->forward(ctx, ggml_silu(c, emb));
    m = as<Linear>(blocks["2"])->forward(ctx, m);  // [2 d, N]
    if (temb != nullptr) {
        // The view takes the leading 2 d features of each temb row, its shift and scale, and
        // leaves out the gate part: 4096 of 6144 values for d = 2048. Passing nb[1] keeps the
        // stride of the full row, so the view stays right for more than one item.
        m = ggml_add(c, m, ggml_view_2d(c, temb, 2 * d, temb->ne[1], temb->nb[1], 0));
    }
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 2, 0, true);
    ggml_tensor* normed = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    return modulate(c, normed, per_item(c, chunks[0]), per_item(c, chunks[1]));
}

AnimaAttention::AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                               const std::string& output_name)
    : num_heads(num_heads), head_dim(head_dim), output_name(output_name) {
    const int64_t inner = num_heads * head_dim;
    blocks["q_proj"] = std::make_shared<Linear>(query_dim, inner, false);
    blocks["k_proj"] = std::make_shared<Linear>(context_dim, inner, false);
    blocks["v_proj"] = std::make_shared<Linear>(context_dim, inner, false);
    // The norms are one head wide, so a single set of scales serves all the heads; they have to be
    // applied after the projection is split into heads.
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
    blocks[output_name] = std::make_shared<Linear>(inner, query_dim, false);
}

ggml_tensor* AnimaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_q,
                                     ggml_tensor* pe_k) {
    ggml_context* c = ctx->ctx;
    // Keys and values both come from this tensor, so a null context turns the same code into
    // self-attention with Lk equal to Lq.
    ggml_tensor* source = context != nullptr ? context : x;
    const int64_t Lq = x->ne[1], Lk = source->ne[1], N = x->ne[2];
    // Splits a projection [e h, L, N] into [e, h, L, N]. The head width must come first because
    // the RMS norm works along the first axis.
    auto heads = [&](const char* name, ggml_tensor* in, int64_t L) {
        return ggml_reshape_4d(c, as<Linear>(blocks[name])->forward(ctx, in), head_dim, num_heads, L, N);
    };
    ggml_tensor* q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, heads("q_proj", x, Lq));
    ggml_tensor* k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, heads("k_proj", source, Lk));
    ggml_tensor* v = heads("v_proj", source, Lk);  // [e, h, Lk, N]
    ggml_tensor* o = nullptr;
    // One missing table is replaced by the other, which fits when queries and keys have the same
    // length. Cross-attention over a source of another length needs both, as the adapter passes
    // them.
    if (pe_q != nullptr || pe_k != nullptr) {
        q = tavrin::rope::apply_rope(ctx, q, pe_q != nullptr ? pe_q : pe_k, false);  // [e, Lq, h N]
        k = tavrin::rope::apply_rope(ctx, k, pe_k != nullptr ? pe_k : pe_q, false);
        // In this branch q and k come back from the rotation already split by head, and v keeps
        // its [e, h, Lk, N] split. The true after the null mask goes with that layout; the other
        // branch passes joined heads and false. Changing one without the other breaks the shapes.
        o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    } else {
        // The heads were split just for the norms, so without rotation they are joined again into
        // rows of e h values, and the attention call divides them by num_heads itself.
        q = ggml_reshape_3d(c, q, head_dim * num_heads, Lq, N);
        k = ggml_reshape_3d(c, k, head_dim * num_heads, Lk, N);
        v = ggml_reshape_3d(c, v, head_dim * num_heads, Lk, N);
        o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
    }
    return as<Linear>(blocks[output_name])->forward(ctx, o);  // [query_dim, Lq, N]
}

AnimaMLP::AnimaMLP(int64_t d, int64_t inner) {
    blocks["layer1"] = std::make_shared<Linear>(d, inner, false);
    blocks["layer2"] = std::make_shared<Linear>(inner, d, false);
}

ggml_tensor* AnimaMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // This expansion is mlp_ratio * d wide, 4 * 2048 = 8192 by default, and neither layer has a
    // bias.
    ggml_tensor* h = ggml_ext_gelu_f32(ctx->ctx, as<Linear>(blocks["layer1"])->forward(ctx, x), ctx->cpu_gemm);
    return as<Linear>(blocks["layer2"])->forward(ctx, h);
}

TransformerBlock::TransformerBlock(int64_t d, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                                   int64_t mlp_ratio, int64_t rank) {
    blocks["adaln_modulation_self_attn"] = std::make_shared<AdaLayerNormZero>(d, rank);
    blocks["self_attn"] = std::make_shared<AnimaAttention>(d, d, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(d, rank);
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(d, context_dim, num_heads, head_dim, "output_proj");
    blocks["adaln_modulation_mlp"] = std::make_shared<AdaLayerNormZero>(d, rank);
    blocks["mlp"] = std::make_shared<AnimaMLP>(d, mlp_ratio * d);
}

// Runs self-attention, cross-attention and the MLP in that order, each as x + gate *
// sublayer(modulated x). The three modulations read the same emb and temb but have weights of
// their own. A gate of zero leaves x unchanged for that step.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* emb,
                                       ggml_tensor* temb, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    auto [a, g] = as<AdaLayerNormZero>(blocks["adaln_modulation_self_attn"])->forward(ctx, x, emb, temb);
    x = ggml_add(c, x, ggml_mul(c, as<AnimaAttention>(blocks["self_attn"])->forward(ctx, a, nullptr, pe, pe), g));
    // The norm has to see x after the self-attention sum, so the steps cannot be computed side by
    // side from the block's input. The same holds for the MLP below.
    std::tie(a, g) = as<AdaLayerNormZero>(blocks["adaln_modulation_cross_attn"])->forward(ctx, x, emb, temb);
    // Null tables select the unrotated branch of AnimaAttention; pe covers image and reference
    // tokens, not context rows.
    x = ggml_add(c, x,
                 ggml_mul(c, as<AnimaAttention>(blocks["cross_attn"])->forward(ctx, a, context, nullptr, nullptr), g));
    std::tie(a, g) = as<AdaLayerNormZero>(blocks["adaln_modulation_mlp"])->forward(ctx, x, emb, temb);
    return ggml_add(c, x, ggml_mul(c, as<AnimaMLP>(blocks["mlp"])->forward(ctx, a), g));
}

FinalLayer::FinalLayer(int64_t d, int p, int64_t out_channels) : d(d), p(p), out_channels(out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(d, kModulationRank);
    // A token becomes one whole output patch: 2 * 2 * 16 = 64 values by default. The cast makes
    // the product 64-bit before it can grow.
    blocks["linear"] = std::make_shared<Linear>(d, (int64_t)p * p * out_channels, false);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb) {
    // Unlike in the blocks there is no gate and no residual sum here, so the projection sees the
    // modulated tokens alone.
    ggml_tensor* h = as<AdaLayerNorm>(blocks["adaln_modulation"])->forward(ctx, x, emb, temb);
    return as<Linear>(blocks["linear"])->forward(ctx, h);
}

AdapterMLP::AdapterMLP(int64_t dim, int64_t inner) {
    // These layers carry biases, unlike those of AnimaMLP, so their weights include bias vectors
    // as well.
    blocks["0"] = std::make_shared<Linear>(dim, inner, true);
    blocks["2"] = std::make_shared<Linear>(inner, dim, true);
}

ggml_tensor* AdapterMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = ggml_ext_gelu_f32(ctx->ctx, as<Linear>(blocks["0"])->forward(ctx, x), ctx->cpu_gemm);
    return as<Linear>(blocks["2"])->forward(ctx, h);
}

LLMAdapterBlock::LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t num_heads, int64_t head_dim) {
    blocks["norm_self_attn"] = std::make_shared<RMSNorm>(model_dim, kEps);
    blocks["self_attn"] = std::make_shared<AnimaAttention>(model_dim, model_dim, num_heads, head_dim, "o_proj");
    blocks["norm_cross_attn"] = std::make_shared<RMSNorm>(model_dim, kEps);
    // Queries come from the target rows and keys and values from the source, hence the two input
    // widths; the output returns to model_dim so that it can be added to x.
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(model_dim, source_dim, num_heads, head_dim, "o_proj");
    blocks["norm_mlp"] = std::make_shared<RMSNorm>(model_dim, kEps);
    blocks["mlp"] = std::make_shared<AdapterMLP>(model_dim, 4 * model_dim);
}

// Plain pre-norm residual steps without gates or timestep input. The source is used as it arrives,
// without a norm in this block, and stays the same for the whole adapter while x is refined.
ggml_tensor* LLMAdapterBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* source,
                                      ggml_tensor* target_pe, ggml_tensor* source_pe) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<RMSNorm>(blocks["norm_self_attn"])->forward(ctx, x);
    x = ggml_add(c, x, as<AnimaAttention>(blocks["self_attn"])->forward(ctx, h, nullptr, target_pe, target_pe));
    h = as<RMSNorm>(blocks["norm_cross_attn"])->forward(ctx, x);
    // Queries turn by their target position and keys by their source position, so the two tables
    // may differ in length, but they must share the head width.
    x = ggml_add(c, x, as<AnimaAttention>(blocks["cross_attn"])->forward(ctx, h, source, target_pe, source_pe));
    h = as<RMSNorm>(blocks["norm_mlp"])->forward(ctx, x);
    return ggml_add(c, x, as<AdapterMLP>(blocks["mlp"])->forward(ctx, h));
}

LLMAdapter::LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t num_layers, int64_t num_heads,
                       int64_t vocab)
    : num_layers((int32_t)num_layers) {
    // The embedding is target_dim wide and feeds the first block directly, which expects
    // model_dim. The two therefore have to be equal; AnimaNet passes context_dim for both.
    blocks["embed"] = std::make_shared<Embedding>(vocab, target_dim);
    for (int64_t i = 0; i < num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LLMAdapterBlock>(model_dim, source_dim, num_heads, model_dim / num_heads);
    }
    blocks["out_proj"] = std::make_shared<Linear>(model_dim, target_dim, true);
    blocks["norm"] = std::make_shared<RMSNorm>(target_dim, kEps);
}

ggml_tensor* LLMAdapter::forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* ids, ggml_tensor* target_pe,
                                 ggml_tensor* source_pe) {
    GGML_ASSERT(ids != nullptr);
    // A single sequence [T] gets an explicit item axis of 1, so the embedding returns [target_dim,
    // T, 1] and x->ne[2] is a valid item count in the attention.
    if (ggml_n_dims(ids) == 1) {
        ids = ggml_reshape_2d(ctx->ctx, ids, ids->ne[0], 1);
    }
    ggml_tensor* x = as<Embedding>(blocks["embed"])->forward(ctx, ids);  // [target_dim, T, N]
    for (int32_t i = 0; i < num_layers; ++i) {
        x = as<LLMAdapterBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, x, source, target_pe, source_pe);
    }
    // The projection comes first and the norm last, so the rows handed to the cross-attention are
    // normalised before any prompt weight scales them.
    return as<RMSNorm>(blocks["norm"])->forward(ctx, as<Linear>(blocks["out_proj"])->forward(ctx, x));
}

// ---------------------------------------------------------------------------------------------
// Network

AnimaNet::AnimaNet(const AnimaConfig& params_in) : params(params_in) {
    const AnimaConfig& c = params;
    // The sub-blocks are not created from bad sizes, since model_dim / num_heads, for one, would
    // divide by zero with no heads. Such a net has no blocks, and forward must not be called on
    // it.
    if (!check_anima_config(c).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t d = c.hidden_size, p = c.patch_size;
    // The extra channel is the zero mask that patch_tokens appends: 2 * 2 * 17 = 68 inputs by
    // default.
    blocks["x_embedder"] = std::make_shared<XEmbedder>(p * p * (c.in_channels + 1), d);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(d, 3 * d);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(d, kEps);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<TransformerBlock>(d, c.context_dim, c.num_heads, c.head_dim, kMlpRatio, kModulationRank);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(d, c.patch_size, c.out_channels);
    blocks["llm_adapter"] = std::make_shared<LLMAdapter>(c.source_dim, c.context_dim, c.context_dim, c.adapter_layers,
                                                         c.adapter_heads, c.adapter_vocab);
}

ggml_tensor* AnimaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* target_input_ids, ggml_tensor* target_weights,
                               ggml_tensor* target_pe, ggml_tensor* context_pe,
                               const std::vector<ggml_tensor*>& ref_latents) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // The shapes below, among them the [1, T, 1] prompt weights, assume one latent per call; the
    // runner refuses larger batches earlier with a message.
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(context != nullptr);
    const int p = params.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // Patch counts rounded up, in step with the padding in patch_tokens: H = 65 with p = 2 gives
    // 33 rows. dit_unpatchify needs exactly h * w tokens.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;

    ggml_tensor* tokens = patch_tokens(ctx, x, p);  // [(C + 1) p p, h w, 1]
    // Taken before the references are appended, as it is later the length to which the sequence is
    // cut back.
    const int64_t n_img = tokens->ne[1];
    // References follow the image along the token axis in list order. gen_anima_pe receives the
    // same list, so the order here has to agree with the order of its table rows.
    for (ggml_tensor* ref : ref_latents) {
        tokens = ggml_ext_concat(c, tokens, patch_tokens(ctx, ref, p), 1, ctx->cpu_gemm);
    }
    ggml_tensor* hs = as<XEmbedder>(blocks["x_embedder"])->forward(ctx, tokens);  // [d, tokens, 1]

    // The sinusoidal embedding feeds two separate paths: the small MLP gives temb, the shared 3 d
    // term, and the RMS norm alone gives emb, which the low-rank projections of the blocks read.
    ggml_tensor* s = ggml_ext_timestep_embedding(c, timesteps, (int)params.hidden_size, 10000, 1.0f);  // [d, N]
    ggml_tensor* temb = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, s);                   // [3 d, N]
    ggml_tensor* emb = as<RMSNorm>(blocks["t_embedding_norm"])->forward(ctx, s);                       // [d, N]

    ggml_tensor* ctx_rows = context;
    if (target_input_ids != nullptr) {
        ctx_rows =
            as<LLMAdapter>(blocks["llm_adapter"])->forward(ctx, context, target_input_ids, target_pe, context_pe);
        const int64_t T = ctx_rows->ne[1];
        if (target_weights != nullptr) {
            // Shape [1, T, 1] broadcasts one weight over the full width of its row. It has to
            // happen before the padding, while there are still T rows.
            ggml_tensor* wv = ggml_reshape_3d(c, target_weights, 1, T, 1);
            ctx_rows = ggml_mul(c, ctx_rows, wv);  // each target row scaled by its prompt weight
        }
        // The blocks get a fixed number of adapter rows: 20 ids are followed by 492 zero rows,
        // while 600 ids keep their first 512. No attention mask is passed, so the zero rows still
        // take a share of the softmax and the padded length affects the result. Context used
        // without ids skips this step.
        const int64_t L = params.context_len;
        if (T < L) {
            ctx_rows = ggml_ext_pad(c, ctx_rows, 0, (int)(L - T), 0, 0);
        } else if (T > L) {
            ctx_rows = ggml_ext_slice(c, ctx_rows, 1, 0, L, true);
        }
    }

    // These four are what the block loop takes over from the code above it. A further tensor
    // computed here and read by the blocks would need a mark as well; pe comes from the caller.
    cut::mark_graph_cut(hs, "anima.prelude", "x");
    cut::mark_graph_cut(emb, "anima.prelude", "embedded_timestep");
    cut::mark_graph_cut(temb, "anima.prelude", "temb");
    cut::mark_graph_cut(ctx_rows, "anima.prelude", "context");
    for (int64_t i = 0; i < params.num_layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        hs = as<TransformerBlock>(blocks[name])->forward(ctx, hs, ctx_rows, emb, temb, pe);
        cut::mark_graph_cut(hs, "anima." + name, "x");
    }

    // Reference tokens have influenced the image through self-attention by now. They must go
    // before the final layer's output is unpatchified, since that covers the h * w image tokens
    // alone.
    if (hs->ne[1] != n_img) {
        hs = ggml_ext_slice(c, hs, 1, 0, n_img, true);  // the reference tokens are dropped
    }
    ggml_tensor* out = as<FinalLayer>(blocks["final_layer"])->forward(ctx, hs, emb, temb);  // [p p C, h w, 1]
    out = dit_unpatchify(c, out, h, w, p, p, false);                                        // [w p, h p, C, 1]
    // Cuts off the rows and columns that patch_tokens added: a 65 wide latent comes back as 66 and
    // is viewed as 65. Offset 0 keeps the start of both axes. The view still steps by the padded
    // row, so ggml_cont copies it into a dense tensor.
    if (out->ne[0] != W || out->ne[1] != H) {
        out = ggml_cont(c, ggml_view_4d(c, out, W, H, out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Positions

RopeEmbedding gen_anima_pe(int batch, int h, int w, int patch_size, int theta, const std::vector<int>& axes_dim,
                           const std::vector<ggml_tensor*>& ref_latents, float h_ratio, float w_ratio, float t_ratio) {
    RopeEmbedding e;
    e.batch_size = batch;
    e.layout = 0;
    // Fills three position values per token and records the image and reference regions in
    // e.positions, which apply_circular_regions can use later from the same record.
    tavrin::rope::gen_flux_position_ids(e.ids, h, w, patch_size, batch, 3, 0, {}, 1.0f, ref_latents,
                                        tavrin::rope::RefIndexMode::FIXED, false, &e.positions);
    // The order here is index, row, column to match axes_dim, whereas the parameters arrive as h,
    // w, t.
    const float ratios[3] = {t_ratio, h_ratio, w_ratio};
    std::vector<float> thetas(3, (float)theta);
    for (size_t k = 0; k < 3 && k < axes_dim.size(); ++k) {
        const int d = axes_dim[k];
        // A width of 2 would divide by zero in the exponent, so it keeps the plain base. For d =
        // 42 and a ratio of 4 the exponent is 42 / 40 = 1.05, and 10000 becomes about 42871. With
        // the usual frequencies theta^(-2i / d), this divides the slowest one by exactly 4 and
        // leaves the fastest at 1.
        if (ratios[k] != 1.0f && d >= 3) {
            thetas[k] = (float)theta * std::pow(ratios[k], (float)d / (float)(d - 2));
        }
    }
    e.values = tavrin::rope::embed_nd(e.ids, batch, thetas, axes_dim, 0, &e.frequencies);
    return e;
}

std::vector<float> gen_1d_pe(int n, int dim, float theta) {
    // A negative n is clamped before the cast, as it would otherwise turn into a huge size; the
    // result is then an empty table.
    std::vector<float> positions((size_t)std::max(n, 0));
    for (int i = 0; i < n; ++i) {
        positions[(size_t)i] = (float)i;
    }
    const std::vector<std::vector<float>> rows = tavrin::rope::axis_rope(positions, dim, theta);
    std::vector<float> table;
    // Four floats, a 2 x 2 rotation, for each feature pair and position: n = 20 and dim = 64 need
    // 20 * 32 * 4 = 2560. Appending the rows in order gives the memory layout of a [2, 2, dim / 2,
    // n] tensor.
    table.reserve((size_t)std::max(n, 0) * (size_t)(dim / 2) * 4);
    for (const auto& row : rows) {
        table.insert(table.end(), row.begin(), row.end());
    }
    return table;
}

// ---------------------------------------------------------------------------------------------
// Runner

AnimaRunner::Probed AnimaRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    // A block index that is too large is not reported here but travels in the probed record to the
    // base class.
    p.config = probe_anima_config(catalog, prefix + ".net", &p.error);
    return p;
}

AnimaRunner::AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager)
    : AnimaRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// The caller's record is taken as it is, with an empty error text and no look at the weight names
// for the block count.
AnimaRunner::AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const AnimaConfig& params_in, std::shared_ptr<DeviceResidencyManager> manager)
    : AnimaRunner(backend, tensor_storage_map, prefix, Probed{params_in, ""}, std::move(manager)) {}

// Both public constructors end here, so a probed and a supplied record pass the same
// check_anima_config and the same shape comparison.
AnimaRunner::AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // Every stored weight under the prefix must have the fixed shape of its parameter.
    build_network(tensor_storage_map, prefix + ".net", check_anima_config);
}

void AnimaRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    // Adds the same ".net" that the constructor uses; callers pass the bare prefix in both places.
    NetworkRunner::get_param_tensors(tensors, prefix + ".net");
}

tavrin::Tensor<float> AnimaRunner::compute(int n_threads, const DiffusionParams& p) {
    const std::string error = missing_diffusion_inputs(p);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const AnimaExtra* extra = diffusion_extra<AnimaExtra>(p);
    // An empty extra is valid and means that the context feeds the blocks directly. One that holds
    // another type is refused, as otherwise its inputs would be ignored silently.
    if (extra == nullptr && !p.extra.empty()) {
        LOG_ERROR("%s: the step carries another family's record", get_desc().c_str());
        return {};
    }
    const std::vector<tavrin::Tensor<float>>& refs = enabled_ref_latents(p);
    const tavrin::Tensor<int>& ids =
        extra != nullptr && extra->target_input_ids != nullptr ? *extra->target_input_ids : empty_int_tensor();
    const tavrin::Tensor<float>& weights =
        extra != nullptr ? tensor_or_empty(extra->target_weights) : empty_float_tensor();
    // x and timesteps are dereferenced without a test, so the check for missing inputs has to stay
    // at the top. A missing context goes on as an empty tensor and is refused by check_inputs.
    return compute(n_threads, *p.x, *p.timesteps, tensor_or_empty(p.context), ids, weights, refs);
}

std::string AnimaRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context, const tavrin::Tensor<int>& ids,
                                      const tavrin::Tensor<float>& weights,
                                      const std::vector<tavrin::Tensor<float>>& refs) const {
    auto rank_ok = [](const auto& t) { return !t.empty() && t.dim() >= 1 && t.dim() <= 5; };
    // Comes first because the tests below compare against the sizes of a record that may itself
    // have been refused.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (!rank_ok(x)) {
        return "the latent must have 1 to 5 dimensions, not " + n((int64_t)x.dim());
    }
    const auto xe = ggml_extents(x);
    if (xe[3] != 1) {
        return "the latent holds a batch of " + n(xe[3]) + "; the network takes one latent per call";
    }
    if (xe[2] != params.in_channels) {
        return "the latent " + shape_text(xe) + " does not have the network's " + n(params.in_channels) + " channels";
    }
    if (!rank_ok(timesteps) || timesteps.numel() != 1) {
        return "one timestep per call is required, got " + n((int64_t)timesteps.numel());
    }
    if (!rank_ok(context)) {
        return "a text context is required";
    }
    // The presence of ids decides which width the context must have: the adapter's source width or
    // the blocks' context width. Both are 1024 by default, so the difference shows just in records
    // with other sizes.
    const bool adapter = !ids.empty();
    const int64_t width = adapter ? params.source_dim : params.context_dim;
    const auto ce = ggml_extents(context);
    if (ce[0] != width || ce[1] < 1 || ce[2] != 1 || ce[3] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + n(width) + ", at least one token, one item";
    }
    if (adapter) {
        if (ids.dim() > 2 || (ids.dim() == 2 && ids.shape()[1] != 1)) {
            return "the target ids must be one sequence";
        }
        // Ids index rows of the embedding table, so they must lie in 0 to adapter_vocab - 1, by
        // default 0 to 32127.
        for (int id : ids.values()) {
            if (id < 0 || id >= params.adapter_vocab) {
                return "a target id of " + n(id) + " is outside the table of " + n(params.adapter_vocab) + " rows";
            }
        }
        // The net reshapes the weights to one per adapter row, and ggml aborts on a reshape with
        // another element count; here the mismatch becomes a message.
        if (!weights.empty() && weights.numel() != ids.numel()) {
            return n(weights.numel()) + " target weights for " + n(ids.numel()) + " target ids";
        }
    } else if (!weights.empty()) {
        // The net applies weights inside its adapter branch alone, so without ids they would have
        // no effect.
        return "target weights without target ids";
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!rank_ok(refs[i])) {
            return "reference latent " + n((int64_t)i) + " is empty";
        }
        // Width and height are not compared with the latent's, as references may have their own
        // size. The channel count must agree because their tokens are joined to the image's before
        // the shared embedder.
        const auto re = ggml_extents(refs[i]);
        if (re[2] != params.in_channels || re[3] != 1) {
            return "reference latent " + n((int64_t)i) + " " + shape_text(re) + " does not have the network's " +
                   n(params.in_channels) + " channels and one item";
        }
    }
    return "";
}

tavrin::Tensor<float> AnimaRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                           const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                           const tavrin::Tensor<int>& target_input_ids,
                                           const tavrin::Tensor<float>& target_weights,
                                           const std::vector<tavrin::Tensor<float>>& ref_latents) {
    // The checks run before run_checked is entered, since their result is an argument, while the
    // graph is wrapped in a lambda so that building can wait for that result. The lambda refers to
    // the caller's tensors and must not outlive this call.
    return run_checked(
        n_threads, check_inputs(x, timesteps, context, target_input_ids, target_weights, ref_latents), (size_t)x.dim(),
        [&]() { return build_graph(x, timesteps, context, target_input_ids, target_weights, ref_latents); });
}

ggml_cgraph* AnimaRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context, const tavrin::Tensor<int>& target_input_ids,
                                      const tavrin::Tensor<float>& target_weights,
                                      const std::vector<tavrin::Tensor<float>>& ref_latents) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, C, 1]
    GGML_ASSERT(x_t->ne[3] == 1);
    ggml_tensor* t_t = make_input_tensor(timesteps);
    ggml_tensor* context_t = make_input_tensor(context);
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);
    std::vector<ggml_tensor*> refs;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input_tensor(r));
    }
    // Null stands for absent from here on: the net skips the adapter without ids and the scaling
    // without weights.
    ggml_tensor* ids_t = target_input_ids.empty() ? nullptr : make_input_tensor(target_input_ids);
    ggml_tensor* weights_t = target_weights.empty() ? nullptr : make_input_tensor(target_weights);
    if (ids_t != nullptr) {
        // Ids may arrive as [T] or [T, 1]; flattened, ne[0] is the token count that sizes the
        // target table below.
        ids_t = ggml_reshape_1d(g, ids_t, ggml_nelements(ids_t));
    }
    if (weights_t != nullptr) {
        weights_t = ggml_reshape_1d(g, weights_t, ggml_nelements(weights_t));
    }

    const int p = params.patch_size;
    const int H = (int)x_t->ne[1], W = (int)x_t->ne[0];
    // Sizes in latent pixels rounded up to whole patches, so 65 becomes 66 with p = 2. In
    // AnimaNet::forward h and w are patch counts instead, 33 in that case. The rounding must match
    // patch_tokens, or the table and the tokens differ in length.
    const int h = H + (p - H % p) % p, w = W + (p - W % p) % p;
    const std::vector<int> axes(params.axes_dim.begin(), params.axes_dim.end());
    // Row and column bases are stretched by a ratio of 4, and the index axis keeps the plain
    // theta.
    RopeEmbedding pe_record = gen_anima_pe(1, h, w, p, params.theta, axes, refs, 4.0f, 4.0f, 1.0f);
    ids_ = pe_record.ids;
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, pe_record);
    const int64_t half = params.head_dim / 2;
    ggml_tensor* pe = rotary_input(pe_vec_, 2 * half);

    ggml_tensor* target_pe = nullptr;
    ggml_tensor* context_pe = nullptr;
    // Cleared on every build, so that target_table and context_table do not show the tables of an
    // earlier graph when this one has no ids.
    target_pe_vec_.clear();
    context_pe_vec_.clear();
    if (ids_t != nullptr) {
        const int adapter_head = (int)(params.context_dim / params.adapter_heads);
        // One table per sequence: T target positions and S source positions, both with the
        // adapter's head width. They are kept in members, so the pointers handed over below stay
        // valid after this function returns, until the next build replaces them.
        target_pe_vec_ = gen_1d_pe((int)ids_t->ne[0], adapter_head, 10000.0f);
        context_pe_vec_ = gen_1d_pe((int)context_t->ne[1], adapter_head, 10000.0f);
        target_pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, adapter_head / 2, ids_t->ne[0]);
        context_pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, adapter_head / 2, context_t->ne[1]);
        set_backend_tensor_data(target_pe, target_pe_vec_.data());
        set_backend_tensor_data(context_pe, context_pe_vec_.data());
    }

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe, ids_t, weights_t, target_pe, context_pe, refs);
    // Adds out and the nodes it depends on to the graph; a tensor that out does not use would not
    // be computed.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::anima

// Stores pointers into the condition instead of copies, so the condition must outlive the use of
// params. Empty tensors become null, and with no T5 ids the adapter is bypassed. Weights without
// ids are passed on as they are and refused later by check_inputs.
std::string fill_anima_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    if (inputs.condition == nullptr) {
        return "Anima passes are not batched";
    }
    const TavrinCondition& condition = *inputs.condition;
    AnimaExtra& anima = params.extra.emplace<AnimaExtra>();
    anima.target_input_ids = condition.t5_ids.empty() ? nullptr : &condition.t5_ids;
    anima.target_weights = condition.t5_weights.empty() ? nullptr : &condition.t5_weights;
    return {};
}
