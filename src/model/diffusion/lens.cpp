/*
 * Turns a checkpoint's stored shapes into a config, builds a two-stream transformer from it and
 * runs one denoising step as a ggml graph. The probe and the check settle the sizes first; the
 * constructors then create the blocks, and compute validates its inputs before build_graph wires
 * them to the network. Image and text tokens keep separate norms, projections and feed-forwards,
 * and meet in one joint attention per block. That attention and the rotary table both rely on the
 * same token order, image first and then text. The time vector is computed once and modulates both
 * streams in each block as well as the output norm.
 */
#include "model/diffusion/lens.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::lens {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity of the graph made in build_graph. It does not grow with num_layers, so extra
// operations per block use it up once for each block.
constexpr size_t kGraphNodes = 40960;
constexpr float kTextNormEps = 1e-5f;
constexpr float kBlockEps = 1e-6f;
constexpr float kQKNormEps = 1e-5f;
constexpr int kTimestepChannels = 256;
// Upper limit that check_lens_config sets on the patch size, which the probe does not derive from
// the weights. It keeps the squared patch in the output width at 4096 or less.
constexpr int kMaxPatchSize = 64;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

// Six [D, 1, N] chunks of a [6 D, N] modulation.
std::vector<ggml_tensor*> six_chunks(ggml_context* c, ggml_tensor* m) {
    // The split runs along the feature axis, so chunk i holds features i * D to (i + 1) * D - 1.
    // The block's forward gives the chunks their roles by index, so this order is part of the
    // weight layout.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 6, 0, true);
    for (ggml_tensor*& t : chunks) {
        // The added token axis of length 1 lets ggml broadcast one vector over the L tokens of a
        // [D, L, N] stream.
        t = per_item(c, t);
    }
    return chunks;
}

// What the catalog scan must remember beyond the config. A width of -1 means that its weight was
// not seen, and the matching test after the scan is then skipped. The names are kept so that a
// message can point at the offending weight.
struct DetectNotes {
    int blocks = 0;  // highest "transformer_blocks." index + 1
    int64_t text_width = -1;
    std::string text_name;
    int64_t head_width = -1;
    std::string head_name;
    std::string problem;
};

