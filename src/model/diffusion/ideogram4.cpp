/*
 * Probes, checks, builds and runs a diffusion transformer that predicts one latent from a packed
 * latent, a timestep and optional text features. The runner's constructor reads layer counts from
 * the stored weight names, has the sizes checked, then builds the main network and, when its names
 * are stored, a second one under ".uncond". A compute call validates its inputs, chooses a network
 * and builds a graph in which text tokens precede image tokens. That order is shared by the
 * positions, the indicator ids, the concatenation and the final slice, so it has to change in all
 * of them together.
 */
#include "model/diffusion/ideogram4.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::ideogram4 {

namespace {

constexpr size_t kGraphNodes = 65536;
constexpr float kKVScale = 1.0f / 128;
// Image positions start here, so they cannot collide with text positions 0 to T-1 while T is at
// most 65536. A float still holds whole numbers exactly at this size, so neighbouring rows and
// columns stay distinct.
constexpr float kImagePositionOffset = 65536.0f;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

Ideogram4Config probe_ideogram4_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    // Only the depth is read from the names; the other fields keep the defaults of
    // Ideogram4Config. The config is returned even when a name was malformed, so a caller has to
    // look at the error as well.
    Ideogram4Config c;
    std::string problem;
    // An empty prefix gives "layers.", while a prefix "net" gives "net.layers.".
    const std::string pattern = (prefix.empty() ? "" : prefix + ".") + "layers.";
    int64_t layers = 0;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (!tavrin::starts_with(name, pattern) || name.find('.', pattern.size()) == std::string::npos) {
            continue;  // another network, or a name that ends at the index
        }
        const tavrin::WeightBlockIndex block = tavrin::read_weight_block_index(name, "layers.");
        if (!block.error.empty()) {
            // The first malformed name is the one reported; later ones are skipped without
            // replacing it.
            if (problem.empty()) {
                problem = block.error;
            }
            continue;
        }
        // Depth is the highest index plus one, not a count of the blocks found: indices 0, 1 and 5
        // give 6.
        layers = std::max<int64_t>(layers, block.index + 1);
    }
    // With no layer stored, the default depth stays in place.
    if (layers > 0) {
        c.num_layers = layers;
        LOG_VERBOSE("ideogram4: num_layers = %lld, emb_dim = %lld, num_heads = %lld, intermediate_size = %lld",
                    (long long)c.num_layers, (long long)c.emb_dim, (long long)c.num_heads,
                    (long long)c.intermediate_size);
    }
    // The string is overwritten on success too, with an empty text, so a message from an earlier
    // call does not linger.
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Returns an empty string for a usable config, otherwise the reason it is refused.
std::string check_ideogram4_config(const Ideogram4Config& c) {
    const int64_t p = c.patch_size;
    // The tests for values below one come first, so the divisions and remainders after them never
    // see a zero head count. An even head width of at least 4 is needed because rotary frequencies
    // work on pairs: width 10 with 5 heads gives 2 and is refused.
    if (c.emb_dim < 1 || c.num_heads < 1 || c.emb_dim % c.num_heads != 0 || (c.emb_dim / c.num_heads) % 2 != 0 ||
        c.emb_dim / c.num_heads < 4) {
        return "the width " + n(c.emb_dim) + " does not split into " + n(c.num_heads) + " heads of an even width";
    }
    // in_channels must equal ae_channels times the patch area, for instance 32 x 2^2 = 128, or the
    // reshapes in pack and unpack would not fit. Three rotary sections are required because
    // ideogram4_rope reads entries 1 and 2.
    if (c.emb_dim % 2 != 0 || c.num_layers < 1 || c.intermediate_size < 1 || c.adaln_dim < 1 || p < 1 ||
        c.ae_channels < 1 || c.in_channels != c.ae_channels * p * p || c.llm_cond_dim < LLM_HIDDEN_STATE_LAYERS ||
        c.llm_cond_dim % LLM_HIDDEN_STATE_LAYERS != 0 || c.mrope_section.size() < 3 || c.rope_theta < 1) {
        return "the sizes (layers " + n(c.num_layers) + ", channels " + n(c.in_channels) + " = " + n(c.ae_channels) +
               " x " + n(p) + "^2, text width " + n(c.llm_cond_dim) + " = 13 layers, " +
               n((int64_t)c.mrope_section.size()) + " rotary sections) describe no network";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

ggml_tensor* ideogram4_pack(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t ae) {
    // Turns a [W, H, ae p p, 1] latent into one token per cell, in row order with the column
    // running fastest. Inside a token the autoencoder channel becomes the fastest index: with ae =
    // 32 and p = 2, channel 5 is (a 1, patch position 1) and lands at entry 1 + 32 * 1 = 33.
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* t = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W * H, p, p, ae);
    // The permute swaps the first and last axes and leaves strided data, so the copy is needed
    // before the next reshape, which accepts contiguous tensors only.
    t = ggml_cont(ctx, ggml_permute(ctx, t, 3, 1, 2, 0));  // [ae, p, p, W H]
    return ggml_reshape_3d(ctx, t, ae * p * p, W * H, 1);
}

// Exact inverse of ideogram4_pack: swapping the first and last axes a second time restores them,
// so entry 33 of a token returns to channel 5 in the example there.
ggml_tensor* ideogram4_unpack(ggml_context* ctx, ggml_tensor* tokens, int64_t W, int64_t H, int64_t p, int64_t ae) {
    ggml_tensor* t = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, tokens), ae, p, p, W * H);
    t = ggml_cont(ctx, ggml_permute(ctx, t, 3, 1, 2, 0));  // [W H, p, p, ae]
    return ggml_reshape_4d(ctx, t, W, H, ae * p * p, 1);
}