// Called for one stored tensor at a time. Names are matched by their ending, so the prefix can
// stay on them. ggml lists the input width of a linear weight in ne[0] and its output width in
// ne[1].
void detect_one(LensConfig& p, DetectNotes& notes, const std::string& name, const TensorStorage& ts) {
    const int64_t* ne = ts.ne;
    if (tavrin::ends_with(name, "img_in.weight") && ts.n_dims == 2) {
        p.in_channels = ne[0];
        // A head width of 0 would make the division trap, so the head count then keeps its earlier
        // value. As an example, a width of 1536 with heads of 64 gives 24 heads.
        if (p.attention_head_dim > 0) {
            p.num_attention_heads = ne[1] / p.attention_head_dim;  // with the head width known so far
        }
    } else if (tavrin::ends_with(name, "txt_in.weight") && ts.n_dims == 2) {
        // The caption input is several language-model layers side by side, so its width divided by
        // one layer's width gives their number: 11520 / 2880 = 4. The clamp comes before the cast
        // so that a huge width cannot wrap in an int. A remainder is lost here, which is why the
        // raw width goes into the notes for a later test.
        p.selected_layer_count = (int)std::min<int64_t>(ne[0] / kTextHiddenSize, INT32_MAX);
        notes.text_width = ne[0];
        notes.text_name = name;
    } else if (tavrin::ends_with(name, "proj_out.weight") && ts.n_dims == 2) {
        // The output layer predicts a whole patch per token, so its width is the channel count
        // times the squared patch: 128 outputs with patch 2 give 32 channels. A zero patch leaves
        // the default in place.
        if (p.patch_size * p.patch_size != 0) {
            p.out_channels = ne[1] / (p.patch_size * p.patch_size);
        }
    } else if (tavrin::ends_with(name, "transformer_blocks.0.attn.norm_q.weight") && ts.n_dims == 1) {
        // The query norm holds one scale per feature of a head, so its length is the head width.
        // Block 0 stands for the others here.
        p.attention_head_dim = ne[0];
        notes.head_width = ne[0];
        notes.head_name = name;
    }
    // Runs for names matched above as well as for the rest. The first bad index is kept, and later
    // ones do not overwrite it.
    const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, "transformer_blocks.");
    if (!at.error.empty()) {
        if (notes.problem.empty()) {
            notes.problem = at.error;
        }
    } else if (at.found) {
        notes.blocks = std::max(notes.blocks, at.index + 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

LensConfig probe_lens_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    LensConfig p;
    DetectNotes notes;
    for (const auto& [name, ts] : catalog) {
        if (tavrin::starts_with(name, prefix)) {
            detect_one(p, notes, name, ts);
        }
    }
    // With no numbered block in the catalog the depth falls back to 48.
    p.num_layers = notes.blocks > 0 ? notes.blocks : 48;
    // Recomputed from the axis list so that the sum cannot disagree with it: 8 + 28 + 28 = 64.
    p.axes_dim_sum = 0;
    for (int a : p.axes_dim) {
        p.axes_dim_sum += a;
    }
    // Only one problem is reported. A bad block index comes first, then the head width, then the
    // text width.
    if (notes.problem.empty() && notes.head_width >= 0 && notes.head_width != p.axes_dim_sum) {
        notes.problem = "the weight " + notes.head_name + " gives heads of " + n(notes.head_width) +
                        "; the rotary axes (8, 28, 28) need heads of " + n(p.axes_dim_sum);
    }
    // The first test is needed because a width of 0 leaves no remainder and would pass the second
    // one.
    if (notes.problem.empty() && notes.text_width >= 0 &&
        (notes.text_width < kTextHiddenSize || notes.text_width % kTextHiddenSize != 0)) {
        notes.problem = "the weight " + notes.text_name + " takes " + n(notes.text_width) +
                        " text features, which are no whole number of " + n(kTextHiddenSize) +
                        "-wide language-model layers";
    }
    LOG_VERBOSE(
        "lens: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
        "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
        p.num_layers, p.selected_layer_count, (long long)p.hidden_size(), (long long)p.num_attention_heads,
        (long long)p.attention_head_dim, (long long)p.in_channels, (long long)p.out_channels);
    // Written on success too, with an empty string, so a caller can test the text alone. The
    // config is returned in both cases and may be unusable when a problem is set.
    if (error != nullptr) {
        *error = notes.problem;
    }
    return p;
}

// Returns the first misfit as text, or an empty string. It serves configs handed in by a caller as
// well as probed ones, so it tests the axis sum again instead of relying on the probe.
std::string check_lens_config(const LensConfig& p) {
    int sum = 0;
    for (int a : p.axes_dim) {
        sum += a;
    }
    // The rotary pairs of the three axes must fill a head exactly, since build_graph sizes the
    // table from the axis sum while the attention splits its heads by attention_head_dim.
    if (p.axes_dim.size() != 3 || sum != p.axes_dim_sum || p.attention_head_dim != p.axes_dim_sum) {
        return "heads of " + n(p.attention_head_dim) + " do not fit the rotary axes (8, 28, 28), which need heads of " +
               n(sum);
    }
    if (p.selected_layer_count < 1 || p.text_hidden_size < 1) {
        return "the text input holds " + n(p.selected_layer_count) + " language-model layers of " +
               n(p.text_hidden_size) + "; at least one is needed";
    }
    if (p.num_attention_heads < 1 || p.in_channels < 1 || p.out_channels < 1 || p.patch_size < 1 ||
        p.patch_size > kMaxPatchSize || p.mlp_hidden() < 1) {
        return "heads " + n(p.num_attention_heads) + ", channels " + n(p.in_channels) + " / " + n(p.out_channels) +
               " and patch " + n(p.patch_size) + " must be positive (patch at most " + n(kMaxPatchSize) + ")";
    }
    // Zero blocks are allowed; the model then goes straight from the input projections to the
    // output norm. The upper bound is one below kMaxWeightBlockIndex.
    if (p.num_layers < 0 || p.num_layers >= tavrin::kMaxWeightBlockIndex || p.theta < 1) {
        return "the block count " + n(p.num_layers) + " is outside 0 .. " + n(tavrin::kMaxWeightBlockIndex - 1) +
               " or the rotary base is not positive";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

LensTimestepProjEmbeddings::LensTimestepProjEmbeddings(int64_t embedding_dim) {
    blocks["timestep_embedder"] =
        std::make_shared<tavrin::qwen::TimestepEmbedding>(kTimestepChannels, embedding_dim, embedding_dim, true);
}

ggml_tensor* LensTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    // The embedding width has to equal the input width that the constructor gave the embedder,
    // hence the shared constant.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, timesteps, kTimestepChannels, 10000, 1000.0f);
    return as<tavrin::qwen::TimestepEmbedding>(blocks["timestep_embedder"])->forward(ctx, e);  // [D, N]
}

// A gated feed-forward without biases: w1 and w3 both widen the input, and w2 brings their product
// back to dim.
LensGateMLP::LensGateMLP(int64_t dim, int64_t hidden_dim) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden_dim, false);
    blocks["w2"] = std::make_shared<Linear>(hidden_dim, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden_dim, false);
}