ggml_tensor* ideogram4_timestep_sinusoid(ggml_context* ctx, ggml_tensor* t, int64_t dim) {
    // The lower bound keeps half at 2 or more, since the frequency step divides by half - 1.
    GGML_ASSERT(dim % 2 == 0 && dim >= 4);
    const int64_t half = dim / 2, B = t->ne[0];
    ggml_tensor* k = ggml_arange(ctx, 0.0f, (float)half, 1.0f);  // [half]
    // Frequencies fall geometrically from 1 to 1/10000, both ends included. For dim 6 they are 1,
    // 0.01 and 0.0001, so t = 0.5, scaled to 5, gives the arguments 5, 0.05 and 0.0005.
    ggml_tensor* freq = ggml_exp(ctx, ggml_scale(ctx, k, -(float)(std::log(1e4) / (double)(half - 1))));
    ggml_tensor* scaled = ggml_reshape_2d(ctx, ggml_scale(ctx, ggml_ext_cont(ctx, t), 10.0f), 1, B);  // [1, B]
    // ggml_mul broadcasts its second operand only, so the frequencies are first repeated to [half,
    // B] and the [1, B] timesteps then stretch over them. The new tensor merely supplies the shape
    // for the repeat.
    ggml_tensor* arg = ggml_mul(
        ctx, ggml_repeat(ctx, ggml_reshape_2d(ctx, freq, half, 1), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, half, B)),
        scaled);  // [half, B]
    // All sines come first, then all cosines, along the feature axis; interleaving them would not
    // match the order the following linear layer expects.
    return ggml_concat(ctx, ggml_sin(ctx, arg), ggml_cos(ctx, arg), 0);
}

Ideogram4EmbedScalar::Ideogram4EmbedScalar(int64_t dim) : dim(dim) {
    blocks["mlp_in"] = std::make_shared<Linear>(dim, dim, true);
    blocks["mlp_out"] = std::make_shared<Linear>(dim, dim, true);
}

// Maps timesteps [B] to [dim, B]. The last projection is left without an activation; the
// transformer projects it once more and applies SiLU there.
ggml_tensor* Ideogram4EmbedScalar::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* e = ideogram4_timestep_sinusoid(ctx->ctx, t, dim);
    e = ggml_silu(ctx->ctx, as<Linear>(blocks["mlp_in"])->forward(ctx, e));
    return as<Linear>(blocks["mlp_out"])->forward(ctx, e);
}