ggml_tensor* LensGateMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* a = as<Linear>(blocks["w1"])->forward(ctx, x);
    ggml_tensor* b = as<Linear>(blocks["w3"])->forward(ctx, x);
    // ggml applies SiLU to the first argument and multiplies by the second, so w1 is the activated
    // branch. Swapping the two would change the result without any shape error.
    return as<Linear>(blocks["w2"])->forward(ctx, ggml_swiglu_split(ctx->ctx, a, b));
}

LensAdaLayerNormContinuous::LensAdaLayerNormContinuous(int64_t dim, float eps) : dim(dim), eps(eps) {
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

ggml_tensor* LensAdaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    // One projection yields both modulation vectors, which is why the layer is 2 * dim wide.
    ggml_tensor* emb = as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(c, cond));  // [2 D, N]
    std::vector<ggml_tensor*> halves = ggml_ext_chunk(c, emb, 2, 0, true);
    // The norm has no weight or bias of its own; the scaling and shifting come from the
    // conditioning below.
    ggml_tensor* z = ggml_ext_layer_norm(c, x, nullptr, nullptr, eps, ctx->cpu_gemm);
    // The halves are passed in reverse: the second half takes the argument that chunk 0 takes in
    // the transformer blocks. The stored order differs between the two layers, so the calls must
    // not be made alike.
    return modulate(c, z, per_item(c, halves[1]), per_item(c, halves[0]));
}