// The zero test only keeps construction from dividing by zero; check_ideogram4_config refuses such
// a head count.
Ideogram4Attention::Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps)
    : hidden_size(hidden_size), num_heads(num_heads), head_dim(num_heads != 0 ? hidden_size / num_heads : 0) {
    blocks["qkv"] = std::make_shared<Linear>(hidden_size, 3 * hidden_size, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["o"] = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* Ideogram4Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[1], B = x->ne[2];
    ggml_tensor* qkv = as<Linear>(blocks["qkv"])->forward(ctx, x);  // [3 hidden, N, B]
    // q, k, v as [head_dim, heads, N, B] views of the fused product.
    auto part = [&](int i) {
        // Each part keeps the row stride of the whole product and starts i * hidden_size values
        // into the row. With a hidden size of 8 and 2 heads a row has 24 values, and v starts at
        // value 16 as two heads of 4.
        return ggml_view_4d(c, qkv, head_dim, num_heads, N, B, (size_t)head_dim * qkv->nb[0], qkv->nb[1], qkv->nb[2],
                            (size_t)i * hidden_size * qkv->nb[0]);
    };
    ggml_tensor* q = as<RMSNorm>(blocks["norm_q"])->forward(ctx, part(0));
    ggml_tensor* k = as<RMSNorm>(blocks["norm_k"])->forward(ctx, part(1));
    // The view skips over q and k between rows, so v is copied into contiguous memory. It gets
    // neither a norm nor a rotation, unlike q and k.
    ggml_tensor* v = ggml_cont(c, part(2));
    // The norms run on [head_dim, heads, N, B], before the rotation moves the heads next to the
    // batch; the order of these calls fixes the layouts.
    q = tavrin::rope::apply_rope(ctx, q, pe, false);  // [head_dim, N, heads * B]
    k = tavrin::rope::apply_rope(ctx, k, pe, false);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, kKVScale);
    ggml_set_name(a, "ideogram4.attention");
    return as<Linear>(blocks["o"])->forward(ctx, a);
}

Ideogram4MLP::Ideogram4MLP(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* Ideogram4MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* g = as<Linear>(blocks["w1"])->forward(ctx, x);
    ggml_tensor* u = as<Linear>(blocks["w3"])->forward(ctx, x);
    // SiLU acts on the first operand, so the result is w2(silu(w1 x) * w3 x); swapping g and u
    // would change the output without any shape error.
    return as<Linear>(blocks["w2"])->forward(ctx, ggml_swiglu_split(ctx->ctx, g, u));
}

Ideogram4TransformerBlock::Ideogram4TransformerBlock(const Ideogram4Config& cfg) {
    blocks["attention"] = std::make_shared<Ideogram4Attention>(cfg.emb_dim, cfg.num_heads, cfg.norm_eps);
    blocks["feed_forward"] = std::make_shared<Ideogram4MLP>(cfg.emb_dim, cfg.intermediate_size);
    for (const char* norm : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[norm] = std::make_shared<RMSNorm>(cfg.emb_dim, cfg.norm_eps);
    }
    // Four vectors of emb_dim per item: a scale and a gate for attention, then a scale and a gate
    // for the feed-forward part.
    blocks["adaln_modulation"] = std::make_shared<Linear>(cfg.adaln_dim, 4 * cfg.emb_dim, true);
}