LensJointAttention::LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads) {
    const int64_t inner = head_dim * num_heads;
    // Query, key and value share one fused layer per stream, in that order, so its output is three
    // times the inner width.
    blocks["img_qkv"] = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(dim, 3 * inner, true);
    // These norms are head_dim wide and act within a head, not across the whole projection. The
    // "added" pair belongs to the text stream.
    for (const char* norm : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[norm] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, dim, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LensJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t Li = img->ne[1], Lt = txt->ne[1], N = img->ne[2];
    // q, k, v of one stream: the thirds of the fused projection, each viewed as heads [d, h, L, N].
    auto project = [&](ggml_tensor* stream, const char* qkv, const char* norm_q, const char* norm_k) {
        ggml_tensor* y = as<Linear>(blocks[qkv])->forward(ctx, stream);  // [3 h d, L, N]
        const int64_t L = y->ne[1];
        auto third = [&](int i) {
            // A view without a copy. With 24 heads of 64 a token's row in y holds 4608 values, and
            // third(1) starts at value 1536. The token stride stays that of y, so stepping to the
            // next token skips the other two thirds.
            return ggml_view_4d(c, y, head_dim, num_heads, L, N, (size_t)head_dim * y->nb[0], y->nb[1], y->nb[2],
                                (size_t)i * (size_t)(num_heads * head_dim) * y->nb[0]);
        };
        // Query and key are normalised before they are joined, because the two streams have
        // separate norms. The value is passed on as projected.
        return std::vector<ggml_tensor*>{as<RMSNorm>(blocks[norm_q])->forward(ctx, third(0)),
                                         as<RMSNorm>(blocks[norm_k])->forward(ctx, third(1)), third(2)};
    };
    const std::vector<ggml_tensor*> si = project(img, "img_qkv", "norm_q", "norm_k");
    const std::vector<ggml_tensor*> st = project(txt, "txt_qkv", "norm_added_q", "norm_added_k");
    // Joining along the token axis lets image and text attend to each other in a single pass. The
    // order must match the rows of the rotary table built by gen_lens_pe.
    ggml_tensor* q = ggml_ext_concat(c, si[0], st[0], 2, ctx->cpu_gemm);  // [d, h, Li + Lt, N], image first
    ggml_tensor* k = ggml_ext_concat(c, si[1], st[1], 2, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_concat(c, si[2], st[2], 2, ctx->cpu_gemm);
    // Positions enter through query and key; the value is not rotated.
    q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [d, Li + Lt, h N]
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, kKVScale);
    // The result is cut at Li to undo the concatenation. With 4096 image and 77 text tokens, the
    // image takes rows 0 to 4095 and the text rows 4096 to 4172. Each part then gets its own
    // output projection.
    ggml_tensor* o_img = ggml_ext_slice(c, o, 1, 0, Li, true);  // [h d, Li, N]
    ggml_tensor* o_txt = ggml_ext_slice(c, o, 1, Li, Li + Lt, true);
    return {as<Linear>(blocks["to_out.0"])->forward(ctx, o_img), as<Linear>(blocks["to_add_out"])->forward(ctx, o_txt)};
}

LensTransformerBlock::LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps) {
    // The division comes first and truncates: 1536 gives 512 * 8 = 4096, while 1024 gives 341 * 8
    // = 2728. The stored weights must have this width, so the order of operations matters.
    const int64_t mlp = dim / 3 * 8;
    blocks["img_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["txt_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    for (const char* norm : {"img_norm1", "img_norm2", "txt_norm1", "txt_norm2"}) {
        blocks[norm] = std::make_shared<RMSNorm>(dim, eps);
    }
    blocks["img_mlp"] = std::make_shared<LensGateMLP>(dim, mlp);
    blocks["txt_mlp"] = std::make_shared<LensGateMLP>(dim, mlp);
    blocks["attn"] = std::make_shared<LensJointAttention>(dim, head_dim, num_heads, kQKNormEps);
}

std::pair<ggml_tensor*, ggml_tensor*> LensTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* temb,
                                                                    ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    // The activation is shared by both modulation layers, whose weights start at index 1 of their
    // group.
    ggml_tensor* s = ggml_silu(c, temb);
    // Chunks 0 and 1 modulate the attention input and chunk 2 gates its output; chunks 3, 4 and 5
    // do the same for the feed-forward.
    const std::vector<ggml_tensor*> mi = six_chunks(c, as<Linear>(blocks["img_mod.1"])->forward(ctx, s));
    const std::vector<ggml_tensor*> mt = six_chunks(c, as<Linear>(blocks["txt_mod.1"])->forward(ctx, s));
    ggml_tensor* a = modulate(c, norm("img_norm1", img), mi[0], mi[1]);
    ggml_tensor* b = modulate(c, norm("txt_norm1", txt), mt[0], mt[1]);
    // No mask is passed, so every token attends to the whole sequence. Padding left in the caption
    // would take part like any other token.
    auto [oi, ot] = as<LensJointAttention>(blocks["attn"])->forward(ctx, a, b, pe, nullptr);
    // The gate scales what is added to the stream, so a gate of 0 leaves the stream as it was.
    img = ggml_add(c, img, ggml_mul(c, oi, mi[2]));
    txt = ggml_add(c, txt, ggml_mul(c, ot, mt[2]));
    // The second norm reads the streams after the attention was added, so these lines cannot move
    // above the two additions.
    a = modulate(c, norm("img_norm2", img), mi[3], mi[4]);
    b = modulate(c, norm("txt_norm2", txt), mt[3], mt[4]);
    img = ggml_add(c, img, ggml_mul(c, as<LensGateMLP>(blocks["img_mlp"])->forward(ctx, a), mi[5]));
    txt = ggml_add(c, txt, ggml_mul(c, as<LensGateMLP>(blocks["txt_mlp"])->forward(ctx, b), mt[5]));
    return {img, txt};
}

// ---------------------------------------------------------------------------------------------
// Network

LensModel::LensModel(const LensConfig& params_in) : params(params_in) {
    const LensConfig& p = params;
    // The test comes before any size is used, since the loops and layer widths below are taken
    // straight from the config.
    if (!check_lens_config(p).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = p.hidden_size();
    // The keys are the stored weight names below the prefix, dots included; renaming one would
    // detach its weights.
    blocks["time_text_embed"] = std::make_shared<LensTimestepProjEmbeddings>(dim);
    blocks["img_in"] = std::make_shared<Linear>(p.in_channels, dim, true);
    blocks["txt_in"] = std::make_shared<Linear>(p.text_hidden_size * p.selected_layer_count, dim, true);
    for (int i = 0; i < p.selected_layer_count; ++i) {
        // Each stacked language-model layer has its own norm, because forward normalises the
        // slices separately before joining them.
        blocks["txt_norm." + std::to_string(i)] = std::make_shared<RMSNorm>(p.text_hidden_size, kTextNormEps);
    }
    for (int i = 0; i < p.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<LensTransformerBlock>(dim, p.num_attention_heads, p.attention_head_dim, kBlockEps);
    }
    blocks["norm_out"] = std::make_shared<LensAdaLayerNormContinuous>(dim, kBlockEps);
    blocks["proj_out"] = std::make_shared<Linear>(dim, p.out_channels * p.patch_size * p.patch_size, true);
}

ggml_tensor* LensModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // The caption is required; the network has no path without text.
    GGML_ASSERT(context != nullptr);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // Computed once and reused by each block and by the output norm.
    ggml_tensor* temb = as<LensTimestepProjEmbeddings>(blocks["time_text_embed"])->forward(ctx, timesteps);

    // One image token per latent pixel (row by row, column fastest).
    ggml_tensor* img = ggml_ext_transpose_cont(c, ggml_reshape_3d(c, x, W * H, C, N), ctx->cpu_gemm);  // [C, W H, N]
    // Width varies fastest in ggml memory, so the pixel at row r and column c becomes token r * W
    // + c. At W = 128, row 2 and column 5 give token 261. The rotary rows must follow the same
    // order.
    img = as<Linear>(blocks["img_in"])->forward(ctx, img);
    // The caption's layer slices, each normalised on its own.
    std::vector<ggml_tensor*> slices = ggml_ext_chunk(c, context, params.selected_layer_count, 0, true);
    for (size_t i = 0; i < slices.size(); ++i) {
        slices[i] = as<RMSNorm>(blocks["txt_norm." + std::to_string(i)])->forward(ctx, slices[i]);
    }
    // The slices are joined in their original order, since txt_in has separate weights for each
    // layer's features.
    ggml_tensor* txt = as<Linear>(blocks["txt_in"])->forward(ctx, ggml_ext_vec_concat(c, slices, 0));
    // Both streams are marked under one name because the next block reads both of them.
    cut::mark_graph_cut(img, "lens.prelude", "img");
    cut::mark_graph_cut(txt, "lens.prelude", "txt");

    for (int i = 0; i < params.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        // Both results are assigned together, so the next block sees image and text from the same
        // depth.
        std::tie(img, txt) = as<LensTransformerBlock>(blocks[name])->forward(ctx, img, txt, temb, pe);
        cut::mark_graph_cut(img, "lens." + name, "img");
        cut::mark_graph_cut(txt, "lens." + name, "txt");
    }
    // The text stream ends here. Its influence on the output has already passed into the image
    // tokens through the joint attention.
    ggml_tensor* out = as<LensAdaLayerNormContinuous>(blocks["norm_out"])->forward(ctx, img, temb);
    out = as<Linear>(blocks["proj_out"])->forward(ctx, out);  // [p^2 out, W H, N]
    const int64_t channels = out->ne[0];
    out = ggml_ext_transpose_cont(c, out, ctx->cpu_gemm);  // [W H, p^2 out, N]
    // This reverses the flattening at the input. The squared patch stays folded into the channel
    // axis, so the output keeps the latent's W x H, with p * p * out_channels channels.
    return ggml_reshape_4d(c, out, W, H, channels, N);
}