ggml_tensor* Ideogram4TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                ggml_tensor* mod, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    // mod arrives with SiLU already applied, so it is projected directly. The chunks are used in
    // the order attention scale, attention gate, feed-forward scale, feed-forward gate.
    std::vector<ggml_tensor*> m = ggml_ext_chunk(c, as<Linear>(blocks["adaln_modulation"])->forward(ctx, mod), 4, 0);
    for (ggml_tensor*& v : m) {
        // The token axis of length 1 lets one vector per item broadcast over the whole sequence.
        v = per_item(c, v);  // [emb_dim, 1, B]
    }
    auto norm = [&](const char* name, ggml_tensor* y) { return as<RMSNorm>(blocks[name])->forward(ctx, y); };
    // Computes y * (1 + s), so a zero scale leaves the normalised input unchanged.
    auto scaled = [&](ggml_tensor* y, ggml_tensor* s) { return ggml_add(c, y, ggml_mul(c, y, s)); };
    ggml_tensor* a =
        as<Ideogram4Attention>(blocks["attention"])->forward(ctx, scaled(norm("attention_norm1", x), m[0]), pe, mask);
    // The attention output is normalised again before it joins the residual, and tanh bounds its
    // gate between -1 and 1. A gate of zero makes the branch contribute nothing.
    x = ggml_add(c, x, ggml_mul(c, norm("attention_norm2", a), ggml_tanh(c, m[1])));
    // Reads x after the attention residual was added, so the two branches run in sequence, not in
    // parallel.
    ggml_tensor* f = as<Ideogram4MLP>(blocks["feed_forward"])->forward(ctx, scaled(norm("ffn_norm1", x), m[2]));
    return ggml_add(c, x, ggml_mul(c, norm("ffn_norm2", f), ggml_tanh(c, m[3])));
}

Ideogram4FinalLayer::Ideogram4FinalLayer(const Ideogram4Config& cfg) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(cfg.emb_dim, 1e-6f, false, false);
    blocks["linear"] = std::make_shared<Linear>(cfg.emb_dim, cfg.in_channels, true);
    blocks["adaln_modulation"] = std::make_shared<Linear>(cfg.adaln_dim, cfg.emb_dim, true);
}

ggml_tensor* Ideogram4FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod) {
    ggml_context* c = ctx->ctx;
    // Unlike the blocks, this layer passes mod through one more SiLU before projecting it. Only a
    // scale comes out, with no shift and no gate.
    ggml_tensor* s = per_item(c, as<Linear>(blocks["adaln_modulation"])->forward(ctx, ggml_silu(c, mod)));
    ggml_tensor* y = as<LayerNorm>(blocks["norm_final"])->forward(ctx, x);
    return as<Linear>(blocks["linear"])->forward(ctx, ggml_add(c, y, ggml_mul(c, y, s)));
}

// ---------------------------------------------------------------------------------------------
// Transformer

Ideogram4Transformer::Ideogram4Transformer(const Ideogram4Config& cfg) : config(cfg) {
    blocks["input_proj"] = std::make_shared<Linear>(cfg.in_channels, cfg.emb_dim, true);
    blocks["llm_cond_norm"] = std::make_shared<RMSNorm>(cfg.llm_cond_dim, 1e-6f);
    blocks["llm_cond_proj"] = std::make_shared<Linear>(cfg.llm_cond_dim, cfg.emb_dim, true);
    blocks["t_embedding"] = std::make_shared<Ideogram4EmbedScalar>(cfg.emb_dim);
    blocks["adaln_proj"] = std::make_shared<Linear>(cfg.emb_dim, cfg.adaln_dim, true);
    // Two rows: id 0 marks a text token and id 1 an image token, as build_graph fills them.
    blocks["embed_image_indicator"] = std::make_shared<Embedding>(2, cfg.emb_dim);
    for (int64_t i = 0; i < cfg.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Ideogram4TransformerBlock>(cfg);
    }
    blocks["final_layer"] = std::make_shared<Ideogram4FinalLayer>(cfg);
}

ggml_tensor* Ideogram4Transformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe, ggml_tensor* image_indicator) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], p = config.patch_size, ae = config.ae_channels;
    // One latent per call: the token reshapes below fix the batch at 1.
    GGML_ASSERT(x->ne[3] == 1 && C == ae * p * p);
    ggml_tensor* seq = as<Linear>(blocks["input_proj"])->forward(ctx, ideogram4_pack(c, x, p, ae));  // [emb, W H, 1]
    int64_t T = 0;
    // A null context leaves T at 0, and the sequence then holds image tokens alone.
    if (context != nullptr) {
        // The conditioner's rows hold the 13 layers one after the other; the network reads the 13
        // values of each hidden unit side by side.
        const int64_t u = context->ne[0] / LLM_HIDDEN_STATE_LAYERS;
        T = context->ne[1];
        // Swaps the layer and unit axes, moving value l * u + h to h * 13 + l. With u = 4, unit 1
        // of layer 2 goes from position 9 to position 15.
        ggml_tensor* txt = ggml_reshape_4d(c, ggml_ext_cont(c, context), u, LLM_HIDDEN_STATE_LAYERS, T, 1);
        txt = ggml_reshape_3d(c, ggml_cont(c, ggml_permute(c, txt, 1, 0, 2, 3)), context->ne[0], T, 1);
        txt = as<RMSNorm>(blocks["llm_cond_norm"])->forward(ctx, txt);
        txt = as<Linear>(blocks["llm_cond_proj"])->forward(ctx, txt);
        // Text goes in front, in the same order as ideogram4_position_ids and the indicator ids.
        seq = ggml_ext_concat(c, txt, seq, 1, ctx->cpu_gemm);
    }
    // Added after the concatenation, so image_indicator must cover T + W H tokens.
    seq = ggml_add(c, seq, as<Embedding>(blocks["embed_image_indicator"])->forward(ctx, image_indicator));

    ggml_tensor* temb = as<Ideogram4EmbedScalar>(blocks["t_embedding"])->forward(ctx, timesteps);  // [emb_dim, B]
    // Computed once and shared by all blocks and the final layer, each of which has its own
    // projection of it.
    ggml_tensor* mod = ggml_silu(c, as<Linear>(blocks["adaln_proj"])->forward(ctx, temb));         // [adaln_dim, B]
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        // The null mask lets text and image tokens all attend to one another.
        seq = as<Ideogram4TransformerBlock>(blocks[name])->forward(ctx, seq, pe, mod, nullptr);
        cut::mark_graph_cut(seq, "ideogram4." + name, "hidden");
    }
    ggml_tensor* out = as<Ideogram4FinalLayer>(blocks["final_layer"])->forward(ctx, seq, mod);  // [C, L, 1]
    if (T > 0) {
        // Drops the text outputs: with T = 100 and a 64 x 64 latent, tokens 100 to 4195 are kept.
        out = ggml_ext_slice(c, out, 1, T, T + W * H);
    }
    GGML_ASSERT(out->ne[0] == C && out->ne[1] == W * H);
    // The prediction is returned with its sign flipped, so callers receive the negative of the
    // final layer's output.
    return ggml_scale(c, ideogram4_unpack(c, out, W, H, p, ae), -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Positions

tavrin::rope::Ids ideogram4_position_ids(int64_t text_tokens, int64_t width, int64_t height) {
    // Each token gets three coordinates. Text repeats its index on all three axes; image tokens
    // share the first and carry row and column in the others. One text token and a grid 2 wide and
    // 1 high give (0, 0, 0), (65536, 65536, 65536) and (65536, 65536, 65537).
    tavrin::rope::Ids ids;
    ids.reserve((size_t)(text_tokens + width * height));
    for (int64_t j = 0; j < text_tokens; ++j) {
        ids.push_back({(float)j, (float)j, (float)j});
    }
    // Rows are the outer loop to match the token order made by ideogram4_pack.
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t col = 0; col < width; ++col) {
            ids.push_back({kImagePositionOffset, kImagePositionOffset + (float)r, kImagePositionOffset + (float)col});
        }
    }
    return ids;
}