// Builds the rotary table for the image tokens followed by the caption tokens. The caption starts
// at half the longer image side, and the image ids come from the shared generator.
RopeEmbedding gen_lens_pe(int H, int W, int context_len, int theta, const std::vector<int>& axes_dim) {
    RopeEmbedding e;
    e.batch_size = 1;
    e.layout = 0;
    const int n_axes = (int)axes_dim.size();
    tavrin::rope::Ids img;
    tavrin::rope::gen_img_ids(img, H, W, 1, 1, n_axes, 0, 0, 0, true, &e.positions);
    // Caption tokens evenly spaced from s to s + Lt (both ends included).
    const int s = std::max(H / 2, W / 2);
    // A negative length is treated as an empty caption, which adds no rows.
    const int Lt = std::max(context_len, 0);
    tavrin::rope::Ids txt((size_t)Lt, std::vector<float>((size_t)n_axes, 0.0f));
    // Both ends are included, so the step is slightly above 1. For H = 64, W = 48 and 5 tokens, s
    // is 32 and the step is 5 / 4 = 1.25, giving 32, 33.25, 34.5, 35.75 and 37. A single token has
    // no interval, so its step is 0 and it sits at s.
    const float step = Lt > 1 ? ((float)(Lt + s) - (float)s) / (float)(Lt - 1) : 0.0f;
    for (int i = 0; i < Lt; ++i) {
        const float position = (float)i * step + (float)s;
        for (int a = 0; a < n_axes; ++a) {
            // A caption token has the same position on each axis.
            txt[(size_t)i][(size_t)a] = position;
        }
    }
    // The image generator was given e.positions but knows nothing of the caption, so its tokens
    // are added by hand.
    e.positions.token_count += (uint64_t)Lt;
    // Image ids go first, matching the concatenation in LensJointAttention::forward.
    tavrin::rope::concat_ids(e.ids, img, txt, 1);
    e.values =
        tavrin::rope::embed_nd(e.ids, 1, std::vector<float>((size_t)n_axes, (float)theta), axes_dim, 0, &e.frequencies);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Runner

LensRunner::Probed LensRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    // Collects the config and its error in one value, so the public constructor can run the probe
    // once inside its initialiser list.
    Probed probed;
    probed.config = probe_lens_config(catalog, prefix, &probed.error);
    return probed;
}

LensRunner::LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> manager)
    : LensRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

LensRunner::LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const LensConfig& params, std::shared_ptr<DeviceResidencyManager> manager)
    : LensRunner(backend, tensor_storage_map, prefix, Probed{params, ""}, std::move(manager)) {}

LensRunner::LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // The check is passed as a function, the same one that LensModel applies in its constructor.
    build_network(tensor_storage_map, prefix, check_lens_config);
}

tavrin::Tensor<float> LensRunner::compute(int n_threads, const DiffusionParams& params) {
    // This must come first, because x and timesteps are dereferenced below.
    const std::string error = missing_diffusion_inputs(params);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // The context is not dereferenced directly; tensor_or_empty lets check_inputs deal with an
    // absent caption.
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context));
}

std::string LensRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context) const {
    // The tests run in order and the first problem wins. A network that was not built is reported
    // before the inputs are compared with its config.
    std::string problem = not_built_problem();
    if (problem.empty()) {
        problem = latent_problem(x, config.in_channels);
    }
    if (problem.empty()) {
        problem = timestep_problem(timesteps);
    }
    if (problem.empty()) {
        // The caption must carry all selected layers side by side, the same width that txt_in was
        // built for.
        const int64_t width = config.text_hidden_size * config.selected_layer_count;
        problem = context_problem(
            context, width,
            " (" + n(config.selected_layer_count) + " language-model layers of " + n(config.text_hidden_size) + ")");
    }
    return problem;
}

tavrin::Tensor<float> LensRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                          const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context) {
    // The lambda holds the inputs by reference, so it must run before this call returns.
    return run_checked(n_threads, check_inputs(x, timesteps, context), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context); });
}

ggml_cgraph* LensRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [k x 2880, Lt, 1]
    // Fixes the shape to three axes with a batch of 1. ggml asserts that the element count is
    // unchanged, so a larger batch cannot pass.
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);

    RopeEmbedding record =
        gen_lens_pe((int)x_t->ne[1], (int)x_t->ne[0], (int)context_t->ne[1], config.theta, config.axes_dim);
    ids_ = record.ids;
    // Held in a member so that the pointer passed to set_backend_tensor_data stays valid after
    // this function returns.
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, record);
    // A position takes half the axis sum in 2 x 2 matrices, which is twice the axis sum in floats.
    // With a sum of 64, 133632 floats / 64 / 2 gives 1044 positions, such as 1024 pixels and 20
    // caption tokens.
    const int64_t positions = (int64_t)(pe_vec_.size() / (size_t)config.axes_dim_sum / 2);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, positions);
    set_backend_tensor_data(pe, pe_vec_.data());  // F32 [2, 2, 32, W H + Lt]

    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::lens