void ideogram4_rope(const Ideogram4Config& c, int64_t text_tokens, int64_t width, int64_t height,
                    RopeEmbedding& embedding) {
    const int64_t head_dim = c.emb_dim / c.num_heads;
    GGML_ASSERT(head_dim % 2 == 0 && c.mrope_section.size() >= 3);
    const int64_t half = head_dim / 2;
    std::vector<float> omegas((size_t)half);
    for (int64_t j = 0; j < half; ++j) {
        // The exponent works out to 2j / head_dim: for a head width of 8 and j = 1 it is 1 * (6 /
        // 8) / 3 = 0.25. The test on half avoids a division by zero.
        const float e = half > 1 ? (float)j * ((float)(head_dim - 2) / (float)head_dim) / (float)(half - 1) : 0.0f;
        omegas[(size_t)j] = 1.0f / std::pow((float)c.rope_theta, e);
    }
    embedding.ids = ideogram4_position_ids(text_tokens, width, height);
    const tavrin::rope::Ids axes = tavrin::rope::transpose(embedding.ids);
    std::vector<std::vector<std::vector<float>>> tables;
    for (const std::vector<float>& positions : axes) {
        // Every axis gets a table for all frequencies, though each frequency is later taken from
        // just one of them.
        tables.push_back(tavrin::rope::rope(positions, omegas));  // per token: per j four entries
    }
    // The axis of each frequency: 1 mod 3 by the row, 2 mod 3 by the column, within their sections.
    std::vector<uint64_t> axis((size_t)half, 0);
    // Rows and columns are interleaved through the low indices, and whatever is left stays on axis
    // 0. With half = 8 and sections 1 and 2 both 2, the axes are 0 1 2 0 1 2 0 0. Section 0 is not
    // read.
    for (int64_t j = 1; j < std::min<int64_t>(half, 3 * (int64_t)c.mrope_section[1]); j += 3) {
        axis[(size_t)j] = 1;
    }
    for (int64_t j = 2; j < std::min<int64_t>(half, 3 * (int64_t)c.mrope_section[2]); j += 3) {
        axis[(size_t)j] = 2;
    }
    const size_t L = embedding.ids.size();
    // Laid out as token, then frequency, then four rotation entries, which is the memory order of
    // the [2, 2, head_dim / 2, L] tensor in build_graph.
    embedding.values.assign(L * (size_t)half * 4, 0.0f);
    for (size_t i = 0; i < L; ++i) {
        for (int64_t j = 0; j < half; ++j) {
            const std::vector<float>& row = tables[axis[(size_t)j]][i];
            std::copy(row.begin() + j * 4, row.begin() + j * 4 + 4, embedding.values.begin() + (i * half + j) * 4);
        }
    }
    // The caller's embedding may hold earlier data, so the lists are emptied before they are
    // filled.
    embedding.frequencies.clear();
    for (int64_t j = 0; j < half; ++j) {
        embedding.frequencies.push_back({axis[(size_t)j], omegas[(size_t)j]});
    }
    embedding.positions = {};
    // Records the image region by its first token, token count, height and width, then the axes of
    // row and column, 1 and 2.
    embedding.positions.regions.push_back(
        {(uint64_t)text_tokens, (uint64_t)(width * height), (float)height, (float)width, 1, 2});
    embedding.positions.token_count = L;
    embedding.batch_size = 1;
    embedding.layout = 0;
}

// ---------------------------------------------------------------------------------------------
// Runner

using namespace tavrin::diffusion_inputs;

namespace {

// Callers end the scope with a dot, so that "net." does not also match names starting with
// "network".
bool holds_names_under(const TensorStorageMap& catalog, const std::string& scope) {
    return std::any_of(catalog.begin(), catalog.end(),
                       [&](const auto& entry) { return tavrin::starts_with(entry.first, scope); });
}

// Each network's depth from its own names under `scope`; the widths are the published ones, or
// those of `record` (whose depth stands when no layer is stored).
Ideogram4Config probe_widths_and_depth(const TensorStorageMap& catalog, const std::string& scope,
                                       const Ideogram4Config* record, std::string* error) {
    // Probing runs even when a record is given, because it also reports malformed layer names
    // through error.
    const Ideogram4Config probed = probe_ideogram4_config(catalog, scope, error);
    if (record == nullptr) {
        return probed;
    }
    Ideogram4Config config = *record;
    // Stored layers win over the record: a record of 34 layers with only indices 0 to 11 stored
    // gives 12.
    if (holds_names_under(catalog, scope + ".layers.")) {
        config.num_layers = probed.num_layers;
    }
    return config;
}

}  // namespace

// The null record means the widths come from the config defaults.
Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : Ideogram4Runner(backend, tensor_storage_map, prefix, nullptr, std::move(manager)) {}

Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Ideogram4Config& config,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : Ideogram4Runner(backend, tensor_storage_map, prefix, &config, std::move(manager)) {}

Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, const Ideogram4Config* record,
                                 std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(
          backend, prefix,
          [&] {
              // Base classes are initialised before members, so this lambda can rely on
              // constructor parameters only. uncond_prefix_ does not exist yet, which is why the
              // second network is probed in the body.
              Probed probed;
              probed.config = probe_widths_and_depth(tensor_storage_map, prefix, record, &probed.error);
              return probed;
          }(),
          std::move(manager)),
      uncond_prefix_(prefix + ".uncond") {
    const bool probed_widths = record == nullptr;
    const bool uncond = holds_names_under(tensor_storage_map, uncond_prefix_ + ".");
    // Skipped after a failed main probe, since the call below writes to init_error_ and would
    // overwrite the first message.
    if (init_error_.empty() && uncond) {
        const Ideogram4Config& main = NetworkRunner::config;
        // With a given record the second network takes the main one's widths but still its own
        // stored depth.
        uncond_config_ =
            probe_widths_and_depth(tensor_storage_map, uncond_prefix_, probed_widths ? nullptr : &main, &init_error_);
    }
    tavrin::network_weights::FitOptions fit;
    // Having nothing stored is tolerated only when the caller supplied the sizes; otherwise the
    // later test under the prefix turns it into an error.
    fit.skip_when_nothing_stored = !probed_widths;
    // The main network's scope leaves out the unconditional one's names.
    build_network(
        tensor_storage_map, prefix,
        [&](const Ideogram4Config& main) {
            std::string problem = check_ideogram4_config(main);
            // The second config is checked only once the main one has passed, so the main problem
            // is the one reported.
            return problem.empty() && uncond ? check_ideogram4_config(uncond_config_) : problem;
        },
        fit);
    if (!init_ok_) {
        return;
    }
    std::string problem;
    if (uncond) {
        LOG_VERBOSE("using uncond model");
        uncond_model_ = std::make_unique<Ideogram4Transformer>(uncond_config_);
        problem =
            tavrin::network_weights::build(*uncond_model_, get_params_ctx(), tensor_storage_map, uncond_prefix_, fit);
        if (!problem.empty()) {
            problem = "the unconditional network under " + uncond_prefix_ + ": " + problem;
        }
    }
    if (problem.empty() && probed_widths && !holds_names_under(tensor_storage_map, prefix + ".")) {
        problem = "no weight under " + prefix + ". (not an Ideogram 4 network)";
    }
    // The main network is already built and init_ok_ set at this point, so a late failure must
    // undo both: the flag is cleared and both networks are released, leaving no half-built runner.
    if (!problem.empty()) {
        init_error_ = problem;
        init_ok_ = false;
        network_.reset();
        uncond_model_.reset();
        LOG_ERROR("%s: cannot build the network: %s", get_desc().c_str(), init_error_.c_str());
    }
}

void Ideogram4Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    NetworkRunner::get_param_tensors(tensors, prefix);
    if (uncond_model_ != nullptr) {
        // The second network's tensors go under ".uncond", the same scope the constructor reads
        // when given this prefix.
        uncond_model_->get_param_tensors(tensors, prefix + ".uncond");
    }
}

tavrin::Tensor<float> Ideogram4Runner::compute(int n_threads, const DiffusionParams& params) {
    // Runs before x and timesteps are dereferenced below; a missing input returns an empty tensor.
    const std::string error = missing_diffusion_inputs(params);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const bool no_context = params.context == nullptr || params.context->empty();
    // Here y serves only as a switch: its values are not read, but it must be non-empty, with no
    // context given, for the second network to be chosen.
    const bool use_uncond = has_uncond_model() && no_context && params.y != nullptr && params.y->numel() > 0;
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context), use_uncond);
}

std::string Ideogram4Runner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context) const {
    // Comes first because the later tests compare against a config that is meaningful only for a
    // built network.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() < 3 || x.dim() > 4) {
        return "the latent must be [W, H, C, 1]";
    }
    const auto xe = ggml_extents(x);
    if (xe[3] != 1) {
        return "the latent holds a batch of " + n(xe[3]) + "; the network takes one latent per call";
    }
    // The latent must arrive with its patches already folded into channels, so W and H count
    // tokens, not autoencoder cells.
    if (xe[2] != config().in_channels) {
        return "the latent " + shape_text(xe) + " does not have the network's " + n(config().in_channels) +
               " packed channels (" + n(config().ae_channels) + " x " + n(config().patch_size) + "^2)";
    }
    // The count is tested before the first value is read, and NaN or infinity is refused before it
    // can spread through the graph.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required, got " + n((int64_t)timesteps.numel()) + " values";
    }
    // An empty context is valid and means a run on image tokens alone.
    if (!context.empty()) {
        const auto ce = ggml_extents(context);
        if (context.dim() > 3 || ce[0] % LLM_HIDDEN_STATE_LAYERS != 0 || ce[0] != config().llm_cond_dim || ce[2] != 1) {
            return "the context " + shape_text(ce) + " does not fit: width " + n(config().llm_cond_dim) + " (" +
                   n(LLM_HIDDEN_STATE_LAYERS) + " stacked layers of " +
                   n(config().llm_cond_dim / LLM_HIDDEN_STATE_LAYERS) + "), one item";
        }
    }
    return "";
}

tavrin::Tensor<float> Ideogram4Runner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                               const tavrin::Tensor<float>& timesteps,
                                               const tavrin::Tensor<float>& context, bool use_uncond) {
    const std::string problem = check_inputs(x, timesteps, context);
    if (problem.empty()) {
        // Updated only for accepted inputs, so a refused call leaves the previous choice in place.
        // Combining it with has_uncond_model() matters because build_graph dereferences
        // uncond_model_ when the flag is set.
        last_used_uncond_ = use_uncond && has_uncond_model();
    }
    return run_checked(n_threads, problem, (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, last_used_uncond_); });
}

ggml_cgraph* Ideogram4Runner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context, bool use_uncond) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, C, 1]
    // Gives a three-dimensional latent an explicit batch of 1, which the transformer asserts.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);
    ggml_tensor* t_t = ggml_reshape_1d(g, make_input_tensor(timesteps), 1);  // F32 [1]
    ggml_tensor* context_t = nullptr;
    int64_t T = 0;
    if (!context.empty()) {
        context_t = make_input_tensor(context);
        context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);  // F32 [13 u, T, 1]
        T = context_t->ne[1];
    }
    const int64_t W = x_t->ne[0], H = x_t->ne[1];
    RopeEmbedding embedding;
    ideogram4_rope(config(), T, W, H, embedding);
    // Kept in a member, like the indicator ids below, so the pointer given to
    // set_backend_tensor_data stays valid after this function returns. The next graph overwrites
    // it.
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, embedding);
    const int64_t head_dim = config().emb_dim / config().num_heads, L = T + W * H;
    // A head width of 256 needs 128 * 4 = 512 floats per token, so pe_vec_ must hold 512 * L of
    // them.
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, head_dim / 2, L);
    set_backend_tensor_data(pe, pe_vec_.data());  // F32 [2, 2, head_dim / 2, L]
    // assign resets what the last call left and writes T zeros; resize then appends ones for the W
    // H image tokens. Without the reset, resize would keep old ids.
    image_indicator_vec_.assign((size_t)T, 0);
    image_indicator_vec_.resize((size_t)L, 1);
    ggml_tensor* indicator = ggml_new_tensor_2d(g, GGML_TYPE_I32, L, 1);
    set_backend_tensor_data(indicator, image_indicator_vec_.data());  // I32 [L, 1]

    GGMLRunnerContext rc = get_context(gf);
    Ideogram4Transformer& net = use_uncond ? *uncond_model_ : *network_;
    ggml_tensor* out = net.forward(&rc, x_t, t_t, context_t, pe, indicator);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::ideogram4
